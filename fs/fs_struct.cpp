// Per-task root, working directory and umask. Writers bracket every change
// with the record's sequence count so lock-free walks read a consistent pair.
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

namespace zavik {

fs_struct init_fs = {.users = 1, .seq = {}, .umask = 0022, .in_exec = 0, .root = {}, .pwd = {}};

kmem_cache *fs_cachep;

namespace {

// Replaces *field by p inside a write section; the old path is dropped after it.
void set_path(fs_struct *fs, path *field, const path *p) {
  path old = *field;
  path_get(p);
  write_seqcount_begin(&fs->seq);
  *field = *p;
  write_seqcount_end(&fs->seq);
  if (old.dentry)
    path_put(&old);
}

bool replace_path(path *p, const path *old, const path *n) {
  if (likely(!path_equal(p, old)))
    return false;
  *p = *n;
  return true;
}

}  // namespace

void set_fs_root(fs_struct *fs, const path *p) { set_path(fs, &fs->root, p); }
void set_fs_pwd(fs_struct *fs, const path *p) { set_path(fs, &fs->pwd, p); }

void get_fs_root(fs_struct *fs, path *root) {
  *root = fs->root;
  path_get(root);
}

void get_fs_pwd(fs_struct *fs, path *pwd) {
  *pwd = fs->pwd;
  path_get(pwd);
}

namespace {

// Replaces the task's root and pwd that equal old_root; returns how many.
int chroot_task_refs(task_struct *t, const path *old_root, const path *new_root) {
  fs_struct *fs = t->fs;
  if (!fs)
    return 0;
  write_seqcount_begin(&fs->seq);
  int hits = replace_path(&fs->root, old_root, new_root);
  hits += replace_path(&fs->pwd, old_root, new_root);
  write_seqcount_end(&fs->seq);
  return hits;
}

}  // namespace

void chroot_fs_refs(const path *old_root, const path *new_root) {
  // Every task is on the list that starts at the initial task.
  int count = chroot_task_refs(&init_task, old_root, new_root);
  task_struct *p;
  list_for_each_entry(p, &init_task.tasks, tasks) count += chroot_task_refs(p, old_root, new_root);
  for (int i = 0; i < count; i++) {
    path_get(new_root);
    path_put(old_root);
  }
}

void free_fs_struct(fs_struct *fs) {
  path_put(&fs->root);
  path_put(&fs->pwd);
  kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct *tsk) {
  fs_struct *fs = tsk->fs;
  if (fs) {
    tsk->fs = nullptr;
    if (!--fs->users)
      free_fs_struct(fs);
  }
}

fs_struct *copy_fs_struct(fs_struct *old) {
  auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (fs) {
    fs->users = 1;
    fs->in_exec = 0;
    seqcount_init(&fs->seq);
    fs->umask = old->umask;
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
  }
  return fs;
}

int copy_fs(unsigned long clone_flags, task_struct *tsk) {
  fs_struct *fs = current->fs;
  if (clone_flags & CLONE_FS) {
    fs->users++;
    return 0;
  }
  tsk->fs = copy_fs_struct(fs);
  return tsk->fs ? 0 : -ENOMEM;
}

int unshare_fs_struct() {
  fs_struct *fs = current->fs;
  fs_struct *new_fs = copy_fs_struct(fs);
  if (!new_fs)
    return -ENOMEM;
  current->fs = new_fs;
  if (!--fs->users)
    free_fs_struct(fs);
  return 0;
}

int current_umask() { return current->fs->umask; }

}  // namespace zavik

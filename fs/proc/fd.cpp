// The "fd" and "fdinfo" directories of a process or thread: one link per
// open descriptor to its file, and one text file per descriptor with its
// position, flags, mount and locks. Both are read from the task's
// descriptor table at the moment of access.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/seq_file.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr unsigned int FD_CLOEXEC_FLAG = 0x80000;  // O_CLOEXEC on this processor

// The open file behind descriptor fd of files, with a reference, or nullptr.
file *fd_file_get(files_struct *files, unsigned int fd, bool *cloexec) {
  // The limit, the slot and the close-on-exec bit must come from one fdtable pointer fetched
  // inside one RCU section, or fd could be checked against one table and used to index another.
  // *cloexec is written only when a file is found, so the caller sets its default.
  file *f = nullptr;
  rcu_read_lock();
  fdtable *fdt = files_fdtable(files);
  if (fd < fdt->max_fds) {
    f = rcu_dereference(fdt->fd[fd]);
    if (f) {
      get_file(f);
      if (cloexec)
        *cloexec = test_bit(fd, fdt->close_on_exec);
    }
  }
  rcu_read_unlock();
  return f;
}

// The file of the inode's descriptor in its task, with a reference.
file *proc_fd_file(inode *inode, bool *cloexec) {
  task_struct *task = get_proc_task(inode);
  if (!task)
    return nullptr;
  files_struct *files = get_files_struct(task);
  // The task is only needed to reach its table; files carries its own reference from here on.
  put_task_struct(task);
  if (!files)
    return nullptr;
  file *f = fd_file_get(files, PROC_I(inode)->fd, cloexec);
  put_files_struct(files);
  return f;
}

// Returns 1 to keep a cached entry and 0 to drop it, after refreshing the inode's owner and, for
// links, its mode. The test is only that the number is open: if descriptor 5 is closed and reused
// for another file, the entry stays valid, because proc_fd_link looks the file up anew.
int tid_fd_revalidate(dentry *d, unsigned int flags) {
  // The work below takes references on the task and its files, so a lockless path walk is sent
  // back to retry in reference mode.
  if (flags & WALK_RCU)
    return -ECHILD;
  inode *inode = d->d_inode;
  task_struct *task = get_proc_task(inode);
  if (!task)
    return 0;
  files_struct *files = get_files_struct(task);
  file *f = files ? fd_file_get(files, PROC_I(inode)->fd, nullptr) : nullptr;
  if (files)
    put_files_struct(files);
  if (!f) {
    put_task_struct(task);
    return 0;
  }
  task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
  // Link permissions mirror how the file was opened: read-only gives 0500, write-only 0300,
  // read-write 0700. The regular fdinfo inodes share this function and keep their 0400.
  if (S_ISLNK(inode->i_mode)) {
    umode_t mode = S_IFLNK;
    if (f->f_mode & FMODE_READ)
      mode |= 0500;
    if (f->f_mode & FMODE_WRITE)
      mode |= 0300;
    inode->i_mode = mode;
  }
  fput(f);
  put_task_struct(task);
  return 1;
}

const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

int proc_fd_link(dentry *d, path *p) {
  file *f = proc_fd_file(d->d_inode, nullptr);
  if (!f)
    return -ENOENT;
  *p = f->f_path;
  // The copied path needs its own reference before fput, since until then only the file is known
  // to keep its mount and dentry alive. The caller must drop it.
  path_get(p);
  fput(f);
  return 0;
}

using fd_instantiate_t = dentry *(*)(dentry *d, task_struct *task, const void *ptr);

dentry *proc_fd_instantiate(dentry *d, task_struct *task, const void *ptr) {
  inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFLNK);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  proc_inode *ei = PROC_I(inode);
  ei->fd = *static_cast<const unsigned int *>(ptr);
  inode->i_op = &proc_pid_link_inode_operations;
  inode->i_size = 64;
  // The cast erases the function's type, so the compiler will not catch a change to proc_fd_link's
  // signature that its caller does not follow.
  ei->op = reinterpret_cast<void *>(proc_fd_link);
  d_set_d_op(d, &tid_fd_dentry_operations);
  d_add(d, inode);
  // Revalidation reads d->d_inode, so it must follow d_add. It fills in the owner and mode, and
  // catches a descriptor closed in the meantime. A nullptr result means success with d itself.
  return tid_fd_revalidate(d, 0) ? nullptr : ERR_PTR<dentry>(-ENOENT);
}

int seq_show(seq_file *m, void *) {
  inode *inode = static_cast<struct inode *>(m->private_data);
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -ENOENT;
  files_struct *files = get_files_struct(task);
  put_task_struct(task);
  if (!files)
    return -ENOENT;
  bool cloexec = false;
  file *f = fd_file_get(files, PROC_I(inode)->fd, &cloexec);
  if (!f) {
    put_files_struct(files);
    return -ENOENT;
  }
  // Close-on-exec belongs to the descriptor, not the shared open file, so it is merged in here:
  // f_flags of 02 with the bit set prints as 02000002.
  unsigned int f_flags = f->f_flags | (cloexec ? FD_CLOEXEC_FLAG : 0);
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(f->f_pos), f_flags,
             real_mount(f->f_path.mnt)->mnt_id);
  show_fd_locks(m, f, files);
  // The lock listing was the last user of files; f stays valid through its own reference.
  put_files_struct(files);
  // Once the buffer has overflowed, seq_file discards the output and calls again with a larger
  // one, so the file's own extra lines would be wasted work.
  if (!seq_has_overflowed(m) && f->f_op && f->f_op->show_fdinfo)
    f->f_op->show_fdinfo(m, f);
  fput(f);
  return 0;
}

// The inode becomes the seq_file's private_data, which seq_show reads back to find the task and
// descriptor.
int seq_fdinfo_open(inode *inode, file *file) { return single_open(file, seq_show, inode); }

const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

dentry *proc_fdinfo_instantiate(dentry *d, task_struct *task, const void *ptr) {
  inode *inode = proc_pid_make_inode(d->d_sb, task, S_IFREG | 0400);
  if (!inode)
    return ERR_PTR<dentry>(-ENOENT);
  PROC_I(inode)->fd = *static_cast<const unsigned int *>(ptr);
  inode->i_fop = &proc_fdinfo_file_operations;
  d_set_d_op(d, &tid_fd_dentry_operations);
  d_add(d, inode);
  return tid_fd_revalidate(d, 0) ? nullptr : ERR_PTR<dentry>(-ENOENT);
}

dentry *proc_lookupfd_common(inode *dir, dentry *d, fd_instantiate_t instantiate) {
  task_struct *task = get_proc_task(dir);
  if (!task)
    return ERR_PTR<dentry>(-ENOENT);
  dentry *res = ERR_PTR<dentry>(-ENOENT);
  int fd = proc_name_to_int(reinterpret_cast<const char *>(d->d_name.name), name_len(d->d_name));
  // A negative result means the name is not a usable number, and res stays -ENOENT.
  if (fd >= 0) {
    unsigned int ufd = static_cast<unsigned int>(fd);
    res = instantiate(d, task, &ufd);
  }
  put_task_struct(task);
  return res;
}

int proc_readfd_common(file *file, dir_context *ctx, fd_instantiate_t instantiate) {
  task_struct *p = get_proc_task(file->f_inode);
  if (!p)
    return -ENOENT;
  if (!dir_emit_dots(file, ctx))
    goto out;
  {
    files_struct *files = get_files_struct(p);
    if (!files)
      goto out;
    // Positions 0 and 1 are the dot entries, so descriptor n sits at position n + 2, and a listing
    // resumed at position 7 starts with descriptor 5. The table is fetched again on each pass
    // because it may be replaced in between, and the RCU section ends before proc_fill_cache and
    // cond_resched, which may sleep.
    for (unsigned int fd = static_cast<unsigned int>(ctx->pos - 2);; fd++, ctx->pos++) {
      rcu_read_lock();
      fdtable *fdt = files_fdtable(files);
      bool end = fd >= fdt->max_fds;
      bool open = !end && rcu_dereference(fdt->fd[fd]) != nullptr;
      rcu_read_unlock();
      if (end)
        break;
      if (!open)
        continue;
      // The largest unsigned int has ten digits, so the name and its terminator fit.
      char name[12];
      int len = snprintf(name, sizeof(name), "%u", fd);
      ctx->pos = fd + 2;
      // When the caller's buffer is full, the break skips the loop's increment, so ctx->pos still
      // names this descriptor and the next call emits it.
      if (!proc_fill_cache(file, ctx, name, static_cast<unsigned>(len), instantiate, p, &fd))
        break;
      cond_resched();
    }
    put_files_struct(files);
  }
out:
  put_task_struct(p);
  return 0;
}

}  // namespace

// The standard check; a thread of the directory's own process always may.
int proc_fd_permission(inode *inode, int mask) {
  int rv = generic_permission(inode, mask);
  if (rv == 0)
    return 0;
  // pid_task returns a pointer without a reference, so p may only be used inside this RCU section.
  // If the task is gone, p is null and the earlier error stands.
  rcu_read_lock();
  task_struct *p = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
  if (p && same_thread_group(p, current))
    rv = 0;
  rcu_read_unlock();
  return rv;
}

namespace {

// Listing and lookup in a directory pass the same instantiate function, so an entry gets the same
// kind of inode whichever way it is first reached.
int proc_readfd(file *file, dir_context *ctx) { return proc_readfd_common(file, ctx, proc_fd_instantiate); }
dentry *proc_lookupfd(inode *dir, dentry *d, unsigned int) { return proc_lookupfd_common(dir, d, proc_fd_instantiate); }
int proc_readfdinfo(file *file, dir_context *ctx) { return proc_readfd_common(file, ctx, proc_fdinfo_instantiate); }
dentry *proc_lookupfdinfo(inode *dir, dentry *d, unsigned int) {
  return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

}  // namespace

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};
const file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};
const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};
const file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};

}  // namespace zavik

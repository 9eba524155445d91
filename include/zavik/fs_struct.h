// A task's root directory, working directory and file-creation mask, shared
// by threads made with shared file-system context. Lock-free path walks read
// root and pwd under the sequence count.
#pragma once

#include <zavik/fs.h>
#include <zavik/seqlock.h>

namespace zavik {

struct task_struct;

struct fs_struct {
  int users;
  seqcount_t seq;  // odd while root or pwd changes
  int umask;
  int in_exec;
  path root;
  path pwd;
};

// The first task's record: umask 022, root and pwd set by mnt_init.
extern fs_struct init_fs;

// Replace root or pwd (references taken on the new path, the old dropped).
void set_fs_root(fs_struct *fs, const path *p);
void set_fs_pwd(fs_struct *fs, const path *p);
// Replaces every task's root and pwd that equal old_root by new_root.
void chroot_fs_refs(const path *old_root, const path *new_root);
// A copy with users 1 and new references, or NULL.
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// fork: shares the parent's record with CLONE_FS, else copies it; 0 or -ENOMEM.
int copy_fs(unsigned long clone_flags, task_struct *tsk);
// Detaches the task's record; the last user frees it.
void exit_fs(task_struct *tsk);
// Gives the current task a private copy; 0 or -ENOMEM.
int unshare_fs_struct();
int current_umask();

// Root and pwd with references, consistent with each other.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);

// The slab cache of fs_struct records (made by the task code at start-up).
extern struct kmem_cache *fs_cachep;

}  // namespace zavik

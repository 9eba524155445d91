// Shared inside fs/: values the boot options set.
#pragma once

#include <zavik/delayed_call.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>

#include <asm/thread_info.h>

namespace zavik {

// Bucket count asked with "dhash_entries=" (0: sized from memory).
extern unsigned long dhash_entries;
// Bucket count asked with "ihash_entries=".
extern unsigned long ihash_entries;
// Bucket counts asked with "mhash_entries=" and "mphash_entries=".
extern unsigned long mhash_entries, mphash_entries;

struct super_block;
void evict_inodes(super_block *sb);
// Registers the root file system type "rootfs" (a ramfs) and "ramfs".
int init_rootfs();

// Mount records, shared by the mount calls: a new record with its id, the
// namespace's event count, unhashing from the parent (umount_mnt keeps the
// old mount point for the final release), a reference drop that keeps the
// expiry mark, and the mount-point record of a dentry (with a reference).
struct mount;
struct mnt_namespace;
struct mountpoint;
mount *alloc_vfsmnt(const char *name);
// Frees a record alloc_vfsmnt made that was never used.
void free_new_vfsmnt(mount *mnt);
// Moves a mount to another place.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt);
// Mount propagation (fs/pnode.cpp), under the namespace semaphore.
int change_mnt_propagation(mount *mnt, unsigned long type);
int propagate_mnt(mount *dest_mnt, mountpoint *dest_mp, mount *source_mnt, hlist_head *tree_list);
bool propagate_mount_busy(mount *mnt, int refcnt);
void propagate_mount_unlock(mount *mnt);
int propagate_umount(list_head *list);
int get_dominating_id(mount *mnt, const path *root);
bool is_path_reachable(mount *mnt, dentry *d, const path *root);
void touch_mnt_namespace(mnt_namespace *ns);
void unhash_mnt(mount *mnt);
void umount_mnt(mount *mnt);
void mntput_no_expire(mount *mnt);
mountpoint *lookup_mountpoint(dentry *d);
// The next mount of the tree under root, depth first (NULL at the end).
mount *next_mnt(mount *p, mount *root);
// The namespace semaphore around changes of mount trees; the unlock drops
// the trees unmounted meanwhile once a grace period has passed.
// Held for reading across each chunk of a mount listing, for writing by
// changes of the mount tree.
extern rw_semaphore namespace_sem;
void namespace_lock();
void namespace_unlock();

// Shortens a bio that runs past the end of its device; the cut-off part of
// a read is zeroed.
struct bio;
void guard_bio_eod(u32 op, bio *b);

}  // namespace zavik

namespace zavik {

// The current task's RLIMIT_NOFILE soft limit.
inline unsigned long rlimit_nofile() { return task_rlimit(current, RLIMIT_NOFILE); }

// The owner or group value that maps to no id.
inline constexpr u32 INVALID_ID = 0xffffffff;

bool inode_owner_or_capable(const inode *inode);

// Runs fn with the kernel's address limit, so kernel buffers pass as user ones.
template <typename Fn>
auto with_kernel_ds(Fn &&fn) {
  thread_info *ti = current_thread_info();
  unsigned long old = ti->addr_limit;
  ti->addr_limit = 0;
  auto ret = fn();
  ti->addr_limit = old;
  return ret;
}

}  // namespace zavik

namespace zavik {

struct hashlen_name;

// The dentry of name in base (looked up when not cached); base is locked.
dentry *__lookup_hash(const hashlen_name *name, dentry *base, unsigned flags);

// Removes the name at pathname (relative to dfd), which may not be a
// directory: 0 or a negative error.
long do_unlinkat(int dfd, const char __user *pathname);

// Runs fn with the extra walk flags 0, and once more with WALK_REVAL when the
// first attempt found stale handles.
template <typename Fn>
long retry_estale(Fn &&fn) {
  long error = fn(0u);
  if (error == -ESTALE)
    error = fn(WALK_REVAL);
  return error;
}

}  // namespace zavik

// Mount records: a super block's tree placed at a mount point.
#pragma once

#include <zavik/list.h>
#include <zavik/proc_ns.h>
#include <zavik/llist.h>
#include <zavik/rcupdate.h>
#include <zavik/task_work.h>
#include <zavik/seqlock.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct dentry;
struct file_system_type;
struct super_block;

// Mount flags.
inline constexpr int MNTF_NOSUID = 0x1;
inline constexpr int MNTF_NODEV = 0x2;
inline constexpr int MNTF_NOEXEC = 0x4;
inline constexpr int MNTF_NOATIME = 0x8;
inline constexpr int MNTF_NODIRATIME = 0x10;
inline constexpr int MNTF_RELATIME = 0x20;
inline constexpr int MNTF_READONLY = 0x40;
inline constexpr int MNTF_SHRINKABLE = 0x100;
inline constexpr int MNTF_WRITE_HOLD = 0x200;
inline constexpr int MNTF_SHARED = 0x1000;
inline constexpr int MNTF_UNBINDABLE = 0x2000;
inline constexpr int MNTF_INTERNAL = 0x4000;
inline constexpr int MNTF_LOCK_ATIME = 0x40000;
inline constexpr int MNTF_LOCK_NOEXEC = 0x80000;
inline constexpr int MNTF_LOCK_NOSUID = 0x100000;
inline constexpr int MNTF_LOCK_NODEV = 0x200000;
inline constexpr int MNTF_LOCK_READONLY = 0x400000;
inline constexpr int MNTF_LOCKED = 0x800000;
inline constexpr int MNTF_DOOMED = 0x1000000;
inline constexpr int MNTF_SYNC_UMOUNT = 0x2000000;
inline constexpr int MNTF_MARKED = 0x4000000;
inline constexpr int MNTF_UMOUNT = 0x8000000;

struct vfsmount {
  dentry *mnt_root;
  super_block *mnt_sb;
  int mnt_flags;
};

struct mnt_namespace;
struct mountpoint;
struct ucounts;

struct mount {
  hlist_node mnt_hash;
  mount *mnt_parent;
  dentry *mnt_mountpoint;
  vfsmount mnt;
  union {
    rcu_head mnt_rcu;        // frees the record a grace period after cleanup
    llist_node mnt_llist;    // on the list of final puts from kernel threads
    callback_head mnt_cw;    // the cleanup run on the task's return to user space
  };
  int mnt_count;
  int mnt_writers;
  list_head mnt_mounts;
  list_head mnt_child;
  list_head mnt_instance;
  const char *mnt_devname;
  list_head mnt_list;
  mnt_namespace *mnt_ns;
  mountpoint *mnt_mp;
  hlist_node mnt_mp_list;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  dentry *mnt_ex_mountpoint;
  list_head mnt_expire;     // on an automount expiry list
  list_head mnt_umounting;  // unmounted, waiting for its tree reference to go
  list_head mnt_share;      // ring of its peers (same group id)
  list_head mnt_slave_list;  // its slaves
  list_head mnt_slave;      // in its master's slave list
  mount *mnt_master;        // the mount it receives events from, or NULL
  struct fsnotify_mark_connector *mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  hlist_head mnt_pins;  // pins killed before the mount goes
};

// The record of a dentry that mounts sit on.
struct mountpoint {
  hlist_node m_hash;
  dentry *m_dentry;
  hlist_head m_list;
  int m_count;
};

struct mnt_namespace {
  ns_common ns;  // its namespace file
  ::zavik::ucounts *ucounts;  // the per-user namespace count it is charged to
  int count;
  mount *root;
  list_head list;
  u64 seq;
  u64 event;
  unsigned int mounts;
  unsigned int pending_mounts;
  wait_queue_head poll;  // readers of the mount listings
};

inline void get_mnt_ns(mnt_namespace *ns) { ns->count++; }

inline mount *real_mount(vfsmount *mnt) { return container_of(mnt, mount, mnt); }

vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);
int mnt_get_count(mount *mnt);
vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data);
vfsmount *kern_mount_data(file_system_type *type, void *data);
void kern_unmount(vfsmount *mnt);

struct path;
struct file;

// Write access to a mount: 0 or -EROFS. The plain forms also take the super
// block's freeze protection; the __ forms only count the writer.
int __mnt_want_write(vfsmount *mnt);
int mnt_want_write(vfsmount *mnt);
int mnt_clone_write(vfsmount *mnt);
int __mnt_want_write_file(file *file);
int mnt_want_write_file(file *file);
void __mnt_drop_write(vfsmount *mnt);
void mnt_drop_write(vfsmount *mnt);
void __mnt_drop_write_file(file *file);
void mnt_drop_write_file(file *file);
// The same with freeze protection taken on the mount's super block.
int mnt_want_write_file_path(file *file);
void mnt_drop_write_file_path(file *file);
bool __mnt_is_readonly(const vfsmount *mnt);
// An automatic mount below mountpoint (SBF_SUBMOUNT).
vfsmount *vfs_submount(const dentry *mountpoint, file_system_type *type, const char *name, void *data);
// The mount is in the caller's namespace; and set-id bits count on it.
bool our_mnt(vfsmount *mnt);
bool mnt_may_suid(vfsmount *mnt);
// Something of the caller's namespace is mounted on the dentry.
bool __is_local_mountpoint(dentry *d);
// 1 when no mount of the tree has references beyond the tree's own two.
int may_umount_tree(vfsmount *mnt);
// f on root, then on each mount collected behind it; the first non-zero result.
int iterate_mounts(int (*f)(vfsmount *, void *), void *arg, vfsmount *root);

// The mount lock: a sequence count that changes of the mount tree raise.
extern seqlock_t mount_lock;
// The mount on (parent, dentry), without a reference; the caller holds or
// samples the mount lock.
mount *__lookup_mnt(vfsmount *mnt, dentry *d);
// The mount on top of the path, with a reference, or NULL.
vfsmount *lookup_mnt(const path *p);
// Takes a reference on mnt when the mount lock still reads seq: false when
// the caller must retry.
bool legitimize_mnt(vfsmount *mnt, unsigned seq);
bool path_is_mountpoint(const path *p);
// Unmounts everything mounted on a dentry whose name went away.
void __detach_mounts(dentry *d);
// The mount-point record of a dentry, found or made (error pointer on failure).
mountpoint *get_mountpoint(dentry *d);
void put_mountpoint(mountpoint *mp);
// Attaches child on mp in parent (under the mount lock) and adds the tree to
// the parent's namespace.
void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child);
void attach_mnt(mount *mnt, mount *parent, mountpoint *mp);
void commit_tree(mount *mnt);
// Peer-group ids, lowest free first from 1: 0 or -ENOMEM. invent_group_ids
// gives one to each mount of the tree (or only mnt) that is in no group and
// not shared, taking them back again on failure.
int mnt_alloc_group_id(mount *mnt);
void mnt_release_group_id(mount *mnt);
int invent_group_ids(mount *mnt, bool recurse);
// Reserves room for the mounts of a tree in a namespace (-ENOSPC when full).
int count_mounts(mnt_namespace *ns, mount *mnt);
// fs.mount-max.
extern unsigned int sysctl_mount_max;

// /sys/fs, made at start-up.
struct kobject;
extern kobject *fs_kobj;

// Options of clone_mnt and copy_tree.
inline constexpr int CLOPT_EXPIRE = 0x1;
inline constexpr int CLOPT_SLAVE = 0x2;
inline constexpr int CLOPT_COPY_UNBINDABLE = 0x4;
inline constexpr int CLOPT_MAKE_SHARED = 0x8;
inline constexpr int CLOPT_PRIVATE = 0x10;
inline constexpr int CLOPT_SHARED_TO_SLAVE = 0x20;
inline constexpr int CLOPT_UNPRIVILEGED = 0x40;
inline constexpr int CLOPT_COPY_MNT_NS_FILE = 0x80;
// A copy of one mount with root as its root, or of the tree at (mnt, dentry).
mount *clone_mnt(mount *old, dentry *root, int flag);
mount *copy_tree(mount *mnt, dentry *d, int flag);
// A private copy of the tree at path (-EINVAL outside the caller's
// namespace), and its removal.
vfsmount *collect_mounts(const path *p);
// A private copy of p's mount rooted at p's dentry, in no namespace, for a
// stacked file system's own use (mntput releases it); -EINVAL when unbindable.
vfsmount *clone_private_mount(const path *p);
void drop_collected_mounts(vfsmount *mnt);
// Automounts: attach one found by a walk (it holds two references), put one
// on an expiry list, and expire the entries unused since the last pass.
int finish_automount(vfsmount *m, path *p);
void mnt_set_expiry(vfsmount *mnt, list_head *expiry_list);
void mark_mounts_for_expiry(list_head *mounts);
// The mount call behind sys_mount, with the strings and data page copied in.
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page);

// The first namespace, made by mnt_init from the rootfs mount.
extern mnt_namespace *init_mnt_ns;
// For a new namespace proxy: a copy of ns for CLONE_NEWNS, else ns with a
// new reference; an error pointer on failure.
struct fs_struct;
struct user_namespace;
mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs);
void put_mnt_ns(mnt_namespace *ns);

// Boot options "mhash_entries=" and "mphash_entries=".
int set_mhash_entries(char *str);
int set_mphash_entries(char *str);
void mnt_init();

}  // namespace zavik

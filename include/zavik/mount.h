// Mount records: a super block's tree placed at a mount point.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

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

// FIXME: the propagation, expiry, pin and notification fields arrive with
// mount propagation, unmounting and the namespace files.
struct mount {
  hlist_node mnt_hash;
  mount *mnt_parent;
  dentry *mnt_mountpoint;
  vfsmount mnt;
  int mnt_count;
  int mnt_writers;
  list_head mnt_mounts;
  list_head mnt_child;
  list_head mnt_instance;
  const char *mnt_devname;
  list_head mnt_list;
  mnt_namespace *mnt_ns;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
};

struct mnt_namespace {
  int count;
  mount *root;
  list_head list;
  u64 seq;
  u64 event;
  unsigned int mounts;
  unsigned int pending_mounts;
};

inline mount *real_mount(vfsmount *mnt) { return container_of(mnt, mount, mnt); }

vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);
int mnt_get_count(mount *mnt);
vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data);
vfsmount *kern_mount_data(file_system_type *type, void *data);
void kern_unmount(vfsmount *mnt);

// The first namespace, made by mnt_init from the rootfs mount.
extern mnt_namespace *init_mnt_ns;

// Boot options "mhash_entries=" and "mphash_entries=".
int set_mhash_entries(char *str);
int set_mphash_entries(char *str);
void mnt_init();

}  // namespace zavik

// Mount records: allocation with the lowest free id, references, kernel-internal
// mounts, the two mount hashes and the first namespace built on rootfs.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/idr.h>
#include <zavik/kernfs.h>
#include <zavik/init.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "internal.h"

namespace zavik {

mnt_namespace *init_mnt_ns;

namespace {

kmem_cache *mnt_cache;
hlist_head *mount_hashtable;
hlist_head *mountpoint_hashtable;
unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
DEFINE_IDA(mnt_id_ida);
int mnt_id_start;
u64 mnt_ns_seq;

// Marks kernel-internal mounts: they belong to no namespace but are never the
// last reference either.
mnt_namespace *const MNT_NS_INTERNAL = ERR_PTR<mnt_namespace>(-EINVAL);

int mnt_alloc_id(mount *mnt) {
  int res;
  do {
    if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
      return -ENOMEM;
    res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res)
      mnt_id_start = mnt->mnt_id + 1;
  } while (res == -EAGAIN);
  return res;
}

void mnt_free_id(mount *mnt) {
  int id = mnt->mnt_id;
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id)
    mnt_id_start = id;
}

mount *alloc_vfsmnt(const char *name) {
  auto *mnt = static_cast<mount *>(kmem_cache_alloc(mnt_cache, GFP_KERNEL | __GFP_ZERO));
  if (!mnt)
    return nullptr;
  if (mnt_alloc_id(mnt)) {
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
  }
  if (name) {
    mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
    if (!mnt->mnt_devname) {
      mnt_free_id(mnt);
      kmem_cache_free(mnt_cache, mnt);
      return nullptr;
    }
  }
  mnt->mnt_count = 1;
  mnt->mnt_writers = 0;
  INIT_HLIST_NODE(&mnt->mnt_hash);
  INIT_LIST_HEAD(&mnt->mnt_child);
  INIT_LIST_HEAD(&mnt->mnt_mounts);
  INIT_LIST_HEAD(&mnt->mnt_list);
  INIT_LIST_HEAD(&mnt->mnt_instance);
  return mnt;
}

void free_vfsmnt(mount *mnt) {
  kfree_const(mnt->mnt_devname);
  kmem_cache_free(mnt_cache, mnt);
}

void cleanup_mnt(mount *mnt) {
  WARN_ON(mnt->mnt_writers);
  dput(mnt->mnt.mnt_root);
  deactivate_super(mnt->mnt.mnt_sb);
  mnt_free_id(mnt);
  // FIXME: freed after an RCU grace period once lock-free walks reach mounts.
  free_vfsmnt(mnt);
}

void mntput_no_expire(mount *mnt) {
  if (likely(mnt->mnt_ns)) {
    mnt->mnt_count--;
    return;
  }
  if (--mnt->mnt_count || (mnt->mnt.mnt_flags & MNTF_DOOMED))
    return;
  mnt->mnt.mnt_flags |= MNTF_DOOMED;
  list_del(&mnt->mnt_instance);
  // FIXME: mounts still attached on this one are unhashed here, and the
  // cleanup of a mount that is not internal is deferred to the task's return
  // to user space or the system workqueue once those exist.
  cleanup_mnt(mnt);
}

mnt_namespace *alloc_mnt_ns() {
  auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  if (!ns)
    return ERR_PTR<mnt_namespace>(-ENOMEM);
  // FIXME: the /proc inode number and the user-namespace count arrive with the
  // namespace files.
  ns->seq = ++mnt_ns_seq;
  ns->count = 1;
  INIT_LIST_HEAD(&ns->list);
  return ns;
}

mnt_namespace *create_mnt_ns(vfsmount *m) {
  mnt_namespace *new_ns = alloc_mnt_ns();
  if (!IS_ERR(new_ns)) {
    mount *mnt = real_mount(m);
    mnt->mnt_ns = new_ns;
    new_ns->root = mnt;
    new_ns->mounts++;
    list_add(&mnt->mnt_list, &new_ns->list);
  } else {
    mntput(m);
  }
  return new_ns;
}

void __init init_mount_tree() {
  file_system_type *type = get_fs_type("rootfs");
  if (!type)
    panic("Can't find rootfs type");
  vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt))
    panic("Can't create rootfs");
  mnt_namespace *ns = create_mnt_ns(mnt);
  if (IS_ERR(ns))
    panic("Can't allocate initial namespace");
  // The initial task's namespace keeps a reference of its own.
  init_mnt_ns = ns;
  ns->count++;
  mnt->mnt_flags |= MNTF_LOCKED;
  // FIXME: the current task's working directory and root become the rootfs
  // root once per-task roots exist.
}

}  // namespace

vfsmount *mntget(vfsmount *mnt) {
  if (mnt)
    real_mount(mnt)->mnt_count++;
  return mnt;
}

void mntput(vfsmount *mnt) {
  if (mnt) {
    mount *m = real_mount(mnt);
    if (unlikely(m->mnt_expiry_mark))
      m->mnt_expiry_mark = 0;
    mntput_no_expire(m);
  }
}

int mnt_get_count(mount *mnt) { return mnt->mnt_count; }

vfsmount *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data) {
  if (!type)
    return ERR_PTR<vfsmount>(-ENODEV);
  mount *mnt = alloc_vfsmnt(name);
  if (!mnt)
    return ERR_PTR<vfsmount>(-ENOMEM);
  if (flags & SBF_KERNMOUNT)
    mnt->mnt.mnt_flags = MNTF_INTERNAL;
  dentry *root = mount_fs(type, flags, name, data);
  if (IS_ERR(root)) {
    mnt_free_id(mnt);
    free_vfsmnt(mnt);
    return ERR_PTR<vfsmount>(PTR_ERR(root));
  }
  mnt->mnt.mnt_root = root;
  mnt->mnt.mnt_sb = root->d_sb;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
  return &mnt->mnt;
}

vfsmount *kern_mount_data(file_system_type *type, void *data) {
  vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type ? type->name : nullptr, data);
  if (!IS_ERR(mnt))
    real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

void kern_unmount(vfsmount *mnt) {
  if (!IS_ERR_OR_NULL(mnt)) {
    real_mount(mnt)->mnt_ns = nullptr;
    synchronize_rcu();
    mntput(mnt);
  }
}

void __init mnt_init() {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  mount_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
      "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
  mountpoint_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
      "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
  if (!mount_hashtable || !mountpoint_hashtable)
    panic("Failed to allocate mount hash table\n");
  kernfs_init();
  int err = sysfs_init();
  if (err)
    printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
  // FIXME: the "fs" kobject (device model).
  init_rootfs();
  init_mount_tree();
}

// FIXME: write access (mnt_want_write and the read-only rules), the mount
// hash's users (lookup_mnt, attaching and detaching), peer-group ids,
// count_mounts and the namespace operations arrive with mount and unmount
// operations and mount propagation.

}  // namespace zavik

// Mount records: allocation with the lowest free id, references, kernel-internal
// mounts, the two mount hashes and the first namespace built on rootfs.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_pin.h>
#include <zavik/fsnotify.h>
#include <zavik/fs_struct.h>
#include <zavik/sched.h>
#include <zavik/idr.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/llist.h>
#include <zavik/task_work.h>
#include <zavik/workqueue.h>
#include <zavik/init.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/proc_fs.h>
#include <zavik/user_namespace.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "internal.h"

namespace zavik {

// init_mount_tree points this and init_nsproxy.mnt_ns at the same namespace and raises its count
// from 1 to 2, one reference for each pointer.
mnt_namespace *init_mnt_ns;
kobject *fs_kobj;

namespace {

kmem_cache *mnt_cache;
// This table is keyed by parent mount and dentry together and yields the mount sitting there;
// mountpoint_hashtable is keyed by the dentry alone and yields the shared mountpoint record.
hlist_head *mount_hashtable;
hlist_head *mountpoint_hashtable;
unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
DEFINE_IDA(mnt_id_ida);
// No free id lies below this hint, so a search starting here still finds the lowest one.
int mnt_id_start;
// Peer-group ids start at 1: 0 means "in no group".
DEFINE_IDA(mnt_group_ida);
int mnt_group_start = 1;
// Namespace sequence numbers: later namespaces have larger ones; the first gets 2.
u64 mnt_ns_seq = 1;
// Counter shared by the namespaces: touch_mnt_namespace stores a fresh value in the one that
// changed, so a poller can compare it with the value it saw last.
u64 event;

// Dividing by 32 drops low address bits that hardly vary, and the shifted sum folds higher bits
// into the index. With mnt 0x1000, d 0x2040, shift 8 and mask 0xff: 128 + 258 = 386, plus 386 >> 8
// = 1 gives 387, and 387 & 255 selects bucket 131.
hlist_head *m_hash(vfsmount *mnt, dentry *d) {
  u32 tmp = static_cast<u32>(reinterpret_cast<uintptr_t>(mnt) / 32) + static_cast<u32>(reinterpret_cast<uintptr_t>(d) / 32);
  tmp = tmp + (tmp >> m_hash_shift);
  return &mount_hashtable[tmp & m_hash_mask];
}

hlist_head *mp_hash(dentry *d) {
  u32 tmp = static_cast<u32>(reinterpret_cast<uintptr_t>(d) / 32);
  tmp = tmp + (tmp >> mp_hash_shift);
  return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// Marks kernel-internal mounts: they belong to no namespace but are never the
// last reference either.
mnt_namespace *const MNT_NS_INTERNAL = ERR_PTR<mnt_namespace>(-EINVAL);

int mnt_alloc_id(mount *mnt) {
  int res;
  do {
    if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
      return -ENOMEM;
    // -EAGAIN means the memory preloaded by ida_pre_get was used up, so the loop preloads again
    // and retries; other errors go to the caller.
    res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res)
      mnt_id_start = mnt->mnt_id + 1;
  } while (res == -EAGAIN);
  return res;
}

// Lowers the hint when needed: with the hint at 8, freeing id 5 moves it to 5 and the next mount
// gets 5, while freeing 9 leaves it at 8.
void mnt_free_id(mount *mnt) {
  int id = mnt->mnt_id;
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id)
    mnt_id_start = id;
}

}  // namespace



// Returns a zeroed record with one reference and its own id, or null after undoing the steps
// already taken. It has no root, superblock or parent yet; vfs_kern_mount fills those in.
mount *alloc_vfsmnt(const char *name) {
  auto *mnt = static_cast<mount *>(kmem_cache_alloc(mnt_cache, GFP_KERNEL | __GFP_ZERO));
  if (!mnt)
    return nullptr;
  if (mnt_alloc_id(mnt)) {
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
  }
  INIT_LIST_HEAD(&mnt->mnt_share);
  INIT_LIST_HEAD(&mnt->mnt_slave_list);
  INIT_LIST_HEAD(&mnt->mnt_slave);
  // A null name is allowed and leaves mnt_devname null from the zeroed allocation.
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
  INIT_HLIST_NODE(&mnt->mnt_mp_list);
  INIT_LIST_HEAD(&mnt->mnt_expire);
  INIT_LIST_HEAD(&mnt->mnt_umounting);
  INIT_HLIST_HEAD(&mnt->mnt_pins);
  return mnt;
}

// Frees the name and the record but not the id, because cleanup_mnt has already returned the id by
// the time the RCU callback gets here.
void free_vfsmnt(mount *mnt) {
  kfree_const(mnt->mnt_devname);
  kmem_cache_free(mnt_cache, mnt);
}

// Undoes alloc_vfsmnt alone: it drops no root dentry and no superblock reference, so a caller that
// has set those must release them itself.
void free_new_vfsmnt(mount *mnt) {
  mnt_free_id(mnt);
  free_vfsmnt(mnt);
}

void delayed_free_vfsmnt(rcu_head *head) { free_vfsmnt(container_of(head, mount, mnt_rcu)); }

// Tears down a mount whose last reference is gone. It runs from task work, from the delayed worker
// or directly from mntput_no_expire, and may sleep.
void cleanup_mnt(mount *mnt) {
  // The pins of the mount go first; their kill routines may still use it.
  if (unlikely(mnt->mnt_pins.first))
    mnt_pin_kill(mnt);
  WARN_ON(mnt->mnt_writers);
  if (unlikely(mnt->mnt_fsnotify_marks))
    fsnotify_vfsmount_delete(&mnt->mnt);
  // This is the mount point saved by umount_mnt; it is null if the mount was never detached or if
  // mntput_no_expire has already dropped it.
  dput(mnt->mnt_ex_mountpoint);
  dput(mnt->mnt.mnt_root);
  // The superblock goes after the root dentry, since dropping the last active reference shuts the
  // file system down and no dentry of it may still be held then.
  deactivate_super(mnt->mnt.mnt_sb);
  mnt_free_id(mnt);
  // Lock-free walks may still be looking at it.
  call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(callback_head *head) { cleanup_mnt(container_of(head, mount, mnt_cw)); }

// Final puts from kernel threads, cleaned up from the system workqueue.
llist_head delayed_mntput_list;

void delayed_mntput(work_struct *) {
  // Takes the whole batch at once. A mount queued after this finds the list empty, so its
  // llist_add schedules the work again.
  llist_node *node = llist_del_all(&delayed_mntput_list);
  while (node) {
    mount *m = container_of(node, mount, mnt_llist);
    // The link is read first because cleanup_mnt hands the mount over to be freed.
    node = node->next;
    cleanup_mnt(m);
  }
}
delayed_work delayed_mntput_work;

// Gives the existing record with an extra reference, null if the dentry has none, or -ENOENT if it
// is unlinked. get_mountpoint calls it with mount_lock held, which keeps the chain and the count
// steady.
mountpoint *lookup_mountpoint(dentry *d) {
  hlist_head *chain = mp_hash(d);
  mountpoint *mp;
  hlist_for_each_entry(mp, chain, m_hash) {
    if (mp->m_dentry == d) {
      // An unlinked dentry can carry no new mounts.
      if (d_unlinked(d))
        return ERR_PTR<mountpoint>(-ENOENT);
      mp->m_count++;
      return mp;
    }
  }
  return nullptr;
}

// Detaches the mount from its parent (under the mount lock): it becomes its
// own parent and keeps its old mount point until its final release.
void unhash_mnt(mount *mnt) {
  mnt->mnt_parent = mnt;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  list_del_init(&mnt->mnt_child);
  hlist_del_init(&mnt->mnt_hash);
  hlist_del_init(&mnt->mnt_mp_list);
  // This has to follow the removal from mnt_mp_list, because put_mountpoint insists on an empty
  // m_list when the last reference goes.
  put_mountpoint(mnt->mnt_mp);
  mnt->mnt_mp = nullptr;
}

// Saves the mount point dentry before unhash_mnt overwrites the field. The reference taken in
// mnt_set_mountpoint moves along with it and is dropped later through mnt_ex_mountpoint.
void umount_mnt(mount *mnt) {
  mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
  unhash_mnt(mnt);
}

void mntput_no_expire(mount *mnt) {
  // A mount with a namespace, or with the internal marker, is still held by its owner, so this put
  // cannot be the last. The owner must clear mnt_ns before giving up its own reference.
  if (likely(mnt->mnt_ns)) {
    mnt->mnt_count--;
    return;
  }
  // The flag check keeps teardown from starting twice if the count reaches zero again on a mount
  // that is already going away.
  if (--mnt->mnt_count || (mnt->mnt.mnt_flags & MNTF_DOOMED))
    return;
  mnt->mnt.mnt_flags |= MNTF_DOOMED;
  list_del(&mnt->mnt_instance);
  // Mounts a lazy unmount left on it held their tree reference until now;
  // they let go of their mount points while this file system is still alive.
  LIST_HEAD(pinned);
  if (unlikely(!list_empty(&mnt->mnt_mounts))) {
    write_seqlock(&mount_lock);
    mount *p, *tmp;
    list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
      umount_mnt(p);
      list_add_tail(&p->mnt_umounting, &pinned);
    }
    write_sequnlock(&mount_lock);
  }
  // These puts wait until mount_lock is released: dput may sleep, and the nested mntput may itself
  // take the lock for the children of p.
  while (!list_empty(&pinned)) {
    mount *p = list_first_entry(&pinned, mount, mnt_umounting);
    list_del_init(&p->mnt_umounting);
    dput(p->mnt_ex_mountpoint);
    p->mnt_ex_mountpoint = nullptr;
    mntput(&p->mnt);
  }
  // The cleanup may sleep and take locks the caller holds: a user task runs
  // it on its way back to user space, a kernel thread's goes to a worker.
  if (likely(!(mnt->mnt.mnt_flags & MNTF_INTERNAL))) {
    task_struct *task = current;
    if (likely(!(task->flags & PF_KTHREAD))) {
      init_task_work(&mnt->mnt_cw, __cleanup_mnt);
      // Task work is refused once the task is too far into its exit; the mount then falls through
      // to the worker.
      if (!task_work_add(task, &mnt->mnt_cw, true))
        return;
    }
    // llist_add returns true only when the list was empty, so one work item is scheduled per
    // batch.
    if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
      schedule_delayed_work(&delayed_mntput_work, 1);
    return;
  }
  // Internal mounts are cleaned up on the spot, so their file system reference is dropped before
  // the put returns.
  cleanup_mnt(mnt);
}

// A null namespace is ignored, so callers need not test for a detached mount.
void touch_mnt_namespace(mnt_namespace *ns) {
  if (ns) {
    ns->event = ++event;
    wake_up_interruptible(&ns->poll);
  }
}

// The next mount of the tree under root, in depth-first order (NULL at the end).
mount *next_mnt(mount *p, mount *root) {
  list_head *next = p->mnt_mounts.next;
  // No children: climb until some ancestor has a next sibling, stopping at root. If root holds A
  // and B, and A holds C, the walk gives root, A, C, B, then null.
  if (next == &p->mnt_mounts) {
    for (;;) {
      if (p == root)
        return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts)
        break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, mount, mnt_child);
}

namespace {

// Releases the inode number, the user's quota and the memory. It does not touch the mounts, so
// they must be gone or never have been attached.
void free_mnt_ns(mnt_namespace *ns) {
  proc_free_inum(ns->ns.inum);
  dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
  kfree(ns);
}

// Charges the user's namespace quota first, then takes memory and an inode number; each failure
// gives back what was taken before it. The result has one reference, no root and no mounts.
mnt_namespace *alloc_mnt_ns(user_namespace *user_ns) {
  ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
  if (!uc)
    return ERR_PTR<mnt_namespace>(-ENOSPC);
  auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  if (!ns) {
    dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
    return ERR_PTR<mnt_namespace>(-ENOMEM);
  }
  int ret = proc_alloc_inum(&ns->ns.inum);
  if (ret) {
    kfree(ns);
    dec_ucount(uc, UCOUNT_MNT_NAMESPACES);
    return ERR_PTR<mnt_namespace>(ret);
  }
  ns->ns.ops = &mntns_operations;
  ns->ucounts = uc;
  ns->seq = ++mnt_ns_seq;
  ns->count = 1;
  INIT_LIST_HEAD(&ns->list);
  init_waitqueue_head(&ns->poll);
  return ns;
}

// Takes over the caller's reference to m in both outcomes: on success it becomes the one held
// through ns->root, on failure it is dropped here.
mnt_namespace *create_mnt_ns(vfsmount *m) {
  mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns);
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
  init_nsproxy.mnt_ns = ns;
  ns->count++;
  mnt->mnt_flags |= MNTF_LOCKED;
  path root = {.mnt = mnt, .dentry = mnt->mnt_root};
  set_fs_pwd(current->fs, &root);
  set_fs_root(current->fs, &root);
}

}  // namespace

// Without CLONE_NEWNS the namespace is merely shared and gains a reference. Otherwise the whole
// tree is cloned, and the root and working directory in new_fs are moved to the matching clones.
// new_fs may be null, in which case no paths are moved.
mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs) {
  BUG_ON(!ns);
  if (likely(!(flags & CLONE_NEWNS))) {
    ns->count++;
    return ns;
  }
  mount *old = ns->root;
  mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
  if (IS_ERR(new_ns))
    return new_ns;
  namespace_lock();
  // Only the initial user namespace exists, so the copy keeps every flag.
  mount *copy = copy_tree(old, old->mnt.mnt_root, CLOPT_COPY_UNBINDABLE | CLOPT_EXPIRE);
  if (IS_ERR(copy)) {
    namespace_unlock();
    free_mnt_ns(new_ns);
    return ERR_CAST<mnt_namespace>(copy);
  }
  new_ns->root = copy;
  // Inserts the namespace's list head into the ring that already links the copied mounts, which
  // makes it the anchor of that ring.
  list_add_tail(&new_ns->list, &copy->mnt_list);
  // Walk both trees in step; mounts the copy left out are skipped by their roots.
  vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
  mount *p = old, *q = copy;
  while (p) {
    // Ownership is set only now, when nothing can fail any more, so the error path above never
    // meets mounts that point at new_ns.
    q->mnt_ns = new_ns;
    new_ns->mounts++;
    if (new_fs) {
      if (&p->mnt == new_fs->root.mnt) {
        // new_fs now holds the clone. Its reference to the old mount is remembered and put after
        // namespace_unlock, so that a put never runs under that lock.
        new_fs->root.mnt = mntget(&q->mnt);
        rootmnt = &p->mnt;
      }
      if (&p->mnt == new_fs->pwd.mnt) {
        new_fs->pwd.mnt = mntget(&q->mnt);
        pwdmnt = &p->mnt;
      }
    }
    p = next_mnt(p, old);
    q = next_mnt(q, copy);
    if (!q)
      break;
    // A mount left out of the copy makes the walks differ. With old mounts A, B, C and copies of A
    // and C, q is at C while p is at B, so p advances to C.
    while (p->mnt.mnt_root != q->mnt.mnt_root)
      p = next_mnt(p, old);
  }
  namespace_unlock();
  mntput(rootmnt);
  mntput(pwdmnt);
  return new_ns;
}

// The last put unmounts the whole tree before freeing the namespace, as the mounts still point to
// it.
void put_mnt_ns(mnt_namespace *ns) {
  if (--ns->count)
    return;
  drop_collected_mounts(&ns->root->mnt);
  free_mnt_ns(ns);
}

// Passes null through unchanged, so a get can be written inline in an assignment.
vfsmount *mntget(vfsmount *mnt) {
  if (mnt)
    real_mount(mnt)->mnt_count++;
  return mnt;
}

void mntput(vfsmount *mnt) {
  if (mnt) {
    mount *m = real_mount(mnt);
    // An ordinary put counts as use, so it clears the mark that would let an idle mount expire;
    // mntput_no_expire leaves the mark alone.
    if (unlikely(m->mnt_expiry_mark))
      m->mnt_expiry_mark = 0;
    mntput_no_expire(m);
  }
}

int mnt_get_count(mount *mnt) { return mnt->mnt_count; }

// Returns a detached mount with one reference: it is its own parent, has no namespace and is
// mounted nowhere. Failures come back as error pointers, never as null.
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
    return ERR_CAST<vfsmount>(root);
  }
  mnt->mnt.mnt_root = root;
  mnt->mnt.mnt_sb = root->d_sb;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  // From here on the superblock can find this mount, which sb_prepare_remount_readonly relies on
  // to check for writers.
  list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
  return &mnt->mnt;
}

// A null type is tolerated: the name is then null too and vfs_kern_mount answers -ENODEV. The
// marker set on success makes ordinary puts take the short path until kern_unmount.
vfsmount *kern_mount_data(file_system_type *type, void *data) {
  vfsmount *mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type ? type->name : nullptr, data);
  if (!IS_ERR(mnt))
    real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

// Clearing the marker lets the final mntput really tear the mount down, and the grace period lets
// lock-free readers that saw the old value finish first.
void kern_unmount(vfsmount *mnt) {
  if (!IS_ERR_OR_NULL(mnt)) {
    real_mount(mnt)->mnt_ns = nullptr;
    synchronize_rcu();
    mntput(mnt);
  }
}

// The order matters: the slab cache and both hash tables must exist before init_mount_tree creates
// the first mount, and init_rootfs must run before it looks up the "rootfs" type. Trouble with
// sysfs or the "fs" object is only logged.
void __init mnt_init() {
  INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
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
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj)
    printk(KERN_WARNING "%s: kobj create error\n", __func__);
  init_rootfs();
  init_mount_tree();
}

// Guards the mount hashes and tree links. Writers take it; lookups just sample the sequence number
// and retry if it changed meanwhile.
DEFINE_SEQLOCK(mount_lock);
// Limit on mounts per namespace, enforced by count_mounts.
unsigned int sysctl_mount_max = 100000;

// Either level is enough: a writable mount of a read-only superblock is still read-only.
bool __mnt_is_readonly(const vfsmount *mnt) {
  return (mnt->mnt_flags & MNTF_READONLY) || (mnt->mnt_sb->s_flags & SBF_RDONLY);
}

namespace {

bool mnt_is_readonly(vfsmount *mnt) {
  // A read-only remount in progress refuses new writers too.
  if (mnt->mnt_sb->s_readonly_remount)
    return true;
  return __mnt_is_readonly(mnt);
}

}  // namespace

// Counts the writer before testing for read-only, so a remount either sees the count or has
// already made this test fail. On success the caller owes a __mnt_drop_write.
int __mnt_want_write(vfsmount *m) {
  mount *mnt = real_mount(m);
  mnt->mnt_writers++;
  // A read-only transition holds new writers off without sleeping, so on this
  // one processor a writer never finds the hold flag set.
  WARN_ON(m->mnt_flags & MNTF_WRITE_HOLD);
  if (mnt_is_readonly(m)) {
    mnt->mnt_writers--;
    return -EROFS;
  }
  return 0;
}

// Takes freeze protection before the writer count, and mnt_drop_write releases them in the
// opposite order. On failure neither is held.
int mnt_want_write(vfsmount *m) {
  sb_start_write(m->mnt_sb);
  int ret = __mnt_want_write(m);
  if (ret)
    sb_end_write(m->mnt_sb);
  return ret;
}

// For a caller that already has write access, so a remount in progress is not checked: the
// existing writer count already makes such a remount fail with -EBUSY.
int mnt_clone_write(vfsmount *mnt) {
  if (__mnt_is_readonly(mnt))
    return -EROFS;
  real_mount(mnt)->mnt_writers++;
  return 0;
}

// A file opened as a writer already holds a count on its mount and takes the shorter path; others
// need the full check.
int __mnt_want_write_file(file *file) {
  if (!(file->f_mode & FMODE_WRITER))
    return __mnt_want_write(file->f_path.mnt);
  return mnt_clone_write(file->f_path.mnt);
}

// No dentry here has a lower layer to write through, so the file's own inode
// is the one written.
int mnt_want_write_file(file *file) {
  super_block *sb = file_inode(file)->i_sb;
  sb_start_write(sb);
  int ret = __mnt_want_write_file(file);
  if (ret)
    sb_end_write(sb);
  return ret;
}

// Takes freeze protection on the superblock of the file's path rather than its inode, so it must
// be paired with mnt_drop_write_file_path.
int mnt_want_write_file_path(file *file) {
  super_block *sb = file->f_path.mnt->mnt_sb;
  sb_start_write(sb);
  int ret = __mnt_want_write_file(file);
  if (ret)
    sb_end_write(sb);
  return ret;
}

void __mnt_drop_write(vfsmount *mnt) { real_mount(mnt)->mnt_writers--; }
void mnt_drop_write(vfsmount *mnt) {
  __mnt_drop_write(mnt);
  sb_end_write(mnt->mnt_sb);
}
void __mnt_drop_write_file(file *file) { __mnt_drop_write(file->f_path.mnt); }
void mnt_drop_write_file(file *file) {
  __mnt_drop_write_file(file);
  sb_end_write(file_inode(file)->i_sb);
}
void mnt_drop_write_file_path(file *file) {
  __mnt_drop_write_file(file);
  sb_end_write(file->f_path.mnt->mnt_sb);
}

// Succeeds only if no writable mount of the superblock has a writer. On success s_readonly_remount
// stays set and keeps new writers out while the caller finishes the remount.
int sb_prepare_remount_readonly(super_block *sb) {
  // An unlinked file still open would be written back after the remount.
  if (sb->s_remove_count)
    return -EBUSY;
  int err = 0;
  write_seqlock(&mount_lock);
  mount *mnt;
  list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
    if (!(mnt->mnt.mnt_flags & MNTF_READONLY)) {
      mnt->mnt.mnt_flags |= MNTF_WRITE_HOLD;
      if (mnt->mnt_writers > 0) {
        err = -EBUSY;
        break;
      }
    }
  }
  if (!err && sb->s_remove_count)
    err = -EBUSY;
  if (!err)
    sb->s_readonly_remount = 1;
  // Runs after failure as well, and clears the hold on the mounts marked before the loop above
  // stopped.
  list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
    if (mnt->mnt.mnt_flags & MNTF_WRITE_HOLD)
      mnt->mnt.mnt_flags &= ~MNTF_WRITE_HOLD;
  }
  write_sequnlock(&mount_lock);
  return err;
}

// Readers walk the hash without locks: one processor without preemption, and
// mounts are freed only after a grace period.
mount *__lookup_mnt(vfsmount *mnt, dentry *d) {
  hlist_head *head = m_hash(mnt, d);
  mount *p;
  hlist_for_each_entry(p, head, mnt_hash) {
    // Both parts must match: the same dentry can carry different mounts under different parent
    // mounts.
    if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == d)
      return p;
  }
  return nullptr;
}

// Turns a mount found without locks into a counted reference. The sequence is tested first, since
// after a change the pointer may be stale; null with an unchanged sequence is a valid "nothing
// mounted" answer.
bool legitimize_mnt(vfsmount *bastard, unsigned seq) {
  if (read_seqretry(&mount_lock, seq))
    return false;
  if (!bastard)
    return true;
  mount *mnt = real_mount(bastard);
  if (mnt->mnt.mnt_flags & (MNTF_SYNC_UMOUNT | MNTF_DOOMED))
    return false;
  mnt->mnt_count++;
  return true;
}

// Returns the mount sitting on the path with a reference the caller must put, or null. The RCU
// section keeps a candidate's memory from being freed until legitimize_mnt has settled it.
vfsmount *lookup_mnt(const path *p) {
  vfsmount *m;
  rcu_read_lock();
  unsigned seq;
  do {
    seq = read_seqbegin(&mount_lock);
    mount *child = __lookup_mnt(p->mnt, p->dentry);
    m = child ? &child->mnt : nullptr;
  } while (!legitimize_mnt(m, seq));
  rcu_read_unlock();
  return m;
}

bool path_is_mountpoint(const path *p) {
  // The dentry flag is a cheap filter: it says something is mounted here under some parent mount,
  // and the hash lookup then decides for this one.
  if (!d_mountpoint(p->dentry))
    return false;
  bool res;
  unsigned seq;
  rcu_read_lock();
  do {
    seq = read_seqbegin(&mount_lock);
    mount *child = __lookup_mnt(p->mnt, p->dentry);
    res = child && !(child->mnt.mnt_flags & MNTF_SYNC_UMOUNT);
  } while (read_seqretry(&mount_lock, seq));
  rcu_read_unlock();
  return res;
}

// Finds or creates the record for a dentry and returns it with one reference for the caller, or an
// error pointer.
mountpoint *get_mountpoint(dentry *d) {
  mountpoint *mp, *n = nullptr;
  int ret;
  if (d_mountpoint(d)) {
  mountpoint_retry:
    write_seqlock(&mount_lock);
    mp = lookup_mountpoint(d);
    write_sequnlock(&mount_lock);
    if (mp)
      goto done;
  }
  if (!n) {
    // Allocated outside mount_lock because GFP_KERNEL may sleep. A retry after -EBUSY keeps the
    // record it already has.
    n = static_cast<mountpoint *>(kmalloc(sizeof(mountpoint), GFP_KERNEL));
    if (!n)
      return ERR_PTR<mountpoint>(-ENOMEM);
  }
  ret = d_set_mounted(d);
  // Someone else marked it first: use theirs.
  if (ret == -EBUSY)
    goto mountpoint_retry;
  mp = ERR_PTR<mountpoint>(ret);
  if (ret)
    goto done;
  write_seqlock(&mount_lock);
  n->m_dentry = d;
  n->m_count = 1;
  hlist_add_head(&n->m_hash, mp_hash(d));
  INIT_HLIST_HEAD(&n->m_list);
  write_sequnlock(&mount_lock);
  mp = n;
  // Ownership has passed to the hash, so the kfree below must see null; it frees the spare when
  // another record was used or marking failed.
  n = nullptr;
done:
  kfree(n);
  return mp;
}

// Accepts null. The last reference clears the dentry's mounted flag and unhashes the record, so it
// must be called with mount_lock held and no mount left on m_list.
void put_mountpoint(mountpoint *mp) {
  if (!mp || --mp->m_count)
    return;
  dentry *d = mp->m_dentry;
  BUG_ON(!hlist_empty(&mp->m_list));
  d->d_flags &= ~DENTRY_MOUNTED;
  hlist_del(&mp->m_hash);
  kfree(mp);
}

// The child takes three references: on the mountpoint record, on the parent and on the dentry. It
// is not yet visible to lookups; that takes __attach_mnt.
void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child) {
  mp->m_count++;
  mntget(&parent->mnt);
  child->mnt_mountpoint = dget(mp->m_dentry);
  child->mnt_parent = parent;
  child->mnt_mp = mp;
  hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

namespace {

void __attach_mnt(mount *mnt, mount *parent) {
  hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
  list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

}  // namespace

void attach_mnt(mount *mnt, mount *parent, mountpoint *mp) {
  mnt_set_mountpoint(parent, mp, mnt);
  __attach_mnt(mnt, parent);
}

// Moves a mount to another place. The new references are taken by attach_mnt before the old ones
// are dropped, so nothing shared by both places falls to zero in between.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt) {
  mountpoint *old_mp = mnt->mnt_mp;
  dentry *old_mountpoint = mnt->mnt_mountpoint;
  mount *old_parent = mnt->mnt_parent;
  list_del_init(&mnt->mnt_child);
  hlist_del_init(&mnt->mnt_mp_list);
  hlist_del_init(&mnt->mnt_hash);
  attach_mnt(mnt, parent, mp);
  put_mountpoint(old_mp);
  // The old mount point lives on (its parent or the unmount keeps it), so
  // this is never the last reference.
  old_mountpoint->d_lockref.count--;
  old_parent->mnt_count--;
}

// Publishes a tree whose top already has its parent set by mnt_set_mountpoint, and gives every
// mount in it the parent's namespace.
void commit_tree(mount *mnt) {
  mount *parent = mnt->mnt_parent;
  mnt_namespace *n = parent->mnt_ns;
  list_head head;
  BUG_ON(parent == mnt);
  // Puts a temporary head into the ring of the new tree, so that the loop and the splice cover the
  // top mount as well.
  list_add_tail(&head, &mnt->mnt_list);
  mount *m;
  list_for_each_entry(m, &head, mnt_list) m->mnt_ns = n;
  list_splice(&head, n->list.prev);
  // Turns the reservation made by count_mounts into real mounts.
  n->mounts += n->pending_mounts;
  n->pending_mounts = 0;
  __attach_mnt(mnt, parent);
  touch_mnt_namespace(n);
}

// Reserves room for a tree before it is attached. With a limit of 100000, 99990 mounts and 5
// pending, a tree of 5 fits and raises pending to 10, while one of 6 gets -ENOSPC.
int count_mounts(mnt_namespace *ns, mount *mnt) {
  unsigned int max = sysctl_mount_max;
  unsigned int mounts = 0;
  for (mount *p = mnt; p; p = next_mnt(p, mnt))
    mounts++;
  unsigned int old = ns->mounts;
  unsigned int pending = ns->pending_mounts;
  unsigned int sum = old + pending;
  // The first two tests catch wraparound of the sum, and testing max < sum first keeps max - sum
  // from going below zero.
  if (old > sum || pending > sum || max < sum || mounts > max - sum)
    return -ENOSPC;
  ns->pending_mounts = pending + mounts;
  return 0;
}

vfsmount *vfs_submount(const dentry *, file_system_type *type, const char *name, void *data) {
  // Only the initial user namespace exists, so every mount point is in it.
  return vfs_kern_mount(type, static_cast<int>(SBF_SUBMOUNT), name, data);
}

// Kernel threads and exiting tasks may have no nsproxy; no mount counts as theirs.
bool our_mnt(vfsmount *mnt) {
  return current->nsproxy && real_mount(mnt)->mnt_ns == current->nsproxy->mnt_ns;
}

// Set-user-id is honoured only on mounts in the caller's own namespace, even where the flag would
// permit it.
bool mnt_may_suid(vfsmount *mnt) { return !(mnt->mnt_flags & MNTF_NOSUID) && our_mnt(mnt); }

// The mounted flag on a dentry is shared by all namespaces, so the current namespace's own list
// has to be searched.
bool __is_local_mountpoint(dentry *d) {
  if (!d_mountpoint(d) || !current->nsproxy)
    return false;
  mnt_namespace *ns = current->nsproxy->mnt_ns;
  mount *mnt;
  list_for_each_entry(mnt, &ns->list, mnt_list) {
    if (mnt->mnt_mountpoint == d)
      return true;
  }
  return false;
}

// An idle tree has two references per mount on average: one for the mount itself, one on the
// parent of each child, and the caller's on the top. Three mounts give 3 + 2 + 1 = 6; a seventh
// means busy.
int may_umount_tree(vfsmount *m) {
  mount *mnt = real_mount(m);
  int actual_refs = 0;
  int minimum_refs = 0;
  for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
    actual_refs += mnt_get_count(p);
    minimum_refs += 2;
  }
  return actual_refs <= minimum_refs ? 1 : 0;
}

// Root's own list node serves as the loop's anchor, so root is visited separately first. The list
// must link mounts alone, without a namespace head in it. A nonzero result from f stops the walk
// and is returned.
int iterate_mounts(int (*f)(vfsmount *, void *), void *arg, vfsmount *root) {
  int res = f(root, arg);
  if (res)
    return res;
  mount *mnt;
  list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
    res = f(&mnt->mnt, arg);
    if (res)
      return res;
  }
  return 0;
}

int mnt_alloc_group_id(mount *mnt) {
  if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
    return -ENOMEM;
  int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
  if (!res)
    mnt_group_start = mnt->mnt_group_id + 1;
  return res;
}

// Resets the id to 0, "no group", and lowers the search hint so the number can be handed out
// again.
void mnt_release_group_id(mount *mnt) {
  int id = mnt->mnt_group_id;
  ida_remove(&mnt_group_ida, id);
  if (mnt_group_start > id)
    mnt_group_start = id;
  mnt->mnt_group_id = 0;
}

namespace {

// Rolls back invent_group_ids up to, but not including, end. Shared mounts are skipped because
// they had their ids before.
void cleanup_group_ids(mount *mnt, mount *end) {
  for (mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
    if (p->mnt_group_id && !(p->mnt.mnt_flags & MNTF_SHARED))
      mnt_release_group_id(p);
  }
}

}  // namespace

// Gives an id to each mount that is neither shared nor already in a group. It does not set the
// shared flag, which is how the rollback tells new ids from established ones.
int invent_group_ids(mount *mnt, bool recurse) {
  for (mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
    if (!p->mnt_group_id && !(p->mnt.mnt_flags & MNTF_SHARED)) {
      int err = mnt_alloc_group_id(p);
      if (err) {
        cleanup_group_ids(mnt, p);
        return err;
      }
    }
  }
  return 0;
}

}  // namespace zavik

// The mount namespace's namespace-file operations.

namespace zavik {

namespace {

mnt_namespace *to_mnt_ns(ns_common *ns) { return container_of(ns, mnt_namespace, ns); }

// Returns the embedded ns_common with a namespace reference that mntns_put drops, or null if the
// task has no mount namespace.
ns_common *mntns_get(task_struct *task) {
  // The task's proxy cannot change under us on this one processor.
  nsproxy *nsp = task->nsproxy;
  if (!nsp || !nsp->mnt_ns)
    return nullptr;
  get_mnt_ns(nsp->mnt_ns);
  return &nsp->mnt_ns->ns;
}

void mntns_put(ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install(nsproxy *nsp, ns_common *ns) {
  fs_struct *fs = current->fs;
  mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
  if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
      !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
    return -EPERM;
  // Root and working directory are replaced below, so an fs_struct shared with another task is
  // refused: that task would be moved as well.
  if (fs->users != 1)
    return -EINVAL;
  // The new namespace is referenced before the old one is put, so reinstalling the current
  // namespace cannot free it.
  get_mnt_ns(mnt_ns);
  old_mnt_ns = nsp->mnt_ns;
  nsp->mnt_ns = mnt_ns;
  // "/" of the new namespace, past whatever is mounted on its root.
  path root = {.mnt = &mnt_ns->root->mnt, .dentry = mnt_ns->root->mnt.mnt_root};
  // follow_down_one swaps the references in the path as it descends, so the path must own its own
  // to begin with; path_put returns the final ones.
  path_get(&root);
  while (d_mountpoint(root.dentry) && follow_down_one(&root))
    ;
  put_mnt_ns(old_mnt_ns);
  set_fs_pwd(fs, &root);
  set_fs_root(fs, &root);
  path_put(&root);
  return 0;
}

user_namespace *mntns_owner(ns_common *) { return &init_user_ns; }

}  // namespace

const proc_ns_operations mntns_operations = {
    .name = "mnt",
    .real_ns_name = nullptr,
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
    .get_parent = nullptr,
};

}  // namespace zavik

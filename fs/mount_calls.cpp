// Mount and unmount operations: the mount, umount2, umount and pivot_root
// calls with their flag rules, new mounts, remounts, binds, moves,
// propagation-type changes, unmounting (normal, forced, lazy, expiry), tree
// copies, automount expiry and detaching mounts from removed dentries.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/nsproxy.h>
#include <zavik/rcupdate.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

// mount(2) flags.
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8;
constexpr unsigned long MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40;
constexpr unsigned long MS_NOATIME = 0x400, MS_NODIRATIME = 0x800, MS_BIND = 0x1000, MS_MOVE = 0x2000;
constexpr unsigned long MS_REC = 0x4000, MS_SILENT = 0x8000;
constexpr unsigned long MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000;
constexpr unsigned long MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_NOUSER = 0x80000000ul;
constexpr unsigned long MS_MGC_MSK = 0xffff0000ul, MS_MGC_VAL = 0xC0ED0000ul;
// What reaches the super block: read-only, synchronous, mandatory locks,
// dirsync, silent, POSIX ACLs, inode versions, lazytime.
constexpr unsigned long MS_SB_MASK = 0x28180D1;

// umount2 flags.
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;

// The mount flags a user sets, and the three atime bits among them.
constexpr int MNTF_USER_SETTABLE_MASK = 0x7f;
constexpr int MNTF_ATIME_MASK = MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME;
// Bits that only the kernel sets.
constexpr int MNTF_INTERNAL_FLAGS = MNTF_SHARED | MNTF_WRITE_HOLD | MNTF_INTERNAL | MNTF_DOOMED |
                                    MNTF_SYNC_UMOUNT | MNTF_MARKED;

// Unmount-tree options.
constexpr int UMOUNT_SYNC = 0x1, UMOUNT_PROPAGATE = 0x2, UMOUNT_CONNECTED = 0x4;

// Mounts disconnected under the semaphore; their tree references are dropped
// once it is released and a grace period has passed.
LIST_HEAD(unmounted);

}  // namespace

// Changes of the mount tree hold this for writing.
DECLARE_RWSEM(namespace_sem);

// Pairs with namespace_unlock, which also releases the mounts that umount_tree queued while the
// semaphore was held.
void namespace_lock() { down_write(&namespace_sem); }

// Takes the queued mounts onto a private list while the semaphore still keeps others from adding
// to it, then releases the semaphore before the slow part. It can sleep in synchronize_rcu, so
// mount_lock must already be dropped.
void namespace_unlock() {
  LIST_HEAD(head);
  list_splice_init(&unmounted, &head);
  up_write(&namespace_sem);
  if (list_empty(&head))
    return;
  // Lock-free walks may still be looking at them.
  synchronize_rcu();
  // Every mount point goes before any file system under them is released.
  mount *m;
  list_for_each_entry(m, &head, mnt_umounting) {
    dput(m->mnt_ex_mountpoint);
    m->mnt_ex_mountpoint = nullptr;
  }
  while (!list_empty(&head)) {
    m = list_first_entry(&head, mount, mnt_umounting);
    // The entry is unlinked first because mntput may drop the last reference and free the mount.
    list_del_init(&m->mnt_umounting);
    mntput(&m->mnt);
  }
}

namespace {

mnt_namespace *current_mnt_ns() { return current->nsproxy->mnt_ns; }
// umount_tree clears mnt_ns, so a mount that has been unmounted fails this test too.
bool check_mnt(const mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }
// A mount without a parent is its own parent, as clone_mnt sets it up.
bool mnt_has_parent(const mount *mnt) { return mnt != mnt->mnt_parent; }
// Mounting needs CAP_SYS_ADMIN over the mount namespace.
bool may_mount() { return capable(CAP_SYS_ADMIN); }

// Releases the group ids given to the mounts of the tree before end that
// are not shared yet.
void cleanup_group_ids(mount *mnt, mount *end) {
  // The end mount itself is left alone; a null end covers the whole tree.
  for (mount *p = mnt; p != end; p = next_mnt(p, mnt))
    if (p->mnt_group_id && !(p->mnt.mnt_flags & MNTF_SHARED))
      mnt_release_group_id(p);
}

bool is_unbindable(const mount *mnt) { return mnt->mnt.mnt_flags & MNTF_UNBINDABLE; }

bool tree_contains_unbindable(mount *mnt) {
  for (mount *p = mnt; p; p = next_mnt(p, mnt))
    if (is_unbindable(p))
      return true;
  return false;
}

// Takes mnt off its parent (under the mount lock); old_path receives the
// parent's reference and the mount point's.
void detach_mnt(mount *mnt, path *old_path) {
  // Parent and mount point are read before unhash_mnt takes the mount out of the tree. The caller
  // gives both references back with path_put after unlocking, as do_move_mount and sys_pivot_root
  // do.
  old_path->dentry = mnt->mnt_mountpoint;
  old_path->mnt = &mnt->mnt_parent->mnt;
  unhash_mnt(mnt);
}

// Tells umount_tree whether a mount also leaves its parent; the first matching rule decides. In a
// lazy unmount, whose only option is UMOUNT_PROPAGATE, the top goes because its parent stays
// mounted, an unlocked child goes as well, and a locked child stays attached so that what it
// covers is not uncovered.
bool disconnect_mount(mount *mnt, int how) {
  if (how & UMOUNT_SYNC)
    return true;
  if (!mnt_has_parent(mnt))
    return true;
  // An unmounted mount may stay connected only to a parent being unmounted.
  if (!(mnt->mnt_parent->mnt.mnt_flags & MNTF_UMOUNT))
    return true;
  if (how & UMOUNT_CONNECTED)
    return false;
  return !(mnt->mnt.mnt_flags & MNTF_LOCKED);
}

// Takes the tree at mnt out of its namespace. Called with the namespace
// semaphore and the mount lock held.
void umount_tree(mount *mnt, int how) {
  // Works in passes: mark and collect the tree, unlink the children, add the propagated copies,
  // then take the mounts apart one by one. The marks must all be set before the last pass, because
  // disconnect_mount looks at the parent's MNTF_UMOUNT.
  LIST_HEAD(tmp_list);
  if (how & UMOUNT_PROPAGATE)
    propagate_mount_unlock(mnt);
  for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
    p->mnt.mnt_flags |= MNTF_UMOUNT;
    list_move(&p->mnt_list, &tmp_list);
  }
  mount *p;
  // Unlinking waits until the tree walk above is done, since that walk finds mounts through these
  // child lists.
  list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
  // The copies the unmount propagates to go too.
  if (how & UMOUNT_PROPAGATE)
    propagate_umount(&tmp_list);
  while (!list_empty(&tmp_list)) {
    p = list_first_entry(&tmp_list, mount, mnt_list);
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    mnt_namespace *ns = p->mnt_ns;
    // A tree that was never attached, such as a copy dropped after an error, may belong to no
    // namespace.
    if (ns) {
      ns->mounts--;
      touch_mnt_namespace(ns);
    }
    p->mnt_ns = nullptr;
    if (how & UMOUNT_SYNC)
      p->mnt.mnt_flags |= MNTF_SYNC_UMOUNT;
    // Decided while the parent link is still intact, because umount_mnt below undoes it.
    bool disconnect = disconnect_mount(p, how);
    if (mnt_has_parent(p)) {
      // The mount gives up its hold on the parent in both cases. One that stays connected goes
      // back on the child list it was taken from above.
      p->mnt_parent->mnt_count--;
      if (!disconnect)
        list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);  // released with its parent
      else
        umount_mnt(p);
    }
    // Only disconnected mounts are queued here; namespace_unlock drops their tree reference later.
    // Callers therefore have to end with namespace_unlock for the mounts to be released.
    if (disconnect)
      list_add_tail(&p->mnt_umounting, &unmounted);
    // Leaving the peer group comes last, after propagate_umount has used the propagation links.
    change_mnt_propagation(p, MS_PRIVATE);
  }
}

// The mount-point record for a new mount on path, with the mount point's inode
// lock and the namespace semaphore held; path moves to the top of any mounts
// already there.
mountpoint *lock_mount(path *p) {
  // Lock order is the inode lock first, then the semaphore. If something is already mounted here,
  // both are dropped, the path steps onto the root of that mount and the loop tries again, so with
  // three stacked mounts it ends on the third. On success both locks stay held until unlock_mount;
  // on error neither is held and unlock_mount must not be called.
  dentry *d = p->dentry;
  for (;;) {
    inode_lock(d->d_inode);
    // Tested under the inode lock, so the answer holds for as long as that lock is kept.
    if (unlikely(d->d_flags & DENTRY_CANT_MOUNT)) {
      inode_unlock(d->d_inode);
      return ERR_PTR<mountpoint>(-ENOENT);
    }
    namespace_lock();
    vfsmount *m = lookup_mnt(p);
    if (likely(!m))
      break;
    namespace_unlock();
    // p still names the dentry whose inode was locked, so the unlock has to come before path_put
    // and the step to the new mount.
    inode_unlock(p->dentry->d_inode);
    path_put(p);
    p->mnt = m;
    p->dentry = d = dget(m->mnt_root);
  }
  mountpoint *mp = get_mountpoint(d);
  if (IS_ERR(mp)) {
    namespace_unlock();
    inode_unlock(d->d_inode);
  }
  return mp;
}

void unlock_mount(mountpoint *where) {
  // The dentry is fetched first because the record may be gone after put_mountpoint, and its inode
  // still has to be unlocked.
  dentry *d = where->m_dentry;
  write_seqlock(&mount_lock);
  put_mountpoint(where);
  write_sequnlock(&mount_lock);
  namespace_unlock();
  inode_unlock(d->d_inode);
}

// Attaches the tree at source on (dest, mp); on a shared destination every
// mount the event propagates to gets a copy, and the tree joins dest's
// peer group.
int attach_recursive_mnt(mount *source, mount *dest, mountpoint *mp, path *parent_path) {
  // A null parent_path means a new tree; otherwise source is being moved and parent_path receives
  // its old place. The caller holds the locks from lock_mount. Everything that can fail happens
  // before the tree is changed, so a failure leaves source where it was.
  HLIST_HEAD(tree_list);
  mnt_namespace *ns = dest->mnt_ns;
  int err = 0;
  // Taken up front, while an error can still be returned simply; it is needed below if a copy has
  // to slip under an existing mount.
  mountpoint *smp = get_mountpoint(source->mnt.mnt_root);
  if (IS_ERR(smp))
    return PTR_ERR<int>(smp);
  if (!parent_path) {
    // Only a new tree adds its mounts to the namespace; those of a moved tree are already counted.
    err = count_mounts(ns, source);
    if (err)
      goto out;
  }
  if (dest->mnt.mnt_flags & MNTF_SHARED) {
    err = invent_group_ids(source, true);
    if (err)
      goto out;
    err = propagate_mnt(dest, mp, source, &tree_list);
    // The lock is taken before err is looked at because out_cleanup_ids expects it to be held.
    write_seqlock(&mount_lock);
    if (err)
      goto out_cleanup_ids;
    // The shared flag is set only once propagation has succeeded. Until then its absence tells
    // cleanup_group_ids which ids were handed out by this call and have to be released.
    for (mount *p = source; p; p = next_mnt(p, source))
      p->mnt.mnt_flags |= MNTF_SHARED;
  } else {
    write_seqlock(&mount_lock);
  }
  if (parent_path) {
    // A move: remember where it was and hang it under dest.
    detach_mnt(source, parent_path);
    attach_mnt(source, dest, mp);
    touch_mnt_namespace(source->mnt_ns);
  } else {
    // A fresh tree has no old place to leave; it gets its parent and mount point, and commit_tree
    // then makes it part of the namespace.
    mnt_set_mountpoint(dest, mp, source);
    commit_tree(source);
  }
  {
    mount *child;
    hlist_node *n;
    // The copies are chained through mnt_hash, so each one must leave this list before
    // commit_tree, and the walk has to be the safe variant.
    hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
      hlist_del_init(&child->mnt_hash);
      // Something already there goes on top of the copy.
      mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
      // If a peer already has q on the same mount point, the copy takes that place and q is moved
      // onto the root of the copy, so q remains what users see there.
      if (q)
        mnt_change_mountpoint(child, smp, q);
      commit_tree(child);
    }
  }
  put_mountpoint(smp);
  write_sequnlock(&mount_lock);
  return 0;
out_cleanup_ids:
  // Copies made before the failure are taken down again, and the count reserved in each namespace
  // they were meant for is cleared. umount_tree only queues them; they are released when the
  // caller drops the semaphore.
  while (!hlist_empty(&tree_list)) {
    mount *child = hlist_entry(tree_list.first, mount, mnt_hash);
    child->mnt_parent->mnt_ns->pending_mounts = 0;
    umount_tree(child, UMOUNT_SYNC);
  }
  write_sequnlock(&mount_lock);
  cleanup_group_ids(source, nullptr);
out:
  // Gives back what count_mounts reserved.
  ns->pending_mounts = 0;
  write_seqlock(&mount_lock);
  put_mountpoint(smp);
  write_sequnlock(&mount_lock);
  return err;
}

// Attaches a new tree. The mount point and the root of the tree must both be directories or both
// not be. On error the tree still belongs to the caller, who has to drop it.
int graft_tree(mount *mnt, mount *p, mountpoint *mp) {
  if (mnt->mnt.mnt_sb->s_flags & SBF_NOUSER)
    return -EINVAL;
  if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
    return -ENOTDIR;
  return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// Changes a mount's read-only state for a bind remount.
int change_mount_flags(vfsmount *m, unsigned long ms_flags) {
  bool readonly_request = ms_flags & MS_RDONLY;
  // Already in the wanted state, so not even the writer count matters.
  if (readonly_request == __mnt_is_readonly(m))
    return 0;
  mount *mnt = real_mount(m);
  if (readonly_request) {
    write_seqlock(&mount_lock);
    // Held while the writers are counted, so that no new one slips in between the check and the
    // setting of MNTF_READONLY.
    m->mnt_flags |= MNTF_WRITE_HOLD;
    int ret = 0;
    if (mnt->mnt_writers > 0)
      ret = -EBUSY;
    else
      m->mnt_flags |= MNTF_READONLY;
    m->mnt_flags &= ~MNTF_WRITE_HOLD;
    write_sequnlock(&mount_lock);
    return ret;
  }
  // Allowing writes cannot conflict with an existing writer, so no count is checked.
  m->mnt_flags &= ~MNTF_READONLY;
  return 0;
}

// A locked flag may be kept but not dropped: with MNTF_LOCK_NODEV set, a remount without MS_NODEV
// is refused, while adding MS_NOEXEC is fine. The atime bits are stricter and have to stay exactly
// as they are. clone_mnt sets these locks on unprivileged copies.
bool can_change_locked_flags(const mount *mnt, unsigned long ms_flags, int mnt_flags) {
  int f = mnt->mnt.mnt_flags;
  if ((f & MNTF_LOCK_READONLY) && !(ms_flags & MS_RDONLY))
    return false;
  if ((f & MNTF_LOCK_NODEV) && !(ms_flags & MS_NODEV))
    return false;
  if ((f & MNTF_LOCK_NOSUID) && !(ms_flags & MS_NOSUID))
    return false;
  if ((f & MNTF_LOCK_NOEXEC) && !(ms_flags & MS_NOEXEC))
    return false;
  if ((f & MNTF_LOCK_ATIME) && ((f & MNTF_ATIME_MASK) != (mnt_flags & MNTF_ATIME_MASK)))
    return false;
  return true;
}

// With MS_BIND only this one mount changes; without it the super block is remounted, which affects
// its other mounts as well. The path must be the root of a mount in the caller's namespace.
int do_remount(path *p, unsigned long ms_flags, int sb_flags, int mnt_flags, void *data) {
  super_block *sb = p->mnt->mnt_sb;
  mount *mnt = real_mount(p->mnt);
  if (!check_mnt(mnt) || p->dentry != p->mnt->mnt_root)
    return -EINVAL;
  if (!can_change_locked_flags(mnt, ms_flags, mnt_flags))
    return -EPERM;
  down_write(&sb->s_umount);
  int err;
  if (ms_flags & MS_BIND) {
    err = change_mount_flags(p->mnt, ms_flags);
  } else if (!capable(CAP_SYS_ADMIN)) {
    err = -EPERM;
  } else {
    err = do_remount_sb(sb, sb_flags, data, 0);
  }
  if (!err) {
    write_seqlock(&mount_lock);
    // The new flags replace only the user-settable bits and the rest carry over. With old flags
    // 0x1005 and a request of 0x1, the 0x1000 outside the 0x7f mask is kept and the result is
    // 0x1001.
    mnt_flags |= mnt->mnt.mnt_flags & ~MNTF_USER_SETTABLE_MASK;
    mnt->mnt.mnt_flags = mnt_flags;
    touch_mnt_namespace(mnt->mnt_ns);
    write_sequnlock(&mount_lock);
  }
  up_write(&sb->s_umount);
  return err;
}

// Looks only at mounts sitting directly on mnt whose mount point lies in the subtree at d.
bool has_locked_children(mount *mnt, dentry *d) {
  mount *child;
  list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
    if (!is_subdir(child->mnt_mountpoint, d))
      continue;
    if (child->mnt.mnt_flags & MNTF_LOCKED)
      return true;
  }
  return false;
}

// Binds old_name onto p by cloning one mount or, with recurse, the tree below it, and grafting the
// copy. The source itself is not changed.
int do_loopback(path *p, const char *old_name, bool recurse) {
  if (!old_name || !*old_name)
    return -EINVAL;
  path old_path;
  int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
  if (err)
    return err;
  // p may come back pointing at a mount stacked on the original path, so the parent is read from
  // it only afterwards.
  mountpoint *mp = lock_mount(p);
  err = PTR_ERR_OR_ZERO(mp);
  if (IS_ERR(mp))
    goto out;
  {
    mount *old = real_mount(old_path.mnt);
    mount *parent = real_mount(p->mnt);
    mount *mnt;
    err = -EINVAL;
    if (is_unbindable(old) || !check_mnt(parent) || !check_mnt(old))
      goto out2;
    // A single clone leaves the child mounts behind and would show what a locked child covers; a
    // recursive bind copies the child along and may go on.
    if (!recurse && has_locked_children(old, old_path.dentry))
      goto out2;
    if (recurse)
      mnt = copy_tree(old, old_path.dentry, CLOPT_COPY_MNT_NS_FILE);
    else
      mnt = clone_mnt(old, old_path.dentry, 0);
    if (IS_ERR(mnt)) {
      err = PTR_ERR<int>(mnt);
      goto out2;
    }
    // The top of the copy covers a place the caller chose, so it can be unmounted again; locked
    // mounts further down in the copy keep their lock.
    mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
    err = graft_tree(mnt, parent, mp);
    if (err) {
      // The copy was never attached. It must be queued before unlock_mount, whose namespace_unlock
      // does the actual release.
      write_seqlock(&mount_lock);
      umount_tree(mnt, UMOUNT_SYNC);
      write_sequnlock(&mount_lock);
    }
  }
out2:
  unlock_mount(mp);
out:
  path_put(&old_path);
  return err;
}

int do_change_type(path *p, unsigned long ms_flags) {
  if (p->dentry != p->mnt->mnt_root)
    return -EINVAL;
  // Exactly one type may remain once the two modifiers are removed: MS_SHARED | MS_PRIVATE gives
  // 0x140000, which matches none of the four and is refused.
  unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
  if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
    return -EINVAL;
  mount *mnt = real_mount(p->mnt);
  bool recurse = ms_flags & MS_REC;
  namespace_lock();
  int err = 0;
  if (type == MS_SHARED) {
    // Group ids are allocated before mount_lock is taken and before any mount is changed, so
    // running out of them leaves the tree as it was.
    err = invent_group_ids(mnt, recurse);
    if (err) {
      namespace_unlock();
      return err;
    }
  }
  write_seqlock(&mount_lock);
  // Without recurse the loop ends after the first mount; an error also stops it.
  for (mount *m = mnt; m && !err; m = recurse ? next_mnt(m, mnt) : nullptr)
    err = change_mnt_propagation(m, type);
  write_sequnlock(&mount_lock);
  namespace_unlock();
  return err;
}

// Moves the mount whose root is old_name onto p. After the checks attach_recursive_mnt does the
// work and reports the former place in parent_path.
int do_move_mount(path *p, const char *old_name) {
  if (!old_name || !*old_name)
    return -EINVAL;
  path old_path, parent_path;
  int err = kern_path(old_name, WALK_FOLLOW, &old_path);
  if (err)
    return err;
  mountpoint *mp = lock_mount(p);
  err = PTR_ERR_OR_ZERO(mp);
  if (IS_ERR(mp))
    goto out;
  {
    mount *old = real_mount(old_path.mnt);
    mount *dest = real_mount(p->mnt);
    err = -EINVAL;
    if (!check_mnt(dest) || !check_mnt(old))
      goto out1;
    // Moving a locked mount away would uncover what lies beneath it.
    if (old->mnt.mnt_flags & MNTF_LOCKED)
      goto out1;
    if (old_path.dentry != old_path.mnt->mnt_root)
      goto out1;
    // The root of the mount tree has no place it could be taken from.
    if (!mnt_has_parent(old))
      goto out1;
    if (d_is_dir(p->dentry) != d_is_dir(old_path.dentry))
      goto out1;
    // A mount of a shared parent has peer copies that would stay behind;
    // an unbindable mount must not reach a place that propagates it.
    if (old->mnt_parent->mnt.mnt_flags & MNTF_SHARED)
      goto out1;
    if ((dest->mnt.mnt_flags & MNTF_SHARED) && tree_contains_unbindable(old))
      goto out1;
    err = -ELOOP;
    // Climbs from the destination towards the root. Meeting old on the way means the destination
    // lies inside the tree being moved, which would cut that tree off in a loop.
    for (mount *m = dest; mnt_has_parent(m); m = m->mnt_parent)
      if (m == old)
        goto out1;
    if (dest == old)
      goto out1;
    err = attach_recursive_mnt(old, dest, mp, &parent_path);
    if (err)
      goto out1;
    // A mount that was placed by hand no longer expires as an automount.
    list_del_init(&old->mnt_expire);
  }
out1:
  unlock_mount(mp);
  // parent_path is filled only when the move succeeded, and its references are dropped after the
  // locks are released.
  if (!err)
    path_put(&parent_path);
out:
  path_put(&old_path);
  return err;
}

// Puts newm on p with the given flags. On success the tree takes over the caller's reference; on
// error newm is untouched in ownership and the caller must drop it.
int do_add_mount(mount *newm, path *p, int mnt_flags) {
  // Automounts pass on the flags of their parent, which can include bits that describe only the
  // parent's own state.
  mnt_flags &= ~MNTF_INTERNAL_FLAGS;
  mountpoint *mp = lock_mount(p);
  if (IS_ERR(mp))
    return PTR_ERR<int>(mp);
  mount *parent = real_mount(p->mnt);
  int err = -EINVAL;
  if (unlikely(!check_mnt(parent))) {
    // Automounts go where a walk found them, in any namespace.
    if (!(mnt_flags & MNTF_SHRINKABLE) || !parent->mnt_ns)
      goto unlock;
  }
  // The same file system twice on the same place.
  err = -EBUSY;
  if (p->mnt->mnt_sb == newm->mnt.mnt_sb && p->mnt->mnt_root == p->dentry)
    goto unlock;
  err = -EINVAL;
  if (d_is_symlink(newm->mnt.mnt_root))
    goto unlock;
  // Set before grafting, so the mount never becomes visible with other flags.
  newm->mnt.mnt_flags = mnt_flags;
  err = graft_tree(newm, parent, mp);
unlock:
  unlock_mount(mp);
  return err;
}

// The subtype is what follows the first dot of the type name ("" without one).
vfsmount *fs_set_subtype(vfsmount *mnt, const char *fstype) {
  const char *subtype = strchr(fstype, '.');
  int err = -EINVAL;
  if (subtype) {
    subtype++;
    if (!subtype[0])
      goto err;
  } else {
    subtype = "";
  }
  err = -ENOMEM;
  mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
  if (!mnt->mnt_sb->s_subtype)
    goto err;
  return mnt;
err:
  mntput(mnt);
  return ERR_PTR<vfsmount>(err);
}

int do_new_mount(path *p, const char *fstype, int sb_flags, int mnt_flags, const char *name, void *data) {
  if (!fstype)
    return -EINVAL;
  file_system_type *type = get_fs_type(fstype);
  if (!type)
    return -ENODEV;
  vfsmount *mnt = vfs_kern_mount(type, sb_flags, name, data);
  // A subtype the file system has set for itself is left as it is.
  if (!IS_ERR(mnt) && (type->fs_flags & FSF_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
    mnt = fs_set_subtype(mnt, fstype);
  // The type reference is needed only up to here and is dropped whether or not the mount
  // succeeded.
  put_filesystem(type);
  if (IS_ERR(mnt))
    return PTR_ERR<int>(mnt);
  int err = do_add_mount(real_mount(mnt), p, mnt_flags);
  if (err)
    mntput(mnt);
  return err;
}

// Unmounts the unused automounts below mnt, leaves first.
void shrink_submounts(mount *mnt) {
  for (;;) {
    LIST_HEAD(graveyard);
    mount *this_parent = mnt;
  repeat:
    list_head *next = this_parent->mnt_mounts.next;
  resume:
    while (next != &this_parent->mnt_mounts) {
      mount *m = list_entry(next, mount, mnt_child);
      next = next->next;
      // Skipping a mount also skips everything below it.
      if (!(m->mnt.mnt_flags & MNTF_SHRINKABLE))
        continue;
      if (!list_empty(&m->mnt_mounts)) {
        this_parent = m;
        goto repeat;
      }
      // The 1 stands for the tree's own reference; anything beyond it counts as use.
      if (!propagate_mount_busy(m, 1))
        list_move_tail(&m->mnt_expire, &graveyard);
    }
    // The children of this_parent are done, so the walk climbs one level and goes on with the next
    // sibling.
    if (this_parent != mnt) {
      next = this_parent->mnt_child.next;
      this_parent = this_parent->mnt_parent;
      goto resume;
    }
    if (list_empty(&graveyard))
      break;
    while (!list_empty(&graveyard)) {
      mount *m = list_first_entry(&graveyard, mount, mnt_expire);
      touch_mnt_namespace(m->mnt_ns);
      // umount_tree removes the mount from its expiry list, here the graveyard, and that is what
      // lets this loop end.
      umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
  }
}

// Called with the caller's path reference on mnt still held, which is why the usage checks here
// allow for two references.
int do_umount(mount *mnt, int flags) {
  super_block *sb = mnt->mnt.mnt_sb;
  if (flags & MNT_EXPIRE) {
    // Expiry applies to unused mounts only, so it cannot be combined with force or detach or used
    // on the caller's root.
    if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
      return -EINVAL;
    // In use beyond the parent's reference and the caller's.
    if (mnt_get_count(mnt) != 2)
      return -EBUSY;
    // The first call only marks; a second without use in between unmounts.
    int was = mnt->mnt_expiry_mark;
    mnt->mnt_expiry_mark = 1;
    if (!was)
      return -EAGAIN;
  }
  // Runs before any lock is taken and lets the file system abort pending requests that would
  // otherwise keep the mount busy.
  if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
    sb->s_op->umount_begin(sb);
  // The caller's root can only be made read-only.
  if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
    if (!capable(CAP_SYS_ADMIN))
      return -EPERM;
    down_write(&sb->s_umount);
    int ret = 0;
    if (!(sb->s_flags & SBF_RDONLY))
      ret = do_remount_sb(sb, static_cast<int>(SBF_RDONLY), nullptr, 0);
    up_write(&sb->s_umount);
    return ret;
  }
  namespace_lock();
  write_seqlock(&mount_lock);
  int retval = -EINVAL;
  // Checked again under the locks, since the flag may have changed after sys_umount looked at it.
  if (!(mnt->mnt.mnt_flags & MNTF_LOCKED)) {
    if (flags & MNT_DETACH) {
      // umount_tree empties mnt_list, so an empty one means someone else has already unmounted it.
      // That still counts as success. A lazy unmount does not ask whether the mount is in use.
      if (!list_empty(&mnt->mnt_list))
        umount_tree(mnt, UMOUNT_PROPAGATE);
      retval = 0;
    } else {
      // Idle automounts below would make the mount look busy, so they go first.
      shrink_submounts(mnt);
      retval = -EBUSY;
      if (!propagate_mount_busy(mnt, 2)) {
        if (!list_empty(&mnt->mnt_list))
          umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        retval = 0;
      }
    }
  }
  write_sequnlock(&mount_lock);
  namespace_unlock();
  return retval;
}

// Copies a mount string of at most 4,096 bytes with its NUL; NULL stays NULL.
char *copy_mount_string(const void __user *data) {
  return data ? strndup_user(static_cast<const char __user *>(data), PATH_MAX) : nullptr;
}

// One page of mount data: what can be read up to a page or the end of user
// space, the rest zeroed.
void *copy_mount_options(const void __user *data) {
  // No data is not an error; the file system then gets a null pointer.
  if (!data)
    return nullptr;
  auto *copy = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (!copy)
    return ERR_PTR<void>(-ENOMEM);
  // Near the end of user space only what lies below it is read.
  unsigned long size = PATH_MAX;
  // For data starting 100 bytes below the end of user space, size falls from 4,096 to 100.
  while (size && !access_ok(data, size))
    size--;
  // copy_from_user returns the number of bytes it could not copy, so only a read that got nothing
  // at all fails. After a partial read the rest stays zero from kzalloc.
  if (!size || copy_from_user(copy, data, size) == size) {
    kfree(copy);
    return ERR_PTR<void>(-EFAULT);
  }
  return copy;
}

}  // namespace

// Makes an unattached mount of root on the same super block; flag decides how it relates to old
// for propagation, locking and expiry. Callers here hold the namespace semaphore, which keeps
// old's propagation and expiry lists stable. The result is a mount or an error pointer, never
// null.
mount *clone_mnt(mount *old, dentry *root, int flag) {
  super_block *sb = old->mnt.mnt_sb;
  mount *mnt = alloc_vfsmnt(old->mnt_devname);
  if (!mnt)
    return ERR_PTR<mount>(-ENOMEM);
  if (flag & (CLOPT_SLAVE | CLOPT_PRIVATE | CLOPT_SHARED_TO_SLAVE))
    mnt->mnt_group_id = 0;  // not a peer of the original
  else
    mnt->mnt_group_id = old->mnt_group_id;
  if ((flag & CLOPT_MAKE_SHARED) && !mnt->mnt_group_id) {
    int err = mnt_alloc_group_id(mnt);
    if (err) {
      free_new_vfsmnt(mnt);
      return ERR_PTR<mount>(err);
    }
  }
  // These bits describe what is happening to old at the moment and must not carry over.
  mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNTF_WRITE_HOLD | MNTF_MARKED | MNTF_INTERNAL);
  if (flag & CLOPT_UNPRIVILEGED) {
    // Restrictions in force at the time of the copy become locked, so the less privileged owner
    // cannot lift them through can_change_locked_flags.
    mnt->mnt.mnt_flags |= MNTF_LOCK_ATIME;
    if (mnt->mnt.mnt_flags & MNTF_READONLY)
      mnt->mnt.mnt_flags |= MNTF_LOCK_READONLY;
    if (mnt->mnt.mnt_flags & MNTF_NODEV)
      mnt->mnt.mnt_flags |= MNTF_LOCK_NODEV;
    if (mnt->mnt.mnt_flags & MNTF_NOSUID)
      mnt->mnt.mnt_flags |= MNTF_LOCK_NOSUID;
    if (mnt->mnt.mnt_flags & MNTF_NOEXEC)
      mnt->mnt.mnt_flags |= MNTF_LOCK_NOEXEC;
  }
  // An unprivileged copy is locked in place, except for an expiring automount copied with
  // CLOPT_EXPIRE, which must still be able to go away.
  if ((flag & CLOPT_UNPRIVILEGED) && (!(flag & CLOPT_EXPIRE) || list_empty(&old->mnt_expire)))
    mnt->mnt.mnt_flags |= MNTF_LOCKED;
  // The copy holds its own active count on the super block and its own reference on the root
  // dentry.
  sb->s_active++;
  mnt->mnt.mnt_sb = sb;
  mnt->mnt.mnt_root = dget(root);
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  // Its own parent until it is attached, which mnt_has_parent reads as having none.
  mnt->mnt_parent = mnt;
  write_seqlock(&mount_lock);
  list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
  write_sequnlock(&mount_lock);
  // Three outcomes: a slave of old, a peer that joins old's group and shares its master, or a
  // private mount with no propagation links. CLOPT_SHARED_TO_SLAVE makes a slave only if old is
  // shared; for a mount that is not, the later branches decide.
  if ((flag & CLOPT_SLAVE) || ((flag & CLOPT_SHARED_TO_SLAVE) && (old->mnt.mnt_flags & MNTF_SHARED))) {
    list_add(&mnt->mnt_slave, &old->mnt_slave_list);
    mnt->mnt_master = old;
    mnt->mnt.mnt_flags &= ~MNTF_SHARED;
  } else if (!(flag & CLOPT_PRIVATE)) {
    if ((flag & CLOPT_MAKE_SHARED) || (old->mnt.mnt_flags & MNTF_SHARED))
      list_add(&mnt->mnt_share, &old->mnt_share);
    if (old->mnt_master)
      list_add(&mnt->mnt_slave, &old->mnt_slave);
    mnt->mnt_master = old->mnt_master;
  } else {
    mnt->mnt.mnt_flags &= ~MNTF_SHARED;
  }
  if (flag & CLOPT_MAKE_SHARED)
    mnt->mnt.mnt_flags |= MNTF_SHARED;
  // The copy joins the list old is on, so the same expiry pass handles both.
  if ((flag & CLOPT_EXPIRE) && !list_empty(&old->mnt_expire))
    list_add(&mnt->mnt_expire, &old->mnt_expire);
  return mnt;
}

// Copies the mounts visible below d, parents before children. In the walk p is the source mount
// copied last and q its copy. Returns the unattached top or an error pointer, in which case
// nothing of the copy is left in use.
mount *copy_tree(mount *mnt, dentry *d, int flag) {
  if (!(flag & CLOPT_COPY_UNBINDABLE) && is_unbindable(mnt))
    return ERR_PTR<mount>(-EINVAL);
  mount *res = clone_mnt(mnt, d, flag);
  if (IS_ERR(res))
    return res;
  res->mnt_mountpoint = mnt->mnt_mountpoint;
  mount *p = mnt;
  mount *q = res;
  mount *r;
  list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
    // Mounts outside the subtree at d would have no place in the copy.
    if (!is_subdir(r->mnt_mountpoint, d))
      continue;
    for (mount *s = r; s; s = next_mnt(s, r)) {
      if (!(flag & CLOPT_COPY_UNBINDABLE) && is_unbindable(s)) {
        // Leaving out a locked mount would uncover what it hides, so the whole copy fails instead.
        if (s->mnt.mnt_flags & MNTF_LOCKED) {
          q = ERR_PTR<mount>(-EPERM);
          goto out;
        }
        // Skip it and everything under it.
        mount *last = s;
        // Goes down to the last descendant so that next_mnt steps past the subtree. If s has
        // children x and y, and y has a child z, the walk resumes after z.
        while (!list_empty(&last->mnt_mounts))
          last = list_last_entry(&last->mnt_mounts, mount, mnt_child);
        s = last;
        continue;
      }
      // Climbs in both trees in step until p is the parent of s, which makes q the copy of that
      // parent. With R > A > B and R > C, going from B to C takes p over A to R and q over their
      // copies.
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      mount *parent = q;
      q = clone_mnt(p, p->mnt.mnt_root, flag);
      // q now carries the error code that is returned after the partial copy has been taken down.
      if (IS_ERR(q))
        goto out;
      write_seqlock(&mount_lock);
      // Every copy is listed from the top mount, whether it sits directly below it or deeper.
      list_add_tail(&q->mnt_list, &res->mnt_list);
      attach_mnt(q, parent, p->mnt_mp);
      write_sequnlock(&mount_lock);
    }
  }
  return res;
out:
  if (res) {
    write_seqlock(&mount_lock);
    umount_tree(res, UMOUNT_SYNC);
    write_sequnlock(&mount_lock);
  }
  return q;
}

// Returns a private copy of the tree at p, unbindable mounts included, that belongs to the caller
// and goes back through drop_collected_mounts.
vfsmount *collect_mounts(const path *p) {
  mount *tree;
  namespace_lock();
  if (!check_mnt(real_mount(p->mnt)))
    tree = ERR_PTR<mount>(-EINVAL);
  else
    tree = copy_tree(real_mount(p->mnt), p->dentry, CLOPT_COPY_UNBINDABLE | CLOPT_PRIVATE);
  namespace_unlock();
  if (IS_ERR(tree))
    return ERR_CAST<vfsmount>(tree);
  return &tree->mnt;
}

// Copies just the one mount, without what is mounted on it and without propagation links. Unlike
// collect_mounts it refuses an unbindable mount.
vfsmount *clone_private_mount(const path *p) {
  mount *old = real_mount(p->mnt);
  namespace_lock();
  mount *copy = (old->mnt.mnt_flags & MNTF_UNBINDABLE) ? ERR_PTR<mount>(-EINVAL) : clone_mnt(old, p->dentry, CLOPT_PRIVATE);
  namespace_unlock();
  if (IS_ERR(copy))
    return ERR_CAST<vfsmount>(copy);
  return &copy->mnt;
}

// The tree is taken apart under the locks, and its references are dropped inside namespace_unlock.
void drop_collected_mounts(vfsmount *mnt) {
  namespace_lock();
  write_seqlock(&mount_lock);
  umount_tree(real_mount(mnt), UMOUNT_SYNC);
  write_sequnlock(&mount_lock);
  namespace_unlock();
}

// Unmounts everything mounted on d. Each turn takes the first mount off the record's list, so the
// loop runs until the list is empty.
void __detach_mounts(dentry *d) {
  namespace_lock();
  write_seqlock(&mount_lock);
  mountpoint *mp = lookup_mountpoint(d);
  if (!IS_ERR_OR_NULL(mp)) {
    while (!hlist_empty(&mp->m_list)) {
      mount *mnt = hlist_entry(mp->m_list.first, mount, mnt_mp_list);
      // Already unmounted but left connected to its parent; only the disconnecting and the
      // queueing that umount_tree put off remain to be done.
      if (mnt->mnt.mnt_flags & MNTF_UMOUNT) {
        list_add_tail(&mnt->mnt_umounting, &unmounted);
        umount_mnt(mnt);
      } else {
        // Mounts below this one stay connected to it rather than being split up, while the mount
        // itself comes off d because its parent is still mounted.
        umount_tree(mnt, UMOUNT_CONNECTED);
      }
    }
    put_mountpoint(mp);
  }
  write_sequnlock(&mount_lock);
  namespace_unlock();
}

// Attaches the mount an automount point produced. On failure it is taken off its expiry list and
// both references are dropped, so the caller must not use m afterwards.
int finish_automount(vfsmount *m, path *p) {
  mount *mnt = real_mount(m);
  // The caller's reference and the one the expiry list holds.
  BUG_ON(mnt_get_count(mnt) < 2);
  int err;
  // Mounting a place onto itself would trigger the same automount again on every walk.
  if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == p->dentry) {
    err = -ELOOP;
  } else {
    // MNTF_SHRINKABLE lets shrink_submounts remove it later and lets do_add_mount accept a parent
    // in another namespace.
    err = do_add_mount(mnt, p, p->mnt->mnt_flags | MNTF_SHRINKABLE);
    if (!err)
      return 0;
  }
  // Off the list before the references go, so that no expiry pass can find a freed mount.
  if (!list_empty(&mnt->mnt_expire)) {
    namespace_lock();
    list_del_init(&mnt->mnt_expire);
    namespace_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

// Puts mnt on a list that its owner later hands to mark_mounts_for_expiry.
void mnt_set_expiry(vfsmount *mnt, list_head *expiry_list) {
  namespace_lock();
  list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
  namespace_unlock();
}

void mark_mounts_for_expiry(list_head *mounts) {
  if (list_empty(mounts))
    return;
  LIST_HEAD(graveyard);
  namespace_lock();
  write_seqlock(&mount_lock);
  mount *mnt, *next;
  // Marked and still unused since the last pass: expire it.
  list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
    // A mount is marked on one pass and can expire on the next at the earliest; a mark cleared by
    // use in between starts this over.
    int was = mnt->mnt_expiry_mark;
    mnt->mnt_expiry_mark = 1;
    if (!was || propagate_mount_busy(mnt, 1))
      continue;
    list_move(&mnt->mnt_expire, &graveyard);
  }
  while (!list_empty(&graveyard)) {
    mnt = list_first_entry(&graveyard, mount, mnt_expire);
    touch_mnt_namespace(mnt->mnt_ns);
    // Also takes the mount off the graveyard, which moves the loop on.
    umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
  }
  write_sequnlock(&mount_lock);
  namespace_unlock();
}

// Turns the mount flags into per-mount and super block flags and picks one operation. type_page,
// dev_name and data_page may be null; the operations that need a name check for it.
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page) {
  // Has to come before the MS_NOUSER test, because the magic value 0xC0ED0000 contains that bit.
  // 0xC0ED0001 becomes 0x1, a plain read-only mount.
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
    flags &= ~MS_MGC_MSK;
  // File systems may parse the page as a string, so it must end in a NUL.
  if (data_page)
    static_cast<char *>(data_page)[PATH_MAX - 1] = 0;
  if (flags & MS_NOUSER)
    return -EINVAL;
  path p;
  long retval = user_path_at(AT_FDCWD, dir_name, WALK_FOLLOW, &p);
  if (retval)
    return retval;
  if (!may_mount()) {
    retval = -EPERM;
  } else if (flags & MS_MANDLOCK) {
    retval = -EPERM;
  } else {
    int mnt_flags = 0;
    // Relative atime is the default. MS_STRICTATIME below clears it again along with MNTF_NOATIME,
    // leaving neither set.
    if (!(flags & MS_NOATIME))
      mnt_flags |= MNTF_RELATIME;
    if (flags & MS_NOSUID)
      mnt_flags |= MNTF_NOSUID;
    if (flags & MS_NODEV)
      mnt_flags |= MNTF_NODEV;
    if (flags & MS_NOEXEC)
      mnt_flags |= MNTF_NOEXEC;
    if (flags & MS_NOATIME)
      mnt_flags |= MNTF_NOATIME;
    if (flags & MS_NODIRATIME)
      mnt_flags |= MNTF_NODIRATIME;
    if (flags & MS_STRICTATIME)
      mnt_flags &= ~(MNTF_RELATIME | MNTF_NOATIME);
    if (flags & MS_RDONLY)
      mnt_flags |= MNTF_READONLY;
    // A remount that names no atime rule keeps the mount's.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
      // The default set above has to be cleared first, or it would be mixed into the mount's own
      // choice.
      mnt_flags &= ~MNTF_ATIME_MASK;
      mnt_flags |= p.mnt->mnt_flags & MNTF_ATIME_MASK;
    }
    int sb_flags = static_cast<int>(flags & MS_SB_MASK);
    // The order settles combinations: MS_REMOUNT with MS_BIND is a remount of the one mount, and
    // MS_BIND with a propagation type is only a bind.
    if (flags & MS_REMOUNT)
      retval = do_remount(&p, flags, sb_flags, mnt_flags, data_page);
    else if (flags & MS_BIND)
      retval = do_loopback(&p, dev_name, flags & MS_REC);
    else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
      retval = do_change_type(&p, flags);
    else if (flags & MS_MOVE)
      retval = do_move_mount(&p, dev_name);
    else
      retval = do_new_mount(&p, type_page, sb_flags, mnt_flags, dev_name, data_page);
  }
  path_put(&p);
  return retval;
}

// Copies the strings and options into the kernel, calls do_mount and frees the copies on every
// path. Null arguments stay null, which kfree accepts.
ZAVIK_ASM_LINKAGE long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
                                 unsigned long flags, void __user *data) {
  char *kernel_type = copy_mount_string(type);
  long ret = PTR_ERR_OR_ZERO(kernel_type);
  if (IS_ERR(kernel_type))
    return ret;
  char *kernel_dev = copy_mount_string(dev_name);
  if (IS_ERR(kernel_dev)) {
    ret = PTR_ERR(kernel_dev);
    kfree(kernel_type);
    return ret;
  }
  void *options = copy_mount_options(data);
  if (IS_ERR(options)) {
    ret = PTR_ERR(options);
  } else {
    ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
    kfree(options);
  }
  kfree(kernel_dev);
  kfree(kernel_type);
  return ret;
}

// Unknown flags are refused before the path is looked up. The path must be the root of an unlocked
// mount in the caller's namespace; do_umount then does the work.
ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags) {
  if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
    return -EINVAL;
  if (!may_mount())
    return -EPERM;
  unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW;
  path p;
  int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &p);
  if (retval)
    return retval;
  mount *mnt = real_mount(p.mnt);
  retval = -EINVAL;
  if (p.dentry != p.mnt->mnt_root || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNTF_LOCKED))
    goto out;
  retval = -EPERM;
  if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
    goto out;
  retval = do_umount(mnt, flags);
out:
  // The path's reference goes without clearing the expiry mark.
  dput(p.dentry);
  mntput_no_expire(mnt);
  return retval;
}

ZAVIK_ASM_LINKAGE long sys_oldumount(char __user *name) { return sys_umount(name, 0); }

// True when the mount and dentry can be reached from root through the tree.
bool is_path_reachable(mount *mnt, dentry *d, const path *root) {
  while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
    d = mnt->mnt_mountpoint;
    mnt = mnt->mnt_parent;
  }
  return &mnt->mnt == root->mnt && is_subdir(d, root->dentry);
}

// Makes new_root the root mount and hangs the old root at put_old. All checks and the mount-point
// records come first; once the first mount is detached nothing can fail any more.
ZAVIK_ASM_LINKAGE long sys_pivot_root(const char __user *new_root, const char __user *put_old) {
  if (!may_mount())
    return -EPERM;
  path newp, old, root, parent_path, root_parent;
  long error = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &newp);
  if (error)
    return error;
  error = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old);
  if (error) {
    path_put(&newp);
    return error;
  }
  get_fs_root(current->fs, &root);
  // Locks the place the old root will go to; old may move up to a mount stacked there.
  mountpoint *old_mp = lock_mount(&old);
  error = PTR_ERR_OR_ZERO(old_mp);
  if (IS_ERR(old_mp))
    goto out;
  {
    mount *new_mnt = real_mount(newp.mnt);
    mount *root_mnt = real_mount(root.mnt);
    mount *old_mnt = real_mount(old.mnt);
    error = -EINVAL;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
      goto out4;
    if (new_mnt->mnt.mnt_flags & MNTF_LOCKED)
      goto out4;
    error = -ENOENT;
    if (d_unlinked(newp.dentry))
      goto out4;
    error = -EBUSY;
    // Both new_root and put_old must lie on mounts other than the current root, or the old root
    // would end up attached to itself.
    if (new_mnt == root_mnt || old_mnt == root_mnt)
      goto out4;
    error = -EINVAL;
    // The new root takes over the mount point of the old one, so the current root must be a whole
    // mount and have a parent.
    if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt))
      goto out4;
    if (newp.mnt->mnt_root != newp.dentry || !mnt_has_parent(new_mnt))
      goto out4;
    // put_old must lie under new_root, and new_root under the root.
    if (!is_path_reachable(old_mnt, old.dentry, &newp))
      goto out4;
    if (!is_path_reachable(new_mnt, newp.dentry, &root))
      goto out4;
    // Looked up before detaching, while root_mnt still names the place the new root will take.
    mountpoint *root_mp = get_mountpoint(root_mnt->mnt_mountpoint);
    error = PTR_ERR_OR_ZERO(root_mp);
    if (IS_ERR(root_mp))
      goto out4;
    write_seqlock(&mount_lock);
    detach_mnt(new_mnt, &parent_path);
    detach_mnt(root_mnt, &root_parent);
    // The lock belongs to the position in the tree, so it passes to the mount that now occupies
    // it.
    if (root_mnt->mnt.mnt_flags & MNTF_LOCKED) {
      new_mnt->mnt.mnt_flags |= MNTF_LOCKED;
      root_mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
    }
    // The old root goes at put_old, the new root where the old one was.
    attach_mnt(root_mnt, old_mnt, old_mp);
    attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
    touch_mnt_namespace(current_mnt_ns());
    // The root must not vanish through an expiry pass.
    list_del_init(&new_mnt->mnt_expire);
    put_mountpoint(root_mp);
    write_sequnlock(&mount_lock);
    // Moves processes that used the old root over to the new one, while the namespace semaphore
    // still keeps the tree from changing.
    chroot_fs_refs(&root, &newp);
    error = 0;
  }
out4:
  unlock_mount(old_mp);
  // Both paths were filled only if the mounts were detached, which is the case exactly when error
  // is 0.
  if (!error) {
    path_put(&root_parent);
    path_put(&parent_path);
  }
out:
  path_put(&root);
  path_put(&old);
  path_put(&newp);
  return error;
}

}  // namespace zavik

// Mount propagation: peer groups (shared mounts with one group id), slaves
// that receive their master group's events, the walk over that tree, the
// copies a mount propagates to, and the unmounts that propagate back. All of
// it runs under the namespace semaphore; link changes under the mount lock.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/mount.h>

#include "internal.h"

namespace zavik {

namespace {

// The propagation types of mount(2).
constexpr unsigned long MS_UNBINDABLE = 0x20000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000;

mount *next_peer(mount *p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
mount *first_slave(mount *p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
mount *last_slave(mount *p) { return list_entry(p->mnt_slave_list.prev, mount, mnt_slave); }
mount *next_slave(mount *p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

bool is_shared(const mount *m) { return m->mnt.mnt_flags & MNTF_SHARED; }
// A mount not in a namespace yet belongs to the propagation in progress.
bool is_new(const mount *m) { return !m->mnt_ns; }
bool is_marked(const mount *m) { return m->mnt.mnt_flags & MNTF_MARKED; }
void set_mark(mount *m) { m->mnt.mnt_flags |= MNTF_MARKED; }
void clear_mark(mount *m) { m->mnt.mnt_flags &= ~MNTF_MARKED; }
bool is_locked(const mount *m) { return m->mnt.mnt_flags & MNTF_LOCKED; }
bool mnt_has_parent(const mount *m) { return m != m->mnt_parent; }
bool peers(const mount *m1, const mount *m2) { return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id; }

mount *get_peer_under_root(mount *mnt, mnt_namespace *ns, const path *root) {
  mount *m = mnt;
  do {
    if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
      return m;
    m = next_peer(m);
  } while (m != mnt);
  return nullptr;
}

// Leaves the peer group, becoming a slave of a peer (one with the same root
// if there is one); its slaves follow it to the new master.
void do_make_slave(mount *mnt) {
  mount *master, *slave_mnt;
  if (list_empty(&mnt->mnt_share)) {
    if (is_shared(mnt)) {
      mnt_release_group_id(mnt);
      mnt->mnt.mnt_flags &= ~MNTF_SHARED;
    }
    master = mnt->mnt_master;
    if (!master) {
      list_head *p = &mnt->mnt_slave_list;
      while (!list_empty(p)) {
        slave_mnt = list_first_entry(p, mount, mnt_slave);
        list_del_init(&slave_mnt->mnt_slave);
        slave_mnt->mnt_master = nullptr;
      }
      return;
    }
  } else {
    master = next_peer(mnt);
    for (mount *m = master; m != mnt; m = next_peer(m)) {
      if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
        master = m;
        break;
      }
    }
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;
    mnt->mnt.mnt_flags &= ~MNTF_SHARED;
  }
  list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave) slave_mnt->mnt_master = master;
  list_move(&mnt->mnt_slave, &master->mnt_slave_list);
  list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
  INIT_LIST_HEAD(&mnt->mnt_slave_list);
  mnt->mnt_master = master;
}

// The next mount of the propagation tree from origin: its peers and, depth
// first, every slave and slave's peer below them.
mount *propagation_next(mount *m, mount *origin) {
  if (!is_new(m) && !list_empty(&m->mnt_slave_list))
    return first_slave(m);
  for (;;) {
    mount *master = m->mnt_master;
    if (master == origin->mnt_master) {
      mount *next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->mnt_slave.next != &master->mnt_slave_list)
      return next_slave(m);
    m = master;
  }
}

// Moves m so that propagation_next leaves out its slaves.
mount *skip_propagation_subtree(mount *m, mount *) {
  if (!is_new(m) && !list_empty(&m->mnt_slave_list))
    m = last_slave(m);
  return m;
}

// One member of each slave peer group below origin.
mount *next_group(mount *m, mount *origin) {
  for (;;) {
    for (;;) {
      if (!is_new(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
      mount *next = next_peer(m);
      if (m->mnt_group_id == origin->mnt_group_id) {
        if (next == origin)
          return nullptr;
      } else if (m->mnt_slave.next != &next->mnt_slave) {
        break;
      }
      m = next;
    }
    // m is the last peer of its group.
    for (;;) {
      mount *master = m->mnt_master;
      if (m->mnt_slave.next != &master->mnt_slave_list)
        return next_slave(m);
      m = next_peer(master);
      if (master->mnt_group_id == origin->mnt_group_id)
        break;
      if (master->mnt_slave.next == &m->mnt_slave)
        break;
      m = master;
    }
    if (m == origin)
      return nullptr;
  }
}

// The state of one propagate_mnt run (one at a time, under the semaphore).
mount *last_dest, *first_source, *last_source, *dest_master;
mountpoint *prop_mp;
hlist_head *prop_list;

int propagate_one(mount *m) {
  if (is_new(m))
    return 0;
  // Skip a mount whose root does not hold the mount point.
  if (!is_subdir(prop_mp->m_dentry, m->mnt.mnt_root))
    return 0;
  int type;
  if (peers(m, last_dest)) {
    type = CLOPT_MAKE_SHARED;
  } else {
    mount *n, *p;
    for (n = m;; n = p) {
      p = n->mnt_master;
      if (p == dest_master || is_marked(p))
        break;
    }
    bool done;
    do {
      mount *parent = last_source->mnt_parent;
      if (last_source == first_source)
        break;
      done = parent->mnt_master == p;
      if (done && peers(n, parent))
        break;
      last_source = last_source->mnt_master;
    } while (!done);
    type = CLOPT_SLAVE;
    // A shared slave starts a new peer group among the slaves.
    if (is_shared(m))
      type |= CLOPT_MAKE_SHARED;
  }
  mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
  if (IS_ERR(child))
    return PTR_ERR<int>(child);
  child->mnt.mnt_flags &= ~MNTF_LOCKED;
  mnt_set_mountpoint(m, prop_mp, child);
  last_dest = m;
  last_source = child;
  if (m->mnt_master != dest_master)
    set_mark(m->mnt_master);
  hlist_add_head(&child->mnt_hash, prop_list);
  return count_mounts(m->mnt_ns, child);
}

// The only mount covering mnt's root entirely, or NULL.
mount *find_topper(mount *mnt) {
  if (!list_is_singular(&mnt->mnt_mounts))
    return nullptr;
  mount *child = list_first_entry(&mnt->mnt_mounts, mount, mnt_child);
  return child->mnt_mountpoint == mnt->mnt.mnt_root ? child : nullptr;
}

void umount_one(mount *mnt, list_head *to_umount) {
  clear_mark(mnt);
  mnt->mnt.mnt_flags |= MNTF_UMOUNT;
  list_del_init(&mnt->mnt_child);
  list_del_init(&mnt->mnt_umounting);
  list_move_tail(&mnt->mnt_list, to_umount);
}

// Tries to unmount one propagated copy: true when that made progress.
bool __propagate_umount(mount *mnt, list_head *to_umount, list_head *to_restore) {
  if (mnt->mnt.mnt_flags & (MNTF_UMOUNT | MNTF_MARKED))
    return false;
  // Only a covering mount, or children being unmounted, may sit on it.
  mount *child;
  list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
    if (child->mnt_mountpoint == mnt->mnt.mnt_root)
      continue;
    if (!list_empty(&child->mnt_umounting) && is_marked(child))
      continue;
    list_move_tail(&mnt->mnt_umounting, to_restore);
    return false;
  }
  set_mark(mnt);
  if (!is_locked(mnt))
    umount_one(mnt, to_umount);
  else
    list_move_tail(&mnt->mnt_umounting, to_restore);
  return true;
}

void umount_list(list_head *to_umount, list_head *to_restore) {
  mount *mnt;
  list_for_each_entry(mnt, to_umount, mnt_list) {
    mount *child, *tmp;
    list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
      if (child->mnt_mountpoint == mnt->mnt.mnt_root)
        list_move_tail(&child->mnt_umounting, to_restore);  // a covering mount
      else
        umount_one(child, to_umount);
    }
  }
}

// Mounts that stay go back to a clean state; one whose parent is being
// unmounted is tucked into the place of the unmounted chain.
void restore_mounts(list_head *to_restore) {
  while (!list_empty(to_restore)) {
    mount *mnt = list_first_entry(to_restore, mount, mnt_umounting);
    clear_mark(mnt);
    list_del_init(&mnt->mnt_umounting);
    mountpoint *mp = mnt->mnt_mp;
    mount *parent = mnt->mnt_parent;
    while (parent->mnt.mnt_flags & MNTF_UMOUNT) {
      mp = parent->mnt_mp;
      parent = parent->mnt_parent;
    }
    if (parent != mnt->mnt_parent)
      mnt_change_mountpoint(parent, mp, mnt);
  }
}

void cleanup_umount_visitations(list_head *visited) {
  while (!list_empty(visited)) {
    mount *mnt = list_first_entry(visited, mount, mnt_umounting);
    list_del_init(&mnt->mnt_umounting);
  }
}

}  // namespace

int get_dominating_id(mount *mnt, const path *root) {
  for (mount *m = mnt->mnt_master; m; m = m->mnt_master) {
    mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
    if (d)
      return d->mnt_group_id;
  }
  return 0;
}

int change_mnt_propagation(mount *mnt, unsigned long type) {
  if (type == MS_SHARED) {
    // The group id was given before.
    mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
    mnt->mnt.mnt_flags |= MNTF_SHARED;
    return 0;
  }
  do_make_slave(mnt);
  if (type != MS_SLAVE) {
    list_del_init(&mnt->mnt_slave);
    mnt->mnt_master = nullptr;
    if (type == MS_UNBINDABLE)
      mnt->mnt.mnt_flags |= MNTF_UNBINDABLE;
    else
      mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
  }
  return 0;
}

int propagate_mnt(mount *dest_mnt, mountpoint *dest_mp, mount *source_mnt, hlist_head *tree_list) {
  int ret = 0;
  last_dest = dest_mnt;
  first_source = source_mnt;
  last_source = source_mnt;
  prop_mp = dest_mp;
  prop_list = tree_list;
  dest_master = dest_mnt->mnt_master;
  mount *m, *n;
  // Every peer of the destination, then every member of every slave group.
  for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
    ret = propagate_one(n);
    if (ret)
      goto out;
  }
  for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
    n = m;
    do {
      ret = propagate_one(n);
      if (ret)
        goto out;
      n = next_peer(n);
    } while (n != m);
  }
out:
  hlist_for_each_entry(n, tree_list, mnt_hash) {
    m = n->mnt_parent;
    if (m->mnt_master != dest_mnt->mnt_master)
      clear_mark(m->mnt_master);
  }
  return ret;
}

bool propagate_mount_busy(mount *mnt, int refcnt) {
  if (!mnt_has_parent(mnt))
    return mnt_get_count(mnt) > refcnt;
  if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
    return true;
  mount *parent = mnt->mnt_parent;
  for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
    if (!child)
      continue;
    // A covering mount explains one more reference.
    int count = 1;
    if (find_topper(child))
      count += 1;
    else if (!list_empty(&child->mnt_mounts))
      continue;
    if (mnt_get_count(child) > count)
      return true;
  }
  return false;
}

void propagate_mount_unlock(mount *mnt) {
  if (!mnt_has_parent(mnt))
    return;
  mount *parent = mnt->mnt_parent;
  for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
    if (child)
      child->mnt.mnt_flags &= ~MNTF_LOCKED;
  }
}

int propagate_umount(list_head *list) {
  LIST_HEAD(to_restore);
  LIST_HEAD(to_umount);
  LIST_HEAD(visited);
  mount *mnt;
  list_for_each_entry_reverse(mnt, list, mnt_list) {
    if (!list_empty(&mnt->mnt_umounting))
      continue;  // its whole propagation tree was visited
    if (!mnt_has_parent(mnt))
      continue;
    mount *parent = mnt->mnt_parent;
    list_add_tail(&mnt->mnt_umounting, &visited);
    for (mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
      mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
      if (!child)
        continue;
      if (!list_empty(&child->mnt_umounting)) {
        m = skip_propagation_subtree(m, parent);
        continue;
      }
      if (child->mnt.mnt_flags & MNTF_UMOUNT) {
        list_add_tail(&child->mnt_umounting, &visited);
        continue;
      }
      // The copy, and its parents as long as that makes progress.
      while (__propagate_umount(child, &to_umount, &to_restore)) {
        child = child->mnt_parent;
        if (list_empty(&child->mnt_umounting))
          break;
      }
    }
  }
  umount_list(&to_umount, &to_restore);
  restore_mounts(&to_restore);
  cleanup_umount_visitations(&visited);
  list_splice_tail(&to_umount, list);
  return 0;
}

}  // namespace zavik

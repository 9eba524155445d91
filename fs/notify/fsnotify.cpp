// The notification core: dispatch of an event to the marks of an inode and a
// mount, groups and their event queues, and the life of marks and connectors.
// Everything runs in task context on one processor without preemption, so the
// mark lists need no spinlock and plain list links suffice for the readers; marks and connectors are freed only after a
// grace period of `fsnotify_mark_srcu`, which is what lets delivery walk the
// lists while a mark is being removed.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/init.h>
#include <zavik/mount.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/poll.h>
#include <zavik/sched/signal.h>
#include <zavik/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

namespace zavik {

srcu_struct fsnotify_mark_srcu;

namespace {

kmem_cache *fsnotify_mark_connector_cachep;
u32 fsnotify_sync_cookie;

// Marks whose last reference went, waiting for the grace period.
LIST_HEAD(destroy_list);
fsnotify_mark_connector *connector_destroy_list;

void fsnotify_mark_destroy_workfn(work_struct *);
void fsnotify_connector_destroy_workfn(work_struct *);
delayed_work reaper_work;
work_struct connector_reaper_work;

// The union of the marks' masks, which `__fsnotify` tests before it walks a list. `flags` must
// still name the object's type: a detached connector has 0 there and would be taken for a mount's.
u32 *object_mask(fsnotify_mark_connector *conn) {
  if (conn->flags & FSNOTIFY_OBJ_TYPE_INODE)
    return &conn->inode->i_fsnotify_mask;
  return &real_mount(conn->mnt)->mnt_fsnotify_mask;
}

fsnotify_mark_connector **object_connp(fsnotify_mark_connector *conn) {
  if (conn->flags & FSNOTIFY_OBJ_TYPE_INODE)
    return &conn->inode->i_fsnotify_marks;
  return &real_mount(conn->mnt)->mnt_fsnotify_marks;
}

fsnotify_mark *first_mark(fsnotify_mark_connector *conn) {
  if (!conn || hlist_empty(&conn->list))
    return nullptr;
  return hlist_entry(conn->list.first, fsnotify_mark, obj_list);
}

// Works on a mark already off its list, because `fsnotify_put_mark` leaves `next` in place.
// Delivery relies on this when a handler destroys its own mark, as inotify does for one-shot
// watches.
fsnotify_mark *next_mark(fsnotify_mark *mark) {
  hlist_node *n = mark->obj_list.next;
  return n ? hlist_entry(n, fsnotify_mark, obj_list) : nullptr;
}

}  // namespace

// Dispatch.

u32 fsnotify_get_cookie() { return ++fsnotify_sync_cookie; }

// Sets or clears DENTRY_PARENT_WATCHED on the directory's cached children, the flag
// `__fsnotify_parent` tests before it looks at the parent. Call it after `i_fsnotify_mask`
// changes, since that mask alone decides.
void __fsnotify_update_child_dentry_flags(inode *inode) {
  if (!S_ISDIR(inode->i_mode))
    return;
  bool watched = (inode->i_fsnotify_mask & FS_EVENT_ON_CHILD) && (inode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD);
  dentry *alias;
  hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
    dentry *child;
    list_for_each_entry(child, &alias->d_subdirs, d_child) {
      if (!child->d_inode)
        continue;
      if (watched)
        child->d_flags |= DENTRY_PARENT_WATCHED;
      else
        child->d_flags &= ~DENTRY_PARENT_WATCHED;
    }
  }
}

// Reports a child's event to the marks of its parent directory, with the child's name. Without `d`
// the dentry comes from `p`, so one of them must be set; without `p` the event carries the child's
// inode instead of a path.
int __fsnotify_parent(const path *p, dentry *d, u32 mask) {
  if (!d)
    d = p->dentry;
  if (!(d->d_flags & DENTRY_PARENT_WATCHED))
    return 0;
  dentry *parent = dget_parent(d);
  inode *p_inode = parent->d_inode;
  int ret = 0;
  if (!(p_inode->i_fsnotify_mask & FS_EVENT_ON_CHILD) || !(p_inode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD)) {
    // The directory's watchers went: clear the flags its children still carry.
    __fsnotify_update_child_dentry_flags(p_inode);
  } else if (p_inode->i_fsnotify_mask & mask & ~FS_EVENT_ON_CHILD) {
    // Handlers may sleep, and a rename could change the name meanwhile; the snapshot keeps it
    // stable until they have returned.
    name_snapshot name;
    take_dentry_name_snapshot(&name, d);
    const char *n = reinterpret_cast<const char *>(name.name);
    if (p)
      ret = __fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, p, FSNOTIFY_EVENT_PATH, n, 0);
    else
      ret = __fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, d->d_inode, FSNOTIFY_EVENT_INODE, n, 0);
    release_dentry_name_snapshot(&name);
  }
  dput(parent);
  return ret;
}

namespace {

// Offers the event to one group through its inode mark, its mount mark or both. At least one must
// be set, as the group is taken from it.
int send_to_group(inode *to_tell, u32 mask, const void *data, int data_is, u32 cookie, const char *file_name,
                  fsnotify_iter_info *iter_info) {
  fsnotify_mark *inode_mark = iter_info->inode_mark;
  fsnotify_mark *vfsmount_mark = iter_info->vfsmount_mark;
  fsnotify_group *group = inode_mark ? inode_mark->group : vfsmount_mark->group;
  u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
  // A modification resets the ignored masks that do not survive one.
  if (mask & FS_MODIFY) {
    if (inode_mark && !(inode_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
      inode_mark->ignored_mask = 0;
    if (vfsmount_mark && !(vfsmount_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
      vfsmount_mark->ignored_mask = 0;
  }
  u32 marks_mask = (inode_mark ? inode_mark->mask : 0) | (vfsmount_mark ? vfsmount_mark->mask : 0);
  u32 marks_ignored = (inode_mark ? inode_mark->ignored_mask : 0) | (vfsmount_mark ? vfsmount_mark->ignored_mask : 0);
  // The two marks count as one: together asking for 0x3 and ignoring 0x2, they let 0x1 through and
  // stop 0x2, even if the mark that ignores is not the one that asked.
  if (!(test_mask & marks_mask & ~marks_ignored))
    return 0;
  return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data, data_is, file_name, cookie,
                                  iter_info);
}

}  // namespace

// Walks the inode's and the mount's mark lists in step, like a merge. Both are sorted by
// `fsnotify_compare_groups`, so a group with a mark on each is called once with both. A handler's
// result is returned, and stops the walk, only for a permission event.
int __fsnotify(inode *to_tell, u32 mask, const void *data, int data_is, const char *file_name, u32 cookie) {
  u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
  mount *mnt = nullptr;
  if (data_is == FSNOTIFY_EVENT_PATH && !(mask & FS_EVENT_ON_CHILD))
    mnt = real_mount(static_cast<const path *>(data)->mnt);
  if (!to_tell->i_fsnotify_marks && (!mnt || !mnt->mnt_fsnotify_marks))
    return 0;
  // A modification must reach the marks to reset their ignored masks.
  if (!(mask & FS_MODIFY) && !(test_mask & to_tell->i_fsnotify_mask) && !(mnt && (test_mask & mnt->mnt_fsnotify_mask)))
    return 0;
  fsnotify_iter_info iter_info = {};
  iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
  fsnotify_mark *inode_mark = first_mark(to_tell->i_fsnotify_marks);
  fsnotify_mark *vfsmount_mark = mnt ? first_mark(mnt->mnt_fsnotify_marks) : nullptr;
  int ret = 0;
  while (inode_mark || vfsmount_mark) {
    // The mark whose group sorts later is nulled for this round and keeps its place. Inode marks
    // of groups A and C with mount marks of B and C give three calls: A, B, then C with both
    // marks.
    fsnotify_mark *im = inode_mark, *vm = vfsmount_mark;
    if (im && vm) {
      int cmp = fsnotify_compare_groups(im->group, vm->group);
      if (cmp > 0)
        im = nullptr;  // the mount's group sorts first
      else if (cmp < 0)
        vm = nullptr;
    }
    iter_info.inode_mark = im;
    iter_info.vfsmount_mark = vm;
    ret = send_to_group(to_tell, mask, data, data_is, cookie, file_name, &iter_info);
    if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
      break;
    ret = 0;
    if (im)
      inode_mark = next_mark(inode_mark);
    if (vm)
      vfsmount_mark = next_mark(vfsmount_mark);
  }
  // `fsnotify_finish_user_wait` may have stored a new index during a handler, so it is read back
  // from `iter_info`.
  srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
  return ret;
}

// Groups.

fsnotify_group *fsnotify_alloc_group(const fsnotify_ops *ops) {
  auto *group = static_cast<fsnotify_group *>(kzalloc(sizeof(fsnotify_group), GFP_KERNEL));
  if (!group)
    return ERR_PTR<fsnotify_group>(-ENOMEM);
  atomic_set(&group->refcnt, 1);
  atomic_set(&group->num_marks, 0);
  atomic_set(&group->user_waits, 0);
  INIT_LIST_HEAD(&group->notification_list);
  init_waitqueue_head(&group->notification_waitq);
  // An owner that lowers this must set `overflow_event` first, as `fsnotify_add_event` uses it
  // without a test once the queue is full.
  group->max_events = ~0u;
  mutex_init(&group->mark_mutex);
  INIT_LIST_HEAD(&group->marks_list);
  group->ops = ops;
  return group;
}

void fsnotify_get_group(fsnotify_group *group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(fsnotify_group *group) {
  if (!atomic_dec_and_test(&group->refcnt))
    return;
  if (group->ops->free_group_priv)
    group->ops->free_group_priv(group);
  kfree(group);
}

void fsnotify_group_stop_queueing(fsnotify_group *group) { group->shutdown = true; }

// The order matters. Queueing stops first, so records raised while the marks go are refused and
// freed by their senders. The queue is flushed after the marks and the waiting handlers. The
// group's memory lives on if a mark still holds a reference.
void fsnotify_destroy_group(fsnotify_group *group) {
  fsnotify_group_stop_queueing(group);
  fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_ALL_TYPES);
  // Handlers waiting for user space have left the read section, so a grace period does not cover
  // them; this count does.
  wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
  fsnotify_wait_marks_destroyed();
  fsnotify_flush_notify(group);
  // Flushing unlinks the overflow event but leaves its memory, so it is freed once, here, whether
  // or not it was queued.
  if (group->overflow_event)
    group->ops->free_event(group->overflow_event);
  fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, file *file, int on) {
  auto *group = static_cast<fsnotify_group *>(file->private_data);
  return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

// The queue.

void fsnotify_init_event(fsnotify_event *event, inode *inode, u32 mask) {
  INIT_LIST_HEAD(&event->list);
  event->inode = inode;
  event->mask = mask;
}

// Returns 0 when `event` was queued, 2 when shutdown or a full queue refused it, or the result of
// `merge` when that is not 0. After a nonzero result the caller still owns `event` and must free
// it. `merge` may be null, and it can count on a non-empty list.
int fsnotify_add_event(fsnotify_group *group, fsnotify_event *event,
                       int (*merge)(list_head *list, fsnotify_event *event)) {
  list_head *list = &group->notification_list;
  int ret = 0;
  if (group->shutdown)
    return 2;
  // With `max_events` 3 and three events queued, a fourth call queues the overflow event in place
  // of its own and `q_len` becomes 4; a fifth finds that event linked and returns at once. Both
  // return 2, so the callers free their own events.
  if (group->q_len >= group->max_events) {
    ret = 2;
    // One overflow event at the end of a full queue; later events are lost.
    if (!list_empty(&group->overflow_event->list))
      return ret;
    event = group->overflow_event;
  } else if (!list_empty(list) && merge) {
    int m = merge(list, event);
    if (m)
      return m;
  }
  group->q_len++;
  list_add_tail(&event->list, list);
  wake_up_all(&group->notification_waitq);
  kill_fasync(&group->fsn_fa, SIGPOLL, POLL_IN);  // SIGIO
  return ret;
}

bool fsnotify_notify_queue_is_empty(fsnotify_group *group) { return list_empty(&group->notification_list); }

// The queue must not be empty: for an empty list this gives a pointer computed from the list head,
// not null.
fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group) {
  return list_first_entry(&group->notification_list, fsnotify_event, list);
}

fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group) {
  fsnotify_event *event = fsnotify_peek_first_event(group);
  list_del_init(&event->list);
  group->q_len--;
  return event;
}

void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event) {
  // The overflow event belongs to the group and is freed with it.
  if (!event || event->mask == FS_Q_OVERFLOW)
    return;
  WARN_ON(!list_empty(&event->list));
  group->ops->free_event(event);
}

void fsnotify_flush_notify(fsnotify_group *group) {
  while (!fsnotify_notify_queue_is_empty(group))
    fsnotify_destroy_event(group, fsnotify_remove_first_event(group));
}

// Marks.

int fsnotify_compare_groups(fsnotify_group *a, fsnotify_group *b) {
  // A positive result means `b` goes first. Higher priority leads, a null group comes last, and
  // equal priorities fall back to the address, so two groups have the same order on each list.
  // With priorities 0 for `a` and 1 for `b` the result is 1.
  if (a == b)
    return 0;
  if (!a)
    return 1;
  if (!b)
    return -1;
  if (a->priority < b->priority)
    return 1;
  if (a->priority > b->priority)
    return -1;
  return a < b ? 1 : -1;
}

// Rebuilds the object's mask from its attached marks. Detached marks that linger on the list
// because someone holds them are left out, and a detached connector has no object to update.
void fsnotify_recalc_mask(fsnotify_mark_connector *conn) {
  if (!conn || !conn->flags)
    return;
  u32 new_mask = 0;
  fsnotify_mark *mark;
  hlist_for_each_entry(mark, &conn->list, obj_list) {
    if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)
      new_mask |= mark->mask;
  }
  *object_mask(conn) = new_mask;
  if (conn->flags & FSNOTIFY_OBJ_TYPE_INODE)
    __fsnotify_update_child_dentry_flags(conn->inode);
}

// Leaves the mark with one reference, the caller's, and with a reference on the group that lasts
// until `fsnotify_final_mark_destroy`. The mark is zeroed here, so set its mask and other fields
// after this call.
void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group) {
  memset(mark, 0, sizeof(*mark));
  atomic_set(&mark->refcnt, 1);
  fsnotify_get_group(group);
  mark->group = group;
}

void fsnotify_get_mark(fsnotify_mark *mark) {
  WARN_ON_ONCE(!atomic_read(&mark->refcnt));
  atomic_inc(&mark->refcnt);
}

namespace {

void fsnotify_final_mark_destroy(fsnotify_mark *mark) {
  // Read before `free_mark`, which may release the mark's memory; the group is put last because
  // the hook is reached through it.
  fsnotify_group *group = mark->group;
  if (WARN_ON_ONCE(!group))
    return;
  group->ops->free_mark(mark);
  fsnotify_put_group(group);
}

// Detaches an emptied connector from its object: the object forgets it and
// the inode reference it held is dropped by the caller (returned here).
inode *fsnotify_detach_connector_from_object(fsnotify_mark_connector *conn) {
  inode *in = nullptr;
  *object_connp(conn) = nullptr;
  *object_mask(conn) = 0;
  if (conn->flags & FSNOTIFY_OBJ_TYPE_INODE)
    in = conn->inode;
  // Zero is the sign of a detached connector. It must be set after the steps above, which read the
  // object's type from `flags`.
  conn->flags = 0;
  conn->destroy_next = connector_destroy_list;
  connector_destroy_list = conn;
  queue_work(system_unbound_wq, &connector_reaper_work);
  return in;
}

void fsnotify_mark_destroy_workfn(work_struct *) {
  LIST_HEAD(private_destroy_list);
  // The list is taken before the wait. Marks added during the grace period may be in use by later
  // readers, so they are left for another run.
  list_splice_init(&destroy_list, &private_destroy_list);
  synchronize_srcu(&fsnotify_mark_srcu);
  fsnotify_mark *mark, *next;
  list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
    list_del_init(&mark->g_list);
    fsnotify_final_mark_destroy(mark);
  }
}

void fsnotify_connector_destroy_workfn(work_struct *) {
  fsnotify_mark_connector *conn = connector_destroy_list;
  connector_destroy_list = nullptr;
  synchronize_srcu(&fsnotify_mark_srcu);
  while (conn) {
    fsnotify_mark_connector *free = conn;
    conn = conn->destroy_next;
    kmem_cache_free(fsnotify_mark_connector_cachep, free);
  }
}

// Gives the object an empty connector. For an inode it takes a reference, which keeps a watched
// inode in memory until its last mark has gone; a mount is pointed at without one.
int fsnotify_attach_connector_to_object(fsnotify_mark_connector **connp, inode *inode, vfsmount *mnt) {
  auto *conn = static_cast<fsnotify_mark_connector *>(kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL));
  if (!conn)
    return -ENOMEM;
  INIT_HLIST_HEAD(&conn->list);
  if (inode) {
    conn->flags = FSNOTIFY_OBJ_TYPE_INODE;
    conn->inode = igrab(inode);
  } else {
    conn->flags = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
    conn->mnt = mnt;
  }
  // Nothing can install another connector meanwhile on this processor.
  *connp = conn;
  return 0;
}

// Inserts the mark at its group's place in the order the merge in `__fsnotify` depends on. Gives
// -EEXIST if the group already has an attached mark here and `allow_dups` is 0; a detached one
// that lingers does not count.
int fsnotify_add_mark_list(fsnotify_mark *mark, inode *inode, vfsmount *mnt, int allow_dups) {
  fsnotify_mark_connector **connp = inode ? &inode->i_fsnotify_marks : &real_mount(mnt)->mnt_fsnotify_marks;
  if (!*connp) {
    int err = fsnotify_attach_connector_to_object(connp, inode, mnt);
    if (err)
      return err;
  }
  fsnotify_mark_connector *conn = *connp;
  if (hlist_empty(&conn->list)) {
    hlist_add_head(&mark->obj_list, &conn->list);
    mark->connector = conn;
    return 0;
  }
  fsnotify_mark *lmark, *last = nullptr;
  hlist_for_each_entry(lmark, &conn->list, obj_list) {
    last = lmark;
    if ((lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) && lmark->group == mark->group && !allow_dups)
      return -EEXIST;
    if (fsnotify_compare_groups(lmark->group, mark->group) > 0) {
      hlist_add_before(&mark->obj_list, &lmark->obj_list);
      mark->connector = conn;
      return 0;
    }
  }
  hlist_add_behind(&mark->obj_list, &last->obj_list);
  mark->connector = conn;
  return 0;
}

}  // namespace

// With the last reference, a mark that was on an object leaves its list, the object's mask is
// rebuilt or its connector detached, and the reaper frees the mark later. This can drop the
// connector's inode reference, so a caller that goes on using the inode needs its own.
void fsnotify_put_mark(fsnotify_mark *mark) {
  if (!atomic_dec_and_test(&mark->refcnt))
    return;
  fsnotify_mark_connector *conn = mark->connector;
  if (!conn) {
    // Never attached to an object.
    fsnotify_final_mark_destroy(mark);
    return;
  }
  inode *in = nullptr;
  // The link to the next mark stays, for a delivery walking past this one.
  if (!hlist_unhashed(&mark->obj_list)) {
    __hlist_del(&mark->obj_list);
    mark->obj_list.pprev = nullptr;
  }
  if (hlist_empty(&conn->list))
    in = fsnotify_detach_connector_from_object(conn);
  else
    fsnotify_recalc_mask(conn);
  mark->connector = nullptr;
  iput(in);
  // `g_list` can be reused here because `fsnotify_detach_mark` took the mark off its group's list
  // before the last reference went.
  list_add(&mark->g_list, &destroy_list);
  // If the work is already pending, that run takes this mark too, so marks dropped close together
  // share one grace period.
  queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

// Attaches the mark to either an inode or a mount, with the group's `mark_mutex` held. On success
// the group's list has its own reference; on failure that one is taken back. The caller's
// reference stays in both cases and is the caller's to put.
int fsnotify_add_mark_locked(fsnotify_mark *mark, inode *inode, vfsmount *mnt, int allow_dups) {
  fsnotify_group *group = mark->group;
  BUG_ON(inode && mnt);
  BUG_ON(!inode && !mnt);
  BUG_ON(!mutex_is_locked(&group->mark_mutex));
  mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
  list_add(&mark->g_list, &group->marks_list);
  atomic_inc(&group->num_marks);
  fsnotify_get_mark(mark);  // for the group's list
  int ret = fsnotify_add_mark_list(mark, inode, mnt, allow_dups);
  if (ret) {
    mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
    list_del_init(&mark->g_list);
    atomic_dec(&group->num_marks);
    fsnotify_put_mark(mark);
    return ret;
  }
  if (mark->mask)
    fsnotify_recalc_mask(mark->connector);
  return 0;
}

int fsnotify_add_mark(fsnotify_mark *mark, inode *inode, vfsmount *mnt, int allow_dups) {
  fsnotify_group *group = mark->group;
  mutex_lock(&group->mark_mutex);
  int ret = fsnotify_add_mark_locked(mark, inode, mnt, allow_dups);
  mutex_unlock(&group->mark_mutex);
  return ret;
}

fsnotify_mark *fsnotify_find_mark(fsnotify_mark_connector **connp, fsnotify_group *group) {
  fsnotify_mark_connector *conn = *connp;
  if (!conn)
    return nullptr;
  fsnotify_mark *mark;
  hlist_for_each_entry(mark, &conn->list, obj_list) {
    if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
      fsnotify_get_mark(mark);
      return mark;
    }
  }
  return nullptr;
}

// First half of destroying a mark: it leaves the group's list but stays on the object's until the
// last reference goes. A second call does nothing. The put here may be the last, so the caller
// needs a reference or a read section of its own.
void fsnotify_detach_mark(fsnotify_mark *mark) {
  fsnotify_group *group = mark->group;
  WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
  if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
    return;
  mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
  list_del_init(&mark->g_list);
  atomic_dec(&group->num_marks);
  fsnotify_put_mark(mark);  // the group list's reference
}

// Second half: tells the backend, once per mark thanks to the ALIVE flag. It frees no memory
// itself; that follows from the last put. The callers here have released `mark_mutex` by now.
void fsnotify_free_mark(fsnotify_mark *mark) {
  if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE))
    return;
  mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
  fsnotify_group *group = mark->group;
  if (group->ops->freeing_mark)
    group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group) {
  mutex_lock(&group->mark_mutex);
  fsnotify_detach_mark(mark);
  mutex_unlock(&group->mark_mutex);
  fsnotify_free_mark(mark);
}

void fsnotify_destroy_marks(fsnotify_mark_connector **connp) {
  fsnotify_mark_connector *conn = *connp;
  if (!conn || !conn->flags)
    return;
  // Hold the connector with a reference on each mark in turn, so it stays
  // attached until the last mark has been destroyed.
  fsnotify_mark *old_mark = nullptr;
  while (!hlist_empty(&conn->list)) {
    fsnotify_mark *mark = nullptr, *m;
    hlist_for_each_entry(m, &conn->list, obj_list) {
      if (m != old_mark && (m->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
        mark = m;
        break;
      }
    }
    if (!mark)
      break;
    fsnotify_get_mark(mark);
    fsnotify_destroy_mark(mark, mark->group);
    // Put only after the next mark is pinned; sooner, it could empty the list and get `conn` freed
    // under the loop.
    if (old_mark)
      fsnotify_put_mark(old_mark);
    old_mark = mark;
  }
  if (old_mark)
    fsnotify_put_mark(old_mark);
}

// Marks of the wanted types are first moved to a private list, because the loop below starts again
// from the head for each mark and would keep meeting those that stay. For all types the group's
// own list serves.
void fsnotify_clear_marks_by_group(fsnotify_group *group, unsigned int type_mask) {
  LIST_HEAD(to_free);
  list_head *head = &to_free;
  if (type_mask == FSNOTIFY_OBJ_ALL_TYPES) {
    head = &group->marks_list;
  } else {
    mutex_lock(&group->mark_mutex);
    fsnotify_mark *mark, *n;
    list_for_each_entry_safe(mark, n, &group->marks_list, g_list) {
      if (mark->connector && (mark->connector->flags & type_mask))
        list_move(&mark->g_list, &to_free);
    }
    mutex_unlock(&group->mark_mutex);
  }
  for (;;) {
    mutex_lock(&group->mark_mutex);
    if (list_empty(head)) {
      mutex_unlock(&group->mark_mutex);
      break;
    }
    fsnotify_mark *mark = list_first_entry(head, fsnotify_mark, g_list);
    // The detach drops the list's reference, and `fsnotify_free_mark` still needs the mark.
    fsnotify_get_mark(mark);
    fsnotify_detach_mark(mark);
    mutex_unlock(&group->mark_mutex);
    fsnotify_free_mark(mark);
    fsnotify_put_mark(mark);
  }
}

void fsnotify_wait_marks_destroyed() { flush_delayed_work(&reaper_work); }

// Lets a handler leave the read section to wait for user space: pins this round's marks, counts
// the wait on the group and drops the read lock. On false nothing has changed and the lock is
// still held, so `fsnotify_finish_user_wait` must not be called.
bool fsnotify_prepare_user_wait(fsnotify_iter_info *iter_info) {
  fsnotify_mark *marks[2] = {iter_info->inode_mark, iter_info->vfsmount_mark};
  fsnotify_group *group = nullptr;
  for (fsnotify_mark *m : marks) {
    if (!m)
      continue;
    if (!(m->flags & FSNOTIFY_MARK_FLAG_ATTACHED) || !atomic_read(&m->refcnt))
      return false;
    group = m->group;
  }
  for (fsnotify_mark *m : marks)
    if (m)
      fsnotify_get_mark(m);
  if (group)
    atomic_inc(&group->user_waits);
  srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
  return true;
}

// The read lock is taken again before the marks are put, so the links that delivery follows next
// stay valid even if a mark was destroyed during the wait.
void fsnotify_finish_user_wait(fsnotify_iter_info *iter_info) {
  iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
  fsnotify_mark *marks[2] = {iter_info->inode_mark, iter_info->vfsmount_mark};
  fsnotify_group *group = nullptr;
  for (fsnotify_mark *m : marks)
    if (m) {
      group = m->group;
      fsnotify_put_mark(m);
    }
  // `fsnotify_destroy_group` sets `shutdown` before it sleeps on this count, so without it nobody
  // waits for the count to reach zero.
  if (group && atomic_dec_and_test(&group->user_waits) && group->shutdown)
    wake_up(&group->notification_waitq);
}

// Objects going away.

void __fsnotify_inode_delete(inode *inode) { fsnotify_destroy_marks(&inode->i_fsnotify_marks); }

void __fsnotify_vfsmount_delete(vfsmount *mnt) { fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks); }

void fsnotify_unmount_inodes(super_block *sb) {
  inode *iput_inode = nullptr;
  inode *in;
  list_for_each_entry(in, &sb->s_inodes, i_sb_list) {
    // Inodes being freed, new or unused hold no marks worth telling.
    if (in->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW))
      continue;
    if (!in->i_count)
      continue;
    // The reference keeps this inode on `s_inodes` for the step to the next one. It is put a round
    // later, once that next inode is pinned.
    __iget(in);
    iput(iput_inode);
    // Sent before the marks are destroyed, or there would be no watcher left to tell.
    fsnotify(in, FS_UNMOUNT, in, FSNOTIFY_EVENT_INODE, nullptr, 0);
    fsnotify_inode_delete(in);
    iput_inode = in;
    cond_resched();
  }
  iput(iput_inode);
}

namespace {

int fsnotify_init() {
  if (init_srcu_struct(&fsnotify_mark_srcu))
    panic("initializing fsnotify_mark_srcu");
  INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn);
  INIT_WORK(&connector_reaper_work, fsnotify_connector_destroy_workfn);
  fsnotify_mark_connector_cachep =
      kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector), 0, SLAB_PANIC, nullptr);
  return 0;
}

}  // namespace

core_initcall(fsnotify_init);

}  // namespace zavik

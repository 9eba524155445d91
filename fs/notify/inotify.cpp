// inotify: instances (a notification group behind an anonymous-inode file),
// watches (inode marks named by watch descriptors), the event records read
// from the descriptor, the per-user limits, and the fdinfo lines.
#include <zavik/anon_inodes.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify_backend.h>
#include <zavik/init.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/namei.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

// The queue limit new instances get ("max_queued_events"); the per-user
// limits are the initial user namespace's inotify counts.
int inotify_max_queued_events;

namespace {

// `inotify_arg_to_mask` copies these bits unchanged, so the IN_ values must equal their FS_
// counterparts.
inline constexpr u32 IN_ALL_EVENTS = 0xFFF;
inline constexpr u32 IN_ONLYDIR = 0x01000000, IN_DONT_FOLLOW = 0x02000000, IN_EXCL_UNLINK = 0x04000000;
inline constexpr u32 IN_MASK_ADD = 0x20000000, IN_ONESHOT = 0x80000000;
inline constexpr u32 ALL_INOTIFY_BITS = 0xE700EFFF;
// The bits of an event mask user space sees.
inline constexpr u32 IN_USER_MASK = 0x4000EFFF;
inline constexpr int IN_CLOEXEC = O_CLOEXEC, IN_NONBLOCK = O_NONBLOCK;
// Four 32-bit words, as `copy_event_to_user` lays them out, and also the unit to which names are
// padded.
inline constexpr size_t EVENT_HEAD_SIZE = 16;

// `fsn_mark` must stay the first member: `idr_callback` takes the table's pointer to this struct
// for a pointer to the mark. `wd` is -1 while the mark is not in the table.
struct inotify_inode_mark {
  fsnotify_mark fsn_mark;
  int wd;
};

// One record with its name allocated behind it. `name_len` leaves out the final null byte; when it
// is 0 the `name` array has no storage and must not be read.
struct inotify_event_info {
  fsnotify_event fse;
  int wd;
  u32 sync_cookie;
  u32 name_len;
  char name[];
};
static_assert(sizeof(inotify_event_info) + 256 <= mem_share::INOTIFY_EVENT_COST, "the event cost the limits use");

kmem_cache *inotify_inode_mark_cachep;

inotify_event_info *INOTIFY_E(fsnotify_event *fse) { return container_of(fse, inotify_event_info, fse); }
inotify_inode_mark *INOTIFY_M(fsnotify_mark *m) { return container_of(m, inotify_inode_mark, fsn_mark); }

// Adds three bits whatever the user asked for: the end of the watch, the on-child bit and unmount.
// IN_ONLYDIR, IN_DONT_FOLLOW and IN_MASK_ADD only steer the system call and are not stored.
u32 inotify_arg_to_mask(u32 arg) {
  return FS_IN_IGNORED | FS_EVENT_ON_CHILD | FS_UNMOUNT | (arg & (IN_ALL_EVENTS | IN_ONESHOT | IN_EXCL_UNLINK));
}

// Length of the name field with its null byte, rounded up to a multiple of 16. A name of 5 bytes
// gives (5 + 16) & ~15 = 16, one of 15 gives 16, and one of 16 gives 32, so there is room for at
// least one zero byte.
size_t round_event_name_len(const inotify_event_info *event) {
  if (!event->name_len)
    return 0;
  return (event->name_len + 1 + EVENT_HEAD_SIZE - 1) & ~(EVENT_HEAD_SIZE - 1);
}

size_t event_record_size(fsnotify_event *fse) { return EVENT_HEAD_SIZE + round_event_name_len(INOTIFY_E(fse)); }

// The new event joins the last queued one when they match exactly.
int inotify_merge(list_head *list, fsnotify_event *event) {
  // The list must not be empty, which `fsnotify_add_event` ensures. Comparing with the last entry
  // alone keeps the order of differing events: A, A, B, A is queued as A, B, A.
  fsnotify_event *last = list_last_entry(list, fsnotify_event, list);
  inotify_event_info *old = INOTIFY_E(last), *n = INOTIFY_E(event);
  if (last->mask & FS_IN_IGNORED)
    return 0;
  if (old->fse.mask == n->fse.mask && old->fse.inode == n->fse.inode && old->name_len == n->name_len &&
      (!old->name_len || strcmp(old->name, n->name) == 0))
    return 1;
  return 0;
}

// Copies the event and its name into a record of the group's queue; the caller's name does not
// outlast the delivery. inotify places no mount marks, hence the BUG_ON. Returns 0 for a merged or
// refused event too.
int inotify_handle_event(fsnotify_group *group, inode *inode, fsnotify_mark *inode_mark,
                         fsnotify_mark *vfsmount_mark, u32 mask, const void *data, int data_type,
                         const char *file_name, u32 cookie, fsnotify_iter_info *) {
  BUG_ON(vfsmount_mark);
  if ((inode_mark->mask & FS_EXCL_UNLINK) && data_type == FSNOTIFY_EVENT_PATH &&
      d_unlinked(static_cast<const path *>(data)->dentry))
    return 0;
  inotify_inode_mark *i_mark = INOTIFY_M(inode_mark);
  size_t len = file_name ? strlen(file_name) : 0;
  size_t alloc_len = sizeof(inotify_event_info) + (len ? len + 1 : 0);
  auto *event = static_cast<inotify_event_info *>(kmalloc(alloc_len, GFP_KERNEL));
  if (unlikely(!event))
    return -ENOMEM;  // the event is lost
  // The inode is stored without a reference and serves only for the comparison in `inotify_merge`;
  // it must not be followed later.
  fsnotify_init_event(&event->fse, inode, mask);
  event->wd = i_mark->wd;
  event->sync_cookie = cookie;
  event->name_len = static_cast<u32>(len);
  if (len)
    memcpy(event->name, file_name, len + 1);
  int ret = fsnotify_add_event(group, &event->fse, inotify_merge);
  if (ret)
    fsnotify_destroy_event(group, &event->fse);  // merged or not queued
  // Done after queueing, so the event stands ahead of the record that ends the watch. The read
  // section keeps the mark's memory until delivery has moved on.
  if (inode_mark->mask & IN_ONESHOT)
    fsnotify_destroy_mark(inode_mark, group);
  return 0;
}

// Takes the mark out of the descriptor table and drops the table's reference. The caller must hold
// another, as the mark is used afterwards. The entry is removed only if the table really maps the
// descriptor to this mark.
void inotify_remove_from_idr(fsnotify_group *group, inotify_inode_mark *i_mark) {
  idr *idr = &group->inotify_data.idr;
  int wd = i_mark->wd;
  if (wd == -1) {
    WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark, i_mark->wd,
              i_mark->fsn_mark.group);
    return;
  }
  auto *found = static_cast<inotify_inode_mark *>(idr_find(idr, wd));
  if (unlikely(found != i_mark)) {
    WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p\n", "inotify_remove_from_idr",
              i_mark, i_mark->wd, i_mark->fsn_mark.group, found);
    i_mark->wd = -1;
    return;
  }
  // The table's reference and the lookup's.
  fsnotify_get_mark(&found->fsn_mark);
  BUG_ON(atomic_read(&i_mark->fsn_mark.refcnt) < 2);
  idr_remove(idr, wd);
  i_mark->wd = -1;
  fsnotify_put_mark(&i_mark->fsn_mark);
  fsnotify_put_mark(&found->fsn_mark);
}

// Called once per watch by `fsnotify_free_mark`. The record is filled before
// `inotify_remove_from_idr` sets `wd` to -1. If memory is short the reader goes without it, but
// the descriptor and the user's count are still given back.
void inotify_freeing_mark(fsnotify_mark *fsn_mark, fsnotify_group *group) {
  inotify_inode_mark *i_mark = INOTIFY_M(fsn_mark);
  // The reader's last word on this watch.
  auto *event = static_cast<inotify_event_info *>(kmalloc(sizeof(inotify_event_info), GFP_KERNEL));
  if (event) {
    fsnotify_init_event(&event->fse, nullptr, FS_IN_IGNORED);
    event->wd = i_mark->wd;
    event->sync_cookie = 0;
    event->name_len = 0;
    if (fsnotify_add_event(group, &event->fse, nullptr))
      fsnotify_destroy_event(group, &event->fse);
  }
  inotify_remove_from_idr(group, i_mark);
  dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

int idr_callback(int id, void *p, void *data) {
  auto *fsn_mark = static_cast<fsnotify_mark *>(p);
  pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id, p,
          data);
  if (fsn_mark)
    printk("fsn_mark->group=%p wd=%d\n", fsn_mark->group, INOTIFY_M(fsn_mark)->wd);
  return 0;
}

// Runs with the group's last reference, so the marks are gone by then, as each holds one.
// `ucounts` is null if `inotify_new_group` could not charge the instance, and then there is no
// count to return.
void inotify_free_group_priv(fsnotify_group *group) {
  idr_for_each(&group->inotify_data.idr, idr_callback, group);
  idr_destroy(&group->inotify_data.idr);
  if (group->inotify_data.ucounts)
    dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(fsnotify_event *fse) { kfree(INOTIFY_E(fse)); }

void inotify_free_mark(fsnotify_mark *fsn_mark) { kmem_cache_free(inotify_inode_mark_cachep, INOTIFY_M(fsn_mark)); }

const fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
    .free_mark = inotify_free_mark,
};

// The instance's file.

unsigned inotify_poll(file *f, poll_table *wait) {
  auto *group = static_cast<fsnotify_group *>(f->private_data);
  // Registered before the queue is tested, so an event that arrives between the two still wakes
  // the poller.
  poll_wait(f, &group->notification_waitq, wait);
  return fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

// Copies one event record; the event has left the queue. The bytes copied
// or -EFAULT.
ssize_t copy_event_to_user(fsnotify_group *group, fsnotify_event *fse, char __user *buf) {
  inotify_event_info *event = INOTIFY_E(fse);
  size_t name_len = round_event_name_len(event);
  u32 head[4] = {static_cast<u32>(event->wd), fse->mask & IN_USER_MASK, event->sync_cookie,
                 static_cast<u32>(name_len)};
  (void)group;
  if (copy_to_user(buf, head, EVENT_HEAD_SIZE))
    return -EFAULT;
  buf += EVENT_HEAD_SIZE;
  if (name_len) {
    // At least 1, since the rounded length counts the null byte: a 5-byte name is followed by 16 -
    // 5 = 11 zeros.
    size_t len_to_zero = name_len - event->name_len;
    if (copy_to_user(buf, event->name, event->name_len))
      return -EFAULT;
    buf += event->name_len;
    if (clear_user(buf, len_to_zero))
      return -EFAULT;
  }
  return static_cast<ssize_t>(EVENT_HEAD_SIZE + name_len);
}

// Copies as many whole records as fit and sleeps only while nothing has been copied. Bytes already
// copied take precedence over a later -EAGAIN, -EINVAL or signal; -EFAULT is returned in spite of
// them.
ssize_t inotify_read(file *f, char __user *buf, size_t count, loff_t *) {
  auto *group = static_cast<fsnotify_group *>(f->private_data);
  char __user *start = buf;
  ssize_t ret = 0;
  // Queued before the first test and with a wake function that remembers a wakeup, so an event
  // added between the test and `wait_woken` does not leave the reader asleep.
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  add_wait_queue(&group->notification_waitq, &wait);
  for (;;) {
    if (!fsnotify_notify_queue_is_empty(group)) {
      fsnotify_event *fse = fsnotify_peek_first_event(group);
      // Tested while the event is still queued, so a short buffer loses nothing. With records of
      // 16 and 32 bytes and a 40-byte buffer, the first is copied, 24 bytes remain, and the read
      // returns 16.
      if (event_record_size(fse) > count) {
        ret = -EINVAL;
        break;
      }
      // From here a failed copy loses the event, as it is freed in either case.
      fsnotify_remove_first_event(group);
      ret = copy_event_to_user(group, fse, buf);
      fsnotify_destroy_event(group, fse);
      if (ret < 0)
        break;
      buf += ret;
      count -= static_cast<size_t>(ret);
      continue;
    }
    ret = -EAGAIN;
    if (f->f_flags & O_NONBLOCK)
      break;
    ret = -ERESTARTSYS;
    if (signal_pending(current))
      break;
    if (start != buf)
      break;
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
  }
  remove_wait_queue(&group->notification_waitq, &wait);
  if (start != buf && ret != -EFAULT)
    ret = buf - start;
  return ret;
}

int inotify_release(inode *, file *f) {
  fsnotify_destroy_group(static_cast<fsnotify_group *>(f->private_data));
  return 0;
}

// FIONREAD gives the bytes a read of the whole queue would return now, padding included, because
// it uses the same `event_record_size`.
long inotify_ioctl(file *f, unsigned cmd, unsigned long arg) {
  auto *group = static_cast<fsnotify_group *>(f->private_data);
  if (cmd != FIONREAD)
    return -ENOTTY;
  u32 send_len = 0;
  fsnotify_event *fse;
  list_for_each_entry(fse, &group->notification_list, list) send_len += static_cast<u32>(event_record_size(fse));
  return copy_to_user(reinterpret_cast<void __user *>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

void inotify_fdinfo(seq_file *m, fsnotify_mark *mark) {
  inotify_inode_mark *i_mark = INOTIFY_M(mark);
  if (!(mark->connector && (mark->connector->flags & FSNOTIFY_OBJ_TYPE_INODE)))
    return;
  inode *in = igrab(mark->connector->inode);
  if (!in)
    return;
  seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd, in->i_ino,
             static_cast<unsigned>(in->i_sb->s_dev), mark->mask & IN_ALL_EVENTS, mark->ignored_mask);
  u32 fh[32];  // at most 128 bytes
  // Goes in as the room in 32-bit words and comes back as the number used, hence the
  // multiplication below.
  int size = static_cast<int>(sizeof(fh) / sizeof(u32));
  int ret = exportfs_encode_inode_fh(in, fh, &size, nullptr);
  if (ret < 0 || ret == FILEID_INVALID) {
    WARN_ONCE(1, "Can't encode file handler for inotify: %d\n", ret);
  } else {
    unsigned bytes = static_cast<unsigned>(size) * sizeof(u32);
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, static_cast<unsigned>(ret));
    const u8 *p = reinterpret_cast<const u8 *>(fh);
    for (unsigned i = 0; i < bytes; i++)
      seq_printf(m, "%02x", p[i]);
  }
  seq_printf(m, "\n");
  iput(in);
}

void inotify_show_fdinfo(seq_file *m, file *f) {
  auto *group = static_cast<fsnotify_group *>(f->private_data);
  mutex_lock(&group->mark_mutex);
  fsnotify_mark *mark;
  list_for_each_entry(mark, &group->marks_list, g_list) {
    inotify_fdinfo(m, mark);
    // seq_file calls again with a larger buffer after an overflow, so further lines now would be
    // wasted.
    if (seq_has_overflowed(m))
      break;
  }
  mutex_unlock(&group->mark_mutex);
}

loff_t inotify_llseek(file *f, loff_t, int) { return f->f_pos; }

const file_operations inotify_fops = {
    .llseek = inotify_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

// Watches.

int inotify_update_existing_watch(fsnotify_group *group, inode *inode, u32 arg) {
  // Changes the group's watch on this inode under `mark_mutex` and keeps its descriptor. -ENOENT
  // tells `inotify_update_watch` to create one.
  fsnotify_mark *fsn_mark = fsnotify_find_mark(&inode->i_fsnotify_marks, group);
  if (!fsn_mark)
    return -ENOENT;
  u32 mask = inotify_arg_to_mask(arg);
  u32 old_mask = fsn_mark->mask;
  // For a watch on 0x2 and a request for 0x100, IN_MASK_ADD leaves both set; without it 0x2 is
  // dropped.
  if (arg & IN_MASK_ADD)
    fsn_mark->mask |= mask;
  else
    fsn_mark->mask = mask;
  u32 new_mask = fsn_mark->mask;
  if (old_mask != new_mask) {
    // Bits dropped, or bits the inode does not watch yet: recompute.
    if ((old_mask & ~new_mask) || (new_mask & ~inode->i_fsnotify_mask))
      fsnotify_recalc_mask(inode->i_fsnotify_marks);
  }
  int ret = INOTIFY_M(fsn_mark)->wd;
  fsnotify_put_mark(fsn_mark);
  return ret;
}

// Builds the watch step by step: descriptor, charge to the user, place on the inode. A failed step
// takes back the earlier ones. Success passes through `out_err` too: the creator's reference goes,
// and those of the table and the group's list keep the mark. On failure it is the last one and
// frees the mark.
int inotify_new_watch(fsnotify_group *group, inode *inode, u32 arg) {
  idr *idr = &group->inotify_data.idr;
  auto *tmp = static_cast<inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
  if (unlikely(!tmp))
    return -ENOMEM;
  fsnotify_init_mark(&tmp->fsn_mark, group);
  tmp->fsn_mark.mask = inotify_arg_to_mask(arg);
  tmp->wd = -1;
  // Starting at 1 keeps 0 and -1 from naming a watch. Cyclic allocation puts off the reuse of a
  // number that records still in the queue may carry.
  int ret = idr_alloc_cyclic(idr, tmp, 1, 0, GFP_KERNEL);
  if (ret < 0)
    goto out_err;
  tmp->wd = ret;
  fsnotify_get_mark(&tmp->fsn_mark);  // the table's reference
  if (!inc_ucount(group->inotify_data.ucounts->ns, group->inotify_data.ucounts->uid, UCOUNT_INOTIFY_WATCHES)) {
    inotify_remove_from_idr(group, tmp);
    ret = -ENOSPC;
    goto out_err;
  }
  ret = fsnotify_add_mark_locked(&tmp->fsn_mark, inode, nullptr, 0);
  if (ret) {
    inotify_remove_from_idr(group, tmp);
    dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
    goto out_err;
  }
  ret = tmp->wd;
out_err:
  fsnotify_put_mark(&tmp->fsn_mark);
  return ret;
}

int inotify_update_watch(fsnotify_group *group, inode *inode, u32 arg) {
  // Held over both the lookup and the creation, so two callers cannot each find no watch and both
  // go on to add one.
  mutex_lock(&group->mark_mutex);
  int ret = inotify_update_existing_watch(group, inode, arg);
  if (ret == -ENOENT)
    ret = inotify_new_watch(group, inode, arg);
  mutex_unlock(&group->mark_mutex);
  return ret;
}

fsnotify_group *inotify_new_group(unsigned int max_events) {
  fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
  if (IS_ERR(group))
    return group;
  // Allocated up front, so that a full queue can be reported without needing memory at that
  // moment.
  auto *oevent = static_cast<inotify_event_info *>(kmalloc(sizeof(inotify_event_info), GFP_KERNEL));
  if (unlikely(!oevent)) {
    fsnotify_destroy_group(group);
    return ERR_PTR<fsnotify_group>(-ENOMEM);
  }
  group->overflow_event = &oevent->fse;
  fsnotify_init_event(group->overflow_event, nullptr, FS_Q_OVERFLOW);
  oevent->wd = -1;
  oevent->sync_cookie = 0;
  oevent->name_len = 0;
  group->max_events = max_events;
  idr_init(&group->inotify_data.idr);
  group->inotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
  // The user has reached the instance limit. The null pointer also tells `inotify_free_group_priv`
  // that no count was taken.
  if (!group->inotify_data.ucounts) {
    fsnotify_destroy_group(group);
    return ERR_PTR<fsnotify_group>(-EMFILE);
  }
  return group;
}

// The inotify group behind a descriptor, with the file held in *f.
fsnotify_group *inotify_group_of(int fd, struct fd *f) {
  *f = fdget(static_cast<unsigned>(fd));
  if (!f->file)
    return ERR_PTR<fsnotify_group>(-EBADF);
  // The descriptor may belong to some other kind of file, whose `private_data` is not a group; the
  // operations table tells them apart. On an error the file is released here, on success the
  // caller must call `fdput`.
  if (f->file->f_op != &inotify_fops) {
    fdput(*f);
    return ERR_PTR<fsnotify_group>(-EINVAL);
  }
  return static_cast<fsnotify_group *>(f->file->private_data);
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_inotify_init1(int flags) {
  if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
    return -EINVAL;
  fsnotify_group *group = inotify_new_group(static_cast<unsigned>(inotify_max_queued_events));
  if (IS_ERR(group))
    return PTR_ERR(group);
  // Once this succeeds the file owns the group and its release destroys it; on failure that is
  // left to this function.
  int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
  if (ret < 0)
    fsnotify_destroy_group(group);
  return ret;
}

ZAVIK_ASM_LINKAGE long sys_inotify_init() { return sys_inotify_init1(0); }

// Adds or updates the watch on the inode behind the path, which the caller must be allowed to
// read. The path can be put right away, as the mark's connector holds its own inode reference.
ZAVIK_ASM_LINKAGE long sys_inotify_add_watch(int fd, const char __user *pathname, u32 mask) {
  if (unlikely(mask & ~ALL_INOTIFY_BITS))
    return -EINVAL;
  if (unlikely(!(mask & ALL_INOTIFY_BITS)))
    return -EINVAL;
  struct fd f;
  fsnotify_group *group = inotify_group_of(fd, &f);
  if (IS_ERR(group))
    return PTR_ERR(group);
  unsigned flags = 0;
  if (!(mask & IN_DONT_FOLLOW))
    flags |= WALK_FOLLOW;
  if (mask & IN_ONLYDIR)
    flags |= WALK_DIRECTORY;
  path p;
  long ret = user_path_at(AT_FDCWD, pathname, flags, &p);
  if (!ret) {
    ret = inode_permission(p.dentry->d_inode, PERM_READ);
    if (!ret)
      ret = inotify_update_watch(group, p.dentry->d_inode, mask);
    path_put(&p);
  }
  fdput(f);
  return ret;
}

// The watch's last record is queued behind the events already waiting, so a reader still gets
// those first. A descriptor without a watch gives -EINVAL.
ZAVIK_ASM_LINKAGE long sys_inotify_rm_watch(int fd, int wd) {
  struct fd f;
  fsnotify_group *group = inotify_group_of(fd, &f);
  if (IS_ERR(group))
    return PTR_ERR(group);
  long ret = -EINVAL;
  auto *i_mark = static_cast<inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
  if (i_mark && wd > 0) {
    // Destroying the mark drops the references of the group's list and of the table, so one is
    // held across the call.
    fsnotify_get_mark(&i_mark->fsn_mark);
    fsnotify_destroy_mark(&i_mark->fsn_mark, group);
    fsnotify_put_mark(&i_mark->fsn_mark);
    ret = 0;
  }
  fdput(f);
  return ret;
}

namespace {

int inotify_user_setup() {
  inotify_inode_mark_cachep =
      kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC, nullptr);
  // Scaled to RAM so that a user's full queues fit a share of it.
  inotify_max_queued_events = static_cast<int>(mem_share::inotify_max_queued_events(totalram_pages, PAGE_SIZE));
  init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] =
      static_cast<int>(mem_share::inotify_max_user_instances(totalram_pages, PAGE_SIZE));
  init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = 8192;
  return 0;
}

}  // namespace

// The fs level runs after the core level of `fsnotify_init`, so the mark machinery is ready before
// the first instance.
fs_initcall(inotify_user_setup);

}  // namespace zavik

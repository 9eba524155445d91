// Disk events: media changes and eject requests of removable disks, found
// by polling the driver's check_events from a delayed work item (or reported
// by the driver), told to user space as change uevents, and cleared by the
// file layer's media-change check. Polling stops while the record is
// blocked: during registration, removal, opens and clears.
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/genhd.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/moduleparam.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/workqueue.h>

#include "blk.h"

namespace zavik {

namespace {

// Both tables are indexed by bit number: entry i belongs to the event whose mask is 1u << i. They
// have to keep the same order, because the attribute files print from the first and the uevents
// are built from the second.
constexpr const char *disk_events_strs[] = {"media_change", "eject_request"};
constexpr const char *disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};

LIST_HEAD(disk_events_list);
DEFINE_MUTEX(disk_events_mutex);

// A result of 0 means no polling, which callers test before they queue delayed work. A poll_msecs
// of 0 turns polling off, and a negative one falls back to the rule below: with events 3 and
// async_events 1, bit 1 still needs polling, so the default applies; with both at 3 the result is
// 0.
unsigned long disk_events_poll_jiffies(gendisk *disk) {
  disk_events *ev = disk->ev;
  long intv_msecs = 0;
  // Without an interval of its own, a disk polls at the default only when
  // some of its events cannot be reported without polling.
  if (ev->poll_msecs >= 0)
    intv_msecs = ev->poll_msecs;
  else if (disk->events & ~disk->async_events)
    intv_msecs = static_cast<long>(disk_events_dfl_poll_msecs);
  return msecs_to_jiffies(static_cast<unsigned>(intv_msecs));
}

// Drops one level of blocking and starts the work when the count reaches zero; going from 2 to 1
// starts nothing. With check_now the check is queued even if the interval is 0, so a disk that is
// not polled still gets that one check. The caller must have made sure that disk->ev is set.
void __disk_unblock_events(gendisk *disk, bool check_now) {
  disk_events *ev = disk->ev;
  unsigned long flags;
  spin_lock_irqsave(&ev->lock, flags);
  // An unblock without a matching block leaves the count as it is, so it cannot go negative and
  // upset later pairs.
  if (WARN_ON_ONCE(ev->block <= 0))
    goto out_unlock;
  if (--ev->block)
    goto out_unlock;
  {
    const unsigned long intv = disk_events_poll_jiffies(disk);
    if (check_now)
      queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
      queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
  }
out_unlock:
  spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_check_events(disk_events *ev, unsigned int *clearing_ptr) {
  gendisk *disk = ev->disk;
  const unsigned int clearing = *clearing_ptr;
  // The driver is asked before ev->lock is taken, so its check does not run with interrupts off.
  // Afterwards just the bits of this snapshot leave *clearing_ptr; a different bit added meanwhile
  // by disk_flush_events stays for the next check.
  const unsigned int events = disk->fops->check_events(disk, clearing);
  unsigned long flags;
  spin_lock_irqsave(&ev->lock, flags);
  // With events 3 and pending 1, fresh is 2: the media change was already told, so the uevent
  // carries the eject request alone and pending becomes 3.
  const unsigned int fresh = events & ~ev->pending;
  ev->pending |= fresh;
  *clearing_ptr &= ~clearing;
  const unsigned long intv = disk_events_poll_jiffies(disk);
  // The count is tested under the lock that disk_block_events holds to raise it, so a check
  // running while the disk gets blocked does not queue itself again.
  if (!ev->block && intv)
    queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
  spin_unlock_irqrestore(&ev->lock, flags);

  // Each event is told once: it stays pending until a clear removes it.
  char *envp[ARRAY_SIZE(disk_uevents) + 1] = {};
  // Bits outside disk->events become pending but are not announced. The array has one slot more
  // than there are strings, so the list ends in a null pointer even when both are set.
  int nr = 0;
  for (unsigned i = 0; i < ARRAY_SIZE(disk_uevents); i++)
    if (fresh & disk->events & (1u << i))
      envp[nr++] = const_cast<char *>(disk_uevents[i]);
  if (nr)
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_workfn(work_struct *work) {
  delayed_work *dwork = to_delayed_work(work);
  disk_events *ev = container_of(dwork, disk_events, dwork);
  disk_check_events(ev, &ev->clearing);
}

// Prints the names with single spaces between them: 3 gives "media_change eject_request" and a
// newline, while 0 gives an empty file without a newline.
ssize_t __disk_events_show(unsigned int events, char *buf) {
  const char *delim = "";
  ssize_t pos = 0;
  for (unsigned i = 0; i < ARRAY_SIZE(disk_events_strs); i++)
    if (events & (1u << i)) {
      pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
      delim = " ";
    }
  if (pos)
    pos += sprintf(buf + pos, "\n");
  return pos;
}

ssize_t disk_events_show(device *dev, device_attribute *, char *buf) {
  return __disk_events_show(dev_to_disk(dev)->events, buf);
}

ssize_t disk_events_async_show(device *dev, device_attribute *, char *buf) {
  return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

ssize_t disk_events_poll_msecs_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

ssize_t disk_events_poll_msecs_store(device *dev, device_attribute *, const char *buf, size_t count) {
  gendisk *disk = dev_to_disk(dev);
  long intv;
  if (!count || sscanf(buf, "%ld", &intv) != 1)
    return -EINVAL;
  if (intv < 0 && intv != -1)
    return -EINVAL;
  // Blocking waits for a running check and takes a queued one off, so the old interval is gone
  // before the new one is stored. The unblock then checks at once, unless someone else still
  // blocks the disk.
  disk_block_events(disk);
  disk->ev->poll_msecs = intv;
  __disk_unblock_events(disk, true);
  return static_cast<ssize_t>(count);
}

device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                               disk_events_poll_msecs_store};
const attribute *const disk_events_attrs[] = {&dev_attr_events.attr, &dev_attr_events_async.attr,
                                              &dev_attr_events_poll_msecs.attr, nullptr};

int disk_events_set_dfl_poll_msecs(const char *val, const kernel_param *kp) {
  const int ret = param_set_ulong(val, kp);
  if (ret < 0)
    return ret;
  // Every disk polls again at once, picking up the new interval.
  mutex_lock(&disk_events_mutex);
  disk_events *ev;
  list_for_each_entry(ev, &disk_events_list, node) disk_flush_events(ev->disk, 0);
  mutex_unlock(&disk_events_mutex);
  return 0;
}

}  // namespace

extern const kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {.set = disk_events_set_dfl_poll_msecs,
                                                                      .get = param_get_ulong};

// May sleep, and must not be called from the check itself, since it waits for that work to finish.
// block_mutex is held across the wait, so a second blocker cannot return while the first is still
// waiting for the running check.
void disk_block_events(gendisk *disk) {
  disk_events *ev = disk->ev;
  if (!ev)
    return;
  // Blocking nests; the first one also waits for a running check.
  mutex_lock(&ev->block_mutex);
  unsigned long flags;
  spin_lock_irqsave(&ev->lock, flags);
  // True just for the step from 0 to 1. The cancel comes after the spinlock is released because a
  // running check takes ev->lock itself, and waiting for it with the lock held would deadlock.
  const bool cancel = !ev->block++;
  spin_unlock_irqrestore(&ev->lock, flags);
  if (cancel)
    cancel_delayed_work_sync(&ev->dwork);
  mutex_unlock(&ev->block_mutex);
}

void disk_unblock_events(gendisk *disk) {
  if (disk->ev)
    __disk_unblock_events(disk, false);
}

// Asks for an early check that also clears the events in mask. mod_delayed_work pulls an already
// queued poll forward to now, where queue_delayed_work would leave it at its old time. On a
// blocked disk the mask is just kept in clearing.
void disk_flush_events(gendisk *disk, unsigned int mask) {
  disk_events *ev = disk->ev;
  if (!ev)
    return;
  unsigned long flags;
  spin_lock_irqsave(&ev->lock, flags);
  ev->clearing |= mask;
  if (!ev->block)
    mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
  spin_unlock_irqrestore(&ev->lock, flags);
}

unsigned int disk_clear_events(gendisk *disk, unsigned int mask) {
  const block_device_operations *bdops = disk->fops;
  disk_events *ev = disk->ev;
  if (!ev) {
    // A driver without events may still answer the old question.
    if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
      return DISK_EVENT_MEDIA_CHANGE;
    return 0;
  }
  disk_block_events(disk);
  unsigned long flags;
  spin_lock_irqsave(&ev->lock, flags);
  // Takes over requests left by disk_flush_events and empties the field, so a bit found there
  // after the check was set in the meantime.
  unsigned int clearing = mask | ev->clearing;
  ev->clearing = 0;
  spin_unlock_irqrestore(&ev->lock, flags);

  disk_check_events(ev, &clearing);
  // A clear asked for meanwhile is checked at once.
  __disk_unblock_events(disk, ev->clearing ? true : false);

  spin_lock_irqsave(&ev->lock, flags);
  // Hands the pending events to the caller and forgets them: with pending 3 and mask 1 it returns
  // 1 and leaves 2 for a later clear. A cleared event can be announced again.
  const unsigned int pending = ev->pending & mask;
  ev->pending &= ~mask;
  spin_unlock_irqrestore(&ev->lock, flags);
  WARN_ON_ONCE(clearing & mask);
  return pending;
}

// Without check_events, or when memory runs out, disk->ev stays null and registration goes on; the
// other entry points test for that.
void disk_alloc_events(gendisk *disk) {
  if (!disk->fops->check_events)
    return;
  auto *ev = static_cast<disk_events *>(kzalloc(sizeof(disk_events), GFP_KERNEL));
  if (!ev) {
    pr_warn("%s: failed to initialize events\n", disk->disk_name);
    return;
  }
  INIT_LIST_HEAD(&ev->node);
  ev->disk = disk;
  spin_lock_init(&ev->lock);
  mutex_init(&ev->block_mutex);
  // Starts out blocked, so no check can run until disk_add_events gives up this one level.
  ev->block = 1;
  ev->poll_msecs = -1;
  INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
  disk->ev = ev;
}

void disk_add_events(gendisk *disk) {
  if (!disk->ev)
    return;
  if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
    pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
  mutex_lock(&disk_events_mutex);
  list_add_tail(&disk->ev->node, &disk_events_list);
  mutex_unlock(&disk_events_mutex);
  // Registration blocked the record from allocation on.
  __disk_unblock_events(disk, true);
}

void disk_del_events(gendisk *disk) {
  if (!disk->ev)
    return;
  // This block has no matching unblock here, so polling does not restart. It comes before the list
  // removal, so a change of the default interval that still finds the record queues nothing.
  disk_block_events(disk);
  mutex_lock(&disk_events_mutex);
  list_del_init(&disk->ev->node);
  mutex_unlock(&disk_events_mutex);
  sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(gendisk *disk) {
  // The removal left the record blocked once.
  WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
  kfree(disk->ev);
  disk->ev = nullptr;
}

}  // namespace zavik

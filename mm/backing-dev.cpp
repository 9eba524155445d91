// Backing devices: allocation, registration and release of the records
// that stand for the storage behind page-cache mappings, with their one
// writeback record, the congestion state and its two waits, the attribute
// files of a registered device and its statistics file.
#include <zavik/backing-dev.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/debugfs.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/uaccess.h>
#include <zavik/writeback.h>

#include <stdarg.h>

namespace zavik {

// Mappings without a real device: nothing is accounted or written back.
backing_dev_info noop_backing_dev_info = {
    .bdi_list = {},
    .ra_pages = 0,
    .io_pages = 0,
    .congested_fn = nullptr,
    .congested_data = nullptr,
    .name = "noop",
    .refcnt = ATOMIC_INIT(1),
    .capabilities = BDI_NO_ACCT_AND_WRITEBACK,
    .min_ratio = 0,
    .max_ratio = 100,
    .max_prop_frac = FPROP_FRAC_BASE,
    .tot_write_bandwidth = 0,
    .wb = {},
    .wb_list = {},
    .wb_congested = nullptr,
    .wb_waitq = {},
    .dev = nullptr,
    .owner = nullptr,
    .laptop_mode_wb_timer = {},
    .debug_dir = nullptr,
    .debug_stats = nullptr,
};

// bdi_register_va adds a record here and bdi_unregister takes it off, both with bottom halves off.
// A record on this list already has its device and its writeback record marked registered.
LIST_HEAD(bdi_list);
// Created in default_bdi_init. wb_shutdown and wb_wakeup_delayed queue flusher work on it, so it
// must exist before a record is registered.
workqueue *bdi_wq;

namespace {

// Waiters on congestion, by kind (asynchronous, synchronous), and the
// number of records congested of each kind.
wait_queue_head congestion_wqh[2];
// Both arrays are indexed directly by the sync argument of the functions below, so callers must
// pass exactly 0 or 1. These counts are of records whose bit is set, not of calls.
atomic_t nr_wb_congested[2];

// With 4 KiB pages this is 100 << 8, or 25600 pages per second.
constexpr unsigned long INIT_BW = 100ul << (20 - PAGE_SHIFT);  // 100 MiB/s in pages

// Prepares the writeback record embedded in a device. bdi->wb_congested must already be allocated
// with its count set, because a reference is taken on it here. The memset also clears the state
// bits, so the record starts unregistered.
int wb_init(bdi_writeback *wb, backing_dev_info *bdi, gfp_t gfp) {
  memset(wb, 0, sizeof(*wb));
  wb->bdi = bdi;
  wb->last_old_flush = jiffies;
  INIT_LIST_HEAD(&wb->b_dirty);
  INIT_LIST_HEAD(&wb->b_io);
  INIT_LIST_HEAD(&wb->b_more_io);
  INIT_LIST_HEAD(&wb->b_dirty_time);
  INIT_LIST_HEAD(&wb->work_list);
  INIT_LIST_HEAD(&wb->bdi_node);
  INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
  wb->bandwidth_stamp = jiffies;
  wb->balanced_dirty_ratelimit = INIT_BW;
  wb->dirty_ratelimit = INIT_BW;
  wb->write_bandwidth = INIT_BW;
  wb->avg_write_bandwidth = INIT_BW;
  wb->dirty_sleep = jiffies;
  wb->congested = bdi->wb_congested;
  // The writeback record holds its own reference beside the device's, taking the count from 1 to 2
  // during bdi_init. wb_exit gives this one back.
  atomic_inc(&wb->congested->refcnt);
  int err = fprop_local_init_percpu(&wb->completions, gfp);
  if (err) {
    // A plain decrement is enough, as the caller still holds its reference and the count cannot
    // reach zero here. bdi_init then frees the congestion record itself.
    atomic_dec(&wb->congested->refcnt);
    return err;
  }
  return 0;
}

// Drops one reference and frees the congestion record with the last. bdi_put gets here twice, once
// through wb_exit and once for the device's own reference.
void wb_congested_put(bdi_writeback_congested *congested) {
  if (atomic_dec_and_test(&congested->refcnt))
    kfree(congested);
}

void wb_exit(bdi_writeback *wb) {
  fprop_local_destroy_percpu(&wb->completions);
  wb_congested_put(wb->congested);
}

// Stops writeback for a record that is going away. Clearing WB_registered comes first:
// wb_wakeup_delayed tests the same bit, so later wakeups queue nothing while the last run is
// awaited. A call that finds the bit already clear returns at once.
void wb_shutdown(bdi_writeback *wb) {
  {
    bh_guard guard;
    if (!test_and_clear_bit(WB_registered, &wb->state))
      return;
  }
  list_del_init(&wb->bdi_node);
  // The flusher runs once more, now, and is waited for.
  mod_delayed_work(bdi_wq, &wb->dwork, 0);
  // The work item is embedded in the record, so the handler must have finished before bdi_put can
  // free that memory.
  flush_delayed_work(&wb->dwork);
  WARN_ON(!list_empty(&wb->work_list));
}

}  // namespace

// Sets up a freshly allocated record or the static noop one. Fields not assigned here, such as the
// name and the capabilities, keep what they held. On failure nothing allocated here is left
// behind, so the caller has just the record itself to free.
int bdi_init(backing_dev_info *bdi) {
  atomic_set(&bdi->refcnt, 1);
  bdi->dev = nullptr;
  bdi->owner = nullptr;
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_prop_frac = FPROP_FRAC_BASE;
  INIT_LIST_HEAD(&bdi->bdi_list);
  INIT_LIST_HEAD(&bdi->wb_list);
  init_waitqueue_head(&bdi->wb_waitq);
  bdi->wb_congested = static_cast<bdi_writeback_congested *>(kzalloc(sizeof(bdi_writeback_congested), GFP_KERNEL));
  if (!bdi->wb_congested)
    return -ENOMEM;
  // This first count belongs to the device, and must be set before wb_init adds the second.
  atomic_set(&bdi->wb_congested->refcnt, 1);
  int err = wb_init(&bdi->wb, bdi, GFP_KERNEL);
  if (err) {
    kfree(bdi->wb_congested);
    bdi->wb_congested = nullptr;
  }
  return err;
}

// The node argument is ignored. A failed allocation and a failed bdi_init both come back as null,
// so the error code is not passed on.
backing_dev_info *bdi_alloc_node(gfp_t gfp, int) {
  auto *bdi = static_cast<backing_dev_info *>(kzalloc(sizeof(backing_dev_info), gfp));
  if (!bdi)
    return nullptr;
  if (bdi_init(bdi)) {
    kfree(bdi);
    return nullptr;
  }
  return bdi;
}

namespace {

// The class "bdi": one device per registered record, its files in
// /sys/class/bdi/<name>/ reading and writing the record.
class_ *bdi_class;

// The debugfs directory "bdi" and each registered device's "stats" file in a
// directory of the device's name.
dentry *bdi_debug_root;

// The record given to debugfs_create_file arrives in i_private and is handed on to the show
// function as the seq_file's private data.
int bdi_debug_stats_open(inode *inode, file *file) { return single_open(file, bdi_debug_stats_show, inode->i_private); }

const file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

// Nothing is returned, so trouble in creating these files does not make the registration fail.
void bdi_debug_register(backing_dev_info *bdi, const char *name) {
  bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
  bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

// Removes the file before the directory that holds it, the reverse of their creation.
void bdi_debug_unregister(backing_dev_info *bdi) {
  debugfs_remove(bdi->debug_stats);
  debugfs_remove(bdi->debug_dir);
  bdi->debug_stats = bdi->debug_dir = nullptr;
}

// Creates the device first, since its formatted name also names the debugfs directory, and puts
// the record on bdi_list last, when the rest is in place. If the device cannot be created, the
// record is left unchanged and the error is returned.
int bdi_register_va(backing_dev_info *bdi, const char *fmt, va_list args) {
  // One registration per record.
  if (bdi->dev)
    return 0;
  // The record goes in as the device's driver data, which is where dev_bdi finds it when an
  // attribute file is read or written.
  device *dev = device_create_vargs(bdi_class, nullptr, 0, bdi, fmt, args);
  if (IS_ERR(dev))
    return PTR_ERR<int>(dev);
  bdi->dev = dev;
  bdi_debug_register(bdi, dev_name(dev));
  list_add_tail(&bdi->wb.bdi_node, &bdi->wb_list);
  // From here on wb_wakeup_delayed may queue the flusher, and wb_shutdown has something to undo.
  set_bit(WB_registered, &bdi->wb.state);
  bh_guard guard;
  list_add_tail(&bdi->bdi_list, &bdi_list);
  return 0;
}

}  // namespace

int bdi_register(backing_dev_info *bdi, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = bdi_register_va(bdi, fmt, args);
  va_end(args);
  return ret;
}

// Names the device after the owner's numbers: major 8 and minor 16 give "8:16". The reference on
// the owner is taken only after registration succeeds, and bdi_unregister drops it.
int bdi_register_owner(backing_dev_info *bdi, device *owner) {
  int rc = bdi_register(bdi, "%u:%u", MAJOR(owner->devt), MINOR(owner->devt));
  if (rc)
    return rc;
  // A second owner would leak the first one's reference.
  WARN_ON(bdi->owner);
  bdi->owner = owner;
  get_device(owner);
  return 0;
}

// Takes the record out of sight first, then stops its writeback, then removes its files and
// device. The owner's reference goes last, so the owner outlives the device named after it.
void bdi_unregister(backing_dev_info *bdi) {
  {
    bh_guard guard;
    list_del_init(&bdi->bdi_list);
  }
  // Waits for the sections with preemption off that were running when the record was unlinked, so
  // that a list walk inside one of them is over before the teardown starts.
  synchronize_sched();
  wb_shutdown(&bdi->wb);
  bdi_debug_unregister(bdi);
  if (bdi->dev) {
    device_unregister(bdi->dev);
    bdi->dev = nullptr;
  }
  if (bdi->owner) {
    put_device(bdi->owner);
    bdi->owner = nullptr;
  }
}

// Drops a reference, and with the last one tears the record down and frees it. A record still
// registered at that point is unregistered first, because the flusher and the attribute files use
// the memory.
void bdi_put(backing_dev_info *bdi) {
  if (!atomic_dec_and_test(&bdi->refcnt))
    return;
  if (test_bit(WB_registered, &bdi->wb.state))
    bdi_unregister(bdi);
  WARN_ON_ONCE(bdi->dev);
  // Drops the congestion count from 2 to 1 when nobody else holds it; the put below then takes it
  // to zero and frees it.
  wb_exit(&bdi->wb);
  // The device's own reference on its congestion record goes with it.
  wb_congested_put(bdi->wb_congested);
  kfree(bdi);
}

// Schedules the flusher after the periodic interval. The interval is kept in hundredths of a
// second, so 500 becomes 5000 ms. Work that is already pending keeps its earlier expiry, so
// repeated calls do not push it back.
void wb_wakeup_delayed(bdi_writeback *wb) {
  bh_guard guard;
  if (!test_bit(WB_registered, &wb->state))
    return;
  (void)queue_delayed_work(bdi_wq, &wb->dwork, msecs_to_jiffies(dirty_writeback_interval * 10));
}

// Interrupts stay off around the update so that an interrupt handler on this CPU cannot change the
// same counter halfway through it.
void inc_wb_stat(bdi_writeback *wb, wb_stat_item item) {
  irq_save_guard guard;
  __add_wb_stat(wb, item, 1);
}

void dec_wb_stat(bdi_writeback *wb, wb_stat_item item) {
  irq_save_guard guard;
  __add_wb_stat(wb, item, -1);
}

// ---- Congestion ------------------------------------------------------------------------

void set_wb_congested(bdi_writeback_congested *congested, int sync) {
  // The global count moves only when the bit goes from clear to set, so marking a congested record
  // again does not count it twice.
  unsigned bit = sync ? WB_sync_congested : WB_async_congested;
  if (!test_and_set_bit(bit, &congested->state))
    atomic_inc(&nr_wb_congested[sync]);
}

void clear_wb_congested(bdi_writeback_congested *congested, int sync) {
  wait_queue_head *wqh = &congestion_wqh[sync];
  unsigned bit = sync ? WB_sync_congested : WB_async_congested;
  if (test_and_clear_bit(bit, &congested->state))
    atomic_dec(&nr_wb_congested[sync]);
  // Waiters are woken even if this call found the bit clear. The queue is shared by all records of
  // this kind, so a sleeper may be woken by a device other than the one that held it up.
  if (waitqueue_active(wqh))
    wake_up(wqh);
}

// Sleeps until some record of this kind clears its congestion or the timeout runs out, and returns
// the jiffies left. It does not check whether anything is congested. The task joins the queue
// before it schedules, so a wakeup in between is not lost.
long congestion_wait(int sync, long timeout) {
  wait_queue_head *wqh = &congestion_wqh[sync];
  DEFINE_WAIT(wait);
  prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
  long ret = io_schedule_timeout(timeout);
  finish_wait(wqh, &wait);
  return ret;
}

long wait_iff_congested(pglist_data *pgdat, int sync, long timeout) {
  unsigned long start = jiffies;
  // Sleep only when reclaim saw this node's pages held up by congestion.
  if (atomic_read(&nr_wb_congested[sync]) == 0 || !test_bit(NODE_CONGESTED, &pgdat->flags)) {
    cond_resched();
    // The time spent yielding counts against the timeout: of 25 jiffies with 3 gone, 22 are
    // returned, and with 30 gone the result is 0. The unsigned subtraction stays right when
    // jiffies wraps.
    long ret = timeout - static_cast<long>(jiffies - start);
    return ret < 0 ? 0 : ret;
  }
  return congestion_wait(sync, timeout);
}

// ---- Attribute files ---------------------------------------------------------------------

namespace {

// Parses a sysfs write (not necessarily NUL-terminated) as a decimal number.
int parse_store(const char *buf, size_t count, unsigned long *value) {
  char text[24];
  // At most 23 characters are taken, leaving room for the terminator. That holds the 20 digits of
  // the largest 64-bit number and a newline.
  if (count >= sizeof(text))
    return -EINVAL;
  memcpy(text, buf, count);
  text[count] = '\0';
  return _kstrtoul(text, 10, value);
}

}  // namespace

ssize_t read_ahead_kb_show(backing_dev_info *bdi, char *buf) {
  return snprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(bdi->ra_pages << (PAGE_SHIFT - 10)));
}

ssize_t read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count) {
  unsigned long read_ahead_kb;
  int ret = parse_store(buf, count, &read_ahead_kb);
  if (ret < 0)
    return ret;
  // Rounds down to whole pages. With 4 KiB pages, writing 130 stores 32 pages and reads back as
  // 128, while anything below 4 stores 0.
  bdi->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
  return static_cast<ssize_t>(count);
}

ssize_t min_ratio_show(backing_dev_info *bdi, char *buf) {
  return snprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(bdi->min_ratio));
}

ssize_t min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count) {
  unsigned long ratio;
  int ret = parse_store(buf, count, &ratio);
  if (ret < 0)
    return ret;
  // Checked before the cast, which would otherwise turn 4294967296 into a valid-looking 0.
  if (ratio > 0xffffffffu)
    return -ERANGE;
  ret = bdi_set_min_ratio(bdi, static_cast<unsigned int>(ratio));
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t max_ratio_show(backing_dev_info *bdi, char *buf) {
  return snprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(bdi->max_ratio));
}

ssize_t max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count) {
  unsigned long ratio;
  int ret = parse_store(buf, count, &ratio);
  if (ret < 0)
    return ret;
  if (ratio > 0xffffffffu)
    return -ERANGE;
  // As for the minimum, an error from the setter becomes the result of the write, and success
  // reports the whole input as consumed.
  ret = bdi_set_max_ratio(bdi, static_cast<unsigned int>(ratio));
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t stable_pages_required_show(backing_dev_info *bdi, char *buf) {
  return snprintf(buf, PAGE_SIZE - 1, "%d\n", (bdi->capabilities & BDI_STABLE_WRITES) ? 1 : 0);
}

namespace {

backing_dev_info *dev_bdi(device *dev) { return static_cast<backing_dev_info *>(dev_get_drvdata(dev)); }

// Defines the sysfs show wrapper and the attribute object for one file. The name is pasted into
// name_show, so a function of that name taking the record must exist above. The store function is
// a separate argument because a read-only file has none.
#define BDI_DEV_ATTR(name, mode, store_fn)                                                             \
  ssize_t name##_dev_show(device *dev, device_attribute *, char *buf) { return name##_show(dev_bdi(dev), buf); } \
  device_attribute dev_attr_##name = {{#name, mode}, name##_dev_show, store_fn};

ssize_t read_ahead_kb_dev_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return read_ahead_kb_store(dev_bdi(dev), buf, count);
}
ssize_t min_ratio_dev_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return min_ratio_store(dev_bdi(dev), buf, count);
}
ssize_t max_ratio_dev_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return max_ratio_store(dev_bdi(dev), buf, count);
}

BDI_DEV_ATTR(read_ahead_kb, 0644, read_ahead_kb_dev_store)
BDI_DEV_ATTR(min_ratio, 0644, min_ratio_dev_store)
BDI_DEV_ATTR(max_ratio, 0644, max_ratio_dev_store)
BDI_DEV_ATTR(stable_pages_required, 0444, nullptr)
#undef BDI_DEV_ATTR

attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr, &dev_attr_max_ratio.attr,
                              &dev_attr_stable_pages_required.attr, nullptr};
// The initialiser goes by position: the attribute list must stay in the fourth place, and both it
// and the group array below end with a null entry.
const attribute_group bdi_dev_group = {nullptr, nullptr, nullptr, bdi_dev_attrs, nullptr};
const attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

}  // namespace

// Prints page counts in kB and list lengths as plain numbers of inodes. The arguments of
// seq_printf must keep the order of the labels.
int bdi_debug_stats_show(seq_file *m, void *) {
  auto *bdi = static_cast<backing_dev_info *>(m->private_data);
  bdi_writeback *wb = &bdi->wb;
  unsigned long background_thresh, dirty_thresh;
  unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
  list_head *pos;
  list_for_each(pos, &wb->b_dirty) nr_dirty++;
  list_for_each(pos, &wb->b_io) nr_io++;
  list_for_each(pos, &wb->b_more_io) nr_more_io++;
  inode *ino;
  // Only those still carrying dirty time stamps count.
  list_for_each_entry(ino, &wb->b_dirty_time, i_io_list) {
    if (ino->i_state & ISTATE_DIRTY_TIME)
      nr_dirty_time++;
  }
  global_dirty_limits(&background_thresh, &dirty_thresh);
  unsigned long wb_thresh = wb_calc_thresh(wb, dirty_thresh);
  // With 4 KiB pages, 3 pages give 12 kB. Applied to write_bandwidth, which is in pages per
  // second, it gives kB per second.
  auto kb = [](unsigned long pages) -> unsigned long { return pages << (PAGE_SHIFT - 10); };
  seq_printf(m,
             "BdiWriteback:       %10lu kB\n"
             "BdiReclaimable:     %10lu kB\n"
             "BdiDirtyThresh:     %10lu kB\n"
             "DirtyThresh:        %10lu kB\n"
             "BackgroundThresh:   %10lu kB\n"
             "BdiDirtied:         %10lu kB\n"
             "BdiWritten:         %10lu kB\n"
             "BdiWriteBandwidth:  %10lu kBps\n"
             "b_dirty:            %10lu\n"
             "b_io:               %10lu\n"
             "b_more_io:          %10lu\n"
             "b_dirty_time:       %10lu\n"
             "bdi_list:           %10u\n"
             "state:              %10lx\n",
             kb(static_cast<unsigned long>(wb_stat(wb, WB_WRITEBACK))),
             kb(static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE))), kb(wb_thresh), kb(dirty_thresh),
             kb(background_thresh), kb(static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED))),
             kb(static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN))), kb(wb->write_bandwidth), nr_dirty, nr_io,
             nr_more_io, nr_dirty_time, !list_empty(&bdi->bdi_list) ? 1u : 0u, wb->state);
  return 0;
}

int pdflush_proc_obsolete(sysctl_table *table, int, void __user *buffer, size_t *lenp, loff_t *ppos) {
  static const char kbuf[] = "0\n";
  // A nonzero position means the text was read before, and a length of 0 tells the reader it has
  // reached the end. sizeof counts the terminator, so a buffer under 3 bytes also gets nothing,
  // although 2 bytes are copied.
  if (*ppos || *lenp < sizeof(kbuf)) {
    *lenp = 0;
    return 0;
  }
  if (copy_to_user(buffer, kbuf, sizeof(kbuf) - 1))
    return -EFAULT;
  // One flag serves all tables that use this handler, so the warning appears once and names the
  // entry read first.
  static bool warned;
  if (!warned) {
    warned = true;
    pr_warn("%s exported in /proc is scheduled for removal\n", table->procname);
  }
  *lenp = sizeof(kbuf) - 1;
  *ppos += static_cast<loff_t>(*lenp);
  return 0;
}

// ---- Start-up -----------------------------------------------------------------------------

int __init bdi_class_init() {
  bdi_class = class_create(nullptr, "bdi");
  if (IS_ERR(bdi_class))
    return PTR_ERR<int>(bdi_class);
  // Set before any device of the class exists, so the attribute files are created together with
  // each device.
  bdi_class->dev_groups = bdi_dev_groups;
  bdi_debug_root = debugfs_create_dir("bdi", nullptr);
  return 0;
}
// Postcore calls run before subsys calls, so the class is there before default_bdi_init and later
// start-up code.
postcore_initcall(bdi_class_init);


int __init default_bdi_init() {
  for (wait_queue_head &q : congestion_wqh)
    init_waitqueue_head(&q);
  // The flushers' queue: unbound, frozen with the system, and with a rescuer
  // because writeback is how memory is reclaimed from dirty pages.
  bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
  if (!bdi_wq)
    return -ENOMEM;
  INIT_LIST_HEAD(&noop_backing_dev_info.bdi_list);
  // The noop record is initialised but not registered here. Its WB_registered bit stays clear, so
  // wb_wakeup_delayed does nothing for it.
  return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

}  // namespace zavik

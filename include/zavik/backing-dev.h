// Backing devices: the storage behind a set of page-cache mappings, with its
// readahead size, the capabilities that steer dirty and writeback accounting,
// its share bounds of the dirty memory, its congestion state and its one
// writeback record (the dirty-inode lists the flusher works through).
#pragma once

#include <zavik/atomic.h>
#include <zavik/flex_proportions.h>
#include <zavik/fs.h>
#include <zavik/list.h>
#include <zavik/sysctl.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

struct backing_dev_info;
struct device;
struct dentry;
struct pglist_data;
struct seq_file;

// bdi_writeback.state bits.
enum wb_state : unsigned {
  WB_registered = 0,         // work may be queued
  WB_writeback_running = 1,
  WB_has_dirty_io = 2,
  WB_start_all = 3,          // a request to write everything is pending
};

// Congestion bits of bdi_writeback_congested.state.
enum wb_congested_state : unsigned { WB_async_congested = 0, WB_sync_congested = 1 };
inline constexpr int BLK_RW_ASYNC = 0;
inline constexpr int BLK_RW_SYNC = 1;

struct bdi_writeback_congested {
  unsigned long state;
  atomic_t refcnt;
};

// Page counters of a writeback record.
enum wb_stat_item : int { WB_RECLAIMABLE, WB_WRITEBACK, WB_DIRTIED, WB_WRITTEN, NR_WB_STAT_ITEMS };

struct bdi_writeback {
  backing_dev_info *bdi;
  unsigned long state;           // wb_state bits
  unsigned long last_old_flush;  // jiffies of the last periodic flush
  list_head b_dirty;             // dirty inodes
  list_head b_io;                // queued for the current pass
  list_head b_more_io;           // needing another pass
  list_head b_dirty_time;        // only their times are dirty
  s64 stat[NR_WB_STAT_ITEMS];
  bdi_writeback_congested *congested;
  unsigned long bandwidth_stamp;
  unsigned long dirtied_stamp;
  unsigned long written_stamp;
  unsigned long write_bandwidth;      // pages per second
  unsigned long avg_write_bandwidth;  // smoothed
  unsigned long dirty_ratelimit;
  unsigned long balanced_dirty_ratelimit;
  fprop_local_percpu completions;
  int dirty_exceeded;
  list_head work_list;
  delayed_work dwork;  // the flusher: wb_workfn on the "writeback" queue
  unsigned long dirty_sleep;  // jiffies of the last throttle sleep
  list_head bdi_node;         // link in bdi->wb_list
};

// Capabilities.
inline constexpr unsigned BDI_NO_DIRTY_ACCT = 0x01;
inline constexpr unsigned BDI_NO_WRITEBACK = 0x02;
inline constexpr unsigned BDI_NO_WB_ACCT = 0x04;
inline constexpr unsigned BDI_STABLE_WRITES = 0x08;
inline constexpr unsigned BDI_STRICT_LIMIT = 0x10;
inline constexpr unsigned BDI_NO_ACCT_AND_WRITEBACK =
    BDI_NO_WRITEBACK | BDI_NO_DIRTY_ACCT | BDI_NO_WB_ACCT;

struct backing_dev_info {
  list_head bdi_list;
  unsigned long ra_pages;  // largest readahead window, in pages
  unsigned long io_pages;  // largest I/O, in pages
  int (*congested_fn)(void *data, int bits);
  void *congested_data;
  const char *name;
  atomic_t refcnt;
  unsigned int capabilities;
  unsigned int min_ratio;
  unsigned int max_ratio, max_prop_frac;
  long tot_write_bandwidth;  // sum of avg_write_bandwidth of records with dirty inodes
  bdi_writeback wb;
  list_head wb_list;
  bdi_writeback_congested *wb_congested;
  wait_queue_head wb_waitq;
  device *dev;
  device *owner;
  timer_list laptop_mode_wb_timer;
  dentry *debug_dir;
  dentry *debug_stats;
};

// The device of mappings without a real one: no dirty or writeback accounting.
extern backing_dev_info noop_backing_dev_info;
// Registered devices (walked under RCU).
extern list_head bdi_list;
// The work queue "writeback" the flushers run on.
extern workqueue *bdi_wq;

// A zeroed, initialised record with one reference, or NULL.
backing_dev_info *bdi_alloc_node(gfp_t gfp, int node_id);
inline backing_dev_info *bdi_alloc(gfp_t gfp) { return bdi_alloc_node(gfp, 0); }
// Initialises an embedded record as bdi_alloc_node does; 0 or -ENOMEM.
int bdi_init(backing_dev_info *bdi);
int bdi_register(backing_dev_info *bdi, const char *fmt, ...) __printf(2, 3);
// Registers under the owner's device number ("%u:%u") and holds a reference on it.
int bdi_register_owner(backing_dev_info *bdi, device *owner);
void bdi_unregister(backing_dev_info *bdi);
void bdi_put(backing_dev_info *bdi);
inline backing_dev_info *bdi_get(backing_dev_info *bdi) {
  atomic_inc(&bdi->refcnt);
  return bdi;
}

// Queues the flusher after the periodic-writeback delay.
void wb_wakeup_delayed(bdi_writeback *wb);

void set_wb_congested(bdi_writeback_congested *congested, int sync);
void clear_wb_congested(bdi_writeback_congested *congested, int sync);
inline void set_bdi_congested(backing_dev_info *bdi, int sync) { set_wb_congested(bdi->wb.congested, sync); }
inline void clear_bdi_congested(backing_dev_info *bdi, int sync) { clear_wb_congested(bdi->wb.congested, sync); }
// Sleeps until a congestion of that kind clears or timeout ticks passed;
// returns the ticks left.
long congestion_wait(int sync, long timeout);
long wait_iff_congested(pglist_data *pgdat, int sync, long timeout);
inline int wb_congested(bdi_writeback *wb, int cong_bits) {
  backing_dev_info *bdi = wb->bdi;
  if (bdi->congested_fn)
    return bdi->congested_fn(bdi->congested_data, cong_bits);
  return static_cast<int>(wb->congested->state & static_cast<unsigned long>(cong_bits));
}
inline int bdi_read_congested(backing_dev_info *bdi) { return wb_congested(&bdi->wb, 1 << WB_sync_congested); }
inline int bdi_write_congested(backing_dev_info *bdi) { return wb_congested(&bdi->wb, 1 << WB_async_congested); }

inline bool bdi_cap_writeback_dirty(const backing_dev_info *bdi) {
  return !(bdi->capabilities & BDI_NO_WRITEBACK);
}
inline bool bdi_cap_account_dirty(const backing_dev_info *bdi) {
  return !(bdi->capabilities & BDI_NO_DIRTY_ACCT);
}
inline bool bdi_cap_account_writeback(const backing_dev_info *bdi) {
  return !(bdi->capabilities & (BDI_NO_WB_ACCT | BDI_NO_WRITEBACK));
}

// The device an inode writes back through: its super block's, or for a
// block device's own inode the device's queue's.
inline backing_dev_info *inode_to_bdi(inode *inode) {
  if (!inode)
    return &noop_backing_dev_info;
  super_block *sb = inode->i_sb;
  if (!sb || !sb->s_bdi)
    return &noop_backing_dev_info;
  if (unlikely(sb_is_blkdev_sb(sb)))
    return I_BDEV(inode)->bd_bdi;
  return sb->s_bdi;
}
// The device behind a mapping: the no-op device without a host, else the
// host's.
inline backing_dev_info *mapping_bdi(address_space *mapping) {
  return mapping->host ? inode_to_bdi(mapping->host) : &noop_backing_dev_info;
}
inline bool mapping_cap_writeback_dirty(address_space *mapping) {
  return bdi_cap_writeback_dirty(mapping_bdi(mapping));
}
inline bool mapping_cap_account_dirty(address_space *mapping) {
  return bdi_cap_account_dirty(mapping_bdi(mapping));
}
inline bool wb_has_dirty_io(const bdi_writeback *wb) { return wb->state & (1ul << WB_has_dirty_io); }

inline s64 wb_stat(const bdi_writeback *wb, wb_stat_item item) { return wb->stat[item] < 0 ? 0 : wb->stat[item]; }
// Call with interrupts masked.
inline void __add_wb_stat(bdi_writeback *wb, wb_stat_item item, s64 amount) { wb->stat[item] += amount; }
void inc_wb_stat(bdi_writeback *wb, wb_stat_item item);
void dec_wb_stat(bdi_writeback *wb, wb_stat_item item);

// The sysfs attribute files of a registered device: show fills buf (at most
// a page) and returns its length; store parses buf and returns count or an
// error.
ssize_t read_ahead_kb_show(backing_dev_info *bdi, char *buf);
ssize_t read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t min_ratio_show(backing_dev_info *bdi, char *buf);
ssize_t min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t max_ratio_show(backing_dev_info *bdi, char *buf);
ssize_t max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t stable_pages_required_show(backing_dev_info *bdi, char *buf);
// The debugfs "stats" file of a device.
int bdi_debug_stats_show(seq_file *m, void *v);
// The handler of the read-only vm setting "nr_pdflush_threads".
proc_handler pdflush_proc_obsolete;

}  // namespace zavik

// Dirty pages and their writeback: moving pages between clean, dirty and
// under writeback with the tags and counters kept in step, writing the dirty
// pages of a mapping, and the dirty limits and throttling that keep dirty
// memory bounded.
#pragma once

#include <zavik/fs.h>
#include <zavik/sysctl.h>
#include <zavik/types.h>

namespace zavik {

struct backing_dev_info;
struct bdi_writeback;
struct page;
struct pglist_data;
struct super_block;

enum writeback_sync_modes : int {
  WB_SYNC_NONE = 0,  // write what can be written without waiting
  WB_SYNC_ALL = 1,   // data integrity: wait on writeback, write everything
};

// Why writeback was started.
enum wb_reason : int {
  WB_REASON_BACKGROUND,
  WB_REASON_VMSCAN,
  WB_REASON_SYNC,
  WB_REASON_PERIODIC,
  WB_REASON_LAPTOP_TIMER,
  WB_REASON_FREE_MORE_MEM,
  WB_REASON_FS_FREE_SPACE,
  WB_REASON_FORKER_THREAD,
};

struct writeback_control {
  long nr_to_write;    // pages still to write
  long pages_skipped;  // pages redirtied instead of written
  loff_t range_start;  // bytes, inclusive; 0..LLONG_MAX is the whole file
  loff_t range_end;
  writeback_sync_modes sync_mode;
  unsigned for_periodic : 1;  // periodic flush
  unsigned for_background : 1;
  unsigned tagged_writepages : 1;
  unsigned for_reclaim : 1;
  unsigned range_cyclic : 1;  // from writeback_index, range ignored
  unsigned for_sync : 1;
};

// A write function's "not written, still locked" result.
inline constexpr int WRITEPAGE_ACTIVATE = 0x80000;

// ---- Dirtying and cleaning pages -------------------------------------------------

int set_page_dirty(page *p);
int set_page_dirty_lock(page *p);
int __set_page_dirty_nobuffers(page *p);
int __set_page_dirty_no_writeback(page *p);
void account_page_dirtied(page *p, address_space *mapping);
void account_page_redirty(page *p);
void account_page_cleaned(page *p, address_space *mapping, bdi_writeback *wb);
int redirty_page_for_writepage(writeback_control *wbc, page *p);
void cancel_dirty_page(page *p);
int clear_page_dirty_for_io(page *p);
int __test_set_page_writeback(page *p, bool keep_write);
inline int test_set_page_writeback(page *p) { return __test_set_page_writeback(p, false); }
inline void set_page_writeback(page *p) { (void)test_set_page_writeback(p); }
inline void set_page_writeback_keepwrite(page *p) { (void)__test_set_page_writeback(p, true); }
int test_clear_page_writeback(page *p);
void wait_for_stable_page(page *p);

// ---- Writing a mapping -------------------------------------------------------------

using writepage_t = int (*)(page *p, writeback_control *wbc, void *data);
void tag_pages_for_writeback(address_space *mapping, pgoff_t start, pgoff_t end);
int write_cache_pages(address_space *mapping, writeback_control *wbc, writepage_t writepage, void *data);
int generic_writepages(address_space *mapping, writeback_control *wbc);
int do_writepages(address_space *mapping, writeback_control *wbc);
int write_one_page(page *p);

// ---- Dirty limits and throttling ------------------------------------------------------

// The vm settings.
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;  // centiseconds
extern unsigned int dirty_expire_interval;     // centiseconds
extern int laptop_mode;                        // jiffies; 0 off
extern int block_dump;
extern int dirty_ratelimit_pages;  // pages dirtied between two throttle checks
// Pages dirtied by exited tasks since their last throttle check, charged to
// the next task that dirties pages.
extern long exited_dirtied_pages;

void balance_dirty_pages_ratelimited(address_space *mapping);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
bool node_dirty_ok(pglist_data *pgdat);
unsigned long wb_calc_thresh(bdi_writeback *wb, unsigned long thresh);
bool wb_over_bg_thresh(bdi_writeback *wb);
void wb_update_bandwidth(bdi_writeback *wb, unsigned long start_time);
void wb_writeout_inc(bdi_writeback *wb);
int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
void writeback_set_ratelimit();
void laptop_io_completion(backing_dev_info *info);
void laptop_sync_completion();
void laptop_mode_timer_fn(unsigned long data);
void page_writeback_init();
int page_writeback_cpu_online(unsigned int cpu);

// The position ratio polynomial (fixed point, 1024 = 1.0) of the throttle.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);

// The /proc/sys/vm handlers of the dirty settings.
proc_handler dirty_background_ratio_handler;
proc_handler dirty_background_bytes_handler;
proc_handler dirty_ratio_handler;
proc_handler dirty_bytes_handler;
proc_handler dirty_writeback_centisecs_handler;

// ---- The VFS side: inodes with dirty pages and the flusher ----------------------------

// __mark_inode_dirty flags: the inode itself, its data-sync part, its pages.
inline constexpr int I_DIRTY_SYNC = 1;
inline constexpr int I_DIRTY_DATASYNC = 2;
inline constexpr int I_DIRTY_PAGES = 4;
inline constexpr int I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
// __mark_inode_dirty and mark_inode_dirty: in <zavik/fs.h>.
void sb_mark_inode_writeback(inode *inode);
void sb_clear_inode_writeback(inode *inode);
void wb_start_background_writeback(bdi_writeback *wb);
// The flusher of a device's writeback record (its delayed work): queued
// requests, then background writeback over the threshold, then data older
// than dirty_expire_interval.
void wb_workfn(work_struct *work);
void wb_start_writeback(bdi_writeback *wb, long nr_pages, bool range_cyclic, wb_reason reason);
void wakeup_flusher_threads(long nr_pages, wb_reason reason);
// Writes the super block's dirty inodes through its device's flusher, up
// to nr pages (all dirty ones), waiting for the pass; the caller holds
// s_umount. The try forms take s_umount themselves and skip a busy device.
void writeback_inodes_sb(super_block *sb, wb_reason reason);
void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason);
bool try_to_writeback_inodes_sb(super_block *sb, wb_reason reason);
bool try_to_writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason);
// Data-integrity writeback of every inode of the super block, then a wait
// for all its pages under writeback.
void sync_inodes_sb(super_block *sb);
// One inode with the caller's control, or its metadata only.
int sync_inode(inode *inode, writeback_control *wbc);
int sync_inode_metadata(inode *inode, int wait);
// Sleeps while the inode is being written (ISTATE_SYNC).
void inode_wait_for_writeback(inode *inode);
// Takes the inode off its device's writeback lists (eviction).
void inode_io_list_del(inode *inode);
// Lazily dirtied time stamps are written at least this often (seconds).
extern unsigned int dirtytime_expire_interval;
proc_handler dirtytime_interval_handler;

}  // namespace zavik

// Inode writeback: dirty inodes wait on their device's writeback record
// (b_dirty in dirtying order, b_dirty_time for time stamps only), the
// flusher moves the expired ones to b_io and writes them, oldest first,
// alongside the requests queued for it (sync, explicit starts, memory
// pressure); single inodes are written in place for callers that need them
// now; lazily dirtied time stamps are written at least every
// dirtytime_expire_interval seconds.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/vmstat.h>
#include <zavik/wait_bit.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

namespace zavik {

unsigned int dirtytime_expire_interval = 12 * 60 * 60;

namespace {

// Counts the issuer and each queued request; the issuer sleeps on the
// device's writeback queue until all are finished.
struct wb_completion {
  atomic_t cnt;
};

// A request for the flusher.
struct wb_writeback_work {
  long nr_pages;
  super_block *sb;
  writeback_sync_modes sync_mode;
  bool tagged_writepages;
  bool for_kupdate;
  bool range_cyclic;
  bool for_background;
  bool for_sync;
  bool auto_free;
  wb_reason reason;
  list_head list;
  wb_completion *done;
};

// Pages written per inode before the next one gets its turn.
constexpr long MAX_WRITEBACK_PAGES = 1024;
constexpr long LONG_MAX_PAGES = static_cast<long>(~0ul >> 1);

// The lazy-time work on the system queue, set up at start-up.
void wakeup_dirtytime_writeback(work_struct *w);
delayed_work dirtytime_work;
bool dirtytime_work_ready;

unsigned long dirtytime_ticks() { return static_cast<unsigned long>(dirtytime_expire_interval) * HZ; }

const char *bdi_dev_name(const backing_dev_info *bdi) {
  if (bdi->dev)
    return dev_name(bdi->dev);
  return bdi->name ? bdi->name : "(unknown)";
}

bdi_writeback *inode_to_wb(inode *inode) { return &inode_to_bdi(inode)->wb; }

// All dirty file pages and dirty inodes: what a pass without a page count
// may write.
long get_nr_dirty_pages() {
  return static_cast<long>(global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS)) +
         get_nr_dirty_inodes();
}

// The record got its first inode on b_dirty, b_io or b_more_io.
bool wb_io_lists_populated(bdi_writeback *wb) {
  if (wb_has_dirty_io(wb))
    return false;
  set_bit(WB_has_dirty_io, &wb->state);
  WARN_ON_ONCE(!wb->avg_write_bandwidth);
  wb->bdi->tot_write_bandwidth += static_cast<long>(wb->avg_write_bandwidth);
  return true;
}

void wb_io_lists_depopulated(bdi_writeback *wb) {
  if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
    clear_bit(WB_has_dirty_io, &wb->state);
    wb->bdi->tot_write_bandwidth -= static_cast<long>(wb->avg_write_bandwidth);
    WARN_ON_ONCE(wb->bdi->tot_write_bandwidth < 0);
  }
}

// Moves the inode to the head of head: whether that made the record's
// first dirty I/O.
bool inode_io_list_move_locked(inode *inode, bdi_writeback *wb, list_head *head) {
  list_move(&inode->i_io_list, head);
  if (head != &wb->b_dirty_time)
    return wb_io_lists_populated(wb);
  wb_io_lists_depopulated(wb);
  return false;
}

// Back to b_dirty, keeping it in time order: an inode older than the
// newest there counts as dirtied now.
void redirty_tail(inode *inode, bdi_writeback *wb) {
  irq_save_guard guard;
  if (!list_empty(&wb->b_dirty)) {
    struct inode *newest = list_first_entry(&wb->b_dirty, struct inode, i_io_list);
    if (time_before(inode->dirtied_when, newest->dirtied_when))
      inode->dirtied_when = jiffies;
  }
  (void)inode_io_list_move_locked(inode, wb, &wb->b_dirty);
  inode->i_state &= ~ISTATE_SYNC_QUEUED;
}

void requeue_io(inode *inode, bdi_writeback *wb) {
  irq_save_guard guard;
  (void)inode_io_list_move_locked(inode, wb, &wb->b_more_io);
}

void inode_io_list_del_locked(inode *inode, bdi_writeback *wb) {
  inode->i_state &= ~ISTATE_SYNC_QUEUED;
  list_del_init(&inode->i_io_list);
  wb_io_lists_depopulated(wb);
}

void inode_sync_complete(inode *inode) {
  inode->i_state &= ~ISTATE_SYNC;
  inode_add_lru(inode);
  wake_up_bit(&inode->i_state, 7);
}

// ---- Requests ----------------------------------------------------------------------------

void finish_writeback_work(bdi_writeback *wb, wb_writeback_work *work) {
  wb_completion *done = work->done;
  if (work->auto_free)
    kfree(work);
  if (done && atomic_dec_and_test(&done->cnt))
    wake_up_all(&wb->bdi->wb_waitq);
}

void wb_queue_work(bdi_writeback *wb, wb_writeback_work *work) {
  if (work->done)
    atomic_inc(&work->done->cnt);
  bool queued = false;
  {
    bh_guard guard;
    if (test_bit(WB_registered, &wb->state)) {
      list_add_tail(&work->list, &wb->work_list);
      (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
      queued = true;
    }
  }
  if (!queued)
    finish_writeback_work(wb, work);
}

// Drops the issuer's count and sleeps until every queued request is done.
void wb_wait_for_completion(backing_dev_info *bdi, wb_completion *done) {
  atomic_dec(&done->cnt);
  wait_event(bdi->wb_waitq, !atomic_read(&done->cnt));
}

wb_writeback_work *get_next_work_item(bdi_writeback *wb) {
  bh_guard guard;
  if (list_empty(&wb->work_list))
    return nullptr;
  wb_writeback_work *work = list_first_entry(&wb->work_list, wb_writeback_work, list);
  list_del_init(&work->list);
  return work;
}

void wb_wakeup(bdi_writeback *wb) {
  bh_guard guard;
  if (test_bit(WB_registered, &wb->state))
    (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

// ---- Selecting inodes ----------------------------------------------------------------------

// Moves the inodes of src dirtied before the cut-off (oldest first) to the
// head of dst, each super block's inodes together. The number moved.
int move_expired_inodes(list_head *src, list_head *dst, unsigned long mark, unsigned long dirtied_before) {
  LIST_HEAD(tmp);
  int moved = 0;
  bool do_sb_sort = false;
  super_block *sb = nullptr;
  while (!list_empty(src)) {
    inode *in = list_last_entry(src, inode, i_io_list);
    // One dirtied "after now" is from before a wrap of the tick count.
    if (time_after(in->dirtied_when, dirtied_before) && !time_after(in->dirtied_when, jiffies))
      break;
    list_move(&in->i_io_list, &tmp);
    moved++;
    if (mark)
      in->i_state |= mark;
    in->i_state |= ISTATE_SYNC_QUEUED;
    if (sb_is_blkdev_sb(in->i_sb))
      continue;
    if (sb && sb != in->i_sb)
      do_sb_sort = true;
    sb = in->i_sb;
  }
  if (!do_sb_sort) {
    list_splice(&tmp, dst);
    return moved;
  }
  while (!list_empty(&tmp)) {
    sb = list_last_entry(&tmp, inode, i_io_list)->i_sb;
    list_head *pos, *n;
    for (pos = tmp.prev, n = pos->prev; pos != &tmp; pos = n, n = pos->prev) {
      inode *in = list_entry(pos, inode, i_io_list);
      if (in->i_sb == sb)
        list_move(&in->i_io_list, dst);
    }
  }
  return moved;
}

void queue_io(bdi_writeback *wb, wb_writeback_work *work, unsigned long dirtied_before) {
  irq_save_guard guard;
  list_splice_init(&wb->b_more_io, &wb->b_io);
  int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, 0, dirtied_before);
  unsigned long time_cutoff = work->for_sync ? dirtied_before : jiffies - dirtytime_ticks();
  moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, ISTATE_DIRTY_TIME_EXPIRED, time_cutoff);
  if (moved)
    (void)wb_io_lists_populated(wb);
}

// ---- Writing one inode ------------------------------------------------------------------------

int write_inode(inode *inode, writeback_control *wbc) {
  const super_operations *op = inode->i_sb->s_op;
  if (op && op->write_inode && !is_bad_inode(inode))
    return op->write_inode(inode, wbc);
  return 0;
}

// Writes the pages and metadata of an inode marked ISTATE_SYNC; the first
// error.
int __writeback_single_inode(inode *inode, writeback_control *wbc) {
  address_space *mapping = inode->i_mapping;
  WARN_ON(!(inode->i_state & ISTATE_SYNC));
  int ret = do_writepages(mapping, wbc);
  if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
    int err = filemap_fdatawait(mapping);
    if (!ret)
      ret = err;
  }
  unsigned long dirty = inode->i_state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
  if (inode->i_state & ISTATE_DIRTY_TIME) {
    if ((dirty & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) || wbc->sync_mode == WB_SYNC_ALL ||
        (inode->i_state & ISTATE_DIRTY_TIME_EXPIRED) ||
        time_after(jiffies, inode->dirtied_time_when + dirtytime_ticks())) {
      dirty |= ISTATE_DIRTY_TIME | ISTATE_DIRTY_TIME_EXPIRED;
    }
  } else {
    inode->i_state &= ~ISTATE_DIRTY_TIME_EXPIRED;
  }
  inode->i_state &= ~dirty;
  if (mapping_tagged(mapping, TAG_DIRTY))
    inode->i_state |= ISTATE_DIRTY_PAGES;
  // The time stamps go out with the metadata.
  if (dirty & ISTATE_DIRTY_TIME)
    mark_inode_dirty_sync(inode);
  if (dirty & ~ISTATE_DIRTY_PAGES) {
    int err = write_inode(inode, wbc);
    if (!ret)
      ret = err;
  }
  return ret;
}

// One inode outside the flusher.
int writeback_single_inode(inode *inode, writeback_control *wbc) {
  if (!inode->i_count)
    WARN_ON(!(inode->i_state & (ISTATE_WILL_FREE | ISTATE_FREEING)));
  else
    WARN_ON(inode->i_state & ISTATE_WILL_FREE);
  if (inode->i_state & ISTATE_SYNC) {
    if (wbc->sync_mode != WB_SYNC_ALL)
      return 0;
    inode_wait_for_writeback(inode);
  }
  WARN_ON(inode->i_state & ISTATE_SYNC);
  if (!(inode->i_state & ISTATE_DIRTY) &&
      (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, TAG_WRITEBACK)))
    return 0;
  inode->i_state |= ISTATE_SYNC;
  int ret = __writeback_single_inode(inode, wbc);
  if (!(inode->i_state & ISTATE_DIRTY)) {
    irq_save_guard guard;
    if (!list_empty(&inode->i_io_list))
      inode_io_list_del_locked(inode, inode_to_wb(inode));
  }
  inode_sync_complete(inode);
  return ret;
}

// Puts a written inode back where its state says, after a flusher pass.
void requeue_inode(inode *inode, bdi_writeback *wb, writeback_control *wbc) {
  if (inode->i_state & ISTATE_FREEING)
    return;
  // Dirtied again during a sync: not picked again by it.
  if ((inode->i_state & ISTATE_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
    inode->dirtied_when = jiffies;
  if (wbc->pages_skipped) {
    redirty_tail(inode, wb);
    return;
  }
  if (mapping_tagged(inode->i_mapping, TAG_DIRTY)) {
    if (wbc->nr_to_write <= 0)
      requeue_io(inode, wb);  // the budget ran out: more in a later pass
    else
      redirty_tail(inode, wb);  // blocked: not retried at once
  } else if (inode->i_state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES)) {
    redirty_tail(inode, wb);
  } else if (inode->i_state & ISTATE_DIRTY_TIME) {
    irq_save_guard guard;
    inode->dirtied_when = jiffies;
    (void)inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
    inode->i_state &= ~ISTATE_SYNC_QUEUED;
  } else {
    irq_save_guard guard;
    inode_io_list_del_locked(inode, wb);
  }
}

long writeback_chunk_size(bdi_writeback *wb, wb_writeback_work *work) {
  if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
    return LONG_MAX_PAGES;
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  long pages = min(static_cast<long>(wb->avg_write_bandwidth / 2), static_cast<long>(dirty / 8));
  pages = min(pages, work->nr_pages);
  return round_down(pages + MAX_WRITEBACK_PAGES, MAX_WRITEBACK_PAGES);
}

// Sleeps until the inode's writeback ends.
void inode_sleep_on_writeback(inode *inode) {
  if (inode->i_state & ISTATE_SYNC)
    (void)wait_on_bit(&inode->i_state, 7, TASK_UNINTERRUPTIBLE);
}

// Writes the inodes of sb at the tail of b_io; pages written plus inodes
// cleaned.
// After progress a pass returns every 100 ms at the latest, so that the
// caller re-evaluates its limits, or once its pages are written.
bool pass_done(long wrote, unsigned long start_time, const wb_writeback_work *work) {
  return wrote && (time_is_before_jiffies(start_time + HZ / 10) || work->nr_pages <= 0);
}

long writeback_sb_inodes(super_block *sb, bdi_writeback *wb, wb_writeback_work *work) {
  writeback_control wbc = {};
  wbc.sync_mode = work->sync_mode;
  wbc.tagged_writepages = work->tagged_writepages;
  wbc.for_periodic = work->for_kupdate;
  wbc.for_background = work->for_background;
  wbc.for_sync = work->for_sync;
  wbc.range_cyclic = work->range_cyclic;
  wbc.range_start = 0;
  wbc.range_end = LLONG_MAX_OFFSET;
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode *in = list_last_entry(&wb->b_io, inode, i_io_list);
    if (in->i_sb != sb) {
      if (work->sb) {
        redirty_tail(in, wb);
        continue;
      }
      break;  // the next super block is the domain writer's
    }
    if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
      redirty_tail(in, wb);
      continue;
    }
    if (in->i_state & ISTATE_SYNC) {
      if (wbc.sync_mode != WB_SYNC_ALL) {
        requeue_io(in, wb);
        continue;
      }
      inode_sleep_on_writeback(in);
      continue;
    }
    in->i_state |= ISTATE_SYNC;
    __iget(in);
    long write_chunk = writeback_chunk_size(wb, work);
    wbc.nr_to_write = write_chunk;
    wbc.pages_skipped = 0;
    // Errors stay in the mapping for the file's next sync.
    (void)__writeback_single_inode(in, &wbc);
    work->nr_pages -= write_chunk - wbc.nr_to_write;
    wrote += write_chunk - wbc.nr_to_write;
    if (need_resched()) {
      blk_flush_plug(current);
      cond_resched();
    }
    if (!(in->i_state & ISTATE_DIRTY))
      wrote++;
    requeue_inode(in, wb, &wbc);
    inode_sync_complete(in);
    iput(in);
    if (pass_done(wrote, start_time, work))
      break;
  }
  return wrote;
}

// Writes b_io super block by super block; busy super blocks wait.
long __writeback_inodes_wb(bdi_writeback *wb, wb_writeback_work *work) {
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode *in = list_last_entry(&wb->b_io, inode, i_io_list);
    super_block *sb = in->i_sb;
    if (!trylock_super(sb)) {
      redirty_tail(in, wb);
      continue;
    }
    wrote += writeback_sb_inodes(sb, wb, work);
    up_read(&sb->s_umount);
    if (pass_done(wrote, start_time, work))
      break;
  }
  return wrote;
}

// Runs one request: the pages written.
long wb_writeback(bdi_writeback *wb, wb_writeback_work *work) {
  unsigned long wb_start = jiffies;
  long nr_pages = work->nr_pages;
  unsigned long dirtied_before = jiffies;
  long progress;
  blk_plug plug;
  blk_start_plug(&plug);
  for (;;) {
    if (work->nr_pages <= 0)
      break;
    // Periodic and background passes make way for queued requests.
    if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
      break;
    if (work->for_background && !wb_over_bg_thresh(wb))
      break;
    if (work->for_kupdate)
      dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
    else if (work->for_background)
      dirtied_before = jiffies;
    if (list_empty(&wb->b_io))
      queue_io(wb, work, dirtied_before);
    if (work->sb)
      progress = writeback_sb_inodes(work->sb, wb, work);
    else
      progress = __writeback_inodes_wb(wb, work);
    wb_update_bandwidth(wb, wb_start);
    if (progress)
      continue;
    if (list_empty(&wb->b_more_io))
      break;
    // Nothing could be written: wait for the oldest inode in the way.
    inode *in = list_last_entry(&wb->b_more_io, inode, i_io_list);
    inode_sleep_on_writeback(in);
  }
  blk_finish_plug(&plug);
  return nr_pages - work->nr_pages;
}

long wb_check_background_flush(bdi_writeback *wb) {
  if (!wb_over_bg_thresh(wb))
    return 0;
  wb_writeback_work work = {};
  work.nr_pages = LONG_MAX_PAGES;
  work.sync_mode = WB_SYNC_NONE;
  work.for_background = true;
  work.range_cyclic = true;
  work.reason = WB_REASON_BACKGROUND;
  return wb_writeback(wb, &work);
}

long wb_check_old_data_flush(bdi_writeback *wb) {
  if (!dirty_writeback_interval)
    return 0;
  unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
  if (time_before(jiffies, expired))
    return 0;
  wb->last_old_flush = jiffies;
  long nr_pages = get_nr_dirty_pages();
  if (!nr_pages)
    return 0;
  wb_writeback_work work = {};
  work.nr_pages = nr_pages;
  work.sync_mode = WB_SYNC_NONE;
  work.for_kupdate = true;
  work.range_cyclic = true;
  work.reason = WB_REASON_PERIODIC;
  return wb_writeback(wb, &work);
}

long wb_do_writeback(bdi_writeback *wb) {
  long wrote = 0;
  set_bit(WB_writeback_running, &wb->state);
  while (wb_writeback_work *work = get_next_work_item(wb)) {
    wrote += wb_writeback(wb, work);
    finish_writeback_work(wb, work);
  }
  wrote += wb_check_old_data_flush(wb);
  wrote += wb_check_background_flush(wb);
  clear_bit(WB_writeback_running, &wb->state);
  return wrote;
}

void wakeup_dirtytime_writeback(work_struct *) {
  rcu_read_lock();
  backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (!list_empty(&bdi->wb.b_dirty_time))
      wb_wakeup(&bdi->wb);
  }
  rcu_read_unlock();
  (void)schedule_delayed_work(&dirtytime_work, dirtytime_ticks());
}

// Queues a request for sb's device and waits for it.
void __writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason, bool skip_if_busy) {
  backing_dev_info *bdi = sb->s_bdi;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  if (!bdi || bdi == &noop_backing_dev_info || !wb_has_dirty_io(&bdi->wb))
    return;
  if (skip_if_busy && test_bit(WB_writeback_running, &bdi->wb.state))
    return;
  wb_completion done = {};
  atomic_set(&done.cnt, 1);
  wb_writeback_work work = {};
  work.sb = sb;
  work.sync_mode = WB_SYNC_NONE;
  work.tagged_writepages = true;
  work.done = &done;
  work.nr_pages = static_cast<long>(min(nr, static_cast<unsigned long>(LONG_MAX_PAGES)));
  work.reason = reason;
  wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
}

// Waits for the pages under writeback of the inodes that had some when
// the sync began.
void wait_sb_inodes(super_block *sb) {
  LIST_HEAD(sync_list);
  mutex_lock(&sb->s_sync_lock);
  {
    irq_save_guard guard;
    list_splice_init(&sb->s_inodes_wb, &sync_list);
  }
  for (;;) {
    inode *in;
    {
      irq_save_guard guard;
      if (list_empty(&sync_list))
        break;
      in = list_first_entry(&sync_list, inode, i_wb_list);
      list_move_tail(&in->i_wb_list, &sb->s_inodes_wb);
    }
    address_space *mapping = in->i_mapping;
    if (!mapping_tagged(mapping, TAG_WRITEBACK))
      continue;
    if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
      continue;
    __iget(in);
    // The error stays for the file's fsync.
    filemap_fdatawait_keep_errors(mapping);
    cond_resched();
    iput(in);
  }
  mutex_unlock(&sb->s_sync_lock);
}

}  // namespace

// ---- Marking dirty ------------------------------------------------------------------------------

void __mark_inode_dirty(inode *inode, int flags) {
  unsigned long f = static_cast<unsigned long>(flags);
  super_block *sb = inode->i_sb;
  if (f & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME)) {
    if (sb->s_op && sb->s_op->dirty_inode)
      sb->s_op->dirty_inode(inode, flags);
  }
  constexpr unsigned long META = ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC;
  if (f & META)
    f &= ~ISTATE_DIRTY_TIME;
  bool dirtytime = f & ISTATE_DIRTY_TIME;
  auto nothing_new = [&] {
    return (inode->i_state & f) == f || (dirtytime && (inode->i_state & META));
  };
  if (nothing_new())
    return;
  if (block_dump && !(inode->i_ino == 0 && sb_is_blkdev_sb(sb))) {
    const char *name = "?";
    if (!hlist_empty(&inode->i_dentry)) {
      dentry *d = hlist_entry(inode->i_dentry.first, dentry, d_u.d_alias);
      name = reinterpret_cast<const char *>(d->d_name.name);
    }
    printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current), inode->i_ino, name,
             sb->s_id);
  }
  irq_save_guard guard;
  if (nothing_new())
    return;
  unsigned long was_dirty = inode->i_state & (META | ISTATE_DIRTY_PAGES);
  if (f & META)
    inode->i_state &= ~ISTATE_DIRTY_TIME;
  inode->i_state |= f;
  // The flusher has it queued and requeues it by its new state.
  if (inode->i_state & ISTATE_SYNC_QUEUED)
    return;
  // New inodes join the lists when they are hashed; freed ones never again.
  if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
    return;
  if (inode->i_state & ISTATE_FREEING)
    return;
  // Already dirty: it keeps its place, and b_dirty its time order.
  if (was_dirty)
    return;
  backing_dev_info *bdi = inode_to_bdi(inode);
  bdi_writeback *wb = &bdi->wb;
  WARN(bdi_cap_writeback_dirty(bdi) && !test_bit(WB_registered, &wb->state), "bdi-%s not registered\n",
       bdi_dev_name(bdi));
  inode->dirtied_when = jiffies;
  if (dirtytime)
    inode->dirtied_time_when = jiffies;
  list_head *dirty_list = (inode->i_state & (META | ISTATE_DIRTY_PAGES)) ? &wb->b_dirty : &wb->b_dirty_time;
  bool wakeup_bdi = inode_io_list_move_locked(inode, wb, dirty_list);
  // The flusher is woken with interrupts on again: its bottom-half guard
  // must not be released with them off.
  guard.unlock();
  if (bdi_cap_writeback_dirty(bdi) && wakeup_bdi)
    wb_wakeup_delayed(wb);
}

void inode_io_list_del(inode *inode) {
  irq_save_guard guard;
  if (!list_empty(&inode->i_io_list))
    inode_io_list_del_locked(inode, inode_to_wb(inode));
  else
    inode->i_state &= ~ISTATE_SYNC_QUEUED;
}

void sb_mark_inode_writeback(inode *inode) {
  super_block *sb = inode->i_sb;
  irq_save_guard guard;
  if (list_empty(&inode->i_wb_list))
    list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
}

void sb_clear_inode_writeback(inode *inode) {
  irq_save_guard guard;
  if (!list_empty(&inode->i_wb_list))
    list_del_init(&inode->i_wb_list);
}

// ---- Starting writeback ----------------------------------------------------------------------------

void wb_start_background_writeback(bdi_writeback *wb) { wb_wakeup(wb); }

void wb_start_writeback(bdi_writeback *wb, long nr_pages, bool range_cyclic, wb_reason reason) {
  if (!wb_has_dirty_io(wb))
    return;
  auto *work = static_cast<wb_writeback_work *>(kzalloc(sizeof(wb_writeback_work), GFP_NOWAIT | __GFP_NOWARN));
  if (!work) {
    // The flusher still runs its periodic and background passes.
    wb_wakeup(wb);
    return;
  }
  work->sync_mode = WB_SYNC_NONE;
  work->nr_pages = nr_pages;
  work->range_cyclic = range_cyclic;
  work->reason = reason;
  work->auto_free = true;
  wb_queue_work(wb, work);
}

void wb_workfn(work_struct *work) {
  bdi_writeback *wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
  set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
  current->flags |= PF_SWAPWRITE;
  if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
    do {
      (void)wb_do_writeback(wb);
    } while (!list_empty(&wb->work_list));
  } else {
    // Without a worker of its own: a bounded pass keeps reclaim going.
    wb_writeback_work w = {};
    w.nr_pages = MAX_WRITEBACK_PAGES;
    w.sync_mode = WB_SYNC_NONE;
    w.range_cyclic = true;
    w.reason = WB_REASON_FORKER_THREAD;
    blk_plug plug;
    blk_start_plug(&plug);
    if (list_empty(&wb->b_io))
      queue_io(wb, &w, jiffies);
    (void)__writeback_inodes_wb(wb, &w);
    blk_finish_plug(&plug);
  }
  if (!list_empty(&wb->work_list))
    wb_wakeup(wb);
  else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
    wb_wakeup_delayed(wb);
  current->flags &= ~PF_SWAPWRITE;
}

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
  // Progress is expected now: what this task has plugged goes out first.
  if (blk_needs_flush_plug(current))
    blk_schedule_flush_plug(current);
  if (!nr_pages)
    nr_pages = get_nr_dirty_pages();
  rcu_read_lock();
  backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (wb_has_dirty_io(&bdi->wb))
      wb_start_writeback(&bdi->wb, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

// ---- Super blocks and single inodes --------------------------------------------------------------

void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason) {
  __writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(super_block *sb, wb_reason reason) {
  writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

bool try_to_writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason) {
  if (!down_read_trylock(&sb->s_umount))
    return false;
  __writeback_inodes_sb_nr(sb, nr, reason, true);
  up_read(&sb->s_umount);
  return true;
}

bool try_to_writeback_inodes_sb(super_block *sb, wb_reason reason) {
  return try_to_writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

void sync_inodes_sb(super_block *sb) {
  backing_dev_info *bdi = sb->s_bdi;
  if (!bdi || bdi == &noop_backing_dev_info)
    return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  wb_completion done = {};
  atomic_set(&done.cnt, 1);
  wb_writeback_work work = {};
  work.sb = sb;
  work.sync_mode = WB_SYNC_ALL;
  work.nr_pages = LONG_MAX_PAGES;
  work.range_cyclic = false;
  work.done = &done;
  work.reason = WB_REASON_SYNC;
  work.for_sync = true;
  wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
  wait_sb_inodes(sb);
}

int write_inode_now(inode *inode, int sync) {
  writeback_control wbc = {};
  wbc.nr_to_write = LONG_MAX_PAGES;
  wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.range_start = 0;
  wbc.range_end = LLONG_MAX_OFFSET;
  // A device that writes nothing back gets the metadata only.
  if (!mapping_cap_writeback_dirty(inode->i_mapping))
    wbc.nr_to_write = 0;
  return writeback_single_inode(inode, &wbc);
}

int sync_inode(inode *inode, writeback_control *wbc) { return writeback_single_inode(inode, wbc); }

int sync_inode_metadata(inode *inode, int wait) {
  writeback_control wbc = {};
  wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.nr_to_write = 0;  // metadata only
  return sync_inode(inode, &wbc);
}

// ---- Lazy time --------------------------------------------------------------------------------

int __init start_dirtytime_writeback() {
  INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
  dirtytime_work_ready = true;
  (void)schedule_delayed_work(&dirtytime_work, dirtytime_ticks());
  return 0;
}
device_initcall(start_dirtytime_writeback);

int dirtytime_interval_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write && dirtytime_work_ready)
    (void)mod_delayed_work(system_wq, &dirtytime_work, 0);
  return ret;
}

}  // namespace zavik

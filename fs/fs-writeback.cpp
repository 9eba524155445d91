// The file layer's side of page writeback: inodes with dirty pages queued
// on their device's writeback record, the super block's list of inodes with
// pages under writeback, and the requests that start the flusher.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/bottom_half.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/writeback.h>

namespace zavik {

void __mark_inode_dirty(inode *inode, int flags) {
  flags &= I_DIRTY;
  if ((inode->i_state & static_cast<unsigned long>(flags)) == static_cast<unsigned long>(flags))
    return;
  bool was_dirty = inode->i_state & static_cast<unsigned long>(I_DIRTY);
  inode->i_state |= static_cast<unsigned long>(flags);
  // New inodes join the lists when they are hashed; freed ones never again.
  if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING))
    return;
  if (was_dirty)
    return;
  backing_dev_info *bdi = inode_to_bdi(inode);
  bdi_writeback *wb = &bdi->wb;
  bool wakeup_bdi = false;
  {
    irq_save_guard guard;
    inode->dirtied_when = jiffies;
    list_move(&inode->i_io_list, &wb->b_dirty);
    if (!wb_has_dirty_io(wb)) {
      set_bit(WB_has_dirty_io, &wb->state);
      bdi->tot_write_bandwidth += static_cast<long>(wb->avg_write_bandwidth);
      wakeup_bdi = bdi_cap_writeback_dirty(bdi);
    }
  }
  if (wakeup_bdi)
    wb_wakeup_delayed(wb);
}

int write_inode_now(inode *inode, int sync) {
  address_space *mapping = inode->i_mapping;
  int ret = 0;
  if (mapping_cap_writeback_dirty(mapping))
    ret = sync ? filemap_write_and_wait(mapping) : filemap_fdatawrite(mapping);
  if (!mapping_tagged(mapping, TAG_DIRTY))
    inode->i_state &= ~ISTATE_DIRTY_PAGES;
  unsigned long dirty = inode->i_state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME);
  inode->i_state &= ~dirty;
  if (dirty && inode->i_sb->s_op && inode->i_sb->s_op->write_inode) {
    writeback_control wbc = {};
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_end = LLONG_MAX_OFFSET;
    int err = inode->i_sb->s_op->write_inode(inode, &wbc);
    if (!ret)
      ret = err;
  }
  if (!(inode->i_state & ISTATE_DIRTY) && !list_empty(&inode->i_io_list))
    list_del_init(&inode->i_io_list);
  return ret;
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

namespace {

// A request for the flusher: write that many pages.
struct wb_writeback_work {
  list_head list;
  long nr_pages;
  bool range_cyclic;
  wb_reason reason;
};

// Pages written per inode before the next one gets its turn.
constexpr long MAX_WRITEBACK_PAGES = 1024;
// No limit on the pages of a pass.
constexpr long ALL_PAGES = static_cast<long>(~0ul >> 1);

// Runs the flusher now.
void wb_wakeup(bdi_writeback *wb) {
  bh_guard guard;
  if (test_bit(WB_registered, &wb->state))
    (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

// Writes back up to nr_pages pages of the device's dirty inodes, oldest
// first; with older_than set, only inodes dirtied before it. Returns the
// pages written. Inodes still dirty afterwards go back to the dirty list.
long writeback_inodes(bdi_writeback *wb, long nr_pages, unsigned long older_than, bool range_cyclic) {
  long wrote = 0;
  {
    irq_save_guard guard;
    list_splice_init(&wb->b_dirty, &wb->b_io);
  }
  for (;;) {
    inode *in;
    {
      irq_save_guard guard;
      if (list_empty(&wb->b_io) || wrote >= nr_pages)
        break;
      in = list_last_entry(&wb->b_io, inode, i_io_list);  // the oldest
      if (older_than && time_after(in->dirtied_when, older_than))
        break;
      // Parked while it is written; redirtying leaves it there.
      list_move(&in->i_io_list, &wb->b_more_io);
      if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
        continue;
      __iget(in);
    }
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = min(nr_pages - wrote, MAX_WRITEBACK_PAGES);
    wbc.range_cyclic = range_cyclic;
    wbc.range_end = LLONG_MAX_OFFSET;
    const long budget = wbc.nr_to_write;
    address_space *mapping = in->i_mapping;
    // An error stays in the mapping for the file's next sync.
    if (mapping_cap_writeback_dirty(mapping))
      (void)do_writepages(mapping, &wbc);
    wrote += budget - wbc.nr_to_write;
    if (!mapping_tagged(mapping, TAG_DIRTY))
      in->i_state &= ~ISTATE_DIRTY_PAGES;
    unsigned long dirty = in->i_state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME);
    in->i_state &= ~dirty;
    if (dirty && in->i_sb->s_op && in->i_sb->s_op->write_inode)
      (void)in->i_sb->s_op->write_inode(in, &wbc);
    {
      irq_save_guard guard;
      if (!(in->i_state & ISTATE_DIRTY))
        list_del_init(&in->i_io_list);
    }
    iput(in);
  }
  irq_save_guard guard;
  // What is left is older than anything dirtied meanwhile.
  list_splice_tail_init(&wb->b_more_io, &wb->b_dirty);
  list_splice_tail_init(&wb->b_io, &wb->b_dirty);
  if (list_empty(&wb->b_dirty) && wb_has_dirty_io(wb)) {
    clear_bit(WB_has_dirty_io, &wb->state);
    wb->bdi->tot_write_bandwidth -= static_cast<long>(wb->avg_write_bandwidth);
  }
  return wrote;
}

}  // namespace

void wb_start_background_writeback(bdi_writeback *wb) { wb_wakeup(wb); }

void wb_start_writeback(bdi_writeback *wb, long nr_pages, bool range_cyclic, wb_reason reason) {
  if (!wb_has_dirty_io(wb))
    return;
  auto *work = static_cast<wb_writeback_work *>(kzalloc(sizeof(wb_writeback_work), GFP_NOWAIT | __GFP_NOWARN));
  if (work) {
    work->nr_pages = nr_pages;
    work->range_cyclic = range_cyclic;
    work->reason = reason;
    irq_save_guard guard;
    list_add_tail(&work->list, &wb->work_list);
  }
  // Without a request record the flusher still runs, as for background work.
  wb_wakeup(wb);
}

void wb_workfn(work_struct *work) {
  bdi_writeback *wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
  for (;;) {
    wb_writeback_work *req;
    {
      irq_save_guard guard;
      if (list_empty(&wb->work_list))
        break;
      req = list_first_entry(&wb->work_list, wb_writeback_work, list);
      list_del(&req->list);
    }
    (void)writeback_inodes(wb, req->nr_pages, 0, req->range_cyclic);
    kfree(req);
  }
  while (wb_has_dirty_io(wb) && wb_over_bg_thresh(wb)) {
    if (!writeback_inodes(wb, MAX_WRITEBACK_PAGES, 0, true))
      break;
  }
  if (dirty_writeback_interval && wb_has_dirty_io(wb))
    (void)writeback_inodes(wb, ALL_PAGES, jiffies - msecs_to_jiffies(dirty_expire_interval * 10), true);
  if (!list_empty(&wb->work_list))
    wb_wakeup(wb);
  else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
    wb_wakeup_delayed(wb);
}

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
  // Progress is expected now: what this task has plugged goes out first.
  if (blk_needs_flush_plug(current))
    blk_schedule_flush_plug(current);
  rcu_read_lock();
  backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (wb_has_dirty_io(&bdi->wb))
      wb_start_writeback(&bdi->wb, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

// Writing the dirty inodes of one super block: each dirty inode's pages
// and metadata, without waiting (writeback_inodes_sb) or to completion
// (sync_inodes_sb).
namespace {

void writeback_sb_inodes_now(super_block *sb, int sync) {
  inode *in, *old = nullptr;
  list_for_each_entry(in, &sb->s_inodes, i_sb_list) {
    if ((in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) ||
        (!(in->i_state & ISTATE_DIRTY) && !(sync && in->i_mapping->nrpages)))
      continue;
    __iget(in);
    iput(old);
    old = in;
    (void)write_inode_now(in, sync);
  }
  iput(old);
}

}  // namespace

void writeback_inodes_sb(super_block *sb, wb_reason) {
  if (sb->s_bdi == &noop_backing_dev_info)
    return;
  writeback_sb_inodes_now(sb, 0);
}

void sync_inodes_sb(super_block *sb) {
  if (sb->s_bdi == &noop_backing_dev_info)
    return;
  writeback_sb_inodes_now(sb, 1);
}

}  // namespace zavik

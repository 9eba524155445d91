// The file layer's side of page writeback: inodes with dirty pages queued
// on their device's writeback record, the super block's list of inodes with
// pages under writeback, and the requests that start the flusher.
#include <zavik/backing-dev.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/writeback.h>

namespace zavik {

backing_dev_info *inode_to_bdi(inode *inode) {
  if (!inode)
    return &noop_backing_dev_info;
  super_block *sb = inode->i_sb;
  // FIXME: a block-device inode uses its device's queue (`I_BDEV`).
  if (!sb || !sb->s_bdi)
    return &noop_backing_dev_info;
  return sb->s_bdi;
}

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

// FIXME: both requests queue the flusher's work (`wb_workfn` on the
// "writeback" queue); until then dirty pages are written by the integrity
// paths (fsync and the data-integrity helpers), not in the background.
void wb_start_background_writeback(bdi_writeback *) {}

void wb_start_writeback(bdi_writeback *, long, bool, wb_reason) {}

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
  rcu_read_lock();
  backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (wb_has_dirty_io(&bdi->wb))
      wb_start_writeback(&bdi->wb, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

}  // namespace zavik

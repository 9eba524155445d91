// The simple file-system library's page operations, for file systems whose
// files live only in the page cache: a page never read from storage is a
// hole, and a write fills in whatever part of a new page it does not cover.
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/cacheflush.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/pagemap.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

// Zeroes [start1, end1) and [start2, end2) of a page, then flushes it.
void zero_segments(page *p, unsigned start1, unsigned end1, unsigned start2, unsigned end2) {
  char *kaddr = static_cast<char *>(kmap_atomic(p));
  if (end1 > start1)
    memset(kaddr + start1, 0, end1 - start1);
  if (end2 > start2)
    memset(kaddr + start2, 0, end2 - start2);
  kunmap_atomic(kaddr);
  flush_dcache_page(p);
}

}  // namespace

int simple_readpage(file *, page *p) {
  zero_segments(p, 0, PAGE_SIZE, 0, 0);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int simple_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **) {
  pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  page *p = grab_cache_page_write_begin(mapping, index, flags);
  if (!p)
    return -ENOMEM;
  *pagep = p;
  if (!PageUptodate(p) && len != PAGE_SIZE) {
    unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
    zero_segments(p, 0, from, from + len, PAGE_SIZE);
  }
  return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  inode *inode = mapping->host;
  loff_t last_pos = pos + copied;
  // A short copy into a new page leaves the rest of the range to zero.
  if (!PageUptodate(p)) {
    if (copied < len) {
      unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
      zero_segments(p, from + copied, from + len, 0, 0);
    }
    SetPageUptodate(p);
  }
  // The inode lock is held: no one else can change the size.
  if (last_pos > inode->i_size)
    i_size_write(inode, last_pos);
  set_page_dirty(p);
  unlock_page(p);
  put_page(p);
  return static_cast<int>(copied);
}

// ---- fsync of simple files ----

int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync) {
  inode *inode = f->f_mapping->host;
  int err = file_write_and_wait_range(f, start, end);
  if (err)
    return err;
  inode_lock(inode);
  int ret = sync_mapping_buffers(inode->i_mapping);
  // Time stamps alone do not make a data sync write the inode.
  unsigned long dirty = inode->i_state & ISTATE_DIRTY;
  if (dirty && !(datasync && !(dirty & ~ISTATE_DIRTY_TIME & ~ISTATE_DIRTY_PAGES))) {
    err = write_inode_now(inode, 1);
    if (!ret)
      ret = err;
  }
  inode_unlock(inode);
  err = file_check_and_advance_wb_err(f);
  if (!ret)
    ret = err;
  return ret;
}

int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync) {
  int err = __generic_file_fsync(f, start, end, datasync);
  if (err)
    return err;
  block_device *bdev = file_inode(f)->i_sb->s_bdev;
  if (!bdev)
    return -ENXIO;
  return blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
}

}  // namespace zavik

// Swap I/O: writing a swap-cache page to its slot and reading it back,
// through the file system for swap files it manages, or through the block
// device under the area; and the extent map of a swap file built from its
// block map.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/uio.h>
#include <zavik/writeback.h>

#include "swap_internal.h"

namespace zavik {

// Writes swap-cache pages to their slots, reads them back, and sets up the extents that map slots
// to disk pages when an area is enabled. setup_swap_extents decides the route for good: where the
// file system's own swap_activate returns 0 it sets SWP_FILE, and writing, reading and dirtying a
// page all test that flag. With the flag set they go through the swap file's address-space
// operations, otherwise through the block-device helpers or the plain dirty marking. The write
// path takes a locked page and drops the lock itself.
int swap_writepage(page *p, writeback_control *wbc) {
  // A page nobody needs in swap any more is simply kept.
  if (try_to_free_swap(p)) {
    unlock_page(p);
    return 0;
  }
  return __swap_writepage(p, wbc, nullptr);
}

// The page comes in locked. The file route finishes the write before it returns and so never uses
// end_io; that callback is for the block-device route alone.
int __swap_writepage(page *p, writeback_control *wbc, void (*end_io)(bio *)) {
  swap_info_struct *sis = page_swap_info(p);
  BUG_ON(!PageSwapCache(p));
  if (sis->flags & SWP_FILE) {
    file *swap_file = sis->swap_file;
    address_space *mapping = swap_file->f_mapping;
    kvec kv = {kmap(p), PAGE_SIZE};
    iov_iter from;
    iov_iter_kvec(&from, ITER_KVEC | WRITE, &kv, 1, PAGE_SIZE);
    file_io_control kiocb = {};
    kiocb.ki_filp = swap_file;
    // The slot number is widened before the shift, so that a slot far into the file does not
    // overflow. With 4 KiB pages slot 5 lies at byte 20480.
    kiocb.ki_pos = static_cast<loff_t>(swp_offset(swp_entry_t{p->private_data})) << PAGE_SHIFT;
    // Writeback is marked before the lock is dropped, so whoever locks the page next can see that
    // its contents are still being written.
    set_page_writeback(p);
    unlock_page(p);
    ssize_t ret = mapping->a_ops->direct_IO(&kiocb, &from);
    if (ret == static_cast<ssize_t>(PAGE_SIZE)) {
      ret = 0;
    } else {
      // Written again later: the page stays dirty in the swap cache.
      set_page_dirty(p);
      ClearPageReclaim(p);
      pr_err_ratelimited("Write error on dio swapfile (%llu)\n", static_cast<unsigned long long>(kiocb.ki_pos));
    }
    end_page_writeback(p);
    return static_cast<int>(ret);
  }
  return swap_writepage_bdev(sis, p, wbc, end_io);
}

// The page must be in the swap cache, locked and not yet up to date. do_poll matters to the
// block-device route only.
int swap_readpage(page *p, bool do_poll) {
  BUG_ON(!PageSwapCache(p));
  BUG_ON(!PageLocked(p));
  BUG_ON(PageUptodate(p));
  swap_info_struct *sis = page_swap_info(p);
  if (sis->flags & SWP_FILE) {
    file *swap_file = sis->swap_file;
    address_space *mapping = swap_file->f_mapping;
    return mapping->a_ops->readpage(swap_file, p);
  }
  return swap_readpage_bdev(sis, p, do_poll);
}

int swap_set_page_dirty(page *p) {
  swap_info_struct *sis = page_swap_info(p);
  if (sis->flags & SWP_FILE) {
    address_space *mapping = sis->swap_file->f_mapping;
    return mapping->a_ops->set_page_dirty(p);
  }
  return __set_page_dirty_no_writeback(p);
}

// Walks the file block by block and records one extent for each page-sized, page-aligned run of
// disk blocks. Returns the sum of what add_swap_extent reported, or a negative error.
int generic_swapfile_activate(swap_info_struct *sis, file *swap_file, sector_t *span) {
  address_space *mapping = swap_file->f_mapping;
  inode *ino = mapping->host;
  unsigned blkbits = ino->i_blkbits;
  unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  sector_t probe_block = 0;
  sector_t last_block = static_cast<sector_t>(i_size_read(ino)) >> blkbits;
  unsigned long page_no = 0;
  sector_t lowest_block = ~static_cast<sector_t>(0);
  sector_t highest_block = 0;
  int nr_extents = 0;

  while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
    cond_resched();
    sector_t first_block = bmap(ino, probe_block);
    if (first_block == 0)
      goto bad_bmap;
    // A page must start on a page boundary on disk and run on.
    if (first_block & (blocks_per_page - 1)) {
      // Only one block is skipped, not a page, since an aligned run may start at the next block.
      // With four blocks to a page, disk block 10 is refused (10 & 3 is 2), while a run from block
      // 12 fits.
      probe_block++;
      continue;
    }
    {
      bool contiguous = true;
      for (unsigned off = 1; off < blocks_per_page; off++) {
        sector_t block = bmap(ino, probe_block + off);
        if (block == 0)
          goto bad_bmap;
        if (block != first_block + off) {
          contiguous = false;
          break;
        }
      }
      if (!contiguous) {
        probe_block++;
        continue;
      }
    }
    // From file-system blocks to disk pages: with 1 KiB blocks and 4 KiB pages, block 40 becomes
    // page 10.
    first_block >>= PAGE_SHIFT - blkbits;
    if (page_no) {  // the header page is not counted in the span
      if (first_block < lowest_block)
        lowest_block = first_block;
      if (first_block > highest_block)
        highest_block = first_block;
    }
    {
      int ret = add_swap_extent(sis, page_no, 1, first_block);
      if (ret < 0)
        return ret;
      nr_extents += ret;
    }
    page_no++;
    probe_block += blocks_per_page;
  }
  *span = 1 + highest_block - lowest_block;
  if (page_no == 0)
    page_no = 1;  // force the empty-area failure
  // max counts the header page and the other two do not: 100 usable pages give max 100, with pages
  // and highest_bit at 99.
  sis->max = static_cast<unsigned>(page_no);
  sis->pages = static_cast<unsigned>(page_no - 1);
  sis->highest_bit = static_cast<unsigned>(page_no - 1);
  return nr_extents;

// bmap gives block 0 for a hole, which has no place on disk to swap to.
bad_bmap:
  pr_err("swapon: swapfile has holes\n");
  return -EINVAL;
}

// Returns the number of extents or a negative error. A block device is mapped one to one by a
// single extent.
int setup_swap_extents(swap_info_struct *sis, sector_t *span) {
  file *swap_file = sis->swap_file;
  address_space *mapping = swap_file->f_mapping;
  inode *ino = mapping->host;
  if (S_ISBLK(ino->i_mode)) {
    int ret = add_swap_extent(sis, 0, sis->max, 0);
    *span = sis->pages;
    return ret;
  }
  if (mapping->a_ops->swap_activate) {
    int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
    // Zero means the file system does the I/O itself, so one extent covers the whole area; any
    // other result goes to the caller with SWP_FILE left clear.
    if (!ret) {
      sis->flags |= SWP_FILE;
      ret = add_swap_extent(sis, 0, sis->max, 0);
      *span = sis->pages;
    }
    return ret;
  }
  return generic_swapfile_activate(sis, swap_file, span);
}

}  // namespace zavik

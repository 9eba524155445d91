// Swap I/O on a block-device area: a page goes to and comes from its slot's
// disk page through the device's direct page operations, or else through a
// one-page request; and what the area's disk is told about freed slots.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/writeback.h>

#include "swap_internal.h"

namespace zavik {

namespace {

// The number of the disk (or partition) a request went to.
u32 swap_bio_dev(bio *b) { return disk_devt(b->bi_disk) + b->bi_partno; }

// A one-page request for the page's slot (sector = the disk page x 8).
bio *get_swap_bio(gfp_t gfp_mask, page *p, bio_end_io_t end_io) {
  bio *b = bio_alloc(gfp_mask, 1);
  if (!b)
    return nullptr;
  block_device *bdev = nullptr;
  b->bi_iter.bi_sector = map_swap_page(p, &bdev) << (PAGE_SHIFT - 9);
  bio_set_dev(b, bdev);
  b->bi_end_io = end_io;
  (void)bio_add_page(b, p, PAGE_SIZE, 0);
  return b;
}

// The disk of a block-device area drops its copy of a slot it was told is
// free; the page then holds the only copy and must be written again.
void swap_slot_free_notify(page *p) {
  if (!PageSwapCache(p))
    return;
  swap_info_struct *sis = page_swap_info(p);
  if (!(sis->flags & SWP_BLKDEV) || !sis->bdev)
    return;
  gendisk *disk = sis->bdev->bd_disk;
  if (!disk->fops->swap_slot_free_notify)
    return;
  SetPageDirty(p);
  disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(swp_entry_t{p->private_data}));
}

void end_swap_bio_read(bio *b) {
  page *p = b->bi_io_vec[0].bv_page;
  if (b->bi_status) {
    SetPageError(p);
    ClearPageUptodate(p);
    pr_alert("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(swap_bio_dev(b)), MINOR(swap_bio_dev(b)),
             static_cast<unsigned long long>(b->bi_iter.bi_sector));
  } else {
    SetPageUptodate(p);
    swap_slot_free_notify(p);
  }
  unlock_page(p);
  bio_put(b);
}

}  // namespace

void end_swap_bio_write(bio *b) {
  page *p = b->bi_io_vec[0].bv_page;
  if (b->bi_status) {
    // Kept in memory and written again later.
    SetPageError(p);
    set_page_dirty(p);
    pr_alert("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(swap_bio_dev(b)), MINOR(swap_bio_dev(b)),
             static_cast<unsigned long long>(b->bi_iter.bi_sector));
    ClearPageReclaim(p);
  }
  end_page_writeback(p);
  bio_put(b);
}

int swap_writepage_bdev(swap_info_struct *sis, page *p, writeback_control *wbc, bio_end_io_t end_io) {
  if (!end_io)
    end_io = end_swap_bio_write;
  block_device *bdev = nullptr;
  sector_t disk_page = map_swap_page(p, &bdev);
  (void)sis;
  if (!bdev_write_page(bdev, disk_page << (PAGE_SHIFT - 9), p, wbc))
    return 0;
  bio *b = get_swap_bio(GFP_NOIO, p, end_io);
  if (!b) {
    set_page_dirty(p);
    unlock_page(p);
    return -ENOMEM;
  }
  u32 flags = 0;
  if (wbc && wbc->sync_mode == WB_SYNC_ALL)
    flags = REQ_SYNC;
  else if (wbc && (wbc->for_background || wbc->for_periodic))
    flags = REQ_BACKGROUND;
  b->bi_opf = REQ_OP_WRITE | flags;
  (void)test_set_page_writeback(p);
  unlock_page(p);
  submit_bio(b);
  return 0;
}

int swap_readpage_bdev(swap_info_struct *, page *p, bool) {
  block_device *bdev = nullptr;
  sector_t disk_page = map_swap_page(p, &bdev);
  if (!bdev_read_page(bdev, disk_page << (PAGE_SHIFT - 9), p)) {
    if (trylock_page(p)) {
      swap_slot_free_notify(p);
      unlock_page(p);
    }
    return 0;
  }
  bio *b = get_swap_bio(GFP_KERNEL, p, end_swap_bio_read);
  if (!b) {
    unlock_page(p);
    return -ENOMEM;
  }
  // No queue here completes by polling: a reader that wants the data waits
  // on the page lock the completion drops.
  b->bi_opf = REQ_OP_READ;
  submit_bio(b);
  return 0;
}

int swap_issue_discard(swap_info_struct *si, sector_t start_block, sector_t nr_pages, gfp_t gfp) {
  if (!nr_pages)
    return 0;
  return blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9), nr_pages << (PAGE_SHIFT - 9), gfp, 0);
}

void swap_slot_free_notify_disk(swap_info_struct *si, unsigned long offset) {
  if (!(si->flags & SWP_BLKDEV) || !si->bdev)
    return;
  gendisk *disk = si->bdev->bd_disk;
  if (disk && disk->fops->swap_slot_free_notify)
    disk->fops->swap_slot_free_notify(si->bdev, offset);
}

bool swap_area_on_node0(swap_info_struct *si) {
  // A disk without a node keeps the plain order.
  return si->bdev && si->bdev->bd_disk && si->bdev->bd_disk->node_id == 0;
}

}  // namespace zavik

// Host half of swap I/O on block-device areas for programs without the
// block layer: no area there has a device under it, so a page can neither
// leave for one nor come back, and the call fails as a failed device would.
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/swapfile.h>
#include <zavik/writeback.h>

#include "../../../mm/swap_internal.h"

namespace zavik {

__weak int swap_writepage_bdev(swap_info_struct *, page *p, writeback_control *, void (*)(bio *)) {
  set_page_dirty(p);
  unlock_page(p);
  return -EIO;
}

__weak int swap_readpage_bdev(swap_info_struct *, page *p, bool) {
  SetPageError(p);
  unlock_page(p);
  return -EIO;
}

__weak int swap_issue_discard(swap_info_struct *, sector_t, sector_t, gfp_t) { return -EOPNOTSUPP; }

__weak void swap_slot_free_notify_disk(swap_info_struct *, unsigned long) {}

__weak bool swap_area_on_node0(swap_info_struct *) { return false; }

}  // namespace zavik

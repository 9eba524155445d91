// Shared among the swap files: the slot map (swap_map.cpp), the swap cache
// and readahead (swap_state.cpp), the slot caches (swap_slots.cpp), swap I/O
// (page_io.cpp) and the activation calls (swapfile.cpp).
#pragma once

#include <zavik/gfp.h>
#include <zavik/swapfile.h>

namespace zavik {
struct bio;
struct writeback_control;
}  // namespace zavik

namespace zavik {

// Builds the extents of an area whose max and pages are set: one for a
// device, the file system's own for a file it manages, or the file's block
// map. The number of extents (span: the disk pages they cover), or an error.
int setup_swap_extents(swap_info_struct *si, sector_t *span);
int generic_swapfile_activate(swap_info_struct *si, file *swap_file, sector_t *span);

// Whether the area's disk belongs to node 0 (its automatic priority then
// goes ahead of the other automatic areas).
bool swap_area_on_node0(swap_info_struct *si);

// Block-device areas: the page to or from its slot's disk page, through
// the device's page operations or a one-page request. The write takes a
// locked page and unlocks it (end_io: the request's completion, NULL for
// the usual one); the read unlocks the page when the data is in.
int swap_writepage_bdev(swap_info_struct *sis, page *p, writeback_control *wbc, void (*end_io)(bio *));
int swap_readpage_bdev(swap_info_struct *sis, page *p, bool do_poll);

// Discards nr_pages disk pages from start_block on the area's device.
int swap_issue_discard(swap_info_struct *si, sector_t start_block, sector_t nr_pages, gfp_t gfp);

// Tells the area's disk that a slot no longer holds data.
void swap_slot_free_notify_disk(swap_info_struct *si, unsigned long offset);

// Frees an area's count continuation pages (on deactivation).
void swap_area_release_map(swap_info_struct *si);

// The available list of the one node; allocated at start-up.
[[nodiscard]] int swapfile_init();

// Drains every processor's slot cache (cached and returned slots).
void drain_swap_slots_caches();

}  // namespace zavik

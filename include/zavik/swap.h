// The LRU lists every user and page-cache page sits on, and the cheap ways
// onto, between and off them: per-processor batches, the two-step access
// promotion, rotation after writeback, deactivation, lazy freeing, the
// unevictable list, and the release of last page references.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct kvec;
struct page;
struct vm_area_struct;

// Queue a new page for its LRU list.
void lru_cache_add(page *p);
void lru_cache_add_anon(page *p);
void lru_cache_add_file(page *p);
// A page newly mapped into vma: the active list, or the unevictable list
// for a locked area.
void lru_cache_add_active_or_unevictable(page *p, vm_area_struct *vma);
void add_page_to_unevictable_list(page *p);
void mark_page_accessed(page *p);
void activate_page(page *p);
// Moves a page whose writeback ended to the tail of its inactive list.
void rotate_reclaimable_page(page *p);
void deactivate_file_page(page *p);
void mark_page_lazyfree(page *p);

void lru_add_drain();
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all();

// Drops one reference on each page; frees those that reach zero in one batch.
void release_pages(page **pages, int nr, bool cold);
// Drops the reference of every page on a list linked through page.lru.
void put_pages_list(list_head *pages);

// Kernel buffers of exactly one page each: the page of each, with a reference.
int get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages);
int get_kernel_page(unsigned long start, int write, page **pages);

// Swap slots: all of them, and those free (0 until a swap area is on).
extern long total_swap_pages;
extern atomic_t nr_swap_pages;
inline long get_nr_swap_pages() { return atomic_read(&nr_swap_pages); }
// Drops the pages of a gathered unmap (and their swap-cache copies).
void free_pages_and_swap_cache(page **pages, int nr);
// Whether the only user of an anonymous page (and its swap slot) may write it in place.
bool reuse_swap_page(page *p, int *total_map_swapcount);

// ---- Reclaim ------------------------------------------------------------------------

struct zone;
struct zonelist;
struct pglist_data;
struct address_space;

// Slab pages freed by shrinkers while the task reclaims.
struct reclaim_state {
  unsigned long reclaimed_slab;
};

extern int vm_swappiness;

// Direct reclaim for an allocation: the pages freed (1 when a killed task
// skipped it after throttling, or compaction can proceed).
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
// Wakes the reclaim thread for a zone below its low watermark.
void wakeup_kswapd(zone *z, int order, int classzone_idx);
int kswapd_run(int nid);
void kswapd_stop(int nid);
// File LRU pages (and anonymous ones while swap is free) of a zone or node.
unsigned long zone_reclaimable_pages(zone *z);
unsigned long pgdat_reclaimable_pages(pglist_data *pgdat);

// Isolation modes.
inline constexpr unsigned ISOLATE_UNMAPPED = 0x2;
inline constexpr unsigned ISOLATE_ASYNC_MIGRATE = 0x4;
inline constexpr unsigned ISOLATE_UNEVICTABLE = 0x8;
// Takes a page off its LRU list with a reference: 0, -EINVAL or -EBUSY.
int __isolate_lru_page(page *p, unsigned mode);
// The same under the LRU lock for another user (migration, mlock): 0 or -EBUSY.
int isolate_lru_page(page *p);
// Gives an isolated page back to the right list and drops the isolation reference.
void putback_lru_page(page *p);
bool page_evictable(page *p);
void check_move_unevictable_pages(page **pages, int nr_pages);
// Detaches a locked, clean page only the cache and the caller hold: 1 with
// the caller's reference left, or 0.
int remove_mapping(address_space *mapping, page *p);
// Frees the clean file pages of an isolated list; the count.
unsigned long reclaim_clean_pages_from_list(zone *z, list_head *page_list);

// The queue the drains of every processor's batches run on (NULL until
// start-up creates it).
extern workqueue_struct *mm_percpu_wq;

}  // namespace zavik

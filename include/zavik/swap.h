// The LRU lists every user and page-cache page sits on, and the cheap ways
// onto, between and off them: per-processor batches, the two-step access
// promotion, rotation after writeback, deactivation, lazy freeing, the
// unevictable list, and the release of last page references.
#pragma once

#include <asm/pgtable.h>
#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/swapops.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct address_space;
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

// ---- The swap cache -----------------------------------------------------------------
// Pages of swap slots, in one address space per 16384 slots of an area,
// keyed by the slot offset; the page's private field holds its entry.

struct vm_fault;
struct writeback_control;
struct bio;

inline constexpr unsigned long SWAP_ADDRESS_SPACE_PAGES = 1ul << SWAP_ADDRESS_SPACE_SHIFT;
// Per area type: how many spaces it has (swap_address_space, in pagemap.h,
// finds the one of an entry).
extern unsigned int nr_swapper_spaces[];

extern int page_cluster;
extern bool swap_vma_readahead;

// Inserts a page for entry (a reference, the flag and the entry): 0 or an error.
[[nodiscard]] int __add_to_swap_cache(page *p, swp_entry_t entry);
[[nodiscard]] int add_to_swap_cache(page *p, swp_entry_t entry, gfp_t gfp_mask);
// Call with interrupts masked.
void __delete_from_swap_cache(page *p);
// Removes the page, releases its slot's cache use and the cache's reference.
void delete_from_swap_cache(page *p);
// Gives a locked, up-to-date page a slot and the swap cache: true, or false
// when no slot or no memory was to be had.
bool add_to_swap(page *p);
// The page of entry with a reference, or NULL; vma and addr feed the
// readahead statistics when given.
page *lookup_swap_cache(swp_entry_t entry, vm_area_struct *vma, unsigned long addr);
unsigned long total_swapcache_pages();
void show_swap_cache_info();
void free_page_and_swap_cache(page *p);
[[nodiscard]] int init_swap_address_space(unsigned int type, unsigned long nr_pages);
void exit_swap_address_space(unsigned int type);

// Swap-in: the page of entry, created and read if needed (NULL without memory
// or for a slot no longer in use).
page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr,
                              bool *new_page_allocated);
page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr,
                            bool do_poll);
page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr);

// The page-table entries the area-based readahead reads around a fault.
struct vma_swap_readahead {
  unsigned short win;
  unsigned short offset;
  unsigned short nr_pte;
  pte_t ptes[8];
};
page *swap_readahead_detect(vm_fault *vmf, vma_swap_readahead *swap_ra);
page *do_swap_page_readahead(swp_entry_t fentry, gfp_t gfp_mask, vm_fault *vmf, vma_swap_readahead *swap_ra);
// Whether faults read along the area's page tables.
bool swap_use_vma_readahead();
void swap_setup();

// The per-processor caches of allocated and freed slots.
inline constexpr int SWAP_SLOTS_CACHE_SIZE = 64;
// One slot with the cache use, or entry 0.
swp_entry_t get_swap_page(page *p);
void free_swap_slot(swp_entry_t entry);
int enable_swap_slots_cache();
void disable_swap_slots_cache_lock();
void reenable_swap_slots_cache_unlock();
bool swap_slot_cache_enabled_now();

// Swap I/O.
int swap_writepage(page *p, writeback_control *wbc);
int __swap_writepage(page *p, writeback_control *wbc, void (*end_io)(bio *));
int swap_readpage(page *p, bool do_poll);
int swap_set_page_dirty(page *p);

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

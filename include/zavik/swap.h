// The LRU lists every user and page-cache page sits on, and the cheap ways
// onto, between and off them: per-processor batches, the two-step access
// promotion, rotation after writeback, deactivation, lazy freeing, the
// unevictable list, and the release of last page references.
#pragma once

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

// The queue the drains of every processor's batches run on (NULL until
// start-up creates it).
extern workqueue_struct *mm_percpu_wq;

}  // namespace zavik

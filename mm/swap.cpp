// The LRU lists and page vectors: pages reach their list through a batch of
// 14 so that one interrupt-masked section covers many of them; accesses
// promote in two steps; pages whose writeback ended rotate to the tail;
// pages that could not be invalidated are deactivated; the last reference
// of a page takes it off its list before it goes back to the allocator.
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/swap.h>
#include <zavik/uio.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>
#include <zavik/workqueue.h>

namespace zavik {

workqueue_struct *mm_percpu_wq;

namespace {

// Area flags that decide where a newly mapped page goes.
constexpr unsigned long VMA_LOCKED = 0x2000;
constexpr unsigned long VMA_NO_MLOCK_MASK = 0x10044400;  // io, dontexpand, pfnmap, mixedmap

// The batches of the one processor; each holds one reference per page.
pagevec lru_add_batch;
pagevec lru_rotate_batch;
pagevec lru_deactivate_batch;
pagevec lru_lazyfree_batch;

// The lists of the one node.
lruvec *the_lruvec() { return node_lruvec(&contig_page_data); }

// Off the list with interrupts masked; clears PG_lru and the list's flag.
void del_page_off_lru(page *p, lruvec *lv) {
  __ClearPageLRU(p);
  del_page_from_lru_list(p, lv, page_off_lru(p));
}

void __page_cache_release(page *p) {
  if (PageLRU(p)) {
    irq_save_guard guard;
    del_page_off_lru(p, the_lruvec());
  }
  __ClearPageWaiters(p);
}

using move_fn_t = void (*)(page *p, lruvec *lv, void *arg);

// One instance per move, so the move is inlined into the batch's loop.
template <move_fn_t move_fn>
void pagevec_lru_move_fn(pagevec *pvec, void *arg) {
  lruvec *lv = the_lruvec();
  {
    irq_save_guard guard;
    for (unsigned i = 0; i < pagevec_count(pvec); i++)
      move_fn(pvec->pages[i], lv, arg);
  }
  release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
  pagevec_reinit(pvec);
}

void update_page_reclaim_stat(lruvec *lv, int file, int rotated) {
  lv->recent_scanned[file]++;
  if (rotated)
    lv->recent_rotated[file]++;
}

void pagevec_move_tail_fn(page *p, lruvec *lv, void *arg) {
  auto *pgmoved = static_cast<int *>(arg);
  if (PageLRU(p) && !PageUnevictable(p)) {
    del_page_from_lru_list(p, lv, page_lru(p));
    ClearPageActive(p);
    add_page_to_lru_list_tail(p, lv, page_lru(p));
    (*pgmoved)++;
  }
}

void lru_deactivate_file_fn(page *p, lruvec *lv, void *) {
  if (!PageLRU(p) || PageUnevictable(p))
    return;
  // Some process still maps it: it is in use after all.
  if (page_mapped(p))
    return;
  int active = PageActive(p);
  int file = page_is_file_cache(p);
  lru_list lru = page_lru_base_type(p);
  del_page_from_lru_list(p, lv, static_cast<lru_list>(lru + active));
  ClearPageActive(p);
  ClearPageReferenced(p);
  add_page_to_lru_list(p, lv, lru);
  if (PageWriteback(p) || PageDirty(p)) {
    // Its writeback end rotates it to the tail, where reclaim looks first.
    SetPageReclaim(p);
  } else {
    list_move_tail(&p->lru, &lv->lists[lru]);
  }
  update_page_reclaim_stat(lv, file, 0);
}

void lru_lazyfree_fn(page *p, lruvec *lv, void *) {
  if (PageLRU(p) && PageAnon(p) && PageSwapBacked(p) && !PageSwapCache(p) && !PageUnevictable(p)) {
    bool active = PageActive(p);
    del_page_from_lru_list(p, lv, static_cast<lru_list>(LRU_INACTIVE_ANON + active));
    ClearPageActive(p);
    ClearPageReferenced(p);
    // A clean anonymous page can be dropped like a clean file page.
    ClearPageSwapBacked(p);
    add_page_to_lru_list(p, lv, LRU_INACTIVE_FILE);
    update_page_reclaim_stat(lv, 1, 0);
  }
}

void __activate_page(page *p, lruvec *lv, void *) {
  if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p)) {
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, lru);
    SetPageActive(p);
    add_page_to_lru_list(p, lv, static_cast<lru_list>(lru + LRU_ACTIVE));
    update_page_reclaim_stat(lv, file, 1);
  }
}

// A page still waiting in the add batch is activated there: it joins the
// active list when the batch is processed.
void __lru_cache_activate_page(page *p) {
  for (int i = static_cast<int>(pagevec_count(&lru_add_batch)) - 1; i >= 0; i--) {
    if (lru_add_batch.pages[i] == p) {
      SetPageActive(p);
      break;
    }
  }
}

void __lru_cache_add(page *p) {
  get_page(p);
  if (!pagevec_add(&lru_add_batch, p) || PageCompound(p))
    __pagevec_lru_add(&lru_add_batch);
}

}  // namespace

namespace {

// The page flags that decide a page's list, zone, file or anonymous kind
// and whether it counts as rotated.
constexpr unsigned long LRU_ADD_KEY_FLAGS =
    1ul << PG_active | 1ul << PG_swapbacked | 1ul << PG_unevictable | 1ul << ZONES_PGSHIFT;

// A run of pages added alike: the first of them and how many.
struct lru_add_run {
  const page *first;
  unsigned long key;  // the run's flags of LRU_ADD_KEY_FLAGS; ~0 before any page
  long nr;
};

// The list and reclaim counters of nr pages added alike to p.
void lru_add_account(lruvec *lv, const page *p, long nr) {
  const int file = page_is_file_cache(p);
  update_lru_size(lv, page_lru(p), page_zonenum(p), nr);
  lv->recent_scanned[file] += nr;
  if (PageActive(p))
    lv->recent_rotated[file] += nr;
}

// One page onto its list; its counters go with its run's.
__always_inline void __pagevec_lru_add_fn(page *p, lruvec *lv, lru_add_run &run) {
  BUG_ON(PageLRU(p));
  __SetPageLRU(p);  // the batch's walk runs with interrupts masked
  list_add(&p->lru, &lv->lists[page_lru(p)]);
  const unsigned long key = p->flags & LRU_ADD_KEY_FLAGS;
  if (unlikely(key != run.key)) {
    if (run.nr)
      lru_add_account(lv, run.first, run.nr);
    run = {p, key, 0};
  }
  run.nr++;
}

}  // namespace

// Consecutive pages alike in the flags that decide their list (a fault's
// pages nearly always are) have their list and reclaim counters added once
// for the run; interrupts stay masked across the batch, so nobody sees the
// counts in between.
void __pagevec_lru_add(pagevec *pvec) {
  lruvec *lv = the_lruvec();
  {
    irq_save_guard guard;
    lru_add_run run = {nullptr, ~0ul, 0};
    for (unsigned i = 0; i < pagevec_count(pvec); i++)
      __pagevec_lru_add_fn(pvec->pages[i], lv, run);
    if (run.nr)
      lru_add_account(lv, run.first, run.nr);
  }
  release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
  pagevec_reinit(pvec);
}

namespace {

// Inline into the fault's add below; the exported form wraps it.
__always_inline void lru_cache_add_checked(page *p) {
  BUG_ON(PageActive(p) && PageUnevictable(p));
  BUG_ON(PageLRU(p));
  __lru_cache_add(p);
}

}  // namespace

void lru_cache_add(page *p) { lru_cache_add_checked(p); }

void lru_cache_add_anon(page *p) {
  if (PageActive(p))
    ClearPageActive(p);
  lru_cache_add(p);
}

void lru_cache_add_file(page *p) {
  if (PageActive(p))
    ClearPageActive(p);
  lru_cache_add(p);
}

void add_page_to_unevictable_list(page *p) {
  lruvec *lv = the_lruvec();
  irq_save_guard guard;
  ClearPageActive(p);
  SetPageUnevictable(p);
  SetPageLRU(p);
  add_page_to_lru_list(p, lv, LRU_UNEVICTABLE);
}

namespace {

// A page of a locked area: mlocked and on the unevictable list at once.
noinline void add_mlocked_page(page *p) {
  if (!TestSetPageMlocked(p))
    mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
  add_page_to_unevictable_list(p);
}

}  // namespace

// The locked area's path out of line, so that the usual one keeps fewer
// registers.
void lru_cache_add_active_or_unevictable(page *p, vm_area_struct *vma) {
  if (unlikely((vma->vm_flags & (VMA_LOCKED | VMA_NO_MLOCK_MASK)) == VMA_LOCKED))
    return add_mlocked_page(p);
  // A page new to a fault, on no list and mapped nowhere yet: nothing else
  // changes its flags.
  __SetPageActive(p);
  lru_cache_add_checked(p);
}

void activate_page(page *p) {
  p = compound_head(p);
  irq_save_guard guard;
  __activate_page(p, the_lruvec(), nullptr);
}

void mark_page_accessed(page *p) {
  p = compound_head(p);
  if (!PageActive(p) && !PageUnevictable(p) && PageReferenced(p)) {
    // Second access of an inactive page: promote it.
    if (PageLRU(p))
      activate_page(p);
    else
      __lru_cache_activate_page(p);
    ClearPageReferenced(p);
    if (page_is_file_cache(p))
      workingset_activation(p);
  } else if (!PageReferenced(p)) {
    SetPageReferenced(p);
  }
}

void rotate_reclaimable_page(page *p) {
  if (!PageLocked(p) && !PageDirty(p) && !PageUnevictable(p) && PageLRU(p)) {
    get_page(p);
    irq_save_guard guard;
    if (!pagevec_add(&lru_rotate_batch, p) || PageCompound(p)) {
      int pgmoved = 0;
      pagevec_lru_move_fn<pagevec_move_tail_fn>(&lru_rotate_batch, &pgmoved);
    }
  }
}

void deactivate_file_page(page *p) {
  // Unevictable pages stay where they are; a page going away is not queued.
  if (PageUnevictable(p))
    return;
  if (likely(get_page_unless_zero(p))) {
    if (!pagevec_add(&lru_deactivate_batch, p) || PageCompound(p))
      pagevec_lru_move_fn<lru_deactivate_file_fn>(&lru_deactivate_batch, nullptr);
  }
}

void mark_page_lazyfree(page *p) {
  if (PageLRU(p) && PageAnon(p) && PageSwapBacked(p) && !PageSwapCache(p) && !PageUnevictable(p)) {
    get_page(p);
    if (!pagevec_add(&lru_lazyfree_batch, p) || PageCompound(p))
      pagevec_lru_move_fn<lru_lazyfree_fn>(&lru_lazyfree_batch, nullptr);
  }
}

void lru_add_drain_cpu(int) {
  if (pagevec_count(&lru_add_batch))
    __pagevec_lru_add(&lru_add_batch);
  if (pagevec_count(&lru_rotate_batch)) {
    // Writeback completion fills this batch from interrupts.
    irq_save_guard guard;
    int pgmoved = 0;
    pagevec_lru_move_fn<pagevec_move_tail_fn>(&lru_rotate_batch, &pgmoved);
  }
  if (pagevec_count(&lru_deactivate_batch))
    pagevec_lru_move_fn<lru_deactivate_file_fn>(&lru_deactivate_batch, nullptr);
  if (pagevec_count(&lru_lazyfree_batch))
    pagevec_lru_move_fn<lru_lazyfree_fn>(&lru_lazyfree_batch, nullptr);
}

void lru_add_drain() { lru_add_drain_cpu(0); }

namespace {

work_struct lru_add_drain_work;
DEFINE_MUTEX(lru_drain_mutex);

void lru_add_drain_per_cpu(work_struct *) { lru_add_drain(); }

bool any_batch_pending() {
  return pagevec_count(&lru_add_batch) || pagevec_count(&lru_rotate_batch) ||
         pagevec_count(&lru_deactivate_batch) || pagevec_count(&lru_lazyfree_batch);
}

}  // namespace

void lru_add_drain_all() {
  if (WARN_ONCE(!mm_percpu_wq, "lru_add_drain_all called before mm_percpu_wq exists\n"))
    return;
  mutex_lock(&lru_drain_mutex);
  if (any_batch_pending()) {
    INIT_WORK(&lru_add_drain_work, lru_add_drain_per_cpu);
    queue_work_on(0, mm_percpu_wq, &lru_add_drain_work);
    flush_work(&lru_add_drain_work);
  }
  mutex_unlock(&lru_drain_mutex);
}

// ---- Releasing pages ---------------------------------------------------------------------

void __put_page(page *p) {
  if (unlikely(PageCompound(p))) {
    __page_cache_release(p);
    free_compound_page(p);
  } else {
    __page_cache_release(p);
    free_hot_cold_page(p, false);
  }
}

void release_pages(page **pages, int nr, bool cold) {
  LIST_HEAD(pages_to_free);
  lruvec *lv = the_lruvec();
  unsigned long flags = 0;
  bool masked = false;
  unsigned lock_batch = 0;
  for (int i = 0; i < nr; i++) {
    page *p = compound_head(pages[i]);
    // Bound each masked section, so interrupts get in on long arrays.
    if (masked && ++lock_batch == 32) {
      arch_local_irq_restore(flags);
      masked = false;
    }
    if (!put_page_testzero(p))
      continue;
    if (PageCompound(p)) {
      if (masked) {
        arch_local_irq_restore(flags);
        masked = false;
      }
      __page_cache_release(p);
      free_compound_page(p);
      continue;
    }
    if (PageLRU(p)) {
      if (!masked) {
        lock_batch = 0;
        flags = arch_local_irq_save();
        masked = true;
      }
      del_page_off_lru(p, lv);
    }
    __ClearPageActive(p);
    __ClearPageWaiters(p);
    list_add(&p->lru, &pages_to_free);
  }
  if (masked)
    arch_local_irq_restore(flags);
  free_hot_cold_page_list(&pages_to_free, cold);
}

void __pagevec_release(pagevec *pvec) {
  lru_add_drain();
  release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), pvec->cold);
  pagevec_reinit(pvec);
}

void put_pages_list(list_head *pages) {
  while (!list_empty(pages)) {
    page *victim = list_entry(pages->prev, page, lru);
    list_del(&victim->lru);
    put_page(victim);
  }
}

void pagevec_remove_exceptionals(pagevec *pvec) {
  unsigned j = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page *p = pvec->pages[i];
    if (!radix_tree_exceptional_entry(p))
      pvec->pages[j++] = p;
  }
  pvec->nr = j;
}

// ---- Kernel buffers ------------------------------------------------------------------------

int get_kernel_pages(const kvec *kiov, int nr_segs, int, page **pages) {
  int seg;
  for (seg = 0; seg < nr_segs; seg++) {
    if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
      return seg;
    pages[seg] = virt_to_page(kiov[seg].iov_base);
    get_page(pages[seg]);
  }
  return seg;
}

int get_kernel_page(unsigned long start, int write, page **pages) {
  const kvec kiov = {reinterpret_cast<void *>(start), PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}

}  // namespace zavik

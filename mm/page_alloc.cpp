// The buddy page allocator: blocks of 2^order frames from the zones' free
// lists, single frames through the per-CPU lists, migrate-type fallback with
// page-block stealing, the high-order atomic reserve, and the free side with
// its buddy merge and bad-page checks.
//
// All list and counter work runs with interrupts masked (one processor, no
// preemption: that is the zone lock). Nothing here sleeps.
#include <zavik/binfmts.h>
#include <zavik/mm.h>
#include <zavik/module.h>
#include <zavik/bitops.h>
#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/compaction.h>
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/oom.h>
#include <zavik/panic.h>
#include <zavik/percpu.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/cpuhotplug.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "internal.h"

namespace zavik {

pglist_data contig_page_data;
page *mem_map;
unsigned long max_mapnr;
void *high_memory;
unsigned long totalram_pages;
unsigned long totalreserve_pages;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
int page_group_by_mobility_disabled;
unsigned long vm_total_pages;
per_cpu_pages boot_pageset;

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

namespace {

// The page-fragment cache's block: 32 KiB.
constexpr unsigned PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;
// The cache's own references on a block, besides the allocation's one.
constexpr unsigned PAGE_FRAG_BIAS = PAGE_FRAG_CACHE_MAX_SIZE + 1;

// Types tried, in order, when a type's own lists are empty.
constexpr int fallbacks[MIGRATE_PCPTYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},    // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},  // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},      // Reclaimable
};

// ---- Page-block tags ------------------------------------------------------------

// Bit index of the frame's block within its zone's bitmap, counted from the
// zone start rounded down to a whole block.
unsigned long pfn_to_bitidx(const zone *z, unsigned long pfn) {
  pfn -= round_down(z->zone_start_pfn, pageblock_nr_pages);
  return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// ---- Free-list helpers ----------------------------------------------------------

inline void set_page_order(page *p, unsigned order) {
  p->private_data = order;
  atomic_set(&p->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}

inline void rmv_page_order(page *p) {
  page_mapcount_reset(p);
  p->private_data = 0;
}

inline unsigned page_order(const page *p) { return static_cast<unsigned>(p->private_data); }

// Whether buddy is the head of a free block of this order in the same zone.
inline bool page_is_buddy(const page *p, const page *buddy, unsigned order) {
  return PageBuddy(buddy) && page_order(buddy) == order && page_zonenum(p) == page_zonenum(buddy);
}

// The zone's and the global free-frame counters, as __mod_zone_page_state
// changes them, without the call.
inline void account_free(zone *z, long nr) {
  z->vm_stat[NR_FREE_PAGES] += nr;
  vm_zone_stat[NR_FREE_PAGES] += nr;
}

inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }

// ---- Compound pages ---------------------------------------------------------------

__always_inline void prep_tail_frame(page *t, page *head) {
  set_page_count(t, 0);
  t->mapping = TAIL_MAPPING;
  t->compound_head = reinterpret_cast<unsigned long>(head) + 1;
}

__always_inline void prep_compound_head(page *p, unsigned order) {
  __set_page_flag(p, PG_head);
  set_compound_info(p, COMPOUND_PAGE_DTOR, order);
  // The compound map count of the first tail frame: -1, unmapped.
  p[1].mapping = reinterpret_cast<address_space *>(-1l);
}

void prep_compound_page(page *p, unsigned order) {
  unsigned long nr = 1ul << order;
  for (unsigned long i = 1; i < nr; i++)
    prep_tail_frame(p + i, p);
  prep_compound_head(p, order);
}

// The same for a constant order, its loop unrolled.
template <unsigned order>
__always_inline void prep_compound_page_n(page *p) {
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
  for (unsigned long i = 1; i < (1ul << order); i++)
    prep_tail_frame(p + i, p);
  prep_compound_head(p, order);
}

// ---- Checks ------------------------------------------------------------------------

// A frame that failed the check below: reported with the reason of the last
// failing test. Out of line, as a bad frame is rare.
noinline bool page_report_bad(page *p, const char *count_reason, unsigned long mask, const char *flags_reason) {
  const char *reason = nullptr;
  unsigned long bad_flags = 0;
  if (atomic_read(&p->_mapcount) != -1)
    reason = "nonzero mapcount";
  if (p->mapping)
    reason = "non-NULL mapping";
  if (page_ref_count(p) != 0)
    reason = count_reason;
  if (p->flags & mask) {
    reason = flags_reason;
    bad_flags = mask;
  }
  if (!reason)
    return false;
  bad_page(p, reason, bad_flags);
  return true;
}

// No map count, no mapping, no references and none of the flags in mask.
// Inline: every frame of a block passes here on allocation and on free, and a
// good frame costs a few loads and one branch.
__always_inline bool page_good(const page *p, unsigned long mask) {
  return (static_cast<unsigned>(atomic_read(&p->_mapcount) + 1) | reinterpret_cast<unsigned long>(p->mapping) |
          static_cast<unsigned>(page_ref_count(p)) | (p->flags & mask)) == 0;
}

__always_inline bool page_check_bad(page *p, const char *count_reason, unsigned long mask, const char *flags_reason) {
  if (likely(page_good(p, mask)))
    return false;
  return page_report_bad(p, count_reason, mask, flags_reason);
}

// A new frame's report with its reasons, out of line, so that a refill's
// loop holds none of them.
noinline bool new_page_report_bad(page *p) {
  return page_report_bad(p, "nonzero _count", PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set");
}

// A frame leaving the buddy lists.
__always_inline bool check_new_page_bad(page *p) {
  if (likely(page_good(p, PAGE_FLAGS_CHECK_AT_PREP)))
    return false;
  return new_page_report_bad(p);
}

// A frame being freed.
__always_inline bool free_pages_check_bad(page *p) {
  return page_check_bad(p, "nonzero _refcount", PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
}

inline void clear_mapping_flags(page *p) {
  if (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS)
    p->mapping = nullptr;
}

// ---- Bad-page report limiter ----------------------------------------------------

constexpr unsigned long BAD_PAGE_BURST = 60;
constexpr unsigned long BAD_PAGE_WINDOW = 60 * HZ;
unsigned long nr_shown;
unsigned long bad_page_resume;
unsigned long nr_unshown;

// ---- Buddy removal -----------------------------------------------------------------

// Puts the upper halves of a split block back on the lists, down to order low.
void expand(zone *z, page *p, unsigned low, unsigned high, free_area *area, int migratetype) {
  unsigned long size = 1ul << high;
  while (high > low) {
    area--;
    high--;
    size >>= 1;
    list_add(&p[size].lru, &area->free_list[migratetype]);
    area->nr_free++;
    set_page_order(&p[size], high);
  }
  (void)z;
}

// A block about to be linked into another list at once (relinked) is
// unlinked without poisoning the link it is about to overwrite.
__always_inline page *__rmqueue_smallest(zone *z, unsigned order, int migratetype, bool relinked = false) {
  for (unsigned current_order = order; current_order < MAX_ORDER; current_order++) {
    free_area *area = &z->free_area[current_order];
    if (list_empty(&area->free_list[migratetype]))
      continue;
    page *p = list_first_entry(&area->free_list[migratetype], page, lru);
    if (relinked)
      __list_del_entry(&p->lru);
    else
      list_del(&p->lru);
    rmv_page_order(p);
    area->nr_free--;
    expand(z, p, order, current_order, area, migratetype);
    p->index = static_cast<unsigned long>(migratetype);
    return p;
  }
  return nullptr;
}

// Moves the free blocks inside [start, end] to the type's lists; counts the
// movable frames in use on the way.
int move_freepages(zone *z, page *start, page *end, int migratetype, int *num_movable) {
  int moved = 0;
  if (num_movable)
    *num_movable = 0;
  for (page *p = start; p <= end;) {
    if (!PageBuddy(p)) {
      if (num_movable && (test_page_flag(p, PG_lru) ||
                          (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) ==
                              PAGE_MAPPING_MOVABLE))
        (*num_movable)++;
      p++;
      continue;
    }
    unsigned order = page_order(p);
    list_move(&p->lru, &z->free_area[order].free_list[migratetype]);
    p += 1ul << order;
    moved += 1 << order;
  }
  return moved;
}

// Whether the requesting type may take over a whole page block found at this order.
bool can_steal_fallback(unsigned order, int start_mt) {
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
         page_group_by_mobility_disabled;
}

void change_pageblock_range(page *p, unsigned start_order, int migratetype) {
  int nr_pageblocks = 1 << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(p, migratetype);
    p += pageblock_nr_pages;
  }
}

// Takes the block p (at the head of a foreign type's list) for start_type,
// with its whole page block when that is worth it.
void steal_suitable_fallback(zone *z, page *p, int start_type, bool whole_block) {
  unsigned current_order = page_order(p);
  int old_block_type = get_pageblock_migratetype(p);

  if (is_migrate_highatomic(old_block_type))
    goto single_page;
  if (current_order >= pageblock_order) {
    change_pageblock_range(p, current_order, start_type);
    goto single_page;
  }
  if (!whole_block)
    goto single_page;
  {
    int movable_pages;
    int free_pages = move_freepages_block(z, p, start_type, &movable_pages);
    int alike_pages;
    if (start_type == MIGRATE_MOVABLE)
      alike_pages = movable_pages;
    else if (old_block_type == MIGRATE_MOVABLE)
      alike_pages = static_cast<int>(pageblock_nr_pages) - (free_pages + movable_pages);
    else
      alike_pages = 0;
    // A page block crossing the zone's end moves nothing.
    if (!free_pages)
      goto single_page;
    if (free_pages + alike_pages >= static_cast<int>(pageblock_nr_pages / 2) || page_group_by_mobility_disabled)
      set_pageblock_migratetype(p, start_type);
    return;
  }

single_page:
  list_move(&p->lru, &z->free_area[current_order].free_list[start_type]);
}

bool __rmqueue_fallback(zone *z, unsigned order, int start_migratetype) {
  int current_order;
  int fallback_mt;
  bool can_steal;
  free_area *area;

  for (current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); current_order--) {
    area = &z->free_area[current_order];
    fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
    if (fallback_mt == -1)
      continue;
    // A Movable request that cannot take over a block splits the smallest
    // suitable foreign block instead of the largest.
    if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > static_cast<int>(order))
      goto find_smallest;
    goto do_steal;
  }
  return false;

find_smallest:
  for (current_order = static_cast<int>(order); current_order < static_cast<int>(MAX_ORDER); current_order++) {
    area = &z->free_area[current_order];
    fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
    if (fallback_mt != -1)
      break;
  }
  // The first loop found a type at some order at or above this one.
  BUG_ON(current_order == static_cast<int>(MAX_ORDER));

do_steal:
  steal_suitable_fallback(z, list_first_entry(&area->free_list[fallback_mt], page, lru), start_migratetype,
                          can_steal);
  return true;
}

// The type's own lists were empty: steal from another type's and try again.
noinline page *__rmqueue_stealing(zone *z, unsigned order, int migratetype) {
  for (;;) {
    if (!__rmqueue_fallback(z, order, migratetype))
      return nullptr;
    if (page *p = __rmqueue_smallest(z, order, migratetype))
      return p;
  }
}

// Inline: the bulk refill calls it once a frame, and the type's own lists
// nearly always have one; the fallback's frame stays out of that path.
__always_inline page *__rmqueue(zone *z, unsigned order, int migratetype, bool relinked = false) {
  if (page *p = __rmqueue_smallest(z, order, migratetype, relinked))
    return p;
  return __rmqueue_stealing(z, order, migratetype);
}

// Fills the per-CPU list from the buddy lists; returns the frames added and
// sets *taken to the frames taken, bad ones included. Inline in its two
// callers, which refill the list on their own frames.
__always_inline int rmqueue_bulk(zone *z, unsigned order, int count, list_head *list, int migratetype, bool cold, int *nr_taken) {
  int taken = 0, added = 0;
  list_head *pos = list;
  for (int i = 0; i < count; i++) {
    // Every frame goes onto the per-CPU list (or is dropped as bad).
    page *p = __rmqueue(z, order, migratetype, true);
    if (!p)
      break;
    taken++;
    if (check_new_page_bad(p)) {
      // Dropped: its link is poisoned, as an unlinked block's is.
      p->lru.next = LIST_POISON1;
      p->lru.prev = LIST_POISON2;
      continue;
    }
    // Hot frames keep the order they were taken in behind the head; cold
    // ones end the list in reverse order.
    if (!cold)
      list_add(&p->lru, pos);
    else
      list_add_tail(&p->lru, pos);
    pos = &p->lru;
    added++;
  }
  account_free(z, -taken);
  *nr_taken = taken;
  return added;
}

// A single frame from the zone's per-CPU list, refilled when it is empty.
__always_inline page *rmqueue_pcplist(zone *z, gfp_t gfp_flags, int migratetype) {
  irq_save_guard guard;
  bool cold = gfp_flags & __GFP_COLD;
  per_cpu_pages *pcp = z->pageset;
  list_head *list = &pcp->lists[migratetype];
  // A refill that met only bad frames is repeated: the allocation goes on
  // with other frames, and only empty buddy lists make the zone give nothing.
  while (unlikely(list_empty(list))) {
    int taken;
    pcp->count += rmqueue_bulk(z, 0, pcp->batch, list, migratetype, cold, &taken);
    if (!taken)
      return nullptr;
  }
  page *p = cold ? list_last_entry(list, page, lru) : list_first_entry(list, page, lru);
  list_del(&p->lru);
  pcp->count--;
  return p;
}

// Whether every frame of a block passes the new-frame check. Only reads, so
// that the loop makes no call; a block that fails is checked again frame by
// frame for the reports.
__always_inline unsigned long new_frame_fault(const page *p) {
  return static_cast<unsigned>(atomic_read(&p->_mapcount) + 1) | reinterpret_cast<unsigned long>(p->mapping) |
         static_cast<unsigned>(page_ref_count(p)) | (p->flags & PAGE_FLAGS_CHECK_AT_PREP);
}

template <unsigned order>
__always_inline bool block_frames_good_n(const page *p) {
  unsigned long acc = 0;
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
  for (unsigned long i = 0; i < (1ul << order); i++)
    acc |= new_frame_fault(p + i);
  return acc == 0;
}

// The page-fragment block's order has its loop unrolled.
__always_inline bool block_frames_good(const page *p, unsigned order) {
  if (order == PAGE_FRAG_CACHE_MAX_ORDER)
    return block_frames_good_n<PAGE_FRAG_CACHE_MAX_ORDER>(p);
  unsigned long acc = 0;
  for (unsigned long i = 0; i < (1ul << order); i++)
    acc |= new_frame_fault(p + i);
  return acc == 0;
}

// Reports every bad frame of a block that failed the check above.
noinline void report_bad_new_block(page *p, unsigned order) {
  for (unsigned long i = 0; i < (1ul << order); i++)
    check_new_page_bad(p + i);
}

// A block of order > 0 straight from the buddy lists. Inline in the
// page-fragment refill, which takes one every few dozen frames.
__always_inline page *rmqueue_block(zone *z, unsigned order, gfp_t gfp_flags, unsigned alloc_flags, int migratetype) {
  irq_save_guard guard;
  page *p;
  if ((gfp_flags & __GFP_NOFAIL) && order > 1)
    WARN_ON_ONCE(true);
  for (;;) {
    p = nullptr;
    if (alloc_flags & ALLOC_HARDER)
      p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
    if (!p)
      p = __rmqueue(z, order, migratetype);
    if (!p)
      return nullptr;
    const bool good = block_frames_good(p, order);
    if (unlikely(!good))
      report_bad_new_block(p, order);
    // A block with a bad frame is dropped whole (its frames stay out of use).
    account_free(z, -(1l << order));
    if (likely(good))
      return p;
  }
}

noinline page *rmqueue_buddy(zone *z, unsigned order, gfp_t gfp_flags, unsigned alloc_flags, int migratetype) {
  return rmqueue_block(z, order, gfp_flags, alloc_flags, migratetype);
}

noinline page *prep_zero_or_compound(page *p, unsigned order, gfp_t gfp_flags) {
  if (gfp_flags & __GFP_ZERO)
    for (unsigned long i = 0; i < (1ul << order); i++)
      memset(page_address(p + i), 0, PAGE_SIZE);
  if (order && (gfp_flags & __GFP_COMP))
    prep_compound_page(p, order);
  // A caller that knew the result is p would keep p in a saved register
  // across the call, which costs its fast path a stack slot.
  OPTIMIZER_HIDE_VAR(p);
  return p;
}

__always_inline void prep_new_page(page *p, unsigned order, gfp_t gfp_flags, unsigned alloc_flags) {
  p->private_data = 0;
  set_page_refcounted(p);
  if (unlikely(gfp_flags & (__GFP_ZERO | __GFP_COMP)))
    prep_zero_or_compound(p, order, gfp_flags);
  p->index = (alloc_flags & ALLOC_NO_WATERMARKS) ? ~0ul : 0;
}

// Turns the page block of p into a HighAtomic reserve while the zone's
// reserve is below 1% of its frames plus one block.
void reserve_highatomic_pageblock(page *p, zone *z) {
  unsigned long max_managed = z->managed_pages / 100 + pageblock_nr_pages;
  irq_save_guard guard;
  if (z->nr_reserved_highatomic >= max_managed)
    return;
  int mt = get_pageblock_migratetype(p);
  if (is_migrate_highatomic(mt))
    return;
  z->nr_reserved_highatomic += pageblock_nr_pages;
  set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
  move_freepages_block(z, p, MIGRATE_HIGHATOMIC, nullptr);
}

// Reports the tail frames of a block being freed that fail the free check.
noinline void report_bad_free_tails(page *p, unsigned order) {
  for (unsigned long i = 1; i < (1ul << order); i++)
    free_pages_check_bad(p + i);
}

// A tail frame of a block being freed: its compound words cleared, the free
// check's fault bits returned, and its flags cleared when it is good (a bad
// one stays as it is for the report).
__always_inline unsigned long prepare_free_tail(page *t, bool compound) {
  if (compound) {
    t->mapping = nullptr;
    t->compound_head = 0;
  }
  const unsigned long flags = t->flags;
  const unsigned long fault = static_cast<unsigned>(atomic_read(&t->_mapcount) + 1) |
                              reinterpret_cast<unsigned long>(t->mapping) | static_cast<unsigned>(page_ref_count(t)) |
                              (flags & PAGE_FLAGS_CHECK_AT_FREE);
  t->flags = fault ? flags : flags & ~PAGE_FLAGS_CHECK_AT_PREP;
  return fault;
}

__always_inline bool free_pages_prepare(page *p, unsigned order) {
  int bad = 0;
  if (order) {
    bool compound = PageCompound(p);
    // The check of every tail frame without a call (the page-fragment block's
    // order unrolled); the bad ones are reported below.
    unsigned long acc = 0;
    if (order == PAGE_FRAG_CACHE_MAX_ORDER) {
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
      for (unsigned long i = 1; i < (1ul << PAGE_FRAG_CACHE_MAX_ORDER); i++)
        acc |= prepare_free_tail(p + i, compound);
    } else {
      for (unsigned long i = 1; i < (1ul << order); i++)
        acc |= prepare_free_tail(p + i, compound);
    }
    if (unlikely(acc)) {
      report_bad_free_tails(p, order);
      bad = 1;
    }
    // The first tail frame's map count and destructor words go with the block.
    if (compound)
      p[1].compound_info = 0;
  }
  clear_mapping_flags(p);
  if (PageHead(p))
    __clear_page_flag(p, PG_head);
  bad += free_pages_check_bad(p);
  if (bad)
    return false;
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  return true;
}

}  // namespace

// ---- Page-block tags (exported) -----------------------------------------------

unsigned long get_pfnblock_flags_mask(page *p, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  zone *z = page_zone(p);
  unsigned long bitidx = pfn_to_bitidx(z, pfn);
  u32 word = z->pageblock_flags[bitidx / 32];
  bitidx = (bitidx & 31) + end_bitidx;
  return (word >> (32 - bitidx - 1)) & mask;
}

void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask) {
  zone *z = page_zone(p);
  unsigned long bitidx = pfn_to_bitidx(z, pfn);
  u32 *word = &z->pageblock_flags[bitidx / 32];
  bitidx = (bitidx & 31) + end_bitidx;
  unsigned shift = static_cast<unsigned>(32 - bitidx - 1);
  u32 m = static_cast<u32>(mask) << shift;
  u32 v = static_cast<u32>(flags) << shift;
  // Neighbouring blocks share the word: never lose their updates.
  u32 old = *static_cast<volatile u32 *>(word);
  for (;;) {
    u32 seen = cmpxchg(word, old, (old & ~m) | v);
    if (seen == old)
      break;
    old = seen;
  }
}

void set_pageblock_migratetype(page *p, int migratetype) {
  if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
    migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(p, static_cast<unsigned long>(migratetype), page_to_pfn(p), PB_migrate_end,
                          MIGRATETYPE_MASK);
}

void set_page_flag(page *p, unsigned bit) {
  irq_save_guard guard;
  __set_page_flag(p, bit);
}

void clear_page_flag(page *p, unsigned bit) {
  irq_save_guard guard;
  __clear_page_flag(p, bit);
}

void adjust_managed_page_count(page *p, long count) {
  page_zone(p)->managed_pages += count;
  totalram_pages += count;
}

page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z) {
  end_pfn--;
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
    return nullptr;
  page *start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != z)
    return nullptr;
  if (page_zone(pfn_to_page(end_pfn)) != z)
    return nullptr;
  return start_page;
}

void set_zone_contiguous(zone *z) {
  unsigned long block_start_pfn = z->zone_start_pfn;
  unsigned long block_end_pfn = round_down(block_start_pfn, pageblock_nr_pages) + pageblock_nr_pages;
  for (; block_start_pfn < zone_end_pfn(z); block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    block_end_pfn = min(block_end_pfn, zone_end_pfn(z));
    if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z))
      return;
    cond_resched();
  }
  z->contiguous = true;
}

void clear_zone_contiguous(zone *z) { z->contiguous = false; }

bool is_free_buddy_page(page *p) {
  unsigned long pfn = page_to_pfn(p);
  irq_save_guard guard;
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    page *head = p - (pfn & ((1ul << order) - 1));
    if (PageBuddy(head) && page_order(head) >= order)
      return true;
  }
  return false;
}

int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool only_stealable,
                           bool *can_steal) {
  *can_steal = false;
  if (area->nr_free == 0)
    return -1;
  for (int fallback_mt : fallbacks[migratetype]) {
    if (list_empty(&area->free_list[fallback_mt]))
      continue;
    if (can_steal_fallback(order, migratetype))
      *can_steal = true;
    if (!only_stealable || *can_steal)
      return fallback_mt;
  }
  return -1;
}

int move_freepages_block(zone *z, page *p, int migratetype, int *num_movable) {
  unsigned long start_pfn = round_down(page_to_pfn(p), pageblock_nr_pages);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  page *start = pfn_to_page(start_pfn);
  page *end = start + pageblock_nr_pages - 1;
  if (!zone_spans_pfn(z, start_pfn))
    start = p;
  if (!zone_spans_pfn(z, end_pfn)) {
    if (num_movable)
      *num_movable = 0;
    return 0;
  }
  return move_freepages(z, start, end, migratetype, num_movable);
}

bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force) {
  zoneref *zref;
  zone *z;
  for_each_zone_zonelist(z, zref, ac->zonelist, ac->high_zoneidx) {
    if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
      continue;
    irq_save_guard guard;
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      free_area *area = &z->free_area[order];
      if (list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
        continue;
      page *p = list_first_entry(&area->free_list[MIGRATE_HIGHATOMIC], page, lru);
      if (is_migrate_highatomic(get_pageblock_migratetype(p)))
        z->nr_reserved_highatomic -= min(pageblock_nr_pages, z->nr_reserved_highatomic);
      set_pageblock_migratetype(p, ac->migratetype);
      if (move_freepages_block(z, p, ac->migratetype, nullptr))
        return true;
    }
  }
  return false;
}

unsigned long __isolate_free_page(page *p, unsigned order) {
  BUG_ON(!PageBuddy(p));
  zone *z = page_zone(p);
  unsigned long watermark = min_wmark_pages(z) + (1ul << order);
  if (!__zone_watermark_ok(z, 0, watermark, 0, ALLOC_CMA, zone_page_state(z, NR_FREE_PAGES)))
    return 0;
  account_free(z, -(1l << order));
  list_del(&p->lru);
  z->free_area[order].nr_free--;
  rmv_page_order(p);
  if (order >= pageblock_order - 1) {
    page *end = p + (1ul << order) - 1;
    for (; p < end; p += pageblock_nr_pages)
      if (!is_migrate_highatomic(get_pageblock_migratetype(p)))
        set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  }
  return 1ul << order;
}

// ---- Watermarks and the zone walk ---------------------------------------------

namespace {

// Inline in the page-fragment refill, whose constant flags fold most of it.
__always_inline bool watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
                                  unsigned alloc_flags, long free_pages) {
  long min = static_cast<long>(mark);
  free_pages -= (1l << order) - 1;
  if (alloc_flags & ALLOC_HIGH)
    min -= min / 2;
  if (alloc_flags & (ALLOC_HARDER | ALLOC_OOM)) {
    if (alloc_flags & ALLOC_OOM)
      min -= min / 2;
    else
      min -= min / 4;
  } else {
    free_pages -= static_cast<long>(z->nr_reserved_highatomic);
  }
  if (free_pages <= min + z->lowmem_reserve[classzone_idx])
    return false;
  if (!order)
    return true;
  for (unsigned o = order; o < MAX_ORDER; o++) {
    free_area *area = &z->free_area[o];
    if (!area->nr_free)
      continue;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt]))
        return true;
    if ((alloc_flags & (ALLOC_HARDER | ALLOC_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
      return true;
  }
  return false;
}

}  // namespace

bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
                         unsigned alloc_flags, long free_pages) {
  return watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags) {
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx) {
  return zone_watermark_ok(z, order, mark, classzone_idx, 0);
}

page *get_page_from_freelist(gfp_t gfp_mask, unsigned order, int alloc_flags, const alloc_context *ac) {
  unsigned flags = static_cast<unsigned>(alloc_flags);
  int classzone_idx = ac->preferred_zoneref->zone_idx;
  pglist_data *last_pgdat_dirty_limit = nullptr;
  for (zoneref *zref = ac->preferred_zoneref; zref->zone;
       zref = __next_zones_zonelist(zref + 1, ac->high_zoneidx, ac->nodemask)) {
    zone *z = zref->zone;
    // A page about to be dirtied goes to a node within its share of the
    // dirty limit, so no node fills up with dirty pages.
    if (ac->spread_dirty_pages) {
      if (last_pgdat_dirty_limit == z->zone_pgdat)
        continue;
      if (!node_dirty_ok(z->zone_pgdat)) {
        last_pgdat_dirty_limit = z->zone_pgdat;
        continue;
      }
    }
    unsigned long mark = z->watermark[flags & ALLOC_WMARK_MASK];
    long free_pages = zone_page_state(z, NR_FREE_PAGES);
    bool ok = order == 0 && free_pages > static_cast<long>(mark) + z->lowmem_reserve[classzone_idx];
    if (!ok && !__zone_watermark_ok(z, order, mark, classzone_idx, flags, free_pages) &&
        !(flags & ALLOC_NO_WATERMARKS))
      continue;
    page *p = order ? rmqueue_buddy(z, order, gfp_mask, flags, ac->migratetype)
                    : rmqueue_pcplist(z, gfp_mask, ac->migratetype);
    if (!p)
      continue;
    prep_new_page(p, order, gfp_mask, flags);
    if (unlikely(order && (flags & ALLOC_HARDER)))
      reserve_highatomic_pageblock(p, z);
    return p;
  }
  return nullptr;
}

namespace {

// Failure reports at most 10 in 500 ticks, memory summaries 1 in 100.
DEFINE_RATELIMIT_STATE(nopage_rs, 500, 10);
DEFINE_RATELIMIT_STATE(show_mem_rs, 100, 1);

constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr int MAX_COMPACT_RETRIES = 16;

bool task_is_oom_victim(task_struct *p) { return p->signal && tsk_is_oom_victim(p); }

// The extra rights of the first walk, from the mask and the caller.
unsigned gfp_to_alloc_flags(gfp_t gfp_mask) {
  unsigned alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
  if (gfp_mask & __GFP_HIGH)
    alloc_flags |= ALLOC_HIGH;
  if (gfp_mask & __GFP_ATOMIC) {
    if (!(gfp_mask & __GFP_NOMEMALLOC))
      alloc_flags |= ALLOC_HARDER;
    alloc_flags &= ~ALLOC_CPUSET;
  } else if (unlikely(rt_task(current)) && !in_interrupt()) {
    alloc_flags |= ALLOC_HARDER;
  }
  return alloc_flags;
}

// The reserve rule: which callers may go below the watermarks.
unsigned __gfp_pfmemalloc_flags(gfp_t gfp_mask) {
  if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
    return 0;
  if (gfp_mask & __GFP_MEMALLOC)
    return ALLOC_NO_WATERMARKS;
  if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
    return ALLOC_NO_WATERMARKS;
  if (!in_interrupt()) {
    if (current->flags & PF_MEMALLOC)
      return ALLOC_NO_WATERMARKS;
    if (task_is_oom_victim(current))
      return ALLOC_OOM;
  }
  return 0;
}

void wake_all_kswapds(unsigned order, const alloc_context *ac) {
  zoneref *z;
  zone *zn;
  pglist_data *last_pgdat = nullptr;
  for_each_zone_zonelist(zn, z, ac->zonelist, ac->high_zoneidx) {
    if (last_pgdat != zn->zone_pgdat)
      wakeup_kswapd(zn, static_cast<int>(order), ac->high_zoneidx);
    last_pgdat = zn->zone_pgdat;
  }
}

// Compaction for an order above 0; a block when the zone walk then succeeds.
page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                   int prio, compact_result *compact_result_out) {
  if (!order)
    return nullptr;
  unsigned noreclaim_flag = current->flags & PF_MEMALLOC;
  current->flags |= PF_MEMALLOC;
  *compact_result_out = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio);
  current_restore_flags(noreclaim_flag, PF_MEMALLOC);
  if (*compact_result_out <= COMPACT_DEFERRED)
    return nullptr;
  if (page *p = get_page_from_freelist(gfp_mask, order, static_cast<int>(alloc_flags), ac)) {
    zone *z = page_zone(p);
    z->compact_blockskip_flush = false;
    compaction_defer_reset(z, static_cast<int>(order), true);
    return p;
  }
  cond_resched();
  return nullptr;
}

// Whether another round of compaction may help; may lower the priority.
bool should_compact_retry(const alloc_context *ac, unsigned order, unsigned alloc_flags,
                          compact_result compact_result, int *compact_priority, int *compaction_retries) {
  int max_retries = MAX_COMPACT_RETRIES;
  if (!order)
    return false;
  if (compact_result == COMPACT_SUCCESS)
    (*compaction_retries)++;
  if (compact_result == COMPACT_COMPLETE)
    goto check_priority;
  if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED ||
      compact_result == COMPACT_PARTIAL_SKIPPED || compact_result == COMPACT_CONTENDED)
    return compaction_zonelist_suitable(ac, static_cast<int>(order), alloc_flags);
  if (order > PAGE_ALLOC_COSTLY_ORDER)
    max_retries /= 4;
  if (*compaction_retries <= max_retries)
    return true;
check_priority : {
  int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
  if (*compact_priority > min_priority) {
    (*compact_priority)--;
    *compaction_retries = 0;
    return true;
  }
  return false;
}
}

// Reclaim with the task marked as reclaiming; the pages freed.
unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned order, const alloc_context *ac) {
  cond_resched();
  unsigned noreclaim_flag = current->flags & PF_MEMALLOC;
  current->flags |= PF_MEMALLOC;
  reclaim_state rs = {};
  current->reclaim_state = &rs;
  unsigned long progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp_mask, ac->nodemask);
  current->reclaim_state = nullptr;
  current_restore_flags(noreclaim_flag, PF_MEMALLOC);
  cond_resched();
  return progress;
}

page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                   unsigned long *did_some_progress) {
  *did_some_progress = __perform_reclaim(gfp_mask, order, ac);
  if (unlikely(!*did_some_progress))
    return nullptr;
  bool drained = false;
retry:
  page *p = get_page_from_freelist(gfp_mask, order, static_cast<int>(alloc_flags), ac);
  // Pages may sit in a reserved high-order block or on the per-CPU lists.
  if (!p && !drained) {
    unreserve_highatomic_pageblock(ac, false);
    drain_all_pages(nullptr);
    drained = true;
    goto retry;
  }
  return p;
}

// Whether reclaim may still bring a zone to its min watermark.
bool should_reclaim_retry(gfp_t, unsigned order, const alloc_context *ac, unsigned alloc_flags,
                          bool did_some_progress, int *no_progress_loops) {
  if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
    *no_progress_loops = 0;
  else
    (*no_progress_loops)++;
  // Out of patience: give a reserved high-order block back first.
  if (*no_progress_loops > MAX_RECLAIM_RETRIES)
    return unreserve_highatomic_pageblock(ac, true);
  zoneref *z;
  zone *zn;
  for_each_zone_zonelist(zn, z, ac->zonelist, ac->high_zoneidx) {
    unsigned long available = zone_reclaimable_pages(zn) + static_cast<unsigned long>(zone_page_state(zn, NR_FREE_PAGES));
    if (__zone_watermark_ok(zn, order, min_wmark_pages(zn), ac->high_zoneidx, alloc_flags,
                            static_cast<long>(available))) {
      // Mostly pages under writeback: wait for them rather than spin.
      if (!did_some_progress) {
        unsigned long write_pending = static_cast<unsigned long>(zone_page_state(zn, NR_ZONE_WRITE_PENDING));
        if (2 * write_pending > zone_reclaimable_pages(zn)) {
          congestion_wait(BLK_RW_ASYNC, HZ / 10);
          return true;
        }
      }
      if (current->flags & PF_WQ_WORKER)
        schedule_timeout_uninterruptible(1);
      else
        cond_resched();
      return true;
    }
  }
  return false;
}

page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned order, const alloc_context *ac,
                            unsigned long *did_some_progress) {
  *did_some_progress = 0;
  // Another task is killing already: back off for a tick instead of queueing.
  if (!mutex_trylock(&oom_lock)) {
    *did_some_progress = 1;
    schedule_timeout_uninterruptible(1);
    return nullptr;
  }
  oom_control oc = {
      .zonelist_ = ac->zonelist,
      .nodemask = static_cast<const unsigned long *>(ac->nodemask),
      .memcg = nullptr,
      .gfp_mask = gfp_mask,
      .order = static_cast<int>(order),
      .totalpages = 0,
      .chosen = nullptr,
      .chosen_points = 0,
  };
  // Someone may have freed memory meanwhile: a last walk at the high mark.
  page *p = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                   ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
  if (!p && !(current->flags & PF_DUMPCORE) && order <= PAGE_ALLOC_COSTLY_ORDER &&
      !(gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))) {
    if (out_of_memory(&oc) || WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
      *did_some_progress = 1;
      if (gfp_mask & __GFP_NOFAIL) {
        p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
        if (!p)
          p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
      }
    }
  } else if (!p && (gfp_mask & __GFP_NOFAIL)) {
    *did_some_progress = 1;
  }
  mutex_unlock(&oom_lock);
  return p;
}

page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned order, alloc_context *ac) {
  bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
  const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
  page *p = nullptr;
  unsigned alloc_flags;
  unsigned long did_some_progress = 0;
  int compact_priority;
  compact_result compact_result = COMPACT_SKIPPED;
  int compaction_retries;
  int no_progress_loops;
  unsigned reserve_flags;

  if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
    gfp_mask &= ~__GFP_ATOMIC;

  compaction_retries = 0;
  no_progress_loops = 0;
  compact_priority = DEF_COMPACT_PRIORITY;
  alloc_flags = gfp_to_alloc_flags(gfp_mask);

  ac->preferred_zoneref = __next_zones_zonelist(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask);
  if (!ac->preferred_zoneref->zone)
    goto nopage;

  if (gfp_mask & __GFP_KSWAPD_RECLAIM)
    wake_all_kswapds(order, ac);
  p = get_page_from_freelist(gfp_mask, order, static_cast<int>(alloc_flags), ac);
  if (p)
    goto got_pg;

  // High orders that are not movable compact before reclaim: reclaim alone
  // rarely makes a block of them.
  if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
      !__gfp_pfmemalloc_flags(gfp_mask)) {
    p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY, &compact_result);
    if (p)
      goto got_pg;
    if (costly_order && (gfp_mask & __GFP_NORETRY)) {
      // Compaction failed recently here: reclaim would not help either.
      if (compact_result == COMPACT_DEFERRED)
        goto nopage;
      compact_priority = INIT_COMPACT_PRIORITY;
    }
  }

retry:
  if (gfp_mask & __GFP_KSWAPD_RECLAIM)
    wake_all_kswapds(order, ac);
  reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
  if (reserve_flags)
    alloc_flags = reserve_flags;
  if (!(alloc_flags & ALLOC_CPUSET) || reserve_flags)
    ac->preferred_zoneref = __next_zones_zonelist(ac->zonelist->_zonerefs, ac->high_zoneidx, ac->nodemask);
  p = get_page_from_freelist(gfp_mask, order, static_cast<int>(alloc_flags), ac);
  if (p)
    goto got_pg;

  if (!can_direct_reclaim)
    goto nopage;
  // A reclaiming task never recurses into reclaim.
  if (current->flags & PF_MEMALLOC)
    goto nopage;

  p = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
  if (p)
    goto got_pg;
  p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority, &compact_result);
  if (p)
    goto got_pg;

  if (gfp_mask & __GFP_NORETRY)
    goto nopage;
  if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL))
    goto nopage;
  if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
    goto retry;
  if (did_some_progress > 0 &&
      should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority, &compaction_retries))
    goto retry;

  p = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
  if (p)
    goto got_pg;
  // A victim already has the reserves: looping would not get it more.
  if (task_is_oom_victim(current) && (alloc_flags == ALLOC_OOM || (gfp_mask & __GFP_NOMEMALLOC)))
    goto nopage;
  if (did_some_progress) {
    no_progress_loops = 0;
    goto retry;
  }

nopage:
  if (gfp_mask & __GFP_NOFAIL) {
    // A caller that may not sleep cannot loop.
    if (WARN_ON_ONCE(!can_direct_reclaim))
      goto fail;
    WARN_ON_ONCE(current->flags & PF_MEMALLOC);
    WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
    p = get_page_from_freelist(gfp_mask, order, ALLOC_HARDER | ALLOC_CPUSET, ac);
    if (!p)
      p = get_page_from_freelist(gfp_mask, order, ALLOC_HARDER, ac);
    if (p)
      goto got_pg;
    cond_resched();
    goto retry;
  }
fail:
  warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
  return p;
}

}  // namespace

void warn_alloc(gfp_t gfp_mask, void *nodemask, const char *fmt, ...) {
  if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc"))
    return;
  char comm[16];
  va_list args;
  va_start(args, fmt);
  va_format vaf = {fmt, &args};
  pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=(null)\n", __get_task_comm(comm, sizeof(comm), current), &vaf,
          gfp_mask, &gfp_mask);
  va_end(args);
  (void)nodemask;  // one node: the mask is always NULL
  dump_stack();
  if (!___ratelimit(&show_mem_rs, "warn_alloc_show_mem"))
    return;
  // The whole summary when the failure may not be the caller's own doing.
  unsigned filter = SHOW_MEM_FILTER_NODES;
  if (!(gfp_mask & __GFP_NOMEMALLOC) &&
      (task_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING))))
    filter &= ~SHOW_MEM_FILTER_NODES;
  if (in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
    filter &= ~SHOW_MEM_FILTER_NODES;
  show_mem(filter, static_cast<const unsigned long *>(nodemask));
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return !!__gfp_pfmemalloc_flags(gfp_mask); }

void post_alloc_hook(page *p, unsigned, gfp_t) {
  p->private_data = 0;
  set_page_refcounted(p);
}

namespace {

// The whole zone walk, then the slow path.
noinline page *alloc_pages_walk(gfp_t gfp_mask, unsigned order, void *nodemask) {
  if (unlikely(order >= MAX_ORDER)) {
    WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
    return nullptr;
  }
  gfp_mask &= gfp_allowed_mask;

  alloc_context ac = {
      .zonelist = &contig_page_data.node_zonelists[0],
      .nodemask = nodemask,
      .preferred_zoneref = nullptr,
      .migratetype = gfpflags_to_migratetype(gfp_mask),
      .high_zoneidx = gfp_zone(gfp_mask),
      .spread_dirty_pages = (gfp_mask & __GFP_WRITE) != 0,
  };
  ac.preferred_zoneref = __next_zones_zonelist(ac.zonelist->_zonerefs, ac.high_zoneidx, ac.nodemask);
  if (ac.preferred_zoneref->zone)
    if (page *p = get_page_from_freelist(gfp_mask, order, ALLOC_WMARK_LOW, &ac))
      return p;

  // The task's allocation scope.
  if (unlikely(current->flags & PF_MEMALLOC_NOIO))
    gfp_mask &= ~(__GFP_IO | __GFP_FS);
  else if (unlikely(current->flags & PF_MEMALLOC_NOFS))
    gfp_mask &= ~__GFP_FS;
  ac.spread_dirty_pages = false;
  return __alloc_pages_slowpath(gfp_mask, order, &ac);
}

}  // namespace

namespace {

// The first (or, for a cold request, the last) frame of a non-empty per-CPU
// list, prepared; called with interrupts masked (flags), which it restores.
__always_inline page *take_pcp_frame(per_cpu_pages *pcp, list_head *list, gfp_t mask, unsigned long flags) {
  page *p = (mask & __GFP_COLD) ? list_last_entry(list, page, lru) : list_first_entry(list, page, lru);
  // The link is the new owner's to set up: no poisoning on this path.
  __list_del_entry(&p->lru);
  pcp->count--;
  local_irq_restore(flags);
  p->private_data = 0;
  set_page_refcounted(p);
  p->index = 0;
  if (unlikely(mask & (__GFP_ZERO | __GFP_COMP)))
    return prep_zero_or_compound(p, 0, mask);
  return p;
}

// The fast path's list was empty: it is refilled here from the zone already
// checked, as the walk would; a page about to be dirtied leaves it to the
// walk, which first asks whether the node may take one, and a refill that
// gave nothing good goes to the walk too.
noinline page *refill_pcp_and_take(zone *z, gfp_t gfp_mask, gfp_t mask, unsigned long flags) {
  per_cpu_pages *pcp = z->pageset;
  const int migratetype = gfpflags_to_migratetype(mask);
  list_head *list = &pcp->lists[migratetype];
  if (!(mask & __GFP_WRITE)) {
    int taken;
    pcp->count += rmqueue_bulk(z, 0, pcp->batch, list, migratetype, mask & __GFP_COLD, &taken);
    if (likely(!list_empty(list)))
      return take_pcp_frame(pcp, list, mask, flags);
  }
  local_irq_restore(flags);
  return alloc_pages_walk(gfp_mask, 0, nullptr);
}

}  // namespace

page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned order, int, void *nodemask) {
  // A single frame from the first zone when it is comfortably above its low
  // watermark: the first step of the zone walk, without its set-up. A node
  // mask always takes the full walk (one test covers both conditions).
  if (likely((order | reinterpret_cast<unsigned long>(nodemask)) == 0)) {
    gfp_t mask = gfp_mask & gfp_allowed_mask;
    // The first entry usually qualifies; testing it outside the walk lets
    // its fields be read at fixed addresses.
    int high_zoneidx = gfp_zone(mask);
    zoneref *zref = contig_page_data.node_zonelists[0]._zonerefs;
    if (unlikely(zref->zone_idx > high_zoneidx))
      zref = __next_zones_zonelist(zref + 1, high_zoneidx, nullptr);
    zone *z = zref->zone;
    if (likely(z && z->vm_stat[NR_FREE_PAGES] > static_cast<long>(z->watermark[WMARK_LOW]) +
                                                     z->lowmem_reserve[zref->zone_idx])) {
      unsigned long flags;
      local_irq_save(flags);
      per_cpu_pages *pcp = z->pageset;
      list_head *list = &pcp->lists[gfpflags_to_migratetype(mask)];
      if (likely(!list_empty(list)))
        return take_pcp_frame(pcp, list, mask, flags);
      // Out of line, so that the common case keeps no registers across a call.
      return refill_pcp_and_take(z, gfp_mask, mask, flags);
    }
  }
  return alloc_pages_walk(gfp_mask, order, nodemask);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned order) {
  page *p = alloc_pages(gfp_mask, order);
  return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void split_page(page *p, unsigned order) {
  for (unsigned long i = 1; i < (1ul << order); i++)
    set_page_refcounted(p + i);
}

namespace {

void *make_alloc_exact(unsigned long addr, unsigned order, size_t size) {
  if (!addr)
    return nullptr;
  unsigned long alloc_end = addr + (PAGE_SIZE << order);
  unsigned long used = addr + PAGE_ALIGN(size);
  split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
  for (; used < alloc_end; used += PAGE_SIZE)
    free_pages(used, 0);
  return reinterpret_cast<void *>(addr);
}

}  // namespace

void *alloc_pages_exact(size_t size, gfp_t gfp_mask) {
  unsigned order = static_cast<unsigned>(get_order(size));
  return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

// One node: every node is node 0.
void *alloc_pages_exact_nid(int, size_t size, gfp_t gfp_mask) { return alloc_pages_exact(size, gfp_mask); }

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = reinterpret_cast<unsigned long>(virt);
  unsigned long end = addr + PAGE_ALIGN(size);
  for (; addr < end; addr += PAGE_SIZE)
    free_pages(addr, 0);
}

// ---- Freeing --------------------------------------------------------------------

void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype) {
  while (order < MAX_ORDER - 1) {
    unsigned long buddy_pfn = pfn ^ (1ul << order);
    page *buddy = p + (buddy_pfn - pfn);
    if (!page_is_buddy(p, buddy, order))
      break;
    list_del(&buddy->lru);
    z->free_area[order].nr_free--;
    rmv_page_order(buddy);
    unsigned long combined_pfn = buddy_pfn & pfn;
    p = p + (combined_pfn - pfn);
    pfn = combined_pfn;
    order++;
  }
  set_page_order(p, order);

  // A block whose next-larger buddy is free is likely to merge soon: keep it
  // at the tail so it stays free.
  if (order < MAX_ORDER - 2) {
    unsigned long combined_pfn = pfn & ~(1ul << order);
    unsigned long higher_buddy_pfn = combined_pfn ^ (1ul << (order + 1));
    page *higher_buddy = p + (higher_buddy_pfn - pfn);
    if (page_is_buddy(p, higher_buddy, order + 1)) {
      list_add_tail(&p->lru, &z->free_area[order].free_list[migratetype]);
      z->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&p->lru, &z->free_area[order].free_list[migratetype]);
  z->free_area[order].nr_free++;
}

void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp) {
  int migratetype = 0;
  int batch_free = 0;
  count = min(count, pcp->count);
  while (count > 0) {
    list_head *list;
    do {
      batch_free++;
      if (++migratetype == MIGRATE_PCPTYPES)
        migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list));
    // Only one list is non-empty: take everything from it.
    if (batch_free == MIGRATE_PCPTYPES)
      batch_free = count;
    do {
      page *p = list_last_entry(list, page, lru);
      list_del(&p->lru);
      pcp->count--;
      int mt = static_cast<int>(p->index);
      if (!free_pages_check_bad(p)) {
        __free_one_page(p, page_to_pfn(p), z, 0, mt);
        account_free(z, 1);
      }
    } while (--count && --batch_free && !list_empty(list));
  }
}

namespace {

// The migrate type of p's page block: the tag pfn_to_bitidx finds for p's
// frame, indexed from the descriptor of the zone's first block instead of
// the frame number, which saves the frame number and the rounding.
__always_inline int frame_pageblock_migratetype(const zone *z, const page *p) {
  // Unsigned byte distance: the divisions by the descriptor and block size fold into one shift.
  unsigned long offset = reinterpret_cast<unsigned long>(p) - reinterpret_cast<unsigned long>(z->pageblock_base);
  unsigned long block = offset / (sizeof(page) << pageblock_order);
  unsigned long bitidx = block * NR_PAGEBLOCK_BITS;
  u32 word = z->pageblock_flags[bitidx / 32];
  return static_cast<int>((word >> (32 - ((bitidx & 31) + PB_migrate_end) - 1)) & MIGRATETYPE_MASK);
}

// The per-CPU list has reached its high mark: a batch goes back to the buddy
// lists, then the interrupt state saved by the caller is restored. Out of
// line so that the common free keeps no state across a call.
noinline void free_pcp_batch(zone *z, per_cpu_pages *pcp, unsigned long flags) {
  free_pcppages_bulk(z, pcp->batch, pcp);
  local_irq_restore(flags);
}

__always_inline void free_one_frame(page *p, bool cold) {
  zone *z = page_zone(p);
  clear_mapping_flags(p);
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  int migratetype = frame_pageblock_migratetype(z, p);
  p->index = static_cast<unsigned long>(migratetype);

  unsigned long flags;
  local_irq_save(flags);
  if (migratetype >= MIGRATE_PCPTYPES)
    migratetype = MIGRATE_MOVABLE;
  per_cpu_pages *pcp = z->pageset;
  if (!cold)
    list_add(&p->lru, &pcp->lists[migratetype]);
  else
    list_add_tail(&p->lru, &pcp->lists[migratetype]);
  pcp->count++;
  if (unlikely(pcp->count >= pcp->high)) {
    free_pcp_batch(z, pcp, flags);
    return;
  }
  local_irq_restore(flags);
}

}  // namespace

void free_hot_cold_page(page *p, bool cold) { free_one_frame(p, cold); }

void free_hot_cold_page_list(list_head *list, bool cold) {
  page *p, *next;
  list_for_each_entry_safe(p, next, list, lru) free_hot_cold_page(p, cold);
}

namespace {

// A block of any order straight to the buddy lists; inline in the page
// fragments' free, which returns a whole block.
__always_inline void free_block(page *p, unsigned order) {
  if (!free_pages_prepare(p, order))
    return;
  zone *z = page_zone(p);
  int migratetype = frame_pageblock_migratetype(z, p);
  irq_save_guard guard;
  account_free(z, 1l << order);
  __free_one_page(p, page_to_pfn(p), z, order, migratetype);
}

}  // namespace

void __free_pages_ok(page *p, unsigned order) { free_block(p, order); }

void free_compound_page(page *p) { __free_pages_ok(p, compound_order(p)); }

void __free_pages(page *p, unsigned order) {
  if (!put_page_testzero(p))
    return;
  if (order == 0)
    free_one_frame(p, false);
  else
    __free_pages_ok(p, order);
}

void free_pages(unsigned long addr, unsigned order) {
  if (addr)
    __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *name) {
  unsigned long pages = 0;
  unsigned long pos = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
  unsigned long stop = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
  for (; pos < stop; pos += PAGE_SIZE, pages++) {
    void *direct = reinterpret_cast<void *>(pos);
    page *p = virt_to_page(direct);
    if (static_cast<unsigned>(poison) <= 0xff)
      memset(direct, poison, PAGE_SIZE);
    __clear_page_flag(p, PG_reserved);
    set_page_count(p, 1);
    __free_pages(p, 0);
    adjust_managed_page_count(p, 1);
  }
  if (pages && name)
    pr_info("Freeing %s memory: %ldK\n", name, static_cast<long>(pages << (PAGE_SHIFT - 10)));
  return pages;
}

void bad_page(page *p, const char *reason, unsigned long bad_flags) {
  if (nr_shown == BAD_PAGE_BURST) {
    if (time_before(jiffies, bad_page_resume)) {
      nr_unshown++;
      goto out;
    }
    if (nr_unshown) {
      pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
      nr_unshown = 0;
    }
    nr_shown = 0;
  }
  if (nr_shown++ == 0)
    bad_page_resume = jiffies + BAD_PAGE_WINDOW;

  {
    char comm[16];
    pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", __get_task_comm(comm, sizeof(comm), current),
             page_to_pfn(p));
  }
  __dump_page(p, reason);
  bad_flags &= p->flags;
  if (bad_flags)
    pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
  print_modules();
  dump_stack();
out:
  // The frame can never be mistaken for a free buddy block again.
  page_mapcount_reset(p);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- Page fragments ---------------------------------------------------------------

namespace {


// The refill's 32 KiB block. The zone walk's first step is taken here
// without the walk's set-up when the first zone passes the watermark test and
// gives a block; anything else (a mask that spreads dirty pages, clears or
// may not fail, a first zone that gives nothing) takes the whole allocation,
// which tests that zone again on its way.
page *alloc_frag_block(gfp_t gfp_mask) {
  constexpr unsigned order = PAGE_FRAG_CACHE_MAX_ORDER;
  const gfp_t mask = gfp_mask & gfp_allowed_mask;
  if (likely(!(mask & (__GFP_WRITE | __GFP_ZERO | __GFP_NOFAIL)) && (mask & __GFP_COMP))) {
    zoneref *zref = __next_zones_zonelist(contig_page_data.node_zonelists[0]._zonerefs, gfp_zone(mask), nullptr);
    zone *z = zref->zone;
    if (likely(z)) {
      const long free_pages = z->vm_stat[NR_FREE_PAGES] < 0 ? 0 : z->vm_stat[NR_FREE_PAGES];
      if (likely(watermark_ok(z, order, z->watermark[WMARK_LOW], zref->zone_idx, ALLOC_WMARK_LOW, free_pages))) {
        if (page *p = rmqueue_block(z, order, mask, ALLOC_WMARK_LOW, gfpflags_to_migratetype(mask))) {
          p->private_data = 0;
          set_page_refcounted(p);
          prep_compound_page_n<order>(p);
          p->index = 0;
          return p;
        }
      }
    }
  }
  return alloc_pages(gfp_mask, order);
}

// A 32 KiB block if one comes easily, else one frame; NULL when neither does.
page *page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp_mask) {
  page *p = alloc_frag_block(gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC);
  nc->size = p ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
  if (!p)
    p = alloc_pages(gfp_mask, 0);
  nc->va = p ? page_address(p) : nullptr;
  return p;
}

void free_frag_block(page *p) {
  unsigned order = compound_order(p);
  if (order == 0)
    free_hot_cold_page(p, false);
  else
    __free_pages_ok(p, order);
}

}  // namespace

void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask) {
  page *p;
  int offset;
  if (unlikely(!nc->va)) {
  refill:
    p = page_frag_cache_refill(nc, gfp_mask);
    if (!p)
      return nullptr;
    atomic_add(PAGE_FRAG_CACHE_MAX_SIZE, &p->_refcount);
    nc->pfmemalloc = p->index == ~0ul;
    nc->pagecnt_bias = PAGE_FRAG_BIAS;
    nc->offset = nc->size;
  }
  offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
  if (unlikely(offset < 0)) {
    p = virt_to_page(nc->va);
    // Fragments still in use keep the old block alive; their last free frees it.
    if (!atomic_sub_and_test(static_cast<int>(nc->pagecnt_bias), &p->_refcount))
      goto refill;
    set_page_count(p, PAGE_FRAG_BIAS);
    nc->pagecnt_bias = PAGE_FRAG_BIAS;
    offset = static_cast<int>(nc->size) - static_cast<int>(fragsz);
    if (offset < 0)
      return nullptr;  // larger than the whole block
  }
  nc->pagecnt_bias--;
  nc->offset = static_cast<u16>(offset);
  return static_cast<char *>(nc->va) + offset;
}

void page_frag_free_block(page *p) {
  const unsigned order = compound_order(p);
  // The 32 KiB block with its order constant.
  if (likely(order == PAGE_FRAG_CACHE_MAX_ORDER))
    free_block(p, PAGE_FRAG_CACHE_MAX_ORDER);
  else
    free_block(p, order);
}

void __page_frag_cache_drain(page *p, unsigned int count) {
  if (atomic_sub_and_test(static_cast<int>(count), &p->_refcount))
    free_frag_block(p);
}

// ---- Per-CPU lists ---------------------------------------------------------------

int percpu_pagelist_fraction;

int zone_batchsize(const zone *z) {
  unsigned long batch = z->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024)
    batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1)
    batch = 1;
  // A power of two minus one, so batches do not alias the buddy sizes.
  batch = (1ul << (fls(static_cast<unsigned>(batch + batch / 2)) - 1)) - 1;
  return static_cast<int>(batch);
}

namespace {

void pageset_update(per_cpu_pages *pcp, int high, int batch) {
  // A concurrent user never sees a batch above the new high.
  pcp->batch = 1;
  barrier();
  pcp->high = high;
  barrier();
  pcp->batch = batch;
}

void pageset_init(per_cpu_pages *pcp) {
  memset(pcp, 0, sizeof(*pcp));
  for (list_head &l : pcp->lists)
    INIT_LIST_HEAD(&l);
}

}  // namespace

void pageset_set_high_and_batch(zone *z, per_cpu_pages *pcp) {
  if (percpu_pagelist_fraction) {
    int high = static_cast<int>(z->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction));
    pageset_update(pcp, high, clamp(high / 4, 1, 96));
  } else {
    int batch = zone_batchsize(z);
    pageset_update(pcp, 6 * batch, max(1, batch));
  }
}

void setup_per_cpu_pageset() {
  for_each_populated_zone(z) {
    per_cpu_pages *pcp = alloc_percpu_gfp<per_cpu_pages>(GFP_KERNEL);
    // Start-up cannot go on without them.
    if (!pcp)
      panic("Out of memory");
    pageset_init(pcp);
    pageset_set_high_and_batch(z, pcp);
    z->pageset = pcp;
  }
  // The node's counters are updated in place on this one processor: there is
  // no per-processor delta record (`per_cpu_nodestats`) to point at.
}

void drain_local_pages(zone *z) {
  irq_save_guard guard;
  for_each_zone(each) {
    if (z && each != z)
      continue;
    per_cpu_pages *pcp = each->pageset;
    if (pcp && pcp->count)
      free_pcppages_bulk(each, pcp->count, pcp);
  }
}

namespace {

DEFINE_MUTEX(pcpu_drain_mutex);
work_struct pcpu_drain_work;

void drain_local_pages_wq(work_struct *) { drain_local_pages(nullptr); }

}  // namespace

// The drain runs in the memory work queue, one drainer at a time; a caller
// that names no zone takes any drain already under way as its own.
void drain_all_pages(zone *z) {
  if (WARN_ON_ONCE(!mm_percpu_wq))
    return;
  if (!mutex_trylock(&pcpu_drain_mutex)) {
    if (!z)
      return;
    mutex_lock(&pcpu_drain_mutex);
  }
  INIT_WORK(&pcpu_drain_work, drain_local_pages_wq);
  queue_work_on(0, mm_percpu_wq, &pcpu_drain_work);
  flush_work(&pcpu_drain_work);
  mutex_unlock(&pcpu_drain_mutex);
}

namespace {

// A processor that went down leaves its LRU batches and per-processor
// lists to be drained.
int page_alloc_cpu_dead(unsigned int cpu) {
  lru_add_drain_cpu(static_cast<int>(cpu));
  drain_local_pages(nullptr);
  return 0;
}

}  // namespace

void page_alloc_init() {
  // With one processor the callback never runs.
  cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr, page_alloc_cpu_dead);
}

unsigned long nr_free_pages() { return static_cast<unsigned long>(global_zone_page_state(NR_FREE_PAGES)); }

}  // namespace zavik

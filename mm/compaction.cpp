// Memory compaction: makes room for high-order allocations by moving
// movable pages from the low end of a zone into free frames at its high end.
// A migration scanner walks up from the bottom collecting pages to move, a
// free scanner walks down from the top collecting targets; page blocks that
// gave nothing get their skip bit. Run by allocating tasks, by the per-node
// thread "kcompactd%d" and for everything by the compact_memory sysctl.
#include <zavik/compaction.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/backing-dev.h>
#include <zavik/cpuhotplug.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/swap.h>
#include <zavik/sysctl.h>
#include <zavik/vmstat.h>
#include <zavik/wait.h>

#include "internal.h"
#include "migrate.h"

namespace zavik {

int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

namespace {

struct compact_control {
  list_head freepages;
  list_head migratepages;
  ::zavik::zone *zone;
  unsigned long nr_freepages;
  unsigned long nr_migratepages;
  unsigned long total_migrate_scanned;
  unsigned long total_free_scanned;
  unsigned long free_pfn;
  unsigned long migrate_pfn;
  unsigned long last_migrated_pfn;
  gfp_t gfp_mask;
  int order;
  int migratetype;
  unsigned alloc_flags;
  int classzone_idx;
  int mode;
  bool ignore_skip_hint;
  bool ignore_block_suitable;
  bool direct_compaction;
  bool whole_zone;
  bool contended;
  bool finishing_block;
};

constexpr unsigned long SWAP_CLUSTER_MAX = 32;

unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
unsigned long block_start(unsigned long pfn, int order) { return pfn & ~((1ul << order) - 1); }
unsigned long block_end(unsigned long pfn, int order) { return block_start(pfn, order) + (1ul << order); }

bool is_via_compact_memory(int order) { return order == -1; }

// The scanners start again from the zone's ends.
void __reset_isolation_suitable_positions(zone *z) {
  z->compact_cached_migrate_pfn[0] = z->compact_cached_migrate_pfn[1] = z->zone_start_pfn;
  z->compact_cached_free_pfn = pageblock_start_pfn(zone_end_pfn(z) - 1);
}

bool __PageMovable_cc(const page *p) {
  return (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

bool get_pageblock_skip(page *p) {
  return get_pfnblock_flags_mask(p, page_to_pfn(p), PB_migrate_skip, 1);
}
void set_pageblock_skip(page *p) { set_pfnblock_flags_mask(p, 1, page_to_pfn(p), PB_migrate_skip, 1); }
void clear_pageblock_skip(page *p) { set_pfnblock_flags_mask(p, 0, page_to_pfn(p), PB_migrate_skip, 1); }

page *pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z) {
  if (z->contiguous)
    return pfn_to_page(start_pfn);
  return __pageblock_pfn_to_page(start_pfn, end_pfn, z);
}

unsigned long buddy_order(page *p) { return p->private_data; }

// Yields where a synchronous run may; an asynchronous one gives up instead.
bool compact_should_abort(compact_control *cc) {
  if (need_resched()) {
    if (cc->mode == MIGRATE_ASYNC) {
      cc->contended = true;
      return true;
    }
    cond_resched();
  }
  return false;
}

// Every 32 frames: a fatal signal, or a reschedule an asynchronous run
// will not wait for, ends the scan.
bool compact_check_resched(compact_control *cc) {
  if (fatal_signal_pending(current)) {
    cc->contended = true;
    return true;
  }
  return compact_should_abort(cc);
}

void __reset_isolation_suitable(zone *z) {
  unsigned long start_pfn = z->zone_start_pfn;
  unsigned long end_pfn = zone_end_pfn(z);
  z->compact_blockskip_flush = false;
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
    cond_resched();
    if (!pfn_valid(pfn))
      continue;
    page *p = pfn_to_page(pfn);
    if (!zone_spans_pfn(z, pfn))
      continue;
    clear_pageblock_skip(p);
  }
  (void)start_pfn;
  __reset_isolation_suitable_positions(z);
}

// A block that gave nothing: skip it next time, and move the cached start.
void update_pageblock_skip(compact_control *cc, page *p, unsigned long nr_isolated, bool migrate_scanner) {
  zone *z = cc->zone;
  if (cc->ignore_skip_hint || !p || nr_isolated)
    return;
  set_pageblock_skip(p);
  unsigned long pfn = page_to_pfn(p);
  if (migrate_scanner) {
    if (pfn > z->compact_cached_migrate_pfn[0])
      z->compact_cached_migrate_pfn[0] = pfn;
    if (cc->mode != MIGRATE_ASYNC && pfn > z->compact_cached_migrate_pfn[1])
      z->compact_cached_migrate_pfn[1] = pfn;
  } else if (pfn < z->compact_cached_free_pfn) {
    z->compact_cached_free_pfn = pfn;
  }
}

bool isolation_suitable(compact_control *cc, page *p) {
  if (cc->ignore_skip_hint)
    return true;
  return !get_pageblock_skip(p);
}

// ---- The free scanner -------------------------------------------------------------------

unsigned long isolate_freepages_block(compact_control *cc, unsigned long *start_pfn, unsigned long end_pfn,
                                      list_head *freelist, bool strict) {
  unsigned long nr_scanned = 0, total_isolated = 0;
  unsigned long blockpfn = *start_pfn;
  page *cursor = pfn_to_page(blockpfn);
  for (; blockpfn < end_pfn; blockpfn++, cursor++) {
    page *p = cursor;
    if (!(blockpfn % SWAP_CLUSTER_MAX) && compact_check_resched(cc))
      break;
    nr_scanned++;
    if (!pfn_valid(blockpfn))
      goto isolate_fail;
    if (PageCompound(p)) {
      unsigned order = compound_order(compound_head(p));
      if (PageHead(p) && order < MAX_ORDER) {
        blockpfn += (1ul << order) - 1;
        cursor += (1ul << order) - 1;
      }
      goto isolate_fail;
    }
    if (!PageBuddy(p))
      goto isolate_fail;
    {
      unsigned long isolated;
      unsigned order;
      {
        irq_save_guard guard;  // the zone lock
        if (!PageBuddy(p))
          goto isolate_fail;
        order = static_cast<unsigned>(buddy_order(p));
        isolated = __isolate_free_page(p, order);
      }
      if (!isolated)
        break;
      p->private_data = order;
      total_isolated += isolated;
      cc->nr_freepages += isolated;
      list_add_tail(&p->lru, freelist);
      if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
        blockpfn += isolated;
        break;
      }
      blockpfn += isolated - 1;
      cursor += isolated - 1;
      continue;
    }
  isolate_fail:
    if (strict)
      break;
  }
  if (blockpfn > end_pfn)
    blockpfn = end_pfn;
  cc->total_free_scanned += nr_scanned;
  *start_pfn = blockpfn;
  if (strict && blockpfn < end_pfn)
    total_isolated = 0;
  if (blockpfn == end_pfn)
    update_pageblock_skip(cc, pfn_to_page(max(pageblock_start_pfn(end_pfn - 1), cc->zone->zone_start_pfn)),
                          total_isolated, false);
  return total_isolated;
}

// Splits every taken block into single frames with a reference each.
void map_pages(list_head *list) {
  LIST_HEAD(tmp_list);
  page *p, *next;
  list_for_each_entry_safe(p, next, list, lru) {
    list_del(&p->lru);
    unsigned order = static_cast<unsigned>(p->private_data);
    unsigned nr_pages = 1u << order;
    post_alloc_hook(p, order, __GFP_MOVABLE);
    if (order)
      split_page(p, order);
    for (unsigned i = 0; i < nr_pages; i++) {
      list_add(&p->lru, &tmp_list);
      p++;
    }
  }
  list_splice(&tmp_list, list);
}

bool suitable_migration_target(compact_control *cc, page *p) {
  // A free block of the biggest order is better left alone.
  if (PageBuddy(p) && buddy_order(p) >= pageblock_order)
    return false;
  if (cc->ignore_block_suitable)
    return true;
  return get_pageblock_migratetype(p) == MIGRATE_MOVABLE;
}

void isolate_freepages(compact_control *cc) {
  zone *z = cc->zone;
  list_head *freelist = &cc->freepages;
  unsigned long isolate_start_pfn = cc->free_pfn;
  unsigned long block_start_pfn = pageblock_start_pfn(cc->free_pfn);
  unsigned long block_end_pfn = min(block_start_pfn + pageblock_nr_pages, zone_end_pfn(z));
  unsigned long low_pfn = pageblock_end_pfn(cc->migrate_pfn);
  for (; block_start_pfn >= low_pfn;
       block_end_pfn = block_start_pfn, block_start_pfn -= pageblock_nr_pages, isolate_start_pfn = block_start_pfn) {
    if (!(block_start_pfn % (SWAP_CLUSTER_MAX * pageblock_nr_pages)) && compact_should_abort(cc))
      break;
    page *p = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z);
    if (!p)
      continue;
    if (!suitable_migration_target(cc, p))
      continue;
    if (!isolation_suitable(cc, p))
      continue;
    isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, freelist, false);
    if (isolate_start_pfn == block_end_pfn || cc->nr_freepages >= cc->nr_migratepages) {
      // Enough: continue in this block next time, or below it when it is done.
      if (isolate_start_pfn >= block_end_pfn)
        isolate_start_pfn = block_start_pfn - pageblock_nr_pages;
      if (cc->nr_freepages >= cc->nr_migratepages)
        break;
    } else {
      // Stopped inside the block (refused take-out or contention).
      break;
    }
    if (block_start_pfn < pageblock_nr_pages)
      break;
  }
  map_pages(freelist);
  cc->free_pfn = isolate_start_pfn;
}

page *compaction_alloc(page *, unsigned long data, int **) {
  auto *cc = reinterpret_cast<compact_control *>(data);
  if (list_empty(&cc->freepages)) {
    if (!cc->contended)
      isolate_freepages(cc);
    if (list_empty(&cc->freepages))
      return nullptr;
  }
  page *freepage = list_entry(cc->freepages.next, page, lru);
  list_del(&freepage->lru);
  cc->nr_freepages--;
  return freepage;
}

void compaction_free(page *p, unsigned long data) {
  auto *cc = reinterpret_cast<compact_control *>(data);
  list_add(&p->lru, &cc->freepages);
  cc->nr_freepages++;
}

unsigned long release_freepages(list_head *freelist) {
  unsigned long high_pfn = 0;
  page *p, *next;
  list_for_each_entry_safe(p, next, freelist, lru) {
    unsigned long pfn = page_to_pfn(p);
    list_del(&p->lru);
    __free_page(p);
    if (pfn > high_pfn)
      high_pfn = pfn;
  }
  return high_pfn;
}

// ---- The migration scanner ------------------------------------------------------------------

bool too_many_isolated(zone *z) {
  pglist_data *pgdat = z->zone_pgdat;
  long active = pgdat->vm_stat[NR_ACTIVE_FILE] + pgdat->vm_stat[NR_ACTIVE_ANON];
  long inactive = pgdat->vm_stat[NR_INACTIVE_FILE] + pgdat->vm_stat[NR_INACTIVE_ANON];
  long isolated = pgdat->vm_stat[NR_ISOLATED_FILE] + pgdat->vm_stat[NR_ISOLATED_ANON];
  return isolated > (inactive + active) / 2;
}

unsigned long isolate_migratepages_block(compact_control *cc, unsigned long low_pfn, unsigned long end_pfn,
                                         unsigned isolate_mode) {
  zone *z = cc->zone;
  unsigned long nr_scanned = 0, nr_isolated = 0;
  unsigned long start_pfn = low_pfn;
  bool skip_on_failure = false;
  unsigned long next_skip_pfn = 0;
  while (unlikely(too_many_isolated(z))) {
    if (cc->mode == MIGRATE_ASYNC)
      return 0;
    congestion_wait(BLK_RW_ASYNC, HZ / 10);
    if (fatal_signal_pending(current))
      return 0;
  }
  if (compact_should_abort(cc))
    return 0;
  if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC) {
    skip_on_failure = true;
    next_skip_pfn = block_end(low_pfn, cc->order);
  }
  for (; low_pfn < end_pfn; low_pfn++) {
    if (skip_on_failure && low_pfn >= next_skip_pfn) {
      // One aligned block done: migrate what it gave before going on.
      if (nr_isolated)
        break;
      next_skip_pfn = block_end(low_pfn, cc->order);
    }
    if (!(low_pfn % SWAP_CLUSTER_MAX) && compact_check_resched(cc))
      break;
    if (!pfn_valid(low_pfn))
      goto isolate_fail;
    nr_scanned++;
    {
      page *p = pfn_to_page(low_pfn);
      if (PageBuddy(p)) {
        unsigned long freepage_order = buddy_order(p);
        if (freepage_order > 0 && freepage_order < MAX_ORDER)
          low_pfn += (1ul << freepage_order) - 1;
        continue;
      }
      if (PageCompound(p)) {
        unsigned order = compound_order(compound_head(p));
        if (PageHead(p) && order < MAX_ORDER)
          low_pfn += (1ul << order) - 1;
        goto isolate_fail;
      }
      if (!PageLRU(p)) {
        // A driver's movable page, not yet isolated.
        if (unlikely(__PageMovable_cc(p)) && !test_page_flag(p, PG_isolated)) {
          if (!isolate_movable_page(p, isolate_mode))
            goto isolate_success;
        }
        goto isolate_fail;
      }
      // Pinned by someone: moving it would not free its frame.
      if (!page_mapping(p) && page_count(p) > page_mapcount(p))
        goto isolate_fail;
      // A file or swap-cache page may need the file system to move.
      if (!(cc->gfp_mask & __GFP_FS) && page_mapping(p))
        goto isolate_fail;
      {
        irq_save_guard guard;  // the LRU lock
        if (!PageLRU(p))
          goto isolate_fail;
        if (__isolate_lru_page(p, isolate_mode) != 0)
          goto isolate_fail;
        del_page_from_lru_list(p, node_lruvec(z->zone_pgdat), page_lru(p));
        __mod_node_page_state(z->zone_pgdat, page_is_file_cache(p) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, 1);
      }
    isolate_success:
      list_add(&p->lru, &cc->migratepages);
      cc->nr_migratepages++;
      nr_isolated++;
      if (!cc->last_migrated_pfn)
        cc->last_migrated_pfn = low_pfn;
      if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
        ++low_pfn;
        break;
      }
      continue;
    }
  isolate_fail:
    if (!skip_on_failure)
      continue;
    // Part of the aligned block stays: give back what it gave and skip it.
    if (nr_isolated) {
      putback_movable_pages(&cc->migratepages);
      cc->nr_migratepages = 0;
      cc->last_migrated_pfn = 0;
      nr_isolated = 0;
    }
    if (low_pfn < next_skip_pfn) {
      low_pfn = next_skip_pfn - 1;
      next_skip_pfn += 1ul << cc->order;
    }
  }
  if (unlikely(low_pfn > end_pfn))
    low_pfn = end_pfn;
  if (low_pfn == end_pfn)
    update_pageblock_skip(cc, pfn_to_page(pageblock_start_pfn(start_pfn)), nr_isolated, true);
  cc->total_migrate_scanned += nr_scanned;
  return low_pfn;
}

bool suitable_migration_source(compact_control *cc, page *p) {
  if (cc->mode != MIGRATE_ASYNC || !cc->direct_compaction)
    return true;
  int block_mt = get_pageblock_migratetype(p);
  if (cc->migratetype == MIGRATE_MOVABLE)
    return block_mt == MIGRATE_MOVABLE;
  return block_mt == cc->migratetype;
}

enum class isolate_migrate_t { abort, none, success };

isolate_migrate_t isolate_migratepages(zone *z, compact_control *cc) {
  unsigned isolate_mode = (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE : 0) |
                          (cc->mode != MIGRATE_SYNC ? ISOLATE_ASYNC_MIGRATE : 0);
  unsigned long low_pfn = cc->migrate_pfn;
  unsigned long block_start_pfn = pageblock_start_pfn(low_pfn);
  if (block_start_pfn < z->zone_start_pfn)
    block_start_pfn = z->zone_start_pfn;
  unsigned long block_end_pfn = pageblock_end_pfn(low_pfn);
  for (; block_end_pfn <= cc->free_pfn;
       low_pfn = block_end_pfn, block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    if (!(low_pfn % (SWAP_CLUSTER_MAX * pageblock_nr_pages)) && compact_should_abort(cc))
      break;
    page *p = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z);
    if (!p)
      continue;
    if (!isolation_suitable(cc, p))
      continue;
    if (!suitable_migration_source(cc, p))
      continue;
    low_pfn = isolate_migratepages_block(cc, low_pfn, block_end_pfn, isolate_mode);
    if (!low_pfn || cc->contended)
      return isolate_migrate_t::abort;
    break;
  }
  cc->migrate_pfn = low_pfn;
  return cc->nr_migratepages ? isolate_migrate_t::success : isolate_migrate_t::none;
}

// ---- One zone ---------------------------------------------------------------------------

compact_result __compact_finished(zone *z, compact_control *cc) {
  if (cc->contended || fatal_signal_pending(current))
    return COMPACT_CONTENDED;
  if (cc->free_pfn / pageblock_nr_pages <= cc->migrate_pfn / pageblock_nr_pages) {
    __reset_isolation_suitable_positions(z);
    if (cc->direct_compaction)
      z->compact_blockskip_flush = true;
    return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
  }
  if (is_via_compact_memory(cc->order))
    return COMPACT_CONTINUE;
  if (cc->finishing_block) {
    if (cc->migrate_pfn % pageblock_nr_pages)
      return COMPACT_CONTINUE;
    cc->finishing_block = false;
  }
  for (unsigned order = static_cast<unsigned>(cc->order); order < MAX_ORDER; order++) {
    free_area *area = &z->free_area[order];
    if (!list_empty(&area->free_list[cc->migratetype]))
      return COMPACT_SUCCESS;
    bool can_steal;
    if (find_suitable_fallback(area, order, cc->migratetype, true, &can_steal) != -1) {
      if (cc->migratetype == MIGRATE_MOVABLE || cc->mode == MIGRATE_ASYNC ||
          !(cc->migrate_pfn % pageblock_nr_pages))
        return COMPACT_SUCCESS;
      cc->finishing_block = true;
      return COMPACT_CONTINUE;
    }
  }
  return COMPACT_CONTINUE;
}

compact_result compact_zone(zone *z, compact_control *cc) {
  unsigned long start_pfn = z->zone_start_pfn;
  unsigned long end_pfn = zone_end_pfn(z);
  const bool sync = cc->mode != MIGRATE_ASYNC;
  cc->migratetype = gfpflags_to_migratetype(cc->gfp_mask);
  compact_result ret = compaction_suitable(z, cc->order, cc->alloc_flags, cc->classzone_idx);
  if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
    return ret;
  if (compaction_restarting(z, cc->order))
    __reset_isolation_suitable(z);
  if (cc->whole_zone) {
    cc->migrate_pfn = start_pfn;
    cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
  } else {
    cc->migrate_pfn = z->compact_cached_migrate_pfn[sync];
    cc->free_pfn = z->compact_cached_free_pfn;
    if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
      cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
      z->compact_cached_free_pfn = cc->free_pfn;
    }
    if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
      cc->migrate_pfn = start_pfn;
      z->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
      z->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
    }
    if (cc->migrate_pfn == start_pfn)
      cc->whole_zone = true;
  }
  cc->last_migrated_pfn = 0;
  migrate_prep_local();

  while ((ret = __compact_finished(z, cc)) == COMPACT_CONTINUE) {
    switch (isolate_migratepages(z, cc)) {
      case isolate_migrate_t::abort:
        ret = COMPACT_CONTENDED;
        putback_movable_pages(&cc->migratepages);
        cc->nr_migratepages = 0;
        goto out;
      case isolate_migrate_t::none:
        goto check_drain;
      case isolate_migrate_t::success:
        break;
    }
    {
      int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
                              reinterpret_cast<unsigned long>(cc), cc->mode, MR_COMPACTION);
      cc->nr_migratepages = 0;
      if (err) {
        putback_movable_pages(&cc->migratepages);
        if (err == -ENOMEM && cc->free_pfn / pageblock_nr_pages > cc->migrate_pfn / pageblock_nr_pages) {
          ret = COMPACT_CONTENDED;
          goto out;
        }
        // Part of the aligned block stays in use: skip the rest of it.
        if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
          cc->migrate_pfn = block_end(cc->migrate_pfn - 1, cc->order);
          cc->last_migrated_pfn = 0;
        }
      }
    }
  check_drain:
    // Frames freed by the moves sit in caches: let them merge.
    if (cc->order > 0 && cc->last_migrated_pfn) {
      unsigned long current_block_start = block_start(cc->migrate_pfn, cc->order);
      if (cc->last_migrated_pfn < current_block_start) {
        lru_add_drain_cpu(0);
        drain_local_pages(z);
        cc->last_migrated_pfn = 0;
      }
    }
  }
out:
  if (cc->nr_freepages > 0) {
    unsigned long free_pfn = release_freepages(&cc->freepages);
    cc->nr_freepages = 0;
    free_pfn = pageblock_start_pfn(free_pfn);
    if (free_pfn > z->compact_cached_free_pfn)
      z->compact_cached_free_pfn = free_pfn;
  }
  return ret;
}

void init_cc(compact_control *cc, zone *z, int order, gfp_t gfp_mask, int mode) {
  *cc = {};
  INIT_LIST_HEAD(&cc->freepages);
  INIT_LIST_HEAD(&cc->migratepages);
  cc->zone = z;
  cc->order = order;
  cc->gfp_mask = gfp_mask;
  cc->mode = mode;
}

compact_result compact_zone_order(zone *z, int order, gfp_t gfp_mask, int prio, unsigned alloc_flags,
                                  int classzone_idx) {
  compact_control cc;
  init_cc(&cc, z, order, gfp_mask, prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT);
  cc.alloc_flags = alloc_flags;
  cc.classzone_idx = classzone_idx;
  cc.direct_compaction = true;
  cc.whole_zone = prio == MIN_COMPACT_PRIORITY;
  cc.ignore_skip_hint = prio == MIN_COMPACT_PRIORITY;
  cc.ignore_block_suitable = prio == MIN_COMPACT_PRIORITY;
  compact_result ret = compact_zone(z, &cc);
  return ret;
}

}  // namespace

compact_result compaction_suitable(zone *z, int order, unsigned alloc_flags, int classzone_idx) {
  if (is_via_compact_memory(order))
    return COMPACT_CONTINUE;
  unsigned long watermark = z->watermark[alloc_flags & ALLOC_WMARK_MASK];
  if (zone_watermark_ok(z, static_cast<unsigned>(order), watermark, classzone_idx, alloc_flags))
    return COMPACT_SUCCESS;
  // The free scanner needs room for the pages it moves.
  watermark = (order > 3 ? low_wmark_pages(z) : min_wmark_pages(z)) + (2ul << order);
  if (!__zone_watermark_ok(z, 0, watermark, classzone_idx, ALLOC_CMA, zone_page_state(z, NR_FREE_PAGES)))
    return COMPACT_SKIPPED;
  // A low fragmentation index means the memory is short, not fragmented.
  if (order > 3) {
    int fragindex = fragmentation_index(z, static_cast<unsigned>(order));
    if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
      return COMPACT_SKIPPED;
  }
  return COMPACT_CONTINUE;
}

bool compaction_zonelist_suitable(const alloc_context *ac, int order, unsigned alloc_flags) {
  zoneref *zr;
  zone *z;
  for_each_zone_zonelist(z, zr, ac->zonelist, ac->high_zoneidx) {
    // Reclaim could free this much for compaction to use.
    unsigned long available = zone_reclaimable_pages(z) / static_cast<unsigned long>(order);
    available += static_cast<unsigned long>(zone_page_state(z, NR_FREE_PAGES));
    unsigned long watermark = z->watermark[alloc_flags & ALLOC_WMARK_MASK];
    if (__zone_watermark_ok(z, static_cast<unsigned>(order), watermark, ac->high_zoneidx, alloc_flags,
                            static_cast<long>(available)))
      return true;
    watermark = (order > 3 ? low_wmark_pages(z) : min_wmark_pages(z)) + (2ul << order);
    if (__zone_watermark_ok(z, 0, watermark, ac->high_zoneidx, ALLOC_CMA, static_cast<long>(available)))
      return true;
  }
  return false;
}

compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                    int prio) {
  compact_result rc = COMPACT_SKIPPED;
  // Moving file pages may need I/O.
  if (!(gfp_mask & __GFP_IO))
    return rc;
  zoneref *zr;
  zone *z;
  for_each_zone_zonelist(z, zr, ac->zonelist, ac->high_zoneidx) {
    if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(z, static_cast<int>(order))) {
      rc = max(COMPACT_DEFERRED, rc);
      continue;
    }
    compact_result status =
        compact_zone_order(z, static_cast<int>(order), gfp_mask, prio, alloc_flags, ac->high_zoneidx);
    rc = max(status, rc);
    if (status == COMPACT_SUCCESS) {
      compaction_defer_reset(z, static_cast<int>(order), false);
      break;
    }
    if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
      defer_compaction(z, static_cast<int>(order));
    if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
      break;
  }
  return rc;
}

void reset_isolation_suitable(pglist_data *pgdat) {
  for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
    zone *z = &pgdat->node_zones[zoneid];
    if (!populated_zone(z))
      continue;
    if (z->compact_blockskip_flush)
      __reset_isolation_suitable(z);
  }
}

void compact_nodes() {
  lru_add_drain_all();
  for_each_populated_zone(z) {
    compact_control cc;
    init_cc(&cc, z, -1, GFP_KERNEL, MIGRATE_SYNC);
    cc.ignore_skip_hint = true;
    cc.whole_zone = true;
    compact_zone(z, &cc);
  }
}

int sysctl_compaction_handler(sysctl_table *, int write, void __user *, size_t *, loff_t *) {
  // Any value written compacts everything.
  if (write)
    compact_nodes();
  return 0;
}

int sysctl_extfrag_handler(sysctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos) {
  // The entry's bounds (0..1000) refuse anything else with -EINVAL.
  return proc_dointvec_minmax(table, write, buffer, length, ppos);
}

// ---- The compaction thread --------------------------------------------------------------

namespace {

bool kcompactd_node_suitable(pglist_data *pgdat) {
  for (int zoneid = 0; zoneid <= pgdat->kcompactd_classzone_idx; zoneid++) {
    zone *z = &pgdat->node_zones[zoneid];
    if (!populated_zone(z))
      continue;
    if (compaction_suitable(z, pgdat->kcompactd_max_order, 0, zoneid) == COMPACT_CONTINUE)
      return true;
  }
  return false;
}

void kcompactd_do_work(pglist_data *pgdat) {
  compact_control cc;
  init_cc(&cc, nullptr, pgdat->kcompactd_max_order, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
  cc.classzone_idx = pgdat->kcompactd_classzone_idx;
  cc.ignore_skip_hint = true;
  for (int zoneid = 0; zoneid <= cc.classzone_idx; zoneid++) {
    zone *z = &pgdat->node_zones[zoneid];
    if (!populated_zone(z))
      continue;
    if (compaction_deferred(z, cc.order))
      continue;
    if (compaction_suitable(z, cc.order, 0, zoneid) != COMPACT_CONTINUE)
      continue;
    cc.nr_freepages = 0;
    cc.nr_migratepages = 0;
    cc.total_migrate_scanned = cc.total_free_scanned = 0;
    cc.zone = z;
    INIT_LIST_HEAD(&cc.freepages);
    INIT_LIST_HEAD(&cc.migratepages);
    if (kthread_should_stop())
      return;
    compact_result status = compact_zone(z, &cc);
    if (status == COMPACT_SUCCESS)
      compaction_defer_reset(z, cc.order, false);
    else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE)
      defer_compaction(z, cc.order);
  }
  if (pgdat->kcompactd_max_order <= cc.order)
    pgdat->kcompactd_max_order = 0;
  if (pgdat->kcompactd_classzone_idx >= cc.classzone_idx)
    pgdat->kcompactd_classzone_idx = pgdat->nr_zones - 1;
}

int kcompactd(void *p) {
  auto *pgdat = static_cast<pglist_data *>(p);
  pgdat->kcompactd_max_order = 0;
  pgdat->kcompactd_classzone_idx = pgdat->nr_zones - 1;
  while (!kthread_should_stop()) {
    (void)wait_event_interruptible(pgdat->kcompactd_wait, pgdat->kcompactd_max_order > 0 || kthread_should_stop());
    if (kthread_should_stop())
      break;
    kcompactd_do_work(pgdat);
  }
  return 0;
}

int kcompactd_cpu_online(unsigned int) { return 0; }

}  // namespace

void wakeup_kcompactd(pglist_data *pgdat, int order, int classzone_idx) {
  if (!order)
    return;
  if (pgdat->kcompactd_max_order < order)
    pgdat->kcompactd_max_order = order;
  if (pgdat->kcompactd_classzone_idx > classzone_idx)
    pgdat->kcompactd_classzone_idx = classzone_idx;
  if (!waitqueue_active(&pgdat->kcompactd_wait))
    return;
  if (!kcompactd_node_suitable(pgdat))
    return;
  wake_up_interruptible(&pgdat->kcompactd_wait);
}

int kcompactd_run(int nid) {
  pglist_data *pgdat = NODE_DATA(nid);
  if (pgdat->kcompactd)
    return 0;
  task_struct *t = kthread_create_on_node(kcompactd, pgdat, nid, "kcompactd%d", nid);
  if (IS_ERR(t)) {
    pr_err("Failed to start kcompactd on node %d\n", nid);
    pgdat->kcompactd = nullptr;
    return PTR_ERR<int>(t);
  }
  pgdat->kcompactd = t;
  wake_up_process(t);
  return 0;
}

void kcompactd_stop(int nid) {
  (void)nid;  // one node
  task_struct *t = NODE_DATA(nid)->kcompactd;
  if (t) {
    kthread_stop(t);
    NODE_DATA(nid)->kcompactd = nullptr;
  }
}

namespace {

int __init kcompactd_init() {
  int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", kcompactd_cpu_online, nullptr);
  if (ret < 0) {
    pr_err("kcompactd: failed to register hotplug callbacks.\n");
    return ret;
  }
  kcompactd_run(0);
  return 0;
}
subsys_initcall(kcompactd_init);

}  // namespace

}  // namespace zavik

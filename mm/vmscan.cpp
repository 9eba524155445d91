// Page reclaim: scanning a node's LRU lists and evicting what is not in use,
// for an allocating task (direct reclaim, throttled when the reserves run
// low) and for the per-node reclaim thread "kswapd%d", which keeps the node
// above its high watermarks. Also the isolation and put-back of LRU pages
// that migration and mlock use.
//
// The LRU lists and their counters change with interrupts masked (the LRU
// lock); page decisions hold the page lock, taken with a try-lock only.
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/compaction.h>
#include <zavik/cpuhotplug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/shrinker.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/timer.h>
#include <zavik/vmstat.h>
#include <zavik/wait.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <zavik/buffer_head.h>

#include "internal.h"
#include "vmscan_balance.h"

namespace zavik {

// Frees memory by moving pages from the tail of the active lists to the inactive lists and
// evicting from the inactive tails. Allocating tasks enter at try_to_free_pages and the thread at
// balance_pgdat; both fill a scan_control and reach shrink_node, which sizes the scan, isolates
// batches, lets shrink_page_list decide page by page and puts back what stayed. Rounds repeat at
// falling priority until enough is freed. The two sides share the node's flags, failure count,
// recorded wakeup request and wait queues: wakeup_kswapd posts work, and throttled tasks sleep
// until the thread has restored some reserve.
int vm_swappiness = 60;

namespace {

constexpr int DEF_PRIORITY = 12;
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int MAX_RECLAIM_RETRIES = 16;
constexpr unsigned long VMA_LOCKED = 0x2000, VMA_EXEC = 0x4;

// State of one reclaim run, handed down through all the steps. The settings come from the entry
// point, while priority, may_writepage, compaction_ready and the two counters change as the run
// goes on.
struct scan_control {
  unsigned long nr_to_reclaim;
  gfp_t gfp_mask;
  int order;
  void *nodemask;
  // Starts at DEF_PRIORITY and counts down. Direct reclaim goes through 0, the reclaim thread
  // stops after 1.
  int priority;
  // Highest zone index whose pages help this caller. isolate_lru_pages skips pages of higher
  // zones.
  int reclaim_idx;
  unsigned may_writepage : 1;
  unsigned may_unmap : 1;
  unsigned may_swap : 1;
  unsigned hibernation_mode : 1;
  // Set by shrink_zones when compaction could already work in a zone. It ends direct reclaim with
  // a nonzero result even if nothing was freed.
  unsigned compaction_ready : 1;
  // Reset for each priority round, whereas nr_reclaimed adds up over the whole run. Code that
  // wants the gain of one round must take a difference.
  unsigned long nr_scanned;
  unsigned long nr_reclaimed;
};

// What shrink_page_list saw in one batch. shrink_inactive_list compares these counts with the
// number of pages taken to set the node's flags and to decide whether to stall.
struct shrink_stat {
  unsigned nr_dirty, nr_unqueued_dirty, nr_congested, nr_writeback, nr_immediate, nr_activate, nr_ref_keep,
      nr_unmap_fail;
};

bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

bool is_file_lru(lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }

// Sleeps interruptibly on wq until cond() holds, at most timeout ticks.
template <typename F>
void wait_interruptible_timeout(wait_queue_head &wq, F cond, long timeout) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    // Queue and set the task state before testing cond: a wakeup that comes between the test and
    // schedule_timeout then makes the sleep return at once instead of being lost.
    long interrupted = prepare_to_wait_event(&wq, &wait, TASK_INTERRUPTIBLE);
    if (cond() || interrupted || !timeout)
      break;
    // When the time runs out this gives 0, and the loop tests cond one last time before it leaves.
    timeout = schedule_timeout(timeout);
  }
  finish_wait(&wq, &wait);
}

lruvec *node_lru(pglist_data *pgdat) { return node_lruvec(pgdat); }

// Pages on the list in zones 0..zone_idx.
unsigned long lruvec_lru_size(lruvec *, lru_list lru, int zone_idx) {
  pglist_data *pgdat = &contig_page_data;
  // The node counters have no zone split, so the function starts from the node total and subtracts
  // the zones above zone_idx. With zone_idx equal to MAX_NR_ZONES nothing is subtracted and the
  // result is the whole list.
  long size = pgdat->vm_stat[int{NR_INACTIVE_ANON} + int{lru}];
  for (int zid = zone_idx + 1; zid < MAX_NR_ZONES; zid++) {
    zone *z = &pgdat->node_zones[zid];
    if (!managed_zone(z))
      continue;
    size -= zone_page_state(z, static_cast<zone_stat_item>(int{NR_ZONE_INACTIVE_ANON} + int{lru}));
  }
  // Node and zone counters are read one after the other without a lock, so the difference can dip
  // below zero. Clamping keeps it from turning into a huge unsigned size.
  return size > 0 ? static_cast<unsigned long>(size) : 0;
}

// Clamps a negative counter to 0, since callers cast the result to unsigned long.
long node_state(pglist_data *pgdat, node_stat_item item) {
  return pgdat->vm_stat[item] > 0 ? pgdat->vm_stat[item] : 0;
}

// The active list of a kind needs deactivating into its inactive list.
bool inactive_list_is_low(lruvec *lv, bool file, scan_control *sc, bool) {
  // Without swap space anonymous pages cannot be evicted, so there is no use in aging them.
  if (!file && !total_swap_pages)
    return false;
  lru_list inactive_lru = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
  unsigned long inactive = lruvec_lru_size(lv, inactive_lru, sc->reclaim_idx);
  unsigned long active = lruvec_lru_size(lv, static_cast<lru_list>(inactive_lru + LRU_ACTIVE), sc->reclaim_idx);
  // Compared with the snapshot in lv->refaults, which do_try_to_free_pages and balance_pgdat store
  // at the end of a run. A difference means that refaulted pages were activated since then.
  unsigned long refaults = static_cast<unsigned long>(node_state(&contig_page_data, WORKINGSET_ACTIVATE));
  unsigned long inactive_ratio;
  // A new working set is forming: the active file list gets no protection.
  if (file && lv->refaults != refaults) {
    // With ratio 0 the test below becomes 0 < active, so the list counts as low as long as any
    // active page exists.
    inactive_ratio = 0;
  } else {
    // The allowed imbalance grows with memory. Below 1 GiB the ratio is 1, so the list is low once
    // it is smaller than the active one. At 1 GiB it is int_sqrt(10) = 3, low when under a quarter
    // of the pages are inactive; at 10 GiB it is 10, low when under one eleventh are.
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
  }
  return inactive * inactive_ratio < active;
}

// A page reclaim may throttle the task for: it writes on behalf of others
// only through its own device.
bool may_throttle() {
  if (!(current->flags & PF_LESS_THROTTLE))
    return true;
  backing_dev_info *bdi = current->backing_dev_info;
  return !bdi || bdi_write_congested(bdi);
}

bool inode_write_congested(inode *ino) { return ino && bdi_write_congested(inode_to_bdi(ino)); }

// ---- Isolation and put-back ----------------------------------------------------------

void update_lru_sizes(lruvec *lv, lru_list lru, unsigned long *nr_zone_taken) {
  // Applies the size change once per zone for a whole batch. The counts must match the pages
  // really taken, or the per-zone list sizes drift.
  for (int zid = 0; zid < MAX_NR_ZONES; zid++)
    if (nr_zone_taken[zid])
      update_lru_size(lv, lru, zid, -static_cast<long>(nr_zone_taken[zid]));
}

// Takes up to nr_to_scan pages from the tail of a list; call with the LRU lock.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec *lv, list_head *dst, unsigned long *nr_scanned,
                                scan_control *sc, unsigned mode, lru_list lru) {
  list_head *src = &lv->lists[lru];
  unsigned long nr_taken = 0;
  unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
  unsigned long scan = 0, total_scan = 0;
  LIST_HEAD(pages_skipped);
  while (scan < nr_to_scan && nr_taken < nr_to_scan && !list_empty(src)) {
    // New pages enter at the head, so the tail holds those that have waited longest.
    page *p = list_entry(src->prev, page, lru);
    total_scan++;
    if (page_zonenum(p) > sc->reclaim_idx) {
      // Pages of too high a zone are set aside and do not count towards scan. Otherwise a tail
      // full of them would use up nr_to_scan and the caller would get nothing it can use.
      list_move(&p->lru, &pages_skipped);
      continue;
    }
    // Every eligible page counts, taken or not, so a list full of busy pages cannot keep this loop
    // running while interrupts are masked.
    scan++;
    switch (__isolate_lru_page(p, mode)) {
      case 0:
        nr_taken++;
        nr_zone_taken[page_zonenum(p)]++;
        list_move(&p->lru, dst);
        break;
      case -EBUSY:
        // A busy page goes to the head, which lets the loop move on to the next one instead of
        // meeting the same page at the tail again.
        list_move(&p->lru, src);
        break;
      default:
        // The other result is -EINVAL, for a page without the LRU flag or an unevictable one.
        // Neither may be on these lists, so it means that the list state is corrupt.
        BUG();
    }
  }
  if (!list_empty(&pages_skipped))
    list_splice(&pages_skipped, src);
  *nr_scanned = total_scan;
  // Only pages that went to dst are subtracted. Busy and skipped pages are on the source list
  // again and still belong to its size.
  update_lru_sizes(lv, lru, nr_zone_taken);
  return nr_taken;
}

// Returns the pages reclaim kept to their lists; those whose last reference
// went meanwhile end on pages_to_free. Call with the LRU lock.
void putback_inactive_pages(lruvec *lv, list_head *page_list, list_head *pages_to_free) {
  while (!list_empty(page_list)) {
    page *p = list_entry(page_list->prev, page, lru);
    list_del(&p->lru);
    if (unlikely(!page_evictable(p))) {
      // putback_lru_page runs with interrupts on, so the lock is given up around it. That is sound
      // because the page is already off page_list, which is private to the caller, and the loop
      // reads the list afresh afterwards.
      local_irq_enable();
      putback_lru_page(p);
      local_irq_disable();
      continue;
    }
    // The flag is set again before the page is linked, as the LRU flag and list membership must
    // agree whenever interrupts are on.
    SetPageLRU(p);
    lru_list lru = page_lru(p);
    add_page_to_lru_list(p, lv, lru);
    // A page that returns to an active list was found in use. Counting it as rotated tells
    // get_scan_count that scanning this kind pays off less.
    if (is_active_lru(lru))
      lv->recent_rotated[is_file_lru(lru)]++;
    // Drops the isolation reference. If it was the last one, the page has just been put on a list
    // where it must not stay, so flags and list entry are undone before it is freed.
    if (put_page_testzero(p)) {
      __ClearPageLRU(p);
      __ClearPageActive(p);
      del_page_from_lru_list(p, lv, lru);
      if (unlikely(PageCompound(p))) {
        local_irq_enable();
        // A compound page is freed one by one with interrupts enabled; single pages are gathered
        // so that the caller can free them in one batch after it leaves the lock.
        free_compound_page(p);
        local_irq_disable();
      } else {
        list_add(&p->lru, pages_to_free);
      }
    }
  }
}

// The same for the lists of the active-list scan; the count moved.
unsigned move_active_pages_to_lru(lruvec *lv, list_head *list, list_head *pages_to_free, lru_list lru) {
  // Counts only pages that are still alive; those whose last reference was the isolation are left
  // out.
  unsigned nr_moved = 0;
  while (!list_empty(list)) {
    page *p = list_entry(list->prev, page, lru);
    SetPageLRU(p);
    list_del(&p->lru);
    add_page_to_lru_list(p, lv, lru);
    if (put_page_testzero(p)) {
      __ClearPageLRU(p);
      __ClearPageActive(p);
      del_page_from_lru_list(p, lv, lru);
      if (unlikely(PageCompound(p))) {
        local_irq_enable();
        free_compound_page(p);
        local_irq_disable();
      } else {
        list_add(&p->lru, pages_to_free);
      }
    } else {
      nr_moved++;
    }
  }
  return nr_moved;
}

// ---- Eviction --------------------------------------------------------------------------

enum class pageout_t { keep, activate, success, clean };

// The page cache and the isolation hold one reference each, and private data such as buffers
// accounts for one more. Any further reference means that somebody is using the page. With buffers
// attached a count of 3 passes, since 3 - 1 = 2; without them it does not.
bool is_page_cache_freeable(page *p) { return page_count(p) - page_has_private(p) == 2; }

bool may_write_to_inode(inode *ino) {
  if (current->flags & PF_SWAPWRITE)
    return true;
  // Writing to a congested device could block the caller, so it is refused unless the task is
  // already writing to that same device or carries PF_SWAPWRITE, as the reclaim thread does.
  if (!inode_write_congested(ino))
    return true;
  return inode_to_bdi(ino) == current->backing_dev_info;
}

// A locked page whose mapping we hold: write it for reclaim.
pageout_t pageout(page *p, address_space *mapping, scan_control *) {
  // Checked first, because writing a page that someone else still holds would cost I/O without
  // making it freeable.
  if (!is_page_cache_freeable(p))
    return pageout_t::keep;
  if (!mapping) {
    // Truncated while its buffers stayed: only they keep it.
    if (page_has_private(p)) {
      if (try_to_free_buffers(p)) {
        ClearPageDirty(p);
        pr_info("vmscan: %s: orphaned page\n", "pageout");
        return pageout_t::clean;
      }
    }
    return pageout_t::keep;
  }
  if (!mapping->a_ops || !mapping->a_ops->writepage)
    return pageout_t::activate;
  if (!may_write_to_inode(mapping->host))
    return pageout_t::keep;
  // Clearing the dirty state must come before the write, so that a store made during the write
  // dirties the page again and is not lost. If the page turns out to be clean already, the caller
  // can go on and free it.
  if (clear_page_dirty_for_io(p)) {
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = SWAP_CLUSTER_MAX;
    wbc.range_start = 0;
    wbc.range_end = 0x7fffffffffffffffll;
    wbc.for_reclaim = 1;
    // Set before writepage, as the write may end before that call returns, and its completion
    // looks at this flag to move the page to the tail.
    SetPageReclaim(p);
    int res = mapping->a_ops->writepage(p, &wbc);
    if (res < 0) {
      // writepage has released the page lock, and the page may have been truncated since. The
      // mapping is therefore compared again under the lock before the error is recorded on it.
      lock_page(p);
      if (page_mapping(p) == mapping)
        mapping_set_error(mapping, res);
      unlock_page(p);
    }
    if (res == WRITEPAGE_ACTIVATE) {
      ClearPageReclaim(p);
      // With this result the page is still locked, so the caller goes to a label that unlocks it.
      // After success the lock is gone.
      return pageout_t::activate;
    }
    // A synchronous write is over already.
    if (!PageWriteback(p))
      ClearPageReclaim(p);
    mod_node_page_state(&contig_page_data, NR_VMSCAN_WRITE, 1);
    return pageout_t::success;
  }
  return pageout_t::clean;
}

// Takes a locked page out of the swap cache or page cache if nobody else uses it. Returns 1 with
// the reference count left at 0, so the page then belongs to the caller alone, or 0 with
// everything as before.
int __remove_mapping(address_space *mapping, page *p, bool reclaimed) {
  BUG_ON(!PageLocked(p));
  BUG_ON(mapping != page_mapping(p));
  unsigned long flags = arch_local_irq_save();
  // Frozen at 2 (the cache and the isolation), lock-free lookups retry.
  if (atomic_cmpxchg(&p->_refcount, 2, 0) != 2)
    goto cannot_free;
  // Tested only after the count is frozen. A user could have dirtied the page and then dropped its
  // reference; testing dirty first and the count second could miss this and discard the new data.
  if (unlikely(PageDirty(p))) {
    atomic_set(&p->_refcount, 2);
    goto cannot_free;
  }
  if (PageSwapCache(p)) {
    // The entry is read out first, because put_swap_page needs it after the page has left the swap
    // cache.
    swp_entry_t entry = {p->private_data};
    __delete_from_swap_cache(p);
    arch_local_irq_restore(flags);
    put_swap_page(p, entry);
  } else {
    void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    void *shadow = nullptr;
    // A shadow left in the page's slot lets a later refault be recognised. It is made only for
    // real reclaim of file pages, not for callers of remove_mapping and not while the mapping is
    // being torn down.
    if (reclaimed && page_is_file_cache(p) && !mapping_exiting(mapping))
      shadow = workingset_eviction(mapping, p);
    __delete_from_page_cache(p, shadow);
    arch_local_irq_restore(flags);
    if (freepage)
      freepage(p);
  }
  return 1;
cannot_free:
  arch_local_irq_restore(flags);
  return 0;
}

enum class page_references { reclaim, reclaim_clean, keep, activate };

// Weighs page table references against the page's own referenced flag. Take a file page mapped
// once and not executable: the first scan that finds it touched sets the flag and keeps it. If it
// is touched again by the next scan it is activated; if not, the flag alone gives reclaim_clean,
// so it is dropped only if no write is needed.
page_references page_check_references(page *p, scan_control *) {
  unsigned long vm_flags = 0;
  int referenced_ptes = page_referenced(p, 1, nullptr, &vm_flags);
  // The flag is consumed here on each scan, so it tells of use since the previous look and does
  // not protect a page forever.
  bool referenced_page = TestClearPageReferenced(p);
  // A locked area: the unmap step moves the page to the unevictable list.
  if (vm_flags & VMA_LOCKED)
    return page_references::reclaim;
  if (referenced_ptes) {
    // Swap-backed pages are activated on a single reference; the second chance below is for file
    // pages only.
    if (PageSwapBacked(p))
      return page_references::activate;
    SetPageReferenced(p);
    if (referenced_page || referenced_ptes > 1)
      return page_references::activate;
    if (vm_flags & VMA_EXEC)
      return page_references::activate;
    return page_references::keep;
  }
  if (referenced_page && !PageSwapBacked(p))
    return page_references::reclaim_clean;
  return page_references::reclaim;
}

void page_check_dirty_writeback(page *p, bool *dirty, bool *writeback) {
  // Swap-backed pages are never written by the flushers.
  if (!page_is_file_cache(p) || (PageAnon(p) && !PageSwapBacked(p))) {
    *dirty = *writeback = false;
    return;
  }
  *dirty = PageDirty(p);
  *writeback = PageWriteback(p);
  if (!page_has_private(p))
    return;
  address_space *mapping = page_mapping(p);
  // With private data the page flags may not tell the whole state, so the file system can correct
  // both answers.
  if (mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
    mapping->a_ops->is_dirty_writeback(p, dirty, writeback);
}

// The eviction decision for each page of an isolated list; the pages freed.
// Pages not freed are left on page_list.
unsigned long shrink_page_list(list_head *page_list, pglist_data *pgdat, scan_control *sc, unsigned ttu_flags,
                               shrink_stat *stat, bool force_reclaim) {
  // Each page taken off page_list ends on one of these two lists, or is left to its last holder.
  // ret_pages goes back to the caller at the end, which must put those pages back on the LRU.
  LIST_HEAD(ret_pages);
  LIST_HEAD(free_pages);
  shrink_stat st = {};
  unsigned long nr_reclaimed = 0;
  cond_resched();
  while (!list_empty(page_list)) {
    cond_resched();
    page *p = list_entry(page_list->prev, page, lru);
    list_del(&p->lru);
    // Only a try-lock: the lock holder may be waiting for memory itself, so sleeping here could
    // deadlock. The page is simply returned.
    if (!trylock_page(p))
      goto keep;
    {
      address_space *mapping;
      page_references references = page_references::reclaim;
      bool dirty, writeback, may_enter_fs;
      sc->nr_scanned++;
      // An unevictable page goes back through the same path as an activated one; the caller's
      // putback then tests it again and moves it to the unevictable list.
      if (unlikely(!page_evictable(p)))
        goto activate_locked;
      if (!sc->may_unmap && page_mapped(p))
        goto keep_locked;
      // Mapped and swap-cache pages count double for the shrinkers.
      if ((page_mapped(p) || PageSwapCache(p)) && !(PageAnon(p) && !PageSwapBacked(p)))
        sc->nr_scanned++;
      // Writing to swap needs only permission for I/O, while writing a file page needs permission
      // to enter the file system.
      may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(p) && (sc->gfp_mask & __GFP_IO));

      page_check_dirty_writeback(p, &dirty, &writeback);
      if (dirty || writeback)
        st.nr_dirty++;
      // Dirty pages not yet under writeback are those the flushers have not reached. If a whole
      // batch is like this, shrink_inactive_list wakes them.
      if (dirty && !writeback)
        st.nr_unqueued_dirty++;
      mapping = page_mapping(p);
      if (((dirty || writeback) && mapping && inode_write_congested(mapping->host)) ||
          (writeback && PageReclaim(p)))
        st.nr_congested++;

      if (PageWriteback(p)) {
        // The page was already marked on an earlier pass and has come round again before its write
        // ended, on a node known to be full of writeback. Scanning outruns the device, so this is
        // counted to make the thread pause.
        if (current_is_kswapd() && PageReclaim(p) && test_bit(NODE_WRITEBACK, &pgdat->flags)) {
          st.nr_immediate++;
          goto activate_locked;
        }
        // Its writeback end rotates it to the tail, where the next scan looks.
        SetPageReclaim(p);
        st.nr_writeback++;
        goto activate_locked;
      }

      // With force_reclaim the default, reclaim, stands and recent use is ignored.
      if (!force_reclaim)
        references = page_check_references(p, sc);
      switch (references) {
        case page_references::activate:
          goto activate_locked;
        case page_references::keep:
          st.nr_ref_keep++;
          goto keep_locked;
        case page_references::reclaim:
        case page_references::reclaim_clean:
          break;
      }

      if (PageAnon(p) && PageSwapBacked(p) && !PageSwapCache(p)) {
        if (!(sc->gfp_mask & __GFP_IO))
          goto keep_locked;
        // Anonymous pages have no place on disk until they get a swap slot. When none can be had,
        // the page is activated so that the next scans do not meet it again at once.
        if (!add_to_swap(p))
          goto activate_locked;
        may_enter_fs = true;
        // Being in the swap cache gives the page a mapping, which the unmap, write and removal
        // steps below rely on, so it is read again.
        mapping = page_mapping(p);
      }

      if (page_mapped(p)) {
        // Must come before the dirty test: unmapping moves the dirty state from the page tables to
        // the page, and once it is unmapped no store can dirty it through them.
        if (!try_to_unmap(p, ttu_flags | TTU_BATCH_FLUSH)) {
          st.nr_unmap_fail++;
          goto activate_locked;
        }
      }

      if (PageDirty(p)) {
        // Only the reclaim thread writes file pages, and only when the
        // flushers are falling behind; everyone else leaves them to the
        // flushers and marks them so that their writeback end rotates them.
        if (page_is_file_cache(p) &&
            (!current_is_kswapd() || !PageReclaim(p) || !test_bit(NODE_DIRTY, &pgdat->flags))) {
          mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, 1);
          SetPageReclaim(p);
          goto activate_locked;
        }
        if (references == page_references::reclaim_clean)
          goto keep_locked;
        // These two checks keep the caller's limits: no entry into a file system whose locks it
        // may hold, and no writing before the run has allowed it.
        if (!may_enter_fs)
          goto keep_locked;
        if (!sc->may_writepage)
          goto keep_locked;
        switch (pageout(p, mapping, sc)) {
          case pageout_t::keep:
            goto keep_locked;
          case pageout_t::activate:
            goto activate_locked;
          case pageout_t::success:
            // The write has been started and the page was unlocked by it, hence the jump to keep,
            // which does not unlock. The page can be freed on a later scan, once the write is
            // over.
            if (PageWriteback(p))
              goto keep;
            if (PageDirty(p))
              goto keep;
            // The write was synchronous: the page may be freeable now.
            if (!trylock_page(p))
              goto keep;
            if (PageDirty(p) || PageWriteback(p))
              goto keep_locked;
            // The page was unlocked for a while, so its mapping may have changed and the old
            // pointer must not be used.
            mapping = page_mapping(p);
            break;
          case pageout_t::clean:
            break;
        }
      }

      if (page_has_private(p)) {
        // Buffers hold a reference, so they must go before __remove_mapping, which accepts a count
        // of exactly 2.
        if (!try_to_release_page(p, sc->gfp_mask))
          goto activate_locked;
        // A page without a mapping whose only reference is the isolation has no cache slot to
        // remove, so it is freed directly here.
        if (!mapping && page_count(p) == 1) {
          unlock_page(p);
          if (put_page_testzero(p))
            goto free_it;
          // Freed by its last holder after all: count it, do not put it back.
          nr_reclaimed++;
          continue;
        }
      }

      if (PageAnon(p) && !PageSwapBacked(p)) {
        // A lazily freed page: free unless it was written again.
        if (atomic_cmpxchg(&p->_refcount, 1, 0) != 1)
          goto keep_locked;
        if (PageDirty(p)) {
          atomic_set(&p->_refcount, 1);
          goto keep_locked;
        }
      } else if (!mapping || !__remove_mapping(mapping, p, true)) {
        goto keep_locked;
      }
      // The count is 0 and no one else can reach the page, so a plain clear is enough and no
      // waiter has to be woken.
      __ClearPageLocked(p);
    free_it:
      nr_reclaimed++;
      list_add(&p->lru, &free_pages);
      continue;

    activate_locked:
      // Gives the swap slot back when the page stays in memory and more than half of the swap is
      // in use. With 1000 slots in total that is when fewer than 500 are free. A page locked in
      // memory gives it back regardless, as it will not be swapped.
      if (PageSwapCache(p) && (get_nr_swap_pages() * 2 < total_swap_pages || PageMlocked(p)))
        try_to_free_swap(p);
      // Mlocked pages are headed for the unevictable list, so they are not marked active.
      if (!PageMlocked(p)) {
        SetPageActive(p);
        st.nr_activate++;
      }
    keep_locked:
      unlock_page(p);
    }
  keep:
    list_add(&p->lru, &ret_pages);
  }
  free_hot_cold_page_list(&free_pages, true);
  // The kept pages go back to the caller's list with their isolation reference still held.
  list_splice(&ret_pages, page_list);
  if (stat)
    *stat = st;
  return nr_reclaimed;
}

// ---- The lists -----------------------------------------------------------------------------

// Stalls direct reclaimers while too many of them hold isolated pages.
bool too_many_isolated(pglist_data *pgdat, bool file, scan_control *sc) {
  if (current_is_kswapd())
    return false;
  long inactive = node_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
  long isolated = node_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
  // Callers that can enter the file system may hold more: they block less.
  if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
    inactive >>= 3;
  // The limit depends on the flags: a caller with both I/O and file system permission is measured
  // against an eighth of the inactive pages. With 800 inactive it stalls above 100 isolated,
  // whereas one that lacks either flag stalls only above 800.
  return isolated > inactive;
}

// Takes one batch off an inactive list, runs the eviction on it and puts the rest back. Returns
// the number of pages freed.
unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec *lv, scan_control *sc, lru_list lru) {
  pglist_data *pgdat = &contig_page_data;
  bool file = is_file_lru(lru);
  bool stalled = false;
  while (unlikely(too_many_isolated(pgdat, file, sc))) {
    // One sleep at most: if too many pages are still isolated after it, the call gives up with 0
    // rather than hold the task here.
    if (stalled)
      return 0;
    schedule_timeout_interruptible(HZ / 10);
    stalled = true;
    // A dying task claims a full batch of progress, so that the loops above see enough reclaimed
    // and it can leave and exit soon.
    if (fatal_signal_pending(current))
      return SWAP_CLUSTER_MAX;
  }
  // Pages waiting in the per-CPU batches are not on the lists yet; draining them first makes them
  // visible to the scan.
  lru_add_drain();
  unsigned mode = sc->may_unmap ? 0 : ISOLATE_UNMAPPED;
  LIST_HEAD(page_list);
  unsigned long nr_scanned, nr_taken;
  {
    irq_save_guard guard;  // the LRU lock
    nr_taken = isolate_lru_pages(nr_to_scan, lv, &page_list, &nr_scanned, sc, mode, lru);
    // The counter covers the time during which the pages are on a private list. too_many_isolated
    // reads it, so the same nr_taken must be subtracted later, whether pages were freed or put
    // back.
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, static_cast<long>(nr_taken));
    lv->recent_scanned[file] += nr_taken;
  }
  if (!nr_taken)
    return 0;
  shrink_stat stat;
  // Runs outside the lock, because evicting a page may sleep, write and unmap.
  unsigned long nr_reclaimed = shrink_page_list(&page_list, pgdat, sc, 0, &stat, false);
  LIST_HEAD(pages_to_free);
  {
    irq_save_guard guard;
    putback_inactive_pages(lv, &page_list, &pages_to_free);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -static_cast<long>(nr_taken));
  }
  free_hot_cold_page_list(&pages_to_free, true);

  // Feedback for the reclaim thread and for direct reclaimers: pages under
  // writeback, congested devices and dirty pages the flushers missed.
  if (stat.nr_writeback && stat.nr_writeback == nr_taken)
    set_bit(NODE_WRITEBACK, &pgdat->flags);
  if (stat.nr_dirty && stat.nr_dirty == stat.nr_congested)
    set_bit(NODE_CONGESTED, &pgdat->flags);
  // Every page taken was dirty and had no write under way, so the flushers are behind. NODE_DIRTY
  // lets the reclaim thread write file pages itself from now on.
  if (stat.nr_unqueued_dirty == nr_taken) {
    wakeup_flusher_threads(0, WB_REASON_VMSCAN);
    set_bit(NODE_DIRTY, &pgdat->flags);
  }
  // Pauses until some writeback completes or a tenth of a second has passed, to let the device
  // catch up with scanning.
  if (stat.nr_immediate && may_throttle())
    congestion_wait(BLK_RW_ASYNC, HZ / 10);
  if (!sc->hibernation_mode && !current_is_kswapd() && may_throttle())
    wait_iff_congested(pgdat, BLK_RW_ASYNC, HZ / 10);
  return nr_reclaimed;
}

// Ages an active list: pages from its tail move to the matching inactive list, where another use
// can still save them. Nothing is evicted here, although a page whose other users have gone
// meanwhile is freed.
void shrink_active_list(unsigned long nr_to_scan, lruvec *lv, scan_control *sc, lru_list lru) {
  pglist_data *pgdat = &contig_page_data;
  bool file = is_file_lru(lru);
  lru_add_drain();
  unsigned mode = sc->may_unmap ? 0 : ISOLATE_UNMAPPED;
  LIST_HEAD(l_hold);
  LIST_HEAD(l_active);
  LIST_HEAD(l_inactive);
  unsigned long nr_scanned, nr_taken;
  {
    irq_save_guard guard;
    nr_taken = isolate_lru_pages(nr_to_scan, lv, &l_hold, &nr_scanned, sc, mode, lru);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, static_cast<long>(nr_taken));
    lv->recent_scanned[file] += nr_taken;
  }
  unsigned long nr_rotated = 0;
  while (!list_empty(&l_hold)) {
    cond_resched();
    page *p = list_entry(l_hold.prev, page, lru);
    list_del(&p->lru);
    if (unlikely(!page_evictable(p))) {
      // Such a page leaves the batch here, but it is still part of nr_taken, so the isolated
      // counter comes out right at the end.
      putback_lru_page(p);
      continue;
    }
    unsigned long vm_flags = 0;
    if (page_referenced(p, 0, nullptr, &vm_flags)) {
      // Every referenced page counts as rotated, even one that is deactivated below. The figure
      // serves the balance between file and anonymous pages, not the choice of list.
      nr_rotated++;
      // Executable file pages stay: a program's text is worth keeping.
      if ((vm_flags & VMA_EXEC) && page_is_file_cache(p)) {
        list_add(&p->lru, &l_active);
        continue;
      }
    }
    // The flag must be cleared before the page goes on the inactive list, because page_lru derives
    // the list from it when the page is later removed.
    ClearPageActive(p);
    list_add(&p->lru, &l_inactive);
  }
  LIST_HEAD(pages_to_free);
  {
    irq_save_guard guard;
    lv->recent_rotated[file] += nr_rotated;
    move_active_pages_to_lru(lv, &l_active, &pages_to_free, lru);
    move_active_pages_to_lru(lv, &l_inactive, &pages_to_free, static_cast<lru_list>(lru - LRU_ACTIVE));
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -static_cast<long>(nr_taken));
  }
  free_hot_cold_page_list(&pages_to_free, true);
}

// An active list is only aged, and only if its inactive partner is short; this frees nothing to
// report, so it returns 0. The caller's scan budget is spent either way.
unsigned long shrink_list(lru_list lru, unsigned long nr_to_scan, lruvec *lv, scan_control *sc) {
  if (is_active_lru(lru)) {
    if (inactive_list_is_low(lv, is_file_lru(lru), sc, true))
      shrink_active_list(nr_to_scan, lv, sc, lru);
    return 0;
  }
  return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

// How many pages of each evictable list this round scans.
void get_scan_count(lruvec *lv, scan_control *sc, unsigned long *nr, unsigned long *lru_pages) {
  pglist_data *pgdat = &contig_page_data;
  scan_balance_input in = {};
  in.may_swap = sc->may_swap;
  in.free_swap = get_nr_swap_pages();
  in.swappiness = vm_swappiness;
  in.priority = sc->priority;
  // These figures matter only when swapping is possible at all, and not in the last round at
  // priority 0 with swappiness set, so the work of gathering them is skipped otherwise.
  if (in.may_swap && in.free_swap > 0 && (sc->priority || !vm_swappiness)) {
    unsigned long pgdatfile = static_cast<unsigned long>(node_state(pgdat, NR_ACTIVE_FILE) +
                                                         node_state(pgdat, NR_INACTIVE_FILE));
    unsigned long pgdatfree = 0, total_high_wmark = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++) {
      zone *zn = &pgdat->node_zones[z];
      if (!managed_zone(zn))
        continue;
      pgdatfree += static_cast<unsigned long>(zone_page_state(zn, NR_FREE_PAGES));
      total_high_wmark += high_wmark_pages(zn);
    }
    // Even evicting all file pages would not lift the node above its high watermarks, so anonymous
    // pages have to be considered.
    in.file_pages_low = pgdatfile + pgdatfree <= total_high_wmark;
    in.anon_inactive_low = inactive_list_is_low(lv, false, sc, false);
    in.anon_inactive = lruvec_lru_size(lv, LRU_INACTIVE_ANON, sc->reclaim_idx);
    in.file_inactive_low = inactive_list_is_low(lv, true, sc, false);
    in.file_inactive = lruvec_lru_size(lv, LRU_INACTIVE_FILE, sc->reclaim_idx);
  }
  scan_balance balance = choose_scan_balance(in);
  u64 fraction[2] = {0, 0};
  u64 denominator = 1;
  if (balance == scan_balance::fract) {
    unsigned long anon = lruvec_lru_size(lv, LRU_ACTIVE_ANON, MAX_NR_ZONES) +
                         lruvec_lru_size(lv, LRU_INACTIVE_ANON, MAX_NR_ZONES);
    unsigned long file = lruvec_lru_size(lv, LRU_ACTIVE_FILE, MAX_NR_ZONES) +
                         lruvec_lru_size(lv, LRU_INACTIVE_FILE, MAX_NR_ZONES);
    // The history is also updated by the two shrink functions under the LRU lock, so halving and
    // reading it must happen under the lock too.
    irq_save_guard guard;
    // Old history counts less: halve it once it outgrows a quarter of the lists.
    if (unlikely(lv->recent_scanned[0] > anon / 4)) {
      // Both values are halved together, which keeps their ratio while giving recent scans more
      // weight. With 1000 anonymous pages this happens once more than 250 were scanned.
      lv->recent_scanned[0] /= 2;
      lv->recent_rotated[0] /= 2;
    }
    if (unlikely(lv->recent_scanned[1] > file / 4)) {
      lv->recent_scanned[1] /= 2;
      lv->recent_rotated[1] /= 2;
    }
    scan_fractions(vm_swappiness, lv->recent_scanned, lv->recent_rotated, fraction, &denominator);
  }
  *lru_pages = 0;
  for (int l = LRU_INACTIVE_ANON; l <= LRU_ACTIVE_FILE; l++) {
    lru_list lru = static_cast<lru_list>(l);
    bool file = is_file_lru(lru);
    unsigned long size = lruvec_lru_size(lv, lru, sc->reclaim_idx);
    nr[l] = scan_target(balance, size, sc->priority, file, fraction, denominator);
    if ((balance == scan_balance::file && !file) || (balance == scan_balance::anon && file))
      continue;
    *lru_pages += size;
  }
}

// Whether reclaim for compaction should go on with another round.
bool should_continue_reclaim(pglist_data *pgdat, unsigned long nr_reclaimed, unsigned long nr_scanned,
                             scan_control *sc) {
  // Applies to orders above 3 at once, and to orders 1 to 3 only from priority 9 down, when
  // ordinary reclaim has not been enough.
  bool in_reclaim_compaction = sc->order && (sc->order > 3 || sc->priority < DEF_PRIORITY - 2);
  if (!in_reclaim_compaction)
    return false;
  // A caller that asked to try hard goes on as long as pages were still scanned; others stop after
  // the first round that freed nothing.
  if (sc->gfp_mask & __GFP_RETRY_MAYFAIL) {
    if (!nr_reclaimed && !nr_scanned)
      return false;
  } else if (!nr_reclaimed) {
    return false;
  }
  // Compaction needs free pages to copy into, taken here as twice the request: order 9 gives 2 <<
  // 9 = 1024 pages.
  unsigned long pages_for_compaction = 2ul << sc->order;
  unsigned long inactive_lru_pages = static_cast<unsigned long>(node_state(pgdat, NR_INACTIVE_FILE));
  if (get_nr_swap_pages() > 0)
    inactive_lru_pages += static_cast<unsigned long>(node_state(pgdat, NR_INACTIVE_ANON));
  if (nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
    return true;
  for (int z = 0; z <= sc->reclaim_idx; z++) {
    zone *zn = &pgdat->node_zones[z];
    if (!managed_zone(zn))
      continue;
    compact_result r = compaction_suitable(zn, sc->order, 0, sc->reclaim_idx);
    if (r == COMPACT_SUCCESS || r == COMPACT_CONTINUE)
      return false;
  }
  return true;
}

void shrink_node_memcg(lruvec *lv, scan_control *sc, unsigned long *lru_pages) {
  unsigned long nr[NR_LRU_LISTS] = {};
  // The original targets are kept, as nr counts down and the later adjustment needs to know how
  // much was already done.
  unsigned long targets[NR_LRU_LISTS];
  unsigned long nr_reclaimed = 0;
  unsigned long nr_to_reclaim = sc->nr_to_reclaim;
  get_scan_count(lv, sc, nr, lru_pages);
  for (int l = 0; l < NR_LRU_LISTS; l++)
    targets[l] = nr[l];
  // A direct reclaimer at the first priority scans its whole target.
  bool scan_adjusted = !current_is_kswapd() && sc->priority == DEF_PRIORITY;
  // The active anonymous list alone does not keep the loop going, since scanning it frees nothing.
  while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
    for (int l = LRU_INACTIVE_ANON; l <= LRU_ACTIVE_FILE; l++) {
      if (nr[l]) {
        // Works in turns of at most 32 pages per list, so that all lists advance together and
        // isolation stays short.
        unsigned long nr_to_scan = min(nr[l], SWAP_CLUSTER_MAX);
        nr[l] -= nr_to_scan;
        nr_reclaimed += shrink_list(static_cast<lru_list>(l), nr_to_scan, lv, sc);
      }
    }
    cond_resched();
    if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
      continue;
    // Enough freed: stop the kind with less left, and scale the other to
    // what the original balance asked of it.
    unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
    unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
    if (!nr_file || !nr_anon)
      break;
    int lru;
    unsigned long percentage;
    if (nr_file > nr_anon) {
      // The added 1 avoids a division by zero when this kind had no target.
      unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
      lru = LRU_BASE;
      percentage = nr_anon * 100 / scan_target;
    } else {
      unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
      lru = LRU_FILE;
      percentage = nr_file * 100 / scan_target;
    }
    nr[lru] = 0;
    nr[lru + LRU_ACTIVE] = 0;
    lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
    for (int k = lru; k <= lru + LRU_ACTIVE; k++) {
      // percentage is the share that the stopped kind left unscanned. Say each file list had a
      // target of 400, each anonymous list 100, and one turn of 32 was done: 136 * 100 / 201 gives
      // 67, so each file list should reach 400 * 33 / 100 = 132. As 32 are done, 100 remain.
      unsigned long done = targets[k] - nr[k];
      unsigned long want = targets[k] * (100 - percentage) / 100;
      nr[k] = want > done ? want - done : 0;
    }
    // The adjustment is made once; the remaining amounts are then scanned to the end.
    scan_adjusted = true;
  }
  sc->nr_reclaimed += nr_reclaimed;
  // Anonymous pages are aged even when the balance asked for none, so that the inactive list has
  // candidates when swapping starts.
  if (inactive_list_is_low(lv, false, sc, true))
    shrink_active_list(SWAP_CLUSTER_MAX, lv, sc, LRU_ACTIVE_ANON);
}

// Shrinks the page lists and then the slab caches of a node, and repeats while compaction still
// needs more. Returns whether anything was freed.
bool shrink_node(pglist_data *pgdat, scan_control *sc) {
  reclaim_state *rs = current->reclaim_state;
  bool reclaimable = false;
  unsigned long nr_reclaimed, nr_scanned;
  do {
    nr_reclaimed = sc->nr_reclaimed;
    nr_scanned = sc->nr_scanned;
    unsigned long lru_pages = 0;
    shrink_node_memcg(node_lru(pgdat), sc, &lru_pages);
    shrink_slab(sc->gfp_mask, pgdat->node_id, sc->nr_scanned - nr_scanned, lru_pages);
    if (rs) {
      // Pages freed from slabs are reported through the task's reclaim_state. The count is cleared
      // after it is added, or the next round would count it twice.
      sc->nr_reclaimed += rs->reclaimed_slab;
      rs->reclaimed_slab = 0;
    }
    if (sc->nr_reclaimed - nr_reclaimed)
      reclaimable = true;
  } while (should_continue_reclaim(pgdat, sc->nr_reclaimed - nr_reclaimed, sc->nr_scanned - nr_scanned, sc));
  // Any success revives a reclaim thread that had given up on the node.
  if (reclaimable)
    pgdat->kswapd_failures = 0;
  return reclaimable;
}

}  // namespace

// ---- Page state helpers -----------------------------------------------------------------------

bool page_evictable(page *p) { return !mapping_unevictable(page_mapping(p)) && !PageMlocked(p); }

// Anonymous pages count only while there is free swap, as otherwise they cannot be evicted.
unsigned long zone_reclaimable_pages(zone *z) {
  unsigned long nr = static_cast<unsigned long>(zone_page_state(z, NR_ZONE_INACTIVE_FILE) +
                                                zone_page_state(z, NR_ZONE_ACTIVE_FILE));
  if (get_nr_swap_pages() > 0)
    nr += static_cast<unsigned long>(zone_page_state(z, NR_ZONE_INACTIVE_ANON) +
                                     zone_page_state(z, NR_ZONE_ACTIVE_ANON));
  return nr;
}

unsigned long pgdat_reclaimable_pages(pglist_data *pgdat) {
  unsigned long nr = static_cast<unsigned long>(node_state(pgdat, NR_ACTIVE_FILE) +
                                                node_state(pgdat, NR_INACTIVE_FILE) +
                                                node_state(pgdat, NR_ISOLATED_FILE));
  if (get_nr_swap_pages() > 0)
    nr += static_cast<unsigned long>(node_state(pgdat, NR_ACTIVE_ANON) + node_state(pgdat, NR_INACTIVE_ANON) +
                                     node_state(pgdat, NR_ISOLATED_ANON));
  return nr;
}

// Claims a page but leaves it on its list: the caller holds the LRU lock, moves the page and
// corrects the list sizes. -EINVAL means a page in the wrong state, -EBUSY one that cannot be had
// now.
int __isolate_lru_page(page *p, unsigned mode) {
  if (!PageLRU(p))
    return -EINVAL;
  if (PageUnevictable(p) && !(mode & ISOLATE_UNEVICTABLE))
    return -EINVAL;
  if (mode & ISOLATE_ASYNC_MIGRATE) {
    if (PageWriteback(p))
      return -EBUSY;
    if (PageDirty(p)) {
      // Only a page whose owner moves dirty pages itself can go without blocking.
      if (!trylock_page(p))
        return -EBUSY;
      address_space *mapping = page_mapping(p);
      bool migrate_dirty = !mapping || (mapping->a_ops && mapping->a_ops->migratepage);
      unlock_page(p);
      if (!migrate_dirty)
        return -EBUSY;
    }
  }
  if ((mode & ISOLATE_UNMAPPED) && page_mapped(p))
    return -EBUSY;
  // A page whose count has reached 0 is already being freed and must not be revived. The LRU flag
  // is cleared only once the reference is held, so that the freeing path still sees it otherwise.
  if (likely(get_page_unless_zero(p))) {
    ClearPageLRU(p);
    return 0;
  }
  return -EBUSY;
}

// Takes a single page off its list together with the size accounting, and returns 0 with an extra
// reference. The caller must already hold a reference, since get_page may not be used on a page
// whose count is 0.
int isolate_lru_page(page *p) {
  if (unlikely(PageTail(p)))
    printk_ratelimited(KERN_WARNING "trying to isolate tail page\n");
  if (!PageLRU(p))
    return -EBUSY;
  irq_save_guard guard;
  // The flag is tested again because another path may have taken the page between the first,
  // unlocked look and this point.
  if (PageLRU(p)) {
    get_page(p);
    ClearPageLRU(p);
    del_page_from_lru_list(p, node_lru(&contig_page_data), page_lru(p));
    return 0;
  }
  return -EBUSY;
}

void putback_lru_page(page *p) {
  for (;;) {
    ClearPageUnevictable(p);
    if (page_evictable(p)) {
      lru_cache_add(p);
    } else {
      add_page_to_unevictable_list(p);
      // It may have become evictable while we added it: look again.
      if (page_evictable(p) && !isolate_lru_page(p)) {
        // Isolating again took a second reference; it is dropped here so that the loop starts over
        // with just the original one.
        put_page(p);
        continue;
      }
    }
    break;
  }
  put_page(p);  // the isolation reference
}

// Rescues pages from the unevictable list once their mapping or lock no longer pins them. Pages
// that are off the LRU or not on that list are skipped.
void check_move_unevictable_pages(page **pages, int nr_pages) {
  lruvec *lv = node_lru(&contig_page_data);
  irq_save_guard guard;
  for (int i = 0; i < nr_pages; i++) {
    page *p = pages[i];
    if (!PageLRU(p) || !PageUnevictable(p))
      continue;
    if (page_evictable(p)) {
      lru_list lru = page_lru_base_type(p);
      ClearPageUnevictable(p);
      del_page_from_lru_list(p, lv, LRU_UNEVICTABLE);
      add_page_to_lru_list(p, lv, lru);
    }
  }
}

// Needs the page locked, with the cache's reference and the caller's as the only two. On success
// the caller holds the one remaining reference to a page without a mapping.
int remove_mapping(address_space *mapping, page *p) {
  if (__remove_mapping(mapping, p, false)) {
    // The cache's reference is gone with its slot; the caller keeps its own.
    atomic_set(&p->_refcount, 1);
    return 1;
  }
  return 0;
}

unsigned long reclaim_clean_pages_from_list(zone *z, list_head *page_list) {
  scan_control sc = {};
  sc.gfp_mask = GFP_KERNEL;
  sc.priority = DEF_PRIORITY;
  sc.may_unmap = 1;
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  LIST_HEAD(clean_pages);
  page *p, *next;
  list_for_each_entry_safe(p, next, page_list, lru) {
    // Only clean file pages are picked, so no I/O is needed. Pages with the movable mark in their
    // mapping pointer are left out, as that pointer does not lead to an ordinary address_space.
    if (page_is_file_cache(p) && !PageDirty(p) && !(reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_MOVABLE) &&
        page_evictable(p)) {
      ClearPageActive(p);
      list_move(&p->lru, &clean_pages);
    }
  }
  shrink_stat stat;
  unsigned long ret = shrink_page_list(&clean_pages, z->zone_pgdat, &sc, TTU_IGNORE_ACCESS, &stat, true);
  list_splice(&clean_pages, page_list);
  // Only freed pages leave the isolated count. The others are back on page_list and remain
  // isolated until the caller puts them back.
  mod_node_page_state(z->zone_pgdat, NR_ISOLATED_FILE, -static_cast<long>(ret));
  return ret;
}

// ---- Direct reclaim -------------------------------------------------------------------------

namespace {

// The node's reserves are not nearly gone (and wakes the thread when they are).
bool allow_direct_reclaim(pglist_data *pgdat) {
  // The thread has given up on this node, so nobody would wake a throttled task; let it reclaim
  // for itself.
  if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
    return true;
  zone *z = &pgdat->node_zones[ZONE_NORMAL];
  if (!managed_zone(z) || !zone_reclaimable_pages(z) || !min_wmark_pages(z))
    return true;
  unsigned long pfmemalloc_reserve = min_wmark_pages(z);
  unsigned long free_pages = static_cast<unsigned long>(zone_page_state(z, NR_FREE_PAGES));
  // Throttling starts at half of the min watermark: with 1000 pages there, 501 free pages pass and
  // 500 do not.
  bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
  if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
    // Lowers the recorded zone so that the thread works on the zone whose reserve is short and
    // does not settle for a higher one that is balanced.
    if (pgdat->kswapd_classzone_idx > ZONE_NORMAL)
      pgdat->kswapd_classzone_idx = ZONE_NORMAL;
    wake_up_interruptible(&pgdat->kswapd_wait);
  }
  return wmark_ok;
}

// Throttles a direct reclaimer while the reserves are nearly gone; true when
// a kill signal came meanwhile (the caller then skips reclaim).
bool throttle_direct_reclaim(gfp_t gfp_mask, zonelist *zl, void *) {
  // Kernel threads are not throttled, since others may depend on them to free memory.
  if (current->flags & PF_KTHREAD)
    goto out;
  if (fatal_signal_pending(current))
    goto out;
  {
    pglist_data *pgdat = nullptr;
    zoneref *zr;
    zone *z;
    for_each_zone_zonelist(z, zr, zl, gfp_zone(gfp_mask)) {
      if (zone_idx(z) > ZONE_NORMAL)
        continue;
      pgdat = z->zone_pgdat;
      if (allow_direct_reclaim(pgdat))
        goto out;
      // The first usable zone in the list decides, as that is where the allocation would go first.
      break;
    }
    if (!pgdat)
      goto out;
    // Without __GFP_FS the caller may hold file-system locks the thread
    // needs: wait a bounded time only.
    if (!(gfp_mask & __GFP_FS)) {
      wait_interruptible_timeout(pgdat->pfmemalloc_wait, [pgdat] { return allow_direct_reclaim(pgdat); }, HZ);
      goto check_pending;
    }
    (void)wait_event_killable(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat));
  }
check_pending:
  // Only a kill that is pending after the wait reports true. A task already dying on entry is not
  // held up and goes on to reclaim.
  if (fatal_signal_pending(current))
    return true;
out:
  return false;
}

// Whether compaction can go ahead in the zone rather than more reclaim.
bool compaction_ready(zone *z, scan_control *sc) {
  compact_result r = compaction_suitable(z, sc->order, 0, sc->reclaim_idx);
  if (r == COMPACT_SUCCESS)
    return true;
  if (r == COMPACT_SKIPPED)
    return false;
  // The high watermark plus room for the copies, so that compaction does not start only to run
  // short of free pages.
  unsigned long watermark = high_wmark_pages(z) + (2ul << sc->order);
  return zone_watermark_ok_safe(z, 0, watermark, sc->reclaim_idx);
}

void shrink_zones(zonelist *zl, scan_control *sc) {
  gfp_t orig_mask = sc->gfp_mask;
  pglist_data *last_pgdat = nullptr;
  if (buffer_heads_over_limit) {
    // Buffer heads pin low memory while their pages may lie in high memory, so the highest zone is
    // scanned as well to release them. The mask is restored at the end.
    sc->gfp_mask |= __GFP_HIGHMEM;
    sc->reclaim_idx = gfp_zone(sc->gfp_mask);
  }
  zoneref *zr;
  zone *z;
  for_each_zone_zonelist(z, zr, zl, sc->reclaim_idx) {
    if (sc->order > 3 && compaction_ready(z, sc)) {
      sc->compaction_ready = 1;
      continue;
    }
    // shrink_node already covers all zones of a node up to reclaim_idx, so one call per node is
    // enough.
    if (z->zone_pgdat == last_pgdat)
      continue;
    last_pgdat = z->zone_pgdat;
    shrink_node(z->zone_pgdat, sc);
  }
  sc->gfp_mask = orig_mask;
}

// Runs at most 13 rounds, from priority 12 to 0. Returns the pages freed, 1 if only compaction
// became possible, or 0 if there was no progress at all.
unsigned long do_try_to_free_pages(zonelist *zl, scan_control *sc) {
  do {
    sc->nr_scanned = 0;
    shrink_zones(zl, sc);
    if (sc->nr_reclaimed >= sc->nr_to_reclaim)
      break;
    if (sc->compaction_ready)
      break;
    // Deeper in, dirty pages may be written too.
    if (sc->priority < DEF_PRIORITY - 2)
      sc->may_writepage = 1;
  } while (--sc->priority >= 0);
  // The snapshot for the next run: inactive_list_is_low compares against it to notice refaults in
  // between.
  node_lru(&contig_page_data)->refaults =
      static_cast<unsigned long>(node_state(&contig_page_data, WORKINGSET_ACTIVATE));
  if (sc->nr_reclaimed)
    return sc->nr_reclaimed;
  if (sc->compaction_ready)
    return 1;
  return 0;
}

}  // namespace

unsigned long try_to_free_pages(zonelist *zl, int order, gfp_t gfp_mask, void *nodemask) {
  // The task's own restrictions override the mask of this one allocation, so that reclaim does not
  // re-enter I/O or a file system the task is in the middle of.
  if (current->flags & PF_MEMALLOC_NOIO)
    gfp_mask &= ~(__GFP_IO | __GFP_FS);
  else if (current->flags & PF_MEMALLOC_NOFS)
    gfp_mask &= ~__GFP_FS;
  scan_control sc = {};
  sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
  sc.gfp_mask = gfp_mask;
  sc.reclaim_idx = gfp_zone(gfp_mask);
  sc.order = order;
  sc.nodemask = nodemask;
  sc.priority = DEF_PRIORITY;
  // In laptop mode writing is put off to keep the disk idle, until falling priority shows that
  // clean pages do not suffice.
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  // A killed task skips reclaim; the allocator must not kill for it.
  if (throttle_direct_reclaim(gfp_mask, zl, nodemask))
    return 1;
  return do_try_to_free_pages(zl, &sc);
}

// ---- The reclaim thread --------------------------------------------------------------------

namespace {

// Some managed zone up to classzone_idx meets its high watermark at order.
bool pgdat_balanced(pglist_data *pgdat, int order, int classzone_idx) {
  bool any = false;
  for (int i = 0; i <= classzone_idx; i++) {
    zone *z = &pgdat->node_zones[i];
    if (!managed_zone(z))
      continue;
    any = true;
    if (zone_watermark_ok_safe(z, static_cast<unsigned>(order), high_wmark_pages(z), classzone_idx))
      return true;
  }
  // With no managed zone in range there is nothing to balance, so the node counts as balanced and
  // the thread can sleep.
  return !any;
}

void clear_pgdat_congested(pglist_data *pgdat) {
  clear_bit(NODE_CONGESTED, &pgdat->flags);
  clear_bit(NODE_DIRTY, &pgdat->flags);
  clear_bit(NODE_WRITEBACK, &pgdat->flags);
}

// Decides whether the thread may sleep. Throttled tasks are woken first, so that none is left
// waiting for a sleeping thread; each tests its condition again.
bool prepare_kswapd_sleep(pglist_data *pgdat, int order, int classzone_idx) {
  if (waitqueue_active(&pgdat->pfmemalloc_wait))
    wake_up_all(&pgdat->pfmemalloc_wait);
  if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
    return true;
  if (pgdat_balanced(pgdat, order, classzone_idx)) {
    // The flags described a node under pressure. Once it is balanced they are stale and would make
    // reclaimers stall or write without need.
    clear_pgdat_congested(pgdat);
    return true;
  }
  return false;
}

bool kswapd_shrink_node(pglist_data *pgdat, scan_control *sc) {
  sc->nr_to_reclaim = 0;
  for (int z = 0; z <= sc->reclaim_idx; z++) {
    zone *zn = &pgdat->node_zones[z];
    if (!managed_zone(zn))
      continue;
    // Sums the high watermarks as the scan goal, at least 32 pages per zone: marks of 500 and 10
    // give 500 + 32 = 532.
    sc->nr_to_reclaim += max(high_wmark_pages(zn), SWAP_CLUSTER_MAX);
  }
  shrink_node(pgdat, sc);
  // Enough for the high order: compaction does the rest, balance at 0.
  if (sc->order && sc->nr_reclaimed >= 2ul << sc->order)
    sc->order = 0;
  // True when this pass scanned its full goal, which tells balance_pgdat that the current priority
  // still yields enough work.
  return sc->nr_scanned >= sc->nr_to_reclaim;
}

// Reclaims until a zone in range meets its high watermark or the priority runs out. Returns the
// order it was really working for, which is 0 if the high order was dropped on the way.
int balance_pgdat(pglist_data *pgdat, int order, int classzone_idx) {
  scan_control sc = {};
  sc.gfp_mask = GFP_KERNEL;
  sc.order = order;
  sc.priority = DEF_PRIORITY;
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  do {
    unsigned long nr_reclaimed = sc.nr_reclaimed;
    sc.reclaim_idx = classzone_idx;
    if (buffer_heads_over_limit) {
      // Picks the highest managed zone so that pages with buffers are reached wherever they are.
      // The balance test below still uses the requested classzone_idx.
      for (int i = MAX_NR_ZONES - 1; i >= 0; i--)
        if (managed_zone(&pgdat->node_zones[i])) {
          sc.reclaim_idx = i;
          break;
        }
    }
    if (pgdat_balanced(pgdat, sc.order, classzone_idx))
      goto out;
    if (total_swap_pages && inactive_list_is_low(node_lru(pgdat), false, &sc, true))
      shrink_active_list(SWAP_CLUSTER_MAX, node_lru(pgdat), &sc, LRU_ACTIVE_ANON);
    if (sc.priority < DEF_PRIORITY - 2)
      sc.may_writepage = 1;
    sc.nr_scanned = 0;
    bool raise_priority = kswapd_shrink_node(pgdat, &sc) ? false : true;
    if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
      wake_up_all(&pgdat->pfmemalloc_wait);
    if (kthread_should_stop())
      break;
    unsigned long nr_reclaimed_pass = sc.nr_reclaimed - nr_reclaimed;
    // Looks harder when too little was scanned or nothing was freed. Otherwise the same priority
    // is used again.
    if (raise_priority || !nr_reclaimed_pass)
      sc.priority--;
  } while (sc.priority >= 1);
  // A full run without a single page freed counts as a failure. After 16 in a row the thread is no
  // longer woken for this node, until shrink_node succeeds and resets the count.
  if (!sc.nr_reclaimed)
    pgdat->kswapd_failures++;
out:
  node_lru(pgdat)->refaults = static_cast<unsigned long>(node_state(pgdat, WORKINGSET_ACTIVATE));
  return sc.order;
}

void kswapd_try_to_sleep(pglist_data *pgdat, int alloc_order, int reclaim_order, int classzone_idx) {
  if (kthread_should_stop())
    return;
  DEFINE_WAIT(wait);
  // Queued before the balance test, so that a wakeup arriving during the test is not lost.
  prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  long remaining = 0;
  // A short nap first: pressure often comes back at once.
  if (prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx)) {
    // Sleeping means that reclaim has done its part, so compaction forgets its skip hints and is
    // asked to build blocks of the original order.
    reset_isolation_suitable(pgdat);
    wakeup_kcompactd(pgdat, alloc_order, classzone_idx);
    remaining = schedule_timeout(HZ / 10);
    // Time left means an early wakeup. The request is written back, because kswapd reads it from
    // the node after this returns; max keeps a larger order that a waker has stored.
    if (remaining) {
      if (pgdat->kswapd_classzone_idx == MAX_NR_ZONES)
        pgdat->kswapd_classzone_idx = classzone_idx;
      pgdat->kswapd_order = max(pgdat->kswapd_order, reclaim_order);
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  }
  // Only a nap that ran its full length, with the node still balanced, leads to a sleep without
  // time limit.
  if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx)) {
    if (!kthread_should_stop())
      schedule();
  }
  finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p) {
  auto *pgdat = static_cast<pglist_data *>(p);
  reclaim_state rs = {};
  task_struct *tsk = current;
  // shrink_node collects slab pages through this pointer. It points into this stack frame, so it
  // must be cleared before the thread function returns.
  tsk->reclaim_state = &rs;
  // PF_KSWAPD is what current_is_kswapd tests, and PF_SWAPWRITE lets the thread write to congested
  // devices.
  tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
  pgdat->kswapd_order = 0;
  // MAX_NR_ZONES stands for no request; wakeup_kswapd and the readers here compare with it.
  pgdat->kswapd_classzone_idx = MAX_NR_ZONES;
  int classzone_idx = MAX_NR_ZONES - 1;
  for (;;) {
    int alloc_order = pgdat->kswapd_order, reclaim_order = alloc_order;
    if (pgdat->kswapd_classzone_idx != MAX_NR_ZONES)
      classzone_idx = pgdat->kswapd_classzone_idx;
  kswapd_try_sleep:
    kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, classzone_idx);
    alloc_order = reclaim_order = pgdat->kswapd_order;
    if (pgdat->kswapd_classzone_idx != MAX_NR_ZONES)
      classzone_idx = pgdat->kswapd_classzone_idx;
    // The request is cleared before the work starts, so that one posted during balance_pgdat is
    // kept for the next round.
    pgdat->kswapd_order = 0;
    pgdat->kswapd_classzone_idx = MAX_NR_ZONES;
    if (kthread_should_stop())
      break;
    reclaim_order = balance_pgdat(pgdat, alloc_order, classzone_idx);
    // Gave up on the high order: sleep on the lower one, compaction wakes for it.
    if (reclaim_order < alloc_order)
      goto kswapd_try_sleep;
  }
  tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
  tsk->reclaim_state = nullptr;
  return 0;
}

int kswapd_cpu_online(unsigned int) { return 0; }

}  // namespace

// Records what the allocation needs and wakes the thread if it sleeps and the node is out of
// balance.
void wakeup_kswapd(zone *z, int order, int classzone_idx) {
  if (!managed_zone(z))
    return;
  pglist_data *pgdat = z->zone_pgdat;
  if (pgdat->kswapd_classzone_idx == MAX_NR_ZONES)
    pgdat->kswapd_classzone_idx = classzone_idx;
  else
    pgdat->kswapd_classzone_idx = max(pgdat->kswapd_classzone_idx, classzone_idx);
  // Stored before the check for a sleeper, so that a thread that is busy now still finds the
  // request when it next looks.
  pgdat->kswapd_order = max(pgdat->kswapd_order, order);
  if (!waitqueue_active(&pgdat->kswapd_wait))
    return;
  // A hopeless node is left to direct reclaim.
  if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
    return;
  if (pgdat_balanced(pgdat, order, classzone_idx))
    return;
  wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid) {
  pglist_data *pgdat = NODE_DATA(nid);
  // A thread that already runs is kept, which makes repeated calls harmless.
  if (pgdat->kswapd)
    return 0;
  task_struct *t = kthread_create_on_node(kswapd, pgdat, nid, "kswapd%d", nid);
  if (IS_ERR(t)) {
    // Failing to start the thread during boot is fatal; later the error is returned and the node
    // does without one.
    BUG_ON(system_state < SYSTEM_RUNNING);
    pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
    pgdat->kswapd = nullptr;
    return PTR_ERR<int>(t);
  }
  pgdat->kswapd = t;
  wake_up_process(t);
  return 0;
}

void kswapd_stop(int nid) {
  (void)nid;  // one node
  task_struct *t = NODE_DATA(nid)->kswapd;
  if (t) {
    // Waits until kswapd has left its loop, so the pointer is cleared only when the thread is
    // really gone.
    kthread_stop(t);
    NODE_DATA(nid)->kswapd = nullptr;
  }
}

namespace {

int __init kswapd_init() {
  swap_setup();
  kswapd_run(0);
  int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmscan:online", kswapd_cpu_online, nullptr);
  WARN_ON(ret < 0);
  return 0;
}
device_initcall(kswapd_init);

}  // namespace

}  // namespace zavik

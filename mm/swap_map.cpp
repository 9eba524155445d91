// The per-slot use map of swap areas: one byte per slot counting the
// page-table entries and tmpfs references to it (continued in extra pages
// past 62), the allocation of free slots in sequential runs or per-processor
// clusters, and their release through the slot caches.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/sys.h>
#include <zavik/vmalloc.h>
#include <zavik/writeback.h>

#include "swap_internal.h"

namespace zavik {

// Keeps one byte per swap slot and moves slots between free and held. get_swap_pages reserves
// slots out of nr_swap_pages, walks the available list and has scan_swap_map_slots mark free bytes
// as held by the swap cache; __swap_duplicate and __swap_entry_free then count references. A slot
// that loses its last hold keeps the cache mark until swapcache_free_entries clears it, so it
// cannot be handed out early. Setup runs alloc_swap_info, swap_setup_clusters if clusters are
// used, setup_swap_map_and_extents, then enable_swap_info.
swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
list_head swap_active_head = LIST_HEAD_INIT(swap_active_head);
// One list head, at index 0. It stays NULL until swapfile_init succeeds, and without it no area
// becomes available and get_swap_pages returns 0.
list_head *swap_avail_heads;
// The lowest automatic priority given so far. It is decremented before use, so the first automatic
// area gets -2.
int least_priority = -1;
int nr_rotate_swap;
long total_swap_pages;
// Free slots of the enabled areas, less those a caller has reserved ahead of its scan. It can fall
// below zero while an area with used slots is being turned off.
atomic_t nr_swap_pages;

namespace {

// ---- Priority lists: ascending key, equal keys in arrival order --------------------

// Inserts node behind every entry whose key is not above key.
template <typename KeyOf>
void plist_insert(list_head *head, list_head *node, int key, KeyOf key_of) {
  list_head *pos = head->next;
  // Passing over equal keys puts the node behind its peers: 2 inserted into 1, 2, 3 lands just
  // before the 3. get_swap_pages relies on this to rotate areas of one priority.
  while (pos != head && key_of(pos) <= key)
    pos = pos->next;
  list_add_tail(node, pos);
}

swap_info_struct *active_entry(list_head *l) { return container_of(l, swap_info_struct, list); }
swap_info_struct *avail_entry(list_head *l) { return container_of(l, swap_info_struct, avail_list); }

void insert_active(swap_info_struct *si) {
  plist_insert(&swap_active_head, &si->list, si->active_key, [](list_head *l) { return active_entry(l)->active_key; });
}
void insert_avail(swap_info_struct *si) {
  plist_insert(&swap_avail_heads[0], &si->avail_list, si->avail_key,
               [](list_head *l) { return avail_entry(l)->avail_key; });
}

void add_to_avail_list(swap_info_struct *si) {
  if (!swap_avail_heads)
    return;
  // The test works because an unlisted node points to itself, from INIT_LIST_HEAD or
  // list_del_init.
  if (!list_empty(&si->avail_list)) {
    WARN_ON(1);
    return;
  }
  insert_avail(si);
}

// Leaves the node pointing to itself, so a second removal does no harm (a full area is already off
// the list when it is disabled) and list_empty on the node tells whether it is listed.
void del_from_avail_list(swap_info_struct *si) { list_del_init(&si->avail_list); }

// ---- Cluster records ---------------------------------------------------------------

unsigned cluster_flag(const swap_cluster_info *ci) { return ci->word & 0xff; }
// The same bits as cluster_next: a cluster in use keeps its count of taken slots there, a listed
// one the index of its successor. The low byte holds the flags, so a word cannot carry a count and
// a link at once.
unsigned cluster_count(const swap_cluster_info *ci) { return ci->word >> 8; }
unsigned cluster_next(const swap_cluster_info *ci) { return ci->word >> 8; }
void cluster_set_flag(swap_cluster_info *ci, unsigned flag) { ci->word = (ci->word & ~0xffu) | flag; }
void cluster_set_count(swap_cluster_info *ci, unsigned c) { ci->word = (c << 8) | (ci->word & 0xff); }
void cluster_set_next(swap_cluster_info *ci, unsigned n) { ci->word = (n << 8) | (ci->word & 0xff); }
void cluster_set_count_flag(swap_cluster_info *ci, unsigned c, unsigned f) { ci->word = (c << 8) | f; }
bool cluster_is_free(const swap_cluster_info *ci) { return cluster_flag(ci) & CLUSTER_FLAG_FREE; }
bool cluster_is_null(const swap_cluster_info *ci) { return cluster_flag(ci) & CLUSTER_FLAG_NEXT_NULL; }
// Wipes the index as well as the flags. An all-zero word is not null but names cluster 0, so list
// heads must be set with this before use.
void cluster_set_null(swap_cluster_info *ci) { ci->word = CLUSTER_FLAG_NEXT_NULL; }

bool cluster_list_empty(const swap_cluster_list *l) { return cluster_is_null(&l->head); }
unsigned cluster_list_first(const swap_cluster_list *l) { return cluster_next(&l->head); }

// Lists are chained by index through the cluster records themselves. The new entry's link is not
// cleared, because the end is known by the tail index and not by a terminator.
void cluster_list_add_tail(swap_cluster_list *l, swap_cluster_info *ci, unsigned idx) {
  if (cluster_list_empty(l)) {
    cluster_set_count_flag(&l->head, idx, 0);
    cluster_set_count_flag(&l->tail, idx, 0);
  } else {
    cluster_set_next(&ci[cluster_next(&l->tail)], idx);
    cluster_set_count_flag(&l->tail, idx, 0);
  }
}

// The list must not be empty. With clusters 5 and 9 listed, the head moves from 5 to the link
// stored in 5, which is 9; when head and tail agree, both become null. The removed record keeps
// its old link until it is reset.
unsigned cluster_list_del_first(swap_cluster_list *l, swap_cluster_info *ci) {
  unsigned idx = cluster_next(&l->head);
  if (cluster_next(&l->tail) == idx) {
    cluster_set_null(&l->head);
    cluster_set_null(&l->tail);
  } else {
    cluster_set_count_flag(&l->head, cluster_next(&ci[idx]), 0);
  }
  return idx;
}

void __free_cluster(swap_info_struct *si, unsigned idx) {
  cluster_set_flag(&si->cluster_info[idx], CLUSTER_FLAG_FREE);
  cluster_list_add_tail(&si->free_clusters, si->cluster_info, idx);
}

// A cluster whose slots were freed waits, unusable, for its discard.
void swap_cluster_schedule_discard(swap_info_struct *si, unsigned idx) {
  // The scans look for zero bytes, so marking the cluster bad keeps them out. Only a cluster whose
  // count reached 0 comes here, so it holds no header slot, bad page or tail past the end, and its
  // full length lies inside the map.
  memset(si->swap_map + idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
  cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
  schedule_work(&si->discard_work);
}

void free_cluster(swap_info_struct *si, unsigned idx) {
  // The detour through a discard is taken only while the area is enabled and discards single
  // clusters; otherwise the cluster is free again at once.
  if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
    swap_cluster_schedule_discard(si, idx);
    return;
  }
  __free_cluster(si, idx);
}

void alloc_cluster(swap_info_struct *si, unsigned idx) {
  // The list is singly linked, so only its head can be taken out.
  // scan_swap_map_ssd_cluster_conflict steers the scan away from other free clusters before this
  // could trigger.
  BUG_ON(cluster_list_first(&si->free_clusters) != idx);
  cluster_list_del_first(&si->free_clusters, si->cluster_info);
  cluster_set_count_flag(&si->cluster_info[idx], 0, 0);
}

void inc_cluster_info_page(swap_info_struct *si, swap_cluster_info *ci, unsigned long page_nr) {
  if (!ci)
    return;
  unsigned idx = static_cast<unsigned>(page_nr / SWAPFILE_CLUSTER);
  // Taking the first slot is what removes a cluster from the free list. During setup no record has
  // the free flag yet, so there only the count rises.
  if (cluster_is_free(&ci[idx]))
    alloc_cluster(si, idx);
  BUG_ON(cluster_count(&ci[idx]) >= SWAPFILE_CLUSTER);
  cluster_set_count(&ci[idx], cluster_count(&ci[idx]) + 1);
}

void dec_cluster_info_page(swap_info_struct *si, swap_cluster_info *ci, unsigned long page_nr) {
  if (!ci)
    return;
  unsigned idx = static_cast<unsigned>(page_nr / SWAPFILE_CLUSTER);
  BUG_ON(cluster_count(&ci[idx]) == 0);
  cluster_set_count(&ci[idx], cluster_count(&ci[idx]) - 1);
  if (cluster_count(&ci[idx]) == 0)
    free_cluster(si, idx);
}

// Whether offset lies in a free cluster other than the free list's head:
// taking it would break the list.
bool scan_swap_map_ssd_cluster_conflict(swap_info_struct *si, unsigned long offset) {
  unsigned idx = static_cast<unsigned>(offset / SWAPFILE_CLUSTER);
  bool conflict = !cluster_list_empty(&si->free_clusters) && idx != cluster_list_first(&si->free_clusters) &&
                  cluster_is_free(&si->cluster_info[idx]);
  if (!conflict)
    return false;
  // Forgetting the processor's cluster makes the next try start from the head of the free list.
  // With free clusters 7 then 3, an offset in 3 conflicts and the search moves to 7.
  cluster_set_null(&si->percpu_cluster->index);
  return true;
}

// Issues the discard of a cluster's slots, extent piece by extent piece.
void discard_swap_cluster(swap_info_struct *si, unsigned long start_page, unsigned long nr_pages) {
  // The list head sits inside the first extent, so stepping past the last extent comes round to
  // the first and the search may start anywhere. Pages 512 to 767 over extents 0-599 and 600-999
  // go out as pieces of 88 and 168.
  swap_extent *se = si->curr_swap_extent;
  while (nr_pages) {
    if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
      unsigned long offset = start_page - se->start_page;
      unsigned long nr = min(nr_pages, se->nr_pages - offset);
      start_page += nr;
      nr_pages -= nr;
      // A failed discard only leaves old data on the disk.
      (void)swap_issue_discard(si, se->start_block + offset, nr, GFP_NOIO);
    }
    se = list_next_entry(se, list);
  }
}

void swap_do_scheduled_discard(swap_info_struct *si) {
  while (!cluster_list_empty(&si->discard_clusters)) {
    unsigned idx = cluster_list_del_first(&si->discard_clusters, si->cluster_info);
    discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
    __free_cluster(si, idx);
    // Cleared only after the discard has been issued; a slot opened earlier could receive new data
    // that the discard then destroys.
    memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
  }
}

// Takes a slot from the processor's cluster: false when no cluster has one.
bool scan_swap_map_try_ssd_cluster(swap_info_struct *si, unsigned long *offset, unsigned long *scan_base) {
  swap_percpu_cluster *cluster = si->percpu_cluster;
new_cluster:
  if (cluster_is_null(&cluster->index)) {
    if (!cluster_list_empty(&si->free_clusters)) {
      // Copies the head without unlinking it. The cluster leaves the free list when its first slot
      // is counted in inc_cluster_info_page.
      cluster->index = si->free_clusters.head;
      cluster->next = cluster_next(&cluster->index) * SWAPFILE_CLUSTER;
    } else if (!cluster_list_empty(&si->discard_clusters)) {
      // With no free cluster left, the pending discards are done here and now, which refills the
      // free list; the search then starts over from cluster_next.
      swap_do_scheduled_discard(si);
      *scan_base = *offset = si->cluster_next;
      goto new_cluster;
    } else {
      return false;
    }
  }
  unsigned long tmp = cluster->next;
  // Cluster 3 covers slots 768 to 1023, cut short where the area ends earlier.
  unsigned long max = min<unsigned long>((cluster_next(&cluster->index) + 1) * SWAPFILE_CLUSTER, si->max);
  bool found = false;
  for (; tmp < max; tmp++) {
    if (!si->swap_map[tmp]) {
      found = true;
      break;
    }
  }
  // The rest of the cluster is taken, so it is dropped and another one tried. Slots freed behind
  // next are not looked at again here; the linear scan can still find them.
  if (!found) {
    cluster_set_null(&cluster->index);
    goto new_cluster;
  }
  cluster->next = static_cast<unsigned>(tmp + 1);
  *offset = tmp;
  *scan_base = tmp;
  return true;
}

// A slot held only by a swap-cache page: try to free that page so the slot
// can be reused.
bool try_reclaim_cached_slot(swap_info_struct *si, unsigned long offset) {
  swp_entry_t entry = swp_entry(static_cast<unsigned>(si->type), offset);
  page *p = find_get_page(swap_address_space(entry), offset);
  if (!p)
    return false;
  int freed = 0;
  // Does not wait for the lock: a busy page just makes the scan move on. The reference from
  // find_get_page keeps the page alive until put_page, even once it has left the cache.
  if (trylock_page(p)) {
    freed = try_to_free_swap(p);
    unlock_page(p);
  }
  put_page(p);
  return freed;
}

void swap_range_alloc(swap_info_struct *si, unsigned long offset) {
  // lowest_bit and highest_bit bound the scans and move only when an edge slot is taken, so every
  // free slot lies between them but slots in between may be taken.
  if (offset == si->lowest_bit)
    si->lowest_bit++;
  if (offset == si->highest_bit)
    si->highest_bit--;
  si->inuse_pages++;
  if (si->inuse_pages == si->pages) {
    // An empty range marks the area as full, and swap_entry_free recognises it by highest_bit
    // being 0. Leaving the available list spares get_swap_pages a useless scan.
    si->lowest_bit = si->max;
    si->highest_bit = 0;
    del_from_avail_list(si);
  }
}

// Takes up to nr slots, writes their entries to slots[] and returns how many it got, possibly
// fewer than asked and 0 when none was found. Each slot's byte is set to usage. It may yield, so
// the caller must expect lists and flags to have changed on return.
int scan_swap_map_slots(swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[]) {
  int n_ret = 0;
  unsigned long offset, scan_base;
  unsigned long last_in_cluster = 0;
  int latency_ration = LATENCY_LIMIT;

  // Added rather than or-ed, so that overlapping scans are counted; each way out subtracts it
  // exactly once.
  si->flags += SWP_SCANNING;
  scan_base = offset = si->cluster_next;

  if (si->cluster_info) {
    if (!scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
      goto scan;
    goto checks;
  }

  // cluster_nr is what remains of the current sequential run. At 0 a new run is looked for, and
  // each branch below sets the counter anew after this decrement.
  if (unlikely(!si->cluster_nr--)) {
    // With fewer free slots than a run needs, the search could not succeed, so allocation carries
    // on from cluster_next.
    if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
      si->cluster_nr = SWAPFILE_CLUSTER - 1;
      goto checks;
    }
    // Look for a run of 256 free slots from the bottom.
    scan_base = offset = si->lowest_bit;
    last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
    for (; last_in_cluster <= si->highest_bit; offset++) {
      // A taken slot restarts the run behind it. From 100 the run would end at 355; if 120 is
      // taken, the end moves to 376 and the run becomes 121 to 376.
      if (si->swap_map[offset])
        last_in_cluster = offset + SWAPFILE_CLUSTER;
      else if (offset == last_in_cluster) {
        offset -= SWAPFILE_CLUSTER - 1;
        si->cluster_next = static_cast<unsigned>(offset);
        si->cluster_nr = SWAPFILE_CLUSTER - 1;
        goto checks;
      }
      if (unlikely(--latency_ration < 0)) {
        cond_resched();
        latency_ration = LATENCY_LIMIT;
      }
    }
    // No run exists. Starting at the bottom with a fresh count puts off the next long search until
    // that count is used up.
    offset = si->lowest_bit;
    si->cluster_nr = SWAPFILE_CLUSTER - 1;
  }

checks:
  if (si->cluster_info) {
    // Tested in a loop, since the cluster search may run discards and change the free list. Once
    // some slots are in hand they are returned instead of searching further.
    while (scan_swap_map_ssd_cluster_conflict(si, offset)) {
      if (n_ret)
        goto done;
      if (!scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
        goto scan;
    }
  }
  // Every candidate passes these tests again, because the area may have been disabled or filled
  // while the scan yielded.
  if (!(si->flags & SWP_WRITEOK))
    goto no_page;
  if (!si->highest_bit)
    goto no_page;
  if (offset > si->highest_bit)
    scan_base = offset = si->lowest_bit;

  if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
    // Success leads back to the checks and not straight to taking the slot, because its byte need
    // not be zero yet. If it still shows the cache mark, the second look finds no page and the
    // scan moves on.
    if (try_reclaim_cached_slot(si, offset))
      goto checks;
    goto scan;
  }
  if (si->swap_map[offset]) {
    // The first slot is worth a search; a later one is not, so the batch ends with what it has.
    if (!n_ret)
      goto scan;
    goto done;
  }
  si->swap_map[offset] = usage;
  inc_cluster_info_page(si, si->cluster_info, offset);
  swap_range_alloc(si, offset);
  si->cluster_next = static_cast<unsigned>(offset + 1);
  slots[n_ret++] = swp_entry(static_cast<unsigned>(si->type), offset);

  // Taking the top slot lowers highest_bit, so this also stops the batch at the end of the range
  // and keeps ++offset below within bounds.
  if (n_ret == nr || offset >= si->highest_bit)
    goto done;
  if (unlikely(--latency_ration < 0)) {
    if (n_ret)
      goto done;
    cond_resched();
    latency_ration = LATENCY_LIMIT;
  }
  if (si->cluster_info) {
    if (scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
      goto checks;
    goto done;
  }
  ++offset;
  // On an area without clusters a batch grows only through adjacent free slots and within the
  // current run, which keeps its slots sequential on disk.
  if (si->cluster_nr && !si->swap_map[offset]) {
    --si->cluster_nr;
    goto checks;
  }

done:
  si->flags -= SWP_SCANNING;
  return n_ret;

scan:
  // First upwards to highest_bit, then from lowest_bit to scan_base: with bounds 100 and 900 and a
  // start at 500, slots 501 to 900 and then 100 to 499. A hit goes back to the checks, since it is
  // only a candidate.
  while (++offset <= si->highest_bit) {
    if (!si->swap_map[offset] || (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE))
      goto checks;
    if (unlikely(--latency_ration < 0)) {
      cond_resched();
      latency_ration = LATENCY_LIMIT;
    }
  }
  offset = si->lowest_bit;
  while (offset < scan_base) {
    if (!si->swap_map[offset] || (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE))
      goto checks;
    if (unlikely(--latency_ration < 0)) {
      cond_resched();
      latency_ration = LATENCY_LIMIT;
    }
    offset++;
  }

no_page:
  si->flags -= SWP_SCANNING;
  return n_ret;
}

// ---- Entry checks ------------------------------------------------------------------

const char Bad_file[] = "Bad swap file entry ";
const char Unused_file[] = "Unused swap file entry ";
const char Bad_offset[] = "Bad swap offset entry ";
const char Unused_offset[] = "Unused swap offset entry ";

// The area of an entry in use; a message and NULL for a bad one.
swap_info_struct *swap_info_get(swp_entry_t entry) {
  // The zero entry stands for no slot and is turned away without a message.
  if (!entry.val)
    return nullptr;
  const char *why;
  unsigned type = swp_type(entry);
  swap_info_struct *si = nullptr;
  if (type >= nr_swapfiles) {
    why = Bad_file;
  } else if (si = swap_info[type], !(si->flags & SWP_USED)) {
    why = Unused_file;
  } else if (swp_offset(entry) >= si->max) {
    // Only a byte of zero counts as unused, so a slot waiting to be released, which still has the
    // cache mark, passes.
    why = Bad_offset;
  } else if (!si->swap_map[swp_offset(entry)]) {
    why = Unused_offset;
  } else {
    return si;
  }
  pr_err("swap_info_get: %s%08lx\n", why, entry.val);
  return nullptr;
}

// One step of a count continued in the pages chained to the map page of
// the slot (one digit per page at the slot's position): up from 62 or from
// 62 with the continuation bit, or down from 0 with it. Up: whether the step
// was taken (false: a page must be attached). Down: whether digits remain.
bool swap_count_continued(swap_info_struct *si, unsigned long offset, unsigned char count) {
  page *head = vmalloc_to_page(si->swap_map + offset);
  // No page is attached to this map page yet. The slot's byte cannot have its continuation bit
  // then, and the caller must attach a page and retry.
  if (head->private_data != SWP_CONTINUED) {
    BUG_ON(count & COUNT_CONTINUED);
    return false;
  }
  // A digit sits at the same position in its page as the slot's byte in the map page, so one
  // continuation page serves all slots of that map page.
  unsigned long pos = reinterpret_cast<unsigned long>(si->swap_map + offset) & ~PAGE_MASK;
  auto digit = [pos](page *p) { return static_cast<unsigned char *>(kmap(p)) + pos; };
  page *p = list_next_entry(head, lru);
  unsigned char *map = digit(p);

  // Going from 62 to 63: the first digit becomes 1 and the caller sets the map byte to 0 with the
  // continuation bit, which reads as 0 + 1 * 63.
  if (count == SWAP_MAP_MAX) {  // first overflow: the page was not cleared
    *map = 0;
    *map += 1;
    return true;
  }
  if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
    // A carry. Full digits are skipped, the first one with room goes up and those below fall back
    // to 0 with the bit set. Byte 62 over digit 1 is 125; one more gives byte 0 over digit 2,
    // which is 126.
    while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
      p = list_next_entry(p, lru);
      BUG_ON(&p->lru == &head->lru);
      map = digit(p);
    }
    if (*map == SWAP_CONT_MAX) {
      p = list_next_entry(p, lru);
      // Nothing has been changed yet, so the caller can attach a page and repeat the step.
      if (&p->lru == &head->lru)
        return false;  // a further page is needed
      map = digit(p);
      *map = 0;
    }
    *map += 1;
    for (p = list_prev_entry(p, lru); &p->lru != &head->lru; p = list_prev_entry(p, lru))
      *digit(p) = COUNT_CONTINUED;
    return true;
  }
  BUG_ON(count != COUNT_CONTINUED);
  // A borrow. Zero digits are skipped, the first nonzero one goes down and those below become
  // full. From 126, digit 2 becomes 1 and the byte returns to 62 with the bit.
  while (*map == COUNT_CONTINUED) {
    p = list_next_entry(p, lru);
    BUG_ON(&p->lru == &head->lru);
    map = digit(p);
  }
  BUG_ON(*map == 0);
  *map -= 1;
  // When the top digit reaches 0 it is dropped, so the digit below loses its continuation bit.
  // Going from 63 to 62, no digit remains and false tells the caller to clear the bit in the map
  // byte.
  unsigned char c = *map == 0 ? 0 : COUNT_CONTINUED;
  for (p = list_prev_entry(p, lru); &p->lru != &head->lru; p = list_prev_entry(p, lru)) {
    *digit(p) = SWAP_CONT_MAX | c;
    c = COUNT_CONTINUED;
  }
  return c == COUNT_CONTINUED;
}

// Drops one use (or the cache use); the slot's count and cache bit after.
unsigned char __swap_entry_free(swap_info_struct *si, swp_entry_t entry, unsigned char usage) {
  unsigned long offset = swp_offset(entry);
  unsigned char count = si->swap_map[offset];
  unsigned char has_cache = count & SWAP_HAS_CACHE;
  count &= static_cast<unsigned char>(~SWAP_HAS_CACHE);
  if (usage == SWAP_HAS_CACHE) {
    BUG_ON(!has_cache);
    has_cache = 0;
  } else if (count == SWAP_MAP_SHMEM) {
    count = 0;
  } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
    if (count == COUNT_CONTINUED) {
      if (swap_count_continued(si, offset, count))
        count = SWAP_MAP_MAX | COUNT_CONTINUED;
      else
        count = SWAP_MAP_MAX;
    } else {
      count--;
    }
  }
  unsigned char left = count | has_cache;
  // Instead of 0 the map keeps the cache mark, so the scans still see the slot as taken. When the
  // result is 0 the caller must pass the entry to free_swap_slot, which both callers here do.
  si->swap_map[offset] = left ? left : SWAP_HAS_CACHE;
  return left;
}

// Adds a reference or the cache mark. -EINVAL: the entry names no valid slot or its count cannot
// grow; -ENOENT: the slot is bad or not in use; -EEXIST: it is cached already; -ENOMEM: a
// continuation page must be attached first. On an error the byte is written back unchanged.
int __swap_duplicate(swp_entry_t entry, unsigned char usage) {
  unsigned type = swp_type(entry);
  if (type >= MAX_SWAPFILES)
    return -EINVAL;
  if (type >= nr_swapfiles) {
    pr_err("swap_dup: %s%08lx\n", Bad_file, entry.val);
    return -EINVAL;
  }
  swap_info_struct *si = swap_info[type];
  unsigned long offset = swp_offset(entry);
  if (offset >= si->max)
    return -EINVAL;
  unsigned char count = si->swap_map[offset];
  if ((count & ~SWAP_HAS_CACHE) == SWAP_MAP_BAD)
    return -ENOENT;
  unsigned char has_cache = count & SWAP_HAS_CACHE;
  count &= static_cast<unsigned char>(~SWAP_HAS_CACHE);
  int err = 0;
  if (usage == SWAP_HAS_CACHE) {
    // The cache mark is granted only to a slot that has references and no mark yet, so one of
    // several tasks reading the same slot wins and the others get -EEXIST.
    if (!has_cache && count)
      has_cache = SWAP_HAS_CACHE;
    else if (has_cache)
      err = -EEXIST;
    else
      err = -ENOENT;
  } else if (count || has_cache) {
    if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
      count = static_cast<unsigned char>(count + usage);
    else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
      err = -EINVAL;
    else if (swap_count_continued(si, offset, count))
      count = COUNT_CONTINUED;
    else
      err = -ENOMEM;
  } else {
    err = -ENOENT;
  }
  si->swap_map[offset] = count | has_cache;
  return err;
}

// The use count of a slot without the cache bit (continuation bit kept).
unsigned char swap_count(unsigned char ent) { return ent & static_cast<unsigned char>(~SWAP_HAS_CACHE); }

void swap_entry_release(swp_entry_t entry, unsigned char usage) {
  swap_info_struct *si = swap_info_get(entry);
  if (si && !__swap_entry_free(si, entry, usage))
    free_swap_slot(entry);
}

void free_swap_count_continuations(swap_info_struct *si) {
  // The map has one byte per slot, so each step of PAGE_SIZE slots is one map page with its own
  // chain. The map must still be mapped and si->max still set.
  for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
    page *head = vmalloc_to_page(si->swap_map + offset);
    if (head->private_data != SWP_CONTINUED)
      continue;
    page *p, *next;
    list_for_each_entry_safe(p, next, &head->lru, lru) {
      list_del(&p->lru);
      __free_page(p);
    }
    head->private_data = 0;
  }
}

}  // namespace

// ---- Area records and totals -------------------------------------------------------

int swapfile_init() {
  swap_avail_heads = static_cast<list_head *>(kmalloc(sizeof(list_head), GFP_KERNEL));
  if (!swap_avail_heads) {
    pr_emerg("Not enough memory for swap heads, swap is disabled\n");
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&swap_avail_heads[0]);
  return 0;
}

unsigned long generic_max_swapfile_size() { return SWP_OFFSET_MASK + 1; }  // what an entry can name
unsigned long max_swapfile_size() { return generic_max_swapfile_size(); }

swap_info_struct *swp_swap_info(swp_entry_t entry) {
  unsigned type = swp_type(entry);
  if (type >= nr_swapfiles)
    return nullptr;
  return swap_info[type];
}

swap_info_struct *page_swap_info(page *p) { return swp_swap_info(swp_entry_t{p->private_data}); }

bool has_usable_swap() { return !list_empty(&swap_active_head); }

// True when less than half is free: of 1000 pages, 499 free counts as full and 500 does not. Scans
// then take back slots that only the swap cache holds.
bool vm_swap_full() { return get_nr_swap_pages() * 2 < total_swap_pages; }

// Returns a record marked as used, or an ERR_PTR. Records are not freed but reused under the same
// type, so an entry's type keeps leading to the same record. The new record is allocated before
// the table is searched and is freed again if an old one can serve.
swap_info_struct *alloc_swap_info() {
  auto *si = static_cast<swap_info_struct *>(kzalloc(sizeof(swap_info_struct), GFP_KERNEL));
  if (!si)
    return static_cast<swap_info_struct *>(ERR_PTR(-ENOMEM));
  unsigned type = 0;
  for (; type < nr_swapfiles; type++)
    if (!(swap_info[type]->flags & SWP_USED))
      break;
  if (type >= MAX_SWAPFILES) {
    kfree(si);
    return static_cast<swap_info_struct *>(ERR_PTR(-EPERM));
  }
  if (type >= nr_swapfiles) {
    si->type = static_cast<signed char>(type);
    swap_info[type] = si;
    nr_swapfiles++;
  } else {
    kfree(si);
    si = swap_info[type];
    // The reused record keeps nothing of its last life but its type.
    memset(si, 0, sizeof(*si));
    si->type = static_cast<signed char>(type);
  }
  INIT_LIST_HEAD(&si->first_swap_extent.list);
  INIT_LIST_HEAD(&si->list);
  INIT_LIST_HEAD(&si->avail_list);
  si->flags = SWP_USED;
  INIT_WORK(&si->discard_work, swap_discard_work);
  cluster_set_null(&si->free_clusters.head);
  cluster_set_null(&si->free_clusters.tail);
  cluster_set_null(&si->discard_clusters.head);
  cluster_set_null(&si->discard_clusters.tail);
  return si;
}

// highest_bit must be set and nonzero, as it is the divisor for the starting slot. On failure the
// caller still has to free what was allocated: the records through *cluster_info, the processor's
// cluster through si.
int swap_setup_clusters(swap_info_struct *si, unsigned long maxpages, swap_cluster_info **cluster_info) {
  si->flags |= SWP_SOLIDSTATE;
  // Areas start at different places so that they wear evenly.
  si->cluster_next = 1 + prandom_u32() % si->highest_bit;
  unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
  *cluster_info = static_cast<swap_cluster_info *>(
      kvmalloc_node(nr_cluster * sizeof(swap_cluster_info), GFP_KERNEL | __GFP_ZERO, 0));
  if (!*cluster_info)
    return -ENOMEM;
  si->percpu_cluster = static_cast<swap_percpu_cluster *>(kmalloc(sizeof(swap_percpu_cluster), GFP_KERNEL));
  if (!si->percpu_cluster)
    return -ENOMEM;
  cluster_set_null(&si->percpu_cluster->index);
  si->percpu_cluster->next = 0;
  return 0;
}

void swap_discard_work(work_struct *work) {
  swap_info_struct *si = container_of(work, swap_info_struct, discard_work);
  swap_do_scheduled_discard(si);
}

// Returns the number of usable pages or an error. It marks bad slots first, since the free list is
// built from clusters whose count is still 0.
int setup_swap_map_and_extents(swap_info_struct *si, swap_header *hdr, unsigned char *swap_map,
                               swap_cluster_info *cluster_info, unsigned long maxpages, sector_t *span,
                               int *nr_extents) {
  unsigned long nr_good_pages = maxpages - 1;  // the header page
  for (unsigned i = 0; i < hdr->info.nr_badpages; i++) {
    unsigned page_nr = hdr->info.badpages[i];
    if (page_nr == 0 || page_nr > hdr->info.last_page)
      return -EINVAL;
    // A bad page past the limit of a truncated area is valid but has no slot to mark.
    if (page_nr < maxpages) {
      swap_map[page_nr] = SWAP_MAP_BAD;
      nr_good_pages--;
      inc_cluster_info_page(si, cluster_info, page_nr);
    }
  }
  // The tail of the last cluster is never allocated.
  for (unsigned long i = maxpages; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
    inc_cluster_info_page(si, cluster_info, i);

  if (nr_good_pages) {
    swap_map[0] = SWAP_MAP_BAD;
    inc_cluster_info_page(si, cluster_info, 0);
    si->max = static_cast<unsigned>(maxpages);
    si->pages = static_cast<unsigned>(nr_good_pages);
    *nr_extents = setup_swap_extents(si, span);
    if (*nr_extents < 0)
      return *nr_extents;
    // Read back because the extent setup works on si, and its page count is the one that holds.
    nr_good_pages = si->pages;
  }
  if (!nr_good_pages) {
    pr_warn("Empty swap-file\n");
    return -EINVAL;
  }
  if (!cluster_info)
    return static_cast<int>(nr_good_pages);

  // Free clusters are listed column by column so that processors starting
  // in different columns do not share a cluster.
  constexpr unsigned SWAP_CLUSTER_COLS = 64;
  unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
  // The list starts at the cluster holding cluster_next. For cluster_next 2600 and 200 clusters
  // that is column 10, so the order is 10, 74, 138, then 11, 75, 139 and so on.
  unsigned long col = si->cluster_next / SWAPFILE_CLUSTER % SWAP_CLUSTER_COLS;
  for (unsigned long k = 0; k < SWAP_CLUSTER_COLS; k++) {
    unsigned long j = (k + col) % SWAP_CLUSTER_COLS;
    for (unsigned long i = 0; i < DIV_ROUND_UP(nr_clusters, SWAP_CLUSTER_COLS); i++) {
      unsigned long idx = i * SWAP_CLUSTER_COLS + j;
      if (idx >= nr_clusters)
        continue;
      // Clusters with a header slot, bad page or tail are left off the list.
      if (cluster_count(&cluster_info[idx]))
        continue;
      cluster_set_flag(&cluster_info[idx], CLUSTER_FLAG_FREE);
      cluster_list_add_tail(&si->free_clusters, cluster_info, static_cast<unsigned>(idx));
    }
  }
  return static_cast<int>(nr_good_pages);
}

namespace {

// Links the area into the active and available lists at its priority.
void _enable_swap_info(swap_info_struct *si, int prio, unsigned char *swap_map, swap_cluster_info *cluster_info) {
  if (prio >= 0)
    si->prio = static_cast<short>(prio);
  else
    si->prio = static_cast<short>(--least_priority);
  // Lists ascend by key, so the negated priority puts high priorities first: priority 5 has key -5
  // and the first automatic area, at -2, has key 2. Key 1 below therefore falls behind all
  // explicit priorities but before other automatic ones.
  si->active_key = -si->prio;
  si->avail_key = -si->prio;
  // An automatic area on a disk of the one node goes ahead of every other
  // automatic area.
  if (prio < 0 && swap_area_on_node0(si))
    si->avail_key = 1;
  si->swap_map = swap_map;
  si->cluster_info = cluster_info;
  // Set before the area is listed, because get_swap_pages throws out a listed area that lacks this
  // flag. The map and cluster records must be in place by then too.
  si->flags |= SWP_WRITEOK;
  atomic_add(static_cast<int>(si->pages), &nr_swap_pages);
  total_swap_pages += si->pages;
  insert_active(si);
  add_to_avail_list(si);
}

}  // namespace

void enable_swap_info(swap_info_struct *si, int prio, unsigned char *swap_map, swap_cluster_info *cluster_info) {
  _enable_swap_info(si, prio, swap_map, cluster_info);
}

// Undoes disable_swap_info. An explicit priority is kept, while an automatic area gets a new one
// behind the others, since disabling closed its gap.
void reinsert_swap_info(swap_info_struct *si) { _enable_swap_info(si, si->prio, si->swap_map, si->cluster_info); }

void disable_swap_info(swap_info_struct *si) {
  del_from_avail_list(si);
  if (si->prio < 0) {
    // The automatic areas after it move up one.
    for (list_head *pos = si->list.next; pos != &swap_active_head; pos = pos->next) {
      swap_info_struct *later = active_entry(pos);
      later->prio++;
      later->active_key--;
      // Key 1 is a fixed place and not derived from the priority, so it stays.
      if (later->avail_key != 1)
        later->avail_key--;
    }
    least_priority++;
  }
  list_del_init(&si->list);
  // Takes off all pages, used ones included. With 1000 pages, 300 of them used, this adds -300 to
  // the total, and the 300 later releases bring it back to 0.
  atomic_sub(static_cast<int>(si->pages), &nr_swap_pages);
  total_swap_pages -= si->pages;
  si->flags &= ~SWP_WRITEOK;
}

void swap_area_release_map(swap_info_struct *si) {
  if (si->flags & SWP_CONTINUED)
    free_swap_count_continuations(si);
}

// ---- Extents -----------------------------------------------------------------------

int add_swap_extent(swap_info_struct *si, unsigned long start_page, unsigned long nr_pages, sector_t start_block) {
  list_head *lh;
  if (start_page == 0) {
    swap_extent *se = &si->first_swap_extent;
    si->curr_swap_extent = se;
    se->start_page = 0;
    se->nr_pages = nr_pages;
    se->start_block = start_block;
    return 1;
  }
  lh = si->first_swap_extent.list.prev;  // the highest extent
  swap_extent *last = list_entry(lh, swap_extent, list);
  BUG_ON(last->start_page + last->nr_pages != start_page);
  // Pages 0 to 99 at block 500 followed by page 100 at block 600 are contiguous on disk and become
  // one extent.
  if (last->start_block + last->nr_pages == start_block) {
    last->nr_pages += nr_pages;
    return 0;
  }
  auto *se = static_cast<swap_extent *>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
  if (!se)
    return -ENOMEM;
  se->start_page = start_page;
  se->nr_pages = nr_pages;
  se->start_block = start_block;
  list_add_tail(&se->list, &si->first_swap_extent.list);
  return 1;
}

void destroy_swap_extents(swap_info_struct *si) {
  // The first extent is embedded in the area record, so only those linked behind it are freed.
  while (!list_empty(&si->first_swap_extent.list)) {
    swap_extent *se = list_first_entry(&si->first_swap_extent.list, swap_extent, list);
    list_del(&se->list);
    kfree(se);
  }
  if (si->flags & SWP_FILE) {
    file *swap_file = si->swap_file;
    address_space *mapping = swap_file->f_mapping;
    si->flags &= ~SWP_FILE;
    if (mapping->a_ops->swap_deactivate)
      mapping->a_ops->swap_deactivate(swap_file);
  }
}

sector_t map_swap_entry(swp_entry_t entry, block_device **bdev) {
  swap_info_struct *si = swap_info[swp_type(entry)];
  unsigned long offset = swp_offset(entry);
  if (bdev)
    *bdev = si->bdev;
  // Starts at the extent of the last hit, which suits sequential I/O. An extent from page 600 at
  // block 9000 puts slot 650 at block 9050. The entry must be valid, since neither type nor offset
  // is checked against the area.
  swap_extent *start_se = si->curr_swap_extent;
  swap_extent *se = start_se;
  for (;;) {
    if (se->start_page <= offset && offset < se->start_page + se->nr_pages) {
      si->curr_swap_extent = se;
      return se->start_block + (offset - se->start_page);
    }
    se = list_next_entry(se, list);
    BUG_ON(se == start_se);  // the extents cover every slot
  }
}

sector_t map_swap_page(page *p, block_device **bdev) { return map_swap_entry(swp_entry_t{p->private_data}, bdev); }

// ---- Allocation ----------------------------------------------------------------------

int get_swap_pages(int n_goal, int cluster_size, swp_entry_t swp_entries[]) {
  if (cluster_size > 1) {
    // Whole clusters are never handed out.
    if (n_goal > 1)
      WARN_ON_ONCE(1);
    return 0;
  }
  long avail_pgs = get_nr_swap_pages();
  if (avail_pgs <= 0 || !swap_avail_heads)
    return 0;
  int n_ret = 0;
  n_goal = static_cast<int>(min<long>(min(n_goal, static_cast<int>(SWAP_BATCH)), avail_pgs));
  // Reserved before scanning, so that tasks running while the scan yields do not count on the same
  // slots. The shortfall goes back at check_out: 8 reserved and 5 found returns 3.
  atomic_sub(n_goal, &nr_swap_pages);
  list_head *head = &swap_avail_heads[0];

start_over:
  // Each area listed now gets one visit; a failed scan moves on.
  int visits = 0;
  for (list_head *pos = head->next; pos != head; pos = pos->next)
    visits++;
  for (list_head *pos = head->next, *next; pos != head && visits-- > 0; pos = next) {
    next = pos->next;
    swap_info_struct *si = avail_entry(pos);
    // Round-robin: behind the other areas of its priority.
    list_del(&si->avail_list);
    insert_avail(si);
    if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
      if (!si->highest_bit)
        pr_warn("swap_info %d in list but !highest_bit\n", si->type);
      if (!(si->flags & SWP_WRITEOK))
        pr_warn("swap_info %d in list but !SWP_WRITEOK\n", si->type);
      del_from_avail_list(si);
      goto start_over;
    }
    n_ret = scan_swap_map_slots(si, SWAP_HAS_CACHE, n_goal, swp_entries);
    if (n_ret)
      goto check_out;
    // The next area may have left the list while the scan yielded.
    if (next != head && list_empty(next))
      goto start_over;
  }

check_out:
  if (n_ret < n_goal)
    atomic_add(n_goal - n_ret, &nr_swap_pages);
  return n_ret;
}

// Takes one slot from the given area with a plain reference and no cache mark. type must index
// swap_info; the zero entry means that none was available.
swp_entry_t get_swap_page_of_type(int type) {
  swap_info_struct *si = swap_info[type];
  if (si && (si->flags & SWP_WRITEOK)) {
    atomic_dec(&nr_swap_pages);
    swp_entry_t entry;
    if (scan_swap_map_slots(si, 1, 1, &entry))
      return entry;
    atomic_inc(&nr_swap_pages);
  }
  return swp_entry_t{0};
}

// ---- Release -----------------------------------------------------------------------

namespace {

void swap_entry_free(swap_info_struct *si, swp_entry_t entry) {
  unsigned long offset = swp_offset(entry);
  BUG_ON(si->swap_map[offset] != SWAP_HAS_CACHE);
  // Must come before the cluster count drops: the last slot of a cluster may send it to discard,
  // which marks all its bytes bad, and a zero written afterwards would open the slot too early.
  si->swap_map[offset] = 0;
  dec_cluster_info_page(si, si->cluster_info, offset);
  if (offset < si->lowest_bit)
    si->lowest_bit = static_cast<unsigned>(offset);
  if (offset > si->highest_bit) {
    // A full area has lowest_bit at max and highest_bit at 0, so freeing slot 40 sets both to 40.
    // It rejoins the available list unless it is being turned off.
    bool was_full = !si->highest_bit;
    si->highest_bit = static_cast<unsigned>(offset);
    if (was_full && (si->flags & SWP_WRITEOK))
      add_to_avail_list(si);
  }
  atomic_inc(&nr_swap_pages);
  si->inuse_pages--;
  swap_slot_free_notify_disk(si, offset);
}

}  // namespace

void swapcache_free_entries(swp_entry_t *entries, int n) {
  if (n <= 0)
    return;
  // Grouped by area when several areas exist.
  if (nr_swapfiles > 1) {
    // An insertion sort by area type, done in place, so the caller's array may come back in
    // another order.
    for (int i = 1; i < n; i++)
      for (int j = i; j > 0 && swp_type(entries[j - 1]) > swp_type(entries[j]); j--) {
        swp_entry_t t = entries[j];
        entries[j] = entries[j - 1];
        entries[j - 1] = t;
      }
  }
  for (int i = 0; i < n; i++) {
    swap_info_struct *si = swap_info_get(entries[i]);
    if (si)
      swap_entry_free(si, entries[i]);
  }
}

void swap_free(swp_entry_t entry) { swap_entry_release(entry, 1); }

void put_swap_page(page *, swp_entry_t entry) { swap_entry_release(entry, SWAP_HAS_CACHE); }

int swap_duplicate(swp_entry_t entry) {
  int err = __swap_duplicate(entry, 1);
  // A count past 62 needs one more continuation page, then another try.
  while (err == -ENOMEM) {
    err = add_swap_count_continuation(entry, GFP_ATOMIC);
    // Attaching the page adds no reference yet, so the count must be tried again. Attaching also
    // succeeds when no page turned out to be needed.
    if (!err)
      err = __swap_duplicate(entry, 1);
  }
  return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

// For a slot fresh from get_swap_pages: its count is 0 under the cache mark, so the addition
// yields exactly the tmpfs mark.
void swap_shmem_alloc(swp_entry_t entry) { (void)__swap_duplicate(entry, SWAP_MAP_SHMEM); }

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask) {
  // Allocated before the slot is looked at, as the allocation may sleep and the slot may change
  // meanwhile. A failure matters only if the page proves to be needed.
  page *p = alloc_page(gfp_mask | __GFP_HIGHMEM);
  swap_info_struct *si = swap_info_get(entry);
  int ret = 0;
  page *head;
  unsigned long offset, pos;
  unsigned char count;
  if (!si)
    goto out;  // the slot went away meanwhile
  offset = swp_offset(entry);
  count = swap_count(si->swap_map[offset]);
  if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
    goto out;  // another task added the page
  if (!p) {
    ret = -ENOMEM;
    goto out;
  }
  head = vmalloc_to_page(si->swap_map + offset);
  pos = reinterpret_cast<unsigned long>(si->swap_map + offset) & ~PAGE_MASK;
  // The first continuation on this map page turns its lru into the head of the chain. The area
  // flag is what later tells swap_area_release_map that there are chains to free.
  if (head->private_data != SWP_CONTINUED) {
    INIT_LIST_HEAD(&head->lru);
    head->private_data = SWP_CONTINUED;
    si->flags |= SWP_CONTINUED;
  }
  {
    page *list_page;
    list_for_each_entry(list_page, &head->lru, lru) {
      // A page that can hold the next digit is there already.
      if (!(count & COUNT_CONTINUED))
        goto out;
      // Follows the slot's digits upwards. A page is appended only when every chained page holds a
      // full digit for this slot; its contents need no clearing, as swap_count_continued zeroes a
      // digit when it first uses it.
      count = static_cast<unsigned char *>(kmap(list_page))[pos];
      if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
        goto out;
    }
  }
  list_add_tail(&p->lru, &head->lru);
  // The chain owns the page now, so the exit path must not free it.
  p = nullptr;
out:
  if (p)
    __free_page(p);
  return ret;
}

// ---- Queries -----------------------------------------------------------------------

int __swap_count(swp_entry_t entry) {
  swap_info_struct *si = swp_swap_info(entry);
  if (!si || swp_offset(entry) >= si->max)
    return 0;
  return swap_count(si->swap_map[swp_offset(entry)]);
}

int page_swapcount(page *p) { return __swap_count(swp_entry_t{p->private_data}); }

int __swp_swapcount(swp_entry_t entry) { return __swap_count(entry); }

int swp_swapcount(swp_entry_t entry) {
  swap_info_struct *si = swp_swap_info(entry);
  unsigned long offset = swp_offset(entry);
  if (!si || !(si->flags & SWP_USED) || offset >= si->max)
    return 0;
  unsigned char count = swap_count(si->swap_map[offset]);
  if (count == SWAP_MAP_SHMEM)
    return 1;  // a tmpfs file's hold is one use
  if (!(count & COUNT_CONTINUED))
    return count;
  // The byte counts ones and the first digit counts 63s, so byte 5 with digit 2 gives 5 + 2 * 63 =
  // 131. Each further page weighs SWAP_CONT_MAX + 1 times the one before.
  int total = count & ~COUNT_CONTINUED;
  int n = SWAP_MAP_MAX + 1;
  page *head = vmalloc_to_page(si->swap_map + offset);
  unsigned long pos = reinterpret_cast<unsigned long>(si->swap_map + offset) & ~PAGE_MASK;
  BUG_ON(head->private_data != SWP_CONTINUED);
  page *p = head;
  unsigned char digit;
  do {
    p = list_next_entry(p, lru);
    digit = static_cast<unsigned char *>(kmap(p))[pos];
    total += (digit & ~COUNT_CONTINUED) * n;
    n *= SWAP_CONT_MAX + 1;
  } while (digit & COUNT_CONTINUED);
  return total;
}

// Returns 1 if the page was taken out of the swap cache. It stays there while any reference to the
// slot remains, because those holders still find their data through the slot.
int try_to_free_swap(page *p) {
  BUG_ON(!PageLocked(p));
  if (!PageSwapCache(p) || PageWriteback(p) || page_swapcount(p))
    return 0;
  delete_from_swap_cache(p);
  // The copy on disk is given up, so the page must count as modified or reclaim could drop the
  // only copy.
  SetPageDirty(p);
  return 1;
}

// Tells whether the page has at most one user, counting mappings and slot references together, so
// that a write may go to it without copying. A sole user's page also leaves the swap cache unless
// it is being written.
bool reuse_swap_page(page *p, int *total_map_swapcount) {
  BUG_ON(!PageLocked(p));
  int count = page_mapcount(p);
  if (PageSwapCache(p))
    count += page_swapcount(p);
  if (total_map_swapcount)
    *total_map_swapcount = count;
  if (count == 1 && PageSwapCache(p)) {
    if (!PageWriteback(p)) {
      delete_from_swap_cache(p);
      SetPageDirty(p);
    } else if (page_swap_info(p)->flags & SWP_STABLE_WRITES) {
      return false;  // the page being written may not change
    }
  }
  return count <= 1;
}

// Drops one reference and, where possible, the cached page with it. Returns 0 only for an entry
// that swap_info_get rejects; types past the swap areas are not slots and count as handled.
int free_swap_and_cache(swp_entry_t entry) {
  if (swp_type(entry) >= MAX_SWAPFILES)
    return 1;
  page *p = nullptr;
  swap_info_struct *si = swap_info_get(entry);
  if (si) {
    unsigned char count = __swap_entry_free(si, entry, 1);
    if (count == SWAP_HAS_CACHE) {
      p = find_get_page(swap_address_space(entry), swp_offset(entry));
      // A locked page is left alone instead of being waited for; the scans can reclaim its slot
      // later.
      if (p && !trylock_page(p)) {
        put_page(p);
        p = nullptr;
      }
    } else if (!count) {
      free_swap_slot(entry);
    }
  }
  if (p) {
    // Only the cache holds the slot now: an unneeded page goes with it.
    if (PageSwapCache(p) && !PageWriteback(p) && (!page_mapped(p) || vm_swap_full()) && !page_swapcount(p)) {
      delete_from_swap_cache(p);
      SetPageDirty(p);
    }
    unlock_page(p);
    put_page(p);
  }
  return si != nullptr;
}

void si_swapinfo(sysinfo *val) {
  unsigned long nr_to_be_unused = 0;
  for (unsigned type = 0; type < nr_swapfiles; type++) {
    swap_info_struct *si = swap_info[type];
    // An area being turned off is gone from both totals, but its used slots were subtracted from
    // the free count. With 300 used, adding 300 to each lifts free from -300 to 0 and shows 300 in
    // total, all of it used.
    if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
      nr_to_be_unused += si->inuse_pages;
  }
  val->freeswap = static_cast<unsigned long>(get_nr_swap_pages()) + nr_to_be_unused;
  val->totalswap = static_cast<unsigned long>(total_swap_pages) + nr_to_be_unused;
}

}  // namespace zavik

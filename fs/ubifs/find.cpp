// LEB searches: a LEB with free space for the journal, the dirtiest LEB for
// garbage collection, and empty or gappy LEBs for the index. Each looks at the
// category heaps and lists first, then scans the LPT on flash, and marks what
// it returns taken. Empty LEBs are kept back for the index as budgeted.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/sort.h>
#include <zavik/string.h>
#include <zavik/spinlock.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Carries the criteria into a scan callback and the chosen LEB number back out. A field that a
// callback does not read is passed as 0.
struct scan_data {
  int min_space;
  // Admits LEBs without live data. The dirty scan applies it to any LEB whose free and dirty space
  // add up to the whole LEB, the free scan just to one that is entirely free.
  int pick_free;
  int lnum;
  int exclude_index;
};

// Empty LEBs the index is budgeted to need beyond those it has.
int index_reserve(const ubifs_info *c) {
  // With min_idx_lebs 10 and idx_lebs 7 the reserve is 3; with idx_lebs 12 it is 0, not -2, so an
  // index above its budget does not loosen the comparison with the available LEBs.
  return c->min_idx_lebs > c->lst.idx_lebs ? c->min_idx_lebs - c->lst.idx_lebs : 0;
}

// Both callers hold space_lock and go on to use empty LEBs just when this exceeds index_reserve():
// with 3 reserved and 3 available, none may go to other uses.
int index_available(const ubifs_info *c) {
  return c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

// Whether a record met by a flash scan is worth keeping in memory.
bool valuable(ubifs_info *c, const ubifs_lprops *lp) {
  int n, cat = lp->flags & LPROPS_CAT_MASK;
  switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE: {
      // Heap categories are numbered from 1 and lpt_heap from 0, hence the -1 here and in the
      // searches below.
      ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
      if (heap->cnt < heap->max_cnt)
        return true;
      // A full heap still accepts a record, but just one with at least dark_wm of free and dirty
      // space.
      return lp->free + lp->dirty >= c->dark_wm;
    }
    case LPROPS_EMPTY:
      // Unlike index_available(), this leaves out idx_gc_cnt. Records of empty LEBs stop being
      // kept once lsave_cnt of them are at hand.
      n = c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs;
      return n < c->lsave_cnt;
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
      return true;
  }
  return false;
}

// Common start of a scan callback: skips taken records, keeps valuable ones.
int scan_start(ubifs_info *c, const ubifs_lprops *lp, int in_tree, int *ret) {
  // On this path *ret stays unset, so a caller that gets 1 must return its own value.
  if (lp->flags & LPROPS_TAKEN)
    return 1;
  *ret = !in_tree && valuable(c, lp) ? LPT_SCAN_ADD : LPT_SCAN_CONTINUE;
  return 0;
}

// Accepts the first untaken LEB that is worth collecting. Rejected records return ret rather than
// plain CONTINUE, so a valuable one is still kept in memory as the scan passes.
int scan_for_dirty_cb(ubifs_info *c, const ubifs_lprops *lp, int in_tree, void *arg) {
  auto *data = static_cast<scan_data *>(arg);
  int ret;
  if (scan_start(c, lp, in_tree, &ret))
    return LPT_SCAN_CONTINUE;
  if (lp->free + lp->dirty < data->min_space)
    return ret;
  if (data->exclude_index && (lp->flags & LPROPS_INDEX))
    return ret;
  // A LEB with no live data depends on pick_free alone; any other needs dead_wm of dirt. With a
  // LEB size of 1000, dead_wm 100 and min_space 500, a LEB with 700 free and 50 dirty has room
  // enough but is refused.
  if (lp->free + lp->dirty == c->leb_size) {
    if (!data->pick_free)
      return ret;
  } else if (lp->dirty < c->dead_wm) {
    return ret;
  }
  data->lnum = lp->lnum;
  // ADD goes with STOP whatever valuable() said, because scan_flash() looks this LEB up next.
  return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_for_free_cb(ubifs_info *c, const ubifs_lprops *lp, int in_tree, void *arg) {
  auto *data = static_cast<scan_data *>(arg);
  int ret;
  if (scan_start(c, lp, in_tree, &ret))
    return LPT_SCAN_CONTINUE;
  if (lp->flags & LPROPS_INDEX)
    return ret;
  // Dirty space does not count here, since it cannot be written until the LEB has been collected.
  if (lp->free < data->min_space)
    return ret;
  if (!data->pick_free && lp->free == c->leb_size)
    return ret;
  // Its data may still be needed, or it may be unmapped: not as free space.
  if (lp->free + lp->dirty == c->leb_size && lp->dirty > 0)
    return ret;
  data->lnum = lp->lnum;
  return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_for_idx_cb(ubifs_info *c, const ubifs_lprops *lp, int in_tree, void *arg) {
  auto *data = static_cast<scan_data *>(arg);
  int ret;
  if (scan_start(c, lp, in_tree, &ret))
    return LPT_SCAN_CONTINUE;
  if (lp->flags & LPROPS_INDEX)
    return ret;
  // Accepts freeable LEBs as well as empty ones: the caller records the whole LEB as free and
  // unmaps it.
  if (lp->free + lp->dirty != c->leb_size)
    return ret;
  data->lnum = lp->lnum;
  return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_dirty_idx_cb(ubifs_info *c, const ubifs_lprops *lp, int in_tree, void *arg) {
  auto *data = static_cast<scan_data *>(arg);
  int ret;
  if (scan_start(c, lp, in_tree, &ret))
    return LPT_SCAN_CONTINUE;
  // An index LEB is of use as soon as one smallest index node could fit into its free and dirty
  // space.
  if ((lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz) {
    data->lnum = lp->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
  }
  return ret;
}

// Scans the LPT on flash from where the last scan stopped; the result is
// looked up for change. ENOSPC when nothing met the callback's criterion.
ubifs_lprops *scan_flash(ubifs_info *c, ubifs_lpt_scan_callback cb, scan_data *data) {
  // -1 lies below main_first, so a scan that reports success without setting a LEB fails the range
  // check below.
  data->lnum = -1;
  int err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, cb, data);
  if (err)
    return ERR_PTR<ubifs_lprops>(err);
  ubifs_assert(c, data->lnum >= c->main_first && data->lnum < c->leb_cnt);
  if (data->lnum < c->main_first || data->lnum >= c->leb_cnt)
    return ERR_PTR<ubifs_lprops>(-EINVAL);
  // All searches share this position, so a hit in one moves the starting point of the next,
  // whatever kind of LEB that one wants.
  c->lscan_lnum = data->lnum;
  ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, data->lnum);
  if (IS_ERR(lp))
    return lp;
  ubifs_assert(c, lp->lnum == data->lnum);
  ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
  return lp;
}

// Runs under lp_mutex and returns a record not yet marked taken; ubifs_find_dirty_leb() marks it
// before releasing the mutex.
const ubifs_lprops *do_find_dirty_leb(ubifs_info *c, int min_space, int pick_free, int exclude_index) {
  ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
  ubifs_lprops *idx_lp = nullptr, *lp = nullptr;
  if (!exclude_index && heap->cnt) {
    idx_lp = heap->arr[0];
    int sum = idx_lp->free + idx_lp->dirty;
    // An index LEB must also be at least half reclaimable. With half_leb_size 500 and min_space
    // 300, one with 450 is passed over.
    if (sum < min_space || sum < c->half_leb_size)
      idx_lp = nullptr;
  }
  heap = &c->lpt_heap[LPROPS_DIRTY - 1];
  if (heap->cnt) {
    lp = heap->arr[0];
    if (lp->dirty + lp->free < min_space)
      lp = nullptr;
  }
  // The larger sum wins, and a tie goes to the index LEB.
  if (idx_lp && lp)
    lp = idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty ? idx_lp : lp;
  else if (idx_lp)
    lp = idx_lp;
  if (lp) {
    ubifs_assert(c, lp->free + lp->dirty >= c->dead_wm);
    return lp;
  }
  heap = &c->lpt_heap[LPROPS_FREE - 1];
  // The whole heap is walked, not just its first entry, because plenty of free space says nothing
  // about dirt, and dead_wm of dirt is required as well.
  for (int i = 0; i < heap->cnt; i++) {
    lp = heap->arr[i];
    if (lp->free + lp->dirty >= min_space && lp->dirty >= c->dead_wm)
      return lp;
  }
  list_for_each_entry(lp, &c->uncat_list, list) {
    // Being on this list says nothing about a record's state, so the taken and index flags are
    // tested one by one.
    if (lp->flags & LPROPS_TAKEN)
      continue;
    if (lp->free + lp->dirty < min_space)
      continue;
    if (exclude_index && (lp->flags & LPROPS_INDEX))
      continue;
    if (lp->dirty < c->dead_wm)
      continue;
    return lp;
  }
  // With every pnode already in memory, the heaps and lists have covered what a flash scan could
  // offer.
  if (c->pnodes_have >= c->pnode_cnt)
    return ERR_PTR<const ubifs_lprops>(-ENOSPC);
  scan_data data{min_space, pick_free, -1, exclude_index};
  lp = scan_flash(c, scan_for_dirty_cb, &data);
  if (!IS_ERR(lp)) {
    ubifs_assert(c, lp->free + lp->dirty >= min_space);
    ubifs_assert(c, !exclude_index || !(lp->flags & LPROPS_INDEX));
  }
  return lp;
}

// Squeezing tries partly filled LEBs before an empty one; otherwise an empty LEB, if allowed,
// comes first. Returns an untaken record, under lp_mutex.
const ubifs_lprops *do_find_free_space(ubifs_info *c, int min_space, int pick_free, int squeeze) {
  ubifs_lprops *lp;
  if (squeeze) {
    lp = ubifs_fast_find_free(c);
    if (lp && lp->free >= min_space)
      return lp;
  }
  if (pick_free) {
    // No check against min_space: an empty LEB offers its full size.
    lp = ubifs_fast_find_empty(c);
    if (lp)
      return lp;
  }
  if (!squeeze) {
    lp = ubifs_fast_find_free(c);
    if (lp && lp->free >= min_space)
      return lp;
  }
  ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY - 1];
  for (int i = 0; i < heap->cnt; i++) {
    lp = heap->arr[i];
    if (lp->free >= min_space)
      return lp;
  }
  list_for_each_entry(lp, &c->uncat_list, list) {
    if (lp->flags & (LPROPS_TAKEN | LPROPS_INDEX))
      continue;
    if (lp->free >= min_space)
      return lp;
  }
  if (c->pnodes_have >= c->pnode_cnt)
    return ERR_PTR<const ubifs_lprops>(-ENOSPC);
  scan_data data{min_space, pick_free, -1, 0};
  lp = scan_flash(c, scan_for_free_cb, &data);
  if (!IS_ERR(lp)) {
    ubifs_assert(c, lp->free >= min_space);
    ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
  }
  return lp;
}

// Takes the first index LEB with a large enough gap, not the dirtiest; order by dirt comes from
// the snapshot, which is tried before this.
const ubifs_lprops *find_dirty_idx_leb(ubifs_info *c) {
  ubifs_lprops *lp;
  ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
  for (int i = 0; i < heap->cnt; i++) {
    lp = heap->arr[i];
    if (!(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz)
      goto found;
  }
  list_for_each_entry(lp, &c->frdi_idx_list, list) {
    if (!(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz)
      goto found;
  }
  list_for_each_entry(lp, &c->uncat_list, list) {
    if (!(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz)
      goto found;
  }
  if (c->pnodes_have >= c->pnode_cnt)
    return ERR_PTR<const ubifs_lprops>(-ENOSPC);
  {
    scan_data data{0, 0, -1, 0};
    return scan_flash(c, scan_dirty_idx_cb, &data);
  }
found:
  // Hits in memory meet here to be looked up for change and to move the scan position, as
  // scan_flash() does for its own hits.
  lp = ubifs_lpt_lookup_dirty(c, lp->lnum);
  if (!IS_ERR(lp))
    c->lscan_lnum = lp->lnum;
  return lp;
}

// The next LEB of the dirty-index snapshot that is still an untaken index LEB.
int get_idx_gc_leb_from_snapshot(ubifs_info *c) {
  while (c->dirty_idx.cnt) {
    // The slots hold LEB numbers cast to pointers and must not be dereferenced. Taking from the
    // end yields the dirtiest first, and each entry is used up even if it is then skipped.
    int lnum = static_cast<int>(reinterpret_cast<uintptr_t>(c->dirty_idx.arr[--c->dirty_idx.cnt]));
    const ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp))
      return PTR_ERR<int>(lp);
    // The LEB may have been taken or have left the index since the snapshot, so its current flags
    // decide.
    if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
      continue;
    lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp))
      return PTR_ERR<int>(lp);
    ubifs_assert(c, (lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX));
    return lnum;
  }
  return -ENOSPC;
}

int cmp_dirty_idx(const void *a, const void *b) {
  const ubifs_lprops *lpa = *static_cast<ubifs_lprops *const *>(a);
  const ubifs_lprops *lpb = *static_cast<ubifs_lprops *const *>(b);
  // Ascending by free plus dirty: sums of 300 and 500 give -200, so the 300 sorts first and the
  // dirtiest ends up last.
  return lpa->dirty + lpa->free - lpb->dirty - lpb->free;
}

void swap_dirty_idx(void *a, void *b, int) {
  auto *pa = static_cast<ubifs_lprops **>(a);
  auto *pb = static_cast<ubifs_lprops **>(b);
  ubifs_lprops *t = *pa;
  *pa = *pb;
  *pb = t;
}

}  // namespace

// pick_free 0 rules out empty LEBs in the flash scan, 1 allows them if the index reserve permits,
// and 2 also bars index LEBs whatever the budget says.
int ubifs_find_dirty_leb(ubifs_info *c, ubifs_lprops *ret_lp, int min_space, int pick_free) {
  int exclude_index = pick_free == 2 ? 1 : 0;
  const ubifs_lprops *lp = nullptr;
  mutex_guard lp_lock(&c->lp_mutex);
  if (pick_free) {
    spin_lock(&c->space_lock);
    int lebs = index_available(c);
    int rsvd_idx_lebs = index_reserve(c);
    // Equality counts too: with 5 budgeted and 5 in use the reserve is 0, yet index LEBs are still
    // left alone.
    if (c->min_idx_lebs >= c->lst.idx_lebs)
      exclude_index = 1;
    spin_unlock(&c->space_lock);
    if (rsvd_idx_lebs < lebs) {
      lp = ubifs_fast_find_empty(c);
      if (!lp)
        lp = ubifs_fast_find_freeable(c);
    } else {
      // The remaining empty LEBs are owed to the index, so the flash scan must not pick one
      // either.
      pick_free = 0;
    }
  } else {
    spin_lock(&c->space_lock);
    exclude_index = c->min_idx_lebs >= c->lst.idx_lebs;
    spin_unlock(&c->space_lock);
  }
  if (!lp)
    lp = do_find_dirty_leb(c, min_space, pick_free, exclude_index);
  if (IS_ERR(lp))
    return PTR_ERR<int>(lp);
  // Marking it taken under the same hold of lp_mutex as the search keeps a second search from
  // returning the same LEB. LPROPS_NC leaves the space figures unchanged.
  lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
  if (IS_ERR(lp))
    return PTR_ERR<int>(lp);
  *ret_lp = *lp;
  return 0;
}

// Returns the LEB number or a negative error, and in *offs where its free space starts: a LEB of
// 1000 with 300 free gives 700.
int ubifs_find_free_space(ubifs_info *c, int min_space, int *offs, int squeeze) {
  int pick_free = 0;
  int lnum;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    spin_lock(&c->space_lock);
    // The second test matters because index_available() also counts freeable and idx_gc LEBs,
    // which can satisfy the reserve while no empty LEB is left.
    if (index_reserve(c) < index_available(c) && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
      // Counted as taken at once, so budgeting cannot promise it meanwhile.
      pick_free = 1;
      c->lst.taken_empty_lebs += 1;
    }
    spin_unlock(&c->space_lock);
    const ubifs_lprops *lp = do_find_free_space(c, min_space, pick_free, squeeze);
    if (!IS_ERR(lp)) {
      lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    }
    // The provisional count is withdrawn whether or not a LEB was found, and after the flags have
    // changed, so there is no gap in which the LEB goes uncounted.
    if (pick_free) {
      spin_lock(&c->space_lock);
      c->lst.taken_empty_lebs -= 1;
      spin_unlock(&c->space_lock);
    }
    if (IS_ERR(lp))
      return PTR_ERR<int>(lp);
    lnum = lp->lnum;
    *offs = c->leb_size - lp->free;
  }
  if (*offs == 0) {
    // Perhaps never erased since it became empty: write it from a clean state.
    int err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
  }
  ubifs_assert(c, *offs <= c->leb_size - min_space);
  return lnum;
}

int ubifs_find_free_leb_for_idx(ubifs_info *c) {
  int lnum;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    const ubifs_lprops *lp = ubifs_fast_find_empty(c);
    if (!lp) {
      lp = ubifs_fast_find_freeable(c);
      if (!lp) {
        // A scan is worthwhile if some LEBs are in no category yet, as freeable ones may be among
        // them, or if empty LEBs are counted that the fast lookups did not find.
        if (c->in_a_category_cnt != c->main_lebs || c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
          ubifs_assert(c, c->freeable_cnt == 0);
          scan_data data{0, 0, -1, 0};
          lp = scan_flash(c, scan_for_idx_cb, &data);
          if (!IS_ERR(lp))
            ubifs_assert(c, lp->free + lp->dirty == c->leb_size);
        } else {
          lp = ERR_PTR<const ubifs_lprops>(-ENOSPC);
        }
      }
    }
    // Records the LEB as wholly free before it is unmapped: one with 300 free and 700 dirty
    // becomes 1000 and 0.
    if (!IS_ERR(lp))
      lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), c->leb_size, 0,
                           lp->flags | LPROPS_TAKEN | LPROPS_INDEX, 0);
    if (IS_ERR(lp))
      return PTR_ERR<int>(lp);
    lnum = lp->lnum;
  }
  int err = ubifs_leb_unmap(c, lnum);
  if (err) {
    // Gives the LEB back by clearing both flags; its space figures stay as set above.
    ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
    return err;
  }
  return lnum;
}

int ubifs_save_dirty_idx_lnums(ubifs_info *c) {
  mutex_guard lp_lock(&c->lp_mutex);
  ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
  memcpy(c->dirty_idx.arr, heap->arr, sizeof(void *) * heap->cnt);
  c->dirty_idx.cnt = heap->cnt;
  // Must run before the loop below, since the comparison follows the record pointers that the loop
  // replaces with numbers.
  sort(c->dirty_idx.arr, c->dirty_idx.cnt, sizeof(void *), cmp_dirty_idx, swap_dirty_idx);
  // Only the numbers: later changes of the records do not move the snapshot.
  for (int i = 0; i < c->dirty_idx.cnt; i++)
    c->dirty_idx.arr[i] = reinterpret_cast<ubifs_lprops *>(static_cast<uintptr_t>(c->dirty_idx.arr[i]->lnum));
  return 0;
}

// Tries the snapshot, then memory and flash, then LEBs waiting in idx_gc. Just ENOSPC leads on to
// the next source; any other error is returned at once.
int ubifs_find_dirty_idx_leb(ubifs_info *c) {
  int lnum;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    lnum = get_idx_gc_leb_from_snapshot(c);
    if (lnum == -ENOSPC) {
      const ubifs_lprops *lp = find_dirty_idx_leb(c);
      if (!IS_ERR(lp)) {
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX));
        lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
      }
      lnum = IS_ERR(lp) ? PTR_ERR<int>(lp) : lp->lnum;
    }
  }
  if (lnum != -ENOSPC)
    return lnum;
  // An index LEB the collector freed, still taken until after the commit.
  lnum = ubifs_get_idx_gc_leb(c);
  if (lnum < 0)
    return lnum;
  mutex_guard lp_lock(&c->lp_mutex);
  const ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, lnum);
  // Makes it an index LEB again with its taken flag kept, and the -1 removes it from idx_gc_cnt.
  if (!IS_ERR(lp))
    lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_INDEX, -1);
  return IS_ERR(lp) ? PTR_ERR<int>(lp) : lnum;
}

}  // namespace zavik

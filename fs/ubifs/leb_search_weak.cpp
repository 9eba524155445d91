// Simple LEB searches for garbage collection and the index commit, replaced
// by the LEB searches: they look at the categories in memory and, for an
// empty LEB, at every record, and keep no index reserve.
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/errno.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Changes a LEB's properties under lp_mutex and returns its number, or the negative error.
int take(ubifs_info *c, ubifs_lprops *lp, int free, int dirty, int flags) {
  const ubifs_lprops *r = ubifs_change_lp(c, lp, free, dirty, flags, 0);
  return IS_ERR(r) ? PTR_ERR<int>(r) : r->lnum;
}

// Returns the first acceptable LEB that is not taken, which need not be the best one. Categories
// count from 1 here, hence the shift by one.
ubifs_lprops *first_in_heap(ubifs_info *c, int cat, bool (*ok)(const ubifs_info *, const ubifs_lprops *, int),
                            int arg) {
  const ubifs_lpt_heap &h = c->lpt_heap[cat - 1];
  for (int i = 0; i < h.cnt; i++)
    if (!(h.arr[i]->flags & LPROPS_TAKEN) && ok(c, h.arr[i], arg))
      return h.arr[i];
  return nullptr;
}

// Dirty space must reach dead_wm by itself: with min_space 4096, 3000 free and 2000 dirty bytes
// are enough only if dead_wm is at most 2000.
bool dirty_enough(const ubifs_info *c, const ubifs_lprops *lp, int min_space) {
  return lp->free + lp->dirty >= min_space && lp->dirty >= c->dead_wm;
}

bool idx_with_gaps(const ubifs_info *c, const ubifs_lprops *lp, int) {
  return (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz;
}

}  // namespace

// pick_free 0 skips the freeable LEBs, and 2 leaves out index LEBs.
__weak int ubifs_find_dirty_leb(ubifs_info *c, ubifs_lprops *ret_lp, int min_space, int pick_free) {
  mutex_lock(&c->lp_mutex);
  ubifs_lprops *lp = pick_free ? ubifs_fast_find_freeable(c) : nullptr;
  if (!lp) {
    ubifs_lprops *d = first_in_heap(c, LPROPS_DIRTY, dirty_enough, min_space);
    ubifs_lprops *x = pick_free == 2 ? nullptr : first_in_heap(c, LPROPS_DIRTY_IDX, dirty_enough, min_space);
    // An index LEB is considered only if at least half of it can be regained; it then wins over a
    // data LEB when it offers as much or more.
    if (x && x->free + x->dirty < c->half_leb_size)
      x = nullptr;
    lp = x && (!d || x->free + x->dirty >= d->free + d->dirty) ? x : d;
  }
  int err = lp ? take(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN) : -ENOSPC;
  // The record is looked up again by number, since changing it may have produced a new copy, and
  // is copied out before the mutex is dropped.
  if (err >= 0) {
    *ret_lp = *ubifs_lpt_lookup(c, err);
    err = 0;
  }
  mutex_unlock(&c->lp_mutex);
  return err;
}

__weak int ubifs_find_free_leb_for_idx(ubifs_info *c) {
  mutex_lock(&c->lp_mutex);
  ubifs_lprops *lp = ubifs_fast_find_empty(c);
  if (!lp)
    lp = ubifs_fast_find_freeable(c);
  for (int l = c->main_first; !lp && l < c->leb_cnt; l++) {
    ubifs_lprops *r = ubifs_lpt_lookup(c, l);
    if (!IS_ERR(r) && !(r->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && r->free + r->dirty == c->leb_size)
      lp = r;
  }
  // Recorded as entirely free because it is unmapped below. LPROPS_TAKEN keeps others away once
  // the mutex is released.
  int lnum = lp ? take(c, lp, c->leb_size, 0, lp->flags | LPROPS_TAKEN | LPROPS_INDEX) : -ENOSPC;
  mutex_unlock(&c->lp_mutex);
  if (lnum < 0)
    return lnum;
  int err = ubifs_leb_unmap(c, lnum);
  if (err) {
    (void)ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
    return err;
  }
  return lnum;
}

// Nothing is saved: ubifs_find_dirty_idx_leb below looks at the live heap and lists instead.
__weak int ubifs_save_dirty_idx_lnums(ubifs_info *) { return 0; }

__weak int ubifs_find_dirty_idx_leb(ubifs_info *c) {
  mutex_lock(&c->lp_mutex);
  ubifs_lprops *lp = first_in_heap(c, LPROPS_DIRTY_IDX, idx_with_gaps, 0);
  list_head *lists[] = {&c->frdi_idx_list, &c->uncat_list};
  for (list_head *l : lists) {
    ubifs_lprops *r;
    list_for_each_entry(r, l, list) {
      // This leaves the inner loop only; the second list is then left at its first entry.
      if (lp)
        break;
      if (!(r->flags & LPROPS_TAKEN) && idx_with_gaps(c, r, 0))
        lp = r;
    }
  }
  int lnum;
  if (lp) {
    lnum = take(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN);
  } else {
    // An index LEB collected by GC is still taken: it only becomes an index
    // LEB again.
    lnum = ubifs_get_idx_gc_leb(c);
    if (lnum >= 0) {
      ubifs_lprops *r = ubifs_lpt_lookup_dirty(c, lnum);
      // The -1 takes this LEB off the count of collected index LEBs, and LPROPS_TAKEN remains set.
      const ubifs_lprops *t = IS_ERR(r) ? r : ubifs_change_lp(c, r, LPROPS_NC, LPROPS_NC, r->flags | LPROPS_INDEX, -1);
      if (IS_ERR(t))
        lnum = PTR_ERR<int>(t);
    }
  }
  mutex_unlock(&c->lp_mutex);
  return lnum;
}

}  // namespace zavik

// LEB properties: the record of each main-area LEB, the running totals, and
// the categories (three bounded heaps and four lists) that make finding a
// LEB with much free or dirty space, or none used at all, cheap.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Keeps a LEB's own record, the totals in lst and the category it is filed under in step with each
// other. Changes go through ubifs_change_lp, which takes the old figures out of the totals, stores
// the new ones, adds them back and then refiles the record. The category is noted in the record's
// flags, beside a heap position or a list link, and these must match the place where the record
// really sits. The fast-find functions look at heap tops and list fronts and leave the record
// filed there.
int heap_key(const ubifs_lprops *lp, int cat) {
  // The same figures rank differently by heap: 100 free and 300 dirty give 100 on the free heap,
  // 300 on the dirty heap and 400 on the dirty index heap.
  if (cat == LPROPS_FREE)
    return lp->free;
  if (cat == LPROPS_DIRTY_IDX)
    return lp->free + lp->dirty;
  return lp->dirty;
}

ubifs_lpt_heap *heap_of(ubifs_info *c, int cat) { return &c->lpt_heap[cat - 1]; }

// hpos has to follow every move, because removal and replacement find the record through it and do
// not search.
void set_pos(ubifs_lpt_heap *heap, int pos, ubifs_lprops *lp) {
  heap->arr[pos] = lp;
  lp->hpos = pos;
}

// Moves the record at `pos` towards the root while its parent's key is
// smaller; returns whether it moved.
bool sift_up(ubifs_lpt_heap *heap, int cat, int pos) {
  // The record is held aside while smaller parents shift down a level, and is stored once at the
  // end. Equal keys stop the climb.
  ubifs_lprops *lp = heap->arr[pos];
  int key = heap_key(lp, cat);
  bool moved = false;
  while (pos > 0) {
    int ppos = (pos - 1) / 2;
    if (heap_key(heap->arr[ppos], cat) >= key)
      break;
    set_pos(heap, pos, heap->arr[ppos]);
    pos = ppos;
    moved = true;
  }
  set_pos(heap, pos, lp);
  return moved;
}

// Restores the heap order after the key at pos has changed in either direction. If the record
// rose, the parent that took its slot is at least as large as everything below, so no downward
// pass is needed.
void adjust_lpt_heap(ubifs_lpt_heap *heap, int cat, int pos) {
  if (sift_up(heap, cat, pos))
    return;
  ubifs_lprops *lp = heap->arr[pos];
  int key = heap_key(lp, cat);
  for (;;) {
    int l = 2 * pos + 1, r = l + 1;
    if (l >= heap->cnt)
      break;
    int lkey = heap_key(heap->arr[l], cat);
    int child;
    // The larger child has to be the one that rises, or it would end up below its smaller sibling:
    // for key 5 with children 7 and 9, the 9 moves up and the 5 goes down on that side.
    if (lkey > key)
      child = r < heap->cnt && heap_key(heap->arr[r], cat) > lkey ? r : l;
    else if (r < heap->cnt && heap_key(heap->arr[r], cat) > key)
      child = r;
    else
      break;
    set_pos(heap, pos, heap->arr[child]);
    pos = child;
  }
  set_pos(heap, pos, lp);
}

void set_cat(ubifs_lprops *lp, int cat) { lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | cat; }

// Puts a record on a heap; a full heap lets it challenge one slot of its
// lower half. Returns false when the record did not get on the heap.
bool add_to_lpt_heap(ubifs_info *c, ubifs_lprops *lp, int cat) {
  ubifs_lpt_heap *heap = heap_of(c, cat);
  if (heap->cnt < heap->max_cnt) {
    set_pos(heap, heap->cnt++, lp);
    sift_up(heap, cat, heap->cnt - 1);
    dbg_check_heap(c, heap, cat, lp->hpos);
    return true;
  }
  // The record's address picks the slot, which spreads the challenges over slots b to 2b. The mask
  // works because b is all ones when the heap size is a power of two; a size of 256 would give b =
  // 127 and slots 127 to 254.
  int b = LPT_HEAP_SZ / 2 - 1;
  int pos = b + static_cast<int>((reinterpret_cast<uintptr_t>(lp) >> 4) & b);
  ubifs_assert(c, pos < heap->cnt);
  if (pos >= heap->cnt)
    return false;
  // The displaced record goes straight to uncat_list. It still counts as categorised, so
  // in_a_category_cnt must not change for it. The new key is larger than the one it replaces, so
  // it can only need to rise.
  if (heap_key(lp, cat) > heap_key(heap->arr[pos], cat)) {
    ubifs_lprops *old = heap->arr[pos];
    set_cat(old, LPROPS_UNCAT);
    list_add(&old->list, &c->uncat_list);
    set_pos(heap, pos, lp);
    sift_up(heap, cat, pos);
    dbg_check_heap(c, heap, cat, lp->hpos);
    return true;
  }
  dbg_check_heap(c, heap, cat, -1);
  return false;
}

void remove_from_lpt_heap(ubifs_info *c, ubifs_lprops *lp, int cat) {
  ubifs_lpt_heap *heap = heap_of(c, cat);
  int hpos = lp->hpos;
  ubifs_assert(c, hpos >= 0 && hpos < heap->cnt && heap->arr[hpos] == lp);
  if (hpos < 0 || hpos >= heap->cnt || heap->arr[hpos] != lp)
    return;
  heap->cnt--;
  // The last record fills the gap, unless the last one was itself removed. It comes from another
  // branch and may be too large or too small for this slot, so both directions have to be tried.
  if (hpos < heap->cnt) {
    set_pos(heap, hpos, heap->arr[heap->cnt]);
    adjust_lpt_heap(heap, cat, hpos);
  }
  dbg_check_heap(c, heap, cat, -1);
}

list_head *list_of(ubifs_info *c, int cat) {
  switch (cat) {
    case LPROPS_UNCAT:
      return &c->uncat_list;
    case LPROPS_EMPTY:
      return &c->empty_list;
    case LPROPS_FREEABLE:
      return &c->freeable_list;
    case LPROPS_FRDI_IDX:
      return &c->frdi_idx_list;
    default:
      return nullptr;
  }
}

int min_idx_node_sz(const ubifs_info *c) {
  return c->min_idx_node_sz ? c->min_idx_node_sz : ubifs_align((c->key_len ? c->key_len : UBIFS_SK_LEN) + 40, 8);
}

// The dead and dark contribution of a non-index LEB's free + dirty space.
void account_space(ubifs_info *c, const ubifs_lprops *lp, int sign) {
  if (lp->flags & LPROPS_INDEX)
    return;
  // ubifs_change_lp calls this with -1 for the old figures and 1 for the new. With 4096-byte LEBs
  // and dead_wm 512, a LEB with 400 bytes free plus dirty adds 400 to the dead total and 3696 to
  // the used total.
  int spc = lp->free + lp->dirty;
  if (spc < c->dead_wm)
    c->lst.total_dead += sign * spc;
  else
    c->lst.total_dark += sign * ubifs_calc_dark(c, spc);
  c->lst.total_used += sign * (c->leb_size - spc);
}

}  // namespace

int ubifs_lprops_init(ubifs_info *c) {
  for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
    c->lpt_heap[i].arr = static_cast<ubifs_lprops **>(kcalloc(LPT_HEAP_SZ, sizeof(ubifs_lprops *), GFP_KERNEL));
    if (!c->lpt_heap[i].arr) {
      ubifs_lprops_free(c);
      return -ENOMEM;
    }
    c->lpt_heap[i].cnt = 0;
    c->lpt_heap[i].max_cnt = LPT_HEAP_SZ;
  }
  c->dirty_idx.arr = static_cast<ubifs_lprops **>(kcalloc(LPT_HEAP_SZ, sizeof(ubifs_lprops *), GFP_KERNEL));
  if (!c->dirty_idx.arr) {
    ubifs_lprops_free(c);
    return -ENOMEM;
  }
  c->dirty_idx.cnt = 0;
  c->dirty_idx.max_cnt = LPT_HEAP_SZ;
  INIT_LIST_HEAD(&c->uncat_list);
  INIT_LIST_HEAD(&c->empty_list);
  INIT_LIST_HEAD(&c->freeable_list);
  INIT_LIST_HEAD(&c->frdi_idx_list);
  mutex_init(&c->lp_mutex);
  c->min_idx_node_sz = min_idx_node_sz(c);
  return 0;
}

void ubifs_lprops_free(ubifs_info *c) {
  for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
    kfree(c->lpt_heap[i].arr);
    c->lpt_heap[i].arr = nullptr;
  }
  kfree(c->dirty_idx.arr);
  c->dirty_idx.arr = nullptr;
}

// The order of the tests matters. A taken LEB must not be offered as a source of space whatever
// its figures are, and a wholly free LEB would also pass the free plus dirty test below.
int ubifs_categorize_lprops(const ubifs_info *c, const ubifs_lprops *lp) {
  if (lp->flags & LPROPS_TAKEN)
    return LPROPS_UNCAT;
  if (lp->free == c->leb_size) {
    ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
    return LPROPS_EMPTY;
  }
  if (lp->free + lp->dirty == c->leb_size)
    return lp->flags & LPROPS_INDEX ? LPROPS_FRDI_IDX : LPROPS_FREEABLE;
  if (lp->flags & LPROPS_INDEX)
    return lp->free + lp->dirty >= min_idx_node_sz(c) ? LPROPS_DIRTY_IDX : LPROPS_UNCAT;
  // With dead_wm at 500, 600 dirty and 400 free go to the dirty heap, while 600 dirty and 700 free
  // go to the free heap.
  if (lp->dirty >= c->dead_wm && lp->dirty > lp->free)
    return LPROPS_DIRTY;
  if (lp->free > 0)
    return LPROPS_FREE;
  return LPROPS_UNCAT;
}

int ubifs_calc_dark(const ubifs_info *c, int spc) {
  ubifs_assert(c, !(spc & 7));
  if (spc < c->dark_wm)
    return spc;
  // Just above the watermark, room for one write of this size is taken as usable and the rest as
  // dark. Were dark_wm 1000 and the size 56, 1024 bytes would give 968 dark, and 1056 or more
  // would give 1000.
  if (spc - c->dark_wm < UBIFS_DATA_NODE_SZ + 8)
    return spc - (UBIFS_DATA_NODE_SZ + 8);
  return c->dark_wm;
}

void ubifs_add_to_cat(ubifs_info *c, ubifs_lprops *lp, int cat) {
  switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
      if (add_to_lpt_heap(c, lp, cat))
        break;
      // A record that a full heap turned away is still linked on a list, where ubifs_ensure_cat
      // can pick it up later.
      cat = LPROPS_UNCAT;
      list_add(&lp->list, &c->uncat_list);
      break;
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FRDI_IDX:
    case LPROPS_FREEABLE:
      list_add(&lp->list, list_of(c, cat));
      if (cat == LPROPS_FREEABLE)
        c->freeable_cnt++;
      break;
    default:
      ubifs_assert(c, 0);
      return;
  }
  set_cat(lp, cat);
  c->in_a_category_cnt++;
  ubifs_assert(c, c->in_a_category_cnt <= c->main_lebs);
}

// cat must be the category the record is filed under now, not the one its new figures call for.
// The flag bits keep the old category until ubifs_add_to_cat sets them.
void ubifs_remove_from_cat(ubifs_info *c, ubifs_lprops *lp, int cat) {
  switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
      remove_from_lpt_heap(c, lp, cat);
      break;
    case LPROPS_FREEABLE:
      c->freeable_cnt--;
      ubifs_assert(c, c->freeable_cnt >= 0);
      [[fallthrough]];
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FRDI_IDX:
      ubifs_assert(c, !list_empty(&lp->list));
      list_del(&lp->list);
      break;
    default:
      ubifs_assert(c, 0);
      return;
  }
  c->in_a_category_cnt--;
  ubifs_assert(c, c->in_a_category_cnt >= 0);
}

// Lets another copy of a record take over the place of the old one without reordering or counting
// anything. The new copy must therefore already have the old one's category bits and the same key.
void ubifs_replace_cat(ubifs_info *c, ubifs_lprops *old_lprops, ubifs_lprops *new_lprops) {
  int cat = new_lprops->flags & LPROPS_CAT_MASK;
  switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
      set_pos(heap_of(c, cat), old_lprops->hpos, new_lprops);
      break;
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
      list_replace(&old_lprops->list, &new_lprops->list);
      break;
    default:
      ubifs_assert(c, 0);
  }
}

// A record may be uncategorised only because its heap was full or a larger one displaced it. This
// gives it another try; a record in any other category is left alone.
void ubifs_ensure_cat(ubifs_info *c, ubifs_lprops *lp) {
  if ((lp->flags & LPROPS_CAT_MASK) != LPROPS_UNCAT)
    return;
  int cat = ubifs_categorize_lprops(c, lp);
  if (cat == LPROPS_UNCAT)
    return;
  ubifs_remove_from_cat(c, lp, LPROPS_UNCAT);
  ubifs_add_to_cat(c, lp, cat);
}

// Changes one record and every total and category that depends on it. A
// record whose pnode is clean, or is being written by a commit, is looked
// up again for change first, which may give a fresh copy of it.
const ubifs_lprops *ubifs_change_lp(ubifs_info *c, ubifs_lprops *lp, int free, int dirty, int flags,
                                    int idx_gc_cnt) {
  ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
  ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
  ubifs_assert(c, c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs);
  ubifs_assert(c, c->lst.taken_empty_lebs >= 0 && c->lst.taken_empty_lebs <= c->lst.empty_lebs);
  ubifs_assert(c, !(c->lst.total_free & 7) && !(c->lst.total_dirty & 7) && !(c->lst.total_dead & 7) &&
                      !(c->lst.total_dark & 7) && !(c->lst.total_used & 7));
  ubifs_assert(c, free == LPROPS_NC || free >= 0);
  ubifs_assert(c, dirty == LPROPS_NC || dirty >= 0);

  // The record is an element of its pnode's array, indexed by the LEB's distance from main_first.
  // With a fan-out of 4, LEB main_first + 6 is element 2, so going back two records gives element
  // 0, and its offset in the pnode leads to the pnode itself.
  const ubifs_lprops *first = lp - (lp->lnum - c->main_first) % UBIFS_LPT_FANOUT;
  const auto *pnode =
      reinterpret_cast<const ubifs_pnode *>(reinterpret_cast<const char *>(first) - offsetof(ubifs_pnode, lprops));
  bool dirty_pnode = pnode->cn.flags >> DIRTY_CNODE & 1;
  bool committing = pnode->cn.flags >> COW_CNODE & 1;
  if (!dirty_pnode || committing) {
    ubifs_lprops *fresh = ubifs_lpt_lookup_dirty(c, lp->lnum);
    if (IS_ERR(fresh))
      return fresh;
    lp = fresh;
  } else if (c->nroot) {
    ubifs_assert(c, ubifs_lpt_lookup_dirty(c, lp->lnum) == lp);
  }
  ubifs_assert(c, !(lp->free & 7) && !(lp->dirty & 7));

  // The old state has to leave the totals before any field changes, since both steps read the
  // figures from the record itself.
  if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size)
    c->lst.taken_empty_lebs--;
  account_space(c, lp, -1);

  if (free != LPROPS_NC) {
    free = ubifs_align(free, 8);
    c->lst.total_free += free - lp->free;
    if (free == c->leb_size && lp->free != c->leb_size)
      c->lst.empty_lebs++;
    else if (lp->free == c->leb_size && free != c->leb_size)
      c->lst.empty_lebs--;
    lp->free = free;
  }
  if (dirty != LPROPS_NC) {
    dirty = ubifs_align(dirty, 8);
    c->lst.total_dirty += dirty - lp->dirty;
    lp->dirty = dirty;
  }
  if (flags != LPROPS_NC) {
    if ((flags & LPROPS_INDEX) && !(lp->flags & LPROPS_INDEX))
      c->lst.idx_lebs++;
    else if (!(flags & LPROPS_INDEX) && (lp->flags & LPROPS_INDEX))
      c->lst.idx_lebs--;
    // This replaces the whole word, category bits included, and old_cat is read back from it
    // below. Callers must build flags from the record's current flags, or the record would be
    // removed from the wrong category.
    lp->flags = flags;
  }

  account_space(c, lp, 1);
  if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size)
    c->lst.taken_empty_lebs++;

  int old_cat = lp->flags & LPROPS_CAT_MASK;
  int new_cat = ubifs_categorize_lprops(c, lp);
  if (old_cat == new_cat) {
    // The category is the same but the key may have changed, so a heap needs reordering; the lists
    // are unordered.
    if (new_cat >= LPROPS_DIRTY && new_cat <= LPROPS_FREE)
      adjust_lpt_heap(heap_of(c, new_cat), new_cat, lp->hpos);
  } else {
    ubifs_remove_from_cat(c, lp, old_cat);
    ubifs_add_to_cat(c, lp, new_cat);
  }
  c->idx_gc_cnt += idx_gc_cnt;
  return lp;
}

int ubifs_change_one_lp(ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt) {
  const ubifs_lprops *lp;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (!IS_ERR(lp))
      lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), free, dirty, (lp->flags | flags_set) & ~flags_clean,
                           idx_gc_cnt);
  }
  int err = IS_ERR(lp) ? PTR_ERR(lp) : 0;
  if (err)
    ubifs_err(c, "cannot change properties of LEB %d, error %d", lnum, err);
  return err;
}

// dirty is an amount to add to what the record holds, whereas ubifs_change_one_lp sets the value
// outright. LPROPS_NC is therefore meaningful here only for free.
int ubifs_update_one_lp(ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean) {
  const ubifs_lprops *lp;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    lp = ubifs_lpt_lookup_dirty(c, lnum);
    // Dirt beyond what the LEB holds comes from an index naming a node in
    // its free space; counted, it would reach the LPT, which no mount
    // would then read. Buds are the exception: a journal head's figures
    // leave out what its write-buffer holds until the buffer goes to flash
    // (which sets them, through here), and replay sets a bud's last.
    if (!IS_ERR(lp) &&
        ubifs_align(free == LPROPS_NC ? lp->free : free, 8) + ubifs_align(lp->dirty + dirty, 8) > c->leb_size &&
        (free != LPROPS_NC || !ubifs_search_bud(c, lnum))) {
      // In a 4096-byte LEB with 1024 free and 3000 dirty, 200 more bytes of dirt would make 1024 +
      // 3200 = 4224. This is refused before any total has changed.
      ubifs_err(c, "LEB %d: %d bytes of dirt over %d free and %d dirty", lnum, dirty,
                free == LPROPS_NC ? lp->free : free, lp->dirty);
      lp = ERR_PTR<const ubifs_lprops>(-EINVAL);
    }
    if (!IS_ERR(lp))
      lp = ubifs_change_lp(c, const_cast<ubifs_lprops *>(lp), free, lp->dirty + dirty,
                           (lp->flags | flags_set) & ~flags_clean, 0);
  }
  int err = IS_ERR(lp) ? PTR_ERR(lp) : 0;
  if (err)
    ubifs_err(c, "cannot update properties of LEB %d, error %d", lnum, err);
  return err;
}

int ubifs_read_one_lp(ubifs_info *c, int lnum, ubifs_lprops *out) {
  int err;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    const ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
    err = IS_ERR(lp) ? PTR_ERR(lp) : 0;
    if (!err)
      memcpy(out, lp, sizeof(*out));
  }
  if (err)
    ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
  return err;
}

void ubifs_get_lp_stats(ubifs_info *c, ubifs_lp_stats *out) { *out = c->lst; }

// The heap top is the LEB with the most free space among those on the heap. It stays filed there
// until ubifs_change_lp marks it taken, so a second call before that returns the same record.
ubifs_lprops *ubifs_fast_find_free(ubifs_info *c) {
  ubifs_lpt_heap *heap = heap_of(c, LPROPS_FREE);
  if (!heap->cnt)
    return nullptr;
  ubifs_lprops *lp = heap->arr[0];
  ubifs_assert(c, !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
  return lp;
}

ubifs_lprops *ubifs_fast_find_empty(ubifs_info *c) {
  if (list_empty(&c->empty_list))
    return nullptr;
  ubifs_lprops *lp = list_first_entry(&c->empty_list, ubifs_lprops, list);
  ubifs_assert(c, !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && lp->free == c->leb_size);
  return lp;
}

ubifs_lprops *ubifs_fast_find_freeable(ubifs_info *c) {
  if (list_empty(&c->freeable_list))
    return nullptr;
  ubifs_lprops *lp = list_first_entry(&c->freeable_list, ubifs_lprops, list);
  ubifs_assert(c, !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && lp->free + lp->dirty == c->leb_size &&
                      c->freeable_cnt > 0);
  return lp;
}

ubifs_lprops *ubifs_fast_find_frdi_idx(ubifs_info *c) {
  if (list_empty(&c->frdi_idx_list))
    return nullptr;
  ubifs_lprops *lp = list_first_entry(&c->frdi_idx_list, ubifs_lprops, list);
  ubifs_assert(c, !(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty == c->leb_size);
  return lp;
}

}  // namespace zavik

// IDR and IDA on radix trees whose tag 0 marks free ids.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/irqflags.h>
#include <zavik/percpu.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Hands out integer ids: the IDR maps each id to a pointer, while the IDA only records which ids
// are taken. In the IDR, an id is allocated when its IDR_FREE tag is clear, whatever pointer it
// holds. In the IDA, a tree slot stands for a leaf of IDA_BITMAP_BITS ids, kept as bits inside the
// slot itself while they fit and as a separate bitmap otherwise. ida_pre_get stocks a spare
// bitmap, ida_get_new_above uses it up, and -EAGAIN sends the caller back to stock again.
#define IDR_WARN_ONCE(cond, line) WARN_ON_ONCE_AT("lib/idr", line, cond)

// An inline leaf keeps ids 0..29 of its 1024 in bits 2..31 of an
// exceptional entry.
constexpr unsigned INLINE_LEAF_BITS = 32;

// The first clear bit at or after bit in words[0 .. nbits/32); nbits if none.
unsigned find_next_zero(const u32 *words, unsigned nbits, unsigned bit) {
  while (bit < nbits) {
    // Inverting before the shift brings in zeros at the top, so bits beyond the word never look
    // free.
    u32 w = ~words[bit / 32] >> (bit % 32);
    if (w) {
      bit += static_cast<unsigned>(__builtin_ctz(w));
      return bit < nbits ? bit : nbits;
    }
    // On to the next word boundary: 37 becomes 64.
    bit = (bit + 32) & ~31u;
  }
  return nbits;
}

bool bitmap_leaf_full(const ida_bitmap *b) {
  for (u32 w : b->bitmap)
    if (w != ~0u)
      return false;
  return true;
}

bool bitmap_leaf_empty(const ida_bitmap *b) {
  for (u32 w : b->bitmap)
    if (w)
      return false;
  return true;
}

// Takes the processor's spare leaf (interrupts masked), or NULL.
ida_bitmap *take_spare() {
  // Were an interrupt to run between the read and the clear, two callers could get the same leaf.
  // Its old contents are not cleared here.
  irq_save_guard guard;
  ida_bitmap *b = ida_bitmap_spare;
  ida_bitmap_spare = nullptr;
  return b;
}

}  // namespace

int idr_alloc_cmn(idr *idr, void *ptr, unsigned long *index, unsigned long start, unsigned long end,
                  gfp_t gfp, bool ext) {
  // Internal-node pointers are how the tree marks its own links, so one stored as data would
  // mislead lookups.
  if (IDR_WARN_ONCE(radix_tree_is_internal_node(ptr), 17))
    return -EINVAL;

  u32 max_id;
  if (ext)
    max_id = static_cast<u32>(end - 1);  // end 0: the whole 32-bit range
  else
    max_id = static_cast<long>(end) > 0 ? static_cast<u32>(end - 1) : static_cast<u32>(IDR_MAX);

  radix_tree_iter iter;
  radix_tree_iter_init(&iter, static_cast<u32>(start));
  if (!ext && start > static_cast<unsigned long>(IDR_MAX))
    return -ENOSPC;
  void **slot = idr_get_free_cmn(&idr->idr_rt, &iter, gfp, max_id);
  if (IS_ERR(slot))
    return PTR_ERR<int>(slot);

  radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
  // The cleared tag, not the pointer, marks the id as taken, so ptr may be NULL.
  radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
  if (index)
    *index = iter.index;
  return 0;
}

// Searches from idr_next upward, then once more from start up to there. With start 1 and idr_next
// 8, finding nothing free from 8 on leads to a second try over 1 to 7.
int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp) {
  int curr = static_cast<int>(idr->idr_next);
  // Also catches an idr_next of 0x80000000 or more, which is negative as an int.
  if (curr < start)
    curr = start;
  int id = idr_alloc(idr, ptr, curr, end, gfp);
  if (id == -ENOSPC && curr > start)
    id = idr_alloc(idr, ptr, start, curr, gfp);
  if (id >= 0)
    idr->idr_next = static_cast<unsigned>(id) + 1u;
  return id;
}

int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data) {
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
    int ret = fn(static_cast<int>(iter.index), rcu_dereference_raw(*slot), data);
    if (ret)
      return ret;
  }
  return 0;
}

namespace {
// The first non-NULL entry at or after *id. The retry entry, or an internal
// entry read from the root pointer (the tree grew meanwhile), means: look
// again at that index.
void *get_next(idr *idr, u32 *id, bool *found) {
  radix_tree_iter iter;
  void **slot;
  void *entry = nullptr;
  radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, *id) {
    entry = rcu_dereference_raw(*slot);
    // An id can be allocated with a NULL pointer; such ids are passed over.
    if (!entry)
      continue;
    if (!radix_tree_deref_retry(entry))
      break;
    if (slot != &idr->idr_rt.rnode && entry != RADIX_TREE_RETRY)
      break;
    slot = radix_tree_iter_retry(&iter);
  }
  *found = slot != nullptr;
  if (slot)
    *id = iter.index;
  // After a walk that found nothing, entry may still hold a stale value.
  return slot ? entry : nullptr;
}
}  // namespace

// *nextid is where the search starts and, on success, the id found; a caller adds 1 to go on. It
// is unchanged when nothing is found.
void *idr_get_next(idr *idr, int *nextid) {
  u32 id = static_cast<u32>(*nextid);
  bool found;
  void *entry = get_next(idr, &id, &found);
  if (!found)
    return nullptr;
  if (IDR_WARN_ONCE(id > static_cast<u32>(IDR_MAX), 130))
    return nullptr;
  *nextid = static_cast<int>(id);
  return entry;
}

void *idr_get_next_ext(idr *idr, unsigned long *nextid) {
  u32 id = static_cast<u32>(*nextid);
  bool found;
  void *entry = get_next(idr, &id, &found);
  if (!found)
    return nullptr;
  *nextid = id;
  return entry;
}

void *idr_replace_ext(idr *idr, void *ptr, unsigned long id) {
  if (IDR_WARN_ONCE(radix_tree_is_internal_node(ptr), 181))
    return ERR_PTR(-EINVAL);

  radix_tree_node *node = nullptr;
  void **slot = nullptr;
  void *entry = __radix_tree_lookup(&idr->idr_rt, static_cast<u32>(id), &node, &slot);
  // A slot can exist for an id that is not allocated, so the tag decides.
  if (!slot || radix_tree_tag_get(&idr->idr_rt, static_cast<u32>(id), IDR_FREE))
    return ERR_PTR(-ENOENT);

  // The id stays allocated whatever it now holds, so its count is kept.
  __radix_tree_replace(&idr->idr_rt, node, slot, ptr, nullptr, nullptr);
  return entry;
}

void *idr_replace(idr *idr, void *ptr, int id) {
  // Cast to unsigned long, a negative id would reach the tree as a large index.
  if (id < 0)
    return ERR_PTR(-EINVAL);
  return idr_replace_ext(idr, ptr, static_cast<unsigned long>(id));
}

// Call it before masking interrupts if gfp may sleep. Returns 0 only when no spare leaf could be
// allocated; a failed node preload is left to show up later as -EAGAIN.
int ida_pre_get(ida *ida, gfp_t gfp) {
  (void)ida;
  (void)__radix_tree_preload(gfp, IDA_PRELOAD_SIZE);
  if (!ida_bitmap_spare) {
    auto *bitmap = static_cast<ida_bitmap *>(kmalloc(sizeof(ida_bitmap), gfp));
    if (!bitmap)
      return 0;
    irq_save_guard guard;
    if (ida_bitmap_spare)
      kfree(bitmap);  // an interrupt installed one meanwhile
    else
      ida_bitmap_spare = bitmap;
  }
  return 1;
}

// Takes the first free id at or above start. -EAGAIN means that memory ran out: call ida_pre_get
// and try again. The caller must keep other users out, interrupts included.
int ida_get_new_above(ida *ida, int start, int *id) {
  radix_tree_root *root = &ida->ida_rt;
  if (start < 0)
    return -EINVAL;
  u32 index = static_cast<u32>(start) / IDA_BITMAP_BITS;
  unsigned bit = static_cast<u32>(start) % IDA_BITMAP_BITS;
  // Inline leaves hold ids shifted up past the two marker bits: start 1030 gives index 1, bit 6,
  // ebit 8.
  unsigned ebit = bit + RADIX_TREE_EXCEPTIONAL_SHIFT;

  radix_tree_iter iter;
  void **slot = radix_tree_iter_init(&iter, index);
  for (;;) {
    if (slot)
      slot = radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_TAGGED | IDR_FREE);
    if (!slot) {
      slot = idr_get_free_cmn(root, &iter, GFP_NOWAIT, IDA_MAX_LEAF);
      if (IS_ERR(slot))
        return PTR_ERR(slot) == -ENOMEM ? -EAGAIN : PTR_ERR<int>(slot);
    }
    if (iter.index > index) {
      // A leaf past the starting one is searched from its first id.
      bit = 0;
      ebit = RADIX_TREE_EXCEPTIONAL_SHIFT;
    }
    long base = static_cast<long>(iter.index) * IDA_BITMAP_BITS;
    void *leaf = rcu_dereference_raw(*slot);

    if (radix_tree_exception(leaf)) {
      // An inline leaf: take a free bit of it, or convert it to a bitmap.
      u32 bits = static_cast<u32>(reinterpret_cast<uintptr_t>(leaf));
      // Gives INLINE_LEAF_BITS also when the starting id is beyond the inline range, which forces
      // the conversion below.
      ebit = find_next_zero(&bits, INLINE_LEAF_BITS, ebit);
      if (ebit < INLINE_LEAF_BITS) {
        bits |= 1u << ebit;
        rcu_assign_pointer(*slot, reinterpret_cast<void *>(static_cast<uintptr_t>(bits)));
        *id = static_cast<int>(base + ebit - RADIX_TREE_EXCEPTIONAL_SHIFT);
        return 0;
      }
      ida_bitmap *bitmap = take_spare();
      if (!bitmap)
        return -EAGAIN;
      memset(bitmap, 0, sizeof(*bitmap));
      // Dropping the marker bits moves id offset n from bit n + 2 to bit n.
      bitmap->bitmap[0] = bits >> RADIX_TREE_EXCEPTIONAL_SHIFT;
      // The slot stays occupied but no longer holds an exceptional entry.
      if (iter.node)
        iter.node->exceptional--;
      rcu_assign_pointer(*slot, static_cast<void *>(bitmap));
      leaf = bitmap;
    }

    if (leaf) {
      auto *bitmap = static_cast<ida_bitmap *>(leaf);
      // A free tag says nothing about the ids from bit on: only lower ones may be free, and then
      // the next leaf is tried.
      bit = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
      long nid = base + bit;
      if (nid > IDR_MAX)
        return -ENOSPC;
      if (bit == IDA_BITMAP_BITS)
        continue;  // full: the next free-tagged leaf
      bitmap->bitmap[bit / 32] |= 1u << (bit % 32);
      // The tag goes only once all ids are taken; inline leaves keep it, as they cover just 30 of
      // 1024.
      if (bitmap_leaf_full(bitmap))
        radix_tree_iter_tag_clear(root, &iter, IDR_FREE);
      *id = static_cast<int>(nid);
      return 0;
    }

    // An empty slot: a new leaf holding just this id.
    long nid = base + bit;
    if (nid > IDR_MAX)
      return -ENOSPC;
    if (ebit < INLINE_LEAF_BITS) {
      uintptr_t bits = (1u << ebit) | RADIX_TREE_EXCEPTIONAL_ENTRY;
      radix_tree_iter_replace(root, &iter, slot, reinterpret_cast<void *>(bits));
      *id = static_cast<int>(nid);
      return 0;
    }
    ida_bitmap *bitmap = take_spare();
    if (!bitmap)
      return -EAGAIN;
    memset(bitmap, 0, sizeof(*bitmap));
    bitmap->bitmap[bit / 32] |= 1u << (bit % 32);
    radix_tree_iter_replace(root, &iter, slot, bitmap);
    *id = static_cast<int>(nid);
    return 0;
  }
}

void ida_remove(ida *ida, int id) {
  radix_tree_root *root = &ida->ida_rt;
  u32 index = static_cast<u32>(id) / IDA_BITMAP_BITS;
  unsigned offset = static_cast<u32>(id) % IDA_BITMAP_BITS;

  radix_tree_iter iter;
  void **slot = id < 0 ? nullptr : radix_tree_iter_lookup(root, &iter, index);
  if (slot) {
    void *leaf = rcu_dereference_raw(*slot);
    if (radix_tree_exception(leaf)) {
      u32 bits = static_cast<u32>(reinterpret_cast<uintptr_t>(leaf));
      unsigned ebit = offset + RADIX_TREE_EXCEPTIONAL_SHIFT;
      if (ebit < INLINE_LEAF_BITS && (bits >> ebit) & 1) {
        bits &= ~(1u << ebit);
        rcu_assign_pointer(*slot, reinterpret_cast<void *>(static_cast<uintptr_t>(bits)));
        radix_tree_iter_tag_set(root, &iter, IDR_FREE);
        // The bare exceptional marker holds no id any more.
        if (bits == RADIX_TREE_EXCEPTIONAL_ENTRY)
          radix_tree_iter_delete(root, &iter, slot);
        return;
      }
    } else {
      auto *bitmap = static_cast<ida_bitmap *>(leaf);
      if ((bitmap->bitmap[offset / 32] >> (offset % 32)) & 1) {
        bitmap->bitmap[offset / 32] &= ~(1u << (offset % 32));
        // A full leaf had lost its tag; with an id back it must be found again.
        radix_tree_iter_tag_set(root, &iter, IDR_FREE);
        if (bitmap_leaf_empty(bitmap)) {
          kfree(bitmap);
          radix_tree_iter_delete(root, &iter, slot);
        }
        return;
      }
    }
  }
  WARN_AT("lib/idr", 405, true, "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(ida *ida) {
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &ida->ida_rt, &iter, 0) {
    void *leaf = rcu_dereference_raw(*slot);
    // Inline leaves own no memory.
    if (!radix_tree_exception(leaf))
      kfree(leaf);
    radix_tree_iter_delete(&ida->ida_rt, &iter, slot);
  }
}

int ida_simple_get(ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask) {
  BUG_ON(static_cast<int>(start) < 0);
  BUG_ON(static_cast<int>(end) < 0);
  unsigned int max_id;
  if (end == 0) {
    // No upper bound: a non-negative int never exceeds this.
    max_id = 0x80000000u;
  } else {
    BUG_ON(end < start);
    max_id = end - 1;
  }

  // Stocking happens outside the guard, so the spare may be gone by the time interrupts are
  // masked; -EAGAIN then repeats both steps.
  for (;;) {
    if (!ida_pre_get(ida, gfp_mask))
      return -ENOMEM;
    int id, ret;
    {
      irq_save_guard guard;
      ret = ida_get_new_above(ida, static_cast<int>(start), &id);
      if (!ret) {
        // ida_get_new_above is given no upper limit. With ids 0 to 3 taken, start 0 and end 4, it
        // returns 4, above max_id 3, so that id is given back.
        if (static_cast<unsigned>(id) > max_id) {
          ida_remove(ida, id);
          ret = -ENOSPC;
        } else {
          ret = id;
        }
      }
    }
    if (ret != -EAGAIN)
      return ret;
  }
}

void ida_simple_remove(ida *ida, unsigned int id) {
  BUG_ON(static_cast<int>(id) < 0);
  irq_save_guard guard;
  ida_remove(ida, static_cast<int>(id));
}

}  // namespace zavik

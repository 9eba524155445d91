// Radix trees: a map from a 32-bit index to a pointer-sized entry through
// 64-way nodes, with three tag bits per entry summarised up the tree. One
// writer at a time (the user's lock); readers may walk without locks under
// RCU, since nodes are freed only after a grace period and a node cut out of
// the tree is left holding the retry entry.
//
// Entries (low two bits): 00 an item (a pointer, 4-byte aligned), 10 an
// exceptional entry (a value, the user's data shifted left by 2), 01 an
// internal entry: a node pointer + 1, or the retry entry (1 alone).
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr uintptr_t RADIX_TREE_ENTRY_MASK = 3;
inline constexpr uintptr_t RADIX_TREE_INTERNAL_NODE = 1;
inline constexpr uintptr_t RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
inline constexpr unsigned RADIX_TREE_EXCEPTIONAL_SHIFT = 2;
#define RADIX_TREE_RETRY (reinterpret_cast<void *>(::zavik::RADIX_TREE_INTERNAL_NODE))

inline constexpr unsigned RADIX_TREE_MAP_SHIFT = 6;
inline constexpr unsigned RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
inline constexpr unsigned RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
inline constexpr unsigned RADIX_TREE_MAX_TAGS = 3;
inline constexpr unsigned RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
inline constexpr unsigned RADIX_TREE_INDEX_BITS = 32;
inline constexpr unsigned RADIX_TREE_MAX_PATH = 6;  // ceil(32 / 6) levels

// Nodes a preloaded insert may need: two full paths less the shared top.
inline constexpr unsigned RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

// The root's flags word: bits 0-24 the node allocation flags, bit 25 "this
// tree is an IDR or IDA", bits 26-28 the root tags.
inline constexpr unsigned ROOT_IS_IDR_SHIFT = 25;
inline constexpr gfp_t ROOT_IS_IDR = 1u << ROOT_IS_IDR_SHIFT;
inline constexpr unsigned ROOT_TAG_SHIFT = 26;

inline bool radix_tree_is_internal_node(const void *ptr) {
  return (reinterpret_cast<uintptr_t>(ptr) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
inline bool radix_tree_exceptional_entry(const void *arg) {
  return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// An exceptional or internal entry: not a plain item.
inline bool radix_tree_exception(const void *arg) {
  return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_ENTRY_MASK;
}
// The entry read from a slot was the retry entry or another internal entry:
// a lock-free reader must look again.
inline bool radix_tree_deref_retry(const void *arg) {
  return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_INTERNAL_NODE;
}

struct radix_tree_root;

struct radix_tree_node {
  u8 shift;        // index bits below this node's slots
  u8 offset;       // slot number in the parent
  u8 count;        // occupied slots (IDR: allocated slots)
  u8 exceptional;  // slots holding exceptional entries
  radix_tree_node *parent;
  radix_tree_root *root;
  union {
    list_head private_list;  // for the tree's user
    ::zavik::rcu_head rcu_head;  // while waiting to be freed
  };
  void *slots[RADIX_TREE_MAP_SIZE];
  u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(radix_tree_node) == 300, "node cache objects are 300 bytes");
#endif

struct radix_tree_root {
  gfp_t gfp_mask;
  void *rnode;  // NULL, the single entry of index 0, or the top node (internal)
};

#define RADIX_TREE_INIT(mask) {(mask), nullptr}
#define RADIX_TREE(name, mask) ::zavik::radix_tree_root name = RADIX_TREE_INIT(mask)

inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask) {
  root->gfp_mask = mask;
  root->rnode = nullptr;
}

inline bool radix_tree_empty(const radix_tree_root *root) { return root->rnode == nullptr; }

// Iteration cursor: the chunk of slots [index, next_index) of node (NULL when
// the chunk is the root pointer); tags holds a tagged walk's bits, bit 0 for
// the current slot.
struct radix_tree_iter {
  u32 index;
  u32 next_index;
  u32 tags;
  radix_tree_node *node;
};

// Walk flags: the low four bits name the tag.
inline constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0x0f;
inline constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x10;
inline constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x20;

// Called for a node whose slots a replacement or shrink changed.
using radix_tree_update_node_t = void (*)(radix_tree_node *node, void *priv);

// Set-up and the per-processor reserve of nodes.
void radix_tree_init();
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);
int __radix_tree_preload(gfp_t gfp_mask, unsigned nr);
// The reserve is per processor and used without preemption; this system
// never preempts, so ending a preload section has nothing to undo.
inline void radix_tree_preload_end() {}
int radix_tree_cpu_dead(unsigned int cpu);

// Lookup.
void *__radix_tree_lookup(const radix_tree_root *root, u32 index, radix_tree_node **nodep,
                          void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, u32 index);
void **radix_tree_lookup_slot(const radix_tree_root *root, u32 index);

// Insertion. Only order 0 (one entry per index) is supported.
[[nodiscard]] int __radix_tree_create(radix_tree_root *root, u32 index, unsigned order,
                                      radix_tree_node **nodep, void ***slotp);
[[nodiscard]] int __radix_tree_insert(radix_tree_root *root, u32 index, unsigned order, void *item);
[[nodiscard]] inline int radix_tree_insert(radix_tree_root *root, u32 index, void *entry) {
  return __radix_tree_insert(root, index, 0, entry);
}

// Replacement and deletion.
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *priv);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot,
                             void *item);
void *radix_tree_delete_item(radix_tree_root *root, u32 index, void *item);
void *radix_tree_delete(radix_tree_root *root, u32 index);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);
bool __radix_tree_delete_node(radix_tree_root *root, radix_tree_node *node,
                              radix_tree_update_node_t update_node, void *priv);
void radix_tree_clear_tags(radix_tree_root *root, radix_tree_node *node, void **slot);

// Tags.
void *radix_tree_tag_set(radix_tree_root *root, u32 index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, u32 index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, u32 index, unsigned int tag);
inline bool radix_tree_tagged(const radix_tree_root *root, unsigned int tag) {
  return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT));
}
void radix_tree_iter_tag_set(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);

// Iteration: the next run of slots at or after iter->next_index.
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);

// Gang lookups: up to max_items results from first_index on; the count stored.
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, u32 first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(const radix_tree_root *root, void ***results, u32 *indices,
                                         u32 first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, u32 first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             u32 first_index, unsigned int max_items,
                                             unsigned int tag);

inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
inline void *radix_tree_deref_slot_protected(void **slot) { return *slot; }

inline void **radix_tree_iter_init(radix_tree_iter *iter, u32 start) {
  // index 0 with next_index start: a chunk search at start, and a wrap past
  // 0xffffffff is told apart from the first search by a non-zero index.
  iter->index = 0;
  iter->next_index = start;
  return nullptr;
}

// The tree changed under a lock-free walk: look the current index up again.
inline void **radix_tree_iter_retry(radix_tree_iter *iter) {
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

// A contiguous chunk lookup of one index; the slot or NULL.
inline void **radix_tree_iter_lookup(const radix_tree_root *root, radix_tree_iter *iter, u32 index) {
  radix_tree_iter_init(iter, index);
  return radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG);
}

inline long radix_tree_chunk_size(const radix_tree_iter *iter) {
  return static_cast<long>(iter->next_index - iter->index);
}

// The next slot of the current chunk, or NULL when the chunk is used up.
__always_inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tags >>= 1;
    if (unlikely(!iter->tags))
      return nullptr;
    if (likely(iter->tags & 1u)) {
      iter->index++;
      return slot + 1;
    }
    if (!(flags & RADIX_TREE_ITER_CONTIG)) {
      unsigned offset = static_cast<unsigned>(__builtin_ctz(iter->tags));
      iter->tags >>= offset++;
      iter->index += offset;
      return slot + offset;
    }
  } else {
    long count = radix_tree_chunk_size(iter);
    while (--count > 0) {
      slot++;
      iter->index++;
      if (likely(*slot))
        return slot;
      if (flags & RADIX_TREE_ITER_CONTIG) {
        // A hole ends a contiguous walk: no further chunk either.
        iter->next_index = 0;
        break;
      }
    }
  }
  return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                    \
  for (slot = ::zavik::radix_tree_iter_init(iter, start);                                    \
       slot || (slot = ::zavik::radix_tree_next_chunk(root, iter, 0));                       \
       slot = ::zavik::radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                        \
  for (slot = ::zavik::radix_tree_iter_init(iter, start);                                          \
       slot || (slot = ::zavik::radix_tree_next_chunk(root, iter, ::zavik::RADIX_TREE_ITER_CONTIG)); \
       slot = ::zavik::radix_tree_next_slot(slot, iter, ::zavik::RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                   \
  for (slot = ::zavik::radix_tree_iter_init(iter, start);                                          \
       slot || (slot = ::zavik::radix_tree_next_chunk(root, iter,                                  \
                                                      ::zavik::RADIX_TREE_ITER_TAGGED | (tag)));   \
       slot = ::zavik::radix_tree_next_slot(slot, iter, ::zavik::RADIX_TREE_ITER_TAGGED | (tag)))

}  // namespace zavik

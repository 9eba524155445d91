// Radix tree: growth and shrinking, insertion, deletion, tags, chunked
// iteration, the node reserve, and the free-slot search of IDR trees.
//
// Writers are serialised by the tree's user. Every store that a lock-free
// reader can follow (a slot, the root pointer) is made with the new target
// fully initialised; nodes leave the tree through call_rcu.
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/preempt.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Nodes a completely full tree of each height needs: 1 + 64 + ... + 64^(h-1).
constexpr u32 height_to_maxnodes[RADIX_TREE_MAX_PATH + 1] = {0,      1,        65,        4161,
                                                             266305, 17043521, 1090785345};

kmem_cache *radix_tree_node_cachep;

// The processor's reserve: nodes chained through their parent field.
struct preload_reserve {
  unsigned nr;
  radix_tree_node *nodes;
};
DEFINE_PER_CPU(preload_reserve, radix_tree_preloads);

// Once-warnings at fixed sites of this file.
#define RT_WARN_ONCE(cond, line) WARN_ON_ONCE_AT("lib/radix-tree", line, cond)

inline radix_tree_node *entry_to_node(void *ptr) {
  return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(ptr) & ~RADIX_TREE_INTERNAL_NODE);
}
inline void *node_to_entry(radix_tree_node *node) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(node) | RADIX_TREE_INTERNAL_NODE);
}

inline bool is_idr(const radix_tree_root *root) { return root->gfp_mask & ROOT_IS_IDR; }
inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->gfp_mask & __GFP_BITS_MASK; }

inline void tag_set(radix_tree_node *node, unsigned tag, unsigned offset) {
  node->tags[tag][offset / 32] |= 1u << (offset % 32);
}
inline void tag_clear(radix_tree_node *node, unsigned tag, unsigned offset) {
  node->tags[tag][offset / 32] &= ~(1u << (offset % 32));
}
inline bool tag_get(const radix_tree_node *node, unsigned tag, unsigned offset) {
  return (node->tags[tag][offset / 32] >> (offset % 32)) & 1;
}
inline void all_tag_set(radix_tree_node *node, unsigned tag) {
  for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
    node->tags[tag][i] = ~0u;
}
inline bool any_tag_set(const radix_tree_node *node, unsigned tag) {
  for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
    if (node->tags[tag][i])
      return true;
  return false;
}

inline void root_tag_set(radix_tree_root *root, unsigned tag) { root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT); }
inline void root_tag_clear(radix_tree_root *root, unsigned tag) {
  root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(radix_tree_root *root) { root->gfp_mask &= (1u << ROOT_TAG_SHIFT) - 1; }
inline bool root_tag_get(const radix_tree_root *root, unsigned tag) {
  return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT));
}
inline unsigned root_tags_get(const radix_tree_root *root) { return root->gfp_mask >> ROOT_TAG_SHIFT; }

inline bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node, unsigned tag,
                         unsigned offset) {
  return node ? tag_get(node, tag, offset) : root_tag_get(root, tag);
}

// The first set tag bit at or after offset; RADIX_TREE_MAP_SIZE when none.
unsigned find_next_tag(const radix_tree_node *node, unsigned tag, unsigned offset) {
  while (offset < RADIX_TREE_MAP_SIZE) {
    u32 w = node->tags[tag][offset / 32] >> (offset % 32);
    if (w)
      return offset + static_cast<unsigned>(__builtin_ctz(w));
    offset = (offset + 32) & ~31u;
  }
  return RADIX_TREE_MAP_SIZE;
}

// The largest index below a node of this shift: (64 << shift) - 1 in 32 bits.
inline u32 shift_maxindex(unsigned shift) {
  return static_cast<u32>((static_cast<u64>(RADIX_TREE_MAP_SIZE) << shift) - 1);
}
inline u32 node_maxindex(const radix_tree_node *node) { return shift_maxindex(node->shift); }

// The first index of slot offset of node, given an index inside node.
inline u32 next_index(u32 index, const radix_tree_node *node, unsigned offset) {
  return (index & ~node_maxindex(node)) + (static_cast<u32>(offset) << node->shift);
}

inline unsigned get_slot_offset(const radix_tree_node *parent, void **slot) {
  return static_cast<unsigned>(slot - parent->slots);
}

// Reads the root: the entry in *nodep, the reach in *maxindex; returns the
// top node's shift + 6 (0 without a node).
unsigned radix_tree_load_root(const radix_tree_root *root, void **nodep, u32 *maxindex) {
  void *node = rcu_dereference(root->rnode);
  *nodep = node;
  if (likely(radix_tree_is_internal_node(node))) {
    radix_tree_node *n = entry_to_node(node);
    *maxindex = node_maxindex(n);
    return n->shift + RADIX_TREE_MAP_SHIFT;
  }
  *maxindex = 0;
  return 0;
}

inline unsigned radix_tree_descend(const radix_tree_node *parent, void **nodep, u32 index) {
  unsigned offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
  *nodep = rcu_dereference(parent->slots[offset]);
  return offset;
}

radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, radix_tree_node *parent, radix_tree_root *root,
                                       unsigned shift, unsigned offset, unsigned count,
                                       unsigned exceptional) {
  radix_tree_node *ret = nullptr;

  // Callers that cannot sleep and are not in interrupt context may have
  // preloaded; try the cache first anyway (for those that did not), then
  // the reserve. Interrupt context never touches the reserve.
  if (!(gfp_mask & __GFP_DIRECT_RECLAIM) && !in_interrupt()) {
    ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN));
    if (!ret) {
      preload_reserve *rtp = this_cpu_ptr(&radix_tree_preloads);
      if (rtp->nr) {
        ret = rtp->nodes;
        rtp->nodes = ret->parent;
        rtp->nr--;
      }
    }
  } else {
    ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
  }
  if (ret) {
    ret->shift = static_cast<u8>(shift);
    ret->offset = static_cast<u8>(offset);
    ret->count = static_cast<u8>(count);
    ret->exceptional = static_cast<u8>(exceptional);
    ret->parent = parent;
    ret->root = root;
  }
  return ret;
}

// Returns a node to the cache in the constructor's state.
void radix_tree_node_rcu_free(rcu_head *head) {
  radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
  memset(node->slots, 0, sizeof(node->slots));
  memset(node->tags, 0, sizeof(node->tags));
  node->shift = node->offset = node->count = node->exceptional = 0;
  node->parent = nullptr;
  node->root = nullptr;
  INIT_LIST_HEAD(&node->private_list);
  kmem_cache_free(radix_tree_node_cachep, node);
}

inline void radix_tree_node_free(radix_tree_node *node) { call_rcu(&node->rcu_head, radix_tree_node_rcu_free); }

void radix_tree_node_ctor(void *arg) {
  auto *node = static_cast<radix_tree_node *>(arg);
  memset(node, 0, sizeof(*node));
  INIT_LIST_HEAD(&node->private_list);
}

// Grows the tree until it reaches index. shift is the current top's
// shift + 6; returns the new one, or -ENOMEM.
int radix_tree_extend(radix_tree_root *root, gfp_t gfp, u32 index, unsigned shift) {
  unsigned maxshift = shift;
  while (index > shift_maxindex(maxshift))
    maxshift += RADIX_TREE_MAP_SHIFT;

  void *entry = rcu_dereference_protected(root->rnode, true);
  // An empty tree (for an IDR: one with room) only needs the shift.
  if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
    return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);

  do {
    radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
    if (!node)
      return -ENOMEM;

    if (is_idr(root)) {
      // The new slots are free; slot 0 is only when the old tree had room.
      all_tag_set(node, IDR_FREE);
      if (!root_tag_get(root, IDR_FREE)) {
        tag_clear(node, IDR_FREE, 0);
        root_tag_set(root, IDR_FREE);
      }
    } else {
      // The old top's summary moves into slot 0.
      for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (root_tag_get(root, tag))
          tag_set(node, tag, 0);
    }

    BUG_ON(shift > RADIX_TREE_INDEX_BITS);
    if (radix_tree_is_internal_node(entry))
      entry_to_node(entry)->parent = node;
    else if (radix_tree_exceptional_entry(entry))
      node->exceptional = 1;
    node->slots[0] = entry;
    entry = node_to_entry(node);
    rcu_assign_pointer(root->rnode, entry);
    shift += RADIX_TREE_MAP_SHIFT;
  } while (shift <= maxshift);
  return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Sets tag on the path upwards from slot offset of node until a level
// already has it.
void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset) {
  while (node) {
    if (tag_get(node, tag, offset))
      return;
    tag_set(node, tag, offset);
    offset = node->offset;
    node = node->parent;
  }
  if (!root_tag_get(root, tag))
    root_tag_set(root, tag);
}

// Clears tag upwards while the level has no other bit of it left.
void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned tag, unsigned offset) {
  while (node) {
    if (!tag_get(node, tag, offset))
      return;
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag))
      return;
    offset = node->offset;
    node = node->parent;
  }
  if (root_tag_get(root, tag))
    root_tag_clear(root, tag);
}

// Cuts off top nodes that only hold slot 0. Returns whether it shrank.
bool radix_tree_shrink(radix_tree_root *root, radix_tree_update_node_t update_node, void *priv) {
  bool shrunk = false;
  for (;;) {
    void *top = rcu_dereference_protected(root->rnode, true);
    if (!radix_tree_is_internal_node(top))
      break;
    radix_tree_node *node = entry_to_node(top);
    if (node->count != 1)
      break;
    void *child = node->slots[0];
    if (!child)
      break;
    // An item can only move into the root pointer from the bottom level,
    // where index 0 is the only one it can stand for.
    if (!radix_tree_is_internal_node(child) && node->shift)
      break;

    if (radix_tree_is_internal_node(child))
      entry_to_node(child)->parent = nullptr;

    rcu_assign_pointer(root->rnode, child);
    if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
      root_tag_clear(root, IDR_FREE);

    // A reader still inside the old top finds the retry entry in slot 0 and
    // starts again from the root; a child node stays valid as it is.
    node->count = 0;
    if (!radix_tree_is_internal_node(child)) {
      node->slots[0] = RADIX_TREE_RETRY;
      if (update_node)
        update_node(node, priv);
    }
    RT_WARN_ONCE(!list_empty(&node->private_list), 745);
    radix_tree_node_free(node);
    shrunk = true;
  }
  return shrunk;
}

// Frees node and its empty ancestors, then shrinks the tree when the walk
// stopped at the top. Returns whether a node was freed or the tree shrank.
bool delete_node(radix_tree_root *root, radix_tree_node *node, radix_tree_update_node_t update_node,
                 void *priv) {
  bool deleted = false;
  do {
    if (node->count) {
      if (node_to_entry(node) == rcu_dereference_protected(root->rnode, true))
        deleted |= radix_tree_shrink(root, update_node, priv);
      return deleted;
    }
    radix_tree_node *parent = node->parent;
    if (parent) {
      parent->slots[node->offset] = nullptr;
      parent->count--;
    } else {
      // The tree is empty now; an IDR's free tag stays (all ids are free).
      if (!is_idr(root))
        root_tag_clear_all(root);
      root->rnode = nullptr;
    }
    RT_WARN_ONCE(!list_empty(&node->private_list), 784);
    radix_tree_node_free(node);
    deleted = true;
    node = parent;
  } while (node);
  return deleted;
}

inline void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int exceptional) {
  if (node) {
    node->count = static_cast<u8>(node->count + count);
    node->exceptional = static_cast<u8>(node->exceptional + exceptional);
  }
  rcu_assign_pointer(*slot, item);
}

// Change of the slot's count when item replaces old. In an IDR a slot counts
// while its id is allocated (its free bit clear), whatever it holds.
int calculate_count(const radix_tree_root *root, const radix_tree_node *node, void **slot, void *item,
                    void *old) {
  if (is_idr(root)) {
    unsigned offset = node ? get_slot_offset(node, slot) : 0;
    if (!node_tag_get(root, node, IDR_FREE, offset))
      return 0;
    if (!old)
      return 1;
  }
  return !!item - !!old;
}

bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot) {
  void *old = rcu_dereference_raw(*slot);
  int exceptional = radix_tree_exceptional_entry(old) ? -1 : 0;
  unsigned offset = node ? get_slot_offset(node, slot) : 0;

  if (is_idr(root)) {
    node_tag_set(root, node, IDR_FREE, offset);
  } else {
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      node_tag_clear(root, node, tag, offset);
  }
  replace_slot(slot, nullptr, node, -1, exceptional);
  return node && delete_node(root, node, nullptr, nullptr);
}

void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned offset, unsigned tag) {
  if (!node) {
    iter->tags = 1;
    return;
  }
  unsigned tag_long = offset / 32;
  unsigned tag_bit = offset % 32;
  iter->tags = node->tags[tag][tag_long] >> tag_bit;
  // A chunk never spans two tag words: in the first word, take the second
  // word's bits above the rest and cut the chunk at 32 slots.
  if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
    if (tag_bit)
      iter->tags |= node->tags[tag][tag_long + 1] << (32 - tag_bit);
    iter->next_index = iter->index + 32;
  }
}

}  // namespace

// The IDA's spare leaf; freed with the processor's reserve.
DEFINE_PER_CPU(ida_bitmap *, ida_bitmap_spare);

int __radix_tree_preload(gfp_t gfp_mask, unsigned nr) {
  gfp_mask &= ~__GFP_ACCOUNT;
  preload_reserve *rtp = this_cpu_ptr(&radix_tree_preloads);
  while (rtp->nr < nr) {
    auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    if (!node)
      return -ENOMEM;
    // An interrupt may have filled the reserve while we slept.
    if (rtp->nr < nr) {
      node->parent = rtp->nodes;
      rtp->nodes = node;
      rtp->nr++;
    } else {
      kmem_cache_free(radix_tree_node_cachep, node);
    }
  }
  return 0;
}

int radix_tree_preload(gfp_t gfp_mask) {
  RT_WARN_ONCE(!(gfp_mask & __GFP_DIRECT_RECLAIM), 512);
  return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask) {
  if (gfp_mask & __GFP_DIRECT_RECLAIM)
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
  return 0;
}

int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order) {
  if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
    return 0;
  // 2^order entries: full subtrees of height h, six nodes for the path to
  // the old index-0 entry, 6 - h for the path to the new subtrees, less the
  // shared top.
  u32 nr_subtrees = 1u << order;
  unsigned height = 0;
  while (nr_subtrees > RADIX_TREE_MAP_SIZE) {
    nr_subtrees >>= RADIX_TREE_MAP_SHIFT;
    height++;
  }
  unsigned nr_nodes = height_to_maxnodes[height] * nr_subtrees + RADIX_TREE_PRELOAD_SIZE - height;
  return __radix_tree_preload(gfp_mask, nr_nodes);
}

void idr_preload(gfp_t gfp_mask) { (void)__radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE); }

int radix_tree_cpu_dead(unsigned int cpu) {
  preload_reserve *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
  while (rtp->nr) {
    radix_tree_node *node = rtp->nodes;
    rtp->nodes = node->parent;
    node->parent = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
    rtp->nr--;
  }
  kfree(per_cpu(ida_bitmap_spare, cpu));
  per_cpu(ida_bitmap_spare, cpu) = nullptr;
  return 0;
}

__init void radix_tree_init() {
  radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                             SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
  int ret = __cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr, radix_tree_cpu_dead,
                                false);
  if (unlikely(ret < 0))
    warn_slowpath_null("lib/radix-tree", 2298);
}

void *__radix_tree_lookup(const radix_tree_root *root, u32 index, radix_tree_node **nodep, void ***slotp) {
  radix_tree_node *parent;
  void **slot;
  void *node;
  u32 maxindex;

restart:
  parent = nullptr;
  slot = const_cast<void **>(&root->rnode);
  radix_tree_load_root(root, &node, &maxindex);
  if (index > maxindex)
    return nullptr;

  while (radix_tree_is_internal_node(node)) {
    if (node == RADIX_TREE_RETRY)
      goto restart;
    parent = entry_to_node(node);
    unsigned offset = radix_tree_descend(parent, &node, index);
    slot = parent->slots + offset;
  }

  if (nodep)
    *nodep = parent;
  if (slotp)
    *slotp = slot;
  return node;
}

void *radix_tree_lookup(const radix_tree_root *root, u32 index) {
  return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const radix_tree_root *root, u32 index) {
  void **slot;
  if (!__radix_tree_lookup(root, index, nullptr, &slot))
    return nullptr;
  return slot;
}

int __radix_tree_create(radix_tree_root *root, u32 index, unsigned order, radix_tree_node **nodep,
                        void ***slotp) {
  if (order)
    return -EINVAL;  // entries standing for several indices are not supported

  radix_tree_node *node = nullptr;
  void *child;
  void **slot = &root->rnode;
  u32 maxindex;
  unsigned offset = 0;
  gfp_t gfp = root_gfp_mask(root);

  unsigned shift = radix_tree_load_root(root, &child, &maxindex);
  if (index > maxindex) {
    int error = radix_tree_extend(root, gfp, index, shift);
    if (error < 0)
      return error;
    shift = static_cast<unsigned>(error);
    child = rcu_dereference_protected(root->rnode, true);
  }

  while (shift > order) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      // A missing node on the way: it is published empty and counted.
      child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
      if (!child)
        return -ENOMEM;
      child = node_to_entry(static_cast<radix_tree_node *>(child));
      rcu_assign_pointer(*slot, child);
      if (node)
        node->count++;
    } else if (!radix_tree_is_internal_node(child)) {
      break;
    }
    node = entry_to_node(child);
    offset = radix_tree_descend(node, &child, index);
    slot = &node->slots[offset];
  }

  if (nodep)
    *nodep = node;
  if (slotp)
    *slotp = slot;
  return 0;
}

int __radix_tree_insert(radix_tree_root *root, u32 index, unsigned order, void *item) {
  BUG_ON(radix_tree_is_internal_node(item));

  radix_tree_node *node;
  void **slot;
  int error = __radix_tree_create(root, index, order, &node, &slot);
  if (error)
    return error;

  if (*slot)
    return -EEXIST;
  rcu_assign_pointer(*slot, item);

  if (node) {
    unsigned offset = get_slot_offset(node, slot);
    node->count++;
    if (radix_tree_exceptional_entry(item))
      node->exceptional++;
    // A fresh slot carries no tag; one that does means the tags are corrupt.
    BUG_ON(tag_get(node, 0, offset));
    BUG_ON(tag_get(node, 1, offset));
    BUG_ON(tag_get(node, 2, offset));
  } else {
    BUG_ON(root_tags_get(root));
  }
  return 0;
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *priv) {
  void *old = rcu_dereference_raw(*slot);
  int exceptional = !!radix_tree_exceptional_entry(item) - !!radix_tree_exceptional_entry(old);
  int count = calculate_count(root, node, slot, item, old);

  if (RT_WARN_ONCE(radix_tree_is_internal_node(item), 1126))
    return;
  // Without the node its counts cannot be kept: only a replacement that
  // keeps them is allowed then (or one in the root pointer).
  RT_WARN_ONCE(!node && slot != &root->rnode && (count || exceptional), 1197);
  replace_slot(slot, item, node, count, exceptional);

  if (!node)
    return;
  if (update_node)
    update_node(node, priv);
  delete_node(root, node, update_node, priv);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item) {
  __radix_tree_replace(root, nullptr, slot, item, nullptr, nullptr);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item) {
  __radix_tree_replace(root, iter->node, slot, item, nullptr, nullptr);
}

bool __radix_tree_delete_node(radix_tree_root *root, radix_tree_node *node,
                              radix_tree_update_node_t update_node, void *priv) {
  return delete_node(root, node, update_node, priv);
}

void *radix_tree_delete_item(radix_tree_root *root, u32 index, void *item) {
  radix_tree_node *node = nullptr;
  void **slot = nullptr;
  void *entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!slot)
    return nullptr;
  if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
    return nullptr;
  if (item && entry != item)
    return nullptr;
  __radix_tree_delete(root, node, slot);
  return entry;
}

void *radix_tree_delete(radix_tree_root *root, u32 index) { return radix_tree_delete_item(root, index, nullptr); }

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot) {
  // A freed node or a shrink leaves the chunk stale: continue after it.
  if (__radix_tree_delete(root, iter->node, slot))
    iter->index = iter->next_index;
}

void radix_tree_clear_tags(radix_tree_root *root, radix_tree_node *node, void **slot) {
  if (node) {
    unsigned offset = get_slot_offset(node, slot);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      node_tag_clear(root, node, tag, offset);
  } else {
    root_tag_clear_all(root);
  }
}

void *radix_tree_tag_set(radix_tree_root *root, u32 index, unsigned int tag) {
  void *node;
  u32 maxindex;
  radix_tree_load_root(root, &node, &maxindex);
  BUG_ON(index > maxindex);

  while (radix_tree_is_internal_node(node)) {
    radix_tree_node *parent = entry_to_node(node);
    unsigned offset = radix_tree_descend(parent, &node, index);
    BUG_ON(!node);
    if (!tag_get(parent, tag, offset))
      tag_set(parent, tag, offset);
  }
  // Tagging an index that holds nothing would leave a tag without entry.
  BUG_ON(!node);
  if (!root_tag_get(root, tag))
    root_tag_set(root, tag);
  return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, u32 index, unsigned int tag) {
  void *node;
  u32 maxindex;
  radix_tree_load_root(root, &node, &maxindex);
  if (index > maxindex)
    return nullptr;

  radix_tree_node *parent = nullptr;
  unsigned offset = 0;
  while (radix_tree_is_internal_node(node)) {
    parent = entry_to_node(node);
    offset = radix_tree_descend(parent, &node, index);
  }
  if (node)
    node_tag_clear(root, parent, tag, offset);
  return node;
}

int radix_tree_tag_get(const radix_tree_root *root, u32 index, unsigned int tag) {
  if (!root_tag_get(root, tag))
    return 0;
  void *node;
  u32 maxindex;
  radix_tree_load_root(root, &node, &maxindex);
  if (index > maxindex)
    return 0;

  while (radix_tree_is_internal_node(node)) {
    radix_tree_node *parent = entry_to_node(node);
    unsigned offset = radix_tree_descend(parent, &node, index);
    if (!tag_get(parent, tag, offset))
      return 0;
    if (node == RADIX_TREE_RETRY)
      break;
  }
  return 1;
}

void radix_tree_iter_tag_set(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag) {
  node_tag_set(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag) {
  node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags) {
  unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
  radix_tree_node *node;
  void *child;
  u32 index, maxindex;
  unsigned offset;

  if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
    return nullptr;

  // next_index wraps to 0 only after a chunk that ended at 0xffffffff; the
  // very first search has index 0 as well.
  index = iter->next_index;
  if (!index && iter->index)
    return nullptr;

restart:
  radix_tree_load_root(root, &child, &maxindex);
  if (index > maxindex)
    return nullptr;
  if (!child)
    return nullptr;

  if (!radix_tree_is_internal_node(child)) {
    // A single entry in the root pointer.
    iter->index = index;
    iter->next_index = maxindex + 1;
    iter->tags = 1;
    iter->node = nullptr;
    return const_cast<void **>(&root->rnode);
  }

  do {
    node = entry_to_node(child);
    offset = radix_tree_descend(node, &child, index);

    if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
      // A hole: skip to the next slot that qualifies.
      if (flags & RADIX_TREE_ITER_CONTIG)
        return nullptr;
      if (flags & RADIX_TREE_ITER_TAGGED) {
        offset = find_next_tag(node, tag, offset + 1);
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (rcu_dereference_raw(node->slots[offset]))
            break;
      }
      index = next_index(index, node, offset);
      if (!index)  // wrapped past 0xffffffff
        return nullptr;
      if (offset == RADIX_TREE_MAP_SIZE)
        goto restart;
      child = rcu_dereference_raw(node->slots[offset]);
    }

    if (!child)
      goto restart;
    if (child == RADIX_TREE_RETRY)
      break;
  } while (radix_tree_is_internal_node(child));

  iter->index = (index & ~node_maxindex(node)) | (static_cast<u32>(offset) << node->shift);
  iter->next_index = (index | node_maxindex(node)) + 1;
  iter->node = node;
  if (flags & RADIX_TREE_ITER_TAGGED)
    set_iter_tags(iter, node, offset, tag);
  return node->slots + offset;
}

void **radix_tree_iter_resume(void **, radix_tree_iter *iter) {
  iter->index++;
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, u32 first_index,
                                    unsigned int max_items) {
  if (unlikely(!max_items))
    return 0;
  radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = rcu_dereference_raw(*slot);
    if (!results[ret])
      continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items)
      break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_slot(const radix_tree_root *root, void ***results, u32 *indices,
                                         u32 first_index, unsigned int max_items) {
  if (unlikely(!max_items))
    return 0;
  radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = slot;
    if (indices)
      indices[ret] = iter.index;
    if (++ret == max_items)
      break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, u32 first_index,
                                        unsigned int max_items, unsigned int tag) {
  if (unlikely(!max_items))
    return 0;
  radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = rcu_dereference_raw(*slot);
    if (!results[ret])
      continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items)
      break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             u32 first_index, unsigned int max_items, unsigned int tag) {
  if (unlikely(!max_items))
    return 0;
  radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = slot;
    if (++ret == max_items)
      break;
  }
  return ret;
}

void idr_destroy(idr *idr) {
  radix_tree_root *root = &idr->idr_rt;
  void *top = rcu_dereference_protected(root->rnode, true);
  if (radix_tree_is_internal_node(top)) {
    // Post-order over the nodes: into every node entry, back to the parent
    // after slot 63; each node leaves after a grace period.
    radix_tree_node *first = entry_to_node(top), *child = first;
    unsigned offset = 0;
    for (;;) {
      void *entry = child->slots[offset];
      if (radix_tree_is_internal_node(entry) && child->shift) {
        child = entry_to_node(entry);
        offset = 0;
        continue;
      }
      offset++;
      while (offset == RADIX_TREE_MAP_SIZE) {
        radix_tree_node *old = child;
        offset = child->offset + 1u;
        child = child->parent;
        RT_WARN_ONCE(!list_empty(&old->private_list), 889);
        radix_tree_node_free(old);
        if (old == first)
          goto done;
      }
    }
  }
done:
  root->rnode = nullptr;
  root_tag_set(root, IDR_FREE);
}

void **idr_get_free_cmn(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, u32 max_id) {
  radix_tree_node *node = nullptr;
  void *child;
  void **slot = &root->rnode;
  u32 maxindex, start = iter->next_index;
  unsigned shift, offset = 0;

grow:
  shift = radix_tree_load_root(root, &child, &maxindex);
  if (!root_tag_get(root, IDR_FREE)) {
    // Every id within reach is taken: only growth gives room.
    if (maxindex == 0xffffffffu)
      return ERR_PTR<void *>(-ENOSPC);
    start = max(start, maxindex + 1);
  }
  if (start > max_id)
    return ERR_PTR<void *>(-ENOSPC);

  if (start > maxindex) {
    int error = radix_tree_extend(root, gfp, start, shift);
    if (error < 0)
      return ERR_PTR<void *>(error);
    shift = static_cast<unsigned>(error);
    child = rcu_dereference_protected(root->rnode, true);
  }

  while (shift) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      // A missing node has every id free.
      radix_tree_node *n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
      if (!n)
        return ERR_PTR<void *>(-ENOMEM);
      all_tag_set(n, IDR_FREE);
      child = node_to_entry(n);
      rcu_assign_pointer(*slot, child);
      if (node)
        node->count++;
    } else if (!radix_tree_is_internal_node(child)) {
      break;
    }

    node = entry_to_node(child);
    offset = radix_tree_descend(node, &child, start);
    if (!tag_get(node, IDR_FREE, offset)) {
      offset = find_next_tag(node, IDR_FREE, offset + 1);
      start = next_index(start, node, offset);
      if (start > max_id || start == 0)
        return ERR_PTR<void *>(-ENOSPC);
      while (offset == RADIX_TREE_MAP_SIZE) {
        // This node is full: go on with the parent's next slot; its free bit
        // is not consulted, the descent below settles it.
        offset = node->offset + 1u;
        node = node->parent;
        if (!node)
          goto grow;
        shift = node->shift;
      }
      child = rcu_dereference_raw(node->slots[offset]);
    }
    slot = &node->slots[offset];
  }

  iter->index = start;
  if (node)
    iter->next_index = 1 + min(max_id, start | node_maxindex(node));
  else
    iter->next_index = 1;
  iter->node = node;
  set_iter_tags(iter, node, offset, IDR_FREE);
  return slot;
}

}  // namespace zavik

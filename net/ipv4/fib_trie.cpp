// The IPv4 routing tables: a level-compressed trie on the destination key
// whose leaves carry the routes (aliases) of every prefix that ends there.
// Lookups run under RCU without locks; writers hold RTNL, build a new node
// completely before one pointer store publishes it, and free replaced nodes
// after a grace period.
#include <net/ip_fib.h>

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/netlink.h>

#include "fib_trie.h"

namespace zavik {

namespace {

// Size of a node with n child slots. The struct ends in a variable-length array of child pointers,
// so the header offset and the slots are added by hand. A leaf has no children and takes the
// one-slot size.
constexpr size_t TNODE_SIZE(size_t n) { return offsetof(tnode, kv) + offsetof(key_vector, tnode) + n * sizeof(key_vector *); }
constexpr size_t LEAF_SIZE = TNODE_SIZE(1);

// Percentages that should_inflate and should_halve compare against. The gap between growing at 50
// and shrinking at 25 keeps a node from flipping between two sizes on each insert and delete. The
// root-level pair is lower, so the top node is kept larger and lookups stay shallow.
constexpr int inflate_threshold = 50, halve_threshold = 25;
constexpr int inflate_threshold_root = 30, halve_threshold_root = 15;
// Upper bound on how many doublings or halvings one resize call applies to one node.
constexpr int MAX_WORK = 10;
constexpr size_t SYNC_PAGES = 128;  // 512 KiB of freed nodes, then a grace period

kmem_cache *fn_alias_kmem;
kmem_cache *trie_leaf_kmem;
// Bytes of nodes handed to RCU by tnode_free since it last waited for a grace period. Single
// leaves and collapsed nodes go through node_free and are not counted.
size_t tnode_free_size;

inline void node_set_parent(key_vector *n, key_vector *tp) {
  if (n)
    rcu_assign_pointer(tn_info(n)->parent, tp);
}
// Plain store, for a node that readers cannot reach yet; node_set_parent is the variant for nodes
// that are already published.
inline void NODE_INIT_PARENT(key_vector *n, key_vector *p) { tn_info(n)->parent = p; }

// 2^bits with bit 0 cleared, so that a 32-bit node counts 0 and a leaf 0.
inline unsigned long child_length(const key_vector *tn) { return (1ul << tn->bits) & ~1ul; }

inline void alias_free_rcu(rcu_head *head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }
inline void alias_free_mem_rcu(fib_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

// Picks the allocator from the node itself: zero bits means a leaf from the slab cache, otherwise
// the size decides. The size test must stay the same as the one in tnode_alloc, or memory would go
// back to the wrong allocator.
void node_free_rcu(rcu_head *head) {
  tnode *n = container_of(head, tnode, rcu);
  if (!n->kv[0].bits)
    kmem_cache_free(trie_leaf_kmem, n);
  else if (TNODE_SIZE(1ul << n->kv[0].bits) <= PAGE_SIZE)
    kfree(n);
  else
    vfree(n);
}
inline void node_free(key_vector *n) { call_rcu(&tn_info(n)->rcu, node_free_rcu); }

tnode *tnode_alloc(int bits) {
  // A node of 30 bits or more would not fit the address space's child array.
  if (bits >= 30)
    return nullptr;
  size_t size = TNODE_SIZE(1ul << bits);
  if (size <= PAGE_SIZE)
    return static_cast<tnode *>(kzalloc(size, GFP_KERNEL));
  // Both allocators return zeroed memory. The nodes rely on that: child slots start as NULL, and
  // rcu.next starts as an empty free list.
  return static_cast<tnode *>(vzalloc(size));
}

// empty_children can wrap to 0 when it counts 2^32 empty slots. full_children then serves as the
// carry, and empty_child_dec takes the carry back before it decrements.
inline void empty_child_inc(key_vector *n) {
  if (!++tn_info(n)->empty_children)
    ++tn_info(n)->full_children;
}
inline void empty_child_dec(key_vector *n) {
  if (!tn_info(n)->empty_children)
    tn_info(n)->full_children--;
  tn_info(n)->empty_children--;
}

key_vector *leaf_new(t_key key, fib_alias *fa) {
  auto *kv = static_cast<tnode *>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
  if (!kv)
    return nullptr;
  kv->rcu.next = nullptr;
  kv->empty_children = kv->full_children = 0;
  kv->parent = nullptr;
  key_vector *l = kv->kv;
  l->key = key;
  l->pos = 0;
  l->bits = 0;
  // A suffix length is 32 minus the prefix length, so a /24 route has fa_slen 8. A leaf's slen is
  // the largest among its aliases, which for a new leaf is its only one.
  l->slen = fa->fa_slen;
  INIT_HLIST_HEAD(&l->leaf);
  hlist_add_head(&fa->fa_list, &l->leaf);
  return l;
}

// Builds an unpublished internal node that indexes its children with the bits pos to pos + bits -
// 1 of the key. All slots are empty and the parent is not set; the caller must do that before
// publishing the node.
key_vector *tnode_new(t_key key, int pos, int bits) {
  unsigned int shift = pos + bits;
  tnode *tnode_ = tnode_alloc(bits);
  if (!tnode_)
    return nullptr;
  // With 32 bits the count of empty slots does not fit in 32 bits, so it is stored as 0 with the
  // carry in full_children.
  if (bits == KEYLENGTH)
    tnode_->full_children = 1;
  else
    tnode_->empty_children = 1u << bits;
  key_vector *tn = tnode_->kv;
  // Keeps only the bits above the node's index. With pos 8 and bits 4, shift is 12 and key
  // 0x0a010203 becomes 0x0a010000. A shift by 32 is undefined in C++, so that case sets 0
  // directly.
  tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
  tn->pos = static_cast<u8>(pos);
  tn->bits = static_cast<u8>(bits);
  // The smallest slen a node may have is its own pos; put_child raises it as children with longer
  // suffixes arrive.
  tn->slen = static_cast<u8>(pos);
  return tn;
}

// A child is full when it is an internal node using the bits right below n.
inline bool tnode_full(const key_vector *tn, const key_vector *n) {
  return n && (n->pos + n->bits == tn->pos) && IS_TNODE(n);
}

// Stores a child and keeps the node's bookkeeping in step: the empty and full counters that drive
// resizing, and slen. It only ever raises slen; lowering it after a removal is up to
// update_suffix.
void put_child(key_vector *tn, unsigned long i, key_vector *n) {
  key_vector *chi = get_child(tn, i);
  BUG_ON(i >= child_length(tn));
  if (!n && chi)
    empty_child_inc(tn);
  if (n && !chi)
    empty_child_dec(tn);
  bool wasfull = tnode_full(tn, chi), isfull = tnode_full(tn, n);
  if (wasfull && !isfull)
    tn_info(tn)->full_children--;
  else if (!wasfull && isfull)
    tn_info(tn)->full_children++;
  if (n && tn->slen < n->slen)
    tn->slen = n->slen;
  // Comes last, so that a reader who finds n through tn was preceded by the raised slen and by
  // everything written into n.
  rcu_assign_pointer(tn->tnode[i], n);
}

// The trie head has one slot and no counters to maintain, so it gets a bare pointer store instead
// of put_child.
void put_child_root(key_vector *tp, t_key key, key_vector *n) {
  if (IS_TRIE(tp))
    rcu_assign_pointer(tp->tnode[0], n);
  else
    put_child(tp, get_index(key, tp), n);
}

void update_children(key_vector *tn) {
  for (unsigned long i = child_length(tn); i;) {
    key_vector *inode = get_child(tn, --i);
    if (!inode)
      continue;
    // A child that already points at tn was built for it: its own children
    // still point at the old nodes.
    if (node_parent(inode) == tn)
      update_children(inode);
    else
      node_set_parent(inode, tn);
  }
}

// Starts an empty list of nodes chained through rcu.next. It is needed before a node is reused as
// a list head, because an earlier inflate or halve may have left a chain there.
inline void tnode_free_init(key_vector *tn) { tn_info(tn)->rcu.next = nullptr; }
inline void tnode_free_append(key_vector *tn, key_vector *n) {
  tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
  tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

// Frees tn and its list after a grace period; after 512 KiB the writer
// waits for one, so that a burst of changes cannot pin unbounded memory.
void tnode_free(key_vector *tn) {
  rcu_head *head = &tn_info(tn)->rcu;
  while (head) {
    // Must be read before call_rcu, which takes over the rcu_head and its next pointer.
    rcu_head *next = head->next;
    tnode *t = container_of(head, tnode, rcu);
    tnode_free_size += TNODE_SIZE(1ul << t->kv[0].bits);
    call_rcu(head, node_free_rcu);
    head = next;
  }
  if (tnode_free_size >= PAGE_SIZE * SYNC_PAGES) {
    tnode_free_size = 0;
    // This sleeps, so callers of anything that can resize the trie must be in a context where
    // sleeping is allowed.
    synchronize_rcu();
  }
}

key_vector *resize(trie *t, key_vector *tn);

// Swaps a finished node in for oldtnode. The single store in put_child_root makes it visible.
// Surviving children still point up at oldtnode until update_children has run, so oldtnode may be
// freed only after that. Returns the parent, which is unchanged.
key_vector *replace(trie *t, key_vector *oldtnode, key_vector *tn) {
  key_vector *tp = node_parent(oldtnode);
  NODE_INIT_PARENT(tn, tp);
  put_child_root(tp, tn->key, tn);
  update_children(tn);
  tnode_free(oldtnode);
  // The new layout may have made some children worth resizing. resize returns the parent of the
  // node it was given, which is tn again, so the loop goes on over the same node.
  for (unsigned long i = child_length(tn); i;) {
    key_vector *inode = get_child(tn, --i);
    if (tnode_full(tn, inode))
      tn = resize(t, inode);
  }
  return tp;
}

// Doubles a node by taking in one more key bit below its old index. Each old slot i becomes slots
// 2i and 2i + 1. Returns the parent, or NULL if memory ran out, in which case the old node is
// still in place and untouched.
key_vector *inflate(trie *t, key_vector *oldtnode) {
  key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
  if (!tn)
    return nullptr;
  tnode_free_init(oldtnode);
  // The bit that the doubled node newly indexes; in a full child it is the topmost index bit.
  t_key m = 1u << tn->pos;
  for (unsigned long i = child_length(oldtnode); i;) {
    key_vector *inode = get_child(oldtnode, --i);
    if (!inode)
      continue;
    // A leaf, or a node that skips bits, has one fixed value in the new bit, so it moves as a
    // whole to the single slot its key selects.
    if (!tnode_full(oldtnode, inode)) {
      put_child(tn, get_index(inode->key, tn), inode);
      continue;
    }
    // The full child is dissolved below, so it goes on the old node's list and is freed together
    // with it by replace. On failure this list is simply left unused.
    tnode_free_append(oldtnode, inode);
    // A full child with one index bit would have no bits left after the split; its two children
    // move straight into the new node.
    if (inode->bits == 1) {
      put_child(tn, 2 * i + 1, get_child(inode, 1));
      put_child(tn, 2 * i, get_child(inode, 0));
      continue;
    }
    // Split the full child in two: the upper half of each pair of ranges
    // has the new node's bit set.
    key_vector *node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
    if (!node1)
      goto nomem;
    {
      key_vector *node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
      // Queued before node0 is checked, so that the nomem path finds node1 on the list of tn and
      // frees it as well.
      tnode_free_append(tn, node1);
      if (!node0)
        goto nomem;
      tnode_free_append(tn, node0);
      // The upper half of inode's children goes to node1 and the lower half to node0. With 4
      // children, k starts at 4 and j at 2: slots 3 and 1 go to index 1 of node1 and node0, then
      // slots 2 and 0 to index 0. Child counts are even, and two steps per pass always fit unless
      // j starts at 1, which the bits == 1 case above rules out.
      for (unsigned long k = child_length(inode), j = k / 2; j;) {
        put_child(node1, --j, get_child(inode, --k));
        put_child(node0, j, get_child(inode, j));
        put_child(node1, --j, get_child(inode, --k));
        put_child(node0, j, get_child(inode, j));
      }
      // The parent of a new node is set to tn here, which is how update_children recognises it and
      // descends into it.
      NODE_INIT_PARENT(node1, tn);
      NODE_INIT_PARENT(node0, tn);
      put_child(tn, 2 * i + 1, node1);
      put_child(tn, 2 * i, node0);
    }
  }
  return replace(t, oldtnode, tn);
nomem:
  // The new nodes were never published: free them now, grace period or not.
  for (rcu_head *h = &tn_info(tn)->rcu; h;) {
    rcu_head *next = h->next;
    node_free_rcu(h);
    h = next;
  }
  return nullptr;
}

// Shrinks a node to half by dropping its lowest index bit. Slots 2i and 2i + 1 merge into slot i,
// so the pair 6 and 7 ends up in slot 3. Returns the parent, or NULL on allocation failure with
// the old node still in place.
key_vector *halve(trie *t, key_vector *oldtnode) {
  key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
  if (!tn)
    return nullptr;
  tnode_free_init(oldtnode);
  tnode_free_init(tn);
  for (unsigned long i = child_length(oldtnode); i;) {
    key_vector *node1 = get_child(oldtnode, --i);
    key_vector *node0 = get_child(oldtnode, --i);
    // With at most one child in the pair no extra node is needed; the survivor, or NULL, takes the
    // merged slot.
    if (!node1 || !node0) {
      put_child(tn, i / 2, node1 ? node1 : node0);
      continue;
    }
    // Both slots are used, so a 1-bit node at the dropped position tells the two children apart.
    key_vector *inode = tnode_new(node0->key, oldtnode->pos, 1);
    if (!inode) {
      for (rcu_head *h = &tn_info(tn)->rcu; h;) {
        rcu_head *next = h->next;
        node_free_rcu(h);
        h = next;
      }
      return nullptr;
    }
    tnode_free_append(tn, inode);
    put_child(inode, 1, node1);
    put_child(inode, 0, node0);
    NODE_INIT_PARENT(inode, tn);
    put_child(tn, i / 2, inode);
  }
  return replace(t, oldtnode, tn);
}

// Removes a node that has one child or none and hangs that child, or NULL, in its place. Readers
// still inside the old node keep a valid way down until the grace period ends.
key_vector *collapse(trie * /*t*/, key_vector *oldtnode) {
  key_vector *n = nullptr;
  for (unsigned long i = child_length(oldtnode); !n && i;)
    n = get_child(oldtnode, --i);
  key_vector *tp = node_parent(oldtnode);
  put_child_root(tp, oldtnode->key, n);
  node_set_parent(n, tp);
  node_free(oldtnode);
  return tp;
}

// Recomputes slen from the children and returns it. It is the one place where an internal node's
// slen can go down, and it never goes below pos.
u8 update_suffix(key_vector *tn) {
  u8 slen = tn->pos;
  // Only the child at index 0 can have a suffix of pos + bits or more, and it is looked at first.
  // Among the rest pos + bits - 1 is the limit, so once that is reached no later child can raise
  // the value.
  u8 slen_max = static_cast<u8>(min<int>(tn->pos + tn->bits - 1, tn->slen));
  // Children with a suffix longer than what was seen so far can only sit
  // at indexes aligned to a larger stride, so the scan skips the rest.
  for (u64 i = 0, stride = 2; i < child_length(tn); i += stride) {
    key_vector *n = get_child(tn, static_cast<unsigned long>(i));
    if (!n || n->slen <= slen)
      continue;
    // Example with pos 8 and bits 4: a child at index 4 with slen 10 raises stride from 2 to 8 and
    // rounds i down to 0, so the next index tried is 8. A suffix of 11 needs the low three index
    // bits to be zero, which leaves only 0 and 8.
    stride <<= (n->slen - slen);
    slen = n->slen;
    i &= ~(stride - 1);
    if (slen >= slen_max)
      break;
  }
  tn->slen = slen;
  return slen;
}

// Full children count twice, because doubling the node dissolves them and removes a level. With 8
// slots below the root level the threshold is 400, so used must reach 8: 5 children, 3 of them
// full, are enough. Directly under the trie head the threshold is 240 and used of 5 suffices. With
// pos at 0 there is no bit left to take in.
bool should_inflate(const key_vector *tp, const key_vector *tn) {
  unsigned long used = child_length(tn);
  unsigned long threshold = used * (IS_TRIE(tp) ? inflate_threshold_root : inflate_threshold);
  used -= tn_info(const_cast<key_vector *>(tn))->empty_children;
  used += tn_info(const_cast<key_vector *>(tn))->full_children;
  return used > 1 && tn->pos && (50 * used) >= threshold;
}

// With 16 slots the threshold is 400, so a node with 2 or 3 children is halved; directly under the
// trie head it is 240 and only 2 qualifies. A node with fewer than 2 children is left to
// should_collapse.
bool should_halve(const key_vector *tp, const key_vector *tn) {
  unsigned long used = child_length(tn);
  unsigned long threshold = used * (IS_TRIE(tp) ? halve_threshold_root : halve_threshold);
  used -= tn_info(const_cast<key_vector *>(tn))->empty_children;
  return used > 1 && tn->bits > 1 && (100 * used) < threshold;
}

bool should_collapse(const key_vector *tn) {
  unsigned long used = child_length(tn);
  used -= tn_info(const_cast<key_vector *>(tn))->empty_children;
  // Undoes the carry for a 32-bit node: with all slots empty, used is 2^32 and drops to 1 here.
  if (tn->bits == KEYLENGTH && tn_info(const_cast<key_vector *>(tn))->full_children)
    used -= 0xffffffffu;
  return used < 2;
}

// Brings one node to a suitable size and returns its parent, so that trie_rebalance can climb with
// it. The node passed in may be queued for freeing on return, so callers must go on from the
// result and not from tn.
key_vector *resize(trie *t, key_vector *tn) {
  key_vector *tp = node_parent(tn);
  // The slot stays valid throughout, since inflate and halve replace the node in the same slot of
  // the same parent.
  unsigned long cindex = get_index(tn->key, tp);
  int max_work = MAX_WORK;
  // A node whose parent does not point back at it means the trie is broken.
  BUG_ON(tn != get_child(tp, cindex));
  while (should_inflate(tp, tn) && max_work) {
    tp = inflate(t, tn);
    if (!tp)
      break;
    max_work--;
    tn = get_child(tp, cindex);
  }
  // After a failed inflate tp is NULL, so it is read again. Running out of memory only leaves the
  // trie less well shaped; lookups and later changes still work on it.
  tp = node_parent(tn);
  // A node that has just grown is not considered for shrinking in the same call.
  if (max_work != MAX_WORK)
    return tp;
  while (should_halve(tp, tn) && max_work) {
    tp = halve(t, tn);
    if (!tp)
      break;
    max_work--;
    tn = get_child(tp, cindex);
  }
  if (should_collapse(tn))
    return collapse(t, tn);
  return node_parent(tn);
}

// Lowers slen up the path after a suffix disappeared. The climb ends at the first node whose value
// does not change, as its parents cannot change either, and at the trie head, whose slen equals
// its pos.
void node_pull_suffix(key_vector *tn, u8 slen) {
  u8 node_slen = tn->slen;
  while (node_slen > tn->pos && node_slen > slen) {
    slen = update_suffix(tn);
    if (node_slen == slen)
      break;
    tn = node_parent(tn);
    node_slen = tn->slen;
  }
}

// Raises slen up the path for a new suffix. No root test is needed: the trie head has slen 32,
// which no suffix exceeds.
void node_push_suffix(key_vector *tn, u8 slen) {
  while (tn->slen < slen) {
    tn->slen = slen;
    tn = node_parent(tn);
  }
}

void trie_rebalance(trie *t, key_vector *tn) {
  while (!IS_TRIE(tn))
    tn = resize(t, tn);
}

// The leaf of key, with its parent in *tp; NULL (and the last node passed)
// when there is none.
key_vector *fib_find_node(trie *t, key_vector **tp, u32 key) {
  key_vector *pn, *n = t->kv;
  unsigned long index = 0;
  do {
    pn = n;
    n = get_child_rcu(n, index);
    if (!n)
      break;
    index = get_index(key, n);
    // An index with bits beyond the node's width means that key differs from the node's key in the
    // bits the path skipped, so key cannot be below this node. pn is then the place to insert it.
    if (index >> n->bits) {
      n = nullptr;
      break;
    }
  } while (IS_TNODE(n));
  *tp = pn;
  return n;
}

// The first alias in list order at which a route of (slen, tb_id, tos,
// prio) belongs.
fib_alias *fib_find_alias(hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id) {
  if (!fah)
    return nullptr;
  fib_alias *fa;
  // The list is sorted by suffix length ascending, then table id descending, tos descending and
  // priority ascending. With priorities 100 and 200 present, a search for 150 returns the alias
  // with 200, and the new route goes in front of it. NULL means that no alias of this suffix and
  // table comes after the new one.
  hlist_for_each_entry(fa, fah, fa_list) {
    if (fa->fa_slen < slen)
      continue;
    if (fa->fa_slen != slen)
      break;
    if (fa->tb_id > tb_id)
      continue;
    if (fa->tb_id != tb_id)
      break;
    if (fa->fa_tos > tos)
      continue;
    if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
      return fa;
  }
  return nullptr;
}

inline void hlist_replace(hlist_node *old, hlist_node *n) {
  n->next = old->next;
  n->pprev = old->pprev;
  if (n->next)
    n->next->pprev = &n->next;
  // The new element's own links are complete before this store, so a reader sees either the old
  // alias or the new one. The old one keeps its next pointer for readers still on it.
  rcu_assign_pointer(*n->pprev, n);
  old->pprev = nullptr;
}
// Unlinks n and keeps its forward link for a reader standing on it.
inline void hlist_del_keep(hlist_node *n) {
  __hlist_del(n);
  n->pprev = nullptr;
}

// Adds a leaf for a key that is not in the trie yet, below the tp that fib_find_node returned.
// Both allocations are made before the trie is touched, so a failure leaves it as it was, and
// new_fa still belongs to the caller.
int fib_insert_node(trie *t, key_vector *tp, fib_alias *new_fa, t_key key) {
  key_vector *l = leaf_new(key, new_fa);
  if (!l)
    goto noleaf;
  {
    key_vector *n = get_child(tp, get_index(key, tp));
    // A different key in our slot: a 1-bit node at the highest differing
    // bit takes both.
    if (n) {
      // For key 0x0a000000 against an existing 0x0a000100 the highest differing bit is 8, so the
      // node gets pos 8 and bits 1. The new key has index 0 there and the existing child goes to
      // slot 1.
      key_vector *tn = tnode_new(key, __fls(key ^ n->key), 1);
      if (!tn)
        goto notnode;
      NODE_INIT_PARENT(tn, tp);
      put_child(tn, get_index(key, tn) ^ 1, n);
      put_child_root(tp, key, tn);
      node_set_parent(n, tn);
      tp = tn;
    }
    // The path must cover the new suffix before the leaf becomes reachable through it.
    node_push_suffix(tp, new_fa->fa_slen);
    NODE_INIT_PARENT(l, tp);
    put_child_root(tp, key, l);
    trie_rebalance(t, tp);
  }
  return 0;
notnode:
  kmem_cache_free(trie_leaf_kmem, tn_info(l));
noleaf:
  return -ENOMEM;
}

int fib_insert_alias(trie *t, key_vector *tp, key_vector *l, fib_alias *new_fa, fib_alias *fa, t_key key) {
  if (!l)
    return fib_insert_node(t, tp, new_fa, key);
  if (fa) {
    hlist_add_before(&new_fa->fa_list, &fa->fa_list);
  } else {
    fib_alias *last;
    hlist_for_each_entry(last, &l->leaf, fa_list) {
      if (new_fa->fa_slen < last->fa_slen)
        break;
      if (new_fa->fa_slen == last->fa_slen && new_fa->tb_id > last->tb_id)
        break;
      fa = last;
    }
    if (fa)
      hlist_add_behind(&new_fa->fa_list, &fa->fa_list);
    else
      hlist_add_head(&new_fa->fa_list, &l->leaf);
  }
  if (l->slen < new_fa->fa_slen) {
    l->slen = new_fa->fa_slen;
    node_push_suffix(tp, new_fa->fa_slen);
  }
  return 0;
}

bool fib_valid_key_len(u32 key, u8 plen, netlink_ext_ack *extack) {
  if (plen > KEYLENGTH) {
    NL_SET_ERR_MSG(extack, "Invalid prefix length");
    return false;
  }
  if (plen < KEYLENGTH && (key << plen)) {
    NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
    return false;
  }
  return true;
}

// Unlinks an alias and tidies the leaf and the path above it. Freeing the alias and releasing its
// fib_info stay with the caller.
void fib_remove_alias(trie *t, key_vector *tp, key_vector *l, fib_alias *old) {
  bool was_last = !old->fa_list.next;
  hlist_del_keep(&old->fa_list);
  if (hlist_empty(&l->leaf)) {
    if (tp->slen == l->slen)
      node_pull_suffix(tp, tp->pos);
    put_child_root(tp, l->key, nullptr);
    node_free(l);
    trie_rebalance(t, tp);
    return;
  }
  if (!was_last)
    return;
  fib_alias *fa, *last = nullptr;
  hlist_for_each_entry(fa, &l->leaf, fa_list) last = fa;
  l->slen = last->fa_slen;
  node_pull_suffix(tp, l->slen);
}

// dst is in host byte order here, whereas rtmsg_fib is given the same key in network order.
int call_fib_entry_notifiers(net *n, fib_event_type event, u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type,
                             u32 tb_id) {
  fib_entry_notifier_info info = {{n, 0}, dst, dst_len, fi, tos, type, tb_id};
  return call_fib4_notifiers(n, event, &info.info);
}

// The first leaf whose key is at least key, starting at *tn (updated to
// the node where it was found); NULL at the end.
key_vector *leaf_walk_rcu(key_vector **tn, t_key key) {
  key_vector *pn, *n = *tn;
  unsigned long cindex;
  do {
    pn = n;
    // If key is not above the node's key, every leaf below the node qualifies and the scan starts
    // at slot 0.
    cindex = key > pn->key ? get_index(key, pn) : 0;
    if (cindex >> pn->bits)
      break;
    n = get_child_rcu(pn, cindex++);
    if (!n)
      break;
    // The leaf in the selected slot may still have a smaller key than asked for; then the search
    // goes on with the next slot below.
    if (IS_LEAF(n) && n->key >= key)
      goto found;
  } while (IS_TNODE(n));

  // Takes the next leaf in key order. An exhausted node is left through its parent at the slot
  // after it, and a subtree is entered at slot 0. No key comparison is needed, since these slots
  // all lie beyond the one that key selected.
  while (!IS_TRIE(pn)) {
    if (cindex >= (1ul << pn->bits)) {
      t_key pkey = pn->key;
      pn = node_parent(pn);
      cindex = get_index(pkey, pn) + 1;
      continue;
    }
    n = get_child_rcu(pn, cindex++);
    if (!n)
      continue;
    if (IS_LEAF(n))
      goto found;
    pn = n;
    cindex = 0;
  }
  *tn = pn;
  return nullptr;
found:
  *tn = pn;
  return n;
}

// Visits every leaf in reverse order (children from the highest index down,
// subtrees before their parents); prune(leaf) drops what it wants from the
// leaf's list and returns the suffix length of the last alias it kept. An
// emptied leaf is removed, and every node is resized once its children are
// done.
template <class Prune>
void prune_leaves(trie *t, Prune prune) {
  key_vector *pn = t->kv;
  // The trie head has a single slot, so one step from index 1 covers it.
  unsigned long cindex = 1;
  for (;;) {
    if (!(cindex--)) {
      // Saved because resize may free pn; the key then finds the slot in the returned parent, and
      // the walk goes on with the slot below it.
      t_key pkey = pn->key;
      if (IS_TRIE(pn))
        break;
      // Leaves may have lost aliases or vanished, so slen is recomputed from the children before
      // the parent looks at it.
      if (pn->slen > pn->pos)
        update_suffix(pn);
      pn = resize(t, pn);
      cindex = get_index(pkey, pn);
      continue;
    }
    key_vector *l = get_child(pn, cindex);
    if (!l)
      continue;
    if (IS_TNODE(l)) {
      pn = l;
      cindex = 1ul << l->bits;
      continue;
    }
    l->slen = prune(l);
    if (hlist_empty(&l->leaf)) {
      put_child_root(pn, l->key, nullptr);
      node_free(l);
    }
  }
}

// Frees every node and alias of a trie that nobody can see yet.
void fib_trie_free(fib_table *tb) {
  prune_leaves(reinterpret_cast<trie *>(tb->tb_data), [](key_vector *l) {
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &l->leaf, fa_list) {
      // The fib_info is not released: this trie holds byte copies made by fib_trie_unmerge, which
      // took no reference of their own.
      hlist_del_keep(&fa->fa_list);
      alias_free_mem_rcu(fa);
    }
    return u8{0};
  });
  kfree(tb);
}

}  // namespace

// Must run before the first route is inserted. With SLAB_PANIC a failure stops the boot, so the
// caches are used without a NULL check.
void fib_trie_init() {
  fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
  trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC, nullptr);
}

size_t fib_trie_pending_free_bytes() { return tnode_free_size; }

// Creates an empty table, or with alias a second table that works on the trie embedded in alias.
// In a shared trie the routes are told apart only by tb_id, which is why the walkers here compare
// it. The table that owns the trie must outlive the one that borrows it.
fib_table *fib_trie_table(u32 id, fib_table *alias) {
  size_t sz = sizeof(fib_table);
  if (!alias)
    sz += sizeof(trie);
  auto *tb = static_cast<fib_table *>(kzalloc(sz, GFP_KERNEL));
  if (!tb)
    return nullptr;
  tb->tb_id = id;
  tb->tb_num_default = 0;
  tb->tb_data = alias ? alias->__data : tb->__data;
  if (alias)
    return tb;
  auto *t = reinterpret_cast<trie *>(tb->tb_data);
  // A position of 32 marks the trie head, and bits stays 0, so it has one slot. slen of 32 is what
  // stops node_push_suffix there.
  t->kv[0].pos = KEYLENGTH;
  t->kv[0].slen = KEYLENGTH;
  return tb;
}

int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_lookup_result *res, int fib_flags) {
  return fib_trie_lookup(tb, flp->daddr, flp->flowi4_tos, flp->flowi4_scope, flp->flowi4_oif, flp->flowi4_flags, res,
                         fib_flags);
}

// Adds, replaces or appends a route as the netlink flags ask. It holds a reference on fi from
// fib_create_info, which the new alias takes over on success and which is dropped at the out label
// otherwise.
int fib_table_insert(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack) {
  auto *t = reinterpret_cast<trie *>(tb->tb_data);
  fib_event_type event = FIB_EVENT_ENTRY_ADD;
  fib_alias *fa, *new_fa;
  key_vector *l, *tp;
  // Flags reported to listeners. EXCL stays set only if no route with the same key, tos and
  // priority was present.
  u16 nlflags = NLM_F_EXCL;
  fib_info *fi;
  u8 plen = cfg->fc_dst_len;
  u8 slen = static_cast<u8>(KEYLENGTH - plen);
  u8 tos = cfg->fc_tos;
  u32 key = be32_to_cpu(cfg->fc_dst);
  int err;

  if (!fib_valid_key_len(key, plen, extack))
    return -EINVAL;
  fi = fib_create_info(cfg, extack);
  if (IS_ERR(fi))
    return PTR_ERR<int>(fi);

  l = fib_find_node(t, &tp, key);
  fa = l ? fib_find_alias(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id) : nullptr;

  // A route with this key, tos and priority exists already.
  if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
    fib_alias *fa_first, *fa_match = nullptr;
    err = -EEXIST;
    if (cfg->fc_nlflags & NLM_F_EXCL)
      goto out;
    nlflags &= static_cast<u16>(~NLM_F_EXCL);
    fa_first = fa;
    // Scans the run of aliases that share suffix, table, tos and priority for one that is
    // identical in type and fib_info. If none is found, fa ends up just past the run, or NULL at
    // the end of the list, which is where an append belongs.
    for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
      if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos)
        break;
      if (fa->fa_info->fib_priority != fi->fib_priority)
        break;
      if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
        fa_match = fa;
        break;
      }
    }
    if (cfg->fc_nlflags & NLM_F_REPLACE) {
      fa = fa_first;
      if (fa_match) {
        // Replacing the first route of the run with itself succeeds without a change. If the
        // identical route is further back, the result stays EEXIST.
        if (fa == fa_match)
          err = 0;
        goto out;
      }
      err = -ENOBUFS;
      new_fa = static_cast<fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
      if (!new_fa)
        goto out;
      fib_info *fi_drop = fa->fa_info;
      u8 state = fa->fa_state;
      // The replacement takes over the sort fields of the old alias, so swapping it in place keeps
      // the list in order.
      new_fa->fa_tos = fa->fa_tos;
      new_fa->fa_info = fi;
      new_fa->fa_type = cfg->fc_type;
      new_fa->fa_state = state & static_cast<u8>(~FA_S_ACCESSED);
      new_fa->fa_slen = fa->fa_slen;
      new_fa->tb_id = tb->tb_id;
      new_fa->fa_default = -1;
      call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_REPLACE, key, plen, fi, new_fa->fa_tos, cfg->fc_type, tb->tb_id);
      rtmsg_fib(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, nlflags | NLM_F_REPLACE);
      hlist_replace(&fa->fa_list, &new_fa->fa_list);
      alias_free_mem_rcu(fa);
      fib_release_info(fi_drop);
      if (state & FA_S_ACCESSED)
        rt_cache_flush(cfg->fc_nlinfo.nl_net);
      return 0;
    }
    if (fa_match)
      goto out;
    if (cfg->fc_nlflags & NLM_F_APPEND) {
      event = FIB_EVENT_ENTRY_APPEND;
      nlflags |= NLM_F_APPEND;
    } else {
      // Without APPEND the new route goes in front of the run and is found before its equals.
      fa = fa_first;
    }
  }
  // Reached when there is nothing to replace, or when the route is to be added beside others;
  // either way a new entry needs CREATE.
  err = -ENOENT;
  if (!(cfg->fc_nlflags & NLM_F_CREATE))
    goto out;
  nlflags |= NLM_F_CREATE;
  err = -ENOBUFS;
  new_fa = static_cast<fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
  if (!new_fa)
    goto out;
  new_fa->fa_info = fi;
  new_fa->fa_tos = tos;
  new_fa->fa_type = cfg->fc_type;
  new_fa->fa_state = 0;
  new_fa->fa_slen = slen;
  new_fa->tb_id = tb->tb_id;
  new_fa->fa_default = -1;
  err = fib_insert_alias(t, tp, l, new_fa, fa, key);
  if (err) {
    kmem_cache_free(fn_alias_kmem, new_fa);
    goto out;
  }
  // Counts default routes, those of prefix length 0; fib_table_delete takes them off again.
  if (!plen)
    tb->tb_num_default++;
  rt_cache_flush(cfg->fc_nlinfo.nl_net);
  call_fib_entry_notifiers(n, event, key, plen, fi, tos, cfg->fc_type, tb->tb_id);
  rtmsg_fib(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
  return 0;
out:
  fib_release_info(fi);
  return err;
}

int fib_table_delete(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack) {
  auto *t = reinterpret_cast<trie *>(tb->tb_data);
  fib_alias *fa, *fa_to_delete = nullptr;
  key_vector *l, *tp;
  u8 plen = cfg->fc_dst_len;
  u8 slen = static_cast<u8>(KEYLENGTH - plen);
  u8 tos = cfg->fc_tos;
  u32 key = be32_to_cpu(cfg->fc_dst);

  if (!fib_valid_key_len(key, plen, extack))
    return -EINVAL;
  l = fib_find_node(t, &tp, key);
  if (!l)
    return -ESRCH;
  // Priority 0 makes the search return the first alias of this tos, so the loop below sees every
  // candidate.
  fa = fib_find_alias(&l->leaf, slen, tos, 0, tb->tb_id);
  if (!fa)
    return -ESRCH;
  for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
    fib_info *fi = fa->fa_info;
    if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos)
      break;
    // A zero type, preferred source or protocol in the request matches anything, as does scope
    // RT_SCOPE_NOWHERE. The first alias that fits is the one deleted.
    if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
        (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
        (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
        (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi, extack) == 0 &&
        fib_metrics_match(cfg, fi)) {
      fa_to_delete = fa;
      break;
    }
  }
  if (!fa_to_delete)
    return -ESRCH;
  // Listeners are told while the alias is still linked. After the unlink it is still readable
  // here, since it is queued for freeing only at the very end.
  call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_DEL, key, plen, fa_to_delete->fa_info, tos, fa_to_delete->fa_type,
                           tb->tb_id);
  rtmsg_fib(RTM_DELROUTE, cpu_to_be32(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
  if (!plen)
    tb->tb_num_default--;
  fib_remove_alias(t, tp, l, fa_to_delete);
  if (fa_to_delete->fa_state & FA_S_ACCESSED)
    rt_cache_flush(cfg->fc_nlinfo.nl_net);
  fib_release_info(fa_to_delete->fa_info);
  alias_free_mem_rcu(fa_to_delete);
  return 0;
}

// Removes the routes of this table whose fib_info is marked dead and returns how many. flush_all
// adds the error routes but not live ones, so a caller that wants those gone must mark them dead
// first.
int fib_table_flush(net *n, fib_table *tb, bool flush_all) {
  int found = 0;
  prune_leaves(reinterpret_cast<trie *>(tb->tb_data), [&](key_vector *l) {
    u8 slen = 0;
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &l->leaf, fa_list) {
      fib_info *fi = fa->fa_info;
      if (!fi || tb->tb_id != fa->tb_id || (!(fi->fib_flags & RTNH_F_DEAD) && !fib_props[fa->fa_type].error)) {
        // Each kept alias overwrites slen. As the list ascends by suffix, the last kept one has
        // the largest, which is what prune_leaves expects back.
        slen = fa->fa_slen;
        continue;
      }
      // Error routes have no next hop to lose: they stay until teardown.
      if (!flush_all && fib_props[fa->fa_type].error) {
        slen = fa->fa_slen;
        continue;
      }
      call_fib_entry_notifiers(n, FIB_EVENT_ENTRY_DEL, l->key, KEYLENGTH - fa->fa_slen, fi, fa->fa_tos,
                               fa->fa_type, fa->tb_id);
      hlist_del_keep(&fa->fa_list);
      fib_release_info(fi);
      alias_free_mem_rcu(fa);
      found++;
    }
    return slen;
  });
  return found;
}

// Drops from a shared trie the aliases that carry another table's id, leaving the table's own
// routes.
void fib_table_flush_external(fib_table *tb) {
  prune_leaves(reinterpret_cast<trie *>(tb->tb_data), [&](key_vector *l) {
    u8 slen = 0;
    fib_alias *fa;
    hlist_node *tmp;
    hlist_for_each_entry_safe(fa, tmp, &l->leaf, fa_list) {
      // The copy in the split table shares the info: nothing to release.
      if (tb->tb_id != fa->tb_id) {
        hlist_del_keep(&fa->fa_list);
        alias_free_mem_rcu(fa);
        continue;
      }
      slen = fa->fa_slen;
    }
    return slen;
  });
}

// Gives the local table a trie of its own, filled with copies of its aliases. A table that already
// owns its trie is returned as it is. NULL means out of memory, with the shared trie unchanged; on
// success the old entries are still there too, and fib_table_flush_external can remove them.
fib_table *fib_trie_unmerge(fib_table *oldtb) {
  auto *ot = reinterpret_cast<trie *>(oldtb->tb_data);
  key_vector *l, *tp = ot->kv;
  t_key key = 0;
  if (oldtb->tb_data == oldtb->__data)
    return oldtb;
  fib_table *local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
  if (!local_tb)
    return nullptr;
  auto *lt = reinterpret_cast<trie *>(local_tb->tb_data);
  while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
    key_vector *local_l = nullptr, *local_tp = nullptr;
    fib_alias *fa;
    hlist_for_each_entry(fa, &l->leaf, fa_list) {
      if (fa->tb_id != local_tb->tb_id)
        continue;
      auto *new_fa = static_cast<fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
      if (!new_fa)
        goto out;
      memcpy(new_fa, fa, sizeof(*fa));
      // Looked up for the leaf's first local alias. While it is NULL, fib_insert_alias creates the
      // leaf, and the next alias finds it through a new lookup.
      if (!local_l)
        local_l = fib_find_node(lt, &local_tp, l->key);
      if (fib_insert_alias(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
        kmem_cache_free(fn_alias_kmem, new_fa);
        goto out;
      }
    }
    key = l->key + 1;
    if (key < l->key)
      break;
  }
  return local_tb;
out:
  fib_trie_free(local_tb);
  return nullptr;
}

namespace {

void __trie_free_rcu(rcu_head *head) { kfree(container_of(head, fib_table, rcu)); }

// Writes one leaf's routes into the message, skipping the first args[4] aliases. The count
// includes aliases of other tables, so it is a position in the list. If a route cannot be written
// its position is saved, and the next call begins with it.
int fn_trie_dump_leaf(key_vector *l, fib_table *tb, skbuff *skb, netlink_callback *cb) {
  __be32 xkey = cpu_to_be32(l->key);
  int i = 0, s_i = static_cast<int>(cb->args[4]);
  fib_alias *fa;
  hlist_for_each_entry(fa, &l->leaf, fa_list) {
    if (i < s_i || tb->tb_id != fa->tb_id) {
      i++;
      continue;
    }
    int err = fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                            fa->fa_type, xkey, KEYLENGTH - fa->fa_slen, fa->fa_tos, fa->fa_info, NLM_F_MULTI);
    if (err < 0) {
      cb->args[4] = i;
      return err;
    }
    i++;
  }
  cb->args[4] = i;
  return static_cast<int>(skb->len);
}

}  // namespace

// Frees the table structure and a trie head embedded in it, but no nodes or aliases; those must
// have been flushed before.
void fib_free_table(fib_table *tb) { call_rcu(&tb->rcu, __trie_free_rcu); }

int fib_table_dump(fib_table *tb, skbuff *skb, netlink_callback *cb) {
  auto *t = reinterpret_cast<trie *>(tb->tb_data);
  key_vector *l, *tp = t->kv;
  // Cursor words: 2 leaves done, 3 the next key, 4 the alias within it.
  auto key = static_cast<t_key>(cb->args[3]);
  int count = static_cast<int>(cb->args[2]);
  // The key wrapped past 255.255.255.255 last time: done.
  if (count && !key)
    return static_cast<int>(skb->len);
  while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
    int err = fn_trie_dump_leaf(l, tb, skb, cb);
    if (err < 0) {
      // key still leads to the leaf that did not fit, and args[4] holds the alias to resume at.
      cb->args[3] = static_cast<long>(key);
      cb->args[2] = count;
      return err;
    }
    ++count;
    key = l->key + 1;
    // The alias position belongs to the finished leaf; left in place it would skip routes of the
    // next one.
    cb->args[4] = cb->args[5] = 0;
    if (key < l->key)
      break;
  }
  cb->args[3] = static_cast<long>(key);
  cb->args[2] = count;
  return static_cast<int>(skb->len);
}

// Replays the present routes of all tables to one notifier as ADD events. The tb_id test keeps two
// tables that share a trie from reporting each route twice.
void fib_notify(net *n, notifier_block *nb) {
  fib_netns *fn = net_fib(n);
  for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
    fib_table *tb;
    hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
      auto *t = reinterpret_cast<trie *>(tb->tb_data);
      key_vector *l, *tp = t->kv;
      t_key key = 0;
      while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        fib_alias *fa;
        hlist_for_each_entry(fa, &l->leaf, fa_list) {
          if (!fa->fa_info || fa->tb_id != tb->tb_id)
            continue;
          fib_entry_notifier_info info = {{n, 0}, l->key, KEYLENGTH - fa->fa_slen, fa->fa_info, fa->fa_tos,
                                          fa->fa_type, fa->tb_id};
          call_fib4_notifier(nb, n, FIB_EVENT_ENTRY_ADD, &info.info);
        }
        key = l->key + 1;
        if (key < l->key)
          break;
      }
    }
  }
}

// ---- /proc/net/route -------------------------------------------------------------------------------

namespace {

struct fib_route_iter {
  net *net_;
  key_vector *tnode;
  trie *main_trie;
  // Position of the leaf whose key is stored in key, or 0 if none is remembered. Position 0 is the
  // header line, so the first leaf is 1. Positions count leaves, not routes.
  loff_t pos;
  t_key key;
};

key_vector *fib_route_get_idx(fib_route_iter *iter, loff_t pos) {
  key_vector *l, **tp = &iter->tnode;
  t_key key;
  if (iter->pos > 0 && pos >= iter->pos) {
    key = iter->key;
  } else {
    iter->pos = 1;
    key = 0;
  }
  // From here pos is the number of leaves still to pass. With position 5 remembered and 7 asked
  // for, two leaves are skipped and the third one found is returned.
  pos -= iter->pos;
  while ((l = leaf_walk_rcu(tp, key)) && (pos-- > 0)) {
    key = l->key + 1;
    iter->pos++;
    l = nullptr;
    if (!key)
      break;
  }
  if (l)
    iter->key = l->key;
  else
    iter->pos = 0;
  return l;
}

void *fib_route_seq_start(seq_file *seq, loff_t *pos) {
  auto *iter = static_cast<fib_route_iter *>(seq->private_data);
  rcu_read_lock();
  fib_table *tb = fib_get_table(iter->net_, RT_TABLE_MAIN);
  if (!tb)
    return nullptr;
  iter->main_trie = reinterpret_cast<trie *>(tb->tb_data);
  if (*pos != 0)
    return fib_route_get_idx(iter, *pos);
  iter->pos = 0;
  iter->key = 0;
  iter->tnode = iter->main_trie->kv;
  return SEQ_START_TOKEN;
}

void *fib_route_seq_next(seq_file *seq, void *v, loff_t *pos) {
  auto *iter = static_cast<fib_route_iter *>(seq->private_data);
  key_vector *l = nullptr;
  t_key key = iter->key + 1;
  ++*pos;
  if (v == SEQ_START_TOKEN) {
    iter->tnode = iter->main_trie->kv;
    key = 0;
  }
  // A key of 0 after a leaf means that the last address was passed, so the listing ends.
  if (v == SEQ_START_TOKEN || key)
    l = leaf_walk_rcu(&iter->tnode, key);
  if (l) {
    iter->key = l->key;
    iter->pos++;
  } else {
    iter->pos = 0;
  }
  return l;
}

// seq_file calls stop after start even if start returned NULL, so this pairs with the
// rcu_read_lock there in every case.
void fib_route_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

// Only the first next hop is looked at for the gateway flag, and 0x0004 is set for a /32 mask. The
// bits add up: a /32 route through a gateway gives 0x0007.
unsigned int fib_flag_trans(int type, __be32 mask, const fib_info *fi) {
  unsigned int flags = 0x0001;  // up
  if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
    flags = 0x0200 | 0x0001;
  if (fi && fi->fib_nh_[0].nh_gw)
    flags |= 0x0002;
  if (mask == cpu_to_be32(0xffffffff))
    flags |= 0x0004;
  return flags;
}

// Marks where the current line should end, so that seq_pad can fill it. With 127 characters plus
// the newline, lines get the same length as the header.
inline void seq_setwidth(seq_file *m, size_t size) { m->pad_until = m->count + size; }

int fib_route_seq_show(seq_file *seq, void *v) {
  auto *iter = static_cast<fib_route_iter *>(seq->private_data);
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    return 0;
  }
  (void)iter;
  auto *l = static_cast<key_vector *>(v);
  u32 prefix = l->key;
  fib_alias *fa;
  // One leaf may print several lines or none: broadcast and multicast routes are left out, as are
  // those of other tables in a shared trie.
  hlist_for_each_entry(fa, &l->leaf, fa_list) {
    const fib_info *fi = fa->fa_info;
    __be32 mask = inet_make_mask(KEYLENGTH - fa->fa_slen);
    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
      continue;
    if (fa->tb_id != RT_TABLE_MAIN)
      continue;
    unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
    seq_setwidth(seq, 127);
    if (fi) {
      const u32 *mx = fi->fib_metrics->metrics;
      // The MTU column is the advertised MSS plus 40, so 1460 prints as 1500, and an unset MSS
      // prints 0. The RTT metric is divided by 8.
      seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                 fi->fib_nh_[0].nh_dev ? fi->fib_nh_[0].nh_dev->name : "*", prefix,
                 be32_to_cpu(fi->fib_nh_[0].nh_gw), flags, 0, 0, static_cast<int>(fi->fib_priority),
                 be32_to_cpu(mask), mx[RTAX_ADVMSS - 1] ? static_cast<int>(mx[RTAX_ADVMSS - 1] + 40) : 0,
                 mx[RTAX_WINDOW - 1], mx[RTAX_RTT - 1] >> 3);
    } else {
      seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0, 0,
                 be32_to_cpu(mask), 0, 0u, 0u);
    }
    seq_pad(seq, '\n');
  }
  return 0;
}

const seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

int fib_route_seq_open(inode *ino, file *f) {
  int err = seq_open_net(ino, f, &fib_route_seq_ops, sizeof(fib_route_iter));
  if (err)
    return err;
  auto *seq = static_cast<seq_file *>(f->private_data);
  auto *iter = static_cast<fib_route_iter *>(seq->private_data);
  // A cleared iterator has pos 0, meaning that no leaf is remembered yet.
  memset(iter, 0, sizeof(*iter));
  iter->net_ = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

const file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_net,
};

}  // namespace

int fib_route_proc_init(net *n) {
  if (!proc_create("route", 0444, n->proc_net, &fib_route_fops))
    return -ENOMEM;
  return 0;
}

void fib_route_proc_exit(net *n) { remove_proc_entry("route", n->proc_net); }

}  // namespace zavik

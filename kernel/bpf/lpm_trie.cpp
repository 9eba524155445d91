// The longest-prefix-match trie: a path-compressed bitwise trie with one node
// per prefix (plus intermediate nodes that only branch), read by programs
// without locks under RCU and changed under one lock.
#include <zavik/bitops.h>
#include <zavik/bpf.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <asm/page.h>

namespace zavik {

namespace {

constexpr u32 LPM_TREE_NODE_FLAG_IM = 1;  // intermediate: no value
constexpr u32 LPM_DATA_SIZE_MAX = 256, LPM_DATA_SIZE_MIN = 1;
// A node with the longest prefix and its value within the slab's largest block.
constexpr u32 LPM_VAL_SIZE_MAX = (1u << 22) - 256 - 24;  // 4194024
constexpr u32 LPM_VAL_SIZE_MIN = 1;
constexpr u32 LPM_KEY_SIZE_MAX = 4 + LPM_DATA_SIZE_MAX, LPM_KEY_SIZE_MIN = 4 + LPM_DATA_SIZE_MIN;
constexpr u32 LPM_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE;
// What the trie's own record is charged as.
constexpr u64 TRIE_HEADER_COST = 128;

struct lpm_trie_node {
  rcu_head rcu;
  lpm_trie_node *child[2];
  u32 prefixlen;
  u32 flags;
  u8 data[];  // data_size bytes of prefix, then the value of a real node
};

struct lpm_trie {
  bpf_map map;
  lpm_trie_node *root;
  u32 n_entries;  // real nodes
  u32 max_prefixlen;
  u32 data_size;
};

// The key: a bit count, then the bits, most significant first.
struct bpf_lpm_trie_key {
  u32 prefixlen;
  u8 data[];
};

lpm_trie *trie_of(bpf_map *map) { return container_of(map, lpm_trie, map); }

int extract_bit(const u8 *data, u32 index) { return !!(data[index / 8] & (1 << (7 - (index % 8)))); }

// The number of leading bits node and key share, at most the shorter of
// their prefix lengths.
u32 longest_prefix_match(const lpm_trie *trie, const lpm_trie_node *node, const bpf_lpm_trie_key *key) {
  u32 prefixlen = 0;
  for (u32 i = 0; i < trie->data_size; i++) {
    u32 b = 8 - static_cast<u32>(fls(node->data[i] ^ key->data[i]));
    prefixlen += b;
    if (prefixlen >= node->prefixlen || prefixlen >= key->prefixlen)
      return min(node->prefixlen, key->prefixlen);
    if (b < 8)
      break;
  }
  return prefixlen;
}

lpm_trie_node *load(lpm_trie_node *const *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
// A node is complete before a reader can reach it.
void publish(lpm_trie_node **slot, lpm_trie_node *node) { __atomic_store_n(slot, node, __ATOMIC_RELEASE); }

void *trie_lookup_elem(bpf_map *map, void *_key) {
  lpm_trie *trie = trie_of(map);
  auto *key = static_cast<const bpf_lpm_trie_key *>(_key);
  lpm_trie_node *found = nullptr;
  for (lpm_trie_node *node = load(&trie->root); node;) {
    u32 matchlen = longest_prefix_match(trie, node, key);
    if (matchlen == trie->max_prefixlen) {
      found = node;
      break;
    }
    if (matchlen < node->prefixlen)
      break;
    if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
      found = node;
    node = load(&node->child[extract_bit(key->data, node->prefixlen)]);
  }
  return found ? found->data + trie->data_size : nullptr;
}

lpm_trie_node *lpm_trie_node_alloc(const lpm_trie *trie, const void *value) {
  size_t size = sizeof(lpm_trie_node) + trie->data_size + (value ? trie->map.value_size : 0);
  auto *node = static_cast<lpm_trie_node *>(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
  if (!node)
    return nullptr;
  node->flags = 0;
  node->child[0] = node->child[1] = nullptr;
  if (value)
    memcpy(node->data + trie->data_size, value, trie->map.value_size);
  return node;
}

void free_node_rcu(rcu_head *head) { kfree(container_of(head, lpm_trie_node, rcu)); }

// Every update flag creates or replaces.
int trie_update_elem(bpf_map *map, void *_key, void *value, u64 flags) {
  lpm_trie *trie = trie_of(map);
  auto *key = static_cast<const bpf_lpm_trie_key *>(_key);
  if (flags > BPF_EXIST)
    return -EINVAL;
  if (key->prefixlen > trie->max_prefixlen)
    return -EINVAL;

  irq_save_guard guard;  // the trie lock
  // Counted before the walk: a full trie refuses a replacement too.
  if (trie->n_entries == trie->map.max_entries)
    return -ENOSPC;
  lpm_trie_node *new_node = lpm_trie_node_alloc(trie, value);
  if (!new_node)
    return -ENOMEM;
  trie->n_entries++;
  new_node->prefixlen = key->prefixlen;
  memcpy(new_node->data, key->data, trie->data_size);

  lpm_trie_node **slot = &trie->root, *node;
  u32 matchlen = 0;
  while ((node = *slot)) {
    matchlen = longest_prefix_match(trie, node, key);
    if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen || node->prefixlen == trie->max_prefixlen)
      break;
    slot = &node->child[extract_bit(key->data, node->prefixlen)];
  }
  if (!node) {
    publish(slot, new_node);
    return 0;
  }
  if (node->prefixlen == matchlen) {
    // The same prefix: the new node takes the old one's place and children.
    new_node->child[0] = node->child[0];
    new_node->child[1] = node->child[1];
    if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
      trie->n_entries--;
    publish(slot, new_node);
    call_rcu(&node->rcu, free_node_rcu);
    return 0;
  }
  if (matchlen == key->prefixlen) {
    // The new prefix covers the node.
    new_node->child[extract_bit(node->data, matchlen)] = node;
    publish(slot, new_node);
    return 0;
  }
  lpm_trie_node *im_node = lpm_trie_node_alloc(trie, nullptr);
  if (!im_node) {
    trie->n_entries--;
    kfree(new_node);
    return -ENOMEM;
  }
  im_node->prefixlen = matchlen;
  im_node->flags |= LPM_TREE_NODE_FLAG_IM;
  memcpy(im_node->data, node->data, trie->data_size);
  if (extract_bit(key->data, matchlen)) {
    im_node->child[0] = node;
    im_node->child[1] = new_node;
  } else {
    im_node->child[0] = new_node;
    im_node->child[1] = node;
  }
  publish(slot, im_node);
  return 0;
}

int trie_delete_elem(bpf_map *, void *) { return -ENOSYS; }
int trie_get_next_key(bpf_map *, void *, void *) { return -ENOTSUPP; }

bpf_map *trie_alloc(const bpf_attr *attr) {
  if (!capable(CAP_SYS_ADMIN))
    return ERR_PTR<bpf_map>(-EPERM);
  // Nodes are made at update time: no preallocation is mandatory.
  if (attr->create.max_entries == 0 || !(attr->create.map_flags & BPF_F_NO_PREALLOC) ||
      attr->create.map_flags & ~LPM_CREATE_FLAG_MASK || attr->create.key_size < LPM_KEY_SIZE_MIN ||
      attr->create.key_size > LPM_KEY_SIZE_MAX || attr->create.value_size < LPM_VAL_SIZE_MIN ||
      attr->create.value_size > LPM_VAL_SIZE_MAX)
    return ERR_PTR<bpf_map>(-EINVAL);
  auto *trie = static_cast<lpm_trie *>(kzalloc(sizeof(lpm_trie), GFP_BPF_MAP));
  if (!trie)
    return ERR_PTR<bpf_map>(-ENOMEM);
  bpf_map_init_from_attr(&trie->map, attr);
  trie->data_size = attr->create.key_size - static_cast<u32>(sizeof(bpf_lpm_trie_key));
  trie->max_prefixlen = trie->data_size * 8;
  u64 cost_per_node = sizeof(lpm_trie_node) + attr->create.value_size + trie->data_size;
  u64 cost = TRIE_HEADER_COST + attr->create.max_entries * cost_per_node;
  int err = -E2BIG;
  if (cost < BPF_MAP_SIZE_LIMIT) {
    trie->map.pages = static_cast<u32>(round_up(cost, static_cast<u64>(PAGE_SIZE)) / PAGE_SIZE);
    err = bpf_map_precharge_memlock(trie->map.pages);
    if (!err)
      return &trie->map;
  }
  kfree(trie);
  return ERR_PTR<bpf_map>(err);
}

void trie_free(bpf_map *map) {
  lpm_trie *trie = trie_of(map);
  // No program still walks the trie; then leaves go one by one.
  synchronize_sched();
  for (;;) {
    lpm_trie_node **slot = &trie->root;
    lpm_trie_node *node = *slot;
    if (!node)
      break;
    for (;;) {
      if (node->child[0]) {
        slot = &node->child[0];
      } else if (node->child[1]) {
        slot = &node->child[1];
      } else {
        kfree(node);
        *slot = nullptr;
        break;
      }
      node = *slot;
    }
  }
  kfree(trie);
}

}  // namespace

const bpf_map_ops trie_map_ops = {
    .map_alloc = trie_alloc,
    .map_free = trie_free,
    .map_get_next_key = trie_get_next_key,
    .map_lookup_elem = trie_lookup_elem,
    .map_update_elem = trie_update_elem,
    .map_delete_elem = trie_delete_elem,
};

}  // namespace zavik

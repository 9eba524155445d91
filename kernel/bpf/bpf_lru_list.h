// The LRU list of the LRU hash maps: it hands out free elements and, when
// none is free, evicts the least recently used key through a callback. Its
// links live in the elements; it owns only its heads.
#pragma once

#include <zavik/list.h>
#include <zavik/smp.h>
#include <zavik/types.h>

namespace zavik {

// List types: the three lists of a bpf_lru_list, then the two of a
// processor's local list.
enum : u8 {
  BPF_LRU_LIST_T_ACTIVE = 0,
  BPF_LRU_LIST_T_INACTIVE = 1,
  BPF_LRU_LIST_T_FREE = 2,
  BPF_LRU_LOCAL_LIST_T_FREE = 3,
  BPF_LRU_LOCAL_LIST_T_PENDING = 4,
};
inline constexpr unsigned NR_BPF_LRU_LIST_T = 3, NR_BPF_LRU_LIST_COUNT = 2, NR_BPF_LRU_LOCAL_LIST_T = 2;
inline constexpr unsigned LOCAL_FREE_TARGET = 128, PERCPU_FREE_TARGET = 4;

struct bpf_lru_node {
  list_head list;
  u16 cpu;  // the processor whose local list (or list, per-processor mode) holds the node
  u8 type;
  u8 ref;  // set by lookups, cleared whenever the node moves
};

struct bpf_lru_list {
  list_head lists[NR_BPF_LRU_LIST_T];
  unsigned counts[NR_BPF_LRU_LIST_COUNT];  // nodes on the active and inactive lists
  list_head *next_inactive_rotation;
};

struct bpf_lru_locallist {
  list_head lists[NR_BPF_LRU_LOCAL_LIST_T];  // local free, local pending
  u16 next_steal;
};

struct bpf_common_lru {
  bpf_lru_list lru_list;
  bpf_lru_locallist local_list[NR_CPUS];
};

// Removes node's element from the hash table if it is still there; only a
// node it returns true for may be reused.
using del_from_htab_func = bool (*)(void *arg, bpf_lru_node *node);

struct bpf_lru {
  bpf_common_lru common_lru;              // shared mode
  bpf_lru_list percpu_lru[NR_CPUS];       // per-processor mode
  del_from_htab_func del_from_htab;
  void *del_arg;
  unsigned hash_offset;  // from the node to the element's hash
  unsigned nr_scans;
  bool percpu;
};

[[nodiscard]] int bpf_lru_init(bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab,
                               void *delete_arg);
void bpf_lru_populate(bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems);
void bpf_lru_destroy(bpf_lru *lru);
// A free node with hash stored at hash_offset, or NULL.
bpf_lru_node *bpf_lru_pop_free(bpf_lru *lru, u32 hash);
// Gives back a node that is no longer in the hash table.
void bpf_lru_push_free(bpf_lru *lru, bpf_lru_node *node);

inline void bpf_lru_node_set_ref(bpf_lru_node *node) {
  // Lookups set it without a lock; only write when it changes.
  if (!__atomic_load_n(&node->ref, __ATOMIC_RELAXED))
    __atomic_store_n(&node->ref, 1, __ATOMIC_RELAXED);
}

}  // namespace zavik

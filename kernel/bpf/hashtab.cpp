// Hash maps: one table of buckets whose chains end in an odd marker naming
// the bucket, read by programs without locks under RCU and changed with
// interrupts masked. Plain, per-CPU and LRU variants, preallocated or with
// elements from the slab at update time; the hash of maps stores inner maps.
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/jhash.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <asm/page.h>

#include "bpf_lru_list.h"
#include "map_types.h"
#include "percpu_freelist.h"

namespace zavik {

namespace {

// A chain link word: an element's address or the odd end marker.
using chain_t = uintptr_t;

struct bucket {
  chain_t first;  // its lock is masking interrupts: no storage on one processor
};

struct bpf_htab;

struct htab_elem {
  union {
    struct {
      chain_t next;
      chain_t *pprev;
    } hash_node;
    // On a free list the back-pointer word links the list; waiting for the
    // grace period it names the table.
    struct {
      chain_t pad;
      union {
        pcpu_freelist_node fnode;
        bpf_htab *htab;
      };
    };
  };
  union {
    rcu_head rcu;
    bpf_lru_node lru_node;
  };
  u32 hash;
  alignas(8) char key[];
};

struct bpf_htab {
  bpf_map map;
  bucket *buckets;
  void *elems;
  pcpu_freelist freelist;
  bpf_lru lru;
  htab_elem **extra_elems;  // per processor: one spare element
  atomic_t count;           // elements, in tables without preallocation
  u32 n_buckets;
  u32 elem_size;
};

// The largest value: an element (its 24-byte header on the board) with the
// program stack's worth beside it must stay within the slab's largest block.
constexpr u32 MAX_VALUE_SIZE = (1u << 22) - MAX_BPF_STACK - 24 - 1;  // 4193767

bool is_marker(chain_t v) { return v & 1; }
chain_t marker_of(u32 bucket_index) { return (static_cast<chain_t>(bucket_index) << 1) | 1; }
u32 marker_bucket(chain_t v) { return static_cast<u32>(v >> 1); }
htab_elem *elem_of(chain_t v) { return reinterpret_cast<htab_elem *>(v); }
chain_t load(const chain_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void publish(chain_t *p, chain_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bpf_htab *htab_of(bpf_map *map) { return container_of(map, bpf_htab, map); }

bool htab_is_lru(const bpf_htab *h) {
  return h->map.map_type == BPF_MAP_TYPE_LRU_HASH || h->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}
bool htab_is_percpu(const bpf_htab *h) {
  return h->map.map_type == BPF_MAP_TYPE_PERCPU_HASH || h->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}
bool htab_is_prealloc(const bpf_htab *h) { return !(h->map.map_flags & BPF_F_NO_PREALLOC); }
bool htab_is_fd(const bpf_htab *h) { return h->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS; }

u32 key_room(const bpf_htab *h) { return round_up(h->map.key_size, 8u); }
char *elem_value(const bpf_htab *h, htab_elem *l) { return l->key + key_room(h); }
void *elem_get_ptr(const bpf_htab *h, htab_elem *l) { return *reinterpret_cast<void **>(elem_value(h, l)); }
void elem_set_ptr(const bpf_htab *h, htab_elem *l, void *pptr) {
  *reinterpret_cast<void **>(elem_value(h, l)) = pptr;
}
htab_elem *get_htab_elem(const bpf_htab *h, u32 i) {
  return reinterpret_cast<htab_elem *>(static_cast<char *>(h->elems) + static_cast<size_t>(i) * h->elem_size);
}

u32 htab_map_hash(const void *key, u32 key_len) { return jhash(key, key_len, 0); }
u32 bucket_index(const bpf_htab *h, u32 hash) { return hash & (h->n_buckets - 1); }
bucket *select_bucket(const bpf_htab *h, u32 hash) { return &h->buckets[bucket_index(h, hash)]; }

// The element of key in one chain, or NULL (under the bucket lock).
htab_elem *lookup_elem_raw(bucket *b, u32 hash, const void *key, u32 key_size) {
  for (chain_t n = b->first; !is_marker(n); n = elem_of(n)->hash_node.next) {
    htab_elem *l = elem_of(n);
    if (l->hash == hash && !memcmp(l->key, key, key_size))
      return l;
  }
  return nullptr;
}

// The lock-free walk: a chain that ends in another bucket's marker crossed
// over while an element moved, so the walk starts again.
htab_elem *lookup_nulls_elem_raw(const bpf_htab *h, u32 hash, const void *key, u32 key_size) {
  u32 index = bucket_index(h, hash);
  bucket *b = &h->buckets[index];
  for (;;) {
    chain_t n = load(&b->first);
    for (; !is_marker(n); n = load(&elem_of(n)->hash_node.next)) {
      htab_elem *l = elem_of(n);
      if (l->hash == hash && !memcmp(l->key, key, key_size))
        return l;
    }
    if (marker_bucket(n) == index)
      return nullptr;
  }
}

void chain_add_head(bucket *b, htab_elem *l) {
  l->hash_node.next = b->first;
  l->hash_node.pprev = &b->first;
  if (!is_marker(b->first))
    elem_of(b->first)->hash_node.pprev = &l->hash_node.next;
  // The element is complete before readers can reach it.
  publish(&b->first, reinterpret_cast<chain_t>(l));
}

// Unlinks l; its own next link stays so that a reader standing on it goes on.
void chain_del(htab_elem *l) {
  chain_t next = l->hash_node.next;
  publish(l->hash_node.pprev, next);
  if (!is_marker(next))
    elem_of(next)->hash_node.pprev = l->hash_node.pprev;
}

int check_flags(const htab_elem *l_old, u64 map_flags) {
  if (l_old && map_flags == BPF_NOEXIST)
    return -EEXIST;
  if (!l_old && map_flags == BPF_EXIST)
    return -ENOENT;
  return 0;
}

void htab_put_fd_value(bpf_htab *h, htab_elem *l) {
  if (!htab_is_fd(h))
    return;
  bpf_map *map = &h->map;
  map->ops->map_fd_put_ptr(elem_get_ptr(h, l));
}

void htab_elem_free(bpf_htab *h, htab_elem *l) {
  if (htab_is_percpu(h))
    free_percpu(elem_get_ptr(h, l));
  kfree(l);
}

void htab_elem_free_rcu(rcu_head *head) {
  htab_elem *l = container_of(head, htab_elem, rcu);
  htab_elem_free(l->htab, l);
}

// An element left the table: back to the free list at once, or to the slab
// after a grace period.
void free_htab_elem(bpf_htab *h, htab_elem *l) {
  htab_put_fd_value(h, l);
  if (htab_is_prealloc(h)) {
    __pcpu_freelist_push(&h->freelist, &l->fnode);
    return;
  }
  atomic_dec(&h->count);
  l->htab = h;
  call_rcu(&l->rcu, htab_elem_free_rcu);
}

void pcpu_copy_value(const bpf_htab *h, void *pptr, const void *value, bool onallcpus) {
  if (!onallcpus) {
    memcpy(this_cpu_ptr(static_cast<char *>(pptr)), value, h->map.value_size);
    return;
  }
  u32 size = round_up(h->map.value_size, 8u), off = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    memcpy(per_cpu_ptr(static_cast<char *>(pptr), cpu), static_cast<const char *>(value) + off, size);
    off += size;
  }
}

// The value bytes an update copies: a hash of maps stores a whole pointer.
u32 value_copy_size(const bpf_htab *h) {
  return htab_is_fd(h) ? static_cast<u32>(sizeof(void *)) : h->map.value_size;
}

// A filled element for a new key, or one replacing old_elem; ERR_PTR(-E2BIG)
// for a full table, -ENOMEM.
htab_elem *alloc_htab_elem(bpf_htab *h, const void *key, const void *value, u32 key_size, u32 hash, bool percpu,
                           bool onallcpus, htab_elem *old_elem) {
  bool prealloc = htab_is_prealloc(h);
  htab_elem *l_new;
  if (prealloc) {
    if (old_elem) {
      // Replacing: the spare takes the key and the old element becomes the
      // spare, so a full table can still replace.
      htab_elem **pl_new = this_cpu_ptr(h->extra_elems);
      l_new = *pl_new;
      htab_put_fd_value(h, old_elem);
      *pl_new = old_elem;
    } else {
      pcpu_freelist_node *fnode = __pcpu_freelist_pop(&h->freelist);
      if (!fnode)
        return ERR_PTR<htab_elem>(-E2BIG);
      l_new = container_of(fnode, htab_elem, fnode);
    }
  } else {
    if (atomic_inc_return(&h->count) > static_cast<int>(h->map.max_entries) && !old_elem) {
      atomic_dec(&h->count);
      return ERR_PTR<htab_elem>(-E2BIG);
    }
    l_new = static_cast<htab_elem *>(kmalloc(h->elem_size, GFP_ATOMIC | __GFP_NOWARN));
    if (!l_new) {
      atomic_dec(&h->count);
      return ERR_PTR<htab_elem>(-ENOMEM);
    }
  }
  memcpy(l_new->key, key, key_size);
  if (percpu) {
    u32 size = round_up(h->map.value_size, 8u);
    void *pptr;
    if (prealloc) {
      pptr = elem_get_ptr(h, l_new);
    } else {
      pptr = __alloc_percpu_gfp(size, 8, GFP_ATOMIC | __GFP_NOWARN | __GFP_ZERO);
      if (!pptr) {
        kfree(l_new);
        atomic_dec(&h->count);
        return ERR_PTR<htab_elem>(-ENOMEM);
      }
    }
    pcpu_copy_value(h, pptr, value, onallcpus);
    if (!prealloc)
      elem_set_ptr(h, l_new, pptr);
  } else {
    memcpy(elem_value(h, l_new), value, value_copy_size(h));
  }
  l_new->hash = hash;
  return l_new;
}

htab_elem *prealloc_lru_pop(bpf_htab *h, const void *key, u32 hash) {
  bpf_lru_node *node = bpf_lru_pop_free(&h->lru, hash);
  if (!node)
    return nullptr;
  htab_elem *l = container_of(node, htab_elem, lru_node);
  memcpy(l->key, key, h->map.key_size);
  return l;
}

// The LRU list's eviction callback: unlinks node's element if it is still in
// the table.
bool htab_lru_map_delete_node(void *arg, bpf_lru_node *node) {
  auto *h = static_cast<bpf_htab *>(arg);
  htab_elem *tgt_l = container_of(node, htab_elem, lru_node);
  bucket *b = select_bucket(h, tgt_l->hash);
  irq_save_guard guard;  // the bucket lock
  for (chain_t n = b->first; !is_marker(n); n = elem_of(n)->hash_node.next) {
    if (elem_of(n) == tgt_l) {
      chain_del(tgt_l);
      return true;
    }
  }
  return false;
}

void prealloc_destroy(bpf_htab *h) {
  if (htab_is_percpu(h))
    for (u32 i = 0; i < h->map.max_entries; i++)
      free_percpu(elem_get_ptr(h, get_htab_elem(h, i)));
  bpf_map_area_free(h->elems);
  if (htab_is_lru(h))
    bpf_lru_destroy(&h->lru);
  else
    pcpu_freelist_destroy(&h->freelist);
}

int prealloc_init(bpf_htab *h) {
  u32 num_entries = h->map.max_entries;
  if (!htab_is_percpu(h) && !htab_is_lru(h))
    num_entries += 1;  // the spare
  h->elems = bpf_map_area_alloc(static_cast<size_t>(h->elem_size) * num_entries, h->map.numa_node);
  if (!h->elems)
    return -ENOMEM;
  if (htab_is_percpu(h)) {
    u32 size = round_up(h->map.value_size, 8u);
    if (!bpf_map_memory_fits(static_cast<u64>(size) * num_entries)) {
      bpf_map_area_free(h->elems);
      return -ENOMEM;
    }
    for (u32 i = 0; i < num_entries; i++) {
      void *pptr = __alloc_percpu_gfp(size, 8, GFP_BPF_MAP | __GFP_ZERO);
      if (!pptr) {
        for (u32 j = 0; j < i; j++)
          free_percpu(elem_get_ptr(h, get_htab_elem(h, j)));
        bpf_map_area_free(h->elems);
        return -ENOMEM;
      }
      elem_set_ptr(h, get_htab_elem(h, i), pptr);
    }
  }
  if (htab_is_lru(h)) {
    int err = bpf_lru_init(&h->lru, h->map.map_flags & BPF_F_NO_COMMON_LRU,
                           offsetof(htab_elem, hash) - offsetof(htab_elem, lru_node), htab_lru_map_delete_node, h);
    if (err) {
      prealloc_destroy(h);
      return err;
    }
    bpf_lru_populate(&h->lru, h->elems, offsetof(htab_elem, lru_node), h->elem_size, num_entries);
  } else {
    int err = pcpu_freelist_init(&h->freelist);
    if (err) {
      prealloc_destroy(h);
      return err;
    }
    pcpu_freelist_populate(&h->freelist, static_cast<char *>(h->elems) + offsetof(htab_elem, fnode), h->elem_size,
                           num_entries);
  }
  return 0;
}

int alloc_extra_elems(bpf_htab *h) {
  h->extra_elems = alloc_percpu_gfp<htab_elem *>(GFP_BPF_MAP);
  if (!h->extra_elems)
    return -ENOMEM;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    pcpu_freelist_node *fnode = __pcpu_freelist_pop(&h->freelist);
    *per_cpu_ptr(h->extra_elems, cpu) = container_of(fnode, htab_elem, fnode);
  }
  return 0;
}

void delete_all_elements(bpf_htab *h) {
  for (u32 i = 0; i < h->n_buckets; i++) {
    chain_t n = h->buckets[i].first;
    while (!is_marker(n)) {
      htab_elem *l = elem_of(n);
      n = l->hash_node.next;
      htab_elem_free(h, l);
    }
  }
}

// Creation checks; 0 or the error the attributes earn.
int htab_map_alloc_check(const bpf_attr *attr) {
  u32 type = attr->create.map_type, flags = attr->create.map_flags;
  bool percpu = type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
  bool lru = type == BPF_MAP_TYPE_LRU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
  bool percpu_lru = flags & BPF_F_NO_COMMON_LRU;
  bool prealloc = !(flags & BPF_F_NO_PREALLOC);
  int numa_node = bpf_map_attr_numa_node(attr);
  // The LRU types evict other users' keys: privileged only.
  if (lru && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (flags & ~(BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE))
    return -EINVAL;
  if (!lru && percpu_lru)
    return -EINVAL;
  if (lru && !prealloc)
    return -ENOTSUPP;
  if (numa_node != -1 && (percpu || percpu_lru))
    return -EINVAL;
  if (attr->create.max_entries == 0 || attr->create.key_size == 0 || attr->create.value_size == 0)
    return -EINVAL;
  if (attr->create.key_size > MAX_BPF_KEY_SIZE)
    return -E2BIG;
  if (attr->create.value_size > MAX_VALUE_SIZE)
    return -E2BIG;
  return 0;
}

u64 roundup_pow2(u64 v) {
  u64 r = 1;
  while (r < v)
    r <<= 1;
  return r;
}

}  // namespace

bpf_map *htab_map_alloc(const bpf_attr *attr) {
  int err = htab_map_alloc_check(attr);
  if (err)
    return ERR_PTR<bpf_map>(err);
  auto *h = static_cast<bpf_htab *>(kzalloc(sizeof(bpf_htab), GFP_BPF_MAP));
  if (!h)
    return ERR_PTR<bpf_map>(-ENOMEM);
  bpf_map_init_from_attr(&h->map, attr);
  bool percpu = htab_is_percpu(h), lru = htab_is_lru(h), prealloc = htab_is_prealloc(h);

  err = -E2BIG;
  u64 n_buckets = roundup_pow2(h->map.max_entries);
  h->elem_size = static_cast<u32>(sizeof(htab_elem)) + round_up(h->map.key_size, 8u) +
                 (percpu ? static_cast<u32>(sizeof(void *)) : round_up(h->map.value_size, 8u));
  if (n_buckets == 0 || n_buckets > 0xffffffffull / sizeof(bucket))
    goto free_htab;
  h->n_buckets = static_cast<u32>(n_buckets);
  {
    u64 cost = n_buckets * sizeof(bucket) + static_cast<u64>(h->elem_size) * h->map.max_entries;
    if (percpu)
      cost += static_cast<u64>(round_up(h->map.value_size, 8u)) * h->map.max_entries;
    else
      cost += h->elem_size;
    if (cost >= BPF_MAP_SIZE_LIMIT)
      goto free_htab;
    h->map.pages = static_cast<u32>(round_up(cost, static_cast<u64>(PAGE_SIZE)) / PAGE_SIZE);
  }
  err = bpf_map_precharge_memlock(h->map.pages);
  if (err)
    goto free_htab;

  err = -ENOMEM;
  h->buckets = static_cast<bucket *>(bpf_map_area_alloc(h->n_buckets * sizeof(bucket), h->map.numa_node));
  if (!h->buckets)
    goto free_htab;
  for (u32 i = 0; i < h->n_buckets; i++)
    h->buckets[i].first = marker_of(i);

  if (prealloc) {
    err = prealloc_init(h);
    if (err)
      goto free_buckets;
    if (!percpu && !lru) {
      err = alloc_extra_elems(h);
      if (err) {
        prealloc_destroy(h);
        goto free_buckets;
      }
    }
  }
  return &h->map;

free_buckets:
  bpf_map_area_free(h->buckets);
free_htab:
  kfree(h);
  return ERR_PTR<bpf_map>(err);
}

void htab_map_free(bpf_map *map) {
  bpf_htab *h = htab_of(map);
  // No program still runs on the table, and every queued element free ran.
  synchronize_sched();
  rcu_barrier();
  if (!htab_is_prealloc(h))
    delete_all_elements(h);
  else
    prealloc_destroy(h);
  free_percpu(h->extra_elems);
  bpf_map_area_free(h->buckets);
  kfree(h);
}

void htab_for_each_value(bpf_map *map, void (*fn)(bpf_map *map, void *value)) {
  bpf_htab *h = htab_of(map);
  for (u32 i = 0; i < h->n_buckets; i++)
    for (chain_t n = h->buckets[i].first; !is_marker(n); n = elem_of(n)->hash_node.next)
      fn(map, elem_value(h, elem_of(n)));
}

namespace {

htab_elem *__htab_map_lookup_elem(bpf_map *map, void *key) {
  bpf_htab *h = htab_of(map);
  u32 hash = htab_map_hash(key, map->key_size);
  return lookup_nulls_elem_raw(h, hash, key, map->key_size);
}

void *htab_percpu_map_lookup_elem(bpf_map *map, void *key) {
  htab_elem *l = __htab_map_lookup_elem(map, key);
  return l ? this_cpu_ptr(static_cast<char *>(elem_get_ptr(htab_of(map), l))) : nullptr;
}

void *htab_lru_map_lookup_elem(bpf_map *map, void *key) {
  htab_elem *l = __htab_map_lookup_elem(map, key);
  if (!l)
    return nullptr;
  bpf_lru_node_set_ref(&l->lru_node);
  return elem_value(htab_of(map), l);
}

void *htab_lru_percpu_map_lookup_elem(bpf_map *map, void *key) {
  htab_elem *l = __htab_map_lookup_elem(map, key);
  if (!l)
    return nullptr;
  bpf_lru_node_set_ref(&l->lru_node);
  return this_cpu_ptr(static_cast<char *>(elem_get_ptr(htab_of(map), l)));
}

// The steps of an update that allocates under the bucket lock: known flags
// (-EINVAL), the key's bucket locked, and the flags checked against the
// element the key has (check_flags's errors); fn(h, b, hash, l_old) does
// the rest with the lock held.
template <typename Fn>
int update_locked(bpf_map *map, void *key, u64 map_flags, Fn fn) {
  bpf_htab *h = htab_of(map);
  if (map_flags > BPF_EXIST)
    return -EINVAL;
  u32 hash = htab_map_hash(key, map->key_size);
  bucket *b = select_bucket(h, hash);
  irq_save_guard guard;  // the bucket lock
  htab_elem *l_old = lookup_elem_raw(b, hash, key, map->key_size);
  int ret = check_flags(l_old, map_flags);
  if (ret)
    return ret;
  return fn(h, b, hash, l_old);
}

int htab_lru_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  bpf_htab *h = htab_of(map);
  if (map_flags > BPF_EXIST)
    return -EINVAL;
  u32 key_size = map->key_size, hash = htab_map_hash(key, key_size);
  bucket *b = select_bucket(h, hash);
  // The node comes first: evicting another key takes other bucket locks.
  htab_elem *l_new = prealloc_lru_pop(h, key, hash);
  if (!l_new)
    return -ENOMEM;
  memcpy(elem_value(h, l_new), value, map->value_size);
  htab_elem *l_old;
  int ret;
  {
    irq_save_guard guard;  // the bucket lock
    l_old = lookup_elem_raw(b, hash, key, key_size);
    ret = check_flags(l_old, map_flags);
    if (!ret) {
      chain_add_head(b, l_new);
      if (l_old) {
        bpf_lru_node_set_ref(&l_new->lru_node);
        chain_del(l_old);
      }
    }
  }
  if (ret)
    bpf_lru_push_free(&h->lru, &l_new->lru_node);
  else if (l_old)
    bpf_lru_push_free(&h->lru, &l_old->lru_node);
  return ret;
}

int __htab_percpu_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus) {
  return update_locked(map, key, map_flags, [=](bpf_htab *h, bucket *b, u32 hash, htab_elem *l_old) {
    if (l_old) {
      pcpu_copy_value(h, elem_get_ptr(h, l_old), value, onallcpus);
      return 0;
    }
    htab_elem *l_new = alloc_htab_elem(h, key, value, map->key_size, hash, true, onallcpus, nullptr);
    if (IS_ERR(l_new))
      return PTR_ERR<int>(l_new);
    chain_add_head(b, l_new);
    return 0;
  });
}

int __htab_lru_percpu_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus) {
  bpf_htab *h = htab_of(map);
  if (map_flags > BPF_EXIST)
    return -EINVAL;
  u32 key_size = map->key_size, hash = htab_map_hash(key, key_size);
  bucket *b = select_bucket(h, hash);
  htab_elem *l_new = nullptr;
  // A replace-only update never needs a new element.
  if (map_flags != BPF_EXIST) {
    l_new = prealloc_lru_pop(h, key, hash);
    if (!l_new)
      return -ENOMEM;
  }
  int ret;
  {
    irq_save_guard guard;  // the bucket lock
    htab_elem *l_old = lookup_elem_raw(b, hash, key, key_size);
    ret = check_flags(l_old, map_flags);
    if (!ret) {
      if (l_old) {
        bpf_lru_node_set_ref(&l_old->lru_node);
        pcpu_copy_value(h, elem_get_ptr(h, l_old), value, onallcpus);
      } else {
        pcpu_copy_value(h, elem_get_ptr(h, l_new), value, onallcpus);
        chain_add_head(b, l_new);
        l_new = nullptr;
      }
    }
  }
  if (l_new)
    bpf_lru_push_free(&h->lru, &l_new->lru_node);
  return ret;
}

int htab_percpu_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

int htab_lru_percpu_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  return __htab_lru_percpu_map_update_elem(map, key, value, map_flags, false);
}

int htab_lru_map_delete_elem(bpf_map *map, void *key) {
  bpf_htab *h = htab_of(map);
  u32 key_size = map->key_size, hash = htab_map_hash(key, key_size);
  bucket *b = select_bucket(h, hash);
  htab_elem *l;
  {
    irq_save_guard guard;  // the bucket lock
    l = lookup_elem_raw(b, hash, key, key_size);
    if (l)
      chain_del(l);
  }
  if (!l)
    return -ENOENT;
  bpf_lru_push_free(&h->lru, &l->lru_node);
  return 0;
}

}  // namespace

void *htab_map_lookup_elem(bpf_map *map, void *key) {
  htab_elem *l = __htab_map_lookup_elem(map, key);
  return l ? elem_value(htab_of(map), l) : nullptr;
}

int htab_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  return update_locked(map, key, map_flags, [=](bpf_htab *h, bucket *b, u32 hash, htab_elem *l_old) {
    htab_elem *l_new = alloc_htab_elem(h, key, value, map->key_size, hash, false, false, l_old);
    if (IS_ERR(l_new))
      return PTR_ERR<int>(l_new);
    // The new element goes in first, so a reader finds the key throughout.
    chain_add_head(b, l_new);
    if (l_old) {
      chain_del(l_old);
      if (!htab_is_prealloc(h))
        free_htab_elem(h, l_old);
    }
    return 0;
  });
}

int htab_map_delete_elem(bpf_map *map, void *key) {
  bpf_htab *h = htab_of(map);
  u32 key_size = map->key_size, hash = htab_map_hash(key, key_size);
  bucket *b = select_bucket(h, hash);
  irq_save_guard guard;  // the bucket lock
  htab_elem *l = lookup_elem_raw(b, hash, key, key_size);
  if (!l)
    return -ENOENT;
  chain_del(l);
  free_htab_elem(h, l);
  return 0;
}

int htab_map_get_next_key(bpf_map *map, void *key, void *next_key) {
  bpf_htab *h = htab_of(map);
  u32 key_size = map->key_size, i = 0;
  if (key) {
    u32 hash = htab_map_hash(key, key_size);
    htab_elem *l = lookup_nulls_elem_raw(h, hash, key, key_size);
    if (l) {
      chain_t next = load(&l->hash_node.next);
      if (!is_marker(next)) {
        memcpy(next_key, elem_of(next)->key, key_size);
        return 0;
      }
      i = bucket_index(h, hash) + 1;
    }
  }
  // The first key of the lowest non-empty bucket from i on.
  for (; i < h->n_buckets; i++) {
    chain_t first = load(&h->buckets[i].first);
    if (!is_marker(first)) {
      memcpy(next_key, elem_of(first)->key, key_size);
      return 0;
    }
  }
  return -ENOENT;
}

int bpf_percpu_hash_copy(bpf_map *map, void *key, void *value) {
  htab_elem *l;
  rcu_read_guard rcu;
  l = __htab_map_lookup_elem(map, key);
  if (!l)
    return -ENOENT;
  void *pptr = elem_get_ptr(htab_of(map), l);
  u32 size = round_up(map->value_size, 8u), off = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    memcpy(static_cast<char *>(value) + off, per_cpu_ptr(static_cast<char *>(pptr), cpu), size);
    off += size;
  }
  return 0;
}

int bpf_percpu_hash_update(bpf_map *map, void *key, void *value, u64 map_flags) {
  rcu_read_guard rcu;
  int ret = htab_is_lru(htab_of(map)) ? __htab_lru_percpu_map_update_elem(map, key, value, map_flags, true)
                                      : __htab_percpu_map_update_elem(map, key, value, map_flags, true);
  return ret;
}

const bpf_map_ops htab_ops = {
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_map_lookup_elem,
    .map_update_elem = htab_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
};

const bpf_map_ops htab_lru_ops = {
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    // The call reads without marking the element used.
    .map_lookup_elem_sys_only = htab_map_lookup_elem,
    .map_lookup_elem = htab_lru_map_lookup_elem,
    .map_update_elem = htab_lru_map_update_elem,
    .map_delete_elem = htab_lru_map_delete_elem,
};

const bpf_map_ops htab_percpu_ops = {
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_percpu_map_lookup_elem,
    .map_update_elem = htab_percpu_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
};

const bpf_map_ops htab_lru_percpu_ops = {
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_lru_percpu_map_lookup_elem,
    .map_update_elem = htab_lru_percpu_map_update_elem,
    .map_delete_elem = htab_lru_map_delete_elem,
};

}  // namespace zavik

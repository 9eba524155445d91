// Resizable hash tables: chained buckets that readers search under RCU
// without locks while a worker grows the table past 75% load (and, when
// asked, shrinks it below 30%), moving entries bucket by bucket so that a
// lookup always finds an entry in the old or the new table. An rhltable
// keeps every object of a key, the newest first.
//
// Users embed an rhashtable_node (or rhlist_head) in their objects and
// describe the key by its offset and length, or by their own hash and
// compare functions.
#pragma once

#include <zavik/atomic.h>
#include <zavik/err.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

// The chain link. The last link of a chain holds a nulls marker: an odd value
// that names the bucket, ((nulls_base + bucket) << 1) | 1.
struct rhashtable_node {
  rhashtable_node *next;
};

// An object of an rhltable: only the first object of a key is on the chain;
// the others hang off it through next (NULL at the end).
struct rhlist_head {
  rhashtable_node rhead;
  rhlist_head *next;
};

struct rhashtable;

struct rhashtable_compare_arg {
  rhashtable *ht;
  const void *key;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
// 0 when obj matches arg->key.
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
  u16 nelem_hint;         // expected elements, for the initial size only
  u16 key_len;            // bytes
  u16 key_offset;         // of the key in the object
  u16 head_offset;        // of the rhashtable_node in the object
  unsigned int max_size;  // most buckets (0: no limit), rounded down to a power of two
  u16 min_size;           // fewest buckets, rounded up to a power of two, at least 4
  bool automatic_shrinking;
  u8 locks_mul;           // bucket locks per processor (default 32)
  u32 nulls_base;         // 0 or at least 1 << 27
  rht_hashfn_t hashfn;
  rht_obj_hashfn_t obj_hashfn;
  rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table {
  unsigned int size;        // buckets, a power of two
  unsigned int nest;        // 0 flat; else hash bits decoded by the top page
  unsigned int rehash;      // buckets already moved to future_tbl
  u32 hash_rnd;
  unsigned int locks_mask;
  list_head walkers;
  ::zavik::rcu_head rcu;
  bucket_table *future_tbl;
  rhashtable_node *buckets[];  // size heads, or (nested) the top page
};

struct rhashtable {
  bucket_table *tbl;
  unsigned int key_len;  // bytes, or 32-bit words with the word hash
  unsigned int max_elems;
  rhashtable_params p;
  bool rhlist;
  work_struct run_work;
  ::zavik::mutex mutex;  // serialises the worker and destruction
  atomic_t nelems;
};

struct rhltable {
  rhashtable ht;
};

struct rhashtable_walker {
  list_head list;
  bucket_table *tbl;
};

struct rhashtable_iter {
  rhashtable *ht;
  rhashtable_node *p;
  rhlist_head *list;
  rhashtable_walker walker;
  unsigned int slot;
  unsigned int skip;
};

inline constexpr unsigned RHT_HASH_RESERVED_SPACE = 5;  // low hash bits not used for the bucket
inline constexpr unsigned RHT_ELASTICITY = 16;          // chain length that forces a rehash
inline constexpr u32 RHT_NULLS_BASE_MIN = 1u << 27;

inline bool rht_is_a_nulls(const rhashtable_node *ptr) { return reinterpret_cast<uintptr_t>(ptr) & 1; }
inline rhashtable_node *rht_nulls_marker(u32 value) {
  return reinterpret_cast<rhashtable_node *>((static_cast<uintptr_t>(value) << 1) | 1);
}
// The bucket number a nulls marker names, relative to nulls_base.
inline u32 rht_get_nulls_value(const rhashtable_node *ptr) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(ptr) >> 1);
}

inline void *rht_obj(const rhashtable *ht, const rhashtable_node *he) {
  return const_cast<char *>(reinterpret_cast<const char *>(he) - ht->p.head_offset);
}

inline unsigned int rht_bucket_index(const bucket_table *tbl, u32 hash) {
  return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

// The default word hash: key_len is in 32-bit words.
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

// Chain heads: flat tables index the array; nested tables walk their pages
// (a missing page reads as an empty bucket; _insert allocates it, NULL when
// that fails).
rhashtable_node **rht_bucket_nested(const bucket_table *tbl, unsigned int hash);
rhashtable_node **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash);

inline rhashtable_node **rht_bucket(const bucket_table *tbl, unsigned int hash) {
  return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash)
                             : const_cast<rhashtable_node **>(&tbl->buckets[hash]);
}
inline rhashtable_node **rht_bucket_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash) {
  return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// Set-up and teardown. 0, -EINVAL (bad parameters) or -ENOMEM.
[[nodiscard]] int rhashtable_init(rhashtable *ht, const rhashtable_params *params);
[[nodiscard]] int rhltable_init(rhltable *hlt, const rhashtable_params *params);
// Waits for the resize worker, calls free_fn(obj, arg) for every object and
// frees the tables.
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
inline void rhltable_free_and_destroy(rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg) {
  rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

// Insertion that needs a rehash or a table being resized: NULL when
// inserted, the object already holding the key (plain tables), or an error
// pointer (-E2BIG, -ENOMEM, -EBUSY).
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhashtable_node *obj);

// Lookups under RCU (callers may hold rcu_read_lock for longer themselves).
[[nodiscard]] void *rhashtable_lookup(rhashtable *ht, const void *key);
[[nodiscard]] inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key) {
  rcu_read_lock();
  void *obj = rhashtable_lookup(ht, key);
  rcu_read_unlock();
  return obj;
}
// The newest object of the key; the others follow through next.
[[nodiscard]] rhlist_head *rhltable_lookup(rhltable *hlt, const void *key);

// Inserts obj without looking for its key: 0 or a negative error.
[[nodiscard]] int rhashtable_insert_fast(rhashtable *ht, rhashtable_node *obj);
// Inserts obj unless its key is present: 0, -EEXIST or another error.
[[nodiscard]] int rhashtable_lookup_insert_fast(rhashtable *ht, rhashtable_node *obj);
[[nodiscard]] int rhashtable_lookup_insert_key(rhashtable *ht, const void *key, rhashtable_node *obj);
// As lookup_insert, returning NULL, the existing object or an error pointer.
[[nodiscard]] void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rhashtable_node *obj);
[[nodiscard]] void *rhashtable_lookup_get_insert_key(rhashtable *ht, const void *key, rhashtable_node *obj);
// 0 or -ENOMEM, -E2BIG, ...: objects of equal keys are all kept.
[[nodiscard]] int rhltable_insert_key(rhltable *hlt, const void *key, rhlist_head *list);
[[nodiscard]] int rhltable_insert(rhltable *hlt, rhlist_head *list);

// 0, or -ENOENT when obj is not in the table.
int rhashtable_remove_fast(rhashtable *ht, rhashtable_node *obj);
int rhltable_remove(rhltable *hlt, rhlist_head *list);

// Walks: enter, then start/next.../stop as often as needed, then exit. next
// returns objects, NULL at the end, or ERR_PTR(-EAGAIN) when a resize moved
// the walk to a new table (objects may then be seen twice).
void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start(rhashtable_iter *iter);
void *rhashtable_walk_next(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);

}  // namespace zavik

// Resizable hash tables: bucket tables (flat or nested), insertion with its
// slow path, removal, lookup, walks, and the resize worker.
//
// Bucket changes are made with bottom halves disabled (the per-bucket locks
// are empty on one processor); the worker and destruction hold ht->mutex.
// An entry is moved by publishing it at the head of its new bucket before
// unlinking it from the old one, so a lookup always finds it in one of them.
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/jhash.h>
#include <zavik/kernel.h>
#include <zavik/random.h>
#include <zavik/rhashtable.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 32;
constexpr unsigned int MAX_ELEMS = 1u << 31;

// Nested tables: pages of 1024 pointers, 10 bucket bits per level.
constexpr unsigned int NEST_SHIFT = 10;
constexpr unsigned int NEST_LEN = 1u << NEST_SHIFT;
constexpr size_t NEST_PAGE_BYTES = NEST_LEN * sizeof(void *);

union nested_table {
  nested_table *table;
  rhashtable_node *bucket;
};

// What a reader sees where a nested page is missing: an empty chain.
rhashtable_node *const rhnull = rht_nulls_marker(0);

inline u32 roundup_pow_of_two(u32 n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
inline u32 rounddown_pow_of_two(u32 n) { return 1u << (31 - __builtin_clz(n)); }
inline unsigned ilog2(u32 n) { return 31u - static_cast<unsigned>(__builtin_clz(n)); }

inline rhashtable_node *marker(const rhashtable *ht, u32 hash) { return rht_nulls_marker(ht->p.nulls_base + hash); }

inline bool grow_above_75(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) > tbl->size / 4 * 3 &&
         (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool shrink_below_30(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}
inline bool grow_above_100(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) > tbl->size &&
         (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool grow_above_max(const rhashtable *ht, const bucket_table *) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

inline unsigned int key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key) {
  return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

inline unsigned int head_hashfn(const rhashtable *ht, const bucket_table *tbl, const rhashtable_node *he) {
  const char *obj = static_cast<const char *>(rht_obj(ht, he));
  if (ht->p.obj_hashfn)
    return rht_bucket_index(tbl, ht->p.obj_hashfn(obj, ht->p.key_len, tbl->hash_rnd));
  return key_hashfn(ht, tbl, obj + ht->p.key_offset);
}

// 0 when obj holds the key.
inline int compare(rhashtable_compare_arg *arg, const void *obj) {
  rhashtable *ht = arg->ht;
  if (ht->p.obj_cmpfn)
    return ht->p.obj_cmpfn(arg, obj);
  return memcmp(static_cast<const char *>(obj) + ht->p.key_offset, arg->key, ht->p.key_len);
}

// A nested page: leaves (shifted != 0) have their heads set to the nulls
// markers of their buckets, (i << shifted) | nhash.
nested_table *nested_table_alloc(rhashtable *ht, nested_table **prev, unsigned int shifted, unsigned int nhash) {
  nested_table *ntbl = rcu_dereference(*prev);
  if (ntbl)
    return ntbl;
  ntbl = static_cast<nested_table *>(kzalloc(NEST_PAGE_BYTES, GFP_ATOMIC));
  if (ntbl && shifted) {
    for (unsigned int i = 0; i < NEST_LEN; i++)
      ntbl[i].bucket = marker(ht, (i << shifted) | nhash);
  }
  rcu_assign_pointer(*prev, ntbl);
  return ntbl;
}

// Frees the page at *entry and everything below it; size is the number of
// buckets below entry.
void nested_table_free(nested_table *entry, unsigned int size) {
  nested_table *ntbl = entry->table;
  if (!ntbl)
    return;
  if (size > NEST_LEN) {
    size >>= NEST_SHIFT;
    for (unsigned int i = 0; i < NEST_LEN; i++)
      nested_table_free(ntbl + i, size);
  }
  kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table *tbl) {
  unsigned int size = tbl->size >> tbl->nest;
  unsigned int len = 1u << tbl->nest;
  auto *ntbl = reinterpret_cast<nested_table *>(tbl->buckets[0]);
  for (unsigned int i = 0; i < len; i++)
    nested_table_free(ntbl + i, size);
  kfree(ntbl);
}

void bucket_table_free(const bucket_table *tbl) {
  if (tbl->nest)
    nested_bucket_table_free(tbl);
  kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head *head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

bucket_table *nested_bucket_table_alloc(rhashtable *ht, unsigned int nbuckets, gfp_t gfp) {
  if (nbuckets < (1u << (NEST_SHIFT + 1)))
    return nullptr;
  auto *tbl = static_cast<bucket_table *>(kzalloc(sizeof(bucket_table) + sizeof(rhashtable_node *), gfp));
  if (!tbl)
    return nullptr;
  if (!nested_table_alloc(ht, reinterpret_cast<nested_table **>(&tbl->buckets[0]), 0, 0)) {
    kfree(tbl);
    return nullptr;
  }
  tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
  return tbl;
}

bucket_table *bucket_table_alloc(rhashtable *ht, unsigned int nbuckets, gfp_t gfp) {
  size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhashtable_node *);
  bucket_table *tbl;
  if (gfp != GFP_KERNEL)
    tbl = static_cast<bucket_table *>(kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY));
  else
    tbl = static_cast<bucket_table *>(kvmalloc_node(size, gfp | __GFP_ZERO, NUMA_NO_NODE));

  unsigned int flat = nbuckets;
  if (!tbl && gfp != GFP_KERNEL) {
    // Outside process context a large table is built from pages instead.
    tbl = nested_bucket_table_alloc(ht, nbuckets, gfp);
    flat = 0;
  }
  if (!tbl)
    return nullptr;

  tbl->size = nbuckets;
  // No lock storage exists on one processor; the mask is kept for the
  // bucket-to-lock mapping all the same.
  unsigned int locks = roundup_pow_of_two(static_cast<u32>(NR_CPUS * ht->p.locks_mul));
  locks = min(locks, tbl->size >> 1);
  if (tbl->nest)
    locks = min(locks, 1u << tbl->nest);
  tbl->locks_mask = locks ? locks - 1 : 0;
  INIT_LIST_HEAD(&tbl->walkers);
  tbl->hash_rnd = get_random_u32();
  for (unsigned int i = 0; i < flat; i++)
    tbl->buckets[i] = marker(ht, i);
  return tbl;
}

bucket_table *last_table(bucket_table *tbl) {
  bucket_table *new_tbl;
  do {
    new_tbl = tbl;
    tbl = rcu_dereference(tbl->future_tbl);
  } while (tbl);
  return new_tbl;
}

// Moves the last entry of old_hash's chain to the newest table. 0 when one
// moved, -ENOENT when the chain is empty, -EAGAIN for a nested target.
int rehash_one(rhashtable *ht, unsigned int old_hash) {
  bucket_table *old_tbl = ht->tbl;
  bucket_table *new_tbl = last_table(old_tbl);
  if (new_tbl->nest)
    return -EAGAIN;

  rhashtable_node **pprev = rht_bucket(old_tbl, old_hash);
  rhashtable_node *entry = *pprev, *next = nullptr;
  if (rht_is_a_nulls(entry))
    return -ENOENT;
  for (;;) {
    next = entry->next;
    if (rht_is_a_nulls(next))
      break;
    pprev = &entry->next;
    entry = next;
  }

  unsigned int new_hash = head_hashfn(ht, new_tbl, entry);
  entry->next = new_tbl->buckets[new_hash];
  rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
  rcu_assign_pointer(*pprev, next);
  return 0;
}

int rehash_chain(rhashtable *ht, unsigned int old_hash) {
  bucket_table *old_tbl = ht->tbl;
  int err;
  bh_guard bh;
  while (!(err = rehash_one(ht, old_hash)))
    ;
  if (err == -ENOENT) {
    old_tbl->rehash++;
    err = 0;
  }
  return err;
}

int rehash_attach(bucket_table *old_tbl, bucket_table *new_tbl) {
  bh_guard bh;
  if (rcu_access_pointer(old_tbl->future_tbl))
    return -EEXIST;
  // Inserts go to the new table from now on; lookups and removals try both.
  rcu_assign_pointer(old_tbl->future_tbl, new_tbl);
  return 0;
}

int rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size) {
  bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!new_tbl)
    return -ENOMEM;
  int err = rehash_attach(old_tbl, new_tbl);
  if (err)
    bucket_table_free(new_tbl);
  return err;
}

int shrink(rhashtable *ht) {
  bucket_table *old_tbl = ht->tbl;
  unsigned int nelems = static_cast<unsigned>(atomic_read(&ht->nelems));
  unsigned int size = 0;
  if (nelems)
    size = roundup_pow_of_two(nelems * 3 / 2);
  if (size < ht->p.min_size)
    size = ht->p.min_size;
  if (old_tbl->size <= size)
    return 0;
  if (old_tbl->future_tbl)
    return -EEXIST;
  return rehash_alloc(ht, old_tbl, size);
}

int rehash_table(rhashtable *ht) {
  bucket_table *old_tbl = ht->tbl;
  bucket_table *new_tbl = old_tbl->future_tbl;
  if (!new_tbl)
    return 0;

  // A run cut short (a nested table appeared behind the target) resumes
  // where it stopped: the buckets below rehash are empty already, and
  // counting them again would claim buckets as moved that still hold
  // entries, so inserts would miss keys waiting there.
  for (unsigned int old_hash = old_tbl->rehash; old_hash < old_tbl->size; old_hash++) {
    int err = rehash_chain(ht, old_hash);
    if (err)
      return err;
    cond_resched();
  }

  rcu_assign_pointer(ht->tbl, new_tbl);
  // Walkers parked on the old table learn at their next start.
  rhashtable_walker *walker;
  list_for_each_entry(walker, &old_tbl->walkers, list) walker->tbl = nullptr;
  call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
  return new_tbl->future_tbl ? -EAGAIN : 0;
}

void rht_deferred_worker(work_struct *work) {
  rhashtable *ht = container_of(work, rhashtable, run_work);
  int err = 0;
  {
    mutex_guard lock(&ht->mutex);
    bucket_table *tbl = last_table(ht->tbl);
    if (grow_above_75(ht, tbl))
      err = rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && shrink_below_30(ht, tbl))
      err = shrink(ht);
    else if (tbl->nest)
      err = rehash_alloc(ht, tbl, tbl->size);  // back to a flat table

    if (!err || err == -EEXIST) {
      int nerr = rehash_table(ht);
      if (!err)
        err = nerr;
    }
  }
  if (err)
    schedule_work(&ht->run_work);
}

// After a failed attempt: start a rehash of tbl unless one is attached.
int insert_rehash(rhashtable *ht, bucket_table *tbl) {
  bucket_table *old_tbl = rcu_dereference(ht->tbl);
  unsigned int size = tbl->size;
  int err = -EBUSY;

  if (grow_above_75(ht, tbl)) {
    size *= 2;
  } else if (old_tbl != tbl) {
    // A same-size rehash only of the current table: one at a time.
    goto fail;
  }

  {
    err = -ENOMEM;
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
    if (!new_tbl)
      goto fail;
    err = rehash_attach(tbl, new_tbl);
    if (err) {
      bucket_table_free(new_tbl);
      if (err == -EEXIST)
        err = 0;
    } else {
      schedule_work(&ht->run_work);
    }
    return err;
  }

fail:
  // Someone else attached a table meanwhile: the insert can go on.
  if (likely(rcu_dereference_raw(tbl->future_tbl)))
    return 0;
  // Let the worker retry the allocation in process context.
  if (err == -ENOMEM)
    schedule_work(&ht->run_work);
  return err;
}

// Looks key up in one bucket for an insert. The existing object (plain
// table); NULL after putting obj in front of the key's objects (list
// table); -EAGAIN for a chain too long; -ENOENT otherwise.
void *lookup_one(rhashtable *ht, bucket_table *tbl, unsigned int hash, const void *key, rhashtable_node *obj) {
  rhashtable_compare_arg arg = {ht, key};
  unsigned int walked = 0;
  rhashtable_node **pprev = rht_bucket(tbl, hash);
  for (rhashtable_node *head = *pprev; !rht_is_a_nulls(head); head = head->next) {
    walked++;
    if (!key || compare(&arg, rht_obj(ht, head))) {
      pprev = &head->next;
      continue;
    }
    if (!ht->rhlist)
      return rht_obj(ht, head);
    // The new object takes the chain position of the key's newest one.
    rhlist_head *list = container_of(obj, rhlist_head, rhead);
    rhlist_head *plist = container_of(head, rhlist_head, rhead);
    list->next = plist;
    list->rhead.next = head->next;
    rcu_assign_pointer(*pprev, obj);
    return nullptr;
  }
  return ERR_PTR(walked >= RHT_ELASTICITY ? -EAGAIN : -ENOENT);
}

// Completes an insert after lookup_one's result data. NULL when done; the
// table to try next; or an error pointer (-EEXIST for a found key).
bucket_table *insert_one(rhashtable *ht, bucket_table *tbl, unsigned int hash, rhashtable_node *obj, void *data) {
  if (!IS_ERR_OR_NULL(data))
    return ERR_PTR<bucket_table>(-EEXIST);
  if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
    return static_cast<bucket_table *>(data);  // NULL: merged into a key's list

  bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
  if (new_tbl)
    return new_tbl;
  if (PTR_ERR(data) != -ENOENT)
    return static_cast<bucket_table *>(data);
  if (unlikely(grow_above_max(ht, tbl)))
    return ERR_PTR<bucket_table>(-E2BIG);
  if (unlikely(grow_above_100(ht, tbl)))
    return ERR_PTR<bucket_table>(-EAGAIN);

  rhashtable_node **pprev = rht_bucket_insert(ht, tbl, hash);
  if (!pprev)
    return ERR_PTR<bucket_table>(-ENOMEM);
  obj->next = *pprev;
  if (ht->rhlist)
    container_of(obj, rhlist_head, rhead)->next = nullptr;
  rcu_assign_pointer(*pprev, obj);
  atomic_inc(&ht->nelems);
  if (grow_above_75(ht, tbl))
    schedule_work(&ht->run_work);
  return nullptr;
}

void *try_insert(rhashtable *ht, const void *key, rhashtable_node *obj) {
  rcu_read_lock();
  bh_guard bh;
  bucket_table *tbl = rcu_dereference(ht->tbl);
  unsigned int hash;
  // Insert into the oldest table whose bucket has not been moved yet.
  for (;;) {
    hash = head_hashfn(ht, tbl, obj);
    if (tbl->rehash <= hash)
      break;
    tbl = rcu_dereference(tbl->future_tbl);
  }

  void *data = lookup_one(ht, tbl, hash, key, obj);
  bucket_table *new_tbl = insert_one(ht, tbl, hash, obj, data);
  if (PTR_ERR(new_tbl) != -EEXIST)
    data = IS_ERR(new_tbl) ? static_cast<void *>(new_tbl) : nullptr;
  while (!IS_ERR_OR_NULL(new_tbl)) {
    tbl = new_tbl;
    hash = head_hashfn(ht, tbl, obj);
    data = lookup_one(ht, tbl, hash, key, obj);
    new_tbl = insert_one(ht, tbl, hash, obj, data);
    if (PTR_ERR(new_tbl) != -EEXIST)
      data = IS_ERR(new_tbl) ? static_cast<void *>(new_tbl) : nullptr;
  }

  if (PTR_ERR(data) == -EAGAIN) {
    int err = insert_rehash(ht, tbl);
    data = ERR_PTR(err ? err : -EAGAIN);
  }
  rcu_read_unlock();
  return data;
}

// The insert fast path: NULL when inserted, the object holding the key, or
// an error pointer.
void *insert_fast(rhashtable *ht, const void *key, rhashtable_node *obj, bool rhlist) {
  rhashtable_compare_arg arg = {ht, key};
  rcu_read_lock();
  void *data;
  {
    bh_guard bh;
    bucket_table *tbl = rcu_dereference(ht->tbl);
    unsigned int hash = head_hashfn(ht, tbl, obj);
    unsigned int walked = 0;
    rhashtable_node **bucket, **pprev;

    if (unlikely(rcu_access_pointer(tbl->future_tbl)))
      goto slow_path;

    bucket = rht_bucket_insert(ht, tbl, hash);
    data = ERR_PTR(-ENOMEM);
    if (!bucket)
      goto out;
    pprev = bucket;
    for (rhashtable_node *head = *bucket; !rht_is_a_nulls(head); head = head->next) {
      walked++;
      if (!key || compare(&arg, rht_obj(ht, head))) {
        pprev = &head->next;
        continue;
      }
      data = rht_obj(ht, head);
      if (!rhlist)
        goto out;
      rhlist_head *list = container_of(obj, rhlist_head, rhead);
      list->next = container_of(head, rhlist_head, rhead);
      list->rhead.next = head->next;
      rcu_assign_pointer(*pprev, obj);
      data = nullptr;
      goto out;
    }

    if (walked >= RHT_ELASTICITY)
      goto slow_path;
    data = ERR_PTR(-E2BIG);
    if (unlikely(grow_above_max(ht, tbl)))
      goto out;
    if (unlikely(grow_above_100(ht, tbl)))
      goto slow_path;

    // The object is complete before one store publishes it.
    obj->next = *bucket;
    if (rhlist)
      container_of(obj, rhlist_head, rhead)->next = nullptr;
    rcu_assign_pointer(*bucket, obj);
    atomic_inc(&ht->nelems);
    if (grow_above_75(ht, tbl))
      schedule_work(&ht->run_work);
    data = nullptr;
    goto out;
  }
slow_path:
  rcu_read_unlock();
  return rhashtable_insert_slow(ht, key, obj);
out:
  rcu_read_unlock();
  return data;
}

// Removes obj from tbl: 0 removed, -ENOENT not there.
int remove_one(rhashtable *ht, bucket_table *tbl, rhashtable_node *obj, bool rhlist) {
  int err = -ENOENT;
  {
    bh_guard bh;
    unsigned int hash = head_hashfn(ht, tbl, obj);
    rhashtable_node **pprev = rht_bucket(tbl, hash);
    for (rhashtable_node *he = *pprev; !rht_is_a_nulls(he); he = he->next) {
      rhlist_head *list = container_of(he, rhlist_head, rhead);
      if (he != obj) {
        pprev = &he->next;
        if (!rhlist)
          continue;
        // obj may be one of this key's older objects.
        rhlist_head **lpprev;
        do {
          lpprev = &list->next;
          list = list->next;
        } while (list && obj != &list->rhead);
        if (!list)
          continue;
        rcu_assign_pointer(*lpprev, list->next);
        err = 0;
        break;
      }

      rhashtable_node *next = obj->next;
      err = 1;  // a key left the chain
      if (rhlist) {
        // The key's next object, if any, takes the chain position.
        rhlist_head *older = list->next;
        if (older) {
          older->rhead.next = next;
          next = &older->rhead;
          err = 0;
        }
      }
      rcu_assign_pointer(*pprev, next);
      break;
    }
  }
  if (err > 0) {
    atomic_dec(&ht->nelems);
    if (unlikely(ht->p.automatic_shrinking && shrink_below_30(ht, tbl)))
      schedule_work(&ht->run_work);
    err = 0;
  }
  return err;
}

int remove_fast(rhashtable *ht, rhashtable_node *obj, bool rhlist) {
  rcu_read_lock();
  bucket_table *tbl = rcu_dereference(ht->tbl);
  int err;
  // Not found in a table whose future_tbl was not yet visible means the
  // object cannot be in a newer one.
  while ((err = remove_one(ht, tbl, obj, rhlist)) && (tbl = rcu_dereference(tbl->future_tbl)))
    ;
  rcu_read_unlock();
  return err;
}

inline const void *obj_key(const rhashtable *ht, const rhashtable_node *obj) {
  return static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
}

}  // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) { return jhash2(static_cast<const u32 *>(key), length, seed); }

namespace {
u32 rhashtable_jhash(const void *key, u32 length, u32 seed) { return jhash(key, length, seed); }
}  // namespace

rhashtable_node **rht_bucket_nested(const bucket_table *tbl, unsigned int hash) {
  unsigned int index = hash & ((1u << tbl->nest) - 1);
  unsigned int size = tbl->size >> tbl->nest;
  unsigned int subhash = hash >> tbl->nest;
  auto *ntbl = reinterpret_cast<nested_table *>(rcu_dereference_raw(tbl->buckets[0]));
  ntbl = rcu_dereference(ntbl[index].table);
  while (ntbl && size > NEST_LEN) {
    index = subhash & (NEST_LEN - 1);
    ntbl = rcu_dereference(ntbl[index].table);
    size >>= NEST_SHIFT;
    subhash >>= NEST_SHIFT;
  }
  if (!ntbl)
    return const_cast<rhashtable_node **>(&rhnull);
  return &ntbl[subhash].bucket;
}

rhashtable_node **rht_bucket_nested_insert(rhashtable *ht, bucket_table *tbl, unsigned int hash) {
  unsigned int index = hash & ((1u << tbl->nest) - 1);
  unsigned int size = tbl->size >> tbl->nest;
  unsigned int shifted = tbl->nest;  // bucket bits decoded so far
  unsigned int nhash = index;
  hash >>= tbl->nest;
  auto *ntbl = reinterpret_cast<nested_table *>(tbl->buckets[0]);
  ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NEST_LEN ? shifted : 0, nhash);
  while (ntbl && size > NEST_LEN) {
    index = hash & (NEST_LEN - 1);
    size >>= NEST_SHIFT;
    hash >>= NEST_SHIFT;
    nhash |= index << shifted;
    shifted += NEST_SHIFT;
    ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NEST_LEN ? shifted : 0, nhash);
  }
  if (!ntbl)
    return nullptr;
  return &ntbl[hash].bucket;
}

int rhashtable_init(rhashtable *ht, const rhashtable_params *params) {
  if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
    return -EINVAL;
  if (params->nulls_base && params->nulls_base < RHT_NULLS_BASE_MIN)
    return -EINVAL;

  memset(ht, 0, sizeof(*ht));
  mutex_init(&ht->mutex);
  ht->p = *params;

  if (params->min_size)
    ht->p.min_size = static_cast<u16>(roundup_pow_of_two(params->min_size));
  ht->max_elems = MAX_ELEMS;
  if (params->max_size) {
    ht->p.max_size = rounddown_pow_of_two(params->max_size);
    if (ht->p.max_size < ht->max_elems / 2)
      ht->max_elems = ht->p.max_size * 2;
  }
  ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

  unsigned int size = HASH_DEFAULT_SIZE;
  if (params->nelem_hint)
    size = roundup_pow_of_two(params->nelem_hint * 4u / 3);
  size = max<unsigned int>(size, ht->p.min_size);

  ht->p.locks_mul = params->locks_mul ? static_cast<u8>(roundup_pow_of_two(params->locks_mul))
                                      : static_cast<u8>(BUCKET_LOCKS_PER_CPU);

  ht->key_len = ht->p.key_len;
  if (!params->hashfn) {
    ht->p.hashfn = rhashtable_jhash;
    if (!(ht->key_len & 3)) {
      ht->key_len /= 4;
      ht->p.hashfn = rhashtable_jhash2;
    }
  }

  bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!tbl)
    return -ENOMEM;
  atomic_set(&ht->nelems, 0);
  RCU_INIT_POINTER(ht->tbl, tbl);
  INIT_WORK(&ht->run_work, rht_deferred_worker);
  return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_params *params) {
  // List tables name no bucket in their markers.
  if (params->nulls_base)
    return -EINVAL;
  int err = rhashtable_init(&hlt->ht, params);
  hlt->ht.rhlist = true;
  return err;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhashtable_node *obj) {
  void *data;
  do {
    data = try_insert(ht, key, obj);
  } while (PTR_ERR(data) == -EAGAIN);
  return data;
}

void *rhashtable_lookup(rhashtable *ht, const void *key) {
  rhashtable_compare_arg arg = {ht, key};
  bucket_table *tbl = rcu_dereference(ht->tbl);
  do {
    unsigned int hash = key_hashfn(ht, tbl, key);
    for (rhashtable_node *he = rcu_dereference(*rht_bucket(tbl, hash)); !rht_is_a_nulls(he);
         he = rcu_dereference(he->next)) {
      if (!compare(&arg, rht_obj(ht, he)))
        return rht_obj(ht, he);
    }
    // Not here: it may have moved to a newer table already.
    tbl = rcu_dereference(tbl->future_tbl);
  } while (unlikely(tbl));
  return nullptr;
}

rhlist_head *rhltable_lookup(rhltable *hlt, const void *key) {
  void *obj = rhashtable_lookup(&hlt->ht, key);
  if (!obj)
    return nullptr;
  return container_of(reinterpret_cast<rhashtable_node *>(static_cast<char *>(obj) + hlt->ht.p.head_offset),
                      rhlist_head, rhead);
}

int rhashtable_insert_fast(rhashtable *ht, rhashtable_node *obj) {
  void *ret = insert_fast(ht, nullptr, obj, false);
  if (IS_ERR(ret))
    return PTR_ERR<int>(ret);
  return ret ? -EEXIST : 0;
}

int rhashtable_lookup_insert_key(rhashtable *ht, const void *key, rhashtable_node *obj) {
  void *ret = insert_fast(ht, key, obj, false);
  if (IS_ERR(ret))
    return PTR_ERR<int>(ret);
  return ret ? -EEXIST : 0;
}

int rhashtable_lookup_insert_fast(rhashtable *ht, rhashtable_node *obj) {
  return rhashtable_lookup_insert_key(ht, obj_key(ht, obj), obj);
}

void *rhashtable_lookup_get_insert_key(rhashtable *ht, const void *key, rhashtable_node *obj) {
  return insert_fast(ht, key, obj, false);
}

void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rhashtable_node *obj) {
  return insert_fast(ht, obj_key(ht, obj), obj, false);
}

int rhltable_insert_key(rhltable *hlt, const void *key, rhlist_head *list) {
  return PTR_ERR<int>(insert_fast(&hlt->ht, key, &list->rhead, true));
}

int rhltable_insert(rhltable *hlt, rhlist_head *list) {
  return rhltable_insert_key(hlt, obj_key(&hlt->ht, &list->rhead), list);
}

int rhashtable_remove_fast(rhashtable *ht, rhashtable_node *obj) { return remove_fast(ht, obj, false); }

int rhltable_remove(rhltable *hlt, rhlist_head *list) { return remove_fast(&hlt->ht, &list->rhead, true); }

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter) {
  iter->ht = ht;
  iter->p = nullptr;
  iter->list = nullptr;
  iter->slot = 0;
  iter->skip = 0;
  iter->walker.tbl = ht->tbl;
  list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(rhashtable_iter *iter) {
  if (iter->walker.tbl)
    list_del(&iter->walker.list);
  iter->walker.tbl = nullptr;
}

int rhashtable_walk_start(rhashtable_iter *iter) {
  rcu_read_lock();
  if (iter->walker.tbl)
    list_del(&iter->walker.list);
  if (!iter->walker.tbl) {
    // A resize completed while the walk was parked: start over in the
    // current table, so nothing is missed (some objects come twice).
    iter->walker.tbl = rcu_dereference(iter->ht->tbl);
    iter->slot = 0;
    iter->skip = 0;
    iter->p = nullptr;
    return -EAGAIN;
  }
  return 0;
}

void *rhashtable_walk_next(rhashtable_iter *iter) {
  bucket_table *tbl = iter->walker.tbl;
  rhashtable *ht = iter->ht;
  bool rhlist = ht->rhlist;
  rhashtable_node *p = iter->p;
  rhlist_head *list = iter->list;

  if (p) {
    // After the current object: its next duplicate, else the chain's next.
    if (!rhlist || !(list = rcu_dereference(list->next))) {
      p = rcu_dereference(p->next);
      list = container_of(p, rhlist_head, rhead);
    }
    if (!rht_is_a_nulls(p)) {
      iter->skip++;
      iter->p = p;
      iter->list = list;
      return rht_obj(ht, rhlist ? &list->rhead : p);
    }
    iter->skip = 0;
    iter->slot++;
  }

  for (; iter->slot < tbl->size; iter->slot++) {
    // Skip what this bucket already gave (counting duplicates).
    unsigned int skip = iter->skip;
    for (p = rcu_dereference(*rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
      if (rhlist) {
        for (list = container_of(p, rhlist_head, rhead); list; list = rcu_dereference(list->next)) {
          if (!skip)
            break;
          skip--;
        }
        if (list)
          break;
        continue;
      }
      if (!skip)
        break;
      skip--;
    }
    if (!rht_is_a_nulls(p)) {
      iter->skip++;
      iter->p = p;
      iter->list = list;
      return rht_obj(ht, rhlist ? &list->rhead : p);
    }
    iter->skip = 0;
  }

  iter->p = nullptr;
  // The end of this table: continue in a newer one if a resize is on.
  iter->walker.tbl = rcu_dereference(tbl->future_tbl);
  if (iter->walker.tbl) {
    iter->slot = 0;
    iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  iter->walker.tbl = tbl;
  return nullptr;
}

void rhashtable_walk_stop(rhashtable_iter *iter) {
  bucket_table *tbl = iter->walker.tbl;
  if (tbl) {
    // Park on the table while it is in use; one already emptied by a resize
    // will be freed, so forget it.
    if (tbl->rehash < tbl->size)
      list_add(&iter->walker.list, &tbl->walkers);
    else
      iter->walker.tbl = nullptr;
    iter->p = nullptr;
  }
  rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  cancel_work_sync(&ht->run_work);
  mutex_guard lock(&ht->mutex);
  // A resize may have been cut short: objects can sit in any table of the
  // chain, and every table must go.
  bucket_table *tbl = ht->tbl;
  while (tbl) {
    if (free_fn) {
      for (unsigned int i = 0; i < tbl->size; i++) {
        cond_resched();
        rhashtable_node *pos = *rht_bucket(tbl, i);
        while (!rht_is_a_nulls(pos)) {
          rhashtable_node *next = pos->next;  // read before the object goes
          if (ht->rhlist) {
            rhlist_head *list = container_of(pos, rhlist_head, rhead);
            while (list) {
              rhlist_head *older = list->next;
              free_fn(rht_obj(ht, &list->rhead), arg);
              list = older;
            }
          } else {
            free_fn(rht_obj(ht, pos), arg);
          }
          pos = next;
        }
      }
    }
    bucket_table *next_tbl = tbl->future_tbl;
    bucket_table_free(tbl);
    tbl = next_tbl;
  }
  ht->tbl = nullptr;
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

}  // namespace zavik

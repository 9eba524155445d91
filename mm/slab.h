// What the slab allocator's files share: the start-up state, the global
// cache list and the geometry bounds set by the command line (the records
// are in zavik/slab_records.h).
#pragma once

#include <zavik/gfp.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/slab_records.h>
#include <zavik/workqueue.h>

namespace zavik {

// Start-up state: the node cache exists (PARTIAL), the kmalloc caches exist
// (UP: slab_is_available), the sysfs directories exist (FULL).
enum slab_state_t { DOWN = 0, PARTIAL = 1, PARTIAL_NODE = 2, UP = 3, FULL = 4 };
extern slab_state_t slab_state;

extern mutex slab_mutex;
extern list_head slab_caches;
// The caches of the cache records and of the node records.
extern kmem_cache *kmem_cache_cache;
extern kmem_cache *kmem_cache_node_cache;

// Command-line geometry bounds (mm/slab_options).
extern bool slab_nomerge;
extern int slub_min_order;
extern int slub_max_order;
extern int slub_min_objects;

// The flags kmem_cache_create accepts, and the ones it keeps.
inline constexpr slab_flags_t SLAB_ACCEPTED_FLAGS =
    SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA |
    SLAB_STORE_USER | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_DESTROY_BY_RCU | SLAB_MEM_SPREAD |
    SLAB_TRACE | SLAB_NOLEAKTRACE;
inline constexpr slab_flags_t SLAB_KEPT_FLAGS = SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA |
                                                SLAB_RECLAIM_ACCOUNT | SLAB_PANIC |
                                                SLAB_DESTROY_BY_RCU | SLAB_NOLEAKTRACE;
// Caches with one of these never merge; those with one of these set differently
// never merge into each other.
inline constexpr slab_flags_t SLAB_NEVER_MERGE = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER |
                                                 SLAB_TRACE | SLAB_DESTROY_BY_RCU | SLAB_NOLEAKTRACE;
inline constexpr slab_flags_t SLAB_MERGE_SAME = SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA;

inline constexpr int L1_CACHE_BYTES = 32;

// Object alignment from the flags, the requested alignment and the size.
unsigned long calculate_alignment(slab_flags_t flags, unsigned long align, unsigned long size);
// Whether the cache may never take other creators (also true with slab_nomerge).
bool slab_unmergeable(kmem_cache *s);

// Opens a cache whose name, sizes, constructor and alignment are set: its
// geometry, node and processor parts (and sysfs directory once that exists).
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags);
// Releases what __kmem_cache_create built; the record itself stays.
void __kmem_cache_release(kmem_cache *s);
// Empties the cache for destruction: 0, or -EBUSY when objects remain.
int __kmem_cache_shutdown(kmem_cache *s);
int __kmem_cache_shrink(kmem_cache *s);
// A merge target for a new cache of these parameters (its count taken), or NULL.
kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, slab_flags_t flags,
                               void (*ctor)(void *));
// Recomputes the geometry, with the page order forced unless it is -1.
int calculate_sizes(kmem_cache *s, int forced_order);
// Deactivates the processor's slab of the cache, if any, and counts the change.
void flush_cpu_slab(kmem_cache *s);
// Element-by-element bulk fallbacks.
int __kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p);
void __kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p);
// Sets up a boot cache of a static or early record; halts on failure.
void create_boot_cache(kmem_cache *s, const char *name, size_t size, slab_flags_t flags);
// The kmalloc caches (indexes 7 to 13) and the small-size index table.
void setup_kmalloc_cache_index_table();
void create_kmalloc_caches(slab_flags_t flags);
// Frees the cache's processor and node records, its name and the record.
void slab_kmem_cache_release(kmem_cache *s);

// Sum over the partial slabs of a per-slab count (interrupts masked).
unsigned long count_partial(kmem_cache_node *n, unsigned long (*get_count)(page *));
unsigned long count_inuse(page *pg);

// The slab directory of a cache under /sys/kernel/slab (mm/slub_sysfs).
int sysfs_slab_add(kmem_cache *s);
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_unlink(kmem_cache *s);
void sysfs_slab_release(kmem_cache *s);
void sysfs_slab_remove_workfn(work_struct *work);
// The directory name of a mergeable cache: ":", flag letters, "-", "%07d" size.
// buf holds at least 64 bytes.
void create_unique_id(kmem_cache *s, char *buf);

// Slab counters word: inuse in bits 31-16, objects in 15-1, frozen in 0.
inline unsigned slab_inuse(unsigned counters) { return counters >> 16; }
inline unsigned slab_objects(unsigned counters) { return (counters >> 1) & 0x7fff; }
inline bool slab_frozen(unsigned counters) { return counters & 1; }
inline unsigned make_counters(unsigned inuse, unsigned objects, bool frozen) {
  return (inuse << 16) | (objects << 1) | (frozen ? 1 : 0);
}

}  // namespace zavik

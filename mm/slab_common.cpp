// Slab caches as their creators see them: creation (or merging into a
// compatible cache), destruction and shrinking, the kmalloc size classes and
// their caches, resizing and clearing frees.
#include "slab.h"

#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/string.h>

namespace zavik {

slab_state_t slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

// kmalloc_caches index of the sizes 1 to 192, by (size - 1) / 8; entries 1
// and 2 are the 96- and 192-byte classes, which are never created here.
u8 size_index[24] = {
    3, 4, 5, 5, 6, 6, 6, 6,  // 8 .. 64
    1, 1, 1, 1, 7, 7, 7, 7,  // 72 .. 128
    2, 2, 2, 2, 2, 2, 2, 2,  // 136 .. 192
};

namespace {

// Caches destroyed with SLAB_DESTROY_BY_RCU, released once pending RCU
// callbacks (their slabs' releases among them) have run.
LIST_HEAD(slab_caches_to_rcu_destroy);

void slab_caches_to_rcu_destroy_workfn(work_struct *) {
  LIST_HEAD(to_destroy);
  {
    mutex_guard lock(&slab_mutex);
    list_splice_init(&slab_caches_to_rcu_destroy, &to_destroy);
  }
  if (list_empty(&to_destroy))
    return;
  rcu_barrier();
  kmem_cache *s, *next;
  list_for_each_entry_safe(s, next, &to_destroy, list) {
    list_del(&s->list);
    sysfs_slab_release(s);
  }
}

work_struct slab_caches_to_rcu_destroy_work = {
    WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(slab_caches_to_rcu_destroy_work.entry),
    slab_caches_to_rcu_destroy_workfn};


struct kmalloc_info_entry {
  const char *name;
  size_t size;
};
constexpr kmalloc_info_entry kmalloc_info[KMALLOC_SHIFT_HIGH + 1] = {
    {nullptr, 0},           {"kmalloc-96", 96},     {"kmalloc-192", 192},
    {"kmalloc-8", 8},       {"kmalloc-16", 16},     {"kmalloc-32", 32},
    {"kmalloc-64", 64},     {"kmalloc-128", 128},   {"kmalloc-256", 256},
    {"kmalloc-512", 512},   {"kmalloc-1024", 1024}, {"kmalloc-2048", 2048},
    {"kmalloc-4096", 4096}, {"kmalloc-8192", 8192},
};

kmem_cache *find_mergeable(size_t size, size_t align, slab_flags_t flags, const char *,
                           void (*ctor)(void *)) {
  if (slab_nomerge || ctor || (flags & SLAB_NEVER_MERGE))
    return nullptr;
  size = round_up(size, sizeof(void *));
  align = calculate_alignment(flags, align, size);
  size = round_up(size, align);

  // Oldest first: the list holds the newest cache at its head.
  kmem_cache *s;
  list_for_each_entry_reverse(s, &slab_caches, list) {
    if (slab_unmergeable(s))
      continue;
    if (size > static_cast<size_t>(s->size))
      continue;
    if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
      continue;
    if (s->size & (align - 1))
      continue;
    if (s->size - size >= sizeof(void *))
      continue;
    return s;
  }
  return nullptr;
}

kmem_cache *create_cache(const char *name, size_t object_size, size_t align, slab_flags_t flags,
                         void (*ctor)(void *), int *err) {
  auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_KERNEL));
  if (!s) {
    *err = -ENOMEM;
    return nullptr;
  }
  s->name = name;
  s->object_size = s->size = static_cast<int>(object_size);
  s->align = static_cast<int>(align);
  s->ctor = ctor;
  *err = __kmem_cache_create(s, flags);
  if (*err) {
    kmem_cache_free(kmem_cache_cache, s);
    return nullptr;
  }
  s->refcount = 1;
  list_add(&s->list, &slab_caches);
  return s;
}

// Takes the cache off the list once it is empty: -EBUSY while objects remain.
int shutdown_cache(kmem_cache *s) {
  if (__kmem_cache_shutdown(s))
    return -EBUSY;
  list_del(&s->list);
  if (s->flags & SLAB_DESTROY_BY_RCU) {
    sysfs_slab_unlink(s);
    list_add_tail(&s->list, &slab_caches_to_rcu_destroy);
    schedule_work(&slab_caches_to_rcu_destroy_work);
  } else {
    sysfs_slab_unlink(s);
    sysfs_slab_release(s);
  }
  return 0;
}

}  // namespace

bool slab_is_available() { return slab_state >= UP; }

unsigned long calculate_alignment(slab_flags_t flags, unsigned long align, unsigned long size) {
  if (flags & SLAB_HWCACHE_ALIGN) {
    unsigned long ralign = L1_CACHE_BYTES;
    while (size <= ralign / 2)
      ralign /= 2;
    align = max(align, ralign);
  }
  if (align < 8)
    align = 8;
  return round_up(align, sizeof(void *));
}

bool slab_unmergeable(kmem_cache *s) {
  if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
    return true;
  if (s->ctor)
    return true;
  // A boot cache, which nothing may share.
  return s->refcount < 0;
}

kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, slab_flags_t flags,
                               void (*ctor)(void *)) {
  kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
  if (!s)
    return nullptr;
  s->refcount++;
  s->object_size = max(s->object_size, static_cast<int>(size));
  s->inuse = max(s->inuse, static_cast<int>(round_up(size, sizeof(void *))));
  if (sysfs_slab_alias(s, name)) {
    s->refcount--;
    return nullptr;
  }
  return s;
}

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, slab_flags_t flags,
                              void (*ctor)(void *)) {
  kmem_cache *s = nullptr;
  const char *cache_name = nullptr;
  int err = 0;
  {
    mutex_guard lock(&slab_mutex);
    if (flags & ~SLAB_ACCEPTED_FLAGS) {
      err = -EINVAL;
    } else {
      flags &= SLAB_KEPT_FLAGS;
      s = __kmem_cache_alias(name, size, align, flags, ctor);
      if (!s) {
        cache_name = kstrdup_const(name, GFP_KERNEL);
        if (!cache_name)
          err = -ENOMEM;
        else
          s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags, ctor,
                           &err);
      }
    }
  }
  if (err) {
    kfree_const(cache_name);
    if (flags & SLAB_PANIC)
      panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
  }
  return s;
}

void slab_kmem_cache_release(kmem_cache *s) {
  __kmem_cache_release(s);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache_cache, s);
}

void kmem_cache_destroy(kmem_cache *s) {
  if (unlikely(!s))
    return;
  mutex_guard lock(&slab_mutex);
  if (--s->refcount)
    return;
  if (shutdown_cache(s)) {
    pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
    dump_stack();
  }
}

int kmem_cache_shrink(kmem_cache *s) { return __kmem_cache_shrink(s); }

void create_boot_cache(kmem_cache *s, const char *name, size_t size, slab_flags_t flags) {
  s->name = name;
  s->size = s->object_size = static_cast<int>(size);
  s->align = static_cast<int>(calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size));
  int err = __kmem_cache_create(s, flags);
  if (err)
    panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
  s->refcount = -1;  // nothing merges into a boot cache
}

void setup_kmalloc_cache_index_table() {
  // No class below 128 bytes: every small size uses "kmalloc-128", and the
  // sizes of the 192-byte class use "kmalloc-256".
  for (unsigned i = 8; i <= 128; i += 8)
    size_index[(i - 1) / 8] = KMALLOC_SHIFT_LOW;
  for (unsigned i = 136; i <= 192; i += 8)
    size_index[(i - 1) / 8] = 8;
}

void create_kmalloc_caches(slab_flags_t flags) {
  for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
    auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
    if (!s)
      panic("Out of memory when creating slab %s\n", kmalloc_info[i].name);
    create_boot_cache(s, kmalloc_info[i].name, kmalloc_info[i].size, flags);
    list_add(&s->list, &slab_caches);
    s->refcount = 1;  // other caches may merge into the kmalloc caches
    kmalloc_caches[i] = s;
  }
  slab_state = UP;
}

kmem_cache *kmalloc_slab(size_t size, gfp_t) {
  if (unlikely(!size))
    return static_cast<kmem_cache *>(ZERO_SIZE_PTR);
  unsigned index;
  if (size <= 192) {
    index = size_index[(size - 1) / 8];
  } else {
    if (WARN_ON_AT("mm/slab_common.c", 981, size > KMALLOC_MAX_CACHE_SIZE))
      return nullptr;
    index = fls(static_cast<unsigned>(size - 1));
  }
  return kmalloc_caches[index];
}

void *kmalloc_order(size_t, gfp_t flags, unsigned int order) {
  page *pg = alloc_pages(flags | __GFP_COMP, order);
  return pg ? page_address(pg) : nullptr;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size))
    return ZERO_SIZE_PTR;
  size_t ks = p ? ksize(p) : 0;
  if (ks >= new_size)
    return const_cast<void *>(p);
  void *ret = __kmalloc_track_caller(new_size, flags, 0);
  if (ret && p)
    memcpy(ret, p, ks);
  return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  void *ret = __krealloc(p, new_size, flags);
  if (ret && p != ret)
    kfree(p);
  return ret;
}

void kzfree(const void *p) {
  if (unlikely(ZERO_OR_NULL_PTR(p)))
    return;
  memzero_explicit(const_cast<void *>(p), ksize(p));
  kfree(p);
}

int __kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t nr, void **p) {
  for (size_t i = 0; i < nr; i++) {
    p[i] = kmem_cache_alloc(s, flags);
    if (!p[i]) {
      __kmem_cache_free_bulk(s, i, p);
      return 0;
    }
  }
  return static_cast<int>(nr);
}

void __kmem_cache_free_bulk(kmem_cache *s, size_t nr, void **p) {
  for (size_t i = 0; i < nr; i++) {
    if (s)
      kmem_cache_free(s, p[i]);
    else
      kfree(p[i]);
  }
}

}  // namespace zavik

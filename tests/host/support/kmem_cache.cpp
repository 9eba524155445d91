// Host half of slab caches, large blocks and per-processor storage: malloc
// underneath, with live-object counts and failure injection for tests.
#include <host/services.h>
#include <zavik/percpu.h>
#include <zavik/slab.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zavik {

struct kmem_cache {
  kmem_cache *next_cache;
  const char *name;
  size_t size;
  unsigned long flags;
  void (*ctor)(void *);
  long live;
};

namespace {
int cache_fail_countdown;
bool cache_fail_nonblocking;
int kv_fail_countdown;
long percpu_objects;
kmem_cache *caches;

bool fail_now(int &countdown) { return countdown > 0 && --countdown == 0; }
}  // namespace

void host::kmem_cache_fail_nth(int n) { cache_fail_countdown = n; }
void host::kmem_cache_fail_nonblocking(bool on) { cache_fail_nonblocking = on; }
long host::kmem_cache_live(const kmem_cache *cachep) { return cachep ? cachep->live : 0; }
long host::percpu_live() { return percpu_objects; }
long host::kvmalloc_live() { return percpu_objects; }

kmem_cache *host::kmem_cache_by_name(const char *name) {
  for (kmem_cache *c = caches; c; c = c->next_cache)
    if (!strcmp(c->name, name))
      return c;
  return nullptr;
}
void host::kvmalloc_fail_nth(int n) { kv_fail_countdown = n; }

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t, unsigned long flags,
                              void (*ctor)(void *)) {
  auto *c = static_cast<kmem_cache *>(calloc(1, sizeof(kmem_cache)));
  if (!c) {
    if (flags & SLAB_PANIC)
      abort();
    return nullptr;
  }
  c->name = name;
  c->size = size;
  c->flags = flags;
  c->ctor = ctor;
  c->next_cache = caches;
  caches = c;
  return c;
}

__weak void *kmem_cache_alloc_noclear(kmem_cache *c, gfp_t flags) { return kmem_cache_alloc(c, flags); }

__weak void kmem_cache_free_with_block(kmem_cache *c, void *x, const void *block) {
  kfree(block);
  kmem_cache_free(c, x);
}

__weak void *kmem_cache_alloc_with_block(kmem_cache *c, gfp_t flags, size_t size, gfp_t block_flags, void **block,
                                         size_t *usable) {
  void *p = kmem_cache_alloc(c, flags);
  *block = p ? kmalloc_with_size(size, block_flags, usable) : nullptr;
  return p;
}

void *kmem_cache_alloc(kmem_cache *c, gfp_t flags) {
  if (fail_now(cache_fail_countdown))
    return nullptr;
  if (cache_fail_nonblocking && !(flags & __GFP_DIRECT_RECLAIM))
    return nullptr;
  void *p = malloc(c->size);
  if (!p)
    return nullptr;
  // A fresh object is in the constructor's state; without one its contents
  // are undefined, which a recognisable pattern makes visible.
  if (c->ctor)
    c->ctor(p);
  else
    memset(p, 0x5a, c->size);
  if (flags & __GFP_ZERO)
    memset(p, 0, c->size);
  c->live++;
  return p;
}

void kmem_cache_free(kmem_cache *c, void *p) {
  if (!p)
    return;
  // A real cache hands a freed object out again without running the
  // constructor, so it must come back in the constructor's state. Build
  // that state in place (addresses the constructor stores then match) and
  // compare.
  if (c->ctor) {
    void *copy = malloc(c->size);
    if (copy) {
      memcpy(copy, p, c->size);
      c->ctor(p);
      bool same = !memcmp(copy, p, c->size);
      free(copy);
      if (!same) {
        fprintf(stderr, "kmem_cache_free: object of \"%s\" is not in its constructor's state\n", c->name);
        abort();
      }
    }
  }
  c->live--;
  free(p);
}

__weak void kmem_cache_free_bulk(kmem_cache *c, size_t n, void **p) {
  for (size_t i = 0; i < n; i++)
    kmem_cache_free(c, p[i]);
}

void *kvmalloc_node(size_t size, gfp_t flags, int) {
  if (fail_now(kv_fail_countdown))
    return nullptr;
  return __kmalloc(size, flags);
}

void kvfree(const void *p) { kfree(p); }

void *__alloc_percpu_gfp(size_t size, size_t, gfp_t) {
  void *p = calloc(1, size ? size : 1);
  if (p)
    percpu_objects++;
  return p;
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void *p) {
  if (!p)
    return;
  percpu_objects--;
  free(p);
}

// Unlinks and frees a cache made here (its objects must be freed by then).
__weak void kmem_cache_destroy(kmem_cache *s) {
  if (!s)
    return;
  for (kmem_cache **pp = &caches; *pp; pp = &(*pp)->next_cache)
    if (*pp == s) {
      *pp = s->next_cache;
      break;
    }
  free(s);
}

}  // namespace zavik

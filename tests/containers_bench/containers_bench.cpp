// Benchmark program for the emulator: builds a red-black tree of N random
// keys or a radix tree of N dense indices with the kernel's own code, then
// (PHASE >= 1) performs M more operations of the kind measured. The driver
// runs the phases as separate programs and divides the differences of the
// retired instructions by M.
//
// KIND 1, red-black tree: PHASE 1 adds M inserts, PHASE 2 also M lookups.
// KIND 2, radix tree: PHASE 1 adds M lookups.
#include <zavik/radix-tree.h>
#include <zavik/rbtree.h>
#include <zavik/slab.h>
#include <zavik/cpuhotplug.h>
#include <zavik/preempt.h>

#ifndef KIND
#define KIND 1
#endif
#ifndef N
#define N 10000
#endif
#ifndef PHASE
#define PHASE 0
#endif
#define M 1000

extern "C" long sys_write(int fd, const void *buf, long len);

namespace zavik {

// The services the radix tree calls, for a single-threaded program that
// never frees: objects come from a bump arena, in the constructor's state.
struct kmem_cache {
  size_t size;
  void (*ctor)(void *);
};

namespace {
alignas(8) char arena[8 << 20];
size_t arena_used;
kmem_cache caches[2];
unsigned ncaches;

void *bump(size_t size) {
  size = (size + 7) & ~size_t{7};
  if (arena_used + size > sizeof(arena))
    return nullptr;
  void *p = arena + arena_used;
  arena_used += size;
  return p;
}
}  // namespace

kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*ctor)(void *)) {
  kmem_cache *c = &caches[ncaches++];
  c->size = size;
  c->ctor = ctor;
  return c;
}
void *kmem_cache_alloc(kmem_cache *c, gfp_t) {
  void *p = bump(c->size);
  if (p && c->ctor)
    c->ctor(p);
  return p;
}
void kmem_cache_free(kmem_cache *, void *) {}
void kfree(const void *) {}
void call_rcu(rcu_head *, rcu_callback_t) {}
int __cpuhp_setup_state(int state, const char *, bool, int (*)(unsigned int), int (*)(unsigned int), bool) {
  return state;
}
void warn_slowpath_null(const char *, int) {}
u32 preempt_count() { return 0; }

}  // namespace zavik

using namespace zavik;

namespace {

u32 rng_state = 12345;
u32 rng() {
  rng_state = rng_state * 1103515245u + 12345u;
  return rng_state ^ (rng_state >> 16);
}

struct item {
  rb_node rb;
  u32 key;
};

item items[N + M];
rb_root root = RB_ROOT;

// The usual caller's descent, then the rebalancing.
noinline void rb_add(item *it) {
  rb_node **link = &root.rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < rb_entry(parent, item, rb)->key ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&it->rb, parent, link);
  rb_insert_color(&it->rb, &root);
}

noinline item *rb_find(u32 key) {
  rb_node *n = root.rb_node;
  while (n) {
    item *it = rb_entry(n, item, rb);
    if (key < it->key)
      n = n->rb_left;
    else if (key > it->key)
      n = n->rb_right;
    else
      return it;
  }
  return nullptr;
}

RADIX_TREE(tree, GFP_KERNEL);

void put_num(char *buf, int *len, u32 v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    buf[(*len)++] = tmp[--n];
}

}  // namespace

extern "C" int main() {
  u32 found = 0;
#if KIND == 1
  for (u32 i = 0; i < N + M; i++)
    items[i].key = rng();
  for (u32 i = 0; i < N; i++)
    rb_add(&items[i]);
  if (PHASE >= 1)
    for (u32 i = N; i < N + M; i++)
      rb_add(&items[i]);
  if (PHASE >= 2)
    for (u32 i = 0; i < M; i++)
      found += rb_find(items[rng() % (N + M)].key) != nullptr;
#else
  radix_tree_init();
  // Dense indices inserted in a scattered order, as a file's pages are.
  for (u32 i = 0; i < N; i++) {
    u32 index = (i * 7919u) % N;
    if (radix_tree_insert(&tree, index, reinterpret_cast<void *>(uintptr_t{index} * 4 + 4)))
      return 2;
  }
  if (PHASE >= 1)
    for (u32 i = 0; i < M; i++) {
      u32 index = rng() % N;
      found += radix_tree_lookup(&tree, index) == reinterpret_cast<void *>(uintptr_t{index} * 4 + 4);
    }
#endif
  char buf[32] = "found=";
  int len = 6;
  put_num(buf, &len, found);
  buf[len++] = '\n';
  sys_write(1, buf, len);
  return 0;
}

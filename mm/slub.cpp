// The slab allocator: caches carve fixed-size objects out of slabs (runs of
// 2^order pages). The processor owns one slab per cache with a private free
// list served without locks; other slabs with free objects wait on the node's
// partial list; full slabs are on no list. Here are the allocation and free
// paths, slab creation and release, cache geometry, shutdown and start-up.
//
// One processor, no kernel preemption: everything an interrupt handler may
// also change (the processor's slab, a slab's free list and counters, the
// partial list) is changed with interrupts masked.
#include "slab.h"

#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/smp.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/vmstat.h>

namespace zavik {

namespace {

constexpr unsigned MAX_OBJS_PER_PAGE = 32767;  // the counters' objects field
constexpr int MAX_SLAB_ORDER = 11;

// Bits a slab allocation may not ask for.
constexpr gfp_t GFP_SLAB_BUG_MASK = __GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK;
// The reclaim-behaviour and placement bits of a request that reach the page allocator.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY |
                                   __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_HARDWALL |
                                   __GFP_THISNODE | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM |
                                   __GFP_KSWAPD_RECLAIM;

using slab_fast::get_freepointer;

__always_inline void set_freepointer(kmem_cache *s, void *object, void *fp) {
  *reinterpret_cast<void **>(static_cast<char *>(object) + s->offset) = fp;
}

__always_inline page *virt_to_head_page(const void *x) {
  return compound_head(virt_to_page(x));
}

// Compare-and-replace of the processor's (freelist, tid) pair: the new list
// head and the next transaction number, if neither changed since they were read.
__always_inline bool cpu_freelist_replace(kmem_cache_cpu *c, void *freelist, unsigned long tid, void *new_freelist) {
  unsigned long flags = arch_local_irq_save();
  bool done = c->freelist == freelist && c->tid == tid;
  if (likely(done)) {
    c->freelist = new_freelist;
    c->tid = tid + 1;
  }
  arch_local_irq_restore(flags);
  return done;
}

__always_inline bool PageSlabPfmemalloc(const page *pg) { return slab_fast::page_pfmemalloc(pg); }

// Compare-and-replace of a slab's (freelist, counters) pair. Every caller
// (deactivation and the slow allocation path) already runs with interrupts
// masked, which makes the pair change as one.
bool cmpxchg_double_slab(page *pg, void *freelist_old, unsigned counters_old, void *freelist_new,
                         unsigned counters_new) {
  if (pg->freelist != freelist_old || pg->counters != counters_old)
    return false;
  pg->freelist = freelist_new;
  pg->counters = counters_new;
  return true;
}

// Interrupts masked.
void add_partial(kmem_cache_node *n, page *pg, bool tail) {
  n->nr_partial++;
  if (tail)
    list_add_tail(&pg->lru, &n->partial);
  else
    list_add(&pg->lru, &n->partial);
}

void remove_partial(kmem_cache_node *n, page *pg) {
  list_del(&pg->lru);
  n->nr_partial--;
}

bool pfmemalloc_match(page *pg, gfp_t flags) {
  return !PageSlabPfmemalloc(pg) || gfp_pfmemalloc_allowed(flags);
}

unsigned order_objects(unsigned order, unsigned long size, int reserved) {
  return ((PAGE_SIZE << order) - reserved) / size;
}

// ---- Slab creation and release ----------------------------------------------

// The node statistic that counts the cache's slab pages.
node_stat_item slab_stat_item(const kmem_cache *s) {
  return (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

// A frozen slab with every object on its free list (inuse = objects), or
// NULL. Interrupts are unmasked during the page allocation when the request
// may block.
page *new_slab(kmem_cache *s, gfp_t flags, int) {
  if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    WARN(true, "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid,
         &invalid, flags, &flags);
  }
  flags &= gfp_allowed_mask;
  bool blocking = gfpflags_allow_blocking(flags);
  if (blocking)
    local_irq_enable();

  flags = (flags & GFP_RECLAIM_MASK) | s->allocflags;
  kmem_cache_order_objects oo = s->oo;
  gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
  // The preferred large order is only tried cheaply: it never reclaims.
  if (blocking && oo_order(oo) > oo_order(s->min))
    alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
  page *pg = alloc_pages(alloc_gfp, oo_order(oo));
  if (unlikely(!pg)) {
    oo = s->min;
    pg = alloc_pages(flags, oo_order(oo));
  }
  if (pg) {
    unsigned objects = oo_objects(oo);
    // The page allocator marks pages taken from its reserves in the index word.
    bool pfmemalloc = pg->index == static_cast<unsigned long>(-1);
    pg->slab_cache = s;
    pg->flags |= 1ul << PG_slab;
    if (pfmemalloc)
      pg->flags |= 1ul << PG_active;
    char *start = static_cast<char *>(page_address(pg));
    for (unsigned i = 0; i < objects; i++) {
      char *p = start + i * s->size;
      if (s->ctor)
        s->ctor(p);
      set_freepointer(s, p, i + 1 < objects ? p + s->size : nullptr);
    }
    pg->freelist = start;
    pg->counters = make_counters(objects, objects, true);
  }
  if (blocking)
    local_irq_disable();
  if (!pg)
    return nullptr;
  mod_node_page_state(NODE_DATA(0), slab_stat_item(s), 1l << oo_order(oo));
  return pg;
}

void __free_slab(kmem_cache *s, page *pg) {
  unsigned order = compound_order(pg);
  mod_node_page_state(NODE_DATA(0), slab_stat_item(s), -(1l << order));
  pg->flags &= ~((1ul << PG_active) | (1ul << PG_slab));
  pg->freelist = nullptr;
  atomic_set(&pg->_mapcount, -1);
  // Reclaim counts what its shrinkers gave back.
  if (current->reclaim_state)
    current->reclaim_state->reclaimed_slab += 1ul << order;
  __free_pages(pg, order);
}

void rcu_free_slab(rcu_head *h) {
  page *pg = container_of(h, page, slab_rcu);
  __free_slab(pg->slab_cache, pg);
}

void free_slab(kmem_cache *s, page *pg) {
  if (unlikely(s->flags & SLAB_DESTROY_BY_RCU))
    call_rcu(&pg->slab_rcu, rcu_free_slab);
  else
    __free_slab(s, pg);
}

// ---- Deactivation -----------------------------------------------------------

// Gives up the processor's slab: its private list goes back onto the slab,
// which then becomes partial, full (on no list) or, when empty and enough
// partial slabs are kept, is released.
void deactivate_slab(kmem_cache *s, page *pg, void *freelist, kmem_cache_cpu *c) {
  enum { M_NONE, M_PARTIAL, M_FULL, M_FREE };
  irq_save_guard guard;
  kmem_cache_node *n = s->node[0];
  // Objects freed by others while the processor owned the slab: put it
  // behind the slabs that are hot in the processor's cache.
  bool tail = pg->freelist != nullptr;

  // Stage one: all but the last object of the private list, one at a time.
  void *nextfree;
  while (freelist && (nextfree = get_freepointer(s, freelist))) {
    void *prior;
    unsigned counters;
    do {
      prior = pg->freelist;
      counters = pg->counters;
      set_freepointer(s, freelist, prior);
    } while (!cmpxchg_double_slab(pg, prior, counters, freelist, counters - (1u << 16)));
    freelist = nextfree;
  }

  // Stage two: the last object, unfreezing, and the list the slab belongs on.
  int l = M_NONE, m;
  void *old_freelist, *new_freelist;
  unsigned old_counters, new_counters;
  do {
    old_freelist = pg->freelist;
    old_counters = pg->counters;
    unsigned inuse = slab_inuse(old_counters);
    if (freelist) {
      inuse--;
      set_freepointer(s, freelist, old_freelist);
      new_freelist = freelist;
    } else {
      new_freelist = old_freelist;
    }
    new_counters = make_counters(inuse, slab_objects(old_counters), false);
    if (!inuse && n->nr_partial >= s->min_partial)
      m = M_FREE;
    else if (new_freelist)
      m = M_PARTIAL;
    else
      m = M_FULL;
    if (l != m) {
      if (l == M_PARTIAL)
        remove_partial(n, pg);
      if (m == M_PARTIAL)
        add_partial(n, pg, tail);
      l = m;
    }
  } while (!cmpxchg_double_slab(pg, old_freelist, old_counters, new_freelist, new_counters));

  if (m == M_FREE)
    free_slab(s, pg);
  c->page = nullptr;
  c->freelist = nullptr;
}

// ---- Allocation ---------------------------------------------------------------

// Takes the slab's whole free list for the processor: inuse becomes objects,
// frozen tells whether a list was obtained.
void *get_freelist(page *pg) {
  void *freelist;
  unsigned counters;
  do {
    freelist = pg->freelist;
    counters = pg->counters;
  } while (!cmpxchg_double_slab(pg, freelist, counters, nullptr,
                                make_counters(slab_objects(counters), slab_objects(counters),
                                              freelist != nullptr)));
  return freelist;
}

// A partial slab for the processor: its free list, or NULL. Interrupts masked.
void *get_partial(kmem_cache *s, gfp_t flags, kmem_cache_cpu *c) {
  kmem_cache_node *n = s->node[0];
  if (!n || !n->nr_partial)
    return nullptr;
  page *pg;
  list_for_each_entry(pg, &n->partial, lru) {
    if (!pfmemalloc_match(pg, flags))
      continue;
    void *freelist = pg->freelist;
    unsigned counters = pg->counters;
    if (!cmpxchg_double_slab(pg, freelist, counters, nullptr,
                             make_counters(slab_objects(counters), slab_objects(counters), true)))
      return nullptr;
    remove_partial(n, pg);
    if (WARN_ON(!freelist)) {
      // A partial slab has free objects by definition; leave this one full.
      pg->counters &= ~1u;
      return nullptr;
    }
    c->page = pg;
    return freelist;
  }
  return nullptr;
}

void flush_slab(kmem_cache *s, kmem_cache_cpu *c) {
  deactivate_slab(s, c->page, c->freelist, c);
  c->tid++;
}

// The slow path, interrupts masked (unmasked only while a blocking request
// allocates pages).
void *___slab_alloc(kmem_cache *s, gfp_t gfpflags, kmem_cache_cpu *c) {
  void *freelist;
  page *pg = c->page;
  if (pg) {
    if (unlikely(!pfmemalloc_match(pg, gfpflags))) {
      deactivate_slab(s, pg, c->freelist, c);
    } else {
      freelist = c->freelist;
      if (freelist)
        goto load_freelist;
      freelist = get_freelist(pg);
      if (freelist)
        goto load_freelist;
      c->page = nullptr;  // full: it is on no list
    }
  }

  freelist = get_partial(s, gfpflags, c);
  if (!freelist) {
    pg = new_slab(s, gfpflags, -1);
    if (!pg)
      return nullptr;
    c = this_cpu_ptr(s->cpu_slab);
    // An interrupt handler may have installed a slab while interrupts were on.
    if (c->page)
      flush_slab(s, c);
    freelist = pg->freelist;
    pg->freelist = nullptr;
    c->page = pg;
  }

  pg = c->page;
  if (unlikely(!pfmemalloc_match(pg, gfpflags))) {
    // One object from the reserve slab, and the slab itself is given up.
    deactivate_slab(s, pg, get_freepointer(s, freelist), c);
    return freelist;
  }

load_freelist:
  c->freelist = get_freepointer(s, freelist);
  c->tid++;
  return freelist;
}

noinline void *__slab_alloc(kmem_cache *s, gfp_t gfpflags) {
  irq_save_guard guard;
  return ___slab_alloc(s, gfpflags, this_cpu_ptr(s->cpu_slab));
}

// The whole allocation: the fast path with its retries, the slow path and
// the clearing.
noinline void *slab_alloc_slow(kmem_cache *s, gfp_t gfpflags) {
  void *object;
  for (;;) {
    kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    unsigned long tid = *static_cast<volatile unsigned long *>(&c->tid);
    object = *static_cast<void *volatile *>(&c->freelist);
    if (unlikely(!object || !pfmemalloc_match(c->page, gfpflags))) {
      object = __slab_alloc(s, gfpflags);
      break;
    }
    void *next = get_freepointer(s, object);
    if (likely(cpu_freelist_replace(c, object, tid, next))) {
      if (next)
        __builtin_prefetch(static_cast<char *>(next) + s->offset);
      break;
    }
  }
  if (unlikely(gfpflags & __GFP_ZERO) && object)
    memset(object, 0, s->object_size);
  return object;
}

// The fast path found the processor's list empty (or its slab a reserve
// one): the slow path under the same masking of interrupts, which it then
// restores.
noinline void *slab_alloc_refill(kmem_cache *s, gfp_t gfpflags, unsigned long flags) {
  void *object = ___slab_alloc(s, gfpflags, this_cpu_ptr(s->cpu_slab));
  arch_local_irq_restore(flags);
  return object;
}

// The fast path: the head of the processor's list. On one processor masking
// interrupts across the read and the update is cheaper than reading first
// and comparing the (freelist, tid) pair afterwards; the pair still changes
// as one. A slab built from the reserves serves only requests that may use
// them, even once one of those made it the processor's; everything else goes
// the long way.
__always_inline void *slab_alloc_noclear(kmem_cache *s, gfp_t gfpflags) {
  unsigned long flags = arch_local_irq_save();
  kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
  void *object = c->freelist;
  if (likely(object && !PageSlabPfmemalloc(c->page))) {
    void *next = get_freepointer(s, object);
    c->freelist = next;
    c->tid++;
    arch_local_irq_restore(flags);
    if (next)
      __builtin_prefetch(static_cast<char *>(next) + s->offset);
    return object;
  }
  return slab_alloc_refill(s, gfpflags, flags);
}

__always_inline void *slab_alloc(kmem_cache *s, gfp_t gfpflags) {
  if (likely(!(gfpflags & __GFP_ZERO)))
    return slab_alloc_noclear(s, gfpflags);
  return slab_alloc_slow(s, gfpflags);
}

// ---- Free ---------------------------------------------------------------------

// A freed object that can only be a mistake: not on an object boundary of its
// slab, already at the head of a free list, or more objects freed than are in
// use. The free is refused so the lists stay intact.
noinline void slab_bad_free(kmem_cache *s, const void *object, const char *why) {
  pr_err("kmem_cache_free %s: object %p %s\n", s->name, object, why);
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// off times the inverse of size's odd factor, rotated right by its power of
// two, is the object index when size divides off; any other offset gives at
// least 2^32 / size, past the last object.
__always_inline bool offset_misplaced(kmem_cache *s, page *pg, unsigned long off) {
  if (sizeof(off) > sizeof(u32) && off > 0xffffffffu)
    return true;
  const u32 x = static_cast<u32>(off) * s->size_inverse;
  const u32 index = (x >> s->size_shift) | (x << (-s->size_shift & 31));
  return index >= slab_objects(pg->counters);
}

bool object_misplaced(kmem_cache *s, page *pg, const void *object) {
  return offset_misplaced(s, pg, static_cast<const char *>(object) - static_cast<const char *>(page_address(pg)));
}

// The same test with the object's offset in its slab taken from the frame it
// lies in (a page of the slab pg), which the free has already looked up.
__always_inline bool object_misplaced_in(kmem_cache *s, page *pg, const page *frame, const void *object) {
  const unsigned long off = (reinterpret_cast<unsigned long>(object) & (PAGE_SIZE - 1)) +
                            (static_cast<unsigned long>(frame - pg) << PAGE_SHIFT);
  return offset_misplaced(s, pg, off);
}

// Frees a chain of cnt objects of one slab (head to tail) that the processor
// does not own. On one processor a single masking of interrupts makes the
// read and update of the slab's (freelist, counters) pair and the node's
// list change one step, so neither a retry nor a second masking is needed.
noinline void __slab_free(kmem_cache *s, page *pg, void *head, void *tail, int cnt) {
  if (unlikely(object_misplaced(s, pg, head))) {
    slab_bad_free(s, head, "is not an object of this cache");
    return;
  }
  unsigned long flags = arch_local_irq_save();
  void *prior = pg->freelist;
  const unsigned counters = pg->counters;
  if (unlikely(prior == head || slab_inuse(counters) < static_cast<unsigned>(cnt))) {
    arch_local_irq_restore(flags);
    slab_bad_free(s, head, "freed twice");
    return;
  }
  set_freepointer(s, tail, prior);
  const unsigned inuse = slab_inuse(counters) - cnt;
  const bool was_frozen = slab_frozen(counters);
  pg->freelist = head;
  pg->counters = make_counters(inuse, slab_objects(counters), was_frozen);
  // A processor's slab, or a partial one that just gained objects: no list
  // changes.
  if (was_frozen || (inuse && prior)) {
    arch_local_irq_restore(flags);
    return;
  }
  kmem_cache_node *n = s->node[0];
  if (!inuse && n->nr_partial >= s->min_partial) {
    if (prior)
      remove_partial(n, pg);
    arch_local_irq_restore(flags);
    free_slab(s, pg);
    return;
  }
  if (!prior)
    add_partial(n, pg, true);
  arch_local_irq_restore(flags);
}

// The free path with its retries: into the processor's list, or a slab of
// the node.
noinline void slab_free_slow(kmem_cache *s, page *pg, void *head, void *tail_obj, int cnt) {
  for (;;) {
    kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    unsigned long tid = *static_cast<volatile unsigned long *>(&c->tid);
    if (unlikely(pg != c->page)) {
      __slab_free(s, pg, head, tail_obj, cnt);
      return;
    }
    void *freelist = *static_cast<void *volatile *>(&c->freelist);
    if (unlikely(freelist == head)) {
      slab_bad_free(s, head, "freed twice");
      return;
    }
    set_freepointer(s, tail_obj, freelist);
    if (likely(cpu_freelist_replace(c, freelist, tid, head)))
      return;
  }
}

// A chain of another slab onto that slab's list when the slab keeps objects
// in use or is a processor's: the usual case of a free, done inside the
// caller's masking of interrupts. A full slab that gains objects joins the
// partial list's tail here too. False (a slab that empties, a free to
// report) leaves the slab untouched for __slab_free.
__always_inline bool free_to_slab_list(kmem_cache *s, page *pg, const page *frame, void *head, void *tail, int cnt) {
  if (unlikely(object_misplaced_in(s, pg, frame, head)))
    return false;
  void *prior = pg->freelist;
  const unsigned counters = pg->counters;
  const unsigned inuse = slab_inuse(counters);
  const bool frozen = slab_frozen(counters);
  // More objects freed than are in use (to report), or a slab of no
  // processor that empties (to release or keep): one compare, as frozen is
  // 0 or 1.
  if (unlikely(prior == head || inuse + frozen <= static_cast<unsigned>(cnt)))
    return false;
  set_freepointer(s, tail, prior);
  pg->freelist = head;
  // inuse less cnt; objects and frozen stand.
  pg->counters = counters - (static_cast<unsigned>(cnt) << 16);
  if (!frozen && !prior)
    add_partial(s->node[0], pg, true);
  return true;
}

// The fast path's steps inside the caller's masking of interrupts: a chain
// of objects of the processor's slab goes onto its list; a chain of another
// slab goes straight to that slab's list: should an interrupt make it the
// processor's slab meanwhile, the slab's own list is still right. False (a
// free that changes the node's lists, or one to report) changes nothing and
// leaves the free to free_unmasked. frame is the page head lies in.
__always_inline bool free_masked(kmem_cache *s, page *pg, const page *frame, void *head, void *tail_obj, int cnt) {
  kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
  void *freelist = c->freelist;
  if (pg == c->page) {
    if (unlikely(freelist == head))
      return false;
    set_freepointer(s, tail_obj, freelist);
    c->freelist = head;
    c->tid++;
    return true;
  }
  return free_to_slab_list(s, pg, frame, head, tail_obj, cnt);
}

// What free_masked left: a slab of the processor by its retrying path,
// another by the slow path.
__always_inline void free_unmasked(kmem_cache *s, page *pg, void *head, void *tail_obj, int cnt) {
  if (pg != this_cpu_ptr(s->cpu_slab)->page)
    __slab_free(s, pg, head, tail_obj, cnt);
  else
    slab_free_slow(s, pg, head, tail_obj, cnt);
}

// The fast path under one masking of interrupts; only a free that changes
// the node's lists, or one to report, takes a call.
__always_inline void do_slab_free(kmem_cache *s, page *pg, const page *frame, void *head, void *tail, int cnt) {
  void *tail_obj = tail ? tail : head;
  unsigned long flags = arch_local_irq_save();
  const bool done = free_masked(s, pg, frame, head, tail_obj, cnt);
  arch_local_irq_restore(flags);
  if (unlikely(!done))
    free_unmasked(s, pg, head, tail_obj, cnt);
}

// kfree of whole pages.
noinline void free_large(page *pg) {
  BUG_ON(!PageCompound(pg));
  __free_pages(pg, compound_order(pg));
}

// ---- Geometry -------------------------------------------------------------------

int slab_order(unsigned long size, int min_objects, int max_order, int fract_leftover, int reserved) {
  int min_order = slub_min_order;
  if (order_objects(min_order, size, reserved) > MAX_OBJS_PER_PAGE)
    return get_order(size * MAX_OBJS_PER_PAGE) - 1;
  int order;
  for (order = max(min_order, get_order(min_objects * size + reserved)); order <= max_order;
       order++) {
    unsigned long slab_size = PAGE_SIZE << order;
    unsigned long rem = (slab_size - reserved) % size;
    if (rem <= slab_size / fract_leftover)
      break;
  }
  return order;
}

int calculate_order(unsigned long size, int reserved) {
  int min_objects = slub_min_objects;
  if (!min_objects)
    min_objects = 4 * (fls(nr_cpu_ids) + 1);
  int max_objects = order_objects(slub_max_order, size, reserved);
  min_objects = min(min_objects, max_objects);

  while (min_objects > 1) {
    for (int fraction = 16; fraction >= 4; fraction /= 2) {
      int order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
      if (order <= slub_max_order)
        return order;
    }
    min_objects--;
  }
  int order = slab_order(size, 1, slub_max_order, 1, reserved);
  if (order <= slub_max_order)
    return order;
  order = slab_order(size, 1, MAX_SLAB_ORDER, 1, reserved);
  if (order < MAX_SLAB_ORDER)
    return order;
  return -ENOSYS;
}

void init_kmem_cache_node(kmem_cache_node *n) {
  n->nr_partial = 0;
  INIT_LIST_HEAD(&n->partial);
}

// The node cache's own node record, from its first slab, before any cache
// can allocate one.
void early_kmem_cache_node_alloc() {
  kmem_cache *s = kmem_cache_node_cache;
  page *pg = new_slab(s, GFP_NOWAIT, -1);
  BUG_ON(!pg);
  auto *n = static_cast<kmem_cache_node *>(pg->freelist);
  pg->freelist = get_freepointer(s, n);
  pg->counters = make_counters(1, slab_objects(pg->counters), false);
  s->node[0] = n;
  init_kmem_cache_node(n);
  irq_save_guard guard;
  add_partial(n, pg, true);
}

int init_kmem_cache_nodes(kmem_cache *s) {
  if (slab_state == DOWN) {
    early_kmem_cache_node_alloc();
    return 0;
  }
  auto *n = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node_cache, GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  init_kmem_cache_node(n);
  s->node[0] = n;
  return 0;
}

int alloc_kmem_cache_cpus(kmem_cache *s) {
  s->cpu_slab = static_cast<kmem_cache_cpu *>(__alloc_percpu(sizeof(kmem_cache_cpu), 8));
  if (!s->cpu_slab)
    return -ENOMEM;
  s->cpu_slab->tid = smp_processor_id();
  return 0;
}

void free_kmem_cache_nodes(kmem_cache *s) {
  if (s->node[0])
    kmem_cache_free(kmem_cache_node_cache, s->node[0]);
  s->node[0] = nullptr;
}

// Detaches every empty partial slab for release; the remaining ones hold objects.
void discard_empty_partials(kmem_cache *s, list_head *discard) {
  kmem_cache_node *n = s->node[0];
  irq_save_guard guard;
  page *pg, *next;
  list_for_each_entry_safe(pg, next, &n->partial, lru) {
    if (!slab_inuse(pg->counters)) {
      remove_partial(n, pg);
      list_add(&pg->lru, discard);
    }
  }
}

void discard_list(kmem_cache *s, list_head *discard) {
  page *pg, *next;
  list_for_each_entry_safe(pg, next, discard, lru) {
    list_del(&pg->lru);
    free_slab(s, pg);
  }
}

int slub_cpu_dead(unsigned int) {
  mutex_guard lock(&slab_mutex);
  kmem_cache *s;
  list_for_each_entry(s, &slab_caches, list) {
    irq_save_guard guard;
    flush_cpu_slab(s);
  }
  return 0;
}

// Moves a static boot record into an object of "kmem_cache".
kmem_cache *bootstrap(kmem_cache *static_cache) {
  auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cache, GFP_NOWAIT));
  BUG_ON(!s);
  memcpy(s, static_cache, kmem_cache_cache->object_size);
  flush_cpu_slab(s);
  kmem_cache_node *n = s->node[0];
  page *pg;
  list_for_each_entry(pg, &n->partial, lru) pg->slab_cache = s;
  list_add(&s->list, &slab_caches);
  return s;
}

// The boot records live in ordinary data, so a slab that still names one
// after the move stays valid.
kmem_cache boot_kmem_cache;
kmem_cache boot_kmem_cache_node;

}  // namespace

// ---- Interfaces -----------------------------------------------------------------

void *kmem_cache_alloc(kmem_cache *s, gfp_t gfpflags) {
  if (unlikely(!s))
    return nullptr;
  return slab_alloc(s, gfpflags);
}

void *kmem_cache_alloc_noclear(kmem_cache *s, gfp_t gfpflags) { return slab_alloc_noclear(s, gfpflags); }

void kmem_cache_free(kmem_cache *s, void *x) {
  if (unlikely(!s))
    return;
  page *frame = virt_to_page(x);
  do_slab_free(s, compound_head(frame), frame, x, nullptr, 1);
}

namespace {

using slab_fast::kmalloc_cache_for;
using slab_fast::kmalloc_object_size;

}  // namespace

void *__kmalloc(size_t size, gfp_t flags) {
  if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
    return kmalloc_order(size, flags, get_order(size));
  kmem_cache *s = kmalloc_cache_for(size, flags);
  if (unlikely(ZERO_OR_NULL_PTR(s)))
    return s;
  return slab_alloc(s, flags);
}

void *kmalloc_with_size(size_t size, gfp_t flags, size_t *usable) {
  if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE)) {
    kmem_cache *s = kmalloc_cache_for(size, flags);
    if (likely(!ZERO_OR_NULL_PTR(s))) {
      void *object = slab_alloc(s, flags);
      *usable = object ? kmalloc_object_size(s) : 0;
      return object;
    }
  }
  void *object = __kmalloc(size, flags);
  *usable = object ? ksize(object) : 0;
  return object;
}

namespace {

// The processor list's first object, or the slow path's, with interrupts
// masked by the caller.
__always_inline void *alloc_masked(kmem_cache *s, gfp_t gfpflags) {
  kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
  void *object = c->freelist;
  if (likely(object && !PageSlabPfmemalloc(c->page))) {
    c->freelist = get_freepointer(s, object);
    c->tid++;
    return object;
  }
  return ___slab_alloc(s, gfpflags, c);
}

}  // namespace

noinline void *kmem_cache_alloc_with_block_refill(kmem_cache *s, gfp_t flags, kmem_cache *b, gfp_t block_flags,
                                                  void **block, size_t *usable, unsigned long irqflags) {
  void *object = alloc_masked(s, flags);
  void *data = object ? alloc_masked(b, block_flags) : nullptr;
  arch_local_irq_restore(irqflags);
  *block = data;
  *usable = data ? kmalloc_object_size(b) : 0;
  return object;
}

noinline void *kmem_cache_alloc_with_block_apart(kmem_cache *s, gfp_t flags, size_t size, gfp_t block_flags,
                                                 void **block, size_t *usable) {
  void *object = slab_alloc(s, flags);
  if (unlikely(!object)) {
    *block = nullptr;
    *usable = 0;
    return nullptr;
  }
  *block = kmalloc_with_size(size, block_flags, usable);
  return object;
}

// While both processor lists have an object (and neither slab is a reserve
// one), the two come off them under one masking of interrupts and without a
// call; when one ran empty, both are taken under that masking with its
// refill. Requests to clear, sizes without a class and a block of the
// object's own cache take the two allocations apart.
void *kmem_cache_alloc_with_block(kmem_cache *s, gfp_t flags, size_t size, gfp_t block_flags, void **block,
                                  size_t *usable) {
  kmem_cache *b = kmem_cache_pair_class(s, flags, size, block_flags);
  if (unlikely(!b))
    return kmem_cache_alloc_with_block_apart(s, flags, size, block_flags, block, usable);
  unsigned long irqflags = arch_local_irq_save();
  slab_pair r;
  if (unlikely(!kmem_cache_take_pair_masked(s, b, &r)))
    return kmem_cache_alloc_with_block_refill(s, flags, b, block_flags, block, usable, irqflags);
  arch_local_irq_restore(irqflags);
  *block = r.block;
  *usable = r.usable;
  return r.object;
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

void kfree(const void *x) {
  if (unlikely(ZERO_OR_NULL_PTR(x)))
    return;
  page *frame = virt_to_page(x);
  page *pg = compound_head(frame);
  if (unlikely(!(pg->flags & (1ul << PG_slab)))) {
    free_large(pg);
    return;
  }
  do_slab_free(pg->slab_cache, pg, frame, const_cast<void *>(x), nullptr, 1);
}

namespace {

// What the fast steps left of a header's and its data area's frees: the
// area's free unless done (or whole pages), then the header's. Out of line,
// so that the usual free keeps no value across a call.
noinline void free_with_block_rest(kmem_cache *s, void *x, void *area, bool area_done) {
  if (!area_done) {
    page *block_pg = virt_to_head_page(area);
    if (unlikely(!(block_pg->flags & (1ul << PG_slab))))
      free_large(block_pg);
    else
      free_unmasked(block_pg->slab_cache, block_pg, area, area, 1);
  }
  page *frame = virt_to_page(x);
  page *pg = compound_head(frame);
  if (area_done)
    free_unmasked(s, pg, x, x, 1);
  else
    do_slab_free(s, pg, frame, x, nullptr, 1);
}

}  // namespace

// The two frees inline under one masking of interrupts, for a packet
// buffer's data area and header, the area first.
void kmem_cache_free_with_block(kmem_cache *s, void *x, const void *block) {
  page *block_frame = virt_to_page(block);
  page *block_pg = compound_head(block_frame);
  void *area = const_cast<void *>(block);
  if (unlikely(!(block_pg->flags & (1ul << PG_slab)))) {
    free_with_block_rest(s, x, area, false);
    return;
  }
  page *frame = virt_to_page(x);
  page *pg = compound_head(frame);
  unsigned long flags = arch_local_irq_save();
  const bool area_done = free_masked(block_pg->slab_cache, block_pg, block_frame, area, area, 1);
  const bool done = area_done && free_masked(s, pg, frame, x, x, 1);
  arch_local_irq_restore(flags);
  if (unlikely(!done))
    free_with_block_rest(s, x, area, area_done);
}

size_t ksize(const void *object) {
  if (unlikely(object == ZERO_SIZE_PTR))
    return 0;
  page *pg = virt_to_head_page(object);
  if (unlikely(!(pg->flags & (1ul << PG_slab)))) {
    WARN_ON(!PageCompound(pg));
    return PAGE_SIZE << compound_order(pg);
  }
  kmem_cache *s = pg->slab_cache;
  if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
    return s->inuse;
  return s->size;
}

unsigned int kmem_cache_size(kmem_cache *s) { return s->object_size; }

int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p) {
  if (!s)
    return 0;
  size_t i;
  {
    irq_save_guard guard;
    kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
    for (i = 0; i < size; i++) {
      void *object = c->freelist;
      if (unlikely(!object)) {
        c->tid++;
        p[i] = ___slab_alloc(s, flags, c);
        if (unlikely(!p[i]))
          break;
        c = this_cpu_ptr(s->cpu_slab);
        continue;
      }
      c->freelist = get_freepointer(s, object);
      p[i] = object;
    }
    c->tid++;
  }
  if (i < size) {
    __kmem_cache_free_bulk(s, i, p);
    return 0;
  }
  if (unlikely(flags & __GFP_ZERO))
    for (size_t j = 0; j < size; j++)
      memset(p[j], 0, s->object_size);
  return static_cast<int>(size);
}

void kmem_cache_free_bulk(kmem_cache *orig_s, size_t size, void **p) {
  if (WARN_ON(!size))
    return;
  while (size) {
    // The last remaining object starts a chain of objects of its slab.
    size_t i = size;
    void *object;
    do {
      object = p[--i];
    } while (!object && i);
    if (!object)
      return;
    p[i] = nullptr;
    page *pg = virt_to_head_page(object);
    kmem_cache *s = orig_s;
    if (!s) {
      if (unlikely(!(pg->flags & (1ul << PG_slab)))) {
        free_large(pg);
        size = i;
        continue;
      }
      s = pg->slab_cache;
    }
    void *head = object, *tail = object;
    int cnt = 1;
    const int offset = s->offset;
    *reinterpret_cast<void **>(static_cast<char *>(object) + offset) = nullptr;
    void **first_skipped = nullptr;
    int lookahead = 3;
    // The scan walks the entries by pointer, with the free pointer's offset
    // read once.
    for (void **q = p + i; q != p;) {
      object = *--q;
      if (!object)
        continue;
      // An object in the same frame as the chain's first is of its slab
      // without the page lookup.
      if (((reinterpret_cast<unsigned long>(object) ^ reinterpret_cast<unsigned long>(tail)) < PAGE_SIZE) ||
          virt_to_head_page(object) == pg) {
        *reinterpret_cast<void **>(static_cast<char *>(object) + offset) = head;
        head = object;
        cnt++;
        *q = nullptr;
        continue;
      }
      if (!--lookahead)
        break;
      if (!first_skipped)
        first_skipped = q;
    }
    do_slab_free(s, pg, virt_to_page(head), head, tail, cnt);
    // Continue behind the first object of another slab that was passed over.
    size = first_skipped ? static_cast<size_t>(first_skipped - p) + 1 : 0;
  }
}

void flush_cpu_slab(kmem_cache *s) {
  irq_save_guard guard;
  kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
  if (c->page)
    flush_slab(s, c);
}

unsigned long count_partial(kmem_cache_node *n, unsigned long (*get_count)(page *)) {
  unsigned long x = 0;
  irq_save_guard guard;
  page *pg;
  list_for_each_entry(pg, &n->partial, lru) x += get_count(pg);
  return x;
}

unsigned long count_inuse(page *pg) { return slab_inuse(pg->counters); }

namespace {

void set_size_divisor(kmem_cache *s) {
  const u32 size = static_cast<u32>(s->size);
  const u32 shift = size ? static_cast<u32>(__builtin_ctz(size)) : 0;
  const u32 odd = size >> shift;
  // Newton's step doubles the correct low bits: odd is its own inverse to 3.
  u32 inverse = odd;
  for (int i = 0; i < 4; i++)
    inverse *= 2 - odd * inverse;
  s->size_inverse = inverse;
  s->size_shift = shift;
}

}  // namespace

int calculate_sizes(kmem_cache *s, int forced_order) {
  slab_flags_t flags = s->flags;
  unsigned long size = round_up(static_cast<unsigned long>(s->object_size), sizeof(void *));
  s->inuse = static_cast<int>(size);
  if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
    // The object must stay intact while free: the free pointer goes behind it.
    s->offset = static_cast<int>(size);
    size += sizeof(void *);
  } else {
    s->offset = 0;
  }
  size = round_up(size, static_cast<unsigned long>(s->align));
  s->size = static_cast<int>(size);
  set_size_divisor(s);
  int order = forced_order >= 0 ? forced_order : calculate_order(size, s->reserved);
  if (order < 0)
    return 0;
  s->allocflags = 0;
  if (order)
    s->allocflags |= __GFP_COMP;
  if (flags & SLAB_CACHE_DMA)
    s->allocflags |= GFP_DMA;
  if (flags & SLAB_RECLAIM_ACCOUNT)
    s->allocflags |= __GFP_RECLAIMABLE;
  s->oo = oo_make(order, order_objects(order, size, s->reserved));
  int min_order = get_order(size);
  s->min = oo_make(min_order, order_objects(min_order, size, s->reserved));
  if (oo_objects(s->oo) > oo_objects(s->max))
    s->max = s->oo;
  return oo_objects(s->oo) != 0;
}

int __kmem_cache_create(kmem_cache *s, slab_flags_t flags) {
  s->flags = flags;
  s->reserved = 0;
  if (!calculate_sizes(s, -1))
    goto error;
  s->min_partial = clamp(static_cast<unsigned long>((fls(s->size) - 1) / 2), 5ul, 10ul);
  if (init_kmem_cache_nodes(s))
    goto error;
  if (alloc_kmem_cache_cpus(s)) {
    free_kmem_cache_nodes(s);
    goto error;
  }
  if (slab_state >= FULL) {
    int err = sysfs_slab_add(s);
    if (err) {
      __kmem_cache_release(s);
      return err;
    }
  }
  return 0;

error:
  if (flags & SLAB_PANIC)
    panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
          static_cast<unsigned long>(s->size), s->size, oo_order(s->oo), s->offset, flags);
  return -EINVAL;
}

void __kmem_cache_release(kmem_cache *s) {
  free_percpu(s->cpu_slab);
  s->cpu_slab = nullptr;
  free_kmem_cache_nodes(s);
}

int __kmem_cache_shutdown(kmem_cache *s) {
  BUG_ON(irqs_disabled());
  flush_cpu_slab(s);
  LIST_HEAD(discard);
  discard_empty_partials(s, &discard);
  discard_list(s, &discard);
  if (s->node[0]->nr_partial)
    return -EBUSY;
  if (slab_state >= FULL) {
    kobject_get(&s->kobj);
    schedule_work(&s->kobj_remove_work);
  }
  return 0;
}

int __kmem_cache_shrink(kmem_cache *s) {
  constexpr int SHRINK_PROMOTE_MAX = 32;
  list_head promote[SHRINK_PROMOTE_MAX];
  LIST_HEAD(discard);
  flush_cpu_slab(s);
  kmem_cache_node *n = s->node[0];
  for (auto &l : promote)
    INIT_LIST_HEAD(&l);
  {
    irq_save_guard guard;
    page *pg, *next;
    list_for_each_entry_safe(pg, next, &n->partial, lru) {
      int free = static_cast<int>(slab_objects(pg->counters)) - static_cast<int>(slab_inuse(pg->counters));
      BUG_ON(free <= 0);
      if (free == static_cast<int>(slab_objects(pg->counters))) {
        list_move(&pg->lru, &discard);
        n->nr_partial--;
      } else if (free <= SHRINK_PROMOTE_MAX) {
        list_move(&pg->lru, promote + free - 1);
      }
    }
    // Fullest slabs first; those with many free objects keep their order behind.
    for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
      list_splice(promote + i, &n->partial);
  }
  discard_list(s, &discard);
  return 0;
}

void kmem_cache_init() {
  kmem_cache_node_cache = &boot_kmem_cache_node;
  kmem_cache_cache = &boot_kmem_cache;

  create_boot_cache(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node),
                    SLAB_HWCACHE_ALIGN);
  slab_state = PARTIAL;
  create_boot_cache(kmem_cache_cache, "kmem_cache",
                    offsetof(kmem_cache, node) + sizeof(kmem_cache_node *), SLAB_HWCACHE_ALIGN);

  kmem_cache_cache = bootstrap(&boot_kmem_cache);
  kmem_cache_node_cache = bootstrap(&boot_kmem_cache_node);

  setup_kmalloc_cache_index_table();
  create_kmalloc_caches(0);

  (void)cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);

  pr_info("SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%u, Nodes=%d\n", L1_CACHE_BYTES,
          slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids, 1);
}

void kmem_cache_init_late() {}

}  // namespace zavik

// Memory pools: an element allocator with a guaranteed reserve. The reserve
// is changed with interrupts masked, so non-blocking allocations and frees
// work from interrupt context.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/mempool.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Keeps up to min_nr spare elements in an array used as a stack, so an allocation can succeed when
// the underlying allocator fails. Creation fills the stack through the alloc callback;
// mempool_alloc tries that callback first and the stack second, and mempool_free refills the stack
// before it hands anything to the free callback. Once the pool is in use, curr_nr, min_nr and
// elements change with interrupts masked, while the callbacks run outside the masked stretches.
// The pairs at the end adapt slab caches, kmalloc and pages to the callback signatures.
void add_element(mempool_t *pool, void *element) {
  BUG_ON(pool->curr_nr >= pool->min_nr);
  pool->elements[pool->curr_nr++] = element;
}

// Last in, first out: with curr_nr 4 this returns elements[3] and leaves curr_nr at 3. Callers
// check for an empty reserve first, since here it is a bug and not a failure to report.
void *remove_element(mempool_t *pool) {
  BUG_ON(pool->curr_nr <= 0);
  return pool->elements[--pool->curr_nr];
}

}  // namespace

mempool_t *mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data) {
  return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data,
                               gfp_t gfp_mask, int) {
  auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), gfp_mask));
  if (!pool)
    return nullptr;
  pool->elements = static_cast<void **>(kmalloc_array(min_nr, sizeof(void *), gfp_mask));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  init_waitqueue_head(&pool->wait);
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  // kzalloc left curr_nr at 0, so it counts exactly what has been added. The array, free and
  // pool_data must be set by now, because mempool_destroy uses them to unwind: if the third of
  // four allocations fails, two elements are freed.
  while (pool->curr_nr < pool->min_nr) {
    void *element = pool->alloc(gfp_mask, pool->pool_data);
    if (unlikely(!element)) {
      mempool_destroy(pool);
      return nullptr;
    }
    add_element(pool, element);
  }
  return pool;
}

// Frees only the reserve. Elements still held by users are not tracked and must come back first,
// since mempool_free reads the pool.
void mempool_destroy(mempool_t *pool) {
  if (unlikely(!pool))
    return;
  while (pool->curr_nr)
    pool->free(remove_element(pool), pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

int mempool_resize(mempool_t *pool, int new_min_nr) {
  BUG_ON(new_min_nr <= 0);
  unsigned long flags = arch_local_irq_save();
  if (new_min_nr <= pool->min_nr) {
    while (new_min_nr < pool->curr_nr) {
      void *element = remove_element(pool);
      // Interrupts are open around the callback, and a mempool_free in that gap may refill the
      // slot because min_nr is still the old one. The loop therefore reads curr_nr again after
      // masking.
      arch_local_irq_restore(flags);
      pool->free(element, pool->pool_data);
      flags = arch_local_irq_save();
    }
    pool->min_nr = new_min_nr;
    arch_local_irq_restore(flags);
    return 0;
  }
  arch_local_irq_restore(flags);

  // Growing: a larger array first (kmalloc_array refuses a count that overflows).
  auto *new_elements = static_cast<void **>(kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL));
  if (!new_elements)
    return -ENOMEM;
  flags = arch_local_irq_save();
  if (unlikely(new_min_nr <= pool->min_nr)) {
    // Another resize got there first and does the rest.
    arch_local_irq_restore(flags);
    kfree(new_elements);
    return 0;
  }
  // Copy, switch and new limit share one masked stretch, so an interrupt cannot see the larger
  // min_nr with the smaller array.
  memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(void *));
  kfree(pool->elements);
  pool->elements = new_elements;
  pool->min_nr = new_min_nr;

  while (pool->curr_nr < pool->min_nr) {
    arch_local_irq_restore(flags);
    void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
    if (!element)
      return 0;  // the reserve stays short; frees fill it later
    flags = arch_local_irq_save();
    // A free may have filled the last slot while interrupts were open; the surplus element then
    // goes back to the allocator.
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
    } else {
      arch_local_irq_restore(flags);
      pool->free(element, pool->pool_data);
      return 0;
    }
  }
  arch_local_irq_restore(flags);
  return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask) {
  WARN_ON_ONCE(gfp_mask & __GFP_ZERO);
  gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  // The first attempt neither reclaims nor starts I/O: the reserve comes first.
  gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
  for (;;) {
    void *element = pool->alloc(gfp_temp, pool->pool_data);
    if (likely(element))
      return element;

    unsigned long flags = arch_local_irq_save();
    if (likely(pool->curr_nr)) {
      element = remove_element(pool);
      arch_local_irq_restore(flags);
      return element;
    }
    // Allocator and reserve both failed, so the next turn uses the caller's full flags. A mask
    // with neither reclaim nor I/O bits equals gfp_temp from the start and skips this extra turn.
    if (gfp_temp != gfp_mask) {
      arch_local_irq_restore(flags);
      gfp_temp = gfp_mask;
      continue;
    }
    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
      arch_local_irq_restore(flags);
      return nullptr;
    }
    // Wait for an element to come back; the time-out retries the allocator.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    // Queue before interrupts open, so an element freed from an interrupt right afterwards finds
    // this waiter and the wake-up is not lost.
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    arch_local_irq_restore(flags);
    io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void *element, mempool_t *pool) {
  if (unlikely(!element))
    return;
  // The unmasked look spares a full reserve the cost of masking. It is only a hint, so the test is
  // repeated with interrupts masked.
  if (unlikely(pool->curr_nr < pool->min_nr)) {
    unsigned long flags = arch_local_irq_save();
    if (likely(pool->curr_nr < pool->min_nr)) {
      add_element(pool, element);
      arch_local_irq_restore(flags);
      wake_up(&pool->wait);
      return;
    }
    arch_local_irq_restore(flags);
  }
  pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data) {
  kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}

// pool_data is the size itself and not a pointer: the value 256 gives 256-byte elements.
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) {
  return __kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}
void mempool_kfree(void *element, void *) { kfree(element); }

// pool_data is the page order, so 2 means four contiguous pages. Elements are page descriptors,
// not addresses, and the free side needs the same order.
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data) {
  return alloc_pages(gfp_mask, static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}
void mempool_free_pages(void *element, void *pool_data) {
  __free_pages(static_cast<page *>(element), static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}

}  // namespace zavik

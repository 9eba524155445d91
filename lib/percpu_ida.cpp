// Tag pools with per-processor caches: allocation takes from the local
// cache, refills it from the global list in batches, steals another
// processor's cache when the global list is empty, and otherwise sleeps.
// Caches and the global list change with interrupts masked.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/percpu.h>
#include <zavik/percpu_ida.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The smallest order of pages holding size bytes.
unsigned int pages_order(u64 size) {
  unsigned int order = 0;
  while ((static_cast<u64>(PAGE_SIZE) << order) < size)
    order++;
  return order;
}

inline unsigned int freelist_order(const percpu_ida *pool) {
  return pages_order(static_cast<u64>(pool->nr_tags) * sizeof(unsigned int));
}

inline void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr,
                      unsigned int nr) {
  *src_nr -= nr;
  memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
  *dst_nr += nr;
}

// Takes every tag of a processor whose cache has some (round robin from the
// last one stolen from), clearing its mark.
void steal_tags(percpu_ida *pool, percpu_ida_cpu *tags) {
  unsigned int cpu = pool->cpu_last_stolen;
  for (unsigned int n = static_cast<unsigned int>(__builtin_popcountl(pool->cpus_have_tags)); n; n--) {
    // The next marked processor after cpu, wrapping to the first.
    unsigned long later = pool->cpus_have_tags & ~((2ul << cpu) - 1);
    if (cpu + 1 >= 8 * sizeof(unsigned long))
      later = 0;
    unsigned long pick = later ? later : pool->cpus_have_tags;
    BUG_ON(!pick);
    cpu = static_cast<unsigned int>(__builtin_ctzl(pick));
    BUG_ON(cpu >= nr_cpu_ids);
    pool->cpu_last_stolen = cpu;
    pool->cpus_have_tags &= ~(1ul << cpu);

    percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
    if (remote == tags)
      continue;
    if (remote->nr_free) {
      memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
      tags->nr_free = remote->nr_free;
      remote->nr_free = 0;
    }
    if (tags->nr_free)
      break;
  }
}

inline percpu_ida_cpu *local_cache(percpu_ida *pool) { return this_cpu_ptr(pool->tag_cpu); }

}  // namespace

int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size) {
  memset(pool, 0, sizeof(*pool));
  init_waitqueue_head(&pool->wait);
  pool->nr_tags = static_cast<unsigned int>(nr_tags);
  pool->percpu_max_size = static_cast<unsigned int>(max_size);
  pool->percpu_batch_size = static_cast<unsigned int>(batch_size);

  if (nr_tags > 0x80000000ul) {
    printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
    return -EINVAL;
  }
  pool->freelist = reinterpret_cast<unsigned int *>(__get_free_pages(GFP_KERNEL, freelist_order(pool)));
  if (!pool->freelist)
    return -ENOMEM;
  for (unsigned int i = 0; i < pool->nr_tags; i++)
    pool->freelist[i] = i;
  pool->nr_free = pool->nr_tags;

  pool->tag_cpu = static_cast<percpu_ida_cpu *>(
      __alloc_percpu(sizeof(percpu_ida_cpu) + pool->percpu_max_size * sizeof(unsigned int), sizeof(unsigned int)));
  if (!pool->tag_cpu) {
    percpu_ida_destroy(pool);
    return -ENOMEM;
  }
  return 0;
}

void percpu_ida_destroy(percpu_ida *pool) {
  free_percpu(pool->tag_cpu);
  pool->tag_cpu = nullptr;
  if (pool->freelist)
    free_pages(reinterpret_cast<unsigned long>(pool->freelist), freelist_order(pool));
  pool->freelist = nullptr;
}

int percpu_ida_alloc(percpu_ida *pool, int state) {
  int tag = -ENOSPC;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);

  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu *tags = local_cache(pool);
  if (likely(tags->nr_free)) {
    tag = static_cast<int>(tags->freelist[--tags->nr_free]);
    local_irq_restore(flags);
    return tag;
  }

  for (;;) {
    // Join the queue before looking, so a free that comes in between wakes us.
    if (state != TASK_RUNNING)
      prepare_to_wait(&pool->wait, &wait, state);
    if (!tags->nr_free)
      move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
                min(pool->nr_free, pool->percpu_batch_size));
    if (!tags->nr_free)
      steal_tags(pool, tags);
    if (tags->nr_free) {
      tag = static_cast<int>(tags->freelist[--tags->nr_free]);
      if (tags->nr_free)
        pool->cpus_have_tags |= 1ul << smp_processor_id();
    }
    local_irq_restore(flags);

    if (tag >= 0 || state == TASK_RUNNING)
      break;
    if (signal_pending_state(state, current)) {
      tag = -ERESTARTSYS;
      break;
    }
    schedule();
    local_irq_save(flags);
    tags = local_cache(pool);
  }
  if (state != TASK_RUNNING)
    finish_wait(&pool->wait, &wait);
  return tag;
}

void percpu_ida_free(percpu_ida *pool, unsigned int tag) {
  BUG_ON(tag >= pool->nr_tags);
  irq_save_guard guard;
  percpu_ida_cpu *tags = local_cache(pool);
  tags->freelist[tags->nr_free++] = tag;
  unsigned int nr_free = tags->nr_free;

  if (nr_free == 1) {
    pool->cpus_have_tags |= 1ul << smp_processor_id();
    wake_up(&pool->wait);
  }
  if (nr_free == pool->percpu_max_size) {
    // A full cache gives a batch back to the global list.
    move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->percpu_batch_size);
    wake_up(&pool->wait);
  }
}

int percpu_ida_for_each_free(percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data) {
  irq_save_guard guard;
  unsigned int cpu;
  for_each_possible_cpu(cpu) {
    percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
    for (unsigned int i = 0; i < remote->nr_free; i++) {
      int err = fn(remote->freelist[i], data);
      if (err)
        return err;
    }
  }
  for (unsigned int i = 0; i < pool->nr_free; i++) {
    int err = fn(pool->freelist[i], data);
    if (err)
      return err;
  }
  return 0;
}

unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu) {
  if (cpu == static_cast<int>(nr_cpu_ids))
    return pool->nr_free;
  if (cpu < 0 || cpu > static_cast<int>(nr_cpu_ids))
    return 0;
  return per_cpu_ptr(pool->tag_cpu, static_cast<unsigned int>(cpu))->nr_free;
}

}  // namespace zavik

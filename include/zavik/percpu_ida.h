// Tag pools: tags 0..nr_tags-1 on a global free list with a cache per
// processor, so most allocations and frees touch only the local cache.
#pragma once

#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct percpu_ida_cpu {
  unsigned int nr_free;
  unsigned int freelist[];  // percpu_max_size entries
};

struct percpu_ida {
  unsigned int nr_tags;
  unsigned int percpu_max_size;
  unsigned int percpu_batch_size;
  percpu_ida_cpu *tag_cpu;
  unsigned long cpus_have_tags;  // processors whose cache is not empty
  unsigned int cpu_last_stolen;
  wait_queue_head wait;
  unsigned int nr_free;
  unsigned int *freelist;  // whole pages, nr_tags entries
};

inline constexpr unsigned int IDA_DEFAULT_PCPU_BATCH_MOVE = 32;
inline constexpr unsigned int IDA_DEFAULT_PCPU_SIZE = IDA_DEFAULT_PCPU_BATCH_MOVE * 3 / 2;

// 0, -EINVAL (more than 0x80000000 tags) or -ENOMEM.
[[nodiscard]] int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                                    unsigned long batch_size);
[[nodiscard]] inline int percpu_ida_init(percpu_ida *pool, unsigned long nr_tags) {
  return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
void percpu_ida_destroy(percpu_ida *pool);
// A tag; in TASK_RUNNING -ENOSPC rather than sleeping; -ERESTARTSYS when a
// signal the state admits arrives while sleeping.
int percpu_ida_alloc(percpu_ida *pool, int state);
void percpu_ida_free(percpu_ida *pool, unsigned int tag);
// Calls fn(tag, data) for each free tag, stopping at a non-zero result.
int percpu_ida_for_each_free(percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data);
// Free tags cached by cpu; for cpu == nr_cpu_ids, on the global list.
unsigned int percpu_ida_free_tags(percpu_ida *pool, int cpu);

}  // namespace zavik

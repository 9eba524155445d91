// The per-processor free list of preallocated hash-table elements: the links
// live in the elements, the list owns only its heads.
#pragma once

#include <zavik/smp.h>
#include <zavik/types.h>

namespace zavik {

struct pcpu_freelist_node {
  pcpu_freelist_node *next;
};

struct pcpu_freelist_head {
  pcpu_freelist_node *first;
};

struct pcpu_freelist {
  pcpu_freelist_head heads[NR_CPUS];  // each guarded by masking interrupts
};

[[nodiscard]] int pcpu_freelist_init(pcpu_freelist *s);
void pcpu_freelist_destroy(pcpu_freelist *s);
// Links nr_elems nodes, elem_size bytes apart from buf, spread over the
// processors; the last one pushed is popped first.
void pcpu_freelist_populate(pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems);
// Push and pop on the current processor's list; the underscored forms expect
// interrupts masked already. Pop gives NULL on an empty list.
void __pcpu_freelist_push(pcpu_freelist *s, pcpu_freelist_node *node);
void pcpu_freelist_push(pcpu_freelist *s, pcpu_freelist_node *node);
pcpu_freelist_node *__pcpu_freelist_pop(pcpu_freelist *s);
pcpu_freelist_node *pcpu_freelist_pop(pcpu_freelist *s);

}  // namespace zavik

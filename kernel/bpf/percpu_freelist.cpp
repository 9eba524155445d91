// The per-processor free list of preallocated hash-table elements.
#include "percpu_freelist.h"

#include <zavik/irqflags.h>

namespace zavik {

// Keeps free elements on one singly linked stack per processor, threading the links through the
// elements themselves, so populate hands out a whole buffer and push and pop only move the current
// processor's head with interrupts masked.
int pcpu_freelist_init(pcpu_freelist *s) {
  unsigned cpu;
  for_each_possible_cpu(cpu) s->heads[cpu].first = nullptr;
  return 0;
}

void pcpu_freelist_destroy(pcpu_freelist *) {}

void __pcpu_freelist_push(pcpu_freelist *s, pcpu_freelist_node *node) {
  pcpu_freelist_head *head = &s->heads[smp_processor_id()];
  node->next = head->first;
  head->first = node;
}

void pcpu_freelist_push(pcpu_freelist *s, pcpu_freelist_node *node) {
  irq_save_guard guard;  // the head's lock
  __pcpu_freelist_push(s, node);
}

void pcpu_freelist_populate(pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems) {
  irq_save_guard guard;
  // Rounded up so that no element is left over, while the check on i stops at the real count. Ten
  // elements on four processors give 10 / 4 + 1 = 3 each, handed out as 3, 3, 3 and 1.
  u32 pcpu_entries = nr_elems / NR_CPUS + 1;
  u32 i = 0;
  unsigned cpu;
  char *p = static_cast<char *>(buf);
  for_each_possible_cpu(cpu) {
    for (u32 n = 0; n < pcpu_entries && i < nr_elems; n++, i++, p += elem_size) {
      auto *node = reinterpret_cast<pcpu_freelist_node *>(p);
      node->next = s->heads[cpu].first;
      s->heads[cpu].first = node;
    }
  }
}

pcpu_freelist_node *__pcpu_freelist_pop(pcpu_freelist *s) {
  // With one processor there is no other list to take from.
  pcpu_freelist_head *head = &s->heads[smp_processor_id()];
  pcpu_freelist_node *node = head->first;
  if (node)
    head->first = node->next;
  return node;
}

pcpu_freelist_node *pcpu_freelist_pop(pcpu_freelist *s) {
  irq_save_guard guard;
  return __pcpu_freelist_pop(s);
}

}  // namespace zavik

// Lock-less list push and pop. The compare-and-exchange is the processor's
// load-linked/store-conditional pair; on one processor the only concurrency
// is an interrupt, so no memory barrier beyond the compiler's is needed.
#include <zavik/llist.h>

namespace zavik {

bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head) {
  llist_node *first = read_once_ptr(head->first);
  do {
    new_last->next = first;
    barrier();  // the chain is linked before it is published
  } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED));
  return !first;
}

llist_node *llist_del_first(llist_head *head) {
  llist_node *entry = read_once_ptr(head->first);
  for (;;) {
    if (!entry)
      return nullptr;
    llist_node *next = read_once_ptr(entry->next);
    // On failure entry is reloaded with the head another context left.
    if (__atomic_compare_exchange_n(&head->first, &entry, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return entry;
  }
}

llist_node *llist_reverse_order(llist_node *head) {
  llist_node *new_head = nullptr;
  while (head) {
    llist_node *tmp = head;
    head = head->next;
    tmp->next = new_head;
    new_head = tmp;
  }
  return new_head;
}

}  // namespace zavik

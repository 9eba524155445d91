// List changes that lock-free readers may watch: an entry is complete before
// it is published, and a removed one keeps its forward link for a reader
// standing on it (the writers hold the list's lock).
#pragma once

#include <zavik/list.h>
#include <zavik/rcupdate.h>

namespace zavik {

inline void list_add_tail_rcu(list_head *entry, list_head *head) {
  list_head *prev = head->prev;
  entry->next = head;
  entry->prev = prev;
  rcu_assign_pointer(prev->next, entry);
  head->prev = entry;
}

inline void list_add_rcu(list_head *entry, list_head *head) {
  list_head *next = head->next;
  entry->next = next;
  entry->prev = head;
  rcu_assign_pointer(head->next, entry);
  next->prev = entry;
}

inline void list_del_rcu(list_head *entry) {
  __list_del_entry(entry);
  entry->prev = LIST_POISON2;
}

}  // namespace zavik

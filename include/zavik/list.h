// Intrusive lists: the circular doubly linked list_head and the hash-bucket
// hlist, plus typed container_of/list_entry helpers. All operations are inline
// pointer updates; no node is ever allocated here.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// Values stored in the links of a deleted entry so that a later use of a
// stale link faults instead of corrupting a neighbour.
#define LIST_POISON1 (reinterpret_cast<::zavik::list_head *>(0x00000100))
#define LIST_POISON2 (reinterpret_cast<::zavik::list_head *>(0x00000200))

namespace detail {

template <typename A, typename B>
inline constexpr bool same_type = false;
template <typename A>
inline constexpr bool same_type<A, A> = true;

template <typename T>
struct strip_cv {
  using type = T;
};
template <typename T>
struct strip_cv<const T> {
  using type = T;
};
template <typename T>
struct strip_cv<volatile T> {
  using type = T;
};
template <typename T>
struct strip_cv<const volatile T> {
  using type = T;
};

template <typename From, typename T>
struct copy_const {
  using type = T;
};
template <typename From, typename T>
struct copy_const<const From, T> {
  using type = const T;
};

// Back from a member pointer to its enclosing object; the member's type must
// be the pointer's type, so a list_head cannot be mistaken for an rb_node.
// A pointer to const yields a pointer to a const object.
template <typename T, typename M, typename P>
__always_inline typename copy_const<P, T>::type *container_of_checked(P *ptr, size_t offset) {
  static_assert(same_type<typename strip_cv<P>::type, typename strip_cv<M>::type>,
                "container_of: pointer type differs from the member's type");
  using R = typename copy_const<P, T>::type;
  using C = typename copy_const<P, char>::type;
  return reinterpret_cast<R *>(reinterpret_cast<C *>(ptr) - offset);
}

// As container_of_checked, but NULL stays NULL.
template <typename T, typename M, typename P>
__always_inline typename copy_const<P, T>::type *container_of_or_null(P *ptr, size_t offset) {
  return ptr ? container_of_checked<T, M, P>(ptr, offset) : nullptr;
}

}  // namespace detail

// Offsets of members of non-standard-layout types are still fixed for the
// plain structs used here; the builtin keeps the compiler quiet about it.
#define ZAVIK_OFFSETOF(type, member) __builtin_offsetof(type, member)

#define container_of(ptr, type, member)                                                      \
  (::zavik::detail::container_of_checked<type, decltype(static_cast<type *>(nullptr)->member)>( \
      (ptr), ZAVIK_OFFSETOF(type, member)))

struct list_head {
  list_head *next, *prev;
};

struct hlist_node {
  hlist_node *next, **pprev;
};

struct hlist_head {
  hlist_node *first;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::zavik::list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) ::zavik::hlist_head name = {nullptr}

// Relaxed single-word accessors: readers that take no lock see either the old
// or the new pointer, never a torn one.
template <typename T>
__always_inline T read_once_ptr(const T &p) {
  return *static_cast<const volatile T *>(&p);
}
template <typename T>
__always_inline void write_once_ptr(T &p, T v) {
  *static_cast<volatile T *>(&p) = v;
}

inline void INIT_LIST_HEAD(list_head *list) {
  write_once_ptr(list->next, list);
  list->prev = list;
}

inline void __list_add(list_head *entry, list_head *prev, list_head *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  write_once_ptr(prev->next, entry);
}

// Insert after head (stack order).
inline void list_add(list_head *entry, list_head *head) { __list_add(entry, head, head->next); }

// Insert before head (queue order).
inline void list_add_tail(list_head *entry, list_head *head) { __list_add(entry, head->prev, head); }

inline void __list_del(list_head *prev, list_head *next) {
  next->prev = prev;
  write_once_ptr(prev->next, next);
}

inline void __list_del_entry(list_head *entry) { __list_del(entry->prev, entry->next); }

// Unlink entry and poison its links; it is not on any list afterwards.
inline void list_del(list_head *entry) {
  __list_del_entry(entry);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

// Unlink entry and leave it as an empty list, safe to test and delete again.
inline void list_del_init(list_head *entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

inline void list_replace(list_head *old, list_head *entry) {
  entry->next = old->next;
  entry->next->prev = entry;
  entry->prev = old->prev;
  entry->prev->next = entry;
}

inline void list_replace_init(list_head *old, list_head *entry) {
  list_replace(old, entry);
  INIT_LIST_HEAD(old);
}

inline void list_move(list_head *entry, list_head *head) {
  __list_del_entry(entry);
  list_add(entry, head);
}

inline void list_move_tail(list_head *entry, list_head *head) {
  __list_del_entry(entry);
  list_add_tail(entry, head);
}

inline bool list_is_first(const list_head *entry, const list_head *head) { return entry->prev == head; }
inline bool list_is_last(const list_head *entry, const list_head *head) { return entry->next == head; }
inline bool list_empty(const list_head *head) { return read_once_ptr(head->next) == head; }
inline bool list_is_singular(const list_head *head) { return !list_empty(head) && head->next == head->prev; }

// Move the first entry of the list to its tail.
inline void list_rotate_left(list_head *head) {
  if (!list_empty(head)) list_move_tail(head->next, head);
}

inline void __list_cut_position(list_head *list, list_head *head, list_head *entry) {
  list_head *new_first = entry->next;
  list->next = head->next;
  list->next->prev = list;
  list->prev = entry;
  entry->next = list;
  head->next = new_first;
  new_first->prev = head;
}

// Move head's entries up to and including entry to list (which is overwritten).
inline void list_cut_position(list_head *list, list_head *head, list_head *entry) {
  if (list_empty(head)) return;
  if (list_is_singular(head) && head->next != entry && head != entry) return;
  if (entry == head)
    INIT_LIST_HEAD(list);
  else
    __list_cut_position(list, head, entry);
}

inline void __list_splice(const list_head *list, list_head *prev, list_head *next) {
  list_head *first = list->next;
  list_head *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Join list's entries at the front of head; list itself is left stale.
inline void list_splice(const list_head *list, list_head *head) {
  if (!list_empty(list)) __list_splice(list, head, head->next);
}

inline void list_splice_tail(const list_head *list, list_head *head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}

inline void list_splice_init(list_head *list, list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}

inline void list_splice_tail_init(list_head *list, list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}

inline size_t list_count_nodes(const list_head *head) {
  size_t n = 0;
  for (const list_head *p = head->next; p != head; p = p->next) ++n;
  return n;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
  (!::zavik::list_empty(ptr) ? list_first_entry(ptr, type, member) : static_cast<type *>(nullptr))
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
  for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each_entry(pos, head, member)                                              \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member); !list_entry_is_head(pos, head, member); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                     \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member); !list_entry_is_head(pos, head, member); \
       pos = list_prev_entry(pos, member))
#define list_for_each_entry_continue(pos, head, member)                                            \
  for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_from(pos, head, member) \
  for (; !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                                  \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member), n = list_next_entry(pos, member); \
       !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                         \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member), n = list_prev_entry(pos, member); \
       !list_entry_is_head(pos, head, member); pos = n, n = list_prev_entry(n, member))

// Hash-bucket lists: one pointer per bucket head; each node points back at the
// link that points to it, so deletion needs no head.

inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }

inline void INIT_HLIST_NODE(hlist_node *n) {
  n->next = nullptr;
  n->pprev = nullptr;
}

inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
inline bool hlist_empty(const hlist_head *h) { return !read_once_ptr(h->first); }

inline void __hlist_del(hlist_node *n) {
  hlist_node *next = n->next;
  hlist_node **pprev = n->pprev;
  write_once_ptr(*pprev, next);
  if (next) next->pprev = pprev;
}

inline void hlist_del(hlist_node *n) {
  __hlist_del(n);
  n->next = reinterpret_cast<hlist_node *>(LIST_POISON1);
  n->pprev = reinterpret_cast<hlist_node **>(LIST_POISON2);
}

inline void hlist_del_init(hlist_node *n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    INIT_HLIST_NODE(n);
  }
}

inline void hlist_add_head(hlist_node *n, hlist_head *h) {
  hlist_node *first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  write_once_ptr(h->first, n);
  n->pprev = &h->first;
}

// Insert n before next, which must be on a list.
inline void hlist_add_before(hlist_node *n, hlist_node *next) {
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  write_once_ptr(*n->pprev, n);
}

// Insert n after prev.
inline void hlist_add_behind(hlist_node *n, hlist_node *prev) {
  n->next = prev->next;
  write_once_ptr(prev->next, n);
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
}

// Move a whole list from old to h.
inline void hlist_move_list(hlist_head *old, hlist_head *h) {
  h->first = old->first;
  if (h->first) h->first->pprev = &h->first;
  old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                                  \
  (::zavik::detail::container_of_or_null<type, decltype(static_cast<type *>(nullptr)->member)>( \
      (ptr), ZAVIK_OFFSETOF(type, member)))

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
  for (pos = (head)->first; pos && ((n = pos->next), true); pos = n)

#define hlist_for_each_entry(pos, head, member)                                 \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                          \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member);       \
       pos && ((n = pos->member.next), true);                                   \
       pos = hlist_entry_safe(n, __typeof__(*(pos)), member))

}  // namespace zavik

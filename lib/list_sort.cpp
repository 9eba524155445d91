// Bottom-up merge sort of a list_head list, stable, with a table of sorted
// partial lists of 2^level elements (the last slot only a sentinel).
#include <zavik/list_sort.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_fn = int (*)(void *, list_head *, list_head *);

// Merges two NULL-terminated lists; a's element wins ties, keeping order.
list_head *merge(void *priv, cmp_fn cmp, list_head *a, list_head *b) {
  list_head head, *tail = &head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The last merge, which also rebuilds the prev links and closes the ring.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, list_head *head, list_head *a, list_head *b) {
  list_head *tail = head;
  u8 count = 0;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  do {
    // Relinking a long remainder needs no comparison, but a callback that
    // yields the processor gets its chance every 256 elements.
    if (unlikely(!++count))
      cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  } while (tail->next);
  tail->next = head;
  head->prev = tail;
}

}  // namespace

void list_sort(void *priv, list_head *head, cmp_fn cmp) {
  if (list_empty(head))
    return;

  list_head *part[MAX_LIST_LENGTH_BITS + 1] = {};
  int max_lev = 0;
  head->prev->next = nullptr;
  list_head *list = head->next;

  while (list) {
    list_head *cur = list;
    list = list->next;
    cur->next = nullptr;

    int lev;
    for (lev = 0; part[lev]; lev++) {
      cur = merge(priv, cmp, part[lev], cur);
      part[lev] = nullptr;
    }
    if (lev > max_lev) {
      if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
        static bool warned;
        if (!warned) {
          warned = true;
          printk(KERN_DEBUG "list too long for efficiency\n");
        }
        lev--;
      }
      max_lev = lev;
    }
    part[lev] = cur;
  }

  for (int lev = 0; lev < max_lev; lev++)
    if (part[lev])
      list = merge(priv, cmp, part[lev], list);
  merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

}  // namespace zavik

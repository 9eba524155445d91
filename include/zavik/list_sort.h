// Stable merge sort of a list_head list.
#pragma once

#include <zavik/list.h>

namespace zavik {

// Sorts the list at head in ascending order of cmp(priv, a, b); equal
// elements keep their order. cmp is also called as cmp(priv, x, x) every 256
// elements of the final pass, so a callback may yield on long lists.
void list_sort(void *priv, list_head *head, int (*cmp)(void *priv, list_head *a, list_head *b));

}  // namespace zavik

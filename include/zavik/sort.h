// In-place array sort (heapsort: not stable, no extra memory).
#pragma once

#include <zavik/types.h>

namespace zavik {

// Sorts num elements of size bytes at base in ascending order of cmp. swap
// exchanges two elements (given their size); NULL picks a word, double-word
// or byte swap by size and alignment.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *a, const void *b),
          void (*swap)(void *a, void *b, int size));

}  // namespace zavik

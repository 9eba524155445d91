// Binary search of a sorted array.
#pragma once

#include <zavik/types.h>

namespace zavik {

// The element of base[0..num) for which cmp(key, element) is 0, or NULL.
// cmp is negative when key sorts before the element, positive after it.
[[nodiscard]] void *bsearch(const void *key, const void *base, size_t num, size_t size,
                            int (*cmp)(const void *key, const void *elt));

}  // namespace zavik

// Flexible arrays: fixed-size elements spread over page-sized parts that are
// allocated on demand, so a large array never needs more than one page of
// contiguous memory. Small arrays live in the 4096-byte record itself.
// Storage not yet written (or cleared) holds the poison byte 0x6c.
#pragma once

#include <zavik/gfp.h>
#include <zavik/reciprocal_div.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr size_t FLEX_ARRAY_PART_SIZE = 4096;
inline constexpr size_t FLEX_ARRAY_BASE_SIZE = 4096;
inline constexpr unsigned char FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
  char elements[FLEX_ARRAY_PART_SIZE];
};

// The record is always FLEX_ARRAY_BASE_SIZE bytes; parts runs to its end.
struct flex_array {
  int element_size;
  int total_nr_elements;
  int elems_per_part;
  struct reciprocal_value reciprocal_elems;
  flex_array_part *parts[];
};

inline constexpr size_t FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - sizeof(flex_array);
inline constexpr size_t FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part *);
#if defined(ZAVIK_TARGET)
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019);
#endif

// An array for total elements of element_size bytes, or NULL (too large, or
// no memory).
[[nodiscard]] flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
void flex_array_free(flex_array *fa);
void flex_array_free_parts(flex_array *fa);
// Allocates the parts holding [start, start + nr_elements): 0, -ENOSPC or -ENOMEM.
[[nodiscard]] int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements,
                                      gfp_t flags);
// Copies an element in: 0, -ENOSPC (beyond the array) or -ENOMEM.
[[nodiscard]] int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags);
// Poisons an element: 0, -ENOSPC or -EINVAL (its part is not allocated).
int flex_array_clear(flex_array *fa, unsigned int element_nr);
// The element's address, or NULL when it has no storage.
[[nodiscard]] void *flex_array_get(flex_array *fa, unsigned int element_nr);
[[nodiscard]] void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr);
// Frees parts that hold only poison; returns how many.
int flex_array_shrink(flex_array *fa);

[[nodiscard]] inline int flex_array_put_ptr(flex_array *fa, unsigned int element_nr, void *src, gfp_t flags) {
  return flex_array_put(fa, element_nr, &src, flags);
}

}  // namespace zavik

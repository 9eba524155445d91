// Flexible arrays: element n lives in part n / elems_per_part (divided by
// the precomputed reciprocal) at byte (n % elems_per_part) * element_size.
#include <zavik/errno.h>
#include <zavik/flex_array.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Stores fixed-size elements either right inside the base block, in the space of its parts[]
// pointers when they fit there, or in separately allocated parts reached through those pointers.
// The accessors ask elements_fit_in_base before touching parts[], because the same bytes are
// element data in one layout and pointers in the other. Parts appear on the first put or by
// preallocation, and go again through shrink or free. No function here takes a lock, so callers
// must serialise changes.
inline bool elements_fit_in_base(const flex_array *fa) {
  return static_cast<long>(fa->element_size) * fa->total_nr_elements <= static_cast<long>(FLEX_ARRAY_BASE_BYTES_LEFT);
}

inline unsigned int part_nr_of(const flex_array *fa, unsigned int element_nr) {
  return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

// Byte offset within the part: with 10 elements of 8 bytes per part, element 25 in part 2 sits at
// (25 - 20) * 8 = 40.
inline unsigned int index_inside_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr) {
  unsigned int part_offset = element_nr - part_nr * static_cast<unsigned int>(fa->elems_per_part);
  return part_offset * static_cast<unsigned int>(fa->element_size);
}

inline flex_array_part *base_part(flex_array *fa) { return reinterpret_cast<flex_array_part *>(&fa->parts[0]); }

flex_array_part *get_part(flex_array *fa, unsigned int part_nr, gfp_t flags) {
  flex_array_part *part = fa->parts[part_nr];
  if (!part) {
    part = static_cast<flex_array_part *>(__kmalloc(sizeof(flex_array_part), flags));
    if (!part)
      return nullptr;
    // With __GFP_ZERO the part keeps its zeros; otherwise the free pattern lets part_is_free
    // recognise it while nothing has been stored.
    if (!(flags & __GFP_ZERO))
      memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
    fa->parts[part_nr] = part;
  }
  return part;
}

// Goes by content alone, as no use count is kept: one differing byte keeps the part.
bool part_is_free(const flex_array_part *part) {
  for (char c : part->elements)
    if (static_cast<unsigned char>(c) != FLEX_ARRAY_FREE)
      return false;
  return true;
}

// The storage of element_nr, or NULL when its part is missing. The caller
// has checked the index.
char *element(flex_array *fa, unsigned int element_nr) {
  flex_array_part *part;
  unsigned int part_nr = 0;
  if (elements_fit_in_base(fa)) {
    part = base_part(fa);
  } else {
    part_nr = part_nr_of(fa, element_nr);
    part = fa->parts[part_nr];
    if (!part)
      return nullptr;
  }
  return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

}  // namespace

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
  if (element_size < 0)
    return nullptr;
  int elems_per_part = 0;
  unsigned long max_size = 0;
  struct reciprocal_value reciprocal_elems = {0, 0, 0};
  if (element_size) {
    // Elements larger than a part fit nowhere: every non-zero total fails.
    elems_per_part = static_cast<int>(FLEX_ARRAY_PART_SIZE / static_cast<unsigned>(element_size));
    if (elems_per_part)
      reciprocal_elems = reciprocal_value(static_cast<u32>(elems_per_part));
    max_size = FLEX_ARRAY_NR_BASE_PTRS * static_cast<unsigned long>(elems_per_part);
  }
  // max_size is still 0 for a zero element_size, so then only an empty array can be made.
  if (total > max_size)
    return nullptr;

  auto *fa = static_cast<flex_array *>(kzalloc(FLEX_ARRAY_BASE_SIZE, flags));
  if (!fa)
    return nullptr;
  fa->element_size = element_size;
  fa->total_nr_elements = static_cast<int>(total);
  fa->elems_per_part = elems_per_part;
  fa->reciprocal_elems = reciprocal_elems;
  if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
    memset(&fa->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
  return fa;
}

void flex_array_free_parts(flex_array *fa) {
  // Here parts[] holds element bytes, which must not be passed to kfree as pointers.
  if (elements_fit_in_base(fa))
    return;
  for (size_t part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
    kfree(fa->parts[part_nr]);
    fa->parts[part_nr] = nullptr;
  }
}

// The parts go first, since their pointers live in fa.
void flex_array_free(flex_array *fa) {
  flex_array_free_parts(fa);
  kfree(fa);
}

// Copies element_size bytes from src, allocating the part if needed. -ENOSPC means an index past
// the end, -ENOMEM a part that could not be allocated.
int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags) {
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
    return -ENOSPC;
  if (!fa->element_size)
    return 0;
  flex_array_part *part;
  unsigned int part_nr = 0;
  if (elements_fit_in_base(fa)) {
    part = base_part(fa);
  } else {
    part_nr = part_nr_of(fa, element_nr);
    part = get_part(fa, part_nr, flags);
    if (!part)
      return -ENOMEM;
  }
  memcpy(&part->elements[index_inside_part(fa, element_nr, part_nr)], src, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_clear(flex_array *fa, unsigned int element_nr) {
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
    return -ENOSPC;
  if (!fa->element_size)
    return 0;
  char *dst = element(fa, element_nr);
  if (!dst)
    return -EINVAL;
  memset(dst, FLEX_ARRAY_FREE, static_cast<size_t>(fa->element_size));
  return 0;
}

int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
  unsigned int total = static_cast<unsigned int>(fa->total_nr_elements);
  // An empty request at 0 succeeds even on an array of no elements, which the next check would
  // refuse.
  if (!start && !nr_elements)
    return 0;
  if (start >= total)
    return -ENOSPC;
  if (!nr_elements)
    return 0;
  unsigned int end = start + nr_elements - 1;
  // The second test catches wrap-around: start 5 with nr_elements 0xffffffff gives end 3.
  if (end >= total || end < start)
    return -ENOSPC;
  if (!fa->element_size || elements_fit_in_base(fa))
    return 0;
  unsigned int end_part = part_nr_of(fa, end);
  // Parts allocated before a failure stay in the array for later use or flex_array_free.
  for (unsigned int part_nr = part_nr_of(fa, start); part_nr <= end_part; part_nr++)
    if (!get_part(fa, part_nr, flags))
      return -ENOMEM;
  return 0;
}

// The pointer leads into the array's own storage, so it lasts only until the part is shrunk away
// or freed.
void *flex_array_get(flex_array *fa, unsigned int element_nr) {
  if (!fa->element_size)
    return nullptr;
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements))
    return nullptr;
  return element(fa, element_nr);
}

// For arrays whose elements are pointers. NULL may be a stored NULL as well as a missing element.
void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr) {
  void **p = static_cast<void **>(flex_array_get(fa, element_nr));
  return p ? *p : nullptr;
}

int flex_array_shrink(flex_array *fa) {
  if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa))
    return 0;
  int ret = 0;
  for (size_t part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
    flex_array_part *part = fa->parts[part_nr];
    if (part && part_is_free(part)) {
      // Cleared so that a later put allocates a fresh part.
      fa->parts[part_nr] = nullptr;
      kfree(part);
      ret++;
    }
  }
  return ret;
}

}  // namespace zavik

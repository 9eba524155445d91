// Sorting and searching exception tables.
#include <zavik/bsearch.h>
#include <zavik/extable.h>
#include <zavik/sort.h>

namespace zavik {

namespace {

// Instruction addresses compare as unsigned: kernel text lies above 0x80000000.
int cmp_ex_sort(const void *a, const void *b) {
  const auto *x = static_cast<const exception_table_entry *>(a);
  const auto *y = static_cast<const exception_table_entry *>(b);
  // Compared rather than subtracted: the difference of two unsigned long addresses may not keep
  // its sign in an int.
  if (x->insn > y->insn)
    return 1;
  if (x->insn < y->insn)
    return -1;
  return 0;
}

// Must rank addresses as cmp_ex_sort does, or the binary search would turn the wrong way.
int cmp_ex_search(const void *key, const void *elt) {
  unsigned long value = *static_cast<const unsigned long *>(key);
  const auto *e = static_cast<const exception_table_entry *>(elt);
  if (value > e->insn)
    return 1;
  if (value < e->insn)
    return -1;
  return 0;
}

}  // namespace

// finish points one past the last entry.
void sort_extable(exception_table_entry *start, exception_table_entry *finish) {
  sort(start, static_cast<size_t>(finish - start), sizeof(exception_table_entry), cmp_ex_sort, nullptr);
}

// The table must already be in ascending order of insn. Only an exact match counts; otherwise the
// result is NULL.
const exception_table_entry *search_extable(const exception_table_entry *base, size_t num, unsigned long value) {
  return static_cast<const exception_table_entry *>(
      bsearch(&value, base, num, sizeof(exception_table_entry), cmp_ex_search));
}

}  // namespace zavik

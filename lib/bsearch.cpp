// Binary search over an array sorted by the same comparison.
#include <zavik/bsearch.h>

namespace zavik {

void *bsearch(const void *key, const void *base, size_t num, size_t size, int (*cmp)(const void *, const void *)) {
  const char *b = static_cast<const char *>(base);
  while (num > 0) {
    const char *pivot = b + (num >> 1) * size;
    int result = cmp(key, pivot);
    if (result == 0)
      return const_cast<char *>(pivot);
    if (result > 0) {
      b = pivot + size;
      num--;
    }
    num >>= 1;
  }
  return nullptr;
}

}  // namespace zavik

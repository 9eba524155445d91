// Host half of the large hash tables the file-system caches size at start-up:
// the requested bucket count (1,024 when none), rounded up to a power of two.
#include <stdlib.h>

#include <zavik/mmzone.h>

namespace zavik {

void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long numentries, int, int,
                              unsigned *hash_shift, unsigned *hash_mask, unsigned long, unsigned long) {
  unsigned long n = numentries ? numentries : 1024;
  unsigned shift = 0;
  while ((1ul << shift) < n)
    shift++;
  if (hash_shift)
    *hash_shift = shift;
  if (hash_mask)
    *hash_mask = (1u << shift) - 1;
  return calloc(1ul << shift, bucketsize);
}

}  // namespace zavik

// Host half of the large hash tables the file-system caches size at start-up:
// the requested bucket count (1,024 when none), rounded up to a power of two.
#include <stdlib.h>

#include <zavik/compiler.h>
#include <zavik/mmzone.h>
#include <zavik/proc_fs.h>
#include <zavik/timekeeping.h>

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

// The VFS programs carry no /proc registry: entries made at start-up are
// simply not registered.
__weak proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const file_operations *) {
  return nullptr;
}

// A wall clock that moves one second per read, so stamps can be told apart.
timespec64 current_kernel_time64() {
  static s64 now = 1000;
  return {now++, 0};
}

}  // namespace zavik

// Boot options of the file-system caches, parsed before the caches are sized.
#include <zavik/dcache.h>
#include <zavik/init.h>
#include <zavik/kernel.h>

#include "internal.h"

namespace zavik {

unsigned long dhash_entries;

__init int set_dhash_entries(char *str) {
  if (!str)
    return 0;
  dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

}  // namespace zavik

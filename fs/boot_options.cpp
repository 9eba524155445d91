// Boot options of the file-system caches, parsed before the caches are sized.
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>

#include "internal.h"

namespace zavik {

unsigned long dhash_entries;
unsigned long ihash_entries;
unsigned long mhash_entries;
unsigned long mphash_entries;

__init int set_dhash_entries(char *str) {
  if (!str)
    return 0;
  dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

__init int set_ihash_entries(char *str) {
  if (!str)
    return 0;
  ihash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

__init int set_mhash_entries(char *str) {
  if (!str)
    return 0;
  mhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

__init int set_mphash_entries(char *str) {
  if (!str)
    return 0;
  mphash_entries = simple_strtoul(str, &str, 0);
  return 1;
}

}  // namespace zavik

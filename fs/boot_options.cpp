// Boot options of the file-system caches, parsed before the caches are sized:
// the bucket counts of their hash tables, numbers in any base.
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

namespace {
__init int set_entries(char *str, unsigned long *entries) {
  if (!str)
    return 0;
  *entries = simple_strtoul(str, &str, 0);
  return 1;
}
}  // namespace

__init int set_dhash_entries(char *str) { return set_entries(str, &dhash_entries); }
__init int set_ihash_entries(char *str) { return set_entries(str, &ihash_entries); }
__init int set_mhash_entries(char *str) { return set_entries(str, &mhash_entries); }
__init int set_mphash_entries(char *str) { return set_entries(str, &mphash_entries); }

}  // namespace zavik

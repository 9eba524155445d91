// The boot options that size TCP's established hash and its metrics cache:
// a number of entries in any base; a value that is not a number is ignored.
#include <net/tcp.h>
#include <zavik/init.h>
#include <zavik/kernel.h>

namespace zavik {

unsigned long thash_entries;

__init int set_thash_entries(char *str) {
  if (!str)
    return 0;
  char *end;
  unsigned long v = simple_strtoul(str, &end, 0);
  if (end == str)
    return 0;
  thash_entries = v;
  return 1;
}

unsigned int tcpmhash_entries;

__init int set_tcpmhash_entries(char *str) {
  if (!str)
    return 0;
  char *end;
  unsigned long v = simple_strtoul(str, &end, 0);
  if (end == str)
    return 0;
  tcpmhash_entries = static_cast<unsigned int>(v);
  return 1;
}

}  // namespace zavik

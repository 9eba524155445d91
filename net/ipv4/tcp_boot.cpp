// The boot options that size TCP's established hash and its metrics cache:
// a number of entries in any base; a value that is not a number is ignored.
#include <net/tcp.h>
#include <zavik/init.h>
#include <zavik/kernel.h>

namespace zavik {

unsigned long thash_entries;
unsigned int tcpmhash_entries;

namespace {

// 1 with *v set when str is a number, else 0 with *v unchanged.
__init int parse_entries(char *str, unsigned long *v) {
  if (!str)
    return 0;
  char *end;
  unsigned long n = simple_strtoul(str, &end, 0);
  if (end == str)
    return 0;
  *v = n;
  return 1;
}

}  // namespace

__init int set_thash_entries(char *str) { return parse_entries(str, &thash_entries); }

__init int set_tcpmhash_entries(char *str) {
  unsigned long v;
  if (!parse_entries(str, &v))
    return 0;
  tcpmhash_entries = static_cast<unsigned int>(v);
  return 1;
}

}  // namespace zavik

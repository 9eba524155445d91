// "uhash_entries=": the slot count of the UDP tables (0 or unset: sized
// from memory), a number in any base; an unparsable value leaves it unset.
#include <net/udp.h>
#include <zavik/init.h>
#include <zavik/kernel.h>

namespace zavik {

unsigned long uhash_entries;

__init int set_uhash_entries(char *str) {
  if (!str)
    return 0;
  unsigned long n;
  if (kstrtoul(str, 0, &n))
    return 0;
  uhash_entries = n && n < UDP_HTABLE_SIZE_MIN ? UDP_HTABLE_SIZE_MIN : n;
  return 1;
}

}  // namespace zavik

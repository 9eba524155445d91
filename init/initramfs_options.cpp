// The unpacker's boot option.
#include <zavik/init.h>
#include <zavik/initrd.h>

namespace zavik {

bool do_retain_initrd __initdata;

// Takes no value: "retain_initrd=..." is left for others.
int __init retain_initrd_param(char *str) {
  if (*str)
    return 0;
  do_retain_initrd = true;
  return 1;
}

}  // namespace zavik

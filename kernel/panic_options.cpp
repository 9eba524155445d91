// The panic setting the early option "oops" changes; apart from panic.cpp so
// the option table builds on the host too.
#include <zavik/errno.h>
#include <zavik/panic.h>
#include <zavik/string.h>

namespace zavik {

int panic_on_oops = 1;

int oops_setup(char *s) {
  if (!s)
    return -EINVAL;
  if (!strcmp(s, "panic"))
    panic_on_oops = 1;
  return 0;
}

}  // namespace zavik

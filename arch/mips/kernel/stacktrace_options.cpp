// The call-trace option "raw_show_trace"; apart from the oops code so that the
// host tests of the option table link it.
#include <asm/stacktrace.h>
#include <zavik/init.h>

namespace zavik {

bool raw_show_trace;

int __init set_raw_show_trace(char *) {
  raw_show_trace = true;
  return 1;
}

}  // namespace zavik

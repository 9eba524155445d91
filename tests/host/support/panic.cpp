// Host half of panic: the message goes to stderr and the test process aborts,
// so death tests can match the text. Weak, so that a fuller host half elsewhere
// takes precedence.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <zavik/panic.h>

namespace zavik {

__weak void panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "Kernel panic - not syncing: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  abort();
}

}  // namespace zavik

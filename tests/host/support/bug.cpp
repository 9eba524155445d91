// Host half of the fatal check: report where it fired and abort (death tests catch it).
#include <stdio.h>
#include <stdlib.h>

#include <zavik/bug.h>

namespace zavik {

void host::bug(const char *file, int line) {
  fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
  abort();
}

}  // namespace zavik

// Raises a warning from its init routine: the report lists the modules.
#include "zmod.h"

extern "C" void warn_slowpath_null(const char *file, int line);

namespace {
int warn_init() {
  warn_slowpath_null("zmod_warn", 1);
  return 0;
}
void warn_exit() {}
}  // namespace

ZMOD("zmod_warn", warn_init, warn_exit);

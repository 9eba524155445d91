// An init routine that sleeps a while: a second load of the same name, and a
// module using its export, wait for it to finish.
#include "zmod.h"

extern "C" void msleep(unsigned int msecs);

extern "C" int zmod_slow_value() { return 7; }
ZMOD_EXPORT(zmod_slow_value);

namespace {
int slow_init() {
  msleep(300);
  return 0;
}
void slow_exit() {}
}  // namespace

ZMOD("zmod_slow", slow_init, slow_exit);

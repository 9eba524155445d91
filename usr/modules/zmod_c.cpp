// Uses zmod_a's export from its init routine.
#include "zmod.h"

extern "C" int zmod_a_add(int v);

namespace {
int c_init() {
  printk("zmod_c: zmod_a_add(2) = %d\n", zmod_a_add(2));
  return 0;
}
void c_exit() {}
}  // namespace

ZMOD("zmod_c", c_init, c_exit);

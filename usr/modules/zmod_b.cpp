// Uses zmod_a's export from its init routine.
#include "zmod.h"

extern "C" int zmod_a_add(int v);

namespace {
int b_init() {
  printk("zmod_b: zmod_a_add(2) = %d\n", zmod_a_add(2));
  return 0;
}
void b_exit() {}
}  // namespace

ZMOD("zmod_b", b_init, b_exit);

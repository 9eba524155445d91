// A small module that prints nothing: one symbol of zmod_a resolved, an init
// and an exit routine (the module figure loads and unloads it).
#include "zmod.h"

extern "C" int zmod_a_add(int v);

namespace {
int small_value;
int small_init() {
  small_value = zmod_a_add(1);
  return 0;
}
void small_exit() { small_value = 0; }
}  // namespace

ZMOD("zmod_small", small_init, small_exit);

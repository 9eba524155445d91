// Exports zmod_a_add to other modules; refers to a weak symbol nothing defines.
#include "zmod.h"

extern "C" [[gnu::weak]] int zmod_nowhere();

extern "C" int zmod_a_add(int v) { return v + 40; }
ZMOD_EXPORT(zmod_a_add);

namespace {
int a_init() {
  printk("zmod_a: init, weak reference %s\n", &zmod_nowhere ? "bound" : "unbound");
  return 0;
}
void a_exit() { printk("zmod_a: exit\n"); }
}  // namespace

ZMOD("zmod_a", a_init, a_exit);

// An init routine and no exit routine: the module cannot be unloaded.
#include "zmod.h"

namespace {
int perm_init() { return 0; }
}  // namespace

ZMOD("zmod_perm", perm_init, nullptr);

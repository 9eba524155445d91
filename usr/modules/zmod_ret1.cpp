// An init routine returning 1 (loaded with a warning), with a helper in the
// init text that is gone after initialisation, and one in the core text.
#include "zmod.h"

extern "C" [[gnu::noinline]] int zmod_ret1_core(int v) { return v * 3; }

extern "C" ZMOD_INIT int zmod_ret1_setup(int v) { return zmod_ret1_core(v) - 2; }

namespace {
ZMOD_INIT int ret1_init() { return zmod_ret1_setup(1); }
void ret1_exit() {}
}  // namespace

ZMOD("zmod_ret1", ret1_init, ret1_exit);

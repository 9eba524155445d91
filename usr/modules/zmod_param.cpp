// An integer parameter set from the load's arguments and shown in
// /sys/module/zmod_param/parameters; an init routine that fails when the
// parameter asks for it.
#include "zmod.h"

namespace {
int value = 1;
int fail;
int param_init() { return fail ? -19 : 0; }
void param_exit() {}
}  // namespace

ZMOD_PARAM_INT(value, value, 0644);
ZMOD_PARAM_INT(fail, fail, 0);
ZMOD("zmod_param", param_init, param_exit);

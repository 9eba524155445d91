// Uses the export of zmod_slow, which may still be initialising.
#include "zmod.h"

extern "C" int zmod_slow_value();

namespace {
int waiter_init() { return zmod_slow_value() == 7 ? 0 : -22; }
void waiter_exit() {}
}  // namespace

ZMOD("zmod_waiter", waiter_init, waiter_exit);

// Two symbols nothing exports: both are reported before the load fails.
#include "zmod.h"

extern "C" int zmod_missing_one();
extern "C" int zmod_missing_two();

namespace {
int unknown_init() { return zmod_missing_one() + zmod_missing_two(); }
}  // namespace

ZMOD("zmod_unknown", unknown_init, nullptr);

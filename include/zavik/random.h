// Random numbers: get_random_u32 for seeds that must be hard to guess,
// prandom_u32 for cheap pseudo-random choices.
#pragma once

#include <zavik/types.h>

namespace zavik {

u32 get_random_u32();
u32 prandom_u32();

}  // namespace zavik

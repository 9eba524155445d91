// The scheduler clock: nanoseconds since boot, readable in any context (the
// time code provides it; before a clock source exists it counts ticks).
#pragma once

#include <zavik/types.h>

namespace zavik {

u64 sched_clock();

}  // namespace zavik

// Reading the system's monotonic clock.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Nanoseconds of the monotonic clock.
ktime_t ktime_get();

}  // namespace zavik

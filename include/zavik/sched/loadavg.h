// The load average: the damped count of runnable and uninterruptible tasks
// over 1, 5 and 15 minutes, in fixed point with 11 fraction bits, sampled
// every LOAD_FREQ ticks.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr int FSHIFT = 11;
inline constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
// Decay per 5 s sample: 2048 / e^(5/60), e^(5/300), e^(5/900).
inline constexpr unsigned long EXP_1 = 1884;
inline constexpr unsigned long EXP_5 = 2014;
inline constexpr unsigned long EXP_15 = 2037;

// The three averages times FIXED_1.
extern unsigned long avenrun[3];
// The time (jiffies) of the next global sample.
extern unsigned long calc_load_update;

// loads[i] = (avenrun[i] + offset) << shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// One damping step of a single average: load * e + active * (FIXED_1 - e),
// rounded up while the load rises.
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
// From the timekeeping tick: takes the global sample when it is due.
void calc_global_load(unsigned long ticks);

}  // namespace zavik

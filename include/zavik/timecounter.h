// Nanosecond clocks that drivers build from their own free-running
// counters: a cycle counter read and scaled by the driver's mult and shift,
// and the time counter that accumulates it with the fractional nanoseconds.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Provided by a driver: ns = cycles * mult >> shift.
struct cyclecounter {
  u64 (*read)(const cyclecounter *cc);
  u64 mask;
  u32 mult;
  u32 shift;
};

// Owned by the driver.
struct timecounter {
  const cyclecounter *cc;
  u64 cycle_last;
  u64 nsec;
  u64 mask;  // (1 << shift) - 1: the fractional-nanosecond bits
  u64 frac;  // fractional nanoseconds carried between reads
};

// Starts counting at start_tstamp nanoseconds from the counter's value now.
void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
// The nanoseconds now; must be called more often than the counter wraps.
u64 timecounter_read(timecounter *tc);
// The time of a counter stamp near the last read, before or after it.
[[nodiscard]] u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);

}  // namespace zavik

// What timekeeping asks of the NTP layer: the tick length to follow and the
// once-a-second leap-second decision.
#pragma once

#include <zavik/ktime.h>
#include <zavik/types.h>

namespace zavik {

// Fixed-point shift of the NTP tick length.
inline constexpr u32 NTP_SCALE_SHIFT = 32;
// Nanoseconds of one NTP interval (one tick).
inline constexpr u64 NTP_INTERVAL_LENGTH = 10000000;

void ntp_init();
void ntp_clear();
// The length of the next tick in ns << NTP_SCALE_SHIFT.
u64 ntp_tick_length();
// Wall-clock time of a pending leap second, or KTIME_MAX.
ktime_t ntp_get_next_leap();
// Called as each wall-clock second begins: -1, 0 or +1 seconds to apply.
int second_overflow(s64 secs);

struct timex;
struct timespec64;
// 0 or the error an adjtimex request fails with; changes nothing.
[[nodiscard]] int ntp_validate_timex(const timex *txc);
// Applies a validated request and fills the reply; the clock state. Call
// with interrupts masked inside the timekeeper's sequence.
int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai);
// Queues the persistent-clock write now.
void ntp_notify_cmos_timer();

}  // namespace zavik

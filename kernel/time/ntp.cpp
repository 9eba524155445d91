// The NTP state timekeeping reads: the nominal tick length and no leap
// second. FIXME: adjtimex, the frequency and offset controllers, leap-second
// handling and "ntp_tick_adj=" come with the clock-adjustment system calls;
// until then no adjustment can be requested, so the tick stays nominal.
#include <zavik/init.h>
#include <zavik/jiffies.h>

#include "ntp_internal.h"

namespace zavik {

namespace {

u64 tick_length;

}  // namespace

void ntp_clear() { tick_length = NTP_INTERVAL_LENGTH << NTP_SCALE_SHIFT; }

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return tick_length; }

ktime_t ntp_get_next_leap() { return KTIME_MAX; }

int second_overflow(s64) { return 0; }

}  // namespace zavik

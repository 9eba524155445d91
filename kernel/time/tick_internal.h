// What the time code's files share among themselves.
#pragma once

#include <zavik/clockchips.h>
#include <zavik/compiler.h>
#include <zavik/tick.h>
#include <zavik/types.h>

namespace zavik {

// Longest name of a clock source or event device, with its terminator.
inline constexpr size_t CS_NAME_LEN = 32;

// A name written to a sysfs file: 1 to 31 bytes, one trailing newline
// dropped, copied to dst; count or -EINVAL.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

// tick_program_event's body, inline into the high-resolution interrupt,
// which programs the next event on every pass.
__always_inline int __tick_program_event(ktime_t expires, int force) {
  clock_event_device *dev = tick_cpu_device.evtdev;
  if (unlikely(expires == KTIME_MAX)) {
    // Nothing to wait for: stop the device where it can be stopped.
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    dev->next_event = KTIME_MAX;
    return 0;
  }
  if (unlikely(clockevent_state_oneshot_stopped(dev)))
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return clockevents_program_event(dev, expires, force);
}

}  // namespace zavik

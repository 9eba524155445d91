// What the time code's files share among themselves.
#pragma once

#include <zavik/bug.h>
#include <zavik/clockchips.h>
#include <zavik/compiler.h>
#include <zavik/hrtimer.h>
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

// hrtimer_forward's body, inline into the tick's re-arm, which runs it on
// every tick; hrtimer_forward wraps it for the other callers.
__always_inline u64 __hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval) {
  u64 orun = 1;
  const ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
  if (delta < 0)
    return 0;
  if (WARN_ON_AT("kernel/time/hrtimer", 808, timer->state & HRTIMER_STATE_ENQUEUED))
    return 0;
  if (interval < static_cast<ktime_t>(hrtimer_resolution))
    interval = hrtimer_resolution;
  if (unlikely(delta >= interval)) {
    orun = static_cast<u64>(__ktime_divns(delta, interval));
    const ktime_t incr = static_cast<ktime_t>(static_cast<u64>(interval) * orun);
    timer->node.expires = ktime_add(timer->node.expires, incr);
    timer->_softexpires = ktime_add(timer->_softexpires, incr);
    if (hrtimer_get_expires(timer) > now)
      return orun;
    // The division may round down by one interval.
    orun++;
  }
  hrtimer_add_expires_ns(timer, static_cast<u64>(interval));
  return orun;
}

}  // namespace zavik

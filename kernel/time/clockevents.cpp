// Clock event devices: registration, nanosecond-to-count conversion, state
// changes and programming with the minimum-delta fallback, and unbinding.
#include <zavik/bug.h>
#include <zavik/clockchips.h>
#include <zavik/clocksource.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/string.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>

#include "tick_internal.h"

namespace zavik {

namespace {

// Keeps the registered clock event devices and turns expiry times into counts for them.
// Registration puts a detached device on clockevent_devices, offers it to the tick code, then
// offers again what clockevents_exchange_device left on clockevents_released.
// clockevents_switch_state records a new state only when the change succeeded, and the programming
// functions consult that state before they touch the device. Unbinding holds clockevents_mutex and
// masks interrupts; registration masks interrupts only.
LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_MUTEX(clockevents_mutex);

// Inverse of the (ns * mult) >> shift used for programming. With mult 3, shift 1 and 3001 counts:
// 6002 plus 2 is 6004, divided by 3 gives 2001 ns, which converts back to 3001 counts; 2000 ns
// would give only 3000.
u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax) {
  u64 clc = static_cast<u64>(latch) << evt->shift;
  if (!evt->mult) {
    warn_slowpath_null("kernel/time/clockevents", 44);
    evt->mult = 1;
  }
  const u64 rnd = static_cast<u64>(evt->mult) - 1;
  // Bits lost by the left shift show up here. The value then saturates at the 64-bit maximum, and
  // the rounding below is skipped because it would wrap.
  if ((clc >> evt->shift) != static_cast<u64>(latch))
    clc = ~0ULL;
  // Round up, so the event never comes early; not for the maximum when a
  // count is shorter than a nanosecond, where rounding could overshoot it.
  if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
    clc += rnd;
  clc = div64_u64(clc, evt->mult);
  return clc > 1000 ? clc : 1000;
}

void clockevents_config(clock_event_device *dev, u32 freq) {
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
    return;
  // Seconds the device can span: 2147483647 ticks at 1000000 Hz give 2147, while 50000 ticks give
  // 0, raised to 1.
  u64 sec = dev->max_delta_ticks / freq;
  if (!sec)
    sec = 1;
  // Nanoseconds to counts, the direction opposite to a clock source. mult and shift must be in
  // place before the two limits are derived from them.
  clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, static_cast<u32>(sec));
  dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
  dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

// Only calls the driver; recording the state is left to clockevents_switch_state. A missing hook
// counts as success, except for ONESHOT_STOPPED, and a dummy device accepts every state without a
// call.
int __clockevents_switch_state(clock_event_device *dev, clock_event_state state) {
  if (dev->features & CLOCK_EVT_FEAT_DUMMY)
    return 0;
  switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
      return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
      if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
        return -ENOSYS;
      return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
      if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return -ENOSYS;
      return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
      if (!clockevent_state_oneshot(dev)) {
        static bool warned;
        if (!warned) {
          warned = true;
          warn_slowpath_fmt("kernel/time/clockevents", __LINE__, "Current state: %d\n", clockevent_get_state(dev));
        }
        return -EINVAL;
      }
      return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
  }
  return -ENOSYS;
}

// Forced fallback for an expiry that has passed or that the device refused: aims min_delta_ns from
// now, once, and hands back the device's own result.
int clockevents_program_min_delta(clock_event_device *dev) {
  const u64 delta = dev->min_delta_ns;
  dev->next_event = ktime_add_ns(ktime_get(), delta);
  if (clockevent_state_shutdown(dev))
    return 0;
  dev->retries++;
  const u64 clc = (delta * dev->mult) >> dev->shift;
  return dev->set_next_event(static_cast<unsigned long>(clc), dev);
}

// Takes the head afresh each round, since the tick check may displace another device onto this
// list. The move comes first, so the device is off the released list before it is offered.
void clockevents_notify_released() {
  while (!list_empty(&clockevents_released)) {
    clock_event_device *dev = list_entry(clockevents_released.next, clock_event_device, list);
    list_move(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
  }
}

// -EAGAIN: it is the tick device and must be replaced first.
int __clockevents_try_unbind(clock_event_device *ced) {
  if (clockevent_state_detached(ced)) {
    list_del_init(&ced->list);
    return 0;
  }
  return ced == tick_get_device(0)->evtdev ? -EAGAIN : -EBUSY;
}

// Replaces the tick device ced by the last detached device that passes the
// preference test against the best so far; interrupts masked.
int clockevents_replace(clock_event_device *ced) {
  clock_event_device *dev, *newdev = nullptr;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (dev == ced || !clockevent_state_detached(dev))
      continue;
    if (!tick_check_replacement(newdev, dev))
      continue;
    // The best candidate so far holds one reference on its module, dropped below when a better one
    // takes over. The winner keeps its reference until clockevents_exchange_device puts it.
    if (!try_module_get(dev->owner))
      continue;
    if (newdev)
      module_put(newdev->owner);
    newdev = dev;
  }
  if (newdev) {
    tick_install_replacement(newdev);
    list_del_init(&ced->list);
  }
  return newdev ? 0 : -EBUSY;
}

// Call with clockevents_mutex held.
int clockevents_unbind(clock_event_device *ced) {
  irq_save_guard guard;
  int res = __clockevents_try_unbind(ced);
  if (res == -EAGAIN)
    res = clockevents_replace(ced);
  return res;
}

}  // namespace

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

void clockevents_switch_state(clock_event_device *dev, clock_event_state state) {
  if (clockevent_get_state(dev) == state)
    return;
  if (__clockevents_switch_state(dev, state))
    return;
  dev->state_use_accessors = state;
  // A zero mult would turn every delta into zero counts.
  if (clockevent_state_oneshot(dev) && !dev->mult) {
    warn_slowpath_null("kernel/time/clockevents", __LINE__);
    dev->mult = 1;
  }
}

void clockevents_shutdown(clock_event_device *dev) {
  clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
  dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clock_event_device *dev) { return dev->tick_resume ? dev->tick_resume(dev) : 0; }

// expires is absolute monotonic time. Without force a passed expiry gives -ETIME and a device
// error is returned as it is; with force both lead to clockevents_program_min_delta. A negative
// expiry is refused either way.
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force) {
  if (unlikely(expires < 0)) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_null("kernel/time/clockevents", 314);
    }
    return -ETIME;
  }
  dev->next_event = expires;
  if (clockevent_state_shutdown(dev))
    return 0;
  if (!clockevent_state_oneshot(dev)) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_fmt("kernel/time/clockevents", 325, "Current state: %d\n", clockevent_get_state(dev));
    }
  }
  if (dev->features & CLOCK_EVT_FEAT_KTIME)
    return dev->set_next_ktime(expires, dev);

  s64 delta = ktime_sub(expires, ktime_get());
  if (delta <= 0)
    return force ? clockevents_program_min_delta(dev) : -ETIME;
  // With limits of 1000 ns and 4 s, an expiry 300 ns away is programmed as 1000 ns and one 10 s
  // away as 4 s. In the second case the device fires early, while next_event still holds the full
  // expiry.
  if (delta > static_cast<s64>(dev->max_delta_ns))
    delta = static_cast<s64>(dev->max_delta_ns);
  if (delta < static_cast<s64>(dev->min_delta_ns))
    delta = static_cast<s64>(dev->min_delta_ns);
  const u64 clc = (static_cast<u64>(delta) * dev->mult) >> dev->shift;
  const int rc = dev->set_next_event(static_cast<unsigned long>(clc), dev);
  return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(clock_event_device *dev) {
  clockevents_switch_state(dev, CLOCK_EVT_STATE_DETACHED);
  if (!dev->cpumask)
    dev->cpumask = 1;
  irq_save_guard guard;
  list_add(&dev->list, &clockevent_devices);
  tick_check_new_device(dev);
  clockevents_notify_released();
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  // The tick limits go in first because clockevents_config derives the nanosecond limits from
  // them.
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevents_config(dev, freq);
  clockevents_register_device(dev);
}

int clockevents_update_freq(clock_event_device *dev, u32 freq) {
  irq_save_guard guard;
  clockevents_config(dev, freq);
  if (clockevent_state_oneshot(dev))
    return clockevents_program_event(dev, dev->next_event, false);
  // Calls the inner function, since clockevents_switch_state would return at once for an unchanged
  // state and the driver would not hear of the new rate.
  if (clockevent_state_periodic(dev))
    return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
  return 0;
}

void clockevents_handle_noop(clock_event_device *) {}

// Either pointer may be null. The new device must be detached and leaves here shut down, so
// clockevents_program_event only records expiries for it until its state is changed.
void clockevents_exchange_device(clock_event_device *old, clock_event_device *new_dev) {
  // The old device waits on the released list for the next registration.
  if (old) {
    module_put(old->owner);
    clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
    list_move(&old->list, &clockevents_released);
  }
  if (new_dev) {
    BUG_ON(!clockevent_state_detached(new_dev));
    clockevents_shutdown(new_dev);
  }
}

void clockevents_suspend() {
  clock_event_device *dev;
  // Opposite order to clockevents_resume, so the device suspended last resumes first.
  list_for_each_entry_reverse(dev, &clockevent_devices, list) {
    if (dev->suspend && !clockevent_state_detached(dev))
      dev->suspend(dev);
  }
}

void clockevents_resume() {
  clock_event_device *dev;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (dev->resume && !clockevent_state_detached(dev))
      dev->resume(dev);
  }
}

int clockevents_unbind_device(clock_event_device *ced, int) {
  mutex_guard guard(&clockevents_mutex);
  return clockevents_unbind(ced);
}

ssize_t sysfs_show_current_tick_dev(char *buf) {
  mutex_guard guard(&clockevents_mutex);
  const clock_event_device *dev = tick_get_device(0)->evtdev;
  return snprintf(buf, 4096, "%s\n", dev && dev->name ? dev->name : "");
}

ssize_t sysfs_unbind_tick_dev(const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0)
    return ret;
  ret = -ENODEV;
  mutex_guard guard(&clockevents_mutex);
  clock_event_device *dev;
  list_for_each_entry(dev, &clockevent_devices, list) {
    if (!strcmp(dev->name, name)) {
      // The walk has to stop after this: a successful unbind unlinks dev, so its links no longer
      // lead on through the list.
      ret = clockevents_unbind(dev);
      break;
    }
  }
  return ret ? ret : static_cast<ssize_t>(count);
}

// kernel/time_sysfs.cpp registers the "clockevents" subsystem with
// clockevent0 and its current_device and unbind_device files.

}  // namespace zavik

// Clock event devices: programmable timers that raise an interrupt at a
// given time. The generic layer converts nanoseconds to device counts,
// programs the next event (falling back to the minimum delta) and keeps the
// device's state; the tick code picks the device that drives the tick.
#pragma once

#include <zavik/ktime.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct module;

enum clock_event_state : int {
  CLOCK_EVT_STATE_DETACHED = 0,
  CLOCK_EVT_STATE_SHUTDOWN = 1,
  CLOCK_EVT_STATE_PERIODIC = 2,
  CLOCK_EVT_STATE_ONESHOT = 3,
  CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

inline constexpr u32 CLOCK_EVT_FEAT_PERIODIC = 0x01;
inline constexpr u32 CLOCK_EVT_FEAT_ONESHOT = 0x02;
inline constexpr u32 CLOCK_EVT_FEAT_KTIME = 0x04;
inline constexpr u32 CLOCK_EVT_FEAT_C3STOP = 0x08;  // stops in deep idle
inline constexpr u32 CLOCK_EVT_FEAT_DUMMY = 0x10;
inline constexpr u32 CLOCK_EVT_FEAT_PERCPU = 0x40;

struct clock_event_device {
  void (*event_handler)(clock_event_device *) = {};
  int (*set_next_event)(unsigned long evt, clock_event_device *) = {};
  int (*set_next_ktime)(ktime_t expires, clock_event_device *) = {};
  ktime_t next_event = {};
  u64 max_delta_ns = {};
  u64 min_delta_ns = {};
  u32 mult = {};
  u32 shift = {};
  clock_event_state state_use_accessors = {};
  unsigned int features = {};
  unsigned long retries = {};
  int (*set_state_periodic)(clock_event_device *) = {};
  int (*set_state_oneshot)(clock_event_device *) = {};
  int (*set_state_oneshot_stopped)(clock_event_device *) = {};
  int (*set_state_shutdown)(clock_event_device *) = {};
  int (*tick_resume)(clock_event_device *) = {};
  void (*broadcast)(const void *mask) = {};
  void (*suspend)(clock_event_device *) = {};
  void (*resume)(clock_event_device *) = {};
  unsigned long min_delta_ticks = {};
  unsigned long max_delta_ticks = {};
  const char *name = {};
  int rating = {};
  int irq = {};
  int bound_on = {};
  unsigned long cpumask = {};  // bit 0: processor 0
  list_head list = {};
  module *owner = {};
};

inline clock_event_state clockevent_get_state(const clock_event_device *dev) { return dev->state_use_accessors; }
inline bool clockevent_state_detached(const clock_event_device *dev) {
  return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
inline bool clockevent_state_shutdown(const clock_event_device *dev) {
  return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
inline bool clockevent_state_periodic(const clock_event_device *dev) {
  return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
inline bool clockevent_state_oneshot(const clock_event_device *dev) {
  return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
inline bool clockevent_state_oneshot_stopped(const clock_event_device *dev) {
  return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

// Counts to nanoseconds at the device's mult/shift (rounded up, at least 1000 ns).
u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt);
void clockevents_register_device(clock_event_device *dev);
// Computes mult/shift and the nanosecond limits from freq and the count limits, then registers.
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
int clockevents_update_freq(clock_event_device *ce, u32 freq);
// 0, -EBUSY or -ENODEV.
int clockevents_unbind_device(clock_event_device *ced, int cpu);

// Internal to the time code.
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force);
void clockevents_switch_state(clock_event_device *dev, clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
int clockevents_tick_resume(clock_event_device *dev);
void clockevents_exchange_device(clock_event_device *old, clock_event_device *new_dev);
void clockevents_handle_noop(clock_event_device *dev);
void clockevents_suspend();
void clockevents_resume();
// The sysfs files of the tick device.
[[nodiscard]] ssize_t sysfs_show_current_tick_dev(char *buf);
[[nodiscard]] ssize_t sysfs_unbind_tick_dev(const char *buf, size_t count);

}  // namespace zavik

// Alarm timers: high-resolution timers on the real-time or boot-time clock,
// each also kept in its base's expiry-ordered queue, whose earliest entry is
// the alarm a real-time-clock device would have to wake the system for.
// With no such device here, alarms do not survive a suspend.
#pragma once

#include <zavik/hrtimer.h>
#include <zavik/ktime.h>
#include <zavik/time.h>
#include <zavik/timerqueue.h>
#include <zavik/types.h>

namespace zavik {

struct rtc_device;

enum alarmtimer_type : int {
  ALARM_REALTIME = 0,
  ALARM_BOOTTIME = 1,
  ALARM_NUMTYPE,
};

enum alarmtimer_restart : int {
  ALARMTIMER_NORESTART = 0,
  ALARMTIMER_RESTART = 1,
};

inline constexpr int ALARMTIMER_STATE_INACTIVE = 0x00;
inline constexpr int ALARMTIMER_STATE_ENQUEUED = 0x01;

#undef CLOCK_REALTIME_ALARM
#undef CLOCK_BOOTTIME_ALARM
inline constexpr clockid_t CLOCK_REALTIME_ALARM = 8;
inline constexpr clockid_t CLOCK_BOOTTIME_ALARM = 9;

// Caller-owned; the node holds the absolute expiry on the base clock.
struct alarm {
  timerqueue_node node;
  hrtimer timer;
  alarmtimer_restart (*function)(alarm *, ktime_t now);
  alarmtimer_type type;
  int state;
  void *data;
};

// Clears the node, binds the timer to the base clock in absolute mode; inactive.
void alarm_init(alarm *alarm, alarmtimer_type type, alarmtimer_restart (*function)(struct alarm *, ktime_t));
// Queues the alarm for the absolute time start; a queued alarm is moved.
void alarm_start(alarm *alarm, ktime_t start);
// Starts at the base's current time plus start, saturating at KTIME_MAX.
void alarm_start_relative(alarm *alarm, ktime_t start);
// Starts again at the expiry already in the node.
void alarm_restart(alarm *alarm);
// -1 while the function runs, 0 when not queued, 1 when cancelled.
int alarm_try_to_cancel(alarm *alarm);
// Waits out a running function; must not be called from that function.
int alarm_cancel(alarm *alarm);
// Moves the expiry past now by whole intervals (interval > 0); how many.
u64 alarm_forward(alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm *alarm, ktime_t interval);
// The expiry minus the base's current time; negative once due.
ktime_t alarm_expires_remaining(const alarm *alarm);

// No real-time-clock device programs the alarms: always NULL.
rtc_device *alarmtimer_get_rtcdev();

// Start-up (a device initcall): registers the "alarmtimer" driver and device.
int alarmtimer_init();

}  // namespace zavik

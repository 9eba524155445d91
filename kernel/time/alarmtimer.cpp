// Alarm timers: each alarm is a high-resolution timer on its base clock and
// at the same time an entry of its base's expiry-ordered queue. The queue and
// the timer change together with interrupts masked (the base's lock), so an
// alarm is queued exactly while its timer is pending or its restart is.
#include <zavik/alarmtimer.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/platform_device.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

struct alarm_base {
  timerqueue_head timerqueue;
  ktime_t (*gettime)();
  clockid_t base_clockid;
};

// Set up before any registration, so the interface works whatever the
// device model says at start-up.
alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {{RB_ROOT, nullptr}, ktime_get_real, CLOCK_REALTIME},
    {{RB_ROOT, nullptr}, ktime_get_boottime, CLOCK_BOOTTIME},
};

// Call with the base's lock (interrupts masked).
void alarmtimer_enqueue_locked(alarm_base *base, alarm *alarm) {
  if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
    timerqueue_del(&base->timerqueue, &alarm->node);
  timerqueue_add(&base->timerqueue, &alarm->node);
  alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue_locked(alarm_base *base, alarm *alarm) {
  if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
    return;
  timerqueue_del(&base->timerqueue, &alarm->node);
  alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The timer's callback, run from the timer interrupt with interrupts masked;
// the owner's function runs outside the base's lock.
hrtimer_restart alarmtimer_fired(hrtimer *timer) {
  alarm *a = container_of(timer, alarm, timer);
  alarm_base *base = &alarm_bases[a->type];
  {
    irq_save_guard guard;  // the base's lock
    alarmtimer_dequeue_locked(base, a);
  }
  alarmtimer_restart restart = ALARMTIMER_NORESTART;
  if (a->function)
    restart = a->function(a, base->gettime());
  irq_save_guard guard;  // the base's lock
  if (restart == ALARMTIMER_NORESTART)
    return HRTIMER_NORESTART;
  hrtimer_set_expires(&a->timer, a->node.expires);
  alarmtimer_enqueue_locked(base, a);
  return HRTIMER_RESTART;
}

}  // namespace

rtc_device *alarmtimer_get_rtcdev() { return nullptr; }

void alarm_init(alarm *alarm, alarmtimer_type type, alarmtimer_restart (*function)(struct alarm *, ktime_t)) {
  timerqueue_init(&alarm->node);
  hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
  alarm->timer.function = alarmtimer_fired;
  alarm->function = function;
  alarm->type = type;
  alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(alarm *alarm, ktime_t start) {
  alarm_base *base = &alarm_bases[alarm->type];
  irq_save_guard guard;  // the base's lock
  alarm->node.expires = start;
  alarmtimer_enqueue_locked(base, alarm);
  hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
}

void alarm_start_relative(alarm *alarm, ktime_t start) {
  alarm_base *base = &alarm_bases[alarm->type];
  alarm_start(alarm, ktime_add_safe(start, base->gettime()));
}

void alarm_restart(alarm *alarm) {
  alarm_base *base = &alarm_bases[alarm->type];
  irq_save_guard guard;  // the base's lock
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
  alarmtimer_enqueue_locked(base, alarm);
}

int alarm_try_to_cancel(alarm *alarm) {
  alarm_base *base = &alarm_bases[alarm->type];
  irq_save_guard guard;  // the base's lock
  const int ret = hrtimer_try_to_cancel(&alarm->timer);
  if (ret >= 0)
    alarmtimer_dequeue_locked(base, alarm);
  return ret;
}

int alarm_cancel(alarm *alarm) {
  for (;;) {
    const int ret = alarm_try_to_cancel(alarm);
    if (ret >= 0)
      return ret;
  }
}

u64 alarm_forward(alarm *alarm, ktime_t now, ktime_t interval) {
  const ktime_t delta = ktime_sub(now, alarm->node.expires);
  if (delta < 0)
    return 0;
  u64 overrun = 1;
  if (delta >= interval) {
    const s64 incr = interval;
    overrun = static_cast<u64>(__ktime_divns(delta, incr));
    alarm->node.expires = static_cast<ktime_t>(static_cast<u64>(alarm->node.expires) + overrun * static_cast<u64>(incr));
    if (alarm->node.expires > now)
      return overrun;
    // The quotient left the expiry at or before now: one more interval.
    overrun++;
  }
  alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
  return overrun;
}

u64 alarm_forward_now(alarm *alarm, ktime_t interval) {
  alarm_base *base = &alarm_bases[alarm->type];
  return alarm_forward(alarm, base->gettime(), interval);
}

ktime_t alarm_expires_remaining(const alarm *alarm) {
  const alarm_base *base = &alarm_bases[alarm->type];
  return ktime_sub(alarm->node.expires, base->gettime());
}

namespace {

// No device to program: an alarm does not wake the system.
int alarmtimer_suspend(device *) { return 0; }
int alarmtimer_resume(device *) { return 0; }

int alarmtimer_platform_suspend(platform_device *pdev, int) { return alarmtimer_suspend(&pdev->dev); }
int alarmtimer_platform_resume(platform_device *pdev) { return alarmtimer_resume(&pdev->dev); }

platform_driver alarmtimer_driver;  // named and hooked up by alarmtimer_init

}  // namespace

int alarmtimer_init() {
  for (alarm_base &base : alarm_bases)
    if (!base.timerqueue.next)
      timerqueue_init_head(&base.timerqueue);
  alarmtimer_driver.driver.name = "alarmtimer";
  alarmtimer_driver.suspend = alarmtimer_platform_suspend;
  alarmtimer_driver.resume = alarmtimer_platform_resume;
  int error = platform_driver_register(&alarmtimer_driver);
  if (error)
    return error;
  platform_device *pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
  if (IS_ERR(pdev)) {
    platform_driver_unregister(&alarmtimer_driver);
    return PTR_ERR<int>(pdev);
  }
  return 0;
}
device_initcall(alarmtimer_init);

}  // namespace zavik

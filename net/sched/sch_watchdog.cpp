// The qdisc watchdog: a high-resolution timer that puts a waiting qdisc back
// on the output list when its next packet may leave.
#include <net/dev_core.h>
#include <net/pkt_sched.h>

namespace zavik {

namespace {

hrtimer_restart qdisc_watchdog_fire(hrtimer *timer) {
  qdisc_watchdog *wd = container_of(timer, qdisc_watchdog, timer);
  __netif_schedule(wd->qdisc->dev_queue->qdisc);
  return HRTIMER_NORESTART;
}

}  // namespace

void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *qdisc) {
  hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
  wd->timer.function = qdisc_watchdog_fire;
  wd->qdisc = qdisc;
  wd->last_expires = 0;
}

void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires) {
  if (test_bit(QDISC_STATE_DEACTIVATED, &wd->qdisc->dev_queue->qdisc_sleeping->state))
    return;
  if (wd->last_expires == expires)
    return;
  wd->last_expires = expires;
  hrtimer_start(&wd->timer, ns_to_ktime(expires), HRTIMER_MODE_ABS_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog *wd) { hrtimer_cancel(&wd->timer); }

}  // namespace zavik

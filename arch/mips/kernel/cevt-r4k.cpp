// The count/compare timer as the system's clock event device "MIPS": Compare
// raises line 7 when Count reaches it. One-shot only; the tick code
// re-programs it for the periodic tick as well.
#include <asm/time.h>
#include <asm/traps.h>
#include <zavik/clockchips.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/kernel.h>

#include "cevt-r4k.h"

namespace zavik {

namespace {

// Counts to wait for the request bit to follow a Compare write.
constexpr u32 COMPARE_INT_SEEN_TICKS = 50;

inline bool count_before(u32 count, u32 target) { return static_cast<s32>(count - target) < 0; }

void mips_event_handler(clock_event_device *) {}

clock_event_device mips_clockevent_device;
bool cp0_timer_irq_installed;

inline bool c0_compare_int_pending() { return read_c0_cause() & CAUSEF_TI; }

irqreturn_t c0_compare_interrupt(int, void *) {
  // A performance-counter interrupt sharing this line (a negative number)
  // gets its hook first; the hook claims nothing here.
  if (cp0_perfcount_irq < 0)
    (void)null_perf_irq();
  if (!c0_compare_int_pending())
    return IRQ_NONE;
  // Writing Compare clears the request.
  write_c0_compare(read_c0_compare());
  clock_event_device *cd = &mips_clockevent_device;
  cd->event_handler(cd);
  return IRQ_HANDLED;
}

irq_action c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQF_PERCPU | IRQF_TIMER | IRQF_SHARED,
    .name = "timer",
};

// Waits up to COMPARE_INT_SEEN_TICKS counts from start for the request bit
// to become want; returns the final state.
bool wait_pending(u32 start, bool want) {
  while (count_before(read_c0_count(), start + COMPARE_INT_SEEN_TICKS)) {
    if (c0_compare_int_pending() == want)
      break;
  }
  return c0_compare_int_pending();
}

// Whether Count/Compare raise and clear the request as they should.
int c0_compare_int_usable() {
  u32 cnt;
  if (c0_compare_int_pending()) {
    cnt = read_c0_count();
    write_c0_compare(cnt);
    if (wait_pending(cnt, false))
      return 0;
  }
  // A target far enough ahead that Count has not passed it by the time it is set.
  for (u32 delta = 0x10; delta <= 0x400000; delta <<= 1) {
    cnt = read_c0_count() + delta;
    write_c0_compare(cnt);
    if (count_before(read_c0_count(), cnt))
      break;
  }
  while (!count_before(cnt, read_c0_count()))
    ;
  if (!wait_pending(cnt, true))
    return 0;
  cnt = read_c0_count();
  write_c0_compare(cnt);
  if (wait_pending(cnt, false))
    return 0;
  return 1;
}

// Inserts v into the ascending buf, which holds `have` of at most cap
// entries, keeping the smallest cap.
void insert_smallest(unsigned int *buf, unsigned int cap, unsigned int have, unsigned int v) {
  unsigned int k;
  for (k = 0; k < have && k < cap; ++k) {
    if (v < buf[k]) {
      for (unsigned int l = have < cap - 1 ? have : cap - 1; l > k; --l)
        buf[l] = buf[l - 1];
      break;
    }
  }
  if (k < cap)
    buf[k] = v;
}

// Twice the median of five rounds' 75th-percentile cost of a Count read and
// Compare write, so a programmed delta is never already past when it lands.
unsigned int calculate_min_delta() {
  unsigned int buf1[4], buf2[3];
  for (unsigned int i = 0; i < 5; ++i) {
    for (unsigned int j = 0; j < 5; ++j) {
      unsigned int cnt = read_c0_count();
      write_c0_compare(cnt);
      cnt = read_c0_count() - cnt;
      insert_smallest(buf1, ARRAY_SIZE(buf1), j, cnt);
    }
    // The round's fourth-smallest sample among the round results.
    insert_smallest(buf2, ARRAY_SIZE(buf2), i, buf1[ARRAY_SIZE(buf1) - 1]);
  }
  const unsigned int min_delta = buf2[ARRAY_SIZE(buf2) - 1] * 2;
  return min_delta < 0x300 ? 0x300 : min_delta;
}

}  // namespace

int mips_next_event(unsigned long delta, clock_event_device *) {
  const u32 cnt = read_c0_count() + static_cast<u32>(delta);
  write_c0_compare(cnt);
  return count_before(read_c0_count(), cnt) ? 0 : -ETIME;
}

int null_perf_irq() { return 0; }

__init int r4k_clockevent_init() {
  if (!mips_hpt_frequency)
    return -ENXIO;
  if (!c0_compare_int_usable())
    return -ENXIO;
  const int irq = get_c0_compare_int();
  clock_event_device *cd = &mips_clockevent_device;
  cd->name = "MIPS";
  cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  const unsigned int min_delta = calculate_min_delta();
  cd->rating = 300;
  cd->irq = irq;
  cd->cpumask = 1;
  cd->set_next_event = mips_next_event;
  cd->event_handler = mips_event_handler;
  clockevents_config_and_register(cd, mips_hpt_frequency, min_delta, 0x7fffffff);
  if (cp0_timer_irq_installed)
    return 0;
  cp0_timer_irq_installed = true;
  (void)setup_irq(static_cast<unsigned int>(irq), &c0_compare_irqaction);
  return 0;
}

}  // namespace zavik

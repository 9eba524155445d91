// The count register as the clock source "MIPS" and as the scheduler clock.
#include <asm/clock_count.h>
#include <asm/time.h>
#include <zavik/clocksource.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/sched_clock.h>

#include "cevt-r4k.h"

namespace zavik {

u64 c0_hpt_read(clocksource *) { return read_c0_count(); }

u64 r4k_read_sched_clock() { return read_c0_count(); }

namespace {

clocksource clocksource_mips = {
    .read = c0_hpt_read,
    .mask = CLOCKSOURCE_MASK(32),
    .name = "MIPS",
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// The vdso may read the counter only where user-mode rdhwr sees it move.
bool rdhwr_count_usable() {
  u32 prev = rdhwr_count();
  for (int i = 0; i < 100; i++) {
    const u32 curr = rdhwr_count();
    if (curr != prev)
      return true;
    prev = curr;
  }
  pr_warn("Not using R4K clocksource in VDSO due to broken RDHWR\n");
  return false;
}

}  // namespace

__init int init_r4k_clocksource() {
  if (!mips_hpt_frequency)
    return -ENXIO;
  // Faster counters rank higher: 200 plus one per 10 MHz.
  clocksource_mips.rating = 200 + static_cast<int>(mips_hpt_frequency / 10000000);
  if (rdhwr_count_usable())
    clocksource_mips.vdso_clock_mode = 1;
  (void)clocksource_register_hz(&clocksource_mips, mips_hpt_frequency);
  sched_clock_register(r4k_read_sched_clock, 32, mips_hpt_frequency);
  return 0;
}

}  // namespace zavik

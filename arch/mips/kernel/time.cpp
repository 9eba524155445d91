// time_init: the SoC clocks and the count register's rate, then the
// processor's count/compare timer as clock event and clock source. There is
// no battery-backed clock on these boards.
#include <asm/bootinfo.h>
#include <asm/time.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/timekeeping.h>

namespace zavik {

unsigned int mips_hpt_frequency;

__init void time_init() {
  plat_time_init();
  (void)r4k_clockevent_init();
  (void)init_r4k_clocksource();
}

int rtc_mips_set_time(unsigned long) { return -ENODEV; }
int rtc_mips_set_mmss(unsigned long) { return -ENODEV; }
int update_persistent_clock(timespec) { return -ENODEV; }

}  // namespace zavik

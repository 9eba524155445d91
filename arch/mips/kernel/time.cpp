// time_init: the SoC clocks and the count register's rate, then the
// processor's count/compare timer as clock event and clock source.
#include <asm/bootinfo.h>
#include <asm/time.h>
#include <zavik/init.h>

namespace zavik {

unsigned int mips_hpt_frequency;

__init void time_init() {
  plat_time_init();
  // FIXME: r4k_clockevent_init and init_r4k_clocksource (the count/compare timer).
}

}  // namespace zavik

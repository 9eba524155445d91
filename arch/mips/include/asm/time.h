// The processor's count register as the time source: its rate and the
// start-up step that sets up the SoC clocks and the timer.
#pragma once

namespace zavik {

// The count register's rate in Hz (half the CPU clock on these SoCs).
extern unsigned int mips_hpt_frequency;

// Start-up step: SoC clocks, then the count/compare clock event and clock source.
void time_init();

// The processor interrupt line of the count/compare timer.
int get_c0_compare_int();

// The count/compare clock event device and the count clock source (with the
// scheduler clock); 0 or -ENXIO without a counter rate or a working timer.
int r4k_clockevent_init();
int init_r4k_clocksource();

// There is no battery-backed clock: -ENODEV.
int rtc_mips_set_time(unsigned long sec);
int rtc_mips_set_mmss(unsigned long nowtime);

}  // namespace zavik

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

}  // namespace zavik

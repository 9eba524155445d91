// The machine's restart, halt and power-off: the hooks the SoC code installs
// and the generic entry points the reboot code ends in.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

__noreturn void machine_restart(char *command);
__noreturn void machine_halt();
__noreturn void machine_power_off();

}  // namespace zavik

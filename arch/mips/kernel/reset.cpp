// The machine's last step of a restart, halt or power-off: the SoC's hook,
// then a stop with interrupts masked.
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <zavik/delay.h>
#include <zavik/reboot.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

namespace zavik {

void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*pm_power_off)();

namespace {
// An empty endless loop may be dropped by the compiler: wait in it instead,
// with every line masked, so that no interrupt ends the wait.
__noreturn void stop_here() {
  local_irq_disable();
  write_c0_status(read_c0_status() & ~ST0_IM);
  for (;;)
    __asm__ __volatile__("wait");
}
}  // namespace

void machine_restart(char *command) {
  if (_machine_restart)
    _machine_restart(command);
  do_kernel_restart(command);
  // A reset takes effect within a second; after that it has failed.
  mdelay(1000);
  pr_emerg("Reboot failed -- System halted\n");
  stop_here();
}

void machine_halt() {
  if (_machine_halt)
    _machine_halt();
  stop_here();
}

void machine_power_off() {
  if (pm_power_off)
    pm_power_off();
  stop_here();
}

}  // namespace zavik

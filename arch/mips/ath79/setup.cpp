// The SoC's part of start-up: identification and RAM sizing for setup_arch,
// the restart and halt hooks, and the arch-level initcall that runs the
// chosen board's setup. The clocks for time_init are in clock.cpp.
#include <asm/bootinfo.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mips_machine.h>
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

namespace zavik {

// Port I/O addresses are uncached physical addresses.
unsigned long mips_io_port_base;

// The register blocks, for drivers that address them directly.
void *ath79_reset_base;
void *ath79_pll_base;

namespace {

constexpr unsigned long KSEG1 = 0xa0000000;
constexpr phys_addr_t ATH79_MEM_SIZE_MIN = 2 * 1024 * 1024;
constexpr phys_addr_t ATH79_MEM_SIZE_MAX = 256 * 1024 * 1024;

// The processor's low-power wait; an interrupt (or the chip reset) ends it.
void cpu_wait_forever() {
  for (;;)
    __asm__ __volatile__("wait");
}

void ath79_restart(char *) {
  local_irq_disable();
  ath79_device_reset_set(AR71XX_RESET_FULL_CHIP);
  // The reset takes the chip down while the processor waits.
  for (;;) {
    if (cpu_wait)
      cpu_wait();
    else
      barrier();
  }
}

// The chip cannot switch itself off: it stops for good, with every
// interrupt line masked so that no timer or device runs anything again.
void ath79_halt() {
  local_irq_disable();
  write_c0_status(read_c0_status() & ~ST0_IM);
  cpu_wait_forever();
}

}  // namespace

__init void plat_mem_setup() {
  mips_io_port_base = KSEG1;
  ath79_reset_base = reinterpret_cast<void *>(KSEG1 | AR71XX_RESET_BASE);
  ath79_pll_base = reinterpret_cast<void *>(KSEG1 | AR71XX_PLL_BASE);

  ath79_detect_sys_type();
  ath79_ddr_ctrl_init();
  detect_memory_region(0, ATH79_MEM_SIZE_MIN, ATH79_MEM_SIZE_MAX);

  _machine_restart = ath79_restart;
  _machine_halt = ath79_halt;
  pm_power_off = ath79_halt;
}

int get_c0_compare_int() { return 7; }

namespace {

// The SoC's devices, then the board selected by "board=" or "machtype=".
__init int ath79_setup() {
  if (mips_machtype == -1)
    return 0;
  ath79_gpio_init();
  ath79_register_uart();
  ath79_register_wdt();
  mips_machine_setup();
  return 0;
}
__define_initcall_ordered(ath79_setup, 3, "001");

}  // namespace

}  // namespace zavik

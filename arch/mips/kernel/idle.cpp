// The idle step: the processor's low-power wait, chosen once by processor
// type. Every wait routine returns with interrupts enabled.
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

__always_inline void wait_instruction() { __asm__ __volatile__("wait" ::: "memory"); }

}  // namespace

// r4k_wait and arch_cpu_idle, each a jump to the wait, are in genex.S.

// WAIT with interrupts still masked: a pending interrupt ends it all the
// same, and is taken once interrupts are enabled.
void r4k_wait_irqoff() {
  if (!test_thread_flag(TIF_NEED_RESCHED))
    wait_instruction();
  local_irq_enable();
}

__init void check_wait() {
  const cpuinfo_mips *c = &current_cpu_data;
  if (cpu_wait_disabled) {
    printk("Wait instruction disabled.\n");
    return;
  }
  if (cpu_has_mips_r6()) {
    cpu_wait = r4k_wait_irqoff;
    return;
  }
  switch (c->cputype) {
    case CPU_4KEC: case CPU_4KSC: case CPU_PR4450: case CPU_BMIPS3300: case CPU_BMIPS4350:
    case CPU_BMIPS4380: case CPU_LOONGSON1: case CPU_5KC: case CPU_5KE: case CPU_25KF:
    case CPU_CAVIUM_OCTEON: case CPU_CAVIUM_OCTEON_PLUS: case CPU_CAVIUM_OCTEON2:
    case CPU_CAVIUM_OCTEON3: case CPU_XLR: case CPU_XLP:
      cpu_wait = r4k_wait;
      break;
    case CPU_24K: case CPU_34K: case CPU_1004K: case CPU_M14KC: case CPU_M14KEC:
    case CPU_INTERAPTIV: case CPU_P5600: case CPU_PROAPTIV: case CPU_1074K: case CPU_M5150:
    case CPU_QEMU_GENERIC:
      cpu_wait = r4k_wait;
      if (read_c0_config7() & (1u << 31))  // WII: wait ends on a masked interrupt
        cpu_wait = r4k_wait_irqoff;
      break;
    case CPU_74K:
      cpu_wait = r4k_wait;
      if ((c->processor_id & PRID_REV_MASK) >= 0x44)  // revision 2.1.0 on
        cpu_wait = r4k_wait_irqoff;
      break;
    case CPU_BMIPS5000:
      cpu_wait = r4k_wait_irqoff;
      break;
    case CPU_LOONGSON3:
      if ((c->processor_id & PRID_REV_MASK) >= 8)
        cpu_wait = r4k_wait;
      break;
    default:
      // The Alchemy wait routine is not kept: no board of this system has one.
      break;
  }
}

}  // namespace zavik

// The processor's eight interrupt lines: their mask bits in Status (IM,
// bits 8-15) and their pending bits in Cause (IP, bits 8-15), and the
// processor-line controller built on them. Callers mask interrupts around
// the read-modify-write of Status.
#pragma once

#include <asm/cp0.h>
#include <zavik/compiler.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irq_nesting.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr u32 CPU_IRQ_MASK_BITS = 0xff00;  // Status.IM / Cause.IP
inline constexpr u32 CPU_IRQ_SOFT_BITS = 0x0300;  // Cause.IP0-1, software interrupts

// Lines both pending and enabled, as Cause/Status bits 8-15.
__always_inline u32 cpu_irq_pending() { return read_c0_status() & read_c0_cause() & CPU_IRQ_MASK_BITS; }
__always_inline void cpu_irq_unmask_line(unsigned int line) { write_c0_status(read_c0_status() | (0x100u << line)); }
__always_inline void cpu_irq_mask_line(unsigned int line) { write_c0_status(read_c0_status() & ~(0x100u << line)); }

// Sets up the eight processor lines (numbers 0-7) as a legacy domain.
void mips_cpu_irq_init();
// The SoC's interrupt set-up, from init_IRQ.
void arch_init_irq();
// Runs one line's handlers between irq_enter and irq_exit; inlined into the
// dispatcher, which calls it for every pending line (with both inline on
// the board).
inline void do_IRQ(unsigned int irq) {
#if defined(ZAVIK_TARGET)
  irq_enter_inline();
  generic_handle_irq(irq);
  irq_exit_inline();
#else
  irq_enter();
  generic_handle_irq(irq);
  irq_exit();
#endif
}
// Counts an interrupt that found nothing pending (the "ERR" line of
// /proc/interrupts).
extern u32 irq_err_count;
void spurious_interrupt();
// Reports a line that nobody set up.
void ack_bad_irq(unsigned int irq);
struct seq_file;
int arch_show_interrupts(seq_file *p, int prec);

}  // namespace zavik

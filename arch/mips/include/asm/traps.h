// Exception vectors and the cause-code handler table: start-up set-up, the
// vector installers, the board hooks and the interrupt and idle helpers.
#pragma once

#include <asm/ptrace.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct notifier_block;

// The kernel-segment address of the vector area.
extern unsigned long ebase;
// One handler address per Cause.ExcCode (the general vector jumps through it).
ZAVIK_ASM_DATA unsigned long exception_handlers[32];

// Builds the vectors and the handler table (start-up, once).
void trap_init();
// This processor's exception state: Status, HWREna, Cause.IV, the timer and
// performance-counter interrupt numbers, ASID seed, TLB.
void per_cpu_trap_init(bool is_boot_cpu);
// Stores handler for code n and returns the previous one; for n = 0 also
// points the interrupt vector at it.
unsigned long set_except_vector(int n, void *addr);
// Copies size bytes of vector code to ebase + offset (cached, then synced).
void set_handler(unsigned long offset, const void *addr, unsigned long size);
// Copies size bytes to ebase + offset through the uncached segment.
void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size);

// Board hooks; only the cache-error hook is set on this system.
extern void (*board_ebase_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_nmi_handler_setup)();
extern void (*board_be_init)();
extern void (*board_cache_error_setup)();

// HWREna as written for user RDHWR, and the CP0 interrupt numbers from IntCtl.
extern unsigned long hwrena;
extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
extern int cp0_fdc_irq;

// Counters of virtual-coherency exceptions (none on this system's processors).
ZAVIK_ASM_DATA unsigned long vced_count;
ZAVIK_ASM_DATA unsigned long vcei_count;

// Options of the exception set-up and the wishes they record.
extern bool cpu_wait_disabled;
extern bool rdhwr_noopt;
extern int l1parity;
extern int l2parity;
int wait_disable(char *s);
int set_rdhwr_noopt(char *s);
int nol1parity(char *s);
int nol2parity(char *s);
int ulri_disable(char *s);

// Coprocessor-2 notifier chain (coprocessor-unusable exceptions for CU2).
int register_cu2_notifier(notifier_block *nb);
int cu2_notifier_call_chain(unsigned long val, void *v);

// Trap handlers, called by the exception entries with the saved frame.
ZAVIK_ASM_LINKAGE void do_ade(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_be(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_bp(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_tr(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_ri(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_cpu(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_ov(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_fpe(pt_regs *regs, unsigned long fcr31);
ZAVIK_ASM_LINKAGE void do_msa_fpe(pt_regs *regs, unsigned int msacsr);
ZAVIK_ASM_LINKAGE void do_msa(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_mdmx(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_dsp(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_mt(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_watch(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_mcheck(pt_regs *regs);
ZAVIK_ASM_LINKAGE void do_reserved(pt_regs *regs);
ZAVIK_ASM_LINKAGE void cache_parity_error();
ZAVIK_ASM_LINKAGE void do_ftlb();
ZAVIK_ASM_LINKAGE void ejtag_exception_handler(pt_regs *regs);
ZAVIK_ASM_LINKAGE __noreturn void nmi_exception_handler(pt_regs *regs);
int register_nmi_notifier(notifier_block *nb);
int trap_pm_init();

// Bus errors: the optional board hook's answers, and the fix-up tables.
inline constexpr int MIPS_BE_DISCARD = 0, MIPS_BE_FIXUP = 1, MIPS_BE_FATAL = 2;
extern int (*board_be_handler)(pt_regs *regs, int is_fixup);
struct exception_table_entry;
const exception_table_entry *search_dbe_tables(unsigned long addr);

// Floating-point results as signals (no FPU and no emulator here).
struct task_struct;
void force_fcr31_sig(unsigned long fcr31, void __user *fault_addr, task_struct *tsk);
int process_fpemu_return(int sig, void __user *fault_addr, unsigned long fcr31);
struct wait_bit_key;
int wait_on_fp_mode_switch(wait_bit_key *key, int mode);

// The idle step: the chosen wait routine, which returns with interrupts on.
ZAVIK_ASM_DATA void (*cpu_wait)();
void check_wait();
ZAVIK_ASM_LINKAGE void arch_cpu_idle();
ZAVIK_ASM_LINKAGE void r4k_wait();
void r4k_wait_irqoff();
ZAVIK_ASM_LINKAGE void __r4k_wait();

// Interrupt entry: the per-processor 8 KiB interrupt stacks, set up by
// init_IRQ with the SoC's interrupt controllers.
ZAVIK_ASM_DATA unsigned long irq_stack[1];
void init_IRQ();

// The platform's dispatcher, called by the interrupt entry with interrupts
// masked on the interrupt stack.
ZAVIK_ASM_LINKAGE void plat_irq_dispatch();

}  // namespace zavik

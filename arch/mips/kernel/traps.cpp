// Exception set-up: the vector area at the exception base, the cause-code
// handler table, the processor's own exception state, cache parity, the
// coprocessor-2 chain, and the watch exception.
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uasm.h>
#include <asm/watch.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/notifier.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/sched/signal.h>
#include <asm/cp0.h>
#include <asm/fault.h>
#include <asm/stacktrace.h>
#include <zavik/extable.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/preempt.h>
#include <zavik/rwsem.h>
#include <zavik/siginfo.h>
#include <zavik/uaccess.h>
#include <zavik/bug.h>
#include <zavik/mm.h>
#include <zavik/sched/mm.h>
#include <zavik/errno.h>
#include <zavik/sched/task.h>
#include "../../../kernel/signal_internal.h"
#include "traps_internal.h"

// The vector templates and the handlers (genex.S, scall32-o32.S).
#define ZAVIK_HANDLERS(X)                                                                   \
  X(except_vec3_generic) X(except_vec4) X(except_vec2_generic) X(handle_int)                \
  X(rollback_handle_int) X(handle_adel) X(handle_ades) X(handle_ibe) X(handle_dbe)          \
  X(handle_sys) X(handle_bp) X(handle_ri) X(handle_ri_rdhwr) X(handle_ri_rdhwr_tlbp)         \
  X(handle_cpu) X(handle_ov) X(handle_tr) X(handle_msa_fpe) X(handle_ftlb) X(handle_msa)    \
  X(handle_mdmx) X(handle_watch) X(handle_mcheck) X(handle_dsp) X(handle_reserved)
// The array type makes a bare handler name decay to the address of its first instruction, so the
// same name serves both as a jump target for set_except_vector and as a copy source for
// set_handler.
#define ZAVIK_DECLARE_HANDLER(name) extern "C" char name[];
ZAVIK_HANDLERS(ZAVIK_DECLARE_HANDLER)
#undef ZAVIK_DECLARE_HANDLER

namespace zavik {

// Address of the vector area. trap_init settles it first, because set_handler,
// set_uncached_handler and the interrupt jump in set_except_vector add their offsets to it.
unsigned long ebase;
// Indexed by the five-bit exception code from the cause register, the same value cause_code
// extracts, hence 32 entries. The entries hold plain addresses, so set_except_vector can exchange
// one atomically.
unsigned long exception_handlers[32];

// Board hooks are optional: a null pointer means the board has nothing to add, and callers here
// test it before the call. A board must fill them in before trap_init runs for them to take part
// in the set-up.
void (*board_ebase_setup)();
void (*board_ejtag_handler_setup)();
void (*board_nmi_handler_setup)();
void (*board_be_init)();
void (*board_cache_error_setup)();
int (*board_be_handler)(pt_regs *regs, int is_fixup);

unsigned long hwrena;
int cp0_compare_irq;
int cp0_compare_irq_shift;
int cp0_perfcount_irq;
int cp0_fdc_irq;

// Where the EJTAG entry parks k1.
ZAVIK_ASM_DATA unsigned long ejtag_debug_buffer;
unsigned long ejtag_debug_buffer;

namespace {

RAW_NOTIFIER_HEAD(cu2_chain);

// k0 is reserved for the kernel by the calling convention, so a vector may overwrite it before any
// register has been saved.
constexpr unsigned int K0 = 26;

// Finds out which caches have parity by setting each enable bit alone and reading it back: a bit
// that does not stick has no hardware behind it. The l1parity and l2parity options then choose the
// final value, so they must be parsed before trap_init gets here.
__init void parity_protection_init() {
  switch (current_cpu_data.cputype) {
    case CPU_24K: case CPU_34K: case CPU_74K: case CPU_1004K: case CPU_1074K: case CPU_INTERAPTIV:
    case CPU_PROAPTIV: case CPU_P5600: case CPU_QEMU_GENERIC: case CPU_P6600: {
      // Both enables start from zero, so each probe below tests its own bit without the influence
      // of the other.
      u32 errctl = read_c0_errctl() & ~(ERRCTL_PE | ERRCTL_L2P);
      write_c0_errctl(errctl | ERRCTL_PE);
      // The hazard barrier lets the write take effect before the read; without it the probe could
      // see the old register value and judge the parity wrongly.
      back_to_back_c0_hazard();
      bool l1parity_present = read_c0_errctl() & ERRCTL_PE;
      write_c0_errctl(errctl | ERRCTL_L2P);
      back_to_back_c0_hazard();
      bool l2parity_present = read_c0_errctl() & ERRCTL_L2P;
      if (l1parity_present && l2parity_present) {
        if (l1parity)
          errctl |= ERRCTL_PE;
        // With L1 parity on, L2P works inverted, hence the exclusive or. L1 and L2 both wanted
        // gives PE=1, L2P=0; L1 alone gives PE=1, L2P=1; L2 alone gives PE=0, L2P=1; neither
        // leaves both bits 0.
        if (l1parity ^ l2parity)
          errctl |= ERRCTL_L2P;
      } else if (l1parity_present) {
        if (l1parity)
          errctl |= ERRCTL_PE;
      } else if (l2parity_present) {
        if (l2parity)
          errctl |= ERRCTL_L2P;
      }
      pr_info("Writing ErrCtl register=%08lx\n", static_cast<unsigned long>(errctl));
      write_c0_errctl(errctl);
      back_to_back_c0_hazard();
      // The message reports what the hardware accepted, not what was asked for. The inversion
      // applied further down changes this local copy and is not written back.
      errctl = read_c0_errctl();
      pr_info("Readback ErrCtl register=%08lx\n", static_cast<unsigned long>(errctl));
      if (l1parity_present)
        pr_info("Cache parity protection %sabled\n", (errctl & ERRCTL_PE) ? "en" : "dis");
      if (l2parity_present) {
        // With L1 parity on, the L2P bit reads inverted.
        if (l1parity_present && l1parity)
          errctl ^= ERRCTL_L2P;
        pr_info("L2 cache parity protection %sabled\n", (errctl & ERRCTL_L2P) ? "en" : "dis");
      }
      break;
    }
    case CPU_5KC: case CPU_5KE: case CPU_LOONGSON1:
      write_c0_errctl(0x80000000);
      back_to_back_c0_hazard();
      pr_info("Cache parity protection %sabled\n", (read_c0_errctl() & 0x80000000) ? "en" : "dis");
      break;
    case CPU_20KC: case CPU_25KF:
      pr_info("Enable cache parity protection for MIPS 20KC/25KF CPUs.\n");
      // DE disables cache-error exceptions while it is set, so clearing it is what turns the
      // reporting on.
      write_c0_status(read_c0_status() & ~ST0_DE);
      break;
    default:
      break;
  }
}

// The last entry on the coprocessor-2 chain: nobody claimed the instruction.
int default_cu2_call(notifier_block *, unsigned long, void *data) {
  pt_regs *regs = static_cast<pt_regs *>(data);
  if (user_mode(regs))
    force_sig(SIGILL, current);
  else
    die("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
  return NOTIFY_OK;
}

notifier_block default_cu2_notifier = {
    .notifier_call = default_cu2_call,
    .next = nullptr,
    .priority = static_cast<int>(0x80000000u),  // after every other entry
};

}  // namespace

// ---------------------------------------------------------------- vector installers

unsigned long set_except_vector(int n, void *addr) {
  unsigned long handler = reinterpret_cast<unsigned long>(addr);
  // The exchange returns the previous handler in one step, so a caller can keep it and put it back
  // or chain to it.
  unsigned long old = __atomic_exchange_n(&exception_handlers[n], handler, __ATOMIC_SEQ_CST);
  // Code 0 is the interrupt. With Cause.IV set by per_cpu_trap_init, interrupts enter at offset
  // 0x200 instead of the general vector, so changing the table is not enough and a jump has to be
  // written there as well.
  if (n == 0) {
    u32 *buf = reinterpret_cast<u32 *>(ebase + 0x200);
    u32 *p = buf;
    // A jump reaches within its 256 MiB region; otherwise load the address.
    if ((((ebase + 0x200) ^ handler) & 0xf0000000) == 0) {
      // The jump holds just the low 28 bits of its target. With ebase 0x80000000 and a handler at
      // 0x80105400 the top four bits agree and 0x00105400 is encoded; a handler at 0x90001000
      // differs in them and goes through k0.
      uasm_i_j(&p, handler & 0x0fffffff);
    } else {
      UASM_i_LA(&p, K0, static_cast<long>(handler));
      uasm_i_jr(&p, K0);
    }
    // Fills the delay slot of the jump, which executes before the handler is reached; otherwise
    // whatever word lay there before would run on each interrupt.
    uasm_i_nop(&p);
    // The instructions were written as data, so the instruction cache may still hold the old words
    // until this range is flushed.
    local_flush_icache_range(reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(p));
  }
  return old;
}

// The copy runs at ebase + offset and not where it was linked, so a template must not depend on
// its own address. The caller picks offset and size so that the copy does not run into the next
// vector: 0x80 bytes at 0x180 end exactly at 0x200.
void set_handler(unsigned long offset, const void *addr, unsigned long size) {
  memcpy(reinterpret_cast<void *>(ebase + offset), addr, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size) {
  // Keeps the low 29 address bits and moves them to the uncached segment: 0x80001000 becomes
  // 0xa0001000. A cache-error handler is fetched uncached, so its bytes must be in memory itself
  // and not just in a data cache line.
  unsigned long uncached_ebase = (ebase & 0x1fffffff) | 0xa0000000;
  if (!addr)
    panic("Trying to set NULL cache error exception handler\n");
  memcpy(reinterpret_cast<void *>(uncached_ebase + offset), addr, size);
}

// ---------------------------------------------------------------- start-up

void per_cpu_trap_init(bool is_boot_cpu) {
  cpuinfo_mips *c = &current_cpu_data;

  // CU0 on; CU3 only for MIPS IV; MX with the DSP; FPU, BEV and the 64-bit
  // segment bits off, so the vectors at ebase are used from now on.
  u32 status_set = ST0_CU0;
  if (c->isa_level & MIPS_CPU_ISA_IV)
    status_set |= ST0_CU3;
  if (cpu_has_dsp())
    status_set |= ST0_MX;
  // The mask clears the bits that status_set may turn on, so a feature the processor lacks ends up
  // off instead of keeping its boot value. Bit 21, the TLB-shutdown flag that do_mcheck tests, is
  // cleared as well.
  write_c0_status((read_c0_status() & ~0xf76000e0u) | status_set);

  // User RDHWR may read the processor number, SYNCI step, cycle counter and its resolution.
  hwrena = 0xf;
  // The value 0xf opens hardware registers 0 to 3. Register 29 stays closed, so a user RDHWR of
  // the thread pointer raises a reserved-instruction exception and is answered from tp_value by
  // emulation.
  write_c0_hwrena(static_cast<u32>(hwrena));

  // Sends interrupts to their own vector at offset 0x200, the place where set_except_vector writes
  // the jump for code 0.
  write_c0_cause(read_c0_cause() | CAUSEF_IV);

  if (!is_boot_cpu) {
    // Never on this one-processor system.
    if (cpu_has_ebase_wg())
      write_c0_ebase(static_cast<u32>(ebase) | MIPS_EBASE_WG);
    // Where EBase has a write gate, its top two bits accept a value only after the gate bit was
    // set by an earlier write, so the address is written a second time. Without the gate this is
    // the single write.
    write_c0_ebase(static_cast<u32>(ebase));
  }

  // Each three-bit field names the interrupt line of one internal source. For 0xfc000000 the timer
  // and the performance counter both give 7, so they share a line, and the debug channel gives 0.
  u32 intctl = read_c0_intctl();
  cp0_compare_irq_shift = 22;  // Cause.IP0 (bit 8) to Cause.TI (bit 30)
  cp0_compare_irq = static_cast<int>((intctl >> 29) & 7);
  cp0_perfcount_irq = static_cast<int>((intctl >> 26) & 7);
  cp0_fdc_irq = static_cast<int>((intctl >> 23) & 7);
  if (!cp0_fdc_irq)
    cp0_fdc_irq = -1;

  if (!c->asid_cache)
    c->asid_cache = 0x100;

  // The running task works in the kernel's own space.
  mmgrab(&init_mm);
  // The mmgrab above takes the reference that goes with this pointer. The running task must have
  // no user address space of its own yet, which the next check enforces.
  current->active_mm = &init_mm;
  BUG_ON(current->mm);
  tlb_init();
  // The refill handler takes the page-pair offset from Context: its
  // page-table base field stays 0.
  write_c0_context(0);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(kernel_page_dir));
  // The hardware walker finds the page directory through its own base register, so it must be
  // given the same directory as the software refill handler, or the two would translate from
  // different tables.
  if (cpu_has_htw()) {
    write_c0_pwbase(static_cast<u32>(reinterpret_cast<unsigned long>(kernel_page_dir)));
    back_to_back_c0_hazard();
  }
}

// The order matters: ebase is settled first, per_cpu_trap_init then directs exceptions to it, and
// the vectors are filled in after that. Interrupts must stay off until the function returns, since
// the table is incomplete while it runs.
__init void trap_init() {
  check_wait();

  // With the write gate the register holds the full address, and the low 12 bits are dropped
  // because they carry other fields: 0x80002003 gives 0x80002000. Otherwise the base bits are an
  // offset into the segment at 0x80000000.
  if (cpu_has_ebase_wg())
    ebase = read_c0_ebase() & ~0xfffu;
  else
    ebase = 0x80000000u + (read_c0_ebase() & MIPS_EBASE_BASE);
  // The board may move the vector area, so its hook has to run before the first use of ebase.
  if (board_ebase_setup)
    board_ebase_setup();

  per_cpu_trap_init(true);

  set_handler(0x180, except_vec3_generic, 0x80);

  // Gives the whole table a defined target, so an exception code that is not assigned below
  // reaches the reserved handler instead of jumping to address zero.
  for (int i = 0; i < 32; i++)
    set_except_vector(i, handle_reserved);

  if (board_ejtag_handler_setup)
    board_ejtag_handler_setup();
  set_except_vector(23, handle_watch);

  // These eight bytes replace the jump the loop has just written for code 0. The later
  // set_except_vector call for code 0 writes at the same offset again, and its jump is the one
  // that stays.
  set_handler(0x200, except_vec4, 8);

  parity_protection_init();

  if (board_be_init)
    board_be_init();

  // The wait routine is compared once, here, so cpu_wait must be final by now; choosing r4k_wait
  // later would leave the plain interrupt handler in place.
  set_except_vector(0, cpu_wait == r4k_wait ? rollback_handle_int : handle_int);
  set_except_vector(1, handle_tlbm);
  set_except_vector(2, handle_tlbl);
  set_except_vector(3, handle_tlbs);
  set_except_vector(4, handle_adel);
  set_except_vector(5, handle_ades);
  set_except_vector(6, handle_ibe);
  set_except_vector(7, handle_dbe);
  set_except_vector(8, handle_sys);
  set_except_vector(9, handle_bp);
  // With the rdhwr_noopt boot option the plain handler is installed, and RDHWR is left to the C
  // emulation in simulate_rdhwr.
  if (rdhwr_noopt)
    set_except_vector(10, handle_ri);
  else if (current_cpu_data.cputype == CPU_LOONGSON3)
    set_except_vector(10, handle_ri_rdhwr_tlbp);
  else
    set_except_vector(10, handle_ri_rdhwr);
  set_except_vector(11, handle_cpu);
  set_except_vector(12, handle_ov);
  set_except_vector(13, handle_tr);
  set_except_vector(14, handle_msa_fpe);

  if (board_nmi_handler_setup)
    board_nmi_handler_setup();

  set_except_vector(16, handle_ftlb);
  // Codes 19 and 20 are read-inhibit and execute-inhibit violations, raised as such only by
  // processors that give them separate codes. Both share one page-fault entry.
  if (cpu_has_rixiex()) {
    set_except_vector(19, tlb_do_page_fault_0);
    set_except_vector(20, tlb_do_page_fault_0);
  }
  set_except_vector(21, handle_msa);
  set_except_vector(22, handle_mdmx);
  if (cpu_has_mcheck())
    set_except_vector(24, handle_mcheck);
  set_except_vector(26, handle_dsp);

  if (board_cache_error_setup)
    board_cache_error_setup();

  // Without virtual-coherency exceptions (true of every processor here) the
  // plain general vector serves.
  set_handler(0x180, except_vec3_generic, 0x80);

  // Covers the whole vector area once more, including whatever the board hooks may have written
  // into it.
  local_flush_icache_range(ebase, ebase + 0x400);

  // The bus-error fixup table of this system is empty: nothing to sort.

  register_cu2_notifier(&default_cu2_notifier);
}

// ---------------------------------------------------------------- coprocessor-2 chain

int register_cu2_notifier(notifier_block *nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

int cu2_notifier_call_chain(unsigned long val, void *v) { return raw_notifier_call_chain(&cu2_chain, val, v); }

// ---------------------------------------------------------------- entry helpers

// The verbose handlers report their exception before calling its handler.
ZAVIK_ASM_LINKAGE void trap_report_exception(const char *name, unsigned long epc) {
  printk("Got %s at %08lx\n", name, epc);
}

// A thread's watch settings into the registers (context switch), and the
// hit conditions back into the current thread's settings.
void mips_install_watch_registers(task_struct *t) { mips_install_watch_registers_state(&t->thread.watch); }
void mips_read_watch_registers() { mips_read_watch_registers_state(&current->thread.watch); }

// A watch register fired. The registers are loaded only for a thread whose
// tracer set them; otherwise another thread left them armed.
ZAVIK_ASM_LINKAGE void do_watch(pt_regs *) {
  // WP marks a watch exception that was held back while the processor was at exception level. It
  // must be cleared in software, or the exception would be raised again on the way out.
  write_c0_cause(read_c0_cause() & ~CAUSEF_WP);
  if (test_thread_flag(TIF_LOAD_WATCH)) {
    // The hit conditions are read while interrupts are still off; after a context switch the
    // registers could hold another thread's settings.
    mips_read_watch_registers();
    local_irq_enable();
    force_sig_code(SIGTRAP, TRAP_HWBKPT, nullptr);
  } else {
    // Disarms the leftover registers, so that the same access does not trap again when the thread
    // resumes.
    mips_clear_watch_registers();
    local_irq_enable();
  }
}

// ---------------------------------------------------------------- trap handlers

namespace {

constexpr u32 BRK_OVERFLOW = 6, BRK_DIVZERO = 7, BRK_BUG = 12, BRK_UPROBE = 13, BRK_UPROBE_XOL = 14,
              BRK_MEMU = 514, BRK_KPROBE_BP = 515, BRK_KPROBE_SSTEPBP = 516;
constexpr u32 FPU_CSR_UNI_X = 0x00020000;
constexpr unsigned long ST0_TS = 0x00200000;  // TLB shutdown: multiple matching entries

// The register number and select are pasted into the instruction text, so they must be literal
// numbers; a variable or named constant would not assemble.
#define ZAVIK_READ_C0(reg, sel)                                         \
  ({                                                                    \
    u32 v_;                                                             \
    __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(v_));      \
    v_;                                                                 \
  })

// The exception code sits in bits 6 to 2 of the cause register: a saved value of 0x28 gives 10,
// the reserved instruction.
unsigned long cause_code(const pt_regs *regs) { return (regs->cp0_cause >> 2) & 0x1f; }

// The enabled cause bits and the unimplemented-operation bit of the saved FCSR.
void clear_fcsr_causes() {
  // A cause bit that stays set together with its enable bit raises the exception again as soon as
  // the word is loaded into the control register.
  u32 &fcr31 = current->thread.fpu.fcr31;
  fcr31 &= ~fcr31_pending(fcr31);
}

// The thread gives up its floating-point state (there is no FPU to hand it to).
void lose_fpu(pt_regs *regs) {
  // The saved status word is what the return path puts back, so clearing CU1 in the frame is
  // enough to keep the unit off after the return.
  if (regs->cp0_status & ST0_CU1) {
    WARN_AT("./arch/mips/include/asm/fpu", 0, true, "Orphaned FPU left enabled\n");
    regs->cp0_status &= ~ST0_CU1;
  }
  clear_thread_flag(TIF_USEDFPU);
}

// User reads go through the user copy; kernel frames may read kernel text.
template <typename T>
int read_code(pt_regs *regs, unsigned long addr, T *out) {
  const void __user *p = reinterpret_cast<const void __user *>(addr);
  // The range check applies to user frames alone, because a kernel text address would fail it.
  // Both cases use the copy that reports a faulting address as an error.
  if (user_mode(regs) && !access_ok(p, sizeof(T)))
    return -EFAULT;
  return raw_copy_from_user(out, p, sizeof(T)) ? -EFAULT : 0;
}

void do_trap_or_bp(pt_regs *regs, u32 code, int si_code, const char *str) {
  // Debuggers and probes see the event first; NOTIFY_STOP means one of them handled it, and
  // neither a signal nor an oops follows.
  if (notify_die(DIE_TRAP, str, regs, code, static_cast<int>(current->thread.trap_nr), SIGTRAP) == NOTIFY_STOP)
    return;
  // The fixed text takes 27 characters, so with "Break" the message needs 33 bytes including its
  // terminator.
  char b[40];
  switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
      snprintf(b, sizeof(b), "%s instruction in kernel code", str);
      if (!user_mode(regs))
        die(b, regs);
      // Code 7 is what compiled division checks use, so a zero divisor arrives in the program as
      // SIGFPE with FPE_INTDIV; code 6 becomes FPE_INTOVF.
      force_sig_code(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF,
                     reinterpret_cast<void __user *>(regs->cp0_epc));
      break;
    case BRK_BUG:
      if (!user_mode(regs))
        die("Kernel bug detected", regs);
      force_sig(SIGTRAP, current);
      break;
    case BRK_MEMU:
      if (!user_mode(regs))
        die("Math emu break/trap", regs);
      force_sig(SIGTRAP, current);
      break;
    default:
      snprintf(b, sizeof(b), "%s instruction in kernel code", str);
      if (!user_mode(regs))
        die(b, regs);
      // do_bp passes TRAP_BRKPT and gets a signal with that code, while do_tr passes 0 and gets a
      // plain SIGTRAP.
      if (si_code)
        force_sig_code(SIGTRAP, si_code, nullptr);
      else
        force_sig(SIGTRAP, current);
      break;
  }
}

// Kernel frames read their instruction with kernel addressing allowed.
struct kernel_access_guard {
  unsigned long saved;
  bool active;
  // An addr_limit of 0 is a mask that rejects no address. For user frames the guard does nothing,
  // so their accesses stay limited.
  explicit kernel_access_guard(const pt_regs *regs) : saved(current_thread_info()->addr_limit), active(!user_mode(regs)) {
    if (active)
      current_thread_info()->addr_limit = 0;
  }
  // Being a destructor, this restores the limit on the early returns of the handlers too, for
  // example when the instruction cannot be read.
  ~kernel_access_guard() {
    if (active)
      current_thread_info()->addr_limit = saved;
  }
};

// RDHWR and SYNC from user mode: true when emulated.
bool simulate_rdhwr(pt_regs *regs, u32 insn) {
  // The mask leaves out just the two register fields. The word 0x7c03e83b passes, with rd 29 and
  // rt 3: it asks for the thread pointer in register 3.
  if ((insn & 0xffe007ff) != 0x7c00003b)
    return false;
  unsigned rd = (insn >> 11) & 0x1f, rt = (insn >> 16) & 0x1f;
  const cpuinfo_mips &c = current_cpu_data;
  switch (rd) {
    case 0: regs->regs[rt] = 0; break;
    // The smaller line size is reported, so a program stepping by it skips no line in either
    // cache.
    case 1: regs->regs[rt] = min(c.dcache.linesz, c.icache.linesz); break;
    case 2: regs->regs[rt] = read_c0_count(); break;
    case 3: regs->regs[rt] = (c.cputype == CPU_20KC || c.cputype == CPU_25KF) ? 1 : 2; break;
    case 29: regs->regs[rt] = current_thread_info()->tp_value; break;
    default: break;  // skipped, no register changed
  }
  // An unknown register number counts as emulated as well, so do_ri steps over the instruction
  // without a signal.
  return true;
}

bool is_fp_insn(u32 insn) {
  // The major opcodes of the floating-point operations (0x11, 0x13) and of the floating-point
  // loads and stores (0x31, 0x35, 0x39, 0x3d).
  switch (insn >> 26) {
    case 0x11: case 0x13: case 0x31: case 0x35: case 0x39: case 0x3d: return true;
    default: return false;
  }
}

}  // namespace

void force_sig_code(int sig, int code, void __user *addr) {
  // Zeroing the whole structure keeps leftover stack contents out of the fields that are not set
  // here.
  siginfo info = {};
  info.si_signo = sig;
  info.si_code = code;
  info.si_addr = addr;
  force_sig_info(sig, &info, current);
}

// Gives the address of the instruction that trapped. In a delay slot the saved counter points at
// the branch, so with 0x400100 saved the culprit is at 0x400104. An odd counter marks compressed
// code, where the branch may be shorter than four bytes and a helper must work it out.
unsigned long exception_epc(pt_regs *regs) {
  if (!(regs->cp0_cause & CAUSEF_BD_BIT))
    return regs->cp0_epc;
  if (regs->cp0_epc & 1)
    return __isa_exception_epc(regs);
  return regs->cp0_epc + 4;
}

int read_insn(pt_regs *regs, unsigned long addr, u32 *insn) { return read_code(regs, addr, insn); }
int read_insn16(pt_regs *regs, unsigned long addr, u16 *insn) { return read_code(regs, addr, insn); }

void force_fcr31_sig(unsigned long fcr31, void __user *fault_addr, task_struct *tsk) {
  int code = 0;
  // Several cause bits can be set together and the first match wins. Overflow usually comes with
  // inexact: 0x5000 has bits 14 and 12 set and is reported as FPE_FLTOVF. Without a cause bit the
  // code stays 0.
  if (fcr31 & (1u << 16))
    code = FPE_FLTINV;
  else if (fcr31 & (1u << 15))
    code = FPE_FLTDIV;
  else if (fcr31 & (1u << 14))
    code = FPE_FLTOVF;
  else if (fcr31 & (1u << 13))
    code = FPE_FLTUND;
  else if (fcr31 & (1u << 12))
    code = FPE_FLTRES;
  siginfo info = {};
  info.si_signo = SIGFPE;
  info.si_code = code;
  info.si_addr = fault_addr;
  force_sig_info(SIGFPE, &info, tsk);
}

// Turns an emulation result into a signal. It returns 0 when there was nothing to deliver and 1
// once a signal has been forced.
int process_fpemu_return(int sig, void __user *fault_addr, unsigned long fcr31) {
  switch (sig) {
    case 0:
      return 0;
    case SIGFPE:
      force_fcr31_sig(fcr31, fault_addr, current);
      return 1;
    case SIGBUS:
      force_sig_code(SIGBUS, BUS_ADRERR, fault_addr);
      return 1;
    case SIGSEGV: {
      mm_struct *mm = current->mm;
      int code = SEGV_MAPERR;
      if (mm) {
        unsigned long addr = reinterpret_cast<unsigned long>(fault_addr);
        down_read(&mm->mmap_sem);
        vm_area_struct *vma = find_vma(mm, addr);
        // find_vma returns the first area that ends above the address, which may begin beyond it.
        // For 0x5000 and an area from 0x8000 to 0x9000 the start test fails and the code stays
        // SEGV_MAPERR.
        if (vma && vma->vm_start <= addr)
          code = SEGV_ACCERR;
        up_read(&mm->mmap_sem);
      }
      force_sig_code(SIGSEGV, code, fault_addr);
      return 1;
    }
    default:
      force_sig(sig, current);
      return 1;
  }
}

int wait_on_fp_mode_switch(wait_bit_key *, int) {
  schedule();
  return 0;
}

ZAVIK_ASM_LINKAGE void do_be(pt_regs *regs) {
  // Bit 2 is the lowest bit of the exception code, which tells code 7 (data, 0x1c) from code 6
  // (instruction, 0x18).
  bool data = regs->cp0_cause & 4;
  int action = MIPS_BE_FATAL;
  const exception_table_entry *fixup = nullptr;
  if (data && !user_mode(regs))
    fixup = search_dbe_tables(exception_epc(regs));
  if (fixup)
    action = MIPS_BE_FIXUP;
  // The board's verdict replaces the default even when a fixup exists. A MIPS_BE_FIXUP answer
  // without a fixup entry is treated as fatal below.
  if (board_be_handler)
    action = board_be_handler(regs, fixup != nullptr);
  switch (action) {
    case MIPS_BE_DISCARD:
      return;
    case MIPS_BE_FIXUP:
      if (fixup) {
        regs->cp0_epc = fixup->fixup;
        return;
      }
      break;
    default:
      break;
  }
  printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
         regs->cp0_epc, 8, regs->regs[31]);
  if (notify_die(DIE_OOPS, "bus error", regs, 0, static_cast<int>(cause_code(regs)), SIGBUS) == NOTIFY_STOP)
    return;
  if (!user_mode(regs))
    die("Oops", regs);
  force_sig(SIGBUS, current);
}

ZAVIK_ASM_LINKAGE void do_ov(pt_regs *regs) {
  if (!user_mode(regs))
    die("Integer overflow", regs);
  force_sig_code(SIGFPE, FPE_INTOVF, reinterpret_cast<void __user *>(regs->cp0_epc));
}

ZAVIK_ASM_LINKAGE void do_bp(pt_regs *regs) {
  unsigned long epc = exception_epc(regs);
  current->thread.trap_nr = cause_code(regs);
  kernel_access_guard access(regs);
  u32 bcode;
  if (epc & 1) {
    u16 half;
    // Bit 0 of the counter is the instruction-set mode and not part of the address, so it is
    // masked off for the read.
    if (read_insn16(regs, epc & ~1ul, &half)) {
      force_sig(SIGSEGV, current);
      return;
    }
    bcode = (half >> 5) & 0x3f;
  } else {
    u32 opcode;
    if (read_insn(regs, epc, &opcode)) {
      force_sig(SIGSEGV, current);
      return;
    }
    // The code field covers bits 25 to 6. A break 7 assembled as 0x0007000d yields 0x1c00 here;
    // swapping the two ten-bit halves turns it into 7. Codes below 1024 are already in place.
    bcode = (opcode >> 6) & ((1u << 20) - 1);
    // Some assemblers put a 10-bit code at bit 16.
    if (bcode >= (1u << 10))
      bcode = ((bcode & ((1u << 10) - 1)) << 10) | (bcode >> 10);
  }
  // The probe codes are offered to their own notifier event first. If nobody claims one, it goes
  // on to do_trap_or_bp like an ordinary breakpoint.
  switch (bcode) {
    case BRK_UPROBE:
      if (notify_die(DIE_UPROBE, "uprobe", regs, bcode, static_cast<int>(current->thread.trap_nr), SIGTRAP) ==
          NOTIFY_STOP)
        return;
      break;
    case BRK_UPROBE_XOL:
      if (notify_die(DIE_UPROBE_XOL, "uprobe_xol", regs, bcode, static_cast<int>(current->thread.trap_nr),
                     SIGTRAP) == NOTIFY_STOP)
        return;
      break;
    case BRK_KPROBE_BP:
      if (notify_die(DIE_BREAK, "debug", regs, bcode, static_cast<int>(current->thread.trap_nr), SIGTRAP) ==
          NOTIFY_STOP)
        return;
      break;
    case BRK_KPROBE_SSTEPBP:
      if (notify_die(DIE_SSTEPBP, "single_step", regs, bcode, static_cast<int>(current->thread.trap_nr),
                     SIGTRAP) == NOTIFY_STOP)
        return;
      break;
    default:
      break;
  }
  do_trap_or_bp(regs, bcode, TRAP_BRKPT, "Break");
}

ZAVIK_ASM_LINKAGE void do_tr(pt_regs *regs) {
  unsigned long epc = exception_epc(regs);
  current->thread.trap_nr = cause_code(regs);
  kernel_access_guard access(regs);
  u32 tcode = 0;
  if (epc & 1) {
    u16 half;
    if (read_insn16(regs, epc & ~1ul, &half)) {
      force_sig(SIGSEGV, current);
      return;
    }
    tcode = (half >> 12) & 0xf;
  } else {
    u32 opcode;
    if (read_insn(regs, epc, &opcode)) {
      force_sig(SIGSEGV, current);
      return;
    }
    // The immediate forms have no code field, so they keep 0. The word 0x008001f4, a register
    // trap-if-equal, gives 7 and is reported as a division by zero.
    if ((opcode >> 26) == 0)  // register forms carry a code
      tcode = (opcode >> 6) & ((1u << 10) - 1);
  }
  do_trap_or_bp(regs, tcode, 0, "Trap");
}

ZAVIK_ASM_LINKAGE void do_ri(pt_regs *regs) {
  // compute_return_epc moves the saved counter past the instruction and may write the link
  // register for a branch. Both are kept so that a signal can show the state at the exception.
  unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];
  unsigned long epc = exception_epc(regs);
  current->thread.trap_nr = cause_code(regs);
  if (notify_die(DIE_RI, "RI Fault", regs, 0, static_cast<int>(current->thread.trap_nr), SIGILL) == NOTIFY_STOP)
    return;
  if (!user_mode(regs))
    die("Reserved instruction in kernel code", regs);
  if (compute_return_epc(regs) < 0)
    return;
  int status = SIGILL;
  if (!(epc & 1)) {
    u32 opcode;
    if (read_insn(regs, epc, &opcode)) {
      status = SIGSEGV;
    } else if (simulate_rdhwr(regs, opcode) || (opcode & 0xfc00003f) == 0x0000000f) {
      // The frame keeps the advanced counter, so the program continues after the emulated
      // instruction.
      return;  // RDHWR emulated, or SYNC accepted as a no-operation
    } else if (is_fp_insn(opcode)) {
      regs->cp0_epc = old_epc;
      regs->regs[31] = old31;
      lose_fpu(regs);
      clear_fcsr_causes();
      process_fpemu_return(SIGILL, reinterpret_cast<void __user *>(epc), current->thread.fpu.fcr31);
      return;
    }
  }
  // No emulation took place, so the signal must refer to the faulting instruction and not to the
  // one after it.
  regs->cp0_epc = old_epc;
  regs->regs[31] = old31;
  force_sig(status, current);
}

ZAVIK_ASM_LINKAGE void do_cpu(pt_regs *regs) {
  // Cause bits 29 and 28 name the coprocessor: 0x2000002c gives 2. Number 2 goes to the notifier
  // chain before the user-mode test, since the chain's last entry deals with kernel frames itself.
  unsigned cpid = (regs->cp0_cause >> 28) & 3;
  if (cpid == 2) {
    cu2_notifier_call_chain(0, regs);
    return;
  }
  if (!user_mode(regs))
    die("do_cpu invoked from kernel context!", regs);
  if (cpid == 0) {
    unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];
    unsigned long epc = exception_epc(regs);
    if (compute_return_epc(regs) < 0)
      return;
    int status = SIGILL;
    u32 opcode;
    if (!(epc & 1) && read_insn(regs, epc, &opcode))
      status = SIGSEGV;
    // Nothing is emulated for coprocessor 0. The instruction was read just to choose SIGSEGV when
    // it is unreadable, and the frame returns to its original state before the signal.
    regs->cp0_epc = old_epc;
    regs->regs[31] = old31;
    force_sig(status, current);
    return;
  }
  // Floating point: no unit and no emulator. The mode never switches here,
  // so there is nothing to wait for.
  clear_fcsr_causes();
  // SIGILL takes the default branch of process_fpemu_return, which uses neither the address nor
  // the control word.
  process_fpemu_return(SIGILL, reinterpret_cast<void __user *>(regs->cp0_epc), current->thread.fpu.fcr31);
}

ZAVIK_ASM_LINKAGE void do_fpe(pt_regs *regs, unsigned long fcr31) {
  if (notify_die(DIE_FP, "FP exception", regs, 0, static_cast<int>(cause_code(regs)), SIGFPE) == NOTIFY_STOP)
    return;
  local_irq_enable();
  if (!user_mode(regs))
    die("FP exception in kernel code", regs);
  // An unimplemented operation needs software to finish it, and with no emulator the thread gets
  // SIGILL instead of an arithmetic signal.
  if (fcr31 & FPU_CSR_UNI_X) {
    lose_fpu(regs);
    clear_fcsr_causes();
    force_sig(SIGILL, current);
    return;
  }
  force_fcr31_sig(fcr31, reinterpret_cast<void __user *>(regs->cp0_epc), current);
}

ZAVIK_ASM_LINKAGE void do_msa_fpe(pt_regs *regs, unsigned int msacsr) {
  current->thread.trap_nr = cause_code(regs);
  if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, static_cast<int>(current->thread.trap_nr), SIGFPE) ==
      NOTIFY_STOP)
    return;
  // There is no vector unit: the saved control word takes the cleared causes.
  current->thread.fpu.msacsr = msacsr & ~0x0003f000u;
  local_irq_enable();
  if (!user_mode(regs))
    die("do_msa_fpe invoked from kernel context!", regs);
  force_sig(SIGFPE, current);
}

ZAVIK_ASM_LINKAGE void do_msa(pt_regs *) { force_sig(SIGILL, current); }
ZAVIK_ASM_LINKAGE void do_mdmx(pt_regs *) { force_sig(SIGILL, current); }

ZAVIK_ASM_LINKAGE void do_dsp(pt_regs *) {
  // per_cpu_trap_init enables the DSP where there is one, so this exception is then a kernel
  // inconsistency. Without a DSP the program used a missing unit.
  if (cpu_has_dsp())
    panic("Unexpected DSP exception");
  force_sig(SIGILL, current);
}

ZAVIK_ASM_LINKAGE void do_mt(pt_regs *regs) {
  static const char *const subcodes[] = {
      "Thread Underflow\n",          "Thread Overflow\n",           "Invalid YIELD Qualifier\n",
      "Gating Storage Exception\n", "YIELD Scheduler Exception\n", "Gating Storage Scheduler Exception\n",
  };
  u32 subcode = (ZAVIK_READ_C0(1, 1) >> 16) & 7;  // VPEControl.EXCPT
  // The field has eight values and the table six names, so 6 and 7 are printed as unknown.
  if (subcode < ARRAY_SIZE(subcodes))
    printk(KERN_DEBUG "%s", subcodes[subcode]);
  else
    printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
  if (!user_mode(regs))
    die("MIPS MT Thread exception in kernel", regs);
  force_sig(SIGILL, current);
}

ZAVIK_ASM_LINKAGE void do_mcheck(pt_regs *regs) {
  bool multi_match = regs->cp0_status & ST0_TS;
  show_regs(regs);
  if (multi_match) {
    dump_tlb_regs();
    pr_info("\n");
    dump_tlb_all();
  }
  {
    // The code dump reads around a kernel address, so the limit is lifted for this block and
    // restored before the panic.
    kernel_access_guard access(regs);
    show_code(regs->cp0_epc);
  }
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
        multi_match ? "" : "not ");
}

ZAVIK_ASM_LINKAGE void do_reserved(pt_regs *regs) {
  show_regs(regs);
  panic("Caught reserved exception %ld - should not happen.", static_cast<long>(cause_code(regs)));
}

ZAVIK_ASM_LINKAGE void cache_parity_error() {
  u32 reg_val = ZAVIK_READ_C0(27, 0);  // CacheErr
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*lx\n", 8, static_cast<unsigned long>(ZAVIK_READ_C0(30, 0)));
  printk("c0_cacheerr == %08x\n", reg_val);
  printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg_val & (1u << 30)) ? "secondary" : "primary",
         (reg_val & (1u << 31)) ? "data" : "insn");
  if ((current_cpu_data.processor_id & 0xff0000) == PRID_COMP_MIPS)
    pr_err("Error bits: %s%s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "", (reg_val & (1u << 28)) ? "ET " : "",
           (reg_val & (1u << 27)) ? "ES " : "", (reg_val & (1u << 26)) ? "EE " : "",
           (reg_val & (1u << 25)) ? "EB " : "", (reg_val & (1u << 24)) ? "EI " : "",
           (reg_val & (1u << 23)) ? "E1 " : "", (reg_val & (1u << 22)) ? "E0 " : "");
  else
    pr_err("Error bits: %s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "", (reg_val & (1u << 28)) ? "ET " : "",
           (reg_val & (1u << 26)) ? "EE " : "", (reg_val & (1u << 25)) ? "EB " : "",
           (reg_val & (1u << 24)) ? "EI " : "", (reg_val & (1u << 23)) ? "E1 " : "",
           (reg_val & (1u << 22)) ? "E0 " : "");
  printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
  // Bits 22 and 23 say which of the two data error address registers belongs to this error, so a
  // register is printed only when its bit is set.
  if (reg_val & (1u << 22))
    printk("DErrAddr0: 0x%0*lx\n", 8, static_cast<unsigned long>(ZAVIK_READ_C0(26, 1)));
  if (reg_val & (1u << 23))
    printk("DErrAddr1: 0x%0*lx\n", 8, static_cast<unsigned long>(ZAVIK_READ_C0(27, 1)));
  panic("Can't handle the cache error!");
}

ZAVIK_ASM_LINKAGE void do_ftlb() {
  u32 comp = current_cpu_data.processor_id & 0xff0000;
  if (comp == PRID_COMP_MIPS || comp == PRID_COMP_LOONGSON) {
    u32 cacheerr = ZAVIK_READ_C0(27, 0);
    pr_err("FTLB error exception, cp0_ecc=0x%08x:\n", static_cast<u32>(read_c0_errctl()));
    pr_err("cp0_errorepc == %0*lx\n", 8, static_cast<unsigned long>(ZAVIK_READ_C0(30, 0)));
    pr_err("c0_cacheerr == %08x\n", cacheerr);
    // Both top bits set means the fault was in the TLB array; read separately they would be taken
    // for a data reference to the secondary cache.
    if ((cacheerr & 0xc0000000u) == 0xc0000000u)
      pr_err("Decoded c0_cacheerr: FTLB parity error\n");
    else
      pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
             (cacheerr & (1u << 30)) ? "secondary" : "primary", (cacheerr & (1u << 31)) ? "data" : "insn");
  } else {
    pr_err("FTLB error exception\n");
  }
  // Prints the general cache-error report and ends in its panic, so this handler does not return.
  cache_parity_error();
}

ZAVIK_ASM_LINKAGE void ejtag_exception_handler(pt_regs *regs) {
  u32 depc = ZAVIK_READ_C0(24, 0), debug = ZAVIK_READ_C0(23, 0);
  printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
  printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", 8, static_cast<unsigned long>(depc), debug);
  if (debug & 0x80000000u) {
    // The SDBBP sat in a delay slot: continue where the branch goes.
    unsigned long old_epc = regs->cp0_epc, old_ra = regs->regs[31];
    // The branch helpers work on a register frame, so the debug counter is lent to it, the result
    // is taken out, and the frame's own values are put back.
    regs->cp0_epc = depc;
    if (depc & 1)
      __MIPS16e_compute_return_epc(regs);
    else
      __compute_return_epc(regs);
    depc = static_cast<u32>(regs->cp0_epc);
    regs->cp0_epc = old_epc;
    regs->regs[31] = old_ra;
  } else {
    depc += 4;
  }
  // The return from debug mode resumes at this register. Without the new value the same breakpoint
  // instruction would be hit again; outside a delay slot 0x80100200 becomes 0x80100204.
  __asm__ __volatile__("mtc0 %0, $24" : : "r"(depc));
}

namespace {
RAW_NOTIFIER_HEAD(nmi_chain);
}  // namespace

int register_nmi_notifier(notifier_block *nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

ZAVIK_ASM_LINKAGE __noreturn void nmi_exception_handler(pt_regs *regs) {
  printk_nmi_enter();
  // A second NMI inside this handler is not supported. The check has to precede the addition,
  // which sets the very bits it tests.
  BUG_ON(preempt_count() & NMI_MASK);
  preempt_count_add(NMI_MASK | HARDIRQ_OFFSET);
  raw_notifier_call_chain(&nmi_chain, 0, regs);
  oops_in_progress++;  // bust the console locks
  char str[100];
  snprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", 0, regs->cp0_epc);
  // An NMI stores its return address in ErrorEPC, while EPC may still belong to an earlier
  // exception. The message above keeps the old EPC, and die then works with the address that was
  // interrupted.
  regs->cp0_epc = ZAVIK_READ_C0(30, 0);  // ErrorEPC
  die(str, regs);
}

int __init trap_pm_init() { return 0; }

}  // namespace zavik

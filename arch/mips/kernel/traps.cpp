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

// The vector templates and the handlers (genex.S, scall32-o32.S).
#define ZAVIK_HANDLERS(X)                                                                   \
  X(except_vec3_generic) X(except_vec4) X(except_vec2_generic) X(handle_int)                \
  X(rollback_handle_int) X(handle_adel) X(handle_ades) X(handle_ibe) X(handle_dbe)          \
  X(handle_sys) X(handle_bp) X(handle_ri) X(handle_ri_rdhwr) X(handle_ri_rdhwr_tlbp)         \
  X(handle_cpu) X(handle_ov) X(handle_tr) X(handle_msa_fpe) X(handle_ftlb) X(handle_msa)    \
  X(handle_mdmx) X(handle_watch) X(handle_mcheck) X(handle_dsp) X(handle_reserved)
#define ZAVIK_DECLARE_HANDLER(name) extern "C" char name[];
ZAVIK_HANDLERS(ZAVIK_DECLARE_HANDLER)
#undef ZAVIK_DECLARE_HANDLER

namespace zavik {

unsigned long ebase;
unsigned long exception_handlers[32];

void (*board_ebase_setup)();
void (*board_ejtag_handler_setup)();
void (*board_nmi_handler_setup)();
void (*board_be_init)();
void (*board_cache_error_setup)();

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

constexpr unsigned int K0 = 26;

__init void parity_protection_init() {
  switch (current_cpu_data.cputype) {
    case CPU_24K: case CPU_34K: case CPU_74K: case CPU_1004K: case CPU_1074K: case CPU_INTERAPTIV:
    case CPU_PROAPTIV: case CPU_P5600: case CPU_QEMU_GENERIC: case CPU_P6600: {
      u32 errctl = read_c0_errctl() & ~(ERRCTL_PE | ERRCTL_L2P);
      write_c0_errctl(errctl | ERRCTL_PE);
      back_to_back_c0_hazard();
      bool l1parity_present = read_c0_errctl() & ERRCTL_PE;
      write_c0_errctl(errctl | ERRCTL_L2P);
      back_to_back_c0_hazard();
      bool l2parity_present = read_c0_errctl() & ERRCTL_L2P;
      if (l1parity_present && l2parity_present) {
        if (l1parity)
          errctl |= ERRCTL_PE;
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
      write_c0_status(read_c0_status() & ~ST0_DE);
      break;
    default:
      break;
  }
}

constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;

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
  unsigned long old = __atomic_exchange_n(&exception_handlers[n], handler, __ATOMIC_SEQ_CST);
  if (n == 0) {
    u32 *buf = reinterpret_cast<u32 *>(ebase + 0x200);
    u32 *p = buf;
    // A jump reaches within its 256 MiB region; otherwise load the address.
    if ((((ebase + 0x200) ^ handler) & 0xf0000000) == 0) {
      uasm_i_j(&p, handler & 0x0fffffff);
    } else {
      UASM_i_LA(&p, K0, static_cast<long>(handler));
      uasm_i_jr(&p, K0);
    }
    uasm_i_nop(&p);
    local_flush_icache_range(reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(p));
  }
  return old;
}

void set_handler(unsigned long offset, const void *addr, unsigned long size) {
  memcpy(reinterpret_cast<void *>(ebase + offset), addr, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size) {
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
  write_c0_status((read_c0_status() & ~0xf76000e0u) | status_set);

  // User RDHWR may read the processor number, SYNCI step, cycle counter and its resolution.
  hwrena = 0xf;
  write_c0_hwrena(static_cast<u32>(hwrena));

  write_c0_cause(read_c0_cause() | CAUSEF_IV);

  if (!is_boot_cpu) {
    // Never on this one-processor system.
    if (cpu_has_ebase_wg())
      write_c0_ebase(static_cast<u32>(ebase) | MIPS_EBASE_WG);
    write_c0_ebase(static_cast<u32>(ebase));
  }

  u32 intctl = read_c0_intctl();
  cp0_compare_irq_shift = 22;  // Cause.IP0 (bit 8) to Cause.TI (bit 30)
  cp0_compare_irq = static_cast<int>((intctl >> 29) & 7);
  cp0_perfcount_irq = static_cast<int>((intctl >> 26) & 7);
  cp0_fdc_irq = static_cast<int>((intctl >> 23) & 7);
  if (!cp0_fdc_irq)
    cp0_fdc_irq = -1;

  if (!c->asid_cache)
    c->asid_cache = 0x100;

  // FIXME: take a reference on init_mm and make it the current task's
  // active address space (memory management, tasks).
  tlb_init();
  // The refill handler takes the page-pair offset from Context: its
  // page-table base field stays 0.
  write_c0_context(0);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(kernel_page_dir));
  if (cpu_has_htw()) {
    write_c0_pwbase(static_cast<u32>(reinterpret_cast<unsigned long>(kernel_page_dir)));
    back_to_back_c0_hazard();
  }
}

__init void trap_init() {
  check_wait();

  if (cpu_has_ebase_wg())
    ebase = read_c0_ebase() & ~0xfffu;
  else
    ebase = 0x80000000u + (read_c0_ebase() & MIPS_EBASE_BASE);
  if (board_ebase_setup)
    board_ebase_setup();

  per_cpu_trap_init(true);

  set_handler(0x180, except_vec3_generic, 0x80);

  for (int i = 0; i < 32; i++)
    set_except_vector(i, handle_reserved);

  if (board_ejtag_handler_setup)
    board_ejtag_handler_setup();
  set_except_vector(23, handle_watch);

  set_handler(0x200, except_vec4, 8);

  parity_protection_init();

  if (board_be_init)
    board_be_init();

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
  write_c0_cause(read_c0_cause() & ~CAUSEF_WP);
  if (test_thread_flag(TIF_LOAD_WATCH)) {
    mips_read_watch_registers();
    local_irq_enable();
    // FIXME: with si_code TRAP_HWBKPT (4) once force_sig_info exists.
    force_sig(SIGTRAP, current);
  } else {
    mips_clear_watch_registers();
    local_irq_enable();
  }
}

}  // namespace zavik

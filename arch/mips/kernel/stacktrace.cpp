// Oops reports: die with its numbered report, the register dump, the stack
// words, the call trace and the code around the faulting address; stack
// dumps of any task; the prologue-reading unwinder; the TLB printouts.
#include <asm/cp0.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/kernel_extable.h>
#include <zavik/module.h>
#include <zavik/notifier.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched/signal.h>
#include <zavik/uaccess.h>

#include <zavik/sched/task.h>
#include "../../../kernel/signal_internal.h"
#include "traps_internal.h"

namespace zavik {


namespace {

// Prints kernel crash reports, stack dumps of tasks and the state of the TLB. A fatal report
// starts in die, which dumps the registers and then the stack words, call trace and code bytes,
// before it panics or ends the task. The call trace is built by stepping a pc, sp and ra triple
// through the unwinder until it yields 0; get_wchan uses the same steps to find where a task
// sleeps. Stack and code words are read through fault-tolerant copies that need the address limit
// lifted first, so dumps run inside a guard object.
constexpr unsigned long ST0_KX = 0x80, ST0_SX = 0x40, ST0_UX = 0x20;

// Raised before printing, so the first report is numbered 1.
int die_counter;

// Reads a word that may not be mapped: false when the read faulted.
template <typename T>
bool read_word(unsigned long addr, T *out) {
  // The raw copy makes no range check of its own and returns the bytes left over, so anything but
  // 0 counts as a failed read.
  return !raw_copy_from_user(out, reinterpret_cast<const void __user *>(addr), sizeof(T));
}

// Kernel addresses may be read during the dump (the accesses go through the
// user-copy fix-ups, so a bad address only ends that dump).
struct dump_access_guard {
  // Holds the caller's limit rather than a fixed one, so guards may nest and each puts back what
  // it found.
  unsigned long saved;
  dump_access_guard() : saved(current_thread_info()->addr_limit) { current_thread_info()->addr_limit = 0; }
  ~dump_access_guard() { current_thread_info()->addr_limit = saved; }
};

void show_raw_backtrace(unsigned long reg29) {
  unsigned long addr = reg29 & ~3ul;
  printk("Call Trace:");
  printk(KERN_CONT "\n");
  // Runs to the next 8 KiB boundary: from 0x80451ff8 it reads two words and stops at 0x80452000. A
  // pointer already on a boundary prints no entries.
  for (; (addr + 3) & 0x1ffc; addr += 4) {
    unsigned long pc;
    if (!read_word(addr, &pc)) {
      printk(KERN_CONT " (Bad stack address)");
      break;
    }
    // Any stack word that looks like kernel text is printed, so stale return addresses can appear
    // between real callers.
    if (__kernel_text_address(pc))
      printk("[<%p>] %pS\n", reinterpret_cast<void *>(pc), reinterpret_cast<void *>(pc));
  }
  printk(KERN_CONT "\n");
}

void show_backtrace(task_struct *task, const pt_regs *regs) {
  // Local copies, because each unwinding step overwrites them and the caller's registers must stay
  // as they were.
  unsigned long sp = regs->regs[29], ra = regs->regs[31], pc = regs->cp0_epc;
  // The unwinder looks up the stack through the task pointer, so null has to become the current
  // task before the loop.
  if (!task)
    task = current;
  // Unwinding needs a pc inside a known kernel function; without one, only the raw scan can show
  // something.
  if (raw_show_trace || user_mode(regs) || !__kernel_text_address(pc)) {
    show_raw_backtrace(sp);
    return;
  }
  printk("Call Trace:\n");
  do {
    printk("[<%p>] %pS\n", reinterpret_cast<void *>(pc), reinterpret_cast<void *>(pc));
    pc = unwind_stack(task, &sp, pc, &ra);
  } while (pc);
  printk(KERN_CONT "\n");
}

void show_stacktrace(task_struct *task, const pt_regs *regs) {
  unsigned long addr = regs->regs[29];
  printk("Stack :");
  // Stops at a 4 KiB boundary or after 40 words, five rows of eight. A misaligned address never
  // makes this test zero, so then the cap or a failed read ends the loop.
  for (int i = 0; addr & 0xfff; i++) {
    if (i && (i % 8) == 0)
      printk(KERN_CONT "\n       ");
    if (i == 40) {
      printk(KERN_CONT " ...");
      break;
    }
    unsigned long word;
    if (!read_word(addr, &word)) {
      printk(KERN_CONT " (Bad stack address)");
      break;
    }
    addr += 4;
    printk(KERN_CONT " %0*lx", 8, word);
  }
  printk(KERN_CONT "\n");
  show_backtrace(task, regs);
}

const char *mode_name(unsigned long status) {
  // Bits 3 and 4 hold the mode: status 0x10 gives 2, which is user.
  switch ((status >> 3) & 3) {
    case 2: return "USER ";
    case 1: return "SUPERVISOR ";
    case 0: return "KERNEL ";
    default: return "BAD_MODE ";
  }
}

}  // namespace

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra) {
  if (!stack_page)
    return 0;
  // The limits that a frame must fit between. The top 16 bytes of the interrupt stack, or 32 of a
  // task stack, are kept out of reach.
  unsigned long low = stack_page, high, irq_stack_high = 0;
  unsigned long irq_base = reinterpret_cast<unsigned long>(irq_stack[0]);
  if (irq_base && *sp >= irq_base && *sp < irq_base + THREAD_SIZE) {
    high = stack_page + THREAD_SIZE - 16;
    irq_stack_high = high;
  } else {
    high = stack_page + THREAD_SIZE - 32;
  }

  // The top of the interrupt stack holds the interrupted task's stack pointer.
  if (irq_stack_high && *sp == irq_stack_high) {
    unsigned long task_sp;
    if (!read_word(irq_stack_high, &task_sp))
      return 0;
    // The saved pointer must lie in the current task's stack before it is used, since the register
    // frame behind it is read directly, without the fault-tolerant copy.
    unsigned long cur = reinterpret_cast<unsigned long>(task_stack_page(current));
    if (task_sp < cur || task_sp >= cur + THREAD_SIZE)
      return 0;
    const pt_regs *regs = reinterpret_cast<const pt_regs *>(task_sp);
    // An interrupt taken from user mode has no kernel caller left to show, so the trace ends here.
    if (user_mode(regs) || !__kernel_text_address(regs->cp0_epc))
      return 0;
    *sp = regs->regs[29];
    *ra = regs->regs[31];
    return regs->cp0_epc;
  }

  unsigned long size, ofs;
  if (!kallsyms_lookup_size_offset(pc, &size, &ofs))
    return 0;
  if (ofs == 0) {
    // At a function's first instruction nothing is set up yet.
    pc = *ra;
    *ra = 0;
    return pc;
  }
  // The size passed is the distance to pc, not the whole function, so only code before pc is
  // described. With pc 0x80100120 and offset 0x20, func is 0x80100100 and func_size 0x20.
  mips_frame_info info = {.func = pc - ofs, .func_size = ofs, .frame_size = 0, .pc_offset = -1};
  int leaf = get_frame_info(&info, reinterpret_cast<const u32 *>(info.func));
  if (leaf < 0)
    return 0;
  if (*sp < low || *sp + static_cast<unsigned long>(info.frame_size) > high)
    return 0;
  if (leaf) {
    // A leaf saves no return address; ra equal to pc would repeat forever.
    if (pc == *ra)
      return 0;
    // Every completed step inside a function clears ra, so a leaf found further up yields 0 here
    // and ends the trace.
    pc = *ra;
  } else {
    // pc_offset counts words, not bytes, because it is added to a word pointer.
    unsigned long *slot = reinterpret_cast<unsigned long *>(*sp) + info.pc_offset;
    if (!read_word(reinterpret_cast<unsigned long>(slot), &pc))
      return 0;
  }
  *sp += static_cast<unsigned long>(info.frame_size);
  *ra = 0;
  // sp and ra have already moved on, even when the new pc is rejected.
  return __kernel_text_address(pc) ? pc : 0;
}

unsigned long unwind_stack(task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra) {
  // The stack is chosen anew at each step, which lets a trace cross from the interrupt stack to
  // the interrupted task's stack.
  unsigned long irq_base = reinterpret_cast<unsigned long>(irq_stack[0]);
  unsigned long stack_page;
  if (irq_base && *sp >= irq_base && *sp < irq_base + THREAD_SIZE)
    stack_page = irq_base;
  else
    stack_page = reinterpret_cast<unsigned long>(task_stack_page(task));
  return unwind_stack_by_address(stack_page, sp, pc, ra);
}

// The pc where a sleeping task waits, outside the scheduler's own functions:
// from the return address and stack pointer its last switch saved (the
// switch routine makes no frame, so they belong to the scheduler function
// that called it), unwound while in scheduler text. 0 for no task, the
// current or a running one, one without a stack.
unsigned long get_wchan(task_struct *task) {
  if (!task || task == current || task->state == TASK_RUNNING || !task_stack_page(task))
    return 0;
  unsigned long pc = task->thread.reg31;
  unsigned long sp = task->thread.reg29;
  unsigned long ra = 0;
  while (pc && in_sched_functions(pc))
    pc = unwind_stack(task, &sp, pc, &ra);
  return pc;
}

void show_code(unsigned long pc) {
  // An odd pc marks compressed code, so the dump goes by halfwords with the mode bit removed.
  bool half = pc & 1;
  printk("Code:");
  unsigned long base = pc & ~1ul;
  // Shows three units before pc and five after it, with the one at pc in angle brackets. For pc
  // 0x80100101 the halfwords run from 0x801000fa to 0x8010010a. The first failed read ends the
  // dump.
  for (int i = -3; i < 6; i++) {
    if (half) {
      u16 insn;
      if (!read_word(base + 2 * i, &insn)) {
        printk(KERN_CONT " (Bad address in epc)\n");
        break;
      }
      printk(KERN_CONT "%c%0*x%c", i ? ' ' : '<', 4, insn, i ? ' ' : '>');
    } else {
      u32 insn;
      if (!read_word(pc + 4 * i, &insn)) {
        printk(KERN_CONT " (Bad address in epc)\n");
        break;
      }
      printk(KERN_CONT "%c%0*x%c", i ? ' ' : '<', 8, insn, i ? ' ' : '>');
    }
  }
  printk(KERN_CONT "\n");
}

void __show_regs(const pt_regs *regs) {
  show_regs_print_info(KERN_DEFAULT);
  for (int i = 0; i < 32;) {
    if ((i % 4) == 0)
      printk("$%2d   :", i);
    // Slot 0 of the frame doubles as the system call marker that do_signal tests, so a literal
    // zero is printed. Slots 26 and 27 belong to the kernel's scratch registers and stay blank.
    if (i == 0)
      printk(KERN_CONT " %0*lx", 8, 0ul);
    else if (i == 26 || i == 27)
      printk(KERN_CONT " %*s", 8, "");
    else
      printk(KERN_CONT " %0*lx", 8, regs->regs[i]);
    i++;
    if ((i % 4) == 0)
      printk(KERN_CONT "\n");
  }
  printk("Hi    : %0*lx\n", 8, regs->hi);
  printk("Lo    : %0*lx\n", 8, regs->lo);
  printk("epc   : %0*lx %pS\n", 8, regs->cp0_epc, reinterpret_cast<void *>(regs->cp0_epc));
  printk("ra    : %0*lx %pS\n", 8, regs->regs[31], reinterpret_cast<void *>(regs->regs[31]));
  unsigned long status = regs->cp0_status;
  printk("Status: %08lx\t", status);
  if (status & ST0_KX)
    printk(KERN_CONT "KX ");
  if (status & ST0_SX)
    printk(KERN_CONT "SX ");
  if (status & ST0_UX)
    printk(KERN_CONT "UX ");
  printk(KERN_CONT "%s", mode_name(status));
  if (status & ST0_ERL)
    printk(KERN_CONT "ERL ");
  if (status & ST0_EXL)
    printk(KERN_CONT "EXL ");
  if (status & ST0_IE)
    printk(KERN_CONT "IE ");
  printk(KERN_CONT "\n");
  unsigned long exccode = (regs->cp0_cause >> 2) & 0x1f;
  printk("Cause : %08lx (ExcCode %02lx)\n", regs->cp0_cause, exccode);
  // Codes 1 to 5 are the TLB and address errors, for which the bad address register is meaningful.
  // A cause of 0x0c gives code 3, so it is printed.
  if (exccode >= 1 && exccode <= 5)
    printk("BadVA : %0*lx\n", 8, regs->cp0_badvaddr);
  printk("PrId  : %08x (%s)\n", static_cast<u32>(read_c0_prid()), __cpu_name());
}

void show_regs(pt_regs *regs) {
  __show_regs(regs);
  // This traces the live stack of the caller, not the stack that regs describes.
  dump_stack();
}

void show_registers(pt_regs *regs) {
  __show_regs(regs);
  print_modules();
  task_struct *t = current;
  printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", t->comm, task_pid_nr(t),
         static_cast<void *>(current_thread_info()), static_cast<void *>(t), 8, current_thread_info()->tp_value);
  {
    // show_code takes no guard of its own, so this one has to cover both calls.
    dump_access_guard access;
    show_stacktrace(t, regs);
    show_code(regs->cp0_epc);
  }
  printk("\n");
}

void show_stack(task_struct *task, unsigned long *sp) {
  // Zeroed so that unset fields are harmless: with only sp given, pc stays 0 and the trace falls
  // back to the raw scan.
  pt_regs regs = {};
  dump_access_guard access;
  if (sp) {
    regs.regs[29] = reinterpret_cast<unsigned long>(sp);
  } else if (task && task != current) {
    regs.regs[29] = task->thread.reg29;
    regs.cp0_epc = task->thread.reg31;
  } else {
    // The live registers: sp and ra here, the pc of this function.
    unsigned long here_sp, here_ra;
    __asm__ __volatile__("move %0, $29\n\tmove %1, $31" : "=r"(here_sp), "=r"(here_ra));
    regs.regs[29] = here_sp;
    regs.regs[31] = here_ra;
    regs.cp0_epc = reinterpret_cast<unsigned long>(&show_stack);
  }
  show_stacktrace(task, &regs);
}

void dump_stack() {
  dump_stack_print_info(KERN_DEFAULT);
  show_stack(nullptr, nullptr);
}

void __noreturn die(const char *str, pt_regs *regs) {
  oops_enter();
  int sig = SIGSEGV;
  // A notifier that answers stop only changes the exit code to 0; the report is still printed and
  // the panics below still apply.
  if (notify_die(DIE_OOPS, str, regs, 0, static_cast<int>(current->thread.trap_nr), SIGSEGV) == NOTIFY_STOP)
    sig = 0;
  console_verbose();
  local_irq_disable();
  oops_in_progress++;
  printk("%s[#%d]:\n", str, ++die_counter);
  show_registers(regs);
  add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
  local_irq_enable();
  oops_exit();
  // Tests bits 8 to 20 of the count: 0x10000 panics, a plain count of 1 does not. It comes before
  // do_exit because interrupt context has no task of its own to end.
  if (preempt_count() & 0x1fff00)
    panic("Fatal exception in interrupt");
  if (panic_on_oops)
    panic("Fatal exception");
  do_exit(sig);
}

// ---------------------------------------------------------------- TLB printouts

void dump_tlb_regs() {
  pr_info("Index    : %0x\n", static_cast<u32>(read_c0_index()));
  pr_info("PageMask : %0x\n", static_cast<u32>(read_c0_pagemask()));
  pr_info("EntryHi  : %0*lx\n", 8, static_cast<unsigned long>(read_c0_entryhi()));
  pr_info("EntryLo0 : %0*lx\n", 8, static_cast<unsigned long>(read_c0_entrylo0()));
  pr_info("EntryLo1 : %0*lx\n", 8, static_cast<unsigned long>(read_c0_entrylo1()));
  pr_info("Wired    : %0x\n", static_cast<u32>(read_c0_wired()));
}

namespace {

const char *page_size_name(u32 mask) {
  // An entry maps a pair of pages, so the size is (mask + 0x2000) / 2: 0x6000 gives 0x4000, or
  // 16kb.
  switch (mask) {
    case 0: return "4kb";
    case 0x6000: return "16kb";
    case 0x1e000: return "64kb";
    case 0x7e000: return "256kb";
    case 0x1fe000: return "1Mb";
    case 0x7fe000: return "4Mb";
    case 0x1ffe000: return "16Mb";
    case 0x7ffe000: return "64Mb";
    case 0x1fffe000: return "256Mb";
    case 0x7fffe000: return "1Gb";
    default: return "";
  }
}

void print_entrylo(u32 lo, const char *tail) {
  // Widened before the shift, because a 24-bit frame number shifted by 12 needs 36 bits. For lo
  // 0x40017 the address is 0x1000000, with c=2, d=1, v=1 and g=1.
  unsigned long long pa = static_cast<unsigned long long>((lo >> 6) & 0xffffff) << 12;
  printk(KERN_CONT "pa=%0*llx c=%d d=%d v=%d g=%d%s", 8, pa, (lo >> 3) & 7, (lo >> 2) & 1, (lo >> 1) & 1, lo & 1,
         tail);
}

}  // namespace

void dump_tlb_all() {
  // Interrupts stay off because a handler could change the TLB registers between the index write
  // and the reads.
  irq_save_guard guard;
  // Each TLB read overwrites EntryHi and PageMask, so they and the current ASID must be taken
  // before the loop.
  u32 s_entryhi = read_c0_entryhi(), s_index = read_c0_index(), s_pagemask = read_c0_pagemask();
  u32 asid = s_entryhi & 0xff;
  for (int i = 0; i < current_cpu_data.tlbsize; i++) {
    write_c0_index(i);
    // The first barrier makes the index visible to the TLB read, the second makes its results
    // visible to the register reads.
    __asm__ __volatile__("ehb\n\ttlbr\n\tehb" ::: "memory");
    u32 pagemask = read_c0_pagemask(), entryhi = read_c0_entryhi();
    u32 lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
    // Skips entries in the first 128 KiB of kseg0; that segment is unmapped, so no access can
    // match them.
    if ((entryhi & 0xfffe0000u) == 0x80000000u)
      continue;
    // Entries of other address spaces are left out unless a global bit is set in either half.
    if (!((lo0 | lo1) & 1) && (entryhi & 0xff) != asid)
      continue;
    printk("Index: %2d pgmask=%s ", i, page_size_name(pagemask));
    printk(KERN_CONT "va=%0*lx asid=%0*lx", 8, static_cast<unsigned long>(entryhi & ~0x1fffu), 2,
           static_cast<unsigned long>(entryhi & 0xff));
    printk(KERN_CONT "\n\t[");
    print_entrylo(lo0, "] [");
    print_entrylo(lo1, "]\n");
  }
  printk("\n");
  // EntryHi carries the ASID of the running address space; left as the last entry read, later user
  // accesses could match another one's mappings.
  write_c0_entryhi(s_entryhi);
  write_c0_index(s_index);
  write_c0_pagemask(s_pagemask);
}

}  // namespace zavik

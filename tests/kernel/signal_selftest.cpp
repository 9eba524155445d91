// Signal self-tests on the emulated processor: a user program on a page
// directory of the test's own sends itself SIGUSR1; the handler finds the
// classic or real-time frame where the layout puts it, returns through the
// test's trampolines, and sigreturn brings back the frame's registers.
// signal_bench reports the instructions of one signal round trip. The tests
// place their own trampolines and point the thread's ABI record at them in
// place of the vdso's.
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/signal.h>
#include <asm/vdso.h>
#include <zavik/errno.h>
#include <zavik/mm_struct.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched/signal.h>
#include <zavik/selftest.h>
#include <zavik/siginfo.h>
#include <zavik/string.h>

#include "../../arch/mips/kernel/traps_internal.h"
#include "user_mode.h"
#include "user_signal.h"

namespace zavik {

namespace {

constexpr u32 USER_CODE = 0x00400000;  // code page; the data page and stack follow
constexpr u32 USER_DATA = 0x00401000;
constexpr u32 USER_SP = USER_DATA + 0x804;
constexpr u32 HANDLER = USER_CODE + 0x100;     // word 64
constexpr u32 TRAMPOLINE = USER_CODE + 0x180;  // word 96: sigreturn; word 100: rt_sigreturn
constexpr u32 RT_TRAMPOLINE = TRAMPOLINE + 16;

enum reg { V0 = 2, A0 = 4, A1 = 5, A2 = 6, A3 = 7, S0 = 16, S1 = 17, T9 = 25, SP = 29, RA = 31 };

constexpr u32 INSN_SYSCALL = 0x0000000c;
constexpr u32 INSN_BREAK = 0x0000000d;
constexpr u32 INSN_NOP = 0;
constexpr u32 INSN_JR_RA = 0x03e00008;
constexpr u32 li(int r, u32 imm) { return 0x24000000 | r << 16 | (imm & 0xffff); }  // addiu r, zero, imm
// kill(s1, SIGUSR1): the test puts its own process id in s1.
constexpr u32 KILL_SELF[] = {li(V0, 4037), 0x02202021 /* move a0, s1 */, li(A1, SIGUSR1), INSN_SYSCALL};

__aligned(PAGE_SIZE) pgd_t test_pgd[PTRS_PER_PGD];
__aligned(PAGE_SIZE) pte_t test_pt[PTRS_PER_PTE];
__aligned(2 * PAGE_SIZE) u32 user_pages[2 * PAGE_SIZE / 4];  // code, then data and stack
u32 *const user_data = user_pages + 1024;

unsigned long phys(const void *p) { return reinterpret_cast<unsigned long>(p) & 0x1fffffff; }

union {
  thread_info ti;
  u8 stack[THREAD_SIZE];
} user_kstack __aligned(THREAD_SIZE);

// The code page: the program at word 0, the handler at word 64, the two
// trampolines; the data page cleared.
struct user_image {
  u32 code[1024];
  u32 data[8];  // the first words of the data page
  user_image() {
    memset(code, 0, sizeof(code));
    memset(data, 0, sizeof(data));
    const u32 tramp[] = {li(V0, 4119), INSN_SYSCALL, INSN_BREAK, INSN_NOP, li(V0, 4193), INSN_SYSCALL, INSN_BREAK};
    memcpy(code + 96, tramp, sizeof(tramp));
  }
  void program(const u32 *w, size_t n) { memcpy(code, w, n * 4); }
  void handler(const u32 *w, size_t n) { memcpy(code + 64, w, n * 4); }
};

// For the run, signal delivery returns into the test's trampolines: an ABI
// record whose image offsets are their addresses, on no vdso base.
struct trampoline_guard {
  const mips_abi *saved_abi = current->thread.abi;
  unsigned long saved_vdso = current->mm ? current->mm->context.vdso : 0;
  trampoline_guard() {
    static vdso_image image;
    static mips_abi abi;
    image = {};
    image.off_sigreturn = TRAMPOLINE;
    image.off_rt_sigreturn = RT_TRAMPOLINE;
    abi = mips_abi_o32;
    abi.vdso = &image;
    current->thread.abi = &abi;
    if (current->mm)
      current->mm->context.vdso = 0;
  }
  ~trampoline_guard() {
    current->thread.abi = saved_abi;
    if (current->mm)
      current->mm->context.vdso = saved_vdso;
  }
};

// Runs the image in user mode with registers in until a BREAK, on a
// directory that maps the two pages.
void run_user(const user_image &img, user_ctx &ctx) {
  pgd_init(test_pgd);
  memcpy(test_pgd + USER_PTRS_PER_PGD, kernel_page_dir + USER_PTRS_PER_PGD,
         (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  memset(test_pt, 0, sizeof(test_pt));
  test_pgd[pgd_index(USER_CODE)] = reinterpret_cast<unsigned long>(test_pt);
  test_pt[pte_index(USER_CODE)] = pfn_pte(phys(user_pages) >> PAGE_SHIFT, _page_cachable_default | PTE_PRESENT);
  test_pt[pte_index(USER_DATA)] =
      pfn_pte(phys(user_data) >> PAGE_SHIFT, _page_cachable_default | PTE_PRESENT | PTE_WRITE);
  memcpy(user_pages, img.code, sizeof(img.code));
  memset(user_data, 0, PAGE_SIZE);
  memcpy(user_data, img.data, sizeof(img.data));
  flush_icache_range(reinterpret_cast<unsigned long>(user_pages), reinterpret_cast<unsigned long>(user_data));

  ctx.pc = USER_CODE;
  trampoline_guard trampolines;
  unsigned long saved_ksp = kernelsp, saved_pgd = current_page_dir;
  memcpy(&user_kstack.ti, current_thread_info(), sizeof(thread_info));
  user_kstack.ti.addr_limit = USER_ADDR_LIMIT;
  kernelsp = reinterpret_cast<unsigned long>(&user_kstack) + THREAD_SIZE - 32;
  unsigned long old_bp = set_except_vector(9, selftest_user_exit);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(test_pgd));
  local_flush_tlb_all();
  {
    task_stack_swap swap(&user_kstack);
    selftest_enter_user(&ctx);
  }
  tlbmiss_handler_setup_pgd(saved_pgd);
  local_flush_tlb_all();
  set_except_vector(9, reinterpret_cast<void *>(old_bp));
  kernelsp = saved_ksp;
}

void fill_regs(user_ctx &ctx) {
  memset(&ctx, 0, sizeof(ctx));
  for (int r = 1; r < 32; r++)
    ctx.in[r] = 0x11110000u + r;
  ctx.in[SP] = USER_SP;
  ctx.in[S1] = static_cast<u32>(current->tgid);
}

// A word of the data page by its user address.
u32 data_word(u32 addr) { return user_data[(addr - USER_DATA) / 4]; }

}  // namespace

// The handler is entered with the frame where the layout puts it (below the
// stack pointer less 32, 8-byte aligned), its arguments, the trampoline in
// ra and the interrupted state in the frame; the signal is blocked meanwhile.
ZAVIK_SELFTEST(signal_frames, selftest_stage::late) {
  static const u32 stop[] = {INSN_BREAK};
  struct {
    u32 flags;
    u32 frame, sc, mask;  // the frame's address, its sigcontext and mask offsets
    u32 trampoline;
  } const cases[] = {
      {0, 0x00401568, 24, 616, TRAMPOLINE},
      {SA_SIGINFO, 0x004014d0, 176, 768, RT_TRAMPOLINE},
  };
  for (const auto &c : cases) {
    user_image img;
    img.program(KILL_SELF, ARRAY_SIZE(KILL_SELF));
    img.handler(stop, 1);
    user_handler_guard guard(SIGUSR1, HANDLER, c.flags);
    sigset_t before = current->blocked;
    user_ctx ctx;
    fill_regs(ctx);
    run_user(img, ctx);
    SELFTEST_CHECK_EQ(ctx.epc, HANDLER);
    SELFTEST_CHECK_EQ(ctx.out[SP], c.frame);
    SELFTEST_CHECK_EQ(ctx.out[A0], SIGUSR1);
    SELFTEST_CHECK_EQ(ctx.out[RA], c.trampoline);
    SELFTEST_CHECK_EQ(ctx.out[T9], HANDLER);
    SELFTEST_CHECK(sigismember(&current->blocked, SIGUSR1));
    u32 sc = c.frame + c.sc;
    SELFTEST_CHECK_EQ(data_word(sc + 12), USER_CODE + 16);  // sc_pc: after the syscall
    SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * V0 + 4), 0);  // kill's result
    SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * A3 + 4), 0);
    SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * S0 + 4), 0x11110000u + S0);
    SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * SP + 4), USER_SP);
    SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * RA + 4), 0x11110000u + RA);
    for (int i = 0; i < 4; i++)
      SELFTEST_CHECK_EQ(data_word(c.frame + c.mask + 4 * i), before.sig[i]);
    if (c.flags & SA_SIGINFO) {
      u32 info = c.frame + 24, uc = c.frame + 152;
      SELFTEST_CHECK_EQ(ctx.out[A1], info);
      SELFTEST_CHECK_EQ(ctx.out[A2], uc);
      SELFTEST_CHECK_EQ(data_word(info), SIGUSR1);
      SELFTEST_CHECK_EQ(data_word(info + 4), SI_USER);
      SELFTEST_CHECK_EQ(data_word(info + 12), static_cast<u32>(current->tgid));
      SELFTEST_CHECK_EQ(data_word(uc), 0);           // uc_flags
      SELFTEST_CHECK_EQ(data_word(uc + 16), SS_DISABLE);  // uc_stack.ss_flags: no alternate stack
    } else {
      SELFTEST_CHECK_EQ(ctx.out[A1], 0);
      SELFTEST_CHECK_EQ(ctx.out[A2], sc);
    }
  }
  return 0;
}

// Both return calls bring back every register as the frame holds it (the
// handler rewrote v0 and a3 there, to values that look like an error) and
// the mask of before the handler.
ZAVIK_SELFTEST(signal_return, selftest_stage::late) {
  static const u32 flag_cases[] = {0, SA_SIGINFO};
  for (u32 flags : flag_cases) {
    // a2 is the sigcontext (classic) or the ucontext, whose sigcontext is 24 bytes in.
    u32 sc_off = flags ? 24 : 0;
    const u32 handler[] = {
        li(S0, 0x1234), 0xacd00000 | (sc_off + 16 + 8 * V0 + 4),  // sw s0, sc_regs[v0](a2)
        li(S0, 1),      0xacd00000 | (sc_off + 16 + 8 * A3 + 4),  // sw s0, sc_regs[a3](a2)
        INSN_JR_RA,     INSN_NOP,
    };
    const u32 program[] = {KILL_SELF[0], KILL_SELF[1], KILL_SELF[2], KILL_SELF[3], INSN_BREAK};
    user_image img;
    img.program(program, ARRAY_SIZE(program));
    img.handler(handler, ARRAY_SIZE(handler));
    user_handler_guard guard(SIGUSR1, HANDLER, flags);
    user_ctx ctx;
    fill_regs(ctx);
    run_user(img, ctx);
    SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 16);
    SELFTEST_CHECK_EQ(ctx.out[V0], 0x1234);
    SELFTEST_CHECK_EQ(ctx.out[A3], 1);
    SELFTEST_CHECK_EQ(ctx.out[S0], 0x11110000u + S0);  // the handler's own use undone
    SELFTEST_CHECK_EQ(ctx.out[SP], USER_SP);
    SELFTEST_CHECK_EQ(ctx.out[RA], 0x11110000u + RA);
    SELFTEST_CHECK(!sigismember(&current->blocked, SIGUSR1));
  }
  return 0;
}

// sigreturn checks an extended-context chain that the frame's usage word
// announces: the end marker is fine, the vector-extension record gives
// SIGSYS, any other record is a bad frame (SIGSEGV).
ZAVIK_SELFTEST(signal_extcontext, selftest_stage::late) {
  struct {
    u32 magic;
    int sig;  // 0: sigreturn succeeds
  } const cases[] = {{0x78454e44, 0}, {0x784d5341, SIGSYS}, {0x12345678, SIGSEGV}};
  constexpr u32 SECOND = USER_CODE + 0x140;  // word 80: the handler of the forced signal
  for (const auto &c : cases) {
    // a2 is the sigcontext; the chain starts 16 bytes behind it (the mask).
    const u32 handler[] = {
        li(S0, 8),      0xacd0021c,                // sw s0, 540(a2): sc_used_math = USED_EXTCONTEXT
        0x3c100000 | (c.magic >> 16),              // lui s0, magic
        0x36100000 | (c.magic & 0xffff),           // ori s0, s0, magic
        0xacd00260,                                // sw s0, 608(a2)
        INSN_JR_RA,     INSN_NOP,
    };
    const u32 program[] = {KILL_SELF[0], KILL_SELF[1], KILL_SELF[2], KILL_SELF[3], INSN_BREAK};
    static const u32 stop[] = {INSN_BREAK};
    user_image img;
    img.program(program, ARRAY_SIZE(program));
    img.handler(handler, ARRAY_SIZE(handler));
    memcpy(img.code + 80, stop, sizeof(stop));
    user_handler_guard guard(SIGUSR1, HANDLER, 0);
    user_handler_guard segv(SIGSEGV, SECOND, 0), sys(SIGSYS, SECOND, 0);
    user_ctx ctx;
    fill_regs(ctx);
    run_user(img, ctx);
    if (!c.sig) {
      SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 16);
      SELFTEST_CHECK_EQ(ctx.out[S0], 0x11110000u + S0);
    } else {
      SELFTEST_CHECK_EQ(ctx.epc, SECOND);
      SELFTEST_CHECK_EQ(ctx.out[A0], c.sig);
    }
  }
  return 0;
}

// rt_sigsuspend returns at once for a signal that its mask unblocks: the
// handler runs with the suspend mask in force, the call then fails with
// EINTR, and sigreturn restores the mask of before the call.
ZAVIK_SELFTEST(signal_suspend_restart, selftest_stage::late) {
  static const u32 handler[] = {INSN_JR_RA, INSN_NOP};
  static const u32 program[] = {
      KILL_SELF[0], KILL_SELF[1], KILL_SELF[2], KILL_SELF[3],  // pending while blocked
      0x3c040040,   // lui a0, 0x40
      0x34841000,   // ori a0, a0, 0x1000: an empty set at USER_DATA
      li(A1, 16),   li(V0, 4199), INSN_SYSCALL,  // rt_sigsuspend
      INSN_BREAK,
  };
  user_image img;
  img.program(program, ARRAY_SIZE(program));
  img.handler(handler, ARRAY_SIZE(handler));
  user_handler_guard guard(SIGUSR1, HANDLER, SA_RESTART);  // no restart after a suspend
  sigset_t block = sigset_of(SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  user_ctx ctx;
  fill_regs(ctx);
  run_user(img, ctx);
  SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 36);
  SELFTEST_CHECK_EQ(ctx.out[V0], EINTR);
  SELFTEST_CHECK_EQ(ctx.out[A3], 1);
  SELFTEST_CHECK(sigismember(&current->blocked, SIGUSR1));
  SELFTEST_CHECK(!test_ti_thread_flag(&user_kstack.ti, TIF_RESTORE_SIGMASK));
  return 0;
}

// Faults and traps of user code reach its handler as the signal, code and
// address the trap handlers choose; what is emulated continues after the
// instruction with no signal.
ZAVIK_SELFTEST(signal_traps, selftest_stage::late) {
  constexpr u32 NONE = 0;  // no signal: the run ends at the BREAK after the instruction
  struct {
    const char *what;
    u32 insn;
    u32 a0, a1;
    int sig;
    int code;
    u32 addr;  // si_addr, for the fault layouts; without a signal: a register and its value
  } const cases[] = {
      {"add overflow", 0x00851020 /* add v0, a0, a1 */, 0x7fffffff, 1, SIGFPE, FPE_INTOVF, USER_CODE},
      {"teq code 7", 0x008401f4 /* teq a0, a0, 7 */, 0, 0, SIGFPE, FPE_INTDIV, USER_CODE},
      {"teq code 6", 0x008401b4 /* teq a0, a0, 6 */, 0, 0, SIGFPE, FPE_INTOVF, USER_CODE},
      {"teq", 0x00840034 /* teq a0, a0 */, 0, 0, SIGTRAP, SI_KERNEL, 0},
      {"coprocessor 1", 0x44080000 /* mfc1 t0, $f0 */, 0, 0, SIGILL, SI_KERNEL, 0},
      {"odd jump", 0x00800008 /* jr a0 */, USER_CODE + 0x42, 0, SIGBUS, SI_KERNEL, 0},
      {"unaligned lw", 0x8ca20001 /* lw v0, 1(a1) */, 0, USER_DATA, NONE, V0, 0x11223344},
      {"rdhwr $4", 0x7c03203b /* rdhwr v1, $4: skipped */, 0, 0, NONE, 3, 0x11110003},
  };
  u32 emulated = unaligned_instructions;
  for (const auto &c : cases) {
    const u32 program[] = {c.insn, INSN_NOP, INSN_BREAK};
    static const u32 stop[] = {INSN_BREAK};
    user_image img;
    img.program(program, ARRAY_SIZE(program));
    img.handler(stop, 1);
    img.data[0] = 0x00112233;
    img.data[1] = 0x44556677;
    user_handler_guard guard(c.sig ? c.sig : SIGUSR2, HANDLER, SA_SIGINFO);
    user_ctx ctx;
    fill_regs(ctx);
    ctx.in[A0] = c.a0;
    ctx.in[A1] = c.a1;
    run_user(img, ctx);
    if (c.sig == NONE) {
      SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 8);
      SELFTEST_CHECK_EQ(ctx.out[c.code], c.addr);
      continue;
    }
    SELFTEST_CHECK_EQ(ctx.epc, HANDLER);
    SELFTEST_CHECK_EQ(ctx.out[A0], c.sig);
    u32 info = ctx.out[A1];
    SELFTEST_CHECK_EQ(data_word(info), c.sig);
    SELFTEST_CHECK_EQ(static_cast<int>(data_word(info + 4)), c.code);
    if (c.code > 0 && c.code < SI_KERNEL)
      SELFTEST_CHECK_EQ(data_word(info + 12), c.addr);
  }
  SELFTEST_CHECK_EQ(unaligned_instructions, emulated + 1);
  return 0;
}

// With the signal setting the unaligned load is not emulated: SIGBUS, and
// the destination keeps its value.
ZAVIK_SELFTEST(signal_unaligned_action, selftest_stage::late) {
  const u32 program[] = {0x8ca20001 /* lw v0, 1(a1) */, INSN_NOP, INSN_BREAK};
  static const u32 stop[] = {INSN_BREAK};
  user_image img;
  img.program(program, ARRAY_SIZE(program));
  img.handler(stop, 1);
  user_handler_guard guard(SIGBUS, HANDLER, SA_SIGINFO);
  u32 saved = unaligned_action;
  unaligned_action = UNALIGNED_ACTION_SIGNAL;
  user_ctx ctx;
  fill_regs(ctx);
  ctx.in[A1] = USER_DATA;
  run_user(img, ctx);
  unaligned_action = saved;
  SELFTEST_CHECK_EQ(ctx.epc, HANDLER);
  SELFTEST_CHECK_EQ(ctx.out[A0], SIGBUS);
  u32 sc = ctx.out[A2] + 24;  // the ucontext's sigcontext
  SELFTEST_CHECK_EQ(data_word(sc + 12), USER_CODE);  // sc_pc: the load itself
  SELFTEST_CHECK_EQ(data_word(sc + 16 + 8 * V0 + 4), 0x11110000u + V0);
  return 0;
}

namespace {

// A kernel thread that runs into a failed assertion (the kernel-bug BREAK).
__aligned(THREAD_SIZE) thread_union oops_stack;
task_struct oops_task;

int hit_kernel_bug(void *) {
  __asm__ __volatile__("break 12");
  return 0;  // not reached: the oops ends the thread
}

}  // namespace

// A kernel-mode kernel-bug trap is an oops: the report (the boot test checks
// its lines), the die taint, and, with panic-on-oops clear, the end of the
// thread with SIGSEGV while the system goes on.
ZAVIK_SELFTEST(kernel_bug_oops, selftest_stage::late) {
  SELFTEST_CHECK(!test_taint(TAINT_DIE));
  int saved = panic_on_oops;
  panic_on_oops = 0;  // the board's default stops the system
  s32 pid = kernel_thread_in(&oops_task, &oops_stack, hit_kernel_bug, nullptr, CLONE_FS | CLONE_FILES);
  SELFTEST_CHECK(pid > 0);
  strlcpy(oops_task.comm, "oops", sizeof(oops_task.comm));
  for (int i = 0; i < 1000 && !(oops_task.flags & PF_EXITING && oops_task.state == TASK_DEAD); i++)
    schedule_timeout_uninterruptible(1);
  panic_on_oops = saved;
  SELFTEST_CHECK(oops_task.flags & PF_EXITING);
  SELFTEST_CHECK_EQ(oops_task.exit_code, SIGSEGV);
  SELFTEST_CHECK(test_taint(TAINT_DIE));
  put_task_struct(&oops_task);  // the creator's reference
  return 0;
}

namespace {

// Retired instructions of a loop of calls kill system calls to itself,
// counted down in s0: with SIGUSR1 handled (the handler is jr ra and returns
// through sigreturn) or ignored (dropped when sent).
u32 kill_loop(u32 calls, bool handled) {
  static const u32 handler[] = {INSN_JR_RA, INSN_NOP};
  static const u32 loop[] = {
      KILL_SELF[0], KILL_SELF[1], KILL_SELF[2], KILL_SELF[3],
      0x2610ffff,  // addiu s0, s0, -1
      0x1600fffa,  // bnez s0, loop
      INSN_NOP,    INSN_BREAK,
  };
  user_image img;
  img.program(loop, ARRAY_SIZE(loop));
  img.handler(handler, ARRAY_SIZE(handler));
  user_handler_guard guard(SIGUSR1, handled ? HANDLER : SIG_IGN, 0);
  user_ctx ctx;
  fill_regs(ctx);
  ctx.in[S0] = calls;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  write_c0_perfcnt0(0);
  run_user(img, ctx);
  return read_c0_perfcnt0();
}

u32 per_call(bool handled) { return (kill_loop(1100, handled) - kill_loop(100, handled)) / 1000; }

}  // namespace

// The round trip is what a handled signal adds to the kill that sends it:
// queueing, delivery with the frame, the handler and sigreturn back.
ZAVIK_SELFTEST(signal_bench, selftest_stage::late) {
  u32 handled = per_call(true), ignored = per_call(false);
  u32 round_trip = handled - ignored;
  pr_info("signal bench: kill to itself, handler and sigreturn %u instructions\n", handled);
  pr_info("signal bench: round trip (queued, handler invoked, sigreturn back) %u instructions (budget 2500)\n",
          round_trip);
  SELFTEST_CHECK(round_trip < 2500);
  return 0;
}

}  // namespace zavik

// Self-tests of the exception entries on the processor: system calls and the
// RDHWR fast path from user mode (on a wired TLB entry, since no user program
// runs yet), and a data watch register that traps. cpu_bench reports the
// instructions of a null system-call round trip.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/watch.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <syscall_numbers.h>

#include "user_mode.h"

namespace zavik {

ZAVIK_ASM_DATA unsigned long sys_call_table[];

namespace {

constexpr u32 USER_CODE = 0x00400000;  // code page; the data page follows
constexpr u32 USER_DATA = 0x00401000;
constexpr u32 USER_SP = USER_DATA + 0x800;

constexpr u32 INSN_SYSCALL = 0x0000000c;
constexpr u32 INSN_BREAK = 0x0000000d;
constexpr u32 INSN_RDHWR_V1_29 = 0x7c03e83b;
constexpr u32 INSN_NOP = 0;

enum reg { V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, T0 = 8, S0 = 16, S7 = 23, GP = 28, SP = 29, FP = 30, RA = 31 };

// Two pages: user code, then user data and stack.
__aligned(8192) u32 user_area[2048];

void write_tlb_entry(u32 entryhi, u32 lo0, u32 lo1) {
  write_c0_index(0);
  write_c0_pagemask(0);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(lo0);
  write_c0_entrylo1(lo1);
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
}

// A global, wired entry for the two pages, cacheable, writable.
void map_user_pages() {
  u32 pa = reinterpret_cast<u32>(user_area) & 0x1fffffff;
  auto lo = [](u32 p) { return ((p >> 12) << 6) | (3u << 3) | 0x7u; };
  write_c0_wired(1);
  write_tlb_entry(USER_CODE, lo(pa), lo(pa + 4096));
}

void unmap_user_pages() {
  write_tlb_entry(0x7f000000, 0, 0);
  write_c0_wired(0);
  write_c0_entryhi(0);
}

// The kernel stack of the "user thread": entries from user mode run on it,
// clear of the boot context's live frames.
__aligned(THREAD_SIZE) thread_union user_thread_stack;

// Runs code (followed by BREAK) in user mode with the registers of in. The
// user thread is the boot context's task on its own kernel stack; what the
// calls change in its thread information comes back to the boot context.
void run_user(const u32 *code, size_t n, user_ctx &ctx) {
  memcpy(user_area, code, n * 4);
  user_area[n] = INSN_BREAK;
  ctx.pc = USER_CODE;

  thread_info *ti = current_thread_info();
  thread_info *uti = &user_thread_stack.info;
  *uti = *ti;
  uti->addr_limit = USER_ADDR_LIMIT;
  unsigned long saved_ksp = kernelsp;
  kernelsp = reinterpret_cast<unsigned long>(uti) + THREAD_SIZE - 32;
  unsigned long old_bp = set_except_vector(9, selftest_user_exit);
  map_user_pages();
  selftest_enter_user(&ctx);
  unmap_user_pages();
  set_except_vector(9, reinterpret_cast<void *>(old_bp));
  kernelsp = saved_ksp;
  ti->flags = uti->flags;
  ti->tp_value = uti->tp_value;
  ti->syscall = uti->syscall;
}

void fill_regs(user_ctx &ctx) {
  memset(&ctx, 0, sizeof(ctx));
  for (int r = 1; r < 32; r++)
    ctx.in[r] = 0x11110000u + r;
  ctx.in[SP] = USER_SP;
}

// One system call from user mode.
void user_syscall(user_ctx &ctx, u32 number, u32 sp) {
  static const u32 code[] = {INSN_SYSCALL};
  fill_regs(ctx);
  ctx.in[V0] = number;
  ctx.in[SP] = sp;
  run_user(code, ARRAY_SIZE(code), ctx);
}

// A handler put into a free table slot: records its arguments, returns next_result.
long next_result;
long seen_args[8];
long recording_handler(long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7) {
  long args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  memcpy(seen_args, args, sizeof(args));
  return next_result;
}

// The registers a system call leaves as they were.
constexpr int kept_regs[] = {16, 17, 18, 19, 20, 21, 22, 23, GP, SP, FP, RA, A0, A1, A2};

constexpr u32 FREE_SLOT = 4017;  // a number without an implementation

struct slot_guard {
  unsigned long old;
  slot_guard() : old(sys_call_table[FREE_SLOT - 4000]) {
    sys_call_table[FREE_SLOT - 4000] = reinterpret_cast<unsigned long>(&recording_handler);
  }
  ~slot_guard() { sys_call_table[FREE_SLOT - 4000] = old; }
};

}  // namespace

// Numbers outside the table, unimplemented numbers and an argument area that
// is not user memory all fail; the call returns after the syscall
// instruction with the callee-saved registers intact.
ZAVIK_SELFTEST(syscall_errors, selftest_stage::early) {
  struct {
    u32 number, sp, v0, a3;
  } cases[] = {
      {4367, USER_SP, 89, 1},     {3999, USER_SP, 89, 1},     {0xffffffff, USER_SP, 89, 1},
      {4017, USER_SP, 89, 1},     {4148, USER_SP, 89, 1},     {4283, 0x7ffffff0, 14, 1},
      {4367, 0x7ffffff0, 14, 1},  {4283, 0xffffffe8, 14, 1},  {4283, USER_SP, 0, 0},
  };
  user_ctx ctx;
  for (const auto &c : cases) {
    user_syscall(ctx, c.number, c.sp);
    if (ctx.out[V0] != c.v0 || ctx.out[A3] != c.a3) {
      selftest_fail("number %u, sp %08x: v0 %u a3 %u, expected %u %u", c.number, c.sp, ctx.out[V0],
                    ctx.out[A3], c.v0, c.a3);
      return 1;
    }
    SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4);
    SELFTEST_CHECK_EQ((ctx.cause >> 2) & 0x1f, 9);  // the closing BREAK
    for (int r : kept_regs)
      SELFTEST_CHECK_EQ(ctx.out[r], ctx.in[r]);
  }
  return 0;
}

// The o32 result convention, arguments 5 to 8 from the user stack, and the
// indirect call.
ZAVIK_SELFTEST(syscall_results, selftest_stage::early) {
  slot_guard guard;
  struct {
    long result;
    u32 v0, a3;
  } cases[] = {
      {-1134, 0xfffffb92, 0}, {-1133, 1133, 1}, {-1, 1, 1}, {-89, 89, 1}, {0, 0, 0}, {0x7fffffff, 0x7fffffff, 0},
  };
  user_ctx ctx;
  for (const auto &c : cases) {
    next_result = c.result;
    user_syscall(ctx, FREE_SLOT, USER_SP);
    SELFTEST_CHECK_EQ(ctx.out[V0], c.v0);
    SELFTEST_CHECK_EQ(ctx.out[A3], c.a3);
  }

  // Arguments 5-8 at sp + 16 .. 28.
  u32 *stack = &user_area[(USER_SP - USER_CODE) / 4];
  for (int i = 0; i < 8; i++)
    stack[i] = 0x5000 + i;
  next_result = 7;
  static const u32 call[] = {INSN_SYSCALL};
  fill_regs(ctx);
  ctx.in[V0] = FREE_SLOT;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 7);
  for (int i = 0; i < 4; i++) {
    SELFTEST_CHECK_EQ(seen_args[i], ctx.in[A0 + i]);
    SELFTEST_CHECK_EQ(seen_args[4 + i], 0x5004 + i);
  }

  // syscall(number, ...): the arguments move down by one.
  fill_regs(ctx);
  ctx.in[V0] = ZNR_syscall;
  ctx.in[A0] = FREE_SLOT;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 7);
  SELFTEST_CHECK_EQ(seen_args[0], ctx.in[A1]);
  SELFTEST_CHECK_EQ(seen_args[2], ctx.in[A3]);
  SELFTEST_CHECK_EQ(seen_args[3], 0x5004);
  SELFTEST_CHECK_EQ(seen_args[6], 0x5007);

  // No recursion through the indirect call.
  fill_regs(ctx);
  ctx.in[V0] = ZNR_syscall;
  ctx.in[A0] = ZNR_syscall;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 89);
  SELFTEST_CHECK_EQ(ctx.out[A3], 1);
  return 0;
}

// A user stack on an unmapped page: the argument words that fault read as
// 0 and the call runs; on a page boundary only the words beyond it do.
ZAVIK_SELFTEST(syscall_arg_faults, selftest_stage::early) {
  slot_guard guard;
  user_ctx ctx;
  static const u32 call[] = {INSN_SYSCALL};
  next_result = 3;
  for (int i = 0; i < 8; i++)
    seen_args[i] = -1;
  fill_regs(ctx);
  ctx.in[V0] = FREE_SLOT;
  ctx.in[SP] = 0x00500000;  // nothing mapped there
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 3);
  SELFTEST_CHECK_EQ(ctx.out[A3], 0);
  for (int i = 4; i < 8; i++)
    SELFTEST_CHECK_EQ(seen_args[i], 0);

  // Arguments 5 and 6 in the last words of the data page, 7 and 8 beyond it.
  u32 sp = USER_DATA + 4096 - 24;
  user_area[(sp + 16 - USER_CODE) / 4] = 0x55;
  user_area[(sp + 20 - USER_CODE) / 4] = 0x66;
  fill_regs(ctx);
  ctx.in[V0] = FREE_SLOT;
  ctx.in[SP] = sp;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 3);
  SELFTEST_CHECK_EQ(seen_args[4], 0x55);
  SELFTEST_CHECK_EQ(seen_args[5], 0x66);
  SELFTEST_CHECK_EQ(seen_args[6], 0);
  SELFTEST_CHECK_EQ(seen_args[7], 0);
  return 0;
}

// The slow paths: a traced call goes through the trace hooks and the full
// restore, a notify-resume request is served and cleared on the way out,
// and a traced negative number fails with ENOSYS.
ZAVIK_SELFTEST(syscall_work, selftest_stage::early) {
  slot_guard guard;
  thread_info *ti = current_thread_info();
  user_ctx ctx;

  set_thread_flag(TIF_SYSCALL_TRACE);
  next_result = -2;
  user_syscall(ctx, FREE_SLOT, USER_SP);
  long traced = ti->syscall;
  user_syscall(ctx, 0xfffffff0, USER_SP);
  u32 negative_v0 = ctx.out[V0], negative_a3 = ctx.out[A3];
  clear_thread_flag(TIF_SYSCALL_TRACE);
  ti->syscall = -1;
  SELFTEST_CHECK_EQ(traced, FREE_SLOT);
  SELFTEST_CHECK_EQ(negative_v0, 89);
  SELFTEST_CHECK_EQ(negative_a3, 1);

  // The full restore keeps what a system call promises to keep (at, the
  // temporaries and HI/LO are the caller's to lose, as on the fast path).
  set_thread_flag(TIF_SYSCALL_TRACE);
  user_syscall(ctx, FREE_SLOT, USER_SP);
  clear_thread_flag(TIF_SYSCALL_TRACE);
  SELFTEST_CHECK_EQ(ctx.out[V0], 2);
  SELFTEST_CHECK_EQ(ctx.out[A3], 1);
  SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4);
  for (int r : kept_regs)
    SELFTEST_CHECK_EQ(ctx.out[r], ctx.in[r]);

  set_thread_flag(TIF_NOTIFY_RESUME);
  next_result = 5;
  user_syscall(ctx, FREE_SLOT, USER_SP);
  SELFTEST_CHECK(!test_thread_flag(TIF_NOTIFY_RESUME));
  SELFTEST_CHECK_EQ(ctx.out[V0], 5);
  SELFTEST_CHECK_EQ(ctx.out[A3], 0);
  return 0;
}

// The registers a system call returns zero: at, t0-t8, HI, LO, k0 and k1,
// on the fast return and on the full one, and the frame a tracer, a signal
// frame or the full return reads holds zero for them, not an older save's
// words (the frame is filled with such words before each call).
namespace scratch {

constexpr int scratch_regs[] = {1, 8, 9, 10, 11, 12, 13, 14, 15, 24};

// HI and LO set from s0 and s1, the call, then HI, LO, k0 and k1 into s0-s3.
constexpr u32 code[] = {
    0x02000011,  // mthi $16
    0x02200013,  // mtlo $17
    INSN_SYSCALL,
    0x00008010,  // mfhi $16
    0x00008812,  // mflo $17
    0x03409021,  // addu $18, $26, $0
    0x03609821,  // addu $19, $27, $0
};

pt_regs *user_frame() {
  return reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned char *>(&user_thread_stack) + PT_FRAME_OFFSET);
}

void fill_stale_frame() {
  pt_regs *f = user_frame();
  for (int r : scratch_regs)
    f->regs[r] = 0xdead0000u + r;
  f->hi = 0xdead00a0u;
  f->lo = 0xdead00b0u;
}

// What the handler found in the frame's slots: their OR.
u32 seen_in_frame;
long frame_reading_handler() {
  pt_regs *f = user_frame();
  u32 any = f->hi | f->lo;
  for (int r : scratch_regs)
    any |= f->regs[r];
  seen_in_frame = any;
  return 0;
}

}  // namespace scratch

ZAVIK_SELFTEST(syscall_scratch, selftest_stage::early) {
  using namespace scratch;
  unsigned long old_slot = sys_call_table[FREE_SLOT - 4000];
  sys_call_table[FREE_SLOT - 4000] = reinterpret_cast<unsigned long>(&frame_reading_handler);
  auto restore = scope_exit([&] { sys_call_table[FREE_SLOT - 4000] = old_slot; });
  u32 *word = &user_area[(USER_SP + 0x100 - USER_CODE) / 4];

  static const struct {
    const char *path;
    unsigned long flag;  // set for the call
    bool sysmips;        // the atomic set, through the wrapper and the full return
    bool frame_zero;     // the handler finds the frame's slots zero
  } cases[] = {
      {"fast", 0, false, false},
      {"traced", 1ul << TIF_SYSCALL_TRACE, false, true},
      {"notify-resume", 1ul << TIF_NOTIFY_RESUME, false, false},
      {"sysmips", 0, true, false},
  };
  // Each path is reported by its first register out of place.
  int failed = 0;
  static const char *const names[] = {"HI", "LO", "k0", "k1"};
  for (const auto &c : cases) {
    user_ctx ctx;
    fill_regs(ctx);
    ctx.in[V0] = FREE_SLOT;
    if (c.sysmips) {
      *word = 0;
      ctx.in[V0] = ZNR_sysmips;
      ctx.in[A0] = 2001;
      ctx.in[A1] = USER_SP + 0x100;
    }
    fill_stale_frame();
    seen_in_frame = ~0u;
    current_thread_info()->flags |= c.flag;
    run_user(code, ARRAY_SIZE(code), ctx);
    current_thread_info()->flags &= ~c.flag;
    bool bad = true;
    if (c.frame_zero && seen_in_frame != 0)
      selftest_fail("%s: the frame's slots held %08x during the call", c.path, seen_in_frame);
    else if (ctx.out[V1] != ctx.in[V1] || ctx.out[25] != ctx.in[25])
      selftest_fail("%s: v1 %08x, t9 %08x: not the caller's", c.path, ctx.out[V1], ctx.out[25]);
    else
      bad = false;
    for (int r : scratch_regs)
      if (!bad && ctx.out[r] != 0) {
        selftest_fail("%s: $%d is %08x after the call", c.path, r, ctx.out[r]);
        bad = true;
      }
    for (int i = 0; i < 4; i++)
      if (!bad && ctx.out[S0 + i] != 0) {
        selftest_fail("%s: %s is %08x after the call", c.path, names[i], ctx.out[S0 + i]);
        bad = true;
      }
    failed += bad;
  }

  // The thread-pointer read returns with k0 and k1 clear as well.
  static const u32 rdhwr[] = {INSN_RDHWR_V1_29, 0x03409021, 0x03609821};
  user_ctx ctx;
  fill_regs(ctx);
  run_user(rdhwr, ARRAY_SIZE(rdhwr), ctx);
  if (ctx.out[18] != 0 || ctx.out[19] != 0) {
    selftest_fail("rdhwr: k0 %08x, k1 %08x after it", ctx.out[18], ctx.out[19]);
    failed++;
  }
  return failed;
}

// sysmips: the atomic set returns the old word unconverted (leaving through
// the full return path), refuses a misaligned address, and the
// fix-address-errors switch sets and clears its two flags.
ZAVIK_SELFTEST(sysmips_calls, selftest_stage::early) {
  user_ctx ctx;
  u32 *word = &user_area[(USER_SP + 0x100 - USER_CODE) / 4];
  u32 word_va = USER_SP + 0x100;
  *word = 0xffffffff;
  fill_regs(ctx);
  ctx.in[V0] = ZNR_sysmips;
  ctx.in[A0] = 2001;
  ctx.in[A1] = word_va;
  ctx.in[A2] = 0x1234;
  static const u32 call[] = {INSN_SYSCALL};
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0xffffffff);
  SELFTEST_CHECK_EQ(ctx.out[A3], 0);
  SELFTEST_CHECK_EQ(*word, 0x1234);
  SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4);
  for (int r : kept_regs)
    if (r != A1 && r != A2)
      SELFTEST_CHECK_EQ(ctx.out[r], ctx.in[r]);

  fill_regs(ctx);
  ctx.in[V0] = ZNR_sysmips;
  ctx.in[A0] = 2001;
  ctx.in[A1] = word_va + 2;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 22);
  SELFTEST_CHECK_EQ(ctx.out[A3], 1);
  SELFTEST_CHECK_EQ(*word, 0x1234);

  // A kernel address is outside a user thread's limit.
  fill_regs(ctx);
  ctx.in[V0] = ZNR_sysmips;
  ctx.in[A0] = 2001;
  ctx.in[A1] = reinterpret_cast<u32>(word);
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 22);

  thread_info *ti = current_thread_info();
  unsigned long flags = ti->flags;
  static const struct {
    u32 arg, v0, a3;
    bool fixade, logade;
  } fix[] = {{3, 0, 0, true, true}, {1, 0, 0, true, false}, {0, 0, 0, false, false}, {4, 22, 1, false, false}};
  for (const auto &f : fix) {
    fill_regs(ctx);
    ctx.in[V0] = ZNR_sysmips;
    ctx.in[A0] = 7;
    ctx.in[A1] = f.arg;
    run_user(call, 1, ctx);
    SELFTEST_CHECK_EQ(ctx.out[V0], f.v0);
    SELFTEST_CHECK_EQ(ctx.out[A3], f.a3);
    SELFTEST_CHECK_EQ(test_thread_flag(TIF_FIXADE), f.fixade);
    SELFTEST_CHECK_EQ(test_thread_flag(TIF_LOGADE), f.logade);
  }
  ti->flags = flags;

  fill_regs(ctx);
  ctx.in[V0] = ZNR_sysmips;
  ctx.in[A0] = 99;
  run_user(call, 1, ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 22);
  SELFTEST_CHECK_EQ(ctx.out[A3], 1);
  return 0;
}

// The mapping call takes byte offsets in whole pages only.
ZAVIK_SELFTEST(mips_mmap_offset, selftest_stage::early) {
  SELFTEST_CHECK_EQ(sys_mips_mmap(0, 4096, 0, 0, 0, 4097), -EINVAL);
  SELFTEST_CHECK_EQ(sys_mips_mmap(0, 4096, 0, 0, 0, -2), -EINVAL);
  return 0;
}

// The interrupt vector: a J to a handler in the vector's 256 MiB region,
// otherwise the address loaded into k0 and JR k0; a NOP after either.
ZAVIK_SELFTEST(interrupt_vector_words, selftest_stage::early) {
  const volatile u32 *vec = reinterpret_cast<const volatile u32 *>(ebase + 0x200);
  unsigned long handler = exception_handlers[0];
  SELFTEST_CHECK_EQ(vec[0], 0x08000000u | ((handler >> 2) & 0x03ffffffu));
  SELFTEST_CHECK_EQ(vec[1], 0);

  // A handler outside the region (never entered: interrupts stay masked).
  unsigned long far = 0x9fc08000u;
  unsigned long old = set_except_vector(0, reinterpret_cast<void *>(far));
  u32 words[4] = {vec[0], vec[1], vec[2], vec[3]};
  set_except_vector(0, reinterpret_cast<void *>(old));
  SELFTEST_CHECK_EQ(old, handler);
  SELFTEST_CHECK_EQ(words[0], 0x3c1a0000u | 0x9fc1);  // lui k0, high half (rounded for the signed low half)
  SELFTEST_CHECK_EQ(words[1], 0x275a0000u | 0x8000);  // addiu k0, k0, low half
  SELFTEST_CHECK_EQ(words[2], 0x03400008u);           // jr k0
  SELFTEST_CHECK_EQ(words[3], 0);
  SELFTEST_CHECK_EQ(vec[0], 0x08000000u | ((handler >> 2) & 0x03ffffffu));
  // Every cause code has a handler; 15 (floating point) and 25 (thread) are reserved ones.
  for (int code = 0; code < 32; code++)
    SELFTEST_CHECK(exception_handlers[code] != 0);
  SELFTEST_CHECK_EQ(exception_handlers[15], exception_handlers[27]);
  SELFTEST_CHECK_EQ(exception_handlers[25], exception_handlers[27]);
  return 0;
}

// set_thread_area stores the pointer; RDHWR $29 reads it back on the fast
// path, changing v1 and EPC only.
ZAVIK_SELFTEST(rdhwr_tls, selftest_stage::early) {
  thread_info *ti = current_thread_info();
  unsigned long saved_tp = ti->tp_value;
  user_ctx ctx;
  static const u32 set_then_read[] = {INSN_SYSCALL, INSN_NOP, INSN_RDHWR_V1_29};
  fill_regs(ctx);
  ctx.in[V0] = ZNR_set_thread_area;
  ctx.in[A0] = 0x7ff0a5a0;
  run_user(set_then_read, ARRAY_SIZE(set_then_read), ctx);
  SELFTEST_CHECK_EQ(ctx.out[V0], 0);
  SELFTEST_CHECK_EQ(ctx.out[V1], 0x7ff0a5a0);

  static const u32 read_only[] = {INSN_RDHWR_V1_29};
  fill_regs(ctx);
  ti->tp_value = 0x12345678;
  run_user(read_only, 1, ctx);
  ti->tp_value = saved_tp;
  SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4);  // the BREAK right behind it
  SELFTEST_CHECK_EQ(ctx.out[V1], 0x12345678);
  for (int r = 1; r < 32; r++)
    if (r != V1 && r != 26 && r != 27)
      SELFTEST_CHECK_EQ(ctx.out[r], ctx.in[r]);
  return 0;
}

// A data watch on a word traps on the store; the handler disarms the
// registers (no thread owns them) and the store completes. The return to
// kernel mode ignores a pending reschedule (schedule would stop the boot).
ZAVIK_SELFTEST(watch_data, selftest_stage::early) {
  static volatile u32 watched[4];
  SELFTEST_CHECK(current_cpu_data.watch_reg_count >= 3);
  SELFTEST_CHECK(current_cpu_data.watch_reg_masks[2] & 1);  // pair 2 watches stores
  u32 addr = reinterpret_cast<u32>(&watched[1]);
  write_c0_watchhi2(MIPS_WATCHHI_G | MIPS_WATCHHI_IRW);
  write_c0_watchlo2((addr & ~7u) | 1);
  set_thread_flag(TIF_NEED_RESCHED);
  watched[1] = 0xabcd;
  clear_thread_flag(TIF_NEED_RESCHED);
  SELFTEST_CHECK_EQ(watched[1], 0xabcd);
  SELFTEST_CHECK_EQ(read_c0_watchlo2() & 7, 0);       // disarmed by the handler
  SELFTEST_CHECK_EQ(read_c0_watchhi2() & 7, 1);       // the store condition fired
  SELFTEST_CHECK_EQ(read_c0_cause() & CAUSEF_WP, 0);  // and no watch is left pending
  return 0;
}

// Instructions of a null system call (set_thread_area) from user mode and
// back, from the retired-instruction counter over two run lengths.
namespace {

u32 retired_for(u32 calls) {
  // s0 counts down; v0 is reloaded because the call returns its result there.
  static const u32 loop[] = {
      0x24020000 | ZNR_set_thread_area,  // li v0, set_thread_area
      INSN_SYSCALL,
      0x2610ffff,  // addiu s0, s0, -1
      0x1600fffc,  // bnez s0, loop
      INSN_NOP,
  };
  user_ctx ctx;
  fill_regs(ctx);
  ctx.in[S0] = calls;
  ctx.in[A0] = 0;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  write_c0_perfcnt0(0);
  run_user(loop, ARRAY_SIZE(loop), ctx);
  return read_c0_perfcnt0();
}

}  // namespace

ZAVIK_SELFTEST(cpu_bench, selftest_stage::early) {
  u32 low = retired_for(100), high = retired_for(1100);
  u32 per_call = (high - low) / 1000 - 4;  // less the loop's own four instructions
  pr_info("cpu bench: null system call round trip %u instructions (budget 250)\n", per_call);
  SELFTEST_CHECK(per_call < 250);
  return 0;
}

}  // namespace zavik

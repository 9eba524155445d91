// The branch emulator, the unaligned-access emulation and the prologue
// analysis on fake register frames. Branch encodings come from the cross
// assembler, so the decoder and its test cannot share a mistake; MIPS16e
// has no assembler here and is encoded by hand. Instructions are fetched
// from a fake text map; data accesses go to host memory.
#include <setjmp.h>
#include <string.h>

#include <map>
#include <string>

#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <gtest/gtest.h>
#include <host/cross_asm.h>
#include <host/printk.h>
#include <host/uaccess.h>
#include <zavik/errno.h>
#include <zavik/sched/signal.h>

#include "../../../arch/mips/kernel/traps_internal.h"

namespace zavik {

namespace {

std::map<unsigned long, u16> text;  // halfwords of the fake user text
int last_signal, signals_sent, die_calls, registers_shown, cu2_action;
jmp_buf die_jump;

task_struct task;
thread_info ti;

}  // namespace

task_struct *get_current() { return &task; }
thread_info *current_thread_info() { return &ti; }

int read_insn16(pt_regs *, unsigned long addr, u16 *insn) {
  auto it = text.find(addr);
  if (it == text.end())
    return -EFAULT;
  *insn = it->second;
  return 0;
}

int read_insn(pt_regs *regs, unsigned long addr, u32 *insn) {
  u16 hi, lo;
  if (read_insn16(regs, addr, &hi) || read_insn16(regs, addr + 2, &lo))
    return -EFAULT;
  *insn = static_cast<u32>(hi) << 16 | lo;
  return 0;
}

unsigned long exception_epc(pt_regs *regs) {
  return regs->cp0_epc + ((regs->cp0_cause & CAUSEF_BD_BIT) ? 4 : 0);
}

int force_sig(int sig, task_struct *) {
  last_signal = sig;
  signals_sent++;
  return 0;
}

void die(const char *, pt_regs *) {
  die_calls++;
  longjmp(die_jump, 1);
}

void show_registers(pt_regs *) { registers_shown++; }
bool fixup_exception(pt_regs *) { return false; }
int cu2_notifier_call_chain(unsigned long val, void *) {
  cu2_action = static_cast<int>(val);
  return 0;
}

namespace {

void put_text32(unsigned long addr, u32 insn) {
  text[addr] = static_cast<u16>(insn >> 16);
  text[addr + 2] = static_cast<u16>(insn);
}

constexpr unsigned long BASE = 0x00400000;
constexpr unsigned long STATUS_USER = 0x10;

class EmulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text.clear();
    last_signal = signals_sent = die_calls = registers_shown = cu2_action = 0;
    memset(&task, 0, sizeof(task));
    memset(&ti, 0, sizeof(ti));
    task.stack = &ti;
    strcpy(task.comm, "emutest");
    ti.task = &task;
    ti.addr_limit = USER_ADDR_LIMIT;
    memset(&regs, 0, sizeof(regs));
    regs.cp0_status = STATUS_USER;
    unaligned_action = UNALIGNED_ACTION_QUIET;
    unaligned_instructions = 0;
    host::user_fault_from(nullptr);
  }
  pt_regs regs;
};

// ---------------------------------------------------------------- 32-bit branches

struct branch_case {
  const char *insn;     // assembled at BASE, target label 16 words further
  unsigned long rs_val, rt_val;
  bool taken;
  int ret;              // 1 for a taken likely branch
  int link_reg;         // register written with epc + 8, or 0
};

TEST_F(EmulateTest, BranchFormsTakenAndNotTaken) {
  const branch_case cases[] = {
      {"beq $4, $5, 1f", 7, 7, true, 0, 0},         {"beq $4, $5, 1f", 7, 8, false, 0, 0},
      {"beql $4, $5, 1f", 7, 7, true, 1, 0},        {"beql $4, $5, 1f", 7, 8, false, 0, 0},
      {"bne $4, $5, 1f", 7, 8, true, 0, 0},         {"bne $4, $5, 1f", 7, 7, false, 0, 0},
      {"bnel $4, $5, 1f", 7, 8, true, 1, 0},        {"blez $4, 1f", 0, 0, true, 0, 0},
      {"blez $4, 1f", 1, 0, false, 0, 0},           {"blezl $4, 1f", 0x80000000, 0, true, 1, 0},
      {"bgtz $4, 1f", 1, 0, true, 0, 0},            {"bgtz $4, 1f", 0x80000000, 0, false, 0, 0},
      {"bgtzl $4, 1f", 5, 0, true, 1, 0},           {"bltz $4, 1f", 0xffffffff, 0, true, 0, 0},
      {"bltz $4, 1f", 0, 0, false, 0, 0},           {"bltzl $4, 1f", 0xffffffff, 0, true, 1, 0},
      {"bgez $4, 1f", 0, 0, true, 0, 0},            {"bgez $4, 1f", 0xffffffff, 0, false, 0, 0},
      {"bgezl $4, 1f", 0, 0, true, 1, 0},           {"bltzal $4, 1f", 0xffffffff, 0, true, 0, 31},
      {"bltzal $4, 1f", 1, 0, false, 0, 31},        {"bltzall $4, 1f", 0xffffffff, 0, true, 1, 31},
      {"bgezal $4, 1f", 0, 0, true, 0, 31},         {"bgezall $4, 1f", 0xffffffff, 0, false, 0, 31},
      {"bgezall $4, 1f", 3, 0, true, 1, 31},        {"bal 1f", 0, 0, true, 0, 31},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.insn);
    std::string src = std::string(c.insn) + "\n nop\n .space 56\n1: nop\n";
    auto words = host::assemble_mips(src);
    ASSERT_FALSE(words.empty());
    regs.cp0_epc = BASE;
    regs.regs[4] = c.rs_val;
    regs.regs[5] = c.rt_val;
    regs.regs[31] = 0;
    EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[0]), c.ret);
    EXPECT_EQ(regs.cp0_epc, c.taken ? BASE + 64 : BASE + 8);
    if (c.link_reg) {
      EXPECT_EQ(regs.regs[c.link_reg], BASE + 8);
    } else {
      EXPECT_EQ(regs.regs[31], 0u);
    }
  }
}

TEST_F(EmulateTest, JumpsAndRegisterJumps) {
  // Targets within the 256 MiB region of the delay slot.
  auto words = host::assemble_mips("j 0x1234560\n jal 0x1234560\n jalx 0x1234560\n jr $6\n jalr $7, $6\n jalr $6, $6\n");
  ASSERT_EQ(words.size(), 6u);
  const unsigned long epc = 0x20400000;
  regs.regs[6] = 0x00400abc;

  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[0]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x21234560u);
  EXPECT_EQ(regs.regs[31], 0u);

  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[1]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x21234560u);
  EXPECT_EQ(regs.regs[31], epc + 8);

  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[2]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x21234561u);  // into 16-bit mode

  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[3]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x00400abcu);

  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[4]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x00400abcu);
  EXPECT_EQ(regs.regs[7], epc + 8);

  // Link and target in one register: the target is the value before the link.
  regs.cp0_epc = epc;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[5]), 0);
  EXPECT_EQ(regs.cp0_epc, 0x00400abcu);
  EXPECT_EQ(regs.regs[6], epc + 8);
  EXPECT_EQ(signals_sent, 0);
}

TEST_F(EmulateTest, FloatingPointConditionBranches) {
  auto words = host::assemble_mips("bc1f 1f\n bc1t 1f\n bc1fl 1f\n bc1tl $fcc3, 1f\n .space 48\n1: nop\n");
  ASSERT_GE(words.size(), 4u);
  struct {
    unsigned index;  // of the instruction in the listing
    u32 fcr31;
    bool taken;
    int ret;
  } const cases[] = {
      {0, 0, true, 0}, {0, 1u << 23, false, 0}, {1, 1u << 23, true, 0},
      {2, 0, true, 1}, {3, 1u << 27, true, 1},  {3, 1u << 23, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    unsigned long epc = BASE + 4 * c.index;
    regs.cp0_epc = epc;
    task.thread.fpu.fcr31 = c.fcr31;
    EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[c.index]), c.ret);
    EXPECT_EQ(regs.cp0_epc, c.taken ? BASE + 64 : epc + 8);
  }
}

TEST_F(EmulateTest, ReservedBranchesAndNonBranches) {
  // BPOSGE32 without the DSP extension, and a later release's compact branch
  // opcode (0x32), end in SIGILL; an ordinary instruction leaves epc alone.
  const u32 bposge32 = 0x041c0004, compact = 0xc8000004;
  auto words = host::assemble_mips("addu $2, $3, $4\n");
  ASSERT_EQ(words.size(), 1u);
  for (u32 insn : {bposge32, compact}) {
    regs.cp0_epc = BASE;
    last_signal = 0;
    EXPECT_EQ(__compute_return_epc_for_insn(&regs, insn), -EFAULT);
    EXPECT_EQ(last_signal, SIGILL);
  }
  regs.cp0_epc = BASE;
  EXPECT_EQ(__compute_return_epc_for_insn(&regs, words[0]), 0);
  EXPECT_EQ(regs.cp0_epc, BASE);
}

TEST_F(EmulateTest, ReturnEpcFetchesTheBranchAndRejectsAnOddEpc) {
  auto words = host::assemble_mips("beq $0, $0, 1f\n nop\n .space 56\n1: nop\n");
  put_text32(BASE, words[0]);
  regs.cp0_cause = CAUSEF_BD_BIT;
  regs.cp0_epc = BASE;
  EXPECT_EQ(compute_return_epc(&regs), 0);
  EXPECT_EQ(regs.cp0_epc, BASE + 64);

  regs.cp0_cause = 0;  // not in a delay slot: the next word
  regs.cp0_epc = BASE;
  EXPECT_EQ(compute_return_epc(&regs), 0);
  EXPECT_EQ(regs.cp0_epc, BASE + 4);

  host::reset_printk();
  regs.cp0_epc = 0x400002;
  EXPECT_EQ(__compute_return_epc(&regs), -EFAULT);
  EXPECT_EQ(last_signal, SIGBUS);
  EXPECT_NE(strstr(host::printk_messages.text, "emutest: unaligned epc - sending SIGBUS.\n"), nullptr);

  regs.cp0_epc = BASE + 0x1000;  // nothing readable there
  EXPECT_EQ(__compute_return_epc(&regs), -EFAULT);
  EXPECT_EQ(last_signal, SIGSEGV);
}

// ---------------------------------------------------------------- MIPS16e branches

TEST_F(EmulateTest, Mips16eJumps) {
  struct {
    u16 first, second;
    unsigned long r31_in, r3_in;
    unsigned long epc, ra;  // expected; ra 0: unchanged
  } const cases[] = {
      // EXTEND: the pair is four bytes.
      {0xf000, 0, 0, 0, BASE + 1 + 4, 0},
      // JAL: target fields 0x01 (bits 22..18) and 0x02 (bits 27..23), low 0x1234; stays in 16-bit mode.
      {0x1800 | (0x01 << 5) | 0x02, 0x1234, 0, 0, 0x01040000 | (0x1234 << 2) | 1, BASE + 1 + 6},
      // JALX (bit 10): leaves 16-bit mode.
      {0x1c00, 0x0100, 0, 0, 0x00000400, BASE + 1 + 6},
      // JR ra (bit 5), no link.
      {0xe820, 0, 0x00500000, 0, 0x00500000, 0x00500000},
      // JR $3 (rx field 3 maps to register 3).
      {0xeb00, 0, 0x77, 0x00600001, 0x00600001, 0x77},
      // JALR $3: link with a delay slot, 4 bytes on.
      {0xeb40, 0, 0, 0x00600001, 0x00600001, BASE + 1 + 4},
      // JALRC $3 (no delay slot): link 2 bytes on.
      {0xebc0, 0, 0, 0x00600001, 0x00600001, BASE + 1 + 2},
      // Any other instruction: the next halfword.
      {0x6700, 0, 0x99, 0, BASE + 1 + 2, 0x99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    text.clear();
    text[BASE] = c.first;
    text[BASE + 2] = c.second;
    regs.cp0_epc = BASE + 1;
    regs.regs[31] = c.r31_in;
    regs.regs[3] = c.r3_in;
    EXPECT_EQ(__MIPS16e_compute_return_epc(&regs), 0);
    EXPECT_EQ(regs.cp0_epc, c.epc);
    if (c.ra) {
      EXPECT_EQ(regs.regs[31], c.ra);
    }
  }
  text.clear();
  regs.cp0_epc = BASE + 1;
  EXPECT_EQ(__MIPS16e_compute_return_epc(&regs), -EFAULT);
  EXPECT_EQ(last_signal, SIGSEGV);
}

// ---------------------------------------------------------------- unaligned access

u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

TEST_F(EmulateTest, UnalignedLoadsAndStoresAreEmulatedAndCounted) {
  alignas(8) u8 data[16] = {0x10, 0x81, 0x82, 0x83, 0x84, 0x85, 0x16, 0x17};
  auto words = host::assemble_mips("lw $2, 0($4)\n lh $2, 0($4)\n lhu $2, 0($4)\n sw $5, 0($4)\n sh $5, 0($4)\n");
  ASSERT_EQ(words.size(), 5u);
  unsigned long addr = reinterpret_cast<unsigned long>(data + 1);
  struct {
    u32 insn;
    unsigned long v0;  // expected v0 for loads
    bool store;
  } const cases[] = {
      {words[0], 0x81828384, false},
      {words[1], 0xffff8182, false},  // sign-extended
      {words[2], 0x00008182, false},
      {words[3], 0, true},
      {words[4], 0, true},
  };
  set_thread_flag(TIF_FIXADE);
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    put_text32(BASE, cases[i].insn);
    regs.cp0_epc = BASE;
    regs.cp0_cause = 0;
    regs.cp0_badvaddr = addr;
    regs.regs[2] = 0xdead;
    regs.regs[5] = 0xa1b2c3d4;
    do_ade(&regs);
    EXPECT_EQ(signals_sent, 0);
    EXPECT_EQ(regs.cp0_epc, BASE + 4);
    EXPECT_EQ(unaligned_instructions, i + 1);
    if (!cases[i].store) {
      EXPECT_EQ(regs.regs[2], cases[i].v0);
    }
  }
  EXPECT_EQ(be32(data + 1), 0xc3d4c3d4u);  // the halfword store over the word store
}

TEST_F(EmulateTest, StoreInADelaySlotContinuesAtTheBranchTarget) {
  alignas(8) u8 data[8] = {};
  auto words = host::assemble_mips("beq $0, $0, 1f\n sh $5, 0($4)\n .space 56\n1: nop\n");
  put_text32(BASE, words[0]);
  put_text32(BASE + 4, words[1]);
  set_thread_flag(TIF_FIXADE);
  regs.cp0_epc = BASE;
  regs.cp0_cause = CAUSEF_BD_BIT;
  regs.cp0_badvaddr = reinterpret_cast<unsigned long>(data + 1);
  regs.regs[5] = 0x1234;
  do_ade(&regs);
  EXPECT_EQ(regs.cp0_epc, BASE + 64);
  EXPECT_EQ(data[1], 0x12);
  EXPECT_EQ(data[2], 0x34);

  // The same store faulting: back at the branch, SIGSEGV.
  host::user_fault_from(data);
  regs.cp0_epc = BASE;
  do_ade(&regs);
  EXPECT_EQ(regs.cp0_epc, BASE);
  EXPECT_EQ(last_signal, SIGSEGV);
  EXPECT_EQ(unaligned_instructions, 1u);
}

TEST_F(EmulateTest, ControlsAndForbiddenForms) {
  alignas(8) u8 data[8] = {};
  unsigned long addr = reinterpret_cast<unsigned long>(data + 1);
  auto words = host::assemble_mips("lw $2, 0($4)\n lwl $2, 0($4)\n lb $2, 0($4)\n ll $2, 0($4)\n");
  ASSERT_EQ(words.size(), 4u);
  struct {
    u32 insn;
    bool fixade;
    u32 action;
    int sig;  // 0: emulated
    bool shown;
  } const cases[] = {
      {words[0], true, UNALIGNED_ACTION_SIGNAL, SIGBUS, false},
      {words[0], false, UNALIGNED_ACTION_QUIET, SIGBUS, false},  // cleared through sysmips
      {words[0], true, UNALIGNED_ACTION_SHOW, 0, true},
      {words[1], true, UNALIGNED_ACTION_QUIET, SIGBUS, false},
      {words[2], true, UNALIGNED_ACTION_QUIET, SIGBUS, false},
      {words[3], true, UNALIGNED_ACTION_QUIET, SIGBUS, false},
      {0xdc820000, true, UNALIGNED_ACTION_QUIET, SIGILL, false},  // ld $2, 0($4)
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    SCOPED_TRACE(i);
    const auto &c = cases[i];
    put_text32(BASE, c.insn);
    if (c.fixade)
      set_thread_flag(TIF_FIXADE);
    else
      clear_thread_flag(TIF_FIXADE);
    unaligned_action = c.action;
    last_signal = registers_shown = 0;
    regs.cp0_epc = BASE;
    regs.cp0_badvaddr = addr;
    regs.regs[2] = 0x5555;
    do_ade(&regs);
    EXPECT_EQ(last_signal, c.sig);
    EXPECT_EQ(registers_shown != 0, c.shown);
    EXPECT_EQ(regs.cp0_epc, c.sig ? BASE : BASE + 4);
    if (c.sig) {
      EXPECT_EQ(regs.regs[2], 0x5555u);
    }
  }
  // A misaligned instruction fetch is a bus error at once.
  regs.cp0_epc = regs.cp0_badvaddr = BASE + 2;
  last_signal = 0;
  do_ade(&regs);
  EXPECT_EQ(last_signal, SIGBUS);
}

TEST_F(EmulateTest, CoprocessorTwoAccessesGoToTheChain) {
  alignas(8) u8 data[8] = {};
  set_thread_flag(TIF_FIXADE);
  const u32 lwc2 = 0xc8820000, sdc2 = 0xf8820000;  // lwc2 $2, 0($4); sdc2 $2, 0($4)
  put_text32(BASE, lwc2);
  regs.cp0_epc = BASE;
  regs.cp0_badvaddr = reinterpret_cast<unsigned long>(data + 1);
  do_ade(&regs);
  EXPECT_EQ(cu2_action, 1);
  put_text32(BASE, sdc2);
  do_ade(&regs);
  EXPECT_EQ(cu2_action, 4);
  EXPECT_EQ(unaligned_instructions, 2u);
}

TEST_F(EmulateTest, KernelModeFailuresOops) {
  alignas(8) u8 data[8] = {};
  regs.cp0_status = 0;  // kernel mode
  unaligned_action = UNALIGNED_ACTION_SIGNAL;
  put_text32(BASE, 0x8c820000);  // lw $2, 0($4)
  regs.cp0_epc = BASE;
  regs.cp0_badvaddr = reinterpret_cast<unsigned long>(data + 1);
  if (setjmp(die_jump) == 0)
    do_ade(&regs);
  EXPECT_EQ(die_calls, 1);
  EXPECT_EQ(signals_sent, 0);
}

TEST_F(EmulateTest, Mips16eLoadsAndStores) {
  alignas(8) u8 data[8] = {0, 0xaa, 0xbb, 0xcc, 0xdd};
  set_thread_flag(TIF_FIXADE);
  regs.cp0_badvaddr = reinterpret_cast<unsigned long>(data + 1);
  // LW ry=$2 (field 2), plain: two bytes on.
  text[BASE] = 0x9840 | (0 << 8);  // lw $2, 0($16): op 19, rx 0, ry 2
  regs.cp0_epc = BASE + 1;
  do_ade(&regs);
  EXPECT_EQ(regs.regs[2], 0xaabbccddu);
  EXPECT_EQ(regs.cp0_epc, BASE + 1 + 2);
  // The same load extended: four bytes on.
  text[BASE] = 0xf000;
  text[BASE + 2] = 0x9840;
  regs.cp0_epc = BASE + 1;
  do_ade(&regs);
  EXPECT_EQ(regs.cp0_epc, BASE + 1 + 4);
  // SWRASP (I8, function 2) stores ra.
  text[BASE] = 0x6200;
  regs.regs[31] = 0x01020304;
  regs.cp0_epc = BASE + 1;
  do_ade(&regs);
  EXPECT_EQ(be32(data + 1), 0x01020304u);
  // LD (I64 function 0) is illegal: SIGILL, epc unchanged.
  text[BASE] = 0xf800;
  regs.cp0_epc = BASE + 1;
  do_ade(&regs);
  EXPECT_EQ(last_signal, SIGILL);
  EXPECT_EQ(regs.cp0_epc, BASE + 1);
  EXPECT_EQ(unaligned_instructions, 3u);
}

// ---------------------------------------------------------------- prologue analysis

TEST_F(EmulateTest, PrologueAnalysis) {
  struct {
    const char *src;
    int result, frame_size, pc_offset;
  } const cases[] = {
      {"addiu $sp, $sp, -32\n sw $ra, 28($sp)\n", 0, 32, 7},
      // A leaf: a frame, a return jump, no save.
      {"addiu $sp, $sp, -16\n sw $16, 0($sp)\n jr $ra\n addiu $sp, $sp, 16\n", 1, 16, -1},
      // The save in the delay slot of the first jump still counts.
      {"addiu $sp, $sp, -24\n jal 0x100\n sw $ra, 20($sp)\n", 0, 24, 5},
      // No frame at all in 128 instructions.
      {"nop\n", 1, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.src);
    auto words = host::assemble_mips(c.src);
    words.resize(128, 0);
    mips_frame_info info = {.func = 0x80001001, .func_size = 0, .frame_size = 0, .pc_offset = 0};
    EXPECT_EQ(get_frame_info(&info, words.data()), c.result);
    EXPECT_EQ(info.func, 0x80001000u);
    EXPECT_EQ(info.frame_size, c.frame_size);
    EXPECT_EQ(info.pc_offset, c.pc_offset);
  }
  mips_frame_info none = {};
  EXPECT_EQ(get_frame_info(&none, nullptr), -1);
}

}  // namespace

}  // namespace zavik

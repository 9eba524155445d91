// Processor behaviour: exceptions and delay slots, the TLB paths, count/compare,
// interrupt masking and wait, bus errors, decoded-code coherence, and the UART.
#include "emu_test_util.h"
#include "machine.h"
#include "uart.h"

namespace zemu::test {
namespace {

// Runs short assembled guest programs on an emulated core, by single steps or through the block
// run loop, and compares ExcCode, EPC, PC and registers with the values the architecture
// prescribes. Taking an exception leaves EXL set, so tests that raise several in turn rewrite
// status between them, and each direct write of status is followed by update_mode before the next
// instruction. The TLB tests install their page pairs with a shared helper, and the chaining test
// compares two runs of one program. The UART tests need no core: their fixture is itself the
// device's clock and event queue, so time moves only when a test advances it.
class CpuBehaviour : public CpuFixture {};

// The first step runs the branch alone and the second its delay slot, where the load from address
// 2 is misaligned. EPC must name the branch, since returning to the slot itself would lose the
// jump.
TEST_F(CpuBehaviour, FaultInDelaySlotPointsEpcAtTheBranch) {
  load_code("beq $0, $0, 1f\n lw $2, 2($0)\n nop\n1: nop\n");
  cpu.step();
  cpu.step();
  // ExcCode occupies bits 6 to 2 of Cause. Shifting and masking keeps BD in bit 31 and the pending
  // interrupt bits out of the comparison.
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_ADEL));
  EXPECT_EQ(cpu.epc, kCode);
  EXPECT_TRUE(cpu.cause & ca::BD);
  EXPECT_EQ(cpu.badvaddr, 2u);
  EXPECT_EQ(cpu.pc, 0x80000180u);
  EXPECT_TRUE(cpu.status & st::EXL);
}

TEST_F(CpuBehaviour, FaultInDelaySlotInsideABlockIsPrecise) {
  // Same in block mode: the run loop, not single steps.
  load_code("addiu $3, $0, 1\n bne $0, $3, 1f\n sw $3, 1($0)\n nop\n1: nop\n");
  // Ten cycles are more than the block needs, so the fault comes in the middle of a run. The PC is
  // not checked, because execution may go on from the vector; EPC kCode + 4 is the bne, and r3 = 1
  // shows that the instruction before it completed.
  cpu.run(cpu.cycles + 10);
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_ADES));
  EXPECT_EQ(cpu.epc, kCode + 4);
  EXPECT_TRUE(cpu.cause & ca::BD);
  EXPECT_EQ(cpu.r[3], 1u);
}

TEST_F(CpuBehaviour, RunStartingAtAMisalignedPcRaisesAddressError) {
  // The first address lies in unmapped user space and the second in kseg0. Both must give an
  // address error, so alignment has to be checked before translation; otherwise the first would
  // end as a TLB refill.
  for (u32 pc : {0x00000001u, 0x80010002u}) {
    SCOPED_TRACE(pc);
    cpu.status = st::CU0;
    cpu.update_mode();
    cpu.pc = pc;
    cpu.run(cpu.cycles + 1);
    EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_ADEL));
    EXPECT_EQ(cpu.epc, pc);
    EXPECT_EQ(cpu.badvaddr, pc);
  }
}

TEST_F(CpuBehaviour, TrapsAndOverflowRaiseTheirCodes) {
  struct {
    const char* text;
    u32 code;
  } cases[] = {{"syscall", EXC_SYS}, {"break", EXC_BP}, {"teq $0, $0", EXC_TR},
               {"add $2, $1, $1", EXC_OV}, {"mfc1 $2, $f0", EXC_CPU}, {".word 0xfc000000", EXC_RI}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This clears the EXL left by the previous case, without which EPC would keep its old value.
    // It also leaves CU1 clear, which is what makes mfc1 raise the coprocessor exception.
    cpu.status = st::CU0;
    cpu.update_mode();
    // Adding 0x7FFFFFFF to itself gives 0xFFFFFFFE, which overflows as a signed sum, so add must
    // trap and leave r2 alone.
    cpu.r[1] = 0x7FFFFFFF;
    cpu.r[2] = 0x1234;
    load_code(c.text);
    cpu.step();
    EXPECT_EQ((cpu.cause >> 2) & 31, c.code);
    EXPECT_EQ(cpu.epc, kCode);
    EXPECT_EQ(cpu.r[2], 0x1234u) << "no result written";
  }
}

TEST_F(CpuBehaviour, RdhwrIsGatedByHwrenaInUserMode) {
  load(0x00001000, assemble("rdhwr $3, $2\n rdhwr $4, $29\n"));
  // User mode with kuseg mapped 1:1 through a wired TLB entry.
  cpu.entryhi = 0;
  // The frame number starts at bit 6, the cache attribute 3 sits in bits 5 to 3, and 7 sets dirty,
  // valid and global. The PC 0x1000 falls in the odd page of the pair, so entrylo1 with frame 1
  // takes it to physical 0x1000, where the code was loaded.
  cpu.entrylo0 = (0u << 6) | (3 << 3) | 7;
  cpu.entrylo1 = (1u << 6) | (3 << 3) | 7;
  cpu.pagemask = 0;
  cpu.tlb_write(0);
  cpu.status = 0x10;  // user
  cpu.update_mode();
  cpu.hwrena = 0;
  cpu.pc = 0x1000;
  cpu.step();
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_RI)) << "cycle counter not enabled";
  // The exception set EXL, which means kernel mode, where HWREna does not gate rdhwr. Status must
  // be put back to test user mode again.
  cpu.status = 0x10;
  cpu.update_mode();
  // Bits 0 to 3 enable hardware registers 0 to 3, so the read of register 2 now completes.
  cpu.hwrena = 0xF;
  cpu.pc = 0x1000;
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x1004u);
  cpu.step();  // rdhwr $29: no user-local register on these cores
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_RI));
  EXPECT_EQ(cpu.epc, 0x1004u);
}

TEST_F(CpuBehaviour, EretClearsTheLinkBit) {
  load_code("ll $2, 0($1)\n eret\n");
  // The sc is placed where eret returns to, so no other instruction runs between them that could
  // clear the link. Had the store succeeded, the word would hold 5 and r3 would be 1.
  load(0x80000500, assemble("sc $3, 0($1)\n nop\n"));
  cpu.r[1] = 0x80020000;
  cpu.r[3] = 5;
  cpu.epc = 0x80000500;
  cpu.status |= st::EXL;
  cpu.step();
  EXPECT_TRUE(cpu.llbit);
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000500u);
  cpu.step();
  EXPECT_EQ(cpu.r[3], 0u) << "sc after eret fails";
  EXPECT_EQ(word(0x80020000), 0u);
}

class TlbPaths : public CpuFixture {
 protected:
  // Writes entry i as a pair of 4 KB pages. The mask drops bit 12 of va, which selects the even or
  // odd half, and the frame number goes in from bit 6: 0x30000 becomes 0x30 << 6 = 0xC00. In the
  // flags, 1 is global, 2 valid and 4 dirty. EntryHi is left holding this page and asid, so a
  // caller that needs another current ASID must set it afterwards.
  void map(unsigned i, u32 va, u32 pa0, u32 flags0, u32 pa1, u32 flags1, u8 asid = 0) {
    cpu.entryhi = (va & 0xFFFFE000u) | asid;
    cpu.entrylo0 = ((pa0 >> 12) << 6) | flags0;
    cpu.entrylo1 = ((pa1 >> 12) << 6) | flags1;
    cpu.pagemask = 0;
    cpu.tlb_write(i);
  }
};

TEST_F(TlbPaths, RefillInvalidAndModifiedTakeTheirVectors) {
  load_code("lw $2, 0($1)\n");
  cpu.r[1] = 0x00402468;
  cpu.entryhi = 0x05;  // ASID 5
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000000u) << "refill vector with EXL clear";
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_TLBL));
  EXPECT_EQ(cpu.badvaddr, 0x00402468u);
  // Context takes bits 31 to 13 of the address into bits 22 to 4, hence the shift by 9. Here
  // 0x00402468 >> 9 is 0x2012, and the mask leaves 0x2010, the page pair number 0x201 times 16.
  EXPECT_EQ(cpu.context & 0x007FFFF0u, (0x00402468u >> 9) & 0x007FFFF0u);
  EXPECT_EQ(cpu.entryhi, 0x00402000u | 5) << "VPN2 loaded, ASID kept";

  // A miss while EXL is set goes to the general vector.
  cpu.pc = kCode;
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000180u);
  EXPECT_EQ(cpu.epc, kCode) << "EPC not overwritten at exception level";

  // Matching but invalid: general vector, TLBL.
  cpu.status = st::CU0;
  cpu.update_mode();
  // Only the even half is invalid. The address has bit 12 clear, so picking the wrong half would
  // find a valid page and the load would succeed.
  map(3, 0x00402000, 0x30000, 0, 0x31000, (3 << 3) | 2, 5);
  cpu.entryhi = 5;
  cpu.pc = kCode;
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000180u);
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_TLBL));

  // Valid, not dirty: loads work, stores raise Mod.
  cpu.status = st::CU0;
  cpu.update_mode();
  map(3, 0x00402000, 0x30000, (3 << 3) | 2, 0x31000, (3 << 3) | 2, 5);
  cpu.entryhi = 5;
  // The even page starts at 0x30000 and the offset within the page is 0x468, so the load must read
  // physical 0x30468.
  store_be32(bus.ram_ptr(0x30468), 0xCAFE);
  cpu.pc = kCode;
  cpu.step();
  EXPECT_EQ(cpu.r[2], 0xCAFEu);
  load_code("sw $2, 0($1)\n");
  cpu.step();
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_MOD));
  EXPECT_EQ(cpu.pc, 0x80000180u);

  // Another ASID does not match a non-global entry.
  cpu.status = st::CU0;
  cpu.update_mode();
  // Entry 3 was written with ASID 5 and its global bit clear. With ASID 6 current it no longer
  // matches, which makes this a refill and not an invalid entry.
  cpu.write_cp0(cp0::ENTRYHI, 6, cpu.cycles);
  load_code("lw $2, 0($1)\n");
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000000u);
}

TEST_F(TlbPaths, SoftFrontFollowsTlbRewritesAndAsidChanges) {
  // Block-mode loads through the software front must see a remapped page.
  load_code("lw $2, 0($1)\n lw $3, 0($1)\n nop\n");
  store_be32(bus.ram_ptr(0x40000), 0x1111);
  store_be32(bus.ram_ptr(0x50000), 0x2222);
  map(0, 0x00600000, 0x40000, (3 << 3) | 6, 0x41000, 0);
  cpu.r[1] = 0x00600000;
  // Two cycles cover just the two loads. Both use one address, so the second can be served by a
  // translation the first left behind.
  cpu.run(cpu.cycles + 2);
  EXPECT_EQ(cpu.r[2], 0x1111u);
  // The same entry and virtual page now point to another frame. A translation kept from the first
  // run would still return 0x1111.
  map(0, 0x00600000, 0x50000, (3 << 3) | 6, 0x51000, 0);
  cpu.pc = kCode;
  cpu.run(cpu.cycles + 2);
  EXPECT_EQ(cpu.r[2], 0x2222u);
  // Flags 6 leave the global bit clear, so the entry, written for ASID 0, must stop matching under
  // ASID 7.
  cpu.write_cp0(cp0::ENTRYHI, 7, cpu.cycles);  // another address space
  cpu.pc = kCode;
  // A budget of one cycle ends the run at the fault, while the PC still shows the refill vector.
  cpu.run(cpu.cycles + 1);
  EXPECT_EQ(cpu.pc, 0x80000000u) << "stale translation of ASID 0 not used";
}

TEST_F(TlbPaths, FetchesFollowAsidChanges) {
  // One virtual code page, a different program in each address space.
  load(0x80040000, assemble("addiu $2, $0, 1\n syscall\n"));
  load(0x80050000, assemble("addiu $2, $0, 2\n syscall\n"));
  map(0, 0x00400000, 0x40000, (3 << 3) | 2, 0x41000, 0, 1);
  map(1, 0x00400000, 0x50000, (3 << 3) | 2, 0x51000, 0, 2);
  // Both entries cover the same virtual page but are not global and differ in ASID, so only one
  // matches at a time. Coming back to 1 after 2 checks that the code decoded for the second
  // program is not reused for the first.
  for (u32 asid : {1u, 2u, 1u}) {
    SCOPED_TRACE(asid);
    cpu.status = st::CU0;
    cpu.update_mode();
    cpu.write_cp0(cp0::ENTRYHI, asid, cpu.cycles);
    cpu.pc = 0x00400000;
    cpu.run(cpu.cycles + 2);
    EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_SYS));
    EXPECT_EQ(cpu.r[2], asid) << "the code of the current address space ran";
  }
}

TEST_F(TlbPaths, UnalignedPiecesFaultAsLoadsOrStoresAtTheirOwnAddress) {
  // 0x00600000 is unmapped; 0x00700000 is valid but clean.
  map(0, 0x00700000, 0x40000, (3 << 3) | 2, 0x41000, (3 << 3) | 2);
  // These instructions accept any byte address, so misalignment is no error here. BadVAddr must
  // hold the exact byte, 0x00600001 and not the word 0x00600000 that contains it.
  struct {
    const char* text;
    u32 va;
    u32 code;
  } cases[] = {{"lwl $2, 0($1)", 0x00600001, EXC_TLBL}, {"lwr $2, 0($1)", 0x00600002, EXC_TLBL},
               {"swl $2, 0($1)", 0x00600001, EXC_TLBS}, {"swr $2, 0($1)", 0x00600003, EXC_TLBS},
               {"swl $2, 0($1)", 0x00700002, EXC_MOD}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    cpu.status = st::CU0;
    cpu.update_mode();
    load_code(c.text);
    cpu.r[1] = c.va;
    cpu.step();
    EXPECT_EQ((cpu.cause >> 2) & 31, c.code);
    EXPECT_EQ(cpu.badvaddr, c.va);
  }
}

TEST_F(TlbPaths, DuplicateEntriesRaiseMachineCheck) {
  map(0, 0x00600000, 0x40000, 6, 0x41000, 6);
  cpu.entryhi = 0x00600000;
  load_code("tlbwi\n");
  // tlbwi takes its contents from EntryHi and EntryLo as map left them, so writing entry 1 would
  // give a second match for the page that entry 0 already covers.
  cpu.index = 1;
  cpu.step();
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_MCHECK));
  EXPECT_TRUE(cpu.status & st::TS);
}

TEST_F(CpuBehaviour, InstructionWatchSetInABlockStopsTheNextFetch) {
  // Register 18 is WatchLo0, so the watch is armed by the first instruction of a block that may
  // already be decoded. Watches match whole doublewords: the addiu at kCode + 4 lies in the one
  // before and must still run, while the one at kCode + 8 must not.
  load_code("mtc0 $1, $18, 0\n addiu $2, $0, 5\n addiu $3, $0, 6\n nop\n");
  cpu.write_cp0(cp0::WATCHHI0, 0x40000000u, cpu.cycles);  // WatchHi0.G: any ASID
  cpu.r[1] = (kCode + 8) | 4;                            // WatchLo0: fetch of kCode + 8
  cpu.r[3] = 0;
  for (int slice = 0; slice < 2; ++slice)  // as the machine's run loop calls it
    cpu.run(cpu.cycles + 50);
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_WATCH));
  EXPECT_EQ(cpu.epc, kCode + 8);
  EXPECT_EQ(cpu.r[2], 5u);
  EXPECT_EQ(cpu.r[3], 0u) << "the watched instruction did not run";
}

TEST_F(CpuBehaviour, DataWatchComesBeforeTheAddressError) {
  load_code("lw $2, 1($1)\n");
  // The load address is 0x80020001, which is misaligned and also inside the watched doubleword.
  // Both exceptions apply, so the code reported shows which has priority.
  cpu.r[1] = 0x80020000;
  cpu.write_cp0(cp0::WATCHHI2, 0x40000000u, cpu.cycles);
  cpu.write_cp0(cp0::WATCHLO2, 0x80020000u | 2, cpu.cycles);  // WatchLo2: loads of that doubleword
  cpu.step();
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_WATCH));
  EXPECT_EQ(cpu.read_cp0(cp0::WATCHHI2, cpu.cycles) & 7, 2u) << "WatchHi names the load";
}

TEST_F(CpuBehaviour, CountRunsAtHalfClockAndCompareRaisesIp7) {
  cpu.write_cp0(cp0::COUNT, 100, cpu.cycles);
  u64 t0 = cpu.cycles;
  // Count moves once every two cycles, so 10 cycles add 5 to the 100 written.
  EXPECT_EQ(cpu.count_at(t0 + 10), 105u);
  cpu.write_cp0(cp0::COMPARE, 150, t0);
  // Compare is 50 counts ahead, which is 100 cycles. At t0 + 99 Count still reads 149, and at t0 +
  // 100 it reaches 150.
  EXPECT_EQ(cpu.timer_deadline(), t0 + 100);
  cpu.update_timer(t0 + 99);
  EXPECT_FALSE(cpu.read_cp0(cp0::CAUSE, t0 + 99) & ca::TI);
  EXPECT_TRUE(cpu.read_cp0(cp0::CAUSE, t0 + 100) & ca::TI);
  EXPECT_TRUE(cpu.read_cp0(cp0::CAUSE, t0 + 100) & 0x8000u) << "IP7";
  // At t0 + 120 Count is 160, and so is the new Compare. The write clears TI, and the next match
  // comes only after Count wraps through 32 bits; a test for Count at or above Compare would fire
  // again before t0 + 200.
  cpu.write_cp0(cp0::COMPARE, cpu.count_at(t0 + 120), t0 + 120);  // acknowledge with Compare = Count
  EXPECT_FALSE(cpu.read_cp0(cp0::CAUSE, t0 + 200) & ca::TI) << "equal Compare does not re-fire at once";
}

TEST_F(CpuBehaviour, InterruptMaskingAndTheVectoredEntry) {
  load_code("nop\n nop\n nop\n nop\n");
  cpu.cause |= ca::IV;
  cpu.set_irq_line(3, true);
  cpu.status = st::CU0 | st::IE;  // IM3 clear
  cpu.update_mode();
  cpu.step();
  EXPECT_EQ(cpu.pc, kCode + 4) << "masked";
  cpu.status = st::CU0 | (1u << 11);  // IM3, IE clear
  cpu.update_mode();
  cpu.step();
  EXPECT_EQ(cpu.pc, kCode + 8) << "IE clear";
  cpu.status = st::CU0 | (1u << 11) | st::IE;
  cpu.update_mode();
  // The interrupt is taken in place of the nop at kCode + 8, so EPC names that nop and the PC is
  // still at the first handler address.
  cpu.step();
  EXPECT_EQ(cpu.pc, 0x80000200u) << "Cause.IV: interrupt vector at +0x200";
  EXPECT_EQ(cpu.epc, kCode + 8);
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_INT));
}

TEST_F(CpuBehaviour, WaitSleepsUntilAnUnmaskedInterruptEvenWithIeClear) {
  load_code("wait\n addiu $2, $0, 7\n nop\n");
  cpu.status = st::CU0 | (1u << 15);  // IM7, IE clear
  cpu.update_mode();
  cpu.write_cp0(cp0::COUNT, 0, cpu.cycles);
  cpu.write_cp0(cp0::COMPARE, 50, cpu.cycles);
  // The timer is due after 100 cycles, well within the budget of 1000, yet run returns at the
  // wait. Skipping the idle time is the caller's work: it moves cycles to the deadline and
  // evaluates the timer before it runs the core again.
  EXPECT_EQ(cpu.run(cpu.cycles + 1000), StopReason::Wait);
  EXPECT_TRUE(cpu.waiting);
  EXPECT_EQ(cpu.pc, kCode + 4);
  cpu.cycles = cpu.timer_deadline();  // idle until the timer fires
  cpu.update_timer(cpu.cycles);
  cpu.run(cpu.cycles + 1);
  EXPECT_FALSE(cpu.waiting);
  EXPECT_EQ(cpu.r[2], 7u) << "woken without taking the masked-by-IE interrupt";
}

TEST_F(CpuBehaviour, UnmappedPhysicalAddressIsABusErrorNamingTheAddress) {
  u32 seen_pa = 0, seen_pc = 0;
  cpu.bus_error_hook = [&](Cpu&, u32 pa, u32, Access, unsigned, u32 pc) {
    seen_pa = pa;
    seen_pc = pc;
  };
  load_code("lw $2, 0($1)\n");
  // This is a kseg1 address, which needs no TLB entry: dropping the top three bits gives physical
  // 0x1C000000. The hook must receive that address and not the virtual one.
  cpu.r[1] = 0xBC000000;
  cpu.step();
  EXPECT_EQ(seen_pa, 0x1C000000u);
  EXPECT_EQ(seen_pc, kCode);
  EXPECT_EQ((cpu.cause >> 2) & 31, u32(EXC_DBE));
}

TEST_F(CpuBehaviour, StoresIntoDecodedCodeAreSeenByTheNextExecution) {
  // The second instruction is rewritten by the first one, within one block.
  auto patch = assemble("addiu $2, $0, 2\n");
  load_code("sw $3, 4($1)\n addiu $2, $0, 1\n nop\n nop\n");
  cpu.r[1] = kCode;
  // The store at kCode + 4 replaces the next instruction with this word. If the copy decoded
  // earlier ran instead, r2 would be 1.
  cpu.r[3] = patch[0];
  cpu.run(cpu.cycles + 2);
  EXPECT_EQ(cpu.r[2], 2u);
}

// Blocks that run through go on into the next block without the run loop,
// unless the loop is watching every block (a profile): the timer's
// interrupts must land at the same instructions either way. The loop crosses
// a page and reads Cause, which sets the timer's bit inside a block when the
// run's deadline did not stop at the timer (a caller that leaves it out); the
// handler records each interrupt's EPC.
TEST(BlockChain, InterruptsLandAtTheSameInstructionsAsThroughTheRunLoop) {
  // The loop starts 16 bytes before the page boundary at 0x80011000, so its body lies on two
  // pages.
  constexpr u32 kLoop = 0x80010FF0, kRecords = 0x80080000;
  auto body = assemble(
      "1: addiu $2, $2, 1\n andi $3, $2, 7\n beq $3, $0, 2f\n addu $4, $4, $2\n"
      " xor $5, $5, $4\n mfc0 $6, $13\n 2: bne $2, $9, 1b\n nop\n 3: b 3b\n nop\n");
  // Register 14 is EPC, 9 is Count and 11 is Compare. Writing Count + 23 to Compare both
  // acknowledges the interrupt and arms the next one 46 cycles later; without it the handler would
  // be entered again right after eret.
  auto handler = assemble(
      "mfc0 $26, $14\n sw $26, 0($27)\n addiu $27, $27, 4\n mfc0 $26, $9\n addiu $26, $26, 23\n"
      " mtc0 $26, $11\n eret\n");
  ASSERT_FALSE(body.empty());
  ASSERT_FALSE(handler.empty());
  struct Run {
    Bus bus{1u << 20};
    Cpu cpu{kCpu74Kc, bus};
    std::unordered_map<u32, u64> profile;
  };
  auto run = [&](Run& r, bool watched, bool timer_deadline) {
    Cpu& c = r.cpu;
    for (auto [va, words] : {std::pair{kLoop, &body}, std::pair{0x80000180u, &handler}}) {
      for (size_t i = 0; i < words->size(); ++i)
        store_be32(r.bus.ram_ptr((va & 0x1FFFFFFFu) + u32(4 * i)), (*words)[i]);
      // The words were put into RAM behind the core's back, so it has to be told which range
      // changed.
      c.ram_written(va & 0x1FFFFFFFu, words->size() * 4);
    }
    if (watched)
      c.profile = &r.profile;
    c.status = st::CU0 | st::IE | (1u << 15);  // IM7
    c.update_mode();
    c.write_cp0(cp0::COUNT, 0, c.cycles);
    c.write_cp0(cp0::COMPARE, 23, c.cycles);
    // The bound is too high to be reached in 40000 cycles, so the loop is still counting when the
    // run ends.
    c.r[9] = 100000;
    c.r[27] = kRecords;
    c.pc = kLoop;
    // In slices as the board's loop runs it: to the timer's deadline, with
    // the timer evaluated between slices; or in slices of 1000 cycles.
    while (c.cycles < 40000) {
      c.update_timer(c.cycles);
      c.run(timer_deadline ? std::min<u64>(40000, c.timer_deadline()) : c.cycles + 1000);
    }
  };
  for (bool timer_deadline : {true, false}) {
    SCOPED_TRACE(timer_deadline ? "slices end at the timer" : "slices of 1000 cycles");
    Run chained, watched;
    run(chained, false, timer_deadline);
    run(watched, true, timer_deadline);
    const Cpu &a = chained.cpu, &b = watched.cpu;
    // Each record is 4 bytes, so this asks for more than 100 interrupts. Without it, two runs that
    // took none would compare equal.
    ASSERT_GT(a.r[27] - kRecords, 4u * 100) << "interrupts taken";
    EXPECT_EQ(a.r[27], b.r[27]);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.retired, b.retired);
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.r[2], b.r[2]);
    EXPECT_EQ(a.r[5], b.r[5]);
    EXPECT_EQ(0, std::memcmp(chained.bus.ram_ptr(kRecords & 0x1FFFFFFFu),
                             watched.bus.ram_ptr(kRecords & 0x1FFFFFFFu), a.r[27] - kRecords))
        << "the EPC of every interrupt";
  }
}

// ------------------------------------------------------------------ UART

struct UartFixture : ::testing::Test, DeviceContext {
  u64 t = 0;
  EventQueue ev;
  BufferSerial line;
  struct Level : IrqLine {
    bool v = false;
    void set(bool l) override { v = l; }
  } irq;
  std::unique_ptr<Uart16550> u;
  void SetUp() override {
    // The UART clock of 40 MHz against 560 MHz for the processor makes 14 cycles per UART clock.
    u = std::make_unique<Uart16550>(*this, &line, 40000000);
    u->set_irq(&irq);
  }
  u64 now() override { return t; }
  u64 cpu_hz() const override { return 560000000; }
  u64 schedule(u64 when, EventQueue::Fn fn) override { return ev.schedule(when, std::move(fn)); }
  void cancel(u64 e) override { ev.cancel(e); }
  void note_progress() override {}
  void unmodelled(const char*, u32, unsigned, bool, u32) override {}
  // The clock moves first, so callbacks run by run_due see the new time from now, not the time
  // they were due.
  void advance(u64 cycles) {
    t += cycles;
    ev.run_due(t);
  }
  // Registers are spaced four bytes apart, so index 5, the line status, is read at offset 0x14.
  u8 rd(unsigned idx) { return u8(u->mmio_read(idx * 4, 4)); }
  void wr(unsigned idx, u8 v) { u->mmio_write(idx * 4, 4, v); }
};

TEST_F(UartFixture, RegistersAnswerTheProbeOfA16550A) {
  wr(1, 0x00);
  EXPECT_EQ(rd(1) & 0x0F, 0);
  wr(1, 0xFF);
  EXPECT_EQ(rd(1), 0x0F) << "IER low nibble writable, 0x40 not";
  wr(1, 0);
  // 0x1A is loopback (0x10) with OUT2 (0x08) and RTS (0x02). They come back in the modem status as
  // DCD (0x80) and CTS (0x10), together 0x90.
  wr(4, 0x1A);
  EXPECT_EQ(rd(6) & 0xF0, 0x90) << "loopback maps RTS and OUT2 to CTS and DCD";
  wr(4, 0);
  wr(3, 0xBF);
  wr(2, 0);
  wr(3, 0);
  // Index 2 is the FIFO control register when written and the interrupt identification register
  // when read.
  wr(2, 0x01);
  EXPECT_EQ(rd(2) >> 6, 3) << "FIFO enabled: IIR top bits set";
  EXPECT_NE(rd(5), 0xFF);
}

TEST_F(UartFixture, ThreInterruptIsReassertedWhenReenabled) {
  // The transmitter is empty from the start, so enabling its interrupt raises the line without a
  // byte having been sent.
  wr(1, 0x02);
  EXPECT_TRUE(irq.v);
  EXPECT_EQ(rd(2) & 0x0F, 0x02);
  EXPECT_FALSE(irq.v) << "reading IIR cleared it";
  wr(1, 0);
  wr(1, 0x02);
  EXPECT_EQ(rd(2) & 0x0F, 0x02) << "re-asserted";
}

TEST_F(UartFixture, TransmitTakesCharacterTimeAndLoopbackStaysOffTheLine) {
  // Bit 7 turns indexes 0 and 1 into the divisor latch, here 22, and the low bits choose 8 data
  // bits. It must be cleared again before 'A' is written, or the byte would change the divisor
  // instead of being sent.
  wr(3, 0x83);
  wr(0, 22);
  wr(1, 0);
  wr(3, 0x03);
  wr(0, 'A');
  EXPECT_FALSE(rd(5) & 0x40) << "shifting";
  advance(2000);
  EXPECT_FALSE(rd(5) & 0x40);
  advance(60000);  // 10 bits at 40 MHz / 16 / 22 is about 49 k cycles at 560 MHz
  EXPECT_TRUE(rd(5) & 0x40);
  EXPECT_EQ(line.out, "A");
  wr(4, 0x10);
  wr(0, 'B');
  advance(60000);
  EXPECT_EQ(line.out, "A") << "loopback never reaches the host";
  EXPECT_TRUE(rd(5) & 0x01);
  EXPECT_EQ(rd(0), 'B');
}

TEST_F(UartFixture, ReceivedBytesRaiseTheDataInterrupt) {
  line.in = "xy";
  u = std::make_unique<Uart16550>(*this, &line, 40000000);
  // The interrupt line belongs to the UART object, so the new one must be connected again.
  u->set_irq(&irq);
  wr(1, 0x01);
  advance(600000000 / 100);
  EXPECT_TRUE(irq.v);
  EXPECT_EQ(rd(0), 'x');
  advance(600000000 / 100);
  EXPECT_EQ(rd(0), 'y');
  EXPECT_FALSE(irq.v);
}

// The DSP extension's state on the 74Kc: accumulators ac1-ac3 through moves
// and multiplies with an ac field (ac0 stays hi/lo), and DSPControl's fields
// by rddsp/wrdsp mask. The expected values are those the host's processor
// emulator gives for the same sequence.
TEST_F(CpuBehaviour, DspAccumulatorsAndControlKeepTheirOwnState) {
    cpu.status = st::CU0 | st::MX;
  cpu.update_mode();
  // The factors are -2 and 7, so signed and unsigned products differ: -14 against 0x6FFFFFFF2. For
  // ac2, 0x11111111 + 0xfffffff2 leaves 0x11111103 with a carry, and the high word becomes
  // 0x22222222 + 6 + 1 = 0x22222229.
  load_code(".set dspr2\n"
      "li $1, 0x11111111\n"
      "li $2, 0x22222222\n"
      "li $4, 0xfffffffe\n"
      "li $5, 7\n"
      "mthi $1, $ac1\n"
      "mtlo $2, $ac1\n"
      "mthi $2, $ac2\n"
      "mtlo $1, $ac2\n"
      "mthi $0, $ac3\n"
      "mtlo $0, $ac3\n"
      "madd $ac1, $4, $5\n"
      "maddu $ac2, $4, $5\n"
      "msub $ac3, $4, $5\n"
      "mult $ac0, $5, $5\n"
      "mfhi $8, $ac1\n"
      "mflo $9, $ac1\n"
      "mfhi $10, $ac2\n"
      "mflo $11, $ac2\n"
      "mfhi $12, $ac3\n"
      "mflo $13, $ac3\n"
      "mfhi $14\n"
      "mflo $15\n"
      "multu $ac3, $4, $5\n"
      "mfhi $16, $ac3\n"
      "mflo $17, $ac3\n"
      "msubu $ac3, $5, $5\n"
      "mfhi $18, $ac3\n"
      "mflo $19, $ac3\n"
      "mult $ac2, $4, $4\n"
      "mfhi $20, $ac2\n"
      "mflo $21, $ac2\n"
      "li $6, 0xfffffff5\n"
      "wrdsp $6, 0x0b\n"
      "rddsp $22, 0x3f\n"
      "wrdsp $0, 0x01\n"
      "rddsp $23, 0x3f\n"
      "rddsp $24, 0x08\n"
      "nop\n");
  run_to(kCode + 4 * 43);
  ASSERT_EQ(cpu.pc, kCode + 4 * 43) << "no exception on the way";
  // The last three values are DSPControl. Mask 0x0b writes bits 0 to 5, 7 to 12 and 16 to 23, so
  // 0xfffffff5 is kept as 0x00ff1fb5; writing zero under mask 0x01 clears only bits 0 to 5, and
  // reading under 0x08 returns only bits 16 to 23.
  const u32 want[] = {0x11111111, 0x22222214, 0x22222229, 0x11111103, 0, 0xe, 0, 0x31, 6,
                      0xfffffff2, 6, 0xffffffc1, 0, 4, 0x00ff1fb5, 0x00ff1f80, 0x00ff0000};
  for (unsigned i = 0; i < std::size(want); ++i)
    EXPECT_EQ(cpu.r[8 + i], want[i]) << "register " << 8 + i;
}

// Without the extension (24Kc) every DSP instruction is reserved, and MX
// cannot be set; with it, MX clear gives the DSP-disabled exception. The
// plain hi/lo moves run on both.
TEST(DspGating, ReservedWithoutTheExtensionDisabledWithoutMx) {
  struct {
    const CpuProfile *prof;
    u32 status;
    u32 code;  // 0: runs
  } cores[] = {{&kCpu24Kc, st::CU0 | st::MX, EXC_RI}, {&kCpu74Kc, st::CU0, EXC_DSPDIS},
               {&kCpu74Kc, st::CU0 | st::MX, 0}};
  // The last two are plain moves of ac0: they run on every core.
  const char *insns[] = {"mfhi $2, $ac1", "mflo $2, $ac3", "mthi $1, $ac2", "mtlo $1, $ac1", "mult $ac1, $1, $1",
                         "multu $ac2, $1, $1", "madd $ac3, $1, $1", "maddu $ac1, $1, $1", "msub $ac2, $1, $1",
                         "msubu $ac3, $1, $1", "rddsp $2, 0x3f", "wrdsp $1, 0x3f", "mfhi $2", "mtlo $1"};
  std::string src = ".set dspr2\n";
  for (const char *t : insns)
    src += std::string(t) + "\n";
  auto words = assemble(src);
  // Each line must assemble to exactly one word, because words[i] is paired with insns[i] below.
  ASSERT_EQ(words.size(), std::size(insns));
  for (auto &core : cores) {
    Bus bus{1u << 20};
    Cpu cpu{*core.prof, bus};
    cpu.write_cp0(cp0::STATUS, core.status, cpu.cycles);
    bool dsp = core.prof->config3 & kConfig3Dsp;
    EXPECT_EQ(bool(cpu.read_cp0(cp0::CONFIG3, cpu.cycles) & kConfig3Dsp), dsp);
    EXPECT_EQ(bool(cpu.status & st::MX), dsp && (core.status & st::MX)) << core.prof->name;
    for (size_t i = 0; i < std::size(insns); ++i) {
      SCOPED_TRACE(std::string(core.prof->name) + ": " + insns[i]);
      store_be32(bus.ram_ptr(0x10000), words[i]);
      // Every round reuses the same address, so the core must drop what it decoded there before.
      cpu.ram_written(0x10000, 4);
      // A direct assignment bypasses the filtering that write_cp0 does, so MX has to be removed by
      // hand for the core without the extension.
      cpu.status = core.status & (dsp ? ~0u : ~st::MX);
      cpu.update_mode();
      cpu.cause = 0;
      cpu.r[1] = 3;
      cpu.r[2] = 0x1234;
      cpu.pc = CpuFixture::kCode;
      cpu.step();
      u32 code = i + 2 >= std::size(insns) ? 0 : core.code;
      if (code) {
        EXPECT_EQ((cpu.cause >> 2) & 31, code);
        EXPECT_EQ(cpu.epc, CpuFixture::kCode);
        EXPECT_EQ(cpu.r[2], 0x1234u) << "no result written";
      } else {
        EXPECT_EQ(cpu.pc, CpuFixture::kCode + 4) << "runs";
      }
    }
  }
}

}  // namespace
}  // namespace zemu::test

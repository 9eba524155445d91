// The SoC register blocks of start-up on every family's board: identification,
// bootstrap and clock tree, DDR flush handshake, device and full-chip reset,
// the MISC and cascade interrupt controllers, the watchdog and GPIO.
#include <map>

#include "emu_test_util.h"
#include "leds.h"
#include "flash/nand_board.h"
#include "soc/clocks.h"
#include "soc/ddr.h"
#include "soc/gpio.h"
#include "soc/gpio_wiring.h"
#include "soc/reset.h"

namespace zemu::test {
namespace {

constexpr u32 kRst = 0x18060000;
constexpr u32 kDdr = 0x18000000;
constexpr u32 kGpio = 0x18040000;
constexpr u32 kUart = 0x18020000;
constexpr u64 MHz = 1000000;

using SocBoard = TestBoard;

const char* const kPowerOff = "li $t9, 0xbd000000\n sw $zero, 0($t9)\n9: b 9b\n nop\n";

// ------------------------------------------------------------------ clocks

struct FamilyCase {
  const char* board;
  SocFamily soc;
  u32 revision_id;
  u32 bootstrap_reg;  // 0: none
  u32 bootstrap;      // as read at power-on (AR933x: with the WMAC busy bit)
  u64 cpu, ddr, ahb, ref, wdt, uart;
  const char* core;
};

// The rates each profile documents, against the clock rules applied to what
// the registers read through the bus.
const FamilyCase kFamilies[] = {
    {"generic-ar7161", SocFamily::AR71XX, 0xAA, 0, 0, 680 * MHz, 340 * MHz, 170 * MHz, 40 * MHz, 170 * MHz, 170 * MHz, "24Kc"},
    {"generic-ar7241", SocFamily::AR724X, 0x101, 0, 0, 400 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 200 * MHz, 200 * MHz, "24Kc"},
    {"generic-ar9132", SocFamily::AR913X, 0xB9, 0, 0, 400 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 200 * MHz, 200 * MHz, "24Kc"},
    {"generic-ar9331", SocFamily::AR933X, 0x1111, 0xAC, 0x10, 400 * MHz, 400 * MHz, 200 * MHz, 25 * MHz, 200 * MHz, 25 * MHz, "24Kc"},
    {"generic-ar9344", SocFamily::AR934X, 0x2124, 0xB0, 0x10, 560 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"generic-qca9533", SocFamily::QCA953X, 0x160, 0, 0, 650 * MHz, 400 * MHz, 200 * MHz, 25 * MHz, 25 * MHz, 25 * MHz, "24Kc"},
    {"generic-qca9558", SocFamily::QCA955X, 0x1130, 0xB0, 0x10, 720 * MHz, 600 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"generic-tp9343", SocFamily::TP9343, 0x150, 0xB0, 0, 750 * MHz, 400 * MHz, 250 * MHz, 25 * MHz, 25 * MHz, 25 * MHz, "74Kc"},
    {"generic-qca9563", SocFamily::QCA956X, 0x1150, 0xB0, 0, 775 * MHz, 650 * MHz, 258333333, 25 * MHz, 25 * MHz, 25 * MHz, "74Kc"},
    {"test-unknown-soc", SocFamily::AR934X, 0x1FF0, 0xB0, 0x10, 560 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"qvlyn", SocFamily::AR71XX, 0xAA, 0, 0, 680 * MHz, 340 * MHz, 170 * MHz, 40 * MHz, 170 * MHz, 170 * MHz, "24Kc"},
    {"qvlyn-f", SocFamily::AR71XX, 0xAA, 0, 0, 680 * MHz, 340 * MHz, 170 * MHz, 40 * MHz, 170 * MHz, 170 * MHz, "24Kc"},
    {"qvpim", SocFamily::AR724X, 0xC0, 0, 0, 400 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 200 * MHz, 200 * MHz, "24Kc"},
    {"qvsil", SocFamily::AR934X, 0x2124, 0xB0, 0x10, 560 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"qvfen-c", SocFamily::AR934X, 0x2124, 0xB0, 0x10, 560 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"qvkesa", SocFamily::QCA955X, 0x1130, 0xB0, 0x10, 720 * MHz, 600 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
    {"qvtama", SocFamily::AR934X, 0x2124, 0xB0, 0x10, 560 * MHz, 400 * MHz, 200 * MHz, 40 * MHz, 40 * MHz, 40 * MHz, "74Kc"},
};

TEST(SocFamilies, RevisionBootstrapAndPllRegistersGiveTheBoardsClocks) {
  ASSERT_EQ(board_profiles().size(), std::size(kFamilies)) << "every profile has its row";
  for (const auto& c : kFamilies) {
    SCOPED_TRACE(c.board);
    const BoardProfile* b = find_board(c.board);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->soc, c.soc);
    EXPECT_STREQ(b->cpu->name, c.core);
    EXPECT_EQ(b->ram_size & (b->ram_size - 1), 0u) << "RAM is a power of two";
    SocBoard sb(c.board);
    EXPECT_EQ(sb.rd(kRst + 0x90), c.revision_id);
    if (c.bootstrap_reg) {
      EXPECT_EQ(sb.rd(kRst + c.bootstrap_reg), c.bootstrap);
    }
    SocClocks k = soc_clocks(c.soc, [&](u32 pa) { return sb.rd(pa); });
    EXPECT_EQ(k.cpu, c.cpu);
    EXPECT_EQ(k.ddr, c.ddr);
    EXPECT_EQ(k.ahb, c.ahb);
    EXPECT_EQ(k.ref, c.ref);
    EXPECT_EQ(k.wdt, c.wdt);
    EXPECT_EQ(k.uart, c.uart);
    // Virtual time runs at the CPU clock and Count at half of it.
    EXPECT_EQ(sb.m.cpu_hz(), c.cpu);
    EXPECT_EQ(u64(sb.m.cpu.count_at(c.cpu) - sb.m.cpu.count_at(0)), c.cpu / 2);
  }
  const BoardProfile* d = find_board(default_board_name());
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "generic-ar9344");
  EXPECT_EQ(d->ram_size, 64u << 20);
}

// Clock rules on register values no profile carries; a rate of 0 is not checked.
TEST(SocFamilies, ClockRulesOnTheirEdgeCases) {
  struct Case {
    const char* what;
    SocFamily soc;
    std::map<u32, u32> regs;  // physical address -> value; others read 0
    u64 ref, cpu, ddr, ahb;
  } cases[] = {
      {"AR71xx: 40 MHz x 12, no dividers", SocFamily::AR71XX, {{0x18050000, 0x00000058}}, 0, 480 * MHz, 480 * MHz,
       240 * MHz},
      {"AR933x bypass: every clock is the 25 MHz reference",
       SocFamily::AR933X,
       {{0x180600AC, 0}, {0x18050000, 0x00818000}, {0x18050008, 0x00008004}},
       25 * MHz, 25 * MHz, 25 * MHz, 25 * MHz},
      {"AR933x bypass: every clock is the 40 MHz reference",
       SocFamily::AR933X,
       {{0x180600AC, 1}, {0x18050000, 0x00818000}, {0x18050008, 0x00008004}},
       40 * MHz, 40 * MHz, 40 * MHz, 40 * MHz},
      {"AR933x: an output divider of 0 counts as 1", SocFamily::AR933X,
       {{0x18050000, 0x00018000}, {0x18050008, 0x00008000}}, 0, 400 * MHz, 0, 0},
      {"QCA953x never reads the strap: 25 MHz even with the 40 MHz bit set",
       SocFamily::QCA953X,
       {{0x180600B0, 0x10}, {0x18050000, 0x00001680}, {0x18050004, 0x00014000}, {0x18050008, 0x01308000}},
       25 * MHz, 650 * MHz, 0, 0},
      // 18-bit fraction, 40 MHz x 14.5; the PLL block's CPU word is ignored.
      {"AR934x with the SRIF CPU PLL in use",
       SocFamily::AR934X,
       {{0x180600B0, 0x10},
        {0x18050000, 0xFFFFFFFF},
        {0x18050004, 0x00012800},
        {0x18050008, 0x01308000},
        {0x181161C0, (1u << 27) | (14u << 18) | (1u << 17)},
        {0x181161C4, 1u << 30}},
       0, 580 * MHz, 400 * MHz, 0},
      {"QCA955x: bit 20 takes the CPU clock from the DDR PLL (the opposite of AR934x)",
       SocFamily::QCA955X,
       {{0x180600B0, 0x10}, {0x18050000, 0x00001480}, {0x18050004, 0x00013C00}, {0x18050008, 0x00100000}},
       0, 600 * MHz, 600 * MHz, 720 * MHz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocClocks k = soc_clocks(c.soc, [&](u32 pa) {
      auto it = c.regs.find(pa);
      return it == c.regs.end() ? 0u : it->second;
    });
    for (auto [want, got] : {std::pair{c.ref, k.ref}, {c.cpu, k.cpu}, {c.ddr, k.ddr}, {c.ahb, k.ahb}})
      if (want) {
        EXPECT_EQ(got, want);
      }
  }
}

// ------------------------------------------------------------------ DDR

TEST(SocDdr, FlushReadsBusyForAShortTimeThenIdle) {
  struct Case {
    const char* board;
    u32 base;
    unsigned channels;
  } cases[] = {{"generic-ar7161", 0x9C, 4}, {"generic-ar7241", 0x7C, 4}, {"generic-ar9331", 0x7C, 4},
               {"generic-ar9344", 0x9C, 5}, {"generic-qca9558", 0x9C, 5}, {"generic-qca9563", 0x9C, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      u32 reg = kDdr + c.base + 4 * ch;
      EXPECT_EQ(sb.rd(reg), 0u);
      sb.wr(reg, 1);
      EXPECT_EQ(sb.rd(reg) & 1, 1u) << "busy right after the write";
      sb.advance(DdrController::kFlushCycles / 2);
      EXPECT_EQ(sb.rd(reg) & 1, 1u);
      sb.advance(DdrController::kFlushCycles);
      EXPECT_EQ(sb.rd(reg), 0u) << "done";
      EXPECT_EQ(sb.m.ddr().flushes(ch), 1u);
    }
  }
}

TEST(SocDdr, KernelFlushLoopCompletesBothRounds) {
  SocBoard sb("generic-ar9344");
  // Channel 3, two rounds of: write 1, poll with sync until bit 0 clears.
  std::string code =
      "li $s0, 0xb80000a8\n li $s1, 2\n"
      "1: li $t0, 1\n sw $t0, 0($s0)\n"
      "2: lw $t1, 0($s0)\n sync\n andi $t1, $t1, 1\n bnez $t1, 2b\n nop\n"
      "addiu $s1, $s1, -1\n bnez $s1, 1b\n nop\n";
  EXPECT_EQ(sb.run_code(code + kPowerOff, 100000), RunResult::PowerOff);
  EXPECT_EQ(sb.m.ddr().flushes(3), 2u);
  EXPECT_GE(sb.m.cpu.cycles, 2 * DdrController::kFlushCycles);
}

// ------------------------------------------------------------------ speed

// A processor that retires N instructions a cycle: the same guest code sees
// Count and the cycle counter advance an N-th as far, and waits N times as
// many instructions for the timer, the DDR flush and a UART character.
TEST(SocSpeed, TheBoardsClocksKeepTheirRatesWhileTheProcessorRetiresNInstructionsACycle) {
  const std::string code =
      // s0: Count ticks, s5: performance counter 1's cycles over 9000 instructions.
      "li $t0, 0xf\n mtc0 $t0, $25, 2\n mtc0 $zero, $25, 3\n"
      "mfc0 $s0, $9\n li $t0, 3000\n"
      "1: addiu $t0, $t0, -1\n bnez $t0, 1b\n nop\n"
      "mfc0 $s5, $25, 3\n mfc0 $t0, $9\n subu $s0, $t0, $s0\n"
      // s1: turns of a four-instruction loop until Count passes Compare 500 on.
      "addiu $t0, $t0, 500\n mtc0 $t0, $11\n li $s1, 0\n lui $t3, 0x4000\n"
      "2: mfc0 $t2, $13\n and $t2, $t2, $t3\n beqz $t2, 2b\n addiu $s1, $s1, 1\n nop\n"
      // s2: polls of a DDR flush (channel 3) until it is done.
      "li $s4, 0xb80000a8\n li $t0, 1\n sw $t0, 0($s4)\n li $s2, 0\n"
      "3: lw $t1, 0($s4)\n andi $t1, $t1, 1\n bnez $t1, 3b\n addiu $s2, $s2, 1\n"
      // s3: polls of the UART (115200 baud from 40 MHz) until a character is out.
      "li $s4, 0xb8020000\n li $t0, 0x83\n sw $t0, 12($s4)\n li $t0, 22\n sw $t0, 0($s4)\n"
      "sw $zero, 4($s4)\n li $t0, 3\n sw $t0, 12($s4)\n li $t0, 0x41\n sw $t0, 0($s4)\n li $s3, 0\n"
      "4: lw $t1, 20($s4)\n andi $t1, $t1, 0x40\n beqz $t1, 4b\n addiu $s3, $s3, 1\n";
  struct Counts {
    u32 count, timer, flush, uart, cycles;
  };
  auto run = [&](unsigned speed) {
    SocBoard sb("generic-ar9344", speed);
    EXPECT_EQ(sb.m.cpu_hz(), 560 * MHz * speed);
    EXPECT_EQ(sb.run_code(code + kPowerOff), RunResult::PowerOff);
    EXPECT_EQ(sb.line.out, "A");
    const u32* r = sb.m.cpu.r;
    return Counts{r[16], r[17], r[18], r[19], r[21]};
  };
  const Counts one = run(1);
  EXPECT_NEAR(one.count, 4500, 2) << "Count advances every other cycle";
  EXPECT_NEAR(one.timer, 250, 2);
  EXPECT_NEAR(one.flush, DdrController::kFlushCycles / 4, 2);
  EXPECT_GT(one.uart, 1000u);
  EXPECT_NEAR(one.cycles, 9000, 4);
  for (unsigned n : {2u, 4u, 16u}) {
    SCOPED_TRACE("speed " + std::to_string(n));
    const Counts c = run(n);
    EXPECT_NEAR(c.count, one.count / n, 2);
    EXPECT_NEAR(c.cycles, one.cycles / n, 2);
    EXPECT_NEAR(c.timer, one.timer * n, 2 * n);
    EXPECT_NEAR(c.flush, one.flush * n, 2 * n);
    EXPECT_NEAR(double(c.uart), double(one.uart) * n, 2.0 * n);
  }
}

TEST(SocDdr, PciWindowsExistOnlyOnAr71xx) {
  SocBoard ar71("generic-ar7161");
  for (u32 n = 0; n < 8; ++n)
    ar71.wr(kDdr + 0x7C + 4 * n, n < 7 ? 0x10000000 + n * 0x01000000 : 0x07000000);
  for (u32 n = 0; n < 8; ++n)
    EXPECT_EQ(ar71.m.ddr().pci_window(n), n < 7 ? 0x10000000 + n * 0x01000000 : 0x07000000u);
  EXPECT_EQ(ar71.rd(kDdr + 0x98), 0x07000000u);
  SocBoard ar934("generic-ar9344");
  ar934.wr(kDdr + 0x7C, 0x10000000);
  EXPECT_EQ(ar934.rd(kDdr + 0x7C), 0u) << "no window registers: unmodelled";
}

// ------------------------------------------------------------------ reset

TEST(SocReset, Ar933xWmacBusyBitClearsAfterTheResetPulse) {
  SocBoard sb("generic-ar9331");
  EXPECT_EQ(sb.rd(kRst + 0xAC) & 0x10, 0x10u);
  sb.wr(kRst + 0x1C, 0x800);
  EXPECT_EQ(sb.rd(kRst + 0xAC) & 0x10, 0x10u) << "still in reset";
  sb.wr(kRst + 0x1C, 0);
  EXPECT_EQ(sb.rd(kRst + 0xAC) & 0x10, 0u);
  SocBoard ar934x("generic-ar9344");
  ar934x.wr(kRst + 0x1C, 0x800);
  ar934x.wr(kRst + 0x1C, 0);
  EXPECT_EQ(ar934x.rd(kRst + 0xB0), 0x10u) << "other families' straps are as strapped";
}

TEST(SocBoardWords, ConfigurationWordsKeepWhatIsWritten) {
  SocBoard sb("generic-qca9558");
  const u32 words[] = {0x18030000, 0x18030004, 0x18070000, 0x18070004, 0x18116d94, 0x18116e54};
  for (u32 a : words) {
    sb.wr(a, a ^ 0x5a5a5a5a);
    EXPECT_EQ(sb.rd(a), a ^ 0x5a5a5a5a) << std::hex << a;
  }
  SocBoard ar934x("generic-ar9344");
  ar934x.wr(0x18116c94, 0x58);
  EXPECT_EQ(ar934x.rd(0x18116c94), 0x58u);
  // The wireless MAC's outstanding-access bit reads clear.
  EXPECT_EQ(sb.rd(kDdr + 0x108) & 0x800000, 0u);
}

// The PLL words the kernel's Ethernet speed changes set (the clock switch
// word, each MAC's interface clock) keep what it wrote, none reported as
// unmodelled.
TEST(SocBoardWords, EthernetClockWordsKeepWhatTheSpeedChangeWrites) {
  constexpr u32 kPll = 0x18050000;
  struct Case {
    const char* board;
    std::vector<u32> offsets;
  } cases[] = {
      {"qvlyn", {0x04, 0x10, 0x14}},           // AR71xx
      {"generic-ar9132", {0x04, 0x14, 0x18}},  // AR913x
      {"generic-ar7241", {0x04, 0x2C}},        // AR724x (AR7242's GE0)
      {"qvfen-c", {0x2C}},                     // AR934x
      {"generic-qca9533", {0x2C}},
      {"generic-qca9558", {0x28, 0x48}},
      {"generic-qca9563", {0x2C, 0x48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    testing::internal::CaptureStderr();
    for (u32 off : c.offsets) {
      sb.wr(kPll + off, 0x62000000u | off);
      EXPECT_EQ(sb.rd(kPll + off), 0x62000000u | off) << std::hex << off;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("unmodelled"), std::string::npos) << err;
  }
}

TEST(SocReset, DeviceResetRegisterSitsAtTheFamilysOffset) {
  struct Case {
    const char* board;
    u32 reg;
  } cases[] = {{"generic-ar7161", 0x24}, {"generic-ar7241", 0x1C}, {"generic-ar9344", 0x1C},
               {"generic-qca9558", 0x1C}, {"generic-qca9563", 0x1C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    sb.wr(kRst + c.reg, 0x00C00041);
    EXPECT_EQ(sb.rd(kRst + c.reg), 0x00C00041u);
    EXPECT_EQ(sb.m.reset_control().device_reset(), 0x00C00041u);
  }
  SocBoard qca955x("generic-qca9558");
  qca955x.wr(kRst + 0xC4, 0x0000FFFF);
  qca955x.wr(kRst + 0xC4, 0x0000F0F0);
  EXPECT_EQ(qca955x.rd(kRst + 0xC4), 0x0000F0F0u) << "second reset register";
  SocBoard ar934x("generic-ar9344");
  ar934x.wr(kRst + 0xC4, 0x1);
  EXPECT_EQ(ar934x.rd(kRst + 0xC4), 0u) << "only QCA955x has it";
}

TEST(SocReset, FullChipResetEndsTheRunWithOnResetExit) {
  struct Case {
    const char* board;
    u32 reg;
  } cases[] = {{"generic-ar7161", 0x24}, {"generic-ar9331", 0x1C}, {"generic-qca9558", 0x1C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    char code[200];
    std::snprintf(code, sizeof code, "li $s0, 0xb8060000\n li $t0, 0x01000000\n sw $t0, 0x%x($s0)\n1: b 1b\n nop\n",
                  c.reg);
    EXPECT_EQ(sb.run_code(code, 100000), RunResult::Reset);
    EXPECT_LT(sb.m.cpu.retired, 100u) << "the chip reset at once";
  }
}

TEST(SocReset, FullChipResetRestartsTheBoardWithOnResetRestart) {
  SocBoard sb("generic-ar9344");
  sb.m.reset_exits = false;
  BootConfig cfg;
  cfg.kernel = ZEMU_TEST_IMAGE;
  ASSERT_TRUE(sb.m.boot(cfg));
  sb.wr(kRst + 0x14, 0x8);  // state that the reset must clear
  // Instead of the image, code that resets the chip; the restarted board runs
  // the image, which powers off.
  EXPECT_EQ(sb.run_code("li $s0, 0xb8060000\n li $t0, 0x01000041\n sw $t0, 0x1c($s0)\n1: b 1b\n nop\n"),
            RunResult::PowerOff);
  EXPECT_EQ(sb.line.out.rfind("test image: boot\n", 0), 0u) << sb.line.out;
  EXPECT_NE(sb.line.out.find("power off\n"), std::string::npos) << sb.line.out;
  EXPECT_EQ(sb.rd(kRst + 0x1C), 0u) << "device reset back to its power-on value";
  EXPECT_EQ(sb.rd(kRst + 0x14), 0u) << "MISC enable too";
  EXPECT_EQ(sb.rd(kRst + 0x08) >> 31, 0u) << "not a watchdog reset";
}

// ------------------------------------------------------------------ interrupts

// The UART raises its MISC line (3); IP6 follows only while an enabled MISC
// bit is pending.
TEST(SocInterrupts, MiscRaisesIp6OnlyWhileAnEnabledBitIsPending) {
  struct Case {
    const char* board;
    u32 irq_on_reg, irq_on, irq_off_reg, irq_off;  // make the UART interrupt, then stop it
    bool off_is_read;
  } cases[] = {
      {"generic-ar7161", 0x04, 0x02, 0x08, 0, true},    // THR-empty; reading IIR clears it
      {"generic-ar9344", 0x04, 0x02, 0x08, 0, true},
      {"generic-ar9331", 0x10, 0x08, 0x10, 0, false},   // AR933x UART: transmitter empty; disable it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    EXPECT_FALSE(sb.ip(6));
    sb.wr(kUart + c.irq_on_reg, c.irq_on);
    EXPECT_EQ(sb.rd(kRst + 0x10), 1u << 3) << "the UART's MISC bit is pending";
    EXPECT_FALSE(sb.ip(6)) << "but not enabled";
    sb.wr(kRst + 0x14, 1u << 2);
    EXPECT_FALSE(sb.ip(6)) << "another line enabled";
    sb.wr(kRst + 0x14, (1u << 2) | (1u << 3));
    EXPECT_TRUE(sb.ip(6));
    EXPECT_EQ(sb.m.reset_control().misc_pending(), 1u << 3);
    sb.wr(kRst + 0x10, 0);
    EXPECT_TRUE(sb.ip(6)) << "acknowledging does not clear a source that still asserts";
    sb.wr(kRst + 0x14, 1u << 2);
    EXPECT_FALSE(sb.ip(6)) << "masked";
    sb.wr(kRst + 0x14, 1u << 3);
    EXPECT_TRUE(sb.ip(6));
    if (c.off_is_read)
      sb.rd(kUart + c.irq_off_reg);
    else
      sb.wr(kUart + c.irq_off_reg, c.irq_off);
    EXPECT_EQ(sb.rd(kRst + 0x10), 0u);
    EXPECT_FALSE(sb.ip(6)) << "the source went quiet";
  }
}

TEST(SocInterrupts, Ar933xUartTransmitterEmptyRaisesItsMiscLineWhenTheByteIsOut) {
  SocBoard sb("generic-ar9331");
  sb.wr(kRst + 0x14, 1u << 3);
  sb.wr(kUart + 0x10, 0x08);  // transmitter-empty interrupt
  EXPECT_TRUE(sb.ip(6)) << "idle transmitter";
  sb.wr(kUart + 0x00, 0x200 | 'A');
  EXPECT_FALSE(sb.ip(6)) << "sending";
  sb.advance(sb.m.cpu_hz() * 10 / 115200 + 1);
  EXPECT_TRUE(sb.ip(6)) << "the byte is out";
  EXPECT_EQ(sb.line.out, "A");
}

TEST(SocInterrupts, CascadeStatusDrivesIp2AndIp3WhereTheSocHasThem) {
  SocBoard ar934x("generic-ar9344");
  ASSERT_NE(ar934x.m.reset_control().cascade_input(5), nullptr);
  EXPECT_EQ(ar934x.m.reset_control().cascade_input(24), nullptr) << "no IP3 cascade on AR934x";
  ar934x.m.reset_control().cascade_input(5)->set(true);   // PCIe
  ar934x.m.reset_control().cascade_input(1)->set(true);   // wireless
  EXPECT_EQ(ar934x.rd(kRst + 0xAC), 0x22u);
  EXPECT_TRUE(ar934x.ip(2));
  ar934x.m.reset_control().cascade_input(5)->set(false);
  EXPECT_TRUE(ar934x.ip(2));
  ar934x.m.reset_control().cascade_input(1)->set(false);
  EXPECT_FALSE(ar934x.ip(2));

  SocBoard qca955x("generic-qca9558");
  qca955x.m.reset_control().cascade_input(28)->set(true);  // USB 2
  EXPECT_TRUE(qca955x.ip(3));
  EXPECT_FALSE(qca955x.ip(2));
  EXPECT_EQ(qca955x.rd(kRst + 0xAC), 1u << 28);
  EXPECT_EQ(qca955x.m.reset_control().cascade_input(20), nullptr) << "no source on bit 20";

  SocBoard ar71xx("generic-ar7161");
  EXPECT_EQ(ar71xx.m.reset_control().cascade_input(5), nullptr);
}

TEST(SocInterrupts, Qca956xLateTimerBitOfMiscEnableHoldsWithoutRaisingIp6) {
  SocBoard sb("generic-qca9563");
  sb.wr(kRst + 0x14, sb.rd(kRst + 0x14) | (1u << 28));
  EXPECT_EQ(sb.rd(kRst + 0x14), 1u << 28);
  EXPECT_FALSE(sb.ip(6));
}

// ------------------------------------------------------------------ watchdog

// Arms the watchdog for 1 ms of its clock with reset on expiry.
void arm_watchdog(SocBoard& sb) {
  sb.wr(kRst + 0x0C, u32(sb.m.clocks.wdt / 1000));
  sb.wr(kRst + 0x08, 3);
}

// The kernel's halt and power-off: a wait that no interrupt can end stops the
// run, unless a line is unmasked (the timer ends it) or the watchdog will
// reset the board.
TEST(SocHalt, AWaitWithEveryLineMaskedEndsTheRunUnlessSomethingCanEndIt) {
  const std::string halt = "1: wait\n b 1b\n nop\n";
  SocBoard masked("generic-ar9344");
  EXPECT_EQ(masked.run_code(halt), RunResult::Halted);  // run_code starts with Status = CU0

  SocBoard timer("generic-ar9344");
  // Compare 1000 cycles ahead, its line unmasked, interrupts still disabled.
  EXPECT_EQ(timer.run_code("mfc0 $t1, $9\n addiu $t1, $t1, 1000\n mtc0 $t1, $11\n"
                           "li $t0, 0x10008000\n mtc0 $t0, $12\n ehb\n" + halt, 200000),
            RunResult::InsnLimit);

  SocBoard watched("generic-ar9344");
  arm_watchdog(watched);
  EXPECT_EQ(watched.run_code(halt), RunResult::Reset);
}

// Real-time mode on a host clock of the test's own, whose every wait ends
// 50 us late: a 20 ms wait that a wire's peer cuts every 0.1 ms lasts 20 ms
// on that clock, neither a millisecond per cut nor a late wake-up per cut.
TEST(SocRealTime, AWaitCutAtAWiresHorizonLastsItsLengthOnTheHostClock) {
  struct Peer : NetBackend {  // a wire's far end that keeps pace at once
    u64 peer_ns = 0;
    unsigned cuts = 0;
    void send(const Frame&, u64, unsigned) override {}
    u64 horizon_ns() const override { return peer_ns + 100000; }
    bool wait_past(u64 now_ns) override {
      peer_ns = now_ns;
      ++cuts;
      return true;
    }
  };
  SocBoard sb("generic-ar9344");
  auto peer = std::make_unique<Peer>();
  Peer* p = peer.get();
  sb.m.net().port("eth0")->attach(std::move(peer));
  double clock = 1000.0;
  sb.m.host_now = [&] { return clock; };
  sb.m.host_wait = [&](std::vector<struct pollfd>&, double seconds) {
    clock += seconds + 50e-6;
    return false;
  };
  sb.m.realtime = true;
  // Compare 20 ms ahead at 560 MHz (Count runs at half the clock), its line
  // unmasked; the 74Kc's wait ends on it with interrupts disabled.
  const std::string code =
      "mfc0 $t1, $9\n li $t0, 5600000\n addu $t1, $t1, $t0\n mtc0 $t1, $11\n"
      "li $t0, 0x10008000\n mtc0 $t0, $12\n ehb\n wait\n nop\n" + std::string(kPowerOff);
  double start = clock;
  EXPECT_EQ(sb.run_code(code), RunResult::PowerOff);
  EXPECT_GT(p->cuts, 150u) << "the wait was cut at the horizon";
  EXPECT_NEAR(clock - start, 0.020, 0.0002);
}

TEST(SocWatchdog, ResetsTheBoardWhenNotFed) {
  for (const char* board : {"generic-ar7161", "generic-ar9331", "generic-ar9344"}) {
    SCOPED_TRACE(board);
    SocBoard sb(board);
    arm_watchdog(sb);
    EXPECT_TRUE(sb.m.reset_control().watchdog_running());
    EXPECT_EQ(sb.run_code("1: b 1b\n nop\n"), RunResult::Reset);
    u64 ms = sb.m.cpu_hz() / 1000;
    EXPECT_GE(sb.m.cpu.cycles, ms);
    EXPECT_LT(sb.m.cpu.cycles, ms + 100) << "expires 1 ms of the watchdog clock later";
  }
}

TEST(SocWatchdog, FeedingKeepsTheBoardRunningAndStoppingDisarmsIt) {
  SocBoard sb("generic-ar9344");
  arm_watchdog(sb);
  u32 load = sb.rd(kRst + 0x0C);
  EXPECT_EQ(load, 40000u);
  sb.advance(sb.m.cpu_hz() / 2000);
  EXPECT_NEAR(double(sb.rd(kRst + 0x0C)), load / 2.0, 2) << "counts down at the watchdog clock";
  // A loop that reloads the counter with 1 ms every few instructions, for ~9 ms.
  char code[200];
  std::snprintf(code, sizeof code, "li $s0, 0xb8060000\n li $t1, %u\n1: sw $t1, 0xc($s0)\n b 1b\n nop\n",
                u32(sb.m.clocks.wdt / 1000));
  EXPECT_EQ(sb.run_code(code, 5000000), RunResult::InsnLimit);

  SocBoard stopped("generic-ar9344");
  arm_watchdog(stopped);
  stopped.wr(kRst + 0x08, 0);
  EXPECT_EQ(stopped.run_code("1: b 1b\n nop\n", 5000000), RunResult::InsnLimit);
}

TEST(SocWatchdog, ARestartAfterExpiryReportsTheWatchdogAsResetCause) {
  SocBoard sb("generic-ar9344");
  sb.m.reset_exits = false;
  BootConfig cfg;
  cfg.kernel = ZEMU_TEST_IMAGE;
  ASSERT_TRUE(sb.m.boot(cfg));
  EXPECT_EQ(sb.rd(kRst + 0x08) >> 31, 0u);
  arm_watchdog(sb);
  EXPECT_EQ(sb.run_code("1: b 1b\n nop\n"), RunResult::PowerOff) << "restarted into the image";
  EXPECT_EQ(sb.line.out.rfind("test image: boot\n", 0), 0u) << sb.line.out;
  EXPECT_EQ(sb.rd(kRst + 0x08), 0x80000000u) << "last reset by the watchdog, which is stopped now";
}

// ------------------------------------------------------------------ GPIO

TEST(SocGpio, DirectionSenseFollowsTheFamily) {
  struct Case {
    const char* board;
    bool inverted;
    unsigned lines;
  } cases[] = {{"generic-ar7161", false, 16}, {"generic-ar7241", false, 20}, {"generic-ar9331", false, 30},
               {"generic-ar9344", true, 23},  {"generic-qca9533", true, 18}, {"generic-qca9558", true, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    SocBoard sb(c.board);
    Gpio& g = sb.m.gpio();
    EXPECT_EQ(g.lines(), c.lines);
    std::vector<std::pair<unsigned, bool>> seen;
    g.watch([&](unsigned pin, bool level) { seen.emplace_back(pin, level); });
    EXPECT_FALSE(g.is_output(5)) << "pins start as inputs";
    g.drive_input(5, true);
    EXPECT_EQ(sb.rd(kGpio + 0x04) & 0x20, 0x20u) << "an input reads what the board drives";
    u32 oe = sb.rd(kGpio + 0x00);
    sb.wr(kGpio + 0x00, c.inverted ? oe & ~0x20u : oe | 0x20u);  // pin 5 output
    EXPECT_TRUE(g.is_output(5));
    sb.wr(kGpio + 0x10, 0x20);  // clear
    EXPECT_FALSE(g.level(5));
    EXPECT_EQ(sb.rd(kGpio + 0x04) & 0x20, 0u) << "an output reads what the SoC drives";
    sb.wr(kGpio + 0x0C, 0x20);  // set
    EXPECT_TRUE(g.level(5));
    EXPECT_EQ(sb.rd(kGpio + 0x08), 0x20u);
    std::vector<std::pair<unsigned, bool>> want = {{5, true}, {5, false}, {5, true}};
    EXPECT_EQ(seen, want);
    sb.wr(kGpio + 0x0C, 1u << c.lines);
    EXPECT_EQ(sb.rd(kGpio + 0x08), 0x20u) << "no pin beyond the SoC's lines";
  }
}

TEST(SocGpio, LoopbackPairsAndTimedInputs) {
  GpioLoop l;
  EXPECT_TRUE(parse_gpio_loop("3:5", l));
  EXPECT_EQ(l.from, 3u);
  EXPECT_EQ(l.to, 5u);
  for (const char* bad : {"3", "3:3", "3:32", "a:5", "3:5x", "-1:5", ""})
    EXPECT_FALSE(parse_gpio_loop(bad, l)) << bad;
  GpioInput in;
  EXPECT_TRUE(parse_gpio_input("7=0@200ms", in));
  EXPECT_EQ(in.pin, 7u);
  EXPECT_FALSE(in.level);
  EXPECT_EQ(in.at_ns, 200000000u);
  EXPECT_TRUE(parse_gpio_input("1=1@3s", in));
  EXPECT_EQ(in.at_ns, 3000000000u);
  for (const char* bad : {"7=2@1ms", "7=0@1", "7=0@1h", "7=0", "40=1@1ms", "7=0@99999999999999999999s"})
    EXPECT_FALSE(parse_gpio_input(bad, in)) << bad;

  SocBoard sb("generic-ar9344");
  Gpio& g = sb.m.gpio();
  ASSERT_TRUE(parse_gpio_loop("3:5", l));
  wire_gpio_loop(g, l);
  u32 oe = sb.rd(kGpio + 0x00);
  sb.wr(kGpio + 0x00, oe & ~0x8u);  // pin 3 output (inverted sense)
  sb.wr(kGpio + 0x0C, 0x8);
  EXPECT_EQ(sb.rd(kGpio + 0x04) & 0x28, 0x28u) << "pin 5 reads what pin 3 drives";
  sb.wr(kGpio + 0x10, 0x8);
  EXPECT_EQ(sb.rd(kGpio + 0x04) & 0x28, 0u);
  EXPECT_FALSE(g.is_output(5));

  ASSERT_TRUE(parse_gpio_input("7=1@1ms", in));
  schedule_gpio_input(g, sb.m, in);
  u64 due = sb.m.cpu_hz() / 1000;
  sb.m.events.run_due(due - 1);
  EXPECT_FALSE(g.level(7)) << "not before its time";
  sb.m.events.run_due(due);
  EXPECT_TRUE(g.level(7));
}

// The LED log: the present levels first, then one line per change of a
// watched pin with its virtual time; the board's LEDs carry their name and
// whether they are lit.
TEST(SocGpio, LedLogTimesEachChangeOfTheWatchedPins) {
  unsigned pin;
  EXPECT_TRUE(parse_led_pin("13", pin));
  EXPECT_EQ(pin, 13u);
  for (const char* bad : {"", "32", "-1", "1x", "007", "x"})
    EXPECT_FALSE(parse_led_pin(bad, pin)) << bad;

  SocBoard sb("qvsil");  // qv:green:user on pin 14, lit while low
  FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  LedLog log(f, sb.m.gpio(), nullptr, sb.m, find_board("qvsil")->leds, {13, 14});
  u32 oe = sb.rd(kGpio + 0x00);
  sb.wr(kGpio + 0x0C, 1u << 14);             // high while still an input: no change
  sb.wr(kGpio + 0x00, oe & ~(1u << 14));     // pin 14 an output, driving high
  sb.advance(sb.m.cpu_hz() / 1000 * 3);      // 3 ms
  sb.wr(kGpio + 0x10, 1u << 14);             // low: lit
  sb.wr(kGpio + 0x10, 1u << 14);             // again: no change
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "0 14 0 qv:green:user on\n"
            "0 13 0\n"
            "0 14 1 qv:green:user off\n"
            "3000000 14 0 qv:green:user on\n");
}

TEST(SocGpio, FunctionRegistersPerGpioType) {
  SocBoard old("generic-ar7241");
  old.wr(kGpio + 0x28, old.rd(kGpio + 0x28) | 0x2);  // UART pins
  old.wr(kGpio + 0x30, 0x00000100);
  EXPECT_EQ(old.m.gpio().function(), 0x2u);
  EXPECT_EQ(old.m.gpio().function2(), 0x100u);

  SocBoard sb("generic-ar9344");
  sb.wr(kGpio + 0x6C, 0x00000004);
  EXPECT_EQ(sb.m.gpio().function(), 0x4u);
  // Output select of pin 6: lane 2 (bits 16-23) of the word at +0x30.
  sb.wr(kGpio + 0x30, 0x11223344);
  u32 w = sb.rd(kGpio + 0x30);
  sb.wr(kGpio + 0x30, (w & ~0x00FF0000u) | (0x2Bu << 16));
  EXPECT_EQ(sb.rd(kGpio + 0x30), 0x112B3344u);
  EXPECT_EQ(sb.m.gpio().output_select(6), 0x2B);
  EXPECT_EQ(sb.m.gpio().output_select(4), 0x44);
  EXPECT_TRUE(sb.m.bus.write(kGpio + 0x2C + 2, 1, 0x16));  // a byte store into pin 1's lane
  EXPECT_EQ(sb.m.gpio().output_select(1), 0x16);
  EXPECT_EQ(sb.rd(kGpio + 0x2C), 0x00001600u);

  SocBoard tp("generic-tp9343");
  tp.wr(kGpio + 0x30, 0x2B0000);
  EXPECT_EQ(tp.rd(kGpio + 0x30), 0u) << "TP9343 has no output selectors";
}

TEST(SocGpio, LineInterruptsCascadeThroughMisc) {
  SocBoard sb("generic-ar9344");
  Gpio& g = sb.m.gpio();
  sb.wr(kRst + 0x14, 1u << 2);  // MISC line 2: GPIO
  // Pin 7: level high.
  sb.wr(kGpio + 0x18, 0x80);
  sb.wr(kGpio + 0x1C, 0x80);
  sb.wr(kGpio + 0x14, 0x80);
  sb.wr(kGpio + 0x24, 0x80);
  EXPECT_FALSE(sb.ip(6));
  g.drive_input(7, true);
  EXPECT_EQ(sb.rd(kGpio + 0x20), 0x80u);
  EXPECT_EQ(sb.rd(kRst + 0x10), 1u << 2);
  EXPECT_TRUE(sb.ip(6));
  EXPECT_EQ(sb.rd(kGpio + 0x20), 0x80u) << "a level stays pending while it holds";
  sb.wr(kGpio + 0x24, 0);
  EXPECT_FALSE(sb.ip(6)) << "masked in the GPIO block";
  EXPECT_EQ(sb.rd(kGpio + 0x20), 0x80u) << "still pending";
  sb.wr(kGpio + 0x24, 0x80);
  g.drive_input(7, false);
  EXPECT_FALSE(sb.ip(6));

  // Pin 9: both edges, done as the driver does it: polarity opposite the
  // current level, flipped after each interrupt.
  sb.wr(kGpio + 0x18, 0);
  sb.wr(kGpio + 0x1C, 0x200);  // the pin is low: wait for rising
  sb.wr(kGpio + 0x14, 0x200);
  sb.wr(kGpio + 0x24, 0x200);
  g.drive_input(9, true);
  EXPECT_TRUE(sb.ip(6));
  g.drive_input(9, false);
  EXPECT_TRUE(sb.ip(6)) << "an edge stays latched";
  EXPECT_EQ(sb.rd(kGpio + 0x20), 0x200u);
  EXPECT_FALSE(sb.ip(6)) << "reading pending took the edge";
  EXPECT_EQ(sb.rd(kGpio + 0x20), 0u);
  sb.wr(kGpio + 0x1C, 0);  // now wait for falling
  g.drive_input(9, true);
  EXPECT_FALSE(sb.ip(6)) << "a rising edge with falling polarity";
  g.drive_input(9, false);
  EXPECT_TRUE(sb.ip(6));
}

// Clocks one byte out in mode 0 through I/O control (chip select 0 low) and
// returns what the read-data-shift register holds after it.
u8 spi_byte(SocBoard& sb, u8 out) {
  const u32 base = 0x60000;  // lines 1 and 2 high, line 0 low
  for (int bit = 7; bit >= 0; --bit) {
    u32 v = base | ((out >> bit) & 1);
    sb.wr(kSpiBase + 0x08, v);
    sb.wr(kSpiBase + 0x08, v | 0x100);
  }
  return static_cast<u8>(sb.rd(kSpiBase + 0x0c));
}

TEST(SocSpi, NorAnswersRdidReadAndProgramAndTheWindowReadsTheImage) {
  SocBoard sb("generic-ar9344");
  sb.m.attach_flash({0x12, 0x34, 0x56, 0x78, 0x9a});
  EXPECT_EQ(sb.rd(kSpiBase + 0x00), 0x12345678u) << "function select 0: the window reads flash";
  sb.wr(kSpiBase + 0x00, 1);
  sb.wr(kSpiBase + 0x08, 0x70000);
  spi_byte(sb, 0x9f);
  EXPECT_EQ(spi_byte(sb, 0), 0xef);
  EXPECT_EQ(spi_byte(sb, 0), 0x30) << "a 64 KiB part is of the older family";
  EXPECT_EQ(spi_byte(sb, 0), 16) << "64 KiB";
  sb.wr(kSpiBase + 0x08, 0x70000);
  for (u8 b : {0x03, 0x00, 0x00, 0x03})
    spi_byte(sb, b);
  EXPECT_EQ(spi_byte(sb, 0), 0x78);
  EXPECT_EQ(spi_byte(sb, 0), 0x9a);
  EXPECT_EQ(spi_byte(sb, 0), 0xff) << "erased beyond the image";
  sb.wr(kSpiBase + 0x08, 0x70000);
  // A page program without write enable does nothing; with it, bits clear.
  for (u8 b : {0x02, 0x00, 0x00, 0x00, 0x0f})
    spi_byte(sb, b);
  sb.wr(kSpiBase + 0x08, 0x70000);
  EXPECT_EQ(sb.m.flash()->data()[0], 0x12);
  spi_byte(sb, 0x06);
  sb.wr(kSpiBase + 0x08, 0x70000);
  for (u8 b : {0x02, 0x00, 0x00, 0x00, 0x0f})
    spi_byte(sb, b);
  sb.wr(kSpiBase + 0x08, 0x70000);
  EXPECT_EQ(sb.m.flash()->data()[0], 0x02);
  EXPECT_EQ(sb.m.flash()->status() & 1, 1) << "busy after the program";
  sb.advance(sb.m.cpu_hz());
  EXPECT_EQ(sb.m.flash()->status(), 0);
}

// One NOR command with the chip selected: its bytes, then `reads` bytes
// clocked in; the select line goes high again at the end.
std::vector<u8> nor_cmd(SocBoard& sb, std::initializer_list<u8> bytes, unsigned reads = 0) {
  sb.wr(kSpiBase + 0x08, 0x70000);
  for (u8 b : bytes)
    spi_byte(sb, b);
  std::vector<u8> in;
  for (unsigned i = 0; i < reads; ++i)
    in.push_back(spi_byte(sb, 0));
  sb.wr(kSpiBase + 0x08, 0x70000);
  return in;
}

// A board whose flash is the named chip, erased, under software control.
void nor_setup(SocBoard& sb, const char* model) {
  const NorModel* m = find_nor_model(model);
  ASSERT_NE(m, nullptr) << model;
  sb.m.attach_flash({}, m);
  sb.wr(kSpiBase + 0x00, 1);
}

// Programs one byte and waits out the busy time.
void nor_program(SocBoard& sb, std::initializer_list<u8> cmd_and_addr, u8 value) {
  nor_cmd(sb, {0x06});
  std::vector<u8> bytes(cmd_and_addr);
  bytes.push_back(value);
  sb.wr(kSpiBase + 0x08, 0x70000);
  for (u8 b : bytes)
    spi_byte(sb, b);
  sb.wr(kSpiBase + 0x08, 0x70000);
  sb.advance(sb.m.cpu_hz());
}

TEST(SocSpi, NorChipsByNameAnswerTheirIdsAndSizes) {
  struct Row {
    const char* name;
    std::vector<u8> id;
    size_t size;
  };
  const Row rows[] = {
      {"mx25l12805d", {0xc2, 0x20, 0x18}, 16u << 20},
      {"m25p80", {0x20, 0x20, 0x14}, 1u << 20},
      {"m25p40", {0x20, 0x20, 0x13}, 512u << 10},
      {"mx25l25635e", {0xc2, 0x20, 0x19}, 32u << 20},
      {"w25q128jv", {0xef, 0x70, 0x18}, 16u << 20},
      {"sst25vf040b", {0xbf, 0x25, 0x8d}, 512u << 10},
      {"s25fl256s0", {0x01, 0x02, 0x19, 0x4d, 0x00, 0x80}, 32u << 20},
  };
  for (const Row& r : rows) {
    SocBoard sb("generic-ar9344");
    nor_setup(sb, r.name);
    EXPECT_EQ(nor_cmd(sb, {0x9f}, static_cast<unsigned>(r.id.size())), r.id) << r.name;
    EXPECT_EQ(sb.m.flash()->size(), r.size) << r.name;
  }
  EXPECT_EQ(find_nor_model("nosuch"), nullptr);
}

// WRSR sets BP0-BP2, TB and SRWD; programs and erases into the protected
// range do nothing, those outside it work.
TEST(SocSpi, NorBlockProtectionFromTheTopOrWithTbTheBottom) {
  {
    SocBoard sb("generic-ar9344");
    nor_setup(sb, "mx25l12805d");
    nor_cmd(sb, {0x06});
    nor_cmd(sb, {0x01, 0x94});  // BP 5 (the top quarter) and SRWD
    sb.advance(sb.m.cpu_hz());
    EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x94);
    nor_program(sb, {0x02, 0xc0, 0x00, 0x00}, 0x00);
    EXPECT_EQ(sb.m.flash()->data()[0xc00000], 0xff) << "protected";
    nor_program(sb, {0x02, 0xbf, 0xff, 0xff}, 0x00);
    EXPECT_EQ(sb.m.flash()->data()[0xbfffff], 0x00) << "below the quarter";
    nor_cmd(sb, {0x06});
    nor_cmd(sb, {0xd8, 0xbf, 0x00, 0x00});
    sb.advance(sb.m.cpu_hz());
    EXPECT_EQ(sb.m.flash()->data()[0xbfffff], 0xff) << "an unprotected block erased";
    EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x94) << "WEL cleared, protection kept";
    nor_cmd(sb, {0x06});
    nor_cmd(sb, {0xc7});
    EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0] & 1, 0) << "no chip erase with BP set";
  }
  {
    SocBoard sb("generic-ar9344");
    nor_setup(sb, "w25q128jv");
    nor_cmd(sb, {0x06});
    nor_cmd(sb, {0x01, 0x24});  // BP 1 and TB: the bottom 1/64 (256 KiB)
    sb.advance(sb.m.cpu_hz());
    nor_program(sb, {0x02, 0x03, 0xff, 0xff}, 0x00);
    EXPECT_EQ(sb.m.flash()->data()[0x3ffff], 0xff) << "protected";
    nor_program(sb, {0x02, 0x04, 0x00, 0x00}, 0x00);
    EXPECT_EQ(sb.m.flash()->data()[0x40000], 0x00);
    nor_program(sb, {0x02, 0xff, 0xff, 0xff}, 0x00);
    EXPECT_EQ(sb.m.flash()->data()[0xffffff], 0x00) << "the top is free with TB";
  }
  {
    // A chip without TB keeps that bit clear.
    SocBoard sb("generic-ar9344");
    nor_setup(sb, "mx25l12805d");
    nor_cmd(sb, {0x06});
    nor_cmd(sb, {0x01, 0x24});
    sb.advance(sb.m.cpu_hz());
    EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x04);
  }
}

// Above 16 MiB: 0xb7 switches to 4-byte addresses (0xe9 back); the bank
// register's bit 0 is address bit 24 of 3-byte ones. SFDP on the chips
// that have it.
TEST(SocSpi, NorFourByteModeBankRegisterAndSfdp) {
  SocBoard sb("generic-ar9344");
  nor_setup(sb, "mx25l25635e");
  nor_program(sb, {0x02, 0x00, 0x00, 0x00}, 0x11);
  EXPECT_EQ(sb.m.flash()->data()[0], 0x11);
  nor_cmd(sb, {0xb7});
  nor_program(sb, {0x02, 0x01, 0x00, 0x00, 0x05}, 0x22);
  EXPECT_EQ(sb.m.flash()->data()[0x1000005], 0x22);
  EXPECT_EQ(nor_cmd(sb, {0x03, 0x01, 0x00, 0x00, 0x05}, 1)[0], 0x22);
  EXPECT_EQ(nor_cmd(sb, {0x16}, 1)[0], 0x80);
  nor_cmd(sb, {0xe9});
  EXPECT_EQ(nor_cmd(sb, {0x03, 0x00, 0x00, 0x00}, 1)[0], 0x11);
  nor_cmd(sb, {0x17, 0x01});
  EXPECT_EQ(nor_cmd(sb, {0x03, 0x00, 0x00, 0x05}, 1)[0], 0x22) << "bank 1";
  EXPECT_EQ(nor_cmd(sb, {0x5a, 0x00, 0x00, 0x00, 0x00}, 4), (std::vector<u8>{'S', 'F', 'D', 'P'}));
  // The density word of the basic table: bits - 1.
  std::vector<u8> d = nor_cmd(sb, {0x5a, 0x00, 0x00, 0x34, 0x00}, 4);
  EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16 | u32(d[3]) << 24, (32u << 23) - 1);

  SocBoard small("generic-ar9344");
  nor_setup(small, "mx25l12805d");
  nor_cmd(small, {0xb7});
  nor_program(small, {0x02, 0x00, 0x00, 0x07}, 0x33);
  EXPECT_EQ(small.m.flash()->data()[7], 0x33) << "no 4-byte mode at 16 MiB";
  EXPECT_EQ(nor_cmd(small, {0x5a, 0x00, 0x00, 0x00, 0x00}, 1)[0], 0xff) << "no SFDP";
}

// SST: every block protected at power-up; AAI programs two bytes a command,
// the address only in the first, until WRDI.
TEST(SocSpi, NorSstProtectedAtPowerUpAndAaiWordProgram) {
  SocBoard sb("generic-ar9344");
  nor_setup(sb, "sst25vf040b");
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x1c);
  nor_program(sb, {0x02, 0x00, 0x10, 0x00}, 0x00);
  EXPECT_EQ(sb.m.flash()->data()[0x1000], 0xff);
  nor_cmd(sb, {0x06});
  nor_cmd(sb, {0x01, 0x00});
  sb.advance(sb.m.cpu_hz());
  nor_cmd(sb, {0x06});
  nor_cmd(sb, {0xad, 0x00, 0x10, 0x01, 0xa1, 0xa2});
  sb.advance(sb.m.cpu_hz());
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0] & 2, 2) << "WEL stays during AAI";
  nor_cmd(sb, {0xad, 0xa3, 0xa4});
  sb.advance(sb.m.cpu_hz());
  nor_cmd(sb, {0x04});
  const u8* d = sb.m.flash()->data();
  EXPECT_EQ(std::vector<u8>(d + 0x1000, d + 0x1006), (std::vector<u8>{0xff, 0xa1, 0xa2, 0xa3, 0xa4, 0xff}));
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x00);
  sb.m.spi().reset();
  EXPECT_EQ(sb.m.flash()->status(), 0x1c) << "protected again after a reset";
}

// Spansion: 4-byte opcodes in 3-byte mode, a 256 KiB sector erase, a failed
// program's error bit until CLSR.
TEST(SocSpi, NorSpansionFourByteOpcodesErrorBitsAndClsr) {
  SocBoard sb("generic-ar9344");
  nor_setup(sb, "s25fl256s0");
  nor_program(sb, {0x12, 0x01, 0x80, 0x00, 0x00}, 0x5a);
  EXPECT_EQ(sb.m.flash()->data()[0x1800000], 0x5a);
  EXPECT_EQ(nor_cmd(sb, {0x13, 0x01, 0x80, 0x00, 0x00}, 1)[0], 0x5a);
  EXPECT_EQ(nor_cmd(sb, {0x0c, 0x01, 0x80, 0x00, 0x00, 0x00}, 1)[0], 0x5a);
  nor_program(sb, {0x12, 0x01, 0x83, 0xff, 0xff}, 0x00);
  nor_cmd(sb, {0x06});
  nor_cmd(sb, {0xdc, 0x01, 0x80, 0x10, 0x00});
  sb.advance(sb.m.cpu_hz());
  EXPECT_EQ(sb.m.flash()->data()[0x1800000], 0xff);
  EXPECT_EQ(sb.m.flash()->data()[0x183ffff], 0xff) << "the whole 256 KiB sector";
  sb.m.flash_ops.fail_at(sb.m.flash_ops.count() + 1);
  nor_program(sb, {0x12, 0x00, 0x00, 0x00, 0x00}, 0x00);
  EXPECT_EQ(sb.m.flash()->data()[0], 0xff);
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x40) << "P_ERR";
  nor_cmd(sb, {0x30});
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x00);
}

// A busy bit stuck on request: from operation N on WIP never clears and the
// chip takes no further command.
TEST(SocSpi, NorBusyBitStuckFromAChosenOperation) {
  SocBoard sb("generic-ar9344");
  nor_setup(sb, "mx25l12805d");
  sb.m.flash()->stick_busy_at(2);
  nor_program(sb, {0x02, 0x00, 0x00, 0x00}, 0x01);
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0], 0x00);
  nor_program(sb, {0x02, 0x00, 0x00, 0x01}, 0x02);
  EXPECT_EQ(sb.m.flash()->data()[1], 0x02) << "the operation itself happens";
  sb.advance(sb.m.cpu_hz() * 100);
  EXPECT_EQ(nor_cmd(sb, {0x05}, 1)[0] & 1, 1);
  nor_program(sb, {0x02, 0x00, 0x00, 0x02}, 0x03);
  EXPECT_EQ(sb.m.flash()->data()[2], 0xff);
}

// The qvlyn CPLD on the first select line: configuration bytes, the output-8
// commands and a dual NAND write whose idle byte is not data.
TEST(SocSpi, QvlynCpldCommandsAndDualData) {
  SocBoard sb("qvlyn");
  ASSERT_NE(sb.m.cpld(), nullptr);
  sb.wr(kSpiBase + 0x00, 1);
  auto single = [&](std::initializer_list<u8> bytes) {
    for (u8 b : bytes)
      for (int bit = 7; bit >= 0; --bit) {
        u32 v = 0x20000 | ((b >> bit) & 1);
        sb.wr(kSpiBase + 0x08, v);
        sb.wr(kSpiBase + 0x08, v | 0x100);
      }
    sb.wr(kSpiBase + 0x08, 0x30000);
  };
  single({0x09, 0x8b});
  EXPECT_EQ(sb.m.cpld()->outputs(), 0x8bu);
  single({0x0c});
  EXPECT_EQ(sb.m.cpld()->outputs(), 0x18bu);
  single({0x0d});
  EXPECT_EQ(sb.m.cpld()->outputs(), 0x8bu);

  // NAND bytes: 0x08, then the byte and an idle byte two bits per clock
  // (bit 0 first, bit 18 second), latched as CLE (output 6) and ALE
  // (output 5) say while nCE (output 7) is low; 0x0a 0x00 reads them back.
  std::string err;
  ASSERT_TRUE(sb.m.attach_nand(NandSetup{}, err)) << err;
  auto nand_out = [&](u8 b) {
    for (int bit = 7; bit >= 0; --bit) {
      u32 v = 0x20000 | ((0x08 >> bit) & 1);
      sb.wr(kSpiBase + 0x08, v);
      sb.wr(kSpiBase + 0x08, v | 0x100);
    }
    for (u8 x : {b, u8{0x00}})
      for (int pair = 3; pair >= 0; --pair) {
        u32 v = 0x20000 | ((x >> (2 * pair + 1)) & 1) | (((x >> (2 * pair)) & 1) << 18);
        sb.wr(kSpiBase + 0x08, v);
        sb.wr(kSpiBase + 0x08, v | 0x100);
      }
    sb.wr(kSpiBase + 0x08, 0x30000);
  };
  single({0x09, 0x4f});
  nand_out(0x90);  // READID
  single({0x09, 0x2f});
  nand_out(0x00);
  single({0x09, 0x0f});
  std::vector<u8> id;
  for (int bit = 7; bit >= 0; --bit) {
    u32 v = 0x20000 | ((0x0a >> bit) & 1);
    sb.wr(kSpiBase + 0x08, v);
    sb.wr(kSpiBase + 0x08, v | 0x100);
  }
  for (int byte = 0; byte < 3; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      sb.wr(kSpiBase + 0x08, 0x20000);
      sb.wr(kSpiBase + 0x08, 0x20100);
    }
    if (byte)
      id.push_back(u8(sb.rd(kSpiBase + 0x0c)));
  }
  sb.wr(kSpiBase + 0x08, 0x30000);
  EXPECT_EQ(id, (std::vector<u8>{0xEC, 0xF1})) << "the ID of the default chip, in order";
  single({0x09, 0x8f});  // nCE high: the chip ignores the bus
  nand_out(0xff);
  EXPECT_TRUE(sb.m.nand()->ready()) << "a RESET while deselected never reached the chip";
}

}  // namespace
}  // namespace zemu::test

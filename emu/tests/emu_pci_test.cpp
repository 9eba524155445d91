// The PCI models driven through their registers as the host drivers drive
// them: the AR71xx cycle window with its byte enables, errors and interrupts,
// the AR724x-type root complexes' reset, training and interrupt, and the
// functions behind them (BAR sizing, ROM, capabilities, power states, VPD,
// function-level reset, bridges) with every fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "emu_test_util.h"
#include "pci/host.h"
#include "soc/reset.h"

namespace zemu::test {
namespace {

constexpr u32 kWin = 0x17010000;   // AR71xx controller window
constexpr u32 kRst = 0x18060000;   // reset block
constexpr u64 kMsNs = 1000000;

// A board with its PCI set up from option strings.
struct PciBoardFixture : TestBoard {
  explicit PciBoardFixture(const std::string& board) : TestBoard(board) {}
  bool setup(const std::vector<std::string>& devices, const std::vector<std::string>& faults = {},
             bool released = false, std::string* error = nullptr) {
    PciSetup s;
    std::string err;
    for (const auto& d : devices) {
      s.devices.emplace_back();
      if (!parse_pci_device(d, s.devices.back(), err)) {
        if (error)
          *error = err;
        return false;
      }
    }
    for (const auto& f : faults) {
      s.faults.emplace_back();
      if (!parse_pci_fault(f, s.faults.back(), err)) {
        if (error)
          *error = err;
        return false;
      }
    }
    s.released = released;
    bool ok = m.pci().configure(s, err);
    if (error)
      *error = err;
    return ok;
  }
  void wait_ns(u64 ns) { run_events_for(m, ns); }
};

// The AR71xx driver's configuration access.
struct Ar71xx : PciBoardFixture {
  explicit Ar71xx(const std::string& board = "generic-ar7161") : PciBoardFixture(board) {}
  static u32 enables(unsigned size, u32 where) {
    static const u8 t[3][4] = {{0x0, 0xf, 0xf, 0xf}, {0xe, 0xd, 0xb, 0x7}, {0xc, 0xf, 0x3, 0xf}};
    return t[size & 3][where & 3];
  }
  static u32 address(unsigned bus, unsigned slot, unsigned fn, u32 where) {
    return bus == 0 ? (1u << slot) | fn << 8 | (where & ~3u) : bus << 16 | slot << 11 | fn << 8 | (where & ~3u) | 1;
  }
  bool check_errors() {
    bool err = false;
    if (u32 e = rd(kWin + 0x1c) & 3) {
      wr(kWin + 0x1c, e);
      err = true;
    }
    if (rd(kWin + 0x24) & 1) {
      wr(kWin + 0x24, 1);
      err = true;
    }
    return err;
  }
  // Returns the driver's result: 0 or 0x86.
  int read(unsigned bus, unsigned slot, unsigned fn, u32 where, unsigned size, u32& v) {
    wr(kWin + 0x0c, address(bus, slot, fn, where));
    wr(kWin + 0x10, enables(size, where) << 4 | 0xa);
    bool err = check_errors();
    u32 data = err ? 0xffffffff : rd(kWin + 0x18);
    u32 mask = size == 4 ? 0xffffffff : (1u << (8 * size)) - 1;
    v = (data >> (8 * (where & 3))) & mask;
    return err ? 0x86 : 0;
  }
  u32 read(unsigned bus, unsigned slot, unsigned fn, u32 where, unsigned size = 4) {
    u32 v;
    read(bus, slot, fn, where, size, v);
    return v;
  }
  int write(unsigned bus, unsigned slot, unsigned fn, u32 where, unsigned size, u32 v) {
    wr(kWin + 0x0c, address(bus, slot, fn, where));
    wr(kWin + 0x10, enables(size, where) << 4 | 0xb);
    if (check_errors())
      return 0x86;
    wr(kWin + 0x14, v << (8 * (where & 3)));
    return 0;
  }
  // A bridge at slot 17 giving bus 1, memory window 0x10000000-0x100fffff.
  void open_bridge() {
    write(0, 17, 0, 0x18, 4, 0x00010100);
    write(0, 17, 0, 0x20, 4, 0x10001000);
    write(0, 17, 0, 0x04, 2, 0x0006);
  }
};

TEST(EmuPci, Ar71xxDriverCasesThroughABridge) {
  Ar71xx b;
  ASSERT_TRUE(b.setup({"17=bridge", "17/3=168c:0029,class=028000", "17/3.1=168c:0030,class=0c0300"}));
  b.open_bridge();
  // A 16-bit read at 0x02 on bus 1, slot 3, function 1.
  u32 v = 0;
  EXPECT_EQ(b.read(1, 3, 1, 0x02, 2, v), 0);
  EXPECT_EQ(b.rd(kWin + 0x0c), 0x00011901u);
  EXPECT_EQ(b.rd(kWin + 0x10), 0x3au);
  EXPECT_EQ(v, 0x0030u);
  // Function 0 says it is multifunction; the bridge is type 1.
  EXPECT_EQ(b.read(1, 3, 0, 0x0e, 1), 0x80u);
  EXPECT_EQ(b.read(0, 17, 0, 0x0e, 1), 0x01u);
  // A byte write of 0x5a at 0x0d: command 0xdb, data 0x00005a00.
  EXPECT_EQ(b.write(1, 3, 1, 0x0d, 1, 0x5a), 0);
  EXPECT_EQ(b.rd(kWin + 0x10), 0xdbu);
  EXPECT_EQ(b.read(1, 3, 1, 0x0c), 0x00005a00u);
  b.write(1, 3, 1, 0x0c, 1, 0x10);  // cache line size beside it
  EXPECT_EQ(b.read(1, 3, 1, 0x0c), 0x00005a10u);
  // Empty slots and buses: all ones with the error bits set until cleared.
  for (auto [bus, slot] : {std::pair{0u, 18u}, {1u, 4u}, {2u, 0u}, {0u, 5u}}) {
    b.wr(kWin + 0x0c, Ar71xx::address(bus, slot, 0, 0));
    b.wr(kWin + 0x10, 0xa);
    EXPECT_EQ(b.rd(kWin + 0x18), 0xffffffffu);
    EXPECT_EQ(b.rd(kWin + 0x1c) & 3, 3u);
    EXPECT_EQ(b.rd(kWin + 0x24) & 1, 1u);
    EXPECT_TRUE(b.check_errors());
    EXPECT_EQ(b.rd(kWin + 0x1c) & 3, 0u);
    EXPECT_EQ(b.rd(kWin + 0x24) & 1, 0u);
    EXPECT_EQ(b.read(bus, slot, 0, 0, 2, v), 0x86);
    EXPECT_EQ(v, 0xffffu);
  }
  // Two IDSEL lines at once select nobody.
  b.wr(kWin + 0x0c, (1u << 17) | (1u << 18));
  b.wr(kWin + 0x10, 0xa);
  EXPECT_TRUE(b.check_errors());
  // A write to an empty slot aborts at the command; its data goes nowhere.
  EXPECT_EQ(b.write(0, 19, 0, 0x04, 2, 6), 0x86);
  // Secondary bus reset: bus 1 unreachable while held, at power-on after.
  b.write(0, 17, 0, 0x3e, 2, 0x40);
  EXPECT_EQ(b.read(1, 3, 1, 0, 4, v), 0x86);
  b.write(0, 17, 0, 0x3e, 2, 0);
  EXPECT_EQ(b.read(1, 3, 1, 0x0c), 0u);
  // In reset (bits 0 and 1) every cycle aborts.
  b.wr(kRst + 0x24, 3);
  EXPECT_EQ(b.read(0, 17, 0, 0, 4, v), 0x86);
  b.wr(kRst + 0x24, 0);
  EXPECT_EQ(b.read(0, 17, 0, 0, 4, v), 0);
  // The local header: the command word the probe writes.
  b.wr(kWin + 0x00, 0x00010000 | 0x04);
  b.wr(kWin + 0x04, 0x356);
  b.wr(kWin + 0x00, 0x04);
  EXPECT_EQ(b.rd(kWin + 0x08) & 0xffff, 0x356u);
}

TEST(EmuPci, Ar71xxMemoryWindowSwizzleAndInterrupts) {
  Ar71xx b;
  ASSERT_TRUE(b.setup({"17=168c:0029,bar0=mem:64k", "18=168c:0029,bar0=mem:64k,pin=a"}));
  for (unsigned s : {17u, 18u}) {
    b.write(0, s, 0, 0x10, 4, 0x10000000 + (s - 17) * 0x10000);
    b.write(0, s, 0, 0x04, 2, 0x0002);
  }
  // Word 0x12345678 at BAR offset 4: PCI byte A at CPU byte A ^ 3.
  b.wr(0x10000004, 0x12345678);
  u32 byte = 0, half = 0;
  ASSERT_TRUE(b.m.bus.read(0x10000004 ^ 3, 1, byte));  // PCI byte 4
  ASSERT_TRUE(b.m.bus.read(0x10000006 ^ 2, 2, half));  // PCI half at 6
  EXPECT_EQ(byte, 0x78u);
  EXPECT_EQ(half, 0x1234u);
  EXPECT_TRUE(b.m.bus.write(0x10000005 ^ 3, 1, 0xab));
  EXPECT_EQ(b.rd(0x10000004), 0x1234ab78u);
  EXPECT_EQ(b.rd(0x10020000), 0xffffffffu);  // nobody there
  // Doorbells: reset block status bits 0 and 1, IP2 while enabled.
  b.wr(kRst + 0x1c, 0);
  b.wr(0x10000000, 1);
  EXPECT_EQ(b.rd(kRst + 0x18) & 0x17, 0x01u);
  EXPECT_FALSE(b.ip(2));
  b.wr(kRst + 0x1c, 0x02);
  EXPECT_FALSE(b.ip(2));
  b.wr(0x10010000, 1);
  EXPECT_EQ(b.rd(kRst + 0x18) & 0x17, 0x03u);
  EXPECT_TRUE(b.ip(2));
  EXPECT_EQ(b.read(0, 18, 0, 0x04) >> 16 & 0x08, 0x08u);  // status bit 3
  // The INTx-disable bit keeps the pin low; the status bit still shows it.
  b.write(0, 18, 0, 0x04, 2, 0x0402);
  EXPECT_FALSE(b.ip(2));
  EXPECT_EQ(b.read(0, 18, 0, 0x04) >> 16 & 0x08, 0x08u);
  b.write(0, 18, 0, 0x04, 2, 0x0002);
  EXPECT_TRUE(b.ip(2));
  b.wr(0x10010000, 0);
  EXPECT_FALSE(b.ip(2));
  // A master abort raises the core bit 4.
  b.wr(kRst + 0x1c, 0x10);
  b.wr(kWin + 0x0c, 1u << 20);
  b.wr(kWin + 0x10, 0xa);
  EXPECT_TRUE(b.ip(2));
  b.check_errors();
  EXPECT_FALSE(b.ip(2));
}

// A qvlyn board wires the slots' pins as its kernel board map says: slot 17
// INTA to input 2, slot 18 INTA to 0 and INTB to 1.
TEST(EmuPci, QvlynSlotsInterruptsFollowTheBoardWiring) {
  Ar71xx b("qvlyn");
  ASSERT_TRUE(b.setup({"17=168c:0029,bar0=mem:64k", "18=168c:0029,bar0=mem:64k,pin=b"}));
  for (unsigned s : {17u, 18u}) {
    b.write(0, s, 0, 0x10, 4, 0x10000000 + (s - 17) * 0x10000);
    b.write(0, s, 0, 0x04, 2, 0x0002);
  }
  b.wr(0x10000000, 1);
  EXPECT_EQ(b.rd(kRst + 0x18) & 0x17, 0x04u);
  b.wr(0x10010000, 1);
  EXPECT_EQ(b.rd(kRst + 0x18) & 0x17, 0x06u);
  b.wr(0x10000000, 0);
  EXPECT_EQ(b.rd(kRst + 0x18) & 0x17, 0x02u);
}

// The AR724x driver's accesses: 32-bit words of the cfg window.
struct RootComplex : PciBoardFixture {
  explicit RootComplex(const std::string& board) : PciBoardFixture(board) {}
  u32 cfg = 0x14000000, ctrl = 0x180f0000, crp = 0x180c0000, reset = kRst + 0x1c, pll = 0x18050010;
  void second() { cfg = 0x16000000, ctrl = 0x18280000, crp = 0x18250000; }
  // The driver's reset and training; returns the milliseconds until link up
  // (the driver polls every 10 ms, at most nine times), or -1.
  int hw_init(bool qca955x_second = false) {
    u32 r = qca955x_second ? kRst + 0xc4 : reset;
    wr(r, rd(r) & ~0x40u);
    wr(r, rd(r) & ~0x80u);
    wr(pll, rd(pll) & ~(1u << 25));
    wr(pll, rd(pll) & ~(1u << 16));
    wr(ctrl, rd(ctrl) | 1);
    for (int i = 1; i <= 9; ++i) {
      wait_ns(10 * kMsNs);
      if (rd(ctrl + 0x18) & 1)
        return 10 * i;
    }
    return -1;
  }
};

TEST(EmuPci, RootComplexResetTrainingAndLink) {
  struct Case {
    const char* board;
    bool second;
    std::vector<std::string> faults;
    bool plugged;
    int up_ms;  // -1: stays down
  };
  const Case cases[] = {
      {"generic-ar7241", false, {}, true, 30},
      {"generic-ar7241", false, {}, false, -1},
      {"generic-ar7241", false, {"0=link-down"}, true, -1},
      {"generic-qca9533", false, {}, true, 30},
      {"generic-qca9563", true, {}, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    RootComplex b(c.board);
    if (c.second)
      b.second();
    std::vector<std::string> dev;
    if (c.plugged)
      dev.push_back("0=168c:002a");
    ASSERT_TRUE(b.setup(dev, c.faults));
    // Held from power-on: reset bits, PLL bits, link down, ctrl not writable.
    EXPECT_EQ(b.rd(b.reset) & 0xc0, 0xc0u);
    EXPECT_EQ(b.rd(b.pll) & 0x02010000, c.second ? 0x00010000u : 0x02010000u);
    EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 0u);
    EXPECT_EQ(b.rd(b.cfg), 0xffffffffu);
    b.wr(b.ctrl + 0x50, 1u << 14);
    EXPECT_EQ(b.rd(b.ctrl + 0x50), 0u);
    EXPECT_EQ(b.hw_init(), c.up_ms);
    EXPECT_EQ(b.rd(b.cfg), c.up_ms > 0 ? 0x002a168cu : 0xffffffffu);
  }
}

TEST(EmuPci, RootComplexHeldByEitherResetOrThePll) {
  RootComplex b("generic-ar7241");
  ASSERT_TRUE(b.setup({"0=168c:002a"}));
  // Training asked for while the PLL is still held: nothing until cleared.
  b.wr(b.reset, 0);
  b.wr(b.ctrl, 1);
  b.wait_ns(100 * kMsNs);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 0u);
  b.wr(b.pll, 0);
  b.wait_ns(24 * kMsNs);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 0u);
  b.wait_ns(2 * kMsNs);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 1u);
  // Reset again: link down, the device back at power-on.
  b.wr(b.cfg + 0x0c, 0x00005a10);
  b.wr(b.reset, 0x40);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 0u);
  EXPECT_EQ(b.rd(b.ctrl), 0u);
  EXPECT_EQ(b.hw_init(), 30);
  EXPECT_EQ(b.rd(b.cfg + 0x0c), 0u);
}

TEST(EmuPci, RootComplexReleasedFromPowerOnAndTwoOnQca955x) {
  RootComplex b("generic-qca9558");
  ASSERT_TRUE(b.setup({"0=168c:0030", "1=168c:0033"}, {}, true));
  EXPECT_EQ(b.rd(kRst + 0x1c) & 0xc0, 0u);
  EXPECT_EQ(b.rd(kRst + 0xc4) & 0xc0, 0u);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 1u);
  EXPECT_EQ(b.rd(b.cfg), 0x0030168cu);
  b.second();
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 1u);
  EXPECT_EQ(b.rd(b.cfg), 0x0033168cu);
  // The second one's reset bits are in the second register.
  b.wr(kRst + 0xc4, 0x40);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 0u);
  b.wr(kRst + 0xc4, 0);
  b.pll = 0x1805000c;
  EXPECT_EQ(b.hw_init(true), 30);
  RootComplex first("generic-qca9558");
  ASSERT_TRUE(first.setup({"1=168c:0033"}));
  EXPECT_EQ(first.rd(kRst + 0xc4) & 0xc0, 0xc0u);
}

// Held from power-on, a QCA955x's PCIe PLL word holds only the bypass: its
// start-up sequence clears bit 16 and never bit 25.
TEST(EmuPci, Qca955xPllHoldsOnlyTheBypass) {
  RootComplex b("generic-qca9558");
  ASSERT_TRUE(b.setup({"0=168c:0030"}));
  b.pll = 0x1805000c;
  EXPECT_EQ(b.rd(b.pll) & 0x02010000, 0x00010000u);
  for (u32 r : {kRst + 0x1c, kRst + 0xc4})
    b.wr(r, b.rd(r) & ~0xc0u);
  b.wr(b.pll, b.rd(b.pll) & ~(1u << 16));
  b.wr(b.ctrl, b.rd(b.ctrl) | 1);
  b.wait_ns(30 * kMsNs);
  EXPECT_EQ(b.rd(b.ctrl + 0x18) & 1, 1u);
}

TEST(EmuPci, Ar934xRootComplexComesWithTheStrap) {
  RootComplex none("generic-ar9344");
  EXPECT_EQ(none.rd(kRst + 0xb0) & 0x40, 0u);
  EXPECT_EQ(none.rd(kRst + 0x1c) & 0xc0, 0u);  // nothing held without one
  RootComplex card("generic-ar9344");
  ASSERT_TRUE(card.setup({"0=168c:0030"}));
  EXPECT_EQ(card.rd(kRst + 0xb0) & 0x40, 0x40u);
  EXPECT_EQ(card.rd(kRst + 0x1c) & 0xc0, 0xc0u);
  EXPECT_EQ(card.hw_init(), 30);
}

TEST(EmuPci, RootComplexInterruptsIntoEachSocsLine) {
  struct Case {
    const char* board;
    bool second;
    u32 cascade;  // 0: processor line IP2 directly
    unsigned ip;
  };
  for (const Case& c : {Case{"generic-ar7241", false, 0, 2}, Case{"generic-ar9344", false, 1u << 4, 2},
                        Case{"generic-qca9533", false, 1u << 4, 2}, Case{"generic-qca9558", false, 1u << 4, 2},
                        Case{"generic-qca9558", true, 1u << 12, 3}, Case{"generic-qca9563", true, 1u << 12, 3}}) {
    SCOPED_TRACE(std::string(c.board) + (c.second ? " second" : ""));
    RootComplex b(c.board);
    bool two = std::string(c.board) == "generic-qca9558";
    if (c.second)
      b.second();
    std::vector<std::string> dev = {"0=168c:0030"};
    if (two)
      dev.push_back("1=168c:0030");
    ASSERT_TRUE(b.setup(dev, {}, true));
    u32 bar = c.second ? 0x12000000 : 0x10000000;
    b.wr(b.cfg + 0x10, bar);
    b.wr(b.cfg + 0x04, 0x0006);
    b.wr(b.ctrl + 0x50, 0);
    b.wr(b.ctrl + 0x4c, 0);
    b.wr(bar, 1);  // doorbell
    EXPECT_EQ(b.rd(b.ctrl + 0x4c) & (1u << 14), 1u << 14);
    EXPECT_FALSE(b.ip(c.ip));
    b.wr(b.ctrl + 0x50, 1u << 14);
    EXPECT_TRUE(b.ip(c.ip));
    if (c.cascade) {
      EXPECT_EQ(b.rd(kRst + 0xac) & c.cascade, c.cascade);
    }
    // The driver's mask: clear the mask bit, write status back with bit 14.
    b.wr(b.ctrl + 0x50, 0);
    b.wr(b.ctrl + 0x4c, b.rd(b.ctrl + 0x4c) | (1u << 14));
    EXPECT_FALSE(b.ip(c.ip));
    b.wr(bar, 0);
    b.wr(b.ctrl + 0x50, 1u << 14);
    EXPECT_FALSE(b.ip(c.ip));
  }
}

TEST(EmuPci, Ar7240WindowReachesTheTemporaryBar0) {
  // The calibration fixup's temporary BAR0: 0x0000ffff on the AR7240 (the
  // window carries 28 address bits), 0x1000ffff elsewhere.
  for (auto [board, bar0] : {std::pair{"qvpim", 0x0000ffffu}, {"generic-ar7241", 0x1000ffffu}}) {
    SCOPED_TRACE(board);
    RootComplex b(board);
    ASSERT_TRUE(b.setup({"0=168c:002a,bar0=mem:64k"}, {}, true));
    b.wr(b.cfg + 0x10, bar0);
    b.wr(b.cfg + 0x04, 0x0006);
    b.wr(0x10000040, 0xcafe);
    EXPECT_EQ(b.rd(0x10000040), 0xcafeu);
    b.wr(0x10000000, 1);
    EXPECT_EQ(b.rd(b.ctrl + 0x4c) & (1u << 14), 1u << 14);
  }
}

TEST(EmuPci, BarSizingOfEachKind) {
  struct Case {
    const char* bars;
    std::vector<std::pair<u32, u32>> sized;  // BAR offset, value after writing all ones
  };
  const Case cases[] = {
      {"bar0=mem:4k", {{0x10, 0xfffff000}, {0x14, 0}}},
      {"bar0=io:256,bar1=pmem:1m", {{0x10, 0xffffff01}, {0x14, 0xfff00008}}},
      {"bar0=mem64:64k", {{0x10, 0xffff0004}, {0x14, 0xffffffff}}},
      {"bar2=pmem64:8g", {{0x18, 0x0000000c}, {0x1c, 0xfffffffe}}},
      {"bar5=mem:16", {{0x24, 0xfffffff0}, {0x10, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bars);
    Ar71xx b;
    ASSERT_TRUE(b.setup({std::string("17=168c:0029,") + c.bars + ",rom=64k"}));
    for (auto [reg, want] : c.sized) {
      u32 l = b.read(0, 17, 0, reg);
      b.write(0, 17, 0, reg, 4, 0xffffffff);
      EXPECT_EQ(b.read(0, 17, 0, reg), want) << std::hex << reg;
      b.write(0, 17, 0, reg, 4, l);
      EXPECT_EQ(b.read(0, 17, 0, reg), l);
    }
    // The ROM BAR sizes with the enable bit kept out.
    b.write(0, 17, 0, 0x30, 4, 0xfffff800);
    EXPECT_EQ(b.read(0, 17, 0, 0x30), 0xffff0000u);
  }
}

TEST(EmuPci, RomImageAndIoBar) {
  RootComplex b("generic-ar7241");
  ASSERT_TRUE(b.setup({"0=168c:002a,bar0=mem:64k,bar1=io:64,rom=64k"}, {}, true));
  b.wr(b.cfg + 0x30, 0x10010001);
  b.wr(b.cfg + 0x04, 0x0002);
  // The first ROM word: 0x55 0xaa in PCI bytes 0 and 1, "PCIR" at 0x1c.
  EXPECT_EQ(b.rd(0x10010000) & 0xffff, 0xaa55u);
  EXPECT_EQ(b.rd(0x1001001c), 0x52494350u);
  b.wr(b.cfg + 0x30, 0x10010000);  // disabled
  EXPECT_EQ(b.rd(0x10010000), 0xffffffffu);
}

// A root complex board with the link trained from power-on: configuration
// dwords straight through the window.
struct Link : RootComplex {
  explicit Link(const std::string& spec, const std::vector<std::string>& faults = {})
      : RootComplex("generic-ar7241") {
    EXPECT_TRUE(setup({"0=" + spec}, faults, true));
  }
  u32 c(u32 reg) { return rd(cfg + reg); }
  void cw(u32 reg, u32 v) { wr(cfg + reg, v); }
  // The core's 16-bit write: read, replace the half, write.
  void cw16(u32 reg, u32 v) {
    u32 w = c(reg & ~3u), sh = 8 * (reg & 2);
    cw(reg & ~3u, (w & ~(0xffffu << sh)) | (v & 0xffff) << sh);
  }
  u32 c16(u32 reg) { return c(reg & ~3u) >> (8 * (reg & 2)) & 0xffff; }
};

std::string vpd_file(const std::vector<u8>& bytes) {
  char name[] = "/tmp/zemu-vpd-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  return name;
}

TEST(EmuPci, CapabilityListsAndPcieFields) {
  std::string vpd = vpd_file({0x82, 0x03, 0x00, 'a', 'b', 'c', 0x78});
  Link b("168c:0030,rev=01,pm=d1+d2+pme,msi,vpd=" + vpd +
         ",pcie,mpss=2,ext-tag,flr,speed=2,width=1,acs,ari=1,vc=1");
  std::remove(vpd.c_str());
  EXPECT_EQ(b.c(0x08), 0x02800001u);
  EXPECT_EQ(b.c(0x04) >> 16 & 0x10, 0x10u);
  std::vector<std::pair<u32, u32>> caps;
  for (u32 at = b.c(0x34) & 0xff; at; at = b.c(at) >> 8 & 0xfc)
    caps.push_back({at, b.c(at) & 0xff});
  EXPECT_EQ(caps, (std::vector<std::pair<u32, u32>>{{0x40, 0x01}, {0x50, 0x05}, {0x60, 0x03}, {0x70, 0x10}}));
  EXPECT_EQ(b.c16(0x42), 0x3 | 0x200 | 0x400 | 0xf800);  // version, D1, D2, PME from every state
  EXPECT_EQ(b.c16(0x72) & 0xf0, 0u);                      // endpoint
  EXPECT_EQ(b.c(0x74), 2u | 0x20 | 0x10000000);           // MPSS, extended tag, FLR
  EXPECT_EQ(b.c(0x7c) & 0x3ff, 0x12u);                    // link capability: 5 GT/s x1
  EXPECT_EQ(b.c16(0x82) & 0x3ff, 0x12u);                  // link status
  // Payload and read request sizes are writable; the FLR bit reads 0.
  b.cw16(0x78, 0x2010 | (1 << 5) | (5 << 12) | 0x100);
  EXPECT_EQ(b.c16(0x78), 0x2010u | (1 << 5) | (5 << 12) | 0x100 | 0x2000);
  // Extended capabilities: ACS, ARI (next function 1), VC (one more VC).
  std::vector<std::pair<u32, u32>> ext;
  for (u32 at = 0x100; at; at = b.c(at) >> 20)
    ext.push_back({at, b.c(at) & 0xffff});
  EXPECT_EQ(ext, (std::vector<std::pair<u32, u32>>{{0x100, 0x000d}, {0x110, 0x000e}, {0x120, 0x0002}}));
  EXPECT_EQ(b.c(0x104) & 0xffff, 0x001fu);
  b.cw(0x104, 0xffff0000);
  EXPECT_EQ(b.c(0x104) >> 16, 0x001fu);
  EXPECT_EQ(b.c(0x114) >> 8 & 0xff, 1u);
  EXPECT_EQ(b.c(0x124) & 7, 1u);
  EXPECT_EQ(b.c(0x134) >> 31, 1u);  // VC0 enabled
  b.cw(0x140, 0x81000000 | 0x10000);
  EXPECT_EQ(b.c(0x140), 0x81000000u);  // VC1 enabled, identifier 1, load bit done
  // MSI: 64-bit addresses, enable and the vector count writable.
  EXPECT_EQ(b.c16(0x52) & 0x80, 0x80u);
  b.cw16(0x52, 0x0071);
  EXPECT_EQ(b.c16(0x52), 0x00f1u);
  // Without pcie nothing lies above 0xff.
  Link plain("168c:0030,pm");
  EXPECT_EQ(plain.c(0x100), 0u);
}

TEST(EmuPci, PowerStateTimings) {
  Link b("168c:0030,pm=d2,bar0=mem:64k");
  b.cw(0x10, 0x10000000);
  b.cw(0x04, 0x0002);
  b.wr(0x10000010, 0x1234);
  b.cw16(0x44, 3);  // D3hot
  b.wait_ns(5 * kMsNs - 1000);
  EXPECT_EQ(b.c16(0x44) & 3, 0u);
  b.wait_ns(1000);
  EXPECT_EQ(b.c16(0x44) & 3, 3u);
  EXPECT_EQ(b.rd(0x10000010), 0xffffffffu);  // no decoding outside D0
  b.cw16(0x44, 0);
  b.wait_ns(5 * kMsNs);
  EXPECT_EQ(b.c16(0x44) & 3, 0u);
  EXPECT_EQ(b.c(0x10), 0u);  // soft reset: the BAR has to be written again
  // D2 takes 100 us; D1 is not supported and is refused; back from D2 to D0.
  b.cw16(0x44, 2);
  b.wait_ns(99000);
  EXPECT_EQ(b.c16(0x44) & 3, 0u);
  b.wait_ns(1000);
  EXPECT_EQ(b.c16(0x44) & 3, 2u);
  b.cw16(0x44, 1);
  b.wait_ns(kMsNs);
  EXPECT_EQ(b.c16(0x44) & 3, 2u);
  // With the no-soft-reset bit the configuration survives D3hot.
  Link n("168c:0030,pm=nsr,bar0=mem:64k");
  n.cw(0x10, 0x10000000);
  n.cw16(0x44, 3);
  n.wait_ns(5 * kMsNs);
  n.cw16(0x44, 0);
  n.wait_ns(5 * kMsNs);
  EXPECT_EQ(n.c16(0x44), 0x0008u);
  EXPECT_EQ(n.c(0x10), 0x10000000u);
}

TEST(EmuPci, VpdTimings) {
  std::vector<u8> data(64);
  for (unsigned i = 0; i < data.size(); ++i)
    data[i] = u8(i * 3);
  std::string vpd = vpd_file(data);
  Link b("168c:0030,vpd=" + vpd);
  Link stuck("168c:0030,vpd=" + vpd, {"0=vpd-stuck"});
  std::remove(vpd.c_str());
  b.cw16(0x62, 0x0008);
  b.wait_ns(99000);
  EXPECT_EQ(b.c16(0x62), 0x0008u);
  b.wait_ns(1000);
  EXPECT_EQ(b.c16(0x62), 0x8008u);
  EXPECT_EQ(b.c(0x64), 0x211e1b18u);  // bytes 8..11, lowest first
  b.cw(0x64, 0xa1b2c3d4);
  b.cw16(0x62, 0x8010);
  b.wait_ns(999000);
  EXPECT_EQ(b.c16(0x62), 0x8010u);
  b.wait_ns(1000);
  EXPECT_EQ(b.c16(0x62), 0x0010u);
  b.cw16(0x62, 0x0010);
  b.wait_ns(100000);
  EXPECT_EQ(b.c(0x64), 0xa1b2c3d4u);
  // Stuck: the flag stays as written, read or write.
  stuck.cw16(0x62, 0x0008);
  stuck.wait_ns(100 * kMsNs);
  EXPECT_EQ(stuck.c16(0x62), 0x0008u);
}

TEST(EmuPci, FunctionLevelResetAndItsFaults) {
  for (auto [faults, quiet_ms] : {std::pair{std::vector<std::string>{}, 20ull},
                                  {std::vector<std::string>{"0=flr-dead:300ms"}, 300ull}}) {
    Link b("168c:0030,pcie,flr,bar0=mem:64k", faults);
    b.cw(0x10, 0x10000000);
    b.cw(0x04, 0x0006);
    b.cw16(0x78, b.c16(0x78) | 0x8000);
    EXPECT_EQ(b.c(0x04), 0xffffffffu);
    b.wait_ns(quiet_ms * kMsNs - 1000);
    EXPECT_EQ(b.c(0x04), 0xffffffffu);
    b.wait_ns(1000);
    EXPECT_EQ(b.c(0x04), 0x00100000u);  // capability list only
    EXPECT_EQ(b.c(0x10), 0u);
  }
  // Transactions stay pending for 10 ms after bus mastering stops.
  Link p("168c:0030,pcie,flr");
  p.cw(0x04, 0x0006);
  p.cw(0x04, 0x0400);
  EXPECT_EQ(p.c16(0x7a) & 0x20, 0x20u);
  p.wait_ns(10 * kMsNs);
  EXPECT_EQ(p.c16(0x7a) & 0x20, 0u);
  // Without the capability bit the write does nothing.
  Link n("168c:0030,pcie");
  n.cw(0x0c, 0x1000);
  n.cw16(0x78, n.c16(0x78) | 0x8000);
  EXPECT_EQ(n.c(0x0c), 0x1000u);
}

TEST(EmuPci, ConfigurationFaults) {
  // never-ready: a retry status at dword 0, aborts elsewhere.
  {
    Ar71xx b;
    ASSERT_TRUE(b.setup({"17=168c:0029", "18=168c:0029"}, {"17=never-ready", "18=never-ready:3s"}));
    u32 v;
    EXPECT_EQ(b.read(0, 17, 0, 0, 4, v), 0);
    EXPECT_EQ(v, 0xffff0001u);
    EXPECT_EQ(b.read(0, 17, 0, 8, 4, v), 0x86);
    EXPECT_EQ(b.write(0, 17, 0, 0x0c, 1, 0x10), 0x86);
    b.wait_ns(3000 * kMsNs - 1000);
    EXPECT_EQ(b.read(0, 18, 0, 0), 0xffff0001u);
    b.wait_ns(1000);
    EXPECT_EQ(b.read(0, 18, 0, 0), 0x0029168cu);
    EXPECT_EQ(b.read(0, 17, 0, 0), 0xffff0001u);
  }
  // abort at a register: master abort on AR71xx, all ones through the window.
  {
    Ar71xx b;
    ASSERT_TRUE(b.setup({"17=168c:0029"}, {"17=abort:0x3d"}));
    u32 v;
    EXPECT_EQ(b.read(0, 17, 0, 0x3d, 1, v), 0x86);
    EXPECT_EQ(b.write(0, 17, 0, 0x3c, 1, 5), 0x86);
    EXPECT_EQ(b.read(0, 17, 0, 0x38, 4, v), 0);
    Link l("168c:0030", {"0=abort:0x08"});
    EXPECT_EQ(l.c(0x08), 0xffffffffu);
    EXPECT_EQ(l.c(0x00), 0x0030168cu);
  }
  // A BAR that cannot be sized reads its address back.
  {
    Link b("168c:0030,bar0=mem:64k,bar1=io:16", {"0=bar-unsizable:1"});
    b.cw(0x14, 0xffffffff);
    EXPECT_EQ(b.c(0x14), 0x00001001u);
    b.cw(0x10, 0xffffffff);
    EXPECT_EQ(b.c(0x10), 0xffff0000u);
  }
  // INTx mask stuck: bit 10 does not stick and the pin keeps asserting.
  {
    Link b("168c:0030,bar0=mem:64k", {"0=intx-mask-stuck"});
    b.cw(0x10, 0x10000000);
    b.cw(0x04, 0x0402);
    EXPECT_EQ(b.c(0x04) & 0xffff, 0x0002u);
    b.wr(b.ctrl + 0x50, 1u << 14);
    b.wr(0x10000000, 1);
    EXPECT_TRUE(b.ip(2));
  }
  // A looping capability list: the last entry points back to the first.
  {
    Link b("168c:0030,pm,msi,pcie", {"0=cap-loop"});
    EXPECT_EQ(b.c(0x70) >> 8 & 0xff, 0x40u);
    EXPECT_EQ(b.c(0x40) >> 8 & 0xff, 0x50u);
  }
  // 256 bytes mirrored across the 4096.
  {
    Link b("168c:0030,pcie,acs", {"0=mirror"});
    for (u32 at : {0x100u, 0x200u, 0xf00u})
      EXPECT_EQ(b.c(at), 0x0030168cu);
    b.cw(0x20c, 0x44);
    EXPECT_EQ(b.c(0x0c), 0x44u);
  }
  // D3hot refused: the state stays D0.
  {
    Link b("168c:0030,pm", {"0=d3hot-refused"});
    b.cw16(0x44, 3);
    b.wait_ns(20 * kMsNs);
    EXPECT_EQ(b.c16(0x44) & 3, 0u);
  }
}

TEST(EmuPci, BridgeWindowsAndInterruptSwizzle) {
  Ar71xx b;
  ASSERT_TRUE(b.setup({"17=bridge", "17/1=168c:0029,pin=a", "17/3=168c:0029,pin=b,bar0=pmem64:64k"}));
  b.write(0, 17, 0, 0x18, 4, 0x00010100);
  b.write(0, 17, 0, 0x20, 4, 0x10001000);  // memory 0x10000000-0x100fffff
  b.write(0, 17, 0, 0x24, 4, 0x10201011);  // prefetchable 0x10100000-0x102fffff
  b.write(1, 1, 0, 0x10, 4, 0x10000000);
  b.write(1, 3, 0, 0x10, 4, 0x10200000);
  b.write(1, 3, 0, 0x14, 4, 0);
  for (unsigned s : {1u, 3u})
    b.write(1, s, 0, 0x04, 2, 0x0002);
  EXPECT_EQ(b.rd(0x10000040), 0xffffffffu);  // the bridge's memory space is off
  b.write(0, 17, 0, 0x04, 2, 0x0002);
  b.wr(0x10000040, 7);
  b.wr(0x10200040, 9);
  EXPECT_EQ(b.rd(0x10000040), 7u);
  EXPECT_EQ(b.rd(0x10200040), 9u);
  b.write(0, 17, 0, 0x24, 4, 0x10101011);  // the prefetchable window shrinks
  EXPECT_EQ(b.rd(0x10200040), 0xffffffffu);
  b.write(0, 17, 0, 0x24, 4, 0x10201011);
  // Slot 1 pin A is the bridge's INTB (not wired); slot 3 pin B its INTA.
  b.wr(kRst + 0x1c, 1);
  b.wr(0x10000000, 1);
  EXPECT_FALSE(b.ip(2));
  b.wr(0x10200000, 1);
  EXPECT_TRUE(b.ip(2));
  b.write(0, 17, 0, 0x3e, 2, 0x40);  // the secondary reset drops it
  EXPECT_FALSE(b.ip(2));
}

TEST(EmuPci, LogShowsCyclesAndBarWrites) {
  char name[] = "/tmp/zemu-pcilog-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    Ar71xx b;
    PciSetup s;
    std::string err;
    s.devices.emplace_back();
    ASSERT_TRUE(parse_pci_device("17=168c:0029", s.devices.back(), err));
    s.log_path = name;
    ASSERT_TRUE(b.m.pci().configure(s, err)) << err;
    b.write(0, 17, 0, 0x10, 4, 0x10000000);
    b.write(0, 17, 0, 0x04, 2, 2);
    b.read(0, 18, 0, 0);
    b.wr(0x10000000, 1);
  }
  std::ifstream f(name);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(name);
  EXPECT_NE(all.find(" pci cfg write 00:11.0 0x010 lanes f 0x10000000\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" pci cfg write 00:11.0 0x004 lanes 3 0x00000002\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" pci cfg read 00:12.0 0x000 lanes f 0xffffffff abort\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" pci bar0 00:11.0 +0x0 0x00000001\n"), std::string::npos) << all;
}

TEST(EmuPci, BadOptionsAreRefused) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"17=168c"}, {}},
      {{"32=168c:0029"}, {}},
      {{"17.8=168c:0029"}, {}},
      {{"17=168c:0029,bar0=mem:3k"}, {}},
      {{"17=168c:0029,bar5=mem64:4k"}, {}},
      {{"17=168c:0029,bar0=mem64:4k,bar1=io:16"}, {}},
      {{"17=168c:0029,acs"}, {}},
      {{"17=168c:0029,frob"}, {}},
      {{"17=168c:0029,vpd=/nonexistent/file"}, {}},
      {{"5=168c:0029"}, {}},                     // no IDSEL line
      {{"17/3=168c:0029"}, {}},                  // no bridge in front
      {{"17.1=168c:0029"}, {}},                  // no function 0
      {{"17=168c:0029", "17=168c:0029"}, {}},    // twice
      {{"17=168c:0029"}, {"18=mirror"}},         // no function there
      {{"17=168c:0029"}, {"17=vpd-stuck"}},      // no VPD
      {{"17=168c:0029"}, {"17=bar-unsizable:3"}},
      {{"17=168c:0029"}, {"17=flr-dead:10"}},
      {{"17=168c:0029"}, {"17=link-down"}},      // no link on AR71xx
      {{"17=168c:0029"}, {"17=wobble"}},
      {{"17=168c:0029"}, {"17=never-ready:5parsecs"}},
  };
  for (const auto& [dev, faults] : cases) {
    Ar71xx b;
    std::string err;
    EXPECT_FALSE(b.setup(dev, faults, false, &err)) << dev[0];
    EXPECT_FALSE(err.empty());
  }
  // A board without PCI.
  PciBoardFixture none("generic-ar9132");
  std::string err;
  EXPECT_FALSE(none.setup({"0=168c:0029"}, {}, false, &err));
  EXPECT_NE(err.find("no PCI bus"), std::string::npos);
}

}  // namespace
}  // namespace zemu::test

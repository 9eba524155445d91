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
  Ar71xx() : PciBoardFixture("generic-ar7161") {}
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

}  // namespace
}  // namespace zemu::test

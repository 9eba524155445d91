// The NAND chip models (tables of cases over the bus cycles), the
// ar934x-nfc controller driven by guest code and by register writes, the
// qvpim and qvtama pin wiring, and flash files across a power cut.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "emu_test_util.h"
#include "flash/nand_board.h"
#include "flash/nand_chip.h"
#include "leds.h"
#include "soc/gpio.h"
#include "soc/layout.h"

namespace zemu::test {
namespace {

// ------------------------------------------------------------ the chip

// Virtual time for a chip on its own: one cycle per nanosecond.
struct Clock : DeviceContext {
  u64 t = 0;
  u64 now() override { return t; }
  u64 cpu_hz() const override { return 1'000'000'000; }
  u64 schedule(u64, EventQueue::Fn) override { return 0; }
  void cancel(u64) override {}
  void note_progress() override {}
  void unmodelled(const char*, u32, unsigned, bool, u32) override {}
};

struct Rig {
  Clock clock;
  FlashStore store;
  FlashOps ops{clock};
  std::unique_ptr<NandChip> chip;
  const NandModel& m;
  explicit Rig(const char* model, NandFaults f = {}) : m(*find_nand_model(model)) {
    std::string err;
    EXPECT_TRUE(store.open_memory(m.raw_bytes(), err)) << err;
    chip = std::make_unique<NandChip>(clock, &ops, m, store, std::move(f));
  }
  // Waits for the busy line; fails the test if it takes 30 ms or more.
  void wait() {
    u64 busy = chip->busy_for();
    EXPECT_LT(busy, 30'000'000u) << "busy for " << busy << " ns";
    clock.t += busy;
    EXPECT_TRUE(chip->ready());
  }
  void addr(u32 col, u32 row, bool with_col = true, bool with_row = true) {
    if (with_col)
      for (unsigned i = 0; i < m.col_cycles(); ++i)
        chip->address(u8(col >> (8 * i)));
    if (with_row)
      for (unsigned i = 0; i < m.row_cycles(); ++i)
        chip->address(u8(row >> (8 * i)));
  }
  // Small pages: READ0, READ1 or READOOB points at the area of the column.
  u32 area(u32 col) {
    if (!m.small_page())
      return col;
    chip->command(col >= m.page ? 0x50 : col >= 256 ? 0x01 : 0x00);
    return col >= m.page ? col - m.page : col % 256;
  }
  std::vector<u8> read(u32 page, u32 col, size_t n) {
    col = area(col);
    if (!m.small_page())
      chip->command(0x00);
    addr(col, page);
    if (!m.small_page())
      chip->command(0x30);
    wait();
    return bytes(n);
  }
  std::vector<u8> bytes(size_t n) {
    std::vector<u8> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(chip->read());
    return v;
  }
  u8 status() {
    chip->command(0x70);
    return chip->read();
  }
  u8 program(u32 page, u32 col, const std::vector<u8>& data) {
    col = area(col);
    chip->command(0x80);
    addr(col, page);
    for (u8 b : data)
      chip->write(b);
    chip->command(0x10);
    wait();
    return status();
  }
  u8 erase(u32 block) {
    chip->command(0x60);
    addr(0, block * m.pages_per_block, false);
    chip->command(0xD0);
    wait();
    return status();
  }
  void set_feature(u8 a, u8 v) {
    chip->command(0xEF);
    chip->address(a);
    for (u8 b : {v, u8{0}, u8{0}, u8{0}})
      chip->write(b);
    wait();
  }
};

TEST(NandChip, ProgramClearsOnlyBitsEraseSetsTheBlockToFF) {
  for (const char* model : {"default", "small", "micron"}) {
    SCOPED_TRACE(model);
    Rig r(model);
    const u32 page = 3 * r.m.pages_per_block + 1, col = r.m.page + 2;  // in the OOB
    EXPECT_EQ(r.program(page, col, {0xF0, 0x0F}) & 0xC1, 0xC0) << "ready, not protected, no FAIL";
    EXPECT_EQ(r.program(page, col, {0x3C, 0xFF}) & 0x01, 0);
    EXPECT_EQ(r.read(page, col, 3), (std::vector<u8>{0x30, 0x0F, 0xFF})) << "AND of both programs";
    EXPECT_EQ(r.read(page, 0, 1)[0], 0xFF) << "bytes not written stay erased";
    EXPECT_EQ(r.erase(3) & 0x01, 0);
    EXPECT_EQ(r.read(page, col, 2), (std::vector<u8>{0xFF, 0xFF}));
  }
}

TEST(NandChip, PartialProgramLimitPerPageUntilTheErase) {
  struct Case {
    const char* model;
    unsigned nop;
  } cases[] = {{"default", 4}, {"small", 4}, {"hynix-mlc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Rig r(c.model);
    for (unsigned i = 0; i < c.nop; ++i)
      EXPECT_EQ(r.program(7, i, {0x00}) & 0x01, 0) << "program " << i;
    EXPECT_EQ(r.program(7, c.nop, {0x00}) & 0x01, 1) << "one partial program too many fails";
    EXPECT_EQ(r.read(7, c.nop, 1)[0], 0xFF) << "and leaves the page alone";
    EXPECT_EQ(r.program(8, 0, {0x00}) & 0x01, 0) << "another page has its own count";
    r.erase(0);
    EXPECT_EQ(r.program(7, 0, {0x00}) & 0x01, 0) << "the erase restores the count";
  }
}

TEST(NandChip, SmallPagePointersAndLargePageColumns) {
  Rig s("small");
  std::vector<u8> page(528);
  for (unsigned i = 0; i < page.size(); ++i)
    page[i] = u8(i * 7 + 1);
  ASSERT_EQ(s.program(40, 0, page) & 1, 0);
  // READ1 with column 44 reads byte 300; READOOB with column 8 OOB byte 8.
  s.chip->command(0x01);
  s.addr(44, 40);
  s.wait();
  EXPECT_EQ(s.bytes(1)[0], page[300]);
  s.chip->command(0x50);
  s.addr(8, 40);
  s.wait();
  EXPECT_EQ(s.bytes(1)[0], page[520]);
  // SEQIN after READ1 writes into the second half (a fresh page).
  s.chip->command(0x01);
  s.chip->command(0x80);
  s.addr(4, 41);
  s.chip->write(0x5A);
  s.chip->command(0x10);
  s.wait();
  EXPECT_EQ(s.read(41, 0, 261)[260], 0x5A);

  Rig l("default");
  ASSERT_EQ(l.program(9, 2048 + 8, {0xA5}) & 1, 0);
  EXPECT_EQ(l.read(9, 2048 + 8, 1)[0], 0xA5) << "two column cycles reach the OOB";
  l.read(9, 0, 1);
  l.chip->command(0x05);  // RNDOUT to column 2056
  l.chip->address(0x08);
  l.chip->address(0x08);
  l.chip->command(0xE0);
  EXPECT_EQ(l.bytes(1)[0], 0xA5);
  // RNDIN moves the write column within one program.
  l.chip->command(0x80);
  l.addr(0, 10);
  l.chip->write(0x11);
  l.chip->command(0x85);
  l.chip->address(0x00);
  l.chip->address(0x08);
  l.chip->write(0x22);
  l.chip->command(0x10);
  l.wait();
  EXPECT_EQ(l.read(10, 0, 1)[0], 0x11);
  EXPECT_EQ(l.read(10, 2048, 1)[0], 0x22);
}

TEST(NandChip, AddressCyclesFollowTheChipSize) {
  struct Case {
    const char* model;
    unsigned cols, rows;
  } cases[] = {{"small", 1, 2}, {"default", 2, 2}, {"onfi", 2, 2}, {"hynix-mlc", 2, 2}};
  for (const Case& c : cases) {
    const NandModel& m = *find_nand_model(c.model);
    EXPECT_EQ(m.col_cycles(), c.cols) << c.model;
    EXPECT_EQ(m.row_cycles(), c.rows) << c.model;
  }
  // A page reached with one row cycle too few is not read.
  Rig r("default");
  ASSERT_EQ(r.program(0x0102, 0, {0x42}) & 1, 0);
  r.chip->command(0x00);
  r.chip->address(0);
  r.chip->address(0);
  r.chip->address(0x02);
  r.chip->command(0x30);
  EXPECT_TRUE(r.chip->ready()) << "no read started";
  EXPECT_EQ(r.read(0x0102, 0, 1)[0], 0x42);
}

TEST(NandChip, ReadIdAnswersAt00_20And40) {
  struct Case {
    const char* model;
    u8 at;
    std::vector<u8> want;
  } cases[] = {
      {"default", 0x00, {0xEC, 0xF1, 0x00, 0x95, 0x40, 0xEC, 0xF1, 0x00}},
      {"64mib", 0x00, {0xEC, 0xF2, 0x00, 0x95, 0x40, 0xEC, 0xF2, 0x00}},
      {"small", 0x00, {0xEC, 0x75, 0xA5, 0xBD, 0xEC, 0x75, 0xA5, 0xBD}},
      {"default", 0x20, {0xEC, 0xF1, 0x00, 0x95}},
      {"onfi", 0x20, {'O', 'N', 'F', 'I'}},
      {"micron", 0x20, {'O', 'N', 'F', 'I'}},
      {"jedec", 0x40, {'J', 'E', 'D', 'E', 'C'}},
      {"hynix-mlc", 0x40, {'J', 'E', 'D', 'E', 'C'}},
      {"hynix-mlc", 0x00, {0xAD, 0xF2, 0x94, 0x34, 0x20, 0x44, 0xAD, 0xF2}},
      {"none", 0x00, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Rig r(c.model);
    r.chip->command(0x90);
    r.chip->address(c.at);
    EXPECT_EQ(r.bytes(c.want.size()), c.want) << c.model << " at " << int(c.at);
  }
}

// The parameter-page CRC as a reader checks it: 0x8005, initial 0x4F4E,
// most significant bit first.
u16 crc_as_read(const u8* p, size_t n) {
  u16 crc = 0x4F4E;
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      bool top = ((crc >> 15) ^ (p[i] >> b)) & 1;
      crc = u16(crc << 1) ^ (top ? 0x8005 : 0);
    }
  return crc;
}

TEST(NandChip, ParameterPagesInThreeCopiesWithTheirCrc) {
  struct Case {
    const char* model;
    u8 at;
    unsigned len;
    const char* sig;
  } cases[] = {{"onfi", 0x00, 256, "ONFI"}, {"micron", 0x00, 256, "ONFI"}, {"jedec", 0x40, 512, "JESD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Rig r(c.model);
    r.chip->command(0xEC);
    r.chip->address(c.at);
    r.wait();
    std::vector<u8> p = r.bytes(3 * c.len + 48);
    for (int copy = 0; copy < 3; ++copy) {
      const u8* pg = &p[copy * c.len];
      EXPECT_EQ(std::string(pg, pg + 4), c.sig);
      EXPECT_EQ(crc_as_read(pg, c.len - 2), pg[c.len - 2] | pg[c.len - 1] << 8) << "copy " << copy;
    }
    EXPECT_EQ(p[80] | p[81] << 8, int(r.m.page));
    EXPECT_EQ(p[84] | p[85] << 8, int(r.m.oob));
    EXPECT_EQ(p[96] | p[97] << 8, int(r.m.blocks));
    if (std::string(c.model) == "onfi") {
      EXPECT_EQ(p[6] & 0x80, 0x80) << "advertises the extended page";
      EXPECT_EQ(p[112], 0xFF) << "ECC only in the extended page";
      const u8* e = &p[3 * 256];
      EXPECT_EQ(std::string(e + 2, e + 6), "EPPS");
      EXPECT_EQ(crc_as_read(e + 2, 46), e[0] | e[1] << 8);
      EXPECT_EQ(e[16], 2) << "an ECC section";
      EXPECT_EQ(e[32], 4);
      EXPECT_EQ(e[33], 9);
    }
  }
  Rig none("default");
  none.chip->command(0xEC);
  none.chip->address(0x00);
  none.wait();
  std::vector<u8> p = none.bytes(256);
  EXPECT_NE(crc_as_read(p.data(), 254), p[254] | p[255] << 8) << "a chip without a page gives no valid one";
}

TEST(NandChip, FeaturesTimingRetryAndOnDieEcc) {
  Rig r("micron", [] {
    NandFaults f;
    f.flips.push_back({5, 100, 3});
    f.retry.push_back({6, 3});
    return f;
  }());
  auto get = [&](u8 a) {
    r.chip->command(0xEE);
    r.chip->address(a);
    r.wait();
    return r.bytes(4);
  };
  r.set_feature(0x01, 0x04);
  EXPECT_EQ(get(0x01), (std::vector<u8>{4, 0, 0, 0})) << "timing mode kept";
  EXPECT_EQ(r.read(5, 100, 1)[0], 0xF7) << "the flipped bit";
  EXPECT_EQ(r.read(6, 0, 1)[0], 0x7E) << "wrong retry mode: unreadable";
  r.set_feature(0x89, 3);
  EXPECT_EQ(r.chip->retry_mode(), 3u);
  EXPECT_EQ(r.read(6, 0, 1)[0], 0xFF) << "readable at mode 3";
  r.set_feature(0x89, 0);
  r.set_feature(0x90, 0x08);
  EXPECT_EQ(get(0x90)[0], 0x08);
  EXPECT_EQ(r.read(5, 100, 1)[0], 0xFF) << "on-die ECC mends the flip";
  EXPECT_EQ(r.status() & 0x09, 0x08) << "and recommends a rewrite";
  r.read(6, 0, 1);
  EXPECT_EQ(r.status() & 0x01, 0x01) << "an unreadable page fails the on-die ECC";
  r.set_feature(0x90, 0x00);
  EXPECT_EQ(r.read(5, 100, 1)[0], 0xF7);
}

TEST(NandChip, HynixOtpHoldsTheRetryTableAndRegistersSelectTheMode) {
  NandFaults f;
  f.retry.push_back({10, 2});
  Rig r("hynix-mlc", f);
  auto set_regs = [&](std::vector<std::pair<u8, u8>> regs) {
    r.chip->command(0x36);
    for (auto [a, v] : regs) {
      r.chip->address(a);
      r.chip->address(a);
      r.chip->write(v);
    }
    r.chip->command(0x16);
  };
  r.chip->command(0xFF);
  r.wait();
  set_regs({{0x38, 0x52}});
  for (u8 c : {0x17, 0x04, 0x19})
    r.chip->command(c);
  std::vector<u8> otp = r.read(0x21F, 0, 784);
  r.chip->command(0xFF);
  r.wait();
  const unsigned n = kHynixRetryModes * kHynixRetryRegs;
  EXPECT_EQ(otp[0], kHynixRetryModes);
  EXPECT_EQ(otp[7], kHynixRetryModes);
  EXPECT_EQ(otp[8], kHynixRetryRegs);
  for (unsigned copy = 0; copy < 8; ++copy)
    for (unsigned i = 0; i < n; ++i) {
      ASSERT_EQ(otp[16 + 2 * copy * n + i], hynix_retry_value(i / kHynixRetryRegs, i % kHynixRetryRegs));
      ASSERT_EQ(u8(~otp[16 + (2 * copy + 1) * n + i]), otp[16 + i]) << "the inverted form";
    }
  EXPECT_NE(r.read(0x21F, 0, 1)[0], otp[0]) << "after RESET page 0x21F is the array again";
  EXPECT_EQ(r.read(10, 0, 1)[0], 0x7E) << "mode 0 cannot read it";
  std::vector<std::pair<u8, u8>> mode2;
  for (unsigned i = 0; i < kHynixRetryRegs; ++i)
    mode2.push_back({kHynixRetryRegAddr[i], hynix_retry_value(2, i)});
  set_regs(mode2);
  EXPECT_EQ(r.chip->retry_mode(), 2u);
  EXPECT_EQ(r.status() & 0x41, 0x40);
  EXPECT_EQ(r.read(10, 0, 1)[0], 0xFF);
}

TEST(NandChip, BadBlocksSecondIdWriteProtectAndNoChip) {
  NandFaults f;
  f.bad_blocks.push_back(4);
  f.second_id_differs = true;
  Rig r("small", f);
  EXPECT_EQ(r.read(4 * 32, 512 + 5, 1)[0], 0x00) << "factory marker at byte 5 of a small page";
  EXPECT_EQ(r.read(4 * 32 + 1, 512 + 5, 1)[0], 0x00) << "and in the second page";
  EXPECT_EQ(r.erase(4) & 1, 1);
  EXPECT_EQ(r.program(4 * 32 + 3, 0, {0}) & 1, 1);
  auto id = [&] {
    r.chip->command(0x90);
    r.chip->address(0);
    return r.bytes(2);
  };
  EXPECT_EQ(id(), (std::vector<u8>{0xEC, 0x75}));
  EXPECT_EQ(id(), (std::vector<u8>{0xEC, 0x74})) << "the second READID differs";
  r.chip->set_write_protect(true);
  EXPECT_EQ(r.status() & 0x80, 0) << "protected";
  EXPECT_EQ(r.program(0, 0, {0}) & 1, 1);
  EXPECT_EQ(r.erase(0) & 1, 1);
  r.chip->set_write_protect(false);
  EXPECT_EQ(r.read(0, 0, 1)[0], 0xFF) << "nothing written while protected";

  Rig none("none");
  none.chip->command(0x70);
  EXPECT_EQ(none.chip->read(), 0xFF);
  EXPECT_TRUE(none.chip->ready());
}

TEST(FlashOps, LogFailAndCutByOperationNumber) {
  char dir[] = "/tmp/zemu-nand-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string log = std::string(dir) + "/log";
  {
    Rig r("default");
    std::string err;
    ASSERT_TRUE(r.ops.open_log(log, err)) << err;
    r.ops.fail_at(2);
    r.ops.cut_at(3, 7);
    bool cut = false;
    r.ops.on_cut = [&] { cut = true; };
    r.clock.t = 1'500'000'000;
    EXPECT_EQ(r.program(0, 0, {0x00}) & 1, 0);
    EXPECT_EQ(r.program(1, 0, {0x00}) & 1, 1) << "operation 2 fails";
    EXPECT_EQ(r.read(1, 0, 1)[0], 0xFF);
    r.program(2, 0, std::vector<u8>(2048, 0x00));
    EXPECT_TRUE(cut);
    std::vector<u8> got = r.read(2, 0, 2048);
    size_t zeros = 0;
    for (u8 b : got)
      zeros += 8 - __builtin_popcount(b);
    EXPECT_GT(zeros, 2048u * 8 / 4) << "a share of the bits";
    EXPECT_LT(zeros, 2048u * 8 * 3 / 4);
  }
  std::ifstream f(log);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all,
            "1 nand program 0x00000000 1 1.500000000\n"
            "2 nand program 0x00000840 1 1.500300001 fail\n"
            "3 nand program 0x00001080 2048 1.500625003 cut\n");
  ASSERT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

}  // namespace
}  // namespace zemu::test

namespace zemu::test {
namespace {

// ------------------------------------------------------------ boards

// A board with its NAND chip made as the options say.
struct NandBoard : TestBoard {
  explicit NandBoard(const char* board, NandSetup s = {}) : TestBoard(board) {
    std::string err;
    EXPECT_TRUE(m.attach_nand(s, err)) << err;
  }
  void advance_ns(u64 ns) { advance(ns * m.cpu_hz() / 1'000'000'000); }
  u8 ram(u32 pa) { return *m.bus.ram_ptr(pa); }
};

// Guest code for one controller DMA operation as the driver issues it,
// waiting for the command-end status; the base register is $s0.
std::string nfc_op(u32 cmd, u32 lo, u32 dma, u32 len, u32 dma_ctrl, u32 ctrl = 0x80B44) {
  char b[1024];
  std::snprintf(b, sizeof b,
                "sw $zero, 0x10($s0)\n li $t0, 0x%x\n sw $t0, 0x1c($s0)\n sw $zero, 0x24($s0)\n"
                " li $t0, 0x%x\n sw $t0, 0x64($s0)\n li $t0, %u\n sw $t0, 0x68($s0)\n sw $t0, 0x84($s0)\n"
                " li $t0, 0x%x\n sw $t0, 0x04($s0)\n li $t0, 0x%x\n sw $t0, 0x6c($s0)\n"
                " li $t0, 0x10\n sw $t0, 0x0c($s0)\n li $t0, 0x%x\n sw $t0, 0x00($s0)\n"
                "1: lw $t1, 0x10($s0)\n andi $t1, $t1, 0x10\n beqz $t1, 1b\n nop\n",
                lo, dma, len, ctrl | 0x10, dma_ctrl, cmd | 0x40);
  return b;
}

const char* const kOff = "li $t9, 0xbd000000\n sw $zero, 0($t9)\n9: b 9b\n nop\n";

// READID's byte order in RAM, a page and its OOB written and read back by
// DMA, and the end of each operation on MISC line 21 (processor line IP6).
TEST(Ar934xNfc, GuestReadsIdProgramsAndReadsBackAPageWithItsInterrupt) {
  NandBoard b("qvfen-c");
  for (u32 i = 0; i < 2112; ++i)
    *b.m.bus.ram_ptr(0x101000 + (i ^ 3)) = u8(i * 13 + 5);  // the driver's swapped buffer
  std::string code = "li $s0, 0xbb000200\n li $t0, 0x00200000\n li $t1, 0xb8060014\n sw $t0, 0($t1)\n";
  code += nfc_op(0x9021, 0, 0x100000, 8, 0xCC);
  // Cause while the status is set, then after it is cleared.
  code += "mfc0 $t2, $13\n li $t3, 0x80100100\n sw $t2, 0($t3)\n sw $zero, 0x10($s0)\n mfc0 $t2, $13\n sw $t2, 4($t3)\n";
  code += nfc_op(0x10800C, 5u << 16, 0x101000, 2112, 0x8C);
  code += nfc_op(0x7024, 0, 0, 0, 0);  // STATUS into the read-status register
  code += "lw $t2, 0x88($s0)\n sw $t2, 8($t3)\n";
  code += nfc_op(0x30002A, 5u << 16, 0x102000, 2112, 0xCC);
  code += nfc_op(0x30002A, 2048 | 5u << 16, 0x103000, 64, 0xCC);
  code += "lw $t2, 0x6c($s0)\n sw $t2, 12($t3)\n";
  code += kOff;
  ASSERT_EQ(b.run_code(code, 20'000'000), RunResult::PowerOff);
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100000)), 0x9500F1ECu) << "ID bytes at i XOR 3";
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100004)), 0x00F1EC40u);
  EXPECT_NE(load_be32(b.m.bus.ram_ptr(0x100100)) & (1u << 14), 0u) << "IP6 while the status is set";
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100104)) & (1u << 14), 0u) << "and not once it is cleared";
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100108)) & 0xC1, 0xC0u) << "the program passed";
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x10010c)) & 1, 1u) << "DMA done";
  const u8* stored = b.m.nand()->raw_ptr(5);
  for (u32 i = 0; i < 2112; ++i) {
    ASSERT_EQ(stored[i], u8(i * 13 + 5)) << "chip byte " << i;
    ASSERT_EQ(b.ram(0x102000 + (i ^ 3)), stored[i]) << "read back " << i;
  }
  for (u32 i = 0; i < 64; ++i)
    ASSERT_EQ(b.ram(0x103000 + (i ^ 3)), stored[2048 + i]) << "OOB " << i;
}

// Register-level faults: a withheld interrupt, an interrupt with an empty
// status after the acknowledgement, the erase, and the reset bits.
TEST(Ar934xNfc, WithheldAndZeroStatusInterruptsEraseAndReset) {
  NandSetup s;
  s.nfc.withheld.insert(1);
  s.nfc.zero_status.insert(2);
  NandBoard b("qvfen-c", s);
  const u32 base = Ar934xNfc::kAr934xBase;
  b.wr(kResetBase + kRstMiscEnable, 1u << 21);
  auto dma_read = [&] {
    b.wr(base + 0x10, 0);
    b.wr(base + 0x1c, 0);
    b.wr(base + 0x64, 0x100000);
    b.wr(base + 0x68, 8);
    b.wr(base + 0x04, 0x80B54);
    b.wr(base + 0x6c, 0xCC);
    b.wr(base + 0x0c, 0x10);
    b.wr(base + 0x00, 0x9061);
    b.advance_ns(30'000'000);
  };
  auto line = [&] { return (b.rd(kResetBase + kRstMiscStatus) >> 21) & 1; };
  dma_read();
  EXPECT_EQ(b.rd(base + 0x6c) & 1, 1u) << "the DMA finished";
  EXPECT_EQ(b.rd(base + 0x10), 0u) << "but no command end";
  EXPECT_EQ(line(), 0u);
  dma_read();
  EXPECT_EQ(b.rd(base + 0x10), 0x10u);
  EXPECT_EQ(line(), 1u);
  b.wr(base + 0x10, 0);  // the handler's acknowledgement
  EXPECT_EQ(line(), 1u) << "a second interrupt";
  EXPECT_EQ(b.rd(base + 0x10) & b.rd(base + 0x0c), 0u) << "with no enabled status bit";
  b.wr(base + 0x10, 0);
  EXPECT_EQ(line(), 0u);

  // Erase of block 1 (rows from byte 2 of the address words).
  ASSERT_NE(b.m.nand(), nullptr);
  u8* p = const_cast<u8*>(b.m.nand()->raw_ptr(64));
  p[0] = 0x00;
  b.wr(base + 0x10, 0);
  b.wr(base + 0x1c, 64u << 16);
  b.wr(base + 0x04, 0x80B44);
  b.wr(base + 0x00, 0xD0600E);
  EXPECT_EQ(b.rd(base + 0x08) & 0xff, 0u) << "busy";
  b.advance_ns(30'000'000);
  EXPECT_EQ(b.rd(base + 0x08) & 0xff, 0xffu) << "ready within 30 ms";
  EXPECT_EQ(p[0], 0xff);

  // Device-reset bits 0x4000 and 0x1000 hold the controller: registers back
  // to their power-on values, writes not taken.
  b.wr(base + 0x8c, 0x7fff);
  b.wr(kResetBase + 0x1c, 0x5000);
  b.wr(base + 0x8c, 0x1234);
  b.wr(kResetBase + 0x1c, 0x1000);
  EXPECT_EQ(b.rd(base + 0x8c), 0u) << "still held by 0x1000";
  b.wr(kResetBase + 0x1c, 0);
  EXPECT_EQ(b.rd(base + 0x8c), 0u);
  b.wr(base + 0x8c, 0x7fff);
  EXPECT_EQ(b.rd(base + 0x8c), 0x7fffu);
}

TEST(Ar934xNfc, Qca955xControllerAndReset) {
  NandBoard b("qvkesa");
  const u32 base = Ar934xNfc::kQca955xBase;
  b.wr(base + 0x8c, 0x7fff);
  EXPECT_EQ(b.rd(base + 0x8c), 0x7fffu);
  b.wr(kResetBase + 0x1c, 0x1000);
  EXPECT_EQ(b.rd(base + 0x8c), 0x7fffu) << "0x1000 is not its reset";
  b.wr(kResetBase + 0x1c, 0x4000);
  b.wr(kResetBase + 0x1c, 0);
  EXPECT_EQ(b.rd(base + 0x8c), 0u);
}

// ------------------------------------------------------------ pins

// qvpim: guest code doing the driver's byte cycles on GPIO 1-8 with CLE 14,
// ALE 15, nRE 16, nWE 17 and chip enable 11 (AR7240: a set output-enable
// bit is an output), between the board's pin hand-over hooks.
TEST(QvpimPins, GuestReadsIdThroughThePinsAndHandsThemBackToTheLedLatch) {
  NandBoard b("qvpim");
  BoardNand* n = b.m.board_nand();
  FILE* led_file = std::tmpfile();
  ASSERT_TRUE(led_file);
  LedLog leds(led_file, b.m.gpio(), &n->led_latch, b.m, b.m.board.leds, {});
  const std::string subroutines =
      // wb: byte a0 with the control bits a1 (CLE 0x4000 or ALE 0x8000)
      "wb: lw $t0, 0($s0)\n ori $t0, $t0, 0x1fe\n sw $t0, 0($s0)\n"
      " lw $t1, 8($s0)\n li $t2, 0xfffd3e01\n and $t1, $t1, $t2\n or $t1, $t1, $a1\n"
      " sll $t3, $a0, 1\n or $t1, $t1, $t3\n sw $t1, 8($s0)\n li $t4, 0x20000\n or $t1, $t1, $t4\n"
      " sw $t1, 8($s0)\n lw $t1, 8($s0)\n lw $t0, 0($s0)\n li $t2, 0xfffffe01\n and $t0, $t0, $t2\n"
      " sw $t0, 0($s0)\n jr $ra\n nop\n"
      // rb: one byte into v0
      "rb: li $t0, 0x10000\n sw $t0, 0x10($s0)\n lw $t1, 0x10($s0)\n lw $v0, 4($s0)\n sw $t0, 0x0c($s0)\n"
      " srl $v0, $v0, 1\n andi $v0, $v0, 0xff\n jr $ra\n nop\n";
  // Board start: latch open (GPIO 0 high), LED function (0x40000), LEDs
  // off, then the "act" LED on; enable_pins and select; READID; RESET and
  // the busy line on GPIO 12.
  const std::string nand =
      "li $s0, 0xb8040000\n li $t0, 0x40000\n sw $t0, 0x28($s0)\n li $t0, 0x3f801\n sw $t0, 0($s0)\n"
      " li $t0, 0x3f001\n sw $t0, 0x0c($s0)\n li $t0, 0x1000\n sw $t0, 0x10($s0)\n"
      " li $t0, 1\n sw $t0, 0x10($s0)\n li $t0, 1\n sw $t0, 0x28($s0)\n"
      " lw $t0, 0($s0)\n li $t1, 0xffffee01\n and $t0, $t0, $t1\n li $t1, 0x3c800\n or $t0, $t0, $t1\n"
      " sw $t0, 0($s0)\n li $t0, 0x30000\n sw $t0, 0x0c($s0)\n li $t0, 0x800\n sw $t0, 0x10($s0)\n"
      " li $a0, 0x90\n li $a1, 0x4000\n bal wb\n nop\n li $a0, 0\n li $a1, 0x8000\n bal wb\n nop\n"
      " lw $t1, 8($s0)\n li $t2, 0xffff3fff\n and $t1, $t1, $t2\n sw $t1, 8($s0)\n"
      " li $s1, 0x80100000\n li $s2, 5\n1: bal rb\n nop\n sb $v0, 0($s1)\n addiu $s1, $s1, 1\n"
      " addiu $s2, $s2, -1\n bnez $s2, 1b\n nop\n"
      " li $a0, 0xff\n li $a1, 0x4000\n bal wb\n nop\n"
      " lw $t1, 4($s0)\n srl $t1, $t1, 12\n andi $t1, $t1, 1\n li $t3, 0x80100008\n sw $t1, 0($t3)\n"
      "2: lw $t1, 4($s0)\n srl $t1, $t1, 12\n andi $t1, $t1, 1\n beqz $t1, 2b\n nop\n";
  ASSERT_EQ(b.run_code(nand + kOff + subroutines), RunResult::PowerOff);
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100000)), 0xECF10095u);
  EXPECT_EQ(b.ram(0x100004), 0x40);
  EXPECT_EQ(load_be32(b.m.bus.ram_ptr(0x100008)), 0u) << "busy on GPIO 12 after RESET";
  EXPECT_EQ(n->led_latch.levels(), 0x3e000u) << "the closed latch held the LEDs through the NAND cycles";
  // disable_pins: deselect, function back to the LEDs, open the latch; a
  // strobe without the NAND function reaches nothing.
  const std::string off =
      "li $s0, 0xb8040000\n li $t0, 0x800\n sw $t0, 0x0c($s0)\n lw $t0, 0($s0)\n ori $t0, $t0, 0x1002\n"
      " sw $t0, 0($s0)\n li $t0, 0x40000\n sw $t0, 0x28($s0)\n"
      " li $t0, 0x800\n sw $t0, 0x10($s0)\n li $a0, 0xff\n li $a1, 0x4000\n bal wb\n nop\n"
      " li $t0, 0x800\n sw $t0, 0x0c($s0)\n lw $t1, 8($s0)\n li $t2, 0x3f000\n"
      " or $t1, $t1, $t2\n sw $t1, 8($s0)\n li $t0, 1\n sw $t0, 0x0c($s0)\n";
  ASSERT_EQ(b.run_code(off + kOff + subroutines), RunResult::PowerOff);
  EXPECT_EQ(n->led_latch.levels(), 0x3f000u) << "the open latch follows the pins again";
  EXPECT_TRUE(b.m.nand()->ready()) << "no RESET reached the chip without the function bit";
  // The LED log saw what the LEDs showed: all dark, "act" lit before the
  // NAND cycles and dark again once the latch reopened; none of the bus's
  // strobes on the same pins.
  std::rewind(led_file);
  std::vector<std::string> lines;
  char line[128];
  while (std::fgets(line, sizeof line, led_file)) {
    std::string l(line);
    lines.push_back(l.substr(l.find(' ') + 1));
  }
  std::fclose(led_file);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "12 1 qvpim:green:act off\n", "17 1 qvpim:green:port1 off\n", "16 1 qvpim:green:port2 off\n",
                       "15 1 qvpim:green:port3 off\n", "14 1 qvpim:green:port4 off\n",
                       "13 1 qvpim:green:port5 off\n", "12 0 qvpim:green:act on\n", "12 1 qvpim:green:act off\n"}));
}

// qvtama: data on GPIO 0-4 and 13-15, the strobe on 12, READ 16, RDY 17,
// nLE 11, nCE 19, CLE 20, ALE 21 (AR934x: a set output-enable bit is an input).
TEST(QvtamaPins, DriverCyclesThroughTheLatch) {
  NandBoard b("qvtama");
  boot_board_nand(b.m.bus, b.m.board.nand);  // the strobe as the boot loader leaves it
  const u32 g = kGpioBase;
  auto line = [&](unsigned pin, bool high) { b.wr(g + (high ? 0x0c : 0x10), 1u << pin); };
  b.wr(g + 0x00, b.rd(g + 0x00) & ~((1u << 11) | (1u << 16) | (0xFu << 18)));  // the latch outputs
  line(11, true);
  line(19, false);
  auto write_byte = [&](u8 v) {
    line(11, false);
    u32 oe = b.rd(g + 0x00), out = b.rd(g + 0x08);
    b.wr(g + 0x00, oe & ~0xF01Fu);
    u32 base = out & ~0xF01Fu;
    u32 pins = (v & 0x1F) | (u32(v >> 5) << 13);
    b.wr(g + 0x08, base | pins);
    b.wr(g + 0x08, base | pins | 0x1000);
    b.wr(g + 0x08, out);
    b.wr(g + 0x00, oe);
    line(11, true);
  };
  auto read_byte = [&] {
    line(16, true);
    line(11, false);
    u32 oe = b.rd(g + 0x00);
    b.wr(g + 0x00, oe | 0xE01F);
    b.wr(g + 0x10, 0x1000);
    u32 in = b.rd(g + 0x04);
    b.wr(g + 0x0c, 0x1000);
    b.wr(g + 0x00, oe);
    line(11, true);
    line(16, false);
    return u8((in & 0x1F) | ((in >> 8) & 0xE0));
  };
  line(20, true);
  write_byte(0x90);
  line(20, false);
  line(21, true);
  write_byte(0x00);
  line(21, false);
  std::vector<u8> id;
  for (int i = 0; i < 2; ++i)
    id.push_back(read_byte());
  EXPECT_EQ(id, (std::vector<u8>{0xEC, 0xF1}));
  // Program 0xE3 at column 0 of page 1 and read it back.
  line(20, true);
  write_byte(0x80);
  line(20, false);
  line(21, true);
  for (u8 a : {0, 0, 1, 0})
    write_byte(a);
  line(21, false);
  write_byte(0xE3);
  line(20, true);
  write_byte(0x10);
  line(20, false);
  EXPECT_EQ((b.rd(g + 0x04) >> 17) & 1, 0u) << "busy on RDY";
  b.advance_ns(1'000'000);
  EXPECT_EQ((b.rd(g + 0x04) >> 17) & 1, 1u);
  EXPECT_EQ(b.m.nand()->raw_ptr(1)[0], 0xE3);
  // With nLE high the strobe does not reach the chip.
  line(20, true);
  b.wr(g + 0x08, b.rd(g + 0x08) & ~0x1000u);
  b.wr(g + 0x08, b.rd(g + 0x08) | 0x1000u);
  EXPECT_TRUE(b.m.nand()->ready());
}

// ------------------------------------------------------------ files

std::vector<u8> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One run over a NAND file on the small chip: program page 3 with zeros,
// erase block 1 (which a previous run programmed), cut at operation `cut`.
RunResult cut_run(const std::string& file, const std::string& log, u64 cut, u64 seed) {
  NandSetup s;
  s.model = find_nand_model("small");
  s.file = file;
  NandBoard b("qvfen-c", s);
  std::string err;
  EXPECT_TRUE(b.m.flash_ops.open_log(log, err)) << err;
  if (cut)
    b.m.flash_ops.cut_at(cut, seed);
  for (u32 i = 0; i < 528; ++i)
    *b.m.bus.ram_ptr(0x101000 + i) = 0;
  // Small pages: READ0 first, then program; erase with rows from byte 2.
  std::string code = "li $s0, 0xbb000200\n";
  const u32 ctrl = 0x800 | (1u << 8) | 3 | (2u << 18) | (1u << 21);
  code += nfc_op(0x10800C, 3u << 8, 0x101000, 528, 0x8C, ctrl);
  code += "sw $zero, 0x10($s0)\n li $t0, 0x200000\n sw $t0, 0x1c($s0)\n li $t0, 0x80104\n sw $t0, 4($s0)\n"
          " li $t0, 0xD0600E\n sw $t0, 0($s0)\n1: lw $t1, 0x10($s0)\n andi $t1, 0x10\n beqz $t1, 1b\n nop\n";
  code += kOff;
  return b.run_code(code);
}

TEST(FlashFiles, ACutLeavesPartResultsTheNextBootReadsAndRepeatsExactly) {
  char dir[] = "/tmp/zemu-nand-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  const NandModel& small = *find_nand_model("small");
  for (const char* f : {"/a", "/b"}) {
    // A first run programs block 1's first page with zeros.
    NandSetup s;
    s.model = &small;
    s.file = d + f;
    NandBoard b("qvfen-c", s);
    for (u32 i = 0; i < 528; ++i)
      *b.m.bus.ram_ptr(0x101000 + i) = 0;
    const u32 ctrl = 0x800 | (1u << 8) | 3 | (2u << 18) | (1u << 21);
    ASSERT_EQ(b.run_code("li $s0, 0xbb000200\n" + nfc_op(0x10800C, 32u << 8, 0x101000, 528, 0x8C, ctrl) + kOff),
              RunResult::PowerOff);
  }
  EXPECT_EQ(cut_run(d + "/a", d + "/a.log", 1, 5), RunResult::PowerCut);
  EXPECT_EQ(cut_run(d + "/b", d + "/b.log", 1, 5), RunResult::PowerCut);
  EXPECT_EQ(slurp(d + "/a"), slurp(d + "/b")) << "the same cut gives the same file";
  EXPECT_EQ(slurp(d + "/a.log"), slurp(d + "/b.log"));
  // The next boot over the file sees page 3 part-programmed and block 1 whole.
  {
    NandSetup s;
    s.model = &small;
    s.file = d + "/a";
    s.private_copy = true;
    NandBoard b("qvfen-c", s);
    const u8* p3 = b.m.nand()->raw_ptr(3);
    size_t zero_bits = 0;
    for (u32 i = 0; i < 528; ++i)
      zero_bits += 8 - __builtin_popcount(p3[i]);
    EXPECT_GT(zero_bits, 0u);
    EXPECT_LT(zero_bits, 528u * 8);
    EXPECT_EQ(b.m.nand()->raw_ptr(32)[0], 0x00) << "the erase never started";
  }
  EXPECT_EQ(cut_run(d + "/a", d + "/a.log", 2, 9), RunResult::PowerCut);
  std::vector<u8> img = slurp(d + "/a");
  size_t erased = 0, zeros = 0;
  for (u32 i = 0; i < 528; ++i) {
    erased += img[32 * 528 + i] == 0xff;
    zeros += img[32 * 528 + i] == 0x00;
  }
  EXPECT_GT(erased, 0u) << "the cut erase set some bytes";
  EXPECT_GT(zeros, 0u) << "and left others";
  EXPECT_EQ(slurp(d + "/a.log").size() > 0, true);
  // A private copy writes nothing back.
  {
    NandSetup s;
    s.model = &small;
    s.file = d + "/a";
    s.private_copy = true;
    NandBoard b("qvfen-c", s);
    const_cast<u8*>(b.m.nand()->raw_ptr(100))[0] = 0;
  }
  EXPECT_EQ(slurp(d + "/a"), img);
  ASSERT_EQ(std::system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
}  // namespace zemu::test

namespace zemu::test {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The emulator's own command line: a raw image that programs page 3 of the
// small chip through the controller and then halts; a power cut at that
// operation ends the run with status 4 and a line naming it, and the next
// run over the file finds the page part-programmed.
TEST(FlashFiles, PowerCutExitStatusLineAndTheNextRun) {
  char dir[] = "/tmp/zemu-nand-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  const u32 ctrl = 0x800 | (1u << 8) | 3 | (2u << 18) | (1u << 21);
  auto words = assemble("li $s0, 0xbb000200\n" + nfc_op(0x10800C, 3u << 8, 0x101000, 528, 0x8C, ctrl) +
                        "mtc0 $zero, $12\n ehb\n wait\n9: b 9b\n nop\n");
  ASSERT_FALSE(words.empty());
  {
    std::ofstream img(d + "/img", std::ios::binary);
    std::vector<u8> bytes(0x400, 0);
    for (u32 w : words)
      for (int s = 24; s >= 0; s -= 8)
        bytes.push_back(u8(w >> s));
    img.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto run = [&](const std::string& extra) {
    std::string cmd = std::string(ZEMU_EMU) + " --board qvfen-c --kernel " + d + "/img --nand " + d +
                      "/nand --nand-chip small --flash-log " + d + "/log --hang-seconds 1 " + extra + " >" + d +
                      "/out 2>" + d + "/err";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(run("--power-cut 1,3"), 4) << read_text(d + "/err");
  EXPECT_NE(read_text(d + "/err").find("zavik-emu: power cut at flash operation 1 (nand program 0x00000630, 528 bytes)"),
            std::string::npos)
      << read_text(d + "/err");
  EXPECT_EQ(read_text(d + "/log").substr(0, 29), "1 nand program 0x00000630 528");
  struct stat st;
  ASSERT_EQ(stat((d + "/nand").c_str(), &st), 0);
  EXPECT_EQ(u64(st.st_size), find_nand_model("small")->raw_bytes()) << "made erased, the size of the chip";
  std::vector<u8> after_cut = slurp(d + "/nand");
  size_t zeros = 0;
  for (u32 i = 0; i < 528; ++i)
    zeros += after_cut[0x630 + i] == 0;
  EXPECT_LT(zeros, 528u) << "part-programmed";
  // The page again: the part the cut left stays, the rest is programmed now;
  // a failing operation and a private copy leave the file alone.
  EXPECT_EQ(run("--flash-private"), 0) << read_text(d + "/err");
  EXPECT_EQ(slurp(d + "/nand"), after_cut);
  EXPECT_EQ(run("--flash-fail 1"), 0) << read_text(d + "/err");
  EXPECT_NE(read_text(d + "/log").find(" fail\n"), std::string::npos);
  EXPECT_EQ(slurp(d + "/nand"), after_cut);
  EXPECT_EQ(run(""), 0) << read_text(d + "/err");
  std::vector<u8> done = slurp(d + "/nand");
  EXPECT_EQ(std::vector<u8>(done.begin() + 0x630, done.begin() + 0x630 + 528), std::vector<u8>(528, 0));
  // Options that do not parse are refused.
  for (const char* bad : {"--power-cut 0", "--power-cut 2,x", "--nand-fault flip=1:2", "--nand-chip nope",
                          "--nand-fault irq-zero=0"})
    EXPECT_EQ(run(bad), 1) << bad;
  ASSERT_EQ(std::system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
}  // namespace zemu::test

namespace zemu::test {
namespace {

// The NOR chip's operations count in the same log: a failed program leaves
// its bytes (the chip has no error bits), a cut one clears a share of them.
TEST(FlashOps, NorProgramFailsAndIsCut) {
  TestBoard b("generic-ar9344");
  b.m.attach_flash(std::vector<u8>(16, 0xff));
  b.m.flash_ops.fail_at(1);
  b.m.flash_ops.cut_at(2, 1);
  bool cut = false;
  b.m.flash_ops.on_cut = [&] { cut = true; };
  auto message = [&](std::initializer_list<u8> bytes) {
    b.wr(kSpiBase + 0x08, 0x60000);  // select line 0
    for (u8 v : bytes)
      for (int bit = 7; bit >= 0; --bit) {
        b.wr(kSpiBase + 0x08, 0x60000 | ((v >> bit) & 1));
        b.wr(kSpiBase + 0x08, 0x60100 | ((v >> bit) & 1));
      }
    b.wr(kSpiBase + 0x08, 0x70000);
  };
  b.wr(kSpiBase + 0x00, 1);
  message({0x06});
  message({0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(b.m.flash_ops.count(), 1u);
  EXPECT_EQ(load_be32(b.m.flash()->data()), 0xffffffffu) << "the failed program changed nothing";
  b.advance(b.m.cpu_hz());
  message({0x06});
  message({0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(cut);
  const u32 w = load_be32(b.m.flash()->data());
  EXPECT_NE(w, 0xffffffffu);
  EXPECT_NE(w, 0u) << "only a share of the bits";
}

}  // namespace
}  // namespace zemu::test

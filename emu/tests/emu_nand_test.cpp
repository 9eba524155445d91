// The NAND chip models (tables of cases over the bus cycles), the
// ar934x-nfc controller driven by guest code and by register writes, the
// qvpim and qvtama pin wiring, and flash files across a power cut.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "emu_test_util.h"
#include "flash/nand_board.h"
#include "flash/nand_chip.h"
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

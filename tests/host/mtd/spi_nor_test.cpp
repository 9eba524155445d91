// The SPI NOR core on a fake transport: a chip model that answers the ID,
// status and program commands and records every data transfer.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/spi-nor.h>

namespace zavik {

// Registration is not part of this program.
void mtd_erase_callback(erase_info *instr) {
  if (instr->callback)
    instr->callback(instr);
}

namespace {

struct fake_chip {
  u8 id[6] = {};
  u8 sr = 0;
  std::vector<u8> bytes;
  struct op {
    u8 opcode;
    u64 addr;
    size_t len;
  };
  std::vector<op> writes;  // data transfers of programs
  std::vector<u8> regs;    // register-write opcodes
  std::vector<u8> sfdp;    // what the SFDP read command answers
  int fail_opcode = -1;    // a register write the transport refuses
};

fake_chip *chip_of(spi_nor *nor) { return static_cast<fake_chip *>(nor->priv); }

int fake_read_reg(spi_nor *nor, u8 opcode, u8 *buf, int len) {
  fake_chip *c = chip_of(nor);
  if (opcode == 0x9f)
    memcpy(buf, c->id, static_cast<size_t>(len));
  else if (opcode == 0x05)
    buf[0] = c->sr;
  else
    memset(buf, 0, static_cast<size_t>(len));
  return 0;
}

int fake_write_reg(spi_nor *nor, u8 opcode, u8 *buf, int len) {
  fake_chip *c = chip_of(nor);
  if (opcode == c->fail_opcode)
    return -EIO;
  c->regs.push_back(opcode);
  if (opcode == 0x01 && len >= 1)
    c->sr = buf[0];
  return 0;
}

ssize_t fake_read(spi_nor *nor, s64 from, size_t len, u8 *buf) {
  fake_chip *c = chip_of(nor);
  if (nor->read_opcode == 0x5a) {
    if (static_cast<size_t>(from) + len > c->sfdp.size())
      return -EIO;
    memcpy(buf, c->sfdp.data() + from, len);
    return static_cast<ssize_t>(len);
  }
  memcpy(buf, c->bytes.data() + from, len);
  return static_cast<ssize_t>(len);
}

ssize_t fake_write(spi_nor *nor, s64 to, size_t len, const u8 *buf) {
  fake_chip *c = chip_of(nor);
  c->writes.push_back({nor->program_opcode, static_cast<u64>(to), len});
  for (size_t i = 0; i < len; i++)
    c->bytes[static_cast<size_t>(to) + i] &= buf[i];
  return static_cast<ssize_t>(len);
}

class SpiNorTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_printk(); }
  int scan(const std::vector<u8> &id, const char *name, u64 size = 0x1000000) {
    memcpy(chip.id, id.data(), id.size());
    chip.bytes.assign(size, 0xff);
    nor = spi_nor{};
    nor.dev = &dev;
    nor.priv = &chip;
    nor.read_reg = fake_read_reg;
    nor.write_reg = fake_write_reg;
    nor.read = fake_read;
    nor.write = fake_write;
    return spi_nor_scan(&nor, name, SNOR_HWCAPS_READ | SNOR_HWCAPS_READ_FAST | SNOR_HWCAPS_PP);
  }
  std::string log() { return host::printk_messages.text; }
  fake_chip chip;
  spi_nor nor{};
  device dev{};
};

TEST_F(SpiNorTest, IdentificationByIdAndName) {
  EXPECT_EQ(scan({0x12, 0x34, 0x56}, nullptr), -ENOENT);
  EXPECT_NE(log().find("unrecognized JEDEC id bytes: 12, 34, 56"), std::string::npos);

  ASSERT_EQ(scan({0xc2, 0x20, 0x18}, "m25p80"), 0);
  EXPECT_NE(log().find("found mx25l12805d, expected m25p80"), std::string::npos);
  EXPECT_NE(log().find("mx25l12805d (16384 Kbytes)"), std::string::npos);
  EXPECT_EQ(nor.mtd.size, 0x1000000u);
  EXPECT_EQ(nor.erase_opcode, 0xd8);
  EXPECT_EQ(nor.read_opcode, 0x0b);
  EXPECT_EQ(nor.read_dummy, 8);

  ASSERT_EQ(scan({0x01, 0x02, 0x19, 0x4d, 0x00}, nullptr, 0x2000000), 0);
  EXPECT_EQ(nor.addr_width, 4);
  EXPECT_EQ(nor.read_opcode, 0x0c);
  EXPECT_EQ(nor.program_opcode, 0x12);
  EXPECT_EQ(nor.erase_opcode, 0xdc);
  EXPECT_EQ(nor.mtd.erasesize, 256u * 1024);
  EXPECT_TRUE(nor.flags & SNOR_F_USE_CLSR);

  ASSERT_EQ(scan({0xbf, 0x25, 0x8d}, nullptr, 0x80000), 0);
  EXPECT_EQ(nor.mtd.erasesize, 4096u);
  EXPECT_EQ(nor.erase_opcode, 0x20);
  EXPECT_EQ(spi_nor_match_id(std::vector<u8>{0x1f, 0x25, 0x00, 0, 0, 0}.data())->name, std::string("at45db081d"));
}

// A 32 MiB chip whose basic parameter table offers a 4 KiB erase type, no
// fast reads and 3-byte addresses only: the table wins over the row.
TEST_F(SpiNorTest, SfdpRefinesTheRow) {
  std::vector<u8> t(0x30 + 64, 0);
  memcpy(t.data(), "SFDP", 4);
  t[5] = 1;     // major version
  t[7] = 0xff;
  t[8] = 0x00;  // basic table: id ff00, version 1.0, 16 double words at 0x30
  t[10] = 1;
  t[11] = 16;
  t[12] = 0x30;
  t[15] = 0xff;
  auto dw = [&](int n, u32 v) {
    for (int i = 0; i < 4; i++)
      t[0x30 + 4 * (n - 1) + i] = static_cast<u8>(v >> (8 * i));
  };
  dw(2, 0x0fffffff);    // 256 Mbit
  dw(8, 0xd810200c);    // 4 KiB with 0x20, 64 KiB with 0xd8
  dw(11, 0x80);         // 256-byte pages
  chip.sfdp = t;
  ASSERT_EQ(scan({0xc2, 0x20, 0x19}, nullptr, 0x2000000), 0);
  EXPECT_EQ(nor.mtd.size, 0x2000000u);
  EXPECT_EQ(nor.mtd.erasesize, 4096u);
  EXPECT_EQ(nor.erase_opcode, 0x20);
  EXPECT_EQ(nor.addr_width, 3);
  EXPECT_EQ(nor.read_opcode, 0x0b);

  // A broken signature leaves the row's values: 64 KiB sectors, 4-byte mode by 0xb7.
  chip.sfdp[0] = 'X';
  chip.regs.clear();
  ASSERT_EQ(scan({0xc2, 0x20, 0x19}, nullptr, 0x2000000), 0);
  EXPECT_EQ(nor.mtd.erasesize, 0x10000u);
  EXPECT_EQ(nor.addr_width, 4);
  EXPECT_NE(std::find(chip.regs.begin(), chip.regs.end(), 0xb7), chip.regs.end());
}

TEST_F(SpiNorTest, PageProgramAndSstWrites) {
  ASSERT_EQ(scan({0xef, 0x40, 0x18}, nullptr), 0);
  // 316 bytes from 200 fill the rest of the first page, one whole page and
  // 4 bytes of the next; no program crosses a page boundary.
  u8 buf[316];
  memset(buf, 0x5a, sizeof(buf));
  size_t retlen = 0;
  ASSERT_EQ(nor.mtd._write(&nor.mtd, 200, 316, &retlen, buf), 0);
  EXPECT_EQ(retlen, 316u);
  ASSERT_EQ(chip.writes.size(), 3u);
  EXPECT_EQ(chip.writes[0].len, 56u);
  EXPECT_EQ(chip.writes[1].addr, 256u);
  EXPECT_EQ(chip.writes[1].len, 256u);
  EXPECT_EQ(chip.writes[2].len, 4u);
  EXPECT_EQ(chip.writes[2].addr, 512u);
  EXPECT_EQ(chip.bytes[515], 0x5a);
  EXPECT_EQ(chip.bytes[516], 0xff);

  ASSERT_EQ(scan({0xbf, 0x25, 0x8d}, nullptr, 0x80000), 0);
  chip.writes.clear();
  chip.regs.clear();
  retlen = 0;
  ASSERT_EQ(nor.mtd._write(&nor.mtd, 0x101, 5, &retlen, buf), 0);
  // Write enable before the byte program and again before the word
  // programs, which the byte program's end leaves disabled.
  EXPECT_EQ(std::count(chip.regs.begin(), chip.regs.end(), 0x06), 2);
  EXPECT_EQ(retlen, 5u);
  ASSERT_EQ(chip.writes.size(), 3u);
  EXPECT_EQ(chip.writes[0].opcode, 0x02);
  EXPECT_EQ(chip.writes[0].len, 1u);
  EXPECT_EQ(chip.writes[1].opcode, 0xad);
  EXPECT_EQ(chip.writes[2].opcode, 0xad);
  EXPECT_EQ(chip.writes[2].len, 2u);
}

TEST_F(SpiNorTest, BlockProtectionAndErase) {
  ASSERT_EQ(scan({0xef, 0x70, 0x18}, nullptr), 0);
  ASSERT_NE(nor.mtd._lock, nullptr);
  ASSERT_EQ(nor.mtd._lock(&nor.mtd, 0xc00000, 0x400000), 0);
  EXPECT_EQ(chip.sr & 0x1c, 0x14);
  EXPECT_TRUE(chip.sr & 0x80);
  EXPECT_EQ(nor.mtd._is_locked(&nor.mtd, 0xc00000, 0x400000), 1);
  EXPECT_EQ(nor.mtd._is_locked(&nor.mtd, 0, 0x1000), 0);
  ASSERT_EQ(nor.mtd._unlock(&nor.mtd, 0, 0x1000000), 0);
  EXPECT_EQ(chip.sr & 0xbc, 0);

  // An erase off a block boundary would take the bytes before it.
  erase_info e{};
  e.mtd = &nor.mtd;
  e.addr = 0x800;
  e.len = nor.mtd.erasesize;
  EXPECT_EQ(nor.mtd._erase(&nor.mtd, &e), -EINVAL);
  e.addr = 0;
  e.len = nor.mtd.erasesize + 1;
  EXPECT_EQ(nor.mtd._erase(&nor.mtd, &e), -EINVAL);

  // A failed erase is returned and not completed as well: the caller that
  // frees a refused request must not see it completed first.
  static int completions;
  completions = 0;
  e.len = nor.mtd.erasesize;
  e.callback = [](erase_info *) { completions++; };
  chip.fail_opcode = nor.erase_opcode;
  EXPECT_EQ(nor.mtd._erase(&nor.mtd, &e), -EIO);
  EXPECT_EQ(e.state, MTD_ERASE_FAILED);
  EXPECT_EQ(completions, 0);
  chip.fail_opcode = -1;
  EXPECT_EQ(nor.mtd._erase(&nor.mtd, &e), 0);
  EXPECT_EQ(e.state, MTD_ERASE_DONE);
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace zavik

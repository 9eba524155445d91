// The raw NAND stack on a RAM chip driven through cmd_ctrl: the chip model
// latches command and address bytes as a real chip does, keeps pages sparse
// (absent pages read erased) and can flip bits, fail programs and erases.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/rawnand.h>

namespace zavik {

// The reboot chain is not part of this program.
int register_reboot_notifier(notifier_block *) { return 0; }
int unregister_reboot_notifier(notifier_block *) { return 0; }

namespace {

// Commands choose a mode and address bytes pile up in addr. They are decoded when data first moves
// or a confirming command arrives, because their number is not known while they are being latched.
struct ram_nand {
  std::vector<u8> id;
  unsigned writesize = 2048, oobsize = 64, ppb = 64;
  // Small-page chips send one column byte and then the row, with the part of the page chosen by
  // the read command. Large-page chips send two column bytes.
  bool small = false;
  std::map<int, std::vector<u8>> pages;
  std::set<std::tuple<int, int, int>> flips;  // page, byte, bit read inverted
  std::set<int> fail_erase, fail_prog;        // blocks, pages
  // Makes programs and erases fail. The status byte follows at the next reset, program or erase,
  // going from 0xc0 to 0x40: bit 7 is clear on a protected chip.
  bool wp = false;

  enum class mode { idle, read, id, status, prog } m = mode::idle;
  int cmd = -1;
  std::vector<int> addr;
  // Keeps an address from being decoded twice, which would put col back to the start after each
  // byte moved.
  bool decoded = false;
  int area = 0, page = 0, col = 0, id_pos = 0;
  std::vector<u8> pbuf;
  u8 status = 0xc0;
  int reads = 0, programs = 0, erases = 0;

  unsigned full() const { return writesize + oobsize; }
  // Creates an erased page on first use. The reference survives the adding of other pages, since a
  // map does not move its entries, but not an erase of its block.
  std::vector<u8> &at(int p) {
    auto &v = pages[p];
    if (v.empty())
      v.assign(full(), 0xff);
    return v;
  }
  // Address bytes that were not sent count as 0, so shorter address cycles work too.
  int a(size_t i) const { return i < addr.size() ? addr[i] : 0; }
  // The lowest byte comes first: 0x05, 0x01 give page 0x105 = 261.
  int row(size_t first) const { return a(first) | a(first + 1) << 8 | a(first + 2) << 16; }

  void decode() {
    if (decoded)
      return;
    decoded = true;
    // These commands move the column within the page already selected, so page is left alone and
    // no new read is counted.
    if (cmd == NAND_CMD_RNDIN || cmd == NAND_CMD_RNDOUT) {
      col = a(0) | a(1) << 8;
      return;
    }
    if (small) {
      // After READ1 area is 256, so a column byte of 44 addresses byte 300 of the page.
      col = area + a(0);
      page = row(1);
    } else {
      col = a(0) | a(1) << 8;
      page = row(2);
    }
    // Counts page loads. Programs pass through here with SEQIN as cmd and are not counted.
    if (cmd == NAND_CMD_READ0)
      reads++;
  }

  void command(int c) {
    switch (c) {
      case NAND_CMD_RESET:
        m = mode::idle;
        area = 0;
        status = wp ? 0x40 : 0xc0;
        break;
      case NAND_CMD_READID:
        m = mode::id;
        addr.clear();
        id_pos = 0;
        cmd = c;
        break;
      case NAND_CMD_READ0:
      case NAND_CMD_READ1:
      case NAND_CMD_READOOB:
        area = c == NAND_CMD_READ0 ? 0 : c == NAND_CMD_READ1 ? 256 : static_cast<int>(writesize);
        if (!small)
          area = 0;
        // All three read commands go on as READ0, so decode counts them alike; area has kept the
        // difference.
        cmd = NAND_CMD_READ0;
        addr.clear();
        decoded = false;
        m = mode::read;
        break;
      case NAND_CMD_READSTART:
        // Large-page reads are decoded at this confirming command. A small-page read has none and
        // is decoded by the first byte read.
        decode();
        break;
      case NAND_CMD_RNDOUT:
      case NAND_CMD_RNDIN:
        cmd = c;
        addr.clear();
        decoded = false;
        break;
      case NAND_CMD_RNDOUTSTART:
        decode();
        break;
      case NAND_CMD_SEQIN:
        cmd = c;
        addr.clear();
        decoded = false;
        // Bytes that the host does not send stay 0xff and so change nothing when the page is
        // programmed.
        pbuf.assign(full(), 0xff);
        m = mode::prog;
        break;
      case NAND_CMD_PAGEPROG: {
        // Covers a program command with no data sent, where write() has not decoded the address
        // yet.
        decode();
        programs++;
        status = wp ? 0x40 : 0xc0;
        if (wp || fail_prog.count(page)) {
          // Failed attempts are counted in programs too, but leave the stored page as it was.
          status |= NAND_STATUS_FAIL;
          break;
        }
        auto &p = at(page);
        // Programming can clear bits but not set them, as in real flash: writing 0xf0 over 0x3c
        // leaves 0x30.
        for (unsigned i = 0; i < full(); i++)
          p[i] &= pbuf[i];
        break;
      }
      case NAND_CMD_ERASE1:
        cmd = c;
        addr.clear();
        break;
      case NAND_CMD_ERASE2: {
        erases++;
        // An erase address has no column, so the row starts at byte 0. The mask rounds down to the
        // block's first page, 0x1c5 to 0x1c0 with 64 pages, and needs ppb to be a power of two.
        const int first = row(0) & ~static_cast<int>(ppb - 1);
        status = wp ? 0x40 : 0xc0;
        if (wp || fail_erase.count(first / static_cast<int>(ppb))) {
          status |= NAND_STATUS_FAIL;
          break;
        }
        // Dropping the stored pages is the erase, as absent pages read 0xff. It also ends any
        // reference that at() gave out for them.
        for (int p = first; p < first + static_cast<int>(ppb); p++)
          pages.erase(p);
        break;
      }
      case NAND_CMD_STATUS:
        m = mode::status;
        break;
      default:
        m = mode::idle;
        break;
    }
  }

  u8 read() {
    switch (m) {
      case mode::status:
        return status;
      case mode::id:
        // The ID repeats when more bytes are read than it has: 0xec, 0x75 comes back as 0xec,
        // 0x75, 0xec, 0x75. Other ID addresses read zeros and so hold no signature.
        return a(0) == 0 ? id[static_cast<size_t>(id_pos++) % id.size()] : 0;
      case mode::read: {
        decode();
        // Reading past the spare area gives 0xff and does not move the column.
        if (col >= static_cast<int>(full()))
          return 0xff;
        auto it = pages.find(page);
        u8 v = it == pages.end() ? 0xff : it->second[static_cast<size_t>(col)];
        // The inversion applies to what is read and not to the stored byte, so the same flip shows
        // up on each reading until a test removes it. A byte number from writesize upwards lies in
        // the spare area.
        for (int bit = 0; bit < 8; bit++)
          if (flips.count({page, col, bit}))
            v ^= static_cast<u8>(1u << bit);
        col++;
        return v;
      }
      default:
        return 0;
    }
  }

  void write(u8 v) {
    if (m != mode::prog)
      return;
    // The first data byte shows that the address is complete. Later calls find it decoded and just
    // move the column on.
    decode();
    if (col < static_cast<int>(full()))
      pbuf[static_cast<size_t>(col++)] = v;
  }
};

// The hooks are plain functions without a context of their own, so they find the chip here. SetUp
// points it at the fixture's chip.
ram_nand *model;

void ctrl_hook(mtd_info *, int dat, unsigned ctrl) {
  // NAND_CMD_NONE changes the control lines without putting a byte on the bus; latching it would
  // add a false address or command.
  if (dat == NAND_CMD_NONE)
    return;
  if (ctrl & NAND_CLE)
    model->command(dat & 0xff);
  else if (ctrl & NAND_ALE)
    model->addr.push_back(dat & 0xff);
}
u8 read_byte_hook(mtd_info *) { return model->read(); }
void read_buf_hook(mtd_info *, u8 *buf, int len) {
  for (int i = 0; i < len; i++)
    buf[i] = model->read();
}
void write_buf_hook(mtd_info *, const u8 *buf, int len) {
  for (int i = 0; i < len; i++)
    model->write(buf[i]);
}
// The model finishes each operation within the call, so there is never anything to wait for.
int ready_hook(mtd_info *) { return 1; }

int erase_callbacks;
void count_callback(erase_info *) { erase_callbacks++; }

class NandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_printk();
    model = &chip;
    erase_callbacks = 0;
  }
  void TearDown() override {
    // Runs after a complete scan only. A test that cleans up itself must also clear `scanned`, or
    // the chip would be cleaned up twice.
    if (scanned)
      nand_cleanup(&nand);
  }
  std::string log() { return host::printk_messages.text; }
  bool logged(const std::string &s) { return log().find(s) != std::string::npos; }

  void attach(std::vector<u8> id) {
    chip.id = std::move(id);
    // Wipes what an earlier scan left behind. Options have to be set after this call, as
    // scan_large does with bbt_options.
    nand = nand_chip{};
    nand.cmd_ctrl = ctrl_hook;
    nand.read_byte = read_byte_hook;
    nand.read_buf = read_buf_hook;
    nand.write_buf = write_buf_hook;
    nand.dev_ready = ready_hook;
    nand.ecc.mode = NAND_ECC_SOFT;
    nand.ecc.algo = NAND_ECC_HAMMING;
    nand.mtd.name = "ramnand";
  }
  // Runs the first scan stage alone and leaves `scanned` false, so TearDown does no clean-up for
  // it.
  int ident(std::vector<u8> id) {
    attach(std::move(id));
    return nand_scan_ident(&nand.mtd, 1, nullptr);
  }
  // The 128 MiB chip of 2048 + 64-byte pages, 64 pages a block.
  int scan_large(u32 bbt_options = 0) {
    // The model's geometry has to agree with what the ID bytes below are identified as, or
    // addresses would land on other pages than the driver means.
    chip.writesize = 2048;
    chip.oobsize = 64;
    chip.ppb = 64;
    chip.small = false;
    attach({0xec, 0xf1, 0x00, 0x95, 0x40});
    nand.bbt_options = bbt_options;
    int ret = nand_scan_ident(&nand.mtd, 1, nullptr);
    if (!ret)
      ret = nand_scan_tail(&nand.mtd);
    scanned = ret == 0;
    return ret;
  }
  mtd_info *mtd() { return &nand.mtd; }
  int erase(u64 addr, u64 len, erase_info *ei) {
    *ei = erase_info{};
    ei->mtd = mtd();
    ei->addr = addr;
    ei->len = len;
    ei->callback = count_callback;
    return mtd_erase(mtd(), ei);
  }
  int write(s64 to, const std::vector<u8> &data) {
    size_t retlen = 0;
    return mtd_write(mtd(), to, data.size(), &retlen, data.data());
  }

  ram_nand chip;
  nand_chip nand{};
  bool scanned = false;
};

// ---- Hamming code ---------------------------------------------------------------------

// The code computed bit by bit from its definition, to check the word-wise one.
void reference_ecc(const u8 *buf, unsigned n, u8 code[3]) {
  // Parities come in pairs, one for each bit of the byte number: rp[2k] covers the bytes where bit
  // k is 0 and rp[2k + 1] those where it is 1. cp does the same for the three bits of the position
  // within a byte.
  unsigned rp[18] = {}, cp[6] = {};
  // 512 byte numbers need 9 bits and 256 need 8, hence the extra pair rp[16] and rp[17] for the
  // larger step.
  const unsigned rows = n == 512 ? 9 : 8;
  for (unsigned i = 0; i < n; i++) {
    const unsigned par = __builtin_popcount(buf[i]) & 1;
    for (unsigned k = 0; k < rows; k++)
      rp[2 * k + ((i >> k) & 1)] ^= par;
    for (unsigned j = 0; j < 8; j++) {
      const unsigned b = (buf[i] >> j) & 1;
      cp[(j & 1) ? 1 : 0] ^= b;
      cp[(j & 2) ? 3 : 2] ^= b;
      cp[(j & 4) ? 5 : 4] ^= b;
    }
  }
  unsigned c0 = 0, c1 = 0, c2 = 0;
  // Order in the code: rp[0..7] go to byte 1, rp[8..15] to byte 0, and the six column parities to
  // bits 2 to 7 of byte 2.
  for (int k = 0; k < 8; k++) {
    c1 |= rp[k] << k;
    c0 |= rp[8 + k] << k;
  }
  for (int k = 0; k < 6; k++)
    c2 |= cp[k] << (k + 2);
  // The ninth row pair takes the two low bits, which a 256-byte step leaves set.
  c2 |= n == 512 ? (rp[16] | rp[17] << 1) : 0;
  // The code is stored inverted, so a step of all 0xff has the code 0xff, 0xff, 0xff and an erased
  // page passes its check.
  code[0] = static_cast<u8>(~c0);
  code[1] = static_cast<u8>(~c1);
  code[2] = static_cast<u8>(~c2 | (n == 512 ? 0 : 3));
}

TEST(NandHamming, CodeMatchesTheDefinition) {
  for (unsigned n : {256u, 512u}) {
    std::vector<u8> buf(n, 0xff);
    u8 code[3];
    __nand_calculate_ecc(buf.data(), n, code);
    EXPECT_EQ(code[0], 0xff);
    EXPECT_EQ(code[1], 0xff);
    EXPECT_EQ(code[2], 0xff);

    // A fixed seed makes a failure repeatable. It carries on from round to round, so the buffers
    // differ.
    u32 seed = 12345;
    for (int round = 0; round < 20; round++) {
      for (auto &b : buf) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<u8>(seed >> 16);
      }
      u8 want[3];
      reference_ecc(buf.data(), n, want);
      __nand_calculate_ecc(buf.data(), n, code);
      ASSERT_EQ(memcmp(code, want, 3), 0) << "step " << n << " round " << round;
    }
  }
}

TEST(NandHamming, Correction) {
  host::reset_printk();
  std::vector<u8> good(512);
  for (unsigned i = 0; i < good.size(); i++)
    good[i] = static_cast<u8>(i * 7 + 3);
  u8 stored[3];
  __nand_calculate_ecc(good.data(), 512, stored);

  // One data bit: bit 5 of byte 300.
  std::vector<u8> bad = good;
  bad[300] ^= 0x20;
  u8 calc[3];
  __nand_calculate_ecc(bad.data(), 512, calc);
  // The stored and computed codes differ in exactly one parity of each pair, and those parities
  // spell out the byte and bit number. The result is the number of bits corrected.
  EXPECT_EQ(__nand_correct_data(bad.data(), stored, calc, 512), 1);
  EXPECT_EQ(bad, good);

  // One bit of the stored code: the data stays as it is.
  u8 flipped[3] = {stored[0], static_cast<u8>(stored[1] ^ 0x08), stored[2]};
  __nand_calculate_ecc(good.data(), 512, calc);
  std::vector<u8> copy = good;
  // A difference of a single code bit cannot come from one data bit, which would change half of
  // the parities, so the code itself is at fault. It still counts as one corrected bit.
  EXPECT_EQ(__nand_correct_data(copy.data(), flipped, calc, 512), 1);
  EXPECT_EQ(copy, good);

  // 256-byte step: byte 0 bit 0 of an all-zero step.
  std::vector<u8> zero(256, 0), one(256, 0);
  one[0] = 1;
  u8 zc[3], oc[3];
  __nand_calculate_ecc(zero.data(), 256, zc);
  __nand_calculate_ecc(one.data(), 256, oc);
  // Byte 0, bit 0 has zeros in its whole address, so the even parity of each pair changes: 0x55 in
  // both row bytes, and 0x54 in the third, where the column parities start at bit 2.
  EXPECT_EQ(zc[1] ^ oc[1], 0x55);
  EXPECT_EQ(zc[0] ^ oc[0], 0x55);
  EXPECT_EQ(zc[2] ^ oc[2], 0x54);
  EXPECT_EQ(__nand_correct_data(one.data(), zc, oc, 256), 1);
  EXPECT_EQ(one, zero);

  // Two data bits.
  bad = good;
  bad[10] ^= 0x01;
  bad[400] ^= 0x80;
  __nand_calculate_ecc(bad.data(), 512, calc);
  // Two wrong bits fit neither pattern, so the step is reported instead of being altered on a
  // guess.
  EXPECT_EQ(__nand_correct_data(bad.data(), stored, calc, 512), -EBADMSG);
  EXPECT_NE(std::string(host::printk_messages.text).find("__nand_correct_data: uncorrectable ECC error"), std::string::npos);
}

// ---- Identification -------------------------------------------------------------------

TEST_F(NandTest, IdentificationTable) {
  struct id_case {
    std::vector<u8> id;
    int id_len;
    u32 writesize, oobsize, erasesize;
    u64 chipsize;
    u8 bits_per_cell;
    const char *model;  // the vendor and model line, when checked
  };
  // The length expected for each row is the number of bytes after which the chip repeats its ID.
  // No page is read here, so the model's default geometry does not matter.
  const id_case cases[] = {
      {{0xec, 0xf1, 0x00, 0x95, 0x40}, 5, 2048, 64, 128 * 1024, 128ull << 20, 1, "Samsung NAND 128MiB 3,3V 8-bit"},
      // Extended ID byte 0x15 decoded by the generic rule.
      {{0x20, 0xda, 0x00, 0x15, 0x00}, 5, 2048, 64, 128 * 1024, 256ull << 20, 1, nullptr},
      // Hynix MLC with byte 3 = 0x34 and no JEDEC ID.
      {{0xad, 0xdc, 0x94, 0x34, 0x11, 0x22}, 6, 2048, 224, 768 * 1024, 512ull << 20, 2, nullptr},
      // A full-ID entry.
      {{0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 8, 4096, 224, 256 * 1024, 512ull << 20, 1,
       "Toshiba TC58NVG2S0F 4G 3.3V 8-bit"},
      // The 512-byte-page chip of 32 MiB.
      {{0xec, 0x75}, 2, 512, 16, 16 * 1024, 32ull << 20, 1, nullptr},
  };
  for (const auto &c : cases) {
    host::reset_printk();
    ASSERT_EQ(ident(c.id), 0) << log();
    EXPECT_EQ(nand.id.len, c.id_len);
    EXPECT_EQ(nand.mtd.writesize, c.writesize);
    EXPECT_EQ(nand.mtd.oobsize, c.oobsize);
    EXPECT_EQ(nand.mtd.erasesize, c.erasesize);
    EXPECT_EQ(nand.chipsize, c.chipsize);
    EXPECT_EQ(nand.bits_per_cell, c.bits_per_cell);
    char want[80];
    snprintf(want, sizeof(want), "nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x", c.id[0], c.id[1]);
    EXPECT_TRUE(logged(want)) << log();
    if (c.model) {
      EXPECT_TRUE(logged(std::string("nand: ") + c.model + "\n")) << log();
    }
    // ident leaves `scanned` false, so each round cleans up for itself before attach wipes the
    // structure.
    nand_cleanup(&nand);
  }
  host::reset_printk();
  EXPECT_EQ(ident({0x00, 0x00}), -ENODEV);
  EXPECT_TRUE(logged("nand: No NAND device found"));
}

TEST_F(NandTest, ScanRefusesAChipWithoutBusHooks) {
  // attach is not called, so the structure has no hooks and the scan must stop with an error
  // before using them.
  nand = nand_chip{};
  EXPECT_EQ(nand_scan_ident(&nand.mtd, 1, nullptr), -EINVAL);
  EXPECT_TRUE(logged("nand: chip.cmd_ctrl() callback is not provided"));
}

TEST_F(NandTest, SmallPageSequencerPointsTheChipFirst) {
  chip.writesize = 512;
  chip.oobsize = 16;
  chip.ppb = 32;
  chip.small = true;
  ASSERT_EQ(ident({0xec, 0x75}), 0);
  struct seq_case {
    int column;
    int read_cmd;
    int sent_column;
  };
  std::vector<std::pair<int, unsigned>> sent;
  // The replacement hook cannot capture `sent`, being a plain function pointer, so it reaches the
  // list through a static pointer that is set anew in each run.
  static std::vector<std::pair<int, unsigned>> *log_to;
  log_to = &sent;
  // Swapped in after identification, which still needs the model's answers. From here on commands
  // are recorded and no longer reach the chip.
  nand.cmd_ctrl = [](mtd_info *, int dat, unsigned ctrl) {
    if (dat != NAND_CMD_NONE)
      log_to->push_back({dat, ctrl & (NAND_CLE | NAND_ALE)});
  };
  // The read command picks the part of the page and the column counts from there: 300 - 256 = 44
  // after READ1, 520 - 512 = 8 after READOOB, and 10 unchanged after READ0. It must come before
  // SEQIN, since one column byte cannot address 528 bytes.
  for (const seq_case &c : {seq_case{300, NAND_CMD_READ1, 44}, seq_case{520, NAND_CMD_READOOB, 8},
                            seq_case{10, NAND_CMD_READ0, 10}}) {
    sent.clear();
    nand.cmdfunc(&nand.mtd, NAND_CMD_SEQIN, c.column, 5);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], (std::pair<int, unsigned>{c.read_cmd, NAND_CLE}));
    EXPECT_EQ(sent[1], (std::pair<int, unsigned>{NAND_CMD_SEQIN, NAND_CLE}));
    EXPECT_EQ(sent[2], (std::pair<int, unsigned>{c.sent_column, NAND_ALE}));
  }
}

// ---- Page I/O -------------------------------------------------------------------------

TEST_F(NandTest, PagesAndOobReadBack) {
  ASSERT_EQ(scan_large(), 0) << log();
  // Eight steps of 256 bytes cover the 2048-byte page.
  EXPECT_EQ(nand.ecc.size, 256);
  EXPECT_EQ(nand.ecc.steps, 8);
  std::vector<u8> data(4096);
  // Mixing in the high byte makes the 256-byte steps differ from each other, so exchanged steps
  // would be noticed.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(i ^ (i >> 8));
  ASSERT_EQ(write(0x20000, data), 0);

  std::vector<u8> back(4096);
  size_t retlen = 0;
  ASSERT_EQ(mtd_read(mtd(), 0x20000, back.size(), &retlen, back.data()), 0);
  EXPECT_EQ(retlen, back.size());
  EXPECT_EQ(back, data);

  // Free OOB bytes through the automatic layout.
  u8 oob[8] = {1, 2, 3, 4, 5, 6, 7, 8}, oob_back[8] = {};
  mtd_oob_ops ops{};
  // In this mode the bytes go to the free places of the layout, clear of the ECC bytes. No data
  // buffer is set, so the page's main area is not written.
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = sizeof(oob);
  ops.oobbuf = oob;
  ASSERT_EQ(mtd_write_oob(mtd(), 0x40000, &ops), 0);
  ops = mtd_oob_ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = sizeof(oob_back);
  ops.oobbuf = oob_back;
  ASSERT_EQ(mtd_read_oob(mtd(), 0x40000, &ops), 0);
  EXPECT_EQ(ops.oobretlen, sizeof(oob_back));
  EXPECT_EQ(memcmp(oob, oob_back, sizeof(oob)), 0);

  // A short read of one step fills no cache: the next read goes to the chip.
  host::reset_printk();
  const int reads = chip.reads;
  u8 small[10];
  ASSERT_EQ(mtd_read(mtd(), 0x20000 + 100, sizeof(small), &retlen, small), 0);
  EXPECT_EQ(memcmp(small, data.data() + 100, sizeof(small)), 0);
  EXPECT_EQ(nand.pagebuf, -1);
  ASSERT_EQ(mtd_read(mtd(), 0x20000 + 100, sizeof(small), &retlen, small), 0);
  // Two reads of the same ten bytes cost two page loads, which shows that the second was not
  // answered from memory.
  EXPECT_EQ(chip.reads, reads + 2);

  // Unaligned writes are refused.
  host::reset_printk();
  EXPECT_EQ(write(0x20000 + 100, std::vector<u8>(16, 0)), -EINVAL);
  EXPECT_TRUE(logged("nand: nand_do_write_ops: attempt to write non page aligned data"));
}

TEST_F(NandTest, BitFlipsAndUncorrectablePages) {
  ASSERT_EQ(scan_large(), 0) << log();
  std::vector<u8> data(3 * 2048);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(i * 13);
  ASSERT_EQ(write(0, data), 0);

  // One flip in page 0 is corrected and counted.
  chip.flips.insert({0, 77, 3});
  std::vector<u8> back(data.size());
  size_t retlen = 0;
  // One corrected bit reaches the threshold of a 1-bit code.
  int ret = mtd_read(mtd(), 0, back.size(), &retlen, back.data());
  EXPECT_EQ(ret, -EUCLEAN);
  EXPECT_EQ(back, data);
  EXPECT_EQ(mtd()->ecc_stats.corrected, 1u);
  EXPECT_EQ(mtd()->ecc_stats.failed, 0u);

  // Two flips in one step of page 1: the whole length comes back with EBADMSG.
  chip.flips.insert({1, 300, 0});
  // Bytes 300 and 301 both lie in the step of bytes 256 to 511, so its one-bit code meets two
  // errors.
  chip.flips.insert({1, 301, 6});
  // Forgets the buffered page, so that the read has to go to the chip and meet the new flips.
  nand.pagebuf = -1;
  ret = mtd_read(mtd(), 0, back.size(), &retlen, back.data());
  EXPECT_EQ(ret, -EBADMSG);
  EXPECT_EQ(retlen, back.size());
  EXPECT_EQ(mtd()->ecc_stats.failed, 1u);
  // The page after the damaged one is still read correctly; the error does not end the transfer
  // early.
  EXPECT_EQ(memcmp(back.data() + 4096, data.data() + 4096, 2048), 0);
}

TEST(NandErasedCheck, AtMostThresholdZeroBitsReadErased) {
  struct erased_case {
    int data_zeros, ecc_zeros, threshold, result;
  };
  // Zero bits in data and ECC are added up against the threshold: 1 + 1 passes with 2 and fails
  // with 1. Success returns the sum, not just 0.
  for (const erased_case &c : {erased_case{0, 0, 1, 0}, erased_case{1, 0, 1, 1}, erased_case{0, 1, 1, 1},
                               erased_case{1, 1, 2, 2}, erased_case{2, 0, 1, -EBADMSG},
                               erased_case{1, 1, 1, -EBADMSG}}) {
    std::vector<u8> data(512, 0xff), ecc(6, 0xff);
    for (int i = 0; i < c.data_zeros; i++)
      data[static_cast<size_t>(100 + i)] &= 0xfe;
    for (int i = 0; i < c.ecc_zeros; i++)
      ecc[static_cast<size_t>(i)] &= 0x7f;
    const std::vector<u8> before = data;
    EXPECT_EQ(nand_check_erased_ecc_chunk(data.data(), 512, ecc.data(), 6, nullptr, 0, c.threshold), c.result);
    // An accepted chunk is written back as all 0xff, ECC bytes included. A refused one keeps its
    // data, which may be real.
    if (c.result >= 0) {
      EXPECT_EQ(data, std::vector<u8>(512, 0xff));
      EXPECT_EQ(ecc, std::vector<u8>(6, 0xff));
    } else {
      EXPECT_EQ(data, before);
    }
  }
}

// ---- Erase and markers ----------------------------------------------------------------

TEST_F(NandTest, FailingEraseReportsTheBlock) {
  ASSERT_EQ(scan_large(), 0) << log();
  erase_info ei;
  ASSERT_EQ(erase(0x40000, 0x20000, &ei), 0);
  EXPECT_EQ(ei.state, MTD_ERASE_DONE);
  EXPECT_EQ(erase_callbacks, 1);

  chip.fail_erase.insert(3);
  // The request covers blocks 2 and 3. Block 2 erases well, so the failure address is that of
  // block 3: 3 * 0x20000 = 0x60000.
  EXPECT_EQ(erase(0x40000, 0x40000, &ei), -EIO);
  EXPECT_EQ(ei.state, MTD_ERASE_FAILED);
  EXPECT_EQ(ei.fail_addr, 0x60000u);
  // The count still stands at 1 from the first erase: a failed erase reports through its result
  // and state and does not call back.
  EXPECT_EQ(erase_callbacks, 1);

  EXPECT_EQ(erase(0x40100, 0x20000, &ei), -EINVAL);
}

TEST_F(NandTest, FactoryMarkersAndMarkBad) {
  // Block 7 carries a factory marker.
  chip.at(7 * 64)[2048] = 0x00;
  ASSERT_EQ(scan_large(), 0) << log();
  EXPECT_TRUE(logged("Bad eraseblock 7 at 0x0000000e0000")) << log();
  EXPECT_EQ(mtd()->ecc_stats.badblocks, 1u);
  EXPECT_EQ(mtd_block_isbad(mtd(), 7 * 0x20000), 1);
  EXPECT_EQ(mtd_block_isbad(mtd(), 8 * 0x20000), 0);

  erase_info ei;
  host::reset_printk();
  EXPECT_EQ(erase(7 * 0x20000, 0x20000, &ei), -EIO);
  // Block 7 starts at page 7 * 64 = 448 = 0x1c0.
  EXPECT_TRUE(logged("nand: nand_erase_nand: attempt to erase a bad block at page 0x000001c0")) << log();

  // Marking a good block writes its marker; a marked one is left alone.
  EXPECT_EQ(mtd_block_markbad(mtd(), 9 * 0x20000), 0);
  EXPECT_EQ(chip.at(9 * 64)[2048], 0x00);
  EXPECT_EQ(mtd_block_isbad(mtd(), 9 * 0x20000), 1);
  EXPECT_EQ(mtd()->ecc_stats.badblocks, 2u);
  // The second marking must be free of side effects, so neither the chip's program count nor the
  // number of bad blocks may change.
  const int programs = chip.programs;
  EXPECT_EQ(mtd_block_markbad(mtd(), 9 * 0x20000), 0);
  EXPECT_EQ(chip.programs, programs);
  EXPECT_EQ(mtd()->ecc_stats.badblocks, 2u);
}

TEST_F(NandTest, WriteProtectedChipRefusesWrites) {
  ASSERT_EQ(scan_large(), 0) << log();
  // Set after the scan, which has to succeed first. The status byte is set along with it, because
  // the model renews it only at a reset, program or erase.
  chip.wp = true;
  chip.status = 0x40;
  EXPECT_EQ(write(0, std::vector<u8>(2048, 0)), -EIO);
  erase_info ei;
  EXPECT_EQ(erase(0, 0x20000, &ei), -EIO);
}

// ---- Bad-block table in flash ---------------------------------------------------------

constexpr int kBlocks = 1024;
constexpr int kPpb = 64;
int first_page(int block) { return block * kPpb; }

// Puts a table copy with its pattern and version in a block's first page;
// `worn` names a block the copy records as worn.
void put_table(ram_nand &c, int block, const char *pattern, u8 version, int worn) {
  auto &p = c.at(first_page(block));
  memset(p.data(), 0xff, 2048);  // every block good
  // Four blocks share a byte and 11 means good. Block 1 has bits 2 and 3 of byte 0; clearing bit 2
  // gives 0xfb, code 10. A negative number marks none.
  if (worn >= 0)
    p[static_cast<size_t>(worn / 4)] &= static_cast<u8>(~(1u << (2 * (worn % 4))));
  memcpy(&p[2048 + 8], pattern, 4);
  p[2048 + 12] = version;
  // Comes last, as it covers the finished table. With erased ECC bytes the cleared bit of a worn
  // block would look like a single flip and be corrected back to good.
  for (int step = 0; step < 8; step++)
    __nand_calculate_ecc(&p[static_cast<size_t>(step * 256)], 256, &p[static_cast<size_t>(2048 + 40 + 3 * step)]);
}

TEST_F(NandTest, TableCreatedWhenBothCopiesAreMissing) {
  ASSERT_EQ(scan_large(NAND_BBT_USE_FLASH), 0) << log();
  EXPECT_TRUE(logged("Bad block table not found for chip 0")) << log();
  // Main in the last block, mirror in the one before, both version 1.
  auto &main = chip.at(first_page(kBlocks - 1));
  auto &mirror = chip.at(first_page(kBlocks - 2));
  EXPECT_EQ(memcmp(&main[2048 + 8], "Bbt0", 4), 0);
  EXPECT_EQ(main[2048 + 12], 1);
  EXPECT_EQ(memcmp(&mirror[2048 + 8], "1tbB", 4), 0);
  EXPECT_EQ(mirror[2048 + 12], 1);
  EXPECT_TRUE(logged("Bad block table written to 0x000007fe0000, version 0x01")) << log();
  // The table's own blocks are reserved.
  EXPECT_EQ(mtd_block_isreserved(mtd(), static_cast<s64>(kBlocks - 1) * 0x20000), 1);
  EXPECT_EQ(mtd_block_isbad(mtd(), static_cast<s64>(kBlocks - 1) * 0x20000), 1);
  // Ordinary callers see the table's blocks as bad and so keep off them. The last argument of 1
  // admits access to the table, and then the block counts as good.
  EXPECT_EQ(nand_isbad_bbt(mtd(), static_cast<s64>(kBlocks - 1) * 0x20000, 1), 0);

  // Marking a block bad writes both copies again with version 2.
  ASSERT_EQ(mtd_block_markbad(mtd(), 5 * 0x20000), 0);
  // The pages are looked up again because rewriting a table erases its block, which leaves the
  // references taken above dangling.
  EXPECT_EQ(chip.at(first_page(kBlocks - 1))[2048 + 12], 2);
  EXPECT_EQ(chip.at(first_page(kBlocks - 2))[2048 + 12], 2);
  // Byte 1 holds blocks 4 to 7, so block 5 has bits 2 and 3: 11 11 10 11 is 0xfb.
  EXPECT_EQ(chip.at(first_page(kBlocks - 1))[1], 0xfb);  // block 5: worn, code 10
}

TEST_F(NandTest, NewerCopyWins) {
  struct version_case {
    u8 main, mirror;
    int rewritten_block;  // the copy rewritten from the newer one
    u8 version;           // the larger of the two, as an unsigned byte
  };
  // Versions wrap, so the second row takes 0x01 as newer than 0xff: the difference, 2 in eight
  // bits, is positive. The mirror is rewritten from the main copy, yet the version stored is the
  // larger byte, 0xff.
  for (const version_case &c : {version_case{5, 3, kBlocks - 2, 5}, version_case{0x01, 0xff, kBlocks - 2, 0xff},
                                version_case{3, 5, kBlocks - 1, 5}}) {
    // Assigned in place, so `model` still points at the chip while its pages start afresh.
    chip = ram_nand{};
    // Block 1 is worn in the newer copy only.
    const bool main_newer = c.rewritten_block == kBlocks - 2;
    // The worn mark shows which copy was used: it must turn up in the rewritten copy and in the
    // driver's own answer for block 1.
    put_table(chip, kBlocks - 1, "Bbt0", c.main, main_newer ? 1 : -1);
    put_table(chip, kBlocks - 2, "1tbB", c.mirror, main_newer ? -1 : 1);
    host::reset_printk();
    ASSERT_EQ(scan_large(NAND_BBT_USE_FLASH), 0) << log();
    EXPECT_EQ(chip.at(first_page(c.rewritten_block))[2048 + 12], c.version);
    EXPECT_EQ(chip.at(first_page(c.rewritten_block))[0], 0xfb);
    EXPECT_EQ(mtd_block_isbad(mtd(), 1 * 0x20000), 1);
    EXPECT_EQ(mtd_block_isbad(mtd(), 2 * 0x20000), 0);
    nand_cleanup(&nand);
    // Tells TearDown that this round's clean-up is already done; the next scan sets it again.
    scanned = false;
  }
}

TEST_F(NandTest, NoRoomForTheMirrorFailsTheScan) {
  // Three of the four reserved blocks are bad from the factory.
  for (int b : {kBlocks - 1, kBlocks - 2, kBlocks - 4})
    chip.at(first_page(b))[2048] = 0x00;
  host::reset_printk();
  // Of blocks 1020 to 1023 just 1021 is usable. The main copy takes it, and the mirror needs a
  // block of its own, so the scan as a whole fails.
  EXPECT_EQ(scan_large(NAND_BBT_USE_FLASH), -ENOSPC);
  EXPECT_TRUE(logged("No space left to write bad block table")) << log();
  // The main copy went to the one good block.
  EXPECT_EQ(memcmp(&chip.at(first_page(kBlocks - 3))[2048 + 8], "Bbt0", 4), 0);
}

}  // namespace
}  // namespace zavik

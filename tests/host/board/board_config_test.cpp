// The boot loader's configuration readers (start-up and run-time), the
// calibration-data decoders and the base MAC address helpers.
#include <gtest/gtest.h>
#include <host/alloc.h>
#include <host/printk.h>
#include <minilzo.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/mach-ath79/dev-eth.h>
#include <asm/mach-ath79/dev-wmac.h>
#include <zavik/mtd/rawnand.h>
#include <asm/mach-ath79/qv-info.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "../../../drivers/platform/quenholt/hardconfig.h"

namespace zavik {
// The run-time files are not made here; the reader is never asked.
int qv_hardconfig_read_partition(u8 **, size_t *) { return -ENODEV; }
}  // namespace zavik

namespace {

using namespace zavik;
using bytes = std::vector<u8>;

void put32(bytes &b, u32 v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<u8>(v >> s));
}

// A record in the start-up layout: next record right behind the data.
void rec(bytes &b, u16 tag, const bytes &data, bool pad = false) {
  put32(b, static_cast<u32>(data.size()) << 16 | tag);
  b.insert(b.end(), data.begin(), data.end());
  while (pad && b.size() % 4)
    b.push_back(0);
}

bytes str(const char *s) { return bytes(s, s + strlen(s) + 1); }

// A flash window of `blocks` 4 KiB blocks with a hard block at each of
// `hard` (records `hc`) and a soft block at `soft`.
bytes window(unsigned blocks, std::vector<unsigned> hard, const bytes &hc, unsigned soft) {
  bytes w(blocks * 4096, 0xff);
  for (unsigned h : hard) {
    bytes blk;
    put32(blk, RB_MAGIC_HARD);
    blk.insert(blk.end(), hc.begin(), hc.end());
    put32(blk, 0);
    std::copy(blk.begin(), blk.end(), w.begin() + h);
  }
  bytes s;
  put32(s, RB_MAGIC_SOFT);
  put32(s, 0);
  std::copy(s.begin(), s.end(), w.begin() + soft);
  return w;
}

TEST(BoardConfig, FindsTheHardAndSoftBlocks) {
  bytes hc1, hc2;
  rec(hc1, RB_ID_BOARD_NAME, str("first"));
  rec(hc2, RB_ID_BOARD_NAME, str("second"));
  rec(hc2, RB_ID_HW_OPTIONS, {0x00, 0x00, 0x40, 0x01});
  bytes w = window(16, {0x1000}, hc1, 0x3000);
  bytes blk2 = window(1, {0}, hc2, 0x800);
  std::copy(blk2.begin(), blk2.begin() + 0x800, w.begin() + 0x5000);

  const qv_info *info = qv_init_info(w.data(), 0x10000);
  ASSERT_NE(info, nullptr);
  // The higher of two hard blocks wins.
  EXPECT_EQ(info->hard_cfg_offs, 0x5000u);
  EXPECT_EQ(info->soft_cfg_offs, 0x3000u);
  EXPECT_EQ(info->hard_cfg_size, 4096u);
  EXPECT_STREQ(info->board_name, "second");
  EXPECT_STREQ(qv_get_board_name(), "second");
  EXPECT_EQ(qv_get_hw_options(), 0x4001u);
}

TEST(BoardConfig, MissingOrMisplacedBlocks) {
  bytes hc;
  rec(hc, RB_ID_BOARD_NAME, str("x"));
  // A hard block in the first 4 KiB counts as missing.
  bytes w = window(16, {0}, hc, 0x2000);
  host::reset_printk();
  EXPECT_EQ(qv_init_info(w.data(), 0x10000), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, "qv: could not find a valid Ruskwell hard config"), nullptr);
  EXPECT_EQ(qv_get_board_name(), nullptr);
  EXPECT_EQ(qv_find_hard_cfg_tag(RB_ID_BOARD_NAME, nullptr, nullptr), -ENOENT);

  bytes nosoft = window(16, {0x1000}, hc, 0);
  host::reset_printk();
  EXPECT_EQ(qv_init_info(nosoft.data(), 0x10000), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, "qv: could not find a valid Ruskwell soft config"), nullptr);

  // A size that is not a whole number of blocks: NULL without a message.
  bytes good = window(16, {0x1000}, hc, 0x2000);
  host::reset_printk();
  EXPECT_EQ(qv_init_info(good.data(), 0x10000 - 4), nullptr);
  EXPECT_EQ(qv_init_info(good.data(), 0), nullptr);
  EXPECT_EQ(host::printk_messages.count, 0);
}

TEST(BoardConfig, FindTagWalksTheRecords) {
  bytes b;
  put32(b, RB_MAGIC_HARD);
  rec(b, 7, {1, 2, 3});
  rec(b, 9, {4});
  put32(b, 0);  // tag 0 ends the list
  rec(b, 11, {5});
  const u8 *data = nullptr;
  u16 len = 0;
  ASSERT_EQ(ruskwell_find_tag(b.data(), b.size(), 9, &data, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(*data, 4);
  EXPECT_EQ(ruskwell_find_tag(b.data(), b.size(), 11, &data, &len), -ENOENT);

  // A length past the end ends the search too.
  bytes over;
  put32(over, RB_MAGIC_HARD);
  put32(over, 100u << 16 | 7);
  rec(over, 9, {4});
  EXPECT_EQ(ruskwell_find_tag(over.data(), over.size(), 9, nullptr, nullptr), -ENOENT);

  // Bad magic, too short, short soft block.
  bytes bad = {1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(ruskwell_find_tag(bad.data(), bad.size(), 9, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(ruskwell_find_tag(b.data(), 3, 9, nullptr, nullptr), -EINVAL);
  bytes soft;
  put32(soft, RB_MAGIC_SOFT);
  EXPECT_EQ(ruskwell_find_tag(soft.data(), soft.size(), 9, nullptr, nullptr), -EINVAL);
  put32(soft, 0xdeadbeef);  // checksum
  rec(soft, 9, {6});
  ASSERT_EQ(ruskwell_find_tag(soft.data(), soft.size(), 9, &data, &len), 0);
  EXPECT_EQ(*data, 6);

  // An ERD container steps over padded records, as its writer lays them out.
  bytes erd;
  put32(erd, RB_MAGIC_ERD);
  rec(erd, 2, {1, 2, 3, 4, 5}, true);
  rec(erd, 1, {9, 8});
  ASSERT_EQ(ruskwell_find_tag(erd.data(), erd.size(), 1, &data, &len), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(data[0], 9);
}

// A hard block whose calibration record is `wlan`, loaded at start-up.
void load_wlan(const bytes &wlan) {
  bytes hc;
  rec(hc, RB_ID_WLAN_DATA, wlan);
  bytes w = window(4, {0x1000}, hc, 0x2000);
  ASSERT_NE(qv_init_info(w.data(), w.size()), nullptr);
}

bytes lzo_pack(const bytes &in) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  bytes out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data()), LZO_E_OK);
  out.resize(n);
  return out;
}

bytes calibration(size_t n) {
  bytes cal(n);
  for (size_t i = 0; i < n; i++)
    cal[i] = static_cast<u8>((i * 7) ^ (i >> 5));
  return cal;
}

TEST(BoardConfig, StartupCalibrationData) {
  // LZO1X inside an ERD container decodes byte-exact; the rest is zero.
  bytes cal = calibration(3000);
  bytes erd;
  put32(erd, RB_MAGIC_ERD);
  rec(erd, 5, {1, 2, 3}, true);
  rec(erd, RB_WLAN_ERD_ID_SOLO, lzo_pack(cal));
  load_wlan(erd);
  u8 *buf = qv_get_wlan_data();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(memcmp(buf, cal.data(), cal.size()), 0);
  EXPECT_EQ(std::count(buf + cal.size(), buf + RB_ART_SIZE, 0), static_cast<long>(RB_ART_SIZE - cal.size()));
  kfree(buf);

  // RLE, ended by a 0 control byte; the buffer behind the data is zero even
  // when the allocator hands back memory that held other bytes.
  void *dirty = kmalloc(RB_ART_SIZE, GFP_KERNEL);
  memset(dirty, 0xa5, RB_ART_SIZE);
  kfree(dirty);
  load_wlan({0x03, 0x41, 0xfe, 0x42, 0x43, 0x00});
  buf = qv_get_wlan_data();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(memcmp(buf, "AAABC\0\0\0", 8), 0);
  kfree(buf);

  struct {
    bytes wlan;
    const char *msg;
  } bad[] = {
      {{0x03, 0x41}, "qv: unable to decode calibration data"},
      {{0x00, 0x45, 0x52, 0x44, 0x00, 0x01, 0x00, 0x02, 0xaa, 0xbb}, "qv: no ERD data found for id 0"},
      {{0x00, 0x45, 0x52, 0x44, 0x00, 0x02, 0x00, 0x01, 0xaa, 0xbb}, "qv: unable to decompress calibration data"},
  };
  for (auto &c : bad) {
    load_wlan(c.wlan);
    host::reset_printk();
    long live = host::kmalloc_live();
    EXPECT_EQ(qv_get_wlan_data(), nullptr) << c.msg;
    EXPECT_NE(strstr(host::printk_messages.text, c.msg), nullptr) << host::printk_messages.text;
    EXPECT_EQ(host::kmalloc_live(), live);
  }

  bytes hc;
  rec(hc, RB_ID_BOARD_NAME, str("x"));
  bytes w = window(4, {0x1000}, hc, 0x2000);
  ASSERT_NE(qv_init_info(w.data(), w.size()), nullptr);
  host::reset_printk();
  EXPECT_EQ(qv_get_wlan_data(), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, "qv: no calibration data found"), nullptr);
}

TEST(BoardConfig, RuntimeTagFind) {
  bytes b;
  rec(b, 3, {1, 2, 3}, true);
  rec(b, 4, {1, 2, 3, 4, 5, 6, 0, 0}, true);
  put32(b, 0);
  rec(b, 5, {1}, true);
  u16 off, len;
  ASSERT_EQ(ruskwell_tag_find(b.data(), b.size(), 4, &off, &len), 0);
  EXPECT_EQ(off, 12);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(ruskwell_tag_find(b.data(), b.size(), 5, &off, &len), -ENOENT);
  EXPECT_EQ(ruskwell_tag_find(b.data(), b.size(), 0, &off, &len), -EINVAL);
  EXPECT_EQ(ruskwell_tag_find(nullptr, 8, 3, &off, &len), -EINVAL);
  // Data running past the end is not found.
  EXPECT_EQ(ruskwell_tag_find(b.data(), 18, 4, &off, &len), -ENOENT);
}

TEST(BoardConfig, RuntimeRleDecode) {
  const u8 in[] = {0x03, 0x41, 0xfe, 0x42, 0x43};
  u8 out[8] = {};
  size_t n = sizeof(out);
  ASSERT_EQ(ruskwell_rle_decode(in, sizeof(in), out, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(memcmp(out, "AAABC", 5), 0);

  // A 0 control byte is an empty run; a lone trailing byte is ignored.
  const u8 zero[] = {0x00, 0x99, 0x02, 0x41, 0x07};
  n = sizeof(out);
  ASSERT_EQ(ruskwell_rle_decode(zero, sizeof(zero), out, &n), 0);
  EXPECT_EQ(n, 2u);

  n = 4;
  EXPECT_EQ(ruskwell_rle_decode(in, sizeof(in), out, &n), -ENOSPC);
  const u8 short_lit[] = {0xfc, 0x41, 0x42};
  n = sizeof(out);
  EXPECT_EQ(ruskwell_rle_decode(short_lit, sizeof(short_lit), out, &n), -ENOSPC);
  EXPECT_EQ(ruskwell_rle_decode(in, 1, out, &n), -EINVAL);
  EXPECT_EQ(ruskwell_rle_decode(nullptr, 4, out, &n), -EINVAL);
}

std::string show(ssize_t (*fn)(const u8 *, u16, char *), const bytes &data, ssize_t *ret) {
  std::vector<char> page(4096 + 64, '\x7f');
  *ret = fn(data.data(), static_cast<u16>(data.size()), page.data());
  // Nothing beyond the page is touched.
  for (size_t i = 4096; i < page.size(); i++)
    EXPECT_EQ(page[i], '\x7f');
  return *ret > 0 ? std::string(page.data(), *ret) : std::string();
}

TEST(BoardConfig, ShowRoutines) {
  ssize_t ret;
  EXPECT_EQ(show(hc_tag_show_u32, {0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef}, &ret), "0x00000001\n0xdeadbeef\n");
  show(hc_tag_show_u32, {0, 0, 1}, &ret);
  EXPECT_EQ(ret, -EINVAL);

  EXPECT_EQ(show(hc_tag_show_mac, {0x00, 0x0c, 0x42, 0x01, 0x02, 0x03, 0, 0}, &ret), "00:0c:42:01:02:03\n");
  show(hc_tag_show_mac, {0x00, 0x0c, 0x42, 0x01, 0x02, 0x03, 0}, &ret);
  EXPECT_EQ(ret, -EINVAL);

  EXPECT_EQ(show(hc_tag_show_string, str("board"), &ret), "board\n");
  // Without a NUL inside the record the text stops at its end, and the output
  // is cut to the record's length.
  EXPECT_EQ(show(hc_tag_show_string, {'a', 'b', 'c'}, &ret), "abc");

  std::string hw = show(hc_tag_show_hwoptions, {0x00, 0x00, 0x40, 0x01}, &ret);
  EXPECT_EQ(hw.rfind("raw\t\t: 0x00004001\n\n", 0), 0u);
  EXPECT_NE(hw.find("no UART\t\t: true\n"), std::string::npos);
  EXPECT_NE(hw.find("no NAND\t\t: true\n"), std::string::npos);
  size_t falses = 0;
  for (size_t p = hw.find(": false\n"); p != std::string::npos; p = hw.find(": false\n", p + 1))
    falses++;
  EXPECT_EQ(falses, 11u);
  show(hc_tag_show_hwoptions, {0, 0, 0x40, 0x01, 0}, &ret);
  EXPECT_EQ(ret, -EINVAL);

  // Long records are bounded by the page.
  bytes many(4000, 0x11);
  show(hc_tag_show_u32, many, &ret);
  EXPECT_LE(ret, 4095);
  bytes text(8000, 'x');
  show(hc_tag_show_string, text, &ret);
  EXPECT_LE(ret, 4095);
}

TEST(BoardConfig, RuntimeCalibrationDecoders) {
  std::vector<u8> out(RB_ART_SIZE);
  size_t n;

  bytes cal = calibration(2500);
  bytes erd;
  put32(erd, RB_MAGIC_ERD);
  rec(erd, RB_WLAN_ERD_ID_SOLO, lzo_pack(cal), true);
  n = out.size();
  ASSERT_EQ(hc_wlan_data_decode(erd.data(), erd.size(), out.data(), &n), 0);
  ASSERT_EQ(n, cal.size());
  EXPECT_EQ(memcmp(out.data(), cal.data(), n), 0);

  bytes rle = {0x03, 0x41, 0xfe, 0x42, 0x43};
  n = out.size();
  ASSERT_EQ(hc_wlan_data_decode(rle.data(), rle.size(), out.data(), &n), 0);
  EXPECT_EQ(n, 5u);

  // An LZOR record that leaves too little room for the prefix.
  bytes big;
  put32(big, RB_MAGIC_LZOR);
  big.resize(65536 - 1376 + 1, 0);
  n = out.size();
  EXPECT_EQ(hc_wlan_data_decode(big.data(), big.size(), out.data(), &n), -EFBIG);
}

TEST(BoardConfig, InitMacCarriesWithinTheLowBytes) {
  struct {
    u8 src[6];
    int offset;
    u8 want[6];
  } cases[] = {
      {{0x00, 0x0c, 0x42, 0x00, 0x00, 0x01}, 1, {0x00, 0x0c, 0x42, 0x00, 0x00, 0x02}},
      {{0x00, 0x0c, 0x42, 0x00, 0xff, 0xff}, 1, {0x00, 0x0c, 0x42, 0x01, 0x00, 0x00}},
      {{0x00, 0x0c, 0x42, 0xff, 0xff, 0xff}, 2, {0x00, 0x0c, 0x42, 0x00, 0x00, 0x01}},
      {{0x00, 0x0c, 0x42, 0x00, 0x00, 0x00}, -1, {0x00, 0x0c, 0x42, 0xff, 0xff, 0xff}},
      {{0x01, 0x0c, 0x42, 0x00, 0x00, 0x01}, 1, {0, 0, 0, 0, 0, 0}},  // multicast
      {{0, 0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0}},
  };
  for (auto &c : cases) {
    u8 dst[6];
    memset(dst, 0x55, 6);
    ath79_init_mac(dst, c.src, c.offset);
    EXPECT_EQ(memcmp(dst, c.want, 6), 0) << c.offset;
  }
  u8 dst[6];
  memset(dst, 0x55, 6);
  ath79_init_mac(dst, nullptr, 0);
  EXPECT_EQ(std::count(dst, dst + 6, 0), 6);
  ath79_init_mac(nullptr, cases[0].src, 1);

  u8 local[6];
  ath79_init_local_mac(local, cases[0].src);
  EXPECT_EQ(local[0], 0x02);
  u8 rev[6];
  ath79_extract_mac_reverse(cases[0].src, rev);
  EXPECT_EQ(rev[0], 0x01);
  EXPECT_EQ(rev[5], 0x00);
}

TEST(BoardConfig, MacFromTheCommandLine) {
  struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"00:0c:42:aa:bb:cc", true},
      {"00.0c.42.aa.bb.cc", true},
      {"01:0c:42:aa:bb:cc", false},  // multicast
      {"00:00:00:00:00:00", false},
      {"00:0c:42:aa:bb", false},
      {"garbage", false},
  };
  for (auto &c : cases) {
    memset(ath79_mac_base, 0x55, 6);
    char buf[32];
    strcpy(buf, c.text);
    EXPECT_EQ(ath79_kmac_setup(buf), 1);
    u8 want[6] = {};
    if (c.ok) {
      const u8 mac[6] = {0x00, 0x0c, 0x42, 0xaa, 0xbb, 0xcc};
      memcpy(want, mac, 6);
    }
    EXPECT_EQ(memcmp(ath79_mac_base, want, 6), 0) << c.text;
  }
  char eth[] = "00:0c:42:00:00:07";
  EXPECT_EQ(ath79_ethaddr_setup(eth), 1);
  EXPECT_EQ(ath79_mac_base[5], 7);
}

}  // namespace

// ---- Board NAND helpers, the qvpim latch and the PCI glue ----------------------

#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <asm/mach-ath79/qv-nand.h>
#include <zavik/gpio.h>
#include <zavik/pci.h>

namespace zavik {
// The GPIO lines the hooks drive: a small fixture recording raw values.
namespace {
int gpio_raw[64];
int fake_desc_base;
}  // namespace
gpio_desc *gpio_to_desc(unsigned gpio) {
  return reinterpret_cast<gpio_desc *>(reinterpret_cast<char *>(&fake_desc_base) + gpio);
}
static unsigned desc_num(const gpio_desc *d) {
  return static_cast<unsigned>(reinterpret_cast<const char *>(d) - reinterpret_cast<const char *>(&fake_desc_base));
}
void gpiod_set_raw_value(gpio_desc *d, int v) { gpio_raw[desc_num(d)] = v; }
int gpiod_get_raw_value(const gpio_desc *d) { return gpio_raw[desc_num(d)]; }
void __ndelay(unsigned long) {}
}  // namespace zavik

namespace {

TEST(BoardNand, SmallPageOobLayout) {
  struct {
    int (*fn)(mtd_info *, int, mtd_oob_region *);
    std::vector<mtd_oob_region> want;
  } layouts[] = {
      {qvfen_ooblayout_ecc, {{8, 3}, {13, 3}}},  {qvfen_ooblayout_free, {{0, 4}, {4, 1}, {6, 2}, {11, 2}}},
      {qvkesa_ooblayout_ecc, {{8, 3}, {13, 3}}}, {qvwen_ooblayout_free, {{0, 4}, {4, 1}, {6, 2}, {11, 2}}},
      {qvoru_ooblayout_ecc, {{8, 3}, {13, 3}}},  {qvoru_ooblayout_free, {{0, 4}, {4, 1}, {6, 2}, {11, 2}}},
  };
  for (auto &l : layouts) {
    for (size_t s = 0; s < l.want.size(); s++) {
      mtd_oob_region r{};
      ASSERT_EQ(l.fn(nullptr, static_cast<int>(s), &r), 0);
      EXPECT_EQ(r.offset, l.want[s].offset);
      EXPECT_EQ(r.length, l.want[s].length);
    }
    mtd_oob_region r{};
    EXPECT_EQ(l.fn(nullptr, static_cast<int>(l.want.size()), &r), -ERANGE);
    EXPECT_EQ(l.fn(nullptr, 4, &r), -ERANGE);
  }

  // The scan fix-ups: the layout only for 512-byte pages; the options word
  // becomes exactly "no sub-page writes" except on qvoru.
  struct {
    int (*fixup)(mtd_info *);
    u32 writesize;
    bool layout;
    u32 options;
  } fixups[] = {
      {qvfen_nand_scan_fixup, 512, true, NAND_NO_SUBPAGE_WRITE},
      {qvkesa_nand_scan_fixup, 2048, false, NAND_NO_SUBPAGE_WRITE},
      {qvwen_nand_scan_fixup, 512, true, NAND_NO_SUBPAGE_WRITE},
      {qvoru_nand_scan_fixup, 512, true, 0x11},
      {qvoru_nand_scan_fixup, 2048, false, 0x11},
  };
  for (auto &f : fixups) {
    static nand_chip chip;
    chip = {};
    chip.options = 0x11;
    chip.mtd.writesize = f.writesize;
    EXPECT_EQ(f.fixup(&chip.mtd), 0);
    EXPECT_EQ(chip.mtd.ooblayout != nullptr, f.layout) << f.writesize;
    EXPECT_EQ(chip.options, f.options) << f.writesize;
  }
  // A fixed-up chip's layout answers through the MTD layout calls.
  static nand_chip chip;
  chip = {};
  chip.mtd.writesize = 512;
  ASSERT_EQ(qvfen_nand_scan_fixup(&chip.mtd), 0);
  mtd_oob_region r{};
  EXPECT_EQ(chip.mtd.ooblayout->free(&chip.mtd, 3, &r), 0);
  EXPECT_EQ(r.offset, 11u);
}

TEST(BoardNand, ChipSelectAndSfpLink) {
  gpio_raw[14] = gpio_raw[23] = -1;
  qvfen_nand_select_chip(0);
  EXPECT_EQ(gpio_raw[14], 0);
  qvfen_nand_select_chip(-1);
  EXPECT_EQ(gpio_raw[14], 1);
  qvkesa_nand_select_chip(0);
  EXPECT_EQ(gpio_raw[23], 0);
  qvkesa_nand_select_chip(1);
  EXPECT_EQ(gpio_raw[23], 1);

  gpio_raw[21] = 0;
  EXPECT_EQ(qvfen_get_port_link(6), 1);
  gpio_raw[21] = 1;
  EXPECT_EQ(qvfen_get_port_link(6), 0);
  EXPECT_EQ(qvfen_get_port_link(5), -EINVAL);
}

constexpr u32 GPIO_OE = AR71XX_GPIO_BASE + AR71XX_GPIO_REG_OE;
constexpr u32 GPIO_SET = AR71XX_GPIO_BASE + AR71XX_GPIO_REG_SET;
constexpr u32 GPIO_CLEAR = AR71XX_GPIO_BASE + AR71XX_GPIO_REG_CLEAR;

TEST(BoardNand, QvpimLatch) {
  host::soc_reset();
  qvpim_latch = {0x3f001, 0, 0};
  host::soc_set(GPIO_OE, 0x100);

  // Open latch: directions, then the lines to clear and to set.
  qvpim_latch_change(0x2000, 0x40);
  EXPECT_EQ(qvpim_latch.value, (0x3f001u & ~0x2000u) | 0x40u);
  EXPECT_EQ(qvpim_latch.oe, 0x2000u);
  EXPECT_EQ(host::soc_get(GPIO_OE), 0x100u | 0x40u | 0x2000u);
  EXPECT_EQ(host::soc_get(GPIO_CLEAR), 0x2000u);
  EXPECT_EQ(host::soc_get(GPIO_SET), qvpim_latch.value);

  // Closing clears line 0 and takes the directions afresh.
  host::soc_set(GPIO_OE, 0x7);
  qvpim_latch_change(1, 0);
  EXPECT_EQ(qvpim_latch.value & 1, 0u);
  EXPECT_EQ(qvpim_latch.oe_base, 0x7u);
  EXPECT_EQ(host::soc_get(GPIO_CLEAR), 1u);

  // A negative clear mask while closed changes nothing at all.
  qvpim_latch_state before = qvpim_latch;
  size_t writes = host::soc_log_size();
  qvpim_latch_change(0x80000000u | 0x40, 0x10);
  EXPECT_EQ(qvpim_latch.value, before.value);
  EXPECT_EQ(qvpim_latch.oe, before.oe);
  EXPECT_EQ(host::soc_log_size(), writes);

  // While closed an ordinary change is remembered but not driven.
  qvpim_latch_change(0, 0x80);
  EXPECT_EQ(qvpim_latch.value & 0x80, 0x80u);
  EXPECT_EQ(host::soc_write_count(GPIO_SET), 1u);

  // Reopening drives the remembered value.
  qvpim_latch_change(0, 1);
  EXPECT_EQ(host::soc_get(GPIO_SET), qvpim_latch.value);
  EXPECT_EQ(qvpim_latch.value & 0x81, 0x81u);
}

TEST(BoardNand, QvpimaLatch) {
  host::soc_reset();
  qvpima_latch = {0x800, 0, 0};
  host::soc_set(GPIO_OE, 0x800);
  qvpima_latch_change(0x800, 0x2000);
  EXPECT_EQ(host::soc_get(GPIO_OE) & 0x800, 0x800u);
  EXPECT_EQ(host::soc_get(GPIO_SET), 0x2000u);
  EXPECT_EQ(host::soc_get(GPIO_CLEAR), 0x800u);
  qvpima_latch_change(0x2000, 0x800);
  EXPECT_EQ(host::soc_get(GPIO_OE) & 0x800, 0u);
  EXPECT_EQ(host::soc_get(GPIO_SET), 0u);
  EXPECT_EQ(host::soc_get(GPIO_CLEAR), 0x2000u);
}

TEST(BoardPci, BuiltInIrqMap) {
  struct {
    int soc;
    int bus;
    u8 slot;
    u8 pin;
    int want;
  } cases[] = {
      {ATH79_SOC_AR7161, 0, 17, 1, 40}, {ATH79_SOC_AR7161, 0, 19, 1, 42}, {ATH79_SOC_AR7161, 0, 20, 1, -1},
      {ATH79_SOC_AR7161, 0, 17, 2, -1}, {ATH79_SOC_AR7240, 0, 0, 1, 40},  {ATH79_SOC_QCA9558, 1, 0, 1, 41},
      {ATH79_SOC_AR9341, 0, 0, 1, -1},
  };
  for (auto &c : cases) {
    ath79_soc = static_cast<decltype(ath79_soc)>(c.soc);
    ath79_pci_set_irq_map(0, nullptr);
    pci_bus bus{};
    bus.number = static_cast<unsigned char>(c.bus);
    pci_dev dev{};
    dev.bus = &bus;
    dev.dev.init_name = "0000:00:11.0";
    host::reset_printk();
    EXPECT_EQ(pcibios_map_irq(&dev, c.slot, c.pin), c.want) << c.soc << " " << int(c.slot);
    if (c.want < 0) {
      EXPECT_NE(strstr(host::printk_messages.text, "pci 0000:00:11.0: "), nullptr);
    }
  }
  // A board map is used as given; a negative interrupt is none.
  const ath79_pci_irq board[] = {{0, 3, 1, 77}, {0, 4, 1, -5}};
  ath79_pci_set_irq_map(2, board);
  pci_bus bus{};
  pci_dev dev{};
  dev.bus = &bus;
  dev.dev.init_name = "x";
  EXPECT_EQ(pcibios_map_irq(&dev, 3, 1), 77);
  EXPECT_EQ(pcibios_map_irq(&dev, 4, 1), -1);
  ath79_pci_set_irq_map(0, nullptr);
}

TEST(BoardPci, Ar71xxSwizzle) {
  EXPECT_EQ(ar71xx_pci_swizzle_b(0xb0000001), 0xb0000002ul);
  EXPECT_EQ(ar71xx_pci_swizzle_b(0x10000001), 0x10000002ul);
  EXPECT_EQ(ar71xx_pci_swizzle_b(0x18000001), 0x18000001ul);
  EXPECT_EQ(ar71xx_pci_swizzle_b(0x16ffffff), 0x16fffffcul);
  EXPECT_EQ(ar71xx_pci_swizzle_w(0x10000002), 0x10000000ul);
  EXPECT_EQ(ar71xx_pci_swizzle_w(0x17000002), 0x17000002ul);
}

}  // namespace

// ---- The run-time files ---------------------------------------------------------

#include <zavik/kobject.h>
#include <zavik/sysfs.h>

namespace zavik {
kobject *firmware_kobj;
namespace {
std::vector<const attribute *> made_files;
std::vector<const bin_attribute *> made_bins;
}  // namespace
// Record the files made; the fixture reads them through their own routines.
int sysfs_create_file_ns(kobject *, const attribute *attr, const void *) {
  made_files.push_back(attr);
  return 0;
}
int sysfs_create_bin_file(kobject *, const bin_attribute *attr) {
  made_bins.push_back(attr);
  return 0;
}
}  // namespace zavik

namespace {

std::string read_file(const char *name, ssize_t *ret) {
  for (const attribute *a : made_files) {
    if (strcmp(a->name, name))
      continue;
    auto *ka = container_of(const_cast<attribute *>(a), kobj_attribute, attr);
    std::vector<char> page(4096);
    *ret = ka->show(nullptr, ka, page.data());
    return *ret > 0 ? std::string(page.data(), *ret) : std::string();
  }
  *ret = -9999;
  return {};
}

TEST(BoardConfig, RuntimeFiles) {
  bytes part;
  put32(part, RB_MAGIC_HARD);
  rec(part, RB_ID_BOARD_NAME, str("board"), true);
  rec(part, RB_ID_MAC_ADDRESS_PACK, {0, 0x0c, 0x42, 1, 2, 3, 0}, true);  // 7 bytes
  rec(part, RB_ID_HW_OPTIONS, {0x00, 0x00, 0x40, 0x01}, true);
  rec(part, RB_ID_FLASH_INFO, {0, 0, 0, 1, 0, 0, 0, 2}, true);
  rec(part, RB_ID_WLAN_DATA, {0x03, 0x41, 0xfe, 0x42, 0x43}, true);
  put32(part, 0);
  part.resize(4096, 0xff);

  made_files.clear();
  made_bins.clear();
  u8 *buf = static_cast<u8 *>(kmalloc(part.size(), GFP_KERNEL));
  memcpy(buf, part.data(), part.size());
  host::reset_printk();
  kobject parent{};
  ASSERT_EQ(qv_hardconfig_create(&parent, buf, part.size()), 0);
  EXPECT_NE(strstr(host::printk_messages.text, "Quenholt Pellmarrow hardware configuration sysfs driver v0.03"),
            nullptr);

  std::vector<std::string> names;
  for (const attribute *a : made_files)
    names.push_back(a->name);
  EXPECT_EQ(names, (std::vector<std::string>{"flash_info", "mac_base", "board_product_code", "hw_options"}));
  ASSERT_EQ(made_bins.size(), 1u);
  EXPECT_STREQ(made_bins[0]->attr.name, "wlan_data");
  EXPECT_EQ(made_bins[0]->attr.mode, 0400);

  ssize_t ret;
  EXPECT_EQ(read_file("board_product_code", &ret), "board\n");
  read_file("mac_base", &ret);
  EXPECT_EQ(ret, -EINVAL);
  EXPECT_EQ(read_file("flash_info", &ret), "0x00000001\n0x00000002\n");
  EXPECT_EQ(read_file("hw_options", &ret).rfind("raw\t\t: 0x00004001\n\n", 0), 0u);

  char page[4096];
  auto *bin = const_cast<bin_attribute *>(made_bins[0]);
  EXPECT_EQ(bin->read(nullptr, nullptr, bin, page, 0, sizeof(page)), 5);
  EXPECT_EQ(memcmp(page, "AAABC", 5), 0);
  EXPECT_EQ(bin->read(nullptr, nullptr, bin, page, 3, sizeof(page)), 2);
  EXPECT_EQ(page[0], 'B');
  EXPECT_EQ(bin->read(nullptr, nullptr, bin, page, 5, sizeof(page)), 0);

  // A partition that is not a hard block.
  u8 bad[8] = {1, 2, 3, 4};
  EXPECT_EQ(qv_hardconfig_create(&parent, bad, sizeof(bad)), -EINVAL);
}

// An OTP memory of 512 bytes behind the wireless MAC's window: a read of a
// word loads the data register, the status says valid unless told not to.
struct otp_model {
  u8 bytes[512];
  u32 mem, status, data;
  bool stuck;
};
otp_model otp;

u32 otp_word_read(u32 phys, u32 value, void *) {
  u32 a = phys - AR93XX_WMAC_BASE - otp.mem;
  u32 w = 0;
  for (u32 k = 0; k < 4; k++)
    w |= static_cast<u32>(otp.bytes[a + k]) << (8 * k);
  host::soc_set(AR93XX_WMAC_BASE + otp.data, w);
  return value;
}
u32 otp_status_read(u32, u32, void *) { return otp.stuck ? 1 : 4; }

void otp_setup(ath79_soc_type soc) {
  host::soc_reset();
  ath79_soc = soc;
  bool ar933x = soc == ATH79_SOC_AR9331;
  otp.mem = ar933x ? 0x14000 : 0x30000;
  otp.status = ar933x ? 0x15f18 : 0x31018;
  otp.data = ar933x ? 0x15f1c : 0x3101c;
  otp.stuck = false;
  memset(otp.bytes, 0, sizeof(otp.bytes));
  for (u32 w = 0; w < 512; w += 4)
    host::soc_on_read(AR93XX_WMAC_BASE + otp.mem + w, otp_word_read, nullptr);
  host::soc_on_read(AR93XX_WMAC_BASE + otp.status, otp_status_read, nullptr);
}

// A record header at addr (byte 0 highest): kind, 12-bit length.
void otp_header(int addr, int kind, int len) {
  otp.bytes[addr] = static_cast<u8>(kind << 5);
  otp.bytes[addr - 1] = static_cast<u8>(len >> 4);
  otp.bytes[addr - 2] = static_cast<u8>((len & 0xf) << 4);
  otp.bytes[addr - 3] = 0x01;
}

TEST(BoardWmac, OtpMacAddress) {
  const u8 want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  u8 mac[6];

  // A plain record: image byte i lies at header - 4 - i; the address is bytes 2 to 7.
  for (ath79_soc_type soc : {ATH79_SOC_AR9344, ATH79_SOC_AR9331}) {
    otp_setup(soc);
    otp_header(0x1ff, 0, 32);
    for (int i = 0; i < 6; i++)
      otp.bytes[0x1ff - 4 - 2 - i] = want[i];
    memset(mac, 0xee, sizeof(mac));
    ASSERT_TRUE(ar93xx_wmac_read_mac_address(mac)) << soc;
    EXPECT_EQ(memcmp(mac, want, 6), 0) << soc;
  }

  // A short record of another kind is stepped over to the next header.
  otp_setup(ATH79_SOC_AR9344);
  otp_header(0x1ff, 1, 10);
  int next = 0x1ff - 4 - 10 - 2;
  otp_header(next, 0, 8);
  for (int i = 0; i < 6; i++)
    otp.bytes[next - 6 - i] = want[i];
  ASSERT_TRUE(ar93xx_wmac_read_mac_address(mac));
  EXPECT_EQ(memcmp(mac, want, 6), 0);

  // A compressed record: a piece at image offset 4 of 2 bytes fills address
  // bytes 2 and 3; the rest keep the template.
  otp_setup(ATH79_SOC_AR9344);
  otp_header(0x1ff, 3, 16);
  otp.bytes[0x1fb] = 4;
  otp.bytes[0x1fa] = 2;
  otp.bytes[0x1f9] = 0xab;
  otp.bytes[0x1f8] = 0xcd;
  ASSERT_TRUE(ar93xx_wmac_read_mac_address(mac));
  const u8 pieced[6] = {0x00, 0x02, 0xab, 0xcd, 0x05, 0x06};
  EXPECT_EQ(memcmp(mac, pieced, 6), 0);

  // Nothing there, a plain record too short, or a controller that never
  // says valid: no address and mac untouched.
  for (int c = 0; c < 3; c++) {
    otp_setup(ATH79_SOC_AR9344);
    if (c == 1)
      otp_header(0x1ff, 0, 7);
    if (c == 2) {
      otp_header(0x1ff, 0, 32);
      otp.stuck = true;
    }
    memset(mac, 0xee, sizeof(mac));
    EXPECT_FALSE(ar93xx_wmac_read_mac_address(mac)) << c;
    EXPECT_EQ(mac[0], 0xee) << c;
  }
}

}  // namespace

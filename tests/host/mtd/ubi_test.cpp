// UBI's flash I/O, volume table, attach scan, eraseblock association, wear
// levelling and the kernel interface's LEB checks on a RAM flash device that
// programs only 1 to 0, reports bit-flips and ECC errors per PEB and fails
// chosen programs. Images come from Debian's ubinize; headers our code
// writes are checked by ubicrc32.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mtd/mtd.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

#include "ubi.h"

namespace zavik {

// The device layer, which owns the entry cache, the device table and the
// volume notifiers, is not part of this program: the kernel interface's
// LEB operations are called with handles made here, and no device number
// or node path names a device.
kmem_cache *ubi_wl_entry_slab;
mutex ubi_devices_mutex;
blocking_notifier_head ubi_notifiers;
ubi_device *ubi_get_device(int) { return nullptr; }
void ubi_put_device(ubi_device *) {}
int ubi_major2num(int) { return -1; }
int ubi_enumerate_volumes(notifier_block *) { return 0; }
int kern_path(const char *, unsigned, path *) { return -ENOENT; }
void path_put(const path *) {}
// Nor is the reboot chain.
int register_reboot_notifier(notifier_block *) { return 0; }
int unregister_reboot_notifier(notifier_block *) { return 0; }

namespace {

// A RAM flash chip with fault hooks.
struct ram_flash {
  // make_flash stores the address of the enclosing struct in mtd.priv, and the callbacks find the
  // chip through it. A copied ram_flash therefore still points at its source until priv is set
  // again, as the power-cut test does after each copy.
  mtd_info mtd{};
  std::vector<u8> bytes;
  std::set<int> bad;              // PEBs the chip reports bad
  std::set<int> flip_pebs;        // reads touching these report a corrected bit-flip
  std::set<int> ecc_pebs;         // reads touching these report an uncorrectable error
  std::set<int> write_fail_pebs;  // programs into these fail with EIO
  // Counts the programs that got past the power checks, including those write_fail_pebs then
  // refuses. Its value before the increment is the number handed to before_write, so a fresh
  // chip's first program is number 0.
  int writes = 0;
  // Called before every program with its number, place and bytes; returning
  // false drops the program and every later one (the power is gone).
  std::function<bool(int, s64, size_t, const u8 *)> before_write;
  // Filled before the write_fail_pebs check, while written_pebs is filled after the bytes are
  // stored. A PEB found here but not there had its programs refused.
  std::vector<int> attempted_pebs;
  // Stays set once before_write has returned false. Programs and erases then fail with EIO, but
  // reads still work, and a test must clear the flag itself to model power coming back.
  bool power_gone = false;
  std::vector<int> written_pebs;
};

ram_flash *to_ram(mtd_info *mtd) { return static_cast<ram_flash *>(mtd->priv); }

// The division rounds down, so any offset inside a PEB gives that PEB: with 128 KiB PEBs, offset
// 262149 gives 2.
int peb_of(mtd_info *mtd, s64 ofs) { return static_cast<int>(ofs / mtd->erasesize); }

// The bytes are copied and retlen is set before the PEB sets are looked at, so a caller sees the
// full data even when the result is an error. PEBs are checked in ascending order and the first
// marked one decides; a PEB in both sets reports the ECC error.
int ram_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  ram_flash *r = to_ram(mtd);
  memcpy(buf, r->bytes.data() + from, len);
  *retlen = len;
  for (int p = peb_of(mtd, from); p <= peb_of(mtd, from + len - 1); p++) {
    if (r->ecc_pebs.count(p))
      return -EBADMSG;
    // One corrected bit is enough to count as a bit-flip, because make_flash sets
    // bitflip_threshold to 1.
    if (r->flip_pebs.count(p))
      return 1;
  }
  return 0;
}

// The checks run in a fixed order: power, hook, count, refusal. A refused program leaves retlen at
// 0 and changes no byte, apart from what the hook wrote itself. Only the PEB holding the first
// byte is looked up and recorded.
int ram_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  ram_flash *r = to_ram(mtd);
  int p = peb_of(mtd, to);
  *retlen = 0;
  if (r->power_gone)
    return -EIO;
  // The hook runs before the counter moves, so a dropped program is not counted. It may alter the
  // array itself before returning false, which is how a test leaves a half-finished program
  // behind.
  if (r->before_write && !r->before_write(r->writes, to, len, buf)) {
    r->power_gone = true;
    return -EIO;
  }
  r->writes++;
  r->attempted_pebs.push_back(p);
  if (r->write_fail_pebs.count(p))
    return -EIO;
  // Programming clears bits only.
  for (size_t i = 0; i < len; i++)
    r->bytes[to + i] &= buf[i];
  r->written_pebs.push_back(p);
  *retlen = len;
  return 0;
}

// The erase finishes inside the call: the bytes, the state and the callback are all done before it
// returns 0. With the power gone it touches none of them. Erases do not add to the writes counter
// and ignore write_fail_pebs.
int ram_erase(mtd_info *mtd, erase_info *instr) {
  ram_flash *r = to_ram(mtd);
  if (r->power_gone)
    return -EIO;
  memset(r->bytes.data() + instr->addr, 0xFF, instr->len);
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

int ram_isbad(mtd_info *mtd, s64 ofs) { return to_ram(mtd)->bad.count(peb_of(mtd, ofs)) ? 1 : 0; }
int ram_markbad(mtd_info *mtd, s64 ofs) {
  to_ram(mtd)->bad.insert(peb_of(mtd, ofs));
  return 0;
}

// The chip's size is peb_size times pebs: 64 PEBs of 128 KiB make 8 MiB, and 64 of 64 KiB make 4
// MiB.
struct geometry {
  u8 type;
  u32 peb_size;
  u32 page;
  // Right shift that turns the page into the smallest header write: 2048 >> 2 is 512, and a shift
  // of 0 keeps the whole page.
  int subpage_sft;
  int pebs;
};
constexpr geometry NAND_SUBPAGES = {MTD_NANDFLASH, 128 * 1024, 2048, 2, 64};
constexpr geometry NAND_PAGES = {MTD_NANDFLASH, 128 * 1024, 2048, 0, 64};
constexpr geometry NOR_64K = {MTD_NORFLASH, 64 * 1024, 1, 0, 64};

// Leaves the chip fully erased, at 0xFF, and ties mtd.priv to this very object. The fault sets and
// counters are not reset, so it expects a fresh ram_flash.
void make_flash(ram_flash &r, const geometry &g) {
  r.bytes.assign(static_cast<size_t>(g.peb_size) * g.pebs, 0xFF);
  r.mtd.type = g.type;
  r.mtd.flags = MTD_WRITEABLE;
  r.mtd.size = r.bytes.size();
  r.mtd.erasesize = g.peb_size;
  r.mtd.writesize = g.page;
  r.mtd.writebufsize = g.type == MTD_NORFLASH ? 256 : g.page;
  r.mtd.subpage_sft = g.subpage_sft;
  r.mtd.ecc_strength = 1;
  r.mtd.bitflip_threshold = 1;
  r.mtd.name = "ubi";
  r.mtd.priv = &r;
  r.mtd._read = ram_read;
  r.mtd._write = ram_write;
  r.mtd._erase = ram_erase;
  // A NOR chip keeps null bad-block callbacks, so the device it describes has no notion of bad
  // PEBs.
  if (g.type == MTD_NANDFLASH) {
    r.mtd._block_isbad = ram_isbad;
    r.mtd._block_markbad = ram_markbad;
  }
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 00 00 10
// 00 gives 4096. The first byte is widened to u32 before its shift, because a value of 0x80 or
// more moved up 24 bits does not fit an int.
u32 get_be32_hdr(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::string log_text() { return host::printk_messages.text; }
bool logged(const std::string &s) { return log_text().find(s) != std::string::npos; }
// Each search restarts one character after the last match, not after its end, so overlapping
// matches would count separately.
int count_of(const std::string &s) {
  int n = 0;
  std::string t = log_text();
  for (size_t pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1))
    n++;
  return n;
}

// Runs a command; its exit status.
int run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that cannot be opened gives an empty vector and no error, so a caller has to notice the
// missing content itself.
std::vector<u8> slurp(const std::string &path) {
  std::vector<u8> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return v;
  // An int, not a char: fgetc returns EOF outside the range of byte values, and a flash image is
  // full of 0xFF bytes that a narrower type could mistake for it.
  int c;
  while ((c = fgetc(f)) != EOF)
    v.push_back(static_cast<u8>(c));
  fclose(f);
  return v;
}

// Opening with "wb" truncates, so the same path can be reused from case to case. The ASSERT leaves
// only this function when it fails; the calling test carries on with the failure recorded.
void spill(const std::string &path, const void *p, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(p, 1, n, f);
  fclose(f);
}

// i * 131 alone repeats every 256 bytes, so the i >> 9 term raises the values by one per 512 bytes
// and makes a misplaced block show. With seed 3, byte 0 is 21, byte 1 is 152 and byte 512 is 22.
// Seeds less than 256 apart differ in every byte.
[[maybe_unused]] std::vector<u8> pattern(size_t n, unsigned seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return v;
}

class UbiTest : public ::testing::Test {
 protected:
  // The cache is made once for the whole suite and kept in a global, since the UBI code expects
  // the device layer to have created it before any device attaches.
  static void SetUpTestSuite() {
    if (!ubi_wl_entry_slab)
      ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
  }
  void SetUp() override {
    host::reset_printk();
    host::schedule_hook = [] {};
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal. The unique name keeps runs that overlap out of each other's files.
    char tmpl[] = "/tmp/ubi_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Picks up devices still listed, including those left behind when an ASSERT ended a test early.
  // It calls detach and not forget, because forget erases from the vector this loop is walking.
  void TearDown() override {
    for (ubi_device *u : devices)
      detach(u);
    host::schedule_hook = nullptr;
    run("rm -rf " + dir);
  }

  // The attach path below the device layer: geometry, scan, table, WL, EBA.
  // Returns the device or nullptr with *err set.
  ubi_device *attach(ram_flash &r, int vid_hdr_offset = 0, int *err_out = nullptr) {
    // The zeroed allocation matters on the error path: if ubi_io_init fails, peb_buf is still null
    // when it is handed to vfree.
    auto *ubi = static_cast<ubi_device *>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
    ubi->mtd = &r.mtd;
    // 0 is a valid volume id, so the zero left by kzalloc would name volume 0 for resizing; -1
    // names none.
    ubi->autoresize_vol_id = -1;
    ubi->bad_peb_limit = UBI_BEB_LIMIT;
    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->ckvol_mutex);
    mutex_init(&ubi->device_mutex);
    init_rwsem(&ubi->fm_eba_sem);
    init_rwsem(&ubi->fm_protect);
    int err = ubi_io_init(ubi, vid_hdr_offset);
    if (!err) {
      // The buffer can only be sized after ubi_io_init has filled in peb_size, and it has to exist
      // before the scan that follows.
      ubi->peb_buf = vmalloc(ubi->peb_size);
      err = ubi_attach(ubi, 0);
    }
    // Written on success as well, so a test can compare the result with 0 without looking at the
    // returned pointer.
    if (err_out)
      *err_out = err;
    if (err) {
      vfree(ubi->peb_buf);
      kfree(ubi);
      return nullptr;
    }
    devices.push_back(ubi);
    return ubi;
  }

  // Teardown runs from users to owners: wear levelling is closed first, then each volume's table
  // goes before the volume, and the device structure that all of them hang from goes last.
  void detach(ubi_device *ubi) {
    ubi_wl_close(ubi);
    // The volumes array has the internal volumes after the vtbl_slots user slots, so the loop has
    // to run past vtbl_slots or the layout volume would leak. Unused slots are null and skipped.
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
      if (!ubi->volumes[i])
        continue;
      ubi_eba_replace_table(ubi->volumes[i], nullptr);
      kfree(ubi->volumes[i]);
    }
    vfree(ubi->vtbl);
    vfree(ubi->peb_buf);
    kfree(ubi);
  }
  // Detaches one device early, so that a test can attach the same flash again. The entry leaves
  // the list first, or TearDown would free the device a second time. The loop returns at once
  // because erase has invalidated its iterator.
  void forget(ubi_device *ubi) {
    for (auto it = devices.begin(); it != devices.end(); ++it)
      if (*it == ubi) {
        devices.erase(it);
        detach(ubi);
        return;
      }
  }

  // Lays an image that ubinize made from the given volume sections into r.
  void ubinize(ram_flash &r, const std::string &opts, const std::string &ini) {
    spill(dir + "/cfg.ini", ini.data(), ini.size());
    ASSERT_EQ(run(std::string(UBINIZE) + " -o " + dir + "/img " + opts + " " + dir + "/cfg.ini"), 0);
    std::vector<u8> img = slurp(dir + "/img");
    ASSERT_LE(img.size(), r.bytes.size());
    // The image is usually shorter than the chip. The PEBs behind it keep their 0xFF bytes from
    // make_flash, so the scan meets them as erased blocks without an erase counter.
    memcpy(r.bytes.data(), img.data(), img.size());
  }

  std::string dir;
  std::vector<ubi_device *> devices;
};

// ---- Header and geometry rules ----

TEST_F(UbiTest, GeometryFollowsTheWriteUnitsAndRefusesAnUnalignedShift) {
  // With 512-byte subpages the VID header sits at 512 and ends at 576, which rounds up to a data
  // start of 2048. With whole pages it sits at 2048, ends at 2112, and data starts at 4096. An
  // offset of 2054 rounds down to 2048 and leaves a shift of 6, which is refused as unaligned.
  struct {
    const geometry *g;
    int vid_offset;
    int want_err, hdrs, vid, aloffset, leb_start;
  } cases[] = {
      {&NAND_SUBPAGES, 0, 0, 512, 512, 512, 2048},
      {&NAND_PAGES, 0, 0, 2048, 2048, 2048, 4096},
      {&NOR_64K, 0, 0, 1, 64, 64, 128},
      {&NAND_SUBPAGES, 2054, -EINVAL, 512, 2054, 2048, 4096},
  };
  for (auto &c : cases) {
    host::reset_printk();
    ram_flash r;
    make_flash(r, *c.g);
    ubi_device ubi{};
    ubi.mtd = &r.mtd;
    EXPECT_EQ(ubi_io_init(&ubi, c.vid_offset), c.want_err);
    EXPECT_EQ(ubi.hdrs_min_io_size, c.hdrs);
    EXPECT_EQ(ubi.vid_hdr_offset, c.vid);
    EXPECT_EQ(ubi.vid_hdr_aloffset, c.aloffset);
    if (!c.want_err) {
      EXPECT_EQ(ubi.leb_start, c.leb_start);
      // Whatever precedes the data is lost to the LEB: 131072 - 2048 leaves 129024 bytes with
      // subpages, 131072 - 4096 leaves 126976 without, and the NOR geometry has 65536 - 128 =
      // 65408.
      EXPECT_EQ(ubi.leb_size, static_cast<int>(c.g->peb_size) - c.leb_start);
    } else {
      EXPECT_TRUE(logged("unaligned VID header shift 6")) << log_text();
    }
  }
}

// A device with its geometry worked out but nothing attached: no scan, no volumes, no peb_buf and
// no initialised locks. A test that needs one of these sets it up itself. The members point at
// each other, so the object must stay where it was built.
struct hdr_fixture {
  ram_flash r;
  ubi_device ubi{};
  hdr_fixture() {
    make_flash(r, NAND_SUBPAGES);
    ubi.mtd = &r.mtd;
    // EXPECT and not ASSERT, because a failing ASSERT expands to a return with a value expression,
    // which a constructor does not accept.
    EXPECT_EQ(ubi_io_init(&ubi, 0), 0);
    ubi.ubi_num = 0;
  }
  // Places raw header bytes at the start of PEB 1 (EC) or its VID offset.
  void place(const void *hdr, bool vid) {
    // The whole PEB is erased first, so the previous case's header cannot linger at the other
    // offset. The bytes go straight into the array, past ram_write, because programming could not
    // turn 0 bits back into 1.
    memset(r.bytes.data() + r.mtd.erasesize, 0xFF, r.mtd.erasesize);
    memcpy(r.bytes.data() + r.mtd.erasesize + (vid ? ubi.vid_hdr_offset : 0), hdr, 64);
  }
};

ubi_ec_hdr make_ec(u64 ec, const ubi_device &ubi) {
  ubi_ec_hdr h{};
  h.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
  h.version = 1;
  put_be64(ec, h.ec);
  h.vid_hdr_offset = cpu_to_be32(ubi.vid_hdr_offset);
  h.data_offset = cpu_to_be32(ubi.leb_start);
  // The CRC covers the 60 bytes in front of it, so it is computed after every other field is set.
  // A field changed later leaves the header corrupt unless the CRC is computed again.
  h.hdr_crc = cpu_to_be32(crc32_le(0xFFFFFFFF, &h, 60));
  return h;
}

// The defaults describe LEB 0 of a dynamic volume, whose used_ebs and data_size stay 0. The
// sequence number is left at 0 too; copy_hdr changes it afterwards, which makes this CRC stale
// until peb_writer computes a new one.
ubi_vid_hdr make_vid(u32 vol_id, u8 compat, u8 vol_type = UBI_VID_DYNAMIC, u32 lnum = 0, u32 used_ebs = 0,
                     u32 data_size = 0) {
  ubi_vid_hdr h{};
  h.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
  h.version = 1;
  h.vol_type = vol_type;
  h.compat = compat;
  h.vol_id = cpu_to_be32(vol_id);
  h.lnum = cpu_to_be32(lnum);
  h.used_ebs = cpu_to_be32(used_ebs);
  h.data_size = cpu_to_be32(data_size);
  h.hdr_crc = cpu_to_be32(crc32_le(0xFFFFFFFF, &h, 60));
  return h;
}

TEST_F(UbiTest, HeaderReadsClassifyWhatTheyFind) {
  hdr_fixture f;
  const int leb_size = f.ubi.leb_size;
  ubi_ec_hdr good_ec = make_ec(5, f.ubi);
  ubi_ec_hdr big_ec = make_ec(0x80000000ull, f.ubi);
  // The low 32 bits of this counter are all zero, so a check that dropped the upper half would
  // take it for a valid 0.
  ubi_ec_hdr upper_ec = make_ec(1ull << 32, f.ubi);
  ubi_ec_hdr bad_crc = good_ec;
  // Flips the lowest bit of the stored CRC and nothing else, so the magic and the fields are still
  // right and the checksum alone is at fault.
  bad_crc.hdr_crc ^= cpu_to_be32(1);
  ubi_vid_hdr vol128 = make_vid(128, 0);
  ubi_vid_hdr layout = make_vid(0x7FFFEFFF, 5);
  // LEB 1 of 2 is the last one, which may hold anything from one byte to a full LEB; the next
  // header has the one-byte case. LEB 0 of 2 is followed by another, so its 100 bytes are refused:
  // a static volume has to fill its earlier LEBs.
  ubi_vid_hdr last_static = make_vid(3, 0, UBI_VID_STATIC, 1, 2, leb_size);
  ubi_vid_hdr static_tiny_last = make_vid(3, 0, UBI_VID_STATIC, 1, 2, 1);
  ubi_vid_hdr static_short_middle = make_vid(3, 0, UBI_VID_STATIC, 0, 2, 100);
  u8 ff[64];
  memset(ff, 0xFF, sizeof(ff));

  struct {
    const char *what;
    const void *hdr;
    bool vid;
    bool flip, ecc;
    int want;
    const char *message;
  } cases[] = {
      {"good EC header", &good_ec, false, false, false, 0, nullptr},
      {"erased", ff, false, false, false, UBI_IO_FF, nullptr},
      {"erased with a corrected flip", ff, false, true, false, UBI_IO_FF_BITFLIPS, nullptr},
      {"good header with a corrected flip", &good_ec, false, true, false, UBI_IO_BITFLIPS, nullptr},
      {"good CRC but an ECC error", &good_ec, false, false, true, UBI_IO_BITFLIPS, nullptr},
      {"bad CRC", &bad_crc, false, false, false, UBI_IO_BAD_HDR, nullptr},
      {"bad CRC with an ECC error", &bad_crc, false, false, true, UBI_IO_BAD_HDR_EBADMSG, nullptr},
      {"ec 0x80000000", &big_ec, false, false, false, -EINVAL, "bad erase counter 2147483648"},
      {"ec with an upper bit", &upper_ec, false, false, false, -EINVAL, "bad erase counter 4294967296"},
      {"vol_id 128", &vol128, true, false, false, -EINVAL, "bad vol_id"},
      {"layout volume compat 5", &layout, true, false, false, 0, nullptr},
      {"last static LEB full", &last_static, true, false, false, 0, nullptr},
      {"last static LEB of 1 byte", &static_tiny_last, true, false, false, 0, nullptr},
      {"short middle static LEB", &static_short_middle, true, false, false, -EINVAL, "bad data_size"},
  };
  u8 buf[2048];
  for (auto &c : cases) {
    host::reset_printk();
    f.place(c.hdr, c.vid);
    // The fixture is shared by all the cases, so marks left from the case before would change what
    // this one reads.
    f.r.flip_pebs.clear();
    f.r.ecc_pebs.clear();
    if (c.flip)
      f.r.flip_pebs.insert(1);
    if (c.ecc)
      f.r.ecc_pebs.insert(1);
    int got;
    if (c.vid) {
      // The header pointer is set vid_hdr_shift bytes into the buffer, because the read starts at
      // the aligned offset below the header. Here the header lies at 512, which is aligned
      // already, so both pointers are equal.
      ubi_vid_io_buf vidb{reinterpret_cast<ubi_vid_hdr *>(buf + f.ubi.vid_hdr_shift), buf};
      got = ubi_io_read_vid_hdr(&f.ubi, 1, &vidb, 0);
    } else {
      got = ubi_io_read_ec_hdr(&f.ubi, 1, reinterpret_cast<ubi_ec_hdr *>(buf), 0);
    }
    EXPECT_EQ(got, c.want) << c.what;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.what << ": " << log_text();
    }
  }
}

TEST_F(UbiTest, ReadsRetryFourTimesAndReadOnlyModeRefusesChanges) {
  hdr_fixture f;
  f.r.ecc_pebs.insert(2);
  u8 buf[512];
  int calls = 0;
  host::schedule_hook = [] {};
  host::schedule_calls = 0;
  EXPECT_EQ(ubi_io_read(&f.ubi, buf, 2, 0, sizeof(buf)), -EBADMSG);
  calls = host::schedule_calls;
  EXPECT_EQ(calls, 3);  // a yield before each of the three retries
  EXPECT_EQ(count_of("retry"), 3);

  f.ubi.ro_mode = 1;
  host::reset_printk();
  EXPECT_EQ(ubi_io_write(&f.ubi, buf, 3, 0, 512), -EROFS);
  EXPECT_EQ(ubi_io_sync_erase(&f.ubi, 3, 0), -EROFS);
  EXPECT_EQ(ubi_io_mark_bad(&f.ubi, 3), -EROFS);
  EXPECT_EQ(count_of("read-only mode"), 3);

  f.ubi.ro_mode = 0;
  // The torture test works through peb_buf under buf_mutex, and hdr_fixture provides neither.
  f.ubi.peb_buf = vmalloc(f.ubi.peb_size);
  mutex_init(&f.ubi.buf_mutex);
  // The result is the number of erasures done, which the caller adds to the wear count: 1 for a
  // plain erase, 4 when the torture test's three come on top.
  EXPECT_EQ(ubi_io_sync_erase(&f.ubi, 3, 1), 4);
  EXPECT_TRUE(logged("PEB 3 passed torture test, do not mark it as bad"));
  EXPECT_EQ(ubi_io_sync_erase(&f.ubi, 3, 0), 1);
  vfree(f.ubi.peb_buf);
}

// ---- The ubi.mtd parameter ----

TEST_F(UbiTest, MtdParameterParsesFieldsAndRefusesBadValues) {
  // The parser appends to a global table, so the count is reset here and again at the end to keep
  // entries from reaching other tests.
  ubi_mtd_devs = 0;
  EXPECT_EQ(ubi_mtd_param_parse("rootfs_data,2048,50,3", nullptr), 0);
  ASSERT_EQ(ubi_mtd_devs, 1);
  EXPECT_STREQ(ubi_mtd_dev_param[0].name, "rootfs_data");
  EXPECT_EQ(ubi_mtd_dev_param[0].vid_hdr_offs, 2048);
  EXPECT_EQ(ubi_mtd_dev_param[0].max_beb_per1024, 50);
  EXPECT_EQ(ubi_mtd_dev_param[0].ubi_num, 3);
  // The trailing newline is dropped, K multiplies by 1024, and the missing last field becomes -1,
  // which asks for no particular device number.
  EXPECT_EQ(ubi_mtd_param_parse("2,1K\n", nullptr), 0);
  EXPECT_EQ(ubi_mtd_dev_param[1].vid_hdr_offs, 1024);
  EXPECT_EQ(ubi_mtd_dev_param[1].ubi_num, -1);

  // Each row fails in one place: an unknown suffix, a suffix without digits, a size of 2147483648
  // that is one more than an int holds, a fifth field, two non-numbers, and a name of exactly 64
  // characters.
  struct {
    const char *val;
    const char *message;
  } bad[] = {
      {"x,1Q", "UBI error: incorrect bytes count: \"1Q\""},
      {"x,K", "UBI error: incorrect bytes count: \"K\""},
      {"x,2G", "UBI error: incorrect bytes count: \"2G\""},
      {"a,b,c,d,e", "UBI error: too many arguments at"},
      {"x,0,z", "UBI error: bad value for max_beb_per1024 parameter: z"},
      {"x,0,1,y", "UBI error: bad value for ubi_num parameter: y"},
      {"0123456789012345678901234567890123456789012345678901234567890123", "is too long, max. is 64"},
  };
  for (auto &b : bad) {
    host::reset_printk();
    EXPECT_EQ(ubi_mtd_param_parse(b.val, nullptr), -EINVAL) << b.val;
    EXPECT_TRUE(logged(b.message)) << b.val << ": " << log_text();
  }
  // Still the two entries from the good values above: a refused value takes no slot.
  EXPECT_EQ(ubi_mtd_devs, 2);
  EXPECT_EQ(ubi_mtd_param_parse("", nullptr), 0);
  EXPECT_TRUE(logged("UBI warning: empty 'mtd=' parameter - ignored"));
  EXPECT_EQ(ubi_mtd_param_parse(nullptr, nullptr), -EINVAL);

  while (ubi_mtd_devs < 32)
    ASSERT_EQ(ubi_mtd_param_parse("n", nullptr), 0);
  host::reset_printk();
  EXPECT_EQ(ubi_mtd_param_parse("the33rd", nullptr), -EINVAL);
  EXPECT_TRUE(logged("UBI error: too many parameters, max. is 32"));
  ubi_mtd_devs = 0;
}

// ---- The ubi.block parameter ----

TEST_F(UbiTest, BlockParameterTakesPathsNumbersAndNamesUpToItsTable) {
  ubiblock_devs = 0;
  // A single field is taken as a path and leaves both numbers at -1. With two fields the first is
  // the device number, and the second is a volume id if it is numeric, which leaves the name
  // empty, or else a name, which leaves the id at -1. A third field is ignored.
  struct {
    const char *val;
    int ubi_num, vol_id;
    const char *name;
  } good[] = {
      {"0,rootfs", 0, -1, "rootfs"}, {"0,3", 0, 3, ""},          {"/dev/ubi0_2\n", -1, -1, "/dev/ubi0_2"},
      {"1,data,extra", 1, -1, "data"},
  };
  for (auto &g : good) {
    const int at = ubiblock_devs;
    ASSERT_EQ(ubiblock_set_param(g.val, nullptr), 0) << g.val;
    ASSERT_EQ(ubiblock_devs, at + 1) << g.val;
    EXPECT_EQ(ubiblock_params[at].ubi_num, g.ubi_num) << g.val;
    EXPECT_EQ(ubiblock_params[at].vol_id, g.vol_id) << g.val;
    EXPECT_STREQ(ubiblock_params[at].name, g.name) << g.val;
  }
  const int taken = ubiblock_devs;
  // 62 characters pass and 63 do not, although the message gives 63 as the maximum: the limit
  // includes the terminating zero.
  const std::string longest(62, 'p'), too_long(63, 'p');
  EXPECT_EQ(ubiblock_set_param(longest.c_str(), nullptr), 0);
  EXPECT_STREQ(ubiblock_params[taken].name, longest.c_str());
  host::reset_printk();
  EXPECT_EQ(ubiblock_set_param(too_long.c_str(), nullptr), -EINVAL);
  EXPECT_TRUE(logged("UBI: block: parameter \"" + too_long + "\" is too long, max. is 63")) << log_text();
  // With two fields the first has to be a device number, so a name in that place is refused.
  EXPECT_EQ(ubiblock_set_param("x,3", nullptr), -EINVAL);
  EXPECT_EQ(ubiblock_set_param(nullptr, nullptr), -EINVAL);
  EXPECT_EQ(ubiblock_set_param("", nullptr), 0);
  EXPECT_TRUE(logged("UBI: block: empty 'block=' parameter - ignored"));
  // Of the five calls since taken was read, only the 62-character path added an entry. The empty
  // value returns 0 but takes none.
  EXPECT_EQ(ubiblock_devs, taken + 1);

  // The table holds 32 entries; the 33rd is refused and nothing is written
  // past it.
  while (ubiblock_devs < 32)
    ASSERT_EQ(ubiblock_set_param("0,1", nullptr), 0);
  host::reset_printk();
  EXPECT_EQ(ubiblock_set_param("0,33", nullptr), -EINVAL);
  EXPECT_TRUE(logged("UBI: block: too many 'block=' parameters, max. is 32")) << log_text();
  EXPECT_EQ(ubiblock_devs, 32);
  // The last slot still has the 1 from the filling loop, so the refused 33rd value did not
  // overwrite it.
  EXPECT_EQ(ubiblock_params[31].vol_id, 1);
  ubiblock_devs = 0;
}

// ---- Attaching ----

// The ubinize sections of a static volume holding `file` and a dynamic one.
std::string two_volumes(const std::string &file) {
  return "[static]\nmode=ubi\nimage=" + file + "\nvol_id=0\nvol_type=static\nvol_name=data\n"
         "[dyn]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n";
}

TEST_F(UbiTest, AttachesAnUbinizeImageAndReadsTheStaticVolumeBack) {
  struct {
    const geometry *g;
    const char *opts;
  } boards[] = {
      {&NAND_PAGES, "-m 2048 -p 128KiB -s 2048"},
      {&NAND_SUBPAGES, "-m 2048 -p 128KiB -s 512"},
      {&NOR_64K, "-m 1 -p 64KiB"},
  };
  for (auto &b : boards) {
    ram_flash r;
    make_flash(r, *b.g);
    std::vector<u8> file = pattern(300000, 3);
    spill(dir + "/file", file.data(), file.size());
    ubinize(r, b.opts, two_volumes(dir + "/file"));
    host::reset_printk();
    ubi_device *ubi = attach(r);
    ASSERT_NE(ubi, nullptr) << b.opts << log_text();
    ubi_volume *st = ubi->volumes[0];
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->name, "data");
    EXPECT_EQ(st->vol_type, UBI_STATIC_VOLUME);
    EXPECT_EQ(st->used_bytes, static_cast<s64>(file.size()));
    std::vector<u8> back(file.size());
    for (int l = 0; l < st->used_ebs; l++) {
      // 300000 bytes at 126976 per LEB fill two LEBs and leave 46048 for a third; on the NOR chip,
      // 65408 per LEB gives four full ones and 38368 in a fifth. The last LEB is read only up to
      // last_eb_bytes, since nothing beyond that belongs to the file.
      int len = l == st->used_ebs - 1 ? st->last_eb_bytes : st->usable_leb_size;
      ASSERT_EQ(ubi_eba_read_leb(ubi, st, l, back.data() + static_cast<size_t>(l) * st->usable_leb_size, 0, len, 1),
                0);
    }
    EXPECT_EQ(back, file) << b.opts;
    ASSERT_NE(ubi->volumes[1], nullptr);
    EXPECT_STREQ(ubi->volumes[1]->name, "rootfs_data");
    EXPECT_EQ(ubi->volumes[1]->vol_type, UBI_DYNAMIC_VOLUME);
    // The two volumes of the image plus the internal layout volume that holds the volume table.
    EXPECT_EQ(ubi->vol_count, 3);
    forget(ubi);
  }
}

TEST_F(UbiTest, ErasedFlashIsFormattedWithAnEmptyTableWhoseHeadersUbicrc32Accepts) {
  ram_flash r;
  make_flash(r, NAND_SUBPAGES);
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  EXPECT_TRUE(logged("empty MTD device detected"));
  EXPECT_EQ(ubi->vol_count, 1);
  EXPECT_EQ(ubi->vtbl_slots, 128);
  // Formatting leaves erasures queued. Until they have run, some PEBs have no EC header yet and
  // the count below would fall short.
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);

  // Every header written carries the CRC that the peer tool prints for its
  // first 60 bytes.
  int checked = 0;
  for (int p = 0; p < 64; p++) {
    const u8 *peb = r.bytes.data() + static_cast<size_t>(p) * r.mtd.erasesize;
    for (int off : {0, ubi->vid_hdr_offset}) {
      // An erased header area starts with 0xFF and a written one with the magic, so this skips the
      // VID offset of PEBs that hold no LEB.
      if (peb[off] == 0xFF)
        continue;
      spill(dir + "/hdr", peb + off, 60);
      FILE *f = popen((std::string(UBICRC32) + " " + dir + "/hdr").c_str(), "r");
      ASSERT_NE(f, nullptr);
      unsigned tool = 0;
      ASSERT_EQ(fscanf(f, "%x", &tool), 1);
      pclose(f);
      EXPECT_EQ(tool, get_be32_hdr(peb + off + 60)) << "PEB " << p << " offset " << off;
      checked++;
    }
  }
  // 64 EC headers, one per PEB, and at least the 2 VID headers of the volume table's copies.
  EXPECT_GE(checked, 64 + 2);
  forget(ubi);

  host::reset_printk();
  ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  EXPECT_FALSE(logged("empty MTD device detected"));
  EXPECT_FALSE(logged("corrupted"));
}

// Writes a whole PEB by hand: EC header, VID header and data, as a LEB copy
// left by an earlier write would be.
struct peb_writer {
  ram_flash &r;
  int vid_offset, leb_start;
  u32 image_seq;
  // The VID header is taken by value, so filling in its CRC does not change the caller's. Data may
  // be at most erasesize - leb_start bytes long, or the copy would run into the next PEB.
  void write(int pnum, ubi_vid_hdr vid, const std::vector<u8> &data) {
    u8 *peb = r.bytes.data() + static_cast<size_t>(pnum) * r.mtd.erasesize;
    memset(peb, 0xFF, r.mtd.erasesize);
    ubi_ec_hdr ec{};
    ec.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec.version = 1;
    put_be64(1, ec.ec);
    ec.vid_hdr_offset = cpu_to_be32(vid_offset);
    ec.data_offset = cpu_to_be32(leb_start);
    ec.image_seq = cpu_to_be32(image_seq);
    ec.hdr_crc = cpu_to_be32(crc32_le(0xFFFFFFFF, &ec, 60));
    memcpy(peb, &ec, 64);
    vid.hdr_crc = cpu_to_be32(crc32_le(0xFFFFFFFF, &vid, 60));
    memcpy(peb + vid_offset, &vid, 64);
    memcpy(peb + leb_start, data.data(), data.size());
  }
};

// Takes the image sequence number from byte 24 of PEB 0's EC header, so hand-made PEBs look like
// part of the same image. The image must therefore be laid down first; on an erased chip this
// would read 0xFFFFFFFF.
peb_writer writer_for(ram_flash &r, int vid_offset, int leb_start) {
  const u8 *ec0 = r.bytes.data();
  return {r, vid_offset, leb_start, get_be32_hdr(ec0 + 24)};
}

// Every header made here names LEB 0 of volume 1, so two of them on one chip compete for the same
// LEB and the sequence number orders them. The data size and CRC matter when copy_flag marks the
// PEB as a copy whose content has to be proved whole.
ubi_vid_hdr copy_hdr(u64 sqnum, u8 copy_flag, u32 data_size = 0, u32 data_crc = 0) {
  ubi_vid_hdr v = make_vid(1, 0);
  put_be64(sqnum, v.sqnum);
  v.copy_flag = copy_flag;
  v.data_size = cpu_to_be32(data_size);
  v.data_crc = cpu_to_be32(data_crc);
  return v;
}

TEST_F(UbiTest, TwoCopiesOfALebKeepTheNewerWholeOne) {
  std::vector<u8> old_data = pattern(2048, 7), new_data = pattern(2048, 9);
  struct {
    const char *what;
    u64 sq_old, sq_new;
    u8 copy_flag;
    u32 crc;  // of the newer copy; 0 means "the right one"
    int want_err;
    const std::vector<u8> *want;
  } cases[] = {
      {"newer plain copy wins", 7, 9, 0, 0, 0, &new_data},
      {"newer copy with a bad CRC loses", 7, 9, 1, 0xDEADBEEF, 0, &old_data},
      {"newer copy with a good CRC wins", 7, 9, 1, 0, 0, &new_data},
      {"equal sequence numbers", 9, 9, 0, 0, -EINVAL, nullptr},
  };
  for (auto &c : cases) {
    ram_flash r;
    make_flash(r, NAND_PAGES);
    ubinize(r, "-m 2048 -p 128KiB -s 2048",
            "[dyn]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n");
    peb_writer w = writer_for(r, 2048, 4096);
    u32 crc = c.crc ? c.crc : crc32_le(0xFFFFFFFF, new_data.data(), 2048);
    w.write(40, copy_hdr(c.sq_old, 0), old_data);
    // Without copy_flag the size and CRC are written as 0, as for an ordinary dynamic LEB. With it
    // they cover all 2048 bytes, so 0xDEADBEEF makes the newer copy look cut short and the older
    // one is kept.
    w.write(41, copy_hdr(c.sq_new, c.copy_flag, c.copy_flag ? 2048 : 0, c.copy_flag ? crc : 0), new_data);
    host::reset_printk();
    int err = 0;
    ubi_device *ubi = attach(r, 0, &err);
    EXPECT_EQ(err, c.want_err) << c.what << log_text();
    if (!ubi) {
      EXPECT_TRUE(logged("two LEBs with same sequence number 9")) << log_text();
      continue;
    }
    std::vector<u8> back(2048);
    ASSERT_EQ(ubi_eba_read_leb(ubi, ubi->volumes[1], 0, back.data(), 0, 2048, 0), 0);
    EXPECT_EQ(back, *c.want) << c.what;
    // The losing copy is erased and free again.
    ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
    // The older copy is in PEB 40 and the newer in 41. The check after this reads the byte at the
    // VID header's offset, because an erased PEB gets a new EC header at its start and only the
    // rest stays 0xFF.
    int loser = c.want == &new_data ? 40 : 41;
    EXPECT_EQ(r.bytes[static_cast<size_t>(loser) * r.mtd.erasesize + 2048], 0xFF) << c.what;
    forget(ubi);
  }
}

TEST_F(UbiTest, UnreadableHeadersCountAsEmptyOnlyUpToTwoPebs) {
  for (int n : {2, 3}) {
    ram_flash r;
    make_flash(r, NAND_SUBPAGES);
    for (int i = 0; i < n; i++)
      r.ecc_pebs.insert(10 + i);
    host::reset_printk();
    int err = 0;
    ubi_device *ubi = attach(r, 0, &err);
    if (n == 2) {
      EXPECT_EQ(err, 0) << log_text();
      EXPECT_TRUE(logged("empty MTD device detected"));
    } else {
      EXPECT_EQ(ubi, nullptr);
      EXPECT_EQ(err, -EINVAL);
      EXPECT_TRUE(logged("MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it"));
    }
  }
}

// The chip has 1000 PEBs so that the limit falls on a round number: 50 corrupted PEBs, one in
// twenty, are refused and 49 are not.
TEST_F(UbiTest, FiftyCorruptedPebsOfAThousandAreRefusedAndFortyNineAttach) {
  constexpr geometry NOR_4K_1000 = {MTD_NORFLASH, 4096, 1, 0, 1000};
  for (int n : {49, 50}) {
    ram_flash r;
    make_flash(r, NOR_4K_1000);
    ubinize(r, "-m 1 -p 4KiB", "[dyn]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_size=64KiB\nvol_name=v\n");
    peb_writer w = writer_for(r, 64, 128);
    // 4096 - 128 = 3968 bytes fill the whole data area. Real content behind a broken VID header is
    // what makes the scan preserve the PEB; an empty data area would look like a write that was
    // cut off early.
    std::vector<u8> garbage = pattern(3968, 1);
    for (int i = 0; i < n; i++) {
      // The PEB is written intact and damaged afterwards. The four bytes at 64 + 8 are the
      // header's volume id, so the magic survives while the CRC no longer fits.
      w.write(900 + i, make_vid(0, 0), garbage);
      // A VID header that is neither erased nor intact.
      memset(r.bytes.data() + static_cast<size_t>(900 + i) * 4096 + 64 + 8, 0x11, 4);
    }
    host::reset_printk();
    // The dumps of the corrupted PEBs outgrow the capture: drop them as the
    // scan goes on, keeping what the analysis after it prints.
    host::cond_resched_hook = [] {
      if (host::printk_messages.len > 8000)
        host::reset_printk();
    };
    int err = 0;
    ubi_device *ubi = attach(r, 0, &err);
    // The hook is global, so it is removed before the checks, where a failing ASSERT could leave
    // the test with it still installed.
    host::cond_resched_hook = nullptr;
    EXPECT_TRUE(logged(std::to_string(n) + " PEBs are corrupted and preserved")) << log_text();
    EXPECT_TRUE(logged("Corrupted PEBs are: 9"));
    if (n == 49) {
      EXPECT_EQ(err, 0);
      ASSERT_NE(ubi, nullptr);
      EXPECT_EQ(ubi->corr_peb_count, 49);
    } else {
      EXPECT_EQ(err, -EINVAL);
      EXPECT_TRUE(logged("too many corrupted PEBs, refusing"));
    }
  }
}

// Looks at raw flash, not at UBI's tables, so it works before any attach. It compares the magic,
// the volume id at byte 8 and the LEB number at byte 12, without checking the CRC. The lowest
// matching PEB wins, and -1 means none.
int find_peb(const ram_flash &r, int vid_offset, u32 vol_id, u32 lnum) {
  for (size_t p = 0; p < r.bytes.size() / r.mtd.erasesize; p++) {
    const u8 *v = r.bytes.data() + p * r.mtd.erasesize + vid_offset;
    if (get_be32_hdr(v) == UBI_VID_HDR_MAGIC && get_be32_hdr(v + 8) == vol_id && get_be32_hdr(v + 12) == lnum)
      return static_cast<int>(p);
  }
  return -1;
}

TEST_F(UbiTest, OneByteOffInTableCopyTwoIsRestoredFromCopyOne) {
  ram_flash r;
  make_flash(r, NAND_PAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 2048",
          "[dyn]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n");
  int copy2 = find_peb(r, 2048, UBI_LAYOUT_VOLUME_ID, 1);
  ASSERT_GE(copy2, 0);
  // Data starts at 4096 and a table record is 172 bytes, so this is byte 20 of volume 1's record.
  // The name starts at byte 16, which makes it the fifth letter: the f of rootfs_data turns into a
  // g, and the record's CRC no longer matches.
  r.bytes[static_cast<size_t>(copy2) * r.mtd.erasesize + 4096 + 172 + 20] ^= 0x01;
  host::reset_printk();
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  EXPECT_TRUE(logged("volume table copy #2 is corrupted"));
  EXPECT_TRUE(logged("volume table was restored"));
  EXPECT_STREQ(ubi->volumes[1]->name, "rootfs_data");
  forget(ubi);

  host::reset_printk();
  ubi = attach(r);
  ASSERT_NE(ubi, nullptr);
  // A second attach without the complaint shows that the repaired copy was written to flash and
  // not just mended in memory.
  EXPECT_FALSE(logged("is corrupted")) << log_text();
}

TEST_F(UbiTest, ALayoutLebBeyondTheTwoCopiesIsRefused) {
  ram_flash r;
  make_flash(r, NAND_PAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 2048",
          "[dyn]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n");
  int copy2 = find_peb(r, 2048, UBI_LAYOUT_VOLUME_ID, 1);
  ASSERT_GE(copy2, 0);
  // Re-label copy 2 as a third layout LEB.
  u8 *vid = r.bytes.data() + static_cast<size_t>(copy2) * r.mtd.erasesize + 2048;
  // The LEB number is big-endian in bytes 12 to 15, so changing the last byte turns 1 into 2.
  vid[15] = 2;
  // Computed again so that the header passes its own check. Otherwise the PEB would be dropped as
  // corrupt and the LEB number would not be judged at all.
  u32 crc = crc32_le(0xFFFFFFFF, vid, 60);
  vid[60] = crc >> 24, vid[61] = crc >> 16, vid[62] = crc >> 8, vid[63] = crc;
  host::reset_printk();
  int err = 0;
  EXPECT_EQ(attach(r, 0, &err), nullptr);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_TRUE(logged("bad attaching information, error 1")) << log_text();
}

// ---- Eraseblock association and wear levelling ----

const char DYN_VOLUME[] = "[dyn]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n";

TEST_F(UbiTest, AFailingWriteIsTriedOnFourPebsThenTheDeviceTurnsReadOnly) {
  ram_flash r;
  make_flash(r, NAND_SUBPAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 512", DYN_VOLUME);
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  // Erasures still queued from the attach would program EC headers of their own and disturb the
  // list of attempted PEBs.
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  for (int p = 0; p < 64; p++)
    r.write_fail_pebs.insert(p);
  r.attempted_pebs.clear();
  host::reset_printk();
  std::vector<u8> data = pattern(2048, 4);
  EXPECT_EQ(ubi_eba_write_leb(ubi, ubi->volumes[1], 0, data.data(), 0, 2048), -EIO);
  EXPECT_EQ(count_of("try another PEB"), 4);
  std::set<int> tried(r.attempted_pebs.begin(), r.attempted_pebs.end());
  // One program per PEB: the VID header goes first and already fails, so the data is not attempted
  // on any of them.
  EXPECT_EQ(r.attempted_pebs.size(), 4u);
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_TRUE(ubi->ro_mode);
  EXPECT_FALSE(ubi_eba_is_mapped(ubi->volumes[1], 0));
  // A different LEB, so the refusal comes from the device's read-only mode and not from the failed
  // LEB.
  EXPECT_EQ(ubi_eba_write_leb(ubi, ubi->volumes[1], 1, data.data(), 0, 2048), -EROFS);
}

TEST_F(UbiTest, ABitFlipSchedulesScrubbingThatMovesTheData) {
  ram_flash r;
  make_flash(r, NAND_PAGES);
  std::vector<u8> file = pattern(200000, 5);
  spill(dir + "/file", file.data(), file.size());
  ubinize(r, "-m 2048 -p 128KiB -s 2048", two_volumes(dir + "/file"));
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  ubi_volume *st = ubi->volumes[0];
  int from = st->eba_tbl->entries[0].pnum;
  r.flip_pebs.insert(from);
  host::reset_printk();
  std::vector<u8> back(st->usable_leb_size);
  EXPECT_EQ(ubi_eba_read_leb(ubi, st, 0, back.data(), 0, st->usable_leb_size, 0), 0);
  EXPECT_TRUE(logged("fixable bit-flip detected at PEB " + std::to_string(from)));
  EXPECT_TRUE(logged("schedule PEB " + std::to_string(from) + " for scrubbing"));
  // Cleared before the queued move runs, so that copying the data does not meet the same bit-flip
  // again.
  r.flip_pebs.clear();
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  int to = st->eba_tbl->entries[0].pnum;
  EXPECT_NE(to, from);
  EXPECT_TRUE(logged("scrubbed PEB " + std::to_string(from) + " (LEB 0:0), data moved to PEB " + std::to_string(to)))
      << log_text();
  forget(ubi);

  // The moved copy is what a fresh attach finds, and it still checks out.
  ubi = attach(r);
  ASSERT_NE(ubi, nullptr);
  st = ubi->volumes[0];
  EXPECT_EQ(st->eba_tbl->entries[0].pnum, to);
  std::vector<u8> whole(file.size());
  for (int l = 0; l < st->used_ebs; l++) {
    int len = l == st->used_ebs - 1 ? st->last_eb_bytes : st->usable_leb_size;
    ASSERT_EQ(ubi_eba_read_leb(ubi, st, l, whole.data() + static_cast<size_t>(l) * st->usable_leb_size, 0, len, 1), 0);
  }
  EXPECT_EQ(whole, file);
}

// Reads the 64-bit counter at byte 8 of the EC header as two big-endian halves. It goes to the
// flash itself, so tests can hold it against the counter UBI keeps in memory.
u64 flash_ec(const ram_flash &r, int pnum) {
  const u8 *ec = r.bytes.data() + static_cast<size_t>(pnum) * r.mtd.erasesize + 8;
  return static_cast<u64>(get_be32_hdr(ec)) << 32 | get_be32_hdr(ec + 4);
}

// An erase writes the raised counter into the PEB's header, so that the
// next attach, and the wear levelling after it, see the true count.
TEST_F(UbiTest, AnEraseWritesTheRaisedCounterThatTheNextAttachReads) {
  ram_flash r;
  make_flash(r, NAND_PAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 2048 -e 7", DYN_VOLUME);
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  std::vector<u8> data = pattern(2048, 6);
  ASSERT_EQ(ubi_eba_write_leb(ubi, ubi->volumes[1], 0, data.data(), 0, 2048), 0);
  const int pnum = ubi->volumes[1]->eba_tbl->entries[0].pnum;
  ASSERT_GE(pnum, 0);
  // ubinize wrote 7; PEBs it left erased got that once attached, and the
  // erase that formatted them raised it.
  const int before = static_cast<int>(flash_ec(r, pnum));
  ASSERT_GE(before, 7);
  ASSERT_EQ(ubi->lookuptbl[pnum]->ec, before);
  // Unmapping only queues the erase; the flush after it makes the erase happen, and with it the
  // new counter on flash.
  ASSERT_EQ(ubi_eba_unmap_leb(ubi, ubi->volumes[1], 0), 0);
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  EXPECT_EQ(flash_ec(r, pnum), static_cast<u64>(before + 1));
  EXPECT_EQ(ubi->lookuptbl[pnum]->ec, before + 1);
  EXPECT_EQ(ubi->max_ec, before + 1);
  forget(ubi);

  ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  ASSERT_NE(ubi->lookuptbl[pnum], nullptr);
  EXPECT_EQ(ubi->lookuptbl[pnum]->ec, before + 1);
  EXPECT_EQ(ubi->max_ec, before + 1);
}

// Every LEB operation of the kernel interface takes LEBs 0 to the volume's
// reserved count less one: the one past the end is refused before anything
// reaches the flash.
TEST_F(UbiTest, TheLebPastTheVolumesEndIsInvalidForEveryOperation) {
  ram_flash r;
  make_flash(r, NAND_PAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 2048", DYN_VOLUME);
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr) << log_text();
  ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  ubi_volume *vol = ubi->volumes[1];
  ubi_volume_desc desc{vol, UBI_READWRITE};
  const int end = vol->reserved_pebs;
  ASSERT_GT(end, 1);
  // Static because the lambdas in the table have to convert to plain function pointers, which
  // rules out captures. They can still name a variable with static storage.
  static std::vector<u8> data;
  data = pattern(2048, 8);
  struct {
    const char *what;
    int (*op)(ubi_volume_desc *, int lnum);
    int last;  // the result for the last LEB
  } ops[] = {
      {"write", [](ubi_volume_desc *d, int l) { return ubi_leb_write(d, l, data.data(), 0, 2048); }, 0},
      {"read",
       [](ubi_volume_desc *d, int l) { return ubi_leb_read(d, l, reinterpret_cast<char *>(data.data()), 0, 2048, 0); },
       0},
      {"change", [](ubi_volume_desc *d, int l) { return ubi_leb_change(d, l, data.data(), 2048); }, 0},
      {"is mapped", [](ubi_volume_desc *d, int l) { return ubi_is_mapped(d, l); }, 1},
      {"unmap", [](ubi_volume_desc *d, int l) { return ubi_leb_unmap(d, l); }, 0},
      {"map", [](ubi_volume_desc *d, int l) { return ubi_leb_map(d, l); }, 0},
      {"erase", [](ubi_volume_desc *d, int l) { return ubi_leb_erase(d, l); }, 0},
  };
  // The operations run in table order on the same last LEB, and the expected results depend on it:
  // the change leaves the LEB mapped, so the mapping query gives 1, and the unmap before the map
  // frees it to be mapped again.
  for (auto &o : ops) {
    const int writes = r.writes;
    EXPECT_EQ(o.op(&desc, end), -EINVAL) << o.what;
    EXPECT_EQ(o.op(&desc, -1), -EINVAL) << o.what;
    // Compared before the valid call below, which may program the flash. An unchanged count shows
    // that both refusals came before any program.
    EXPECT_EQ(r.writes, writes) << o.what;
    EXPECT_EQ(o.op(&desc, end - 1), o.last) << o.what;
  }
}

TEST_F(UbiTest, AnAtomicChangeCutAtAnyProgramLeavesTheOldOrTheNewLeb) {
  ram_flash base;
  make_flash(base, NAND_SUBPAGES);
  ubinize(base, "-m 2048 -p 128KiB -s 512", DYN_VOLUME);
  std::vector<u8> old_data = pattern(8192, 1), new_data = pattern(8192, 2);
  {
    ubi_device *ubi = attach(base);
    ASSERT_NE(ubi, nullptr) << log_text();
    ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, ubi->volumes[1], 0, old_data.data(), 8192), 0);
    ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
    forget(ubi);
  }
  // Count the programs of one change, then cut before each in turn and in
  // the middle of each.
  int programs;
  {
    ram_flash r = base;
    // The copy's priv still points at base. Without this line the callbacks would change base, and
    // later rounds would not start from the old data.
    r.mtd.priv = &r;
    ubi_device *ubi = attach(r);
    ASSERT_NE(ubi, nullptr);
    ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
    int before = r.writes;
    ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, ubi->volumes[1], 0, new_data.data(), 8192), 0);
    // This run attaches and flushes just as the cutting runs do, so the programs of the change
    // come in the same number there and each cut value meets one of them.
    programs = r.writes - before;
    forget(ubi);
  }
  ASSERT_GE(programs, 2);
  for (int cut = 0; cut < programs; cut++) {
    for (bool half : {false, true}) {
      ram_flash r = base;
      r.mtd.priv = &r;
      ubi_device *ubi = attach(r);
      ASSERT_NE(ubi, nullptr);
      ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
      // Attaching and flushing may program the flash as well, so the hook measures its position
      // from here: cut 0 is the change's first program.
      int first = r.writes;
      r.before_write = [&r, first, cut, half](int n, s64 to, size_t len, const u8 *buf) {
        if (n - first != cut)
          return true;
        // Models power failing partway through a program: the first len / 2 bytes reach the flash,
        // and the program is still reported as failed.
        if (half)
          for (size_t i = 0; i < len / 2; i++)
            r.bytes[to + i] &= buf[i];
        return false;
      };
      EXPECT_NE(ubi_eba_atomic_leb_change(ubi, ubi->volumes[1], 0, new_data.data(), 8192), 0);
      // Detaching while power_gone is set keeps the closing device from programming or erasing, so
      // the next attach finds the flash exactly as the cut left it.
      forget(ubi);
      r.before_write = nullptr;
      // Removing the hook is not enough, because power_gone stays set and would make the new
      // attach's programs and erases fail.
      r.power_gone = false;
      ubi = attach(r);
      ASSERT_NE(ubi, nullptr) << "cut " << cut << log_text();
      std::vector<u8> back(8192);
      ASSERT_EQ(ubi_eba_read_leb(ubi, ubi->volumes[1], 0, back.data(), 0, 8192, 0), 0);
      EXPECT_TRUE(back == old_data || back == new_data) << "cut at program " << cut << (half ? " midway" : "");
      forget(ubi);
    }
  }
}

TEST_F(UbiTest, TheEmulatedPowerCutFailsTheFourthVidHeaderWrite) {
  ram_flash r;
  make_flash(r, NAND_SUBPAGES);
  ubinize(r, "-m 2048 -p 128KiB -s 512", DYN_VOLUME);
  ubi_device *ubi = attach(r);
  ASSERT_NE(ubi, nullptr);
  ubi->dbg.emulate_power_cut = 2;
  // Equal bounds leave no room for a random choice: three VID header writes pass and the next one
  // is cut. The value 2 above selects VID headers, so the EC headers written by erasures do not
  // use up the count.
  ubi->dbg.power_cut_min = ubi->dbg.power_cut_max = 3;
  std::vector<u8> data = pattern(2048, 3);
  for (int l = 0; l < 3; l++) {
    EXPECT_EQ(ubi_eba_write_leb(ubi, ubi->volumes[1], l, data.data(), 0, 2048), 0) << l;
    // Erasures between them write EC headers, which do not count.
    ASSERT_EQ(ubi_wl_flush(ubi, UBI_ALL, UBI_ALL), 0);
  }
  host::reset_printk();
  // The fourth write ends in -EROFS and not in a retry on another PEB, because the emulated cut
  // has switched the device to read-only.
  EXPECT_EQ(ubi_eba_write_leb(ubi, ubi->volumes[1], 3, data.data(), 0, 2048), -EROFS);
  EXPECT_TRUE(logged("emulating a power cut"));
  EXPECT_TRUE(ubi->ro_mode);
}

}  // namespace
}  // namespace zavik

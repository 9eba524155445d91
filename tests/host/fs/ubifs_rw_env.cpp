// The services the commit and GC host tests' file system calls: a RAM
// volume, plain stand-ins for the rest, the compressors' set-up and images
// made by mkfs.ubifs.
#include "ubifs_rw_env.h"

#include "../../../crypto/internal.h"

namespace zavik {

using ubifs_rw::vol;

int ubi_leb_read(ubi_volume_desc *, int lnum, char *buf, int offset, int len, int) {
  auto &leb = vol.lebs.at(lnum);
  // The volume refuses a read outside the LEB; the file system never asks.
  if (offset < 0 || len < 0 || static_cast<long>(offset) + len > vol.leb_size) {
    ADD_FAILURE() << "read of " << len << " bytes at " << offset << " of LEB " << lnum;
    return -EINVAL;
  }
  for (int i = 0; i < len; i++)
    buf[i] = leb.empty() ? '\xff' : static_cast<char>(leb[offset + i]);
  return 0;
}
int ubi_leb_write(ubi_volume_desc *, int lnum, const void *buf, int offset, int len) {
  if (vol.fail_writes)
    return vol.fail_writes;
  if (lnum == vol.cut_lnum && vol.cut_after-- <= 0)
    return -EIO;
  auto &leb = vol.lebs.at(lnum);
  if (leb.empty())
    leb.assign(vol.leb_size, 0xFF);
  EXPECT_LE(offset + len, vol.leb_size);
  for (int i = 0; i < len; i++)
    EXPECT_EQ(leb[offset + i], 0xFF) << "LEB " << lnum << " written twice at " << offset + i;
  memcpy(leb.data() + offset, buf, len);
  return 0;
}
int ubi_leb_change(ubi_volume_desc *, int lnum, const void *buf, int len) {
  auto &leb = vol.lebs.at(lnum);
  leb.assign(vol.leb_size, 0xFF);
  memcpy(leb.data(), buf, len);
  vol.changed.at(lnum) = len;
  return 0;
}
int ubi_leb_unmap(ubi_volume_desc *, int lnum) {
  vol.lebs.at(lnum).clear();
  return 0;
}
int ubi_leb_map(ubi_volume_desc *, int lnum) {
  vol.lebs.at(lnum).assign(vol.leb_size, 0xFF);
  return 0;
}
int ubi_is_mapped(ubi_volume_desc *, int lnum) { return !vol.lebs.at(lnum).empty(); }

s64 ktime_get_real_seconds() { return 1700000000; }
s64 ktime_get_seconds() { return 1000; }
kuid_t current_fsuid() { return 0; }
bool in_group_p(kgid_t) { return false; }
void writeback_inodes_sb(super_block *, wb_reason) {}
bool kthread_should_stop() { return true; }
unsigned int dirty_writeback_interval = 500;
void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) { memset(timer, 0, sizeof *timer); }
void hrtimer_start_range_ns(hrtimer *, ktime_t, u64, hrtimer_mode) {}
int hrtimer_cancel(hrtimer *) { return 0; }
// No inode cache here: no attribute inode to drop with its host.
void ubifs_evict_xattr_inode(ubifs_info *, u32) {}
// No inode cache: the file-system check takes every inode from flash.
inode *ilookup(super_block *, unsigned long) { return nullptr; }
// Nor inodes for a read-only mount's size correction to pin.
inode *ubifs_iget(super_block *, unsigned long) { return ERR_PTR<inode>(-ENOMEM); }
void iput(inode *) {}
// The debug files are served on the board; the switch files' helpers and
// the tick conversion of the power-cut delay are plain here.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  if (*ppos < 0 || static_cast<size_t>(*ppos) >= available)
    return 0;
  size_t n = std::min(count, available - static_cast<size_t>(*ppos));
  memcpy(to, static_cast<const u8 *>(from) + *ppos, n);
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
int nonseekable_open(inode *, file *) { return 0; }
loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }
unsigned long __msecs_to_jiffies(unsigned int m) { return m / 10; }

namespace ubifs_rw {

rw_volume vol;
geometry geo = SMALL;

namespace {

class CompressorsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(crypto_algapi_init(), 0);
    ASSERT_EQ(deflate_mod_init(), 0);
    ASSERT_EQ(ubifs_compressors_init(), 0);
    // The "all_checks" run repeats every test with every self-check on.
    if (getenv("UBIFS_TEST_ALL_CHECKS"))
      ubifs_dbg.chk_gen = ubifs_dbg.chk_index = ubifs_dbg.chk_orph = ubifs_dbg.chk_lprops = ubifs_dbg.chk_fs = 1;
  }
};
const auto *compr_env = ::testing::AddGlobalTestEnvironment(new CompressorsEnvironment);

}  // namespace

bool load_image(const std::string &populate, geometry g, const std::string &mkfs_args) {
  geo = g;
  const int MIN_IO = g.min_io, LEB_SIZE = g.leb_size, LEBS = g.lebs;
  char dir[] = "/tmp/ubifs_cmtXXXXXX";
  if (!mkdtemp(dir))
    return false;
  std::string d = dir;
  std::string cmd = "mkdir " + d + "/root && (cd " + d + "/root && " + populate + ") && " MKFS_UBIFS " -q -m " +
                    std::to_string(MIN_IO) + " -e " + std::to_string(LEB_SIZE) + " -c " + std::to_string(LEBS) +
                    " -x none " + mkfs_args + " -r " + d + "/root -o " + d + "/img 2>/dev/null";
  int rc = system(cmd.c_str());
  std::vector<u8> img;
  if (FILE *f = fopen((d + "/img").c_str(), "rb")) {
    u8 b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
      img.insert(img.end(), b, b + n);
    fclose(f);
  }
  system(("rm -rf " + d).c_str());
  if (rc != 0 || img.empty())
    return false;
  vol.leb_size = LEB_SIZE;
  vol.fail_writes = 0;
  vol.cut_lnum = -1;
  vol.lebs.assign(LEBS, {});
  vol.changed.assign(LEBS, -1);
  for (size_t off = 0, l = 0; off < img.size(); off += LEB_SIZE, l++) {
    std::vector<u8> leb(img.begin() + off, img.begin() + std::min(img.size(), off + LEB_SIZE));
    leb.resize(LEB_SIZE, 0xFF);
    if (std::any_of(leb.begin(), leb.end(), [](u8 v) { return v != 0xFF; }))
      vol.lebs.at(l) = leb;
  }
  return true;
}

}  // namespace ubifs_rw
}  // namespace zavik

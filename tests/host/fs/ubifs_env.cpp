// The services the flash file system calls, as its host tests give them: a
// RAM volume for the volume calls, counted commit and writeback requests and
// a recorded write-buffer timer; the compressors' set-up; and images made by
// mkfs.ubifs.
#include "ubifs_env.h"

#include "../../../crypto/internal.h"

namespace zavik {

using ubifs_host::bg_commits;
using ubifs_host::budget_fsuid;
using ubifs_host::commits_required;
using ubifs_host::fake;
using ubifs_host::room;
using ubifs_host::timer_log;

int ubi_leb_read(ubi_volume_desc *, int lnum, char *buf, int offset, int len, int) {
  auto &leb = fake.lebs.at(lnum);
  for (int i = 0; i < len; i++)
    buf[i] = leb.empty() ? '\xff' : static_cast<char>(leb[offset + i]);
  return 0;
}
int ubi_leb_write(ubi_volume_desc *, int lnum, const void *buf, int offset, int len) {
  if (fake.fail_writes)
    return fake.fail_writes;
  if (fake.cut_after >= 0 && fake.writes >= fake.cut_after)
    return -EIO;
  auto &leb = fake.lebs.at(lnum);
  if (leb.empty())
    leb.assign(fake.leb_size, 0xFF);
  memcpy(leb.data() + offset, buf, len);
  fake.writes++;
  return 0;
}
int ubi_leb_change(ubi_volume_desc *, int lnum, const void *buf, int len) {
  if (fake.fail_writes)
    return fake.fail_writes;
  if (fake.cut_after >= 0 && fake.writes >= fake.cut_after)
    return -EIO;
  fake.writes++;
  auto &leb = fake.lebs.at(lnum);
  leb.assign(fake.leb_size, 0xFF);
  memcpy(leb.data(), buf, len);
  if (fake.changed.size() < fake.lebs.size())
    fake.changed.resize(fake.lebs.size(), -1);
  fake.changed[lnum] = len;
  return 0;
}
int ubi_leb_unmap(ubi_volume_desc *, int lnum) {
  fake.lebs.at(lnum).clear();
  fake.unmaps++;
  return 0;
}
int ubi_leb_map(ubi_volume_desc *, int lnum) {
  fake.lebs.at(lnum).assign(fake.leb_size, 0xFF);
  return 0;
}
int ubi_is_mapped(ubi_volume_desc *, int lnum) { return !fake.lebs.at(lnum).empty(); }

// The wall clock a new file system's root inode is stamped with.
s64 ktime_get_real_seconds() { return 1700000000; }
s64 ktime_get_seconds() { return 1000; }

void ubifs_commit_required(ubifs_info *) { commits_required++; }
void ubifs_request_bg_commit(ubifs_info *) { bg_commits++; }

kuid_t current_fsuid() { return budget_fsuid; }
bool in_group_p(kgid_t) { return false; }
void writeback_inodes_sb(super_block *, wb_reason reason) {
  EXPECT_EQ(reason, WB_REASON_FS_FREE_SPACE);
  room.writebacks++;
  if (room.held) {
    ubifs_release_budget(room.c, room.held);
    room.held = nullptr;
  }
}
int ubifs_garbage_collect(ubifs_info *, int anyway) {
  EXPECT_EQ(anyway, room.gc_anyway);
  room.gc_calls++;
  return -ENOSPC;
}
// No index LEB is ever collected here.
int ubifs_get_idx_gc_leb(ubifs_info *) { return -ENOSPC; }
int ubifs_garbage_collect_leb(ubifs_info *, ubifs_lprops *) { return -EAGAIN; }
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
int ubifs_run_commit(ubifs_info *) {
  room.commits++;
  return room.commit_err;
}

unsigned int dirty_writeback_interval = 500;
void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) { memset(timer, 0, sizeof *timer); }
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode) {
  timer->state = HRTIMER_STATE_ENQUEUED;
  timer_log.starts++;
  timer_log.soft_ns = static_cast<u64>(tim);
  timer_log.slack_ns = delta_ns;
}
int hrtimer_cancel(hrtimer *timer) {
  int was = timer->state == HRTIMER_STATE_ENQUEUED;
  timer->state = HRTIMER_STATE_INACTIVE;
  timer_log.cancels++;
  return was;
}

namespace ubifs_host {

fake_volume fake;
int commits_required = 0;
int bg_commits = 0;
kuid_t budget_fsuid = 0;
room_state room;
timer_state timer_log;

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

bool load_image(const geometry &g, int vol_lebs, const char *extra, const std::string &populate) {
  char dir[] = "/tmp/ubifs_testXXXXXX";
  if (!mkdtemp(dir))
    return false;
  std::string d = dir;
  std::string cmd = "mkdir -p " + d + "/root/sub && " + seeded_bytes(d + "/root/rand", 20000, 1) +
                    " && yes hello | head -c 30000 > " + d + "/root/sub/text && ln -s rand " + d +
                    "/root/link && " + (populate.empty() ? "" : "(cd " + d + "/root && " + populate + ") && ") +
                    MKFS_UBIFS " -q -m " + std::to_string(g.min_io) + " -e " +
                    std::to_string(g.leb_size) + " -c " + std::to_string(g.lebs) + " -x " + g.compr +
                    (g.fixup ? " -F" : "") + " " + extra + " -r " + d + "/root -o " + d + "/img 2>/dev/null";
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
  fake = fake_volume{};
  fake.leb_size = g.leb_size;
  fake.lebs.assign(vol_lebs, {});
  for (size_t off = 0, l = 0; off < img.size(); off += g.leb_size, l++) {
    std::vector<u8> leb(img.begin() + off, img.begin() + std::min(img.size(), off + g.leb_size));
    leb.resize(g.leb_size, 0xFF);
    bool erased = true;
    for (u8 v : leb)
      erased = erased && v == 0xFF;
    if (!erased)
      fake.lebs.at(l) = leb;
  }
  return true;
}

}  // namespace ubifs_host
}  // namespace zavik

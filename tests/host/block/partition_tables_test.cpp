// The MBR and GPT parsers through the real partition scan, over disk images
// written by sfdisk and sgdisk; every start and size is compared with what
// the same tools print for the image.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <host/printk.h>
#include <zavik/blkdev.h>
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include "partitions/check.h"

namespace zavik {

namespace {
std::vector<u8> disk_bytes;  // the image the scan reads
bool reads_fail;
}  // namespace

// The whole disk's page cache: page n of the image, or EIO when told.
page *read_cache_page(address_space *, pgoff_t index, int (*)(void *, page *), void *) {
  if (reads_fail)
    return static_cast<page *>(ERR_PTR(-EIO));
  page *pg = alloc_page(GFP_KERNEL);
  if (!pg)
    return static_cast<page *>(ERR_PTR(-ENOMEM));
  u8 *dst = static_cast<u8 *>(page_address(pg));
  size_t off = static_cast<size_t>(index) * PAGE_SIZE;
  size_t n = off < disk_bytes.size() ? std::min(PAGE_SIZE, disk_bytes.size() - off) : 0;
  memset(dst, 0, PAGE_SIZE);
  memcpy(dst, disk_bytes.data() + off, n);
  return pg;
}

// The whole disk's name is all the scan asks for.
char *disk_name(gendisk *hd, int, char *buf) {
  snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
  return buf;
}

namespace {

using part = std::tuple<int, u64, u64>;  // number, first sector, sectors

std::string tmpdir() {
  // A plain array: the clean-up at exit runs after static strings are gone.
  static char dir[] = "/tmp/zavik-parts-XXXXXX";
  static bool made = [] {
    if (!mkdtemp(dir))
      return false;
    atexit([] {
      char cmd[64];
      snprintf(cmd, sizeof(cmd), "rm -rf %s", dir);
      (void)system(cmd);
    });
    return true;
  }();
  (void)made;
  return dir;
}

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p))
    out += buf;
  pclose(p);
  return out;
}

bool have(const char *tool) { return !run(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

// A zero-filled image of the given sectors, then the tool's command on it.
std::string make_image(const char *name, u64 sectors, const std::string &cmd) {
  std::string path = tmpdir() + "/" + name;
  std::string full = "truncate -s 0 " + path + " && truncate -s " + std::to_string(sectors * 512) + " " + path +
                     " && " + cmd + " " + path + " >/dev/null 2>&1";
  EXPECT_EQ(system(full.c_str()), 0) << full;
  return path;
}

std::string sfdisk_image(const char *name, u64 sectors, const std::string &script) {
  std::string path = tmpdir() + "/" + name + ".sfd";
  std::ofstream(path) << script;
  return make_image(name, sectors, "sfdisk --no-reread --no-tell-kernel -q < " + path);
}

void load(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  disk_bytes.assign(std::istreambuf_iterator<char>(f), {});
}

// "NAME1 : start=  2048, size=  4096, type=83" lines of sfdisk -d.
std::vector<part> sfdisk_parts(const std::string &path) {
  std::vector<part> out;
  std::istringstream in(run("sfdisk -d " + path));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(" : start=");
    if (line.rfind(path, 0) != 0 || colon == std::string::npos)
      continue;
    int n = std::stoi(line.substr(path.size(), colon - path.size()));
    unsigned long long start = 0, size = 0;
    sscanf(line.c_str() + colon, " : start= %llu, size= %llu", &start, &size);
    out.emplace_back(n, start, size);
  }
  return out;
}

// The numbered rows of sgdisk -p: number, first and last sector.
std::vector<part> sgdisk_parts(const std::string &path) {
  std::vector<part> out;
  std::istringstream in(run("sgdisk -p " + path));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    int n;
    unsigned long long first, last;
    if (table && sscanf(line.c_str(), "%d %llu %llu", &n, &first, &last) == 3)
      out.emplace_back(n, first, last - first + 1);
  }
  return out;
}

class PartitionTables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("sfdisk") || !have("sgdisk"))
      GTEST_SKIP() << "sfdisk and sgdisk are needed (packages fdisk and gdisk)";
    host::reset_printk();
    reads_fail = false;
    force_gpt = false;
  }
  // Scans the loaded image as disk "disk0" with minors partitions.
  parsed_partitions *scan(int minors = 16) {
    memset(&disk, 0, sizeof(disk));
    strlcpy(disk.disk_name, "disk0", sizeof(disk.disk_name));
    disk.minors = minors;
    disk.part0.nr_sects = disk_bytes.size() / 512;
    ino.i_size = static_cast<loff_t>(disk_bytes.size());
    ino.i_mapping = &mapping;
    mapping.a_ops = &aops;
    bdev.bd_disk = &disk;
    bdev.bd_inode = &ino;
    return check_partition(&disk, &bdev);
  }
  static std::vector<part> found(parsed_partitions *state) {
    std::vector<part> got;
    for (int n = 1; n < state->limit; n++)
      if (state->parts[n].size)
        got.emplace_back(n, state->parts[n].from, state->parts[n].size);
    return got;
  }
  std::string log() { return host::printk_messages.text; }

  gendisk disk{};
  block_device bdev{};
  inode ino{};
  address_space mapping{};
  address_space_operations aops{};
};

TEST_F(PartitionTables, MbrPrimariesAndALogicalChain) {
  std::string img = sfdisk_image("mbr", 32768,
                                 "label: dos\nlabel-id: 0xa1b2c3d4\n"
                                 "start=2048, size=4096, type=83\n"
                                 "start=6144, size=2048, type=fd\n"
                                 "start=8192, size=20480, type=5\n"
                                 "start=10240, size=4096, type=83\n"
                                 "start=16384, size=4096, type=82\n");
  load(img);
  std::vector<part> want = sfdisk_parts(img);
  ASSERT_EQ(want.size(), 5u);
  // The extended slot covers only its first two sectors.
  std::get<2>(want[2]) = 2;

  parsed_partitions *state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_EQ(found(state), want);
  EXPECT_EQ(log(), std::string(KERN_INFO) + " disk0: p1 p2 p3 < p5 p6 >\n");
  EXPECT_STREQ(state->parts[5].info.uuid, "a1b2c3d4-05");
  EXPECT_TRUE(state->parts[5].has_info);
  EXPECT_EQ(state->parts[2].flags, ADDPART_FLAG_RAID);
  EXPECT_EQ(state->parts[1].flags, 0);
  free_partitions(state);

  // Only four slots: the logicals are neither kept nor named.
  host::reset_printk();
  state = scan(4);
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_EQ(found(state).size(), 3u);
  EXPECT_EQ(log(), std::string(KERN_INFO) + " disk0: p1 p2 p3 < >\n");
  free_partitions(state);
}

TEST_F(PartitionTables, MbrEdgeCases) {
  // An empty table is still a table.
  load(sfdisk_image("empty", 4096, "label: dos\n"));
  parsed_partitions *state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_TRUE(found(state).empty());
  EXPECT_EQ(log(), std::string(KERN_INFO) + " disk0:\n");
  free_partitions(state);

  // A bad boot indicator on entry 1 over a FAT boot sector: a file system
  // without partitions; on entry 2 the table is refused.
  load(sfdisk_image("fat", 4096, "label: dos\nstart=2048, size=1024, type=83\nstart=3072, size=1024, type=83\n"));
  disk_bytes[14] = 1, disk_bytes[16] = 2, disk_bytes[21] = 0xf8;
  disk_bytes[0x1be] = 0x01;
  state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_TRUE(found(state).empty());
  free_partitions(state);
  disk_bytes[0x1be] = 0;
  disk_bytes[0x1be + 16] = 0x01;
  EXPECT_EQ(scan(), nullptr);

  // Reading fails in both parsers: the scan line and an error.
  host::reset_printk();
  reads_fail = true;
  state = scan();
  EXPECT_TRUE(IS_ERR(state));
  EXPECT_EQ(log(), std::string(KERN_INFO) + " disk0: unable to read partition table\n");
}

// Recomputes the primary header's CRCs after a test changed it.
void reseal_primary() {
  u8 *h = disk_bytes.data() + 512;
  auto le32 = [](const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; };
  auto put32 = [](u8 *p, u32 v) {
    for (int i = 0; i < 4; i++)
      p[i] = static_cast<u8>(v >> (8 * i));
  };
  u64 entries_lba = le32(h + 72);
  u32 n = le32(h + 80), size = le32(h + 84);
  put32(h + 88, crc32_le(~0u, disk_bytes.data() + entries_lba * 512, n * size) ^ ~0u);
  put32(h + 16, 0);
  put32(h + 16, crc32_le(~0u, h, le32(h + 12)) ^ ~0u);
}

TEST_F(PartitionTables, GptWinsOverItsProtectiveMbr) {
  std::string img = make_image("gpt", 65536,
                               "sgdisk -o -n 1:2048:4095 -c 1:boot -n 2:4096:10239 -c 2:data -t 2:fd00 "
                               "-n 3:10240:20479");
  load(img);
  std::vector<part> want = sgdisk_parts(img);
  ASSERT_EQ(want.size(), 3u);
  parsed_partitions *state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_EQ(found(state), want);
  EXPECT_EQ(log(), std::string(KERN_INFO) + " disk0: p1 p2 p3\n");
  EXPECT_STREQ(reinterpret_cast<const char *>(state->parts[1].info.volname), "boot");
  EXPECT_EQ(state->parts[2].flags, ADDPART_FLAG_RAID);
  std::string guid = run("sgdisk -i 1 " + img + " | sed -n 's/^Partition unique GUID: //p'");
  for (char &c : guid)
    c = static_cast<char>(tolower(c));
  EXPECT_EQ(std::string(state->parts[1].info.uuid) + "\n", guid);
  free_partitions(state);

  // The protective entry alone makes the MBR parser decline.
  parsed_partitions mbr_only{};
  mbr_only.bdev = &bdev;
  mbr_only.limit = 16;
  std::remove_reference_t<decltype(mbr_only.parts[0])> slots[16] = {};
  mbr_only.parts = slots;
  char line[PAGE_SIZE] = "";
  mbr_only.pp_buf = line;
  EXPECT_EQ(msdos_partition(&mbr_only), 0);

  // A control character in a name shows as '!'.
  disk_bytes[1024 + 56 + 2] = 0x01;  // entry 1, second name unit
  reseal_primary();
  state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_STREQ(reinterpret_cast<const char *>(state->parts[1].info.volname), "b!ot");
  free_partitions(state);
}

TEST_F(PartitionTables, GptHeadersAndLimits) {
  // 20 entries on a disk of 16 minors: partitions 1 to 15.
  std::string cmd = "sgdisk -o -a 1";
  for (int i = 1; i <= 20; i++)
    cmd += " -n " + std::to_string(i) + ":" + std::to_string(2048 + 256 * (i - 1)) + ":+255";
  std::string img = make_image("many", 16384, cmd);
  load(img);
  parsed_partitions *state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  std::vector<part> want = sgdisk_parts(img);
  want.resize(15);
  EXPECT_EQ(found(state), want);
  free_partitions(state);

  // header_size 91 with a correct CRC is invalid; neither parser takes the disk.
  const std::vector<u8> good = disk_bytes;
  disk_bytes[512 + 12] = 91;
  reseal_primary();
  EXPECT_EQ(scan(), nullptr);

  // A damaged primary: the alternate is found only with "gpt".
  disk_bytes = good;
  disk_bytes[512 + 24] ^= 1;  // my_lba, and so the CRC
  host::reset_printk();
  EXPECT_EQ(scan(), nullptr);
  char gpt_opt[] = "";
  EXPECT_EQ(force_gpt_fn(gpt_opt), 1);
  state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_NE(log().find("Primary GPT is invalid, using alternate GPT.\n"), std::string::npos);
  EXPECT_EQ(found(state).size(), 15u);
  free_partitions(state);

  // With "gpt" a valid primary needs no protective MBR.
  disk_bytes = good;
  memset(disk_bytes.data() + 446, 0, 66);
  state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_EQ(found(state).size(), 15u);
  free_partitions(state);
}

TEST_F(PartitionTables, HybridMbrIsReadAsGpt) {
  std::string img = make_image("hybrid", 32768, "sgdisk -o -n 1:2048:4095 -n 2:4096:8191 -h 1");
  load(img);
  parsed_partitions *state = scan();
  ASSERT_FALSE(IS_ERR_OR_NULL(state));
  EXPECT_EQ(found(state), sgdisk_parts(img));
  free_partitions(state);
}

}  // namespace

}  // namespace zavik

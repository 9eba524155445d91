// The flash file system's node format, fragment trees, rtime, the write
// buffer's padding and the scan and inode reading over RAM NOR and NAND
// devices, with images made by Debian's mkfs.jffs2 and sumtool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

#include "../../../fs/jffs2/nodelist.h"
#include "../../kernel/jffs2_dirent.h"
#include "jffs2_harness.h"

namespace zavik {
namespace {

// ---- Images made by mkfs.jffs2 ---------------------------------------------

// The host tree: a file of 70000 patterned bytes (17 full pages and a tail),
// a file with a hole, a symlink and a nested directory.
u8 pattern(u32 i) { return static_cast<u8>(i * 13 + (i >> 8)); }

std::string make_tree() {
  char dir[] = "/tmp/jffs2-tree-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  EXPECT_EQ(system(("mkdir -p " + root + "/etc/deep").c_str()), 0);
  FILE *f = fopen((root + "/etc/deep/big").c_str(), "wb");
  for (u32 i = 0; i < 70000; i++)
    fputc(pattern(i), f);
  fclose(f);
  f = fopen((root + "/holes").c_str(), "wb");
  fputs("head", f);
  fseek(f, 20000, SEEK_SET);
  fputs("tail", f);
  fclose(f);
  EXPECT_EQ(symlink("etc/deep/big", (root + "/link").c_str()), 0);
  return root;
}

struct image_case {
  const char *name;
  const char *mkfs_args;  // after the byte order
  bool nand;
  u32 erasesize;
  bool summary;
};

const image_case IMAGES[] = {
    {"e64", "-e 64KiB", false, 65536, false},
    {"e64-sum", "-e 64KiB", false, 65536, true},
    {"e128n", "-e 128KiB -n", true, 131072, false},
    {"e128n-sum", "-e 128KiB -n", true, 131072, true},
};

void PrintTo(const image_case &ic, std::ostream *os) { *os << ic.name; }

std::vector<u8> make_image(const std::string &tree, const image_case &ic) {
  const std::string img = tree + "." + ic.name + ".img";
  // The code reads nodes in the processor's byte order: here little-endian.
  std::string cmd = std::string(MKFS_JFFS2) + " -l " + ic.mkfs_args + " -x zlib -x lzo -r " + tree + " -o " + img;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  if (ic.summary) {
    cmd = std::string(SUMTOOL) + " -l " + ic.mkfs_args + " -i " + img + " -o " + img + ".s && mv " + img + ".s " + img;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  std::vector<u8> out;
  FILE *f = fopen(img.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  for (int ch; f && (ch = fgetc(f)) != EOF;)
    out.push_back(static_cast<u8>(ch));
  if (f)
    fclose(f);
  unlink(img.c_str());
  return out;
}

// A 64 KiB-block image of the tree a shell command makes in an empty
// directory (run there); empty when no directory could be made.
std::vector<u8> e64_image_of(const char *populate) {
  char dir[] = "/tmp/jffs2-case-XXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "mkdtemp " << dir;
    return {};
  }
  const std::string root = dir;
  EXPECT_EQ(system(("cd " + root + " && " + populate).c_str()), 0);
  const image_case ic = {"e64", "-e 64KiB", false, 65536, false};
  std::vector<u8> img = make_image(root, ic);
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
  return img;
}

// The inode a path names, read from its directory's entries.
u32 lookup(jffs2_sb_info *c, u32 dir, const char *name) {
  jffs2_inode_info f{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  if (jffs2_do_read_inode(c, &f, dir, &latest)) {
    jffs2_do_clear_inode(c, &f);
    return 0;
  }
  u32 ino = 0, version = 0;
  for (jffs2_full_dirent *fd = f.dents; fd; fd = fd->next) {
    if (!strcmp(reinterpret_cast<const char *>(fd->name), name) && fd->version >= version) {
      ino = fd->ino;
      version = fd->version;
    }
  }
  jffs2_do_clear_inode(c, &f);
  return ino;
}

class Jffs2Image : public ::testing::TestWithParam<image_case> {
 protected:
  static void SetUpTestSuite() { tree_ = new std::string(make_tree()); }
  static void TearDownTestSuite() {
    EXPECT_EQ(system(("rm -rf " + *tree_).c_str()), 0);
    delete tree_;
  }
  static std::string *tree_;
};
std::string *Jffs2Image::tree_;

// The image mounts whole (every node passes its CRCs: nothing is dirty),
// and the files read back with the host's bytes; a file read back highest offset first keeps its full-page
// nodes copyable as they are.
TEST_P(Jffs2Image, MountsAndReadsTheHostTree) {
  const image_case &ic = GetParam();
  const std::vector<u8> img = make_image(*tree_, ic);
  ram_setup(ic.nand, ic.erasesize, 12);
  ASSERT_LE(img.size(), ram->data.size());
  memcpy(ram->data.data(), img.data(), img.size());
  mount m = mount_ram();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  // On NAND, writing resumes at a page boundary: the rest of the image's
  // last page is dirt.
  EXPECT_LT(c->dirty_size, ic.nand ? 2048u : 1u);
  EXPECT_EQ(c->used_size + c->unchecked_size + c->free_size + c->wasted_size + c->erasing_size + c->dirty_size,
            c->flash_size);

  const u32 etc = lookup(c, 1, "etc");
  const u32 deep = etc ? lookup(c, etc, "deep") : 0;
  const u32 big = deep ? lookup(c, deep, "big") : 0;
  const u32 holes = lookup(c, 1, "holes");
  ASSERT_TRUE(big && holes);

  jffs2_inode_info f{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  ASSERT_EQ(jffs2_do_read_inode(c, &f, big, &latest), 0);
  EXPECT_EQ(latest.isize, 70000u);
  std::vector<u8> buf(70000);
  ASSERT_EQ(jffs2_read_inode_range(c, &f, buf.data(), 0, 70000), 0);
  for (u32 i = 0; i < 70000; i++)
    ASSERT_EQ(buf[i], pattern(i)) << i;
  int frags = 0;
  for (jffs2_node_frag *fr = frag_first(&f.fragtree); fr; fr = frag_next(fr), frags++)
    EXPECT_EQ(ref_flags(fr->node->raw), REF_PRISTINE) << "fragment at " << fr->ofs;
  EXPECT_EQ(frags, 18);
  jffs2_do_clear_inode(c, &f);

  f = jffs2_inode_info{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  ASSERT_EQ(jffs2_do_read_inode(c, &f, holes, &latest), 0);
  EXPECT_EQ(latest.isize, 20004u);
  std::vector<u8> hbuf(20004, 0x55);
  ASSERT_EQ(jffs2_read_inode_range(c, &f, hbuf.data(), 0, 20004), 0);
  EXPECT_EQ(memcmp(hbuf.data(), "head", 4), 0);
  EXPECT_EQ(memcmp(hbuf.data() + 20000, "tail", 4), 0);
  for (u32 i = 4; i < 20000; i++)
    ASSERT_EQ(hbuf[i], 0) << i;
  jffs2_do_clear_inode(c, &f);
  unmount(m);
}

INSTANTIATE_TEST_SUITE_P(Images, Jffs2Image, ::testing::ValuesIn(IMAGES),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (ch == '-')
                               ch = '_';
                           }
                           return n;
                         });

// Directory entries whose name CRC does not match the stored name bytes are
// dropped by the scan, whatever the name's length; a name with a zero byte
// is kept shortened, its CRC still taken over every stored byte.
TEST(Jffs2Scan, ANameCrcMismatchDropsTheEntry) {
  char dir[] = "/tmp/jffs2-names-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  const std::string longest(255, 'n');
  struct {
    std::string file;  // as mkfs writes it
    void (*patch)(jffs2_raw_dirent *);
    std::string found_as;  // the name the scan keeps
    bool kept;
  } cases[] = {
      {"a", [](jffs2_raw_dirent *rd) { rd->name_crc ^= 1; }, "a", false},
      {"four", [](jffs2_raw_dirent *) {}, "four", true},
      {longest, [](jffs2_raw_dirent *rd) { rd->name_crc ^= 0x80000000; }, longest, false},
      {"zero",
       [](jffs2_raw_dirent *rd) {
         rd->name[1] = 0;
         rd->name_crc = crc32_le(0, rd->name, rd->nsize);
       },
       "z", true},
      {"qerx",
       [](jffs2_raw_dirent *rd) {
         rd->name[1] = 0;
         rd->name_crc = crc32_le(0, rd->name, 1);  // over the shortened name only
       },
       "q", false},
  };
  for (auto &c : cases) {
    FILE *f = fopen((root + "/" + c.file).c_str(), "wb");
    ASSERT_NE(f, nullptr) << c.file;
    fputs("x", f);
    fclose(f);
  }
  const image_case ic = {"e64", "-e 64KiB", false, 65536, false};
  std::vector<u8> img = make_image(root, ic);
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
  int patched = 0;
  for (size_t ofs = 0; ofs + sizeof(jffs2_raw_dirent) <= img.size(); ofs += 4) {
    auto *rd = reinterpret_cast<jffs2_raw_dirent *>(img.data() + ofs);
    if (rd->magic != JFFS2_MAGIC_BITMASK || rd->nodetype != JFFS2_NODETYPE_DIRENT || rd->pino != 1)
      continue;
    const std::string name(reinterpret_cast<const char *>(rd->name), rd->nsize);
    for (auto &c : cases) {
      if (name == c.file) {
        c.patch(rd);
        patched++;
      }
    }
  }
  ASSERT_EQ(patched, 5);
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  for (auto &c : cases)
    EXPECT_EQ(lookup(m.c, 1, c.found_as.c_str()) != 0, c.kept) << c.file.substr(0, 8) << " as " << c.found_as.size();
  const std::string log = host::printk_messages.text;
  int reports = 0;
  for (size_t at = log.find("Name CRC failed on node at"); at != std::string::npos;
       at = log.find("Name CRC failed on node at", at + 1))
    reports++;
  EXPECT_EQ(reports, 3) << log;
  unmount(m);
}

// Numbers a node on the flash carries: a data node of inode 0 or an entry in
// inode 0 is dirt; an entry's parent or target with no data node raises no
// number new inodes go above, and new inodes skip both numbers.
TEST(Jffs2Scan, NumbersFromTheFlash) {
  std::vector<u8> img = e64_image_of("echo a > a && mkdir d");
  ASSERT_FALSE(img.empty());
  u32 highest = 0;
  for (size_t ofs = 0; ofs + sizeof(jffs2_raw_inode) <= img.size(); ofs += 4) {
    const auto *ri = reinterpret_cast<const jffs2_raw_inode *>(img.data() + ofs);
    if (ri->magic == JFFS2_MAGIC_BITMASK && ri->nodetype == JFFS2_NODETYPE_INODE && ri->ino > highest)
      highest = ri->ino;
  }
  ASSERT_GE(highest, 3u);
  img.resize(PAD(img.size()), 0xFF);
  jffs2_raw_inode ri{};
  ri.magic = JFFS2_MAGIC_BITMASK;
  ri.nodetype = JFFS2_NODETYPE_INODE;
  ri.totlen = sizeof(ri);
  ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
  ri.version = 9;
  ri.mode = 0100644;
  ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
  const u8 *rip = reinterpret_cast<const u8 *>(&ri);
  img.insert(img.end(), rip, rip + sizeof(ri));
  auto dirent = [&](u32 pino, u32 ino, const char *name) {
    u8 buf[sizeof(jffs2_raw_dirent) + 16] = {};
    const u32 len = jffs2_test_dirent(buf, sizeof(buf), pino, ino, 9, name);
    ASSERT_NE(len, 0u) << name;
    img.insert(img.end(), buf, buf + PAD(len));
  };
  dirent(0, 2, "zero");                  // in inode 0
  dirent(highest + 1, 2, "orphan");      // in a directory no node describes
  dirent(1, highest + 2, "dangling");    // naming an inode not on the flash
  dirent(1, highest + 4, "dangling2");
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  const std::string log = host::printk_messages.text;
  EXPECT_NE(log.find("is for inode 0"), std::string::npos) << log;
  EXPECT_NE(log.find("is in inode 0"), std::string::npos) << log;
  EXPECT_EQ(jffs2_get_ino_cache(c, 0), nullptr);
  EXPECT_EQ(c->highest_ino, highest);
  EXPECT_EQ(lookup(c, 1, "dangling"), 0u);
  // New numbers: past the orphan's parent and the dangling targets.
  EXPECT_EQ(jffs2_new_ino(c), highest + 3);
  c->highest_ino = highest + 3;
  EXPECT_EQ(jffs2_new_ino(c), highest + 5);
  c->highest_ino = 0xFFFFFFFE;
  EXPECT_EQ(jffs2_new_ino(c), 0xFFFFFFFFu);
  c->highest_ino = 0xFFFFFFFF;
  EXPECT_EQ(jffs2_new_ino(c), 0u);
  unmount(m);
}

// 100000 bytes that do not compress: x = x * 1103515245 + 12345 from 1,
// each byte its top 8 bits.
void write_noise(const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  u32 x = 1;
  for (u32 i = 0; i < 100000; i++) {
    x = x * 1103515245 + 12345;
    fputc(static_cast<int>(x >> 24), f);
  }
  fclose(f);
}

// The image with summaries (64 KiB blocks, padded) of root, which goes, and
// the marker at the end of its first block (all ones when it has none).
std::vector<u8> summary_image(const std::string &root, jffs2_sum_marker *sm) {
  const image_case ic = {"e64-sum", "-e 64KiB -p", false, 65536, true};
  std::vector<u8> img = make_image(root, ic);
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
  img.resize(img.size() < 65536 ? 65536 : img.size(), 0xFF);
  memcpy(sm, img.data() + 65536 - sizeof(*sm), sizeof(*sm));
  return img;
}

// References the build drops hold the numbers they name: the inode of one
// naming an inode not on the flash, and the ids of two naming data the
// flash does not hold (above the highest datum's). The mount writes nothing.
TEST(Jffs2Scan, DroppedReferencesHoldTheirNumbers) {
  std::vector<u8> img = e64_image_of("echo a > a");
  ASSERT_FALSE(img.empty());
  const u32 a = 2, highest = 2;  // the root's only file
  img.resize(PAD(img.size()), 0xFF);
  u8 nodes[256];
  u32 len = jffs2_test_xattr(nodes, 5, "ghost", "G", highest + 1, 2);
  len += jffs2_test_xattr(nodes + len, 9, nullptr, nullptr, a, 4);
  len += jffs2_test_xattr(nodes + len, 7, nullptr, nullptr, a, 6);
  len += jffs2_test_xattr(nodes + len, 3, nullptr, nullptr, a, 8);
  img.insert(img.end(), nodes, nodes + len);
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  ASSERT_EQ(lookup(c, 1, "a"), a);
  EXPECT_EQ(c->highest_ino, highest);
  EXPECT_EQ(jffs2_new_ino(c), highest + 2);
  EXPECT_EQ(c->highest_xid, 5u);
  ASSERT_EQ(c->xid_held_count, 2u);
  EXPECT_EQ(c->xid_held[0], 7u);
  EXPECT_EQ(c->xid_held[1], 9u);
  EXPECT_EQ(c->highest_xseqno, 8u);
  EXPECT_EQ(ram->programs, 0);
  EXPECT_EQ(memcmp(ram->data.data(), img.data(), img.size()), 0);
  unmount(m);
}

// Data nodes of file a (inode 2, "a\n") laid after the image, newest last:
// a hole from offset 1 of 0xFFFFFFFF bytes, whose end would wrap onto the
// file's start (dropped: "runs past the largest file offset"), and "xy" at
// offset 1. The file reads "axy", and the dropped node is dirt.
TEST(Jffs2Scan, ADataNodePastTheLargestOffsetIsDropped) {
  std::vector<u8> img = e64_image_of("echo a > a");
  ASSERT_FALSE(img.empty());
  img.resize(PAD(img.size()), 0xFF);
  auto data_node = [&](u32 version, u32 offset, u32 dsize, const char *payload) {
    jffs2_raw_inode ri{};
    const u32 csize = payload ? static_cast<u32>(strlen(payload)) : 0;
    ri.magic = JFFS2_MAGIC_BITMASK;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = sizeof(ri) + csize;
    ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
    ri.ino = 2;
    ri.version = version;
    ri.mode = 0100644;
    ri.isize = 3;
    ri.offset = offset;
    ri.csize = csize;
    ri.dsize = dsize;
    ri.compr = payload ? JFFS2_COMPR_NONE : JFFS2_COMPR_ZERO;
    ri.data_crc = crc32_le(0, payload, csize);
    ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
    const u8 *p = reinterpret_cast<const u8 *>(&ri);
    img.insert(img.end(), p, p + sizeof(ri));
    img.insert(img.end(), payload, payload + csize);
    img.resize(PAD(img.size()), 0xFF);
  };
  data_node(100, 1, 0xFFFFFFFF, nullptr);
  data_node(101, 1, 2, "xy");
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  ASSERT_EQ(lookup(c, 1, "a"), 2u);
  jffs2_inode_info f{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  const u32 dirty = c->dirty_size + c->wasted_size;
  ASSERT_EQ(jffs2_do_read_inode(c, &f, 2, &latest), 0);
  EXPECT_NE(strstr(host::printk_messages.text, "runs past the largest file offset"), nullptr);
  EXPECT_EQ(c->dirty_size + c->wasted_size, dirty + sizeof(jffs2_raw_inode));
  u8 buf[3];
  ASSERT_EQ(jffs2_read_inode_range(c, &f, buf, 0, 3), 0);
  EXPECT_EQ(memcmp(buf, "axy", 3), 0);
  jffs2_do_clear_inode(c, &f);
  unmount(m);
}

// ---- Inodes whose nodes come from the flash --------------------------------

// Appends a data node to an image, at a 4-byte boundary.
void plant(std::vector<u8> &img, const jffs2_test_dnode_shape &s) {
  img.resize(PAD(img.size()), 0xFF);
  const size_t at = img.size();
  img.resize(at + PAD(sizeof(jffs2_raw_inode) + (s.data ? s.dsize : 0)));
  ASSERT_NE(jffs2_test_dnode(img.data() + at, img.size() - at, s), 0u);
}

// The size and bytes of inode ino as a reader sees them; false when it
// cannot be read.
bool read_file(jffs2_sb_info *c, u32 ino, std::string *bytes) {
  jffs2_inode_info f{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  const bool ok = !jffs2_do_read_inode(c, &f, ino, &latest);
  if (ok) {
    bytes->assign(latest.isize, '?');
    if (jffs2_read_inode_range(c, &f, reinterpret_cast<u8 *>(bytes->data()), 0, latest.isize))
      bytes->assign("read error");
  }
  jffs2_do_clear_inode(c, &f);
  return ok;
}

// A file (inode 30, "e", named in the first block) whose newest node sets
// a size that cuts away all of that node's data. Were that node obsolete
// once read, then after its block is erased (the newest nodes lie alone at
// the end of the second block) the next mount would find an older size, or
// no node at all and the name gone. The newest node stays valid, as the
// file's metadata: name, size and bytes hold through new mounts.
TEST(Jffs2Inode, ANewestNodeCutAwayByItsSizeStays) {
  static const u8 hello[] = "hello", z[] = "zzzz";
  constexpr u32 REG = 0100644;
  struct planted {
    jffs2_test_dnode_shape node;
    bool alone;  // at the end of the second block, else after the image
  };
  const struct {
    const char *name;
    std::vector<planted> nodes;
    std::string bytes;
  } cases[] = {
      {"emptied at version 0x80000000",
       {{{30, 1, REG, 5, 0, 5, hello}, false}, {{30, 0x80000000, REG, 0, 0, 1, z}, true}},
       ""},
      {"an offset at the top, then emptied, no older node elsewhere",
       {{{30, 1, REG, 0, 0, 0, nullptr}, true},
        {{30, 2, REG, 16182, 0xFFFFFFFF, 0, nullptr}, true},
        {{30, 3, REG, 0, 0, 4, z}, true}},
       ""},
      {"cut to one byte", {{{30, 1, REG, 5, 0, 5, hello}, false}, {{30, 2, REG, 1, 1, 4, z}, true}}, "h"},
      {"emptied at version 0xFFFFFFFF", {{{30, 0xFFFFFFFF, REG, 0, 0, 4, z}, true}}, ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<u8> img = e64_image_of("echo a > a");
    ASSERT_FALSE(img.empty());
    img.resize(PAD(img.size()), 0xFF);
    const size_t at = img.size();
    img.resize(at + 64);
    ASSERT_NE(jffs2_test_dirent(img.data() + at, 64, 1, 30, 0x7FFFFFFF, "e"), 0u);
    std::vector<u8> tail;
    for (const auto &n : tc.nodes)
      plant(n.alone ? tail : img, n.node);
    // The second block: a padding node, then the nodes.
    ASSERT_LT(img.size(), 65536u);
    img.resize(65536, 0xFF);
    jffs2_unknown_node pad{JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_PADDING, static_cast<u32>(65536 - tail.size()), 0};
    pad.hdr_crc = jffs2_hdr_crc(pad.magic, pad.nodetype, pad.totlen);
    const u8 *p = reinterpret_cast<const u8 *>(&pad);
    img.insert(img.end(), p, p + sizeof(pad));
    img.resize(2 * 65536 - tail.size(), 0xFF);
    img.insert(img.end(), tail.begin(), tail.end());
    mount m = mount_nor_image(img);
    jiffies = 1;  // a block left empty is erased at once, not kept for later
    for (int round = 0; round < 3 && !m.ret; round++) {
      std::string got;
      const bool named = lookup(m.c, 1, "e") == 30;
      EXPECT_TRUE(named) << "mount " << round;
      EXPECT_TRUE(named && read_file(m.c, 30, &got) && got == tc.bytes) << "mount " << round << ": " << got;
      (void)jffs2_erase_pending_blocks(m.c, 0);
      unmount(m);
      m = mount_ram();
    }
    EXPECT_EQ(m.ret, 0);
    unmount(m);
  }
}

// The last page of a file of size 0xFFFFFFFF (inode 2 of "a", its nodes at
// 0xFFFFF000: 4095 bytes at version 0x80000000 and 2 at 0x23, which the
// newer one hides): a read of the page fills all of it, the file's bytes
// and a zero past the end, whatever the buffer held, and reads the same
// after other work. The page ends at 2^32, which 32 bits make 0.
TEST(Jffs2Inode, TheLastPageOfA4GiBFileReadsItsBytes) {
  std::vector<u8> img = e64_image_of("echo a > a");
  ASSERT_FALSE(img.empty());
  std::vector<u8> data(4095), two = {'x', 'y'};
  for (u32 i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(1 + pattern(i) % 255);
  constexpr u32 REG = 0100644, TOP = 0xFFFFF000;
  plant(img, {2, 0x23, REG, 0xFFFFFFFF, TOP, 2, two.data()});
  plant(img, {2, 0x80000000, REG, 0xFFFFFFFF, TOP, 4095, data.data()});
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  jffs2_inode_info f{};
  mutex_init(&f.sem);
  f.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  ASSERT_EQ(jffs2_do_read_inode(m.c, &f, 2, &latest), 0);
  EXPECT_EQ(latest.isize, 0xFFFFFFFFu);
  std::vector<u8> want(data);
  want.push_back(0);
  for (const u8 stale : {0xA5, 0x5A}) {
    SCOPED_TRACE(static_cast<int>(stale));
    std::vector<u8> page(4096, stale);
    ASSERT_EQ(jffs2_read_inode_range(m.c, &f, page.data(), TOP, 4096), 0);
    EXPECT_EQ(page, want);
    // Other work between the reads: the start of the file.
    u8 head[4];
    ASSERT_EQ(jffs2_read_inode_range(m.c, &f, head, 0, sizeof(head)), 0);
    EXPECT_EQ(memcmp(head, "a\n\0\0", 4), 0);
  }
  jffs2_do_clear_inode(m.c, &f);
  unmount(m);
}

// Two data nodes of one version over one range (inode 2 of "a"): the one
// with the higher data CRC wins in either order on the flash.
TEST(Jffs2Inode, NodesOfOneVersionApplyInDataCrcOrder) {
  const u8 p[] = "pppp", q[] = "qqqq";
  const bool p_higher = crc32_le(0, p, 4) > crc32_le(0, q, 4);
  const std::string winner = p_higher ? "pppp" : "qqqq";
  const u8 *order[][2] = {{p, q}, {q, p}};
  for (const auto &o : order) {
    SCOPED_TRACE(reinterpret_cast<const char *>(o[0]));
    std::vector<u8> img = e64_image_of("echo a > a");
    ASSERT_FALSE(img.empty());
    plant(img, {2, 100, 0100644, 4, 0, 4, o[0]});
    plant(img, {2, 100, 0100644, 4, 0, 4, o[1]});
    mount m = mount_nor_image(img);
    ASSERT_EQ(m.ret, 0);
    std::string got;
    EXPECT_TRUE(read_file(m.c, 2, &got));
    EXPECT_EQ(got, winner);
    unmount(m);
  }
}

// Writes to a file whose version is at the top: none is refused until no
// version is left, then every write fails with ENOSPC and writes nothing;
// after a new mount the file holds what the writes that succeeded wrote
// (a version wrapped to 0 would lose to the older nodes, and the file
// would revert).
TEST(Jffs2Write, TheLastVersionRefusesWritesAndNothingReverts) {
  const struct {
    u32 version;     // of the file's newest node on the flash
    u32 pages_kept;  // of a three-page write at 0
  } cases[] = {{0xFFFFFFFF, 0}, {0xFFFFFFFE, 1}, {0xFFFFFFFD, 2}, {0xFFFFFFF0, 3}};
  static u8 page[3 * 4096];
  for (u32 i = 0; i < sizeof(page); i++)
    page[i] = static_cast<u8>('A' + i % 23);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.version);
    std::vector<u8> img = e64_image_of("echo a > a");
    ASSERT_FALSE(img.empty());
    // 4103 bytes: a hole past "a\n".
    plant(img, {2, tc.version, 0100644, 4103, 2, 4101, nullptr});
    mount m = mount_nor_image(img);
    ASSERT_EQ(m.ret, 0);
    jffs2_sb_info *c = m.c;
    (void)jffs2_erase_pending_blocks(c, 0);
    jffs2_inode_info f{};
    mutex_init(&f.sem);
    f.fragtree = RB_ROOT;
    jffs2_raw_inode ri;
    ASSERT_EQ(jffs2_do_read_inode(c, &f, 2, &ri), 0);
    ASSERT_EQ(ri.isize, 4103u);
    const int programs = ram->programs;
    u32 written = 0;
    const int ret = jffs2_write_inode_range(c, &f, &ri, page, 0, sizeof(page), &written);
    EXPECT_EQ(written, tc.pages_kept * 4096);
    EXPECT_EQ(ret, tc.pages_kept == 3 ? 0 : -ENOSPC);
    if (!tc.pages_kept) {
      EXPECT_EQ(ram->programs, programs) << "nothing written";
    }
    EXPECT_LE(f.highest_version, 0xFFFFFFFFu);
    EXPECT_GE(f.highest_version, tc.version) << "the version wrapped";
    jffs2_do_clear_inode(c, &f);
    unmount(m);

    m = mount_ram();
    ASSERT_EQ(m.ret, 0);
    std::string got;
    ASSERT_TRUE(read_file(m.c, 2, &got));
    const u32 kept = tc.pages_kept * 4096;
    std::string want(reinterpret_cast<const char *>(page), kept);
    if (kept < 4103) {
      want += std::string(4103 - kept, '\0');
      if (!kept)
        want.replace(0, 2, "a\n");
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the file after the new mount";
    unmount(m);
  }
}

// An entry naming the root as a directory, in a directory no node
// describes (dropped as unlinked): the root counts as named twice, so the
// build takes every directory's parent again from the entries that stay;
// the root, which none of them names, stays linked and keeps its attribute.
TEST(Jffs2Scan, AnEntryNamingTheRootLeavesItLinked) {
  std::vector<u8> img = e64_image_of("mkdir d");
  ASSERT_FALSE(img.empty());
  img.resize(PAD(img.size()), 0xFF);
  u8 nodes[256];
  u32 len = jffs2_test_dirent(nodes, sizeof(nodes), 77, 1, 50, "up");
  ASSERT_NE(len, 0u);
  auto *rd = reinterpret_cast<jffs2_raw_dirent *>(nodes);
  rd->type = 4;
  rd->node_crc = crc32_le(0, rd, sizeof(*rd) - 8);
  len = PAD(len);
  len += jffs2_test_xattr(nodes + len, 1, "r", "R", 1, 2);
  img.insert(img.end(), nodes, nodes + len);
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  ASSERT_EQ(lookup(c, 1, "d"), 2u);
  jffs2_inode_cache *rootic = jffs2_get_ino_cache(c, 1);
  ASSERT_NE(rootic, nullptr);
  EXPECT_NE(rootic->pino_nlink, 0u);
  ASSERT_NE(rootic->xref, nullptr);
  EXPECT_EQ(rootic->xref->xd->xid, 1u);
  EXPECT_EQ(c->xref_dead_list, nullptr);
  unmount(m);
}

// Calls fn(entry, type) on the entries of the first block's summary (of
// data nodes and directory entries) until it answers true, then sets the
// summary's CRC anew.
template <typename Fn>
void patch_summary(std::vector<u8> &img, const jffs2_sum_marker &sm, Fn fn) {
  u8 *sum = img.data() + sm.offset;
  jffs2_raw_summary rs;
  memcpy(&rs, sum, sizeof(rs));
  u8 *e = sum + sizeof(rs);
  for (u32 i = 0; i < rs.sum_num; i++) {
    u16 type;
    memcpy(&type, e, 2);
    if (fn(e, type))
      break;
    e += type == JFFS2_NODETYPE_DIRENT ? JFFS2_SUMMARY_DIRENT_SIZE(e[22]) : JFFS2_SUMMARY_INODE_SIZE;
  }
  const u32 crc = crc32_le(0, sum + 32, 65536 - sm.offset - 32);
  memcpy(sum + 24, &crc, 4);
}

// A summary whose entry gives a data node inode 0 is not used: the block is
// scanned node by node, and the node stays its file's.
TEST(Jffs2Scan, ASummaryNamingInodeZeroIsNotUsed) {
  char dir[] = "/tmp/jffs2-suminos-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // A file that does not compress, over more than one block: the first
  // block ends in its summary.
  write_noise(root + "/big");
  jffs2_sum_marker sm;
  std::vector<u8> img = summary_image(root, &sm);
  ASSERT_EQ(sm.magic, JFFS2_SUM_MAGIC);
  // The file's inode from its entry, then its second data node's entry
  // (the first could take the file's own number if numbered afresh).
  u32 ino = 0;
  int seen = 0, patched = 0;
  patch_summary(img, sm, [&](u8 *e, u16 type) {
    if (type == JFFS2_NODETYPE_DIRENT && e[22] == 3 && !memcmp(e + 24, "big", 3))
      memcpy(&ino, e + 18, 4);
    return false;
  });
  patch_summary(img, sm, [&](u8 *e, u16 type) {
    if (type != JFFS2_NODETYPE_INODE || !ino || memcmp(e + 2, &ino, 4) || !seen++)
      return false;
    memset(e + 2, 0, 4);
    patched++;
    return true;
  });
  ASSERT_EQ(patched, 1);
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  const std::string log = host::printk_messages.text;
  EXPECT_NE(log.find("names inode 0, scanning the block"), std::string::npos) << log;
  EXPECT_EQ(jffs2_get_ino_cache(m.c, 0), nullptr);
  const u32 big = lookup(m.c, 1, "big");
  ASSERT_NE(big, 0u);
  jffs2_inode_info fi{};
  mutex_init(&fi.sem);
  fi.fragtree = RB_ROOT;
  jffs2_raw_inode latest;
  ASSERT_EQ(jffs2_do_read_inode(m.c, &fi, big, &latest), 0);
  EXPECT_EQ(latest.isize, 100000u);
  std::vector<u8> buf(100000);
  ASSERT_EQ(jffs2_read_inode_range(m.c, &fi, buf.data(), 0, 100000), 0);
  u32 x = 1;
  for (u32 i = 0; i < 100000; i++) {
    x = x * 1103515245 + 12345;
    ASSERT_EQ(buf[i], static_cast<u8>(x >> 24)) << i;
  }
  jffs2_do_clear_inode(m.c, &fi);
  unmount(m);
}

// A summary holding a deletion entry (an entry of target 0 in the root) is
// used as it stands: its parent is the root, so nothing in it names inode 0.
TEST(Jffs2Scan, ASummaryWithADeletionEntryIsUsed) {
  char dir[] = "/tmp/jffs2-sumdel-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  EXPECT_EQ(system(("echo a > " + root + "/keep && echo b > " + root + "/gone").c_str()), 0);
  // A file that does not compress, after both names, fills the first block:
  // a block ends in a summary only when full.
  write_noise(root + "/zbig");
  jffs2_sum_marker sm;
  std::vector<u8> img = summary_image(root, &sm);
  ASSERT_EQ(sm.magic, JFFS2_SUM_MAGIC);
  // The entry of "gone" becomes a deletion entry, on the flash and in the
  // summary.
  int patched = 0;
  for (size_t ofs = 0; ofs + sizeof(jffs2_raw_dirent) <= sm.offset; ofs += 4) {
    auto *rd = reinterpret_cast<jffs2_raw_dirent *>(img.data() + ofs);
    if (rd->magic == JFFS2_MAGIC_BITMASK && rd->nodetype == JFFS2_NODETYPE_DIRENT && rd->nsize == 4 &&
        !memcmp(rd->name, "gone", 4)) {
      rd->ino = 0;
      rd->type = 0;
      rd->node_crc = crc32_le(0, rd, sizeof(*rd) - 8);
      patched++;
    }
  }
  patch_summary(img, sm, [&](u8 *e, u16 type) {
    if (type != JFFS2_NODETYPE_DIRENT || e[22] != 4 || memcmp(e + 24, "gone", 4))
      return false;
    memset(e + 18, 0, 4);
    e[23] = 0;
    patched++;
    return true;
  });
  ASSERT_EQ(patched, 2);
  mount m = mount_nor_image(img);
  ASSERT_EQ(m.ret, 0);
  const std::string log = host::printk_messages.text;
  EXPECT_EQ(log.find("Summary entry"), std::string::npos) << log;
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_NE(lookup(m.c, 1, "keep"), 0u);
  EXPECT_EQ(lookup(m.c, 1, "gone"), 0u);
  unmount(m);
}

// ---- Fragment trees ----------------------------------------------------------

// A mount record with one block of references, the fragment tree's fixture.
struct model {
  jffs2_sb_info c{};
  jffs2_eraseblock jeb{};
  jffs2_inode_info f{};
  std::vector<jffs2_full_dnode *> fn;

  model() {
    static bool once = !jffs2_create_slab_caches();
    EXPECT_TRUE(once);
    c.sector_size = c.flash_size = c.free_size = 65536;
    c.nr_blocks = 1;
    c.blocks = &jeb;
    c.flags = JFFS2_SB_FLAG_SCANNING;  // no list moves
    jeb.free_size = 65536;
    INIT_LIST_HEAD(&jeb.list);
    f.fragtree = RB_ROOT;
  }
  ~model() {
    jffs2_kill_fragtree(&f.fragtree, nullptr);
    jffs2_free_refblocks(&jeb);
  }
  // A data node of [ofs, ofs + size), 68 bytes on flash.
  jffs2_full_dnode *node(u32 ofs, u32 size) {
    EXPECT_EQ(jffs2_prealloc_raw_node_refs(&c, &jeb, 1), 0);
    jffs2_full_dnode *d = jffs2_alloc_full_dnode();
    d->raw = jffs2_link_node_ref(&c, &jeb, (65536 - jeb.free_size) | REF_PRISTINE, 68, nullptr);
    d->ofs = ofs;
    d->size = size;
    d->frags = 0;
    fn.push_back(d);
    return d;
  }
};

struct frag_want {
  u32 ofs, size;
  int node;  // index of the node, -1 for a hole
};

struct fragtree_case {
  const char *name;
  std::vector<std::pair<u32, u32>> add;  // ranges, in the order added (oldest first)
  u32 truncate;                          // 0xffffffff: none
  u32 truncate_result;
  std::vector<frag_want> want;
  std::vector<u32> states;  // each node's state afterwards
};

// Adding nodes: a newer node over an older one's whole range obsoletes it;
// one inside another splits it and both are then partly in use; nodes
// added highest offset first fill the holes before them and stay whole;
// truncation into a hole and to nothing.
TEST(Jffs2Fragtree, Table) {
  const fragtree_case cases[] = {
      {"same range, versions 5 and 7", {{0, 4096}, {0, 4096}}, 0xffffffff, 0, {{0, 4096, 1}},
       {REF_OBSOLETE, REF_PRISTINE}},
      {"7 on 0-4095, 9 on 100-199",
       {{0, 4096}, {100, 100}},
       0xffffffff,
       0,
       {{0, 100, 0}, {100, 100, 1}, {200, 3896, 0}},
       {REF_NORMAL, REF_NORMAL}},
      {"pages added from the end", {{8192, 4096}, {4096, 4096}, {0, 4096}}, 0xffffffff, 0,
       {{0, 4096, 2}, {4096, 4096, 1}, {8192, 4096, 0}}, {REF_PRISTINE, REF_PRISTINE, REF_PRISTINE}},
      {"a part of a page in a hole", {{8192, 4096}, {100, 100}}, 0xffffffff, 0,
       {{0, 100, -1}, {100, 100, 1}, {200, 7992, -1}, {8192, 4096, 0}}, {REF_PRISTINE, REF_NORMAL}},
      {"truncated into a hole", {{0, 100}, {5000, 100}}, 3000, 3000, {{0, 100, 0}, {100, 2900, -1}},
       {REF_PRISTINE, REF_OBSOLETE}},
      {"truncated to 0", {{0, 4096}, {4096, 4096}}, 0, 0, {}, {REF_OBSOLETE, REF_OBSOLETE}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    model m;
    for (auto [ofs, size] : tc.add) {
      ASSERT_EQ(jffs2_add_full_dnode_to_inode(&m.c, &m.f, m.node(ofs, size)), 0);
    }
    if (tc.truncate != 0xffffffff) {
      EXPECT_EQ(jffs2_truncate_fragtree(&m.c, &m.f.fragtree, tc.truncate), tc.truncate_result);
    }
    size_t i = 0;
    for (jffs2_node_frag *fr = frag_first(&m.f.fragtree); fr; fr = frag_next(fr), i++) {
      ASSERT_LT(i, tc.want.size());
      EXPECT_EQ(fr->ofs, tc.want[i].ofs) << i;
      EXPECT_EQ(fr->size, tc.want[i].size) << i;
      EXPECT_EQ(fr->node, tc.want[i].node < 0 ? nullptr : m.fn[tc.want[i].node]) << i;
    }
    EXPECT_EQ(i, tc.want.size());
    // Obsolete nodes were freed with their fragments: look at the refs.
    jffs2_raw_node_ref *ref = m.jeb.first_node;
    for (size_t n = 0; n < tc.add.size(); n++, ref = ref_next(ref)) {
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref_flags(ref), tc.states[n]) << "node " << n;
    }
    EXPECT_EQ(m.jeb.used_size + m.jeb.dirty_size + m.jeb.wasted_size + m.jeb.free_size, 65536u);
  }
}

// ---- rtime -------------------------------------------------------------------

// A page of one byte value is 16 pairs of 255 repeats; a stream cut inside
// its last pair fails instead of reading past it; data it cannot shrink is
// refused.
TEST(Jffs2Rtime, EqualBytesCutPairsAndNoise) {
  std::vector<u8> in(4096, 0x5a), out(8192), back(4096);
  u32 srclen = 4096, dstlen = 8192;
  ASSERT_EQ(jffs2_rtime_compress(in.data(), out.data(), &srclen, &dstlen), 0);
  EXPECT_EQ(dstlen, 32u);
  EXPECT_EQ(srclen, 4096u);
  for (u32 i = 0; i < 32; i += 2) {
    EXPECT_EQ(out[i], 0x5a);
    EXPECT_EQ(out[i + 1], 255);
  }
  ASSERT_EQ(jffs2_rtime_decompress(out.data(), back.data(), 32, 4096), 0);
  EXPECT_EQ(back, in);
  EXPECT_EQ(jffs2_rtime_decompress(out.data(), back.data(), 31, 4096), -1);
  EXPECT_EQ(jffs2_rtime_decompress(out.data(), back.data(), 30, 4096), -1);
  u32 seed = 1;
  for (u8 &b : in) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<u8>(seed >> 16);
  }
  srclen = 4096;
  dstlen = 8192;
  EXPECT_EQ(jffs2_rtime_compress(in.data(), out.data(), &srclen, &dstlen), -1);
}

// ---- The write buffer ----------------------------------------------------------

// On 2048-byte pages, a first node of 100 bytes at block offset 12 leaves
// the buffer at the page start holding 112 bytes; a padding flush writes a
// padding node of 1936 bytes after it and counts them as wasted.
TEST(Jffs2Wbuf, PaddingNodeFillsThePage) {
  ram_setup(true, 131072, 8);
  mount m = mount_ram();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  EXPECT_EQ(jffs2_erase_pending_blocks(c, 0), 8);
  u32 len = 0;
  ASSERT_EQ(jffs2_reserve_space(c, 12 + 100, &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
  const u32 block = c->nextblock->offset;
  ASSERT_EQ(jffs2_prealloc_raw_node_refs(c, c->nextblock, 2), 0);
  // 12 bytes of something already obsolete, then the node.
  ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(c, block | REF_OBSOLETE, 12, nullptr)));
  // Any node does: one of 100 bytes of padding.
  std::vector<u8> node(100, 0);
  jffs2_unknown_node h{JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_PADDING, 100, 0};
  h.hdr_crc = jffs2_hdr_crc(h.magic, h.nodetype, h.totlen);
  memcpy(node.data(), &h, sizeof(h));
  kvec vec{node.data(), node.size()};
  size_t retlen = 0;
  ASSERT_EQ(jffs2_flash_writev(c, &vec, 1, block + 12, &retlen, 0), 0);
  EXPECT_EQ(retlen, 100u);
  EXPECT_EQ(c->wbuf_ofs, block);
  EXPECT_EQ(c->wbuf_len, 112u);
  ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(c, (block + 12) | REF_NORMAL, 100, nullptr)));
  const u32 wasted = c->wasted_size;
  ASSERT_EQ(jffs2_flush_wbuf_pad(c), 0);
  jffs2_complete_reservation(c);
  jffs2_unknown_node pad;
  memcpy(&pad, ram->data.data() + block + 112, sizeof(pad));
  EXPECT_EQ(pad.magic, JFFS2_MAGIC_BITMASK);
  EXPECT_EQ(pad.nodetype, JFFS2_NODETYPE_PADDING);
  EXPECT_EQ(pad.totlen, 1936u);
  EXPECT_EQ(pad.hdr_crc, jffs2_hdr_crc(pad.magic, pad.nodetype, pad.totlen));
  EXPECT_EQ(c->wasted_size - wasted, 1936u);
  EXPECT_EQ(memcmp(ram->data.data() + block + 12, node.data(), 100), 0);
  EXPECT_EQ(c->wbuf_len, 0u);
  unmount(m);
}

// A node of len bytes (a padding node: any node type moves alike) whose
// payload is fill.
std::vector<u8> node_of(u32 len, u8 fill) {
  std::vector<u8> node(len, fill);
  jffs2_unknown_node h{JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_PADDING, len, 0};
  h.hdr_crc = jffs2_hdr_crc(h.magic, h.nodetype, h.totlen);
  memcpy(node.data(), &h, sizeof(h));
  return node;
}

// Writes a node as the node writers do: reserve, write at the next free
// byte, record it; one retry after a failed write. The write's result.
int write_node(jffs2_sb_info *c, const std::vector<u8> &node, u32 *at) {
  for (int attempt = 0; attempt < 2; attempt++) {
    u32 len = 0;
    int ret = jffs2_reserve_space(c, static_cast<u32>(node.size()), &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE);
    if (ret)
      return ret;
    *at = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
    kvec vec{const_cast<u8 *>(node.data()), node.size()};
    size_t retlen = 0;
    ret = jffs2_flash_writev(c, &vec, 1, *at, &retlen, 0);
    if (!ret && retlen == node.size())
      ret = PTR_ERR_OR_ZERO(jffs2_add_physical_node_ref(c, *at | REF_NORMAL, PAD(node.size()), nullptr));
    jffs2_complete_reservation(c);
    if (!ret)
      return 0;
    EXPECT_EQ(retlen, 0u) << "a failed write counts nothing as written";
  }
  return -EIO;
}

// ---- Summaries and reservations ----------------------------------------------

// An empty NOR flash of four 64 KiB blocks, mounted with its blocks erased.
mount mount_empty_nor() {
  ram_setup(false, 65536, 4);
  host::reset_printk();
  mount m = mount_ram();
  EXPECT_EQ(m.ret, 0);
  if (!m.ret) {
    EXPECT_EQ(jffs2_erase_pending_blocks(m.c, 0), 4);
  }
  return m;
}

// A datum at the edge of an empty block's room (after the clean marker,
// before its summary: on NOR 65536 - 12 - 60, on NAND up to the last page):
// 1 to 3 bytes short of the room it fits, padded to exactly the room; 1 to
// 3 bytes past it, it does not. The reservation grants what the test says
// fits, and refuses the rest, so the collector never moves a datum into a
// block that cannot take it.
TEST(Jffs2Reserve, ADatumAtTheEdgeOfAnEmptyBlock) {
  const struct {
    const char *name;
    bool nand;
    u32 erase, room;
  } devices[] = {{"NOR", false, 65536, 65536 - 12 - 60}, {"NAND", true, 131072, 131072 - 2048}};
  for (const auto &dev : devices) {
    for (int delta = -3; delta <= 3; delta++) {
      const u32 totlen = dev.room + static_cast<u32>(delta);
      SCOPED_TRACE(std::string(dev.name) + " " + std::to_string(delta));
      ram_setup(dev.nand, dev.erase, 8);
      host::reset_printk();
      mount m = mount_ram();
      ASSERT_EQ(m.ret, 0);
      (void)jffs2_erase_pending_blocks(m.c, 0);
      const bool fits = delta <= 0;
      EXPECT_EQ(jffs2_fits_empty_block(m.c, totlen, JFFS2_SUMMARY_XATTR_SIZE), fits);
      u32 len = 0;
      mutex_lock(&m.c->alloc_sem);
      const int ret = jffs2_reserve_space_gc(m.c, totlen, &len, JFFS2_SUMMARY_XATTR_SIZE);
      mutex_unlock(&m.c->alloc_sem);
      EXPECT_EQ(ret, fits ? 0 : -ENOSPC);
      if (!ret) {
        EXPECT_GE(len, PAD(totlen)) << "a shorter grant";
      }
      unmount(m);
    }
  }
}

// With summaries on, a node that fits an empty block only without room for
// its summary entry (and the summary's frame, 40 bytes) gets ENOSPC, also
// as the first reservation of a mount, which opens the block; a grant is
// never shorter than asked. (An empty block has 65524 bytes after its
// clean marker.)
TEST(Jffs2Reserve, AGrantIsNeverShorterThanTheNode) {
  const struct {
    u32 minsize, sumsize;
    int ret;
  } cases[] = {
      {65524, JFFS2_SUMMARY_NOSUM_SIZE, 0},           // the whole block, no summary
      {65524, JFFS2_SUMMARY_INODE_SIZE, -ENOSPC},     // fits only without the summary
      {65524 - 60, JFFS2_SUMMARY_INODE_SIZE, 0},        // with its entry and the frame exactly
      {65524 - 56, JFFS2_SUMMARY_INODE_SIZE, -ENOSPC},
      {65000, JFFS2_SUMMARY_INODE_SIZE, 0},
      {65528, JFFS2_SUMMARY_NOSUM_SIZE, -ENOSPC},     // past the block
      {0x7FFFFFFC, JFFS2_SUMMARY_INODE_SIZE, -ENOSPC},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.minsize);
    mount m = mount_empty_nor();
    ASSERT_EQ(m.ret, 0);
    ASSERT_NE(m.c->summary, nullptr);
    u32 len = 0;
    mutex_lock(&m.c->alloc_sem);
    const int ret = jffs2_reserve_space_gc(m.c, tc.minsize, &len, tc.sumsize);
    mutex_unlock(&m.c->alloc_sem);
    EXPECT_EQ(ret, tc.ret);
    if (!ret) {
      EXPECT_GE(len, tc.minsize) << "a shorter grant";
    }
    unmount(m);
  }
}

// A data node of inode 5 holding 8 bytes at 0.
std::vector<u8> eight_byte_node() {
  static const u8 eight[] = "eightbyt";
  std::vector<u8> data(sizeof(jffs2_raw_inode) + 8);
  EXPECT_NE(jffs2_test_dnode(data.data(), data.size(), {5, 1, 0100644, 8, 0, 8, eight}), 0u);
  return data;
}

// A log on NAND (2048-byte pages) written for a while: data nodes of
// seeded sizes, the write buffer flushed with padding now and then (as
// sync does). A flush pads its page, so a block must keep room for its
// summary up to a page boundary: every block filled ends with its summary,
// and no summary is ever refused.
TEST(Jffs2Summary, ALogWithFlushesKeepsEveryBlocksSummary) {
  constexpr u32 ERASE = 131072, BLOCKS = 16;
  ram_setup(true, ERASE, BLOCKS);
  host::reset_printk();
  mount m = mount_ram();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  (void)jffs2_erase_pending_blocks(c, 0);
  ASSERT_GT(c->wbuf_pagesize, 0u);
  std::mt19937 rng(194);
  std::vector<u8> data(3000);
  for (u8 &b : data)
    b = static_cast<u8>(1 + rng() % 255);
  u32 version = 1, written = 0;
  std::set<u32> filled;
  while (written < 8 * ERASE) {
    const u32 dsize = 1 + rng() % static_cast<u32>(data.size());
    std::vector<u8> node(PAD(sizeof(jffs2_raw_inode) + dsize));
    ASSERT_NE(jffs2_test_dnode(node.data(), node.size(), {5, version++, 0100644, dsize, 0, dsize, data.data()}), 0u);
    u32 len = 0;
    ASSERT_EQ(jffs2_reserve_space(c, static_cast<u32>(node.size()), &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
    const u32 at = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
    kvec vec{node.data(), node.size()};
    size_t retlen = 0;
    ASSERT_EQ(jffs2_flash_writev(c, &vec, 1, at, &retlen, 0), 0);
    ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(c, at | REF_NORMAL, static_cast<u32>(node.size()), nullptr)));
    jffs2_complete_reservation(c);
    filled.insert(at / ERASE);
    written += static_cast<u32>(node.size());
    if (!(rng() % 3)) {
      mutex_lock(&c->alloc_sem);
      ASSERT_EQ(jffs2_flush_wbuf_pad(c), 0);
      mutex_unlock(&c->alloc_sem);
    }
  }
  const u32 open_block = c->nextblock->offset / ERASE;
  EXPECT_EQ(strstr(host::printk_messages.text, "Summary too big"), nullptr) << host::printk_messages.text;
  EXPECT_EQ(strstr(host::printk_messages.text, "Not enough space for summary"), nullptr) << host::printk_messages.text;
  u32 closed = 0;
  for (const u32 b : filled) {
    if (b == open_block)
      continue;
    closed++;
    jffs2_sum_marker sm;
    memcpy(&sm, ram->data.data() + (b + 1) * ERASE - sizeof(sm), sizeof(sm));
    EXPECT_EQ(sm.magic, JFFS2_SUM_MAGIC) << "block " << b << " has no summary";
  }
  EXPECT_GE(closed, 7u);
  unmount(m);
}

// A block that a node without summary entry (padding) filled to 8 bytes
// of its end, after a node with one: the summary cannot be written, and
// that is what the warning says, with the negative pad; the next node goes
// to a new block.
TEST(Jffs2Summary, NoRoomForTheSummaryIsToldAsSuch) {
  mount m = mount_empty_nor();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  const std::vector<u8> data = eight_byte_node();
  u32 at = 0;
  auto write = [&](const std::vector<u8> &node, u32 sumsize) {
    u32 len = 0;
    ASSERT_EQ(jffs2_reserve_space(c, static_cast<u32>(node.size()), &len, ALLOC_NORMAL, sumsize), 0);
    at = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
    kvec vec{const_cast<u8 *>(node.data()), node.size()};
    size_t retlen = 0;
    ASSERT_EQ(jffs2_flash_writev(c, &vec, 1, at, &retlen, 0), 0);
    ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(c, at | REF_NORMAL, PAD(node.size()), nullptr)));
    jffs2_complete_reservation(c);
  };
  write(data, JFFS2_SUMMARY_INODE_SIZE);
  const u32 block = at / c->sector_size;
  write(node_of(c->nextblock->free_size - 8, 0), JFFS2_SUMMARY_NOSUM_SIZE);
  const int padsize = 8 - static_cast<int>(sizeof(jffs2_raw_summary) + c->summary->sum_size + 8);
  ASSERT_LT(padsize, 0);
  write(data, JFFS2_SUMMARY_INODE_SIZE);
  EXPECT_NE(at / c->sector_size, block);
  const std::string want = "Not enough space for summary, padsize = " + std::to_string(padsize);
  EXPECT_NE(strstr(host::printk_messages.text, want.c_str()), nullptr) << host::printk_messages.text;
  EXPECT_EQ(strstr(host::printk_messages.text, "Summary too big"), nullptr);
  unmount(m);
}

// A node the summary cannot describe (an unknown kind, to be copied as it
// is) turns the block's summary off: the block is closed without one and
// scanned node by node at the next mount, which finds the node again.
TEST(Jffs2Summary, ANodeItCannotDescribeIsFoundAgain) {
  mount m = mount_empty_nor();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  const std::vector<u8> data = eight_byte_node();
  std::vector<u8> unknown = node_of(200, 0x5A);
  auto *h = reinterpret_cast<jffs2_unknown_node *>(unknown.data());
  h->nodetype = JFFS2_FEATURE_RWCOMPAT_COPY | JFFS2_NODE_ACCURATE | 0x0A;
  h->hdr_crc = jffs2_hdr_crc(h->magic, h->nodetype, h->totlen);
  // Padding fills the block far enough for a summary to be written when it
  // is closed.
  const std::vector<u8> padding = node_of(40000, 0);
  u32 at[3];
  const std::vector<u8> *nodes[] = {&data, &unknown, &padding};
  for (int i = 0; i < 3; i++) {
    u32 len = 0;
    ASSERT_EQ(jffs2_reserve_space(c, static_cast<u32>(nodes[i]->size()), &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE),
              0);
    at[i] = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
    kvec vec{const_cast<u8 *>(nodes[i]->data()), nodes[i]->size()};
    size_t retlen = 0;
    ASSERT_EQ(jffs2_flash_writev(c, &vec, 1, at[i], &retlen, 0), 0);
    const u32 state = i == 2 ? REF_OBSOLETE : REF_PRISTINE;
    ASSERT_FALSE(IS_ERR(jffs2_add_physical_node_ref(c, at[i] | state, PAD(nodes[i]->size()), nullptr)));
    jffs2_complete_reservation(c);
  }
  const u32 block = at[0] / c->sector_size;
  // A node the rest of the block cannot hold closes it.
  u32 len = 0;
  ASSERT_EQ(jffs2_reserve_space(c, 65300, &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
  ASSERT_NE(c->nextblock->offset / c->sector_size, block);
  jffs2_complete_reservation(c);
  unmount(m);

  m = mount_ram();
  ASSERT_EQ(m.ret, 0);
  bool found = false;
  for (jffs2_raw_node_ref *r = m.c->blocks[block].first_node; r; r = ref_next(r))
    found |= ref_offset(r) == at[1] && !ref_obsolete(r);
  EXPECT_TRUE(found) << "the node of unknown kind at " << at[1];
  EXPECT_NE(jffs2_get_ino_cache(m.c, 5), nullptr);
  unmount(m);
}

class Jffs2Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ram_setup(true, 131072, 8);
    m_ = mount_ram();
    ASSERT_EQ(m_.ret, 0);
    c_ = m_.c;
    ASSERT_EQ(jffs2_erase_pending_blocks(c_, 0), 8);
    ram->programs = 0;
  }
  void TearDown() override { unmount(m_); }
  mount m_;
  jffs2_sb_info *c_ = nullptr;
};

// The first page fails while the third node fills it: the two nodes it held
// move to a new block, the writer writes the third after them, and nothing
// is lost; the old block, holding nothing valid now, waits for its erase.
TEST_F(Jffs2Recovery, AFailedPageMovesItsNodes) {
  const std::vector<u8> nodes[] = {node_of(1000, 0xA1), node_of(1000, 0xB2), node_of(1000, 0xC3)};
  u32 at[3];
  ASSERT_EQ(write_node(c_, nodes[0], &at[0]), 0);
  ASSERT_EQ(write_node(c_, nodes[1], &at[1]), 0);
  const u32 old_block = at[0] / c_->sector_size;
  ram->fail_at = ram->programs + 1;
  ASSERT_EQ(write_node(c_, nodes[2], &at[2]), 0);
  EXPECT_EQ(ram->programs, ram->fail_at + 1) << "the new block's first page";
  mutex_lock(&c_->alloc_sem);
  ASSERT_EQ(jffs2_flush_wbuf_pad(c_), 0);
  mutex_unlock(&c_->alloc_sem);

  jffs2_eraseblock *nb = c_->nextblock;
  ASSERT_NE(nb, nullptr);
  ASSERT_NE(nb->offset / c_->sector_size, old_block);
  EXPECT_EQ(at[2], nb->offset + 2000);
  // The new block holds the moved nodes and the third, each recorded once.
  int refs = 0;
  for (jffs2_raw_node_ref *r = nb->first_node; r; r = ref_next(r)) {
    if (ref_obsolete(r))
      continue;
    ASSERT_LT(refs, 3);
    EXPECT_EQ(ref_offset(r), nb->offset + 1000u * refs);
    EXPECT_EQ(memcmp(ram->data.data() + ref_offset(r), nodes[refs].data(), 1000), 0) << refs;
    refs++;
  }
  EXPECT_EQ(refs, 3);
  // The old block is left with obsolete nodes only, waiting for its erase.
  jffs2_eraseblock *ob = &c_->blocks[old_block];
  EXPECT_EQ(ob->used_size, 0u);
  bool pending = false;
  jffs2_eraseblock *b;
  list_for_each_entry(b, &c_->erase_pending_list, list) pending |= b == ob;
  EXPECT_TRUE(pending);
  EXPECT_FALSE(c_->flags & JFFS2_SB_FLAG_WRITE_ERRORS);
  EXPECT_EQ(c_->used_size + c_->dirty_size + c_->wasted_size + c_->free_size + c_->erasing_size +
                c_->unchecked_size,
            c_->flash_size);
}

// A device failing every program from some point on: the writer's retry
// fails as well, and instead of refiling block after block the mount stops
// writing: reservations and flushes fail with EIO at once.
TEST_F(Jffs2Recovery, ADeviceFailingEveryWriteStopsWriting) {
  const std::vector<u8> first = node_of(1500, 0xA1), second = node_of(1500, 0xB2);
  u32 at;
  ASSERT_EQ(write_node(c_, first, &at), 0);
  ram->fail_at = ram->programs + 1;
  ram->fail_later = true;
  EXPECT_EQ(write_node(c_, second, &at), -EIO);
  EXPECT_TRUE(c_->flags & JFFS2_SB_FLAG_WRITE_ERRORS);
  EXPECT_TRUE(c_->flags & JFFS2_SB_FLAG_RO);
  const int programs = ram->programs;
  EXPECT_LE(programs - ram->fail_at, 2) << "one page and the page of moved nodes";
  EXPECT_EQ(write_node(c_, second, &at), -EIO);
  mutex_lock(&c_->alloc_sem);
  EXPECT_EQ(jffs2_flush_wbuf_pad(c_), -EIO) << "the buffered data is lost, not written";
  mutex_unlock(&c_->alloc_sem);
  EXPECT_EQ(ram->programs, programs);
  EXPECT_FALSE(jffs2_thread_should_wake(c_));
}

}  // namespace
}  // namespace zavik

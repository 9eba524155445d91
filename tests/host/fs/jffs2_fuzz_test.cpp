// Seeded hostile JFFS2 images: a mkfs.jffs2 image with nodes added whose
// CRCs are right and whose ids, lengths, versions, sequence numbers, datum
// ids and inode numbers are random, each mounted, walked, written to (an
// attribute on the root: a datum and a reference node) and mounted again
// by the host harness. Checked: no program runs past its erase block, every
// node the mount links lies inside its block, the walk ends with memory
// back where it started, a new inode takes no number a cache or an entry
// holds, and attributes read as last set after the new mount.
//
// ZAVIK_FLASH_FUZZ_SEEDS sets the number of images (default: a short run).
// A failure or a crash names its seed; ZAVIK_FLASH_FUZZ_FIRST=N starts
// there, ZAVIK_FLASH_FUZZ_LOG=1 adds the failing image's kernel log and
// ZAVIK_FLASH_FUZZ_PASSES=N bounds the collection passes (300) to find the
// pass a fault comes from.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/crc32.h>
#include <zavik/jiffies.h>
#include <zavik/kthread.h>
#include <zavik/pagemap.h>
#include <zavik/sched/signal.h>
#include <zavik/signal.h>
#include <zavik/string.h>

#include "../../../fs/jffs2/nodelist.h"
#include "../../kernel/jffs2_dirent.h"
#include "jffs2_harness.h"

namespace zavik {

// The collector runs here without its VFS face and thread: a node of an
// inode that is not pristine needs the inode, which iget cannot give, so a
// pass on one fails with EIO. Pristine copies, attribute data and
// references, nodes without owner, erases and the checking of inodes run
// as on the board. The thread's services are never called.
inode *jffs2_iget(super_block *, unsigned long) { return ERR_PTR<inode>(-EIO); }
bool is_bad_inode(const inode *) { return false; }
int jffs2_encode_dev(u8 *, dev_t) { return 0; }
page *read_cache_page(address_space *, pgoff_t, int (*)(void *, page *), void *) {
  return ERR_PTR<page>(-EIO);
}
void complete(completion *) {}
void complete_and_exit(completion *, long) { abort(); }
int dequeue_signal(task_struct *, sigset_t *, siginfo *) { return 0; }
void kernel_sigaction(int, unsigned long) {}
task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...) {
  return ERR_PTR<task_struct>(-ENOMEM);
}
bool kthread_should_stop() { return true; }
long schedule_timeout(long timeout) { return timeout; }
void set_user_nice(task_struct *, long) {}
int sigprocmask(int, sigset_t *, sigset_t *) { return 0; }
void wait_for_completion(completion *) {}

namespace {

constexpr u32 BLOCK = 65536, BLOCKS = 8;

u32 env_u32(const char *name, u32 fallback) {
  const char *v = getenv(name);
  return v && *v ? static_cast<u32>(strtoul(v, nullptr, 0)) : fallback;
}

// The base: mkfs.jffs2 (host order, 64 KiB blocks) of a root with two
// files and a directory holding one, made once.
const std::vector<u8> &base_image() {
  static std::vector<u8> img = [] {
    char dir[] = "/tmp/jffs2-fuzz-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir, out = root + ".img";
    EXPECT_EQ(system(("echo a > " + root + "/a && echo bb > " + root + "/b && mkdir " + root + "/d && echo f > " +
                      root + "/d/f")
                         .c_str()),
              0);
    const std::string cmd = std::string(MKFS_JFFS2) + " -l -e 64KiB -x zlib -x lzo -r " + root + " -o " + out;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::vector<u8> data;
    FILE *f = fopen(out.c_str(), "rb");
    for (int ch; f && (ch = fgetc(f)) != EOF;)
      data.push_back(static_cast<u8>(ch));
    if (f)
      fclose(f);
    EXPECT_EQ(system(("rm -rf " + root + " " + out).c_str()), 0);
    return data;
  }();
  return img;
}

// Random fields, with the values at the edges drawn often.
struct draw {
  std::mt19937 rng;
  explicit draw(u32 seed) : rng(seed) {}
  u32 below(u32 n) { return static_cast<u32>(rng() % n); }
  u32 any() { return static_cast<u32>(rng()); }
  u32 number(u32 near) {
    switch (below(8)) {
      case 0: return 0;
      case 1: return 0xFFFFFFFF - below(4);
      case 2: return any();
      default: return near + below(6);
    }
  }
  u32 ino() { return number(1); }
  u32 version() { return below(4) ? 1 + below(20) : number(0); }
};

// Blocks in use: kmalloc's and the file system's object caches'.
long live_blocks() {
  static const char *const CACHES[] = {"jffs2_full_dnode",  "jffs2_raw_dirent",  "jffs2_raw_inode",
                                       "jffs2_tmp_dnode",   "jffs2_refblock",    "jffs2_node_frag",
                                       "jffs2_inode_cache", "jffs2_xattr_datum", "jffs2_xattr_ref"};
  long n = host::kmalloc_live();
  for (const char *name : CACHES)
    n += host::kmem_cache_live(host::kmem_cache_by_name(name));
  return n;
}

void append(std::vector<u8> &out, const void *p, size_t n) {
  const u8 *b = static_cast<const u8 *>(p);
  out.insert(out.end(), b, b + n);
  out.resize(PAD(static_cast<u32>(out.size())), 0xFF);
}

// A header whose totlen may lie: right CRC, any length.
void set_header(jffs2_unknown_node *h, u16 type, u32 totlen) {
  h->magic = JFFS2_MAGIC_BITMASK;
  h->nodetype = type;
  h->totlen = totlen;
  h->hdr_crc = jffs2_hdr_crc(h->magic, h->nodetype, h->totlen);
}

std::vector<u8> random_node(draw &d) {
  std::vector<u8> out;
  u8 payload[4096];
  for (u8 &b : payload)
    b = static_cast<u8>(d.any());
  switch (d.below(5)) {
    case 0: {  // a data node
      jffs2_raw_inode ri{};
      const bool hole = !d.below(4);
      const u32 dsize = d.below(3) ? d.below(4097) : d.number(0);
      const u32 csize = hole ? 0 : (dsize <= 4096 ? dsize : d.below(4097));
      u32 totlen = sizeof(ri) + csize;
      if (!d.below(10))
        totlen = d.below(2) ? d.any() : d.below(2 * BLOCK);
      set_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, totlen);
      ri.ino = d.ino();
      ri.version = d.version();
      ri.mode = d.below(4) ? 0100644 : (d.below(2) ? 040755 : d.any());
      ri.isize = d.below(2) ? dsize : d.number(0);
      ri.offset = d.below(2) ? d.below(4) * 4096 : d.number(0);
      ri.csize = csize;
      ri.dsize = dsize;
      ri.compr = hole ? JFFS2_COMPR_ZERO : JFFS2_COMPR_NONE;
      ri.data_crc = crc32_le(0, payload, csize);
      ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
      out.assign(reinterpret_cast<u8 *>(&ri), reinterpret_cast<u8 *>(&ri) + sizeof(ri));
      out.insert(out.end(), payload, payload + csize);
      break;
    }
    case 1: {  // a directory entry
      char name[32];
      const u32 len = 1 + d.below(12);
      for (u32 i = 0; i < len; i++)
        name[i] = static_cast<char>('a' + d.below(4));
      name[len] = 0;
      u8 buf[sizeof(jffs2_raw_dirent) + 32];
      const u32 n = jffs2_test_dirent(buf, sizeof(buf), d.ino(), d.below(5) ? d.ino() : 0, d.version(), name);
      auto *rd = reinterpret_cast<jffs2_raw_dirent *>(buf);
      if (!d.below(3))
        rd->type = 4;  // a directory
      if (!d.below(10))
        set_header(reinterpret_cast<jffs2_unknown_node *>(rd), JFFS2_NODETYPE_DIRENT, d.below(2 * BLOCK));
      rd->node_crc = crc32_le(0, rd, sizeof(*rd) - 8);
      out.assign(buf, buf + n);
      break;
    }
    case 2: {  // an attribute datum, of any size up to a whole block
      jffs2_raw_xattr rx{};
      char name[8];
      snprintf(name, sizeof(name), "n%u", d.below(4));
      const u32 name_len = static_cast<u32>(strlen(name));
      const u32 value_len = d.below(4) ? d.below(64) : BLOCK - 32 - name_len - 1 - d.below(200);
      std::vector<u8> data(name_len + 1 + value_len);
      memcpy(data.data(), name, name_len + 1);
      for (u32 i = 0; i < value_len; i++)
        data[name_len + 1 + i] = static_cast<u8>('A' + (i + value_len) % 26);
      u32 totlen = PAD(sizeof(rx) + static_cast<u32>(data.size()));
      if (!d.below(10))
        totlen = d.below(2 * BLOCK);
      set_header(reinterpret_cast<jffs2_unknown_node *>(&rx), JFFS2_NODETYPE_XATTR, totlen);
      rx.xid = d.number(1);
      rx.version = d.version();
      rx.xprefix = d.below(6) ? JFFS2_XPREFIX_USER : static_cast<u8>(d.any());
      rx.name_len = static_cast<u8>(name_len);
      rx.value_len = static_cast<u16>(value_len);
      rx.data_crc = crc32_le(0, data.data(), static_cast<u32>(data.size()));
      rx.node_crc = crc32_le(0, &rx, sizeof(rx) - 4);
      out.assign(reinterpret_cast<u8 *>(&rx), reinterpret_cast<u8 *>(&rx) + sizeof(rx));
      out.insert(out.end(), data.begin(), data.end());
      break;
    }
    case 3: {  // an attribute reference
      jffs2_raw_xref rr{};
      set_header(reinterpret_cast<jffs2_unknown_node *>(&rr), JFFS2_NODETYPE_XREF,
                 d.below(10) ? sizeof(rr) : d.below(2 * BLOCK));
      rr.ino = d.ino();
      rr.xid = d.number(1);
      rr.xseqno = d.below(3) ? 2 * (1 + d.below(20)) + d.below(2) : d.number(0xFFFFFFF0);
      rr.node_crc = crc32_le(0, &rr, sizeof(rr) - 4);
      out.assign(reinterpret_cast<u8 *>(&rr), reinterpret_cast<u8 *>(&rr) + sizeof(rr));
      break;
    }
    default: {  // a node of another kind, any compatibility class
      jffs2_unknown_node h{};
      const u32 len = sizeof(h) + d.below(256);
      // Mostly kinds to drop or copy; now and then one that refuses a
      // writable mount.
      const u32 cls = d.below(16) ? d.below(2) : 2 + d.below(2);
      set_header(&h, static_cast<u16>(0x2000 | (cls << 14) | (10 + d.below(6))), len);
      out.assign(reinterpret_cast<u8 *>(&h), reinterpret_cast<u8 *>(&h) + sizeof(h));
      out.insert(out.end(), payload, payload + (len - sizeof(h)));
      break;
    }
  }
  return out;
}

// The base image in block 0, the random nodes packed into blocks 1 to 4
// (a node that does not fit the rest of a block goes to the next one).
std::vector<u8> random_image(draw &d) {
  std::vector<u8> img = base_image();
  img.resize(BLOCK, 0xFF);
  const u32 nodes = 1 + d.below(40);
  for (u32 i = 0; i < nodes && img.size() < 5 * BLOCK; i++) {
    const std::vector<u8> node = random_node(d);
    const u32 room = BLOCK - static_cast<u32>(img.size()) % BLOCK;
    if (node.size() > room)
      img.resize(img.size() + room, 0xFF);
    if (img.size() + node.size() > 5 * BLOCK)
      break;
    append(img, node.data(), node.size());
  }
  return img;
}

struct fake_sb {
  super_block sb{};
};

// An inode read as the VFS would have it, for the attribute calls.
struct live_inode {
  jffs2_inode_info f{};
  bool ok = false;
  live_inode(jffs2_sb_info *c, super_block *sb, u32 ino) {
    mutex_init(&f.sem);
    f.fragtree = RB_ROOT;
    f.vfs_inode.i_sb = sb;
    jffs2_raw_inode latest;
    ok = !jffs2_do_read_inode(c, &f, ino, &latest);
  }
  // As the VFS ends an inode, read or not: cleared, and the symbolic link's
  // target freed with it.
  void drop(jffs2_sb_info *c) {
    jffs2_do_clear_inode(c, &f);
    kfree(f.target);
    f.target = nullptr;
    ok = false;
  }
};

// The tree from the root, each directory read once (a loop of entries
// ends there): the numbers the live entries name.
void walk(jffs2_sb_info *c, std::set<u32> *named, const std::string &why) {
  std::vector<u32> todo = {1};
  std::set<u32> seen;
  while (!todo.empty()) {
    const u32 dir = todo.back();
    todo.pop_back();
    if (!seen.insert(dir).second)
      continue;
    jffs2_inode_info f{};
    mutex_init(&f.sem);
    f.fragtree = RB_ROOT;
    jffs2_raw_inode latest;
    if (jffs2_do_read_inode(c, &f, dir, &latest)) {
      // A failed read leaves the rest to the inode's end, as on the board.
      jffs2_do_clear_inode(c, &f);
      kfree(f.target);
      continue;
    }
    std::map<std::string, std::pair<u32, u32>> names;  // name: version, inode
    u32 entries = 0;
    for (jffs2_full_dirent *fd = f.dents; fd; fd = fd->next) {
      ASSERT_LT(++entries, 100000u) << why << ": the entry list of " << dir << " does not end";
      auto &slot = names[reinterpret_cast<const char *>(fd->name)];
      if (fd->version >= slot.first)
        slot = {fd->version, fd->ino};
      if (fd->ino && fd->type == 4)
        todo.push_back(fd->ino);
    }
    for (const auto &[name, vi] : names) {
      if (vi.second)
        named->insert(vi.second);
    }
    jffs2_do_clear_inode(c, &f);
    kfree(f.target);
  }
}

// Every node linked on a block lies inside it, and each block's sizes add
// up to the block.
void blocks_whole(jffs2_sb_info *c, const std::string &why) {
  for (u32 i = 0; i < c->nr_blocks; i++) {
    jffs2_eraseblock *jeb = &c->blocks[i];
    EXPECT_EQ(jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size + jeb->unchecked_size, BLOCK)
        << why << ": block " << i;
    for (jffs2_raw_node_ref *ref = jeb->first_node; ref; ref = ref_next(ref)) {
      const u32 ofs = ref_offset(ref);
      EXPECT_EQ(ofs / BLOCK, i) << why;
      EXPECT_LE(ofs % BLOCK + ref_totlen(c, jeb, ref), BLOCK) << why << ": node at " << ofs;
    }
  }
}

struct tally {
  u32 images, mounted, set;
} counted;

void one_image(u32 seed) {
  counted.images++;
  const std::string why = "seed " + std::to_string(seed);
  draw d(seed);
  const std::vector<u8> img = random_image(d);
  ram_setup(false, BLOCK, BLOCKS);
  memcpy(ram->data.data(), img.data(), img.size());
  host::reset_printk();
  const long live = live_blocks();
  mount m = mount_ram();
  if (m.ret) {
    unmount(m);
    EXPECT_EQ(live_blocks(), live) << why;
    return;
  }
  jffs2_sb_info *c = m.c;
  counted.mounted++;
  EXPECT_EQ(ram->programs, 0) << why << ": the mount wrote";
  blocks_whole(c, why + " after the mount");
  std::set<u32> named;
  const long before_walk = live_blocks();
  walk(c, &named, why);
  EXPECT_EQ(live_blocks(), before_walk) << why << ": the walk kept memory";

  // New inode numbers: none a cache holds or a live entry names.
  for (int i = 0; i < 3; i++) {
    const u32 ino = jffs2_new_ino(c);
    if (!ino)
      break;
    EXPECT_EQ(jffs2_get_ino_cache(c, ino), nullptr) << why << ": new inode " << ino;
    EXPECT_EQ(named.count(ino), 0u) << why << ": new inode " << ino << " is named by an entry";
    c->highest_ino = ino;
  }

  // An attribute on the root, and what the root held before.
  fake_sb sb;
  sb.sb.s_fs_info = c;
  live_inode root(c, &sb.sb, 1);
  std::map<std::string, std::string> held;
  int set = -1;
  char value[64];
  snprintf(value, sizeof(value), "v%u", seed);
  if (root.ok) {
    for (u32 n = 0; n < 4; n++) {
      const std::string name = "n" + std::to_string(n);
      static char buf[65536];
      const int len = do_jffs2_getxattr(&root.f.vfs_inode, JFFS2_XPREFIX_USER, name.c_str(), buf, sizeof(buf));
      if (len >= 0)
        held[name] = std::string(buf, static_cast<size_t>(len));
    }
    set = do_jffs2_setxattr(&root.f.vfs_inode, JFFS2_XPREFIX_USER, "fz", value, strlen(value), 0);
    EXPECT_TRUE(set == 0 || set == -ENOSPC) << why << ": setxattr " << set;
    counted.set += !set;
  }
  root.drop(c);

  // Collection passes at random ticks (which choose the block's list) until
  // one has nothing left or fails.
  const u32 passes = env_u32("ZAVIK_FLASH_FUZZ_PASSES", 300);
  for (u32 i = 0; i < passes; i++) {
    jiffies = d.any();
    if (jffs2_garbage_collect_pass(c))
      break;
  }
  blocks_whole(c, why + " after collection");
  EXPECT_EQ(ram->crossings, 0) << why << ": a program ran past its block";
  unmount(m);

  m = mount_ram();
  ASSERT_EQ(m.ret, 0) << why << ": the mount after the writes";
  c = m.c;
  blocks_whole(c, why + " after the writes");
  sb.sb.s_fs_info = c;
  live_inode again(c, &sb.sb, 1);
  if (set == 0 && again.ok) {
    char got[64] = {};
    EXPECT_EQ(do_jffs2_getxattr(&again.f.vfs_inode, JFFS2_XPREFIX_USER, "fz", got, sizeof(got) - 1),
              static_cast<int>(strlen(value)))
        << why;
    EXPECT_STREQ(got, value) << why;
  }
  if (again.ok) {
    for (const auto &[name, v] : held) {
      static char buf[65536];
      const int len = do_jffs2_getxattr(&again.f.vfs_inode, JFFS2_XPREFIX_USER, name.c_str(), buf, sizeof(buf));
      EXPECT_EQ(len, static_cast<int>(v.size())) << why << ": user." << name << " after the new mount";
      if (len == static_cast<int>(v.size())) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), v) << why << ": user." << name;
      }
    }
  }
  again.drop(c);
  EXPECT_EQ(ram->crossings, 0) << why;
  unmount(m);
  EXPECT_EQ(live_blocks(), live) << why << ": memory kept after the unmount";
}

// A crash (a failed check of the kernel code stops the process, or a
// sanitizer's report ends it) or a hang (an image taking 20 s) names its
// seed too.
volatile sig_atomic_t current_seed;

void say_seed() {
  char msg[96];
  const int n = snprintf(msg, sizeof(msg), "jffs2 flash fuzz: seed %u crashed or hung (ZAVIK_FLASH_FUZZ_FIRST=%u)\n",
                         static_cast<u32>(current_seed), static_cast<u32>(current_seed));
  (void)!write(2, msg, static_cast<size_t>(n));
}

void crashed(int sig) {
  say_seed();
  _exit(128 + sig);
}

}  // namespace
}  // namespace zavik

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace zavik {
namespace {

// Every block of a 16-block flash holds a node too big to move (one of an
// unknown kind, copied only whole, that no block could take beside a
// summary entry) and enough dirt that a writer asks for collection: the
// writer's reservation fails with ENOSPC after one pass per block, and
// nothing is written.
TEST(Jffs2Collector, AWriterGivesUpAfterOnePassPerBlock) {
  constexpr u32 NODE = 40000, N = 16;
  ram_setup(false, BLOCK, N);
  for (u32 b = 0; b < N; b++) {
    u8 *blk = ram->data.data() + b * BLOCK;
    set_header(reinterpret_cast<jffs2_unknown_node *>(blk),
               JFFS2_FEATURE_RWCOMPAT_COPY | JFFS2_NODE_ACCURATE | 0x0A, NODE);
    memset(blk + sizeof(jffs2_unknown_node), 0x5A, NODE - sizeof(jffs2_unknown_node));
    set_header(reinterpret_cast<jffs2_unknown_node *>(blk + NODE), JFFS2_NODETYPE_PADDING, BLOCK - NODE);
  }
  host::reset_printk();
  mount m = mount_ram();
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  ASSERT_EQ(c->nr_free_blocks, 0u);
  ASSERT_GE(c->dirty_size, c->nospc_dirty_size) << "dirt enough for a writer to ask for collection";
  // The writer's loop asks whether a signal is pending: the one task needs
  // its thread flags.
  static thread_info ti{};
  void *stack = current->stack;
  current->stack = &ti;
  alarm(20);  // a writer that never gives up ends the test
  u32 len = 0;
  EXPECT_EQ(jffs2_reserve_space(c, 196, &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), -ENOSPC);
  alarm(0);
  current->stack = stack;
  EXPECT_EQ(c->gc_blocks_left, N) << "passes over blocks whose node stays";
  EXPECT_EQ(ram->programs, 0);
  unmount(m);
}

// Seeds whose images found a fault, run in every run whatever the range.
const struct {
  u32 seed;
  const char *found;
} FOUND[] = {
    {5, "the collector's copy of a node of unknown kind stopped the kernel in the summary"},
    {9, "a failed read of an inode being checked took its lock a second time"},
    {43, "the checking walk wrapped past inode 0xFFFFFFFF onto unlinked inodes for ever"},
    {73, "a directory of entries only, left unchecked, stopped the kernel when collected"},
    {144, "the root lost its link count, and its attributes, beside a directory named twice"},
    {511, "a datum filling its block was moved into a block with a clean marker, across its end"},
    {16001, "a hole past the largest offset wrapped the fragment tree"},
    {52583, "a datum at version 0xFFFFFFFF moved with version 0, and an older datum of its id took its place"},
};

bool run_seed(u32 seed) {
  current_seed = static_cast<sig_atomic_t>(seed);
  alarm(20);
  one_image(seed);
  alarm(0);
  if (!::testing::Test::HasFailure())
    return true;
  if (getenv("ZAVIK_FLASH_FUZZ_LOG"))
    fprintf(stderr, "%s\n", host::printk_messages.text);
  fprintf(stderr, "jffs2 flash fuzz: seed %u failed (ZAVIK_FLASH_FUZZ_FIRST=%u ZAVIK_FLASH_FUZZ_SEEDS=1)\n", seed, seed);
  return false;
}

TEST(Jffs2FlashFuzz, SeededImages) {
  ::signal(SIGABRT, crashed);
  ::signal(SIGSEGV, crashed);
  ::signal(SIGALRM, crashed);
  if (__sanitizer_set_death_callback)
    __sanitizer_set_death_callback(say_seed);
  const u32 first = env_u32("ZAVIK_FLASH_FUZZ_FIRST", 1);
  const u32 seeds = env_u32("ZAVIK_FLASH_FUZZ_SEEDS", 1000);
  for (const auto &f : FOUND) {
    if (!run_seed(f.seed)) {
      fprintf(stderr, "jffs2 flash fuzz: seed %u once found: %s\n", f.seed, f.found);
      return;
    }
  }
  for (u32 seed = first; seed < first + seeds; seed++) {
    if (!run_seed(seed))
      return;
  }
  printf("jffs2 flash fuzz: %u images from seed %u, %u mounted, %u took the new attribute\n", counted.images, first,
         counted.mounted, counted.set);
}

}  // namespace
}  // namespace zavik

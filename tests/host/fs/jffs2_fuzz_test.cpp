// Seeded hostile JFFS2 images: a mkfs.jffs2 image with nodes added whose
// CRCs are right and whose ids, lengths, versions, offsets, sizes, sequence
// numbers, datum ids and inode numbers are random, each taken through the
// file system's whole path by the host harness: mounted, walked, its files
// read, one written to, an attribute set on the root, collected, its files
// read again and mounted again. Checked: no program runs past its erase
// block, every node the mount links lies inside its block, the walk ends
// with memory back where it started, a new inode takes no number a cache or
// an entry holds, every file holds what was read and written, after the
// collection and after the new mount, and attributes read as last set.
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

#include <functional>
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

// The collector runs here without its thread, over inodes this harness
// keeps in memory as the VFS would: iget reads one (or finds it held),
// iput clears it after the last hold, and a page is read through the inode
// reader. The thread's services are never called.
namespace {
struct held_inode {
  jffs2_inode_info *f;
  int holds;
};
std::map<u32, held_inode> in_memory;
const address_space_operations harness_aops{};
}  // namespace

inode *ilookup(super_block *, unsigned long ino) {
  auto it = in_memory.find(static_cast<u32>(ino));
  if (it == in_memory.end())
    return nullptr;
  it->second.holds++;
  return &it->second.f->vfs_inode;
}

inode *jffs2_iget(super_block *sb, unsigned long ino) {
  if (inode *in = ilookup(sb, ino))
    return in;
  auto *c = static_cast<jffs2_sb_info *>(sb->s_fs_info);
  auto *f = static_cast<jffs2_inode_info *>(kzalloc(sizeof(jffs2_inode_info), GFP_KERNEL));
  if (!f)
    return ERR_PTR<inode>(-ENOMEM);
  mutex_init(&f->sem);
  f->fragtree = RB_ROOT;
  inode *in = &f->vfs_inode;
  in->i_sb = sb;
  in->i_ino = ino;
  in->i_mapping = &in->i_data;
  in->i_data.host = in;
  in->i_data.a_ops = &harness_aops;
  jffs2_raw_inode latest;
  const int ret = jffs2_do_read_inode(c, f, static_cast<u32>(ino), &latest);
  if (ret) {
    jffs2_do_clear_inode(c, f);
    kfree(f->target);
    kfree(f);
    return ERR_PTR<inode>(ret);
  }
  in->i_mode = static_cast<umode_t>(latest.mode);
  in->i_uid = latest.uid;
  in->i_gid = latest.gid;
  in->i_size = latest.isize;
  in->i_atime = {static_cast<s64>(latest.atime), 0};
  in->i_mtime = {static_cast<s64>(latest.mtime), 0};
  in->i_ctime = {static_cast<s64>(latest.ctime), 0};
  in_memory[static_cast<u32>(ino)] = {f, 1};
  return in;
}

void iput(inode *in) {
  auto it = in_memory.find(static_cast<u32>(in->i_ino));
  if (it == in_memory.end()) {
    ADD_FAILURE() << "iput of inode " << in->i_ino << ", not in memory";
    return;
  }
  if (--it->second.holds)
    return;
  jffs2_inode_info *f = it->second.f;
  in_memory.erase(it);
  jffs2_do_clear_inode(static_cast<jffs2_sb_info *>(in->i_sb->s_fs_info), f);
  kfree(f->target);
  kfree(f);
}

bool is_bad_inode(const inode *) { return false; }
int jffs2_encode_dev(u8 *, dev_t) { return 0; }

// A page of the file, read as the file system's readpage reads it.
page *read_cache_page(address_space *mapping, pgoff_t index, int (*)(void *, page *), void *) {
  inode *in = mapping->host;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  page *pg = alloc_page(GFP_KERNEL);
  if (!pg)
    return ERR_PTR<page>(-ENOMEM);
  mutex_lock(&f->sem);
  const int ret = jffs2_read_inode_range(static_cast<jffs2_sb_info *>(in->i_sb->s_fs_info), f,
                                         static_cast<u8 *>(page_address(pg)),
                                         static_cast<u32>(index << PAGE_SHIFT), PAGE_SIZE);
  mutex_unlock(&f->sem);
  if (ret) {
    put_page(pg);
    return ERR_PTR<page>(ret);
  }
  return pg;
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

// The shapes of data nodes that once found faults, drawn from their own
// stream (sh) so that the rest of an image stays as its seed makes it: a
// node crossing a page boundary or larger than a page, versions about
// 0x80000000 and at the top, a size that cuts the node's data away.
void shape_data_node(draw &sh, jffs2_raw_inode *ri, std::vector<u8> *payload) {
  if (!sh.below(3)) {
    ri->offset = 4096 * sh.below(3) + sh.below(4096);
    ri->dsize = 1 + sh.below(8192);
    if (ri->compr != JFFS2_COMPR_ZERO) {
      payload->resize(ri->dsize);
      for (u8 &b : *payload)
        b = static_cast<u8>(1 + sh.below(255));
      ri->csize = ri->dsize;
    }
    ri->isize = sh.below(2) ? ri->offset + ri->dsize : ri->isize;
  }
  if (!sh.below(4)) {
    static const u32 VERSIONS[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
    ri->version = VERSIONS[sh.below(5)];
  }
  if (!sh.below(5))
    ri->isize = sh.below(2) ? 0 : ri->offset;
}

std::vector<u8> random_node(draw &d, draw *sh) {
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
      std::vector<u8> data(payload, payload + csize);
      if (sh) {
        shape_data_node(*sh, &ri, &data);
        if (ri.csize != csize)
          set_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, sizeof(ri) + ri.csize);
      }
      ri.data_crc = crc32_le(0, data.data(), ri.csize);
      ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
      out.assign(reinterpret_cast<u8 *>(&ri), reinterpret_cast<u8 *>(&ri) + sizeof(ri));
      out.insert(out.end(), data.begin(), data.end());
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
std::vector<u8> random_image(draw &d, draw *sh) {
  std::vector<u8> img = base_image();
  img.resize(BLOCK, 0xFF);
  const u32 nodes = 1 + d.below(40);
  for (u32 i = 0; i < nodes && img.size() < 5 * BLOCK; i++) {
    const std::vector<u8> node = random_node(d, sh);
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

// An inode held in memory as the VFS holds one, for the attribute calls
// and the file reads.
struct live_inode {
  inode *in = nullptr;
  bool ok = false;
  live_inode(super_block *sb, u32 ino) : in(jffs2_iget(sb, ino)), ok(!IS_ERR(in)) {}
  void drop() {
    if (ok)
      iput(in);
    ok = false;
  }
};

// The tree from the root, each directory read once (a loop of entries
// ends there): the numbers the live entries name, and those of them the
// entries call regular files.
void walk(jffs2_sb_info *c, std::set<u32> *named, std::set<u32> *files, const std::string &why) {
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
    struct newest {
      u32 version, ino, type;
    };
    std::map<std::string, newest> names;
    u32 entries = 0;
    for (jffs2_full_dirent *fd = f.dents; fd; fd = fd->next) {
      ASSERT_LT(++entries, 100000u) << why << ": the entry list of " << dir << " does not end";
      auto &slot = names[reinterpret_cast<const char *>(fd->name)];
      if (fd->version >= slot.version)
        slot = {fd->version, fd->ino, fd->type};
      if (fd->ino && fd->type == 4)
        todo.push_back(fd->ino);
    }
    for (const auto &[name, n] : names) {
      if (n.ino)
        named->insert(n.ino);
      if (n.ino && n.type == 8)
        files->insert(n.ino);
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

// Files larger than this are neither read nor written (a size from the
// flash may claim 4 GiB).
constexpr u32 FILE_ROOM = 1u << 17;

// The bytes of each readable regular file of files.
std::map<u32, std::string> read_files(super_block *sb, const std::set<u32> &files) {
  std::map<u32, std::string> out;
  for (const u32 ino : files) {
    live_inode li(sb, ino);
    if (!li.ok)
      continue;
    if (S_ISREG(li.in->i_mode) && li.in->i_size <= FILE_ROOM) {
      std::string bytes(static_cast<size_t>(li.in->i_size), '\0');
      jffs2_inode_info *f = JFFS2_INODE_INFO(li.in);
      mutex_lock(&f->sem);
      const int ret = jffs2_read_inode_range(static_cast<jffs2_sb_info *>(sb->s_fs_info), f,
                                             reinterpret_cast<u8 *>(bytes.data()), 0, static_cast<u32>(bytes.size()));
      mutex_unlock(&f->sem);
      if (!ret)
        out[ino] = bytes;
    }
    li.drop();
  }
  return out;
}

// Writes seeded bytes (none of them zero) to one of the files at a seeded
// place, as a write through the page cache does, and keeps what the files
// should hold in want.
void write_one(super_block *sb, draw &w, std::map<u32, std::string> *want, const std::string &why) {
  auto it = want->begin();
  std::advance(it, w.below(static_cast<u32>(want->size())));
  const u32 ino = it->first;
  std::string &bytes = it->second;
  const u32 size = static_cast<u32>(bytes.size());
  const u32 offset = w.below(3) ? w.below(size + 1) : size + w.below(8192);
  const u32 len = 1 + w.below(w.below(2) ? 4096 : 12000);
  std::vector<u8> data(len);
  for (u32 i = 0; i < len; i++)
    data[i] = static_cast<u8>(1 + (w.any() % 255));
  live_inode li(sb, ino);
  ASSERT_TRUE(li.ok) << why << ": inode " << ino << " read before, not now";
  jffs2_inode_info *f = JFFS2_INODE_INFO(li.in);
  jffs2_raw_inode ri{};
  ri.mode = li.in->i_mode;
  ri.uid = static_cast<u16>(li.in->i_uid);
  ri.gid = static_cast<u16>(li.in->i_gid);
  ri.isize = static_cast<u32>(li.in->i_size);
  // As the page cache writes: a gap past the end is written too, as zeros.
  const u32 from = offset > size ? size : offset;
  data.insert(data.begin(), offset - from, 0);
  u32 written = 0;
  const int ret = jffs2_write_inode_range(static_cast<jffs2_sb_info *>(sb->s_fs_info), f, &ri, data.data(), from,
                                          static_cast<u32>(data.size()), &written);
  EXPECT_TRUE(!ret || ret == -ENOSPC) << why << ": a write to inode " << ino << ": " << ret;
  EXPECT_LE(written, data.size()) << why;
  if (written) {
    if (from + written > bytes.size())
      bytes.resize(from + written, '\0');
    memcpy(bytes.data() + from, data.data(), written);
    if (from + written > li.in->i_size)
      li.in->i_size = from + written;
  }
  li.drop();
}

// Every file of want holds its bytes.
void files_hold(super_block *sb, const std::map<u32, std::string> &want, const std::string &why) {
  std::set<u32> files;
  for (const auto &[ino, bytes] : want)
    files.insert(ino);
  const std::map<u32, std::string> got = read_files(sb, files);
  for (const auto &[ino, bytes] : want) {
    auto g = got.find(ino);
    if (g == got.end()) {
      ADD_FAILURE() << why << ": inode " << ino << " no longer reads";
      continue;
    }
    EXPECT_EQ(g->second.size(), bytes.size()) << why << ": the size of inode " << ino;
    if (g->second != bytes) {
      size_t at = 0;
      while (at < bytes.size() && at < g->second.size() && bytes[at] == g->second[at])
        at++;
      ADD_FAILURE() << why << ": inode " << ino << " differs from byte " << at;
    }
  }
}

struct tally {
  u32 images, mounted, set, files, writes;
} counted;

// Takes image img through the whole path (mount, walk, reads, a write, an
// attribute, collection, a new mount), with the choices of seed; d has
// drawn the image. The files read at first go to first_read when given,
// and after_collection looks at the mount once collection has run.
void run_image(const std::vector<u8> &img, draw &d, u32 seed, const std::string &why,
               std::map<u32, std::string> *first_read = nullptr,
               const std::function<void(jffs2_sb_info *)> &after_collection = nullptr) {
  // The tick decides where a block left empty goes, and the sum of the
  // versions a scan met turns the block lists at each mount: each image
  // starts from its own, whatever ran before it.
  jiffies = seed;
  jffs2_pseudo_random = 0;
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
  std::set<u32> named, files;
  const long before_walk = live_blocks();
  walk(c, &named, &files, why);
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

  fake_sb sb;
  sb.sb.s_fs_info = c;
  c->os_priv = &sb.sb;

  // The files' bytes as read, one of them written to (its choices drawn
  // apart from the image's and the collection's, which the seeds that once
  // found a fault repeat).
  draw w(seed ^ 0x5bd1e995u);
  std::map<u32, std::string> want = read_files(&sb.sb, files);
  counted.files += static_cast<u32>(want.size());
  if (first_read)
    *first_read = want;
  if (!want.empty()) {
    write_one(&sb.sb, w, &want, why);
    counted.writes++;
    files_hold(&sb.sb, want, why + " after the write");
  }

  // An attribute on the root, and what the root held before.
  live_inode root(&sb.sb, 1);
  std::map<std::string, std::string> held;
  int set = -1;
  char value[64];
  snprintf(value, sizeof(value), "v%u", seed);
  if (root.ok) {
    for (u32 n = 0; n < 4; n++) {
      const std::string name = "n" + std::to_string(n);
      static char buf[65536];
      const int len = do_jffs2_getxattr(root.in, JFFS2_XPREFIX_USER, name.c_str(), buf, sizeof(buf));
      if (len >= 0)
        held[name] = std::string(buf, static_cast<size_t>(len));
    }
    set = do_jffs2_setxattr(root.in, JFFS2_XPREFIX_USER, "fz", value, strlen(value), 0);
    EXPECT_TRUE(set == 0 || set == -ENOSPC) << why << ": setxattr " << set;
    counted.set += !set;
  }
  root.drop();

  // Collection passes at random ticks (which choose the block's list) until
  // one has nothing left or fails.
  const u32 passes = env_u32("ZAVIK_FLASH_FUZZ_PASSES", 300);
  for (u32 i = 0; i < passes; i++) {
    jiffies = d.any();
    if (jffs2_garbage_collect_pass(c))
      break;
  }
  blocks_whole(c, why + " after collection");
  if (after_collection)
    after_collection(c);
  EXPECT_EQ(ram->crossings, 0) << why << ": a program ran past its block";
  files_hold(&sb.sb, want, why + " after the collection");
  EXPECT_TRUE(in_memory.empty()) << why << ": inodes left in memory";
  unmount(m);

  m = mount_ram();
  ASSERT_EQ(m.ret, 0) << why << ": the mount after the writes";
  c = m.c;
  blocks_whole(c, why + " after the writes");
  sb.sb.s_fs_info = c;
  c->os_priv = &sb.sb;
  files_hold(&sb.sb, want, why + " after the new mount");
  // And every file read keeps its name.
  std::set<u32> named_now, files_now;
  walk(c, &named_now, &files_now, why + " after the new mount");
  for (const auto &[ino, bytes] : want)
    EXPECT_EQ(named_now.count(ino), 1u) << why << ": inode " << ino << " lost its name";
  live_inode again(&sb.sb, 1);
  if (set == 0 && again.ok) {
    char got[64] = {};
    EXPECT_EQ(do_jffs2_getxattr(again.in, JFFS2_XPREFIX_USER, "fz", got, sizeof(got) - 1),
              static_cast<int>(strlen(value)))
        << why;
    EXPECT_STREQ(got, value) << why;
  }
  if (again.ok) {
    for (const auto &[name, v] : held) {
      static char buf[65536];
      const int len = do_jffs2_getxattr(again.in, JFFS2_XPREFIX_USER, name.c_str(), buf, sizeof(buf));
      EXPECT_EQ(len, static_cast<int>(v.size())) << why << ": user." << name << " after the new mount";
      if (len == static_cast<int>(v.size())) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), v) << why << ": user." << name;
      }
    }
  }
  again.drop();
  EXPECT_EQ(ram->crossings, 0) << why;
  unmount(m);
  EXPECT_EQ(live_blocks(), live) << why << ": memory kept after the unmount";
}

void one_image(u32 seed, bool shapes) {
  counted.images++;
  draw d(seed);
  draw sh(seed * 2654435761u + 1);
  const std::vector<u8> img = random_image(d, shapes ? &sh : nullptr);
  run_image(img, d, seed, "seed " + std::to_string(seed));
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

// Mounts a flash of n blocks whose first n - free each hold a node too big
// to move (one of an unknown kind, copied only whole, that no block could
// take beside a summary entry) and enough dirt that a writer asks for
// collection; the rest are erased.
mount mount_unmovable(u32 n, u32 free) {
  constexpr u32 NODE = 40000;
  ram_setup(false, BLOCK, n);
  for (u32 b = 0; b + free < n; b++) {
    u8 *blk = ram->data.data() + b * BLOCK;
    set_header(reinterpret_cast<jffs2_unknown_node *>(blk),
               JFFS2_FEATURE_RWCOMPAT_COPY | JFFS2_NODE_ACCURATE | 0x0A, NODE);
    memset(blk + sizeof(jffs2_unknown_node), 0x5A, NODE - sizeof(jffs2_unknown_node));
    set_header(reinterpret_cast<jffs2_unknown_node *>(blk + NODE), JFFS2_NODETYPE_PADDING, BLOCK - NODE);
  }
  host::reset_printk();
  mount m = mount_ram();
  if (!m.ret) {
    jiffies = 1;  // an erased block is free at once
    (void)jffs2_erase_pending_blocks(m.c, 0);
  }
  return m;
}

// Every block of a 16-block flash holds a node too big to move: the
// writer's reservation fails with ENOSPC after one pass per block, and
// nothing is written.
TEST(Jffs2Collector, AWriterGivesUpAfterOnePassPerBlock) {
  constexpr u32 N = 16;
  mount m = mount_unmovable(N, 0);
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

// As above with two blocks left free, the deletion reserve: a writer's
// reservation fails with ENOSPC, a removal's is granted (the collector
// frees nothing, and a full partition must still let files go).
TEST(Jffs2Collector, ARemovalGoesOnWithinTheDeletionReserve) {
  constexpr u32 FREE = 2;
  mount m = mount_unmovable(16, FREE);
  ASSERT_EQ(m.ret, 0);
  jffs2_sb_info *c = m.c;
  ASSERT_EQ(c->nr_free_blocks, FREE);
  ASSERT_LT(c->nr_free_blocks, c->resv_blocks_write);
  ASSERT_GE(c->nr_free_blocks, c->resv_blocks_deletion);
  static thread_info ti{};
  void *stack = current->stack;
  current->stack = &ti;
  alarm(20);
  u32 len = 0;
  EXPECT_EQ(jffs2_reserve_space(c, 196, &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), -ENOSPC);
  c->gc_blocks_left = 0;
  ASSERT_EQ(jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + 8, &len, ALLOC_DELETION, JFFS2_SUMMARY_DIRENT_SIZE(8)),
            0);
  EXPECT_GE(len, sizeof(jffs2_raw_dirent) + 8);
  jffs2_complete_reservation(c);
  alarm(0);
  current->stack = stack;
  unmount(m);
}

// Files whose data nodes are larger than a page, live (the shapes of three
// hostile images): each reads at first, and the collector, which moves
// every block, and a new mount keep every file's name, size and bytes.
// The nodes above a page are moved (their place is obsolete or erased),
// never dropped.
TEST(Jffs2Collector, DataNodesAboveAPageKeepTheirFiles) {
  struct node {
    u32 ino, version, isize, offset, dsize;
  };
  const struct {
    const char *name;
    std::vector<std::pair<const char *, u32>> files;  // name, inode
    std::vector<node> nodes;
  } cases[] = {
      {"two files, one with a byte beside its node above a page",
       {{"h0", 20}, {"h1", 21}},
       {{20, 0xFFFFFFFE, 0x1007, 501, 4097}, {20, 9, 0x1007, 2352, 1}, {20, 0x14, 0x1007, 0x7FFFFFFF, 3824},
        {21, 0xE, 12288, 1384, 4097}}},
      {"nodes of one version above a page",
       {{"fb", 20}},
       {{20, 1, 8, 0, 8}, {20, 0x16, 0x4000, 0xD39, 2600}, {20, 0x16, 0x3000, 0x2F49, 10510},
        {20, 0x16, 0x3000, 0xB5F, 1566}}},
      {"a node above a page under newer ones",
       {{"h0", 20}},
       {{20, 1, 0x4000, 0x1850, 4097}, {20, 0x23, 0x3000, 0x1171, 8192}, {20, 0x18, 0x4000, 0xDB, 3940},
        {20, 1, 0x3000, 0xFFF, 100}, {20, 2, 0x3000, 0x1AB0, 100}, {20, 1, 0x4000, 0x19E1, 2}}},
  };
  u32 seed = 14;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<u8> img = base_image();
    img.resize(BLOCK, 0xFF);
    std::vector<u32> big;  // where the nodes above a page lie
    auto add = [&](const std::vector<u8> &n) {
      if (n.size() > BLOCK - img.size() % BLOCK)
        img.resize(PAD(static_cast<u32>(img.size())) / BLOCK * BLOCK + BLOCK, 0xFF);
      append(img, n.data(), n.size());
    };
    u32 version = 0x100;
    for (const auto &[name, ino] : tc.files) {
      std::vector<u8> n(sizeof(jffs2_raw_dirent) + 8);
      n.resize(jffs2_test_dirent(n.data(), n.size(), 1, ino, version++, name));
      add(n);
    }
    draw bytes(seed);
    for (const node &nd : tc.nodes) {
      std::vector<u8> data(nd.dsize);
      for (u8 &b : data)
        b = static_cast<u8>(1 + bytes.below(255));
      std::vector<u8> n(PAD(sizeof(jffs2_raw_inode) + nd.dsize));
      ASSERT_NE(jffs2_test_dnode(n.data(), n.size(), {nd.ino, nd.version, 0100644, nd.isize, nd.offset, nd.dsize,
                                                       data.data()}),
                0u);
      add(n);
      if (nd.dsize > JFFS2_PAGE_SIZE)
        big.push_back(static_cast<u32>(img.size() - n.size()));
    }
    ASSERT_LE(img.size(), 5u * BLOCK);
    std::map<u32, std::string> first;
    draw d(seed);
    run_image(img, d, seed++, tc.name, &first, [&](jffs2_sb_info *c) {
      for (const u32 at : big) {
        for (jffs2_raw_node_ref *ref = c->blocks[at / BLOCK].first_node; ref; ref = ref_next(ref))
          EXPECT_FALSE(ref_offset(ref) == at && !ref_obsolete(ref)) << "the node at " << at << " was not moved";
      }
    });
    EXPECT_EQ(strstr(host::printk_messages.text, "cannot be read"), nullptr);
    if (getenv("ZAVIK_FLASH_FUZZ_LOG")) fprintf(stderr, "%s\n", host::printk_messages.text);
    for (const auto &[name, ino] : tc.files)
      EXPECT_EQ(first.count(ino), 1u) << name << " did not read at first";
  }
}

// Seeds whose images found a fault, run in every run whatever the range
// (shapes: with the data-node shapes; the earlier ones were found without).
const struct {
  u32 seed;
  bool shapes;
  const char *found;
} FOUND[] = {
    {5, false, "the collector's copy of a node of unknown kind stopped the kernel in the summary"},
    {9, false, "a failed read of an inode being checked took its lock a second time; a file another entry calls a "
               "directory was taken for unlinked, and reading it deleted it"},
    {43, false, "the checking walk wrapped past inode 0xFFFFFFFF onto unlinked inodes for ever"},
    {67, false, "a write past the end in the file's last page left the gap to older data at the next mount"},
    {73, false, "a directory of entries only, left unchecked, stopped the kernel when collected"},
    {135, false, "of two nodes of one version the first met won, and another won once the collector moved one"},
    {144, false, "the root lost its link count, and its attributes, beside a directory named twice"},
    {511, false, "a datum filling its block was moved into a block with a clean marker, across its end"},
    {514, false, "the loser of two nodes of one version came back once the winner was rewritten"},
    {578, false, "a size past the last data, kept by a newest node the size cut, was lost when collected"},
    {1052, true, "a size kept only by a gap before data the size cut shrank once a write took over as newest"},
    {6626, true, "the collector moved a symbolic link whose node claims 4 GiB, overrunning its buffer"},
    {16001, false, "a hole past the largest offset wrapped the fragment tree"},
    {52583, false, "a datum at version 0xFFFFFFFF moved with version 0, and an older datum of its id took its place"},
};

bool run_seed(u32 seed, bool shapes) {
  current_seed = static_cast<sig_atomic_t>(seed);
  alarm(20);
  one_image(seed, shapes);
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
    if (!run_seed(f.seed, f.shapes)) {
      fprintf(stderr, "jffs2 flash fuzz: seed %u once found: %s\n", f.seed, f.found);
      return;
    }
  }
  for (u32 seed = first; seed < first + seeds; seed++) {
    if (!run_seed(seed, true))
      return;
  }
  printf("jffs2 flash fuzz: %u images from seed %u, %u mounted, %u files read, %u written to, %u took the new "
         "attribute\n",
         counted.images, first, counted.mounted, counted.files, counted.writes, counted.set);
}

}  // namespace
}  // namespace zavik

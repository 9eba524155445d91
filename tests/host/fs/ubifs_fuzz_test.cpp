// Seeded hostile images: a mkfs.ubifs image whose index, leaf and master
// fields are changed at random (levels, branch counts, keys, LEB numbers,
// offsets, lengths, inode numbers; every CRC made right again), each
// mounted, walked, written to, committed and mounted again through the
// commit tests' harness, on some seeds with a node of the journal it wrote
// changed before the replay. Checked for every image: each walk ends within
// the image's size and keeps memory bounded by it, the highest inode number
// covers every inode number the walked index holds (so no new inode takes
// a live one's), nothing is written over bytes already written (the
// volume's own check), a committed volume mounts again, a mount that fails
// or ends keeps nothing, and no assertion fires.
//
// ZAVIK_FLASH_FUZZ_SEEDS sets the images a case tries (a short run when
// unset); a failure names its seed, and the same count replays it.
#include <stdlib.h>

#include <random>
#include <set>

#include <host/alloc.h>

#include "ubifs_rw_env.h"

namespace zavik::ubifs_rw {
namespace {

void recrc(u8 *node) { put_le32(node, ubifs_off::crc, ubifs_node_crc(node, ubifs_node_len(node))); }

int seed_count() {
  const char *s = getenv("ZAVIK_FLASH_FUZZ_SEEDS");
  return s && atoi(s) > 0 ? atoi(s) : 1000;
}

// A node of the pristine image.
struct node_ref {
  int lnum, offs, len, type;
};

struct image {
  std::vector<std::vector<u8>> lebs;
  std::vector<node_ref> idx, leaves, masters;
  node_ref root{};
  u64 highest = 0;
  int fanout = 0;
};

// The nodes of every LEB of the main area and the master area, found by
// scanning the freshly made image.
image inventory() {
  image img;
  img.lebs = vol.lebs;
  rw_mount m;
  EXPECT_TRUE(m.ok) << printed();
  ubifs_info *c = &m.c;
  img.root = {c->zroot.lnum, c->zroot.offs, c->zroot.len, UBIFS_IDX_NODE};
  img.highest = c->highest_inum;
  img.fanout = c->fanout;
  for (int l = UBIFS_MST_LNUM; l < c->leb_cnt; l++) {
    if (vol.lebs[l].empty() || (l >= c->lpt_first && l <= c->lpt_last) ||
        (l >= UBIFS_LOG_LNUM && l < UBIFS_LOG_LNUM + c->log_lebs))
      continue;
    ubifs_scan_leb *sleb = ubifs_scan(c, l, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
      continue;
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      node_ref r{l, snod->offs, snod->len, snod->type};
      if (snod->type == UBIFS_IDX_NODE)
        img.idx.push_back(r);
      else if (snod->type <= UBIFS_XENT_NODE)
        img.leaves.push_back(r);
      else if (snod->type == UBIFS_MST_NODE)
        img.masters.push_back(r);
    }
    ubifs_scan_destroy(sleb);
  }
  return img;
}

// The changes made to an image, drawn from one seed.
struct mutator {
  image &img;
  std::mt19937 rng;
  u32 below(u32 n) { return n ? static_cast<u32>(rng() % n) : 0; }
  bool coin() { return rng() & 1; }
  u8 *at(const node_ref &r) { return vol.lebs[r.lnum].data() + r.offs; }
  const node_ref &pick(const std::vector<node_ref> &v) { return v[below(static_cast<u32>(v.size()))]; }
  // An inode number near the image's: the range its nodes use, a little past.
  u32 inum() { return coin() ? below(static_cast<u32>(img.highest) + 8) : UBIFS_ROOT_INO + below(4); }
  u8 *branch(u8 *idx, int i) { return idx + ubifs_off::idx_branches + i * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN); }

  void index_node() {
    const node_ref &r = pick(img.idx);
    u8 *idx = at(r);
    int cnt = get_le16(idx, ubifs_off::idx_child_cnt);
    u8 *b = branch(idx, static_cast<int>(below(static_cast<u32>(cnt))));
    switch (below(9)) {
      case 0:
        put_le16(idx, ubifs_off::idx_level, coin() ? below(4) : below(0x10000));
        break;
      case 1:
        put_le16(idx, ubifs_off::idx_child_cnt, below(static_cast<u32>(img.fanout) + 2));
        break;
      case 2:
        put_le32(b, 0, coin() ? below(vol.lebs.size() + 2) : rng());
        break;
      case 3:
        put_le32(b, 4, coin() ? below(static_cast<u32>(vol.leb_size / 8)) * 8 : rng());
        break;
      case 4:
        put_le32(b, 8, coin() ? below(9000) : rng());
        break;
      case 5:
        put_le32(b, UBIFS_BRANCH_SZ, inum());
        break;
      case 6:
        put_le32(b, UBIFS_BRANCH_SZ + 4, coin() ? (below(6) << 29 | below(1 << 29)) : rng());
        break;
      default: {
        // Another index node: itself, its parent, the root, any other.
        const node_ref &to = below(3) ? pick(img.idx) : img.root;
        put_le32(b, 0, to.lnum);
        put_le32(b, 4, to.offs);
        put_le32(b, 8, to.len);
      }
    }
    recrc(idx);
  }

  void leaf_node() {
    const node_ref &r = pick(img.leaves);
    u8 *n = at(r);
    switch (below(4)) {
      case 0:
        put_le32(n, ubifs_off::ino_key, inum());
        break;
      case 1:
        if (r.type == UBIFS_INO_NODE)
          put_le32(n, ubifs_off::ino_nlink, below(4));
        else if (r.type == UBIFS_DATA_NODE)
          put_le32(n, ubifs_off::dn_size, below(5000));
        else
          put_le64(n, ubifs_off::dent_inum, inum());
        break;
      case 2:
        if (r.type == UBIFS_INO_NODE)
          put_le64(n, ubifs_off::ino_size, coin() ? below(100000) : rng());
        else if (r.type >= UBIFS_DENT_NODE)
          put_le16(n, ubifs_off::dent_nlen, below(300));
        break;
      default:
        put_le64(n, ubifs_off::sqnum, coin() ? below(100) : rng());
    }
    recrc(n);
  }

  // One inode's number changed in its nodes, the entries naming it and the
  // index keys (at level 0 only, or at every level).
  void renumber() {
    u32 from = static_cast<u32>(get_le32(at(pick(img.leaves)), ubifs_off::ino_key));
    u32 to = inum();
    bool all_levels = coin();
    for (const node_ref &r : img.leaves) {
      u8 *n = at(r);
      bool changed = false;
      if (get_le32(n, ubifs_off::ino_key) == from) {
        put_le32(n, ubifs_off::ino_key, to);
        changed = true;
      }
      if (r.type >= UBIFS_DENT_NODE && get_le64(n, ubifs_off::dent_inum) == from) {
        put_le64(n, ubifs_off::dent_inum, to);
        changed = true;
      }
      if (changed)
        recrc(n);
    }
    for (const node_ref &r : img.idx) {
      u8 *idx = at(r);
      if (!all_levels && get_le16(idx, ubifs_off::idx_level))
        continue;
      for (int i = 0; i < get_le16(idx, ubifs_off::idx_child_cnt); i++)
        if (get_le32(branch(idx, i), UBIFS_BRANCH_SZ) == from)
          put_le32(branch(idx, i), UBIFS_BRANCH_SZ, to);
      recrc(idx);
    }
  }

  // Both master areas alike, so that the master node stays valid.
  void master() {
    int what = static_cast<int>(below(2));
    u64 highest = below(static_cast<u32>(img.highest) + 8);
    const node_ref &root = pick(img.idx);
    for (const node_ref &r : img.masters) {
      u8 *mst = at(r);
      if (what == 0) {
        put_le64(mst, ubifs_off::mst_highest_inum, highest);
      } else {
        put_le32(mst, ubifs_off::mst_root_lnum, root.lnum);
        put_le32(mst, ubifs_off::mst_root_offs, root.offs);
        put_le32(mst, ubifs_off::mst_root_len, root.len);
      }
      recrc(mst);
    }
  }

  // One node the first mount wrote (a journal node in a bud, a reference
  // node in the log), changed before the journal is replayed.
  void journal(const image &before) {
    std::vector<std::pair<int, int>> written;  // LEB, offset
    for (int l = UBIFS_LOG_LNUM; l < static_cast<int>(vol.lebs.size()); l++) {
      const std::vector<u8> &leb = vol.lebs[l];
      if (leb.empty() || leb == before.lebs[l])
        continue;
      for (int offs = 0; offs + UBIFS_CH_SZ <= vol.leb_size;) {
        const u8 *n = leb.data() + offs;
        int len = static_cast<int>(get_le32(n, ubifs_off::len));
        if (get_le32(n, ubifs_off::magic) != UBIFS_NODE_MAGIC || len < UBIFS_CH_SZ || offs + len > vol.leb_size)
          break;
        bool changed = before.lebs[l].empty() || memcmp(n, before.lebs[l].data() + offs, len);
        if (changed && n[ubifs_off::node_type] != UBIFS_PAD_NODE)
          written.emplace_back(l, offs);
        offs += n[ubifs_off::node_type] == UBIFS_PAD_NODE
                    ? UBIFS_PAD_NODE_SZ + static_cast<int>(get_le32(n, ubifs_off::pad_len))
                    : ubifs_align(len, 8);
      }
    }
    if (written.empty())
      return;
    auto [l, offs] = written[below(static_cast<u32>(written.size()))];
    u8 *n = vol.lebs[l].data() + offs;
    switch (n[ubifs_off::node_type]) {
      case UBIFS_REF_NODE:
        put_le32(n, below(3) == 0   ? ubifs_off::ref_lnum
                    : coin()        ? ubifs_off::ref_offs
                                    : ubifs_off::ref_jhead,
                 coin() ? below(vol.lebs.size() + 2) : rng());
        break;
      case UBIFS_DENT_NODE:
        if (coin()) {
          put_le64(n, ubifs_off::dent_inum, inum());
          break;
        }
        [[fallthrough]];
      default:
        if (coin())
          put_le32(n, ubifs_off::ino_key, inum());
        else
          put_le64(n, ubifs_off::sqnum, coin() ? below(300) : rng());
    }
    recrc(n);
  }

  void apply() {
    for (int i = 0, n = 1 + static_cast<int>(below(3)); i < n; i++) {
      switch (below(7)) {
        case 0:
        case 1:
        case 2:
          index_node();
          break;
        case 3:
        case 4:
          leaf_node();
          break;
        case 5:
          renumber();
          break;
        default:
          master();
      }
    }
  }
};

// What a walk of the whole index saw.
struct walk_result {
  int err = 0, steps = 0;
  std::set<u32> inums;  // below the watermark
};

// Every level-0 branch from the lowest key in key order, each leaf read, and
// the root directory's entries listed and looked up by name.
walk_result walk(ubifs_info *c, int cap) {
  walk_result w;
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  {
    mutex_guard tnc(&c->tnc_mutex);
    ubifs_key key;
    ino_key_init(&key, 0);
    ubifs_znode *zn;
    int n;
    w.err = ubifs_lookup_level0(c, &key, &zn, &n);
    if (w.err < 0)
      return w;
    while ((w.err = tnc_next(c, &zn, &n)) == 0) {
      if (++w.steps > cap)
        return w;
      const ubifs_zbranch *zbr = &zn->zbranch[n];
      if (key_inum(&zbr->key) < INUM_WATERMARK)
        w.inums.insert(key_inum(&zbr->key));
      if (!is_hash_key(&zbr->key))
        ubifs_tnc_read_node(c, zbr, node.data());
    }
  }
  ubifs_key key;
  lowest_dent_key(&key, UBIFS_ROOT_INO);
  ubifs_nm nm{nullptr, 0};
  std::string name;
  for (int i = 0;; i++) {
    if (i == cap) {
      w.steps = cap + 1;  // the listing did not end
      break;
    }
    void *dent = ubifs_tnc_next_ent(c, &key, &nm);
    if (IS_ERR(dent))
      break;
    const u8 *d = static_cast<const u8 *>(dent);
    key_read(d, ubifs_off::dent_key, &key);
    name.assign(reinterpret_cast<const char *>(d + ubifs_off::dent_name),
                std::min<size_t>(get_le16(d, ubifs_off::dent_nlen), UBIFS_MAX_NLEN));
    kfree(dent);
    nm = {name.data(), static_cast<int>(name.size())};
    ubifs_tnc_lookup_nm(c, &key, node.data(), &nm);
  }
  return w;
}

// An inode record the journal writes from.
struct test_inode {
  ubifs_inode ui{};
  test_inode(super_block *sb, unsigned long ino, umode_t mode, unsigned nlink) {
    ui.vfs_inode.i_sb = sb;
    ui.vfs_inode.i_ino = ino;
    ui.vfs_inode.i_mode = mode;
    ui.vfs_inode.i_nlink = nlink;
    mutex_init(&ui.ui_mutex);
  }
  inode *in() { return &ui.vfs_inode; }
};

constexpr const char *NEW_NAMES[] = {"new0", "new1", "new2"};

// How far the images got, printed at the end of a run.
struct tally {
  int images, mounted, written, remounted;
} seen;

// One image: mounted, walked, written to, maybe committed, mounted again.
void try_image(image &img, u32 seed) {
  vol.lebs = img.lebs;
  mutator mut{img, std::mt19937(seed)};
  mut.apply();
  const bool commit = mut.coin();
  // What the walks may take: each node of the image once, some slack.
  const int nodes = static_cast<int>(img.idx.size() + img.leaves.size());
  const int cap = 4 * nodes + 100;
  const long mem_cap = 4L * nodes + 200;
  // An index that loops allocates without end: a failed allocation far
  // past the image's size stops it where the checks below see it.
  const int alloc_stop = 200000;
  const long live = host::kmalloc_live();
  u32 made[3] = {};
  int written = 0;
  bool committed = false;
  host::reset_printk();
  {
    host::kmalloc_fail_nth(alloc_stop);
    rw_mount m;
    m.dbg.chk_index = m.dbg.chk_lprops = 0;
    if (!m.ok) {
      host::kmalloc_fail_nth(0);
      EXPECT_LE(host::kmalloc_live() - live, mem_cap) << "a failed mount kept growing";
      return;
    }
    seen.mounted++;
    ubifs_info *c = &m.c;
    walk_result w = walk(c, cap);
    host::kmalloc_fail_nth(0);
    EXPECT_LE(w.steps, cap) << "the walk did not end";
    EXPECT_LE(host::kmalloc_live() - live, mem_cap) << "the walk kept growing";
    if (!w.inums.empty()) {
      EXPECT_GE(c->highest_inum, *w.inums.rbegin()) << "a new inode would take a live number";
    }
    // New files in the root, numbered as a new inode is.
    super_block sb{};
    test_inode root(&sb, UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
    static u8 block[UBIFS_BLOCK_SIZE];
    memset(block, 'n', sizeof block);
    for (int i = 0; i < 3 && c->highest_inum < INUM_WATERMARK - 1; i++) {
      made[i] = static_cast<u32>(++c->highest_inum);
      EXPECT_EQ(w.inums.count(made[i]), 0u) << "new inode " << made[i] << " takes a live number";
      test_inode f(&sb, made[i], S_IFREG | 0644, 1);
      f.ui.ui_size = f.in()->i_size = UBIFS_BLOCK_SIZE;
      ubifs_nm nm{NEW_NAMES[i], 4};
      if (ubifs_jnl_update(c, root.in(), &nm, f.in(), 0, 0))
        break;
      ubifs_key key;
      data_key_init(&key, made[i], 0);
      if (ubifs_jnl_write_data(c, f.in(), &key, block, UBIFS_BLOCK_SIZE))
        break;
      written++;
    }
    seen.written += written > 0;
    if (commit && !c->ro_error)
      committed = ubifs_run_commit(c) == 0 && !c->ro_error;
    // As an unmount: what the write-buffers hold reaches the flash.
    for (int i = 0; i < c->jhead_cnt && !c->ro_error; i++)
      ubifs_wbuf_sync(&c->jheads[i].wbuf);
    host::kmalloc_fail_nth(0);
  }
  EXPECT_EQ(host::kmalloc_live(), live) << "the unmount kept blocks";
  EXPECT_EQ(ubifs_clean_zn_cnt, 0);
  // On some seeds a node the journal wrote is changed before its replay.
  const bool hostile_journal = !committed && written && mut.below(3) == 0;
  if (hostile_journal)
    mut.journal(img);
  // Mounted again: the journal (or the commit) brings the new files back.
  {
    host::kmalloc_fail_nth(alloc_stop);
    rw_mount m;
    m.dbg.chk_index = m.dbg.chk_lprops = 0;
    // A commit the first mount made is read back: what it wrote was whole.
    if (committed) {
      EXPECT_TRUE(m.ok) << "a committed volume did not mount again: " << printed();
    }
    if (m.ok) {
      seen.remounted++;
      ubifs_info *c = &m.c;
      walk_result w = walk(c, cap + 3 * written * 4);
      host::kmalloc_fail_nth(0);
      EXPECT_LE(w.steps, cap + 3 * written * 4) << "the second walk did not end";
      if (!w.inums.empty()) {
        EXPECT_GE(c->highest_inum, *w.inums.rbegin()) << "after the remount";
      }
      std::vector<u8> node(UBIFS_MAX_NODE_SZ);
      for (int i = 0; i < written; i++) {
        ubifs_key key;
        dent_key_init_hash(&key, UBIFS_ROOT_INO, c->key_hash(NEW_NAMES[i], 4));
        ubifs_nm nm{NEW_NAMES[i], 4};
        // An index refused where the name lies fails the lookup; a found
        // name names its own inode (unless its entry was changed).
        if (ubifs_tnc_lookup_nm(c, &key, node.data(), &nm) == 0 && !hostile_journal) {
          EXPECT_EQ(get_le64(node.data(), ubifs_off::dent_inum), made[i]) << NEW_NAMES[i];
        }
      }
    }
    host::kmalloc_fail_nth(0);
  }
  EXPECT_EQ(host::kmalloc_live(), live) << "the second unmount kept blocks";
  EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
}

void fuzz(const std::string &populate, u32 first_seed) {
  ASSERT_TRUE(load_image(populate));
  image img = inventory();
  ASSERT_FALSE(img.idx.empty());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int seeds = seed_count();
  seen = {};
  for (int i = 0; i < seeds; i++) {
    seen.images++;
    u32 seed = first_seed + static_cast<u32>(i);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    try_image(img, seed);
    if (::testing::Test::HasFailure()) {
      printf("ubifs flash fuzz: seed %u failed\n", seed);
      break;
    }
  }
  printf("ubifs flash fuzz: %d images, %d mounted, %d written to, %d mounted again\n", seen.images, seen.mounted,
         seen.written, seen.remounted);
}

// A root directory with three levels of index above its nodes.
TEST(UbifsFlashFuzz, DeepIndex) {
  fuzz("for i in $(seq 1 40); do echo $i > f$i; done && mkdir d && echo in > d/inner", 1);
}

// A small tree whose index is one level over its leaves.
TEST(UbifsFlashFuzz, SmallTree) { fuzz("mkdir d && echo a > fa && echo b > fb && echo in > d/inner", 100001); }

}  // namespace
}  // namespace zavik::ubifs_rw

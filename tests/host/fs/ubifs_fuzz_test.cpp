// Seeded hostile images: a mkfs.ubifs image whose index, leaf and master
// fields are changed at random (levels, branch counts, keys, LEB numbers,
// offsets, lengths, inode numbers, sizes and block numbers at and beside
// their edges, runs of one hash led out of name order; every CRC made right
// again), each taken along the file system's whole path through the commit
// tests' harness: mounted, every file read, written to (new files, appends,
// overwrites, truncations, removals) between commits and the collector's
// rounds, unmounted, mounted again and every file read again; on some seeds
// a node of the journal it wrote is changed before the replay. Checked for
// every image: each walk ends within the image's size and keeps memory
// bounded by it, the highest inode number covers every inode number the
// walked index holds (so no new inode takes a live one's), nothing is
// written over bytes already written nor read outside a LEB (the volume's
// own checks), a commit keeps inside its buffer, a committed volume mounts
// again, every file reads after the remount as it was read and written
// (names, sizes and bytes; a mount that went read-only is not compared), a
// mount that fails or ends keeps nothing, and no assertion fires.
//
// ZAVIK_FLASH_FUZZ_SEEDS sets the images a case tries (a short run when
// unset); a failure names its seed, and the same count replays it
// (ZAVIK_FLASH_FUZZ_LOG=1 prints the kernel's messages too).
#include <stdlib.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include <host/alloc.h>

#include "ubifs_rw_env.h"
#include "ubifs_test_inode.h"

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

  // A value at or beside an edge that a size, an offset or a length meets.
  u64 edge() {
    const u64 edges[] = {0, 8, UBIFS_BLOCK_SIZE, 2 * UBIFS_BLOCK_SIZE, 0x10000, static_cast<u64>(vol.leb_size),
                         static_cast<u64>(UBIFS_MAX_NODE_SZ), 0x80000000, 1ULL << 32, 1ULL << 41, 1ULL << 63, 0};
    u64 e = edges[below(sizeof edges / sizeof *edges)];
    switch (below(4)) {
      case 0: return e;
      case 1: return e - 1 - below(8);
      case 2: return e + 1 + below(8);
      default: return e - 8 * (1 + below(2));
    }
  }

  // Hostile sizes, offsets and lengths: a file's size, a data node's size,
  // a data node's block number (its index keys alike), a branch's offset or
  // length.
  void edges() {
    switch (below(4)) {
      case 0:
      case 1: {
        std::vector<node_ref> of;
        const int type = coin() ? UBIFS_INO_NODE : UBIFS_DATA_NODE;
        for (const node_ref &r : img.leaves)
          if (r.type == type)
            of.push_back(r);
        if (of.empty())
          return;
        u8 *n = at(pick(of));
        if (n[ubifs_off::node_type] == UBIFS_INO_NODE)
          put_le64(n, ubifs_off::ino_size, edge());
        else if (coin())
          put_le32(n, ubifs_off::dn_size, static_cast<u32>(edge()));
        else
          data_block(n, static_cast<u32>(coin() ? edge() : edge() >> UBIFS_BLOCK_SHIFT) & UBIFS_S_KEY_BLOCK_MASK);
        recrc(n);
        break;
      }
      default: {
        u8 *idx = at(pick(img.idx));
        u8 *b = branch(idx, static_cast<int>(below(get_le16(idx, ubifs_off::idx_child_cnt))));
        put_le32(b, coin() ? 4 : 8, static_cast<u32>(edge()));
        recrc(idx);
      }
    }
  }

  // A data node moved to another block: its key and the level-0 branches
  // that name it.
  void data_block(u8 *n, u32 block) {
    u8 old[UBIFS_SK_LEN];
    memcpy(old, n + ubifs_off::dn_key, UBIFS_SK_LEN);
    put_le32(n, ubifs_off::dn_key + 4, UBIFS_DATA_KEY << UBIFS_S_KEY_BLOCK_BITS | block);
    for (const node_ref &r : img.idx) {
      u8 *idx = at(r);
      bool changed = false;
      for (int i = 0; i < get_le16(idx, ubifs_off::idx_child_cnt) && !get_le16(idx, ubifs_off::idx_level); i++)
        if (!memcmp(branch(idx, i) + UBIFS_BRANCH_SZ, old, UBIFS_SK_LEN)) {
          memcpy(branch(idx, i) + UBIFS_BRANCH_SZ, n + ubifs_off::dn_key, UBIFS_SK_LEN);
          changed = true;
        }
      if (changed)
        recrc(idx);
    }
  }

  // Two level-0 branches of one key (entries whose names share a hash)
  // swap what they lead to: every key stays right and ascending, the names
  // of the run stand out of order, in one index node or across two.
  void colliding_run() {
    std::map<std::string, std::vector<std::pair<u8 *, int>>> by_key;
    for (const node_ref &r : img.idx) {
      u8 *idx = at(r);
      if (get_le16(idx, ubifs_off::idx_level))
        continue;
      for (int i = 0; i < get_le16(idx, ubifs_off::idx_child_cnt) && i < img.fanout; i++) {
        const u8 *key = branch(idx, i) + UBIFS_BRANCH_SZ;
        by_key[std::string(reinterpret_cast<const char *>(key), UBIFS_SK_LEN)].emplace_back(idx, i);
      }
    }
    std::vector<std::vector<std::pair<u8 *, int>> *> runs;
    for (auto &[key, at] : by_key)
      if (at.size() > 1)
        runs.push_back(&at);
    if (runs.empty())
      return;
    auto &run = *runs[below(static_cast<u32>(runs.size()))];
    // Neighbours in the run half the time: at a boundary between two index
    // nodes neither node is out of order inside itself.
    u32 i = below(static_cast<u32>(run.size()) - 1);
    u32 j = coin() ? i + 1 : (i + 1 + below(static_cast<u32>(run.size()) - 1)) % static_cast<u32>(run.size());
    u8 *a = branch(run[i].first, run[i].second), *b = branch(run[j].first, run[j].second);
    for (int k = 0; k < UBIFS_BRANCH_SZ; k++)
      std::swap(a[k], b[k]);
    recrc(run[i].first);
    if (run[j].first != run[i].first)
      recrc(run[j].first);
  }

  void apply() {
    for (int i = 0, n = 1 + static_cast<int>(below(3)); i < n; i++) {
      switch (below(10)) {
        case 7:
        case 8:
          edges();
          break;
        case 9:
          colliding_run();
          break;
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

using flash_test::test_inode;

// A regular file's inode as a read of it sees it, with what a write of it
// packs again.
struct file_inode {
  u32 mode = 0, nlink = 0, flags = 0, compr = 0, xattr_cnt = 0, xattr_size = 0, xattr_names = 0;
  u64 creat_sqnum = 0;
  s64 size = 0;
};

// A file as a read of it saw it: its size, the bytes of each block that is
// not all zeros and the error of each block that could not be read.
struct file_view {
  int err = 0;  // of the inode: a file that cannot be opened
  s64 size = 0;
  std::map<u32, std::vector<u8>> blocks;
  std::map<u32, int> bad;
  bool operator==(const file_view &) const = default;
};

std::string describe(const file_view &a, const file_view &b) {
  std::string s = "err " + std::to_string(a.err) + " / " + std::to_string(b.err) + ", size " + std::to_string(a.size) +
                  " / " + std::to_string(b.size);
  for (auto &[blk, bytes] : a.blocks) {
    auto it = b.blocks.find(blk);
    if (it == b.blocks.end() || it->second != bytes)
      return s + ", block " + std::to_string(blk) + (it == b.blocks.end() ? " gone" : " changed");
  }
  for (auto &[blk, bytes] : b.blocks)
    if (!a.blocks.count(blk))
      return s + ", block " + std::to_string(blk) + " appeared";
  for (auto &[blk, err] : a.bad)
    if (!b.bad.count(blk))
      return s + ", block " + std::to_string(blk) + " now read";
  for (auto &[blk, err] : b.bad)
    if (!a.bad.count(blk))
      return s + ", block " + std::to_string(blk) + " now unreadable";
  return s;
}

// The inode as the mount's inode lookup takes it: an inode node of a regular
// file with a size the volume can hold.
int read_inode(ubifs_info *c, u32 inum, file_inode *fi, bool regular = true) {
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  ubifs_key key;
  ino_key_init(&key, inum);
  int err = ubifs_tnc_lookup(c, &key, node.data());
  if (err)
    return err;
  const u8 *n = node.data();
  fi->mode = get_le32(n, ubifs_off::ino_mode);
  fi->nlink = get_le32(n, ubifs_off::ino_nlink);
  fi->flags = get_le32(n, ubifs_off::ino_flags);
  fi->compr = get_le16(n, ubifs_off::ino_compr_type);
  fi->xattr_cnt = get_le32(n, ubifs_off::ino_xattr_cnt);
  fi->xattr_size = get_le32(n, ubifs_off::ino_xattr_size);
  fi->xattr_names = get_le32(n, ubifs_off::ino_xattr_names);
  fi->creat_sqnum = get_le64(n, ubifs_off::ino_creat_sqnum);
  fi->size = static_cast<s64>(get_le64(n, ubifs_off::ino_size));
  if (fi->size < 0 || fi->size > c->max_inode_sz || fi->compr >= UBIFS_COMPR_TYPES_CNT || fi->nlink == 0 ||
      (regular && (!S_ISREG(fi->mode) || get_le32(n, ubifs_off::ino_data_len) || (fi->flags & UBIFS_CRYPT_FL))))
    return -EINVAL;
  return 0;
}

// Every block of a file read as a page read takes it: looked up by key, a
// hole when absent, checked and decompressed, zeroed past the file's end.
// A large file has its blocks found by walking its data keys.
file_view read_file(ubifs_info *c, u32 inum) {
  file_view v;
  file_inode fi;
  // Which error a file or block gives may differ between mounts; that it
  // fails may not.
  v.err = read_inode(c, inum, &fi) ? -EIO : 0;
  if (v.err)
    return v;
  v.size = fi.size;
  const u32 beyond = static_cast<u32>((fi.size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
  std::vector<u32> blocks;
  if (beyond <= 64) {
    for (u32 b = 0; b < beyond; b++)
      blocks.push_back(b);
  } else {
    mutex_guard tnc(&c->tnc_mutex);
    ubifs_key key;
    data_key_init(&key, inum, 0);
    ubifs_znode *zn;
    int n;
    int found = ubifs_lookup_level0(c, &key, &zn, &n);
    for (int steps = 0; found >= 0 && steps < 4000; steps++) {
      if (found == 0 && tnc_next(c, &zn, &n))
        break;
      found = 0;
      const ubifs_key *k = &zn->zbranch[n].key;
      if (key_inum(k) != inum || key_type(k) != UBIFS_DATA_KEY)
        break;
      if (key_block(k) < beyond)
        blocks.push_back(key_block(k));
    }
  }
  std::vector<u8> dn(UBIFS_MAX_NODE_SZ);
  for (u32 b : blocks) {
    ubifs_key key;
    data_key_init(&key, inum, b);
    int err = ubifs_tnc_lookup(c, &key, dn.data());
    if (err == -ENOENT)
      continue;
    std::vector<u8> page(UBIFS_BLOCK_SIZE);
    int len = static_cast<int>(get_le32(dn.data(), ubifs_off::dn_size));
    int dlen = ubifs_node_len(dn.data()) - UBIFS_DATA_NODE_SZ, out_len = UBIFS_BLOCK_SIZE;
    if (!err && (get_le64(dn.data(), ubifs_off::sqnum) <= fi.creat_sqnum || len <= 0 || len > UBIFS_BLOCK_SIZE ||
                 dlen < 0 ||
                 ubifs_decompress(c, dn.data() + UBIFS_DATA_NODE_SZ, dlen, page.data(), &out_len,
                                  get_le16(dn.data(), ubifs_off::dn_compr_type)) ||
                 out_len != len))
      err = -EINVAL;
    if (err) {
      v.bad[b] = -EIO;
      continue;
    }
    std::fill(page.begin() + len, page.end(), 0);
    if (b == beyond - 1 && (fi.size & (UBIFS_BLOCK_SIZE - 1)))
      std::fill(page.begin() + (fi.size & (UBIFS_BLOCK_SIZE - 1)), page.end(), 0);
    if (std::any_of(page.begin(), page.end(), [](u8 x) { return x; }))
      v.blocks[b] = std::move(page);
  }
  return v;
}

// A name of a directory, its key (the mount's hash of it) and the inode
// its lookup gives.
struct named {
  u32 dir;
  std::string name;
  u32 inum;
  ubifs_key key{};
  bool removed = false;
};

// The entries of every directory reached from the root, each looked up by
// name as an open does: those whose lookup finds them.
std::vector<named> list_tree(ubifs_info *c, int cap) {
  std::vector<named> out;
  std::vector<u32> dirs{UBIFS_ROOT_INO};
  std::set<u32> seen_dirs{UBIFS_ROOT_INO};
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  int steps = 0;
  for (size_t d = 0; d < dirs.size() && d < 8; d++) {
    ubifs_key key;
    lowest_dent_key(&key, dirs[d]);
    ubifs_nm nm{nullptr, 0};
    std::string name;
    while (steps++ < cap) {
      void *dent = ubifs_tnc_next_ent(c, &key, &nm);
      if (IS_ERR(dent))
        break;
      const u8 *e = static_cast<const u8 *>(dent);
      key_read(e, ubifs_off::dent_key, &key);
      name.assign(reinterpret_cast<const char *>(e + ubifs_off::dent_name),
                  std::min<size_t>(get_le16(e, ubifs_off::dent_nlen), UBIFS_MAX_NLEN));
      int type = e[ubifs_off::dent_type];
      kfree(dent);
      nm = {name.data(), static_cast<int>(name.size())};
      ubifs_key by_name;
      dent_key_init_hash(&by_name, dirs[d], c->key_hash(name.data(), static_cast<int>(name.size())));
      if (ubifs_tnc_lookup_nm(c, &by_name, node.data(), &nm))
        continue;
      u64 inum = get_le64(node.data(), ubifs_off::dent_inum);
      if (inum >= INUM_WATERMARK)
        continue;
      if (type == UBIFS_ITYPE_DIR && seen_dirs.insert(static_cast<u32>(inum)).second)
        dirs.push_back(static_cast<u32>(inum));
      else if (type == UBIFS_ITYPE_REG)
        out.push_back({dirs[d], name, static_cast<u32>(inum), by_name});
    }
  }
  return out;
}

// The file system's whole path on one mount: every file read, then written
// to (new files, appends, overwrites, truncations, removals) between
// commits and the collector's rounds. What each write that succeeded left
// is kept in `files`, for the reads after the remount.
struct path_run {
  ubifs_info *c;
  std::mt19937 &rng;
  std::vector<named> names;
  std::map<u32, file_view> files;  // by inode number
  std::set<u32> unsure;            // a write to it failed: its bytes are not known
  std::map<u32, file_inode> inodes;
  std::set<u32> live;              // inode numbers the walk saw
  int created = 0;
  std::string done;  // the operations run, for a failure's message
  super_block sb{};

  u32 below(u32 n) { return n ? static_cast<u32>(rng() % n) : 0; }

  void read_all(int cap) {
    names = list_tree(c, cap);
    for (const named &n : names)
      if (!files.count(n.inum)) {
        files[n.inum] = read_file(c, n.inum);
        file_inode fi;
        if (!read_inode(c, n.inum, &fi))
          inodes[n.inum] = fi;
      }
  }

  std::unique_ptr<test_inode> inode_of(u32 inum, const file_inode &fi) {
    auto t = std::make_unique<test_inode>(&sb, inum, fi.mode, fi.nlink);
    ubifs_inode &ui = t->ui;
    ui.creat_sqnum = fi.creat_sqnum;
    ui.flags = static_cast<int>(fi.flags);
    ui.compr_type = fi.compr & 3;
    ui.xattr_cnt = fi.xattr_cnt;
    ui.xattr_size = fi.xattr_size;
    ui.xattr_names = fi.xattr_names;
    ui.ui_size = ui.synced_i_size = t->in()->i_size = fi.size;
    return t;
  }

  // Seeded content, never a zero byte (a zero block would read as a hole).
  u8 byte() { return static_cast<u8>(1 + rng() % 255); }

  // Writes [pos, pos + n) of a file block by block, each block whole up to
  // the new end, then its inode with the new size.
  int write_range(u32 inum, s64 pos, s64 n) {
    file_view &v = files[inum];
    file_inode &fi = inodes[inum];
    s64 end = pos + n, size = std::max(v.size, end);
    for (s64 b = pos >> UBIFS_BLOCK_SHIFT; b << UBIFS_BLOCK_SHIFT < end; b++) {
      std::vector<u8> page = v.blocks.count(static_cast<u32>(b)) ? v.blocks[static_cast<u32>(b)]
                                                                   : std::vector<u8>(UBIFS_BLOCK_SIZE);
      s64 start = b << UBIFS_BLOCK_SHIFT;
      for (s64 i = std::max(pos, start); i < std::min(end, start + UBIFS_BLOCK_SIZE); i++)
        page[i - start] = byte();
      int len = static_cast<int>(std::min<s64>(UBIFS_BLOCK_SIZE, size - start));
      ubifs_key key;
      data_key_init(&key, inum, static_cast<u32>(b));
      auto in = inode_of(inum, fi);
      if (int err = ubifs_jnl_write_data(c, in->in(), &key, page.data(), len))
        return err;
      v.blocks[static_cast<u32>(b)] = page;
      v.bad.erase(static_cast<u32>(b));
    }
    fi.size = v.size = size;
    auto in = inode_of(inum, fi);
    return ubifs_jnl_write_inode(c, in->in());
  }

  int truncate(u32 inum, s64 to) {
    file_view &v = files[inum];
    file_inode &fi = inodes[inum];
    s64 from = v.size;
    fi.size = to;
    auto in = inode_of(inum, fi);
    int err;
    if (to >= from) {
      err = ubifs_jnl_write_inode(c, in->in());
      // What the longer file holds past its old end is what a read finds
      // there: zeros, or what nodes past a hostile size held before.
      if (!err) {
        file_view now = read_file(c, inum);
        const u32 beyond = static_cast<u32>((to + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
        for (u32 b = static_cast<u32>(from >> UBIFS_BLOCK_SHIFT); b < beyond; b++) {
          v.blocks.erase(b);
          v.bad.erase(b);
          if (now.blocks.count(b))
            v.blocks[b] = now.blocks[b];
          if (now.bad.count(b))
            v.bad[b] = now.bad[b];
        }
      }
      v.size = to;
      return err;
    }
    mutex_lock(&in->ui.ui_mutex);
    err = ubifs_jnl_truncate(c, in->in(), from, to);
    mutex_unlock(&in->ui.ui_mutex);
    v.size = to;
    u32 beyond = static_cast<u32>((to + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    std::erase_if(v.blocks, [&](auto &b) { return b.first >= beyond; });
    std::erase_if(v.bad, [&](auto &b) { return b.first >= beyond; });
    if (to & (UBIFS_BLOCK_SIZE - 1)) {
      auto it = v.blocks.find(beyond - 1);
      if (it != v.blocks.end()) {
        std::fill(it->second.begin() + (to & (UBIFS_BLOCK_SIZE - 1)), it->second.end(), 0);
        // What is left may be all zeros: it reads as a hole does.
        if (std::none_of(it->second.begin(), it->second.end(), [](u8 x) { return x; }))
          v.blocks.erase(it);
      }
    }
    return err;
  }

  // A new file in `dir`, numbered as a new inode is, with some blocks.
  int create(u32 dir, const file_inode &dir_ino) {
    u32 inum = static_cast<u32>(++c->highest_inum);
    EXPECT_EQ(live.count(inum), 0u) << "new inode " << inum << " takes a live number";
    file_inode fi{S_IFREG | 0644, 1};
    fi.creat_sqnum = ubifs_next_sqnum(c);
    std::string name = "new" + std::to_string(created++);
    ubifs_nm nm{nullptr, static_cast<int>(name.size())};
    names.push_back({dir, name, inum});
    nm.name = names.back().name.data();
    dent_key_init_hash(&names.back().key, dir, c->key_hash(nm.name, nm.len));
    files[inum] = {};
    inodes[inum] = fi;
    auto in = inode_of(inum, fi);
    auto d = inode_of(dir, dir_ino);
    int err = ubifs_jnl_update(c, d->in(), &nm, in->in(), 0, 0);
    if (!err)
      err = write_range(inum, 0, 1 + below(3 * UBIFS_BLOCK_SIZE));
    if (err)
      unsure.insert(inum);
    return err;
  }

  // A name of an inode no other name shares, removed with its inode.
  int remove(named &n, const file_inode &dir_ino) {
    file_inode fi = inodes[n.inum];
    fi.nlink = 0;
    auto in = inode_of(n.inum, fi);
    auto d = inode_of(n.dir, dir_ino);
    ubifs_nm nm{n.name.data(), static_cast<int>(n.name.size())};
    n.removed = true;
    int err = ubifs_jnl_update(c, d->in(), &nm, in->in(), 1, 0);
    if (!err)
      err = ubifs_jnl_delete_inode(c, in->in());
    return err;
  }

  // As the budget's collector run: the freed LEB is given back.
  void collect() {
    for (int round = 0; round < 3 && !c->ro_error; round++) {
      down_read(&c->commit_sem);
      int lnum = ubifs_garbage_collect(c, 1);
      up_read(&c->commit_sem);
      if (lnum < 0)
        break;
      ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    }
  }

  // A seeded run of writes, commits and collections.
  void write_all(int ops) {
    // Room for the orphans of removals (this harness mounts no orphan area).
    if (!c->max_orphans)
      c->max_orphans = 16;
    file_inode root;
    bool root_ok = read_inode(c, UBIFS_ROOT_INO, &root, false) == 0 && S_ISDIR(root.mode);
    for (int i = 0; i < ops && !c->ro_error; i++) {
      std::vector<named *> open;
      for (named &n : names)
        if (!n.removed && !unsure.count(n.inum) && files[n.inum].err == 0 && inodes.count(n.inum))
          open.push_back(&n);
      int what = static_cast<int>(below(8));
      if (what == 0 || open.empty()) {
        if (root_ok && created < 6 && c->highest_inum < INUM_WATERMARK - 1)
          done += " create=" + std::to_string(create(UBIFS_ROOT_INO, root));
        continue;
      }
      named &n = *open[below(static_cast<u32>(open.size()))];
      const s64 size = files[n.inum].size;
      int err = 0;
      switch (what) {
        case 1:  // append, up to the largest size a file may have
          if (size < c->max_inode_sz - 3 * UBIFS_BLOCK_SIZE)
            err = write_range(n.inum, size, 1 + below(2 * UBIFS_BLOCK_SIZE + 100));
          break;
        case 2:  // overwrite inside, maybe past the end
          if (size > 0 && size < c->max_inode_sz - 3 * UBIFS_BLOCK_SIZE) {
            s64 at = size <= 0xFFFFFFFF ? below(static_cast<u32>(size)) : size - 1 - below(9000);
            err = write_range(n.inum, std::max<s64>(at, 0), 1 + below(UBIFS_BLOCK_SIZE + 100));
          }
          break;
        case 3: {  // truncation, shorter or longer
          s64 to = rng() & 1              ? size + below(2 * UBIFS_BLOCK_SIZE)
                   : size <= 0xFFFFFFFF ? below(static_cast<u32>(size) + 1)
                                        : size - below(9000);
          if (to <= c->max_inode_sz)
            err = truncate(n.inum, to);
          break;
        }
        case 4: {  // removal of a name that is its inode's only one
          int shared = 0;
          for (const named &o : names)
            shared += o.inum == n.inum;
          file_inode dir;
          if (shared == 1 && inodes[n.inum].nlink == 1 && read_inode(c, n.dir, &dir, false) == 0 &&
              S_ISDIR(dir.mode))
            err = remove(n, dir);
          break;
        }
        case 5:
          err = ubifs_run_commit(c);
          break;
        default:
          collect();
      }
      done += " " + std::to_string(what) + ":" + std::to_string(n.inum) + ":" + std::to_string(size) + "->" +
              std::to_string(files[n.inum].size) + "=" + std::to_string(err);
      if (err && what != 5)
        unsure.insert(n.inum);
    }
  }

  // After the writes, and after the remount: each name finds its inode, or
  // none when removed, and each file reads as it was read and written.
  void check_again(ubifs_info *c2, const char *when) {
    std::vector<u8> node(UBIFS_MAX_NODE_SZ);
    for (const named &n : names) {
      if (unsure.count(n.inum))
        continue;
      SCOPED_TRACE(testing::Message() << when << ": inode " << n.inum << " \"" << n.name << "\" in " << n.dir
                                      << " after" << done);
      ubifs_nm nm{n.name.data(), static_cast<int>(n.name.size())};
      int err = ubifs_tnc_lookup_nm(c2, &n.key, node.data(), &nm);
      if (n.removed) {
        EXPECT_EQ(err, -ENOENT) << "a removed name came back";
        continue;
      }
      EXPECT_EQ(err, 0) << "a name was lost";
      if (err)
        continue;
      EXPECT_EQ(get_le64(node.data(), ubifs_off::dent_inum), n.inum) << "a name leads elsewhere";
      file_view v = read_file(c2, n.inum);
      EXPECT_TRUE(v == files[n.inum]) << "the file changed: " << describe(files[n.inum], v);
    }
  }
};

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
  std::optional<path_run> path;
  int written = 0;
  bool synced = false;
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
    // Every file read, then written to between commits and collections.
    path.emplace(c, mut.rng);
    path->live = w.inums;
    path->read_all(cap);
    path->write_all(4 + static_cast<int>(mut.below(12)));
    // Already in this mount each file reads as it was read and written.
    if (!c->ro_error)
      path->check_again(c, "in the mount");
    written = path->created;
    seen.written += written > 0;
    if (commit && !c->ro_error)
      committed = ubifs_run_commit(c) == 0 && !c->ro_error;
    // As an unmount: what the write-buffers hold reaches the flash.
    // A mount that went read-only kept what its buffers held: its writes
    // are not compared.
    synced = !c->ro_error;
    for (int i = 0; i < c->jhead_cnt && !c->ro_error; i++)
      synced = ubifs_wbuf_sync(&c->jheads[i].wbuf) == 0 && synced;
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
      walk_result w = walk(c, cap + 4000);
      host::kmalloc_fail_nth(0);
      EXPECT_LE(w.steps, cap + 4000) << "the second walk did not end";
      if (!w.inums.empty()) {
        EXPECT_GE(c->highest_inum, *w.inums.rbegin()) << "after the remount";
      }
      host::kmalloc_fail_nth(0);
      // Nothing a write returned success for changes at the remount.
      if (!hostile_journal && synced)
        path->check_again(c, "at the remount");
    }
    host::kmalloc_fail_nth(0);
  }
  EXPECT_EQ(host::kmalloc_live(), live) << "the second unmount kept blocks";
  EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
}

// Seeds that once found a fault, tried on every run of their case.
const struct {
  u32 seed;
  const char *found;
} FOUND[] = {
    {30, "a commit padded its last index write past the end of the commit buffer"},
    {332, "a branch at offset 0x7FFFFFF8 wrapped the bounds check and was read far outside its LEB"},
    {102984, "a truncation shortened a data node older than its inode, which every read refused"},
    {201542, "a truncation shortened a data node older than its inode, which every read refused"},
};

bool run_seed(image &img, u32 seed) {
  seen.images++;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  try_image(img, seed);
  if (!::testing::Test::HasFailure())
    return true;
  printf("ubifs flash fuzz: seed %u failed\n", seed);
  if (getenv("ZAVIK_FLASH_FUZZ_LOG"))
    fprintf(stderr, "%s\n", printed().c_str());
  return false;
}

void fuzz(const std::string &populate, u32 first_seed, const std::string &mkfs_args = "") {
  ASSERT_TRUE(load_image(populate, SMALL, mkfs_args));
  image img = inventory();
  ASSERT_FALSE(img.idx.empty());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int seeds = seed_count();
  seen = {};
  for (const auto &f : FOUND)
    if (f.seed >= first_seed && f.seed < first_seed + 100000 && !run_seed(img, f.seed)) {
      printf("ubifs flash fuzz: seed %u once found: %s\n", f.seed, f.found);
      return;
    }
  for (int i = 0; i < seeds; i++) {
    if (!run_seed(img, first_seed + static_cast<u32>(i)))
      break;
  }
  printf("ubifs flash fuzz: %d images, %d mounted, %d written to, %d mounted again\n", seen.images, seen.mounted,
         seen.written, seen.remounted);
}

// A root directory with three levels of index above its nodes.
TEST(UbifsFlashFuzz, DeepIndex) {
  fuzz("for i in $(seq 1 40); do echo $i > f$i; done && mkdir d && echo in > d/inner", 1);
}

// A small tree whose index is one level over its leaves, with files of
// several blocks, one with a hole and one ending in a hole.
TEST(UbifsFlashFuzz, SmallTree) {
  fuzz("mkdir d && echo a > fa && echo b > fb && echo in > d/inner && " + seeded_bytes("big", 30000, 3) + " && " +
           seeded_bytes("d/tail", 5000, 4) + " && truncate -s 20000 d/tail && truncate -s 9000 holed && " +
           seeded_bytes("part", 7000, 5) + " && cat part >> holed",
       100001);
}

// Names colliding under the test hash in runs that cross index nodes. Their
// first four bytes read alike both ways, so that the image maker's hash of
// them is the mount's whatever the byte order of the host that made it.
TEST(UbifsFlashFuzz, CollidingNames) {
  fuzz("for i in $(seq 10 40); do echo $i > keek$i; done && mkdir keekd && echo in > keekd/keekin && " +
           seeded_bytes("keekbig", 12000, 6),
       200001, "-k test");
}

}  // namespace
}  // namespace zavik::ubifs_rw

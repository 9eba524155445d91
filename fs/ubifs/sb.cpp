// Reading, checking and applying the superblock node in LEB 0, deriving the
// volume's area layout from it and growing the file system with its volume.
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/math64.h>
#include <zavik/slab.h>
#include <zavik/random.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Works on the values ubifs_read_superblock has stored in `c`, so the layout must have been
// derived before the call. Checks that print their own message leave err at 1; the others set a
// number that tells them apart in the common message at the end. The result is 0 or -EINVAL.
int validate_sb(ubifs_info *c, const ubifs_sb_node *sup) {
  int err = 1;
  // Declared up here without a value because C++ does not let the gotos below jump over an
  // initialization.
  s64 main_bytes;
  int min_leb_cnt;
  // A null hash function means the superblock named a hash type that ubifs_read_superblock does
  // not know.
  if (!c->key_hash) {
    err = 2;
    goto failed;
  }
  if (sup->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
    err = 3;
    goto failed;
  }
  // The I/O unit and the LEB size must equal those of the device, since node padding and every
  // offset computation build on them.
  if (static_cast<int>(le32_to_cpu(sup->min_io_size)) != c->min_io_size) {
    ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", static_cast<int>(le32_to_cpu(sup->min_io_size)),
              c->min_io_size);
    goto failed;
  }
  if (static_cast<int>(le32_to_cpu(sup->leb_size)) != c->leb_size) {
    ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", static_cast<int>(le32_to_cpu(sup->leb_size)),
              c->leb_size);
    goto failed;
  }
  if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS || c->orph_lebs < UBIFS_MIN_ORPH_LEBS ||
      c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
    err = 4;
    goto failed;
  }
  // The area sizes are checked one by one and as a sum so that no huge field
  // can wrap the sum into range.
  min_leb_cnt = UBIFS_SB_LNUM + UBIFS_MST_LEBS + 1 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;
  // The count tested here already includes any growth. It may be smaller than the volume but not
  // larger.
  if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
    ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", c->leb_cnt, c->vi.size,
              min_leb_cnt);
    goto failed;
  }
  if (c->max_leb_cnt < c->leb_cnt) {
    ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
    goto failed;
  }
  main_bytes = static_cast<s64>(c->main_lebs) * c->leb_size;
  // Three LEBs are one bud for each of the three journal heads demanded below.
  if (c->max_bud_bytes < static_cast<s64>(c->leb_size) * 3) {
    ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes",
              static_cast<long long>(c->max_bud_bytes), static_cast<long long>(c->leb_size) * 3);
    goto failed;
  }
  if (c->max_bud_bytes > main_bytes) {
    ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
              static_cast<long long>(c->max_bud_bytes), static_cast<long long>(main_bytes));
    goto failed;
  }
  // The reader adds 2 to the stored count, so the superblock itself has to say 1.
  if (c->jhead_cnt != 3) {
    err = 9;
    goto failed;
  }
  // An index node with all its branches in use must still fit into one LEB.
  if (c->fanout < 3 || ubifs_idx_node_sz(c->fanout, c->key_len) > c->leb_size) {
    err = 10;
    goto failed;
  }
  // Up to 256 entries pass on a volume of any size. A longer table may not exceed the number of
  // main area LEBs at the file system's maximum size.
  if (c->lsave_cnt < 0 ||
      (c->lsave_cnt > 256 && c->lsave_cnt > c->max_leb_cnt - 3 - c->log_lebs - c->lpt_lebs - c->orph_lebs)) {
    err = 11;
    goto failed;
  }
  // The 3 covers the superblock LEB and the two master LEBs.
  if (3 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->main_lebs != c->leb_cnt) {
    err = 12;
    goto failed;
  }
  if (c->default_compr >= UBIFS_COMPR_TYPES_CNT) {
    err = 13;
    goto failed;
  }
  if (c->rp_size < 0 || c->rp_size > main_bytes) {
    err = 14;
    goto failed;
  }
  // The granularity is in nanoseconds, so the upper limit is one second.
  if (c->time_gran == 0 || c->time_gran > 1000000000) {
    err = 15;
    goto failed;
  }
  if (!c->double_hash && c->fmt_version >= 5) {
    err = 16;
    goto failed;
  }
  if (c->encrypted && c->fmt_version < 5) {
    err = 17;
    goto failed;
  }
  return 0;

failed:
  ubifs_err(c, "bad superblock, error %d", err);
  ubifs_dump_node(c, sup);
  return -EINVAL;
}

// Default geometry of a new file system.
constexpr int DEFAULT_JNL_PERCENT = 5;
constexpr int UBIFS_MIN_JNL_LEBS = 5;
// A limit in bytes: with 131072-byte LEBs it allows a journal of 256 LEBs.
constexpr int DEFAULT_MAX_JNL = 32 * 1024 * 1024;
constexpr int UBIFS_MIN_BUD_LEBS = 3;
// Equal to the table length that validate_sb accepts whatever the volume's size.
constexpr int DEFAULT_LSAVE_CNT = 256;
constexpr int DEFAULT_FANOUT = 8;
constexpr int DEFAULT_RP_PERCENT = 5;
constexpr s64 DEFAULT_MAX_RP_SIZE = 5 * 1024 * 1024;
// Below 5, so validate_sb does not ask for the double-hash flag, which a new superblock does not
// set.
constexpr int UBIFS_DFLT_FMT_VERSION = 4;

// Writes one zeroed node record of `len` bytes (padded to the I/O unit)
// whose body `fill` sets.
template <typename Node, typename F>
int write_new_node(ubifs_info *c, int type, int len, int lnum, F fill) {
  // The buffer covers the padded length although the node is written with its plain `len`. Fields
  // that `fill` does not set are stored as 0.
  int alen = ubifs_align(len, c->min_io_size);
  auto *n = static_cast<Node *>(kzalloc(alen, GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  n->ch.node_type = static_cast<u8>(type);
  fill(n);
  int err = ubifs_write_node(c, n, len, lnum, 0);
  kfree(n);
  return err;
}

// bytes - used, kept out of line: inlined, this processor's compiler turns
// "product minus sum" into a multiply-subtract that gives sum minus product.
noinline s64 bytes_less(s64 bytes, s64 used) { return bytes - used; }

// Creates the file system of an unformatted volume: LPT, root index node,
// root inode, log, both master copies and, last of all, the superblock. A
// creation cut short therefore leaves LEB 0 unmapped, and the next mount
// formats the volume again.
int create_default_filesystem(ubifs_info *c) {
  // Set by hand because the index node size below depends on it, and ubifs_read_superblock sets it
  // only once a superblock exists.
  c->key_len = UBIFS_SK_LEN;
  // The journal: a share of the volume within fixed bounds.
  int jnl_lebs = c->leb_cnt >= 429496729 ? c->leb_cnt / 100 * DEFAULT_JNL_PERCENT
                                         : c->leb_cnt * DEFAULT_JNL_PERCENT / 100;
  // A 60-LEB volume would get 3 LEBs from the percentage and is raised to 5 here.
  if (jnl_lebs < UBIFS_MIN_JNL_LEBS)
    jnl_lebs = UBIFS_MIN_JNL_LEBS;
  // The product is taken in 64 bits so that it cannot overflow. For 8000 LEBs of 131072 bytes, 5
  // percent is 400 LEBs or 52428800 bytes, which is over the limit and becomes 256 LEBs.
  if (static_cast<s64>(jnl_lebs) * c->leb_size > DEFAULT_MAX_JNL)
    jnl_lebs = DEFAULT_MAX_JNL / c->leb_size;
  // Room for two reference nodes per journal LEB, rounded up to whole LEBs, plus one. With
  // 2048-byte aligned reference nodes and 256 journal LEBs that is 1048576 bytes, or 8 LEBs, and
  // so 9; the step below makes it 10 on a volume with LEBs to spare.
  int tmp = 2 * (c->ref_node_alsz * jnl_lebs) + c->leb_size - 1;
  int log_lebs = tmp / c->leb_size + 1;
  int min_leb_cnt = UBIFS_MIN_LEB_CNT;
  if (c->leb_cnt - min_leb_cnt > 8) {
    log_lebs += 1;
    min_leb_cnt += 1;
  }
  // The log is paid for out of the journal's share: 256 - 10 leaves 246 buds. The floor of 3 keeps
  // max_bud_bytes at the minimum validate_sb demands.
  int max_buds = jnl_lebs - log_lebs;
  if (max_buds < UBIFS_MIN_BUD_LEBS)
    max_buds = UBIFS_MIN_BUD_LEBS;
  int orph_lebs = UBIFS_MIN_ORPH_LEBS;
  // min_leb_cnt was raised if the log took a spare LEB, so that LEB is not counted as spare a
  // second time.
  if (c->leb_cnt - min_leb_cnt > 1)
    orph_lebs += 1;
  // This first figure still contains the LEBs of the LPT. It goes to ubifs_create_dflt_lpt by
  // address, and the final value is used only after that call.
  int main_lebs = c->leb_cnt - UBIFS_SB_LNUM - UBIFS_MST_LEBS - 1 - log_lebs - orph_lebs;
  int lpt_first = UBIFS_LOG_LNUM + log_lebs;
  c->lsave_cnt = DEFAULT_LSAVE_CNT;
  c->max_leb_cnt = c->leb_cnt;
  int lpt_lebs, big_lpt;
  int err = ubifs_create_dflt_lpt(c, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
  if (err)
    return err;
  // The main area ends with the last LEB of the file system, so its start follows from its final
  // size.
  int main_first = c->leb_cnt - main_lebs;
  c->main_lebs = main_lebs;
  c->main_first = main_first;
  // Plain lengths go into the nodes and branches, padded lengths into offsets and free space.
  int idx_len = ubifs_idx_node_sz(1, c->key_len);
  int idx_alen = ubifs_align(idx_len, c->min_io_size);
  int ino_alen = ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size);

  // A tree of one leaf-level node with a single branch. The branch has to name the very place
  // where the next call writes the root inode: offset 0 of the second main LEB.
  err = write_new_node<ubifs_idx_node>(c, UBIFS_IDX_NODE, idx_len, main_first, [&](ubifs_idx_node *idx) {
    idx->child_cnt = cpu_to_le16(1);
    idx->level = cpu_to_le16(0);
    ubifs_branch *br = ubifs_idx_branch(idx, c->key_len, 0);
    br->lnum = cpu_to_le32(static_cast<u32>(main_first + 1));
    br->offs = cpu_to_le32(0);
    br->len = cpu_to_le32(UBIFS_INO_NODE_SZ);
    ubifs_key key;
    ino_key_init(&key, 1);
    key_write(br->key, &key, false);
  });
  if (err)
    return err;
  err = write_new_node<ubifs_ino_node>(c, UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, main_first + 1, [&](ubifs_ino_node *ino) {
    // The root directory: mode 040755, two links, the size of an inode node.
    ubifs_key key;
    ino_key_init(&key, 1);
    key_write(ino->key, &key, true);
    ino->creat_sqnum = cpu_to_le64(++c->max_sqnum);
    u64 now = static_cast<u64>(ktime_get_real_seconds());
    ino->size = cpu_to_le64(UBIFS_INO_NODE_SZ);
    ino->atime_sec = cpu_to_le64(now);
    ino->ctime_sec = cpu_to_le64(now);
    ino->mtime_sec = cpu_to_le64(now);
    ino->nlink = cpu_to_le32(2);
    ino->mode = cpu_to_le32(0x41ED);
    ino->flags = cpu_to_le32(UBIFS_COMPR_FL);
  });
  if (err)
    return err;
  // The log starts with a commit-start node of number 0. replay_log_leb refuses a log whose first
  // commit number differs from the current one, so the master nodes carry 0 as well.
  err = write_new_node<ubifs_cs_node>(c, UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM,
                                     [](ubifs_cs_node *cs) { cs->cmt_no = cpu_to_le64(0); });
  if (err)
    return err;

  // Free, dirty, index and used bytes must add up to the whole main area. Free leaves out both
  // padded nodes, dirty holds only their padding, index_size is the plain index node and
  // total_used the plain inode node.
  const s64 total_free = bytes_less(static_cast<s64>(main_lebs) * c->leb_size, idx_alen + ino_alen);
  // Both master LEBs get the same contents, so that either copy can stand in for the other.
  for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_MST_LNUM + UBIFS_MST_LEBS; lnum++) {
    err = write_new_node<ubifs_mst_node>(c, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, lnum, [&](ubifs_mst_node *mst) {
      auto le32 = [](int v) { return cpu_to_le32(static_cast<u32>(v)); };
      mst->highest_inum = cpu_to_le64(64);
      mst->cmt_no = cpu_to_le64(0);
      mst->log_lnum = le32(UBIFS_LOG_LNUM);
      mst->root_lnum = le32(main_first);
      mst->root_len = le32(idx_len);
      mst->gc_lnum = le32(main_first + 2);
      mst->ihead_lnum = le32(main_first);
      mst->ihead_offs = le32(idx_alen);
      mst->index_size = cpu_to_le64(static_cast<u64>(idx_len));
      mst->lpt_lnum = le32(c->lpt_lnum);
      mst->lpt_offs = le32(c->lpt_offs);
      mst->nhead_lnum = le32(c->nhead_lnum);
      mst->nhead_offs = le32(c->nhead_offs);
      mst->ltab_lnum = le32(c->ltab_lnum);
      mst->ltab_offs = le32(c->ltab_offs);
      mst->lsave_lnum = le32(c->lsave_lnum);
      mst->lsave_offs = le32(c->lsave_offs);
      mst->lscan_lnum = le32(main_first);
      // Only the index LEB and the inode LEB are in use. The LEB set aside for garbage collection
      // holds nothing and still counts as empty.
      mst->empty_lebs = le32(main_lebs - 2);
      mst->idx_lebs = le32(1);
      mst->leb_cnt = le32(c->leb_cnt);
      mst->total_free = cpu_to_le64(static_cast<u64>(total_free));
      mst->total_dirty = cpu_to_le64(static_cast<u64>(idx_alen + (ino_alen - UBIFS_INO_NODE_SZ) - idx_len));
      mst->total_used = cpu_to_le64(UBIFS_INO_NODE_SZ);
      mst->total_dead = cpu_to_le64(0);
      // The index LEB is left out of the dark space estimate.
      mst->total_dark = cpu_to_le64(static_cast<u64>(static_cast<s64>(main_lebs - 1) * c->dark_wm));
    });
    if (err)
      return err;
  }

  err = write_new_node<ubifs_sb_node>(c, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, [&](ubifs_sb_node *sup) {
    auto le32 = [](int v) { return cpu_to_le32(static_cast<u32>(v)); };
    sup->key_hash = UBIFS_KEY_HASH_R5;
    sup->key_fmt = UBIFS_SIMPLE_KEY_FMT;
    sup->flags = le32(big_lpt ? UBIFS_FLG_BIGLPT : 0);
    sup->min_io_size = le32(c->min_io_size);
    sup->leb_size = le32(c->leb_size);
    sup->leb_cnt = le32(c->leb_cnt);
    sup->max_leb_cnt = le32(c->max_leb_cnt);
    sup->max_bud_bytes = cpu_to_le64(static_cast<u64>(static_cast<s64>(max_buds) * c->leb_size));
    sup->log_lebs = le32(log_lebs);
    sup->lpt_lebs = le32(lpt_lebs);
    sup->orph_lebs = le32(orph_lebs);
    // Stored without the two further heads that ubifs_read_superblock adds when it reads the
    // field.
    sup->jhead_cnt = le32(1);
    sup->fanout = le32(DEFAULT_FANOUT);
    sup->lsave_cnt = le32(DEFAULT_LSAVE_CNT);
    sup->fmt_version = le32(UBIFS_DFLT_FMT_VERSION);
    // A compressor chosen at mount time wins; otherwise the first one present is taken, LZO before
    // zlib, and none if both are absent.
    int compr = c->mount_compr ? c->default_compr
                : ubifs_compr_present(UBIFS_COMPR_LZO) ? UBIFS_COMPR_LZO
                : ubifs_compr_present(UBIFS_COMPR_ZLIB) ? UBIFS_COMPR_ZLIB
                                                        : UBIFS_COMPR_NONE;
    sup->default_compr = cpu_to_le16(static_cast<u16>(compr));
    get_random_bytes(sup->uuid, sizeof(sup->uuid));
    // Five percent of the main area, limited to 5 MiB: 13107200 bytes give 655360, and the limit
    // is reached at 104857600. The 64-bit division goes through div_s64.
    s64 rp = div_s64(static_cast<s64>(main_lebs) * c->leb_size * DEFAULT_RP_PERCENT, 100);
    sup->rp_size = cpu_to_le64(static_cast<u64>(rp > DEFAULT_MAX_RP_SIZE ? DEFAULT_MAX_RP_SIZE : rp));
    sup->time_gran = le32(1000000000);
    sup->ro_compat_version = le32(UBIFS_RO_COMPAT_VERSION);
  });
  if (err)
    return err;
  ubifs_msg(c, "default file-system created");
  return 0;
}

// An unmapped LEB 0 means the volume was never formatted, or its creation
// was cut before the superblock: clear whatever an earlier attempt left.
int format_if_unformatted(ubifs_info *c) {
  int mapped = ubifs_is_mapped(c, UBIFS_SB_LNUM);
  if (mapped < 0)
    return mapped;
  if (mapped && !c->empty)
    return 0;
  // Formatting writes to the volume, so a read-only mount or volume ends here with -EROFS before
  // anything is changed.
  if (c->ro_mount || c->ro_media) {
    ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
    return -EROFS;
  }
  // The new nodes are written at offset 0 of their LEBs, which therefore must not hold old data. A
  // failed query or unmap stops the format before its first write.
  for (int lnum = 1; lnum < c->leb_cnt; lnum++) {
    mapped = ubifs_is_mapped(c, lnum);
    if (mapped < 0)
      return mapped;
    if (mapped) {
      int err = ubifs_leb_unmap(c, lnum);
      if (err)
        return err;
    }
  }
  return create_default_filesystem(c);
}

}  // namespace

// Returns a buffer the caller has to kfree, or an error pointer, never null. It is allocated at
// the padded size because ubifs_write_sb_node writes the same buffer back padded to the I/O unit.
void *ubifs_read_sb_node(ubifs_info *c) {
  void *sup = kmalloc(ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size), GFP_NOFS);
  if (!sup)
    return ERR_PTR(-ENOMEM);
  int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
  if (err) {
    kfree(sup);
    return ERR_PTR(err);
  }
  return sup;
}

// Formats the volume if needed, then copies the superblock's fields into `c`, grows the file
// system, derives the layout and validates the result. Fields reach `c` before they are checked,
// so after an error its contents must not be used.
int ubifs_read_superblock(ubifs_info *c) {
  int ret = format_if_unformatted(c);
  if (ret)
    return ret;
  auto *sup = static_cast<ubifs_sb_node *>(ubifs_read_sb_node(c));
  if (IS_ERR(sup))
    return PTR_ERR<int>(sup);
  int err = 0;
  u32 sup_flags;

  c->fmt_version = static_cast<int>(le32_to_cpu(sup->fmt_version));
  c->ro_compat_version = static_cast<int>(le32_to_cpu(sup->ro_compat_version));
  // A newer format is accepted only for a read-only mount, and only if its read-only version is
  // supported; rw_incompat then remembers that writing is out of the question. The error tells the
  // caller which case it is: -EROFS if a read-only mount would work, -EINVAL if not.
  if (c->fmt_version > UBIFS_FORMAT_VERSION) {
    if (!c->ro_mount || c->ro_compat_version > UBIFS_RO_COMPAT_VERSION) {
      ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
      if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
        ubifs_msg(c, "only R/O mounting is possible");
        err = -EROFS;
      } else {
        err = -EINVAL;
      }
      goto out;
    }
    c->rw_incompat = 1;
  }
  if (c->fmt_version < UBIFS_MIN_FMT_VERSION) {
    ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
    err = -EINVAL;
    goto out;
  }
  c->key_hash_type = sup->key_hash;
  switch (c->key_hash_type) {
    case UBIFS_KEY_HASH_R5:
      c->key_hash = key_r5_hash;
      break;
    case UBIFS_KEY_HASH_TEST:
      c->key_hash = key_test_hash;
      break;
    // Not an error yet: validate_sb rejects the null pointer later.
    default:
      c->key_hash = nullptr;
      break;
  }
  c->key_fmt = sup->key_fmt;
  if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
    ubifs_err(c, "unsupported key format");
    err = -EINVAL;
    goto out;
  }
  c->key_len = UBIFS_SK_LEN;

  c->leb_cnt = static_cast<int>(le32_to_cpu(sup->leb_cnt));
  c->max_leb_cnt = static_cast<int>(le32_to_cpu(sup->max_leb_cnt));
  c->max_bud_bytes = static_cast<s64>(le64_to_cpu(sup->max_bud_bytes));
  c->log_lebs = static_cast<int>(le32_to_cpu(sup->log_lebs));
  c->lpt_lebs = static_cast<int>(le32_to_cpu(sup->lpt_lebs));
  c->orph_lebs = static_cast<int>(le32_to_cpu(sup->orph_lebs));
  c->jhead_cnt = static_cast<int>(le32_to_cpu(sup->jhead_cnt)) + 2;
  c->fanout = static_cast<int>(le32_to_cpu(sup->fanout));
  // The sizes are computed only for a fanout in this range, which keeps the multiplications within
  // an int. Other values leave the old sizes in place, and validate_sb refuses anything below 3.
  if (c->fanout > 0 && c->fanout <= 65536) {
    c->max_idx_node_sz = ubifs_align(ubifs_idx_node_sz(c->fanout, c->key_len), 8);
    c->ranges[UBIFS_IDX_NODE].max_len = c->max_idx_node_sz;
    c->max_znode_sz = static_cast<int>(sizeof(ubifs_znode) + c->fanout * sizeof(ubifs_zbranch));
  }
  c->lsave_cnt = static_cast<int>(le32_to_cpu(sup->lsave_cnt));
  c->rp_size = static_cast<s64>(le64_to_cpu(sup->rp_size));
  c->rp_uid = le32_to_cpu(sup->rp_uid);
  c->rp_gid = le32_to_cpu(sup->rp_gid);
  // A compressor given as a mount option has precedence over the stored one.
  if (!c->mount_compr)
    c->default_compr = le16_to_cpu(sup->default_compr) & 3;
  c->time_gran = le32_to_cpu(sup->time_gran);
  memcpy(c->uuid, sup->uuid, 16);
  sup_flags = le32_to_cpu(sup->flags);
  c->big_lpt = !!(sup_flags & UBIFS_FLG_BIGLPT);
  c->space_fixup = !!(sup_flags & UBIFS_FLG_SPACE_FIXUP);
  c->double_hash = !!(sup_flags & UBIFS_FLG_DOUBLE_HASH);
  c->encrypted = !!(sup_flags & UBIFS_FLG_ENCRYPTION);
  // An unknown flag may stand for a layout this code cannot read, so the mount is refused even if
  // it is read-only.
  if (sup_flags & ~UBIFS_FLG_MASK) {
    ubifs_err(c, "Unknown feature flags found: %#x", sup_flags & ~UBIFS_FLG_MASK);
    err = -EINVAL;
    goto out;
  }
  if (c->encrypted) {
    ubifs_err(c, "file system contains encrypted files but UBIFS was built without crypto support.");
    err = -EINVAL;
    goto out;
  }
  // Negative counts from corrupted fields are left to the checks below.
  if (c->log_lebs < 0 || c->lpt_lebs < 0 || c->orph_lebs < 0 || c->log_lebs > c->vi.size ||
      c->lpt_lebs > c->vi.size || c->orph_lebs > c->vi.size) {
    ubifs_err(c, "bad superblock, error %d", 4);
    err = -EINVAL;
    goto out;
  }

  c->old_leb_cnt = c->leb_cnt;
  // Grows to the smaller of the volume's size and the stored maximum: 1000 LEBs on a volume of
  // 1500 with a maximum of 1200 become 1200.
  if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
    c->leb_cnt = c->vi.size < c->max_leb_cnt ? c->vi.size : c->max_leb_cnt;
    if (!c->ro_mount && !c->ro_media) {
      ubifs_msg(c, "auto-resizing from %d LEBs to %d LEBs", c->old_leb_cnt, c->leb_cnt);
      sup->leb_cnt = cpu_to_le32(static_cast<u32>(c->leb_cnt));
      err = ubifs_write_sb_node(c, sup);
      if (err)
        goto out;
      // On a read-only mount or volume this line is not reached: the growth then exists in memory
      // only, and old_leb_cnt keeps the count that is on flash.
      c->old_leb_cnt = c->leb_cnt;
    }
  }

  // The areas follow one another, and the main area takes the rest. With 2000 LEBs, 4 for the log,
  // 2 for the LPT and 2 for orphans, the log is at 3 to 6, the LPT at 7 and 8, the orphans at 9
  // and 10, and the main area has 1989 LEBs from 11 on.
  c->log_bytes = static_cast<s64>(c->leb_size) * c->log_lebs;
  c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
  c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
  c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
  c->orph_first = c->lpt_last + 1;
  c->orph_last = c->orph_first + c->orph_lebs - 1;
  c->main_lebs = c->leb_cnt - UBIFS_SB_LNUM - UBIFS_MST_LEBS - 1 - c->log_lebs - c->lpt_lebs - c->orph_lebs;
  c->main_first = c->leb_cnt - c->main_lebs;
  ubifs_init_constants(c);

  err = validate_sb(c, sup);
out:
  kfree(sup);
  return err;
}

}  // namespace zavik

namespace zavik {

// `sup` must have room for the padded length, as a buffer from ubifs_read_sb_node has. The LEB is
// replaced by an atomic change, so an interruption leaves either the old superblock or the new
// one.
int ubifs_write_sb_node(ubifs_info *c, void *sup) {
  int len = ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size);
  ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
  return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

namespace {

// Rewrites LEB `lnum` with exactly its first `len` bytes, so that what an
// image tool wrote as 0xFF becomes really erased flash.
int fixup_leb(ubifs_info *c, int lnum, int len) {
  // A length equal to the LEB size is refused too: such a LEB has no free space to fix.
  if (len % c->min_io_size || len < 0 || len >= c->leb_size)
    return -EINVAL;
  // With nothing to keep, unmapping is enough and saves the read and the rewrite.
  if (len == 0)
    return ubifs_leb_unmap(c, lnum);
  int err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
  if (err)
    return err;
  return ubifs_leb_change(c, lnum, c->sbuf, len);
}

// Goes through the areas in volume order and stops at the first error. lp_mutex must be held for
// the lookups in the main area. Running it again does no harm, since each LEB is rewritten with
// the bytes it already holds.
int fixup_free_space(ubifs_info *c) {
  int err;
  for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
    // Everything up to the end of the current master node is kept.
    err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
    if (err)
      return err;
  }
  // Log LEBs outside head..tail hold nothing; the head keeps its
  // commit-start node.
  int tail = c->ltail_lnum ? c->ltail_lnum : c->lhead_lnum;
  for (int lnum = c->lhead_lnum == c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1; lnum != tail;
       lnum = lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1) {
    err = fixup_leb(c, lnum, 0);
    if (err)
      return err;
  }
  // Only the commit-start node survives in this LEB. The pass therefore has to run before any
  // reference node is added behind it.
  err = fixup_leb(c, c->lhead_lnum, ubifs_align(UBIFS_CS_NODE_SZ, c->min_io_size));
  if (err)
    return err;
  for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
    int free = c->ltab[lnum - c->lpt_first].free;
    // A full LEB has no free space and is skipped; fixup_leb would refuse its length.
    if (free > 0) {
      err = fixup_leb(c, lnum, c->leb_size - free);
      if (err)
        return err;
    }
  }
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    err = fixup_leb(c, lnum, 0);
    if (err)
      return err;
  }
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp))
      return PTR_ERR<int>(lp);
    // A LEB that is entirely free comes out with length 0 and is unmapped. One with 122880 of
    // 131072 bytes free keeps its first 8192.
    if (lp->free > 0) {
      err = fixup_leb(c, lnum, c->leb_size - lp->free);
      if (err)
        return err;
    }
  }
  return 0;
}

}  // namespace

// Needs a writable mount and a superblock that asks for the fixup; otherwise it returns -EINVAL
// without touching the flash.
int ubifs_fixup_free_space(ubifs_info *c) {
  if (!c->space_fixup || c->ro_mount || c->ro_media)
    return -EINVAL;
  ubifs_msg(c, "start fixing up free space");
  int err;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    err = fixup_free_space(c);
  }
  if (err)
    return err;
  // Read afresh because ubifs_read_superblock freed its copy.
  auto *sup = static_cast<ubifs_sb_node *>(ubifs_read_sb_node(c));
  if (IS_ERR(sup))
    return PTR_ERR<int>(sup);
  c->space_fixup = 0;
  // The flag is cleared on flash only after the whole pass has succeeded. If the pass is cut
  // short, the flag is still set and the next writable mount can start it over.
  sup->flags = cpu_to_le32(le32_to_cpu(sup->flags) & ~UBIFS_FLG_SPACE_FIXUP);
  err = ubifs_write_sb_node(c, sup);
  kfree(sup);
  if (!err)
    ubifs_msg(c, "free space fixup complete");
  return err;
}

}  // namespace zavik

// Reading, checking and applying the superblock node in LEB 0, deriving the
// volume's area layout from it and growing the file system with its volume.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

int validate_sb(ubifs_info *c, const u8 *sup) {
  int err = 1;
  s64 main_bytes;
  int min_leb_cnt;
  if (!c->key_hash) {
    err = 2;
    goto failed;
  }
  if (sup[ubifs_off::sb_key_fmt] != UBIFS_SIMPLE_KEY_FMT) {
    err = 3;
    goto failed;
  }
  if (static_cast<int>(get_le32(sup, ubifs_off::sb_min_io_size)) != c->min_io_size) {
    ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real",
              static_cast<int>(get_le32(sup, ubifs_off::sb_min_io_size)), c->min_io_size);
    goto failed;
  }
  if (static_cast<int>(get_le32(sup, ubifs_off::sb_leb_size)) != c->leb_size) {
    ubifs_err(c, "LEB size mismatch: %d in superblock, %d real",
              static_cast<int>(get_le32(sup, ubifs_off::sb_leb_size)), c->leb_size);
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
  if (c->jhead_cnt != 3) {
    err = 9;
    goto failed;
  }
  if (c->fanout < 3 || ubifs_idx_node_sz(c->fanout, c->key_len) > c->leb_size) {
    err = 10;
    goto failed;
  }
  if (c->lsave_cnt < 0 ||
      (c->lsave_cnt > 256 && c->lsave_cnt > c->max_leb_cnt - 3 - c->log_lebs - c->lpt_lebs - c->orph_lebs)) {
    err = 11;
    goto failed;
  }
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
  print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 4, sup, 128, false);
  return -EINVAL;
}

}  // namespace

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

int ubifs_read_superblock(ubifs_info *c) {
  u8 *sup = static_cast<u8 *>(ubifs_read_sb_node(c));
  if (IS_ERR(sup))
    return static_cast<int>(PTR_ERR(sup));
  int err = 0;
  u32 sup_flags;

  c->fmt_version = static_cast<int>(get_le32(sup, ubifs_off::sb_fmt_version));
  c->ro_compat_version = static_cast<int>(get_le32(sup, ubifs_off::sb_ro_compat_version));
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
  c->key_hash_type = sup[ubifs_off::sb_key_hash];
  switch (c->key_hash_type) {
    case UBIFS_KEY_HASH_R5:
      c->key_hash = key_r5_hash;
      break;
    case UBIFS_KEY_HASH_TEST:
      c->key_hash = key_test_hash;
      break;
    default:
      c->key_hash = nullptr;
      break;
  }
  c->key_fmt = sup[ubifs_off::sb_key_fmt];
  if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
    ubifs_err(c, "unsupported key format");
    err = -EINVAL;
    goto out;
  }
  c->key_len = UBIFS_SK_LEN;

  c->leb_cnt = static_cast<int>(get_le32(sup, ubifs_off::sb_leb_cnt));
  c->max_leb_cnt = static_cast<int>(get_le32(sup, ubifs_off::sb_max_leb_cnt));
  c->max_bud_bytes = static_cast<s64>(get_le64(sup, ubifs_off::sb_max_bud_bytes));
  c->log_lebs = static_cast<int>(get_le32(sup, ubifs_off::sb_log_lebs));
  c->lpt_lebs = static_cast<int>(get_le32(sup, ubifs_off::sb_lpt_lebs));
  c->orph_lebs = static_cast<int>(get_le32(sup, ubifs_off::sb_orph_lebs));
  c->jhead_cnt = static_cast<int>(get_le32(sup, ubifs_off::sb_jhead_cnt)) + 2;
  c->fanout = static_cast<int>(get_le32(sup, ubifs_off::sb_fanout));
  c->lsave_cnt = static_cast<int>(get_le32(sup, ubifs_off::sb_lsave_cnt));
  c->rp_size = static_cast<s64>(get_le64(sup, ubifs_off::sb_rp_size));
  c->rp_uid = get_le32(sup, ubifs_off::sb_rp_uid);
  c->rp_gid = get_le32(sup, ubifs_off::sb_rp_gid);
  if (!c->mount_compr)
    c->default_compr = get_le16(sup, ubifs_off::sb_default_compr) & 3;
  c->time_gran = get_le32(sup, ubifs_off::sb_time_gran);
  memcpy(c->uuid, sup + ubifs_off::sb_uuid, 16);
  sup_flags = get_le32(sup, ubifs_off::sb_flags);
  c->big_lpt = !!(sup_flags & UBIFS_FLG_BIGLPT);
  c->space_fixup = !!(sup_flags & UBIFS_FLG_SPACE_FIXUP);
  c->double_hash = !!(sup_flags & UBIFS_FLG_DOUBLE_HASH);
  c->encrypted = !!(sup_flags & UBIFS_FLG_ENCRYPTION);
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
  if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
    c->leb_cnt = c->vi.size < c->max_leb_cnt ? c->vi.size : c->max_leb_cnt;
    if (!c->ro_mount && !c->ro_media) {
      ubifs_msg(c, "auto-resizing from %d LEBs to %d LEBs", c->old_leb_cnt, c->leb_cnt);
      put_le32(sup, ubifs_off::sb_leb_cnt, static_cast<u32>(c->leb_cnt));
      ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
      err = ubifs_leb_change(c, UBIFS_SB_LNUM, sup, ubifs_align(UBIFS_SB_NODE_SZ, c->min_io_size));
      if (err)
        goto out;
      c->old_leb_cnt = c->leb_cnt;
    }
  }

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

// LEB operations with error reporting and the one-way switch to read-only
// mode, node preparation (sequence number, CRC, padding), node checks and
// node reads and writes outside the journal.
#include <zavik/crc32.h>
#include <zavik/errno.h>
#include <zavik/string.h>

#include <zavik/fs.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// The CRC of a node: bytes 8 to len - 1, register preset to all ones and no
// final complement.
u32 node_crc(const void *node, int len) {
  // The 8 skipped bytes hold the magic and the CRC field itself, so storing the result does not
  // change it. A node of 160 bytes has 152 bytes summed; len must not be below 8.
  return crc32_le(static_cast<u32>(UBIFS_CRC32_INIT), static_cast<const u8 *>(node) + 8, len - 8);
}

bool writable(const ubifs_info *c) { return !c->ro_media && !c->ro_mount; }

}  // namespace

u32 ubifs_node_crc(const void *node, int len) { return node_crc(node, len); }

void ubifs_init_constants(ubifs_info *c) {
  // Indexed by node type, so the entries must stay in the order of the type numbers. A max_len of
  // 0 means the length must equal min_len exactly; the orphan and index entries get their real
  // maximum below, once the LEB size, key length and fanout are known.
  static const ubifs_range ranges[UBIFS_NODE_TYPES_CNT] = {
      {UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ}, {UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ},
      {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ}, {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ},
      {UBIFS_TRUN_NODE_SZ, 0}, {UBIFS_PAD_NODE_SZ, 0}, {UBIFS_SB_NODE_SZ, 0}, {UBIFS_MST_NODE_SZ, 0},
      {UBIFS_REF_NODE_SZ, 0}, {UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN, 0},
      {UBIFS_CS_NODE_SZ, 0}, {UBIFS_ORPH_NODE_SZ + 8, 0}};
  memcpy(c->ranges, ranges, sizeof ranges);
  c->ranges[UBIFS_ORPH_NODE].max_len = c->leb_size;
  // Must be settled before the index node size is computed, which depends on it.
  if (!c->key_len)
    c->key_len = UBIFS_SK_LEN;
  // The fallback of 8 is local: c->fanout itself stays 0.
  int fanout = c->fanout ? c->fanout : 8;
  c->max_idx_node_sz = ubifs_idx_node_sz(fanout, c->key_len);
  c->ranges[UBIFS_IDX_NODE].max_len = c->max_idx_node_sz;
  c->half_leb_size = c->leb_size / 2;
  // These are the sizes as written, in whole I/O units: a 512-byte node takes 2048 bytes when
  // min_io_size is 2048.
  c->mst_node_alsz = ubifs_align(UBIFS_MST_NODE_SZ, c->min_io_size);
  c->ref_node_alsz = ubifs_align(UBIFS_REF_NODE_SZ, c->min_io_size);
  // Smallest write: a data node header and 8 bytes; the largest node.
  c->dead_wm = ubifs_align(UBIFS_DATA_NODE_SZ + 8, c->min_io_size);
  // GC moves its minimum-space threshold between these two: it starts at dead_wm, doubles or
  // halves it, and clamps it to dead_wm and dark_wm.
  c->dark_wm = ubifs_align(UBIFS_MAX_NODE_SZ, c->min_io_size);
}

void ubifs_ro_mode(ubifs_info *c, int err) {
  // Only the first error is reported and acted on; nothing here clears ro_error again.
  if (c->ro_error)
    return;
  c->ro_error = 1;
  // From now on ubifs_check_node verifies the CRC of data nodes too, whatever the mount asked for.
  c->no_chk_data_crc = 0;
  if (c->vfs_sb)
    c->vfs_sb->s_flags |= SBF_RDONLY;
  ubifs_warn(c, "switched to read-only mode, error %d", err);
  dump_stack();
}

int ubifs_leb_read(const ubifs_info *c, int lnum, void *buf, int offs, int len, int even_ebadmsg) {
  int err = ubi_leb_read(c->ubi, lnum, static_cast<char *>(buf), offs, len, 0);
  // -EBADMSG means UBI found an ECC error it could not correct. With even_ebadmsg 0 it is returned
  // without a message, so that the caller can judge the data by its CRC.
  if (err && (err != -EBADMSG || even_ebadmsg)) {
    ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
    dump_stack();
  }
  return err;
}

// The pattern shared by the write, change, unmap and map wrappers: refuse with -EROFS when
// read-only, take the debug path while recovery is being tested, and on failure switch to
// read-only mode so that later modifications are refused as well. The caller still gets the
// original error code.
int ubifs_leb_write(ubifs_info *c, int lnum, const void *buf, int offs, int len) {
  if (!writable(c) || c->ro_error)
    return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
  if (err) {
    ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
    ubifs_ro_mode(c, err);
    dump_stack();
  }
  return err;
}

// UBI replaces the whole LEB atomically: after a power cut it holds either the old contents or the
// new ones.
int ubifs_leb_change(ubifs_info *c, int lnum, const void *buf, int len) {
  if (!writable(c) || c->ro_error)
    return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
  if (err) {
    ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
    ubifs_ro_mode(c, err);
    dump_stack();
  }
  return err;
}

// UBI erases the old block in the background, so after a power cut the old contents may show up
// again. Callers must have made any moved data durable before they unmap.
int ubifs_leb_unmap(ubifs_info *c, int lnum) {
  if (!writable(c) || c->ro_error)
    return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
  if (err) {
    ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
    ubifs_ro_mode(c, err);
    dump_stack();
  }
  return err;
}

// Binds the LEB to an erased block without writing data, so contents from before an unmap cannot
// come back.
int ubifs_leb_map(ubifs_info *c, int lnum) {
  if (!writable(c) || c->ro_error)
    return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
  if (err) {
    ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
    ubifs_ro_mode(c, err);
    dump_stack();
  }
  return err;
}

// Returns a negative error, or else zero or positive for unmapped or mapped. A failure here does
// not switch to read-only mode, as nothing was modified.
int ubifs_is_mapped(const ubifs_info *c, int lnum) {
  int err = ubi_is_mapped(c->ubi, lnum);
  if (err < 0) {
    ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
    dump_stack();
  }
  return err;
}

// Returns -EUCLEAN for a bad magic or CRC and -EINVAL for a bad type or length. The order matters:
// the type must be in range before it indexes c->ranges, and the length must be valid before the
// CRC runs over it. buf must hold the whole length the header claims.
int ubifs_check_node(const ubifs_info *c, const void *buf, int lnum, int offs, int quiet, int must_chk_crc) {
  int err = -EINVAL;
  int node_len = ubifs_node_len(buf);
  int type = ubifs_node_type(buf);
  const ubifs_ch *ch = static_cast<const ubifs_ch *>(buf);
  u32 magic = le32_to_cpu(ch->magic);
  if (magic != UBIFS_NODE_MAGIC) {
    if (!quiet)
      ubifs_err(c, "bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
    err = -EUCLEAN;
    goto out;
  }
  if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
    if (!quiet)
      ubifs_err(c, "bad node type %d", type);
    goto out;
  }
  // The length is taken as signed: a huge value is as bad as a short one.
  if (node_len < 0 || static_cast<s64>(offs) + node_len > c->leb_size)
    goto out_len;
  if (c->ranges[type].max_len == 0) {
    if (node_len != c->ranges[type].min_len)
      goto out_len;
  } else if (node_len < c->ranges[type].min_len || node_len > c->ranges[type].max_len) {
    goto out_len;
  }
  // Only data nodes may skip the CRC, and not during mount or a remount to read-write, nor when
  // the caller insists with must_chk_crc.
  if (!must_chk_crc && type == UBIFS_DATA_NODE && !c->mounting && !c->remounting_rw && c->no_chk_data_crc)
    return 0;
  {
    u32 crc = node_crc(buf, node_len);
    u32 node_crc_v = le32_to_cpu(ch->crc);
    if (crc != node_crc_v) {
      if (!quiet)
        ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, node_crc_v);
      err = -EUCLEAN;
      goto out;
    }
  }
  return 0;

out_len:
  if (!quiet)
    ubifs_err(c, "bad node length %d", node_len);
  if (type == UBIFS_DATA_NODE && node_len > UBIFS_DATA_NODE_SZ && !quiet) {
    // Dump only what lies inside the LEB and the largest data node.
    int safe = node_len;
    // A header claiming 5000 bytes at offset 126000 of a 126976-byte LEB is dumped for 976 bytes
    // only.
    if (safe > c->leb_size - offs)
      safe = c->leb_size - offs;
    if (safe > UBIFS_MAX_DATA_NODE_SZ)
      safe = UBIFS_MAX_DATA_NODE_SZ;
    ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
    ubifs_err(c, "\tprevent out-of-bounds memory access");
    ubifs_err(c, "\ttruncated data node length      %d", safe);
    ubifs_err(c, "\tcorrupted data node:");
    print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, buf, safe, false);
    dump_stack();
    return err;
  }
out:
  if (!quiet) {
    ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
    ubifs_dump_node(c, buf);
    dump_stack();
  }
  return err;
}

// Fills a gap of pad bytes so that a scan can step over it. A gap that can hold a padding node
// gets one, with pad_len counting the zeroed bytes behind it; a smaller gap is filled with the
// padding byte.
void ubifs_pad(const ubifs_info *, void *buf, int pad) {
  u8 *p = static_cast<u8 *>(buf);
  if (pad >= UBIFS_PAD_NODE_SZ) {
    ubifs_pad_node *pad_node = static_cast<ubifs_pad_node *>(buf);
    memset(p, 0, UBIFS_PAD_NODE_SZ);
    pad_node->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
    pad_node->ch.node_type = UBIFS_PAD_NODE;
    pad_node->ch.group_type = UBIFS_NO_NODE_GROUP;
    pad_node->ch.len = cpu_to_le32(UBIFS_PAD_NODE_SZ);
    pad_node->pad_len = cpu_to_le32(static_cast<u32>(pad - UBIFS_PAD_NODE_SZ));
    // Covers the padding node alone, not the zeroes that follow. Its sequence number stays 0 from
    // the memset, so padding uses none up.
    pad_node->ch.crc = cpu_to_le32(node_crc(p, UBIFS_PAD_NODE_SZ));
    memset(p + UBIFS_PAD_NODE_SZ, 0, pad - UBIFS_PAD_NODE_SZ);
  } else if (pad > 0) {
    memset(p, UBIFS_PADDING_BYTE, pad);
  }
}

u64 ubifs_next_sqnum(ubifs_info *c) {
  u64 sqnum = ++c->max_sqnum;
  if (sqnum >= SQNUM_WARN_WATERMARK) {
    // Past the last watermark the number is still returned; it is read-only mode that stops it
    // from reaching the flash.
    if (sqnum >= SQNUM_WATERMARK) {
      ubifs_err(c, "sequence number overflow %llu, end of life", static_cast<unsigned long long>(sqnum));
      ubifs_ro_mode(c, -EINVAL);
    }
    ubifs_warn(c, "running out of sequence numbers, end of life soon");
  }
  return sqnum;
}

namespace {

// The caller must have set node_type and the body already, because the CRC covers them.
void fill_header(ubifs_info *c, void *node, int len, int group) {
  ubifs_ch *ch = static_cast<ubifs_ch *>(node);
  ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
  ch->len = cpu_to_le32(static_cast<u32>(len));
  ch->group_type = static_cast<u8>(group);
  ch->padding[0] = ch->padding[1] = 0;
  ch->sqnum = cpu_to_le64(ubifs_next_sqnum(c));
  // Has to come last, since length, group type and sequence number are all part of the sum.
  ch->crc = cpu_to_le32(node_crc(node, len));
}

}  // namespace

void ubifs_prepare_node(ubifs_info *c, void *node, int len, int pad) {
  fill_header(c, node, len, UBIFS_NO_NODE_GROUP);
  if (pad) {
    // Nodes start on 8-byte boundaries. With len 100 and min_io_size 512, padding starts at 104
    // and is 408 bytes long; the buffer must have room for all 512.
    int start = ubifs_align(len, 8);
    ubifs_pad(c, static_cast<u8 *>(node) + start, ubifs_align(start, c->min_io_size) - start);
  }
}

void ubifs_prep_grp_node(ubifs_info *c, void *node, int len, int last) {
  fill_header(c, node, len, last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP);
}

int ubifs_read_node(const ubifs_info *c, void *buf, int type, int len, int lnum, int offs) {
  if (type < 0 || type >= UBIFS_NODE_TYPES_CNT || len < UBIFS_CH_SZ || lnum < 0 || lnum >= c->leb_cnt ||
      offs < 0 || (offs & 7) || static_cast<s64>(offs) + len > c->leb_size)
    return -EINVAL;
  int err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
  // An ECC error is let through here: the node checks below decide whether the data is usable.
  if (err && err != -EBADMSG)
    return err;
  if (ubifs_node_type(buf) != type) {
    if (!c->probing)
      ubifs_err(c, "bad node type (%d but expected %d)", ubifs_node_type(buf), type);
    goto out;
  }
  // A header claiming more than was read would take the CRC past the buffer.
  if (ubifs_node_len(buf) > len || ubifs_node_len(buf) < 0) {
    if (!c->probing)
      ubifs_err(c, "bad node length %d, expected %d", ubifs_node_len(buf), len);
    goto out;
  }
  err = ubifs_check_node(c, buf, lnum, offs, 0, 0);
  if (err) {
    ubifs_err(c, "expected node type %d", type);
    return err;
  }
  // ubifs_check_node accepts any length valid for the type, so a node shorter than requested is
  // caught only here.
  if (ubifs_node_len(buf) != len) {
    if (!c->probing)
      ubifs_err(c, "bad node length %d, expected %d", ubifs_node_len(buf), len);
    goto out;
  }
  return 0;
out:
  if (!c->probing) {
    ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubifs_is_mapped(c, lnum));
    dump_stack();
  }
  return -EINVAL;
}

int ubifs_write_node(ubifs_info *c, void *node, int len, int lnum, int offs) {
  // Tested before the node is prepared, so a request refused here uses up no sequence number.
  if (offs % c->min_io_size || offs >= c->leb_size || c->space_fixup)
    return -EINVAL;
  if (c->ro_error)
    return -EROFS;
  ubifs_prepare_node(c, node, len, 1);
  // Writes the padding along with the node, which is why the buffer must extend to the aligned
  // length.
  int err = ubifs_leb_write(c, lnum, node, offs, ubifs_align(len, c->min_io_size));
  if (err)
    ubifs_err(c, "cannot write node type %d to LEB %d:%d", ubifs_node_type(node), lnum, offs);
  return err;
}

}  // namespace zavik

// Scanning one LEB into the list of the nodes it holds, each checked in full,
// and checking that everything after the last node is erased flash.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Counts the 0xCE padding bytes at `buf`, looking at most at one pad node's size.
int scan_padding_bytes(const u8 *buf, int len) {
  int max = len < UBIFS_PAD_NODE_SZ ? len : UBIFS_PAD_NODE_SZ;
  int n = 0;
  while (n < max && buf[n] == UBIFS_PADDING_BYTE)
    n++;
  // The scan moves in 8-byte steps, so a run of 8 padding bytes can be skipped, while a run of 5,
  // or none at all, counts as garbage.
  if (!n || (n & 7))
    return SCANNED_GARBAGE;
  return n;
}

}  // namespace

// Classifies what lies at `buf`. A positive result is the length of padding to step over; the
// SCANNED_ codes must therefore never be positive, as ubifs_scan() tests for `ret > 0` first. At
// least 4 bytes must be readable, because the magic is read before `len` is looked at.
int ubifs_scan_a_node(const ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet) {
  u32 magic = le32_to_cpu(static_cast<const ubifs_ch *>(buf)->magic);
  if (magic == 0xFFFFFFFF)
    return SCANNED_EMPTY_SPACE;
  if (magic != UBIFS_NODE_MAGIC)
    return scan_padding_bytes(static_cast<const u8 *>(buf), len);
  if (len < UBIFS_CH_SZ)
    return SCANNED_GARBAGE;
  if (ubifs_check_node(c, buf, lnum, offs, quiet, 1))
    return SCANNED_A_CORRUPT_NODE;
  if (ubifs_node_type(buf) == UBIFS_PAD_NODE) {
    // Read as signed and summed in 64 bits: a length with its top bit set shows up as negative,
    // and a huge one can't wrap past the check against leb_size.
    s64 pad_len = static_cast<s32>(le32_to_cpu(static_cast<const ubifs_pad_node *>(buf)->pad_len));
    s64 node_len = ubifs_node_len(buf);
    if (pad_len < 0 || offs + node_len + pad_len > c->leb_size) {
      if (!quiet)
        ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
      return SCANNED_A_BAD_PAD_NODE;
    }
    // The next node must start on an 8-byte boundary. A node of 28 bytes with 100 of padding ends
    // at 128 and passes; with 99 it ends at 127 and fails.
    if ((node_len + pad_len) & 7) {
      if (!quiet)
        ubifs_err(c, "bad padding length %d - %d", offs, static_cast<int>(offs + node_len + pad_len));
      return SCANNED_A_BAD_PAD_NODE;
    }
    return static_cast<int>(node_len + pad_len);
  }
  return SCANNED_A_NODE;
}

// Returns an empty list or an ERR_PTR, never null. `sbuf` must have room for a whole LEB, since
// data from offset `offs` is stored at the same offset in the buffer.
ubifs_scan_leb *ubifs_start_scan(const ubifs_info *c, int lnum, int offs, void *sbuf) {
  auto *sleb = static_cast<ubifs_scan_leb *>(kzalloc(sizeof(ubifs_scan_leb), GFP_NOFS));
  if (!sleb)
    return static_cast<ubifs_scan_leb *>(ERR_PTR(-ENOMEM));
  sleb->lnum = lnum;
  INIT_LIST_HEAD(&sleb->nodes);
  sleb->buf = sbuf;
  int err = ubifs_leb_read(c, lnum, static_cast<u8 *>(sbuf) + offs, offs, c->leb_size - offs, 0);
  // -EBADMSG is an ECC error: the data was still delivered, and the check of each node decides
  // what is usable.
  if (err && err != -EBADMSG) {
    ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
    kfree(sleb);
    return static_cast<ubifs_scan_leb *>(ERR_PTR(err));
  }
  return sleb;
}

void ubifs_end_scan(const ubifs_info *c, ubifs_scan_leb *sleb, int, int offs) {
  sleb->endpt = ubifs_align(offs, c->min_io_size);
}

int ubifs_add_snod(const ubifs_info *, ubifs_scan_leb *sleb, void *buf, int offs) {
  auto *snod = static_cast<ubifs_scan_node *>(kmalloc(sizeof(ubifs_scan_node), GFP_NOFS));
  if (!snod)
    return -ENOMEM;
  snod->sqnum = ubifs_node_sqnum(buf);
  snod->type = ubifs_node_type(buf);
  snod->offs = offs;
  snod->len = ubifs_node_len(buf);
  // The record points into the scan buffer and copies nothing but the key, so the buffer must stay
  // unchanged as long as the list is in use.
  snod->node = buf;
  switch (snod->type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
      key_read(ubifs_leaf_key(buf), &snod->key);
      break;
    default:
      // Other node types have no leaf key; an invalid one keeps users of the list from reading an
      // unset field.
      invalid_key_init(&snod->key);
      break;
  }
  // Adding at the tail keeps the list in order of offset.
  list_add_tail(&snod->list, &sleb->nodes);
  sleb->nodes_cnt++;
  return 0;
}

void ubifs_scanned_corruption(const ubifs_info *c, int lnum, int offs, void *buf) {
  ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
  int len = c->leb_size - offs;
  if (len > 8192)
    len = 8192;
  ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, len, true);
}

ubifs_scan_leb *ubifs_scan(const ubifs_info *c, int lnum, int offs, void *sbuf, int quiet) {
  ubifs_scan_leb *sleb = ubifs_start_scan(c, lnum, offs, sbuf);
  if (IS_ERR(sleb))
    return sleb;
  u8 *buf = static_cast<u8 *>(sbuf) + offs;
  int len = c->leb_size - offs;
  int err = 0;

  // Fewer than 8 bytes can't start a node; such a rest is judged by the empty space check below.
  while (len >= 8) {
    cond_resched();
    int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
    if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
      continue;
    }
    if (ret == SCANNED_EMPTY_SPACE)
      break;
    switch (ret) {
      case SCANNED_GARBAGE:
        ubifs_err(c, "garbage");
        goto corrupted;
      case SCANNED_A_NODE:
        break;
      case SCANNED_A_CORRUPT_NODE:
      case SCANNED_A_BAD_PAD_NODE:
        ubifs_err(c, "bad node");
        goto corrupted;
      default:
        ubifs_err(c, "unknown");
        err = -EINVAL;
        goto error;
    }
    err = ubifs_add_snod(c, sleb, buf, offs);
    if (err)
      goto error;
    // Node lengths needn't be multiples of 8, but node starts are: a node of 61 bytes moves the
    // scan on by 64.
    int node_len = ubifs_align(ubifs_node_len(buf), 8);
    offs += node_len;
    buf += node_len;
    len -= node_len;
  }

  // Flash is written in units of min_io_size, so erased space can only begin at a multiple of it.
  if (offs % c->min_io_size) {
    if (!quiet)
      ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
    goto corrupted;
  }
  ubifs_end_scan(c, sleb, lnum, offs);

  // Compares words for speed and stops at the first word that isn't erased, or with at most 4
  // bytes left. The byte loop then finds the exact offset for the message.
  for (; len > 4; offs += 4, buf += 4, len -= 4)
    if (get_le32(buf, 0) != 0xFFFFFFFF)
      break;
  for (; len; offs++, buf++, len--)
    if (*buf != 0xFF) {
      if (!quiet)
        ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
      goto corrupted;
    }
  return sleb;

corrupted:
  if (!quiet) {
    ubifs_scanned_corruption(c, lnum, offs, buf);
    ubifs_err(c, "LEB %d scanning failed", lnum);
  }
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb *>(ERR_PTR(-EUCLEAN));

error:
  ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb *>(ERR_PTR(err));
}

// Frees the records and the list head; the buffer belongs to the caller.
void ubifs_scan_destroy(ubifs_scan_leb *sleb) {
  while (!list_empty(&sleb->nodes)) {
    ubifs_scan_node *snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
    list_del(&snod->list);
    kfree(snod);
  }
  kfree(sleb);
}

}  // namespace zavik

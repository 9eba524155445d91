// The medium scan at mount: every erase block is read (or built from its
// summary), every node gets a reference and its owner's inode cache, every
// byte is accounted, and the block is classified and filed.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

// Running sum of the version numbers of the inode and dirent nodes scanned; the summary path is
// handed its address too. It starts at zero and wraps freely, since u32 arithmetic has no overflow
// trap.
u32 jffs2_pseudo_random;

namespace {

constexpr u32 DEFAULT_EMPTY_SCAN_SIZE = 256;
// The smaller of the sector size and 256: with 64 KiB sectors the emptiness test looks at the
// first 256 bytes and takes the rest of the block on trust.
u32 EMPTY_SCAN_SIZE(u32 sector_size) { return sector_size < DEFAULT_EMPTY_SCAN_SIZE ? sector_size : DEFAULT_EMPTY_SCAN_SIZE; }
// The free space a partly used block must exceed to become the block written next: 2048 with a
// write buffer page of 2048, 136 with no write buffer.
u32 min_free(const jffs2_sb_info *c) { return c->wbuf_pagesize > 136 ? c->wbuf_pagesize : 136; }

// Gives up the free tail of a block that will not be written to next, folds its wasted bytes into
// dirt, and files it by how dirty it is. With 8192-byte sectors, 3900 dirty and 200 wasted bytes
// make 4100, which reaches the half mark of 4096 and puts the block on the very dirty list.
int file_dirty(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  const int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
  if (ret)
    return ret;
  (void)jffs2_scan_dirty_space(c, jeb, jeb->free_size);
  // The totals in c move in step with those of the block, and the wasted size is zeroed last
  // because the three lines before it still need it.
  c->dirty_size += jeb->wasted_size;
  c->wasted_size -= jeb->wasted_size;
  jeb->dirty_size += jeb->wasted_size;
  jeb->wasted_size = 0;
  if (jeb->dirty_size >= c->sector_size / 2)
    list_add(&jeb->list, &c->very_dirty_list);
  else
    list_add(&jeb->list, &c->dirty_list);
  return 0;
}

// Turns a short read into -EIO, so callers can rely on all len bytes being there once this returns
// 0.
int jffs2_fill_scan_buf(jffs2_sb_info *c, u8 *buf, u32 ofs, u32 len) {
  size_t retlen = 0;
  const int ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
  if (ret)
    return ret;
  return retlen < len ? -EIO : 0;
}

// Carried through the whole scan. The buffer and the summary collector are shared by all blocks,
// while jeb and the window fields are set afresh at the start of each block scan.
struct scan_state {
  jffs2_sb_info *c;
  jffs2_eraseblock *jeb;
  jffs2_summary *s;
  u8 *buf;          // the mapping of the whole partition, or the buffer
  u32 buf_size;     // 0 with a mapping
  u32 buf_ofs;      // flash offset of buf[0]
  u32 buf_len;
};

// Makes [ofs, ofs + len) of the block available in the buffer; a pointer to it.
u8 *scan_window(scan_state &st, u32 ofs, u32 len, int *err) {
  *err = 0;
  // A mapping needs no window: buf then stands for flash offset 0, so the offset indexes it
  // directly and nothing is read.
  if (!st.buf_size)
    return st.buf + ofs;
  // Reuse the bytes on hand when the whole range is inside. With buf_ofs 0x1000 and buf_len
  // 0x1000, a 12-byte request at 0x1ff8 would end at 0x2004, so it misses and the buffer is
  // refilled from 0x1ff8.
  if (ofs >= st.buf_ofs && ofs + len <= st.buf_ofs + st.buf_len)
    return st.buf + (ofs - st.buf_ofs);
  const u32 end = st.jeb->offset + st.c->sector_size;
  // Read ahead to the end of the block or a full buffer, whichever is less, so that the following
  // small requests are served from memory. A refill overwrites the buffer, so pointers from
  // earlier calls no longer show their old bytes.
  u32 want = end - ofs < st.buf_size ? end - ofs : st.buf_size;
  if (want < len)
    want = len;
  if (want > st.buf_size) {
    *err = -EIO;
    return nullptr;
  }
  *err = jffs2_fill_scan_buf(st.c, st.buf, ofs, want);
  if (*err)
    return nullptr;
  // The window is recorded after the read has succeeded; the failure path above leaves the old
  // bounds, and its callers abandon the scan.
  st.buf_ofs = ofs;
  st.buf_len = want;
  return st.buf;
}

// Checks a node's fixed part, finds or makes the cache of its inode, and links a reference there.
// A node that fails a check is counted as dirt and the scan goes on; a negative result is kept for
// real failures such as lack of memory.
int jffs2_scan_inode_node(scan_state &st, const jffs2_raw_inode *ri, u32 ofs) {
  jffs2_sb_info *c = st.c;
  jffs2_eraseblock *jeb = st.jeb;
  // The sum leaves out the last eight bytes of the structure, node_crc among them, as a checksum
  // cannot cover itself.
  const u32 crc = crc32_le(0, ri, sizeof(*ri) - 8);
  if (crc != ri->node_crc) {
    jffs2_notice_fn("jffs2_scan_inode_node", "%s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                    "jffs2_scan_inode_node", ofs, ri->node_crc, crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(ri->totlen));
  }
  if (!ri->ino) {
    jffs2_notice_fn("jffs2_scan_inode_node", "%s(): Node at 0x%08x is for inode 0\n", "jffs2_scan_inode_node", ofs);
    return jffs2_scan_dirty_space(c, jeb, PAD(ri->totlen));
  }
  jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, ri->ino);
  if (!ic)
    return -ENOMEM;
  // Only an inode's own data nodes raise the mark new numbers go above.
  if (ri->ino > c->highest_ino)
    c->highest_ino = ri->ino;
  // The data behind the fixed part has not been read here, so the reference is marked unchecked
  // rather than pristine.
  jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, PAD(ri->totlen), ic);
  jffs2_pseudo_random += ri->version;
  // Summary entries hold offsets relative to the block: a node at 0x20040 in the block at 0x20000
  // is recorded as 0x40.
  return jffs2_sum_is_disabled(st.s) ? 0 : jffs2_sum_add_inode_mem(st.s, ri, ofs - jeb->offset);
}

// Several nodes may carry the same xid with different versions. They share one datum, which ends
// up describing the highest version whatever the order in which the nodes are met.
int jffs2_scan_xattr_node(scan_state &st, const jffs2_raw_xattr *rx, u32 ofs) {
  jffs2_sb_info *c = st.c;
  jffs2_eraseblock *jeb = st.jeb;
  const u32 crc = crc32_le(0, rx, sizeof(*rx) - 4);
  if (crc != rx->node_crc) {
    jffs2_warn_fn("jffs2_scan_xattr_node", "node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, rx->node_crc,
                  crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(rx->totlen));
  }
  // The length is rebuilt from the name, one extra byte and the value, then padded, and must equal
  // the recorded one exactly. The node's space is thus accounted under a length that agrees with
  // its fields.
  const u32 totlen = PAD(sizeof(*rx) + rx->name_len + 1 + rx->value_len);
  if (totlen != rx->totlen) {
    jffs2_warn_fn("jffs2_scan_xattr_node", "node length mismatch at %#08x, read=%u, calc=%u\n", ofs, rx->totlen,
                  totlen);
    return jffs2_scan_dirty_space(c, jeb, PAD(rx->totlen));
  }
  jffs2_xattr_datum *xd = jffs2_setup_xattr_datum(c, rx->xid, rx->version);
  if (IS_ERR(xd))
    return PTR_ERR<int>(xd);
  if (xd->version > rx->version) {
    // An older version: chained behind the newest, ownerless.
    jffs2_raw_node_ref *raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, nullptr);
    // Splicing in after the first node keeps xd->node on the newest version. This follows
    // xd->node, so a node of this datum must already have been linked.
    raw->next_in_ino = xd->node->next_in_ino;
    xd->node->next_in_ino = raw;
  } else {
    // Reached for an equal version too, which is the case when the datum has just been set up from
    // this very node.
    xd->version = rx->version;
    xd->xprefix = rx->xprefix;
    xd->name_len = rx->name_len;
    xd->value_len = rx->value_len;
    xd->data_crc = rx->data_crc;
    // The linker takes an inode cache, so the datum is passed as one; the cast depends on both
    // types agreeing in the fields the linker touches.
    jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, totlen, reinterpret_cast<jffs2_inode_cache *>(xd));
  }
  return jffs2_sum_is_disabled(st.s) ? 0 : jffs2_sum_add_xattr_mem(st.s, rx, ofs - jeb->offset);
}

int jffs2_scan_xref_node(scan_state &st, const jffs2_raw_xref *rr, u32 ofs) {
  jffs2_sb_info *c = st.c;
  jffs2_eraseblock *jeb = st.jeb;
  const u32 crc = crc32_le(0, rr, sizeof(*rr) - 4);
  if (crc != rr->node_crc) {
    jffs2_warn_fn("jffs2_scan_xref_node", "node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, rr->node_crc,
                  crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(rr->totlen));
  }
  if (PAD(sizeof(*rr)) != rr->totlen) {
    jffs2_warn_fn("jffs2_scan_xref_node", "node length mismatch at %#08x, read=%u, calc=%zd\n", ofs, rr->totlen,
                  static_cast<size_t>(PAD(sizeof(*rr))));
    return jffs2_scan_dirty_space(c, jeb, PAD(rr->totlen));
  }
  jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
  if (!ref)
    return -ENOMEM;
  ref->ino = rr->ino;
  ref->xid = rr->xid;
  ref->xseqno = rr->xseqno;
  if (ref->xseqno > c->highest_xseqno)
    c->highest_xseqno = ref->xseqno & ~XREF_DELETE_MARKER;
  // References are pushed on a temporary list with their raw ino and xid. The inode or datum they
  // name may sit in a block not scanned yet, so nothing is resolved here.
  ref->next = c->xref_temp;
  c->xref_temp = ref;
  jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(sizeof(*rr)), reinterpret_cast<jffs2_inode_cache *>(ref));
  return jffs2_sum_is_disabled(st.s) ? 0 : jffs2_sum_add_xref_mem(st.s, rr, ofs - jeb->offset);
}

// Builds the in-memory entry for one name and hangs it on the parent directory's cache. The caller
// must have verified that nsize fits in the node, as the name is read here on the strength of that
// field.
int jffs2_scan_dirent_node(scan_state &st, const jffs2_raw_dirent *rd, u32 ofs) {
  jffs2_sb_info *c = st.c;
  jffs2_eraseblock *jeb = st.jeb;
  u32 crc = crc32_le(0, rd, sizeof(*rd) - 8);
  if (crc != rd->node_crc) {
    jffs2_notice_fn("jffs2_scan_dirent_node",
                    "%s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                    "jffs2_scan_dirent_node", ofs, rd->node_crc, crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(rd->totlen));
  }
  if (!rd->pino) {
    jffs2_notice_fn("jffs2_scan_dirent_node", "%s(): Dirent at 0x%08x is in inode 0\n", "jffs2_scan_dirent_node", ofs);
    return jffs2_scan_dirty_space(c, jeb, PAD(rd->totlen));
  }
  jffs2_pseudo_random += rd->version;
  // A name stops at its first zero byte.
  const u32 checkedlen = static_cast<u32>(strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize));
  if (checkedlen < rd->nsize)
    jffs2_err("Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, checkedlen);
  // The extra byte is for the terminator. If nsize is 8 and the fourth byte is zero, checkedlen is
  // 3 and four bytes are asked for.
  jffs2_full_dirent *fd = jffs2_alloc_full_dirent(static_cast<int>(checkedlen) + 1);
  if (!fd)
    return -ENOMEM;
  memcpy(fd->name, rd->name, checkedlen);
  fd->name[checkedlen] = 0;
  // The checksum runs over all nsize bytes as stored, not over the shortened copy, so a name
  // holding a zero byte can still match its recorded CRC.
  crc = crc32_le(0, rd->name, rd->nsize);
  if (crc != rd->name_crc) {
    jffs2_notice_fn("jffs2_scan_dirent_node",
                    "%s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                    "jffs2_scan_dirent_node", ofs, rd->name_crc, crc);
    jffs2_free_full_dirent(fd);
    return jffs2_scan_dirty_space(c, jeb, PAD(rd->totlen));
  }
  jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, rd->pino);
  if (!ic) {
    jffs2_free_full_dirent(fd);
    return -ENOMEM;
  }
  // An entry with ino 0 records the removal of a name; its node is linked as normal, not pristine.
  // The list insertion below still receives it, so that it can be weighed by version against
  // entries for the same name.
  fd->raw = jffs2_link_node_ref(c, jeb, ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL), PAD(rd->totlen), ic);
  fd->next = nullptr;
  fd->version = rd->version;
  fd->ino = rd->ino;
  // The hash covers the shortened name, the same bytes as fd->name, and must be set before the
  // entry goes to the list.
  fd->nhash = full_name_hash(nullptr, fd->name, checkedlen);
  fd->type = rd->type;
  jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
  return jffs2_sum_is_disabled(st.s) ? 0 : jffs2_sum_add_dirent_mem(st.s, rd, ofs - jeb->offset);
}

// Reports of bad magic and bad header CRCs, at most ten per block.
void noisy(int *noise) {
  if (*noise && !--*noise)
    pr_notice("Further such events for this erase block will not be printed\n");
}

// Returns a block state for the caller to file the block by, or a negative error that ends the
// mount scan. It tries the cheap answers first: a bad block, a summary, an erased start; failing
// those it walks the nodes.
int jffs2_scan_eraseblock(jffs2_sb_info *c, jffs2_eraseblock *jeb, scan_state &st) {
  const u32 empty_scan = EMPTY_SCAN_SIZE(c->sector_size);
  int cleanmarkerfound = 0, ret;
  st.jeb = jeb;
  st.buf_len = 0;
  // With a zero length and this offset no request can match, so bytes left from the previous block
  // are not mistaken for this one's.
  st.buf_ofs = 0xffffffff;

  if (jffs2_cleanmarker_oob(c)) {
    if (mtd_block_isbad(c->mtd, jeb->offset))
      return BLK_STATE_BADBLOCK;
    ret = jffs2_check_nand_cleanmarker(c, jeb);
    if (ret < 0)
      return ret;
    cleanmarkerfound = ret == 0;
  }

  // A summary at the end of the block spares reading its nodes.
  {
    const u32 tail = st.buf_size ? (c->wbuf_pagesize ? c->wbuf_pagesize : 8) : 8;
    u8 *sumbuf = nullptr;
    const u8 *tailp;
    if (!st.buf_size) {
      tailp = st.buf + jeb->offset + c->sector_size - 8;
    } else {
      // The tail is read into the far end of the buffer, so the marker is in its last eight bytes
      // whatever the read size. The window fields are left alone; the buffer still counts as empty
      // and is refilled before the node walk.
      const u32 t = tail < st.buf_size ? tail : st.buf_size;
      ret = jffs2_fill_scan_buf(c, st.buf + st.buf_size - t, jeb->offset + c->sector_size - t, t);
      if (ret)
        return ret;
      tailp = st.buf + st.buf_size - 8;
    }
    jffs2_sum_marker sm;
    memcpy(&sm, tailp, sizeof(sm));
    if (sm.magic == JFFS2_SUM_MAGIC) {
      // The marker gives where the summary starts. In a 65536-byte block an offset of 65000 leaves
      // 536 bytes up to the block's end. An offset beyond the block makes this subtraction wrap,
      // which the first half of the next test rejects.
      const u32 sumlen = c->sector_size - sm.offset;
      if (sm.offset < c->sector_size && sumlen >= sizeof(jffs2_raw_summary) + sizeof(jffs2_sum_marker)) {
        const u8 *sump;
        if (!st.buf_size) {
          sump = st.buf + jeb->offset + sm.offset;
        } else {
          sumbuf = static_cast<u8 *>(kmalloc(sumlen, GFP_KERNEL));
          if (!sumbuf)
            return -ENOMEM;
          ret = jffs2_fill_scan_buf(c, sumbuf, jeb->offset + sm.offset, sumlen);
          if (ret) {
            kfree(sumbuf);
            return ret;
          }
          sump = sumbuf;
        }
        ret = jffs2_sum_scan_sumnode(c, jeb, sump, sumlen, &jffs2_pseudo_random);
        // With a mapping sumbuf is null, which kfree accepts.
        kfree(sumbuf);
        // Zero means the summary settled nothing and the nodes must be read; otherwise the value
        // is already the block state or an error.
        if (ret)
          return ret;
      }
    }
  }

  u8 *p = scan_window(st, jeb->offset, empty_scan, &ret);
  if (!p)
    return ret;
  static constexpr u8 end_marker[4] = {0xde, 0xad, 0xc0, 0xde};
  if (!memcmp(p, end_marker, 4)) {
    printk("%s(): End of filesystem marker found at 0x%x\n", "jffs2_scan_eraseblock", jeb->offset);
    // The flag outlives this block: the medium loop then skips reading the later blocks and treats
    // them as erased unless they are bad.
    c->flags |= JFFS2_SB_FLAG_END_MARKER;
    return BLK_STATE_ALLFF;
  }

  u32 ofs = 0;
  while (ofs < empty_scan) {
    u32 w;
    memcpy(&w, p + ofs, 4);
    if (w != 0xffffffff)
      break;
    ofs += 4;
  }
  if (ofs == empty_scan) {
    // Where the clean marker lives in the spare area, erased data is not enough: that area must be
    // empty as well, or the block goes back for erasure. With a marker present the block is ready
    // for use.
    if (jffs2_cleanmarker_oob(c)) {
      ret = jffs2_check_oob_empty(c, jeb, cleanmarkerfound);
      if (ret < 0)
        return ret;
      if (ret == 0)
        return cleanmarkerfound ? BLK_STATE_CLEANMARKER : BLK_STATE_ALLFF;
      return BLK_STATE_ALLDIRTY;
    }
    // A nonzero marker size means a marker was due at the start and is absent, so the block is
    // queued for erasure again. With size zero there is none to expect, and the block counts as
    // free.
    return c->cleanmarker_size ? BLK_STATE_ALLFF : BLK_STATE_CLEANMARKER;
  }
  // Erased words ahead of the first data cannot be used any more. If the first other word is at 8,
  // eight bytes become dirt and the walk starts at the block offset plus 8.
  if (ofs) {
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
    if (ret)
      return ret;
    (void)jffs2_scan_dirty_space(c, jeb, ofs);
  }

  int noise = 10;
  u32 prevofs = 0xffffffff;
  ofs += jeb->offset;
  const u32 end = jeb->offset + c->sector_size;
  while (ofs < end) {
    cond_resched();
    // References are reserved ahead because one pass may account for more than one stretch; the
    // calls below rely on them being there.
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
    if (ret)
      return ret;
    if (ofs & 3) {
      jffs2_warn("Eep. ofs 0x%08x not word-aligned!\n", ofs);
      ofs = PAD(ofs);
      continue;
    }
    // Guards against a pass that did not move forward: four bytes are given up so that the loop
    // must end.
    if (ofs == prevofs) {
      jffs2_warn("ofs 0x%08x has already been seen. Skipping\n", ofs);
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    prevofs = ofs;
    if (end - ofs < sizeof(jffs2_unknown_node)) {
      (void)jffs2_scan_dirty_space(c, jeb, end - ofs);
      break;
    }
    jffs2_unknown_node node;
    u8 *hp = scan_window(st, ofs, sizeof(node), &ret);
    if (!hp)
      return ret;
    // The header is copied out, as later window requests may overwrite the buffer it was read
    // from.
    memcpy(&node, hp, sizeof(node));

    u32 w;
    memcpy(&w, hp, 4);
    if (w == 0xffffffff) {
      // Free space: look on until something that is not erased.
      const u32 empty_start = ofs;
      ofs += 4;
      // The first look stops after an eighth of the empty scan size, 32 bytes for the usual 256.
      // That is enough to recognise a block holding just a clean marker without reading on. With a
      // mapping the limit is the end of the block.
      u32 scan_end = st.buf_size ? st.buf_ofs + (st.buf_len < empty_scan / 8 ? st.buf_len : empty_scan / 8)
                                 : end;
      if (!st.buf_size)
        scan_end = end;
      bool found = false;
      for (;;) {
        while (ofs < scan_end && ofs < end) {
          u8 *q = scan_window(st, ofs, 4, &ret);
          if (!q)
            return ret;
          memcpy(&w, q, 4);
          if (w != 0xffffffff) {
            found = true;
            break;
          }
          ofs += 4;
        }
        if (found || ofs >= end)
          break;
        // The block holds its marker and nothing else, and the start of the rest is erased: it is
        // taken as free without reading the remainder. This cannot apply once the window has moved
        // past the block's start.
        if (st.buf_ofs == jeb->offset && jeb->used_size == PAD(c->cleanmarker_size) && c->cleanmarker_size &&
            !jeb->dirty_size && !ref_next(jeb->first_node))
          return BLK_STATE_CLEANMARKER;
        // Read on.
        const u32 want = end - ofs < st.buf_size ? end - ofs : st.buf_size;
        ret = jffs2_fill_scan_buf(c, st.buf, ofs, want);
        if (ret)
          return ret;
        st.buf_ofs = ofs;
        st.buf_len = want;
        scan_end = ofs + want;
      }
      // Leaving without accounting for this stretch is what keeps it as free space; it runs to the
      // end of the block.
      if (!found)
        break;  // the rest of the block is free
      jffs2_warn("Empty flash at 0x%08x ends at 0x%08x\n", empty_start, ofs);
      (void)jffs2_scan_dirty_space(c, jeb, ofs - empty_start);
      // The erased stretch had data behind it, so it is dirt. The walk resumes at that data, which
      // may be the start of a valid node.
      continue;
    }

    if (ofs == jeb->offset && node.magic == JFFS2_MAGIC_SWAPPED) {
      jffs2_warn("Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    // From here on, a header that cannot be believed costs four bytes, not its claimed length. The
    // length is no guide until the CRC holds, and a good node may start at the next word.
    if (node.magic == JFFS2_DIRTY_BITMASK) {
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    if (node.magic == JFFS2_OLD_MAGIC_BITMASK) {
      jffs2_warn("Old JFFS2 bitmask found at 0x%08x\n", ofs);
      jffs2_warn("You cannot use older JFFS2 filesystems with newer kernels\n");
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    if (node.magic != JFFS2_MAGIC_BITMASK) {
      if (noise) {
        pr_notice("%s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n", "jffs2_scan_eraseblock",
                  JFFS2_MAGIC_BITMASK, ofs, node.magic);
        noisy(&noise);
      }
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    const u32 hdr_crc = jffs2_hdr_crc(node.magic, node.nodetype, node.totlen);
    if (hdr_crc != node.hdr_crc) {
      if (noise) {
        pr_notice("%s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated 0x%08x)\n",
                  "jffs2_scan_eraseblock", ofs, node.magic, node.nodetype, node.totlen, node.hdr_crc, hdr_crc);
        noisy(&noise);
      }
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    // Written as a subtraction so that a huge length cannot wrap: end - ofs is at least a header
    // here, while ofs plus the length could pass zero.
    if (node.totlen > end - ofs || node.totlen < sizeof(node)) {
      jffs2_warn("Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs, node.totlen);
      jffs2_warn("Perhaps the file system was created with the wrong erase size?\n");
      (void)jffs2_scan_dirty_space(c, jeb, 4);
      ofs += 4;
      continue;
    }
    // The accurate bit has been cleared, so the node is obsolete. Its header has passed the checks
    // above, so its full length is skipped at once.
    if (!(node.nodetype & JFFS2_NODE_ACCURATE)) {
      (void)jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
      ofs += PAD(node.totlen);
      continue;
    }

    // Cases that break leave their result in ret and are advanced by the padded length after the
    // switch; those that continue must have moved ofs themselves.
    switch (node.nodetype) {
      case JFFS2_NODETYPE_INODE: {
        if (node.totlen < sizeof(jffs2_raw_inode)) {
          ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
          break;
        }
        u8 *np = scan_window(st, ofs, sizeof(jffs2_raw_inode), &ret);
        if (!np)
          return ret;
        jffs2_raw_inode ri;
        memcpy(&ri, np, sizeof(ri));
        ret = jffs2_scan_inode_node(st, &ri, ofs);
        break;
      }
      case JFFS2_NODETYPE_DIRENT: {
        u8 *np = scan_window(st, ofs, node.totlen, &ret);
        if (!np)
          return ret;
        const auto *rd = reinterpret_cast<const jffs2_raw_dirent *>(np);
        // The node length is tested first, since nsize lies within the fixed part and means
        // nothing in a shorter node.
        if (node.totlen < sizeof(jffs2_raw_dirent) || sizeof(jffs2_raw_dirent) + rd->nsize > node.totlen) {
          ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
          break;
        }
        // The window may move under the node while its name is kept.
        auto *copy = static_cast<jffs2_raw_dirent *>(kmalloc(node.totlen, GFP_KERNEL));
        if (!copy)
          return -ENOMEM;
        memcpy(copy, np, node.totlen);
        ret = jffs2_scan_dirent_node(st, copy, ofs);
        kfree(copy);
        break;
      }
      case JFFS2_NODETYPE_XATTR: {
        if (node.totlen < sizeof(jffs2_raw_xattr)) {
          ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
          break;
        }
        u8 *np = scan_window(st, ofs, sizeof(jffs2_raw_xattr), &ret);
        if (!np)
          return ret;
        jffs2_raw_xattr rx;
        memcpy(&rx, np, sizeof(rx));
        ret = jffs2_scan_xattr_node(st, &rx, ofs);
        break;
      }
      case JFFS2_NODETYPE_XREF: {
        if (node.totlen < sizeof(jffs2_raw_xref)) {
          ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
          break;
        }
        u8 *np = scan_window(st, ofs, sizeof(jffs2_raw_xref), &ret);
        if (!np)
          return ret;
        jffs2_raw_xref rr;
        memcpy(&rr, np, sizeof(rr));
        ret = jffs2_scan_xref_node(st, &rr, ofs);
        break;
      }
      case JFFS2_NODETYPE_CLEANMARKER:
        if (node.totlen != c->cleanmarker_size) {
          jffs2_notice("CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs, node.totlen,
                       c->cleanmarker_size);
          (void)jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node)));
          ofs += PAD(sizeof(jffs2_unknown_node));
          continue;
        }
        // A clean marker counts only as the first thing in its block. Later ones, and those of
        // another size, lose just a header's worth of bytes, and the walk looks on from there.
        if (jeb->first_node) {
          jffs2_notice("CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", ofs, jeb->offset);
          (void)jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node)));
          ofs += PAD(sizeof(jffs2_unknown_node));
          continue;
        }
        jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
        ofs += PAD(c->cleanmarker_size);
        continue;
      case JFFS2_NODETYPE_PADDING:
        if (!jffs2_sum_is_disabled(st.s))
          (void)jffs2_sum_add_padding_mem(st.s, node.totlen);
        ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
        break;
      default:
        // An unknown type says by its compatibility bits what to do: mount read-only, refuse the
        // mount, drop the node, or keep it. A read-only feature fails the scan with -EROFS unless
        // the mount is read-only already.
        switch (node.nodetype & JFFS2_COMPAT_MASK) {
          case JFFS2_FEATURE_ROCOMPAT:
            jffs2_notice("Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", node.nodetype, ofs);
            c->flags |= JFFS2_SB_FLAG_RO;
            if (!jffs2_is_readonly(c))
              return -EROFS;
            ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
            break;
          case JFFS2_FEATURE_INCOMPAT:
            jffs2_notice("Incompatible feature node (0x%04x) found at offset 0x%08x\n", node.nodetype, ofs);
            return -EINVAL;
          case JFFS2_FEATURE_RWCOMPAT_DELETE:
            ret = jffs2_scan_dirty_space(c, jeb, PAD(node.totlen));
            break;
          default:
            jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(node.totlen), nullptr);
            // A kept node of unknown type has no summary entry format here, so collecting stops
            // for this block; a summary that left it out would hide the node.
            jffs2_sum_disable_collecting(st.s);
            ret = 0;
            break;
        }
    }
    if (ret < 0)
      return ret;
    ofs += PAD(node.totlen);
  }

  // A summary that would not fit in the space left is abandoned now.
  if (!jffs2_sum_is_disabled(st.s) && PAD(st.s->sum_size + JFFS2_SUMMARY_FRAME_SIZE) > jeb->free_size)
    jffs2_sum_disable_collecting(st.s);
  // Wasted bytes of a scanned block are dirt until it is classified.
  jeb->dirty_size += jeb->wasted_size;
  c->dirty_size += jeb->wasted_size;
  c->wasted_size -= jeb->wasted_size;
  jeb->wasted_size = 0;
  return jffs2_scan_classify_jeb(c, jeb);
}

}  // namespace

jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_sb_info *c, u32 ino) {
  jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
  if (ic)
    return ic;
  ic = jffs2_alloc_inode_cache();
  if (!ic) {
    pr_notice("%s(): allocation of inode cache failed\n", "jffs2_scan_make_ino_cache");
    return nullptr;
  }
  memset(ic, 0, sizeof(*ic));
  ic->ino = ino;
  // An empty node chain ends at the cache itself, not at null.
  ic->nodes = reinterpret_cast<jffs2_raw_node_ref *>(ic);
  jffs2_add_ino_cache(c, ic);
  // Inode 1 is the root directory, which no entry names, so its link count is given by hand.
  if (ino == 1)
    ic->pino_nlink = 1;
  return ic;
}

// Sorts a block by its byte counts. The marker test comes first because the later ones would take
// such a block for a partly dirty one.
int jffs2_scan_classify_jeb(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  if (jeb->used_size + jeb->unchecked_size == PAD(c->cleanmarker_size) && !jeb->dirty_size &&
      (!jeb->first_node || !ref_next(jeb->first_node)))
    return BLK_STATE_CLEANMARKER;
  // With at most 196 bytes not in use the block counts as clean, and its dirt is moved to waste,
  // in the block and in the totals alike. In a 65536-byte sector that takes 65340 used or
  // unchecked bytes.
  if (c->sector_size - (jeb->used_size + jeb->unchecked_size) <= 196) {
    c->dirty_size -= jeb->dirty_size;
    c->wasted_size += jeb->dirty_size;
    jeb->wasted_size += jeb->dirty_size;
    jeb->dirty_size = 0;
    return BLK_STATE_CLEAN;
  }
  if (jeb->used_size || jeb->unchecked_size)
    return BLK_STATE_PARTDIRTY;
  return BLK_STATE_ALLDIRTY;
}

// Scans the blocks in order, files each on the list its state calls for, and picks the partly used
// block with the most free space to go on writing. Whatever the outcome, the mapping or buffer is
// released on the way out.
int jffs2_scan_medium(jffs2_sb_info *c) {
  scan_state st{};
  st.c = c;
  int ret = 0;
  u32 empty_blocks = 0, bad_blocks = 0;
  size_t pointlen = 0;
  void *point = nullptr;
  bool pointed = false;

  if (!mtd_point(c->mtd, 0, c->flash_size, &pointlen, &point, nullptr)) {
    // A mapping that covers just part of the flash is given back, and the scan falls through to
    // buffered reads.
    if (pointlen < c->flash_size)
      (void)mtd_unpoint(c->mtd, 0, pointlen);
    else
      pointed = true;
  }
  if (pointed) {
    st.buf = static_cast<u8 *>(point);
    st.buf_size = 0;
  } else {
    // NAND gets a buffer of up to a whole sector, others one page. The allocator may settle for
    // less and writes back the size it got, hence buf_size is taken from try_size.
    size_t try_size = c->mtd->type == MTD_NANDFLASH ? c->sector_size : JFFS2_PAGE_SIZE;
    st.buf = static_cast<u8 *>(mtd_kmalloc_up_to(c->mtd, &try_size));
    if (!st.buf)
      return -ENOMEM;
    st.buf_size = static_cast<u32>(try_size);
  }
  st.s = static_cast<jffs2_summary *>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
  if (!st.s) {
    jffs2_warn("Can't allocate memory for summary\n");
    ret = -ENOMEM;
    goto out;
  }

  for (u32 i = 0; i < c->nr_blocks; i++) {
    jffs2_eraseblock *jeb = &c->blocks[i];
    cond_resched();
    // The collector is shared by all blocks, so entries of the last one must go before the next is
    // scanned.
    jffs2_sum_reset_collected(st.s);
    if (c->flags & JFFS2_SB_FLAG_END_MARKER)
      ret = mtd_block_isbad(c->mtd, jeb->offset) > 0 ? BLK_STATE_BADBLOCK : BLK_STATE_ALLFF;
    else
      ret = jffs2_scan_eraseblock(c, jeb, st);
    if (ret < 0)
      goto out;
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    switch (ret) {
      case BLK_STATE_ALLFF:
        empty_blocks++;
        list_add(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        break;
      case BLK_STATE_CLEANMARKER:
        if (!jeb->dirty_size) {
          list_add(&jeb->list, &c->free_list);
          c->nr_free_blocks++;
        } else {
          list_add(&jeb->list, &c->erase_pending_list);
          c->nr_erasing_blocks++;
        }
        break;
      case BLK_STATE_CLEAN:
        list_add(&jeb->list, &c->clean_list);
        break;
      case BLK_STATE_PARTDIRTY:
        // The comparison is strict, so among equals the earlier block stays. If the chosen one has
        // 3000 free bytes and this one 5000, the old is filed as dirty, losing its free tail, and
        // this one takes its place.
        if (jeb->free_size > min_free(c) && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
          if (c->nextblock) {
            ret = file_dirty(c, c->nextblock);
            if (ret)
              goto out;
            // The collected summary in c belongs to the block just displaced; it is dropped before
            // the new block's entries are moved in.
            jffs2_sum_reset_collected(c->summary);
          }
          jffs2_sum_move_collected(c, st.s);
          c->nextblock = jeb;
        } else {
          ret = file_dirty(c, jeb);
          if (ret)
            goto out;
        }
        break;
      case BLK_STATE_ALLDIRTY:
        list_add(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        break;
      case BLK_STATE_BADBLOCK:
        list_add(&jeb->list, &c->bad_list);
        // A bad block offers no room, so its sector leaves the free total.
        c->bad_size += c->sector_size;
        c->free_size -= c->sector_size;
        bad_blocks++;
        break;
      default:
        jffs2_warn("%s(): unknown block state\n", __func__);
        BUG();
    }
  }
  ret = 0;

  // The block being written cannot be reclaimed for now, so its dirt is counted as waste, in the
  // block and in the totals.
  if (c->nextblock && c->nextblock->dirty_size) {
    c->nextblock->wasted_size += c->nextblock->dirty_size;
    c->wasted_size += c->nextblock->dirty_size;
    c->dirty_size -= c->nextblock->dirty_size;
    c->nextblock->dirty_size = 0;
  }
  if (c->wbuf_pagesize && c->nextblock && (c->nextblock->free_size % c->wbuf_pagesize)) {
    // Writing must resume on a page boundary. With 5000 bytes free and 2048-byte pages, 904 are
    // given up and 4096, two whole pages, remain.
    const u32 skip = c->nextblock->free_size % c->wbuf_pagesize;
    ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
    if (ret)
      goto out;
    (void)jffs2_scan_dirty_space(c, c->nextblock, skip);
  }
  if (c->nr_erasing_blocks) {
    if (!c->used_size && ((c->nr_free_blocks + empty_blocks + bad_blocks) != c->nr_blocks || bad_blocks == c->nr_blocks)) {
      pr_notice("Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
      pr_notice("empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks, c->nr_blocks);
      ret = -EIO;
      goto out;
    }
    jffs2_garbage_collect_trigger(c);
  }

out:
  // Reached on success as well as on failure. The summary may be null here if its allocation
  // failed, while the buffer or mapping is always held by this point.
  if (st.s) {
    jffs2_sum_reset_collected(st.s);
    kfree(st.s);
  }
  if (pointed)
    (void)mtd_unpoint(c->mtd, 0, c->flash_size);
  else
    kfree(st.buf);
  return ret;
}

}  // namespace zavik

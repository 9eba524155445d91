// Erase-block summaries: the collector that describes every node written
// into the block being filled, the writer that puts that description at
// the end of the block when it is full, and the reader that builds a
// scanned block from its summary alone.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "nodelist.h"

namespace zavik {

// Sets up an empty collector and the buffer the summary is later built in. On failure c->summary
// is null again and nothing stays allocated, so jffs2_sum_exit can still be called.
int jffs2_sum_init(jffs2_sb_info *c) {
  // jffs2_sum_write_sumnode tests its data against this same minimum before it fills sum_buf.
  // Change the two together, or the writer can run past the buffer.
  const u32 sum_size = c->sector_size < MAX_SUMMARY_SIZE ? c->sector_size : MAX_SUMMARY_SIZE;
  c->summary = static_cast<jffs2_summary *>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
  if (!c->summary) {
    jffs2_warn("Can't allocate memory for summary information!\n");
    return -ENOMEM;
  }
  c->summary->sum_buf = static_cast<u8 *>(kmalloc(sum_size, GFP_KERNEL));
  if (!c->summary->sum_buf) {
    jffs2_warn("Can't allocate buffer for writing out summary information!\n");
    kfree(c->summary);
    c->summary = nullptr;
    return -ENOMEM;
  }
  return 0;
}

namespace {

void jffs2_sum_clean_collected(jffs2_summary *s) {
  while (s->sum_list_head) {
    jffs2_sum_mem *next = s->sum_list_head->next;
    kfree(s->sum_list_head);
    s->sum_list_head = next;
  }
  // The tail must go with the list: jffs2_sum_add_mem would otherwise write through a pointer to a
  // freed entry.
  s->sum_list_tail = nullptr;
  s->sum_size = s->sum_num = s->sum_padded = 0;
}

// Takes ownership of item and appends it. The order of the calls becomes the order of the entries
// on flash, and sum_check_entries rejects a summary whose node offsets go backwards, so nodes must
// be added in ascending order.
int jffs2_sum_add_mem(jffs2_summary *s, jffs2_sum_mem *item) {
  if (!s->sum_list_head)
    s->sum_list_head = item;
  if (s->sum_list_tail)
    s->sum_list_tail->next = item;
  s->sum_list_tail = item;
  switch (item->nodetype) {
    case JFFS2_NODETYPE_INODE:
    case JFFS2_NODETYPE_DIRENT:
    case JFFS2_NODETYPE_XATTR:
    case JFFS2_NODETYPE_XREF:
      s->sum_size += item->len;
      s->sum_num++;
      return 0;
    default:
      jffs2_warn("UNKNOWN node type %u\n", item->nodetype);
      return 1;
  }
}

// Returns a zeroed entry, or null when out of memory. The first two bytes of the flash image are
// the node type, which the reader uses to tell how long the entry is.
jffs2_sum_mem *new_entry(u16 nodetype, u32 len) {
  auto *m = static_cast<jffs2_sum_mem *>(kzalloc(sizeof(jffs2_sum_mem), GFP_KERNEL));
  if (m) {
    m->nodetype = nodetype;
    m->len = len;
    memcpy(m->entry, &nodetype, 2);
  }
  return m;
}

// The fields sit at offsets such as 2, 6 and 10, which are not aligned for a u32, hence the byte
// copy.
void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

}  // namespace

void jffs2_sum_exit(jffs2_sb_info *c) {
  if (!c->summary)
    return;
  jffs2_sum_disable_collecting(c->summary);
  kfree(c->summary->sum_buf);
  kfree(c->summary);
  c->summary = nullptr;
}

void jffs2_sum_reset_collected(jffs2_summary *s) { jffs2_sum_clean_collected(s); }

void jffs2_sum_disable_collecting(jffs2_summary *s) {
  jffs2_sum_clean_collected(s);
  // This comes after the cleaning, which sets sum_size to 0. The marker value tells a block that
  // gets no summary from one with nothing collected yet.
  s->sum_size = JFFS2_SUMMARY_NOSUM_SIZE;
}

// Hands the entries collected in s over to c->summary without copying them. The list already in
// c->summary must be empty, since its pointers are overwritten and not freed.
void jffs2_sum_move_collected(jffs2_sb_info *c, jffs2_summary *s) {
  c->summary->sum_size = s->sum_size;
  c->summary->sum_num = s->sum_num;
  c->summary->sum_padded = s->sum_padded;
  c->summary->sum_list_head = s->sum_list_head;
  c->summary->sum_list_tail = s->sum_list_tail;
  // Ownership has moved, so s must forget the list, or cleaning s would free entries that
  // c->summary still uses.
  s->sum_list_head = s->sum_list_tail = nullptr;
}

int jffs2_sum_add_padding_mem(jffs2_summary *s, u32 size) {
  s->sum_padded += size;
  return 0;
}

// ofs is relative to the start of the block, not to the flash. The offsets written here are the
// ones sum_check_entries and jffs2_sum_scan_sumnode read back: ino at 2, version at 6, ofs at 10,
// totlen at 14, 18 bytes in all.
int jffs2_sum_add_inode_mem(jffs2_summary *s, const jffs2_raw_inode *ri, u32 ofs) {
  jffs2_sum_mem *m = new_entry(JFFS2_NODETYPE_INODE, JFFS2_SUMMARY_INODE_SIZE);
  if (!m)
    return -ENOMEM;
  put32(m->entry + 2, ri->ino);
  put32(m->entry + 6, ri->version);
  put32(m->entry + 10, ofs);
  put32(m->entry + 14, ri->totlen);
  return jffs2_sum_add_mem(s, m);
}

namespace {

// The entry of a directory-entry node whose name is at name.
int add_dirent_entry(jffs2_summary *s, const jffs2_raw_dirent *rd, const u8 *name, u32 ofs) {
  jffs2_sum_mem *m = new_entry(JFFS2_NODETYPE_DIRENT, JFFS2_SUMMARY_DIRENT_SIZE(rd->nsize));
  if (!m)
    return -ENOMEM;
  put32(m->entry + 2, rd->totlen);
  put32(m->entry + 6, ofs);
  put32(m->entry + 10, rd->pino);
  put32(m->entry + 14, rd->version);
  put32(m->entry + 18, rd->ino);
  // The length is stored in one byte, so a name takes at most 255 bytes and an entry at most 24 +
  // 255 = 279. The name is stored without a closing zero.
  m->entry[22] = rd->nsize;
  m->entry[23] = rd->type;
  memcpy(m->entry + 24, name, rd->nsize);
  return jffs2_sum_add_mem(s, m);
}

}  // namespace

int jffs2_sum_add_dirent_mem(jffs2_summary *s, const jffs2_raw_dirent *rd, u32 ofs) {
  return add_dirent_entry(s, rd, rd->name, ofs);
}

int jffs2_sum_add_xattr_mem(jffs2_summary *s, const jffs2_raw_xattr *rx, u32 ofs) {
  jffs2_sum_mem *m = new_entry(JFFS2_NODETYPE_XATTR, JFFS2_SUMMARY_XATTR_SIZE);
  if (!m)
    return -ENOMEM;
  put32(m->entry + 2, rx->xid);
  put32(m->entry + 6, rx->version);
  put32(m->entry + 10, ofs);
  put32(m->entry + 14, rx->totlen);
  return jffs2_sum_add_mem(s, m);
}

int jffs2_sum_add_xref_mem(jffs2_summary *s, const jffs2_raw_xref *, u32 ofs) {
  jffs2_sum_mem *m = new_entry(JFFS2_NODETYPE_XREF, JFFS2_SUMMARY_XREF_SIZE);
  if (!m)
    return -ENOMEM;
  put32(m->entry + 2, ofs);
  return jffs2_sum_add_mem(s, m);
}

// Records a node given as write vectors, with ofs as its absolute flash address. Returns 0 when
// collecting is disabled or the node needs no entry, and -ENOMEM when the entry could not be
// allocated.
int jffs2_sum_add_kvec(jffs2_sb_info *c, const kvec *invecs, unsigned long count, u32 ofs) {
  if (jffs2_sum_is_disabled(c->summary))
    return 0;
  const auto *node = static_cast<const jffs2_unknown_node *>(invecs[0].iov_base);
  jffs2_eraseblock *jeb = &c->blocks[ofs / c->sector_size];
  // Entries hold offsets within the block. With 0x10000-byte blocks, address 0x23400 falls in
  // block 2 at 0x20000 and becomes 0x3400.
  ofs -= jeb->offset;
  int ret = 0;
  switch (node->nodetype) {
    case JFFS2_NODETYPE_INODE:
      ret = jffs2_sum_add_inode_mem(c->summary, static_cast<const jffs2_raw_inode *>(invecs[0].iov_base), ofs);
      break;
    case JFFS2_NODETYPE_DIRENT: {
      const auto *rd = static_cast<const jffs2_raw_dirent *>(invecs[0].iov_base);
      // The name either follows the raw node in a single vector or has the second vector to
      // itself. Another count would leave no known place to read it from.
      BUG_ON(count != 1 && count != 2);
      ret = add_dirent_entry(c->summary, rd, count == 1 ? rd->name : static_cast<const u8 *>(invecs[1].iov_base),
                             ofs);
      break;
    }
    case JFFS2_NODETYPE_XATTR:
      ret = jffs2_sum_add_xattr_mem(c->summary, static_cast<const jffs2_raw_xattr *>(invecs[0].iov_base), ofs);
      break;
    case JFFS2_NODETYPE_XREF:
      ret = jffs2_sum_add_xref_mem(c->summary, static_cast<const jffs2_raw_xref *>(invecs[0].iov_base), ofs);
      break;
    // Padding gets no entry, only its bytes are added up for the padded field of the summary
    // header.
    case JFFS2_NODETYPE_PADDING:
      c->summary->sum_padded += node->totlen;
      break;
    // The clean marker is described by cln_mkr in the summary header, and the summary does not
    // list itself.
    case JFFS2_NODETYPE_CLEANMARKER:
    case JFFS2_NODETYPE_SUMMARY:
      break;
    default:
      // A node of a kind the summary cannot describe (one the collector
      // copies as it is): the block goes without a summary and is scanned
      // node by node, so that the node is found again.
      jffs2_sum_disable_collecting(c->summary);
      break;
  }
  if (ret == -ENOMEM)
    jffs2_warn("MEMORY ALLOCATION ERROR!\n");
  return ret;
}

// ---- Writing ----

int jffs2_sum_write_sumnode(jffs2_sb_info *c) {
  jffs2_summary *s = c->summary;
  jffs2_eraseblock *jeb = c->nextblock;
  // Reserved before anything is written, so that the written space can be accounted for
  // afterwards.
  if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
    return -ENOMEM;
  if (!s->sum_num) {
    jffs2_warn("Empty summary info!!!\n");
    BUG();
  }
  u32 datasize = s->sum_size + sizeof(jffs2_sum_marker);
  u32 infosize = sizeof(jffs2_raw_summary) + datasize;
  // The node is stretched to use up all free space. With two inode entries (36 bytes) and 500
  // bytes free, datasize is 36 + 8 = 44 and infosize 32 + 44 = 76; padsize is 424, which brings
  // infosize to 500 and datasize to 468.
  const int padsize = static_cast<int>(jeb->free_size) - static_cast<int>(infosize);
  infosize += static_cast<u32>(padsize);
  datasize += static_cast<u32>(padsize);
  // Without room the sizes are negative: that is told as such, never as a
  // summary too big.
  if (padsize < 0) {
    jffs2_sum_disable_collecting(s);
    jffs2_warn("Not enough space for summary, padsize = %d\n", padsize);
    return 0;
  }
  if (padsize + static_cast<int>(datasize) > static_cast<int>(MAX_SUMMARY_SIZE) ||
      datasize > (c->sector_size < MAX_SUMMARY_SIZE ? c->sector_size : MAX_SUMMARY_SIZE)) {
    jffs2_sum_disable_collecting(s);
    jffs2_warn("Summary too big (%d data, %d pad) in eraseblock at %08x\n", datasize, padsize, jeb->offset);
    return 0;
  }
  u8 *wpage = s->sum_buf;
  // Bytes between the last entry and the marker stay 0xff, the value of erased flash.
  memset(wpage, 0xff, datasize);
  jffs2_raw_summary isum{};
  isum.magic = JFFS2_MAGIC_BITMASK;
  isum.nodetype = JFFS2_NODETYPE_SUMMARY;
  isum.totlen = infosize;
  isum.hdr_crc = jffs2_hdr_crc(isum.magic, isum.nodetype, isum.totlen);
  isum.padded = s->sum_padded;
  isum.cln_mkr = c->cleanmarker_size;
  isum.sum_num = s->sum_num;
  u8 *p = wpage;
  for (jffs2_sum_mem *m = s->sum_list_head; m; m = m->next) {
    memcpy(p, m->entry, m->len);
    p += m->len;
  }
  // Entries and counters are already copied to wpage and isum. Resetting any earlier would write
  // an empty summary.
  jffs2_sum_reset_collected(s);
  jffs2_sum_marker sm{c->sector_size - jeb->free_size, JFFS2_SUM_MAGIC};
  // Since the node reaches the end of the block, the marker lands in the block's last bytes, where
  // it can be found without knowing the summary's size. Its offset says where the summary starts:
  // 65536 - 500 = 65036 for a 64 KiB block with 500 bytes free.
  memcpy(wpage + datasize - sizeof(sm), &sm, sizeof(sm));
  // Covers entries, padding and marker, so it must follow the marker's copy. The node crc covers
  // just the first 24 header bytes, which end before the two crc fields.
  isum.sum_crc = crc32_le(0, wpage, datasize);
  isum.node_crc = crc32_le(0, &isum, 24);
  kvec vecs[2] = {{&isum, sizeof(isum)}, {wpage, datasize}};
  const u32 sum_ofs = jeb->offset + c->sector_size - jeb->free_size;
  size_t retlen = 0;
  const int ret = jffs2_flash_writev(c, vecs, 2, sum_ofs, &retlen, 0);
  if (ret || retlen != infosize) {
    jffs2_warn("Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n", infosize, sum_ofs, ret, retlen);
    // After a partial write the whole range is recorded as obsolete, as it can't be written again
    // before an erase. If nothing was written, the space stays free.
    if (retlen)
      (void)jffs2_add_physical_node_ref(c, sum_ofs | REF_OBSOLETE, infosize, nullptr);
    // The list was freed above, so setting the size is enough to disable collecting.
    s->sum_size = JFFS2_SUMMARY_NOSUM_SIZE;
    return 0;
  }
  (void)jffs2_add_physical_node_ref(c, sum_ofs | REF_NORMAL, infosize, nullptr);
  return 0;
}

// ---- Reading ----

namespace {

// Links a summarised node at block offset o, recording any gap before it.
jffs2_raw_node_ref *sum_link_node_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 o, u32 len,
                                      jffs2_inode_cache *ic) {
  // Nodes are linked front to back, so the used part of the block ends here. With that end at
  // 0x100 and a node at 0x180, 0x80 bytes are recorded as dirty first.
  const u32 free_ofs = c->sector_size - jeb->free_size;
  // The low two bits of o carry the ref's state flags, so they are masked off for the comparison.
  if ((o & ~3u) > free_ofs)
    (void)jffs2_scan_dirty_space(c, jeb, (o & ~3u) - free_ofs);
  return jffs2_link_node_ref(c, jeb, jeb->offset + o, len, ic);
}

// Entry size by type, or 0 for a type that cannot be summarised here.
u32 entry_size(const u8 *sp, u32 left) {
  if (left < 2)
    return 0;
  switch (sum_get16(sp)) {
    case JFFS2_NODETYPE_INODE:
      return JFFS2_SUMMARY_INODE_SIZE;
    case JFFS2_NODETYPE_DIRENT:
      // The name length is at byte 22 and can be read only if the fixed 24 bytes are there. If
      // they aren't, 24 exceeds left and the caller rejects the entry.
      return left < 24 ? 24 : JFFS2_SUMMARY_DIRENT_SIZE(sp[22]);
    case JFFS2_NODETYPE_XATTR:
      return JFFS2_SUMMARY_XATTR_SIZE;
    case JFFS2_NODETYPE_XREF:
      return JFFS2_SUMMARY_XREF_SIZE;
  }
  return 0;
}

// Checks the entries before anything is linked: each must lie inside the
// summary, and its node must start at or after the end of the node before
// it and end before the summary node. A summary that fails this (or holds
// a type this system cannot summarise) leaves the block to the full scan;
// an incompatible type fails the mount.
int sum_check_entries(const jffs2_eraseblock *jeb, const u8 *entries, u32 room, u32 num, u32 cln_mkr, u32 sum_ofs) {
  // Nodes start after the clean marker. With a 12-byte marker the first may start at 12; if it is
  // 68 bytes long, the next must start at 80 or later.
  u32 prev_end = cln_mkr ? PAD(cln_mkr) : 0;
  const u8 *sp = entries;
  u32 left = room;
  for (u32 i = 0; i < num; i++) {
    const u32 size = entry_size(sp, left);
    if (!size) {
      const u16 type = left >= 2 ? sum_get16(sp) : 0;
      jffs2_warn("Unsupported node type %x found in summary! Exiting...\n", type);
      return (type & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_INCOMPAT ? -EIO : 1;
    }
    if (size > left)
      return 1;
    // Xattr and xref entries name no inode, so the 1 lets them pass the test for inode 0 below.
    u32 o, len, ino = 1;
    switch (sum_get16(sp)) {
      case JFFS2_NODETYPE_INODE:
        ino = sum_get32(sp + 2);
        [[fallthrough]];
      case JFFS2_NODETYPE_XATTR:
        o = sum_get32(sp + 10);
        len = PAD(sum_get32(sp + 14));
        break;
      case JFFS2_NODETYPE_DIRENT:
        o = sum_get32(sp + 6);
        len = PAD(sum_get32(sp + 2));
        // For a directory entry this is the parent directory, not the inode it points to, which
        // may be 0 for a deletion entry.
        ino = sum_get32(sp + 10);
        break;
      default:
        o = sum_get32(sp + 2);
        len = sizeof(jffs2_raw_xref);
        break;
    }
    // Testing o > sum_ofs first keeps sum_ofs - o from wrapping, and comparing len with that
    // difference avoids an overflow in o + len. The minimum length also catches a totlen so large
    // that PAD wraps to 0.
    if (o < prev_end || o > sum_ofs || len > sum_ofs - o || len < sizeof(jffs2_unknown_node)) {
      jffs2_warn_fn("jffs2_sum_scan_sumnode", "Summary entry %u at 0x%08x overlaps its neighbours, scanning the block\n", i,
                 jeb->offset + o);
      return 1;
    }
    if (!ino) {
      // No node is for inode 0 (nor in it): the scan drops such a node.
      jffs2_warn_fn("jffs2_sum_scan_sumnode", "Summary entry %u at 0x%08x names inode 0, scanning the block\n", i,
                    jeb->offset + o);
      return 1;
    }
    prev_end = o + len;
    sp += size;
    left -= size;
  }
  return 0;
}

}  // namespace

// Builds the block's node refs from its summary. Returns 0 if the summary can't be used, with
// nothing linked yet, so the caller can still scan the block in full; a negative error; or the
// result of jffs2_scan_classify_jeb.
int jffs2_sum_scan_sumnode(jffs2_sb_info *c, jffs2_eraseblock *jeb, const u8 *summary, u32 sumsize,
                           u32 *pseudo_random) {
  const u32 ofs = c->sector_size - sumsize;
  jffs2_raw_summary s;
  // Also keeps the subtraction for room from wrapping.
  if (sumsize < sizeof(s) + sizeof(jffs2_sum_marker)) {
    jffs2_warn("Summary node crc error, skipping summary information.\n");
    return 0;
  }
  memcpy(&s, summary, sizeof(s));
  // The header crc is computed over the expected magic and node type, so a match confirms both as
  // well as totlen.
  if (jffs2_hdr_crc(JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_SUMMARY, s.totlen) != s.hdr_crc || s.totlen != sumsize ||
      crc32_le(0, summary, 24) != s.node_crc || crc32_le(0, summary + 32, sumsize - 32) != s.sum_crc) {
    jffs2_warn("Summary node crc error, skipping summary information.\n");
    return 0;
  }
  const u8 *entries = summary + sizeof(s);
  const u32 room = sumsize - sizeof(s) - sizeof(jffs2_sum_marker);
  // Must come before the first change to jeb: once refs are linked, falling back to a full scan
  // would count the same nodes twice.
  int ret = sum_check_entries(jeb, entries, room, s.sum_num, s.cln_mkr, ofs);
  if (ret)
    return ret < 0 ? ret : 0;

  if (s.cln_mkr) {
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
    if (ret)
      return ret;
    // A marker is linked as a node only if it has the size this mount uses and nothing is linked
    // in the block yet. Otherwise its space counts as dirty.
    if (s.cln_mkr == c->cleanmarker_size && !jeb->first_node)
      jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, s.cln_mkr, nullptr);
    else
      (void)jffs2_scan_dirty_space(c, jeb, PAD(s.cln_mkr));
  }

  const u8 *sp = entries;
  for (u32 i = 0; i < s.sum_num; i++) {
    cond_resched();
    // One ref for the node and one for a gap that may come before it.
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
    if (ret)
      return ret;
    switch (sum_get16(sp)) {
      case JFFS2_NODETYPE_INODE: {
        const u32 ino = sum_get32(sp + 2), version = sum_get32(sp + 6);
        jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, ino);
        if (!ic) {
          jffs2_notice("scan_make_ino_cache failed\n");
          return -ENOMEM;
        }
        if (ino > c->highest_ino)
          c->highest_ino = ino;
        // The node itself has not been read, only its summary entry, so it is linked as unchecked.
        sum_link_node_ref(c, jeb, sum_get32(sp + 10) | REF_UNCHECKED, PAD(sum_get32(sp + 14)), ic);
        *pseudo_random += version;
        sp += JFFS2_SUMMARY_INODE_SIZE;
        break;
      }
      case JFFS2_NODETYPE_DIRENT: {
        const u32 nsize = sp[22];
        const u32 o = sum_get32(sp + 6);
        const char *name = reinterpret_cast<const char *>(sp + 24);
        // Stops at the first zero byte, so a name stored as "ab", zero, "c" with nsize 4 becomes
        // "ab". The step to the next entry still uses nsize, the length stored on flash.
        u32 checkedlen = static_cast<u32>(strnlen(name, nsize));
        if (!checkedlen) {
          jffs2_err("Dirent at %08x has zero at start of name. Aborting mount.\n", jeb->offset + o);
          return -EIO;
        }
        if (checkedlen < nsize)
          jffs2_err("Dirent at %08x has zeroes in name. Truncating to %d chars\n", jeb->offset + o, checkedlen);
        jffs2_full_dirent *fd = jffs2_alloc_full_dirent(static_cast<int>(checkedlen) + 1);
        if (!fd)
          return -ENOMEM;
        memcpy(fd->name, name, checkedlen);
        fd->name[checkedlen] = 0;
        jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, sum_get32(sp + 10));
        if (!ic) {
          // fd is not on any list yet, so it must be freed here.
          jffs2_free_full_dirent(fd);
          return -ENOMEM;
        }
        fd->raw = sum_link_node_ref(c, jeb, o | REF_UNCHECKED, PAD(sum_get32(sp + 2)), ic);
        fd->next = nullptr;
        fd->version = sum_get32(sp + 14);
        fd->ino = sum_get32(sp + 18);
        fd->nhash = full_name_hash(nullptr, fd->name, checkedlen);
        fd->type = sp[23];
        // The entry goes on the parent directory's list, as ic was looked up from the parent's
        // number at offset 10.
        jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
        *pseudo_random += fd->version;
        sp += JFFS2_SUMMARY_DIRENT_SIZE(nsize);
        break;
      }
      case JFFS2_NODETYPE_XATTR: {
        const u32 xid = sum_get32(sp + 2), version = sum_get32(sp + 6);
        const u32 o = sum_get32(sp + 10), totlen = PAD(sum_get32(sp + 14));
        jffs2_xattr_datum *xd = jffs2_setup_xattr_datum(c, xid, version);
        if (IS_ERR(xd))
          return PTR_ERR<int>(xd);
        if (xd->version > version) {
          // An older version: chained behind the newest, ownerless.
          jffs2_raw_node_ref *raw = sum_link_node_ref(c, jeb, o | REF_UNCHECKED, totlen, nullptr);
          raw->next_in_ino = xd->node->next_in_ino;
          xd->node->next_in_ino = raw;
        } else {
          // The newest version seen so far owns the datum, so its ref is linked with xd as owner.
          xd->version = version;
          sum_link_node_ref(c, jeb, o | REF_UNCHECKED, totlen, reinterpret_cast<jffs2_inode_cache *>(xd));
        }
        *pseudo_random += xid;
        sp += JFFS2_SUMMARY_XATTR_SIZE;
        break;
      }
      case JFFS2_NODETYPE_XREF: {
        jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
        if (!ref) {
          jffs2_notice("allocation of xattr_datum failed\n");
          return -ENOMEM;
        }
        // References are gathered on one temporary list during the scan, whatever datum or inode
        // they belong to.
        ref->next = c->xref_temp;
        c->xref_temp = ref;
        jffs2_raw_node_ref *raw = sum_link_node_ref(c, jeb, sum_get32(sp + 2) | REF_UNCHECKED,
                                                    PAD(sizeof(jffs2_raw_xref)), reinterpret_cast<jffs2_inode_cache *>(ref));
        *pseudo_random += raw->flash_offset;
        sp += JFFS2_SUMMARY_XREF_SIZE;
        break;
      }
      default:
        jffs2_warn("Unsupported node type %x found in summary!\n", sum_get16(sp));
        return -EIO;
    }
  }

  ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
  if (ret)
    return ret;
  // The summary is linked last because refs go in ascending order. Any space between the last node
  // and the summary is recorded as dirty by the same call.
  sum_link_node_ref(c, jeb, ofs | REF_NORMAL, sumsize, nullptr);

  if (jeb->free_size) {
    jffs2_warn("Free size 0x%x bytes in eraseblock @0x%08x with summary?\n", jeb->free_size, jeb->offset);
    // Block and file system totals are moved together, so that the per-block sizes still add up to
    // those in c.
    jeb->wasted_size += jeb->free_size;
    c->wasted_size += jeb->free_size;
    c->free_size -= jeb->free_size;
    jeb->free_size = 0;
  }
  return jffs2_scan_classify_jeb(c, jeb);
}

}  // namespace zavik

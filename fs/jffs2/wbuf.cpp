// Flash access: reads that see the bytes still held in the page buffer, the
// per-kind flash setups (NAND, DataFlash, ECC'd NOR, UBI volumes) and the
// NAND clean marker kept in the first page's out-of-band area.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/bug.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "nodelist.h"

namespace zavik {

namespace {

constexpr u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};

u32 oob_marker_len(const jffs2_sb_info *c) { return c->mtd->oobavail < 8 ? c->mtd->oobavail : 8; }

void delayed_wbuf_sync(work_struct *work);

int alloc_wbuf(jffs2_sb_info *c) {
  mutex_init(&c->wbuf_sem);
  INIT_DELAYED_WORK(&c->wbuf_dwork, delayed_wbuf_sync);
  c->wbuf_ofs = 0xffffffff;
  c->wbuf_len = 0;
  c->wbuf = static_cast<u8 *>(kmalloc(c->wbuf_pagesize, GFP_KERNEL));
  if (c->wbuf)
    memset(c->wbuf, 0xff, c->wbuf_pagesize);
  return c->wbuf ? 0 : -ENOMEM;
}

constexpr int NOPAD = 0, PAD_NOACCOUNT = 1, PAD_ACCOUNTING = 2;
constexpr int REFILE_NOTEMPTY = 0, REFILE_ANYWAY = 1;

// Stands for "every inode has data in the buffer" once a record could not
// be allocated.
jffs2_inodirty *const JFFS2_INODIRTY_NOMEM = reinterpret_cast<jffs2_inodirty *>(-1L);

void free_inodirty(jffs2_sb_info *c) {
  jffs2_inodirty *this_ = c->wbuf_inodes;
  if (this_ == JFFS2_INODIRTY_NOMEM)
    this_ = nullptr;
  while (this_) {
    jffs2_inodirty *next = this_->next;
    kfree(this_);
    this_ = next;
  }
  c->wbuf_inodes = nullptr;
}

bool inode_pending(jffs2_sb_info *c, u32 ino) {
  if (c->wbuf_inodes == JFFS2_INODIRTY_NOMEM)
    return true;
  if (!ino)
    return c->wbuf_inodes != nullptr;
  for (jffs2_inodirty *this_ = c->wbuf_inodes; this_; this_ = this_->next) {
    if (this_->ino == ino)
      return true;
  }
  return false;
}

void add_inodirty(jffs2_sb_info *c, u32 ino) {
  if (c->wbuf_inodes == JFFS2_INODIRTY_NOMEM || inode_pending(c, ino))
    return;
  auto *n = static_cast<jffs2_inodirty *>(kmalloc(sizeof(jffs2_inodirty), GFP_KERNEL));
  if (!n) {
    free_inodirty(c);
    c->wbuf_inodes = JFFS2_INODIRTY_NOMEM;
    return;
  }
  n->ino = ino;
  n->next = c->wbuf_inodes;
  c->wbuf_inodes = n;
}

// Takes a block whose write failed out of use: it is collected (or erased
// when it holds no node), and its free space is recorded as wasted so that
// nothing is written there again.
void jffs2_block_refile(jffs2_sb_info *c, jffs2_eraseblock *jeb, int allow_empty) {
  if (c->nextblock == jeb)
    c->nextblock = nullptr;
  else
    list_del(&jeb->list);
  if (jeb->first_node) {
    list_add(&jeb->list, &c->bad_used_list);
  } else {
    BUG_ON(allow_empty == REFILE_NOTEMPTY);
    list_add(&jeb->list, &c->erase_pending_list);
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  if (jeb->free_size && !jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
    const u32 oldfree = jeb->free_size;
    jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - oldfree) | REF_OBSOLETE, oldfree, nullptr);
    c->wasted_size += oldfree;
    jeb->wasted_size += oldfree;
    c->dirty_size -= oldfree;
    jeb->dirty_size -= oldfree;
  }
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

void wbuf_reset(jffs2_sb_info *c) {
  memset(c->wbuf, 0xff, c->wbuf_pagesize);
  c->wbuf_ofs = 0xffffffff;
  c->wbuf_len = 0;
}

// A device that fails a page of moved nodes as well takes no more writes:
// the mount becomes read-only and reservations fail from now on, so that no
// writer or collector keeps looking for a page that can be written.
void jffs2_stop_writing(jffs2_sb_info *c) {
  if (c->flags & JFFS2_SB_FLAG_WRITE_ERRORS)
    return;
  c->flags |= JFFS2_SB_FLAG_WRITE_ERRORS | JFFS2_SB_FLAG_RO;
  if (c->os_priv)
    c->os_priv->s_flags |= SBF_RDONLY;
  printk(KERN_CRIT "jffs2: flash writes keep failing, the file system is read-only from now on\n");
}

// The pointer of an in-memory inode that names raw: its metadata node, the
// data node of a fragment, or a directory entry. node is the node's copy.
jffs2_raw_node_ref **live_pointer_to(jffs2_inode_info *f, jffs2_raw_node_ref *raw, const u8 *node) {
  jffs2_unknown_node hdr;
  memcpy(&hdr, node, sizeof(hdr));
  if (hdr.nodetype == JFFS2_NODETYPE_INODE) {
    if (f->metadata && f->metadata->raw == raw)
      return &f->metadata->raw;
    jffs2_raw_inode ri;
    memcpy(&ri, node, sizeof(ri));
    for (jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, ri.offset); frag; frag = frag_next(frag)) {
      if (frag->node && frag->node->raw == raw)
        return &frag->node->raw;
    }
  } else if (hdr.nodetype == JFFS2_NODETYPE_DIRENT) {
    for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next) {
      if (fd->raw == raw)
        return &fd->raw;
    }
  }
  return nullptr;
}

// Moves raw, whose bytes are at node, to new_ofs in new_jeb: the new
// reference takes its place in the owner's chain and in the in-memory
// inode, and the old one becomes obsolete.
void move_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *raw, u32 rawlen,
              jffs2_eraseblock *new_jeb, u32 new_ofs, const u8 *node) {
  jffs2_raw_node_ref **link = nullptr;  // the chain pointer that names raw
  jffs2_raw_node_ref **live = nullptr;
  inode *in = nullptr;
  if (raw->next_in_ino) {
    jffs2_raw_node_ref *owner = raw;
    while (owner->next_in_ino)
      owner = owner->next_in_ino;
    auto *ic = reinterpret_cast<jffs2_inode_cache *>(owner);
    if (ic->rclass == RAWNODE_CLASS_XATTR_DATUM)
      link = &reinterpret_cast<jffs2_xattr_datum *>(owner)->node;
    else if (ic->rclass == RAWNODE_CLASS_XATTR_REF)
      link = &reinterpret_cast<jffs2_xattr_ref *>(owner)->node;
    else
      link = &ic->nodes;
    while (*link != raw && *link != owner)
      link = &(*link)->next_in_ino;
    if (*link != raw)
      link = nullptr;
    if (ic->rclass == RAWNODE_CLASS_INODE_CACHE && !ref_obsolete(raw)) {
      if (ic->state == INO_STATE_PRESENT) {
        // A present inode is in memory.
        in = c->os_priv ? ilookup(c->os_priv, ic->ino) : nullptr;
        if (in)
          live = live_pointer_to(JFFS2_INODE_INFO(in), raw, node);
      } else if (ic->state != INO_STATE_CHECKEDABSENT && ic->state != INO_STATE_GC) {
        pr_err("Inode #%u is in strange state %d!\n", ic->ino, ic->state);
        BUG();
      }
    }
  }
  jffs2_raw_node_ref *new_ref = jffs2_link_node_ref(c, new_jeb, new_ofs | ref_flags(raw), rawlen, nullptr);
  if (link) {
    new_ref->next_in_ino = raw->next_in_ino;
    *link = new_ref;
  }
  raw->next_in_ino = nullptr;
  if (live)
    *live = new_ref;
  if (in)
    iput(in);
  if (!ref_obsolete(raw)) {
    jeb->used_size -= rawlen;
    c->used_size -= rawlen;
    jeb->dirty_size += rawlen;
    c->dirty_size += rawlen;
    raw->flash_offset = ref_offset(raw) | REF_OBSOLETE;
  }
}

// After a page could not be written: files its block as bad and moves the
// nodes that are not wholly on flash yet into a new block; the buffer then
// holds what of them is not written there. What cannot be moved is lost and
// reported. A second failure in a row ends writing altogether.
void jffs2_wbuf_recover(jffs2_sb_info *c) {
  jffs2_eraseblock *jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
  const u32 end = jeb->offset + c->sector_size - jeb->free_size;  // where the nodes end
  const u32 page_ofs = c->wbuf_ofs;
  jffs2_block_refile(c, jeb, (c->wbuf_ofs % c->mtd->erasesize) ? REFILE_NOTEMPTY : REFILE_ANYWAY);
  if (c->wbuf_recovering || ++c->write_failures > 1) {
    printk(KERN_CRIT "Recovery of wbuf failed due to a second write error\n");
    wbuf_reset(c);
    jffs2_stop_writing(c);
    return;
  }

  // The first node that is not wholly in the pages before this one.
  jffs2_raw_node_ref *first = jeb->first_node;
  while (first && ref_offset(first) < end) {
    jffs2_raw_node_ref *next = ref_next(first);
    if (!ref_obsolete(first) && !(next && ref_offset(next) <= page_ofs))
      break;
    first = next;
  }
  if (!first || ref_offset(first) >= end) {
    wbuf_reset(c);
    return;
  }
  u32 start = ref_offset(first);
  // The nodes are copied out, so that the buffer is free while space for
  // them is found.
  u8 *buf = static_cast<u8 *>(kmalloc(end - start, GFP_KERNEL));
  if (!buf) {
    printk(KERN_CRIT "Malloc failure in wbuf recovery. Data loss ensues.\n");
    wbuf_reset(c);
    return;
  }
  if (start < page_ofs) {
    size_t retlen = 0;
    int ret = mtd_read(c->mtd, start, page_ofs - start, &retlen, buf);
    if ((ret == -EUCLEAN || ret == -EBADMSG) && retlen == page_ofs - start)
      ret = 0;
    if (ret || retlen != page_ofs - start) {
      printk(KERN_CRIT "Old data are already lost in wbuf recovery. Data loss ensues.\n");
      // The node begun before this page is given up, with the obsolete
      // nodes after it.
      first = ref_next(first);
      while (first && ref_offset(first) < end && ref_obsolete(first))
        first = ref_next(first);
      if (!first || ref_offset(first) >= end) {
        kfree(buf);
        wbuf_reset(c);
        return;
      }
      start = ref_offset(first);
    }
  }
  if (start < page_ofs)
    memcpy(buf + (page_ofs - start), c->wbuf, end - page_ofs);
  else
    memcpy(buf, c->wbuf + (start - page_ofs), end - start);
  const bool first_was_block_start = first == jeb->first_node;
  wbuf_reset(c);

  const u32 len = end - start;
  int nr = 0;
  for (jffs2_raw_node_ref *r = first; r && ref_offset(r) < end; r = ref_next(r))
    nr++;
  u32 dummy;
  c->wbuf_recovering = true;
  int ret = jffs2_reserve_space_gc(c, len, &dummy, JFFS2_SUMMARY_NOSUM_SIZE);
  c->wbuf_recovering = false;
  if (ret) {
    pr_warn("Failed to allocate space for wbuf recovery. Data loss ensues.\n");
    kfree(buf);
    return;
  }
  // The moved nodes are not in this block's summary.
  jffs2_sum_disable_collecting(c->summary);
  jffs2_eraseblock *new_jeb = c->nextblock;
  if (jffs2_prealloc_raw_node_refs(c, new_jeb, nr)) {
    pr_warn("Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
    kfree(buf);
    return;
  }
  u32 ofs = new_jeb->offset + c->sector_size - new_jeb->free_size;
  const u32 page = c->wbuf_pagesize;
  if (len >= page) {
    const u32 towrite = len & ~(page - 1);
    size_t retlen = 0;
    ret = mtd_write(c->mtd, ofs, towrite, &retlen, buf);
    if (ret || retlen != towrite) {
      printk(KERN_CRIT "Recovery of wbuf failed due to a second write error\n");
      if (retlen)
        jffs2_link_node_ref(c, new_jeb, ofs | REF_OBSOLETE, ref_totlen(c, jeb, first), nullptr);
      kfree(buf);
      jffs2_block_refile(c, new_jeb, REFILE_ANYWAY);
      jffs2_stop_writing(c);
      return;
    }
    pr_notice("Recovery of wbuf succeeded to %08x\n", ofs);
    c->write_failures = 0;
    c->wbuf_len = len - towrite;
    c->wbuf_ofs = ofs + towrite;
    memcpy(c->wbuf, buf + towrite, c->wbuf_len);
  } else {
    c->wbuf_ofs = ofs & ~(page - 1);
    c->wbuf_len = (ofs & (page - 1)) + len;
    memcpy(c->wbuf + (ofs & (page - 1)), buf, len);
  }
  for (jffs2_raw_node_ref *raw = first, *next; raw && ref_offset(raw) < end; raw = next) {
    next = ref_next(raw);
    const u32 rawlen = ref_totlen(c, jeb, raw);
    move_ref(c, jeb, raw, rawlen, new_jeb, ofs, buf + (ref_offset(raw) - start));
    ofs += rawlen;
  }
  kfree(buf);
  if (first_was_block_start) {
    // Nothing valid is left in the old block.
    list_move(&jeb->list, &c->erase_pending_list);
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
  __jffs2_dbg_acct_sanity_check_nolock(c, new_jeb);
}

// Writes the buffered page; with padding the rest of the page becomes a
// padding node (or zeros when less than a header is left).
int __jffs2_flush_wbuf(jffs2_sb_info *c, int pad) {
  if (!c->wbuf_pagesize)
    return 0;
  // Once writing has stopped, the buffered data is lost: a flush for it
  // (an fsync of an inode it held) fails rather than report it written.
  if (c->flags & JFFS2_SB_FLAG_WRITE_ERRORS)
    return -EIO;
  if (!c->wbuf_len)
    return 0;
  jffs2_eraseblock *jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
  if (jffs2_prealloc_raw_node_refs(c, jeb, static_cast<int>(jeb->allocated_refs) + 1))
    return -ENOMEM;
  if (pad) {
    c->wbuf_len = PAD(c->wbuf_len);
    memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
    if (c->wbuf_len + sizeof(jffs2_unknown_node) < c->wbuf_pagesize) {
      jffs2_unknown_node padnode{JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_PADDING, c->wbuf_pagesize - c->wbuf_len, 0};
      padnode.hdr_crc = jffs2_hdr_crc(padnode.magic, padnode.nodetype, padnode.totlen);
      memcpy(c->wbuf + c->wbuf_len, &padnode, sizeof(padnode));
    }
  }
  size_t retlen = 0;
  int ret = mtd_write(c->mtd, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
  if (ret || retlen != c->wbuf_pagesize) {
    if (ret)
      pr_warn("jffs2_flush_wbuf(): Write failed with %d\n", ret);
    else
      pr_warn("jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", retlen, c->wbuf_pagesize);
    jffs2_wbuf_recover(c);
    return ret ? ret : -EIO;
  }
  c->write_failures = 0;
  if (pad) {
    const u32 waste = c->wbuf_pagesize - c->wbuf_len;
    if (jeb->free_size < waste) {
      printk(KERN_CRIT "jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
             c->wbuf_ofs, c->wbuf_len, waste);
      printk(KERN_CRIT "jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n", jeb->offset,
             jeb->free_size);
      BUG();
    }
    if (pad == PAD_ACCOUNTING || waste) {
      jffs2_link_node_ref(c, jeb, (c->wbuf_ofs + c->wbuf_len) | REF_OBSOLETE, waste, nullptr);
      jeb->dirty_size -= waste;
      c->dirty_size -= waste;
      jeb->wasted_size += waste;
      c->wasted_size += waste;
    }
  }
  // Blocks that waited for the buffer can be erased now.
  while (!list_empty(&c->erasable_pending_wbuf_list)) {
    jffs2_eraseblock *b = list_first_entry(&c->erasable_pending_wbuf_list, jffs2_eraseblock, list);
    list_move_tail(&b->list, &c->erase_pending_list);
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  free_inodirty(c);
  memset(c->wbuf, 0xff, c->wbuf_pagesize);
  c->wbuf_ofs += c->wbuf_pagesize;
  c->wbuf_len = 0;
  return 0;
}

void delayed_wbuf_sync(work_struct *work) {
  jffs2_sb_info *c = container_of(to_delayed_work(work), jffs2_sb_info, wbuf_dwork);
  if (!jffs2_is_readonly(c))
    (void)jffs2_flush_wbuf_gc(c, 0);
}

void jffs2_dirty_trigger(jffs2_sb_info *c) {
  if (jffs2_is_readonly(c))
    return;
  (void)queue_delayed_work(system_long_wq, &c->wbuf_dwork, msecs_to_jiffies(dirty_writeback_interval * 10));
}

// Fills the buffer from buf; the bytes taken (none when the buffer is
// empty and a whole page can go straight to flash).
u32 jffs2_fill_wbuf(jffs2_sb_info *c, const u8 *buf, u32 len) {
  if (!c->wbuf_len && len >= c->wbuf_pagesize)
    return 0;
  const u32 take = len < c->wbuf_pagesize - c->wbuf_len ? len : c->wbuf_pagesize - c->wbuf_len;
  memcpy(c->wbuf + c->wbuf_len, buf, take);
  c->wbuf_len += take;
  return take;
}

}  // namespace

namespace {
int overlay_wbuf(jffs2_sb_info *c, s64 ofs, size_t len, u8 *buf);
}  // namespace

int jffs2_flash_read(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, u8 *buf) {
  int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
  // With every byte read, ECC errors are left to the node CRCs: a bit flip
  // was corrected, and a page that cannot be corrected is most often one
  // whose program a power cut stopped; its nodes fail their CRCs and become
  // dirt, while an error here would fail the whole scan and the mount.
  if (ret == -EBADMSG && *retlen == len) {
    jffs2_warn("mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, static_cast<unsigned long long>(ofs));
    ret = 0;
  }
  if (ret == -EUCLEAN && *retlen == len)
    ret = 0;
  if (ret || !c->wbuf_pagesize)
    return ret;
  mutex_guard wbuf(&c->wbuf_sem);
  return overlay_wbuf(c, ofs, len, buf);
}

namespace {

int overlay_wbuf(jffs2_sb_info *c, s64 ofs, size_t len, u8 *buf) {
  if (!c->wbuf_len || c->wbuf_ofs == 0xffffffff)
    return 0;
  // Overlay what is still in the buffer.
  const s64 wstart = c->wbuf_ofs, wend = wstart + c->wbuf_len;
  const s64 rend = ofs + static_cast<s64>(len);
  if (rend <= wstart || ofs >= wend)
    return 0;
  const s64 from = ofs > wstart ? ofs : wstart;
  const s64 to = rend < wend ? rend : wend;
  memcpy(buf + (from - ofs), c->wbuf + (from - wstart), static_cast<size_t>(to - from));
  return 0;
}

}  // namespace

int jffs2_check_oob_empty(jffs2_sb_info *c, jffs2_eraseblock *jeb, int mode) {
  const u32 oobsize = 4 * c->mtd->oobavail;
  u8 *oob = static_cast<u8 *>(kmalloc(oobsize ? oobsize : 1, GFP_KERNEL));
  if (!oob)
    return -ENOMEM;
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oobsize;
  ops.oobbuf = oob;
  int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
  if ((ret && ret != -EUCLEAN && ret != -EBADMSG) || ops.oobretlen != ops.ooblen) {
    kfree(oob);
    return ret ? ret : -EIO;
  }
  const u32 skip = mode ? oob_marker_len(c) : 0;
  ret = 0;
  for (u32 i = skip; i < oobsize; i++) {
    if (oob[i] != 0xff) {
      ret = 1;
      break;
    }
  }
  kfree(oob);
  return ret;
}

int jffs2_check_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  u8 oob[8];
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oob_marker_len(c);
  ops.oobbuf = oob;
  const int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
  if ((ret && ret != -EUCLEAN && ret != -EBADMSG) || ops.oobretlen != ops.ooblen)
    return ret ? ret : -EIO;
  return memcmp(oob, oob_cleanmarker, ops.ooblen) ? 1 : 0;
}

int jffs2_write_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  u8 oob[8];
  memcpy(oob, oob_cleanmarker, sizeof(oob));
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oob_marker_len(c);
  ops.oobbuf = oob;
  const int ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
  if (ret || ops.oobretlen != ops.ooblen)
    return ret ? ret : -EIO;
  return 0;
}

int jffs2_nand_flash_setup(jffs2_sb_info *c) {
  if (!c->mtd->oobsize)
    return 0;
  c->cleanmarker_size = 0;
  if (!c->mtd->oobavail) {
    pr_err("inconsistent device description\n");
    return -EINVAL;
  }
  c->wbuf_pagesize = c->mtd->writesize;
  return alloc_wbuf(c);
}

void jffs2_nand_flash_cleanup(jffs2_sb_info *c) {
  kfree(c->wbuf);
  c->wbuf = nullptr;
}

int jffs2_dataflash_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = 0;
  c->wbuf_pagesize = c->mtd->erasesize;
  c->sector_size = 8 * c->mtd->erasesize;
  while (c->sector_size < 8192)
    c->sector_size *= 2;
  c->flash_size = static_cast<u32>(c->mtd->size);
  if (c->flash_size % c->sector_size) {
    c->flash_size = c->flash_size / c->sector_size * c->sector_size;
    pr_warn("flash size adjusted to %dKiB\n", c->flash_size / 1024);
  }
  const int ret = alloc_wbuf(c);
  if (!ret)
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
  return ret;
}

int jffs2_nor_wbuf_flash_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = c->mtd->writesize > 16 ? c->mtd->writesize : 16;
  c->wbuf_pagesize = c->mtd->writesize;
  return alloc_wbuf(c);
}

void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info *c) {
  kfree(c->wbuf);
  c->wbuf = nullptr;
}

int jffs2_ubivol_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = 0;
  if (c->mtd->writesize == 1)
    return 0;
  c->wbuf_pagesize = c->mtd->writesize;
  const int ret = alloc_wbuf(c);
  if (!ret)
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
  return ret;
}

void jffs2_flash_cleanup(jffs2_sb_info *c) {
  free_inodirty(c);
  switch (c->mtd->type) {
    case MTD_NANDFLASH:
      jffs2_nand_flash_cleanup(c);
      break;
    case MTD_DATAFLASH:
    case MTD_UBIVOLUME:
      kfree(c->wbuf);
      c->wbuf = nullptr;
      break;
    case MTD_NORFLASH:
      if (!(c->mtd->flags & MTD_BIT_WRITEABLE))
        jffs2_nor_wbuf_flash_cleanup(c);
      break;
  }
}

int jffs2_flush_wbuf_pad(jffs2_sb_info *c) {
  if (!c->wbuf_pagesize)
    return 0;
  mutex_guard wbuf(&c->wbuf_sem);
  // A failed page leaves its moved nodes in the buffer: write them.
  int ret = __jffs2_flush_wbuf(c, PAD_NOACCOUNT);
  if (ret)
    ret = __jffs2_flush_wbuf(c, PAD_NOACCOUNT);
  return ret;
}

// Gets the buffered data of inode ino (0: of any inode) onto flash.
int jffs2_flush_wbuf_gc(jffs2_sb_info *c, u32 ino) {
  if (!c->wbuf_pagesize)
    return 0;
  mutex_guard alloc(&c->alloc_sem);
  if (inode_pending(c, ino))
    return jffs2_flush_wbuf_pad(c);
  return 0;
}

void jffs2_wbuf_cancel(jffs2_sb_info *c) {
  if (c->wbuf_pagesize)
    (void)cancel_delayed_work_sync(&c->wbuf_dwork);
}

int jffs2_flash_direct_write(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, const u8 *buf) {
  const int ret = mtd_write(c->mtd, ofs, len, retlen, buf);
  kvec vec{const_cast<u8 *>(buf), *retlen};
  const int sret = jffs2_sum_add_kvec(c, &vec, 1, static_cast<u32>(ofs));
  return sret ? sret : ret;
}

namespace {

int jffs2_flash_direct_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, s64 to, size_t *retlen) {
  if (!c->wbuf_pagesize) {
    const int ret = jffs2_sum_add_kvec(c, vecs, count, static_cast<u32>(to));
    if (ret)
      return ret;
  }
  return mtd_writev(c->mtd, vecs, count, to, retlen);
}

}  // namespace

int jffs2_flash_writev(jffs2_sb_info *c, const kvec *invecs, unsigned long count, s64 to, size_t *retlen, u32 ino) {
  if (!c->wbuf_pagesize)
    return jffs2_flash_direct_writev(c, invecs, count, to, retlen);
  mutex_guard wbuf(&c->wbuf_sem);
  u32 outvec_to = static_cast<u32>(to);
  const u32 page = c->wbuf_pagesize;
  int ret = 0;
  size_t donelen = 0;
  if (c->wbuf_ofs == 0xffffffff) {
    c->wbuf_ofs = outvec_to & ~(page - 1);
    c->wbuf_len = outvec_to & (page - 1);
    memset(c->wbuf, 0xff, page);
  }
  if (outvec_to / c->sector_size != c->wbuf_ofs / c->sector_size) {
    if (c->wbuf_len) {
      ret = __jffs2_flush_wbuf(c, PAD_NOACCOUNT);
      if (ret)
        goto out;
    }
    c->wbuf_ofs = outvec_to & ~(page - 1);
    c->wbuf_len = outvec_to & (page - 1);
  }
  if (outvec_to != c->wbuf_ofs + PAD(c->wbuf_len)) {
    printk(KERN_CRIT "%s(): Non-contiguous write to %08lx\n", "jffs2_flash_writev", static_cast<unsigned long>(outvec_to));
    if (c->wbuf_len)
      printk(KERN_CRIT "wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
    BUG();
  }
  if (c->wbuf_len != (outvec_to & (page - 1))) {
    c->wbuf_len = outvec_to & (page - 1);
    if (!c->wbuf_len) {
      c->wbuf_len = page;
      ret = __jffs2_flush_wbuf(c, NOPAD);
      if (ret)
        goto out;
    }
  }
  for (unsigned long invec = 0; invec < count; invec++) {
    const u8 *v = static_cast<const u8 *>(invecs[invec].iov_base);
    u32 vlen = static_cast<u32>(invecs[invec].iov_len);
    u32 wbuf_retlen = jffs2_fill_wbuf(c, v, vlen);
    if (c->wbuf_len == page) {
      ret = __jffs2_flush_wbuf(c, NOPAD);
      if (ret)
        goto out;
    }
    vlen -= wbuf_retlen;
    outvec_to += wbuf_retlen;
    donelen += wbuf_retlen;
    v += wbuf_retlen;
    if (vlen >= page) {
      const u32 whole = vlen & ~(page - 1);
      size_t wlen = 0;
      ret = mtd_write(c->mtd, outvec_to, whole, &wlen, v);
      if (ret || wlen != whole) {
        // Nothing more goes to this block: the same place is not written
        // twice.
        jffs2_block_refile(c, &c->blocks[outvec_to / c->sector_size], REFILE_ANYWAY);
        if (++c->write_failures > 1)
          jffs2_stop_writing(c);
        if (!ret) {
          *retlen = 0;
          return 0;
        }
        goto out;
      }
      c->write_failures = 0;
      vlen -= whole;
      outvec_to += whole;
      donelen += whole;
      v += whole;
      c->wbuf_ofs += whole;
    }
    wbuf_retlen = jffs2_fill_wbuf(c, v, vlen);
    if (c->wbuf_len == page) {
      ret = __jffs2_flush_wbuf(c, NOPAD);
      if (ret)
        goto out;
    }
    outvec_to += wbuf_retlen;
    donelen += wbuf_retlen;
  }
  *retlen = donelen;
  ret = jffs2_sum_add_kvec(c, invecs, count, static_cast<u32>(to));
  if (!ret && c->wbuf_len && ino) {
    jffs2_dirty_trigger(c);
    add_inodirty(c, ino);
  }
  return ret;

out:
  // Nothing of this node counts as written: a failed page was moved to a
  // new block without it, and the caller writes it again where the next
  // reservation puts it.
  *retlen = 0;
  return ret;
}

int jffs2_flash_write(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, const u8 *buf) {
  if (!c->wbuf_pagesize)
    return jffs2_flash_direct_write(c, ofs, len, retlen, buf);
  kvec vec{const_cast<u8 *>(buf), len};
  return jffs2_flash_writev(c, &vec, 1, ofs, retlen, 0);
}

}  // namespace zavik

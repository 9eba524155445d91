// The index part of a commit: the dirty znodes are listed children first,
// each is given its flash position (in the unused gaps of dirty index LEBs,
// rewritten at once, or in empty LEBs after the index head) while the TNC
// is held, and the index nodes placed in empty space are written later
// without it, exactly where the layout put them.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// Runs the index commit in two halves that share state in ubifs_info. The start half, under
// tnc_mutex, links the dirty znodes into a ring through cnext and advances layout_next past those
// it writes into gaps, so layout_next is left at the first znode that still has to be written. The
// end half starts from there and takes the mutex only for the final cleanup. write_index repeats
// the position arithmetic of layout_in_empty_space step by step, so the two must change together;
// any difference ends in -EINVAL. An end call does nothing when the start found no dirty znode.
void clear_zflag(ubifs_znode *z, int bit) { z->flags &= ~(1ul << bit); }
void set_zflag(ubifs_znode *z, int bit) { z->flags |= 1ul << bit; }

// Unaligned length of the node on flash. Callers store this value in branches but advance
// positions by it rounded up to 8.
int idx_len(const ubifs_info *c, const ubifs_znode *z) { return ubifs_idx_node_sz(z->child_cnt, c->key_len); }

// The slot that refers to the znode: the root has no parent, so its slot is c->zroot.
ubifs_zbranch *branch_of(ubifs_info *c, ubifs_znode *z) {
  return z->parent ? &z->parent->zbranch[z->iip] : &c->zroot;
}

// The znode after `z` on the commit list, or null after the last.
ubifs_znode *list_next(const ubifs_info *c, const ubifs_znode *z) { return z->cnext == c->cnext ? nullptr : z->cnext; }

// Builds the index node of `znode` at `idx`; every branch must have a flash
// position by now.
int make_idx_node(ubifs_info *c, u8 *buf, ubifs_znode *znode, int len) {
  // Clears the alignment tail too, so bytes left in the reused buffer do not follow the node to
  // flash.
  memset(buf, 0, ubifs_align(len, 8));
  ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(buf);
  idx->ch.node_type = UBIFS_IDX_NODE;
  idx->child_cnt = cpu_to_le16(static_cast<u16>(znode->child_cnt));
  idx->level = cpu_to_le16(static_cast<u16>(znode->level));
  for (int i = 0; i < znode->child_cnt; i++) {
    ubifs_branch *br = ubifs_idx_branch(idx, c->key_len, i);
    const ubifs_zbranch *zbr = &znode->zbranch[i];
    key_write(br->key, &zbr->key, false);
    br->lnum = cpu_to_le32(static_cast<u32>(zbr->lnum));
    br->offs = cpu_to_le32(static_cast<u32>(zbr->offs));
    br->len = cpu_to_le32(static_cast<u32>(zbr->len));
    // A zero lnum or len means the child has no position. Listing children before parents prevents
    // this, because place_znode fills the parent's branch before the parent itself is built.
    if (!zbr->lnum || !zbr->len) {
      ubifs_err(c, "bad ref in znode");
      ubifs_dump_znode(c, znode);
      if (znode->level && zbr->znode)
        ubifs_dump_znode(c, zbr->znode);
      return -EINVAL;
    }
  }
  ubifs_prepare_node(c, idx, len, 0);
  return 0;
}

// Gives `znode` its place and points its parent (or the root) there.
void place_znode(ubifs_info *c, ubifs_znode *znode, int lnum, int offs, int len) {
  znode->lnum = lnum;
  znode->offs = offs;
  znode->len = len;
  // Since the parent comes later on the list, the branch set here is what make_idx_node later
  // copies into the parent's node.
  ubifs_zbranch *zbr = branch_of(c, znode);
  zbr->lnum = lnum;
  zbr->offs = offs;
  zbr->len = len;
  // The index size counts aligned lengths, the space nodes really occupy: a node of 188 bytes adds
  // 192.
  c->calc_idx_sz += ubifs_align(len, 8);
  c->dirty_zn_cnt--;
}

// Searches the tree of old index positions, ordered by LEB number and then by offset within the
// LEB.
bool in_old_idx(const ubifs_info *c, int lnum, int offs) {
  const rb_node *p = c->old_idx.rb_node;
  while (p) {
    const ubifs_old_idx *o = rb_entry(p, ubifs_old_idx, rb);
    if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
      p = p->rb_left;
    else if (lnum > o->lnum || offs > o->offs)
      p = p->rb_right;
    else
      return true;
  }
  return false;
}

// Places znodes in the gap [start, end) of the LEB image in ileb_buf and
// pads what is left; returns the number placed.
int fill_gap(ubifs_info *c, int lnum, int start, int end, int *dirt) {
  // An empty gap leaves gap_buf_len untouched, which is why the caller presets it before the last
  // gap.
  if (start == end)
    return 0;
  u8 *buf = static_cast<u8 *>(c->ileb_buf);
  int pos = start, written = 0;
  while (c->layout_next) {
    ubifs_znode *znode = c->layout_next;
    int len = idx_len(c, znode);
    // The test is strict, so a node exactly as long as the space left is refused. Example: in the
    // gap 0 to 200, nodes of 92 bytes go to 0 and 96; 8 bytes then remain, which become padding
    // and dirt, and 2 is returned.
    if (len >= end - pos)
      break;
    int err = make_idx_node(c, buf + pos, znode, len);
    if (err)
      return err;
    // The old position stays protected until this commit ends: a later LEB
    // of this pass must not overwrite it.
    int rec = insert_old_idx_znode(c, znode);
    place_znode(c, znode, lnum, pos, len);
    ubifs_assert(c, znode_flag(znode, ZNODE_DIRTY));
    ubifs_assert(c, znode_flag(znode, ZNODE_COW));
    clear_zflag(znode, ZNODE_DIRTY);
    clear_zflag(znode, ZNODE_COW);
    if (rec)
      return rec;
    // pos stays a multiple of 8, as the gap bounds are, so a length below the remaining space
    // still fits once rounded up.
    pos += ubifs_align(len, 8);
    written++;
    c->layout_next = list_next(c, znode);
  }
  int pad;
  // The last gap is padded only to the next min I/O unit, leaving the rest of the LEB free. With a
  // unit of 512 and pos at 1096, gap_buf_len becomes 1536 and pad 440.
  if (end == c->leb_size) {
    c->gap_buf_len = ubifs_align(pos, c->min_io_size);
    pad = c->gap_buf_len - pos;
  } else {
    pad = end - pos;
  }
  ubifs_pad(c, buf + pos, pad);
  *dirt += pad;
  return written;
}

// Rewrites one dirty index LEB with znodes in its gaps; returns the number
// placed and records the LEB in *lnum_out.
int layout_leb_in_gaps(ubifs_info *c, int *lnum_out) {
  int lnum = ubifs_find_dirty_idx_leb(c);
  if (lnum < 0)
    return lnum;
  *lnum_out = lnum;
  // The scan reads the whole LEB into ileb_buf. Nodes still needed stay where they are in that
  // image while the gaps between them are overwritten.
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->ileb_buf, 0);
  c->gap_buf_len = 0;
  if (IS_ERR(sleb))
    return PTR_ERR<int>(sleb);
  int gap_start = 0, dirt = 0, written = 0, err = 0;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    if (snod->type != UBIFS_IDX_NODE) {
      err = -EINVAL;
      break;
    }
    const ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(snod->node);
    ubifs_key key;
    key_read(ubifs_idx_branch(idx, c->key_len, 0)->key, &key);
    int level = le16_to_cpu(idx->level);
    int in_use = is_idx_node_in_tnc(c, &key, level, lnum, snod->offs);
    if (in_use < 0) {
      err = in_use;
      break;
    }
    // A node gone from the TNC may still belong to the old index, and overwriting it would damage
    // that index before the new one is complete.
    if (!in_use && in_old_idx(c, lnum, snod->offs))
      in_use = 1;
    // A node nobody needs is skipped without moving gap_start, so it merges with its neighbours
    // into one larger gap.
    if (!in_use)
      continue;
    // Still needed, but only until the commit ends when its znode is dirty
    // or the old index holds it.
    if (in_use == 1)
      dirt += ubifs_align(snod->len, 8);
    int n = fill_gap(c, lnum, gap_start, snod->offs, &dirt);
    if (n < 0) {
      err = n;
      break;
    }
    written += n;
    gap_start = ubifs_align(snod->offs + snod->len, 8);
  }
  ubifs_scan_destroy(sleb);
  if (err)
    return err;
  // If the last needed node ends exactly at the LEB end, fill_gap returns early, and this value
  // makes the whole image count as used.
  c->gap_buf_len = c->leb_size;
  int n = fill_gap(c, lnum, gap_start, c->leb_size, &dirt);
  if (n < 0)
    return n;
  written += n;
  // With nothing placed the flash is left alone, and the properties are corrected only if they
  // claim the LEB is entirely free. The zero returned still makes the caller keep the LEB in
  // gap_lebs, so it is released later.
  if (!written) {
    ubifs_lprops lp;
    err = ubifs_read_one_lp(c, lnum, &lp);
    if (!err && lp.free == c->leb_size)
      err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_buf_len, dirt, 0, 0, 0);
    return err;
  }
  err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_buf_len, dirt, 0, 0, 0);
  if (!err)
    err = ubifs_leb_change(c, lnum, c->ileb_buf, c->gap_buf_len);
  return err ? err : written;
}

// Empty LEBs needed for `cnt` index nodes of the largest size after the
// index head.
int leb_cnt_for(const ubifs_info *c, int cnt) {
  // Example: with LEBs of 1000, nodes of at most 300 and the head at 500, one of 6 nodes fits
  // after the head; the other 5, at 3 per LEB, need 2 LEBs.
  cnt -= (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
  if (cnt < 0)
    cnt = 0;
  int per_leb = c->leb_size / c->max_idx_node_sz;
  return (cnt + per_leb - 1) / per_leb;
}

// Fills dirty index LEBs one at a time until the znodes left over fit after the index head and in
// the LEBs already reserved.
int layout_in_gaps(ubifs_info *c, int cnt) {
  // One slot more than there are index LEBs, for the -1 that ends the list.
  int max = c->lst.idx_lebs + 1;
  c->gap_lebs = static_cast<int *>(kmalloc_array(max, sizeof(int), GFP_NOFS));
  if (!c->gap_lebs)
    return -ENOMEM;
  int i = 0;
  while (i < max - 1) {
    int written = layout_leb_in_gaps(c, &c->gap_lebs[i]);
    if (written < 0) {
      if (written != -ENOSPC) {
        kfree(c->gap_lebs);
        c->gap_lebs = nullptr;
        return written;
      }
      // The index check forces this path at random, so running out is expected then and not worth
      // a warning.
      if (!dbg_is_chk_index(c)) {
        ubifs_warn(c, "out of space");
        ubifs_dump_lstats(&c->lst);
        ubifs_dump_lprops(c);
      }
      // Finding no further dirty LEB is not an error here. layout_in_empty_space decides, and
      // fails with -ENOSPC if the rest does not fit.
      break;
    }
    i++;
    cnt -= written;
    if (leb_cnt_for(c, cnt) <= c->idx_lebs_reserved_cnt)
      break;
  }
  c->gap_lebs[i] = -1;
  return 0;
}

// Places every znode still unplaced after the index head and in the
// reserved LEBs, as the write will put them.
int layout_in_empty_space(ubifs_info *c) {
  ubifs_znode *znode = c->layout_next;
  if (!znode)
    return 0;
  int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
  // The write buffer holds at least one node of the largest size, rounded up to whole min I/O
  // units.
  const int buf_len = ubifs_align(c->max_idx_node_sz, c->min_io_size);
  int used = 0, avail = buf_len;
  // If the first node does not fit behind the head, layout moves to a reserved LEB; write_index
  // makes the same test.
  if (buf_offs + idx_len(c, znode) > c->leb_size)
    lnum = -1;
  for (;;) {
    cond_resched();
    int len = idx_len(c, znode);
    if (lnum == -1) {
      if (c->idx_lebs_reserved_next >= c->idx_lebs_reserved_cnt) {
        ubifs_err(c, "out of space");
        return -ENOSPC;
      }
      lnum = c->idx_lebs_reserved[c->idx_lebs_reserved_next++];
      buf_offs = 0;
      used = 0;
      avail = buf_len;
    }
    place_znode(c, znode, lnum, buf_offs + used, len);
    ubifs_znode *next = list_next(c, znode);
    int next_len = next ? idx_len(c, next) : 0;
    int wlen = used + len;
    used += ubifs_align(len, 8);
    avail -= ubifs_align(len, 8);
    if (next && buf_offs + used + next_len <= c->leb_size && avail > 0) {
      znode = next;
      continue;
    }
    int blen;
    // A full buffer goes out whole when the next node stays in this LEB; otherwise only the units
    // reached are written. With buf_len 512 and nodes of 188 bytes, the third node starts at 384
    // and brings used to 576: 512 bytes go out and 64 carry over.
    if (avail <= 0 && next && buf_offs + used + next_len <= c->leb_size)
      blen = buf_len;
    else
      blen = ubifs_align(wlen, c->min_io_size);
    buf_offs += blen;
    if (!next) {
      int err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
      if (err)
        return err;
      break;
    }
    if (buf_offs + next_len > c->leb_size) {
      int err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
      if (err)
        return err;
      lnum = -1;
    }
    // What lies beyond the written part moves to the front of the buffer. used turns negative when
    // padding was written, and then nothing carries over.
    used -= blen;
    if (used < 0)
      used = 0;
    avail = buf_len - used;
    znode = next;
  }
  // Kept for write_index to compare with the head position it arrives at.
  c->new_ihead_lnum = lnum;
  c->new_ihead_offs = buf_offs;
  return 0;
}

// Descends through the first dirty child at each level, so the result has no dirty child in
// memory. A dirty znode must therefore have dirty ancestors, or the walk would miss it.
ubifs_znode *first_dirty(ubifs_znode *znode) {
  if (!znode)
    return nullptr;
  for (;;) {
    if (znode->level == 0)
      return znode_flag(znode, ZNODE_DIRTY) ? znode : nullptr;
    ubifs_znode *child = nullptr;
    for (int i = 0; i < znode->child_cnt && !child; i++) {
      ubifs_znode *z = znode->zbranch[i].znode;
      if (z && znode_flag(z, ZNODE_DIRTY))
        child = z;
    }
    if (!child)
      return znode_flag(znode, ZNODE_DIRTY) ? znode : nullptr;
    znode = child;
  }
}

// Takes the deepest first dirty znode under the next dirty sibling, or else the parent, whose
// children are then all listed. Null after the root ends the list.
ubifs_znode *next_dirty(ubifs_znode *znode) {
  ubifs_znode *parent = znode->parent;
  if (!parent)
    return nullptr;
  for (int i = znode->iip + 1; i < parent->child_cnt; i++) {
    ubifs_znode *z = parent->zbranch[i].znode;
    if (z && znode_flag(z, ZNODE_DIRTY))
      return first_dirty(z);
  }
  return parent;
}

// Lists the dirty znodes children first and marks them as being committed.
long list_dirty_znodes(ubifs_info *c) {
  c->cnext = first_dirty(c->zroot.znode);
  c->layout_next = c->cnext;
  if (!c->cnext)
    return 0;
  long cnt = 1;
  ubifs_znode *znode = c->cnext;
  for (;;) {
    ubifs_assert(c, !znode_flag(znode, ZNODE_COW));
    set_zflag(znode, ZNODE_COW);
    znode->first_key_changed = 0;
    ubifs_znode *next = next_dirty(znode);
    if (!next) {
      // The last znode points back to the first. list_next and free_obsolete_znodes rely on this
      // ring to find the end.
      znode->cnext = c->cnext;
      break;
    }
    znode->cnext = next;
    znode = next;
    cnt++;
  }
  ubifs_assert(c, cnt == c->dirty_zn_cnt);
  return cnt;
}

// Reserves for the worst case, every node at its largest size. On -ENOSPC the LEBs already
// obtained stay reserved, and layout_in_gaps counts on them.
int reserve_idx_lebs(ubifs_info *c, int cnt) {
  c->idx_lebs_reserved_cnt = 0;
  c->idx_lebs_reserved_next = 0;
  int need = leb_cnt_for(c, cnt);
  if (!need)
    return 0;
  c->idx_lebs_reserved = static_cast<int *>(kmalloc_array(need, sizeof(int), GFP_NOFS));
  if (!c->idx_lebs_reserved)
    return -ENOMEM;
  for (int i = 0; i < need; i++) {
    int lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0)
      return lnum;
    c->idx_lebs_reserved[c->idx_lebs_reserved_cnt++] = lnum;
  }
  // The index check also exercises the gaps now and then.
  if (dbg_is_chk_index(c) && !(prandom_u32() & 7))
    return -ENOSPC;
  return 0;
}

// Gives back the LEBs that layout did not reach. It continues after a failure and returns the
// first error, so one bad LEB does not keep the rest reserved.
int free_unused_idx_lebs(ubifs_info *c) {
  int err = 0;
  for (int i = c->idx_lebs_reserved_next; i < c->idx_lebs_reserved_cnt; i++) {
    int e = ubifs_change_one_lp(c, c->idx_lebs_reserved[i], LPROPS_NC, LPROPS_NC, 0,
                                LPROPS_INDEX | LPROPS_TAKEN, 0);
    if (!err)
      err = e;
  }
  return err;
}

void free_idx_lebs(ubifs_info *c) {
  (void)free_unused_idx_lebs(c);
  kfree(c->idx_lebs_reserved);
  c->idx_lebs_reserved = nullptr;
}

// Builds the nodes in commit_buf and writes them out in whole min I/O units, checking each
// position against the one layout stored in the znode.
int write_index(ubifs_info *c) {
  ubifs_znode *znode = c->layout_next;
  if (!znode)
    return 0;
  u8 *cbuf = static_cast<u8 *>(c->commit_buf);
  int lnum = c->ihead_lnum, buf_offs = c->ihead_offs, reserved = 0;
  const int buf_len = ubifs_align(c->max_idx_node_sz, c->min_io_size);
  int used = 0, avail = buf_len;
  if (buf_offs + idx_len(c, znode) > c->leb_size) {
    int err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
    if (err)
      return err;
    lnum = -1;
  }
  for (;;) {
    cond_resched();
    int len = idx_len(c, znode);
    if (lnum == -1) {
      // Counts from zero again, as layout did, so the reserved LEBs are used in the same order.
      lnum = c->idx_lebs_reserved[reserved++];
      buf_offs = 0;
      used = 0;
      avail = buf_len;
    }
    int err = make_idx_node(c, cbuf + used, znode, len);
    if (err)
      return err;
    if (lnum != znode->lnum || buf_offs + used != znode->offs || len != znode->len) {
      ubifs_err(c, "inconsistent znode posn");
      return -EINVAL;
    }
    ubifs_znode *next = list_next(c, znode);
    // A change from now on dirties the znode in place rather than copying
    // it; clearing DIRTY first makes it count as dirty before this counts it
    // clean.
    clear_zflag(znode, ZNODE_DIRTY);
    clear_zflag(znode, ZNODE_COW);
    int wlen = used + len;
    used += ubifs_align(len, 8);
    avail -= ubifs_align(len, 8);
    int next_len = next ? idx_len(c, next) : 0;
    int nxt_offs = buf_offs + used + next_len;
    int blen;
    if (next && nxt_offs <= c->leb_size) {
      if (avail > 0) {
        znode = next;
        continue;
      }
      blen = buf_len;
    } else {
      // Pads up to the min I/O unit. With a unit of 512 and wlen 188, padding starts at 192 and
      // covers 320 bytes.
      wlen = ubifs_align(wlen, 8);
      blen = ubifs_align(wlen, c->min_io_size);
      ubifs_pad(c, cbuf + wlen, blen - wlen);
    }
    err = ubifs_leb_write(c, lnum, cbuf, buf_offs, blen);
    if (err)
      return err;
    buf_offs += blen;
    if (!next)
      break;
    if (nxt_offs > c->leb_size) {
      err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
      if (err)
        return err;
      lnum = -1;
    }
    used -= blen;
    if (used < 0)
      used = 0;
    avail = buf_len - used;
    // Brings the unwritten tail of the last node to the front; its first part is already on flash
    // and the next write continues it.
    memmove(cbuf, cbuf + blen, used);
    znode = next;
  }
  if (lnum != c->new_ihead_lnum || buf_offs != c->new_ihead_offs) {
    ubifs_err(c, "inconsistent ihead");
    return -EINVAL;
  }
  c->ihead_lnum = lnum;
  c->ihead_offs = buf_offs;
  return 0;
}

// The gap LEBs were rewritten during layout, so only their taken flag remains to be cleared. It
// was held until now to keep them from being picked again.
int return_gap_lebs(ubifs_info *c) {
  if (!c->gap_lebs)
    return 0;
  for (int *p = c->gap_lebs; *p != -1; p++) {
    int err = ubifs_change_one_lp(c, *p, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    if (err)
      return err;
  }
  kfree(c->gap_lebs);
  c->gap_lebs = nullptr;
  return 0;
}

void free_obsolete_znodes(ubifs_info *c) {
  ubifs_znode *first = c->cnext, *next = first;
  do {
    ubifs_znode *znode = next;
    // Read before the znode may be freed, as the ring runs through obsolete znodes too.
    next = znode->cnext;
    if (znode_flag(znode, ZNODE_OBSOLETE)) {
      kfree(znode);
    } else {
      znode->cnext = nullptr;
      c->clean_zn_cnt++;
      ubifs_clean_zn_cnt++;
    }
  } while (next != first);
}

}  // namespace

int ubifs_tnc_start_commit(ubifs_info *c, ubifs_zbranch *zroot) {
  mutex_guard tnc(&c->tnc_mutex);
  int err = dbg_check_tnc(c, 1);
  if (err)
    return err;
  long cnt = list_dirty_znodes(c);
  if (cnt) {
    err = reserve_idx_lebs(c, static_cast<int>(cnt));
    // -ENOSPC is not final: it selects the gap method, and whatever the gaps cannot hold still
    // goes to empty space below.
    if (err && err != -ENOSPC)
      goto out_free;
    if (err == -ENOSPC) {
      err = layout_in_gaps(c, static_cast<int>(cnt));
      if (err)
        goto out_free;
    }
    err = layout_in_empty_space(c);
    if (err)
      goto out_free;
    ubifs_assert(c, c->dirty_zn_cnt == 0);
    err = free_unused_idx_lebs(c);
    if (err)
      goto out;
  }
  // Layout in gaps consults these old positions, so they can be dropped only after it has
  // finished.
  destroy_old_idx(c);
  *zroot = c->zroot;
  err = ubifs_save_dirty_idx_lnums(c);
  if (err)
    goto out;
  ubifs_assert(c, c->min_idx_lebs == ubifs_calc_min_idx_lebs(c));
  // The sizes already describe the new index, although its nodes in empty space are not yet
  // written.
  c->old_idx_sz = c->calc_idx_sz;
  c->uncommitted_idx = 0;
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  return 0;

out_free:
  free_idx_lebs(c);
out:
  return err;
}

int ubifs_tnc_end_commit(ubifs_info *c) {
  if (!c->cnext)
    return 0;
  int err = return_gap_lebs(c);
  if (err)
    return err;
  err = write_index(c);
  if (err)
    return err;
  mutex_guard tnc(&c->tnc_mutex);
  free_obsolete_znodes(c);
  c->cnext = nullptr;
  c->layout_next = nullptr;
  kfree(c->idx_lebs_reserved);
  c->idx_lebs_reserved = nullptr;
  return 0;
}

}  // namespace zavik

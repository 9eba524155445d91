// The LEB properties tree's part of a commit: the dirty nodes, the ltab and
// the lsave table are planned into free LPT space while the file system is
// held, written exactly there afterwards, and LPT LEBs left all obsolete are
// unmapped; the big model also collects LPT LEBs when free space runs low.
#include <zavik/crc16.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/err.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/sort.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// The bit argument is a bit number, so DIRTY_CNODE and its fellows are shifted into place (bit 2
// tests the value 4), unlike LTAB_DIRTY and LSAVE_DIRTY, which are used directly as masks.
bool cflag(const ubifs_cnode *cn, int bit) { return cn->flags >> bit & 1; }
void set_cflag(ubifs_cnode *cn, int bit) { cn->flags |= 1ul << bit; }
void clear_cflag(ubifs_cnode *cn, int bit) { cn->flags &= ~(1ul << bit); }
// Sets the bit; returns whether it was set already.
bool test_and_set_cflag(ubifs_cnode *cn, int bit) {
  bool was = cflag(cn, bit);
  set_cflag(cn, bit);
  return was;
}

// ltab is indexed from the first LPT LEB, so lnum must lie within the LPT area: with lpt_first 10,
// LEB 12 is entry 2.
ubifs_lpt_lprops &ltab_of(ubifs_info *c, int lnum) { return c->ltab[lnum - c->lpt_first]; }

// Whether the free LPT space (the rest of the head LEB and every LEB that
// is free or all obsolete) is down to twice the tree's size.
bool need_write_all(ubifs_info *c) {
  s64 free = 0;
  for (int i = 0; i < c->lpt_lebs; i++) {
    const ubifs_lpt_lprops &l = c->ltab[i];
    // The head LEB is tested first because only its tail can still be written; obsolete nodes in
    // front of nhead_offs do not count.
    if (i + c->lpt_first == c->nhead_lnum)
      free += c->leb_size - c->nhead_offs;
    else if (l.free == c->leb_size || l.free + l.dirty == c->leb_size)
      free += c->leb_size;
  }
  // With leb_size 16384, lpt_sz 20000 and the head at offset 4096, the head gives 12288 and one
  // free LEB raises that to 28672, which is short of 40000; a second free LEB gives 45056 and the
  // answer turns false.
  return free <= 2 * c->lpt_sz;
}

// LPT LEBs whose contents are all obsolete count as free from now on, but
// are unmapped only after the commit.
void lpt_tgc_start(ubifs_info *c) {
  for (int i = 0; i < c->lpt_lebs; i++) {
    ubifs_lpt_lprops &l = c->ltab[i];
    // The head LEB is still being appended to, so it must not be unmapped even when all its nodes
    // are obsolete.
    if (i + c->lpt_first == c->nhead_lnum)
      continue;
    // Requiring some dirt leaves out LEBs that are already wholly free and have nothing to unmap.
    if (l.dirty > 0 && l.free + l.dirty == c->leb_size) {
      l.tgc = 1;
      l.free = c->leb_size;
      l.dirty = 0;
    }
  }
}

int lpt_tgc_end(ubifs_info *c) {
  for (int i = 0; i < c->lpt_lebs; i++) {
    if (!c->ltab[i].tgc)
      continue;
    // An error leaves tgc set on this LEB and on the marked ones after it, so alloc_lpt_leb keeps
    // passing them over.
    int err = ubifs_leb_unmap(c, i + c->lpt_first);
    if (err)
      return err;
    c->ltab[i].tgc = 0;
  }
  return 0;
}

// The next wholly free LPT LEB after *lnum (round the area), marked as
// chosen by this commit.
int alloc_lpt_leb(ubifs_info *c, int *lnum) {
  // The search begins one past the current LEB and wraps: with lpt_first 10 and 6 LEBs, *lnum 15
  // gives n = 6, and 6 % 6 starts at LEB 10. The current LEB itself comes last.
  int n = *lnum - c->lpt_first + 1;
  for (int k = 0; k < c->lpt_lebs; k++) {
    int i = (n + k) % c->lpt_lebs;
    ubifs_lpt_lprops &l = c->ltab[i];
    // A tgc LEB looks free in the ltab but is still to be unmapped after the commit, which would
    // wipe nodes placed there now, and its old nodes may belong to the last committed tree.
    if (l.tgc || l.cmt || l.free != c->leb_size)
      continue;
    // The mark keeps this plan from taking the LEB twice and is the trail that realloc_lpt_leb
    // follows when writing.
    l.cmt = 1;
    *lnum = i + c->lpt_first;
    return 0;
  }
  return -ENOSPC;
}

// The same choice again, in the same order, when writing.
int realloc_lpt_leb(ubifs_info *c, int *lnum) {
  int n = *lnum - c->lpt_first + 1;
  for (int k = 0; k < c->lpt_lebs; k++) {
    int i = (n + k) % c->lpt_lebs;
    // Starting from the same head and going round the same way meets the marked LEBs in the order
    // the plan took them. Each mark is used up here, so running out means that the write needed
    // more LEBs than the plan.
    if (c->ltab[i].cmt) {
      c->ltab[i].cmt = 0;
      *lnum = i + c->lpt_first;
      return 0;
    }
  }
  return -ENOSPC;
}

// The free count is replaced but the dirt is added, because the LEB may already hold obsolete
// nodes: 600 bytes of dirt plus 84 bytes of padding become 684.
void upd_ltab(ubifs_info *c, int lnum, int free, int dirty) {
  ubifs_lpt_lprops &l = ltab_of(c, lnum);
  l.free = free;
  l.dirty += dirty;
}

// Marks a node and its ancestors dirty, counting their flash copies as dirt.
void dirty_nnode_path(ubifs_info *c, ubifs_nnode *nnode) {
  // The climb stops at the first ancestor already dirty, which relies on the rule that a dirty
  // node's ancestors are dirty too. first_dirty_cnode needs the same rule, since it finds dirty
  // nodes only by descending through dirty ones.
  while (nnode && !test_and_set_cflag(&nnode->cn, DIRTY_CNODE)) {
    c->dirty_nn_cnt++;
    ubifs_add_nnode_dirt(c, nnode);
    nnode = nnode->cn.parent;
  }
}

void dirty_pnode_path(ubifs_info *c, ubifs_pnode *pnode) {
  if (test_and_set_cflag(&pnode->cn, DIRTY_CNODE))
    return;
  c->dirty_pn_cnt++;
  // The parent's branch still names the old flash copy at this point. The dirt has to be charged
  // before layout_cnodes overwrites that position.
  ubifs_add_lpt_dirt(c, pnode->cn.parent->nbranch[pnode->cn.iip].lnum, c->pnode_sz);
  dirty_nnode_path(c, pnode->cn.parent);
}

// The root may not have been read yet, so anything that walks down from nroot calls this first.
int read_root(ubifs_info *c) { return c->nroot ? 0 : ubifs_read_nnode(c, nullptr, 0); }

// Loads and dirties every pnode below `nnode` that was ever written.
int dirty_subtree(ubifs_info *c, ubifs_nnode *nnode) {
  for (int iip = 0; iip < UBIFS_LPT_FANOUT; iip++) {
    if (!nnode->nbranch[iip].lnum)
      continue;
    // Children of a level 1 nnode are pnodes; higher up they are nnodes, and the recursion goes as
    // deep as the tree is high.
    if (nnode->cn.level == 1) {
      ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, iip);
      if (IS_ERR(pnode))
        return PTR_ERR<int>(pnode);
      dirty_pnode_path(c, pnode);
    } else {
      ubifs_nnode *child = ubifs_get_nnode(c, nnode, iip);
      if (IS_ERR(child))
        return PTR_ERR<int>(child);
      int err = dirty_subtree(c, child);
      if (err)
        return err;
    }
    cond_resched();
  }
  return 0;
}

int make_tree_dirty(ubifs_info *c) {
  int err = read_root(c);
  return err ? err : dirty_subtree(c, c->nroot);
}

void populate_lsave(ubifs_info *c) {
  // The flag makes sure that the old lsave copy is charged as dirt once only, even if LPT GC has
  // already charged it.
  if (!(c->lpt_drty_flgs & LSAVE_DIRTY)) {
    c->lpt_drty_flgs |= LSAVE_DIRTY;
    ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
  }
  // The general check stores the same LEBs at random places now and then.
  bool scatter = dbg_is_chk_gen(c) && !(prandom_u32() & 3);
  int cnt = 0;
  // In the ordered case LEBs offered after the table is full are dropped, so the lists and heaps
  // visited first take precedence. In the scattered case a later LEB may overwrite an earlier one.
  auto add = [&](int lnum) {
    if (scatter)
      c->lsave[prandom_u32() % c->lsave_cnt] = lnum;
    else if (cnt < c->lsave_cnt)
      c->lsave[cnt++] = lnum;
  };
  if (scatter)
    for (int i = 0; i < c->lsave_cnt; i++)
      c->lsave[i] = c->main_first;
  ubifs_lprops *lp;
  list_head *lists[] = {&c->empty_list, &c->freeable_list, &c->frdi_idx_list};
  for (list_head *l : lists)
    list_for_each_entry(lp, l, list) add(lp->lnum);
  const int cats[] = {LPROPS_DIRTY_IDX, LPROPS_DIRTY, LPROPS_FREE};
  for (int cat : cats) {
    // The heap array has no slot for category 0, hence the shift by one.
    const ubifs_lpt_heap &h = c->lpt_heap[cat - 1];
    for (int i = 0; i < h.cnt; i++)
      add(h.arr[i]->lnum);
  }
  // Unused slots are filled with main_first so that each entry holds a real main area LEB number.
  if (!scatter)
    while (cnt < c->lsave_cnt)
      c->lsave[cnt++] = c->main_first;
}

ubifs_cnode *first_dirty_cnode(ubifs_nnode *nnode) {
  // Goes down through the first dirty child at each level and ends at a pnode, or at an nnode with
  // no dirty child in memory.
  for (;;) {
    ubifs_cnode *next = nullptr;
    for (auto &br : nnode->nbranch)
      if (br.cnode && cflag(br.cnode, DIRTY_CNODE)) {
        next = br.cnode;
        break;
      }
    if (!next)
      return &nnode->cn;
    if (next->level == 0)
      return next;
    nnode = reinterpret_cast<ubifs_nnode *>(next);
  }
}

ubifs_cnode *next_dirty_cnode(ubifs_cnode *cnode) {
  ubifs_nnode *nnode = cnode->parent;
  if (!nnode)
    return nullptr;
  // Later siblings come before the parent. If a root has dirty children in slots 0 and 2, the
  // order is slot 0's subtree, slot 2's subtree, then the root, after which the missing parent
  // ends the walk.
  for (int i = cnode->iip + 1; i < UBIFS_LPT_FANOUT; i++) {
    ubifs_cnode *cn = nnode->nbranch[i].cnode;
    if (cn && cflag(cn, DIRTY_CNODE))
      return cn->level == 0 ? cn : first_dirty_cnode(reinterpret_cast<ubifs_nnode *>(cn));
  }
  return &nnode->cn;
}

// Lists the dirty nodes children first and marks them as being committed.
int list_dirty_cnodes(ubifs_info *c) {
  // Dirt always reaches the root through dirty_nnode_path, so a clean root means there is nothing
  // to list.
  if (!c->nroot || !cflag(&c->nroot->cn, DIRTY_CNODE))
    return 0;
  c->lpt_cnext = first_dirty_cnode(c->nroot);
  ubifs_cnode *cnode = c->lpt_cnext;
  int cnt = 1;
  for (;;) {
    // A node still marked here would belong to an unfinished commit, whose list runs through the
    // same cnext field.
    ubifs_assert(c, !cflag(cnode, COW_CNODE));
    set_cflag(cnode, COW_CNODE);
    ubifs_cnode *next = next_dirty_cnode(cnode);
    if (!next) {
      // The last node points back to the first, making a ring; that is why the users of lpt_cnext
      // loop until they meet the starting node again.
      cnode->cnext = c->lpt_cnext;
      break;
    }
    cnode->cnext = next;
    cnode = next;
    cnt++;
  }
  // A mismatch means that a dirty node could not be reached from the root or that a counter went
  // wrong.
  ubifs_assert(c, cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
  return cnt;
}

int cnode_len(const ubifs_info *c, const ubifs_cnode *cn) { return cn->level ? c->nnode_sz : c->pnode_sz; }

// A node's flash position is kept in its parent's branch, or in lpt_lnum and lpt_offs for the
// root. The old position is lost here, so its dirt must have been counted before.
void set_cnode_pos(ubifs_info *c, ubifs_cnode *cn, int lnum, int offs) {
  if (cn->parent) {
    cn->parent->nbranch[cn->iip].lnum = lnum;
    cn->parent->nbranch[cn->iip].offs = offs;
  } else {
    c->lpt_lnum = lnum;
    c->lpt_offs = offs;
  }
}

// The plan and the write walk the same rules: the lsave table and the ltab
// go first where they fit, nodes follow in list order, a node that does not
// fit closes the LEB and starts the next chosen one, where a table still
// pending goes first.
struct lpt_cursor {
  ubifs_info *c;
  int lnum, offs;
  // done_lsave starts out true in the small model, which has no lsave table to place.
  bool done_lsave, done_ltab;
};

void report_no_space(ubifs_info *c, const char *what, const lpt_cursor &w, int len) {
  ubifs_err(c, "LPT out of space%s at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, w.lnum, w.offs,
            len, w.done_ltab, w.done_lsave);
  ubifs_dump_lpt_info(c);
  ubifs_dump_lpt_lebs(c);
  dump_stack();
}

// Closes the current LEB in the plan and takes a new one.
int plan_next_leb(lpt_cursor *w) {
  ubifs_info *c = w->c;
  // The rest of the last I/O unit becomes padding and counts as dirt, and whole units after it
  // stay free. With leb_size 16384, a 2048-byte unit and offs 16300, alen is 16384, so free is 0
  // and 84 bytes of dirt are added.
  int alen = ubifs_align(w->offs, c->min_io_size);
  // This must come before alloc_lpt_leb: a LEB that was filled from offset 0 would otherwise still
  // be listed as wholly free.
  upd_ltab(c, w->lnum, c->leb_size - alen, alen - w->offs);
  dbg_chk_lpt_sz(c, 2, c->leb_size - w->offs);
  int err = alloc_lpt_leb(c, &w->lnum);
  if (err)
    return err;
  w->offs = 0;
  return 0;
}

// The caller has made sure that the table fits at the cursor. The in-memory position changes now,
// before the table is on flash, so the old copy must already have been charged as dirt.
void plan_lsave(lpt_cursor *w) {
  w->done_lsave = true;
  w->c->lsave_lnum = w->lnum;
  w->c->lsave_offs = w->offs;
  w->offs += w->c->lsave_sz;
  dbg_chk_lpt_sz(w->c, 1, w->c->lsave_sz);
}

void plan_ltab(lpt_cursor *w) {
  w->done_ltab = true;
  w->c->ltab_lnum = w->lnum;
  w->c->ltab_offs = w->offs;
  w->offs += w->c->ltab_sz;
  dbg_chk_lpt_sz(w->c, 1, w->c->ltab_sz);
}

int layout_cnodes(ubifs_info *c) {
  // Planning starts at the current head, exactly where write_cnodes starts; nhead_lnum and
  // nhead_offs are left alone until the write has succeeded.
  lpt_cursor w{c, c->nhead_lnum, c->nhead_offs, !c->big_lpt, false};
  int len = 0, err = dbg_chk_lpt_sz(c, 0, 0);
  if (err)
    return err;
  if (!w.done_lsave && w.offs + c->lsave_sz <= c->leb_size)
    plan_lsave(&w);
  if (w.offs + c->ltab_sz <= c->leb_size)
    plan_ltab(&w);
  ubifs_cnode *cnode = c->lpt_cnext;
  do {
    // len also serves the error report, so it is set before each attempt to find room.
    len = cnode_len(c, cnode);
    if (cnode->level)
      c->dirty_nn_cnt--;
    else
      c->dirty_pn_cnt--;
    // A table put into the new LEB uses up room, so the node's fit is tested again by continuing.
    // Once no table is pending the node goes to the start of the empty LEB. If the node fits right
    // after the lsave table, the ltab waits for a later LEB or for the end.
    while (w.offs + len > c->leb_size) {
      err = plan_next_leb(&w);
      if (err)
        goto no_space;
      if (!w.done_lsave) {
        plan_lsave(&w);
        continue;
      }
      if (!w.done_ltab) {
        plan_ltab(&w);
        continue;
      }
      break;
    }
    // Every position is settled before anything is written, so a parent packed later already holds
    // its children's new places.
    set_cnode_pos(c, cnode, w.lnum, w.offs);
    w.offs += len;
    dbg_chk_lpt_sz(c, 1, len);
    cnode = cnode->cnext;
  } while (cnode != c->lpt_cnext);
  // Tables still pending after the last node go at the end, in the same order as before: lsave,
  // then ltab.
  if (!w.done_lsave) {
    len = c->lsave_sz;
    if (w.offs + len > c->leb_size && (err = plan_next_leb(&w)))
      goto no_space;
    plan_lsave(&w);
  }
  if (!w.done_ltab) {
    len = c->ltab_sz;
    if (w.offs + len > c->leb_size && (err = plan_next_leb(&w)))
      goto no_space;
    plan_ltab(&w);
  }
  {
    // The extra block keeps alen out of scope at no_space; C++ does not let a goto jump past an
    // initialised variable into its scope.
    int alen = ubifs_align(w.offs, c->min_io_size);
    // With leb_size 16384, a 2048-byte unit and w.offs 12000, alen is 12288: the last LEB keeps
    // 4096 bytes free and gains 288 bytes of dirt.
    upd_ltab(c, w.lnum, c->leb_size - alen, alen - w.offs);
    dbg_chk_lpt_sz(c, 4, alen - w.offs);
    return dbg_chk_lpt_sz(c, 3, alen);
  }
no_space:
  report_no_space(c, "", w, len);
  return err;
}

void pack_cnode(ubifs_info *c, u8 *buf, const ubifs_cnode *cn) {
  if (cn->level) {
    const auto *nn = reinterpret_cast<const ubifs_nnode *>(cn);
    int lnum[UBIFS_LPT_FANOUT], offs[UBIFS_LPT_FANOUT];
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
      lnum[i] = nn->nbranch[i].lnum;
      offs[i] = nn->nbranch[i].offs;
    }
    ubifs_pack_nnode(c, buf, cn->num, lnum, offs);
  } else {
    const auto *pn = reinterpret_cast<const ubifs_pnode *>(cn);
    // Of the LEB properties only the free and dirty counts and the index flag go to flash; the
    // other flags are not packed.
    ubifs_pnode_leb lebs[UBIFS_LPT_FANOUT];
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
      lebs[i] = {pn->lprops[i].free, pn->lprops[i].dirty, (pn->lprops[i].flags & LPROPS_INDEX) != 0};
    ubifs_pack_pnode(c, buf, cn->num, lebs);
  }
}

// The writer: packs into lpt_buf at the LEB offset and writes each LEB's new
// part, padded with 0xFF to the I/O unit.
struct lpt_writer {
  lpt_cursor w;
  // Start of the part of lpt_buf not yet on flash. It is either nhead_offs or 0, both multiples of
  // the I/O unit.
  int from;

  int flush() {
    ubifs_info *c = w.c;
    int wlen = w.offs - from;
    if (!wlen)
      return 0;
    // As from is aligned, rounding up the length also rounds up the end. With from 2048, offs 5000
    // and a 2048-byte unit, wlen is 2952, alen is 4096 and 1144 bytes of 0xFF end the write at
    // 6144.
    int alen = ubifs_align(wlen, c->min_io_size);
    memset(c->lpt_buf + w.offs, 0xFF, alen - wlen);
    return ubifs_leb_write(c, w.lnum, c->lpt_buf + from, from, alen);
  }
  // Writes out this LEB and moves to the next one the plan chose.
  int next_leb(int len) {
    ubifs_info *c = w.c;
    // The finished LEB has to reach flash before the cursor moves, since the next LEB is packed
    // into the same buffer from offset 0.
    int err = flush();
    if (err)
      return err;
    dbg_chk_lpt_sz(c, 2, c->leb_size - w.offs);
    err = realloc_lpt_leb(c, &w.lnum);
    if (err) {
      report_no_space(c, " mismatch", w, len);
      return err;
    }
    w.offs = from = 0;
    // Whatever the chosen LEB still held is dropped, so that writing can start at offset 0.
    return ubifs_leb_unmap(c, w.lnum);
  }
  void put_lsave() {
    ubifs_pack_lsave(w.c, w.c->lpt_buf + w.offs, w.c->lsave);
    w.offs += w.c->lsave_sz;
    dbg_chk_lpt_sz(w.c, 1, w.c->lsave_sz);
    w.done_lsave = true;
  }
  void put_ltab() {
    // Packs the copy taken when the plan was finished, not the live ltab, which may have changed
    // since then.
    ubifs_pack_ltab(w.c, w.c->lpt_buf + w.offs, w.c->ltab_cmt);
    w.offs += w.c->ltab_sz;
    dbg_chk_lpt_sz(w.c, 1, w.c->ltab_sz);
    w.done_ltab = true;
  }
};

int write_cnodes(ubifs_info *c) {
  ubifs_cnode *cnode = c->lpt_cnext;
  // An empty list means that the start of the commit found no dirty pnodes, so the head stays
  // where it is.
  if (!cnode)
    return 0;
  // Starting from at nhead_offs keeps flush from touching what earlier commits wrote in the head
  // LEB; that part of lpt_buf is not filled in.
  lpt_writer wr{{c, c->nhead_lnum, c->nhead_offs, !c->big_lpt, false}, c->nhead_offs};
  // The last argument of 1 keeps the plan's total, against which this write is compared at the
  // end.
  int err = dbg_chk_lpt_sz(c, 0, 1);
  if (err)
    return err;
  // A head at offset 0 has nothing in it worth keeping; later LEBs get the same unmapping in
  // next_leb.
  if (!wr.w.offs && (err = ubifs_leb_unmap(c, wr.w.lnum)))
    return err;
  if (!wr.w.done_lsave && wr.w.offs + c->lsave_sz <= c->leb_size)
    wr.put_lsave();
  if (wr.w.offs + c->ltab_sz <= c->leb_size)
    wr.put_ltab();
  do {
    int len = cnode_len(c, cnode);
    // This loop has to make the same choices as the one in layout_cnodes. Any difference would put
    // nodes at places other than those recorded in their parents.
    while (wr.w.offs + len > c->leb_size) {
      err = wr.next_leb(len);
      if (err)
        return err;
      if (!wr.w.done_lsave) {
        wr.put_lsave();
        continue;
      }
      if (!wr.w.done_ltab) {
        wr.put_ltab();
        continue;
      }
      break;
    }
    pack_cnode(c, c->lpt_buf + wr.w.offs, cnode);
    // A change racing with this write sees the node either still being
    // committed (and copies it) or already clean.
    clear_cflag(cnode, DIRTY_CNODE);
    clear_cflag(cnode, COW_CNODE);
    wr.w.offs += len;
    dbg_chk_lpt_sz(c, 1, len);
    cnode = cnode->cnext;
  } while (cnode != c->lpt_cnext);
  if (!wr.w.done_lsave) {
    if (wr.w.offs + c->lsave_sz > c->leb_size && (err = wr.next_leb(c->lsave_sz)))
      return err;
    wr.put_lsave();
  }
  if (!wr.w.done_ltab) {
    if (wr.w.offs + c->ltab_sz > c->leb_size && (err = wr.next_leb(c->ltab_sz)))
      return err;
    wr.put_ltab();
  }
  err = wr.flush();
  if (err)
    return err;
  {
    int wlen = wr.w.offs - wr.from;
    dbg_chk_lpt_sz(c, 4, ubifs_align(wlen, c->min_io_size) - wlen);
  }
  // The check measures the space used from the old nhead_offs, so it has to run before the head is
  // moved.
  err = dbg_chk_lpt_sz(c, 3, ubifs_align(wr.w.offs, c->min_io_size));
  if (err)
    return err;
  // The head moves only after everything is written. It is rounded up to an I/O unit, as the next
  // commit must start on one.
  c->nhead_lnum = wr.w.lnum;
  c->nhead_offs = ubifs_align(wr.w.offs, c->min_io_size);
  return 0;
}

void free_obsolete_cnodes(ubifs_info *c) {
  ubifs_cnode *first = c->lpt_cnext, *next = first;
  if (!first)
    return;
  do {
    ubifs_cnode *cn = next;
    // The link is read before the node may be freed. The loop end compares only the address of the
    // first node and does not look into it.
    next = cn->cnext;
    if (cflag(cn, OBSOLETE_CNODE))
      kfree(cn);
    else
      cn->cnext = nullptr;
  } while (next != first);
  c->lpt_cnext = nullptr;
}

// Reading LPT LEBs: the type and size of the node at a position.
int node_type_at(const ubifs_info *c, const u8 *buf, int *num) {
  // Each node starts with its CRC, followed by packed bit fields. p and pos carry the bit position
  // on, so the type must be unpacked before the number.
  const u8 *p = buf + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int type = static_cast<int>(ubifs_unpack_bits(&p, &pos, UBIFS_LPT_TYPE_BITS));
  *num = c->big_lpt ? static_cast<int>(ubifs_unpack_bits(&p, &pos, c->pcnt_bits)) : 0;
  return type;
}

int node_len_of(const ubifs_info *c, int type) {
  switch (type) {
    case UBIFS_LPT_PNODE: return c->pnode_sz;
    case UBIFS_LPT_NNODE: return c->nnode_sz;
    case UBIFS_LPT_LTAB: return c->ltab_sz;
    case UBIFS_LPT_LSAVE: return c->lsave_sz;
    // The zero length makes node_at reject a type it does not know.
    default: return 0;
  }
}

// The length of the node at buf when a valid one starts there, else 0.
int node_at(const ubifs_info *c, const u8 *buf, int len) {
  // The type (and in the big model the node number) must lie inside the LEB.
  int head_bits = UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0);
  // Bits are rounded up to whole bytes: 11 bits need (11 + 7) / 8 = 2 bytes after the CRC.
  if (len < UBIFS_LPT_CRC_BYTES + (head_bits + 7) / 8)
    return 0;
  int num;
  int nlen = node_len_of(c, node_type_at(c, buf, &num));
  // The length has to be checked before the CRC is computed, which would otherwise read past the
  // end of the LEB.
  if (!nlen || nlen > len)
    return 0;
  // The CRC is stored low byte first: bytes 0x34 0x12 make 0x1234. It covers the node after the
  // CRC field itself.
  u16 crc = static_cast<u16>(buf[0] | buf[1] << 8);
  return crc == crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, nlen - UBIFS_LPT_CRC_BYTES) ? nlen : 0;
}

// Bytes to the next I/O-unit boundary at offset `offs`; 0 means the rest is
// free.
int pad_len_at(const ubifs_info *c, int offs) {
  if (c->min_io_size == 1)
    return 0;
  // With a 2048-byte unit, offset 5000 gives 1144. Offset 4096 gives 0, and since padding ends at
  // the next boundary, finding no node there means that nothing follows.
  return ubifs_align(offs, c->min_io_size) - offs;
}

ubifs_nnode *nnode_by_num(ubifs_info *c, int num) {
  int err = read_root(c);
  if (err)
    return static_cast<ubifs_nnode *>(ERR_PTR(err));
  ubifs_nnode *nnode = c->nroot;
  // The root has number 1, and the lowest two bits name the branch to take first. Number 27
  // (binary 1 10 11) takes branch 3 of the root, then branch 2, and stops when 1 is left.
  while (num > 1) {
    nnode = ubifs_get_nnode(c, nnode, num & 3);
    if (IS_ERR(nnode))
      return nnode;
    num >>= 2;
  }
  return nnode;
}

ubifs_pnode *pnode_by_num(ubifs_info *c, int num) {
  int err = read_root(c);
  if (err)
    return static_cast<ubifs_pnode *>(ERR_PTR(err));
  // Two bits are added below the number so that the shift can be taken directly from the level. In
  // a tree of height 2, pnode 6 gives i = 24: 24 >> 4 & 3 picks branch 1 of the root, then 24 >> 2
  // & 3 picks branch 2.
  int i = num << 2;
  ubifs_nnode *nnode = c->nroot;
  for (int h = 1; h < c->lpt_hght; h++) {
    nnode = ubifs_get_nnode(c, nnode, i >> (2 * nnode->cn.level) & 3);
    if (IS_ERR(nnode))
      return ERR_CAST<ubifs_pnode>(nnode);
  }
  return ubifs_get_pnode(c, nnode, i >> (2 * nnode->cn.level) & 3);
}

// Dirties the in-memory node whose current flash copy is at lnum:offs, so
// the next commit moves it elsewhere.
int make_node_dirty(ubifs_info *c, int type, int num, int lnum, int offs) {
  switch (type) {
    case UBIFS_LPT_NNODE: {
      ubifs_nnode *nnode = nnode_by_num(c, num);
      if (IS_ERR(nnode))
        return PTR_ERR<int>(nnode);
      const ubifs_nnode *parent = nnode->cn.parent;
      int l = parent ? parent->nbranch[nnode->cn.iip].lnum : c->lpt_lnum;
      int o = parent ? parent->nbranch[nnode->cn.iip].offs : c->lpt_offs;
      // The LEB may hold several generations of the same node. Only the copy the tree points to
      // has to be moved; older ones are counted as dirt already.
      if (l == lnum && o == offs)
        dirty_nnode_path(c, nnode);
      return 0;
    }
    case UBIFS_LPT_PNODE: {
      ubifs_pnode *pnode = pnode_by_num(c, num);
      if (IS_ERR(pnode))
        return PTR_ERR<int>(pnode);
      const ubifs_nbranch &br = pnode->cn.parent->nbranch[pnode->cn.iip];
      if (br.lnum == lnum && br.offs == offs)
        dirty_pnode_path(c, pnode);
      return 0;
    }
    case UBIFS_LPT_LTAB:
      // The flag test prevents a second charge when the ltab's current copy has already been
      // marked dirty.
      if (c->ltab_lnum == lnum && c->ltab_offs == offs && !(c->lpt_drty_flgs & LTAB_DIRTY)) {
        c->lpt_drty_flgs |= LTAB_DIRTY;
        ubifs_add_lpt_dirt(c, lnum, c->ltab_sz);
      }
      return 0;
    case UBIFS_LPT_LSAVE:
      if (c->lsave_lnum == lnum && c->lsave_offs == offs && !(c->lpt_drty_flgs & LSAVE_DIRTY)) {
        c->lpt_drty_flgs |= LSAVE_DIRTY;
        ubifs_add_lpt_dirt(c, lnum, c->lsave_sz);
      }
      return 0;
    default:
      ubifs_assert(c, 0);
      return -EINVAL;
  }
}

int lpt_gc_lnum(ubifs_info *c, int lnum) {
  int err = ubifs_leb_read(c, lnum, c->lpt_buf, 0, c->leb_size, 1);
  if (err)
    return err;
  int offs = 0;
  while (offs < c->leb_size) {
    const u8 *buf = c->lpt_buf + offs;
    int nlen = node_at(c, buf, c->leb_size - offs);
    // Both padding and the free tail fail to look like a node. pad_len_at tells them apart:
    // padding is skipped and the walk goes on, while a zero ends it.
    if (!nlen) {
      int pad = pad_len_at(c, offs);
      if (!pad)
        break;
      offs += pad;
      continue;
    }
    int num;
    int type = node_type_at(c, buf, &num);
    {
      // lp_mutex is taken for one node at a time, so other users can get in between. The position
      // is compared with the tree under the lock, because it may have changed since the LEB was
      // read.
      mutex_guard lp_lock(&c->lp_mutex);
      err = make_node_dirty(c, type, num, lnum, offs);
    }
    if (err)
      return err;
    offs += nlen;
  }
  return 0;
}

// Moves the live nodes out of the dirtiest LPT LEB at the next commit.
int lpt_gc(ubifs_info *c) {
  int lnum = -1, dirty = 0;
  {
    mutex_guard lp_lock(&c->lp_mutex);
    for (int i = 0; i < c->lpt_lebs; i++) {
      const ubifs_lpt_lprops &l = c->ltab[i];
      // Pending unmaps must be finished first; lpt_tgc_end has run, or no commit has marked any
      // yet.
      ubifs_assert(c, !l.tgc);
      // The head is still being filled, and a LEB with nothing but free and dirty space has no
      // live node to move.
      if (i + c->lpt_first == c->nhead_lnum || l.free + l.dirty == c->leb_size)
        continue;
      // dirty starts at 0, so a LEB without dirt is not picked; when no LEB qualifies the caller
      // gets -ENOSPC.
      if (l.dirty > dirty) {
        dirty = l.dirty;
        lnum = i + c->lpt_first;
      }
    }
  }
  if (lnum == -1)
    return -ENOSPC;
  return lpt_gc_lnum(c, lnum);
}

// Runs LPT GC, with lp_mutex dropped, until free LPT space is no longer
// short; returns with lp_mutex held unless it fails.
int gc_while_short(ubifs_info *c) {
  // A pass turns the live nodes of one LEB into dirt. That LEB then has free plus dirty equal to
  // leb_size, which need_write_all counts as free, so the loop makes headway before anything is
  // rewritten.
  while (need_write_all(c)) {
    mutex_unlock(&c->lp_mutex);
    int err = lpt_gc(c);
    if (err)
      return err;
    mutex_lock(&c->lp_mutex);
  }
  return 0;
}

}  // namespace

// lp_mutex is taken bare here and in ubifs_lpt_post_commit: gc_while_short
// drops it and returns without it when it fails.
int ubifs_lpt_start_commit(ubifs_info *c) {
  mutex_lock(&c->lp_mutex);
  int err = dbg_chk_lpt_free_spc(c);
  if (!err)
    err = dbg_check_ltab(c);
  if (err)
    goto out;
  if (c->check_lpt_free) {
    // What post-commit GC ensured is not recorded on flash: check once
    // after mounting.
    c->check_lpt_free = 0;
    err = gc_while_short(c);
    if (err)
      return err;
  }
  // This runs before the plan so that LEBs already obsolete are marked for unmapping and kept out
  // of its choice.
  lpt_tgc_start(c);
  // lpt_cnext stays null in this case, which makes ubifs_lpt_end_commit do nothing; LEBs marked
  // just above are still unmapped after the commit.
  if (!c->dirty_pn_cnt)
    goto out;
  if (!c->big_lpt && need_write_all(c)) {
    // Rewriting the whole small tree frees every old LPT LEB.
    err = make_tree_dirty(c);
    if (err)
      goto out;
    // Dirtying the tree has left more LEBs all obsolete, and a second pass marks those as well.
    lpt_tgc_start(c);
  }
  if (c->big_lpt)
    populate_lsave(c);
  if (!list_dirty_cnodes(c)) {
    ubifs_assert(c, 0);
    goto out;
  }
  err = layout_cnodes(c);
  if (err)
    goto out;
  // The copy is taken after the plan has entered its own use of space, so the ltab on flash
  // describes the LPT as it will be once this commit is written.
  memcpy(c->ltab_cmt, c->ltab, sizeof(ubifs_lpt_lprops) * c->lpt_lebs);
  // The planned copies are now the current ones, so a later change has to charge them as dirt
  // anew.
  c->lpt_drty_flgs &= ~(LTAB_DIRTY | LSAVE_DIRTY);
out:
  mutex_unlock(&c->lp_mutex);
  return err;
}

int ubifs_lpt_end_commit(ubifs_info *c) {
  if (!c->lpt_cnext)
    return 0;
  int err = write_cnodes(c);
  if (err)
    return err;
  // Freeing nodes and resetting cnext touches the tree that other holders of lp_mutex walk.
  mutex_guard lp_lock(&c->lp_mutex);
  free_obsolete_cnodes(c);
  return 0;
}

int ubifs_lpt_post_commit(ubifs_info *c) {
  mutex_lock(&c->lp_mutex);
  int err = lpt_tgc_end(c);
  // The small model needs no GC here, since ubifs_lpt_start_commit rewrites its whole tree when
  // space runs short.
  if (!err && c->big_lpt) {
    err = gc_while_short(c);
    if (err)
      return err;
  }
  mutex_unlock(&c->lp_mutex);
  return err;
}

namespace {

void dump_lpt_state(ubifs_info *c) {
  ubifs_dump_lpt_info(c);
  ubifs_dump_lpt_lebs(c);
  dump_stack();
}

// A flash position of a node in memory and whether that node is dirty.
struct lpt_pos {
  int lnum, offs;
  bool dirty;
};

// Appends this node and the nodes loaded below it, with out needing room for all of them. Children
// not in memory are left out, so the caller loads the tree first.
void collect_positions(const ubifs_info *c, const ubifs_nnode *nnode, lpt_pos *out, int *n) {
  const ubifs_nnode *parent = nnode->cn.parent;
  out[(*n)++] = {parent ? parent->nbranch[nnode->cn.iip].lnum : c->lpt_lnum,
                 parent ? parent->nbranch[nnode->cn.iip].offs : c->lpt_offs, cflag(&nnode->cn, DIRTY_CNODE)};
  for (const auto &br : nnode->nbranch) {
    if (!br.cnode)
      continue;
    if (nnode->cn.level == 1)
      out[(*n)++] = {br.lnum, br.offs, cflag(br.cnode, DIRTY_CNODE)};
    else
      collect_positions(c, br.nnode, out, n);
  }
}

bool pos_before(const lpt_pos &p, int lnum, int offs) { return p.lnum < lnum || (p.lnum == lnum && p.offs < offs); }

int pos_cmp(const void *a, const void *b) {
  // Orders by LEB and then by offset, as the binary search in node_is_dirt expects.
  const auto *pa = static_cast<const lpt_pos *>(a), *pb = static_cast<const lpt_pos *>(b);
  return pos_before(*pa, pb->lnum, pb->offs) ? -1 : pos_before(*pb, pa->lnum, pa->offs) ? 1 : 0;
}

// Whether the node of `type` found at lnum:offs is obsolete or dirty: only
// the current copy of a clean node is in use.
bool node_is_dirt(const ubifs_info *c, const lpt_pos *pos, int n, int type, int lnum, int offs) {
  switch (type) {
    case UBIFS_LPT_LTAB:
      return lnum != c->ltab_lnum || offs != c->ltab_offs || (c->lpt_drty_flgs & LTAB_DIRTY);
    case UBIFS_LPT_LSAVE:
      return lnum != c->lsave_lnum || offs != c->lsave_offs || (c->lpt_drty_flgs & LSAVE_DIRTY);
    default: {
      // Finds the first position not before the wanted one. Among (7,0), (7,512), (8,0) a search
      // for (7,300) stops at index 1, whose offset 512 differs, so the node is obsolete; (7,512)
      // matches, and its dirty flag decides.
      int lo = 0, hi = n;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (pos_before(pos[mid], lnum, offs))
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo == n || pos[lo].lnum != lnum || pos[lo].offs != offs || pos[lo].dirty;
    }
  }
}

int check_ltab_lnum(ubifs_info *c, int lnum, const lpt_pos *pos, int n) {
  u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
  if (!buf) {
    ubifs_err(c, "cannot allocate memory for ltab checking");
    // Lack of memory only skips the check of this LEB and does not fail the commit.
    return 0;
  }
  int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
  int offs = 0, dirty = 0;
  while (!err && offs < c->leb_size) {
    int nlen = node_at(c, buf + offs, c->leb_size - offs);
    if (!nlen) {
      int pad = pad_len_at(c, offs);
      if (!pad)
        break;
      // Padding counts as dirt here just as upd_ltab counted it when the LEB was planned.
      dirty += pad;
      offs += pad;
      continue;
    }
    int num;
    if (node_is_dirt(c, pos, n, node_type_at(c, buf + offs, &num), lnum, offs))
      dirty += nlen;
    offs += nlen;
  }
  const ubifs_lpt_lprops &l = ltab_of(c, lnum);
  // Everything after the last node or padding has to read as erased flash; the first other byte
  // sets err and ends the loop.
  for (int i = offs; !err && i < c->leb_size; i++)
    if (buf[i] != 0xFF) {
      ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, i);
      err = -EINVAL;
    }
  if (!err && c->leb_size - offs != l.free) {
    ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, c->leb_size - offs, l.free);
    err = -EINVAL;
  }
  if (!err && dirty != l.dirty) {
    ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, l.dirty);
    err = -EINVAL;
  }
  vfree(buf);
  return err;
}

int load_all_pnodes(ubifs_info *c) {
  // Looking up each pnode also loads the nnodes above it. A live node missing from memory would
  // otherwise be taken for an obsolete one.
  for (int i = 0; i < c->pnode_cnt; i++) {
    ubifs_pnode *pnode = pnode_by_num(c, i);
    if (IS_ERR(pnode))
      return PTR_ERR<int>(pnode);
    cond_resched();
  }
  return 0;
}

}  // namespace

int dbg_chk_lpt_free_spc(ubifs_info *c) {
  if (!dbg_is_chk_lprops(c))
    return 0;
  s64 free = 0;
  for (int i = 0; i < c->lpt_lebs; i++) {
    const ubifs_lpt_lprops &l = c->ltab[i];
    // Stricter than need_write_all: LEBs awaiting unmapping or chosen by a commit do not count,
    // nor do LEBs all obsolete but not yet marked.
    if (l.tgc || l.cmt)
      continue;
    if (i + c->lpt_first == c->nhead_lnum)
      free += c->leb_size - c->nhead_offs;
    else if (l.free == c->leb_size)
      free += c->leb_size;
  }
  if (free < c->lpt_sz) {
    ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", static_cast<long long>(free),
              static_cast<long long>(c->lpt_sz));
    dump_lpt_state(c);
    return -EINVAL;
  }
  return 0;
}

int dbg_check_ltab(ubifs_info *c) {
  if (!dbg_is_chk_lprops(c))
    return 0;
  int err = load_all_pnodes(c);
  if (err)
    return err;
  // One slot per node of the full tree, as collect_positions adds each loaded node once. GFP_NOFS
  // keeps the allocation from calling back into the file system.
  auto *pos = static_cast<lpt_pos *>(kmalloc_array(c->pnode_cnt + c->nnode_cnt + 1, sizeof(lpt_pos), GFP_NOFS));
  if (!pos)
    return -ENOMEM;
  int n = 0;
  if (c->nroot)
    collect_positions(c, c->nroot, pos, &n);
  sort(pos, n, sizeof(lpt_pos), pos_cmp, nullptr);
  for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
    err = check_ltab_lnum(c, lnum, pos, n);
    if (err) {
      ubifs_err(c, "failed at LEB %d", lnum);
      break;
    }
  }
  kfree(pos);
  return err;
}

// Counts what the plan and the write place, and checks at the end of each
// that they used the same space, within the LPT's size.
int dbg_chk_lpt_sz(ubifs_info *c, int action, int len) {
  if (!dbg_is_chk_lprops(c))
    return 0;
  // Action 0 starts a count, 1 adds a placed node or table, 2 closes a LEB and adds its unused
  // rest, 4 adds the final padding, and 3 compares the totals, with len being the new head offset.
  switch (action) {
    case 0:
      c->chk_lpt_sz = 0;
      c->chk_lpt_wastage = 0;
      c->chk_lpt_lebs = 0;
      // The write (len 1) is compared with the plan that came before it.
      if (!len)
        c->chk_lpt_sz2 = 0;
      if (c->dirty_pn_cnt > c->pnode_cnt) {
        ubifs_err(c, "dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
        return -EINVAL;
      }
      if (c->dirty_nn_cnt > c->nnode_cnt) {
        ubifs_err(c, "dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
        return -EINVAL;
      }
      return 0;
    case 1:
      c->chk_lpt_sz += len;
      return 0;
    case 2:
      c->chk_lpt_sz += len;
      c->chk_lpt_wastage += len;
      c->chk_lpt_lebs++;
      return 0;
    case 4:
      c->chk_lpt_sz += len;
      c->chk_lpt_wastage += len;
      return 0;
    case 3: {
      int err = 0;
      // The space between the old head and the new one. With leb_size 16384, a head at 4096, one
      // LEB closed and a new end at 2048, this is 16384 + 2048 - 4096 = 14336, the 12288 left in
      // the old LEB plus 2048.
      s64 used = static_cast<s64>(c->chk_lpt_lebs) * c->leb_size + len - c->nhead_offs;
      // The size of the whole tree and its tables without waste; one commit places each node at
      // most once, so it cannot exceed this.
      s64 bare = static_cast<s64>(c->pnode_cnt) * c->pnode_sz + static_cast<s64>(c->nnode_cnt) * c->nnode_sz +
                 c->ltab_sz + (c->big_lpt ? c->lsave_sz : 0);
      if (c->chk_lpt_sz != used) {
        ubifs_err(c, "LPT wrote %lld but space used was %lld", static_cast<long long>(c->chk_lpt_sz),
                  static_cast<long long>(used));
        err = -EINVAL;
      }
      if (c->chk_lpt_sz > c->lpt_sz) {
        ubifs_err(c, "LPT wrote %lld but lpt_sz is %lld", static_cast<long long>(c->chk_lpt_sz),
                  static_cast<long long>(c->lpt_sz));
        err = -EINVAL;
      }
      // The saved total is nonzero only at the end of a write, because the start of a plan clears
      // it.
      if (c->chk_lpt_sz2 && c->chk_lpt_sz != c->chk_lpt_sz2) {
        ubifs_err(c, "LPT layout size %lld but wrote %lld", static_cast<long long>(c->chk_lpt_sz2),
                  static_cast<long long>(c->chk_lpt_sz));
        err = -EINVAL;
      }
      if (c->chk_lpt_sz2 && c->new_nhead_offs != len) {
        ubifs_err(c, "LPT new nhead offs: expected %d was %d", c->new_nhead_offs, len);
        err = -EINVAL;
      }
      if (c->chk_lpt_sz - c->chk_lpt_wastage > bare) {
        ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", static_cast<long long>(c->chk_lpt_sz),
                  static_cast<long long>(c->chk_lpt_wastage), static_cast<long long>(bare));
        err = -EINVAL;
      }
      if (err)
        dump_lpt_state(c);
      // The plan's total and head offset are kept for the write's own final check.
      c->chk_lpt_sz2 = c->chk_lpt_sz;
      c->chk_lpt_sz = 0;
      c->chk_lpt_wastage = 0;
      c->chk_lpt_lebs = 0;
      c->new_nhead_offs = len;
      return err;
    }
    default:
      return -EINVAL;
  }
}

void ubifs_dump_lpt_lebs(ubifs_info *c) {
  pr_err("(pid %d) start dumping all LPT LEBs\n", task_pid_nr(current));
  for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
    pr_err("(pid %d) start dumping LEB %d\n", task_pid_nr(current), lnum);
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!buf) {
      ubifs_err(c, "cannot allocate memory to dump LPT");
      // Running out of memory or failing to read one LEB does not stop the dump of the others.
      continue;
    }
    if (ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1)) {
      vfree(buf);
      continue;
    }
    int offs = 0;
    while (offs < c->leb_size) {
      const u8 *p = buf + offs;
      int nlen = node_at(c, p, c->leb_size - offs);
      if (!nlen) {
        int pad = pad_len_at(c, offs);
        if (!pad) {
          pr_err("LEB %d:%d, free %d bytes\n", lnum, offs, c->leb_size - offs);
          break;
        }
        pr_err("LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
        offs += pad;
        continue;
      }
      int num;
      int type = node_type_at(c, p, &num);
      switch (type) {
        case UBIFS_LPT_PNODE:
          if (c->big_lpt)
            pr_err("LEB %d:%d, pnode num %d\n", lnum, offs, num);
          else
            pr_err("LEB %d:%d, pnode\n", lnum, offs);
          break;
        case UBIFS_LPT_NNODE: {
          // The branches follow the type and, in the big model, the node number, so these fields
          // are unpacked again only to move the bit position past them.
          const u8 *q = p + UBIFS_LPT_CRC_BYTES;
          int pos = 0;
          ubifs_unpack_bits(&q, &pos, UBIFS_LPT_TYPE_BITS);
          if (c->big_lpt)
            ubifs_unpack_bits(&q, &pos, c->pcnt_bits);
          char line[160];
          int n = c->big_lpt ? snprintf(line, sizeof line, "LEB %d:%d, nnode num %d, ", lnum, offs, num)
                             : snprintf(line, sizeof line, "LEB %d:%d, nnode, ", lnum, offs);
          // snprintf returns the length it would have needed, so n can pass the end of line; the
          // test stops the loop before sizeof line - n wraps round.
          for (int i = 0; i < UBIFS_LPT_FANOUT && n < static_cast<int>(sizeof line); i++) {
            // Branch LEB numbers are stored relative to the first LPT LEB.
            int bl = static_cast<int>(ubifs_unpack_bits(&q, &pos, c->lpt_lnum_bits)) + c->lpt_first;
            int bo = static_cast<int>(ubifs_unpack_bits(&q, &pos, c->lpt_offs_bits));
            n += snprintf(line + n, sizeof line - n, i ? ", %d:%d" : "%d:%d", bl, bo);
          }
          pr_err("%s\n", line);
          break;
        }
        case UBIFS_LPT_LTAB:
          pr_err("LEB %d:%d, ltab\n", lnum, offs);
          break;
        case UBIFS_LPT_LSAVE:
          pr_err("LEB %d:%d, lsave len\n", lnum, offs);
          break;
        default:
          ubifs_err(c, "LPT node type %d not recognized", type);
          // The length is unknown, so nothing after this point can be located; the continue
          // applies to the while loop, which then ends.
          offs = c->leb_size;
          continue;
      }
      offs += nlen;
    }
    vfree(buf);
    pr_err("(pid %d) finish dumping LEB %d\n", task_pid_nr(current), lnum);
  }
  pr_err("(pid %d) finish dumping all LPT LEBs\n", task_pid_nr(current));
}

}  // namespace zavik

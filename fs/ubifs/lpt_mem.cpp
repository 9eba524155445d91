// The LEB properties tree in memory: nodes read and checked on first use,
// lookups by LEB number, copy-on-write dirtying with the old flash copies
// counted as dirt, and a scan over all records that keeps memory bounded.
#include <zavik/crc16.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

bool flag(const ubifs_cnode *cn, int bit) { return cn->flags >> bit & 1; }
void set_flag(ubifs_cnode *cn, int bit) { cn->flags |= 1ul << bit; }

u16 node_crc(const u8 *buf, int len) { return crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES); }

// Checks type and CRC and leaves the cursor after the type field.
int check_node(const ubifs_info *c, const u8 *buf, int len, int type, const u8 **p, int *pos) {
  *p = buf + UBIFS_LPT_CRC_BYTES;
  *pos = 0;
  int t = static_cast<int>(ubifs_unpack_bits(p, pos, UBIFS_LPT_TYPE_BITS));
  if (t != type) {
    ubifs_err(c, "invalid type (%d) in LPT node type %d", t, type);
    dump_stack();
    return -EINVAL;
  }
  u16 crc = static_cast<u16>(buf[0] | buf[1] << 8), calc = node_crc(buf, len);
  if (crc != calc) {
    ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

// The number of the child at `iip` of an nnode.
int child_nnode_num(const ubifs_info *c, const ubifs_nnode *parent, int iip) {
  // Under a marker bit, the number holds two bits for each step from the root, the first step
  // lowest. The XOR removes the parent's marker, and the OR adds the child index with a marker two
  // bits higher. With height 3, child 2 of the root (number 1) is (1 ^ 1) | 6 = 6, and child 3 of
  // that is (6 ^ 4) | 28 = 30.
  int shft = 2 * (c->lpt_hght - parent->cn.level);
  return (parent->cn.num ^ (1 << shft)) | ((4 + iip) << shft);
}

// Pnodes are numbered from left to right, so the path digits have to be reversed: the loop takes
// the parent's digits lowest first and leaves the marker bit behind. With height 3, parent 30
// yields 2 and then 3, giving 11, and its child 1 is 11 << 2 | 1 = 45.
int child_pnode_num(const ubifs_info *c, const ubifs_nnode *parent, int iip) {
  int num = 0, pnum = parent->cn.num;
  for (int i = 0; i < c->lpt_hght - 1; i++) {
    num = num << 2 | (pnum & 3);
    pnum >>= 2;
  }
  return num << 2 | iip;
}

int unpack_nnode(const ubifs_info *c, const u8 *buf, ubifs_nnode *nnode) {
  const u8 *p;
  int pos;
  int err = check_node(c, buf, c->nnode_sz, UBIFS_LPT_NNODE, &p, &pos);
  if (err)
    return err;
  if (c->big_lpt)
    nnode->cn.num = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->pcnt_bits));
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->lpt_lnum_bits)) + c->lpt_first;
    // LEB numbers are stored relative to lpt_first, and the value one past lpt_last marks a branch
    // never written. With lpt_first 7 and lpt_last 9, a stored 3 decodes to 10 and becomes 0.
    nnode->nbranch[i].lnum = lnum == c->lpt_last + 1 ? 0 : lnum;
    nnode->nbranch[i].offs = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->lpt_offs_bits));
  }
  return 0;
}

int unpack_pnode(const ubifs_info *c, const u8 *buf, ubifs_pnode *pnode) {
  const u8 *p;
  int pos;
  int err = check_node(c, buf, c->pnode_sz, UBIFS_LPT_PNODE, &p, &pos);
  if (err)
    return err;
  if (c->big_lpt)
    pnode->cn.num = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->pcnt_bits));
  for (auto &lp : pnode->lprops) {
    // Space is stored in units of 8 bytes, so a stored 512 means 4096.
    lp.free = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->space_bits)) << 3;
    lp.dirty = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->space_bits)) << 3;
    lp.flags = ubifs_unpack_bits(&p, &pos, 1) ? LPROPS_INDEX : 0;
    lp.flags |= ubifs_categorize_lprops(c, &lp);
  }
  return 0;
}

// Runs before cn.level is set on the new node, so the level is derived from the parent. A null
// parent means the root, whose number is 1.
int validate_nnode(const ubifs_info *c, const ubifs_nnode *nnode, const ubifs_nnode *parent, int iip) {
  if (c->big_lpt && nnode->cn.num != (parent ? child_nnode_num(c, parent, iip) : 1))
    return -EINVAL;
  int lvl = parent ? parent->cn.level - 1 : c->lpt_hght;
  if (lvl < 1)
    return -EINVAL;
  // Children of a level 1 nnode are pnodes, so the size that must fit depends on the level. With
  // 4096-byte LEBs and 20-byte pnodes the highest valid offset is 4076.
  int max_offs = c->leb_size - (lvl == 1 ? c->pnode_sz : c->nnode_sz);
  for (const auto &br : nnode->nbranch) {
    if (br.lnum == 0) {
      if (br.offs)
        return -EINVAL;
      continue;
    }
    if (br.lnum < c->lpt_first || br.lnum > c->lpt_last || br.offs < 0 || br.offs > max_offs)
      return -EINVAL;
  }
  return 0;
}

int validate_pnode(const ubifs_info *c, const ubifs_pnode *pnode, const ubifs_nnode *parent, int iip) {
  if (c->big_lpt && pnode->cn.num != child_pnode_num(c, parent, iip))
    return -EINVAL;
  for (const auto &lp : pnode->lprops) {
    // Free space must be a multiple of min_io_size, and both counts multiples of 8. Each can be in
    // range while the sum is not: 3072 free and 2048 dirty are rejected for a 4096-byte LEB.
    if (lp.free < 0 || lp.free > c->leb_size || lp.free % c->min_io_size || (lp.free & 7) || lp.dirty < 0 ||
        lp.dirty > c->leb_size || (lp.dirty & 7) || lp.free + lp.dirty > c->leb_size)
      return -EINVAL;
  }
  return 0;
}

// Reads a pnode (from flash, or as empty LEBs when never written) without
// linking it anywhere.
ubifs_pnode *load_pnode(ubifs_info *c, ubifs_nnode *parent, int iip) {
  const ubifs_nbranch *br = &parent->nbranch[iip];
  auto *pnode = static_cast<ubifs_pnode *>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
  if (!pnode)
    return static_cast<ubifs_pnode *>(ERR_PTR(-ENOMEM));
  int err = 0;
  if (br->lnum == 0) {
    for (auto &lp : pnode->lprops) {
      lp.free = c->leb_size;
      lp.flags = ubifs_categorize_lprops(c, &lp);
    }
    pnode->cn.num = child_pnode_num(c, parent, iip);
  } else {
    // lpt_nod_buf is shared by nnode and pnode reads, so its contents have to be unpacked before
    // another node is loaded.
    err = ubifs_leb_read(c, br->lnum, c->lpt_nod_buf, br->offs, c->pnode_sz, 1);
    if (!err)
      err = unpack_pnode(c, static_cast<u8 *>(c->lpt_nod_buf), pnode);
  }
  if (!err)
    err = validate_pnode(c, pnode, parent, iip);
  if (err) {
    ubifs_err(c, "error %d reading pnode at %d:%d", err, br->lnum, br->offs);
    dump_stack();
    ubifs_err(c, "calc num: %d", child_pnode_num(c, parent, iip));
    kfree(pnode);
    return static_cast<ubifs_pnode *>(ERR_PTR(err));
  }
  if (!c->big_lpt)
    pnode->cn.num = child_pnode_num(c, parent, iip);
  pnode->cn.iip = iip;
  pnode->cn.level = 0;
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    // Needs the final cn.num. With main_first 10 and number 45 the records cover LEBs 190 to 193;
    // if leb_cnt is 192 the last two get 0, which other loops take as the end of the pnode.
    int lnum = c->main_first + 4 * pnode->cn.num + i;
    pnode->lprops[i].lnum = lnum < c->leb_cnt ? lnum : 0;
  }
  return pnode;
}

// The root has no parent branch, so its address comes from lpt_lnum and lpt_offs. The node is
// returned unlinked and belongs to the caller until link_nnode takes it.
ubifs_nnode *load_nnode(ubifs_info *c, ubifs_nnode *parent, int iip) {
  int lnum = parent ? parent->nbranch[iip].lnum : c->lpt_lnum;
  int offs = parent ? parent->nbranch[iip].offs : c->lpt_offs;
  auto *nnode = static_cast<ubifs_nnode *>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
  if (!nnode)
    return static_cast<ubifs_nnode *>(ERR_PTR(-ENOMEM));
  int err = 0;
  // Without a flash address the zeroed branches stay 0, so everything below also counts as never
  // written, down to pnodes filled with empty LEBs.
  if (lnum) {
    err = ubifs_leb_read(c, lnum, c->lpt_nod_buf, offs, c->nnode_sz, 1);
    if (!err)
      err = unpack_nnode(c, static_cast<u8 *>(c->lpt_nod_buf), nnode);
  } else if (c->big_lpt) {
    // Never written: an empty node carries the number its place gives it.
    nnode->cn.num = parent ? child_nnode_num(c, parent, iip) : 1;
  }
  if (!err)
    err = validate_nnode(c, nnode, parent, iip);
  if (err) {
    ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    kfree(nnode);
    return static_cast<ubifs_nnode *>(ERR_PTR(err));
  }
  if (!c->big_lpt)
    nnode->cn.num = parent ? child_nnode_num(c, parent, iip) : 1;
  nnode->cn.level = parent ? parent->cn.level - 1 : c->lpt_hght;
  nnode->cn.iip = iip;
  return nnode;
}

void add_pnode_to_cats(ubifs_info *c, ubifs_pnode *pnode) {
  for (auto &lp : pnode->lprops) {
    if (!lp.lnum)
      break;
    ubifs_add_to_cat(c, &lp, lp.flags & LPROPS_CAT_MASK);
  }
}

// From here the tree owns the pnode. Its records join the categories only now, so a pnode that was
// merely loaded can be freed without leaving pointers to it there.
void link_pnode(ubifs_info *c, ubifs_nnode *parent, int iip, ubifs_pnode *pnode) {
  pnode->cn.parent = parent;
  parent->nbranch[iip].pnode = pnode;
  c->pnodes_have++;
  add_pnode_to_cats(c, pnode);
}

void link_nnode(ubifs_info *c, ubifs_nnode *parent, int iip, ubifs_nnode *nnode) {
  nnode->cn.parent = parent;
  if (parent)
    parent->nbranch[iip].nnode = nnode;
  else
    c->nroot = nnode;
}

// Child index at `nnode` on the way to main-area LEB index `i`.
int path_iip(const ubifs_nnode *nnode, int i) {
  // The two lowest bits of the index pick the record inside the pnode. With height 3, index 182
  // goes through children 182 >> 6 & 3 = 2, 182 >> 4 & 3 = 3 and 182 >> 2 & 3 = 1, then to record
  // 182 & 3 = 2.
  return i >> (2 * nnode->cn.level) & 3;
}

// Marks a node dirty; the first time since the commit its flash copy
// becomes dirt.
void dirty_cnode(ubifs_info *c, ubifs_cnode *cn, bool is_pnode) {
  if (flag(cn, DIRTY_CNODE))
    return;
  set_flag(cn, DIRTY_CNODE);
  if (is_pnode) {
    c->dirty_pn_cnt++;
    const ubifs_nbranch &br = cn->parent->nbranch[cn->iip];
    ubifs_add_lpt_dirt(c, br.lnum, c->pnode_sz);
  } else {
    c->dirty_nn_cnt++;
    ubifs_add_nnode_dirt(c, reinterpret_cast<ubifs_nnode *>(cn));
  }
}

// Callers must go on with the returned node, which differs from the argument when COW_CNODE is
// set: the commit still needs the old contents, so changes go to a copy.
ubifs_nnode *dirty_cow_nnode(ubifs_info *c, ubifs_nnode *nnode) {
  if (!flag(&nnode->cn, COW_CNODE)) {
    dirty_cnode(c, &nnode->cn, false);
    return nnode;
  }
  auto *n = static_cast<ubifs_nnode *>(kmemdup(nnode, sizeof(ubifs_nnode), GFP_NOFS));
  if (!n)
    return static_cast<ubifs_nnode *>(ERR_PTR(-ENOMEM));
  n->cn.cnext = nullptr;
  // Cleared flags let dirty_cnode count the copy; an inherited DIRTY_CNODE would make it return at
  // once.
  n->cn.flags = 0;
  // Cached children must point to the copy. Otherwise a child copied later would be hooked into
  // the obsolete parent and be lost from the tree.
  for (auto &br : n->nbranch)
    if (br.cnode)
      br.cnode->parent = n;
  ubifs_assert(c, !flag(&nnode->cn, OBSOLETE_CNODE));
  set_flag(&nnode->cn, OBSOLETE_CNODE);
  dirty_cnode(c, &n->cn, false);
  if (nnode->cn.parent)
    nnode->cn.parent->nbranch[n->cn.iip].nnode = n;
  else
    c->nroot = n;
  return n;
}

ubifs_pnode *dirty_cow_pnode(ubifs_info *c, ubifs_pnode *pnode) {
  if (!flag(&pnode->cn, COW_CNODE)) {
    dirty_cnode(c, &pnode->cn, true);
    return pnode;
  }
  auto *p = static_cast<ubifs_pnode *>(kmemdup(pnode, sizeof(ubifs_pnode), GFP_NOFS));
  if (!p)
    return static_cast<ubifs_pnode *>(ERR_PTR(-ENOMEM));
  p->cn.cnext = nullptr;
  p->cn.flags = 0;
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    if (!pnode->lprops[i].lnum)
      break;
    // Categories refer to records by address, so each entry has to move to the copy.
    ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);
  }
  ubifs_assert(c, !flag(&pnode->cn, OBSOLETE_CNODE));
  set_flag(&pnode->cn, OBSOLETE_CNODE);
  dirty_cnode(c, &p->cn, true);
  pnode->cn.parent->nbranch[p->cn.iip].pnode = p;
  return p;
}

// The level tells which kind of node a branch leads to. Above 0 it is an nnode, whose children
// must go first because the pointers to them live inside it.
void free_subtree(ubifs_cnode *cn) {
  if (!cn)
    return;
  if (cn->level > 0)
    for (auto &br : reinterpret_cast<ubifs_nnode *>(cn)->nbranch)
      free_subtree(br.cnode);
  kfree(cn);
}

}  // namespace

// LEB 0 stands for a node never written, which leaves no dirt. The range is tested again after the
// assertion, so a bad number cannot index outside ltab even if the assertion returns.
void ubifs_add_lpt_dirt(ubifs_info *c, int lnum, int dirty) {
  if (!dirty || !lnum)
    return;
  ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
  if (lnum < c->lpt_first || lnum > c->lpt_last || !c->ltab)
    return;
  c->ltab[lnum - c->lpt_first].dirty += dirty;
}

// The root's flash copy is found through lpt_lnum. Dirtying the root also outdates the stored
// ltab, and LTAB_DIRTY makes that old copy count as dirt once.
void ubifs_add_nnode_dirt(ubifs_info *c, ubifs_nnode *nnode) {
  ubifs_nnode *np = nnode->cn.parent;
  if (np) {
    ubifs_add_lpt_dirt(c, np->nbranch[nnode->cn.iip].lnum, c->nnode_sz);
  } else {
    ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
    if (!(c->lpt_drty_flgs & LTAB_DIRTY)) {
      c->lpt_drty_flgs |= LTAB_DIRTY;
      ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
    }
  }
}

int ubifs_read_nnode(ubifs_info *c, ubifs_nnode *parent, int iip) {
  ubifs_nnode *nnode = load_nnode(c, parent, iip);
  if (IS_ERR(nnode))
    return PTR_ERR<int>(nnode);
  link_nnode(c, parent, iip, nnode);
  return 0;
}

ubifs_nnode *ubifs_get_nnode(ubifs_info *c, ubifs_nnode *parent, int iip) {
  if (parent->nbranch[iip].nnode)
    return parent->nbranch[iip].nnode;
  int err = ubifs_read_nnode(c, parent, iip);
  if (err)
    return static_cast<ubifs_nnode *>(ERR_PTR(err));
  return parent->nbranch[iip].nnode;
}

ubifs_pnode *ubifs_get_pnode(ubifs_info *c, ubifs_nnode *parent, int iip) {
  if (parent->nbranch[iip].pnode)
    return parent->nbranch[iip].pnode;
  ubifs_pnode *pnode = load_pnode(c, parent, iip);
  if (IS_ERR(pnode))
    return pnode;
  link_pnode(c, parent, iip, pnode);
  return pnode;
}

// Loads the nodes on the path that are not cached yet. Failures come back as error pointers, never
// null. The record belongs to the tree and is for reading: changing it would bypass the dirty
// marking done by ubifs_lpt_lookup_dirty.
ubifs_lprops *ubifs_lpt_lookup(ubifs_info *c, int lnum) {
  if (lnum < c->main_first || lnum >= c->leb_cnt)
    return static_cast<ubifs_lprops *>(ERR_PTR(-EINVAL));
  if (!c->nroot) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err)
      return static_cast<ubifs_lprops *>(ERR_PTR(err));
  }
  int i = lnum - c->main_first;
  ubifs_nnode *nnode = c->nroot;
  for (int h = 1; h < c->lpt_hght; h++) {
    nnode = ubifs_get_nnode(c, nnode, path_iip(nnode, i));
    if (IS_ERR(nnode))
      return ERR_CAST<ubifs_lprops>(nnode);
  }
  ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, path_iip(nnode, i));
  if (IS_ERR(pnode))
    return ERR_CAST<ubifs_lprops>(pnode);
  return &pnode->lprops[i & 3];
}

// The whole path becomes dirty because nodes are not rewritten in place: a pnode at a new address
// changes its parent's branch, and so on up to the root.
ubifs_lprops *ubifs_lpt_lookup_dirty(ubifs_info *c, int lnum) {
  if (lnum < c->main_first || lnum >= c->leb_cnt)
    return static_cast<ubifs_lprops *>(ERR_PTR(-EINVAL));
  if (!c->nroot) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err)
      return static_cast<ubifs_lprops *>(ERR_PTR(err));
  }
  ubifs_nnode *nnode = dirty_cow_nnode(c, c->nroot);
  if (IS_ERR(nnode))
    return ERR_CAST<ubifs_lprops>(nnode);
  int i = lnum - c->main_first;
  for (int h = 1; h < c->lpt_hght; h++) {
    nnode = ubifs_get_nnode(c, nnode, path_iip(nnode, i));
    if (IS_ERR(nnode))
      return ERR_CAST<ubifs_lprops>(nnode);
    // Must come before the next child is fetched, so that the child is linked into the current
    // copy. If a later step fails, the nodes above stay dirty and linked.
    nnode = dirty_cow_nnode(c, nnode);
    if (IS_ERR(nnode))
      return ERR_CAST<ubifs_lprops>(nnode);
  }
  ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, path_iip(nnode, i));
  if (IS_ERR(pnode))
    return ERR_CAST<ubifs_lprops>(pnode);
  pnode = dirty_cow_pnode(c, pnode);
  if (IS_ERR(pnode))
    return ERR_CAST<ubifs_lprops>(pnode);
  ubifs_assert(c, flag(&pnode->cn, DIRTY_CNODE));
  return &pnode->lprops[i & 3];
}

// Visits records from start_lnum to end_lnum (wrapping at the end of the
// main area). Nodes not in the tree are read into a private path and
// linked in only when the callback asks for it.
int ubifs_lpt_scan_nolock(ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                          void *data) {
  // -1 asks for one full round ending at end_lnum. With a main area of LEBs 10 to 191, an end of
  // 191 gives a start of 192, which wraps to 10.
  if (start_lnum == -1) {
    start_lnum = end_lnum + 1;
    if (start_lnum >= c->leb_cnt)
      start_lnum = c->main_first;
  }
  ubifs_assert(c, start_lnum >= c->main_first && start_lnum < c->leb_cnt);
  ubifs_assert(c, end_lnum >= c->main_first && end_lnum < c->leb_cnt);
  if (start_lnum < c->main_first || start_lnum >= c->leb_cnt || end_lnum < c->main_first || end_lnum >= c->leb_cnt)
    return -EINVAL;
  if (c->lpt_hght >= 32)
    return -EINVAL;
  if (!c->nroot) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err)
      return err;
  }
  int lnum = start_lnum;
  for (;;) {
    // The path to this LEB's pnode: nodes in the tree or private copies.
    int i = lnum - c->main_first;
    ubifs_nnode *path[32] = {};
    // Marks the nodes loaded in this round, which the scan must free; the others belong to the
    // tree.
    bool priv[32] = {};
    path[0] = c->nroot;
    int err = 0;
    int h;
    for (h = 1; h < c->lpt_hght && !err; h++) {
      ubifs_nnode *parent = path[h - 1];
      int iip = path_iip(parent, i);
      ubifs_nnode *n = parent->nbranch[iip].nnode;
      if (!n) {
        n = load_nnode(c, parent, iip);
        if (IS_ERR(n)) {
          err = PTR_ERR<int>(n);
          break;
        }
        n->cn.parent = parent;
        priv[h] = true;
      }
      path[h] = n;
    }
    ubifs_pnode *pnode = nullptr;
    bool pnode_priv = false;
    if (!err) {
      ubifs_nnode *parent = path[c->lpt_hght - 1];
      int iip = path_iip(parent, i);
      pnode = parent->nbranch[iip].pnode;
      if (!pnode) {
        pnode = load_pnode(c, parent, iip);
        if (IS_ERR(pnode)) {
          err = PTR_ERR<int>(pnode);
          pnode = nullptr;
        } else {
          pnode->cn.parent = parent;
          pnode_priv = true;
        }
      }
    }
    bool stop = false;
    int last = -1;
    if (!err) {
      // Every record of this pnode from lnum on, up to end_lnum.
      for (int k = i & 3; k < UBIFS_LPT_FANOUT; k++) {
        ubifs_lprops *lp = &pnode->lprops[k];
        if (!lp->lnum)
          break;
        last = lp->lnum;
        // The third argument tells whether the record is in the tree. A private one is freed at
        // the end of this round, so the callback may not keep its address unless it returns
        // LPT_SCAN_ADD.
        int ret = scan_cb(c, lp, !pnode_priv, data);
        if (ret < 0) {
          err = ret;
          break;
        }
        if (ret & LPT_SCAN_ADD) {
          // Link the private path and pnode into the tree.
          for (int j = 1; j < c->lpt_hght; j++)
            if (priv[j]) {
              // Goes from the top down, so a parent is in place before its child. Clearing priv
              // hands ownership to the tree and keeps the cleanup below from freeing a linked
              // node.
              link_nnode(c, path[j - 1], path[j]->cn.iip, path[j]);
              priv[j] = false;
            }
          if (pnode_priv) {
            link_pnode(c, path[c->lpt_hght - 1], pnode->cn.iip, pnode);
            pnode_priv = false;
          } else {
            ubifs_ensure_cat(c, lp);
          }
          err = dbg_check_cats(c);
          if (err)
            break;
        }
        if (ret & LPT_SCAN_STOP) {
          stop = true;
          break;
        }
        if (lp->lnum == end_lnum)
          break;
      }
    }
    // Comes before the exits below, so an error, a stop and the next round alike release what was
    // not linked.
    if (pnode_priv)
      kfree(pnode);
    for (int j = 1; j < 32; j++)
      if (priv[j])
        kfree(path[j]);
    if (err)
      return err;
    if (stop)
      return 0;
    // end_lnum has been visited and no callback stopped the scan, so the range holds no match.
    if (last == end_lnum)
      return -ENOSPC;
    lnum = last < 0 ? lnum + 4 - (i & 3) : last + 1;
    if (lnum >= c->leb_cnt)
      lnum = c->main_first;
  }
}

// Record pointers handed out earlier become invalid. With nroot null, the next lookup reads the
// root again.
void ubifs_free_lpt_nodes(ubifs_info *c) {
  free_subtree(c->nroot ? &c->nroot->cn : nullptr);
  c->nroot = nullptr;
}

}  // namespace zavik

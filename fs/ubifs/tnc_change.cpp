// Changes of the index in the tree node cache: the path to a changed leaf is
// made dirty (copied when the running commit is writing it), full znodes are
// split, empty ones deleted and the tree collapsed, and the positions of
// index nodes that the last committed index still uses are remembered.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "ubifs.h"

namespace zavik {

namespace {

void set_zflag(ubifs_znode *z, int bit) { z->flags |= 1ul << bit; }
void clear_zflag(ubifs_znode *z, int bit) { z->flags &= ~(1ul << bit); }

// LPROPS_NC leaves the free space of the LEB as it is, so the call adds to the dirty count alone.
int add_dirt(ubifs_info *c, int lnum, int dirt) {
  return ubifs_update_one_lp(c, lnum, LPROPS_NC, dirt, 0, 0);
}

void lnc_free(ubifs_zbranch *zbr) {
  kfree(zbr->leaf);
  zbr->leaf = nullptr;
}

}  // namespace

// The position is read through the parent's branch, or zroot for the root, so call this while the
// znode is still linked there. A zero len means the branch has no copy on flash and there is
// nothing to remember.
int insert_old_idx_znode(ubifs_info *c, ubifs_znode *znode) {
  const ubifs_zbranch *zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
  if (zbr->len)
    return insert_old_idx(c, zbr->lnum, zbr->offs);
  return 0;
}

namespace {

// Retires the on-flash index node a branch points to.
int retire_idx_node(ubifs_info *c, int lnum, int len) {
  // The index size is counted in 8-byte steps: a node of 188 bytes takes 192 off calc_idx_sz,
  // while the dirt is passed on as the plain 188.
  c->calc_idx_sz -= ubifs_align(len, 8);
  return add_dirt(c, lnum, len);
}

// Returns a znode that may be modified: the same one if no commit is writing it, else a copy that
// takes its place in zbr. Callers must go on with the returned pointer, and the parent must
// already be writable because zbr is changed.
ubifs_znode *dirty_cow_znode(ubifs_info *c, ubifs_zbranch *zbr) {
  ubifs_znode *znode = zbr->znode;
  if (!znode_flag(znode, ZNODE_COW)) {
    if (!znode_flag(znode, ZNODE_DIRTY)) {
      set_zflag(znode, ZNODE_DIRTY);
      c->dirty_zn_cnt++;
      c->clean_zn_cnt--;
      ubifs_clean_zn_cnt--;
      // Runs once, on the change from clean to dirty, so the flash node is not counted as dirt
      // twice. The branch keeps lnum, offs and len here, which lets a later split or delete still
      // record the old position.
      if (zbr->len) {
        int err = retire_idx_node(c, zbr->lnum, zbr->len);
        if (err)
          return static_cast<ubifs_znode *>(ERR_PTR(err));
      }
    }
    return znode;
  }
  auto *zn = static_cast<ubifs_znode *>(kmemdup(znode, c->max_znode_sz, GFP_NOFS));
  if (!zn)
    return static_cast<ubifs_znode *>(ERR_PTR(-ENOMEM));
  // The copy is not on the commit list, so it must not inherit the link or the COW flag.
  zn->cnext = nullptr;
  clear_zflag(zn, ZNODE_COW);
  set_zflag(zn, ZNODE_DIRTY);
  ubifs_assert(c, !znode_flag(znode, ZNODE_OBSOLETE));
  // The old znode is not freed here because the commit is still using it; the flag marks that the
  // tree has dropped it.
  set_zflag(znode, ZNODE_OBSOLETE);
  // Cached children must point up to the copy, or a later walk upwards would end in the obsolete
  // znode. Branches at level 0 lead to leaves, which have no parent pointer.
  if (zn->level) {
    for (int i = 0; i < zn->child_cnt; i++)
      if (zn->zbranch[i].znode)
        zn->zbranch[i].znode->parent = zn;
  }
  c->dirty_zn_cnt++;
  int err = 0;
  if (zbr->len) {
    err = insert_old_idx(c, zbr->lnum, zbr->offs);
    if (err) {
      kfree(zn);
      clear_zflag(znode, ZNODE_OBSOLETE);
      c->dirty_zn_cnt--;
      return static_cast<ubifs_znode *>(ERR_PTR(err));
    }
    err = retire_idx_node(c, zbr->lnum, zbr->len);
  }
  zbr->znode = zn;
  // The position is already in the old index tree, and a zero len keeps later code from recording
  // or retiring it again.
  zbr->lnum = zbr->offs = zbr->len = 0;
  return err ? static_cast<ubifs_znode *>(ERR_PTR(err)) : zn;
}

// Makes a znode found without dirtying writable together with its ancestors. It climbs while
// noting the slot taken at each level, then descends through those slots with dirty_cow_znode,
// since a copied parent must be in place before its child's branch is changed.
ubifs_znode *dirty_cow_bottom_up(ubifs_info *c, ubifs_znode *znode) {
  int h = c->zroot.znode->level;
  // One slot per level is enough: a root at level 3 needs at most 3 entries and the buffer gets 4.
  // The count is reset on failure, so the next call tries the allocation again.
  if (h >= c->bottom_up_cnt) {
    kfree(c->bottom_up_buf);
    c->bottom_up_buf = static_cast<int *>(kmalloc_array(h + 1, sizeof(int), GFP_NOFS));
    c->bottom_up_cnt = c->bottom_up_buf ? h + 1 : 0;
    if (!c->bottom_up_buf)
      return static_cast<ubifs_znode *>(ERR_PTR(-ENOMEM));
  }
  int *path = c->bottom_up_buf;
  int p = 0;
  // Up to the first dirty znode whose parent is not being committed; the
  // way back down starts there.
  while (znode->parent) {
    if (!znode->parent->cnext && znode_flag(znode, ZNODE_DIRTY))
      break;
    path[p++] = znode->iip;
    znode = znode->parent;
  }
  for (;;) {
    ubifs_zbranch *zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
    znode = dirty_cow_znode(c, zbr);
    if (IS_ERR(znode) || !p)
      return znode;
    // The slots were pushed from the bottom up, so they are popped in reverse. The child is read
    // from the znode just returned, which may be a copy.
    znode = znode->zbranch[path[--p]].znode;
    ubifs_assert(c, znode);
  }
}

// As the descent to level 0, making every znode on the way writable.
int lookup_level0_dirty(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n) {
  s64 now = ktime_get_seconds();
  ubifs_znode *znode = c->zroot.znode;
  if (!znode) {
    znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  znode = dirty_cow_znode(c, &c->zroot);
  if (IS_ERR(znode))
    return PTR_ERR<int>(znode);
  znode->time = now;
  int exact;
  for (;;) {
    exact = ubifs_search_zbranch(c, znode, key, n);
    if (znode->level == 0)
      break;
    // The key sorts before everything in this znode, so the descent takes the leftmost child. At
    // level 0 the -1 is kept, and n + 1 then gives insertion slot 0.
    if (*n < 0)
      *n = 0;
    ubifs_zbranch *zbr = &znode->zbranch[*n];
    if (zbr->znode) {
      znode->time = now;
    } else {
      ubifs_znode *child = ubifs_load_znode(c, zbr, znode, *n);
      if (IS_ERR(child))
        return PTR_ERR<int>(child);
    }
    znode = dirty_cow_znode(c, zbr);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  *zn = znode;
  // Hashed keys can collide, and equal keys may spill over into the left neighbour. With no match
  // and n at -1, the last branch of that neighbour may still hold the key, so the search steps
  // back once.
  if (exact || !is_hash_key(key) || *n != -1)
    return exact;
  int found = tnc_step_back(c, key, zn, n);
  // The step back can land in a znode outside the path dirtied above, so that one has to be made
  // writable too.
  if (found != 1 || !((*zn)->cnext || !znode_flag(*zn, ZNODE_DIRTY)))
    return found;
  znode = dirty_cow_bottom_up(c, *zn);
  if (IS_ERR(znode))
    return PTR_ERR<int>(znode);
  *zn = znode;
  return 1;
}

// Makes the znode holding a branch found by a read-only walk writable.
int make_writable(ubifs_info *c, ubifs_znode **zn) {
  // A znode with cnext set is still linked in a commit, so the dirty flag alone does not settle
  // that it can be changed. The bottom-up pass decides whether a copy is needed.
  if ((*zn)->cnext || !znode_flag(*zn, ZNODE_DIRTY)) {
    ubifs_znode *z = dirty_cow_bottom_up(c, *zn);
    if (IS_ERR(z))
      return PTR_ERR<int>(z);
    *zn = z;
  }
  return 0;
}

// Needs a free slot: the caller makes sure child_cnt is below the fanout. Branches shift from the
// top down so none is overwritten, and each cached child gets its new iip, by which it finds its
// own branch in the parent.
void insert_zbranch(ubifs_info *c, ubifs_znode *znode, const ubifs_zbranch *zbr, int n) {
  ubifs_assert(c, znode_flag(znode, ZNODE_DIRTY));
  if (znode->level) {
    for (int i = znode->child_cnt; i > n; i--) {
      znode->zbranch[i] = znode->zbranch[i - 1];
      if (znode->zbranch[i].znode)
        znode->zbranch[i].znode->iip = i;
    }
    if (zbr->znode)
      zbr->znode->iip = n;
  } else {
    for (int i = znode->child_cnt; i > n; i--)
      znode->zbranch[i] = znode->zbranch[i - 1];
  }
  znode->zbranch[n] = *zbr;
  znode->child_cnt++;
  // A new first branch can lower the key range of this znode, so its flash copy may no longer be
  // found by key. tnc_insert checks the mark before it splits the znode.
  if (n == 0)
    znode->first_key_changed = 1;
}

// Carries a smaller first key upwards. If 30 is inserted before 50 in a leftmost znode, the
// parent's slot 0 changes from 50 to 30, and so on until an ancestor is not in slot 0, is the
// root, or already has a key that small.
void correct_parent_keys(ubifs_info *c, ubifs_znode *znode) {
  ubifs_assert(c, znode->parent && znode->iip == 0);
  ubifs_key *key = &znode->zbranch[0].key;
  while (keys_cmp(key, &znode->parent->zbranch[0].key) < 0) {
    znode->parent->zbranch[0].key = *key;
    znode = znode->parent;
    znode->first_key_changed = 1;
    if (!znode->parent || znode->iip)
      break;
    key = &znode->zbranch[0].key;
  }
}

// Inserts at slot n of a dirty znode. When the znode is full it is split, and the loop repeats one
// level up with the branch for the new half, until a znode has room or the root itself is split.
int tnc_insert(ubifs_info *c, ubifs_znode *znode, ubifs_zbranch *zbr, int n) {
  ubifs_key *key = &zbr->key;
  ubifs_zbranch up;  // the branch for the new half, inserted one level up
  bool appending = false;
  ubifs_assert(c, n >= 0 && n <= c->fanout);
again:
  {
    ubifs_znode *zp = znode->parent;
    if (znode->child_cnt < c->fanout) {
      insert_zbranch(c, znode, zbr, n);
      if (n == 0 && zp && znode->iip == 0)
        correct_parent_keys(c, znode);
      return 0;
    }
    // Full: split it.
    if (znode->first_key_changed) {
      ubifs_zbranch *pzbr = zp ? &zp->zbranch[znode->iip] : &c->zroot;
      if (pzbr->len) {
        int err = insert_old_idx(c, pzbr->lnum, pzbr->offs);
        if (err)
          return err;
        pzbr->lnum = pzbr->offs = pzbr->len = 0;
      }
    }
    auto *zn = static_cast<ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!zn)
      return -ENOMEM;
    zn->parent = zp;
    zn->level = znode->level;

    int keep, move;
    ubifs_znode *zi = nullptr;
    bool data_check = false;
    // The aim is to keep the data keys of one inode together. A key that goes after the last slot
    // behind data of the same inode counts as appending; a key in the middle goes through the
    // check below.
    if (znode->level == 0 && key_type(key) == UBIFS_DATA_KEY) {
      if (n == c->fanout) {
        const ubifs_key *k1 = &znode->zbranch[n - 1].key;
        if (key_inum(k1) == key_inum(key) && key_type(k1) == UBIFS_DATA_KEY)
          appending = true;
      } else {
        data_check = true;
      }
    } else if (appending && n != c->fanout) {
      appending = false;
      data_check = true;
    }
    // Splits exactly where the inode's data ends. With a fanout of 8, its keys in slots 0 to 5 and
    // n = 6, znode keeps 6 branches and gains the new one, while the 2 foreign branches move to
    // zn.
    if (data_check && n >= (c->fanout + 1) / 2) {
      const ubifs_key *k0 = &znode->zbranch[0].key;
      const ubifs_key *kn = &znode->zbranch[n].key;
      if (key_inum(k0) == key_inum(key) && key_type(k0) == UBIFS_DATA_KEY &&
          (key_inum(kn) != key_inum(key) || key_type(kn) != UBIFS_DATA_KEY)) {
        keep = n;
        move = c->fanout - keep;
        zi = znode;
        goto do_split;
      }
    }
    // Sequential writes leave the full znode as it is, and the new znode starts with just the new
    // branch. Halving would leave half-empty znodes behind each append.
    if (appending) {
      keep = c->fanout;
      move = 0;
    } else {
      keep = (c->fanout + 1) / 2;
      move = c->fanout - keep;
    }
    // The half that receives the new branch is allowed for here. With a fanout of 8, keep is 4: n
    // = 2 gives keep 3 and move 5, so the halves end with 4 and 5 branches; n = 6 becomes slot 2
    // of zn, again giving 4 and 5.
    if (n < keep) {
      zi = znode;
      move += 1;
      keep -= 1;
    } else {
      zi = zn;
      n -= keep;
      // Above level 0 the new branch leads to a znode made by the previous round, whose parent was
      // set to the znode now being split. It lands in zn, so it must point there.
      if (zn->level)
        zbr->znode->parent = zn;
    }
  do_split:
    set_zflag(zn, ZNODE_DIRTY);
    c->dirty_zn_cnt++;
    zn->child_cnt = move;
    znode->child_cnt = keep;
    for (int i = 0; i < move; i++) {
      zn->zbranch[i] = znode->zbranch[keep + i];
      // Moved children change both parent and slot; a stale iip would make them use a sibling's
      // branch.
      if (zn->level && zn->zbranch[i].znode) {
        zn->zbranch[i].znode->parent = zn;
        zn->zbranch[i].znode->iip = i;
      }
    }
    insert_zbranch(c, zi, zbr, n);
    if (zp) {
      if (n == 0 && zi == znode && znode->iip == 0)
        correct_parent_keys(c, znode);
      // The new half belongs directly after the old one. The zeroed position in its branch says
      // that it has not been written to flash.
      n = znode->iip + 1;
      up = {};
      up.key = zn->zbranch[0].key;
      up.znode = zn;
      zbr = &up;
      key = &up.key;
      znode = zp;
      goto again;
    }
    // The root was split: a new root above both halves.
    auto *zr = static_cast<ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!zr)
      return -ENOMEM;
    zr->child_cnt = 2;
    zr->level = znode->level + 1;
    set_zflag(zr, ZNODE_DIRTY);
    c->dirty_zn_cnt++;
    zr->zbranch[0].key = znode->zbranch[0].key;
    zr->zbranch[0].znode = znode;
    // The old root's flash position moves with it into slot 0 of the new root, and zroot is
    // cleared because the new root has no flash copy yet.
    zr->zbranch[0].lnum = c->zroot.lnum;
    zr->zbranch[0].offs = c->zroot.offs;
    zr->zbranch[0].len = c->zroot.len;
    zr->zbranch[1].key = zn->zbranch[0].key;
    zr->zbranch[1].znode = zn;
    c->zroot.lnum = c->zroot.offs = c->zroot.len = 0;
    c->zroot.znode = zr;
    znode->parent = zn->parent = zr;
    znode->iip = 0;
    zn->iip = 1;
    return 0;
  }
}

// Drops a znode that lost its last branch.
int retire_znode(ubifs_info *c, ubifs_znode *znode) {
  c->dirty_zn_cnt--;
  // Must come before the branch is removed from the parent, as the position is read from there.
  int err = insert_old_idx_znode(c, znode);
  if (err)
    return err;
  // A znode on the commit list cannot be freed without breaking that list. It is marked obsolete
  // and counted as clean instead.
  if (znode->cnext) {
    set_zflag(znode, ZNODE_OBSOLETE);
    c->clean_zn_cnt++;
    ubifs_clean_zn_cnt++;
  } else {
    kfree(znode);
  }
  return 0;
}

// Needs a writable level 0 znode, with its ancestors writable as well, since emptying it changes
// them too. The leaf's space becomes dirt before the slot is closed up.
int tnc_delete(ubifs_info *c, ubifs_znode *znode, int n) {
  ubifs_assert(c, znode->level == 0 && n >= 0 && n < znode->child_cnt);
  ubifs_zbranch *zbr = &znode->zbranch[n];
  lnc_free(zbr);
  int err = add_dirt(c, zbr->lnum, zbr->len);
  if (err) {
    ubifs_dump_znode(c, znode);
    return err;
  }
  for (int i = n; i < znode->child_cnt - 1; i++)
    znode->zbranch[i] = znode->zbranch[i + 1];
  znode->child_cnt--;
  if (znode->child_cnt > 0)
    return 0;

  // Empty: remove it, and every ancestor it leaves empty.
  ubifs_znode *zp;
  // Parent and slot are saved first because retire_znode may free the znode. A parent with
  // child_cnt 1 held just the branch that went away, so it is retired in the next round.
  do {
    ubifs_assert(c, !znode_flag(znode, ZNODE_OBSOLETE) && znode_flag(znode, ZNODE_DIRTY));
    zp = znode->parent;
    n = znode->iip;
    err = retire_znode(c, znode);
    if (err)
      return err;
    znode = zp;
  } while (znode->child_cnt == 1);

  znode->child_cnt--;
  ubifs_assert(c, znode->level != 0);
  // Slots are kept without gaps: removing slot 1 of 4 moves slots 2 and 3 down, and the cached
  // children are renumbered to match.
  for (int i = n; i < znode->child_cnt; i++) {
    znode->zbranch[i] = znode->zbranch[i + 1];
    if (znode->zbranch[i].znode)
      znode->zbranch[i].znode->iip = i;
  }

  if (!znode->parent) {
    // The root: collapse levels holding a single branch.
    while (znode->child_cnt == 1 && znode->level != 0) {
      ubifs_znode *zold = znode;
      zbr = &znode->zbranch[0];
      if (!zbr->znode) {
        ubifs_znode *child = ubifs_load_znode(c, zbr, znode, 0);
        if (IS_ERR(child))
          return PTR_ERR<int>(child);
      }
      // The child becomes the new root, so it must be writable before its parent and iip are
      // reset. If it was copied, zbr now has a zero position, and zroot takes over that zero
      // below.
      znode = dirty_cow_znode(c, zbr);
      if (IS_ERR(znode))
        return PTR_ERR<int>(znode);
      znode->parent = nullptr;
      znode->iip = 0;
      // The position of the root being dropped is recorded before zroot is overwritten.
      if (c->zroot.len) {
        err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
        if (err)
          return err;
      }
      c->zroot.lnum = zbr->lnum;
      c->zroot.offs = zbr->offs;
      c->zroot.len = zbr->len;
      c->zroot.znode = znode;
      c->dirty_zn_cnt--;
      // zbr points into zold, so zold is released after its fields have been copied to zroot.
      if (zold->cnext) {
        set_zflag(zold, ZNODE_OBSOLETE);
        c->clean_zn_cnt++;
        ubifs_clean_zn_cnt++;
      } else {
        kfree(zold);
      }
    }
  }
  return 0;
}

void add_leaf(ubifs_zbranch *zbr, const ubifs_key *key, int lnum, int offs, int len) {
  *zbr = {};
  zbr->key = *key;
  zbr->lnum = lnum;
  zbr->offs = offs;
  zbr->len = len;
}

// Points an existing leaf branch at a new node; the old one becomes dirt.
int repoint(ubifs_info *c, ubifs_zbranch *zbr, int lnum, int offs, int len) {
  lnc_free(zbr);
  int err = add_dirt(c, zbr->lnum, zbr->len);
  zbr->lnum = lnum;
  zbr->offs = offs;
  zbr->len = len;
  return err;
}

}  // namespace

// Keeps the tree sorted by LEB number, then by offset: (5, 4096) comes before (6, 0). A position
// that is already there is reported but treated as success, and the spare entry is freed.
int insert_old_idx(ubifs_info *c, int lnum, int offs) {
  auto *old = static_cast<ubifs_old_idx *>(kmalloc(sizeof(ubifs_old_idx), GFP_NOFS));
  if (!old)
    return -ENOMEM;
  old->lnum = lnum;
  old->offs = offs;
  rb_node **p = &c->old_idx.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubifs_old_idx *o = rb_entry(parent, ubifs_old_idx, rb);
    if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs)) {
      p = &parent->rb_left;
    } else if (lnum > o->lnum || offs > o->offs) {
      p = &parent->rb_right;
    } else {
      ubifs_err(c, "old idx added twice!");
      kfree(old);
      return 0;
    }
  }
  rb_link_node(&old->rb, parent, p);
  rb_insert_color(&old->rb, &c->old_idx);
  return 0;
}

void destroy_old_idx(ubifs_info *c) {
  ubifs_old_idx *old, *n;
  // Postorder visits children before their parent, so entries can be freed without rebalancing.
  // The root then still points to freed memory and must be reset.
  rbtree_postorder_for_each_entry_safe(old, n, &c->old_idx, rb) kfree(old);
  c->old_idx = RB_ROOT;
}

int ubifs_tnc_add(ubifs_info *c, const ubifs_key *key, int lnum, int offs, int len) {
  ubifs_znode *znode;
  int n;
  mutex_guard tnc(&c->tnc_mutex);
  int found = lookup_level0_dirty(c, key, &znode, &n);
  int err;
  if (found < 0) {
    err = found;
  } else if (!found) {
    ubifs_zbranch zbr;
    add_leaf(&zbr, key, lnum, offs, len);
    // The lookup left n at the last branch sorting before the key, so the new one goes right after
    // it; n = -1 gives slot 0.
    err = tnc_insert(c, znode, &zbr, n + 1);
  } else {
    err = repoint(c, &znode->zbranch[n], lnum, offs, len);
  }
  if (!err)
    err = dbg_check_tnc(c, 0);
  return err;
}

// Like ubifs_tnc_add, but for keys that different names can share. A matching name has its branch
// repointed; otherwise a further branch with the same key is inserted where the collision search
// stopped.
int ubifs_tnc_add_nm(ubifs_info *c, const ubifs_key *key, int lnum, int offs, int len, const ubifs_nm *nm) {
  ubifs_znode *znode;
  int n;
  int err = 0;
  {
    mutex_guard tnc(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0) {
      err = found;
      goto out;
    }
    if (found == 1) {
      found = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, nm, 1)
                           : resolve_collision(c, key, &znode, &n, nm);
      if (found < 0) {
        err = found;
        goto out;
      }
      // The collision search may have walked into a neighbouring znode. Both cases that follow,
      // repointing and inserting, modify it.
      err = make_writable(c, &znode);
      if (err)
        goto out;
      if (found == 1) {
        err = repoint(c, &znode->zbranch[n], lnum, offs, len);
        goto out;
      }
    }
    {
      ubifs_zbranch zbr;
      add_leaf(&zbr, key, lnum, offs, len);
      err = tnc_insert(c, znode, &zbr, n + 1);
      if (err)
        goto out;
      // Leaving the block by this jump destroys the guard and so releases tnc_mutex. The path also
      // skips the check at out.
      if (c->replaying)
        goto remove_stale;
    }
  out:
    if (!err)
      err = dbg_check_tnc(c, 0);
    return err;
  }
remove_stale:
  // A branch of an older copy of this entry may point nowhere; a name that
  // matches nothing finds it (with tnc_mutex free: the removal takes it).
  static const ubifs_nm noname = {"", 1};
  return ubifs_tnc_remove_nm(c, key, &noname);
}

// Moves a branch to a new position only if it still points to the old one, so a leaf that was
// changed in the meantime is not overwritten.
int ubifs_tnc_replace(ubifs_info *c, const ubifs_key *key, int old_lnum, int old_offs, int lnum, int offs,
                      int len) {
  ubifs_znode *znode;
  int n, err = 0;
  bool found_old = false;
  mutex_guard tnc(&c->tnc_mutex);
  int found = lookup_level0_dirty(c, key, &znode, &n);
  if (found < 0) {
    err = found;
    goto out;
  }
  if (found == 1) {
    ubifs_zbranch *zbr = &znode->zbranch[n];
    if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
      lnc_free(zbr);
      err = add_dirt(c, zbr->lnum, zbr->len);
      if (err)
        goto out;
      zbr->lnum = lnum;
      zbr->offs = offs;
      zbr->len = len;
      found_old = true;
    } else if (is_hash_key(key)) {
      // Branches with an equal key lie next to each other, possibly across znodes. The search goes
      // backwards and then forwards, each time from the branch first found, and stops at a
      // different key or at the end of the index.
      for (int dir = 0; dir < 2 && !found_old; dir++) {
        ubifs_znode *zn = znode;
        int nn = n;
        for (;;) {
          err = dir ? tnc_next(c, &zn, &nn) : tnc_prev(c, &zn, &nn);
          if (err == -ENOENT) {
            err = 0;
            break;
          }
          if (err)
            goto out;
          if (keys_cmp(&zn->zbranch[nn].key, key))
            break;
          if (zn->zbranch[nn].lnum == old_lnum && zn->zbranch[nn].offs == old_offs) {
            err = make_writable(c, &zn);
            if (err)
              goto out;
            ubifs_zbranch *z = &zn->zbranch[nn];
            lnc_free(z);
            err = add_dirt(c, z->lnum, z->len);
            if (err)
              goto out;
            z->lnum = lnum;
            z->offs = offs;
            z->len = len;
            found_old = true;
            break;
          }
        }
      }
    }
  }
  // No branch took the new node, so the space it occupies is dirt at once.
  if (!found_old)
    err = add_dirt(c, lnum, len);
out:
  if (!err)
    err = dbg_check_tnc(c, 0);
  return err;
}

// A key that is not in the index counts as success.
int ubifs_tnc_remove(ubifs_info *c, const ubifs_key *key) {
  ubifs_znode *znode;
  int n;
  mutex_guard tnc(&c->tnc_mutex);
  int found = lookup_level0_dirty(c, key, &znode, &n);
  int err = found < 0 ? found : found ? tnc_delete(c, znode, n) : 0;
  if (!err)
    err = dbg_check_tnc(c, 0);
  return err;
}

// Deletes the branch whose entry matches the name as well as the key. If the key or the name is
// not found, nothing is deleted and 0 is returned.
int ubifs_tnc_remove_nm(ubifs_info *c, const ubifs_key *key, const ubifs_nm *nm) {
  ubifs_znode *znode;
  int n, err;
  mutex_guard tnc(&c->tnc_mutex);
  err = lookup_level0_dirty(c, key, &znode, &n);
  if (err > 0) {
    err = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, nm, 0)
                       : resolve_collision(c, key, &znode, &n, nm);
    if (err > 0) {
      err = make_writable(c, &znode);
      if (!err)
        err = tnc_delete(c, znode, n);
    }
  }
  if (err >= 0)
    err = dbg_check_tnc(c, 0);
  return err;
}

// Removes an entry known by its hash and cookie instead of its name, which needs the double hash
// format.
int ubifs_tnc_remove_dh(ubifs_info *c, const ubifs_key *key, u32 cookie) {
  if (!c->double_hash)
    return -EOPNOTSUPP;
  ubifs_znode *znode;
  int n, err;
  mutex_guard tnc(&c->tnc_mutex);
  err = lookup_level0_dirty(c, key, &znode, &n);
  if (err <= 0)
    goto out;
  {
    void *dent = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
    if (!dent) {
      err = -ENOMEM;
      goto out;
    }
    err = ubifs_tnc_read_hashed(c, &znode->zbranch[n], dent);
    // A different cookie means that another entry shares the hash. The search then starts again
    // from the lowest entry key of the directory and moves znode and n to the match.
    if (!err && le32_to_cpu(static_cast<const ubifs_dent_node *>(dent)->cookie) != cookie) {
      ubifs_key start;
      lowest_dent_key(&start, key_inum(key));
      err = ubifs_lookup_level0(c, &start, &znode, &n);
      if (err >= 0)
        err = search_dh_cookie(c, key, dent, cookie, &znode, &n, err);
    }
    kfree(dent);
    if (err)
      goto out;
    // The second lookup does not dirty its path, so the znode found by it may still be clean or in
    // a commit.
    err = make_writable(c, &znode);
    if (!err)
      err = tnc_delete(c, znode, n);
  }
out:
  if (err >= 0)
    err = dbg_check_tnc(c, 0);
  return err;
}

// Both ends of the range are included. Each round removes at least one branch and then looks up
// afresh, because tnc_delete may free znodes or collapse the tree; the loop ends when the next key
// lies past to_key or there is none.
int ubifs_tnc_remove_range(ubifs_info *c, const ubifs_key *from_key, const ubifs_key *to_key) {
  ubifs_znode *znode;
  int n, err = 0;
  mutex_guard tnc(&c->tnc_mutex);
  for (;;) {
    err = lookup_level0_dirty(c, from_key, &znode, &n);
    if (err < 0)
      goto out;
    // There is no exact match for the start, so the first candidate is the next branch. It may lie
    // in another znode, which the lookup did not make writable.
    if (!err) {
      err = tnc_next(c, &znode, &n);
      if (err == -ENOENT) {
        err = 0;
        goto out;
      }
      if (err < 0)
        goto out;
      if (keys_cmp(&znode->zbranch[n].key, to_key) > 0) {
        err = 0;
        goto out;
      }
      err = make_writable(c, &znode);
      if (err)
        goto out;
    }
    // Drop the rest of this znode's branches in the range, then one by the
    // general delete, and look up again from the start of the range.
    int i = n + 1;
    for (; i < znode->child_cnt; i++) {
      ubifs_zbranch *zbr = &znode->zbranch[i];
      if (keys_cmp(&zbr->key, to_key) > 0)
        break;
      lnc_free(zbr);
      err = add_dirt(c, zbr->lnum, zbr->len);
      if (err) {
        ubifs_dump_znode(c, znode);
        goto out;
      }
    }
    // With n = 2 and slots 2 to 5 in the range, i stops at 6 and k is 3: slot 6 moves to slot 3.
    // Slot 2 is left to tnc_delete, which also handles a znode that becomes empty.
    int k = i - n - 1;
    if (k) {
      for (i = n + 1 + k; i < znode->child_cnt; i++)
        znode->zbranch[i - k] = znode->zbranch[i];
      znode->child_cnt -= k;
    }
    err = tnc_delete(c, znode, n);
    if (err)
      goto out;
  }
out:
  if (!err)
    err = dbg_check_tnc(c, 0);
  return err;
}

// Removes the extended attributes first, each with its entry and its own inode's keys, and then
// the keys of the host inode. An error stops the loop, and what was already removed stays removed.
int ubifs_tnc_remove_ino(ubifs_info *c, u32 inum) {
  ubifs_key key1, key2;
  void *prev = nullptr;
  ubifs_nm nm = {nullptr, 0};
  xent_key_init_hash(&key1, inum, 0);
  for (;;) {
    void *xent = ubifs_tnc_next_ent(c, &key1, &nm);
    if (IS_ERR(xent)) {
      int err = PTR_ERR<int>(xent);
      kfree(prev);
      if (err == -ENOENT)
        break;
      return err;
    }
    const ubifs_dent_node *x = static_cast<const ubifs_dent_node *>(xent);
    u32 xattr_inum = static_cast<u32>(le64_to_cpu(x->inum));
    nm.name = reinterpret_cast<const char *>(x->name);
    nm.len = le16_to_cpu(x->nlen);
    key_read(x->key, &key1);
    int err = ubifs_tnc_remove_nm(c, &key1, &nm);
    if (!err) {
      lowest_ino_key(&key1, xattr_inum);
      highest_ino_key(&key2, xattr_inum);
      err = ubifs_tnc_remove_range(c, &key1, &key2);
      // key1 was reused for the attribute's range, so the entry's key is read back for the next
      // ubifs_tnc_next_ent call.
      key_read(x->key, &key1);
      // A cached inode of the attribute goes with its host.
      if (!err && c->vfs_sb)
        ubifs_evict_xattr_inode(c, xattr_inum);
    }
    kfree(prev);
    // nm.name points into xent, so this entry has to live until the next one has been looked up;
    // the one before it can go.
    prev = xent;
    if (err) {
      kfree(prev);
      return err;
    }
  }
  lowest_ino_key(&key1, inum);
  highest_ino_key(&key2, inum);
  return ubifs_tnc_remove_range(c, &key1, &key2);
}

// A null result from lookup_znode means there is no such node in the index, and 0 is returned with
// nothing dirtied. Otherwise the znode and its path are made dirty.
int ubifs_dirty_idx_node(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs) {
  mutex_guard tnc(&c->tnc_mutex);
  ubifs_znode *znode = lookup_znode(c, key, level, lnum, offs);
  int err = 0;
  if (IS_ERR(znode))
    err = PTR_ERR<int>(znode);
  else if (znode) {
    znode = dirty_cow_bottom_up(c, znode);
    if (IS_ERR(znode))
      err = PTR_ERR<int>(znode);
  }
  return err;
}

}  // namespace zavik

// The tree node cache: index nodes read from flash on demand and checked,
// the descent by key, reads of leaf nodes (entry nodes cached in their
// branch), bulk-read collection, position queries, traversal and teardown.
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "ubifs.h"

namespace zavik {

// Moves together with c->clean_zn_cnt: a successful load adds one to both, and ubifs_tnc_close
// takes the instance's whole share out again. A change to one without the other leaves this sum
// wrong after the instance is closed.
long ubifs_clean_zn_cnt;

namespace {

void read_leaf_key(const void *node, ubifs_key *key) { key_read(ubifs_leaf_key(node), key); }

// Checks a znode read for branch `iip` of `parent` against its place in the
// tree: exactly one level below the parent (so no branch can name the node
// itself, an ancestor or the root, and every descent ends after at most the
// root's level + 1 steps), and keys inside the branch's range: from the
// branch's key up to the next branch's key of the nearest ancestor that has
// one (equal only for colliding keys). With every loaded znode in range the
// index is in order across nodes, whatever an image says. Returns the error
// number of the load's table, 0 when the znode fits.
int check_in_parent(const ubifs_info *c, const ubifs_znode *znode, const ubifs_znode *parent, int iip) {
  if (znode->level + 1 != parent->level) {
    ubifs_err(c, "bad index node: level %d under a node of level %d", znode->level, parent->level);
    return 8;
  }
  const ubifs_key *first = &znode->zbranch[0].key, *last = &znode->zbranch[znode->child_cnt - 1].key;
  // The first key may lie above the branch's key, as the branch's key is only a lower bound.
  // Lookups must therefore cope with a key that falls between the two.
  if (keys_cmp(first, &parent->zbranch[iip].key) < 0) {
    ubifs_err(c, "bad index node: first key below its branch %d's key", iip);
    return 9;
  }
  // The upper bound: the next branch up the path.
  const ubifs_znode *zp = parent;
  int n = iip;
  // A last branch has no right neighbour in its own node, so the bound comes from higher up. With
  // iip 2 of 3 branches, and the parent itself at branch 1 of 4, the loop climbs once and stops
  // with n = 1, so the bound is the grandparent's branch 2.
  while (zp && n + 1 >= zp->child_cnt) {
    n = zp->iip;
    zp = zp->parent;
  }
  // The climb ran past the root, so the node lies on the right edge of the tree and has no upper
  // bound.
  if (!zp)
    return 0;
  const ubifs_key *next = &zp->zbranch[n + 1].key;
  int cmp = keys_cmp(last, next);
  if (cmp > 0 || (cmp == 0 && !is_hash_key(last))) {
    ubifs_err(c, "bad index node: last key not below the next branch's key");
    return 9;
  }
  return 0;
}

}  // namespace

// Returns the new znode, linked into `zbr`, or an ERR_PTR. `parent` is null just for the root,
// which then skips the range check. The caller must see that zbr->znode is null first, since the
// pointer is overwritten without a look at it.
ubifs_znode *ubifs_load_znode(ubifs_info *c, ubifs_zbranch *zbr, ubifs_znode *parent, int iip) {
  // The zeroing matters: the loop below never sets a branch's leaf pointer, and
  // ubifs_tnc_read_hashed takes a non-null one for a cached entry. GFP_NOFS keeps memory reclaim
  // from calling back into the filesystem during the allocation.
  auto *znode = static_cast<ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_NOFS));
  u8 *idx = static_cast<u8 *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
  if (!znode || !idx) {
    kfree(znode);
    kfree(idx);
    return static_cast<ubifs_znode *>(ERR_PTR(-ENOMEM));
  }
  int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
  if (err) {
    kfree(znode);
    kfree(idx);
    return static_cast<ubifs_znode *>(ERR_PTR(err));
  }
  const ubifs_idx_node *idx_node = ubifs_node_as<ubifs_idx_node>(idx);
  znode->child_cnt = le16_to_cpu(idx_node->child_cnt);
  znode->level = le16_to_cpu(idx_node->level);
  int bad = 0;
  // A node without branches is never written, and every walk would step
  // before its first one.
  if (znode->child_cnt < 1 || znode->child_cnt > c->fanout || znode->level > UBIFS_MAX_TNC_LEVELS) {
    ubifs_err(c, "current fanout %d, branch count %d", c->fanout, znode->child_cnt);
    ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_TNC_LEVELS, znode->level);
    bad = 1;
  } else if (ubifs_idx_node_sz(znode->child_cnt, c->key_len) != zbr->len) {
    // The branches must be the node's own bytes, not what lies after it.
    ubifs_err(c, "index node of %d bytes, %d branches take %d", zbr->len, znode->child_cnt,
              ubifs_idx_node_sz(znode->child_cnt, c->key_len));
    bad = 1;
  }
  // Entered only once child_cnt is known to be at most c->fanout and to match the node's length,
  // so neither the znode's branch array nor the node's bytes are overrun. The first bad branch
  // ends the loop, and its number selects the error logged below.
  for (int i = 0; !bad && i < znode->child_cnt; i++) {
    const ubifs_branch *br = ubifs_idx_branch(idx_node, c->key_len, i);
    ubifs_zbranch *z = &znode->zbranch[i];
    key_read(br->key, &z->key);
    z->lnum = static_cast<int>(le32_to_cpu(br->lnum));
    z->offs = static_cast<int>(le32_to_cpu(br->offs));
    z->len = static_cast<int>(le32_to_cpu(br->len));
    z->znode = nullptr;
    // Summed wide: an offset or length near INT_MAX must not wrap past the end.
    if (z->lnum < c->main_first || z->lnum >= c->leb_cnt || z->offs < 0 || z->len < 0 ||
        static_cast<s64>(z->offs) + z->len > c->leb_size || (z->offs & 7)) {
      ubifs_err(c, "bad branch %d", i);
      bad = 2;
      break;
    }
    // Key types from UBIFS_TRUN_KEY up do not belong in the index. The test also bounds `type`,
    // which serves as an index into c->ranges further down.
    int type = key_type(&z->key);
    if (type >= UBIFS_TRUN_KEY) {
      ubifs_err(c, "bad key type at slot %d: %d", i, type);
      bad = 3;
      break;
    }
    // Above level 0 a branch leads to another index node whatever the type of its key, so the
    // length is held against the index node's range and not the key type's.
    if (znode->level) {
      // The child is read into a buffer of the largest index node.
      const ubifs_range &r = c->ranges[UBIFS_IDX_NODE];
      if (z->len < r.min_len || z->len > r.max_len) {
        ubifs_err(c, "bad target node (type %d) length (%d)", UBIFS_IDX_NODE, z->len);
        ubifs_err(c, "have to be in range of %d-%d", r.min_len, r.max_len);
        bad = 5;
        break;
      }
      continue;
    }
    const ubifs_range &r = c->ranges[type];
    // A max_len of zero marks a node type of fixed size, whose one valid length is min_len.
    // Otherwise both ends of the range are allowed.
    if (!r.max_len && z->len != r.min_len) {
      ubifs_err(c, "bad target node (type %d) length (%d)", type, z->len);
      ubifs_err(c, "have to be %d", r.min_len);
      bad = 4;
    } else if (r.max_len && (z->len < r.min_len || z->len > r.max_len)) {
      ubifs_err(c, "bad target node (type %d) length (%d)", type, z->len);
      ubifs_err(c, "have to be in range of %d-%d", r.min_len, r.max_len);
      bad = 5;
    }
  }
  // Comparing neighbours is enough to prove the whole node sorted, which the binary search in
  // ubifs_search_zbranch depends on. Equal neighbours are accepted for hashed keys alone, because
  // two names can share a hash.
  for (int i = 0; !bad && i + 1 < znode->child_cnt; i++) {
    const ubifs_key *a = &znode->zbranch[i].key, *b = &znode->zbranch[i + 1].key;
    int cmp = keys_cmp(a, b);
    if (cmp > 0) {
      ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
      bad = 6;
    } else if (cmp == 0 && !is_hash_key(a)) {
      ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
      bad = 7;
    }
  }
  // Entries of one hash stand in name order: lookups and listings rely on
  // it, and a listing of a run out of order would go round for ever.
  for (int i = 0; !bad && !znode->level && i + 1 < znode->child_cnt; i++) {
    // Only neighbours with equal keys need their names compared; the loop above has already let
    // equality through for hashed keys only.
    if (keys_cmp(&znode->zbranch[i].key, &znode->zbranch[i + 1].key))
      continue;
    int ordered = ubifs_zbranches_in_name_order(c, &znode->zbranch[i], &znode->zbranch[i + 1]);
    // A negative value means that the comparison itself failed, so that error is passed on as it
    // is instead of being reported as a bad index node.
    if (ordered < 0) {
      kfree(znode);
      kfree(idx);
      return static_cast<ubifs_znode *>(ERR_PTR(ordered));
    }
    if (!ordered) {
      ubifs_err(c, "entries %d and %d of one hash are out of name order", i, i + 1);
      bad = 10;
    }
  }
  if (!bad && parent)
    bad = check_in_parent(c, znode, parent, iip);
  if (bad) {
    ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, bad);
    ubifs_dump_node(c, idx);
    kfree(znode);
    kfree(idx);
    return static_cast<ubifs_znode *>(ERR_PTR(-EINVAL));
  }
  kfree(idx);
  c->clean_zn_cnt++;
  ubifs_clean_zn_cnt++;
  // Linking comes last, after every check, so a failed load leaves the branch without a child and
  // a later descent tries again. The parent and iip set here are what tnc_next, tnc_prev and the
  // sibling walks use to climb.
  zbr->znode = znode;
  znode->parent = parent;
  znode->time = ktime_get_seconds();
  znode->iip = iip;
  return znode;
}

// The child of branch `n` of a znode above level 0, loaded if needed.
ubifs_znode *ubifs_tnc_child(ubifs_info *c, ubifs_znode *znode, int n) {
  ubifs_zbranch *zbr = &znode->zbranch[n];
  if (zbr->znode)
    return zbr->znode;
  return ubifs_load_znode(c, zbr, znode, n);
}

// Reads a leaf node that must be there: a node with another key than the branch's is an error,
// logged and returned as -EINVAL. If the LEB has a write-buffer the read goes through it, since
// the node may not have reached the flash yet. `node` must have room for zbr->len bytes.
int ubifs_tnc_read_node(ubifs_info *c, const ubifs_zbranch *zbr, void *node) {
  int type = key_type(&zbr->key);
  ubifs_wbuf *wbuf = ubifs_get_wbuf(c, zbr->lnum);
  int err = wbuf ? ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs)
                 : ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
  if (err)
    return err;
  ubifs_key key;
  read_leaf_key(node, &key);
  if (!keys_eq(&key, &zbr->key)) {
    ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, node);
    return -EINVAL;
  }
  return 0;
}

// Returns 1 when the expected node is there, 0 when the bytes are something else, and a negative
// number when the read fails. The zero case is not logged, as callers use this where the node may
// rightly be gone, during replay or after garbage collection moved it.
int fallible_read_node(ubifs_info *c, const ubifs_key *key, const ubifs_zbranch *zbr, void *node) {
  int type = key_type(key);
  int err = ubifs_leb_read(c, zbr->lnum, node, zbr->offs, zbr->len, 1);
  if (err) {
    ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
    return err;
  }
  const ubifs_ch *n = static_cast<const ubifs_ch *>(node);
  // The length must match before the CRC is computed, because the CRC is taken over zbr->len
  // bytes.
  if (le32_to_cpu(n->magic) != UBIFS_NODE_MAGIC || n->node_type != type || ubifs_node_len(n) != zbr->len)
    return 0;
  // Even when the CRC of a data node is skipped, the header tests above and the key comparison
  // below still apply.
  bool skip_crc = type == UBIFS_DATA_NODE && c->no_chk_data_crc && !c->mounting && !c->remounting_rw;
  if (!skip_crc && le32_to_cpu(n->crc) != ubifs_node_crc(n, zbr->len))
    return 0;
  ubifs_key nkey;
  read_leaf_key(n, &nkey);
  return keys_eq(&nkey, key) ? 1 : 0;
}

// Reads an entry node through its branch's cached copy, caching it on the
// first read.
int ubifs_tnc_read_hashed(ubifs_info *c, ubifs_zbranch *zbr, void *node) {
  if (zbr->leaf) {
    memcpy(node, zbr->leaf, zbr->len);
    return 0;
  }
  int err;
  // While the journal is replayed the index can name an entry that is no longer on flash, so a
  // node that does not match becomes -ENOENT instead of a logged corruption.
  if (c->replaying) {
    err = fallible_read_node(c, &zbr->key, zbr, node);
    err = err < 0 ? err : err == 0 ? -ENOENT : 0;
  } else {
    err = ubifs_tnc_read_node(c, zbr, node);
  }
  if (err)
    return err;
  err = ubifs_validate_entry(c, node);
  if (err) {
    dump_stack();
    ubifs_dump_node(c, node);
    return err;
  }
  // A failed allocation is no error. The leaf stays null, the caller already has its data, and the
  // next read goes to the flash again.
  zbr->leaf = kmemdup(node, zbr->len, GFP_NOFS);
  return 0;
}

// Returns 1 with the matching branch, or 0 with the last branch whose key is below `key`, which is
// -1 if there is none. With keys 10, 20, 30 and a search for 25, mid 1 moves beg to 2, mid 2 moves
// end to 2, and n becomes 1. In a run of equal keys the hit can be any of them, so callers who
// care must look both ways.
int ubifs_search_zbranch(const ubifs_info *, const ubifs_znode *znode, const ubifs_key *key, int *n) {
  int beg = 0, end = znode->child_cnt;
  while (beg < end) {
    int mid = (beg + end) >> 1;
    int cmp = keys_cmp(key, &znode->zbranch[mid].key);
    if (cmp > 0) {
      beg = mid + 1;
    } else if (cmp < 0) {
      end = mid;
    } else {
      *n = mid;
      return 1;
    }
  }
  *n = end - 1;
  return 0;
}

// Steps to the next leaf branch, climbing until an ancestor has a branch to the right and then
// going down its left edge. Returns -ENOENT after the last branch. On any failure the caller's
// znode and n keep their old values, so the old position stays usable.
int tnc_next(ubifs_info *c, ubifs_znode **zn, int *n) {
  ubifs_znode *znode = *zn;
  int nn = *n + 1;
  if (nn < znode->child_cnt) {
    *n = nn;
    return 0;
  }
  for (;;) {
    ubifs_znode *zp = znode->parent;
    if (!zp)
      return -ENOENT;
    nn = znode->iip + 1;
    znode = zp;
    if (nn < znode->child_cnt) {
      znode = ubifs_tnc_child(c, znode, nn);
      if (IS_ERR(znode))
        return PTR_ERR<int>(znode);
      while (znode->level) {
        znode = ubifs_tnc_child(c, znode, 0);
        if (IS_ERR(znode))
          return PTR_ERR<int>(znode);
      }
      nn = 0;
      break;
    }
  }
  *zn = znode;
  *n = nn;
  return 0;
}

// The mirror of tnc_next: climb to an ancestor with a branch to the left, then go down its right
// edge. An n of -1 is accepted as the place before a znode's first branch, which is how
// tnc_step_back calls it.
int tnc_prev(ubifs_info *c, ubifs_znode **zn, int *n) {
  ubifs_znode *znode = *zn;
  int nn = *n;
  if (nn > 0) {
    *n = nn - 1;
    return 0;
  }
  for (;;) {
    ubifs_znode *zp = znode->parent;
    if (!zp)
      return -ENOENT;
    nn = znode->iip - 1;
    znode = zp;
    if (nn >= 0) {
      znode = ubifs_tnc_child(c, znode, nn);
      if (IS_ERR(znode))
        return PTR_ERR<int>(znode);
      while (znode->level) {
        znode = ubifs_tnc_child(c, znode, znode->child_cnt - 1);
        if (IS_ERR(znode))
          return PTR_ERR<int>(znode);
      }
      nn = znode->child_cnt - 1;
      break;
    }
  }
  *zn = znode;
  *n = nn;
  return 0;
}

// Returns 1 for an exact hit, 0 for none and a negative error. On 0, n is the branch before the
// key's place, or -1 if the key sorts before all of the leaf. With colliding keys the hit is some
// entry of the run, not necessarily the first.
int ubifs_lookup_level0(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n) {
  s64 now = ktime_get_seconds();
  ubifs_znode *znode = c->zroot.znode;
  if (!znode) {
    znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  znode->time = now;
  int exact;
  for (;;) {
    exact = ubifs_search_zbranch(c, znode, key, n);
    if (znode->level == 0)
      break;
    // The key sorts before the whole node, so the leftmost child is the only one to go down to;
    // the leaf search then reports the miss as -1.
    if (*n < 0)
      *n = 0;
    ubifs_zbranch *zbr = &znode->zbranch[*n];
    if (zbr->znode) {
      znode->time = now;
      znode = zbr->znode;
      continue;
    }
    znode = ubifs_load_znode(c, zbr, znode, *n);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  *zn = znode;
  // Two leaves can share a hash across their border. If the left leaf ends with hash H and the
  // right branch's key is also H, but the right leaf now starts above H, the descent for H goes
  // right and finds -1 although the left leaf holds a match. Other keys cannot repeat across a
  // border.
  if (exact || !is_hash_key(key) || *n != -1)
    return exact;
  return tnc_step_back(c, key, zn, n);
}

int tnc_step_back(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n) {
  // A run of colliding keys may end in the previous znode.
  ubifs_znode *znode = *zn;
  int err = tnc_prev(c, &znode, n);
  if (err == -ENOENT) {
    *n = -1;
    return 0;
  }
  if (err < 0)
    return err;
  // The entry before has another hash, so n goes back to -1. The caller's znode was not touched,
  // as the step was made on a local copy.
  if (keys_cmp(key, &znode->zbranch[*n].key)) {
    *n = -1;
    return 0;
  }
  *zn = znode;
  return 1;
}

// Finds the znode to the left at the same level, loading nodes on the way. Returns null at the
// left edge of the tree, or an ERR_PTR, so callers must test for both.
ubifs_znode *left_znode(ubifs_info *c, ubifs_znode *znode) {
  int level = znode->level;
  for (;;) {
    int n = znode->iip - 1;
    znode = znode->parent;
    if (!znode)
      return nullptr;
    if (n >= 0) {
      znode = ubifs_tnc_child(c, znode, n);
      if (IS_ERR(znode))
        return znode;
      while (znode->level != level) {
        znode = ubifs_tnc_child(c, znode, znode->child_cnt - 1);
        if (IS_ERR(znode))
          return znode;
      }
      return znode;
    }
  }
}

ubifs_znode *right_znode(ubifs_info *c, ubifs_znode *znode) {
  int level = znode->level;
  for (;;) {
    int n = znode->iip + 1;
    znode = znode->parent;
    if (!znode)
      return nullptr;
    if (n < znode->child_cnt) {
      znode = ubifs_tnc_child(c, znode, n);
      if (IS_ERR(znode))
        return znode;
      while (znode->level != level) {
        znode = ubifs_tnc_child(c, znode, 0);
        if (IS_ERR(znode))
          return znode;
      }
      return znode;
    }
  }
}

// Says whether LEB `lnum` may have been garbage collected since the pass count was `gc_seq1`.
// Doubt counts as yes, which costs the caller no more than a retry. If the count went from 5 to 7
// the answer is true for every LEB; if it went to 6, the last collected LEB decides.
bool maybe_leb_gced(const ubifs_info *c, int lnum, int gc_seq1) {
  int gced_lnum = c->gc_last_lnum;
  int gc_seq2 = c->gc_pass_cnt;
  if (gc_seq1 == gc_seq2)
    return false;
  // Only the LEB of the latest pass is recorded, so after two or more passes the earlier ones are
  // unknown.
  if (gc_seq1 + 1 != gc_seq2)
    return true;
  // One pass ran: it may have collected this LEB, or another one.
  if (c->gc_last_lnum != gced_lnum)
    return true;
  return gced_lnum == lnum;
}

// Reads the leaf node for `key`, and stores its position if `lnum` is given, in which case `offs`
// must be given too. The first attempt reads without tnc_mutex so that others are not held up by
// the flash. If that read is in doubt, a second one runs with the mutex held and its result is
// final.
int ubifs_tnc_locate(ubifs_info *c, const ubifs_key *key, void *node, int *lnum, int *offs) {
  bool safely = false;
  for (;;) {
    ubifs_zbranch zbr;
    int gc_seq;
    {
      mutex_guard tnc(&c->tnc_mutex);
      ubifs_znode *znode;
      int n;
      int found = ubifs_lookup_level0(c, key, &znode, &n);
      if (found <= 0)
        return found ? found : -ENOENT;
      ubifs_zbranch *zt = &znode->zbranch[n];
      if (lnum) {
        *lnum = zt->lnum;
        *offs = zt->offs;
      }
      // Entries are read with the mutex held from the start, because the read may store a cached
      // copy in the tree's branch.
      if (is_hash_key(key))
        return ubifs_tnc_read_hashed(c, zt, node);
      if (safely)
        return ubifs_tnc_read_node(c, zt, node);
      // The branch is copied since `zt` may change or be freed once the mutex is dropped. The pass
      // count is taken under the same lock, so a pass that moves the node afterwards shows up as a
      // difference.
      zbr = *zt;
      gc_seq = c->gc_pass_cnt;
    }
    if (ubifs_get_wbuf(c, zbr.lnum))
      return ubifs_tnc_read_node(c, &zbr, node);
    int err = fallible_read_node(c, key, &zbr, node);
    // A read error is not returned yet either: the LEB may have been collected in the meantime,
    // and only the read under the mutex can tell a moved node from a damaged one.
    if (err <= 0 || maybe_leb_gced(c, zbr.lnum, gc_seq)) {
      safely = true;
      continue;
    }
    return 0;
  }
}

// Collects branches of one inode's data nodes that lie back to back in one LEB, starting at
// bu->key, so that ubifs_tnc_bulk_read can fetch them in one read. A return of 0 may still leave
// cnt at 0 when no data node follows. blk_cnt counts blocks including holes, cnt only nodes.
int ubifs_tnc_get_bu_keys(ubifs_info *c, bu_info *bu) {
  int n, err = 0, lnum = -1, offs = 0, len = 0;
  u32 block = key_block(&bu->key);
  ubifs_znode *znode;
  bu->cnt = 0;
  bu->blk_cnt = 0;
  bu->eof = 0;
  {
    mutex_guard tnc(&c->tnc_mutex);
    err = ubifs_lookup_level0(c, &bu->key, &znode, &n);
    if (err < 0)
      goto out;
    if (err) {
      ubifs_zbranch *zbr = &znode->zbranch[n];
      len = zbr->len;
      if (len > bu->buf_len) {
        err = -EINVAL;
        goto out;
      }
      bu->zbranch[bu->cnt++] = *zbr;
      bu->blk_cnt++;
      lnum = zbr->lnum;
      offs = ubifs_align(zbr->offs + zbr->len, 8);
    }
    for (;;) {
      err = tnc_next(c, &znode, &n);
      if (err)
        goto out;
      ubifs_zbranch *zbr = &znode->zbranch[n];
      const ubifs_key *key = &zbr->key;
      // Leaving the inode's data keys is treated like the end of the tree: -ENOENT becomes eof
      // with a zero return at the label below.
      if (key_inum(key) != key_inum(&bu->key) || key_type(key) != UBIFS_DATA_KEY) {
        err = -ENOENT;
        goto out;
      }
      if (lnum < 0) {
        lnum = zbr->lnum;
        offs = ubifs_align(zbr->offs + zbr->len, 8);
        len = zbr->len;
        if (len > bu->buf_len) {
          err = -EINVAL;
          goto out;
        }
      } else {
        // `offs` is where the next node must start. A node at 1000 with length 100 ends at 1100,
        // so its follower must be at 1104. A gap or another LEB just ends the run, with err still
        // 0 and eof unset.
        if (zbr->lnum != lnum || zbr->offs != offs)
          goto out;
        offs += ubifs_align(zbr->len, 8);
        len = ubifs_align(len, 8) + zbr->len;
        if (len > bu->buf_len)
          goto out;
      }
      u32 next_block = key_block(key);
      // Blocks without a node are holes and count too. After block 4 alone blk_cnt is 1; if the
      // next node is block 7, holes 5 and 6 raise it to 3 and the node itself to 4.
      bu->blk_cnt += static_cast<int>(next_block - block - 1);
      if (bu->blk_cnt >= UBIFS_BULK_READ_MAX)
        goto out;
      block = next_block;
      bu->zbranch[bu->cnt++] = *zbr;
      bu->blk_cnt++;
      if (bu->cnt >= UBIFS_BULK_READ_MAX || bu->blk_cnt >= UBIFS_BULK_READ_MAX)
        goto out;
    }
  out:
    if (err == -ENOENT) {
      bu->eof = 1;
      err = 0;
    }
    // Recorded while the mutex still guards the branches just copied, so that ubifs_tnc_bulk_read
    // can notice a collection that happens after this point.
    bu->gc_pass_cnt = c->gc_pass_cnt;
  }
  if (err)
    return err;
  // A large hole is added in one go and can push the count past the limit before the loop stops.
  if (bu->blk_cnt > UBIFS_BULK_READ_MAX)
    bu->blk_cnt = UBIFS_BULK_READ_MAX;
  return 0;
}

namespace {

// Reads a run of a LEB, taking the part still in a journal head's
// write-buffer from the buffer.
int read_wbuf(ubifs_wbuf *wbuf, void *buf, int len, int lnum, int offs) {
  const ubifs_info *c = wbuf->c;
  int rlen = -1;  // stays -1 when no part of the run is in the buffer
  {
    mutex_guard io(&wbuf->io_mutex);
    // With the buffer starting at 4096, a run of 200 bytes at 4000 gives rlen 96: 104 bytes are
    // copied from the start of the buffer to buf + 96, and the first 96 are read from flash below.
    // A run at 4100 gives rlen 0 and from 4, so no flash read is needed.
    if (wbuf->lnum == lnum && offs + len > wbuf->offs) {
      int overlap = wbuf->offs - offs;
      rlen = overlap > 0 ? overlap : 0;
      int from = offs > wbuf->offs ? offs - wbuf->offs : 0;
      memcpy(static_cast<u8 *>(buf) + rlen, wbuf->buf + from, len - rlen);
    }
  }
  if (rlen < 0)
    return ubifs_leb_read(c, lnum, buf, offs, len, 0);
  return rlen > 0 ? ubifs_leb_read(c, lnum, buf, offs, rlen, 0) : 0;
}

int validate_data_node(const ubifs_info *c, const u8 *buf, const ubifs_zbranch *zbr) {
  int type = ubifs_node_type(buf);
  int err;
  if (type != UBIFS_DATA_NODE) {
    ubifs_err(c, "bad node type (%d but expected %d)", type, UBIFS_DATA_NODE);
    err = -EINVAL;
  } else if ((err = ubifs_check_node(c, buf, zbr->lnum, zbr->offs, 0, 0))) {
    ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
  } else if (ubifs_node_len(buf) != zbr->len) {
    ubifs_err(c, "bad node length %d, expected %d", ubifs_node_len(buf), zbr->len);
    err = -EINVAL;
  } else {
    ubifs_key key;
    read_leaf_key(buf, &key);
    if (!keys_eq(&zbr->key, &key)) {
      ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
      err = -EINVAL;
    }
  }
  if (err) {
    ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, buf);
    dump_stack();
  }
  return err;
}

}  // namespace

// Needs cnt to be at least 1 and the branches to be as ubifs_tnc_get_bu_keys left them. Returns
// -EAGAIN if the LEB may have been collected since then, and the caller must gather the keys anew.
// It does not take tnc_mutex, as it works on copied branches.
int ubifs_tnc_bulk_read(ubifs_info *c, bu_info *bu) {
  int lnum = bu->zbranch[0].lnum, offs = bu->zbranch[0].offs;
  const ubifs_zbranch &last = bu->zbranch[bu->cnt - 1];
  int len = last.offs + last.len - offs;
  if (len > bu->buf_len) {
    ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
    return -EINVAL;
  }
  ubifs_wbuf *wbuf = ubifs_get_wbuf(c, lnum);
  int err = wbuf ? read_wbuf(wbuf, bu->buf, len, lnum, offs) : ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);
  // Tested before the read's own result: if the nodes were moved, both a read error and odd
  // contents mean nothing.
  if (maybe_leb_gced(c, lnum, bu->gc_pass_cnt))
    return -EAGAIN;
  // -EBADMSG is not final here; the node checks below decide whether the data can be used.
  if (err && err != -EBADMSG) {
    ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
    dump_stack();
    return err;
  }
  u8 *buf = static_cast<u8 *>(bu->buf);
  for (int i = 0; i < bu->cnt; i++) {
    err = validate_data_node(c, buf, &bu->zbranch[i]);
    if (err)
      return err;
    // Nodes start on 8-byte boundaries, the same rounding that was used when the run was
    // collected.
    buf += ubifs_align(bu->zbranch[i].len, 8);
  }
  return 0;
}

// Finds the index node of `level` at the given position, loading it if needed, and returns null if
// the index has none there. The search ends one level above, as a node's position is held in its
// parent's branch. The root has no such parent and is compared through c->zroot first.
ubifs_znode *lookup_znode(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs) {
  if (level < 0)
    return static_cast<ubifs_znode *>(ERR_PTR(-EINVAL));
  ubifs_znode *znode = c->zroot.znode;
  if (!znode) {
    znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(znode))
      return znode;
  }
  if (c->zroot.lnum == lnum && c->zroot.offs == offs)
    return znode;
  if (level >= znode->level)
    return nullptr;
  int n;
  for (;;) {
    ubifs_search_zbranch(c, znode, key, &n);
    // The key sorts before this whole node, so the branch that could cover it is the last suitable
    // one in the left neighbour. Without a neighbour the result is null.
    if (n < 0) {
      znode = left_znode(c, znode);
      if (!znode || IS_ERR(znode))
        return znode;
      ubifs_search_zbranch(c, znode, key, &n);
      ubifs_assert(c, n >= 0);
    }
    if (znode->level == level + 1)
      break;
    znode = ubifs_tnc_child(c, znode, n);
    if (IS_ERR(znode))
      return znode;
  }
  if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
    return ubifs_tnc_child(c, znode, n);
  if (!is_hash_key(key))
    return nullptr;
  // Colliding keys: look both ways along the run of equal keys.
  ubifs_znode *zn = znode;
  int nn = n;
  for (;;) {
    if (n)
      n -= 1;
    else {
      znode = left_znode(c, znode);
      if (!znode)
        break;
      if (IS_ERR(znode))
        return znode;
      n = znode->child_cnt - 1;
    }
    if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
      return ubifs_tnc_child(c, znode, n);
    // The position is compared before the key, so the first branch with a smaller key is tried as
    // well. Its key is only a lower bound, and the node below it may hold the start of the run.
    if (keys_cmp(&znode->zbranch[n].key, key) < 0)
      break;
  }
  znode = zn;
  n = nn;
  for (;;) {
    if (++n >= znode->child_cnt) {
      znode = right_znode(c, znode);
      if (!znode)
        break;
      if (IS_ERR(znode))
        return znode;
      n = 0;
    }
    if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
      return ubifs_tnc_child(c, znode, n);
    if (keys_cmp(&znode->zbranch[n].key, key) > 0)
      break;
  }
  return nullptr;
}

// Returns 0 if the index does not have the node, 1 if its znode is dirty, 2 if it is clean, or a
// negative error.
int is_idx_node_in_tnc(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs) {
  ubifs_znode *znode = lookup_znode(c, key, level, lnum, offs);
  if (!znode)
    return 0;
  if (IS_ERR(znode))
    return PTR_ERR<int>(znode);
  return znode_flag(znode, ZNODE_DIRTY) ? 1 : 2;
}

namespace {

// Comparing keys is not enough for hashed ones: the lookup may hit another entry of the same hash,
// so the run is walked backwards and then forwards from the hit until the position matches or the
// key changes.
int is_leaf_node_in_tnc(ubifs_info *c, const ubifs_key *key, int lnum, int offs) {
  ubifs_znode *znode, *zn;
  int n, nn;
  int found = ubifs_lookup_level0(c, key, &znode, &n);
  if (found <= 0)
    return found;
  const ubifs_zbranch *zbr = &znode->zbranch[n];
  if (zbr->lnum == lnum && zbr->offs == offs)
    return 1;
  if (!is_hash_key(key))
    return 0;
  zn = znode;
  nn = n;
  for (;;) {
    int err = tnc_prev(c, &znode, &n);
    if (err == -ENOENT)
      break;
    if (err)
      return err;
    if (keys_cmp(key, &znode->zbranch[n].key))
      break;
    if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
      return 1;
  }
  znode = zn;
  n = nn;
  for (;;) {
    int err = tnc_next(c, &znode, &n);
    if (err == -ENOENT)
      return 0;
    if (err)
      return err;
    if (keys_cmp(key, &znode->zbranch[n].key))
      return 0;
    if (znode->zbranch[n].lnum == lnum && znode->zbranch[n].offs == offs)
      return 1;
  }
}

}  // namespace

// Returns 1 if the index still refers to the node at this position, 0 if not, or a negative error.
// Takes tnc_mutex itself, so the caller must not hold it.
int ubifs_tnc_has_node(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs, int is_idx) {
  mutex_guard tnc(&c->tnc_mutex);
  if (is_idx) {
    int err = is_idx_node_in_tnc(c, key, level, lnum, offs);
    if (err > 0)
      err = err == 2 ? 1 : 0;  // only a clean znode still needs its flash copy
    return err;
  }
  return is_leaf_node_in_tnc(c, key, lnum, offs);
}

// Goes down through the first loaded child at each level until a znode has none loaded. Nothing is
// read from flash, so the walk covers just what is in memory.
ubifs_znode *ubifs_tnc_postorder_first(ubifs_znode *znode) {
  if (!znode)
    return nullptr;
  for (;;) {
    if (znode->level == 0)
      return znode;
    ubifs_znode *child = nullptr;
    for (int i = 0; i < znode->child_cnt && !child; i++)
      child = znode->zbranch[i].znode;
    if (!child)
      return znode;
    znode = child;
  }
}

// Uses the znode's parent and iip, so it must be called before the znode is freed. The parent
// follows only after all its loaded children.
ubifs_znode *ubifs_tnc_postorder_next(const ubifs_info *, ubifs_znode *znode) {
  ubifs_znode *zp = znode->parent;
  if (!zp)
    return nullptr;
  for (int i = znode->iip + 1; i < zp->child_cnt; i++)
    if (zp->zbranch[i].znode)
      return ubifs_tnc_postorder_first(zp->zbranch[i].znode);
  return zp;
}

namespace {

// The first loaded znode at `level` under `zr`, left to right.
ubifs_znode *first_at_level(ubifs_znode *zr, int level) {
  if (zr->level == level)
    return zr;
  for (int i = 0; i < zr->child_cnt; i++) {
    ubifs_znode *child = zr->zbranch[i].znode;
    if (child)
      if (ubifs_znode *z = first_at_level(child, level))
        return z;
  }
  return nullptr;
}

// The next loaded znode at the same level to the right, within `zr`.
ubifs_znode *next_at_level(ubifs_znode *zr, ubifs_znode *znode) {
  int level = znode->level;
  while (znode != zr && znode->parent) {
    ubifs_znode *zp = znode->parent;
    for (int i = znode->iip + 1; i < zp->child_cnt; i++) {
      ubifs_znode *child = zp->zbranch[i].znode;
      if (child)
        if (ubifs_znode *z = first_at_level(child, level))
          return z;
    }
    znode = zp;
  }
  return nullptr;
}

}  // namespace

// Walks the loaded znodes of `zr` level by level from the top down, left to right within a level;
// pass null to start. A level without loaded znodes ends the walk, as nothing below it can be
// loaded either.
ubifs_znode *ubifs_tnc_levelorder_next(const ubifs_info *, ubifs_znode *zr, ubifs_znode *znode) {
  if (!znode)
    return zr;
  if (znode == zr)
    return zr->level ? first_at_level(zr, zr->level - 1) : nullptr;
  if (ubifs_znode *z = next_at_level(zr, znode))
    return z;
  return znode->level ? first_at_level(zr, znode->level - 1) : nullptr;
}

// Frees the loaded znodes below and including `znode`, children first, and returns how many were
// clean. The counters and the pointer that led to `znode` are left to the caller, as in
// ubifs_tnc_close.
long ubifs_destroy_tnc_subtree(const ubifs_info *, ubifs_znode *znode) {
  long clean_freed = 0;
  ubifs_znode *zn = ubifs_tnc_postorder_first(znode);
  while (zn) {
    // The next znode is found while this one still exists. At the subtree's top the walk must
    // stop, or it would go on to the top's siblings and parent.
    ubifs_znode *next = zn == znode ? nullptr : ubifs_tnc_postorder_next(nullptr, zn);
    if (zn->level == 0) {
      for (int i = 0; i < zn->child_cnt; i++)
        kfree(zn->zbranch[i].leaf);
    }
    if (!znode_flag(zn, ZNODE_DIRTY))
      clean_freed++;
    cond_resched();
    kfree(zn);
    zn = next;
  }
  return clean_freed;
}

void ubifs_tnc_close(ubifs_info *c) {
  if (c->cnext) {
    // A broken commit left its list. It never reached the end that counts
    // the znodes it wrote (COW cleared) as clean: count them here.
    ubifs_znode *znode = c->cnext;
    do {
      // Saved before the znode may be freed. The list is circular, so the loop ends on coming back
      // to its head.
      ubifs_znode *next = znode->cnext;
      if (znode_flag(znode, ZNODE_OBSOLETE)) {
        kfree(znode);
      } else if (!znode_flag(znode, ZNODE_COW)) {
        c->clean_zn_cnt++;
        ubifs_clean_zn_cnt++;
      }
      znode = next;
    } while (znode && znode != c->cnext);
    c->cnext = nullptr;
  }
  if (c->zroot.znode) {
    long n = c->clean_zn_cnt;
    long freed = ubifs_destroy_tnc_subtree(c, c->zroot.znode);
    // Holds only if the count was corrected for a broken commit above, which is why that step runs
    // before the tree is freed.
    ubifs_assert(c, freed == n);
    ubifs_clean_zn_cnt -= n;
    c->clean_zn_cnt = 0;
    c->dirty_zn_cnt = 0;
    c->zroot.znode = nullptr;
  }
  kfree(c->gap_lebs);
  c->gap_lebs = nullptr;
  kfree(c->idx_lebs_reserved);
  c->idx_lebs_reserved = nullptr;
  destroy_old_idx(c);
}

}  // namespace zavik

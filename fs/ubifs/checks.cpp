// Self-checks of the index in memory, of the whole file system's link
// counts, sizes and extended-attribute totals, of single inodes, and of the
// LEB-properties bookkeeping. Each does nothing unless its switch is on; a
// failure prints what was found, dumps what is involved and returns an error
// that fails the caller's operation.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/rbtree.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// Flash bytes of a directory entry and of an extended attribute's inode.
s64 calc_dent_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
// For an attribute's inode the recorded size is the length of the value. The sum is rounded up to
// 8, so 165 bytes would count as 168.
s64 calc_xattr_bytes(s64 data_len) { return ubifs_align(static_cast<int>(UBIFS_INO_NODE_SZ + data_len + 1), 8); }

bool zn_dirty(const ubifs_znode *z) { return znode_flag(z, ZNODE_DIRTY); }

const char *key_text(const ubifs_info *c, const ubifs_key *key, char *buf, int len) {
  return dbg_snprintf_key(c, key, buf, len);
}

// Reads the node a branch points to without comparing its stored key, so
// that the caller can report a mismatch itself.
int read_branch_node(ubifs_info *c, const ubifs_zbranch *zbr, void *node) {
  int type = key_type(&zbr->key);
  // A node in a LEB that has a write-buffer may not have reached the flash yet, so the read goes
  // through that buffer.
  ubifs_wbuf *wbuf = ubifs_get_wbuf(c, zbr->lnum);
  return wbuf ? ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs)
              : ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
}

}  // namespace

// Checks two branches with equal keys, which by rule are ordered by name. The answer has three
// forms that callers tell apart: 0 for good order, 1 for a wrong key or wrong order, and a
// negative error when the entries could not be read or did not validate.
int dbg_check_key_order(ubifs_info *c, const ubifs_zbranch *zbr1, const ubifs_zbranch *zbr2) {
  ubifs_assert(c, !keys_cmp(&zbr1->key, &zbr2->key));
  u8 *dent1 = static_cast<u8 *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  u8 *dent2 = static_cast<u8 *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  int err = 0;
  char kbuf[48];
  ubifs_key key;
  // Either buffer may be null on this path, which kfree accepts.
  if (!dent1 || !dent2) {
    err = -ENOMEM;
    goto out_free;
  }
  err = read_branch_node(c, zbr1, dent1);
  if (err)
    goto out_free;
  // Validation comes before the key, name length and name of the entry are used.
  err = ubifs_validate_entry(c, dent1);
  if (err)
    goto out_free;
  err = read_branch_node(c, zbr2, dent2);
  if (err)
    goto out_free;
  err = ubifs_validate_entry(c, dent2);
  if (err)
    goto out_free;
  // The entries' own keys must be the ones the index files them under.
  err = 1;
  key_read(ubifs_node_as<ubifs_dent_node>(dent1)->key, &key);
  if (keys_cmp(&zbr1->key, &key)) {
    ubifs_err(c, "1st entry at %d:%d has key %s", zbr1->lnum, zbr1->offs, key_text(c, &key, kbuf, sizeof kbuf));
    ubifs_err(c, "but it should have key %s according to tnc", key_text(c, &zbr1->key, kbuf, sizeof kbuf));
    ubifs_dump_node(c, dent1);
    goto out_free;
  }
  key_read(ubifs_node_as<ubifs_dent_node>(dent2)->key, &key);
  if (keys_cmp(&zbr2->key, &key)) {
    ubifs_err(c, "2nd entry at %d:%d has key %s", zbr2->lnum, zbr2->offs, key_text(c, &key, kbuf, sizeof kbuf));
    ubifs_err(c, "but it should have key %s according to tnc", key_text(c, &zbr2->key, kbuf, sizeof kbuf));
    ubifs_dump_node(c, dent2);
    goto out_free;
  }
  {
    const ubifs_dent_node *d1 = ubifs_node_as<ubifs_dent_node>(dent1), *d2 = ubifs_node_as<ubifs_dent_node>(dent2);
    int nlen1 = le16_to_cpu(d1->nlen), nlen2 = le16_to_cpu(d2->nlen);
    // The common part is compared first, and on a tie the shorter name comes first: "ab" goes
    // before "abc". Two names that are fully equal are an error as well, because a directory
    // cannot hold both.
    int cmp = memcmp(d1->name, d2->name, min(nlen1, nlen2));
    if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
      err = 0;
      goto out_free;
    }
    if (cmp == 0 && nlen1 == nlen2)
      ubifs_err(c, "2 xent/dent nodes with the same name");
    else
      ubifs_err(c, "bad order of colliding key %s", key_text(c, &key, kbuf, sizeof kbuf));
  }
  ubifs_msg(c, "first node at %d:%d", zbr1->lnum, zbr1->offs);
  ubifs_dump_node(c, dent1);
  ubifs_msg(c, "second node at %d:%d", zbr2->lnum, zbr2->offs);
  ubifs_dump_node(c, dent2);
out_free:
  kfree(dent2);
  kfree(dent1);
  return err;
}

namespace {

// Checks one znode against the branch that points to it.
int dbg_check_znode(ubifs_info *c, ubifs_zbranch *zbr) {
  ubifs_znode *znode = zbr->znode;
  ubifs_znode *zp = znode->parent;
  // The number tells which rule was broken and appears in the message at the end; callers see just
  // -EINVAL.
  int n, err = 0;
  // Checked before anything else, as later steps read the first branch and the one at child_cnt -
  // 1.
  if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout) {
    err = 1;
    goto out;
  }
  if (znode->level < 0) {
    err = 2;
    goto out;
  }
  if (znode->iip < 0 || znode->iip >= c->fanout) {
    err = 3;
    goto out;
  }
  // Only a dirty znode may lack a flash copy.
  if (zbr->len == 0 && !zn_dirty(znode)) {
    err = 4;
    goto out;
  }
  // A dirty znode's parent is dirty. The commit clears the flags without
  // the mutex, child before parent, so a clean parent is only wrong if the
  // child is still dirty when looked at again.
  if (zn_dirty(znode) && zp && !zn_dirty(zp)) {
    // Makes the compiler load the flag from memory again and not reuse the value read just before.
    barrier();
    if (zn_dirty(znode)) {
      err = 5;
      goto out;
    }
  }
  if (zp) {
    if (znode->level != zp->level - 1) {
      err = 6;
      goto out;
    }
    // The parent must hold a branch for the key that points here; its position comes back in n and
    // is compared with iip below.
    if (!ubifs_search_zbranch(c, zp, &zbr->key, &n)) {
      err = 7;
      goto out;
    }
    if (znode->iip >= zp->child_cnt) {
      err = 8;
      goto out;
    }
    if (znode->iip != n) {
      // Only colliding keys may find another branch.
      if (keys_cmp(&zp->zbranch[n].key, &zp->zbranch[znode->iip].key)) {
        err = 9;
        goto out;
      }
      // From here on n is the znode's own slot, so that n + 1 really is its right-hand neighbour
      // in the parent.
      n = znode->iip;
    }
    // The pointing key is a lower bound and the next branch's key an upper one, both inclusive.
    // Between branch keys 10 and 20 a child may hold keys from 10 to 20; a first key of 9 fails
    // here, and a last key of 21 fails in the next check.
    if (keys_cmp(&zbr->key, &znode->zbranch[0].key) > 0) {
      err = 10;
      goto out;
    }
    if (n + 1 < zp->child_cnt &&
        keys_cmp(&zp->zbranch[n + 1].key, &znode->zbranch[znode->child_cnt - 1].key) < 0) {
      err = 11;
      goto out;
    }
  } else if (zbr != &c->zroot) {
    // A znode without a parent can only be the root, so no branch but zroot may point to it.
    err = 12;
    goto out;
  }
  for (n = 1; n < znode->child_cnt; n++) {
    int cmp = keys_cmp(&znode->zbranch[n - 1].key, &znode->zbranch[n].key);
    if (cmp > 0) {
      err = 13;
      goto out;
    }
    if (cmp == 0) {
      // Equal neighbours are allowed for hashed keys alone, where two different names can share a
      // hash.
      if (!is_hash_key(&znode->zbranch[n].key)) {
        err = 14;
        goto out;
      }
      // Names are stored in the leaf nodes, so only branches at level 0 can be compared by name.
      // During replay this comparison is left out.
      if (znode->level != 0 || c->replaying)
        continue;
      int r = dbg_check_key_order(c, &znode->zbranch[n - 1], &znode->zbranch[n]);
      // A failed read or allocation says nothing about the order, so it goes up unchanged and
      // without a dump.
      if (r < 0)
        return r;
      if (r) {
        err = 15;
        goto out;
      }
    }
  }
  for (n = 0; n < znode->child_cnt; n++) {
    const ubifs_zbranch *b = &znode->zbranch[n];
    // A child must be reachable, in memory or by a flash address. The address itself is set as a
    // whole or not at all: LEB 0 stands for none and requires a zero length and offset.
    if (!b->znode && (b->lnum == 0 || b->len == 0)) {
      err = 16;
      goto out;
    }
    if (b->lnum != 0 && b->len == 0) {
      err = 17;
      goto out;
    }
    if (b->lnum == 0 && b->len != 0) {
      err = 18;
      goto out;
    }
    if (b->lnum == 0 && b->offs != 0) {
      err = 19;
      goto out;
    }
    // Above level 0 a branch leads to a znode, whose parent pointer has to lead back here; at
    // level 0 there is no child znode to ask.
    if (znode->level != 0 && b->znode && b->znode->parent != znode) {
      err = 20;
      goto out;
    }
  }
  return 0;
out:
  ubifs_err(c, "failed, error %d", err);
  ubifs_msg(c, "dump of the znode");
  ubifs_dump_znode(c, znode);
  if (zp) {
    ubifs_msg(c, "dump of the parent znode");
    ubifs_dump_znode(c, zp);
  }
  dump_stack();
  return -EINVAL;
}

// Depends on iip being in step with the parent's branch array; the root has no parent and is
// reached through zroot.
ubifs_zbranch *pointing_branch(ubifs_info *c, ubifs_znode *znode) {
  return znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
}

}  // namespace

// Looks only at znodes already in memory and reads no further ones in. The caller holds tnc_mutex
// for the whole walk. With `extra` set, the clean and dirty znodes are counted too and compared
// with the running counters.
int dbg_check_tnc(ubifs_info *c, int extra) {
  if (!dbg_is_chk_index(c))
    return 0;
  ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
  if (!c->zroot.znode)
    return 0;
  long clean_cnt = 0, dirty_cnt = 0;
  ubifs_znode *znode = ubifs_tnc_postorder_first(c->zroot.znode);
  for (;;) {
    int err = dbg_check_znode(c, pointing_branch(c, znode));
    if (err)
      return err;
    if (extra) {
      if (zn_dirty(znode))
        dirty_cnt++;
      else
        clean_cnt++;
    }
    ubifs_znode *prev = znode;
    znode = ubifs_tnc_postorder_next(c, znode);
    if (!znode)
      break;
    // Colliding entries split across two neighbouring leaves keep their
    // name order too.
    int last = prev->child_cnt - 1;
    // In post order, two level-0 znodes in a row have the same parent, so the last branch of one
    // and the first of the other are neighbours in key order.
    if (prev->level == 0 && znode->level == 0 && !c->replaying &&
        !keys_cmp(&prev->zbranch[last].key, &znode->zbranch[0].key)) {
      err = dbg_check_key_order(c, &prev->zbranch[last], &znode->zbranch[0]);
      if (err < 0)
        return err;
      if (err) {
        ubifs_msg(c, "first znode");
        ubifs_dump_znode(c, prev);
        ubifs_msg(c, "second znode");
        ubifs_dump_znode(c, znode);
        return -EINVAL;
      }
    }
  }
  if (extra) {
    if (clean_cnt != c->clean_zn_cnt) {
      ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", c->clean_zn_cnt, clean_cnt);
      return -EINVAL;
    }
    if (dirty_cnt != c->dirty_zn_cnt) {
      ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", c->dirty_zn_cnt, dirty_cnt);
      return -EINVAL;
    }
  }
  return 0;
}

namespace {

// The child of branch `n`, read from flash when it is not in memory.
ubifs_znode *child_loaded(ubifs_info *c, ubifs_znode *znode, int n) {
  ubifs_zbranch *zbr = &znode->zbranch[n];
  return zbr->znode ? zbr->znode : ubifs_load_znode(c, zbr, znode, n);
}

// Descends to the leftmost level-0 znode below `znode`, loading on the way.
ubifs_znode *leftmost_leaf(ubifs_info *c, ubifs_znode *znode) {
  // A failed load ends the descent and comes back as an error pointer, which callers must test
  // before using it.
  while (znode->level > 0) {
    znode = child_loaded(c, znode, 0);
    if (IS_ERR(znode))
      return znode;
  }
  return znode;
}

}  // namespace

// Visits the whole index, loading what is not in memory. It takes tnc_mutex itself and holds it to
// the end, so callbacks run with the mutex held and must not take it again. Either callback may be
// null; a non-zero result from one stops the walk and is returned.
int dbg_walk_index(ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void *priv) {
  int err = 0;
  ubifs_znode *znode;
  mutex_guard tnc(&c->tnc_mutex);
  if (!c->zroot.znode) {
    znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(znode)) {
      // Left null after a failed load, the state in which the next walk tries to load the root
      // again.
      c->zroot.znode = nullptr;
      return PTR_ERR<int>(znode);
    }
  }
  znode = leftmost_leaf(c, c->zroot.znode);
  // Post order: every znode after all its children.
  while (!IS_ERR(znode)) {
    cond_resched();
    if (znode_cb) {
      err = znode_cb(c, znode, priv);
      if (err) {
        ubifs_err(c, "znode checking function returned error %d", err);
        ubifs_dump_znode(c, znode);
        goto out_dump;
      }
    }
    if (leaf_cb && znode->level == 0) {
      for (int idx = 0; idx < znode->child_cnt; idx++) {
        ubifs_zbranch *zbr = &znode->zbranch[idx];
        err = leaf_cb(c, zbr, priv);
        if (err) {
          ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err, zbr->lnum,
                    zbr->offs);
          goto out_dump;
        }
      }
    }
    // The root comes last in post order, so arriving here means that everything below it has been
    // visited.
    if (!znode->parent)
      return 0;
    // For a parent with children A and B the order is A's subtree, B's subtree, then the parent.
    // While a sibling is left, the walk goes down to that sibling's leftmost leaf.
    int idx = znode->iip + 1;
    znode = znode->parent;
    // Past the last child the parent itself is next.
    if (idx < znode->child_cnt) {
      znode = child_loaded(c, znode, idx);
      if (!IS_ERR(znode))
        znode = leftmost_leaf(c, znode);
    }
  }
  // The loop ends by itself only when znode is an error pointer, so this is always a failed load.
  return PTR_ERR<int>(znode);
out_dump: {
  ubifs_zbranch *zbr = pointing_branch(c, znode);
  ubifs_msg(c, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
  ubifs_dump_znode(c, znode);
}
  return err;
}

namespace {

int add_size(ubifs_info *c, ubifs_znode *znode, void *priv) {
  *static_cast<long long *>(priv) += ubifs_align(ubifs_idx_node_sz(znode->child_cnt, c->key_len), 8);
  return 0;
}

}  // namespace

// Adds up the 8-byte aligned size of every index node by walking the entire index and compares the
// sum with the caller's figure. The walk takes tnc_mutex, so it must not be held on entry.
int dbg_check_idx_size(ubifs_info *c, long long idx_size) {
  if (!dbg_is_chk_index(c))
    return 0;
  long long calc = 0;
  int err = dbg_walk_index(c, nullptr, add_size, &calc);
  if (err) {
    ubifs_err(c, "error %d while walking the index", err);
    return err;
  }
  if (calc != idx_size) {
    ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, idx_size);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

namespace {

// What the file-system check knows of one inode: what it says of itself
// and what its entries and data add up to.
struct fsck_inode {
  rb_node rb;
  u32 inum;
  umode_t mode;
  unsigned nlink;
  unsigned xattr_cnt;
  // Entries that name this inode, both directory entries and attribute entries.
  int references;
  // For a directory, 2 plus one for each subdirectory found; it stays 0 for other inodes.
  int calc_cnt;
  s64 size;
  unsigned xattr_sz;
  unsigned xattr_nms;
  // For a directory, its inode node's size plus the aligned size of each entry; not used for other
  // inodes.
  s64 calc_sz;
  // Counted on the inode that owns the attributes, not on the inodes that hold their values.
  s64 calc_xcnt;
  s64 calc_xsz;
  s64 calc_xnms;
};

// One record per inode number, ordered by number, kept for the length of one check.
struct fsck_data {
  rb_root inodes;
};

fsck_inode *search_inode(fsck_data *fsckd, u32 inum) {
  rb_node *p = fsckd->inodes.rb_node;
  while (p) {
    fsck_inode *f = rb_entry(p, fsck_inode, rb);
    if (inum < f->inum)
      p = p->rb_left;
    else if (inum > f->inum)
      p = p->rb_right;
    else
      return f;
  }
  return nullptr;
}

// Records an inode from its node, or returns the record it already has, since an entry or a data
// node may have brought the inode in earlier. Failure comes back as an error pointer, never as
// null.
fsck_inode *add_inode(ubifs_info *c, fsck_data *fsckd, const u8 *buf) {
  const ubifs_ino_node *ino = ubifs_node_as<ubifs_ino_node>(buf);
  ubifs_key key;
  key_read(ino->key, &key);
  u32 inum = key_inum(&key);
  rb_node **p = &fsckd->inodes.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    fsck_inode *f = rb_entry(parent, fsck_inode, rb);
    if (inum < f->inum)
      p = &(*p)->rb_left;
    else if (inum > f->inum)
      p = &(*p)->rb_right;
    else
      return f;
  }
  // Numbers are given out up to highest_inum, so a larger one cannot belong to a real inode.
  if (inum > c->highest_inum) {
    ubifs_err(c, "too high inode number, max. is %lu", static_cast<unsigned long>(c->highest_inum));
    return static_cast<fsck_inode *>(ERR_PTR(-EINVAL));
  }
  auto *fscki = static_cast<fsck_inode *>(kzalloc(sizeof(fsck_inode), GFP_NOFS));
  if (!fscki)
    return static_cast<fsck_inode *>(ERR_PTR(-ENOMEM));
  fscki->inum = inum;
  // An inode in the cache may be newer than its node on flash.
  inode *in = c->vfs_sb ? ilookup(c->vfs_sb, inum) : nullptr;
  if (!in) {
    fscki->nlink = le32_to_cpu(ino->nlink);
    fscki->size = static_cast<s64>(le64_to_cpu(ino->size));
    fscki->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
    fscki->xattr_sz = le32_to_cpu(ino->xattr_size);
    fscki->xattr_nms = le32_to_cpu(ino->xattr_names);
    fscki->mode = static_cast<umode_t>(le32_to_cpu(ino->mode));
  } else {
    ubifs_inode *ui = ubifs_inode_of(in);
    fscki->nlink = in->i_nlink;
    fscki->size = in->i_size;
    fscki->xattr_cnt = ui->xattr_cnt;
    fscki->xattr_sz = ui->xattr_size;
    fscki->xattr_nms = ui->xattr_names;
    fscki->mode = in->i_mode;
    iput(in);
  }
  // An empty directory has 2 links and the size of its own inode node. Entries found by the walk
  // add to both figures.
  if (S_ISDIR(fscki->mode)) {
    fscki->calc_sz = UBIFS_INO_NODE_SZ;
    fscki->calc_cnt = 2;
  }
  // `parent` and `p` still mark the free place found by the search above, as nothing has been
  // inserted since.
  rb_link_node(&fscki->rb, parent, p);
  rb_insert_color(&fscki->rb, &fsckd->inodes);
  return fscki;
}

// Looks an inode node up and reads it; expects tnc_mutex held.
u8 *read_inode_node(ubifs_info *c, u32 inum, ubifs_zbranch **zbr_out) {
  ubifs_key key;
  ubifs_znode *znode;
  int n;
  ino_key_init(&key, inum);
  // The lookup gives a positive value for an exact match, 0 when the key is absent and a negative
  // error; here an absent key is a failure too.
  int err = ubifs_lookup_level0(c, &key, &znode, &n);
  if (!err) {
    ubifs_err(c, "inode %lu not found in index", static_cast<unsigned long>(inum));
    return static_cast<u8 *>(ERR_PTR(-ENOENT));
  }
  if (err < 0) {
    ubifs_err(c, "error %d while looking up inode %lu", err, static_cast<unsigned long>(inum));
    return static_cast<u8 *>(ERR_PTR(err));
  }
  // This points into a znode, so the caller may use the branch handed back only while it holds
  // tnc_mutex. The node buffer is the caller's to free.
  ubifs_zbranch *zbr = &znode->zbranch[n];
  // The buffer is later read as an inode node, so a shorter length is refused before allocating.
  if (zbr->len < UBIFS_INO_NODE_SZ) {
    ubifs_err(c, "bad node %lu node length %d", static_cast<unsigned long>(inum), zbr->len);
    return static_cast<u8 *>(ERR_PTR(-EINVAL));
  }
  u8 *ino = static_cast<u8 *>(kmalloc(zbr->len, GFP_NOFS));
  if (!ino)
    return static_cast<u8 *>(ERR_PTR(-ENOMEM));
  err = ubifs_tnc_read_node(c, zbr, ino);
  if (err) {
    ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    kfree(ino);
    return static_cast<u8 *>(ERR_PTR(err));
  }
  *zbr_out = zbr;
  return ino;
}

// The walk may meet an inode's number before its node: an entry in directory 5 can name inode 90,
// whose leaf comes later. The node is then fetched at once, and when its own leaf turns up,
// add_inode finds the record and changes nothing.
fsck_inode *read_add_inode(ubifs_info *c, fsck_data *fsckd, u32 inum) {
  if (fsck_inode *f = search_inode(fsckd, inum))
    return f;
  ubifs_zbranch *zbr;
  u8 *ino = read_inode_node(c, inum, &zbr);
  if (IS_ERR(ino))
    return static_cast<fsck_inode *>(static_cast<void *>(ino));
  fsck_inode *fscki = add_inode(c, fsckd, ino);
  kfree(ino);
  if (IS_ERR(fscki))
    ubifs_err(c, "error %ld while adding inode %lu node", PTR_ERR<long>(fscki), static_cast<unsigned long>(inum));
  return fscki;
}

// Adds what one leaf contributes to the per-inode totals. It runs as a callback of dbg_walk_index,
// so tnc_mutex is already held, as the inode lookups here require.
int check_leaf(ubifs_info *c, ubifs_zbranch *zbr, void *priv) {
  auto *fsckd = static_cast<fsck_data *>(priv);
  // A node shorter than the common header cannot even give its sequence number.
  if (zbr->len < UBIFS_CH_SZ) {
    ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
    return -EINVAL;
  }
  u8 *node = static_cast<u8 *>(kmalloc(zbr->len, GFP_NOFS));
  if (!node)
    return -ENOMEM;
  int err = ubifs_tnc_read_node(c, zbr, node);
  int type = key_type(&zbr->key);
  fsck_inode *fscki;
  if (err) {
    ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    goto out_free;
  }
  if (type == UBIFS_INO_KEY) {
    fscki = add_inode(c, fsckd, node);
    if (IS_ERR(fscki)) {
      err = PTR_ERR<int>(fscki);
      ubifs_err(c, "error %d while adding inode node", err);
      goto out_dump;
    }
    goto out_free;
  }
  if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
    ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
    err = -EINVAL;
    goto out_free;
  }
  // max_sqnum is the highest number given out, so a node above it cannot have been written in the
  // normal way.
  if (ubifs_node_sqnum(node) > c->max_sqnum) {
    ubifs_err(c, "too high sequence number, max. is %llu", static_cast<unsigned long long>(c->max_sqnum));
    err = -EINVAL;
    goto out_dump;
  }
  if (type == UBIFS_DATA_KEY) {
    u32 inum = key_inum(&zbr->key);
    fscki = read_add_inode(c, fsckd, inum);
    if (IS_ERR(fscki)) {
      err = PTR_ERR<int>(fscki);
      ubifs_err(c, "error %d while processing data node and trying to find inode node %lu", err,
                static_cast<unsigned long>(inum));
      goto out_dump;
    }
    // The data must end within the file.
    s64 blk_offs = (static_cast<s64>(key_block(&zbr->key)) << UBIFS_BLOCK_SHIFT) +
                   le32_to_cpu(ubifs_node_as<ubifs_data_node>(node)->size);
    // With 4096-byte blocks, 100 bytes in block 2 end at 2 * 4096 + 100 = 8292, so the file must
    // be at least that long.
    if (blk_offs > fscki->size) {
      ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
                static_cast<long long>(fscki->size));
      err = -EINVAL;
      goto out_dump;
    }
  } else {
    // The entry is validated before its target number, name length and type go into the totals.
    err = ubifs_validate_entry(c, node);
    if (err)
      goto out_dump;
    const ubifs_dent_node *dent = ubifs_node_as<ubifs_dent_node>(node);
    u32 inum = static_cast<u32>(le64_to_cpu(dent->inum));
    fscki = read_add_inode(c, fsckd, inum);
    if (IS_ERR(fscki)) {
      err = PTR_ERR<int>(fscki);
      ubifs_err(c, "error %d while processing entry node and trying to find inode node %lu", err,
                static_cast<unsigned long>(inum));
      goto out_dump;
    }
    // The reference goes to the inode that the entry names. `inum` is then reused for the other
    // side, the directory or attribute owner, whose number is in the entry's key.
    fscki->references++;
    inum = key_inum(&zbr->key);
    fsck_inode *parent = read_add_inode(c, fsckd, inum);
    if (IS_ERR(parent)) {
      err = PTR_ERR<int>(parent);
      ubifs_err(c, "error %d while processing entry node and trying to find parent inode node %lu", err,
                static_cast<unsigned long>(inum));
      goto out_dump;
    }
    int nlen = le16_to_cpu(dent->nlen);
    if (type == UBIFS_XENT_KEY) {
      parent->calc_xcnt++;
      // An attribute costs its owner the entry node and also the inode node that carries the
      // value, whose recorded size is the value's length.
      parent->calc_xsz += calc_dent_size(nlen) + calc_xattr_bytes(fscki->size);
      parent->calc_xnms += nlen;
    } else {
      parent->calc_sz += calc_dent_size(nlen);
      // A subdirectory's ".." is a link to its parent, so each one raises the parent's expected
      // link count.
      if (dent->type == UBIFS_ITYPE_DIR)
        parent->calc_cnt++;
    }
  }
  kfree(node);
  return 0;
out_dump:
  ubifs_msg(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
  ubifs_dump_node(c, node);
out_free:
  kfree(node);
  return err;
}

// Post order frees a record after both its children, so the tree is never read through freed
// memory and needs no rebalancing.
void free_inodes(fsck_data *fsckd) {
  fsck_inode *f, *n;
  rbtree_postorder_for_each_entry_safe(f, n, &fsckd->inodes, rb) kfree(f);
  fsckd->inodes = RB_ROOT;
}

// Compares what each inode says of itself with the sums from the walk. It makes sense only after
// the walk has visited every leaf, and it stops at the first mismatch, in order of inode number.
int check_inodes(ubifs_info *c, fsck_data *fsckd) {
  fsck_inode *fscki = nullptr;
  for (rb_node *this_ = rb_first(&fsckd->inodes); this_; this_ = rb_next(this_)) {
    fscki = rb_entry(this_, fsck_inode, rb);
    unsigned long inum = fscki->inum;
    cond_resched();
    // A directory's link count comes from its subdirectories and its names are checked apart. For
    // other inodes the link count is simply the number of entries, so one with no links and no
    // entry passes.
    if (S_ISDIR(fscki->mode)) {
      // Every directory but the root has exactly one name.
      if (fscki->inum != UBIFS_ROOT_INO && fscki->references != 1) {
        ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1", inum,
                  fscki->references);
        goto out_dump;
      }
      // No entry names the root, so a single reference to it is already wrong.
      if (fscki->inum == UBIFS_ROOT_INO && fscki->references != 0) {
        ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", inum, fscki->references);
        goto out_dump;
      }
      if (fscki->calc_sz != fscki->size) {
        ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", inum,
                  static_cast<long long>(fscki->size), static_cast<long long>(fscki->calc_sz));
        goto out_dump;
      }
      if (fscki->calc_cnt != static_cast<int>(fscki->nlink)) {
        ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", inum, fscki->nlink,
                  fscki->calc_cnt);
        goto out_dump;
      }
    } else if (fscki->references != static_cast<int>(fscki->nlink)) {
      ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", inum, fscki->nlink, fscki->references);
      goto out_dump;
    }
    // The three attribute totals are checked for directories and other inodes alike; an inode
    // without attributes has zero on both sides.
    if (fscki->xattr_sz != fscki->calc_xsz) {
      ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", inum, fscki->xattr_sz,
                static_cast<long long>(fscki->calc_xsz));
      goto out_dump;
    }
    if (fscki->xattr_cnt != fscki->calc_xcnt) {
      ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", inum, fscki->xattr_cnt,
                static_cast<long long>(fscki->calc_xcnt));
      goto out_dump;
    }
    if (fscki->xattr_nms != fscki->calc_xnms) {
      ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", inum,
                fscki->xattr_nms, static_cast<long long>(fscki->calc_xnms));
      goto out_dump;
    }
  }
  return 0;
out_dump: {
  // Show the inode as it stands on flash.
  u8 *ino;
  {
    // The walk has given the mutex up, so it is taken again for the lookup and for using zbr. The
    // node itself is a private copy and can be dumped after the scope ends.
    mutex_guard tnc(&c->tnc_mutex);
    ubifs_zbranch *zbr;
    ino = read_inode_node(c, fscki->inum, &zbr);
    if (IS_ERR(ino))
      return PTR_ERR<int>(ino);
    ubifs_msg(c, "dump of the inode %lu sitting in LEB %d:%d", static_cast<unsigned long>(fscki->inum), zbr->lnum,
              zbr->offs);
  }
  ubifs_dump_node(c, ino);
  kfree(ino);
  return -EINVAL;
}
}

}  // namespace

// Works in two passes: the walk collects figures per inode, then check_inodes compares them. The
// second pass is skipped if the first fails, because half-gathered totals would report mismatches
// that are not there. The records are freed in both cases.
int dbg_check_filesystem(ubifs_info *c) {
  if (!dbg_is_chk_fs(c))
    return 0;
  fsck_data fsckd;
  fsckd.inodes = RB_ROOT;
  int err = dbg_walk_index(c, check_leaf, nullptr, &fsckd);
  if (!err)
    err = check_inodes(c, &fsckd);
  if (err) {
    ubifs_err(c, "file-system check failed with error %d", err);
    dump_stack();
  }
  free_inodes(&fsckd);
  return err;
}

// Recounts a single directory by stepping through its entries, using the same sums as the full
// check: its own inode node plus the aligned entries for the size, and 2 plus the subdirectories
// for the links.
int dbg_check_dir(ubifs_info *c, const inode *dir) {
  if (!dbg_is_chk_gen(c))
    return 0;
  if (!S_ISDIR(dir->i_mode))
    return 0;
  unsigned long long size = UBIFS_INO_NODE_SZ;
  unsigned nlink = 2;
  ubifs_key key;
  ubifs_nm nm = {nullptr, 0};
  void *pdent = nullptr;
  lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
  for (;;) {
    void *dent = ubifs_tnc_next_ent(c, &key, &nm);
    if (IS_ERR(dent)) {
      int err = PTR_ERR<int>(dent);
      kfree(pdent);
      // Running out of entries is the normal end of the loop; other errors go to the caller.
      if (err == -ENOENT)
        break;
      return err;
    }
    const ubifs_dent_node *d = static_cast<const ubifs_dent_node *>(dent);
    nm.name = reinterpret_cast<const char *>(d->name);
    nm.len = le16_to_cpu(d->nlen);
    size += calc_dent_size(nm.len);
    if (d->type == UBIFS_ITYPE_DIR)
      nlink++;
    // nm.name points into the entry just found, and the next lookup starts from that name. Each
    // entry is therefore kept for one more turn and freed only after nm has moved on to its
    // successor.
    kfree(pdent);
    pdent = dent;
    key_read(d->key, &key);
  }
  if (static_cast<unsigned long long>(dir->i_size) != size) {
    ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_ino,
              static_cast<unsigned long long>(dir->i_size), size);
    ubifs_dump_inode(c, dir);
    dump_stack();
    return -EINVAL;
  }
  if (dir->i_nlink != nlink) {
    ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_ino,
              static_cast<unsigned>(dir->i_nlink), nlink);
    ubifs_dump_inode(c, dir);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

int dbg_check_synced_i_size(const ubifs_info *c, inode *in) {
  if (!dbg_is_chk_gen(c))
    return 0;
  // An inode without links (an O_TMPFILE one before its link) is never
  // written back on its own, so a clean one need not have its size on the
  // flash: the inode node that links it carries the size.
  if (!S_ISREG(in->i_mode) || !in->i_nlink)
    return 0;
  ubifs_inode *ui = ubifs_inode_of(in);
  // Holds the two sizes and the dirty flag still, so that they are compared as they stood at one
  // moment.
  mutex_guard ui_lock(&ui->ui_mutex);
  // A size that differs from the synced one still has to be written, and a clean inode would not
  // be, so the new size could be lost.
  if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
    ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean", static_cast<long long>(ui->ui_size),
              static_cast<long long>(ui->synced_i_size));
    ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", in->i_ino, static_cast<unsigned>(in->i_mode),
              static_cast<long long>(in->i_size));
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

// Looks for data nodes that lie wholly beyond `size`. A block that the size cuts through is
// allowed.
int dbg_check_inode_size(ubifs_info *c, const inode *in, loff_t size) {
  if (!S_ISREG(in->i_mode))
    return 0;
  if (!dbg_is_chk_gen(c))
    return 0;
  u32 inum = static_cast<u32>(in->i_ino);
  ubifs_key from_key, to_key;
  const ubifs_key *key;
  ubifs_znode *znode;
  int n;
  // The first block that starts at or after the size, up to the last one.
  u32 block = static_cast<u32>((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
  // With 4096-byte blocks a size of 5000 gives block 2, because block 1 still holds the tail; a
  // size of 8192 gives block 2 as well.
  data_key_init(&from_key, inum, block);
  data_key_init(&to_key, inum, UBIFS_S_KEY_BLOCK_MASK);
  {
    mutex_guard tnc(&c->tnc_mutex);
    // An exact match already is data past the end. On 0 the position is just before the wanted
    // key, so the next branch holds the first candidate.
    int err = ubifs_lookup_level0(c, &from_key, &znode, &n);
    if (err < 0)
      return err;
    if (err) {
      key = &from_key;
    } else {
      err = tnc_next(c, &znode, &n);
      // Nothing follows in the whole index, so there is no data past the end.
      if (err == -ENOENT)
        return 0;
      if (err < 0)
        return err;
      key = &znode->zbranch[n].key;
      // The next key may belong to another inode or be of another kind; only one between the two
      // bounds is this file's data.
      if (keys_cmp(key, &from_key) < 0 || keys_cmp(key, &to_key) > 0)
        return 0;
    }
    // `key` may point into a znode, so the block number is taken while tnc_mutex is still held.
    block = key_block(key);
    ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", in->i_ino,
              static_cast<long long>(size), static_cast<long long>(block) << UBIFS_BLOCK_SHIFT);
  }
  ubifs_dump_inode(c, in);
  dump_stack();
  return -EINVAL;
}

// LEB-properties bookkeeping.

int dbg_check_cats(ubifs_info *c) {
  if (!dbg_is_chk_gen(c) && !dbg_is_chk_lprops(c))
    return 0;
  ubifs_lprops *lp;
  list_for_each_entry(lp, &c->empty_list, list) {
    // An empty LEB is free from end to end, and one that is taken must not be offered from this
    // list.
    if (lp->free != c->leb_size) {
      ubifs_err(c, "non-empty LEB %d on empty list (free %d dirty %d flags %d)", lp->lnum, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
    if (lp->flags & LPROPS_TAKEN) {
      ubifs_err(c, "taken LEB %d on empty list (free %d dirty %d flags %d)", lp->lnum, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
  }
  int i = 0;
  list_for_each_entry(lp, &c->freeable_list, list) {
    // Free and dirty space together fill a freeable LEB, so it holds no live node: with a size of
    // 1000, 300 free and 700 dirty qualify.
    if (lp->free + lp->dirty != c->leb_size) {
      ubifs_err(c, "non-freeable LEB %d on freeable list (free %d dirty %d flags %d)", lp->lnum, lp->free,
                lp->dirty, lp->flags);
      return -EINVAL;
    }
    if (lp->flags & LPROPS_TAKEN) {
      ubifs_err(c, "taken LEB %d on freeable list (free %d dirty %d flags %d)", lp->lnum, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
    i++;
  }
  // Budgeting works with the counter and not with the list, so a difference between them would
  // falsify the space figures.
  if (i != c->freeable_cnt) {
    ubifs_err(c, "freeable list count %d expected %d", i, c->freeable_cnt);
    return -EINVAL;
  }
  i = 0;
  list_head *pos;
  list_for_each(pos, &c->idx_gc) i++;
  if (i != c->idx_gc_cnt) {
    ubifs_err(c, "idx_gc list count %d expected %d", i, c->idx_gc_cnt);
    return -EINVAL;
  }
  list_for_each_entry(lp, &c->frdi_idx_list, list) {
    if (lp->free + lp->dirty != c->leb_size) {
      ubifs_err(c, "non-freeable LEB %d on frdi_idx list (free %d dirty %d flags %d)", lp->lnum, lp->free,
                lp->dirty, lp->flags);
      return -EINVAL;
    }
    if (lp->flags & LPROPS_TAKEN) {
      ubifs_err(c, "taken LEB %d on frdi_idx list (free %d dirty %d flags %d)", lp->lnum, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
    // Besides being reclaimable as a whole, LEBs here must carry the index flag; that sets them
    // apart from the freeable list.
    if (!(lp->flags & LPROPS_INDEX)) {
      ubifs_err(c, "non-index LEB %d on frdi_idx list (free %d dirty %d flags %d)", lp->lnum, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
  }
  // Heap categories start at 1 while the array starts at 0, hence cat - 1.
  for (int cat = 1; cat <= LPROPS_HEAP_CNT; cat++) {
    const ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
    for (i = 0; i < heap->cnt; i++) {
      lp = heap->arr[i];
      if (!lp) {
        ubifs_err(c, "null ptr in LPT heap cat %d", cat);
        return -EINVAL;
      }
      // A record stores its own slot in hpos, which is how it is found in the heap without a
      // search; the two must agree.
      if (lp->hpos != i) {
        ubifs_err(c, "bad ptr in LPT heap cat %d", cat);
        return -EINVAL;
      }
      if (lp->flags & LPROPS_TAKEN) {
        ubifs_err(c, "taken LEB in LPT heap cat %d", cat);
        return -EINVAL;
      }
    }
  }
  return 0;
}

// Only reports: it returns nothing, so the caller goes on after a failure. add_pos names the one
// slot whose category is not compared.
void dbg_check_heap(ubifs_info *c, ubifs_lpt_heap *heap, int cat, int add_pos) {
  if (!dbg_is_chk_gen(c) && !dbg_is_chk_lprops(c))
    return;
  int i, err = 0;
  for (i = 0; i < heap->cnt; i++) {
    ubifs_lprops *lprops = heap->arr[i];
    if (i != add_pos && (lprops->flags & LPROPS_CAT_MASK) != cat) {
      err = 1;
      break;
    }
    if (lprops->hpos != i) {
      err = 2;
      break;
    }
    // Looking the LEB up by number must lead to the very record in the heap; with two copies, a
    // change to one would be missed in the other.
    ubifs_lprops *lp = ubifs_lpt_lookup(c, lprops->lnum);
    if (IS_ERR(lp)) {
      err = 3;
      break;
    }
    if (lprops != lp) {
      ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", reinterpret_cast<size_t>(lprops),
                reinterpret_cast<size_t>(lp), lprops->lnum, lp->lnum);
      err = 4;
      break;
    }
    // Compares with all earlier slots, telling the same record entered twice (5) from two records
    // for one LEB (6).
    for (int j = 0; j < i && !err; j++) {
      lp = heap->arr[j];
      if (lp == lprops)
        err = 5;
      else if (lp->lnum == lprops->lnum)
        err = 6;
    }
    if (err)
      break;
  }
  if (err) {
    ubifs_err(c, "failed cat %d hpos %d err %d", cat, i, err);
    dump_stack();
    ubifs_dump_heap(c, heap, cat);
  }
}

namespace {

struct lprops_check {
  // Totals recounted from zero during the scan and compared with c->lst at the end.
  ubifs_lp_stats lst;
  void *buf;  // a LEB's worth for the scanner
  // Per LEB, the record found on a category list and that list's category,
  // gathered once so that each record is looked for without a list walk.
  const ubifs_lprops **listed;
  u8 *listed_cat;
};

void gather_listed(ubifs_info *c, lprops_check *data) {
  const struct {
    list_head *list;
    int cat;
  } lists[] = {{&c->empty_list, LPROPS_EMPTY},
               {&c->freeable_list, LPROPS_FREEABLE},
               {&c->frdi_idx_list, LPROPS_FRDI_IDX},
               {&c->uncat_list, LPROPS_UNCAT}};
  for (const auto &l : lists) {
    ubifs_lprops *p;
    list_for_each_entry(p, l.list, list) {
      // Numbers outside the range would index past the arrays, so such records stay unlisted. A
      // record on two lists keeps the later list's category and then fails the check if its own
      // category is the earlier one.
      if (p->lnum >= 0 && p->lnum < c->leb_cnt) {
        data->listed[p->lnum] = p;
        data->listed_cat[p->lnum] = static_cast<u8>(l.cat);
      }
    }
  }
}

// Both the record's address and the category must match, so another record for the same LEB does
// not pass.
bool on_list(const lprops_check *data, const ubifs_lprops *lp, int cat) {
  return data->listed[lp->lnum] == lp && data->listed_cat[lp->lnum] == cat;
}

// Recounts one LEB from its contents and compares with its record.
int scan_check_cb(ubifs_info *c, const ubifs_lprops *lp, int in_tree, void *arg) {
  auto *data = static_cast<lprops_check *>(arg);
  ubifs_lp_stats *lst = &data->lst;
  int cat = lp->flags & LPROPS_CAT_MASK;
  // An uncategorised record is taken as it is. For the others the category is worked out again
  // from the record's present figures and has to equal the stored one.
  if (cat != LPROPS_UNCAT) {
    cat = ubifs_categorize_lprops(c, lp);
    if (cat != (lp->flags & LPROPS_CAT_MASK)) {
      ubifs_err(c, "bad LEB category %d expected %d", lp->flags & LPROPS_CAT_MASK, cat);
      return -EINVAL;
    }
  }
  // List and heap membership is tested only for records that the scan reports as part of the tree
  // in memory.
  if (in_tree) {
    bool listed_cat = cat == LPROPS_EMPTY || cat == LPROPS_FREEABLE || cat == LPROPS_FRDI_IDX || cat == LPROPS_UNCAT;
    if (listed_cat && !on_list(data, lp, cat)) {
      ubifs_err(c, "bad LPT list (category %d)", cat);
      return -EINVAL;
    }
    if (cat > 0 && cat <= LPROPS_HEAP_CNT) {
      const ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
      // The slot number is checked against the heap's count before it is used as an index.
      if (lp->hpos < 0 || lp->hpos >= heap->cnt || heap->arr[lp->hpos] != lp) {
        ubifs_err(c, "bad LPT heap (category %d)", cat);
        return -EINVAL;
      }
    }
  }
  // Empty and freeable LEBs may hold anything after an unclean unmount:
  // their records are taken as they stand.
  if (lp->free == c->leb_size) {
    lst->empty_lebs++;
    lst->total_free += c->leb_size;
    lst->total_dark += ubifs_calc_dark(c, c->leb_size);
    return LPT_SCAN_CONTINUE;
  }
  if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LPROPS_INDEX)) {
    lst->total_free += lp->free;
    lst->total_dirty += lp->dirty;
    lst->total_dark += ubifs_calc_dark(c, c->leb_size);
    return LPT_SCAN_CONTINUE;
  }

  int lnum = lp->lnum;
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, data->buf, 0);
  if (IS_ERR(sleb)) {
    // For -EUCLEAN the LEB properties and the budget are dumped as well; other errors are passed
    // on silently.
    int ret = PTR_ERR<int>(sleb);
    if (ret == -EUCLEAN) {
      ubifs_dump_lprops(c);
      ubifs_dump_budg(c);
    }
    return ret;
  }
  int is_idx = -1, used = 0, free, dirty;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    int level = 0;
    cond_resched();
    // The first node decides what kind of LEB this is, and -1 means that no node has been seen
    // yet. An index LEB may hold nothing but index nodes.
    if (is_idx == -1)
      is_idx = snod->type == UBIFS_IDX_NODE;
    if (is_idx && snod->type != UBIFS_IDX_NODE) {
      ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
      goto out_destroy;
    }
    if (snod->type == UBIFS_IDX_NODE) {
      // An index node is known by its first branch's key and its level.
      const ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(snod->node);
      key_read(ubifs_idx_branch(idx, c->key_len, 0)->key, &snod->key);
      level = le16_to_cpu(idx->level);
    }
    // A node counts as used only if the index still refers to this very place. Older copies stay
    // in the LEB but fall under dirty space.
    int found = ubifs_tnc_has_node(c, &snod->key, level, lnum, snod->offs, is_idx);
    if (found < 0) {
      ubifs_scan_destroy(sleb);
      return found;
    }
    if (found)
      used += ubifs_align(snod->len, 8);
  }
  if (is_idx == -1)
    is_idx = 0;
  // In a LEB of 1024 bytes whose nodes end at 600, with 400 bytes of them in use, 424 are free and
  // 200 dirty. Padding between nodes ends up as dirty too.
  free = c->leb_size - sleb->endpt;
  dirty = sleb->endpt - used;
  if (free > c->leb_size || free < 0 || dirty > c->leb_size || dirty < 0) {
    ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
    goto out_destroy;
  }
  if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size &&
      ((is_idx && !(lp->flags & LPROPS_INDEX)) || (!is_idx && free == c->leb_size) || lp->free == c->leb_size)) {
    // A freeable or empty LEB may still hold index nodes of a commit that
    // did not finish, or nothing at all: its record is right.
    free = lp->free;
    dirty = lp->dirty;
    is_idx = 0;
  }
  if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
    // The index is written only into empty LEBs or into gaps, so the split
    // between free and dirty space of an index LEB away from the head
    // does not matter.
    free = lp->free;
    dirty = lp->dirty;
  }
  // After the allowed exceptions above, the recount and the record must agree to the byte.
  if (lp->free != free || lp->dirty != dirty)
    goto out_print;
  if (is_idx && !(lp->flags & LPROPS_INDEX)) {
    // A wholly free LEB holds no index, so it needs no flag and is counted as an ordinary one.
    if (free == c->leb_size) {
      is_idx = 0;
    } else {
      ubifs_err(c, "indexing node without indexing flag");
      goto out_print;
    }
  }
  if (!is_idx && (lp->flags & LPROPS_INDEX)) {
    ubifs_err(c, "data node with indexing flag");
    goto out_print;
  }
  if (free == c->leb_size)
    lst->empty_lebs++;
  if (is_idx)
    lst->idx_lebs++;
  // Index LEBs add to the free, dirty and index counts, but not to used, dead or dark space.
  // Budgeting sets the index's room aside separately.
  if (!(lp->flags & LPROPS_INDEX))
    lst->total_used += c->leb_size - free - dirty;
  lst->total_free += free;
  lst->total_dirty += dirty;
  if (!(lp->flags & LPROPS_INDEX)) {
    int spc = free + dirty;
    // Leftover space below dead_wm is dead as a whole; from there on only the part given by
    // ubifs_calc_dark is written off. The 624 bytes of the example above are tested as one sum.
    if (spc < c->dead_wm)
      lst->total_dead += spc;
    else
      lst->total_dark += ubifs_calc_dark(c, spc);
  }
  ubifs_scan_destroy(sleb);
  return LPT_SCAN_CONTINUE;
// Falls through into out_destroy, so the scan result is released on this path too.
out_print:
  ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum, lp->free,
            lp->dirty, lp->flags, free, dirty);
  ubifs_dump_leb(c, lnum);
out_destroy:
  ubifs_scan_destroy(sleb);
  return -EINVAL;
}

}  // namespace

// Syncs the write-buffers, recounts every main-area LEB through scan_check_cb, and compares the
// sums with the running statistics. The category lists and heaps are checked last, once the totals
// have proved right.
int dbg_check_lprops(ubifs_info *c) {
  if (!dbg_is_chk_lprops(c))
    return 0;
  // The scan reads the flash, so what the write-buffers hold goes there first.
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
    int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
    if (err)
      return err;
  }
  lprops_check data{};
  data.buf = vmalloc(c->leb_size);
  // Zeroed memory matters here: a null pointer means that the LEB is on no list. The arrays start
  // at LEB 0 although the scan starts at main_first, so an LEB number serves directly as the
  // index.
  data.listed = static_cast<const ubifs_lprops **>(vzalloc(c->leb_cnt * sizeof(*data.listed)));
  data.listed_cat = static_cast<u8 *>(vzalloc(c->leb_cnt));
  int err = -ENOMEM;
  if (data.buf && data.listed && data.listed_cat) {
    gather_listed(c, &data);
    err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, scan_check_cb, &data);
  }
  vfree(data.listed_cat);
  vfree(data.listed);
  vfree(data.buf);
  // The callback answers with "continue" or an error and never picks an LEB, so a scan ending in
  // -ENOSPC is not taken as a failure and the totals are still compared.
  if (err && err != -ENOSPC)
    return err;
  const ubifs_lp_stats &lst = data.lst;
  if (lst.empty_lebs != c->lst.empty_lebs || lst.idx_lebs != c->lst.idx_lebs ||
      lst.total_free != c->lst.total_free || lst.total_dirty != c->lst.total_dirty ||
      lst.total_used != c->lst.total_used) {
    ubifs_err(c, "bad overall accounting");
    ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
              lst.empty_lebs, lst.idx_lebs, static_cast<long long>(lst.total_free),
              static_cast<long long>(lst.total_dirty), static_cast<long long>(lst.total_used));
    ubifs_err(c, "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
              c->lst.empty_lebs, c->lst.idx_lebs, static_cast<long long>(c->lst.total_free),
              static_cast<long long>(c->lst.total_dirty), static_cast<long long>(c->lst.total_used));
    return -EINVAL;
  }
  if (lst.total_dead != c->lst.total_dead || lst.total_dark != c->lst.total_dark) {
    ubifs_err(c, "bad dead/dark space accounting");
    ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", static_cast<long long>(lst.total_dead),
              static_cast<long long>(lst.total_dark));
    ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", static_cast<long long>(c->lst.total_dead),
              static_cast<long long>(c->lst.total_dark));
    return -EINVAL;
  }
  return dbg_check_cats(c);
}

namespace {

// The free space budgeting reports, not counting freeable LEBs: which of
// them are known depends on which LPT nodes happen to have been read.
s64 free_space_without_freeable(ubifs_info *c) {
  // The shared counter itself is zeroed for the calculation and then put back. Both callers hold
  // space_lock, so no budget request works with the false zero.
  int freeable_cnt = c->freeable_cnt;
  c->freeable_cnt = 0;
  s64 free = ubifs_get_free_space_nolock(c);
  c->freeable_cnt = freeable_cnt;
  return free;
}

}  // namespace

// Takes the snapshot that dbg_check_space_info compares with later. The statistics, the budget and
// the free space are read under one lock, so they belong to the same moment.
void dbg_save_space_info(ubifs_info *c) {
  ubifs_dbg_info *d = c->dbg;
  if (!d)
    return;
  spin_lock(&c->space_lock);
  d->saved_lst = c->lst;
  ubifs_save_budg(c, &d->saved_bi);
  d->saved_idx_gc_cnt = c->idx_gc_cnt;
  d->saved_free = free_space_without_freeable(c);
  spin_unlock(&c->space_lock);
}

// Meant for two points between which the free space should not change. The decision rests on the
// free-space figure alone; the other saved values are printed to show what moved.
int dbg_check_space_info(ubifs_info *c) {
  ubifs_dbg_info *d = c->dbg;
  if (!d)
    return 0;
  spin_lock(&c->space_lock);
  s64 free = free_space_without_freeable(c);
  // Released before printing. The current figures dumped below are therefore read later than the
  // value compared here and may already differ from it.
  spin_unlock(&c->space_lock);
  if (free == d->saved_free)
    return 0;
  ubifs_err(c, "free space changed from %lld to %lld", static_cast<long long>(d->saved_free),
            static_cast<long long>(free));
  ubifs_msg(c, "saved lprops statistics dump");
  ubifs_dump_lstats(&d->saved_lst);
  ubifs_msg(c, "saved budgeting info dump");
  ubifs_dump_budg_figures(&d->saved_bi);
  ubifs_msg(c, "saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
  ubifs_msg(c, "current lprops statistics dump");
  ubifs_lp_stats lst;
  ubifs_get_lp_stats(c, &lst);
  ubifs_dump_lstats(&lst);
  ubifs_msg(c, "current budgeting info dump");
  ubifs_dump_budg(c);
  dump_stack();
  return -EINVAL;
}

}  // namespace zavik

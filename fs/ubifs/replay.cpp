// Journal replay: the log is read from its tail, the buds it names are
// scanned, and their nodes are applied to the index in sequence-number order;
// then the buds' properties and the journal heads' positions are set.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/list_sort.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

// Returns 0 for an entry that can go into the index and -EINVAL for any other. replay_bud calls it
// before it hands the name to insert_node, which copies nlen bytes out of the node and so relies
// on nlen agreeing with the node's length.
int ubifs_validate_entry(const ubifs_info *c, const void *dent) {
  const ubifs_dent_node *d = static_cast<const ubifs_dent_node *>(dent);
  ubifs_key key;
  key_read(d->key, &key);
  int key_t = key_type(&key);
  int nlen = le16_to_cpu(d->nlen);
  u64 inum = le64_to_cpu(d->inum);
  // The length test has to stay first: the chain stops there, so name[nlen] is read only when the
  // node is long enough to hold that byte. A 5-byte name needs a node of UBIFS_DENT_NODE_SZ + 6
  // bytes, the last one being the terminating zero.
  bool bad = ubifs_node_len(d) != nlen + UBIFS_DENT_NODE_SZ + 1 || d->type >= UBIFS_ITYPES_CNT ||
             nlen > UBIFS_MAX_NLEN || d->name[nlen] != 0 || (inum >> 32);
  // strnlen stops at the first zero, so a result below nlen means a zero byte inside the
  // attribute's name.
  if (!bad && key_t == UBIFS_XENT_KEY)
    bad = static_cast<int>(strnlen(reinterpret_cast<const char *>(d->name), nlen)) != nlen;
  if (bad) {
    ubifs_err(c, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
    return -EINVAL;
  }
  if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
    ubifs_err(c, "bad key type %d", key_t);
    return -EINVAL;
  }
  return 0;
}

namespace {

// One index change waiting its turn: the place of a node to put under `key`, or a removal when
// `deletion` is set. The entry owns `name`, which stays null for keys that come without one.
struct replay_entry {
  int lnum, offs, len;
  unsigned deletion : 1;
  u64 sqnum;
  list_head list;
  ubifs_key key;
  char *name;
  int nlen;
  // Only truncations set old_size. new_size is the file size the node implies: an inode's size,
  // the end of a data node's bytes or the length after a truncation. It is 0 for directory and
  // attribute entries.
  s64 old_size, new_size;
};

// Raises highest_inum to the greatest inode number below the watermark that
// a key of the index holds, so that no new inode takes a number the index
// still uses (a master node whose number lags behind its index, say). The
// greatest such key is one path down the tree: nothing is written.
int raise_highest_inum(ubifs_info *c) {
  ubifs_key key;
  highest_ino_key(&key, static_cast<u32>(INUM_WATERMARK - 1));
  mutex_guard tnc(&c->tnc_mutex);
  ubifs_znode *znode;
  int n;
  int err = ubifs_lookup_level0(c, &key, &znode, &n);
  if (err < 0)
    return err;
  if (n < 0) {
    // Every key of this znode is above: the one sought ends the one before.
    err = tnc_prev(c, &znode, &n);
    // Nothing smaller exists, so no key lies below the watermark and highest_inum stays as it is.
    if (err == -ENOENT)
      return 0;
    if (err)
      return err;
  }
  u64 inum = key_inum(&znode->zbranch[n].key);
  // The value may only grow: insert_node can already have raised it from a journal node.
  if (inum > c->highest_inum)
    c->highest_inum = inum;
  return 0;
}

// A bud during replay. replay_bud fills in free and dirty, and set_bud_lprops stores them later.
// The entry does not own `bud`, which was handed to ubifs_add_bud, so destroy_replay_state frees
// the entry alone.
struct bud_entry {
  list_head list;
  ubifs_bud *bud;
  u64 sqnum;
  int free, dirty;
};

// Lives on the stack of ubifs_replay_journal for one replay. replay_buds keeps the order of the
// log; replay_list is in scan order until it is sorted.
struct replay_state {
  list_head replay_list;
  list_head replay_buds;
};

// Queues one change without touching the index. A live node adds its length, rounded up to 8, to
// `used` (61 bytes count as 64); a deletion adds nothing, so replay_bud counts its bytes as dirty.
// The name is copied because the scan buffer it lies in is used again for the next bud. On -ENOMEM
// nothing is queued.
int insert_node(ubifs_info *c, replay_state *rs, int lnum, int offs, int len, const ubifs_key *key, u64 sqnum,
                int deletion, int *used, s64 old_size, s64 new_size, const char *name = nullptr, int nlen = 0) {
  // A number at or above the watermark is never handed out, and would make
  // the master node the next commit writes invalid: it raises nothing.
  if (key_inum(key) >= c->highest_inum && key_inum(key) < INUM_WATERMARK)
    c->highest_inum = key_inum(key);
  // The zeroed allocation leaves `name` null for nameless entries, so that destroy_replay_state
  // can pass it to kfree without a test.
  auto *r = static_cast<replay_entry *>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
  if (!r)
    return -ENOMEM;
  if (name) {
    r->name = static_cast<char *>(kmalloc(nlen + 1, GFP_KERNEL));
    if (!r->name) {
      kfree(r);
      return -ENOMEM;
    }
    memcpy(r->name, name, nlen);
    r->name[nlen] = 0;
    r->nlen = nlen;
  }
  if (!deletion)
    *used += ubifs_align(len, 8);
  r->lnum = lnum;
  r->offs = offs;
  r->len = len;
  r->deletion = !!deletion;
  r->sqnum = sqnum;
  r->key = *key;
  r->old_size = old_size;
  r->new_size = new_size;
  list_add_tail(&r->list, &rs->replay_list);
  return 0;
}

// Sequence numbers are unique in a journal the file system wrote; two
// entries of one number (an image can say so) compare equal here and are
// refused once the list is sorted.
int replay_entries_cmp(void *, list_head *a, list_head *b) {
  if (a == b)
    return 0;
  auto *ra = list_entry(a, replay_entry, list);
  auto *rb = list_entry(b, replay_entry, list);
  // Compared, not subtracted: the difference of two u64 values does not fit the int result.
  return ra->sqnum == rb->sqnum ? 0 : ra->sqnum > rb->sqnum ? 1 : -1;
}

// Whether an entry after `r` on the sorted list gives r's inode links again.
bool inode_still_linked(ubifs_info *c, replay_state *rs, const replay_entry *r) {
  replay_entry *e;
  // Walking from the newest entry back makes the first match the journal's last word on the inode.
  // With an unlinked inode node at 10 and a linked one at 14, a question about 10 meets 14 first
  // and answers true. Reaching `r` itself means that nothing newer exists.
  list_for_each_entry_reverse(e, &rs->replay_list, list) {
    ubifs_assert(c, e->sqnum >= r->sqnum);
    if (e == r)
      return false;
    if (keys_eq(&e->key, &r->key))
      return !e->deletion;
  }
  ubifs_assert(c, 0);
  return false;
}

// Turns one entry into a call on the index. Named entries go by key and name together, because two
// names can hash to the same key and the key alone would not tell them apart.
int apply_index_change(ubifs_info *c, replay_state *rs, replay_entry *r) {
  int t = key_type(&r->key);
  if (t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY) {
    ubifs_nm nm = {r->name, r->nlen};
    return r->deletion ? ubifs_tnc_remove_nm(c, &r->key, &nm)
                       : ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, &nm);
  }
  if (!r->deletion)
    return ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
  switch (t) {
    case UBIFS_INO_KEY:
      // The removal works on the whole inode number, not on one key. When a later inode node has
      // links again it is skipped, and that later entry sets the inode's new place in its turn.
      if (inode_still_linked(c, rs, r))
        return 0;
      return ubifs_tnc_remove_ino(c, key_inum(&r->key));
    case UBIFS_TRUN_KEY: {
      u32 inum = key_inum(&r->key);
      ubifs_key min_key, max_key;
      // Only blocks wholly past the new end are removed. With 4096-byte blocks, a cut from 10000
      // to 5000 bytes gives first block 2 and last block 2; block 1 still holds bytes up to 4999
      // and stays.
      data_key_init(&min_key, inum, static_cast<u32>((r->new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT));
      data_key_init(&max_key, inum, static_cast<u32>(((r->old_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT) - 1));
      // A cut within one block leaves nothing to remove: from 6000 to 5000 the first block is 2
      // and the last is 1.
      if (keys_cmp(&min_key, &max_key) > 0)
        return 0;
      return ubifs_tnc_remove_range(c, &min_key, &max_key);
    }
    default:
      return ubifs_tnc_remove(c, &r->key);
  }
}

int apply_replay_entry(ubifs_info *c, replay_state *rs, replay_entry *r) {
  c->replay_sqnum = r->sqnum;
  int err = apply_index_change(c, rs, r);
  // Entries with hash keys are left out, as they carry no file size, and a clean mount needs no
  // correction.
  if (err || !c->need_recovery || is_hash_key(&r->key))
    return err;
  // Sizes the journal implies are collected for the size correction.
  return ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
}

// Whether `b` is the newest bud of its head: the last on its list, or the
// last but one when the last was announced but never written to.
bool is_last_bud(ubifs_info *c, ubifs_bud *bud) {
  ubifs_jhead *jh = &c->jheads[bud->jhead];
  if (list_is_last(&bud->list, &jh->buds_list))
    return true;
  ubifs_bud *next = list_entry(bud->list.next, ubifs_bud, list);
  if (!list_is_last(&next->list, &jh->buds_list))
    return false;
  // With buds A, B and C on the list, B counts as newest only while the first four bytes of C
  // still read as erased flash. A never does.
  u32 data;
  // If the next bud cannot be read, this one gets the ordinary scan, not the recovering one.
  if (ubifs_leb_read(c, next->lnum, &data, next->start, 4, 1))
    return false;
  return data == 0xFFFFFFFFu;
}

// Scans one bud, queues an entry for each node and works out the bud's space. The index is left
// alone here, since a bud of another head, scanned later, may hold older nodes.
int replay_bud(ubifs_info *c, replay_state *rs, bud_entry *b) {
  int lnum = b->bud->lnum, offs = b->bud->start;
  // Only the newest bud of a head can end in a torn write.
  ubifs_scan_leb *sleb = c->need_recovery && is_last_bud(c, b->bud)
                             ? ubifs_recover_leb(c, lnum, offs, c->sbuf, b->bud->jhead)
                             : ubifs_scan(c, lnum, offs, c->sbuf, 0);
  if (IS_ERR(sleb))
    return PTR_ERR<int>(sleb);
  int used = 0, err = 0;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    if (snod->sqnum >= SQNUM_WATERMARK) {
      ubifs_err(c, "file system's life ended");
      err = -EINVAL;
      goto out_dump;
    }
    if (snod->sqnum > c->max_sqnum)
      c->max_sqnum = snod->sqnum;
    const u8 *n = static_cast<const u8 *>(snod->node);
    switch (snod->type) {
      case UBIFS_INO_NODE:
        // An inode node without links is queued as a deletion.
        err = insert_node(c, rs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum,
                          le32_to_cpu(ubifs_node_as<ubifs_ino_node>(n)->nlink) == 0, &used, 0,
                          static_cast<s64>(le64_to_cpu(ubifs_node_as<ubifs_ino_node>(n)->size)));
        break;
      case UBIFS_DATA_NODE:
        // A data node proves that the file reached the end of its bytes: block 3 with 100 bytes
        // gives 3 * 4096 + 100 = 12388.
        err = insert_node(c, rs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, 0, &used, 0,
                          static_cast<s64>(key_block(&snod->key)) * UBIFS_BLOCK_SIZE +
                              le32_to_cpu(ubifs_node_as<ubifs_data_node>(n)->size));
        break;
      case UBIFS_DENT_NODE:
      case UBIFS_XENT_NODE:
        err = ubifs_validate_entry(c, n);
        if (err)
          goto out_dump;
        // A target inode number of 0 marks a removed name.
        err = insert_node(c, rs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum,
                          le64_to_cpu(ubifs_node_as<ubifs_dent_node>(n)->inum) == 0, &used, 0, 0,
                          reinterpret_cast<const char *>(ubifs_node_as<ubifs_dent_node>(n)->name),
                          le16_to_cpu(ubifs_node_as<ubifs_dent_node>(n)->nlen));
        break;
      case UBIFS_TRUN_NODE: {
        s64 old_size = static_cast<s64>(le64_to_cpu(ubifs_node_as<ubifs_trun_node>(n)->old_size));
        s64 new_size = static_cast<s64>(le64_to_cpu(ubifs_node_as<ubifs_trun_node>(n)->new_size));
        // A truncation has to shrink the file, so equal sizes are refused too. The bounds hold
        // before apply_index_change turns the sizes into block numbers.
        if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
            old_size <= new_size) {
          ubifs_err(c, "bad truncation node");
          err = -EINVAL;
          goto out_dump;
        }
        ubifs_key key;
        // The key is built here from the inode number. Passing 1 for deletion leads to the range
        // removal and makes the node itself count as dirty space.
        trun_key_init(&key, le32_to_cpu(ubifs_node_as<ubifs_trun_node>(n)->inum));
        err = insert_node(c, rs, lnum, snod->offs, snod->len, &key, snod->sqnum, 1, &used, old_size, new_size);
        break;
      }
      default:
        ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
        err = -EINVAL;
        goto out_dump;
    }
    if (err)
      goto out;
  }
  ubifs_assert(c, ubifs_search_bud(c, lnum));
  ubifs_assert(c, sleb->endpt - offs >= used);
  ubifs_assert(c, sleb->endpt % c->min_io_size == 0);
  // Whatever was written and is not live is dirty. In a 131072-byte LEB with start 0, scan end
  // 8192 and 8000 bytes used, 192 are dirty and 122880 free.
  b->dirty = sleb->endpt - offs - used;
  b->free = c->leb_size - sleb->endpt;
  goto out;
out_dump:
  ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
  ubifs_dump_node(c, snod->node);
  err = -EINVAL;
out:
  ubifs_scan_destroy(sleb);
  return err;
}

// A reference node: 0 names a new bud, 1 is a log error, 2 names a bud
// already known.
int validate_ref(const ubifs_info *c, const u8 *ref) {
  u32 jhead = le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->jhead);
  int lnum = static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->lnum));
  int offs = static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->offs));
  // jhead is compared unsigned, so a huge value cannot slip through as a negative one. lnum and
  // offs are signed, and their negative values fall to the lower bounds.
  if (jhead >= static_cast<u32>(c->jhead_cnt) || lnum >= c->leb_cnt || lnum < c->main_first ||
      offs > c->leb_size || offs < 0 || offs % c->min_io_size)
    return 1;
  ubifs_bud *bud = ubifs_search_bud(const_cast<ubifs_info *>(c), lnum);
  if (bud) {
    // The same head with a start at or before `offs` is a repeated mention, which the caller
    // skips. Another head or a later start contradicts the known bud.
    if (bud->jhead == static_cast<int>(jhead) && bud->start <= offs)
      return 2;
    ubifs_err(c, "bud at LEB %d:%d was already referred", lnum, offs);
    return 1;
  }
  return 0;
}

// Both records are allocated before either is linked, so a failure leaves nothing half added.
// ubifs_add_bud makes the bud visible to validate_ref, which then recognizes later references to
// the same LEB.
int add_replay_bud(ubifs_info *c, replay_state *rs, int lnum, int offs, int jhead, u64 sqnum) {
  auto *bud = static_cast<ubifs_bud *>(kmalloc(sizeof(ubifs_bud), GFP_KERNEL));
  auto *b = static_cast<bud_entry *>(kzalloc(sizeof(bud_entry), GFP_KERNEL));
  if (!bud || !b) {
    kfree(bud);
    kfree(b);
    return -ENOMEM;
  }
  bud->lnum = lnum;
  bud->start = offs;
  bud->jhead = jhead;
  ubifs_add_bud(c, bud);
  b->bud = bud;
  b->sqnum = sqnum;
  list_add_tail(&b->list, &rs->replay_buds);
  return 0;
}

// Replays one log LEB; 1 means the end of the log.
int replay_log_leb(ubifs_info *c, replay_state *rs, int lnum) {
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, c->need_recovery);
  if (IS_ERR(sleb) && PTR_ERR<int>(sleb) == -EUCLEAN && c->need_recovery)
    sleb = ubifs_recover_log_leb(c, lnum, 0, c->sbuf);
  if (IS_ERR(sleb))
    return PTR_ERR<int>(sleb);
  int err = 0;
  ubifs_scan_node *snod = nullptr;
  if (sleb->nodes_cnt == 0) {
    err = 1;
    goto out;
  }
  snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
  // cs_sqnum is 0 until a commit start has been read, so these checks fall on the first LEB of the
  // walk. From then on the stored number separates this commit's nodes from older ones.
  if (c->cs_sqnum == 0) {
    if (snod->type != UBIFS_CS_NODE) {
      ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, snod->offs);
      goto out_dump;
    }
    u64 cmt_no = le64_to_cpu(ubifs_node_as<ubifs_cs_node>(snod->node)->cmt_no);
    if (cmt_no != c->cmt_no) {
      ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, snod->offs,
                static_cast<unsigned long long>(cmt_no), static_cast<unsigned long long>(c->cmt_no));
      goto out_dump;
    }
    c->cs_sqnum = snod->sqnum;
  }
  if (snod->sqnum < c->cs_sqnum) {
    // Left over from before the last commit.
    err = 1;
    goto out;
  }
  if (snod->offs != 0) {
    ubifs_err(c, "first node is not at zero offset");
    goto out_dump;
  }
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    if (snod->sqnum >= SQNUM_WATERMARK) {
      ubifs_err(c, "file system's life ended");
      goto out_dump;
    }
    if (snod->sqnum < c->cs_sqnum) {
      ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", static_cast<unsigned long long>(snod->sqnum),
                static_cast<unsigned long long>(c->cs_sqnum));
      goto out_dump;
    }
    if (snod->sqnum > c->max_sqnum)
      c->max_sqnum = snod->sqnum;
    if (snod->type == UBIFS_REF_NODE) {
      const u8 *ref = static_cast<const u8 *>(snod->node);
      int v = validate_ref(c, ref);
      if (v == 1)
        goto out_dump;
      if (v == 2)
        continue;
      err = add_replay_bud(c, rs, static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->lnum)),
                           static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->offs)),
                           static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(ref)->jhead)), snod->sqnum);
      if (err)
        goto out;
    } else if (snod->type == UBIFS_CS_NODE) {
      // A commit started again after a failed one begins a LEB.
      if (snod->offs != 0) {
        ubifs_err(c, "unexpected node in log");
        goto out_dump;
      }
    } else {
      ubifs_err(c, "unexpected node in log");
      goto out_dump;
    }
  }
  // The log head follows the walk and ends up behind the last node found. A scan end of 0 moves it
  // only if the present head LEB is full.
  if (sleb->endpt || c->lhead_offs >= c->leb_size) {
    c->lhead_lnum = lnum;
    c->lhead_offs = sleb->endpt;
  }
  err = !sleb->endpt;
  goto out;
out_dump:
  ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
  ubifs_dump_node(c, snod->node);
  err = -EINVAL;
out:
  ubifs_scan_destroy(sleb);
  return err;
}

// Has to run after the entries are applied: b->dirty is added to the LEB's dirty count as it
// stands then, while the free count is simply replaced by the scanned one.
int set_bud_lprops(ubifs_info *c, bud_entry *b) {
  mutex_guard lp_lock(&c->lp_mutex);
  ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, b->bud->lnum);
  if (IS_ERR(lp))
    return PTR_ERR<int>(lp);
  int dirty = lp->dirty;
  // A 131072-byte LEB still recorded with 11072 bytes free and 120000 dirty comes out at 120000 -
  // (131072 - 11072) = 0 before the bud's own dirty space is added.
  if (b->bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) {
    // Collected before it became a bud, and no commit recorded that.
    dirty -= c->leb_size - lp->free;
  }
  const ubifs_lprops *res = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LPROPS_TAKEN, 0);
  if (IS_ERR(res))
    return PTR_ERR<int>(res);
  ubifs_wbuf *wbuf = &c->jheads[b->bud->jhead].wbuf;
  mutex_guard io(&wbuf->io_mutex);
  // Buds come here in log order, so the last seek for a head leaves its write buffer at the end of
  // its newest bud. With 122880 of 131072 bytes free that is offset 8192.
  return ubifs_wbuf_seek_nolock(wbuf, b->bud->lnum, c->leb_size - b->free);
}

void destroy_replay_state(replay_state *rs) {
  replay_entry *r, *rn;
  list_for_each_entry_safe(r, rn, &rs->replay_list, list) {
    list_del(&r->list);
    kfree(r->name);
    kfree(r);
  }
  bud_entry *b, *bn;
  list_for_each_entry_safe(b, bn, &rs->replay_buds, list) {
    list_del(&b->list);
    kfree(b);
  }
}

int take_ihead(ubifs_info *c) {
  mutex_guard lp_lock(&c->lp_mutex);
  ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
  if (IS_ERR(lp))
    return PTR_ERR<int>(lp);
  // The free space must begin exactly where the next index node would go: at offset 2048 of a
  // 131072-byte LEB, 129024 bytes have to be free.
  if (lp->free != c->leb_size - c->ihead_offs) {
    ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
    return -EINVAL;
  }
  const ubifs_lprops *res = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
  return IS_ERR(res) ? PTR_ERR<int>(res) : 0;
}

}  // namespace

// The stages cannot be reordered: the log names the buds, every bud is scanned before the first
// change is applied, and LEB properties follow the last change. Once replay has begun, success and
// failure leave through the same exit, which frees both lists and clears `replaying`.
int ubifs_replay_journal(ubifs_info *c) {
  replay_state rs;
  INIT_LIST_HEAD(&rs.replay_list);
  INIT_LIST_HEAD(&rs.replay_buds);
  int err = take_ihead(c);
  if (err)
    return err;
  c->replaying = 1;
  c->cs_sqnum = 0;
  // The start is kept in a local because replay_log_leb moves lhead_lnum during the walk.
  const int first = c->ltail_lnum = c->lhead_lnum;
  int lnum = first;
  do {
    err = replay_log_leb(c, &rs, lnum);
    if (err == 1) {
      if (lnum != first)
        break;  // the end of the log
      ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, 0);
      err = -EINVAL;
    }
    if (err)
      goto out;
    // The log is a ring: with LEBs 3 to 6 and the tail at 5, the walk goes 5, 6, 3, 4 and stops on
    // coming back to 5.
    lnum = lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
  } while (lnum != c->ltail_lnum);
  err = 0;
  {
    u64 prev = 0;
    bud_entry *b;
    list_for_each_entry(b, &rs.replay_buds, list) {
      // The log names buds in the order it was written: a reference older
      // than the one before it was not written so.
      if (b->sqnum <= prev) {
        ubifs_err(c, "bud LEB %d named at sqnum %llu after sqnum %llu", b->bud->lnum,
                  static_cast<unsigned long long>(b->sqnum), static_cast<unsigned long long>(prev));
        err = -EINVAL;
        goto out;
      }
      prev = b->sqnum;
      err = replay_bud(c, &rs, b);
      if (err)
        goto out;
    }
  }
  list_sort(c, &rs.replay_list, replay_entries_cmp);
  {
    replay_entry *r;
    u64 prev = 0;
    bool first = true;
    list_for_each_entry(r, &rs.replay_list, list) {
      cond_resched();
      // Sorting puts equal numbers side by side, so a look at the previous entry finds each
      // duplicate. The flag keeps a first entry numbered 0 from matching the initial `prev`.
      if (!first && r->sqnum == prev) {
        ubifs_err(c, "two journal nodes of sqnum %llu", static_cast<unsigned long long>(prev));
        err = -EINVAL;
        goto out;
      }
      prev = r->sqnum;
      first = false;
      err = apply_replay_entry(c, &rs, r);
      if (err)
        goto out;
    }
  }
  {
    bud_entry *b;
    list_for_each_entry(b, &rs.replay_buds, list) {
      err = set_bud_lprops(c, b);
      if (err)
        goto out;
    }
  }
  // Runs on the index with the journal already applied, so keys added by the replay are covered
  // too.
  err = raise_highest_inum(c);
  if (err)
    goto out;
  // An upper estimate: each dirty znode is counted as a full-size index node.
  c->uncommitted_idx = static_cast<s64>(c->dirty_zn_cnt) * c->max_idx_node_sz;
  ubifs_assert(c, c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
out:
  destroy_replay_state(&rs);
  c->replaying = 0;
  return err;
}

}  // namespace zavik

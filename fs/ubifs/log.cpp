// The log and its buds: the main-area LEBs that the journal heads have
// written since the last commit, kept in a tree by LEB number and per head in
// write order, and the compaction of a full log at mount.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

// Registers the LEBs the journal writes and names them in a circular on-flash log, so that a
// replay can find them. A new bud's reference goes to flash first; only then does the bud enter
// the tree, its head's list and bud_bytes. The commit start opens a fresh log LEB and moves
// retired buds to old_buds, the commit end subtracts their bytes and publishes the new tail
// through the master node, and the post-commit step gives those buds back and unmaps the old log
// LEBs. The calls have to come in that order.
ubifs_bud *ubifs_search_bud(ubifs_info *c, int lnum) {
  rb_node *p = c->buds.rb_node;
  while (p) {
    ubifs_bud *bud = rb_entry(p, ubifs_bud, rb);
    if (lnum < bud->lnum)
      p = p->rb_left;
    else if (lnum > bud->lnum)
      p = p->rb_right;
    else
      return bud;
  }
  return nullptr;
}

// The buffer returned is the head's, and the head may have moved on to a later bud; compare its
// lnum before taking it for this LEB's. Null covers both a LEB that is no bud and the time before
// the heads exist.
ubifs_wbuf *ubifs_get_wbuf(ubifs_info *c, int lnum) {
  if (!c->jheads)
    return nullptr;
  ubifs_bud *bud = ubifs_search_bud(c, lnum);
  return bud ? &c->jheads[bud->jhead].wbuf : nullptr;
}

int ubifs_bud_jhead(const ubifs_info *c, int lnum) {
  ubifs_bud *bud = ubifs_search_bud(const_cast<ubifs_info *>(c), lnum);
  return bud ? bud->jhead : -1;
}

// Takes ownership of the bud, which is freed by ubifs_destroy_buds or, once retired, by
// ubifs_log_post_commit. Its lnum, start and jhead must be set already, as they decide the tree
// position, the byte count and the list.
void ubifs_add_bud(ubifs_info *c, ubifs_bud *bud) {
  rb_node **p = &c->buds.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubifs_bud *b = rb_entry(parent, ubifs_bud, rb);
    ubifs_assert(c, bud->lnum != b->lnum);
    p = bud->lnum < b->lnum ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&bud->rb, parent, p);
  rb_insert_color(&bud->rb, &c->buds);
  if (c->jheads) {
    list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
  } else {
    // Only a read-only mount replays before the heads exist.
    ubifs_assert(c, c->replaying && c->ro_mount);
    INIT_LIST_HEAD(&bud->list);
  }
  // A bud counts in full from its start to the end of the LEB, written or not: with 1000-byte
  // LEBs, a start of 200 adds 800.
  c->bud_bytes += c->leb_size - bud->start;
}

void ubifs_destroy_buds(ubifs_info *c) {
  ubifs_bud *bud, *n;
  rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb) kfree(bud);
  if (c->old_buds.next) {
    list_for_each_entry_safe(bud, n, &c->old_buds, list) kfree(bud);
    INIT_LIST_HEAD(&c->old_buds);
  }
  c->buds = RB_ROOT;
  c->bud_bytes = 0;
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++)
    INIT_LIST_HEAD(&c->jheads[i].buds_list);
}

namespace {

// Log bytes not yet holding nodes that replay needs.
s64 empty_log_bytes(const ubifs_info *c) {
  // With 1000-byte LEBs and a 4000-byte log, tail LEB 3 and head LEB 5 at offset 200 leave 4000 -
  // 5200 + 3000 = 1800 bytes. Once the head has wrapped, head LEB 3 at offset 200 and tail LEB 5
  // leave 5000 - 3200 = 1800.
  s64 h = static_cast<s64>(c->lhead_lnum) * c->leb_size + c->lhead_offs;
  s64 t = static_cast<s64>(c->ltail_lnum) * c->leb_size;
  if (h > t)
    return c->log_bytes - h + t;
  if (h < t)
    return t - h;
  // Equal positions mean an empty log if the head is in the tail LEB, but a full one if the head
  // stands at the very end of the LEB before it.
  return c->lhead_lnum == c->ltail_lnum ? c->log_bytes : 0;
}

int next_lnum(const ubifs_info *c, int lnum) { return lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1; }

void put_ref(u8 *buf, int lnum, int offs, int jhead) {
  ubifs_ref_node *ref = ubifs_node_as<ubifs_ref_node>(buf);
  memset(ref, 0, UBIFS_REF_NODE_SZ);
  ref->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
  ref->ch.node_type = UBIFS_REF_NODE;
  ref->ch.len = cpu_to_le32(UBIFS_REF_NODE_SZ);
  ref->lnum = cpu_to_le32(static_cast<u32>(lnum));
  ref->offs = cpu_to_le32(static_cast<u32>(offs));
  ref->jhead = cpu_to_le32(static_cast<u32>(jhead));
}

}  // namespace

// On -EAGAIN a commit has been asked for and no bud was added; the caller has to try again after
// it. A failure at a later step also leaves the tree and bud_bytes untouched.
int ubifs_add_bud_to_log(ubifs_info *c, int jhead, int lnum, int offs) {
  auto *bud = static_cast<ubifs_bud *>(kmalloc(sizeof(ubifs_bud), GFP_NOFS));
  u8 *ref = static_cast<u8 *>(kzalloc(c->ref_node_alsz, GFP_NOFS));
  if (!bud || !ref) {
    kfree(bud);
    kfree(ref);
    return -ENOMEM;
  }
  mutex_guard log(&c->log_mutex);
  int err = 0;
  if (c->ro_error) {
    err = -EROFS;
    goto out;
  }
  // What is left after this reference must still cover min_log_bytes. That is one LEB after a
  // commit has ended, kept so that the next commit start finds a LEB to open, and 0 while a commit
  // runs.
  if (empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes) {
    ubifs_commit_required(c);
    err = -EAGAIN;
    goto out;
  }
  if (c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
    ubifs_commit_required(c);
    err = -EAGAIN;
    goto out;
  }
  if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_RESTING)
    ubifs_request_bg_commit(c);
  bud->lnum = lnum;
  bud->start = offs;
  bud->jhead = jhead;
  put_ref(ref, lnum, offs, jhead);
  if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
    c->lhead_lnum = next_lnum(c, c->lhead_lnum);
    // A head that steps onto the tail LEB would unmap references a replay still needs.
    ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
    c->lhead_offs = 0;
  }
  if (c->lhead_offs == 0) {
    // A log LEB is always started empty.
    err = ubifs_leb_unmap(c, c->lhead_lnum);
    if (err)
      goto out;
  }
  if (bud->start == 0) {
    // Map the bud before the reference that names it can be found.
    err = ubifs_leb_map(c, bud->lnum);
    if (err)
      goto out;
  }
  err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
  if (err)
    goto out;
  c->lhead_offs += c->ref_node_alsz;
  ubifs_add_bud(c, bud);
  // The tree owns the bud now; with the pointer cleared, the shared exit frees nothing.
  bud = nullptr;
out:
  kfree(bud);
  kfree(ref);
  return err;
}

namespace {

// Moves every bud the commit retires to old_buds; a head's current bud
// stays, from where the head is now.
void remove_buds(ubifs_info *c) {
  ubifs_assert(c, list_empty(&c->old_buds));
  c->cmt_bud_bytes = 0;
  rb_node *p = rb_first(&c->buds);
  while (p) {
    rb_node *next = rb_next(p);
    ubifs_bud *bud = rb_entry(p, ubifs_bud, rb);
    ubifs_wbuf *wbuf = &c->jheads[bud->jhead].wbuf;
    // The head is still writing this bud, so only the part behind it is retired. With start 200
    // and the head at 600, 400 bytes go to cmt_bud_bytes and the bud then starts at 600.
    if (wbuf->lnum == bud->lnum) {
      c->cmt_bud_bytes += wbuf->offs - bud->start;
      bud->start = wbuf->offs;
    } else {
      c->cmt_bud_bytes += c->leb_size - bud->start;
      rb_erase(p, &c->buds);
      list_move_tail(&bud->list, &c->old_buds);
    }
    p = next;
  }
}

}  // namespace

int ubifs_log_start_commit(ubifs_info *c, int *ltail_lnum) {
  int err = dbg_check_bud_bytes(c);
  if (err)
    return err;
  int max_len = ubifs_align(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
  u8 *buf = static_cast<u8 *>(kzalloc(max_len, GFP_NOFS));
  if (!buf)
    return -ENOMEM;
  ubifs_cs_node *cs = ubifs_node_as<ubifs_cs_node>(buf);
  cs->ch.node_type = UBIFS_CS_NODE;
  cs->cmt_no = cpu_to_le64(c->cmt_no);
  ubifs_prepare_node(c, buf, UBIFS_CS_NODE_SZ, 0);
  int len = UBIFS_CS_NODE_SZ;
  for (int i = 0; i < c->jhead_cnt; i++) {
    const ubifs_wbuf &w = c->jheads[i].wbuf;
    // A head without a LEB, or one whose LEB is full, has no space ahead of it that a replay would
    // need to read.
    if (w.lnum == -1 || w.offs == c->leb_size)
      continue;
    put_ref(buf + len, w.lnum, w.offs, i);
    ubifs_prepare_node(c, buf + len, UBIFS_REF_NODE_SZ, 0);
    len += UBIFS_REF_NODE_SZ;
  }
  ubifs_pad(c, buf + len, ubifs_align(len, c->min_io_size) - len);
  // The commit start node opens a LEB of its own, so that this LEB can become the new tail and all
  // log LEBs before it can be dropped whole.
  if (c->lhead_offs) {
    c->lhead_lnum = next_lnum(c, c->lhead_lnum);
    ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
    c->lhead_offs = 0;
  }
  err = ubifs_leb_unmap(c, c->lhead_lnum);
  if (!err) {
    len = ubifs_align(len, c->min_io_size);
    err = ubifs_leb_write(c, c->lhead_lnum, buf, 0, len);
  }
  if (!err) {
    *ltail_lnum = c->lhead_lnum;
    c->lhead_offs += len;
    if (c->lhead_offs == c->leb_size) {
      c->lhead_lnum = next_lnum(c, c->lhead_lnum);
      c->lhead_offs = 0;
    }
    remove_buds(c);
    // The journal may use the rest of the log while the commit runs.
    c->min_log_bytes = 0;
  }
  kfree(buf);
  return err;
}

int ubifs_log_end_commit(ubifs_info *c, int ltail_lnum) {
  mutex_guard log(&c->log_mutex);
  c->ltail_lnum = ltail_lnum;
  c->min_log_bytes = c->leb_size;
  c->bud_bytes -= c->cmt_bud_bytes;
  int err = dbg_check_bud_bytes(c);
  // Until this write succeeds the master node on flash names the old tail, which is why the old
  // log LEBs are unmapped only in ubifs_log_post_commit.
  if (!err)
    err = ubifs_write_master(c);
  return err;
}

int ubifs_log_post_commit(ubifs_info *c, int old_ltail_lnum) {
  while (!list_empty(&c->old_buds)) {
    ubifs_bud *bud = list_first_entry(&c->old_buds, ubifs_bud, list);
    int err = ubifs_change_one_lp(c, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    if (err)
      return err;
    list_del(&bud->list);
    kfree(bud);
  }
  mutex_guard log(&c->log_mutex);
  for (int lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = next_lnum(c, lnum)) {
    int err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
  }
  return 0;
}

// Between remove_buds and the subtraction in ubifs_log_end_commit the two sums differ by
// cmt_bud_bytes, so a call in that window would report an error.
int dbg_check_bud_bytes(ubifs_info *c) {
  if (!dbg_is_chk_gen(c) || !c->jheads)
    return 0;
  s64 bud_bytes = 0;
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_bud *bud;
    list_for_each_entry(bud, &c->jheads[i].buds_list, list) bud_bytes += c->leb_size - bud->start;
  }
  if (c->bud_bytes != bud_bytes) {
    ubifs_err(c, "bad bud_bytes %lld, calculated %lld", static_cast<long long>(c->bud_bytes),
              static_cast<long long>(bud_bytes));
    return -EINVAL;
  }
  return 0;
}

namespace {

int next_log_lnum(const ubifs_info *c, int lnum) { return lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1; }

struct done_ref {
  rb_node rb;
  int lnum;
};

// Records a referenced LEB; 1 when it was there already.
int done_already(rb_root *done, int lnum) {
  rb_node **p = &done->rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    done_ref *dr = rb_entry(parent, done_ref, rb);
    if (lnum < dr->lnum)
      p = &parent->rb_left;
    else if (lnum > dr->lnum)
      p = &parent->rb_right;
    else
      return 1;
  }
  auto *dr = static_cast<done_ref *>(kzalloc(sizeof(done_ref), GFP_NOFS));
  if (!dr)
    return -ENOMEM;
  dr->lnum = lnum;
  rb_link_node(&dr->rb, parent, p);
  rb_insert_color(&dr->rb, done);
  return 0;
}

void destroy_done_tree(rb_root *done) {
  done_ref *dr, *n;
  rbtree_postorder_for_each_entry_safe(dr, n, done, rb) kfree(dr);
}

int add_node(ubifs_info *c, u8 *buf, int *lnum, int *offs, const void *node) {
  int len = ubifs_node_len(node), remains = c->leb_size - *offs;
  if (len > remains) {
    int sz = ubifs_align(*offs, c->min_io_size);
    ubifs_pad(c, buf + *offs, sz - *offs);
    int err = ubifs_leb_change(c, *lnum, buf, sz);
    if (err)
      return err;
    *lnum = next_log_lnum(c, *lnum);
    *offs = 0;
  }
  memcpy(buf + *offs, node, len);
  *offs += ubifs_align(len, 8);
  return 0;
}

}  // namespace

int ubifs_consolidate_log(ubifs_info *c) {
  u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
  if (!buf)
    return -ENOMEM;
  rb_root done = RB_ROOT;
  int lnum = c->ltail_lnum, write_lnum = c->ltail_lnum, offs = 0, err = 0;
  bool cs_seen = false;
  for (;;) {
    // The scanned nodes lie in sbuf and the output gathers in buf. The output is no longer than
    // the input, so write_lnum does not pass lnum, and a log LEB is rewritten only after it has
    // been scanned.
    ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb)) {
      err = PTR_ERR<int>(sleb);
      goto out;
    }
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      if (snod->type == UBIFS_REF_NODE) {
        int ref_lnum = static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_ref_node>(snod->node)->lnum));
        // The scan starts at the tail, so the oldest reference to a LEB is the one kept. A later
        // one can name a higher offset, and a replay from there would miss the nodes before it.
        err = done_already(&done, ref_lnum);
        if (err < 0)
          break;
        if (!err)
          err = add_node(c, buf, &write_lnum, &offs, snod->node);
        else
          err = 0;
      } else if (snod->type == UBIFS_CS_NODE && !cs_seen) {
        cs_seen = true;
        err = add_node(c, buf, &write_lnum, &offs, snod->node);
      }
      if (err)
        break;
    }
    ubifs_scan_destroy(sleb);
    if (err)
      goto out;
    if (lnum == c->lhead_lnum)
      break;
    lnum = next_log_lnum(c, lnum);
  }
  if (offs) {
    int sz = ubifs_align(offs, c->min_io_size);
    ubifs_pad(c, buf + offs, sz - offs);
    err = ubifs_leb_change(c, write_lnum, buf, sz);
    if (err)
      goto out;
    offs = sz;
  }
  // The compacted log still reaches the old head LEB, so no LEB was gained and there is nothing to
  // unmap.
  if (write_lnum == c->lhead_lnum) {
    ubifs_err(c, "log is too full");
    err = -EINVAL;
    goto out;
  }
  for (lnum = write_lnum;;) {
    lnum = next_log_lnum(c, lnum);
    err = ubifs_leb_unmap(c, lnum);
    if (err || lnum == c->lhead_lnum)
      break;
  }
  if (!err) {
    c->lhead_lnum = write_lnum;
    c->lhead_offs = offs;
  }
out:
  destroy_done_tree(&done);
  vfree(buf);
  return err;
}

}  // namespace zavik

// The log and its buds: the main-area LEBs that the journal heads have
// written since the last commit, kept in a tree by LEB number and per head in
// write order, and the compaction of a full log at mount.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "ubifs.h"

namespace zavik {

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
  c->bud_bytes += c->leb_size - bud->start;
}

void ubifs_destroy_buds(ubifs_info *c) {
  ubifs_bud *bud, *n;
  rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb) kfree(bud);
  c->buds = RB_ROOT;
  c->bud_bytes = 0;
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++)
    INIT_LIST_HEAD(&c->jheads[i].buds_list);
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
    ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb)) {
      err = PTR_ERR<int>(sleb);
      goto out;
    }
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      if (snod->type == UBIFS_REF_NODE) {
        int ref_lnum = static_cast<int>(get_le32(snod->node, ubifs_off::ref_lnum));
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

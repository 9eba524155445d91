// The buds: the main-area LEBs that the journal heads have written since the
// last commit, kept in a tree by LEB number and per head in write order.
#include <zavik/slab.h>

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

}  // namespace zavik

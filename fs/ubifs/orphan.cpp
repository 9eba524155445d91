// Orphans: inodes without a name that are still in use. Each commit writes
// the set to the orphan area; a mount after an unclean stop removes the
// inodes listed there from the index.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Keeps orphaned inode numbers in a tree for lookup and in a list for full walks, and puts them on
// flash in two steps. Start of commit moves the new records onto the orph_cnext chain. End of
// commit writes that chain at the head, ohead_lnum:ohead_offs, or rewrites the whole area when the
// chain no longer fits, and then frees the records parked on orph_dnext. After an unclean stop,
// mounting scans the area, drops listed inodes that have no links and leaves the head behind the
// last valid node.
int orphans_per_leb(const ubifs_info *c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8; }

ubifs_orphan *lookup_orphan(ubifs_info *c, u32 inum) {
  rb_node *p = c->orph_tree.rb_node;
  while (p) {
    ubifs_orphan *o = rb_entry(p, ubifs_orphan, rb);
    if (inum < o->inum)
      p = p->rb_left;
    else if (inum > o->inum)
      p = p->rb_right;
    else
      return o;
  }
  return nullptr;
}

// Links a record into the tree; false when the number is there already.
bool insert_orphan(ubifs_info *c, ubifs_orphan *orphan) {
  rb_node **p = &c->orph_tree.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubifs_orphan *o = rb_entry(parent, ubifs_orphan, rb);
    if (orphan->inum < o->inum)
      p = &parent->rb_left;
    else if (orphan->inum > o->inum)
      p = &parent->rb_right;
    else
      return false;
  }
  rb_link_node(&orphan->rb, parent, p);
  rb_insert_color(&orphan->rb, &c->orph_tree);
  return true;
}

// Frees the record at once, so it must not be on the orph_cnext or orph_dnext chain: both are
// singly linked and would keep a pointer to it.
void forget_orphan(ubifs_info *c, ubifs_orphan *o) {
  rb_erase(&o->rb, &c->orph_tree);
  list_del(&o->list);
  c->tot_orphans--;
  // new_orphans has to match the length of orph_new, because start of commit copies it into
  // cmt_orphans, which decides how many chain entries get written.
  if (o->new_) {
    list_del(&o->new_list);
    c->new_orphans--;
  }
  kfree(o);
}

int write_orph_node(ubifs_info *c, int atomic) {
  int gap = c->leb_size - c->ohead_offs;
  // A node needs its header and at least one number, so a smaller rest of the LEB is left unused.
  // This also keeps cnt at 1 or more, without which the loop in commit_orphans would make no
  // progress.
  if (gap < UBIFS_ORPH_NODE_SZ + 8) {
    c->ohead_lnum++;
    c->ohead_offs = 0;
    gap = c->leb_size;
    if (c->ohead_lnum > c->orph_last) {
      ubifs_err(c, "out of space in orphan area");
      return -EINVAL;
    }
  }
  // With room for 50 numbers and 70 left to write, this node takes 50 and the next call takes 20.
  int cnt = (gap - UBIFS_ORPH_NODE_SZ) / 8;
  if (cnt > c->cmt_orphans)
    cnt = c->cmt_orphans;
  int len = UBIFS_ORPH_NODE_SZ + cnt * 8;
  ubifs_assert(c, c->orph_buf);
  ubifs_orph_node *orph = static_cast<ubifs_orph_node *>(c->orph_buf);
  memset(orph, 0, len);
  orph->ch.node_type = UBIFS_ORPH_NODE;
  for (int i = 0; i < cnt; i++) {
    ubifs_orphan *o = c->orph_cnext;
    ubifs_assert(c, o->cmt);
    orph->inos[i] = cpu_to_le64(o->inum);
    // The number is in the buffer now, so with cmt clear ubifs_delete_orphan may free the record
    // directly instead of parking it.
    o->cmt = 0;
    c->orph_cnext = o->cnext;
    o->cnext = nullptr;
  }
  c->cmt_orphans -= cnt;
  // cmt_orphans is already reduced, so it is zero just for the commit's last node, which gets bit
  // 63. do_kill_orphans uses that mark to tell a finished commit from one cut short.
  orph->cmt_no = cpu_to_le64(c->cmt_no | (c->cmt_orphans ? 0 : 1ULL << 63));
  ubifs_assert(c, c->ohead_offs + len <= c->leb_size);
  ubifs_assert(c, c->ohead_lnum >= c->orph_first && c->ohead_lnum <= c->orph_last);
  int err;
  if (atomic) {
    ubifs_assert(c, c->ohead_offs == 0);
    ubifs_prepare_node(c, orph, len, 1);
    len = ubifs_align(len, c->min_io_size);
    err = ubifs_leb_change(c, c->ohead_lnum, orph, len);
  } else {
    // The LEB may still hold nodes of an earlier commit, so it is unmapped before its first write.
    err = c->ohead_offs == 0 ? ubifs_leb_unmap(c, c->ohead_lnum) : 0;
    if (!err)
      err = ubifs_write_node(c, orph, len, c->ohead_lnum, c->ohead_offs);
  }
  c->ohead_offs += ubifs_align(len, c->min_io_size);
  // Has an effect only when min_io_size is not a multiple of 8; with 1, a head at 100 moves to
  // 104.
  c->ohead_offs = ubifs_align(c->ohead_offs, 8);
  return err;
}

int commit_orphans(ubifs_info *c) {
  // Counts whole LEBs after the head's own: with 3 LEBs and the head in the second, 3 - 1 - 1 = 1.
  // The rest of the head's LEB is added below if a node fits there.
  int avail = (c->orph_lebs - (c->ohead_lnum - c->orph_first) - 1) * orphans_per_leb(c);
  int gap = c->leb_size - c->ohead_offs;
  if (gap >= UBIFS_ORPH_NODE_SZ + 8)
    avail += (gap - UBIFS_ORPH_NODE_SZ) / 8;
  int atomic = 0;
  if (avail < c->cmt_orphans) {
    // Rewrite every orphan that is not new from the start of the area.
    int cnt = c->tot_orphans - c->new_orphans;
    // The same bound as max_orphans, at which ubifs_add_orphan refuses more: half of what the area
    // can hold.
    if (cnt > c->orph_lebs * orphans_per_leb(c) / 2) {
      ubifs_err(c, "out of space in orphan area");
      return -EINVAL;
    }
    // Replaces the chain built at start of commit; its records are no longer new, so the walk
    // picks them up again. Records with del set are included, as they are freed only after the
    // writing.
    ubifs_orphan *o, **last = &c->orph_cnext;
    int n = 0;
    list_for_each_entry(o, &c->orph_list, list) {
      if (o->new_)
        continue;
      o->cmt = 1;
      *last = o;
      last = &o->cnext;
      n++;
    }
    *last = nullptr;
    ubifs_assert(c, n == cnt);
    c->cmt_orphans = n;
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    atomic = 1;
  }
  while (c->cmt_orphans > 0) {
    int err = write_orph_node(c, atomic);
    if (err)
      return err;
  }
  // The old LEBs go only after the new set is written, so a cut before this point leaves stale
  // nodes but loses no orphan.
  if (atomic) {
    for (int lnum = c->ohead_lnum + 1; lnum <= c->orph_last; lnum++) {
      int err = ubifs_leb_unmap(c, lnum);
      if (err)
        return err;
    }
  }
  return 0;
}

// Whether the index holds an inode node with links for `inum`.
bool inode_linked(ubifs_info *c, u32 inum) {
  ubifs_key key;
  ino_key_init(&key, inum);
  auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
  if (!ino)
    return false;
  bool linked = ubifs_tnc_lookup(c, &key, ino) == 0 && le32_to_cpu(ino->nlink) != 0;
  kfree(ino);
  return linked;
}

int do_kill_orphans(ubifs_info *c, ubifs_scan_leb *sleb, u64 *last_cmt_no, int *outofdate, int *last_flagged) {
  bool first = true;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    if (snod->type != UBIFS_ORPH_NODE) {
      ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
      ubifs_dump_node(c, snod->node);
      return -EINVAL;
    }
    const ubifs_orph_node *orph = ubifs_node_as<ubifs_orph_node>(snod->node);
    u64 raw = le64_to_cpu(orph->cmt_no);
    u64 cmt_no = raw & 0x7FFFFFFFFFFFFFFFULL;
    if (cmt_no > c->cmt_no)
      c->cmt_no = cmt_no;
    // After a flagged node of commit 7, a LEB starting with commit 5 is a leftover and ends the
    // scan. If the node of commit 7 was not flagged, its commit was cut short and the older nodes
    // still count. Within one LEB numbers cannot fall back after a flagged node, so that is an
    // error.
    if (cmt_no < *last_cmt_no && *last_flagged) {
      if (!first) {
        ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d",
                  static_cast<unsigned long long>(cmt_no), sleb->lnum, snod->offs);
        ubifs_dump_node(c, snod->node);
        return -EINVAL;
      }
      // Stale contents of a LEB that a later commit no longer used.
      *outofdate = 1;
      return 0;
    }
    first = false;
    int n = (ubifs_node_len(orph) - UBIFS_ORPH_NODE_SZ) >> 3;
    for (int i = 0; i < n; i++) {
      u32 inum = static_cast<u32>(le64_to_cpu(orph->inos[i]));
      // An inode given a name again after this commit stays.
      if (inode_linked(c, inum))
        continue;
      int err = ubifs_tnc_remove_ino(c, inum);
      if (err)
        return err;
      auto *o = static_cast<ubifs_orphan *>(kzalloc(sizeof(ubifs_orphan), GFP_KERNEL));
      if (!o)
        return -ENOMEM;
      o->inum = inum;
      // The same number can be listed by several commits; one record is enough.
      if (!insert_orphan(c, o)) {
        kfree(o);
        continue;
      }
      // The inode is already out of the index, so the record goes straight onto orph_dnext and the
      // next end of commit frees it.
      o->del = 1;
      list_add_tail(&o->list, &c->orph_list);
      INIT_LIST_HEAD(&o->new_list);
      c->tot_orphans++;
      o->dnext = c->orph_dnext;
      c->orph_dnext = o;
    }
    *last_cmt_no = cmt_no;
    *last_flagged = raw >> 63 ? 1 : 0;
  }
  return 0;
}

int kill_orphans(ubifs_info *c) {
  c->ohead_lnum = c->orph_first;
  c->ohead_offs = 0;
  if (c->no_orphs)
    return 0;
  u64 last_cmt_no = 0;
  int outofdate = 0, last_flagged = 0;
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb) && PTR_ERR<int>(sleb) == -EUCLEAN)
      sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
    if (IS_ERR(sleb))
      return PTR_ERR<int>(sleb);
    int err = do_kill_orphans(c, sleb, &last_cmt_no, &outofdate, &last_flagged);
    if (err || outofdate) {
      ubifs_scan_destroy(sleb);
      return err;
    }
    // An empty LEB has endpt 0 and leaves the head behind the last LEB with content.
    if (sleb->endpt) {
      c->ohead_lnum = lnum;
      c->ohead_offs = sleb->endpt;
    }
    ubifs_scan_destroy(sleb);
  }
  return 0;
}

}  // namespace

void ubifs_orphans_init(ubifs_info *c) {
  c->orph_tree = RB_ROOT;
  INIT_LIST_HEAD(&c->orph_list);
  INIT_LIST_HEAD(&c->orph_new);
}

int ubifs_add_orphan(ubifs_info *c, u32 inum) {
  auto *o = static_cast<ubifs_orphan *>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
  if (!o)
    return -ENOMEM;
  o->inum = inum;
  o->new_ = 1;
  if (c->tot_orphans >= c->max_orphans) {
    kfree(o);
    return -ENFILE;
  }
  if (!insert_orphan(c, o)) {
    ubifs_err(c, "orphaned twice");
    kfree(o);
    return 0;
  }
  c->tot_orphans++;
  c->new_orphans++;
  list_add_tail(&o->list, &c->orph_list);
  list_add_tail(&o->new_list, &c->orph_new);
  return 0;
}

void ubifs_delete_orphan(ubifs_info *c, u32 inum) {
  ubifs_orphan *o = lookup_orphan(c, inum);
  if (!o) {
    ubifs_err(c, "missing orphan ino %lu", static_cast<unsigned long>(inum));
    dump_stack();
    return;
  }
  // Already on orph_dnext; linking it twice would corrupt that chain.
  if (o->del)
    return;
  // Still waiting on the orph_cnext chain to be written, so freeing is put off to
  // ubifs_orphan_end_commit.
  if (o->cmt) {
    o->del = 1;
    o->dnext = c->orph_dnext;
    c->orph_dnext = o;
    return;
  }
  forget_orphan(c, o);
}

int ubifs_orphan_start_commit(ubifs_info *c) {
  // last points at the link to fill next, first the chain head and then each record's cnext, which
  // keeps the order of orph_new and needs no special case for an empty list.
  ubifs_orphan *o, *n, **last = &c->orph_cnext;
  list_for_each_entry_safe(o, n, &c->orph_new, new_list) {
    ubifs_assert(c, o->new_ && !o->cmt);
    o->new_ = 0;
    o->cmt = 1;
    *last = o;
    last = &o->cnext;
    list_del_init(&o->new_list);
  }
  *last = nullptr;
  c->cmt_orphans = c->new_orphans;
  c->new_orphans = 0;
  // When set, kill_orphans skips the scan, whatever the area still contains.
  c->no_orphs = c->tot_orphans == 0;
  return 0;
}

int ubifs_orphan_end_commit(ubifs_info *c) {
  // Deletions alone cause no write; their numbers stay in the area until it is rewritten or
  // cleared.
  if (c->cmt_orphans) {
    int err = commit_orphans(c);
    if (err)
      return err;
  }
  ubifs_orphan *o = c->orph_dnext;
  while (o) {
    ubifs_orphan *next = o->dnext;
    ubifs_assert(c, !o->new_ && o->del);
    rb_erase(&o->rb, &c->orph_tree);
    list_del(&o->list);
    c->tot_orphans--;
    kfree(o);
    o = next;
  }
  c->orph_dnext = nullptr;
  return 0;
}

int ubifs_clear_orphans(ubifs_info *c) {
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    int err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
  }
  c->ohead_lnum = c->orph_first;
  c->ohead_offs = 0;
  return 0;
}

int ubifs_mount_orphans(ubifs_info *c, int unclean, int read_only) {
  c->max_orphans = c->orph_lebs * orphans_per_leb(c) / 2;
  if (!read_only) {
    c->orph_buf = vmalloc(c->leb_size);
    if (!c->orph_buf)
      return -ENOMEM;
  }
  // This path also runs read-only, without orph_buf, as it writes no orphan nodes.
  if (unclean)
    return kill_orphans(c);
  if (!read_only)
    return ubifs_clear_orphans(c);
  return 0;
}

void ubifs_free_orphans(ubifs_info *c) {
  ubifs_orphan *o, *n;
  list_for_each_entry_safe(o, n, &c->orph_list, list) {
    // Records with del set are merely waiting for a commit to free them, so they are no cause for
    // a message.
    if (!o->del)
      ubifs_err(c, "orphan list not empty at unmount");
    list_del(&o->list);
    kfree(o);
  }
  c->orph_tree = RB_ROOT;
  INIT_LIST_HEAD(&c->orph_new);
  c->orph_dnext = c->orph_cnext = nullptr;
  c->tot_orphans = c->new_orphans = c->cmt_orphans = 0;
  vfree(c->orph_buf);
  c->orph_buf = nullptr;
}

}  // namespace zavik

// Recovery after an unclean unmount: only the last write of each writer can
// be torn, so a LEB is accepted up to its last good node when what follows
// is erased flash past the write unit that was being written. A read-write
// mount repairs the flash at once; a read-only one records the repairs and
// leaves them to the remount to read-write.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "ubifs.h"

namespace zavik {

namespace {

// A LEB that a read-only mount found torn: it is rewritten with its first
// `endpt` bytes, padded, at the remount to read-write.
struct ubifs_unclean_leb {
  list_head list;
  int lnum;
  int endpt;
};

// The sizes replay saw for one inode.
struct size_entry {
  rb_node rb;
  u32 inum;
  s64 i_size;
  s64 d_size;
  int exists;
  inode *in;
};

bool is_empty(const void *buf, int len) {
  const u8 *p = static_cast<const u8 *>(buf);
  for (int i = 0; i < len; i++)
    if (p[i] != 0xFF)
      return false;
  return true;
}

// Offset of the first byte that is not 0xFF, or `len`.
int first_non_ff(const void *buf, int len) {
  const u8 *p = static_cast<const u8 *>(buf);
  for (int i = 0; i < len; i++)
    if (p[i] != 0xFF)
      return i;
  return len;
}

// Reads one master LEB and finds its newest master node (*mst, an offset
// into *pbuf, or -1) and a damaged slot after it (*cor, or -1). Master nodes
// sit in slots of mst_node_alsz bytes; one damaged slot is tolerated.
int get_master_node(const ubifs_info *c, int lnum, u8 **pbuf, int *mst, int *cor) {
  const int sz = c->mst_node_alsz;
  *mst = *cor = -1;
  u8 *sbuf = static_cast<u8 *>(vmalloc(c->leb_size));
  if (!sbuf)
    return -ENOMEM;
  int err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
  if (err && err != -EBADMSG) {
    vfree(sbuf);
    return err;
  }
  int offs = 0;
  while (offs + UBIFS_MST_NODE_SZ <= c->leb_size &&
         le32_to_cpu(ubifs_node_as<ubifs_ch>(sbuf + offs)->magic) == UBIFS_NODE_MAGIC)
    offs += sz;
  if (offs) {
    offs -= sz;
    int ret = ubifs_scan_a_node(c, sbuf + offs, c->leb_size - offs, lnum, offs, 1);
    if (ret != SCANNED_A_NODE && offs) {
      // The newest slot may be the torn one: look one slot back.
      offs -= sz;
      ret = ubifs_scan_a_node(c, sbuf + offs, c->leb_size - offs, lnum, offs, 1);
      if (ret != SCANNED_A_NODE)
        goto out_err;
    }
    if (ret == SCANNED_A_NODE) {
      if (ubifs_node_type(sbuf + offs) != UBIFS_MST_NODE)
        goto out_err;
      *mst = offs;
      offs += sz;
    }
  }
  if (offs < c->leb_size) {
    int len = c->leb_size - offs < sz ? c->leb_size - offs : sz;
    if (!is_empty(sbuf + offs, len))
      *cor = offs;
    offs += sz;
  }
  if (offs < c->leb_size && !is_empty(sbuf + offs, c->leb_size - offs))
    goto out_err;
  *pbuf = sbuf;
  return 0;

out_err:
  // Keep what was found for the failure dump.
  *pbuf = sbuf;
  return -EINVAL;
}

// Writes `node` to both master LEBs as their only node, flagged as written
// by recovery.
int write_rcvrd_mst_node(ubifs_info *c, ubifs_mst_node *node) {
  const int sz = c->mst_node_alsz;
  u32 save_flags = le32_to_cpu(node->flags);
  node->flags = cpu_to_le32(save_flags | UBIFS_MST_RCVRY);
  ubifs_prepare_node(c, node, UBIFS_MST_NODE_SZ, 1);
  int err = ubifs_leb_change(c, UBIFS_MST_LNUM, node, sz);
  if (!err)
    err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, node, sz);
  node->flags = cpu_to_le32(save_flags);
  return err;
}

// Whether everything from the write unit after `offs` to the LEB end is
// erased: the damage is then confined to the last write.
bool is_last_write(const ubifs_info *c, const u8 *buf, int offs) {
  int empty_offs = ubifs_align(offs + 1, c->max_write_size);
  if (empty_offs >= c->leb_size)
    return true;
  return is_empty(buf + (empty_offs - offs), c->leb_size - empty_offs);
}

// Whether a corrupt node at `offs` was the last thing written: erased flash
// follows the write unit holding its header or, when only its contents are
// bad, the one holding its claimed end.
bool no_more_nodes(const ubifs_info *c, u8 *buf, int len, int lnum, int offs) {
  int skip = ubifs_align(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
  if (skip >= len || is_empty(buf + skip, len - skip))
    return true;
  if (ubifs_check_node(c, buf, lnum, offs, 1, 0) != -EUCLEAN)
    return false;
  int dlen = ubifs_node_len(buf);
  skip = ubifs_align(offs + dlen, c->max_write_size) - offs;
  return skip >= len || is_empty(buf + skip, len - skip);
}

void drop_last_node(ubifs_scan_leb *sleb, int *offs) {
  ubifs_scan_node *snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
  *offs = snod->offs;
  list_del(&snod->list);
  kfree(snod);
  sleb->nodes_cnt--;
}

// Drops the trailing nodes of a group whose last node never arrived.
void drop_last_group(ubifs_scan_leb *sleb, int *offs) {
  while (!list_empty(&sleb->nodes)) {
    ubifs_scan_node *snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
    if (ubifs_node_as<ubifs_ch>(snod->node)->group_type != UBIFS_IN_NODE_GROUP)
      break;
    drop_last_node(sleb, offs);
  }
}

// Pads bytes `endpt` .. `len` - 1 of a rewritten LEB image.
void pad_to(const ubifs_info *c, u8 *buf, int endpt, int len) {
  int pad_len = len - ubifs_align(endpt, 8);
  if (len > endpt && pad_len > 0)
    ubifs_pad(c, buf + len - pad_len, pad_len);
}

// Makes the LEB hold exactly the kept nodes: at once, or recorded for the
// remount to read-write on a read-only mount.
int fix_unclean_leb(ubifs_info *c, ubifs_scan_leb *sleb, int start) {
  int lnum = sleb->lnum, endpt = start;
  if (!list_empty(&sleb->nodes)) {
    ubifs_scan_node *snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
    endpt = snod->offs + snod->len;
  }
  if (c->ro_mount && !c->remounting_rw) {
    auto *ucleb = static_cast<ubifs_unclean_leb *>(kzalloc(sizeof(ubifs_unclean_leb), GFP_NOFS));
    if (!ucleb)
      return -ENOMEM;
    ucleb->lnum = lnum;
    ucleb->endpt = endpt;
    list_add_tail(&ucleb->list, &c->unclean_leb_list);
    return 0;
  }
  if (endpt == 0)
    return ubifs_leb_unmap(c, lnum);
  u8 *buf = static_cast<u8 *>(sleb->buf);
  int len = ubifs_align(endpt, c->min_io_size);
  if (start) {
    int err = ubifs_leb_read(c, lnum, buf, 0, start, 1);
    if (err)
      return err;
  }
  pad_to(c, buf, endpt, len);
  return ubifs_leb_change(c, lnum, buf, len);
}

// Reads the commit number's check and the sequence number of the
// commit-start node at `lnum`:`offs`.
int get_cs_sqnum(ubifs_info *c, int lnum, int offs, u64 *cs_sqnum) {
  u8 *cs = static_cast<u8 *>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
  if (!cs)
    return -ENOMEM;
  int err = -EINVAL;
  if (c->leb_size - offs < UBIFS_CS_NODE_SZ)
    goto out_err;
  err = ubifs_leb_read(c, lnum, cs, offs, UBIFS_CS_NODE_SZ, 0);
  if (err && err != -EBADMSG)
    goto out_err;
  err = -EINVAL;
  if (ubifs_scan_a_node(c, cs, UBIFS_CS_NODE_SZ, lnum, offs, 0) != SCANNED_A_NODE) {
    ubifs_err(c, "Not a valid node");
    goto out_err;
  }
  if (ubifs_node_type(cs) != UBIFS_CS_NODE) {
    ubifs_err(c, "Node a CS node, type is %d", ubifs_node_type(cs));
    goto out_err;
  }
  if (le64_to_cpu(ubifs_node_as<ubifs_cs_node>(cs)->cmt_no) != c->cmt_no) {
    ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu",
              static_cast<unsigned long long>(le64_to_cpu(ubifs_node_as<ubifs_cs_node>(cs)->cmt_no)),
              static_cast<unsigned long long>(c->cmt_no));
    goto out_err;
  }
  *cs_sqnum = ubifs_node_sqnum(cs);
  kfree(cs);
  return 0;
out_err:
  ubifs_err(c, "failed to get CS sqnum");
  kfree(cs);
  return err;
}

// Cleans a head (index or LPT) whose next write unit is not erased: the
// LEB is rewritten with what precedes the head.
int recover_head(ubifs_info *c, int lnum, int offs, void *sbuf) {
  int len = c->max_write_size;
  if (offs + len > c->leb_size)
    len = c->leb_size - offs;
  if (!len)
    return 0;
  int err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
  if (!err && is_empty(sbuf, len))
    return 0;
  if (offs == 0)
    return ubifs_leb_unmap(c, lnum);
  err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
  if (err)
    return err;
  return ubifs_leb_change(c, lnum, sbuf, offs);
}

int clean_an_unclean_leb(ubifs_info *c, const ubifs_unclean_leb *ucleb, void *sbuf) {
  int lnum = ucleb->lnum, len = ucleb->endpt, offs = 0;
  if (!len)
    return ubifs_leb_unmap(c, lnum);
  u8 *buf = static_cast<u8 *>(sbuf);
  int err = ubifs_leb_read(c, lnum, buf, 0, len, 0);
  if (err && err != -EBADMSG)
    return err;
  while (len >= 8) {
    cond_resched();
    int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
    if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
      continue;
    }
    if (ret == SCANNED_A_NODE) {
      int node_len = ubifs_align(ubifs_node_len(buf), 8);
      offs += node_len;
      buf += node_len;
      len -= node_len;
      continue;
    }
    if (ret == SCANNED_EMPTY_SPACE) {
      ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
      return -EUCLEAN;
    }
    ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
    ubifs_scanned_corruption(c, lnum, offs, buf);
    return -EUCLEAN;
  }
  len = ubifs_align(ucleb->endpt, c->min_io_size);
  pad_to(c, static_cast<u8 *>(sbuf), ucleb->endpt, len);
  return ubifs_leb_change(c, lnum, sbuf, len);
}

// Takes an empty LEB as the GC LEB and commits.
int grab_empty_leb(ubifs_info *c) {
  int lnum = ubifs_find_free_leb_for_idx(c);
  if (lnum < 0) {
    ubifs_err(c, "could not find an empty LEB");
    ubifs_dump_lprops(c);
    ubifs_dump_budg(c);
    return lnum;
  }
  int err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
  if (err)
    return err;
  c->gc_lnum = lnum;
  return ubifs_run_commit(c);
}

size_entry *find_size(ubifs_info *c, u32 inum) {
  rb_node *p = c->size_tree.rb_node;
  while (p) {
    size_entry *e = rb_entry(p, size_entry, rb);
    if (inum < e->inum)
      p = p->rb_left;
    else if (inum > e->inum)
      p = p->rb_right;
    else
      return e;
  }
  return nullptr;
}

int add_size(ubifs_info *c, u32 inum, s64 i_size, s64 d_size, int exists) {
  rb_node **p = &c->size_tree.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    size_entry *e = rb_entry(parent, size_entry, rb);
    p = inum < e->inum ? &(*p)->rb_left : &(*p)->rb_right;
  }
  auto *e = static_cast<size_entry *>(kzalloc(sizeof(size_entry), GFP_KERNEL));
  if (!e)
    return -ENOMEM;
  e->inum = inum;
  e->i_size = i_size;
  e->d_size = d_size;
  e->exists = exists;
  rb_link_node(&e->rb, parent, p);
  rb_insert_color(&e->rb, &c->size_tree);
  return 0;
}

void remove_size(ubifs_info *c, size_entry *e) {
  rb_erase(&e->rb, &c->size_tree);
  if (e->in)
    iput(e->in);
  kfree(e);
}

// Writes the journal's size into the inode node where it lies on flash.
int fix_size_in_place(ubifs_info *c, size_entry *e) {
  ubifs_key key;
  int lnum, offs, err;
  u8 *buf = static_cast<u8 *>(c->sbuf);
  ino_key_init(&key, e->inum);
  err = ubifs_tnc_locate(c, &key, buf, &lnum, &offs);
  if (err)
    goto out;
  if (static_cast<s64>(le64_to_cpu(ubifs_node_as<ubifs_ino_node>(buf)->size)) >= e->d_size)
    return 0;
  err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
  if (err)
    goto out;
  {
    ubifs_ino_node *ino = ubifs_node_as<ubifs_ino_node>(buf + offs);
    ino->size = cpu_to_le64(static_cast<u64>(e->d_size));
    ino->ch.crc = cpu_to_le32(ubifs_node_crc(ino, ubifs_node_len(ino)));
    int len = c->leb_size;
    while (len > 0 && buf[len - 1] == 0xFF)
      len--;
    len = ubifs_align(len, c->min_io_size);
    err = ubifs_leb_change(c, lnum, buf, len);
    if (err)
      goto out;
  }
  return 0;
out:
  ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", static_cast<unsigned long>(e->inum),
             static_cast<long long>(e->i_size), static_cast<long long>(e->d_size), err);
  return err;
}

}  // namespace

int ubifs_recover_master_node(ubifs_info *c) {
  const int sz = c->mst_node_alsz;
  u8 *buf1 = nullptr, *buf2 = nullptr;
  int o1 = -1, o2 = -1, c1 = -1, c2 = -1;
  const u8 *m1 = nullptr, *m2 = nullptr, *mst = nullptr;
  int err = get_master_node(c, UBIFS_MST_LNUM, &buf1, &o1, &c1);
  if (buf1 && o1 >= 0)
    m1 = buf1 + o1;
  if (err)
    goto out_free;
  err = get_master_node(c, UBIFS_MST_LNUM + 1, &buf2, &o2, &c2);
  if (buf2 && o2 >= 0)
    m2 = buf2 + o2;
  if (err)
    goto out_free;
  (void)c2;
  if (m1) {
    if ((le32_to_cpu(ubifs_node_as<ubifs_mst_node>(m1)->flags) & UBIFS_MST_RCVRY) && o1 == 0 && c1 < 0) {
      // Written by an earlier recovery.
      mst = m1;
    } else if (m2) {
      if (o1 == o2) {
        if (memcmp(m1 + UBIFS_CH_SZ, m2 + UBIFS_CH_SZ, UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
          goto out_err;
        mst = m1;
      } else if (o2 + sz == o1) {
        // LEB 1 got the newer node; the cut came before LEB 2's copy.
        if (c1 >= 0)
          goto out_err;
        mst = m1;
      } else if (o1 == 0 && c->leb_size - o2 - sz < sz) {
        // LEB 1 was unmapped and rewritten while LEB 2 was full.
        if (c1 >= 0)
          goto out_err;
        mst = m1;
      } else {
        goto out_err;
      }
    } else {
      // LEB 2 was being rewritten.
      if (o1 || c1 >= 0)
        goto out_err;
      mst = m1;
    }
  } else {
    // LEB 1 was being rewritten after LEB 2 had filled up.
    if (!m2 || o2 + sz + sz <= c->leb_size)
      goto out_err;
    mst = m2;
  }

  ubifs_msg(c, "recovered master node from LEB %d", mst == m1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
  memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
  c->mst_offs = 0;
  if (c->ro_mount) {
    // Written at the remount to read-write; until then the file system is
    // treated as not cleanly unmounted.
    c->rcvrd_mst_node = static_cast<ubifs_mst_node *>(kzalloc(sz, GFP_KERNEL));
    if (!c->rcvrd_mst_node) {
      err = -ENOMEM;
      goto out_free;
    }
    memcpy(c->rcvrd_mst_node, c->mst_node, UBIFS_MST_NODE_SZ);
    c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
  } else {
    // The rewritten copies keep the chosen node's sequence number.
    c->max_sqnum = ubifs_node_sqnum(mst) - 1;
    err = write_rcvrd_mst_node(c, c->mst_node);
    if (err)
      goto out_free;
  }
  vfree(buf2);
  vfree(buf1);
  return 0;

out_err:
  err = -EINVAL;
out_free:
  ubifs_err(c, "failed to recover master node");
  if (m1) {
    ubifs_err(c, "dumping first master node");
    ubifs_dump_node(c, m1);
  }
  if (m2) {
    ubifs_err(c, "dumping second master node");
    ubifs_dump_node(c, m2);
  }
  vfree(buf2);
  vfree(buf1);
  return err;
}

int ubifs_write_rcvrd_mst_node(ubifs_info *c) {
  if (!c->rcvrd_mst_node)
    return 0;
  c->rcvrd_mst_node->flags = cpu_to_le32(le32_to_cpu(c->rcvrd_mst_node->flags) | UBIFS_MST_DIRTY);
  c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
  int err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
  if (err)
    return err;
  c->mst_offs = 0;
  kfree(c->rcvrd_mst_node);
  c->rcvrd_mst_node = nullptr;
  return 0;
}

ubifs_scan_leb *ubifs_recover_leb(ubifs_info *c, int lnum, int offs, void *sbuf, int jhead) {
  const int start = offs;
  const bool grouped = jhead != -1 && c->jheads[jhead].grouped;
  int len = c->leb_size - offs, ret = SCANNED_EMPTY_SPACE, err;
  ubifs_scan_leb *sleb = ubifs_start_scan(c, lnum, offs, sbuf);
  if (IS_ERR(sleb))
    return sleb;
  ubifs_assert(c, len >= 8);
  u8 *buf = static_cast<u8 *>(sbuf) + offs;

  while (len >= 8) {
    cond_resched();
    ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
    if (ret == SCANNED_A_NODE) {
      err = ubifs_add_snod(c, sleb, buf, offs);
      if (err)
        goto error;
      int node_len = ubifs_align(ubifs_node_len(buf), 8);
      offs += node_len;
      buf += node_len;
      len -= node_len;
    } else if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
    } else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_CORRUPT_NODE ||
               ret == SCANNED_A_BAD_PAD_NODE) {
      break;
    } else {
      ubifs_err(c, "unexpected return value %d", ret);
      err = -EINVAL;
      goto error;
    }
  }

  if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
    if (!is_last_write(c, buf, offs))
      goto corrupted_rescan;
  } else if (ret == SCANNED_A_CORRUPT_NODE) {
    if (!no_more_nodes(c, buf, len, lnum, offs))
      goto corrupted_rescan;
  } else if (!is_empty(buf, len)) {
    if (!is_last_write(c, buf, offs)) {
      int corruption = first_non_ff(buf, len);
      ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
      offs += corruption;
      buf += corruption;
      goto corrupted;
    }
  }

  {
    const int min_io_unit = round_down(offs, c->min_io_size);
    if (grouped)
      drop_last_group(sleb, &offs);
    if (jhead == GCHD) {
      // The GC head's damaged write unit is given up whole: its good nodes
      // are still in the LEB that was being collected.
      while (offs > min_io_unit && !list_empty(&sleb->nodes))
        drop_last_node(sleb, &offs);
    }
  }

  // Clean the image: padding up to the write unit, erased bytes after it.
  ubifs_assert(c, offs % 8 == 0);
  {
    u8 *base = static_cast<u8 *>(sbuf);
    int aligned = ubifs_align(offs, c->min_io_size);
    ubifs_pad(c, base + offs, aligned - offs);
    if (aligned < c->leb_size)
      memset(base + aligned, 0xFF, c->leb_size - aligned);
  }
  ubifs_end_scan(c, sleb, lnum, offs);

  err = fix_unclean_leb(c, sleb, start);
  if (err)
    goto error;
  return sleb;

corrupted_rescan:
  ubifs_err(c, "corruption %d", ret);
  ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
  ubifs_scanned_corruption(c, lnum, offs, buf);
  err = -EUCLEAN;
error:
  ubifs_err(c, "LEB %d scanning failed", lnum);
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb *>(ERR_PTR(err));
}

ubifs_scan_leb *ubifs_recover_log_leb(ubifs_info *c, int lnum, int offs, void *sbuf) {
  int next_lnum = lnum + 1;
  if (next_lnum >= UBIFS_LOG_LNUM + c->log_lebs)
    next_lnum = UBIFS_LOG_LNUM;
  if (next_lnum != c->ltail_lnum) {
    // A damaged log LEB must be the last one: the next must hold nothing
    // newer than the commit start.
    ubifs_scan_leb *sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
    if (IS_ERR(sleb))
      return sleb;
    if (sleb->nodes_cnt) {
      ubifs_scan_node *snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
      u64 cs_sqnum = c->cs_sqnum;
      if (cs_sqnum == 0) {
        int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
        if (err) {
          ubifs_scan_destroy(sleb);
          return static_cast<ubifs_scan_leb *>(ERR_PTR(err));
        }
      }
      if (snod->sqnum > cs_sqnum) {
        ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
        ubifs_scan_destroy(sleb);
        return static_cast<ubifs_scan_leb *>(ERR_PTR(-EUCLEAN));
      }
    }
    ubifs_scan_destroy(sleb);
  }
  return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

int ubifs_recover_inl_heads(ubifs_info *c, void *sbuf) {
  ubifs_assert(c, !c->ro_mount || c->remounting_rw);
  int err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
  if (err)
    return err;
  return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

int ubifs_clean_lebs(ubifs_info *c, void *sbuf) {
  while (!list_empty(&c->unclean_leb_list)) {
    ubifs_unclean_leb *ucleb = list_first_entry(&c->unclean_leb_list, ubifs_unclean_leb, list);
    int err = clean_an_unclean_leb(c, ucleb, sbuf);
    if (err)
      return err;
    list_del(&ucleb->list);
    kfree(ucleb);
  }
  return 0;
}

void ubifs_free_unclean_lebs(ubifs_info *c) {
  while (!list_empty(&c->unclean_leb_list)) {
    ubifs_unclean_leb *ucleb = list_first_entry(&c->unclean_leb_list, ubifs_unclean_leb, list);
    list_del(&ucleb->list);
    kfree(ucleb);
  }
}

int ubifs_rcvry_gc_commit(ubifs_info *c) {
  ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
  c->gc_lnum = -1;
  if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
    return grab_empty_leb(c);

  ubifs_lprops lp;
  int err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
  if (err) {
    if (err != -ENOSPC)
      return err;
    return grab_empty_leb(c);
  }
  ubifs_assert(c, !(lp.flags & LPROPS_INDEX));
  ubifs_assert(c, lp.free + lp.dirty >= wbuf->offs);
  err = ubifs_run_commit(c);
  if (err)
    return err;
  {
    mutex_guard io(&wbuf->io_mutex);
    err = ubifs_garbage_collect_leb(c, &lp);
    if (err >= 0) {
      int err2 = ubifs_wbuf_sync_nolock(wbuf);
      if (err2)
        err = err2;
    }
  }
  if (err < 0) {
    ubifs_err(c, "GC failed, error %d", err);
    if (err == -EAGAIN)
      err = -EINVAL;
    return err;
  }
  // The collected LEB is kept as the new GC LEB.
  ubifs_assert(c, err == 2);
  if (err != 2)
    return -EINVAL;
  return ubifs_leb_unmap(c, c->gc_lnum);
}

int ubifs_recover_size_accum(ubifs_info *c, const ubifs_key *key, int deletion, s64 new_size) {
  u32 inum = key_inum(key);
  size_entry *e;
  switch (key_type(key)) {
    case UBIFS_INO_KEY:
      e = find_size(c, inum);
      if (deletion) {
        if (e)
          remove_size(c, e);
        return 0;
      }
      if (!e)
        return add_size(c, inum, new_size, 0, 1);
      e->i_size = new_size;
      e->exists = 1;
      return 0;
    case UBIFS_DATA_KEY:
      e = find_size(c, inum);
      if (!e)
        return add_size(c, inum, 0, new_size, 0);
      if (new_size > e->d_size)
        e->d_size = new_size;
      return 0;
    case UBIFS_TRUN_KEY:
      e = find_size(c, inum);
      if (e)
        e->d_size = new_size;
      return 0;
    default:
      return 0;
  }
}

int ubifs_recover_size(ubifs_info *c) {
  rb_node *this_node = rb_first(&c->size_tree);
  while (this_node) {
    size_entry *e = rb_entry(this_node, size_entry, rb);
    this_node = rb_next(this_node);
    int err;
    if (!e->exists) {
      ubifs_key key;
      ino_key_init(&key, e->inum);
      err = ubifs_tnc_lookup(c, &key, c->sbuf);
      if (err && err != -ENOENT)
        return err;
      if (err == -ENOENT) {
        // Data of an inode that is gone: drop all of its nodes.
        err = ubifs_tnc_remove_ino(c, e->inum);
        if (err)
          return err;
      } else {
        e->exists = 1;
        e->i_size = static_cast<s64>(le64_to_cpu(ubifs_node_as<ubifs_ino_node>(c->sbuf)->size));
      }
    }
    if (e->exists && e->i_size < e->d_size) {
      if (c->ro_mount) {
        // Corrected in memory only: the inode stays pinned until the
        // remount to read-write writes the size.
        ubifs_assert(c, !e->in);
        inode *in = ubifs_iget(c->vfs_sb, e->inum);
        if (IS_ERR(in))
          return PTR_ERR<int>(in);
        ubifs_inode *ui = ubifs_inode_of(in);
        if (in->i_size < e->d_size) {
          in->i_size = e->d_size;
          ui->ui_size = e->d_size;
          ui->synced_i_size = e->d_size;
          e->in = in;
          continue;
        }
        iput(in);
      } else {
        err = fix_size_in_place(c, e);
        if (err)
          return err;
      }
    }
    remove_size(c, e);
  }
  return 0;
}

void ubifs_destroy_size_tree(ubifs_info *c) {
  while (rb_node *n = rb_first(&c->size_tree))
    remove_size(c, rb_entry(n, size_entry, rb));
}

}  // namespace zavik

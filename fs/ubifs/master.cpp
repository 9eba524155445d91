// Finding, checking and writing the master node, kept as equal copies
// appended one after another in LEBs 1 and 2.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Scans one master LEB quietly; *out is the last node's copy offset (or -1
// with no nodes). Returns the node count or an error.
int scan_master_leb(ubifs_info *c, int lnum, int *offs, u8 **last) {
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
  if (IS_ERR(sleb))
    return PTR_ERR<int>(sleb);
  int cnt = sleb->nodes_cnt;
  *offs = -1;
  *last = nullptr;
  if (cnt > 0) {
    // Nodes are listed in flash order, so the tail is the newest copy; the types of earlier nodes
    // are not looked at.
    ubifs_scan_node *snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
    if (snod->type != UBIFS_MST_NODE) {
      ubifs_err(c, "unexpected node type %d master LEB %d:%d", snod->type, lnum, snod->offs);
      ubifs_scan_destroy(sleb);
      return -EINVAL;
    }
    *offs = snod->offs;
    *last = static_cast<u8 *>(snod->node);
  }
  // The node handed out lies in c->sbuf, not in the scan result, so it outlives this call but not
  // the next scan into that buffer.
  ubifs_scan_destroy(sleb);
  return cnt;
}

// Finds the current master node: the last copies of both LEBs must sit at
// the same offset with equal bodies. Anything else is handed to recovery.
int scan_for_master(ubifs_info *c) {
  int offs1, offs2;
  u8 *last;
  int cnt1 = scan_master_leb(c, UBIFS_MST_LNUM, &offs1, &last);
  // -EUCLEAN marks contents that recovery may be able to sort out; other errors are returned as
  // they are.
  if (cnt1 == -EUCLEAN)
    goto out_recover;
  if (cnt1 < 0)
    return cnt1;
  // Copied now because the scan of the second LEB reuses c->sbuf.
  if (cnt1 > 0)
    memcpy(c->mst_node, last, UBIFS_MST_NODE_SZ);
  {
    int cnt2 = scan_master_leb(c, UBIFS_MST_LNUM + 1, &offs2, &last);
    if (cnt2 == -EUCLEAN)
      goto out_recover;
    if (cnt2 < 0)
      return cnt2;
    // The count tests come first so that memcmp never sees a null last. The common header is left
    // out because its sequence number and CRC differ between the two copies.
    if (cnt1 != cnt2 || cnt1 == 0 || offs1 != offs2 ||
        memcmp(reinterpret_cast<const u8 *>(c->mst_node) + UBIFS_CH_SZ, last + UBIFS_CH_SZ,
               UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
      goto out_recover;
  }
  c->mst_offs = offs1;
  return 0;

out_recover:
  return ubifs_recover_master_node(c);
}

// Checks the values held in c, so ubifs_read_master must first load them and adjust them to the
// volume size. The first failed check sets err, and that number in the message tells which one it
// was.
int validate_master(const ubifs_info *c) {
  s64 main_sz = static_cast<s64>(c->main_lebs) * c->leb_size;
  int err;
  auto in_main = [c](int lnum) { return lnum >= c->main_first && lnum < c->leb_cnt; };
  auto in_lpt = [c](int lnum) { return lnum >= c->lpt_first && lnum <= c->lpt_last; };

  if (c->max_sqnum >= SQNUM_WATERMARK) { err = 1; goto out; }
  if (c->cmt_no >= c->max_sqnum) { err = 2; goto out; }
  if (c->highest_inum >= INUM_WATERMARK) { err = 3; goto out; }
  if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs || c->lhead_offs < 0 ||
      c->lhead_offs >= c->leb_size || (c->lhead_offs & (c->min_io_size - 1))) { err = 4; goto out; }
  if (!in_main(c->root_lnum) || c->root_offs < 0 || c->root_offs >= c->leb_size || (c->root_offs & 7)) { err = 5; goto out; }
  if (c->root_len < c->ranges[UBIFS_IDX_NODE].min_len || c->root_len > c->ranges[UBIFS_IDX_NODE].max_len) { err = 6; goto out; }
  if (!in_main(c->gc_lnum)) { err = 7; goto out; }
  // The index head may sit at leb_size, meaning a full LEB, while the root node above must start
  // inside its LEB.
  if (!in_main(c->ihead_lnum) || c->ihead_offs % c->min_io_size || c->ihead_offs < 0 ||
      c->ihead_offs > c->leb_size || (c->ihead_offs & 7)) { err = 8; goto out; }
  if ((c->old_idx_sz & 7) || c->old_idx_sz >= static_cast<u64>(main_sz)) { err = 9; goto out; }
  // The whole nnode has to fit: with 4096-byte LEBs and 20-byte nnodes, offset 4076 passes and
  // 4077 does not.
  if (!in_lpt(c->lpt_lnum) || c->lpt_offs < 0 || c->lpt_offs + c->nnode_sz > c->leb_size) { err = 10; goto out; }
  if (!in_lpt(c->nhead_lnum) || c->nhead_offs < 0 || c->nhead_offs % c->min_io_size ||
      c->nhead_offs > c->leb_size) { err = 11; goto out; }
  if (!in_lpt(c->ltab_lnum) || c->ltab_offs < 0 || c->ltab_offs + c->ltab_sz > c->leb_size) { err = 12; goto out; }
  if (c->big_lpt && (!in_lpt(c->lsave_lnum) || c->lsave_offs < 0 || c->lsave_offs + c->lsave_sz > c->leb_size)) { err = 13; goto out; }
  if (!in_main(c->lscan_lnum)) { err = 14; goto out; }
  if (c->lst.empty_lebs < 0 || c->lst.empty_lebs > c->main_lebs - 2) { err = 15; goto out; }
  if (c->lst.idx_lebs < 0 || c->lst.idx_lebs > c->main_lebs - 1) { err = 16; goto out; }
  if (c->lst.total_free < 0 || c->lst.total_free > main_sz || (c->lst.total_free & 7)) { err = 17; goto out; }
  if (c->lst.total_dirty < 0 || (c->lst.total_dirty & 7)) { err = 18; goto out; }
  if (c->lst.total_used < 0 || (c->lst.total_used & 7)) { err = 19; goto out; }
  if (c->lst.total_free + c->lst.total_dirty + c->lst.total_used > main_sz) { err = 20; goto out; }
  if (c->lst.total_dead + c->lst.total_dark + c->lst.total_used + static_cast<s64>(c->old_idx_sz) > main_sz) { err = 21; goto out; }
  // Dead and dark space are parts of the free and dirty space, so neither may exceed that sum.
  if (c->lst.total_dead < 0 || c->lst.total_dead > c->lst.total_free + c->lst.total_dirty ||
      (c->lst.total_dead & 7)) { err = 22; goto out; }
  if (c->lst.total_dark < 0 || c->lst.total_dark > c->lst.total_free + c->lst.total_dirty ||
      (c->lst.total_dark & 7)) { err = 23; goto out; }
  return 0;

out:
  ubifs_err(c, "bad master node at offset %d error %d", c->mst_offs, err);
  ubifs_dump_node(c, c->mst_node);
  return -EINVAL;
}

// A stored value above the int range turns negative, as 0xFFFFFFFF gives -1, so the lower bounds
// in validate_master can catch it.
int sint(__le32 v) { return static_cast<int>(le32_to_cpu(v)); }
s64 s64of(__le64 v) { return static_cast<s64>(le64_to_cpu(v)); }

}  // namespace

int ubifs_read_master(ubifs_info *c) {
  c->mst_node = static_cast<ubifs_mst_node *>(kzalloc(c->mst_node_alsz, GFP_KERNEL));
  if (!c->mst_node)
    return -ENOMEM;
  int err = scan_for_master(c);
  if (err)
    return err;
  ubifs_mst_node *m = c->mst_node;
  // Dropped from the copy in memory only; the flash copies keep the flag until the master is next
  // written.
  m->flags = cpu_to_le32(le32_to_cpu(m->flags) & ~UBIFS_MST_RCVRY);

  c->max_sqnum = ubifs_node_sqnum(m);
  c->highest_inum = le64_to_cpu(m->highest_inum);
  c->cmt_no = le64_to_cpu(m->cmt_no);
  c->root_lnum = sint(m->root_lnum);
  c->root_offs = sint(m->root_offs);
  c->root_len = sint(m->root_len);
  c->zroot.lnum = c->root_lnum;
  c->zroot.offs = c->root_offs;
  c->zroot.len = c->root_len;
  c->lhead_lnum = sint(m->log_lnum);
  c->lhead_offs = 0;
  c->gc_lnum = sint(m->gc_lnum);
  c->ihead_lnum = sint(m->ihead_lnum);
  c->ihead_offs = sint(m->ihead_offs);
  c->old_idx_sz = le64_to_cpu(m->index_size);
  c->calc_idx_sz = c->old_idx_sz;
  c->lpt_lnum = sint(m->lpt_lnum);
  c->lpt_offs = sint(m->lpt_offs);
  c->nhead_lnum = sint(m->nhead_lnum);
  c->nhead_offs = sint(m->nhead_offs);
  c->ltab_lnum = sint(m->ltab_lnum);
  c->ltab_offs = sint(m->ltab_offs);
  c->lsave_lnum = sint(m->lsave_lnum);
  c->lsave_offs = sint(m->lsave_offs);
  c->lscan_lnum = sint(m->lscan_lnum);
  c->lst.empty_lebs = sint(m->empty_lebs);
  c->lst.idx_lebs = sint(m->idx_lebs);
  c->lst.total_free = s64of(m->total_free);
  c->lst.total_dirty = s64of(m->total_dirty);
  c->lst.total_used = s64of(m->total_used);
  c->lst.total_dead = s64of(m->total_dead);
  c->lst.total_dark = s64of(m->total_dark);
  c->no_orphs = !!(le32_to_cpu(m->flags) & UBIFS_MST_NO_ORPHS);

  int mst_leb_cnt = sint(m->leb_cnt);
  if (mst_leb_cnt != c->leb_cnt) {
    // The volume may have grown since the master was written, but a smaller one is refused, as
    // LEBs in use could be gone.
    if (c->leb_cnt < mst_leb_cnt || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
      ubifs_err(c, "bad leb_cnt on master node");
      ubifs_dump_node(c, m);
      return -EINVAL;
    }
    // The added LEBs count as empty. Growing from 100 to 110 LEBs of 4096 bytes with dark_wm 512
    // adds 10 empty LEBs, 40960 free bytes and 5120 dark bytes. The node gets the same totals, so
    // the next write stores them.
    int growth = c->leb_cnt - mst_leb_cnt;
    c->lst.empty_lebs += growth;
    c->lst.total_free += static_cast<s64>(growth) * c->leb_size;
    c->lst.total_dark += static_cast<s64>(growth) * c->dark_wm;
    m->leb_cnt = cpu_to_le32(static_cast<u32>(c->leb_cnt));
    m->empty_lebs = cpu_to_le32(static_cast<u32>(c->lst.empty_lebs));
    m->total_free = cpu_to_le64(static_cast<u64>(c->lst.total_free));
    m->total_dark = cpu_to_le64(static_cast<u64>(c->lst.total_dark));
  }

  err = validate_master(c);
  if (err)
    return err;

  // Read the root index node once: it must be where the master says.
  u8 *idx = static_cast<u8 *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
  if (!idx)
    return -ENOMEM;
  err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, c->root_len, c->root_lnum, c->root_offs);
  if (!err) {
    c->root_level = le16_to_cpu(ubifs_node_as<ubifs_idx_node>(idx)->level);
    c->root_sqnum = ubifs_node_sqnum(idx);
  }
  kfree(idx);
  return err;
}

// Puts the node at the same offset in both LEBs, one after the other. A crash in between leaves
// them unequal, which scan_for_master detects and passes to recovery. Fields other than
// highest_inum must already be set in mst_node.
int ubifs_write_master(ubifs_info *c) {
  if (c->ro_media || c->ro_mount)
    return -EROFS;
  if (c->ro_error)
    return -EROFS;
  int offs = c->mst_offs + c->mst_node_alsz;
  int lnum = UBIFS_MST_LNUM;
  int err;
  // With 4096-byte LEBs and 512-byte nodes, offset 3584 is the last that fits; the write after it
  // unmaps the LEB and starts again at 0.
  if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
    err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
    offs = 0;
  }
  // Recorded before the write, so a call after a failed one moves on instead of reusing an offset
  // that may hold partial data.
  c->mst_offs = offs;
  c->mst_node->highest_inum = cpu_to_le64(c->highest_inum);
  err = ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs);
  if (err)
    return err;
  lnum++;
  // The second LEB is unmapped only once the first holds the new node, so one of the two has a
  // complete copy throughout.
  if (offs == 0) {
    err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
  }
  return ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs);
}

}  // namespace zavik

// Garbage collection: the nodes the index still uses are copied out of a
// dirty LEB to the GC journal head, the index is pointed at the copies and
// the LEB is unmapped. Index LEBs are collected by dirtying their znodes;
// they become usable after the next commit, whose hooks are here too.
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/list_sort.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// Results of collecting one LEB.
enum { LEB_FREED = 0, LEB_FREED_IDX = 1, LEB_RETAINED = 2 };
// After this many LEBs GC stops for a commit when index LEBs wait for one;
// after the second it gives up.
constexpr int SOFT_LEBS_LIMIT = 4;
constexpr int HARD_LEBS_LIMIT = 32;

ubifs_wbuf *gc_wbuf(ubifs_info *c) { return &c->jheads[GCHD].wbuf; }

int room_left(const ubifs_info *c, const ubifs_wbuf *wbuf) { return c->leb_size - wbuf->offs - wbuf->used; }

int return_leb(ubifs_info *c, int lnum) {
  return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

// Moves the GC head to the reserved LEB, wasting what is left of the current
// one; the next LEB GC frees becomes the reserve.
int switch_gc_head(ubifs_info *c) {
  ubifs_wbuf *wbuf = gc_wbuf(c);
  int gc_lnum = c->gc_lnum;
  ubifs_assert(c, gc_lnum != -1);
  int err = ubifs_wbuf_sync_nolock(wbuf);
  if (!err)
    err = ubifs_leb_unmap(c, gc_lnum);
  if (!err)
    err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
  if (err)
    return err;
  c->gc_lnum = -1;
  return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

ubifs_scan_node *snod_of(list_head *l) { return list_entry(l, ubifs_scan_node, list); }

// A file's blocks in order: by inode, then block.
int data_nodes_cmp(void *, list_head *a, list_head *b) {
  cond_resched();
  if (a == b)
    return 0;
  const ubifs_key *ka = &snod_of(a)->key, *kb = &snod_of(b)->key;
  u32 ia = key_inum(ka), ib = key_inum(kb);
  if (ia == ib)
    return key_block(ka) <= key_block(kb) ? -1 : 1;
  return ia <= ib ? -1 : 1;
}

// Inode nodes first, the largest first; then entries by directory and hash.
int nondata_nodes_cmp(void *, list_head *a, list_head *b) {
  cond_resched();
  if (a == b)
    return 0;
  const ubifs_scan_node *sa = snod_of(a), *sb = snod_of(b);
  int ta = key_type(&sa->key), tb = key_type(&sb->key);
  if (ta == UBIFS_INO_KEY)
    return tb == UBIFS_INO_KEY ? sb->len - sa->len : -1;
  if (tb == UBIFS_INO_KEY)
    return 1;
  u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
  if (ia == ib)
    return key_hash(&sa->key) <= key_hash(&sb->key) ? -1 : 1;
  return ia <= ib ? -1 : 1;
}

void drop_snod(ubifs_scan_node *snod) {
  list_del(&snod->list);
  kfree(snod);
}

void dump_pair(const ubifs_info *c, const ubifs_scan_node *a, const ubifs_scan_node *b) {
  ubifs_err(c, "dumping first node");
  ubifs_dump_node(c, a->node);
  ubifs_err(c, "dumping second node");
  ubifs_dump_node(c, b->node);
}

// Reports a node of a type that does not belong on the data (or the other)
// list.
bool bad_type(const ubifs_info *c, const ubifs_scan_node *sa, const ubifs_scan_node *sb, bool nondata) {
  const ubifs_scan_node *pair[] = {sa, sb};
  for (const ubifs_scan_node *s : pair) {
    bool ok = nondata ? s->type == UBIFS_INO_NODE || s->type == UBIFS_DENT_NODE || s->type == UBIFS_XENT_NODE
                      : s->type == UBIFS_DATA_NODE;
    if (!ok) {
      ubifs_err(c, "bad node type %d", s->type);
      ubifs_dump_node(c, s->node);
      return true;
    }
  }
  return false;
}

}  // namespace

int dbg_check_data_nodes_order(ubifs_info *c, list_head *head) {
  if (!dbg_is_chk_gen(c))
    return 0;
  for (list_head *cur = head->next; cur != head && cur->next != head; cur = cur->next) {
    cond_resched();
    const ubifs_scan_node *sa = snod_of(cur), *sb = snod_of(cur->next);
    if (bad_type(c, sa, sb, false))
      return -EINVAL;
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia > ib) {
      ubifs_err(c, "larger inum %lu goes before inum %lu", static_cast<unsigned long>(ia),
                static_cast<unsigned long>(ib));
    } else if (ia == ib && key_block(&sa->key) > key_block(&sb->key)) {
      ubifs_err(c, "larger block %u goes before %u", key_block(&sa->key), key_block(&sb->key));
    } else if (ia == ib && key_block(&sa->key) == key_block(&sb->key)) {
      ubifs_err(c, "two data nodes for the same block");
    } else {
      continue;
    }
    ubifs_dump_node(c, sa->node);
    ubifs_dump_node(c, sb->node);
    return -EINVAL;
  }
  return 0;
}

int dbg_check_nondata_nodes_order(ubifs_info *c, list_head *head) {
  if (!dbg_is_chk_gen(c))
    return 0;
  for (list_head *cur = head->next; cur != head && cur->next != head; cur = cur->next) {
    cond_resched();
    const ubifs_scan_node *sa = snod_of(cur), *sb = snod_of(cur->next);
    if (bad_type(c, sa, sb, true))
      return -EINVAL;
    bool ina = sa->type == UBIFS_INO_NODE, inb = sb->type == UBIFS_INO_NODE;
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (!ina && inb) {
      ubifs_err(c, "non-inode node goes before inode node");
    } else if (ina && inb && sa->len < sb->len) {
      ubifs_err(c, "smaller inode node goes first");
    } else if (!ina && !inb && ia > ib) {
      ubifs_err(c, "larger inum %lu goes before inum %lu", static_cast<unsigned long>(ia),
                static_cast<unsigned long>(ib));
    } else if (!ina && !inb && ia == ib && key_hash(&sa->key) > key_hash(&sb->key)) {
      ubifs_err(c, "larger hash %u goes before %u", key_hash(&sa->key), key_hash(&sb->key));
    } else {
      continue;
    }
    dump_pair(c, sa, sb);
    return -EINVAL;
  }
  return 0;
}

namespace {

// Keeps the nodes the index still uses: data nodes stay on the scan list,
// the others go to `nondata`; both are sorted. *min is the smallest length
// kept.
int sort_nodes(ubifs_info *c, ubifs_scan_leb *sleb, list_head *nondata, int *min) {
  *min = 0x7FFFFFFF;
  ubifs_scan_node *snod, *tmp;
  list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
    switch (snod->type) {
      case UBIFS_INO_NODE:
      case UBIFS_DATA_NODE:
      case UBIFS_DENT_NODE:
      case UBIFS_XENT_NODE:
        break;
      case UBIFS_TRUN_NODE:
        drop_snod(snod);
        continue;
      default:
        ubifs_assert(c, 0);
        drop_snod(snod);
        continue;
    }
    int err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
    if (err < 0)
      return err;
    if (!err) {
      drop_snod(snod);
      continue;
    }
    if (snod->len < *min)
      *min = snod->len;
    if (key_type(&snod->key) != UBIFS_DATA_KEY)
      list_move_tail(&snod->list, nondata);
  }
  list_sort(c, &sleb->nodes, data_nodes_cmp);
  list_sort(c, nondata, nondata_nodes_cmp);
  int err = dbg_check_data_nodes_order(c, &sleb->nodes);
  return err ? err : dbg_check_nondata_nodes_order(c, nondata);
}

int move_node(ubifs_info *c, ubifs_scan_leb *sleb, ubifs_scan_node *snod, ubifs_wbuf *wbuf) {
  int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;
  cond_resched();
  int err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
  if (err)
    return err;
  err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
  drop_snod(snod);
  return err;
}

// Copies the live nodes to the GC head, first fit: data nodes in order and
// never skipped, the others largest first, skipping those that do not fit
// unless nothing smaller can follow.
int move_nodes(ubifs_info *c, ubifs_scan_leb *sleb) {
  ubifs_wbuf *wbuf = gc_wbuf(c);
  LIST_HEAD(nondata);
  int min, err;
  if (wbuf->lnum == -1) {
    err = switch_gc_head(c);
    if (err)
      return err;
  }
  err = sort_nodes(c, sleb, &nondata, &min);
  if (err)
    goto out;
  for (;;) {
    ubifs_scan_node *snod, *tmp;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
      if (snod->len > room_left(c, wbuf))
        break;
      err = move_node(c, sleb, snod, wbuf);
      if (err)
        goto out;
    }
    list_for_each_entry_safe(snod, tmp, &nondata, list) {
      int avail = room_left(c, wbuf);
      if (avail < min)
        break;
      if (snod->len > avail) {
        // Entries and bare inodes are the smallest of what is left.
        if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
          break;
        continue;
      }
      err = move_node(c, sleb, snod, wbuf);
      if (err)
        goto out;
    }
    if (list_empty(&sleb->nodes) && list_empty(&nondata))
      break;
    err = switch_gc_head(c);
    if (err)
      goto out;
  }
  return 0;
out:
  list_splice_tail(&nondata, &sleb->nodes);
  return err;
}

// Flushes every journal head but the GC head, whose LEB is being filled.
int gc_sync_wbufs(ubifs_info *c) {
  for (int i = 0; i < c->jhead_cnt; i++) {
    if (i == GCHD)
      continue;
    int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
    if (err)
      return err;
  }
  return 0;
}

}  // namespace

int ubifs_garbage_collect_leb(ubifs_info *c, ubifs_lprops *lp) {
  ubifs_wbuf *wbuf = gc_wbuf(c);
  int lnum = lp->lnum, err;
  ubifs_assert(c, c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
  ubifs_assert(c, c->gc_lnum != lnum);
  ubifs_assert(c, wbuf->lnum != lnum);

  if (lp->free + lp->dirty == c->leb_size) {
    // Nothing in use: no need to scan.
    ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
    if (lp->free != c->leb_size) {
      // Its obsolete nodes may still have newer copies in a write-buffer.
      err = gc_sync_wbufs(c);
      if (!err)
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
      if (err)
        return err;
    }
    err = ubifs_leb_unmap(c, lnum);
    if (err)
      return err;
    if (c->gc_lnum == -1) {
      c->gc_lnum = lnum;
      return LEB_RETAINED;
    }
    return LEB_FREED;
  }

  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
  if (IS_ERR(sleb))
    return PTR_ERR<int>(sleb);
  ubifs_assert(c, !list_empty(&sleb->nodes));
  ubifs_scan_node *first = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
  if (first->type == UBIFS_IDX_NODE) {
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
      const ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(snod->node);
      ubifs_key key;
      key_read(ubifs_idx_branch(idx, c->key_len, 0)->key, &key);
      err = ubifs_dirty_idx_node(c, &key, le16_to_cpu(idx->level), lnum, snod->offs);
      if (err)
        goto out;
    }
    {
      auto *rec = static_cast<ubifs_gced_idx_leb *>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
      if (!rec) {
        err = -ENOMEM;
        goto out;
      }
      rec->lnum = lnum;
      rec->unmap = 0;
      list_add(&rec->list, &c->idx_gc);
    }
    // Still taken: the LEB is released once the next commit has written its
    // index nodes elsewhere.
    err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
    if (!err)
      err = LEB_FREED_IDX;
    goto out;
  }

  err = move_nodes(c, sleb);
  if (!err)
    err = gc_sync_wbufs(c);
  if (!err)
    err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
  // Unlocked index readers check these to see their node may have moved.
  c->gc_last_lnum = lnum;
  c->gc_pass_cnt++;
  if (err)
    goto out;
  if (c->gc_lnum == -1) {
    c->gc_lnum = lnum;
    err = LEB_RETAINED;
  } else {
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err)
      err = ubifs_leb_unmap(c, lnum);
    if (!err)
      err = LEB_FREED;
  }
out:
  ubifs_scan_destroy(sleb);
  return err;
}

int ubifs_garbage_collect(ubifs_info *c, int anyway) {
  ubifs_wbuf *wbuf = gc_wbuf(c);
  ubifs_lprops lp{};
  int ret = 0, err, min_space = c->dead_wm;

  if (down_write_trylock(&c->commit_sem)) {
    up_write(&c->commit_sem);
    printk(KERN_CRIT "UBIFS (ubi%d:%d): commit lock is not locked!\n", c->vi.ubi_num, c->vi.vol_id);
    ubifs_assert(c, 0);
  }
  if (ubifs_gc_should_commit(c))
    return -EAGAIN;

  {
    mutex_guard io(&wbuf->io_mutex);
    if (c->ro_error)
      return -EROFS;
    ubifs_assert(c, !wbuf->used);

    for (int i = 0;; i++) {
      cond_resched();
      if (ubifs_gc_should_commit(c)) {
        ret = -EAGAIN;
        break;
      }
      if (i > SOFT_LEBS_LIMIT && !list_empty(&c->idx_gc)) {
        ubifs_commit_required(c);
        ret = -EAGAIN;
        break;
      }
      if (i > HARD_LEBS_LIMIT) {
        ret = -ENOSPC;
        break;
      }
      ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
      if (ret)
        break;
      int space_before = wbuf->lnum == -1 ? 0 : room_left(c, wbuf);
      ret = ubifs_garbage_collect_leb(c, &lp);
      if (ret < 0) {
        if (ret == -EAGAIN) {
          err = return_leb(c, lp.lnum);
          if (err)
            ret = err;
          break;
        }
        goto out;
      }
      if (ret == LEB_FREED) {
        ret = lp.lnum;
        break;
      }
      if (ret == LEB_FREED_IDX)
        continue;
      // Retained as the reserve: adapt how dirty the next LEB must be.
      if (room_left(c, wbuf) > space_before) {
        min_space >>= 1;
        if (min_space < c->dead_wm)
          min_space = c->dead_wm;
        continue;
      }
      if (i < SOFT_LEBS_LIMIT)
        continue;
      min_space <<= 1;
      if (min_space > c->dark_wm)
        min_space = c->dark_wm;
    }
    if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
      ubifs_commit_required(c);
      ret = -EAGAIN;
    }
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err)
      err = ubifs_leb_unmap(c, c->gc_lnum);
    if (!err)
      return ret;
    ret = err;
  out:
    ubifs_assert(c, ret < 0);
    ubifs_assert(c, ret != -ENOSPC && ret != -EAGAIN);
    (void)ubifs_wbuf_sync_nolock(wbuf);
    ubifs_ro_mode(c, ret);
  }
  if (lp.lnum)
    (void)return_leb(c, lp.lnum);
  return ret;
}

int ubifs_gc_start_commit(ubifs_info *c) {
  int err = 0;
  mutex_guard lp_lock(&c->lp_mutex);
  // Freeable data LEBs become empty now.
  for (;;) {
    ubifs_lprops *lp = ubifs_fast_find_freeable(c);
    if (!lp)
      break;
    ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
    err = ubifs_leb_unmap(c, lp->lnum);
    if (err)
      goto out;
    const ubifs_lprops *r = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
    if (IS_ERR(r)) {
      err = PTR_ERR<int>(r);
      goto out;
    }
  }
  // Index LEBs collected so far may go once this commit has ended.
  {
    ubifs_gced_idx_leb *rec;
    list_for_each_entry(rec, &c->idx_gc, list) rec->unmap = 1;
  }
  // Freeable index LEBs: the old index may still use them until the end of
  // this commit.
  for (;;) {
    ubifs_lprops *lp = ubifs_fast_find_frdi_idx(c);
    if (!lp)
      break;
    auto *rec = static_cast<ubifs_gced_idx_leb *>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
    if (!rec) {
      err = -ENOMEM;
      goto out;
    }
    ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(c, lp->flags & LPROPS_INDEX);
    int flags = (lp->flags | LPROPS_TAKEN) & ~LPROPS_INDEX;
    const ubifs_lprops *r = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
    if (IS_ERR(r)) {
      err = PTR_ERR<int>(r);
      kfree(rec);
      goto out;
    }
    rec->lnum = r->lnum;
    rec->unmap = 1;
    list_add(&rec->list, &c->idx_gc);
  }
out:
  ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
  return err;
}

int ubifs_gc_end_commit(ubifs_info *c) {
  ubifs_wbuf *wbuf = gc_wbuf(c);
  int err = 0;
  mutex_guard io(&wbuf->io_mutex);
  ubifs_gced_idx_leb *rec, *tmp;
  list_for_each_entry_safe(rec, tmp, &c->idx_gc, list) {
    if (!rec->unmap)
      continue;
    err = ubifs_leb_unmap(c, rec->lnum);
    if (!err)
      err = ubifs_change_one_lp(c, rec->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
    if (err)
      break;
    list_del(&rec->list);
    kfree(rec);
  }
  return err;
}

int ubifs_get_idx_gc_leb(ubifs_info *c) {
  if (list_empty(&c->idx_gc))
    return -ENOSPC;
  ubifs_gced_idx_leb *rec = list_first_entry(&c->idx_gc, ubifs_gced_idx_leb, list);
  int lnum = rec->lnum;
  list_del(&rec->list);
  kfree(rec);
  return lnum;
}

void ubifs_destroy_idx_gc(ubifs_info *c) {
  if (!c->idx_gc.next)
    return;
  while (!list_empty(&c->idx_gc)) {
    ubifs_gced_idx_leb *rec = list_first_entry(&c->idx_gc, ubifs_gced_idx_leb, list);
    c->idx_gc_cnt--;
    list_del(&rec->list);
    kfree(rec);
  }
}

}  // namespace zavik

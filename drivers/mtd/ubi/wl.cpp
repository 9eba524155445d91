// Wear levelling: every good PEB not being handed out sits in one of the EC
// trees or the protection queue. Free PEBs are handed out, returned PEBs
// erased by queued works, and data moved off PEBs that lag far behind in
// wear or that showed bit-flips.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

void wl_tree_add(ubi_wl_entry *e, rb_root *root) {
  rb_node **p = &root->rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubi_wl_entry *e1 = rb_entry(parent, ubi_wl_entry, u.rb);
    if (e->ec < e1->ec)
      p = &(*p)->rb_left;
    else if (e->ec > e1->ec)
      p = &(*p)->rb_right;
    else {
      ubi_assert(e->pnum != e1->pnum);
      p = e->pnum < e1->pnum ? &(*p)->rb_left : &(*p)->rb_right;
    }
  }
  rb_link_node(&e->u.rb, parent, p);
  rb_insert_color(&e->u.rb, root);
}

int in_wl_tree(const ubi_wl_entry *e, const rb_root *root) {
  rb_node *p = root->rb_node;
  while (p) {
    ubi_wl_entry *e1 = rb_entry(p, ubi_wl_entry, u.rb);
    if (e->pnum == e1->pnum) {
      ubi_assert(e == e1);
      return 1;
    }
    if (e->ec < e1->ec)
      p = p->rb_left;
    else if (e->ec > e1->ec)
      p = p->rb_right;
    else
      p = e->pnum < e1->pnum ? p->rb_left : p->rb_right;
  }
  return 0;
}

int self_check_in_wl_tree(const ubi_device *ubi, const ubi_wl_entry *e, const rb_root *root) {
  if (!ubi->dbg.chk_gen || in_wl_tree(e, root))
    return 0;
  ubi_err(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, static_cast<const void *>(root));
  dump_stack();
  return -EINVAL;
}

ubi_wl_entry *first_entry(const rb_root *root) { return rb_entry(rb_first(root), ubi_wl_entry, u.rb); }
ubi_wl_entry *last_entry(const rb_root *root) { return rb_entry(rb_last(root), ubi_wl_entry, u.rb); }

// The entry with the largest (ec, pnum) whose ec is below lowest + diff.
ubi_wl_entry *find_wl_entry(rb_root *root, int diff) {
  ubi_wl_entry *e = first_entry(root);
  int max = e->ec + diff;
  rb_node *p = root->rb_node;
  while (p) {
    ubi_wl_entry *e1 = rb_entry(p, ubi_wl_entry, u.rb);
    if (e1->ec >= max) {
      p = p->rb_left;
    } else {
      p = p->rb_right;
      e = e1;
    }
  }
  return e;
}

// Close counters: take the middle one; spread wide: the most worn of the
// little-worn ones.
ubi_wl_entry *find_mean_wl_entry(rb_root *root) {
  ubi_wl_entry *first = first_entry(root), *last = last_entry(root);
  if (last->ec - first->ec < WL_FREE_MAX_DIFF)
    return rb_entry(root->rb_node, ubi_wl_entry, u.rb);
  return find_wl_entry(root, WL_FREE_MAX_DIFF / 2);
}

void prot_queue_add(ubi_device *ubi, ubi_wl_entry *e) {
  int pq_tail = ubi->pq_head - 1;
  if (pq_tail < 0)
    pq_tail = UBI_PROT_QUEUE_LEN - 1;
  list_add_tail(&e->u.list, &ubi->pq[pq_tail]);
}

int prot_queue_del(ubi_device *ubi, int pnum) {
  ubi_wl_entry *e = ubi->lookuptbl[pnum];
  if (!e)
    return -ENODEV;
  if (ubi->dbg.chk_gen) {
    bool found = false;
    for (int i = 0; i < UBI_PROT_QUEUE_LEN && !found; i++) {
      ubi_wl_entry *p;
      list_for_each_entry(p, &ubi->pq[i], u.list) if (p == e) found = true;
    }
    if (!found) {
      ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
      dump_stack();
      return -ENODEV;
    }
  }
  list_del(&e->u.list);
  return 0;
}

void serve_prot_queue(ubi_device *ubi) {
  int count;
repeat:
  count = 0;
  ubi_wl_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &ubi->pq[ubi->pq_head], u.list) {
    list_del(&e->u.list);
    wl_tree_add(e, &ubi->used);
    if (count++ > 32) {
      cond_resched();
      goto repeat;
    }
  }
  ubi->pq_head += 1;
  if (ubi->pq_head == UBI_PROT_QUEUE_LEN)
    ubi->pq_head = 0;
}

void queue_work_locked(ubi_device *ubi, ubi_work *wrk) {
  list_add_tail(&wrk->list, &ubi->works);
  ubi_assert(ubi->works_count >= 0);
  ubi->works_count += 1;
  if (ubi->thread_enabled && !ubi->dbg.disable_bgt && ubi->bgt_thread)
    wake_up_process(ubi->bgt_thread);
}

void schedule_ubi_work(ubi_device *ubi, ubi_work *wrk) {
  down_read(&ubi->work_sem);
  queue_work_locked(ubi, wrk);
  up_read(&ubi->work_sem);
}

void wl_entry_destroy(ubi_device *ubi, ubi_wl_entry *e) {
  ubi->lookuptbl[e->pnum] = nullptr;
  kmem_cache_free(ubi_wl_entry_slab, e);
}

int erase_worker(ubi_device *ubi, ubi_work *wl_wrk, int shutdown);
int wear_leveling_worker(ubi_device *ubi, ubi_work *wrk, int shutdown);

int schedule_erase(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture, bool nested) {
  ubi_assert(e);
  auto *wl_wrk = static_cast<ubi_work *>(kmalloc(sizeof(ubi_work), GFP_NOFS));
  if (!wl_wrk)
    return -ENOMEM;
  wl_wrk->func = &erase_worker;
  wl_wrk->e = e;
  wl_wrk->vol_id = vol_id;
  wl_wrk->lnum = lnum;
  wl_wrk->torture = torture;
  if (nested)
    queue_work_locked(ubi, wl_wrk);
  else
    schedule_ubi_work(ubi, wl_wrk);
  return 0;
}

int ensure_wear_leveling(ubi_device *ubi, int nested) {
  if (ubi->wl_scheduled)
    return 0;
  // Nothing to scrub: level only when the gap is worth a move.
  if (!ubi->scrub.rb_node) {
    if (!ubi->used.rb_node || !ubi->free.rb_node)
      return 0;
    ubi_wl_entry *e1 = first_entry(&ubi->used);
    ubi_wl_entry *e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD))
      return 0;
  }
  ubi->wl_scheduled = 1;
  auto *wrk = static_cast<ubi_work *>(kmalloc(sizeof(ubi_work), GFP_NOFS));
  if (!wrk) {
    ubi->wl_scheduled = 0;
    return -ENOMEM;
  }
  wrk->func = &wear_leveling_worker;
  wrk->e = nullptr;
  wrk->vol_id = UBI_ALL;
  wrk->lnum = UBI_ALL;
  wrk->torture = 0;
  if (nested)
    queue_work_locked(ubi, wrk);
  else
    schedule_ubi_work(ubi, wrk);
  return 0;
}

// Erases e and writes its new counter; 0 or a negative error.
int sync_erase(ubi_device *ubi, ubi_wl_entry *e, int torture) {
  int err;
  if (ubi->dbg.chk_gen) {
    auto *ec_hdr = static_cast<ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
    if (!ec_hdr)
      return -ENOMEM;
    err = ubi_io_read_ec_hdr(ubi, e->pnum, ec_hdr, 0);
    if (err == 0 || err == UBI_IO_BITFLIPS) {
      long long read_ec = static_cast<long long>(ec_of(ec_hdr));
      if (read_ec - e->ec > 1) {
        ubi_err(ubi, "self-check failed for PEB %d", e->pnum);
        ubi_err(ubi, "read EC is %lld, should be %d", read_ec, e->ec);
        dump_stack();
        kfree(ec_hdr);
        return -EINVAL;
      }
    }
    kfree(ec_hdr);
  }
  auto *ec_hdr = static_cast<ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_alsize, GFP_NOFS));
  if (!ec_hdr)
    return -ENOMEM;
  err = ubi_io_sync_erase(ubi, e->pnum, torture);
  if (err < 0)
    goto out_free;
  {
    unsigned long long ec = static_cast<unsigned long long>(e->ec) + err;
    if (ec > UBI_MAX_ERASECOUNTER) {
      ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
      err = -EINVAL;
      goto out_free;
    }
    put_be64(ec, ec_hdr->ec);
    err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
    if (err)
      goto out_free;
    e->ec = static_cast<int>(ec);
    if (e->ec > ubi->max_ec)
      ubi->max_ec = e->ec;
  }
out_free:
  kfree(ec_hdr);
  return err;
}

int do_sync_erase_work(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture);

int erase_worker(ubi_device *ubi, ubi_work *wl_wrk, int shutdown) {
  ubi_wl_entry *e = wl_wrk->e;
  if (shutdown) {
    kfree(wl_wrk);
    wl_entry_destroy(ubi, e);
    return 0;
  }
  int vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum, torture = wl_wrk->torture;
  kfree(wl_wrk);
  return do_sync_erase_work(ubi, e, vol_id, lnum, torture);
}

int do_sync_erase_work(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture) {
  int pnum = e->pnum, err, available_consumed = 0;
  err = sync_erase(ubi, e, torture);
  if (!err) {
    wl_tree_add(e, &ubi->free);
    ubi->free_count++;
    // One more completed erasure: the oldest protected PEBs may be moved.
    serve_prot_queue(ubi);
    return ensure_wear_leveling(ubi, 1);
  }

  ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
  if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
    int err1 = schedule_erase(ubi, e, vol_id, lnum, 0, true);
    if (err1) {
      wl_entry_destroy(ubi, e);
      ubi_ro_mode(ubi);
      return err1;
    }
    return err;
  }
  wl_entry_destroy(ubi, e);
  if (err != -EIO) {
    ubi_ro_mode(ubi);
    return err;
  }
  // The PEB went bad.
  if (!ubi->bad_allowed) {
    ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
    ubi_ro_mode(ubi);
    return -EIO;
  }
  if (ubi->beb_rsvd_pebs == 0) {
    if (ubi->avail_pebs == 0) {
      ubi_err(ubi, "no reserved/available physical eraseblocks");
      ubi_ro_mode(ubi);
      return -EIO;
    }
    ubi->avail_pebs -= 1;
    available_consumed = 1;
  }
  ubi_msg(ubi, "mark PEB %d as bad", pnum);
  err = ubi_io_mark_bad(ubi, pnum);
  if (err) {
    if (available_consumed)
      ubi->avail_pebs += 1;
    ubi_ro_mode(ubi);
    return err;
  }
  if (ubi->beb_rsvd_pebs > 0) {
    if (available_consumed) {
      // A reserve PEB appeared meanwhile: use it rather than the borrowed one.
      ubi->avail_pebs += 1;
      available_consumed = 0;
    }
    ubi->beb_rsvd_pebs -= 1;
  }
  ubi->bad_peb_count += 1;
  ubi->good_peb_count -= 1;
  ubi_calculate_reserved(ubi);
  if (available_consumed)
    ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
  else if (ubi->beb_rsvd_pebs)
    ubi_msg(ubi, "%d PEBs left in the reserve", ubi->beb_rsvd_pebs);
  else
    ubi_warn(ubi, "last PEB from the reserve was used");
  return 0;
}

int wear_leveling_worker(ubi_device *ubi, ubi_work *wrk, int shutdown) {
  int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
  int keep = 0, vol_id = -1, lnum = -1;
  ubi_wl_entry *e1, *e2;
  ubi_vid_io_buf *vidb;
  ubi_vid_hdr *vid_hdr;
  int dst_leb_clean = 0;

  kfree(wrk);
  if (shutdown)
    return 0;

  vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
  if (!vidb)
    return -ENOMEM;
  vid_hdr = vidb->hdr;

  down_read(&ubi->fm_eba_sem);
  mutex_lock(&ubi->move_mutex);
  ubi_assert(!ubi->move_from && !ubi->move_to);
  ubi_assert(!ubi->move_to_put);

  if (!ubi->free.rb_node || (!ubi->used.rb_node && !ubi->scrub.rb_node))
    goto out_cancel;

  if (!ubi->scrub.rb_node) {
    e1 = first_entry(&ubi->used);
    e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    if (!(e2->ec - e1->ec >= UBI_WL_THRESHOLD))
      goto out_cancel;
    rb_erase(&e2->u.rb, &ubi->free);
    ubi->free_count--;
    if (self_check_in_wl_tree(ubi, e1, &ubi->used)) {
      wl_tree_add(e2, &ubi->free);
      ubi->free_count++;
      goto out_cancel;
    }
    rb_erase(&e1->u.rb, &ubi->used);
  } else {
    scrubbing = 1;
    e1 = first_entry(&ubi->scrub);
    e2 = find_wl_entry(&ubi->free, WL_FREE_MAX_DIFF);
    rb_erase(&e2->u.rb, &ubi->free);
    ubi->free_count--;
    if (self_check_in_wl_tree(ubi, e1, &ubi->scrub)) {
      wl_tree_add(e2, &ubi->free);
      ubi->free_count++;
      goto out_cancel;
    }
    rb_erase(&e1->u.rb, &ubi->scrub);
  }
  ubi->move_from = e1;
  ubi->move_to = e2;

  err = ubi_io_read_vid_hdr(ubi, e1->pnum, vidb, 0);
  if (err && err != UBI_IO_BITFLIPS) {
    dst_leb_clean = 1;
    if (err == UBI_IO_FF) {
      // Just handed out; its header is not written yet.
      protect = 1;
      goto out_not_moved;
    } else if (err == UBI_IO_FF_BITFLIPS) {
      scrubbing = 1;
      goto out_not_moved;
    }
    ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
    goto out_error;
  }
  vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  lnum = static_cast<int>(be32_to_cpu(vid_hdr->lnum));

  err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vidb);
  if (err) {
    if (err == MOVE_CANCEL_RACE) {
      protect = 1;
      dst_leb_clean = 1;
      goto out_not_moved;
    }
    if (err == MOVE_RETRY) {
      scrubbing = 1;
      dst_leb_clean = 1;
      goto out_not_moved;
    }
    if (err == MOVE_TARGET_BITFLIPS || err == MOVE_TARGET_WR_ERR || err == MOVE_TARGET_RD_ERR) {
      torture = 1;
      keep = 1;
      goto out_not_moved;
    }
    if (err == MOVE_SOURCE_RD_ERR) {
      if (ubi->erroneous_peb_count > ubi->max_erroneous) {
        ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
        goto out_error;
      }
      dst_leb_clean = 1;
      erroneous = 1;
      goto out_not_moved;
    }
    if (err < 0)
      goto out_error;
    ubi_assert(0);
  }

  if (scrubbing)
    ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
  ubi_free_vid_buf(vidb);

  if (!ubi->move_to_put) {
    wl_tree_add(e2, &ubi->used);
    e2 = nullptr;
  }
  ubi->move_from = ubi->move_to = nullptr;
  ubi->move_to_put = ubi->wl_scheduled = 0;

  err = do_sync_erase_work(ubi, e1, vol_id, lnum, 0);
  if (err) {
    if (e2)
      wl_entry_destroy(ubi, e2);
    goto out_ro;
  }
  if (e2) {
    // The target was handed back while we moved: erase it too.
    err = do_sync_erase_work(ubi, e2, vol_id, lnum, 0);
    if (err)
      goto out_ro;
  }
  mutex_unlock(&ubi->move_mutex);
  up_read(&ubi->fm_eba_sem);
  return 0;

out_not_moved:
  if (protect) {
    prot_queue_add(ubi, e1);
  } else if (erroneous) {
    wl_tree_add(e1, &ubi->erroneous);
    ubi->erroneous_peb_count += 1;
  } else if (scrubbing) {
    wl_tree_add(e1, &ubi->scrub);
  } else if (keep) {
    wl_tree_add(e1, &ubi->used);
  }
  if (dst_leb_clean) {
    wl_tree_add(e2, &ubi->free);
    ubi->free_count++;
  }
  ubi_assert(!ubi->move_to_put);
  ubi->move_from = ubi->move_to = nullptr;
  ubi->wl_scheduled = 0;
  ubi_free_vid_buf(vidb);
  if (dst_leb_clean) {
    ensure_wear_leveling(ubi, 1);
  } else {
    err = do_sync_erase_work(ubi, e2, vol_id, lnum, torture);
    if (err)
      goto out_ro;
  }
  mutex_unlock(&ubi->move_mutex);
  up_read(&ubi->fm_eba_sem);
  return 0;

out_error:
  if (vol_id != -1)
    ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum, e2->pnum);
  else
    ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
  ubi->move_from = ubi->move_to = nullptr;
  ubi->move_to_put = ubi->wl_scheduled = 0;
  ubi_free_vid_buf(vidb);
  wl_entry_destroy(ubi, e1);
  wl_entry_destroy(ubi, e2);
out_ro:
  ubi_ro_mode(ubi);
  mutex_unlock(&ubi->move_mutex);
  up_read(&ubi->fm_eba_sem);
  ubi_assert(err != 0);
  return err < 0 ? err : -EIO;

out_cancel:
  ubi->wl_scheduled = 0;
  mutex_unlock(&ubi->move_mutex);
  up_read(&ubi->fm_eba_sem);
  ubi_free_vid_buf(vidb);
  return 0;
}

}  // namespace

int ubi_wl_do_work(ubi_device *ubi) {
  cond_resched();
  down_read(&ubi->work_sem);
  if (list_empty(&ubi->works)) {
    up_read(&ubi->work_sem);
    return 0;
  }
  ubi_work *wrk = list_first_entry(&ubi->works, ubi_work, list);
  list_del(&wrk->list);
  ubi->works_count -= 1;
  ubi_assert(ubi->works_count >= 0);
  int err = wrk->func(ubi, wrk, 0);
  if (err)
    ubi_err(ubi, "work failed with error code %d", err);
  up_read(&ubi->work_sem);
  return err;
}

int ubi_wl_get_peb(ubi_device *ubi) {
  int err;
  ubi_wl_entry *e;
again:
  down_read(&ubi->fm_eba_sem);
  if (!ubi->free.rb_node) {
    if (ubi->works_count == 0) {
      ubi_err(ubi, "no free eraseblocks");
      ubi_assert(list_empty(&ubi->works));
      return -ENOSPC;
    }
    // Run queued erasures until one yields a free PEB.
    up_read(&ubi->fm_eba_sem);
    while (!ubi->free.rb_node && ubi->works_count) {
      err = ubi_wl_do_work(ubi);
      if (err < 0) {
        down_read(&ubi->fm_eba_sem);
        return err;
      }
    }
    goto again;
  }
  e = find_mean_wl_entry(&ubi->free);
  rb_erase(&e->u.rb, &ubi->free);
  ubi->free_count--;
  prot_queue_add(ubi, e);

  err = ubi_self_check_all_ff(ubi, e->pnum, ubi->vid_hdr_aloffset, ubi->peb_size - ubi->vid_hdr_aloffset);
  if (err) {
    ubi_err(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
    return err;
  }
  return e->pnum;
}

int ubi_wl_put_peb(ubi_device *ubi, int vol_id, int lnum, int pnum, int torture) {
  int err;
  ubi_wl_entry *e;
  ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
  down_read(&ubi->fm_protect);
retry:
  e = ubi->lookuptbl[pnum];
  if (e && e == ubi->move_from) {
    // Its data is being moved right now: wait for the move to end.
    up_read(&ubi->fm_protect);
    mutex_lock(&ubi->move_mutex);
    mutex_unlock(&ubi->move_mutex);
    down_read(&ubi->fm_protect);
    goto retry;
  } else if (e && e == ubi->move_to) {
    // The move already switched the LEB here; the worker erases it.
    ubi_assert(!ubi->move_to_put);
    ubi->move_to_put = 1;
    up_read(&ubi->fm_protect);
    return 0;
  } else if (e && in_wl_tree(e, &ubi->used)) {
    rb_erase(&e->u.rb, &ubi->used);
  } else if (e && in_wl_tree(e, &ubi->scrub)) {
    rb_erase(&e->u.rb, &ubi->scrub);
  } else if (e && in_wl_tree(e, &ubi->erroneous)) {
    rb_erase(&e->u.rb, &ubi->erroneous);
    ubi->erroneous_peb_count -= 1;
    ubi_assert(ubi->erroneous_peb_count >= 0);
    torture = 1;
  } else {
    err = prot_queue_del(ubi, pnum);
    if (err) {
      ubi_err(ubi, "PEB %d not found", pnum);
      ubi_ro_mode(ubi);
      up_read(&ubi->fm_protect);
      return err;
    }
  }
  err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
  if (err)
    wl_tree_add(e, &ubi->used);
  up_read(&ubi->fm_protect);
  return err;
}

int ubi_wl_scrub_peb(ubi_device *ubi, int pnum) {
  ubi_wl_entry *e;
  ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
retry:
  e = ubi->lookuptbl[pnum];
  if (!e || e == ubi->move_from || in_wl_tree(e, &ubi->scrub) || in_wl_tree(e, &ubi->erroneous))
    return 0;
  if (e == ubi->move_to) {
    // The worker has not filed it yet.
    yield();
    goto retry;
  }
  if (in_wl_tree(e, &ubi->used)) {
    rb_erase(&e->u.rb, &ubi->used);
  } else {
    int err = prot_queue_del(ubi, e->pnum);
    if (err) {
      ubi_err(ubi, "PEB %d not found", pnum);
      ubi_ro_mode(ubi);
      return err;
    }
  }
  wl_tree_add(e, &ubi->scrub);
  return ensure_wear_leveling(ubi, 0);
}

int ubi_wl_flush(ubi_device *ubi, int vol_id, int lnum) {
  int err = 0, found = 1;
  while (found) {
    ubi_work *wrk, *tmp;
    found = 0;
    down_read(&ubi->work_sem);
    list_for_each_entry_safe(wrk, tmp, &ubi->works, list) {
      if ((vol_id == UBI_ALL || wrk->vol_id == vol_id) && (lnum == UBI_ALL || wrk->lnum == lnum)) {
        list_del(&wrk->list);
        ubi->works_count -= 1;
        ubi_assert(ubi->works_count >= 0);
        err = wrk->func(ubi, wrk, 0);
        if (err) {
          up_read(&ubi->work_sem);
          return err;
        }
        found = 1;
        break;
      }
    }
    up_read(&ubi->work_sem);
  }
  // Every work started elsewhere has finished once the write lock is had.
  down_write(&ubi->work_sem);
  up_write(&ubi->work_sem);
  return err;
}

namespace {

void tree_destroy(ubi_device *ubi, rb_root *root) {
  ubi_wl_entry *e, *n;
  rbtree_postorder_for_each_entry_safe(e, n, root, u.rb) wl_entry_destroy(ubi, e);
  *root = RB_ROOT;
}

void shutdown_work(ubi_device *ubi) {
  while (!list_empty(&ubi->works)) {
    ubi_work *wrk = list_first_entry(&ubi->works, ubi_work, list);
    list_del(&wrk->list);
    wrk->func(ubi, wrk, 1);
    ubi->works_count -= 1;
    ubi_assert(ubi->works_count >= 0);
  }
}

void protection_queue_destroy(ubi_device *ubi) {
  for (int i = 0; i < UBI_PROT_QUEUE_LEN; ++i) {
    ubi_wl_entry *e, *tmp;
    list_for_each_entry_safe(e, tmp, &ubi->pq[i], u.list) {
      list_del(&e->u.list);
      wl_entry_destroy(ubi, e);
    }
  }
}

ubi_wl_entry *new_entry(ubi_device *ubi, int pnum, int ec) {
  auto *e = static_cast<ubi_wl_entry *>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
  if (!e)
    return nullptr;
  e->pnum = pnum;
  e->ec = ec;
  ubi->lookuptbl[pnum] = e;
  return e;
}

}  // namespace

int ubi_wl_init(ubi_device *ubi, ubi_attach_info *ai) {
  int err, found_pebs = 0;
  ubi_ainf_peb *aeb, *tmp;
  ubi_wl_entry *e;

  ubi->used = ubi->erroneous = ubi->free = ubi->scrub = RB_ROOT;
  mutex_init(&ubi->move_mutex);
  init_rwsem(&ubi->work_sem);
  ubi->max_ec = ai->max_ec;
  INIT_LIST_HEAD(&ubi->works);
  snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);

  ubi->lookuptbl = static_cast<ubi_wl_entry **>(kzalloc(ubi->peb_count * sizeof(void *), GFP_KERNEL));
  if (!ubi->lookuptbl)
    return -ENOMEM;
  for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++)
    INIT_LIST_HEAD(&ubi->pq[i]);
  ubi->pq_head = 0;
  ubi->free_count = 0;

  list_for_each_entry_safe(aeb, tmp, &ai->erase, u.list) {
    cond_resched();
    e = new_entry(ubi, aeb->pnum, aeb->ec);
    if (!e)
      goto out_free;
    if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
      wl_entry_destroy(ubi, e);
      goto out_free;
    }
    found_pebs++;
  }
  list_for_each_entry(aeb, &ai->free, u.list) {
    cond_resched();
    e = new_entry(ubi, aeb->pnum, aeb->ec);
    if (!e)
      goto out_free;
    ubi_assert(e->ec >= 0);
    wl_tree_add(e, &ubi->free);
    ubi->free_count++;
    found_pebs++;
  }
  for (rb_node *r = rb_first(&ai->volumes); r; r = rb_next(r)) {
    ubi_ainf_volume *av = rb_entry(r, ubi_ainf_volume, rb);
    for (rb_node *r2 = rb_first(&av->root); r2; r2 = rb_next(r2)) {
      aeb = rb_entry(r2, ubi_ainf_peb, u.rb);
      cond_resched();
      e = new_entry(ubi, aeb->pnum, aeb->ec);
      if (!e)
        goto out_free;
      wl_tree_add(e, aeb->scrub ? &ubi->scrub : &ubi->used);
      found_pebs++;
    }
  }
  list_for_each_entry(aeb, &ai->fastmap, u.list) {
    cond_resched();
    if (ubi->lookuptbl[aeb->pnum])
      continue;
    e = new_entry(ubi, aeb->pnum, aeb->ec);
    if (!e)
      goto out_free;
    if (aeb->vol_id == UBI_FM_SB_VOLUME_ID) {
      err = do_sync_erase_work(ubi, e, aeb->vol_id, aeb->lnum, 0);
      if (err)
        goto out_free_err;
    } else if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
      wl_entry_destroy(ubi, e);
      goto out_free;
    }
    found_pebs++;
  }
  ubi_assert(ubi->good_peb_count == found_pebs + ubi->corr_peb_count + ai->alien_peb_count ||
             ubi->good_peb_count == found_pebs);

  if (ubi->avail_pebs < WL_RESERVED_PEBS) {
    ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, WL_RESERVED_PEBS);
    if (ubi->corr_peb_count)
      ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
    err = -ENOSPC;
    goto out_free_err;
  }
  ubi->avail_pebs -= WL_RESERVED_PEBS;
  ubi->rsvd_pebs += WL_RESERVED_PEBS;

  err = ensure_wear_leveling(ubi, 0);
  if (err)
    goto out_free_err;
  return 0;

out_free:
  err = -ENOMEM;
out_free_err:
  shutdown_work(ubi);
  protection_queue_destroy(ubi);
  tree_destroy(ubi, &ubi->used);
  tree_destroy(ubi, &ubi->free);
  tree_destroy(ubi, &ubi->scrub);
  kfree(ubi->lookuptbl);
  ubi->lookuptbl = nullptr;
  return err;
}

void ubi_wl_close(ubi_device *ubi) {
  shutdown_work(ubi);
  protection_queue_destroy(ubi);
  tree_destroy(ubi, &ubi->used);
  tree_destroy(ubi, &ubi->erroneous);
  tree_destroy(ubi, &ubi->free);
  tree_destroy(ubi, &ubi->scrub);
  kfree(ubi->lookuptbl);
  ubi->lookuptbl = nullptr;
}

}  // namespace zavik

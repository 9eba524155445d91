// The commit: its state machine, the sequence that writes the changed index,
// LEB properties tree and orphans and then a new master node, the ways to
// ask for one or wait for it, and the background thread that runs commits
// and write-buffer syncs.
#include <zavik/errno.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// Drives cmt_state from a request to a finished or broken commit. A request moves the state from
// resting to background or required, or raises a running background commit to running required.
// The background thread, through run_bg_commit, or a caller of ubifs_run_commit then takes
// commit_sem for writing, rechecks the state, marks it running and enters do_commit. That ends in
// COMMIT_RESTING or COMMIT_BROKEN and wakes the tasks sleeping on cmt_wq. With index checking on,
// each commit also walks the old index from the root kept in c->root_* and then records the new
// root for the next one.
bool commit_running(const ubifs_info *c) {
  return c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED;
}

// Sleeps until the state is neither of the two running ones. A commit that broke ends the wait as
// well, and the result is 0 then too.
int wait_for_commit(ubifs_info *c) {
  wait_event(c->cmt_wq, !commit_running(c));
  return 0;
}

bool nothing_to_commit(ubifs_info *c) {
  // Mounting and remounting read-write always commit: that is what moves
  // the log tail past what replay has just applied.
  if (c->mounting || c->remounting_rw)
    return false;
  if (c->zroot.znode && znode_flag(c->zroot.znode, ZNODE_DIRTY))
    return false;
  if (c->nroot && (c->nroot->cn.flags >> DIRTY_CNODE & 1))
    return false;
  // A clean or absent root stands for a clean tree, so the dirty counters must agree with the two
  // tests above.
  ubifs_assert(c, c->dirty_zn_cnt == 0);
  ubifs_assert(c, c->dirty_pn_cnt == 0);
  ubifs_assert(c, c->dirty_nn_cnt == 0);
  return true;
}

// Changes only the in-memory master node; highest_inum, gc_lnum and leb_cnt keep their values.
// zroot and lst were filled while commit_sem was held, so they describe the commit as it was laid
// out and not what journal writers have changed since.
void fill_master(ubifs_info *c, int new_ltail_lnum, const ubifs_zbranch *zroot, const ubifs_lp_stats *lst) {
  ubifs_mst_node *m = c->mst_node;
  auto le32 = [](int v) { return cpu_to_le32(static_cast<u32>(v)); };
  auto le64 = [](s64 v) { return cpu_to_le64(static_cast<u64>(v)); };
  m->cmt_no = cpu_to_le64(c->cmt_no);
  m->log_lnum = le32(new_ltail_lnum);
  m->root_lnum = le32(zroot->lnum);
  m->root_offs = le32(zroot->offs);
  m->root_len = le32(zroot->len);
  m->ihead_lnum = le32(c->ihead_lnum);
  m->ihead_offs = le32(c->ihead_offs);
  m->index_size = cpu_to_le64(c->old_idx_sz);
  m->lpt_lnum = le32(c->lpt_lnum);
  m->lpt_offs = le32(c->lpt_offs);
  m->nhead_lnum = le32(c->nhead_lnum);
  m->nhead_offs = le32(c->nhead_offs);
  m->ltab_lnum = le32(c->ltab_lnum);
  m->ltab_offs = le32(c->ltab_offs);
  m->lsave_lnum = le32(c->lsave_lnum);
  m->lsave_offs = le32(c->lsave_offs);
  m->lscan_lnum = le32(c->lscan_lnum);
  m->empty_lebs = le32(lst->empty_lebs);
  m->idx_lebs = le32(lst->idx_lebs);
  m->total_free = le64(lst->total_free);
  m->total_dirty = le64(lst->total_dirty);
  m->total_used = le64(lst->total_used);
  m->total_dead = le64(lst->total_dead);
  m->total_dark = le64(lst->total_dark);
  // The flags word is read, changed in one bit and stored again, so the other master flags
  // survive.
  u32 flags = le32_to_cpu(m->flags);
  flags = c->no_orphs ? flags | UBIFS_MST_NO_ORPHS : flags & ~UBIFS_MST_NO_ORPHS;
  m->flags = cpu_to_le32(flags);
}

// Runs with commit_sem held for writing; releases it.
int do_commit(ubifs_info *c) {
  int err = 0, new_ltail_lnum = 0;
  bool sem_held = true;
  ubifs_zbranch zroot{};
  ubifs_lp_stats lst{};

  // A mount that an error has already made read-only fails here, before the commit number changes
  // or a start step runs.
  if (c->ro_error) {
    err = -EROFS;
    goto out;
  }
  if (nothing_to_commit(c)) {
    up_write(&c->commit_sem);
    goto done;
  }
  // Each journal head's buffer is flushed under its own io_mutex before the log and the index are
  // laid out. The inner scope drops that mutex before the error check can jump away.
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
    {
      mutex_guard io(&wbuf->io_mutex);
      err = ubifs_wbuf_sync_nolock(wbuf);
    }
    if (err)
      goto out;
  }
  // The start steps run in this order under commit_sem, and the first error skips the rest. The
  // number stays raised after a failure, but the state is then broken and no later commit starts.
  c->cmt_no++;
  err = ubifs_gc_start_commit(c);
  if (!err)
    err = dbg_check_lprops(c);
  if (!err)
    err = ubifs_log_start_commit(c, &new_ltail_lnum);
  if (!err)
    err = ubifs_tnc_start_commit(c, &zroot);
  if (!err)
    err = ubifs_lpt_start_commit(c);
  if (!err)
    err = ubifs_orphan_start_commit(c);
  if (err)
    goto out;
  // The totals are taken before the semaphore is released, because writers may change the space
  // figures from then on.
  ubifs_get_lp_stats(c, &lst);
  // Journal writers go on while the commit writes what it has laid out.
  up_write(&c->commit_sem);
  // From here on the error path must not release the semaphore a second time.
  sem_held = false;

  err = ubifs_tnc_end_commit(c);
  if (!err)
    err = ubifs_lpt_end_commit(c);
  if (!err)
    err = ubifs_orphan_end_commit(c);
  // Comes after the new index is written, because a passed check ends by reading the new root back
  // from flash.
  if (!err)
    err = dbg_check_old_index(c, &zroot);
  if (err)
    goto out;
  fill_master(c, new_ltail_lnum, &zroot, &lst);
  {
    // The old tail is saved before ubifs_log_end_commit gets the new one, since
    // ubifs_log_post_commit needs the value from before.
    int old_ltail_lnum = c->ltail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (!err)
      err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (!err)
      err = ubifs_gc_end_commit(c);
    if (!err)
      err = ubifs_lpt_post_commit(c);
    if (err)
      goto out;
  }
done:
  // The path with nothing to commit lands here too, so tasks waiting on the state are released
  // even when no work was done. The state changes before the wake-up because the sleepers test it.
  c->cmt_state = COMMIT_RESTING;
  wake_up(&c->cmt_wq);
  return 0;

out:
  if (sem_held)
    up_write(&c->commit_sem);
  ubifs_err(c, "commit failed, error %d", err);
  // No function here moves the state out of COMMIT_BROKEN, so later calls of ubifs_run_commit
  // return -EROFS.
  c->cmt_state = COMMIT_BROKEN;
  wake_up(&c->cmt_wq);
  ubifs_ro_mode(c, err);
  return err;
}

// One index node on the path from the old root, with the key its subtree
// stays below.
struct old_idx_path {
  list_head list;
  // Slot of this node in its parent, taken up again when the walk climbs back past it; 0 for the
  // root.
  int iip;
  ubifs_key upper_key;
  u8 idx[];
};

const ubifs_branch *idx_branch(const ubifs_info *c, const ubifs_idx_node *idx, int n) {
  return ubifs_idx_branch(idx, c->key_len, n);
}

void branch_key(const ubifs_branch *br, ubifs_key *key) { key_read(br->key, key); }

// Walks the previous commit's index on flash, depth first, checking levels,
// sequence numbers and key ranges; then records the new root.
int check_old_index(ubifs_info *c, const ubifs_zbranch *zroot) {
  // Runs from the root to the node being checked, so the tail is the current node and the entry
  // before it is its parent.
  LIST_HEAD(path);
  int lnum = c->root_lnum, offs = c->root_offs, len = c->root_len, iip = 0, err = 0;
  int last_level = 0;
  u64 last_sqnum = 0;
  bool first = true;
  ubifs_key lower_key, upper_key, l_key, u_key;
  old_idx_path *i = nullptr;
  for (;;) {
    // idx is a flexible array, so room for the largest index node is added to the struct's size.
    i = static_cast<old_idx_path *>(kmalloc(sizeof(old_idx_path) + c->max_idx_node_sz, GFP_NOFS));
    if (!i) {
      err = -ENOMEM;
      goto out_free;
    }
    i->iip = iip;
    list_add_tail(&i->list, &path);
    err = ubifs_read_node(c, i->idx, UBIFS_IDX_NODE, len, lnum, offs);
    if (err)
      goto out_free;
    const ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(i->idx);
    int child_cnt = le16_to_cpu(idx->child_cnt), level = le16_to_cpu(idx->level);
    u64 sqnum = ubifs_node_sqnum(idx);
    if (child_cnt < 1 || child_cnt > c->fanout) {
      err = 1;
      goto out_dump;
    }
    if (first) {
      first = false;
      if (level != c->root_level) {
        err = 2;
        goto out_dump;
      }
      if (sqnum != c->root_sqnum) {
        err = 3;
        goto out_dump;
      }
      // Gives the root an imaginary parent so that the general checks below hold for it too: a
      // root at level 2 with sqnum 900 is compared with 3 and 901.
      last_level = level + 1;
      last_sqnum = sqnum + 1;
      branch_key(idx_branch(c, idx, 0), &lower_key);
      highest_ino_key(&upper_key, static_cast<u32>(INUM_WATERMARK));
    }
    i->upper_key = upper_key;
    if (level != last_level - 1) {
      err = 3;
      goto out_dump;
    }
    // The index is written bottom-up: children are older.
    if (sqnum >= last_sqnum) {
      err = 4;
      goto out_dump;
    }
    branch_key(idx_branch(c, idx, 0), &l_key);
    branch_key(idx_branch(c, idx, child_cnt - 1), &u_key);
    if (keys_cmp(&lower_key, &l_key) > 0) {
      err = 5;
      goto out_dump;
    }
    if (keys_cmp(&upper_key, &u_key) < 0) {
      err = 6;
      goto out_dump;
    }
    // Only hashed keys may equal the upper bound, since two names can share a hash and so spread
    // equal keys over neighbouring nodes.
    if (keys_eq(&upper_key, &u_key) && !is_hash_key(&u_key)) {
      err = 7;
      goto out_dump;
    }
    if (level == 0) {
      // Up until a node has a branch further right.
      for (;;) {
        list_del(&i->list);
        kfree(i);
        if (list_empty(&path))
          goto done;
        i = list_last_entry(&path, old_idx_path, list);
        // iip is the slot of the node just dropped. Under a parent with three children, slot 1
        // leads on to slot 2; from slot 2 the test 3 < 3 fails and the walk climbs with the
        // parent's own slot.
        if (iip + 1 < le16_to_cpu(ubifs_node_as<ubifs_idx_node>(i->idx)->child_cnt)) {
          iip++;
          break;
        }
        iip = i->iip;
      }
    } else {
      iip = 0;
    }
    idx = ubifs_node_as<ubifs_idx_node>(i->idx);
    last_level = le16_to_cpu(idx->level);
    last_sqnum = ubifs_node_sqnum(idx);
    // Sets up the child in slot iip. With branch keys 10, 20 and 30, slot 1 gets the bounds 20 and
    // 30, while slot 2 starts at 30 and inherits the upper bound of the node itself.
    const ubifs_branch *br = idx_branch(c, idx, iip);
    lnum = static_cast<int>(le32_to_cpu(br->lnum));
    offs = static_cast<int>(le32_to_cpu(br->offs));
    len = static_cast<int>(le32_to_cpu(br->len));
    branch_key(br, &lower_key);
    if (iip + 1 < le16_to_cpu(idx->child_cnt))
      branch_key(idx_branch(c, idx, iip + 1), &upper_key);
    else
      upper_key = i->upper_key;
  }
done:
  err = dbg_old_index_check_init(c, zroot);
  if (err)
    goto out_free;
  return 0;
out_dump:
  ubifs_err(c, "dumping index node (iip=%d)", i->iip);
  ubifs_dump_node(c, i->idx);
  if (i->list.prev != &path) {
    old_idx_path *parent = list_entry(i->list.prev, old_idx_path, list);
    ubifs_err(c, "dumping parent index node");
    ubifs_dump_node(c, parent->idx);
  }
out_free:
  while (!list_empty(&path)) {
    old_idx_path *p = list_first_entry(&path, old_idx_path, list);
    list_del(&p->list);
    kfree(p);
  }
  ubifs_err(c, "failed, error %d", err);
  // Positive codes name the failed check and become -EINVAL; negative ones come from allocation or
  // reading and pass through.
  return err > 0 ? -EINVAL : err;
}

// The background thread's commit: only when one was asked for.
void run_bg_commit(ubifs_info *c) {
  // This first look avoids taking the semaphore for nothing. The state is tested again under it,
  // as another task may have run the commit meanwhile.
  if (c->cmt_state != COMMIT_BACKGROUND && c->cmt_state != COMMIT_REQUIRED)
    return;
  down_write(&c->commit_sem);
  if (c->cmt_state == COMMIT_REQUIRED) {
    c->cmt_state = COMMIT_RUNNING_REQUIRED;
  } else if (c->cmt_state == COMMIT_BACKGROUND) {
    c->cmt_state = COMMIT_RUNNING_BACKGROUND;
  } else {
    up_write(&c->commit_sem);
    return;
  }
  // A failure has already switched the mount to read-only.
  (void)do_commit(c);
}

}  // namespace

int ubifs_bg_thread(void *info) {
  auto *c = static_cast<ubifs_info *>(info);
  ubifs_msg(c, "background thread \"%s\" started, PID %d", c->bgt_name, task_pid_nr(current));
  for (;;) {
    if (kthread_should_stop())
      break;
    // The task state is set before need_bgt and the stop flag are tested. A wake-up that arrives
    // between the test and schedule() makes the task runnable again, so it is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!c->need_bgt) {
      if (kthread_should_stop())
        break;
      schedule();
      continue;
    }
    __set_current_state(TASK_RUNNING);
    // Cleared before the work, so a request that arrives during it sets the flag again and causes
    // another round.
    c->need_bgt = 0;
    int err = ubifs_bg_wbufs_sync(c);
    if (err)
      ubifs_ro_mode(c, err);
    run_bg_commit(c);
    cond_resched();
  }
  __set_current_state(TASK_RUNNING);
  ubifs_msg(c, "background thread \"%s\" stops", c->bgt_name);
  return 0;
}

// Raises the urgency only: it starts no commit and wakes no task. A broken, required or running
// required state stays as it is.
void ubifs_commit_required(ubifs_info *c) {
  switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND:
      c->cmt_state = COMMIT_REQUIRED;
      break;
    case COMMIT_RUNNING_BACKGROUND:
      c->cmt_state = COMMIT_RUNNING_REQUIRED;
      break;
    default:
      break;
  }
}

void ubifs_request_bg_commit(ubifs_info *c) {
  if (c->cmt_state != COMMIT_RESTING)
    return;
  c->cmt_state = COMMIT_BACKGROUND;
  // With need_bgt already set the thread has a round ahead of it and needs no second wake-up.
  // Without a thread the state stays at background until ubifs_run_commit or another caller acts
  // on it.
  if (c->bgt && !c->need_bgt) {
    c->need_bgt = 1;
    wake_up_process(c->bgt);
  }
}

int dbg_old_index_check_init(ubifs_info *c, const ubifs_zbranch *zroot) {
  u8 *idx = static_cast<u8 *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
  if (!idx)
    return -ENOMEM;
  // The recorded root changes only after a successful read, so a failure leaves the old values
  // whole.
  int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zroot->len, zroot->lnum, zroot->offs);
  if (!err) {
    c->root_lnum = zroot->lnum;
    c->root_offs = zroot->offs;
    c->root_len = zroot->len;
    c->root_level = le16_to_cpu(ubifs_node_as<ubifs_idx_node>(idx)->level);
    c->root_sqnum = ubifs_node_sqnum(idx);
  }
  kfree(idx);
  return err;
}

int dbg_check_old_index(ubifs_info *c, const ubifs_zbranch *zroot) {
  return dbg_is_chk_index(c) ? check_old_index(c, zroot) : 0;
}

// Returns 1 only for a commit that is asked for but not yet running, after raising a background
// request to required.
int ubifs_gc_should_commit(ubifs_info *c) {
  if (c->cmt_state == COMMIT_BACKGROUND)
    c->cmt_state = COMMIT_REQUIRED;
  return c->cmt_state == COMMIT_REQUIRED;
}

// Runs a commit in the calling task, or joins one that is already running instead of starting
// another after it.
int ubifs_run_commit(ubifs_info *c) {
  if (c->cmt_state == COMMIT_BROKEN)
    return -EROFS;
  if (c->cmt_state == COMMIT_RUNNING_BACKGROUND)
    c->cmt_state = COMMIT_RUNNING_REQUIRED;
  if (c->cmt_state == COMMIT_RUNNING_REQUIRED)
    return wait_for_commit(c);

  down_write(&c->commit_sem);
  // The state may have moved while this task waited for the semaphore.
  if (c->cmt_state == COMMIT_BROKEN) {
    up_write(&c->commit_sem);
    return -EROFS;
  }
  // do_commit releases the semaphore halfway, so a commit can still be running when this task
  // obtains it.
  if (c->cmt_state == COMMIT_RUNNING_BACKGROUND)
    c->cmt_state = COMMIT_RUNNING_REQUIRED;
  if (c->cmt_state == COMMIT_RUNNING_REQUIRED) {
    up_write(&c->commit_sem);
    return wait_for_commit(c);
  }
  c->cmt_state = COMMIT_RUNNING_REQUIRED;
  return do_commit(c);
}

}  // namespace zavik

// Space budgeting: every operation that will write later asks here first for
// the worst case its writes can take, and gives it back once they are in the
// journal. Also the free space reported to user space.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/spinlock.h>
#include <zavik/writeback.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Rounds of writeback, garbage collection and commit before giving up.
constexpr int MAX_MKSPC_RETRIES = 3;

// Writeback turns promised space into journal nodes, and the budgets of that data are released on
// the way. Holding s_umount for reading keeps the super block mounted during the walk.
void shrink_liability(ubifs_info *c) {
  down_read(&c->vfs_sb->s_umount);
  writeback_inodes_sb(c->vfs_sb, WB_REASON_FS_FREE_SPACE);
  up_read(&c->vfs_sb->s_umount);
}

// Garbage-collects one LEB and hands it back to the LEB properties: 0, or
// GC's error (EAGAIN: a commit must run first).
int run_gc(ubifs_info *c) {
  down_read(&c->commit_sem);
  int lnum = ubifs_garbage_collect(c, 1);
  up_read(&c->commit_sem);
  if (lnum < 0)
    return lnum;
  return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

s64 get_liability(ubifs_info *c) {
  spin_lock(&c->space_lock);
  s64 liab = c->idx_growth + c->data_growth + c->dd_growth;
  spin_unlock(&c->space_lock);
  return liab;
}

// Tries to make the promised space smaller, or the free space larger: EAGAIN
// when something changed and the budget is worth trying again.
int make_free_space(ubifs_info *c) {
  // The counter runs from 0 to 3, so there are at most four rounds, tried in the order writeback,
  // garbage collection, commit.
  for (int retries = 0; retries <= MAX_MKSPC_RETRIES; retries++) {
    s64 liab1 = get_liability(c);
    shrink_liability(c);
    // A smaller sum shows that promises were released, which is reason enough to ask again before
    // doing costlier work.
    if (get_liability(c) < liab1)
      return -EAGAIN;
    int err = run_gc(c);
    if (!err)
      return -EAGAIN;
    // GC's EAGAIN asks for the commit below, not for another try.
    if (err != -EAGAIN && err != -ENOSPC)
      return err;
    err = ubifs_run_commit(c);
    if (err)
      return err;
  }
  return -ENOSPC;
}

bool can_use_rp(const ubifs_info *c) {
  // A group id of 0 means that no group was named, so belonging to group 0 opens nothing.
  if (uid_eq(current_fsuid(), c->rp_uid) || capable(CAP_SYS_RESOURCE) ||
      (c->rp_gid != 0 && in_group_p(c->rp_gid)))
    return true;
  return false;
}

int idx_reserve_lebs(const ubifs_info *c, int min_idx_lebs) {
  return min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
}

// LEBs the index can still grow into.
int lebs_for_index(const ubifs_info *c) {
  return c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

// Checks the totals with a new budget added; called under `space_lock`.
int do_budget_space(ubifs_info *c) {
  int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  // The index is looked at first: whatever it may still need beyond its present LEBs has to fit
  // into the LEBs it can take.
  if (idx_reserve_lebs(c, min_idx_lebs) > lebs_for_index(c))
    return -ENOSPC;
  s64 available = ubifs_calc_available(c, min_idx_lebs);
  s64 outstanding = c->data_growth + c->dd_growth;
  if (available < outstanding)
    return -ENOSPC;
  // With 100 bytes available, 40 promised and a reserve of 60, the 60 left do not exceed the
  // reserve, so an ordinary user is refused while a permitted one passes.
  if (available - outstanding <= c->rp_size && !can_use_rp(c))
    return -ENOSPC;
  // Stored on success alone; after a failure the caller takes the new growth off again and the old
  // figure still fits.
  c->min_idx_lebs = min_idx_lebs;
  return 0;
}

// Worst case: each new inode, page or entry costs one more index node of the largest size.
int calc_idx_growth(const ubifs_info *c, const ubifs_budget_req *req) {
  return (req->new_ino + req->new_page + req->new_dent) * c->max_idx_node_sz;
}

int calc_data_growth(const ubifs_info *c, const ubifs_budget_req *req) {
  int growth = 0;
  if (req->new_ino)
    growth += c->inode_budget;
  if (req->new_page)
    growth += c->page_budget;
  if (req->new_dent)
    growth += c->dent_budget;
  return growth + static_cast<int>(req->new_ino_d);
}

int calc_dd_growth(const ubifs_info *c, const ubifs_budget_req *req) {
  int growth = req->dirtied_page ? c->page_budget : 0;
  // The shift doubles per step: 1, 2, 3 and 4 dirtied inodes are charged 1, 2, 4 and 8 inode
  // budgets, so the charge is never below the number of inodes.
  if (req->dirtied_ino)
    growth += c->inode_budget << (req->dirtied_ino - 1);
  if (req->mod_dent)
    growth += c->dent_budget;
  return growth + static_cast<int>(req->dirtied_ino_d);
}

void check_req(const ubifs_info *c, const ubifs_budget_req *req) {
  ubifs_assert(c, req->new_ino_d <= UBIFS_MAX_INO_DATA);
  ubifs_assert(c, req->dirtied_ino <= 4);
  ubifs_assert(c, req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
  // Data lengths must come in multiples of 8, because the totals are asserted to stay so when
  // budgets are released.
  ubifs_assert(c, !(req->new_ino_d & 7));
  ubifs_assert(c, !(req->dirtied_ino_d & 7));
}

}  // namespace

int ubifs_calc_min_idx_lebs(ubifs_info *c) {
  // Three times the index size is set aside, rounded up to whole LEBs, plus one. With 700 bytes of
  // index and 1000 usable per LEB, 2100 bytes round up to 3 LEBs, and the result is 4. It never
  // goes below 2.
  s64 size = (static_cast<s64>(c->old_idx_sz) + c->idx_growth + c->uncommitted_idx) * 3;
  int lebs = static_cast<int>(div_u64(static_cast<u64>(size) + c->idx_leb_size - 1, c->idx_leb_size)) + 1;
  return lebs < 2 ? 2 : lebs;
}

s64 ubifs_calc_available(const ubifs_info *c, int min_idx_lebs) {
  s64 available = c->main_bytes - c->lst.total_used;
  // Whole LEBs are held back for the index, for each journal head and one more.
  available -= static_cast<s64>(min_idx_lebs + c->jhead_cnt + 1) * c->leb_size;
  available -= c->lst.total_dead + c->lst.total_dark;
  // LEBs the index holds beyond the minimum count as available here, but total_dark covers no
  // index LEBs, so dark_wm is taken off for each of them.
  if (c->lst.idx_lebs > min_idx_lebs)
    available -= static_cast<s64>(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
  return available > 0 ? available : 0;
}

u64 ubifs_reported_space(const ubifs_info *c, s64 free) {
  // One block of data is charged a data node of the largest size plus a share of index nodes,
  // taken as half full. A fanout of 8 gives f = 4, so three index nodes are spread over 3
  // branches. The floor of 2 keeps the divisor's f - 1 from being zero.
  int f = c->fanout > 3 ? c->fanout >> 1 : 2;
  int divisor = UBIFS_MAX_DATA_NODE_SZ + (c->max_idx_node_sz * 3) / (f - 1);
  return div_u64(static_cast<u64>(free) * UBIFS_BLOCK_SIZE, static_cast<u32>(divisor));
}

int ubifs_budget_space(ubifs_info *c, ubifs_budget_req *req) {
  check_req(c, req);
  int data_growth = calc_data_growth(c, req);
  int dd_growth = calc_dd_growth(c, req);
  if (!data_growth && !dd_growth)
    return 0;
  int idx_growth = calc_idx_growth(c, req);
  bool retried = false;
  for (;;) {
    spin_lock(&c->space_lock);
    ubifs_assert(c, c->idx_growth >= 0 && c->data_growth >= 0 && c->dd_growth >= 0);
    // Once space has run out, requests fail here without the slow path until ubifs_release_budget
    // clears the flags.
    if (c->nospace && (c->nospace_rp || !can_use_rp(c))) {
      spin_unlock(&c->space_lock);
      return -ENOSPC;
    }
    // Added first and checked after, since do_budget_space works on the totals. A failure takes
    // the growth off under the same lock, so other tasks never see it.
    c->idx_growth += idx_growth;
    c->data_growth += data_growth;
    c->dd_growth += dd_growth;
    int err = do_budget_space(c);
    if (!err) {
      req->idx_growth = idx_growth;
      req->data_growth = data_growth;
      req->dd_growth = dd_growth;
      spin_unlock(&c->space_lock);
      return 0;
    }
    c->idx_growth -= idx_growth;
    c->data_growth -= data_growth;
    c->dd_growth -= dd_growth;
    spin_unlock(&c->space_lock);
    // Making space can mean writeback, garbage collection and a commit; a fast request gets the
    // error with none of that.
    if (req->fast)
      return err;
    err = make_free_space(c);
    cond_resched();
    if (err == -EAGAIN)
      continue;
    if (err == -ENOSPC) {
      // One more full attempt is made after the first -ENOSPC before the shortage is recorded.
      if (!retried) {
        retried = true;
        continue;
      }
      c->nospace = 1;
      // The second flag shuts out users of the reserve too, so it is set only if such a user was
      // refused or there is no reserve.
      if (can_use_rp(c) || c->rp_size == 0)
        c->nospace_rp = 1;
      return err;
    }
    ubifs_err(c, "cannot budget space, error %d", err);
    return err;
  }
}

void ubifs_release_budget(ubifs_info *c, ubifs_budget_req *req) {
  check_req(c, req);
  if (!req->recalculate) {
    ubifs_assert(c, req->idx_growth >= 0);
    ubifs_assert(c, req->data_growth >= 0);
    ubifs_assert(c, req->dd_growth >= 0);
  } else {
    req->idx_growth = calc_idx_growth(c, req);
    req->data_growth = calc_data_growth(c, req);
    req->dd_growth = calc_dd_growth(c, req);
  }
  if (!req->data_growth && !req->dd_growth)
    return;
  c->nospace = 0;
  c->nospace_rp = 0;
  spin_lock(&c->space_lock);
  c->idx_growth -= req->idx_growth;
  // Index growth is moved, not given back: the index has not been committed yet.
  // ubifs_calc_min_idx_lebs adds up both figures, so its result stays the same.
  c->uncommitted_idx += req->idx_growth;
  c->data_growth -= req->data_growth;
  c->dd_growth -= req->dd_growth;
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  ubifs_assert(c, c->idx_growth >= 0 && c->data_growth >= 0 && c->dd_growth >= 0);
  ubifs_assert(c, c->min_idx_lebs < c->main_lebs);
  ubifs_assert(c, !(c->idx_growth & 7) && !(c->data_growth & 7) && !(c->dd_growth & 7));
  spin_unlock(&c->space_lock);
}

// Turns the promise for a new page into one for a dirtied page: the page budget changes sides and
// the index node reserved with it is dropped.
void ubifs_convert_page_budget(ubifs_info *c) {
  spin_lock(&c->space_lock);
  c->idx_growth -= c->max_idx_node_sz;
  c->data_growth -= c->page_budget;
  c->dd_growth += c->page_budget;
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  spin_unlock(&c->space_lock);
}

void ubifs_release_dirty_inode_budget(ubifs_info *c, ubifs_inode *ui) {
  ubifs_budget_req req{};
  // Setting the growth directly works because recalculate is zero in the cleared request. Being
  // above zero, it also makes the release clear the no-space flags.
  req.dd_growth = c->inode_budget + round_up(ui->data_len, 8);
  ubifs_release_budget(c, &req);
}

s64 ubifs_get_free_space_nolock(ubifs_info *c) {
  ubifs_assert(c, c->min_idx_lebs == ubifs_calc_min_idx_lebs(c));
  s64 outstanding = c->data_growth + c->dd_growth;
  s64 available = ubifs_calc_available(c, c->min_idx_lebs);
  int lebs = lebs_for_index(c) - idx_reserve_lebs(c, c->min_idx_lebs);
  // ubifs_calc_available has written off dark space for LEBs that are still empty. For those
  // beyond the index's reserve the smaller leb_overhead is charged in its place, and the
  // difference is added back.
  available += static_cast<s64>(lebs) * (c->dark_wm - c->leb_overhead);
  if (available > outstanding)
    return static_cast<s64>(ubifs_reported_space(c, available - outstanding));
  return 0;
}

s64 ubifs_get_free_space(ubifs_info *c) {
  spin_lock(&c->space_lock);
  s64 free = ubifs_get_free_space_nolock(c);
  spin_unlock(&c->space_lock);
  return free;
}

}  // namespace zavik

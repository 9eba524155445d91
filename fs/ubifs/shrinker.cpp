// The memory shrinker of the tree node cache: clean znodes can always be read
// again from flash, so reclaim may free whole clean subtrees, oldest first,
// across every mounted volume. With no clean znode anywhere it asks one mount
// to commit, which turns dirty znodes clean.
#include <zavik/sched.h>
#include <zavik/shrinker.h>
#include <zavik/timekeeping.h>

#include "ubifs.h"

namespace zavik {

LIST_HEAD(ubifs_mounts);

namespace {

// Ages of the three passes, in seconds.
inline constexpr int OLD_ZNODE_AGE = 20;
inline constexpr int YOUNG_ZNODE_AGE = 5;

// Number of the current run; 0 is never used, so a fresh mount's
// `shrinker_run` never matches.
unsigned shrinker_run_no;

s64 abs_diff(s64 a, s64 b) { return a > b ? a - b : b - a; }

}  // namespace

long shrink_tnc(ubifs_info *c, int nr, int age, int *contention) {
  s64 now = ktime_get_seconds();
  long total_freed = 0;
  if (!c->zroot.znode || c->clean_zn_cnt == 0)
    return 0;
  // Level order frees the biggest subtrees first.
  ubifs_znode *zprev = nullptr;
  ubifs_znode *znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, nullptr);
  while (znode && total_freed < nr && c->clean_zn_cnt > 0) {
    if (znode->cnext) {
      // The commit's end walks its list unchecked; it frees nothing listed.
      *contention = 1;
    } else if (!znode_flag(znode, ZNODE_DIRTY) && abs_diff(now, znode->time) >= age) {
      if (znode->parent)
        znode->parent->zbranch[znode->iip].znode = nullptr;
      else
        c->zroot.znode = nullptr;
      long freed = ubifs_destroy_tnc_subtree(c, znode);
      ubifs_clean_zn_cnt -= freed;
      c->clean_zn_cnt -= freed;
      total_freed += freed;
      znode = zprev;
    }
    if (!c->zroot.znode)
      break;
    zprev = znode;
    znode = ubifs_tnc_levelorder_next(c, c->zroot.znode, znode);
    cond_resched();
  }
  return total_freed;
}

long shrink_tnc_trees(int nr, int age, int *contention) {
  long total_freed = 0;
  if (++shrinker_run_no == 0)
    ++shrinker_run_no;
  unsigned run_no = shrinker_run_no;
  list_head *p = ubifs_mounts.next;
  while (p != &ubifs_mounts) {
    ubifs_info *c = list_entry(p, ubifs_info, infos_link);
    // Every visited mount went to the tail: meeting one again means all
    // have been seen in this run.
    if (c->shrinker_run == run_no)
      break;
    // Both locks are only tried: a busy mount is passed over as contention.
    if (!mutex_trylock(&c->umount_mutex)) {
      *contention = 1;
      p = p->next;
      continue;
    }
    if (!mutex_trylock(&c->tnc_mutex)) {
      mutex_unlock(&c->umount_mutex);
      *contention = 1;
      p = p->next;
      continue;
    }
    c->shrinker_run = run_no;
    total_freed += shrink_tnc(c, nr, age, contention);
    mutex_unlock(&c->tnc_mutex);
    p = p->next;
    list_move_tail(&c->infos_link, &ubifs_mounts);
    mutex_unlock(&c->umount_mutex);
    if (total_freed >= nr)
      break;
  }
  return total_freed;
}

namespace {

// Asks one mount with dirty znodes and a resting commit for a background
// commit. SHRINK_STOP when a commit was asked for or one is coming anyway (or
// a mount is busy unmounting); 0 when no mount can commit.
unsigned long kick_a_thread() {
  for (int pass = 0; pass < 2; pass++) {
    list_head *p;
    list_for_each(p, &ubifs_mounts) {
      ubifs_info *c = list_entry(p, ubifs_info, infos_link);
      // An unmount frees the memory anyway.
      if (!mutex_trylock(&c->umount_mutex))
        return SHRINK_STOP;
      long dirty_zn_cnt = c->dirty_zn_cnt;
      if (!dirty_zn_cnt || c->cmt_state == COMMIT_BROKEN || c->ro_mount || c->ro_error) {
        mutex_unlock(&c->umount_mutex);
        continue;
      }
      if (c->cmt_state != COMMIT_RESTING) {
        mutex_unlock(&c->umount_mutex);
        return SHRINK_STOP;
      }
      if (pass == 1) {
        list_move_tail(&c->infos_link, &ubifs_mounts);
        ubifs_request_bg_commit(c);
        mutex_unlock(&c->umount_mutex);
        return SHRINK_STOP;
      }
      mutex_unlock(&c->umount_mutex);
    }
  }
  return 0;
}

}  // namespace

unsigned long ubifs_shrink_count(shrinker *, shrink_control *) {
  long clean_zn_cnt = ubifs_clean_zn_cnt;
  // The commit's end may leave the count briefly below the truth.
  return clean_zn_cnt >= 0 ? static_cast<unsigned long>(clean_zn_cnt) : 1;
}

unsigned long ubifs_shrink_scan(shrinker *, shrink_control *sc) {
  int nr = static_cast<int>(sc->nr_to_scan);
  int contention = 0;
  if (!ubifs_clean_zn_cnt)
    return kick_a_thread();
  long freed = shrink_tnc_trees(nr, OLD_ZNODE_AGE, &contention);
  if (freed >= nr)
    return static_cast<unsigned long>(freed);
  freed += shrink_tnc_trees(nr - static_cast<int>(freed), YOUNG_ZNODE_AGE, &contention);
  if (freed >= nr)
    return static_cast<unsigned long>(freed);
  freed += shrink_tnc_trees(nr - static_cast<int>(freed), 0, &contention);
  if (!freed && contention)
    return SHRINK_STOP;
  return static_cast<unsigned long>(freed);
}

shrinker ubifs_shrinker_info = {
    .count_objects = ubifs_shrink_count,
    .scan_objects = ubifs_shrink_scan,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = 0,
    .list = {},
    .nr_deferred = nullptr,
};

}  // namespace zavik

// Dynamic queue limits: the limit recomputation at each completion.
#include <zavik/dql_complete.h>
#include <zavik/dynamic_queue_limits.h>
#include <zavik/jiffies.h>

namespace zavik {

// Thin entry points around one queue's accounting: completions go to dql_completed_room with its
// result dropped, and dql_init sets the bounds and hold time, which a later dql_reset keeps while
// clearing the counters.
void dql_completed(dql *d, unsigned int count) { (void)dql_completed_room(d, count); }

void dql_reset(dql *d) {
  d->limit = 0;
  d->num_queued = 0;
  d->num_completed = 0;
  d->last_obj_cnt = 0;
  d->prev_num_queued = 0;
  d->prev_last_obj_cnt = 0;
  d->prev_ovlimit = 0;
  d->lowest_slack = 0xffffffffu;
  d->slack_start_time = jiffies;
}

int dql_init(dql *d, unsigned int hold_time) {
  d->max_limit = DQL_MAX_LIMIT;
  d->min_limit = 0;
  d->slack_hold_time = hold_time;
  dql_reset(d);
  return 0;
}

}  // namespace zavik

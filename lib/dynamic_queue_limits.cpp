// Dynamic queue limits: the limit recomputation at each completion.
#include <zavik/bug.h>
#include <zavik/dynamic_queue_limits.h>
#include <zavik/jiffies.h>

namespace zavik {

namespace {

// a - b when positive as a signed 32-bit difference, else 0.
unsigned int posdiff(unsigned int a, unsigned int b) {
  return static_cast<int>(a - b) > 0 ? a - b : 0;
}

bool after_eq(unsigned int a, unsigned int b) { return static_cast<int>(a - b) >= 0; }

}  // namespace

void dql_completed(dql *d, unsigned int count) {
  unsigned int num_queued = *static_cast<volatile unsigned int *>(&d->num_queued);
  BUG_ON(count > num_queued - d->num_completed);

  unsigned int completed = d->num_completed + count;
  unsigned int limit = d->limit;
  unsigned int ovlimit = posdiff(num_queued - d->num_completed, limit);
  unsigned int inprogress = num_queued - completed;
  unsigned int prev_inprogress = d->prev_num_queued - d->num_completed;
  bool all_prev_completed = after_eq(completed, d->prev_num_queued);

  // Starved: the queue ran empty while over the limit, or the previous
  // interval was over the limit and has completed. The tests are nested on
  // the interval's completion, so that the usual completion (bytes still in
  // progress from an interval not yet done) tests each condition once less.
  bool starved;
  if (!all_prev_completed)
    starved = !inprogress && ovlimit;
  else
    starved = d->prev_ovlimit || (ovlimit && !inprogress);
  if (starved) {
    // The hardware ran out of work while more was waiting, so the limit
    // was too low by what went through beyond the previous queue.
    limit += posdiff(completed, d->prev_num_queued) + d->prev_ovlimit;
    d->slack_start_time = jiffies;
    d->lowest_slack = 0xffffffffu;
  } else if (!all_prev_completed && inprogress && prev_inprogress) {
    // Bytes were left over at the end of the interval: the slack is what
    // the limit could lose without starving the hardware.
    unsigned int slack = posdiff(limit + d->prev_ovlimit, 2 * (completed - d->num_completed));
    unsigned int slack_last_objs = d->prev_ovlimit ? posdiff(d->prev_last_obj_cnt, d->prev_ovlimit) : 0;
    if (slack_last_objs > slack)
      slack = slack_last_objs;
    if (slack < d->lowest_slack)
      d->lowest_slack = slack;
    if (time_after(jiffies, d->slack_start_time + d->slack_hold_time)) {
      limit = posdiff(limit, d->lowest_slack);
      d->slack_start_time = jiffies;
      d->lowest_slack = 0xffffffffu;
    }
  }

  if (limit < d->min_limit)
    limit = d->min_limit;
  if (limit > d->max_limit)
    limit = d->max_limit;
  if (limit != d->limit) {
    d->limit = limit;
    ovlimit = 0;
  }

  d->adj_limit = limit + completed;
  d->prev_ovlimit = ovlimit;
  d->prev_last_obj_cnt = d->last_obj_cnt;
  d->num_completed = completed;
  d->prev_num_queued = num_queued;
}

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

// The limit recomputation of a transmit completion, inline for the transmit
// core's completion of a queue and for dql_completed.
#pragma once

#include <zavik/bug.h>
#include <zavik/dynamic_queue_limits.h>
#include <zavik/jiffies.h>

namespace zavik {

namespace dql_detail {

// a - b when positive as a signed 32-bit difference, else 0.
__always_inline unsigned int posdiff(unsigned int a, unsigned int b) {
  return static_cast<int>(a - b) > 0 ? a - b : 0;
}

}  // namespace dql_detail

// Records count bytes completed and recomputes the limit; returns the room
// left (adj_limit - num_queued, negative over the limit) from the values it
// worked with, the caller serialising queuing against it.
__always_inline int dql_completed_room(dql *d, unsigned int count) {
  using dql_detail::posdiff;
  const unsigned int num_queued = *static_cast<volatile unsigned int *>(&d->num_queued);
  const unsigned int num_completed = d->num_completed;
  BUG_ON(count > num_queued - num_completed);

  const unsigned int completed = num_completed + count;
  unsigned int limit = d->limit;
  unsigned int ovlimit = posdiff(num_queued - num_completed, limit);
  const unsigned int inprogress = num_queued - completed;
  const unsigned int prev_num_queued = d->prev_num_queued;
  const unsigned int prev_ovlimit = d->prev_ovlimit;
  const bool all_prev_completed = static_cast<int>(completed - prev_num_queued) >= 0;

  // Starved: the queue ran empty while over the limit, or the previous
  // interval was over the limit and has completed. The usual completion
  // (bytes still in progress from an interval not yet done) is tested
  // first: it is never starved and may only take the slack.
  bool starved;
  if (!all_prev_completed) {
    if (inprogress) {
      starved = false;
      if (prev_num_queued != num_completed) {
        // Bytes were left over at the end of the interval: the slack is
        // what the limit could lose without starving the hardware.
        unsigned int slack = posdiff(limit + prev_ovlimit, 2 * count);
        unsigned int slack_last_objs = prev_ovlimit ? posdiff(d->prev_last_obj_cnt, prev_ovlimit) : 0;
        if (slack_last_objs > slack)
          slack = slack_last_objs;
        unsigned int lowest = d->lowest_slack;
        if (slack < lowest)
          d->lowest_slack = lowest = slack;
        const unsigned long now = jiffies;
        if (time_after(now, d->slack_start_time + d->slack_hold_time)) {
          limit = posdiff(limit, lowest);
          d->slack_start_time = now;
          d->lowest_slack = 0xffffffffu;
        }
      }
    } else {
      starved = ovlimit;
    }
  } else {
    starved = prev_ovlimit || (ovlimit && !inprogress);
  }
  if (starved) {
    // The hardware ran out of work while more was waiting, so the limit
    // was too low by what went through beyond the previous queue.
    limit += posdiff(completed, prev_num_queued) + prev_ovlimit;
    d->slack_start_time = jiffies;
    d->lowest_slack = 0xffffffffu;
  }

  if (limit < d->min_limit)
    limit = d->min_limit;
  if (limit > d->max_limit)
    limit = d->max_limit;
  if (limit != d->limit) {
    d->limit = limit;
    ovlimit = 0;
  }

  const unsigned int adj_limit = limit + completed;
  d->adj_limit = adj_limit;
  d->prev_ovlimit = ovlimit;
  d->prev_last_obj_cnt = d->last_obj_cnt;
  d->num_completed = completed;
  d->prev_num_queued = num_queued;
  return static_cast<int>(adj_limit - num_queued);
}

}  // namespace zavik

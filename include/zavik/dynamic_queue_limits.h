// Dynamic queue limits (byte queue limits): how many bytes a driver may have
// queued to its hardware. The limit grows when the queue ran dry while bytes
// were waiting (starvation) and shrinks by the slack that stayed unused for
// slack_hold_time ticks. The caller serialises queuing and completion.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct dql {
  // Queuing side.
  unsigned int num_queued;    // total ever queued
  unsigned int adj_limit;     // limit + num_completed
  unsigned int last_obj_cnt;  // count of the last queuing
  // Completion side.
  unsigned int limit;
  unsigned int num_completed;      // total ever completed
  unsigned int prev_ovlimit;       // over-limit of the previous interval
  unsigned int prev_num_queued;    // num_queued at the previous completion
  unsigned int prev_last_obj_cnt;
  unsigned int lowest_slack;       // 0xffffffff: none seen
  unsigned long slack_start_time;  // tick
  // Configuration.
  unsigned int max_limit;
  unsigned int min_limit;
  unsigned int slack_hold_time;  // ticks
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(dql) == 13 * 4);
#endif

// Half the 32-bit range less 1/16 of it.
inline constexpr unsigned int DQL_MAX_LIMIT = 0x70000000u;

// Records count bytes queued to the hardware.
inline void dql_queued(dql *d, unsigned int count) {
  d->last_obj_cnt = count;
  barrier();
  d->num_queued += count;
}

// Bytes that may still be queued (negative: over the limit).
inline int dql_avail(const dql *d) {
  return static_cast<int>(*static_cast<const volatile unsigned int *>(&d->adj_limit) -
                          *static_cast<const volatile unsigned int *>(&d->num_queued));
}

// Records count bytes completed and recomputes the limit; completing more
// than is queued is a fatal error.
void dql_completed(dql *d, unsigned int count);
void dql_reset(dql *d);
int dql_init(dql *d, unsigned int hold_time);

}  // namespace zavik

// The load average. Each tick the run queue folds the change of its active
// count (runnable plus uninterruptible) into calc_load_tasks when its sample
// is due; ten ticks later the timekeeping tick damps the three averages
// with that count. Only the tick changes these numbers.
#include <zavik/jiffies.h>
#include <zavik/sched/loadavg.h>

#include "sched.h"

namespace zavik {

unsigned long avenrun[3];
unsigned long calc_load_update;
long calc_load_tasks;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; i++)
    loads[i] = (avenrun[i] + offset) << shift;
}

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
  unsigned long newload = load * exp + active * (FIXED_1 - exp);
  if (active >= load)
    newload += FIXED_1 - 1;
  return newload / FIXED_1;
}

long calc_load_fold_active(rq *rq, long adjust) {
  long nr_active = static_cast<long>(rq->nr_running) - adjust + static_cast<long>(rq->nr_uninterruptible);
  long delta = 0;
  if (nr_active != rq->calc_load_active) {
    delta = nr_active - rq->calc_load_active;
    rq->calc_load_active = nr_active;
  }
  return delta;
}

void calc_global_load_tick(rq *rq) {
  if (time_before(jiffies, rq->calc_load_update))
    return;
  long delta = calc_load_fold_active(rq, 0);
  if (delta)
    calc_load_tasks += delta;
  rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(unsigned long) {
  // Ten ticks after the run queue's fold, so that the fold is in.
  unsigned long sample_window = calc_load_update + 10;
  if (time_before(jiffies, sample_window))
    return;
  long active = calc_load_tasks;
  unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, a);
  avenrun[1] = calc_load(avenrun[1], EXP_5, a);
  avenrun[2] = calc_load(avenrun[2], EXP_15, a);
  calc_load_update += LOAD_FREQ;
}

}  // namespace zavik

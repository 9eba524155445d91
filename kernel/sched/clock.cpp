// The scheduler clock as the run queue sees it: nanoseconds from the time
// code's scheduler clock, held at 0 until the scheduler is initialised.
#include <zavik/sched_clock.h>

#include "sched.h"

namespace zavik {

int sched_clock_running;

void sched_clock_init() { sched_clock_running = 1; }

u64 sched_clock_cpu(int) {
  if (unlikely(!sched_clock_running))
    return 0;
  return sched_clock();
}

u64 running_clock() { return sched_clock(); }

}  // namespace zavik

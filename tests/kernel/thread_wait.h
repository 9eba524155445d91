// Self-test helpers for tests that run other threads: waiting for a
// condition they bring about, and telling whether a thread sleeps.
#pragma once

#include <zavik/sched.h>

namespace zavik {

// Sleeps a tick at a time until done() holds; false after about 5 s.
template <typename Cond>
bool wait_until(Cond done) {
  for (int i = 0; i < 500; i++) {
    if (done())
      return true;
    schedule_timeout_uninterruptible(1);
  }
  return done();
}

// The thread sleeps: off the run queue.
inline bool sleeping(const task_struct *t) { return t->state != TASK_RUNNING && !t->on_rq; }

}  // namespace zavik

// Completions: a one-shot or counted event. complete lets one waiter
// through (or is remembered in done), complete_all lets every present and
// future waiter through until the owner re-initialises it.
#pragma once

#include <zavik/kernel.h>
#include <zavik/wait.h>

namespace zavik {

struct completion {
  unsigned int done;  // pending signals; U32_MAX (complete_all): completed for everyone
  wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, {LIST_HEAD_INIT((work).wait.head)}}
#define DECLARE_COMPLETION(work) ::zavik::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion *x) {
  x->done = 0;
  INIT_LIST_HEAD(&x->wait.head);
}
inline void reinit_completion(completion *x) { x->done = 0; }

// Any context; interrupt state saved and restored.
void complete(completion *x);
void complete_all(completion *x);

// Uninterruptible waits.
void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
// 0 when the time ran out, else the ticks left (at least 1).
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal (a fatal one for killable) came first.
int wait_for_completion_interruptible(completion *x);
int wait_for_completion_killable(completion *x);
// -ERESTARTSYS on a signal, 0 on time-out, else the ticks left (at least 1).
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);

// Consumes a signal without sleeping; false when none is pending.
bool try_wait_for_completion(completion *x);
// Whether a signal is pending (it is not consumed).
bool completion_done(completion *x);

}  // namespace zavik

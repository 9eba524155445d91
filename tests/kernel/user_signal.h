// Self-test helpers for signals delivered to the test's user programs: a
// handler installed for the run (restored with the mask afterwards, pending
// signals dropped), and the big-endian words of the frame the handler got.
#pragma once

#include <zavik/sched/signal.h>
#include <zavik/string.h>

namespace zavik {

struct user_handler_guard {
  int sig;
  k_sigaction old;
  sigset_t blocked;
  user_handler_guard(int signo, unsigned long handler, u32 flags) : sig(signo), blocked(current->blocked) {
    k_sigaction ka = {};
    ka.sa.sa_handler = handler;
    ka.sa.sa_flags = flags;
    (void)do_sigaction(sig, &ka, &old);
  }
  ~user_handler_guard() {
    (void)do_sigaction(sig, &old, nullptr);
    sigset_t s = sigset_of(sig);
    flush_sigqueue_mask(&s, &current->pending);
    __set_current_blocked(&blocked);
  }
};

// While a user program runs on its own kernel stack, the task record points
// at that stack, so the return path and the signal code see one thread_info.
struct task_stack_swap {
  void *saved;
  explicit task_stack_swap(void *stack) : saved(current->stack) { current->stack = stack; }
  ~task_stack_swap() { current->stack = saved; }
};

}  // namespace zavik

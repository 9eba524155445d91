// Disabling bottom halves: softirqs do not run on this processor between
// local_bh_disable and the matching local_bh_enable (which runs the ones that
// became pending meanwhile).
#pragma once

#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#include <zavik/compiler.h>
#include <zavik/preempt.h>
#endif

namespace zavik {

#if defined(ZAVIK_TARGET)
// One add to the running thread's nesting word, in place: the packet
// paths disable bottom halves around every next-hop lookup. The barrier
// keeps the compiler from moving the section's accesses above it, as a
// call would.
__always_inline void local_bh_disable() {
  current_thread_info()->preempt_count += SOFTIRQ_DISABLE_OFFSET;
  barrier();
}
#else
void local_bh_disable();
#endif
void local_bh_enable();

// Keeps bottom halves disabled for the lifetime of the guard.
class bh_guard {
 public:
  [[nodiscard]] bh_guard() { local_bh_disable(); }
  ~bh_guard() { local_bh_enable(); }
  bh_guard(const bh_guard &) = delete;
  bh_guard &operator=(const bh_guard &) = delete;
};

}  // namespace zavik

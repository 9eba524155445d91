// The softirq loop, inline in the processor's interrupt dispatch (with the
// exit's other steps) and in __do_softirq, and what both share with
// softirq.cpp: the nesting word, the vector table, the thread's wake-up and
// the loop's two reports.
#pragma once

#include <zavik/bottom_half.h>
#include <zavik/compiler.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>

#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#endif

namespace zavik {

extern softirq_action softirq_vec[NR_SOFTIRQS];

namespace softirq_detail {

inline constexpr unsigned int MAX_SOFTIRQ_RESTART = 10;

// The nesting word changes on every interrupt entry and exit: on the
// processor it is read and written in place in the running thread's
// information; the host build goes through the calls.
#if defined(ZAVIK_TARGET)
__always_inline u32 nesting() { return current_thread_info()->preempt_count; }
__always_inline void nesting_add(u32 val) { current_thread_info()->preempt_count += val; }
__always_inline void nesting_sub(u32 val) { current_thread_info()->preempt_count -= val; }
// The running thread's reschedule request, read in place.
__always_inline bool resched_requested() { return current_thread_info()->flags & (1UL << TIF_NEED_RESCHED); }
#else
inline u32 nesting() { return preempt_count(); }
inline void nesting_add(u32 val) { preempt_count_add(val); }
inline void nesting_sub(u32 val) { preempt_count_sub(val); }
inline bool resched_requested() { return need_resched(); }
#endif
inline bool nested_in_interrupt() { return nesting() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK); }

// Wakes the softirq thread when it exists and is not runnable.
void wakeup_softirqd();
// A handler that left the nesting count changed: the report and the repair.
// h is the vector's entry, which also gives its number.
void softirq_count_changed(softirq_action *h, u32 prev_count, u32 now);
// The once-per-boot warnings of a bottom-half count dropped with interrupts
// enabled, and of a loop that ends still in interrupt.
void warn_bh_enable_irqs_on();
void warn_softirq_end_nested();

}  // namespace softirq_detail

// The loop: every raised vector, lowest first, in passes until none is
// raised again, the tick ends, a reschedule is asked or ten passes ran; what
// is left then goes to the softirq thread. Interrupts masked on entry and
// on return.
__always_inline void softirq_run() {
  using namespace softirq_detail;
  // At 100 Hz the time budget rounds up to one tick.
  unsigned long end = jiffies + 1;
  unsigned int max_restart = MAX_SOFTIRQ_RESTART;
  unsigned int old_flags = current->flags;
  current_restore_flags(0, PF_MEMALLOC);

  unsigned int pending = local_softirq_pending();
  nesting_add(SOFTIRQ_OFFSET);
  for (;;) {
    irq_stat.__softirq_pending = 0;
    local_irq_enable();
    // Straight to each raised vector, lowest first. A handler that changed
    // the nesting count leaves the loop for the repair, which goes on with
    // the vectors left: the loop's own way out needs no jump.
    while (pending) {
      // The lowest bit alone, its number from the leading zeros: no
      // constant held in a register across the handlers.
      unsigned int lowest = pending & (0u - pending);
      OPTIMIZER_HIDE_VAR(lowest);  // not folded back into a trailing-zero count
      pending ^= lowest;
      unsigned int vec_nr = 31u ^ static_cast<unsigned int>(__builtin_clz(lowest));
      softirq_action *h = &softirq_vec[vec_nr];
      kstat.softirqs[vec_nr]++;
      u32 prev_count = nesting();
      h->action(h);
      u32 now = nesting();
      if (unlikely(prev_count != now)) {
        softirq_count_changed(h, prev_count, now);
        if (pending)
          continue;
        break;
      }
    }
    rcu_bh_qs();
    local_irq_disable();
    pending = local_softirq_pending();
    if (!pending)
      break;
    if (time_before(jiffies, end) && !resched_requested() && --max_restart)
      continue;
    wakeup_softirqd();
    break;
  }
  // __local_bh_enable(SOFTIRQ_OFFSET)'s steps.
  if (unlikely(!irqs_disabled()))
    warn_bh_enable_irqs_on();
  nesting_sub(SOFTIRQ_OFFSET);
  if (unlikely(nested_in_interrupt()))
    warn_softirq_end_nested();
  current_restore_flags(old_flags, PF_MEMALLOC);
}

}  // namespace zavik

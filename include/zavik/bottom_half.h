// Disabling bottom halves: softirqs do not run on this processor between
// local_bh_disable and the matching local_bh_enable (which runs the ones that
// became pending meanwhile).
#pragma once

#include <zavik/compiler.h>
#if defined(ZAVIK_TARGET)
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <zavik/preempt.h>
#endif

namespace zavik {

// The pending word is the first word of irq_stat; read and written with
// interrupts masked.
struct irq_cpustat_t {
  unsigned int __softirq_pending;
};
extern irq_cpustat_t irq_stat;

#if defined(ZAVIK_TARGET)
// One add to the running thread's nesting word, in place: the packet
// paths disable bottom halves around every next-hop lookup. The barrier
// keeps the compiler from moving the section's accesses above it, as a
// call would.
__always_inline void local_bh_disable() {
  current_thread_info()->preempt_count += SOFTIRQ_DISABLE_OFFSET;
  barrier();
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void local_bh_run_pending();

// One subtract in place outside hard-interrupt context with interrupts
// enabled: nested in a softirq or an outer disabled section nothing can run
// at that point; at the outermost enable the pending word is read after the
// subtract (an interrupt from then on runs its softirqs on its own exit), and
// only softirqs already pending take the call that runs them. Hard-interrupt
// context and masked interrupts take the call, which checks the context.
__always_inline void local_bh_enable() {
  thread_info *ti = current_thread_info();
  const u32 left = ti->preempt_count - SOFTIRQ_DISABLE_OFFSET;
  if (__builtin_expect(!(left & (HARDIRQ_MASK | NMI_MASK)) && (arch_local_save_flags() & ARCH_IRQ_ENABLED), 1)) {
    barrier();
    ti->preempt_count = left;
    barrier();
    if (__builtin_expect(!(left & SOFTIRQ_MASK) && irq_stat.__softirq_pending, 0))
      local_bh_run_pending();
    return;
  }
  // The address argument is unused; passing none keeps the return address
  // out of every inline caller.
  __local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
}
#else
void local_bh_disable();
void local_bh_enable();
#endif

// Keeps bottom halves disabled for the lifetime of the guard.
class bh_guard {
 public:
  [[nodiscard]] __always_inline bh_guard() { local_bh_disable(); }
  __always_inline ~bh_guard() { local_bh_enable(); }
  bh_guard(const bh_guard &) = delete;
  bh_guard &operator=(const bh_guard &) = delete;
};

}  // namespace zavik

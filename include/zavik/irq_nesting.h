// irq_enter and irq_exit inline on the board, for the processor's interrupt
// dispatch, which runs them around every line it serves: the hard-interrupt
// nesting count in the running thread's information, read and written in
// place. softirq.cpp defines the called forms with the same bodies.
#pragma once

#if defined(ZAVIK_TARGET)

#include <asm/thread_info.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/tick.h>

namespace zavik {

// Work that is not urgent is left to the softirq thread while it is
// runnable; the HI and TASKLET vectors never wait for it.
__always_inline bool ksoftirqd_takes(unsigned int pending) {
  if (pending & ((1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ)))
    return false;
  task_struct *tsk = ksoftirqd;
  return tsk && task_is_running(tsk);
}

// With forced interrupt threads the exit wakes the softirq thread instead
// (softirq.cpp).
void irq_exit_softirqs_threaded();

__always_inline void irq_enter_inline() {
  thread_info *ti = current_thread_info();
  // The idle task's tick bookkeeping runs with bottom halves disabled, so
  // that it cannot run softirqs. (tick_irq_enter is empty on the board.)
  if ((ti->task->flags & PF_IDLE) && !(ti->preempt_count & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))) {
    ti->preempt_count += SOFTIRQ_DISABLE_OFFSET;
    tick_irq_enter();
    ti->preempt_count -= SOFTIRQ_DISABLE_OFFSET;
  }
  ti->preempt_count += HARDIRQ_OFFSET;
}

// irq_exit's steps after its masking, for a caller whose interrupts are
// masked already (the processor's dispatch, which runs its handlers so).
// run_softirqs is __do_softirq, or its loop inline where the caller has it.
template <typename RunSoftirqs>
__always_inline void irq_exit_masked_with(RunSoftirqs run_softirqs) {
  thread_info *ti = current_thread_info();
  ti->preempt_count -= HARDIRQ_OFFSET;
  if (ti->preempt_count & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
    return;
  const unsigned int pending = local_softirq_pending();
  if (!pending || ksoftirqd_takes(pending))
    return;
  if (likely(!force_irqthreads))
    run_softirqs();  // on the interrupt stack
  else
    irq_exit_softirqs_threaded();
}

// Returns with interrupts masked.
template <typename RunSoftirqs>
__always_inline void irq_exit_inline_with(RunSoftirqs run_softirqs) {
  local_irq_disable();
  irq_exit_masked_with(run_softirqs);
}

__always_inline void irq_exit_inline() {
  irq_exit_inline_with([] { __do_softirq(); });
}

}  // namespace zavik

#endif

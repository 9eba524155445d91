// The idle class, which holds only the idle task, and the idle loop that the
// boot context runs for ever once start-up is done: it waits for an
// interrupt in the processor's wait routine and schedules when one made a
// task runnable.
#include <asm/traps.h>
#include <zavik/bug.h>
#include <zavik/hrtimer.h>
#include <zavik/ktime.h>
#include <zavik/time.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

#include "sched.h"

namespace zavik {

namespace {

int cpu_idle_force_poll;

task_struct *pick_next_task_idle(rq *rq, task_struct *prev, void *) {
  prev->sched_class->put_prev_task(rq, prev);
  return rq->idle;
}

void check_preempt_curr_idle(rq *rq, task_struct *, int) { resched_curr(rq); }

// The idle task never sleeps.
void dequeue_task_idle(rq *, task_struct *, int) {
  local_irq_enable();
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  dump_stack();
  local_irq_disable();
}

void put_prev_task_idle(rq *, task_struct *) {}
void set_curr_task_idle(rq *) {}
void task_tick_idle(rq *, task_struct *, int) {}
void update_curr_idle(rq *) {}
unsigned int get_rr_interval_idle(rq *, task_struct *) { return 0; }

void switched_to_idle(rq *, task_struct *) { BUG(); }
void prio_changed_idle(rq *, task_struct *, int) { BUG(); }

// The idle-path code lies in its own section, so that an interrupted
// program counter can be recognised as idling.
__section(".cpuidle.text") noinline int cpu_idle_poll() {
  local_irq_enable();
  while (!need_resched() && __atomic_load_n(&cpu_idle_force_poll, __ATOMIC_RELAXED))
    barrier();
  return 1;
}

__section(".cpuidle.text") noinline void default_idle_call() {
  if (need_resched()) {
    local_irq_enable();
    return;
  }
  arch_cpu_idle();
}

// One pass: wait until a task became runnable, then schedule. need_resched
// is tested with interrupts masked just before the wait, and the wait
// itself ends at the next interrupt, so no wake-up is missed. Inline in the
// idle loops: a pass per wake-up of a sleeper, without a frame of its own.
__always_inline void do_idle() {
  while (!need_resched()) {
    barrier();
    local_irq_disable();
    if (cpu_idle_force_poll) {
      cpu_idle_poll();
    } else if (need_resched()) {
      local_irq_enable();
    } else {
      default_idle_call();
      if (WARN_ON_ONCE(irqs_disabled()))
        local_irq_enable();
    }
  }
  schedule_idle();
}

struct idle_timer {
  hrtimer timer;
  int done;
};

hrtimer_restart idle_inject_timer_fn(hrtimer *timer) {
  auto *it = container_of(timer, idle_timer, timer);
  __atomic_store_n(&it->done, 1, __ATOMIC_RELAXED);
  set_tsk_need_resched(current);
  return HRTIMER_NORESTART;
}

}  // namespace

// A real-time kernel thread bound to the processor acts as the idle task for
// duration_ms: it runs the idle loop until its timer has fired.
void play_idle(unsigned long duration_ms) {
  task_struct *p = current;
  // (One processor: a thread can never run on more than one.)
  WARN_ON_ONCE(p->policy != SCHED_FIFO);
  WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
  WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
  WARN_ON_ONCE(!duration_ms);

  p->flags |= PF_IDLE;
  idle_timer it;
  it.done = 0;
  hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
  it.timer.function = idle_inject_timer_fn;
  hrtimer_start(&it.timer, ms_to_ktime(duration_ms), HRTIMER_MODE_REL_PINNED);
  while (!__atomic_load_n(&it.done, __ATOMIC_RELAXED))
    do_idle();
  p->flags &= ~PF_IDLE;
}

extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];

bool cpu_in_idle(unsigned long pc) {
  return pc >= reinterpret_cast<unsigned long>(__cpuidle_text_start) &&
         pc < reinterpret_cast<unsigned long>(__cpuidle_text_end);
}

void cpu_idle_poll_ctrl(bool enable) {
  if (enable) {
    cpu_idle_force_poll++;
  } else {
    cpu_idle_force_poll--;
    WARN_ON_ONCE(cpu_idle_force_poll < 0);
  }
}

__noreturn void cpu_startup_entry(int) {
  for (;;)
    do_idle();
}

const sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
};

}  // namespace zavik

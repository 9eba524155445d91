// Softirqs and tasklets: ten numbered vectors run, lowest first, with
// interrupts enabled at the end of a hardware interrupt, when bottom halves
// are re-enabled, and in "ksoftirqd/0" when they keep coming back. Also the
// hard-interrupt nesting count (irq_enter, irq_exit).
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/smpboot.h>
#include <zavik/tick.h>

#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#include <zavik/irq_nesting.h>
#endif

#include "softirq_run.h"

namespace zavik {

namespace {

using softirq_detail::nesting;
using softirq_detail::nesting_add;
using softirq_detail::nesting_sub;
using softirq_detail::nested_in_interrupt;
using softirq_detail::wakeup_softirqd;
#if !defined(ZAVIK_TARGET)
inline bool running_idle_task() { return is_idle_task(current); }
#endif
inline bool nested_in_irq() { return nesting() & HARDIRQ_MASK; }

}  // namespace

irq_cpustat_t irq_stat;
task_struct *ksoftirqd;

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",     "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
                                                  "IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};

namespace {

constexpr const char *kSoftirq = "kernel/softirq";
#if !defined(ZAVIK_TARGET)
// Softirqs that interrupt exit never leaves to the thread: tasklet latency
// matters to drivers (irq_nesting.h on the board).
constexpr unsigned int SOFTIRQ_NOW_MASK = (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ);
#endif

struct tasklet_head {
  tasklet_struct *head;
  tasklet_struct **tail;
};
tasklet_head tasklet_vec;
tasklet_head tasklet_hi_vec;

}  // namespace

softirq_action softirq_vec[NR_SOFTIRQS];

void softirq_detail::wakeup_softirqd() {
  task_struct *tsk = ksoftirqd;
  if (tsk && !task_is_running(tsk)) {
#if defined(ZAVIK_TARGET)
    (void)try_to_wake_up(tsk, TASK_NORMAL, 0);  // wake_up_process, without its frame
#else
    wake_up_process(tsk);
#endif
  }
}

namespace {

// Work that is not urgent is left to the thread while it is runnable.
#if defined(ZAVIK_TARGET)
// The exit's test, inline in irq_nesting.h.
bool ksoftirqd_running(unsigned int pending) { return ksoftirqd_takes(pending); }
#else
bool ksoftirqd_running(unsigned int pending) {
  task_struct *tsk = ksoftirqd;
  if (pending & SOFTIRQ_NOW_MASK)
    return false;
  return tsk && task_is_running(tsk);
}
#endif

#if !defined(ZAVIK_TARGET)
// The outermost interrupt's exit (inline in irq_nesting.h on the board).
void invoke_softirq() {
  if (ksoftirqd_running(local_softirq_pending()))
    return;
  if (!force_irqthreads)
    __do_softirq();  // on the interrupt stack
  else
    wakeup_softirqd();
}
#endif

// The tasklet vectors' handlers run from the softirq loop, which calls them
// with interrupts enabled: their masked sections disable and enable, with
// no state to save.

// Atomically clears a tasklet's queued mark and says whether it was set:
// interrupts masked around the read-modify-write, in place.
__always_inline bool tasklet_clear_sched(tasklet_struct *t) {
  local_irq_disable();
  const unsigned long state = t->state;
  t->state = state & ~(1ul << TASKLET_STATE_SCHED);
  local_irq_enable();
  return state & (1ul << TASKLET_STATE_SCHED);
}

__always_inline void tasklet_action_common(tasklet_head *tl_head, unsigned int softirq_nr) {
  local_irq_disable();
  tasklet_struct *list = tl_head->head;
  tl_head->head = nullptr;
  tl_head->tail = &tl_head->head;
  local_irq_enable();
  while (list) {
    tasklet_struct *t = list;
    list = list->next;
    if (!atomic_read(&t->count)) {
      // A queued tasklet is always marked.
      if (!tasklet_clear_sched(t))
        BUG();
      t->func(t->data);
      continue;
    }
    // Disabled: back on the queue, retried on the next pass.
    local_irq_disable();
    t->next = nullptr;
    *tl_head->tail = t;
    tl_head->tail = &t->next;
    __raise_softirq_irqoff(softirq_nr);
    local_irq_enable();
  }
}

void tasklet_action(softirq_action *) { tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action *) { tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ); }

// Appends t to the queue and raises its vector (raise_softirq_irqoff's steps
// inline). Interrupts masked.
__always_inline void tasklet_enqueue(tasklet_struct *t, tasklet_head *head, unsigned int softirq_nr) {
  t->next = nullptr;
  *head->tail = t;
  head->tail = &t->next;
  __raise_softirq_irqoff(softirq_nr);
  // Outside interrupt context nothing else would notice the bit soon.
  if (!nested_in_interrupt())
    wakeup_softirqd();
}

void __tasklet_schedule_common(tasklet_struct *t, tasklet_head *head, unsigned int softirq_nr) {
  irq_save_guard irqs;
  tasklet_enqueue(t, head, softirq_nr);
}

// tasklet_schedule's atomic test-and-set of the queued mark and, when it
// was clear, the queueing, under one masking.
__always_inline void tasklet_schedule_unless_queued(tasklet_struct *t, tasklet_head *head, unsigned int softirq_nr) {
  irq_save_guard irqs;
  const unsigned long state = t->state;
  if (state & (1ul << TASKLET_STATE_SCHED))
    return;
  t->state = state | (1ul << TASKLET_STATE_SCHED);
  tasklet_enqueue(t, head, softirq_nr);
}

int ksoftirqd_should_run(unsigned int) { return local_softirq_pending() != 0; }

void run_ksoftirqd(unsigned int) {
  local_irq_disable();
  if (local_softirq_pending()) {
    __do_softirq();
    local_irq_enable();
    // The thread runs with a zero preemption count: the rescheduling
    // point's own test is this one.
    if (need_resched())
      _cond_resched();
    return;
  }
  local_irq_enable();
}

smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .thread_comm = "ksoftirqd/%u",
};

}  // namespace

// ---- Context counting ----------------------------------------------------------------

namespace {
__always_inline void bh_enable_no_softirqs(unsigned int cnt) {
  if (unlikely(!irqs_disabled()))
    softirq_detail::warn_bh_enable_irqs_on();
  nesting_sub(cnt);
}

// Inline in irq_enter, once an interrupt that ends an idle wait.
__always_inline void local_bh_enable_no_softirqs() {
  WARN_ON_ONCE_AT(kSoftirq, 158, nested_in_irq());
  bh_enable_no_softirqs(SOFTIRQ_DISABLE_OFFSET);
}
}  // namespace

#if defined(ZAVIK_TARGET)
void irq_enter() { irq_enter_inline(); }

void irq_exit() { irq_exit_inline(); }

void irq_exit_softirqs_threaded() { wakeup_softirqd(); }
#else
void irq_enter() {
  if (running_idle_task() && !nested_in_interrupt()) {
    // The tick may have been stopped while idle; restart its bookkeeping
    // without running softirqs here.
    local_bh_disable();
    tick_irq_enter();
    local_bh_enable_no_softirqs();
  }
  nesting_add(HARDIRQ_OFFSET);
}

void irq_exit() {
  local_irq_disable();
  nesting_sub(HARDIRQ_OFFSET);
  if (!nested_in_interrupt() && local_softirq_pending())
    invoke_softirq();
}
#endif

#if !defined(ZAVIK_TARGET)
void local_bh_disable() { nesting_add(SOFTIRQ_DISABLE_OFFSET); }
#endif

void __local_bh_enable(unsigned int cnt) { bh_enable_no_softirqs(cnt); }

void _local_bh_enable() { local_bh_enable_no_softirqs(); }

void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
  WARN_ON_ONCE_AT(kSoftirq, 165, nested_in_irq() || irqs_disabled());
  // Keep preemption counted while the softirqs run.
  nesting_sub(cnt - 1);
  if (unlikely(!nested_in_interrupt() && local_softirq_pending()))
    do_softirq();
  nesting_sub(1);
}

// The outermost enable found softirqs pending: runs them as
// __local_bh_enable_ip does, with preemption counted meanwhile.
void local_bh_run_pending() {
  nesting_add(1);
  do_softirq();
  nesting_sub(1);
}

#if !defined(ZAVIK_TARGET)
void local_bh_enable() {
  __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}
#endif

// ---- Softirqs ---------------------------------------------------------------------------

void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned int nr) {
  __raise_softirq_irqoff(nr);
  // Outside interrupt context nothing else would notice the bit soon.
  if (!nested_in_interrupt())
    wakeup_softirqd();
}

void raise_softirq(unsigned int nr) {
  irq_save_guard irqs;
  raise_softirq_irqoff(nr);
}

void do_softirq() {
  if (nested_in_interrupt())
    return;
  irq_save_guard irqs;
  unsigned int pending = local_softirq_pending();
  if (pending && !ksoftirqd_running(pending))
    __do_softirq();
}

// A handler that left the nesting count changed: report it and restore the
// count. Out of line, so the vector loop keeps its registers.
noinline __attribute__((cold)) void softirq_detail::softirq_count_changed(softirq_action *h, u32 prev_count,
                                                                          u32 now) {
  const unsigned int vec_nr = static_cast<unsigned int>(h - softirq_vec);
  printk(KERN_ERR "softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", vec_nr,
         softirq_to_name[vec_nr], reinterpret_cast<void *>(h->action), prev_count, now);
  if (now > prev_count)
    nesting_sub(now - prev_count);
  else
    nesting_add(prev_count - now);
}

noinline __attribute__((cold)) void softirq_detail::warn_bh_enable_irqs_on() {
  WARN_ON_ONCE_AT(kSoftirq, 144, true);
}

noinline __attribute__((cold)) void softirq_detail::warn_softirq_end_nested() {
  WARN_ON_ONCE_AT(kSoftirq, 315, true);
}

void __do_softirq() { softirq_run(); }

void softirq_init() {
  tasklet_vec.head = nullptr;
  tasklet_vec.tail = &tasklet_vec.head;
  tasklet_hi_vec.head = nullptr;
  tasklet_hi_vec.tail = &tasklet_hi_vec.head;
  open_softirq(TASKLET_SOFTIRQ, tasklet_action);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

int spawn_ksoftirqd() {
  cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr);
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}
early_initcall(spawn_ksoftirqd);

// ---- Tasklets ------------------------------------------------------------------------------

void __tasklet_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }
void tasklet_schedule_once(tasklet_struct *t) { tasklet_schedule_unless_queued(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_schedule_once(tasklet_struct *t) {
  tasklet_schedule_unless_queued(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}

void tasklet_kill(tasklet_struct *t) {
  if (in_interrupt())
    printk(KERN_NOTICE "softirq: Attempt to kill tasklet from interrupt\n");
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do {
      yield();
    } while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// ---- Timers run as tasklets ------------------------------------------------------------

namespace {

// The timer expired: run the user's function from the HI tasklet.
hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer *timer) {
  tasklet_hi_schedule(&container_of(timer, tasklet_hrtimer, timer)->tasklet);
  return HRTIMER_NORESTART;
}

// In the tasklet: the user's function, and its restart at the stored expiry.
void __tasklet_hrtimer_trampoline(unsigned long data) {
  auto *ttimer = reinterpret_cast<tasklet_hrtimer *>(data);
  if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
    hrtimer_start_expires(&ttimer->timer, HRTIMER_MODE_ABS);
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), clockid_t which_clock,
                          hrtimer_mode mode) {
  hrtimer_init(&ttimer->timer, which_clock, mode);
  ttimer->timer.function = __hrtimer_tasklet_trampoline;
  tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
  ttimer->function = function;
}

}  // namespace zavik

// Host halves for the interrupt core's tests: a scheduler whose kernel
// threads the test runs by hand, completions, the tick hooks and the
// processor's interrupt counters.
#include "irq_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <host/services.h>
#include <zavik/completion.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/smpboot.h>
#include <zavik/syscore_ops.h>
#include <zavik/task_work.h>

namespace zavik {

namespace irq_host {
int kthread_create_error;
int resched_cpu_calls;
int tick_irq_enter_calls;
int dump_stack_calls;
int completion_waits;
int hrtimer_starts;
ktime_t hrtimer_last_start;
u64 hrtimer_last_slack;
int hrtimer_last_mode;
}  // namespace irq_host

namespace {

constexpr size_t kMaxThreads = 64;
irq_host::thread threads[kMaxThreads];
size_t nthreads;
irq_host::thread *running_thread;  // set while run_thread_once runs it
bool stop_requested;

// The test's own task: the one that runs unless a thread is run by hand.
irq_host::thread main_thread;

irq_host::thread *init_thread(irq_host::thread *t, const char *name) {
  memset(static_cast<void *>(t), 0, sizeof(*t));
  t->task.stack = &t->info;
  t->info.task = &t->task;
  atomic_set(&t->task.usage, 1);
  snprintf(t->name, sizeof(t->name), "%s", name);
  snprintf(t->task.comm, sizeof(t->task.comm), "%s", name);
  return t;
}

irq_host::thread *alloc_thread(const char *name) {
  if (nthreads == kMaxThreads) {
    fprintf(stderr, "too many host threads\n");
    abort();
  }
  irq_host::thread *t = init_thread(&threads[nthreads++], name);
  t->task.state = TASK_INTERRUPTIBLE;  // created stopped
  return t;
}

}  // namespace

irq_host::thread *irq_host::thread_of(task_struct *t) {
  auto *th = reinterpret_cast<thread *>(t);
  return th >= threads && th < threads + kMaxThreads ? th : nullptr;
}
irq_host::thread *irq_host::created_thread(size_t i) { return i < nthreads ? &threads[i] : nullptr; }
size_t irq_host::threads_created() { return nthreads; }

task_struct *irq_host::make_task(const char *name) { return &alloc_thread(name)->task; }
void irq_host::set_task_running(task_struct *t, bool running) {
  t->state = running ? TASK_RUNNING : TASK_INTERRUPTIBLE;
}

int irq_host::run_thread_once(task_struct *task) {
  thread *t = thread_of(task);
  thread *saved = running_thread;
  void (*saved_hook)() = host::schedule_hook;
  running_thread = t;
  stop_requested = false;
  // The thread found nothing more to do and sleeps: ask it to stop, which
  // wakes it and ends its loop.
  host::schedule_hook = [] { stop_requested = true; };
  int ret = t->fn(t->data);
  host::schedule_hook = saved_hook;
  running_thread = saved;
  stop_requested = false;
  return ret;
}

void irq_host::reset() {
  nthreads = 0;
  kthread_create_error = 0;
  resched_cpu_calls = 0;
  tick_irq_enter_calls = 0;
  dump_stack_calls = 0;
  completion_waits = 0;
  init_thread(&main_thread, "host-test");
}

// ---- Tasks and threads -------------------------------------------------------------

task_struct *get_current() {
  if (running_thread)
    return &running_thread->task;
  if (!main_thread.task.stack)
    init_thread(&main_thread, "host-test");
  return &main_thread.task;
}

thread_info *current_thread_info() { return static_cast<thread_info *>(get_current()->stack); }

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int, const char *namefmt, ...) {
  if (irq_host::kthread_create_error)
    return ERR_PTR<task_struct>(irq_host::kthread_create_error);
  char name[32];
  va_list args;
  va_start(args, namefmt);
  vsnprintf(name, sizeof(name), namefmt, args);
  va_end(args);
  irq_host::thread *t = alloc_thread(name);
  t->fn = threadfn;
  t->data = data;
  return &t->task;
}

bool kthread_should_stop() { return running_thread && stop_requested; }

int kthread_stop(task_struct *k) {
  irq_host::thread_of(k)->stopped = true;
  return 0;
}

void *kthread_data(task_struct *k) { return irq_host::thread_of(k)->data; }

int wake_up_process(task_struct *p) {
  irq_host::thread *t = irq_host::thread_of(p);
  if (!t)
    return 0;
  t->wakeups++;
  bool was = p->state == TASK_RUNNING;
  p->state = TASK_RUNNING;
  return !was;
}

void resched_cpu(int) { irq_host::resched_cpu_calls++; }
void yield() {}
void __put_task_struct(task_struct *) {}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param) {
  irq_host::thread *t = irq_host::thread_of(p);
  t->policy = policy;
  t->priority = param->sched_priority;
  return 0;
}

int task_work_add(task_struct *, callback_head *, bool) { return 0; }
callback_head *task_work_cancel(task_struct *, void (*)(callback_head *)) { return nullptr; }

namespace {
// The service thread's loop: its body while the condition holds, else sleep.
int smpboot_thread_fn(void *data) {
  auto *ht = static_cast<smp_hotplug_thread *>(data);
  while (!kthread_should_stop()) {
    if (ht->thread_should_run(0))
      ht->thread_fn(0);
    else
      schedule();
  }
  return 0;
}
}  // namespace

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread) {
  char name[32];
  snprintf(name, sizeof(name), plug_thread->thread_comm, 0u);
  irq_host::thread *t = alloc_thread(name);
  t->fn = smpboot_thread_fn;
  t->data = plug_thread;
  *plug_thread->store = &t->task;
  return 0;
}

// ---- Completions ---------------------------------------------------------------------

void complete(completion *x) { x->done++; }
void complete_all(completion *x) { x->done = ~0u; }
void wait_for_completion(completion *x) {
  irq_host::completion_waits++;
  while (!x->done) {
    if (!host::schedule_hook) {
      fprintf(stderr, "wait_for_completion with no schedule_hook: nothing would complete it\n");
      abort();
    }
    host::schedule_hook();
  }
  if (x->done != ~0u)
    x->done--;
}

// ---- Processor, tick and other services -------------------------------------------------

void tick_irq_enter() { irq_host::tick_irq_enter_calls++; }

// High-resolution timers: a start only records where and with which slack.
void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) {
  memset(static_cast<void *>(timer), 0, sizeof(*timer));
}
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode) {
  irq_host::hrtimer_starts++;
  irq_host::hrtimer_last_start = tim;
  irq_host::hrtimer_last_slack = delta_ns;
  irq_host::hrtimer_last_mode = mode;
  timer->node.expires = ktime_add_safe(tim, static_cast<ktime_t>(delta_ns));
  timer->_softexpires = tim;
}
int hrtimer_cancel(hrtimer *) { return 0; }

// The processor side of interrupts (arch/mips/kernel/irq.cpp, which needs
// the processor's thread layout): the same few lines.
u32 irq_err_count;
void spurious_interrupt() { __atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED); }
void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }
int arch_show_interrupts(seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
  return 0;
}
void add_interrupt_randomness(int, int) {}
void dump_stack() { irq_host::dump_stack_calls++; }
void msleep(unsigned int) {}
void async_synchronize_full() {}
void register_syscore_ops(syscore_ops *) {}
// Weak: a test that counts its allocations frees them itself.
__weak void *devm_kzalloc(device *, size_t size, gfp_t) { return calloc(1, size); }

}  // namespace zavik

namespace zavik {
// Start-up's late timer hook (init/main.cpp, not in the host library).
void (*late_time_init_hook)();
}  // namespace zavik

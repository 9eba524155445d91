// Self-tests of kernel threads on the processor: creation through kthreadd,
// stopping, parking, per-CPU threads and kthread workers. Start-up has not
// made kthreadd yet at the early stage, so the tests start it, and run their
// body in a driver thread; the boot context (the idle task) lets the
// threads run by calling schedule until the driver is done. The scheduler
// clock stands still this early, so a thread gives the processor to another
// by sleeping, never by yielding.
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/smpboot.h>
#include <zavik/string.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

__aligned(THREAD_SIZE) thread_union daemon_stack;
task_struct daemon_task;
__aligned(THREAD_SIZE) thread_union driver_stack;
task_struct driver_task;

struct driver {
  int (*body)();
  int result;
  bool done;
};

int driver_main(void *arg) {
  auto *d = static_cast<driver *>(arg);
  d->result = d->body();
  d->done = true;
  do_task_dead();
}

// Runs body in a thread that may sleep; returns its result.
int run_in_thread(int (*body)()) {
  if (!kthreadd_task) {
    if (kernel_thread_in(&daemon_task, &daemon_stack, kthreadd, nullptr, CLONE_FS | CLONE_FILES) < 0) {
      selftest_fail("cannot start kthreadd");
      return 1;
    }
    kthreadd_task = &daemon_task;
  }
  static driver d;
  d = {body, 1, false};
  if (kernel_thread_in(&driver_task, &driver_stack, driver_main, &d, CLONE_FS | CLONE_FILES) < 0) {
    selftest_fail("cannot start the driver thread");
    return 1;
  }
  while (!(d.done && driver_task.state == TASK_DEAD && !task_curr(&driver_task)))
    schedule();
  // The switches unmask interrupts; early start-up runs with them masked.
  local_irq_disable();
  return d.result;
}

// A thread that counts its runs until it is told to stop, then returns 42.
struct counter {
  int runs;
  bool started;
  completion ran;
};

int counting_thread(void *arg) {
  auto *c = static_cast<counter *>(arg);
  c->started = true;
  while (!kthread_should_stop()) {
    c->runs++;
    complete(&c->ran);
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop())
      schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 42;
}

int create_and_stop() {
  counter c = {};
  init_completion(&c.ran);
  task_struct *t = kthread_create(counting_thread, &c, "kt-count/%d", 7);
  SELFTEST_CHECK(!IS_ERR(t));
  SELFTEST_CHECK(!strcmp(t->comm, "kt-count/7"));
  SELFTEST_CHECK(t->flags & PF_KTHREAD);
  SELFTEST_CHECK_EQ(t->state, TASK_UNINTERRUPTIBLE);
  SELFTEST_CHECK(kthread_data(t) == &c);
  // Created stopped: the function has not run.
  schedule();
  SELFTEST_CHECK(!c.started);
  wake_up_process(t);
  wait_for_completion(&c.ran);
  SELFTEST_CHECK_EQ(c.runs, 1);
  SELFTEST_CHECK_EQ(kthread_stop(t), 42);

  // Never woken: the function never runs and the stop reads -EINTR.
  counter idle = {};
  t = kthread_create(counting_thread, &idle, "a-very-long-kernel-thread-name");
  SELFTEST_CHECK(!IS_ERR(t));
  SELFTEST_CHECK_EQ(strlen(t->comm), 15);
  SELFTEST_CHECK(!strcmp(t->comm, "a-very-long-ker"));
  SELFTEST_CHECK_EQ(kthread_stop(t), -EINTR);
  SELFTEST_CHECK(!idle.started);
  return 0;
}

ZAVIK_SELFTEST(kthread_create_stop, selftest_stage::early) { return run_in_thread(create_and_stop); }

// A per-CPU thread whose callbacks record what the framework did; the body
// signals each run it makes.
struct percpu_log {
  int setup, park, unpark, cleanup, runs, want;
  task_struct *task;
  completion ran;
};
percpu_log plog;

int percpu_should_run(unsigned int) { return plog.want > 0; }
void percpu_fn(unsigned int) {
  plog.want--;
  plog.runs++;
  complete(&plog.ran);
}
void percpu_setup(unsigned int) { plog.setup++; }
void percpu_park(unsigned int) { plog.park++; }
void percpu_unpark(unsigned int) { plog.unpark++; }
void percpu_cleanup(unsigned int, bool) { plog.cleanup++; }

smp_hotplug_thread percpu_test_thread = {
    .store = &plog.task,
    .list = {},
    .thread_should_run = percpu_should_run,
    .thread_fn = percpu_fn,
    .setup = percpu_setup,
    .cleanup = percpu_cleanup,
    .park = percpu_park,
    .unpark = percpu_unpark,
    .thread_comm = "kt-percpu/%u",
};

int percpu_threads() {
  plog = {};
  init_completion(&plog.ran);
  plog.want = 2;
  SELFTEST_CHECK_EQ(smpboot_register_percpu_thread(&percpu_test_thread), 0);
  task_struct *t = plog.task;
  SELFTEST_CHECK(t);
  SELFTEST_CHECK(!strcmp(t->comm, "kt-percpu/0"));
  SELFTEST_CHECK(t->flags & PF_NO_SETAFFINITY);
  // Registration unparks it: set up once, then its body runs while it has work.
  wait_for_completion(&plog.ran);
  wait_for_completion(&plog.ran);
  SELFTEST_CHECK_EQ(plog.setup, 1);
  SELFTEST_CHECK_EQ(plog.runs, 2);

  // Parked: the park callback ran, the thread sleeps parked and an
  // ordinary wake-up does not start its body.
  SELFTEST_CHECK_EQ(smpboot_park_threads(0), 0);
  SELFTEST_CHECK_EQ(plog.park, 1);
  SELFTEST_CHECK_EQ(t->state, TASK_PARKED);
  SELFTEST_CHECK_EQ(kthread_park(t), 0);  // already parked: at once
  plog.want = 1;
  SELFTEST_CHECK_EQ(wake_up_process(t), 0);
  SELFTEST_CHECK_EQ(t->state, TASK_PARKED);
  SELFTEST_CHECK_EQ(plog.runs, 2);

  SELFTEST_CHECK_EQ(smpboot_unpark_threads(0), 0);
  wait_for_completion(&plog.ran);
  SELFTEST_CHECK_EQ(plog.unpark, 1);
  SELFTEST_CHECK_EQ(plog.runs, 3);

  smpboot_unregister_percpu_thread(&percpu_test_thread);
  SELFTEST_CHECK_EQ(plog.cleanup, 1);
  SELFTEST_CHECK(!plog.task);
  return 0;
}

ZAVIK_SELFTEST(kthread_percpu_park, selftest_stage::early) { return run_in_thread(percpu_threads); }

// Kthread workers: items run in order, a queued item is not queued twice,
// flushing and cancelling wait for a running item.
struct item {
  kthread_work work;
  int runs;
  completion *started;  // signalled when the item starts, when set
  completion *gate;     // the item waits here when set
  int order;
};
int next_order;

void item_fn(kthread_work *work) {
  item *it = container_of(work, item, work);
  if (it->started)
    complete(it->started);
  if (it->gate)
    wait_for_completion(it->gate);
  it->runs++;
  it->order = ++next_order;
}

int workers() {
  kthread_worker *w = kthread_create_worker(0, "kt-worker");
  SELFTEST_CHECK(!IS_ERR(w));
  SELFTEST_CHECK(!strcmp(w->task->comm, "kt-worker"));
  next_order = 0;
  item a = {}, b = {};
  kthread_init_work(&a.work, item_fn);
  kthread_init_work(&b.work, item_fn);
  SELFTEST_CHECK(kthread_queue_work(w, &a.work));
  SELFTEST_CHECK(!kthread_queue_work(w, &a.work));  // still queued
  SELFTEST_CHECK(kthread_queue_work(w, &b.work));
  kthread_flush_worker(w);
  SELFTEST_CHECK_EQ(a.runs, 1);
  SELFTEST_CHECK_EQ(b.runs, 1);
  SELFTEST_CHECK_EQ(a.order, 1);
  SELFTEST_CHECK_EQ(b.order, 2);
  SELFTEST_CHECK(kthread_queue_work(w, &a.work));  // run: may be queued again
  kthread_flush_work(&a.work);
  SELFTEST_CHECK_EQ(a.runs, 2);

  // Cancelling a running item waits until it returns; a queued one is
  // taken off the list and reported pending.
  completion gate, started;
  init_completion(&gate);
  init_completion(&started);
  a.gate = &gate;
  a.started = &started;
  SELFTEST_CHECK(kthread_queue_work(w, &a.work));
  SELFTEST_CHECK(kthread_queue_work(w, &b.work));
  wait_for_completion(&started);
  SELFTEST_CHECK(w->current_work == &a.work);
  SELFTEST_CHECK(kthread_cancel_work_sync(&b.work));
  complete(&gate);  // the worker can finish a once this task sleeps
  SELFTEST_CHECK(!kthread_cancel_work_sync(&a.work));
  SELFTEST_CHECK_EQ(a.runs, 3);
  SELFTEST_CHECK_EQ(b.runs, 1);
  kthread_destroy_worker(w);
  return 0;
}

ZAVIK_SELFTEST(kthread_worker_items, selftest_stage::early) { return run_in_thread(workers); }

// The driver is a kernel thread made by kernel_thread, as process 1 is
// before its exec: it has no kthread record, and waiting must not look for one.
int woken_without_record() {
  SELFTEST_CHECK(current->flags & PF_KTHREAD);
  SELFTEST_CHECK(!is_kthread_should_stop());
  DEFINE_WAIT_FUNC(entry, woken_wake_function);
  entry.flags |= WQ_FLAG_WOKEN;
  SELFTEST_CHECK_EQ(wait_woken(&entry, TASK_INTERRUPTIBLE, 5), 5);
  SELFTEST_CHECK(!(entry.flags & WQ_FLAG_WOKEN));
  SELFTEST_CHECK_EQ(current->state, TASK_RUNNING);
  return 0;
}

ZAVIK_SELFTEST(kthread_wait_woken_unrecorded, selftest_stage::early) { return run_in_thread(woken_without_record); }

}  // namespace

}  // namespace zavik

// Kernel threads: the daemon kthreadd forks each one on request, so every
// kernel thread starts from its clean context; stopping and parking; and
// the kthread worker, a thread that runs queued work items one by one.
#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/cpumask.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

// Turns requests for kernel threads into tasks and controls them afterwards. A requester queues a
// record, wakes kthreadd and sleeps; kthreadd forks kthread_main, which reports the new task back
// and sleeps until it is woken. Stop and park requests are bits in the per-thread record that the
// thread has to poll, and completions in that record tell the requester that it has obeyed.
// Workers build on such threads: a timer moves delayed works to the work list, and the thread runs
// that list from its head.
task_struct *kthreadd_task;

namespace {

// One creation request, allocated by the requester.
struct kthread_create_info {
  int (*threadfn)(void *data);
  void *data;
  int node;
  task_struct *result;  // the new task or an error pointer
  // The requester's on-stack completion. Whichever side exchanges it for
  // NULL first gives the request up; the other side frees it.
  completion *done;
  list_head list;
};

// Per kernel thread, allocated by the thread; the task's set_child_tid
// points here (a kernel thread has no user child-id word).
struct kthread {
  unsigned long flags;
  unsigned int cpu;
  void *data;
  completion parked;
  completion exited;
};

// These are bit positions, not masks: KTHREAD_SHOULD_PARK is 2, so its mask is 1UL << 2, that is
// 4.
enum kthread_bits : unsigned long {
  KTHREAD_IS_PER_CPU = 0,
  KTHREAD_SHOULD_STOP = 1,
  KTHREAD_SHOULD_PARK = 2,
  KTHREAD_IS_PARKED = 3,
};

// The exit signal kthreadd's children carry (o32 SIGCHLD).
constexpr unsigned long KTHREAD_SIGCHLD = 18;
static_assert((CLONE_FS | CLONE_FILES | KTHREAD_SIGCHLD) == 0x612);

LIST_HEAD(kthread_create_list);

// Gives NULL for a thread without a record, or whose record was freed; callers that may meet such
// a thread must check.
kthread *to_kthread(task_struct *k) {
  WARN_ON(!(k->flags & PF_KTHREAD));
  return reinterpret_cast<kthread *>(k->set_child_tid);
}

// Claims the request with interrupts masked, so only one side gets the pointer. Whoever gets it
// must complete it or abandon the request; NULL means the other side was first.
completion *take_done(kthread_create_info *create) {
  irq_save_guard guard;
  completion *done = create->done;
  create->done = nullptr;
  return done;
}

void set_comm(task_struct *tsk, const char *name) {
  irq_save_guard guard;
  strlcpy(tsk->comm, name, sizeof(tsk->comm));
}

// The end of every kernel thread: exit completes the record's exited
// completion (its vfork_done) for kthread_stop, which reads the code.
__noreturn void kthread_exit(int code) { do_exit(code); }

void __kthread_parkme(kthread *self) {
  for (;;) {
    set_current_state(TASK_PARKED);
    if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
      break;
    // Only the pass that sets the bit completes parked. After a stray wake-up the loop comes round
    // with the bit still set and sleeps again without signalling twice.
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
      complete(&self->parked);
    schedule();
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

// The first function of every thread kthreadd forks.
int kthread_main(void *arg) {
  auto *create = static_cast<kthread_create_info *>(arg);
  int (*threadfn)(void *) = create->threadfn;
  void *data = create->data;
  auto *self = static_cast<kthread *>(kzalloc(sizeof(kthread), GFP_KERNEL));
  current->set_child_tid = reinterpret_cast<int __user *>(self);

  completion *done = take_done(create);
  if (!done) {  // the requester was killed and gave the request up
    kfree(create);
    kthread_exit(-EINTR);
  }
  if (!self) {
    create->result = ERR_PTR<task_struct>(-ENOMEM);
    complete(done);
    kthread_exit(-ENOMEM);
  }
  self->data = data;
  init_completion(&self->exited);
  init_completion(&self->parked);
  current->vfork_done = &self->exited;

  // Sleep until the creator (or kthread_stop) wakes us.
  __set_current_state(TASK_UNINTERRUPTIBLE);
  // The sleeping state is already set, so a wake-up between complete() and schedule() is not lost.
  // The result must be stored before complete(), because the requester may free create right after
  // it.
  create->result = current;
  complete(done);
  schedule();

  int ret = -EINTR;
  // A thread stopped before its first wake-up never runs threadfn and exits with -EINTR; one
  // already asked to park does so before threadfn.
  if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
    __kthread_parkme(self);
    ret = threadfn(data);
  }
  kthread_exit(ret);
}

// After a successful fork kthread_main answers the request, so only a failed one is answered here.
// If the fork gives -12, the requester receives the error pointer for -12; if it has given up, the
// request is freed instead.
void create_kthread(kthread_create_info *create) {
  s32 pid = kernel_thread(kthread_main, create, CLONE_FS | CLONE_FILES | KTHREAD_SIGCHLD);
  if (pid >= 0)
    return;
  completion *done = take_done(create);
  if (!done) {
    kfree(create);
    return;
  }
  create->result = ERR_PTR<task_struct>(pid);
  complete(done);
}

task_struct *__kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char *namefmt,
                                      va_list args) {
  completion done;
  init_completion(&done);
  auto *create = static_cast<kthread_create_info *>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
  if (!create)
    return ERR_PTR<task_struct>(-ENOMEM);
  create->threadfn = threadfn;
  create->data = data;
  create->node = node;
  create->result = nullptr;
  create->done = &done;
  {
    irq_save_guard guard;
    list_add_tail(&create->list, &kthread_create_list);
  }
  wake_up_process(kthreadd_task);

  // A killed requester may leave its request on the list with done cleared. kthreadd still forks a
  // thread for it, and kthread_main then finds NULL, frees the request and exits.
  if (unlikely(wait_for_completion_killable(&done))) {
    // Killed: if kthreadd or the thread still holds the request, it frees it.
    if (take_done(create))
      return ERR_PTR<task_struct>(-EINTR);
    // The other side is about to complete: the request stays ours.
    wait_for_completion(&done);
  }
  task_struct *task = create->result;
  if (!IS_ERR(task)) {
    char name[TASK_COMM_LEN];
    vsnprintf(name, sizeof(name), namefmt, args);
    set_comm(task, name);
    // Whatever kthreadd runs with, a new thread starts SCHED_NORMAL at nice 0.
    static const sched_param param = {.sched_priority = 0};
    sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
  }
  kfree(create);
  return task;
}

void __kthread_bind(task_struct *p) {
  // One processor: binding only forbids later affinity changes.
  irq_save_guard guard;
  p->flags |= PF_NO_SETAFFINITY;
}

}  // namespace

int kthreadd(void *) {
  task_struct *tsk = current;
  set_comm(tsk, "kthreadd");
  // Its children inherit ignored signals; an ignored SIGCHLD also means
  // nobody waits for a kernel thread: it is released as it exits.
  ignore_signals(tsk);
  tsk->flags |= PF_NOFREEZE;
  for (;;) {
    // Set before the list is tested: a requester that queues and wakes in between makes this task
    // runnable, so schedule() does not sleep on a waiting request.
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_create_list))
      schedule();
    __set_current_state(TASK_RUNNING);

    for (;;) {
      kthread_create_info *create;
      {
        irq_save_guard guard;
        if (list_empty(&kthread_create_list))
          break;
        create = list_first_entry(&kthread_create_list, kthread_create_info, list);
        list_del_init(&create->list);
      }
      create_kthread(create);
    }
  }
}

task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
  va_end(args);
  return task;
}

task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt) {
  task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
  if (IS_ERR(p))
    return p;
  kthread_bind(p, cpu);
  kthread *kt = to_kthread(p);
  set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
  kt->cpu = cpu;
  return p;
}

void kthread_bind(task_struct *k, unsigned int) { __kthread_bind(k); }
void kthread_bind_mask(task_struct *k, const cpumask *) { __kthread_bind(k); }

bool kthread_should_stop() { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

// Threads started by kernel_thread (process 1 before its exec, for one) have
// no kthread record and can never be asked to stop.
bool is_kthread_should_stop() {
  if (!(current->flags & PF_KTHREAD))
    return false;
  const kthread *kt = to_kthread(current);
  return kt && test_bit(KTHREAD_SHOULD_STOP, &kt->flags);
}
bool kthread_should_park() { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }
bool kthread_should_stop_or_park() {
  // One load gives both bits from the same moment. The mask is 2 | 4 = 6, so flags of 5
  // (per-processor, should park) leave 4, which is true.
  const unsigned long flags = __atomic_load_n(&to_kthread(current)->flags, __ATOMIC_RELAXED);
  return flags & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK));
}

bool kthread_freezable_should_stop(bool *was_frozen) {
  if (was_frozen)
    *was_frozen = false;
  return kthread_should_stop();
}

void *kthread_data(task_struct *k) { return to_kthread(k)->data; }

void *kthread_probe_data(task_struct *k) {
  // The record may be freed already: a fault reading it gives none.
  kthread *kt = to_kthread(k);
  void *data = nullptr;
  if (!kt || probe_kernel_read(&data, &kt->data, sizeof(data)))
    return nullptr;
  return data;
}

void free_kthread_struct(task_struct *k) {
  kfree(to_kthread(k));
  k->set_child_tid = nullptr;
}

int tsk_fork_get_node(task_struct *) { return -1; }

void kthread_parkme() { __kthread_parkme(to_kthread(current)); }

// The park request is withdrawn before the wake-up, or __kthread_parkme would find it still set
// and sleep again. A thread that has not parked yet is not woken.
void kthread_unpark(task_struct *k) {
  kthread *kt = to_kthread(k);
  clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &kt->flags)) {
    if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags))
      __kthread_bind(k);
    wake_up_state(k, TASK_PARKED);
  }
}

// Returns once the thread has parked, so that thread must notice the request and call
// kthread_parkme, or the caller waits for ever. A thread parking itself only sets the bit here. An
// already parked thread gives 0 at once, an exiting one -ENOSYS.
int kthread_park(task_struct *k) {
  kthread *kt = to_kthread(k);
  if (WARN_ON(k->flags & PF_EXITING))
    return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &kt->flags)) {
    if (k != current) {
      // A park the thread asked for itself completed parked with nobody
      // waiting; that signal must not stand for this park.
      reinit_completion(&kt->parked);
      set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
      wake_up_process(k);
      wait_for_completion(&kt->parked);
    } else {
      set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    }
  }
  return 0;
}

// Waits for the thread to end and returns its exit code, which is -EINTR if threadfn never ran.
// The stop bit is set first, so that a parked or sleeping thread finds it when woken.
int kthread_stop(task_struct *k) {
  get_task_struct(k);
  kthread *kt = to_kthread(k);
  set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
  kthread_unpark(k);
  wake_up_process(k);
  wait_for_completion(&kt->exited);
  int ret = k->exit_code;
  put_task_struct(k);
  return ret;
}

// ---- Kthread workers ------------------------------------------------------------

namespace {

struct kthread_flush_item {
  kthread_work work;
  completion done;
};

void kthread_flush_work_fn(kthread_work *work) {
  complete(&container_of(work, kthread_flush_item, work)->done);
}

void init_flush(kthread_flush_item *fwork) {
  kthread_init_work(&fwork->work, kthread_flush_work_fn);
  init_completion(&fwork->done);
}

// A work is on one list at most, and is refused while a cancel is in progress. The _locked
// functions expect interrupts to be masked.
bool queuing_blocked_locked(kthread_work *work) { return !list_empty(&work->node) || work->canceling; }

// Inserts in front of pos: passing the list head appends, passing the first node puts the work at
// the front. A busy worker is not woken, since it looks at the list again before it sleeps.
void insert_work_locked(kthread_worker *worker, kthread_work *work, list_head *pos) {
  list_add_tail(&work->node, pos);
  work->worker = worker;
  if (!worker->current_work && worker->task)
    wake_up_process(worker->task);
}

void queue_delayed_work_locked(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  timer_list *timer = &dwork->timer;
  kthread_work *work = &dwork->work;
  WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn ||
               timer->data != reinterpret_cast<unsigned long>(dwork));
  if (!delay) {
    insert_work_locked(worker, work, &worker->work_list);
    return;
  }
  WARN_ON_ONCE(!list_empty(&work->node));
  WARN_ON_ONCE(work->worker && work->worker != worker);
  list_add(&work->node, &worker->delayed_work_list);
  work->worker = worker;
  // An absolute tick cut to 32 bits, so it can wrap: 0xfffffff0 plus a delay of 0x20 gives 0x10.
  timer->expires = static_cast<u32>(jiffies + delay);
  add_timer(timer);
}

// With interrupts masked (the flags in *flags); unmasks them while waiting
// for a running timer handler.
bool cancel_work_locked(kthread_work *work, bool is_dwork, unsigned long *flags) {
  if (is_dwork) {
    auto *dwork = container_of(work, kthread_delayed_work, work);
    // While interrupts are unmasked below, the raised count refuses new queuing and makes a timer
    // handler that is already firing leave the work alone.
    work->canceling++;
    local_irq_restore(*flags);
    del_timer_sync(&dwork->timer);
    local_irq_save(*flags);
    work->canceling--;
  }
  if (!list_empty(&work->node)) {
    list_del_init(&work->node);
    return true;
  }
  return false;
}

kthread_worker *create_worker(int cpu, unsigned int flags, const char namefmt[], va_list args) {
  auto *worker = static_cast<kthread_worker *>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
  if (!worker)
    return ERR_PTR<kthread_worker>(-ENOMEM);
  kthread_init_worker(worker);
  char name[TASK_COMM_LEN];
  vsnprintf(name, sizeof(name), namefmt, args);
  task_struct *task = kthread_create_on_node(kthread_worker_fn, worker, -1, "%s", name);
  if (IS_ERR(task)) {
    kfree(worker);
    return ERR_CAST<kthread_worker>(task);
  }
  if (cpu >= 0)
    kthread_bind(task, static_cast<unsigned>(cpu));
  worker->flags = flags;
  // Stored before the wake-up: the thread still sleeps in kthread_main, so kthread_worker_fn will
  // find its own task here.
  worker->task = task;
  wake_up_process(task);
  return worker;
}

// True only if a pending work was removed; one that was merely running is waited for but gives
// false. A work must not cancel itself this way, as it would wait for its own end.
bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork) {
  kthread_worker *worker = work->worker;
  if (!worker)
    return false;
  unsigned long flags;
  local_irq_save(flags);
  WARN_ON_ONCE(work->worker != worker);
  bool ret = cancel_work_locked(work, is_dwork, &flags);
  if (worker->current_work == work) {
    work->canceling++;
    local_irq_restore(flags);
    kthread_flush_work(work);
    local_irq_save(flags);
    work->canceling--;
  }
  local_irq_restore(flags);
  return ret;
}

}  // namespace

// With task zeroed, works queued before the thread starts are only listed; kthread_worker_fn finds
// them once it runs.
void __kthread_init_worker(kthread_worker *worker, const char *, void *) {
  memset(static_cast<void *>(worker), 0, sizeof(*worker));
  INIT_LIST_HEAD(&worker->work_list);
  INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr) {
  auto *worker = static_cast<kthread_worker *>(worker_ptr);
  WARN_ON(worker->task && worker->task != current);
  worker->task = current;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    // Tested ahead of the list, so a stop leaves queued works unrun; kthread_destroy_worker
    // therefore flushes first.
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      irq_save_guard guard;
      worker->task = nullptr;
      return 0;
    }
    kthread_work *work = nullptr;
    {
      irq_save_guard guard;
      if (!list_empty(&worker->work_list)) {
        work = list_first_entry(&worker->work_list, kthread_work, node);
        list_del_init(&work->node);
      }
      // Set in the same masked section as the unlinking, so a flush or cancel finds the work
      // either queued or current, never in between.
      worker->current_work = work;
    }
    if (work) {
      __set_current_state(TASK_RUNNING);
      work->func(work);
    } else {
      schedule();
    }
    _cond_resched();
  }
}

kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker *worker = create_worker(-1, flags, namefmt, args);
  va_end(args);
  return worker;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker *worker = create_worker(cpu, flags, namefmt, args);
  va_end(args);
  return worker;
}

// False if the work is already pending or being cancelled. A running work is off the list and can
// be queued again.
bool kthread_queue_work(kthread_worker *worker, kthread_work *work) {
  irq_save_guard guard;
  if (queuing_blocked_locked(work))
    return false;
  insert_work_locked(worker, work, &worker->work_list);
  return true;
}

// Moves the work from the delayed list to the end of the work list. During a cancel it stays put,
// and the canceller unlinks it.
void kthread_delayed_work_timer_fn(unsigned long data) {
  auto *dwork = reinterpret_cast<kthread_delayed_work *>(data);
  kthread_work *work = &dwork->work;
  kthread_worker *worker = work->worker;
  if (WARN_ON_ONCE(!worker))
    return;
  irq_save_guard guard;
  if (work->canceling)
    return;
  list_del_init(&work->node);
  insert_work_locked(worker, work, &worker->work_list);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  irq_save_guard guard;
  if (queuing_blocked_locked(&dwork->work))
    return false;
  queue_delayed_work_locked(worker, dwork, delay);
  return true;
}

// True if a pending work was given the new delay. False means that it was not pending and is now
// queued, or that a cancel is in progress and nothing was queued.
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  kthread_work *work = &dwork->work;
  unsigned long flags;
  local_irq_save(flags);
  bool ret = false;
  if (!work->worker) {
    queue_delayed_work_locked(worker, dwork, delay);
  } else if (!work->canceling) {
    WARN_ON_ONCE(work->worker != worker);
    ret = cancel_work_locked(work, true, &flags);
    queue_delayed_work_locked(worker, dwork, delay);
  }
  local_irq_restore(flags);
  return ret;
}

void kthread_flush_work(kthread_work *work) {
  kthread_worker *worker = work->worker;
  if (!worker)
    return;
  kthread_flush_item fwork;
  init_flush(&fwork);
  bool noop = false;
  {
    // The flush item goes right behind a queued work: A, work, B becomes A, work, item, B. For a
    // running work it goes to the head and runs next. Otherwise there is nothing to wait for.
    irq_save_guard guard;
    WARN_ON_ONCE(work->worker != worker);
    if (!list_empty(&work->node))
      insert_work_locked(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
      insert_work_locked(worker, &fwork.work, worker->work_list.next);
    else
      noop = true;
  }
  if (!noop)
    wait_for_completion(&fwork.done);
}

void kthread_flush_worker(kthread_worker *worker) {
  kthread_flush_item fwork;
  init_flush(&fwork);
  // Appended at the end, so it runs after the works listed before it; delayed works whose timers
  // are still pending are not waited for.
  kthread_queue_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work *work) { return __kthread_cancel_work_sync(work, false); }
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork) {
  return __kthread_cancel_work_sync(&dwork->work, true);
}

// Delayed works must be cancelled beforehand, since their timers would otherwise use the worker
// after it is freed.
void kthread_destroy_worker(kthread_worker *worker) {
  task_struct *task = worker->task;
  if (WARN_ON(!task))
    return;
  kthread_flush_worker(worker);
  kthread_stop(task);
  WARN_ON(!list_empty(&worker->work_list));
  kfree(worker);
}

}  // namespace zavik

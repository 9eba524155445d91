// Task work: a per-task stack of callbacks, run on the way back to user
// space or at exit. At exit the empty chain is closed with a sentinel so no
// work queued afterwards is silently lost.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/sched.h>
#include <zavik/task_work.h>

namespace zavik {

namespace {

// The head of a chain that takes no more work.
callback_head work_exited;

}  // namespace

int task_work_add(task_struct *task, callback_head *work, bool notify) {
  {
    irq_save_guard guard;
    callback_head *head = task->task_works;
    if (unlikely(head == &work_exited))
      return -ESRCH;
    work->next = head;
    task->task_works = work;
  }
  if (notify)
    set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
  return 0;
}

callback_head *task_work_cancel(task_struct *task, void (*func)(callback_head *)) {
  irq_save_guard guard;
  for (callback_head **pprev = &task->task_works; *pprev && *pprev != &work_exited; pprev = &(*pprev)->next) {
    callback_head *work = *pprev;
    if (work->func == func) {
      *pprev = work->next;
      return work;
    }
  }
  return nullptr;
}

void task_work_run() {
  task_struct *task = current;
  for (;;) {
    callback_head *work;
    {
      irq_save_guard guard;
      work = task->task_works;
      if (work == &work_exited)
        return;
      if (!work && (task->flags & PF_EXITING))
        task->task_works = &work_exited;
      else
        task->task_works = nullptr;
    }
    if (!work)
      return;
    do {
      callback_head *next = work->next;
      work->func(work);
      work = next;
      cond_resched();
    } while (work);
  }
}

}  // namespace zavik

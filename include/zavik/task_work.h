// Task work: callbacks a task runs on its way out (exit or return to user).
#pragma once

namespace zavik {

struct task_struct;

struct callback_head {
  callback_head *next;
  void (*func)(callback_head *head);
};

inline void init_task_work(callback_head *twork, void (*func)(callback_head *)) { twork->func = func; }

// Queues twork on task (most recent first); with notify the task runs it on
// its next return to user space. 0, or -ESRCH once the task has run its
// final task work at exit.
int task_work_add(task_struct *task, callback_head *twork, bool notify);
// Removes the most recently queued work with this function; it, or NULL.
callback_head *task_work_cancel(task_struct *task, void (*func)(callback_head *));
// Runs the current task's queued work until none is left; an exiting task
// closes its chain when it finds it empty.
void task_work_run();

}  // namespace zavik

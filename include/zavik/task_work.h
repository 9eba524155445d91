// Task work: callbacks a task runs on its way out (exit or return to user).
#pragma once

namespace zavik {

struct task_struct;

struct callback_head {
  callback_head *next;
  void (*func)(callback_head *head);
};

inline void init_task_work(callback_head *twork, void (*func)(callback_head *)) { twork->func = func; }

// 0, or a negative error number when the task is already past running them.
int task_work_add(task_struct *task, callback_head *twork, bool notify);
// Removes a pending callback with this function; returns it, or NULL.
callback_head *task_work_cancel(task_struct *task, void (*func)(callback_head *));

}  // namespace zavik

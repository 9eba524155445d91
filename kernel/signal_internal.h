// What the signal code and its neighbours share: the register dump, the
// running thread's user frame, whole-record user copies and the process walk.
// (The process calls they make are declared in sched/task.h.)
#pragma once

#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zavik/capability.h>
#include <zavik/coredump.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/uaccess.h>

namespace zavik {

// The user register frame of the running thread.
inline pt_regs *current_user_frame() {
  return reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(current_thread_info()) + PT_FRAME_OFFSET);
}
inline unsigned long current_user_sp() { return current_user_frame()->regs[29]; }

// Whole-record user copies: 0 or -EFAULT.
inline int get_user_bytes(void *to, const void __user *from, unsigned long n) {
  return access_ok(from, n) && !raw_copy_from_user(to, from, n) ? 0 : -EFAULT;
}
inline int put_user_bytes(void __user *to, const void *from, unsigned long n) {
  return access_ok(to, n) && !raw_copy_to_user(to, from, n) ? 0 : -EFAULT;
}

// Every process (thread-group leader) but the idle task.
template <typename F>
void for_each_process(F fn) {
  task_struct *p;
  list_for_each_entry(p, &init_task.tasks, tasks) {
    if (p == p->group_leader)
      fn(p);
  }
}

}  // namespace zavik

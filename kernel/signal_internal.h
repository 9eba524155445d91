// What the signal code needs of subsystems it does not own: process lookup
// and groups, core dumps and group exit. Their owners define
// them; kernel/unbuilt.cpp stands in until they land.
#pragma once

#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/sched.h>
#include <zavik/uaccess.h>

namespace zavik {

// The thread with this id in the caller's namespace, or NULL.
task_struct *find_task_by_vpid(s32 nr);
// Process group and session ids as the caller sees them (0: none).
s32 task_pgrp_vnr(task_struct *t);
s32 task_session_vnr(task_struct *t);
// Whether the caller's process group has no parent in another group of the session.
bool is_current_pgrp_orphaned();
// Writes the core file of the dying process (and ends its other threads).
void do_coredump(const siginfo *info);
// Wakes the parent's waiters in wait for this child (the child is the key
// their selection is checked against).
void __wake_up_parent(task_struct *p, task_struct *parent);
__noreturn void do_group_exit(int exit_code);
__noreturn void do_exit(long code);
void show_regs(pt_regs *regs);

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

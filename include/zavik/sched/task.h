// Process creation, exit and wait: the calls other subsystems and start-up
// use, the task-list accessors and the services fork and exit call in the
// subsystems that own the records a task holds.
#pragma once

#include <zavik/compiler.h>
#include <zavik/hrtimer.h>
#include <zavik/list.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/types.h>

namespace zavik {

struct completion;
struct sysctl_table;
struct sighand_struct;
struct signal_struct;
struct mm_struct;
struct rusage;
struct siginfo;

// Thread limits: fork_init sizes max_threads from memory within these.
inline constexpr int MIN_THREADS = 20;
inline constexpr int MAX_THREADS = 0x3fffffff;
extern int max_threads;
extern int nr_threads;           // tasks holding a pid (the idle task excluded)
extern unsigned long total_forks;

// Start-up: the task cache and the thread limit; the per-process caches.
void fork_init();
void proc_caches_init();
// Sizes max_threads from memory, at most max_threads_suggested.
void set_max_threads(unsigned int max_threads_suggested);
// The "threads-max" handler: one integer, 1 to MAX_THREADS, else -EINVAL.
int sysctl_max_threads(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// A new task, not yet runnable, or an error pointer. pid: NULL for a new
// pid, &init_struct_pid for an idle task. storage and stack: the caller's
// (kernel_thread_in), or NULL for new ones.
task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user *child_tidptr, ::zavik::pid *pid, int trace, unsigned long tls, int node,
                          task_struct *storage, thread_union *stack);
// The child's pid as the caller sees it, or a negative error.
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls);
unsigned int nr_processes();
using proc_visitor = int (*)(task_struct *p, void *data);
// Visits the descendants of top's group (the child-subreaper setting).
void walk_process_tree(task_struct *top, proc_visitor visitor, void *data);

void free_task(task_struct *tsk);
void __cleanup_sighand(sighand_struct *sighand);
// An unused handler table from the handler-table cache (NULL when memory is short).
sighand_struct *alloc_sighand();
void account_kernel_stack(task_struct *tsk, int account);
void set_task_stack_end_magic(task_struct *tsk);

ZAVIK_ASM_LINKAGE long sys_fork();
ZAVIK_ASM_LINKAGE long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
                                 unsigned long tls, int __user *child_tidptr);
ZAVIK_ASM_LINKAGE long sys_set_tid_address(int __user *tidptr);
ZAVIK_ASM_LINKAGE long sys_personality(unsigned int personality);

// ---- Exit and wait ----------------------------------------------------------

// Exit status word parts.
inline constexpr int EXIT_CODE(int code) { return (code & 0xff) << 8; }

// Wait options (o32 values).
inline constexpr int WNOHANG = 0x00000001;
inline constexpr int WUNTRACED = 0x00000002;
inline constexpr int WSTOPPED = WUNTRACED;
inline constexpr int WEXITED = 0x00000004;
inline constexpr int WCONTINUED = 0x00000008;
inline constexpr int WNOWAIT = 0x01000000;
inline constexpr int __WNOTHREAD = 0x20000000;
inline constexpr int __WALL = 0x40000000;
inline constexpr int __WCLONE = static_cast<int>(0x80000000u);
// waitid selectors.
inline constexpr int P_ALL = 0;
inline constexpr int P_PID = 1;
inline constexpr int P_PGID = 2;

__noreturn void do_exit(long code);
__noreturn void complete_and_exit(completion *comp, long code);
__noreturn void do_group_exit(int exit_code);
void release_task(task_struct *p);
// A thread in its owner's storage that ended without do_exit (test threads
// that stop with do_task_dead): taken off the tables, once.
void release_unexited_task(task_struct *p);
void put_signal_struct(signal_struct *sig);
void __wake_up_parent(task_struct *p, task_struct *parent);
bool is_current_pgrp_orphaned();
bool will_become_orphaned_pgrp(::zavik::pid *pgrp, task_struct *ignored_task);
// pid selector as for wait4; the status stored at stat_addr (a kernel or
// user address). The reaped pid, 0 (WNOHANG) or a negative error.
long kernel_wait4(int upid, int __user *stat_addr, int options, rusage *ru);

ZAVIK_ASM_LINKAGE __noreturn long sys_exit(int error_code);
ZAVIK_ASM_LINKAGE __noreturn long sys_exit_group(int error_code);
ZAVIK_ASM_LINKAGE long sys_wait4(int upid, int __user *stat_addr, int options, void __user *ru);
ZAVIK_ASM_LINKAGE long sys_waitpid(int upid, int __user *stat_addr, int options);
ZAVIK_ASM_LINKAGE long sys_waitid(int which, int upid, void __user *infop, int options, void __user *ru);
ZAVIK_ASM_LINKAGE long sys_getpid();
ZAVIK_ASM_LINKAGE long sys_gettid();
ZAVIK_ASM_LINKAGE long sys_getppid();

// ---- Thread groups ----------------------------------------------------------

inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }
inline task_struct *next_thread(const task_struct *p) {
  return list_entry(p->thread_group.next, task_struct, thread_group);
}
inline int get_nr_threads(const task_struct *p) { return p->signal->nr_threads; }
inline bool signal_group_exit(const signal_struct *sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}
inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }
inline unsigned long task_rlimit(const task_struct *p, int limit) { return p->signal->rlim[limit].rlim_cur; }

// Every thread of a group, starting with t.
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)

// Expiry of the real-time interval timer: SIGALRM for the process.
hrtimer_restart it_real_fn(hrtimer *timer);

// ---- Task-list accessors ------------------------------------------------------

inline ::zavik::pid *task_pid(task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
inline ::zavik::pid *task_tgid(task_struct *task) { return task->group_leader->pids[PIDTYPE_PID].pid; }
inline ::zavik::pid *task_pgrp(task_struct *task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
inline ::zavik::pid *task_session(task_struct *task) { return task->group_leader->pids[PIDTYPE_SID].pid; }
inline int task_pid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, __PIDTYPE_TGID, nullptr); }
// Process group and session ids as the caller sees them (0: none).
s32 task_pgrp_vnr(task_struct *t);
s32 task_session_vnr(task_struct *t);
inline bool pid_alive(const task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
// The namespace the task's children get their pids in (only the initial one).
inline pid_namespace *task_pid_ns_for_children(task_struct *) { return &init_pid_ns; }
// Whether p is the initial process (pid 1).
inline bool is_global_init(const task_struct *p) { return p->tgid == 1; }

// ---- What fork and exit call in the owners of a task's records ----------------

// Credentials: the child's copy (counted in its user's processes), the release.
int copy_creds(task_struct *p, unsigned long clone_flags);
void exit_creds(task_struct *tsk);
// SysV semaphore undo state and shared-memory segments.
int copy_semundo(unsigned long clone_flags, task_struct *tsk);
void exit_sem(task_struct *tsk);
void exit_shm(task_struct *tsk);
// Descriptor tables and file-system context.
int copy_files(unsigned long clone_flags, task_struct *tsk);
int copy_fs(unsigned long clone_flags, task_struct *tsk);
void exit_files(task_struct *tsk);
void exit_fs(task_struct *tsk);
// The namespace proxy.
int copy_namespaces(unsigned long flags, task_struct *tsk);
void exit_task_namespaces(task_struct *tsk);
// Address spaces: <zavik/sched/mm.h>.
// Tracing.
inline constexpr int PTRACE_EVENT_FORK = 1;
inline constexpr int PTRACE_EVENT_VFORK = 2;
inline constexpr int PTRACE_EVENT_CLONE = 3;
inline constexpr int PTRACE_EVENT_VFORK_DONE = 5;
inline constexpr int PTRACE_EVENT_EXIT = 6;
inline constexpr int PTRACE_OPT_SHIFT = 3;  // option bit of an event: 1 << (3 + event)
void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred);
void __ptrace_unlink(task_struct *child);
void exit_ptrace(task_struct *tracer, list_head *dead);
// Terminals.
struct tty_struct;
tty_struct *tty_kref_get(tty_struct *tty);
void tty_kref_put(tty_struct *tty);
void disassociate_ctty(int on_exit);
// Signal file descriptors waiting on a handler table that goes.
void signalfd_cleanup(sighand_struct *sighand);
// The pseudo file system's cached entries of a released task.
void proc_flush_task(task_struct *task);

}  // namespace zavik

// The per-process signal records (the handler table shared by threads and
// the process's signal state), job control, and the signal services: sending,
// forcing, blocking, dequeueing and delivery.
#pragma once

#include <zavik/hrtimer.h>
#include <zavik/mutex.h>
#include <zavik/sched/cputime.h>
#include <zavik/seqlock.h>
#include <zavik/time.h>
#include <zavik/sched.h>
#include <zavik/signal.h>
#include <zavik/wait.h>

namespace zavik {

struct pid;
struct tty_struct;
struct mm_struct;

// The handler table, shared by the threads of a process and by CLONE_SIGHAND
// children. Its lock is masking interrupts (one processor).
struct sighand_struct {
  atomic_t count;
  k_sigaction action[_NSIG];
  wait_queue_head signalfd_wqh;
};

// Resource limits: a soft and a hard 32-bit value each.
inline constexpr int RLIM_NLIMITS = 16;
inline constexpr u32 RLIM_INFINITY = 0x7fffffff;
inline constexpr int RLIMIT_CPU = 0, RLIMIT_FSIZE = 1, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_CORE = 4,
                     RLIMIT_NOFILE = 5, RLIMIT_AS = 6, RLIMIT_RSS = 7, RLIMIT_NPROC = 8, RLIMIT_MEMLOCK = 9,
                     RLIMIT_LOCKS = 10, RLIMIT_SIGPENDING = 11, RLIMIT_MSGQUEUE = 12, RLIMIT_NICE = 13,
                     RLIMIT_RTPRIO = 14, RLIMIT_RTTIME = 15;
struct rlimit {
  u32 rlim_cur;
  u32 rlim_max;
};

// signal_struct.flags.
inline constexpr unsigned SIGNAL_STOP_STOPPED = 0x1;
inline constexpr unsigned SIGNAL_STOP_CONTINUED = 0x2;
inline constexpr unsigned SIGNAL_GROUP_EXIT = 0x4;
inline constexpr unsigned SIGNAL_GROUP_COREDUMP = 0x8;
inline constexpr unsigned SIGNAL_CLD_STOPPED = 0x10;
inline constexpr unsigned SIGNAL_CLD_CONTINUED = 0x20;
inline constexpr unsigned SIGNAL_UNKILLABLE = 0x40;
inline constexpr unsigned SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
inline constexpr unsigned SIGNAL_STOP_MASK = SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED;

// One per process, shared by its threads.
struct signal_struct {
  atomic_t sigcnt;
  atomic_t live;
  int nr_threads;
  list_head thread_head;  // the threads' thread_node links

  wait_queue_head wait_chldexit;
  task_struct *curr_target;  // where the search for a thread to wake starts

  sigpending shared_pending;

  int group_exit_code;
  int notify_count;
  task_struct *group_exit_task;
  int group_stop_count;
  unsigned int flags;

  unsigned is_child_subreaper : 1;
  unsigned has_child_subreaper : 1;

  int next_posix_timer_id;
  hrtimer real_timer;  // the real-time interval timer
  ktime_t it_real_incr;

  pid *leader_pid;
  pid *tty_old_pgrp;
  int leader;  // session leader
  tty_struct *tty;

  u64 utime, stime, cutime, cstime, gtime, cgtime;  // ns
  unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
  unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
  unsigned long inblock, oublock, cinblock, coublock;
  unsigned long maxrss, cmaxrss;
  u64 sum_sched_runtime;

  rlimit rlim[RLIM_NLIMITS];

  bool oom_flag_origin;
  s16 oom_score_adj;
  s16 oom_score_adj_min;
  mm_struct *oom_mm;

  // Held by an exec while it decides the new credentials.
  mutex cred_guard_mutex;
  seqlock_t stats_lock;                // guards the exited threads' totals above
  ::zavik::prev_cputime prev_cputime;  // the process's adjusted times last handed out
  struct thread_group_cputimer cputimer;  // the CPU-time timers' totals

  list_head posix_timers;  // the process's POSIX timers (k_itimer.list)
  // Process-wide CPU-time timers by kind and their earliest expiries (0: none).
  list_head cpu_timers[CPUCLOCK_MAX];
  u64 cpu_expiry_cache[CPUCLOCK_MAX];
  cpu_itimer it[2];  // ITIMER_PROF (CPUCLOCK_PROF) and ITIMER_VIRTUAL (CPUCLOCK_VIRT)
};

// The records of the initial task.
extern sighand_struct init_sighand;
extern signal_struct init_signals;

// Send markers in place of a siginfo.
#define SEND_SIG_NOINFO (reinterpret_cast<::zavik::siginfo *>(0))  // a user process: pid and uid filled in
#define SEND_SIG_PRIV (reinterpret_cast<::zavik::siginfo *>(1))    // the kernel: SI_KERNEL
#define SEND_SIG_FORCED (reinterpret_cast<::zavik::siginfo *>(2))  // kernel-internal: no queue entry
inline bool is_si_special(const siginfo *info) { return reinterpret_cast<unsigned long>(info) <= 2; }
inline bool si_fromuser(const siginfo *info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// Job-control word (task_struct.jobctl).
inline constexpr unsigned long JOBCTL_STOP_SIGMASK = 0x0000ffff;
inline constexpr unsigned long JOBCTL_STOP_DEQUEUED = 0x00010000;
inline constexpr unsigned long JOBCTL_STOP_PENDING = 0x00020000;
inline constexpr unsigned long JOBCTL_STOP_CONSUME = 0x00040000;
inline constexpr unsigned long JOBCTL_TRAP_STOP = 0x00080000;
inline constexpr unsigned long JOBCTL_TRAP_NOTIFY = 0x00100000;
inline constexpr unsigned long JOBCTL_TRAPPING = 0x00200000;
inline constexpr unsigned long JOBCTL_LISTENING = 0x00400000;
inline constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
inline constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

inline constexpr unsigned PF_SIGNALED = 0x00000400;

// Tracing as the tracee's stops see it: the ptrace word's flags and the
// event code of a job-control stop.
inline constexpr unsigned PT_PTRACED = 0x00000001;
inline constexpr unsigned PT_SEIZED = 0x00010000;
inline constexpr int PTRACE_EVENT_STOP = 128;
inline constexpr int JOBCTL_TRAPPING_BIT = 21;

// The user's alternate signal stack (o32 stack_t).
struct stack_t {
  u32 ss_sp;
  u32 ss_size;
  u32 ss_flags;
};
static_assert(sizeof(stack_t) == 12, "user stack_t is three words");

// ---- Sending (0 or a negative error; never sleeps) ------------------------

int send_sig_info(int sig, siginfo *info, task_struct *p);
int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group);
int group_send_sig_info(int sig, siginfo *info, task_struct *p);
// With the target's handler lock held (interrupts masked).
int __group_send_sig_info(int sig, siginfo *info, task_struct *p);
int force_sig(int sig, task_struct *p);
int force_sigsegv(int sig, task_struct *p);
// Marks SIGKILL pending on every other thread of p's process; their number.
int zap_other_threads(task_struct *p);
int kill_pid_info(int sig, siginfo *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp);
int kill_pgrp(pid *pgrp, int sig, int priv);

// ---- Blocking and state ---------------------------------------------------

// Sets or clears the current thread's signal-pending flag.
void recalc_sigpending();
// Sets (never clears) t's flag when something is there for it; whether it did.
bool recalc_sigpending_tsk(task_struct *t);
void recalc_sigpending_and_wake(task_struct *t);
void signal_wake_up_state(task_struct *t, unsigned int state);
inline void signal_wake_up(task_struct *t, bool resume) { signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0); }
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *set);
void __set_current_blocked(const sigset_t *set);
void flush_signals(task_struct *t);
void ignore_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
void flush_sigqueue(sigpending *queue);
bool flush_sigqueue_mask(const sigset_t *mask, sigpending *s);
// Drops the current thread's and process's interval-timer entries.
void flush_itimer_signals();
// A POSIX timer's own queue entry: charged to the caller and held to its
// RLIMIT_SIGPENDING (NULL when refused); freed by sigqueue_free, or by the
// dequeue if it is still queued then. send_sigqueue queues it (0), counts
// an overrun if it is still queued (0), reports an ignored signal (1) or a
// task without handlers (-1).
sigqueue *sigqueue_alloc();
void sigqueue_free(sigqueue *q);
int send_sigqueue(sigqueue *q, task_struct *t, bool group);
void kernel_sigaction(int sig, unsigned long handler);
int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact);
int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp);
int __save_altstack(stack_t __user *uss, unsigned long sp);
int restore_altstack(const stack_t __user *uss);
void signal_setup_done(int failed, ksignal *ksig, int stepping);
int dequeue_signal(task_struct *t, sigset_t *mask, siginfo *info);
// At the return to user space: true with ksig filled when a handler must run.
bool get_signal(ksignal *ksig);
void exit_signals(task_struct *t);
inline bool fatal_signal_pending(task_struct *p) {
  return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}
inline bool sigkill_pending(task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }

// Whether sp lies on t's alternate stack (never while it auto-disarms).
inline bool on_sig_stack(const task_struct *t, unsigned long sp) {
  if (t->sas_ss_flags & SS_AUTODISARM)
    return false;
  return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}
inline int sas_ss_flags(const task_struct *t, unsigned long sp) {
  if (!t->sas_ss_size)
    return SS_DISABLE;
  return on_sig_stack(t, sp) ? SS_ONSTACK : 0;
}

// ---- Job control ----------------------------------------------------------

bool task_set_jobctl_pending(task_struct *t, unsigned long mask);
void task_clear_jobctl_pending(task_struct *t, unsigned long mask);
void task_clear_jobctl_trapping(task_struct *t);
bool do_notify_parent(task_struct *tsk, int sig);
// A seized tracee is to trap and tell its tracer (waking it from a
// listening stop).
void ptrace_trap_notify(task_struct *t);

// ---- Start-up and tunables ------------------------------------------------

void signals_init();
extern int print_fatal_signals;
int setup_print_fatal_signals(char *str);

struct restart_block;
// The restart function of a call that must not be restarted: -EINTR.
long do_no_restart_syscall(restart_block *restart);

// ---- System calls ---------------------------------------------------------

ZAVIK_ASM_LINKAGE long sys_kill(s32 pid, int sig);
ZAVIK_ASM_LINKAGE long sys_tkill(s32 pid, int sig);
ZAVIK_ASM_LINKAGE long sys_tgkill(s32 tgid, s32 pid, int sig);
ZAVIK_ASM_LINKAGE long sys_rt_sigqueueinfo(s32 pid, int sig, siginfo __user *uinfo);
ZAVIK_ASM_LINKAGE long sys_rt_tgsigqueueinfo(s32 tgid, s32 pid, int sig, siginfo __user *uinfo);
ZAVIK_ASM_LINKAGE long sys_rt_sigaction(int sig, const sigaction_t __user *act, sigaction_t __user *oact,
                                        size_t sigsetsize);
ZAVIK_ASM_LINKAGE long sys_rt_sigprocmask(int how, const sigset_t __user *nset, sigset_t __user *oset,
                                          size_t sigsetsize);
ZAVIK_ASM_LINKAGE long sys_sigprocmask(int how, const u32 __user *nset, u32 __user *oset);
ZAVIK_ASM_LINKAGE long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
ZAVIK_ASM_LINKAGE long sys_sigpending(u32 __user *uset);
ZAVIK_ASM_LINKAGE long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo,
                                           const timespec __user *uts, size_t sigsetsize);
ZAVIK_ASM_LINKAGE long sys_rt_sigsuspend(const sigset_t __user *unewset, size_t sigsetsize);
ZAVIK_ASM_LINKAGE long sys_pause();
ZAVIK_ASM_LINKAGE long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss);
ZAVIK_ASM_LINKAGE long sys_restart_syscall();
// The processor layer's calls.
ZAVIK_ASM_LINKAGE long sys_sigaction(int sig, const sigaction_t __user *act, sigaction_t __user *oact);
ZAVIK_ASM_LINKAGE long sys_sigsuspend(const sigset_t __user *mask);
ZAVIK_ASM_LINKAGE long sys_sigreturn();
ZAVIK_ASM_LINKAGE long sys_rt_sigreturn();

// ---- The processor layer's frame code (arch/mips/kernel/signal.cpp) -------

// The o32 frame builders' result: 0 or -EFAULT.
int setup_frame(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set);
int setup_rt_frame(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set);

}  // namespace zavik

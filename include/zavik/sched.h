// Tasks and the scheduler's services: task states and flags, the task record
// (task_struct), and the calls that sleep, wake, yield and switch. The run
// queue and the scheduling classes are private to kernel/sched.
#pragma once

// In the host test build the host C library's scheduling and signal headers
// are pulled in first and their macros dropped, so the kernel's names below
// hold whatever the include order (a later include is then a no-op).
#if defined(ZAVIK_HOST)
#include <sched.h>
#include <signal.h>
#undef SCHED_NORMAL
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#undef SCHED_RESET_ON_FORK
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_UNTRACED
#undef CLONE_SETTLS
#undef CSIGNAL
#undef CLONE_SIGHAND
#undef CLONE_PTRACE
#undef CLONE_VFORK
#undef CLONE_PARENT
#undef CLONE_THREAD
#undef CLONE_NEWNS
#undef CLONE_SYSVSEM
#undef CLONE_PARENT_SETTID
#undef CLONE_CHILD_CLEARTID
#undef CLONE_DETACHED
#undef CLONE_CHILD_SETTID
#undef CLONE_NEWCGROUP
#undef CLONE_NEWUTS
#undef CLONE_NEWIPC
#undef CLONE_NEWUSER
#undef CLONE_NEWPID
#undef CLONE_NEWNET
#undef CLONE_IO
#endif

#if defined(ZAVIK_TARGET)
#include <asm/current.h>
#endif
#include <asm/processor.h>
#include <zavik/atomic.h>
#include <zavik/hrtimer.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/page_frag.h>
#include <zavik/rbtree.h>
#include <zavik/signal.h>
#include <zavik/rcupdate.h>
#include <zavik/sched/cputime.h>
#include <asm/thread_info.h>
#include <zavik/pid.h>
#include <zavik/restart_block.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct mm_struct;
struct vm_area_struct;
struct sched_class;
struct completion;
struct cred;
struct fs_struct;
struct files_struct;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct callback_head;

// Task state word values.
inline constexpr long TASK_RUNNING = 0x0;
inline constexpr long TASK_INTERRUPTIBLE = 0x1;
inline constexpr long TASK_UNINTERRUPTIBLE = 0x2;
inline constexpr long __TASK_STOPPED = 0x4;
inline constexpr long __TASK_TRACED = 0x8;
inline constexpr long EXIT_DEAD = 0x10;
inline constexpr long EXIT_ZOMBIE = 0x20;
inline constexpr long TASK_PARKED = 0x40;
inline constexpr long TASK_DEAD = 0x80;
inline constexpr long TASK_WAKEKILL = 0x100;
inline constexpr long TASK_WAKING = 0x200;
inline constexpr long TASK_NOLOAD = 0x400;
inline constexpr long TASK_NEW = 0x800;
inline constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
inline constexpr long TASK_STOPPED = TASK_WAKEKILL | __TASK_STOPPED;
inline constexpr long TASK_TRACED = TASK_WAKEKILL | __TASK_TRACED;
inline constexpr long TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
inline constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
inline constexpr long TASK_REPORT = 0x7f;

// Exit states (task_struct.exit_state).
inline constexpr int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

// on_rq values.
inline constexpr int TASK_ON_RQ_QUEUED = 1;
inline constexpr int TASK_ON_RQ_MIGRATING = 2;

// Task flags (task_struct.flags).
inline constexpr unsigned PF_IDLE = 0x00000002;
inline constexpr unsigned PF_EXITING = 0x00000004;
inline constexpr unsigned PF_VCPU = 0x00000010;  // runs a virtual processor
inline constexpr unsigned PF_FROZEN = 0x00010000;
inline constexpr unsigned PF_WQ_WORKER = 0x00000020;
inline constexpr unsigned PF_FORKNOEXEC = 0x00000040;
inline constexpr unsigned PF_SUPERPRIV = 0x00000100;
inline constexpr unsigned PF_NPROC_EXCEEDED = 0x00001000;
inline constexpr unsigned PF_USED_ASYNC = 0x00004000;  // made asynchronous calls
inline constexpr unsigned PF_USED_MATH = 0x00002000;
inline constexpr unsigned PF_NOFREEZE = 0x00008000;
inline constexpr unsigned PF_LESS_THROTTLE = 0x00100000;  // writes on behalf of others: throttle less
inline constexpr unsigned PF_KTHREAD = 0x00200000;
inline constexpr unsigned PF_RANDOMIZE = 0x00400000;
inline constexpr unsigned PF_NO_SETAFFINITY = 0x04000000;
inline constexpr unsigned PF_MCE_PROCESS = 0x00000080;  // memory-failure policy of its own
inline constexpr unsigned PF_MCE_EARLY = 0x08000000;    // killed early on a memory failure

// Task bits that only ever get set (task_struct.atomic_flags).
inline constexpr unsigned PFA_NO_NEW_PRIVS = 0;  // exec may grant no privileges

// Scheduling policies.
inline constexpr unsigned SCHED_NORMAL = 0;
inline constexpr unsigned SCHED_FIFO = 1;
inline constexpr unsigned SCHED_RR = 2;
inline constexpr unsigned SCHED_BATCH = 3;
inline constexpr unsigned SCHED_IDLE = 5;
inline constexpr unsigned SCHED_DEADLINE = 6;

// Priorities: 0-99 real-time, 100-139 fair (120 + nice); negative: deadline.
inline constexpr int MAX_USER_RT_PRIO = 100;
inline constexpr int MAX_RT_PRIO = MAX_USER_RT_PRIO;
inline constexpr int MAX_PRIO = MAX_RT_PRIO + 40;
inline constexpr int DEFAULT_PRIO = MAX_RT_PRIO + 20;
inline constexpr int MAX_DL_PRIO = 0;
inline constexpr int MIN_NICE = -20;
inline constexpr int MAX_NICE = 19;
inline constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
inline constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

inline constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;

inline constexpr unsigned TASK_COMM_LEN = 16;

// Fair-class weight of an entity (inv_weight: about 2^32 / weight, 0 when stale).
struct load_weight {
  unsigned long weight;
  u32 inv_weight;
};

struct sched_entity {
  load_weight load;
  rb_node run_node;                // link in the fair queue's tree
  unsigned int on_rq;              // in the fair queue (the running entity counts)
  u64 exec_start;                  // task clock when last started or charged
  u64 sum_exec_runtime;            // total processor time, ns
  u64 vruntime;                    // virtual run time, ns
  u64 prev_sum_exec_runtime;       // sum_exec_runtime when last picked
};

struct sched_rt_entity {
  list_head run_list;
  unsigned long timeout;
  unsigned long watchdog_stamp;
  unsigned int time_slice;
  u16 on_rq;
  u16 on_list;
  sched_rt_entity *back;
};

struct sched_dl_entity {
  ::zavik::rb_node rb_node;
  u64 dl_runtime;
  u64 dl_deadline;
  u64 dl_period;
  u64 dl_bw;
  u64 dl_density;
  s64 runtime;
  u64 deadline;
  unsigned int flags;
  int dl_throttled, dl_boosted, dl_yielded, dl_non_contending;
  hrtimer dl_timer;        // replenishment at the next period
  hrtimer inactive_timer;  // the zero-lag time of a blocked task
};

// The scheduling attributes of sched_setattr (48 bytes in user memory).
struct sched_attr {
  u32 size;
  u32 sched_policy;
  u64 sched_flags;
  s32 sched_nice;
  u32 sched_priority;
  u64 sched_runtime;
  u64 sched_deadline;
  u64 sched_period;
};
inline constexpr unsigned SCHED_ATTR_SIZE_VER0 = 48;
inline constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
inline constexpr u64 SCHED_FLAG_RECLAIM = 0x02;
inline constexpr int SCHED_RESET_ON_FORK = 0x40000000;

// A task's link in a deferred wake-up list (NULL: on none).
struct wake_q_node {
  wake_q_node *next;
};

// One thread. The scheduler owns the fields from state to policy; process
// creation, signals and the other subsystems add theirs.
struct task_struct {
  volatile long state;
  void *stack;          // the kernel stack, thread_info at its base
  atomic_t usage;       // references to the record
  unsigned int flags;   // PF_*
  unsigned int ptrace;

  int on_rq;            // 0, TASK_ON_RQ_QUEUED or TASK_ON_RQ_MIGRATING
  int prio;             // effective priority
  int static_prio;      // 120 + nice
  int normal_prio;      // priority without inheritance
  unsigned int rt_priority;
  const ::zavik::sched_class *sched_class;
  sched_entity se;
  sched_rt_entity rt;
  sched_dl_entity dl;
  unsigned int policy;
  unsigned sched_reset_on_fork : 1;
  unsigned in_iowait : 1;
  unsigned in_execve : 1;  // between the start of an exec and its end

  list_head tasks;
  mm_struct *mm;         // NULL for kernel threads
  mm_struct *active_mm;  // the address space in use (borrowed by kernel threads)
  u64 vmacache_seqnum;              // the space's generation when the cache was filled
  vm_area_struct *vmacache[4];      // recently found areas, slot (address / 4096) mod 4

  int exit_state;
  int exit_code;
  int exit_signal;    // sent to the parent at exit; -1 for a thread that is not a leader
  int pdeath_signal;  // sent to this task when its parent dies
  unsigned int personality;
  bool caller_storage;  // made by kernel_thread_in: record and stack are the caller's
  s32 pid;
  s32 tgid;
  unsigned long stack_canary;
  page_frag task_frag;  // the page that sleeping senders copy small pieces into
  task_struct *real_parent;
  task_struct *parent;
  list_head children;
  list_head sibling;
  task_struct *group_leader;
  list_head ptraced;       // the tasks it traces
  list_head ptrace_entry;  // its link in its tracer's list
  pid_link pids[PIDTYPE_MAX];
  list_head thread_group;  // ring of the threads of one group
  completion *vfork_done;  // completed at exit or exec (the vfork parent waits)
  int __user *set_child_tid;
  int __user *clear_child_tid;
  u64 utime, stime, gtime;  // processor time, ns
  unsigned long nvcsw;   // voluntary context switches
  unsigned long nivcsw;  // involuntary context switches
  u64 start_time;        // monotonic ns at creation
  u64 real_start_time;   // boot-time ns at creation
  const ::zavik::cred *ptracer_cred;
  const ::zavik::cred *real_cred;  // objective credentials
  const ::zavik::cred *cred;       // subjective credentials
  char comm[TASK_COMM_LEN];
  fs_struct *fs;
  files_struct *files;
  struct walk_state *walk;  // the innermost path walk in progress
  ::zavik::nsproxy *nsproxy;
  // Signals (kernel/signal.cpp).
  sigpending pending;                 // signals sent to this thread
  sigset_t blocked;
  sigset_t real_blocked;              // blocked before rt_sigtimedwait unblocked its set
  sigset_t saved_sigmask;             // restored after the handler of a mask-changing wait
  ::zavik::signal_struct *signal;     // the process's signal state
  ::zavik::sighand_struct *sighand;   // the handler table
  list_head thread_node;              // link in signal->thread_head
  unsigned long sas_ss_sp;            // the alternate signal stack
  size_t sas_ss_size;
  unsigned int sas_ss_flags;
  unsigned long jobctl;               // JOBCTL_*
  ::zavik::siginfo *last_siginfo;     // the information of the tracing stop it is in
  u32 parent_exec_id;                 // the parent's self_exec_id at fork
  u32 self_exec_id;                   // counts this thread's program executions
  ::zavik::restart_block restart_block;  // how restart_syscall resumes an interrupted call
  callback_head *task_works;
  rcu_head rcu;  // the record's release after a grace period
  unsigned long ptrace_message;
  wake_q_node wake_q;
  task_struct *pi_top_task;  // the top priority-inheritance waiter's task
  struct rt_mutex_waiter *pi_blocked_on;  // the priority-inheritance waiter it blocks on
  rb_root_cached pi_waiters;  // top waiters of the rt_mutexes it owns, by priority
  // Futexes (kernel/futex.cpp): the registered robust list, the PI states
  // owned, one preallocated PI state, the exit state and the mutex held
  // while the futexes are released at exit or exec.
  struct robust_list_head __user *robust_list;
  list_head pi_state_list;
  struct futex_pi_state *pi_state_cache;
  unsigned int futex_state;
  ::zavik::mutex futex_exit_mutex;
  unsigned long min_flt, maj_flt;  // page faults served without and with I/O
  int pagefault_disabled;          // > 0: user faults fail instead of being served
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;
  struct backing_dev_info *backing_dev_info;  // the device a write is throttled on
  struct bio_list *bio_list;        // the submission lists while generic_make_request runs
  struct blk_plug *plug;            // requests batched until the task sleeps or finishes
  struct io_context *io_context;    // I/O priority and request batching state
  struct pipe_info *splice_pipe;               // hidden pipe of sendfile and copy_file_range
  u64 timer_slack_ns, default_timer_slack_ns;
  ::zavik::prev_cputime prev_cputime;  // the adjusted times last handed out
  unsigned long atomic_flags;          // PFA_* bits
  // CPU-time timers on this thread's clocks, by kind and sorted by expiry,
  // and the earliest expiry of each list (0: none) for the tick's check.
  list_head cpu_timers[CPUCLOCK_MAX];
  u64 cpu_expiry_cache[CPUCLOCK_MAX];
  task_struct *oom_reaper_list;        // link on the OOM reaper's list
  struct reclaim_state *reclaim_state; // slab pages freed while this task reclaims
  // SysV IPC (ipc/): the semaphore undo records, and the segments this task created.
  struct sysv_undo_list *sysvsem_undo;
  list_head sysvshm_clist;

  thread_struct thread;  // the processor's saved state, last
};

// Copies the task's name into buf (at most buf_size bytes, NUL-terminated).
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);

// The initial task: the boot context, later the idle task.
extern task_struct init_task;

// The running task: inline on the processor (asm/current.h), a function of
// the test support on the host. Host tests include the standard library's
// headers before this one: they use the name for a member.
#if !defined(ZAVIK_TARGET)
task_struct *get_current();
#endif
#define current (::zavik::get_current())

inline thread_info *task_thread_info(const task_struct *p) { return static_cast<thread_info *>(p->stack); }
inline void set_tsk_thread_flag(task_struct *p, int flag) { set_ti_thread_flag(task_thread_info(p), flag); }
inline void clear_tsk_thread_flag(task_struct *p, int flag) { clear_ti_thread_flag(task_thread_info(p), flag); }
inline bool test_tsk_thread_flag(const task_struct *p, int flag) {
  return test_ti_thread_flag(task_thread_info(p), flag);
}
inline void set_tsk_need_resched(task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(task_struct *p) { clear_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool test_tsk_need_resched(const task_struct *p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool need_resched() { return test_tsk_need_resched(current); }
inline bool task_is_running(const task_struct *p) { return p->state == TASK_RUNNING; }

inline void set_current_state(long state) { current->state = state; }
#define __set_current_state(state_value) (current->state = (state_value))

inline void get_task_struct(task_struct *t) { atomic_inc(&t->usage); }
// Releases the record once the last reference is gone.
void __put_task_struct(task_struct *t);
inline void put_task_struct(task_struct *t) {
  if (atomic_dec_and_test(&t->usage))
    __put_task_struct(t);
}

// First call of a new thread after its first switch-in; completes the switch away from prev.
void schedule_tail(task_struct *prev);

// Sends sig to p as a kernel-generated signal that cannot be blocked or ignored.
int force_sig(int sig, task_struct *p);
// Sends sig to p; priv 1 marks it as sent by the kernel.
int send_sig(int sig, task_struct *p, int priv);
// Stops the current task for its tracer with exit_code; returns once resumed.
void ptrace_notify(int exit_code);

// Runs and removes the current task's queued task-work callbacks.
void task_work_run();

// Whether a signal is pending that a sleep in state may be interrupted by.
bool signal_pending_state(long state, task_struct *p);
inline bool signal_pending(task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }

// ---- Scheduling ------------------------------------------------------------

// Start-up: the run queue, the classes and the idle task (the boot context).
void sched_init();
void sched_init_smp();
extern int scheduler_running;

// Gives up the processor until the current task is woken (or, when its state
// is TASK_RUNNING, until it is picked again).
void schedule();
void schedule_preempt_disabled();
// Gives up the processor when a reschedule is pending; returns whether it did.
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }
// The same from a section holding a lock (none needs dropping here) or with
// bottom halves disabled once (they run before the switch).
int __cond_resched_lock(struct spinlock_t *lock);
int __cond_resched_softirq();
// Sleeps (state set by the caller) until woken or timeout ticks have passed;
// returns the ticks left (0 on expiry). MAX_SCHEDULE_TIMEOUT: no time limit.
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// I/O waits: as schedule and schedule_timeout, counted in the I/O-wait total.
void io_schedule();
long io_schedule_timeout(long timeout);
// Marks the running task as waiting for I/O; the token restores the old mark.
int io_schedule_prepare();
void io_schedule_finish(int token);

// Runs the caller's class's yield, then schedules.
void yield();
ZAVIK_ASM_LINKAGE long sys_sched_yield();
// Gives the rest of the caller's slice to p; -ESRCH with nobody else runnable.
int yield_to(task_struct *p, bool preempt);

// The last call of an exiting task.
__noreturn void do_task_dead();

// Wake-ups: 1 when the task was changed to running, 0 otherwise.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);

// Deferred wake-ups: collect tasks while holding a lock, wake them after.
struct wake_q_head {
  wake_q_node *first;
  wake_q_node **lastp;
};
#define WAKE_Q_TAIL (reinterpret_cast<::zavik::wake_q_node *>(0x01))
inline void wake_q_init(wake_q_head *head) {
  head->first = WAKE_Q_TAIL;
  head->lastp = &head->first;
}
void wake_q_add(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);

// Clone flags (o32 values).
inline constexpr unsigned long CSIGNAL = 0x000000ff;
inline constexpr unsigned long CLONE_VM = 0x00000100;
inline constexpr unsigned long CLONE_FS = 0x00000200;
inline constexpr unsigned long CLONE_FILES = 0x00000400;
inline constexpr unsigned long CLONE_SIGHAND = 0x00000800;
inline constexpr unsigned long CLONE_PTRACE = 0x00002000;
inline constexpr unsigned long CLONE_VFORK = 0x00004000;
inline constexpr unsigned long CLONE_PARENT = 0x00008000;
inline constexpr unsigned long CLONE_THREAD = 0x00010000;
inline constexpr unsigned long CLONE_NEWNS = 0x00020000;
inline constexpr unsigned long CLONE_SYSVSEM = 0x00040000;
inline constexpr unsigned long CLONE_SETTLS = 0x00080000;
inline constexpr unsigned long CLONE_PARENT_SETTID = 0x00100000;
inline constexpr unsigned long CLONE_CHILD_CLEARTID = 0x00200000;
inline constexpr unsigned long CLONE_UNTRACED = 0x00800000;
inline constexpr unsigned long CLONE_CHILD_SETTID = 0x01000000;
inline constexpr unsigned long CLONE_NEWCGROUP = 0x02000000;
inline constexpr unsigned long CLONE_NEWUTS = 0x04000000;
inline constexpr unsigned long CLONE_NEWIPC = 0x08000000;
inline constexpr unsigned long CLONE_NEWUSER = 0x10000000;
inline constexpr unsigned long CLONE_NEWPID = 0x20000000;
inline constexpr unsigned long CLONE_NEWNET = 0x40000000;
inline constexpr unsigned long CLONE_IO = 0x80000000;

// Starts a kernel thread running fn(arg); its pid, or a negative error.
s32 kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// The same in storage the caller provides (and keeps while the thread lives).
s32 kernel_thread_in(task_struct *p, thread_union *stack, int (*fn)(void *), void *arg, unsigned long flags);

// Process creation: the child's scheduling state, and its first wake-up.
[[nodiscard]] int sched_fork(task_struct *p);
void wake_up_new_task(task_struct *p);
// Makes p the idle task of the processor.
void init_idle(task_struct *idle, int cpu);

// The periodic tick, from interrupt context.
void scheduler_tick();
// The slack the current task grants its high-resolution sleeps, in ns (0 for
// real-time and deadline tasks).
u64 current_timer_slack_ns();
// Marks the running task for a reschedule on processor cpu.
void resched_cpu(int cpu);
// The processor time of p in ns, up to date for the running task.
u64 task_sched_runtime(task_struct *p);

void set_user_nice(task_struct *p, long nice);

// Queries.
unsigned long nr_running();
bool single_task_running();
unsigned long long nr_context_switches();
unsigned long nr_iowait();
bool idle_cpu(int cpu);
task_struct *idle_task(int cpu);
bool task_curr(const task_struct *p);
int task_prio(const task_struct *p);

// The idle loop, run by the boot context once start-up is done.
__noreturn void cpu_startup_entry(int state);
void cpu_idle_poll_ctrl(bool enable);
// A real-time kernel thread bound to the processor idles for duration_ms.
void play_idle(unsigned long duration_ms);
bool cpu_in_idle(unsigned long pc);

// Task dumps.
void show_state_filter(unsigned long state_filter);
void sched_show_task(task_struct *p);
void dump_cpu_task(int cpu);

// ---- What the interrupt layer uses of tasks ----------------------------------------

inline constexpr unsigned PF_MEMALLOC = 0x00000800;  // may use memory reserves
inline constexpr unsigned PF_DUMPCORE = 0x00000200;       // dumping core
inline constexpr unsigned PF_KSWAPD = 0x00020000;         // the reclaim thread
inline constexpr unsigned PF_MEMALLOC_NOFS = 0x00040000;  // allocations of this scope lose __GFP_FS
inline constexpr unsigned PF_MEMALLOC_NOIO = 0x00080000;  // ... lose __GFP_IO and __GFP_FS
inline constexpr unsigned PF_SWAPWRITE = 0x00800000;      // may write to congested devices

struct sched_param {
  int sched_priority;
};
// Policy changes: with the caller's permissions checked, or without.
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
int sched_setattr(task_struct *p, const sched_attr *attr);
// The priority-inheritance boost: p runs at least at pi_task's priority
// (none: at its own).
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
// SysRq n: every user thread back to SCHED_NORMAL at nice 0 or better.
void normalize_rt_tasks();
// The scheduling system calls.
ZAVIK_ASM_LINKAGE long sys_nice(int increment);
ZAVIK_ASM_LINKAGE long sys_sched_setscheduler(int pid, int policy, const sched_param __user *param);
ZAVIK_ASM_LINKAGE long sys_sched_setparam(int pid, const sched_param __user *param);
ZAVIK_ASM_LINKAGE long sys_sched_getscheduler(int pid);
ZAVIK_ASM_LINKAGE long sys_sched_getparam(int pid, sched_param __user *param);
ZAVIK_ASM_LINKAGE long sys_sched_setattr(int pid, sched_attr __user *uattr, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_sched_getattr(int pid, sched_attr __user *uattr, unsigned int size, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_sched_get_priority_max(int policy);
ZAVIK_ASM_LINKAGE long sys_sched_get_priority_min(int policy);
ZAVIK_ASM_LINKAGE long sys_sched_rr_get_interval(int pid, s32 __user *interval);
ZAVIK_ASM_LINKAGE long sys_sched_setaffinity(int pid, unsigned int len, const u32 __user *user_mask_ptr);
ZAVIK_ASM_LINKAGE long sys_sched_getaffinity(int pid, unsigned int len, u32 __user *user_mask_ptr);
long sched_setaffinity(int pid, u32 mask);
long sched_getaffinity(int pid, u32 *mask);
// Whether p runs with a real-time or deadline priority (boost included).
inline bool rt_task(const task_struct *p) { return p->prio < 100; }

inline bool is_idle_task(const task_struct *p) { return p->flags & PF_IDLE; }
// The running task's bits of flags set back to those of orig_flags.
inline void current_restore_flags(unsigned int orig_flags, unsigned int flags) {
  current->flags = (current->flags & ~flags) | (orig_flags & flags);
}
inline int task_pid_nr(const task_struct *p) { return p->pid; }

inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
// Whether p may set its nice value to nice (RLIMIT_NICE or CAP_SYS_NICE).
bool can_nice(const task_struct *p, int nice);

inline bool task_no_new_privs(const task_struct *p) { return (p->atomic_flags >> PFA_NO_NEW_PRIVS) & 1; }
inline void task_set_no_new_privs(task_struct *p) { p->atomic_flags |= 1ul << PFA_NO_NEW_PRIVS; }

// Whether addr lies in the scheduler's own functions (the ".sched.text" section).
bool in_sched_functions(unsigned long addr);

}  // namespace zavik

// The signal core on the host: real kernel/signal.cpp over processes made of
// plain task records. The test plays the scheduler: "current" is whichever
// thread it names, wake-ups change the sleeper's state, and a sleep hands
// control to a hook that acts as the other tasks would. Group exit jumps
// back into the test.
#include <setjmp.h>
#include <string.h>

#include <functional>
#include <map>
#include <vector>

#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <gtest/gtest.h>
#include <host/uaccess.h>
#include <zavik/errno.h>
#include <zavik/pid.h>
#include <zavik/restart_block.h>
#include <zavik/sched/signal.h>
#include <zavik/siginfo.h>

#include "../../../kernel/signal_internal.h"

namespace zavik {

task_struct init_task;

namespace {

// A thread: its record and its kernel stack with the thread_info at the
// base. The user register frame sits at its target offset, and the host's
// wider registers run past the target's stack size.
struct thread {
  task_struct t;
  alignas(THREAD_SIZE) unsigned char stack[PT_FRAME_OFFSET + sizeof(pt_regs)];
};

// A process's credentials (every thread of it points at them), with its
// group, session and whether it holds CAP_KILL.
struct ids : cred {
  s32 pgrp = 0, sid = 0;
  bool cap_kill = false;
  ids() : cred() {}
  ids(u32 u, u32 e, u32 s, s32 pg, s32 sd, bool cap) : cred() {
    uid = u;
    euid = e;
    suid = s;
    pgrp = pg;
    sid = sd;
    cap_kill = cap;
  }
};

task_struct *running;
std::map<const task_struct *, ids> identity;
bool pgrp_orphaned;
int exit_code_seen, coredumps;
jmp_buf exit_jump;
std::function<void()> on_schedule;
std::vector<std::pair<task_struct *, long>> sleeps;  // who slept, in which state
restart_block the_restart_block;

}  // namespace

task_struct *get_current() { return running; }
thread_info *current_thread_info() { return task_thread_info(running); }

task_struct *find_task_by_vpid(s32 nr) {
  task_struct *p;
  list_for_each_entry(p, &init_task.tasks, tasks) {
    if (p->pid == nr)
      return p;
  }
  return nullptr;
}
s32 task_pgrp_vnr(task_struct *t) { return identity[t->group_leader].pgrp; }
s32 task_session_vnr(task_struct *t) { return identity[t->group_leader].sid; }
bool is_current_pgrp_orphaned() { return pgrp_orphaned; }
kuid_t current_euid() { return current_cred()->euid; }

// The user records, one per uid, as the credential code keeps them; the
// last reference must come back exactly when a user's count drops to 0.
std::map<u32, user_struct> users;
void free_uid(user_struct *up) {
  if (up)
    atomic_dec(&up->count);
}
bool capable(int cap) { return cap == CAP_KILL && identity[current->group_leader].cap_kill; }
void do_coredump(const siginfo *) { coredumps++; }
void do_group_exit(int code) {
  exit_code_seen = code;
  longjmp(exit_jump, 1);
}
void do_exit(long) { abort(); }
void __wake_up_parent(task_struct *p, task_struct *parent) {
  __wake_up(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}
void show_regs(pt_regs *) {}
void task_work_run() {}
restart_block *current_restart_block() { return &the_restart_block; }
u64 current_timer_slack_ns() { return 50000; }
bool task_curr(const task_struct *p) { return p == running; }

int wake_up_state(task_struct *p, unsigned int state) {
  if (!(p->state & state))
    return 0;
  p->state = TASK_RUNNING;
  return 1;
}

void schedule() {
  sleeps.push_back({current, current->state});
  if (on_schedule)
    on_schedule();
  current->state = TASK_RUNNING;
}

// The timed sleep of rt_sigtimedwait: the hook acts meanwhile; a signal
// that became pending ends the sleep early.
int schedule_hrtimeout_range(ktime_t *, u64, hrtimer_mode) {
  sleeps.push_back({current, current->state});
  if (on_schedule)
    on_schedule();
  current->state = TASK_RUNNING;
  return signal_pending(current) ? -EINTR : 0;
}

// Pid records as the pid code links them: a task's link of each type on
// its record's list.
task_struct *pid_link_task(hlist_node *node, pid_type type) {
  switch (type) {
    case PIDTYPE_PGID: return container_of(node, task_struct, pids[PIDTYPE_PGID].node);
    case PIDTYPE_SID: return container_of(node, task_struct, pids[PIDTYPE_SID].node);
    default: return container_of(node, task_struct, pids[PIDTYPE_PID].node);
  }
}
task_struct *pid_task(pid *p, pid_type type) {
  return p && p->tasks[type].first ? pid_link_task(p->tasks[type].first, type) : nullptr;
}

int trapping_wakes;
void wake_up_bit(void *, int bit) { trapping_wakes += bit == JOBCTL_TRAPPING_BIT; }

u64 hrtimer_forward(hrtimer *, ktime_t, ktime_t) { return 0; }
void hrtimer_start_range_ns(hrtimer *, ktime_t, u64, hrtimer_mode) {}

namespace {

struct process {
  sighand_struct sighand;
  signal_struct signal;
  std::vector<thread *> threads;
  task_struct *leader() { return &threads[0]->t; }
  task_struct *thr(int i) { return &threads[i]->t; }
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool cache_made;
    if (!cache_made) {
      signals_init();
      cache_made = true;
    }
    memset(&init_task, 0, sizeof(init_task));
    INIT_LIST_HEAD(&init_task.tasks);
    identity.clear();
    users.clear();
    pgrp_orphaned = false;
    exit_code_seen = coredumps = 0;
    on_schedule = nullptr;
    sleeps.clear();
    host::user_fault_from(nullptr);
    parent = make_process(100, 1, 1000);
    running = parent->leader();
  }

  void TearDown() override {
    for (process *p : procs) {
      for (thread *th : p->threads) {
        flush_sigqueue(&th->t.pending);
        delete th;
      }
      flush_sigqueue(&p->signal.shared_pending);
      delete p;
    }
    procs.clear();
  }

  // A process of n threads with pids pid, pid + 1, ..., children of parent.
  process *make_process(s32 pid, int n, u32 uid) {
    auto *p = new process();
    procs.push_back(p);
    memset(&p->sighand, 0, sizeof(p->sighand));
    memset(&p->signal, 0, sizeof(p->signal));
    INIT_LIST_HEAD(&p->sighand.signalfd_wqh.head);
    INIT_LIST_HEAD(&p->signal.wait_chldexit.head);
    INIT_LIST_HEAD(&p->signal.thread_head);
    init_sigpending(&p->signal.shared_pending);
    for (auto &r : p->signal.rlim)
      r = {RLIM_INFINITY, RLIM_INFINITY};
    p->signal.nr_threads = n;
    for (int i = 0; i < n; i++) {
      auto *th = new thread();
      memset(&th->t, 0, sizeof(th->t));
      task_struct *t = &th->t;
      t->stack = th->stack;
      task_thread_info(t)->task = t;
      task_thread_info(t)->addr_limit = USER_ADDR_LIMIT;
      t->pid = pid + i;
      t->tgid = pid;
      t->signal = &p->signal;
      t->sighand = &p->sighand;
      t->group_leader = p->threads.empty() ? t : p->leader();
      t->real_parent = t->parent = parent ? parent->leader() : t;
      t->exit_signal = SIGCHLD;
      init_sigpending(&t->pending);
      // Both thread rings, as fork links them.
      if (t == t->group_leader)
        INIT_LIST_HEAD(&t->thread_group);
      else
        list_add_tail(&t->thread_group, &t->group_leader->thread_group);
      list_add_tail(&t->thread_node, &p->signal.thread_head);
      list_add_tail(&t->tasks, &init_task.tasks);
      p->threads.push_back(th);
    }
    p->signal.curr_target = p->leader();
    identity[p->leader()] = {uid, uid, uid, pid, pid, false};
    identity[p->leader()].user = &users[uid];
    for (thread *th : p->threads)
      th->t.cred = th->t.real_cred = &identity[p->leader()];
    return p;
  }

  // get_signal as thread t would run it on its way to user space; -1 when
  // it ended the process (the exit code is in exit_code_seen).
  int deliver(task_struct *t, ksignal *ksig) {
    running = t;
    if (setjmp(exit_jump))
      return -1;
    return get_signal(ksig) ? ksig->sig : 0;
  }

  static siginfo rt_info(int sig, int code, int value) {
    siginfo info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.si_pid = 4242;
    info.si_value.sival_int = value;
    return info;
  }

  static k_sigaction handler_action(unsigned long handler, u32 flags = 0) {
    k_sigaction ka = {};
    ka.sa.sa_handler = handler;
    ka.sa.sa_flags = flags;
    return ka;
  }

  void set_action(process *p, int sig, k_sigaction ka) {
    task_struct *saved = running;
    running = p->leader();
    ASSERT_EQ(do_sigaction(sig, &ka, nullptr), 0);
    running = saved;
  }

  bool pending_in(sigpending *q, int sig) { return sigismember(&q->signal, sig); }

  std::vector<process *> procs;
  process *parent = nullptr;
};

constexpr unsigned long HANDLER = 0x00400100;

// A 32-bit word of a record in user memory, where it is big-endian.
u32 user_word(const void *rec, int offset) {
  const unsigned char *b = static_cast<const unsigned char *>(rec) + offset;
  return static_cast<u32>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

// ---------------------------------------------------------------- queues

TEST_F(SignalTest, ClassicSignalsCoalesceRealTimeSignalsQueueInOrder) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  running = t;
  sigset_t block = sigset_of(SIGUSR1);
  sigaddset(&block, SIGRTMIN + 1);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  set_action(p, SIGUSR1, handler_action(HANDLER));
  set_action(p, SIGRTMIN + 1, handler_action(HANDLER));

  running = parent->leader();
  EXPECT_EQ(send_sig(SIGUSR1, t, 0), 0);
  EXPECT_EQ(send_sig(SIGUSR1, t, 0), 0);
  siginfo a = rt_info(SIGRTMIN + 1, SI_QUEUE, 1), b = rt_info(SIGRTMIN + 1, SI_QUEUE, 2);
  EXPECT_EQ(send_sig_info(SIGRTMIN + 1, &a, t), 0);
  EXPECT_EQ(send_sig_info(SIGRTMIN + 1, &b, t), 0);
  EXPECT_EQ(send_sig_info(_NSIG + 1, &a, t), -EINVAL);

  running = t;
  sigset_t none = {};
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ksignal ks;
  ASSERT_EQ(deliver(t, &ks), SIGUSR1);
  EXPECT_EQ(ks.info.si_code, SI_USER);
  EXPECT_EQ(ks.info.si_pid, 100);
  EXPECT_EQ(ks.info.si_uid, 1000u);
  ASSERT_EQ(deliver(t, &ks), SIGRTMIN + 1);
  EXPECT_EQ(ks.info.si_value.sival_int, 1);
  EXPECT_EQ(ks.info.si_pid, 4242);
  ASSERT_EQ(deliver(t, &ks), SIGRTMIN + 1);
  EXPECT_EQ(ks.info.si_value.sival_int, 2);
  EXPECT_EQ(deliver(t, &ks), 0);
  EXPECT_FALSE(test_tsk_thread_flag(t, TIF_SIGPENDING));
}

TEST_F(SignalTest, SynchronousFaultIsDeliveredFirst) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  for (int sig : {SIGHUP, SIGSEGV, SIGUSR1})
    set_action(p, sig, handler_action(HANDLER));
  send_sig(SIGHUP, t, 1);
  send_sig(SIGUSR1, t, 1);
  siginfo fault = {};
  fault.si_signo = SIGSEGV;
  fault.si_code = SEGV_MAPERR;
  running = t;
  force_sig_info(SIGSEGV, &fault, t);
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), SIGSEGV);
  EXPECT_EQ(ks.info.si_code, SEGV_MAPERR);
  EXPECT_EQ(deliver(t, &ks), SIGHUP);
  EXPECT_EQ(ks.info.si_code, SI_KERNEL);
  EXPECT_EQ(deliver(t, &ks), SIGUSR1);
}

TEST_F(SignalTest, EntriesAreChargedToTheTargetsUser) {
  process *a = make_process(200, 1, 1000), *b = make_process(300, 1, 1000), *c = make_process(400, 1, 2000);
  for (process *p : {a, b, c}) {
    sigset_t all;
    sigfillset(&all);
    p->leader()->blocked = all;
  }
  user_struct &u1000 = users[1000], &u2000 = users[2000];
  a->signal.rlim[RLIMIT_SIGPENDING].rlim_cur = 2;
  siginfo q1 = rt_info(SIGRTMIN, SI_QUEUE, 1);
  // Two entries for user 1000 (in different processes), then a's limit.
  EXPECT_EQ(send_sig_info(SIGRTMIN, &q1, b->leader()), 0);
  EXPECT_EQ(send_sig_info(SIGRTMIN, &q1, a->leader()), 0);
  EXPECT_EQ(atomic_read(&u1000.sigpending), 2);
  EXPECT_EQ(atomic_read(&u1000.count), 1);  // one reference while any is queued
  EXPECT_EQ(send_sig_info(SIGRTMIN, &q1, a->leader()), -EAGAIN);
  EXPECT_EQ(send_sig_info(SIGRTMIN, &q1, c->leader()), 0);  // another user's count
  EXPECT_EQ(atomic_read(&u2000.sigpending), 1);
  EXPECT_EQ(atomic_read(&u1000.sigpending), 2);
  // Delivery and flushing give the charges and the reference back.
  flush_signals(b->leader());
  EXPECT_EQ(atomic_read(&u1000.sigpending), 1);
  flush_signals(a->leader());
  EXPECT_EQ(atomic_read(&u1000.sigpending), 0);
  EXPECT_EQ(atomic_read(&u1000.count), 0);
  flush_signals(c->leader());
  EXPECT_EQ(atomic_read(&u2000.count), 0);
}

TEST_F(SignalTest, QueueLimitDropsOnlyTheInformation) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  p->signal.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
  for (int sig : {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 2})
    set_action(p, sig, handler_action(HANDLER));
  // kill of a classic signal is not held to the limit; a classic signal
  // with user-space information and a real-time one sent kill-style arrive
  // without it; a queued real-time one fails.
  EXPECT_EQ(send_sig(SIGUSR1, t, 0), 0);
  siginfo classic = rt_info(SIGUSR2, SI_QUEUE, 5), user = rt_info(SIGRTMIN, SI_USER, 0),
          queued = rt_info(SIGRTMIN + 2, SI_QUEUE, 7);
  EXPECT_EQ(send_sig_info(SIGUSR2, &classic, t), 0);
  EXPECT_EQ(send_sig_info(SIGRTMIN, &user, t), 0);
  EXPECT_EQ(send_sig_info(SIGRTMIN + 2, &queued, t), -EAGAIN);
  ksignal ks;
  ASSERT_EQ(deliver(t, &ks), SIGUSR1);
  EXPECT_EQ(ks.info.si_pid, 100);
  for (int sig : {SIGUSR2, SIGRTMIN}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(deliver(t, &ks), sig);
    EXPECT_EQ(ks.info.si_code, SI_USER);
    EXPECT_EQ(ks.info.si_pid, 0);
    EXPECT_EQ(ks.info.si_uid, 0u);
  }
  EXPECT_EQ(deliver(t, &ks), 0);
}

// ---------------------------------------------------------------- wanted or not

TEST_F(SignalTest, IgnoredSignalsAreDroppedAtSendTime) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  set_action(p, SIGUSR1, handler_action(SIG_IGN));
  send_sig(SIGUSR1, t, 0);
  send_sig(SIGCHLD, t, 0);   // default-ignored
  send_sig(SIGWINCH, t, 0);  // default-ignored
  EXPECT_TRUE(sigisemptyset(&t->pending.signal));

  // A blocked signal is kept even when ignored: the mask may change first.
  running = t;
  sigset_t b = sigset_of(SIGUSR1);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  send_sig(SIGUSR1, t, 0);
  EXPECT_TRUE(pending_in(&t->pending, SIGUSR1));

  // Setting an action to ignore discards what is pending, in every queue.
  set_action(p, SIGUSR2, handler_action(HANDLER));
  b = sigset_of(SIGUSR2);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  send_sig(SIGUSR2, t, 0);
  group_send_sig_info(SIGUSR2, SEND_SIG_PRIV, t);
  set_action(p, SIGUSR2, handler_action(SIG_IGN));
  EXPECT_FALSE(pending_in(&t->pending, SIGUSR2));
  EXPECT_FALSE(pending_in(&p->signal.shared_pending, SIGUSR2));
}

TEST_F(SignalTest, InitialProcessIsProtected) {
  process *init = make_process(1, 1, 0);
  task_struct *t = init->leader();
  init->signal.flags |= SIGNAL_UNKILLABLE;
  running = parent->leader();
  identity[parent->leader()].cap_kill = true;
  // Never SIGKILL or SIGSTOP; a default-action signal is discarded.
  for (int sig : {SIGKILL, SIGSTOP, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sys_kill(1, sig), 0);
    EXPECT_TRUE(sigisemptyset(&init->signal.shared_pending.signal));
  }
  // A handled signal arrives.
  set_action(init, SIGTERM, handler_action(HANDLER));
  EXPECT_EQ(sys_kill(1, SIGTERM), 0);
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), SIGTERM);
  // The kernel's forced fault still ends it: the unkillable mark goes.
  force_sig(SIGSEGV, t);
  EXPECT_EQ(deliver(t, &ks), -1);
  EXPECT_EQ(exit_code_seen, SIGSEGV);
  EXPECT_EQ(coredumps, 1);
}

TEST_F(SignalTest, StopAndContinueCancelEachOther) {
  process *p = make_process(200, 2, 1000);
  running = p->leader();
  sigset_t all = {};
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);  // keep everything pending
  running = p->thr(1);
  sigprocmask(SIG_SETMASK, &all, nullptr);

  running = parent->leader();
  send_sig(SIGCONT, p->thr(1), 0);
  group_send_sig_info(SIGCONT, SEND_SIG_NOINFO, p->leader());
  sys_kill(200, SIGTSTP);
  EXPECT_FALSE(pending_in(&p->thr(1)->pending, SIGCONT));
  EXPECT_FALSE(pending_in(&p->signal.shared_pending, SIGCONT));
  EXPECT_TRUE(pending_in(&p->signal.shared_pending, SIGTSTP));

  send_sig(SIGTTIN, p->thr(1), 0);
  sys_kill(200, SIGCONT);
  EXPECT_FALSE(pending_in(&p->thr(1)->pending, SIGTTIN));
  EXPECT_FALSE(pending_in(&p->signal.shared_pending, SIGTSTP));
  EXPECT_TRUE(pending_in(&p->signal.shared_pending, SIGCONT));
}

// ---------------------------------------------------------------- choice of thread

TEST_F(SignalTest, ProcessSignalWakesAThreadThatTakesIt) {
  process *p = make_process(200, 3, 1000);
  set_action(p, SIGUSR1, handler_action(HANDLER));
  running = p->leader();
  sigset_t b = sigset_of(SIGUSR1);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  running = p->thr(1);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  for (int i = 0; i < 3; i++)
    p->thr(i)->state = TASK_INTERRUPTIBLE;

  running = parent->leader();
  EXPECT_EQ(sys_kill(200, SIGUSR1), 0);
  EXPECT_EQ(p->thr(2)->state, TASK_RUNNING);
  EXPECT_EQ(p->leader()->state, TASK_INTERRUPTIBLE);
  EXPECT_EQ(p->signal.curr_target, p->thr(2));
  ksignal ks;
  EXPECT_EQ(deliver(p->leader(), &ks), 0);
  EXPECT_EQ(deliver(p->thr(2), &ks), SIGUSR1);

  // A thread that blocks a pending process signal passes it on.
  running = parent->leader();
  sys_kill(200, SIGUSR1);
  running = p->leader();
  sigset_t none = {};
  sigprocmask(SIG_SETMASK, &none, nullptr);
  running = p->thr(2);
  clear_tsk_thread_flag(p->leader(), TIF_SIGPENDING);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  EXPECT_TRUE(test_tsk_thread_flag(p->leader(), TIF_SIGPENDING));
  EXPECT_EQ(deliver(p->leader(), &ks), SIGUSR1);
}

TEST_F(SignalTest, FatalSignalKillsEveryThread) {
  process *p = make_process(200, 3, 1000);
  for (int i = 0; i < 3; i++)
    p->thr(i)->state = TASK_KILLABLE;
  running = parent->leader();
  EXPECT_EQ(sys_tkill(201, SIGKILL), 0);
  EXPECT_TRUE(p->signal.flags & SIGNAL_GROUP_EXIT);
  EXPECT_EQ(p->signal.group_exit_code, SIGKILL);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(fatal_signal_pending(p->thr(i)));
    EXPECT_EQ(p->thr(i)->state, TASK_RUNNING);
  }
  ksignal ks;
  EXPECT_EQ(deliver(p->thr(2), &ks), -1);
  EXPECT_EQ(exit_code_seen, SIGKILL);

  // While a core is dumped only SIGKILL is still wanted.
  process *q = make_process(300, 1, 1000);
  q->signal.flags = SIGNAL_GROUP_COREDUMP;
  EXPECT_EQ(send_sig(SIGHUP, q->leader(), 1), 0);
  EXPECT_FALSE(pending_in(&q->leader()->pending, SIGHUP));
  EXPECT_EQ(send_sig(SIGKILL, q->leader(), 1), 0);
  EXPECT_TRUE(pending_in(&q->leader()->pending, SIGKILL));
}

// Signal 128 does not fit the status word's signal field (it would read as
// a clean exit): the death is an exit with status 128, whether the signal
// kills the whole group at once or a thread that blocked it takes it
// itself after unblocking.
TEST_F(SignalTest, FatalSignal128ExitsWithStatus128) {
  process *q = make_process(300, 2, 1000);
  running = parent->leader();
  EXPECT_EQ(sys_kill(300, 128), 0);
  EXPECT_TRUE(q->signal.flags & SIGNAL_GROUP_EXIT);
  EXPECT_EQ(q->signal.group_exit_code, 128 << 8);

  process *p = make_process(200, 1, 1000);
  sigaddset(&p->leader()->real_blocked, 128);  // as in rt_sigtimedwait: no group kill at sending
  running = parent->leader();
  EXPECT_EQ(sys_kill(200, 128), 0);
  EXPECT_FALSE(p->signal.flags & SIGNAL_GROUP_EXIT);
  ksignal ks;
  EXPECT_EQ(deliver(p->leader(), &ks), -1);
  EXPECT_EQ(exit_code_seen, 128 << 8);
}

// ---------------------------------------------------------------- permission

TEST_F(SignalTest, KillPermission) {
  process *p = make_process(200, 1, 1000);
  identity[p->leader()].suid = 1500;
  constexpr s32 NONE = -1;  // a target released from its session (exiting)
  struct {
    u32 uid, euid;
    bool cap_kill;
    s32 sid, target_sid;
    int sig;
    int result;
  } const cases[] = {
      {1000, 1000, false, 100, 200, SIGTERM, 0},      // same real uid
      {7, 1500, false, 100, 200, SIGTERM, 0},         // effective uid = target's saved uid
      {1500, 7, false, 100, 200, SIGTERM, 0},         // real uid = target's saved uid
      {7, 7, false, 100, 200, SIGTERM, -EPERM},       // a stranger
      {7, 7, true, 100, 200, SIGTERM, 0},             // with CAP_KILL
      {7, 7, false, 200, 200, SIGCONT, 0},            // SIGCONT within the session
      {7, 7, false, 100, 200, SIGCONT, -EPERM},       // SIGCONT from another session
      {7, 7, false, 100, NONE, SIGCONT, 0},           // SIGCONT to a target without a session
      {7, 7, false, 100, NONE, SIGTERM, -EPERM},      // which grants nothing else
      {7, 7, false, 100, 200, 0, -EPERM},             // existence check under the same rule
      {1000, 1000, false, 100, 200, _NSIG + 1, -EINVAL},
  };
  identity[p->leader()].sid = 200;
  running = parent->leader();
  // SIGCONT compares the session records: one per session number here.
  std::map<s32, pid> sessions;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid << " euid " << c.euid << " sig " << c.sig << " target session "
                                    << c.target_sid);
    identity[parent->leader()] = {c.uid, c.euid, c.uid, 100, c.sid, c.cap_kill};
    parent->leader()->pids[PIDTYPE_SID].pid = &sessions[c.sid];
    p->leader()->pids[PIDTYPE_SID].pid = c.target_sid == NONE ? nullptr : &sessions[c.target_sid];
    EXPECT_EQ(sys_kill(200, c.sig), c.result);
  }
  p->leader()->pids[PIDTYPE_SID].pid = nullptr;
  parent->leader()->pids[PIDTYPE_SID].pid = nullptr;
  // The kernel's own sends need no permission.
  identity[parent->leader()] = {7, 7, 7, 100, 100, false};
  EXPECT_EQ(group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p->leader()), 0);
  EXPECT_EQ(sys_kill(999, SIGTERM), -ESRCH);
  EXPECT_EQ(sys_kill(static_cast<s32>(0x80000000), SIGTERM), -ESRCH);
}

TEST_F(SignalTest, KillEveryoneAndProcessGroups) {
  running = parent->leader();
  // No process above 1 but the caller's own.
  EXPECT_EQ(sys_kill(-1, SIGTERM), -ESRCH);
  process *a = make_process(300, 1, 2000), *b = make_process(400, 1, 2000);
  // Every target refused: success all the same.
  EXPECT_EQ(sys_kill(-1, SIGTERM), 0);
  EXPECT_TRUE(sigisemptyset(&a->signal.shared_pending.signal));
  identity[a->leader()].uid = 1000;
  EXPECT_EQ(sys_kill(-1, SIGTERM), 0);
  EXPECT_TRUE(pending_in(&a->signal.shared_pending, SIGTERM));

  // Process groups: 0 is the caller's own, -n group n; none is ESRCH.
  identity[b->leader()].pgrp = 300;
  identity[a->leader()].uid = identity[b->leader()].uid = 1000;
  EXPECT_EQ(sys_kill(-300, SIGUSR1), 0);
  EXPECT_TRUE(pending_in(&a->signal.shared_pending, SIGUSR1));
  EXPECT_TRUE(pending_in(&b->signal.shared_pending, SIGUSR1));
  EXPECT_EQ(sys_kill(-555, SIGUSR1), -ESRCH);
  identity[parent->leader()].pgrp = 300;
  EXPECT_EQ(sys_kill(0, SIGUSR2), 0);
  EXPECT_TRUE(pending_in(&b->signal.shared_pending, SIGUSR2));
}

TEST_F(SignalTest, SendsThroughPidRecords) {
  process *a = make_process(300, 2, 1000), *b = make_process(400, 1, 2000);
  pid pa = {}, pgrp = {}, empty = {};
  hlist_add_head(&a->leader()->pids[PIDTYPE_PID].node, &pa.tasks[PIDTYPE_PID]);
  hlist_add_head(&a->leader()->pids[PIDTYPE_PGID].node, &pgrp.tasks[PIDTYPE_PGID]);
  hlist_add_head(&b->leader()->pids[PIDTYPE_PGID].node, &pgrp.tasks[PIDTYPE_PGID]);
  running = parent->leader();  // uid 1000: may signal a, not b

  EXPECT_EQ(kill_pid(&pa, SIGUSR1, 0), 0);
  EXPECT_TRUE(pending_in(&a->signal.shared_pending, SIGUSR1));
  EXPECT_EQ(kill_pid(&empty, SIGUSR1, 0), -ESRCH);
  EXPECT_EQ(kill_pid_info(_NSIG + 1, SEND_SIG_NOINFO, &pa), -EINVAL);
  // A task already released: no handlers, nothing to retry.
  a->leader()->sighand = nullptr;
  EXPECT_EQ(kill_pid(&pa, SIGUSR2, 1), -ESRCH);
  a->leader()->sighand = &a->sighand;

  // A group: success when any member took it; the last error when none did.
  EXPECT_EQ(kill_pgrp(&pgrp, SIGUSR2, 0), 0);
  EXPECT_TRUE(pending_in(&a->signal.shared_pending, SIGUSR2));
  EXPECT_FALSE(pending_in(&b->signal.shared_pending, SIGUSR2));
  identity[a->leader()].uid = identity[a->leader()].suid = 3000;
  EXPECT_EQ(kill_pgrp(&pgrp, SIGHUP, 0), -EPERM);
  EXPECT_EQ(kill_pgrp(&pgrp, SIGHUP, 1), 0);  // the kernel's own send
  EXPECT_TRUE(pending_in(&b->signal.shared_pending, SIGHUP));
  EXPECT_EQ(__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, &empty), -ESRCH);
}

TEST_F(SignalTest, ThreadDirectedSends) {
  process *p = make_process(200, 2, 1000);
  running = parent->leader();
  EXPECT_EQ(sys_tkill(0, SIGUSR1), -EINVAL);
  EXPECT_EQ(sys_tgkill(0, 201, SIGUSR1), -EINVAL);
  EXPECT_EQ(sys_tgkill(300, 201, SIGUSR1), -ESRCH);  // not in that process
  set_action(p, SIGUSR1, handler_action(HANDLER));
  EXPECT_EQ(sys_tgkill(200, 201, SIGUSR1), 0);
  EXPECT_TRUE(pending_in(&p->thr(1)->pending, SIGUSR1));
  ksignal ks;
  ASSERT_EQ(deliver(p->thr(1), &ks), SIGUSR1);
  EXPECT_EQ(ks.info.si_code, SI_TKILL);
  EXPECT_EQ(ks.info.si_pid, 100);
}

TEST_F(SignalTest, QueuedInformationFromUserSpace) {
  process *p = make_process(200, 1, 1000);
  set_action(p, SIGRTMIN, handler_action(HANDLER));
  running = parent->leader();
  // May not pretend to be the kernel or kill/tkill towards another process.
  for (int code : {SI_USER, SI_KERNEL, 1, SI_TKILL}) {
    siginfo info = rt_info(SIGRTMIN, code, 0);
    EXPECT_EQ(sys_rt_sigqueueinfo(200, SIGRTMIN, &info), -EPERM) << code;
    EXPECT_EQ(sys_rt_tgsigqueueinfo(200, 200, SIGRTMIN, &info), -EPERM) << code;
  }
  siginfo info = rt_info(999, SI_QUEUE, 77);  // si_signo is overwritten
  for (int i = 0; i < 29; i++)
    info._pad[i] = 0x01010101 * (i + 1);
  info.si_pid = 4242;
  info.si_value.sival_int = 77;
  EXPECT_EQ(sys_rt_sigqueueinfo(200, SIGRTMIN, &info), 0);
  EXPECT_EQ(sys_rt_tgsigqueueinfo(0, 200, SIGRTMIN, &info), -EINVAL);
  host::user_fault_from(&info);
  EXPECT_EQ(sys_rt_sigqueueinfo(200, SIGRTMIN, &info), -EFAULT);
  host::user_fault_from(nullptr);
  ksignal ks;
  ASSERT_EQ(deliver(p->leader(), &ks), SIGRTMIN);
  info.si_signo = SIGRTMIN;
  EXPECT_EQ(memcmp(&ks.info, &info, sizeof(info)), 0);
}

// ---------------------------------------------------------------- delivery

TEST_F(SignalTest, HandlerFlagsAndMaskAfterSetup) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  k_sigaction ka = handler_action(HANDLER, SA_RESETHAND);
  sigaddset(&ka.sa.sa_mask, SIGUSR2);
  sigaddset(&ka.sa.sa_mask, SIGKILL);  // cannot be blocked
  set_action(p, SIGUSR1, ka);
  EXPECT_FALSE(sigismember(&p->sighand.action[SIGUSR1 - 1].sa.sa_mask, SIGKILL));
  send_sig(SIGUSR1, t, 0);
  ksignal ks;
  ASSERT_EQ(deliver(t, &ks), SIGUSR1);
  EXPECT_EQ(ks.ka.sa.sa_handler, HANDLER);
  EXPECT_EQ(p->sighand.action[SIGUSR1 - 1].sa.sa_handler, SIG_DFL);  // reset by SA_RESETHAND
  signal_setup_done(0, &ks, 0);
  EXPECT_TRUE(sigismember(&t->blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&t->blocked, SIGUSR2));
  EXPECT_FALSE(sigismember(&t->blocked, SIGKILL));

  // SA_NODEFER leaves the signal itself unblocked; a failed frame is SIGSEGV.
  sigset_t none = {};
  sigprocmask(SIG_SETMASK, &none, nullptr);
  set_action(p, SIGUSR2, handler_action(HANDLER, SA_NODEFER));
  set_action(p, SIGSEGV, handler_action(HANDLER));
  send_sig(SIGUSR2, t, 0);
  ASSERT_EQ(deliver(t, &ks), SIGUSR2);
  signal_setup_done(0, &ks, 0);
  EXPECT_FALSE(sigismember(&t->blocked, SIGUSR2));
  signal_setup_done(-EFAULT, &ks, 0);
  ASSERT_EQ(deliver(t, &ks), SIGSEGV);  // its handler still runs
  // A frame that fails for SIGSEGV itself resets its handler: fatal.
  signal_setup_done(-EFAULT, &ks, 0);
  EXPECT_EQ(p->sighand.action[SIGSEGV - 1].sa.sa_handler, SIG_DFL);
  EXPECT_EQ(deliver(t, &ks), -1);
  EXPECT_EQ(exit_code_seen, SIGSEGV);
}

TEST_F(SignalTest, ForcedSignalOverridesBlockAndIgnore) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  running = t;
  set_action(p, SIGILL, handler_action(SIG_IGN));
  sigset_t b = sigset_of(SIGBUS);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  set_action(p, SIGBUS, handler_action(HANDLER));
  force_sig(SIGBUS, t);
  EXPECT_FALSE(sigismember(&t->blocked, SIGBUS));
  EXPECT_EQ(p->sighand.action[SIGBUS - 1].sa.sa_handler, SIG_DFL);  // it was blocked
  force_sig(SIGILL, t);
  EXPECT_EQ(p->sighand.action[SIGILL - 1].sa.sa_handler, SIG_DFL);
  EXPECT_TRUE(pending_in(&t->pending, SIGILL));
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), -1);
  EXPECT_EQ(exit_code_seen, SIGBUS);
}

// ---------------------------------------------------------------- timer entries

TEST_F(SignalTest, TimerEntryCountsOverrunsUntilDelivered) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  set_action(p, SIGRTMIN + 3, handler_action(HANDLER));
  running = t;
  sigqueue *q = sigqueue_alloc();
  ASSERT_NE(q, nullptr);
  q->info = rt_info(SIGRTMIN + 3, SI_TIMER, 9);
  q->info.si_tid = 5;
  EXPECT_EQ(send_sigqueue(q, t, true), 0);
  EXPECT_EQ(send_sigqueue(q, t, true), 0);
  EXPECT_EQ(send_sigqueue(q, t, true), 0);
  ksignal ks;
  ASSERT_EQ(deliver(t, &ks), SIGRTMIN + 3);
  EXPECT_EQ(ks.info.si_code, SI_TIMER);
  EXPECT_EQ(ks.info.si_tid, 5);
  EXPECT_EQ(ks.info.si_overrun, 2);
  EXPECT_EQ(deliver(t, &ks), 0);  // one entry, whatever the overruns
  // The entry outlives its delivery and starts counting afresh.
  EXPECT_EQ(send_sigqueue(q, t, true), 0);
  ASSERT_EQ(deliver(t, &ks), SIGRTMIN + 3);
  EXPECT_EQ(ks.info.si_overrun, 0);

  set_action(p, SIGRTMIN + 3, handler_action(SIG_IGN));
  EXPECT_EQ(send_sigqueue(q, t, true), 1);
  t->sighand = nullptr;  // released
  EXPECT_EQ(send_sigqueue(q, t, false), -1);
  t->sighand = &p->sighand;
  sigqueue_free(q);

  // Freed while queued: the dequeue frees it (the sanitizer build checks).
  set_action(p, SIGRTMIN + 3, handler_action(HANDLER));
  q = sigqueue_alloc();
  ASSERT_NE(q, nullptr);
  q->info = rt_info(SIGRTMIN + 3, SI_TIMER, 1);
  EXPECT_EQ(send_sigqueue(q, t, false), 0);
  sigqueue_free(q);
  EXPECT_EQ(deliver(t, &ks), SIGRTMIN + 3);

  // Timer entries are held to the queue limit.
  p->signal.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
  EXPECT_EQ(sigqueue_alloc(), nullptr);
}

TEST_F(SignalTest, FlushingTimerSignalsKeepsOtherEntries) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  running = t;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  siginfo timer = rt_info(SIGRTMIN + 3, SI_TIMER, 1), queued = rt_info(SIGRTMIN + 3, SI_QUEUE, 2),
          alarm = rt_info(SIGALRM, SI_TIMER, 0);
  send_sig_info(SIGRTMIN + 3, &timer, t);
  send_sig_info(SIGRTMIN + 3, &queued, t);
  group_send_sig_info(SIGALRM, &alarm, t);
  flush_itimer_signals();
  EXPECT_FALSE(pending_in(&p->signal.shared_pending, SIGALRM));
  EXPECT_TRUE(list_empty(&p->signal.shared_pending.list));
  ASSERT_TRUE(pending_in(&t->pending, SIGRTMIN + 3));
  sigset_t none = {};
  sigprocmask(SIG_SETMASK, &none, nullptr);
  set_action(p, SIGRTMIN + 3, handler_action(HANDLER));
  ksignal ks;
  ASSERT_EQ(deliver(t, &ks), SIGRTMIN + 3);
  EXPECT_EQ(ks.info.si_code, SI_QUEUE);
  EXPECT_EQ(deliver(t, &ks), 0);
}

// ---------------------------------------------------------------- job control

TEST_F(SignalTest, GroupStopNotifiesTheParentOnceWhenTheLastThreadStops) {
  process *p = make_process(200, 3, 1000);
  int chld = 0;
  set_action(parent, SIGCHLD, handler_action(HANDLER));
  running = parent->leader();
  sys_kill(200, SIGSTOP);
  ksignal ks;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    on_schedule = [&] { chld += pending_in(&parent->signal.shared_pending, SIGCHLD); };
    EXPECT_EQ(deliver(p->thr(i), &ks), 0);
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(sleeps.back().first, p->thr(i));
    EXPECT_EQ(sleeps.back().second, TASK_STOPPED);
    EXPECT_EQ(chld, i == 2 ? 1 : 0);
  }
  EXPECT_TRUE(p->signal.flags & SIGNAL_STOP_STOPPED);
  EXPECT_EQ(p->signal.group_exit_code, SIGSTOP);
  ASSERT_EQ(deliver(parent->leader(), &ks), SIGCHLD);
  EXPECT_EQ(ks.info.si_code, CLD_STOPPED);
  EXPECT_EQ(ks.info.si_status, SIGSTOP);
  EXPECT_EQ(ks.info.si_pid, 200);
  EXPECT_EQ(ks.info.si_utime, 0);  // the leader's own time, none yet
  EXPECT_EQ(deliver(parent->leader(), &ks), 0);  // exactly one

  // SIGCONT wakes every thread; the first to run reports CLD_CONTINUED.
  for (int i = 0; i < 3; i++)
    p->thr(i)->state = TASK_STOPPED;
  running = parent->leader();
  sys_kill(200, SIGCONT);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(p->thr(i)->state, TASK_RUNNING);
  EXPECT_EQ(p->signal.flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED);
  EXPECT_EQ(deliver(p->thr(1), &ks), 0);
  EXPECT_EQ(p->signal.flags, SIGNAL_STOP_CONTINUED);
  ASSERT_EQ(deliver(parent->leader(), &ks), SIGCHLD);
  EXPECT_EQ(ks.info.si_code, CLD_CONTINUED);
  EXPECT_EQ(ks.info.si_status, SIGCONT);
}

TEST_F(SignalTest, ContinueDuringAStopReportsTheStop) {
  process *p = make_process(200, 2, 1000);
  set_action(parent, SIGCHLD, handler_action(HANDLER));
  running = parent->leader();
  sys_kill(200, SIGTSTP);
  ksignal ks;
  EXPECT_EQ(deliver(p->thr(0), &ks), 0);  // one thread stopped, one to go
  running = parent->leader();
  sys_kill(200, SIGCONT);
  EXPECT_EQ(p->signal.flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_STOPPED);
  EXPECT_FALSE(p->thr(1)->jobctl & JOBCTL_STOP_PENDING);
  EXPECT_EQ(deliver(p->thr(1), &ks), 0);
  ASSERT_EQ(deliver(parent->leader(), &ks), SIGCHLD);
  EXPECT_EQ(ks.info.si_code, CLD_STOPPED);
}

TEST_F(SignalTest, NoStopSignalForANoCldStopParentButWaitersWake) {
  process *p = make_process(200, 1, 1000);
  set_action(parent, SIGCHLD, handler_action(HANDLER, SA_NOCLDSTOP));
  int woken = 0;
  wait_queue_entry waiter = {};
  waiter.priv = &woken;
  waiter.func = [](wait_queue_entry *e, unsigned, int, void *) {
    ++*static_cast<int *>(e->priv);
    return 1;
  };
  list_add(&waiter.entry, &parent->signal.wait_chldexit.head);
  running = parent->leader();
  sys_kill(200, SIGSTOP);
  ksignal ks;
  EXPECT_EQ(deliver(p->leader(), &ks), 0);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(pending_in(&parent->signal.shared_pending, SIGCHLD));
  list_del(&waiter.entry);
}

TEST_F(SignalTest, OrphanedGroupIgnoresTerminalStops) {
  process *p = make_process(200, 1, 1000);
  pgrp_orphaned = true;
  running = parent->leader();
  sys_kill(200, SIGTTIN);
  ksignal ks;
  EXPECT_EQ(deliver(p->leader(), &ks), 0);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(p->signal.flags & SIGNAL_STOP_STOPPED);
  running = parent->leader();
  sys_kill(200, SIGSTOP);
  EXPECT_EQ(deliver(p->leader(), &ks), 0);
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(p->signal.flags & SIGNAL_STOP_STOPPED);
}

TEST_F(SignalTest, ExitNotification) {
  struct {
    int exit_code;
    unsigned long handler;
    u32 flags;
    bool exec_since_fork;
    int exit_signal;
    bool autoreap;
    int signo;  // 0: no signal
    int code, status;
  } const cases[] = {
      {3 << 8, HANDLER, 0, false, SIGCHLD, false, SIGCHLD, CLD_EXITED, 3},
      {SIGKILL, HANDLER, 0, false, SIGCHLD, false, SIGCHLD, CLD_KILLED, SIGKILL},
      {0x80 | SIGSEGV, HANDLER, 0, false, SIGCHLD, false, SIGCHLD, CLD_DUMPED, SIGSEGV},
      {0, SIG_DFL, 0, false, SIGCHLD, false, 0, 0, 0},  // default-ignored: no signal, no reaping
      {0, SIG_IGN, 0, false, SIGCHLD, true, 0, 0, 0},
      {0, HANDLER, SA_NOCLDWAIT, false, SIGCHLD, true, SIGCHLD, CLD_EXITED, 0},
      {0, HANDLER, 0, false, SIGUSR1, false, SIGUSR1, CLD_EXITED, 0},
      {0, HANDLER, 0, true, SIGUSR1, false, SIGCHLD, CLD_EXITED, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "exit code " << c.exit_code << " signal " << c.exit_signal);
    process *child = make_process(static_cast<s32>(300 + 10 * procs.size()), 1, 1000);
    set_action(parent, SIGCHLD, handler_action(c.handler, c.flags));
    set_action(parent, SIGUSR1, handler_action(HANDLER));
    child->leader()->exit_code = c.exit_code;
    child->leader()->utime = 30000000;  // 3 ticks, and 2 more of dead threads
    child->signal.utime = 20000000;
    child->leader()->stime = 70000000;
    parent->leader()->self_exec_id = c.exec_since_fork ? 1 : 0;
    running = child->leader();
    EXPECT_EQ(do_notify_parent(child->leader(), c.exit_signal), c.autoreap);
    ksignal ks;
    int got = deliver(parent->leader(), &ks);
    EXPECT_EQ(got, c.signo);
    if (got > 0) {
      EXPECT_EQ(ks.info.si_code, c.code);
      EXPECT_EQ(ks.info.si_status, c.status);
      EXPECT_EQ(ks.info.si_pid, child->leader()->pid);
      EXPECT_EQ(ks.info.si_uid, 1000u);
      EXPECT_EQ(ks.info.si_utime, 5);
      EXPECT_EQ(ks.info.si_stime, 7);
    }
  }
}

// ---------------------------------------------------------------- tracing stops

// A traced child whose tracer is its parent: each signal it dequeues stops it
// for the tracer first; what the tracer leaves in exit_code is what happens.
class TracedTest : public SignalTest {
 protected:
  void SetUp() override {
    SignalTest::SetUp();
    trapping_wakes = 0;
    child = make_process(200, 1, 1000);
    t = child->leader();
    t->ptrace = PT_PTRACED;
    set_action(parent, SIGCHLD, handler_action(HANDLER));
    set_action(child, SIGUSR1, handler_action(HANDLER));
    set_action(child, SIGUSR2, handler_action(HANDLER));
  }
  // The tracer's answer at each stop, and what it saw there; it takes its
  // SIGCHLD reports as it goes (two would merge into one pending signal).
  void tracer_answers(std::vector<int> answers) {
    on_schedule = [this, answers]() mutable {
      ASSERT_FALSE(answers.empty());
      seen_codes.push_back(t->exit_code);
      seen_info.push_back(t->last_siginfo ? *t->last_siginfo : siginfo{});
      take_reports();
      t->exit_code = answers.front();
      answers.erase(answers.begin());
    };
  }
  void take_reports() {
    task_struct *self = running;
    running = parent->leader();
    sigset_t only_chld = sigset_of(SIGCHLD);
    signotset(&only_chld);
    siginfo info;
    while (dequeue_signal(running, &only_chld, &info) == SIGCHLD)
      reports.push_back({info.si_code, info.si_status});
    running = self;
  }
  // The SIGCHLD reports of the tracer, as (code, status) pairs.
  std::vector<std::pair<int, int>> tracer_reports() {
    take_reports();
    return reports;
  }
  std::vector<std::pair<int, int>> reports;
  process *child;
  task_struct *t;
  std::vector<int> seen_codes;
  std::vector<siginfo> seen_info;
};

TEST_F(TracedTest, TracerCancelsPassesOrReplacesTheSignal) {
  struct {
    int answer;
    bool block_replacement;
    int delivered;     // to the handler, 0 for none
    int requeued;      // left pending, 0 for none
  } const cases[] = {
      {0, false, 0, 0},              // cancelled
      {SIGUSR1, false, SIGUSR1, 0},  // passed on
      {SIGUSR2, false, SIGUSR2, 0},  // replaced
      {SIGUSR2, true, 0, SIGUSR2},   // replaced by a blocked one: queued
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    running = t;
    sigset_t b = {};
    if (c.block_replacement)
      sigaddset(&b, SIGUSR2);
    sigprocmask(SIG_SETMASK, &b, nullptr);
    sleeps.clear();
    seen_codes.clear();
    tracer_answers({c.answer});
    running = parent->leader();
    send_sig(SIGUSR1, t, 0);
    ksignal ks;
    EXPECT_EQ(deliver(t, &ks), c.delivered);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].second, TASK_TRACED);
    EXPECT_EQ(seen_codes[0], SIGUSR1);
    EXPECT_EQ(seen_info[0].si_signo, SIGUSR1);
    EXPECT_EQ(t->last_siginfo, nullptr);
    if (c.delivered == SIGUSR2) {
      EXPECT_EQ(ks.info.si_code, SI_USER);  // from the tracer
      EXPECT_EQ(ks.info.si_pid, 100);
    }
    EXPECT_EQ(c.requeued != 0, pending_in(&t->pending, SIGUSR2));
    flush_signals(t);
    auto r = tracer_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], std::make_pair(static_cast<int>(CLD_TRAPPED), SIGUSR1));
    reports.clear();
  }
  // SIGKILL is not shown to the tracer.
  sleeps.clear();
  on_schedule = nullptr;
  running = parent->leader();
  send_sig(SIGKILL, t, 0);
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), -1);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TracedTest, StopSignalBecomesATrapForTheTracer) {
  // The signal stop, then the group stop as a trap (attached: a plain stop).
  tracer_answers({SIGSTOP, 0});
  running = parent->leader();
  send_sig(SIGSTOP, t, 0);
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), 0);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1].second, TASK_TRACED);
  EXPECT_EQ(seen_codes[1], SIGSTOP);
  EXPECT_TRUE(child->signal.flags & SIGNAL_STOP_STOPPED);
  EXPECT_FALSE(t->jobctl & (JOBCTL_TRAP_MASK | JOBCTL_STOP_PENDING));
  EXPECT_EQ(t->exit_code, 0);
  auto reports = tracer_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(static_cast<int>(CLD_TRAPPED), SIGSTOP));
  EXPECT_EQ(reports[1], std::make_pair(static_cast<int>(CLD_STOPPED), SIGSTOP));
}

TEST_F(TracedTest, SeizedTraceeReportsStopEventsAndContinues) {
  t->ptrace = PT_PTRACED | PT_SEIZED;
  tracer_answers({SIGSTOP, 0, 0, 0});
  running = parent->leader();
  send_sig(SIGSTOP, t, 0);
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), 0);
  ASSERT_EQ(seen_info.size(), 2u);
  EXPECT_EQ(seen_info[1].si_code, SIGSTOP | PTRACE_EVENT_STOP << 8);
  EXPECT_EQ(seen_info[1].si_pid, 200);

  // SIGCONT gives a seized tracee a notify trap instead of a wake-up; with
  // no group stop left its number is SIGTRAP.
  t->jobctl |= JOBCTL_TRAPPING;
  running = parent->leader();
  sys_kill(200, SIGCONT);
  EXPECT_TRUE(t->jobctl & JOBCTL_TRAP_NOTIFY);
  EXPECT_EQ(deliver(t, &ks), 0);
  // The trap, then SIGCONT itself shown to the tracer (which cancels it).
  ASSERT_EQ(seen_info.size(), 4u);
  EXPECT_EQ(seen_info[2].si_code, SIGTRAP | PTRACE_EVENT_STOP << 8);
  EXPECT_EQ(seen_info[3].si_signo, SIGCONT);
  EXPECT_FALSE(t->jobctl & (JOBCTL_TRAP_NOTIFY | JOBCTL_TRAPPING));
  EXPECT_EQ(trapping_wakes, 1);
  auto r = tracer_reports();
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[2], std::make_pair(static_cast<int>(CLD_CONTINUED), SIGCONT));
}

TEST_F(TracedTest, EventNotifyStopsWithTheEventCode) {
  tracer_answers({0});
  running = t;
  ptrace_notify(SIGTRAP | (6 << 8));
  ASSERT_EQ(seen_info.size(), 1u);
  EXPECT_EQ(seen_info[0].si_signo, SIGTRAP);
  EXPECT_EQ(seen_info[0].si_code, SIGTRAP | (6 << 8));
  EXPECT_EQ(seen_codes[0], SIGTRAP | (6 << 8));
  EXPECT_EQ(t->exit_code, 0);  // cleared for the event stops
  auto reports = tracer_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(static_cast<int>(CLD_TRAPPED), SIGTRAP));

  // A tracer gone by the time of the stop: no stop at all.
  sleeps.clear();
  t->ptrace = 0;
  running = t;
  ptrace_notify(SIGTRAP);
  EXPECT_TRUE(sleeps.empty());
}

// ---------------------------------------------------------------- system calls

TEST_F(SignalTest, MaskCallsAndSetSizes) {
  process *p = make_process(200, 1, 1000);
  running = p->leader();
  sigset_t set = {}, old = {};
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGKILL);
  sigaddset(&set, SIGRTMIN + 10);
  EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 8), -EINVAL);
  EXPECT_EQ(sys_rt_sigprocmask(7, &set, &old, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 16), 0);
  EXPECT_TRUE(sigisemptyset(&old));
  EXPECT_TRUE(sigismember(&current->blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&current->blocked, SIGRTMIN + 10));
  EXPECT_FALSE(sigismember(&current->blocked, SIGKILL));
  host::user_fault_from(&old);
  EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &old, 16), -EFAULT);
  host::user_fault_from(nullptr);

  // The one-word calls touch the first word only.
  u32 word = sigmask(SIGUSR2) | sigmask(SIGSTOP), oword = 0;
  EXPECT_EQ(sys_sigprocmask(SIG_SETMASK, &word, &oword), 0);
  EXPECT_EQ(oword, sigmask(SIGUSR1));
  EXPECT_EQ(current->blocked.sig[0], sigmask(SIGUSR2));
  EXPECT_TRUE(sigismember(&current->blocked, SIGRTMIN + 10));
  EXPECT_EQ(sys_sigprocmask(0, &word, &oword), -EINVAL);

  // Pending: blocked ones only, in as many bytes as asked.
  send_sig(SIGUSR2, current, 0);
  send_sig(SIGRTMIN + 10, current, 0);
  u32 out[4] = {~0u, ~0u, ~0u, ~0u};
  EXPECT_EQ(sys_rt_sigpending(reinterpret_cast<sigset_t *>(out), 17), -EINVAL);
  EXPECT_EQ(sys_rt_sigpending(reinterpret_cast<sigset_t *>(out), 8), 0);
  EXPECT_EQ(out[0], sigmask(SIGUSR2));
  EXPECT_EQ(out[1], sigmask(SIGRTMIN + 10));
  EXPECT_EQ(out[2], ~0u);  // not written
  EXPECT_EQ(sys_sigpending(&oword), 0);
  EXPECT_EQ(oword, sigmask(SIGUSR2));
}

TEST_F(SignalTest, ActionCalls) {
  process *p = make_process(200, 1, 1000);
  running = p->leader();
  sigaction_t act = {}, old = {};
  act.sa_handler = HANDLER;
  act.sa_flags = SA_SIGINFO;
  EXPECT_EQ(sys_rt_sigaction(SIGUSR1, &act, nullptr, 8), -EINVAL);
  EXPECT_EQ(sys_rt_sigaction(SIGKILL, &act, nullptr, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigaction(SIGSTOP, &act, nullptr, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigaction(SIGKILL, nullptr, &old, 16), 0);
  EXPECT_EQ(sys_rt_sigaction(0, nullptr, &old, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigaction(_NSIG + 1, nullptr, &old, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigaction(_NSIG, &act, nullptr, 16), 0);
  EXPECT_EQ(sys_rt_sigaction(_NSIG, nullptr, &old, 16), 0);
  EXPECT_EQ(old.sa_handler, HANDLER);
  EXPECT_EQ(old.sa_flags, SA_SIGINFO);
  host::user_fault_from(&act);
  EXPECT_EQ(sys_rt_sigaction(SIGUSR1, &act, nullptr, 16), -EFAULT);
  host::user_fault_from(nullptr);
}

TEST_F(SignalTest, AlternateStack) {
  process *p = make_process(200, 1, 1000);
  running = p->leader();
  pt_regs *regs = current_user_frame();
  regs->regs[29] = 0x7fff0000;
  stack_t ss = {0x10000, 2047, 0}, old = {};
  EXPECT_EQ(sys_sigaltstack(&ss, nullptr), -ENOMEM);
  ss.ss_flags = 4;
  ss.ss_size = 4096;
  EXPECT_EQ(sys_sigaltstack(&ss, nullptr), -EINVAL);
  ss.ss_flags = 0;
  EXPECT_EQ(sys_sigaltstack(&ss, &old), 0);
  EXPECT_EQ(old.ss_flags, SS_DISABLE);
  EXPECT_EQ(sys_sigaltstack(nullptr, &old), 0);
  EXPECT_EQ(old.ss_sp, 0x10000u);
  EXPECT_EQ(old.ss_size, 4096u);
  EXPECT_EQ(old.ss_flags, 0u);

  // Running on it: reported, and it cannot be changed.
  regs->regs[29] = 0x10800;
  EXPECT_EQ(sys_sigaltstack(nullptr, &old), 0);
  EXPECT_EQ(old.ss_flags, SS_ONSTACK);
  EXPECT_EQ(sys_sigaltstack(&ss, nullptr), -EPERM);
  regs->regs[29] = 0x10000;  // the base itself is not on it
  EXPECT_EQ(sys_sigaltstack(nullptr, &old), 0);
  EXPECT_EQ(old.ss_flags, 0u);

  // An auto-disarming stack is saved into a frame and disabled meanwhile.
  ss = {0x20000, 8192, SS_AUTODISARM};
  EXPECT_EQ(sys_sigaltstack(&ss, nullptr), 0);
  stack_t saved = {};
  EXPECT_EQ(__save_altstack(&saved, 0x21000), 0);
  EXPECT_EQ(saved.ss_sp, 0x20000u);
  EXPECT_EQ(saved.ss_flags, SS_AUTODISARM);
  EXPECT_EQ(current->sas_ss_size, 0u);
  EXPECT_EQ(restore_altstack(&saved), 0);
  EXPECT_EQ(current->sas_ss_sp, 0x20000u);
  EXPECT_EQ(current->sas_ss_size, 8192u);
}

TEST_F(SignalTest, TimedWait) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  running = t;
  sigset_t these = sigset_of(SIGUSR1);
  sigprocmask(SIG_BLOCK, &these, nullptr);
  siginfo info = {};
  timespec zero = {0, 0}, bad = {0, 1000000000}, neg = {-1, 0}, some = {1, 0};
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &zero, 8), -EINVAL);
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &bad, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &neg, 16), -EINVAL);
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &zero, 16), -EAGAIN);
  EXPECT_TRUE(sleeps.empty());

  // The time runs out; then a wanted signal ends the sleep and is taken,
  // while the sleep unblocks the set and the mask comes back afterwards.
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &some, 16), -EAGAIN);
  EXPECT_EQ(sleeps.size(), 1u);
  on_schedule = [&] {
    EXPECT_FALSE(sigismember(&t->blocked, SIGUSR1));
    EXPECT_TRUE(sigismember(&t->real_blocked, SIGUSR1));
    send_sig(SIGUSR1, t, 0);
  };
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, nullptr, 16), SIGUSR1);
  EXPECT_EQ(user_word(&info, 0), static_cast<u32>(SIGUSR1));  // the big-endian user layout
  EXPECT_EQ(user_word(&info, 4), static_cast<u32>(SI_USER));
  EXPECT_EQ(user_word(&info, 12), 200u);  // sent by the thread itself
  EXPECT_TRUE(sigismember(&t->blocked, SIGUSR1));
  EXPECT_TRUE(sigisemptyset(&t->real_blocked));

  // Another signal ends it with EINTR and stays pending.
  set_action(p, SIGUSR2, handler_action(HANDLER));
  on_schedule = [&] { send_sig(SIGUSR2, t, 0); };
  EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &some, 16), -EINTR);
  EXPECT_TRUE(pending_in(&t->pending, SIGUSR2));
}

TEST_F(SignalTest, SuspendSleepsUntilASignalAndRestoresTheMaskLater) {
  process *p = make_process(200, 1, 1000);
  task_struct *t = p->leader();
  running = t;
  set_action(p, SIGUSR1, handler_action(HANDLER));
  sigset_t b = sigset_of(SIGUSR1);
  sigprocmask(SIG_BLOCK, &b, nullptr);
  sigset_t during = sigset_of(SIGUSR2);
  on_schedule = [&] { send_sig(SIGUSR1, t, 0); };
  EXPECT_EQ(sys_rt_sigsuspend(&during, 8), -EINVAL);
  EXPECT_EQ(sys_rt_sigsuspend(&during, 16), -ERESTARTNOHAND);
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(test_thread_flag(TIF_RESTORE_SIGMASK));
  EXPECT_TRUE(sigismember(&t->saved_sigmask, SIGUSR1));
  EXPECT_TRUE(sigismember(&t->blocked, SIGUSR2));
  ksignal ks;
  EXPECT_EQ(deliver(t, &ks), SIGUSR1);
}

}  // namespace

}  // namespace zavik

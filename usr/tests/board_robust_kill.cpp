// Robust priority-inheritance futexes of processes killed with SIGKILL.
// The lockers lock and unlock one process-shared robust PI mutex as the C
// library does: the pending entry set before the word is taken or given
// back, the list linked while it is held, the word taken in user mode when
// its identifier is free (a death marked or not), the kernel called
// otherwise or when it has waiters.
// First a holder dies while a waiter sleeps in the kernel on the futex and
// a real-time locker is the first to run after the death: the two must hold
// it one after the other, exactly one of them told of the death. The same
// with threads of one process on a private futex: the holder thread leaves
// by exit, and the real-time locker is woken by its clear-child-tid word.
// Then contenders lock and unlock in a loop while each round forks one more
// such locker and kills it after a delay that steps through the loop in
// board time, so the kill lands before, inside and after each system call
// and list change. Once the victim is reaped its id must be gone from the
// word; every lock must succeed within a bound and find the word naming its
// holder alone while it is held.
#define ZU_PROGRAM "board_robust_kill"
#include "board_common.h"

#include <zu.h>

using namespace zu;
using s32 = int;

namespace {

constexpr int SCHED_FIFO = 1;
constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, FUTEX_PRIVATE_FLAG = 128;
constexpr u32 FUTEX_WAITERS = 0x80000000, FUTEX_OWNER_DIED = 0x40000000, FUTEX_TID_MASK = 0x3fffffff;
constexpr long MAP_SHARED = 0x01, MAP_ANON = 0x800, PROT_RW = 3;
constexpr int CONTENDERS = 3, ROUNDS = 240;
constexpr long TWO_OWNERS = 1;  // a held word found naming another locker

struct timespec32 {
  int sec, nsec;
};

void sleep_ns(long ns) {
  timespec32 t = {int(ns / 1000000000), int(ns % 1000000000)};
  zu_syscall(NR_nanosleep, long(&t), 0);
}

// The C library's layout: the previous link just before the next one.
struct mutex_t {
  volatile u32 lock;
  volatile u32 prev, next;
};

struct robust_head {
  volatile u32 next;
  s32 futex_offset;
  volatile u32 pending;
};

struct shared {
  mutex_t m;
  volatile u32 stop;
  volatile u32 locks;        // locks taken, by every locker
  volatile u32 owner_died;   // of which after a death
  volatile long errors;      // a lock that failed: its error, the first one
  volatile u32 error_word;   // and the word then
  // The hand-over case.
  volatile u32 ready, holder;
  volatile u32 died_seen[2];  // FUTEX_OWNER_DIED found by the waiter, the locker
};

shared *s;
robust_head head;

bool cas(volatile u32 *p, u32 expected, u32 desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

u32 entry_of(mutex_t *m) { return u32(long(&m->next)); }

// A locker's robust list and how it names the futex to the kernel (0, or
// FUTEX_PRIVATE_FLAG between threads of one process). A process has one;
// each thread of the private case its own.
struct locker_ctx {
  robust_head *h;
  int priv;
};
locker_ctx proc_ctx = {&head, 0};

void link(mutex_t *m, robust_head *h) {
  u32 next = h->next;
  m->next = next;
  m->prev = u32(long(&h->next));
  if (next != u32(long(h)))
    *reinterpret_cast<volatile u32 *>(long(next) - 4) = entry_of(m);
  h->next = entry_of(m);
}

void unlink(mutex_t *m, robust_head *h) {
  u32 prev = m->prev, next = m->next;
  *reinterpret_cast<volatile u32 *>(long(prev)) = next;
  if (next != u32(long(h)))
    *reinterpret_cast<volatile u32 *>(long(next) - 4) = prev;
}

// Takes the mutex: the word from free in user mode (also from free with a
// death marked, as the C library does), else through the kernel with a
// bound of two seconds. 1 after a death, 0, or the error.
long lock(mutex_t *m, u32 me, const locker_ctx &c = proc_ctx) {
  c.h->pending = entry_of(m);
  u32 old = m->lock;
  if (!(old & FUTEX_TID_MASK) && cas(&m->lock, old, me | (old & FUTEX_OWNER_DIED))) {
  } else {
    timespec32 at = {};
    zu_syscall(NR_clock_gettime, 0, long(&at));
    at.sec += 2;
    long r;
    do
      r = zu_syscall(NR_futex, long(&m->lock), FUTEX_LOCK_PI | c.priv, 0, long(&at), 0, 0);
    while (r == -EINTR);
    if (r) {
      c.h->pending = 0;
      return r;
    }
  }
  link(m, c.h);
  c.h->pending = 0;
  s->locks = s->locks + 1;
  // A death before: the state is made consistent again.
  for (u32 v = m->lock; v & FUTEX_OWNER_DIED; v = m->lock) {
    if (cas(&m->lock, v, v & ~FUTEX_OWNER_DIED)) {
      s->owner_died = s->owner_died + 1;
      return 1;
    }
  }
  return 0;
}

bool register_list(robust_head *h = &head) {
  *h = {u32(long(h)), s32(long(&s->m.lock) - long(&s->m.next)), 0};
  return zu_syscall(NR_set_robust_list, long(h), 12) == 0;
}

// Records the first failure seen by a locker.
void fail(long why, u32 word) {
  if (!s->errors) {
    s->errors = why;
    s->error_word = word;
  }
}

void unlock(mutex_t *m, const locker_ctx &c = proc_ctx) {
  c.h->pending = entry_of(m);
  unlink(m, c.h);
  u32 old = m->lock;
  if ((old & FUTEX_WAITERS) || !cas(&m->lock, old, 0))
    zu_syscall(NR_futex, long(&m->lock), FUTEX_UNLOCK_PI | c.priv, 0, 0, 0, 0);
  c.h->pending = 0;
}

void spin(int n) {
  for (int i = 0; i < n; i++)
    asm volatile("" ::: "memory");
}

// A locker's loop, its list registered at its start.
[[noreturn]] void locker() {
  u32 me = u32(getpid());
  if (!register_list())
    exit(2);
  while (!s->stop) {
    long r = lock(&s->m, me);
    if (r < 0) {
      fail(r, s->m.lock);
      exit(3);
    }
    // Held: the word names this locker alone, also after others ran.
    spin(100);
    zu_syscall(NR_sched_yield);
    u32 word = s->m.lock;
    if ((word & FUTEX_TID_MASK) != me)
      fail(TWO_OWNERS, word);
    unlock(&s->m);
    spin(50);
  }
  exit(0);
}

long fork_locker() {
  long pid = fork();
  if (pid == 0)
    locker();
  return pid;
}

long setsched(long policy, int prio) { return zu_syscall(NR_sched_setscheduler, 0, policy, long(&prio)); }

// The state letter in DIR/stat.
char state_of_path(const char *dir) {
  char path[64], buf[256];
  snprintf(path, sizeof(path), "%s/stat", dir);
  long n = slurp(path, buf, sizeof(buf));
  for (long i = n - 1; i > 1; i--)
    if (buf[i] == ')')
      return i + 2 < n ? buf[i + 2] : '?';
  return '?';
}

char state_of(long pid) {
  char dir[32];
  snprintf(dir, sizeof(dir), "/proc/%ld", pid);
  return state_of_path(dir);
}

// Holds mutex m for a while (sleeping, so that the others run), checking
// that the word names this holder alone, and gives it back. which: 0 the
// waiter, 1 the locker. False when the lock failed.
bool hold(mutex_t *m, int which, long r, u32 me, long ms, const locker_ctx &c = proc_ctx) {
  if (r < 0) {
    fail(r, m->lock);
    return false;
  }
  s->died_seen[which] = r == 1;
  sleep_ns(ms * 1000000);
  u32 word = m->lock;
  if ((word & FUTEX_TID_MASK) != me)
    fail(TWO_OWNERS, word);
  unlock(m, c);
  return true;
}

// The holder: a child of the locker, so that its death wakes the locker.
[[noreturn]] void handover_holder() {
  setsched(0, 0);  // SCHED_OTHER again
  u32 me = u32(getpid());
  if (!register_list())
    exit(2);
  if (lock(&s->m, me) != 0)
    exit(4);
  s->holder = me;
  s->ready = 1;
  zu_syscall(NR_futex, long(&s->ready), FUTEX_WAKE, 1, 0, 0, 0);
  for (;;)
    zu_syscall(NR_pause);
}

// The locker: real-time, so that it is the first to run after the death.
[[noreturn]] void handover_locker() {
  if (setsched(SCHED_FIFO, 10) != 0)
    exit(5);
  u32 me = u32(getpid());
  if (!register_list())
    exit(2);
  long h = fork();
  if (h == 0)
    handover_holder();
  wait4(h, nullptr, 0);
  exit(hold(&s->m, 1, lock(&s->m, me), me, 10) ? 0 : 3);
}

// The hand-over's outcome: the two held it one after the other, one of
// them told of the death, and it is free at the end.
void check_handover(const char *who, u32 word) {
  CHECK(s->errors != TWO_OWNERS, "hand-over (%s): a held word named another locker: 0x%x", who, s->error_word);
  CHECK(s->errors >= 0, "hand-over (%s): a lock failed with %ld, the word 0x%x", who, s->errors, s->error_word);
  CHECK(s->died_seen[0] + s->died_seen[1] == 1, "%s: the death seen by the waiter %u, by the locker %u", who,
        s->died_seen[0], s->died_seen[1]);
  CHECK(word == 0, "%s: the word at the end: 0x%x", who, word);
  s->errors = 0;
}

[[noreturn]] void handover_waiter() {
  u32 me = u32(getpid());
  if (!register_list())
    exit(2);
  exit(hold(&s->m, 0, lock(&s->m, me), me, 30) ? 0 : 3);
}

// A holder dies while a waiter sleeps in the kernel on the futex, and a
// locker of higher priority runs first after the death (the holder's
// parent, woken by its death). The futex must already be the waiter's (the
// death marked): free at that moment, the locker would take it in user mode
// beside the waiter the rt_mutex goes to. Through the kernel the locker may
// take it first (a higher priority goes before a woken waiter that has not
// run yet); either way the two hold it one after the other and exactly one
// of them is told of the death.
void handover() {
  s->m = {};
  s->ready = 0;
  long l = fork();
  if (l == 0)
    handover_locker();
  while (!s->ready)
    zu_syscall(NR_futex, long(&s->ready), 0 /* FUTEX_WAIT */, 0, 0, 0, 0);
  long w = fork();
  if (w == 0)
    handover_waiter();
  for (int i = 0; i < 500 && !((s->m.lock & FUTEX_WAITERS) && state_of(w) == 'S'); i++)
    sleep_ns(2000000);
  CHECK((s->m.lock & FUTEX_WAITERS) && state_of(w) == 'S', "the waiter does not wait: word 0x%x", s->m.lock);
  kill(long(s->holder), SIGKILL);
  int ls = 0, ws = 0;
  CHECK(wait4(l, &ls, 0) == l && exited(ls) && exit_code(ls) == 0, "locker status 0x%x", ls);
  CHECK(wait4(w, &ws, 0) == w && exited(ws) && exit_code(ws) == 0, "waiter status 0x%x", ws);
  check_handover("processes", s->m.lock);
}

// The private case: threads of this process, each with its robust list,
// the futex word in private memory.
enum { T_HOLDER, T_WAITER, T_LOCKER, THREADS };
mutex_t private_m;
robust_head thread_heads[THREADS];
alignas(8) unsigned char thread_stacks[THREADS][8192];
volatile u32 thread_tid[THREADS];  // each thread's clear-child-tid word
volatile u32 holder_go;

long futex(volatile u32 *word, int op, u32 val) { return zu_syscall(NR_futex, long(word), op, long(val), 0, 0, 0); }

// A thread's start: its robust list and its clear-child-tid word.
locker_ctx thread_start(int t) {
  if (!register_list(&thread_heads[t]))
    fail(-EINVAL, 0);
  zu_syscall(NR_set_tid_address, long(&thread_tid[t]));
  return {&thread_heads[t], FUTEX_PRIVATE_FLAG};
}

[[noreturn]] void thread_exit() {
  for (;;)
    zu_syscall(NR_exit, 0);
}

[[noreturn]] void private_holder() {
  locker_ctx c = thread_start(T_HOLDER);
  u32 me = u32(zu_syscall(NR_gettid));
  if (lock(&private_m, me, c) == 0) {
    s->holder = me;
    s->ready = 1;
    futex(&s->ready, FUTEX_WAKE, 1);
    while (!holder_go)
      futex(&holder_go, FUTEX_WAIT, 0);
  } else {
    fail(-EAGAIN, private_m.lock);
  }
  thread_exit();  // the mutex still held
}

[[noreturn]] void private_waiter() {
  locker_ctx c = thread_start(T_WAITER);
  u32 me = u32(zu_syscall(NR_gettid));
  hold(&private_m, 0, lock(&private_m, me, c), me, 30, c);
  thread_exit();
}

// Real-time, woken by the holder's exit through its clear-child-tid word.
[[noreturn]] void private_locker() {
  if (setsched(SCHED_FIFO, 10) != 0)
    fail(-EPERM, 0);
  locker_ctx c = thread_start(T_LOCKER);
  u32 me = u32(zu_syscall(NR_gettid));
  for (u32 t; (t = thread_tid[T_HOLDER]) != 0;)
    futex(&thread_tid[T_HOLDER], FUTEX_WAIT, t);
  hold(&private_m, 1, lock(&private_m, me, c), me, 10, c);
  thread_exit();
}

char thread_state(long tid) {
  char dir[48];
  snprintf(dir, sizeof(dir), "/proc/self/task/%ld", tid);
  return state_of_path(dir);
}

long start_thread(int t, void (*fn)()) {
  constexpr unsigned long CLONE_THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
  thread_tid[t] = 1;  // until the thread's exit clears it
  long tid = clone_run(CLONE_THREAD_FLAGS, thread_stacks[t] + sizeof(thread_stacks[t]), fn);
  if (tid < 0)
    thread_tid[t] = 0;
  return tid;
}

// The holder thread leaves by exit while the waiter thread sleeps in the
// kernel on the private futex, and the real-time locker thread runs first
// after the exit. The walk must find the waiter's PI state by the private
// key the waiter queued with and hand the futex to it: marked free, the
// locker would take the word in user mode beside the waiter.
void handover_threads() {
  s->ready = 0;
  s->died_seen[0] = 0;
  s->died_seen[1] = 0;
  long h = start_thread(T_HOLDER, private_holder);
  CHECK(h > 0, "clone: %ld", h);
  if (h <= 0)
    return;
  while (!s->ready)
    futex(&s->ready, FUTEX_WAIT, 0);
  long l = start_thread(T_LOCKER, private_locker);
  long w = start_thread(T_WAITER, private_waiter);
  CHECK(l > 0 && w > 0, "clone: %ld %ld", l, w);
  for (int i = 0; i < 500 && !((private_m.lock & FUTEX_WAITERS) && thread_state(w) == 'S' && thread_state(l) == 'S');
       i++)
    sleep_ns(2000000);
  CHECK((private_m.lock & FUTEX_WAITERS) && thread_state(w) == 'S', "the waiter thread does not wait: word 0x%x",
        private_m.lock);
  holder_go = 1;
  futex(&holder_go, FUTEX_WAKE, 1);
  // The holder's exit wakes one waiter on its word, the locker: the holder
  // is joined last, through the locker.
  static const int join_order[] = {T_LOCKER, T_WAITER, T_HOLDER};
  for (int t : join_order)
    for (u32 v; (v = thread_tid[t]) != 0;)
      futex(&thread_tid[t], FUTEX_WAIT, v);
  check_handover("threads", private_m.lock);
}

}  // namespace

int main(int, char **, char **) {
  s = reinterpret_cast<shared *>(zu_syscall(NR_mmap, 0, 4096, PROT_RW, MAP_SHARED | MAP_ANON, -1, 0));
  handover();
  handover_threads();
  *s = {};
  long contenders[CONTENDERS];
  for (long &c : contenders)
    c = fork_locker();
  // The delays step through a few of the loop's rounds, 1.3 us apart in
  // board time, and wrap.
  int bad_rounds = 0;
  for (int round = 0; round < ROUNDS && !s->errors; round++) {
    long victim = fork_locker();
    sleep_ns(20000 + (round * 1300) % 300000);
    kill(victim, SIGKILL);
    int st = 0;
    CHECK(wait4(victim, &st, 0) == victim && !exited(st) && term_signal(st) == SIGKILL, "round %d: status 0x%x",
          round, st);
    u32 word = s->m.lock;
    if ((word & FUTEX_TID_MASK) == u32(victim)) {
      if (bad_rounds++ < 4)
        printf("board_robust_kill: round %d: the reaped victim %ld still holds the word 0x%x\n", round, victim, word);
    }
  }
  CHECK(bad_rounds == 0, "%d of %d rounds left the word to the dead", bad_rounds, ROUNDS);
  s->stop = 1;
  for (long c : contenders) {
    int st = 0;
    CHECK(wait4(c, &st, 0) == c && exited(st) && exit_code(st) == 0, "contender %ld: status 0x%x", c, st);
  }
  CHECK(s->errors != TWO_OWNERS, "a held word named another locker: 0x%x", s->error_word);
  CHECK(s->errors >= 0, "a lock failed with %ld, the word 0x%x", s->errors, s->error_word);
  CHECK(s->owner_died > 0, "no lock saw a death (%u locks)", s->locks);
  printf("board_robust_kill: %u locks, %u after a death\n", s->locks, s->owner_died);
  return failures ? 1 : 0;
}

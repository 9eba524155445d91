// Robust futexes of a process the out-of-memory killer ends. A holder
// (oom_score_adj 1000) keeps a plain and a priority-inheritance robust
// futex in a shared page, laid out as the C library lays its process-shared
// robust mutexes out, on a robust list whose head is in its own private
// memory: in .bss, in .data, or in a private page mapped at 0x100000. A
// waiter blocks on each futex, and the holder then allocates until the
// killer ends it. The reaper takes private memory away while the victim is
// still on its way out; each waiter must still get its futex marked
// FUTEX_OWNER_DIED (the C library's EOWNERDEAD), within a bound of board
// time. Another round has a second thread of the holder take the futexes:
// the reaper waits for every thread that uses the space. Last, a holder
// stopped by its tracer at its exit event, short of the walk, is reaped
// all the same about a second after the kill.
#define ZU_PROGRAM "board_robust_oom"
#include "board_common.h"

#include <zu.h>

using namespace zu;
using s32 = int;

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7;
constexpr u32 FUTEX_WAITERS = 0x80000000, FUTEX_OWNER_DIED = 0x40000000, FUTEX_TID_MASK = 0x3fffffff;
constexpr long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_FIXED = 0x10, MAP_ANON = 0x800, PROT_RW = 3;
constexpr int WNOHANG = 1;

long futex(volatile u32 *uaddr, int op, u32 val) { return zu_syscall(NR_futex, long(uaddr), op, long(val), 0, 0, 0); }

char *map(long addr, long len, long flags) {
  return reinterpret_cast<char *>(zu_syscall(NR_mmap, addr, len, PROT_RW, flags, -1, 0));
}

// A process-shared robust mutex as the C library keeps one: the lock word,
// and the list links the robust list runs through.
struct mutex_t {
  volatile u32 lock;
  u32 type;
  volatile u32 next, prev;
};

struct robust_head {
  volatile u32 next;
  s32 futex_offset;
  volatile u32 pending;
};

struct shared {
  mutex_t plain, pi;
  volatile u32 ready, go;
  volatile u32 seen[2];  // the word each waiter found when it got the futex
  volatile long got[2];  // 1 once it holds it
};

shared *s;
robust_head bss_head;
robust_head data_head = {1, 2, 3};
char thread_stack[4096] __attribute__((aligned(8)));

// Locks both futexes through a robust list at head for the calling thread.
void take_both(robust_head *head) {
  u32 me = u32(zu_syscall(NR_gettid));
  head->futex_offset = s32(long(&s->plain.lock) - long(&s->plain.next));
  head->pending = 0;
  s->plain.lock = me;
  s->pi.lock = me;
  s->plain.next = u32(long(&s->pi.next));
  s->pi.next = u32(long(head));
  head->next = u32(long(&s->plain.next));
  if (zu_syscall(NR_set_robust_list, long(head), 12) != 0)
    exit(2);
  s->ready = 1;
  futex(&s->ready, FUTEX_WAKE, 1);
}

robust_head *round_head;
bool round_thread;

// The holder's second thread: takes the futexes and sleeps until the kill
// ends the whole group.
void locking_thread() {
  take_both(round_head);
  for (;;)
    zu_syscall(NR_pause);
}

// Takes the futexes (or has a second thread take them), then eats memory.
[[noreturn]] void holder() {
  long fd = open("/proc/self/oom_score_adj", O_WRONLY);
  write(int(fd), "1000", 4);
  close(int(fd));
  if (round_thread) {
    constexpr unsigned long CLONE_THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
    if (clone_run(CLONE_THREAD_FLAGS, thread_stack + sizeof(thread_stack), locking_thread) <= 0)
      exit(3);
  } else {
    take_both(round_head);
  }
  while (!s->go)
    futex(&s->go, FUTEX_WAIT, 0);
  for (;;) {
    char *p = map(0, 1 << 20, MAP_PRIVATE | MAP_ANON);
    if (long(p) < 0 && long(p) > -4096) {
      idle_ms(1);
      continue;
    }
    for (long i = 0; i < (1 << 20); i += 4096)
      p[i] = 1;
  }
}

// Waits on the plain futex as the C library does, then takes it once free.
[[noreturn]] void plain_waiter() {
  u32 me = u32(getpid());
  for (;;) {
    u32 v = s->plain.lock;
    if (!(v & FUTEX_TID_MASK)) {
      s->plain.lock = me | (v & FUTEX_OWNER_DIED);
      s->seen[0] = v;
      s->got[0] = 1;
      exit(0);
    }
    s->plain.lock = v | FUTEX_WAITERS;  // the holder sleeps: no race on the one processor
    futex(&s->plain.lock, FUTEX_WAIT, v | FUTEX_WAITERS);
  }
}

// Blocks in the kernel on the priority-inheritance futex.
[[noreturn]] void pi_waiter() {
  long r = futex(&s->pi.lock, FUTEX_LOCK_PI, 0);
  s->seen[1] = s->pi.lock;
  s->got[1] = r == 0 ? 1 : r;
  exit(0);
}

char state_of(long pid) {
  char path[32], buf[256];
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  long n = slurp(path, buf, sizeof(buf));
  for (long i = n - 1; i > 1; i--)
    if (buf[i] == ')')
      return i + 2 < n ? buf[i + 2] : '?';
  return '?';
}

long fork_run(void (*fn)()) {
  long pid = fork();
  if (pid == 0) {
    fn();
    exit(9);
  }
  return pid;
}


void round(const char *where, robust_head *head, bool with_thread) {
  *s = {};
  s->plain.type = s->pi.type = 4 | 128;  // robust, process-shared (the second also PI in use)
  round_head = head;
  round_thread = with_thread;
  long h = fork_run(holder);
  while (!s->ready)
    futex(&s->ready, FUTEX_WAIT, 0);
  long w[2] = {fork_run(plain_waiter), fork_run(pi_waiter)};
  // Both waiters asleep on their futexes before the holder starts eating.
  for (int i = 0; i < 500 && !((s->plain.lock & FUTEX_WAITERS) && (s->pi.lock & FUTEX_WAITERS) &&
                               state_of(w[0]) == 'S' && state_of(w[1]) == 'S');
       i++)
    idle_ms(2);
  CHECK((s->plain.lock & FUTEX_WAITERS) && (s->pi.lock & FUTEX_WAITERS), "%s: words 0x%x 0x%x before the kill",
        where, s->plain.lock, s->pi.lock);
  s->go = 1;
  futex(&s->go, FUTEX_WAKE, 1);
  int st = 0;
  CHECK(wait4(h, &st, 0) == h && !exited(st) && term_signal(st) == SIGKILL, "%s: holder status 0x%x", where, st);
  // The waiters get their futexes soon after the death (a bound of board
  // time, generous against the reaper's own).
  bool done[2] = {false, false};
  long end = now_ms() + 5000;
  while ((!done[0] || !done[1]) && now_ms() < end) {
    for (int i = 0; i < 2; i++) {
      int ws = 0;
      if (!done[i] && wait4(w[i], &ws, WNOHANG) == w[i])
        done[i] = true;
    }
    idle_ms(5);
  }
  const char *names[2] = {"plain", "pi"};
  for (int i = 0; i < 2; i++) {
    CHECK(done[i] && s->got[i] == 1, "%s: the %s waiter never got its futex (word 0x%x)", where, names[i],
          i ? s->pi.lock : s->plain.lock);
    CHECK(!done[i] || (s->seen[i] & FUTEX_OWNER_DIED), "%s: the %s waiter found 0x%x", where, names[i], s->seen[i]);
    if (!done[i]) {
      kill(w[i], SIGKILL);
      wait4(w[i], nullptr, 0);
    }
  }
  // The plain waiter found the dead holder's id gone; the PI one owns its
  // word now, the mark of the death kept.
  CHECK(s->seen[0] == (FUTEX_WAITERS | FUTEX_OWNER_DIED), "%s: plain word 0x%x", where, s->seen[0]);
  CHECK((s->seen[1] & FUTEX_TID_MASK) == u32(w[1]), "%s: pi word 0x%x", where, s->seen[1]);
  (void)FUTEX_UNLOCK_PI;
}

long ptrace(long req, long pid, long addr, long data) { return zu_syscall(NR_ptrace, req, pid, addr, data); }

// A victim held short of its exit (stopped for its tracer at its exit
// event, its robust list not yet walked) is still reaped, about a second
// after the kill: the reaper waits for the walk, but not for ever.
void stuck_victim() {
  constexpr long PTRACE_TRACEME = 0, PTRACE_CONT = 7, PTRACE_SETOPTIONS = 0x4200, PTRACE_O_TRACEEXIT = 0x40;
  constexpr int SIGTRAP = 5, PTRACE_EVENT_EXIT = 6;
  *s = {};
  round_head = &bss_head;
  round_thread = false;
  long h = fork();
  if (h == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    kill(getpid(), SIGSTOP);
    holder();
  }
  int st = 0;
  CHECK(wait4(h, &st, 0) == h && (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSTOP, "stuck: first stop 0x%x",
        st);
  CHECK(ptrace(PTRACE_SETOPTIONS, h, 0, PTRACE_O_TRACEEXIT) == 0 && ptrace(PTRACE_CONT, h, 0, 0) == 0,
        "stuck: tracing");
  while (!s->ready)
    futex(&s->ready, FUTEX_WAIT, 0);
  s->go = 1;
  futex(&s->go, FUTEX_WAKE, 1);
  CHECK(wait4(h, &st, 0) == h && (st & 0xff) == 0x7f && (st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)),
        "stuck: exit stop 0x%x", st);
  long start = now_ms(), took = -1;
  char reaped[64];
  snprintf(reaped, sizeof(reaped), "oom_reaper: reaped process %ld (", h);
  while (now_ms() - start < 4000) {
    if (kmsg_has(reaped)) {
      took = now_ms() - start;
      break;
    }
    idle_ms(20);
  }
  CHECK(took >= 800 && took <= 2000, "stuck: reaped %ld ms after the kill", took);
  ptrace(PTRACE_CONT, h, 0, 0);
  CHECK(wait4(h, &st, 0) == h && !exited(st) && term_signal(st) == SIGKILL, "stuck: holder status 0x%x", st);
}

}  // namespace

int main(int, char **, char **) {
  s = reinterpret_cast<shared *>(map(0, 4096, MAP_SHARED | MAP_ANON));
  round(".bss", &bss_head, false);
  round(".data", &data_head, false);
  auto *low = reinterpret_cast<robust_head *>(map(0x100000, 4096, MAP_PRIVATE | MAP_ANON | MAP_FIXED));
  CHECK(long(low) == 0x100000, "the page at 0x100000: %ld", long(low));
  if (long(low) == 0x100000)
    round("a page at 0x100000", low, false);
  round(".bss, held by the second thread", &bss_head, true);
  stuck_victim();
  return failures ? 1 : 0;
}

// Process-shared robust mutexes of the C library (plain and
// priority-inheritance) at their holder's death, the library's own code as
// the peer: its robust list head lies in its static thread data, in .bss.
// First the holder (oom_score_adj 1000) eats memory until the
// out-of-memory killer ends it, while one waiter blocks on each mutex: each
// must get its mutex with EOWNERDEAD. Then a holder of the PI mutex is
// killed with SIGKILL while a waiter blocks on it and a real-time locker
// (the holder's parent, woken by the death) runs first: the two must hold
// it one after the other, exactly one of them with EOWNERDEAD. The holder
// takes it at once, or as its first robust lock after waiting for it in
// the kernel (its robust list must be registered by then all the same, or
// the kernel never learns that it held the mutex). Then a holder whose
// first lock of each mutex waited is killed with no waiter, and the next
// locker must get EOWNERDEAD, not wait out its timeout. Last a short seeded
// mix: lockers of the three kinds of mutex (robust, robust PI, PI only)
// while the robust ones' lockers are killed at seeded moments and replaced
// by fresh ones; every lock must succeed.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct shared {
  pthread_mutex_t m[3];  // robust; robust and PI; PI only
  volatile int ready, go;
  volatile int result[2];  // the lock's result of each waiter, or of waiter and locker
  volatile int overlap;    // a holder found its mutex held by another meanwhile
  volatile int holder[3];
  volatile int mix_error;  // the first failed lock in the mix: mutex, result and word
  volatile unsigned mix_word;
  volatile int mix_locks, mix_died;
  volatile int holder_pid;  // the holder that waits for its first lock
};
static struct shared *s;
static int failures;

#define CHECK(cond, ...)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      printf("board_robust_libc: FAILED: line %d: %s: ", __LINE__, #cond);   \
      printf(__VA_ARGS__);                                                    \
      printf("\n");                                                           \
      failures++;                                                             \
    }                                                                         \
  } while (0)

static void init_mutexes(void) {
  for (int i = 0; i < 3; i++) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (i < 2)
      pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (i)
      pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&s->m[i], &a);
  }
}

static unsigned word_of(int i) { return *(volatile unsigned *)((int *)&s->m[i] + 1); }

static char state_of(pid_t pid) {
  char path[32], buf[256];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
  if (fd >= 0)
    close(fd);
  for (ssize_t i = n - 1; i > 1; i--)
    if (buf[i] == ')')
      return i + 2 < n ? buf[i + 2] : '?';
  return '?';
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, 0);
}

// Locks mutex i within five seconds and records the result; EOWNERDEAD
// makes it consistent. Holds it for ms, checking nobody else takes it.
static void lock_and_hold(int i, int slot, long ms) {
  struct timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += 5;
  int r = pthread_mutex_timedlock(&s->m[i], &at);
  s->result[slot] = r;
  if (r != 0 && r != EOWNERDEAD)
    _exit(1);
  if (r == EOWNERDEAD)
    pthread_mutex_consistent(&s->m[i]);
  if (s->holder[i])
    s->overlap = 1;
  s->holder[i] = getpid();
  sleep_ms(ms);
  if (s->holder[i] != getpid())
    s->overlap = 1;
  s->holder[i] = 0;
  pthread_mutex_unlock(&s->m[i]);
  _exit(0);
}

static void wait_sleeping(pid_t pid, int i) {
  for (int n = 0; n < 500 && !(word_of(i) & 0x80000000u && state_of(pid) == 'S'); n++)
    sleep_ms(2);
}

static void oom_holder(void) {
  int fd = open("/proc/self/oom_score_adj", O_WRONLY);
  write(fd, "1000", 4);
  close(fd);
  pthread_mutex_lock(&s->m[0]);
  pthread_mutex_lock(&s->m[1]);
  s->ready = 1;
  while (!s->go)
    sleep_ms(1);
  for (;;) {
    char *p = mmap(0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      sleep_ms(1);
      continue;
    }
    for (long i = 0; i < (1 << 20); i += 4096)
      p[i] = 1;
  }
}

static void oom_kill(void) {
  memset((void *)s, 0, sizeof *s);
  init_mutexes();
  pid_t h = fork();
  if (!h)
    oom_holder();
  while (!s->ready)
    sleep_ms(1);
  pid_t w[2];
  for (int i = 0; i < 2; i++) {
    w[i] = fork();
    if (!w[i])
      lock_and_hold(i, i, 1);
    wait_sleeping(w[i], i);
  }
  s->go = 1;
  int st = 0;
  CHECK(waitpid(h, &st, 0) == h && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "holder status 0x%x", st);
  for (int i = 0; i < 2; i++) {
    st = 0;
    CHECK(waitpid(w[i], &st, 0) == w[i] && WIFEXITED(st) && WEXITSTATUS(st) == 0, "waiter %d status 0x%x", i, st);
    CHECK(s->result[i] == EOWNERDEAD, "waiter %d got %d, word 0x%x", i, s->result[i], word_of(i));
  }
  CHECK(!s->overlap, "two holders at once");
}

// Takes mutex i and sleeps until killed; with waited, only once the test
// holds it, so that the lock comes through the kernel.
static void holder_of(int i, int waited) {
  if (waited) {
    s->holder_pid = getpid();
    while (!s->go)
      sleep_ms(1);
  }
  if (pthread_mutex_lock(&s->m[i]))
    _exit(4);
  s->ready = getpid();
  for (;;)
    pause();
}

// Holds mutex i while the holder's first lock of it waits in the kernel,
// then hands it over. 0 when the holder did not get it.
static pid_t hand_to_holder(int i) {
  for (int n = 0; n < 2000 && !s->holder_pid; n++)
    sleep_ms(1);
  if (!s->holder_pid)
    return 0;
  pthread_mutex_lock(&s->m[i]);
  s->go = 1;
  wait_sleeping(s->holder_pid, i);
  pthread_mutex_unlock(&s->m[i]);
  for (int n = 0; n < 2000 && !s->ready; n++)
    sleep_ms(1);
  return s->ready;
}

static void rt_locker(int waited) {
  struct sched_param p = {.sched_priority = 10};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p))
    _exit(2);
  pid_t h = fork();
  if (!h) {
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    holder_of(1, waited);
  }
  waitpid(h, 0, 0);
  lock_and_hold(1, 1, 10);
}

static void pi_kill(int waited) {
  memset((void *)s, 0, sizeof *s);
  init_mutexes();
  pid_t l = fork();
  if (!l)
    rt_locker(waited);
  if (waited)
    hand_to_holder(1);
  for (int n = 0; n < 2000 && !s->ready; n++)
    sleep_ms(1);
  CHECK(s->ready, "no holder (its first lock waited: %d)", waited);
  if (!s->ready)
    return;
  pid_t w = fork();
  if (!w)
    lock_and_hold(1, 0, 30);
  wait_sleeping(w, 1);
  kill(s->ready, SIGKILL);
  int ls = 0, ws = 0;
  CHECK(waitpid(l, &ls, 0) == l && WIFEXITED(ls) && WEXITSTATUS(ls) == 0, "locker status 0x%x", ls);
  CHECK(waitpid(w, &ws, 0) == w && WIFEXITED(ws) && WEXITSTATUS(ws) == 0, "waiter status 0x%x", ws);
  CHECK((s->result[0] == EOWNERDEAD) + (s->result[1] == EOWNERDEAD) == 1 && !s->result[0] + !s->result[1] == 1,
        "waiter got %d, locker %d (the holder's first lock waited: %d)", s->result[0], s->result[1], waited);
  CHECK(!s->overlap, "two holders at once");
}

// A holder whose first lock of mutex i waited dies with no waiter: the next
// locker gets the mutex with EOWNERDEAD.
static void late_locker(int i) {
  memset((void *)s, 0, sizeof *s);
  init_mutexes();
  pid_t h = fork();
  if (!h)
    holder_of(i, 1);
  CHECK(hand_to_holder(i) == h, "mutex %d: the holder did not get it", i);
  kill(h, SIGKILL);
  waitpid(h, 0, 0);
  pid_t w = fork();
  if (!w)
    lock_and_hold(i, 0, 1);
  int st = 0;
  CHECK(waitpid(w, &st, 0) == w && WIFEXITED(st) && WEXITSTATUS(st) == 0, "mutex %d: locker status 0x%x", i, st);
  CHECK(s->result[0] == EOWNERDEAD, "mutex %d: the locker got %d, word 0x%x", i, s->result[0], word_of(i));
}

static unsigned mix_rand(unsigned *x) {
  *x ^= *x << 13;
  *x ^= *x >> 17;
  *x ^= *x << 5;
  return *x;
}

enum { MIX_LOCKERS = 6, MIX_ROUNDS = 30, MIX_KILLS = 48 };

// A locker of mutex i in the mix: locks it, holds it a seeded while (up to
// 2 ms), gives it back and sleeps as long, MIX_ROUNDS times.
static void mix_locker(int i, unsigned seed) {
  for (int round = 0; round < MIX_ROUNDS; round++) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += 5;
    int r = pthread_mutex_timedlock(&s->m[i], &at);
    if (r == EOWNERDEAD) {
      __atomic_fetch_add(&s->mix_died, 1, __ATOMIC_SEQ_CST);
      s->holder[i] = 0;  // the dead holder's
      pthread_mutex_consistent(&s->m[i]);
    } else if (r) {
      if (!s->mix_error) {
        s->mix_word = word_of(i);
        s->mix_error = (i + 1) << 16 | r;
      }
      _exit(1);
    }
    __atomic_fetch_add(&s->mix_locks, 1, __ATOMIC_SEQ_CST);
    if (s->holder[i])
      s->overlap = 1;
    s->holder[i] = getpid();
    sleep_ms(mix_rand(&seed) % 3);
    if (s->holder[i] != getpid())
      s->overlap = 1;
    s->holder[i] = 0;
    pthread_mutex_unlock(&s->m[i]);
    sleep_ms(mix_rand(&seed) % 3);
  }
  _exit(0);
}

// Lockers 0-1 take the robust mutex, 2-3 the robust PI one, 4-5 the PI-only
// one; one of the first four is killed at a seeded moment and a fresh one
// takes its place (its first lock may well wait, through the kernel for
// the PI one). The PI-only lockers are never killed: a dead holder leaves
// such a mutex locked for good.
static void mix(void) {
  memset((void *)s, 0, sizeof *s);
  init_mutexes();
  unsigned seed = 0x2545f491;
  pid_t pids[MIX_LOCKERS];
  for (int k = 0; k < MIX_LOCKERS; k++)
    if (!(pids[k] = fork()))
      mix_locker(k / 2, mix_rand(&seed));
  int kills = 0;
  for (; kills < MIX_KILLS && !s->mix_error; kills++) {
    sleep_ms(1 + mix_rand(&seed) % 8);
    int k = mix_rand(&seed) % 4;
    kill(pids[k], SIGKILL);
    int st = 0;
    waitpid(pids[k], &st, 0);
    CHECK(!WIFEXITED(st) || WEXITSTATUS(st) == 0, "mix: locker %d status 0x%x", k, st);
    if (!(pids[k] = fork()))
      mix_locker(k / 2, mix_rand(&seed));
  }
  for (int k = 0; k < MIX_LOCKERS; k++) {
    int st = 0;
    CHECK(waitpid(pids[k], &st, 0) == pids[k] && WIFEXITED(st) && WEXITSTATUS(st) == 0, "mix: locker %d status 0x%x",
          k, st);
  }
  CHECK(!s->mix_error, "mix: a lock of mutex %d failed with %d, the word 0x%x", (s->mix_error >> 16) - 1,
        s->mix_error & 0xffff, s->mix_word);
  CHECK(!s->overlap, "mix: two holders at once");
  for (int i = 0; i < 3; i++)
    CHECK(!(word_of(i) & 0x3fffffff), "mix: mutex %d still held at the end: 0x%x", i, word_of(i));
  printf("board_robust_libc: mix: %d kills, %d locks, %d after a death\n", kills, s->mix_locks, s->mix_died);
}

int main(void) {
  s = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  oom_kill();
  pi_kill(0);
  pi_kill(1);
  late_locker(0);
  late_locker(1);
  mix();
  return failures ? 1 : 0;
}

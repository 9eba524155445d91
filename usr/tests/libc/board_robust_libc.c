// Process-shared robust mutexes of the C library (plain and
// priority-inheritance) at their holder's death, the library's own code as
// the peer: its robust list head lies in its static thread data, in .bss.
// First the holder (oom_score_adj 1000) eats memory until the
// out-of-memory killer ends it, while one waiter blocks on each mutex: each
// must get its mutex with EOWNERDEAD. Then a holder of the PI mutex is
// killed with SIGKILL while a waiter blocks on it and a real-time locker
// (the holder's parent, woken by the death) runs first: the two must hold
// it one after the other, exactly one of them with EOWNERDEAD.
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
  pthread_mutex_t m[2];  // robust; robust and PI
  volatile int ready, go;
  volatile int result[2];  // the lock's result of each waiter, or of waiter and locker
  volatile int overlap;    // a holder found its mutex held by another meanwhile
  volatile int holder[2];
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
  for (int i = 0; i < 2; i++) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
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

static void pi_holder(void) {
  struct sched_param p = {.sched_priority = 0};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
  pthread_mutex_lock(&s->m[1]);
  s->ready = getpid();
  for (;;)
    pause();
}

static void rt_locker(void) {
  struct sched_param p = {.sched_priority = 10};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p))
    _exit(2);
  pid_t h = fork();
  if (!h)
    pi_holder();
  waitpid(h, 0, 0);
  lock_and_hold(1, 1, 10);
}

static void pi_kill(void) {
  memset((void *)s, 0, sizeof *s);
  init_mutexes();
  pid_t l = fork();
  if (!l)
    rt_locker();
  for (int n = 0; n < 2000 && !s->ready; n++)
    sleep_ms(1);
  CHECK(s->ready, "no holder");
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
        "waiter got %d, locker %d", s->result[0], s->result[1]);
  CHECK(!s->overlap, "two holders at once");
}

int main(void) {
  s = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  oom_kill();
  pi_kill();
  return failures ? 1 : 0;
}

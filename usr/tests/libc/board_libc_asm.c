// The C library's routines written in assembly, called from this program's
// ordinary code as any program calls them: setjmp and longjmp, sigsetjmp and
// siglongjmp with and without the signal mask (also out of a handler),
// pipe() and pipe2() that succeed and that fail (EMFILE at the descriptor
// limit, ENFILE at fs.file-max for uid 65534), clone() with and without a
// shared address space and refused, a thread cancelled while blocked in
// read() and one cancelled on its way in, detached threads that end
// (each unmaps its own stack on the way out), and dlsym() in a static
// program. Each case runs in a child of its own, so a crash in one is
// reported as that case's failure and the others still run.
//
// usage: board_libc_asm [CASE...]   (default: every case)
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NOBODY 65534

static int failures;

#define CHECK(cond, ...)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      printf("board_libc_asm: FAILED: line %d: %s: ", __LINE__, #cond);   \
      printf(__VA_ARGS__);                                                 \
      printf("\n");                                                        \
      failures++;                                                          \
    }                                                                      \
  } while (0)

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

// ---- setjmp and longjmp

static jmp_buf jb;

// Jumps back from DEPTH calls down, each with a frame of its own.
static __attribute__((noinline)) void jump_from(int depth, int val) {
  volatile char frame[64];
  frame[depth % 64] = (char)depth;
  if (depth > 0)
    jump_from(depth - 1, val + frame[depth % 64] - depth);
  longjmp(jb, val);
}

static __attribute__((noinline)) void _jump_from(int depth, int val) {
  volatile char frame[64];
  frame[0] = 0;
  if (depth > 0)
    _jump_from(depth - 1, val + frame[0]);
  _longjmp(jb, val);
}

static void case_setjmp(void) {
  volatile int round = 0;
  volatile long kept = 0x5a5a1234;  // a local of the frame set up before
  int r = setjmp(jb);
  round++;
  if (round == 1) {
    CHECK(r == 0, "first return %d", r);
    kept++;
    jump_from(8, 0);  // longjmp(jb, 0) returns 1
  }
  if (round == 2) {
    CHECK(r == 1, "after longjmp(jb, 0): %d", r);
    jump_from(3, 42);
  }
  if (round == 3)
    CHECK(r == 42, "after longjmp(jb, 42): %d", r);
  CHECK(round == 3 && kept == 0x5a5a1235, "round %d, local %lx", round, (long)kept);

  volatile int round2 = 0;
  r = _setjmp(jb);
  round2++;
  if (round2 == 1) {
    CHECK(r == 0, "_setjmp's first return %d", r);
    _jump_from(5, -3);
  }
  CHECK(round2 == 2 && r == -3, "_longjmp(jb, -3): round %d, %d", round2, r);
}

// ---- sigsetjmp and siglongjmp

static sigjmp_buf sjb;

static void jump_out(int sig) { siglongjmp(sjb, sig + 100); }

static int blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_SETMASK, NULL, &now);
  return sigismember(&now, sig);
}

static void block(int sig) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_BLOCK, &s, NULL);
}

// savemask 1: every jump back restores the mask of the sigsetjmp call, also
// one out of a handler (which runs with its signal blocked); savemask 0
// leaves the mask of the moment of the jump.
static void sigjmp_rounds(int savemask) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  signal(SIGUSR1, jump_out);
  volatile int round = 0;
  int r = sigsetjmp(sjb, savemask);
  round++;
  if (round == 1) {
    CHECK(r == 0, "savemask %d: first return %d", savemask, r);
    block(SIGUSR2);
    siglongjmp(sjb, 0);
  }
  if (round == 2) {
    CHECK(r == 1, "savemask %d: after siglongjmp(sjb, 0): %d", savemask, r);
    CHECK(blocked(SIGUSR2) == !savemask, "savemask %d: SIGUSR2 blocked %d after the jump", savemask,
          blocked(SIGUSR2));
    raise(SIGUSR1);
    CHECK(0, "savemask %d: the handler returned", savemask);
  }
  CHECK(round == 3 && r == SIGUSR1 + 100, "savemask %d: round %d, %d", savemask, round, r);
  CHECK(blocked(SIGUSR1) == !savemask, "savemask %d: SIGUSR1 blocked %d after leaving its handler", savemask,
        blocked(SIGUSR1));
}

static void case_sigsetjmp_mask(void) { sigjmp_rounds(1); }
static void case_sigsetjmp_nomask(void) { sigjmp_rounds(0); }

// ---- pipe() and pipe2()

// The lowest free descriptor.
static int lowest_free(void) {
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

static int try_pipe(int kind, int fd[2]) {
  switch (kind) {
    case 0: return pipe(fd);
    case 1: return pipe2(fd, 0);
    default: return pipe2(fd, O_CLOEXEC | O_NONBLOCK);
  }
}

static const char *const PIPE_CALL[] = {"pipe()", "pipe2(0)", "pipe2(O_CLOEXEC|O_NONBLOCK)"};

static void case_pipe(void) {
  for (int kind = 0; kind < 3; kind++) {
    const char *call = PIPE_CALL[kind];
    int fd[2] = {-7, -7};
    CHECK(try_pipe(kind, fd) == 0, "%s: %s", call, strerror(errno));
    char c = 0;
    CHECK(write(fd[1], "x", 1) == 1 && read(fd[0], &c, 1) == 1 && c == 'x', "%s: the pipe carries no byte", call);
    close(fd[0]);
    close(fd[1]);

    // No descriptor free, then one free (a pipe takes two).
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    for (int spare = 0; spare < 2; spare++) {
      struct rlimit lim = {(rlim_t)(lowest_free() + spare), old.rlim_max};
      setrlimit(RLIMIT_NOFILE, &lim);
      fd[0] = fd[1] = -7;
      errno = 0;
      int r = try_pipe(kind, fd);
      int err = errno;
      setrlimit(RLIMIT_NOFILE, &old);
      CHECK(r == -1 && err == EMFILE, "%s with %d descriptors free: %d, %s", call, spare, r, strerror(err));
      CHECK(fd[0] == -7 && fd[1] == -7, "%s failed but wrote %d %d", call, fd[0], fd[1]);
      CHECK(lowest_free() == (int)lim.rlim_cur - spare, "%s failed but kept a descriptor", call);
    }
  }
  int fd[2];
  errno = 0;
  CHECK(pipe2(fd, 0x40000000) == -1 && errno == EINVAL, "pipe2 with an unknown flag: %s", strerror(errno));
}

// fs.file-max at 0: every unprivileged file is refused.
static void case_pipe_file_max(void) {
  char old[32] = "";
  int f = open("/proc/sys/fs/file-max", O_RDWR);
  CHECK(f >= 0 && read(f, old, sizeof(old) - 1) > 0, "fs.file-max unreadable: %s", strerror(errno));
  if (f < 0)
    return;
  CHECK(pwrite(f, "0\n", 2, 0) == 2, "fs.file-max not set: %s", strerror(errno));
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(NOBODY) || setuid(NOBODY))
      _exit(90);
    int res = 0;
    for (int kind = 0; kind < 3; kind++) {
      int fd[2] = {-7, -7};
      errno = 0;
      int r = try_pipe(kind, fd);
      if (r != -1 || errno != ENFILE || fd[0] != -7 || fd[1] != -7) {
        printf("board_libc_asm: %s as uid %d at fs.file-max 0: %d, %s\n", PIPE_CALL[kind], NOBODY, r,
               strerror(errno));
        res |= 1 << kind;
      }
    }
    _exit(res);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(pwrite(f, old, strlen(old), 0) == (ssize_t)strlen(old), "fs.file-max not restored: %s", strerror(errno));
  close(f);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the unprivileged child: status %#x", status);
}

// ---- clone()

static volatile int clone_mark;

static int clone_child(void *arg) {
  clone_mark = *(int *)arg;
  return *(int *)arg + 1;
}

static int run_clone(int flags, int value, int *status) {
  size_t size = 64 * 1024;
  char *stack = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int pid = clone(clone_child, stack + size, flags | SIGCHLD, &value);
  if (pid > 0)
    waitpid(pid, status, __WALL);
  munmap(stack, size);
  return pid;
}

static void case_clone(void) {
  int status = 0;
  clone_mark = 0;
  CHECK(run_clone(0, 20, &status) > 0, "clone: %s", strerror(errno));
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 21 && clone_mark == 0,
        "clone without CLONE_VM: status %#x, mark %d", status, clone_mark);
  status = 0;
  CHECK(run_clone(CLONE_VM, 30, &status) > 0, "clone(CLONE_VM): %s", strerror(errno));
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 31 && clone_mark == 30,
        "clone with CLONE_VM: status %#x, mark %d", status, clone_mark);
  errno = 0;
  CHECK(run_clone(CLONE_SIGHAND, 40, &status) == -1 && errno == EINVAL,
        "CLONE_SIGHAND without CLONE_VM: %s", strerror(errno));
}

// ---- Cancellation in a blocking call

static int tasks(void) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return -1;
  for (struct dirent *e; (e = readdir(d));)
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The state letter of thread TID of this process, '?' if there is none.
static char task_state(int tid) {
  char path[64], buf[256];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return '?';
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  buf[n > 0 ? n : 0] = 0;
  char *p = strrchr(buf, ')');
  return p && p[1] ? p[2] : '?';
}

struct blocker {
  int fd;                // the empty pipe it reads
  volatile int tid;      // set once it runs
  volatile int go;       // the main thread has cancelled it
  volatile int cleaned;  // its cleanup handler ran
  int late;              // cancellation disabled until go, then read()
};

static void cleanup(void *arg) { ((struct blocker *)arg)->cleaned = 1; }

static void *blocker_main(void *arg) {
  struct blocker *b = arg;
  if (b->late)
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  b->tid = syscall(SYS_gettid);
  pthread_cleanup_push(cleanup, b);
  if (b->late) {
    while (!b->go)
      sched_yield();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  }
  char c;
  read(b->fd, &c, 1);
  pthread_cleanup_pop(0);
  return (void *)1;
}

static void cancel_round(int late) {
  int fd[2];
  pipe(fd);
  struct blocker b = {.fd = fd[0], .late = late};
  pthread_t t;
  CHECK(pthread_create(&t, NULL, blocker_main, &b) == 0, "pthread_create");
  long end = now_ms() + 10000;
  while (!b.tid && now_ms() < end)
    sleep_ms(1);
  // Blocked in read(), or held before it with cancellation disabled.
  while (!late && task_state(b.tid) != 'S' && now_ms() < end)
    sleep_ms(1);
  CHECK(b.tid && (late || task_state(b.tid) == 'S'), "late %d: the thread never blocked (%c)", late,
        task_state(b.tid));
  CHECK(pthread_cancel(t) == 0, "pthread_cancel");
  b.go = 1;
  void *res = NULL;
  CHECK(pthread_join(t, &res) == 0, "pthread_join");
  CHECK(res == PTHREAD_CANCELED && b.cleaned, "late %d: thread ended with %p, cleanup %d", late, res, b.cleaned);
  close(fd[0]);
  close(fd[1]);
}

static void case_cancel(void) {
  cancel_round(0);
  cancel_round(1);
}

// ---- Detached threads' exit

static int report[2];

// Odd threads return, even ones call pthread_exit() with $25 (a temporary
// register to a caller of position-dependent code) holding a kernel
// address.
static void *detached_main(void *arg) {
  char local = 0;
  void *where = (void *)&local;
  write(report[1], &where, sizeof(where));
  if ((long)arg & 1)
    return NULL;
  __asm__ __volatile__("li $25, 0x80000000" : : : "$25");
  pthread_exit(NULL);
}

static int mapped(void *addr) {
  unsigned char vec;
  void *page = (void *)((unsigned long)addr & ~4095UL);
  return mincore(page, 4096, &vec) == 0 || errno != ENOMEM;
}

static void case_detached(void) {
  pipe(report);
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < 16; i++) {
    pthread_t t;
    CHECK(pthread_create(&t, &a, detached_main, (void *)(long)i) == 0, "pthread_create %d", i);
    void *where = NULL;
    CHECK(read(report[0], &where, sizeof(where)) == sizeof(where), "thread %d did not report", i);
    long end = now_ms() + 10000;
    while ((tasks() != 1 || mapped(where)) && now_ms() < end)
      sleep_ms(1);
    CHECK(tasks() == 1, "thread %d: %d threads left", i, tasks());
    CHECK(!mapped(where), "thread %d: its stack at %p still mapped", i, where);
    if (failures)
      break;
  }
}

// ---- dlsym in a static program

static void case_dlsym(void) {
  dlerror();
  void *p = dlsym(RTLD_DEFAULT, "case_dlsym");
  const char *err = dlerror();
  CHECK(p == NULL && err != NULL, "dlsym: %p, %s", p, err ? err : "no error");
}

static const struct {
  const char *name;
  void (*run)(void);
} CASES[] = {
    {"setjmp", case_setjmp},
    {"sigsetjmp_mask", case_sigsetjmp_mask},
    {"sigsetjmp_nomask", case_sigsetjmp_nomask},
    {"pipe", case_pipe},
    {"pipe_file_max", case_pipe_file_max},
    {"clone", case_clone},
    {"cancel", case_cancel},
    {"detached", case_detached},
    {"dlsym", case_dlsym},
};

static int chosen(const char *name, int argc, char **argv) {
  if (argc < 2)
    return 1;
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], name))
      return 1;
  return 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  int failed = 0;
  for (size_t i = 0; i < sizeof(CASES) / sizeof(CASES[0]); i++) {
    if (!chosen(CASES[i].name, argc, argv))
      continue;
    pid_t pid = fork();
    if (pid == 0) {
      CASES[i].run();
      _exit(failures ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      printf("board_libc_asm: %s: ok\n", CASES[i].name);
      continue;
    }
    failed++;
    if (WIFSIGNALED(status))
      printf("board_libc_asm: %s: FAILED: killed by signal %d\n", CASES[i].name, WTERMSIG(status));
    else
      printf("board_libc_asm: %s: FAILED\n", CASES[i].name);
  }
  return failed ? 1 : 0;
}

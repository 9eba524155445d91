// Edge rules of signals, waits, descriptors, mappings and terminals: signal
// 128 sent, waitid telling a killed child from one that dumped core, a wait
// for the process group from a thread other than the leader, F_SETSIG's
// bound, SIGIO from a root-set owner to another user's process, write hint 5,
// a seek to exactly the file-size limit, readv over a terminal stopping at a
// short read, word erase keeping the blank before the word, munmap ending
// where the next mapping starts, and a fault one page past a file's end.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_NONBLOCK = 0x80, O_CREAT = 0x100, O_NOCTTY = 0x800, FASYNC = 0x1000, O_LARGEFILE = 0x2000;
constexpr int SIGQUIT = 3, SIGBUS = 10, SIGSEGV = 11, SIGIO = 22;
constexpr int F_SETFL = 4, F_SETSIG = 10, F_SETOWN = 24, F_SET_RW_HINT = 1036;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2,
               MAP_ANONYMOUS = 0x800;
constexpr long PAGE = 4096;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("signal_fd_rules: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

struct user_sigaction {
  u32 flags;
  unsigned long handler;
  u32 mask[4];
};

void sleep_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// Runs fn in a child; its wait status.
int in_child(void (*fn)()) {
  long pid = fork();
  if (pid == 0) {
    fn();
    exit(0);
  }
  int st = 0;
  wait4(pid, &st, 0);
  return st;
}

void signal_128() {
  user_sigaction ign = {0, 1, {0, 0, 0, 0}};  // SIG_IGN
  check(zu_syscall(NR_rt_sigaction, 128, long(&ign), 0, 16) == 0, "ignore signal 128", 0);
  long r = kill(getpid(), 128);
  check(r == 0, "kill with signal 128", r);
  r = kill(getpid(), 129);
  check(r == -EINVAL, "kill with signal 129", r);
}

// The si_code of a waitid for pid (WEXITED).
long waitid_code(long pid, int *status) {
  int info[32] = {};
  long r = zu_syscall(NR_waitid, 1 /* P_PID */, pid, long(info), 4 /* WEXITED */, 0);
  if (r)
    return r;
  *status = info[5];  // signo, code, errno, pid, uid, status
  return info[1];
}

void waitid_codes() {
  long pid = fork();
  if (pid == 0) {
    for (;;)
      sleep_ms(1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  long code = waitid_code(pid, &status);
  check(code == 2 && status == SIGKILL, "a killed child gives CLD_KILLED", code);

  zu_syscall(NR_mkdir, long("/sigrules"), 0755);
  pid = fork();
  if (pid == 0) {
    unsigned long lim[2] = {~0ul, ~0ul};
    zu_syscall(NR_setrlimit, 4 /* RLIMIT_CORE */, long(lim));
    chdir("/sigrules");
    kill(getpid(), SIGQUIT);
    exit(1);
  }
  code = waitid_code(pid, &status);
  check(code == 3 && status == SIGQUIT, "a child that dumped core gives CLD_DUMPED", code);
  zu_syscall(NR_unlink, long("/sigrules/core"));
}

// A thread other than the leader forks and waits for "any child of my
// process group": the group is the leader's, also after the process moved
// to another group once the thread was running.
volatile long thread_result = 1;
volatile bool thread_go;
alignas(8) char thread_stack[8192];

void group_waiter() {
  while (!thread_go)
    sleep_ms(1);
  long pid = fork();
  if (pid == 0)
    exit(7);
  int st = 0;
  long r = wait4(0, &st, 0);
  thread_result = (r == pid && exited(st) && exit_code(st) == 7) ? 0 : (r < 0 ? r : -1000);
  zu_syscall(NR_exit, 0);  // this thread only
  for (;;) {
  }
}

void thread_group_wait() {
  // A process whose own group this one joins.
  long holder = fork();
  if (holder == 0) {
    zu_syscall(NR_setpgid, 0, 0);
    for (;;)
      sleep_ms(1000);
  }
  for (int i = 0; i < 200 && zu_syscall(NR_getpgid, holder) != holder; i++)
    sleep_ms(1);
  long old_group = zu_syscall(NR_getpgid, 0);

  constexpr unsigned long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000;  // a thread of this process
  thread_result = 1;
  thread_go = false;
  long tid = clone_run(flags, thread_stack + sizeof(thread_stack), group_waiter);
  check(tid > 0, "clone a thread", tid);
  long r = zu_syscall(NR_setpgid, 0, holder);
  check(r == 0, "join the holder's group", r);
  thread_go = true;
  for (int i = 0; i < 200 && thread_result == 1; i++)
    sleep_ms(10);
  check(thread_result == 0, "a thread's wait for its process group reaps the child", thread_result);
  zu_syscall(NR_setpgid, 0, old_group);
  kill(holder, SIGKILL);
  wait4(holder, nullptr, 0);
}

void fcntl_bounds() {
  long fd = open("/sigrules/hints", O_RDWR | O_CREAT, 0644);
  check(fd >= 0, "open a file", fd);
  long r = zu_syscall(NR_fcntl, fd, F_SETSIG, 128);
  check(r == 0, "F_SETSIG 128", r);
  r = zu_syscall(NR_fcntl, fd, F_SETSIG, 129);
  check(r == -EINVAL, "F_SETSIG 129", r);
  u64 hint = 5;
  r = zu_syscall(NR_fcntl, fd, F_SET_RW_HINT, long(&hint));
  check(r == 0, "write hint 5", r);
  hint = 6;
  r = zu_syscall(NR_fcntl, fd, F_SET_RW_HINT, long(&hint));
  check(r == -EINVAL, "write hint 6", r);
  close(int(fd));

  // The file-size limit of the root file system's files is a seek target;
  // one byte more is not.
  fd = open("/sigrules/hints", O_RDWR | O_LARGEFILE);
  const u64 limit = 0xFFFFFFFF000ull;
  s64 result = -1;
  r = zu_syscall(NR_llseek, fd, long(limit >> 32), long(limit & 0xffffffff), long(&result), 0);
  check(r == 0 && u64(result) == limit, "a seek to exactly the size limit", r);
  r = zu_syscall(NR_llseek, fd, long((limit + 1) >> 32), long((limit + 1) & 0xffffffff), long(&result), 0);
  check(r == -EINVAL, "a seek one byte past the size limit", r);
  close(int(fd));
}

// A root-set owner's SIGIO reaches a process of user 1000.
void sigio_from_root() {
  int ready[2], io[2];
  check(zu_syscall(NR_pipe2, long(ready), 0) == 0 && zu_syscall(NR_pipe2, long(io), 0) == 0, "pipes", 0);
  u32 set[4] = {1u << (SIGIO - 1), 0, 0, 0};
  check(zu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, long(set), 0, 16) == 0, "block SIGIO", 0);
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(NR_setresuid, 1000, 1000, 1000))
      exit(2);
    write(ready[1], "r", 1);
    long ts[2] = {5, 0};
    long sig = zu_syscall(NR_rt_sigtimedwait, long(set), 0, long(ts), 16);
    exit(sig == SIGIO ? 0 : 1);
  }
  char c;
  read(ready[0], &c, 1);
  long r = zu_syscall(NR_fcntl, io[0], F_SETOWN, pid);
  r = r ? r : zu_syscall(NR_fcntl, io[0], F_SETFL, FASYNC);
  check(r == 0, "own and arm the pipe", r);
  write(io[1], "x", 1);
  int st = 0;
  wait4(pid, &st, 0);
  check(exited(st) && exit_code(st) == 0, "SIGIO from a root-set owner delivered", st);
  zu_syscall(NR_rt_sigprocmask, 2 /* SIG_UNBLOCK */, long(set), 0, 16);
  int fds[] = {ready[0], ready[1], io[0], io[1]};
  for (int fd : fds)
    close(fd);
}

void terminal_rules() {
  zu_syscall(NR_mkdir, long("/sigrules/pts"), 0755);
  long r = mount("devpts", "/sigrules/pts", "devpts", 0, "ptmxmode=666");
  check(r == 0, "mount devpts", r);
  long master = open("/sigrules/pts/ptmx", O_RDWR | O_NOCTTY);
  check(master >= 0, "open ptmx", master);
  unsigned idx = 0;
  int zero = 0;
  r = zu_syscall(NR_ioctl, master, long(TIOCSPTLCK), long(&zero));
  r = r ? r : zu_syscall(NR_ioctl, master, long(TIOCGPTN), long(&idx));
  char name[32];
  snprintf(name, sizeof(name), "/sigrules/pts/%u", idx);
  long slave = open(name, O_RDWR | O_NOCTTY);
  check(r == 0 && slave >= 0, "open the slave", slave);

  // Canonical mode hands out one line a read: readv stops after the first
  // element's short read, and the second line waits for the next read.
  write(int(master), "ab\ncd\n", 6);
  // Once the input is in, read without blocking: a readv that went on past
  // the short read would find nothing more and must not wait.
  struct {
    int fd;
    short events, revents;
  } pfd = {int(slave), 1 /* POLLIN */, 0};
  r = zu_syscall(NR_poll, long(&pfd), 1, 2000);
  check(r == 1, "the input arrives", r);
  zu_syscall(NR_fcntl, slave, F_SETFL, O_NONBLOCK);
  char a[10], b[10];
  struct {
    void *base;
    unsigned long len;
  } iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  r = zu_syscall(NR_readv, slave, long(iov), 2);
  check(r == 3 && a[0] == 'a', "readv over a terminal ends at the short read", r);
  r = read(int(slave), b, sizeof(b));
  check(r == 3 && b[0] == 'c', "the second line comes with the next read", r);
  zu_syscall(NR_fcntl, slave, F_SETFL, 0);

  // Word erase (^W) takes the word and keeps the blank before it.
  write(int(master), "abc def\x17\n", 9);
  char line[16] = {};
  r = read(int(slave), line, sizeof(line) - 1);
  check(r == 5 && !strcmp(line, "abc \n"), "word erase stops at the blank", r);
  close(int(slave));
  close(int(master));
  zu_syscall(4052, long("/sigrules/pts"), 0);  // umount2
}

long map(long addr, long len, long prot, long flags, long fd = -1) {
  return zu_syscall(NR_mmap2, addr, len, prot, flags, fd, 0);
}

void unmap_before_a_mapping() {
  // Two neighbouring mappings kept apart by their protections.
  long first = map(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  check(first > 0 && zu_syscall(NR_mprotect, first + 2 * PAGE, 2 * PAGE, PROT_READ) == 0, "two mappings", first);
  static long second;
  second = first + 2 * PAGE;
  long r = zu_syscall(NR_munmap, first, 2 * PAGE);
  check(r == 0, "munmap the first", r);
  int st = in_child([] { exit(*reinterpret_cast<volatile char *>(second) == 0 ? 0 : 1); });
  check(exited(st) && exit_code(st) == 0, "the mapping after the unmapped range stays", st);
  st = in_child([] { exit(*reinterpret_cast<volatile char *>(second - PAGE)); });
  check(!exited(st) && term_signal(st) == SIGSEGV, "the unmapped range faults", st);
  zu_syscall(NR_munmap, second, 2 * PAGE);
}

void fault_past_the_end() {
  long fd = open("/sigrules/short", O_RDWR | O_CREAT, 0644);
  char text[100];
  for (char &c : text)
    c = 'z';
  write(int(fd), text, sizeof(text));
  static long m;
  m = map(0, 2 * PAGE, PROT_READ, MAP_SHARED, fd);
  check(m > 0, "map a 100-byte file over two pages", m);
  int st = in_child([] { exit(*reinterpret_cast<volatile char *>(m + 99) == 'z' ? 0 : 1); });
  check(exited(st) && exit_code(st) == 0, "the file's page reads", st);
  st = in_child([] { exit(*reinterpret_cast<volatile char *>(m + PAGE)); });
  check(!exited(st) && term_signal(st) == SIGBUS, "a page past the end gives SIGBUS", st);
  unsigned char resident[2] = {9, 9};
  long r = zu_syscall(NR_mincore, m, 2 * PAGE, long(resident));
  check(r == 0 && resident[0] == 1 && resident[1] == 0, "the fault past the end read no page", resident[1]);
  zu_syscall(NR_munmap, m, 2 * PAGE);
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  signal_128();
  waitid_codes();
  thread_group_wait();
  fcntl_bounds();
  sigio_from_root();
  terminal_rules();
  unmap_before_a_mapping();
  fault_past_the_end();
  if (failures)
    return 1;
  printf("signal_fd_rules: all checks passed\n");
  return 0;
}

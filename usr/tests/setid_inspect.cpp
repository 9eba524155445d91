// A process that changed its ids, looked at from outside: one child for
// each id call, each left no longer dumpable, whose /proc stat and syscall
// files root reads and to which root attaches with ptrace; then unprivileged
// observers, under the child's new uid and under another, whom the tracer
// check refuses. Every look must answer, allowed or refused; none may bring
// the system down. With the argument "hold" it only drops to group and user
// 1000 as a service would, without executing anything, and waits (the
// process the shipped image's ps is tried against). With "open" and paths
// it drops to the unprivileged uid 65534 and opens each path for reading and
// writing, printing each result (the shipped /dev tried as a daemon would).
#include <zu.h>

using namespace zu;

namespace {

constexpr long PTRACE_ATTACH = 16, PTRACE_DETACH = 17;
constexpr int WALL = 0x40000000;

int failures;

void check(bool ok, const char *what, const char *call, long got) {
  if (!ok) {
    printf("setid_inspect: FAILED: %s after %s (got %ld)\n", what, call, got);
    failures++;
  }
}

long pipe(int fd[2]) { return zu_syscall(NR_pipe2, long(fd), 0); }

// The whole file into buf (NUL-terminated): its length or the error.
long slurp(const char *path, char *buf, long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long total = 0, r;
  while (total < n - 1 && (r = read(int(fd), buf + total, size_t(n - 1 - total))) > 0)
    total += r;
  close(int(fd));
  buf[total] = 0;
  return total;
}

bool starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

// Field n (counted from 1, the pid) of a stat line as a number, or -1.
long stat_field(const char *line, int n) {
  const char *p = line;
  // The name may hold blanks: fields after it are counted from its ')'.
  if (n > 2)
    for (const char *q = line; *q; q++)
      if (*q == ')')
        p = q + 1;
  for (int field = n > 2 ? 3 : 1; field < n; field++) {
    while (*p == ' ')
      p++;
    while (*p && *p != ' ')
      p++;
  }
  while (*p == ' ')
    p++;
  if (*p < '0' || *p > '9')
    return -1;
  long v = 0;
  while (*p >= '0' && *p <= '9')
    v = v * 10 + (*p++ - '0');
  return v;
}

struct id_change {
  const char *call;
  long nr, a, b, c;
};

// Each leaves the process with uid or gid 1000 and an address space that
// its owner may no longer dump.
const id_change changes[] = {
    {"setuid", NR_setuid, 1000, 0, 0},           {"setresuid", NR_setresuid, 1000, 1000, 1000},
    {"setreuid", NR_setreuid, 1000, 1000, 0},    {"setfsuid", NR_setfsuid, 1000, 0, 0},
    {"setgid", NR_setgid, 1000, 0, 0},           {"setresgid", NR_setresgid, 1000, 1000, 1000},
};

// Waits until pid sleeps (in its pause): its state in stat is 'S'.
bool sleeping(long pid) {
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  for (int tries = 0; tries < 1000; tries++) {
    if (slurp(path, text, sizeof(text)) > 0)
      for (const char *q = text; *q; q++)
        if (q[0] == ')' && q[1] == ' ' && q[2] == 'S')
          return true;
    zu_syscall(NR_sched_yield);
  }
  return false;
}

// A child that changes its ids as c says, reports on the pipe and waits.
long changed_child(const id_change &c) {
  int fd[2];
  if (pipe(fd))
    return -1;
  long pid = fork();
  if (pid == 0) {
    close(fd[0]);
    // setfsuid answers with the old fsuid, 0; the others with 0.
    char ok = zu_syscall(c.nr, c.a, c.b, c.c) == 0 ? 'y' : 'n';
    write(fd[1], &ok, 1);
    for (;;)
      zu_syscall(NR_pause);
  }
  close(fd[1]);
  char ok = 0;
  long r = pid > 0 ? read(fd[0], &ok, 1) : -1;
  close(fd[0]);
  check(r == 1 && ok == 'y', "the id call succeeds", c.call, ok);
  if (r != 1)
    return -1;
  check(sleeping(pid), "the child waits in pause", c.call, pid);
  return pid;
}

void reap(long pid) {
  kill(pid, SIGKILL);
  int st;
  wait4(pid, &st, WALL);
}

// Root, holding CAP_SYS_PTRACE, may look at everything.
void root_looks(const id_change &c) {
  long pid = changed_child(c);
  if (pid < 0)
    return;
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  long n = slurp(path, text, sizeof(text));
  check(n > 0 && stat_field(text, 1) == pid, "root reads stat", c.call, n);
  // The code's start, shown only to a caller the tracer check lets through.
  check(stat_field(text, 26) > 1, "stat shows root the start of the code", c.call, stat_field(text, 26));

  snprintf(path, sizeof(path), "/proc/%ld/syscall", pid);
  n = slurp(path, text, sizeof(text));
  // Outside a traced call the number is -1, with the stack pointer and pc.
  check(n > 0 && (starts(text, "-1 0x") || (text[0] >= '0' && text[0] <= '9')), "root reads syscall", c.call, n);

  long r = zu_syscall(NR_ptrace, PTRACE_ATTACH, pid, 0, 0);
  check(r == 0, "root attaches", c.call, r);
  if (r == 0) {
    int st = 0;
    r = wait4(pid, &st, WALL);
    check(r == pid && (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSTOP, "the tracee stops", c.call, st);
    r = zu_syscall(NR_ptrace, PTRACE_DETACH, pid, 0, 0);
    check(r == 0, "root detaches", c.call, r);
  }
  reap(pid);
}

// An observer child with uid uid looks at target and reports what it saw:
// attach refused, stat without the code's start, syscall not opened.
int observer(long target, long uid) {
  if (zu_syscall(NR_setuid, uid) != 0)
    return 1;
  if (zu_syscall(NR_ptrace, PTRACE_ATTACH, target, 0, 0) != -EPERM)
    return 2;
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/%ld/stat", target);
  if (slurp(path, text, sizeof(text)) <= 0 || stat_field(text, 1) != target)
    return 3;
  if (stat_field(text, 26) != 1)
    return 4;
  // The files of a process that is not dumpable belong to root.
  snprintf(path, sizeof(path), "/proc/%ld/syscall", target);
  if (open(path, O_RDONLY) != -EACCES)
    return 5;
  return 0;
}

void others_look() {
  const id_change &c = changes[0];
  long target = changed_child(c);
  if (target < 0)
    return;
  // The same uid as the target's (ids alike, but the space not dumpable),
  // then another one.
  const long uids[] = {1000, 1001};
  for (long uid : uids) {
    long pid = fork();
    if (pid == 0)
      exit(observer(target, uid));
    int st = -1;
    wait4(pid, &st, 0);
    char what[64];
    snprintf(what, sizeof(what), "uid %ld is refused", uid);
    check(exited(st) && exit_code(st) == 0, what, c.call, st);
  }
  reap(target);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1 && !strcmp(argv[1], "hold")) {
    if (zu_syscall(NR_setgid, 1000) || zu_syscall(NR_setuid, 1000))
      return 1;
    for (;;)
      zu_syscall(NR_pause);
  }
  if (argc > 1 && !strcmp(argv[1], "open")) {
    if (zu_syscall(NR_setgid, 65534) || zu_syscall(NR_setuid, 65534))
      return 1;
    for (int i = 2; i < argc; i++) {
      long fd = open(argv[i], 2);  // O_RDWR
      printf("open %s: %ld\n", argv[i], fd < 0 ? fd : 0);
      if (fd >= 0)
        close(int(fd));
    }
    return 0;
  }
  for (const id_change &c : changes)
    root_looks(c);
  others_look();
  return failures ? 1 : 0;
}

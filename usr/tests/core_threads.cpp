// Core dumps of a space with other users: a process whose second thread
// sleeps, and one whose space a child process shares, crash; the other users
// are stopped at the dump and killed after it, and the core holds a status
// note for each, the dumper's first.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, RLIMIT_CORE = 4, SIGSEGV = 11;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
                        CLONE_THREAD = 0x10000, SIGCHLD = 18;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("core_threads: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

bool write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

int report_fd;

// The other user: tells its id (to the dumper and to the test), then sleeps
// until it is killed.
[[noreturn]] void sleeper() {
  long id[2] = {zu_syscall(NR_gettid), zu_syscall(NR_gettid)};
  write(report_fd, id, sizeof(id));
  for (;;) {
    long ts[2] = {1, 0};
    zu_syscall(NR_nanosleep, long(ts), 0);
  }
}

u32 be32(const unsigned char *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

unsigned char core[8192];
alignas(8) unsigned char stack[8192];

// Crashes after a second user of the space started; the ids of both users
// and the wait status.
int crash_with(unsigned long flags, long *dumper, long *other) {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    report_fd = p[1];
    if (clone_run(flags, stack + sizeof(stack), sleeper) < 0)
      exit(2);
    long id;
    read(p[0], &id, sizeof(id));  // the other user runs
    *reinterpret_cast<volatile int *>(16) = 1;
    exit(99);
  }
  read(p[0], other, sizeof(*other));
  close(p[0]);
  close(p[1]);
  *dumper = pid;
  int st = 0;
  wait4(pid, &st, 0);
  return st;
}

// The process ids of the status notes, in file order.
int status_pids(const char *path, long *pids, int max) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return -1;
  long n = read(int(fd), core, sizeof(core));
  close(int(fd));
  if (n < 52)
    return -1;
  u32 phoff = be32(core + 28);
  u32 off = be32(core + phoff + 4), end = off + be32(core + phoff + 16);
  int count = 0;
  while (off + 12 <= end && end <= u32(n)) {
    u32 namesz = be32(core + off), descsz = be32(core + off + 4), type = be32(core + off + 8);
    const unsigned char *desc = core + off + 12 + ((namesz + 3) & ~3u);
    if (type == 1 && count < max)
      pids[count++] = long(be32(desc + 24));  // pr_pid after the signal words, sigs and masks
    off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
  }
  return count;
}

void one_case(const char *what, unsigned long flags) {
  long dumper, other;
  int st = crash_with(flags, &dumper, &other);
  check((st & 0x7f) == SIGSEGV && (st & 0x80), what, st);
  long pids[4] = {};
  int n = status_pids("/tmp/threads.core", pids, 4);
  check(n == 2 && pids[0] == dumper && pids[1] == other, what, n);
  if (n != 2 || pids[0] != dumper || pids[1] != other)
    printf("core_threads: %s: notes %d: %ld %ld, expected %ld %ld\n", what, n, pids[0], pids[1], dumper, other);
  zu_syscall(NR_unlink, long("/tmp/threads.core"));
}

}  // namespace

int main(int, char **, char **) {
  unsigned long lim[2] = {~0ul, ~0ul};
  zu_syscall(NR_setrlimit, RLIMIT_CORE, long(lim));
  check(write_file("/proc/sys/kernel/core_pattern", "/tmp/threads.core"), "core_pattern", 0);
  one_case("a thread of the group", CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD);
  one_case("a process sharing the space", CLONE_VM | SIGCHLD);
  write_file("/proc/sys/kernel/core_pattern", "core");
  return failures ? 1 : 0;
}

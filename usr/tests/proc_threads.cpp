// /proc with threads and shared spaces: a second thread's directory opens
// by its id but is not listed in /proc, the group's "task" lists both, and
// "thread-self" in the thread names PID/task/TID; an OOM adjustment written
// for one process reaches another that shares its space (clone with CLONE_VM).
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
                        CLONE_THREAD = 0x10000, SIGCHLD = 18;

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("proc_threads: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

int report_fd;

// The other task: reports its id and what "thread-self" names for it, then
// sleeps until it is killed.
[[noreturn]] void other() {
  struct {
    long id;
    char self[60];
  } r = {zu_syscall(NR_gettid), {}};
  zu_syscall(NR_readlink, long("/proc/thread-self"), long(r.self), sizeof(r.self) - 1);
  write(report_fd, &r, sizeof(r));
  for (;;) {
    long ts[2] = {1, 0};
    zu_syscall(NR_nanosleep, long(ts), 0);
  }
}

alignas(8) unsigned char stack[8192];
char buf[4096];

long slurp(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  return n;
}

bool put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n == long(strlen(text));
}

// Whether a listing of dir has the entry name.
bool listed(const char *dir, const char *name) {
  alignas(8) static char ents[4096];
  long fd = open(dir, O_RDONLY | O_DIRECTORY);
  bool found = false;
  for (long n; !found && (n = getdents64(int(fd), ents, sizeof(ents))) > 0;)
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<dirent64 *>(ents + off);
      if (!strcmp(d->d_name, name))
        found = true;
      off += d->d_reclen;
    }
  close(int(fd));
  return found;
}

struct report {
  long id;
  char self[60];
};

// Starts the other task in a fresh child process and returns the child's
// pid with the other task's report; the child waits to be killed.
long start(unsigned long flags, report *r, int p[2]) {
  zu_syscall(NR_pipe2, long(p), 0);
  long pid = fork();
  if (pid == 0) {
    report_fd = p[1];
    if (clone_run(flags, stack + sizeof(stack), other) < 0)
      exit(2);
    for (;;) {
      long ts[2] = {1, 0};
      zu_syscall(NR_nanosleep, long(ts), 0);
    }
  }
  read(p[0], r, sizeof(*r));
  return pid;
}

void stop(long pid, int p[2]) {
  kill(pid, 9);
  int st;
  wait4(pid, &st, 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace

int main(int, char **, char **) {
  int p[2];
  report r = {};
  long pid = start(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, &r, p);
  char path[64], want[64], name[16];
  snprintf(name, sizeof(name), "%ld", r.id);
  snprintf(path, sizeof(path), "/proc/%ld", r.id);
  char st[256];
  check(r.id != pid && zu_syscall(NR_stat, long(path), long(st)) == 0, "a thread's directory opens", r.id);
  check(!listed("/proc", name), "a thread is not listed in /proc", r.id);
  snprintf(path, sizeof(path), "/proc/%ld/task", pid);
  snprintf(want, sizeof(want), "%ld", pid);
  check(listed(path, want) && listed(path, name), "the group's task directory lists both", pid);
  snprintf(want, sizeof(want), "%ld/task/%ld", pid, r.id);
  check(!strcmp(r.self, want), "thread-self in the thread", r.id);
  stop(pid, p);

  // A space shared between processes: one adjustment for both.
  pid = start(CLONE_VM | SIGCHLD, &r, p);
  snprintf(path, sizeof(path), "/proc/%ld/oom_score_adj", pid);
  check(put(path, "500"), "oom_score_adj written", 0);
  snprintf(path, sizeof(path), "/proc/%ld/oom_score_adj", r.id);
  check(slurp(path) > 0 && !strcmp(buf, "500\n"), "the sharer's adjustment follows", r.id);
  // The sharer is the child's child: killing the child leaves it to the
  // runner, so it is killed first.
  kill(r.id, 9);
  stop(pid, p);
  return failures ? 1 : 0;
}

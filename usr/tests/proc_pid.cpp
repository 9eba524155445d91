// The process directories of /proc from user mode: "self" and
// "thread-self", the root listing, a process directory's rows in table
// order, "task", "comm" (a long name is cut to 15 bytes), "cmdline" (also
// after the arguments were overwritten with one string running into the
// environment), "statm", chmod refused, and a reaped child's directory and
// open files gone. With the argument "rewrite" it only runs the cmdline
// rewrite case (the program that case executes).
#include <zu.h>

using namespace zu;

namespace {

enum : long { NR_readlink = 4085, NR_chmod = 4015, NR_lseek = 4019 };
constexpr long ENOENT = 2, ESRCH = 3, EPERM = 1;

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("proc_pid: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long readlink(const char *path, char *buf, long n) { return zu_syscall(NR_readlink, long(path), long(buf), n); }

// The whole file into buf (NUL-terminated); its length or the error.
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

// The names of a directory, each followed by one space.
long list(const char *path, char *out, long n) {
  long fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return fd;
  alignas(8) char buf[512];
  long len = 0, r;
  out[0] = 0;
  while ((r = getdents64(int(fd), buf, sizeof(buf))) > 0) {
    for (long off = 0; off < r;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      len += snprintf(out + len, size_t(n - len), "%s ", d->d_name);
    }
  }
  close(int(fd));
  return r < 0 ? r : len;
}

bool contains(const char *hay, const char *word) {
  size_t n = strlen(word);
  for (const char *p = hay; *p; p++)
    if (!strncmp(p, word, n) && (p == hay || p[-1] == ' ') && p[n] == ' ')
      return true;
  return false;
}

void links() {
  char buf[64], want[64];
  long pid = getpid();
  long n = readlink("/proc/self", buf, sizeof(buf));
  snprintf(want, sizeof(want), "%ld", pid);
  CHECK(n == long(strlen(want)) && !strncmp(buf, want, size_t(n)));
  n = readlink("/proc/thread-self", buf, sizeof(buf));
  snprintf(want, sizeof(want), "%ld/task/%ld", pid, pid);
  CHECK(n == long(strlen(want)) && !strncmp(buf, want, size_t(n)));
  // Through the link, the directory is the caller's own.
  CHECK(slurp("/proc/self/comm", buf, sizeof(buf)) > 0);
}

void listings() {
  static char out[4096];
  char name[32];
  snprintf(name, sizeof(name), "%ld", getpid());
  CHECK(list("/proc", out, sizeof(out)) > 0);
  CHECK(contains(out, "self") && contains(out, "thread-self") && contains(out, name) && contains(out, "1"));
  // FIXME: the rest of the 30 rows (`proc_pid_status`, `proc_tgid_stat`,
  // "fd", "maps", ...) join this list as they are built.
  CHECK(list("/proc/self", out, sizeof(out)) > 0);
  CHECK(!strcmp(out, ". .. task comm cmdline statm cwd root exe "));
  char want[64];
  snprintf(want, sizeof(want), ". .. %s ", name);
  CHECK(list("/proc/self/task", out, sizeof(out)) > 0 && !strcmp(out, want));
  CHECK(list("/proc/self/task/self", out, sizeof(out)) == -ENOENT);
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%s", name);
  CHECK(list(path, out, sizeof(out)) > 0 && !strcmp(out, ". .. comm cmdline statm cwd root exe "));
  // Names are decimal without leading zeros.
  snprintf(path, sizeof(path), "/proc/0%s", name);
  CHECK(open(path, O_RDONLY) == -ENOENT);
  CHECK(open("/proc/self/nothing", O_RDONLY) == -ENOENT);
  CHECK(zu_syscall(NR_chmod, long("/proc/self/comm"), 0666) == -EPERM);
}

void comm() {
  char buf[64];
  long fd = open("/proc/self/comm", O_RDWR);
  CHECK(fd >= 0);
  CHECK(write(int(fd), "abcdefghijklmnopqrst", 20) == 20);
  close(int(fd));
  CHECK(slurp("/proc/self/comm", buf, sizeof(buf)) == 16 && !strcmp(buf, "abcdefghijklmno\n"));
  fd = open("/proc/self/task/self", O_RDONLY);
  CHECK(fd == -ENOENT);
  // Another process's name cannot be set through its file.
  char path[64];
  snprintf(path, sizeof(path), "/proc/1/comm");
  fd = open(path, O_WRONLY);
  if (fd >= 0) {
    CHECK(write(int(fd), "x", 1) == -22);
    close(int(fd));
  }
}

void cmdline(char **argv) {
  char buf[256];
  long n = slurp("/proc/self/cmdline", buf, sizeof(buf));
  long want = 0;
  for (char **a = argv; *a; a++)
    want += long(strlen(*a)) + 1;
  CHECK(n == want && !strcmp(buf, argv[0]));
  // From a position beyond the arguments nothing is read.
  long fd = open("/proc/self/cmdline", O_RDONLY);
  CHECK(zu_syscall(NR_lseek, fd, want + 5, 0) == want + 5);
  CHECK(read(int(fd), buf, sizeof(buf)) == 0);
  close(int(fd));
}

void statm() {
  char buf[128];
  CHECK(slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
  long v[7] = {}, k = 0;
  for (char *p = buf; *p && k < 7; p++) {
    if (*p >= '0' && *p <= '9')
      v[k] = v[k] * 10 + (*p - '0');
    else if (*p == ' ' || *p == '\n')
      k++;
  }
  CHECK(k == 7 && v[0] > 0 && v[1] > 0 && v[1] <= v[0] && v[3] > 0 && v[4] == 0 && v[6] == 0);
}

// A reaped child's directory is gone; a file opened before fails.
void reaped() {
  long pid = fork();
  if (pid == 0)
    exit(0);
  char path[64];
  snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
  long fd = open(path, O_RDONLY);
  int status;
  CHECK(wait4(pid, &status, 0) == pid);
  snprintf(path, sizeof(path), "/proc/%ld", pid);
  CHECK(open(path, O_RDONLY | O_DIRECTORY) == -ENOENT);
  if (fd >= 0) {
    char buf[32];
    CHECK(read(int(fd), buf, sizeof(buf)) == -ESRCH);
    close(int(fd));
  }
}

// Overwrites every byte of the argument area (its last NUL too): the
// string then runs on into the environment up to its first NUL.
int rewrite(char **argv) {
  char *start = argv[0];
  char *end = argv[1] + strlen(argv[1]) + 1;
  for (char *p = start; p < end; p++)
    *p = 'Z';
  char buf[256];
  long n = slurp("/proc/self/cmdline", buf, sizeof(buf));
  long len = end - start;
  if (n != len + 3)
    return 10;
  for (long i = 0; i < len; i++)
    if (buf[i] != 'Z')
      return 11;
  return strncmp(buf + len, "A=1", 3) ? 12 : 0;
}

void rewritten() {
  long pid = fork();
  if (pid == 0) {
    char a0[] = "/tests/proc_pid", a1[] = "rewrite";
    char e0[] = "A=1", e1[] = "B=2";
    char *av[] = {a0, a1, nullptr}, *ev[] = {e0, e1, nullptr};
    execve(av[0], av, ev);
    exit(99);
  }
  int status = -1;
  CHECK(wait4(pid, &status, 0) == pid);
  CHECK(exited(status) && exit_code(status) == 0);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1 && !strcmp(argv[1], "rewrite"))
    return rewrite(argv);
  links();
  listings();
  comm();
  cmdline(argv);
  statm();
  reaped();
  rewritten();
  return failures ? 1 : 0;
}

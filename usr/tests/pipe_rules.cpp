// Pipes and FIFOs: small writes merge into the newest buffer, O_DIRECT pipes
// keep messages, writes without readers fail with EPIPE and raise SIGPIPE,
// resizing rounds to powers of two, FIFO opens wait for (or refuse without)
// a partner, and data crosses between processes in both directions.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_NONBLOCK = 0x80, O_DIRECT = 0x8000, O_CLOEXEC = 0x80000;
constexpr long F_GETFD = 1, F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
constexpr long SIGPIPE = 13;

int fail(int code, const char *what, long got) {
  eprintf("pipe_rules: %s: got %ld\n", what, got);
  return code;
}

long pipe2(int fd[2], int flags) { return zu_syscall(NR_pipe2, long(fd), flags); }
long fcntl(int fd, long cmd, long arg = 0) { return zu_syscall(NR_fcntl, fd, cmd, arg); }
long nread(int fd) {
  int n = -1;
  long r = zu_syscall(NR_ioctl, fd, FIONREAD, long(&n));
  return r < 0 ? r : n;
}

char buf[65536];

// 96 bytes fit behind 4000 in one page, 100 do not: with a one-buffer ring
// the first merges and the second finds no room.
int merging() {
  static const struct {
    unsigned long second;
    long expect;
  } cases[] = {{96, 96}, {100, -EAGAIN}, {4096, -EAGAIN}};
  for (auto &c : cases) {
    int fd[2];
    if (pipe2(fd, O_NONBLOCK) != 0)
      return fail(10, "pipe2", -1);
    if (fcntl(fd[1], F_SETPIPE_SZ, 4096) != 4096)
      return fail(11, "F_SETPIPE_SZ 4096", 0);
    if (write(fd[1], buf, 4000) != 4000)
      return fail(12, "write 4000", 0);
    long r = write(fd[1], buf, c.second);
    if (r != c.expect)
      return fail(13, "second write", r);
    close(fd[0]);
    close(fd[1]);
  }
  return 0;
}

// A 100-byte packet read with 10 bytes gives 10 and discards the other 90.
int packets() {
  int fd[2];
  if (pipe2(fd, O_DIRECT | O_NONBLOCK) != 0)
    return fail(20, "pipe2 O_DIRECT", -1);
  for (int i = 0; i < 100; i++)
    buf[i] = char(i);
  if (write(fd[1], buf, 100) != 100 || write(fd[1], buf + 50, 20) != 20)
    return fail(21, "packet writes", 0);
  char small[10];
  long r = read(fd[0], small, sizeof(small));
  if (r != 10 || small[9] != 9)
    return fail(22, "first packet", r);
  char big[64];
  r = read(fd[0], big, sizeof(big));
  if (r != 20 || big[0] != 50)
    return fail(23, "second packet", r);
  if ((r = read(fd[0], big, sizeof(big))) != -EAGAIN)
    return fail(24, "empty read", r);
  close(fd[1]);
  if ((r = read(fd[0], big, sizeof(big))) != 0)
    return fail(25, "read after the last writer", r);
  close(fd[0]);
  return 0;
}

// No readers: EPIPE and SIGPIPE, even when the signal is ignored.
int no_readers() {
  u32 set[4] = {1u << (SIGPIPE - 1), 0, 0, 0};
  if (zu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, long(set), 0, 16) != 0)
    return fail(30, "block SIGPIPE", -1);
  int fd[2];
  if (pipe2(fd, 0) != 0)
    return fail(31, "pipe2", -1);
  close(fd[0]);
  long r = write(fd[1], "x", 1);
  if (r != -EPIPE)
    return fail(32, "write without readers", r);
  u32 pending[4] = {};
  if (zu_syscall(NR_rt_sigpending, long(pending), 16) != 0 || !(pending[0] & set[0]))
    return fail(33, "SIGPIPE pending", pending[0]);
  struct {
    u32 flags;
    unsigned long handler;
    u32 mask[4];
  } ign = {0, 1 /* SIG_IGN */, {}};
  if (zu_syscall(NR_rt_sigaction, SIGPIPE, long(&ign), 0, 16) != 0)
    return fail(34, "ignore SIGPIPE", -1);
  if ((r = write(fd[1], "x", 1)) != -EPIPE)
    return fail(35, "write with SIGPIPE ignored", r);
  close(fd[1]);
  return 0;
}

// Sizes: rounded up to a power of two of pages; never below what is stored.
int sizes() {
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0)
    return fail(40, "pipe2", -1);
  if (fcntl(fd[0], F_GETFD) != 1 || fcntl(fd[1], F_GETFD) != 1)
    return fail(41, "close-on-exec", 0);
  if (fcntl(fd[0], F_GETPIPE_SZ) != 65536)
    return fail(42, "default size", fcntl(fd[0], F_GETPIPE_SZ));
  static const struct {
    unsigned long arg;
    long expect;
  } cases[] = {{5000, 8192}, {0, 4096}, {12288, 16384}, {65536, 65536}, {0x80000001ul, -EINVAL}};
  for (auto &c : cases) {
    long r = fcntl(fd[1], F_SETPIPE_SZ, long(c.arg));
    if (r != c.expect)
      return fail(43, "F_SETPIPE_SZ", r);
  }
  if (fcntl(0, F_GETPIPE_SZ) != -EBADF)
    return fail(44, "F_GETPIPE_SZ on a terminal", 0);
  // 5000 bytes: two buffers, so one page is too small.
  if (write(fd[1], buf, 5000) != 5000)
    return fail(45, "write 5000", 0);
  long n = nread(fd[0]);
  if (n != 5000)
    return fail(46, "FIONREAD", n);
  long r = fcntl(fd[1], F_SETPIPE_SZ, 4096);
  if (r != -EBUSY)
    return fail(47, "shrink below the stored buffers", r);
  if (fcntl(fd[1], F_SETPIPE_SZ, 8192) != 8192 || nread(fd[0]) != 5000)
    return fail(48, "shrink to the stored buffers", nread(fd[0]));
  if (read(fd[0], buf, sizeof(buf)) != 5000)
    return fail(49, "read after resize", 0);
  close(fd[0]);
  close(fd[1]);
  return 0;
}

// FIFOs: a non-blocking writer without a reader is refused, a non-blocking
// reader opens at once, and a blocking writer waits for the reader.
int fifos() {
  const char *path = "/tmp/pipe_rules_fifo";
  zu_syscall(NR_unlink, long(path));
  if (zu_syscall(NR_mknod, long(path), 0010000 | 0600, 0) != 0)
    return fail(50, "mknod", -1);
  long r = open(path, O_WRONLY | O_NONBLOCK);
  if (r != -ENXIO)
    return fail(51, "write-only non-blocking open without reader", r);
  long rd = open(path, O_RDONLY | O_NONBLOCK);
  if (rd < 0)
    return fail(52, "read-only non-blocking open", rd);
  if ((r = read(int(rd), buf, 10)) != 0)
    return fail(53, "read of a FIFO without writer", r);
  close(int(rd));
  long pid = fork();
  if (pid == 0) {
    long w = open(path, O_WRONLY);  // waits for the parent's reader
    if (w < 0 || write(int(w), "fifo", 4) != 4)
      exit(1);
    exit(0);
  }
  rd = open(path, O_RDONLY);  // waits for the child's writer
  if (rd < 0)
    return fail(54, "blocking read-only open", rd);
  char got[8] = {};
  r = read(int(rd), got, sizeof(got));
  int status = 0;
  wait4(pid, &status, 0);
  if (r != 4 || strncmp(got, "fifo", 4) != 0 || !exited(status) || exit_code(status) != 0)
    return fail(55, "data through the FIFO", r);
  close(int(rd));
  zu_syscall(NR_unlink, long(path));
  return 0;
}

// 64 KiB in 1000-byte writes from a child, read back whole and in order.
int between_processes() {
  int fd[2];
  if (pipe2(fd, 0) != 0)
    return fail(60, "pipe2", -1);
  long pid = fork();
  if (pid == 0) {
    close(fd[0]);
    static char out[1000];
    for (int sent = 0; sent < 65536; sent += 1000) {
      int n = 65536 - sent < 1000 ? 65536 - sent : 1000;
      for (int i = 0; i < n; i++)
        out[i] = char((sent + i) * 7);
      if (write(fd[1], out, n) != n)
        exit(1);
    }
    exit(0);
  }
  close(fd[1]);
  long total = 0, r;
  while ((r = read(fd[0], buf + total, sizeof(buf) - total)) > 0)
    total += r;
  int status = 0;
  wait4(pid, &status, 0);
  if (total != 65536 || !exited(status) || exit_code(status) != 0)
    return fail(61, "transfer", total);
  for (int i = 0; i < 65536; i++)
    if (buf[i] != char(i * 7))
      return fail(62, "byte", i);
  close(fd[0]);
  return 0;
}

long write_text(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

long read_text(const char *path, char *out, int size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), out, size - 1);
  close(int(fd));
  out[r > 0 ? r : 0] = 0;
  return r;
}

// The limits in /proc/sys/fs: pipe-max-size rounds to a power of two of
// pages; over pipe-user-pages-soft an unprivileged user's new pipe has one
// page and cannot grow.
int limits() {
  const char *max = "/proc/sys/fs/pipe-max-size", *soft = "/proc/sys/fs/pipe-user-pages-soft";
  char text[32];
  long r = write_text(max, "5000\n");
  if (r != 5 || read_text(max, text, sizeof(text)) <= 0 || strcmp(text, "8192\n") != 0)
    return fail(70, "pipe-max-size 5000", r);
  if ((r = write_text(max, "2147483649\n")) != -EINVAL || read_text(max, text, sizeof(text)) <= 0 ||
      strcmp(text, "8192\n") != 0)
    return fail(71, "pipe-max-size above 2^31", r);
  write_text(max, "1048576\n");
  // The start-up soft limit (scaled with RAM) comes back after.
  char soft_default[32];
  if (read_text(soft, soft_default, sizeof(soft_default)) <= 0)
    return fail(74, "pipe-user-pages-soft", 0);
  if ((r = write_text(soft, "1\n")) != 2)
    return fail(72, "pipe-user-pages-soft", r);
  long pid = fork();
  if (pid == 0) {
    if (zu_syscall(4023 /* setuid */, 1000) != 0)
      exit(1);
    int fd[2];
    if (pipe2(fd, 0) != 0)
      exit(2);
    if (fcntl(fd[0], F_GETPIPE_SZ) != 4096)
      exit(3);
    if (fcntl(fd[0], F_SETPIPE_SZ, 8192) != -EPERM)
      exit(4);
    exit(0);
  }
  int status = 0;
  wait4(pid, &status, 0);
  write_text(soft, soft_default);
  if (!exited(status) || exit_code(status) != 0)
    return fail(73, "unprivileged pipe over the soft limit", exit_code(status));
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  static int (*const steps[])() = {merging, packets, no_readers, sizes, fifos, between_processes, limits};
  for (auto step : steps)
    if (int r = step())
      return r;
  return 0;
}

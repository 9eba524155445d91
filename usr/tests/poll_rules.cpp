// select, pselect6, poll and ppoll: argument errors, closed descriptors
// (EBADF for select, POLLNVAL for poll), zero and remaining time-outs,
// wake-ups from another process, pipe hang-up rules, and a poll interrupted
// by a stop and continue that still ends by its first deadline.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_NONBLOCK = 0x80;
constexpr long SIGSTOP = 23, SIGCONT = 25;
constexpr short POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10, POLLNVAL = 0x20;

struct pollfd {
  int fd;
  short events, revents;
};

int fail(int code, const char *what, long got) {
  eprintf("poll_rules: %s: got %ld\n", what, got);
  return code;
}

long pipe2(int fd[2], int flags) { return zu_syscall(NR_pipe2, long(fd), flags); }
long poll(pollfd *p, unsigned n, int ms) { return zu_syscall(NR_poll, long(p), long(n), ms); }
long ticks() {
  long buf[4];
  return zu_syscall(NR_times, long(buf));
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

// The argument errors and a closed descriptor.
int errors() {
  int fd[2];
  if (pipe2(fd, 0) != 0)
    return fail(10, "pipe2", -1);
  int closed = fd[1] + 1;  // the lowest free descriptor above the pipe
  unsigned long set = 1ul << closed;
  long tv[2] = {0, 0};
  long r = zu_syscall(NR_select, closed + 1, long(&set), 0, 0, long(tv));
  if (r != -EBADF)
    return fail(11, "select with a closed descriptor", r);
  pollfd p[2] = {{closed, POLLIN, 0}, {-1, POLLIN, 77}};
  r = poll(p, 2, 0);
  if (r != 1 || p[0].revents != POLLNVAL || p[1].revents != 0)
    return fail(12, "poll with a closed descriptor and fd -1", r);
  long bad_tv[2] = {0, -1};
  if ((r = zu_syscall(NR_select, 0, 0, 0, 0, long(bad_tv))) != -EINVAL)
    return fail(13, "select with -1 microseconds", r);
  if ((r = zu_syscall(NR_select, -1, 0, 0, 0, long(tv))) != -EINVAL)
    return fail(14, "select with n -1", r);
  long ts[2] = {0, 0};
  u32 mask[4] = {};
  u32 sig[2] = {u32(long(mask)), 8};
  if ((r = zu_syscall(NR_pselect6, 0, 0, 0, 0, long(ts), long(sig))) != -EINVAL)
    return fail(15, "pselect6 with an 8-byte set", r);
  if ((r = zu_syscall(NR_ppoll, long(p), 1, long(ts), long(mask), 8)) != -EINVAL)
    return fail(16, "ppoll with an 8-byte set", r);
  if ((r = poll(p, 100000, 0)) != -EINVAL)
    return fail(17, "poll above RLIMIT_NOFILE", r);
  close(fd[0]);
  close(fd[1]);
  return 0;
}

// Readiness of both pipe ends; select's remaining time after a wake-up.
int readiness() {
  int fd[2];
  if (pipe2(fd, 0) != 0)
    return fail(20, "pipe2", -1);
  unsigned long rset = 1ul << fd[0], wset = 1ul << fd[1];
  long tv[2] = {0, 0};
  long r = zu_syscall(NR_select, fd[1] + 1, long(&rset), long(&wset), 0, long(tv));
  if (r != 1 || rset != 0 || wset != 1ul << fd[1])
    return fail(21, "select on an empty pipe", r);
  long pid = fork();
  if (pid == 0) {
    sleep_ms(200);
    write(fd[1], "x", 1);
    exit(0);
  }
  rset = 1ul << fd[0];
  long wait_tv[2] = {2, 0};
  long t0 = ticks();
  r = zu_syscall(NR_select, fd[0] + 1, long(&rset), 0, 0, long(wait_tv));
  long waited = ticks() - t0;
  if (r != 1 || rset != 1ul << fd[0])
    return fail(22, "select woken by the writer", r);
  // About 1.8 s left of the 2 s.
  long left_ms = wait_tv[0] * 1000 + wait_tv[1] / 1000;
  if (waited < 15 || left_ms < 1500 || left_ms > 1900)
    return fail(23, "remaining time", left_ms);
  int status;
  wait4(pid, &status, 0);
  // The writer has gone: readable data and hang-up.
  close(fd[1]);
  pollfd p = {fd[0], POLLIN, 0};
  if ((r = poll(&p, 1, -1)) != 1 || p.revents != (POLLIN | POLLHUP))
    return fail(24, "poll after the last writer", p.revents);
  char c;
  read(fd[0], &c, 1);
  if ((r = poll(&p, 1, 0)) != 1 || p.revents != POLLHUP)
    return fail(25, "poll of an empty pipe without writer", p.revents);
  close(fd[0]);
  // count 0 with a time-out sleeps for it.
  t0 = ticks();
  if ((r = poll(nullptr, 0, 100)) != 0 || ticks() - t0 < 10)
    return fail(26, "poll of nothing for 100 ms", ticks() - t0);
  return 0;
}

// A FIFO reader opened non-blocking sees no hang-up until a writer has come
// and gone.
int fifo_hangup() {
  const char *path = "/tmp/poll_rules_fifo";
  zu_syscall(NR_unlink, long(path));
  if (zu_syscall(NR_mknod, long(path), 0010000 | 0600, 0) != 0)
    return fail(30, "mknod", -1);
  long rd = open(path, O_RDONLY | O_NONBLOCK);
  pollfd p = {int(rd), POLLIN, 0};
  long r = poll(&p, 1, 0);
  if (rd < 0 || r != 0)
    return fail(31, "poll before any writer", p.revents);
  long wr = open(path, O_WRONLY | O_NONBLOCK);
  pollfd w = {int(wr), POLLOUT, 0};
  if (wr < 0 || poll(&w, 1, 0) != 1 || w.revents != POLLOUT)
    return fail(32, "writer's poll", w.revents);
  close(int(wr));
  if ((r = poll(&p, 1, 0)) != 1 || p.revents != POLLHUP)
    return fail(33, "poll after the writer left", p.revents);
  close(int(rd));
  zu_syscall(NR_unlink, long(path));
  return 0;
}

// Stopped and continued after 1 s, a 3 s poll restarts and ends 3 s after
// it began, not 3 s after the restart.
int restart_keeps_deadline() {
  int fd[2];
  if (pipe2(fd, 0) != 0)
    return fail(40, "pipe2", -1);
  long parent = getpid();
  long pid = fork();
  if (pid == 0) {
    sleep_ms(1000);
    zu_syscall(NR_kill, parent, SIGSTOP);
    sleep_ms(500);
    zu_syscall(NR_kill, parent, SIGCONT);
    exit(0);
  }
  pollfd p = {fd[0], POLLIN, 0};
  long t0 = ticks();
  long r = poll(&p, 1, 3000);
  long waited = ticks() - t0;
  int status;
  wait4(pid, &status, 0);
  if (r != 0 || waited < 295 || waited > 320)
    return fail(41, "restarted poll's elapsed ticks", r == 0 ? waited : r);
  close(fd[0]);
  close(fd[1]);
  return 0;
}

// A reader of /dev/kmsg at the end of the log sleeps in poll until a new
// record arrives.
int kmsg_wakeup() {
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  if (fd < 0 || zu_syscall(4019 /* lseek */, fd, 0, 2 /* SEEK_END */) != 0)
    return fail(50, "/dev/kmsg at its end", fd);
  pollfd p = {int(fd), POLLIN, 0};
  long r = poll(&p, 1, 0);
  if (r != 0)
    return fail(51, "nothing new", p.revents);
  long pid = fork();
  if (pid == 0) {
    sleep_ms(100);
    long w = open("/dev/kmsg", O_WRONLY);
    write(int(w), "<6>poll_rules: wake\n", 20);
    exit(0);
  }
  long t0 = ticks();
  r = poll(&p, 1, 5000);
  long waited = ticks() - t0;
  int status;
  wait4(pid, &status, 0);
  if (r != 1 || !(p.revents & POLLIN) || waited > 100)
    return fail(52, "woken by a new record", waited);
  close(int(fd));
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  static int (*const steps[])() = {errors, readiness, fifo_hangup, kmsg_wakeup, restart_keeps_deadline};
  for (auto step : steps)
    if (int r = step())
      return r;
  return 0;
}

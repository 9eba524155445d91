// Event counters, signal readers and timer files: counter arithmetic and its
// limits, semaphore mode, signal records of a child's exit, periodic timers
// counting missed expirations, disarming and the argument errors.
#include <zu.h>

using namespace zu;

namespace {

// Drives counter, signal and timer descriptors through raw system calls and compares each result
// with an exact byte count, value or negative errno. The steps share no data, and each opens and
// closes its own descriptors. A failed check returns a nonzero code at once, which main passes on
// as the exit status, so one run reports one failure.
constexpr int O_NONBLOCK = 0x80, EFD_SEMAPHORE = 1;
constexpr long SIGCHLD = 18, SIGKILL = 9;

int fail(int code, const char *what, long got) {
  eprintf("anon_files: %s: got %ld\n", what, got);
  return code;
}

// The zero timeout makes this a snapshot that never waits: a negative errno, or the ready bits, 1
// for readable and 4 for writable.
long poll1(int fd) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 0x5 /* POLLIN | POLLOUT */, 0};
  long r = zu_syscall(NR_poll, long(&p), 1, 0);
  return r < 0 ? r : p.revents;
}
long write64(int fd, u64 v) { return write(fd, &v, sizeof(v)); }
long read64(int fd, u64 *v) { return read(fd, v, sizeof(*v)); }
void sleep_ms(long ms) {
  // Whole seconds and the remainder in nanoseconds: 35 ms becomes {0, 35000000}.
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

int event_counters() {
  long fd = zu_syscall(NR_eventfd2, 0, O_NONBLOCK);
  if (fd < 0)
    return fail(10, "eventfd2", fd);
  u64 v = 0;
  // A read returns the sum and resets the counter to zero, so the next read finds it empty.
  if (write64(int(fd), 3) != 8 || write64(int(fd), 4) != 8 || read64(int(fd), &v) != 8 || v != 7)
    return fail(11, "3 + 4", long(v));
  long r = read64(int(fd), &v);
  if (r != -EAGAIN)
    return fail(12, "read of an empty counter", r);
  if ((r = write64(int(fd), ~0ull)) != -EINVAL)
    return fail(13, "write of 2^64 - 1", r);
  // 2^64 - 2 is the largest value the counter holds. It fits only because the counter is empty
  // here, and it leaves no room for even 1 more, hence no writable bit.
  if (write64(int(fd), ~0ull - 1) != 8 || (r = poll1(int(fd))) != 1)
    return fail(14, "full counter polls readable only", r);
  if ((r = write64(int(fd), 1)) != -EAGAIN)
    return fail(15, "write into a full counter", r);
  u32 small;
  if ((r = read(int(fd), &small, 4)) != -EINVAL)
    return fail(16, "4-byte read", r);
  close(int(fd));
  if ((r = zu_syscall(NR_eventfd2, 0, 2)) != -EINVAL)
    return fail(17, "eventfd2 with flags 2", r);
  // In semaphore mode each read takes 1 off the initial 7 instead of returning the whole count.
  fd = zu_syscall(NR_eventfd2, 7, EFD_SEMAPHORE | O_NONBLOCK);
  for (int i = 0; i < 7; i++)
    if (read64(int(fd), &v) != 8 || v != 1)
      return fail(18, "semaphore read", i);
  if ((r = read64(int(fd), &v)) != -EAGAIN)
    return fail(19, "eighth semaphore read", r);
  close(int(fd));
  return 0;
}

int signal_readers() {
  // Signal n is bit n - 1, so 18 sets bit 17 and 9 sets bit 8. SIGKILL cannot be blocked; the
  // calls are expected to accept a mask naming it all the same.
  u32 mask[4] = {1u << (SIGCHLD - 1) | 1u << (SIGKILL - 1), 0, 0, 0};
  long r = zu_syscall(NR_signalfd4, -1, long(mask), 8, 0);
  if (r != -EINVAL)
    return fail(20, "signalfd4 with an 8-byte mask", r);
  if ((r = zu_syscall(NR_signalfd4, -1, long(mask), 16, 1)) != -EINVAL)
    return fail(21, "signalfd4 with flags 1", r);
  // Must come before the fork: a blocked SIGCHLD stays pending until the descriptor reads it.
  if (zu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, long(mask), 0, 16) != 0)
    return fail(22, "block SIGCHLD", -1);
  long fd = zu_syscall(NR_signalfd4, -1, long(mask), 16, O_NONBLOCK);
  if (fd < 0)
    return fail(23, "signalfd4", fd);
  u8 rec[200];
  if ((r = read(int(fd), rec, sizeof(rec))) != -EAGAIN)
    return fail(24, "read with nothing pending", r);
  long pid = fork();
  if (pid == 0)
    exit(5);
  int status;
  // Once the child is reaped its signal has been sent, so the non-blocking read below cannot come
  // too early.
  wait4(pid, &status, 0);
  // 200 bytes hold one record only.
  if ((r = read(int(fd), rec, sizeof(rec))) != 128)
    return fail(25, "read of the child's exit", r);
  // Puts the bytes together most significant first, the board's byte order.
  auto word = [&](int off) { return u32(rec[off]) << 24 | u32(rec[off + 1]) << 16 | u32(rec[off + 2]) << 8 | rec[off + 3]; };
  // Signal number, sender's pid, sender's uid (0, so the test must run as root) and exit status.
  if (word(0) != SIGCHLD || word(12) != u32(pid) || word(16) != 0 || word(40) != 5)
    return fail(26, "record fields", long(word(40)));
  if ((r = read(int(fd), rec, 127)) != -EINVAL)
    return fail(27, "read shorter than a record", r);
  close(int(fd));
  zu_syscall(NR_rt_sigprocmask, 2 /* SIG_UNBLOCK */, long(mask), 0, 16);
  return 0;
}

// An absolute real-time timer that asked to be cancelled when the clock is
// set reports ECANCELED once after settimeofday, then waits as before. Where
// settimeofday is not built (ENOSYS) there is no clock to set.
int cancel_on_set() {
  long fd = zu_syscall(NR_timerfd_create, 0 /* CLOCK_REALTIME */, O_NONBLOCK);
  // Seconds and nanoseconds of the interval, then of the first expiry. The expiry lies far ahead,
  // so only the clock change can end the wait.
  int spec[4] = {0, 0, 2000000000, 0};
  long r = zu_syscall(NR_timerfd_settime, fd, 1 | 2 /* absolute, cancel on set */, long(spec), 0);
  if (fd < 0 || r != 0)
    return fail(50, "cancel-on-set timer", r);
  // The clock is not put back afterwards, which is why this check runs last.
  long tv[2] = {1000000, 0};
  r = zu_syscall(4079 /* settimeofday */, long(tv), 0);
  if (r == -ENOSYS) {
    close(int(fd));
    return 0;
  }
  u64 ticks;
  if (r != 0 || (r = read64(int(fd), &ticks)) != -ECANCELED)
    return fail(51, "read after the clock was set", r);
  if ((r = read64(int(fd), &ticks)) != -EAGAIN)
    return fail(52, "second read", r);
  close(int(fd));
  return 0;
}

int timers() {
  long r = zu_syscall(NR_timerfd_create, 2, 0);
  if (r != -EINVAL)
    return fail(30, "timerfd_create with clock 2", r);
  long fd = zu_syscall(NR_timerfd_create, 1 /* CLOCK_MONOTONIC */, 0);
  if (fd < 0)
    return fail(31, "timerfd_create", fd);
  int spec[4] = {0, 10000000, 0, 10000000};  // every 10 ms from 10 ms on
  if ((r = zu_syscall(NR_timerfd_settime, fd, 0, long(spec), 0)) != 0)
    return fail(32, "settime", r);
  // Expirations at 10, 20 and 30 ms give 3; a sleep stretched past 40 ms would count a fourth.
  sleep_ms(35);
  u64 ticks = 0;
  if ((r = read64(int(fd), &ticks)) != 8 || ticks != 3)
    return fail(33, "ticks after 35 ms", long(ticks));
  // Nanoseconds must stay below 10^9. The refused call must leave the running timer alone: the
  // next check still finds its 10 ms interval.
  int bad[4] = {0, 0, 0, 1000000000};
  if ((r = zu_syscall(NR_timerfd_settime, fd, 0, long(bad), 0)) != -EINVAL)
    return fail(34, "settime with 10^9 ns", r);
  // cur starts as ones so that the zeros checked later must come from the kernel.
  int off[4] = {}, old[4] = {}, cur[4] = {1, 1, 1, 1};
  if (zu_syscall(NR_timerfd_settime, fd, 0, long(off), long(old)) != 0 || old[1] != 10000000 || old[2] != 0)
    return fail(35, "disarm and the previous setting", old[1]);
  if (zu_syscall(NR_timerfd_gettime, fd, long(cur)) != 0 || cur[0] || cur[1] || cur[2] || cur[3])
    return fail(36, "gettime of a disarmed timer", cur[3]);
  close(int(fd));
  // A one-shot alarm, read non-blocking before and blocking after.
  fd = zu_syscall(NR_timerfd_create, 8 /* CLOCK_REALTIME_ALARM */, O_NONBLOCK);
  if (fd < 0)
    return fail(37, "alarm timer", fd);
  int once[4] = {0, 0, 0, 20000000};
  zu_syscall(NR_timerfd_settime, fd, 0, long(once), 0);
  if ((r = read64(int(fd), &ticks)) != -EAGAIN)
    return fail(38, "read before the alarm", r);
  // The descriptor is non-blocking, so the sleep has to outlast the 20 ms alarm. With a zero
  // interval it expires once.
  sleep_ms(30);
  if ((r = read64(int(fd), &ticks)) != 8 || ticks != 1)
    return fail(39, "read after the alarm", r);
  close(int(fd));
  return cancel_on_set();
}

}  // namespace

int main(int, char **, char **) {
  static int (*const steps[])() = {event_counters, signal_readers, timers};
  for (auto step : steps)
    if (int r = step())
      return r;
  return 0;
}

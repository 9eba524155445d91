// Event polling: the control errors, loop and depth checks of nested
// instances, level-triggered, edge-triggered and one-shot delivery, items
// removed with their files, and a wait woken by another process.
#include <zu.h>

using namespace zu;

namespace {

// Each step returns 0 or a code from its own range (10 to 20, 30 to 35, 40 to 47), and main stops
// at the first nonzero one and exits with it, so the exit status names the failed check. The steps
// share no state: each makes its own instances and pipes and closes them when it succeeds, leaving
// them to process exit on a failure. Within a step order matters, because later checks rely on
// registrations and unread pipe bytes left by earlier ones.
constexpr int ADD = 1, DEL = 2, MOD = 3;
constexpr u32 IN = 0x1, PRI = 0x2, EXCLUSIVE = 1u << 28, ONESHOT = 1u << 30, ET = 1u << 31;

// Handed to the kernel by address, so the layout is fixed: pad fills bytes 4 to 7 and puts data at
// offset 8, 16 bytes in all.
struct event {
  u32 events, pad;
  u64 data;
};

int fail(int code, const char *what, long got) {
  eprintf("epoll_rules: %s: got %ld\n", what, got);
  return code;
}

// Returns 0 or a negative errno. The data value comes back unchanged in the events that wait
// stores.
long ctl(long ep, int op, long fd, u32 events, u64 data = 0) {
  event e = {events, 0, data};
  return zu_syscall(NR_epoll_ctl, ep, op, fd, long(&e));
}
long wait(long ep, event *ev, int max, int ms) { return zu_syscall(NR_epoll_wait, ep, long(ev), max, ms); }
long create() { return zu_syscall(NR_epoll_create1, 0); }

int errors() {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long ep = create();
  event ev[4];
  long r;
  if (ep < 0 || (r = zu_syscall(NR_epoll_create, 0)) != -EINVAL)
    return fail(10, "epoll_create(0)", ep);
  if ((r = wait(ep, ev, 0, 0)) != -EINVAL)
    return fail(11, "maxevents 0", r);
  if ((r = wait(ep, ev, 4, 0)) != 0)
    return fail(12, "nothing ready", r);
  // The first add stays in place; the modify check and the check after the close both need it.
  if ((r = ctl(ep, ADD, p[0], IN)) != 0 || (r = ctl(ep, ADD, p[0], IN)) != -EEXIST)
    return fail(13, "the same target twice", r);
  if ((r = ctl(ep, DEL, p[1], 0)) != -ENOENT)
    return fail(14, "delete of an absent target", r);
  if ((r = ctl(ep, ADD, ep, IN)) != -EINVAL)
    return fail(15, "an instance in itself", r);
  // p[0] is registered, so the refusal comes from the flag and not from a missing target.
  if ((r = ctl(ep, MOD, p[0], IN | EXCLUSIVE)) != -EINVAL)
    return fail(16, "exclusive modify", r);
  if ((r = ctl(ep, ADD, p[1], IN | PRI | EXCLUSIVE)) != -EINVAL)
    return fail(17, "exclusive with POLLPRI", r);
  long inner = create();
  if ((r = ctl(ep, ADD, inner, IN | EXCLUSIVE)) != -EINVAL)
    return fail(18, "exclusive on an instance", r);
  u32 mask[4] = {};
  // The full set is the 16 bytes of mask; a size of 8 is refused even though the pointer is good.
  if ((r = zu_syscall(NR_epoll_pwait, ep, long(ev), 4, 0, long(mask), 8)) != -EINVAL)
    return fail(19, "epoll_pwait with an 8-byte set", r);
  // A closed target leaves the instance: the same number of a new file is unknown.
  close(p[0]);
  int q[2];
  zu_syscall(NR_pipe2, long(q), 0);  // takes p[0]'s number again
  // The number must match first: a q[0] with another number was never added, and -ENOENT would
  // then prove nothing.
  if (q[0] != p[0] || (r = ctl(ep, DEL, q[0], 0)) != -ENOENT)
    return fail(20, "delete after the target's close", r);
  close(int(inner));
  close(int(ep));
  close(p[1]);
  close(q[0]);
  close(q[1]);
  return 0;
}

// A into B then B into A is a loop; a chain of five below an instance is
// allowed, six is not.
int nesting() {
  long a = create(), b = create();
  long r;
  if ((r = ctl(b, ADD, a, IN)) != 0 || (r = ctl(a, ADD, b, IN)) != -ELOOP)
    return fail(30, "A in B, then B in A", r);
  long d[6];
  for (int i = 0; i < 6; i++) {
    d[i] = create();
    // d[0] watches nothing and d[i] watches d[i - 1], so d[4] heads five instances and d[5] heads
    // six.
    if (i && (r = ctl(d[i], ADD, d[i - 1], IN)) != 0)
      return fail(31, "building the chain", i);
  }
  long top = create();
  if ((r = ctl(top, ADD, d[4], IN)) != 0)
    return fail(32, "a chain of five", r);
  if ((r = ctl(top, ADD, d[5], IN)) != -ELOOP)
    return fail(33, "a chain of six", r);
  for (long fd : d)
    close(int(fd));
  close(int(top));
  // Data in a pipe reaches an outer instance through an inner one.
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  long inner = create(), outer = create();
  ctl(inner, ADD, p[0], IN);
  ctl(outer, ADD, inner, IN);
  event ev[2];
  if ((r = wait(outer, ev, 2, 0)) != 0)
    return fail(34, "nothing ready yet", r);
  write(p[1], "x", 1);
  if ((r = wait(outer, ev, 2, 0)) != 1 || ev[0].events != IN)
    return fail(35, "readiness through the inner instance", r);
  close(int(inner));
  close(int(outer));
  close(int(a));
  close(int(b));
  close(p[0]);
  close(p[1]);
  return 0;
}

int delivery() {
  int p[2];
  zu_syscall(NR_pipe2, long(p), 0);
  // Three instances watch one read end, each with its own delivery state, so an event taken from
  // one stays available to the others.
  long lt = create(), et = create(), os = create();
  ctl(lt, ADD, p[0], IN, 0x1111222233334444ull);
  ctl(et, ADD, p[0], IN | ET, 2);
  ctl(os, ADD, p[0], IN | ONESHOT, 3);
  write(p[1], "ab", 2);
  event ev[2];
  long r;
  for (int i = 0; i < 2; i++)
    if ((r = wait(lt, ev, 2, 0)) != 1 || ev[0].events != IN || ev[0].data != 0x1111222233334444ull)
      return fail(40, "level-triggered, undrained", r);
  if ((r = wait(et, ev, 2, 0)) != 1 || (r = wait(et, ev, 2, 0)) != 0)
    return fail(41, "edge-triggered, no new data", r);
  if ((r = wait(os, ev, 2, 0)) != 1 || (r = wait(os, ev, 2, 0)) != 0)
    return fail(42, "one-shot fired once", r);
  write(p[1], "c", 1);
  // The first two bytes are still unread; the new write alone makes the edge.
  if ((r = wait(et, ev, 2, 0)) != 1)
    return fail(43, "edge-triggered, new data", r);
  if ((r = wait(os, ev, 2, 0)) != 0)
    return fail(44, "one-shot stays disabled", r);
  // Modifying re-arms the item and checks readiness again, so the unread "abc" is reported at
  // once, now with data 4.
  if ((r = ctl(os, MOD, p[0], IN | ONESHOT, 4)) != 0 || (r = wait(os, ev, 2, 0)) != 1 || ev[0].data != 4)
    return fail(45, "one-shot after modify", r);
  char buf[8];
  // One read takes all three bytes, which the blocking wait below also needs: leftover data would
  // end it early.
  read(p[0], buf, sizeof(buf));
  if ((r = wait(lt, ev, 2, 0)) != 0)
    return fail(46, "level-triggered, drained", r);
  // A blocking wait woken by a write from another process.
  long pid = fork();
  if (pid == 0) {
    // The 50 ms pause lets the parent block first; its 5000 ms timeout bounds the test if no
    // wakeup comes.
    long ts[2] = {0, 50000000};
    zu_syscall(NR_nanosleep, long(ts), 0);
    write(p[1], "d", 1);
    exit(0);
  }
  r = wait(lt, ev, 2, 5000);
  int status;
  // The child is reaped before r is judged, so a failed check leaves no zombie.
  wait4(pid, &status, 0);
  if (r != 1 || ev[0].events != IN)
    return fail(47, "woken by the writer", r);
  close(int(lt));
  close(int(et));
  close(int(os));
  close(p[0]);
  close(p[1]);
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  static int (*const steps[])() = {errors, nesting, delivery};
  for (auto step : steps)
    if (int r = step())
      return r;
  return 0;
}

// Process tracing from a tracer's side: the refused requests, memory peeks
// and pokes (read-only text included), the user area and register blocks,
// a watch register that stops the tracee, the fork event, and what becomes
// of a tracee whose tracer exits.
#include <zu.h>

using namespace zu;

extern "C" void *memcpy(void *d, const void *s, zu::size_t n);
extern "C" void *memset(void *d, int c, zu::size_t n);

namespace {

enum : long {
  TRACEME = 0, PEEKDATA = 2, PEEKTEXT = 1, PEEKUSR = 3, POKETEXT = 4, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL = 8,
  SINGLESTEP = 9, GETREGS = 12, SETREGS = 13, ATTACH = 16, DETACH = 17, GET_WATCH_REGS = 0xd0, SET_WATCH_REGS = 0xd1,
  SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, SEIZE = 0x4206, INTERRUPT = 0x4207,
  PEEKSIGINFO = 0x4209, GETSIGMASK = 0x420a, SETSIGMASK = 0x420b,
};
enum : int { SIGTRAP = 5, SIGTERM = 15, SIGUSR1 = 16, TRAP_HWBKPT = 4 };
constexpr int WALL = 0x40000000, WNOHANG = 1;

// Returns the raw system call result, so a failure arrives as a negative errno such as -EPERM. A
// peek stores its word through data and returns only the status, so no peeked value can be
// mistaken for an error.
long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0) {
  return zu_syscall(NR_ptrace, req, pid, long(addr), long(data));
}

int failures = 0;
// A failed check is printed and counted but does not stop the run. The count lives in the calling
// process, so forked children report through their exit code instead.
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("ptrace_rules: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

// After fork the tracee has its own copy at the same address, so the tracer can pass its own
// &shared_word to name the tracee's word.
volatile u32 shared_word = 0x11223344;
// The alignment leaves the low three address bits clear, which lets memory_and_registers() put
// watch bits there.
alignas(8) volatile u32 watched[2];

// Code the tracee never runs, patched through read-only text.
__attribute__((noinline)) int patch_target(int x) { return x * 3 + 7; }

// Must not return: a forked child that left it would run on into its parent's part of the test.
// The loop covers a pause that a signal ends.
[[noreturn]] void idle() {
  for (;;)
    zu_syscall(NR_pause);
}

// A child that asks to be traced and stops itself.
long traced_child() {
  long pid = fork();
  if (pid == 0) {
    pt(TRACEME, 0);
    // Holds the child here until the tracer resumes it, so a watch can be set before the store to
    // watched[0].
    kill(getpid(), SIGSTOP);
    // Resumed: touch the watched word, then wait for the end.
    watched[0] = 1;
    idle();
  }
  int st = 0;
  // A stop status has 0x7f in its low byte and the signal in the next one; a SIGTRAP stop, for
  // example, is 0x057f.
  if (pid < 0 || wait4(pid, &st, 0) != pid || (st & 0xff) != 0x7f || ((st >> 8) & 0xff) != SIGSTOP) {
    printf("ptrace_rules: FAILED: traced child did not stop (0x%x)\n", st);
    failures++;
    return -1;
  }
  return pid;
}

void reap(long pid) {
  // SIGKILL also ends a stopped tracee, so callers need not resume it first.
  kill(pid, SIGKILL);
  int st;
  wait4(pid, &st, WALL);
}

void refusals() {
  long self = getpid();
  long r = pt(ATTACH, self);
  check(r == -EPERM, "attach to own thread: EPERM", r);
  r = pt(ATTACH, 2);
  check(r == -EPERM, "attach to kthreadd: EPERM", r);
  long c = traced_child();
  if (c < 0)
    return;
  r = pt(ATTACH, c);
  check(r == -EPERM, "attach to a traced task: EPERM", r);
  r = pt(SINGLESTEP, c);
  check(r == -EIO, "single step: EIO", r);
  r = pt(0x4300, c);
  check(r == -EIO, "unknown request: EIO", r);
  reap(c);

  long d = fork();
  if (d == 0)
    idle();
  // The two refused requests must leave d untraced, or the accepted seize after them would fail.
  // Unlike attach, a seize does not stop the child, which is why the peek below still finds it
  // running.
  r = pt(SEIZE, d, 1, 0);
  check(r == -EIO, "seize with addr 1: EIO", r);
  r = pt(SEIZE, d, 0, 0x00400000);
  check(r == -EIO, "seize with option 0x00400000: EIO", r);
  r = pt(SEIZE, d, 0, 0x00200000);
  check(r == 0, "seize with 0x00200000 accepted", r);
  u32 word;
  r = pt(PEEKDATA, d, (unsigned long)&shared_word, (unsigned long)&word);
  check(r == -ESRCH, "peek on a running tracee: ESRCH", r);
  r = pt(INTERRUPT, d);
  check(r == 0, "interrupt of a running tracee", r);
  int st = 0;
  r = wait4(d, &st, 0);
  check(r == d && (st >> 16) == 128, "interrupt stops with the stop event", st);
  // Asked only after the interrupt stop, since a running tracee would give ESRCH as the peek did.
  // Seize accepted this same option value.
  r = pt(SETOPTIONS, d, 0, 0x00200000);
  check(r == -EINVAL, "setoptions with 0x00200000: EINVAL", r);
  reap(d);
}

void memory_and_registers() {
  long c = traced_child();
  if (c < 0)
    return;
  u32 word = 0;
  long r = pt(PEEKDATA, c, (unsigned long)&shared_word, (unsigned long)&word);
  check(r == 0 && word == 0x11223344, "peekdata reads the tracee's word", long(word));
  r = pt(POKEDATA, c, (unsigned long)&shared_word, 0x55667788);
  // The next peek's result is not looked at, so word is cleared: a peek that stored nothing leaves
  // 0 and fails the check.
  word = 0;
  pt(PEEKDATA, c, (unsigned long)&shared_word, (unsigned long)&word);
  check(r == 0 && word == 0x55667788, "pokedata round trip", long(word));
  // The poke must give the tracee a page of its own, not write through to the page that fork left
  // shared.
  check(shared_word == 0x11223344, "pokedata leaves the tracer's copy", long(shared_word));
  unsigned long text = (unsigned long)&patch_target;
  r = pt(POKETEXT, c, text, 0x03e00008);  // jr ra
  word = 0;
  pt(PEEKTEXT, c, text, (unsigned long)&word);
  check(r == 0 && word == 0x03e00008, "poketext patches read-only text", r);

  r = pt(PEEKUSR, c, 78, (unsigned long)&word);
  check(r == -EIO, "peek of user-area number 78: EIO", r);
  u32 cause = 0;
  r = pt(PEEKUSR, c, 65, (unsigned long)&cause);
  check(r == 0, "peek of Cause", r);
  r = pt(POKEUSR, c, 65, 0);
  check(r == -EIO, "poke of Cause: EIO", r);

  u64 regs[38], after[38];
  r = pt(POKEUSR, c, 8, 0x80000000u);
  check(r == 0, "poke of t0", r);
  r = pt(GETREGS, c, 0, (unsigned long)regs);
  // The 32-bit register holds 0x80000000; its set bit 31 fills the upper half of the 64-bit slot.
  // Only that upper half is printed on failure.
  check(r == 0 && regs[8] == 0xFFFFFFFF80000000ull, "getregs sign-extends t0", long(regs[8] >> 32));
  check(u32(regs[37]) == cause, "getregs Cause matches the user area", long(regs[37]));
  u64 changed[38];
  memcpy(changed, regs, sizeof(regs));
  // Flipping bits makes each value differ from the current one whatever it was, so a write that
  // got through would show in after. The request itself still succeeds.
  changed[35] ^= 0x1000;
  changed[36] ^= 0x0100;
  changed[37] ^= 0x0300;
  r = pt(SETREGS, c, 0, (unsigned long)changed);
  pt(GETREGS, c, 0, (unsigned long)after);
  check(r == 0 && after[35] == regs[35] && after[36] == regs[36] && after[37] == regs[37],
        "setregs leaves BadVAddr, Status and Cause", r);

  // Watch registers: a kernel address is refused, a user word is watched.
  struct {
    u32 style, pad0, lo[8];
    u16 hi[8], masks[8];
    u32 num_valid, pad1[9];
  } w;
  r = pt(GET_WATCH_REGS, c, (unsigned long)&w);
  check(r == 0 && w.num_valid >= 1, "get watch registers", r);
  // Addresses from 0x80000000 up belong to the kernel on 32-bit MIPS.
  w.lo[0] = 0x80001000;
  r = pt(SET_WATCH_REGS, c, (unsigned long)&w);
  check(r == -EINVAL, "watch of a kernel address: EINVAL", r);
  // The first register that watches data accesses (some watch fetches only).
  unsigned data_reg = 0;
  // Stops at the last valid register at the latest, so the index stays in range. With num_valid 2
  // and neither low mask bit set in masks[0], it ends at 1.
  while (data_reg + 1 < w.num_valid && !(w.masks[data_reg] & 3))
    data_reg++;
  // Comes after the search, which needs masks and num_valid. It also clears the kernel address
  // left in lo[0], which would get the next request refused again.
  memset(&w, 0, sizeof(w));
  w.lo[data_reg] = u32((unsigned long)&watched[0]) | 3;  // read and write
  r = pt(SET_WATCH_REGS, c, (unsigned long)&w);
  check(r == 0, "watch of a user word", r);
  r = pt(CONT, c, 0, 0);
  int st = 0;
  long wr = wait4(c, &st, 0);
  check(wr == c && (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGTRAP, "watch hit stops with SIGTRAP", st);
  u32 info[32];
  r = pt(GETSIGINFO, c, 0, (unsigned long)info);
  // On MIPS the signal code is the second word of the record, ahead of errno.
  check(r == 0 && info[0] == u32(SIGTRAP) && info[1] == u32(TRAP_HWBKPT), "watch hit code TRAP_HWBKPT", long(info[1]));
  reap(c);
}

void fork_event() {
  long r;
  long t = fork();
  if (t == 0) {
    pt(TRACEME, 0);
    kill(getpid(), SIGSTOP);
    long g = fork();
    if (g == 0)
      exit(0);
    int s;
    wait4(g, &s, 0);
    exit(0);
  }
  int st = 0;
  wait4(t, &st, 0);
  r = pt(SETOPTIONS, t, 0, 2);
  check(r == 0, "setoptions trace-fork", r);
  pt(CONT, t, 0, 0);
  wait4(t, &st, 0);
  // The whole status is 0x1057f: event 1 above bit 15, SIGTRAP in bits 8-15 and 0x7f below.
  check((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGTRAP && ((st >> 16) & 0xff) == 1,
        "fork event 1 in bits 8-15 of the stop", st);
  u32 msg = 0;
  r = pt(GETEVENTMSG, t, 0, (unsigned long)&msg);
  check(r == 0 && msg > 0, "geteventmsg gives the new pid", long(msg));
  // The new child starts traced and stopped.
  int gs = 0;
  // The new process is t's child, but this process may wait for it as its tracer.
  long g = wait4(msg, &gs, WALL);
  check(g == long(msg) && (gs & 0xff) == 0x7f && ((gs >> 8) & 0xff) == SIGSTOP, "new child stops traced", gs);
  // Lets the new child run to its exit; while it stayed stopped, t's wait4 for it would not
  // return.
  pt(DETACH, msg, 0, 0);
  // Its child's SIGCHLD shows as a signal stop and is passed on.
  pt(CONT, t, 0, 0);
  // Each stop's signal goes back as the data of the next resume, so it is delivered. The loop ends
  // at the first status that is not a stop, which the check below reads.
  for (int i = 0; i < 4 && wait4(t, &st, 0) == t && (st & 0xff) == 0x7f; i++)
    pt(CONT, t, 0, (st >> 8) & 0xff);
  check(exited(st) && exit_code(st) == 0, "tracee runs to its end", st);
}

// A tracer process seizes the child with or without exit-kill and exits.
void tracer_exit(bool exitkill) {
  long c = fork();
  if (c == 0)
    idle();
  // The tracer is a sibling of c, so c remains this process's child and can be waited for after
  // the tracer is gone.
  long tr = fork();
  if (tr == 0)
    exit(pt(SEIZE, c, 0, exitkill ? 0x00100000 : 0) == 0 ? 0 : 1);
  int st = 0;
  wait4(tr, &st, 0);
  check(exited(st) && exit_code(st) == 0, "tracer seized the child", st);
  if (exitkill) {
    long r = wait4(c, &st, 0);
    check(r == c && (st & 0x7f) == SIGKILL, "exit-kill kills the tracee", st);
    return;
  }
  // With WNOHANG, 0 means c exists and has nothing to report: it neither died nor stopped when its
  // tracer exited.
  long r = wait4(c, &st, WNOHANG);
  check(r == 0, "without exit-kill the tracee runs on", r);
  kill(c, SIGTERM);
  r = wait4(c, &st, 0);
  check(r == c && (st & 0x7f) == SIGTERM, "untraced child ends by its signal", st);
}

// Attach stops a running child with SIGSTOP; the stop's record, the blocked
// mask and the queue can be read; after detach the child runs on untraced.
void attach_detach() {
  long c = fork();
  if (c == 0)
    idle();
  long r = pt(ATTACH, c);
  check(r == 0, "attach to a running child", r);
  int st = 0;
  r = wait4(c, &st, 0);
  check(r == c && (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSTOP, "attach stops it with SIGSTOP", st);
  // Room for two 128-byte records, the most that is asked for below.
  u32 info[64];
  r = pt(GETSIGINFO, c, 0, (unsigned long)info);
  check(r == 0 && info[0] == u32(SIGSTOP), "getsiginfo of the SIGSTOP stop", long(info[0]));
  u32 mask[4] = {~0u, ~0u, ~0u, ~0u}, got[4] = {0, 0, 0, 0};
  r = pt(SETSIGMASK, c, 16, (unsigned long)mask);
  pt(GETSIGMASK, c, 16, (unsigned long)got);
  // Signal n is bit n - 1, counted from the first word, so SIGKILL (9) is bit 8.
  check(r == 0 && got[0] == ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1))) && got[3] == ~0u,
        "setsigmask drops SIGKILL and SIGSTOP", long(got[0]));
  r = pt(GETSIGMASK, c, 8, (unsigned long)got);
  check(r == -EINVAL, "getsigmask with size 8: EINVAL", r);
  const u32 none[4] = {0, 0, 0, 0};
  // SIGUSR1 must be unblocked again, or it would stay pending after the detach and the final wait4
  // would hang.
  pt(SETSIGMASK, c, 16, (unsigned long)none);
  kill(c, SIGUSR1);
  struct {
    u64 off;
    u32 flags;
    int nr;
  } args = {0, 0, 0};
  r = pt(PEEKSIGINFO, c, (unsigned long)&args, (unsigned long)info);
  check(r == 0, "peeksiginfo of 0 records", r);
  // kill() queues for the process: the shared queue.
  args.nr = 2;
  args.flags = 1;
  // Clears the SIGSTOP number left by getsiginfo, so the check sees only what this request stores.
  info[0] = 0;
  r = pt(PEEKSIGINFO, c, (unsigned long)&args, (unsigned long)info);
  check(r == 1 && info[0] == u32(SIGUSR1), "peeksiginfo finds the queued SIGUSR1", r);
  args.off = 5;
  r = pt(PEEKSIGINFO, c, (unsigned long)&args, (unsigned long)info);
  check(r == 0, "peeksiginfo beyond the queue", r);
  args.off = 0;
  args.flags = 2;  // no such flag
  r = pt(PEEKSIGINFO, c, (unsigned long)&args, (unsigned long)info);
  check(r == -EINVAL, "peeksiginfo with unknown flags: EINVAL", r);
  r = pt(DETACH, c, 0, 0);
  check(r == 0, "detach", r);
  // Untraced again, it takes the pending SIGUSR1 without a stop.
  r = wait4(c, &st, 0);
  // Had it still been traced, the signal would have shown as a stop, with 0x7f in these bits.
  check(r == c && (st & 0x7f) == SIGUSR1, "detached child ends by its pending signal", st);

  long t = fork();
  if (t == 0)
    exit(pt(TRACEME, 0) == 0 && pt(TRACEME, 0) == -EPERM ? 0 : 1);
  r = wait4(t, &st, 0);
  check(r == t && exited(st) && exit_code(st) == 0, "trace-me twice: EPERM", st);
}

}  // namespace

int main(int, char **, char **) {
  refusals();
  memory_and_registers();
  fork_event();
  attach_detach();
  tracer_exit(true);
  tracer_exit(false);
  // The count is reduced to 0 or 1 because an exit status keeps only eight bits, where 256
  // failures would read as 0.
  return failures ? 1 : 0;
}

// The workload of the tracing figure: "ptrace_bench syscall N" has a traced
// child make N system calls under PTRACE_SYSCALL, the tracer resuming it at
// each entry and exit stop. The self-test that reports the figure runs it
// with 0 and with N rounds; run without arguments (by the test runner) it
// does a few rounds and checks that every call stopped twice.
#include <zu.h>

using namespace zu;

namespace {

constexpr long PTRACE_TRACEME = 0, PTRACE_SYSCALL = 24, PTRACE_SETOPTIONS = 0x4200;
constexpr long O_TRACESYSGOOD = 1;
constexpr int SIGTRAP = 5;

long pt(long req, long pid, long addr = 0, long data = 0) { return zu_syscall(NR_ptrace, req, pid, addr, data); }

long to_long(const char *s) {
  long v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0');
  return v;
}

// 0, or the check that failed.
int traced_calls(long rounds) {
  long pid = fork();
  if (pid == 0) {
    pt(PTRACE_TRACEME, 0);
    kill(getpid(), SIGSTOP);
    for (long i = 0; i < rounds; i++)
      getpid();
    exit(0);
  }
  int st = 0;
  if (pid < 0 || wait4(pid, &st, 0) != pid || (st & 0xff) != 0x7f)
    return 1;
  if (pt(PTRACE_SETOPTIONS, pid, 0, O_TRACESYSGOOD))
    return 2;
  long stops = 0;
  for (;;) {
    if (pt(PTRACE_SYSCALL, pid, 0, 0))
      return 3;
    if (wait4(pid, &st, 0) != pid)
      return 4;
    if ((st & 0xff) != 0x7f)
      break;
    if (((st >> 8) & 0xff) != (SIGTRAP | 0x80))
      return 5;
    stops++;
  }
  if (!exited(st) || exit_code(st) != 0)
    return 6;
  // Two stops per getpid and the exit call's entry (the stop for SIGSTOP
  // came after the kill's exit point).
  return stops == 2 * rounds + 1 ? 0 : 7;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc >= 3)
    return traced_calls(to_long(argv[2]));
  return traced_calls(5);
}

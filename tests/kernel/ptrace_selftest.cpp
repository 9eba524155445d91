// The tracing figure: the test image's /tests/ptrace_bench runs its traced
// system-call loop with no rounds and with ROUNDS rounds in a child
// process; the difference per round is the figure.
#include <zavik/binfmts.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/syscalls.h>

#include "user_program.h"

namespace zavik {

namespace {

constexpr const char *PROGRAM = "/tests/ptrace_bench";
constexpr u32 ROUNDS = 64;

int run(const char *rounds) {
  const char *argv[] = {PROGRAM, "syscall", rounds, nullptr};
  return run_user_program(argv);
}

}  // namespace

ZAVIK_SELFTEST(ptrace_bench, selftest_stage::late) {
  perf_start();
  int status = run("0");  // warm the caches
  SELFTEST_CHECK_EQ(status, 0);
  u32 start = perf_read();
  SELFTEST_CHECK_EQ(run("0"), 0);
  u32 base = perf_read() - start;
  start = perf_read();
  SELFTEST_CHECK_EQ(run("64"), 0);
  u32 total = perf_read() - start;
  SELFTEST_CHECK(total > base);
  printk(KERN_INFO "ptrace bench: one system call under PTRACE_SYSCALL (two stops, two resumes) %u instructions\n",
         (total - base) / ROUNDS);
  return 0;
}

}  // namespace zavik

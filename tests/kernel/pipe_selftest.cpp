// The pipe and epoll figures: the test image's /tests/pipe_bench runs each
// workload with no rounds and with ROUNDS rounds in a child process; the
// difference per round is the figure.
#include <zavik/binfmts.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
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

constexpr const char *PROGRAM = "/tests/pipe_bench";
constexpr u32 ROUNDS = 64;

int run(const char *mode, const char *rounds) {
  const char *argv[] = {PROGRAM, mode, rounds, nullptr};
  return run_user_program(argv);
}

// Instructions per round of a workload; 0 when a run failed.
u32 per_round(const char *mode) {
  if (int status = run(mode, "0")) {  // warm the caches
    printk(KERN_ERR "pipe bench: %s: status %#x\n", mode, status);
    return 0;
  }
  u32 start = perf_read();
  if (run(mode, "0") != 0)
    return 0;
  u32 base = perf_read() - start;
  start = perf_read();
  if (run(mode, "64") != 0)
    return 0;
  u32 total = perf_read() - start;
  return total > base ? (total - base) / ROUNDS : 0;
}

}  // namespace

ZAVIK_SELFTEST(pipe_bench, selftest_stage::late) {
  perf_start();
  u32 ping = per_round("ping");
  SELFTEST_CHECK(ping > 0);
  // A round is two write-and-read pairs.
  printk(KERN_INFO "pipe bench: 1-byte write and read between two processes %u instructions\n", ping / 2);
  u32 bulk = per_round("bulk");
  SELFTEST_CHECK(bulk > 0);
  printk(KERN_INFO "pipe bench: 64 KiB transfer between two processes %u instructions\n", bulk);
  u32 ep = per_round("epoll");
  SELFTEST_CHECK(ep > 0);
  printk(KERN_INFO "epoll bench: epoll_wait returning 1 ready event of 100 watched %u instructions\n", ep);
  return 0;
}

}  // namespace zavik

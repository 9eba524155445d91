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

namespace zavik {

namespace {

constexpr const char *PROGRAM = "/tests/ptrace_bench";
constexpr u32 ROUNDS = 64;

struct bench_run {
  const char *const *argv;
};

int bench_thread(void *arg) {
  auto *r = static_cast<const bench_run *>(arg);
  const char *envp[] = {nullptr};
  int err = do_execve(getname_kernel(PROGRAM), reinterpret_cast<const char __user *const __user *>(r->argv),
                      reinterpret_cast<const char __user *const __user *>(envp));
  if (err)
    do_exit((-err & 0xff) << 8);
  return 0;  // into the new program
}

int run(const char *rounds) {
  const char *argv[] = {PROGRAM, "syscall", rounds, nullptr};
  bench_run r = {argv};
  s32 pid = kernel_thread(bench_thread, &r, SIGCHLD);
  if (pid < 0)
    return pid;
  int status = -1;
  long got = kernel_wait4(pid, &status, 0, nullptr);
  return got == pid ? status : static_cast<int>(got);
}

inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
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

// Shared by the self-tests that run a program of the test image and count
// the instructions it takes: the run, and the processor's retired-instruction
// counter.
#pragma once

#include <zavik/binfmts.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/syscalls.h>

namespace zavik {

namespace user_program_detail {

inline int exec_thread(void *arg) {
  auto argv = static_cast<const char *const *>(arg);
  const char *envp[] = {nullptr};
  int err = do_execve(getname_kernel(argv[0]), reinterpret_cast<const char __user *const __user *>(argv),
                      reinterpret_cast<const char __user *const __user *>(envp));
  if (err)
    do_exit((-err & 0xff) << 8);
  return 0;  // into the new program
}

}  // namespace user_program_detail

// Runs argv[0] with argv as a child of the calling thread: its wait status,
// or a negative error.
inline int run_user_program(const char *const *argv) {
  s32 pid = kernel_thread(user_program_detail::exec_thread, const_cast<char **>(argv), SIGCHLD);
  if (pid < 0)
    return pid;
  int status = -1;
  long got = kernel_wait4(pid, &status, 0, nullptr);
  return got == pid ? status : static_cast<int>(got);
}

// Retired instructions in every mode, counted by performance counter 0.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

}  // namespace zavik

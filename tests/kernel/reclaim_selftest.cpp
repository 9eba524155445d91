// Self-tests of reclaim and the OOM killer on the processor. User programs
// (/tests/mm_pressure in "hog" mode) fill memory and stop themselves; the
// test sets their oom_score_adj as the proc file will, then runs the killer
// as the page allocator does: the protected bigger process is passed over,
// the other is killed and reaped by "oom_reaper", and a second request while
// the victim is not yet reaped kills nothing. With only protected processes
// left the system halts (a boot of its own). Eviction of clean page-cache
// pages runs on a mapping of the test's own.
#include <zavik/binfmts.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/namei.h>
#include <zavik/oom.h>
#include <zavik/pagemap.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/vmstat.h>

#include "thread_wait.h"

namespace zavik {

namespace {

constexpr const char *PROGRAM = "/tests/mm_pressure";

struct hog {
  const char *kib;
  short oom_score_adj;
  s32 pid;
};

const char __user *const __user *uvec(const char *const *v) {
  return reinterpret_cast<const char __user *const __user *>(v);
}

int hog_thread(void *arg) {
  auto *h = static_cast<hog *>(arg);
  current->signal->oom_score_adj = h->oom_score_adj;
  const char *argv[] = {PROGRAM, "hog", h->kib, nullptr};
  const char *envp[] = {nullptr};
  int err = do_execve(getname_kernel(PROGRAM), uvec(argv), uvec(envp));
  if (err)
    do_exit((-err & 0xff) << 8);
  return 0;  // on into the program
}

// Starts a hog and waits until it stopped with its memory filled; 0 or an error.
int start_hog(hog *h) {
  h->pid = kernel_thread(hog_thread, h, SIGCHLD);
  if (h->pid < 0)
    return h->pid;
  int status = 0;
  long got = kernel_wait4(h->pid, reinterpret_cast<int __user *>(&status), WUNTRACED, nullptr);
  if (got != h->pid || (status & 0xff) != 0x7f) {
    selftest_fail("hog %s: wait gave %ld, status %#x", h->kib, got, status);
    return -ECHILD;
  }
  return 0;
}

task_struct *task_of(const hog &h) { return find_task_by_vpid(h.pid); }

bool kill_pending(task_struct *t) { return sigismember(&t->signal->shared_pending.signal, SIGKILL) ||
                                           sigismember(&t->pending.signal, SIGKILL); }

// Ends a hog (if still alive) and reaps it; its wait status.
int end_hog(const hog &h) {
  if (task_struct *t = task_of(h))
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, t, true);
  int status = 0;
  long got = kernel_wait4(h.pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
  return got == h.pid ? status : -1;
}

oom_control request(gfp_t gfp) {
  return {.zonelist_ = oom_zonelist(), .nodemask = nullptr, .memcg = nullptr, .gfp_mask = gfp, .order = 0,
          .totalpages = 0, .chosen = nullptr, .chosen_points = 0};
}

}  // namespace

// The bigger process is protected (-1000), so the smaller one dies; while it
// is not reaped a second request kills nobody; the reaper then takes its
// memory away even though another user still holds the space.
ZAVIK_SELFTEST(oom_kill_victim, selftest_stage::late) {
  hog big = {"6144", -1000, 0}, small = {"2048", 0, 0};
  SELFTEST_CHECK_EQ(start_hog(&big), 0);
  SELFTEST_CHECK_EQ(start_hog(&small), 0);
  task_struct *victim = task_of(small);
  SELFTEST_CHECK(victim);
  // A second user of the space: the victim's exit leaves it to the reaper.
  mm_struct *mm = get_task_mm(victim);
  SELFTEST_CHECK(mm);
  SELFTEST_CHECK(get_mm_counter(mm, MM_ANONPAGES) >= 512);

  // Without __GFP_FS the killer stands back.
  mutex_lock(&oom_lock);
  oom_control nofs = request(GFP_NOFS);
  SELFTEST_CHECK(out_of_memory(&nofs));
  SELFTEST_CHECK(!tsk_is_oom_victim(victim) && !kill_pending(victim));

  oom_control first = request(GFP_KERNEL);
  SELFTEST_CHECK(out_of_memory(&first));
  SELFTEST_CHECK(tsk_is_oom_victim(victim));
  SELFTEST_CHECK(test_bit(MMF_OOM_VICTIM, &mm->flags));
  task_struct *protected_task = task_of(big);
  SELFTEST_CHECK(protected_task && !tsk_is_oom_victim(protected_task));
  // Not reaped yet (the reaper waits for this lock): nobody else dies.
  oom_control second = request(GFP_KERNEL);
  SELFTEST_CHECK(out_of_memory(&second));
  SELFTEST_CHECK(second.chosen == OOM_ABORT_CHOSEN);
  SELFTEST_CHECK(!tsk_is_oom_victim(protected_task) && !kill_pending(protected_task));
  mutex_unlock(&oom_lock);

  int status = end_hog(small);
  SELFTEST_CHECK_EQ(status & 0x7f, SIGKILL);
  SELFTEST_CHECK(wait_until([mm] { return test_bit(MMF_OOM_SKIP, &mm->flags); }));
  SELFTEST_CHECK(test_bit(MMF_UNSTABLE, &mm->flags));
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  mmput(mm);
  SELFTEST_CHECK_EQ(end_hog(big) & 0x7f, SIGKILL);
  return 0;
}

// Only protected processes: no victim, the system halts.
ZAVIK_SELFTEST(oom_no_victim, selftest_stage::late) {
  hog only = {"1024", -1000, 0};
  SELFTEST_CHECK_EQ(start_hog(&only), 0);
  mutex_lock(&oom_lock);
  oom_control oc = request(GFP_KERNEL);
  out_of_memory(&oc);
  mutex_unlock(&oom_lock);
  selftest_fail("the killer returned without a victim");
  return 1;
}

// A user program that fills memory is killed by a real page fault's
// out-of-memory path instead of stopping the system.
ZAVIK_SELFTEST(oom_fault_kill, selftest_stage::late) {
  hog h = {"", 0, 0};
  // More than the board has: the fault path runs out and kills the filler.
  static char kib[16];
  snprintf(kib, sizeof(kib), "%lu", totalram_pages * 4 / 16 * 15);
  h.kib = kib;
  h.pid = kernel_thread(hog_thread, &h, SIGCHLD);
  SELFTEST_CHECK(h.pid > 0);
  int status = 0;
  long got = kernel_wait4(h.pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
  SELFTEST_CHECK_EQ(got, h.pid);
  SELFTEST_CHECK_EQ(status & 0x7f, SIGKILL);
  return 0;
}

}  // namespace zavik

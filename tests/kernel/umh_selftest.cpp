// Self-tests of user-mode helpers and module requests, in the init thread
// after the initcalls (helpers are switched on by then). No program can be
// found in the test image, so a request that reaches exec reports -ENOENT;
// the init callback shows what the helper thread and its credentials look
// like before exec.
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/umh.h>

namespace zavik {

proc_handler proc_cap_handler;

namespace {

char *no_argv[] = {const_cast<char *>("/sbin/zavik-no-such-helper"), nullptr};
char *no_envp[] = {nullptr};

struct helper_probe {
  task_struct *caller;
  task_struct *thread;  // the task the init callback ran in
  task_struct *parent;
  bool kernel_thread;
  bool handlers_default;
  int nice;
  bool had_cred;
  kernel_cap bset;  // of the credentials the helper gets
  int cleanups;
  completion cleaned;
  int result;  // what init returns
};

int probe_init(subprocess_info *info, cred *new_cred) {
  auto *probe = static_cast<helper_probe *>(info->data);
  probe->had_cred = new_cred;
  if (new_cred)
    probe->bset = new_cred->cap_bset;
  task_struct *t = current;
  probe->thread = t;
  probe->parent = t->real_parent;
  probe->kernel_thread = t->flags & PF_KTHREAD;
  probe->handlers_default = true;
  for (int sig = 1; sig <= _NSIG; sig++)
    if (t->sighand->action[sig - 1].sa.sa_handler != SIG_DFL)
      probe->handlers_default = false;
  probe->nice = t->static_prio - DEFAULT_PRIO;
  return probe->result;
}

void probe_cleanup(subprocess_info *info) {
  auto *probe = static_cast<helper_probe *>(info->data);
  probe->cleanups++;
  complete(&probe->cleaned);
}

void probe_reset(helper_probe *probe, int result) {
  memset(probe, 0, sizeof(*probe));
  probe->caller = current;
  probe->result = result;
  init_completion(&probe->cleaned);
}

int run_probe(helper_probe *probe, const char *path, int wait) {
  subprocess_info *info =
      call_usermodehelper_setup(path, no_argv, no_envp, GFP_KERNEL, probe_init, probe_cleanup, probe);
  if (!info)
    return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

}  // namespace

ZAVIK_SELFTEST(umh_requests, selftest_stage::late) {
  helper_probe probe;

  // Switched off: refused, and the request is still cleaned up.
  SELFTEST_CHECK_EQ(__usermodehelper_disable(UMH_ENABLED), -EINVAL);
  SELFTEST_CHECK_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
  probe_reset(&probe, 0);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_WAIT_EXEC), -EBUSY);
  SELFTEST_CHECK_EQ(probe.cleanups, 1);
  SELFTEST_CHECK(!probe.thread);
  SELFTEST_CHECK_EQ(usermodehelper_read_trylock(), -EAGAIN);
  SELFTEST_CHECK_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);
  SELFTEST_CHECK_EQ(usermodehelper_read_lock_wait(2), 0);
  usermodehelper_enable();
  SELFTEST_CHECK_EQ(usermodehelper_read_trylock(), 0);
  usermodehelper_read_unlock();
  SELFTEST_CHECK(usermodehelper_read_lock_wait(5) > 0);
  usermodehelper_read_unlock();

  // No path is an error; an empty one runs nothing.
  probe_reset(&probe, 0);
  SELFTEST_CHECK_EQ(run_probe(&probe, nullptr, UMH_WAIT_EXEC), -EINVAL);
  SELFTEST_CHECK_EQ(probe.cleanups, 1);
  probe_reset(&probe, 0);
  SELFTEST_CHECK_EQ(run_probe(&probe, "", UMH_WAIT_PROC), 0);
  SELFTEST_CHECK(probe.cleanups == 1 && !probe.thread);

  // Waiting for the exec: a thread of the kernel-thread daemon, with every
  // handler at its default and nice 0; the init callback's result is the
  // request's.
  probe_reset(&probe, -EXDEV);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_WAIT_EXEC), -EXDEV);
  SELFTEST_CHECK(probe.thread && probe.thread != probe.caller);
  SELFTEST_CHECK(probe.kernel_thread && probe.handlers_default);
  SELFTEST_CHECK_EQ(probe.nice, 0);
  SELFTEST_CHECK(probe.parent == kthreadd_task);
  SELFTEST_CHECK_EQ(probe.cleanups, 1);

  // Waiting for the exit: the worker is the parent and reaps the thread;
  // a failed exec is the result, not the thread's exit status 0.
  probe_reset(&probe, -EXDEV);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_WAIT_PROC | UMH_KILLABLE), -EXDEV);
  SELFTEST_CHECK(probe.parent && (probe.parent->flags & PF_WQ_WORKER));
  probe_reset(&probe, 0);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_WAIT_PROC), -ENOENT);
  SELFTEST_CHECK(probe.thread);

  // Not waiting: queued at once, cleaned up by the helper side.
  probe_reset(&probe, -EXDEV);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_NO_WAIT), 0);
  SELFTEST_CHECK(wait_for_completion_timeout(&probe.cleaned, 100) > 0);
  SELFTEST_CHECK(probe.thread && probe.cleanups == 1);
  return 0;
}

namespace {

// A killable caller that a fatal signal takes out of its wait while the
// helper is still in its init callback.
struct killed_call {
  helper_probe probe;
  completion release;  // lets the helper's init callback return
  completion entered;  // the init callback runs
  completion returned;  // the caller's call returned
  int result;
};

killed_call kc;

int blocking_init(subprocess_info *info, cred *new_cred) {
  complete(&kc.entered);
  wait_for_completion(&kc.release);
  return probe_init(info, new_cred);
}

int killable_caller(void *) {
  subprocess_info *info = call_usermodehelper_setup(no_argv[0], no_argv, no_envp, GFP_KERNEL, blocking_init,
                                                    probe_cleanup, &kc.probe);
  kc.result = info ? call_usermodehelper_exec(info, UMH_WAIT_PROC | UMH_KILLABLE) : -ENOMEM;
  complete(&kc.returned);
  do_exit(0);
}

}  // namespace

// A killed waiter returns at once; the helper side frees the request when it
// is done.
ZAVIK_SELFTEST(umh_killed_waiter, selftest_stage::late) {
  probe_reset(&kc.probe, -EXDEV);
  init_completion(&kc.release);
  init_completion(&kc.entered);
  init_completion(&kc.returned);
  s32 pid = kernel_thread(killable_caller, nullptr, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  wait_for_completion(&kc.entered);
  SELFTEST_CHECK_EQ(sys_kill(pid, SIGKILL), 0);
  wait_for_completion(&kc.returned);
  SELFTEST_CHECK_EQ(kc.result, -ERESTARTSYS);
  SELFTEST_CHECK_EQ(kc.probe.cleanups, 0);
  complete(&kc.release);
  SELFTEST_CHECK(wait_for_completion_timeout(&kc.probe.cleaned, 100) > 0);
  SELFTEST_CHECK_EQ(kc.probe.cleanups, 1);
  int status;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  return 0;
}

ZAVIK_SELFTEST(umh_module_requests, selftest_stage::late) {
  // Names up to 59 characters reach the (missing) loader.
  const char *name59 = "m23456789012345678901234567890123456789012345678901234567890";
  SELFTEST_CHECK_EQ(strlen(name59), 60u);
  SELFTEST_CHECK_EQ(__request_module(true, "%.59s", name59), -ENOENT);
  SELFTEST_CHECK_EQ(__request_module(false, "%s", name59), -ENAMETOOLONG);
  SELFTEST_CHECK_EQ(atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT);

  // No loader set.
  char saved[KMOD_PATH_LEN];
  strlcpy(saved, modprobe_path, sizeof(saved));
  modprobe_path[0] = '\0';
  int ret = __request_module(true, "fs-none");
  strlcpy(modprobe_path, saved, sizeof(modprobe_path));
  SELFTEST_CHECK_EQ(ret, -ENOENT);

  // Every slot taken for 5 s: the request gives up.
  atomic_set(&kmod_concurrent_max, 0);
  ret = __request_module(true, "fs-busy");
  atomic_set(&kmod_concurrent_max, MAX_KMOD_CONCURRENT);
  SELFTEST_CHECK_EQ(ret, -ETIME);
  return 0;
}

ZAVIK_SELFTEST(umh_capability_sets, selftest_stage::late) {
  u32 saved[2] = {usermodehelper_bset[0], usermodehelper_bset[1]};
  sysctl_table entry = {.procname = "bset", .data = usermodehelper_bset, .maxlen = 8, .mode = 0600,
                        .child = nullptr, .proc_handler = proc_cap_handler, .poll = nullptr,
                        .extra1 = nullptr, .extra2 = nullptr};
  char buf[64];
  size_t len = sizeof(buf);
  loff_t pos = 0;
  SELFTEST_CHECK_EQ(proc_cap_handler(&entry, 0, buf, &len, &pos), 0);
  SELFTEST_CHECK(len == 14 && !memcmp(buf, "4294967295\t63\n", 14));

  // Bits can only be taken away: clearing all, then writing all, leaves none.
  char none[] = "0 0\n", all[] = "4294967295 63\n";
  len = sizeof(none) - 1;
  pos = 0;
  SELFTEST_CHECK_EQ(proc_cap_handler(&entry, 1, none, &len, &pos), 0);
  len = sizeof(all) - 1;
  pos = 0;
  SELFTEST_CHECK_EQ(proc_cap_handler(&entry, 1, all, &len, &pos), 0);
  bool cleared = !usermodehelper_bset[0] && !usermodehelper_bset[1];
  // A helper started now gets an empty bounding set.
  static helper_probe probe;
  probe_reset(&probe, -EXDEV);
  int ret = run_probe(&probe, no_argv[0], UMH_WAIT_EXEC);
  usermodehelper_bset[0] = saved[0];
  usermodehelper_bset[1] = saved[1];
  SELFTEST_CHECK(cleared);
  SELFTEST_CHECK_EQ(ret, -EXDEV);
  SELFTEST_CHECK(probe.had_cred && cap_isclear(probe.bset));
  // With the full sets back, the kernel's own bounding set.
  probe_reset(&probe, -EXDEV);
  SELFTEST_CHECK_EQ(run_probe(&probe, no_argv[0], UMH_WAIT_EXEC), -EXDEV);
  SELFTEST_CHECK(cap_equal(probe.bset, CAP_FULL_SET));
  return 0;
}

}  // namespace zavik

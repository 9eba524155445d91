// Module requests: the module loader program is run as a user-mode helper
// with the module's name, at most 50 requests at a time.
#include <zavik/kmod.h>

#include <zavik/async.h>
#include <zavik/atomic.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/umh.h>
#include <zavik/wait.h>

namespace zavik {

// An empty path turns module requests off: __request_module then returns -ENOENT.
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
// Counts the free slots, not the running requests: it starts at the maximum and 0 means all are
// taken.
atomic_t kmod_concurrent_max = ATOMIC_INIT(MAX_KMOD_CONCURRENT);

namespace {

constexpr int MODULE_NAME_LEN = 60;
constexpr int MAX_KMOD_ALL_BUSY_TIMEOUT = 5;  // seconds

DECLARE_WAIT_QUEUE_HEAD(kmod_wq);

char *modprobe_envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=zavik"),
                         const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

// The result is the old count minus one, and a count of 0 is left alone: 1 gives 0 and succeeds, 0
// gives -1 and fails.
bool take_budget() { return atomic_dec_if_positive(&kmod_concurrent_max) >= 0; }

// Waits killably for a unit of the budget: > 0 taken, 0 timed out,
// -ERESTARTSYS on a fatal signal.
long wait_for_budget(long timeout) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  long ret;
  for (;;) {
    // The task is queued before the budget is tested, so a slot freed between the test and the
    // sleep still wakes it.
    long intr = prepare_to_wait_event(&kmod_wq, &wait, TASK_KILLABLE);
    if (take_budget()) {
      // A slot won just as the time ran out must not return 0, which means timed out.
      ret = timeout ? timeout : 1;
      break;
    }
    if (intr) {
      ret = intr;
      break;
    }
    if (!timeout) {
      ret = 0;
      break;
    }
    timeout = schedule_timeout(timeout);
  }
  finish_wait(&kmod_wq, &wait);
  return ret;
}

// Runs when the helper's info is released. Only the array and the name were allocated; the name
// goes first, as it is reached through the array.
void free_modprobe_argv(subprocess_info *info) {
  kfree(info->argv[3]);  // the module name
  kfree(info->argv);
}

int call_modprobe(const char *module_name, int wait) {
  auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
  if (!argv)
    return -ENOMEM;
  char *name = kstrdup(module_name, GFP_KERNEL);
  if (!name) {
    kfree(argv);
    return -ENOMEM;
  }
  argv[0] = modprobe_path;
  argv[1] = const_cast<char *>("-q");
  argv[2] = const_cast<char *>("--");  // a name starting with '-' is no option
  argv[3] = name;
  argv[4] = nullptr;
  subprocess_info *info =
      call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
  // Without an info the cleanup callback never runs, so both allocations are freed here. After a
  // successful setup they belong to the info.
  if (!info) {
    kfree(name);
    kfree(argv);
    return -ENOMEM;
  }
  return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

}  // namespace

int __request_module(bool wait, const char *fmt, ...) {
  // A waited request from an asynchronous-call worker could wait for the
  // very call it runs in.
  WARN_ON_ONCE_AT("kernel/kmod", 137, wait && current_is_async());
  if (!modprobe_path[0])
    return -ENOENT;

  char module_name[MODULE_NAME_LEN];
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
  va_end(args);
  // vsnprintf returns the full length even when it cuts the text: 59 characters fit with the
  // terminator, 60 are refused rather than loading a module by a shortened name.
  if (len >= MODULE_NAME_LEN)
    return -ENAMETOOLONG;

  if (!take_budget()) {
    pr_warn_ratelimited("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, "
                        "throttling...\n",
                        atomic_read(&kmod_concurrent_max), MAX_KMOD_CONCURRENT, module_name);
    long ret = wait_for_budget(MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
    if (!ret) {
      pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more "
                          "than %d seconds now\n",
                          module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
      return -ETIME;
    }
    if (ret < 0) {
      pr_warn_ratelimited("request_module: sigkill sent for modprobe %s, giving up\n", module_name);
      return static_cast<int>(ret);
    }
  }

  // A waited request holds its slot until the loader exits, an unwaited one only until the program
  // has been started.
  int ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
  // The slot is given back whether or not the call succeeded, and before the wake-up, because a
  // woken waiter tests the count again.
  atomic_inc(&kmod_concurrent_max);
  wake_up(&kmod_wq);
  return ret;
}

}  // namespace zavik

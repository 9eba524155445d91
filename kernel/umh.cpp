// User-mode helpers: a request is carried to a worker of the unbound system
// workqueue, which starts a kernel thread that drops its kernel context and
// executes the program; the caller waits not at all, until the program runs,
// or until it exits. Also the switch that keeps helpers off during start-up
// and shutdown, and the capability sets helpers run with.
#include <zavik/binfmts.h>
#include <zavik/namei.h>
#include <zavik/umh.h>

#include <zavik/atomic.h>
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fs_struct.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>
#include <zavik/wait.h>

namespace zavik {

// Every capability (0 to 37) until narrowed through the settings.
u32 usermodehelper_bset[2] = {~0u, 0x3f};
u32 usermodehelper_inheritable[2] = {~0u, 0x3f};

namespace {

constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

DECLARE_RWSEM(umhelper_sem);
// Off from start-up until the boot sequence switches helpers on.
int usermodehelper_disabled = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

void call_usermodehelper_freeinfo(subprocess_info *info) {
  if (info->cleanup)
    info->cleanup(info);
  kfree(info);
}

// The side that takes the completion pointer signals the waiter; with none
// left nobody waits any more, and the request is freed here.
void umh_complete(subprocess_info *info) {
  completion *comp = xchg(&info->complete, static_cast<completion *>(nullptr));
  if (comp)
    complete(comp);
  else
    call_usermodehelper_freeinfo(info);
}

// The helper thread: a clean context, then the program.
int call_usermodehelper_exec_async(void *data) {
  auto *info = static_cast<subprocess_info *>(data);
  {
    irq_save_guard guard;  // the handler table
    flush_signal_handlers(current, 1);
  }
  if (current->fs)
    current->fs->umask = 0022;
  // The worker runs at a raised priority; the program must not.
  set_user_nice(current, 0);

  // Kernel credentials, limited to what the helper settings allow.
  int retval = -ENOMEM;
  cred *new_cred = prepare_kernel_cred(current);
  if (new_cred) {
    {
      irq_save_guard guard;  // the settings' words
      const kernel_cap bset = {{usermodehelper_bset[0], usermodehelper_bset[1]}};
      const kernel_cap inheritable = {{usermodehelper_inheritable[0], usermodehelper_inheritable[1]}};
      new_cred->cap_bset = cap_intersect(bset, new_cred->cap_bset);
      new_cred->cap_inheritable = cap_intersect(inheritable, new_cred->cap_inheritable);
    }
    retval = info->init ? info->init(info, new_cred) : 0;
    if (retval) {
      abort_creds(new_cred);
    } else {
      commit_creds(new_cred);
      retval = do_execve(getname_kernel(info->path), reinterpret_cast<const char __user *const __user *>(info->argv),
                         reinterpret_cast<const char __user *const __user *>(info->envp));
    }
  }
  info->retval = retval;
  // A waited-for program reports through its exit; the worker completes.
  if (!(info->wait & UMH_WAIT_PROC))
    umh_complete(info);
  if (!retval)
    return 0;
  do_exit(0);
}

// A caller waiting for the program's exit: the worker is its parent and
// reaps it, with SIGCHLD at its default so the child is not reaped unseen.
void call_usermodehelper_exec_sync(subprocess_info *info) {
  kernel_sigaction(SIGCHLD, SIG_DFL);
  s32 pid = kernel_thread(call_usermodehelper_exec_async, info, SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
  } else {
    int status = -ECHILD;
    (void)kernel_wait4(pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
    // The exit status of a program that ran; an exec failure is already
    // in retval and the thread exited with 0.
    if (status)
      info->retval = status;
  }
  kernel_sigaction(SIGCHLD, SIG_IGN);
  umh_complete(info);
}

void call_usermodehelper_exec_work(work_struct *work) {
  auto *info = container_of(work, subprocess_info, work);
  if (info->wait & UMH_WAIT_PROC) {
    call_usermodehelper_exec_sync(info);
    return;
  }
  // The thread gets the worker's parent, the kernel-thread daemon, which
  // reaps it.
  s32 pid = kernel_thread(call_usermodehelper_exec_async, info, CLONE_PARENT | SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
    umh_complete(info);
  }
}

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock() {
  if (atomic_dec_and_test(&running_helpers))
    wake_up(&running_helpers_waitq);
}

}  // namespace

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                           int (*init)(subprocess_info *info, cred *new_cred),
                                           void (*cleanup)(subprocess_info *info), void *data) {
  auto *info = static_cast<subprocess_info *>(kzalloc(sizeof(subprocess_info), gfp_mask));
  if (!info)
    return nullptr;
  INIT_WORK(&info->work, call_usermodehelper_exec_work);
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  info->init = init;
  info->cleanup = cleanup;
  info->data = data;
  return info;
}

int call_usermodehelper_exec(subprocess_info *info, int wait) {
  completion done;
  init_completion(&done);
  int retval = 0;
  if (!info->path) {
    call_usermodehelper_freeinfo(info);
    return -EINVAL;
  }
  helper_lock();
  if (usermodehelper_disabled) {
    retval = -EBUSY;
    goto out;
  }
  // An empty path is how helpers are switched off: nothing runs.
  if (!info->path[0])
    goto out;

  info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
  info->wait = wait;
  queue_work(system_unbound_wq, &info->work);
  if (wait == UMH_NO_WAIT)  // the worker frees the request
    goto unlock;

  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (!retval)
      goto wait_done;
    // Killed: if the completion can still be taken back, the request now
    // belongs to the worker side; otherwise that side is completing it.
    if (xchg(&info->complete, static_cast<completion *>(nullptr)))
      goto unlock;
  }
  wait_for_completion(&done);
wait_done:
  retval = info->retval;
out:
  call_usermodehelper_freeinfo(info);
unlock:
  helper_unlock();
  return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
  subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
  if (!info)
    return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock() {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  int ret = 0;
  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
    if (!usermodehelper_disabled)
      break;
    if (usermodehelper_disabled == UMH_DISABLED)
      ret = -EAGAIN;
    up_read(&umhelper_sem);
    if (ret)
      break;
    // Freezing: wait until helpers are on again (or off for good).
    schedule();
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
  if (timeout < 0)
    return -EINVAL;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (!usermodehelper_disabled)
      break;
    up_read(&umhelper_sem);
    timeout = schedule_timeout(timeout);
    if (!timeout)
      break;
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth) {
  down_write(&umhelper_sem);
  usermodehelper_disabled = depth;
  wake_up(&usermodehelper_disabled_waitq);
  up_write(&umhelper_sem);
}

int __usermodehelper_disable(int depth) {
  if (!depth)
    return -EINVAL;
  down_write(&umhelper_sem);
  usermodehelper_disabled = depth;
  up_write(&umhelper_sem);
  // New requests are refused now; those already inside get 5 s to finish.
  long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0, RUNNING_HELPERS_TIMEOUT);
  if (left)
    return 0;
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  return -EAGAIN;
}

void usermodehelper_disable() { (void)__usermodehelper_disable(UMH_DISABLED); }

// "bset" and "inheritable": two words, shown as two numbers; a write can
// only take capabilities away.
int proc_cap_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
    return -EPERM;
  auto *cap = static_cast<u32 *>(table->data);
  unsigned long words[2];
  {
    irq_save_guard guard;
    words[0] = cap[0];
    words[1] = cap[1];
  }
  sysctl_table t = *table;
  t.data = words;
  t.maxlen = sizeof(words);
  t.extra1 = t.extra2 = nullptr;
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0)
    return err;
  if (write) {
    irq_save_guard guard;
    cap[0] &= static_cast<u32>(words[0]);
    cap[1] &= static_cast<u32>(words[1]);
  }
  return 0;
}

}  // namespace zavik

// Job control: the controlling terminal of a session, its foreground
// process group, the background checks that stop processes touching a
// terminal they do not own, and the job-control ioctls.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/signal.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/uaccess.h>

#include "tty_internal.h"

namespace zavik {

namespace {

bool is_ignored(int sig) {
  return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

}  // namespace

int __tty_check_change(tty_struct *tty, int sig) {
  pid *pgrp, *tty_pgrp;
  int ret = 0;

  if (current->signal->tty != tty)
    return 0;

  {
    irq_save_guard g;
    pgrp = task_pgrp(current);
    tty_pgrp = tty->pgrp;
  }

  if (tty_pgrp && pgrp != tty_pgrp) {
    if (is_ignored(sig)) {
      if (sig == TTY_SIGTTIN)
        ret = -EIO;
    } else if (is_current_pgrp_orphaned()) {
      ret = -EIO;
    } else {
      (void)kill_pgrp(pgrp, sig, 1);
      set_thread_flag(TIF_SIGPENDING);
      ret = -ERESTARTSYS;
    }
  }

  if (!tty_pgrp)
    tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
  return ret;
}

int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, TTY_SIGTTOU); }

void proc_clear_tty(task_struct *p) {
  tty_struct *tty;
  {
    irq_save_guard g;
    tty = p->signal->tty;
    p->signal->tty = nullptr;
  }
  tty_kref_put(tty);
}

// Interrupts masked by the caller.
void __proc_set_tty(tty_struct *tty) {
  // Drop the old references: the line now belongs to the caller's session.
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->pgrp = get_pid(task_pgrp(current));
  tty->session = get_pid(task_session(current));
  if (current->signal->tty) {
    tty_struct *old = current->signal->tty;
    current->signal->tty = nullptr;
    // Interrupts stay masked: the last reference only queues the freeing.
    tty_kref_put(old);
  }
  put_pid(current->signal->tty_old_pgrp);
  current->signal->tty = tty_kref_get(tty);
  current->signal->tty_old_pgrp = nullptr;
}

namespace {

void proc_set_tty(tty_struct *tty) {
  irq_save_guard g;
  __proc_set_tty(tty);
}

}  // namespace

void tty_open_proc_set_tty(file *filp, tty_struct *tty) {
  irq_save_guard g;
  if (current->signal->leader && !current->signal->tty && tty->session == nullptr) {
    // Don't let a process that only has write access to the tty obtain the
    // privileges associated with having a tty as controlling terminal.
    if (filp->f_mode & FMODE_READ)
      __proc_set_tty(tty);
  }
}

tty_struct *get_current_tty() {
  irq_save_guard g;
  return tty_kref_get(current->signal->tty);
}

pid *tty_get_pgrp(tty_struct *tty) {
  irq_save_guard g;
  return get_pid(tty->pgrp);
}

void session_clear_tty(pid *session) {
  task_struct *p;
  do_each_pid_task(session, PIDTYPE_SID, p) { proc_clear_tty(p); }
  while_each_pid_task(session, PIDTYPE_SID, p);
}

void disassociate_ctty(int on_exit) {
  tty_struct *tty;

  if (!current->signal->leader)
    return;

  tty = get_current_tty();
  if (tty) {
    if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
      tty_vhangup_session(tty);
    } else {
      pid *tty_pgrp = tty_get_pgrp(tty);
      if (tty_pgrp) {
        (void)kill_pgrp(tty_pgrp, TTY_SIGHUP, on_exit);
        if (!on_exit)
          (void)kill_pgrp(tty_pgrp, TTY_SIGCONT, on_exit);
        put_pid(tty_pgrp);
      }
    }
    tty_kref_put(tty);
  } else if (on_exit) {
    pid *old_pgrp;
    {
      irq_save_guard g;
      old_pgrp = current->signal->tty_old_pgrp;
      current->signal->tty_old_pgrp = nullptr;
    }
    if (old_pgrp) {
      (void)kill_pgrp(old_pgrp, TTY_SIGHUP, on_exit);
      (void)kill_pgrp(old_pgrp, TTY_SIGCONT, on_exit);
      put_pid(old_pgrp);
    }
    return;
  }

  {
    irq_save_guard g;
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
  }
  tty = get_current_tty();
  if (tty) {
    tty_lock(tty);
    {
      irq_save_guard g;
      put_pid(tty->session);
      put_pid(tty->pgrp);
      tty->session = nullptr;
      tty->pgrp = nullptr;
    }
    tty_unlock(tty);
    tty_kref_put(tty);
  }

  // Now clear signal->tty under the lock.
  session_clear_tty(task_session(current));
}

void no_tty() {
  task_struct *tsk = current;
  if (tsk->signal->leader)
    disassociate_ctty(0);
  proc_clear_tty(tsk);
}

namespace {

int tiocsctty(tty_struct *tty, file *file, int arg) {
  int ret = 0;

  tty_lock(tty);
  if (current->signal->leader && (task_session(current) == tty->session))
    goto unlock;

  // The process must be a session leader and not have a controlling tty already.
  if (!current->signal->leader || current->signal->tty) {
    ret = -EPERM;
    goto unlock;
  }

  if (tty->session) {
    // This tty is already the controlling tty for another session group!
    if (arg == 1 && capable(CAP_SYS_ADMIN)) {
      // Steal it away.
      session_clear_tty(tty->session);
    } else {
      ret = -EPERM;
      goto unlock;
    }
  }

  // See the comment in tty_open_proc_set_tty().
  if ((file->f_mode & FMODE_READ) == 0 && !capable(CAP_SYS_ADMIN)) {
    ret = -EPERM;
    goto unlock;
  }

  proc_set_tty(tty);
unlock:
  tty_unlock(tty);
  return ret;
}

pid *session_of_pgrp(pid *pgrp) {
  task_struct *p;
  pid *sid = nullptr;

  p = pid_task(pgrp, PIDTYPE_PGID);
  if (p == nullptr)
    p = pid_task(pgrp, PIDTYPE_PID);
  if (p != nullptr)
    sid = task_session(p);
  return sid;
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, void __user *p) {
  // (tty == real_tty) is a cheap way of testing if the tty is a pty master.
  if (tty == real_tty && current->signal->tty != real_tty)
    return -ENOTTY;
  pid *pid = tty_get_pgrp(real_tty);
  int nr = pid_vnr(pid);
  put_pid(pid);
  return copy_to_user(p, &nr, sizeof(nr)) ? -EFAULT : 0;
}

int tiocspgrp(tty_struct *, tty_struct *real_tty, void __user *p) {
  pid *pgrp;
  int pgrp_nr;
  int retval = tty_check_change(real_tty);

  if (retval == -EIO)
    return -ENOTTY;
  if (retval)
    return retval;

  if (copy_from_user(&pgrp_nr, p, sizeof(pgrp_nr)))
    return -EFAULT;
  if (pgrp_nr < 0)
    return -EINVAL;

  irq_save_guard g;
  if (!current->signal->tty || (current->signal->tty != real_tty) || (real_tty->session != task_session(current)))
    return -ENOTTY;
  pgrp = find_vpid(pgrp_nr);
  if (!pgrp)
    return -ESRCH;
  if (session_of_pgrp(pgrp) != task_session(current))
    return -EPERM;
  put_pid(real_tty->pgrp);
  real_tty->pgrp = get_pid(pgrp);
  return 0;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, void __user *p) {
  // (tty == real_tty) is a cheap way of testing if the tty is a pty master.
  if (tty == real_tty && current->signal->tty != real_tty)
    return -ENOTTY;
  if (!real_tty->session)
    return -ENOTTY;
  int sid = pid_vnr(real_tty->session);
  return copy_to_user(p, &sid, sizeof(sid)) ? -EFAULT : 0;
}

}  // namespace

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd, unsigned long arg) {
  void __user *p = reinterpret_cast<void __user *>(arg);

  switch (cmd) {
    case TIOCNOTTY:
      if (current->signal->tty != tty)
        return -ENOTTY;
      no_tty();
      return 0;
    case TIOCSCTTY:
      return tiocsctty(real_tty, file, static_cast<int>(arg));
    case TIOCGPGRP:
      return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
      return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
      return tiocgsid(tty, real_tty, p);
  }
  return -ENOIOCTLCMD;
}

}  // namespace zavik

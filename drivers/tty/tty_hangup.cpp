// Hangup, which cuts every process off a line, and the secure attention
// key, which kills every process that uses the line.
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/spinlock.h>
#include <zavik/tty.h>
#include <zavik/workqueue.h>

#include "tty_internal.h"

namespace zavik {

int tty_signal_session_leader(tty_struct *tty, int exit_session) {
  task_struct *p;
  int refs = 0;
  pid *tty_pgrp = nullptr;

  if (tty->session) {
    do_each_pid_task(tty->session, PIDTYPE_SID, p) {
      irq_save_guard g;
      if (p->signal->tty == tty) {
        p->signal->tty = nullptr;
        // A task that loses its controlling terminal drops that reference:
        // the caller drops them together.
        refs++;
      }
      if (!p->signal->leader)
        continue;
      __group_send_sig_info(TTY_SIGHUP, SEND_SIG_PRIV, p);
      __group_send_sig_info(TTY_SIGCONT, SEND_SIG_PRIV, p);
      put_pid(p->signal->tty_old_pgrp);  // A noop
      if (tty->pgrp)
        p->signal->tty_old_pgrp = get_pid(tty->pgrp);
      if (tty->pgrp && !tty_pgrp)
        tty_pgrp = get_pid(tty->pgrp);
    }
    while_each_pid_task(tty->session, PIDTYPE_SID, p);
  }
  if (tty_pgrp) {
    if (exit_session)
      (void)kill_pgrp(tty_pgrp, TTY_SIGHUP, exit_session);
    put_pid(tty_pgrp);
  }
  return refs;
}

void __tty_hangup(tty_struct *tty, int exit_session) {
  file *cons_filp = nullptr;
  file *filp, *f = nullptr;
  tty_file_private *priv;
  int closecount = 0, n;
  int refs;

  if (!tty)
    return;

  {
    irq_save_guard g;
    if (redirect && file_tty(redirect) == tty) {
      f = redirect;
      redirect = nullptr;
    }
  }

  tty_lock(tty);

  if (test_bit(TTY_HUPPED, &tty->flags)) {
    tty_unlock(tty);
    if (f)
      fput(f);
    return;
  }

  // Readers in the discipline see this and stop waiting.
  set_bit(TTY_HUPPING, &tty->flags);

  check_tty_count(tty, "tty_hangup");

  // This breaks for file handles being sent over AF_UNIX sockets ?
  list_for_each_entry(priv, &tty->tty_files, list) {
    filp = priv->file;
    if (filp->f_op->write == redirected_tty_write)
      cons_filp = filp;
    if (filp->f_op->write != tty_write)
      continue;
    closecount++;
    __tty_fasync(-1, filp, 0);  // can't block
    filp->f_op = &hung_up_tty_fops;
  }

  refs = tty_signal_session_leader(tty, exit_session);
  // Account for the p->signal references we killed.
  while (refs--)
    tty_kref_put(tty);

  tty_ldisc_hangup(tty, cons_filp != nullptr);

  {
    irq_save_guard g;
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
  }

  // The console keeps working: its driver sees closes instead of a hangup.
  if (cons_filp) {
    if (tty->ops->close)
      for (n = 0; n < closecount; n++)
        tty->ops->close(tty, cons_filp);
  } else if (tty->ops->hangup) {
    tty->ops->hangup(tty);
  }
  set_bit(TTY_HUPPED, &tty->flags);
  clear_bit(TTY_HUPPING, &tty->flags);
  tty_unlock(tty);

  if (f)
    fput(f);
}

void tty_hangup(tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self() {
  tty_struct *tty = get_current_tty();
  if (tty) {
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
}

void tty_vhangup_session(tty_struct *tty) { __tty_hangup(tty, 1); }

// ---- Secure attention key -----------------------------------------------------

namespace {

// The lowest descriptor of p that refers to tty through the terminal read,
// plus one; 0 when none.
int this_tty(task_struct *p, tty_struct *tty) {
  files_struct *files = p->files;
  if (!files)
    return 0;
  fdtable *fdt = files_fdtable(files);
  for (unsigned i = 0; i < fdt->max_fds; i++) {
    file *filp = fdt->fd[i];
    if (filp && filp->f_op->read == tty_read && file_tty(filp) == tty)
      return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

void __do_SAK(tty_struct *tty) {
  task_struct *g, *p;
  pid *session;
  char comm[TASK_COMM_LEN];

  if (!tty)
    return;

  {
    irq_save_guard guard;
    session = get_pid(tty->session);
  }

  tty_ldisc_flush(tty);
  tty_driver_flush_buffer(tty);

  // Kill the entire session.
  do_each_pid_task(session, PIDTYPE_SID, p) {
    tty_notice(tty, "SAK: killed process %d (%s): by session\n", task_pid_nr(p),
               __get_task_comm(comm, sizeof(comm), p));
    (void)group_send_sig_info(TTY_SIGKILL, SEND_SIG_PRIV, p);
  }
  while_each_pid_task(session, PIDTYPE_SID, p);

  // Now kill any processes that happen to have the tty open.
  list_for_each_entry(g, &init_task.tasks, tasks) {
    if (g != g->group_leader)
      continue;
    for_each_thread(g, p) {
      if (p->signal->tty == tty) {
        tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n", task_pid_nr(p),
                   __get_task_comm(comm, sizeof(comm), p));
        (void)group_send_sig_info(TTY_SIGKILL, SEND_SIG_PRIV, p);
        continue;
      }
      int i = this_tty(p, tty);
      if (i) {
        // The descriptor number itself, not the number plus one.
        tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n", task_pid_nr(p),
                   __get_task_comm(comm, sizeof(comm), p), i - 1);
        (void)force_sig(TTY_SIGKILL, p);
      }
    }
  }
  put_pid(session);
}

void do_SAK(tty_struct *tty) {
  if (!tty)
    return;
  schedule_work(&tty->SAK_work);
}

}  // namespace zavik

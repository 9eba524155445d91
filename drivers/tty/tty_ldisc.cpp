// The line-discipline layer: the registry of disciplines by number, the
// attachment of one instance to each terminal, counted references for its
// users, and changes, re-creation and teardown under the ldisc semaphore.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/poll.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>
#include <zavik/tty.h>

#include "tty_internal.h"

namespace zavik {

namespace {

// The registry; changed and read with interrupts masked (lookups run from
// any context).
tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

// Each success takes two holds: the module reference keeps the code loaded, and refcount makes
// tty_unregister_ldisc() answer -EBUSY. An empty slot gives -EINVAL, an owner that refuses a
// reference -EAGAIN. disc is not range-checked here, so callers must do that first.
tty_ldisc_ops *get_ldops(int disc) {
  irq_save_guard g;
  tty_ldisc_ops *ldops = tty_ldiscs[disc];
  if (!ldops)
    return static_cast<tty_ldisc_ops *>(ERR_PTR(-EINVAL));
  if (!try_module_get(ldops->owner))
    return static_cast<tty_ldisc_ops *>(ERR_PTR(-EAGAIN));
  ldops->refcount++;
  return ldops;
}

void put_ldops(tty_ldisc_ops *ldops) {
  irq_save_guard g;
  // refcount drops before the module reference, because ldops may live in the module that
  // module_put() lets go.
  ldops->refcount--;
  module_put(ldops->owner);
}

}  // namespace

int tty_ldisc_autoload = 1;

int tty_register_ldisc(int disc, tty_ldisc_ops *new_ldisc) {
  // The cast catches negative numbers too: -1 becomes 4294967295, far above NR_LDISCS.
  if (static_cast<unsigned>(disc) >= NR_LDISCS)
    return -EINVAL;
  irq_save_guard g;
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if (static_cast<unsigned>(disc) >= NR_LDISCS)
    return -EINVAL;
  irq_save_guard g;
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
    return -EBUSY;
  tty_ldiscs[disc] = nullptr;
  return 0;
}

namespace {

// A new instance of discipline disc, loading its module when allowed.
tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc) {
  if (static_cast<unsigned>(disc) >= NR_LDISCS)
    return static_cast<tty_ldisc *>(ERR_PTR(-EINVAL));

  tty_ldisc_ops *ldops = get_ldops(disc);
  if (IS_ERR(ldops)) {
    // Either CAP_SYS_MODULE or a nonzero tty_ldisc_autoload is enough to go on to the module
    // request.
    if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
      return static_cast<tty_ldisc *>(ERR_PTR(-EPERM));
    (void)__request_module(true, "tty-ldisc-%d", disc);
    // The result of the module request is ignored; this second lookup decides whether the
    // discipline is usable.
    ldops = get_ldops(disc);
    if (IS_ERR(ldops))
      return static_cast<tty_ldisc *>(static_cast<void *>(ldops));
  }
  // The allocation never fails.
  tty_ldisc *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
  ld->ops = ldops;
  ld->tty = tty;
  return ld;
}

// Neither closes the discipline nor clears tty->ldisc, so callers close an open instance first and
// replace or clear the pointer themselves.
void tty_ldisc_put(tty_ldisc *ld) {
  if (WARN_ON_ONCE(!ld))
    return;
  put_ldops(ld->ops);
  kfree(ld);
}

// Callers run this after the old close and before the new open, so the incoming discipline starts
// without its predecessor's disc_data and with no receive room until it sets some.
void tty_set_termios_ldisc(tty_struct *tty, int disc) {
  down_write(&tty->termios_rwsem);
  tty->termios.c_line = static_cast<u8>(disc);
  up_write(&tty->termios_rwsem);
  tty->disc_data = nullptr;
  tty->receive_room = 0;
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld) {
  WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
  if (ld->ops->open) {
    int ret = ld->ops->open(tty);
    // A failed open clears the flag again, so callers just drop the instance without
    // tty_ldisc_close(), which would warn.
    if (ret)
      clear_bit(TTY_LDISC_OPEN, &tty->flags);
    return ret;
  }
  return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld) {
  WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  if (ld->ops->close)
    ld->ops->close(tty);
}

// Attaches and opens disc; on failure nothing is attached.
int tty_ldisc_failto(tty_struct *tty, int ld) {
  tty_ldisc *disc = tty_ldisc_get(tty, ld);
  if (IS_ERR(disc))
    return PTR_ERR<int>(disc);
  tty->ldisc = disc;
  tty_set_termios_ldisc(tty, ld);
  int r = tty_ldisc_open(tty, disc);
  if (r < 0) {
    tty_ldisc_put(disc);
    tty->ldisc = nullptr;
  }
  return r;
}

// After a failed change: the old number, then N_TTY, then N_NULL.
void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old) {
  // Only the number of old is used: a fresh instance is created and opened, while old itself stays
  // allocated for tty_set_ldisc() to free.
  if (tty_ldisc_failto(tty, old->ops->num) < 0) {
    const char *name = tty_name(tty);
    pr_warn("Falling back ldisc for %s.\n", name);
    if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
      panic("Couldn't open N_NULL ldisc for %s.", name);
  }
}

// A fixed order stops two tasks that name the same pair in opposite order from each holding one
// semaphore and waiting for the other. The timeout applies to each wait separately, so locking a
// pair can take up to twice as long. If the second wait fails, the first semaphore is released.
int tty_ldisc_lock_pair_timeout(tty_struct *tty, tty_struct *tty2, unsigned long timeout) {
  long t = static_cast<long>(timeout);
  int ret;
  // Of a pair, the record at the lower address goes first.
  if (tty2 && tty2 < tty) {
    ret = ldsem_down_write(&tty2->ldisc_sem, t);
    if (ret) {
      ret = ldsem_down_write(&tty->ldisc_sem, t);
      if (!ret)
        ldsem_up_write(&tty2->ldisc_sem);
    }
  } else {
    ret = ldsem_down_write(&tty->ldisc_sem, t);
    if (ret && tty2) {
      ret = ldsem_down_write(&tty2->ldisc_sem, t);
      if (!ret)
        ldsem_up_write(&tty->ldisc_sem);
    }
  }
  // ldsem_down_write() returns nonzero on success, so the result is inverted into the usual 0 or
  // negative error.
  return ret ? 0 : -EBUSY;
}

void tty_ldisc_lock_pair(tty_struct *tty, tty_struct *tty2) {
  (void)tty_ldisc_lock_pair_timeout(tty, tty2, LDSEM_NO_TIMEOUT);
}

void tty_ldisc_unlock_pair(tty_struct *tty, tty_struct *tty2) {
  if (tty)
    ldsem_up_write(&tty->ldisc_sem);
  if (tty2)
    ldsem_up_write(&tty2->ldisc_sem);
}

void tty_ldisc_kill(tty_struct *tty) {
  if (!tty->ldisc)
    return;
  tty_ldisc_close(tty, tty->ldisc);
  tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

}  // namespace

// The reference is the read side of ldisc_sem, which keeps writers from replacing or freeing the
// instance. A null return holds nothing, so tty_ldisc_deref() must be called only for a non-null
// result.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty) {
  ldsem_down_read(&tty->ldisc_sem, LDSEM_NO_TIMEOUT);
  tty_ldisc *ld = tty->ldisc;
  if (!ld)
    ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

// Null means either that nothing is attached or that the semaphore could not be taken at once;
// callers cannot tell which.
tty_ldisc *tty_ldisc_ref(tty_struct *tty) {
  tty_ldisc *ld = nullptr;
  if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
    ld = tty->ldisc;
    if (!ld)
      ldsem_up_read(&tty->ldisc_sem);
  }
  return ld;
}

void tty_ldisc_deref(tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty_struct *tty) {
  tty_ldisc *ld = tty_ldisc_ref(tty);
  // The buffer is flushed even when no reference was obtained; ld is then null.
  tty_buffer_flush(tty, ld);
  if (ld)
    tty_ldisc_deref(ld);
}

int tty_ldisc_lock(tty_struct *tty, unsigned long timeout) {
  // Readers blocked in the discipline see the flag and leave.
  set_bit(TTY_LDISC_CHANGING, &tty->flags);
  wake_up_interruptible_all(&tty->read_wait);
  wake_up_interruptible_all(&tty->write_wait);
  int ret = ldsem_down_write(&tty->ldisc_sem, static_cast<long>(timeout));
  if (!ret)
    return -EBUSY;
  set_bit(TTY_LDISC_HALTED, &tty->flags);
  return 0;
}

void tty_ldisc_unlock(tty_struct *tty) {
  // Both flags are cleared while the semaphore is still held, so a reader admitted by the release
  // does not find them left over from this change.
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  clear_bit(TTY_LDISC_CHANGING, &tty->flags);
  ldsem_up_write(&tty->ldisc_sem);
}

int tty_set_ldisc(tty_struct *tty, int disc) {
  // The instance is obtained before any lock is taken, since this may load a module, and a failure
  // here leaves the terminal untouched.
  tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
  if (IS_ERR(new_ldisc))
    return PTR_ERR<int>(new_ldisc);

  tty_lock(tty);
  int retval = tty_ldisc_lock(tty, 5 * HZ);
  if (retval) {
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
  }

  tty_ldisc *old_ldisc = tty->ldisc;
  if (!old_ldisc) {
    retval = -EIO;
    goto out;
  }
  // Check the no-op case.
  if (old_ldisc->ops->num == disc)
    goto out;
  if (test_bit(TTY_HUPPED, &tty->flags)) {
    retval = -EIO;
    goto out;
  }

  tty_ldisc_close(tty, old_ldisc);
  tty->ldisc = new_ldisc;
  tty_set_termios_ldisc(tty, disc);
  retval = tty_ldisc_open(tty, new_ldisc);
  if (retval < 0) {
    // retval keeps the open error even if the restore succeeds, so the caller learns that the
    // change failed although the terminal has a discipline again.
    tty_ldisc_put(new_ldisc);
    tty_ldisc_restore(tty, old_ldisc);
  }

  // The driver is told only if the number really changed. In a failed change from 5 to 3,
  // reopening 5 skips the call, while falling back to another number makes it. old_ldisc is still
  // readable because it is not put until the end.
  if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
    down_read(&tty->termios_rwsem);
    tty->ops->set_ldisc(tty);
    up_read(&tty->termios_rwsem);
  }
  // The instance that is no longer attached goes below.
  new_ldisc = old_ldisc;
out:
  tty_ldisc_unlock(tty);
  // Deliver pending input to the discipline now attached.
  tty_buffer_restart_work(tty->port);
  // new_ldisc is the old instance after a change, or the unused new one on the early exits. Either
  // way it is unattached.
  tty_ldisc_put(new_ldisc);
  tty_unlock(tty);
  return retval;
}

// The replacement is obtained before the old instance is torn down, so a failed lookup leaves the
// old one attached. A failed open leaves tty->ldisc null, and a following call with another number
// then skips the teardown.
int tty_ldisc_reinit(tty_struct *tty, int disc) {
  tty_ldisc *ld = tty_ldisc_get(tty, disc);
  if (IS_ERR(ld)) {
    BUG_ON(disc == N_TTY);
    return PTR_ERR<int>(ld);
  }
  if (tty->ldisc) {
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
  }
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) {
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
  }
  return retval;
}

void tty_ldisc_hangup(tty_struct *tty, bool reinit) {
  tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer)
      ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
      ld->ops->write_wakeup(tty);
    if (ld->ops->hangup)
      ld->ops->hangup(tty);
    // The shared reference must go before the exclusive lock below, or this task would wait
    // forever for its own read hold.
    tty_ldisc_deref(ld);
  }

  wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
  wake_up_interruptible_poll(&tty->read_wait, POLLIN);

  (void)tty_ldisc_lock(tty, LDSEM_NO_TIMEOUT);

  // The reset comes before c_line is read below, so reinit picks the discipline named by the
  // settings now in force.
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
    tty_reset_termios(tty);

  if (tty->ldisc) {
    if (reinit) {
      if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
        WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
    } else {
      tty_ldisc_kill(tty);
    }
  }
  tty_ldisc_unlock(tty);
}

// Opens the instances already attached, such as the one from tty_ldisc_init(). If the second open
// fails, the first is closed, so neither side stays open; both remain attached.
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty) {
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval)
    return retval;
  if (o_tty) {
    retval = tty_ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      tty_ldisc_close(tty, tty->ldisc);
      return retval;
    }
  }
  return 0;
}

void tty_ldisc_release(tty_struct *tty) {
  tty_struct *o_tty = tty->link;
  // A terminal linked to itself is treated as unpaired, since locking its semaphore twice would
  // block forever.
  if (WARN_ON_ONCE(o_tty == tty))
    o_tty = nullptr;
  tty_ldisc_lock_pair(tty, o_tty);
  // tty_ldisc_unlock_pair() does not clear this flag, so it stays set after release.
  set_bit(TTY_LDISC_HALTED, &tty->flags);
  if (o_tty)
    set_bit(TTY_LDISC_HALTED, &o_tty->flags);
  tty_ldisc_kill(tty);
  if (o_tty)
    tty_ldisc_kill(o_tty);
  tty_ldisc_unlock_pair(tty, o_tty);
}

// Attaches N_TTY without opening it; tty_ldisc_setup() does the opening.
int tty_ldisc_init(tty_struct *tty) {
  tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld))
    return PTR_ERR<int>(ld);
  tty->ldisc = ld;
  return 0;
}

// Drops the instance without calling its close, so it suits a discipline that is not open.
void tty_ldisc_deinit(tty_struct *tty) {
  if (tty->ldisc)
    tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

// ---- N_NULL: the discipline of last resort --------------------------------

namespace {

// Open has nothing to acquire and cannot fail, which lets the fallback chains end here. Reads and
// writes then return -EOPNOTSUPP and input is discarded.
int n_null_open(tty_struct *) { return 0; }
void n_null_close(tty_struct *) {}
ssize_t n_null_read(tty_struct *, file *, unsigned char __user *, size_t) { return -EOPNOTSUPP; }
ssize_t n_null_write(tty_struct *, file *, const unsigned char *, size_t) { return -EOPNOTSUPP; }
void n_null_receivebuf(tty_struct *, const unsigned char *, char *, int) {}

// num is only a placeholder: tty_register_ldisc() overwrites it with N_NULL. The null callbacks
// rely on callers testing before calling, as tty_ldisc_hangup() does.
constinit tty_ldisc_ops null_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_null",
    .num = 0,
    .flags = 0,
    .open = n_null_open,
    .close = n_null_close,
    .flush_buffer = nullptr,
    .read = n_null_read,
    .write = n_null_write,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .set_termios = nullptr,
    .poll = nullptr,
    .hangup = nullptr,
    .receive_buf = n_null_receivebuf,
    .write_wakeup = nullptr,
    .dcd_change = nullptr,
    .receive_buf2 = nullptr,
    .owner = nullptr,
    .refcount = 0,
};

int __init n_null_init() {
  // The registration itself happens inside the BUG_ON() condition, so it must stay an expression
  // that is evaluated.
  BUG_ON(tty_register_ldisc(N_NULL, &null_ldisc));
  return 0;
}

// The empty last entry ends the table. Mode 0644 lets everyone read the setting but only the owner
// write it.
sysctl_table tty_table[] = {
    {.procname = "ldisc_autoload",
     .data = &tty_ldisc_autoload,
     .maxlen = sizeof(tty_ldisc_autoload),
     .mode = 0644,
     .child = nullptr,
     .proc_handler = proc_dointvec,
     .poll = nullptr,
     .extra1 = nullptr,
     .extra2 = nullptr},
    {},
};

}  // namespace

device_initcall(n_null_init);

void tty_sysctl_init() { (void)register_sysctl("dev/tty", tty_table); }

}  // namespace zavik

// Creating and destroying open lines: the first open, the reopen, the open
// and release of every terminal node, the final teardown at the last close
// and the deferred freeing at the last reference, and the in-kernel open.
#include <zavik/capability.h>
#include <zavik/console.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/poll.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/tty.h>
#include <zavik/workqueue.h>

#include "tty_internal.h"

namespace zavik {

// ---- Open files of a line ---------------------------------------------------

int tty_alloc_file(file *file) {
  tty_file_private *priv = static_cast<tty_file_private *>(kmalloc(sizeof(*priv), GFP_KERNEL));
  if (!priv)
    return -ENOMEM;
  file->private_data = priv;
  return 0;
}

void tty_add_file(tty_struct *tty, file *file) {
  tty_file_private *priv = static_cast<tty_file_private *>(file->private_data);
  priv->tty = tty;
  priv->file = file;
  list_add(&priv->list, &tty->tty_files);
}

void tty_free_file(file *file) {
  kfree(file->private_data);
  file->private_data = nullptr;
}

namespace {

void tty_del_file(file *file) {
  tty_file_private *priv = static_cast<tty_file_private *>(file->private_data);
  list_del(&priv->list);
  tty_free_file(file);
}

// ---- Freeing ----------------------------------------------------------------

void free_tty_struct(tty_struct *tty) {
  tty_ldisc_deinit(tty);
  put_device(tty->dev);
  kfree(tty->write_buf);
  tty->magic = static_cast<int>(0xDEADDEAD);
  kfree(tty);
}

void release_one_tty(work_struct *work) {
  tty_struct *tty = container_of(work, tty_struct, hangup_work);
  tty_driver *driver = tty->driver;
  module *owner = driver->owner;

  if (tty->ops->cleanup)
    tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(owner);
  list_del_init(&tty->tty_files);
  put_pid(tty->pgrp);
  put_pid(tty->session);
  free_tty_struct(tty);
}

void queue_release_one_tty(struct kref *kref) {
  tty_struct *tty = container_of(kref, tty_struct, kref);
  // The hangup work is done by now; its item carries the freeing.
  INIT_WORK(&tty->hangup_work, release_one_tty);
  schedule_work(&tty->hangup_work);
}

void do_tty_hangup_work(work_struct *work) {
  tty_struct *tty = container_of(work, tty_struct, hangup_work);
  __tty_hangup(tty, 0);
}

void do_SAK_work(work_struct *work) {
  tty_struct *tty = container_of(work, tty_struct, SAK_work);
  __do_SAK(tty);
}

int device_match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const u32 *>(data); }

}  // namespace

tty_struct *tty_kref_get(tty_struct *tty) {
  if (tty)
    kref_get(&tty->kref);
  return tty;
}

void tty_kref_put(tty_struct *tty) {
  if (tty)
    kref_put(&tty->kref, queue_release_one_tty);
}

// ---- Creation ---------------------------------------------------------------

tty_struct *alloc_tty_struct(tty_driver *driver, int idx) {
  tty_struct *tty = static_cast<tty_struct *>(kzalloc(sizeof(*tty), GFP_KERNEL));
  if (!tty)
    return nullptr;

  kref_init(&tty->kref);
  tty->magic = TTY_MAGIC;
  if (tty_ldisc_init(tty)) {
    kfree(tty);
    return nullptr;
  }
  tty->session = nullptr;
  tty->pgrp = nullptr;
  mutex_init(&tty->legacy_mutex);
  mutex_init(&tty->throttle_mutex);
  init_rwsem(&tty->termios_rwsem);
  mutex_init(&tty->winsize_mutex);
  __init_ldsem(&tty->ldisc_sem, "&tty->ldisc_sem");
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  INIT_WORK(&tty->hangup_work, do_tty_hangup_work);
  mutex_init(&tty->atomic_write_lock);
  INIT_LIST_HEAD(&tty->tty_files);
  INIT_WORK(&tty->SAK_work, do_SAK_work);

  tty->driver = driver;
  tty->ops = driver->ops;
  tty->index = idx;
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    snprintf(tty->name, sizeof(tty->name), "%s", driver->name);
  else
    snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_base);

  u32 devt = tty_devnum(tty);
  tty->dev = tty_class ? class_find_device(tty_class, nullptr, &devt, device_match_devt) : nullptr;
  return tty;
}

void tty_init_termios(tty_struct *tty) {
  int idx = tty->index;
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    tty->termios = tty->driver->init_termios;
  } else {
    // Check for lazy saved data.
    ktermios *tp = tty->driver->termios[idx];
    if (tp != nullptr) {
      tty->termios = *tp;
      tty->termios.c_line = tty->driver->init_termios.c_line;
    } else {
      tty->termios = tty->driver->init_termios;
    }
  }
  // Compatibility until drivers always set this.
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(tty_driver *driver, tty_struct *tty) {
  tty_init_termios(tty);
  tty_driver_kref_get(driver);
  tty->count++;
  driver->ttys[tty->index] = tty;
  return 0;
}

namespace {

int tty_driver_install_tty(tty_driver *driver, tty_struct *tty) {
  return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver *driver, tty_struct *tty) {
  if (driver->ops->remove)
    driver->ops->remove(driver, tty);
  else
    driver->ttys[tty->index] = nullptr;
}

// An existing line with a reference, null, or an error (tty mutex held).
tty_struct *tty_driver_lookup_tty(tty_driver *driver, file *file, int idx) {
  tty_struct *tty;
  if (driver->ops->lookup) {
    if (!file)
      tty = static_cast<tty_struct *>(ERR_PTR(-EIO));
    else
      tty = driver->ops->lookup(driver, file, idx);
  } else {
    tty = driver->ttys[idx];
  }
  if (!IS_ERR(tty))
    tty_kref_get(tty);
  return tty;
}

int tty_reopen(tty_struct *tty) {
  tty_driver *driver = tty->driver;
  tty_ldisc *ld;
  int retval = 0;

  if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
    return -EIO;
  if (!tty->count)
    return -EAGAIN;
  if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
    return -EBUSY;

  ld = tty_ldisc_ref_wait(tty);
  if (ld) {
    tty_ldisc_deref(ld);
  } else {
    retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
      return retval;
    if (!tty->ldisc)
      retval = tty_ldisc_reinit(tty, tty->termios.c_line);
    tty_ldisc_unlock(tty);
  }
  if (retval == 0)
    tty->count++;
  return retval;
}

}  // namespace

tty_struct *tty_init_dev(tty_driver *driver, int idx) {
  tty_struct *tty;
  int retval;

  // Pin the module while the line is open.
  if (!try_module_get(driver->owner))
    return static_cast<tty_struct *>(ERR_PTR(-ENODEV));

  tty = alloc_tty_struct(driver, idx);
  if (!tty) {
    retval = -ENOMEM;
    goto err_module_put;
  }

  tty_lock(tty);
  retval = tty_driver_install_tty(driver, tty);
  if (retval < 0)
    goto err_free_tty;

  if (!tty->port)
    tty->port = driver->ports[idx];

  if (!tty->port) {
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (___ratelimit(&rs, "tty_init_dev")) {
      pr_warn("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
              "tty_init_dev", driver->name);
      dump_stack();
    }
    // Without a port the line cannot carry input: refuse it rather than crash.
    retval = -EINVAL;
    tty_unlock(tty);
    release_tty(tty, idx);
    return static_cast<tty_struct *>(ERR_PTR(retval));
  }

  retval = tty_ldisc_lock(tty, 5 * HZ);
  if (retval)
    goto err_release_lock;
  tty->port->itty = tty;

  // Structures all installed ... call the ldisc open routines.
  retval = tty_ldisc_setup(tty, tty->link);
  if (retval)
    goto err_release_tty;
  tty_ldisc_unlock(tty);
  // Return the tty locked so that it cannot vanish under the caller.
  return tty;

err_free_tty:
  tty_unlock(tty);
  free_tty_struct(tty);
err_module_put:
  module_put(driver->owner);
  return static_cast<tty_struct *>(ERR_PTR(retval));

  // Call the tty release_tty routine to clean out this slot.
err_release_tty:
  tty_ldisc_unlock(tty);
  tty_info_ratelimited(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
err_release_lock:
  tty_unlock(tty);
  release_tty(tty, idx);
  return static_cast<tty_struct *>(ERR_PTR(retval));
}

// ---- Release ----------------------------------------------------------------

void release_tty(tty_struct *tty, int idx) {
  // This should always be true but check for the moment.
  WARN_ON(tty->index != idx);
  WARN_ON(!mutex_is_locked(&tty_mutex));
  if (tty->ops->shutdown)
    tty->ops->shutdown(tty);

  // Keep the settings for the next open of the line.
  if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)) {
    ktermios *tp = tty->driver->termios[idx];
    if (tp == nullptr) {
      tp = static_cast<ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
      tty->driver->termios[idx] = tp;
    }
    if (tp)
      *tp = tty->termios;
  }
  tty_driver_remove_tty(tty->driver, tty);
  if (tty->port)
    tty->port->itty = nullptr;
  if (tty->link)
    tty->link->port->itty = nullptr;
  if (tty->port)
    tty_buffer_cancel_work(tty->port);
  if (tty->link)
    tty_buffer_cancel_work(tty->link->port);

  tty_kref_put(tty->link);
  tty_kref_put(tty);
}

void tty_release_struct(tty_struct *tty, int idx) {
  // Ask the line discipline code to release its structures.
  tty_ldisc_release(tty);

  // Wait for pending work before tty destruction commmences.
  flush_work(&tty->hangup_work);
  flush_work(&tty->SAK_work);
  if (tty->link) {
    flush_work(&tty->link->hangup_work);
    flush_work(&tty->link->SAK_work);
  }

  mutex_lock(&tty_mutex);
  release_tty(tty, idx);
  mutex_unlock(&tty_mutex);
}

namespace {

// Sanity checks of the tables before a release; 0 when consistent.
int tty_release_checks(tty_struct *tty, int idx) {
  if (idx < 0 || static_cast<unsigned>(idx) >= tty->driver->num)
    return -1;
  // The devpts driver keeps no tables.
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
    return 0;
  if (tty != tty->driver->ttys[idx])
    return -1;
  if (tty->driver->other) {
    tty_struct *o_tty = tty->link;
    if (o_tty != tty->driver->other->ttys[idx])
      return -1;
    if (o_tty->link != tty)
      return -1;
  }
  return 0;
}

}  // namespace

int tty_release(inode *inode, file *filp) {
  tty_struct *tty = file_tty(filp);
  tty_struct *o_tty = nullptr;
  int do_sleep, final;
  int idx;
  long timeout = 0;
  int once = 1;

  if (tty_paranoia_check(tty, inode, "tty_release"))
    return 0;

  tty_lock(tty);
  check_tty_count(tty, "tty_release");
  __tty_fasync(-1, filp, 0);

  idx = tty->index;
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
    o_tty = tty->link;

  if (tty_release_checks(tty, idx)) {
    tty_unlock(tty);
    return 0;
  }

  if (tty->ops->close)
    tty->ops->close(tty, filp);

  // The master is locked before the slave.
  tty_lock_slave(o_tty);

  // Sleep until every other user of the last open has left.
  while (1) {
    do_sleep = 0;
    if (tty->count <= 1) {
      if (waitqueue_active(&tty->read_wait)) {
        wake_up_poll(&tty->read_wait, POLLIN);
        do_sleep++;
      }
      if (waitqueue_active(&tty->write_wait)) {
        wake_up_poll(&tty->write_wait, POLLOUT);
        do_sleep++;
      }
    }
    if (o_tty && o_tty->count <= 1) {
      if (waitqueue_active(&o_tty->read_wait)) {
        wake_up_poll(&o_tty->read_wait, POLLIN);
        do_sleep++;
      }
      if (waitqueue_active(&o_tty->write_wait)) {
        wake_up_poll(&o_tty->write_wait, POLLOUT);
        do_sleep++;
      }
    }
    if (!do_sleep)
      break;
    if (once) {
      once = 0;
      tty_warn(tty, "read/write wait queue active!\n");
    }
    (void)schedule_timeout_killable(timeout);
    if (timeout < static_cast<long>(120 * HZ))
      timeout = 2 * timeout + 1;
    else
      timeout = MAX_SCHEDULE_TIMEOUT;
  }

  if (o_tty) {
    if (--o_tty->count < 0) {
      tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    tty_warn(tty, "bad tty->count (%d)\n", tty->count);
    tty->count = 0;
  }

  // The file is no longer ours.
  tty_del_file(filp);

  // Nobody holds the line any more: no process keeps it as its terminal.
  if (!tty->count) {
    session_clear_tty(tty->session);
    if (o_tty)
      session_clear_tty(o_tty->session);
  }

  final = !tty->count && !(o_tty && o_tty->count);

  tty_unlock_slave(o_tty);
  tty_unlock(tty);

  if (!final)
    return 0;
  tty_release_struct(tty, idx);
  return 0;
}

// ---- Open -------------------------------------------------------------------

namespace {

// The caller's controlling terminal, for /dev/tty.
tty_struct *tty_open_current_tty(u32 device, file *filp) {
  if (device != MKDEV(TTYAUX_MAJOR, 0))
    return nullptr;
  tty_struct *tty = get_current_tty();
  if (!tty)
    return static_cast<tty_struct *>(ERR_PTR(-ENXIO));

  filp->f_flags |= O_NONBLOCK;  // Don't let /dev/tty block
  tty_lock(tty);
  tty_kref_put(tty);
  int retval = tty_reopen(tty);
  if (retval < 0) {
    tty_unlock(tty);
    tty = static_cast<tty_struct *>(ERR_PTR(retval));
  }
  return tty;
}

// The driver serving device (tty mutex held), with a reference.
tty_driver *tty_lookup_driver(u32 device, file *filp, int *index) {
  tty_driver *driver = nullptr;
  if (device == MKDEV(TTYAUX_MAJOR, 1)) {
    tty_driver *console_driver = console_device(index);
    if (console_driver) {
      driver = tty_driver_kref_get(console_driver);
      if (driver && filp) {
        // Opening the console never blocks.
        filp->f_flags |= O_NONBLOCK;
        return driver;
      }
    }
    if (driver)
      tty_driver_kref_put(driver);
    return static_cast<tty_driver *>(ERR_PTR(-ENODEV));
  }
  driver = get_tty_driver(device, index);
  if (!driver)
    return static_cast<tty_driver *>(ERR_PTR(-ENODEV));
  return driver;
}

tty_struct *tty_open_by_driver(u32 device, file *filp) {
  tty_struct *tty;
  tty_driver *driver = nullptr;
  int index = -1;
  int retval;

  mutex_lock(&tty_mutex);
  driver = tty_lookup_driver(device, filp, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return static_cast<tty_struct *>(static_cast<void *>(driver));
  }

  // Check whether we're reopening an existing tty.
  tty = tty_driver_lookup_tty(driver, filp, index);
  if (IS_ERR(tty)) {
    mutex_unlock(&tty_mutex);
    goto out;
  }

  if (tty) {
    if (tty_port_kopened(tty->port)) {
      tty_kref_put(tty);
      mutex_unlock(&tty_mutex);
      tty = static_cast<tty_struct *>(ERR_PTR(-EBUSY));
      goto out;
    }
    mutex_unlock(&tty_mutex);
    retval = tty_lock_interruptible(tty);
    tty_kref_put(tty);  // drop kref from tty_driver_lookup_tty()
    if (retval) {
      if (retval == -EINTR)
        retval = -ERESTARTSYS;
      tty = static_cast<tty_struct *>(ERR_PTR(retval));
      goto out;
    }
    retval = tty_reopen(tty);
    if (retval < 0) {
      tty_unlock(tty);
      tty = static_cast<tty_struct *>(ERR_PTR(retval));
    }
  } else {  // Returns with the tty_lock held for now
    tty = tty_init_dev(driver, index);
    mutex_unlock(&tty_mutex);
  }
out:
  tty_driver_kref_put(driver);
  return tty;
}

}  // namespace

int tty_open(inode *inode, file *filp) {
  tty_struct *tty;
  int noctty, retval;
  u32 device = inode->i_rdev;
  unsigned saved_flags = filp->f_flags;

  (void)nonseekable_open(inode, filp);

retry_open:
  retval = tty_alloc_file(filp);
  if (retval)
    return -ENOMEM;

  tty = tty_open_current_tty(device, filp);
  if (!tty)
    tty = tty_open_by_driver(device, filp);

  if (IS_ERR(tty)) {
    tty_free_file(filp);
    retval = PTR_ERR<int>(tty);
    if (retval != -EAGAIN || signal_pending(current))
      return retval;
    schedule();
    goto retry_open;
  }

  tty_add_file(tty, filp);

  check_tty_count(tty, "tty_open");
  if (tty->ops->open)
    retval = tty->ops->open(tty, filp);
  else
    retval = -ENODEV;
  filp->f_flags = saved_flags;

  if (retval) {
    tty_unlock(tty);  // need to call tty_release without BTM
    tty_release(inode, filp);
    if (retval != -ERESTARTSYS)
      return retval;
    if (signal_pending(current))
      return retval;
    schedule();
    // Need to reset f_op in case a hangup happened.
    if (tty_hung_up_p(filp))
      filp->f_op = &tty_fops;
    goto retry_open;
  }
  clear_bit(TTY_HUPPED, &tty->flags);

  noctty = (filp->f_flags & O_NOCTTY) || (device == MKDEV(TTYAUX_MAJOR, 1)) ||
           (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
  if (!noctty)
    tty_open_proc_set_tty(filp, tty);
  tty_unlock(tty);
  return 0;
}

// ---- In-kernel open ---------------------------------------------------------

tty_struct *tty_kopen(u32 device) {
  tty_struct *tty;
  tty_driver *driver;
  int index = -1;

  mutex_lock(&tty_mutex);
  driver = tty_lookup_driver(device, nullptr, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return static_cast<tty_struct *>(static_cast<void *>(driver));
  }

  // Check whether we're reopening an existing tty.
  tty = tty_driver_lookup_tty(driver, nullptr, index);
  if (IS_ERR(tty))
    goto out;

  if (tty) {
    // Drop kref from tty_driver_lookup_tty().
    tty_kref_put(tty);
    tty = static_cast<tty_struct *>(ERR_PTR(-EBUSY));
  } else {  // tty_init_dev returns tty with the tty_lock held
    tty = tty_init_dev(driver, index);
    if (IS_ERR(tty))
      goto out;
    tty_port_set_kopened(tty->port, true);
  }
out:
  mutex_unlock(&tty_mutex);
  tty_driver_kref_put(driver);
  return tty;
}

void tty_kclose(tty_struct *tty) {
  // Ask the line discipline code to release its structures.
  tty_ldisc_release(tty);

  // Wait for pending work before tty destruction commences.
  flush_work(&tty->hangup_work);
  flush_work(&tty->SAK_work);

  mutex_lock(&tty_mutex);
  tty_port_set_kopened(tty->port, false);
  release_tty(tty, tty->index);
  mutex_unlock(&tty_mutex);
}

}  // namespace zavik

// Pseudo-terminals: linked master and slave lines whose writes arrive as
// the peer's input. Masters are made by opening /dev/ptmx; slaves appear as
// /dev/pts/N in the devpts instance the ptmx belongs to.
#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/devpts_fs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/panic.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/cred.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>
#include <zavik/uaccess.h>

#include "tty_internal.h"

namespace zavik {

namespace {

constexpr u32 UNIX98_PTY_MASTER_MAJOR = 128;
constexpr u32 UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned NR_UNIX98_PTY_MAX = 1u << 20;
constexpr int PTY_FLIP_LIMIT = 8192;

tty_driver *ptm_driver;
tty_driver *pts_driver;
DEFINE_MUTEX(devpts_mutex);

void pty_close(tty_struct *tty, file *) {
  BUG_ON(!tty);
  if (tty->driver->subtype == PTY_TYPE_MASTER)
    WARN_ON(tty->count > 1);
  else {
    if (tty_io_error(tty))
      return;
    if (tty->count > 2)
      return;
  }
  set_bit(TTY_IO_ERROR, &tty->flags);
  wake_up_interruptible(&tty->read_wait);
  wake_up_interruptible(&tty->write_wait);
  {
    irq_save_guard g;
    tty->packet = 0;
  }
  // Review - krefs on tty_link ??
  if (!tty->link)
    return;
  set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  wake_up_interruptible(&tty->link->read_wait);
  wake_up_interruptible(&tty->link->write_wait);
  if (tty->driver->subtype == PTY_TYPE_MASTER) {
    set_bit(TTY_OTHER_CLOSED, &tty->flags);
    mutex_lock(&devpts_mutex);
    if (tty->link->driver_data)
      devpts_pty_kill(static_cast<dentry *>(tty->link->driver_data));
    mutex_unlock(&devpts_mutex);
    tty_vhangup(tty->link);
  }
}

// The other side of a pty is told when the slave is unthrottled; it keeps
// this side throttled so that the next request calls here again.
void pty_unthrottle(tty_struct *tty) {
  tty_wakeup(tty->link);
  set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(tty_struct *tty, const unsigned char *buf, int c) {
  tty_struct *to = tty->link;
  if (tty->stopped)
    return 0;
  if (c > 0) {
    {
      irq_save_guard g;
      // Stuff the data into the input queue of the other end.
      c = tty_insert_flip_string(to->port, buf, static_cast<size_t>(c));
    }
    // And shovel.
    if (c)
      tty_flip_buffer_push(to->port);
  }
  return c;
}

int pty_write_room(tty_struct *tty) {
  if (tty->stopped)
    return 0;
  return tty_buffer_space_avail(tty->link->port);
}

int pty_chars_in_buffer(tty_struct *) { return 0; }

int pty_set_lock(tty_struct *tty, int __user *arg) {
  int val;
  if (copy_from_user(&val, arg, sizeof(val)))
    return -EFAULT;
  if (val)
    set_bit(TTY_PTY_LOCK, &tty->flags);
  else
    clear_bit(TTY_PTY_LOCK, &tty->flags);
  return 0;
}

int pty_get_lock(tty_struct *tty, int __user *arg) {
  int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
  return copy_to_user(arg, &locked, sizeof(locked)) ? -EFAULT : 0;
}

int pty_set_pktmode(tty_struct *tty, int __user *arg) {
  int pktmode;
  if (copy_from_user(&pktmode, arg, sizeof(pktmode)))
    return -EFAULT;
  irq_save_guard g;
  if (pktmode) {
    if (!tty->packet) {
      tty->link->ctrl_status = 0;
      tty->packet = 1;
    }
  } else {
    tty->packet = 0;
  }
  return 0;
}

int pty_get_pktmode(tty_struct *tty, int __user *arg) {
  int pktmode = tty->packet;
  return copy_to_user(arg, &pktmode, sizeof(pktmode)) ? -EFAULT : 0;
}

int pty_signal(tty_struct *tty, int sig) {
  if (sig != TTY_SIGINT && sig != TTY_SIGQUIT && sig != TTY_SIGTSTP)
    return -EINVAL;
  if (tty->link) {
    pid *pgrp = tty_get_pgrp(tty->link);
    if (pgrp)
      (void)kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
  }
  return 0;
}

void pty_flush_buffer(tty_struct *tty) {
  tty_struct *to = tty->link;
  if (!to)
    return;
  tty_buffer_flush(to, nullptr);
  if (to->packet) {
    {
      irq_save_guard g;
      tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
    }
    wake_up_interruptible(&to->read_wait);
  }
}

int pty_open(tty_struct *tty, file *) {
  if (!tty || !tty->link)
    return -ENODEV;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
    goto out;
  if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
    goto out;
  if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
    goto out;

  clear_bit(TTY_IO_ERROR, &tty->flags);
  clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  set_bit(TTY_THROTTLED, &tty->flags);
  return 0;

out:
  set_bit(TTY_IO_ERROR, &tty->flags);
  return -EIO;
}

void pty_set_termios(tty_struct *tty, ktermios *old_termios) {
  // See if packet mode change of state.
  if (tty->link && tty->link->packet) {
    int extproc = (old_termios->c_lflag & EXTPROC) | (tty->termios.c_lflag & EXTPROC);
    int old_flow = ((old_termios->c_iflag & IXON) && (old_termios->c_cc[VSTOP] == '\023') &&
                    (old_termios->c_cc[VSTART] == '\021'));
    int new_flow = (I_FLAG(tty, IXON) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021');
    if ((old_flow != new_flow) || extproc) {
      {
        irq_save_guard g;
        if (old_flow != new_flow) {
          tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
          if (new_flow)
            tty->ctrl_status |= TIOCPKT_DOSTOP;
          else
            tty->ctrl_status |= TIOCPKT_NOSTOP;
        }
        if (extproc)
          tty->ctrl_status |= TIOCPKT_IOCTL;
      }
      wake_up_interruptible(&tty->link->read_wait);
    }
  }
  tty->termios.c_cflag &= ~(CSIZE | PARENB);
  tty->termios.c_cflag |= (CS8 | CREAD);
}

void pty_start(tty_struct *tty) {
  if (tty->link && tty->link->packet) {
    {
      irq_save_guard g;
      tty->ctrl_status &= ~TIOCPKT_STOP;
      tty->ctrl_status |= TIOCPKT_START;
    }
    wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
  }
}

void pty_stop(tty_struct *tty) {
  if (tty->link && tty->link->packet) {
    {
      irq_save_guard g;
      tty->ctrl_status &= ~TIOCPKT_START;
      tty->ctrl_status |= TIOCPKT_STOP;
    }
    wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
  }
}

void pty_cleanup(tty_struct *tty) { tty_port_put(tty->port); }

// Installs the pair of a new master: two ports, the slave line, the links.
int pty_common_install(tty_driver *driver, tty_struct *tty) {
  tty_struct *o_tty;
  tty_port *ports[2];
  int idx = tty->index;
  int retval = -ENOMEM;

  // Opening the slave first has always returned -EIO.
  if (driver->subtype != PTY_TYPE_MASTER)
    return -EIO;

  ports[0] = static_cast<tty_port *>(kmalloc(sizeof(**ports), GFP_KERNEL));
  ports[1] = static_cast<tty_port *>(kmalloc(sizeof(**ports), GFP_KERNEL));
  if (!ports[0] || !ports[1])
    goto err;
  if (!try_module_get(driver->other->owner)) {
    // This cannot in fact currently happen.
    goto err;
  }
  o_tty = alloc_tty_struct(driver->other, idx);
  if (!o_tty)
    goto err_put_module;

  memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
  memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
  tty->termios = driver->init_termios;
  o_tty->termios = driver->other->init_termios;

  // Everything allocated ... set up the o_tty structure.
  tty_driver_kref_get(driver->other);
  // Establish the links in both directions.
  tty->link = o_tty;
  o_tty->link = tty;
  tty_port_init(ports[0]);
  tty_port_init(ports[1]);
  (void)tty_buffer_set_limit(ports[0], PTY_FLIP_LIMIT);
  (void)tty_buffer_set_limit(ports[1], PTY_FLIP_LIMIT);
  o_tty->port = ports[0];
  tty->port = ports[1];
  o_tty->port->itty = o_tty;

  tty_driver_kref_get(driver);
  tty->count++;
  o_tty->count++;
  return 0;

err_put_module:
  module_put(driver->other->owner);
err:
  kfree(ports[0]);
  kfree(ports[1]);
  return retval;
}

tty_struct *ptm_unix98_lookup(tty_driver *, file *, int) {
  // Master must be open via /dev/ptmx.
  return static_cast<tty_struct *>(ERR_PTR(-EIO));
}

tty_struct *pts_unix98_lookup(tty_driver *, file *file, int) {
  tty_struct *tty;
  mutex_lock(&devpts_mutex);
  tty = static_cast<tty_struct *>(devpts_get_priv(file->f_path.dentry));
  mutex_unlock(&devpts_mutex);
  // Master must be open before slave.
  if (!tty)
    return static_cast<tty_struct *>(ERR_PTR(-EIO));
  return tty;
}

int pty_unix98_install(tty_driver *driver, tty_struct *tty) { return pty_common_install(driver, tty); }

// this is called once with whichever end is closed last
void pty_unix98_remove(tty_driver *driver, tty_struct *tty) {
  pts_fs_info *fsi;
  if (driver->subtype == PTY_TYPE_MASTER)
    fsi = static_cast<pts_fs_info *>(tty->driver_data);
  else
    fsi = tty->link ? static_cast<pts_fs_info *>(tty->link->driver_data) : nullptr;
  if (fsi) {
    devpts_kill_index(fsi, tty->index);
    devpts_release(fsi);
  }
}

void pty_show_fdinfo(tty_struct *tty, seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

int pty_unix98_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg) {
  void __user *p = reinterpret_cast<void __user *>(arg);
  switch (cmd) {
    case TIOCSPTLCK:  // Set PT Lock (disallow slave open)
      return pty_set_lock(tty, static_cast<int __user *>(p));
    case TIOCGPTLCK:  // Get PT Lock status
      return pty_get_lock(tty, static_cast<int __user *>(p));
    case TIOCPKT:  // Set PT packet mode
      return pty_set_pktmode(tty, static_cast<int __user *>(p));
    case TIOCGPKT:  // Get PT packet mode
      return pty_get_pktmode(tty, static_cast<int __user *>(p));
    case TIOCGPTN: {  // Get PT Number
      unsigned int idx = static_cast<unsigned>(tty->index);
      return copy_to_user(p, &idx, sizeof(idx)) ? -EFAULT : 0;
    }
    case TIOCSIG:  // Send signal to other side of pty
      return pty_signal(tty, static_cast<int>(arg));
  }
  return -ENOIOCTLCMD;
}

const tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = nullptr,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .put_char = nullptr,
    .flush_chars = nullptr,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = nullptr,
    .throttle = nullptr,
    .unthrottle = pty_unthrottle,
    .stop = nullptr,
    .start = nullptr,
    .hangup = nullptr,
    .break_ctl = nullptr,
    .flush_buffer = pty_flush_buffer,
    .set_ldisc = nullptr,
    .wait_until_sent = nullptr,
    .send_xchar = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = nullptr,
    .show_fdinfo = pty_show_fdinfo,
    .proc_fops = nullptr,
};

const tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = nullptr,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .put_char = nullptr,
    .flush_chars = nullptr,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .set_termios = pty_set_termios,
    .throttle = nullptr,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .hangup = nullptr,
    .break_ctl = nullptr,
    .flush_buffer = pty_flush_buffer,
    .set_ldisc = nullptr,
    .wait_until_sent = nullptr,
    .send_xchar = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = nullptr,
    .show_fdinfo = nullptr,
    .proc_fops = nullptr,
};

// Opens /dev/ptmx: allocates an index in the instance the node belongs to
// and creates the pair.
int ptmx_open(inode *inode, file *filp) {
  pts_fs_info *fsi;
  tty_struct *tty;
  dentry *dentry;
  int retval;
  int index;

  (void)nonseekable_open(inode, filp);

  // We refuse fsnotify events on ptmx, since it's a shared resource.
  filp->f_mode |= FMODE_NONOTIFY;

  retval = tty_alloc_file(filp);
  if (retval)
    return retval;

  fsi = devpts_acquire(filp);
  if (IS_ERR(fsi)) {
    retval = PTR_ERR<int>(fsi);
    goto out_free_file;
  }

  // find a device that is not in use.
  mutex_lock(&devpts_mutex);
  index = devpts_new_index(fsi);
  mutex_unlock(&devpts_mutex);

  retval = index;
  if (index < 0)
    goto out_put_fsi;

  mutex_lock(&tty_mutex);
  tty = tty_init_dev(ptm_driver, index);
  // The tty returned here is locked so we can safely drop the mutex.
  mutex_unlock(&tty_mutex);

  retval = PTR_ERR<int>(tty);
  if (IS_ERR(tty))
    goto out;

  // From here on the pair owns the index and the instance reference.
  set_bit(TTY_PTY_LOCK, &tty->flags);  // LOCK THE SLAVE
  tty->driver_data = fsi;

  tty_add_file(tty, filp);

  dentry = devpts_pty_new(fsi, index, tty->link);
  if (IS_ERR(dentry)) {
    retval = PTR_ERR<int>(dentry);
    goto err_release;
  }
  tty->link->driver_data = dentry;

  retval = ptm_driver->ops->open(tty, filp);
  if (retval)
    goto err_release;

  tty_unlock(tty);
  return 0;
err_release:
  tty_unlock(tty);
  // The release frees the index and the instance through remove.
  tty_release(inode, filp);
  return retval;
out:
  devpts_kill_index(fsi, index);
out_put_fsi:
  devpts_release(fsi);
out_free_file:
  tty_free_file(filp);
  return retval;
}

file_operations ptmx_fops;
cdev ptmx_cdev;

void __init unix98_pty_init() {
  ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                       TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                       TTY_DRIVER_DYNAMIC_ALLOC);
  if (IS_ERR(ptm_driver))
    panic("Couldn't allocate Unix98 ptm driver");
  pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                       TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                       TTY_DRIVER_DYNAMIC_ALLOC);
  if (IS_ERR(pts_driver))
    panic("Couldn't allocate Unix98 pts driver");

  ptm_driver->driver_name = "pty_master";
  ptm_driver->name = "ptm";
  ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
  ptm_driver->minor_start = 0;
  ptm_driver->type = TTY_DRIVER_TYPE_PTY;
  ptm_driver->subtype = PTY_TYPE_MASTER;
  ptm_driver->init_termios = tty_std_termios;
  ptm_driver->init_termios.c_iflag = 0;
  ptm_driver->init_termios.c_oflag = 0;
  ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
  ptm_driver->init_termios.c_lflag = 0;
  ptm_driver->init_termios.c_ispeed = 38400;
  ptm_driver->init_termios.c_ospeed = 38400;
  ptm_driver->other = pts_driver;
  tty_set_operations(ptm_driver, &ptm_unix98_ops);

  pts_driver->driver_name = "pty_slave";
  pts_driver->name = "pts";
  pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
  pts_driver->minor_start = 0;
  pts_driver->type = TTY_DRIVER_TYPE_PTY;
  pts_driver->subtype = PTY_TYPE_SLAVE;
  pts_driver->init_termios = tty_std_termios;
  pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
  pts_driver->init_termios.c_ispeed = 38400;
  pts_driver->init_termios.c_ospeed = 38400;
  pts_driver->other = ptm_driver;
  tty_set_operations(pts_driver, &pty_unix98_ops);

  if (tty_register_driver(ptm_driver))
    panic("Couldn't register Unix98 ptm driver");
  if (tty_register_driver(pts_driver))
    panic("Couldn't register Unix98 pts driver");

  // Now create the /dev/ptmx special device.
  tty_default_fops(&ptmx_fops);
  ptmx_fops.open = ptmx_open;

  cdev_init(&ptmx_cdev, &ptmx_fops);
  if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
    panic("Couldn't register /dev/ptmx driver");
  (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
}

int __init pty_init() {
  unix98_pty_init();
  return 0;
}

}  // namespace

device_initcall(pty_init);

int ptm_open_peer(file *master, tty_struct *tty, int flags) {
  int fd = -1;
  file *filp;
  int retval = -EINVAL;
  path p;

  if (tty->driver != ptm_driver)
    return -EIO;

  fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd < 0) {
    retval = fd;
    goto err;
  }

  p.mnt = devpts_mntget(master, static_cast<pts_fs_info *>(tty->driver_data));
  if (IS_ERR(p.mnt)) {
    retval = PTR_ERR<int>(p.mnt);
    goto err_put;
  }
  p.dentry = static_cast<dentry *>(tty->link->driver_data);

  filp = dentry_open(&p, flags, current_cred());
  mntput(p.mnt);
  if (IS_ERR(filp)) {
    retval = PTR_ERR<int>(filp);
    goto err_put;
  }

  fd_install(static_cast<unsigned>(fd), filp);
  return fd;

err_put:
  put_unused_fd(static_cast<unsigned>(fd));
err:
  return retval;
}

}  // namespace zavik

// The terminal core: drivers and their registration, device numbers and
// nodes of the "tty" class, the per-line lock, the file operations of every
// terminal node with their ioctl dispatch, and /dev/tty and /dev/console.
#include <zavik/capability.h>
#include <zavik/cdev.h>
#include <zavik/console.h>
#include <zavik/ctype.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/panic.h>
#include <zavik/poll.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/termios.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>
#include <zavik/uaccess.h>

#include "tty_internal.h"

namespace zavik {

// Connects terminal device nodes to their drivers and line disciplines. Drivers are allocated,
// registered on a list under tty_mutex, and torn down when their last reference goes. Reads,
// writes, polls and ioctls find the tty through the file's private data, check it, and hold a
// discipline reference for the length of the call into the discipline. Hangup swaps a file's
// operations for the hung-up table, so later calls get fixed answers. Console writes may be
// diverted to the file in redirect. tty_class_init must have created the class before devices are
// registered. This object itself holds the initial line settings: 38400 baud, 8 bits, canonical
// input with echo.
ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {
// Changed and searched under tty_mutex; get_tty_driver relies on its caller to hold it.
LIST_HEAD(tty_drivers);
}  // namespace

DEFINE_MUTEX(tty_mutex);
class_ *tty_class;
// Owns a file reference while non-null, so whoever clears it must also fput the old value.
file *redirect;
namespace {
DEFINE_SPINLOCK(redirect_lock);
}

// ---- Names, checks and the per-line lock -----------------------------------

const char *tty_name(const tty_struct *tty) {
  if (!tty)
    return "NULL tty";
  return tty->name;
}

const char *tty_driver_name(const tty_struct *tty) {
  if (!tty || !tty->driver)
    return "";
  return tty->driver->name;
}

// Returns 1 when the tty is null or its magic is wrong, and the caller must then leave without
// using it. The inode serves only to name the device in the warning.
int tty_paranoia_check(tty_struct *tty, inode *inode, const char *routine) {
  if (!tty) {
    pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    pr_warn("(%d:%d): %s: bad magic number\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
    return 1;
  }
  return 0;
}

// Returns 0 when tty->count agrees with the open files, otherwise the number it worked out. An
// open pty master adds one to its slave: a slave with two files and an open master should have a
// count of 3.
int check_tty_count(tty_struct *tty, const char *routine) {
  int count = 0, kopen_count = 0;
  list_head *p;
  list_for_each(p, &tty->tty_files) count++;
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
      tty->link->count)
    count++;
  if (tty_port_kopened(tty->port))
    kopen_count++;
  if (tty->count != (count + kopen_count)) {
    tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count, count,
             kopen_count);
    return (count + kopen_count);
  }
  return 0;
}

void tty_lock(tty_struct *tty) {
  if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty)))
    return;
  // The reference is taken before waiting for the mutex, so the tty that contains it cannot be
  // freed while this task waits or holds it. tty_unlock drops it.
  tty_kref_get(tty);
  mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct *tty) {
  if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty)))
    return -EIO;
  tty_kref_get(tty);
  int ret = mutex_lock_interruptible(&tty->legacy_mutex);
  // An interrupted wait leaves the lock untaken and no tty_unlock will follow, so the reference is
  // given back here.
  if (ret)
    tty_kref_put(tty);
  return ret;
}

void tty_unlock(tty_struct *tty) {
  if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", static_cast<void *>(tty)))
    return;
  // The mutex goes first: dropping the reference may free the tty, and the mutex with it.
  mutex_unlock(&tty->legacy_mutex);
  tty_kref_put(tty);
}

void tty_lock_slave(tty_struct *tty) {
  // Skips a null tty and one linked to itself, which would be the same lock again.
  // tty_unlock_slave uses the same test, which keeps the pair balanced.
  if (tty && tty != tty->link)
    tty_lock(tty);
}

void tty_unlock_slave(tty_struct *tty) {
  if (tty && tty != tty->link)
    tty_unlock(tty);
}

tty_struct *file_tty(file *file) { return static_cast<tty_file_private *>(file->private_data)->tty; }

bool tty_hung_up_p(file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

u32 tty_devnum(tty_struct *tty) { return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index; }

int tty_put_char(tty_struct *tty, unsigned char ch) {
  if (tty->ops->put_char)
    return tty->ops->put_char(tty, ch);
  return tty->ops->write(tty, &ch, 1);
}

void tty_wakeup(tty_struct *tty) {
  // The discipline is told only if it asked through TTY_DO_WRITE_WAKEUP and a reference can be
  // had. Sleepers on write_wait are woken either way.
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup)
        ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// ---- Drivers ----------------------------------------------------------------

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags) {
  if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
    return static_cast<tty_driver *>(ERR_PTR(-EINVAL));

  tty_driver *driver = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
  if (!driver)
    return static_cast<tty_driver *>(ERR_PTR(-ENOMEM));

  kref_init(&driver->kref);
  driver->magic = TTY_DRIVER_MAGIC;
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;

  // One character device per line by default. With TTY_DRIVER_DYNAMIC_ALLOC a single one at index
  // 0 covers the whole range, so one slot is enough.
  unsigned int cdevs = lines;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->ttys = static_cast<tty_struct **>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
    driver->termios = static_cast<ktermios **>(kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL));
    if (!driver->ttys || !driver->termios)
      goto err_free_all;
  }
  if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->ports = static_cast<tty_port **>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
    if (!driver->ports)
      goto err_free_all;
  } else {
    cdevs = 1;
  }
  driver->cdevs = static_cast<cdev **>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
  if (!driver->cdevs)
    goto err_free_all;
  return driver;

// The driver came zeroed from kzalloc, so arrays not reached yet are null and kfree ignores them.
err_free_all:
  kfree(driver->ports);
  kfree(driver->ttys);
  kfree(driver->termios);
  kfree(driver->cdevs);
  kfree(driver);
  return static_cast<tty_driver *>(ERR_PTR(-ENOMEM));
}

namespace {

// Runs when the last reference is dropped, also for a driver that was never registered.
// TTY_DRIVER_INSTALLED tells the two apart: without it there are no devices to remove, only memory
// to free.
void destruct_tty_driver(struct kref *kref) {
  tty_driver *driver = container_of(kref, tty_driver, kref);
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned i = 0; i < driver->num; i++) {
      if (driver->termios) {
        kfree(driver->termios[i]);
        driver->termios[i] = nullptr;
      }
      // Lines of a TTY_DRIVER_DYNAMIC_DEV driver were not registered by tty_register_driver, so
      // they are not unregistered here either.
      if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
        tty_unregister_device(driver, i);
    }
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC && driver->cdevs[0])
      cdev_del(driver->cdevs[0]);
  }
  kfree(driver->cdevs);
  kfree(driver->ports);
  kfree(driver->termios);
  kfree(driver->ttys);
  kfree(driver);
}

int tty_cdev_add(tty_driver *driver, u32 dev, unsigned int index, unsigned int count) {
  // The character device is live for the whole range the driver serves.
  driver->cdevs[index] = cdev_alloc();
  if (!driver->cdevs[index])
    return -ENOMEM;
  driver->cdevs[index]->ops = &tty_fops;
  driver->cdevs[index]->owner = driver->owner;
  int err = cdev_add(driver->cdevs[index], dev, count);
  if (err) {
    // A cdev from cdev_alloc is reference counted, so it is released through its kobject rather
    // than freed directly. Clearing the slot lets later teardown see that nothing is there.
    kobject_put(&driver->cdevs[index]->kobj);
    driver->cdevs[index] = nullptr;
  }
  return err;
}

// The node name of a line: ptys use the letter-and-digit scheme.
ssize_t pty_line_name(tty_driver *driver, int index, char *p) {
  static const char ptychar[] = "pqrstuvwxyzabcde";
  // The high four bits pick the letter and the low four print as a hex digit. With base 0, slave
  // 18 gives letter 1 and digit 2: ttyq2.
  int i = index + driver->name_base;
  return sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf], i & 0xf);
}

ssize_t tty_line_name(tty_driver *driver, int index, char *p) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    return sprintf(p, "%s", driver->name);
  // name_base shifts only the visible number: with base 1, index 0 is shown as 1.
  return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

void tty_device_create_release(device *dev) { kfree(dev); }

}  // namespace

void tty_driver_kref_put(tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }

// Takes the device numbers, adds the shared character device if there is one, lists the driver,
// then creates the devices. A failure undoes the finished steps in reverse, and the driver itself
// stays with the caller.
int tty_register_driver(tty_driver *driver) {
  int error;
  u32 dev;
  device *d;
  unsigned i;

  if (!driver->major) {
    error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
    if (!error) {
      // The assigned numbers are stored because every later device number is computed from major
      // and minor_start.
      driver->major = MAJOR(dev);
      driver->minor_start = MINOR(dev);
    }
  } else {
    dev = MKDEV(driver->major, driver->minor_start);
    error = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (error < 0)
    return error;

  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    error = tty_cdev_add(driver, dev, 0, driver->num);
    if (error)
      goto err_unreg_char;
  }

  mutex_lock(&tty_mutex);
  list_add(&driver->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);

  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (i = 0; i < driver->num; i++) {
      d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        error = PTR_ERR<int>(d);
        goto err_unreg_devs;
      }
    }
  }
  // Set last, so that destruct_tty_driver tears down devices only for a registration that ran to
  // its end.
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;

err_unreg_devs:
  while (i-- > 0)
    tty_unregister_device(driver, i);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC && driver->cdevs[0]) {
    cdev_del(driver->cdevs[0]);
    driver->cdevs[0] = nullptr;
  }
err_unreg_char:
  unregister_chrdev_region(dev, driver->num);
  return error;
}

// Gives up the numbers and the list entry only. Devices and memory go when tty_driver_kref_put
// drops the last reference.
int tty_unregister_driver(tty_driver *driver) {
  unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

device *tty_register_device(tty_driver *driver, unsigned index, device *parent) {
  return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

// Returns the device or an ERR_PTR, never null, so callers must test with IS_ERR.
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp) {
  char name[64];
  u32 devt = MKDEV(driver->major, driver->minor_start) + index;
  int retval;

  if (index >= driver->num) {
    pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
    return static_cast<device *>(ERR_PTR(-EINVAL));
  }
  if (driver->type == TTY_DRIVER_TYPE_PTY)
    pty_line_name(driver, index, name);
  else
    tty_line_name(driver, index, name);

  device *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev)
    return static_cast<device *>(ERR_PTR(-ENOMEM));

  dev->devt = devt;
  dev->cls = tty_class;
  dev->parent = parent;
  // From device_initialize on, the memory belongs to the reference count: the error paths use
  // put_device, which frees it through this callback.
  dev->release = tty_device_create_release;
  dev->groups = attr_grp;
  device_initialize(dev);
  (void)dev_set_name(dev, "%s", name);
  dev_set_drvdata(dev, drvdata);
  // Holds back the add event until the character device is live. Otherwise user space could react
  // to the event and open a node that nothing serves yet.
  dev->kobj.uevent_suppress = 1;

  retval = device_add(dev);
  if (retval)
    goto err_put;

  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    // A reused minor starts from the driver's initial settings.
    ktermios *tp = driver->termios[index];
    if (tp) {
      // The slot is emptied before the free, so the table does not keep a stale pointer.
      driver->termios[index] = nullptr;
      kfree(tp);
    }
    retval = tty_cdev_add(driver, devt, index, 1);
    if (retval)
      goto err_del;
  }
  dev->kobj.uevent_suppress = 0;
  (void)kobject_uevent(&dev->kobj, KOBJ_ADD);
  return dev;

err_del:
  // Undoes device_add, then falls through to drop the reference that device_initialize created.
  device_del(dev);
err_put:
  put_device(dev);
  return static_cast<device *>(ERR_PTR(retval));
}

void tty_unregister_device(tty_driver *driver, unsigned index) {
  device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
  // Under TTY_DRIVER_DYNAMIC_ALLOC the character device is shared by all lines, so removing one
  // line must leave it alone.
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
    cdev_del(driver->cdevs[index]);
    driver->cdevs[index] = nullptr;
  }
}

int tty_dev_name_to_number(const char *name, u32 *number) {
  const char *str;
  // The first digit splits the name: ttyS3 becomes the prefix ttyS and index 3. A name without
  // digits is refused with -EINVAL.
  for (str = name; *str; str++)
    if (isdigit(*str))
      break;
  if (!*str)
    return -EINVAL;
  int index;
  int ret = kstrtoint(str, 10, &index);
  if (ret)
    return ret;
  size_t prefix_length = static_cast<size_t>(str - name);

  mutex_lock(&tty_mutex);
  tty_driver *p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    // Comparing the lengths as well keeps the prefix tty from matching a driver called ttyS.
    if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0) {
      if (static_cast<unsigned>(index) < p->num) {
        *number = MKDEV(p->major, p->minor_start) + index;
        mutex_unlock(&tty_mutex);
        return 0;
      }
    }
  }
  mutex_unlock(&tty_mutex);
  return -ENODEV;
}

tty_driver *get_tty_driver(u32 device, int *index) {
  tty_driver *p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    u32 base = MKDEV(p->major, p->minor_start);
    // The range is half open: a base minor of 64 with 4 lines covers 64 to 67, and minor 66 gives
    // index 2.
    if (device < base || device >= base + p->num)
      continue;
    *index = static_cast<int>(device - base);
    // The caller receives a reference and must drop it with tty_driver_kref_put.
    return tty_driver_kref_get(p);
  }
  return nullptr;
}

// ---- Window size, messages, writer lock -------------------------------------

int tty_do_resize(tty_struct *tty, struct winsize *ws) {
  mutex_lock(&tty->winsize_mutex);
  // An unchanged size sends no signal. A changed one signals before the new size is stored, but
  // the mutex is still held, so a process that reacts with TIOCGWINSZ waits and reads the new
  // size.
  if (memcmp(ws, &tty->winsize, sizeof(*ws)) != 0) {
    pid *pgrp = tty_get_pgrp(tty);
    if (pgrp)
      (void)kill_pgrp(pgrp, TTY_SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

// Serializes writers on a line. With ndelay a busy lock gives -EAGAIN at once; otherwise a signal
// during the wait gives -ERESTARTSYS. On 0 the caller must call tty_write_unlock.
int tty_write_lock(tty_struct *tty, int ndelay) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (ndelay)
      return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock))
      return -ERESTARTSYS;
  }
  return 0;
}

void tty_write_unlock(tty_struct *tty) {
  mutex_unlock(&tty->atomic_write_lock);
  // Tasks polling or sleeping for output space are woken too, since the writer that held them up
  // is done.
  wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void tty_write_message(tty_struct *tty, char *msg) {
  if (tty) {
    // The writer lock comes before the tty lock, and they are released in the opposite order.
    // Writing goes straight to the driver, past the discipline, and only while the line is open.
    mutex_lock(&tty->atomic_write_lock);
    tty_lock(tty);
    if (tty->ops->write && tty->count > 0)
      (void)tty->ops->write(tty, reinterpret_cast<unsigned char *>(msg), static_cast<int>(strlen(msg)));
    tty_unlock(tty);
    tty_write_unlock(tty);
  }
}

// ---- File operations --------------------------------------------------------

namespace {

// Visible times move in 8-second steps, so a busy line does not dirty its inode.
void tty_update_time(timespec64 *time) {
  s64 sec = ktime_get_real_seconds();
  // Ignores the low three bits. A stored time of 1000 stays through 1007, and 1008 replaces it
  // because a higher bit differs.
  if ((sec ^ time->tv_sec) & ~7LL)
    time->tv_sec = sec;
}

}  // namespace

ssize_t tty_read(file *file, char __user *buf, size_t count, loff_t *) {
  inode *inode = file_inode(file);
  tty_struct *tty = file_tty(file);
  ssize_t i;

  if (tty_paranoia_check(tty, inode, "tty_read"))
    return -EIO;
  if (!tty || tty_io_error(tty))
    return -EIO;
  // Waits while the discipline is being changed. The reference keeps it in place for the whole
  // read, even if that sleeps.
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld)
    return 0;  // hung up: end of file
  if (ld->ops->read)
    i = ld->ops->read(tty, file, reinterpret_cast<unsigned char __user *>(buf), count);
  else
    i = -EIO;
  tty_ldisc_deref(ld);
  if (i > 0)
    tty_update_time(&inode->i_atime);
  return i;
}

namespace {

ssize_t do_tty_write(ssize_t (*write)(tty_struct *, file *, const unsigned char *, size_t), tty_struct *tty,
                     file *file, const char __user *buf, size_t count) {
  ssize_t ret, written = 0;
  unsigned int chunk;

  // Held across all chunks, so output of two concurrent writers is not interleaved.
  ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
  if (ret < 0)
    return ret;

  // A write is copied in pieces of at most 2048 bytes, or 65536 when the line asks not to be
  // split. A smaller count lowers the chunk to that count.
  chunk = 2048;
  if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
    chunk = 65536;
  if (count < chunk)
    chunk = static_cast<unsigned>(count);

  // The chunk buffer is reused while it is large enough.
  if (tty->write_cnt < static_cast<int>(chunk)) {
    unsigned char *buf_chunk;
    // A 10-byte write still allocates 1024, so a run of slowly growing small writes does not
    // reallocate each time.
    if (chunk < 1024)
      chunk = 1024;
    buf_chunk = static_cast<unsigned char *>(kmalloc(chunk, GFP_KERNEL));
    if (!buf_chunk) {
      ret = -ENOMEM;
      goto out;
    }
    // The old buffer is freed only once the new one exists, so a failed allocation leaves the line
    // with the buffer it had.
    kfree(tty->write_buf);
    tty->write_cnt = static_cast<int>(chunk);
    tty->write_buf = buf_chunk;
  }

  for (;;) {
    size_t size = count;
    if (size > chunk)
      size = chunk;
    // The error is set ahead of each test that may leave the loop, so break carries the right
    // code.
    ret = -EFAULT;
    if (copy_from_user(tty->write_buf, buf, size))
      break;
    ret = write(tty, file, tty->write_buf, size);
    if (ret <= 0)
      break;
    // The discipline may take less than offered: if it takes 1000 of 2048, the next round copies
    // again from byte 1000.
    written += ret;
    buf += ret;
    count -= static_cast<size_t>(ret);
    if (!count)
      break;
    // With bytes still left, a pending signal ends the write between chunks.
    ret = -ERESTARTSYS;
    if (signal_pending(current))
      break;
    cond_resched();
  }
  // Once anything was written, the byte count replaces the error, so the caller knows where to
  // continue.
  if (written) {
    tty_update_time(&file_inode(file)->i_mtime);
    ret = written;
  }
out:
  tty_write_unlock(tty);
  return ret;
}

}  // namespace

ssize_t tty_write(file *file, const char __user *buf, size_t count, loff_t *) {
  tty_struct *tty = file_tty(file);
  ssize_t ret;

  if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
    return -EIO;
  if (!tty || !tty->ops->write || tty_io_error(tty))
    return -EIO;
  // This is only logged; the write goes ahead.
  if (tty->ops->write_room == nullptr)
    tty_err(tty, "missing write_room method\n");
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld)
    return -EIO;
  if (!ld->ops->write)
    ret = -EIO;
  else
    ret = do_tty_write(ld->ops->write, tty, file, buf, count);
  tty_ldisc_deref(ld);
  return ret;
}

ssize_t redirected_tty_write(file *file, const char __user *buf, size_t count, loff_t *ppos) {
  ::zavik::file *p = nullptr;
  // The lock covers just the pointer and the new reference. The write itself may sleep, so it runs
  // after the unlock, and the reference keeps the target open even if the redirect is removed
  // meanwhile.
  spin_lock(&redirect_lock);
  if (redirect)
    p = get_file(redirect);
  spin_unlock(&redirect_lock);

  if (p) {
    ssize_t res = vfs_write(p, buf, count, &p->f_pos);
    fput(p);
    return res;
  }
  return tty_write(file, buf, count, ppos);
}

namespace {

unsigned tty_poll(file *filp, poll_table *wait) {
  tty_struct *tty = file_tty(filp);
  unsigned ret = 0;

  if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
    return 0;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld)
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;  // as a hung-up file
  if (ld->ops->poll)
    ret = ld->ops->poll(tty, filp, wait);
  tty_ldisc_deref(ld);
  return ret;
}

}  // namespace

// Adds filp to or removes it from the line's list for SIGIO delivery. Hangup calls it directly
// because it already holds the tty lock that tty_fasync takes.
long __tty_fasync(int fd, file *filp, int on) {
  tty_struct *tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
    return 0;
  int retval = fasync_helper(fd, filp, on, &tty->fasync);
  // A negative value is an error and 0 means the list did not change; in both cases the owner
  // stays as it is.
  if (retval <= 0)
    return retval;
  if (on) {
    // Input signals go to the foreground group when there is one.
    pid *p;
    int type;
    {
      irq_save_guard g;
      if (tty->pgrp) {
        p = tty->pgrp;
        type = PIDTYPE_PGID;
      } else {
        p = task_pid(current);
        type = PIDTYPE_PID;
      }
      // The reference is taken while interrupts are masked, since a hangup may drop tty->pgrp.
      // After that p can be used outside the block.
      get_pid(p);
    }
    __f_setown(filp, p, type, 0);
    put_pid(p);
  }
  return 0;
}

namespace {

int tty_fasync(int fd, file *filp, int on) {
  tty_struct *tty = file_tty(filp);
  int retval = -ENOTTY;
  // Hangup swaps f_op under this same lock, so the hung-up test below stays true until the entry
  // has been added.
  tty_lock(tty);
  if (!tty_hung_up_p(filp))
    retval = static_cast<int>(__tty_fasync(fd, filp, on));
  tty_unlock(tty);
  return retval;
}

void tty_show_fdinfo(seq_file *m, file *file) {
  tty_struct *tty = file_tty(file);
  if (tty && tty->ops && tty->ops->show_fdinfo)
    tty->ops->show_fdinfo(tty, m);
}

// ---- ioctl ------------------------------------------------------------------

int get_user_int(int *val, unsigned long arg) {
  return copy_from_user(val, reinterpret_cast<const void __user *>(arg), sizeof(int)) ? -EFAULT : 0;
}
int put_user_int(int val, unsigned long arg) {
  return copy_to_user(reinterpret_cast<void __user *>(arg), &val, sizeof(int)) ? -EFAULT : 0;
}

int tiocsti(tty_struct *tty, char __user *p) {
  char ch, mbz = 0;
  // Feeding input as if it were typed is allowed on the caller's own controlling terminal; any
  // other line needs CAP_SYS_ADMIN.
  if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (copy_from_user(&ch, p, 1))
    return -EFAULT;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld)
    return -EIO;
  // The character goes directly to the discipline with a zero flag, not through the flip buffers.
  if (ld->ops->receive_buf)
    ld->ops->receive_buf(tty, reinterpret_cast<const unsigned char *>(&ch), &mbz, 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocgwinsz(tty_struct *tty, struct winsize __user *arg) {
  mutex_lock(&tty->winsize_mutex);
  int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
  mutex_unlock(&tty->winsize_mutex);
  return err;
}

int tiocswinsz(tty_struct *tty, struct winsize __user *arg) {
  struct winsize tmp_ws;
  if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
    return -EFAULT;
  // A driver with its own resize takes over completely, including any signal to the foreground
  // group.
  if (tty->ops->resize)
    return tty->ops->resize(tty, &tmp_ws);
  return tty_do_resize(tty, &tmp_ws);
}

int tioccons(file *file) {
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  // Called on a console file, the request ends the redirect, and succeeds even if there was none.
  // On another terminal it makes that file the target of console output.
  if (file->f_op->write == redirected_tty_write) {
    ::zavik::file *f;
    spin_lock(&redirect_lock);
    f = redirect;
    redirect = nullptr;
    spin_unlock(&redirect_lock);
    // Done after the unlock, because dropping the last reference may sleep.
    if (f)
      fput(f);
    return 0;
  }
  spin_lock(&redirect_lock);
  // An existing redirect is not replaced; it must be ended first.
  if (redirect) {
    spin_unlock(&redirect_lock);
    return -EBUSY;
  }
  redirect = get_file(file);
  spin_unlock(&redirect_lock);
  return 0;
}

int tiocsetd(tty_struct *tty, int __user *p) {
  int disc;
  if (copy_from_user(&disc, p, sizeof(int)))
    return -EFAULT;
  return tty_set_ldisc(tty, disc);
}

int tiocgetd(tty_struct *tty, int __user *p) {
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld)
    return -EIO;
  int ret = copy_to_user(p, &ld->ops->num, sizeof(int)) ? -EFAULT : 0;
  tty_ldisc_deref(ld);
  return ret;
}

// Holds the line in break for duration milliseconds. A driver without break_ctl counts as success,
// and one with TTY_DRIVER_HARDWARE_BREAK is given the duration and does the timing itself.
int send_break(tty_struct *tty, unsigned int duration) {
  int retval;
  if (tty->ops->break_ctl == nullptr)
    return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
    return tty->ops->break_ctl(tty, static_cast<int>(duration));

  // The writer lock keeps other output off the line while the break lasts.
  if (tty_write_lock(tty, 0) < 0)
    return -EINTR;
  retval = tty->ops->break_ctl(tty, -1);
  if (retval)
    goto out;
  if (!signal_pending(current))
    msleep_interruptible(duration);
  // Reached even when a signal cut the sleep short, so the line is not left in break.
  retval = tty->ops->break_ctl(tty, 0);
out:
  tty_write_unlock(tty);
  if (signal_pending(current))
    retval = -EINTR;
  return retval;
}

int tty_tiocmget(tty_struct *tty, int __user *p) {
  if (!tty->ops->tiocmget)
    return -EINVAL;
  int retval = tty->ops->tiocmget(tty);
  // A negative value is the driver's error; anything else is the set of modem bits to copy out.
  if (retval >= 0)
    retval = copy_to_user(p, &retval, sizeof(int)) ? -EFAULT : 0;
  return retval;
}

int tty_tiocmset(tty_struct *tty, unsigned int cmd, unsigned __user *p) {
  unsigned int set, clear, val;
  if (tty->ops->tiocmset == nullptr)
    return -EINVAL;
  if (copy_from_user(&val, p, sizeof(val)))
    return -EFAULT;
  set = clear = 0;
  switch (cmd) {
    case TIOCMBIS:
      set = val;
      break;
    case TIOCMBIC:
      clear = val;
      break;
    // Sets exactly the given bits by clearing the rest. With TIOCM_DTR (0x002) alone, set is 0x002
    // and clear, after the mask, is 0xe004.
    case TIOCMSET:
      set = val;
      clear = ~val;
      break;
  }
  constexpr unsigned mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  static_assert(mask == 0xe006);
  set &= mask;
  clear &= mask;
  return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(tty_struct *tty, void __user *arg) {
  serial_icounter_struct icount;
  // The whole structure is copied to user space, so fields the driver leaves alone must not carry
  // old stack contents.
  memset(&icount, 0, sizeof(icount));
  // get_icount must be non-null here; tty_ioctl tests it before the call.
  int retval = tty->ops->get_icount(tty, &icount);
  if (retval != 0)
    return retval;
  if (copy_to_user(arg, &icount, sizeof(icount)))
    return -EFAULT;
  return 0;
}

void tty_warn_deprecated_flags(unsigned long arg) {
  static DEFINE_RATELIMIT_STATE(depr_flags, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  u32 flags;
  constexpr u32 deprecated = 0x8700;  // the old speed and session-lockout bits
  // Reads just the flags word from the user's structure. If that fails the warning is dropped
  // silently, because the request itself is still handled afterwards.
  if (copy_from_user(&flags, reinterpret_cast<const char __user *>(arg) + 16, sizeof(flags)))
    return;
  flags &= deprecated;
  if (flags && ___ratelimit(&depr_flags, "tty_warn_deprecated_flags")) {
    char comm[TASK_COMM_LEN];
    pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_warn_deprecated_flags",
            __get_task_comm(comm, sizeof(comm), current), flags);
  }
}

// Offers a command in turn to this function, job control, the driver and the discipline.
// -ENOIOCTLCMD from one of them means not mine and passes it on; other results normally end the
// call.
long tty_ioctl(file *file, unsigned int cmd, unsigned long arg) {
  tty_struct *tty = file_tty(file);
  tty_struct *real_tty;
  void __user *p = reinterpret_cast<void __user *>(arg);
  int retval;
  tty_ldisc *ld;

  if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
    return -EINVAL;

  // For a pty master this is the slave, otherwise the tty itself. Window size and device number
  // are taken from it, so both ends of a pair share them.
  real_tty = tty_pair_get_tty(tty);

  // Factor out some common prep work.
  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
      // Job control comes first: a caller that may not change the line right now gets the error
      // before anything is drained.
      retval = tty_check_change(tty);
      if (retval)
        return retval;
      // Ending a break must take effect at once, so it does not wait for output to drain.
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
          return -EINTR;
      }
      break;
  }

  // Now do the stuff.
  switch (cmd) {
    case TIOCSTI:
      return tiocsti(tty, static_cast<char __user *>(p));
    case TIOCGWINSZ:
      return tiocgwinsz(real_tty, static_cast<struct winsize __user *>(p));
    case TIOCSWINSZ:
      return tiocswinsz(real_tty, static_cast<struct winsize __user *>(p));
    case TIOCCONS:
      // A pty master is refused, since real_tty is then its slave.
      return real_tty != tty ? -EINVAL : tioccons(file);
    case TIOCEXCL:
      set_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCNXCL:
      clear_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCGEXCL:
      return put_user_int(test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0, arg);
    case TIOCGETD:
      return tiocgetd(tty, static_cast<int __user *>(p));
    case TIOCSETD:
      return tiocsetd(tty, static_cast<int __user *>(p));
    case TIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      tty_vhangup(tty);
      return 0;
    case TIOCGDEV: {
      u32 ret = new_encode_dev(tty_devnum(real_tty));
      return copy_to_user(p, &ret, sizeof(ret)) ? -EFAULT : 0;
    }
    case TIOCSBRK:  // Turn break on, unconditionally
      if (tty->ops->break_ctl)
        return tty->ops->break_ctl(tty, -1);
      return 0;
    case TIOCCBRK:  // Turn break off, unconditionally
      if (tty->ops->break_ctl)
        return tty->ops->break_ctl(tty, 0);
      return 0;
    case TCSBRK:  // SVID version: non-zero arg --> no break
      // A non-zero argument only drains, which the prep work above did.
      if (!arg)
        return send_break(tty, 250);
      return 0;
    case TCSBRKP:  // support for POSIX tcsendbreak()
      // The argument counts tenths of a second: 5 gives 500 ms, and 0 gives the default of 250.
      return send_break(tty, arg ? static_cast<unsigned>(arg) * 100 : 250);
    case TIOCMGET:
      return tty_tiocmget(tty, static_cast<int __user *>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
      return tty_tiocmset(tty, cmd, static_cast<unsigned __user *>(p));
    case TIOCGICOUNT:
      if (tty->ops->get_icount) {
        retval = tty_tiocgicount(tty, p);
        // For the moment allow fall through to the old method.
        if (retval != -EINVAL)
          return retval;
      }
      // Leaves the switch, so that the driver's ioctl and then the discipline can still answer.
      break;
    case TCFLSH:
      switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
          // flush tty buffer and allow ldisc to process ioctl
          tty_buffer_flush(tty, nullptr);
          break;
      }
      // Other queues, such as output for TCOFLUSH, are not touched here. The command continues to
      // the driver and the discipline in each case.
      break;
    case TIOCSSERIAL:
      tty_warn_deprecated_flags(arg);
      break;
    case FIONBIO: {
      int nb;
      if (get_user_int(&nb, arg))
        return -EFAULT;
      if (nb)
        file->f_flags |= O_NONBLOCK;
      else
        file->f_flags &= ~static_cast<u32>(O_NONBLOCK);
      return 0;
    }
    case TIOCGPTPEER:
      // Special because the struct file is needed.
      return ptm_open_peer(file, tty, static_cast<int>(arg));
    default:
      retval = static_cast<int>(tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg));
      if (retval != -ENOIOCTLCMD)
        return retval;
  }
  if (tty->ops->ioctl) {
    retval = tty->ops->ioctl(tty, cmd, arg);
    if (retval != -ENOIOCTLCMD)
      return retval;
  }
  ld = tty_ldisc_ref_wait(tty);
  // No discipline means the line was hung up, so the answers match hung_up_tty_ioctl.
  if (!ld)
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
  retval = -EINVAL;
  if (ld->ops->ioctl) {
    retval = ld->ops->ioctl(tty, file, cmd, arg);
    // -ENOIOCTLCMD is internal to the kernel; user space gets -ENOTTY when nobody knew the
    // command.
    if (retval == -ENOIOCTLCMD)
      retval = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return retval;
}

// ---- The hung-up operations -------------------------------------------------

ssize_t hung_up_tty_read(file *, char __user *, size_t, loff_t *) { return 0; }
ssize_t hung_up_tty_write(file *, const char __user *, size_t, loff_t *) { return -EIO; }
unsigned hung_up_tty_poll(file *, poll_table *) { return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM; }
long hung_up_tty_ioctl(file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }
int hung_up_tty_fasync(int, file *, int) { return -ENOTTY; }

}  // namespace

const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_show_fdinfo,
};

// Differs from tty_fops in the write, which follows the redirect, and in having no show_fdinfo.
// The write pointer also identifies console files: hangup and TIOCCONS compare against it.
const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Installed in open files by hangup. Reads report end of file and most other calls fail, while
// release stays the normal one so that closing still drops what the open took.
const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

// Gives the caller its own copy to adapt, since the shared table is const.
void tty_default_fops(file_operations *fops) { *fops = tty_fops; }

// ---- Start-up ---------------------------------------------------------------

namespace {

char *tty_devnode(device *dev, umode_t *mode) {
  if (!mode)
    return nullptr;
  // Nodes 5:0 and 5:2 are made readable and writable for everyone. mode is null when the caller
  // does not want it, and the null result keeps the default node name.
  if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
    *mode = 0666;
  return nullptr;
}

cdev tty_cdev, console_cdev;
device *consdev;

ssize_t show_cons_active(device *, device_attribute *, char *buf) {
  console *cs[16];
  int i = 0;
  console *c;
  ssize_t count = 0;

  // Keeps the console list from changing while it is walked and the collected pointers are used.
  console_lock();
  for_each_console(c) {
    if (!c->device)
      continue;
    if (!c->write)
      continue;
    if ((c->flags & console_flag_enabled) == 0)
      continue;
    cs[i++] = c;
    // Stops at 16 entries, before the next store would run past the array.
    if (i >= static_cast<int>(ARRAY_SIZE(cs)))
      break;
  }
  // Prints in the reverse of list order: consoles found as a, b come out as b, a. The separator is
  // a space until i reaches 0, which ends the line.
  while (i--) {
    int index = cs[i]->index;
    tty_driver *drv = cs[i]->device(cs[i], &index);
    // Don't resolve tty0 as some programs depend on it.
    if (drv && (cs[i]->index > 0 || drv->major != 4)) {
      if (drv->type == TTY_DRIVER_TYPE_PTY)
        count += pty_line_name(drv, index, buf + count);
      else
        count += tty_line_name(drv, index, buf + count);
    } else {
      count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
    }
    count += sprintf(buf + count, "%c", i ? ' ' : '\n');
  }
  console_unlock();
  return count;
}

device_attribute dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};
attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
attribute_group cons_dev_group = {nullptr, nullptr, nullptr, cons_dev_attrs, nullptr};
const attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

}  // namespace

void console_sysfs_notify() {
  // Null until tty_init has run, or if creating the device failed; there is then no attribute to
  // notify about.
  if (consdev)
    sysfs_notify(&consdev->kobj, nullptr, "active");
}

int tty_class_init() {
  tty_class = class_create(nullptr, "tty");
  if (IS_ERR(tty_class))
    return PTR_ERR<int>(tty_class);
  tty_class->devnode = tty_devnode;
  return 0;
}
// An early initcall, since tty_register_device and tty_init put tty_class into the devices they
// create.
postcore_initcall(tty_class_init);

int tty_init() {
  tty_sysctl_init();
  cdev_init(&tty_cdev, &tty_fops);
  // Failure to set up 5:0 or 5:1 stops the boot, whereas the class devices made afterwards are
  // optional.
  if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
                                      "console");
  // Turns the error pointer into null, so that console_sysfs_notify needs only a plain test. The
  // character device registered above works without it.
  if (IS_ERR(consdev))
    consdev = nullptr;
  return 0;
}

}  // namespace zavik

// Dynamic POSIX clocks: the character device a driver registers for its
// clock, and the clock operations for ids that name an open file of it.
// The clock's semaphore is held for reading by every operation and taken
// for writing once, to mark the clock gone.
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/poll.h>
#include <zavik/posix-clock.h>
#include <zavik/posix-timers.h>
#include <zavik/printk.h>
#include <zavik/timex.h>

namespace zavik {

namespace {

// The clock of a file opened through posix_clock_open, with its read lock
// held; NULL (nothing held) when it is gone.
posix_clock *get_posix_clock(file *fp) {
  // posix_clock_open sets private_data only after a successful open and posix_clock_release clears
  // it, so the null test comes before any touch of the semaphore.
  auto *clk = static_cast<posix_clock *>(fp->private_data);
  if (!clk)
    return nullptr;
  // zombie is read only under the lock. A caller that gets a clock back keeps
  // posix_clock_unregister waiting in down_write until put_posix_clock, so the clock cannot be
  // marked gone in the middle of a driver callback.
  down_read(&clk->rwsem);
  if (!clk->zombie)
    return clk;
  up_read(&clk->rwsem);
  return nullptr;
}

void put_posix_clock(posix_clock *clk) { up_read(&clk->rwsem); }

ssize_t posix_clock_read(file *fp, char __user *buf, size_t count, loff_t *) {
  posix_clock *clk = get_posix_clock(fp);
  if (!clk)
    return -ENODEV;
  // The answer when the driver supplies no read callback; otherwise the callback's result replaces
  // it.
  ssize_t err = -EINVAL;
  if (clk->ops.read)
    err = clk->ops.read(clk, fp->f_flags, buf, count);
  put_posix_clock(clk);
  return err;
}

// The return value is an event mask and cannot carry a negative errno, so a clock that is gone
// reports POLLERR. A driver without a poll callback reports 0, no events.
unsigned int posix_clock_poll(file *fp, poll_table_struct *wait) {
  posix_clock *clk = get_posix_clock(fp);
  if (!clk)
    return POLLERR;
  unsigned int result = 0;
  if (clk->ops.poll)
    result = clk->ops.poll(clk, fp, wait);
  put_posix_clock(clk);
  return result;
}

long posix_clock_ioctl(file *fp, unsigned int cmd, unsigned long arg) {
  posix_clock *clk = get_posix_clock(fp);
  if (!clk)
    return -ENODEV;
  long err = -ENOTTY;
  if (clk->ops.ioctl)
    err = clk->ops.ioctl(clk, cmd, arg);
  put_posix_clock(clk);
  return err;
}

int posix_clock_open(inode *node, file *fp) {
  // The cdev is embedded in posix_clock, so the inode's cdev pointer leads back to the clock
  // before the file has any private data.
  posix_clock *clk = container_of(node->i_cdev, posix_clock, cdev);
  down_read(&clk->rwsem);
  int err = 0;
  if (clk->zombie) {
    err = -ENODEV;
  } else {
    if (clk->ops.open)
      err = clk->ops.open(clk, fp->f_mode);
    if (!err) {
      // The device reference and private_data come only after the driver has accepted the open. A
      // refused open therefore leaves nothing to undo, and each successful one is balanced by the
      // put_device in posix_clock_release.
      get_device(clk->dev);
      fp->private_data = clk;
    }
  }
  up_read(&clk->rwsem);
  return err;
}

// Takes no lock and does not test zombie: a file may be closed long after the clock was
// unregistered, and its driver state and device reference must still be given back.
int posix_clock_release(inode *node, file *fp) {
  posix_clock *clk = container_of(node->i_cdev, posix_clock, cdev);
  int err = 0;
  if (clk->ops.release)
    err = clk->ops.release(clk);
  // Comes after the driver's release callback, and clk is not touched again once this reference is
  // dropped.
  put_device(clk->dev);
  fp->private_data = nullptr;
  return err;
}

const file_operations posix_clock_file_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .open = posix_clock_open,
    .release = posix_clock_release,
};

// A clock id's file and clock, both held; -EINVAL for a file that is no
// open dynamic clock, -ENODEV for a clock that is gone.
struct posix_clock_desc {
  file *fp;
  posix_clock *clk;
};

int get_clock_desc(const clockid_t id, posix_clock_desc *cd) {
  file *fp = fget(static_cast<unsigned>(CLOCKID_TO_FD(id)));
  if (!fp)
    return -EINVAL;
  // Any descriptor number can be encoded in a clock id. Comparing the open handler proves the file
  // belongs to this code before private_data is treated as a posix_clock.
  if (fp->f_op->open != posix_clock_open || !fp->private_data) {
    fput(fp);
    return -EINVAL;
  }
  cd->fp = fp;
  cd->clk = get_posix_clock(fp);
  if (!cd->clk) {
    fput(fp);
    return -ENODEV;
  }
  return 0;
}

// Undoes get_clock_desc in reverse: the file reference goes last because it is what keeps the
// clock's file open while the lock is held. Call it only after get_clock_desc returned 0, since
// the failing paths there have already dropped everything.
void put_clock_desc(posix_clock_desc *cd) {
  put_posix_clock(cd->clk);
  fput(cd->fp);
}

int pc_clock_adjtime(clockid_t id, timex *tx) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, &cd);
  if (err)
    return err;
  // Changing the clock needs a descriptor opened for writing; pc_clock_gettime and pc_clock_getres
  // accept any open mode. The permission test precedes the test for a missing callback, so a
  // read-only file gets -EACCES even where the driver has no clock_adjtime.
  if (!(cd.fp->f_mode & FMODE_WRITE))
    err = -EACCES;
  else
    err = cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
  put_clock_desc(&cd);
  return err;
}

int pc_clock_gettime(clockid_t id, timespec64 *ts) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, &cd);
  if (err)
    return err;
  err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
  put_clock_desc(&cd);
  return err;
}

int pc_clock_getres(clockid_t id, timespec64 *ts) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, &cd);
  if (err)
    return err;
  err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
  put_clock_desc(&cd);
  return err;
}

int pc_clock_settime(clockid_t id, const timespec64 *ts) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, &cd);
  if (err)
    return err;
  if (!(cd.fp->f_mode & FMODE_WRITE))
    err = -EACCES;
  else
    err = cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
  put_clock_desc(&cd);
  return err;
}

}  // namespace

int posix_clock_register(posix_clock *clk, device *dev) {
  init_rwsem(&clk->rwsem);
  cdev_init(&clk->cdev, &posix_clock_file_operations);
  const int err = cdev_add(&clk->cdev, dev->devt, 1);
  if (err) {
    pr_err("%s unable to add device %d:%d\n", dev_name(dev), dev_major(dev->devt), dev_minor(dev->devt));
    return err;
  }
  clk->dev = dev;
  clk->cdev.owner = clk->ops.owner;
  return 0;
}

// Deleting the cdev first stops new lookups of the device. The write lock then waits for running
// operations to finish, and whoever takes the read lock afterwards, including an open already
// under way, sees zombie and gets an error. Files still open keep their own device references
// until they are closed.
void posix_clock_unregister(posix_clock *clk) {
  cdev_del(&clk->cdev);
  down_write(&clk->rwsem);
  clk->zombie = true;
  up_write(&clk->rwsem);
  put_device(clk->dev);
}

const k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
    .timer_rearm = nullptr,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

}  // namespace zavik

// The character device of each chip, /dev/gpiochipN: chip and line
// information, line handles and event lines. The ioctl records are laid out
// byte for byte as user space sees them, in the processor's byte order.
#include "gpiolib.h"

#include <zavik/anon_inodes.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/gpio.h>
#include <zavik/interrupt.h>
#include <zavik/kdev_t.h>
#include <zavik/kfifo.h>
#include <zavik/mutex.h>
#include <zavik/poll.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// ioctl numbers: direction in bits 29-31 (read 2, write 4), size in bits
// 16-28, type 0xB4, number.
constexpr unsigned GPIO_GET_CHIPINFO_IOCTL = 0x4044B401;
constexpr unsigned GPIO_GET_LINEINFO_IOCTL = 0xC048B402;
constexpr unsigned GPIO_GET_LINEHANDLE_IOCTL = 0xC16CB403;
constexpr unsigned GPIO_GET_LINEEVENT_IOCTL = 0xC030B404;
constexpr unsigned GPIOHANDLE_GET_LINE_VALUES_IOCTL = 0xC040B408;
constexpr unsigned GPIOHANDLE_SET_LINE_VALUES_IOCTL = 0xC040B409;

constexpr u32 GPIOLINE_FLAG_KERNEL = 1, GPIOLINE_FLAG_IS_OUT = 2, GPIOLINE_FLAG_ACTIVE_LOW = 4,
              GPIOLINE_FLAG_OPEN_DRAIN = 8, GPIOLINE_FLAG_OPEN_SOURCE = 16;
constexpr u32 GPIOHANDLE_REQUEST_INPUT = 1, GPIOHANDLE_REQUEST_OUTPUT = 2, GPIOHANDLE_REQUEST_ACTIVE_LOW = 4,
              GPIOHANDLE_REQUEST_OPEN_DRAIN = 8, GPIOHANDLE_REQUEST_OPEN_SOURCE = 16;
constexpr u32 GPIOHANDLE_REQUEST_VALID = 31;
constexpr u32 GPIOEVENT_REQUEST_RISING_EDGE = 1, GPIOEVENT_REQUEST_FALLING_EDGE = 2;
constexpr u32 GPIOEVENT_REQUEST_BOTH_EDGES = 3;
constexpr u32 GPIOEVENT_EVENT_RISING_EDGE = 1, GPIOEVENT_EVENT_FALLING_EDGE = 2;
constexpr unsigned GPIOHANDLES_MAX = 64;

struct gpiochip_info {
  char name[32];
  char label[32];
  u32 lines;
};
static_assert(sizeof(gpiochip_info) == 68);

struct gpioline_info {
  u32 line_offset;
  u32 flags;
  char name[32];
  char consumer[32];
};
static_assert(sizeof(gpioline_info) == 72);

struct gpiohandle_request {
  u32 lineoffsets[GPIOHANDLES_MAX];
  u32 flags;
  u8 default_values[GPIOHANDLES_MAX];
  char consumer_label[32];
  u32 lines;
  s32 fd;
};
static_assert(sizeof(gpiohandle_request) == 364);

struct gpioevent_request {
  u32 lineoffset;
  u32 handleflags;
  u32 eventflags;
  char consumer_label[32];
  s32 fd;
};
static_assert(sizeof(gpioevent_request) == 48);

struct gpiohandle_data {
  u8 values[GPIOHANDLES_MAX];
};

struct gpioevent_data {
  u64 timestamp;
  u32 id;
  u32 pad;
};
static_assert(sizeof(gpioevent_data) == 16);

// Copies a string of at most 32 bytes and forces the field's last byte to
// NUL; what follows the copied NUL is left as it was.
void copy_name(char (&dst)[32], const char *src) {
  if (!src) {
    dst[0] = '\0';
    return;
  }
  strncpy(dst, src, sizeof(dst));
  dst[sizeof(dst) - 1] = '\0';
}

// The label copy of a request, or none for an empty label.
int dup_label(char (&label)[32], const char **out) {
  label[sizeof(label) - 1] = '\0';
  *out = nullptr;
  if (!label[0])
    return 0;
  *out = kstrdup(label, GFP_KERNEL);
  return *out ? 0 : -ENOMEM;
}

// Installs priv behind a new anonymous file, writes its number into *fd_field
// and copies the request record back out; the release of the file undoes the
// state when anything fails past its creation.
template <typename Req>
int install_file(const char *name, const file_operations *fops, void *priv, Req *req, s32 *fd_field,
                 void __user *ip, bool *file_made) {
  int fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fd;
  file *f = anon_inode_getfile(name, fops, priv, O_RDONLY | O_CLOEXEC);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR<int>(f);
  }
  *file_made = true;
  *fd_field = fd;
  if (copy_to_user(ip, req, sizeof(*req))) {
    fput(f);  // releases priv
    put_unused_fd(static_cast<unsigned>(fd));
    return -EFAULT;
  }
  fd_install(static_cast<unsigned>(fd), f);
  return 0;
}

// ---- Line handles --------------------------------------------------------------

struct linehandle_state {
  gpio_device *gdev;
  const char *label;
  gpio_desc *descs[GPIOHANDLES_MAX];
  u32 numdescs;
};

void linehandle_free(linehandle_state *lh) {
  for (u32 i = 0; i < lh->numdescs; i++)
    gpiod_free(lh->descs[i]);
  kfree(lh->label);
  put_device(&lh->gdev->dev);
  kfree(lh);
}

long linehandle_ioctl(file *filep, unsigned cmd, unsigned long arg) {
  auto *lh = static_cast<linehandle_state *>(filep->private_data);
  void __user *ip = reinterpret_cast<void __user *>(arg);
  gpiohandle_data ghd;

  if (cmd == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
    memset(&ghd, 0, sizeof(ghd));
    for (u32 i = 0; i < lh->numdescs; i++) {
      int val = gpiod_get_value_cansleep(lh->descs[i]);
      if (val < 0)
        return val;
      ghd.values[i] = static_cast<u8>(val);
    }
    if (copy_to_user(ip, &ghd, sizeof(ghd)))
      return -EFAULT;
    return 0;
  }
  if (cmd == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
    int vals[GPIOHANDLES_MAX];
    if (copy_from_user(&ghd, ip, sizeof(ghd)))
      return -EFAULT;
    for (u32 i = 0; i < lh->numdescs; i++)
      vals[i] = ghd.values[i] != 0;
    gpiod_set_array_value_complex(false, true, lh->numdescs, lh->descs, vals);
    return 0;
  }
  return -EINVAL;
}

int linehandle_release(inode *, file *filep) {
  linehandle_free(static_cast<linehandle_state *>(filep->private_data));
  return 0;
}

const file_operations linehandle_fileops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = linehandle_ioctl,
    .release = linehandle_release,
};

int linehandle_create(gpio_device *gdev, void __user *ip) {
  gpiohandle_request handlereq;
  if (copy_from_user(&handlereq, ip, sizeof(handlereq)))
    return -EFAULT;
  if (handlereq.lines == 0 || handlereq.lines > GPIOHANDLES_MAX)
    return -EINVAL;
  u32 lflags = handlereq.flags;
  if ((lflags & GPIOHANDLE_REQUEST_INPUT) && (lflags & GPIOHANDLE_REQUEST_OUTPUT))
    return -EINVAL;

  auto *lh = static_cast<linehandle_state *>(kzalloc(sizeof(linehandle_state), GFP_KERNEL));
  if (!lh)
    return -ENOMEM;
  lh->gdev = gdev;
  get_device(&gdev->dev);
  int ret = dup_label(handlereq.consumer_label, &lh->label);
  if (ret) {
    linehandle_free(lh);
    return ret;
  }

  for (u32 i = 0; i < handlereq.lines; i++) {
    u32 offset = handlereq.lineoffsets[i];
    if (offset >= gdev->ngpio || (lflags & ~GPIOHANDLE_REQUEST_VALID)) {
      linehandle_free(lh);
      return -EINVAL;
    }
    gpio_desc *desc = &gdev->descs[offset];
    ret = gpiod_request(desc, lh->label);
    if (ret) {
      linehandle_free(lh);
      return ret;
    }
    lh->descs[i] = desc;
    lh->numdescs = i + 1;
    if (lflags & GPIOHANDLE_REQUEST_ACTIVE_LOW)
      set_bit(FLAG_ACTIVE_LOW, &desc->flags);
    if (lflags & GPIOHANDLE_REQUEST_OPEN_DRAIN)
      set_bit(FLAG_OPEN_DRAIN, &desc->flags);
    if (lflags & GPIOHANDLE_REQUEST_OPEN_SOURCE)
      set_bit(FLAG_OPEN_SOURCE, &desc->flags);
    if (lflags & GPIOHANDLE_REQUEST_OUTPUT)
      ret = gpiod_direction_output(desc, handlereq.default_values[i] != 0);
    else if (lflags & GPIOHANDLE_REQUEST_INPUT)
      ret = gpiod_direction_input(desc);
    if (ret) {
      linehandle_free(lh);
      return ret;
    }
  }

  bool file_made = false;
  ret = install_file("gpio-linehandle", &linehandle_fileops, lh, &handlereq, &handlereq.fd, ip, &file_made);
  if (ret && !file_made)
    linehandle_free(lh);
  return ret;
}

// ---- Event lines ---------------------------------------------------------------

constexpr unsigned kEventFifo = 16;

struct lineevent_state {
  gpio_device *gdev;
  const char *label;
  gpio_desc *desc;
  u32 eflags;
  int irq;
  wait_queue_head wait;
  kfifo events;
  gpioevent_data event_buf[kEventFifo];
  mutex read_lock;
};

void lineevent_free(lineevent_state *le) {
  if (le->irq > 0)
    free_irq(static_cast<unsigned>(le->irq), le);
  if (le->desc)
    gpiod_free(le->desc);
  kfree(le->label);
  put_device(&le->gdev->dev);
  kfree(le);
}

unsigned lineevent_poll(file *filep, poll_table_struct *wait) {
  auto *le = static_cast<lineevent_state *>(filep->private_data);
  poll_wait(filep, &le->wait, wait);
  return kfifo_is_empty(&le->events) ? 0 : (POLLIN | POLLRDNORM);
}

ssize_t lineevent_read(file *filep, char __user *buf, size_t count, loff_t *) {
  auto *le = static_cast<lineevent_state *>(filep->private_data);
  if (count < sizeof(gpioevent_data))
    return -EINVAL;
  for (;;) {
    if (kfifo_is_empty(&le->events)) {
      if (filep->f_flags & O_NONBLOCK)
        return -EAGAIN;
      int ret = wait_event_interruptible(le->wait, !kfifo_is_empty(&le->events));
      if (ret)
        return ret;
    }
    if (mutex_lock_interruptible(&le->read_lock))
      return -ERESTARTSYS;
    unsigned copied = 0;
    int ret = __kfifo_to_user(&le->events, buf, count - count % sizeof(gpioevent_data), &copied);
    mutex_unlock(&le->read_lock);
    if (ret)
      return ret;
    if (copied)
      return copied;
    // Another reader was faster.
    if (filep->f_flags & O_NONBLOCK)
      return -EAGAIN;
  }
}

long lineevent_ioctl(file *filep, unsigned cmd, unsigned long arg) {
  auto *le = static_cast<lineevent_state *>(filep->private_data);
  if (cmd != GPIOHANDLE_GET_LINE_VALUES_IOCTL)
    return -EINVAL;
  gpiohandle_data ghd;
  memset(&ghd, 0, sizeof(ghd));
  int val = gpiod_get_value_cansleep(le->desc);
  if (val < 0)
    return val;
  ghd.values[0] = static_cast<u8>(val);
  if (copy_to_user(reinterpret_cast<void __user *>(arg), &ghd, sizeof(ghd)))
    return -EFAULT;
  return 0;
}

int lineevent_release(inode *, file *filep) {
  lineevent_free(static_cast<lineevent_state *>(filep->private_data));
  return 0;
}

const file_operations lineevent_fileops = {
    .llseek = noop_llseek,
    .read = lineevent_read,
    .poll = lineevent_poll,
    .unlocked_ioctl = lineevent_ioctl,
    .release = lineevent_release,
};

// The event is decided by the level read after the edge, not by the trigger
// that fired.
irqreturn_t lineevent_irq_thread(int, void *p) {
  auto *le = static_cast<lineevent_state *>(p);
  gpioevent_data ge = {ktime_get_real_ns(), 0, 0};
  int level = gpiod_get_value_cansleep(le->desc);
  if ((le->eflags & GPIOEVENT_REQUEST_BOTH_EDGES) == GPIOEVENT_REQUEST_BOTH_EDGES)
    ge.id = level ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
  else if ((le->eflags & GPIOEVENT_REQUEST_RISING_EDGE) && level)
    ge.id = GPIOEVENT_EVENT_RISING_EDGE;
  else if ((le->eflags & GPIOEVENT_REQUEST_FALLING_EDGE) && !level)
    ge.id = GPIOEVENT_EVENT_FALLING_EDGE;
  else
    return IRQ_NONE;
  if (__kfifo_in(&le->events, &ge, 1))
    wake_up_poll(&le->wait, POLLIN);
  return IRQ_HANDLED;
}

int lineevent_create(gpio_device *gdev, void __user *ip) {
  gpioevent_request eventreq;
  if (copy_from_user(&eventreq, ip, sizeof(eventreq)))
    return -EFAULT;

  auto *le = static_cast<lineevent_state *>(kzalloc(sizeof(lineevent_state), GFP_KERNEL));
  if (!le)
    return -ENOMEM;
  le->gdev = gdev;
  get_device(&gdev->dev);
  int ret = dup_label(eventreq.consumer_label, &le->label);
  if (ret) {
    lineevent_free(le);
    return ret;
  }

  u32 offset = eventreq.lineoffset;
  u32 lflags = eventreq.handleflags;
  u32 eflags = eventreq.eventflags;
  if (offset >= gdev->ngpio || (lflags & ~GPIOHANDLE_REQUEST_VALID) || (eflags & ~GPIOEVENT_REQUEST_BOTH_EDGES) ||
      (lflags & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE))) {
    lineevent_free(le);
    return -EINVAL;
  }

  gpio_desc *desc = &gdev->descs[offset];
  ret = gpiod_request(desc, le->label);
  if (ret) {
    lineevent_free(le);
    return ret;
  }
  le->desc = desc;
  le->eflags = eflags;
  if (lflags & GPIOHANDLE_REQUEST_ACTIVE_LOW)
    set_bit(FLAG_ACTIVE_LOW, &desc->flags);
  ret = gpiod_direction_input(desc);
  if (ret) {
    lineevent_free(le);
    return ret;
  }
  int irq = gpiod_to_irq(desc);
  if (irq <= 0) {
    lineevent_free(le);
    return -ENODEV;
  }

  bool active_low = test_bit(FLAG_ACTIVE_LOW, &desc->flags);
  unsigned long irqflags = IRQF_ONESHOT | IRQF_SHARED;
  if (eflags & GPIOEVENT_REQUEST_RISING_EDGE)
    irqflags |= active_low ? IRQF_TRIGGER_FALLING : IRQF_TRIGGER_RISING;
  if (eflags & GPIOEVENT_REQUEST_FALLING_EDGE)
    irqflags |= active_low ? IRQF_TRIGGER_RISING : IRQF_TRIGGER_FALLING;
  (void)__kfifo_init(&le->events, le->event_buf, sizeof(le->event_buf), sizeof(gpioevent_data));
  init_waitqueue_head(&le->wait);
  mutex_init(&le->read_lock);

  ret = request_threaded_irq(static_cast<unsigned>(irq), nullptr, lineevent_irq_thread, irqflags,
                             le->label ? le->label : "", le);
  if (ret) {
    lineevent_free(le);
    return ret;
  }
  le->irq = irq;

  bool file_made = false;
  ret = install_file("gpio-event", &lineevent_fileops, le, &eventreq, &eventreq.fd, ip, &file_made);
  if (ret && !file_made)
    lineevent_free(le);
  return ret;
}

// ---- The chip's node -----------------------------------------------------------

long gpio_ioctl(file *filp, unsigned cmd, unsigned long arg) {
  auto *gdev = static_cast<gpio_device *>(filp->private_data);
  gpio_chip *chip = gdev->chip;
  void __user *ip = reinterpret_cast<void __user *>(arg);
  if (!chip)
    return -ENODEV;

  if (cmd == GPIO_GET_CHIPINFO_IOCTL) {
    gpiochip_info chipinfo;
    memset(&chipinfo, 0, sizeof(chipinfo));
    copy_name(chipinfo.name, dev_name(&gdev->dev));
    copy_name(chipinfo.label, gdev->label);
    chipinfo.lines = gdev->ngpio;
    if (copy_to_user(ip, &chipinfo, sizeof(chipinfo)))
      return -EFAULT;
    return 0;
  }
  if (cmd == GPIO_GET_LINEINFO_IOCTL) {
    gpioline_info lineinfo;
    if (copy_from_user(&lineinfo, ip, sizeof(lineinfo)))
      return -EFAULT;
    if (lineinfo.line_offset >= gdev->ngpio)
      return -EINVAL;
    const gpio_desc *desc = &gdev->descs[lineinfo.line_offset];
    copy_name(lineinfo.name, desc->name);
    copy_name(lineinfo.consumer, desc->label);
    u32 flags = 0;
    if (test_bit(FLAG_REQUESTED, &desc->flags) || test_bit(FLAG_IS_HOGGED, &desc->flags) ||
        test_bit(FLAG_USED_AS_IRQ, &desc->flags) || test_bit(FLAG_EXPORT, &desc->flags) ||
        test_bit(FLAG_SYSFS, &desc->flags))
      flags |= GPIOLINE_FLAG_KERNEL;
    if (test_bit(FLAG_IS_OUT, &desc->flags))
      flags |= GPIOLINE_FLAG_IS_OUT;
    if (test_bit(FLAG_ACTIVE_LOW, &desc->flags))
      flags |= GPIOLINE_FLAG_ACTIVE_LOW;
    if (test_bit(FLAG_OPEN_DRAIN, &desc->flags))
      flags |= GPIOLINE_FLAG_OPEN_DRAIN | GPIOLINE_FLAG_IS_OUT;
    if (test_bit(FLAG_OPEN_SOURCE, &desc->flags))
      flags |= GPIOLINE_FLAG_OPEN_SOURCE | GPIOLINE_FLAG_IS_OUT;
    lineinfo.flags = flags;
    if (copy_to_user(ip, &lineinfo, sizeof(lineinfo)))
      return -EFAULT;
    return 0;
  }
  if (cmd == GPIO_GET_LINEHANDLE_IOCTL)
    return linehandle_create(gdev, ip);
  if (cmd == GPIO_GET_LINEEVENT_IOCTL)
    return lineevent_create(gdev, ip);
  return -EINVAL;
}

int gpio_chrdev_open(inode *inode, file *filp) {
  gpio_device *gdev = container_of(inode->i_cdev, gpio_device, chrdev);
  if (!gdev->chip)
    return -ENODEV;
  get_device(&gdev->dev);
  filp->private_data = gdev;
  int ret = nonseekable_open(inode, filp);
  if (ret)
    put_device(&gdev->dev);
  return ret;
}

int gpio_chrdev_release(inode *, file *filp) {
  put_device(&static_cast<gpio_device *>(filp->private_data)->dev);
  return 0;
}

const file_operations gpio_fileops = {
    .llseek = no_llseek,
    .unlocked_ioctl = gpio_ioctl,
    .open = gpio_chrdev_open,
    .release = gpio_chrdev_release,
};

}  // namespace

int gpiolib_cdev_register(gpio_device *gdev) {
  cdev_init(&gdev->chrdev, &gpio_fileops);
  gdev->chrdev.owner = gdev->owner;
  gdev->dev.devt = MKDEV(MAJOR(gpiolib_devt()), static_cast<u32>(gdev->id));
  return cdev_device_add(&gdev->chrdev, &gdev->dev);
}

void gpiolib_cdev_unregister(gpio_device *gdev) { cdev_device_del(&gdev->chrdev, &gdev->dev); }

}  // namespace zavik

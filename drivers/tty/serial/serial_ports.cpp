// Attaching ports to the lines of a uart_driver and detaching them, each
// line's sysfs attributes, the serial ioctls that read and change a port's
// configuration, and suspend and resume.
#include <zavik/capability.h>
#include <zavik/bug.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/kernel.h>
#include <asm/page.h>
#include <zavik/console.h>
#include <zavik/device.h>
#include <zavik/kdev_t.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/serial_core.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/tty.h>
#include <zavik/uaccess.h>

#include "serial_internal.h"

namespace zavik {

// Attaches a driver's ports to its tty lines and detaches them, then serves requests on the
// attached ports. Adding fills the line's uart_state, configures the hardware and registers a
// device whose sysfs files read their values through the same routine as the TIOCGSERIAL ioctl.
// Removal marks the port dead, hangs up its users, releases its resources and waits for the last
// reference. Locks nest in one order: port_mutex, then the line's mutex_, then the port lock,
// which covers the register calls and counters; requests that change the configuration take
// termios_rwsem before mutex_. Suspend and resume take only mutex_ and the port lock.
DEFINE_MUTEX(port_mutex);

namespace {

uart_state *tty_state(tty_struct *tty) { return static_cast<uart_state *>(tty->driver_data); }

// ---- The port description ----------------------------------------------------------

int uart_get_info(tty_port *port, serial_struct *retinfo) {
  // The tty_port is embedded in the uart_state, so container_of gets from one to the other without
  // a lookup.
  uart_state *state = container_of(port, uart_state, port);
  // Zeroed before the port check, so a failed call still leaves defined contents and no stray
  // stack bytes reach user space; attr_info relies on this.
  memset(retinfo, 0, sizeof(*retinfo));
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (!uport)
    return -ENODEV;
  retinfo->type = int(uport->type);
  retinfo->line = int(uport->line);
  retinfo->port = u32(uport->iobase);
  retinfo->irq = int(uport->irq);
  retinfo->flags = int(uport->flags);
  retinfo->xmit_fifo_size = int(uport->fifosize);
  // The interface speaks of the highest baud rate, not the clock: a uartclk of 1843200 is reported
  // as 1843200 / 16 = 115200.
  retinfo->baud_base = int(uport->uartclk / 16);
  // Delays are kept in jiffies but reported in hundredths of a second, so 500 ms goes out as 50.
  retinfo->close_delay = u16(jiffies_to_msecs(port->close_delay) / 10);
  // ASYNC_CLOSING_WAIT_NONE is a marker and not a time; converting it like a delay would turn it
  // into an ordinary number.
  retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                              ? u16(ASYNC_CLOSING_WAIT_NONE)
                              : u16(jiffies_to_msecs(port->closing_wait) / 10);
  retinfo->custom_divisor = int(uport->custom_divisor);
  retinfo->hub6 = uport->hub6;
  retinfo->io_type = uport->iotype;
  retinfo->iomem_reg_shift = uport->regshift;
  retinfo->iomem_base = uport->mapbase;
  return 0;
}

// Fills a kernel copy first, because copy_to_user may fault and sleep and is best kept outside
// mutex_. A detached port is reported as -EIO here, although uart_get_info returns -ENODEV.
int uart_get_info_user(tty_port *port, serial_struct __user *retinfo) {
  serial_struct tmp;
  if (uart_get_info(port, &tmp) < 0)
    return -EIO;
  if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
    return -EFAULT;
  return 0;
}

// Applies a new configuration; the caller holds termios_rwsem for writing and the port's mutex_.
// Everything is compared and checked first, then the line is shut down if its address or interrupt
// changes, then the fields are stored, and last the line is either given its new speed or started.
// Returns 0 or a negative error.
int uart_set_info(tty_struct *tty, tty_port *port, uart_state *state, serial_struct *new_info) {
  uart_port *uport = state->uart_port;
  unsigned long new_port = new_info->port;
  unsigned int change_irq, change_port, closing_wait;
  unsigned int old_custom_divisor, close_delay;
  u32 old_flags, new_flags;
  int retval = 0;

  if (!uport)
    return -EIO;

  // User space gives hundredths of a second: 50 becomes 500 ms and then jiffies, the unit of
  // port->close_delay, so the comparisons below work on like values.
  close_delay = unsigned(msecs_to_jiffies(new_info->close_delay * 10u));
  closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
                     ? ASYNC_CLOSING_WAIT_NONE
                     : unsigned(msecs_to_jiffies(new_info->closing_wait * 10u));

  // On a port with UPF_FIXED_PORT both change flags stay false, so a different address, type or
  // interrupt in the request is ignored and not refused.
  change_irq = !(uport->flags & UPF_FIXED_PORT) && unsigned(new_info->irq) != uport->irq;
  change_port = !(uport->flags & UPF_FIXED_PORT) &&
                (new_port != uport->iobase || new_info->iomem_base != uport->mapbase ||
                 new_info->hub6 != uport->hub6 || new_info->io_type != uport->iotype ||
                 new_info->iomem_reg_shift != uport->regshift || unsigned(new_info->type) != uport->type);

  old_flags = uport->flags;
  new_flags = u32(new_info->flags);
  old_custom_divisor = uport->custom_divisor;

  // Without CAP_SYS_ADMIN only the UPF_USR_MASK flags and the custom divisor may differ from the
  // current values. The XOR leaves just the flag bits that changed, and one such bit outside the
  // mask refuses the whole request before anything is stored. A fifo size of 0 means "leave as it
  // is".
  if (!capable(CAP_SYS_ADMIN)) {
    if (change_irq || change_port || unsigned(new_info->baud_base) != uport->uartclk / 16 ||
        close_delay != port->close_delay || closing_wait != port->closing_wait ||
        (new_info->xmit_fifo_size && unsigned(new_info->xmit_fifo_size) != uport->fifosize) ||
        ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
      return -EPERM;
    uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
    uport->custom_divisor = unsigned(new_info->custom_divisor);
    goto check_and_exit;
  }

  if (uport->ops->verify_port)
    retval = uport->ops->verify_port(uport, new_info);
  // Checked after verify_port and without regard to its result, so a bad interrupt number or a
  // base rate below 9600 gives -EINVAL even if the driver accepted the request.
  if (new_info->irq < 0 || unsigned(new_info->irq) >= nr_irqs || new_info->baud_base < 9600)
    retval = -EINVAL;
  if (retval)
    return retval;

  // Moving the port means stopping it, which is refused while another open or a blocked opener
  // depends on the line.
  if (change_port || change_irq) {
    if (tty->count > 1 || port->blocked_open)
      return -EBUSY;
    uart_shutdown(tty, state);
  }

  if (change_port) {
    // Kept for the rollback below, since the request for the new resources can fail after the
    // fields have been overwritten.
    unsigned long old_iobase = uport->iobase;
    u32 old_mapbase = uport->mapbase;
    unsigned int old_type = uport->type;
    u8 old_hub6 = uport->hub6, old_iotype = uport->iotype, old_shift = uport->regshift;

    // The old resources are given up before the new ones are requested, so the two ranges may
    // overlap. Type 0 holds none.
    if (old_type != 0 && uport->ops->release_port)
      uport->ops->release_port(uport);

    // Stored before request_port, which gets only the port and so has to find the new address in
    // it.
    uport->iobase = new_port;
    uport->type = unsigned(new_info->type);
    uport->hub6 = u8(new_info->hub6);
    uport->iotype = new_info->io_type;
    uport->regshift = u8(new_info->iomem_reg_shift);
    uport->mapbase = new_info->iomem_base;

    if (uport->type != 0 && uport->ops->request_port) {
      retval = uport->ops->request_port(uport);
    } else {
      retval = 0;
    }
    // The new resources were refused, so the old settings go back and their resources are claimed
    // again. The caller gets -EBUSY even when that works; if it fails too, type 0 records that the
    // port owns nothing.
    if (retval && old_type != 0) {
      uport->iobase = old_iobase;
      uport->type = old_type;
      uport->hub6 = old_hub6;
      uport->iotype = old_iotype;
      uport->regshift = old_shift;
      uport->mapbase = old_mapbase;
      if (uport->ops->request_port) {
        retval = uport->ops->request_port(uport);
        if (retval)
          uport->type = 0;
      }
      return -EBUSY;
    }
    if (retval)
      return retval;
  }

  if (change_irq)
    uport->irq = unsigned(new_info->irq);
  // Reverses the division made when reporting: 115200 * 16 gives a clock of 1843200. A fixed port
  // keeps its clock.
  if (!(uport->flags & UPF_FIXED_PORT))
    uport->uartclk = unsigned(new_info->baud_base) * 16;
  // Only the bits in UPF_CHANGE_MASK come from the request; the others keep the values the kernel
  // gave them.
  uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
  uport->custom_divisor = unsigned(new_info->custom_divisor);
  port->close_delay = close_delay;
  port->closing_wait = closing_wait;
  if (new_info->xmit_fifo_size)
    uport->fifosize = unsigned(new_info->xmit_fifo_size);
  port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

// Both the privileged and the unprivileged path end here, with the new flags and divisor already
// stored in the port.
check_and_exit:
  retval = 0;
  // A port of type 0 has no known hardware to start, so storing the settings is all there is to
  // do.
  if (uport->type == 0)
    return retval;
  // A running line is reprogrammed only if its speed flags or divisor changed; old_flags was saved
  // before the store for this comparison. A line that is not running is started instead, which
  // lets an administrator repair a port that failed to come up.
  if (tty_port_initialized(port)) {
    if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
      if (uport->flags & UPF_SPD_MASK) {
        // Rate-limited because a program could repeat the ioctl and flood the log.
        static DEFINE_RATELIMIT_STATE(depr_flags, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&depr_flags))
          pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm, tty_name(port->tty));
      }
      uart_change_speed(tty, state, nullptr);
    }
  } else {
    retval = uart_startup(tty, state, 1);
    if (retval == 0)
      tty_port_set_initialized(port, true);
    // A positive result means the start-up failed in a way an administrator is allowed to see as
    // success, so that the port can still be configured. The line is not marked initialized.
    if (retval > 0)
      retval = 0;
  }
  return retval;
}

// Reads the request before taking any lock. termios_rwsem comes first and mutex_ second, the same
// order as in uart_do_autoconfig; reversing it in one place could deadlock the two.
int uart_set_info_user(tty_struct *tty, uart_state *state, serial_struct __user *newinfo) {
  serial_struct new_serial;
  if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
    return -EFAULT;
  tty_port *port = &state->port;
  down_write(&tty->termios_rwsem);
  int retval;
  {
    mutex_guard guard(&port->mutex_);
    retval = uart_set_info(tty, port, state, &new_serial);
  }
  up_write(&tty->termios_rwsem);
  return retval;
}

// The driver reports only the state of its transmitter, so software that waits for the end of
// output also needs the bytes still queued here. Called from uart_ioctl with mutex_ held, which
// keeps the port attached.
int uart_get_lsr_info(tty_struct *tty, uart_state *state, unsigned int __user *value) {
  uart_port *uport = state->uart_port;
  unsigned int result = uport->ops->tx_empty(uport);
  // Bytes still to go out count as not empty, unless output is stopped.
  if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !tty->stopped && !uport->hw_stopped))
    result &= ~TIOCSER_TEMT;
  if (copy_to_user(value, &result, sizeof(result)))
    return -EFAULT;
  return 0;
}

// Probes the port again for an administrator. The line is shut down and its resources released
// before config_port, and started afterwards with whatever type was found.
int uart_do_autoconfig(tty_struct *tty, uart_state *state) {
  tty_port *port = &state->port;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  down_write(&tty->termios_rwsem);
  int ret;
  // Interruptible, so a signal ends the wait; termios_rwsem has to be dropped on this path as
  // well.
  if (mutex_lock_interruptible(&port->mutex_)) {
    up_write(&tty->termios_rwsem);
    return -ERESTARTSYS;
  }
  uart_port *uport = state->uart_port;
  if (!uport) {
    ret = -EIO;
  } else if (tty->count != 1) {
    ret = -EBUSY;
  } else {
    uart_shutdown(tty, state);
    if (uport->type != 0 && uport->ops->release_port)
      uport->ops->release_port(uport);
    // The type is always probed, the interrupt only if the port's flags ask for it.
    int flags = UART_CONFIG_TYPE;
    if (uport->flags & UPF_AUTO_IRQ)
      flags |= UART_CONFIG_IRQ;
    uport->ops->config_port(uport, flags);
    ret = uart_startup(tty, state, 1);
    if (ret == 0)
      tty_port_set_initialized(port, true);
    if (ret > 0)
      ret = 0;
  }
  mutex_unlock(&port->mutex_);
  up_write(&tty->termios_rwsem);
  return ret;
}

// The hook is optional, and a driver without it is simply left alone. The caller holds the port
// lock.
void uart_enable_ms(uart_port *uport) {
  if (uport->ops->enable_ms)
    uport->ops->enable_ms(uport);
}

// Sleeps until a requested modem line's counter moves.
int uart_wait_modem_status(uart_state *state, unsigned long arg) {
  tty_port *port = &state->port;
  // A reference and not mutex_ keeps the port here, since the sleep may last indefinitely and
  // would block every other user of the mutex.
  uart_port *uport = uart_port_ref(state);
  if (!uport)
    return -EIO;
  uart_icount cprev, cnow;
  {
    uart_port_lock lock(uport);
    // The starting counters are read and the interrupts enabled under one hold of the lock, so a
    // change cannot slip in between the two.
    cprev = uport->icount;
    uart_enable_ms(uport);
  }
  DEFINE_WAIT_FUNC(wait, default_wake_function);
  add_wait_queue(&port->delta_msr_wait, &wait);
  int ret;
  for (;;) {
    {
      uart_port_lock lock(uport);
      cnow = uport->icount;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    // Counters are compared for inequality and not for order, so a wrap to 0 still counts as a
    // change. With arg set to TIOCM_CTS, a move of cts from 7 to 8 ends the wait while a change in
    // dsr does not.
    if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
        ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
      ret = 0;
      break;
    }
    schedule();
    // Looked at after the sleep and before the next comparison, so a pending signal wins over a
    // change that arrived with it.
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    // Each round compares with the snapshot of the round before, not with the one taken on entry.
    cprev = cnow;
  }
  // The loop leaves by break with the task possibly still marked as sleeping, so it is set running
  // before anything else is done.
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&port->delta_msr_wait, &wait);
  uart_port_deref(uport);
  return ret;
}

// Copies the settings under the port lock and hands them out after it is released, because
// copy_to_user may sleep and the lock does not allow that.
int uart_get_rs485_config(uart_port *port, serial_rs485 __user *rs485) {
  serial_rs485 aux;
  {
    uart_port_lock lock(port);
    aux = port->rs485;
  }
  if (copy_to_user(rs485, &aux, sizeof(aux)))
    return -EFAULT;
  return 0;
}

// The request is read before the port lock is taken, and the driver's hook runs under it, so the
// hook must not sleep. On success the caller gets back port->rs485, the settings the port now
// holds, and not an echo of the request.
int uart_set_rs485_config(uart_port *port, serial_rs485 __user *rs485_user) {
  if (!port->rs485_config)
    return -ENOIOCTLCMD;
  serial_rs485 rs485;
  if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
    return -EFAULT;
  int ret;
  {
    uart_port_lock lock(port);
    ret = port->rs485_config(port, &rs485);
  }
  if (ret)
    return ret;
  if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
    return -EFAULT;
  return 0;
}

}  // namespace

// Sorts the commands by the locks they need. The first group takes its own locks, the modem wait
// must sleep without mutex_, and the rest run with mutex_ held. An unknown command gives
// -ENOIOCTLCMD unless the driver's hook handles it.
int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  void __user *uarg = reinterpret_cast<void __user *>(arg);
  int ret = -ENOIOCTLCMD;

  switch (cmd) {
    // Handled before the TTY_IO_ERROR test, because these are the commands with which an
    // administrator sets up a line whose start-up failed.
    case TIOCGSERIAL: return uart_get_info_user(port, static_cast<serial_struct __user *>(uarg));
    case TIOCSSERIAL: return uart_set_info_user(tty, state, static_cast<serial_struct __user *>(uarg));
    case TIOCSERCONFIG: return uart_do_autoconfig(tty, state);
    case TIOCSERGWILD:
    case TIOCSERSWILD: return 0;
  }
  if (test_bit(TTY_IO_ERROR, &tty->flags))
    return -EIO;
  if (cmd == TIOCMIWAIT)
    return uart_wait_modem_status(state, arg);

  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  // Tested again under mutex_, since the port may have been detached or the line shut down since
  // the first test.
  if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
    return -EIO;
  switch (cmd) {
    case TIOCSERGETLSR: return uart_get_lsr_info(tty, state, static_cast<unsigned int __user *>(uarg));
    case TIOCGRS485: return uart_get_rs485_config(uport, static_cast<serial_rs485 __user *>(uarg));
    case TIOCSRS485: return uart_set_rs485_config(uport, static_cast<serial_rs485 __user *>(uarg));
  }
  if (uport->ops->ioctl)
    ret = uport->ops->ioctl(uport, cmd, arg);
  return ret;
}

// ---- Sysfs attributes of a line ------------------------------------------------------

namespace {

// The result is ignored on purpose: for a detached port the structure is all zeros, so the files
// then show 0 and not an error. The device's driver data is the uart_state passed at registration
// in uart_add_one_port.
serial_struct attr_info(device *dev) {
  serial_struct tmp;
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  (void)uart_get_info(&state->port, &tmp);
  return tmp;
}

// Makes one show function and one read-only attribute for each use; field names the file, and expr
// is evaluated with the description in tmp. Mode 0440 keeps the values from users outside the
// file's owner and group.
#define SERIAL_ATTR(field, fmt, expr)                                                        \
  ssize_t field##_show(device *dev, device_attribute *, char *buf) {                         \
    serial_struct tmp = attr_info(dev);                                                      \
    return snprintf(buf, PAGE_SIZE, fmt, expr);                                              \
  }                                                                                          \
  device_attribute dev_attr_##field = {.attr = {.name = #field, .mode = 0440}, .show = field##_show, .store = nullptr};

// The values keep the ioctl's units: the delays are in hundredths of a second, and uartclk is
// rebuilt from the base rate, so a clock that is no multiple of 16 is shown rounded down.
SERIAL_ATTR(type, "%d\n", tmp.type)
SERIAL_ATTR(line, "%d\n", tmp.line)
SERIAL_ATTR(port, "0x%lX\n", static_cast<unsigned long>(tmp.port))
SERIAL_ATTR(irq, "%d\n", tmp.irq)
SERIAL_ATTR(flags, "0x%X\n", static_cast<unsigned int>(tmp.flags))
SERIAL_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size)
SERIAL_ATTR(uartclk, "%d\n", tmp.baud_base * 16)
SERIAL_ATTR(close_delay, "%d\n", int(tmp.close_delay))
SERIAL_ATTR(closing_wait, "%d\n", int(tmp.closing_wait))
SERIAL_ATTR(custom_divisor, "%d\n", tmp.custom_divisor)
SERIAL_ATTR(io_type, "%d\n", int(tmp.io_type))
SERIAL_ATTR(iomem_base, "0x%lX\n", static_cast<unsigned long>(tmp.iomem_base))
SERIAL_ATTR(iomem_reg_shift, "%d\n", int(tmp.iomem_reg_shift))
#undef SERIAL_ATTR

attribute *tty_dev_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_line.attr,        &dev_attr_port.attr,
    &dev_attr_irq.attr,            &dev_attr_flags.attr,       &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,        &dev_attr_close_delay.attr, &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,     &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};

// Shared by all lines; uart_add_one_port puts it first in each port's list of groups.
const attribute_group tty_dev_attr_group = {.attrs = tty_dev_attrs};

// Logs where the port is and what it is, for example "ttyS0 at I/O 0x3f8 (irq = 4, base_baud =
// 115200) is a 16550A", after the parent device's name if there is one.
void uart_report_port(uart_driver *, uart_port *port) {
  char address[64];
  switch (port->iotype) {
    case UPIO_PORT: snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase); break;
    case UPIO_HUB6: snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6); break;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
      snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
      break;
    default: strlcpy(address, "*unknown*", sizeof(address)); break;
  }
  const char *type = port->ops->type ? port->ops->type(port) : nullptr;
  if (!type)
    type = "unknown";
  pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
          port->dev ? ": " : "", port->name, address, port->irq, port->uartclk / 16, type);
}

// Probes the port if it asks for that, announces it, and leaves it powered only if it is the
// console. Runs from uart_add_one_port with mutex_ held.
void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port) {
  // No address of any kind means there is no hardware behind the line yet; it stays attached and
  // can be given an address later through TIOCSSERIAL.
  if (!port->iobase && !port->mapbase && !port->membase)
    return;
  int flags = 0;
  if (port->flags & UPF_AUTO_IRQ)
    flags |= UART_CONFIG_IRQ;
  if (port->flags & UPF_BOOT_AUTOCONF) {
    if (!(port->flags & UPF_FIXED_TYPE)) {
      // Cleared first, so if the probe finds nothing the port stays of type 0 and the block below
      // is skipped.
      port->type = 0;
      flags |= UART_CONFIG_TYPE;
    }
    port->ops->config_port(port, flags);
  }
  if (port->type != 0) {
    uart_report_port(drv, port);
    // Power comes before set_mctrl, which touches the registers.
    uart_change_pm(state, UART_PM_STATE_ON);
    {
      // Only a DTR that console set-up raised stays asserted.
      uart_port_lock lock(port);
      port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
    }
    // A console that could not be registered before its port existed gets its chance here; one
    // already enabled is not registered twice.
    if (port->cons && !(port->cons->flags & console_flag_enabled))
      register_console(port->cons);
    if (!uart_console(port))
      uart_change_pm(state, UART_PM_STATE_OFF);
  }
}

}  // namespace

// ---- Adding and removing ports -----------------------------------------------------------

int uart_add_one_port(uart_driver *drv, uart_port *uport) {
  // Both mutexes and the allocations below may sleep, which interrupt context forbids.
  BUG_ON(in_interrupt());
  if (uport->line >= unsigned(drv->nr))
    return -EINVAL;

  uart_state *state = drv->state + uport->line;
  tty_port *port = &state->port;
  int ret = 0;

  mutex_guard registry(&port_mutex);
  mutex_guard line(&port->mutex_);
  // One line holds one port, so a second add for the same line is refused until the first port is
  // removed.
  if (state->uart_port)
    return -EINVAL;

  // This first reference belongs to the attachment itself and is dropped in uart_remove_one_port.
  atomic_set(&state->refcount, 1);
  state->uart_port = uport;
  uport->state = state;
  state->pm_state = UART_PM_STATE_UNDEFINED;
  uport->cons = drv->cons;
  uport->minor = unsigned(drv->tty_driver->minor_start) + uport->line;
  uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + int(uport->line));
  if (!uport->name)
    return -ENOMEM;

  tty_port_link_device(port, drv->tty_driver, uport->line);
  uart_configure_port(drv, state, uport);

  port->console = uart_console(uport) ? 1 : 0;

  // The common group plus the null that ends the list, and one more if the driver brings its own
  // group. kcalloc zeroes the array, so the last slot is the terminator.
  int num_groups = 2;
  if (uport->attr_group)
    num_groups++;
  uport->tty_groups =
      static_cast<const attribute_group **>(kcalloc(unsigned(num_groups), sizeof(*uport->tty_groups), GFP_KERNEL));
  if (!uport->tty_groups)
    return -ENOMEM;
  uport->tty_groups[0] = &tty_dev_attr_group;
  if (uport->attr_group)
    uport->tty_groups[1] = uport->attr_group;

  device *tty_dev =
      tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, state, uport->tty_groups);
  // A line can wake the system; user space decides whether it should.
  if (!IS_ERR(tty_dev))
    device_set_wakeup_capable(tty_dev, true);
  else
    dev_err(uport->dev, "Cannot register tty device on line %d\n", uport->line);
  uport->flags &= ~UPF_DEAD;
  return ret;
}

int uart_remove_one_port(uart_driver *drv, uart_port *uport) {
  uart_state *state = drv->state + uport->line;
  tty_port *port = &state->port;
  BUG_ON(in_interrupt());

  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex_);
  uart_port *uart_port = state->uart_port;
  if (uart_port != uport)
    dev_alert(uport->dev, "Removing wrong port: %p != %p\n", static_cast<void *>(uart_port),
              static_cast<void *>(uport));
  if (!uart_port) {
    mutex_unlock(&port->mutex_);
    mutex_unlock(&port_mutex);
    return -EINVAL;
  }
  // Set under mutex_ before the mutex is dropped, so that code which takes the mutex later can see
  // the port is on its way out.
  uport->flags |= UPF_DEAD;
  mutex_unlock(&port->mutex_);

  tty_unregister_device(drv->tty_driver, uport->line);
  // Takes a reference, so the tty stays valid through the hangup; tty_kref_put returns it.
  tty_struct *tty = tty_port_tty_get(port);
  if (tty) {
    tty_vhangup(tty);
    // Files opened through the console survive a hangup and keep the line
    // up: shut it down while the registers are still mapped, so that their
    // writes fail with EIO instead of reaching a port that is gone.
    mutex_lock(&port->mutex_);
    if (tty_port_initialized(port))
      uart_shutdown(tty, state);
    mutex_unlock(&port->mutex_);
    tty_kref_put(tty);
  }
  if (uart_console(uport))
    unregister_console(uport->cons);

  if (uport->type && uport->ops->release_port)
    uport->ops->release_port(uport);
  // Freed only after the device is unregistered, since its attributes were registered from this
  // list.
  kfree(uport->tty_groups);
  uport->tty_groups = nullptr;
  kfree(uport->name);
  uport->name = nullptr;
  uport->type = 0;

  mutex_lock(&port->mutex_);
  // Drops the reference taken when the port was added. If someone else still holds one, the count
  // goes from 2 to 1 and the wait lasts until that holder lets go; only then is the pointer to the
  // port cleared.
  WARN_ON(atomic_dec_return(&state->refcount) < 0);
  wait_event(state->remove_wait, !atomic_read(&state->refcount));
  state->uart_port = nullptr;
  mutex_unlock(&port->mutex_);
  mutex_unlock(&port_mutex);
  return 0;
}

// ---- Suspend and resume ---------------------------------------------------------------

namespace {

// Whether the line's class device may wake the system.
bool uart_line_may_wakeup(uart_driver *drv, uart_port *uport) {
  struct match_data {
    u32 devt;
  } data = {MKDEV(u32(drv->tty_driver->major), u32(drv->tty_driver->minor_start)) + uport->line};
  device *tty_dev = device_find_child(uport->dev, &data, [](device *dev, void *d) {
    return int(dev->devt == static_cast<match_data *>(d)->devt);
  });
  if (!tty_dev)
    return false;
  bool may = device_may_wakeup(tty_dev);
  put_device(tty_dev);
  return may;
}

}  // namespace

// Stops a port for system sleep and leaves it in a state uart_resume_port can undo. A port that
// may wake the system, or a console that must keep printing, is left running.
int uart_suspend_port(uart_driver *drv, uart_port *uport) {
  uart_state *state = drv->state + uport->line;
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);

  if (uart_line_may_wakeup(drv, uport)) {
    // irq_wake is set only if the call succeeded, so that resume disables exactly what was enabled
    // here.
    if (enable_irq_wake(uport->irq) == 0)
      uport->irq_wake = 1;
    return 0;
  }

  if (!console_suspend_enabled && uart_console(uport))
    return 0;

  uport->suspended = 1;
  if (tty_port_initialized(port)) {
    const uart_ops *ops = uport->ops;
    // Tells resume that the line was in use and has to be started again, since the initialized
    // flag is cleared next.
    set_bit(TTY_PORT_SUSPENDED, &port->iflags);
    tty_port_set_initialized(port, false);
    {
      uart_port_lock lock(uport);
      ops->stop_tx(uport);
      ops->set_mctrl(uport, 0);
      ops->stop_rx(uport);
    }
    int tries;
    // Gives the transmitter up to three sleeps of 10 ms, 30 ms in all, to send what it holds. A
    // failure is only logged and does not stop the suspend.
    for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
      msleep(10);
    if (!tries)
      dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
    ops->shutdown(uport);
  }
  // The console is stopped before the power goes, so that no message is written to a port without
  // power.
  if (uart_console(uport))
    console_stop(uport->cons);
  uart_change_pm(state, UART_PM_STATE_OFF);
  return 0;
}

// Undoes uart_suspend_port: first the wake-up case, then the console's settings, then a line that
// was in use.
int uart_resume_port(uart_driver *drv, uart_port *uport) {
  uart_state *state = drv->state + uport->line;
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);

  if (!uport->suspended && uart_line_may_wakeup(drv, uport)) {
    if (uport->irq_wake) {
      disable_irq_wake(uport->irq);
      uport->irq_wake = 0;
    }
    return 0;
  }
  uport->suspended = 0;

  if (uart_console(uport)) {
    ktermios termios{};
    // The console needs its speed back before it prints. Its own cflag is preferred; if that is 0,
    // the settings of the open tty are used.
    termios.c_cflag = u32(uport->cons->cflag);
    if (port->tty && termios.c_cflag == 0)
      termios = port->tty->termios;
    if (console_suspend_enabled)
      uart_change_pm(state, UART_PM_STATE_ON);
    uport->ops->set_termios(uport, &termios, nullptr);
    if (console_suspend_enabled)
      console_start(uport->cons);
  }

  if (test_bit(TTY_PORT_SUSPENDED, &port->iflags)) {
    const uart_ops *ops = uport->ops;
    uart_change_pm(state, UART_PM_STATE_ON);
    {
      uart_port_lock lock(uport);
      // The modem lines stay low until start-up and the speed change are done, so the other side
      // does not send too early.
      ops->set_mctrl(uport, 0);
    }
    if (console_suspend_enabled || !uart_console(uport)) {
      tty_struct *tty = port->tty;
      int ret = ops->startup(uport);
      if (ret == 0) {
        if (tty)
          uart_change_speed(tty, state, nullptr);
        {
          uart_port_lock lock(uport);
          // Suspend passed 0 straight to the driver and left uport->mctrl alone, so it still holds
          // the lines to restore. start_tx then resumes output that was queued before the sleep.
          ops->set_mctrl(uport, uport->mctrl);
          ops->start_tx(uport);
        }
        tty_port_set_initialized(port, true);
      } else {
        // The hardware did not come back, so the line is shut down and not left half started.
        uart_shutdown(tty, state);
      }
    }
    clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
  }
  return 0;
}

}  // namespace zavik

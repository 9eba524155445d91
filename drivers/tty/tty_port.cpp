// Terminal ports: the part of a line that outlives opens. It holds the flip
// buffers, the tty that uses the line, and the standard open and close
// protocol of a serial-like line (bring-up, carrier wait, modem lines,
// drain and shutdown).
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/string.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>

#include "tty_internal.h"

namespace zavik {

int tty_port_default_receive_buf(tty_port *port, const unsigned char *p, const unsigned char *f, size_t count) {
  tty_struct *tty = read_once_ptr(port->itty);
  if (!tty)
    return 0;
  tty_ldisc *disc = tty_ldisc_ref(tty);
  if (!disc)
    return 0;
  int ret = tty_ldisc_receive_buf(disc, p, reinterpret_cast<char *>(const_cast<unsigned char *>(f)),
                                  static_cast<int>(count));
  tty_ldisc_deref(disc);
  return ret;
}

void tty_port_default_wakeup(tty_port *port) {
  tty_struct *tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}

const tty_port_client_operations default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(tty_port *port) {
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex_);
  mutex_init(&port->buf_mutex);
  port->close_delay = (50 * HZ) / 100;
  port->closing_wait = (3000 * HZ) / 100;
  port->client_ops = &default_client_ops;
  kref_init(&port->kref);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index) {
  if (WARN_ON(index >= driver->num))
    return;
  driver->ports[index] = port;
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent) {
  return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp) {
  tty_port_link_device(port, driver, index);
  return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent) {
  return tty_port_register_device_attr_serdev(port, driver, index, parent, nullptr, nullptr);
}

device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                             void *drvdata, const attribute_group **attr_grp) {
  return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

void tty_port_unregister_device(tty_port *, tty_driver *driver, unsigned index) {
  tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(tty_port *port) {
  // We may sleep in get_zeroed_page()
  mutex_lock(&port->buf_mutex);
  if (port->xmit_buf == nullptr)
    port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
  mutex_unlock(&port->buf_mutex);
  if (port->xmit_buf == nullptr)
    return -ENOMEM;
  return 0;
}

void tty_port_free_xmit_buf(tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (port->xmit_buf != nullptr) {
    free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
    port->xmit_buf = nullptr;
  }
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port) {
  tty_buffer_cancel_work(port);
  tty_buffer_free_all(port);
}

namespace {

void tty_port_destructor(struct kref *kref) {
  tty_port *port = container_of(kref, tty_port, kref);
  // A line still attached would use the freed buffers.
  if (WARN_ON(port->itty))
    return;
  if (port->xmit_buf)
    free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}

}  // namespace

void tty_port_put(tty_port *port) {
  if (port)
    kref_put(&port->kref, tty_port_destructor);
}

tty_struct *tty_port_tty_get(tty_port *port) {
  irq_save_guard g;
  return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port *port, tty_struct *tty) {
  irq_save_guard g;
  tty_kref_put(port->tty);
  port->tty = tty_kref_get(tty);
}

namespace {

void tty_port_shutdown(tty_port *port, tty_struct *tty) {
  mutex_lock(&port->mutex_);
  if (port->console)
    goto out;
  if (tty_port_initialized(port)) {
    tty_port_set_initialized(port, false);
    // Drop DTR/RTS if HUPCL is set. This causes any attached modem to hang
    // up the line.
    if (tty && C_FLAG(tty, HUPCL))
      tty_port_lower_dtr_rts(port);
    if (port->ops->shutdown)
      port->ops->shutdown(port);
  }
out:
  mutex_unlock(&port->mutex_);
}

}  // namespace

void tty_port_hangup(tty_port *port) {
  tty_struct *tty;
  {
    irq_save_guard g;
    port->count = 0;
    tty = port->tty;
    if (tty)
      set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
  }
  tty_port_set_active(port, false);
  tty_port_shutdown(port, tty);
  tty_kref_put(tty);
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal) {
  tty_struct *tty = tty_port_tty_get(port);
  if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL)))
    tty_hangup(tty);
  tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port *port) { port->client_ops->write_wakeup(port); }

int tty_port_carrier_raised(tty_port *port) {
  if (port->ops->carrier_raised == nullptr)
    return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port) {
  if (port->ops->dtr_rts)
    port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port) {
  if (port->ops->dtr_rts)
    port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp) {
  int do_clocal = 0, retval;
  DEFINE_WAIT(wait);

  // If the device is in the middle of being closed or hung up, or has
  // errored, report ready: the reads and writes give the error.
  if (tty_io_error(tty)) {
    tty_port_set_active(port, true);
    return 0;
  }
  if (filp == nullptr || (filp->f_flags & O_NONBLOCK)) {
    // Indicate we are open.
    if (C_BAUD(tty))
      tty_port_raise_dtr_rts(port);
    tty_port_set_active(port, true);
    return 0;
  }

  if (C_FLAG(tty, CLOCAL))
    do_clocal = 1;

  // Block waiting until we can proceed. The port count is lowered while we
  // wait so that a close or hangup sees only the real opens.
  retval = 0;
  {
    irq_save_guard g;
    port->count--;
    port->blocked_open++;
  }

  while (1) {
    // Indicate we are open.
    if (C_BAUD(tty) && tty_port_initialized(port))
      tty_port_raise_dtr_rts(port);

    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    // Check for a hangup or uninitialised port.
    if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
      if (port->flags & ASYNC_HUP_NOTIFY)
        retval = -EAGAIN;
      else
        retval = -ERESTARTSYS;
      break;
    }
    // Probe the carrier. For devices with no carrier detect
    // tty_port_carrier_raised will always return true.
    if (do_clocal || tty_port_carrier_raised(port))
      break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);

  // Update counts. A parallel hangup will have set count to zero and we
  // must not mess that up further.
  {
    irq_save_guard g;
    if (!tty_hung_up_p(filp))
      port->count++;
    port->blocked_open--;
  }
  if (retval == 0)
    tty_port_set_active(port, true);
  return retval;
}

namespace {

void tty_port_drain_delay(tty_port *port, tty_struct *tty) {
  u32 bps = tty_get_baud_rate(tty);
  long timeout;
  if (bps > 1200) {
    timeout = (HZ * 10 * port->drain_delay) / static_cast<long>(bps);
    timeout = max<long>(timeout, HZ / 10);
  } else {
    timeout = 2 * HZ;
  }
  (void)schedule_timeout_interruptible(timeout);
}

}  // namespace

int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp) {
  if (tty_hung_up_p(filp))
    return 0;

  {
    irq_save_guard g;
    if (tty->count == 1 && port->count != 1) {
      tty_warn(tty, "%s: tty->count = 1 port count = %d\n", "tty_port_close_start", port->count);
      port->count = 1;
    }
    if (--port->count < 0) {
      tty_warn(tty, "%s: bad port count (%d)\n", "tty_port_close_start", port->count);
      port->count = 0;
    }
    if (port->count)
      return 0;
  }

  tty->closing = 1;

  if (tty_port_initialized(port)) {
    // Don't block on a stalled port, just pull the chain.
    if (tty->flow_stopped)
      tty_driver_flush_buffer(tty);
    if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
      tty_wait_until_sent(tty, port->closing_wait);
    if (port->drain_delay)
      tty_port_drain_delay(port, tty);
  }
  // Flush the ldisc buffering.
  tty_ldisc_flush(tty);

  // Report to caller this is the last port reference.
  return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty) {
  tty_ldisc_flush(tty);
  tty->closing = 0;

  if (port->blocked_open) {
    if (port->close_delay)
      msleep_interruptible(jiffies_to_msecs(port->close_delay));
    wake_up_interruptible(&port->open_wait);
  }
  tty_port_set_active(port, false);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *filp) {
  if (tty_port_close_start(port, tty, filp) == 0)
    return;
  tty_port_shutdown(port, tty);
  if (!port->console)
    set_bit(TTY_IO_ERROR, &tty->flags);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty) {
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_open(tty_port *port, tty_struct *tty, file *filp) {
  {
    irq_save_guard g;
    ++port->count;
  }
  tty_port_tty_set(port, tty);

  // Do the device-specific open only if the hardware isn't already
  // initialized. Serialize open and shutdown using the port mutex.
  mutex_lock(&port->mutex_);
  if (!tty_port_initialized(port)) {
    clear_bit(TTY_IO_ERROR, &tty->flags);
    if (port->ops->activate) {
      int retval = port->ops->activate(port, tty);
      if (retval) {
        mutex_unlock(&port->mutex_);
        return retval;
      }
    }
    tty_port_set_initialized(port, true);
  }
  mutex_unlock(&port->mutex_);
  return tty_port_block_til_ready(port, tty, filp);
}

}  // namespace zavik

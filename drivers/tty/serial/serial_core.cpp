// The serial core: turns a uart_driver into a tty driver whose lines are its
// ports, with one behaviour for every port driver: open and close, the
// transmit ring, flow control, settings, modem lines and line counters.
#include <zavik/capability.h>
#include <zavik/bug.h>
#include <zavik/interrupt.h>
#include <zavik/string.h>
#include <zavik/console.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/serial_core.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>

#include "serial_internal.h"

namespace zavik {

namespace {

// The line's state from its tty (set by install).
uart_state *tty_state(tty_struct *tty) { return static_cast<uart_state *>(tty->driver_data); }

}  // namespace

// Takes a reference on the line's port, or returns null once the count is zero. The state array is
// zeroed at registration, so a line with no port attached starts out that way and the operations
// below back out. Pair each success with one uart_port_deref.
uart_port *uart_port_ref(uart_state *state) {
  if (atomic_add_unless(&state->refcount, 1, 0))
    return state->uart_port;
  return nullptr;
}

// The last user wakes remove_wait, so that code sleeping there can see the count reach zero.
void uart_port_deref(uart_port *uport) {
  if (atomic_dec_and_test(&uport->state->refcount))
    wake_up(&uport->state->remove_wait);
}

// Clear is applied before set, so a bit given in both ends up set. The lock keeps two callers from
// losing each other's bits, and the driver is called just when the value really changes.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear) {
  uart_port_lock lock(port);
  unsigned int old = port->mctrl;
  port->mctrl = (old & ~clear) | set;
  if (old != port->mctrl)
    port->ops->set_mctrl(port, port->mctrl);
}

// In RS485 mode RTS steers the line driver, so it has to rest at the level that
// SER_RS485_RTS_AFTER_SEND names. With the flag clear, raising sets DTR but pulls RTS low; with
// the flag set, dropping clears DTR and leaves RTS alone. Outside RS485 both lines move together.
void uart_port_dtr_rts(uart_port *uport, int raise) {
  bool rs485_on = uport->rs485_config && (uport->rs485.flags & SER_RS485_ENABLED);
  bool RTS_after_send = uport->rs485.flags & SER_RS485_RTS_AFTER_SEND;
  if (raise) {
    if (rs485_on && !RTS_after_send) {
      uart_set_mctrl(uport, TIOCM_DTR);
      uart_clear_mctrl(uport, TIOCM_RTS);
    } else {
      uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    }
  } else {
    unsigned int clear = TIOCM_DTR;
    clear |= (!rs485_on || !RTS_after_send) ? TIOCM_RTS : 0;
    uart_clear_mctrl(uport, clear);
  }
}

// The driver hears of real changes, not repeats, and gets both the new and the old state. The new
// state is recorded even when there is no port or no pm method.
void uart_change_pm(uart_state *state, int pm_state) {
  uart_port *port = state->uart_port;
  if (state->pm_state != pm_state) {
    if (port && port->ops->pm)
      port->ops->pm(port, unsigned(pm_state), unsigned(state->pm_state));
    state->pm_state = pm_state;
  }
}

namespace {

// The caller holds the port lock. Output can be held back for two separate reasons, a stopped tty
// and a missing CTS, and either one is enough to keep the transmitter off.
void __uart_start(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = state->uart_port;
  if (port && !tty->stopped && !port->hw_stopped)
    port->ops->start_tx(port);
}

void uart_start(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  {
    uart_port_lock lock(port);
    __uart_start(tty);
  }
  uart_port_deref(port);
}

// Returns 0 when the hardware is running, a negative errno on failure, and 1 when the open may go
// ahead although the hardware is not running: for a port of unknown type, or for an administrator
// after a failure.
int uart_port_startup(tty_struct *tty, uart_state *state, int init_hw) {
  uart_port *uport = state->uart_port;
  if (uport->type == 0)
    return 1;

  // Power comes first, as the driver's startup below has to reach the hardware.
  uart_change_pm(state, UART_PM_STATE_ON);

  // The page may remain from an earlier open, because uart_tty_port_shutdown does not free it;
  // uart_shutdown does.
  if (!state->xmit.buf) {
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
      return -ENOMEM;
    state->xmit.buf = reinterpret_cast<char *>(page);
    uart_circ_clear(&state->xmit);
  }

  int retval = uport->ops->startup(uport);
  if (retval == 0) {
    // A nonzero cflag means that settings were left for the console line. They replace the tty's
    // own and are then cleared, so a later startup keeps the tty's termios unless a cflag has been
    // stored again.
    if (uart_console(uport) && uport->cons->cflag) {
      tty->termios.c_cflag = u32(uport->cons->cflag);
      tty->termios.c_ispeed = uport->cons->speed;
      tty->termios.c_ospeed = uport->cons->speed;
      uport->cons->cflag = 0;
      uport->cons->speed = 0;
    }
    // There are no previous settings to pass, so a driver that hands this null to
    // uart_get_baud_rate gets an unsupported rate moved to the nearest limit.
    uart_change_speed(tty, state, nullptr);
    // With a rate of B0 the modem lines stay down, since B0 means hang up.
    if (init_hw && C_BAUD(tty))
      uart_port_dtr_rts(uport, 1);
  }
  // An administrator may open a misconfigured port to fix it.
  if (retval && capable(CAP_SYS_ADMIN))
    return 1;
  return retval;
}

}  // namespace

// Does nothing on a line that is already initialized. Even the positive result sets TTY_IO_ERROR,
// which makes uart_tiocmget and uart_tiocmset answer -EIO on a port opened without working
// hardware.
int uart_startup(tty_struct *tty, uart_state *state, int init_hw) {
  tty_port *port = &state->port;
  if (tty_port_initialized(port))
    return 0;
  int retval = uart_port_startup(tty, state, init_hw);
  if (retval)
    set_bit(TTY_IO_ERROR, &tty->flags);
  return retval;
}

namespace {

// The common end of a line's shutdown: the hardware goes down.
void uart_port_shutdown(tty_port *port) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port *uport = state->uart_port;
  // Tasks waiting for a modem line change are woken, as the line is about to stop reporting any.
  wake_up_interruptible(&port->delta_msr_wait);
  uport->ops->shutdown(uport);
  // After the driver's shutdown, this waits for a handler still running on another CPU, so none is
  // left inside the line when the caller goes on.
  if (uport->irq)
    synchronize_irq(uport->irq);
}

}  // namespace

// Takes the line down and frees its ring. The tty may be null, in which case DTR and RTS are
// dropped without asking HUPCL.
void uart_shutdown(tty_struct *tty, uart_state *state) {
  uart_port *uport = state->uart_port;
  tty_port *port = &state->port;

  if (tty)
    set_bit(TTY_IO_ERROR, &tty->flags);

  // Testing and clearing the flag makes the hardware part run once; a repeated call goes straight
  // on to the buffer.
  if (tty_port_initialized(port)) {
    tty_port_set_initialized(port, false);
    if (uport && uart_console(uport) && tty)
      uport->cons->cflag = int(tty->termios.c_cflag);
    if (!tty || C_FLAG(tty, HUPCL))
      uart_port_dtr_rts(uport, 0);
    uart_port_shutdown(port);
  }
  clear_bit(TTY_PORT_SUSPENDED, &port->iflags);

  // The pointer is taken out of the state before the page is freed, so a later uart_write or
  // uart_put_char finds no buffer and queues nothing.
  char *xmit_buf = nullptr;
  uport = uart_port_ref(state);
  {
    irq_save_guard guard;
    xmit_buf = state->xmit.buf;
    state->xmit.buf = nullptr;
  }
  if (uport)
    uart_port_deref(uport);
  if (xmit_buf)
    free_page(reinterpret_cast<unsigned long>(xmit_buf));
}

// ---- Rates, divisors and time-outs ----------------------------------------------

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud) {
  unsigned int bits;
  // Bits per character on the wire, counting the start bit and one stop bit: CS8 is 1 + 8 + 1 =
  // 10. A second stop bit and parity add one each, so 8 data bits with both make 12.
  switch (cflag & CSIZE) {
    case CS5: bits = 7; break;
    case CS6: bits = 8; break;
    case CS7: bits = 9; break;
    default: bits = 10; break;
  }
  if (cflag & CSTOPB)
    bits++;
  if (cflag & PARENB)
    bits++;
  // From here on the count covers a full FIFO: 16 characters of 10 bits are 160 bits. The baud
  // rate divides this below and must not be zero.
  bits = bits * port->fifosize;
  port->timeout = (HZ * bits) / baud + 2;
}

// Finds a rate within min and max and writes any replacement back to termios, so user space sees
// what was chosen. The first pass tries the requested rate, the second tries what the first one
// put in its place: the old rate if old was given, otherwise a value just inside the nearer limit.
// Returns 0, with a warning, if the second pass fails too.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old, unsigned int min,
                                unsigned int max) {
  unsigned int altbaud;
  switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI: altbaud = 57600; break;
    case UPF_SPD_VHI: altbaud = 115200; break;
    case UPF_SPD_SHI: altbaud = 230400; break;
    case UPF_SPD_WARP: altbaud = 460800; break;
    default: altbaud = 38400; break;
  }
  bool hung_up = false;
  for (int try_ = 0; try_ < 2; try_++) {
    unsigned int baud = tty_termios_baud_rate(termios);
    // The UPF_SPD flags let a request for 38400 stand for a higher rate, 115200 for UPF_SPD_VHI.
    // This holds for the first pass, so a fallback to 38400 is taken literally.
    if (try_ == 0 && baud == 38400)
      baud = altbaud;
    // B0 asks for a hangup, but the hardware still needs a rate, so 9600 is used and termios keeps
    // B0. hung_up stops the code below from writing a real rate over it.
    if (baud == 0) {
      hung_up = true;
      baud = 9600;
    }
    if (baud >= min && baud <= max)
      return baud;

    termios->c_cflag &= ~CBAUD;
    // With limits 1200 and 115200, a request for 230400 and an old rate of 9600, termios gets 9600
    // here and the second pass returns it. Clearing old makes sure that this fallback is used
    // once.
    if (old) {
      baud = tty_termios_baud_rate(old);
      if (!hung_up)
        tty_termios_encode_baud_rate(termios, baud, baud);
      old = nullptr;
      continue;
    }
    // Without an old rate the same request becomes max - 1, which is 115199; a request of 300
    // would become 1201.
    if (!hung_up) {
      if (baud <= min)
        tty_termios_encode_baud_rate(termios, min + 1, min + 1);
      else
        tty_termios_encode_baud_rate(termios, max - 1, max - 1);
    }
  }
  WARN_ON(1);
  return 0;
}

// Rounds to the nearest divisor by adding half of 16 * baud first. With a clock of 1843200, 9600
// baud gives 1920000 / 153600 = 12, and 70000 baud gives 2403200 / 1120000 = 2, where plain
// division would give 1. The baud rate must not be zero.
unsigned int uart_get_divisor(uart_port *port, unsigned int baud) {
  // With UPF_SPD_CUST, 38400 is a code for the port's own divisor, so the clock is not consulted.
  if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
    return port->custom_divisor;
  return (port->uartclk + (8 * baud)) / (16 * baud);
}

// Passes the tty's settings to the driver, then brings the core's flow control state in line with
// them. The driver is called before the port lock is taken here, so the lock must not be held on
// entry.
void uart_change_speed(tty_struct *tty, uart_state *state, ktermios *old_termios) {
  uart_port *uport = state->uart_port;
  if (!tty || uport->type == 0)
    return;
  ktermios *termios = &tty->termios;
  uport->ops->set_termios(uport, termios, old_termios);

  uart_port_lock lock(uport);
  if (termios->c_cflag & CRTSCTS)
    uport->status |= UPSTAT_CTS_ENABLE;
  else
    uport->status &= ~UPSTAT_CTS_ENABLE;
  // CLOCAL means that carrier is ignored. With the bit off, uart_handle_dcd_change hangs up the
  // tty when carrier drops.
  if (termios->c_cflag & CLOCAL)
    uport->status &= ~UPSTAT_DCD_ENABLE;
  else
    uport->status |= UPSTAT_DCD_ENABLE;

  int old_hw_stopped = uport->hw_stopped;
  // The new settings may switch CTS control on or off, so the stop is worked out afresh from the
  // line itself. Waiting for the next CTS change could leave output stuck if CTS control has just
  // been turned off.
  uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
  if (uport->hw_stopped) {
    if (!old_hw_stopped)
      uport->ops->stop_tx(uport);
  } else if (old_hw_stopped) {
    // Output held back for CTS may run again, unless the tty itself is stopped.
    __uart_start(tty);
  }
}

// ---- Terminal operations ----------------------------------------------------------

namespace {

// Queues one character and returns 1, or returns 0 if the ring is full or absent. The transmitter
// is not started here; uart_flush_chars does that.
int uart_put_char(tty_struct *tty, unsigned char c) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return 0;
  int ret = 0;
  {
    uart_port_lock lock(port);
    circ_buf *circ = &state->xmit;
    if (circ->buf && uart_circ_chars_free(circ) != 0) {
      circ->buf[circ->head] = char(c);
      circ->head = (circ->head + 1) & int(UART_XMIT_SIZE - 1);
      ret = 1;
    }
  }
  uart_port_deref(port);
  return ret;
}

void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

// Copies as much as fits and returns that number, which may be less than count or zero, so the
// caller has to offer the rest again. The driver empties the ring later, after __uart_start.
int uart_write(tty_struct *tty, const unsigned char *buf, int count) {
  uart_state *state = tty_state(tty);
  if (!state) {
    WARN_ON(1);
    return -EL3HLT;
  }
  uart_port *port = uart_port_ref(state);
  if (!port)
    return 0;
  int ret = 0;
  {
    uart_port_lock lock(port);
    circ_buf *circ = &state->xmit;
    if (circ->buf) {
      // Up to the end of the page, then from its start.
      while (true) {
        // In a ring of 4096 with head at 4090 and ample room, 20 bytes go in as 6 up to the end
        // and 14 from the start, leaving head at 14. The next round finds count at 0 and stops.
        int c = int(UART_XMIT_SIZE) - circ->head;
        int space = uart_circ_chars_free(circ);
        if (space < c)
          c = space;
        if (count < c)
          c = count;
        if (c <= 0)
          break;
        memcpy(circ->buf + circ->head, buf, size_t(c));
        circ->head = (circ->head + c) & int(UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
      }
      // Started under the same lock as the copy, so the driver sees the new head together with the
      // data before it.
      __uart_start(tty);
    }
  }
  uart_port_deref(port);
  return ret;
}

// The result is a snapshot: other writers or the transmitter can change the room as soon as
// interrupts are back on. It is computed even when no port is attached, as the ring belongs to the
// state.
int uart_write_room(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  int ret;
  {
    irq_save_guard guard;
    ret = uart_circ_chars_free(&state->xmit);
  }
  if (port)
    uart_port_deref(port);
  return ret;
}

// Counts what is still in the ring. Characters already handed to the hardware are not included;
// uart_wait_until_sent asks the driver about those.
int uart_chars_in_buffer(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  int ret;
  {
    irq_save_guard guard;
    ret = uart_circ_chars_pending(&state->xmit);
  }
  if (port)
    uart_port_deref(port);
  return ret;
}

// Throws away queued output. The driver's flush_buffer runs under the same lock as the clearing,
// so it can drop its own pending transfer while the ring is known to be empty.
void uart_flush_buffer(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  if (!state) {
    WARN_ON(1);
    return;
  }
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  {
    uart_port_lock lock(port);
    uart_circ_clear(&state->xmit);
    if (port->ops->flush_buffer)
      port->ops->flush_buffer(port);
  }
  uart_port_deref(port);
  // The ring has room again, so writers waiting for it are woken, after the lock has been
  // released.
  tty_port_tty_wakeup(&state->port);
}

// Sends a flow control character ahead of the ring. Without a driver method it is left in x_char
// and the transmitter is started even if the tty is stopped, because the other end must still be
// told to pause or resume. A zero cancels a pending one.
void uart_send_xchar(tty_struct *tty, char ch) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  if (port->ops->send_xchar) {
    port->ops->send_xchar(port, ch);
  } else {
    uart_port_lock lock(port);
    port->x_char = u8(ch);
    if (ch)
      port->ops->start_tx(port);
  }
  uart_port_deref(port);
}

// Asks the other end to pause, by RTS, by XOFF or by both, depending on the tty's flags.
void uart_throttle(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  u32 mask = 0;
  if (I_FLAG(tty, IXOFF))
    mask |= UPSTAT_AUTOXOFF;
  if (C_FLAG(tty, CRTSCTS))
    mask |= UPSTAT_AUTORTS;
  // Methods that the port handles by itself are left to the driver and removed from the mask; what
  // remains is done by hand below. With both enabled and just UPSTAT_AUTORTS in status, the driver
  // deals with RTS and XOFF is sent from here.
  if (port->status & mask) {
    port->ops->throttle(port);
    mask &= ~port->status;
  }
  if (mask & UPSTAT_AUTORTS)
    uart_clear_mctrl(port, TIOCM_RTS);
  if (mask & UPSTAT_AUTOXOFF)
    uart_send_xchar(tty, char(cc(tty, VSTOP)));
  uart_port_deref(port);
}

// The reverse of uart_throttle, with the same split between driver and core: RTS goes up again and
// VSTART is sent for the methods that the port does not handle itself.
void uart_unthrottle(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  u32 mask = 0;
  if (I_FLAG(tty, IXOFF))
    mask |= UPSTAT_AUTOXOFF;
  if (C_FLAG(tty, CRTSCTS))
    mask |= UPSTAT_AUTORTS;
  if (port->status & mask) {
    port->ops->unthrottle(port);
    mask &= ~port->status;
  }
  if (mask & UPSTAT_AUTORTS)
    uart_set_mctrl(port, TIOCM_RTS);
  if (mask & UPSTAT_AUTOXOFF)
    uart_send_xchar(tty, char(cc(tty, VSTART)));
  uart_port_deref(port);
}

void uart_stop(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  {
    uart_port_lock lock(port);
    port->ops->stop_tx(port);
  }
  uart_port_deref(port);
}

// Combines the outputs last requested, kept in mctrl, with the inputs read from the hardware. The
// port mutex keeps the line from being closed or reconfigured by other holders meanwhile.
int uart_tiocmget(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
    return -EIO;
  int result = int(uport->mctrl);
  uart_port_lock lock(uport);
  result |= int(uport->ops->get_mctrl(uport));
  return result;
}

int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
    return -EIO;
  uart_update_mctrl(uport, set, clear);
  return 0;
}

// A port of unknown type or a driver without break_ctl ignores the request and still reports
// success.
int uart_break_ctl(tty_struct *tty, int break_state) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (!uport)
    return -EIO;
  if (uport->type != 0 && uport->ops->break_ctl)
    uport->ops->break_ctl(uport, break_state);
  return 0;
}

int uart_get_icount(tty_struct *tty, serial_icounter_struct *icount) {
  uart_state *state = tty_state(tty);
  uart_port *uport = uart_port_ref(state);
  if (!uport)
    return -EIO;
  uart_icount cnow;
  {
    uart_port_lock lock(uport);
    // The counters are copied as a whole under the lock, so they belong to one moment, and the
    // fields are converted after it has been released.
    cnow = uport->icount;
  }
  uart_port_deref(uport);
  icount->cts = int(cnow.cts);
  icount->dsr = int(cnow.dsr);
  icount->rng = int(cnow.rng);
  icount->dcd = int(cnow.dcd);
  icount->rx = int(cnow.rx);
  icount->tx = int(cnow.tx);
  icount->frame = int(cnow.frame);
  icount->overrun = int(cnow.overrun);
  icount->parity = int(cnow.parity);
  icount->brk = int(cnow.brk);
  icount->buf_overrun = int(cnow.buf_overrun);
  return 0;
}

// Reprograms the port when something it cares about has changed, then handles the move to or from
// B0, which drops or raises the modem lines.
void uart_set_termios(tty_struct *tty, ktermios *old_termios) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (!uport)
    return;

  // Input flags matter here just as far as they affect reception of breaks and parity errors. With
  // UPF_SOFT_FLOW the port also handles XON and XOFF, so those flags and the two characters count
  // as well.
  unsigned int cflag = tty->termios.c_cflag;
  unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
  bool sw_changed = false;
  if (uport->flags & UPF_SOFT_FLOW) {
    iflag_mask |= IXANY | IXON | IXOFF;
    sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                 tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
  }
  if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
      tty->termios.c_ispeed == old_termios->c_ispeed &&
      ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
    return;

  uart_change_speed(tty, state, old_termios);
  // Read again, because the driver may have replaced the rate while applying the settings.
  cflag = tty->termios.c_cflag;

  if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
    uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
  } else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
    unsigned int mask = TIOCM_DTR;
    // RTS stays low if CRTSCTS is on and the tty is throttled; raising it would invite data that
    // the reader cannot take yet. uart_unthrottle raises it later.
    if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
      mask |= TIOCM_RTS;
    uart_set_mctrl(uport, mask);
  }
}

// If driver_data was never set there is no line to shut down, and the open count of the port at
// this index is lowered directly. Otherwise tty_port_close does the work and calls back into
// uart_port_ops.
void uart_close(tty_struct *tty, file *filp) {
  uart_state *state = tty_state(tty);
  if (!state) {
    uart_driver *drv = static_cast<uart_driver *>(tty->driver->driver_state);
    tty_port *port = &drv->state[tty->index].port;
    irq_save_guard guard;
    --port->count;
    return;
  }
  tty_port_close(tty->port, tty, filp);
}

// Ends the use of the line at once, for every opener. The steps run under the port mutex, and an
// inactive port is left as it is.
void uart_hangup(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  WARN(!uport, "hangup of detached port!\n");
  if (tty_port_active(port)) {
    // The ring is emptied first, since uart_shutdown frees its page.
    uart_flush_buffer(tty);
    uart_shutdown(tty, state);
    {
      irq_save_guard irqs;
      port->count = 0;
    }
    tty_port_set_active(port, false);
    // Detaching the tty makes the port forget it, so interrupt helpers such as
    // uart_handle_dcd_change find null in its place.
    tty_port_tty_set(port, nullptr);
    // A console port stays powered, as kernel messages still go through it.
    if (uport && !uart_console(uport))
      uart_change_pm(state, UART_PM_STATE_OFF);
    // Sleepers in open and in modem status waits are woken last, when the state they look at is
    // already final.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
  }
}

void uart_set_ldisc(tty_struct *tty) {
  uart_state *state = tty_state(tty);
  tty_port *port = &state->port;
  if (!tty_port_initialized(port))
    return;
  mutex_guard guard(&port->mutex_);
  uart_port *uport = state->uart_port;
  if (uport && uport->ops->set_ldisc)
    uport->ops->set_ldisc(uport, &tty->termios);
}

// Polls the driver until the transmitter is empty, a signal arrives or the time runs out. A
// timeout of 0 stands for the longest wait, twice port->timeout, and larger values are cut to it.
// An unknown port or one without a FIFO size returns at once, which also guards the division
// below.
void uart_wait_until_sent(tty_struct *tty, int timeout) {
  uart_state *state = tty_state(tty);
  uart_port *port = uart_port_ref(state);
  if (!port)
    return;
  if (port->type == 0 || port->fifosize == 0) {
    uart_port_deref(port);
    return;
  }
  unsigned long char_time = (port->timeout - HZ / 50) / port->fifosize;
  // Polling at a fifth of a character's time notices the end soon after it comes. Short characters
  // round down to 0, so at least one jiffy is used.
  char_time = char_time / 5;
  if (char_time == 0)
    char_time = 1;
  // A caller's limit shorter than one poll shortens the poll, so that the wait does not overshoot
  // it.
  if (timeout && unsigned(timeout) < char_time)
    char_time = unsigned(timeout);
  if (timeout == 0 || unsigned(timeout) > 2 * port->timeout)
    timeout = int(2 * port->timeout);

  unsigned long expire = jiffies + unsigned(timeout);
  while (!port->ops->tx_empty(port)) {
    msleep_interruptible(jiffies_to_msecs(char_time));
    if (signal_pending(current))
      break;
    if (time_after(jiffies, expire))
      break;
  }
  uart_port_deref(port);
}

// Ties the tty to its line by index. The other terminal operations reach the state through
// driver_data, so it is set before the standard install.
int uart_install(tty_driver *driver, tty_struct *tty) {
  uart_driver *drv = static_cast<uart_driver *>(driver->driver_state);
  uart_state *state = drv->state + tty->index;
  tty->driver_data = state;
  return tty_standard_install(driver, tty);
}

int uart_open(tty_struct *tty, file *filp) {
  uart_state *state = tty_state(tty);
  int retval = tty_port_open(&state->port, tty, filp);
  // A positive result means that the port was opened without working hardware, which user space
  // sees as success.
  return retval > 0 ? 0 : retval;
}

const tty_operations uart_ops_table = {
    .lookup = nullptr,
    .install = uart_install,
    .remove = nullptr,
    .open = uart_open,
    .close = uart_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = uart_get_icount,
    .show_fdinfo = nullptr,
    .proc_fops = nullptr,
};

// ---- Port operations ------------------------------------------------------------

int uart_carrier_raised(tty_port *port) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port *uport = uart_port_ref(state);
  // Without a port a blocked open must not sleep for carrier.
  if (WARN_ON(!uport))
    return 1;
  int mctrl;
  {
    uart_port_lock lock(uport);
    // Modem status interrupts are switched on before the line is read, so a carrier change right
    // after the read still raises an interrupt and can wake the blocked open.
    if (uport->ops->enable_ms)
      uport->ops->enable_ms(uport);
    mctrl = int(uport->ops->get_mctrl(uport));
  }
  uart_port_deref(uport);
  return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(tty_port *port, int raise) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port *uport = uart_port_ref(state);
  if (!uport)
    return;
  uart_port_dtr_rts(uport, raise);
  uart_port_deref(uport);
}

void uart_tty_port_shutdown(tty_port *port) {
  uart_state *state = container_of(port, uart_state, port);
  // Called by the tty port layer on the last close. Reception stops first, under the lock, then
  // the hardware goes down and the power is turned off.
  uart_port *uport = state->uart_port;
  if (WARN(!uport, "detached port still initialized!\n"))
    return;
  {
    uart_port_lock lock(uport);
    uport->ops->stop_rx(uport);
  }
  uart_port_shutdown(port);
  clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
  uart_change_pm(state, UART_PM_STATE_OFF);
}

// Called while a line is being opened; a missing or dead port gives -ENXIO. init_hw is 0, so
// uart_port_startup leaves DTR and RTS alone and raising them falls to the dtr_rts operation.
int uart_port_activate(tty_port *port, tty_struct *tty) {
  uart_state *state = container_of(port, uart_state, port);
  uart_port *uport = state->uart_port;
  if (!uport || (uport->flags & UPF_DEAD))
    return -ENXIO;
  port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
  int ret = uart_startup(tty, state, 0);
  // The positive result tells the caller that the open is not a normal one, so the port is marked
  // active here; without the mark uart_hangup would pass over it.
  if (ret > 0)
    tty_port_set_active(port, true);
  return ret;
}

const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
    .destruct = nullptr,
};

}  // namespace

// ---- Driver registration ----------------------------------------------------------

int uart_register_driver(uart_driver *drv) {
  // A driver that is already registered still has its state array, and registering it again would
  // lose that array.
  BUG_ON(drv->state);

  // The zeroed array gives each line a reference count of 0 and no port, so lines can exist before
  // ports are attached to them.
  drv->state = static_cast<uart_state *>(kzalloc(sizeof(uart_state) * unsigned(drv->nr), GFP_KERNEL));
  if (!drv->state)
    return -ENOMEM;

  tty_driver *normal = tty_alloc_driver(unsigned(drv->nr), TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
  if (IS_ERR(normal)) {
    kfree(drv->state);
    drv->state = nullptr;
    return -ENOMEM;
  }
  drv->tty_driver = normal;
  normal->driver_name = drv->driver_name;
  normal->name = drv->dev_name;
  normal->major = drv->major;
  normal->minor_start = drv->minor;
  normal->type = TTY_DRIVER_TYPE_SERIAL;
  normal->subtype = SERIAL_TYPE_NORMAL;
  normal->init_termios = tty_std_termios;
  // Lines start at 9600 baud with 8 data bits. CLOCAL lets an open succeed without carrier, and
  // HUPCL drops the modem lines on the last close.
  normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
  normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
  normal->driver_state = drv;
  tty_set_operations(normal, &uart_ops_table);

  // The ports must be ready before tty_register_driver, because the lines can be opened once it
  // has succeeded.
  for (int i = 0; i < drv->nr; i++) {
    uart_state *state = drv->state + i;
    tty_port *port = &state->port;
    tty_port_init(port);
    port->ops = &uart_port_ops;
    init_waitqueue_head(&state->remove_wait);
  }

  if (tty_register_driver(normal) >= 0)
    return 0;

  // Undone in reverse order, and both pointers are cleared so that the BUG_ON above does not fire
  // on another attempt.
  for (int i = 0; i < drv->nr; i++)
    tty_port_destroy(&drv->state[i].port);
  put_tty_driver(normal);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
  return -ENOMEM;
}

// The tty driver is withdrawn first, so that no new open can reach the state array when it is
// freed.
void uart_unregister_driver(uart_driver *drv) {
  tty_driver *p = drv->tty_driver;
  tty_unregister_driver(p);
  put_tty_driver(p);
  for (int i = 0; i < drv->nr; i++)
    tty_port_destroy(&drv->state[i].port);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
}

// Tells whether two descriptions mean the same hardware. The access type must agree: the same
// address as UPIO_MEM and as UPIO_MEM32 does not match. I/O ports are compared by iobase, with the
// hub6 value as well for UPIO_HUB6, and memory types by mapbase.
bool uart_match_port(const uart_port *port1, const uart_port *port2) {
  if (port1->iotype != port2->iotype)
    return false;
  switch (port1->iotype) {
    case UPIO_PORT: return port1->iobase == port2->iobase;
    case UPIO_HUB6: return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI: return port1->mapbase == port2->mapbase;
  }
  return false;
}

// ---- Helpers of the drivers' interrupt paths ----------------------------------------

void uart_write_wakeup(uart_port *port) {
  // Drivers call this when the ring has drained enough to take more, which wakes blocked writers.
  // The port must be attached to a state.
  uart_state *state = port->state;
  BUG_ON(!state);
  tty_port_tty_wakeup(&state->port);
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag) {
  // A character is dropped if one of its status bits, overrun aside, is in the ignore mask. An
  // overrun does not spoil the character it arrives with, so it is reported as a separate entry.
  // An entry refused by a full buffer counts in buf_overrun.
  tty_port *tport = &port->state->port;
  if ((status & port->ignore_status_mask & ~overrun) == 0)
    if (tty_insert_flip_char(tport, u8(ch), char(flag)) == 0)
      ++port->icount.buf_overrun;
  // The overrun follows the character that carried it.
  if (status & ~port->ignore_status_mask & overrun)
    if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
      ++port->icount.buf_overrun;
}

void uart_handle_dcd_change(uart_port *uport, unsigned int status) {
  // The line discipline is told first, whether or not the tty heeds carrier. Then, with
  // UPSTAT_DCD_ENABLE set, a rise wakes opens waiting for carrier and a drop hangs up the tty.
  tty_port *port = &uport->state->port;
  tty_struct *tty = port->tty;
  if (tty) {
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->dcd_change)
        ld->ops->dcd_change(tty, status);
      tty_ldisc_deref(ld);
    }
  }
  uport->icount.dcd++;
  if (uport->status & UPSTAT_DCD_ENABLE) {
    if (status)
      wake_up_interruptible(&port->open_wait);
    else if (tty)
      tty_hangup(tty);
  }
}

// Counts the change, and acts on it when the core handles CTS itself. Comparing with hw_stopped
// makes repeated reports of the same level harmless: stopped with CTS up restarts output, running
// with CTS down stops it.
void uart_handle_cts_change(uart_port *uport, unsigned int status) {
  uport->icount.cts++;
  if (uart_softcts_mode(uport)) {
    if (uport->hw_stopped) {
      if (status) {
        uport->hw_stopped = 0;
        uport->ops->start_tx(uport);
        // Writers are woken too, as they may have filled the ring while output stood still.
        uart_write_wakeup(uport);
      }
    } else if (!status) {
      uport->hw_stopped = 1;
      uport->ops->stop_tx(uport);
    }
  }
}

// Drivers ask this before taking characters from the ring. It is the same pair of conditions that
// __uart_start checks.
bool uart_tx_stopped(uart_port *port) {
  tty_struct *tty = port->state->port.tty;
  return (tty && tty->stopped) || port->hw_stopped;
}

// Null for a port that is not attached to a state; the ring's own buf may still be null while the
// line is closed.
circ_buf *uart_xmit(uart_port *port) { return port->state ? &port->state->xmit : nullptr; }

tty_struct *uart_port_tty(uart_port *port) { return port->state ? port->state->port.tty : nullptr; }

void uart_wake_delta_msr(uart_port *port) { wake_up_interruptible(&port->state->port.delta_msr_wait); }

void uart_push_flip(uart_port *port) { tty_flip_buffer_push(&port->state->port); }

void uart_do_sak(uart_port *port) {
  tty_struct *tty = port->state ? port->state->port.tty : nullptr;
  do_SAK(tty);
}

}  // namespace zavik

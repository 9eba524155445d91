// RS485 direction control in software: RTS switches the line driver to
// sending before the first byte and back once the shift register is empty,
// each switch optionally delayed by a high-resolution timer.
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/serial_8250.h>
#include <zavik/slab.h>

#include "8250.h"

namespace zavik {

struct uart_8250_em485 {
  hrtimer start_tx_timer;  // ends the before-send delay
  hrtimer stop_tx_timer;   // ends the after-send delay
  hrtimer *active_timer;   // the one the driver waits for, or none
  uart_8250_port *port;
};

namespace {

void serial8250_em485_rts_after_send(uart_8250_port *p) {
  u8 mcr = u8(serial_in(p, UART_MCR));
  if (p->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
    mcr |= UART_MCR_RTS;
  else
    mcr &= ~UART_MCR_RTS;
  serial_out(p, UART_MCR, mcr);
}

void __do_stop_tx_rs485(uart_8250_port *p) {
  serial8250_em485_rts_after_send(p);
  // What the transceiver echoed while we were sending is not input.
  if (!(p->port.rs485.flags & SER_RS485_RX_DURING_TX)) {
    serial8250_clear_and_reinit_fifos(p);
    p->ier |= UART_IER_RLSI | UART_IER_RDI;
    serial_out(p, UART_IER, p->ier);
  }
}

ktime_t ms_delay(u32 ms) { return ktime_set(ms / 1000, (ms % 1000) * 1000000ul); }

void start_hrtimer_ms(hrtimer *t, u32 ms) { hrtimer_start(t, ms_delay(ms), HRTIMER_MODE_REL); }

hrtimer_restart serial8250_em485_handle_stop_tx(hrtimer *t) {
  uart_8250_em485 *em485 = container_of(t, uart_8250_em485, stop_tx_timer);
  uart_8250_port *p = em485->port;
  serial8250_rpm_get(p);
  {
    uart_port_lock lock(&p->port);
    if (em485->active_timer == &em485->stop_tx_timer) {
      __do_stop_tx_rs485(p);
      em485->active_timer = nullptr;
    }
  }
  serial8250_rpm_put(p);
  return HRTIMER_NORESTART;
}

hrtimer_restart serial8250_em485_handle_start_tx(hrtimer *t) {
  uart_8250_em485 *em485 = container_of(t, uart_8250_em485, start_tx_timer);
  uart_8250_port *p = em485->port;
  uart_port_lock lock(&p->port);
  if (em485->active_timer == &em485->start_tx_timer) {
    __start_tx(&p->port);
    em485->active_timer = nullptr;
  }
  return HRTIMER_NORESTART;
}

}  // namespace

int serial8250_em485_init(uart_8250_port *p) {
  if (p->em485)
    return 0;
  p->em485 = static_cast<uart_8250_em485 *>(kmalloc(sizeof(uart_8250_em485), GFP_ATOMIC));
  if (!p->em485)
    return -ENOMEM;
  hrtimer_init(&p->em485->stop_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  hrtimer_init(&p->em485->start_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  p->em485->stop_tx_timer.function = serial8250_em485_handle_stop_tx;
  p->em485->start_tx_timer.function = serial8250_em485_handle_start_tx;
  p->em485->port = p;
  p->em485->active_timer = nullptr;
  serial8250_em485_rts_after_send(p);
  return 0;
}

void serial8250_em485_destroy(uart_8250_port *p) {
  if (!p->em485)
    return;
  hrtimer_cancel(&p->em485->start_tx_timer);
  hrtimer_cancel(&p->em485->stop_tx_timer);
  kfree(p->em485);
  p->em485 = nullptr;
}

void serial8250_em485_stop_tx(uart_8250_port *p) {
  uart_8250_em485 *em485 = p->em485;
  // Bytes still in the shift register: a later THR-empty event stops again.
  if ((serial_in(p, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
    return;
  em485->active_timer = nullptr;
  hrtimer_try_to_cancel(&em485->start_tx_timer);
  if (p->port.rs485.delay_rts_after_send > 0) {
    em485->active_timer = &em485->stop_tx_timer;
    start_hrtimer_ms(&em485->stop_tx_timer, p->port.rs485.delay_rts_after_send);
  } else {
    __do_stop_tx_rs485(p);
  }
  serial8250_stop_tx_ier(p);
}

void serial8250_em485_start_tx(uart_8250_port *up) {
  uart_8250_em485 *em485 = up->em485;
  if (em485->active_timer == &em485->start_tx_timer)
    return;
  if (!(up->port.rs485.flags & SER_RS485_RX_DURING_TX))
    serial8250_stop_rx(&up->port);
  em485->active_timer = nullptr;
  if (hrtimer_is_queued(&em485->stop_tx_timer))
    hrtimer_try_to_cancel(&em485->stop_tx_timer);

  u8 mcr = u8(serial_in(up, UART_MCR));
  bool rts_on_send = up->port.rs485.flags & SER_RS485_RTS_ON_SEND;
  if (rts_on_send != bool(mcr & UART_MCR_RTS)) {
    if (rts_on_send)
      mcr |= UART_MCR_RTS;
    else
      mcr &= ~UART_MCR_RTS;
    serial_out(up, UART_MCR, mcr);
    if (up->port.rs485.delay_rts_before_send > 0) {
      em485->active_timer = &em485->start_tx_timer;
      start_hrtimer_ms(&em485->start_tx_timer, up->port.rs485.delay_rts_before_send);
      return;
    }
  }
  __start_tx(&up->port);
}

}  // namespace zavik

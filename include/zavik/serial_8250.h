// The platform data of the "serial8250" device: one record per port, in an
// array ended by a record whose flags are 0.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct uart_port;
struct ktermios;

struct plat_serial8250_port {
  u32 iobase;
  void *membase;
  u32 mapbase;
  u32 irq;
  u32 irqflags;
  u32 uartclk;
  void *private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u32 flags;  // the serial core's port flags
  u32 type;   // used with the fixed-type flag
  unsigned int (*serial_in)(uart_port *, int);
  void (*serial_out)(uart_port *, int, int);
  void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
  void (*set_ldisc)(uart_port *, ktermios *);
  unsigned int (*get_mctrl)(uart_port *);
  int (*handle_irq)(uart_port *);
  void (*pm)(uart_port *, unsigned int state, unsigned int old);
  void (*handle_break)(uart_port *);
};

}  // namespace zavik

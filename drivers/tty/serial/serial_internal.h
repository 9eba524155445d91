// What the serial core's files share: port references, power states,
// start-up and shutdown of a line, and the speed change.
#pragma once

#include <zavik/serial_core.h>

namespace zavik {

// Takes a reference on the attached port, or returns null when none is.
uart_port *uart_port_ref(uart_state *state);
void uart_port_deref(uart_port *uport);

// With the port lock taken inside.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear);
inline void uart_set_mctrl(uart_port *port, unsigned int set) { uart_update_mctrl(port, set, 0); }
inline void uart_clear_mctrl(uart_port *port, unsigned int clear) { uart_update_mctrl(port, 0, clear); }

void uart_change_pm(uart_state *state, int pm_state);
// Brings the line up: 0, 1 (type 0 or an administrator's failed start-up),
// or a negative error; any non-zero result sets the tty's io_error flag.
int uart_startup(tty_struct *tty, uart_state *state, int init_hw);
void uart_shutdown(tty_struct *tty, uart_state *state);
void uart_change_speed(tty_struct *tty, uart_state *state, ktermios *old);
void uart_port_dtr_rts(uart_port *uport, int raise);
// The serial ioctls (in serial_ports.cpp).
int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);

// The global port mutex that orders adding and removing ports.
extern mutex port_mutex;

}  // namespace zavik

// What the 8250 driver's files share among themselves.
#pragma once

#include <zavik/serial_8250.h>

namespace zavik {

extern const uart_ops serial8250_pops;

// Spins us microseconds at the calibrated rate.
void serial8250_udelay(unsigned long us);
// Probes the part's type; with the port lock taken inside.
void serial8250_autoconfig(uart_8250_port *up);
// Clears the THR-empty interrupt (port lock held).
void serial8250_stop_tx_ier(uart_8250_port *p);
// Gives types with settable receive triggers the "rx_trig_bytes" attribute.
void serial8250_set_rx_trig_group(uart_8250_port *up);
// The port of a line's class device (its driver data is the line's state).
uart_port *serial8250_port_of_device(device *dev);

}  // namespace zavik

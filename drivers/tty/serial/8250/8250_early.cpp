// The 8250 early console: programs a UART known only by its address and
// writes by polling, without interrupts or locks.
#include <zavik/console.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/serial_8250.h>

namespace zavik {

namespace {

// Every register access here is dispatched on the port's iotype by a read and a write helper. The
// setup routine rejects a port with neither a memory nor an I/O base, then programs line format,
// FIFO and divisor when a baud rate is given, or just masks interrupts when it is not. It finishes
// by hooking the write routine into the console, which sends each character and polls until the
// transmitter has drained.
unsigned int serial8250_early_in(uart_port *port, int offset) {
  int reg_offset = offset << port->regshift;
  switch (port->iotype) {
    case UPIO_MEM: return ioread8(port->membase + reg_offset);
    case UPIO_MEM16: return ioread16(port->membase + reg_offset);
    case UPIO_MEM32: return ioread32(port->membase + reg_offset);
    case UPIO_MEM32BE: return ioread32be(port->membase + reg_offset);
    case UPIO_PORT: return ioread8(reinterpret_cast<void *>(mips_io_port_base + port->iobase + reg_offset));
    case UPIO_AU: return port->serial_in ? port->serial_in(port, offset) : 0;
    default: return 0;
  }
}

void serial8250_early_out(uart_port *port, int offset, int value) {
  int reg_offset = offset << port->regshift;
  switch (port->iotype) {
    case UPIO_MEM: iowrite8(u8(value), port->membase + reg_offset); break;
    case UPIO_MEM16: iowrite16(u16(value), port->membase + reg_offset); break;
    case UPIO_MEM32: iowrite32(u32(value), port->membase + reg_offset); break;
    case UPIO_MEM32BE: iowrite32be(u32(value), port->membase + reg_offset); break;
    case UPIO_PORT:
      iowrite8(u8(value), reinterpret_cast<void *>(mips_io_port_base + port->iobase + reg_offset));
      break;
    case UPIO_AU:
      if (port->serial_out)
        port->serial_out(port, offset, value);
      break;
    default: break;
  }
}

// The wait follows the write, so the character has left both the holding and the shift register by
// the time the call returns.
void serial_putc(uart_port *port, int c) {
  serial8250_early_out(port, UART_TX, c);
  for (;;) {
    unsigned int status = serial8250_early_in(port, UART_LSR);
    if ((status & BOTH_EMPTY) == BOTH_EMPTY)
      break;
  }
}

void early_serial8250_write(console *console, const char *s, unsigned int count) {
  earlycon_device *device = static_cast<earlycon_device *>(console->data);
  uart_console_write(&device->port, s, count, serial_putc);
}

void init_port(earlycon_device *device) {
  uart_port *port = &device->port;
  serial8250_early_out(port, UART_LCR, 0x3);
  unsigned int ier = serial8250_early_in(port, UART_IER);
  // Output is polled, so the interrupt sources go off; the unit-enable bit is kept because
  // clearing it would switch off a part that has one.
  serial8250_early_out(port, UART_IER, int(ier & UART_IER_UUE));
  serial8250_early_out(port, UART_FCR, 0);
  serial8250_early_out(port, UART_MCR, 0x3);
  if (port->uartclk && device->baud) {
    // Adding half the denominator rounds to nearest: 1843200 Hz at 115200 baud gives (1843200 +
    // 921600) / 1843200 = 1.
    unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    unsigned int c = serial8250_early_in(port, UART_LCR);
    // The divisor bytes share offsets with the data and interrupt-enable registers, so DLAB must
    // be set around these writes and cleared before any character is sent.
    serial8250_early_out(port, UART_LCR, int(c | UART_LCR_DLAB));
    serial8250_early_out(port, UART_DLL, int(divisor & 0xff));
    serial8250_early_out(port, UART_DLM, int((divisor >> 8) & 0xff));
    serial8250_early_out(port, UART_LCR, int(c & ~UART_LCR_DLAB));
  }
}

}  // namespace

int early_serial8250_setup(earlycon_device *device, const char *) {
  if (!(device->port.membase || device->port.iobase))
    return -ENODEV;
  if (!device->baud) {
    // The boot loader set the line up: only keep the UART's interrupts off.
    uart_port *port = &device->port;
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, int(ier & UART_IER_UUE));
  } else {
    init_port(device);
  }
  device->con->write = early_serial8250_write;
  return 0;
}

}  // namespace zavik

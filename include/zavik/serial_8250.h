// The 8250-family UART driver: the port record, the platform data that board
// code describes ports with, and the operations other drivers and the
// console build on.
#pragma once

#include <zavik/list.h>
#include <zavik/serial_core.h>
#include <zavik/serial_reg.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

namespace zavik {

// Port types (uart_port::type), indices into the type table.
inline constexpr unsigned PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4,
                          PORT_CIRRUS = 5, PORT_16650 = 6, PORT_16650V2 = 7, PORT_16750 = 8, PORT_STARTECH = 9,
                          PORT_16C950 = 10, PORT_16654 = 11, PORT_16850 = 12, PORT_RSA = 13, PORT_NS16550A = 14,
                          PORT_XSCALE = 15, PORT_TEGRA = 20, PORT_XR17D15X = 21, PORT_8250_CIR = 23,
                          PORT_XR17V35X = 24, PORT_ALTR_16550_F32 = 26, PORT_ALTR_16550_F128 = 28,
                          PORT_BRCM_TRUMANAGE = 25, PORT_RT2880 = 29, PORT_16550A_FSL64 = 30, PORT_U6_16550A = 19,
                          PORT_NPCM = 40, PORT_DA830 = 95, PORT_MAX_8250 = 117;
inline constexpr unsigned PORT_TYPE_COUNT = 118;

// Capabilities (uart_8250_port::capabilities).
inline constexpr u32 UART_NATSEMI = 0x8, UART_CAP_FIFO = 0x100, UART_CAP_EFR = 0x200, UART_CAP_SLEEP = 0x400,
                     UART_CAP_AFE = 0x800, UART_CAP_UUE = 0x1000, UART_CAP_RTOIE = 0x2000,
                     UART_CAP_HFIFO = 0x4000, UART_CAP_RPM = 0x8000, UART_CAP_MINI = 0x20000;

// Errata (uart_8250_port::errata).
inline constexpr u16 UART_BUG_QUOT = 0x1, UART_BUG_TXEN = 0x2, UART_BUG_NOMSR = 0x4, UART_BUG_THRE = 0x8,
                     UART_BUG_PARITY = 0x10;

struct uart_8250_port;

struct uart_8250_ops {
  int (*setup_irq)(uart_8250_port *);
  void (*release_irq)(uart_8250_port *);
};

struct uart_8250_em485;

struct uart_8250_port {
  uart_port port;  // first member: the 8250 port is found from it
  timer_list timer;
  list_head list;
  u32 capabilities;
  u16 errata;
  bool fifo_erratum;
  unsigned int tx_loadsz;
  u8 acr, fcr, ier, lcr, mcr;
  u8 mcr_mask;
  u8 mcr_force;
  u8 cur_iotype;
  unsigned int rpm_tx_active;
  u8 canary;
  u8 probe;
  u8 lsr_saved_flags;
  u8 msr_saved_flags;
  void *dma;  // never set here
  const uart_8250_ops *ops;
  int (*dl_read)(uart_8250_port *);
  void (*dl_write)(uart_8250_port *, int);
  uart_8250_em485 *em485;
  delayed_work overrun_backoff;
  u32 overrun_backoff_time_ms;
};

inline uart_8250_port *up_to_u8250p(uart_port *up) { return reinterpret_cast<uart_8250_port *>(up); }

// The platform data of the "serial8250" device: one record per port, in an
// array ended by a record whose flags are 0.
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

// The port-type table row.
struct serial8250_config {
  const char *name;
  u16 fifo_size;
  u16 tx_loadsz;
  u8 fcr;
  u8 rxtrig_bytes[4];
  u32 flags;
};
// The row of a type (row 0 for a type beyond the table).
const serial8250_config &serial8250_type_row(unsigned type);

// Module parameters "8250.nr_uarts", "8250.share_irqs", "8250.skip_txen_test".
extern unsigned int serial8250_nr_uarts, serial8250_share_irqs, serial8250_skip_txen_test;
inline constexpr unsigned UART_NR = 1;

inline unsigned int serial_in(uart_8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
inline void serial_out(uart_8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }
inline int serial_dl_read(uart_8250_port *up) { return up->dl_read(up); }
inline void serial_dl_write(uart_8250_port *up, int value) { up->dl_write(up, value); }

// Registration (any context that may sleep).
[[nodiscard]] int serial8250_register_8250_port(uart_8250_port *up);
void serial8250_unregister_port(int line);
uart_8250_port *serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);

// The port operations, exported for drivers that wrap them.
void serial8250_do_set_termios(uart_port *port, ktermios *termios, ktermios *old);
void serial8250_do_set_ldisc(uart_port *port, ktermios *termios);
int serial8250_do_startup(uart_port *port);
void serial8250_do_shutdown(uart_port *port);
void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl);
unsigned int serial8250_do_get_mctrl(uart_port *port);
u8 serial8250_rx_chars(uart_8250_port *up, u8 lsr);
void serial8250_tx_chars(uart_8250_port *up);
unsigned int serial8250_modem_status(uart_8250_port *up);
int serial8250_handle_irq(uart_port *port, unsigned int iir);
void serial8250_init_port(uart_8250_port *up);
void serial8250_set_defaults(uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(uart_8250_port *p);
void serial8250_rpm_get(uart_8250_port *p);
void serial8250_rpm_put(uart_8250_port *p);
void serial8250_rpm_get_tx(uart_8250_port *p);
void serial8250_rpm_put_tx(uart_8250_port *p);
// With the port lock held: enables modem-status interrupts.
void serial8250_enable_ms(uart_port *port);
// Polls LSR until all of bits are set (or the limit passes); the console's wait.
void serial8250_wait_for_xmitr(uart_8250_port *up, int bits);
void serial8250_console_write_port(uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(uart_port *port, char *options, bool probe);

// RS485 direction control (with the port lock held).
[[nodiscard]] int serial8250_em485_init(uart_8250_port *p);
void serial8250_em485_destroy(uart_8250_port *p);
void serial8250_em485_start_tx(uart_8250_port *p);
void serial8250_em485_stop_tx(uart_8250_port *p);
// Enables the transmit-empty interrupt (and kicks parts that do not raise it).
void __start_tx(uart_port *port);
void __stop_tx(uart_8250_port *p);
void serial8250_stop_rx(uart_port *port);

// The 8250 console record and driver (the console initcall registers them).
extern console univ8250_console;
extern uart_driver serial8250_reg;

// Early console set-up of the 8250 entries of the early-console table.
struct earlycon_device;
int early_serial8250_setup(earlycon_device *device, const char *options);

}  // namespace zavik

// The serial core: the records a UART driver fills (uart_driver, uart_port,
// uart_ops), the per-line state the core keeps, the user-visible serial
// records, and the helpers the core offers drivers and consoles.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/console.h>
#include <zavik/earlycon.h>
#include <zavik/irqflags.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct console;
struct device;
struct module;
struct attribute_group;
struct uart_port;
struct uart_state;

// Port flags (uart_port::flags).
inline constexpr u32 UPF_FOURPORT = 0x2;
inline constexpr u32 UPF_SAK = 0x4;
inline constexpr u32 UPF_SPD_MASK = 0x1030;
inline constexpr u32 UPF_SPD_HI = 0x0010;
inline constexpr u32 UPF_SPD_VHI = 0x0020;
inline constexpr u32 UPF_SPD_CUST = 0x0030;
inline constexpr u32 UPF_SPD_SHI = 0x1000;
inline constexpr u32 UPF_SPD_WARP = 0x1010;
inline constexpr u32 UPF_SKIP_TEST = 0x40;
inline constexpr u32 UPF_AUTO_IRQ = 0x80;
inline constexpr u32 UPF_HARDPPS_CD = 0x800;
inline constexpr u32 UPF_LOW_LATENCY = 0x2000;
inline constexpr u32 UPF_BUGGY_UART = 0x4000;
inline constexpr u32 UPF_MAGIC_MULTIPLIER = 0x10000;
inline constexpr u32 UPF_NO_THRE_TEST = 0x80000;
inline constexpr u32 UPF_SOFT_FLOW = 0x400000;
inline constexpr u32 UPF_CONS_FLOW = 0x800000;
inline constexpr u32 UPF_SHARE_IRQ = 0x1000000;
inline constexpr u32 UPF_EXAR_EFR = 0x2000000;
inline constexpr u32 UPF_BUG_THRE = 0x4000000;
inline constexpr u32 UPF_FIXED_TYPE = 0x8000000;
inline constexpr u32 UPF_BOOT_AUTOCONF = 0x10000000;
inline constexpr u32 UPF_FIXED_PORT = 0x20000000;
inline constexpr u32 UPF_DEAD = 0x40000000;
inline constexpr u32 UPF_IOREMAP = 0x80000000;
inline constexpr u32 UPF_USR_MASK = UPF_SPD_MASK | UPF_LOW_LATENCY;
inline constexpr u32 UPF_CHANGE_MASK = 0x17fff;

// Core-managed status bits (uart_port::status).
inline constexpr u32 UPSTAT_CTS_ENABLE = 0x01;
inline constexpr u32 UPSTAT_DCD_ENABLE = 0x02;
inline constexpr u32 UPSTAT_AUTORTS = 0x04;
inline constexpr u32 UPSTAT_AUTOCTS = 0x08;
inline constexpr u32 UPSTAT_AUTOXOFF = 0x10;

// Access styles (uart_port::iotype).
inline constexpr u8 UPIO_PORT = 0;
inline constexpr u8 UPIO_HUB6 = 1;
inline constexpr u8 UPIO_MEM = 2;
inline constexpr u8 UPIO_MEM32 = 3;
inline constexpr u8 UPIO_AU = 4;
inline constexpr u8 UPIO_TSI = 5;
inline constexpr u8 UPIO_MEM32BE = 6;
inline constexpr u8 UPIO_MEM16 = 7;

// Quirks (uart_port::quirks).
inline constexpr u8 UPQ_NO_TXEN_TEST = 0x1;

// Power states given to uart_ops::pm.
inline constexpr int UART_PM_STATE_ON = 0;
inline constexpr int UART_PM_STATE_OFF = 3;
inline constexpr int UART_PM_STATE_UNDEFINED = 4;

// Flags of uart_ops::config_port.
inline constexpr int UART_CONFIG_TYPE = 1;
inline constexpr int UART_CONFIG_IRQ = 2;

inline constexpr unsigned UART_XMIT_SIZE = 4096;
// Writers are woken while fewer than this many bytes are queued.
inline constexpr unsigned WAKEUP_CHARS = 256;

// The transmit buffer of a line: a power-of-two ring.
struct circ_buf {
  char *buf;
  int head;  // next write index
  int tail;  // next read index
};

inline int uart_circ_chars_pending(const circ_buf *c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
inline int uart_circ_chars_free(const circ_buf *c) { return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1); }
inline bool uart_circ_empty(const circ_buf *c) { return c->head == c->tail; }
inline void uart_circ_clear(circ_buf *c) { c->head = c->tail = 0; }

struct uart_icount {
  u32 cts, dsr, rng, dcd, rx, tx;
  u32 frame, overrun, parity, brk, buf_overrun;
};

// The RS485 record of the serial ioctls (32 bytes).
struct serial_rs485 {
  u32 flags;
  u32 delay_rts_before_send;  // ms
  u32 delay_rts_after_send;   // ms
  u32 padding[5];
};
static_assert(sizeof(serial_rs485) == 32, "the user record is 32 bytes");

inline constexpr u32 SER_RS485_ENABLED = 1u << 0;
inline constexpr u32 SER_RS485_RTS_ON_SEND = 1u << 1;
inline constexpr u32 SER_RS485_RTS_AFTER_SEND = 1u << 2;
inline constexpr u32 SER_RS485_RX_DURING_TX = 1u << 4;

// The port description record of the serial ioctls (60 bytes, 32-bit layout).
struct serial_struct {
  s32 type;
  s32 line;
  u32 port;
  s32 irq;
  s32 flags;
  s32 xmit_fifo_size;
  s32 custom_divisor;
  s32 baud_base;
  u16 close_delay;
  u8 io_type;
  u8 reserved_char;
  s32 hub6;
  u16 closing_wait;
  u16 closing_wait2;
  u32 iomem_base;
  u16 iomem_reg_shift;
  u16 pad;
  u32 port_high;
  u32 iomap_base;
};
static_assert(sizeof(serial_struct) == 60, "the user record is 60 bytes");
static_assert(__builtin_offsetof(serial_struct, close_delay) == 32 && __builtin_offsetof(serial_struct, hub6) == 36 &&
                  __builtin_offsetof(serial_struct, iomem_base) == 44 &&
                  __builtin_offsetof(serial_struct, iomem_reg_shift) == 48,
              "field offsets of the user record");

// Serial ioctl commands (TIOCGSERIAL and TIOCSSERIAL are in <zavik/termios.h>).
inline constexpr unsigned TIOCSERCONFIG = 0x5488;
inline constexpr unsigned TIOCSERGWILD = 0x5489;
inline constexpr unsigned TIOCSERSWILD = 0x548a;
inline constexpr unsigned TIOCSERGETLSR = 0x548e;
inline constexpr unsigned TIOCMIWAIT = 0x5491;
inline constexpr unsigned TIOCGRS485 = 0x4020542e;
inline constexpr unsigned TIOCSRS485 = 0xc020542f;
inline constexpr unsigned TIOCSER_TEMT = 0x01;

struct uart_ops {
  unsigned int (*tx_empty)(uart_port *);
  void (*set_mctrl)(uart_port *, unsigned int mctrl);
  unsigned int (*get_mctrl)(uart_port *);
  void (*stop_tx)(uart_port *);
  void (*start_tx)(uart_port *);
  void (*throttle)(uart_port *);
  void (*unthrottle)(uart_port *);
  void (*send_xchar)(uart_port *, char ch);
  void (*stop_rx)(uart_port *);
  void (*enable_ms)(uart_port *);
  void (*break_ctl)(uart_port *, int ctl);
  int (*startup)(uart_port *);
  void (*shutdown)(uart_port *);
  void (*flush_buffer)(uart_port *);
  void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
  void (*set_ldisc)(uart_port *, ktermios *);
  void (*pm)(uart_port *, unsigned int state, unsigned int oldstate);
  const char *(*type)(uart_port *);
  void (*release_port)(uart_port *);
  int (*request_port)(uart_port *);
  void (*config_port)(uart_port *, int flags);
  int (*verify_port)(uart_port *, serial_struct *);
  int (*ioctl)(uart_port *, unsigned int cmd, unsigned long arg);
};

struct uart_port {
  unsigned long iobase;
  u8 *membase;
  unsigned int (*serial_in)(uart_port *, int offset);
  void (*serial_out)(uart_port *, int offset, int value);
  void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
  void (*set_ldisc)(uart_port *, ktermios *);
  unsigned int (*get_mctrl)(uart_port *);
  void (*set_mctrl)(uart_port *, unsigned int);
  int (*startup)(uart_port *port);
  void (*shutdown)(uart_port *port);
  void (*throttle)(uart_port *port);
  void (*unthrottle)(uart_port *port);
  int (*handle_irq)(uart_port *);
  void (*pm)(uart_port *, unsigned int state, unsigned int old);
  void (*handle_break)(uart_port *);
  int (*rs485_config)(uart_port *, serial_rs485 *rs485);
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;
  unsigned int fifosize;
  u8 x_char;
  u8 regshift;
  u8 iotype;
  u8 quirks;
  unsigned int read_status_mask;
  unsigned int ignore_status_mask;
  uart_state *state;
  uart_icount icount;
  console *cons;
  unsigned long break_deadline;  // in ticks; 0: unarmed
  u32 flags;
  u32 status;
  int hw_stopped;
  unsigned int mctrl;
  unsigned int timeout;  // ticks to drain a full FIFO, plus 2
  unsigned int type;
  const uart_ops *ops;
  unsigned int custom_divisor;
  unsigned int line;
  unsigned int minor;
  u32 mapbase;
  u32 mapsize;
  device *dev;
  u8 hub6;
  u8 suspended;
  u8 irq_wake;
  const char *name;
  const attribute_group *attr_group;
  const attribute_group **tty_groups;
  serial_rs485 rs485;
  void *private_data;
};

// The port lock: interrupts masked on this single processor.
class uart_port_lock {
 public:
  [[nodiscard]] explicit uart_port_lock(uart_port *) : flags_(arch_local_irq_save()) {}
  ~uart_port_lock() { arch_local_irq_restore(flags_); }
  uart_port_lock(const uart_port_lock &) = delete;
  uart_port_lock &operator=(const uart_port_lock &) = delete;

 private:
  unsigned long flags_;
};

inline bool uart_console(const uart_port *port) { return port->cons && port->cons->index == int(port->line); }

inline unsigned int serial_port_in(uart_port *up, int offset) { return up->serial_in(up, offset); }
inline void serial_port_out(uart_port *up, int offset, int value) { up->serial_out(up, offset, value); }

inline bool uart_cts_enabled(const uart_port *up) { return up->status & UPSTAT_CTS_ENABLE; }
inline bool uart_softcts_mode(const uart_port *up) {
  return (up->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
}

// The per-line state of a uart_driver.
struct uart_state {
  tty_port port;  // first member: the state is found from its tty_port
  int pm_state;
  circ_buf xmit;
  atomic_t refcount;
  wait_queue_head remove_wait;
  struct uart_port *uart_port;
};

inline uart_port *uart_state_port(uart_state *state) { return state->uart_port; }

struct uart_driver {
  module *owner;
  const char *driver_name;
  const char *dev_name;
  int major;
  int minor;
  int nr;
  console *cons;
  uart_state *state;
  struct tty_driver *tty_driver;
};

// Driver registration and port attachment.
[[nodiscard]] int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
[[nodiscard]] int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);
int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);
bool uart_match_port(const uart_port *a, const uart_port *b);

// Helpers of the drivers' settings and receive paths.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old, unsigned int min,
                                unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch, unsigned int flag);
// With the port lock held.
void uart_handle_dcd_change(uart_port *port, unsigned int status);
void uart_handle_cts_change(uart_port *port, unsigned int status);
void uart_write_wakeup(uart_port *port);
// True while output must not move: the tty is stopped or CTS holds it.
bool uart_tx_stopped(uart_port *port);
// The transmit ring of the port's line.
circ_buf *uart_xmit(uart_port *port);
// The port's line's tty (no reference; may be null) and a wake of its
// modem-status waiters.
tty_struct *uart_port_tty(uart_port *port);
void uart_wake_delta_msr(uart_port *port);
void uart_push_flip(uart_port *port);
bool uart_handle_sysrq_char(uart_port *port, unsigned int ch);
// Performs the secure attention key on the port's line.
void uart_do_sak(uart_port *port);

// Console helpers.
void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options);
tty_driver *uart_console_device(console *co, int *index);

}  // namespace zavik

namespace zavik {

// The early console: a UART known only by its address, driven by polling
// until the console layer hands over to the real console.
struct earlycon_device {
  console *con;
  uart_port port;
  char options[16];  // the text after the address, up to the first blank
  unsigned int baud;
};

struct earlycon_id {
  char name[15];
  char name_term;  // keeps name a terminated string
  char compatible[128];
  int (*setup)(earlycon_device *, const char *options);
};

}  // namespace zavik

// Self-tests of the serial core, the 8250 driver on the board's UART, the
// serial console and SysRq, run in the init thread after the initcalls.
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/kthread.h>
#include <zavik/sched.h>
#include <zavik/console.h>
#include <zavik/cred.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqdesc.h>
#include <zavik/kdev_t.h>
#include <zavik/kernfs.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/serial_8250.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/sysfs.h>
#include <zavik/sysrq.h>
#include <zavik/termios.h>
#include <zavik/tty.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);

namespace {

// ---- Rates, divisors, time-outs and option texts ------------------------------------

uart_port rate_port(unsigned int uartclk, u32 flags = 0) {
  uart_port p{};
  p.uartclk = uartclk;
  p.flags = flags;
  p.fifosize = 16;
  return p;
}

ktermios termios_at(u32 cflag_baud) {
  ktermios t{};
  t.c_cflag = CS8 | CREAD | cflag_baud;
  return t;
}

ZAVIK_SELFTEST(serial_rates, selftest_stage::late) {
  // Divisors rounded to nearest; the custom divisor only for 38400 with the custom alias.
  struct {
    unsigned int clk, baud;
    u32 flags;
    unsigned int custom, want;
  } divisors[] = {
      {40000000, 115200, 0, 0, 22},
      {40000000, 40000000 / 16, 0, 0, 1},
      {40000000, 40000000 / 8, 0, 0, 1},
      {40000000, 40000000 / 8 + 1, 0, 0, 0},
      {40000000, 40000000, 0, 0, 0},
      {1843200, 38400, UPF_SPD_CUST, 7, 7},
      {1843200, 38400, UPF_SPD_VHI, 7, 3},
  };
  for (auto &c : divisors) {
    uart_port p = rate_port(c.clk, c.flags);
    p.custom_divisor = c.custom;
    SELFTEST_CHECK_EQ(uart_get_divisor(&p, c.baud), c.want);
  }

  // The speed-alias field turns 38400 into another rate; B0 runs at 9600
  // without writing a rate back.
  struct {
    u32 flags, code;
    unsigned int want;
  } aliases[] = {
      {0, B38400, 38400},          {UPF_SPD_HI, B38400, 57600}, {UPF_SPD_VHI, B38400, 115200},
      {UPF_SPD_SHI, B38400, 230400}, {UPF_SPD_WARP, B38400, 460800}, {UPF_SPD_VHI, B9600, 9600},
      {0, B0, 9600},
  };
  for (auto &c : aliases) {
    uart_port p = rate_port(40000000, c.flags);
    ktermios t = termios_at(c.code);
    SELFTEST_CHECK_EQ(uart_get_baud_rate(&p, &t, nullptr, 9, 40000000), c.want);
    if (c.code == B0)
      SELFTEST_CHECK_EQ(t.c_cflag & CBAUD, 0u);
  }

  // Out of range without an old setting: retried at min + 1 or max - 1,
  // written back into the settings.
  {
    uart_port p = rate_port(1843200);
    ktermios t = termios_at(B115200);
    SELFTEST_CHECK_EQ(uart_get_baud_rate(&p, &t, nullptr, 300, 100000), 99999u);
    SELFTEST_CHECK_EQ(tty_termios_baud_rate(&t), 99999u);
    t = termios_at(0xb);  // 2400
    SELFTEST_CHECK_EQ(uart_get_baud_rate(&p, &t, nullptr, 3000, 100000), 3001u);
    // A clamped rate close to a standard one is encoded as that rate.
    t = termios_at(B115200);
    SELFTEST_CHECK_EQ(uart_get_baud_rate(&p, &t, nullptr, 300, 57600), 57600u);
    // With an old setting, the old rate is taken instead.
    ktermios old = termios_at(B9600);
    t = termios_at(B115200);
    SELFTEST_CHECK_EQ(uart_get_baud_rate(&p, &t, &old, 300, 57600), 9600u);
  }

  // Time-outs: bits per character times the FIFO, at 100 ticks per second, plus 2.
  struct {
    u32 cflag;
    unsigned int fifo, baud, want;
  } timeouts[] = {
      {CS8, 16, 115200, 2},
      {CS8, 16, 300, 100 * 10 * 16 / 300 + 2},
      {CS7 | PARENB | CSTOPB, 64, 1200, 100 * 11 * 64 / 1200 + 2},
      {CS5, 1, 50, 100 * 7 / 50 + 2},
  };
  for (auto &c : timeouts) {
    uart_port p = rate_port(1843200);
    p.fifosize = c.fifo;
    uart_update_timeout(&p, c.cflag, c.baud);
    SELFTEST_CHECK_EQ(p.timeout, c.want);
  }

  // Console options.
  struct {
    const char *text;
    int baud, parity, bits, flow;
  } options[] = {
      {"115200", 115200, 'n', 8, 'n'},
      {"9600e7r", 9600, 'e', 7, 'r'},
      {"38400o", 38400, 'o', 8, 'n'},
  };
  for (auto &c : options) {
    int baud = 0, parity = 'n', bits = 8, flow = 'n';
    uart_parse_options(c.text, &baud, &parity, &bits, &flow);
    SELFTEST_CHECK(baud == c.baud && parity == c.parity && bits == c.bits && flow == c.flow);
  }

  // Early-console addresses.
  struct {
    const char *text;
    int result;
    u8 iotype;
    u32 addr;
    const char *rest;
  } earlycon[] = {
      {"mmio32,0x18020000,115200n8", 0, UPIO_MEM32, 0x18020000, "115200n8"},
      {"mmio32be,0x18020000", 0, UPIO_MEM32BE, 0x18020000, nullptr},
      {"mmio32native,0x18020000", 0, UPIO_MEM32BE, 0x18020000, nullptr},
      {"mmio16,0x1000,9600", 0, UPIO_MEM16, 0x1000, "9600"},
      {"mmio,010", 0, UPIO_MEM, 8, nullptr},
      {"io,0x3f8", 0, UPIO_PORT, 0x3f8, nullptr},
      {"0x18020000,57600", 0, UPIO_MEM, 0x18020000, "57600"},
      {"ttyS0,115200", -EINVAL, 0, 0, nullptr},
  };
  for (auto &c : earlycon) {
    char buf[48];
    strlcpy(buf, c.text, sizeof(buf));
    u8 iotype = 0xff;
    u32 addr = 0;
    char *rest = nullptr;
    SELFTEST_CHECK_EQ(uart_parse_earlycon(buf, &iotype, &addr, &rest), c.result);
    if (c.result)
      continue;
    SELFTEST_CHECK(iotype == c.iotype && addr == c.addr);
    SELFTEST_CHECK(c.rest ? (rest && !strcmp(rest, c.rest)) : !rest);
  }

  // Ports match on access style and the address that style uses.
  uart_port a{}, b{};
  a.iotype = b.iotype = UPIO_MEM32;
  a.mapbase = b.mapbase = 0x18020000;
  a.iobase = 1;
  SELFTEST_CHECK(uart_match_port(&a, &b));
  b.mapbase = 0x18030000;
  SELFTEST_CHECK(!uart_match_port(&a, &b));
  b.iotype = UPIO_PORT;
  SELFTEST_CHECK(!uart_match_port(&a, &b));
  a.iotype = UPIO_PORT;
  a.iobase = b.iobase = 0x3f8;
  SELFTEST_CHECK(uart_match_port(&a, &b));
  return 0;
}

// uart_console_write: a line feed goes out as CR LF.
char console_out[16];
int console_len;
void collect(uart_port *, int c) {
  if (console_len < int(sizeof(console_out)))
    console_out[console_len++] = char(c);
}

ZAVIK_SELFTEST(serial_console_write, selftest_stage::late) {
  uart_port p{};
  console_len = 0;
  uart_console_write(&p, "a\nb\n", 4, collect);
  SELFTEST_CHECK_EQ(console_len, 6);
  SELFTEST_CHECK(!memcmp(console_out, "a\r\nb\r\n", 6));
  return 0;
}

// ---- The board's UART ----------------------------------------------------------------

long tty_ioctl_fd(int fd, unsigned cmd, unsigned long arg) {
  file *f = fget(unsigned(fd));
  if (!f)
    return -EBADF;
  long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
  fput(f);
  return ret;
}

// The line ttyS0, through a node of our own (the initial image has only /dev/console).
int open_ttyS0(int flags) {
  (void)sys_mknod("/tmp/ttyS0", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64)));
  return int(sys_open("/tmp/ttyS0", flags, 0));
}

device *line_device(uart_port *port) {
  return device_find_child(port->dev, nullptr, [](device *dev, void *) {
    return dev->devt == MKDEV(4, 64) ? 1 : 0;
  });
}

ZAVIK_SELFTEST(serial_port, selftest_stage::late) {
  uart_8250_port *up = serial8250_get_port(0);
  uart_port *port = &up->port;

  // Autoconfiguration found the SoC UART a 16550A, and the console runs on it.
  SELFTEST_CHECK_EQ(port->type, PORT_16550A);
  SELFTEST_CHECK(port->fifosize == 16 && up->tx_loadsz == 16 && up->fcr == 0x81 && up->capabilities == 0x100);
  SELFTEST_CHECK(port->mapbase == 0x18020000 && port->irq == 11 && port->iotype == UPIO_MEM32 && port->regshift == 2);
  SELFTEST_CHECK(port->dev && !strcmp(dev_name(port->dev), "serial8250.0"));
  SELFTEST_CHECK(port->name && !strcmp(port->name, "ttyS0"));
  SELFTEST_CHECK((univ8250_console.flags & console_flag_enabled) && univ8250_console.index == 0);
  SELFTEST_CHECK(uart_console(port));
  int index = -1;
  SELFTEST_CHECK(uart_console_device(&univ8250_console, &index) == serial8250_reg.tty_driver && index == 0);

  int fd = open_ttyS0(O_RDWR | O_NOCTTY | O_NONBLOCK);
  SELFTEST_CHECK(fd >= 0);
  // The console's settings became the line's at the first open.
  ktermios t{};
  SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
  SELFTEST_CHECK_EQ(t.c_cflag & (CBAUD | CSIZE | PARENB), B115200 | CS8);

  serial_struct ss{};
  SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TIOCGSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
  SELFTEST_CHECK(ss.type == int(PORT_16550A) && ss.line == 0 && ss.irq == 11 && ss.xmit_fifo_size == 16);
  SELFTEST_CHECK(ss.io_type == UPIO_MEM32 && ss.iomem_base == 0x18020000 && ss.iomem_reg_shift == 2);
  SELFTEST_CHECK_EQ(unsigned(ss.baud_base), port->uartclk / 16);

  unsigned int lsr = 0;
  SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
  SELFTEST_CHECK_EQ(lsr, TIOCSER_TEMT);

  // Administrators: bad descriptions are refused.
  struct {
    int irq, baud_base, type;
  } refused[] = {
      {11, 9599, int(PORT_16550A)}, {int(nr_irqs), int(port->uartclk / 16), int(PORT_16550A)},
      {-1, int(port->uartclk / 16), int(PORT_16550A)}, {11, int(port->uartclk / 16), int(PORT_STARTECH)},
  };
  for (auto &c : refused) {
    serial_struct bad = ss;
    bad.irq = c.irq;
    bad.baud_base = c.baud_base;
    bad.type = c.type;
    SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&bad)), -EINVAL);
  }

  // Without the capability only the speed alias and custom divisor may change.
  const cred *saved;
  {
    cred *weak = prepare_creds();
    SELFTEST_CHECK(weak);
    cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
    saved = override_creds(weak);
    put_cred(weak);
  }
  serial_struct change = ss;
  change.irq = 10;
  long irq_change = tty_ioctl_fd(fd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&change));
  change = ss;
  change.flags = ss.flags | int(UPF_SPD_HI);
  change.custom_divisor = 5;
  long alias_change = tty_ioctl_fd(fd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&change));
  long reconfig = tty_ioctl_fd(fd, TIOCSERCONFIG, 0);
  revert_creds(saved);
  SELFTEST_CHECK_EQ(irq_change, -EPERM);
  SELFTEST_CHECK_EQ(alias_change, 0);
  SELFTEST_CHECK_EQ(reconfig, -EPERM);
  SELFTEST_CHECK((port->flags & UPF_SPD_MASK) == UPF_SPD_HI && port->custom_divisor == 5);
  // Put it back (the line runs at 115200, so the alias never applied).
  SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TIOCSSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
  SELFTEST_CHECK((port->flags & UPF_SPD_MASK) == 0 && port->custom_divisor == 0);

  // The transmit ring: stopped output keeps what is written; it holds 4095 bytes.
  file *f = fget(unsigned(fd));
  tty_struct *tty = file_tty(f);
  fput(f);
  stop_tty(tty);
  static unsigned char big[5000];
  memset(big, 'x', sizeof(big));
  SELFTEST_CHECK_EQ(tty->ops->write_room(tty), 4095);
  SELFTEST_CHECK_EQ(tty->ops->write(tty, big, 5000), 4095);
  SELFTEST_CHECK_EQ(tty->ops->write_room(tty), 0);
  SELFTEST_CHECK_EQ(tty->ops->chars_in_buffer(tty), 4095);
  SELFTEST_CHECK_EQ(tty->ops->put_char(tty, 'y'), 0);
  SELFTEST_CHECK_EQ(tty_ioctl_fd(fd, TIOCSERGETLSR, reinterpret_cast<unsigned long>(&lsr)), 0);
  SELFTEST_CHECK_EQ(lsr, TIOCSER_TEMT);  // stopped output counts as nothing to send
  tty->ops->flush_buffer(tty);
  SELFTEST_CHECK_EQ(tty->ops->chars_in_buffer(tty), 0);
  start_tty(tty);

  // The receive trigger attribute of the 16550A: 1, 4, 8 or 14 bytes.
  device *dev = line_device(port);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK(port->attr_group && port->attr_group->attrs[0]);
  device_attribute *trig = container_of(port->attr_group->attrs[0], device_attribute, attr);
  char buf[16];
  SELFTEST_CHECK_EQ(trig->show(dev, trig, buf), 2);
  SELFTEST_CHECK(!strcmp(buf, "8\n"));
  struct {
    const char *text;
    u8 code;
    const char *shown;
  } trigs[] = {{"10", 0x80, "8\n"}, {"100", 0xc0, "14\n"}, {"0", 0x00, "1\n"}, {"4", 0x40, "4\n"}, {"8", 0x80, "8\n"}};
  for (auto &c : trigs) {
    SELFTEST_CHECK_EQ(trig->store(dev, trig, c.text, strlen(c.text)), ssize_t(strlen(c.text)));
    SELFTEST_CHECK_EQ(up->fcr & UART_FCR_R_TRIG_MASK, c.code);
    SELFTEST_CHECK(trig->show(dev, trig, buf) > 0 && !strcmp(buf, c.shown));
  }
  SELFTEST_CHECK_EQ(trig->store(dev, trig, "", 0), -EINVAL);
  SELFTEST_CHECK(trig->store(dev, trig, "x", 1) < 0);
  put_device(dev);

  SELFTEST_CHECK_EQ(sys_close(unsigned(fd)), 0);
  (void)sys_unlink("/tmp/ttyS0");
  return 0;
}

// Raw mode: bytes typed on the serial line reach a reader one by one. The
// reader is a kernel thread of its own, since it sleeps in the line's read.
int raw_read_result;
const char *raw_read_failure;
completion raw_read_done;

#define RAW_CHECK(cond)                      \
  do {                                       \
    if (!(cond)) {                           \
      raw_read_failure = #cond;              \
      raw_read_result = __LINE__;            \
      complete(&raw_read_done);              \
      return 0;                              \
    }                                        \
  } while (0)

int raw_reader(void *) {
  int fd = open_ttyS0(O_RDWR | O_NOCTTY);
  RAW_CHECK(fd >= 0);
  ktermios saved{}, raw{};
  RAW_CHECK(tty_ioctl_fd(fd, TCGETS, reinterpret_cast<unsigned long>(&saved)) == 0);
  raw = saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  RAW_CHECK(tty_ioctl_fd(fd, TCSETS, reinterpret_cast<unsigned long>(&raw)) == 0);

  static const char prompt[] = "serial: raw line ready\n";
  RAW_CHECK(sys_write(unsigned(fd), prompt, sizeof(prompt) - 1) == long(sizeof(prompt) - 1));
  // The typed text carries a CR, which raw mode leaves alone, and a Ctrl-C.
  char got[8] = {};
  size_t have = 0;
  while (have < 7) {
    long n = sys_read(unsigned(fd), got + have, 7 - have);
    RAW_CHECK(n > 0);
    have += size_t(n);
  }
  RAW_CHECK(!memcmp(got, "zav\rik\x03", 7));
  RAW_CHECK(serial8250_get_port(0)->port.icount.rx >= 7);
  RAW_CHECK(tty_ioctl_fd(fd, TCSETS, reinterpret_cast<unsigned long>(&saved)) == 0);
  RAW_CHECK(sys_close(unsigned(fd)) == 0);
  (void)sys_unlink("/tmp/ttyS0");
  raw_read_result = 0;
  complete(&raw_read_done);
  return 0;
}
#undef RAW_CHECK

ZAVIK_SELFTEST(serial_raw_read, selftest_stage::late) {
  init_completion(&raw_read_done);
  raw_read_result = -1;
  task_struct *t = kthread_create(raw_reader, nullptr, "serial-raw");
  SELFTEST_CHECK(!IS_ERR(t));
  wake_up_process(t);
  wait_for_completion(&raw_read_done);
  if (raw_read_result)
    pr_err("serial_raw_read: line %d: %s\n", raw_read_result, raw_read_failure);
  SELFTEST_CHECK_EQ(raw_read_result, 0);
  return 0;
}

// A second description of the same registers replaces the port (detaching and
// attaching it again, console included); one without an interrupt is served by
// the poll timer alone.
ZAVIK_SELFTEST(serial_replace_poll, selftest_stage::late) {
  uart_8250_port *up = serial8250_get_port(0);
  uart_port *port = &up->port;
  auto describe = [&](unsigned int irq) {
    uart_8250_port tpl{};
    tpl.port.mapbase = port->mapbase;
    tpl.port.iotype = UPIO_MEM32;
    tpl.port.regshift = 2;
    tpl.port.flags = UPF_BOOT_AUTOCONF | UPF_IOREMAP | UPF_SKIP_TEST;
    tpl.port.uartclk = port->uartclk;
    tpl.port.irq = irq;
    tpl.port.dev = port->dev;
    return serial8250_register_8250_port(&tpl);
  };
  SELFTEST_CHECK_EQ(describe(0), 0);
  SELFTEST_CHECK(port->irq == 0 && port->type == PORT_16550A);
  SELFTEST_CHECK(univ8250_console.flags & console_flag_enabled);

  int fd = open_ttyS0(O_RDWR | O_NOCTTY | O_NONBLOCK);
  SELFTEST_CHECK(fd >= 0);
  file *f = fget(unsigned(fd));
  tty_struct *tty = file_tty(f);
  fput(f);
  static unsigned char lines[100];
  memset(lines, '\n', sizeof(lines));
  unsigned int irqs = kstat_irqs_cpu(11, 0);
  u32 target = port->icount.tx + sizeof(lines);
  SELFTEST_CHECK_EQ(tty->ops->write(tty, lines, sizeof(lines)), int(sizeof(lines)));
  for (int i = 0; i < 100 && port->icount.tx < target; i++)
    msleep(10);
  SELFTEST_CHECK_EQ(port->icount.tx, target);
  SELFTEST_CHECK_EQ(kstat_irqs_cpu(11, 0), irqs);
  SELFTEST_CHECK_EQ(sys_close(unsigned(fd)), 0);
  (void)sys_unlink("/tmp/ttyS0");

  SELFTEST_CHECK_EQ(describe(11), 0);
  SELFTEST_CHECK(port->irq == 11 && port->type == PORT_16550A);
  SELFTEST_CHECK(univ8250_console.flags & console_flag_enabled);
  return 0;
}

// "8250.nr_uarts=0": no console, no driver, no ttyS0.
ZAVIK_SELFTEST(serial_none, selftest_stage::late) {
  SELFTEST_CHECK(!serial8250_reg.tty_driver);
  SELFTEST_CHECK(!(univ8250_console.flags & console_flag_enabled));
  u32 number = 0;
  SELFTEST_CHECK_EQ(tty_dev_name_to_number("ttyS0", &number), -ENODEV);
  return 0;
}

// ---- RS485 direction control ----------------------------------------------------------

// RTS switched by software around a transmission on the board's UART: at once,
// and after a before-send delay during which a second start is ignored.
ZAVIK_SELFTEST(serial_rs485, selftest_stage::late) {
  uart_8250_port *up = serial8250_get_port(0);
  uart_port *port = &up->port;
  int fd = open_ttyS0(O_RDWR | O_NOCTTY | O_NONBLOCK);
  SELFTEST_CHECK(fd >= 0);
  file *f = fget(unsigned(fd));
  tty_struct *tty = file_tty(f);
  fput(f);
  volatile u32 *sent = &port->icount.tx;
  auto wait_both_empty = [&] {
    for (int i = 0; i < 100000 && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY; i++)
      barrier();
  };
  wait_both_empty();

  port->rs485 = {.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, .delay_rts_before_send = 0,
                 .delay_rts_after_send = 0, .padding = {}};
  {
    uart_port_lock lock(port);
    SELFTEST_CHECK_EQ(serial8250_em485_init(up), 0);
  }
  // Idle: RTS at its after-send level (off).
  SELFTEST_CHECK(!(serial_in(up, UART_MCR) & UART_MCR_RTS));

  // No delay: RTS goes to the sending level and the byte goes out in the same call.
  u32 before = *sent;
  SELFTEST_CHECK_EQ(tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\n"), 1), 1);
  SELFTEST_CHECK(serial_in(up, UART_MCR) & UART_MCR_RTS);
  SELFTEST_CHECK(!(up->ier & UART_IER_RDI));  // not receiving while sending
  for (int i = 0; i < 1000000 && *sent == before; i++)
    barrier();
  SELFTEST_CHECK_EQ(*sent, before + 1);
  // The stop waits for the shift register; once it is empty RTS drops and
  // reception comes back.
  wait_both_empty();
  {
    uart_port_lock lock(port);
    port->ops->stop_tx(port);
  }
  SELFTEST_CHECK(!(serial_in(up, UART_MCR) & UART_MCR_RTS));
  SELFTEST_CHECK(up->ier & UART_IER_RDI);

  // A 5 ms before-send delay: RTS switches, nothing is sent until the timer
  // fires, and a second start meanwhile changes nothing.
  port->rs485.delay_rts_before_send = 5;
  before = *sent;
  SELFTEST_CHECK_EQ(tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\n"), 1), 1);
  SELFTEST_CHECK(serial_in(up, UART_MCR) & UART_MCR_RTS);
  SELFTEST_CHECK(!(up->ier & UART_IER_THRI));
  SELFTEST_CHECK_EQ(tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\n"), 1), 1);
  SELFTEST_CHECK(!(up->ier & UART_IER_THRI));
  SELFTEST_CHECK_EQ(*sent, before);
  msleep(20);
  SELFTEST_CHECK_EQ(*sent, before + 2);

  wait_both_empty();
  {
    uart_port_lock lock(port);
    port->ops->stop_tx(port);
    serial8250_em485_destroy(up);
    port->rs485 = {};
    port->ops->set_mctrl(port, port->mctrl);
  }
  SELFTEST_CHECK(!up->em485);
  SELFTEST_CHECK(serial_in(up, UART_MCR) & UART_MCR_RTS);  // the line's own RTS again
  SELFTEST_CHECK_EQ(sys_close(unsigned(fd)), 0);
  (void)sys_unlink("/tmp/ttyS0");
  return 0;
}

// ---- SysRq ------------------------------------------------------------------------------

int test_key_runs;
void test_key_handler(int) { test_key_runs++; }
const sysrq_key_op test_key_op = {
    .handler = test_key_handler, .help_msg = "test(a)", .action_msg = "Test Key", .enable_mask = 0x10};
const sysrq_key_op other_op = {.handler = test_key_handler, .help_msg = "", .action_msg = "", .enable_mask = 0};

// /proc, mounted for the test: nothing has mounted it this early.
vfsmount *proc_mnt;

long write_text(const char *name, const char *text) {
  file *f = file_open_root(proc_mnt->mnt_root, proc_mnt, name, O_WRONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR(f);
  loff_t pos = 0;
  long n = kernel_write(f, text, strlen(text), &pos);
  fput(f);
  return n;
}

ZAVIK_SELFTEST(sysrq, selftest_stage::late) {
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  proc_mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(proc_mnt));
  // The trigger file: the help line for a key without a slot, then a loglevel key.
  SELFTEST_CHECK_EQ(write_text("sysrq-trigger", "h"), 1);
  int level = console_loglevel;
  SELFTEST_CHECK_EQ(write_text("sysrq-trigger", "7"), 1);
  SELFTEST_CHECK_EQ(console_loglevel, 7);
  console_loglevel = level;
  // Only the first byte counts, and the trigger ignores the mask.
  SELFTEST_CHECK_EQ(sysrq_toggle_support(0), 0);
  SELFTEST_CHECK_EQ(write_text("sysrq-trigger", "sysrq"), 5);
  SELFTEST_CHECK_EQ(write_text("sysrq-trigger", ""), 0);

  // A writer without CAP_SYS_ADMIN is refused, even with the file open.
  file *trigger = file_open_root(proc_mnt->mnt_root, proc_mnt, "sysrq-trigger", O_WRONLY, 0);
  SELFTEST_CHECK(!IS_ERR(trigger));
  cred *weak = prepare_creds();
  SELFTEST_CHECK(weak);
  cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
  const cred *saved = override_creds(weak);
  put_cred(weak);
  loff_t pos = 0;
  long unprivileged = kernel_write(trigger, "h", 1, &pos);
  revert_creds(saved);
  fput(trigger);
  SELFTEST_CHECK_EQ(unprivileged, -EPERM);

  // Registration: an empty slot takes a record once; only that record leaves it.
  SELFTEST_CHECK_EQ(register_sysrq_key('a', &test_key_op), 0);
  SELFTEST_CHECK_EQ(register_sysrq_key('a', &other_op), -1);
  SELFTEST_CHECK_EQ(register_sysrq_key('x', &other_op), -1);
  SELFTEST_CHECK_EQ(unregister_sysrq_key('x', &other_op), -1);
  SELFTEST_CHECK_EQ(register_sysrq_key('A', &other_op), 0);
  SELFTEST_CHECK_EQ(unregister_sysrq_key('A', &other_op), -1);

  // handle_sysrq honours the mask: shared bit, other bit, nothing enabled.
  struct {
    int mask, runs;
  } masks[] = {{0x10, 1}, {0x8, 0}, {0, 0}, {1, 1}};
  for (auto &c : masks) {
    sysrq_toggle_support(c.mask);
    test_key_runs = 0;
    handle_sysrq('a');
    SELFTEST_CHECK_EQ(test_key_runs, c.runs);
  }
  SELFTEST_CHECK_EQ(unregister_sysrq_key('a', &other_op), -1);
  SELFTEST_CHECK_EQ(unregister_sysrq_key('a', &test_key_op), 0);

  // kernel.sysrq: a write sets the mask; the setting keeps its own value.
  SELFTEST_CHECK_EQ(write_text("sys/kernel/sysrq", "16\n"), 3);
  SELFTEST_CHECK_EQ(sysrq_mask(), 16);
  sysrq_toggle_support(8);
  char buf[8] = {};
  file *setting = file_open_root(proc_mnt->mnt_root, proc_mnt, "sys/kernel/sysrq", O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(setting));
  pos = 0;
  long got = kernel_read(setting, buf, sizeof(buf) - 1, &pos);
  fput(setting);
  SELFTEST_CHECK_EQ(got, 3);
  SELFTEST_CHECK(!strcmp(buf, "16\n"));
  SELFTEST_CHECK_EQ(write_text("sys/kernel/sysrq", "1\n"), 2);
  SELFTEST_CHECK_EQ(sysrq_mask(), 1);
  return 0;
}

// With "sysrq_always_enabled" a key runs even with the mask 0.
ZAVIK_SELFTEST(sysrq_always_on, selftest_stage::late) {
  SELFTEST_CHECK_EQ(register_sysrq_key('a', &test_key_op), 0);
  sysrq_toggle_support(0);
  test_key_runs = 0;
  handle_sysrq('a');
  sysrq_toggle_support(1);
  SELFTEST_CHECK_EQ(unregister_sysrq_key('a', &test_key_op), 0);
  SELFTEST_CHECK_EQ(test_key_runs, 1);
  SELFTEST_CHECK_EQ(sysrq_mask(), 1);
  return 0;
}

// ---- Benchmark ---------------------------------------------------------------------------

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

// Instructions of writing n bytes and of their transmit interrupts. The
// processor waits in the wait instruction, not in the idle task, whose
// wake-up work would otherwise be counted for every interrupt; the timer
// tick's share over the transfer stays in the figure.
u32 write_and_drain(tty_struct *tty, uart_port *port, const unsigned char *buf, int n) {
  volatile u32 *sent = &port->icount.tx;
  u32 target = *sent + u32(n);
  u32 start = retired();
  if (tty->ops->write(tty, buf, n) != n)
    return 0;
  while (*sent < target)
    __asm__ __volatile__("wait");
  return retired() - start;
}

ZAVIK_SELFTEST(serial_bench, selftest_stage::late) {
  int fd = open_ttyS0(O_RDWR | O_NOCTTY | O_NONBLOCK);
  SELFTEST_CHECK(fd >= 0);
  file *f = fget(unsigned(fd));
  tty_struct *tty = file_tty(f);
  fput(f);
  uart_port *port = &serial8250_get_port(0)->port;
  static unsigned char text[4000];
  for (unsigned i = 0; i < sizeof(text); i++)
    text[i] = (i % 64 == 63) ? '\n' : static_cast<unsigned char>('a' + i % 26);
  retired_start();
  // The least of three runs of each length: background work now and then
  // lands in one of them.
  u32 short_run = ~0u, long_run = ~0u;
  for (int i = 0; i < 3; i++) {
    short_run = min(short_run, write_and_drain(tty, port, text, 1000));
    long_run = min(long_run, write_and_drain(tty, port, text, 4000));
  }
  SELFTEST_CHECK(short_run && long_run > short_run);
  u32 per_byte = (long_run - short_run) / 3000;
  pr_info("\nserial bench: console write %u instructions/byte (report)\n", per_byte);
  SELFTEST_CHECK_EQ(sys_close(unsigned(fd)), 0);
  (void)sys_unlink("/tmp/ttyS0");
  return 0;
}

}  // namespace

}  // namespace zavik

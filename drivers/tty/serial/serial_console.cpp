// The serial core's console helpers: writing with CR before LF, parsing
// "BAUDPARITYBITSFLOW" options and early-console addresses, and applying
// console settings to a port.
#include <zavik/console.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/serial_core.h>
#include <zavik/string.h>
#include <zavik/tty.h>

namespace zavik {

// The count is of source characters: "a\nb" with count 3 makes four putchar calls. The text needs
// no terminator, and the cast makes bytes above 127 arrive as positive values.
void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int)) {
  for (unsigned int i = 0; i < count; i++, s++) {
    if (*s == '\n')
      putchar(port, '\r');
    putchar(port, static_cast<unsigned char>(*s));
  }
}

// "115200n8r" yields 115200, 'n', 8 and 'r'. The text may stop after any field, and the fields it
// lacks keep the caller's values, so parity, bits and flow must be preset. The baud rate is stored
// regardless, as 0 when there are no digits.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow) {
  const char *s = options;
  *baud = int(simple_strtoul(s, nullptr, 10));
  while (*s >= '0' && *s <= '9')
    s++;
  if (*s)
    *parity = *s++;
  if (*s)
    *bits = *s++ - '0';
  if (*s)
    *flow = *s;
}

// A null co applies the settings without recording them. Recorded settings are taken over by
// uart_port_startup when the line is opened.
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow) {
  ktermios termios{};
  termios.c_cflag |= CREAD | HUPCL | CLOCAL;
  tty_termios_encode_baud_rate(&termios, u32(baud), u32(baud));

  if (bits == 7)
    termios.c_cflag |= CS7;
  else
    termios.c_cflag |= CS8;

  // Odd parity falls through because PARODD just picks the kind and PARENB switches parity on.
  // Other letters leave parity off.
  switch (parity) {
    case 'o':
    case 'O': termios.c_cflag |= PARODD; [[fallthrough]];
    case 'e':
    case 'E': termios.c_cflag |= PARENB; break;
  }
  if (flow == 'r')
    termios.c_cflag |= CRTSCTS;

  // A device on the other end that waits for DTR sees it.
  port->mctrl |= TIOCM_DTR;
  port->ops->set_termios(port, &termios, nullptr);
  // Read after set_termios, since a driver that calls uart_get_baud_rate may have changed the rate
  // in termios.
  if (co) {
    co->cflag = int(termios.c_cflag);
    co->speed = tty_termios_baud_rate(&termios);
  }
  return 0;
}

// "io,0x3f8,9600" yields UPIO_PORT, address 0x3f8 and options "9600"; without the second comma
// options becomes null.
int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options) {
  if (!p)
    return -EINVAL;
  struct style {
    const char *prefix;
    u8 iotype;
  };
  // Longer prefixes first where one is the start of another.
  static constexpr style styles[] = {
      {"mmio,", UPIO_MEM},           {"mmio16,", UPIO_MEM16},     {"mmio32,", UPIO_MEM32},
      {"mmio32be,", UPIO_MEM32BE},   {"mmio32native,", UPIO_MEM32BE}, {"io,", UPIO_PORT},
  };
  bool found = false;
  for (const style &st : styles) {
    size_t n = strlen(st.prefix);
    // The comma belongs to the prefix, so "mmio," does not match "mmio32,0x...".
    if (strncmp(p, st.prefix, n) == 0) {
      *iotype = st.iotype;
      p += n;
      found = true;
      break;
    }
  }
  if (!found) {
    // A bare address means byte-wide MMIO. p stays on the "0x", from which base 0 recognises
    // hexadecimal.
    if (strncmp(p, "0x", 2) != 0)
      return -EINVAL;
    *iotype = UPIO_MEM;
  }
  *addr = u32(simple_strtoull(p, nullptr, 0));
  p = strchr(p, ',');
  if (p)
    p++;
  *options = p;
  return 0;
}

tty_driver *uart_console_device(console *co, int *index) {
  uart_driver *p = static_cast<uart_driver *>(co->data);
  *index = co->index;
  return p->tty_driver;
}

}  // namespace zavik

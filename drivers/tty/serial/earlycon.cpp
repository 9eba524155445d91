// The early console: "earlycon=NAME,STYLE,ADDRESS,OPTIONS" starts a polled
// console on a UART described only by its address, before memory is set up.
#include <zavik/console.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/serial_8250.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// One static console and the device below carry the state through the steps: parse_options fills
// in the port, earlycon_init the name and index, and the entry's setup routine the write method.
// With a single pair there is a single early console, and setup_earlycon refuses another once this
// one is enabled. The write method starts out null so that register_earlycon can tell whether
// setup supplied one.
console early_con = {
    .name = "uart",
    .write = nullptr,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .match = nullptr,
    .flags = console_flag_replay | console_flag_boot,
    .index = 0,
    .cflag = 0,
    .speed = 0,
    .data = nullptr,
    .next = nullptr,
};

earlycon_device early_console_dev = {.con = &early_con, .port = {}, .options = {}, .baud = 0};

// Searched in order; the compatible texts serve device trees, which this system has none of.
constexpr earlycon_id earlycon_table[] = {
    {"uart", 0, "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", 0, "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", 0, "", early_serial8250_setup},
    {"ns16550", 0, "", early_serial8250_setup},
    {"uart", 0, "", early_serial8250_setup},
    {"uart8250", 0, "", early_serial8250_setup},
};

// Splits the entry's name into console name and index: "uart8250" becomes "uart" with index 8250,
// while "ns16550a" ends in a letter, has no digits to strip and leaves the index at 0.
void earlycon_init(earlycon_device *device, const char *name) {
  console *earlycon = device->con;
  uart_port *port = &device->port;

  // The entry's trailing digits become the console's index.
  size_t len = strlen(name);
  size_t stem = len;
  while (stem > 0 && isdigit(static_cast<unsigned char>(name[stem - 1])))
    stem--;
  // A stem too long for the name field is cut, leaving room for the terminator.
  size_t copy = stem < sizeof(earlycon->name) - 1 ? stem : sizeof(earlycon->name) - 1;
  memcpy(earlycon->name, name, copy);
  earlycon->name[copy] = '\0';
  if (stem < len) {
    unsigned long idx = simple_strtoul(name + stem, nullptr, 10);
    earlycon->index = s16(idx);
  }
  earlycon->data = &early_console_dev;

  const char *suffix = "";
  if (port->iotype == UPIO_MEM16)
    suffix = "16";
  else if (port->iotype == UPIO_MEM32)
    suffix = "32";
  else if (port->iotype == UPIO_MEM32BE)
    suffix = "32be";
  if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
      port->iotype == UPIO_MEM32BE) {
    // The %pa format takes a pointer to a phys_addr_t, hence the local copy.
    phys_addr_t addr = port->mapbase;
    pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", earlycon->name, earlycon->index, suffix, &addr,
            device->options);
  } else {
    pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index, port->iobase,
            device->options);
  }
}

// On -EINVAL the port is still untouched, as the error returns come before the first store. On
// success uart_parse_earlycon has moved options to the text after the address, or to null if
// nothing follows it.
int parse_options(earlycon_device *device, char *options) {
  uart_port *port = &device->port;
  u8 iotype;
  u32 addr;
  if (uart_parse_earlycon(options, &iotype, &addr, &options))
    return -EINVAL;
  switch (iotype) {
    case UPIO_MEM:
      port->mapbase = addr;
      break;
    // regshift is the log2 of the register spacing: with 1, register 3 lies at offset 6; with 2,
    // as in the 32-bit cases, at offset 12.
    case UPIO_MEM16:
      port->regshift = 1;
      port->mapbase = addr;
      break;
    case UPIO_MEM32:
    case UPIO_MEM32BE:
      port->regshift = 2;
      port->mapbase = addr;
      break;
    case UPIO_PORT:
      port->iobase = addr;
      break;
    default:
      return -EINVAL;
  }
  port->iotype = iotype;
  if (options) {
    // Conversion stops at the first character that is no digit, so "115200n8" yields 115200, while
    // the options field keeps the text up to the first space.
    device->baud = unsigned(simple_strtoul(options, nullptr, 0));
    size_t length = strcspn(options, " ");
    if (length > sizeof(device->options) - 1)
      length = sizeof(device->options) - 1;
    memcpy(device->options, options, length);
    device->options[length] = '\0';
  }
  return 0;
}

// The order matters: setup receives the device with its address, mapping and name filled in, and
// registration comes last because it needs the write method that setup installs.
int register_earlycon(char *buf, const earlycon_id *match) {
  uart_port *port = &early_console_dev.port;
  // A parsed address leaves nothing for the entry; otherwise it gets the whole text.
  if (buf && !parse_options(&early_console_dev, buf))
    buf = nullptr;

  // That is 1843200 Hz, at which a divisor of 1 gives 115200 baud.
  port->uartclk = 115200 * 16;
  // An I/O port address leaves mapbase at zero, and then there is nothing to map.
  if (port->mapbase) {
    port->membase = static_cast<u8 *>(ioremap_nocache(port->mapbase, 64));
    if (!port->membase) {
      phys_addr_t addr = port->mapbase;
      pr_err("earlycon: %s: Couldn't map %pa\n", "ioremap", &addr);
    }
  }
  earlycon_init(&early_console_dev, match->name);
  int err = match->setup(&early_console_dev, buf);
  if (err < 0)
    return err;
  if (!early_console_dev.con->write)
    return -ENODEV;
  register_console(early_console_dev.con);
  return 0;
}

}  // namespace

int setup_earlycon(char *buf) {
  if (!buf || !buf[0])
    return -EINVAL;
  if (early_con.flags & console_flag_enabled)
    return -EALREADY;
  for (const earlycon_id &match : earlycon_table) {
    size_t len = strlen(match.name);
    if (strncmp(buf, match.name, len) != 0)
      continue;
    // The name must end here, or "uart" would claim "uart8250,io,0x3f8": buf[4] is '8', so the
    // search moves on to the longer entry.
    if (buf[len]) {
      if (buf[len] != ',')
        continue;
      buf += len + 1;
    } else {
      // A bare name carries no address, and the null makes register_earlycon skip parsing.
      buf = nullptr;
    }
    return register_earlycon(buf, &match);
  }
  return -ENOENT;
}

// An unknown name or an early console that is already enabled counts as success for the caller;
// other errors are passed on.
int param_setup_earlycon(char *buf) {
  if (!buf)
    return -ENODEV;
  int err = setup_earlycon(buf);
  if (err == -ENOENT || err == -EALREADY)
    return 0;
  return err;
}

}  // namespace zavik

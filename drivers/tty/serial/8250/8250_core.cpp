// The 8250 driver's port table and uart_driver, its platform driver, the
// console that runs on a table port, and the interrupt plumbing shared by all
// ports: chains of ports on one line, the poll timer for ports without an
// interrupt and the backup timer for parts that drop THR-empty.
#include <zavik/console.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/mutex.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/serial_8250.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "8250.h"

namespace zavik {

namespace {

uart_8250_port serial8250_ports[UART_NR];
uart_ops univ8250_port_ops;
const uart_ops *base_ops;
void (*serial8250_isa_config)(int port, uart_port *up, u32 *capabilities);
platform_device *serial8250_isa_devs;

DEFINE_MUTEX(serial_mutex);  // orders registration against unregistration
DEFINE_MUTEX(hash_mutex);    // guards the interrupt chains

// The ports on one interrupt line: a circle through their list links.
struct irq_info {
  hlist_node node;
  int irq;
  list_head *head;
};
static_assert(sizeof(irq_info) == 16 || sizeof(void *) != 4, "a chain record is 16 bytes");

inline constexpr unsigned NR_IRQ_HASH = 32;
hlist_head irq_lists[NR_IRQ_HASH];

// ---- Interrupt chains ---------------------------------------------------------

irqreturn_t serial8250_interrupt(int irq, void *dev_id) {
  irq_info *i = static_cast<irq_info *>(dev_id);
  int pass_counter = 0, handled = 0;
  list_head *l = i->head, *end = nullptr;
  do {
    uart_8250_port *up = list_entry(l, uart_8250_port, list);
    uart_port *port = &up->port;
    if (port->handle_irq(port)) {
      handled = 1;
      end = nullptr;
    } else if (!end) {
      end = l;
    }
    l = l->next;
    if (l == i->head && pass_counter++ > 512) {
      pr_err_ratelimited("serial8250: too much work for irq%d\n", irq);
      break;
    }
  } while (l != end);
  return handled ? IRQ_HANDLED : IRQ_NONE;
}

// With interrupts masked; drops the chain record when it empties.
void serial_do_unlink(irq_info *i, uart_8250_port *up) {
  {
    irq_save_guard guard;
    if (!list_empty(i->head)) {
      if (i->head == &up->list)
        i->head = i->head->next;
      list_del(&up->list);
    } else {
      BUG_ON(i->head != &up->list);
      i->head = nullptr;
    }
  }
  if (!i->head) {
    hlist_del(&i->node);
    kfree(i);
  }
}

irq_info *find_irq_info(int irq) {
  hlist_head *h = &irq_lists[unsigned(irq) % NR_IRQ_HASH];
  for (hlist_node *n = h->first; n; n = n->next) {
    irq_info *i = hlist_entry(n, irq_info, node);
    if (i->irq == irq)
      return i;
  }
  return nullptr;
}

int serial_link_irq_chain(uart_8250_port *up) {
  int irq = int(up->port.irq);
  mutex_lock(&hash_mutex);
  irq_info *i = find_irq_info(irq);
  if (!i) {
    i = static_cast<irq_info *>(kzalloc(sizeof(irq_info), GFP_KERNEL));
    if (!i) {
      mutex_unlock(&hash_mutex);
      return -ENOMEM;
    }
    i->irq = irq;
    hlist_add_head(&i->node, &irq_lists[unsigned(irq) % NR_IRQ_HASH]);
  }
  mutex_unlock(&hash_mutex);

  int ret = 0;
  if (i->head) {
    list_add(&up->list, i->head);
  } else {
    INIT_LIST_HEAD(&up->list);
    i->head = &up->list;
    ret = request_irq(up->port.irq, serial8250_interrupt, up->port.irqflags, up->port.name, i);
    if (ret < 0) {
      mutex_lock(&hash_mutex);
      serial_do_unlink(i, up);
      mutex_unlock(&hash_mutex);
    }
  }
  return ret;
}

void serial_unlink_irq_chain(uart_8250_port *up) {
  mutex_lock(&hash_mutex);
  irq_info *i = find_irq_info(int(up->port.irq));
  BUG_ON(!i);
  BUG_ON(!i->head);
  if (list_empty(i->head))
    free_irq(up->port.irq, i);
  serial_do_unlink(i, up);
  mutex_unlock(&hash_mutex);
}

unsigned long uart_poll_timeout(uart_port *port) {
  unsigned long timeout = port->timeout;
  return timeout > 6 ? (timeout / 2 - 2) : 1;
}

void serial8250_timeout(unsigned long data) {
  uart_8250_port *up = reinterpret_cast<uart_8250_port *>(data);
  up->port.handle_irq(&up->port);
  mod_timer(&up->timer, u32(jiffies + uart_poll_timeout(&up->port)));
}

// For parts that do not raise THR-empty again: look for it every poll interval.
void serial8250_backup_timeout(unsigned long data) {
  uart_8250_port *up = reinterpret_cast<uart_8250_port *>(data);
  {
    uart_port_lock lock(&up->port);
    unsigned int ier = 0;
    if (up->port.irq) {
      ier = serial_in(up, UART_IER);
      serial_out(up, UART_IER, 0);
    }
    unsigned int iir = serial_in(up, UART_IIR);
    unsigned int lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= u8(lsr & UART_LSR_BRK_ERROR_BITS);
    circ_buf *xmit = uart_xmit(&up->port);
    if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
        ((xmit && !uart_circ_empty(xmit)) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
      iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
      iir |= UART_IIR_THRI;
    }
    if (!(iir & UART_IIR_NO_INT))
      serial8250_tx_chars(up);
    if (up->port.irq)
      serial_out(up, UART_IER, int(ier));
  }
  mod_timer(&up->timer, u32(jiffies + uart_poll_timeout(&up->port) + HZ / 5));
}

int univ8250_setup_irq(uart_8250_port *up) {
  uart_port *port = &up->port;
  if (up->errata & UART_BUG_THRE) {
    up->timer.function = serial8250_backup_timeout;
    mod_timer(&up->timer, u32(jiffies + uart_poll_timeout(port) + HZ / 5));
  }
  if (!port->irq) {
    mod_timer(&up->timer, u32(jiffies + uart_poll_timeout(port)));
    return 0;
  }
  return serial_link_irq_chain(up);
}

void univ8250_release_irq(uart_8250_port *up) {
  uart_port *port = &up->port;
  del_timer_sync(&up->timer);
  up->timer.function = serial8250_timeout;
  if (port->irq)
    serial_unlink_irq_chain(up);
}

const uart_8250_ops univ8250_driver_ops = {
    .setup_irq = univ8250_setup_irq,
    .release_irq = univ8250_release_irq,
};

// ---- The table ------------------------------------------------------------------

void serial8250_isa_init_ports() {
  static bool first = true;
  if (!first)
    return;
  first = false;

  if (serial8250_nr_uarts > UART_NR)
    serial8250_nr_uarts = UART_NR;

  for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
    uart_8250_port *up = &serial8250_ports[i];
    uart_port *port = &up->port;
    port->line = i;
    serial8250_init_port(up);
    if (!base_ops)
      base_ops = port->ops;
    port->ops = &univ8250_port_ops;
    setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
    up->ops = &univ8250_driver_ops;
    up->mcr_mask = 0xff;
    up->mcr_force = 0;
    serial8250_set_defaults(up);
  }
  univ8250_port_ops = *base_ops;
}

}  // namespace

uart_port *serial8250_port_of_device(device *dev) {
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  return state ? uart_state_port(state) : nullptr;
}

uart_8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities)) {
  serial8250_isa_config = v;
}

// ---- The console ------------------------------------------------------------------

namespace {

void univ8250_console_write(console *co, const char *s, unsigned int count) {
  serial8250_console_write_port(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(console *co, char *options) {
  if (co->index < 0 || unsigned(co->index) >= serial8250_nr_uarts)
    co->index = 0;
  uart_port *port = &serial8250_ports[co->index].port;
  port->cons = co;
  int retval = serial8250_console_setup(port, options, false);
  if (retval != 0)
    port->cons = nullptr;
  return retval;
}

// Takes over an early console named by access style and address.
int univ8250_console_match(console *co, char *name, int, char *options) {
  if (strncmp(name, "uart", 4) != 0)
    return -ENODEV;
  u8 iotype;
  u32 addr;
  if (uart_parse_earlycon(options, &iotype, &addr, &options))
    return -ENODEV;
  for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
    uart_port *port = &serial8250_ports[i].port;
    if (port->iotype != iotype)
      continue;
    if ((iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 || iotype == UPIO_MEM32BE) &&
        port->mapbase != addr)
      continue;
    if (iotype == UPIO_PORT && port->iobase != addr)
      continue;
    co->index = s16(i);
    port->cons = co;
    return serial8250_console_setup(port, options, true);
  }
  return -ENODEV;
}

}  // namespace

console univ8250_console = {
    .name = "ttyS",
    .write = univ8250_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = univ8250_console_setup,
    .match = univ8250_console_match,
    .flags = console_flag_replay | console_flag_anytime,
    .index = -1,
    .cflag = 0,
    .speed = 0,
    .data = &serial8250_reg,
    .next = nullptr,
};

uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &univ8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};

namespace {

int __init univ8250_console_init() {
  if (serial8250_nr_uarts == 0)
    return -ENODEV;
  serial8250_isa_init_ports();
  register_console(&univ8250_console);
  return 0;
}
console_initcall(univ8250_console_init);

// ---- Registration ---------------------------------------------------------------

uart_8250_port *serial8250_find_match_or_unused(uart_port *port) {
  for (unsigned i = 0; i < serial8250_nr_uarts; i++)
    if (uart_match_port(&serial8250_ports[i].port, port))
      return &serial8250_ports[i];
  unsigned i = port->line;
  if (i < serial8250_nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN &&
      serial8250_ports[i].port.iobase == 0)
    return &serial8250_ports[i];
  for (i = 0; i < serial8250_nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
      return &serial8250_ports[i];
  for (i = 0; i < serial8250_nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN)
      return &serial8250_ports[i];
  return nullptr;
}

void serial8250_overrun_backoff_work(work_struct *work) {
  uart_8250_port *up = container_of(to_delayed_work(work), uart_8250_port, overrun_backoff);
  uart_port_lock lock(&up->port);
  up->ier |= UART_IER_RLSI | UART_IER_RDI;
  up->port.read_status_mask |= UART_LSR_DR;
  serial_out(up, UART_IER, up->ier);
}

}  // namespace

int serial8250_register_8250_port(uart_8250_port *up) {
  if (up->port.uartclk == 0)
    return -EINVAL;
  mutex_guard guard(&serial_mutex);

  uart_8250_port *uart = serial8250_find_match_or_unused(&up->port);
  if (!uart || uart->port.type == PORT_8250_CIR)
    return -ENOSPC;

  if (uart->port.dev)
    uart_remove_one_port(&serial8250_reg, &uart->port);

  uart->port.iobase = up->port.iobase;
  uart->port.membase = up->port.membase;
  uart->port.irq = up->port.irq;
  uart->port.irqflags = up->port.irqflags;
  uart->port.uartclk = up->port.uartclk;
  uart->port.fifosize = up->port.fifosize;
  uart->port.regshift = up->port.regshift;
  uart->port.iotype = up->port.iotype;
  uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
  uart->errata = up->errata;
  uart->port.mapbase = up->port.mapbase;
  uart->port.mapsize = up->port.mapsize;
  uart->port.private_data = up->port.private_data;
  uart->tx_loadsz = up->tx_loadsz;
  uart->capabilities = up->capabilities;
  uart->port.throttle = up->port.throttle;
  uart->port.unthrottle = up->port.unthrottle;
  uart->port.rs485_config = up->port.rs485_config;
  uart->port.rs485 = up->port.rs485;
  uart->dma = up->dma;
  if (uart->port.fifosize && !uart->tx_loadsz)
    uart->tx_loadsz = uart->port.fifosize;
  if (up->port.dev)
    uart->port.dev = up->port.dev;
  if (up->port.flags & UPF_FIXED_TYPE)
    uart->port.type = up->port.type;

  serial8250_set_defaults(uart);

  if (up->port.serial_in)
    uart->port.serial_in = up->port.serial_in;
  if (up->port.serial_out)
    uart->port.serial_out = up->port.serial_out;
  if (up->port.handle_irq)
    uart->port.handle_irq = up->port.handle_irq;
  if (up->port.set_termios)
    uart->port.set_termios = up->port.set_termios;
  if (up->port.set_ldisc)
    uart->port.set_ldisc = up->port.set_ldisc;
  if (up->port.get_mctrl)
    uart->port.get_mctrl = up->port.get_mctrl;
  if (up->port.set_mctrl)
    uart->port.set_mctrl = up->port.set_mctrl;
  if (up->port.startup)
    uart->port.startup = up->port.startup;
  if (up->port.shutdown)
    uart->port.shutdown = up->port.shutdown;
  if (up->port.pm)
    uart->port.pm = up->port.pm;
  if (up->port.handle_break)
    uart->port.handle_break = up->port.handle_break;
  if (up->dl_read)
    uart->dl_read = up->dl_read;
  if (up->dl_write)
    uart->dl_write = up->dl_write;

  int ret;
  if (uart->port.type != PORT_8250_CIR) {
    if (serial8250_isa_config)
      serial8250_isa_config(0, &uart->port, &uart->capabilities);
    if (serial8250_skip_txen_test)
      uart->port.quirks |= UPQ_NO_TXEN_TEST;
    ret = uart_add_one_port(&serial8250_reg, &uart->port);
    if (ret) {
      uart->port.dev = nullptr;
      return ret;
    }
    ret = int(uart->port.line);
  } else {
    pr_info("skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
            static_cast<unsigned long long>(uart->port.mapbase), uart->port.irq);
    ret = 0;
  }

  if (up->overrun_backoff_time_ms > 0) {
    uart->overrun_backoff_time_ms = up->overrun_backoff_time_ms;
    INIT_DELAYED_WORK(&uart->overrun_backoff, serial8250_overrun_backoff_work);
  } else {
    uart->overrun_backoff_time_ms = 0;
  }
  return ret;
}

void serial8250_unregister_port(int line) {
  uart_8250_port *uart = &serial8250_ports[line];
  mutex_guard guard(&serial_mutex);
  if (uart->em485) {
    irq_save_guard irqs;
    serial8250_em485_destroy(uart);
  }
  uart_remove_one_port(&serial8250_reg, &uart->port);
  if (serial8250_isa_devs) {
    uart->port.flags &= ~UPF_BOOT_AUTOCONF;
    if (serial8250_skip_txen_test)
      uart->port.quirks |= UPQ_NO_TXEN_TEST;
    uart->port.type = PORT_UNKNOWN;
    uart->port.dev = &serial8250_isa_devs->dev;
    uart->capabilities = 0;
    (void)uart_add_one_port(&serial8250_reg, &uart->port);
  } else {
    uart->port.dev = nullptr;
  }
}

void serial8250_suspend_port(int line) {
  uart_8250_port *up = &serial8250_ports[line];
  uart_port *port = &up->port;
  if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
    serial_out(up, UART_SCR, 0xa5);
    if (serial_in(up, UART_SCR) == 0xa5)
      up->canary = 0xa5;
  }
  uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line) {
  uart_8250_port *up = &serial8250_ports[line];
  uart_port *port = &up->port;
  up->canary = 0;
  if (up->capabilities & UART_NATSEMI) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_NS);
    u8 tmp = u8(serial_in(up, UART_NS_EXCR2));
    if ((tmp & UART_NS_PRESC_MASK) != UART_NS_PRESC_DIV1) {
      tmp &= ~UART_NS_PRESC_CLEAR;
      tmp |= UART_NS_PRESC_DIV1;
      serial_out(up, UART_NS_EXCR2, tmp);
    }
    serial_out(up, UART_LCR, 0);
    port->uartclk = 921600 * 16;
  }
  uart_resume_port(&serial8250_reg, port);
}

// ---- The platform driver ----------------------------------------------------------

namespace {

int serial8250_probe(platform_device *dev) {
  const plat_serial8250_port *p = static_cast<const plat_serial8250_port *>(dev_get_platdata(&dev->dev));
  unsigned long irqflag = serial8250_share_irqs ? IRQF_SHARED : 0;
  for (int i = 0; p && p->flags != 0; p++, i++) {
    uart_8250_port uart{};
    uart.port.iobase = p->iobase;
    uart.port.membase = static_cast<u8 *>(p->membase);
    uart.port.irq = p->irq;
    uart.port.irqflags = p->irqflags;
    uart.port.uartclk = p->uartclk;
    uart.port.regshift = p->regshift;
    uart.port.iotype = p->iotype;
    uart.port.flags = p->flags;
    uart.port.mapbase = p->mapbase;
    uart.port.hub6 = p->hub6;
    uart.port.private_data = p->private_data;
    uart.port.type = p->type;
    uart.port.serial_in = p->serial_in;
    uart.port.serial_out = p->serial_out;
    uart.port.handle_irq = p->handle_irq;
    uart.port.handle_break = p->handle_break;
    uart.port.set_termios = p->set_termios;
    uart.port.set_ldisc = p->set_ldisc;
    uart.port.get_mctrl = p->get_mctrl;
    uart.port.pm = p->pm;
    uart.port.dev = &dev->dev;
    uart.port.irqflags |= irqflag;
    int ret = serial8250_register_8250_port(&uart);
    if (ret < 0)
      dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
              static_cast<unsigned long>(p->iobase),
              static_cast<unsigned long long>(p->mapbase), p->irq, ret);
  }
  return 0;
}

int serial8250_remove(platform_device *dev) {
  for (unsigned i = 0; i < serial8250_nr_uarts; i++)
    if (serial8250_ports[i].port.dev == &dev->dev)
      serial8250_unregister_port(int(i));
  return 0;
}

int serial8250_suspend(platform_device *dev, int) {
  for (unsigned i = 0; i < UART_NR; i++) {
    uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
      uart_suspend_port(&serial8250_reg, &up->port);
  }
  return 0;
}

int serial8250_resume(platform_device *dev) {
  for (unsigned i = 0; i < UART_NR; i++) {
    uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
      serial8250_resume_port(int(i));
  }
  return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .shutdown = nullptr,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

void serial8250_register_ports(uart_driver *drv, device *dev) {
  for (unsigned i = 0; i < serial8250_nr_uarts; i++) {
    uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type == PORT_8250_CIR || up->port.dev)
      continue;
    up->port.dev = dev;
    if (serial8250_skip_txen_test)
      up->port.quirks |= UPQ_NO_TXEN_TEST;
    (void)uart_add_one_port(drv, &up->port);
  }
}

int __init serial8250_init() {
  if (serial8250_nr_uarts == 0)
    return -ENODEV;
  serial8250_isa_init_ports();
  pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", serial8250_nr_uarts,
          serial8250_share_irqs ? "en" : "dis");
  serial8250_reg.nr = UART_NR;
  int ret = uart_register_driver(&serial8250_reg);
  if (ret)
    return ret;

  serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
  if (!serial8250_isa_devs) {
    ret = -ENOMEM;
    goto unreg_uart_drv;
  }
  ret = platform_device_add(serial8250_isa_devs);
  if (ret)
    goto put_dev;

  serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

  ret = platform_driver_register(&serial8250_isa_driver);
  if (ret == 0)
    return 0;
  platform_device_del(serial8250_isa_devs);
put_dev:
  platform_device_put(serial8250_isa_devs);
  serial8250_isa_devs = nullptr;
unreg_uart_drv:
  uart_unregister_driver(&serial8250_reg);
  return ret;
}
device_initcall(serial8250_init);

}  // namespace

}  // namespace zavik

// The register-level 8250/16450/16550 driver: register access per bus style,
// start-up and shutdown, line settings, the receive and transmit loops,
// interrupt service, modem lines and break, and the console write.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <zavik/bug.h>
#include <zavik/console.h>
#include <zavik/device.h>
#include <zavik/irqdesc.h>
#include <zavik/sysfs.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <asm/page.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/serial_8250.h>
#include <zavik/tty.h>

#include "8250.h"

namespace zavik {

// Drives a UART through a pair of access functions chosen from the port's iotype, so the rest of
// the code deals in register offsets. Configuration claims the address window, probes the chip
// type and takes FIFO sizes, capabilities and the FIFO control value from a table. Start-up quiets
// the part, tests it for interrupt errata and calls the interrupt setup hook; the termios call
// then enables the receive interrupts. From there the handler drains the receiver, checks the
// modem lines and refills the transmitter under the port lock. These paths share cached IER, LCR,
// MCR and FCR values and saved status flags.
void serial8250_udelay(unsigned long us) { udelay(us); }

namespace {

// ---- Register access --------------------------------------------------------

unsigned int hub6_serial_in(uart_port *p, int offset) {
  // Register access is indirect: the first I/O address takes an index built from hub6 and the
  // register offset, the next one carries the data. The two accesses form one transaction, and
  // hub6 must be non-zero, since the index starts at hub6 - 1.
  offset = offset << p->regshift;
  iowrite8(u8(p->hub6 - 1 + offset), reinterpret_cast<void *>(mips_io_port_base + p->iobase));
  return ioread8(reinterpret_cast<void *>(mips_io_port_base + p->iobase + 1));
}

void hub6_serial_out(uart_port *p, int offset, int value) {
  offset = offset << p->regshift;
  iowrite8(u8(p->hub6 - 1 + offset), reinterpret_cast<void *>(mips_io_port_base + p->iobase));
  iowrite8(u8(value), reinterpret_cast<void *>(mips_io_port_base + p->iobase + 1));
}

// The memory accessors differ in width and byte order alone. The offset is scaled by regshift:
// with regshift 2, the line status register (offset 5) lies 20 bytes above membase.
unsigned int mem_serial_in(uart_port *p, int offset) { return ioread8(p->membase + (offset << p->regshift)); }
void mem_serial_out(uart_port *p, int offset, int value) { iowrite8(u8(value), p->membase + (offset << p->regshift)); }
unsigned int mem16_serial_in(uart_port *p, int offset) { return ioread16(p->membase + (offset << p->regshift)); }
void mem16_serial_out(uart_port *p, int offset, int value) {
  iowrite16(u16(value), p->membase + (offset << p->regshift));
}
unsigned int mem32_serial_in(uart_port *p, int offset) { return ioread32(p->membase + (offset << p->regshift)); }
void mem32_serial_out(uart_port *p, int offset, int value) {
  iowrite32(u32(value), p->membase + (offset << p->regshift));
}
unsigned int mem32be_serial_in(uart_port *p, int offset) { return ioread32be(p->membase + (offset << p->regshift)); }
void mem32be_serial_out(uart_port *p, int offset, int value) {
  iowrite32be(u32(value), p->membase + (offset << p->regshift));
}
unsigned int io_serial_in(uart_port *p, int offset) {
  return ioread8(reinterpret_cast<void *>(mips_io_port_base + p->iobase + (offset << p->regshift)));
}
void io_serial_out(uart_port *p, int offset, int value) {
  iowrite8(u8(value), reinterpret_cast<void *>(mips_io_port_base + p->iobase + (offset << p->regshift)));
}

// Both divisor helpers expect the caller to have opened the divisor latch through LCR; otherwise
// these offsets reach the data and interrupt-enable registers. A divisor of 0x0180 is split into
// 0x80 for DLL and 0x01 for DLM.
int default_serial_dl_read(uart_8250_port *up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }
void default_serial_dl_write(uart_8250_port *up, int value) {
  serial_out(up, UART_DLL, value & 0xff);
  serial_out(up, UART_DLM, value >> 8 & 0xff);
}

int serial8250_default_handle_irq(uart_port *port);

// Besides the accessors, this resets dl_read, dl_write and handle_irq to the defaults, so a custom
// hook has to be installed after this call or it is lost.
void set_io_from_upio(uart_port *p) {
  uart_8250_port *up = up_to_u8250p(p);
  up->dl_read = default_serial_dl_read;
  up->dl_write = default_serial_dl_write;
  switch (p->iotype) {
    case UPIO_HUB6:
      p->serial_in = hub6_serial_in;
      p->serial_out = hub6_serial_out;
      break;
    case UPIO_MEM:
      p->serial_in = mem_serial_in;
      p->serial_out = mem_serial_out;
      break;
    case UPIO_MEM16:
      p->serial_in = mem16_serial_in;
      p->serial_out = mem16_serial_out;
      break;
    case UPIO_MEM32:
      p->serial_in = mem32_serial_in;
      p->serial_out = mem32_serial_out;
      break;
    case UPIO_MEM32BE:
      p->serial_in = mem32be_serial_in;
      p->serial_out = mem32be_serial_out;
      break;
    default:
      p->serial_in = io_serial_in;
      p->serial_out = io_serial_out;
      break;
  }
  // Remembers which iotype the accessors belong to; start-up and config_port compare against it
  // and call this function again when the two differ.
  up->cur_iotype = p->iotype;
  p->handle_irq = serial8250_default_handle_irq;
}

// Names the bus styles for which the start-up interrupt test reads a register back after writing
// IER.
bool is_mmio_style(u8 iotype) {
  return iotype == UPIO_MEM || iotype == UPIO_MEM32 || iotype == UPIO_AU || iotype == UPIO_MEM32BE ||
         iotype == UPIO_MEM16;
}

// The 16C950's indexed control registers (CSR at index 0x0c: writing 0 resets the part).
inline constexpr int UART_ACR = 0x00, UART_ICR = 5, UART_ACR_TXDIS = 0x04, UART_ACR_ICRRD = 0x40, UART_CSR = 0x0c;
// The Exar parts' device identity (0x82, 0x84 and 0x88 name the XR17V35x family) and sleep registers.
inline constexpr int UART_EXAR_DVID = 0x8d, UART_EXAR_SLEEP = 0x8b;

// SCR holds the index and ICR carries the value, so the two writes must stay in this order, and
// whatever was in the scratch register is lost.
void serial_icr_write(uart_8250_port *up, int offset, int value) {
  serial_out(up, UART_SCR, offset);
  serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(uart_8250_port *up, int offset) {
  // Reads of the indexed registers work while ACR has ICRRD set. ICR shares its offset with the
  // line status register, so ACR is put back from the cached copy before returning; otherwise
  // later status reads would fetch an indexed register instead.
  serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
  serial_out(up, UART_SCR, offset);
  unsigned int value = serial_in(up, UART_ICR);
  serial_icr_write(up, UART_ACR, up->acr);
  return value;
}

void serial8250_clear_fifos(uart_8250_port *p) {
  if (p->capabilities & UART_CAP_FIFO) {
    // The clear bits take effect with the FIFOs enabled, hence the enabling write first. The last
    // write leaves the FIFOs off, so a caller that wants them on must write FCR again afterwards.
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(p, UART_FCR, 0);
  }
}

// Sleep control of parts that have it.
void serial8250_set_sleep(uart_8250_port *p, int sleep) {
  if (p->capabilities & UART_CAP_SLEEP) {
    u8 lcr = 0, efr = 0;
    if (p->capabilities & UART_CAP_EFR) {
      lcr = u8(serial_in(p, UART_LCR));
      efr = u8(serial_in(p, UART_EFR));
      // On parts with an EFR the sleep bit in IER is locked until ECB is set. EFR is visible with
      // LCR in configuration mode B, and IER is reachable again once LCR is back at 0, which fixes
      // the order of these three writes.
      serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
      serial_out(p, UART_EFR, UART_EFR_ECB);
      serial_out(p, UART_LCR, 0);
    }
    // This replaces the whole register, so interrupt enables that were set in IER are dropped as
    // well.
    serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
    if (p->capabilities & UART_CAP_EFR) {
      serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
      serial_out(p, UART_EFR, efr);
      serial_out(p, UART_LCR, lcr);
    }
  }
}

}  // namespace

// ---- The port-type table ------------------------------------------------------

constexpr serial8250_config make_config(const char *name, u16 fifo, u16 load, u8 fcr, u32 flags, u8 t0 = 0, u8 t1 = 0,
                                        u8 t2 = 0, u8 t3 = 0) {
  return {name, fifo, load, fcr, {t0, t1, t2, t3}, flags};
}

// Builds the table at compile time, indexed by port type number; indices that are not assigned
// stay zeroed. After the name come FIFO size, bytes loaded per transmit interrupt, the FCR value,
// the capability flags and up to four receive trigger levels in bytes.
constexpr auto build_uart_config() {
  struct table {
    serial8250_config rows[PORT_TYPE_COUNT];
  } t{};
  t.rows[0] = make_config("unknown", 1, 1, 0x00, 0);
  t.rows[1] = make_config("8250", 1, 1, 0x00, 0);
  t.rows[2] = make_config("16450", 1, 1, 0x00, 0);
  t.rows[3] = make_config("16550", 1, 1, 0x00, 0);
  // The top two bits of the FCR value select one of the four trigger levels: 0x81 >> 6 is 2, which
  // picks the third level, 8 bytes. A row that gives no levels gets no trigger attribute in sysfs.
  t.rows[4] = make_config("16550A", 16, 16, 0x81, 0x100, 1, 4, 8, 14);
  t.rows[5] = make_config("Cirrus", 1, 1, 0x00, 0);
  t.rows[6] = make_config("ST16650", 1, 1, 0x00, 0x700);
  t.rows[7] = make_config("ST16650V2", 32, 16, 0x41, 0x700, 8, 16, 24, 28);
  t.rows[8] = make_config("TI16750", 64, 64, 0xa1, 0xd00, 1, 16, 32, 56);
  t.rows[9] = make_config("Startech", 1, 1, 0x00, 0);
  t.rows[10] = make_config("16C950/954", 128, 128, 0x81, 0x500);
  t.rows[11] = make_config("ST16654", 64, 32, 0x61, 0x700, 8, 16, 56, 60);
  t.rows[12] = make_config("XR16850", 128, 128, 0x81, 0x700);
  t.rows[13] = make_config("RSA", 2048, 2048, 0xc1, 0x100);
  t.rows[14] = make_config("NS16550A", 16, 16, 0x81, 0x108);
  t.rows[15] = make_config("XScale", 32, 32, 0x81, 0x3100);
  t.rows[17] = make_config("OCTEON", 64, 64, 0x81, 0x100);
  t.rows[18] = make_config("AR7", 16, 16, 0x01, 0x100);
  t.rows[19] = make_config("U6_16550A", 64, 64, 0x81, 0x900);
  t.rows[20] = make_config("Tegra", 32, 8, 0x51, 0x2100, 1, 4, 8, 14);
  t.rows[21] = make_config("XR17D15X", 64, 64, 0x81, 0xf00);
  t.rows[22] = make_config("LPC3220", 64, 32, 0x09, 0x100);
  t.rows[23] = make_config("CIR port", 0, 0, 0x00, 0);
  t.rows[24] = make_config("XR17V35X", 256, 256, 0xf1, 0xf00);
  t.rows[25] = make_config("TruManage", 1, 1024, 0x00, 0x4000);
  t.rows[26] = make_config("Altera 16550 FIFO32", 32, 32, 0x81, 0x900);
  t.rows[27] = make_config("Altera 16550 FIFO64", 64, 64, 0x81, 0x900);
  t.rows[28] = make_config("Altera 16550 FIFO128", 128, 128, 0x81, 0x900);
  t.rows[29] = make_config("Palmchip BK-3103", 16, 16, 0x81, 0x100, 1, 4, 8, 14);
  t.rows[30] = make_config("16550A_FSL64", 64, 63, 0xa1, 0x100);
  t.rows[40] = make_config("Nuvoton 16550", 16, 16, 0x87, 0x100, 1, 4, 8, 14);
  t.rows[95] = make_config("TI DA8xx/66AK2x", 16, 16, 0x89, 0x900, 1, 4, 8, 14);
  t.rows[117] = make_config("MediaTek BTIF", 16, 16, 0x07, 0x100);
  return t;
}

constinit const auto uart_config_table = build_uart_config();
static_assert(sizeof(uart_config_table) == sizeof(serial8250_config[PORT_TYPE_COUNT]));
// An out-of-range type yields row 0, "unknown", so callers can use the reference without checking
// the type first.
const serial8250_config &serial8250_type_row(unsigned type) {
  return uart_config_table.rows[type < PORT_TYPE_COUNT ? type : 0];
}

namespace {

const serial8250_config &type_row(unsigned type) { return serial8250_type_row(type); }

}  // namespace

// ---- Initialisation helpers ------------------------------------------------------

void serial8250_rpm_get(uart_8250_port *) {}
void serial8250_rpm_put(uart_8250_port *) {}

void serial8250_rpm_get_tx(uart_8250_port *p) {
  if (!(p->capabilities & UART_CAP_RPM))
    return;
  // This is a flag and not a count: repeated start_tx calls are undone by a single stop.
  p->rpm_tx_active = 1;
}

void serial8250_rpm_put_tx(uart_8250_port *p) {
  if (!(p->capabilities & UART_CAP_RPM))
    return;
  p->rpm_tx_active = 0;
}

void serial8250_clear_and_reinit_fifos(uart_8250_port *p) {
  serial8250_clear_fifos(p);
  // Clearing leaves FCR at 0, so the cached value has to be written to bring back the FIFO enable
  // and the trigger level.
  serial_out(p, UART_FCR, p->fcr);
}

void serial8250_set_defaults(uart_8250_port *up) {
  uart_port *port = &up->port;
  // A fixed-type port takes its parameters from the table without probing. Zero means not set, so
  // a size or capability supplied beforehand wins over the table row.
  if (port->flags & UPF_FIXED_TYPE) {
    const serial8250_config &row = type_row(port->type);
    if (!port->fifosize)
      port->fifosize = row.fifo_size;
    if (!up->tx_loadsz)
      up->tx_loadsz = row.tx_loadsz;
    if (!up->capabilities)
      up->capabilities = row.flags;
  }
  set_io_from_upio(port);
}

// ---- Autoconfiguration -----------------------------------------------------------

namespace {

// Counts how many bytes the receive FIFO holds, by looping bytes back.
int size_fifo(uart_8250_port *up) {
  // The part is looped back at its highest rate and 256 bytes are written without waiting. Those
  // that fit come back into the receive FIFO, and counting them gives its depth. Registers are
  // saved first because the port may already be configured.
  u8 old_lcr = u8(serial_in(up, UART_LCR));
  serial_out(up, UART_LCR, 0);
  u8 old_fcr = u8(serial_in(up, UART_FCR));
  u8 old_mcr = u8(serial_in(up, UART_MCR));
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  int old_dl = serial_dl_read(up);
  serial_dl_write(up, 1);
  serial_out(up, UART_LCR, 0x03);
  for (int count = 0; count < 256; count++)
    serial_out(up, UART_TX, count);
  // Gives the transmit FIFO time to drain through the loop. With a 1.8432 MHz clock and divisor 1,
  // ten bits take about 87 microseconds, so 128 bytes need about 11 ms.
  mdelay(20);
  int count = 0;
  // The limit of 256 ends the loop even if the data-ready bit never clears.
  for (; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
    serial_in(up, UART_RX);
  serial_out(up, UART_FCR, old_fcr);
  serial_out(up, UART_MCR, old_mcr);
  // The latch must be open to restore the divisor, so the old LCR goes back last and closes it
  // again.
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  serial_dl_write(up, old_dl);
  serial_out(up, UART_LCR, old_lcr);
  return count;
}

unsigned int autoconfig_read_divisor_id(uart_8250_port *p) {
  u8 old_lcr = u8(serial_in(p, UART_LCR));
  serial_out(p, UART_LCR, UART_LCR_DLAB);
  int old_dl = serial_dl_read(p);
  // Some parts answer with an identity when the divisor has been set to 0. The caller in
  // autoconfig_has_efr looks at the high byte, so a reading of 0x1004 gives 0x10 and means
  // PORT_16850. The previous divisor and LCR are restored before returning.
  serial_dl_write(p, 0);
  unsigned int id = unsigned(serial_dl_read(p));
  serial_dl_write(p, old_dl);
  serial_out(p, UART_LCR, old_lcr);
  return id;
}

// A part with an enhanced-feature register: 16C950, XR16850, ST16654 or ST16650V2.
void autoconfig_has_efr(uart_8250_port *up) {
  up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
  up->acr = 0;
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, UART_EFR_ECB);
  serial_out(up, UART_LCR, 0x00);
  // These indexed reads depend on the ECB bit set just above and on LCR being back at 0, where SCR
  // and ICR are reachable.
  unsigned id1 = serial_icr_read(up, 8), id2 = serial_icr_read(up, 9), id3 = serial_icr_read(up, 10);
  unsigned rev = serial_icr_read(up, 11);
  if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
    up->port.type = PORT_16C950;
    // Marks the one revision for which serial8250_get_divisor must avoid divisors with a zero low
    // byte.
    if (id3 == 0x52 && rev == 0x01)
      up->errata |= UART_BUG_QUOT;
    return;
  }
  unsigned id = autoconfig_read_divisor_id(up) >> 8;
  if (id == 0x10 || id == 0x12 || id == 0x14) {
    up->port.type = PORT_16850;
    return;
  }
  // Neither identity matched, so the FIFO depth decides between the two remaining candidates.
  up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

void autoconfig_8250(uart_8250_port *up) {
  up->port.type = PORT_8250;
  u8 scratch = u8(serial_in(up, UART_SCR));
  // The two patterns are bitwise complements, so each scratch bit has to hold both a 0 and a 1. A
  // part without a scratch register does not echo both and stays an 8250. The old content is put
  // back afterwards.
  serial_out(up, UART_SCR, 0xa5);
  u8 status1 = u8(serial_in(up, UART_SCR));
  serial_out(up, UART_SCR, 0x5a);
  u8 status2 = u8(serial_in(up, UART_SCR));
  serial_out(up, UART_SCR, scratch);
  if (status1 == 0xa5 && status2 == 0x5a)
    up->port.type = PORT_16450;
}

// Starts from plain 16550A and refines it; most tests return as soon as they match, and the later
// ones rely on the earlier ones having failed. The capabilities collected here are compared with
// the table by serial8250_autoconfig and then replaced by the table's flags, so a new match needs
// a table row that agrees with it.
void autoconfig_16550a(uart_8250_port *up) {
  up->port.type = PORT_16550A;
  up->capabilities |= UART_CAP_FIFO;

  if (up->port.flags & UPF_EXAR_EFR) {
    unsigned id = serial_in(up, UART_EXAR_DVID);
    if (id == 0x82 || id == 0x84 || id == 0x88) {
      up->port.type = PORT_XR17V35X;
      up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
      return;
    }
  }

  serial_out(up, UART_LCR, UART_LCR_DLAB);
  // The caller has enabled the FIFOs, so an ordinary IIR at this offset would read with its top
  // bits set. Zero therefore means that another register answers here while the latch is open.
  if (serial_in(up, UART_EFR) == 0) {
    serial_out(up, UART_EFR, 0xa8);
    // If the written value sticks, the register is a real EFR. Otherwise the 64-byte FIFO mode is
    // tried: an IIR of 0xe1 gives 0xe1 >> 5 = 7, which identifies the FSL64 type.
    if (serial_in(up, UART_EFR) != 0) {
      up->port.type = PORT_16650;
      up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    } else {
      serial_out(up, UART_LCR, 0);
      serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
      unsigned status1 = serial_in(up, UART_IIR) >> 5;
      serial_out(up, UART_FCR, 0);
      serial_out(up, UART_LCR, 0);
      if (status1 == 7)
        up->port.type = PORT_16550A_FSL64;
    }
    serial_out(up, UART_EFR, 0);
    return;
  }

  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  // A part with divisor identity 0x0201 and a 16-byte FIFO is kept out of the EFR family although
  // its EFR reads zero. The two probes come after the cheap read because both reprogram the UART,
  // and sizing the FIFO costs 20 ms.
  if (serial_in(up, UART_EFR) == 0 && !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16)) {
    autoconfig_has_efr(up);
    return;
  }

  // NatSemi parts mirror MCR's loopback bit in a register of their second bank.
  serial_out(up, UART_LCR, 0);
  u8 status1 = u8(serial_in(up, UART_MCR));
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_NS);
  u8 status2 = u8(serial_in(up, UART_NS_EXCR1));
  if (!((status2 ^ status1) & UART_MCR_LOOP)) {
    serial_out(up, UART_LCR, 0);
    // Agreement of the two bits could be chance, so the bit is flipped in MCR and the mirror read
    // again. MCR is restored before the result is judged, and a mirror that now differs from the
    // old MCR value has followed the change.
    serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_NS);
    status2 = u8(serial_in(up, UART_NS_EXCR1));
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, status1);
    if ((status2 ^ status1) & UART_MCR_LOOP) {
      serial_out(up, UART_LCR, UART_LCR_CONF_MODE_NS);
      int quot = serial_dl_read(up);
      // Setting the prescaler to divide by one raises the UART's input clock eightfold, so the
      // divisor grows by the same factor to keep the current rate. For example 12 becomes 96, and
      // 14745600 / 16 / 96 is still 9600 baud.
      quot <<= 3;
      if ((serial_in(up, UART_NS_EXCR2) & UART_NS_PRESC_MASK) != UART_NS_PRESC_DIV1) {
        serial_out(up, UART_NS_EXCR2, (serial_in(up, UART_NS_EXCR2) & ~UART_NS_PRESC_CLEAR) | UART_NS_PRESC_DIV1);
        serial_dl_write(up, quot);
      }
      serial_out(up, UART_LCR, 0);
      up->port.uartclk = 921600 * 16;
      up->port.type = PORT_NS16550A;
      up->capabilities |= UART_NATSEMI;
      return;
    }
  }

  // A 64-byte FIFO mode that only sticks with the divisor latch open: TI16750.
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  unsigned first = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, UART_LCR_DLAB);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  unsigned second = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, 0);
  // The shifted IIR is 6 for a value such as 0xc1, ordinary FIFOs, and 7 for 0xe1, the 64-byte
  // mode. The pair 6 then 7 shows that the same FCR write was ignored with the latch closed and
  // accepted with it open.
  if (first == 6 && second == 7) {
    up->port.type = PORT_16750;
    up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
    return;
  }

  // A writable unit-enable bit in IER: XScale.
  u8 iersave = u8(serial_in(up, UART_IER));
  serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
  // The bit has to read back both cleared and set, so a part that fixes it at either value does
  // not match. On a match IER keeps the unit-enable bit on; otherwise the saved value is restored
  // below.
  if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
    serial_out(up, UART_IER, iersave | UART_IER_UUE);
    if (serial_in(up, UART_IER) & UART_IER_UUE) {
      up->port.type = PORT_XSCALE;
      up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
      return;
    }
  }
  serial_out(up, UART_IER, iersave);

  // Reached by a flagged Exar port whose device identity was none of the three tested at the top.
  if (up->port.flags & UPF_EXAR_EFR) {
    up->port.type = PORT_XR17D15X;
    up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
    return;
  }

  // Sizing the FIFO is slow and disturbs the part, so it is left to the end and done just for
  // ports that are still plain 16550A.
  if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
    up->port.type = PORT_U6_16550A;
    up->capabilities |= UART_CAP_AFE;
  }
}

}  // namespace

void serial8250_autoconfig(uart_8250_port *up) {
  uart_port *port = &up->port;
  if (!port->iobase && !port->mapbase && !port->membase)
    return;

  u32 old_capabilities;
  {
    // The lock is held through the whole probe, because the tests switch register banks and
    // loopback on and off and another user of the port would hit the wrong registers. It is
    // released on the early returns too.
    uart_port_lock lock(port);
    up->capabilities = 0;
    up->errata = 0;

    if (!(port->flags & UPF_BUGGY_UART)) {
      // A part that is there keeps the high IER bits clear and the low ones as written.
      u8 scratch = u8(serial_in(up, UART_IER));
      serial_out(up, UART_IER, 0);
      u8 scratch2 = u8(serial_in(up, UART_IER)) & 0x0f;
      serial_out(up, UART_IER, 0x0f);
      u8 scratch3 = u8(serial_in(up, UART_IER)) & 0x0f;
      serial_out(up, UART_IER, scratch);
      if (scratch2 != 0 || scratch3 != 0x0f)
        return;
    }

    u8 save_mcr = u8(serial_in(up, UART_MCR));
    u8 save_lcr = u8(serial_in(up, UART_LCR));

    if (!(port->flags & UPF_SKIP_TEST)) {
      // In loopback the modem outputs feed the modem inputs. 0x0A sets RTS and OUT2, which come
      // back as CTS (0x10) and DCD (0x80), so a working part reads 0x90. MCR is restored before
      // the check, whatever the result.
      serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
      u8 status1 = u8(serial_in(up, UART_MSR)) & 0xF0;
      serial_out(up, UART_MCR, save_mcr);
      if (status1 != 0x90)
        return;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // After enabling the FIFOs, the top two IIR bits tell the families apart: 0xc1 >> 6 is 3,
    // working FIFOs, while 0 means there are none. The value 1 matches no known part and leaves
    // the port unknown.
    u8 scratch = u8(serial_in(up, UART_IIR)) >> 6;
    switch (scratch) {
      case 0:
        autoconfig_8250(up);
        break;
      case 1:
        port->type = PORT_UNKNOWN;
        break;
      case 2:
        port->type = PORT_16550;
        break;
      case 3:
        autoconfig_16550a(up);
        break;
    }

    serial_out(up, UART_LCR, save_lcr);
    const serial8250_config &row = type_row(port->type);
    port->fifosize = row.fifo_size;
    // The probed flags are kept for the comparison below, but from here on the driver works with
    // the table's flags.
    old_capabilities = up->capabilities;
    up->capabilities = row.flags;
    up->tx_loadsz = row.tx_loadsz;

    if (port->type != PORT_UNKNOWN) {
      // Leaves a detected port quiet, with modem outputs restored, FIFOs empty and interrupts off.
      // The unit-enable bit stays set where the part has one, since clearing it would stop the
      // UART.
      serial_out(up, UART_MCR, save_mcr);
      serial8250_clear_fifos(up);
      serial_in(up, UART_RX);
      serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    }
  }
  // Done after the lock's scope has ended: this port may itself be the console, and writing the
  // message would take the same lock again.
  if (up->capabilities != old_capabilities)
    pr_warn("ttyS%d: detected caps %08x should be %08x\n", int(port->minor) - 64, old_capabilities,
            up->capabilities);
}

namespace {

void autoconfig_irq(uart_8250_port *up) {
  uart_port *port = &up->port;
  u8 save_ICP = 0;
  unsigned long ICP = 0;
  if (port->flags & UPF_FOURPORT) {
    // Ports in the same 32-byte block share one interrupt control port at its end: iobase 0x1a8
    // gives (0x1a8 & 0xfe0) | 0x1f = 0x1bf. Its old value is restored once probing is over.
    ICP = (port->iobase & 0xfe0) | 0x1f;
    void *icp = reinterpret_cast<void *>(mips_io_port_base + ICP);
    save_ICP = u8(ioread8(icp));
    iowrite8(0x80, icp);
    (void)ioread8(icp);
  }
  // Keeps console output away from the UART while its interrupts are being provoked; the matching
  // unlock follows the register restore.
  if (uart_console(port))
    console_lock();

  // An empty probe cycle discards interrupts that were already pending, so they are not taken for
  // this port's.
  probe_irq_off(probe_irq_on());
  u8 save_mcr = u8(serial_in(up, UART_MCR));
  u8 save_ier = u8(serial_in(up, UART_IER));
  serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

  unsigned long irqs = probe_irq_on();
  serial_out(up, UART_MCR, 0);
  serial8250_udelay(10);
  if (port->flags & UPF_FOURPORT)
    serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  else
    serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  // All four interrupt sources are enabled, the reads clear what is already pending, and the byte
  // written to the transmitter then provokes a fresh interrupt for the probe to see.
  serial_out(up, UART_IER, 0x0f);
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
  serial_out(up, UART_TX, 0xFF);
  serial8250_udelay(20);
  int irq = probe_irq_off(irqs);

  serial_out(up, UART_MCR, save_mcr);
  serial_out(up, UART_IER, save_ier);
  if (port->flags & UPF_FOURPORT)
    iowrite8(save_ICP, reinterpret_cast<void *>(mips_io_port_base + ICP));
  if (uart_console(port))
    console_unlock();
  // The probe returns 0 when no line fired and a negative number when several did; either way the
  // port ends up with irq 0.
  port->irq = irq > 0 ? unsigned(irq) : 0;
}

}  // namespace

// ---- Transmit and receive ------------------------------------------------------

void serial8250_stop_rx(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
  // Besides masking the interrupts, this clears data-ready in read_status_mask.
  // serial8250_handle_irq tests that bit to decide whether it may leave the FIFO alone under
  // automatic flow control.
  port->read_status_mask &= ~UART_LSR_DR;
  serial_out(up, UART_IER, up->ier);
  serial8250_rpm_put(up);
}

void __stop_tx(uart_8250_port *p) {
  if (p->em485) {
    serial8250_em485_stop_tx(p);
    return;
  }
  serial8250_stop_tx_ier(p);
}

// Clears the THR-empty interrupt and drops the transmit power hold.
void serial8250_stop_tx_ier(uart_8250_port *p) {
  // Acts only if the interrupt was enabled, so repeated stops cost no register write. Stop paths
  // that end here also release the hold taken in serial8250_start_tx.
  if (p->ier & UART_IER_THRI) {
    p->ier &= ~UART_IER_THRI;
    serial_out(p, UART_IER, p->ier);
    serial8250_rpm_put_tx(p);
  }
}

namespace {

void serial8250_stop_tx(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  __stop_tx(up);
  // Masking the interrupt does not stop bytes already in the FIFO, so on this type the transmitter
  // itself is disabled through ACR. __start_tx undoes it.
  if (port->type == PORT_16C950) {
    up->acr |= UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr);
  }
  serial8250_rpm_put(up);
}

}  // namespace

void __start_tx(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  if (!(up->ier & UART_IER_THRI)) {
    up->ier |= UART_IER_THRI;
    serial_out(up, UART_IER, up->ier);
    if (up->errata & UART_BUG_TXEN) {
      u8 lsr = u8(serial_in(up, UART_LSR));
      // Reading the line status clears its break and error bits. They are saved here so that
      // serial8250_read_char can still account for them with the next character.
      up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
      if (lsr & UART_LSR_THRE)
        serial8250_tx_chars(up);
    }
  }
  if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
    up->acr &= ~UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr);
  }
}

namespace {

void serial8250_start_tx(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  // The transmit hold is taken before any register is touched and stays until
  // serial8250_stop_tx_ier drops it, not just until this call returns.
  serial8250_rpm_get_tx(up);
  if (up->em485)
    serial8250_em485_start_tx(up);
  else
    __start_tx(port);
}

void serial8250_throttle(uart_port *port) {
  if (port->throttle)
    port->throttle(port);
}

void serial8250_unthrottle(uart_port *port) {
  if (port->unthrottle)
    port->unthrottle(port);
}

}  // namespace

void serial8250_enable_ms(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  if (up->errata & UART_BUG_NOMSR)
    return;
  up->ier |= UART_IER_MSI;
  serial8250_rpm_get(up);
  serial_out(up, UART_IER, up->ier);
  serial8250_rpm_put(up);
}

namespace {

// One received character, with its line status.
void serial8250_read_char(uart_8250_port *up, u8 lsr) {
  uart_port *port = &up->port;
  unsigned int ch = 0;
  char flag = TTY_NORMAL;

  // A break can be signalled without data ready; in that case RX is not read and the character
  // stays 0.
  if (lsr & UART_LSR_DR)
    ch = serial_in(up, UART_RX);

  // Adds the error bits that other paths consumed while polling the line status, then clears them
  // so they are reported once.
  lsr |= up->lsr_saved_flags;
  up->lsr_saved_flags = 0;
  port->icount.rx++;

  if (lsr & UART_LSR_BRK_ERROR_BITS) {
    if (lsr & UART_LSR_BI) {
      // A break also shows up as a framing or parity error, so those bits are dropped and the
      // event is counted just as a break.
      lsr &= ~(UART_LSR_FE | UART_LSR_PE);
      port->icount.brk++;
      if (port->handle_break)
        port->handle_break(port);
      if (uart_console(port)) {
        // A break on the console line arms the deadline and is dropped;
        // the next one clears it and is delivered.
        if (!port->break_deadline) {
          port->break_deadline = jiffies + 500;
          // Zero means that no deadline is armed, so a sum that wraps round to exactly 0 is
          // replaced by 1.
          if (!port->break_deadline)
            port->break_deadline = 1;
          return;
        }
        port->break_deadline = 0;
      }
      if (port->flags & UPF_SAK)
        uart_do_sak(port);
    } else if (lsr & UART_LSR_PE) {
      port->icount.parity++;
    } else if (lsr & UART_LSR_FE) {
      port->icount.frame++;
    }
    if (lsr & UART_LSR_OE)
      port->icount.overrun++;

    // The mask is applied after the counters were updated: an error that termios does not ask for
    // is still counted, but the character is delivered as TTY_NORMAL.
    lsr &= u8(port->read_status_mask);
    if (lsr & UART_LSR_BI)
      flag = TTY_BREAK;
    else if (lsr & UART_LSR_PE)
      flag = TTY_PARITY;
    else if (lsr & UART_LSR_FE)
      flag = TTY_FRAME;
  }
  uart_insert_char(port, lsr, UART_LSR_OE, ch, unsigned(flag));
}

}  // namespace

u8 serial8250_rx_chars(uart_8250_port *up, u8 lsr) {
  // Limits one call to 256 characters, so a steady stream or a stuck status bit cannot keep the
  // handler here for good. The last line status is returned because the caller goes on to test its
  // transmit bit.
  int max_count = 256;
  do {
    serial8250_read_char(up, lsr);
    if (--max_count == 0)
      break;
    lsr = u8(serial_in(up, UART_LSR));
  } while (lsr & (UART_LSR_DR | UART_LSR_BI));
  uart_push_flip(&up->port);
  return lsr;
}

void serial8250_tx_chars(uart_8250_port *up) {
  uart_port *port = &up->port;
  // The single out-of-band character, used for software flow control, goes ahead of the ring and
  // is sent even while transmission is stopped. The ring waits for the next interrupt.
  if (port->x_char) {
    serial_out(up, UART_TX, port->x_char);
    port->icount.tx++;
    port->x_char = 0;
    return;
  }
  if (uart_tx_stopped(port)) {
    serial8250_stop_tx(port);
    return;
  }
  circ_buf *xmit = uart_xmit(port);
  if (!xmit || uart_circ_empty(xmit)) {
    __stop_tx(up);
    return;
  }
  // The callers come here when the transmitter has asked for data, so up to tx_loadsz bytes go in
  // without polling between them. A size above the free FIFO space would lose characters.
  int count = int(up->tx_loadsz);
  do {
    serial_out(up, UART_TX, static_cast<u8>(xmit->buf[xmit->tail]));
    // The ring size must be a power of two for this mask: a tail of UART_XMIT_SIZE - 1 wraps to 0.
    xmit->tail = (xmit->tail + 1) & int(UART_XMIT_SIZE - 1);
    port->icount.tx++;
    if (uart_circ_empty(xmit))
      break;
    // Parts with these capabilities cannot be trusted to take a full load, so the line status is
    // checked after each byte and the loop ends once there is no room.
    if ((up->capabilities & UART_CAP_HFIFO) && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
      break;
    if ((up->capabilities & UART_CAP_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
      break;
  } while (--count > 0);

  if (uart_circ_chars_pending(xmit) < int(WAKEUP_CHARS))
    uart_write_wakeup(port);
  // With UART_CAP_RPM the interrupt stays on although the ring is empty. The next one, raised when
  // the FIFO has drained, finds the empty ring above and stops there, which keeps the power hold
  // until the bytes are out.
  if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM))
    __stop_tx(up);
}

unsigned int serial8250_modem_status(uart_8250_port *up) {
  uart_port *port = &up->port;
  unsigned int status = serial_in(up, UART_MSR);
  // The change bits in MSR clear when read, so those seen by the console's polling are merged in
  // here. If modem interrupts are off or the port has no state, the changes are dropped and the
  // current line levels are still returned.
  status |= up->msr_saved_flags;
  up->msr_saved_flags = 0;
  if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
    if (status & UART_MSR_TERI)
      port->icount.rng++;
    if (status & UART_MSR_DDSR)
      port->icount.dsr++;
    if (status & UART_MSR_DDCD)
      uart_handle_dcd_change(port, status & UART_MSR_DCD);
    if (status & UART_MSR_DCTS)
      uart_handle_cts_change(port, status & UART_MSR_CTS);
    uart_wake_delta_msr(port);
  }
  return status;
}

int serial8250_handle_irq(uart_port *port, unsigned int iir) {
  uart_8250_port *up = up_to_u8250p(port);
  // Bit 0 set means nothing is pending. Returning before the line status is read matters, because
  // that read would clear error bits.
  if (iir & UART_IIR_NO_INT)
    return 0;
  uart_port_lock lock(port);
  u8 status = u8(serial_in(up, UART_LSR));
  // With the receiver stopped under hardware flow control, the sender is held
  // off by the part itself: leave the FIFO alone.
  bool skip_rx = !(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
                 (port->status & (UPSTAT_AUTOCTS | UPSTAT_AUTORTS)) && !(port->read_status_mask & UART_LSR_DR);
  if (!skip_rx && (status & (UART_LSR_DR | UART_LSR_BI)))
    status = serial8250_rx_chars(up, status);
  serial8250_modem_status(up);
  // serial8250_rx_chars has refreshed the status if it ran, so this tests the transmitter's state
  // after the receive loop and not the one from before it.
  if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
    serial8250_tx_chars(up);
  return 1;
}

namespace {

int serial8250_default_handle_irq(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  unsigned int iir = serial_in(up, UART_IIR);
  int ret = serial8250_handle_irq(port, iir);
  serial8250_rpm_put(up);
  return ret;
}

// Parts with a transmit threshold refill the FIFO at the low-water mark.
int serial8250_tx_threshold_handle_irq(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  unsigned int iir = serial_in(up, UART_IIR);
  // This interrupt can arrive while bytes are left in the FIFO, when the holding-register-empty
  // bit tested by serial8250_handle_irq may still be clear, so the refill is done here. The lock
  // is dropped before that call, which takes it again.
  if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
    uart_port_lock lock(port);
    serial8250_tx_chars(up);
  }
  return serial8250_handle_irq(port, iir);
}

unsigned int serial8250_tx_empty(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  unsigned int lsr;
  {
    uart_port_lock lock(port);
    lsr = serial_in(up, UART_LSR);
    // Polling for an empty transmitter must not lose receive errors, so the bits cleared by this
    // read are kept for the next character.
    up->lsr_saved_flags |= u8(lsr & UART_LSR_BRK_ERROR_BITS);
  }
  serial8250_rpm_put(up);
  return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

}  // namespace

unsigned int serial8250_do_get_mctrl(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  unsigned int status = serial8250_modem_status(up);
  serial8250_rpm_put(up);
  unsigned int ret = 0;
  if (status & UART_MSR_DCD)
    ret |= TIOCM_CAR;
  if (status & UART_MSR_RI)
    ret |= TIOCM_RNG;
  if (status & UART_MSR_DSR)
    ret |= TIOCM_DSR;
  if (status & UART_MSR_CTS)
    ret |= TIOCM_CTS;
  return ret;
}

void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl) {
  uart_8250_port *up = up_to_u8250p(port);
  u8 mcr = 0;
  if (mctrl & TIOCM_RTS)
    mcr |= UART_MCR_RTS;
  if (mctrl & TIOCM_DTR)
    mcr |= UART_MCR_DTR;
  if (mctrl & TIOCM_OUT1)
    mcr |= UART_MCR_OUT1;
  if (mctrl & TIOCM_OUT2)
    mcr |= UART_MCR_OUT2;
  if (mctrl & TIOCM_LOOP)
    mcr |= UART_MCR_LOOP;
  // mcr_mask limits what the caller may set, mcr_force adds bits regardless of the request, and
  // up->mcr contributes the automatic flow control bit held by set_termios. Without that last
  // term, each change of DTR or RTS would switch automatic flow control off.
  mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
  serial_out(up, UART_MCR, mcr);
}

namespace {

unsigned int serial8250_get_mctrl(uart_port *port) {
  if (port->get_mctrl)
    return port->get_mctrl(port);
  return serial8250_do_get_mctrl(port);
}

void serial8250_set_mctrl(uart_port *port, unsigned int mctrl) {
  if (port->set_mctrl)
    port->set_mctrl(port, mctrl);
  else
    serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_break_ctl(uart_port *port, int break_state) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  {
    uart_port_lock lock(port);
    // A state of -1 starts the break and any other value ends it. The bit is kept in the cached
    // LCR, so later writes of up->lcr do not end a break early.
    if (break_state == -1)
      up->lcr |= UART_LCR_SBC;
    else
      up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
  }
  serial8250_rpm_put(up);
}

}  // namespace

void serial8250_wait_for_xmitr(uart_8250_port *up, int bits) {
  // Bounds the wait at 10000 polls with 1 microsecond between them, about 10 ms, so a dead UART
  // cannot hang the caller. On a timeout the function returns just as it does on success.
  unsigned int tmout = 10000;
  for (;;) {
    u8 status = u8(serial_in(up, UART_LSR));
    up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
    if ((status & bits) == bits)
      break;
    if (--tmout == 0)
      break;
    serial8250_udelay(1);
  }
  // With console flow control the wait for CTS can add about a second per call before it gives up.
  // Change bits cleared by these reads are saved for serial8250_modem_status.
  if (up->port.flags & UPF_CONS_FLOW) {
    for (tmout = 1000000; tmout; tmout--) {
      unsigned int msr = serial_in(up, UART_MSR);
      up->msr_saved_flags |= u8(msr & UART_MSR_ANY_DELTA);
      if (msr & UART_MSR_CTS)
        break;
      serial8250_udelay(1);
    }
  }
}

// ---- Start-up and shutdown -------------------------------------------------------

int serial8250_do_startup(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  const serial8250_config &row = type_row(port->type);

  // Zero means not set, so sizes and capabilities from probing or earlier setup are kept and the
  // table fills the gaps.
  if (!port->fifosize)
    port->fifosize = row.fifo_size;
  if (!up->tx_loadsz)
    up->tx_loadsz = row.tx_loadsz;
  if (!up->capabilities)
    up->capabilities = row.flags;
  up->mcr = 0;
  if (port->iotype != up->cur_iotype)
    set_io_from_upio(port);

  serial8250_rpm_get(up);
  if (port->type == PORT_16C950) {
    // The reset goes through an indexed register, which needs ECB set in EFR and LCR back at 0.
    // ECB is set once more after the reset, and the cached ACR starts at 0 to match the fresh
    // part.
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_IER, 0);
    serial_out(up, UART_LCR, 0);
    serial_icr_write(up, UART_CSR, 0);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
  }
  if (port->type == PORT_DA830) {
    // Stops the UART, gives it 10 ms, and then sets it running; register setup has to come after
    // this.
    serial_out(up, UART_IER, 0);
    serial_out(up, UART_PWREMU, 0);
    mdelay(10);
    serial_out(up, UART_PWREMU, UART_PWREMU_RUN);
  }
  if (port->type == PORT_NPCM)
    serial_out(up, UART_TIMEOUT_REG, UART_TIMEOUT_SETTING);
  if (port->type == PORT_XR17V35X) {
    serial_out(up, UART_XR_EFR, UART_EFR_ECB);
    serial_out(up, UART_IER, 0);
  }

  // Empties the FIFOs; the four reads that follow acknowledge stale line status, receive, transmit
  // and modem interrupts, so none of them fires once the handler is in place.
  serial8250_clear_fifos(up);
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);

  // A line status with every bit set is what an absent device typically returns. Going on would
  // make the receive loop see endless data, so start-up fails unless the port is flagged as having
  // an odd UART.
  if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
    pr_info_ratelimited("ttyS%d: LSR safety check engaged!\n", int(port->minor) - 64);
    serial8250_rpm_put(up);
    return -ENODEV;
  }

  if (port->type == PORT_16850) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The trigger register serves both directions and UART_FCTR_TX selects which: the first write
    // without it sets the receive level, the second with it the transmit level.
    u8 fctr = u8(serial_in(up, UART_FCTR) & ~UART_FCTR_TX);
    serial_out(up, UART_FCTR, fctr | UART_FCTR_TRG_TABLE);
    serial_out(up, UART_TRG, UART_TRG_96);
    serial_out(up, UART_FCTR, fctr | UART_FCTR_TRG_TABLE | UART_FCTR_TX);
    serial_out(up, UART_TRG, UART_TRG_96);
    serial_out(up, UART_LCR, 0);
  }

  if (port->type >= PORT_ALTR_16550_F32 && port->type <= PORT_ALTR_16550_F128 && port->fifosize > 1) {
    if (up->tx_loadsz < 2 || up->tx_loadsz > port->fifosize) {
      pr_err("ttyS%d TX FIFO Threshold errors, skipping\n", int(port->line));
    } else {
      serial_out(up, UART_TXLOW_EN, 1);
      // The level is the number of bytes still queued when the interrupt fires: with a FIFO of 64
      // and a load of 48 it is 16, leaving room for the 48 bytes serial8250_tx_chars may write. A
      // load size outside 2 to fifosize skips the feature and keeps the ordinary handler.
      serial_out(up, UART_TXLOW_LEVEL, int(port->fifosize - up->tx_loadsz));
      port->handle_irq = serial8250_tx_threshold_handle_irq;
    }
  }

  if (port->irq) {
    if (port->flags & UPF_SHARE_IRQ)
      port->irqflags |= IRQF_SHARED;
    if (!(port->flags & UPF_NO_THRE_TEST)) {
      // Does the part raise THR-empty again when the interrupt is re-enabled?
      bool shared = port->irqflags & IRQF_SHARED;
      // On a shared line another device could run the handlers during the test, and reading IIR
      // there would consume the very state being measured.
      if (shared)
        disable_irq_nosync(port->irq);
      unsigned char iir, iir1;
      {
        uart_port_lock lock(port);
        serial8250_wait_for_xmitr(up, UART_LSR_THRE);
        serial_out(up, UART_IER, UART_IER_THRI);
        // Reading a register back pushes a posted memory write out to the device, so that the
        // delay starts after IER has really changed.
        if (is_mmio_style(port->iotype))
          serial_in(up, UART_LCR);
        serial8250_udelay(1);
        iir1 = u8(serial_in(up, UART_IIR));
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_IER, UART_IER_THRI);
        if (is_mmio_style(port->iotype))
          serial_in(up, UART_LCR);
        serial8250_udelay(1);
        iir = u8(serial_in(up, UART_IIR));
        serial_out(up, UART_IER, 0);
      }
      if (shared)
        enable_irq(port->irq);
      // A clear bit 0 means an interrupt is pending. If the first reading shows one (0x02) and the
      // second does not (0x01), the part failed to raise it again; the port flag sets the erratum
      // without regard to the test.
      if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
        up->errata |= UART_BUG_THRE;
    }
  }

  // On failure the power reference is dropped and the error passed up; the interrupts have not
  // been enabled at this point.
  int retval = up->ops->setup_irq(up);
  if (retval) {
    serial8250_rpm_put(up);
    return retval;
  }

  serial_out(up, UART_LCR, UART_LCR_WLEN8);
  {
    uart_port_lock lock(port);
    if (port->flags & UPF_FOURPORT) {
      if (!port->irq)
        port->mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
      // On PC-style hardware OUT2 gates the UART's interrupt line, so it goes on when there is an
      // irq. Four-port boards use OUT1 the other way round: it is set here when there is no irq,
      // and at shutdown.
      port->mctrl |= TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);

    if (!(port->quirks & UPQ_NO_TXEN_TEST)) {
      // Parts that raise no THR-empty interrupt when it is enabled get their
      // first bytes from start_tx itself.
      serial_out(up, UART_IER, UART_IER_THRI);
      u8 lsr = u8(serial_in(up, UART_LSR));
      u8 iir = u8(serial_in(up, UART_IIR));
      serial_out(up, UART_IER, 0);
      if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
        up->errata |= UART_BUG_TXEN;
      else
        up->errata &= ~UART_BUG_TXEN;
    }
  }

  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
  // Errors and modem changes picked up during the tests must not be charged to the first real
  // character.
  up->lsr_saved_flags = 0;
  up->msr_saved_flags = 0;

  // The following set_termios enables these, after the FIFOs are set up.
  up->ier = UART_IER_RLSI | UART_IER_RDI;

  if (port->flags & UPF_FOURPORT) {
    void *icp = reinterpret_cast<void *>(mips_io_port_base + ((port->iobase & 0xfe0) | 0x1f));
    iowrite8(0x80, icp);
    (void)ioread8(icp);
  }
  serial8250_rpm_put(up);
  return 0;
}

void serial8250_do_shutdown(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  serial8250_rpm_get(up);
  {
    uart_port_lock lock(port);
    up->ier = 0;
    // The sources are masked first, then any handler already running is waited for. The wait is
    // outside the lock because the handler takes that lock and would never finish otherwise.
    serial_out(up, UART_IER, 0);
  }
  if (port->irq)
    synchronize_irq(port->irq);
  {
    uart_port_lock lock(port);
    if (port->flags & UPF_FOURPORT) {
      (void)ioread8(reinterpret_cast<void *>(mips_io_port_base + ((port->iobase & 0xfe0) | 0x1f)));
      port->mctrl |= TIOCM_OUT1;
    } else {
      port->mctrl &= ~TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
  }
  // Ends a break that was still being sent; the FIFO and receiver are emptied after that, and the
  // interrupt is released last.
  serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
  serial8250_clear_fifos(up);
  serial_in(up, UART_RX);
  serial8250_rpm_put(up);
  up->ops->release_irq(up);
}

namespace {

int serial8250_startup(uart_port *port) {
  if (port->startup)
    return port->startup(port);
  return serial8250_do_startup(port);
}

void serial8250_shutdown(uart_port *port) {
  if (port->shutdown)
    port->shutdown(port);
  else
    serial8250_do_shutdown(port);
}

// ---- Line settings -----------------------------------------------------------------

// Stick parity: the parity bit is always mark or space.
inline constexpr u32 CMSPAR = 0x40000000u;

unsigned int serial8250_get_divisor(uart_8250_port *up, unsigned int baud, unsigned int *frac) {
  uart_port *port = &up->port;
  unsigned int quot;
  // Two special divisor values select rates above uartclk / 16. With a 1.8432 MHz clock, 460800
  // baud (a quarter of it) gives 0x8001 and 230400 (an eighth) gives 0x8002.
  if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4) {
    quot = 0x8001;
  } else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8) {
    quot = 0x8002;
  } else if (port->type == PORT_XR17V35X) {
    // The divisor is computed in sixteenths and rounded to nearest. For 14745600 Hz and 500000
    // baud, q is 29, so the integer part is 1 and the fraction 13. The other branches leave frac
    // untouched, so callers set it to 0 first.
    unsigned int q = (port->uartclk + baud / 2) / baud;
    *frac = q & 0x0f;
    quot = q >> 4;
  } else if (port->type == PORT_NPCM) {
    unsigned int d = 16 * baud + 2;
    quot = (port->uartclk + d / 2) / d - 2;
  } else {
    quot = uart_get_divisor(port, baud);
  }
  // Steps over divisors whose low byte is zero on the affected revision: 0x100 becomes 0x101, at
  // the cost of a slightly lower rate.
  if ((up->errata & UART_BUG_QUOT) && (quot & 0xff) == 0)
    quot++;
  return quot;
}

u8 serial8250_compute_lcr(uart_8250_port *up, unsigned int c_cflag) {
  u8 cval;
  switch (c_cflag & CSIZE) {
    case CS5: cval = UART_LCR_WLEN5; break;
    case CS6: cval = UART_LCR_WLEN6; break;
    case CS7: cval = UART_LCR_WLEN7; break;
    default: cval = UART_LCR_WLEN8; break;
  }
  if (c_cflag & CSTOPB)
    cval |= UART_LCR_STOP;
  if (c_cflag & PARENB) {
    cval |= UART_LCR_PARITY;
    // With this erratum, parity rules out a raised receive trigger: set_termios then drops to the
    // lowest level and the sysfs store refuses changes. The flag is not reset when parity is
    // turned off.
    if (up->errata & UART_BUG_PARITY)
      up->fifo_erratum = true;
  }
  // Even parity is selected whenever odd is not asked for, which has no effect while parity is
  // disabled. Combined with stick parity, even gives a constant 0 (space) and odd a constant 1
  // (mark).
  if (!(c_cflag & PARODD))
    cval |= UART_LCR_EPAR;
  if (c_cflag & CMSPAR)
    cval |= UART_LCR_SPAR;
  return cval;
}

void serial8250_set_divisor(uart_8250_port *up, unsigned int quot, unsigned int quot_frac) {
  // Leaves LCR in the state that exposes the divisor registers. Each caller must write up->lcr
  // afterwards, or the next data access would hit the divisor.
  if (up->capabilities & UART_NATSEMI)
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_NS);
  else
    serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
  serial_dl_write(up, int(quot));
  // The fraction goes into the low four bits and the upper four are kept as they were. It has to
  // be written while the latch is still open.
  if (up->port.type == PORT_XR17V35X)
    serial_out(up, UART_XR_DLD, int((serial_in(up, UART_XR_DLD) & 0xf0) | quot_frac));
}

}  // namespace

void serial8250_do_set_termios(uart_port *port, ktermios *termios, ktermios *old) {
  uart_8250_port *up = up_to_u8250p(port);
  auto &c_cflag = termios->c_cflag;
  unsigned int c_iflag = termios->c_iflag;

  if (up->capabilities & UART_CAP_MINI) {
    // The unsupported settings are removed from the caller's termios itself, so user space reads
    // back what is really in force; 5 and 6 data bits become 7.
    c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
    if ((c_cflag & CSIZE) == CS5 || (c_cflag & CSIZE) == CS6)
      c_cflag = (c_cflag & ~CSIZE) | CS7;
  }
  u8 cval = serial8250_compute_lcr(up, c_cflag);

  // The lower limit keeps the divisor within 16 bits; at 1.8432 MHz it works out as 1843200 / 16 /
  // 65535 = 1 baud after truncation.
  unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk);
  unsigned int frac = 0;
  unsigned int quot = serial8250_get_divisor(up, baud, &frac);

  serial8250_rpm_get(up);
  {
    uart_port_lock lock(port);
    up->lcr = cval;
    if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
      // Clearing the trigger bits selects the lowest level. On a slow line a higher one would hold
      // received characters back for a noticeable time.
      if (baud < 2400 || up->fifo_erratum)
        up->fcr &= ~UART_FCR_R_TRIG_MASK;
    }
    if (up->capabilities & UART_CAP_AFE) {
      up->mcr &= ~UART_MCR_AFE;
      if (c_cflag & CRTSCTS)
        up->mcr |= UART_MCR_AFE;
    }

    uart_update_timeout(port, c_cflag, baud);

    // Selects the conditions serial8250_read_char may report. Without INPCK, for instance, a
    // parity error is counted but the character is not flagged.
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (c_iflag & INPCK)
      port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (c_iflag & (IGNBRK | BRKINT | PARMRK))
      port->read_status_mask |= UART_LSR_BI;

    port->ignore_status_mask = 0;
    if (c_iflag & IGNPAR)
      port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (c_iflag & IGNBRK) {
      port->ignore_status_mask |= UART_LSR_BI;
      if (c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(c_cflag & CREAD))
      port->ignore_status_mask |= UART_LSR_DR;

    // Modem interrupts are worked out afresh at each call: they are wanted for pulse timing on
    // DCD, for hardware flow control, or when the line is not marked local.
    up->ier &= ~UART_IER_MSI;
    if (!(up->errata & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (c_cflag & CRTSCTS) || !(c_cflag & CLOCAL)))
      up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
      up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE)
      up->ier |= UART_IER_RTOIE;
    // The receive interrupts that start-up merely noted in up->ier reach the hardware here. The
    // lock keeps serial8250_handle_irq from working on the registers while the rest is programmed.
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
      u8 efr = (c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
      // EFR is reachable in this LCR mode; the divisor write that follows sets LCR again, so the
      // mode does not linger.
      serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
      serial_out(up, (port->flags & UPF_EXAR_EFR) ? 9 : UART_EFR, efr);
    }

    serial8250_set_divisor(up, quot, frac);

    // On this type the 64-byte FIFO bit is accepted while the divisor latch is open, so FCR must
    // precede the LCR write that closes it. Other types get FCR afterwards, first with the enable
    // bit alone and then in full.
    if (port->type == PORT_16750)
      serial_out(up, UART_FCR, up->fcr);
    serial_out(up, UART_LCR, up->lcr);
    if (port->type != PORT_16750) {
      if (up->fcr & UART_FCR_ENABLE_FIFO)
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
      serial_out(up, UART_FCR, up->fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
  }
  serial8250_rpm_put(up);
  // The rate actually chosen is stored back. A requested rate of 0 means hang up and must stay 0,
  // so it is left alone.
  if (tty_termios_baud_rate(termios))
    tty_termios_encode_baud_rate(termios, baud, baud);
}

namespace {

void serial8250_set_termios(uart_port *port, ktermios *termios, ktermios *old) {
  if (port->set_termios)
    port->set_termios(port, termios, old);
  else
    serial8250_do_set_termios(port, termios, old);
}

inline constexpr int N_PPS = 18;

}  // namespace

void serial8250_do_set_ldisc(uart_port *port, ktermios *termios) {
  if (termios->c_line == N_PPS) {
    // The flag makes later set_termios calls keep modem interrupts on, while serial8250_enable_ms
    // turns them on at once, since the line discipline needs DCD changes.
    port->flags |= UPF_HARDPPS_CD;
    uart_port_lock lock(port);
    serial8250_enable_ms(port);
  } else {
    port->flags &= ~UPF_HARDPPS_CD;
    // Modem interrupts go off only if neither flow control nor carrier detection needs them, the
    // same condition set_termios applies.
    if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
      uart_port_lock lock(port);
      uart_8250_port *up = up_to_u8250p(port);
      if (!(up->errata & UART_BUG_NOMSR)) {
        up->ier &= ~UART_IER_MSI;
        serial_out(up, UART_IER, up->ier);
      }
    }
  }
}

namespace {

void serial8250_set_ldisc(uart_port *port, ktermios *termios) {
  if (port->set_ldisc)
    port->set_ldisc(port, termios);
  else
    serial8250_do_set_ldisc(port, termios);
}

}  // namespace

void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int) {
  uart_8250_port *p = up_to_u8250p(port);
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
    serial_out(p, UART_EXAR_SLEEP, state ? 0xff : 0);
    return;
  }
  serial8250_set_sleep(p, state != 0);
}

namespace {

void serial8250_pm(uart_port *port, unsigned int state, unsigned int oldstate) {
  if (port->pm)
    port->pm(port, state, oldstate);
  else
    serial8250_do_pm(port, state, oldstate);
}

// ---- Register window, type and user descriptions --------------------------------

unsigned int serial8250_port_size(uart_8250_port *pt) {
  if (pt->port.mapsize)
    return pt->port.mapsize;
  if (pt->port.iotype == UPIO_AU)
    return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
  // Eight registers spaced by regshift: a shift of 2 gives a window of 32 bytes. An explicit
  // mapsize takes precedence.
  return 8u << pt->port.regshift;
}

int serial8250_request_std_resource(uart_8250_port *up) {
  unsigned int size = serial8250_port_size(up);
  uart_port *port = &up->port;
  switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM16:
    case UPIO_MEM:
      // Without a physical address there is nothing to claim, and the request succeeds with
      // membase as it was.
      if (!port->mapbase)
        break;
      if (!request_mem_region(port->mapbase, size, "serial"))
        return -EBUSY;
      if (port->flags & UPF_IOREMAP) {
        port->membase = static_cast<u8 *>(ioremap_nocache(port->mapbase, size));
        if (!port->membase) {
          // The reservation is undone when mapping fails, so a failed request holds nothing and
          // must not be followed by a release.
          release_mem_region(port->mapbase, size);
          return -ENOMEM;
        }
      }
      break;
    case UPIO_HUB6:
    case UPIO_PORT:
      if (!request_region(port->iobase, size, "serial"))
        return -EBUSY;
      break;
  }
  return 0;
}

void serial8250_release_std_resource(uart_8250_port *up) {
  unsigned int size = serial8250_port_size(up);
  uart_port *port = &up->port;
  switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM16:
    case UPIO_MEM:
      if (!port->mapbase)
        break;
      if (port->flags & UPF_IOREMAP) {
        iounmap(port->membase);
        // Clears the stale pointer, so the port no longer appears to have a mapped address. The
        // unmapping depends on the same flag as the mapping in the request.
        port->membase = nullptr;
      }
      release_mem_region(port->mapbase, size);
      break;
    case UPIO_HUB6:
    case UPIO_PORT:
      release_region(port->iobase, size);
      break;
  }
}

void serial8250_release_port(uart_port *port) { serial8250_release_std_resource(up_to_u8250p(port)); }

int serial8250_request_port(uart_port *port) { return serial8250_request_std_resource(up_to_u8250p(port)); }

void serial8250_config_port(uart_port *port, int flags) {
  uart_8250_port *up = up_to_u8250p(port);
  // Returns with the port's type and FCR unchanged when the window is already taken, without
  // touching the hardware.
  if (serial8250_request_std_resource(up) < 0)
    return;
  if (port->iotype != up->cur_iotype)
    set_io_from_upio(port);
  if (flags & UART_CONFIG_TYPE)
    serial8250_autoconfig(up);
  // Has to follow probing, because serial8250_autoconfig resets the errata. The mark keeps modem
  // status interrupts off in serial8250_enable_ms and set_termios.
  if ((port->type == PORT_16550A && port->iotype == UPIO_AU) || port->type == PORT_TEGRA)
    up->errata |= UART_BUG_NOMSR;
  if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
    autoconfig_irq(up);
  // A port where nothing was recognised gives its address window back, so another driver can claim
  // it.
  if (port->type == PORT_UNKNOWN)
    serial8250_release_std_resource(up);
  serial8250_set_rx_trig_group(up);
  up->fcr = type_row(port->type).fcr;
}

int serial8250_verify_port(uart_port *, serial_struct *ser) {
  // The sign checks come before the casts to unsigned, so a negative irq or type is refused
  // outright. Two types that have table rows are still not accepted from user space.
  if (ser->irq < 0 || unsigned(ser->irq) >= nr_irqs || ser->baud_base < 9600 || ser->type < 0 ||
      unsigned(ser->type) >= PORT_TYPE_COUNT || ser->type == int(PORT_CIRRUS) || ser->type == int(PORT_STARTECH))
    return -EINVAL;
  return 0;
}

const char *serial8250_type(uart_port *port) {
  unsigned int type = port->type;
  if (type >= PORT_TYPE_COUNT)
    type = 0;
  return uart_config_table.rows[type].name;
}

}  // namespace

// Several entries are wrappers that prefer a hook stored in the port and fall back to the matching
// serial8250_do_ function, so a hook can call that function for the default part of its work. The
// throttle entries have no such fallback and do nothing without a hook.
const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
    .ioctl = nullptr,
};

void serial8250_init_port(uart_8250_port *up) {
  up->port.ops = &serial8250_pops;
  // Marks that no accessors have been chosen, so the first config_port or start-up finds a
  // mismatch with the port's iotype and installs them.
  up->cur_iotype = 0xff;
}

// ---- Console -------------------------------------------------------------------------

namespace {

void serial8250_console_putchar(uart_port *port, int ch) {
  uart_8250_port *up = up_to_u8250p(port);
  // The wait precedes the write, so the last character of a message is still on its way out when
  // this returns; the console write waits for it separately.
  serial8250_wait_for_xmitr(up, UART_LSR_THRE);
  serial_out(up, UART_TX, ch);
}

// The UART lost power while suspended: program it again from the console's settings.
void serial8250_console_restore(uart_8250_port *up) {
  uart_port *port = &up->port;
  ktermios termios{};
  unsigned int cflag = unsigned(port->cons->cflag);
  // The console's own flags come first. If they were never set, those of the tty open on this port
  // are used to work out the rate.
  if (!cflag) {
    tty_struct *tty = uart_port_tty(port);
    if (tty)
      cflag = tty->termios.c_cflag;
  }
  termios.c_cflag = cflag;
  unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff, port->uartclk);
  unsigned int frac = 0;
  unsigned int quot = serial8250_get_divisor(up, baud, &frac);
  serial8250_set_divisor(up, quot, frac);
  // Closes the divisor latch left open by serial8250_set_divisor and restores the word format;
  // characters must not be written before this.
  serial_out(up, UART_LCR, up->lcr);
  serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

}  // namespace

// Masks interrupts around the whole write, also while a break deadline is
// armed, so console output never interleaves with the handler's register use.
void serial8250_console_write_port(uart_8250_port *up, const char *s, unsigned int count) {
  uart_port *port = &up->port;
  serial8250_rpm_get(up);
  uart_port_lock lock(port);

  // The value is read from the hardware and not from the cached copy, so exactly what was enabled
  // comes back after the write.
  unsigned int ier = serial_in(up, UART_IER);
  serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

  // The scratch register is expected to hold the canary, and a mismatch shows that the registers
  // lost their contents. Zero means no check is armed, and clearing it keeps the restore from
  // running again on later writes.
  if (up->canary && up->canary != serial_in(up, UART_SCR)) {
    serial8250_console_restore(up);
    up->canary = 0;
  }

  uart_console_write(port, s, count, serial8250_console_putchar);

  // Waits for the shift register as well, so the whole message is out before interrupts are
  // enabled again.
  serial8250_wait_for_xmitr(up, BOTH_EMPTY);
  serial_out(up, UART_IER, int(ier));

  // Waiting for CTS may have consumed modem changes that will raise no further interrupt, so they
  // are handled now, still under the port lock.
  if (up->msr_saved_flags)
    serial8250_modem_status(up);
  serial8250_rpm_put(up);
}

namespace {

unsigned int probe_baud(uart_port *port) {
  uart_8250_port *up = up_to_u8250p(port);
  u8 lcr = u8(serial_in(up, UART_LCR));
  // The latch is opened just long enough to read the divisor. With 1.8432 MHz and a divisor of 12
  // the result is 1843200 / 16 / 12 = 9600 baud.
  serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
  unsigned int dll = serial_in(up, UART_DLL);
  unsigned int dlm = serial_in(up, UART_DLM);
  serial_out(up, UART_LCR, lcr);
  unsigned int quot = (dlm << 8) | dll;
  // An unprogrammed latch has no rate: keep the default.
  return quot ? (port->uartclk / 16) / quot : 0;
}

}  // namespace

int serial8250_console_setup(uart_port *port, char *options, bool probe) {
  int baud = 9600, bits = 8, parity = 'n', flow = 'n';
  if (!port->iobase && !port->membase)
    return -ENODEV;
  // Given options win over probing, and fields they leave out keep the 9600n8 defaults. The probe
  // recovers the rate alone, not parity or word size.
  if (options) {
    uart_parse_options(options, &baud, &parity, &bits, &flow);
  } else if (probe) {
    unsigned int probed = probe_baud(port);
    if (probed)
      baud = int(probed);
  }
  return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

}  // namespace zavik

// ---- The receive trigger attribute ---------------------------------------------

namespace zavik {

namespace {

int fcr_get_rxtrig_bytes(uart_8250_port *up) {
  const serial8250_config &row = serial8250_type_row(up->port.type);
  // The code is 0 to 3, matching the four levels in the row. For ST16650V2, FCR 0x41 gives code 1,
  // which is 16 bytes.
  unsigned int code = (up->fcr & UART_FCR_R_TRIG_MASK) >> 6;
  return row.rxtrig_bytes[code];
}

int bytes_to_fcr_rxtrig(uart_8250_port *up, u8 bytes) {
  const serial8250_config &row = serial8250_type_row(up->port.type);
  if (!row.rxtrig_bytes[0])
    return -EOPNOTSUPP;
  // Rounds down to the nearest supported level. With levels 1, 4, 8 and 14, a request for 10 stops
  // at 14 and returns code 2, meaning 8 bytes; 0 gives the first level and 200 the last.
  int i = 1;
  for (; i < 4; i++)
    if (bytes < row.rxtrig_bytes[i])
      return (i - 1) << 6;
  return 3 << 6;
}

ssize_t rx_trig_bytes_show(device *dev, device_attribute *, char *buf) {
  uart_port *port = serial8250_port_of_device(dev);
  if (!port)
    return -EINVAL;
  uart_8250_port *up = up_to_u8250p(port);
  tty_port *tport = &port->state->port;
  int rxtrig;
  {
    // The tty port mutex keeps the FCR value and type from being read in the middle of a change
    // made through the store routine.
    mutex_guard guard(&tport->mutex_);
    if (!(up->capabilities & UART_CAP_FIFO) || port->fifosize <= 1)
      rxtrig = -EINVAL;
    else
      rxtrig = fcr_get_rxtrig_bytes(up);
  }
  if (rxtrig < 0)
    return rxtrig;
  // A zero level means the table row lists no trigger sizes, so there is nothing meaningful to
  // show.
  if (rxtrig == 0)
    return -EOPNOTSUPP;
  return snprintf(buf, PAGE_SIZE, "%d\n", rxtrig);
}

ssize_t rx_trig_bytes_store(device *dev, device_attribute *, const char *buf, size_t count) {
  if (!count)
    return -EINVAL;
  u8 bytes;
  // Parsing into 8 bits rejects anything above 255 along with text that is not a number, before
  // the port is looked up.
  int ret = kstrtou8(buf, 10, &bytes);
  if (ret < 0)
    return ret;
  uart_port *port = serial8250_port_of_device(dev);
  if (!port)
    return -EINVAL;
  uart_8250_port *up = up_to_u8250p(port);
  tty_port *tport = &port->state->port;
  mutex_guard guard(&tport->mutex_);
  // Ports without a usable FIFO are refused, and so are those where the parity erratum has forced
  // the lowest trigger level.
  if (!(up->capabilities & UART_CAP_FIFO) || port->fifosize <= 1 || up->fifo_erratum)
    return -EINVAL;
  int rxtrig = bytes_to_fcr_rxtrig(up, bytes);
  if (rxtrig < 0)
    return rxtrig;
  // Clearing discards bytes still in either FIFO and leaves FCR at 0, so the full cached value is
  // written afterwards. Keeping the new level in up->fcr lets later set_termios calls program it
  // again.
  serial8250_clear_fifos(up);
  up->fcr &= ~UART_FCR_R_TRIG_MASK;
  up->fcr |= u8(rxtrig);
  serial_out(up, UART_FCR, up->fcr);
  return ssize_t(count);
}

device_attribute dev_attr_rx_trig_bytes = {
    .attr = {.name = "rx_trig_bytes", .mode = 0640}, .show = rx_trig_bytes_show, .store = rx_trig_bytes_store};

attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};

const attribute_group serial8250_dev_attr_group = {.attrs = serial8250_dev_attrs};

}  // namespace

void serial8250_set_rx_trig_group(uart_8250_port *up) {
  // The attribute is offered just for types whose table row lists trigger levels, so this has to
  // run after the port type is known, as in config_port.
  if (serial8250_type_row(up->port.type).rxtrig_bytes[0])
    up->port.attr_group = &serial8250_dev_attr_group;
}

}  // namespace zavik

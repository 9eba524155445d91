/*
 * A freestanding program for the PCI models: "soc=NAME" on the command line
 * (ar71xx, ar724x, ar934x, qca953x, qca955x, qca956x) picks the host
 * bridges. It brings each host out of reset (training the PCIe links), walks
 * two buses (AR71xx: bus 0 and the bus behind a bridge on it; QCA955x: both
 * root complexes' links; the others: the root complex's own header and its
 * link), prints each function found, gives each endpoint's BAR 0 an address,
 * rings its doorbell and waits for the interrupt, which the handler takes
 * from the host's interrupt registers and acknowledges by clearing the
 * doorbell. Prints "pci: done, N functions, M interrupts" and halts.
 */
typedef unsigned int u32;

#include "../net/console.h"

#define REG(a) (*(volatile u32 *)(0xa0000000u | (a)))
#define RST 0x18060000u
#define PLL 0x18050000u

static unsigned count(void) {
  unsigned c;
  __asm__ volatile("mfc0 %0, $9" : "=r"(c));
  return c;
}
static void puthex(u32 v, int digits) {
  while (digits--)
    putc("0123456789abcdef"[(v >> (4 * digits)) & 15]);
}
static void show(const char *what, unsigned bus, unsigned slot, unsigned fn, u32 id, u32 class_rev) {
  puts("pci: ");
  puts(what);
  puts(" ");
  puthex(bus, 2), putc(':'), puthex(slot, 2), putc('.'), puthex(fn, 1);
  puts(" ");
  puthex(id & 0xffff, 4), putc(':'), puthex(id >> 16, 4);
  puts(" class ");
  puthex(class_rev >> 8, 6);
  puts("\n");
}

/* ---- what the interrupt handler looks at ---- */
static volatile unsigned interrupts;
static volatile int ar71xx_mode;
struct rc {
  u32 cfg, ctrl, crp, mem;
  u32 reset, reset_bits_reg;
  unsigned ip;
  u32 doorbell;
};
static struct rc rcs[2];
static unsigned nrcs;
static volatile u32 ar71xx_doorbells[3]; /* per reset-block status bit */

void net_irq(void) {
  u32 cause;
  __asm__ volatile("mfc0 %0, $13" : "=r"(cause));
  if (ar71xx_mode) {
    u32 pending = REG(RST + 0x18) & REG(RST + 0x1c);
    for (unsigned b = 0; b < 3; ++b)
      if (pending & (1u << b)) {
        REG(ar71xx_doorbells[b]) = 0;
        ++interrupts;
        puts("pci: interrupt, status bit ");
        putn(b);
        puts("\n");
        return;
      }
    return;
  }
  for (unsigned i = 0; i < nrcs; ++i) {
    struct rc *r = &rcs[i];
    if ((REG(r->ctrl + 0x4c) & REG(r->ctrl + 0x50) & (1u << 14)) && (cause & (1u << (8 + r->ip)))) {
      REG(r->doorbell) = 0;
      REG(r->ctrl + 0x4c) = 1u << 14;
      ++interrupts;
      puts("pci: interrupt, root complex ");
      putn(i);
      puts("\n");
      return;
    }
  }
}

static void enable_irqs(unsigned ip) {
  u32 sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  sr |= (1u << (8 + ip)) | 1;
  __asm__ volatile("mtc0 %0, $12; ehb" ::"r"(sr));
}
static void disable_irqs(void) { __asm__ volatile("mtc0 %0, $12; ehb" ::"r"(0x10000000u)); }

static int wait_interrupts(unsigned n) {
  unsigned t0 = count();
  while (interrupts < n)
    if (count() - t0 > 100000000u)
      return -1;
  return 0;
}

/* ---- AR71xx ---- */
#define W 0x17010000u
static int ar71xx_errors(void) {
  int err = 0;
  u32 e = REG(W + 0x1c) & 3;
  if (e)
    REG(W + 0x1c) = e, err = 1;
  if (REG(W + 0x24) & 1)
    REG(W + 0x24) = 1, err = 1;
  return err;
}
static u32 cyc_addr(unsigned bus, unsigned slot, unsigned fn, u32 where) {
  return bus ? bus << 16 | slot << 11 | fn << 8 | (where & ~3u) | 1 : (1u << slot) | fn << 8 | (where & ~3u);
}
static int ar71xx_read(unsigned bus, unsigned slot, unsigned fn, u32 where, u32 *v) {
  REG(W + 0x0c) = cyc_addr(bus, slot, fn, where);
  REG(W + 0x10) = 0xa;
  if (ar71xx_errors()) {
    *v = 0xffffffff;
    return -1;
  }
  *v = REG(W + 0x18);
  return 0;
}
static void ar71xx_write(unsigned bus, unsigned slot, unsigned fn, u32 where, u32 v) {
  REG(W + 0x0c) = cyc_addr(bus, slot, fn, where);
  REG(W + 0x10) = 0xb;
  if (!ar71xx_errors())
    REG(W + 0x14) = v;
}

static unsigned found, rung;
static u32 next_mem = 0x10000000;

/* Sizes BAR 0 and gives it the next address. */
static u32 assign_bar0(u32 (*rd)(void *, u32), void (*wr)(void *, u32, u32), void *ctx) {
  wr(ctx, 0x10, 0xffffffff);
  u32 sz = rd(ctx, 0x10) & ~0xfu;
  u32 size = sz ? ~sz + 1 : 0x1000;
  next_mem = (next_mem + size - 1) & ~(size - 1);
  u32 at = next_mem;
  wr(ctx, 0x10, at);
  next_mem += size;
  return at;
}

struct where71 {
  unsigned bus, slot, fn;
};
static u32 rd71(void *c, u32 reg) {
  struct where71 *w = c;
  u32 v;
  ar71xx_read(w->bus, w->slot, w->fn, reg, &v);
  return v;
}
static void wr71(void *c, u32 reg, u32 v) {
  struct where71 *w = c;
  ar71xx_write(w->bus, w->slot, w->fn, reg, v);
}

/* Bus 0 slot by slot; a bridge gets bus 1 and a window for the rest. */
static void ar71xx_scan(unsigned bus) {
  for (unsigned slot = bus ? 0 : 11; slot < 32; ++slot) {
    u32 id;
    if (ar71xx_read(bus, slot, 0, 0, &id) || id == 0xffffffff)
      continue;
    struct where71 w = {bus, slot, 0};
    u32 cr = rd71(&w, 0x08), hdr = rd71(&w, 0x0c) >> 16 & 0x7f;
    ++found;
    show(hdr == 1 ? "bridge" : "device", bus, slot, 0, id, cr);
    if (hdr == 1) {
      wr71(&w, 0x18, 0x00010100 | bus);         /* secondary 1, subordinate 1 */
      wr71(&w, 0x20, 0x10f01000);               /* memory 0x10000000-0x10ffffff */
      wr71(&w, 0x04, 0x0006);
      next_mem = 0x10000000;
      ar71xx_scan(1);
      next_mem = 0x11000000;
      continue;
    }
    u32 bar = assign_bar0(rd71, wr71, &w);
    wr71(&w, 0x04, 0x0006);
    /* The slot that carries the interrupt: the device's own, or the bridge's. */
    unsigned line = bus ? 0 : slot - 17;
    if (line < 3) {
      ar71xx_doorbells[line] = bar;
      REG(RST + 0x1c) |= 1u << line;
      ++rung;
      REG(bar) = 1;
      if (wait_interrupts(rung))
        puts("pci: no interrupt\n");
    }
  }
}

static void ar71xx(void) {
  ar71xx_mode = 1;
  REG(RST + 0x24) |= 3;
  REG(RST + 0x24) &= ~3u;
  REG(W + 0x00) = 0x00010004;
  REG(W + 0x04) = 0x356;
  ar71xx_errors();
  REG(RST + 0x1c) = 0;
  enable_irqs(2);
  ar71xx_scan(0);
}

/* ---- AR724x-type root complexes ---- */
static u32 rdrc(void *c, u32 reg) { return REG(((struct rc *)c)->cfg + reg); }
static void wrrc(void *c, u32 reg, u32 v) { REG(((struct rc *)c)->cfg + reg) = v; }

static void root_complex(unsigned i, u32 pll_reg) {
  struct rc *r = &rcs[i];
  if (REG(r->reset) & 0x40) {
    REG(r->reset) &= ~0x40u;
    REG(r->reset) &= ~0x80u;
    REG(PLL + pll_reg) &= ~(1u << 25);
    REG(PLL + pll_reg) &= ~(1u << 16);
    REG(r->ctrl) |= 1;
    unsigned t0 = count();
    while (!(REG(r->ctrl + 0x18) & 1) && count() - t0 < 100000000u)
      ;
  }
  u32 own = REG(r->crp + 0x08);
  puts("pci: root complex ");
  putn(i);
  puts(" class ");
  puthex(own >> 8, 6);
  puts(REG(r->ctrl + 0x18) & 1 ? ", link up\n" : ", link down\n");
  REG(r->crp + 0x04) = 0x356;
  u32 id = REG(r->cfg);
  if (id == 0xffffffff)
    return;
  ++found;
  show("device", i, 0, 0, id, REG(r->cfg + 0x08));
  next_mem = r->mem;
  r->doorbell = assign_bar0(rdrc, wrrc, r);
  REG(r->cfg + 0x04) = 0x0006;
  REG(r->ctrl + 0x50) = 0;
  REG(r->ctrl + 0x4c) = 0;
  REG(r->ctrl + 0x50) = 1u << 14;
  enable_irqs(r->ip);
  ++rung;
  REG(r->doorbell) = 1;
  if (wait_interrupts(rung))
    puts("pci: no interrupt\n");
}

static const struct rc first = {0x14000000, 0x180f0000, 0x180c0000, 0x10000000, RST + 0x1c, 0, 2, 0};
static const struct rc second = {0x16000000, 0x18280000, 0x18250000, 0x12000000, RST + 0xc4, 0, 3, 0};

int main(int argc, char **argv) {
  const char *soc = "";
  for (int i = 0; i < argc; ++i)
    if (starts(argv[i], "soc="))
      soc = argv[i] + 4;
  console_init();
  if (starts(soc, "ar71xx")) {
    ar71xx();
  } else if (starts(soc, "qca955x")) {
    rcs[0] = first, rcs[1] = second, nrcs = 2;
    root_complex(0, 0x0c);
    root_complex(1, 0x0c);
  } else if (starts(soc, "qca956x")) {
    rcs[0] = second, rcs[0].reset = RST + 0x1c, nrcs = 1;
    root_complex(0, 0x10);
  } else if (starts(soc, "ar724x") || starts(soc, "ar934x") || starts(soc, "qca953x")) {
    rcs[0] = first, nrcs = 1;
    root_complex(0, 0x10);
  } else {
    puts("pci: needs soc=ar71xx|ar724x|ar934x|qca953x|qca955x|qca956x\n");
    return 1;
  }
  disable_irqs();
  puts("pci: done, ");
  putn(found);
  puts(" functions, ");
  putn(interrupts);
  puts(" interrupts\n");
  while (!(UART[5] & 0x40))
    ;
  return 0;
}

/*
 * A freestanding program for the AR934x's built-in switch (its registers on
 * MAC 1's MDIO bus): resets the switch and its PHYs through the PHY access
 * register, joins ports 1 and 2 to each other alone, waits for both links,
 * prints "switch: ready at N ms", lets frames pass for "run=MS" milliseconds
 * (default 60) and prints the MIB counters of both ports, then halts.
 */
typedef unsigned int u32;
typedef unsigned char u8;

#include "../net/console.h"
#define MAC1 ((volatile u32 *)0xba000000)
enum { MII_CFG = 0x20, MII_CMD = 0x24, MII_ADDR = 0x28, MII_CTRL = 0x2c, MII_STATUS = 0x30, MII_IND = 0x34 };
#define M(off) MAC1[(off) / 4]
#define MS 280000 /* counts of 280 MHz per millisecond */

void net_irq(void) {}

static unsigned count(void) {
  unsigned c;
  __asm__ volatile("mfc0 %0, $9" : "=r"(c));
  return c;
}
static void sleep_ms(unsigned ms) {
  unsigned start = count();
  while (count() - start < ms * MS)
    ;
}

static void mdio_wait(void) {
  while (M(MII_IND) & 1)
    ;
}
static void mdio_write(unsigned addr, unsigned reg, unsigned v) {
  M(MII_ADDR) = addr << 8 | reg;
  M(MII_CTRL) = v;
  mdio_wait();
}
static unsigned mdio_read(unsigned addr, unsigned reg) {
  M(MII_CMD) = 0;
  M(MII_ADDR) = addr << 8 | reg;
  M(MII_CMD) = 1;
  mdio_wait();
  unsigned v = M(MII_STATUS) & 0xffff;
  M(MII_CMD) = 0;
  return v;
}

/* A 32-bit register: page at address 31 register 16, then the halves. */
static void sw_page(u32 r) { mdio_write(31, 16, (r >> 9) & 0x1ff); }
static u32 sw_read(u32 r) {
  sw_page(r);
  unsigned a = 0x10 | ((r >> 6) & 7), lo = (r >> 1) & 0x1e;
  u32 v = mdio_read(a, lo);
  return v | mdio_read(a, lo | 1) << 16;
}
static void sw_write(u32 r, u32 v) {
  sw_page(r);
  unsigned a = 0x10 | ((r >> 6) & 7), lo = (r >> 1) & 0x1e;
  mdio_write(a, lo | 1, v >> 16);
  mdio_write(a, lo, v & 0xffff);
}
static int sw_wait(u32 r, u32 mask) {
  for (int i = 0; i < 1000; ++i)
    if (!(sw_read(r) & mask))
      return 0;
  return -1;
}
static void phy_write(unsigned phy, unsigned reg, unsigned v) {
  sw_write(0x98, 0xc0000000u | phy << 21 | reg << 16 | v);
  sw_wait(0x98, 0x80000000u);
}
static unsigned phy_read(unsigned phy, unsigned reg) {
  sw_write(0x98, 0xc8000000u | phy << 21 | reg << 16);
  sw_wait(0x98, 0x80000000u);
  return sw_read(0x98) & 0xffff;
}

int main(int argc, char **argv) {
  unsigned run_ms = 60;
  for (int i = 0; i < argc; ++i)
    if (starts(argv[i], "run="))
      run_ms = num(argv[i] + 4);
  unsigned t0 = count();
  console_init();
  M(MII_CFG) = 0; /* the fastest MDIO clock */

  if (phy_read(0, 2) != 0x004d || phy_read(0, 3) != 0xd042) {
    puts("switch: not the built-in switch\n");
    return 1;
  }
  sw_write(0x000, 0x80000000u);
  if (sw_wait(0x000, 0x80000000u)) {
    puts("switch: reset does not complete\n");
    return 1;
  }
  for (unsigned p = 0; p < 5; ++p) {
    phy_write(p, 4, 0x0de0);
    phy_write(p, 0, 0x9000);
  }
  sw_write(0x080, 1u << 30); /* MIB counters on */
  /* Ports 1 and 2 forward and learn, each may reach only the other. */
  for (unsigned p = 1; p <= 2; ++p) {
    u32 base = 0x100 * (p + 1);
    sw_write(base + 4, 0x6004);
    sw_write(base + 8, p << 16);                /* default VLAN id */
    sw_write(base + 12, (1u << (3 - p)) << 16); /* port 1 -> 2, port 2 -> 1 */
  }
  while (!(sw_read(0x200) & 0x100) || !(sw_read(0x300) & 0x100))
    ;
  puts("switch: ready at ");
  putn((count() - t0) / MS);
  puts(" ms\n");
  sleep_ms(run_ms);

  sw_write(0x080, 1u << 30 | 3u << 24 | 1u << 17); /* capture */
  sw_wait(0x080, 1u << 17);
  for (unsigned p = 1; p <= 2; ++p) {
    u32 mib = 0x20000 + 0x100 * p;
    puts("switch: port ");
    putn(p);
    puts(" rx ");
    putn(sw_read(mib + 0x00)); /* broadcast frames in */
    puts(" bytes ");
    putn(sw_read(mib + 0x3c));
    puts(" tx ");
    putn(sw_read(mib + 0x54)); /* broadcast frames out */
    puts(" bytes ");
    putn(sw_read(mib + 0x84));
    puts("\n");
  }
  while (!(UART[5] & 0x40))
    ;
  return 0;
}

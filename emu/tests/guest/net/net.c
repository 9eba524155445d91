/*
 * A freestanding network test program for the emulator's MAC 0 (a fixed
 * 1000 Mbit/s full-duplex link on the generic boards): builds a transmit and
 * a receive ring, sends numbered frames, and takes back the other end's
 * frames, all driven by the MAC's interrupt (IP4) and a timer (IP7). Argument
 * "id=N" (1-9) gives its station address 02:00:00:00:00:0N and "frames=N" the
 * count (at most 256, the same at both ends), "wait=MS" how long it waits for the other end's frames
 * after its own (default 2 ms), "start=MS" how long before it sends (default 0); with "all=1" the wait ends as soon as
 * every number has come and its own frames have left (the wait stays the bound). It prints how many it received and the
 * numbers it missed, and halts.
 */
typedef unsigned int u32;
typedef unsigned char u8;

#include "console.h"
#define MAC ((volatile u32 *)0xb9000000)
#define R(off) MAC[(off) / 4]
enum {
  CFG1 = 0x000, CFG2 = 0x004, MFL = 0x010, ADDR1 = 0x040, ADDR2 = 0x044, TX_CTRL = 0x180, TX_DESC = 0x184,
  TX_STATUS = 0x188, RX_CTRL = 0x18c, RX_DESC = 0x190, RX_STATUS = 0x194, INT_ENABLE = 0x198, INT_STATUS = 0x19c,
};
#define EMPTY 0x80000000u
#define KSEG1(p) ((u32)(p) | 0xa0000000u)
#define PHYS(p) ((u32)(p) & 0x1fffffffu)

struct desc {
  u32 data, ctrl, next, pad, fill[4];  /* one 32-byte line each */
};

#define NTX 8
#define NRX 16
#define BUF 1600
static struct desc tx_ring[NTX] __attribute__((aligned(32)));
static struct desc rx_ring[NRX] __attribute__((aligned(32)));
static u8 tx_buf[NTX][BUF] __attribute__((aligned(32)));
static u8 rx_buf[NRX][BUF] __attribute__((aligned(32)));
static volatile unsigned tx_head, tx_tail, rx_head;
static volatile unsigned ticks;
static u8 got[256];
static volatile unsigned received, overflows;
static int my_id = 1, nframes = 32;
static unsigned wait_ms = 2, start_ms, until_all;

static volatile struct desc *tx(unsigned i) { return (volatile struct desc *)KSEG1(&tx_ring[i % NTX]); }
static volatile struct desc *rx(unsigned i) { return (volatile struct desc *)KSEG1(&rx_ring[i % NRX]); }

static void copy(u8 *d, const u8 *s, unsigned n) {
  while (n--)
    *d++ = *s++;
}

static unsigned count(void) {
  unsigned c;
  __asm__ volatile("mfc0 %0, $9" : "=r"(c));
  return c;
}
static void set_compare(unsigned c) { __asm__ volatile("mtc0 %0, $11" ::"r"(c)); }
static unsigned cause(void) {
  unsigned c;
  __asm__ volatile("mfc0 %0, $13" : "=r"(c));
  return c;
}
#define TICK 28000 /* counts of 280 MHz: 100 us */

static void send(const u8 *f, unsigned len) {
  unsigned i = tx_head;
  u8 *b = (u8 *)KSEG1(tx_buf[i % NTX]);
  copy(b, f, len);
  tx(i)->data = PHYS(tx_buf[i % NTX]);
  tx(i)->ctrl = len; /* EMPTY cleared: the descriptor is the hardware's */
  tx_head = i + 1;
  R(TX_CTRL) = 1;
}

static void take_frames(void) {
  for (;;) {
    volatile struct desc *d = rx(rx_head);
    if (d->ctrl & EMPTY)
      break;
    unsigned len = (d->ctrl & 0x3fff) - 4;
    const u8 *f = (const u8 *)KSEG1(rx_buf[rx_head % NRX]);
    R(RX_STATUS) = 1;
    if (len >= 18 && f[12] == 0x88 && f[13] == 0xb5 && f[11] != my_id) {
      unsigned seq = f[14] << 8 | f[15];
      if (seq < 256 && !got[seq]) {
        got[seq] = 1;
        ++received;
      }
    }
    d->ctrl = EMPTY;
    ++rx_head;
  }
  if (R(RX_STATUS) & 4) {
    ++overflows;
    R(RX_STATUS) = 4;
    R(RX_CTRL) = 1;
  }
}

void net_irq(void) {
  unsigned c = cause();
  if (c & (1u << 15)) { /* IP7: the tick */
    ++ticks;
    set_compare(count() + TICK);
  }
  if (R(INT_STATUS) & 0x01)
    while (tx_tail != tx_head && (tx(tx_tail)->ctrl & EMPTY)) {
      R(TX_STATUS) = 1;
      ++tx_tail;
    }
  if (R(INT_STATUS) & 0x50)
    take_frames();
}

static void idle(void) {
  __asm__ volatile("mtc0 %0, $12\n ehb\n wait\n" ::"r"(0x10000000u | (1u << 15) | (1u << 12) | 1u));
}

int main(int argc, char **argv) {
  for (int i = 0; i < argc; ++i) {
    if (starts(argv[i], "id="))
      my_id = (int)num(argv[i] + 3);
    if (starts(argv[i], "frames="))
      nframes = (int)num(argv[i] + 7);
    if (starts(argv[i], "wait="))
      wait_ms = num(argv[i] + 5);
    if (starts(argv[i], "start="))
      start_ms = num(argv[i] + 6);
    if (starts(argv[i], "all="))
      until_all = num(argv[i] + 4);
  }
  if (nframes > 256)
    nframes = 256;
  console_init();

  R(CFG1) = 0x0f;
  R(CFG2) = 0x200 | 0x14 | 1; /* 1000 mode, pad and CRC, length check, full duplex */
  R(MFL) = 1524;
  R(ADDR1) = (u32)my_id << 24;
  R(ADDR2) = 0x02000000;
  for (unsigned i = 0; i < NTX; ++i) {
    tx(i)->ctrl = EMPTY;
    tx(i)->next = PHYS(&tx_ring[(i + 1) % NTX]);
  }
  for (unsigned i = 0; i < NRX; ++i) {
    rx(i)->data = PHYS(rx_buf[i]);
    rx(i)->ctrl = EMPTY;
    rx(i)->next = PHYS(&rx_ring[(i + 1) % NRX]);
  }
  R(TX_DESC) = PHYS(tx_ring);
  R(RX_DESC) = PHYS(rx_ring);
  R(RX_CTRL) = 1;
  R(INT_ENABLE) = 0x51;
  set_compare(count() + TICK);

  u8 f[100];
  for (unsigned i = 0; i < sizeof f; ++i)
    f[i] = (u8)i;
  for (int i = 0; i < 6; ++i)
    f[i] = 0xff;
  f[6] = 0x02, f[7] = f[8] = f[9] = f[10] = 0, f[11] = (u8)my_id;
  f[12] = 0x88, f[13] = 0xb5;
  while (ticks < start_ms * 10)
    idle();
  for (int seq = 0; seq < nframes; ++seq) {
    while (tx_head - tx_tail >= NTX)
      idle();
    __asm__ volatile("di\n ehb");
    f[14] = (u8)(seq >> 8), f[15] = (u8)seq;
    send(f, sizeof f);
    __asm__ volatile("ei\n ehb");
  }
  /* Time for the other end's frames. */
  unsigned until = ticks + wait_ms * 10;
  while ((int)(ticks - until) < 0 && !(until_all && received == (unsigned)nframes && tx_head == tx_tail))
    idle();
  __asm__ volatile("di\n ehb");
  puts("net: station ");
  putn((unsigned)my_id);
  puts(" sent ");
  putn((unsigned)nframes);
  puts(" received ");
  putn(received);
  puts(" overflows ");
  putn(overflows);
  puts(" missing");
  for (int i = 0; i < nframes; ++i)
    if (!got[i]) {
      putc(' ');
      putn((unsigned)i);
    }
  puts("\n");
  while (!(UART[5] & 0x40))
    ;
  return 0;
}

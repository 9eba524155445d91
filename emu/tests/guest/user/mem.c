/* Loads and stores of every width and alignment, with lwl/lwr/swl/swr. */
#include "rt.h"

/* Loads from and stores to a patterned buffer at eight successive byte offsets and prints the
   outcome. Halfword and word accesses run just where the offset suits their alignment, while the
   left/right forms run at each offset. */
static unsigned char buf[64] __attribute__((aligned(8)));

static void fill(void) {
  for (u32 i = 0; i < sizeof buf; ++i)
    buf[i] = (unsigned char)(i * 17 + 3);
}

int main(void) {
  fill();
  for (u32 off = 0; off < 8; ++off) {
    unsigned char* p = buf + 8 + off;
    u32 v;
    __asm__ volatile("lb %0, 0(%1)" : "=r"(v) : "r"(p)); line("lb", off, 0, v);
    __asm__ volatile("lbu %0, 0(%1)" : "=r"(v) : "r"(p)); line("lbu", off, 0, v);
    if ((off & 1) == 0) {
      __asm__ volatile("lh %0, 0(%1)" : "=r"(v) : "r"(p)); line("lh", off, 0, v);
      __asm__ volatile("lhu %0, 0(%1)" : "=r"(v) : "r"(p)); line("lhu", off, 0, v);
    }
    if ((off & 3) == 0) {
      __asm__ volatile("lw %0, 0(%1)" : "=r"(v) : "r"(p)); line("lw", off, 0, v);
    }
    /* lwl and lwr replace part of the register, so a known start value shows which bytes survive:
       at off 1 lwl reads 9c, ad, be and gives 9cadbe44. */
    v = 0x11223344;
    __asm__ volatile("lwl %0, 0(%1)" : "+r"(v) : "r"(p)); line("lwl", off, 0, v);
    v = 0x11223344;
    __asm__ volatile("lwr %0, 0(%1)" : "+r"(v) : "r"(p)); line("lwr", off, 0, v);
    v = 0x11223344;
    __asm__ volatile("lwl %0, 0(%1)\n\tlwr %0, 3(%1)" : "+r"(v) : "r"(p)); line("ulw", off, 0, v);
  }
  for (u32 off = 0; off < 8; ++off) {
    u32 val = 0xa1b2c3d4;
    /* Refilling keeps the stores of one offset out of the next dump. */
    fill();
    __asm__ volatile("sb %0, 0(%1)" :: "r"(val), "r"(buf + 8 + off) : "memory");
    if ((off & 1) == 0)
      __asm__ volatile("sh %0, 0(%1)" :: "r"(val), "r"(buf + 16 + off) : "memory");
    if ((off & 3) == 0)
      __asm__ volatile("sw %0, 0(%1)" :: "r"(val), "r"(buf + 24 + off) : "memory");
    __asm__ volatile("swl %0, 0(%1)" :: "r"(val), "r"(buf + 32 + off) : "memory");
    __asm__ volatile("swr %0, 0(%1)" :: "r"(val), "r"(buf + 40 + off) : "memory");
    /* Big-endian order puts swl at the first byte and swr at the fourth. */
    __asm__ volatile("swl %0, 0(%1)\n\tswr %0, 3(%1)" :: "r"(val), "r"(buf + 48 + off) : "memory");
    for (u32 i = 0; i < sizeof buf; i += 4)
      line("store", off, i, ((u32)buf[i] << 24) | ((u32)buf[i + 1] << 16) | ((u32)buf[i + 2] << 8) | buf[i + 3]);
  }
  flush();
  return 0;
}

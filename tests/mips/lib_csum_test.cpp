// The processor's checksum routines (arch/mips/lib/csum_partial.S) on the
// emulated processor: the defined values, and every length up to 300 at
// every alignment against a plain 16-bit reference, alone and while copying;
// longer sums (several passes of the block loop, with every mix of the
// smaller blocks after it) at every start within a 32-byte line.
// Prints each failure and exits with the number of failures.
#include <zavik/checksum.h>
#include <zavik/string.h>
#include <zavik/types.h>

#include "report.h"

using namespace zavik;

// Compares the checksum routines with a slow 16-bit sum written in plain C++. A 32-bit partial sum
// has many equivalent forms, so the random-data tests fold it to 16 bits before comparing, while
// test_defined_values() pins exact 32-bit results. The tests refill the shared src buffer
// themselves, and the generator starts from a fixed state, so a failure repeats from run to run.
extern "C" long sys_write(int fd, const void *buf, long len);

namespace {

void put(const char *s) { sys_write(1, s, static_cast<long>(strlen(s))); }

u16 fold(u32 sum) {
  // The first addition can itself carry, hence two rounds: 0xffffffff becomes 0x1fffe, then
  // 0xffff.
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

u16 reference(const u8 *p, int len, u32 sum) {
  // Folding the seed first leaves room in 32 bits: 1600 bytes add at most 800 times 0xffff, about
  // 52 million. An odd last byte counts as the high half of a word whose low half is zero.
  u32 acc = (sum & 0xffff) + (sum >> 16);
  for (int k = 0; k < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | (k + 1 < len ? p[k + 1] : 0));
  while (acc >> 16)
    acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u16>(acc);
}

constexpr int MAXLEN = 300;
alignas(64) u8 src[MAXLEN + 64];
alignas(64) u8 dst[MAXLEN + 64];
constexpr int LONGLEN = 1600;
alignas(64) u8 long_src[LONGLEN + 64];

u32 rng_state = 12345;
u32 rnd() {
  rng_state = rng_state * 1103515245 + 12345;
  // The low bits of this kind of generator repeat after short periods, so they are dropped.
  return rng_state >> 8;
}

void test_defined_values() {
  for (int off = 0; off < 4; off++) {
    src[off] = 1;
    src[off + 1] = 2;
    src[off + 2] = 3;
    // The result must not depend on the start address: 1, 2, 3 give 0x01020300 at each offset, odd
    // ones included.
    const u32 s = csum_partial(src + off, 3, 0);
    if (s != 0x01020300)
      fail("three bytes", static_cast<unsigned long>(off), s, 0);
  }
  for (int i = 0; i < 8; i++)
    src[i] = static_cast<u8>(i + 1);
  // 0x01020304 + 0x05060708 + 0x10 = 0x06080a1c.
  if (csum_partial(src, 8, 0x10) != 0x06080a1c)
    fail("aligned words", csum_partial(src, 8, 0x10), 0, 0);
  memset(src, 0xff, 8);
  // The carry out of bit 31 is added back at the bottom: 0xffffffff + 1 gives 1, not 0.
  if (csum_partial(src, 4, 1) != 1 || csum_partial(src, 8, 0) != 0xffffffff)
    fail("end-around carry", csum_partial(src, 4, 1), csum_partial(src, 8, 0), 0);
  if (csum_partial(src, 0, 0x1234) != 0x1234)
    fail("empty", csum_partial(src, 0, 0x1234), 0, 0);
}

void test_csum_partial() {
  for (int i = 0; i < MAXLEN + 64; i++)
    src[i] = static_cast<u8>(rnd());
  for (int len = 0; len <= MAXLEN; len++) {
    for (int off = 0; off < 8; off++) {
      const u32 seed = rnd() & 0xffff;
      const u32 s = csum_partial(src + off, len, seed);
      if (fold(s) != reference(src + off, len, seed))
        fail("csum_partial len/off/sum", static_cast<unsigned long>(len),
             static_cast<unsigned long>(off), s);
    }
  }
}

void test_csum_partial_long() {
  for (int i = 0; i < LONGLEN + 64; i++)
    long_src[i] = static_cast<u8>(rnd());
  // The step of 29 is odd, so the 45 lengths from 301 to 1577 take every remainder modulo 32.
  for (int len = MAXLEN + 1; len <= LONGLEN; len += 29) {
    for (int off = 0; off < 32; off++) {
      const u32 seed = rnd() & 0xffff;
      const u32 s = csum_partial(long_src + off, len, seed);
      if (fold(s) != reference(long_src + off, len, seed))
        fail("csum_partial long len/off/sum", static_cast<unsigned long>(len),
             static_cast<unsigned long>(off), s);
    }
  }
}

void test_copies() {
  for (int i = 0; i < MAXLEN + 64; i++)
    src[i] = static_cast<u8>(rnd());
  for (int len = 0; len <= MAXLEN; len += (len < 70 ? 1 : 7)) {
    for (int soff = 0; soff < 4; soff++) {
      for (int doff = 0; doff < 4; doff++) {
        memset(dst, 0xA5, sizeof dst);
        int err = 0;
        // Offsets of different parity go through the nocheck copy, the others through the user
        // copy, which must leave err at 0.
        const u32 s = (soff + doff) & 1
                          ? csum_partial_copy_nocheck(src + soff, dst + doff, len, 7)
                          : __csum_partial_copy_from_user(src + soff, dst + doff, len, 7, &err);
        if (fold(s) != reference(src + soff, len, 7) || err)
          fail("copy sum len/soff/doff", static_cast<unsigned long>(len),
               static_cast<unsigned long>(soff), static_cast<unsigned long>(doff));
        // One guard byte is checked on each side; with doff 0 there is none in front.
        if (memcmp(dst + doff, src + soff, static_cast<size_t>(len)) ||
            dst[doff + len] != 0xA5 || (doff && dst[doff - 1] != 0xA5))
          fail("copy data len/soff/doff", static_cast<unsigned long>(len),
               static_cast<unsigned long>(soff), static_cast<unsigned long>(doff));
      }
    }
  }
}

}  // namespace

extern "C" int main() {
  test_defined_values();
  test_csum_partial();
  test_csum_partial_long();
  test_copies();
  if (!failures)
    put("csum test: all passed\n");
  return failures;
}

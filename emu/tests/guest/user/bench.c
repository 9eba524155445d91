/* Compute-bound benchmark: a sieve, a CRC and integer mixing in loops. */
#include "rt.h"

/* Runs 40 rounds in which a sieve's prime count, a CRC of the sieve and a multiply loop all feed
   acc, so the one word printed depends on every round. */
static unsigned char sieve[65536];

static u32 crc32(const unsigned char* p, u32 n, u32 crc) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    /* -(crc & 1) is all ones or zero, so the constant is mixed in without a branch. */
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
  }
  return ~crc;
}

int main(void) {
  u32 acc = 0;
  for (int round = 0; round < 40; ++round) {
    for (u32 i = 0; i < sizeof sieve; ++i)
      sieve[i] = 1;
    u32 primes = 0;
    for (u32 i = 2; i < sizeof sieve; ++i) {
      if (!sieve[i])
        continue;
      ++primes;
      for (u32 j = i + i; j < sizeof sieve; j += i)
        sieve[j] = 0;
    }
    acc += primes;
    acc = crc32(sieve, sizeof sieve, acc);
    u32 x = acc | 1;
    for (int k = 0; k < 100000; ++k)
      x = x * 1664525u + 1013904223u + (x >> 7);
    acc ^= x;
  }
  puts_("bench ");
  hex(acc);
  putc_('\n');
  flush();
  return 0;
}

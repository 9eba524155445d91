// The crypto API on the booted system: /proc/crypto after start-up, "aes"
// and "deflate" reached the way TCP Fast Open and UBIFS reach them, and the
// instruction figures of the "bench" target.
#include <crypto/aes.h>
#include <zavik/crypto.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

// Reads the count that retired_start() set running. The register is 32 bits wide, so callers
// subtract two readings as u32, and the difference stays right across one wrap.
__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
// Event 1 goes in the field from bit 5. The low four bits enable counting in user, supervisor,
// kernel and exception level, so an interrupt inside a measured span is counted too. The ehb makes
// each register write take effect before the instructions that follow.
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

// The records from the head of the list: newest registration first.
const char *const proc_records[][2] = {
    {"zlib-deflate", "zlib-deflate-scomp"}, {"deflate", "deflate-scomp"}, {"deflate", "deflate-generic"},
    {"ecb(arc4)", "ecb(arc4)-generic"},     {"arc4", "arc4-generic"},     {"aes", "aes-generic"},
};

}  // namespace

ZAVIK_SELFTEST(crypto_proc, selftest_stage::late) {
  static char buf[4096];
  long len = read_pseudo("proc", "crypto", buf, sizeof(buf));
  SELFTEST_CHECK(len > 0);
  const char *p = buf;
  for (auto &rec : proc_records) {
    char want[160];
    snprintf(want, sizeof(want), "name         : %s\ndriver       : %s\nmodule       : kernel\n", rec[0], rec[1]);
    // Searching from where the last record ended makes the order of proc_records count.
    p = strstr(p, want);
    SELFTEST_CHECK(p);
    const char *end = strstr(p, "\n\n");
    SELFTEST_CHECK(end);
    // strstr could run on into a later record, so the match must lie before this record's blank
    // line.
    const char *tested = strstr(p, "selftest     : passed\ninternal     : no\n");
    SELFTEST_CHECK(tested && tested < end);
    // Steps over both newlines; after the last record p stands on the terminating NUL.
    p = end + 2;
  }
  SELFTEST_CHECK_EQ(*p, 0);  // six records, no more
  SELFTEST_CHECK(strstr(buf, "name         : aes\ndriver       : aes-generic\nmodule       : kernel\n"
                             "priority     : 100\n"));
  SELFTEST_CHECK(strstr(buf, "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n"));
  return 0;
}

ZAVIK_SELFTEST(crypto_bench, selftest_stage::late) {
  constexpr int ROUNDS = 16;
  crypto_tfm *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  SELFTEST_CHECK(!IS_ERR(aes));
  const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  SELFTEST_CHECK_EQ(crypto_cipher_setkey(aes, key, 16), 0);
  u8 block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // The AES-128 example vector of FIPS 197 for this key and block.
  const u8 expect[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                         0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  u8 out[16];
  retired_start();
  // Starts at the largest u32, so the first round always replaces it.
  u32 best = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    u32 t0 = retired();
    crypto_cipher_encrypt_one(aes, out, block);
    u32 t = retired() - t0;
    // The smallest count is the one least disturbed by interrupts.
    best = t < best ? t : best;
  }
  SELFTEST_CHECK_EQ(memcmp(out, expect, 16), 0);
  crypto_free_tfm(aes);

  crypto_tfm *def = crypto_alloc_base("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
  SELFTEST_CHECK(!IS_ERR(def));
  auto *page = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
  auto *comp = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
  auto *back = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
  SELFTEST_CHECK(page && comp && back);
  static const char text[] = "A router forwards packets between its ports; the kernel keeps the tables. ";
  // The divisor leaves out the NUL: the text has 74 characters, so page[74] is 'A' again, and the
  // page holds 55 whole copies and 26 bytes more.
  for (unsigned i = 0; i < 4096; i++)
    page[i] = static_cast<u8>(text[i % (sizeof(text) - 1)]);
  // On entry these give the room in comp and back; the calls replace them with the lengths
  // produced.
  unsigned clen = 8192, dlen = 4096;
  // The counter still runs from the AES part, as only differences matter. Each direction is
  // measured once, with no best of several rounds.
  u32 t0 = retired();
  SELFTEST_CHECK_EQ(crypto_comp_compress(def, page, 4096, comp, &clen), 0);
  u32 tc = retired() - t0;
  t0 = retired();
  SELFTEST_CHECK_EQ(crypto_comp_decompress(def, comp, clen, back, &dlen), 0);
  u32 td = retired() - t0;
  SELFTEST_CHECK_EQ(dlen, 4096u);
  SELFTEST_CHECK_EQ(memcmp(page, back, 4096), 0);
  kfree(page);
  kfree(comp);
  kfree(back);
  crypto_free_tfm(def);
  pr_info("crypto bench: aes-128 encryption of one 16-byte block %u instructions (report)\n", best);
  pr_info("crypto bench: deflate compression of a 4 KiB text page %u instructions (report)\n", tc);
  pr_info("crypto bench: deflate decompression of a 4 KiB text page %u instructions (report)\n", td);
  return 0;
}

}  // namespace zavik

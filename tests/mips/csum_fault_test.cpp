// The fault contract of the checksum-and-copy routines, in kernel mode on the
// emulated processor (with fault_head.S): the user page 0x00400000 is mapped,
// the page after it faults. A copy from user memory that runs d bytes before
// the boundary must copy and sum exactly those d bytes, zero the rest of the
// destination and report -EFAULT; a copy to user memory that crosses it must
// report -EFAULT and the sum 0xffffffff.
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/types.h>

#include "report.h"

using namespace zavik;

extern "C" void uart_puts(const char *s);

namespace {

constexpr uintptr_t USER_PAGE = 0x00400000;   // mapped; USER_PAGE + 4096 faults
constexpr uintptr_t USER_ALIAS = 0x80200000;  // the same physical page through kseg0
constexpr unsigned PAGE = 4096;

void put(const char *s) { uart_puts(s); }

u16 fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

u16 reference(const u8 *p, unsigned len, u32 sum) {
  u32 acc = sum;
  for (unsigned k = 0; k < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | (k + 1 < len ? p[k + 1] : 0));
  while (acc >> 16)
    acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u16>(acc);
}

u8 *alias() { return reinterpret_cast<u8 *>(USER_ALIAS); }
u8 pattern(unsigned i) { return static_cast<u8>(i * 13 + 5) | 1; }  // never 0

alignas(64) u8 kbuf[1024];
alignas(64) u8 ksrc[1024];

const unsigned distances[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 13, 15, 16, 17,
                              31, 32, 33, 47, 48, 63, 64, 65, 66, 95, 96, 100, 127, 128, 200};
const unsigned extra[] = {1, 2, 3, 4, 5, 15, 16, 37, 64, 100, 300};

void test_copy_from_user() {
  for (unsigned i = 0; i < PAGE; i++)
    alias()[i] = pattern(i);
  for (unsigned d : distances) {
    for (unsigned e : extra) {
      for (unsigned doff = 0; doff < 4; doff++) {
        const unsigned n = d + e;
        const u8 *src = reinterpret_cast<const u8 *>(USER_PAGE + PAGE - d);
        u8 *dst = kbuf + doff;
        memset(kbuf, 0xEE, sizeof kbuf);
        int err = 0;
        const u32 s = __csum_partial_copy_from_user(src, dst, static_cast<int>(n), 7, &err);
        if (err != -EFAULT)
          fail("from_user err d/e/doff", d, e, doff);
        if (memcmp(dst, alias() + PAGE - d, d))
          fail("from_user copied d/e/doff", d, e, doff);
        for (unsigned i = d; i < n; i++) {
          if (dst[i]) {
            fail("from_user zeroed d/e/i", d, e, i);
            break;
          }
        }
        if (dst[n] != 0xEE || (doff && dst[-1] != 0xEE))
          fail("from_user guard d/e/doff", d, e, doff);
        if (fold(s) != reference(alias() + PAGE - d, d, 7))
          fail("from_user sum d/e/sum", d, e, s);
      }
    }
  }
}

void test_copy_to_user() {
  for (unsigned i = 0; i < sizeof ksrc; i++)
    ksrc[i] = pattern(i + 3);
  for (unsigned d : distances) {
    for (unsigned e : extra) {
      u8 *dst = reinterpret_cast<u8 *>(USER_PAGE + PAGE - d);
      int err = 0;
      const u32 s = __csum_partial_copy_to_user(ksrc, dst, static_cast<int>(d + e), 0, &err);
      if (err != -EFAULT || s != 0xffffffff)
        fail("to_user fault d/e/sum", d, e, s);
    }
    // Up to the boundary nothing faults and err is left alone.
    memset(alias() + PAGE - d, 0, d);
    int err = 1;
    const u32 s = __csum_partial_copy_to_user(ksrc + 1, reinterpret_cast<u8 *>(USER_PAGE + PAGE - d),
                                              static_cast<int>(d), 0, &err);
    if (err != 1 || fold(s) != reference(ksrc + 1, d, 0) || memcmp(alias() + PAGE - d, ksrc + 1, d))
      fail("to_user within d/err/sum", d, static_cast<unsigned long>(err), s);
  }
}

}  // namespace

extern "C" void test_main() {
  test_copy_from_user();
  test_copy_to_user();
  uart_puts(failures ? "csum fault test: FAILED\n" : "csum fault test: all passed\n");
}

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
#include "user_fault.h"

using namespace zavik;

namespace {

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

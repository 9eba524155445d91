// The fault contract of the copy, fill and user-string routines, in kernel
// mode on the emulated processor: the user page 0x00400000 is mapped, the
// page after it faults. A copy that runs d bytes before the boundary must
// report n - d bytes not done and have done exactly d bytes.
#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/types.h>
#include <zavik/uaccess.h>

#include "report.h"
#include "user_fault.h"

using namespace zavik;

// Runs the copy, clear and user-string routines up to and over the end of a mapped page, and
// checks both what they return and what they leave in memory. The tests set up and inspect the
// page through alias(), while the routine gets the USER_PAGE address of the same bytes. In the
// copy and clear tests the pointer lies d bytes before the boundary and the length is d + x, so
// the count returned must be x. Each test fills the page itself, so none depends on the one before
// it.
extern "C" unsigned long copy_user(void *dst, const void *src, unsigned long n);
extern "C" unsigned long bzero_user(void *dst, unsigned long fill, unsigned long n);

namespace {

void test_copy_from_user() {
  for (unsigned i = 0; i < PAGE; i++)
    alias()[i] = pattern(i);
  for (unsigned d : distances) {
    for (unsigned x : extra) {
      for (unsigned koff = 0; koff < 4; koff++) {
        unsigned n = d + x;
        memset(kbuf, 0xee, sizeof(kbuf));
        auto *src = reinterpret_cast<const u8 *>(USER_PAGE + PAGE - d);
        unsigned long left = copy_user(kbuf + koff, src, n);
        if (left != n - d)
          fail("copy from user: not copied", d, n, left);
        bool ok = true;
        for (unsigned i = 0; i < sizeof(kbuf); i++) {
          // Buffer byte koff + j must hold page byte PAGE - d + j for j below d. The others,
          // including the x bytes that could not be read, must still be 0xee: copy_user is
          // expected to leave the uncopied tail alone, not zero it.
          bool copied = i >= koff && i < koff + d;
          u8 want = copied ? pattern(PAGE - d + (i - koff)) : 0xee;
          if (kbuf[i] != want)
            ok = false;
        }
        if (!ok)
          fail("copy from user: contents", d, n, koff);
      }
    }
  }
}

void test_copy_to_user() {
  for (unsigned i = 0; i < sizeof(ksrc); i++)
    ksrc[i] = pattern(i);
  for (unsigned d : distances) {
    for (unsigned x : extra) {
      for (unsigned koff = 0; koff < 4; koff++) {
        unsigned n = d + x;
        memset(alias(), 0xee, PAGE);
        auto *dst = reinterpret_cast<u8 *>(USER_PAGE + PAGE - d);
        unsigned long left = copy_user(dst, ksrc + koff, n);
        if (left != n - d)
          fail("copy to user: not copied", d, n, left);
        bool ok = true;
        for (unsigned i = 0; i < PAGE; i++) {
          // With d = 5 and koff = 2, the last five bytes of the page must be ksrc[2] to ksrc[6].
          bool written = i >= PAGE - d;
          if (alias()[i] != (written ? ksrc[koff + i - (PAGE - d)] : 0xee))
            ok = false;
        }
        if (!ok)
          fail("copy to user: contents", d, n, koff);
      }
    }
  }
}

void test_clear_user() {
  for (unsigned d : distances) {
    for (unsigned x : extra) {
      unsigned n = d + x;
      memset(alias(), 0xee, PAGE);
      auto *dst = reinterpret_cast<u8 *>(USER_PAGE + PAGE - d);
      // The fill argument is a whole word with the byte repeated in it, so each byte written reads
      // 0x5a at any alignment.
      unsigned long left = bzero_user(dst, 0x5a5a5a5a, n);
      if (left != n - d)
        fail("clear user: not written", d, n, left);
      bool ok = true;
      for (unsigned i = 0; i < PAGE; i++)
        if (alias()[i] != (i >= PAGE - d ? 0x5a : 0xee))
          ok = false;
      if (!ok)
        fail("clear user: contents", d, n, 0);
    }
  }
}

void test_user_strings() {
  for (unsigned i = 0; i < PAGE; i++)
    alias()[i] = 'a';
  auto *near_end = reinterpret_cast<const char *>(USER_PAGE + PAGE - 3);
  char dst[32];
  // No terminator before the boundary: the load past it faults.
  if (__strnlen_user_asm(near_end, 10) != 0)
    fail("strnlen_user across the boundary", 0, 0, 0);
  if (__strncpy_from_user_asm(dst, near_end, 10) != -EFAULT)
    fail("strncpy_from_user across the boundary", 0, 0, 0);
  // Within the page the limits are met before the boundary.
  if (__strnlen_user_asm(near_end, 3) != 4)
    fail("strnlen_user up to the boundary", 0, 0, 0);
  if (__strncpy_from_user_asm(dst, near_end, 3) != 3)
    fail("strncpy_from_user up to the boundary", 0, 0, 0);
  // The last three bytes of the page now hold "aa" and a terminator, so this has to come after the
  // unterminated cases. The strnlen result counts the terminator (3), the strncpy result does not
  // (2).
  alias()[PAGE - 1] = 0;
  if (__strnlen_user_asm(near_end, 10) != 3)
    fail("strnlen_user terminated", 0, 0, 0);
  if (__strncpy_from_user_asm(dst, near_end, 10) != 2 || strcmp(dst, "aa") != 0)
    fail("strncpy_from_user terminated", 0, 0, 0);
}

}  // namespace

extern "C" void test_main() {
  test_copy_from_user();
  test_copy_to_user();
  test_clear_user();
  test_user_strings();
  if (failures) {
    uart_puts("fault test: ");
    put_num(failures);
    uart_puts(" failures\n");
  } else {
    uart_puts("fault test: all passed\n");
  }
}

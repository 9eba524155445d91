// The processor's copy, fill and user-string routines, run on the emulated
// processor: every length and alignment against a byte-by-byte reference,
// with guard bytes around the destination. Prints each failure and exits
// with the number of failures.
#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/types.h>
#include <zavik/uaccess.h>

#include "report.h"

using namespace zavik;

// Checks the memory and string routines as an ordinary user program, where its own buffers serve
// as valid user addresses. The memcpy, memmove and memset tests call prepare() before each case to
// put a known pattern in src_buf and 0xee in dst_buf, run one routine, then compare the bytes; the
// string tests write their own input. Mismatches go through fail() into the shared failure count,
// which main() turns into the summary and the exit status.
extern "C" long sys_write(int fd, const void *buf, long len);
extern "C" unsigned long copy_user(void *dst, const void *src, unsigned long n);
extern "C" unsigned long bzero_user(void *dst, unsigned long fill, unsigned long n);

namespace {

void put(const char *s) { sys_write(1, s, static_cast<long>(strlen(s))); }

constexpr unsigned GUARD = 16;
// The longest case is 4103 bytes at offset GUARD + 7, which ends at 4126 of the buffer's 4192
// bytes and leaves 66 guard bytes behind it. A longer entry in lengths needs a larger MAXLEN.
constexpr unsigned MAXLEN = 4096 + 64;
alignas(64) u8 src_buf[MAXLEN + 2 * GUARD];
alignas(64) u8 dst_buf[MAXLEN + 2 * GUARD];

// i * 7 alone repeats every 256 bytes; the i >> 8 term makes a block displaced by 256 visible, as
// pattern(0) is 1 and pattern(256) is 2.
u8 pattern(unsigned i) { return static_cast<u8>(i * 7 + (i >> 8) + 1); }

void prepare() {
  for (unsigned i = 0; i < sizeof(src_buf); i++)
    src_buf[i] = pattern(i);
  for (unsigned i = 0; i < sizeof(dst_buf); i++)
    dst_buf[i] = 0xee;
}

// The copy landed exactly in [dst, dst + len) and nothing around it changed.
bool check_copy(const u8 *dst, const u8 *src, unsigned len) {
  for (const u8 *p = dst_buf; p < dst; p++)
    if (*p != 0xee)
      return false;
  for (unsigned i = 0; i < len; i++)
    if (dst[i] != src[i])
      return false;
  for (const u8 *p = dst + len; p < dst_buf + sizeof(dst_buf); p++)
    if (*p != 0xee)
      return false;
  return true;
}

const unsigned lengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 15, 16, 17,
                            19, 20, 23, 28, 31, 32, 33, 35, 36, 47, 48, 49, 63, 64, 65, 67,
                            95, 96, 97, 127, 128, 129, 255, 256, 257, 1000, 4095, 4096, 4103};

void test_memcpy() {
  for (unsigned len : lengths) {
    for (unsigned so = 0; so < 8; so++) {
      for (unsigned d = 0; d < 8; d++) {
        prepare();
        u8 *dst = dst_buf + GUARD + d;
        const u8 *src = src_buf + GUARD + so;
        if (memcpy(dst, src, len) != dst)
          fail("memcpy return", len, so, d);
        if (!check_copy(dst, src, len))
          fail("memcpy", len, so, d);
        // Without a fresh fill, copy_user would pass on the bytes memcpy has just left in dst.
        prepare();
        unsigned long left = copy_user(dst, src, len);
        if (left != 0 || !check_copy(dst, src, len))
          fail("__copy_user", len, so, d);
      }
    }
  }
}

void test_memmove() {
  static const unsigned move_lengths[] = {0, 1, 3, 4, 17, 64, 100};
  for (unsigned len : move_lengths) {
    for (int shift = -9; shift <= 9; shift++) {
      // Source and destination in the same buffer, overlapping.
      prepare();
      u8 ref[128 + 32];
      u8 *base = src_buf + GUARD + 16;
      // The snapshot is taken first because the move overwrites its own source; ref[16 + i] is the
      // old base[i]. With shift 4, a plain forward copy would read base[4] after base[0] had been
      // stored there, and dst[4] would differ from ref[20].
      for (int i = 0; i < static_cast<int>(sizeof(ref)); i++)
        ref[i] = base[i - 16];
      u8 *dst = base + shift;
      // Reports give shift + 9, since fail() prints unsigned numbers: 0 stands for -9 and 18 for
      // 9.
      if (memmove(dst, base, len) != dst)
        fail("memmove return", len, static_cast<unsigned long>(shift + 9), 0);
      for (unsigned i = 0; i < len; i++)
        if (dst[i] != ref[16 + i])
          fail("memmove", len, static_cast<unsigned long>(shift + 9), i);
    }
  }
}

void test_memset() {
  for (unsigned len : lengths) {
    for (unsigned d = 0; d < 8; d++) {
      // Only the low byte of the fill counts, so 0x1ff must store 0xff.
      static const int fills[] = {0, 0x5a, 0x1ff};
      for (int c : fills) {
        prepare();
        u8 *dst = dst_buf + GUARD + d;
        if (memset(dst, c, len) != dst)
          fail("memset return", len, d, static_cast<unsigned long>(c));
        bool ok = true;
        for (u8 *p = dst_buf; p < dst_buf + sizeof(dst_buf); p++) {
          bool inside = p >= dst && p < dst + len;
          if (*p != (inside ? static_cast<u8>(c) : 0xee))
            ok = false;
        }
        if (!ok)
          fail("memset", len, d, static_cast<unsigned long>(c));
      }
      // Refilled with 0xee, so that the zeros found below can only come from bzero_user.
      prepare();
      u8 *dst = dst_buf + GUARD + d;
      if (bzero_user(dst, 0, len) != 0)
        fail("__bzero", len, d, 0);
      for (unsigned i = 0; i < len; i++)
        if (dst[i])
          fail("__bzero value", len, d, i);
    }
  }
}

void test_user_strings() {
  char *s = reinterpret_cast<char *>(src_buf + GUARD);
  char dst[64];
  for (unsigned off = 0; off < 4; off++) {
    char *str = s + off;
    for (int i = 0; i < 10; i++)
      str[i] = static_cast<char>('a' + i);
    str[10] = 0;
    // The result counts the terminator: 11 for ten letters. When the limit is reached first it is
    // the limit plus one, so 4 gives 5 and 0 gives 1.
    if (__strnlen_user_asm(str, 100) != 11)
      fail("strnlen_user", off, 100, 0);
    if (__strnlen_user_asm(str, 4) != 5)
      fail("strnlen_user short", off, 4, 0);
    if (__strnlen_user_asm(str, 0) != 1)
      fail("strnlen_user 0", off, 0, 0);
    memset(dst, 'x', sizeof(dst));
    if (__strncpy_from_user_asm(dst, str, 64) != 10 || strcmp(dst, str) != 0)
      fail("strncpy_from_user", off, 64, 0);
    memset(dst, 'x', sizeof(dst));
    // A copy that stops at the limit stores no terminator: four letters land and dst[4] keeps its
    // 'x'.
    if (__strncpy_from_user_asm(dst, str, 4) != 4 || dst[3] != 'd' || dst[4] != 'x')
      fail("strncpy_from_user short", off, 4, 0);
    if (__strncpy_from_user_asm(dst, str, 0) != 0)
      fail("strncpy_from_user 0", off, 0, 0);
  }
  // Kernel addresses fail the address-limit test without being read.
  auto *kernel = reinterpret_cast<const char *>(0x80001000);
  // Zero is free to mean failure, because even an empty string counts as 1.
  if (__strnlen_user_asm(kernel, 8) != 0)
    fail("strnlen_user limit", 0, 0, 0);
  if (__strncpy_from_user_asm(dst, kernel, 8) != -EFAULT)
    fail("strncpy_from_user limit", 0, 0, 0);
}

void test_strlen() {
  char *s = reinterpret_cast<char *>(src_buf + GUARD);
  for (unsigned off = 0; off < 8; off++) {
    static const unsigned str_lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 100};
    for (unsigned len : str_lengths) {
      // Bytes from 0x80 up have the top bit set. A word-wise search that subtracts 1 from each
      // byte and looks only at the top bits would take 0x81 for a terminator and stop early.
      for (unsigned i = 0; i < len; i++)
        s[off + i] = static_cast<char>(0x80 | i);
      s[off + len] = 0;
      // A nonzero byte after the terminator, often in the same word, so the zero has to be located
      // exactly.
      s[off + len + 1] = 'z';
      if (strlen(s + off) != len)
        fail("strlen", off, len, strlen(s + off));
    }
  }
}

// strscpy's whole-word loads run only on the target: a terminator followed
// by other bytes in the same word, and a string that does not fit.
void test_strscpy() {
  alignas(4) static const char src[8] = {'a', 0, 0x01, 'b', 'c', 'd', 'e', 0};
  alignas(4) static const char longer[12] = "abcdefgh";
  alignas(4) char dst[8];
  memset(dst, 'x', sizeof(dst));
  // The word holding the terminator is stored with the bytes after it cleared, so 0x01 and 'b'
  // must not reach dst, and the next word stays untouched.
  if (strscpy(dst, src, sizeof(dst)) != 1 || dst[0] != 'a' || dst[1] || dst[2] || dst[3] ||
      dst[4] != 'x')
    fail("strscpy word", 0, 0, 0);
  memset(dst, 'x', sizeof(dst));
  if (strscpy(dst, longer, 8) != -E2BIG || strcmp(dst, "abcdefg") != 0)
    fail("strscpy truncated", 0, 0, 0);
}

}  // namespace

extern "C" int main() {
  test_memcpy();
  test_memmove();
  test_memset();
  test_user_strings();
  test_strlen();
  test_strscpy();
  if (failures) {
    put("lib asm test: ");
    put_num(failures);
    put(" failures\n");
  } else {
    put("lib asm test: all passed\n");
  }
  // An exit status keeps only eight bits, so 256 failures would read as success without the cap.
  return failures > 100 ? 100 : failures;
}

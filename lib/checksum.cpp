// The portable Internet checksum, for the host build: the same sums as the
// target's processor routines in arch/mips/lib/csum_partial.S, step for step,
// so that both give the same partial sum for the same buffer and alignment.
#include <zavik/checksum.h>

#if !defined(ZAVIK_TARGET)

#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

inline u32 addc(u32 sum, u32 w) {
  sum += w;
  return sum + (sum < w);
}

// The last 1-3 bytes as a big-endian word padded with zero bytes.
inline u32 tail_word(const u8 *p, int n) {
  u32 w = static_cast<u32>(p[0]) << 24;
  if (n > 1)
    w |= static_cast<u32>(p[1]) << 16;
  if (n > 2)
    w |= static_cast<u32>(p[2]) << 8;
  return w;
}

inline u32 load_be32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
}

}  // namespace

u32 csum_partial(const void *buff, int len, u32 sum) {
  const auto *p = static_cast<const u8 *>(buff);
  u32 acc = 0;

  if (len <= 0)
    return sum;
  if (len < 8) {
    // Short: words from the first byte, whatever its alignment.
    if (len & 4) {
      acc = addc(acc, load_be32(p));
      p += 4;
    }
    if (len & 3)
      acc = addc(acc, tail_word(p, len & 3));
    return addc(acc, sum);
  }

  // An odd start: the first byte is the low half of a 16-bit word, the rest
  // is summed from the even address after it and the halves' bytes are
  // exchanged at the end.
  const bool odd = reinterpret_cast<uintptr_t>(p) & 1;
  if (odd) {
    acc = *p++;
    len--;
  }
  if (reinterpret_cast<uintptr_t>(p) & 2) {
    acc = addc(acc, static_cast<u32>(p[0]) << 8 | p[1]);
    p += 2;
    len -= 2;
  }
  for (; len >= 4; len -= 4, p += 4)
    acc = addc(acc, load_be32(p));
  if (len)
    acc = addc(acc, tail_word(p, len));
  if (odd)
    acc = ((acc & 0x00ff00ff) << 8) | ((acc >> 8) & 0x00ff00ff);
  return addc(acc, sum);
}

u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum) {
  if (len > 0)
    memcpy(dst, src, static_cast<size_t>(len));
  return csum_partial(src, len, sum);
}

// The host's user memory faults at a chosen address (tests/host/support):
// the raw copies report how far they got.
u32 __csum_partial_copy_from_user(const void __user *src, void *dst, int len, u32 sum,
                                  int *err_ptr) {
  if (len <= 0)
    return csum_partial(dst, 0, sum);
  const unsigned long left = raw_copy_from_user(dst, src, static_cast<unsigned long>(len));
  const int copied = len - static_cast<int>(left);
  if (left) {
    memset(static_cast<u8 *>(dst) + copied, 0, left);
    *err_ptr = -EFAULT;
  }
  return csum_partial(dst, copied, sum);
}

u32 __csum_partial_copy_to_user(const void *src, void __user *dst, int len, u32 sum,
                                int *err_ptr) {
  if (len > 0 && raw_copy_to_user(dst, src, static_cast<unsigned long>(len))) {
    *err_ptr = -EFAULT;
    return 0xffffffff;
  }
  return csum_partial(src, len, sum);
}

u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *err_ptr) {
  return __csum_partial_copy_from_user(src, dst, len, sum, err_ptr);
}

}  // namespace zavik

#endif  // !ZAVIK_TARGET

// Host halves of the checksum-and-copy routines the I/O vector iterator
// calls: a portable Internet checksum (16-bit big-endian words summed with
// end-around carry) and the user copies of the host. Weak, so that the
// checksum library's own host build takes precedence.
#include <string.h>

#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/types.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

u32 host_csum(const void *buf, int len, u32 sum) {
  const auto *p = static_cast<const unsigned char *>(buf);
  u64 acc = sum;
  int k = 0;
  for (; k + 1 < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | p[k + 1]);
  if (k < len)
    acc += static_cast<u32>(p[k] << 8);
  while (acc >> 32)
    acc = (acc & 0xffffffffu) + (acc >> 32);
  return static_cast<u32>(acc);
}

}  // namespace

__weak u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum) {
  memcpy(dst, src, static_cast<size_t>(len));
  return host_csum(dst, len, sum);
}

// A fault on the source: the bytes before it are copied and summed, the
// rest of the destination is zeroed, -EFAULT is stored.
__weak u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err_ptr) {
  unsigned long left = copy_from_user(dst, src, static_cast<unsigned long>(len));
  if (left)
    *err_ptr = -EFAULT;
  return host_csum(dst, len - static_cast<int>(left), sum);
}

// A fault on the destination: -EFAULT is stored and the sum is invalid.
__weak u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err_ptr) {
  if (copy_to_user(dst, src, static_cast<unsigned long>(len))) {
    *err_ptr = -EFAULT;
    return 0xffffffffu;
  }
  return host_csum(src, len, sum);
}

}  // namespace zavik

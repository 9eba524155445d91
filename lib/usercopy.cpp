// Portable forms of the processor's user-string primitives, for the host
// build: the target uses arch/mips/lib/strncpy_user.S and strnlen_user.S.
// Each byte is fetched with copy_from_user, so a fault ends the walk exactly
// where the target's exception-table fix-up would.
#include <zavik/errno.h>
#include <zavik/uaccess.h>

namespace zavik {

#if !defined(ZAVIK_TARGET)

long __strncpy_from_user_asm(char *dst, const char __user *src, long count) {
  long n = 0;
  for (; n < count; n++) {
    if (copy_from_user(&dst[n], src + n, 1))
      return -EFAULT;
    if (!dst[n])
      break;
  }
  return n;
}

long __strnlen_user_asm(const char __user *s, long n) {
  for (long i = 0; i < n; i++) {
    char c;
    if (copy_from_user(&c, s + i, 1))
      return 0;
    if (!c)
      return i + 1;
  }
  return n + 1;
}

#endif

}  // namespace zavik

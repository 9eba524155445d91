// Text to integers: the strict kstrto* parsers (whole string or nothing, exact
// overflow detection, one trailing newline allowed) with their user-buffer
// forms, and the lenient simple_strto* parsers that report where they stopped.
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Set in the parse core's digit count when the value overflowed 64 bits.
constexpr unsigned KSTRTOX_OVERFLOW = 1u << 31;

// Base 0 picks 16 for "0x" followed by a hex digit, 8 for another leading
// '0', else 10; base 16 skips a leading "0x" whatever follows.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
        *base = 16;
      else
        *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
    s += 2;
  return s;
}

// Parses the digits of base at s; returns their count, with KSTRTOX_OVERFLOW
// set when the value did not fit (parsing still runs to the last digit).
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p) {
  unsigned long long res = 0;
  unsigned int rv = 0;

  for (;; s++) {
    unsigned int c = static_cast<unsigned char>(*s);
    unsigned int lc = c | 0x20;
    unsigned int val;
    if (c >= '0' && c <= '9')
      val = c - '0';
    else if (lc >= 'a' && lc <= 'f')
      val = lc - 'a' + 10;
    else
      break;
    if (val >= base)
      break;
    // Overflow is possible only once one of the top four bits is in use.
    if (unlikely(res & (~0ull << 60))) {
      if (res > div_u64(~0ull - val, base))
        rv |= KSTRTOX_OVERFLOW;
    }
    res = res * base + val;
    rv++;
  }
  *p = res;
  return rv;
}

int _kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  unsigned long long value;
  s = _parse_integer_fixup_radix(s, &base);
  unsigned int rv = _parse_integer(s, base, &value);
  if (rv & KSTRTOX_OVERFLOW)
    return -ERANGE;
  if (rv == 0)
    return -EINVAL;
  s += rv;
  if (*s == '\n')
    s++;
  if (*s)
    return -EINVAL;
  *res = value;
  return 0;
}

// Parses with the 64-bit parser, then stores only a value that survives the
// conversion to T.
template <typename T, typename Wide>
int narrow(const char *s, unsigned int base, T *res,
           int (*parse)(const char *, unsigned int, Wide *)) {
  Wide tmp;
  int rv = parse(s, base, &tmp);
  if (rv < 0)
    return rv;
  if (tmp != static_cast<Wide>(static_cast<T>(tmp)))
    return -ERANGE;
  *res = static_cast<T>(tmp);
  return 0;
}

}  // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  if (s[0] == '+')
    s++;
  return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res) {
  unsigned long long tmp;
  int rv;
  if (s[0] == '-') {
    rv = _kstrtoull(s + 1, base, &tmp);
    if (rv < 0)
      return rv;
    // -0 is fine, and 2^63 negates to the lowest value.
    if (static_cast<long long>(-tmp) > 0)
      return -ERANGE;
    *res = static_cast<long long>(-tmp);
  } else {
    rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
      return rv;
    if (static_cast<long long>(tmp) < 0)
      return -ERANGE;
    *res = static_cast<long long>(tmp);
  }
  return 0;
}

// The kernel's long is 32 bits, so these keep the 32-bit ranges everywhere.
int _kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  u32 v;
  int rv = narrow(s, base, &v, kstrtoull);
  if (!rv)
    *res = v;
  return rv;
}

int _kstrtol(const char *s, unsigned int base, long *res) {
  s32 v;
  int rv = narrow(s, base, &v, kstrtoll);
  if (!rv)
    *res = v;
  return rv;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res) {
  return narrow(s, base, res, kstrtoull);
}

int kstrtoint(const char *s, unsigned int base, int *res) {
  return narrow(s, base, res, kstrtoll);
}

int kstrtou16(const char *s, unsigned int base, u16 *res) {
  return narrow(s, base, res, kstrtoull);
}

int kstrtos16(const char *s, unsigned int base, s16 *res) {
  return narrow(s, base, res, kstrtoll);
}

int kstrtou8(const char *s, unsigned int base, u8 *res) {
  return narrow(s, base, res, kstrtoull);
}

int kstrtos8(const char *s, unsigned int base, s8 *res) {
  return narrow(s, base, res, kstrtoll);
}

int kstrtobool(const char *s, bool *res) {
  if (!s)
    return -EINVAL;
  switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
      *res = true;
      return 0;
    case 'n':
    case 'N':
    case '0':
      *res = false;
      return 0;
    case 'o':
    case 'O':
      switch (s[1]) {
        case 'n':
        case 'N':
          *res = true;
          return 0;
        case 'f':
        case 'F':
          *res = false;
          return 0;
      }
      break;
  }
  return -EINVAL;
}

namespace {

// Copies at most the bytes a number of the type can take (a sign, its
// base-2 digits and a newline) and parses them; the rest is never read.
template <unsigned Bits, typename T>
int from_user(const char __user *s, size_t count, unsigned int base, T *res,
              int (*parse)(const char *, unsigned int, T *)) {
  char buf[1 + Bits + 1 + 1];
  count = min(count, sizeof(buf) - 1);
  if (copy_from_user(buf, s, count))
    return -EFAULT;
  buf[count] = 0;
  return parse(buf, base, res);
}

}  // namespace

int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                        unsigned long long *res) {
  return from_user<64>(s, count, base, res, kstrtoull);
}
int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res) {
  return from_user<64>(s, count, base, res, kstrtoll);
}
int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
                       unsigned long *res) {
  return from_user<32>(s, count, base, res, _kstrtoul);
}
int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res) {
  return from_user<32>(s, count, base, res, _kstrtol);
}
int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
                         unsigned int *res) {
  return from_user<32>(s, count, base, res, kstrtouint);
}
int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res) {
  return from_user<32>(s, count, base, res, kstrtoint);
}
int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res) {
  return from_user<16>(s, count, base, res, kstrtou16);
}
int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res) {
  return from_user<16>(s, count, base, res, kstrtos16);
}
int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res) {
  return from_user<8>(s, count, base, res, kstrtou8);
}
int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res) {
  return from_user<8>(s, count, base, res, kstrtos8);
}

int kstrtobool_from_user(const char __user *s, size_t count, bool *res) {
  char buf[4];
  count = min(count, sizeof(buf) - 1);
  if (copy_from_user(buf, s, count))
    return -EFAULT;
  buf[count] = 0;
  return kstrtobool(buf, res);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base) {
  unsigned long long result;
  cp = _parse_integer_fixup_radix(cp, &base);
  unsigned int rv = _parse_integer(cp, base, &result);
  cp += rv & ~KSTRTOX_OVERFLOW;
  if (endp)
    *endp = const_cast<char *>(cp);
  return result;
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-')
    return static_cast<long long>(-simple_strtoull(cp + 1, endp, base));
  return static_cast<long long>(simple_strtoull(cp, endp, base));
}

// 32-bit results, as the kernel's long is 32 bits.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
  return static_cast<u32>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-')
    return static_cast<s32>(-static_cast<u32>(simple_strtoul(cp + 1, endp, base)));
  return static_cast<s32>(simple_strtoul(cp, endp, base));
}

}  // namespace zavik

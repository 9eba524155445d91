// A small sscanf: literal text, white space, %c, %s, %[set], %n and integer
// conversions with widths and size qualifiers. Scanning stops at the first
// mismatch; the result is the number of conversions stored.
#include <stdarg.h>

#include <zavik/bitmap.h>
#include <zavik/ctype.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// A decimal width; one above 32767 comes back as some value above it.
int skip_atoi(const char **s) {
  int i = 0;
  do {
    int digit = *((*s)++) - '0';
    if (i <= S16_MAX)
      i = i * 10 + digit;
  } while (isdigit(**s));
  return i;
}

// The base that base 0 stands for at s (the lenient parsers' prefix rule).
unsigned int radix_of(const char *s) {
  if (s[0] == '0')
    return (_tolower(s[1]) == 'x' && isxdigit(s[2])) ? 16 : 8;
  return 10;
}

}  // namespace

int vsscanf(const char *buf, const char *fmt, va_list args) {
  const char *str = buf;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount of it, also none.
    if (isspace(*fmt)) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }

    // Anything but a conversion must match exactly.
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++)
        break;
      continue;
    }
    if (!*fmt)
      break;
    ++fmt;

    // %*: skip a conversion, advancing both to their next white space.
    if (*fmt == '*') {
      if (!*str)
        break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) {
        if (*fmt == '[')
          return num;  // %*[ is not supported
        fmt++;
      }
      while (!isspace(*str) && *str)
        str++;
      continue;
    }

    int field_width = -1;
    if (isdigit(*fmt)) {
      field_width = skip_atoi(&fmt);
      if (field_width <= 0 || field_width > S16_MAX)
        break;
    }

    int qualifier = -1;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
      qualifier = *fmt++;
      if (unlikely(qualifier == *fmt)) {
        if (qualifier == 'h') {
          qualifier = 'H';
          fmt++;
        } else if (qualifier == 'l') {
          qualifier = 'L';
          fmt++;
        }
      }
    }

    if (!*fmt)
      break;
    if (*fmt == 'n') {
      *va_arg(args, int *) = static_cast<int>(str - buf);
      ++fmt;
      continue;
    }
    if (!*str)
      break;

    unsigned int base = 10;
    bool is_sign = false;

    switch (*fmt++) {
      case 'c': {
        char *s = va_arg(args, char *);
        if (field_width == -1)
          field_width = 1;
        do {
          *s++ = *str++;
        } while (--field_width > 0 && *str);
        num++;
        continue;
      }
      case 's': {
        char *s = va_arg(args, char *);
        if (field_width == -1)
          field_width = S16_MAX;
        str = skip_spaces(str);
        while (*str && !isspace(*str) && field_width--)
          *s++ = *str++;
        *s = 0;
        num++;
        continue;
      }
      case '[': {
        // Literal members only (no ranges, ']' cannot be one); a width is
        // required and the first input character must match.
        char *s = va_arg(args, char *);
        DECLARE_BITMAP(set, 256) = {};
        unsigned int len = 0;
        bool negate = *fmt == '^';

        if (field_width == -1)
          return num;
        if (negate)
          ++fmt;
        for (; *fmt && *fmt != ']'; ++fmt, ++len)
          __set_bit(static_cast<u8>(*fmt), set);
        if (!*fmt || !len)
          return num;
        ++fmt;
        if (negate) {
          bitmap_complement(set, set, 256);
          __clear_bit(0, set);  // a negated set never holds the terminator
        }
        if (!test_bit(static_cast<u8>(*str), set))
          return num;
        while (test_bit(static_cast<u8>(*str), set) && field_width--)
          *s++ = *str++;
        *s = 0;
        ++num;
        continue;
      }
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        base = 0;
        is_sign = true;
        break;
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      case '%':
        if (*str++ != '%')
          return num;
        continue;
      default:
        return num;  // unknown conversion
    }

    // Integers: the first character (after a '-' for the signed ones) must
    // be a digit of the base.
    str = skip_spaces(str);
    char digit = *str;
    if (is_sign && digit == '-')
      digit = str[1];
    if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
        (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
      break;

    char *next;
    long long sval = 0;
    unsigned long long uval = 0;
    if (is_sign)
      sval = qualifier != 'L' ? simple_strtol(str, &next, base) : simple_strtoll(str, &next, base);
    else
      uval = qualifier != 'L' ? simple_strtoul(str, &next, base)
                              : simple_strtoull(str, &next, base);

    // Digits beyond the width are given back for the next conversion.
    if (field_width > 0 && next - str > field_width) {
      if (base == 0)
        base = radix_of(is_sign && *str == '-' ? str + 1 : str);
      while (next - str > field_width) {
        if (is_sign)
          sval = div_s64(sval, static_cast<s32>(base));
        else
          uval = div_u64(uval, base);
        --next;
      }
    }

    switch (qualifier) {
      case 'H':
        if (is_sign)
          *va_arg(args, signed char *) = static_cast<signed char>(sval);
        else
          *va_arg(args, unsigned char *) = static_cast<unsigned char>(uval);
        break;
      case 'h':
        if (is_sign)
          *va_arg(args, short *) = static_cast<short>(sval);
        else
          *va_arg(args, unsigned short *) = static_cast<unsigned short>(uval);
        break;
      case 'l':
        if (is_sign)
          *va_arg(args, long *) = static_cast<long>(sval);
        else
          *va_arg(args, unsigned long *) = static_cast<unsigned long>(uval);
        break;
      case 'L':
        if (is_sign)
          *va_arg(args, long long *) = sval;
        else
          *va_arg(args, unsigned long long *) = uval;
        break;
      case 'z':
        *va_arg(args, size_t *) = static_cast<size_t>(is_sign ? sval : uval);
        break;
      default:
        if (is_sign)
          *va_arg(args, int *) = static_cast<int>(sval);
        else
          *va_arg(args, unsigned int *) = static_cast<unsigned int>(uval);
        break;
    }
    num++;
    str = next;
  }
  return num;
}

int sscanf(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsscanf(buf, fmt, args);
  va_end(args);
  return i;
}

}  // namespace zavik

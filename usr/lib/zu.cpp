// The test user space's helpers: strings, formatted output, exit.
#include <zu.h>

namespace zu {

void exit(int status) {
  zu_syscall(NR_exit_group, status);
  // Callers such as fail() in the switch tool count on exit not returning, so control stays here
  // if the call ever comes back.
  for (;;)
    ;
}

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n])
    n++;
  return n;
}

int strcmp(const char *a, const char *b) {
  while (*a && *a == *b)
    a++, b++;
  // Bytes compare as unsigned, so 0x80 and above sort after ASCII. A string that is a prefix of
  // the other sorts first: "ab" against "abc" gives 0 - 'c'.
  return u8(*a) - u8(*b);
}

int strncmp(const char *a, const char *b, size_t n) {
  for (; n; n--, a++, b++) {
    if (*a != *b)
      return u8(*a) - u8(*b);
    // Both strings ended together, so they are equal, and reading on would pass their terminators.
    if (!*a)
      break;
  }
  return 0;
}

namespace {

struct out {
  char *buf;
  size_t size, len;
  void put(char c) {
    // The last byte is kept for the terminator, and a size of 0 stores nothing. len grows even
    // when the character is dropped, so it ends as the length of the full text.
    if (len + 1 < size)
      buf[len] = c;
    len++;
  }
};

void put_number(out &o, unsigned long v, unsigned base, bool negative, int width, bool zero) {
  // The longest 64-bit value takes 20 decimal digits, so this suffices for the bases passed here,
  // 10 and 16.
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are emitted backwards below. The body runs once even for 0,
  // which gives "0".
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  int len = n + (negative ? 1 : 0);
  // The sign goes before zero padding but after blanks: -5 in width 4 is "-005" or "  -5".
  if (negative && zero)
    o.put('-');
  for (; width > len; width--)
    o.put(zero ? '0' : ' ');
  if (negative && !zero)
    o.put('-');
  while (n)
    o.put(digits[--n]);
}

}  // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, __builtin_va_list ap) {
  out o{buf, size, 0};
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      o.put(*fmt);
      continue;
    }
    fmt++;
    bool zero = *fmt == '0';
    if (zero)
      fmt++;
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9')
      width = width * 10 + (*fmt++ - '0');
    bool is_long = *fmt == 'l';
    if (is_long)
      fmt++;
    switch (*fmt) {
      case 's': {
        const char *s = __builtin_va_arg(ap, const char *);
        if (!s)
          s = "(null)";
        size_t n = strlen(s);
        for (int pad = width - int(n); pad > 0; pad--)
          o.put(' ');
        while (*s)
          o.put(*s++);
        break;
      }
      case 'c':
        o.put(char(__builtin_va_arg(ap, int)));
        break;
      case 'd': {
        long v = is_long ? __builtin_va_arg(ap, long) : __builtin_va_arg(ap, int);
        // Negating in unsigned arithmetic keeps the most negative long defined, as its magnitude
        // does not fit a long.
        unsigned long mag = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        put_number(o, mag, 10, v < 0, width, zero);
        break;
      }
      case 'u':
      case 'x': {
        unsigned long v = is_long ? __builtin_va_arg(ap, unsigned long) : __builtin_va_arg(ap, unsigned);
        put_number(o, v, *fmt == 'x' ? 16 : 10, false, width, zero);
        break;
      }
      case '%':
        o.put('%');
        break;
      case '\0':
        // The format ended inside a conversion. Stepping back lets the loop's own increment land
        // on the terminator instead of beyond it.
        fmt--;
        break;
      default:
        // An unknown conversion is echoed and takes no argument from ap.
        o.put('%');
        o.put(*fmt);
        break;
    }
  }
  // Text that was cut is terminated in the last byte: 10 characters into a size of 8 put the
  // terminator at buf[7].
  if (size)
    buf[o.len < size ? o.len : size - 1] = '\0';
  return int(o.len);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  __builtin_va_end(ap);
  return n;
}

long puts(int fd, const char *s) { return write(fd, s, strlen(s)); }

namespace {

int vprint(int fd, const char *fmt, __builtin_va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  // n is the untruncated length and can exceed the buffer, so at most 511 bytes are written,
  // without the terminator.
  write(fd, buf, n < int(sizeof(buf)) ? n : sizeof(buf) - 1);
  return n;
}

}  // namespace

int printf(const char *fmt, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  int n = vprint(1, fmt, ap);
  __builtin_va_end(ap);
  return n;
}

int eprintf(const char *fmt, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  int n = vprint(2, fmt, ap);
  __builtin_va_end(ap);
  return n;
}

}  // namespace zu

// The compiler may call these for copies and fills of its own.
extern "C" void *memcpy(void *d, const void *s, zu::size_t n) {
  auto *dp = static_cast<unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  while (n--)
    *dp++ = *sp++;
  return d;
}

extern "C" void *memset(void *d, int c, zu::size_t n) {
  auto *dp = static_cast<unsigned char *>(d);
  while (n--)
    *dp++ = static_cast<unsigned char>(c);
  return d;
}

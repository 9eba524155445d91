// Escaping and unescaping of byte strings, quotable copies of strings,
// command lines and file paths, and human-readable sizes.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/string_helpers.h>

namespace zavik {

// Turns sizes, byte strings, command lines and paths into printable text, and turns escaped text
// back into bytes. string_unescape tries the handlers its flags enable; each either consumes its
// sequence and writes one byte, or returns false with both pointers unmoved. string_escape_mem
// does the same per input byte, and its writers keep counting past the end of the buffer, so a
// call without a buffer measures the output. The kstrdup_quotable functions build on that and
// return allocated strings for the caller to free.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len) {
  static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char *const units_2[] = {"B",   "KiB", "MiB", "GiB", "TiB",
                                        "PiB", "EiB", "ZiB", "YiB"};
  static const unsigned rounding[] = {500, 50, 5};
  const unsigned divisor = units == STRING_UNITS_2 ? 1024 : 1000;
  unsigned i = 0;
  u32 remainder = 0;
  char tmp[8];
  tmp[0] = 0;

  if (blk_size == 0)
    size = 0;
  if (size != 0) {
    // Bring both factors below 2^32 so their product fits 64 bits; the
    // remainders dropped here carry no precision that would show.
    while (blk_size >> 32) {
      do_div(blk_size, divisor);
      i++;
    }
    while (size >> 32) {
      do_div(size, divisor);
      i++;
    }
    size *= blk_size;

    while (size >= divisor) {
      remainder = do_div(size, divisor);
      i++;
    }

    // Fraction digits: two below 10, one below 100, none above.
    unsigned j = 0;
    // A size of 5 grows to 50 and 500, giving j = 2; 50 gives 1 and 500 gives 0. Zero would never
    // leave this loop; the size != 0 test above keeps it out.
    for (u32 sf_cap = static_cast<u32>(size); sf_cap * 10 < 1000; j++)
      sf_cap *= 10;

    if (units == STRING_UNITS_2)
      remainder = (remainder * 1000) >> 10;  // thousandths of the unit

    // Adds half of the last digit kept, as later digits are cut. In decimal units 1999 is 1 and
    // 999; adding 5 gives 1004, which carries to 2 and leaves 4, so 2.00 kB is printed.
    remainder += rounding[j];
    if (remainder >= 1000) {
      remainder -= 1000;
      size += 1;
    }
    if (j) {
      snprintf(tmp, sizeof(tmp), ".%03u", remainder);
      // Keeps j digits: 1536 bytes in binary units have .505 here, cut to .50 for 1.50 KiB.
      tmp[j + 1] = 0;
    }
  }

  const char *unit = "UNK";
  if (i < ARRAY_SIZE(units_2))
    unit = units == STRING_UNITS_2 ? units_2[i] : units_10[i];
  snprintf(buf, len, "%u%s %s", static_cast<u32>(size), tmp, unit);
}

namespace {

bool unescape_space(char **src, char **dst) {
  char to;
  switch (**src) {
    case 'n':
      to = '\n';
      break;
    case 'r':
      to = '\r';
      break;
    case 't':
      to = '\t';
      break;
    case 'v':
      to = '\v';
      break;
    case 'f':
      to = '\f';
      break;
    default:
      return false;
  }
  **dst = to;
  *dst += 1;
  *src += 1;
  return true;
}

// One to three octal digits, taking another only while the value is below 32.
bool unescape_octal(char **src, char **dst) {
  char *q = *src;
  if (!isodigit(*q))
    return false;
  u8 num = (*q++) & 7;
  // Below 32, one more digit gives at most 31 * 8 + 7 = 255, which fits num. 377 runs through 3,
  // 31 and 255; 400 stops at 32 after two digits and leaves the last 0 as plain text.
  while (num < 32 && isodigit(*q) && (q - *src < 3)) {
    num <<= 3;
    num += (*q++) & 7;
  }
  **dst = static_cast<char>(num);
  *dst += 1;
  *src = q;
  return true;
}

// 'x' and one or two hex digits.
bool unescape_hex(char **src, char **dst) {
  char *q = *src;
  if (*q++ != 'x')
    return false;
  int digit = hex_to_bin(*q++);
  if (digit < 0)
    return false;
  u8 num = static_cast<u8>(digit);
  digit = hex_to_bin(*q);
  if (digit >= 0) {
    q++;
    num = static_cast<u8>((num << 4) | digit);
  }
  **dst = static_cast<char>(num);
  *dst += 1;
  *src = q;
  return true;
}

bool unescape_special(char **src, char **dst) {
  char to;
  switch (**src) {
    case '\"':
      to = '\"';
      break;
    case '\\':
      to = '\\';
      break;
    case 'a':
      to = '\a';
      break;
    case 'e':
      to = '\033';
      break;
    default:
      return false;
  }
  **dst = to;
  *dst += 1;
  *src += 1;
  return true;
}

}  // namespace

// Writes at most size - 1 bytes and a terminator, which the return value leaves out. dst may equal
// src, since out never gets ahead of src. An octal or hex escape can yield a zero byte, so the
// result may be longer than strlen reports.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags) {
  char *out = dst;

  // size 0 wraps to the largest count: unbounded.
  while (*src && --size) {
    // The byte after the backslash is charged to size too, because an unknown escape is copied as
    // both bytes. With room for just one byte, or at the end of src, the backslash is copied as it
    // stands.
    if (src[0] == '\\' && src[1] != 0 && size > 1) {
      src++;
      size--;
      if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
        continue;
      if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
        continue;
      if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
        continue;
      if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
        continue;
      *out++ = '\\';
    }
    *out++ = *src++;
  }
  *out = 0;
  return static_cast<int>(out - dst);
}

namespace {

// Each writer counts every byte and stores only those before end.
void emit(char **dst, char *end, char c) {
  if (*dst < end)
    **dst = c;
  ++*dst;
}

bool escape_space(unsigned char c, char **dst, char *end) {
  char to;
  switch (c) {
    case '\n':
      to = 'n';
      break;
    case '\r':
      to = 'r';
      break;
    case '\t':
      to = 't';
      break;
    case '\v':
      to = 'v';
      break;
    case '\f':
      to = 'f';
      break;
    default:
      return false;
  }
  emit(dst, end, '\\');
  emit(dst, end, to);
  return true;
}

bool escape_special(unsigned char c, char **dst, char *end) {
  char to;
  switch (c) {
    case '\\':
      to = '\\';
      break;
    case '\a':
      to = 'a';
      break;
    case '\033':
      to = 'e';
      break;
    default:
      return false;
  }
  emit(dst, end, '\\');
  emit(dst, end, to);
  return true;
}

bool escape_null(unsigned char c, char **dst, char *end) {
  if (c)
    return false;
  emit(dst, end, '\\');
  emit(dst, end, '0');
  return true;
}

// Writes three digits even for small values, so a digit that follows is not read as part of the
// escape: byte 10 gives \012.
bool escape_octal(unsigned char c, char **dst, char *end) {
  emit(dst, end, '\\');
  emit(dst, end, static_cast<char>(((c >> 6) & 7) + '0'));
  emit(dst, end, static_cast<char>(((c >> 3) & 7) + '0'));
  emit(dst, end, static_cast<char>((c & 7) + '0'));
  return true;
}

bool escape_hex(unsigned char c, char **dst, char *end) {
  emit(dst, end, '\\');
  emit(dst, end, 'x');
  emit(dst, end, hex_asc_hi(c));
  emit(dst, end, hex_asc_lo(c));
  return true;
}

}  // namespace

// Returns the full escaped length; a result above osz means the output was cut, possibly inside an
// escape. No terminator is written. A null or empty only puts no limit on which bytes may be
// escaped.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only) {
  char *p = dst;
  char *end = p + osz;
  bool is_dict = only && *only;

  while (isz--) {
    unsigned char c = *src++;

    // Printable bytes under ESCAPE_NP and bytes outside only pass through
    // (strchr finds only's terminator, so the zero byte is always in it).
    if (!((flags & ESCAPE_NP) && isprint(c)) && !(is_dict && !strchr(only, c))) {
      if ((flags & ESCAPE_SPACE) && escape_space(c, &p, end))
        continue;
      if ((flags & ESCAPE_SPECIAL) && escape_special(c, &p, end))
        continue;
      if ((flags & ESCAPE_NULL) && escape_null(c, &p, end))
        continue;
      // Octal and hex apply to every byte, so they go last.
      if ((flags & ESCAPE_OCTAL) && escape_octal(c, &p, end))
        continue;
      if ((flags & ESCAPE_HEX) && escape_hex(c, &p, end))
        continue;
    }
    emit(&p, end, static_cast<char>(c));
  }
  return static_cast<int>(p - dst);
}

char *kstrdup_quotable(const char *src, gfp_t gfp) {
  static const char esc[] = "\f\n\r\t\v\a\033\\\"";
  if (!src)
    return nullptr;

  size_t slen = strlen(src);
  // This pass stores nothing and returns the length. A double quote becomes \x22, so a quote
  // between two letters needs 6 bytes plus the terminator.
  size_t dlen = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, esc);
  auto *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
  if (!dst)
    return nullptr;
  WARN_ON(static_cast<size_t>(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, esc)) != dlen);
  dst[dlen] = 0;
  return dst;
}

// The scratch buffer uses GFP_KERNEL whatever gfp says, so the caller must be able to sleep; gfp
// covers just the returned copy.
char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp) {
  constexpr int CMDLINE_BUF = 4096;
  auto *buffer = static_cast<char *>(kmalloc(CMDLINE_BUF, GFP_KERNEL));
  if (!buffer)
    return nullptr;

  int res = get_cmdline(task, buffer, CMDLINE_BUF - 1);
  if (res < 0)
    res = 0;
  buffer[res] = 0;
  // Drop trailing zero bytes; the ones between arguments become spaces.
  while (--res >= 0 && buffer[res] == 0) {
  }
  // For "ls", 0, "-l", 0 the length 6 has become index 4, and byte 2 turns into a space: "ls -l".
  // If nothing was read, res is -1 and the result is an empty string.
  for (int i = 0; i <= res; i++)
    if (buffer[i] == 0)
      buffer[i] = ' ';

  char *quoted = kstrdup_quotable(buffer, gfp);
  kfree(buffer);
  return quoted;
}

// A null file, a failed scratch allocation and a path error each yield a bracketed placeholder, so
// null means that the returned copy itself could not be allocated.
char *kstrdup_quotable_file(file *file, gfp_t gfp) {
  if (!file)
    return kstrdup("<unknown>", gfp);

  // Room for the path and the " (deleted)" that may follow it.
  constexpr int PATH_BUF = PATH_MAX + 11;
  auto *temp = static_cast<char *>(kmalloc(PATH_BUF, GFP_KERNEL));
  if (!temp)
    return kstrdup("<no_memory>", gfp);

  char *pathname = file_path(file, temp, PATH_BUF);
  if (IS_ERR(pathname))
    pathname = kstrdup("<too_long>", gfp);
  else
    pathname = kstrdup_quotable(pathname, gfp);
  // The path may lie inside temp, so temp is freed only after the copy is made.
  kfree(temp);
  return pathname;
}

}  // namespace zavik

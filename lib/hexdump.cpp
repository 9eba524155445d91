// Hex digits and hex dumps: conversions between bytes and hex text, and the
// line formatter behind print_hex_dump.
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>

namespace zavik {

// Converts between bytes and hex text and prints memory as lines of hex. hex2bin parses digit
// pairs through hex_to_bin, while bin2hex writes them. For dumps, print_hex_dump cuts the buffer
// into rows, has hex_dump_to_buffer format each into a stack buffer, and passes the result to
// printk with the chosen prefix.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  if (ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  return -1;
}

// Needs two digits in src per byte of count. On -EINVAL the bytes converted so far remain in dst.
int hex2bin(u8 *dst, const char *src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0)
      return -EINVAL;  // also stops at a terminator, never reading past it
    int lo = hex_to_bin(*src++);
    if (lo < 0)
      return -EINVAL;
    *dst++ = static_cast<u8>((hi << 4) | lo);
  }
  return 0;
}

// Writes two digits per byte and no terminator; the result points just past the last digit.
char *bin2hex(char *dst, const void *src, size_t count) {
  auto *s = static_cast<const u8 *>(src);
  while (count--)
    dst = hex_byte_pack(dst, *s++);
  return dst;
}

namespace {

// A group of size bytes as one number, in the target processor's
// (big-endian) byte order on every build.
unsigned long long load_group(const u8 *p, int size) {
  unsigned long long v = 0;
  for (int i = 0; i < size; i++)
    v = v << 8 | p[i];
  return v;
}

}  // namespace

// Returns the length written or, when the buffer is too small, the length a full line needs
// without its terminator, much as snprintf does.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii) {
  auto *ptr = static_cast<const u8 *>(buf);
  size_t lx = 0;

  if (rowsize != 16 && rowsize != 32)
    rowsize = 16;
  if (len > static_cast<size_t>(rowsize))
    len = rowsize;
  if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
    groupsize = 1;
  if (len % groupsize != 0)
    groupsize = 1;

  int ngroups = static_cast<int>(len) / groupsize;
  // Where the text column starts: 16 * 2 + 16 / 1 + 1 = 49 for single bytes, two past the 47
  // characters of hex.
  int ascii_column = rowsize * 2 + rowsize / groupsize + 1;

  // With no room at all not even a terminator may be written, hence overflow1.
  if (!linebuflen)
    goto overflow1;
  if (!len)
    goto nil;

  if (groupsize > 1) {
    const char *fmt = groupsize == 8 ? "%s%16.16llx" : groupsize == 4 ? "%s%8.8llx" : "%s%4.4llx";
    for (int j = 0; j < ngroups; j++) {
      int ret = snprintf(linebuf + lx, linebuflen - lx, fmt, j ? " " : "",
                         load_group(ptr + j * groupsize, groupsize));
      if (static_cast<size_t>(ret) >= linebuflen - lx)
        goto overflow1;
      lx += ret;
    }
  } else {
    for (size_t j = 0; j < len; j++) {
      // Each character needs room for itself and a terminator, which is what keeps the write at
      // overflow2 inside the buffer.
      if (linebuflen < lx + 2)
        goto overflow2;
      linebuf[lx++] = hex_asc_hi(ptr[j]);
      if (linebuflen < lx + 2)
        goto overflow2;
      linebuf[lx++] = hex_asc_lo(ptr[j]);
      if (linebuflen < lx + 2)
        goto overflow2;
      linebuf[lx++] = ' ';
    }
    lx--;  // no space after the last group
  }
  if (!ascii)
    goto nil;

  // Padding keeps the text column aligned on a short last row.
  while (lx < static_cast<size_t>(ascii_column)) {
    if (linebuflen < lx + 2)
      goto overflow2;
    linebuf[lx++] = ' ';
  }
  for (size_t j = 0; j < len; j++) {
    if (linebuflen < lx + 2)
      goto overflow2;
    u8 ch = ptr[j];
    linebuf[lx++] = (isascii(ch) && isprint(ch)) ? static_cast<char>(ch) : '.';
  }
nil:
  linebuf[lx] = 0;
  return static_cast<int>(lx);
overflow2:
  linebuf[lx++] = 0;
overflow1:
  return ascii ? ascii_column + static_cast<int>(len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii) {
  auto *ptr = static_cast<const u8 *>(buf);
  // Sized for 32 single-byte groups: the text starts at column 97 and adds 32, so 129 characters
  // and a terminator fit in 131.
  char linebuf[32 * 3 + 2 + 32 + 1];

  // Same fallback as in hex_dump_to_buffer, needed here because the loop steps by rowsize; 0 would
  // never advance.
  if (rowsize != 16 && rowsize != 32)
    rowsize = 16;

  size_t remaining = len;
  for (size_t i = 0; i < len; i += rowsize) {
    size_t linelen = min(remaining, static_cast<size_t>(rowsize));
    remaining -= linelen;
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
        break;
      case DUMP_PREFIX_OFFSET:
        printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf);
        break;
      default:
        printk("%s%s%s\n", level, prefix_str, linebuf);
        break;
    }
  }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len) {
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // namespace zavik

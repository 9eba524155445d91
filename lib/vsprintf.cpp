// The kernel's bounded formatter: integer, character and string conversions
// and the %p extensions that print kernel objects. Every store is checked
// against the end of the buffer; characters past it are counted, not stored.
#include <stdarg.h>

#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/clk.h>
#include <zavik/cred.h>
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/ioport.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/string_helpers.h>
#include <zavik/uuid.h>

namespace zavik {

// Turns a format string and its arguments into text in two alternating steps: format_decode reads
// one element into a small printf_spec, then vsnprintf fetches the matching argument and hands it
// to a printing helper. A '*' width or precision spreads one conversion over several rounds, so
// the same spec must survive between them. Helpers take the write position and the end and return
// the new position, which may lie beyond the end; the returned length comes from it. Many %p
// helpers build a short local text and let string() pad it.
int kptr_restrict;

namespace {

// ---- Decoded conversions ---------------------------------------------------

enum format_type : u8 {
  FORMAT_TYPE_NONE,  // literal text up to the next '%'
  FORMAT_TYPE_WIDTH,
  FORMAT_TYPE_PRECISION,
  FORMAT_TYPE_CHAR,
  FORMAT_TYPE_STR,
  FORMAT_TYPE_PTR,
  FORMAT_TYPE_PERCENT_CHAR,
  FORMAT_TYPE_INVALID,
  FORMAT_TYPE_LONG_LONG,
  // From here to FORMAT_TYPE_INT each unsigned type comes directly before its signed twin, because
  // format_decode chooses between them by adding the SIGN bit, whose value is 1.
  FORMAT_TYPE_ULONG,
  FORMAT_TYPE_LONG,
  FORMAT_TYPE_UBYTE,
  FORMAT_TYPE_BYTE,
  FORMAT_TYPE_USHORT,
  FORMAT_TYPE_SHORT,
  FORMAT_TYPE_UINT,
  FORMAT_TYPE_INT,
  FORMAT_TYPE_SIZE_T,
  FORMAT_TYPE_PTRDIFF,
};

constexpr unsigned SIGN = 0x01;     // signed conversion
constexpr unsigned LEFT = 0x02;     // '-': left-justify
constexpr unsigned PLUS = 0x04;     // '+'
constexpr unsigned SPACE = 0x08;    // ' '
constexpr unsigned ZEROPAD = 0x10;  // '0'; ' ' + ZEROPAD == '0'
constexpr unsigned SMALL = 0x20;    // lower-case hex (ORed into digits and the X)
constexpr unsigned SPECIAL = 0x40;  // '#': 0 or 0x prefix

static_assert(' ' + ZEROPAD == '0');

// One conversion, two words passed by value.
struct printf_spec {
  // Values wider than these bit-fields are cut on assignment; set_field_width and set_precision
  // detect that for '*' arguments by reading the field back.
  unsigned int type : 8;
  signed int field_width : 24;
  unsigned int flags : 8;
  unsigned int base : 8;
  signed int precision : 16;
};
static_assert(sizeof(printf_spec) == 8);

// The width limit is used symmetrically, so format_decode can negate a clamped '*' width without
// leaving the 24-bit field.
constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// A width or precision of -1 means that none was given. The type starts as FORMAT_TYPE_NONE
// because format_decode takes a width or precision type on entry as a sign that it is resuming a
// '*'.
constexpr printf_spec make_spec(int width, unsigned flags, unsigned base, int precision) {
  printf_spec s{};
  s.type = FORMAT_TYPE_NONE;
  s.field_width = width;
  s.flags = flags;
  s.base = base;
  s.precision = precision;
  return s;
}

// Fixed conversions of the extensions.
constexpr printf_spec default_str_spec = make_spec(-1, 0, 10, -1);
constexpr printf_spec default_dec_spec = make_spec(0, 0, 10, -1);
constexpr printf_spec default_flag_spec = make_spec(-1, SPECIAL | SMALL, 16, -1);

// Width of a printed kernel address: 8 hex digits for the 32-bit kernel.
constexpr int POINTER_WIDTH = 8;
// Pointers at or below this value print "(null)" in the buffer extensions.
constexpr uintptr_t ZERO_SIZE_PTR = 16;
constexpr uintptr_t PAGE_SIZE = 4096;

// Moves buf on even when nothing is stored, which is how truncated output still gets its full
// length. After a call buf may be past end, so compare the two before any direct store or
// subtraction.
inline void put_char(char *&buf, char *end, char c) {
  if (buf < end)
    *buf = c;
  ++buf;
}

// The caller must have seen a digit at **s, because the loop consumes one character before its
// first test. On return *s points at the first character that is not a digit.
int skip_atoi(const char **s) {
  int i = 0;
  do {
    i = i * 10 + *((*s)++) - '0';
  } while (isdigit(**s));
  return i;
}

// ---- Decimal conversion without divides ------------------------------------
//
// Digits are produced least significant first; entry n of the pair table
// holds the units digit of n followed by its tens digit.

struct digit_pairs {
  // Entry 42 holds '2' then '4', matching the reversed order in which digits are produced.
  char v[100][2];
  constexpr digit_pairs() : v{} {
    for (int n = 0; n < 100; n++) {
      v[n][0] = static_cast<char>('0' + n % 10);
      v[n][1] = static_cast<char>('0' + n / 10);
    }
  }
};
constexpr digit_pairs decpair;

inline void put_pair(char *buf, unsigned n) {
  buf[0] = decpair.v[n][0];
  buf[1] = decpair.v[n][1];
}

// 0 <= r < 10^8: the digits without leading zeros ("0" for 0).
char *put_dec_trunc8(char *buf, unsigned r) {
  // q and r swap roles at each step, one holding the value and the other its quotient by 100. For
  // 12345 the first step stores pair 45 and leaves 123, the second stores pair 23 and leaves 1,
  // and the tail stores '1', giving "54321".
  unsigned q;
  if (r < 100)
    goto out_r;

  // r / 100 as the high word of r x (2^32 / 100 rounded up).
  q = (r * static_cast<u64>(0x28f5c29)) >> 32;
  put_pair(buf, r - 100 * q);
  buf += 2;
  if (q < 100)
    goto out_q;

  r = (q * static_cast<u64>(0x28f5c29)) >> 32;
  put_pair(buf, q - 100 * r);
  buf += 2;
  if (r < 100)
    goto out_r;

  // Below 10^4: 5243 / 2^19 is close enough to 1/100.
  q = (r * 0x147b) >> 19;
  put_pair(buf, r - 100 * q);
  buf += 2;
out_q:
  r = q;
out_r:
  // Two characters are written even when just one is counted, so the buffer needs room for an even
  // number of digits: 255 touches four bytes although its length is three.
  put_pair(buf, r);
  buf += r < 10 ? 1 : 2;
  return buf;
}

// Exactly four digits of r < 10^4.
void put_dec_full4(char *buf, unsigned r) {
  // Leading zeros are kept, since this fills inner groups of a longer number: 7 is stored as
  // "7000", least significant digit first.
  unsigned q = (r * 0x147b) >> 19;
  put_pair(buf, r - 100 * q);
  put_pair(buf + 2, q);
}

// Stores the four low decimal digits of x and returns x / 10^4.
unsigned put_dec_helper4(char *buf, unsigned x) {
  // Multiplying and shifting by 43 equals a division by 10000 only while x stays below about 1.128
  // x 10^9. The largest sum that put_dec passes in is about 1.1255 x 10^9, so changing its
  // grouping means checking this bound again.
  u32 q = (x * static_cast<u64>(0x346DC5D7)) >> 43;
  put_dec_full4(buf, x - q * 10000);
  return q;
}

// n >= 10: its digits without leading zeros. The 64-bit value is split into
// 16-bit parts and recombined in base 10^4, using
// 2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656.
char *put_dec(char *buf, unsigned long long n) {
  // Values below 10^8 fit the short routine; this also guarantees a nonzero digit above the eighth
  // place for the zero stripping at the end.
  if (n < 100 * 1000 * 1000)
    return put_dec_trunc8(buf, static_cast<unsigned>(n));

  u32 d1 = static_cast<u32>(n) >> 16;
  u32 h = static_cast<u32>(n >> 32);
  u32 d2 = h & 0xffff;
  u32 d3 = h >> 16;

  // Each sum gathers what the four 16-bit parts add to one base-10^4 group, and the carry from the
  // group below joins the next sum. For 10^8, d1 is 1525 and the low part 57600, so q is 8500000:
  // the group is 0000 and the carry 850.
  u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + (static_cast<u32>(n) & 0xffff);
  q = put_dec_helper4(buf, q);

  // Continuing with 10^8, 850 + 6 x 1525 is 10000, which stores another 0000 and carries 1.
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = put_dec_helper4(buf + 4, q);

  q += 4749 * d3 + 42 * d2;
  q = put_dec_helper4(buf + 8, q);

  // What remains is n / 10^12, at most 18446744, which is within the range of put_dec_trunc8.
  q += 281 * d3;
  buf += 12;
  if (q) {
    buf = put_dec_trunc8(buf, q);
  } else {
    // With nothing above twelve digits, the zeros at the high end of the last groups are leading
    // zeros. The loop ends because n is at least 10^8; for 10^8 itself it drops three and leaves
    // nine digits.
    while (buf[-1] == '0')
      --buf;
  }
  return buf;
}

// ---- Numbers and strings ---------------------------------------------------

char *number(char *buf, char *end, unsigned long long num, printf_spec spec) {
  // Twenty-four characters cover the longest case, the 22 octal digits of a 64-bit value, and also
  // the 20 characters that put_dec can touch.
  char tmp[3 * sizeof(num)];
  // ORing in 0x20 turns 'A' into 'a' and 'X' into 'x' but leaves '0' to '9' alone, as that bit is
  // already set in them.
  char locase = static_cast<char>(spec.flags & SMALL);
  bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
  bool is_zero = num == 0;
  int field_width = spec.field_width;
  int precision = spec.precision;
  char sign = 0;

  // Zeros on the right would change the value that is read, so left-justification cancels zero
  // padding.
  if (spec.flags & LEFT)
    spec.flags &= ~ZEROPAD;
  if (spec.flags & SIGN) {
    if (static_cast<long long>(num) < 0) {
      sign = '-';
      // Negating the unsigned value is well defined even for the most negative number, whose
      // magnitude a signed type could not hold.
      num = -num;
      field_width--;
    } else if (spec.flags & PLUS) {
      sign = '+';
      field_width--;
    } else if (spec.flags & SPACE) {
      sign = ' ';
      field_width--;
    }
  }
  // A hex prefix takes two columns even for zero, which prints as 0x0. An octal zero gets no
  // prefix because its digit is already 0.
  if (need_pfx) {
    if (spec.base == 16)
      field_width -= 2;
    else if (!is_zero)
      field_width--;
  }

  int i = 0;
  // Single digits, zero included, are handled here, which keeps put_dec's requirement of at least
  // 10.
  if (num < spec.base) {
    tmp[i++] = hex_asc_upper[num] | locase;
  } else if (spec.base != 10) {
    // The mask and shift work just for powers of two; a base other than 16 is treated as octal
    // here.
    unsigned mask = spec.base - 1;
    unsigned shift = spec.base == 16 ? 4 : 3;
    do {
      tmp[i++] = hex_asc_upper[static_cast<unsigned char>(num) & mask] | locase;
      num >>= shift;
    } while (num);
  } else {
    i = static_cast<int>(put_dec(tmp, num) - tmp);
  }

  // The precision is a minimum digit count; more digits always print.
  if (i > precision)
    precision = i;
  field_width -= precision;
  // Blanks go before the sign and prefix, zeros after them. Each padding loop leaves field_width
  // negative, so a later one adds nothing. "%+05d" of 42 starts at width 5, loses one column to
  // the sign and two to the digits, and prints "+0042".
  if (!(spec.flags & (ZEROPAD | LEFT))) {
    while (--field_width >= 0)
      put_char(buf, end, ' ');
  }
  if (sign)
    put_char(buf, end, sign);
  if (need_pfx) {
    if (spec.base == 16 || !is_zero)
      put_char(buf, end, '0');
    if (spec.base == 16)
      put_char(buf, end, 'X' | locase);
  }
  if (!(spec.flags & LEFT)) {
    char c = static_cast<char>(' ' + (spec.flags & ZEROPAD));
    while (--field_width >= 0)
      put_char(buf, end, c);
  }
  // Zeros demanded by the precision: for "%.3d" of 7, i is 1 and precision 3, so two zeros precede
  // the digit and give "007".
  while (i <= --precision)
    put_char(buf, end, '0');
  // tmp holds the least significant digit first, so it is emitted backwards.
  while (--i >= 0)
    put_char(buf, end, tmp[i]);
  while (--field_width >= 0)
    put_char(buf, end, ' ');
  return buf;
}

// 0x and 2 x size zero-padded hex digits.
char *special_hex_number(char *buf, char *end, unsigned long long num, int size) {
  // The width counts the prefix: a size of 4 gives 10 columns, that is 0x and eight digits.
  printf_spec spec = make_spec(2 + 2 * size, SPECIAL | SMALL | ZEROPAD, 16, -1);
  spec.type = FORMAT_TYPE_PTR;
  return number(buf, end, num, spec);
}

// Moves the len bytes at buf right by spaces (as far as the buffer allows)
// and fills the gap with spaces.
void move_right(char *buf, char *end, unsigned len, unsigned spaces) {
  if (buf >= end)
    return;
  // Space left from the start of the text. When the blanks alone fill it, the text is pushed out
  // completely.
  size_t size = end - buf;
  if (size <= spaces) {
    memset(buf, ' ', size);
    return;
  }
  if (len) {
    // Text that would land past the end is dropped: with 10 bytes left, 5 characters and 7 blanks,
    // 3 characters stay.
    if (len > size - spaces)
      len = static_cast<unsigned>(size - spaces);
    // The move must come before the fill, which overwrites the start of the old text; the two
    // ranges may overlap, hence memmove.
    memmove(buf + spaces, buf, len);
  }
  memset(buf, ' ', spaces);
}

// Pads the n characters just written (ending at buf) to the field width.
char *widen_string(char *buf, int n, char *end, printf_spec spec) {
  // A width of -1 always ends here. n counts characters that did not fit as well, so the padding
  // is the same whether or not the output is truncated.
  if (likely(n >= spec.field_width))
    return buf;
  unsigned spaces = spec.field_width - n;
  if (!(spec.flags & LEFT)) {
    // Right-justified text was already written at the left edge, because its length was unknown
    // until then, and is shifted now.
    move_right(buf - n, end, n, spaces);
    return buf + spaces;
  }
  while (spaces--)
    put_char(buf, end, ' ');
  return buf;
}

// Prints up to precision characters of s, then pads. Reading stops as soon as the precision is
// used up, so a buffer of exactly that many characters needs no terminator.
char *string(char *buf, char *end, const char *s, printf_spec spec) {
  int len = 0;
  // A precision of -1 becomes the largest size_t, which means no limit.
  size_t lim = static_cast<size_t>(static_cast<long>(spec.precision));

  // Any address in the first page counts as null, which also catches a member address taken from a
  // null structure pointer.
  if (reinterpret_cast<uintptr_t>(s) < PAGE_SIZE)
    s = "(null)";
  while (lim--) {
    char c = *s++;
    if (!c)
      break;
    put_char(buf, end, c);
    ++len;
  }
  return widen_string(buf, len, end, spec);
}

char *pointer_string(char *buf, char *end, const void *ptr, printf_spec spec) {
  spec.base = 16;
  spec.flags |= SMALL;
  // Without an explicit width the address is filled with zeros to eight digits; with one, the
  // caller's own padding flags decide.
  if (spec.field_width == -1) {
    spec.field_width = POINTER_WIDTH;
    spec.flags |= ZEROPAD;
  }
  return number(buf, end, reinterpret_cast<uintptr_t>(ptr), spec);
}

// ---- Pointer extensions ----------------------------------------------------

char *symbol_string(char *buf, char *end, void *ptr, printf_spec spec, const char *fmt) {
  char sym[KSYM_SYMBOL_LEN];
  unsigned long value = reinterpret_cast<uintptr_t>(ptr);

  // An 'R' after the conversion letter clears bit 0 of the address before the lookup.
  if (fmt[1] == 'R')
    value &= ~1UL;
  if (*fmt == 'B')
    sprint_backtrace(sym, value);
  else if (*fmt != 'f' && *fmt != 's')
    sprint_symbol(sym, value);
  else
    sprint_symbol_no_offset(sym, value);
  return string(buf, end, sym, spec);
}

// "[kind start-end ...]". %pR decodes the flag bits; %pr, and a resource of
// no known kind, print the flag word instead.
char *resource_string(char *buf, char *end, const resource *res, printf_spec spec,
                      const char *fmt) {
  constexpr printf_spec io_spec = make_spec(6, ZEROPAD | SMALL | SPECIAL, 16, -1);
  constexpr printf_spec mem_spec = make_spec(10, ZEROPAD | SMALL | SPECIAL, 16, -1);
  constexpr printf_spec bus_spec = make_spec(2, ZEROPAD | SMALL, 16, -1);
  constexpr printf_spec flag_spec = make_spec(0, SMALL | SPECIAL, 16, -1);
  // The precision of 10 bounds each fixed word; the width of -1 adds no padding.
  constexpr printf_spec word_spec = make_spec(-1, LEFT, 10, 10);
  char text[sizeof("[mem 0x00000000-0x00000000 64bit pref window disabled]")];
  char *p = text;
  char *pend = text + sizeof(text) - 1;  // room for the terminator
  bool decode = fmt[0] == 'R';
  // Resources of unknown kind keep this wide hex form.
  const printf_spec *num_spec = &mem_spec;
  const char *kind = "??? ";

  if (res->flags & IORESOURCE_IO) {
    kind = "io  ";
    num_spec = &io_spec;
  } else if (res->flags & IORESOURCE_MEM) {
    kind = "mem ";
  } else if (res->flags & IORESOURCE_IRQ) {
    kind = "irq ";
    num_spec = &default_dec_spec;
  } else if (res->flags & IORESOURCE_DMA) {
    kind = "dma ";
    num_spec = &default_dec_spec;
  } else if (res->flags & IORESOURCE_BUS) {
    kind = "bus ";
    num_spec = &bus_spec;
  } else {
    // With no known kind the decoded words would say little, so the raw flag word is shown.
    decode = false;
  }

  put_char(p, pend, '[');
  p = string(p, pend, kind, word_spec);
  // An unset resource has no address yet, so its size is printed in place of the range.
  if (decode && (res->flags & IORESOURCE_UNSET)) {
    p = string(p, pend, "size ", word_spec);
    p = number(p, pend, resource_size(res), *num_spec);
  } else {
    p = number(p, pend, res->start, *num_spec);
    // A single number is enough when both ends agree, as in "[irq 5]"; a memory range prints like
    // "[mem 0x00001000-0x00001fff]".
    if (res->start != res->end) {
      put_char(p, pend, '-');
      p = number(p, pend, res->end, *num_spec);
    }
  }
  if (decode) {
    if (res->flags & IORESOURCE_MEM_64)
      p = string(p, pend, " 64bit", word_spec);
    if (res->flags & IORESOURCE_PREFETCH)
      p = string(p, pend, " pref", word_spec);
    if (res->flags & IORESOURCE_WINDOW)
      p = string(p, pend, " window", word_spec);
    if (res->flags & IORESOURCE_DISABLED)
      p = string(p, pend, " disabled", word_spec);
  } else {
    p = string(p, pend, " flags ", word_spec);
    p = number(p, pend, res->flags, flag_spec);
  }
  // p may have counted past pend, so the terminator goes to the lower of the two; pend is the byte
  // reserved for it.
  put_char(p, pend, ']');
  *min(p, pend) = 0;
  return string(buf, end, text, spec);
}

char *hex_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt) {
  // The field width is the number of bytes to dump here, not a column count, so a width of 0
  // prints nothing.
  if (spec.field_width == 0)
    return buf;
  if (reinterpret_cast<uintptr_t>(addr) <= ZERO_SIZE_PTR)
    return string(buf, end, nullptr, spec);

  char separator;
  switch (fmt[1]) {
    case 'C':
      separator = ':';
      break;
    case 'D':
      separator = '-';
      break;
    case 'N':
      separator = 0;
      break;
    default:
      separator = ' ';
      break;
  }

  // One byte is dumped when no width was given, and at most 64 otherwise.
  int len = 1;
  if (spec.field_width > 0)
    len = min(static_cast<int>(spec.field_width), 64);
  for (int i = 0; i < len; ++i) {
    put_char(buf, end, hex_asc_hi(addr[i]));
    put_char(buf, end, hex_asc_lo(addr[i]));
    if (separator && i != len - 1)
      put_char(buf, end, separator);
  }
  return buf;
}

// The mask form: 32-bit chunks, most significant first, comma-separated.
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, printf_spec spec) {
  constexpr int CHUNKSZ = 32;
  // The width carries the number of bits and must be read before spec is replaced below.
  int nr_bits = max(static_cast<int>(spec.field_width), 0);
  bool first = true;

  spec = make_spec(0, SMALL | ZEROPAD, 16, -1);
  int chunksz = nr_bits & (CHUNKSZ - 1);
  if (chunksz == 0)
    chunksz = CHUNKSZ;

  // The top chunk may be partial. With 40 bits it covers bits 32 to 39 in two digits and the next
  // covers bits 0 to 31 in eight, so bits 39 and 0 print as "80,00000001". Zero bits start at -32
  // and print nothing.
  for (int i = round_up(nr_bits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
    // The 64-bit 1 is needed because a full chunk shifts by 32.
    u32 chunkmask = static_cast<u32>((1ULL << chunksz) - 1);
    u32 val = static_cast<u32>(bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;

    if (!first)
      put_char(buf, end, ',');
    first = false;
    spec.field_width = DIV_ROUND_UP(chunksz, 4);
    buf = number(buf, end, val, spec);
    chunksz = CHUNKSZ;
  }
  return buf;
}

// The list form: ranges of set bits, "first-last" or a single number.
char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, printf_spec spec) {
  unsigned long nr_bits = static_cast<unsigned long>(max(static_cast<int>(spec.field_width), 0));
  bool first = true;

  // rbot is the first bit of the current range, rtop the last one seen, and cur the next set bit,
  // or nr_bits when there is none.
  unsigned long cur = find_first_bit(bitmap, nr_bits);
  unsigned long rbot = cur;
  while (cur < nr_bits) {
    unsigned long rtop = cur;
    cur = find_next_bit(bitmap, nr_bits, cur + 1);
    // While the next set bit is adjacent the range just grows. Bits 0, 1, 2 and 5 give "0-2,5":
    // the jump from 2 to 5 closes the first range and reaching nr_bits closes the second.
    if (cur < nr_bits && cur <= rtop + 1)
      continue;

    if (!first)
      put_char(buf, end, ',');
    first = false;
    buf = number(buf, end, rbot, default_dec_spec);
    if (rbot < rtop) {
      put_char(buf, end, '-');
      buf = number(buf, end, rtop, default_dec_spec);
    }
    rbot = cur;
  }
  return buf;
}

// Prints six bytes as hex pairs. 'M' separates them and 'm' runs them together; a following 'F'
// selects dashes and 'R' reverses the byte order.
char *mac_address_string(char *buf, char *end, const u8 *addr, printf_spec spec,
                         const char *fmt) {
  char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
  char *p = mac_addr;
  bool reversed = false;
  char separator = ':';

  switch (fmt[1]) {
    case 'F':
      separator = '-';
      break;
    case 'R':
      reversed = true;
      break;
  }
  for (int i = 0; i < 6; i++) {
    p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
    if (fmt[0] == 'M' && i != 5)
      *p++ = separator;
  }
  *p = 0;
  return string(buf, end, mac_addr, spec);
}

// Dotted quad; fmt[0] 'i' pads each number to three digits, fmt[2] 'l'
// takes the bytes in reverse order. Host order is network order here.
char *ip4_string(char *p, const u8 *addr, const char *fmt) {
  bool leading_zeros = fmt[0] == 'i';
  int index = 0;
  int step = 1;
  if (fmt[2] == 'l') {
    index = 3;
    step = -1;
  }
  for (int i = 0; i < 4; i++) {
    // Four bytes are required although a number has at most three digits, because put_dec_trunc8
    // writes in pairs.
    char temp[4];
    int digits = static_cast<int>(put_dec_trunc8(temp, addr[index]) - temp);
    if (leading_zeros) {
      // A byte of 7 has one digit, so both tests add a zero and "007" results.
      if (digits < 3)
        *p++ = '0';
      if (digits < 2)
        *p++ = '0';
    }
    // The digits come out reversed, so they are copied from the last one back.
    while (digits--)
      *p++ = temp[digits];
    if (i < 3)
      *p++ = '.';
    index += step;
  }
  *p = 0;
  return p;
}

u16 load_be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 load_be32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[2]) << 8 | p[3];
}

// The IPv6 compressed form: the longest run of two or more zero groups
// becomes "::"; IPv4-mapped and ISATAP addresses end in a dotted quad.
char *ip6_compressed_string(char *p, const u8 *addr) {
  u16 groups[8];
  for (int i = 0; i < 8; i++)
    groups[i] = load_be16(addr + 2 * i);

  // Ten zero bytes and then ff ff mark an IPv4-mapped address.
  bool v4mapped = !load_be32(addr) && !load_be32(addr + 4) && load_be32(addr + 8) == 0x0000ffff;
  // ORing in one bit accepts both values of that bit in the ISATAP identifier.
  bool isatap = (load_be32(addr + 8) | 0x02000000) == 0x02005efe;
  bool use_ipv4 = v4mapped || isatap;
  // The last two groups are left out of the zero search when they will be printed as a dotted
  // quad.
  int range = use_ipv4 ? 6 : 8;

  // Starting at 1 keeps a lone zero group from being compressed, and the strict comparison below
  // lets the first of equally long runs win: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int longest = 1;
  int colonpos = -1;
  for (int i = 0; i < range; i++) {
    int run = 0;
    for (int j = i; j < range && groups[j] == 0; j++)
      run++;
    if (run > longest) {
      longest = run;
      colonpos = i;
    }
  }

  bool needcolon = false;
  for (int i = 0; i < range; i++) {
    if (i == colonpos) {
      // The first colon ends the group before the run or opens the text; the second completes
      // "::". Clearing needcolon then stops a third from being added.
      if (needcolon || i == 0)
        *p++ = ':';
      *p++ = ':';
      needcolon = false;
      // Together with the loop's own increment this skips the whole run.
      i += longest - 1;
      continue;
    }
    if (needcolon) {
      *p++ = ':';
      needcolon = false;
    }
    // Lower-case hex without leading zeros.
    u8 hi = groups[i] >> 8;
    u8 lo = groups[i] & 0xff;
    if (hi) {
      if (hi > 0x0f)
        p = hex_byte_pack(p, hi);
      else
        *p++ = hex_asc_lo(hi);
      p = hex_byte_pack(p, lo);
    } else if (lo > 0x0f) {
      p = hex_byte_pack(p, lo);
    } else {
      *p++ = hex_asc_lo(lo);
    }
    needcolon = true;
  }

  if (use_ipv4) {
    if (needcolon)
      *p++ = ':';
    // Bytes 12 to 15 hold the IPv4 part. The literal format selects network order without zero
    // padding.
    p = ip4_string(p, addr + 12, "I4");
  }
  *p = 0;
  return p;
}

// Eight groups of four hex digits, ':'-separated for 'I'.
char *ip6_string(char *p, const u8 *addr, const char *fmt) {
  for (int i = 0; i < 8; i++) {
    p = hex_byte_pack(p, *addr++);
    p = hex_byte_pack(p, *addr++);
    if (fmt[0] == 'I' && i != 7)
      *p++ = ':';
  }
  *p = 0;
  return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt) {
  char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  // Compression needs the upper-case 'I' and a 'c' directly after the '6'; the lower-case form
  // always prints 32 digits.
  if (fmt[0] == 'I' && fmt[2] == 'c')
    ip6_compressed_string(ip6_addr, addr);
  else
    ip6_string(ip6_addr, addr, fmt);
  return string(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt) {
  char ip4_addr[sizeof("255.255.255.255")];
  ip4_string(ip4_addr, addr, fmt);
  return string(buf, end, ip4_addr, spec);
}

// Socket address layouts (family in host order, port and IPv4 address in
// network order) as user space and the network stack lay them out.
constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;

struct sockaddr_in_bytes {
  u16 sin_family;
  u8 sin_port[2];
  u8 sin_addr[4];
  u8 sin_zero[8];
};
struct sockaddr_in6_bytes {
  u16 sin6_family;
  u8 sin6_port[2];
  u8 sin6_flowinfo[4];
  u8 sin6_addr[16];
  u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in_bytes) == 16 && sizeof(sockaddr_in6_bytes) == 28);

// Appends the number with the caller's spec to a local buffer, never past
// its last byte (a large caller width only shortens the text).
char *append_number(char *p, char *pend, unsigned long long num, printf_spec spec) {
  // number() may return a position beyond its limit, so the result is clamped. The last byte stays
  // free for the terminator that the caller writes at p.
  p = number(p, pend - 1, num, spec);
  return p < pend - 1 ? p : pend - 1;
}

char *append_char(char *p, char *pend, char c) {
  if (p < pend - 1)
    *p++ = c;
  return p;
}

// Prints an IPv4 socket address, with the port added by a 'p'. The caller's spec applies twice: to
// the port number and then to the finished text.
char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in_bytes *sa, printf_spec spec,
                         const char *fmt) {
  char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
  char *pend = ip4_addr + sizeof(ip4_addr);
  // ip4_string looks for the byte-order letter at index 2, but here it may follow other letters,
  // so a small format is rebuilt for it.
  char fmt4[3] = {fmt[0], '4', 0};
  bool have_p = false;

  // Steps onto the 'S'; the pre-increment in the loop then starts at the first option letter.
  fmt++;
  while (isalpha(*++fmt)) {
    switch (*fmt) {
      case 'p':
        have_p = true;
        break;
      case 'h':
      case 'l':
      case 'n':
      case 'b':
        fmt4[2] = *fmt;
        break;
    }
  }

  char *p = ip4_string(ip4_addr, sa->sin_addr, fmt4);
  if (have_p) {
    p = append_char(p, pend, ':');
    p = append_number(p, pend, load_be16(sa->sin_port), spec);
  }
  *p = 0;
  return string(buf, end, ip4_addr, spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6_bytes *sa, printf_spec spec,
                         const char *fmt) {
  char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                sizeof("/123456789") + sizeof("%1234567890")];
  char *pend = ip6_addr + sizeof(ip6_addr);
  // No terminator is needed, as ip6_string reads just the first character.
  char fmt6[2] = {fmt[0], '6'};
  bool have_p = false, have_s = false, have_f = false, have_c = false;

  fmt++;
  while (isalpha(*++fmt)) {
    switch (*fmt) {
      case 'p':
        have_p = true;
        break;
      case 'f':
        have_f = true;
        break;
      case 's':
        have_s = true;
        break;
      case 'c':
        have_c = true;
        break;
    }
  }

  // Brackets keep the colons of the address apart from the port, flow or scope that follows.
  bool brackets = have_p || have_s || have_f;
  char *p = ip6_addr;
  if (brackets)
    *p++ = '[';
  if (fmt6[0] == 'I' && have_c)
    p = ip6_compressed_string(p, sa->sin6_addr);
  else
    p = ip6_string(p, sa->sin6_addr, fmt6);
  if (brackets)
    *p++ = ']';

  if (have_p) {
    p = append_char(p, pend, ':');
    p = append_number(p, pend, load_be16(sa->sin6_port), spec);
  }
  if (have_f) {
    p = append_char(p, pend, '/');
    // The mask keeps the low 28 bits and drops the top four of the 32-bit field.
    p = append_number(p, pend, load_be32(sa->sin6_flowinfo) & 0x0fffffff, spec);
  }
  if (have_s) {
    p = append_char(p, pend, '%');
    p = append_number(p, pend, sa->sin6_scope_id, spec);
  }
  *p = 0;
  return string(buf, end, ip6_addr, spec);
}

char *escaped_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt) {
  // As in hex_string, the width is a byte count, so 0 prints nothing and a missing width means one
  // byte.
  if (spec.field_width == 0)
    return buf;
  if (reinterpret_cast<uintptr_t>(addr) <= ZERO_SIZE_PTR)
    return string(buf, end, nullptr, spec);

  unsigned flags = 0;
  for (int count = 1;; count++) {
    unsigned f = 0;
    switch (fmt[count]) {
      case 'a':
        f = ESCAPE_ANY;
        break;
      case 'c':
        f = ESCAPE_SPECIAL;
        break;
      case 'h':
        f = ESCAPE_HEX;
        break;
      case 'n':
        f = ESCAPE_NULL;
        break;
      case 'o':
        f = ESCAPE_OCTAL;
        break;
      case 'p':
        f = ESCAPE_NP;
        break;
      case 's':
        f = ESCAPE_SPACE;
        break;
    }
    // The first letter that names no class ends the list; those before it are combined.
    if (!f)
      break;
    flags |= f;
  }
  if (!flags)
    flags = ESCAPE_ANY_NP;

  int len = spec.field_width < 0 ? 1 : spec.field_width;
  // Room is passed as 0 once buf has reached the end, since the subtraction would otherwise turn
  // negative. The returned length is added in full, so buf can move past end.
  buf += string_escape_mem(reinterpret_cast<const char *>(addr), len, buf,
                           buf < end ? end - buf : 0, flags, nullptr);
  return buf;
}

// Prints 16 bytes as a UUID. 'L' and 'l' take the bytes in GUID order, 'L' and 'B' use upper case,
// and other letters give lower case in storage order.
char *uuid_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt) {
  char uuid[UUID_STRING_LEN + 1];
  char *p = uuid;
  const u8 *index = uuid_index;
  bool uc = false;

  switch (fmt[1]) {
    case 'L':
      uc = true;
      index = guid_index;
      break;
    case 'l':
      index = guid_index;
      break;
    case 'B':
      uc = true;
      break;
  }
  for (int i = 0; i < 16; i++) {
    p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
    // Dashes follow bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits.
    if (i == 3 || i == 5 || i == 7 || i == 9)
      *p++ = '-';
  }
  *p = 0;
  return string(buf, end, uuid, spec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, printf_spec spec) {
  // 0 shows the address, 1 shows it to privileged readers, and other values hide it. A hidden
  // address becomes null and prints as zeros.
  switch (kptr_restrict) {
    case 0:
      break;
    case 1:
      // The capability test means nothing in interrupt context (hard
      // interrupts, NMIs, softirqs being served).
      if (in_irq() || (preempt_count() & SOFTIRQ_OFFSET)) {
        // The default width keeps the marker right-aligned in the column an address would take.
        if (spec.field_width == -1)
          spec.field_width = POINTER_WIDTH;
        return string(buf, end, "pK-error", spec);
      }
      // Only a task with CAP_SYSLOG that runs under its own ids sees it.
      {
        const cred *c = current_cred();
        if (!has_capability_noaudit(current, CAP_SYSLOG) || !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid))
          ptr = nullptr;
      }
      break;
    default:
      ptr = nullptr;
      break;
  }
  return pointer_string(buf, end, ptr, spec);
}

char *netdev_bits(char *buf, char *end, const void *addr, const char *fmt) {
  // With 'F' the pointer leads to a 64-bit feature word; without it the pointer value itself is
  // the number to print, in eight digits.
  if (fmt[1] == 'F') {
    u64 features;
    __builtin_memcpy(&features, addr, sizeof(features));
    return special_hex_number(buf, end, features, sizeof(features));
  }
  return special_hex_number(buf, end, reinterpret_cast<uintptr_t>(addr), sizeof(u32));
}

// The argument points to the address to print rather than being it, and the digit count follows
// the size of the address type, whatever the pointer size.
char *address_val(char *buf, char *end, const void *addr, const char *fmt) {
  if (fmt[1] == 'd')
    return special_hex_number(buf, end, *static_cast<const dma_addr_t *>(addr),
                              sizeof(dma_addr_t));
  return special_hex_number(buf, end, *static_cast<const phys_addr_t *>(addr),
                            sizeof(phys_addr_t));
}

// A table ends with a null name. Its order matters, because format_flags clears the bits of a
// match before trying the entries after it.
struct flag_name {
  unsigned long mask;
  const char *name;
};

// Flag words are cut to this many low bits before naming, so higher bits of the word are not
// reported as unknown flags.
constexpr unsigned NR_PAGEFLAGS = 21;

const flag_name pageflag_names[] = {
    {0x1, "locked"},        {0x80, "waiters"},       {0x2, "error"},
    {0x4, "referenced"},    {0x8, "uptodate"},       {0x10, "dirty"},
    {0x20, "lru"},          {0x40, "active"},        {0x100, "slab"},
    {0x200, "owner_priv_1"}, {0x400, "arch_1"},      {0x800, "reserved"},
    {0x1000, "private"},    {0x2000, "private_2"},   {0x4000, "writeback"},
    {0x8000, "head"},       {0x10000, "mappedtodisk"}, {0x20000, "reclaim"},
    {0x40000, "swapbacked"}, {0x80000, "unevictable"}, {0x100000, "mlocked"},
    {0, nullptr},
};

const flag_name vmaflag_names[] = {
    {0x1, "read"},           {0x2, "write"},          {0x4, "exec"},
    {0x8, "shared"},         {0x10, "mayread"},       {0x20, "maywrite"},
    {0x40, "mayexec"},       {0x80, "mayshare"},      {0x100, "growsdown"},
    {0x200, "uffd_missing"}, {0x400, "pfnmap"},       {0x800, "denywrite"},
    {0x1000, "uffd_wp"},     {0x2000, "locked"},      {0x4000, "io"},
    {0x8000, "seqread"},     {0x10000, "randread"},   {0x20000, "dontcopy"},
    {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
    {0x200000, "noreserve"}, {0x400000, "hugetlb"},   {0x1000000, "arch_1"},
    {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"}, {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
    {0, nullptr},
};

// Composite masks first, so that they match before their bits do.
const flag_name gfpflag_names[] = {
    {0x4342ca, "GFP_TRANSHUGE"},
    {0x342ca, "GFP_TRANSHUGE_LIGHT"},
    {0x14200ca, "GFP_HIGHUSER_MOVABLE"},
    {0x14200c2, "GFP_HIGHUSER"},
    {0x14200c0, "GFP_USER"},
    {0x15000c0, "GFP_KERNEL_ACCOUNT"},
    {0x14000c0, "GFP_KERNEL"},
    {0x1400040, "GFP_NOFS"},
    {0x1080020, "GFP_ATOMIC"},
    {0x1400000, "GFP_NOIO"},
    {0x1000000, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x80000, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x100, "__GFP_COLD"},
    {0x200, "__GFP_NOWARN"},
    {0x400, "__GFP_RETRY_MAYFAIL"},
    {0x800, "__GFP_NOFAIL"},
    {0x1000, "__GFP_NORETRY"},
    {0x4000, "__GFP_COMP"},
    {0x8000, "__GFP_ZERO"},
    {0x10000, "__GFP_NOMEMALLOC"},
    {0x2000, "__GFP_MEMALLOC"},
    {0x20000, "__GFP_HARDWALL"},
    {0x40000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x100000, "__GFP_ACCOUNT"},
    {0x800000, "__GFP_WRITE"},
    {0x1400000, "__GFP_RECLAIM"},
    {0x400000, "__GFP_DIRECT_RECLAIM"},
    {0x1000000, "__GFP_KSWAPD_RECLAIM"},
    {0, nullptr},
};

// Entry counts plus the end marker; adding or removing a name means updating the number here.
static_assert(ARRAY_SIZE(pageflag_names) == 21 + 1 && ARRAY_SIZE(vmaflag_names) == 30 + 1 &&
              ARRAY_SIZE(gfpflag_names) == 36 + 1);

char *format_flags(char *buf, char *end, unsigned long flags, const flag_name *names) {
  for (; flags && names->name; names++) {
    unsigned long mask = names->mask;
    // The whole mask must be present, so a composite matches only when complete. 0x14080c0
    // contains GFP_KERNEL, 0x14000c0, and leaves 0x8000, giving "GFP_KERNEL|__GFP_ZERO".
    if ((flags & mask) != mask)
      continue;
    buf = string(buf, end, names->name, default_str_spec);
    flags &= ~mask;
    // The bar is written only when bits remain, whether a later name or the hex remainder uses
    // them: 0x800001 as memory-area flags prints "read|0x800000". A zero word prints nothing.
    if (flags)
      put_char(buf, end, '|');
  }
  if (flags)
    buf = number(buf, end, flags, default_flag_spec);
  return buf;
}

char *flags_string(char *buf, char *end, const void *flags_ptr, const char *fmt) {
  unsigned long flags;
  const flag_name *names;

  switch (fmt[1]) {
    case 'p':
      flags = *static_cast<const unsigned long *>(flags_ptr) & ((1UL << NR_PAGEFLAGS) - 1);
      names = pageflag_names;
      break;
    case 'v':
      flags = *static_cast<const unsigned long *>(flags_ptr);
      names = vmaflag_names;
      break;
    case 'g':
      // The word is read with its own type, as gfp_t need not be as wide as unsigned long.
      flags = *static_cast<const gfp_t *>(flags_ptr);
      names = gfpflag_names;
      break;
    default:
      WARN_ONCE(1, "Unsupported flags modifier: %c\n", fmt[1]);
      return buf;
  }
  return format_flags(buf, end, flags, names);
}

// A block device: its disk's name, then for a partition its number, after a
// 'p' when the disk name ends in a digit (the number takes the caller's width and flags).
char *bdev_name(char *buf, char *end, const block_device *bdev, printf_spec spec) {
  const gendisk *hd = bdev->bd_disk;
  buf = string(buf, end, hd->disk_name, spec);
  if (const int partno = bdev->bd_part->partno) {
    const size_t len = strlen(hd->disk_name);
    // Without the 'p' the two numbers would merge: partition 1 of "sda" is "sda1", but that of
    // "mmcblk0" is "mmcblk0p1".
    if (len && isdigit(hd->disk_name[len - 1])) {
      if (buf < end)
        *buf = 'p';
      buf++;
    }
    buf = number(buf, end, static_cast<unsigned long long>(partno), spec);
  }
  return buf;
}

// The last 1 to 4 components (fmt[1]) of a dentry's name joined by '/'; a
// walk that reaches the root starts the text with '/'. Read without locks:
// names and parents are only ever replaced whole.
char *dentry_name(char *buf, char *end, const dentry *d, printf_spec spec, const char *fmt) {
  // A missing or different digit means one component, the name alone.
  const int depth = fmt[1] >= '2' && fmt[1] <= '4' ? fmt[1] - '0' : 1;
  const char *parts[4];
  int n = 0;
  for (; n < depth; n++) {
    const dentry *parent = d->d_parent;
    parts[n] = reinterpret_cast<const char *>(d->d_name.name);
    // The root is its own parent. Asked for directly it keeps its name; reached from below it
    // becomes an empty part, so b under a under the root prints "/a/b" at depth 4.
    if (parent == d) {
      if (n)
        parts[n] = "";  // the root between '/' and the rest
      n++;
      break;
    }
    d = parent;
  }
  // Components from the outermost in, within the precision.
  int len = 0;
  for (int i = n - 1; i >= 0; i--) {
    // A precision of -1 never equals len and so sets no limit. Once a real limit is reached, the
    // remaining rounds add nothing.
    for (const char *s = parts[i]; *s && len != spec.precision; s++, len++, buf++) {
      if (buf < end)
        *buf = *s;
    }
    if (i && len != spec.precision) {
      if (buf < end)
        *buf = '/';
      buf++;
      len++;
    }
  }
  return widen_string(buf, len, end, spec);
}

// fmt points at the letter after 'p'. Addresses are printed as they are.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec) {
  // 'K' is let through with a null pointer so that it prints as zeros, just like an address that
  // restricted_pointer hides.
  if (!ptr && *fmt != 'K') {
    // "(null)" as wide as an address keeps tables aligned.
    if (spec.field_width == -1)
      spec.field_width = POINTER_WIDTH;
    return string(buf, end, "(null)", spec);
  }

  auto *bytes = static_cast<const u8 *>(ptr);
  switch (*fmt) {
    case 'd':
      return dentry_name(buf, end, static_cast<const dentry *>(ptr), spec, fmt);
    case 'g':
      return bdev_name(buf, end, static_cast<const block_device *>(ptr), spec);
    case 'D':
      return dentry_name(buf, end, static_cast<const file *>(ptr)->f_path.dentry, spec, fmt);
    case 'C':
      return string(buf, end, __clk_get_name(static_cast<const clk *>(ptr)), spec);
    case 'F':
    case 'f':
    case 'S':
    case 's':
    case 'B':
      return symbol_string(buf, end, ptr, spec, fmt);
    case 'R':
    case 'r':
      return resource_string(buf, end, static_cast<const resource *>(ptr), spec, fmt);
    case 'h':
      return hex_string(buf, end, bytes, spec, fmt);
    case 'b':
      if (fmt[1] == 'l')
        return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
      return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
    case 'M':
    case 'm':
      return mac_address_string(buf, end, bytes, spec, fmt);
    case 'I':
    case 'i':
      switch (fmt[1]) {
        case '6':
          return ip6_addr_string(buf, end, bytes, spec, fmt);
        case '4':
          return ip4_addr_string(buf, end, bytes, spec, fmt);
        case 'S': {
          u16 family;
          __builtin_memcpy(&family, ptr, sizeof(family));
          if (family == AF_INET)
            return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in_bytes *>(ptr),
                                      spec, fmt);
          if (family == AF_INET6)
            return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6_bytes *>(ptr),
                                      spec, fmt);
          return string(buf, end, "(invalid address)", spec);
        }
      }
      break;
    case 'E':
      return escaped_string(buf, end, bytes, spec, fmt);
    case 'U':
      return uuid_string(buf, end, bytes, spec, fmt);
    case 'V': {
      auto *vaf = static_cast<const va_format *>(ptr);
      va_list va;
      // The nested format works on a copy, which leaves the caller's argument list where it was.
      va_copy(va, *vaf->va);
      // The nested call returns the full length even when truncated, which keeps the outer count
      // right. A size of 0 makes it count without storing.
      buf += vsnprintf(buf, end > buf ? end - buf : 0, vaf->fmt, va);
      va_end(va);
      return buf;
    }
    case 'K':
      return restricted_pointer(buf, end, ptr, spec);
    case 'N':
      return netdev_bits(buf, end, ptr, fmt);
    case 'a':
      return address_val(buf, end, ptr, fmt);
    case 'G':
      return flags_string(buf, end, ptr, fmt);
    case 'O':
      if (fmt[1] == 'F')
        return string(buf, end, "(!OF)", spec);  // no device-tree support
      break;
  }
  // Letters without an extension, and known ones with an unsupported second letter, end here as a
  // plain address.
  return pointer_string(buf, end, ptr, spec);
}

// Decodes one format element into spec and returns the characters consumed.
int format_decode(const char *fmt, printf_spec *spec) {
  const char *start = fmt;
  char qualifier = 0;

  // Re-entered after a '*' width or precision was fetched.
  if (spec->type == FORMAT_TYPE_WIDTH) {
    // A negative '*' width means left-justify in its absolute value, so -8 acts like "%-8".
    if (spec->field_width < 0) {
      spec->field_width = -spec->field_width;
      spec->flags |= LEFT;
    }
    spec->type = FORMAT_TYPE_NONE;
    goto precision;
  }
  if (spec->type == FORMAT_TYPE_PRECISION) {
    // A negative '*' precision is taken as 0, not as absent.
    if (spec->precision < 0)
      spec->precision = 0;
    spec->type = FORMAT_TYPE_NONE;
    goto qualifier;
  }

  spec->type = FORMAT_TYPE_NONE;
  for (; *fmt; ++fmt)
    if (*fmt == '%')
      break;
  // Literal text is returned as an element of its own, so the next call starts exactly at the '%'.
  // At the end of the string this may return 0.
  if (fmt != start || !*fmt)
    return static_cast<int>(fmt - start);

  spec->flags = 0;
  for (;;) {
    ++fmt;  // also skips the '%'
    unsigned f = 0;
    switch (*fmt) {
      case '-':
        f = LEFT;
        break;
      case '+':
        f = PLUS;
        break;
      case ' ':
        f = SPACE;
        break;
      case '#':
        f = SPECIAL;
        break;
      case '0':
        f = ZEROPAD;
        break;
    }
    if (!f)
      break;
    spec->flags |= f;
  }

  spec->field_width = -1;
  if (isdigit(*fmt)) {
    spec->field_width = skip_atoi(&fmt);
  } else if (*fmt == '*') {
    // The argument can be fetched only by vsnprintf, so decoding pauses here. The type left in
    // spec tells the next call to resume after the '*', with the flags already collected.
    spec->type = FORMAT_TYPE_WIDTH;
    return static_cast<int>(++fmt - start);
  }

precision:
  spec->precision = -1;
  if (*fmt == '.') {
    ++fmt;
    if (isdigit(*fmt)) {
      // A literal too large for the 16-bit field can turn negative and is then set to 0: 40000 is
      // stored as -25536.
      spec->precision = skip_atoi(&fmt);
      if (spec->precision < 0)
        spec->precision = 0;
    } else if (*fmt == '*') {
      spec->type = FORMAT_TYPE_PRECISION;
      return static_cast<int>(++fmt - start);
    }
  }

qualifier:
  qualifier = 0;
  if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
    qualifier = *fmt++;
    // Doubled letters get codes of their own: "ll" becomes 'L', which a single 'L' also selects,
    // and "hh" becomes 'H'. A doubled 'z' or 't' leaves the second letter to be rejected as a
    // conversion.
    if (unlikely(qualifier == *fmt)) {
      if (qualifier == 'l') {
        qualifier = 'L';
        ++fmt;
      } else if (qualifier == 'h') {
        qualifier = 'H';
        ++fmt;
      }
    }
  }

  spec->base = 10;
  switch (*fmt) {
    case 'c':
      // These four return at once, so a length qualifier before them has no effect.
      spec->type = FORMAT_TYPE_CHAR;
      return static_cast<int>(++fmt - start);
    case 's':
      spec->type = FORMAT_TYPE_STR;
      return static_cast<int>(++fmt - start);
    case 'p':
      spec->type = FORMAT_TYPE_PTR;
      return static_cast<int>(++fmt - start);
    case '%':
      spec->type = FORMAT_TYPE_PERCENT_CHAR;
      return static_cast<int>(++fmt - start);
    case 'o':
      spec->base = 8;
      break;
    case 'x':
      spec->flags |= SMALL;
      spec->base = 16;
      break;
    case 'X':
      spec->base = 16;
      break;
    case 'd':
    case 'i':
      spec->flags |= SIGN;
      break;
    case 'u':
      break;
    default:
      // Includes %n and the end of the format: the remaining arguments
      // cannot be matched up any more, so formatting stops here.
      WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
      spec->type = FORMAT_TYPE_INVALID;
      return static_cast<int>(fmt - start);
  }

  static_assert(FORMAT_TYPE_ULONG + SIGN == FORMAT_TYPE_LONG);
  static_assert(FORMAT_TYPE_UBYTE + SIGN == FORMAT_TYPE_BYTE);
  static_assert(FORMAT_TYPE_USHORT + SIGN == FORMAT_TYPE_SHORT);
  static_assert(FORMAT_TYPE_UINT + SIGN == FORMAT_TYPE_INT);
  unsigned sign = spec->flags & SIGN;
  switch (qualifier) {
    case 'L':
      spec->type = FORMAT_TYPE_LONG_LONG;
      break;
    case 'l':
      spec->type = FORMAT_TYPE_ULONG + sign;
      break;
    case 'z':
      // There is no signed twin for this type; vsnprintf looks at the SIGN flag instead.
      spec->type = FORMAT_TYPE_SIZE_T;
      break;
    case 't':
      spec->type = FORMAT_TYPE_PTRDIFF;
      break;
    case 'H':
      spec->type = FORMAT_TYPE_UBYTE + sign;
      break;
    case 'h':
      spec->type = FORMAT_TYPE_USHORT + sign;
      break;
    default:
      spec->type = FORMAT_TYPE_UINT + sign;
      break;
  }
  return static_cast<int>(++fmt - start);
}

void set_field_width(printf_spec *spec, int width) {
  // Store first, then compare: a difference shows that the bit-field cut the value, and the
  // clamped one replaces it.
  spec->field_width = width;
  if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
    spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(printf_spec *spec, int prec) {
  // As for the width, but negative values are clamped to 0.
  spec->precision = prec;
  if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
    spec->precision = clamp(prec, 0, PRECISION_MAX);
}

}  // namespace

// Returns the length the complete text would have, without the terminator, so a result of size or
// more means truncation. snprintf of 12345 with "%d" into 4 bytes stores "123" and returns 5. With
// a size of 0 nothing is stored and buf may be null.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  // Declared outside the loop because a paused '*' conversion is continued from it in the next
  // round.
  printf_spec spec = make_spec(-1, 0, 10, -1);

  // A size above S32_MAX is typically a negative length turned unsigned; nothing is written then,
  // not even a terminator.
  if (WARN_ON_ONCE(size > static_cast<size_t>(S32_MAX)))
    return 0;

  // The end is the last address when buf + size would wrap.
  char *str = buf;
  char *end = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(buf) + size);
  if (reinterpret_cast<uintptr_t>(end) < reinterpret_cast<uintptr_t>(buf)) {
    end = reinterpret_cast<char *>(~static_cast<uintptr_t>(0));
    size = end - buf;
  }

  while (*fmt) {
    const char *old_fmt = fmt;
    int read = format_decode(fmt, &spec);
    fmt += read;

    switch (spec.type) {
      case FORMAT_TYPE_NONE: {
        if (str < end) {
          // Copies what fits, while str below advances by the full length.
          size_t copy = min(static_cast<size_t>(read), static_cast<size_t>(end - str));
          memcpy(str, old_fmt, copy);
        }
        str += read;
        break;
      }
      case FORMAT_TYPE_WIDTH:
        set_field_width(&spec, va_arg(args, int));
        break;
      case FORMAT_TYPE_PRECISION:
        set_precision(&spec, va_arg(args, int));
        break;
      case FORMAT_TYPE_CHAR: {
        if (!(spec.flags & LEFT)) {
          // The character takes one column, so a width of 3 gives two blanks. This loop ends with
          // the width at 0 or less, which keeps the one after the character from padding again.
          while (--spec.field_width > 0)
            put_char(str, end, ' ');
        }
        put_char(str, end, static_cast<char>(static_cast<unsigned char>(va_arg(args, int))));
        while (--spec.field_width > 0)
          put_char(str, end, ' ');
        break;
      }
      case FORMAT_TYPE_STR:
        str = string(str, end, va_arg(args, const char *), spec);
        break;
      case FORMAT_TYPE_PTR:
        // fmt already points past the 'p', where pointer() looks for its extension letters.
        str = pointer(fmt, str, end, va_arg(args, void *), spec);
        // Letters and digits after "%p" are skipped whether or not pointer() used them, so text
        // directly after the conversion must start with another character.
        while (isalnum(*fmt))
          fmt++;
        break;
      case FORMAT_TYPE_PERCENT_CHAR:
        put_char(str, end, '%');
        break;
      case FORMAT_TYPE_INVALID:
        // The arguments after an unknown conversion cannot be located, but the text so far is
        // still terminated and its length returned.
        goto out;
      default: {
        // Integers: 'l', 'z' and 't' are the 32-bit types of the kernel on
        // every build.
        unsigned long long num;
        switch (spec.type) {
          case FORMAT_TYPE_LONG_LONG:
            num = va_arg(args, long long);
            break;
          case FORMAT_TYPE_ULONG:
            // The cast to 32 bits stops the high half of a wider host type from being printed.
            num = static_cast<u32>(va_arg(args, unsigned long));
            break;
          case FORMAT_TYPE_LONG:
            // The signed cast extends the sign into the 64-bit num, where number() tests it.
            num = static_cast<s32>(va_arg(args, long));
            break;
          case FORMAT_TYPE_SIZE_T:
            if (spec.flags & SIGN)
              num = static_cast<s32>(va_arg(args, ssize_t));
            else
              num = static_cast<u32>(va_arg(args, size_t));
            break;
          case FORMAT_TYPE_PTRDIFF:
            num = static_cast<s32>(va_arg(args, ptrdiff_t));
            break;
          case FORMAT_TYPE_UBYTE:
            // Small types arrive promoted to int, so each is fetched as int and narrowed here: 300
            // with "%hhu" prints 44.
            num = static_cast<unsigned char>(va_arg(args, int));
            break;
          case FORMAT_TYPE_BYTE:
            num = static_cast<signed char>(va_arg(args, int));
            break;
          case FORMAT_TYPE_USHORT:
            num = static_cast<unsigned short>(va_arg(args, int));
            break;
          case FORMAT_TYPE_SHORT:
            num = static_cast<short>(va_arg(args, int));
            break;
          case FORMAT_TYPE_INT:
            num = va_arg(args, int);
            break;
          default:
            num = va_arg(args, unsigned int);
            break;
        }
        str = number(str, end, num, spec);
      }
    }
  }

out:
  // Truncated output gives up its last stored character for the terminator; with no room at all
  // there is no byte to write.
  if (size > 0) {
    if (str < end)
      *str = 0;
    else
      end[-1] = 0;
  }
  return static_cast<int>(str - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

// Returns the characters actually stored, not the length wanted, so the result can safely advance
// a position in the buffer: a 5-character text in 4 bytes returns 3.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int i = vsnprintf(buf, size, fmt, args);
  if (likely(static_cast<size_t>(i) < size))
    return i;
  // Subtracting from a size of 0 would wrap, so that case returns 0.
  if (size != 0)
    return static_cast<int>(size - 1);
  return 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

// No real bound is known here: S32_MAX is the largest size vsnprintf accepts, and the caller must
// provide enough room for the whole text.
int vsprintf(char *buf, const char *fmt, va_list args) {
  return vsnprintf(buf, static_cast<size_t>(S32_MAX), fmt, args);
}

int sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, static_cast<size_t>(S32_MAX), fmt, args);
  va_end(args);
  return i;
}

// Writes the decimal digits without a terminator and returns their count. When they do not fit,
// buf is left untouched and 0 is returned.
int num_to_str(char *buf, int size, unsigned long long num) {
  char tmp[sizeof(num) * 3];
  int len;

  // Handled apart because put_dec expects at least 10.
  if (num <= 9) {
    tmp[0] = static_cast<char>('0' + num);
    len = 1;
  } else {
    len = static_cast<int>(put_dec(tmp, num) - tmp);
  }
  if (len > size)
    return 0;
  // Reverses the digits, which put_dec stores from the least significant up.
  for (int idx = 0; idx < len; ++idx)
    buf[idx] = tmp[len - idx - 1];
  return len;
}

}  // namespace zavik

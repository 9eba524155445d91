// Everyday helpers of the kernel library: formatted output and input, integer
// parsing, command-line option parsers, hex digits and small arithmetic.
#pragma once

#include <stdarg.h>

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

// ---- Small arithmetic ------------------------------------------------------

template <typename T>
constexpr T min(T a, T b) {
  return a < b ? a : b;
}
template <typename T>
constexpr T max(T a, T b) {
  return a > b ? a : b;
}
template <typename T>
constexpr T clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define round_up(x, y) ((((x) - 1) | ((y) - 1)) + 1)
#define round_down(x, y) ((x) & ~((y) - 1))

inline constexpr u8 U8_MAX = 0xff;
inline constexpr s8 S8_MAX = 0x7f;
inline constexpr s8 S8_MIN = -S8_MAX - 1;
inline constexpr u16 U16_MAX = 0xffff;
inline constexpr s16 S16_MAX = 0x7fff;
inline constexpr s16 S16_MIN = -S16_MAX - 1;
inline constexpr u32 U32_MAX = 0xffffffffu;
inline constexpr s32 S32_MAX = 0x7fffffff;
inline constexpr s32 S32_MIN = -S32_MAX - 1;
inline constexpr u64 U64_MAX = ~0ull;
inline constexpr s64 S64_MAX = 0x7fffffffffffffffll;
inline constexpr s64 S64_MIN = -S64_MAX - 1;

// Floor of the square root.
unsigned long int_sqrt(unsigned long x);

// ---- Hex digits ------------------------------------------------------------

extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Writes the two lower-case hex digits of byte and returns the position after them.
inline char *hex_byte_pack(char *buf, u8 byte) {
  *buf++ = hex_asc_hi(byte);
  *buf++ = hex_asc_lo(byte);
  return buf;
}
inline char *hex_byte_pack_upper(char *buf, u8 byte) {
  *buf++ = hex_asc_upper_hi(byte);
  *buf++ = hex_asc_upper_lo(byte);
  return buf;
}

// 0-15 for a hex digit of either case, -1 otherwise.
int hex_to_bin(char ch);
// Converts 2 x count hex digits into count bytes; -EINVAL at the first bad pair.
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
// Writes 2 x count lower-case hex digits (no terminator); returns dst + 2 x count.
char *bin2hex(char *dst, const void *src, size_t count);

// True and six bytes stored when s starts with "xx:xx:xx:xx:xx:xx".
bool mac_pton(const char *s, u8 *mac);

// ---- Formatted output (lib/vsprintf.cpp) -----------------------------------
//
// The formatters never write at or beyond buf + size, terminate the output
// when size > 0, and return the length the whole output has (the sc forms:
// the length actually stored). An unsupported conversion ends the output.

__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);

// Exact-size kmalloc'ed results, or NULL when memory runs out.
[[nodiscard]] __printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
[[nodiscard]] __printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// May return fmt itself (or the "%s" argument) when it lies in read-only
// data: release with kfree_const.
[[nodiscard]] __printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt,
                                                          va_list args);

// Decimal digits of num (no terminator); 0 when they do not fit in size.
int num_to_str(char *buf, int size, unsigned long long num);

// %pK policy (/proc/sys/kernel/kptr_restrict).
extern int kptr_restrict;

// ---- Formatted input (lib/vsscanf.cpp) -------------------------------------

// Number of conversions stored (%n does not count).
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...);

// ---- Integer parsing (lib/kstrtox.cpp) -------------------------------------
//
// Strict parsers: one number with an optional sign and at most one trailing
// newline. 0, -EINVAL (malformed) or -ERANGE (out of range); the result is
// left untouched on failure. Base 0 picks 16 for "0x", 8 for a leading "0".

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
// '1', 'y', 'Y', "on" true; '0', 'n', 'N', "off" false; the rest is ignored.
[[nodiscard]] int kstrtobool(const char *s, bool *res);

// The kernel's long is 32 bits: these keep that range on every build.
[[nodiscard]] inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) {
  return _kstrtoul(s, base, res);
}
[[nodiscard]] inline int kstrtol(const char *s, unsigned int base, long *res) {
  return _kstrtol(s, base, res);
}
[[nodiscard]] inline int kstrtou32(const char *s, unsigned int base, u32 *res) {
  return kstrtouint(s, base, res);
}
[[nodiscard]] inline int kstrtos32(const char *s, unsigned int base, s32 *res) {
  return kstrtoint(s, base, res);
}
[[nodiscard]] inline int kstrtou64(const char *s, unsigned int base, u64 *res) {
  return kstrtoull(s, base, reinterpret_cast<unsigned long long *>(res));
}
[[nodiscard]] inline int kstrtos64(const char *s, unsigned int base, s64 *res) {
  return kstrtoll(s, base, reinterpret_cast<long long *>(res));
}

// The same on a user buffer of count bytes (copied up to a per-type limit);
// -EFAULT when it cannot be read.
[[nodiscard]] int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                                      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base,
                                     long long *res);
[[nodiscard]] int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
                                     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char __user *s, size_t count, unsigned int base,
                                    long *res);
[[nodiscard]] int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
                                       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base,
                                      int *res);
[[nodiscard]] int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base,
                                      u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base,
                                      s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base,
                                     u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base,
                                     s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

// Lenient parsers: digits up to the first non-digit, whose position goes to
// *endp; no white space skipped, overflow wraps.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// ---- Command-line option parsing (lib/cmdline.cpp) -------------------------

// Splits the next name[=value] word off args in place; returns the text after it.
char *next_arg(char *args, char **param, char **val);
// One integer: 0 none, 1 it ended the option, 2 a ',' followed, 3 a '-' followed.
int get_option(char **str, int *pint);
// A list of integers and ranges into ints[1..nints-1], count in ints[0];
// returns where parsing stopped.
char *get_options(const char *str, int nints, int *ints);
// A size with an optional K/M/G/T/P/E suffix.
unsigned long long memparse(const char *ptr, char **retptr);
// True when option is a whole item of the comma-separated list str.
bool parse_option_str(const char *str, const char *option);

// ---- Argument vectors (lib/argv_split.cpp) ---------------------------------

// Splits str at white space into a NULL-terminated vector; NULL when memory
// runs out. Release with argv_free.
[[nodiscard]] char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

}  // namespace zavik

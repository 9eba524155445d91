// Escaping and unescaping of byte strings, quotable copies, and sizes in
// human-readable units.
#pragma once

#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct file;

enum string_size_units {
  STRING_UNITS_10 = 0,  // 1000-based: "kB", "MB", ...
  STRING_UNITS_2 = 1,   // 1024-based: "KiB", "MiB", ...
};

// Writes size x blk_size as "%u%s %s" (integer part, up to two fraction
// digits, unit) into buf of len bytes.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len);

inline constexpr unsigned UNESCAPE_SPACE = 0x01;    // \f \n \r \t \v
inline constexpr unsigned UNESCAPE_OCTAL = 0x02;    // \NNN
inline constexpr unsigned UNESCAPE_HEX = 0x04;      // \xHH
inline constexpr unsigned UNESCAPE_SPECIAL = 0x08;  // \" \\ \a \e
inline constexpr unsigned UNESCAPE_ANY = 0x0f;

// Copies src to dst, replacing escape sequences of the selected classes by
// their bytes; consumes at most size-1 characters (size 0: unbounded) and
// always terminates dst. Returns the bytes written without the terminator.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
inline int string_unescape_inplace(char *buf, unsigned int flags) {
  return string_unescape(buf, buf, 0, flags);
}
inline int string_unescape_any(char *src, char *dst, size_t size) {
  return string_unescape(src, dst, size, UNESCAPE_ANY);
}
inline int string_unescape_any_inplace(char *buf) { return string_unescape_any(buf, buf, 0); }

inline constexpr unsigned ESCAPE_SPACE = 0x01;    // \t \n \v \f \r
inline constexpr unsigned ESCAPE_SPECIAL = 0x02;  // \\ \a \e
inline constexpr unsigned ESCAPE_NULL = 0x04;     // \0
inline constexpr unsigned ESCAPE_OCTAL = 0x08;    // \NNN
inline constexpr unsigned ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL;
inline constexpr unsigned ESCAPE_NP = 0x10;  // printable characters pass through
inline constexpr unsigned ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP;
inline constexpr unsigned ESCAPE_HEX = 0x20;  // \xHH

// Escapes isz bytes of src into dst (at most osz bytes, no terminator); only,
// when not NULL or empty, lists the bytes that may be escaped. Returns the
// length the whole escaped output has.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);

// kmalloc'ed copies with the characters that would break a quoted string
// (\f \n \r \t \v \a \e \\ ") written as \xHH. NULL when memory runs out.
[[nodiscard]] char *kstrdup_quotable(const char *src, gfp_t gfp);
[[nodiscard]] char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp);
[[nodiscard]] char *kstrdup_quotable_file(file *file, gfp_t gfp);

}  // namespace zavik

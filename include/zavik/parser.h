// Matching option words against token tables (file-system mount options),
// and glob-style wildcards.
#pragma once

#include <zavik/types.h>

namespace zavik {

// One table entry; a table ends with an entry whose pattern is NULL, whose
// token is the result when nothing matches. Patterns are literal text with
// %s, %d, %u, %o, %x (%Ns: at most N characters) and %%.
struct match_pattern {
  int token;
  const char *pattern;
};
using match_table_t = const match_pattern[];

inline constexpr int MAX_OPT_ARGS = 3;

// A piece of the matched string: [from, to).
struct substring {
  char *from;
  char *to;
};
using substring_t = substring;

// The token of the first entry whose pattern matches all of s; args gets the
// pieces its conversions matched.
int match_token(char *s, const match_pattern table[], substring args[]);
// The piece as a number (simple_strtol, base 0, 8, 16): 0, -EINVAL when no
// digit was parsed, -ENOMEM when no copy could be made.
[[nodiscard]] int match_int(substring *s, int *result);
[[nodiscard]] int match_octal(substring *s, int *result);
[[nodiscard]] int match_hex(substring *s, int *result);
// Strict: the whole piece must be one number (kstrtoull, base 0).
[[nodiscard]] int match_u64(substring *s, u64 *result);
// '*' matches any run (also empty), '?' any one character.
bool match_wildcard(const char *pattern, const char *str);
// Copies as strlcpy does; returns the piece's length.
size_t match_strlcpy(char *dest, const substring *src, size_t size);
// A kmalloc'ed terminated copy of the piece, or NULL.
[[nodiscard]] char *match_strdup(const substring *s);

}  // namespace zavik

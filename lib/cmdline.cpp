// Command-line helpers: the word splitter of the option loop and the value
// parsers of option handlers (integers, integer lists with ranges, sizes
// with suffixes, items of comma-separated lists).
#include <zavik/ctype.h>
#include <zavik/kernel.h>
#include <zavik/string.h>

namespace zavik {

int get_option(char **str, int *pint) {
  char *cur = *str;
  if (!cur || !*cur)
    return 0;
  *pint = static_cast<int>(simple_strtol(cur, str, 0));
  if (cur == *str)
    return 0;
  if (**str == ',') {
    (*str)++;
    return 2;
  }
  if (**str == '-')
    return 3;
  return 1;
}

namespace {

// At the '-' of a-b (a already in *pint): stores a .. b-1 into at most n
// slots and returns b - a, leaving *str at b so that b is parsed next.
long long get_range(char **str, int *pint, int n) {
  (*str)++;
  long long upper = static_cast<long>(simple_strtol(*str, nullptr, 0));
  long long count = upper - *pint;
  for (long long x = *pint; n && x < upper; x++, n--)
    *pint++ = static_cast<int>(x);
  return count;
}

}  // namespace

char *get_options(const char *str, int nints, int *ints) {
  auto *cur = const_cast<char *>(str);
  long long i = 1;

  while (i < nints) {
    int res = get_option(&cur, ints + i);
    if (res == 0)
      break;
    if (res == 3) {
      long long range_nums = get_range(&cur, ints + i, static_cast<int>(nints - i));
      if (range_nums < 0)
        break;  // a descending range ends the list; a is not counted
      // The upper bound is parsed as an ordinary number on the next pass.
      i += range_nums - 1;
    }
    i++;
    if (res == 1)
      break;
  }
  // A range that ran past the array stored only what fitted.
  long long count = i - 1;
  if (count > nints - 1)
    count = nints - 1;
  ints[0] = static_cast<int>(count < 0 ? 0 : count);
  return cur;
}

unsigned long long memparse(const char *ptr, char **retptr) {
  char *endptr;
  unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
  unsigned shift = 0;

  switch (*endptr) {
    case 'E':
    case 'e':
      shift = 60;
      break;
    case 'P':
    case 'p':
      shift = 50;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'K':
    case 'k':
      shift = 10;
      break;
  }
  if (shift) {
    ret <<= shift;
    endptr++;
  }
  if (retptr)
    *retptr = endptr;
  return ret;
}

bool parse_option_str(const char *str, const char *option) {
  size_t len = strlen(option);
  while (*str) {
    if (!strncmp(str, option, len)) {
      str += len;
      if (!*str || *str == ',')
        return true;
    }
    while (*str && *str != ',')
      str++;
    if (*str == ',')
      str++;
  }
  return false;
}

char *next_arg(char *args, char **param, char **val) {
  unsigned int i, equals = 0;
  bool in_quote = false, quoted = false;

  if (*args == '"') {
    args++;
    in_quote = true;
    quoted = true;
  }

  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote)
      break;
    // The first '=' after the first character ends the name.
    if (equals == 0 && args[i] == '=')
      equals = i;
    if (args[i] == '"')
      in_quote = !in_quote;
  }

  *param = args;
  if (!equals) {
    *val = nullptr;
  } else {
    args[equals] = 0;
    *val = args + equals + 1;
    // The value's quotes are not part of it.
    if (**val == '"') {
      (*val)++;
      if (args[i - 1] == '"')
        args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"')
    args[i - 1] = 0;

  char *next;
  if (args[i]) {
    args[i] = 0;
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_spaces(next);
}

}  // namespace zavik

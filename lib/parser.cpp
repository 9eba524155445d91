// Option-word matching against token tables, their number and string
// extractors, and wildcard matching.
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/parser.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Whether s matches pattern p as a whole; fills args for the conversions.
bool match_one(char *s, const char *p, substring args[]) {
  int argc = 0;
  if (!p)
    return true;  // the table's end matches anything

  for (;;) {
    long len = -1;
    const char *meta = strchr(p, '%');
    if (!meta)
      return strcmp(p, s) == 0;
    if (strncmp(p, s, meta - p))
      return false;
    s += meta - p;
    p = meta + 1;

    if (isdigit(*p)) {
      len = simple_strtoul(p, const_cast<char **>(&p), 10);
    } else if (*p == '%') {
      if (*s++ != '%')
        return false;
      p++;
      continue;
    }

    if (argc >= MAX_OPT_ARGS)
      return false;

    args[argc].from = s;
    unsigned base;
    switch (*p++) {
      case 's': {
        size_t str_len = strlen(s);
        if (str_len == 0)
          return false;
        if (len == -1 || static_cast<size_t>(len) > str_len)
          len = static_cast<long>(str_len);
        args[argc].to = s + len;
        s = args[argc].to;
        argc++;
        continue;
      }
      case 'd':
        simple_strtol(s, &args[argc].to, 0);
        goto num;
      case 'u':
        base = 0;
        break;
      case 'o':
        base = 8;
        break;
      case 'x':
        base = 16;
        break;
      default:
        return false;
    }
    simple_strtoul(s, &args[argc].to, base);
  num:
    if (args[argc].to == args[argc].from)
      return false;
    s = args[argc].to;
    argc++;
  }
}

char *copy_piece(const substring *s) {
  size_t len = s->to - s->from;
  auto *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
  if (buf) {
    memcpy(buf, s->from, len);
    buf[len] = 0;
  }
  return buf;
}

int match_number(substring *s, int *result, unsigned base) {
  char *buf = copy_piece(s);
  if (!buf)
    return -ENOMEM;
  char *endp;
  int ret = 0;
  long val = simple_strtol(buf, &endp, base);
  if (endp == buf)
    ret = -EINVAL;
  else
    *result = static_cast<int>(val);
  kfree(buf);
  return ret;
}

}  // namespace

int match_token(char *s, const match_pattern table[], substring args[]) {
  const match_pattern *p = table;
  while (!match_one(s, p->pattern, args))
    p++;
  return p->token;
}

int match_int(substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring *s, int *result) { return match_number(s, result, 16); }

int match_u64(substring *s, u64 *result) {
  char *buf = copy_piece(s);
  if (!buf)
    return -ENOMEM;
  int ret = kstrtou64(buf, 0, result);
  kfree(buf);
  return ret;
}

bool match_wildcard(const char *pattern, const char *str) {
  const char *s = str;
  const char *p = pattern;
  bool star = false;

  while (*s) {
    switch (*p) {
      case '?':
        s++;
        p++;
        break;
      case '*':
        // Restart point: the pattern after the star and this position.
        star = true;
        str = s;
        if (!*++p)
          return true;
        pattern = p;
        break;
      default:
        if (*s == *p) {
          s++;
          p++;
        } else {
          if (!star)
            return false;
          str++;
          s = str;
          p = pattern;
        }
        break;
    }
  }
  if (*p == '*')
    ++p;
  return !*p;
}

size_t match_strlcpy(char *dest, const substring *src, size_t size) {
  size_t ret = src->to - src->from;
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src->from, len);
    dest[len] = 0;
  }
  return ret;
}

char *match_strdup(const substring *s) { return copy_piece(s); }

}  // namespace zavik

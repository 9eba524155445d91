// Portable string and memory routines. On the target the processor's block
// copy and fill (arch/mips/lib) provide memcpy, memmove and memset instead.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

#if !defined(ZAVIK_TARGET)
void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  while (n--)
    *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d + n <= s || s + n <= d)
    return memcpy(dst, src, n);
  if (s < d) {
    while (n--)
      d[n] = s[n];
  } else {
    for (size_t i = 0; i < n; i++)
      d[i] = s[i];
  }
  return dst;
}

void *memset(void *s, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(s);
  while (n--)
    *d++ = static_cast<unsigned char>(c);
  return s;
}
#endif

int memcmp(const void *a, const void *b, size_t n) {
  auto *p = static_cast<const unsigned char *>(a);
  auto *q = static_cast<const unsigned char *>(b);
  for (; n; n--, p++, q++)
    if (*p != *q)
      return *p - *q;
  return 0;
}

int bcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }

void *memset16(u16 *s, u16 v, size_t count) {
  for (size_t i = 0; i < count; i++)
    s[i] = v;
  return s;
}

void *memset32(u32 *s, u32 v, size_t count) {
  for (size_t i = 0; i < count; i++)
    s[i] = v;
  return s;
}

void *memset64(u64 *s, u64 v, size_t count) {
  for (size_t i = 0; i < count; i++)
    s[i] = v;
  return s;
}

void memzero_explicit(void *s, size_t n) {
  memset(s, 0, n);
  // The buffer counts as used, so the fill above cannot be dropped as dead.
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

void *memchr(const void *s, int c, size_t n) {
  auto *p = static_cast<const unsigned char *>(s);
  for (; n; n--, p++)
    if (*p == static_cast<unsigned char>(c))
      return const_cast<unsigned char *>(p);
  return nullptr;
}

void *memscan(void *s, int c, size_t n) {
  auto *p = static_cast<unsigned char *>(s);
  for (; n; n--, p++)
    if (*p == static_cast<unsigned char>(c))
      break;
  return p;
}

namespace {

const void *check_bytes(const u8 *start, u8 value, size_t n) {
  for (; n; n--, start++)
    if (*start != value)
      return start;
  return nullptr;
}

// A word at a 4-byte-aligned address (one load instruction).
u32 load32(const void *p) {
  u32 w;
  __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
  return w;
}

// The aligned word at p of a string that may end inside it. The target loads
// the whole word, which never reaches into another page. The host build reads
// only up to the terminator and gives the bytes after it as zero: the word
// tests the same, and no byte past the string is touched (sanitizers).
u32 load_string_word(const char *p) {
#if defined(ZAVIK_TARGET)
  return load32(p);
#else
  u8 bytes[4] = {};
  for (int i = 0; i < 4 && (bytes[i] = static_cast<u8>(p[i])) != 0; i++) {
  }
  u32 w;
  __builtin_memcpy(&w, bytes, 4);
  return w;
#endif
}

}  // namespace

void *memchr_inv(const void *s, int c, size_t n) {
  auto *start = static_cast<const u8 *>(s);
  u8 value = static_cast<u8>(c);
  if (n <= 16)
    return const_cast<void *>(check_bytes(start, value, n));

  size_t prefix = reinterpret_cast<uintptr_t>(start) % 8;
  if (prefix) {
    prefix = 8 - prefix;
    if (const void *r = check_bytes(start, value, prefix))
      return const_cast<void *>(r);
    start += prefix;
    n -= prefix;
  }

  // Eight bytes (two aligned words) at a time against the repeated byte.
  u32 pattern = value * 0x01010101u;
  for (size_t words = n / 8; words; words--, start += 8) {
    if (load32(start) != pattern || load32(start + 4) != pattern)
      return const_cast<void *>(check_bytes(start, value, 8));
  }
  return const_cast<void *>(check_bytes(start, value, n % 8));
}

size_t strlen(const char *s) {
  const char *p = s;
  // Bytes up to a word boundary, then whole aligned words (which never reach
  // into another page) until one holds a zero byte, then its bytes.
  for (; reinterpret_cast<uintptr_t>(p) & 3; p++)
    if (!*p)
      return p - s;
  for (;; p += 4) {
    u32 w = load_string_word(p);
    if ((w - 0x01010101u) & ~w & 0x80808080u)
      break;
  }
  while (*p)
    p++;
  return p - s;
}

size_t strnlen(const char *s, size_t count) {
  const char *p = s;
  while (count-- && *p)
    p++;
  return p - s;
}

int strcmp(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char c1 = *a, c2 = *b;
    if (c1 != c2)
      return c1 < c2 ? -1 : 1;
    if (!c1)
      return 0;
  }
}

int strncmp(const char *a, const char *b, size_t count) {
  for (; count; count--, a++, b++) {
    unsigned char c1 = *a, c2 = *b;
    if (c1 != c2)
      return c1 < c2 ? -1 : 1;
    if (!c1)
      break;
  }
  return 0;
}

int strcasecmp(const char *a, const char *b) {
  int c1, c2;
  do {
    c1 = tolower(*a++);
    c2 = tolower(*b++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t len) {
  if (!len)
    return 0;
  unsigned char c1, c2;
  do {
    c1 = *a++;
    c2 = *b++;
    if (!c1 || !c2)
      break;
    if (c1 == c2)
      continue;
    c1 = tolower(c1);
    c2 = tolower(c2);
    if (c1 != c2)
      break;
  } while (--len);
  return static_cast<int>(c1) - static_cast<int>(c2);
}

char *strcpy(char *dst, const char *src) {
  char *d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

char *strncpy(char *dst, const char *src, size_t count) {
  // Pads with zero bytes up to count, as the classic routine does.
  for (size_t i = 0; i < count; i++) {
    dst[i] = *src;
    if (*src)
      src++;
  }
  return dst;
}

char *stpcpy(char *__restrict dst, const char *__restrict src) {
  while ((*dst = *src++) != 0)
    dst++;
  return dst;
}

char *strcat(char *dst, const char *src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char *strncat(char *dst, const char *src, size_t count) {
  if (count) {
    char *d = dst + strlen(dst);
    while ((*d = *src++) != 0) {
      d++;
      if (--count == 0) {
        *d = 0;
        break;
      }
    }
  }
  return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dst, src, len);
    dst[len] = 0;
  }
  return ret;
}

size_t strlcat(char *dst, const char *src, size_t size) {
  size_t dsize = strlen(dst);
  size_t len = strlen(src);
  size_t res = dsize + len;

  BUG_ON(dsize >= size);
  dst += dsize;
  size -= dsize;
  if (len >= size)
    len = size - 1;
  memcpy(dst, src, len);
  dst[len] = 0;
  return res;
}

ssize_t strscpy(char *dst, const char *src, size_t count) {
  if (count == 0)
    return -E2BIG;

  size_t max = count;
  size_t res = 0;
  if (((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 3) == 0) {
    while (max >= 4) {
      u32 c = load_string_word(src + res);
      if ((c - 0x01010101u) & ~(c | 0x7f7f7f7fu)) {
        // The word holds a terminator: the test above may also flag a byte
        // next to the true zero, so find the first zero byte in memory order
        // and store the word with every byte after it cleared.
        u8 bytes[4];
        __builtin_memcpy(bytes, &c, 4);
        size_t z = 0;
        while (bytes[z])
          z++;
        for (size_t i = z; i < 4; i++)
          bytes[i] = 0;
        __builtin_memcpy(dst + res, bytes, 4);
        return static_cast<ssize_t>(res + z);
      }
      __builtin_memcpy(dst + res, &c, 4);
      res += 4;
      max -= 4;
    }
  }

  while (max) {
    char c = src[res];
    dst[res] = c;
    if (!c)
      return static_cast<ssize_t>(res);
    res++;
    max--;
  }

  // No terminator within count bytes: cut the copy.
  dst[res - 1] = 0;
  return -E2BIG;
}

char *strchr(const char *s, int c) {
  for (; *s != static_cast<char>(c); s++)
    if (*s == 0)
      return nullptr;
  return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c) {
  while (*s && *s != static_cast<char>(c))
    s++;
  return const_cast<char *>(s);
}

char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  do {
    if (*s == static_cast<char>(c))
      last = s;
  } while (*s++);
  return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c) {
  for (; count-- && *s != 0; s++)
    if (*s == static_cast<char>(c))
      return const_cast<char *>(s);
  return nullptr;
}

size_t strspn(const char *s, const char *accept) {
  size_t count = 0;
  for (const char *p = s; *p; p++, count++) {
    const char *a = accept;
    while (*a && *a != *p)
      a++;
    if (!*a)
      break;
  }
  return count;
}

size_t strcspn(const char *s, const char *reject) {
  size_t count = 0;
  for (const char *p = s; *p; p++, count++)
    for (const char *r = reject; *r; r++)
      if (*p == *r)
        return count;
  return count;
}

char *strpbrk(const char *s, const char *set) {
  for (; *s; s++)
    for (const char *p = set; *p; p++)
      if (*s == *p)
        return const_cast<char *>(s);
  return nullptr;
}

char *strsep(char **s, const char *delims) {
  char *start = *s;
  if (!start)
    return nullptr;
  char *end = strpbrk(start, delims);
  if (end)
    *end++ = 0;
  *s = end;
  return start;
}

char *strstr(const char *s1, const char *s2) {
  size_t l2 = strlen(s2);
  if (!l2)
    return const_cast<char *>(s1);
  for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
    if (!memcmp(s1, s2, l2))
      return const_cast<char *>(s1);
  return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len) {
  size_t l2 = strlen(s2);
  if (!l2)
    return const_cast<char *>(s1);
  // The match lies within the first len bytes and before s1's terminator.
  for (len = strnlen(s1, len); len >= l2; len--, s1++)
    if (!memcmp(s1, s2, l2))
      return const_cast<char *>(s1);
  return nullptr;
}

char *skip_spaces(const char *s) {
  while (isspace(*s))
    s++;
  return const_cast<char *>(s);
}

char *strim(char *s) {
  size_t size = strlen(s);
  if (!size)
    return s;
  char *end = s + size;
  while (end > s && isspace(end[-1]))
    end--;
  *end = 0;
  return skip_spaces(s);
}

char *strreplace(char *s, char old, char new_char) {
  for (; *s; s++)
    if (*s == old)
      *s = new_char;
  return s;
}

bool sysfs_streq(const char *s1, const char *s2) {
  while (*s1 && *s1 == *s2) {
    s1++;
    s2++;
  }
  if (*s1 == *s2)
    return true;
  if (!*s1 && *s2 == '\n' && !s2[1])
    return true;
  if (*s1 == '\n' && !s1[1] && !*s2)
    return true;
  return false;
}

int match_string(const char *const *array, size_t n, const char *s) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i])
      break;
    if (!strcmp(array[i], s))
      return static_cast<int>(i);
  }
  return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i])
      break;
    if (sysfs_streq(array[i], s))
      return static_cast<int>(i);
  }
  return -EINVAL;
}

void fortify_panic(const char *name) {
  pr_emerg("detected buffer overflow in %s\n", name);
  BUG();
}

}  // namespace zavik

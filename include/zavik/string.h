// String and memory routines of the kernel library.
//
// Strings are NUL-terminated unless a count is given; bytes compare as
// unsigned. Bounded routines never write past their size and report
// truncation in their result. None allocates, sleeps or locks, except the
// kmalloc'ed copies at the end.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

// The compiler emits calls to these on the target, so they have C linkage there.
ZAVIK_ASM_LINKAGE void *memcpy(void *dst, const void *src, size_t n);
ZAVIK_ASM_LINKAGE void *memmove(void *dst, const void *src, size_t n);
ZAVIK_ASM_LINKAGE void *memset(void *s, int c, size_t n);
ZAVIK_ASM_LINKAGE int memcmp(const void *a, const void *b, size_t n);
ZAVIK_ASM_LINKAGE int bcmp(const void *a, const void *b, size_t n);

// Fill count 2-, 4- or 8-byte elements with v; return s.
void *memset16(u16 *s, u16 v, size_t count);
void *memset32(u32 *s, u32 v, size_t count);
void *memset64(u64 *s, u64 v, size_t count);
// memset to zero that the compiler may not drop (for secrets).
void memzero_explicit(void *s, size_t n);
// First byte equal to (unsigned char)c, or NULL.
void *memchr(const void *s, int c, size_t n);
// First byte equal to c, or s + n (never NULL).
void *memscan(void *s, int c, size_t n);
// First byte NOT equal to c, or NULL when all n bytes equal c.
void *memchr_inv(const void *s, int c, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t len);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t count);
// Copies src with its terminator; returns the terminator written in dst.
char *stpcpy(char *__restrict dst, const char *__restrict src);
char *strcat(char *dst, const char *src);
// Appends at most count bytes of src, always terminated; count 0 changes nothing.
char *strncat(char *dst, const char *src, size_t count);
// Returns strlen(src); copies at most size-1 bytes and terminates (nothing when size is 0).
size_t strlcpy(char *dst, const char *src, size_t size);
// Returns strlen(dst) + strlen(src); strlen(dst) must be below size (fatal check).
size_t strlcat(char *dst, const char *src, size_t size);
// Copies src with its terminator; returns its length, or -E2BIG when count is 0
// (nothing written) or src does not fit (count-1 bytes copied and terminated).
[[nodiscard]] ssize_t strscpy(char *dst, const char *src, size_t count);

char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
// Returns *s and cuts it at the first delimiter; *s moves past it, or to NULL.
char *strsep(char **s, const char *delims);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);

char *skip_spaces(const char *s);
// Cuts trailing white space in place and returns the text without leading white space.
char *strim(char *s);
// Replaces every old byte by new; returns the terminator.
char *strreplace(char *s, char old, char new_char);
// Equal, where either string may end in one extra newline.
bool sysfs_streq(const char *s1, const char *s2);
// Index of the first of n entries equal to s (stops at a NULL entry), or -EINVAL.
int match_string(const char *const *array, size_t n, const char *s);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
#define sysfs_match_string(a, s) ::zavik::__sysfs_match_string(a, ARRAY_SIZE(a), s)

// Prints "detected buffer overflow in %s\n" and stops with a fatal check.
__noreturn void fortify_panic(const char *name);

// kmalloc'ed copies (memory management); NULL when memory runs out.
[[nodiscard]] char *kstrdup(const char *s, gfp_t gfp);
[[nodiscard]] char *kstrndup(const char *s, size_t max, gfp_t gfp);
// The string itself when it lies in read-only kernel data, else a copy;
// release with kfree_const.
[[nodiscard]] const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
// GFP_KERNEL copies of user memory: an error pointer for -ENOMEM, or for
// -EFAULT when the copy faulted (nothing is kept then). The _nul form adds a
// NUL byte behind the len bytes.
[[nodiscard]] void *memdup_user(const void __user *src, size_t len);
[[nodiscard]] void *memdup_user_nul(const void __user *src, size_t len);
// A copy of a user string of at most n bytes with its NUL: -EFAULT when it
// cannot be read, -EINVAL when it is longer.
[[nodiscard]] char *strndup_user(const char __user *s, long n);

}  // namespace zavik

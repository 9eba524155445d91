/*
 * Memory routines for the compression libraries only (never on the kernel's
 * own include path). The kernel library provides them; routing the calls
 * through the builtins lets the compiler inline small fixed-size copies, such
 * as the unaligned word reads of the decoders, instead of calling out.
 */
#ifndef ZAVIK_DEPS_SHIM_STRING_H
#define ZAVIK_DEPS_SHIM_STRING_H

#include <stddef.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#define memcpy(dst, src, n) __builtin_memcpy(dst, src, n)
#define memmove(dst, src, n) __builtin_memmove(dst, src, n)
#define memset(dst, c, n) __builtin_memset(dst, c, n)
#define memcmp(a, b, n) __builtin_memcmp(a, b, n)

#endif

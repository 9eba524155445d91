/*
 * The compression libraries get all their memory through the allocator
 * callbacks their callers pass. There is no default heap behind them: the
 * fallback a library takes when no callback is set finds no memory and reports
 * it as an allocation failure, and freeing something that no callback gave out
 * is a broken invariant.
 */
#ifndef ZAVIK_DEPS_SHIM_STDLIB_H
#define ZAVIK_DEPS_SHIM_STDLIB_H

#include <stddef.h>

static inline void *malloc(size_t size) {
  (void)size;
  return NULL;
}

static inline void *calloc(size_t count, size_t size) {
  (void)count;
  (void)size;
  return NULL;
}

static inline void free(void *ptr) {
  if (ptr)
    __builtin_trap();
}

#endif

// Atomic counters. 32-bit operations are the processor's load-linked /
// store-conditional loops (asm/atomic.h), so they stay correct when an
// interrupt handler changes the same word; the 64-bit ones (lib/atomic64.cpp)
// mask interrupts around the two-word update instead.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct atomic_t {
  volatile int counter;
};

// Two 32-bit words; on the big-endian target the high word comes first.
struct atomic64_t {
  volatile s64 counter;
} __aligned(8);

#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

}  // namespace zavik

#include <asm/atomic.h>

namespace zavik {

__always_inline int atomic_read(const atomic_t *v) { return v->counter; }
__always_inline void atomic_set(atomic_t *v, int i) { v->counter = i; }

__always_inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
__always_inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
__always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
__always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
__always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
__always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
__always_inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
__always_inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

// Stores new only when the value is old; returns the value found.
__always_inline int atomic_cmpxchg(atomic_t *v, int old, int new_value) {
  return static_cast<int>(__cmpxchg_u32(reinterpret_cast<volatile u32 *>(&v->counter),
                                        static_cast<u32>(old), static_cast<u32>(new_value)));
}

// Stores new and returns the previous value.
__always_inline int atomic_xchg(atomic_t *v, int new_value) {
  return static_cast<int>(__xchg_u32(reinterpret_cast<volatile u32 *>(&v->counter),
                                     static_cast<u32>(new_value)));
}

// Adds a unless the value is u; returns the value found.
__always_inline int atomic_fetch_add_unless(atomic_t *v, int a, int u) {
  int c = atomic_read(v);
  for (;;) {
    if (c == u)
      break;
    int old = atomic_cmpxchg(v, c, c + a);
    if (old == c)
      break;
    c = old;
  }
  return c;
}

// Adds a unless the value is u; true when it added.
__always_inline bool atomic_add_unless(atomic_t *v, int a, int u) { return atomic_fetch_add_unless(v, a, u) != u; }
__always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

// Stores value-1 only when that is not negative; returns value-1 either way.
__always_inline int atomic_dec_if_positive(atomic_t *v) {
  int c = atomic_read(v);
  for (;;) {
    int dec = c - 1;
    if (dec < 0)
      return dec;
    int old = atomic_cmpxchg(v, c, dec);
    if (old == c)
      return dec;
    c = old;
  }
}

// Word-sized compare-and-exchange and exchange on any 32-bit type.
template <typename T>
__always_inline T cmpxchg(T *ptr, T old, T new_value) {
  static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit words");
  return __builtin_bit_cast(T, __cmpxchg_u32(reinterpret_cast<volatile u32 *>(ptr),
                                             __builtin_bit_cast(u32, old),
                                             __builtin_bit_cast(u32, new_value)));
}

template <typename T>
__always_inline T xchg(T *ptr, T new_value) {
  static_assert(sizeof(T) == 4, "xchg works on 32-bit words");
  return __builtin_bit_cast(T, __xchg_u32(reinterpret_cast<volatile u32 *>(ptr),
                                          __builtin_bit_cast(u32, new_value)));
}

// 64-bit atomics: each masks interrupts around the update of both words.
s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);
void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
void atomic64_and(s64 a, atomic64_t *v);
void atomic64_or(s64 a, atomic64_t *v);
void atomic64_xor(s64 a, atomic64_t *v);
// The new value.
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
s64 atomic64_and_return(s64 a, atomic64_t *v);
s64 atomic64_or_return(s64 a, atomic64_t *v);
s64 atomic64_xor_return(s64 a, atomic64_t *v);
// The old value.
s64 atomic64_fetch_add(s64 a, atomic64_t *v);
s64 atomic64_fetch_sub(s64 a, atomic64_t *v);
s64 atomic64_fetch_and(s64 a, atomic64_t *v);
s64 atomic64_fetch_or(s64 a, atomic64_t *v);
s64 atomic64_fetch_xor(s64 a, atomic64_t *v);
s64 atomic64_xchg(atomic64_t *v, s64 new_value);
// Stores new only when the value equals old; returns the old value.
s64 atomic64_cmpxchg(atomic64_t *v, s64 old, s64 new_value);
// Adds a unless the value is u; true when it added.
bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u);
// Stores value-1 only when that is not negative; returns value-1 either way.
s64 atomic64_dec_if_positive(atomic64_t *v);

inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_sub_return(1, v) == 0; }
inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }

}  // namespace zavik

// Host half of the 32-bit atomics: the compiler's atomic builtins with the same
// contracts as the target's load-linked / store-conditional loops.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

#define ZAVIK_ATOMIC_OPS(op)                                                               \
  inline int atomic_fetch_##op(int i, atomic_t *v) {                                      \
    return __atomic_fetch_##op(const_cast<int *>(&v->counter), i, __ATOMIC_SEQ_CST);       \
  }                                                                                        \
  inline void atomic_##op(int i, atomic_t *v) { (void)atomic_fetch_##op(i, v); }

ZAVIK_ATOMIC_OPS(add)
ZAVIK_ATOMIC_OPS(sub)
ZAVIK_ATOMIC_OPS(and)
ZAVIK_ATOMIC_OPS(or)
ZAVIK_ATOMIC_OPS(xor)
#undef ZAVIK_ATOMIC_OPS

// Wrapping arithmetic, as the processor's addu/subu.
inline int atomic_add_return(int i, atomic_t *v) {
  return static_cast<int>(static_cast<u32>(atomic_fetch_add(i, v)) + static_cast<u32>(i));
}
inline int atomic_sub_return(int i, atomic_t *v) {
  return static_cast<int>(static_cast<u32>(atomic_fetch_sub(i, v)) - static_cast<u32>(i));
}

inline u32 __cmpxchg_u32(volatile u32 *p, u32 old, u32 new_value) {
  __atomic_compare_exchange_n(const_cast<u32 *>(p), &old, new_value, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return old;
}

// The target's long is one 32-bit word, the host's two: code that swaps a
// long (a destination's metrics word) takes this in place of the 32-bit
// template.
inline unsigned long cmpxchg(unsigned long *ptr, unsigned long old, unsigned long new_value) {
  __atomic_compare_exchange_n(ptr, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

inline u32 __xchg_u32(volatile u32 *p, u32 new_value) {
  return __atomic_exchange_n(const_cast<u32 *>(p), new_value, __ATOMIC_SEQ_CST);
}

}  // namespace zavik

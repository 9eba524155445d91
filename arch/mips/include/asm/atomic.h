// 32-bit atomics as load-linked / store-conditional loops. An exception return
// clears the link bit, so when an interrupt handler runs between ll and sc the
// sc fails and the loop retries with the handler's value. One processor: no
// sync is needed, only the compiler barrier of the "memory" clobber.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

#define ZAVIK_ATOMIC_OPS(op, insn)                                                  \
  __always_inline int atomic_fetch_##op(int i, atomic_t *v) {                      \
    int old, tmp;                                                                   \
    do {                                                                            \
      __asm__ __volatile__("ll %0, %2\n\t" insn " %1, %0, %3\n\tsc %1, %2"         \
                           : "=&r"(old), "=&r"(tmp), "+m"(v->counter)               \
                           : "r"(i)                                                 \
                           : "memory");                                             \
    } while (unlikely(!tmp));                                                       \
    return old;                                                                     \
  }                                                                                 \
  __always_inline void atomic_##op(int i, atomic_t *v) { (void)atomic_fetch_##op(i, v); }

ZAVIK_ATOMIC_OPS(add, "addu")
ZAVIK_ATOMIC_OPS(sub, "subu")
ZAVIK_ATOMIC_OPS(and, "and")
ZAVIK_ATOMIC_OPS(or, "or")
ZAVIK_ATOMIC_OPS(xor, "xor")
#undef ZAVIK_ATOMIC_OPS

// Wrapping arithmetic, as addu/subu do.
__always_inline int atomic_add_return(int i, atomic_t *v) {
  return static_cast<int>(static_cast<u32>(atomic_fetch_add(i, v)) + static_cast<u32>(i));
}
__always_inline int atomic_sub_return(int i, atomic_t *v) {
  return static_cast<int>(static_cast<u32>(atomic_fetch_sub(i, v)) - static_cast<u32>(i));
}

// Stores new_value only when *p is old; returns the value found.
__always_inline u32 __cmpxchg_u32(volatile u32 *p, u32 old, u32 new_value) {
  u32 found, tmp;
  __asm__ __volatile__(
      "1:\tll %0, %2\n\t"
      "bne %0, %3, 2f\n\t"
      "move %1, %4\n\t"
      "sc %1, %2\n\t"
      "beqz %1, 1b\n"
      "2:"
      : "=&r"(found), "=&r"(tmp), "+m"(*p)
      : "r"(old), "r"(new_value)
      : "memory");
  return found;
}

__always_inline u32 __xchg_u32(volatile u32 *p, u32 new_value) {
  u32 old, tmp;
  do {
    __asm__ __volatile__("ll %0, %2\n\tmove %1, %3\n\tsc %1, %2"
                         : "=&r"(old), "=&r"(tmp), "+m"(*p)
                         : "r"(new_value)
                         : "memory");
  } while (unlikely(!tmp));
  return old;
}

}  // namespace zavik

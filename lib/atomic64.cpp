// 64-bit atomics for a processor whose load-linked / store-conditional pair is
// only 32 bits wide: every operation masks interrupts around the two words.
#include <zavik/atomic.h>
#include <zavik/irqflags.h>

namespace zavik {

// Gives 64-bit counters that stay whole when an interrupt handler uses them too. Each operation
// holds its guard for the whole scope, so the load, the test and the store form one step on this
// processor. Sums go through u64, where wrap-around is defined, while a signed overflow would not
// be.
s64 atomic64_read(const atomic64_t *v) {
  irq_save_guard guard;
  return v->counter;
}

void atomic64_set(atomic64_t *v, s64 i) {
  irq_save_guard guard;
  v->counter = i;
}

// Wrapping arithmetic on the two words, as the processor's adds would do.
#define ZAVIK_ATOMIC64_OPS(op, expr)                   \
  s64 atomic64_fetch_##op(s64 a, atomic64_t *v) {      \
    irq_save_guard guard;                              \
    u64 old = static_cast<u64>(v->counter);            \
    u64 b = static_cast<u64>(a);                       \
    v->counter = static_cast<s64>(expr);               \
    return static_cast<s64>(old);                      \
  }                                                    \
  s64 atomic64_##op##_return(s64 a, atomic64_t *v) {   \
    irq_save_guard guard;                              \
    u64 old = static_cast<u64>(v->counter);            \
    u64 b = static_cast<u64>(a);                       \
    v->counter = static_cast<s64>(expr);               \
    return v->counter;                                 \
  }                                                    \
  void atomic64_##op(s64 a, atomic64_t *v) { (void)atomic64_fetch_##op(a, v); }

// The void form reuses the fetch form. With a counter of 5 and a of 3, fetch_add returns 5 and
// add_return returns 8.
ZAVIK_ATOMIC64_OPS(add, old + b)
ZAVIK_ATOMIC64_OPS(sub, old - b)
ZAVIK_ATOMIC64_OPS(and, old & b)
ZAVIK_ATOMIC64_OPS(or, old | b)
ZAVIK_ATOMIC64_OPS(xor, old ^ b)
#undef ZAVIK_ATOMIC64_OPS

s64 atomic64_xchg(atomic64_t *v, s64 new_value) {
  irq_save_guard guard;
  s64 old = v->counter;
  v->counter = new_value;
  return old;
}

// The value found is returned in either case; the swap took place exactly when it equals old.
s64 atomic64_cmpxchg(atomic64_t *v, s64 old, s64 new_value) {
  irq_save_guard guard;
  s64 found = v->counter;
  if (found == old)
    v->counter = new_value;
  return found;
}

bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u) {
  irq_save_guard guard;
  s64 found = v->counter;
  if (found == u)
    return false;
  v->counter = static_cast<s64>(static_cast<u64>(found) + static_cast<u64>(a));
  return true;
}

// Returns the count less one even when nothing is stored: 1 becomes 0, while 0 stays and gives -1.
s64 atomic64_dec_if_positive(atomic64_t *v) {
  irq_save_guard guard;
  s64 dec = static_cast<s64>(static_cast<u64>(v->counter) - 1);
  if (dec >= 0)
    v->counter = dec;
  return dec;
}

}  // namespace zavik

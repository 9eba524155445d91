// Atomic bit operations: on one processor, masking interrupts around the
// read-modify-write makes it atomic.
#include <zavik/bitops.h>
#include <zavik/irqflags.h>

namespace zavik {

namespace {

inline volatile unsigned long *word_of(unsigned long nr, volatile unsigned long *addr) {
  return addr + nr / BITS_PER_LONG;
}

}  // namespace

void __mips_set_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  *a = *a | BIT_MASK(nr);
}

void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  *a = *a & ~BIT_MASK(nr);
}

void __mips_change_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  *a = *a ^ BIT_MASK(nr);
}

int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  unsigned long old = *a;
  *a = old | BIT_MASK(nr);
  return (old & BIT_MASK(nr)) != 0;
}

int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_set_bit(nr, addr);
}

int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  unsigned long old = *a;
  *a = old & ~BIT_MASK(nr);
  return (old & BIT_MASK(nr)) != 0;
}

int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr) {
  irq_save_guard guard;
  volatile unsigned long *a = word_of(nr, addr);
  unsigned long old = *a;
  *a = old ^ BIT_MASK(nr);
  return (old & BIT_MASK(nr)) != 0;
}

}  // namespace zavik

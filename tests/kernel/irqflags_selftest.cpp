// Self-test of the interrupt save and restore pair: the restore gives back the
// interrupt-enable state that was saved whatever the section did with it, and
// leaves every other Status bit as it found it.
#include <zavik/irqflags.h>
#include <zavik/selftest.h>

namespace zavik {
namespace {

void set_ie(bool on) {
  if (on)
    local_irq_enable();
  else
    local_irq_disable();
}

ZAVIK_SELFTEST(irq_save_restore, selftest_stage::interrupts) {
  struct {
    bool before;  // IE when the section starts
    bool inside;  // IE the section leaves behind
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  unsigned long outer;
  local_irq_save(outer);
  int failed = -1;
  for (unsigned i = 0; i < ARRAY_SIZE(cases) && failed < 0; i++) {
    set_ie(cases[i].before);
    unsigned long flags;
    local_irq_save(flags);
    unsigned long others = arch_local_save_flags() & ~ARCH_IRQ_ENABLED;
    set_ie(cases[i].inside);
    local_irq_restore(flags);
    unsigned long after = arch_local_save_flags();
    if (!(after & ARCH_IRQ_ENABLED) != !cases[i].before || (after & ~ARCH_IRQ_ENABLED) != others)
      failed = static_cast<int>(i);
  }
  local_irq_restore(outer);
  SELFTEST_CHECK_EQ(failed, -1);
  SELFTEST_CHECK(irqs_disabled_flags(outer) == irqs_disabled());
  return 0;
}

}  // namespace
}  // namespace zavik

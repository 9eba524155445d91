// Clocks of constant rate and accuracy: oscillators, and PLL outputs that
// are computed once at start-up.
#include <zavik/err.h>
#include <zavik/slab.h>

#include "clk.h"

namespace zavik {

namespace {

// Reports a rate and an accuracy stored at registration, whatever rate or accuracy the parent has.
// The registration variants all funnel into the one that takes an accuracy, which fills a zeroed
// record and hands its embedded clk_hw to the core. The callbacks get that clk_hw back and step
// from it to the enclosing record. The record holds no register and the ops table offers no way to
// change the rate.
clk_fixed_rate *to_clk_fixed_rate(clk_hw *hw) { return container_of(hw, clk_fixed_rate, hw); }

u32 clk_fixed_rate_recalc_rate(clk_hw *hw, u32) { return to_clk_fixed_rate(hw)->fixed_rate; }
u32 clk_fixed_rate_recalc_accuracy(clk_hw *hw, u32) { return to_clk_fixed_rate(hw)->fixed_accuracy; }

}  // namespace

const clk_ops clk_fixed_rate_ops = {
    .recalc_rate = clk_fixed_rate_recalc_rate,
    .recalc_accuracy = clk_fixed_rate_recalc_accuracy,
};

clk_hw *clk_hw_register_fixed_rate_with_accuracy(device *dev, const char *name, const char *parent_name,
                                                 unsigned long flags, unsigned long fixed_rate,
                                                 unsigned long fixed_accuracy) {
  auto *fixed = static_cast<clk_fixed_rate *>(kzalloc(sizeof(clk_fixed_rate), GFP_KERNEL));
  if (!fixed)
    return ERR_PTR<clk_hw>(-ENOMEM);
  // Both values are held in 32 bits, so callers must pass ones that fit u32. They are stored
  // before registration so that the callbacks find them from their first call.
  fixed->fixed_rate = static_cast<u32>(fixed_rate);
  fixed->fixed_accuracy = static_cast<u32>(fixed_accuracy);
  return clk_hw_register_basic1(dev, &fixed->hw, name, &clk_fixed_rate_ops, parent_name, flags);
}

clk_hw *clk_hw_register_fixed_rate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                   unsigned long fixed_rate) {
  return clk_hw_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}

clk *clk_register_fixed_rate_with_accuracy(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, unsigned long fixed_rate,
                                           unsigned long fixed_accuracy) {
  // An error pointer from the registration goes through clk_hw_to_clk as well, so that conversion
  // has to accept both outcomes.
  return clk_hw_to_clk(
      clk_hw_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, fixed_accuracy));
}

clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                             unsigned long fixed_rate) {
  return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}

// With hw first, its address is also the one kzalloc returned; a field placed ahead of it stops
// the build.
static_assert(__builtin_offsetof(clk_fixed_rate, hw) == 0, "the record is freed through its clk_hw");
void clk_unregister_fixed_rate(clk *c) { clk_unregister_basic(c); }
void clk_hw_unregister_fixed_rate(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

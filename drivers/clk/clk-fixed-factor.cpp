// Clocks at a constant fraction of their parent: rate = parent x mult / div.
// With CLK_RATE_FROM_PARENT a rate request asks the parent for the rate
// that would give it.
#include <zavik/err.h>
#include <zavik/math64.h>
#include <zavik/slab.h>

#include "clk.h"

namespace zavik {

namespace {

clk_fixed_factor *to_clk_fixed_factor(clk_hw *hw) { return container_of(hw, clk_fixed_factor, hw); }

u32 clk_factor_recalc_rate(clk_hw *hw, u32 parent_rate) {
  clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  return static_cast<u32>(div_u64(static_cast<u64>(parent_rate) * fix->mult, fix->div));
}

// 32-bit arithmetic, division first, as the field widths of the hardware allow.
long clk_factor_round_rate(clk_hw *hw, u32 rate, u32 *prate) {
  clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  if (clk_hw_get_flags(hw) & CLK_RATE_FROM_PARENT) {
    u32 best_parent = (rate / fix->mult) * fix->div;
    *prate = clk_hw_round_rate(clk_hw_get_parent(hw), best_parent);
  }
  return static_cast<long>((*prate / fix->div) * fix->mult);
}

// The rate follows from the parent's; there is nothing to program.
int clk_factor_set_rate(clk_hw *, u32, u32) { return 0; }

}  // namespace

const clk_ops clk_fixed_factor_ops = {
    .recalc_rate = clk_factor_recalc_rate,
    .round_rate = clk_factor_round_rate,
    .set_rate = clk_factor_set_rate,
};

clk_hw *clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                     unsigned int mult, unsigned int div) {
  auto *fix = static_cast<clk_fixed_factor *>(kzalloc(sizeof(clk_fixed_factor), GFP_KERNEL));
  if (!fix)
    return ERR_PTR<clk_hw>(-ENOMEM);
  fix->mult = mult;
  fix->div = div;
  return clk_hw_register_basic(dev, &fix->hw, name, &clk_fixed_factor_ops, &parent_name, 1, flags);
}

clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name, unsigned long flags,
                               unsigned int mult, unsigned int div) {
  return clk_hw_to_clk(clk_hw_register_fixed_factor(dev, name, parent_name, flags, mult, div));
}

static_assert(__builtin_offsetof(clk_fixed_factor, hw) == 0, "the record is freed through its clk_hw");
void clk_unregister_fixed_factor(clk *c) { clk_unregister_basic(c); }
void clk_hw_unregister_fixed_factor(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

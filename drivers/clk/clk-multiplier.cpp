// Multipliers: rate = parent rate x a register field. Providers fill the
// record themselves and register it with clk_hw_register.
#include <zavik/err.h>

#include "clk-io.h"
#include "clk.h"

namespace zavik {

namespace {

// Multiplies the parent's rate by a factor held in a register field. Rounding searches for a
// factor, and for a parent rate too when the parent may change; setting derives the factor again
// from the two rates it is given and writes it. Recalculation reads the field back. The callbacks
// depend on the provider having filled in the register, shift, width, flags and lock.
clk_multiplier *to_clk_multiplier(clk_hw *hw) { return container_of(hw, clk_multiplier, hw); }

u32 mult_mask(const clk_multiplier *m) { return static_cast<u32>((1ull << m->width) - 1); }

// The best factor for rate; the parent rate too when the parent may change.
// All in 32 bits, as the hardware computes it.
u32 clk_multiplier_bestmult(clk_hw *hw, u32 rate, u32 *best_parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  u32 maxmult = mult_mask(m);
  u32 orig_parent_rate = *best_parent_rate;

  if (!(clk_hw_get_flags(hw) & CLK_RATE_FROM_PARENT)) {
    // Nothing multiplies a parent that is not running.
    if (!orig_parent_rate)
      return 0;
    // Rounds down: 100 MHz from a 24 MHz parent gives 4, hence 96 MHz.
    u32 bestmult = rate / orig_parent_rate;
    // A factor of 0 would mean 0 Hz, so a wish below the parent's rate is raised to 1.
    if (bestmult == 0 && !(m->multiplier_flags & CLK_MULTIPLIER_ZERO_PASSES))
      bestmult = 1;
    return bestmult > maxmult ? maxmult : bestmult;
  }

  u32 bestmult = 0, best_rate = 0xffffffffu;
  for (u32 i = 1; i < maxmult; i++) {
    // An exact hit with the parent as it stands ends the search, sparing the parent a change.
    if (rate == orig_parent_rate * i) {
      *best_parent_rate = orig_parent_rate;
      return i;
    }
    // Asks the parent for the share this factor needs: for 100 MHz and i = 4, 25 MHz.
    u32 parent_rate = clk_hw_round_rate(clk_hw_get_parent(hw), rate / i);
    u32 current = parent_rate * i;
    bool better;
    if (m->multiplier_flags & CLK_MULTIPLIER_NEAREST) {
      auto distance = [](u32 a, u32 b) {
        s32 d = static_cast<s32>(a - b);
        // Negating as unsigned keeps the most negative difference from overflowing.
        return d < 0 ? 0u - static_cast<u32>(d) : static_cast<u32>(d);
      };
      better = distance(rate, current) < distance(rate, best_rate);
    } else {
      // Takes the lowest rate that is not below the wish: of 96, 104 and 120 for a wish of 100,
      // 104 wins.
      better = current >= rate && current < best_rate;
    }
    if (better) {
      bestmult = i;
      best_rate = current;
      *best_parent_rate = parent_rate;
    }
  }
  return bestmult;
}

u32 clk_multiplier_recalc_rate(clk_hw *hw, u32 parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  u32 val = (clk_readl(m->reg) >> m->shift) & mult_mask(m);
  if (!val && (m->multiplier_flags & CLK_MULTIPLIER_ZERO_PASSES))
    val = 1;
  return parent_rate * val;
}

long clk_multiplier_round_rate(clk_hw *hw, u32 rate, u32 *parent_rate) {
  u32 factor = clk_multiplier_bestmult(hw, rate, parent_rate);
  return static_cast<long>(*parent_rate * factor);
}

int clk_multiplier_set_rate(clk_hw *hw, u32 rate, u32 parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  if (!parent_rate)
    return -EINVAL;
  // Adding half the parent rate rounds to the nearest factor: 110 MHz from 24 MHz gives 5 with the
  // flag and 4 without.
  u32 factor = (m->multiplier_flags & CLK_MULTIPLIER_NEAREST) ? (rate + parent_rate / 2) / parent_rate
                                                               : rate / parent_rate;
  // Held from the read to the write, so that a change to neighbouring bits made under the same
  // lock is not lost.
  clk_reg_guard guard(m->lock);
  u32 val = clk_readl(m->reg) & ~(mult_mask(m) << m->shift);
  val |= factor << m->shift;
  clk_writel(val, m->reg);
  return 0;
}

}  // namespace

const clk_ops clk_multiplier_ops = {
    .recalc_rate = clk_multiplier_recalc_rate,
    .round_rate = clk_multiplier_round_rate,
    .set_rate = clk_multiplier_set_rate,
};

}  // namespace zavik

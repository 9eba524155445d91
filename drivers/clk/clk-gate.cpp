// Gates: one bit of a memory-mapped register switches the clock on or off.
#include <zavik/bitops.h>
#include <zavik/err.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "clk-io.h"
#include "clk.h"

namespace zavik {

namespace {

// Switches a clock through one register bit, in either polarity and with either of two write
// styles. Enabling and disabling share one routine that turns the request and the polarity flag
// into a bit value, then writes it; the status callback applies the same polarity in reverse.
// Registration only fills the record and leaves the bit as it is.
clk_gate *to_clk_gate(clk_hw *hw) { return container_of(hw, clk_gate, hw); }

void clk_gate_endisable(clk_hw *hw, bool enable) {
  clk_gate *gate = to_clk_gate(hw);
  // Works as an exclusive or: with CLK_GATE_BIT_DISABLES, disabling sets the bit and enabling
  // clears it. The double negation reduces the flag to a bool so that it compares properly with
  // enable.
  bool set = enable != !!(gate->gate_flags & CLK_GATE_BIT_DISABLES);
  u32 bit = 1u << gate->bit_idx;
  clk_reg_guard guard(gate->lock);
  u32 reg;
  if (gate->gate_flags & CLK_GATE_WRITE_MASK_HIGH) {
    // The upper half names the bit to change and the lower half carries its value, so no read is
    // needed. For bit 3, setting writes 0x00080008 and clearing 0x00080000.
    reg = bit << 16;
    if (set)
      reg |= bit;
  } else {
    // The other bits must be written back unchanged, so the guard has to span both the read and
    // the write.
    reg = clk_readl(gate->reg);
    reg = set ? reg | bit : reg & ~bit;
  }
  clk_writel(reg, gate->reg);
}

int clk_gate_enable(clk_hw *hw) {
  clk_gate_endisable(hw, true);
  return 0;
}

void clk_gate_disable(clk_hw *hw) { clk_gate_endisable(hw, false); }

int clk_gate_is_enabled(clk_hw *hw) {
  clk_gate *gate = to_clk_gate(hw);
  u32 reg = clk_readl(gate->reg);
  // Flipping the bit makes 1 mean running for both polarities.
  if (gate->gate_flags & CLK_GATE_BIT_DISABLES)
    reg ^= 1u << gate->bit_idx;
  return (reg >> gate->bit_idx) & 1;
}

}  // namespace

const clk_ops clk_gate_ops = {
    .enable = clk_gate_enable,
    .disable = clk_gate_disable,
    .is_enabled = clk_gate_is_enabled,
};

clk_hw *clk_hw_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                             void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock) {
  // Bit 15 has its mask at bit 31, the last one available; for bit 16 the mask would be shifted
  // out of the word altogether. Checked before the allocation, so there is nothing to undo.
  if ((clk_gate_flags & CLK_GATE_WRITE_MASK_HIGH) && bit_idx > 15) {
    pr_err("gate bit exceeds LOWORD field\n");
    return ERR_PTR<clk_hw>(-EINVAL);
  }
  auto *gate = static_cast<clk_gate *>(kzalloc(sizeof(clk_gate), GFP_KERNEL));
  if (!gate)
    return ERR_PTR<clk_hw>(-ENOMEM);
  gate->reg = reg;
  gate->bit_idx = bit_idx;
  gate->gate_flags = clk_gate_flags;
  gate->lock = lock;
  return clk_hw_register_basic1(dev, &gate->hw, name, &clk_gate_ops, parent_name, flags);
}

clk *clk_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock) {
  return clk_hw_to_clk(clk_hw_register_gate(dev, name, parent_name, flags, reg, bit_idx, clk_gate_flags, lock));
}

static_assert(__builtin_offsetof(clk_gate, hw) == 0, "the record is freed through its clk_hw");
void clk_unregister_gate(clk *c) { clk_unregister_basic(c); }
void clk_hw_unregister_gate(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

// Multiplexers: a register field selects one of several parents. The field
// holds the parent index, the index plus one, a one-hot bit, or a table's
// value per index.
#include <zavik/bitops.h>
#include <zavik/err.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "clk-io.h"
#include "clk.h"

namespace zavik {

namespace {

// Drives a clock whose parent is picked by a bit field in one register. The operations turn the
// field into a parent index and back, through the table if there is one and otherwise by the mux
// flags. The registration functions all end in clk_hw_register_mux_table, which allocates the
// clk_mux, picks the operation table and hands the record to clk_hw_register_basic. From then on
// the core calls the operations with the embedded clk_hw, and to_clk_mux leads from it back to the
// record.
clk_mux *to_clk_mux(clk_hw *hw) { return container_of(hw, clk_mux, hw); }

u8 clk_mux_get_parent(clk_hw *hw) {
  clk_mux *mux = to_clk_mux(hw);
  unsigned int num_parents = clk_hw_get_num_parents(hw);
  u32 val = (clk_readl(mux->reg) >> mux->shift) & mux->mask;
  // The table maps index to field value, so reading searches it for the value, and the first match
  // wins. With a table of 0, 2, 5 a field of 5 gives index 2, while 3 gives CLK_MUX_NO_PARENT.
  if (mux->table) {
    for (unsigned int i = 0; i < num_parents; i++)
      if (mux->table[i] == val)
        return static_cast<u8>(i);
    return CLK_MUX_NO_PARENT;
  }
  // A one-hot field of binary 100 becomes 2. Zero is kept away from __ffs, which has no defined
  // result for it, and reads as index 0.
  if (val && (mux->mux_flags & CLK_MUX_ONE_HOT))
    val = static_cast<u32>(__ffs(val));
  if (val && (mux->mux_flags & CLK_MUX_VALUE_PLUS_ONE))
    val--;
  return val >= num_parents ? CLK_MUX_NO_PARENT : static_cast<u8>(val);
}

int clk_mux_set_parent(clk_hw *hw, u8 index) {
  clk_mux *mux = to_clk_mux(hw);
  // The field value is computed in 8 bits.
  u8 value;
  if (mux->table) {
    value = static_cast<u8>(mux->table[index]);
  } else {
    value = index;
    if (mux->mux_flags & CLK_MUX_ONE_HOT)
      value = static_cast<u8>(1u << index);
    if (mux->mux_flags & CLK_MUX_VALUE_PLUS_ONE)
      value++;
  }
  clk_reg_guard guard(mux->lock);
  u32 reg;
  // With CLK_MUX_WRITE_MASK_HIGH the upper half names the bits being written, so no read is
  // needed: mask 0x3, shift 4 and value 2 give 0x00300020. Otherwise the other bits are read and
  // kept, and the guard must span both the read and the write.
  if (mux->mux_flags & CLK_MUX_WRITE_MASK_HIGH)
    reg = mux->mask << (mux->shift + 16);
  else
    reg = clk_readl(mux->reg) & ~(mux->mask << mux->shift);
  reg |= static_cast<u32>(value) << mux->shift;
  clk_writel(reg, mux->reg);
  return 0;
}

int clk_mux_determine_rate(clk_hw *hw, clk_rate_query *req) {
  return clk_mux_determine_rate_flags(hw, req, to_clk_mux(hw)->mux_flags);
}

}  // namespace

const clk_ops clk_mux_ops = {
    .determine_rate = clk_mux_determine_rate,
    .set_parent = clk_mux_set_parent,
    .get_parent = clk_mux_get_parent,
};

const clk_ops clk_mux_ro_ops = {
    .get_parent = clk_mux_get_parent,
};

clk_hw *clk_hw_register_mux_table(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                                  unsigned long flags, void __iomem *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                                  const u32 *table, spinlock_t *lock) {
  // The field must fit in the lower 16 bits, because the upper 16 carry the mask. Mask 0x3 is 2
  // wide, so shift 14 passes and shift 15 fails with 17.
  if (clk_mux_flags & CLK_MUX_WRITE_MASK_HIGH) {
    int width = fls(mask) - ffs(static_cast<int>(mask)) + 1;
    if (width + shift > 16) {
      pr_err("mux value exceeds LOWORD field\n");
      return ERR_PTR<clk_hw>(-EINVAL);
    }
  }
  auto *mux = static_cast<clk_mux *>(kzalloc(sizeof(clk_mux), GFP_KERNEL));
  if (!mux) {
    pr_err("%s: could not allocate mux clk\n", __func__);
    return ERR_PTR<clk_hw>(-ENOMEM);
  }
  mux->reg = reg;
  mux->shift = shift;
  mux->mask = mask;
  mux->mux_flags = clk_mux_flags;
  mux->lock = lock;
  // Only the pointer is stored, so the table must live as long as the clock.
  mux->table = table;
  const clk_ops *ops = (clk_mux_flags & CLK_MUX_FIXED) ? &clk_mux_ro_ops : &clk_mux_ops;
  // On failure clk_hw_register_basic frees the record, so nothing is freed here.
  return clk_hw_register_basic(dev, &mux->hw, name, ops, parent_names, num_parents, flags);
}

clk_hw *clk_hw_register_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                            unsigned long flags, void __iomem *reg, u8 shift, u8 width, u8 clk_mux_flags,
                            spinlock_t *lock) {
  // The 64-bit one makes a width of 32 work: the result is 0xffffffff.
  u32 mask = static_cast<u32>((1ull << width) - 1);
  return clk_hw_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift, mask, clk_mux_flags,
                                   nullptr, lock);
}

clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                            unsigned long flags, void __iomem *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                            const u32 *table, spinlock_t *lock) {
  return clk_hw_to_clk(clk_hw_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift, mask,
                                                 clk_mux_flags, table, lock));
}

clk *clk_register_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                      unsigned long flags, void __iomem *reg, u8 shift, u8 width, u8 clk_mux_flags,
                      spinlock_t *lock) {
  return clk_hw_to_clk(
      clk_hw_register_mux(dev, name, parent_names, num_parents, flags, reg, shift, width, clk_mux_flags, lock));
}

static_assert(__builtin_offsetof(clk_mux, hw) == 0, "the record is freed through its clk_hw");
void clk_unregister_mux(clk *c) { clk_unregister_basic(c); }
void clk_hw_unregister_mux(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

// Fractional dividers: rate = parent rate x m / n, with m and n in two
// fields of one register.
#include <zavik/bitops.h>
#include <zavik/err.h>
#include <zavik/math64.h>
#include <zavik/rational.h>
#include <zavik/slab.h>

#include "clk-io.h"
#include "clk.h"

namespace zavik {

namespace {

// Scales the parent's rate by a fraction kept in two fields of one register. Rounding picks a
// fraction and reports the rate it gives without touching the register; setting works the fraction
// out again and stores both fields in one write; recalculation reads them back. Registration
// derives the field masks from shifts and widths, and the callbacks rely on these agreeing.
// Register accesses run under a scoped guard on the record's lock.
clk_fractional_divider *to_clk_fd(clk_hw *hw) { return container_of(hw, clk_fractional_divider, hw); }

// The shift is done in 64 bits so that a width of 32 gives 0xffffffff; a width of 4 gives 15.
u32 field_max(u8 width) { return static_cast<u32>((1ull << width) - 1); }

u32 clk_fd_recalc_rate(clk_hw *hw, u32 parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  clk_reg_guard guard(fd->lock);
  u32 val = clk_readl(fd->reg);
  u32 m = (val & fd->mmask) >> fd->mshift;
  u32 n = (val & fd->nmask) >> fd->nshift;
  // A zero in either field counts as no scaling, which also keeps n = 0 out of the division below.
  if (!m || !n)
    return parent_rate;
  // The product needs 64 bits: 24 MHz x 1000 is already past 32 bits, though dividing by n = 2000
  // brings it back to 12 MHz.
  return static_cast<u32>(div_u64(static_cast<u64>(parent_rate) * m, n));
}

// m / n nearest rate / parent rate within the field widths; a wish far below
// the parent is scaled up first so that n can still express it.
void clk_fd_general_approximation(clk_hw *hw, u32 rate, u32 *parent_rate, unsigned long *m, unsigned long *n) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  // Divides by rate, so the caller must have ruled out 0. With a 100 MHz parent, a 1 kHz wish and
  // a 16-bit n, the ratio is 100000, fls(99999) is 17, and rate doubles to 2 kHz; the ratio of
  // 50000 then fits in n.
  int scale = fls(*parent_rate / rate - 1);
  if (scale > fd->nwidth)
    rate <<= scale - fd->nwidth;
  rational_best_approximation(rate, *parent_rate, field_max(fd->mwidth), field_max(fd->nwidth), m, n);
}

long clk_fd_round_rate(clk_hw *hw, u32 rate, u32 *parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  // A fixed parent is taken as the ceiling of this clock, so a wish at or above it gets the
  // parent's own rate.
  if (!rate || (!(clk_hw_get_flags(hw) & CLK_RATE_FROM_PARENT) && rate >= *parent_rate))
    return static_cast<long>(*parent_rate);
  unsigned long m, n;
  // Registration leaves this hook null in the zeroed record, which selects the general method. A
  // hook must write both m and n, and may change *parent_rate, which the result below is computed
  // from.
  if (fd->approximation)
    fd->approximation(hw, rate, parent_rate, &m, &n);
  else
    clk_fd_general_approximation(hw, rate, parent_rate, &m, &n);
  // A parent at 0 Hz has no fraction.
  if (!n)
    return static_cast<long>(*parent_rate);
  return static_cast<long>(div_u64(static_cast<u64>(*parent_rate) * m, static_cast<u32>(n)));
}

int clk_fd_set_rate(clk_hw *hw, u32 rate, u32 parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  unsigned long m, n;
  // Worked out before the lock is taken, so only the register update runs under it. For 75 MHz
  // from 100 MHz this gives 3 / 4. The field maxima keep m and n from spilling into neighbouring
  // bits when shifted.
  rational_best_approximation(rate, parent_rate, field_max(fd->mwidth), field_max(fd->nwidth), &m, &n);
  clk_reg_guard guard(fd->lock);
  // Only the two fields are cleared; the register's other bits are written back as read.
  u32 val = clk_readl(fd->reg) & ~(fd->mmask | fd->nmask);
  val |= (static_cast<u32>(m) << fd->mshift) | (static_cast<u32>(n) << fd->nshift);
  clk_writel(val, fd->reg);
  return 0;
}

}  // namespace

const clk_ops clk_fractional_divider_ops = {
    .recalc_rate = clk_fd_recalc_rate,
    .round_rate = clk_fd_round_rate,
    .set_rate = clk_fd_set_rate,
};

clk_hw *clk_hw_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, void __iomem *reg, u8 mshift, u8 mwidth,
                                           u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock_t *lock) {
  auto *fd = static_cast<clk_fractional_divider *>(kzalloc(sizeof(clk_fractional_divider), GFP_KERNEL));
  if (!fd)
    return ERR_PTR<clk_hw>(-ENOMEM);
  fd->reg = reg;
  fd->mshift = mshift;
  fd->mwidth = mwidth;
  fd->mmask = field_max(mwidth) << mshift;
  fd->nshift = nshift;
  fd->nwidth = nwidth;
  fd->nmask = field_max(nwidth) << nshift;
  fd->fd_flags = clk_divider_flags;
  fd->lock = lock;
  return clk_hw_register_basic1(dev, &fd->hw, name, &clk_fractional_divider_ops,
                                  parent_name, flags);
}

clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                     void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift, u8 nwidth,
                                     u8 clk_divider_flags, spinlock_t *lock) {
  return clk_hw_to_clk(clk_hw_register_fractional_divider(dev, name, parent_name, flags, reg, mshift, mwidth,
                                                          nshift, nwidth, clk_divider_flags, lock));
}

static_assert(__builtin_offsetof(clk_fractional_divider, hw) == 0, "the record is freed through its clk_hw");
void clk_hw_unregister_fractional_divider(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

// Divider clocks: a register field selects an integer divisor of the one
// parent's rate. The field encodes the divisor as value plus one, the value
// itself, a power of two, a table entry, or with zero meaning the largest
// divisor; rounding goes up (never faster than asked) or to the nearest
// rate, and with CLK_RATE_FROM_PARENT searches parent rates as well.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "clk-io.h"
#include "clk.h"

namespace zavik {

namespace {

// What a table lookup that finds no divisor at or above the wish gives.
constexpr u32 NO_TABLE_DIV = 0x7fffffff;

clk_divider *to_clk_divider(clk_hw *hw) { return container_of(hw, clk_divider, hw); }

// The 64-bit shift keeps a width of 32 defined, giving 0xffffffff; a width of 3 gives 7.
u32 div_mask(unsigned long width) { return static_cast<u32>((1ull << width) - 1); }

// Divides in 64 bits, because a + d - 1 can exceed 32 bits.
u32 div_round_up(u32 a, u32 d) { return static_cast<u32>(DIV_ROUND_UP_ULL(a, d)); }

bool is_power_of_2(u64 n) { return n && !(n & (n - 1)); }

// Taking fls64 of n - 1 leaves exact powers unchanged: 4 gives 1 << 2 = 4, while 5 gives 1 << 3 =
// 8.
u64 roundup_pow_of_two(u64 n) { return n <= 1 ? 1 : 1ull << fls64(n - 1); }

// 5 gives 4. Zero stays zero, which div_round_closest uses to tell that there is no divisor below.
u32 rounddown_pow_of_two(u32 n) { return n ? 1u << (fls(n) - 1) : 0; }

// A zero divisor ends the table. Entries whose value does not fit the field are skipped, since the
// register could not hold them.
u32 table_maxdiv(const clk_divider_table_entry *table, u8 width) {
  u32 maxdiv = 0, mask = div_mask(width);
  for (const clk_divider_table_entry *t = table; t->divisor; t++)
    if (t->divisor > maxdiv && t->value <= mask)
      maxdiv = t->divisor;
  return maxdiv;
}

u32 table_mindiv(const clk_divider_table_entry *table) {
  u32 mindiv = 0xffffffffu;
  for (const clk_divider_table_entry *t = table; t->divisor; t++)
    if (t->divisor < mindiv)
      mindiv = t->divisor;
  return mindiv;
}

// For a width of 3 the limits are 7 when the value is the divisor, 1 << 7 = 128 for powers of two,
// and 8 for the plain and zero-is-max encodings. The power-of-two case needs a width of at most 5,
// or the shift leaves 32 bits.
u32 get_maxdiv(const clk_divider_table_entry *table, u8 width, unsigned long flags) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR)
    return div_mask(width);
  if (flags & CLK_DIVIDER_LOG2)
    return 1u << div_mask(width);
  if (table)
    return table_maxdiv(table, width);
  return div_mask(width) + 1;
}

// Decodes a field value. The result can be 0, from a zero value that is itself the divisor or from
// a value the table lacks, so callers must test before dividing. With zero-is-max and a width of
// 3, value 0 means 8.
u32 get_div(const clk_divider_table_entry *table, unsigned int val, unsigned long flags, unsigned long width) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR)
    return val;
  if (flags & CLK_DIVIDER_LOG2)
    return 1u << val;
  if (flags & CLK_DIVIDER_ZERO_IS_MAX)
    return val ? val : div_mask(width) + 1;
  if (table) {
    for (const clk_divider_table_entry *t = table; t->divisor; t++)
      if (t->value == val)
        return t->divisor;
    return 0;
  }
  return val + 1;
}

// The inverse of get_div, testing the flags in the same order; the two must change together. A
// divisor missing from the table gives 0, which looks like a real value, so divider_get_val calls
// is_valid_div first.
u32 get_val(const clk_divider_table_entry *table, u32 div, unsigned long flags, u8 width) {
  if (flags & CLK_DIVIDER_VALUE_IS_DIVISOR)
    return div;
  if (flags & CLK_DIVIDER_LOG2)
    return static_cast<u32>(__ffs(div));
  if (flags & CLK_DIVIDER_ZERO_IS_MAX)
    return div == div_mask(width) + 1 ? 0 : div;
  if (table) {
    for (const clk_divider_table_entry *t = table; t->divisor; t++)
      if (t->divisor == div)
        return t->value;
    return 0;
  }
  return div - 1;
}

// Only the power-of-two and table encodings have gaps. Other divisors pass even when too large for
// the field; divider_get_val clamps those.
bool is_valid_div(const clk_divider_table_entry *table, u32 div, unsigned long flags) {
  if (flags & CLK_DIVIDER_LOG2)
    return is_power_of_2(div);
  if (table) {
    for (const clk_divider_table_entry *t = table; t->divisor; t++)
      if (t->divisor == div)
        return true;
    return false;
  }
  return true;
}

// The table divisor equal to div, else the smallest above it.
u32 round_up_table(const clk_divider_table_entry *table, u64 div) {
  u32 up = NO_TABLE_DIV;
  for (const clk_divider_table_entry *t = table; t->divisor; t++) {
    if (t->divisor == div)
      return t->divisor;
    if (t->divisor > div && t->divisor < up)
      up = t->divisor;
  }
  return up;
}

// The table divisor equal to div, else the largest below it, else the smallest.
u32 round_down_table(const clk_divider_table_entry *table, u32 div) {
  u32 down = table_mindiv(table);
  for (const clk_divider_table_entry *t = table; t->divisor; t++) {
    if (t->divisor == div)
      return t->divisor;
    if (t->divisor < div && div - t->divisor < div - down)
      down = t->divisor;
  }
  return down;
}

// With a parent at 100 and a wish of 15, the division gives 7, and powers of two raise it to 8,
// for a rate of 13. A result beyond the table is NO_TABLE_DIV, which clk_divider_bestdiv cuts to
// the largest divisor.
u32 div_round_up_encoded(const clk_divider_table_entry *table, u32 parent_rate, u32 rate, unsigned long flags) {
  u64 div = DIV_ROUND_UP_ULL(parent_rate, rate);
  if (flags & CLK_DIVIDER_LOG2)
    div = roundup_pow_of_two(div);
  if (table)
    div = round_up_table(table, div);
  return static_cast<u32>(div);
}

// Compares the nearest usable divisors on both sides of the wish. With a parent at 100 and a wish
// of 30 these are 4 and 3, giving 25 and 34; 34 is closer, so 3 wins. An equal distance goes to
// the larger divisor, the slower rate.
u32 div_round_closest(const clk_divider_table_entry *table, u32 parent_rate, u32 rate, unsigned long flags) {
  u32 up = div_round_up(parent_rate, rate);
  u32 down = parent_rate / rate;
  if (flags & CLK_DIVIDER_LOG2) {
    up = static_cast<u32>(roundup_pow_of_two(up));
    down = rounddown_pow_of_two(down);
  } else if (table) {
    up = round_up_table(table, up);
    down = round_down_table(table, down);
  }
  // A wish above the parent rate leaves no divisor below: divide by up.
  if (!down)
    return up;
  u32 up_rate = div_round_up(parent_rate, up);
  u32 down_rate = div_round_up(parent_rate, down);
  return rate - up_rate <= down_rate - rate ? up : down;
}

u32 div_round(const clk_divider_table_entry *table, u32 parent_rate, u32 rate, unsigned long flags) {
  if (flags & CLK_DIVIDER_NEAREST)
    return div_round_closest(table, parent_rate, rate, flags);
  return div_round_up_encoded(table, parent_rate, rate, flags);
}

// With a wish of 30 and a best of 25 so far, a candidate of 34 wins in nearest mode (distance 4
// against 5) but is refused otherwise for being too fast. Both comparisons are strict, so the
// earlier candidate keeps a tie.
bool is_best_div(u32 rate, u32 now, u32 best, unsigned long flags) {
  if (flags & CLK_DIVIDER_NEAREST) {
    auto distance = [](u32 a, u32 b) {
      s32 d = static_cast<s32>(a - b);
      return d < 0 ? 0u - static_cast<u32>(d) : static_cast<u32>(d);
    };
    return distance(rate, now) < distance(rate, best);
  }
  return now <= rate && now > best;
}

// The next candidate divisor after div, in 64 bits so the search cannot wrap.
u64 next_div(const clk_divider_table_entry *table, u64 div, unsigned long flags) {
  // Stepping first makes the "at or above" lookups return a strictly later divisor: after 4,
  // powers of two go through 5 to 8. Past the end of a table the result is NO_TABLE_DIV, which
  // exceeds the caller's limit and ends its loop.
  div++;
  if (flags & CLK_DIVIDER_LOG2)
    return roundup_pow_of_two(div);
  if (table)
    return round_up_table(table, div);
  return div;
}

// Chooses the divisor and, when the parent's rate may change, also stores the parent rate that
// goes with it in best_parent_rate. Otherwise that rate is only read.
u32 clk_divider_bestdiv(clk_hw *hw, clk_hw *parent, u32 rate, u32 *best_parent_rate,
                        const clk_divider_table_entry *table, u8 width, unsigned long flags) {
  // The rate is a divisor below; a wish of 0 becomes 1, the slowest rate that can be asked for.
  if (!rate)
    rate = 1;
  u32 maxdiv = get_maxdiv(table, width, flags);

  if (!(clk_hw_get_flags(hw) & CLK_RATE_FROM_PARENT)) {
    u32 bestdiv = div_round(table, *best_parent_rate, rate, flags);
    // A parent rate of 0 can round to divisor 0, so the result is kept within 1 to maxdiv.
    if (!bestdiv)
      bestdiv = 1;
    return bestdiv > maxdiv ? maxdiv : bestdiv;
  }

  // Keep rate x divisor within 32 bits.
  maxdiv = min(0xffffffffu / rate, maxdiv);
  // Saved because the loop overwrites best_parent_rate with each better candidate, while the
  // shortcut has to compare with the parent's present rate.
  u32 parent_rate_saved = *best_parent_rate, best = 0, bestdiv = 0;
  // Divisors go up from the smallest, so among equal results the smallest divisor is kept. For a
  // wish of 25 under a parent now at 100, the search stops at 4, as 25 x 4 is 100.
  for (u64 i = next_div(table, 0, flags); i <= maxdiv; i = next_div(table, i, flags)) {
    u32 div = static_cast<u32>(i);
    if (rate * div == parent_rate_saved) {
      // The parent already runs at the ideal rate: no need to ask it.
      *best_parent_rate = parent_rate_saved;
      return div;
    }
    u32 parent_rate = clk_hw_round_rate(parent, rate * div);
    u32 now = div_round_up(parent_rate, div);
    if (is_best_div(rate, now, best, flags)) {
      bestdiv = div;
      best = now;
      *best_parent_rate = parent_rate;
    }
  }
  // No candidate qualified, so the slowest setting is taken: the largest divisor with the lowest
  // rate the parent offers. The limit is computed again because maxdiv was narrowed above.
  if (!bestdiv) {
    bestdiv = get_maxdiv(table, width, flags);
    *best_parent_rate = clk_hw_round_rate(parent, 1);
  }
  return bestdiv;
}

u32 clk_divider_recalc_rate(clk_hw *hw, u32 parent_rate) {
  clk_divider *divider = to_clk_divider(hw);
  unsigned int val = (clk_readl(divider->reg) >> divider->shift) & div_mask(divider->width);
  return divider_recalc_rate(hw, parent_rate, val, divider->table, divider->divider_flags, divider->width);
}

long clk_divider_round_rate(clk_hw *hw, u32 rate, u32 *prate) {
  clk_divider *divider = to_clk_divider(hw);
  // A fixed divider keeps the divisor its register holds, so the wished rate is ignored and the
  // parent is not asked for another.
  if (divider->divider_flags & CLK_DIVIDER_FIXED) {
    unsigned int val = (clk_readl(divider->reg) >> divider->shift) & div_mask(divider->width);
    u32 div = get_div(divider->table, val, divider->divider_flags, divider->width);
    // A zero divisor runs at the parent's rate, as the rate computation says.
    return div ? static_cast<long>(div_round_up(*prate, div)) : static_cast<long>(*prate);
  }
  return divider_round_rate_parent(hw, clk_hw_get_parent(hw), rate, prate, divider->table, divider->width,
                                   divider->divider_flags);
}

int clk_divider_set_rate(clk_hw *hw, u32 rate, u32 parent_rate) {
  clk_divider *divider = to_clk_divider(hw);
  // Worked out before the lock is taken, so a rate that cannot be encoded leaves the register
  // untouched.
  int value = divider_get_val(rate, parent_rate, divider->table, divider->width, divider->divider_flags);
  if (value < 0)
    return value;
  u32 mask = div_mask(divider->width);
  // Covers the read and the write together, so that other users of this lock cannot change
  // neighbouring fields in between.
  clk_reg_guard guard(divider->lock);
  u32 val;
  // Here the upper 16 bits name the low bits to be written, so no read is needed. For shift 4,
  // width 3 and value 5 the word is 0x700000 | 0x50 = 0x700050.
  if (divider->divider_flags & CLK_DIVIDER_WRITE_MASK_HIGH)
    val = mask << (divider->shift + 16);
  else
    val = clk_readl(divider->reg) & ~(mask << divider->shift);
  val |= static_cast<u32>(value) << divider->shift;
  clk_writel(val, divider->reg);
  return 0;
}

clk_hw *register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                         void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                         const clk_divider_table_entry *table, spinlock_t *lock) {
  // The field has to stay in the low half, as the upper half carries its mask: shift 12 with width
  // 5 reaches 17 bits and is refused.
  if ((clk_divider_flags & CLK_DIVIDER_WRITE_MASK_HIGH) && width + shift > 16) {
    pr_warn("divider value exceeds LOWORD field\n");
    return ERR_PTR<clk_hw>(-EINVAL);
  }
  auto *div = static_cast<clk_divider *>(kzalloc(sizeof(clk_divider), GFP_KERNEL));
  if (!div)
    return ERR_PTR<clk_hw>(-ENOMEM);
  div->reg = reg;
  div->shift = shift;
  div->width = width;
  div->divider_flags = clk_divider_flags;
  div->lock = lock;
  // Only the pointer is kept, so the table must outlive the clock.
  div->table = table;
  const clk_ops *ops = (clk_divider_flags & CLK_DIVIDER_FIXED) ? &clk_divider_ro_ops : &clk_divider_ops;
  return clk_hw_register_basic1(dev, &div->hw, name, ops, parent_name, flags);
}

}  // namespace

const clk_ops clk_divider_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
    .set_rate = clk_divider_set_rate,
};

// Without a set_rate entry the register is never written through these operations.
const clk_ops clk_divider_ro_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
};

// Takes a value already shifted and masked out of the register. A zero divisor passes the parent's
// rate through, with a warning unless the flags allow it. Rates round up: 100 divided by 3 is
// reported as 34.
u32 divider_recalc_rate(clk_hw *hw, u32 parent_rate, unsigned int val, const clk_divider_table_entry *table,
                        unsigned long flags, unsigned long width) {
  u32 div = get_div(table, val, flags, width);
  if (!div) {
    WARN(!(flags & CLK_DIVIDER_ALLOW_ZERO), "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n",
         clk_hw_get_name(hw));
    return parent_rate;
  }
  return div_round_up(parent_rate, div);
}

long divider_round_rate_parent(clk_hw *hw, clk_hw *parent, u32 rate, u32 *prate,
                               const clk_divider_table_entry *table, u8 width, unsigned long flags) {
  // Has to come first, since it may replace *prate, and the division below needs the parent rate
  // that belongs to div.
  u32 div = clk_divider_bestdiv(hw, parent, rate, prate, table, width, flags);
  return static_cast<long>(div_round_up(*prate, div));
}

int divider_get_val(u32 rate, u32 parent_rate, const clk_divider_table_entry *table, u8 width,
                    unsigned long flags) {
  // No divisor gives 0 Hz.
  if (!rate)
    return -EINVAL;
  // Rounding up matches the rounded-up rates reported elsewhere: divisor 3 of 100 reads as 34, and
  // 100 / 34 rounded up is 3 again, where rounding down would give 2.
  u32 div = div_round_up(parent_rate, rate);
  if (!is_valid_div(table, div, flags))
    return -EINVAL;
  // A divisor too large for the field is clamped, not refused: with width 3 and the plain
  // encoding, 20 becomes value 19, then 7, which divides by 8.
  return static_cast<int>(min(get_val(table, div, flags, width), div_mask(width)));
}

clk_hw *clk_hw_register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags, spinlock_t *lock) {
  return register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr, lock);
}

clk_hw *clk_hw_register_divider_table(device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                      u8 clk_divider_flags, const clk_divider_table_entry *table,
                                      spinlock_t *lock) {
  return register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table, lock);
}

clk *clk_register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                          void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags, spinlock_t *lock) {
  return clk_hw_to_clk(
      register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr, lock));
}

clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                const clk_divider_table_entry *table, spinlock_t *lock) {
  return clk_hw_to_clk(
      register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table, lock));
}

// With hw first, its address is also that of the kzalloc block, as freeing through it requires.
// Moving the field would break both unregister calls below.
static_assert(__builtin_offsetof(clk_divider, hw) == 0, "the record is freed through its clk_hw");
void clk_unregister_divider(clk *c) { clk_unregister_basic(c); }
void clk_hw_unregister_divider(clk_hw *hw) { clk_hw_unregister_basic(hw); }

}  // namespace zavik

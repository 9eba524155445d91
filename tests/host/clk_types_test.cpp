// The basic clock types on registers that are plain words of host memory:
// dividers with every encoding and rounding mode, multiplexers, multipliers,
// fractional dividers, gates and fixed factors.
#include <gtest/gtest.h>

#include <string.h>

#include <host/clk.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/clk-provider.h>
#include <zavik/err.h>
#include <zavik/errno.h>

namespace zavik {
namespace {

// Products with this constant are computed in u32, so they must stay below about 4294 MHz. The
// largest one used here, 3000 * MHZ, still fits.
constexpr u32 MHZ = 1000000;

// Pairs of field value and divisor, closed by the entry whose divisor is 0. Field 0 has no entry,
// which the zero-divisor test relies on.
const clk_divider_table_entry pow_table[] = {{1, 2}, {2, 4}, {3, 8}, {0, 0}};

// Gives each test a 100 MHz root clock named "osc" and one zeroed register word. Clocks find their
// parent by name, so "osc" has to exist before a test registers anything below it.
class ClkTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clk_reset();
    // The warning count and the printk text are host globals. Tests compare them with exact
    // values, so nothing may carry over from the test before.
    host::reset_warnings();
    host::reset_printk();
    ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "osc", nullptr, 0, 100 * MHZ)));
  }
  // Some tests end with clocks still registered, so the clock state is reset here too.
  void TearDown() override { host::clk_reset(); }

  // Registers "div" below "osc" with its field at bit 0, so the raw field value is the whole
  // register. The field is stored first, so the clock already sees it while being registered.
  // Callers unregister the result before the next call, because the name and the register word are
  // reused.
  clk_hw *divider(u8 width, u8 flags, const clk_divider_table_entry *table = nullptr, u32 field = 0,
                  unsigned long clk_flags = 0) {
    reg = field;
    clk_hw *hw = clk_hw_register_divider_table(nullptr, "div", "osc", clk_flags, &reg, 0, width, flags, table,
                                               nullptr);
    // The ASSERT macros return without a value and can't be used in a function that returns one,
    // hence EXPECT.
    EXPECT_FALSE(IS_ERR(hw));
    return hw;
  }

  u32 reg = 0;
};

// ---- Dividers -------------------------------------------------------------------

struct divider_rate_case {
  const char *what;
  u8 width, flags;
  const clk_divider_table_entry *table;
  u32 field;
  u32 rate;  // from a 100 MHz parent
};

// Reads back the rate decoded from a preset field. A plain field holds divisor - 1, so 3 gives 100
// / 4 = 25 MHz; with log2, 3 means 2^3 = 8 and 12.5 MHz; with zero-is-max, a 3-bit 0 means 8.
// Inexact rates round up: 100 MHz / 3 is 33333334.
TEST_F(ClkTypesTest, DividerRateOfEachEncoding) {
  const divider_rate_case cases[] = {
      {"plain field 0", 2, 0, nullptr, 0, 100 * MHZ},
      {"plain field 3", 2, 0, nullptr, 3, 25 * MHZ},
      {"value is divisor", 3, CLK_DIVIDER_VALUE_IS_DIVISOR, nullptr, 3, 33333334},
      {"log2", 2, CLK_DIVIDER_LOG2, nullptr, 3, 12500000},
      {"zero is max", 3, CLK_DIVIDER_ZERO_IS_MAX, nullptr, 0, 12500000},
      {"zero is max, field 5", 3, CLK_DIVIDER_ZERO_IS_MAX, nullptr, 5, 20 * MHZ},
      {"table", 2, 0, pow_table, 2, 25 * MHZ},
  };
  for (const divider_rate_case &c : cases) {
    clk_hw *hw = divider(c.width, c.flags, c.table, c.field);
    EXPECT_EQ(clk_hw_get_rate(hw), c.rate) << c.what;
    clk_hw_unregister_divider(hw);
  }
  // None of the encodings above may warn, including field 0 where it has a meaning of its own.
  EXPECT_EQ(host::warnings.count, 0);
}

// Field 0 is missing from pow_table and so decodes to divisor 0. The rate then falls back to the
// parent's 100 MHz, with one warning unless the flag permits it.
TEST_F(ClkTypesTest, DividerZeroDivisorReportsTheParentRate) {
  clk_hw *hw = divider(2, 0, pow_table, 0);
  EXPECT_EQ(clk_hw_get_rate(hw), 100 * MHZ);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "div: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n");
  clk_hw_unregister_divider(hw);

  // Without this reset the count would still be 1 from the first half.
  host::reset_warnings();
  hw = divider(2, CLK_DIVIDER_ALLOW_ZERO, pow_table, 0);
  EXPECT_EQ(clk_hw_get_rate(hw), 100 * MHZ);
  EXPECT_EQ(host::warnings.count, 0);
}

struct divider_round_case {
  const char *what;
  u8 width, flags;
  const clk_divider_table_entry *table;
  u32 wish, rate;
};

// The default picks the fastest rate not above the wish: 100 / 30 = 3.33 goes up to divisor 4.
// Nearest compares distances: for 30 MHz, 33.3 is closer than 25. At 22.5 MHz both 25 and 20 are
// 2.5 away, and the slower one wins. For log2 at 40 MHz, 50 is 10 away and 25 is 15 away. A
// table's smallest divisor caps the result, so pow_table never exceeds 50 MHz.
TEST_F(ClkTypesTest, DividerRounding) {
  const divider_round_case cases[] = {
      {"up: divisor 4", 2, 0, nullptr, 30 * MHZ, 25 * MHZ},
      {"nearest: divisor 3", 2, CLK_DIVIDER_NEAREST, nullptr, 30 * MHZ, 33333334},
      {"nearest: a tie takes the larger divisor", 3, CLK_DIVIDER_NEAREST, nullptr, 22500000, 20 * MHZ},
      {"up, above the parent", 2, 0, nullptr, 150 * MHZ, 100 * MHZ},
      {"nearest, above the parent", 2, CLK_DIVIDER_NEAREST, nullptr, 150 * MHZ, 100 * MHZ},
      {"up, below the slowest: largest divisor", 2, 0, nullptr, MHZ, 25 * MHZ},
      {"a wish of 0 counts as 1 Hz", 2, 0, nullptr, 0, 25 * MHZ},
      {"log2 up: 3 becomes 4", 3, CLK_DIVIDER_LOG2, nullptr, 34 * MHZ, 25 * MHZ},
      {"log2 nearest: 2 beats 4", 3, CLK_DIVIDER_LOG2 | CLK_DIVIDER_NEAREST, nullptr, 40 * MHZ, 50 * MHZ},
      {"table up: 3 becomes 4", 2, 0, pow_table, 34 * MHZ, 25 * MHZ},
      {"table nearest: 4 beats 8", 2, CLK_DIVIDER_NEAREST, pow_table, 20 * MHZ, 25 * MHZ},
      {"table nearest, above the parent", 2, CLK_DIVIDER_NEAREST, pow_table, 150 * MHZ, 50 * MHZ},
  };
  for (const divider_round_case &c : cases) {
    clk_hw *hw = divider(c.width, c.flags, c.table);
    // clk_round_rate returns a signed long so that it can carry a negative errno, hence the cast.
    EXPECT_EQ(clk_round_rate(hw->clk, c.wish), static_cast<long>(c.rate)) << c.what;
    clk_hw_unregister_divider(hw);
  }
}

// Calls the encoder directly with rate, parent rate, table, width and flags. 34 MHz needs divisor
// 3 after rounding up, which neither log2 nor pow_table can express, so the result is an error;
// the encoder does not move on to 4 as clk_round_rate does.
TEST_F(ClkTypesTest, DividerFieldValues) {
  EXPECT_EQ(divider_get_val(34 * MHZ, 100 * MHZ, nullptr, 2, CLK_DIVIDER_LOG2), -EINVAL);
  EXPECT_EQ(divider_get_val(25 * MHZ, 100 * MHZ, nullptr, 2, CLK_DIVIDER_LOG2), 2);
  EXPECT_EQ(divider_get_val(12500000, 100 * MHZ, nullptr, 3, CLK_DIVIDER_ZERO_IS_MAX), 0);
  // Divisor 5 does not fit in two bits, so the field is held at its maximum, 3.
  EXPECT_EQ(divider_get_val(20 * MHZ, 100 * MHZ, nullptr, 2, CLK_DIVIDER_VALUE_IS_DIVISOR), 3);
  EXPECT_EQ(divider_get_val(34 * MHZ, 100 * MHZ, pow_table, 2, 0), -EINVAL);
  EXPECT_EQ(divider_get_val(12500000, 100 * MHZ, pow_table, 2, 0), 3);
  // A rate of 0 is refused here, whereas clk_round_rate treats it as 1 Hz.
  EXPECT_EQ(divider_get_val(0, 100 * MHZ, nullptr, 2, 0), -EINVAL);
}

TEST_F(ClkTypesTest, DividerProgramsItsField) {
  // The upper half is preset to show that bits outside the field survive the update.
  u32 word = 0xffff0000;
  clk_hw *hw = clk_hw_register_divider(nullptr, "div", "osc", 0, &word, 4, 3, 0, nullptr);
  ASSERT_EQ(clk_set_rate(hw->clk, 20 * MHZ), 0);
  // 100 / 20 = 5, stored as 4 at bit 4.
  EXPECT_EQ(word, 0xffff0000 | (4u << 4));
  EXPECT_EQ(clk_get_rate(hw->clk), 20 * MHZ);
  clk_hw_unregister_divider(hw);

  // With write-enable bits the field is written without reading the register.
  word = 0x5555;
  hw = clk_hw_register_divider(nullptr, "div", "osc", 0, &word, 4, 3, CLK_DIVIDER_WRITE_MASK_HIGH, nullptr);
  ASSERT_EQ(clk_set_rate(hw->clk, 50 * MHZ), 0);
  // Bits 20 to 22 enable the three field bits 4 to 6. Divisor 2 is stored as 1, and nothing of the
  // old 0x5555 remains.
  EXPECT_EQ(word, (7u << 20) | (1u << 4));
  clk_hw_unregister_divider(hw);

  // The enable bits occupy the upper 16 bits, so the field must end within the lower 16. Here 14 +
  // 3 = 17, and registration fails.
  EXPECT_EQ(PTR_ERR(clk_hw_register_divider(nullptr, "div", "osc", 0, &word, 14, 3, CLK_DIVIDER_WRITE_MASK_HIGH,
                                            nullptr)),
            -EINVAL);
  EXPECT_NE(strstr(host::printk_messages.text, "divider value exceeds LOWORD field\n"), nullptr);

  // A read-only divider rounds every wish to its current rate and never writes.
  word = 1;
  hw = clk_hw_register_divider(nullptr, "div", "osc", 0, &word, 0, 2, CLK_DIVIDER_FIXED, nullptr);
  EXPECT_EQ(clk_round_rate(hw->clk, 10 * MHZ), 50 * MHZ);
  // Success is expected although the rate stays at 50 MHz.
  EXPECT_EQ(clk_set_rate(hw->clk, 25 * MHZ), 0);
  EXPECT_EQ(clk_get_rate(hw->clk), 50 * MHZ);
  EXPECT_EQ(word, 1u);
}

TEST_F(ClkTypesTest, DividerAsksItsParentForABetterRate) {
  // pre (4-bit plain divider of 100 MHz) -> div (2-bit, may change pre).
  u32 pre_reg = 0;
  clk_hw *pre = clk_hw_register_divider(nullptr, "pre", "osc", 0, &pre_reg, 0, 4, 0, nullptr);
  clk_hw *hw = clk_hw_register_divider(nullptr, "div", "pre", CLK_RATE_FROM_PARENT, &reg, 0, 2, 0, nullptr);
  // Alone, div could give 25 MHz at best; with pre dividing by 13 the pair
  // reaches 7.69 MHz, the fastest rate not above 8 MHz.
  ASSERT_EQ(clk_set_rate(hw->clk, 8 * MHZ), 0);
  // 100 MHz / 13 = 7692307.7, rounded up. The next combined divisor below, 12, would give 8.33 MHz
  // and overshoot the wish.
  EXPECT_EQ(clk_get_rate(hw->clk), 7692308u);
  EXPECT_EQ(pre_reg, 12u);
  EXPECT_EQ(reg, 0u);
}

// ---- Multiplexers ------------------------------------------------------------------

struct mux_case {
  const char *what;
  u8 flags;
  const u32 *table;
  u32 field;
  int parent;  // -1: none
};

// Decodes a preset field into a parent index. One-hot 4 has bit 2 set and selects index 2;
// plus-one maps 1 to index 0, and 0 also yields index 0. A value beyond the parents or absent from
// the table gives no parent.
TEST_F(ClkTypesTest, MuxReadsItsParent) {
  static const u32 table[] = {3, 5};
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "p1", nullptr, 0, 1)));
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "p2", nullptr, 0, 2)));
  const char *parents[] = {"osc", "p1", "p2"};
  const mux_case cases[] = {
      {"plain 1", 0, nullptr, 1, 1},
      {"plain 3: none", 0, nullptr, 3, -1},
      {"one hot 0b100", CLK_MUX_ONE_HOT, nullptr, 4, 2},
      {"plus one 1", CLK_MUX_VALUE_PLUS_ONE, nullptr, 1, 0},
      {"plus one 0", CLK_MUX_VALUE_PLUS_ONE, nullptr, 0, 0},
      {"table 5", 0, table, 5, 1},
      {"table 4: none", 0, table, 4, -1},
  };
  for (const mux_case &c : cases) {
    reg = c.field;
    // The table has two entries, so only the first two parents are offered with it.
    u8 n = c.table ? 2 : 3;
    // The 7 is a mask of three bits, not a width; clk_hw_register_mux takes the width 3 instead.
    clk_hw *hw = clk_hw_register_mux_table(nullptr, "mux", parents, n, 0, &reg, 0, 7, c.flags, c.table, nullptr);
    ASSERT_FALSE(IS_ERR(hw)) << c.what;
    clk_hw *parent = clk_hw_get_parent(hw);
    if (c.parent < 0)
      EXPECT_EQ(parent, nullptr) << c.what;
    else
      EXPECT_STREQ(parent ? clk_hw_get_name(parent) : "(none)", parents[c.parent]) << c.what;
    clk_hw_unregister_mux(hw);
  }
}

// Each new parent is encoded at bit 8: index 2 becomes 4 in one-hot, index 0 becomes 1 with
// plus-one and 3 through the table. The 0xf0 outside the field must survive, except with
// write-enable bits, where the whole word is replaced.
TEST_F(ClkTypesTest, MuxWritesItsField) {
  static const u32 table[] = {3, 5};
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "p1", nullptr, 0, 1)));
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "p2", nullptr, 0, 2)));
  const char *parents[] = {"osc", "p1", "p2"};
  struct {
    u8 flags;
    const u32 *table;
    u32 initial;  // field value before the change (another parent)
    const char *to;
    u32 written;
  } cases[] = {
      {CLK_MUX_ONE_HOT, nullptr, 1, "p2", 0xf0 | (4u << 8)},
      {CLK_MUX_VALUE_PLUS_ONE, nullptr, 2, "osc", 0xf0 | (1u << 8)},
      {0, table, 5, "osc", 0xf0 | (3u << 8)},
      {CLK_MUX_WRITE_MASK_HIGH, nullptr, 1, "p2", (7u << 24) | (2u << 8)},
  };
  for (const auto &c : cases) {
    reg = 0xf0 | (c.initial << 8);
    clk_hw *hw = clk_hw_register_mux_table(nullptr, "mux", parents, c.table ? 2 : 3, 0, &reg, 8, 7, c.flags,
                                           c.table, nullptr);
    ASSERT_FALSE(IS_ERR(hw));
    // The starting field must select a different parent, otherwise the change would prove nothing.
    ASSERT_NE(clk_get_parent(hw->clk), __clk_lookup(c.to));
    ASSERT_EQ(clk_set_parent(hw->clk, __clk_lookup(c.to)), 0);
    EXPECT_EQ(reg, c.written) << c.to;
    EXPECT_EQ(clk_get_parent(hw->clk), __clk_lookup(c.to));
    clk_hw_unregister_mux(hw);
  }
  EXPECT_EQ(PTR_ERR(clk_hw_register_mux(nullptr, "mux", parents, 3, 0, &reg, 14, 3, CLK_MUX_WRITE_MASK_HIGH,
                                        nullptr)),
            -EINVAL);
  EXPECT_NE(strstr(host::printk_messages.text, "mux value exceeds LOWORD field\n"), nullptr);
}

// ---- Multipliers and fractional dividers --------------------------------------------------------

TEST_F(ClkTypesTest, MultiplierRatesAndRounding) {
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "ten", nullptr, 0, 10 * MHZ)));
  clk_multiplier m = {};
  m.reg = &reg;
  m.shift = 4;
  m.width = 3;
  const char *parent = "ten";
  const clk_init_record init = {.name = "mult", .ops = &clk_multiplier_ops, .parent_names = &parent,
                                .num_parents = 1, .flags = 0};
  m.hw.init = &init;
  ASSERT_EQ(clk_hw_register(nullptr, &m.hw), 0);

  EXPECT_EQ(clk_get_rate(m.hw.clk), 0u);  // field 0
  EXPECT_EQ(clk_round_rate(m.hw.clk, 35 * MHZ), 30 * MHZ);
  EXPECT_EQ(clk_round_rate(m.hw.clk, 100 * MHZ), 70 * MHZ);
  EXPECT_EQ(clk_round_rate(m.hw.clk, MHZ), 10 * MHZ);
  ASSERT_EQ(clk_set_rate(m.hw.clk, 50 * MHZ), 0);
  EXPECT_EQ(reg, 5u << 4);
  EXPECT_EQ(clk_get_rate(m.hw.clk), 50 * MHZ);

  // With zero passing, field 0 is the parent's rate.
  clk_multiplier z = m;
  z.multiplier_flags = CLK_MULTIPLIER_ZERO_PASSES;
  u32 zero = 0;
  z.reg = &zero;
  const clk_init_record zinit = {.name = "mult0", .ops = &clk_multiplier_ops, .parent_names = &parent,
                                 .num_parents = 1, .flags = 0};
  z.hw.init = &zinit;
  ASSERT_EQ(clk_hw_register(nullptr, &z.hw), 0);
  EXPECT_EQ(clk_get_rate(z.hw.clk), 10 * MHZ);
  clk_hw_unregister(&z.hw);
  clk_hw_unregister(&m.hw);
}

// The rate is parent x m / n. Zero fields pass the parent's rate through, and a wish above the
// parent is capped to it.
TEST_F(ClkTypesTest, FractionalDivider) {
  // m in bits 8..15, n in bits 0..7.
  clk_hw *hw = clk_hw_register_fractional_divider(nullptr, "frac", "osc", 0, &reg, 8, 8, 0, 8, 0, nullptr);
  ASSERT_FALSE(IS_ERR(hw));
  EXPECT_EQ(clk_get_rate(hw->clk), 100 * MHZ);  // fields 0
  EXPECT_EQ(clk_round_rate(hw->clk, 100 * MHZ), 100 * MHZ);
  EXPECT_EQ(clk_round_rate(hw->clk, 250 * MHZ), 100 * MHZ);
  EXPECT_EQ(clk_round_rate(hw->clk, 33 * MHZ), 33 * MHZ);
  // 100 MHz x 3 / 7 = 42.857 MHz: no m/n within 8 bits gets closer.
  EXPECT_EQ(clk_round_rate(hw->clk, 42857143), 42857142);
  ASSERT_EQ(clk_set_rate(hw->clk, 33 * MHZ), 0);
  EXPECT_EQ(reg, (33u << 8) | 100u);
  EXPECT_EQ(clk_get_rate(hw->clk), 33 * MHZ);
}

// ---- Gates and fixed factors -----------------------------------------------------------------------

TEST_F(ClkTypesTest, GateBitSenseAndWriteMask) {
  reg = 0xff;
  clk_hw *hw = clk_hw_register_gate(nullptr, "gate", "osc", 0, &reg, 3, CLK_GATE_BIT_DISABLES, nullptr);
  ASSERT_EQ(clk_prepare(hw->clk), 0);
  ASSERT_EQ(clk_enable(hw->clk), 0);
  EXPECT_EQ(reg, 0xf7u);
  EXPECT_TRUE(clk_hw_is_enabled(hw));
  clk_disable(hw->clk);
  EXPECT_EQ(reg, 0xffu);
  EXPECT_FALSE(clk_hw_is_enabled(hw));
  clk_unprepare(hw->clk);
  clk_hw_unregister_gate(hw);

  reg = 0xffff;
  hw = clk_hw_register_gate(nullptr, "gate", "osc", 0, &reg, 3, CLK_GATE_WRITE_MASK_HIGH, nullptr);
  ASSERT_EQ(clk_prepare(hw->clk), 0);
  ASSERT_EQ(clk_enable(hw->clk), 0);
  // Bit 19 is the write enable for bit 3. The other preset bits vanish because the word is written
  // whole; disabling leaves just the enable bit.
  EXPECT_EQ(reg, (1u << 19) | (1u << 3));
  clk_disable(hw->clk);
  EXPECT_EQ(reg, 1u << 19);
  clk_unprepare(hw->clk);
  clk_hw_unregister_gate(hw);

  EXPECT_EQ(PTR_ERR(clk_hw_register_gate(nullptr, "gate", "osc", 0, &reg, 16, CLK_GATE_WRITE_MASK_HIGH, nullptr)),
            -EINVAL);
  EXPECT_NE(strstr(host::printk_messages.text, "gate bit exceeds LOWORD field\n"), nullptr);
}

// The rate is parent x mult / div. For "b", 3000 MHz x 2 is 6000000000, so the product needs 64
// bits before the division by 4.
TEST_F(ClkTypesTest, FixedFactorArithmetic) {
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "xtal", nullptr, 0, 40 * MHZ)));
  ASSERT_FALSE(IS_ERR(clk_hw_register_fixed_rate(nullptr, "pll", nullptr, 0, 3000 * MHZ)));
  clk_hw *a = clk_hw_register_fixed_factor(nullptr, "a", "xtal", 0, 3, 2);
  clk_hw *b = clk_hw_register_fixed_factor(nullptr, "b", "pll", 0, 2, 4);  // product above 32 bits
  clk_hw *c = clk_hw_register_fixed_factor(nullptr, "c", "xtal", 0, 1, 2);
  EXPECT_EQ(clk_get_rate(a->clk), 60 * MHZ);
  EXPECT_EQ(clk_get_rate(b->clk), 1500 * MHZ);
  // The factor can't adapt and may not change its parent, so any wish yields 40 / 2 = 20 MHz.
  EXPECT_EQ(clk_round_rate(c->clk, 15 * MHZ), 20 * MHZ);
  // The clock was registered with flags 0, so the type adds this flag itself.
  EXPECT_TRUE(__clk_get_flags(a->clk) & CLK_BASIC_TYPE);
}

}  // namespace
}  // namespace zavik

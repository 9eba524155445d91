// The clock framework's tree, counts, rate changes, notifiers, parents,
// lookup, bulk and managed operations, on real basic clock types whose
// registers are plain words of host memory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/clk.h>
#include <host/io.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/clk-provider.h>
#include <zavik/clkdev.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/notifier.h>
#include <zavik/slab.h>

#include "../../drivers/clk/clk.h"
#include "../../init/internal.h"

namespace zavik {
namespace {

// Rates are u32 in Hz, so products such as 200 * MHZ stay well below the 32-bit limit of about
// 4294 MHz.
constexpr u32 MHZ = 1000000;

// Searches the whole captured kernel log for the text as a substring, so a match may come from
// anything logged since the last host::reset_printk(). Tests that need silence reset the log first
// and look at the message count instead.
bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

// Runs one of the seq_file show functions against a list set (all clocks or orphans) and returns
// its output. The buffer is static and therefore cleared before each run; the returned string is a
// copy, so a later report cannot change an earlier result.
std::string report(int (*show)(seq_file *, hlist_head *const *), hlist_head *const *lists) {
  static host::seq_buffer buf;
  buf = {};
  show(host::seq_open(&buf), lists);
  return buf.buf;
}

// Gives each test an empty clock tree and checks afterwards that the framework gave its memory
// back. Clocks made with the register helpers may be left for clk_reset(), but a clock whose
// clk_hw lives on the test's stack has to be unregistered before the test returns, as the
// framework would otherwise hold a pointer to a dead object.
class ClkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clk_reset();
    host::reset_warnings();
    host::reset_printk();
    // The baseline is taken after the reset, so that whatever an earlier test left in the tree is
    // not counted as this test's memory.
    live_ = host::kmalloc_live();
  }
  void TearDown() override {
    // The reset has to come before the comparison: clocks still registered at the end of a test
    // are not leaks until the reset has had its chance to free them.
    host::clk_reset();
    EXPECT_EQ(host::kmalloc_live(), live_) << "framework memory left behind";
  }

  // Registers a parentless clock. It uses EXPECT because gtest's ASSERT macros need a function
  // returning void; on failure the error pointer still goes back to the caller.
  static clk_hw *fixed(const char *name, u32 rate) {
    clk_hw *hw = clk_hw_register_fixed_rate(nullptr, name, nullptr, 0, rate);
    EXPECT_FALSE(IS_ERR(hw)) << name;
    return hw;
  }
  // The output rate is parent rate * mult / div. The parent is given by name and need not exist
  // yet, which is what the orphan test relies on.
  static clk_hw *factor(const char *name, const char *parent, unsigned int mult, unsigned int div,
                        unsigned long flags = 0) {
    clk_hw *hw = clk_hw_register_fixed_factor(nullptr, name, parent, flags, mult, div);
    EXPECT_FALSE(IS_ERR(hw)) << name;
    return hw;
  }
  static u32 rate_of(const char *name) { return static_cast<u32>(clk_get_rate(__clk_lookup(name))); }

  long live_ = 0;
};

// ---- Registration and the tree ------------------------------------------------------

TEST_F(ClkTest, RootsOrphansAndAdoption) {
  fixed("osc", 40 * MHZ);
  EXPECT_EQ(rate_of("osc"), 40 * MHZ);
  EXPECT_EQ(clk_get_accuracy(__clk_lookup("osc")), 0u);

  // The parent is not registered yet: an orphan at 0 Hz.
  clk_hw *pll = factor("pll", "xtal", 3, 2);
  EXPECT_EQ(clk_hw_get_rate(pll), 0u);
  EXPECT_EQ(clk_get_rate(pll->clk), 0u);
  EXPECT_EQ(report(clk_dump_show, orphan_list),
            "{\"pll\": { \"enable_count\": 0,\"prepare_count\": 0,\"rate\": 0,\"accuracy\": 0,\"phase\": 0}}\n");

  // Registering the missing parent adopts the waiting orphan at once and recomputes its rate: 40
  // MHz * 3 / 2 = 60 MHz. The orphan list is empty again afterwards.
  fixed("xtal", 40 * MHZ);
  EXPECT_EQ(clk_get_rate(pll->clk), 60 * MHZ);
  EXPECT_EQ(report(clk_dump_show, orphan_list), "{}\n");
  EXPECT_EQ(clk_get_parent(pll->clk), __clk_lookup("xtal"));
  EXPECT_EQ(clk_get_parent(__clk_lookup("xtal")), nullptr);
  EXPECT_TRUE(clk_has_parent(pll->clk, nullptr));
  // A null handle on either side counts as a match, whereas "osc" is refused although it is
  // registered, because pll does not list it as a parent.
  EXPECT_TRUE(clk_has_parent(nullptr, pll->clk));
  EXPECT_TRUE(clk_has_parent(pll->clk, __clk_lookup("xtal")));
  EXPECT_FALSE(clk_has_parent(pll->clk, __clk_lookup("osc")));
}

TEST_F(ClkTest, PrintsClockNames) {
  clk_hw *osc = fixed("osc", 40 * MHZ);
  char buf[32];
  // The letter n after %pC is swallowed as part of the specifier and changes nothing. A field
  // width applies to the name: 8 columns give five spaces before "osc".
  snprintf(buf, sizeof(buf), "[%pC] [%pCn] [%8pC]", osc->clk, osc->clk, osc->clk);
  EXPECT_STREQ(buf, "[osc] [osc] [     osc]");
}

TEST_F(ClkTest, DuplicateNameIsRefusedSilently) {
  fixed("osc", 40 * MHZ);
  // Clears the log after the first registration, so the count below covers the refused one alone.
  host::reset_printk();
  clk_hw *again = clk_hw_register_fixed_rate(nullptr, "osc", nullptr, 0, 25 * MHZ);
  EXPECT_EQ(PTR_ERR(again), -EEXIST);
  EXPECT_EQ(host::printk_messages.count, 0);
  EXPECT_EQ(rate_of("osc"), 40 * MHZ);
}

u32 recalc_same(clk_hw *, u32 parent_rate) { return parent_rate; }
int set_rate_nothing(clk_hw *, u32, u32) { return 0; }

TEST_F(ClkTest, InconsistentOperationTableIsRefused) {
  // Offers set_rate without round_rate or determine_rate, so the framework would have no way to
  // tell which rate a request ends in. Registration checks the table and refuses it before the
  // clock becomes visible to lookups.
  static const clk_ops no_rounding = {.recalc_rate = recalc_same, .set_rate = set_rate_nothing};
  const clk_init_record init = {.name = "bad", .ops = &no_rounding, .parent_names = nullptr, .num_parents = 0,
                                .flags = 0};
  clk_hw hw = {.core = nullptr, .clk = nullptr, .init = &init};
  EXPECT_EQ(clk_hw_register(nullptr, &hw), -EINVAL);
  EXPECT_TRUE(printed("__clk_core_init: bad must implement .round_rate or .determine_rate in addition to "
                      ".recalc_rate\n"));
  EXPECT_EQ(__clk_lookup("bad"), nullptr);
}

TEST_F(ClkTest, FailedAllocationsLeaveNothingBehind) {
  const char *parents[] = {"a", "b"};
  u32 reg = 0;
  // Lets the first, then the second, then each later allocation of a mux registration fail. Once n
  // exceeds the number of allocations the registration makes, it succeeds and the mux is simply
  // removed again, so the bound of 10 need not match the exact number.
  for (int n = 1; n <= 10; n++) {
    host::kmalloc_fail_nth(n);
    clk_hw *hw = clk_hw_register_mux(nullptr, "mux", parents, 2, 0, &reg, 0, 1, 0, nullptr);
    // Switches the injected failure off right away; otherwise a pending one could hit an
    // allocation outside the registration under test.
    host::kmalloc_fail_nth(0);
    if (!IS_ERR(hw)) {
      clk_hw_unregister_mux(hw);
      continue;
    }
    EXPECT_EQ(PTR_ERR(hw), -ENOMEM) << n;
    EXPECT_EQ(__clk_lookup("mux"), nullptr) << n;
    // A failed registration has to free what it allocated before the failing step, so the live
    // count is back at the fixture's baseline after each failing round.
    EXPECT_EQ(host::kmalloc_live(), live_) << n;
  }
}

// ---- Prepare and enable -------------------------------------------------------------------

struct counting_clk {
  // Must stay the first member: to_counting() casts the clk_hw pointer the framework passes to the
  // callbacks straight to the enclosing counting_clk.
  clk_hw hw;
  int prepare_result;
  int enable_result;
  // Counts of callback calls, not of successes: a prepare or enable that returns an error is
  // counted too.
  int prepares, unprepares, enables, disables;
  bool hw_on;  // what is_enabled reports
  std::vector<std::string> *log;
};

// Valid only for clocks registered through register_counting(); any other clk_hw is not embedded
// in a counting_clk.
counting_clk *to_counting(clk_hw *hw) { return reinterpret_cast<counting_clk *>(hw); }

int count_prepare(clk_hw *hw) {
  auto *c = to_counting(hw);
  c->prepares++;
  return c->prepare_result;
}
void count_unprepare(clk_hw *hw) { to_counting(hw)->unprepares++; }
int count_enable(clk_hw *hw) {
  auto *c = to_counting(hw);
  c->enables++;
  // Logs before the result is returned, so a failing enable also appears in the log. The bulk test
  // depends on this to see "enable c" without a matching disable.
  if (c->log)
    c->log->push_back(std::string("enable ") + clk_hw_get_name(hw));
  return c->enable_result;
}
void count_disable(clk_hw *hw) {
  auto *c = to_counting(hw);
  c->disables++;
  // Makes is_enabled report the clock as off from now on. count_enable() does not set the flag in
  // return; tests set hw_on by hand to stand for hardware that is already running.
  c->hw_on = false;
  if (c->log)
    c->log->push_back(std::string("disable ") + clk_hw_get_name(hw));
}
int count_is_enabled(clk_hw *hw) { return to_counting(hw)->hw_on; }

// Has no is_enabled, so the framework can judge the state of such a clock only by its own enable
// count.
const clk_ops counting_ops = {
    .prepare = count_prepare,
    .unprepare = count_unprepare,
    .enable = count_enable,
    .disable = count_disable,
};
const clk_ops counting_state_ops = {
    .prepare = count_prepare,
    .unprepare = count_unprepare,
    .enable = count_enable,
    .disable = count_disable,
    .is_enabled = count_is_enabled,
};

// A test-owned clock with counting operations; parent may be NULL.
int register_counting(counting_clk *c, const char *name, const char *parent, const clk_ops *ops = &counting_ops,
                      u32 flags = 0) {
  // The parent array and the init record are locals, so registration has to copy what it wants to
  // keep. After this function returns, hw.init must not be followed any more.
  const char *parents[] = {parent};
  const clk_init_record init = {.name = name, .ops = ops, .parent_names = parent ? parents : nullptr,
                                .num_parents = static_cast<u8>(parent ? 1 : 0), .flags = flags};
  c->hw.init = &init;
  return clk_hw_register(nullptr, &c->hw);
}

TEST_F(ClkTest, PrepareAndEnableCountTowardTheRoot) {
  counting_clk parent = {}, child = {};
  ASSERT_EQ(register_counting(&parent, "parent", nullptr), 0);
  ASSERT_EQ(register_counting(&child, "child", "parent"), 0);

  // Enabling an unprepared clock warns and fails with ESHUTDOWN (143).
  EXPECT_EQ(clk_enable(child.hw.clk), -143);
  // The refusal comes from the prepare count being 0; the clock's own enable callback is not
  // reached.
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(child.enables, 0);

  // The parent's failure leaves the child's count alone.
  parent.prepare_result = -EIO;
  EXPECT_EQ(clk_prepare(child.hw.clk), -EIO);
  // The parent is prepared first, so its -EIO ends the call before the child's callback runs or
  // its count moves.
  EXPECT_EQ(child.hw.core->prepare_count, 0u);
  EXPECT_EQ(child.prepares, 0);

  parent.prepare_result = 0;
  ASSERT_EQ(clk_prepare(child.hw.clk), 0);
  ASSERT_EQ(clk_enable(child.hw.clk), 0);
  // One prepare and one enable on the child each hold the parent once, so the parent runs as long
  // as the child does. The disable and unprepare below release it the same way.
  EXPECT_EQ(parent.hw.core->prepare_count, 1u);
  EXPECT_EQ(parent.hw.core->enable_count, 1u);
  EXPECT_EQ(parent.enables, 1);
  EXPECT_TRUE(__clk_is_enabled(child.hw.clk));

  clk_disable(child.hw.clk);
  clk_unprepare(child.hw.clk);
  EXPECT_EQ(parent.disables, 1);
  EXPECT_EQ(parent.unprepares, 1);

  // Unbalanced: warns, stays at 0, calls nothing.
  host::reset_warnings();
  clk_disable(child.hw.clk);
  clk_unprepare(child.hw.clk);
  // One warning for the disable and one for the unprepare. The counts are unsigned, so going below
  // 0 would wrap to a huge value and make the clock look used.
  EXPECT_EQ(host::warnings.count, 2);
  EXPECT_EQ(child.hw.core->enable_count, 0u);
  EXPECT_EQ(child.disables, 1);

  // A handle the platform does not have: success without effect.
  EXPECT_EQ(clk_prepare(nullptr), 0);
  EXPECT_EQ(clk_enable(nullptr), 0);
  EXPECT_EQ(clk_get_rate(nullptr), 0u);

  clk_hw_unregister(&child.hw);
  clk_hw_unregister(&parent.hw);
}

TEST_F(ClkTest, CriticalClockIsOnFromRegistrationAndStaysOn) {
  counting_clk c = {};
  ASSERT_EQ(register_counting(&c, "crit", nullptr, &counting_ops, CLK_CRITICAL), 0);
  // Nobody has called prepare or enable here: with CLK_CRITICAL the registration does both itself
  // and keeps those references.
  EXPECT_EQ(c.prepares, 1);
  EXPECT_EQ(c.enables, 1);
  clk_disable(c.hw.clk);
  clk_unprepare(c.hw.clk);
  // The extra disable and unprepare would take the counts from 1 to 0. For a critical clock they
  // only warn, one warning each, and the hardware is left alone.
  EXPECT_EQ(c.disables, 0);
  EXPECT_EQ(host::warnings.count, 2);

  // A critical clock whose enable fails is not registered, and its prepare is undone.
  counting_clk bad = {};
  // Prepare succeeds and enable fails, so exactly one step has to be rolled back.
  bad.enable_result = -EIO;
  EXPECT_EQ(register_counting(&bad, "badcrit", nullptr, &counting_ops, CLK_CRITICAL), -EIO);
  EXPECT_EQ(bad.unprepares, 1);
  EXPECT_EQ(__clk_lookup("badcrit"), nullptr);
  clk_hw_unregister(&c.hw);
}

TEST_F(ClkTest, UnusedSweepSwitchesOffOnlyWhatItCanSee) {
  counting_clk gate = {}, blind = {}, kept = {}, used = {};
  // All four look as if they had been left running before anyone enabled them through the
  // framework.
  gate.hw_on = blind.hw_on = kept.hw_on = used.hw_on = true;
  ASSERT_EQ(register_counting(&gate, "gate", nullptr, &counting_state_ops), 0);
  ASSERT_EQ(register_counting(&blind, "blind", nullptr), 0);  // no is_enabled
  ASSERT_EQ(register_counting(&kept, "kept", nullptr, &counting_state_ops, CLK_KEEP_UNUSED), 0);
  ASSERT_EQ(register_counting(&used, "used", nullptr, &counting_state_ops), 0);
  ASSERT_EQ(clk_prepare(used.hw.clk), 0);
  ASSERT_EQ(clk_enable(used.hw.clk), 0);

  // With the boot option nothing is touched (in a child process: the switch stays set).
  EXPECT_EXIT(
      {
        char cmdline[] = "clk_ignore_unused";
        parse_boot_args(cmdline);
        clk_disable_unused();
        exit(printed("clk: Not disabling unused clocks\n") && gate.disables == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // Only gate qualifies: its enable count is 0 while is_enabled says it runs. For blind the
  // framework has just the count, which says off; kept is exempt by its flag; used has an enable
  // count of 1.
  clk_disable_unused();
  EXPECT_EQ(gate.disables, 1);
  EXPECT_EQ(blind.disables, 0);
  EXPECT_EQ(kept.disables, 0);
  EXPECT_EQ(used.disables, 0);

  clk_disable(used.hw.clk);
  clk_unprepare(used.hw.clk);
  for (counting_clk *c : {&gate, &blind, &kept, &used})
    clk_hw_unregister(&c->hw);
}

// ---- Unregistration ------------------------------------------------------------------------------

TEST_F(ClkTest, UnregisteredParentOrphansItsChildren) {
  clk_hw *osc = fixed("osc", 40 * MHZ);
  clk_hw *half = factor("half", "osc", 1, 2);
  ASSERT_EQ(clk_register_clkdev(osc->clk, "osc", nullptr), 0);
  // A second handle on osc besides osc->clk. It holds a reference, so the clock's core outlives
  // the unregistration below and can still be asked for its name.
  clk *held = clk_get(nullptr, "osc");
  ASSERT_FALSE(IS_ERR(held));

  clk_hw_unregister_fixed_rate(osc);
  // Without a parent, half has nothing to halve: its rate falls to 0 and it moves to the orphan
  // list, though it stays registered.
  EXPECT_EQ(clk_get_rate(half->clk), 0u);
  EXPECT_EQ(clk_get_parent(half->clk), nullptr);
  EXPECT_NE(report(clk_dump_show, orphan_list).find("\"half\""), std::string::npos);

  // The departed clock's remaining handle reaches the no-driver table.
  EXPECT_EQ(clk_prepare(held), -ENXIO);
  EXPECT_EQ(__clk_lookup("osc"), nullptr);
  host::reset_printk();
  clk_unregister(held);
  EXPECT_TRUE(printed("clk_unregister: unregistered clock: osc\n"));
  // Drops the remaining reference. It has to follow clk_unregister(), which still reads the
  // clock's name for its message.
  clk_put(held);

  // A clock of the same name adopts the orphan again.
  fixed("osc", 10 * MHZ);
  // The match is by name, so the new osc takes half back at its own rate: 10 MHz / 2 = 5 MHz.
  EXPECT_EQ(clk_get_rate(half->clk), 5 * MHZ);
}

// ---- Rate changes --------------------------------------------------------------------------------

struct event {
  std::string clock;
  unsigned long what, old_rate, new_rate;
};

struct listener {
  // Must stay the first member, because listen() casts the notifier_block pointer back to the
  // listener.
  notifier_block nb;
  // Also marks the listener as registered: the rate fixture's TearDown unregisters a listener when
  // this is not null.
  std::vector<event> *events;
  unsigned long veto_on;  // event to answer with NOTIFY_BAD, 0 for none
};

int listen(notifier_block *nb, unsigned long what, void *data) {
  auto *l = reinterpret_cast<listener *>(nb);
  auto *cnd = static_cast<clk_rate_change_data *>(data);
  // Recorded before the answer is chosen, so a vetoed event still shows up in the list.
  l->events->push_back({__clk_get_name(cnd->clk), what, cnd->old_rate, cnd->new_rate});
  return what == l->veto_on ? NOTIFY_BAD : NOTIFY_OK;
}

// Lets EXPECT_EQ compare whole vectors of events, which checks their order and number along with
// their contents.
bool operator==(const event &a, const event &b) {
  return a.clock == b.clock && a.what == b.what && a.old_rate == b.old_rate && a.new_rate == b.new_rate;
}

// osc 100 MHz -> div (plain, 3 bits) -> half (1/2) and x2 (x2, rate from parent).
class ClkRateTest : public ClkTest {
 protected:
  void SetUp() override {
    ClkTest::SetUp();
    fixed("osc", 100 * MHZ);
    // The 3-bit field at bit 0 of reg_ holds the divisor minus one. With reg_ at 0, div runs at
    // 100 MHz, half at 50 MHz and x2 at 200 MHz; the value 3 divides by 4, and the largest value,
    // 7, by 8.
    div_ = clk_hw_register_divider(nullptr, "div", "osc", 0, &reg_, 0, 3, 0, nullptr);
    ASSERT_FALSE(IS_ERR(div_));
    half_ = factor("half", "div", 1, 2);
    x2_ = factor("x2", "div", 2, 1, CLK_RATE_FROM_PARENT);
  }
  // Notifiers go before the base class resets the tree, while div_ and half_ still exist. on_div_
  // is taken off div_ and on_half_ off half_, so a test that attaches one of them to another clock
  // must unregister it and clear its events pointer itself.
  void TearDown() override {
    for (listener *l : {&on_div_, &on_half_})
      if (l->events)
        EXPECT_EQ(clk_notifier_unregister(l == &on_div_ ? div_->clk : half_->clk, &l->nb), 0);
    ClkTest::TearDown();
  }
  void listen_on(listener *l, clk *c, unsigned long veto_on = 0) {
    *l = {.nb = {.notifier_call = listen, .next = nullptr, .priority = 0}, .events = &events_, .veto_on = veto_on};
    ASSERT_EQ(clk_notifier_register(c, &l->nb), 0);
  }

  u32 reg_ = 0;
  clk_hw *div_ = nullptr, *half_ = nullptr, *x2_ = nullptr;
  // Shared by both listeners, so the order of events across clocks can be checked as well.
  std::vector<event> events_;
  listener on_div_ = {}, on_half_ = {};
};

TEST_F(ClkRateTest, NewRatePropagatesToChildren) {
  listen_on(&on_half_, half_->clk);
  ASSERT_EQ(clk_set_rate(div_->clk, 25 * MHZ), 0);
  // 100 MHz / 25 MHz = 4, stored as 3. Both children follow: 25 / 2 = 12.5 MHz and 25 * 2 = 50
  // MHz.
  EXPECT_EQ(reg_, 3u);
  EXPECT_EQ(clk_get_rate(div_->clk), 25 * MHZ);
  EXPECT_EQ(clk_get_rate(half_->clk), 12500000u);
  EXPECT_EQ(clk_get_rate(x2_->clk), 50 * MHZ);
  // half was not asked to change, yet its listener hears of the change before and after, with the
  // rate it had and the rate its parent's new rate implies.
  EXPECT_EQ(events_, (std::vector<event>{{"half", RATE_CHANGE_PREPARE, 50 * MHZ, 12500000},
                                         {"half", RATE_CHANGE_DONE, 50 * MHZ, 12500000}}));

  // A request on x2 is passed up: div becomes 20 MHz, and its other child follows.
  ASSERT_EQ(clk_set_rate(x2_->clk, 40 * MHZ), 0);
  // x2 doubles, so 40 MHz needs 20 MHz from div: 100 / 20 = 5, stored as 4. half drops to 10 MHz
  // as a side effect.
  EXPECT_EQ(reg_, 4u);
  EXPECT_EQ(clk_get_rate(x2_->clk), 40 * MHZ);
  EXPECT_EQ(clk_get_rate(half_->clk), 10 * MHZ);
}

TEST_F(ClkRateTest, VetoLeavesEveryRateUnchanged) {
  listen_on(&on_div_, div_->clk);
  listen_on(&on_half_, half_->clk, RATE_CHANGE_PREPARE);
  EXPECT_EQ(clk_set_rate(div_->clk, 25 * MHZ), -16);
  // The whole subtree is asked before anything is written, so one refusal from a child leaves the
  // divider register as it was.
  EXPECT_EQ(reg_, 0u);
  EXPECT_EQ(clk_get_rate(div_->clk), 100 * MHZ);
  EXPECT_EQ(clk_get_rate(half_->clk), 50 * MHZ);
  EXPECT_EQ(clk_get_rate(x2_->clk), 200 * MHZ);
  // The question goes from div down to half, which refuses. Both are then told of the abort, half
  // included, so a listener can undo what it did on the prepare event even if the refusal was its
  // own.
  EXPECT_EQ(events_, (std::vector<event>{{"div", RATE_CHANGE_PREPARE, 100 * MHZ, 25 * MHZ},
                                         {"half", RATE_CHANGE_PREPARE, 50 * MHZ, 12500000},
                                         {"div", RATE_CHANGE_ABORTED, 100 * MHZ, 25 * MHZ},
                                         {"half", RATE_CHANGE_ABORTED, 50 * MHZ, 12500000}}));
}

TEST_F(ClkRateTest, RatesThatCannotChange) {
  // A fixed rate has no rounding and no parent to ask; its own rate is fine.
  EXPECT_EQ(clk_set_rate(__clk_lookup("osc"), 50 * MHZ), -EINVAL);
  EXPECT_EQ(clk_set_rate(__clk_lookup("osc"), 100 * MHZ), 0);

  // x2 over a fixed 40 MHz: the parent keeps its rate, so 100 MHz rounds to
  // the 80 MHz x2 already gives: nothing happens, but the wish is recorded.
  fixed("ref", 40 * MHZ);
  clk_hw *dbl = factor("dbl", "ref", 2, 1, CLK_RATE_FROM_PARENT);
  listen_on(&on_div_, dbl->clk);
  EXPECT_EQ(clk_round_rate(dbl->clk, 100 * MHZ), 80 * MHZ);
  // Success does not mean the requested rate was reached: callers have to read the rate back, here
  // 80 MHz for a wish of 100 MHz.
  EXPECT_EQ(clk_set_rate(dbl->clk, 100 * MHZ), 0);
  EXPECT_EQ(clk_get_rate(dbl->clk), 80 * MHZ);
  EXPECT_EQ(dbl->core->requested_rate, 100 * MHZ);
  EXPECT_TRUE(events_.empty());
  // on_div_ hangs on dbl here, not on div_, so the fixture's TearDown would look for it on the
  // wrong clock. Clearing events makes TearDown skip it.
  EXPECT_EQ(clk_notifier_unregister(dbl->clk, &on_div_.nb), 0);
  on_div_.events = nullptr;
}

TEST_F(ClkRateTest, RangesBoundTheRoundedRate) {
  EXPECT_EQ(clk_set_rate_range(div_->clk, 10, 5), -EINVAL);
  EXPECT_TRUE(printed("clk_set_rate_range: clk div dev (null) con (null): invalid range [10, 5]\n"));

  ASSERT_EQ(clk_register_clkdev(div_->clk, "div", nullptr), 0);
  // A separate handle with a range of its own. The limits bind the clock, not just this handle:
  // the request through div_->clk below is measured against them too.
  clk *user = clk_get(nullptr, "div");
  ASSERT_EQ(clk_set_rate_range(user, 30 * MHZ, 60 * MHZ), 0);
  // 25 MHz is below the user's minimum: refused, nothing changes.
  EXPECT_EQ(clk_set_rate(div_->clk, 25 * MHZ), -EINVAL);
  // Setting the range did not move the clock either: it still runs at 100 MHz, above the 60 MHz
  // maximum, until the next accepted request.
  EXPECT_EQ(clk_get_rate(div_->clk), 100 * MHZ);
  ASSERT_EQ(clk_set_rate(div_->clk, 50 * MHZ), 0);
  // A new range re-applies the requested rate, which the clock already has.
  ASSERT_EQ(clk_set_max_rate(user, 40 * MHZ), 0);
  // Still 50 MHz under a maximum of 40 MHz, so a successful clk_set_max_rate() does not prove that
  // the clock is now within the limit.
  EXPECT_EQ(clk_get_rate(div_->clk), 50 * MHZ);
  clk_put(user);
}

int set_phase_ok(clk_hw *, int) { return 0; }

TEST_F(ClkTest, PhaseIsTakenModulo360) {
  static const clk_ops phase_ops = {.set_phase = set_phase_ok};
  const clk_init_record init = {.name = "ph", .ops = &phase_ops, .parent_names = nullptr, .num_parents = 0,
                                .flags = 0};
  clk_hw hw = {.core = nullptr, .clk = nullptr, .init = &init};
  ASSERT_EQ(clk_hw_register(nullptr, &hw), 0);
  // -90 + 360 = 270 and 400 - 360 = 40, so the phase read back lies between 0 and 359.
  // set_phase_ok() stores nothing; the value comes from the framework's own record. osc has no
  // set_phase operation and is refused.
  ASSERT_EQ(clk_set_phase(hw.clk, -90), 0);
  EXPECT_EQ(clk_get_phase(hw.clk), 270);
  ASSERT_EQ(clk_set_phase(hw.clk, 400), 0);
  EXPECT_EQ(clk_get_phase(hw.clk), 40);
  EXPECT_EQ(clk_set_phase(fixed("osc", MHZ)->clk, 10), -EINVAL);
  clk_hw_unregister(&hw);
}

TEST_F(ClkTest, NotifierUnregistration) {
  clk_hw *osc = fixed("osc", MHZ);
  notifier_block a = {.notifier_call = nullptr, .next = nullptr, .priority = 0};
  // Equal in content but at another address. The chain identifies blocks by address, so b is not
  // found although it looks just like a. The null callbacks do no harm, since no rate changes
  // while a is registered.
  notifier_block b = a;
  EXPECT_EQ(clk_notifier_unregister(osc->clk, &a), -ENOENT);
  ASSERT_EQ(clk_notifier_register(osc->clk, &a), 0);
  // A block that is not on the chain leaves the count of the registered one alone.
  EXPECT_EQ(clk_notifier_unregister(osc->clk, &b), -ENOENT);
  EXPECT_EQ(osc->core->notifier_count, 1u);
  EXPECT_EQ(clk_notifier_unregister(osc->clk, &a), 0);
  EXPECT_EQ(osc->core->notifier_count, 0u);
  EXPECT_EQ(clk_notifier_register(nullptr, &a), -EINVAL);
}

// ---- Parents ---------------------------------------------------------------------------------------

TEST_F(ClkTest, ParentChangeMovesTheCounts) {
  counting_clk p0 = {}, p1 = {};
  ASSERT_EQ(register_counting(&p0, "p0", nullptr), 0);
  ASSERT_EQ(register_counting(&p1, "p1", nullptr), 0);
  const char *parents[] = {"p0", "p1"};
  u32 reg = 0;
  // The selector is one bit wide at bit 4, so parent index 1 appears in the register as 1 << 4 =
  // 0x10. The register starts at 0, which selects p0.
  clk_hw *mux = clk_hw_register_mux(nullptr, "mux", parents, 2, 0, &reg, 4, 1, 0, nullptr);
  ASSERT_FALSE(IS_ERR(mux));
  ASSERT_EQ(clk_prepare(mux->clk), 0);
  ASSERT_EQ(clk_enable(mux->clk), 0);

  ASSERT_EQ(clk_set_parent(mux->clk, p1.hw.clk), 0);
  EXPECT_EQ(reg, 1u << 4);
  EXPECT_EQ(clk_get_parent(mux->clk), p1.hw.clk);
  // The mux is prepared and enabled during the switch, so its references have to move with it: p1
  // gains one of each and p0 loses its own. A count left on p0 would keep it running for no user.
  EXPECT_EQ(p0.hw.core->prepare_count, 0u);
  EXPECT_EQ(p0.hw.core->enable_count, 0u);
  EXPECT_EQ(p1.hw.core->prepare_count, 1u);
  EXPECT_EQ(p1.hw.core->enable_count, 1u);

  clk_hw *other = fixed("other", MHZ);
  // A registered clock is not enough; it must be among the names the mux was registered with.
  EXPECT_EQ(clk_set_parent(mux->clk, other->clk), -EINVAL);
  clk_hw *ro = clk_hw_register_mux(nullptr, "ro", parents, 2, 0, &reg, 0, 1, CLK_MUX_FIXED, nullptr);
  // p1 is a listed parent this time. The refusal is due to CLK_MUX_FIXED, which leaves the mux
  // without a way to change its selection.
  EXPECT_EQ(clk_set_parent(ro->clk, p1.hw.clk), -ENOSYS);

  clk_disable(mux->clk);
  clk_unprepare(mux->clk);
  EXPECT_EQ(p1.hw.core->prepare_count, 0u);
  clk_hw_unregister_mux(ro);
  clk_hw_unregister_mux(mux);
  clk_hw_unregister(&p0.hw);
  clk_hw_unregister(&p1.hw);
}

TEST_F(ClkTest, RateChangeThatSwitchesTheParent) {
  fixed("a", 100 * MHZ);
  fixed("b", 40 * MHZ);
  const char *parents[] = {"a", "b"};
  u32 reg = 0;
  clk_hw *mux = clk_hw_register_mux(nullptr, "mux", parents, 2, 0, &reg, 0, 1, 0, nullptr);
  clk_hw *half = factor("half", "mux", 1, 2);
  std::vector<event> events;
  listener l = {.nb = {.notifier_call = listen, .next = nullptr, .priority = 0}, .events = &events, .veto_on = 0};
  ASSERT_EQ(clk_notifier_register(half->clk, &l.nb), 0);
  ASSERT_EQ(clk_prepare(half->clk), 0);
  ASSERT_EQ(clk_enable(half->clk), 0);

  // Only "b" gives a rate not above 40 MHz: the mux moves to it, with its counts.
  ASSERT_EQ(clk_set_rate(mux->clk, 40 * MHZ), 0);
  EXPECT_EQ(reg, 1u);
  EXPECT_EQ(clk_get_parent(mux->clk), __clk_lookup("b"));
  EXPECT_EQ(clk_get_rate(half->clk), 20 * MHZ);
  EXPECT_EQ(__clk_lookup("a")->core->enable_count, 0u);
  EXPECT_EQ(__clk_lookup("b")->core->enable_count, 1u);
  EXPECT_EQ(__clk_lookup("b")->core->prepare_count, 1u);
  // The parent switch and the new rate reach the listener as one change, from 100 / 2 = 50 MHz to
  // 40 / 2 = 20 MHz, with no step in between.
  EXPECT_EQ(events, (std::vector<event>{{"half", RATE_CHANGE_PREPARE, 50 * MHZ, 20 * MHZ},
                                        {"half", RATE_CHANGE_DONE, 50 * MHZ, 20 * MHZ}}));

  clk_disable(half->clk);
  clk_unprepare(half->clk);
  EXPECT_EQ(__clk_lookup("b")->core->prepare_count, 0u);
  // The listener is a local, so it must leave the chain before the test returns.
  EXPECT_EQ(clk_notifier_unregister(half->clk, &l.nb), 0);
}

TEST_F(ClkTest, NearestParentChoice) {
  fixed("fast", 250);
  fixed("near", 120);
  const char *both[] = {"fast", "near"};
  const char *only_fast[] = {"fast"};
  u32 reg = 0;
  clk_hw *mux = clk_hw_register_mux(nullptr, "m2", both, 2, 0, &reg, 0, 1, 0, nullptr);
  clk_hw *one = clk_hw_register_mux(nullptr, "m1", only_fast, 1, 0, &reg, 0, 1, 0, nullptr);
  clk_rate_query req = {.rate = 100, .min_rate = 0, .max_rate = 0xffffffffu, .best_parent_rate = 0,
                        .best_parent_hw = nullptr};
  ASSERT_EQ(__clk_mux_determine_rate_closest(mux, &req), 0);
  // 120 is 20 away from the wish of 100 and 250 is 150 away. The closest choice may therefore lie
  // above the request.
  EXPECT_EQ(req.rate, 120u);
  EXPECT_STREQ(clk_hw_get_name(req.best_parent_hw), "near");
  // The query is both input and output: the call above replaced the wish with 120, so it has to be
  // set again.
  req.rate = 100;
  // The sole parent gives 250, which is 150 away from 100 and so farther off than 0 Hz would be.
  // The call fails rather than offer it.
  EXPECT_EQ(__clk_mux_determine_rate_closest(one, &req), -EINVAL);
  // Rounding down never picks a parent above the wish.
  req.rate = 200;
  ASSERT_EQ(__clk_mux_determine_rate(mux, &req), 0);
  // 250 would be nearer to 200 (50 away against 80), but it lies above the wish, so 120 is taken.
  EXPECT_EQ(req.rate, 120u);
}

// ---- Lookup ------------------------------------------------------------------------------------------

class ClkLookupTest : public ClkTest {
 protected:
  void SetUp() override {
    ClkTest::SetUp();
    for (const char *name : {"ref", "cpu", "ddr", "ahb"})
      ASSERT_EQ(clk_register_clkdev(clk_register_fixed_rate(nullptr, name, nullptr, 0, MHZ), name, nullptr), 0);
    // An alias is resolved when it is added, so the entries for ahb and ref have to exist by now.
    ASSERT_EQ(clk_add_alias("wdt", nullptr, "ahb", nullptr), 0);
    ASSERT_EQ(clk_add_alias("uart", nullptr, "ref", nullptr), 0);
    host::device_init(&dev_, "ath79-wdt");
  }
  // The name of the clock a lookup finds, or the error.
  static std::string found(const char *dev_id, const char *con_id) {
    clk *c = clk_get_sys(dev_id, con_id);
    if (IS_ERR(c))
      return std::to_string(PTR_ERR(c));
    // The name is copied into a string before clk_put() gives the handle back. A null clock is a
    // valid answer and is kept apart from an error, which comes back as its number, "-2" for
    // -ENOENT.
    std::string name = c ? __clk_get_name(c) : "(no clock)";
    clk_put(c);
    return name;
  }
  device dev_ = {};
};

TEST_F(ClkLookupTest, AliasesAndUnknownNames) {
  EXPECT_EQ(found(nullptr, "wdt"), "ahb");
  EXPECT_EQ(found(nullptr, "uart"), "ref");
  EXPECT_EQ(found(nullptr, "nosuch"), "-2");
  // A device's request walks the whole table and still finds the connection.
  clk *c = clk_get(&dev_, "wdt");
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_STREQ(__clk_get_name(c), "ahb");
  clk_put(c);
  // Only entries without a connection name answer a request without one.
  EXPECT_EQ(PTR_ERR(clk_get(&dev_, nullptr)), -ENOENT);
  // An alias of a name that is not registered adds nothing.
  EXPECT_EQ(clk_add_alias("spi", nullptr, "nosuch", nullptr), -ENOENT);
  EXPECT_EQ(found(nullptr, "spi"), "-2");
}

TEST_F(ClkLookupTest, BestScoreWinsAndTheOldestAmongEquals) {
  clk *cpu = __clk_lookup("cpu"), *ddr = __clk_lookup("ddr");
  // Without a connection name this entry answers any connection the device asks for, unless a
  // better match exists.
  ASSERT_EQ(clk_register_clkdev(cpu, nullptr, "ath79-wdt"), 0);
  ASSERT_EQ(clk_register_clkdev(ddr, "wdt", "ath79-wdt"), 0);
  ASSERT_EQ(clk_register_clkdev(cpu, "wdt", "ath79-wdt"), 0);
  EXPECT_EQ(found("ath79-wdt", "wdt"), "ddr");  // device and connection: the first of two
  EXPECT_EQ(found("ath79-wdt", "uart"), "cpu");  // the device's own entry beats "uart" alone
  // An entry that names a device is out of the running for another device, so the three new ones
  // do not count and the plain alias answers.
  EXPECT_EQ(found("other", "wdt"), "ahb");
  // An entry without a clock answers with no clock.
  ASSERT_EQ(clk_register_clkdev(nullptr, "absent", nullptr), 0);
  EXPECT_EQ(found(nullptr, "absent"), "(no clock)");
  // An error pointer in place of a clock is handed back as the result, so a caller can pass on a
  // registration's outcome without checking it first.
  EXPECT_EQ(clk_register_clkdev(ERR_PTR<clk>(-EPROBE_DEFER), "x", nullptr), -EPROBE_DEFER);
}

TEST_F(ClkLookupTest, AllocatedNamesAreCutShort) {
  ASSERT_EQ(clk_register_clkdev(__clk_lookup("cpu"), "connection-longer", "a-device-name-of-24-chars"), 0);
  // The entry keeps 15 characters of the connection name and 19 of the device name. Requests are
  // compared in full, so the names it was registered with no longer find it, while the shortened
  // ones do.
  EXPECT_EQ(found("a-device-name-of-24-chars", "connection-longer"), "-2");
  EXPECT_EQ(found("a-device-name-of-24", "connection-long"), "cpu");
}

// ---- Bulk and managed operations -----------------------------------------------------------------------

TEST_F(ClkLookupTest, BulkGetFailureReleasesWhatItGot) {
  clk_bulk_entry clks[] = {{"ref", nullptr}, {"nosuch", nullptr}, {"cpu", nullptr}};
  EXPECT_EQ(clk_bulk_get(&dev_, 3, clks), -ENOENT);
  for (const clk_bulk_entry &e : clks)
    EXPECT_EQ(e.clk, nullptr);
  EXPECT_TRUE(printed("ath79-wdt: Failed to get clk 'nosuch': -2\n"));
  // The reference taken on ref before the failure has been given back; the 1 that remains is the
  // registration's own.
  EXPECT_EQ(__clk_lookup("ref")->core->ref, 1);
  EXPECT_EQ(clk_bulk_get(&dev_, 0, clks), 0);
  EXPECT_EQ(clk_bulk_prepare(0, clks), 0);
}

TEST_F(ClkTest, BulkEnableFailureUndoesInReverse) {
  std::vector<std::string> log;
  counting_clk c[3] = {};
  const char *names[] = {"a", "b", "c"};
  clk_bulk_entry clks[3];
  for (int i = 0; i < 3; i++) {
    c[i].log = &log;
    ASSERT_EQ(register_counting(&c[i], names[i], nullptr), 0);
    // The handles are filled in directly, since this test is about enabling and not about lookup.
    clks[i] = {names[i], c[i].hw.clk};
  }
  c[2].enable_result = -EIO;
  ASSERT_EQ(clk_bulk_prepare(3, clks), 0);
  EXPECT_EQ(clk_bulk_enable(3, clks), -EIO);
  EXPECT_TRUE(printed("Failed to enable clk 'c': -5\n"));
  // c is not disabled because its enable never succeeded; b and a are switched off in the reverse
  // of the order they came on.
  EXPECT_EQ(log, (std::vector<std::string>{"enable a", "enable b", "enable c", "disable b", "disable a"}));
  // The failed enable undoes its own work only. The clocks are still prepared, and the caller has
  // to balance that.
  clk_bulk_unprepare(3, clks);
  for (counting_clk &one : c) {
    EXPECT_EQ(one.unprepares, 1);
    clk_hw_unregister(&one.hw);
  }
}

TEST_F(ClkLookupTest, ManagedResourcesAreReleasedAtDetach) {
  clk *c = devm_clk_get(&dev_, "wdt");
  ASSERT_FALSE(IS_ERR(c));
  // One reference from the registration and one from the managed get.
  EXPECT_EQ(__clk_lookup("ahb")->core->ref, 2);
  clk_bulk_entry clks[] = {{"ref", nullptr}, {"ddr", nullptr}};
  ASSERT_EQ(devm_clk_bulk_get(&dev_, 2, clks), 0);

  // The test allocates this structure itself. Managed registration covers the clock's
  // registration, not this memory, so it is freed by hand, and only after the release has
  // unregistered the clock.
  clk_fixed_rate *own = static_cast<clk_fixed_rate *>(kzalloc(sizeof(clk_fixed_rate), GFP_KERNEL));
  own->fixed_rate = MHZ;
  const clk_init_record init = {.name = "own", .ops = &clk_fixed_rate_ops, .parent_names = nullptr,
                                .num_parents = 0, .flags = 0};
  own->hw.init = &init;
  ASSERT_EQ(devm_clk_hw_register(&dev_, &own->hw), 0);
  // The bulk get counts as one resource although it holds two clocks; the single get and the
  // registration are the other two.
  EXPECT_EQ(host::devres_count(&dev_), 3u);

  host::devres_release_all(&dev_);
  EXPECT_EQ(__clk_lookup("ahb")->core->ref, 1);
  EXPECT_EQ(__clk_lookup("ref")->core->ref, 1);
  EXPECT_EQ(__clk_lookup("own"), nullptr);
  kfree(own);

  EXPECT_EQ(PTR_ERR(devm_get_clk_from_child(&dev_, nullptr, "wdt")), -ENOENT);
}

TEST_F(ClkTest, ManagedRegistrationUndoneEarly) {
  device dev = {};
  host::device_init(&dev, "gpio-clk");
  auto *own = static_cast<clk_fixed_rate *>(kzalloc(sizeof(clk_fixed_rate), GFP_KERNEL));
  const clk_init_record init = {.name = "own", .ops = &clk_fixed_rate_ops, .parent_names = nullptr,
                                .num_parents = 0, .flags = 0};
  own->hw.init = &init;
  ASSERT_EQ(devm_clk_hw_register(&dev, &own->hw), 0);
  devm_clk_hw_unregister(&dev, &own->hw);
  EXPECT_EQ(__clk_lookup("own"), nullptr);
  // The early call must remove the device's resource as well as the clock; otherwise detaching the
  // device would unregister the same clock a second time.
  EXPECT_EQ(host::devres_count(&dev), 0u);
  // Nothing managed is left: a second early release only warns.
  devm_clk_hw_unregister(&dev, &own->hw);
  EXPECT_EQ(host::warnings.count, 1);
  kfree(own);
}

// ---- Reports ------------------------------------------------------------------------------------------------

TEST_F(ClkTest, SummaryIndentsEachLevel) {
  fixed("osc", 40 * MHZ);
  factor("pll", "osc", 2, 1);
  factor("cpu", "pll", 1, 2);
  // Each level moves the name three columns to the right, and the numbers stay in their columns.
  // The rates run 40 MHz, 40 * 2 = 80 MHz and 80 / 2 = 40 MHz.
  EXPECT_EQ(report(clk_summary_show, all_lists),
            "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n"
            "----------------------------------------------------------------------------------------\n"
            " osc                                      0            0    40000000          0 0  \n"
            "    pll                                   0            0    80000000          0 0  \n"
            "       cpu                                0            0    40000000          0 0  \n");
  EXPECT_EQ(report(clk_summary_show, orphan_list),
            "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n"
            "----------------------------------------------------------------------------------------\n");

  const char *parents[] = {"osc", "pll"};
  u32 reg = 0;
  clk_hw *mux = clk_hw_register_mux(nullptr, "mux", parents, 2, 0, &reg, 0, 1, 0, nullptr);
  // report() does not fit here, as possible_parents_show() takes a single clock instead of a list
  // set. The names come out in the order of the parent array, separated by one space.
  static host::seq_buffer buf;
  buf = {};
  possible_parents_show(host::seq_open(&buf), mux->core);
  EXPECT_STREQ(buf.buf, "osc pll\n");
}

}  // namespace
}  // namespace zavik

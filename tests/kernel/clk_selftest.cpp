// Self-tests of the clock framework on the emulated processor: the SoC's
// clocks as drivers find them (names, aliases, rates), and prepare and enable
// counting under the real sleeping lock and interrupt masking.
#include <asm/mach-ath79/ath79.h>
#include <asm/time.h>
#include <zavik/clk-provider.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The clock a system-wide lookup of con_id finds, released again; NULL when none.
const char *lookup_name(const char *con_id) {
  clk *c = clk_get(nullptr, con_id);
  if (IS_ERR_OR_NULL(c))
    return nullptr;
  const char *name = __clk_get_name(c);
  clk_put(c);
  return name;
}

// The watchdog and the serial port find their clocks through aliases: the
// AHB clock on the older families, the reference from AR933x (serial) and
// AR934x (both) on.
ZAVIK_SELFTEST(clk_soc_lookup, selftest_stage::irqs_on) {
  const bool old = soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x();
  const char *wdt = lookup_name("wdt");
  const char *uart = lookup_name("uart");
  SELFTEST_CHECK(wdt && uart);
  SELFTEST_CHECK(!strcmp(wdt, old || soc_is_ar933x() ? "ahb" : "ref"));
  SELFTEST_CHECK(!strcmp(uart, old ? "ahb" : "ref"));
  SELFTEST_CHECK_EQ(PTR_ERR(clk_get(nullptr, "nosuch")), static_cast<unsigned long long>(-ENOENT));
  // The count register runs at half the processor clock.
  SELFTEST_CHECK_EQ(clk_get_rate(__clk_lookup("cpu")), 2ull * mips_hpt_frequency);
  return 0;
}

// A driver's handle: prepared (sleeping lock), enabled with interrupts masked
// around it, and both counts back at 0 afterwards, with interrupts on again.
ZAVIK_SELFTEST(clk_enable_counts, selftest_stage::irqs_on) {
  clk *c = clk_get(nullptr, "ahb");
  SELFTEST_CHECK(!IS_ERR_OR_NULL(c));
  SELFTEST_CHECK_EQ(clk_prepare(c), 0);
  SELFTEST_CHECK_EQ(clk_enable(c), 0);
  SELFTEST_CHECK_EQ(__clk_get_enable_count(c), 1);
  SELFTEST_CHECK(__clk_is_enabled(c));
  SELFTEST_CHECK(!irqs_disabled());
  clk_disable(c);
  clk_unprepare(c);
  SELFTEST_CHECK_EQ(__clk_get_enable_count(c), 0);
  SELFTEST_CHECK(!irqs_disabled());
  clk_put(c);
  return 0;
}

}  // namespace

}  // namespace zavik

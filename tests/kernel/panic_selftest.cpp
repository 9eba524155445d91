// Self-tests of warnings, taint and panic on the processor. The panic test
// never returns: the boot test checks the restart (or the halt) that follows.
#include <zavik/bug.h>
#include <zavik/panic.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

ZAVIK_SELFTEST(warn_taints, selftest_stage::early) {
  SELFTEST_CHECK(!test_taint(TAINT_WARN));
  SELFTEST_CHECK(!strcmp(print_tainted(), "Not tainted"));
  SELFTEST_CHECK(WARN(true, "selftest warning %d\n", 7));
  SELFTEST_CHECK_EQ(get_taint(), 512);
  SELFTEST_CHECK(!strcmp(print_tainted(), "Tainted: G        W      "));
  // Taint is never cleared; a second warning leaves the mask as it is.
  SELFTEST_CHECK(WARN_ON(true));
  SELFTEST_CHECK_EQ(get_taint(), 512);
  return 0;
}

ZAVIK_SELFTEST(panic_reboot, selftest_stage::late) { panic("selftest panic"); }

}  // namespace

}  // namespace zavik

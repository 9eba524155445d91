// Host halves of the time code's boot option handlers, for tests of the
// option table that do not link the time code: each consumes its word as
// the real handler does. Weak, so the real handlers win where they are linked.
#include <zavik/clocksource.h>
#include <zavik/compiler.h>
#include <zavik/hrtimer.h>
#include <zavik/tick.h>
#include <zavik/timex.h>

namespace zavik {

__weak int setup_hrtimer_hres(char *) { return 1; }
__weak int boot_override_clocksource(char *) { return 1; }
__weak int boot_override_clock(char *) { return 1; }
__weak int skew_tick(char *) { return 0; }
__weak int ntp_tick_adj_setup(char *) { return 1; }

}  // namespace zavik

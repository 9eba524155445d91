// Host halves of the count/compare timer set-up that time_init calls: the
// host has no such timer, so both report it missing.
#include <asm/time.h>
#include <zavik/errno.h>

namespace zavik {

int r4k_clockevent_init() { return -ENXIO; }
int init_r4k_clocksource() { return -ENXIO; }

}  // namespace zavik

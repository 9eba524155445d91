// Host halves of the monotonic clock and the delay loop. Weak, so that the
// real timekeeping and delay code take over once they are in the host library.
#include <host/startup.h>
#include <zavik/compiler.h>
#include <zavik/delay.h>
#include <zavik/timekeeping.h>

namespace zavik {

ktime_t host::ktime_now;
unsigned long host::delay_loops;

__weak ktime_t ktime_get() { return host::ktime_now; }

__weak void __delay(unsigned long loops) { host::delay_loops += loops + 1; }
unsigned long host::udelay_us, host::ndelay_ns;
__weak void __udelay(unsigned long us) { host::udelay_us += us; }
__weak void __ndelay(unsigned long ns) { host::ndelay_ns += ns; }
__weak void mdelay(unsigned long ms) { host::udelay_us += ms * 1000; }

}  // namespace zavik

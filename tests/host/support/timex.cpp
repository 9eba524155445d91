// Host half of the coprocessor-0 registers read for entropy: a 74Kc
// identification and counters that tests set.
#include <asm/timex.h>

namespace zavik::host {

u32 c0_prid = 0x00019700;
u32 c0_count;
u32 c0_random;

}  // namespace zavik::host

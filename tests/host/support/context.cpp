// Host half of the execution context: the nesting word and bottom halves.
#include <host/services.h>
#include <zavik/bottom_half.h>
#include <zavik/preempt.h>

namespace zavik {

u32 host::preempt_count_value;

u32 preempt_count() { return host::preempt_count_value; }

void local_bh_disable() { host::preempt_count_value += SOFTIRQ_DISABLE_OFFSET; }
void local_bh_enable() { host::preempt_count_value -= SOFTIRQ_DISABLE_OFFSET; }

}  // namespace zavik

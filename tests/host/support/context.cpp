// Host half of the execution context: the nesting word and bottom halves
// (weak: the real bottom-half code replaces them where a test links it).
#include <host/services.h>
#include <zavik/bottom_half.h>
#include <zavik/compiler.h>
#include <zavik/delay.h>
#include <zavik/preempt.h>

namespace zavik {

u32 host::preempt_count_value;

u32 preempt_count() { return host::preempt_count_value; }
void preempt_count_add(u32 val) { host::preempt_count_value += val; }
void preempt_count_sub(u32 val) { host::preempt_count_value -= val; }
void preempt_count_set(u32 pc) { host::preempt_count_value = pc; }

unsigned long host::mdelay_ms;
__weak void mdelay(unsigned long ms) { host::mdelay_ms += ms; }

__weak void local_bh_disable() { host::preempt_count_value += SOFTIRQ_DISABLE_OFFSET; }
__weak void local_bh_enable() { host::preempt_count_value -= SOFTIRQ_DISABLE_OFFSET; }

}  // namespace zavik

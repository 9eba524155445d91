// Signal self-tests on the emulated processor, and the test image's stand-in
// for the vdso's signal-return trampolines: user programs of the tests place
// their own trampoline and name it here.
#include <zavik/sched/signal.h>

#include "user_signal.h"

namespace zavik {

unsigned long selftest_sigreturn[2];  // classic, real-time

unsigned long sigreturn_trampoline(bool rt) { return selftest_sigreturn[rt]; }

}  // namespace zavik

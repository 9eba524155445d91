// Host halves of the POSIX and CPU-time timer hooks that the process code
// calls, for tests that do not link the time code: no timer exists, so
// each hook has nothing to do. Weak, so the real code wins where linked.
#include <zavik/compiler.h>
#include <zavik/posix-timers.h>

namespace zavik {

__weak void posixtimer_rearm(siginfo *) {}
__weak void exit_itimers(signal_struct *) {}
__weak void posix_cpu_timers_init_group(signal_struct *) {}
__weak void posix_cpu_timers_init(task_struct *) {}
__weak void posix_cpu_timers_exit(task_struct *) {}
__weak void posix_cpu_timers_exit_group(task_struct *) {}
__weak void run_posix_cpu_timers(task_struct *) {}

}  // namespace zavik

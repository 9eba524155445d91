// The lock-debugging switch: on at start, switched off once for good.
#include <zavik/atomic.h>
#include <zavik/debug_locks.h>
#include <zavik/printk.h>

namespace zavik {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
  if (!debug_locks || !__xchg_u32(reinterpret_cast<volatile u32 *>(&debug_locks), 0))
    return 0;
  // The report that follows should reach the console whole.
  if (!debug_locks_silent && console_loglevel)
    console_loglevel = 15;
  return 1;
}

}  // namespace zavik

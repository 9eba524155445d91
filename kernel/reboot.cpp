// Restarting the machine. FIXME: reboot(2), the orderly restart, halt and
// power-off sequences with their notifier chains, and "reboot=" follow.
#include <asm/reboot.h>
#include <zavik/kmsg_dump.h>
#include <zavik/reboot.h>

namespace zavik {

void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

}  // namespace zavik

// Host halves of the serial and SysRq boot option handlers, for tests of the
// option table that do not link the terminal code: each consumes its word as
// the real handler does. Weak, so the real handlers win where they are linked.
#include <zavik/compiler.h>
#include <zavik/earlycon.h>
#include <zavik/sysrq.h>

namespace zavik {

__weak int sysrq_always_enabled_setup(char *) { return 1; }
__weak int param_setup_earlycon(char *) { return 0; }

}  // namespace zavik

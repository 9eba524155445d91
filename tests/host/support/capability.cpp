// Host half of the capability test without audit (weak: the real one
// replaces it where a test links the capability code).
#include <host/services.h>
#include <zavik/capability.h>
#include <zavik/compiler.h>

namespace zavik {

u64 host::noaudit_caps;

__weak bool has_capability_noaudit(task_struct *, int cap) { return (host::noaudit_caps >> cap) & 1; }
// Programs without a capability model of their own: nobody holds one.
__weak bool capable(int) { return false; }

}  // namespace zavik

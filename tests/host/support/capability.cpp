// Host half of the capability test without audit (weak: the real one
// replaces it where a test links the capability code).
#include <host/services.h>
#include <zavik/capability.h>
#include <zavik/compiler.h>
#include <zavik/cred.h>

namespace zavik {

u64 host::noaudit_caps;

__weak bool has_capability_noaudit(task_struct *, int cap) { return (host::noaudit_caps >> cap) & 1; }
// Programs without a capability model of their own: nobody holds one.
__weak bool capable(int) { return false; }
// Nor a user charged with the per-user bounds of kernel memory.
__weak user_struct *current_bounded_user() { return nullptr; }
__weak void free_uid(user_struct *) {}

}  // namespace zavik

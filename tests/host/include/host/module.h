// Test controls of the host halves of the module services: reference counts
// of module records (any non-NULL pointer names one), modules going away,
// and what a module request loads.
#pragma once

namespace zavik {
struct module;
}

namespace zavik::host {

// References held on mod.
int module_refs(const module *mod);
// From now on try_module_get(mod) fails (true) or succeeds again (false).
void module_set_going(const module *mod, bool going);
// __request_module formats the name and calls hook with it (NULL: no
// module loader, the request fails with -ENOENT). Returns the old hook.
using request_module_hook = int (*)(const char *name);
request_module_hook set_request_module_hook(request_module_hook hook);
// Requests made so far.
int module_requests();
// Forgets all counts, going flags and requests.
void module_reset();

}  // namespace zavik::host

// Loadable modules as the rest of the kernel sees them: a reference keeps a
// module from being unloaded while code or data of it are in use. The
// record itself belongs to the module loader.
#pragma once

namespace zavik {

struct module;

// Takes a reference on mod; NULL (built-in code) always succeeds. False when
// the module is going away.
[[nodiscard]] bool try_module_get(module *mod);
// Drops a reference taken with try_module_get; NULL is ignored.
void module_put(module *mod);
// The "Modules linked in:" line of reports.
void print_modules();

}  // namespace zavik

// Host half of the oops line's module list: no module is loaded on the host.
// A file of its own, so that only programs that print the list link the log.
#include <zavik/module.h>
#include <zavik/printk.h>

namespace zavik {

__attribute__((weak)) void print_modules() { printk("Modules linked in:\n"); }

}  // namespace zavik

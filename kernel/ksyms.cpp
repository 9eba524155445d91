// The kernel functions and objects exported to modules (by their plain
// names: a module declares them extern "C").
#include <zavik/bug.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/vmalloc.h>
#include <zavik/moduleparam.h>
#include <zavik/notifier.h>
#include <zavik/kallsyms.h>
#include <zavik/pci.h>

namespace zavik {

// Makes the listed functions and objects available to modules, which bind to them by the bare
// names given here, so renaming or dropping an entry breaks the modules that use it.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strcpy);
// Memory from __kmalloc goes back through kfree and memory from vmalloc through vfree, so each
// allocator is exported together with its own release function.
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL(__symbol_get);
EXPORT_SYMBOL(__symbol_put);
EXPORT_SYMBOL(register_module_notifier);
EXPORT_SYMBOL(unregister_module_notifier);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(sprint_symbol);
EXPORT_SYMBOL(warn_slowpath_null);
EXPORT_SYMBOL(msleep);
EXPORT_SYMBOL_GPL(kallsyms_lookup_name);
EXPORT_SYMBOL_GPL(kallsyms_on_each_symbol);
// PCI drivers.
EXPORT_SYMBOL(__pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);

}  // namespace zavik

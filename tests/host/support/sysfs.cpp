// Host half of sysfs for the programs that build kobjects without the file
// systems: directory and file calls succeed doing nothing, node references
// are no-ops. The pseudo file-system tests link the real ones (strong).
#include <zavik/compiler.h>
#include <zavik/kobject.h>
#include <zavik/sysfs.h>

namespace zavik {

__weak int sysfs_create_dir_ns(kobject *, const void *) { return 0; }
__weak void sysfs_remove_dir(kobject *kobj) { kobj->sd = nullptr; }
__weak int sysfs_rename_dir_ns(kobject *, const char *, const void *) { return 0; }
__weak int sysfs_move_dir_ns(kobject *, kobject *, const void *) { return 0; }
__weak int sysfs_create_file_ns(kobject *, const attribute *, const void *) { return 0; }
__weak int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
__weak int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
__weak void sysfs_remove_link(kobject *, const char *) {}
__weak kobject *kernel_kobj;
__weak void kernfs_get(kernfs_node *) {}
__weak void kernfs_put(kernfs_node *) {}

}  // namespace zavik

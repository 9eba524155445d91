// Host halves for tests of drivers over the real device model that never look
// at sysfs: directories, files and links succeed without being made, and no
// interrupt has a descriptor.
#include <zavik/irq.h>
#include <zavik/kobject.h>
#include <zavik/sysfs.h>

namespace zavik {

int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
void sysfs_remove_link(kobject *, const char *) {}
void sysfs_delete_link(kobject *, kobject *, const char *) {}
int sysfs_rename_link_ns(kobject *, kobject *, const char *, const char *, const void *) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }

}  // namespace zavik

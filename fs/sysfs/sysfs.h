// Shared inside fs/sysfs.
#pragma once

#include <zavik/kernfs.h>
#include <zavik/sysfs.h>

namespace zavik {

// Raises the duplicate-name warning with the directory's path.
void sysfs_warn_dup(kernfs_node *parent, const char *name);
int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t amode, const void *ns);
int sysfs_create_link_sd_warn(kernfs_node *kn, kobject *target, const char *name, bool warn);

}  // namespace zavik

// The sysfs records and directory calls that kobjects use. FIXME: sysfs does
// not exist yet; until it does, the directory and file calls are stand-ins
// that succeed doing nothing (weak, in lib/kobject.cpp).
#pragma once

#include <zavik/types.h>

namespace zavik {

struct kobject;
struct kernfs_node;

// One sysfs file of a kobject: its name and permission bits.
struct attribute {
  const char *name;
  u16 mode;  // permission bits, plus 0x1000: a buffer per open file
};

// The show/store pair of a kobject type. show fills at most one page.
struct sysfs_ops {
  ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// The kobject's directory under its parent's (the root without a parent),
// stored in kobj->sd; 0, -ENOENT when the parent has none, -EEXIST.
[[nodiscard]] int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *new_ns);
[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
// Switches tag filtering on for a directory's children.
void sysfs_enable_ns(kernfs_node *kn);

// Node references (kernfs): NULL is ignored.
void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);

}  // namespace zavik

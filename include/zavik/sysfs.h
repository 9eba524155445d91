// sysfs: the device model shown as a file system. Every added kobject is a
// directory, its attributes small text files read and written through the
// kobject type's show and store, bin attributes raw bytes, groups sets of
// files (optionally in a subdirectory), and links join related objects.
#pragma once

#include <zavik/kernfs.h>
#include <zavik/types.h>

namespace zavik {

struct kobject;
struct file;
struct vm_area_struct;

// One sysfs file of a kobject: its name and permission bits.
struct attribute {
  const char *name;
  u16 mode;  // permission bits, plus 0x1000: a buffer per open file
};

// Mode bit asking for a buffer per open file (show is then called on every read).
inline constexpr u16 SYSFS_PREALLOC = 0x1000;

// A file of raw bytes; size 0 means unbounded.
struct bin_attribute {
  struct attribute attr;
  size_t size;
  void *priv;
  ssize_t (*read)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
  ssize_t (*write)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
  int (*mmap)(file *filp, kobject *kobj, bin_attribute *attr, vm_area_struct *vma);
};

// A set of files: in the kobject's directory (name NULL) or a subdirectory.
// is_visible gives the mode to use, 0 to leave the file out.
struct attribute_group {
  const char *name;
  umode_t (*is_visible)(kobject *kobj, attribute *attr, int index);
  umode_t (*is_bin_visible)(kobject *kobj, bin_attribute *attr, int index);
  attribute **attrs;
  bin_attribute **bin_attrs;
};

// The show/store pair of a kobject type. show fills at most one page
// (4095 bytes are shown); store gets count bytes followed by a NUL.
struct sysfs_ops {
  ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

// ---- Directories -----------------------------------------------------------
// The kobject's directory under its parent's (the root without a parent),
// stored in kobj->sd; 0, -ENOENT when the parent has none, -EEXIST.
[[nodiscard]] int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);
// Switches tag filtering on for a directory's children.
inline void sysfs_enable_ns(kernfs_node *kn) { kernfs_enable_ns(kn); }

// ---- Attribute files --------------------------------------------------------
[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
[[nodiscard]] inline int sysfs_create_file(kobject *kobj, const attribute *attr) {
  return sysfs_create_file_ns(kobj, attr, nullptr);
}
// In order; on an error none of the array's files stay.
[[nodiscard]] int sysfs_create_files(kobject *kobj, const attribute *const *attrs);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
inline void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
// For a store removing its own attribute: true when this caller removed it.
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
void sysfs_remove_files(kobject *kobj, const attribute *const *attrs);
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
// Wakes pollers of the file and tells watchers it changed (may sleep).
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);

// ---- Groups -----------------------------------------------------------------
[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target,
                                          const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);

// ---- Links ------------------------------------------------------------------
[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name,
                                       const char *new_name, const void *new_ns);
[[nodiscard]] int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj,
                                                         const char *target_name);

// The sysfs root node (the directory of kobjects without a parent).
extern kernfs_node *sysfs_root_kn;
// Start-up: the hierarchy and the type "sysfs" (after kernfs_init).
int sysfs_init();

}  // namespace zavik

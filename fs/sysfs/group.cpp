// sysfs attribute groups: sets of files made together (optionally in a
// subdirectory), each file's visibility and mode decided by the group.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/sysfs.h>

#include "sysfs.h"

namespace zavik {

namespace {

// Removes, by name, every file the group names (made here or not).
void remove_files(kernfs_node *parent, const attribute_group *grp) {
  // Either list may be absent, and each ends with a null entry. Results are dropped because some
  // names may not exist, such as files hidden by the group or not yet made when a creation failed.
  if (grp->attrs)
    for (attribute *const *attr = grp->attrs; *attr; attr++)
      (void)kernfs_remove_by_name(parent, (*attr)->name);
  if (grp->bin_attrs)
    for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
      (void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

int create_files(kernfs_node *parent, kobject *kobj, const attribute_group *grp, int update) {
  int error = 0;
  if (grp->attrs) {
    int i = 0;
    for (attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
      umode_t mode = (*attr)->mode;
      // An update re-makes each file, so a changed visibility or mode shows.
      if (update)
        (void)kernfs_remove_by_name(parent, (*attr)->name);
      // This follows the removal above, so on an update a mode of 0 leaves the file gone. The
      // index still advances past hidden entries: if the second of three is hidden, the third is
      // still asked about with 2.
      if (grp->is_visible) {
        mode = grp->is_visible(kobj, *attr, i);
        if (!mode)
          continue;
      }
      // Bits outside the mask are reported and then dropped rather than refused: 0755 becomes
      // 0644. SYSFS_PREALLOC survives because sysfs_add_file_mode_ns needs it to choose the table.
      WARN(mode & ~(SYSFS_PREALLOC | 0664), "Attribute %s: Invalid permissions 0%o\n", (*attr)->name, mode);
      mode &= SYSFS_PREALLOC | 0664;
      error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
    }
    if (error) {
      remove_files(parent, grp);
      return error;
    }
  }
  if (grp->bin_attrs) {
    // The index restarts, so is_bin_visible sees positions in the binary list alone.
    int i = 0;
    for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
      umode_t mode = (*bin_attr)->attr.mode;
      if (update)
        (void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(kobj, *bin_attr, i);
        if (!mode)
          continue;
      }
      WARN(mode & ~(SYSFS_PREALLOC | 0664), "Attribute %s: Invalid permissions 0%o\n", (*bin_attr)->attr.name,
           mode);
      mode &= SYSFS_PREALLOC | 0664;
      error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true, mode, nullptr);
      if (error)
        break;
    }
    // A failure here also takes away the plain files made above, so a failed group leaves none of
    // its files behind.
    if (error)
      remove_files(parent, grp);
  }
  return error;
}

int internal_create_group(kobject *kobj, int update, const attribute_group *grp) {
  BUG_ON(!kobj || (!update && !kobj->sd));
  // An update of an object without a directory has nothing to update.
  if (unlikely(update && !kobj->sd))
    return -EINVAL;
  // Checked before any directory is made, so an empty group leaves nothing to undo.
  if (!grp->attrs && !grp->bin_attrs) {
    WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobj->name,
         grp->name ? grp->name : "");
    return -EINVAL;
  }
  kernfs_node *kn;
  if (grp->name) {
    // Passing kobj as private data lets files in the subdirectory find their kobject through their
    // parent, just as files directly in the kobject's directory do.
    kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, kobj, nullptr);
    if (IS_ERR(kn)) {
      if (PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(kobj->sd, grp->name);
      return PTR_ERR<int>(kn);
    }
  } else {
    kn = kobj->sd;
  }
  // This reference keeps kn valid through the error path, where kernfs_remove drops the tree's
  // hold on it. An unnamed group uses the kobject's own directory, which must not be removed.
  kernfs_get(kn);
  int error = create_files(kn, kobj, grp, update);
  if (error && grp->name)
    kernfs_remove(kn);
  kernfs_put(kn);
  return error;
}

}  // namespace

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 0, grp); }

int sysfs_create_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups)
    return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(kobj, groups[i]);
    if (error) {
      // The failed group has already cleaned up after itself, so the rollback starts one before
      // it: if the third fails, the second and then the first are removed.
      while (--i >= 0)
        sysfs_remove_group(kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, 1, grp); }

void sysfs_remove_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kobj->sd;
  kernfs_node *kn;
  if (grp->name) {
    kn = kernfs_find_and_get(parent, grp->name);
    if (!kn) {
      WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    kernfs_get(kn);
  }
  // For an unnamed group this is the whole removal, as the directory belongs to the kobject. A
  // named group's directory goes as well, with anything else still in it.
  remove_files(kn, grp);
  if (grp->name)
    kernfs_remove(kn);
  kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups)
    return;
  for (int i = 0; groups[i]; i++)
    sysfs_remove_group(kobj, groups[i]);
}

// Adds plain files to a named group directory that must already exist. Modes are taken straight
// from the attributes; is_visible and bin_attrs aren't consulted, and attrs must not be null.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent)
    return -ENOENT;
  int error = 0;
  attribute *const *attr;
  int i;
  for ((i = 0, attr = grp->attrs); *attr && !error; (++i, ++attr))
    error = sysfs_add_file_mode_ns(parent, *attr, false, (*attr)->mode, nullptr);
  if (error) {
    while (--i >= 0)
      (void)kernfs_remove_by_name(parent, (*--attr)->name);
  }
  kernfs_put(parent);
  return error;
}

void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (parent) {
    // Only the files named by grp are removed; the directory and its other files stay.
    for (attribute *const *attr = grp->attrs; *attr; ++attr)
      (void)kernfs_remove_by_name(parent, (*attr)->name);
    kernfs_put(parent);
  }
}

int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name) {
  // The link is made inside the group's directory, so that directory's reference is held until the
  // link exists.
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent)
    return -ENOENT;
  int error = sysfs_create_link_sd(parent, target, link_name);
  kernfs_put(parent);
  return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  // A group directory that is already gone counts as done, while adding a link to one fails with
  // -ENOENT.
  if (parent) {
    (void)kernfs_remove_by_name(parent, link_name);
    kernfs_put(parent);
  }
}

}  // namespace zavik

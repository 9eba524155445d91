// sysfs directories: one per added kobject, made, renamed, moved and
// removed with everything below it; permanently empty mount points.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/sysfs.h>

#include "sysfs.h"

namespace zavik {

// Guards reading a kobject's directory pointer for a new link against its
// clearing by directory removal (nothing on this one processor).
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(kernfs_node *parent, const char *name) {
  // The path buffer is too large for the kernel stack. GFP_KERNEL may sleep, so callers must not
  // hold a spinlock.
  auto *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (buf)
    (void)kernfs_path(parent, buf, PATH_MAX);
  WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
  kfree(buf);
}

int sysfs_create_dir_ns(kobject *kobj, const void *ns) {
  BUG_ON(!kobj);
  // A kobject without a parent goes under the sysfs root, but a parent that has no directory
  // itself gives -ENOENT.
  kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
  if (!parent)
    return -ENOENT;
  // The kobject is stored as the node's private data, which is how the attribute file handlers
  // find it again.
  kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, kobj, ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST)
      sysfs_warn_dup(parent, kobject_name(kobj));
    return PTR_ERR<int>(kn);
  }
  kobj->sd = kn;
  return 0;
}

void sysfs_remove_dir(kobject *kobj) {
  // The node is saved first, then the pointer is cleared before the removal, so a link maker
  // holding the lock sees null rather than a node being torn down. A second call finds null and
  // does nothing.
  kernfs_node *kn = kobj->sd;
  spin_lock(&sysfs_symlink_target_lock);
  kobj->sd = nullptr;
  spin_unlock(&sysfs_symlink_target_lock);
  if (kn) {
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    kernfs_remove(kn);
  }
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns) {
  // The lookup takes a reference on the parent, which has to be dropped after the rename.
  kernfs_node *parent = kernfs_get_parent(kobj->sd);
  int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
  kernfs_put(parent);
  return ret;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns) {
  kernfs_node *kn = kobj->sd;
  // Unlike creation, a new parent without a directory falls back to the sysfs root.
  kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
  return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name) {
  kernfs_node *parent = parent_kobj->sd;
  kernfs_node *kn = kernfs_create_empty_dir(parent, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST)
      sysfs_warn_dup(parent, name);
    return PTR_ERR<int>(kn);
  }
  return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name) {
  (void)kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

}  // namespace zavik

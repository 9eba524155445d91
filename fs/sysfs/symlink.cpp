// sysfs links: a link in a kobject's directory to another kobject's.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/spinlock.h>
#include <zavik/sysfs.h>

#include "sysfs.h"

namespace zavik {

// Makes, removes and renames links between kobject directories on top of kernfs. Creation takes a
// reference on the target's node under the shared target lock, drops the lock and only then calls
// kernfs, so the node outlives a removal of the target that runs meanwhile. Names may be tagged
// with a namespace, which is why sysfs_delete_link and the rename fetch the target's tag before
// they search by name.
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_create_link_sd_warn(kernfs_node *parent, kobject *target, const char *name, bool warn) {
  BUG_ON(!name || !parent);
  // The target's directory is read under the lock that its removal takes to
  // clear it, so a link never points at a directory already given up.
  spin_lock(&sysfs_symlink_target_lock);
  kernfs_node *target_kn = target->sd;
  if (target_kn)
    kernfs_get(target_kn);
  spin_unlock(&sysfs_symlink_target_lock);
  if (!target_kn)
    return -ENOENT;
  kernfs_node *kn = kernfs_create_link(parent, name, target_kn);
  // The reference only had to cover the call above, so it is dropped whether or not the link was
  // made.
  kernfs_put(target_kn);
  if (!IS_ERR(kn))
    return 0;
  // The flag decides just whether a duplicate name is logged; the caller gets -EEXIST either way.
  if (warn && PTR_ERR(kn) == -EEXIST)
    sysfs_warn_dup(parent, name);
  return PTR_ERR<int>(kn);
}

namespace {

int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  // A kobject that has no directory gives -EFAULT, as does a null kobject before the sysfs root is
  // set.
  if (!parent)
    return -EFAULT;
  return sysfs_create_link_sd_warn(parent, target, name, warn);
}

}  // namespace

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name) {
  return sysfs_create_link_sd_warn(kn, target, name, true);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
  return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name) {
  return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name) {
  const void *ns = nullptr;
  spin_lock(&sysfs_symlink_target_lock);
  // Entries are found by name and tag together, so a namespaced parent needs the target's tag. If
  // the target's directory is already gone, the tag stays null.
  if (targ->sd && kernfs_ns_enabled(kobj->sd))
    ns = targ->sd->ns;
  spin_unlock(&sysfs_symlink_target_lock);
  (void)kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(kobject *kobj, const char *name) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  (void)kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_name, const void *new_ns) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  const void *old_ns = nullptr;
  if (targ->sd)
    old_ns = targ->sd->ns;
  int result = -ENOENT;
  kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
  if (!kn)
    return result;
  result = -EINVAL;
  // The name alone is not enough: a plain file called `old`, or a link to some other kobject, is
  // left as it is and gives -EINVAL.
  if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
  kernfs_put(kn);
  return result;
}

// Links to an entry inside the target's directory, under the same name, and not to the directory
// itself. Two references are held on the way: one on the directory for the lookup, one on the
// entry for the link.
int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name) {
  spin_lock(&sysfs_symlink_target_lock);
  kernfs_node *target = target_kobj->sd;
  if (target)
    kernfs_get(target);
  spin_unlock(&sysfs_symlink_target_lock);
  if (!target)
    return -ENOENT;
  kernfs_node *entry = kernfs_find_and_get(target, target_name);
  if (!entry) {
    kernfs_put(target);
    return -ENOENT;
  }
  kernfs_node *link = kernfs_create_link(kobj->sd, target_name, entry);
  if (IS_ERR(link) && PTR_ERR(link) == -EEXIST)
    sysfs_warn_dup(kobj->sd, target_name);
  kernfs_put(entry);
  kernfs_put(target);
  return IS_ERR(link) ? PTR_ERR<int>(link) : 0;
}

}  // namespace zavik

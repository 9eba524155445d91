// The "sysfs" file system: one kernfs hierarchy for every kobject directory,
// mounted as a kernfs super block per network-namespace tag.
#include <zavik/dcache.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/sysfs.h>

#include "sysfs.h"

namespace zavik {

// Creates the one kernfs tree at boot, publishes its top node for callers that name no kobject,
// and then registers the file system type. A mount passes kernfs a reference on the caller's
// network-namespace tag. A new super block keeps that reference until it is killed; in the other
// cases the mount gives it back itself.
kernfs_node *sysfs_root_kn;

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

kernfs_root *sysfs_root;

dentry *sysfs_mount(file_system_type *fs_type, int flags, const char *, void *) {
  if (!(flags & SBF_KERNMOUNT)) {
    if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
      return ERR_PTR<dentry>(-EPERM);
  }
  void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
  bool new_sb = false;
  dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
  // With new_sb false an existing super block answered the mount and has its own reference on the
  // tag, so this one would leak if it were kept.
  if (IS_ERR(root) || !new_sb)
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
  if (!IS_ERR(root) && new_sb)
    root->d_sb->s_iflags |= SBI_USERNS_VISIBLE;
  return root;
}

void sysfs_kill_sb(super_block *sb) {
  // The tag is read first because kernfs_kill_sb takes the super block apart; the reference goes
  // last, once nothing mounted uses the tag.
  void *ns = const_cast<void *>(kernfs_super_ns(sb));
  kernfs_kill_sb(sb);
  kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FSF_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

int __init sysfs_init() {
  sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
  if (IS_ERR(sysfs_root))
    return PTR_ERR<int>(sysfs_root);
  sysfs_root_kn = sysfs_root->kn;
  // Registration comes after the root is set up, since a mount may arrive as soon as the type is
  // known.
  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_destroy_root(sysfs_root);
    return err;
  }
  return 0;
}

}  // namespace zavik

// kernfs symbolic links: a node holding its target node, read back as a
// path relative to the link's directory.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "kernfs-internal.h"

namespace zavik {

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target) {
  kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
  if (!kn)
    return ERR_PTR<kernfs_node>(-ENOMEM);
  if (kernfs_ns_enabled(parent))
    kn->ns = target->ns;
  kn->symlink.target_kn = target;
  kernfs_get(target);
  int error = kernfs_add_one(kn);
  if (!error)
    return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(error);
}

namespace {

// The target relative to the link's directory: "../" for each level up to
// the first common ancestor, then the names down to the target.
int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *path) {
  kernfs_node *base = parent;
  char *s = path;
  int len = 0;
  // The hierarchy's root has no name to point at.
  if (!target->parent)
    return -EINVAL;
  // Up from the link's directory until base is an ancestor of the target.
  while (base->parent) {
    kernfs_node *kn = target->parent;
    while (kn->parent && base != kn)
      kn = kn->parent;
    if (base == kn)
      break;
    if ((s - path) + 3 >= PATH_MAX)
      return -ENAMETOOLONG;
    strcpy(s, "../");
    s += 3;
    base = base->parent;
  }
  // Room for the names below base.
  kernfs_node *kn = target;
  while (kn->parent && kn != base) {
    len += static_cast<int>(strlen(kn->name)) + 1;
    kn = kn->parent;
  }
  if (len < 2)
    return -EINVAL;
  len--;
  if ((s - path) + len >= PATH_MAX)
    return -ENAMETOOLONG;
  // Filled from the end backwards.
  kn = target;
  while (kn->parent && kn != base) {
    int slen = static_cast<int>(strlen(kn->name));
    len -= slen;
    memcpy(s + len, kn->name, static_cast<size_t>(slen));
    if (len)
      s[--len] = '/';
    kn = kn->parent;
  }
  return 0;
}

}  // namespace

// done, when given, receives the routine that frees the returned text.
const char *kernfs_iop_get_link(dentry *d, inode *, delayed_call *done) {
  if (!d)
    return ERR_PTR<const char>(-ECHILD);
  char *body = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (!body)
    return ERR_PTR<const char>(-ENOMEM);
  kernfs_node *kn = kernfs_dentry_node(d);
  mutex_lock(&kernfs_mutex);
  int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
  mutex_unlock(&kernfs_mutex);
  if (error < 0) {
    kfree(body);
    return ERR_PTR<const char>(error);
  }
  if (done)
    set_delayed_call(done, kfree_link, body);
  return body;
}

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace zavik

// Overlay inodes: finding and making them, attributes with stable inode
// numbers, permission, attribute and time changes, link reading, extended
// attributes, the copy-up decision on open, and the persistent link count of
// indexed hard links.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/fcntl.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

int ovl_setattr(dentry *d, iattr *attr) {
  int err = setattr_prepare(d, attr);
  if (err)
    return err;
  err = ovl_want_write(d);
  if (err)
    goto out;
  err = ovl_copy_up(d);
  if (!err) {
    dentry *upperdentry = ovl_dentry_upper(d);
    // The upper file system drops the set-id bits itself.
    if (attr->ia_valid & (IA_KILL_SUID | IA_KILL_SGID))
      attr->ia_valid &= ~IA_MODE;
    inode_lock(upperdentry->d_inode);
    const cred *old_cred = ovl_override_creds(d->d_sb);
    err = notify_change(upperdentry, attr, nullptr);
    revert_creds(old_cred);
    if (!err)
      ovl_copyattr(upperdentry->d_inode, d->d_inode);
    inode_unlock(upperdentry->d_inode);
  }
  ovl_drop_write(d);
out:
  return err;
}

int ovl_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned flags) {
  dentry *d = p->dentry;
  super_block *sb = d->d_sb;
  path realpath;
  const cred *old_cred;
  bool is_dir = S_ISDIR(d->d_inode->i_mode);
  int type = ovl_path_real(d, &realpath);
  int err;

  old_cred = ovl_override_creds(sb);
  err = vfs_getattr(&realpath, stat, request_mask, flags);
  if (err)
    goto out;

  if (ovl_same_sb(sb)) {
    if (OVL_TYPE_ORIGIN(type)) {
      stat_info lowerstat;
      u32 lowermask = OVL_STATX_INO | (!is_dir ? OVL_STATX_NLINK : 0);
      ovl_path_lower(d, &realpath);
      err = vfs_getattr(&realpath, &lowerstat, lowermask, flags);
      if (err)
        goto out;
      WARN_ON_ONCE(stat->dev != lowerstat.dev);
      // The origin's number stays stable across copy-up; a broken hard link
      // keeps its own upper number.
      if (is_dir || lowerstat.nlink == 1 || ovl_test_flag(OVL_INDEX, d->d_inode))
        stat->ino = lowerstat.ino;
    }
    stat->dev = d->d_sb->s_dev;
  } else if (is_dir) {
    stat->dev = d->d_sb->s_dev;
    stat->ino = d->d_inode->i_ino;
  }

  if (is_dir && OVL_TYPE_MERGE(type))
    stat->nlink = 1;
  if (!is_dir && ovl_test_flag(OVL_INDEX, d->d_inode))
    stat->nlink = d->d_inode->i_nlink;
out:
  revert_creds(old_cred);
  return err;
}

int ovl_permission(struct inode *in, int mask) {
  struct inode *upperinode = ovl_inode_upper(in);
  struct inode *realinode = upperinode ? upperinode : ovl_inode_lower(in);
  const cred *old_cred;
  int err;
  if (!realinode) {
    WARN_ON(!(mask & PERM_NOT_BLOCK));
    return -ECHILD;
  }
  // The caller's own rights on the overlay inode come first.
  err = generic_permission(in, mask);
  if (err)
    return err;
  old_cred = ovl_override_creds(in->i_sb);
  // A lower file is only ever read by the overlay: writing goes to the copy.
  if (!upperinode && !ovl_special_file(realinode->i_mode) && (mask & PERM_WRITE)) {
    mask &= ~(PERM_WRITE | PERM_APPEND);
    mask |= PERM_READ;
  }
  err = inode_permission(realinode, mask);
  revert_creds(old_cred);
  return err;
}

namespace {

const char *ovl_get_link(dentry *d, struct inode *, delayed_call *done) {
  if (!d)
    return ERR_PTR<const char>(-ECHILD);
  const cred *old_cred = ovl_override_creds(d->d_sb);
  const char *p = vfs_get_link(ovl_dentry_real(d), done);
  revert_creds(old_cred);
  return p;
}

}  // namespace

bool ovl_is_private_xattr(const char *name) { return strncmp(name, OVL_XATTR_PREFIX, OVL_XATTR_PREFIX_LEN) == 0; }

int ovl_xattr_set(dentry *d, struct inode *, const char *name, const void *value, size_t size, int flags) {
  int err;
  dentry *upperdentry = ovl_i_dentry_upper(d->d_inode);
  dentry *realdentry = upperdentry ? upperdentry : ovl_dentry_lower(d);
  const cred *old_cred;

  err = ovl_want_write(d);
  if (err)
    goto out;
  if (!value && !upperdentry) {
    // Nothing to remove below: no copy-up for it.
    err = static_cast<int>(__vfs_getxattr(realdentry, realdentry->d_inode, name, nullptr, 0));
    if (err < 0)
      goto out_drop_write;
  }
  err = ovl_copy_up(d);
  if (err)
    goto out_drop_write;
  realdentry = ovl_dentry_upper(d);
  old_cred = ovl_override_creds(d->d_sb);
  if (value) {
    err = vfs_setxattr(realdentry, name, value, size, flags);
  } else {
    WARN_ON(flags != XATTR_REPLACE);
    err = vfs_removexattr(realdentry, name);
  }
  revert_creds(old_cred);
out_drop_write:
  ovl_drop_write(d);
out:
  return err;
}

int ovl_xattr_get(dentry *d, struct inode *, const char *name, void *value, size_t size) {
  dentry *upper = ovl_i_dentry_upper(d->d_inode);
  dentry *realdentry = upper ? upper : ovl_dentry_lower(d);
  const cred *old_cred = ovl_override_creds(d->d_sb);
  ssize_t res = vfs_getxattr(realdentry, name, value, size);
  revert_creds(old_cred);
  return static_cast<int>(res);
}

namespace {

bool ovl_can_list(const char *s) {
  // Names of the overlay itself are never shown.
  if (strncmp(s, "trusted.", 8) != 0)
    return true;
  return !ovl_is_private_xattr(s) && ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
}

}  // namespace

ssize_t ovl_listxattr(dentry *d, char *list, size_t size) {
  dentry *realdentry = ovl_dentry_real(d);
  const cred *old_cred = ovl_override_creds(d->d_sb);
  ssize_t res = vfs_listxattr(realdentry, list, size);
  revert_creds(old_cred);
  if (res <= 0 || size == 0)
    return res;
  char *s = list;
  size_t len = static_cast<size_t>(res);
  while (len > 0) {
    size_t slen = strnlen(s, len) + 1;
    if (WARN_ON(slen > len))
      return -EIO;
    len -= slen;
    if (!ovl_can_list(s)) {
      res -= static_cast<ssize_t>(slen);
      memmove(s, s + slen, len);
    } else {
      s += slen;
    }
  }
  return res;
}

void *ovl_get_acl(struct inode *, int) { return nullptr; }

namespace {

bool ovl_open_need_copy_up(dentry *d, unsigned flags) {
  // Copy up of a disconnected or already copied-up object is not needed.
  if (ovl_dentry_upper(d) && ovl_dentry_has_upper_alias(d))
    return false;
  if (ovl_special_file(d->d_inode->i_mode))
    return false;
  if (!(((flags + 1) & O_ACCMODE) & 2) && !(flags & O_TRUNC))
    return false;
  return true;
}

}  // namespace

int ovl_open_maybe_copy_up(dentry *d, unsigned file_flags) {
  int err = 0;
  if (ovl_open_need_copy_up(d, file_flags)) {
    err = ovl_want_write(d);
    if (!err) {
      err = ovl_copy_up_flags(d, static_cast<int>(file_flags));
      ovl_drop_write(d);
    }
  }
  return err;
}

int ovl_update_time(struct inode *in, timespec64 *, int flags) {
  if (flags & 1 /* access time */) {
    dentry *alias = d_find_any_alias(in);
    if (alias) {
      path upperpath;
      ovl_path_upper(alias, &upperpath);
      if (upperpath.dentry) {
        touch_atime(&upperpath);
        in->i_atime = upperpath.dentry->d_inode->i_atime;
      }
      dput(alias);
    }
  }
  return 0;
}

namespace {

const inode_operations ovl_file_inode_operations = {
    .permission = ovl_permission,
    .get_acl = ovl_get_acl,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

const inode_operations ovl_symlink_inode_operations = {
    .get_link = ovl_get_link,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

void ovl_fill_inode(struct inode *in, umode_t mode, dev_t rdev) {
  in->i_ino = get_next_ino();
  in->i_mode = mode;
  in->i_flags |= IFL_NOCMTIME;
  switch (mode & S_IFMT) {
    case S_IFREG:
      in->i_op = &ovl_file_inode_operations;
      break;
    case S_IFDIR:
      in->i_op = &ovl_dir_inode_operations;
      in->i_fop = &ovl_dir_operations;
      break;
    case S_IFLNK:
      in->i_op = &ovl_symlink_inode_operations;
      break;
    default:
      in->i_op = &ovl_file_inode_operations;
      init_special_inode(in, mode, rdev);
      break;
  }
}

// Writes the overlay link count relative to the real inode's own count.
int ovl_set_nlink_common(dentry *d, dentry *realdentry, const char *format) {
  struct inode *in = d->d_inode;
  struct inode *realinode = realdentry->d_inode;
  char buf[13];
  int len = snprintf(buf, sizeof(buf), format, static_cast<int>(in->i_nlink - realinode->i_nlink));
  if (WARN_ON(len >= static_cast<int>(sizeof(buf))))
    return -EIO;
  dentry *upper = ovl_dentry_upper(d);
  return vfs_setxattr(upper, OVL_XATTR_NLINK, buf, static_cast<size_t>(len), 0);
}

}  // namespace

int ovl_set_nlink_upper(dentry *d) { return ovl_set_nlink_common(d, ovl_dentry_upper(d), "U%+i"); }

int ovl_set_nlink_lower(dentry *d) { return ovl_set_nlink_common(d, ovl_dentry_lower(d), "L%+i"); }

unsigned ovl_get_nlink(dentry *lowerdentry, dentry *upperdentry, unsigned fallback) {
  int nlink_diff;
  int nlink;
  char buf[13];
  int err;
  if (!lowerdentry || !upperdentry || lowerdentry->d_inode->i_nlink == 1)
    return fallback;
  err = static_cast<int>(__vfs_getxattr(upperdentry, upperdentry->d_inode, OVL_XATTR_NLINK, buf, sizeof(buf) - 1));
  if (err < 0)
    goto fail;
  buf[err] = '\0';
  if ((buf[0] != 'L' && buf[0] != 'U') || (buf[1] != '+' && buf[1] != '-'))
    goto fail;
  err = kstrtoint(buf + 1, 10, &nlink_diff);
  if (err < 0)
    goto fail;
  nlink = static_cast<int>(buf[0] == 'L' ? lowerdentry->d_inode->i_nlink : upperdentry->d_inode->i_nlink);
  nlink += nlink_diff;
  if (nlink <= 0)
    goto fail;
  return static_cast<unsigned>(nlink);
fail:
  ovl_warn_rl("failed to get index nlink (%pd2, err=%i)\n", upperdentry, err);
  return fallback;
}

struct inode *ovl_new_inode(super_block *sb, umode_t mode, dev_t rdev) {
  struct inode *in = new_inode(sb);
  if (in)
    ovl_fill_inode(in, mode, rdev);
  return in;
}

namespace {

int ovl_inode_test(struct inode *in, void *data) { return in->i_private == data; }

int ovl_inode_set(struct inode *in, void *data) {
  in->i_private = data;
  return 0;
}

bool ovl_verify_inode(struct inode *in, dentry *lowerdentry, dentry *upperdentry) {
  // A directory that gained or lost a layer is a different object now.
  if (S_ISDIR(in->i_mode)) {
    if (!lowerdentry && ovl_inode_lower(in))
      return false;
    if (!upperdentry && ovl_inode_upper(in))
      return false;
  }
  if (lowerdentry && ovl_inode_lower(in) != lowerdentry->d_inode)
    return false;
  if (upperdentry && ovl_inode_upper(in) != upperdentry->d_inode)
    return false;
  return true;
}

}  // namespace

struct inode *ovl_get_inode(dentry *d, dentry *upperdentry, dentry *index) {
  dentry *lowerdentry = ovl_dentry_lower(d);
  struct inode *realinode = upperdentry ? upperdentry->d_inode : nullptr;
  struct inode *in;
  bool bylower;
  if (!realinode)
    realinode = lowerdentry->d_inode;

  // Hard links of a lower file share one overlay inode only when copy-up
  // will keep them together (the index) or nothing is ever copied up.
  if (!lowerdentry)
    bylower = false;
  else if (index)
    bylower = true;
  else if (!OVL_FS(d->d_sb)->upper_mnt)
    bylower = true;
  else if ((upperdentry || !ovl_indexdir(d->d_sb)) && !d_is_dir(lowerdentry) &&
           lowerdentry->d_inode->i_nlink > 1)
    bylower = false;
  else
    bylower = true;

  if (!upperdentry && !bylower) {
    in = new_inode(d->d_sb);
    if (!in)
      goto out_nomem;
    ovl_fill_inode(in, realinode->i_mode, realinode->i_rdev);
    set_nlink(in, realinode->i_nlink);
    ovl_inode_init(in, nullptr, lowerdentry);
    return in;
  }
  {
    struct inode *key = bylower ? lowerdentry->d_inode : upperdentry->d_inode;
    in = iget5_locked(d->d_sb, reinterpret_cast<unsigned long>(key), ovl_inode_test, ovl_inode_set, key);
    if (!in)
      goto out_nomem;
    if (!(in->i_state & ISTATE_NEW)) {
      if (!ovl_verify_inode(in, lowerdentry, upperdentry)) {
        iput(in);
        return ERR_PTR<struct inode>(-ESTALE);
      }
      dput(upperdentry);
      return in;
    }
    bool is_dir = S_ISDIR(realinode->i_mode);
    unsigned nlink = is_dir ? 1 : ovl_get_nlink(lowerdentry, upperdentry, realinode->i_nlink);
    set_nlink(in, nlink);
    ovl_fill_inode(in, realinode->i_mode, realinode->i_rdev);
    ovl_inode_init(in, upperdentry, lowerdentry);
    if (upperdentry && ovl_check_dir_xattr(upperdentry, OVL_XATTR_IMPURE))
      ovl_set_flag(OVL_IMPURE, in);
    unlock_new_inode(in);
    return in;
  }
out_nomem:
  dput(upperdentry);
  return ERR_PTR<struct inode>(-ENOMEM);
}

int ovl_nlink_start(dentry *d, bool *locked) {
  const cred *old_cred;
  int err;
  if (!d->d_inode || d_is_dir(d))
    return 0;
  ovl_inode *oi = OVL_I(d->d_inode);
  // The index entry and its count must exist before the change.
  if (ovl_indexdir(d->d_sb) && !ovl_dentry_has_upper_alias(d) && ovl_inode_lower(d->d_inode) &&
      ovl_inode_lower(d->d_inode)->i_nlink > 1) {
    err = ovl_copy_up(d);
    if (err)
      return err;
  }
  err = mutex_lock_interruptible(&oi->lock);
  if (err)
    return err;
  if (!ovl_test_flag(OVL_INDEX, d->d_inode))
    goto out;
  old_cred = ovl_override_creds(d->d_sb);
  err = ovl_set_nlink_upper(d);
  revert_creds(old_cred);
out:
  if (err)
    mutex_unlock(&oi->lock);
  else
    *locked = true;
  return err;
}

namespace {

void ovl_cleanup_index(dentry *d) {
  dentry *indexdir = ovl_indexdir(d->d_sb);
  struct inode *dir = indexdir->d_inode;
  dentry *lowerdentry = ovl_dentry_lower(d);
  dentry *upperdentry = ovl_dentry_upper(d);
  dentry *index = nullptr;
  struct inode *in;
  hashlen_name name;
  int err = ovl_get_index_name(lowerdentry, &name);
  if (err)
    goto fail;
  in = upperdentry->d_inode;
  if (in->i_nlink != 1) {
    ovl_warn_rl("cleanup linked index (%pd2, ino=%lu, nlink=%u)\n", upperdentry, in->i_ino, in->i_nlink);
    // An upper hard link made behind the overlay's back still uses it.
    set_nlink(d->d_inode, in->i_nlink - 1);
    err = ovl_set_nlink_upper(d);
    goto out;
  }
  inode_lock(dir);
  index = lookup_one_len(reinterpret_cast<const char *>(name.name), indexdir, static_cast<int>(name_len(name)));
  err = PTR_ERR(index);
  if (!IS_ERR(index))
    err = ovl_cleanup(dir, index);
  else
    index = nullptr;
  inode_unlock(dir);
  if (err)
    goto fail;
out:
  kfree(name.name);
  dput(index);
  return;
fail:
  pr_err("overlayfs: cleanup index of '%pd2' failed (%i)\n", d, err);
  goto out;
}

}  // namespace

void ovl_nlink_end(dentry *d, bool locked) {
  if (!locked)
    return;
  if (ovl_test_flag(OVL_INDEX, d->d_inode) && d->d_inode->i_nlink == 0) {
    const cred *old_cred = ovl_override_creds(d->d_sb);
    ovl_cleanup_index(d);
    revert_creds(old_cred);
  }
  mutex_unlock(&OVL_I(d->d_inode)->lock);
}

namespace {

int ovl_own_xattr_get(const xattr_handler *, dentry *, struct inode *, const char *, void *, size_t) {
  return -EOPNOTSUPP;
}

int ovl_own_xattr_set(const xattr_handler *, dentry *, struct inode *, const char *, const void *, size_t, int) {
  return -EOPNOTSUPP;
}

int ovl_other_xattr_get(const xattr_handler *, dentry *d, struct inode *in, const char *name, void *buffer,
                        size_t size) {
  return ovl_xattr_get(d, in, name, buffer, size);
}

int ovl_other_xattr_set(const xattr_handler *, dentry *d, struct inode *in, const char *name, const void *value,
                        size_t size, int flags) {
  return ovl_xattr_set(d, in, name, value, size, flags);
}

const xattr_handler ovl_own_xattr_handler = {
    .name = nullptr,
    .prefix = OVL_XATTR_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = ovl_own_xattr_get,
    .set = ovl_own_xattr_set,
};

const xattr_handler ovl_other_xattr_handler = {
    .name = nullptr,
    .prefix = "",  // every other name
    .flags = 0,
    .list = nullptr,
    .get = ovl_other_xattr_get,
    .set = ovl_other_xattr_set,
};

}  // namespace

const xattr_handler *const ovl_xattr_handlers[] = {&ovl_own_xattr_handler, &ovl_other_xattr_handler, nullptr};

}  // namespace zavik

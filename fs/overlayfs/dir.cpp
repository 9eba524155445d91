// Overlay directory changes, all made in the upper layer: creation (over
// whiteouts through temporary names in the work directory), hard links,
// removal leaving whiteouts, clearing of merged directories, and rename with
// redirects or EXDEV.
#include <zavik/cred.h>
#include <zavik/fs_struct.h>
#include <zavik/kdev_t.h>
#include <zavik/moduleparam.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

namespace {

// Temporary names in work directories, shared by all overlay mounts.
u32 ovl_temp_id;

}  // namespace

// The caller holds the lock of wdir and keeps its own reference to wdentry. Callers in copy-up and
// below cast the result away, so a leftover that cannot be removed is logged but does not fail
// their operation.
int ovl_cleanup(struct inode *wdir, dentry *wdentry) {
  int err;
  dget(wdentry);
  if (d_is_dir(wdentry))
    err = vfs_rmdir(wdir, wdentry);
  else
    err = vfs_unlink(wdir, wdentry, nullptr);
  dput(wdentry);
  if (err)
    pr_err("overlayfs: cleanup of '%pd2' failed (%i)\n", wdentry, err);
  return err;
}

dentry *ovl_lookup_temp(dentry *workdir) {
  // The longest name is the # sign, eight hex digits and the NUL, 10 bytes in all.
  char name[20];
  snprintf(name, sizeof(name), "#%x", ++ovl_temp_id);
  dentry *temp = lookup_one_len(name, workdir, static_cast<int>(strlen(name)));
  // A name already in use is refused with EIO, not reused. A dentry returned without error is
  // therefore negative, as ovl_create_real requires.
  if (!IS_ERR(temp) && temp->d_inode) {
    pr_err("overlayfs: workdir/%s already exists\n", name);
    dput(temp);
    temp = ERR_PTR<dentry>(-EIO);
  }
  return temp;
}

namespace {

// A whiteout under a temporary name in the work directory.
dentry *ovl_whiteout(dentry *workdir) {
  struct inode *wdir = workdir->d_inode;
  dentry *whiteout = ovl_lookup_temp(workdir);
  if (IS_ERR(whiteout))
    return whiteout;
  int err = vfs_whiteout(wdir, whiteout);
  if (err) {
    dput(whiteout);
    whiteout = ERR_PTR<dentry>(err);
  }
  return whiteout;
}

}  // namespace

// With hardlink set this makes a further link, and attr is not read and may be null. A newdentry
// that is already positive gives ESTALE, since the name was expected to be free.
int ovl_create_real(struct inode *dir, dentry *newdentry, cattr *attr, dentry *hardlink, bool) {
  int err;
  if (newdentry->d_inode)
    return -ESTALE;
  if (hardlink) {
    err = vfs_link(hardlink, dir, newdentry, nullptr);
  } else {
    switch (attr->mode & S_IFMT) {
      case S_IFREG:
        err = vfs_create(dir, newdentry, attr->mode, true);
        break;
      case S_IFDIR:
        err = vfs_mkdir(dir, newdentry, attr->mode);
        break;
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK:
        err = vfs_mknod(dir, newdentry, attr->mode, attr->rdev);
        break;
      case S_IFLNK:
        err = vfs_symlink(dir, newdentry, attr->link);
        break;
      default:
        err = -EPERM;
    }
  }
  if (!err && WARN_ON(!newdentry->d_inode))
    err = -ENOENT;  // a file system that left the dentry negative
  return err;
}

namespace {

// The dentry is marked opaque only after the attribute is stored, so memory never claims a mark
// that the upper layer lacks. xerr is the error for an upper without attributes: ovl_rename passes
// EXDEV so that user space copies instead.
int ovl_set_opaque_xerr(dentry *d, dentry *upper, int xerr) {
  int err = ovl_check_setxattr(d, upper, OVL_XATTR_OPAQUE, "y", 1, xerr);
  if (!err)
    ovl_dentry_set_opaque(d);
  return err;
}

int ovl_set_opaque(dentry *d, dentry *upperdentry) {
  // Without attributes a new directory cannot hide the lower ones: fail
  // with EIO rather than show lower content.
  return ovl_set_opaque_xerr(d, upperdentry, -EIO);
}

// Consumes the reference to newdentry. A new inode keeps it through ovl_inode_update; for a hard
// link the inode already has its upper, so the reference is dropped. Callers set their pointer to
// null afterwards, which turns their own dput into a no-op.
void ovl_instantiate(dentry *d, struct inode *in, dentry *newdentry, bool hardlink) {
  ovl_dentry_version_inc(d->d_parent, false);
  ovl_dentry_set_upper_alias(d);
  if (!hardlink) {
    ovl_inode_update(in, newdentry);
    ovl_copyattr(newdentry->d_inode, in);
  } else {
    WARN_ON(ovl_inode_real(in) != newdentry->d_inode);
    dput(newdentry);
    inc_nlink(in);
  }
  d_instantiate(d, in);
  // The next lookup finds the new link together with its lower origin.
  if (hardlink)
    d_drop(d);
}

bool ovl_type_merge(dentry *d) { return OVL_TYPE_MERGE(ovl_path_type(d)); }

bool ovl_type_origin(dentry *d) { return OVL_TYPE_ORIGIN(ovl_path_type(d)); }

// True when lower content takes part, either merged with an upper or alone. Moving the upper
// directory by itself would lose that content.
bool ovl_type_merge_or_lower(dentry *d) {
  int type = ovl_path_type(d);
  return OVL_TYPE_MERGE(type) || !OVL_TYPE_UPPER(type);
}

int ovl_create_upper(dentry *d, struct inode *in, cattr *attr, dentry *hardlink) {
  dentry *upperdir = ovl_dentry_upper(d->d_parent);
  struct inode *udir = upperdir->d_inode;
  dentry *newdentry;
  int err;
  // A mode of 0666 with umask 022 becomes 0644. An upper with ACL support is left to apply its own
  // rule, as a default ACL can take the place of the umask. attr is null for a hard link, so that
  // test comes first.
  if (!hardlink && !(upperdir->d_sb->s_flags & SBF_POSIXACL))
    attr->mode &= static_cast<umode_t>(~current_umask());
  inode_lock(udir);
  newdentry = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir,
                             static_cast<int>(name_len(d->d_name)));
  err = PTR_ERR(newdentry);
  if (IS_ERR(newdentry))
    goto out_unlock;
  err = ovl_create_real(udir, newdentry, attr, hardlink, false);
  if (err)
    goto out_dput;
  // This path is taken when the name is no whiteout, so there is no lower directory of that name
  // to hide and a failure to set the mark can be ignored.
  if (ovl_type_merge(d->d_parent) && d_is_dir(newdentry))
    (void)ovl_set_opaque(d, newdentry);  // only saves later lookups
  ovl_instantiate(d, in, newdentry, hardlink != nullptr);
  newdentry = nullptr;
out_dput:
  dput(newdentry);
out_unlock:
  inode_unlock(udir);
  return err;
}

int ovl_set_attr_locked(dentry *newdentry, iattr *attr) {
  inode_lock(newdentry->d_inode);
  int err = notify_change(newdentry, attr, nullptr);
  inode_unlock(newdentry->d_inode);
  return err;
}

// Replaces an upper directory that holds only whiteouts with an empty opaque
// one, so that removing or renaming over it uncovers nothing below.
dentry *ovl_clear_empty(dentry *d, list_head *list) {
  dentry *workdir = ovl_workdir(d);
  struct inode *wdir = workdir->d_inode;
  dentry *upperdir = ovl_dentry_upper(d->d_parent);
  struct inode *udir = upperdir->d_inode;
  path upperpath;
  dentry *upper;
  dentry *opaquedir;
  stat_info st;
  int err;
  if (WARN_ON(!workdir))
    return ERR_PTR<dentry>(-EROFS);
  // Both directories are locked before the upper is examined, so the checks below still hold at
  // the exchange.
  err = ovl_lock_rename_workdir(workdir, upperdir);
  if (err)
    goto out;
  ovl_path_upper(d, &upperpath);
  err = vfs_getattr(&upperpath, &st, OVL_STATX_BASIC, 0);
  if (err)
    goto out_unlock;
  // ESTALE if the upper is no longer a directory or has left udir before the lock was taken.
  err = -ESTALE;
  if (!S_ISDIR(st.mode))
    goto out_unlock;
  upper = upperpath.dentry;
  if (upper->d_parent->d_inode != udir)
    goto out_unlock;
  opaquedir = ovl_lookup_temp(workdir);
  err = PTR_ERR(opaquedir);
  if (IS_ERR(opaquedir))
    goto out_unlock;
  {
    cattr ca = {0, st.mode, nullptr};
    err = ovl_create_real(wdir, opaquedir, &ca, nullptr, true);
  }
  if (err)
    goto out_dput;
  // The copy is finished before it becomes visible. ovl_copy_xattr leaves out the overlay's own
  // marks, so the opaque mark is set separately afterwards.
  err = ovl_copy_xattr(upper, opaquedir);
  if (err)
    goto out_cleanup;
  err = ovl_set_opaque(d, opaquedir);
  if (err)
    goto out_cleanup;
  inode_lock(opaquedir->d_inode);
  err = ovl_set_attr(opaquedir, &st);
  inode_unlock(opaquedir->d_inode);
  if (err)
    goto out_cleanup;
  // The exchange puts the empty directory under the name and the old one into the work directory,
  // and the name is never missing in between. The whiteouts in list must go first, because only an
  // empty directory can be removed.
  err = vfs_rename(wdir, opaquedir, udir, upper, nullptr, RENAME_EXCHANGE);
  if (err)
    goto out_cleanup;
  ovl_cleanup_whiteouts(upper, list);
  (void)ovl_cleanup(wdir, upper);
  unlock_rename(workdir, upperdir);
  // The upper of this dentry changed.
  d_drop(d);
  // The caller receives the reference and later compares this dentry with a fresh lookup, to
  // notice a change made after the unlock.
  return opaquedir;

out_cleanup:
  (void)ovl_cleanup(wdir, opaquedir);
out_dput:
  dput(opaquedir);
out_unlock:
  unlock_rename(workdir, upperdir);
out:
  return ERR_PTR<dentry>(err);
}

// Gives an error pointer if the check or the replacement fails, null if d is empty and needs no
// replacement, or the new opaque directory with a reference. Callers test IS_ERR first and may
// pass null to dput.
dentry *ovl_check_empty_and_clear(dentry *d) {
  LIST_HEAD(list);
  dentry *ret = nullptr;
  int type = ovl_path_type(d);
  int err = ovl_check_empty_dir(d, &list);
  if (err) {
    ret = ERR_PTR<dentry>(err);
    goto out_free;
  }
  // Only a merged directory with an upper needs clearing; a pure lower one
  // is replaced by a whiteout.
  if (OVL_TYPE_MERGE(type) && OVL_TYPE_UPPER(type))
    ret = ovl_clear_empty(d, &list);
out_free:
  ovl_cache_free(&list);
  return ret;
}

// Builds the object in the work directory and renames it onto the whiteout. Deleting the whiteout
// first would let the lower object show through until the new one arrived.
int ovl_create_over_whiteout(dentry *d, struct inode *in, cattr *cattr_, dentry *hardlink) {
  dentry *workdir = ovl_workdir(d);
  struct inode *wdir = workdir ? workdir->d_inode : nullptr;
  dentry *upperdir = ovl_dentry_upper(d->d_parent);
  struct inode *udir = upperdir->d_inode;
  dentry *upper;
  dentry *newdentry;
  int err;
  if (WARN_ON(!workdir))
    return -EROFS;
  err = ovl_lock_rename_workdir(workdir, upperdir);
  if (err)
    goto out;
  newdentry = ovl_lookup_temp(workdir);
  err = PTR_ERR(newdentry);
  if (IS_ERR(newdentry))
    goto out_unlock;
  upper = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir,
                         static_cast<int>(name_len(d->d_name)));
  err = PTR_ERR(upper);
  if (IS_ERR(upper))
    goto out_dput;
  // The dentry said whiteout before the lock was held; if the upper layer now holds something
  // else, nothing is created.
  err = -ESTALE;
  if (!ovl_is_whiteout(upper))
    goto out_dput2;
  err = ovl_create_real(wdir, newdentry, cattr_, hardlink, true);
  if (err)
    goto out_dput2;
  // The umask or a set-group-ID parent may have changed the mode.
  if (!hardlink && !S_ISLNK(cattr_->mode) && newdentry->d_inode->i_mode != cattr_->mode) {
    iattr attr = {};
    attr.ia_valid = IA_MODE;
    attr.ia_mode = cattr_->mode;
    err = ovl_set_attr_locked(newdentry, &attr);
    if (err)
      goto out_cleanup;
  }
  // A directory cannot be renamed over a whiteout, which is no directory, so the two are exchanged
  // and the whiteout is deleted from the work directory. The opaque mark must be set before that,
  // since it takes over the hiding of a lower directory. Other kinds simply replace the whiteout.
  // cattr_ is null for a hard link, so hardlink is tested first.
  if (!hardlink && S_ISDIR(cattr_->mode)) {
    err = ovl_set_opaque(d, newdentry);
    if (err)
      goto out_cleanup;
    err = vfs_rename(wdir, newdentry, udir, upper, nullptr, RENAME_EXCHANGE);
    if (err)
      goto out_cleanup;
    (void)ovl_cleanup(wdir, upper);
  } else {
    err = vfs_rename(wdir, newdentry, udir, upper, nullptr, 0);
    if (err)
      goto out_cleanup;
  }
  ovl_instantiate(d, in, newdentry, hardlink != nullptr);
  newdentry = nullptr;
out_dput2:
  dput(upper);
out_dput:
  dput(newdentry);
out_unlock:
  unlock_rename(workdir, upperdir);
out:
  return err;
// The object was created but not installed, so its temporary name is removed while the work
// directory is still locked.
out_cleanup:
  (void)ovl_cleanup(wdir, newdentry);
  goto out_dput2;
}

int ovl_create_or_link(dentry *d, struct inode *in, cattr *attr, dentry *hardlink, bool origin) {
  int err;
  const cred *old_cred;
  cred *override_cred;
  dentry *parent = d->d_parent;
  // The parent needs an upper directory first, because the new name is created there.
  err = ovl_copy_up(parent);
  if (err)
    return err;
  old_cred = ovl_override_creds(d->d_sb);
  // A link to an object with an origin makes the parent impure.
  if (origin) {
    err = ovl_set_impure(parent, ovl_dentry_upper(parent));
    if (err)
      goto out_revert_creds;
  }
  err = -ENOMEM;
  override_cred = prepare_creds();
  if (override_cred) {
    // The upper object gets the overlay inode's owner.
    override_cred->fsuid = in->i_uid;
    override_cred->fsgid = in->i_gid;
    // override_creds returns the credentials installed by ovl_override_creds, and their reference
    // is dropped here. The next call drops the one from prepare_creds; the installed credentials
    // keep their own until revert_creds.
    put_cred(override_creds(override_cred));
    put_cred(override_cred);
    if (!ovl_dentry_is_whiteout(d))
      err = ovl_create_upper(d, in, attr, hardlink);
    else
      err = ovl_create_over_whiteout(d, in, attr, hardlink);
  }
out_revert_creds:
  revert_creds(old_cred);
  if (!err) {
    // The overlay inode was set up before its upper object existed, so the two are compared here.
    // A difference is only reported, as the object is already in place.
    struct inode *realinode = ovl_inode_upper(in);
    WARN_ON(in->i_mode != realinode->i_mode);
    WARN_ON(in->i_uid != realinode->i_uid);
    WARN_ON(in->i_gid != realinode->i_gid);
  }
  return err;
}

int ovl_create_object(dentry *d, int mode, dev_t rdev, const char *link) {
  int err;
  struct inode *in;
  cattr attr = {rdev, 0, link};
  err = ovl_want_write(d);
  if (err)
    goto out;
  err = -ENOMEM;
  in = ovl_new_inode(d->d_sb, static_cast<umode_t>(mode), rdev);
  if (!in)
    goto out_drop_write;
  // The mode can change here, for instance when a directory inherits the set-group-ID bit of its
  // parent. attr.mode is therefore read back from the inode and not taken from the argument.
  inode_init_owner(in, d->d_parent->d_inode, static_cast<umode_t>(mode));
  attr.mode = in->i_mode;
  err = ovl_create_or_link(d, in, &attr, nullptr, false);
  // On success the dentry has taken over the inode reference through d_instantiate, so only a
  // failure drops it.
  if (err)
    iput(in);
out_drop_write:
  ovl_drop_write(d);
out:
  return err;
}

int ovl_create(struct inode *, dentry *d, umode_t mode, bool) {
  // The mask removes any file type bits the caller passed: 0100644 becomes 0644 before S_IFREG is
  // added.
  return ovl_create_object(d, (mode & 07777) | S_IFREG, 0, nullptr);
}

int ovl_mkdir(struct inode *, dentry *d, umode_t mode) {
  return ovl_create_object(d, (mode & 07777) | S_IFDIR, 0, nullptr);
}

int ovl_mknod(struct inode *, dentry *d, umode_t mode, dev_t rdev) {
  // A whiteout is the overlay's own mark, not a device a user may make.
  if (S_ISCHR(mode) && rdev == 0)
    return -EPERM;
  return ovl_create_object(d, mode, rdev, nullptr);
}

int ovl_symlink(struct inode *, dentry *d, const char *link) { return ovl_create_object(d, S_IFLNK, 0, link); }

int ovl_link(dentry *old, struct inode *, dentry *newd) {
  int err;
  bool locked = false;
  struct inode *in;
  err = ovl_want_write(old);
  if (err)
    goto out;
  // vfs_link works inside the upper layer, so both the linked object and the new parent are copied
  // up before the link count bracket opens.
  err = ovl_copy_up(old);
  if (err)
    goto out_drop_write;
  err = ovl_copy_up(newd->d_parent);
  if (err)
    goto out_drop_write;
  err = ovl_nlink_start(old, &locked);
  if (err)
    goto out_drop_write;
  in = old->d_inode;
  // This extra reference is for the new dentry. ovl_create_or_link hands it over on success, and a
  // failure gives it back.
  ihold(in);
  err = ovl_create_or_link(newd, in, nullptr, ovl_dentry_upper(old), ovl_type_origin(old));
  if (err)
    iput(in);
  ovl_nlink_end(old, locked);
out_drop_write:
  ovl_drop_write(old);
out:
  return err;
}

// Tells whether a name looked up under the lock still leads to the inode recorded for d. Requires
// that d has an upper.
bool ovl_matches_upper(dentry *d, dentry *upper) { return ovl_dentry_upper(d)->d_inode == upper->d_inode; }

// Serves names that also exist in a lower layer. d may have no upper at all; then the lookup finds
// nothing in the upper layer and the whiteout simply appears under that name.
int ovl_remove_and_whiteout(dentry *d, bool is_dir) {
  dentry *workdir = ovl_workdir(d);
  dentry *upperdir = ovl_dentry_upper(d->d_parent);
  dentry *whiteout;
  dentry *upper;
  dentry *opaquedir = nullptr;
  int err;
  int flags = 0;
  if (WARN_ON(!workdir))
    return -EROFS;
  if (is_dir) {
    opaquedir = ovl_check_empty_and_clear(d);
    err = PTR_ERR(opaquedir);
    if (IS_ERR(opaquedir))
      goto out;
  }
  err = ovl_lock_rename_workdir(workdir, upperdir);
  if (err)
    goto out_dput;
  upper = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir,
                         static_cast<int>(name_len(d->d_name)));
  err = PTR_ERR(upper);
  if (IS_ERR(upper))
    goto out_unlock;
  err = -ESTALE;
  // If the directory was replaced, the name must hold exactly that replacement; otherwise a
  // recorded upper must still match. A purely lower object has nothing to compare.
  if ((opaquedir && upper != opaquedir) || (!opaquedir && ovl_dentry_upper(d) && !ovl_matches_upper(d, upper)))
    goto out_dput_upper;
  whiteout = ovl_whiteout(workdir);
  err = PTR_ERR(whiteout);
  if (IS_ERR(whiteout))
    goto out_dput_upper;
  // A whiteout cannot be renamed over a directory, so the two change places and the directory is
  // deleted from the work directory. A file, or an absent entry, is replaced directly.
  if (d_is_dir(upper))
    flags = RENAME_EXCHANGE;
  err = vfs_rename(workdir->d_inode, whiteout, upperdir->d_inode, upper, nullptr, static_cast<unsigned>(flags));
  if (err)
    goto kill_whiteout;
  if (flags)
    (void)ovl_cleanup(workdir->d_inode, upper);
  ovl_dentry_version_inc(d->d_parent, true);
out_d_drop:
  d_drop(d);
  dput(whiteout);
out_dput_upper:
  dput(upper);
out_unlock:
  unlock_rename(workdir, upperdir);
out_dput:
  dput(opaquedir);
out:
  return err;
// The rename failed, so the whiteout still has its temporary name and is removed from there. d is
// unhashed all the same, and the next lookup reads the state anew.
kill_whiteout:
  (void)ovl_cleanup(workdir->d_inode, whiteout);
  goto out_d_drop;
}

// Serves names with no lower object beneath them, so the upper entry is deleted and no whiteout is
// left.
int ovl_remove_upper(dentry *d, bool is_dir) {
  dentry *upperdir = ovl_dentry_upper(d->d_parent);
  struct inode *dir = upperdir->d_inode;
  dentry *upper;
  dentry *opaquedir = nullptr;
  int err;
  // A redirected directory may still merge lower directories.
  if (is_dir && ovl_dentry_get_redirect(d)) {
    opaquedir = ovl_check_empty_and_clear(d);
    err = PTR_ERR(opaquedir);
    if (IS_ERR(opaquedir))
      goto out;
  }
  inode_lock(dir);
  upper = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir,
                         static_cast<int>(name_len(d->d_name)));
  err = PTR_ERR(upper);
  if (IS_ERR(upper))
    goto out_unlock;
  err = -ESTALE;
  if ((opaquedir && upper != opaquedir) || (!opaquedir && !ovl_matches_upper(d, upper)))
    goto out_dput_upper;
  if (is_dir)
    err = vfs_rmdir(dir, upper);
  else
    err = vfs_unlink(dir, upper, nullptr);
  ovl_dentry_version_inc(d->d_parent, ovl_type_origin(d));
  // The upper is gone: the overlay dentry may not keep naming it.
  if (!err)
    d_drop(d);
out_dput_upper:
  dput(upper);
out_unlock:
  inode_unlock(dir);
  dput(opaquedir);
out:
  return err;
}

int ovl_do_remove(dentry *d, bool is_dir) {
  int err;
  bool locked = false;
  const cred *old_cred;
  err = ovl_want_write(d);
  if (err)
    goto out;
  err = ovl_copy_up(d->d_parent);
  if (err)
    goto out_drop_write;
  err = ovl_nlink_start(d, &locked);
  if (err)
    goto out_drop_write;
  old_cred = ovl_override_creds(d->d_sb);
  // Plain deletion would uncover a lower object of the same name, so such a name gets a whiteout
  // instead.
  if (!ovl_lower_positive(d))
    err = ovl_remove_upper(d, is_dir);
  else
    err = ovl_remove_and_whiteout(d, is_dir);
  revert_creds(old_cred);
  // The overlay inode has its own link count, adjusted by hand: a directory drops to 0 at once,
  // while a file with 3 links goes to 2.
  if (!err) {
    if (is_dir)
      clear_nlink(d->d_inode);
    else
      drop_nlink(d->d_inode);
  }
  ovl_nlink_end(d, locked);
out_drop_write:
  ovl_drop_write(d);
out:
  return err;
}

int ovl_unlink(struct inode *, dentry *d) { return ovl_do_remove(d, false); }

int ovl_rmdir(struct inode *, dentry *d) { return ovl_do_remove(d, true); }

// With redirects on, everything may move. Without them a directory may move only if it is purely
// upper; for others ovl_rename returns EXDEV.
bool ovl_can_move(dentry *d) {
  return ovl_redirect_dir(d->d_sb) || !d_is_dir(d) || !ovl_type_merge_or_lower(d);
}

// Returns the place where lower layers are to be searched after the move, so it must run while the
// dentries still have their old names. Within one directory the bare name is enough. Otherwise the
// path from the overlay root is built from the end of buf towards its front. The caller frees the
// result.
char *ovl_get_redirect(dentry *d, bool samedir) {
  char *buf, *ret;
  dentry *tmp;
  int buflen = ovl_redirect_max + 1;
  if (samedir) {
    ret = kstrndup(reinterpret_cast<const char *>(d->d_name.name), name_len(d->d_name), GFP_KERNEL);
    return ret ? ret : ERR_PTR<char>(-ENOMEM);
  }
  buf = static_cast<char *>(kmalloc(static_cast<size_t>(buflen), GFP_KERNEL));
  if (!buf)
    return ERR_PTR<char>(-ENOMEM);
  buflen--;
  buf[buflen] = '\0';
  // With room for 10 characters and the path /a/bc, bc is placed at offset 8, a slash at 7, a at 6
  // and the last slash at 5. The result is the string from offset 5.
  for (tmp = dget(d); !IS_ROOT(tmp);) {
    const char *name = OVL_I(tmp->d_inode)->redirect;
    int thislen;
    // An ancestor that was renamed before is known to the lower layers by its redirect, which
    // therefore replaces its current name in the path.
    if (name) {
      thislen = static_cast<int>(strlen(name));
    } else {
      name = reinterpret_cast<const char *>(tmp->d_name.name);
      thislen = static_cast<int>(name_len(tmp->d_name));
    }
    // Too long to store: user space copies instead.
    if (thislen + (name[0] != '/') > buflen) {
      dput(tmp);
      kfree(buf);
      return ERR_PTR<char>(-EXDEV);
    }
    // Neither this subtraction nor the one for the slash can go below zero, because the test above
    // counted both. An absolute redirect brings its own slash.
    buflen -= thislen;
    memcpy(&buf[buflen], name, static_cast<size_t>(thislen));
    dentry *parent = dget_parent(tmp);
    dput(tmp);
    tmp = parent;
    // An ancestor's absolute redirect already leads from the root.
    if (buf[buflen] == '/')
      break;
    buflen--;
    buf[buflen] = '/';
  }
  dput(tmp);
  ret = kstrdup(&buf[buflen], GFP_KERNEL);
  kfree(buf);
  return ret ? ret : ERR_PTR<char>(-ENOMEM);
}

int ovl_set_redirect(dentry *d, bool samedir) {
  const char *redirect = ovl_dentry_get_redirect(d);
  // An absolute redirect holds wherever the directory goes. A relative one names an entry in the
  // same parent, so it must become a full path once the parent changes.
  if (redirect && (samedir || redirect[0] == '/'))
    return 0;
  char *r = ovl_get_redirect(d, samedir);
  if (IS_ERR(r))
    return PTR_ERR(r);
  int err = ovl_check_setxattr(d, ovl_dentry_upper(d), OVL_XATTR_REDIRECT, r, strlen(r), -EXDEV);
  if (!err) {
    // On success the string is kept as the redirect and must not be freed here; only the failure
    // branch frees it.
    ovl_dentry_set_redirect(d, r);
  } else {
    kfree(r);
    pr_warn_ratelimited("overlay: failed to set redirect (%i)\n", err);
    // Fall back to the copy that user space makes on EXDEV.
    err = -EXDEV;
  }
  return err;
}

// Refuses what cannot move, copies up both sides, prepares the marks, then locks the upper
// directories and looks both names up again before one vfs_rename does the move. With
// RENAME_EXCHANGE newd moves as well, so the steps for old are repeated for it.
int ovl_rename(struct inode *olddir, dentry *old, struct inode *newdir, dentry *newd, unsigned flags) {
  int err;
  dentry *old_upperdir;
  dentry *new_upperdir;
  dentry *olddentry;
  dentry *newdentry;
  dentry *trap;
  bool old_opaque;
  bool new_opaque;
  bool cleanup_whiteout = false;
  bool overwrite = !(flags & RENAME_EXCHANGE);
  bool is_dir = d_is_dir(old);
  bool new_is_dir = d_is_dir(newd);
  bool samedir = olddir == newdir;
  dentry *opaquedir = nullptr;
  const cred *old_cred = nullptr;
  bool locked = false;

  err = -EINVAL;
  if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE))
    goto out;
  // The VFS has already checked that the overlay name is free. The upper layer may still hold a
  // whiteout there, which would make a rename with this flag fail.
  flags &= ~RENAME_NOREPLACE;

  // Directories that merge lower ones move only with redirects.
  err = -EXDEV;
  if (!ovl_can_move(old))
    goto out;
  if (!overwrite && !ovl_can_move(newd))
    goto out;

  err = ovl_want_write(old);
  if (err)
    goto out;
  err = ovl_copy_up(old);
  if (err)
    goto out_drop_write;
  err = ovl_copy_up(newd->d_parent);
  if (err)
    goto out_drop_write;
  if (!overwrite) {
    err = ovl_copy_up(newd);
    if (err)
      goto out_drop_write;
  } else {
    // Only a target that is overwritten loses a link. For an exchange locked stays false until it
    // reaches ovl_nlink_end.
    err = ovl_nlink_start(newd, &locked);
    if (err)
      goto out_drop_write;
  }

  old_cred = ovl_override_creds(old->d_sb);

  // The target must be empty as seen through all layers. If it has an upper that is merged, its
  // whiteouts are cleared too, because the upper rename accepts only a truly empty directory.
  if (overwrite && new_is_dir && ovl_type_merge_or_lower(newd)) {
    opaquedir = ovl_check_empty_and_clear(newd);
    err = PTR_ERR(opaquedir);
    if (IS_ERR(opaquedir)) {
      // The exit path calls dput on opaquedir, so the error pointer must not stay in it.
      opaquedir = nullptr;
      goto out_revert_creds;
    }
  }

  if (overwrite) {
    // A lower object under the old name must stay hidden after the move. RENAME_WHITEOUT leaves a
    // new whiteout there; if the target is itself a whiteout, exchanging the two brings that one
    // to the old name instead.
    if (ovl_lower_positive(old)) {
      if (!ovl_dentry_is_whiteout(newd)) {
        // Whiteout the source.
        flags |= RENAME_WHITEOUT;
      } else {
        // Switch whiteouts.
        flags |= RENAME_EXCHANGE;
      }
    } else if (is_dir && ovl_dentry_is_whiteout(newd)) {
      // Nothing lower needs hiding at the old name. The exchange is used because a directory
      // cannot be renamed over a whiteout, which is then deleted after the move.
      flags |= RENAME_EXCHANGE;
      cleanup_whiteout = true;
    }
  }

  old_upperdir = ovl_dentry_upper(old->d_parent);
  new_upperdir = ovl_dentry_upper(newd->d_parent);

  if (!samedir) {
    // An object with an origin moved in makes its new parent impure.
    if (ovl_type_origin(old)) {
      err = ovl_set_impure(newd->d_parent, new_upperdir);
      if (err)
        goto out_revert_creds;
    }
    if (!overwrite && ovl_type_origin(newd)) {
      err = ovl_set_impure(old->d_parent, old_upperdir);
      if (err)
        goto out_revert_creds;
    }
  }

  trap = lock_rename(new_upperdir, old_upperdir);
  olddentry = lookup_one_len(reinterpret_cast<const char *>(old->d_name.name), old_upperdir,
                             static_cast<int>(name_len(old->d_name)));
  err = PTR_ERR(olddentry);
  if (IS_ERR(olddentry))
    goto out_unlock;
  // The upper layer may have changed before the lock, so both names are compared with what the
  // overlay recorded, and a mismatch ends with ESTALE.
  err = -ESTALE;
  if (!ovl_matches_upper(old, olddentry))
    goto out_dput_old;
  newdentry = lookup_one_len(reinterpret_cast<const char *>(newd->d_name.name), new_upperdir,
                             static_cast<int>(name_len(newd->d_name)));
  err = PTR_ERR(newdentry);
  if (IS_ERR(newdentry))
    goto out_dput_old;
  old_opaque = ovl_dentry_is_opaque(old);
  new_opaque = ovl_dentry_is_opaque(newd);
  err = -ESTALE;
  // A target with an upper must still be that upper, or the empty directory that replaced it. A
  // target without one must be absent, or a whiteout if newd is known as opaque.
  if (newd->d_inode && ovl_dentry_upper(newd)) {
    if (opaquedir) {
      if (newdentry != opaquedir)
        goto out_dput;
    } else {
      if (!ovl_matches_upper(newd, newdentry))
        goto out_dput;
    }
  } else {
    if (!d_is_negative(newdentry) && (!new_opaque || !ovl_is_whiteout(newdentry)))
      goto out_dput;
  }
  // lock_rename returns the child through which one directory leads down to the other. Moving or
  // replacing that child would tie a directory into its own subtree.
  if (olddentry == trap)
    goto out_dput;
  if (newdentry == trap)
    goto out_dput;
  // vfs_rename does nothing for two links to one inode, so the link count and version updates
  // below would record a change that never took place.
  if (olddentry->d_inode == newdentry->d_inode)
    goto out_dput;

  err = 0;
  // The mark is stored before the rename, so the directory never appears under its new name
  // without it. A merged directory gets a redirect to keep finding its lower part. A purely upper
  // one that moves below a merged parent is made opaque, so that a lower directory of the new name
  // is not merged into it.
  if (is_dir) {
    if (ovl_type_merge_or_lower(old))
      err = ovl_set_redirect(old, samedir);
    else if (!old_opaque && ovl_type_merge(newd->d_parent))
      err = ovl_set_opaque_xerr(old, olddentry, -EXDEV);
    if (err)
      goto out_dput;
  }
  // In an exchange newd arrives in the parent of old, so it needs the same treatment with the
  // roles swapped.
  if (!overwrite && new_is_dir) {
    if (ovl_type_merge_or_lower(newd))
      err = ovl_set_redirect(newd, samedir);
    else if (!new_opaque && ovl_type_merge(old->d_parent))
      err = ovl_set_opaque_xerr(newd, newdentry, -EXDEV);
    if (err)
      goto out_dput;
  }

  err = vfs_rename(old_upperdir->d_inode, olddentry, new_upperdir->d_inode, newdentry, nullptr, flags);
  if (err)
    goto out_dput;

  // The exchange has moved the whiteout to the old name, so newdentry is now deleted from
  // old_upperdir.
  if (cleanup_whiteout)
    (void)ovl_cleanup(old_upperdir->d_inode, newdentry);

  if (overwrite && newd->d_inode) {
    if (new_is_dir)
      clear_nlink(newd->d_inode);
    else
      drop_nlink(newd->d_inode);
  }

  // The flag says whether an entry with an origin came or went. The old parent counts newd only in
  // an exchange, while the new parent counts it whenever the target existed.
  ovl_dentry_version_inc(old->d_parent, ovl_type_origin(old) || (!overwrite && ovl_type_origin(newd)));
  ovl_dentry_version_inc(newd->d_parent, ovl_type_origin(old) || (newd->d_inode && ovl_type_origin(newd)));

out_dput:
  dput(newdentry);
out_dput_old:
  dput(olddentry);
out_unlock:
  unlock_rename(new_upperdir, old_upperdir);
out_revert_creds:
  revert_creds(old_cred);
  ovl_nlink_end(newd, locked);
out_drop_write:
  ovl_drop_write(old);
out:
  dput(opaquedir);
  return err;
}

}  // namespace

// The creation, removal and rename functions above have internal linkage and are reached from
// outside through this table.
const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_lookup,
    .permission = ovl_permission,
    .get_acl = ovl_get_acl,
    .create = ovl_create,
    .link = ovl_link,
    .unlink = ovl_unlink,
    .symlink = ovl_symlink,
    .mkdir = ovl_mkdir,
    .rmdir = ovl_rmdir,
    .mknod = ovl_mknod,
    .rename = ovl_rename,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

}  // namespace zavik

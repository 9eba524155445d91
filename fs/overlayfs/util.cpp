// Overlay helpers: the real objects behind an overlay dentry or inode, path
// types, opaque, whiteout and redirect state, credential override, write
// access to the upper layer, the copy-up lock and the in-use marks.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

// Connects an overlay object with the real files behind it. State sits in three places: per mount
// in ovl_fs (upper mount, work and index directories, creator credentials), per dentry in
// ovl_entry (lower stack, opaque and upper-alias marks) and per inode in ovl_inode (upper dentry,
// lower inode, redirect, flags, lock). Lookups of the real object prefer the upper one and fall
// back to the first lower one; ovl_path_type classifies a dentry and ovl_path_real picks the path
// by it. ovl_want_write pairs with ovl_drop_write, and ovl_copy_up_start, when it returns 0, with
// ovl_copy_up_end.
int ovl_want_write(dentry *d) {
  ovl_fs *ofs = OVL_FS(d->d_sb);
  return mnt_want_write(ofs->upper_mnt);
}

void ovl_drop_write(dentry *d) {
  ovl_fs *ofs = OVL_FS(d->d_sb);
  mnt_drop_write(ofs->upper_mnt);
}

dentry *ovl_workdir(dentry *d) { return OVL_FS(d->d_sb)->workdir; }

const cred *ovl_override_creds(super_block *sb) { return override_creds(OVL_FS(sb)->creator_cred); }

super_block *ovl_same_sb(super_block *sb) { return OVL_FS(sb)->same_sb; }

// A handle can be decoded only where the file system has a decode operation and a uuid with at
// least one non-zero byte.
bool ovl_can_decode_fh(super_block *sb) {
  if (!sb->s_export_op || !sb->s_export_op->fh_to_dentry)
    return false;
  for (u8 b : sb->s_uuid)
    if (b)
      return true;
  return false;
}

dentry *ovl_indexdir(super_block *sb) { return OVL_FS(sb)->indexdir; }

// The lower stack sits in the same zeroed block, right behind the entry: numlower 2 asks for
// sizeof(ovl_entry) plus two paths. The caller fills the slots.
ovl_entry *ovl_alloc_entry(unsigned numlower) {
  size_t size = sizeof(ovl_entry) + numlower * sizeof(path);
  auto *oe = static_cast<ovl_entry *>(kzalloc(size, GFP_KERNEL));
  if (oe)
    oe->numlower = numlower;
  return oe;
}

bool ovl_dentry_remote(dentry *d) {
  return d->d_flags & (DENTRY_OP_REVALIDATE | DENTRY_OP_WEAK_REVALIDATE | DENTRY_OP_REAL);
}

bool ovl_dentry_weird(dentry *d) {
  return d->d_flags & (DENTRY_NEED_AUTOMOUNT | DENTRY_MANAGE_TRANSIT | DENTRY_OP_HASH | DENTRY_OP_COMPARE);
}

// Bits combine: a directory with an upper and a lower part is UPPER, ORIGIN and MERGE, a regular
// file with both lacks MERGE, and a single lower object without an upper gives 0.
int ovl_path_type(dentry *d) {
  ovl_entry *oe = OVL_E(d);
  int type = 0;
  if (ovl_dentry_upper(d)) {
    type = OVL_PATH_UPPER;
    if (oe->numlower) {
      type |= OVL_PATH_ORIGIN;
      if (d_is_dir(d))
        type |= OVL_PATH_MERGE;
    }
  } else if (oe->numlower > 1) {
    type |= OVL_PATH_MERGE;
  }
  return type;
}

void ovl_path_upper(dentry *d, path *p) {
  p->mnt = OVL_FS(d->d_sb)->upper_mnt;
  p->dentry = ovl_dentry_upper(d);
}

void ovl_path_lower(dentry *d, path *p) {
  ovl_entry *oe = OVL_E(d);
  *p = oe->numlower ? oe->lowerstack[0] : path{nullptr, nullptr};
}

int ovl_path_real(dentry *d, path *p) {
  int type = ovl_path_type(d);
  if (!OVL_TYPE_UPPER(type))
    ovl_path_lower(d, p);
  else
    ovl_path_upper(d, p);
  return type;
}

// Start with idx 0 and pass each result back in until -1. With an upper and two lowers, the calls
// 0, 1, 2 give the upper, lowerstack[0] and lowerstack[1], and return 1, 2, -1.
int ovl_path_next(int idx, dentry *d, path *p) {
  ovl_entry *oe = OVL_E(d);
  BUG_ON(idx < 0);
  if (idx == 0) {
    ovl_path_upper(d, p);
    if (p->dentry)
      return oe->numlower ? 1 : -1;
    // Without an upper, index 0 means the first lower layer; a dentry with neither trips the check
    // below.
    idx++;
  }
  BUG_ON(static_cast<unsigned>(idx) > oe->numlower);
  *p = oe->lowerstack[idx - 1];
  return static_cast<unsigned>(idx) < oe->numlower ? idx + 1 : -1;
}

dentry *ovl_dentry_upper(dentry *d) { return ovl_upperdentry_dereference(OVL_I(d->d_inode)); }

dentry *ovl_dentry_lower(dentry *d) {
  ovl_entry *oe = OVL_E(d);
  return oe->numlower ? oe->lowerstack[0].dentry : nullptr;
}

dentry *ovl_dentry_real(dentry *d) {
  // The upper dentry is reached through the inode, which a negative dentry lacks.
  dentry *upper = d->d_inode ? ovl_dentry_upper(d) : nullptr;
  return upper ? upper : ovl_dentry_lower(d);
}

dentry *ovl_i_dentry_upper(struct inode *in) { return ovl_upperdentry_dereference(OVL_I(in)); }

struct inode *ovl_inode_upper(struct inode *in) {
  dentry *upper = ovl_i_dentry_upper(in);
  return upper ? upper->d_inode : nullptr;
}

struct inode *ovl_inode_lower(struct inode *in) { return OVL_I(in)->lower; }

struct inode *ovl_inode_real(struct inode *in) {
  struct inode *upper = ovl_inode_upper(in);
  return upper ? upper : ovl_inode_lower(in);
}

ovl_dir_listing *ovl_dir_cache(struct inode *in) { return OVL_I(in)->cache; }

void ovl_set_dir_cache(struct inode *in, ovl_dir_listing *cache) { OVL_I(in)->cache = cache; }

bool ovl_dentry_is_opaque(dentry *d) { return OVL_E(d)->opaque; }

bool ovl_dentry_is_whiteout(dentry *d) { return !d->d_inode && ovl_dentry_is_opaque(d); }

void ovl_dentry_set_opaque(dentry *d) { OVL_E(d)->opaque = true; }

bool ovl_dentry_has_upper_alias(dentry *d) { return OVL_E(d)->has_upper; }

void ovl_dentry_set_upper_alias(dentry *d) { OVL_E(d)->has_upper = 1; }

bool ovl_redirect_dir(super_block *sb) {
  ovl_fs *ofs = OVL_FS(sb);
  return ofs->config.redirect_dir && !ofs->noxattr;
}

const char *ovl_dentry_get_redirect(dentry *d) { return OVL_I(d->d_inode)->redirect; }

// Takes ownership of redirect, which must be null or fit for kfree; a pointer fetched earlier with
// ovl_dentry_get_redirect is dead afterwards.
void ovl_dentry_set_redirect(dentry *d, const char *redirect) {
  ovl_inode *oi = OVL_I(d->d_inode);
  kfree(oi->redirect);
  oi->redirect = redirect;
}

void ovl_inode_init(struct inode *in, dentry *upperdentry, dentry *lowerdentry) {
  struct inode *realinode = upperdentry ? upperdentry->d_inode : nullptr;
  if (upperdentry)
    OVL_I(in)->__upperdentry = upperdentry;
  if (lowerdentry) {
    OVL_I(in)->lower = lowerdentry->d_inode;
    // The overlay inode keeps this pointer, so it needs a reference of its own.
    ihold(lowerdentry->d_inode);
  }
  if (!realinode && lowerdentry)
    realinode = lowerdentry->d_inode;
  if (realinode)
    ovl_copyattr(realinode, in);
}

void ovl_inode_update(struct inode *in, dentry *upperdentry) {
  struct inode *upperinode = upperdentry->d_inode;
  // An inode gains its upper once; a second one would overwrite the first.
  WARN_ON(OVL_I(in)->__upperdentry);
  OVL_I(in)->__upperdentry = upperdentry;
  // Not hashed yet: from now on the inode is hashed by its upper inode.
  if (in->i_hash.pprev == nullptr) {
    in->i_private = upperinode;
    __insert_inode_hash(in, reinterpret_cast<unsigned long>(upperinode));
  }
}

void ovl_dentry_version_inc(dentry *d, bool impurity) {
  struct inode *in = d->d_inode;
  // This only shows that somebody holds the lock; the caller has to be the one.
  WARN_ON(!rwsem_is_locked(&in->i_rwsem));
  if (impurity || OVL_TYPE_MERGE(ovl_path_type(d)))
    OVL_I(in)->version++;
}

u64 ovl_dentry_version_get(dentry *d) {
  struct inode *in = d->d_inode;
  WARN_ON(!rwsem_is_locked(&in->i_rwsem));
  return OVL_I(in)->version;
}

bool ovl_is_whiteout(dentry *d) {
  struct inode *in = d->d_inode;
  return in && S_ISCHR(in->i_mode) && in->i_rdev == 0;
}

file *ovl_path_open(const path *p, int flags) { return dentry_open(p, flags | O_NOATIME, current_cred()); }

// Returns 0 with the lock held, 1 when there is nothing left to copy, or a negative error when a
// signal came first. Only after 0 may the caller copy and then call ovl_copy_up_end.
int ovl_copy_up_start(dentry *d) {
  ovl_inode *oi = OVL_I(d->d_inode);
  int err = mutex_lock_interruptible(&oi->lock);
  if (!err && ovl_dentry_has_upper_alias(d)) {
    err = 1;  // already copied up
    mutex_unlock(&oi->lock);
  }
  return err;
}

void ovl_copy_up_end(dentry *d) { mutex_unlock(&OVL_I(d->d_inode)->lock); }

bool ovl_check_dir_xattr(dentry *d, const char *name) {
  char val;
  if (!d_is_dir(d))
    return false;
  ssize_t res = __vfs_getxattr(d, d->d_inode, name, &val, 1);
  return res == 1 && val == 'y';
}

int ovl_check_setxattr(dentry *d, dentry *upperdentry, const char *name, const void *value, size_t size,
                       int xerr) {
  ovl_fs *ofs = OVL_FS(d->d_sb);
  if (ofs->noxattr)
    return xerr;
  int err = vfs_setxattr(upperdentry, name, value, size, 0);
  // Remembered for the whole mount: later calls return xerr without trying again, and
  // ovl_redirect_dir turns false.
  if (err == -EOPNOTSUPP) {
    pr_warn("overlayfs: cannot set %s xattr on upper\n", name);
    ofs->noxattr = true;
    return xerr;
  }
  return err;
}

int ovl_set_impure(dentry *d, dentry *upperdentry) {
  if (ovl_test_flag(OVL_IMPURE, d->d_inode))
    return 0;
  // The mark only saves work on later reads: an upper file system without
  // attributes goes on without it.
  int err = ovl_check_setxattr(d, upperdentry, OVL_XATTR_IMPURE, "y", 1, 0);
  if (!err)
    ovl_set_flag(OVL_IMPURE, d->d_inode);
  return err;
}

void ovl_set_flag(int nr, struct inode *in) { OVL_I(in)->flags |= 1ul << nr; }

void ovl_clear_flag(int nr, struct inode *in) { OVL_I(in)->flags &= ~(1ul << nr); }

bool ovl_test_flag(int nr, struct inode *in) { return OVL_I(in)->flags & (1ul << nr); }

bool ovl_inuse_trylock(dentry *d) {
  struct inode *in = d->d_inode;
  if (in->i_state & ISTATE_OVL_INUSE)
    return false;
  in->i_state |= ISTATE_OVL_INUSE;
  return true;
}

void ovl_inuse_unlock(dentry *d) {
  if (!d)
    return;
  struct inode *in = d->d_inode;
  WARN_ON(!(in->i_state & ISTATE_OVL_INUSE));
  in->i_state &= ~ISTATE_OVL_INUSE;
}

int ovl_lock_rename_workdir(dentry *workdir, dentry *upperdir) {
  // Work and upper directories must be separate subtrees.
  if (workdir == upperdir || lock_rename(workdir, upperdir) != nullptr) {
    // lock_rename has taken the locks even when it reports an ancestor, so they must be dropped;
    // for equal directories it was not called.
    if (workdir != upperdir)
      unlock_rename(workdir, upperdir);
    pr_err("overlayfs: failed to lock workdir+upperdir\n");
    return -EIO;
  }
  return 0;
}

}  // namespace zavik

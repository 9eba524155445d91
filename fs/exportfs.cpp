// File handles: encoding an inode as a few words, with the file system's own
// operation or the default inode-number-and-generation layout, and decoding a
// handle back into a dentry connected to the file system's root, finding
// forgotten names by reading the parent directories.
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/stat.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The default layout: inode number and generation, then the parent's.
int export_encode_fh(inode *in, u32 *fh, int *max_len, inode *parent) {
  int len = *max_len;
  if (parent && len < 4) {
    *max_len = 4;
    return FILEID_INVALID;
  }
  if (len < 2) {
    *max_len = 2;
    return FILEID_INVALID;
  }
  len = 2;
  int type = FILEID_INO32_GEN;
  fh[0] = static_cast<u32>(in->i_ino);
  fh[1] = in->i_generation;
  if (parent) {
    fh[2] = static_cast<u32>(parent->i_ino);
    fh[3] = parent->i_generation;
    len = 4;
    type = FILEID_INO32_GEN_PARENT;
  }
  *max_len = len;
  return type;
}

}  // namespace

int exportfs_encode_inode_fh(inode *in, u32 *fh, int *max_len, inode *parent) {
  const export_operations *nop = in->i_sb->s_export_op;
  if (nop && nop->encode_fh)
    return nop->encode_fh(in, fh, max_len, parent);
  return export_encode_fh(in, fh, max_len, parent);
}

int exportfs_encode_fh(dentry *d, u32 *fh, int *max_len, int connectable) {
  inode *in = d->d_inode;
  dentry *p = nullptr;
  inode *parent = nullptr;
  // Directories never carry their parent.
  if (connectable && !S_ISDIR(in->i_mode)) {
    p = dget_parent(d);
    parent = p->d_inode;
  }
  int error = exportfs_encode_inode_fh(in, fh, max_len, parent);
  dput(p);
  return error;
}

// Decoding.

namespace {

// The first acceptable dentry of the inode: d itself, then its other aliases.
dentry *find_acceptable_alias(dentry *result, int (*acceptable)(void *, dentry *), void *context) {
  if (acceptable(context, result))
    return result;
  inode *in = result->d_inode;
  dentry *d;
  hlist_for_each_entry(d, &in->i_dentry, d_u.d_alias) {
    if (d == result)
      continue;
    dget(d);
    if (acceptable(context, d)) {
      dput(result);
      return d;
    }
    dput(d);
  }
  return nullptr;
}

bool dentry_connected(dentry *d) {
  dget(d);
  while (d->d_flags & DENTRY_DISCONNECTED) {
    dentry *parent = dget_parent(d);
    dput(d);
    if (d == parent) {
      dput(parent);
      return false;
    }
    d = parent;
  }
  dput(d);
  return true;
}

void clear_disconnected(dentry *d) {
  dget(d);
  while (d->d_flags & DENTRY_DISCONNECTED) {
    d->d_flags &= ~DENTRY_DISCONNECTED;
    dentry *parent = dget_parent(d);
    WARN_ON_ONCE(IS_ROOT(d));
    dput(d);
    d = parent;
  }
  dput(d);
}

struct getdents_callback {
  dir_context ctx;
  char *name;  // the name found, 256 bytes
  u64 ino;     // the inode number looked for
  int found;
  int sequence;  // entries seen
};

int filldir_one(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned) {
  auto *buf = container_of(ctx, getdents_callback, ctx);
  buf->sequence++;
  if (buf->ino == ino && len <= 255) {
    memcpy(buf->name, name, static_cast<size_t>(len));
    buf->name[len] = '\0';
    buf->found = 1;
    return 1;  // stop the read
  }
  return 0;
}

// The name of child in dir, found by reading dir.
int get_name(const path *p, char *name, dentry *child) {
  inode *dir = p->dentry->d_inode;
  if (!dir || !S_ISDIR(dir->i_mode))
    return -ENOTDIR;
  if (!dir->i_fop)
    return -EINVAL;
  // The child's inode number as the attribute call gives it.
  path child_path = {p->mnt, child};
  stat_info stat;
  int error = vfs_getattr_nosec(&child_path, &stat, 0, 0);
  if (error)
    return error;
  file *f = dentry_open(p, O_RDONLY, current_cred());
  if (IS_ERR(f))
    return PTR_ERR<int>(f);
  error = -EINVAL;
  if (!f->f_op->iterate && !f->f_op->iterate_shared)
    goto out_close;
  {
    getdents_callback buffer = {};
    buffer.ctx.actor = filldir_one;
    buffer.name = name;
    buffer.ino = stat.ino;
    for (;;) {
      int old_seq = buffer.sequence;
      error = iterate_dir(f, &buffer.ctx);
      if (buffer.found) {
        error = 0;
        break;
      }
      if (error < 0)
        break;
      error = -ENOENT;
      if (old_seq == buffer.sequence)
        break;
    }
  }
out_close:
  fput(f);
  return error;
}

int exportfs_get_name(vfsmount *mnt, dentry *dir, char *name, dentry *child) {
  const export_operations *nop = dir->d_sb->s_export_op;
  if (nop->get_name)
    return nop->get_name(dir, name, child);
  path p = {mnt, dir};
  return get_name(&p, name, child);
}

// Connects one disconnected directory (its own parent) to its parent: the
// parent with a reference, or an error; NULL when a concurrent change did it.
dentry *reconnect_one(vfsmount *mnt, dentry *d, char *nbuf) {
  dentry *parent;
  inode_lock(d->d_inode);
  if (d->d_sb->s_export_op->get_parent)
    parent = d->d_sb->s_export_op->get_parent(d);
  else
    parent = ERR_PTR<dentry>(-EACCES);
  inode_unlock(d->d_inode);
  if (IS_ERR(parent))
    return parent;
  dentry *tmp;
  int err = exportfs_get_name(mnt, parent, nbuf, d);
  if (err == -ENOENT)
    goto out_reconnected;
  if (err)
    goto out_err;
  tmp = lookup_one_len_unlocked(nbuf, parent, static_cast<int>(strlen(nbuf)));
  if (IS_ERR(tmp)) {
    err = PTR_ERR<int>(tmp);
    goto out_err;
  }
  if (tmp != d) {
    // Renamed meanwhile: the entry found is connected already.
    dput(tmp);
    goto out_reconnected;
  }
  dput(tmp);
  if (IS_ROOT(d)) {
    err = -ESTALE;
    goto out_err;
  }
  return parent;
out_err:
  dput(parent);
  return ERR_PTR<dentry>(err);
out_reconnected:
  dput(parent);
  // Someone else connected it: its chain must really reach the root.
  if (!dentry_connected(d))
    return ERR_PTR<dentry>(-ESTALE);
  return nullptr;
}

int reconnect_path(vfsmount *mnt, dentry *target_dir, char *nbuf) {
  dentry *d = dget(target_dir);
  while (d->d_flags & DENTRY_DISCONNECTED) {
    BUG_ON(d == mnt->mnt_sb->s_root);
    dentry *parent;
    if (IS_ROOT(d))
      parent = reconnect_one(mnt, d, nbuf);
    else
      parent = dget_parent(d);
    if (!parent)
      break;
    dput(d);
    if (IS_ERR(parent))
      return PTR_ERR<int>(parent);
    d = parent;
  }
  dput(d);
  clear_disconnected(target_dir);
  return 0;
}

dentry *stale_unless_nomem(dentry *d) {
  if (!d || (IS_ERR(d) && PTR_ERR(d) != -ENOMEM))
    return ERR_PTR<dentry>(-ESTALE);
  return d;
}

}  // namespace

dentry *exportfs_decode_fh(vfsmount *mnt, fid *fid, int fh_len, int fileid_type,
                           int (*acceptable)(void *, dentry *), void *context) {
  const export_operations *nop = mnt->mnt_sb->s_export_op;
  char nbuf[256];
  if (!nop || !nop->fh_to_dentry)
    return ERR_PTR<dentry>(-ESTALE);
  dentry *result = stale_unless_nomem(nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type));
  if (IS_ERR(result))
    return result;
  int err;
  if (d_is_dir(result)) {
    // A directory has one dentry: connect it, then ask.
    if (result->d_flags & DENTRY_DISCONNECTED) {
      err = reconnect_path(mnt, result, nbuf);
      if (err)
        goto err_result;
    }
    if (!acceptable(context, result)) {
      err = -ESTALE;
      goto err_result;
    }
    return result;
  }
  {
    dentry *alias = find_acceptable_alias(result, acceptable, context);
    if (alias)
      return alias;
  }
  {
    // The parent is needed to find a connected name for the file.
    err = -ESTALE;
    if (!nop->fh_to_parent)
      goto err_result;
    dentry *target_dir = stale_unless_nomem(nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type));
    if (IS_ERR(target_dir)) {
      err = PTR_ERR<int>(target_dir);
      goto err_result;
    }
    err = reconnect_path(mnt, target_dir, nbuf);
    if (err) {
      dput(target_dir);
      goto err_result;
    }
    err = exportfs_get_name(mnt, target_dir, nbuf, result);
    if (err) {
      dput(target_dir);
      goto err_result;
    }
    inode_lock(target_dir->d_inode);
    dentry *nresult = lookup_one_len(nbuf, target_dir, static_cast<int>(strlen(nbuf)));
    if (!IS_ERR(nresult) && nresult->d_inode != result->d_inode) {
      dput(nresult);
      nresult = ERR_PTR<dentry>(-ESTALE);
    }
    inode_unlock(target_dir->d_inode);
    dput(target_dir);
    if (IS_ERR(nresult)) {
      err = PTR_ERR<int>(nresult);
      goto err_result;
    }
    dput(result);
    result = nresult;
    dentry *alias = find_acceptable_alias(result, acceptable, context);
    if (alias)
      return alias;
    err = -ESTALE;
  }
err_result:
  dput(result);
  if (err != -ENOMEM)
    err = -ESTALE;
  return ERR_PTR<dentry>(err);
}

}  // namespace zavik

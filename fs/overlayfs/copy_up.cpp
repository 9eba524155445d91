// Overlay copy-up: an object that lives only in a lower layer is rebuilt in
// the work directory (data, attributes, mode, owner, times, origin) and moved
// into the upper layer in one step, ancestors first. Hard links of a lower
// file copy up once into the index directory when the index is on.
#include <zavik/cred.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/moduleparam.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

namespace {

// One splice call moves at most 1 << 20 = 1048576 bytes. The copy loop tests for a fatal signal
// before each chunk, so a larger value makes a copy slower to kill.
inline constexpr size_t OVL_COPY_UP_CHUNK_SIZE = 1 << 20;

// Compares inodes, not dentries, so a file opened through another hard link of the lower inode is
// reported too.
void ovl_check_fd(dentry *lower, file *f, unsigned fd) {
  if (f->f_inode != lower->d_inode)
    return;
  pr_warn_ratelimited(
      "overlayfs: Warning: Copying up %pD, but open R/O on fd %u which will cease to be coherent [pid=%d %s]\n",
      f, fd, current->pid, current->comm);
}

// Open files of the current task on the lower inode stop seeing changes.
void ovl_do_check_copy_up(dentry *lower) {
  if (!ovl_check_copy_up || !S_ISREG(lower->d_inode->i_mode) || !current->files)
    return;
  fdtable *fdt = files_fdtable(current->files);
  for (unsigned fd = 0; fd < fdt->max_fds; fd++) {
    file *f = fdt->fd[fd];
    if (f)
      ovl_check_fd(lower, f, fd);
  }
}

}  // namespace

// Reads the list of names into buf, then carries each value through one buffer that grows when
// needed. Returns 0 when either inode lacks attribute support, so such layers still copy up. On
// error the attributes already set stay on newd; ovl_copy_up_locked and ovl_clear_empty then
// discard the new object.
int ovl_copy_xattr(dentry *old, dentry *newd) {
  ssize_t list_size, size, value_size = 0;
  char *buf, *name, *value = nullptr;
  int error = 0;
  size_t slen;
  if (!(old->d_inode->i_opflags & OPF_XATTR) || !(newd->d_inode->i_opflags & OPF_XATTR))
    return 0;
  list_size = vfs_listxattr(old, nullptr, 0);
  if (list_size <= 0) {
    if (list_size == -EOPNOTSUPP)
      return 0;
    return static_cast<int>(list_size);
  }
  buf = static_cast<char *>(kzalloc(static_cast<size_t>(list_size), GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  // The list may have changed since it was sized, so the loop uses this second length.
  list_size = vfs_listxattr(old, buf, static_cast<size_t>(list_size));
  if (list_size <= 0) {
    error = static_cast<int>(list_size);
    goto out;
  }
  // The names lie one after another, each ended by a NUL, and list_size counts the bytes left. For
  // user.a and user.bc it starts at 15; the first slen is 7, leaving 8, and the second is 8,
  // leaving 0.
  for (name = buf; list_size; name += slen) {
    slen = strnlen(name, static_cast<size_t>(list_size)) + 1;
    // A last name without its NUL gives an slen one larger than what is left. That ends with EIO
    // before list_size can go below zero and the walk can leave the buffer.
    if (WARN_ON(slen > static_cast<size_t>(list_size))) {
      error = -EIO;
      break;
    }
    list_size -= static_cast<ssize_t>(slen);
    // Attributes the overlay counts as its own are left out; callers write fresh marks afterwards.
    // The length was already subtracted, so skipping keeps the count right.
    if (ovl_is_private_xattr(name))
      continue;
  retry:
    // On the first round value_size is 0, so the call only reports the length, the buffer grows
    // and the read is repeated. A value of 10 bytes after one of 40 fits at once.
    size = vfs_getxattr(old, name, value, static_cast<size_t>(value_size));
    if (size == -ERANGE)
      size = vfs_getxattr(old, name, nullptr, 0);
    if (size < 0) {
      error = static_cast<int>(size);
      break;
    }
    if (size > value_size) {
      // krealloc keeps the old block on failure, so value is replaced only after the test and the
      // kfree behind the loop still releases it.
      void *nv = krealloc(value, static_cast<size_t>(size), GFP_KERNEL);
      if (!nv) {
        error = -ENOMEM;
        break;
      }
      value = static_cast<char *>(nv);
      value_size = size;
      goto retry;
    }
    error = vfs_setxattr(newd, name, value, static_cast<size_t>(size), 0);
    if (error)
      break;
  }
  kfree(value);
out:
  kfree(buf);
  return error;
}

namespace {

// Tries to clone the whole range first and otherwise splices it in chunks. A length of 0 returns
// before any open; ovl_copy_up_one sets that length for O_TRUNC.
int ovl_copy_up_data(path *old, path *newp, loff_t len) {
  file *old_file;
  file *new_file;
  loff_t old_pos = 0;
  loff_t new_pos = 0;
  int error = 0;
  if (len == 0)
    return 0;
  old_file = ovl_path_open(old, O_LARGEFILE | O_RDONLY);
  if (IS_ERR(old_file))
    return PTR_ERR(old_file);
  new_file = ovl_path_open(newp, O_LARGEFILE | O_WRONLY);
  if (IS_ERR(new_file)) {
    error = PTR_ERR(new_file);
    goto out_fput;
  }
  // A file system that shares blocks between files copies nothing.
  if (!vfs_clone_file_range(old_file, 0, new_file, 0, static_cast<u64>(len)))
    goto out;
  while (len) {
    size_t this_len = OVL_COPY_UP_CHUNK_SIZE;
    long bytes;
    // For len 2621440 the passes ask for 1048576, 1048576 and 524288 bytes. A short splice does no
    // harm, since len shrinks by the bytes really moved.
    if (len < static_cast<loff_t>(this_len))
      this_len = static_cast<size_t>(len);
    if (signal_pending(current) && fatal_signal_pending(current)) {
      error = -EINTR;
      break;
    }
    bytes = do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len, 1 /* move */);
    if (bytes <= 0) {
      error = static_cast<int>(bytes);
      break;
    }
    WARN_ON(old_pos != new_pos);
    len -= bytes;
  }
out:
  // The data must be on disk before the object gets its name, or a crash could leave a
  // finished-looking upper file with data missing. A cloned file takes this step too.
  if (!error)
    error = vfs_fsync(new_file, 0);
  fput(new_file);
out_fput:
  fput(old_file);
  return error;
}

int ovl_set_timestamps(dentry *upperdentry, stat_info *st) {
  iattr attr = {};
  // Without the two SET flags notify_change would store the current time instead of the given
  // ones.
  attr.ia_valid = IA_ATIME | IA_MTIME | IA_ATIME_SET | IA_MTIME_SET;
  attr.ia_atime = {st->atime.tv_sec, st->atime.tv_nsec};
  attr.ia_mtime = {st->mtime.tv_sec, st->mtime.tv_nsec};
  return notify_change(upperdentry, &attr, nullptr);
}

}  // namespace

// The caller holds the inode lock of upperdentry, which notify_change needs. Symbolic links skip
// the mode step. A failed mode or owner change is an error, while failing to set the times is
// ignored.
int ovl_set_attr(dentry *upperdentry, stat_info *st) {
  int err = 0;
  if (!S_ISLNK(st->mode)) {
    iattr attr = {};
    attr.ia_valid = IA_MODE;
    attr.ia_mode = st->mode;
    err = notify_change(upperdentry, &attr, nullptr);
  }
  if (!err) {
    iattr attr = {};
    attr.ia_valid = IA_UID | IA_GID;
    attr.ia_uid = st->uid;
    attr.ia_gid = st->gid;
    err = notify_change(upperdentry, &attr, nullptr);
  }
  if (!err)
    (void)ovl_set_timestamps(upperdentry, st);
  return err;
}

// The result holds a header, the uuid of the file system and the raw handle. The caller frees it
// with kfree; failures come back as error pointers, never as null.
ovl_fh *ovl_encode_fh(dentry *lower, bool is_upper) {
  u32 buf[MAX_HANDLE_SZ / 4];
  int buflen = MAX_HANDLE_SZ / 4;
  int fh_type = exportfs_encode_fh(lower, buf, &buflen, 0);
  // exportfs_encode_fh counts in 32-bit words, so 3 words become 12 bytes here.
  buflen <<= 2;
  // A handle the overlay cannot store is a broken export: no origin then.
  if (WARN_ON(fh_type < 0) || WARN_ON(buflen > MAX_HANDLE_SZ) || WARN_ON(fh_type == FILEID_INVALID))
    return ERR_PTR<ovl_fh>(-EIO);
  auto *fh = static_cast<ovl_fh *>(kzalloc(sizeof(ovl_fh) + static_cast<size_t>(buflen), GFP_KERNEL));
  if (!fh)
    return ERR_PTR<ovl_fh>(-ENOMEM);
  fh->version = OVL_FH_VERSION;
  fh->magic = OVL_FH_MAGIC;
  fh->type = static_cast<u8>(fh_type);
  fh->flags = OVL_FH_FLAG_BIG_ENDIAN;
  if (is_upper)
    fh->flags |= OVL_FH_FLAG_PATH_UPPER;
  // The length covers header and handle together and is stored in one byte, so their sum must not
  // exceed 255.
  fh->len = static_cast<u8>(sizeof(ovl_fh) + static_cast<size_t>(buflen));
  memcpy(fh->uuid, lower->d_sb->s_uuid, sizeof(fh->uuid));
  memcpy(fh->fid, buf, static_cast<size_t>(buflen));
  return fh;
}

namespace {

int ovl_set_origin(dentry *d, dentry *lower, dentry *upper) {
  const ovl_fh *fh = nullptr;
  // Without decodable handles the origin is stored empty: copied up, origin
  // unknown.
  if (ovl_can_decode_fh(lower->d_sb)) {
    fh = ovl_encode_fh(lower, false);
    if (IS_ERR(fh))
      return PTR_ERR(fh);
  }
  // With fh null the length is 0, and kfree accepts null. The last argument is the result for an
  // upper layer without attributes: 0 lets the copy-up go on without an origin.
  int err = ovl_check_setxattr(d, upper, OVL_XATTR_ORIGIN, fh, fh ? fh->len : 0, 0);
  kfree(fh);
  return err;
}

// State of one copy-up, zeroed and filled by ovl_copy_up_one. stat describes the lower object,
// pstat the upper parent before the change. destdir and destname start as the real place and
// switch to the index for an indexed hard link. tmpfile also tells which locks are already held.
struct ovl_copy_up_ctx {
  dentry *parent;
  dentry *dentry_;
  path lowerpath;
  stat_info stat;
  stat_info pstat;
  const char *link;
  dentry *destdir;
  hashlen_name destname;
  dentry *workdir;
  bool tmpfile;
  bool origin;
};

int ovl_install_temp(ovl_copy_up_ctx *c, dentry *temp, dentry **newdentry) {
  int err;
  dentry *upper = lookup_one_len(reinterpret_cast<const char *>(c->destname.name), c->destdir,
                                 static_cast<int>(name_len(c->destname)));
  if (IS_ERR(upper))
    return PTR_ERR(upper);
  if (c->tmpfile) {
    err = vfs_link(temp, c->destdir->d_inode, upper, nullptr);
  } else {
    err = vfs_rename(c->workdir->d_inode, temp, c->destdir->d_inode, upper, nullptr, 0);
  }
  // After a link the dentry at the destination is upper; after a rename it is temp, which has
  // moved there. The reference taken here goes on to ovl_inode_update.
  if (!err)
    *newdentry = dget(c->tmpfile ? upper : temp);
  dput(upper);
  return err;
}

dentry *ovl_get_tmpfile(ovl_copy_up_ctx *c) {
  dentry *temp;
  cattr attr = {c->stat.rdev, c->stat.mode, c->link};
  if (c->tmpfile) {
    temp = vfs_tmpfile(c->workdir, c->stat.mode, 0);
  } else {
    temp = ovl_lookup_temp(c->workdir);
    if (IS_ERR(temp))
      return temp;
    // The permission bits come later: the umask would spoil them here.
    attr.mode &= S_IFMT;
    int err = ovl_create_real(c->workdir->d_inode, temp, &attr, nullptr, true);
    if (err) {
      dput(temp);
      temp = ERR_PTR<dentry>(err);
    }
  }
  return temp;
}

int ovl_copy_up_inode(ovl_copy_up_ctx *c, dentry *temp) {
  int err;
  if (S_ISREG(c->stat.mode)) {
    path upperpath;
    ovl_path_upper(c->dentry_, &upperpath);
    // No upper dentry exists during the copy-up, so only the mount of this path is used and temp
    // is filled in as the file to open.
    BUG_ON(upperpath.dentry != nullptr);
    upperpath.dentry = temp;
    err = ovl_copy_up_data(&c->lowerpath, &upperpath, c->stat.size);
    if (err)
      return err;
  }
  err = ovl_copy_xattr(c->lowerpath.dentry, temp);
  if (err)
    return err;
  // Attributes follow the data because writing would move the modification time forward again.
  inode_lock(temp->d_inode);
  err = ovl_set_attr(temp, &c->stat);
  inode_unlock(temp->d_inode);
  if (err)
    return err;
  // The origin keeps the inode number stable and ties hard links together.
  if (c->origin)
    err = ovl_set_origin(c->dentry_, c->lowerpath.dentry, temp);
  return err;
}

int ovl_copy_up_locked(ovl_copy_up_ctx *c) {
  struct inode *udir = c->destdir->d_inode;
  dentry *newdentry = nullptr;
  int err;
  dentry *temp = ovl_get_tmpfile(c);
  if (IS_ERR(temp))
    return PTR_ERR(temp);
  err = ovl_copy_up_inode(c, temp);
  if (err)
    goto out;
  // The named method already holds the rename lock of both directories.
  if (c->tmpfile) {
    inode_lock(udir);
    err = ovl_install_temp(c, temp, &newdentry);
    inode_unlock(udir);
  } else {
    err = ovl_install_temp(c, temp, &newdentry);
  }
  if (err)
    goto out;
  ovl_inode_update(c->dentry_->d_inode, newdentry);
out:
  // An unnamed file disappears with its last reference; only a named temporary has to be removed
  // from the work directory.
  if (err && !c->tmpfile)
    (void)ovl_cleanup(c->workdir->d_inode, temp);
  dput(temp);
  return err;
}

int ovl_do_copy_up(ovl_copy_up_ctx *c) {
  int err;
  ovl_fs *ofs = OVL_FS(c->dentry_->d_sb);
  bool indexed = false;
  if (ovl_indexdir(c->dentry_->d_sb) && !S_ISDIR(c->stat.mode) && c->stat.nlink > 1)
    indexed = true;
  // A hard link without an index gets no origin: with nlink 3 each name is copied up on its own,
  // and several upper files would claim the same lower inode.
  if (S_ISDIR(c->stat.mode) || c->stat.nlink == 1 || indexed)
    c->origin = true;
  if (indexed) {
    c->destdir = ovl_indexdir(c->dentry_->d_sb);
    err = ovl_get_index_name(c->lowerpath.dentry, &c->destname);
    if (err)
      return err;
  } else {
    // Mark the parent impure before the origin-carrying child appears.
    err = ovl_set_impure(c->parent, c->destdir);
    if (err)
      return err;
  }
  // An unnamed file lets the long data copy run without directory locks. The named way holds the
  // rename lock during the whole build.
  if (S_ISREG(c->stat.mode) && ofs->tmpfile) {
    c->tmpfile = true;
    err = ovl_copy_up_locked(c);
  } else {
    err = ovl_lock_rename_workdir(c->workdir, c->destdir);
    if (!err) {
      err = ovl_copy_up_locked(c);
      unlock_rename(c->workdir, c->destdir);
    }
  }
  // The index name was allocated, so it is freed on success and failure alike, and destname
  // returns to the dentry's own name so that no freed pointer stays behind. The alias is left
  // unset because ovl_link_up still has to make the real name.
  if (indexed) {
    if (!err)
      ovl_set_flag(OVL_INDEX, c->dentry_->d_inode);
    kfree(c->destname.name);
    c->destname = c->dentry_->d_name;
  } else if (!err) {
    // The parent's times stay those of before the copy-up.
    inode_lock(c->destdir->d_inode);
    (void)ovl_set_timestamps(c->destdir, &c->pstat);
    inode_unlock(c->destdir->d_inode);
    ovl_dentry_set_upper_alias(c->dentry_);
  }
  return err;
}

// A further name of an indexed hard link: link it to the shared upper inode.
int ovl_link_up(ovl_copy_up_ctx *c) {
  int err;
  dentry *upper;
  dentry *upperdir = ovl_dentry_upper(c->parent);
  struct inode *udir = upperdir->d_inode;
  err = ovl_set_impure(c->parent, upperdir);
  if (err)
    return err;
  // Must come before vfs_link, which changes the count of the shared upper inode. Its counterpart
  // ovl_set_nlink_upper runs afterwards even when the link failed.
  err = ovl_set_nlink_lower(c->dentry_);
  if (err)
    return err;
  inode_lock(udir);
  upper = lookup_one_len(reinterpret_cast<const char *>(c->dentry_->d_name.name), upperdir,
                         static_cast<int>(name_len(c->dentry_->d_name)));
  err = PTR_ERR(upper);
  if (!IS_ERR(upper)) {
    err = vfs_link(ovl_dentry_upper(c->dentry_), udir, upper, nullptr);
    dput(upper);
    if (!err) {
      (void)ovl_set_timestamps(upperdir, &c->pstat);
      ovl_dentry_set_upper_alias(c->dentry_);
    }
  }
  inode_unlock(udir);
  (void)ovl_set_nlink_upper(c->dentry_);
  return err;
}

int ovl_copy_up_one(dentry *parent, dentry *d, int flags) {
  int err;
  delayed_call done = {};
  path parentpath;
  ovl_copy_up_ctx ctx = {};
  ctx.parent = parent;
  ctx.dentry_ = d;
  ctx.workdir = ovl_workdir(d);
  if (WARN_ON(!ctx.workdir))
    return -EROFS;
  ovl_path_lower(d, &ctx.lowerpath);
  err = vfs_getattr(&ctx.lowerpath, &ctx.stat, OVL_STATX_BASIC, 0);
  if (err)
    return err;
  ovl_path_upper(parent, &parentpath);
  ctx.destdir = parentpath.dentry;
  ctx.destname = d->d_name;
  err = vfs_getattr(&parentpath, &ctx.pstat, OVL_STATX_BASIC, 0);
  if (err)
    return err;
  // An open that truncates needs none of the data.
  if (flags & O_TRUNC)
    ctx.stat.size = 0;
  // The link text stays valid until do_delayed_call releases it, so that call must remain after
  // the copy.
  if (S_ISLNK(ctx.stat.mode)) {
    ctx.link = vfs_get_link(ctx.lowerpath.dentry, &done);
    if (IS_ERR(ctx.link))
      return PTR_ERR(ctx.link);
  }
  ovl_do_check_copy_up(ctx.lowerpath.dentry);

  // Only a result of 0 means this task does the copy and must call ovl_copy_up_end. A negative one
  // is returned as it is.
  err = ovl_copy_up_start(d);
  if (err > 0) {
    err = 0;  // someone else copied it up meanwhile
  } else if (!err) {
    // A plain file needs only the first step, which sets the alias itself. The first name of an
    // indexed hard link needs both, and a later name of the same inode only the second.
    if (!ovl_dentry_upper(d))
      err = ovl_do_copy_up(&ctx);
    if (!err && !ovl_dentry_has_upper_alias(d))
      err = ovl_link_up(&ctx);
    ovl_copy_up_end(d);
  }
  do_delayed_call(&done);
  return err;
}

}  // namespace

// Each outer pass copies one level from the top. For /a/b/c with only the root in the upper layer,
// the passes handle a, b and c, and a fourth finds c complete. The inner walk ends only at an
// ancestor with an upper, so the overlay root must have one.
int ovl_copy_up_flags(dentry *d, int flags) {
  int err = 0;
  const cred *old_cred = ovl_override_creds(d->d_sb);
  while (!err) {
    dentry *next;
    dentry *parent;
    if (ovl_dentry_upper(d) && ovl_dentry_has_upper_alias(d))
      break;
    next = dget(d);
    // Find the topmost dentry not yet copied up.
    for (;;) {
      parent = dget_parent(next);
      if (ovl_dentry_upper(parent))
        break;
      dput(next);
      next = parent;
    }
    // The flags reach the ancestors too, where O_TRUNC has no effect because data is copied for
    // regular files only.
    err = ovl_copy_up_one(parent, next, flags);
    dput(parent);
    dput(next);
  }
  revert_creds(old_cred);
  return err;
}

int ovl_copy_up(dentry *d) { return ovl_copy_up_flags(d, 0); }

}  // namespace zavik

// Overlay lookup: the upper layer, then the lower layers top down, stopping
// at whiteouts, opaque directories and non-directories, following directory
// redirects, finding a copied-up file's origin by its stored handle, and the
// index entry that ties the hard links of a lower file to one upper inode.
#include <zavik/cred.h>
#include <zavik/exportfs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

namespace {

struct ovl_lookup_data {
  hashlen_name name;
  bool is_dir;
  bool opaque;
  bool stop;
  bool last;
  char *redirect;
};

inline u32 qlen(const hashlen_name &n) { return name_len(n); }

// A stored redirect is a path of plain names: "." and ".." would walk out of
// the directory the redirect is meant to name (a stored "/.." climbs above
// the layer's root).
bool ovl_redirect_component_ok(const char *s, size_t len) {
  if (len == 0)
    return false;
  if (len == 1 && s[0] == '.')
    return false;
  if (len == 2 && s[0] == '.' && s[1] == '.')
    return false;
  return true;
}

int ovl_check_redirect(dentry *d, ovl_lookup_data *dd, size_t prelen, const char *post) {
  int res;
  char *s, *next, *buf = nullptr;
  size_t postlen = strlen(post);

  res = static_cast<int>(__vfs_getxattr(d, d->d_inode, OVL_XATTR_REDIRECT, nullptr, 0));
  if (res < 0) {
    if (res == -ENODATA || res == -EOPNOTSUPP)
      return 0;
    goto fail;
  }
  buf = static_cast<char *>(kzalloc(prelen + res + postlen + 1, GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  if (res == 0)
    goto invalid;
  res = static_cast<int>(__vfs_getxattr(d, d->d_inode, OVL_XATTR_REDIRECT, buf, res));
  if (res < 0)
    goto fail;
  if (res == 0)
    goto invalid;
  if (buf[0] == '/') {
    for (s = buf; *s++ == '/'; s = next) {
      next = strchrnul(s, '/');
      if (!ovl_redirect_component_ok(s, static_cast<size_t>(next - s)))
        goto invalid;
    }
    // Below an opaque ancestor the absolute path still names lower content.
    dd->stop = false;
  } else {
    if (strchr(buf, '/') != nullptr || !ovl_redirect_component_ok(buf, strlen(buf)))
      goto invalid;
    memmove(buf + prelen, buf, static_cast<size_t>(res));
    memcpy(buf, dd->name.name, prelen);
  }
  strcat(buf, post);
  kfree(dd->redirect);
  dd->redirect = buf;
  dd->name.name = reinterpret_cast<const unsigned char *>(dd->redirect);
  dd->name.hash_len = hashlen_create(0, static_cast<u32>(strlen(dd->redirect)));
  return 0;

err_free:
  kfree(buf);
  return 0;
fail:
  ovl_warn_rl("failed to get redirect (%i)\n", res);
  goto err_free;
invalid:
  ovl_warn_rl("invalid redirect (%s)\n", buf);
  goto err_free;
}

int ovl_acceptable(void *, dentry *) { return 1; }

ovl_fh *ovl_get_origin_fh(dentry *d) {
  int res;
  ovl_fh *fh = nullptr;
  res = static_cast<int>(__vfs_getxattr(d, d->d_inode, OVL_XATTR_ORIGIN, nullptr, 0));
  if (res < 0) {
    if (res == -ENODATA || res == -EOPNOTSUPP)
      return nullptr;
    goto fail;
  }
  if (res == 0)  // copied up, origin unknown
    return nullptr;
  fh = static_cast<ovl_fh *>(kzalloc(static_cast<size_t>(res), GFP_KERNEL));
  if (!fh)
    return ERR_PTR<ovl_fh>(-ENOMEM);
  res = static_cast<int>(__vfs_getxattr(d, d->d_inode, OVL_XATTR_ORIGIN, fh, static_cast<size_t>(res)));
  if (res < 0)
    goto fail;
  if (res < static_cast<int>(sizeof(ovl_fh)) || res < fh->len)
    goto invalid;
  if (fh->magic != OVL_FH_MAGIC)
    goto invalid;
  // Handles of another version, or from a processor of the other byte order,
  // are not ours to decode.
  if (fh->version > OVL_FH_VERSION || fh->flags & ~OVL_FH_FLAG_ALL)
    goto out;
  if (!(fh->flags & OVL_FH_FLAG_ANY_ENDIAN) && !(fh->flags & OVL_FH_FLAG_BIG_ENDIAN))
    goto out;
  return fh;
out:
  kfree(fh);
  return nullptr;
fail:
  ovl_warn_rl("failed to get origin (%i)\n", res);
  goto out;
invalid:
  ovl_warn_rl("invalid origin (%*phN)\n", res, fh);
  goto out;
}

dentry *ovl_get_origin(dentry *d, vfsmount *mnt) {
  ovl_fh *fh = ovl_get_origin_fh(d);
  if (IS_ERR_OR_NULL(fh))
    return reinterpret_cast<dentry *>(fh);
  dentry *origin = nullptr;
  int bytes;
  // A handle of another file system does not belong to this layer.
  if (memcmp(fh->uuid, mnt->mnt_sb->s_uuid, 16) != 0)
    goto out;
  bytes = fh->len - static_cast<int>(sizeof(ovl_fh));
  origin = exportfs_decode_fh(mnt, reinterpret_cast<fid *>(fh->fid), bytes >> 2, fh->type, ovl_acceptable, nullptr);
  if (IS_ERR(origin)) {
    if (origin == ERR_PTR<dentry>(-ESTALE))
      origin = nullptr;
    goto out;
  }
  if (ovl_dentry_weird(origin) || ((origin->d_inode->i_mode ^ d->d_inode->i_mode) & S_IFMT)) {
    ovl_warn_rl("invalid origin (%pd2)\n", origin);
    dput(origin);
    origin = nullptr;
  }
out:
  kfree(fh);
  return origin;
}

bool ovl_is_opaquedir(dentry *d) { return ovl_check_dir_xattr(d, OVL_XATTR_OPAQUE); }

int ovl_lookup_single(dentry *base, ovl_lookup_data *dd, const char *name, unsigned namelen, size_t prelen,
                      const char *post, dentry **ret) {
  dentry *thisd = lookup_one_len_unlocked(name, base, static_cast<int>(namelen));
  int err;
  if (IS_ERR(thisd)) {
    err = PTR_ERR(thisd);
    thisd = nullptr;
    if (err == -ENOENT || err == -ENAMETOOLONG)
      goto out;
    goto out_err;
  }
  if (!thisd->d_inode)
    goto put_and_out;
  if (ovl_dentry_weird(thisd)) {
    err = -EREMOTE;
    goto out_err;
  }
  if (ovl_is_whiteout(thisd)) {
    dd->stop = dd->opaque = true;
    goto put_and_out;
  }
  if (!d_can_lookup(thisd)) {
    dd->stop = true;
    if (dd->is_dir)
      goto put_and_out;
    goto out;
  }
  dd->is_dir = true;
  if (!dd->last && ovl_is_opaquedir(thisd)) {
    dd->stop = dd->opaque = true;
    goto out;
  }
  err = ovl_check_redirect(thisd, dd, prelen, post);
  if (err)
    goto out_err;
out:
  *ret = thisd;
  return 0;
put_and_out:
  dput(thisd);
  thisd = nullptr;
  goto out;
out_err:
  dput(thisd);
  return err;
}

int ovl_lookup_layer(dentry *base, ovl_lookup_data *dd, dentry **ret) {
  // Counted from the end: a redirect found on the way replaces the prefix.
  size_t rem = qlen(dd->name) - 1;
  dentry *dentry_ = nullptr;
  if (dd->name.name[0] != '/')
    return ovl_lookup_single(base, dd, reinterpret_cast<const char *>(dd->name.name), qlen(dd->name), 0, "", ret);
  while (!IS_ERR_OR_NULL(base) && d_can_lookup(base)) {
    const char *s = reinterpret_cast<const char *>(dd->name.name) + qlen(dd->name) - rem;
    const char *next = strchrnul(s, '/');
    size_t thislen = static_cast<size_t>(next - s);
    bool end = !next[0];
    if (WARN_ON(s[-1] != '/'))
      return -EIO;
    int err = ovl_lookup_single(base, dd, s, static_cast<unsigned>(thislen), qlen(dd->name) - rem, next, &base);
    dput(dentry_);
    if (err)
      return err;
    dentry_ = base;
    if (end)
      break;
    rem -= thislen + 1;
    if (WARN_ON(rem >= qlen(dd->name)))
      return -EIO;
  }
  *ret = dentry_;
  return 0;
}

}  // namespace

int ovl_check_origin(dentry *upperdentry, path *lowerstack, unsigned numlower, path **stackp, unsigned *ctrp) {
  vfsmount *mnt = nullptr;
  dentry *origin = nullptr;
  for (unsigned i = 0; i < numlower; i++) {
    mnt = lowerstack[i].mnt;
    origin = ovl_get_origin(upperdentry, mnt);
    if (IS_ERR(origin))
      return PTR_ERR(origin);
    if (origin)
      break;
  }
  if (!origin)
    return 0;
  BUG_ON(*ctrp);
  if (!*stackp)
    *stackp = static_cast<path *>(kmalloc(sizeof(path), GFP_KERNEL));
  if (!*stackp) {
    dput(origin);
    return -ENOMEM;
  }
  (*stackp)[0].mnt = mnt;
  (*stackp)[0].dentry = origin;
  *ctrp = 1;
  return 0;
}

namespace {

int ovl_verify_origin_fh(dentry *d, const ovl_fh *fh) {
  ovl_fh *ofh = ovl_get_origin_fh(d);
  int err = 0;
  if (!ofh)
    return -ENODATA;
  if (IS_ERR(ofh))
    return PTR_ERR(ofh);
  if (fh->len != ofh->len || memcmp(fh, ofh, fh->len))
    err = -ESTALE;
  kfree(ofh);
  return err;
}

}  // namespace

int ovl_verify_origin(dentry *d, vfsmount *, dentry *origin, bool is_upper, bool set) {
  struct inode *in;
  ovl_fh *fh = ovl_encode_fh(origin, is_upper);
  int err = PTR_ERR(fh);
  if (IS_ERR(fh))
    goto fail;
  err = ovl_verify_origin_fh(d, fh);
  if (set && err == -ENODATA)
    err = vfs_setxattr(d, OVL_XATTR_ORIGIN, fh, fh->len, 0);
  if (err)
    goto fail;
out:
  if (!IS_ERR(fh))
    kfree(fh);
  return err;
fail:
  in = origin->d_inode;
  ovl_warn_rl("failed to verify origin (%pd2, ino=%lu, err=%i)\n", origin, in ? in->i_ino : 0, err);
  goto out;
}

int ovl_verify_index(dentry *index, path *lowerstack, unsigned numlower) {
  ovl_fh *fh = nullptr;
  size_t len;
  path origin = {nullptr, nullptr};
  path *stack = &origin;
  unsigned ctr = 0;
  int err;
  if (!index->d_inode)
    return 0;
  err = -EINVAL;
  if (d_is_dir(index) || ovl_is_whiteout(index))
    goto fail;
  if (name_len(index->d_name) < sizeof(ovl_fh) * 2)
    goto fail;
  err = -ENOMEM;
  len = name_len(index->d_name) / 2;
  fh = static_cast<ovl_fh *>(kzalloc(len, GFP_KERNEL));
  if (!fh)
    goto fail;
  err = -EINVAL;
  if (hex2bin(reinterpret_cast<u8 *>(fh), reinterpret_cast<const char *>(index->d_name.name), len) || len != fh->len)
    goto fail;
  err = ovl_verify_origin_fh(index, fh);
  if (err)
    goto fail;
  err = ovl_check_origin(index, lowerstack, numlower, &stack, &ctr);
  if (!err && !ctr)
    err = -ESTALE;
  if (err)
    goto fail;
  // An index entry no overlay name refers to any more is an orphan.
  if (index->d_inode->i_nlink == 1 && ovl_get_nlink(origin.dentry, index, 0) == 0)
    err = -ENOENT;
  dput(origin.dentry);
out:
  kfree(fh);
  return err;
fail:
  ovl_warn_rl("failed to verify index (%pd2, ftype=%x, err=%i)\n", index,
              index->d_inode ? (index->d_inode->i_mode & S_IFMT) : 0, err);
  goto out;
}

int ovl_get_index_name(dentry *origin, hashlen_name *name) {
  ovl_fh *fh = ovl_encode_fh(origin, false);
  if (IS_ERR(fh))
    return PTR_ERR(fh);
  int err = -ENOMEM;
  char *n = static_cast<char *>(kzalloc(fh->len * 2 + 1, GFP_KERNEL));
  if (n) {
    bin2hex(n, fh, fh->len);
    name->name = reinterpret_cast<const unsigned char *>(n);
    name->hash_len = hashlen_create(0, fh->len * 2u);
    err = 0;
  }
  kfree(fh);
  return err;
}

namespace {

dentry *ovl_lookup_index(dentry *d, dentry *upper, dentry *origin) {
  dentry *indexdir = ovl_indexdir(d->d_sb);
  dentry *index;
  struct inode *in;
  hashlen_name name;
  int err = ovl_get_index_name(origin, &name);
  if (err)
    return ERR_PTR<dentry>(err);
  index = lookup_one_len_unlocked(reinterpret_cast<const char *>(name.name), indexdir,
                                  static_cast<int>(name_len(name)));
  if (IS_ERR(index)) {
    err = PTR_ERR(index);
    if (err == -ENOENT) {
      index = nullptr;
      goto out;
    }
    pr_warn_ratelimited(
        "overlayfs: failed inode index lookup (ino=%lu, key=%.*s, err=%i);\n"
        "overlayfs: mount with '-o index=off' to disable inodes index.\n",
        origin->d_inode->i_ino, static_cast<int>(name_len(name)), name.name, err);
    goto out;
  }
  in = index->d_inode;
  if (!in || (upper && upper->d_inode != in)) {
    dput(index);
    index = nullptr;
    goto out;
  }
  if (ovl_dentry_weird(index) || ovl_is_whiteout(index) ||
      ((in->i_mode ^ origin->d_inode->i_mode) & S_IFMT)) {
    ovl_warn_rl("bad index found (index=%pd2, ftype=%x, origin ftype=%x).\n", index, in->i_mode & S_IFMT,
                origin->d_inode->i_mode & S_IFMT);
    dput(index);
    index = ERR_PTR<dentry>(-EIO);
  }
out:
  kfree(name.name);
  return index;
}

// Continues the search of an absolute redirect from the root's lower stack:
// the index of the layer below mnt in it, or -1.
int ovl_find_layer(ovl_entry *roe, vfsmount *mnt) {
  for (unsigned i = 0; i < roe->numlower; i++)
    if (roe->lowerstack[i].mnt == mnt)
      return static_cast<int>(i);
  return -1;
}

}  // namespace

dentry *ovl_lookup(struct inode *dir, dentry *d, unsigned) {
  ovl_entry *oe;
  const cred *old_cred;
  ovl_fs *ofs = OVL_FS(d->d_sb);
  ovl_entry *poe = OVL_E(d->d_parent);
  ovl_entry *roe = OVL_E(d->d_sb->s_root);
  path *stack = nullptr;
  dentry *upperdir, *upperdentry = nullptr;
  dentry *index = nullptr;
  unsigned ctr = 0;
  struct inode *in = nullptr;
  bool upperopaque = false;
  char *upperredirect = nullptr;
  dentry *thisd;
  unsigned i;
  int err;
  ovl_lookup_data dd = {d->d_name, false, false, false, !poe->numlower, nullptr};
  (void)dir;

  if (static_cast<long>(name_len(d->d_name)) > ofs->namelen)
    return ERR_PTR<dentry>(-ENAMETOOLONG);

  old_cred = ovl_override_creds(d->d_sb);
  upperdir = ovl_dentry_upper(d->d_parent);
  if (upperdir) {
    err = ovl_lookup_layer(upperdir, &dd, &upperdentry);
    if (err)
      goto out;
    if (upperdentry && ovl_dentry_remote(upperdentry)) {
      dput(upperdentry);
      err = -EREMOTE;
      goto out;
    }
    if (upperdentry && !dd.is_dir) {
      BUG_ON(!dd.stop || dd.redirect);
      err = ovl_check_origin(upperdentry, roe->lowerstack, roe->numlower, &stack, &ctr);
      if (err)
        goto out_put_upper;
    }
    if (dd.redirect) {
      err = -ENOMEM;
      upperredirect = kstrdup(dd.redirect, GFP_KERNEL);
      if (!upperredirect)
        goto out_put_upper;
      if (dd.redirect[0] == '/')
        poe = roe;
    }
    upperopaque = dd.opaque;
  }

  if (!dd.stop && poe->numlower) {
    err = -ENOMEM;
    stack = static_cast<path *>(kcalloc(ofs->numlower, sizeof(path), GFP_KERNEL));
    if (!stack)
      goto out_put_upper;
  }

  for (i = 0; !dd.stop && i < poe->numlower; i++) {
    path lowerpath = poe->lowerstack[i];
    dd.last = i == poe->numlower - 1;
    err = ovl_lookup_layer(lowerpath.dentry, &dd, &thisd);
    if (err)
      goto out_put;
    if (!thisd)
      continue;
    stack[ctr].dentry = thisd;
    stack[ctr].mnt = lowerpath.mnt;
    ctr++;
    if (dd.stop)
      break;
    // An absolute redirect continues below this layer in the root's stack.
    if (dd.redirect && dd.redirect[0] == '/' && poe != roe) {
      poe = roe;
      int layer = ovl_find_layer(roe, lowerpath.mnt);
      if (WARN_ON(layer < 0))
        break;
      i = static_cast<unsigned>(layer);
    }
  }

  if (ctr && !d_is_dir(stack[0].dentry) && ovl_indexdir(d->d_sb)) {
    index = ovl_lookup_index(d, upperdentry, stack[0].dentry);
    if (IS_ERR(index)) {
      err = PTR_ERR(index);
      index = nullptr;
      goto out_put;
    }
  }

  oe = ovl_alloc_entry(ctr);
  err = -ENOMEM;
  if (!oe)
    goto out_put;
  oe->opaque = upperopaque;
  if (ctr)
    memcpy(oe->lowerstack, stack, sizeof(path) * ctr);
  d->d_fsdata = oe;

  if (upperdentry)
    ovl_dentry_set_upper_alias(d);
  else if (index)
    upperdentry = dget(index);

  if (upperdentry || ctr) {
    in = ovl_get_inode(d, upperdentry, index);
    err = PTR_ERR(in);
    if (IS_ERR(in))
      goto out_free_oe;
    OVL_I(in)->redirect = upperredirect;
    if (index)
      ovl_set_flag(OVL_INDEX, in);
  }

  revert_creds(old_cred);
  dput(index);
  kfree(stack);
  kfree(dd.redirect);
  return d_splice_alias(in, d);

out_free_oe:
  d->d_fsdata = nullptr;
  kfree(oe);
out_put:
  dput(index);
  for (i = 0; i < ctr; i++)
    dput(stack[i].dentry);
  kfree(stack);
out_put_upper:
  dput(upperdentry);
  kfree(upperredirect);
out:
  kfree(dd.redirect);
  revert_creds(old_cred);
  return ERR_PTR<dentry>(err);
}

bool ovl_lower_positive(dentry *d) {
  ovl_entry *oe = OVL_E(d);
  ovl_entry *poe = OVL_E(d->d_parent);
  const hashlen_name *name = &d->d_name;
  bool positive = false;
  bool done = false;
  // A negative dentry stands for a whiteout exactly when it is opaque.
  if (!d->d_inode)
    return oe->opaque;
  if (!ovl_dentry_upper(d))
    return true;
  for (unsigned i = 0; !done && !positive && i < poe->numlower; i++) {
    dentry *lower = poe->lowerstack[i].dentry;
    dentry *thisd = lookup_one_len_unlocked(reinterpret_cast<const char *>(name->name), lower,
                                            static_cast<int>(name_len(*name)));
    if (IS_ERR(thisd)) {
      switch (PTR_ERR(thisd)) {
        case -ENOENT:
        case -ENAMETOOLONG:
          break;
        default:
          positive = true;  // something may be there
      }
    } else {
      if (thisd->d_inode) {
        positive = !ovl_is_whiteout(thisd);
        done = true;
      }
      dput(thisd);
    }
  }
  return positive;
}

}  // namespace zavik

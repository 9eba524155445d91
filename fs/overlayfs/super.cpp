// Overlay mounts: option parsing, resolving and checking the layers, the work
// and index directories, the upper file system's feature probes, the in-use
// marks of the upper and work directories, and the super-block operations.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/fcntl.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/moduleparam.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/parser.h>
#include <zavik/scope_exit.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

namespace {

// Builds an overlay super block from a mount's option string and tears it down again at unmount.
// ovl_init registers the type, ovl_mount hands each mount to ovl_fill_super, and that fills one
// ovl_fs which the super-block operations later read through OVL_FS. The order there matters: the
// upper and work paths come first, then the lower paths, the private mounts, the index, the
// credentials and the root dentry last. References gathered on the way belong to scope guards
// until the root exists; afterwards ovl_put_super, ovl_destroy_inode and ovl_dentry_release give
// them back. Overlay inodes come from the cache declared here.
kmem_cache *ovl_inode_cachep;

void ovl_entry_free_rcu(rcu_head *head) { kfree(container_of(head, ovl_entry, rcu)); }

void ovl_dentry_release(dentry *d) {
  ovl_entry *oe = OVL_E(d);
  // A dentry that was never given its entry has no lower references to drop.
  if (!oe)
    return;
  for (unsigned i = 0; i < oe->numlower; i++)
    dput(oe->lowerstack[i].dentry);
  // The lower dentries are dropped at once, but the entry's memory waits for a grace period,
  // because lockless path walks may still be reading it.
  call_rcu(&oe->rcu, ovl_entry_free_rcu);
}

// Finds the layer dentry behind an overlay dentry. With an inode given it looks for the dentry
// that owns that inode; without one it returns what an open should use, the upper dentry if there
// is one and else the lower.
dentry *ovl_d_real(dentry *d, const struct inode *in, unsigned open_flags, unsigned flags) {
  if (flags & 2 /* upper only */)
    return ovl_dentry_upper(d);
  // Directories and special files are served by the overlay's own inode, so the overlay dentry is
  // itself the answer, and a foreign inode here means a caller mixed something up.
  if (!d_is_reg(d)) {
    if (!in || in == d->d_inode)
      return d;
    goto bug;
  }
  // Copy-up has to come before the upper dentry is read below: an open that triggers it creates
  // the upper file, and the lookup must then find that one and not the lower.
  if (open_flags) {
    int err = ovl_open_maybe_copy_up(d, open_flags);
    if (err)
      return ERR_PTR<dentry>(err);
  }
  {
    dentry *real = ovl_dentry_upper(d);
    if (real && !in) {
      // The upper file's append-only flag binds the overlay's opens too.
      struct inode *ui = real->d_inode;
      // On an append-only file, O_WRONLY alone fails, O_WRONLY with O_APPEND passes, and O_TRUNC
      // fails even together with O_APPEND.
      if ((ui->i_flags & IFL_APPEND) &&
          ((((open_flags & O_ACCMODE) != O_RDONLY) && !(open_flags & O_APPEND)) || (open_flags & O_TRUNC)))
        return ERR_PTR<dentry>(-EPERM);
      return real;
    }
    if (real && in == real->d_inode)
      return real;
    real = ovl_dentry_lower(d);
    if (!real)
      goto bug;
    // The lower dentry may itself belong to an overlay, so the question is passed down until a
    // real file system answers. The open flags go along with it.
    dentry *r = d_real(real, in, open_flags, 0);
    if (!in || in == r->d_inode)
      return r;
  }
bug:
  WARN(1, "ovl_d_real(%pd4, %s:%lu): real dentry not found\n", d, in ? in->i_sb->s_id : "NULL",
       in ? in->i_ino : 0);
  // After the warning the overlay dentry is returned, so callers get a usable pointer and not an
  // error.
  return d;
}

int ovl_dentry_revalidate(dentry *d, unsigned flags) {
  ovl_entry *oe = OVL_E(d);
  for (unsigned i = 0; i < oe->numlower; i++) {
    dentry *lower = oe->lowerstack[i].dentry;
    // Layers without the hook are skipped. The overlay dentry is valid when every lower dentry
    // that wants checking says so; the first error or stale answer ends the loop.
    if (lower->d_flags & DENTRY_OP_REVALIDATE) {
      int ret = lower->d_op->d_revalidate(lower, flags);
      if (ret < 0)
        return ret;
      if (!ret) {
        // Invalidation can block, which is forbidden during an RCU walk, so there the stale result
        // is merely reported.
        if (!(flags & WALK_RCU))
          d_invalidate(lower);
        return -ESTALE;
      }
    }
  }
  return 1;
}

int ovl_dentry_weak_revalidate(dentry *d, unsigned flags) {
  ovl_entry *oe = OVL_E(d);
  // Starts at 1, so an entry with no lower dentry that needs the check counts as valid. The first
  // result of zero or below is returned as it is.
  int ret = 1;
  for (unsigned i = 0; i < oe->numlower; i++) {
    dentry *lower = oe->lowerstack[i].dentry;
    if (lower->d_flags & DENTRY_OP_WEAK_REVALIDATE) {
      ret = lower->d_op->d_weak_revalidate(lower, flags);
      if (ret <= 0)
        break;
    }
  }
  return ret;
}

const dentry_operations ovl_dentry_operations = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_init = nullptr,
    .d_release = ovl_dentry_release,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_dname = nullptr,
    .d_real = ovl_d_real,
};

// Used when at least one lower layer is remote and can change behind the overlay. Other mounts
// take the table above and skip the walk over the lower stack on each lookup.
const dentry_operations ovl_reval_dentry_operations = {
    .d_revalidate = ovl_dentry_revalidate,
    .d_weak_revalidate = ovl_dentry_weak_revalidate,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_init = nullptr,
    .d_release = ovl_dentry_release,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_dname = nullptr,
    .d_real = ovl_d_real,
};

struct inode *ovl_alloc_inode(super_block *) {
  auto *oi = static_cast<ovl_inode *>(kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL));
  if (!oi)
    return nullptr;
  // The slab constructor prepares just the embedded VFS inode, and a recycled object still holds
  // its former owner's values, so every overlay field is reset here.
  oi->cache = nullptr;
  oi->redirect = nullptr;
  oi->version = 0;
  oi->flags = 0;
  oi->__upperdentry = nullptr;
  oi->lower = nullptr;
  mutex_init(&oi->lock);
  return &oi->vfs_inode;
}

void ovl_i_callback(rcu_head *head) {
  struct inode *in = container_of(head, struct inode, i_rcu);
  kmem_cache_free(ovl_inode_cachep, OVL_I(in));
}

// Releases what the inode holds right away and leaves the memory to ovl_i_callback, since RCU path
// walks may still look at the inode itself.
void ovl_destroy_inode(struct inode *in) {
  ovl_inode *oi = OVL_I(in);
  dput(oi->__upperdentry);
  if (oi->lower)
    iput(oi->lower);
  kfree(oi->redirect);
  ovl_dir_cache_free(in);
  call_rcu(&in->i_rcu, ovl_i_callback);
}

void ovl_put_super(super_block *sb) {
  ovl_fs *ofs = OVL_FS(sb);
  // Dentries are dropped before the mount that keeps their file system alive, so the index and
  // work directories go ahead of the upper mount.
  dput(ofs->indexdir);
  dput(ofs->workdir);
  // The mark is cleared while the reference to the dentry is still held. It is cleared only if
  // this mount set it; otherwise the mark belongs to another mount.
  if (ofs->workdir_locked)
    ovl_inuse_unlock(ofs->workbasedir);
  dput(ofs->workbasedir);
  // The root of the private upper mount is the upper directory itself, so the mark is reached
  // through it and must be cleared before mntput.
  if (ofs->upper_mnt && ofs->upperdir_locked)
    ovl_inuse_unlock(ofs->upper_mnt->mnt_root);
  if (ofs->upper_mnt)
    mntput(ofs->upper_mnt);
  for (unsigned i = 0; i < ofs->numlower; i++)
    mntput(ofs->lower_mnt[i]);
  kfree(ofs->lower_mnt);
  kfree(ofs->config.lowerdir);
  kfree(ofs->config.upperdir);
  kfree(ofs->config.workdir);
  if (ofs->creator_cred)
    put_cred(ofs->creator_cred);
  kfree(ofs);
}

int ovl_sync_fs(super_block *sb, int wait) {
  ovl_fs *ofs = OVL_FS(sb);
  // Sync comes in two passes, and the one that does not wait is skipped: sync_filesystem on the
  // waiting pass both starts and awaits the upper file system's writeback. Without an upper layer
  // nothing can be dirty.
  if (!ofs->upper_mnt || !wait)
    return 0;
  super_block *upper_sb = ofs->upper_mnt->mnt_sb;
  // sync_filesystem expects its caller to hold s_umount, which keeps the upper super block from
  // being unmounted meanwhile.
  down_read(&upper_sb->s_umount);
  int ret = sync_filesystem(upper_sb);
  up_read(&upper_sb->s_umount);
  return ret;
}

int ovl_statfs(dentry *d, statfs_info *buf) {
  ovl_fs *ofs = OVL_FS(d->d_sb);
  dentry *root = d->d_sb->s_root;
  path p;
  // Sizes and free space come from the real directory behind the root. The name length is replaced
  // by the largest found among the layers, and the type by the overlay's own.
  ovl_path_real(root, &p);
  int err = vfs_statfs(&p, buf);
  if (!err) {
    buf->f_namelen = ofs->namelen;
    buf->f_type = static_cast<long>(OVERLAYFS_SUPER_MAGIC);
  }
  return err;
}

int ovl_remount(super_block *sb, int *flags, char *) {
  ovl_fs *ofs = OVL_FS(sb);
  // Turning a mount writable needs both an upper layer and a work directory. A mount that became
  // read-only because its work directory could not be made is therefore refused here too. The
  // option string is not looked at.
  if (!(*flags & static_cast<int>(SBF_RDONLY)) && (!ofs->upper_mnt || !ofs->workdir))
    return -EROFS;
  return 0;
}

int ovl_show_options(seq_file *m, dentry *d) {
  ovl_fs *ofs = OVL_FS(d->d_sb);
  seq_putc(m, ',');
  seq_escape(m, "lowerdir", ",= \t\n\\");
  seq_putc(m, '=');
  // Commas, blanks and backslashes in a path are escaped so that it cannot be read as the start of
  // another option.
  seq_escape(m, ofs->config.lowerdir, ", \t\n\\");
  if (ofs->config.upperdir) {
    seq_putc(m, ',');
    seq_escape(m, "upperdir", ",= \t\n\\");
    seq_putc(m, '=');
    seq_escape(m, ofs->config.upperdir, ", \t\n\\");
    seq_puts(m, ",workdir");
    if (ofs->config.workdir) {
      seq_putc(m, '=');
      seq_escape(m, ofs->config.workdir, ", \t\n\\");
    }
  }
  if (ofs->config.default_permissions)
    seq_puts(m, ",default_permissions");
  // The two switches are shown only where they differ from the module defaults. The index value is
  // the effective one, since ovl_fill_super turns it off when no index directory is in use.
  if (ofs->config.redirect_dir != ovl_redirect_dir_def)
    seq_printf(m, ",redirect_dir=%s", ofs->config.redirect_dir ? "on" : "off");
  if (ofs->config.index != ovl_index_def)
    seq_printf(m, ",index=%s", ofs->config.index ? "on" : "off");
  return 0;
}

const super_operations ovl_super_operations = {
    .alloc_inode = ovl_alloc_inode,
    .destroy_inode = ovl_destroy_inode,
    .drop_inode = generic_delete_inode,
    .put_super = ovl_put_super,
    .sync_fs = ovl_sync_fs,
    .statfs = ovl_statfs,
    .remount_fs = ovl_remount,
    .show_options = ovl_show_options,
};

enum {
  OPT_LOWERDIR,
  OPT_UPPERDIR,
  OPT_WORKDIR,
  OPT_DEFAULT_PERMISSIONS,
  OPT_REDIRECT_DIR_ON,
  OPT_REDIRECT_DIR_OFF,
  OPT_INDEX_ON,
  OPT_INDEX_OFF,
  OPT_ERR,
};

const match_pattern ovl_tokens[] = {
    {OPT_LOWERDIR, "lowerdir=%s"},
    {OPT_UPPERDIR, "upperdir=%s"},
    {OPT_WORKDIR, "workdir=%s"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_REDIRECT_DIR_ON, "redirect_dir=on"},
    {OPT_REDIRECT_DIR_OFF, "redirect_dir=off"},
    {OPT_INDEX_ON, "index=on"},
    {OPT_INDEX_OFF, "index=off"},
    {OPT_ERR, nullptr},
};

// The next ","-separated option; a backslash keeps the next character in it.
char *ovl_next_opt(char **s) {
  // Cuts the string in place and moves *s past the comma, or sets it to null after the last
  // option. Backslashes stay in the result for later unescaping: "lowerdir=/a\,b,index=on" gives
  // "lowerdir=/a\,b" and then "index=on".
  char *sbegin = *s;
  if (!sbegin)
    return nullptr;
  for (char *p = sbegin; *p; p++) {
    if (*p == '\\') {
      p++;
      // A backslash at the very end would otherwise let the loop's own increment step over the
      // terminator.
      if (!*p)
        break;
    } else if (*p == ',') {
      *p = '\0';
      *s = p + 1;
      return sbegin;
    }
  }
  *s = nullptr;
  return sbegin;
}

int ovl_parse_opt(char *opt, ovl_config *config) {
  char *p;
  while ((p = ovl_next_opt(&opt)) != nullptr) {
    substring args[MAX_OPT_ARGS];
    // Doubled or trailing commas give empty options, which are ignored.
    if (!*p)
      continue;
    int token = match_token(p, ovl_tokens, args);
    char **target = nullptr;
    switch (token) {
      case OPT_UPPERDIR:
        target = &config->upperdir;
        break;
      case OPT_LOWERDIR:
        target = &config->lowerdir;
        break;
      case OPT_WORKDIR:
        target = &config->workdir;
        break;
      case OPT_DEFAULT_PERMISSIONS:
        config->default_permissions = true;
        break;
      case OPT_REDIRECT_DIR_ON:
        config->redirect_dir = true;
        break;
      case OPT_REDIRECT_DIR_OFF:
        config->redirect_dir = false;
        break;
      case OPT_INDEX_ON:
        config->index = true;
        break;
      case OPT_INDEX_OFF:
        config->index = false;
        break;
      default:
        pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
        return -EINVAL;
    }
    if (target) {
      // A path option given twice keeps the last value; the earlier copy is freed first. On
      // failure the caller's guard frees whatever the config holds by then.
      kfree(*target);
      *target = match_strdup(&args[0]);
      if (!*target)
        return -ENOMEM;
    }
  }
  // Work directories mean nothing without an upper layer.
  if (!config->upperdir && config->workdir) {
    pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n", config->workdir);
    kfree(config->workdir);
    config->workdir = nullptr;
  }
  return 0;
}

// Removes backslashes, keeping the character after each.
void ovl_unescape(char *s) {
  char *d = s;
  for (;; s++, d++) {
    // A trailing backslash moves s onto the terminator, which is then copied and ends the loop, so
    // the scan never leaves the string.
    if (*s == '\\')
      s++;
    *d = *s;
    if (!*s)
      break;
  }
}

// Resolves a name whose backslashes are already gone. On success the caller owns the reference in
// p; on failure none is held.
int ovl_mount_dir_noesc(const char *name, path *p) {
  int err = -EINVAL;
  if (!*name) {
    pr_err("overlayfs: empty lowerdir\n");
    return err;
  }
  err = kern_path(name, WALK_FOLLOW, p);
  if (err) {
    pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
    return err;
  }
  err = -EINVAL;
  if (ovl_dentry_weird(p->dentry)) {
    pr_err("overlayfs: filesystem on '%s' not supported\n", name);
    goto out_put;
  }
  if (!d_is_dir(p->dentry)) {
    pr_err("overlayfs: '%s' not a directory\n", name);
    goto out_put;
  }
  return 0;
out_put:
  path_put(p);
  return err;
}

int ovl_mount_dir(const char *name, path *p) {
  char *tmp = kstrdup(name, GFP_KERNEL);
  if (!tmp)
    return -ENOMEM;
  // The config keeps the escaped spelling for ovl_show_options, so the unescaping is done on a
  // copy.
  ovl_unescape(tmp);
  int err = ovl_mount_dir_noesc(tmp, p);
  // A remote file system is refused for the upper and work directories, while ovl_lower_dir
  // accepts one and just notes it.
  if (!err && ovl_dentry_remote(p->dentry)) {
    pr_err("overlayfs: filesystem on '%s' not supported as upperdir\n", tmp);
    path_put(p);
    err = -EINVAL;
  }
  kfree(tmp);
  return err;
}

int ovl_check_namelen(path *p, ovl_fs *ofs, const char *name) {
  statfs_info statfs;
  int err = vfs_statfs(p, &statfs);
  if (err)
    pr_err("overlayfs: statfs failed on '%s'\n", name);
  else if (statfs.f_namelen > ofs->namelen)
    ofs->namelen = statfs.f_namelen;
  return err;
}

int ovl_lower_dir(const char *name, path *p, ovl_fs *ofs, int *stack_depth, bool *remote) {
  int err = ovl_mount_dir_noesc(name, p);
  if (err)
    return err;
  err = ovl_check_namelen(p, ofs, name);
  if (err) {
    path_put(p);
    return err;
  }
  // Raises the depth to that of the deepest layer seen so far; ovl_fill_super adds the overlay's
  // own level after the last one.
  if (p->mnt->mnt_sb->s_stack_depth > *stack_depth)
    *stack_depth = p->mnt->mnt_sb->s_stack_depth;
  if (ovl_dentry_remote(p->dentry))
    *remote = true;
  // One lower layer without file handles turns the index off for the whole mount, and the layers
  // after it are then no longer tested.
  if (ofs->config.index && !ovl_can_decode_fh(p->dentry->d_sb)) {
    ofs->config.index = false;
    pr_warn("overlayfs: fs on '%s' does not support file handles, falling back to index=off.\n", name);
  }
  return 0;
}

// Splits the lower layers at unescaped colons in place: the layer count.
unsigned ovl_split_lowerdirs(char *str) {
  // N separators make N + 1 layers, so counting starts at one. "/a\:b:/c" becomes "/a:b", a
  // terminator, "/c", with a count of 2. As d never runs ahead of s, the pieces end up packed one
  // behind another, which lets the caller step from one to the next.
  unsigned ctr = 1;
  char *s, *d;
  for (s = d = str;; s++, d++) {
    if (*s == '\\') {
      s++;
    } else if (*s == ':') {
      *d = '\0';
      ctr++;
      // The terminator is already written, so the copy below is skipped while both pointers still
      // advance.
      continue;
    }
    *d = *s;
    if (!*s)
      break;
  }
  return ctr;
}

// Whether one of the two directories contains the other (or they are one).
bool ovl_workdir_ok(dentry *workdir, dentry *upperdir) {
  // True when the two are different directories and neither lies inside the other. lock_rename
  // returns a dentry if one is an ancestor of the other, so /u with /u/w is refused, and null if
  // they are unrelated. It also returns null for equal directories, hence the separate test before
  // it.
  bool ok = false;
  if (workdir != upperdir) {
    ok = lock_rename(workdir, upperdir) == nullptr;
    unlock_rename(workdir, upperdir);
  }
  return ok;
}

// Makes a directory of mode 0 under the work base. With persist an existing one is returned as it
// is; without, its leftovers are removed and a new one made. Failure does not stop the mount: the
// super block turns read-only and null is returned.
dentry *ovl_workdir_create(super_block *sb, ovl_fs *ofs, dentry *dentry_, const char *name, bool persist) {
  struct inode *dir = dentry_->d_inode;
  vfsmount *mnt = ofs->upper_mnt;
  dentry *work;
  int err;
  bool retried = false;
  bool locked = false;

  err = mnt_want_write(mnt);
  if (err)
    goto out_err;
  inode_lock(dir);
  locked = true;
retry:
  work = lookup_one_len(name, dentry_, static_cast<int>(strlen(name)));
  if (!IS_ERR(work)) {
    iattr attr = {};
    attr.ia_valid = IA_MODE;
    attr.ia_mode = S_IFDIR | 0;
    if (work->d_inode) {
      err = -EEXIST;
      // The cleanup gets one chance. If the name still exists on the second lookup, the loop ends
      // with -EEXIST.
      if (retried)
        goto out_dput;
      if (persist)
        goto out_unlock;
      retried = true;
      ovl_workdir_cleanup(dir, mnt, work, 0);
      dput(work);
      goto retry;
    }
    cattr ca = {0, static_cast<umode_t>(S_IFDIR | 0), nullptr};
    err = ovl_create_real(dir, work, &ca, nullptr, true);
    if (err)
      goto out_dput;
    // Default ACLs of the base directory must not reach what is built here.
    err = vfs_removexattr(work, "system.posix_acl_default");
    // Having no such ACL, or an upper file system without ACLs, is as good as having removed it.
    if (err && err != -ENODATA && err != -EOPNOTSUPP)
      goto out_dput;
    err = vfs_removexattr(work, "system.posix_acl_access");
    if (err && err != -ENODATA && err != -EOPNOTSUPP)
      goto out_dput;
    // Creation may have picked up mode bits from the parent directory, so the mode is set to 0
    // explicitly, under the new directory's own lock.
    inode_lock(work->d_inode);
    err = notify_change(work, &attr, nullptr);
    inode_unlock(work->d_inode);
    if (err)
      goto out_dput;
  } else {
    err = PTR_ERR(work);
    goto out_err;
  }
out_unlock:
  mnt_drop_write(mnt);
  inode_unlock(dir);
  return work;

out_dput:
  dput(work);
out_err:
  pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n", ofs->config.workdir,
          name, -err);
  sb->s_flags |= SBF_RDONLY;
  // A failed mnt_want_write arrives here with neither the write access nor the lock taken, so
  // there is nothing to give back.
  if (locked) {
    mnt_drop_write(mnt);
    inode_unlock(dir);
  }
  return nullptr;
}

// The in-use mark of the upper or work directory: a second mount of it is
// refused with the index on (it would join unrelated files), else warned about.
int ovl_take_inuse(dentry *d, ovl_fs *ofs, const char *what, bool *locked) {
  if (ovl_inuse_trylock(d)) {
    *locked = true;
  } else if (ofs->config.index) {
    pr_err("overlayfs: %s is in-use by another mount, mount with '-o index=off' to override exclusive %s "
           "protection.\n",
           what, what);
    return -EBUSY;
  } else {
    // The mount goes on with *locked still false, so that teardown does not clear a mark the other
    // mount owns.
    pr_warn("overlayfs: %s is in-use by another mount, accessing files from both mounts will result in "
            "undefined behavior.\n",
            what);
  }
  return 0;
}

// Finds the upper and work directories and marks them in use: 0 with both
// paths held, or the error with nothing held.
int ovl_get_upper(super_block *sb, ovl_fs *ofs, path *upperpath, path *workpath) {
  int err = ovl_mount_dir(ofs->config.upperdir, upperpath);
  if (err)
    return err;
  // From here each guard undoes one step on an early return, in reverse order. All three are
  // released together at the end, when the caller takes over both paths and marks.
  scope_exit put_upperpath([&] { path_put(upperpath); });
  if (__mnt_is_readonly(upperpath->mnt)) {
    pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
    return -EINVAL;
  }
  err = ovl_check_namelen(upperpath, ofs, ofs->config.upperdir);
  if (err)
    return err;
  err = ovl_take_inuse(upperpath->dentry, ofs, "upperdir", &ofs->upperdir_locked);
  if (err)
    return err;
  scope_exit unlock_upper([&] {
    if (ofs->upperdir_locked)
      ovl_inuse_unlock(upperpath->dentry);
  });
  err = ovl_mount_dir(ofs->config.workdir, workpath);
  if (err)
    return err;
  scope_exit put_workpath([&] { path_put(workpath); });
  // Files are prepared in the work directory and renamed into the upper one, and a rename cannot
  // cross mounts.
  if (upperpath->mnt != workpath->mnt) {
    pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
    return -EINVAL;
  }
  if (!ovl_workdir_ok(workpath->dentry, upperpath->dentry)) {
    pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
    return -EINVAL;
  }
  err = ovl_take_inuse(workpath->dentry, ofs, "workdir", &ofs->workdir_locked);
  if (err)
    return err;
  // This borrows the reference held in workpath and takes none of its own. It becomes the owner
  // once the mount succeeds, and ovl_put_super drops it.
  ofs->workbasedir = workpath->dentry;
  sb->s_stack_depth = upperpath->mnt->mnt_sb->s_stack_depth;
  put_workpath.release();
  unlock_upper.release();
  put_upperpath.release();
  return 0;
}

// Undoes ovl_get_upper; nothing for an overlay without an upper layer.
void ovl_put_upper(ovl_fs *ofs, path *upperpath, path *workpath) {
  // Each mark is cleared while its path still pins the dentry. For a lower-only overlay both flags
  // are false and both dentries null, so every step is skipped.
  if (ofs->workdir_locked)
    ovl_inuse_unlock(workpath->dentry);
  ofs->workbasedir = nullptr;
  if (workpath->dentry)
    path_put(workpath);
  if (ofs->upperdir_locked)
    ovl_inuse_unlock(upperpath->dentry);
  if (upperpath->dentry)
    path_put(upperpath);
}

// Each stage of the set-up undoes itself, in the reverse order, when a
// later one fails; a mount that is made keeps them all.
int ovl_fill_super(super_block *sb, void *data, int silent) {
  auto *ofs = static_cast<ovl_fs *>(kzalloc(sizeof(ovl_fs), GFP_KERNEL));
  if (!ofs)
    return -ENOMEM;
  // Declared first and so run last, as the other guards still read ofs. Clearing s_fs_info leaves
  // no pointer to freed memory in the super block.
  scope_exit free_config([&] {
    kfree(ofs->config.lowerdir);
    kfree(ofs->config.upperdir);
    kfree(ofs->config.workdir);
    kfree(ofs);
    sb->s_fs_info = nullptr;
  });
  ofs->config.redirect_dir = ovl_redirect_dir_def;
  ofs->config.index = ovl_index_def;
  int err = ovl_parse_opt(static_cast<char *>(data), &ofs->config);
  if (err)
    return err;
  if (!ofs->config.lowerdir) {
    if (!silent)
      pr_err("overlayfs: missing 'lowerdir'\n");
    return -EINVAL;
  }

  sb->s_stack_depth = 0;
  sb->s_maxbytes = 0x00000FFFFFFFF000ll;
  path upperpath = {nullptr, nullptr};
  path workpath = {nullptr, nullptr};
  if (ofs->config.upperdir) {
    if (!ofs->config.workdir) {
      pr_err("overlayfs: missing 'workdir'\n");
      return -EINVAL;
    }
    err = ovl_get_upper(sb, ofs, &upperpath, &workpath);
    if (err)
      return err;
  }
  scope_exit put_upper([&] { ovl_put_upper(ofs, &upperpath, &workpath); });

  // Splitting overwrites the string, and ovl_show_options needs the original list with its colons
  // and escapes, so a copy is cut up.
  char *lowertmp = kstrdup(ofs->config.lowerdir, GFP_KERNEL);
  if (!lowertmp)
    return -ENOMEM;
  scope_exit free_lowertmp([&] { kfree(lowertmp); });
  unsigned stacklen = ovl_split_lowerdirs(lowertmp);
  if (stacklen > OVL_MAX_STACK) {
    pr_err("overlayfs: too many lower directories, limit is %d\n", OVL_MAX_STACK);
    // A single lower layer with nothing above it has nothing to merge: "lowerdir=/a" alone is
    // refused, "lowerdir=/a:/b" mounts read-only.
    return -EINVAL;
  } else if (!ofs->config.upperdir && stacklen == 1) {
    pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
    return -EINVAL;
  }

  auto *stack = static_cast<path *>(kcalloc(stacklen, sizeof(path), GFP_KERNEL));
  if (!stack)
    return -ENOMEM;
  // The lower directories found so far.
  unsigned numlower = 0;
  scope_exit put_lowerpath([&] {
    for (unsigned i = 0; i < numlower; i++)
      path_put(&stack[i]);
    kfree(stack);
  });
  bool remote = false;
  const char *lower = lowertmp;
  // numlower counts the paths already held, which is what the guard above relies on. It grows
  // after a layer succeeds, because ovl_lower_dir has dropped its own path when it fails.
  for (; numlower < stacklen; numlower++) {
    err = ovl_lower_dir(lower, &stack[numlower], ofs, &sb->s_stack_depth, &remote);
    if (err)
      return err;
    lower = strchr(lower, '\0') + 1;
  }
  // The overlay sits one level above its deepest layer: with layers of depth 0 and 1 it gets depth
  // 2. The limit keeps nested stacks from exhausting the kernel stack.
  sb->s_stack_depth++;
  if (sb->s_stack_depth > FILESYSTEM_MAX_STACK_DEPTH) {
    pr_err("overlayfs: maximum fs stacking depth exceeded\n");
    return -EINVAL;
  }

  // The upper layer's private mount and work directory.
  scope_exit put_workdir([&] {
    dput(ofs->workdir);
    ofs->workdir = nullptr;
    if (ofs->upper_mnt)
      mntput(ofs->upper_mnt);
    ofs->upper_mnt = nullptr;
  });
  if (ofs->config.upperdir) {
    ofs->upper_mnt = clone_private_mount(&upperpath);
    if (IS_ERR(ofs->upper_mnt)) {
      err = PTR_ERR<int>(ofs->upper_mnt);
      // The guard above passes any non-null mount to mntput, so the error pointer must not stay in
      // the field.
      ofs->upper_mnt = nullptr;
      pr_err("overlayfs: failed to clone upperpath\n");
      return err;
    }
    // Access times of the layers are the overlay mount's business.
    ofs->upper_mnt->mnt_flags &= ~(MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME);
    sb->s_time_gran = ofs->upper_mnt->mnt_sb->s_time_gran;

    // A null result leaves the mount read-only and skips the probes below, which all need this
    // directory to write in.
    ofs->workdir = ovl_workdir_create(sb, ofs, workpath.dentry, "work", false);
    // Upper file systems without these features still mount, with less.
    if (ofs->workdir) {
      err = ovl_check_d_type_supported(&workpath);
      // A negative result is a real failure and ends the mount; zero just means directory entries
      // carry no file type, which is warned about.
      if (err < 0)
        return err;
      if (!err)
        pr_warn("overlayfs: upper fs needs to support d_type.\n");

      // The unnamed file is created just to see whether that works, and it vanishes when its
      // dentry is dropped.
      dentry *temp = vfs_tmpfile(ofs->workdir, S_IFREG | 0, 0);
      ofs->tmpfile = !IS_ERR(temp);
      if (ofs->tmpfile)
        dput(temp);
      else
        pr_warn("overlayfs: upper fs does not support tmpfile.\n");

      // Tries to write an attribute in the work directory and removes it again at once. A failure
      // is remembered in noxattr and the mount continues.
      err = vfs_setxattr(ofs->workdir, OVL_XATTR_OPAQUE, "0", 1, 0);
      if (err) {
        ofs->noxattr = true;
        pr_warn("overlayfs: upper fs does not support xattr.\n");
      } else {
        (void)vfs_removexattr(ofs->workdir, OVL_XATTR_OPAQUE);
      }

      if (ofs->config.index && !ovl_can_decode_fh(ofs->workdir->d_sb)) {
        ofs->config.index = false;
        pr_warn("overlayfs: upper fs does not support file handles, falling back to index=off.\n");
      }
    }
  }

  ofs->lower_mnt = static_cast<vfsmount **>(kcalloc(numlower ? numlower : 1, sizeof(vfsmount *), GFP_KERNEL));
  if (!ofs->lower_mnt)
    return -ENOMEM;
  scope_exit put_lower_mnt([&] {
    for (unsigned i = 0; i < ofs->numlower; i++)
      mntput(ofs->lower_mnt[i]);
    kfree(ofs->lower_mnt);
    ofs->lower_mnt = nullptr;
    ofs->numlower = 0;
  });
  for (unsigned i = 0; i < numlower; i++) {
    vfsmount *mnt = clone_private_mount(&stack[i]);
    if (IS_ERR(mnt)) {
      pr_err("overlayfs: failed to clone lowerpath\n");
      return PTR_ERR<int>(mnt);
    }
    // A lower layer is never written through the overlay.
    mnt->mnt_flags |= MNTF_READONLY | MNTF_NOATIME;
    // The count goes up with each stored mount, so a failed clone further on leaves the guard
    // exactly the mounts to drop.
    ofs->lower_mnt[ofs->numlower] = mnt;
    ofs->numlower++;
    // same_sb stays set only if all lower layers, and the upper one tested below, share one super
    // block. After one mismatch it is null and cannot match again, since no mount has a null super
    // block.
    if (i == 0)
      ofs->same_sb = mnt->mnt_sb;
    else if (ofs->same_sb != mnt->mnt_sb)
      ofs->same_sb = nullptr;
  }

  if (!ofs->upper_mnt)
    sb->s_flags |= SBF_RDONLY;
  else if (ofs->upper_mnt->mnt_sb != ofs->same_sb)
    ofs->same_sb = nullptr;

  // The index directory binds the hard links of a lower file to one upper inode.
  sb->s_fs_info = ofs;
  scope_exit put_indexdir([&] {
    dput(ofs->indexdir);
    ofs->indexdir = nullptr;
  });
  if (ofs->upper_mnt && ofs->workdir && ofs->config.index) {
    // A failed check of the upper root, or of the index directory further down, ends the mount.
    // Failing to create the index directory does not: the mount then goes on read-only with the
    // index off.
    err = ovl_verify_origin(upperpath.dentry, ofs->lower_mnt[0], stack[0].dentry, false, true);
    if (err) {
      pr_err("overlayfs: failed to verify upper root origin\n");
      return err;
    }
    ofs->indexdir = ovl_workdir_create(sb, ofs, workpath.dentry, "index", true);
    if (ofs->indexdir) {
      err = ovl_verify_origin(ofs->indexdir, ofs->upper_mnt, upperpath.dentry, true, true);
      if (err)
        pr_err("overlayfs: failed to verify index dir origin\n");
      if (!err)
        err = ovl_indexdir_cleanup(ofs->indexdir, ofs->upper_mnt, stack, numlower);
    }
    if (err || !ofs->indexdir)
      pr_warn("overlayfs: try deleting index dir or mounting with '-o index=off' to disable inodes index.\n");
    if (err)
      return err;
  }
  // Whatever the reason for having no index directory, the config now says so, and
  // ovl_show_options reports the real state.
  if (!ofs->indexdir)
    ofs->config.index = false;

  sb->s_d_op = remote ? &ovl_reval_dentry_operations : &ovl_dentry_operations;

  cred *cr = prepare_creds();
  if (!cr)
    return -ENOMEM;
  // The mounter's limits stay in force for every access to a layer.
  cap_lower(cr->cap_effective, CAP_SYS_RESOURCE);
  ofs->creator_cred = cr;
  scope_exit put_creator_cred([&] {
    put_cred(ofs->creator_cred);
    ofs->creator_cred = nullptr;
  });

  ovl_entry *oe = ovl_alloc_entry(numlower);
  if (!oe)
    return -ENOMEM;
  // A plain kfree is enough, because the entry's lower stack holds no references until after the
  // last step that can fail.
  scope_exit free_oe([&] { kfree(oe); });

  // The operations must be in place before the root inode is made, as allocating an inode for this
  // super block goes through ovl_alloc_inode.
  sb->s_magic = OVERLAYFS_SUPER_MAGIC;
  sb->s_op = &ovl_super_operations;
  sb->s_xattr = ovl_xattr_handlers;
  sb->s_flags |= SBF_POSIXACL;

  struct inode *root_inode = ovl_new_inode(sb, S_IFDIR, 0);
  dentry *root_dentry = root_inode ? d_make_root(root_inode) : nullptr;
  if (!root_dentry)
    return -ENOMEM;
  // Nothing below can fail. What the guards protected now belongs to the super block, the root
  // inode and the root dentry, while the path mounts and temporary buffers are freed by hand.
  free_oe.release();
  put_creator_cred.release();
  put_indexdir.release();
  put_lower_mnt.release();
  put_workdir.release();
  put_lowerpath.release();
  free_lowertmp.release();
  put_upper.release();
  free_config.release();

  // The mount holds the layers through its private mounts: the paths give
  // back their mount references and keep their dentries.
  mntput(upperpath.mnt);
  for (unsigned i = 0; i < numlower; i++)
    mntput(stack[i].mnt);
  mntput(workpath.mnt);
  kfree(lowertmp);

  if (upperpath.dentry) {
    oe->has_upper = 1;
    if (ovl_check_dir_xattr(upperpath.dentry, OVL_XATTR_IMPURE))
      ovl_set_flag(OVL_IMPURE, root_dentry->d_inode);
  }
  // The stack takes over the references to the lower dentries, which ovl_dentry_release drops, and
  // pairs each with its private mount in place of the one the path was found through.
  for (unsigned i = 0; i < numlower; i++) {
    oe->lowerstack[i].dentry = stack[i].dentry;
    oe->lowerstack[i].mnt = ofs->lower_mnt[i];
  }
  kfree(stack);
  // The entry has to be attached before the next line, where ovl_dentry_lower looks up the root's
  // first lower dentry through it.
  root_dentry->d_fsdata = oe;
  ovl_inode_init(root_dentry->d_inode, upperpath.dentry, ovl_dentry_lower(root_dentry));
  // Unmounting calls put_super only for a super block with a root, so until this point cleaning up
  // is the guards' job alone.
  sb->s_root = root_dentry;
  return 0;
}

dentry *ovl_mount(file_system_type *fs_type, int flags, const char *, void *raw_data) {
  // There is no backing device and no sharing: each mount call gets a new super block, even with
  // the same options.
  return mount_nodev(fs_type, flags, raw_data, ovl_fill_super);
}

file_system_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = 0,
    .mount = ovl_mount,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// Runs when the slab allocator first sets up an object, not at each allocation, so it covers just
// the state that inodes are freed with intact.
void ovl_inode_init_once(void *foo) {
  auto *oi = static_cast<ovl_inode *>(foo);
  inode_init_once(&oi->vfs_inode);
}

}  // namespace

int ovl_init() {
  ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0, SLAB_RECLAIM_ACCOUNT, ovl_inode_init_once);
  if (!ovl_inode_cachep)
    return -ENOMEM;
  // The cache has to exist first, since a mount may arrive as soon as the type is registered. If
  // registering fails, the cache is destroyed again.
  int err = register_filesystem(&ovl_fs_type);
  if (err)
    kmem_cache_destroy(ovl_inode_cachep);
  return err;
}

device_initcall(ovl_init);

}  // namespace zavik

// Helpers shared by the simple in-memory file systems.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/list.h>

namespace zavik {

int always_delete_dentry(const dentry *) { return 1; }

const dentry_operations simple_dentry_operations = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = always_delete_dentry,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
};

// Every name not already cached does not exist.
dentry *simple_lookup(inode *, dentry *d, unsigned int) {
  if (name_len(d->d_name) > 255)
    return ERR_PTR<dentry>(-ENAMETOOLONG);
  if (!d->d_sb->s_d_op)
    d_set_d_op(d, &simple_dentry_operations);
  d_add(d, nullptr);
  return nullptr;
}

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

bool dir_emit_dots(file *file, dir_context *ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR))
      return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    dentry *parent = file->f_path.dentry ? file->f_path.dentry->d_parent : nullptr;
    u64 ino = parent && parent->d_inode ? parent->d_inode->i_ino : file->f_inode->i_ino;
    if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
      return false;
    ctx->pos = 2;
  }
  return true;
}

bool simple_positive(const dentry *d) { return d->d_inode && !d_unhashed(d); }

int simple_empty(dentry *d) {
  list_head *pos;
  list_for_each(pos, &d->d_subdirs) {
    dentry *child = list_entry(pos, dentry, d_child);
    if (simple_positive(child))
      return 0;
  }
  return 1;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d) {
  inode *inode = old_dentry->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  inc_nlink(inode);
  ihold(inode);
  dget(d);
  d_instantiate(d, inode);
  return 0;
}

// Drops the entry's pinning reference; the inode goes with its last link.
int simple_unlink(inode *dir, dentry *d) {
  inode *inode = d->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  drop_nlink(inode);
  dput(d);
  return 0;
}

int simple_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d))
    return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  (void)simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags) {
  inode *inode = old_dentry->d_inode;
  const bool they_are_dirs = S_ISDIR(inode->i_mode);
  if (flags)
    return -EINVAL;
  if (!simple_empty(new_dentry))
    return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    (void)simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(new_dentry->d_inode);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
      current_time(old_dir);
  return 0;
}

// FIXME: the directory cursors and readers, simple_statfs, simple_fill_super,
// the attribute, link and rename helpers and the transaction and attribute
// files arrive with directory reading and the pseudo file systems.

}  // namespace zavik

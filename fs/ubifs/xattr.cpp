// Extended attributes: each is an inode of its own whose inline data is the
// value, named by an xattr entry under its host's inode number.
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "ubifs.h"

namespace zavik {

namespace {

ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

inode *iget_xattr(ubifs_info *c, unsigned long inum) {
  inode *in = ubifs_iget(c->vfs_sb, inum);
  if (IS_ERR(in)) {
    ubifs_err(c, "dead extended attribute entry, error %d", PTR_ERR<int>(in));
    return in;
  }
  if (ubifs_inode_of(in)->xattr)
    return in;
  ubifs_err(c, "corrupt extended attribute entry");
  iput(in);
  return ERR_PTR<inode>(-EINVAL);
}

// Looks the entry of `name` up and opens its inode.
inode *find_xattr(inode *host, const char *name, int len) {
  ubifs_info *c = sb_info(host->i_sb);
  if (len > UBIFS_MAX_NLEN)
    return ERR_PTR<inode>(-ENAMETOOLONG);
  u8 *xent = static_cast<u8 *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  if (!xent)
    return ERR_PTR<inode>(-ENOMEM);
  ubifs_key key;
  u32 hash = c->key_hash(name, len);
  ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
  xent_key_init_hash(&key, static_cast<u32>(host->i_ino), hash);
  ubifs_nm nm{name, len};
  int err = ubifs_tnc_lookup_nm(c, &key, xent, &nm);
  inode *in;
  if (err)
    in = ERR_PTR<inode>(err == -ENOENT ? -ENODATA : err);
  else
    in = iget_xattr(c, static_cast<unsigned long>(le64_to_cpu(ubifs_node_as<ubifs_dent_node>(xent)->inum)));
  kfree(xent);
  return in;
}

int xattr_get(const xattr_handler *h, dentry *, inode *host, const char *name, void *buf, size_t size) {
  return ubifs_xattr_get(host, xattr_full_name(h, name), buf, size);
}

int xattr_set(const xattr_handler *h, dentry *, inode *host, const char *name, const void *value, size_t size,
              int flags) {
  const char *full = xattr_full_name(h, name);
  if (value)
    return ubifs_xattr_set(host, full, value, size, flags, true);
  return ubifs_xattr_remove(host, full);
}

// Names hidden from a listing: the encryption context, and the trusted
// namespace from callers without administration rights.
bool xattr_visible(const char *name, int len) {
  if (len == 1 && name[0] == 'c')
    return false;
  if (len >= 8 && !strncmp(name, XATTR_TRUSTED_PREFIX, 8) && !capable(CAP_SYS_ADMIN))
    return false;
  return true;
}

const xattr_handler ubifs_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .get = xattr_get,
    .set = xattr_set,
};

const xattr_handler ubifs_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = xattr_get,
    .set = xattr_set,
};


// An xattr inode is never opened: it has no operations of its own.
const inode_operations xattr_inode_operations{};
const file_operations xattr_file_operations{};

constexpr unsigned MAX_XATTRS = 65535, MAX_XATTR_NAMES = 65536;

int entry_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
int value_size(int len) { return ubifs_align(UBIFS_INO_NODE_SZ + len + 1, 8); }

int create_xattr(ubifs_info *c, inode *host, const ubifs_nm *nm, const void *value, int size) {
  ubifs_inode *host_ui = ubifs_inode_of(host);
  if (host_ui->xattr_cnt >= MAX_XATTRS) {
    ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_ino,
              host_ui->xattr_cnt);
    return -ENOSPC;
  }
  unsigned names_len = host_ui->xattr_names + host_ui->xattr_cnt + nm->len + 1;
  if (names_len > MAX_XATTR_NAMES) {
    ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
              host->i_ino, names_len, MAX_XATTR_NAMES);
    return -ENOSPC;
  }
  ubifs_budget_req req{};
  req.new_ino = 1;
  req.new_dent = 1;
  req.new_ino_d = ubifs_align(size, 8);
  req.dirtied_ino = 1;
  req.dirtied_ino_d = ubifs_align(host_ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  inode *in = ubifs_new_inode(c, host, S_IFREG | S_IRWXUGO);
  if (IS_ERR(in)) {
    err = PTR_ERR<int>(in);
    goto out_budg;
  }
  {
    ubifs_inode *ui = ubifs_inode_of(in);
    in->i_mapping->a_ops = &empty_aops;
    in->i_op = &xattr_inode_operations;
    in->i_fop = &xattr_file_operations;
    in->i_flags |= IFL_SYNC | IFL_NOATIME | IFL_NOCMTIME;
    ui->xattr = 1;
    ui->flags |= UBIFS_XATTR_FL;
    ui->data = static_cast<u8 *>(kmemdup(value, size ? size : 1, GFP_NOFS));
    if (!ui->data) {
      err = -ENOMEM;
      goto out_free;
    }
    in->i_size = ui->ui_size = size;
    ui->data_len = size;
    {
      mutex_guard host_lock(&host_ui->ui_mutex);
      host->i_ctime = current_time(host);
      host_ui->xattr_cnt += 1;
      host_ui->xattr_size += entry_size(nm->len) + value_size(size);
      host_ui->xattr_names += nm->len;
      err = ubifs_jnl_update(c, host, nm, in, 0, 1);
      if (err) {
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= entry_size(nm->len) + value_size(size);
        host_ui->xattr_names -= nm->len;
      }
    }
    if (err)
      goto out_free;
    ubifs_release_budget(c, &req);
    __insert_inode_hash(in, in->i_ino);
    iput(in);
    return 0;
  }
out_free:
  make_bad_inode(in);
  iput(in);
out_budg:
  ubifs_release_budget(c, &req);
  return err;
}

int change_xattr(ubifs_info *c, inode *host, inode *in, const void *value, int size) {
  ubifs_inode *host_ui = ubifs_inode_of(host), *ui = ubifs_inode_of(in);
  ubifs_assert(c, ui->data_len == in->i_size);
  ubifs_budget_req req{};
  req.dirtied_ino = 2;
  req.dirtied_ino_d = ubifs_align(size, 8) + ubifs_align(host_ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  u8 *buf = static_cast<u8 *>(kmemdup(value, size ? size : 1, GFP_NOFS));
  if (!buf) {
    ubifs_release_budget(c, &req);
    return -ENOMEM;
  }
  int old_size;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    kfree(ui->data);
    ui->data = buf;
    old_size = ui->data_len;
    in->i_size = ui->ui_size = size;
    ui->data_len = size;
  }
  {
    mutex_guard host_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    host_ui->xattr_size += value_size(size) - value_size(old_size);
    err = ubifs_jnl_change_xattr(c, in, host);
    if (err)
      host_ui->xattr_size -= value_size(size) - value_size(old_size);
  }
  if (err)
    make_bad_inode(in);
  ubifs_release_budget(c, &req);
  return err;
}

}  // namespace

const xattr_handler *const ubifs_xattr_handlers[] = {&ubifs_user_xattr_handler, &ubifs_trusted_xattr_handler,
                                                     nullptr};

ssize_t ubifs_xattr_get(inode *host, const char *name, void *buf, size_t size) {
  ubifs_info *c = sb_info(host->i_sb);
  inode *in = find_xattr(host, name, static_cast<int>(strlen(name)));
  if (IS_ERR(in))
    return PTR_ERR(in);
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, in->i_size == ui->data_len);
  ubifs_assert(c, ubifs_inode_of(host)->xattr_size > static_cast<unsigned>(ui->data_len));
  ssize_t err;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    err = ui->data_len;
    if (buf) {
      if (static_cast<size_t>(ui->data_len) > size) {
        ubifs_err(c, "buffer size %zd, xattr len %d", static_cast<ssize_t>(size), ui->data_len);
        err = -ERANGE;
      } else {
        memcpy(buf, ui->data, ui->data_len);
      }
    }
  }
  iput(in);
  return err;
}

int ubifs_xattr_set(inode *host, const char *name, const void *value, size_t size, int flags, bool check_lock) {
  ubifs_info *c = sb_info(host->i_sb);
  int len = static_cast<int>(strlen(name));
  if (check_lock)
    ubifs_assert(c, rwsem_is_locked(&host->i_rwsem));
  if (size > UBIFS_MAX_INO_DATA)
    return -ERANGE;
  if (len > UBIFS_MAX_NLEN)
    return -ENAMETOOLONG;
  ubifs_nm nm{name, len};
  inode *in = find_xattr(host, name, len);
  if (IS_ERR(in)) {
    int err = PTR_ERR<int>(in);
    if (err != -ENODATA)
      return err;
    if (flags & XATTR_REPLACE)
      return -ENODATA;
    return create_xattr(c, host, &nm, value, static_cast<int>(size));
  }
  int err;
  if (flags & XATTR_CREATE)
    err = -EEXIST;
  else
    err = change_xattr(c, host, in, value, static_cast<int>(size));
  iput(in);
  return err;
}

int ubifs_xattr_remove(inode *host, const char *name) {
  ubifs_info *c = sb_info(host->i_sb);
  ubifs_inode *host_ui = ubifs_inode_of(host);
  int len = static_cast<int>(strlen(name));
  ubifs_assert(c, rwsem_is_locked(&host->i_rwsem));
  inode *in = find_xattr(host, name, len);
  if (IS_ERR(in))
    return PTR_ERR<int>(in);
  ubifs_nm nm{name, len};
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, in->i_nlink == 1);
  clear_nlink(in);
  ubifs_budget_req req{};
  req.mod_dent = 1;
  req.dirtied_ino = 2;
  req.dirtied_ino_d = ubifs_align(host_ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err) {
    make_bad_inode(in);
    set_nlink(in, 1);
    iput(in);
    return err;
  }
  {
    mutex_guard host_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    host_ui->xattr_cnt -= 1;
    host_ui->xattr_size -= entry_size(len) + value_size(ui->data_len);
    host_ui->xattr_names -= len;
    err = ubifs_jnl_delete_xattr(c, host, in, &nm);
    if (err) {
      host_ui->xattr_cnt += 1;
      host_ui->xattr_size += entry_size(len) + value_size(ui->data_len);
      host_ui->xattr_names += len;
    }
  }
  ubifs_release_budget(c, &req);
  if (err) {
    make_bad_inode(in);
    set_nlink(in, 1);
  }
  // The last reference of an inode without links deletes it.
  iput(in);
  return err;
}

void ubifs_evict_xattr_inode(ubifs_info *c, u32 xattr_inum) {
  inode *in = ilookup(c->vfs_sb, xattr_inum);
  if (in) {
    clear_nlink(in);
    iput(in);
  }
}

ssize_t ubifs_listxattr(dentry *d, char *buf, size_t size) {
  inode *host = d->d_inode;
  ubifs_info *c = sb_info(host->i_sb);
  ubifs_inode *host_ui = ubifs_inode_of(host);
  size_t need = host_ui->xattr_names + host_ui->xattr_cnt;
  if (!buf)
    return static_cast<ssize_t>(need);
  if (need > size)
    return -ERANGE;
  ubifs_key key;
  xent_key_init_hash(&key, static_cast<u32>(host->i_ino), 0);
  ubifs_nm nm{nullptr, 0};
  size_t written = 0;
  u8 *prev = nullptr;
  int err;
  for (;;) {
    u8 *xent = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(xent)) {
      err = PTR_ERR<int>(xent);
      break;
    }
    const ubifs_dent_node *dent = ubifs_node_as<ubifs_dent_node>(xent);
    const char *name = reinterpret_cast<const char *>(dent->name);
    int len = le16_to_cpu(dent->nlen);
    if (xattr_visible(name, len)) {
      // Totals that disagree with the entries must not overrun the buffer.
      if (written + len + 1 > size) {
        kfree(xent);
        err = -ERANGE;
        break;
      }
      memcpy(buf + written, name, len);
      buf[written + len] = 0;
      written += len + 1;
    }
    kfree(prev);
    prev = xent;
    nm = {name, len};
    key_read(dent->key, &key);
  }
  kfree(prev);
  if (err != -ENOENT) {
    if (err != -ERANGE)
      ubifs_err(c, "cannot find next direntry, error %d", err);
    return err;
  }
  ubifs_assert(c, written <= size);
  return static_cast<ssize_t>(written);
}

}  // namespace zavik

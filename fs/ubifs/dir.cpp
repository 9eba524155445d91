// Directory operations: lookup by name, listing in hash order with the
// cursor kept in the open file, and attributes.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Listing position after the last entry; hashes 0 to 2 never occur.
constexpr loff_t READDIR_END = 2;

// Attribute bits reported for the flags.
constexpr u64 ATTR_COMPRESSED = 0x4, ATTR_IMMUTABLE = 0x10, ATTR_APPEND = 0x20, ATTR_ENCRYPTED = 0x800;

ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

bool encrypted(inode *in) { return ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL; }

unsigned vfs_dent_type(int type) {
  static const unsigned types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, 10 /* link */, 6 /* block */,
                                                   2 /* char */, 1 /* fifo */, 12 /* socket */};
  return type >= 0 && type < UBIFS_ITYPES_CNT ? types[type] : 0;
}

u32 dent_hash(const void *dent) {
  ubifs_key key;
  key_read(dent, ubifs_off::dent_key, &key);
  return key_hash(&key);
}

dentry *ubifs_lookup(inode *dir, dentry *d, unsigned int) {
  ubifs_info *c = sb_info(dir->i_sb);
  if (encrypted(dir))
    return ERR_PTR<dentry>(-EOPNOTSUPP);
  const char *name = reinterpret_cast<const char *>(d->d_name.name);
  int len = static_cast<int>(hashlen_len(d->d_name.hash_len));
  if (len > UBIFS_MAX_NLEN)
    return ERR_PTR<dentry>(-ENAMETOOLONG);
  u8 *dent = static_cast<u8 *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  if (!dent)
    return ERR_PTR<dentry>(-ENOMEM);
  ubifs_key key;
  u32 hash = c->key_hash(name, len);
  ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
  dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), hash);
  ubifs_nm nm{name, len};
  inode *in = nullptr;
  int err = ubifs_tnc_lookup_nm(c, &key, dent, &nm);
  if (err && err != -ENOENT) {
    kfree(dent);
    return ERR_PTR<dentry>(err);
  }
  if (!err) {
    if (c->chk_general &&
        (get_le16(dent, ubifs_off::dent_nlen) != len || memcmp(dent + ubifs_off::dent_name, name, len))) {
      kfree(dent);
      return ERR_PTR<dentry>(-EINVAL);
    }
    in = ubifs_iget(dir->i_sb, static_cast<unsigned long>(get_le64(dent, ubifs_off::dent_inum)));
    if (IS_ERR(in)) {
      err = static_cast<int>(PTR_ERR(in));
      ubifs_err(c, "dead directory entry '%.*s', error %d", len, name, err);
      ubifs_ro_mode(c, err);
      kfree(dent);
      return ERR_PTR<dentry>(err);
    }
  }
  kfree(dent);
  return d_splice_alias(in, d);
}

// The saved entry (the file's private data) is the next one to list; a seek
// clears the file's version, which drops it.
int ubifs_readdir(file *f, dir_context *ctx) {
  inode *dir = file_inode(f);
  ubifs_info *c = sb_info(dir->i_sb);
  if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == READDIR_END)
    return 0;
  if (encrypted(dir))
    return -EOPNOTSUPP;
  if (f->f_version == 0) {
    kfree(f->private_data);
    f->private_data = nullptr;
  }
  f->f_version = 1;
  ubifs_key key;
  ubifs_nm nm{nullptr, 0};
  u8 *dent;
  int err = 0;
  if (ctx->pos < 2) {
    ubifs_assert(c, !f->private_data);
    if (!dir_emit_dots(f, ctx))
      return 0;
    lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
    dent = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(dent)) {
      err = static_cast<int>(PTR_ERR(dent));
      goto out;
    }
    ctx->pos = dent_hash(dent);
    f->private_data = dent;
  }
  dent = static_cast<u8 *>(f->private_data);
  if (!dent) {
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), static_cast<u32>(ctx->pos));
    dent = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(dent)) {
      err = static_cast<int>(PTR_ERR(dent));
      goto out;
    }
    ctx->pos = dent_hash(dent);
    f->private_data = dent;
  }
  for (;;) {
    ubifs_assert(c, ubifs_node_sqnum(dent) > ubifs_inode_of(dir)->creat_sqnum);
    const char *name = reinterpret_cast<const char *>(dent + ubifs_off::dent_name);
    int nlen = get_le16(dent, ubifs_off::dent_nlen);
    if (!dir_emit(ctx, name, nlen, get_le64(dent, ubifs_off::dent_inum), vfs_dent_type(dent[ubifs_off::dent_type])))
      return 0;
    key_read(dent, ubifs_off::dent_key, &key);
    nm = {name, nlen};
    u8 *next = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(next)) {
      err = static_cast<int>(PTR_ERR(next));
      goto out;
    }
    kfree(f->private_data);
    ctx->pos = dent_hash(next);
    f->private_data = dent = next;
    cond_resched();
  }
out:
  kfree(f->private_data);
  f->private_data = nullptr;
  if (err == -ENOENT)
    err = 0;
  else
    ubifs_err(c, "cannot find next direntry, error %d", err);
  ctx->pos = READDIR_END;
  return err;
}

int ubifs_dir_open(inode *in, file *) { return encrypted(in) ? -EACCES : 0; }

int ubifs_dir_release(inode *, file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

}  // namespace

int ubifs_getattr(const path *p, stat_info *stat, u32, unsigned) {
  inode *in = p->dentry->d_inode;
  ubifs_inode *ui = ubifs_inode_of(in);
  mutex_lock(&ui->ui_mutex);
  if (ui->flags & UBIFS_APPEND_FL)
    stat->attributes |= ATTR_APPEND;
  if (ui->flags & UBIFS_COMPR_FL)
    stat->attributes |= ATTR_COMPRESSED;
  if (ui->flags & UBIFS_CRYPT_FL)
    stat->attributes |= ATTR_ENCRYPTED;
  if (ui->flags & UBIFS_IMMUTABLE_FL)
    stat->attributes |= ATTR_IMMUTABLE;
  stat->attributes_mask |= ATTR_APPEND | ATTR_COMPRESSED | ATTR_ENCRYPTED | ATTR_IMMUTABLE;
  generic_fillattr(in, stat);
  stat->blksize = UBIFS_BLOCK_SIZE;
  stat->size = ui->ui_size;
  if (S_ISREG(in->i_mode))
    stat->blocks = static_cast<u64>(round_up(ui->ui_size + ui->xattr_size, UBIFS_BLOCK_SIZE)) >> 9;
  else
    stat->blocks = 0;
  mutex_unlock(&ui->ui_mutex);
  return 0;
}

const file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .open = ubifs_dir_open,
    .release = ubifs_dir_release,
};

const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

}  // namespace zavik

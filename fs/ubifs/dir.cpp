// Directory operations: lookup by name, listing in hash order with the
// cursor kept in the open file, and attributes.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/kdev_t.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

namespace {

// Listing position after the last entry; hashes 0 to 2 never occur.
constexpr loff_t READDIR_END = 2;

// Attribute bits reported for the flags.
constexpr u64 ATTR_COMPRESSED = 0x4, ATTR_IMMUTABLE = 0x10, ATTR_APPEND = 0x20, ATTR_ENCRYPTED = 0x800;

ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

// Lookups, listings and name changes here refuse an encrypted directory; ubifs_getattr still
// reports it.
bool encrypted(inode *in) { return ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL; }

// The on-flash type is the index into the table. A type outside it gives 0, which is DT_UNKNOWN,
// so a listing goes on with an entry of a strange type.
unsigned vfs_dent_type(int type) {
  static const unsigned types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, 10 /* link */, 6 /* block */,
                                                   2 /* char */, 1 /* fifo */, 12 /* socket */};
  return type >= 0 && type < UBIFS_ITYPES_CNT ? types[type] : 0;
}

// The hash taken from an entry's key serves as its listing position in ctx->pos.
u32 dent_hash(const void *dent) {
  ubifs_key key;
  key_read(static_cast<const ubifs_dent_node *>(dent)->key, &key);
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
  // Sized for the largest entry, because the stored node's length is not known before the lookup.
  auto *dent = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  if (!dent)
    return ERR_PTR<dentry>(-ENOMEM);
  ubifs_key key;
  u32 hash = c->key_hash(name, len);
  // ubifs_readdir treats a position above the mask as past the end, so an entry with a larger hash
  // could not be listed.
  ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
  dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), hash);
  ubifs_nm nm{name, len};
  inode *in = nullptr;
  // Different names can share a hash, so the name goes along with the key. -ENOENT is no failure:
  // in stays null, and d_splice_alias then leaves a negative dentry for a name that does not
  // exist.
  int err = ubifs_tnc_lookup_nm(c, &key, dent, &nm);
  if (err && err != -ENOENT) {
    kfree(dent);
    return ERR_PTR<dentry>(err);
  }
  if (!err) {
    if (dbg_is_chk_gen(c) &&
        (le16_to_cpu(dent->nlen) != len || memcmp(dent->name, name, len))) {
      kfree(dent);
      return ERR_PTR<dentry>(-EINVAL);
    }
    in = ubifs_iget(dir->i_sb, static_cast<unsigned long>(le64_to_cpu(dent->inum)));
    // An entry whose inode cannot be read means that the index contradicts itself, so the mount is
    // switched to read-only before the error is returned.
    if (IS_ERR(in)) {
      err = PTR_ERR<int>(in);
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
  // Positions 0 and 1 stand for the two dot entries, 2 for the end, and larger ones up to the mask
  // are name hashes.
  if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == READDIR_END)
    return 0;
  if (encrypted(dir))
    return -EOPNOTSUPP;
  if (f->f_version == 0) {
    kfree(f->private_data);
    f->private_data = nullptr;
  }
  // Marks the cursor as valid, so the next call keeps the entry saved by this one unless a seek
  // clears the version.
  f->f_version = 1;
  ubifs_key key;
  ubifs_nm nm{nullptr, 0};
  u8 *dent;
  int err = 0;
  if (ctx->pos < 2) {
    // A cursor is saved only after the position has moved on to a hash, and a seek back to the
    // start has had it freed above.
    ubifs_assert(c, !f->private_data);
    if (!dir_emit_dots(f, ctx))
      return 0;
    // Starts below the directory's first entry and gives no name. An empty directory yields
    // -ENOENT here, which ends the listing normally.
    lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
    dent = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(dent)) {
      err = PTR_ERR<int>(dent);
      goto out;
    }
    ctx->pos = dent_hash(dent);
    f->private_data = dent;
  }
  dent = static_cast<u8 *>(f->private_data);
  // After a seek to a hash the position is all there is to go by. It cannot tell entries with
  // equal hashes apart, which is why the entry itself is kept between calls.
  if (!dent) {
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), static_cast<u32>(ctx->pos));
    dent = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(dent)) {
      err = PTR_ERR<int>(dent);
      goto out;
    }
    ctx->pos = dent_hash(dent);
    f->private_data = dent;
  }
  for (;;) {
    // An entry older than its directory belongs to another inode that had
    // this number: the index is inconsistent, and the listing stops there.
    if (ubifs_node_sqnum(dent) <= ubifs_inode_of(dir)->creat_sqnum) {
      ubifs_err(c, "directory entry of sqnum %llu in directory %lu created at sqnum %llu",
                static_cast<unsigned long long>(ubifs_node_sqnum(dent)), dir->i_ino,
                static_cast<unsigned long long>(ubifs_inode_of(dir)->creat_sqnum));
      err = -EINVAL;
      goto end;
    }
    const ubifs_dent_node *dn = ubifs_node_as<ubifs_dent_node>(dent);
    const char *name = reinterpret_cast<const char *>(dn->name);
    int nlen = le16_to_cpu(dn->nlen);
    // A full buffer ends the call with the cursor untouched: this entry is still the private data
    // and ctx->pos still its hash, so the next call emits it first.
    if (!dir_emit(ctx, name, nlen, le64_to_cpu(dn->inum), vfs_dent_type(dn->type)))
      return 0;
    key_read(dn->key, &key);
    nm = {name, nlen};
    // Both key and name are given, to step past this entry even among others with the same hash.
    // The name points into the current entry, so that one may be freed only after this call.
    u8 *next = static_cast<u8 *>(ubifs_tnc_next_ent(c, &key, &nm));
    if (IS_ERR(next)) {
      err = PTR_ERR<int>(next);
      goto out;
    }
    kfree(f->private_data);
    ctx->pos = dent_hash(next);
    f->private_data = dent = next;
    cond_resched();
  }
out:
  // -ENOENT is how the index reports that no entry follows, so it becomes success; other errors
  // are logged and returned.
  if (err == -ENOENT)
    err = 0;
  else
    ubifs_err(c, "cannot find next direntry, error %d", err);
end:
  // Reached after success and failure alike. With the position parked at the end, another call
  // returns 0 instead of meeting the same error again.
  kfree(f->private_data);
  f->private_data = nullptr;
  ctx->pos = READDIR_END;
  return err;
}

int ubifs_dir_open(inode *in, file *) { return encrypted(in) ? -EACCES : 0; }

bool is_sync(const inode *in) { return (in->i_sb->s_flags & SBF_SYNCHRONOUS) || (in->i_flags & IFL_SYNC); }
// A fully synchronous mount or inode counts as directory-synchronous too.
bool is_dirsync(const inode *in) {
  return (in->i_sb->s_flags & (SBF_SYNCHRONOUS | SBF_DIRSYNC)) || (in->i_flags & (IFL_SYNC | IFL_DIRSYNC));
}

// The bytes one entry adds to its directory's size.
int dent_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }

// Borrows the dentry's name without copying it, so the result must not outlive that name.
ubifs_nm name_of(const dentry *d) {
  return {reinterpret_cast<const char *>(d->d_name.name), static_cast<int>(hashlen_len(d->d_name.hash_len))};
}

constexpr u32 INUM_WARN_WATERMARK = 0xFFF00000u;

// Holds the ui_mutex of up to four inodes, taken in the fixed order: parent,
// other directory, victim, whiteout; released in the reverse order. Absent
// ones and a repeated directory are skipped.
class inodes_lock {
 public:
  // Locking one mutex twice would deadlock, hence the test for a repeated directory. v and w are
  // not compared with the others, so callers must pass distinct inodes there.
  [[nodiscard]] inodes_lock(inode *a, inode *b, inode *v = nullptr, inode *w = nullptr)
      : held_{a, b != a ? b : nullptr, v, w} {
    for (inode *in : held_)
      if (in)
        mutex_lock(&ubifs_inode_of(in)->ui_mutex);
  }
  ~inodes_lock() {
    for (int i = 3; i >= 0; i--)
      if (held_[i])
        mutex_unlock(&ubifs_inode_of(held_[i])->ui_mutex);
  }
  inodes_lock(const inodes_lock &) = delete;
  inodes_lock &operator=(const inodes_lock &) = delete;

 private:
  inode *held_[4];
};

// Marked bad first, so that the final iput does not handle it as an ordinary inode to be deleted
// from flash.
void drop_new_inode(inode *in) {
  make_bad_inode(in);
  iput(in);
}

// Creates a named inode: the parent grows by the entry in one journal write.
int create_named(ubifs_info *c, inode *dir, dentry *d, inode *in, bool is_dir) {
  ubifs_inode *dir_ui = ubifs_inode_of(dir);
  ubifs_nm nm = name_of(d);
  int sz = dent_size(nm.len);
  {
    mutex_guard dir_lock(&dir_ui->ui_mutex);
    if (is_dir) {
      // A directory starts with two links, its name and its own "."; its ".." adds one to the
      // parent.
      set_nlink(in, 2);
      inc_nlink(dir);
    }
    dir->i_size += sz;
    // ui_size follows i_size under ui_mutex; ubifs_getattr takes the same lock and reports
    // ui_size.
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = in->i_ctime;
    int err = ubifs_jnl_update(c, dir, &nm, in, 0, 0);
    if (err) {
      // Takes back the parent's size and link count, since the entry was not recorded. The new
      // inode is left to the caller, which drops it.
      dir->i_size -= sz;
      dir_ui->ui_size = dir->i_size;
      if (is_dir)
        drop_nlink(dir);
      return err;
    }
  }
  // Done after the journal write, so an inode whose creation failed never becomes reachable by
  // number or name.
  __insert_inode_hash(in, in->i_ino);
  d_instantiate(d, in);
  return 0;
}

int ubifs_create(inode *dir, dentry *d, umode_t mode, bool) {
  ubifs_info *c = sb_info(dir->i_sb);
  ubifs_budget_req req{};
  // Room for the new inode, its entry and the changed parent is reserved before anything is
  // touched. create_named writes them at once, so the reservation is given back on success and
  // failure alike.
  req.new_ino = 1;
  req.new_dent = 1;
  req.dirtied_ino = 1;
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  inode *in = ubifs_new_inode(c, dir, mode);
  if (IS_ERR(in)) {
    err = PTR_ERR<int>(in);
  } else {
    err = create_named(c, dir, d, in, false);
    if (err)
      drop_new_inode(in);
  }
  ubifs_release_budget(c, &req);
  if (err)
    ubifs_err(c, "cannot create regular file, error %d", err);
  return err;
}

int ubifs_mkdir(inode *dir, dentry *d, umode_t mode) {
  ubifs_info *c = sb_info(dir->i_sb);
  ubifs_budget_req req{};
  req.new_ino = 1;
  req.new_dent = 1;
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  // ubifs_new_inode chooses the operations by the type bits and ends in BUG() without a known
  // type, so S_IFDIR is added here.
  inode *in = ubifs_new_inode(c, dir, S_IFDIR | mode);
  if (IS_ERR(in)) {
    err = PTR_ERR<int>(in);
  } else {
    err = create_named(c, dir, d, in, true);
    if (err) {
      ubifs_err(c, "cannot create directory, error %d", err);
      drop_new_inode(in);
    }
  }
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_mknod(inode *dir, dentry *d, umode_t mode, dev_t rdev) {
  ubifs_info *c = sb_info(dir->i_sb);
  u8 *dev = nullptr;
  int devlen = 0;
  // A device number is kept as the inode's data, 4 bytes in little-endian order. FIFOs and sockets
  // have none, and devlen stays 0.
  if (S_ISBLK(mode) || S_ISCHR(mode)) {
    dev = static_cast<u8 *>(kmalloc(4, GFP_NOFS));
    if (!dev)
      return -ENOMEM;
    const __le32 number = cpu_to_le32(new_encode_dev(rdev));
    memcpy(dev, &number, sizeof(number));
    devlen = 4;
  }
  ubifs_budget_req req{};
  req.new_ino = 1;
  req.new_dent = 1;
  req.dirtied_ino = 1;
  // Inode data is reserved in units of 8 bytes: 4 bytes of device number take 8, no data takes 0.
  req.new_ino_d = ubifs_align(devlen, 8);
  int err = ubifs_budget_space(c, &req);
  if (err) {
    kfree(dev);
    return err;
  }
  inode *in = ubifs_new_inode(c, dir, mode);
  if (IS_ERR(in)) {
    kfree(dev);
    err = PTR_ERR<int>(in);
  } else {
    init_special_inode(in, in->i_mode, rdev);
    ubifs_inode *ui = ubifs_inode_of(in);
    in->i_size = ui->ui_size = devlen;
    // From here the buffer belongs to the inode, so a later failure drops the inode and does not
    // free dev. The earlier failure paths free it themselves.
    ui->data = dev;
    ui->data_len = devlen;
    err = create_named(c, dir, d, in, false);
    if (err)
      drop_new_inode(in);
  }
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_symlink(inode *dir, dentry *d, const char *symname) {
  ubifs_info *c = sb_info(dir->i_sb);
  if (encrypted(dir))
    return -EOPNOTSUPP;
  int len = static_cast<int>(strlen(symname));
  // The limit counts the terminator, although data_len below leaves it out.
  if (len + 1 > UBIFS_MAX_INO_DATA)
    return -ENAMETOOLONG;
  ubifs_budget_req req{};
  req.new_ino = 1;
  req.new_dent = 1;
  req.dirtied_ino = 1;
  req.new_ino_d = ubifs_align(len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  inode *in = ubifs_new_inode(c, dir, S_IFLNK | S_IRWXUGO);
  if (IS_ERR(in)) {
    err = PTR_ERR<int>(in);
  } else {
    ubifs_inode *ui = ubifs_inode_of(in);
    // The copy is null-terminated because i_link hands it to the VFS as a C string. Sizes leave
    // the terminator out: "abc" allocates 4 bytes and records 3.
    ui->data = reinterpret_cast<u8 *>(kmemdup_nul(symname, len, GFP_NOFS));
    if (!ui->data) {
      err = -ENOMEM;
    } else {
      in->i_link = reinterpret_cast<char *>(ui->data);
      ui->data_len = len;
      in->i_size = ui->ui_size = len;
      err = create_named(c, dir, d, in, false);
    }
    if (err)
      drop_new_inode(in);
  }
  ubifs_release_budget(c, &req);
  return err;
}

// An unnamed inode: a temporary file, or (whiteout) the character device 0
// a rename leaves under the old name. A temporary file is recorded as an
// orphan by a deletion entry; a whiteout is written by its rename's group.
int do_tmpfile(inode *dir, dentry *d, umode_t mode, inode **whiteout) {
  ubifs_info *c = sb_info(dir->i_sb);
  if (encrypted(dir))
    return -EOPNOTSUPP;
  // Two requests, because they end differently: req is given back before a successful return,
  // while ino_req stays with the dirty inode.
  ubifs_budget_req req{}, ino_req{};
  req.new_ino = 1;
  req.new_dent = 1;
  ino_req.dirtied_ino = 1;
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  // The second reservation can fail after the first succeeded, so the first must be returned here.
  err = ubifs_budget_space(c, &ino_req);
  if (err) {
    ubifs_release_budget(c, &req);
    return err;
  }
  inode *in = ubifs_new_inode(c, dir, mode);
  if (IS_ERR(in)) {
    err = PTR_ERR<int>(in);
    ubifs_release_budget(c, &req);
    ubifs_release_budget(c, &ino_req);
    ubifs_err(c, "cannot create temporary file, error %d", err);
    return err;
  }
  ubifs_inode *ui = ubifs_inode_of(in);
  if (whiteout)
    init_special_inode(in, in->i_mode, 0);
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    __insert_inode_hash(in, in->i_ino);
    // Dirty at once: the inode's budget stays with it until its write-out.
    mark_inode_dirty(in);
    if (whiteout) {
      // The whiteout has no name yet, so its count starts at 0 and do_rename raises it. It is not
      // attached to the dentry; the caller receives the reference.
      clear_nlink(in);
      *whiteout = in;
    } else {
      d_tmpfile(d, in);
    }
    ubifs_assert(c, ui->dirty);
  }
  if (!whiteout) {
    ubifs_inode *dir_ui = ubifs_inode_of(dir);
    ubifs_nm nm = name_of(d);
    {
      mutex_guard dir_lock(&dir_ui->ui_mutex);
      err = ubifs_jnl_update(c, dir, &nm, in, 1, 0);
    }
    if (err) {
      // There is no iput, because d_tmpfile has handed the reference to the dentry. ino_req is not
      // released either: the inode is dirty and still holds it.
      make_bad_inode(in);
      ubifs_release_budget(c, &req);
      ubifs_err(c, "cannot create temporary file, error %d", err);
      return err;
    }
  }
  ubifs_release_budget(c, &req);
  return 0;
}

int ubifs_tmpfile(inode *dir, dentry *d, umode_t mode) { return do_tmpfile(dir, d, mode, nullptr); }

int ubifs_link(dentry *old_dentry, inode *dir, dentry *d) {
  ubifs_info *c = sb_info(dir->i_sb);
  inode *in = old_dentry->d_inode;
  ubifs_inode *ui = ubifs_inode_of(in), *dir_ui = ubifs_inode_of(dir);
  ubifs_assert(c, rwsem_is_locked(&dir->i_rwsem));
  ubifs_assert(c, rwsem_is_locked(&in->i_rwsem));
  if (encrypted(dir))
    return -EXDEV;
  ubifs_nm nm = name_of(d);
  int sz = dent_size(nm.len);
  int err = dbg_check_synced_i_size(c, in);
  if (err)
    return err;
  ubifs_budget_req req{};
  req.new_dent = 1;
  // Two inodes change, the parent and the linked one. The linked inode's data is written along
  // with it, so its length rounded up to 8 is reserved as well.
  req.dirtied_ino = 2;
  req.dirtied_ino_d = ubifs_align(ui->data_len, 8);
  err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  {
    inodes_lock locked(dir, in);
    // A count of 0 means an unnamed temporary file on the orphan list. It has to leave the list
    // when it gains a name, or it would still be taken for a file to delete.
    if (in->i_nlink == 0)
      ubifs_delete_orphan(c, static_cast<u32>(in->i_ino));
    inc_nlink(in);
    // This reference is for the new dentry: d_instantiate takes it over on success, and the iput
    // below returns it on failure.
    ihold(in);
    in->i_ctime = current_time(in);
    dir->i_size += sz;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = in->i_ctime;
    err = ubifs_jnl_update(c, dir, &nm, in, 0, 0);
    if (err) {
      dir->i_size -= sz;
      dir_ui->ui_size = dir->i_size;
      // If the count is 0 again, the file was an orphan on entry and goes back on the list.
      drop_nlink(in);
      if (in->i_nlink == 0)
        ubifs_add_orphan(c, static_cast<u32>(in->i_ino));
    }
  }
  ubifs_release_budget(c, &req);
  if (err) {
    iput(in);
    return err;
  }
  d_instantiate(d, in);
  return 0;
}

// Looks for any entry of the directory.
int ubifs_check_dir_empty(inode *dir) {
  ubifs_info *c = sb_info(dir->i_sb);
  ubifs_key key;
  ubifs_nm nm{nullptr, 0};
  lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
  void *dent = ubifs_tnc_next_ent(c, &key, &nm);
  // -ENOENT means that no entry exists, so the directory is empty and 0 is returned; another error
  // is passed on. The dot entries do not get in the way, as ubifs_readdir emits them without the
  // index.
  if (IS_ERR(dent)) {
    int err = PTR_ERR<int>(dent);
    return err == -ENOENT ? 0 : err;
  }
  kfree(dent);
  return -ENOTEMPTY;
}

// Unlink and rmdir: deletion frees space, so they go on without a budget
// when the volume is full.
int remove_entry(inode *dir, dentry *d, bool rmdir) {
  ubifs_info *c = sb_info(dir->i_sb);
  inode *in = d->d_inode;
  ubifs_inode *dir_ui = ubifs_inode_of(dir);
  if (rmdir) {
    // Checked before space is reserved or a count changed, so a refusal has nothing to undo.
    int err = ubifs_check_dir_empty(in);
    if (err)
      return err;
  }
  if (encrypted(dir))
    return -EOPNOTSUPP;
  ubifs_assert(c, rwsem_is_locked(&dir->i_rwsem));
  ubifs_assert(c, rwsem_is_locked(&in->i_rwsem));
  if (!rmdir) {
    int err = dbg_check_synced_i_size(c, in);
    if (err)
      return err;
  }
  ubifs_nm nm = name_of(d);
  int sz = dent_size(nm.len);
  // Needed for the undo, since clear_nlink discards the count: a directory with 2 links goes to 0
  // and must come back to 2, not 1.
  unsigned saved_nlink = in->i_nlink;
  ubifs_budget_req req{};
  req.mod_dent = 1;
  req.dirtied_ino = 2;
  int err = ubifs_budget_space(c, &req);
  bool budgeted = true;
  if (err) {
    if (err != -ENOSPC)
      return err;
    // Remembers that there is nothing to give back; releasing a reservation that was never made
    // would upset the space accounting.
    budgeted = false;
  }
  {
    inodes_lock locked(dir, in);
    in->i_ctime = current_time(dir);
    if (rmdir) {
      clear_nlink(in);
      // The parent loses the link that the removed directory's ".." held.
      drop_nlink(dir);
    } else {
      drop_nlink(in);
    }
    dir->i_size -= sz;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = in->i_ctime;
    err = ubifs_jnl_update(c, dir, &nm, in, 1, 0);
    if (err) {
      dir->i_size += sz;
      dir_ui->ui_size = dir->i_size;
      set_nlink(in, saved_nlink);
      if (rmdir)
        inc_nlink(dir);
    }
  }
  if (budgeted) {
    ubifs_release_budget(c, &req);
  } else if (!err) {
    // The removal went through without a reservation and may have made room, so the marks for a
    // full volume are cleared and later reservations try afresh.
    c->nospace = c->nospace_rp = 0;
  }
  return err;
}

int ubifs_unlink(inode *dir, dentry *d) { return remove_entry(dir, d, false); }
int ubifs_rmdir(inode *dir, dentry *d) { return remove_entry(dir, d, true); }

int do_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  ubifs_info *c = sb_info(old_dir->i_sb);
  inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
  inode *whiteout = nullptr;
  ubifs_inode *old_ui = ubifs_inode_of(old_inode), *old_dir_ui = ubifs_inode_of(old_dir),
              *new_dir_ui = ubifs_inode_of(new_dir);
  bool is_dir = S_ISDIR(old_inode->i_mode), move = new_dir != old_dir;
  ubifs_nm old_nm = name_of(old_dentry), new_nm = name_of(new_dentry);
  int old_sz = dent_size(old_nm.len), new_sz = dent_size(new_nm.len);
  unsigned saved_nlink = 0;
  if (move && encrypted(new_dir))
    return -EXDEV;
  if (new_inode) {
    ubifs_assert(c, rwsem_is_locked(&new_inode->i_rwsem));
    if (is_dir) {
      // A directory may replace only an empty one.
      int err = ubifs_check_dir_empty(new_inode);
      if (err)
        return err;
    }
  }
  if (encrypted(old_dir) || encrypted(new_dir))
    return -EOPNOTSUPP;
  ubifs_budget_req req{}, ino_req{}, wht_req{};
  req.new_dent = 1;
  req.mod_dent = 1;
  // The three are both parents and the inode being replaced. The moved inode has a request of its
  // own because it is left dirty at the end, and its reservation then has to outlive this
  // function.
  req.dirtied_ino = 3;
  ino_req.dirtied_ino = 1;
  ino_req.dirtied_ino_d = ubifs_align(old_ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  err = ubifs_budget_space(c, &ino_req);
  if (err) {
    ubifs_release_budget(c, &req);
    return err;
  }
  if (flags & RENAME_WHITEOUT) {
    u8 *dev = static_cast<u8 *>(kzalloc(4, GFP_NOFS));
    if (!dev) {
      err = -ENOMEM;
      goto out_budg;
    }
    // On failure do_tmpfile has already given back its own reservations, so out_budg handles just
    // the two taken here.
    err = do_tmpfile(old_dir, old_dentry, S_IFCHR | 0, &whiteout);
    if (err) {
      kfree(dev);
      goto out_budg;
    }
    // inc_nlink warns about raising a count from 0 unless this state is set; it is cleared once
    // the whiteout has its link.
    whiteout->i_state |= ISTATE_LINKABLE;
    ubifs_inode *wui = ubifs_inode_of(whiteout);
    wui->data = dev;  // the encoding of device 0
    wui->data_len = 4;
    ubifs_assert(c, !wui->xattr);
    wht_req.dirtied_ino = 1;
    wht_req.dirtied_ino_d = ubifs_align(wui->data_len, 8);
    err = ubifs_budget_space(c, &wht_req);
    if (err) {
      // With data_len back at 0 the inode again matches what its creation reserved, which was
      // taken before any data was attached.
      kfree(wui->data);
      wui->data = nullptr;
      wui->data_len = 0;
      // Never written: nothing to delete on flash.
      make_bad_inode(whiteout);
      iput(whiteout);
      goto out_budg;
    }
    // The whiteout's dirty mark now holds this budget, which covers its
    // device number: the one its creation took without data goes back. Its
    // write in the rename's group, or its eviction, gives this one back.
    ubifs_budget_req created{};
    // The amount for one dirtied inode without data, as do_tmpfile requested it in ino_req.
    created.dd_growth = c->inode_budget;
    ubifs_release_budget(c, &created);
  }
  {
    {
      // The block ends before any iput of the whiteout, because the destructor still has to unlock
      // its ui_mutex.
      inodes_lock locked(old_dir, new_dir, new_inode, whiteout);
      timespec64 time = current_time(old_dir);
      old_inode->i_ctime = time;
      // The ".." link travels with a moved directory: the old parent loses one and the new parent
      // gains one. If it replaces a directory there, the new parent stays even, as the victim's
      // ".." goes. Within one parent, a link is lost only when a directory is replaced.
      if (is_dir) {
        if (move) {
          drop_nlink(old_dir);
          if (!new_inode)
            inc_nlink(new_dir);
        } else if (new_inode) {
          drop_nlink(old_dir);
        }
      }
      // A whiteout keeps the old name's entry, and so the directory's size.
      if (!whiteout) {
        old_dir->i_size -= old_sz;
        old_dir_ui->ui_size = old_dir->i_size;
      }
      old_dir->i_mtime = old_dir->i_ctime = time;
      new_dir->i_mtime = new_dir->i_ctime = time;
      if (new_inode) {
        // Saved because the undo cannot derive it once clear_nlink has run.
        saved_nlink = new_inode->i_nlink;
        if (is_dir)
          clear_nlink(new_inode);
        else
          drop_nlink(new_inode);
        new_inode->i_ctime = time;
      } else {
        // A replaced name keeps its entry, so the new parent grows only when the name did not
        // exist.
        new_dir->i_size += new_sz;
        new_dir_ui->ui_size = new_dir->i_size;
      }
      int sync = 0;
      if (is_sync(old_inode)) {
        if (is_dirsync(old_dir) || is_dirsync(new_dir) || (new_inode && is_sync(new_inode)))
          sync = 1;
      }
      if (whiteout) {
        // From 0 to 1, for the entry that stays under the old name.
        inc_nlink(whiteout);
        mark_inode_dirty(whiteout);
        whiteout->i_state &= ~ISTATE_LINKABLE;
        // Created without a node of its own: the rename's group writes it.
        ubifs_inode_of(whiteout)->synced_i_size = 0;
      }
      err = ubifs_jnl_rename(c, old_dir, old_inode, &old_nm, new_dir, new_inode, &new_nm, whiteout, sync);
      if (err) {
        // Undoes the counts and sizes under the same conditions as above, so a change to one half
        // needs the matching change in the other.
        if (new_inode) {
          set_nlink(new_inode, saved_nlink);
        } else {
          new_dir->i_size -= new_sz;
          new_dir_ui->ui_size = new_dir->i_size;
        }
        if (!whiteout) {
          old_dir->i_size += old_sz;
          old_dir_ui->ui_size = old_dir->i_size;
        }
        if (is_dir) {
          if (move) {
            inc_nlink(old_dir);
            if (!new_inode)
              drop_nlink(new_dir);
          } else if (new_inode) {
            inc_nlink(old_dir);
          }
        }
        if (whiteout)
          drop_nlink(whiteout);
      }
    }
    if (err) {
      if (whiteout) {
        make_bad_inode(whiteout);
        iput(whiteout);
      }
      goto out_budg;
    }
    // Returns the reference do_tmpfile handed out; no dentry took it over.
    if (whiteout)
      iput(whiteout);
    ubifs_release_budget(c, &req);
    bool release;
    {
      mutex_guard ui_lock(&old_ui->ui_mutex);
      // Read before the inode is marked, or it would show as dirty in either case. An inode that
      // was already dirty holds an earlier reservation, so ino_req is surplus and is released. A
      // clean one becomes dirty here and keeps ino_req.
      release = old_ui->dirty;
      mark_inode_dirty_sync(old_inode);
    }
    if (release)
      ubifs_release_budget(c, &ino_req);
    // A synchronous inode may not stay dirty, so it is written now and the result of that write
    // becomes the rename's.
    if (is_sync(old_inode))
      return old_inode->i_sb->s_op->write_inode(old_inode, nullptr);
    return 0;
  }
out_budg:
  ubifs_release_budget(c, &req);
  ubifs_release_budget(c, &ino_req);
  return err;
}

int ubifs_xrename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
  ubifs_info *c = sb_info(old_dir->i_sb);
  inode *fst_inode = old_dentry->d_inode, *snd_inode = new_dentry->d_inode;
  // An exchange needs both names to exist.
  ubifs_assert(c, fst_inode && snd_inode);
  if ((encrypted(old_dir) || encrypted(new_dir)) && old_dir != new_dir)
    return -EXDEV;
  if (encrypted(old_dir) || encrypted(new_dir))
    return -EOPNOTSUPP;
  ubifs_nm fst_nm = name_of(old_dentry), snd_nm = name_of(new_dentry);
  ubifs_budget_req req{};
  req.new_dent = 1;
  req.mod_dent = 1;
  req.dirtied_ino = 2;
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  {
    // No directory size is adjusted below: both names stay, and the entries merely swap their
    // inodes.
    inodes_lock locked(old_dir, new_dir);
    timespec64 time = current_time(old_dir);
    fst_inode->i_ctime = snd_inode->i_ctime = time;
    old_dir->i_mtime = old_dir->i_ctime = time;
    new_dir->i_mtime = new_dir->i_ctime = time;
    if (old_dir != new_dir) {
      // Counts shift only when exactly one of the two is a directory, because its ".." then moves
      // to the other parent. Two directories cancel out, and with a single parent nothing moves.
      if (S_ISDIR(fst_inode->i_mode) && !S_ISDIR(snd_inode->i_mode)) {
        inc_nlink(new_dir);
        drop_nlink(old_dir);
      } else if (!S_ISDIR(fst_inode->i_mode) && S_ISDIR(snd_inode->i_mode)) {
        drop_nlink(new_dir);
        inc_nlink(old_dir);
      }
    }
    err = ubifs_jnl_xrename(c, old_dir, fst_inode, &fst_nm, new_dir, snd_inode, &snd_nm,
                            is_dirsync(old_dir) || is_dirsync(new_dir));
  }
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  // Unknown flags are refused, not ignored. RENAME_NOREPLACE needs no action here, since the VFS
  // has already turned down an existing target.
  if (flags & ~(RENAME_NOREPLACE | RENAME_WHITEOUT | RENAME_EXCHANGE))
    return -EINVAL;
  ubifs_info *c = sb_info(old_dir->i_sb);
  ubifs_assert(c, rwsem_is_locked(&old_dir->i_rwsem));
  ubifs_assert(c, rwsem_is_locked(&new_dir->i_rwsem));
  if (flags & RENAME_EXCHANGE)
    return ubifs_xrename(old_dir, old_dentry, new_dir, new_dentry);
  return do_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

int ubifs_dir_release(inode *, file *f) {
  // A listing stopped halfway leaves its next entry here; after a finished one the pointer is
  // null, which kfree accepts.
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

}  // namespace

// The result has a number and operations but is neither hashed nor on flash. The caller does both,
// or marks the inode bad and drops it when that fails.
inode *ubifs_new_inode(ubifs_info *c, inode *dir, umode_t mode) {
  if (encrypted(dir)) {
    ubifs_err(c, "fscrypt_get_encryption_info failed: %i", -EOPNOTSUPP);
    return ERR_PTR<inode>(-EOPNOTSUPP);
  }
  inode *in = new_inode(c->vfs_sb);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  ubifs_inode *ui = ubifs_inode_of(in);
  // UBIFS decides itself when the inode's times and dirtiness change; access
  // times are not kept, as for inodes read from flash.
  in->i_flags |= IFL_NOCMTIME | IFL_NOATIME;
  inode_init_owner(in, dir, mode);
  in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
  in->i_mapping->nrpages = 0;
  switch (mode & S_IFMT) {
    case S_IFREG:
      in->i_mapping->a_ops = &ubifs_file_address_operations;
      in->i_op = &ubifs_file_inode_operations;
      in->i_fop = &ubifs_file_operations;
      break;
    case S_IFDIR:
      in->i_op = &ubifs_dir_inode_operations;
      in->i_fop = &ubifs_dir_operations;
      // A directory starts with the size of its own inode node; create_named, ubifs_link and
      // do_rename then add dent_size for a new entry.
      in->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
      break;
    case S_IFLNK:
      in->i_op = &ubifs_symlink_inode_operations;
      break;
    case S_IFSOCK:
    case S_IFIFO:
    case S_IFBLK:
    case S_IFCHR:
      in->i_op = &ubifs_file_inode_operations;
      break;
    default:
      BUG();
  }
  // Children of a directory inherit its compression and sync flags. The dirsync flag goes to
  // subdirectories alone, as it concerns changes to entries.
  if (S_ISDIR(dir->i_mode)) {
    int inherited = ubifs_inode_of(dir)->flags & (UBIFS_COMPR_FL | UBIFS_SYNC_FL);
    if (S_ISDIR(mode))
      inherited |= ubifs_inode_of(dir)->flags & UBIFS_DIRSYNC_FL;
    ui->flags = inherited;
  }
  ubifs_set_inode_flags(in);
  ui->compr_type = S_ISREG(mode) ? c->default_compr : UBIFS_COMPR_NONE;
  ui->synced_i_size = 0;
  // Both counters are advanced under space_lock, so two creations at the same time cannot get the
  // same number.
  spin_lock(&c->space_lock);
  // Numbers stay below INUM_WATERMARK: the master node carries the highest,
  // and one at the watermark makes it invalid at the next mount.
  if (c->highest_inum >= INUM_WATERMARK - 1) {
    // The lock is dropped before the inode is, because iput may sleep and a spinlock holder must
    // not.
    spin_unlock(&c->space_lock);
    ubifs_err(c, "out of inode numbers");
    make_bad_inode(in);
    iput(in);
    return ERR_PTR<inode>(-EINVAL);
  }
  if (c->highest_inum >= INUM_WARN_WATERMARK)
    ubifs_warn(c, "running out of inode numbers (current %lu, max %u)",
               static_cast<unsigned long>(c->highest_inum), static_cast<unsigned>(INUM_WATERMARK - 1));
  // With highest_inum at INUM_WATERMARK - 2 the test passes and this hands out INUM_WATERMARK - 1,
  // the last number; the next call fails.
  in->i_ino = static_cast<unsigned long>(++c->highest_inum);
  // Nodes written for this inode later have higher sequence numbers. ubifs_readdir relies on that
  // to detect an entry left from an earlier use of the inode number.
  ui->creat_sqnum = ++c->max_sqnum;
  spin_unlock(&c->space_lock);
  return in;
}


int ubifs_getattr(const path *p, stat_info *stat, u32, unsigned) {
  inode *in = p->dentry->d_inode;
  ubifs_inode *ui = ubifs_inode_of(in);
  mutex_guard ui_lock(&ui->ui_mutex);
  if (ui->flags & UBIFS_APPEND_FL)
    stat->attributes |= ATTR_APPEND;
  if (ui->flags & UBIFS_COMPR_FL)
    stat->attributes |= ATTR_COMPRESSED;
  if (ui->flags & UBIFS_CRYPT_FL)
    stat->attributes |= ATTR_ENCRYPTED;
  if (ui->flags & UBIFS_IMMUTABLE_FL)
    stat->attributes |= ATTR_IMMUTABLE;
  // The mask names the bits this file system reports, so a clear bit under it means "off" and not
  // "unknown".
  stat->attributes_mask |= ATTR_APPEND | ATTR_COMPRESSED | ATTR_ENCRYPTED | ATTR_IMMUTABLE;
  // Comes before the assignments below, which replace the generic size, block size and block count
  // with UBIFS's own.
  generic_fillattr(in, stat);
  stat->blksize = UBIFS_BLOCK_SIZE;
  stat->size = ui->ui_size;
  // With 4096-byte blocks, 5000 bytes of data and 100 of extended attributes make 5100, rounded up
  // to 8192, or 16 sectors of 512 bytes. Holes are counted like data.
  if (S_ISREG(in->i_mode))
    stat->blocks = static_cast<u64>(round_up(ui->ui_size + ui->xattr_size, UBIFS_BLOCK_SIZE)) >> 9;
  else
    stat->blocks = 0;
  return 0;
}

// iterate_shared lets several listings of one directory run at once; they do not disturb each
// other because the cursor belongs to the open file.
const file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .open = ubifs_dir_open,
    .release = ubifs_dir_release,
    .fsync = ubifs_fsync,
};

// Link, unlink, rmdir and rename assert that the VFS holds i_rwsem on the directories involved;
// ui_mutex is taken inside it.
const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
    .tmpfile = ubifs_tmpfile,
};

}  // namespace zavik

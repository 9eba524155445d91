// Helpers shared by the simple in-memory file systems: directories listed from
// the dentry cache with a per-open cursor, name-only lookup, link-count-only
// directory changes, table-built super blocks, pinned internal mounts, buffer
// copies at a file position, transaction and numeric attribute files, and
// permanently empty directories.
#include <asm/page.h>
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

// Supplies default operations that a file system without backing storage can put in its inode,
// dentry, file and super block tables. Names live only as dentries: simple_lookup adds a negative
// dentry for an unknown name, and simple_link takes an extra dentry reference that simple_unlink
// later drops, which keeps the file in existence meanwhile. Directory reading relies on a hidden
// cursor dentry, created at open, moved among the children by seek and readdir, and released at
// close. The attribute and transaction helpers keep per-open state in file->private_data until
// their release function frees it, and both read through simple_read_from_buffer, which does the
// position and bounds arithmetic.
int always_delete_dentry(const dentry *) { return 1; }

// A d_delete that answers 1 makes the dentry cache drop a dentry at its last dput instead of
// keeping it unused. Negative dentries from simple_lookup therefore do not pile up, while files
// pinned by an extra reference never reach that point.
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
  // An overlong name fails here, before any dentry is hashed for it.
  if (name_len(d->d_name) > NAME_MAX)
    return ERR_PTR<dentry>(-ENAMETOOLONG);
  // A file system that set default dentry operations on its super block keeps them; the library's
  // are a fallback.
  if (!d->d_sb->s_d_op)
    d_set_d_op(d, &simple_dentry_operations);
  // Hashing the dentry without an inode makes it negative. The null return tells the caller that
  // the dentry it passed in is the one to use.
  d_add(d, nullptr);
  return nullptr;
}

// Directories are listed through iterate_shared, so a plain read is refused.
ssize_t generic_read_dir(file *, char __user *, size_t, loff_t *) { return -EISDIR; }
int noop_fsync(file *, loff_t, loff_t, int) { return 0; }
int simple_nosetlease(file *, long, void **, void **) { return -EINVAL; }
const char *simple_get_link(dentry *, inode *inode, delayed_call *) { return inode->i_link; }
// Has the signature a delayed call needs, so a get_link that returns allocated text can hand the
// text over for freeing, as kernfs_iop_get_link does.
void kfree_link(void *p) { kfree(p); }

// Passes the inode's private pointer on to the open file; when it is null, private_data stays as
// it was.
int simple_open(inode *inode, file *file) {
  if (inode->i_private)
    file->private_data = inode->i_private;
  return 0;
}

namespace {

// p must be a child's link and never the head of d_subdirs, which has no dentry around it.
dentry *child_of(list_head *p) { return list_entry(p, dentry, d_child); }

// Finds the count-th positive child after start (skipping cursors) and takes a
// reference on it; the previous find in *res is released and replaced. The
// walk yields the processor when a reschedule is due, parking the cursor at
// its place so that it can go on from there. Returns where the walk stopped.
list_head *scan_positives(dentry *cursor, list_head *p, loff_t count, dentry **res) {
  // The cursor's parent is the directory being walked, which is why d_alloc_cursor sets d_parent
  // by hand.
  dentry *dir = cursor->d_parent;
  dentry *found = nullptr;
  while ((p = p->next) != &dir->d_subdirs) {
    dentry *d = child_of(p);
    // Other opens park their cursors in the same list. Passing over them before the reschedule
    // step keeps walkers from parking behind one another's cursors without getting on.
    if (d->d_flags & DENTRY_CURSOR)
      continue;
    // Only positive children use up the count: a count of 1 stops at the next one, a count of 3
    // passes two and stops at the third.
    if (simple_positive(d) && !--count) {
      if (simple_positive(d))
        found = dget(d);
      if (likely(found))
        break;
      // The child stopped being positive, so it does not count and the walk looks for one more.
      count = 1;
    }
    if (need_resched()) {
      // list_move puts the cursor directly after p, so going on from the cursor's link reaches the
      // first child not yet visited.
      list_move(&cursor->d_child, p);
      p = &cursor->d_child;
      cond_resched();
    }
  }
  // The previous reference is dropped this late because dcache_readdir starts the walk at that
  // very child's link, which has to stay valid until the walk has left it.
  dput(*res);
  *res = found;
  // When the children run out, p is the list head and *res is null; callers test one or the other.
  return p;
}

// The cursor that dcache_dir_open gives each open of a library directory.
dentry *d_alloc_cursor(dentry *parent) {
  // The cursor has no name and is not yet in the parent's d_subdirs; the first seek or readdir
  // that needs a place links it in. Its reference on the parent keeps the directory's dentry alive
  // while the cursor points at it.
  dentry *d = __d_alloc(parent->d_sb, nullptr);
  if (d) {
    d->d_flags |= DENTRY_CURSOR;
    d->d_parent = dget(parent);
  }
  return d;
}

}  // namespace

// Both tests are needed: a negative dentry is hashed but has no inode, and a removed file that is
// still open has an inode but is no longer hashed.
bool simple_positive(const dentry *d) { return d->d_inode && !d_unhashed(d); }

// Cursors and negative dentries do not count as content. A dentry without children, such as a
// regular file's, also gives true, and simple_rename relies on that when the target is a file or
// does not exist.
bool simple_empty(dentry *d) {
  dentry *child;
  list_for_each_entry(child, &d->d_subdirs, d_child) {
    if (simple_positive(child))
      return false;
  }
  return true;
}

// The directory operations below read the cursor from private_data, so this open has to succeed
// before any of them runs.
int dcache_dir_open(inode *, file *file) {
  file->private_data = d_alloc_cursor(file->f_path.dentry);
  return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *file) {
  dput(static_cast<dentry *>(file->private_data));
  return 0;
}

// Positions 0 and 1 stand for the two dot entries, and position 2 for the first child. Seeking to
// 5 therefore looks for the third child and puts the cursor after it, so the next read starts with
// the fourth.
loff_t dcache_dir_lseek(file *file, loff_t offset, int whence) {
  dentry *d = file->f_path.dentry;
  switch (whence) {
    // A relative offset becomes absolute and then shares the sign check. A negative result, like
    // an unsupported whence such as SEEK_END, ends in -EINVAL with the position unchanged.
    case SEEK_CUR:
      offset += file->f_pos;
      [[fallthrough]];
    case SEEK_SET:
      if (offset >= 0)
        break;
      [[fallthrough]];
    default:
      return -EINVAL;
  }
  if (offset != file->f_pos) {
    auto *cursor = static_cast<dentry *>(file->private_data);
    dentry *to = nullptr;
    inode_lock_shared(d->d_inode);
    if (offset <= 2) {
      list_move(&cursor->d_child, &d->d_subdirs);
    } else {
      // Just after the (offset - 2)-th child, or at the end when there are fewer.
      scan_positives(cursor, &d->d_subdirs, offset - 2, &to);
      if (to)
        list_move(&cursor->d_child, &to->d_child);
      else
        list_move_tail(&cursor->d_child, &d->d_subdirs);
    }
    inode_unlock_shared(d->d_inode);
    // The reference on the child found must last until the cursor has been linked beside it, so it
    // is dropped only after the move.
    dput(to);
    file->f_pos = offset;
  }
  return offset;
}

// The position advances only after an entry was accepted, so a full buffer makes the next call
// offer the same entry again. False tells the caller to stop.
bool dir_emit_dots(file *file, dir_context *ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR))
      return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    dentry *parent = file->f_path.dentry ? file->f_path.dentry->d_parent : nullptr;
    // Without a parent inode, ".." reports the directory's own number. A root dentry is its own
    // parent and gives the same result.
    u64 ino = parent && parent->d_inode ? parent->d_inode->i_ino : file->f_inode->i_ino;
    if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
      return false;
    ctx->pos = 2;
  }
  return true;
}

int dcache_readdir(file *file, dir_context *ctx) {
  dentry *d = file->f_path.dentry;
  auto *cursor = static_cast<dentry *>(file->private_data);
  if (!dir_emit_dots(file, ctx))
    return 0;
  // At position 2 the walk starts from the list head, whatever place the cursor still has; further
  // on, it resumes where the last call or seek left the cursor.
  list_head *p = ctx->pos == 2 ? &d->d_subdirs : &cursor->d_child;
  dentry *next = nullptr;
  while ((p = scan_positives(cursor, p, 1, &next)) != &d->d_subdirs) {
    // The bits above the permissions are the entry type: mode 0100644 shifted right by 12 gives 8,
    // which is DT_REG.
    if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), name_len(next->d_name),
                  next->d_inode->i_ino, (next->d_inode->i_mode >> 12) & 15))
      break;
    ctx->pos++;
  }
  // The cursor goes just before the child that was not emitted (or to the end).
  list_move_tail(&cursor->d_child, p);
  dput(next);
  return 0;
}

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};
const inode_operations simple_symlink_inode_operations = {.get_link = simple_get_link};

int simple_statfs(dentry *d, statfs_info *buf) {
  *buf = {};
  // The record was cleared first, so the block and inode counts stay zero.
  buf->f_type = static_cast<long>(d->d_sb->s_magic);
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = NAME_MAX;
  return 0;
}

const super_operations libfs_default_super_ops = {.statfs = simple_statfs};

// Three counts rise together: the link count for the new name, the inode reference that
// d_instantiate hands to the dentry, and the dentry reference that pins the name in memory.
int simple_link(dentry *old_dentry, inode *dir, dentry *d) {
  inode *inode = old_dentry->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  inc_nlink(inode);
  ihold(inode);
  dget(d);
  d_instantiate(d, inode);
  return 0;
}

// Undoes the link count and the pin from simple_link. The dentry keeps its inode here, which lets
// simple_rename still use new_dentry->d_inode after the call.
int simple_unlink(inode *dir, dentry *d) {
  inode *inode = d->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  drop_nlink(inode);
  dput(d);
  return 0;
}

// An empty directory has two links, its name and its own ".". One goes here and one in
// simple_unlink, taking 2 to 0, and the parent loses the link that ".." gave it.
int simple_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d))
    return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  (void)simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

// Adjusts link counts and times only; moving the dentry itself is not done here. Flags other than
// RENAME_NOREPLACE are refused.
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  inode *inode = old_dentry->d_inode;
  bool they_are_dirs = d_is_dir(old_dentry);
  if (flags & ~RENAME_NOREPLACE)
    return -EINVAL;
  if (!simple_empty(new_dentry))
    return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    simple_unlink(new_dir, new_dentry);
    // A directory replaces an empty one. The victim goes from 2 links to 0, and old_dir loses the
    // moved directory's "..". new_dir loses the victim's ".." but gains the moved one's, so its
    // count stays.
    if (they_are_dirs) {
      drop_nlink(new_dentry->d_inode);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    // With no victim, the ".." link moves from one parent to the other; within a single directory
    // the two steps cancel out.
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
      current_time(old_dir);
  return 0;
}

// setattr_prepare checks the request before anything changes, so a refused change leaves both size
// and attributes alone.
int simple_setattr(dentry *d, iattr *attr) {
  inode *inode = d->d_inode;
  int error = setattr_prepare(d, attr);
  if (error)
    return error;
  if (attr->ia_valid & IA_SIZE)
    truncate_setsize(inode, attr->ia_size);
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

int simple_getattr(const path *p, stat_info *stat, u32, unsigned) {
  inode *inode = p->dentry->d_inode;
  // Blocks are counted in 512-byte units: with 4 KiB pages, 3 cached pages shifted left by 3 give
  // 24.
  generic_fillattr(inode, stat);
  // The file's size on "disk" is what it holds in the page cache.
  stat->blocks = static_cast<u64>(inode->i_mapping->nrpages) << (PAGE_SHIFT - 9);
  return 0;
}

// Builds a root directory and one regular file per table entry. A null name is a gap that still
// uses up an index, and an empty name ends the table. The index becomes the inode number, so index
// 1 would share its number with the root, hence the warning.
int simple_fill_super(super_block *s, unsigned long magic, const simple_file_descr *files) {
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = &libfs_default_super_ops;
  s->s_time_gran = 1;
  inode *root_inode = new_inode(s);
  if (!root_inode)
    return -ENOMEM;
  root_inode->i_ino = 1;
  root_inode->i_mode = S_IFDIR | 0755;
  root_inode->i_atime = root_inode->i_mtime = root_inode->i_ctime = current_time(root_inode);
  root_inode->i_op = &simple_dir_inode_operations;
  root_inode->i_fop = &simple_dir_operations;
  set_nlink(root_inode, 2);
  dentry *root = d_make_root(root_inode);
  if (!root)
    return -ENOMEM;
  for (int i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name)
      continue;
    if (unlikely(i == 1))
      printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
             s->s_type->name);
    dentry *d = d_alloc_name(root, files->name);
    if (!d)
      goto out;
    inode *inode = new_inode(s);
    if (!inode) {
      // This dentry has no inode yet and is put by hand; the children finished earlier are taken
      // down at out.
      dput(d);
      goto out;
    }
    inode->i_mode = S_IFREG | files->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_fop = files->ops;
    inode->i_ino = i;
    // The reference from d_alloc_name is kept on purpose: it pins the file. d_genocide drops these
    // pins if a later entry fails.
    d_add(d, inode);
  }
  // Set only on success, so a failed fill leaves no pointer to the root that was dropped.
  s->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

dentry *mount_pseudo_xattr(file_system_type *fs_type, const char *name, const super_operations *ops,
                           const xattr_handler *const *xattr, const dentry_operations *dops,
                           unsigned long magic) {
  // Without a compare function, sget cannot match an existing super block, so each call gets a new
  // one.
  super_block *s = sget(fs_type, nullptr, set_anon_super, SBF_KERNMOUNT | SBF_NOUSER, nullptr);
  if (IS_ERR(s))
    return ERR_CAST<dentry>(s);
  s->s_maxbytes = MAX_LFS_FILESIZE;
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = ops ? ops : &libfs_default_super_ops;
  s->s_xattr = xattr;
  s->s_time_gran = 1;
  inode *root = new_inode(s);
  if (!root)
    goto Enomem;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
  root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  {
    hashlen_name dname = {hashlen_string(nullptr, name), reinterpret_cast<const unsigned char *>(name)};
    s->s_root = __d_alloc(s, &dname);
  }
  if (!s->s_root) {
    // Until d_instantiate the root inode belongs to this function, so it must be released by hand
    // when no dentry can be had.
    iput(root);
    goto Enomem;
  }
  d_instantiate(s->s_root, root);
  s->s_d_op = dops;
  s->s_flags |= SBF_ACTIVE;
  // The caller gets a reference of its own besides the one s_root holds.
  return dget(s->s_root);
Enomem:
  deactivate_locked_super(s);
  return ERR_PTR<dentry>(-ENOMEM);
}

// Callers share one mount slot and one counter, and each success needs one simple_release_fs with
// the same pair. The first call mounts with 1 reference, goes to 2 with mntget and back to 1 with
// mntput, leaving a count of 1.
int simple_pin_fs(file_system_type *type, vfsmount **mount, int *count) {
  vfsmount *mnt = nullptr;
  if (unlikely(!*mount)) {
    mnt = vfs_kern_mount(type, SBF_KERNMOUNT, type->name, nullptr);
    if (IS_ERR(mnt))
      return PTR_ERR(mnt);
    // Mounting may sleep: another caller can have filled the slot meanwhile.
    if (!*mount)
      *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  // Each pin holds one reference: the mount's own goes (with the whole mount
  // when another caller's won the slot).
  mntput(mnt);
  return 0;
}

// The pointer is saved first because the last release clears the slot, after which a new pin
// mounts afresh.
void simple_release_fs(vfsmount **mount, int *count) {
  vfsmount *mnt = *mount;
  if (!--*count)
    *mount = nullptr;
  mntput(mnt);
}

namespace {

// Pages of an anonymous inode are never dirtied: nothing could write them.
int anon_set_page_dirty(page *) { return 0; }
const address_space_operations anon_aops = {.set_page_dirty = anon_set_page_dirty};

}  // namespace

// Failure comes back as an error pointer, not null. The mode has owner permission bits but no file
// type.
inode *alloc_anon_inode(super_block *s) {
  inode *inode = new_inode_pseudo(s);
  if (!inode)
    return ERR_PTR<struct inode>(-ENOMEM);
  inode->i_ino = get_next_ino();
  // Marked dirty from the start so that writeback never picks it up.
  inode->i_state = ISTATE_DIRTY;
  inode->i_mode = S_IRUSR | S_IWUSR;
  inode->i_uid = current_fsuid();
  inode->i_gid = current_fsgid();
  inode->i_flags |= IFL_PRIVATE;
  inode->i_mapping->a_ops = &anon_aops;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  return inode;
}

// Checks that the last block can be addressed both as a 512-byte sector in 64 bits and as a page
// index in 32 bits. With 4 KiB pages and 1 KiB blocks, last block 0x3ffffffff lies in page
// 0xffffffff and passes; the next one gives -EFBIG. Zero blocks returns early because the
// subtraction below would wrap.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks) {
  if (!num_blocks)
    return 0;
  if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
    return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
  if (unlikely(last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull))
    return -EFBIG;
  return 0;
}

// With 10 bytes available, position 8 and a count of 5, 2 bytes are copied and the position
// becomes 10; the next call returns 0. A partial copy counts as success for the bytes that
// arrived, and -EFAULT is given only when none did.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0)
    return -EINVAL;
  if (static_cast<u64>(pos) >= available || !count)
    return 0;
  if (count > available - pos)
    count = available - pos;
  size_t ret = copy_to_user(to, static_cast<const char *>(from) + pos, count);
  if (ret == count)
    return -EFAULT;
  count -= ret;
  *ppos = pos + count;
  return count;
}

// The same clamping for a kernel destination, where the copy has no partial result to handle.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0)
    return -EINVAL;
  if (static_cast<u64>(pos) >= available)
    return 0;
  if (count > available - pos)
    count = available - pos;
  memcpy(to, static_cast<const char *>(from) + pos, count);
  *ppos = pos + count;
  return count;
}

// available is the size of the whole buffer, so a write at or past its end stores nothing and
// returns 0. No terminator is added.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count) {
  loff_t pos = *ppos;
  if (pos < 0)
    return -EINVAL;
  if (static_cast<u64>(pos) >= available || !count)
    return 0;
  if (count > available - pos)
    count = available - pos;
  // copy_from_user zeroes what it could not copy.
  size_t res = copy_from_user(static_cast<char *>(to) + pos, from, count);
  if (res == count)
    return -EFAULT;
  count -= res;
  *ppos = pos + count;
  return count;
}

namespace {

// The page first holds the request and then the reply. size is the reply's length and stays zero
// until simple_transaction_set, so an earlier read sees end of file.
struct transaction_page {
  u32 size;
  char data[SIMPLE_TRANSACTION_LIMIT];
};
static_assert(sizeof(transaction_page) == PAGE_SIZE, "one page per transaction");

}  // namespace

char *simple_transaction_get(file *file, const char __user *buf, size_t size) {
  // A request of exactly the limit is refused too, so at least one zero byte of the cleared page
  // always follows the text.
  if (size >= SIMPLE_TRANSACTION_LIMIT)
    return ERR_PTR<char>(-EFBIG);
  auto *ar = static_cast<transaction_page *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (!ar)
    return ERR_PTR<char>(-ENOMEM);
  // One transaction per open file. The page is allocated before this test, so no allocation that
  // may sleep comes between testing the pointer and storing it.
  if (file->private_data) {
    kfree(ar);
    return ERR_PTR<char>(-EBUSY);
  }
  file->private_data = ar;
  // After a failed copy the page stays attached: simple_transaction_release frees it, and another
  // request on this open gets -EBUSY.
  if (copy_from_user(ar->data, buf, size))
    return ERR_PTR<char>(-EFAULT);
  return ar->data;
}

void simple_transaction_set(file *file, size_t n) {
  auto *ar = static_cast<transaction_page *>(file->private_data);
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  ar->size = n;
}

ssize_t simple_transaction_read(file *file, char __user *buf, size_t size, loff_t *pos) {
  auto *ar = static_cast<transaction_page *>(file->private_data);
  if (!ar)
    return 0;
  return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode *, file *file) {
  kfree(file->private_data);
  return 0;
}

// State of one open attribute file; mtx guards both buffers and the calls to get and set. The
// largest 64-bit value has 20 decimal digits, so 24 bytes leave room for a newline and the
// terminator.
struct simple_attr {
  int (*get)(void *data, u64 *val);
  int (*set)(void *data, u64 val);
  char get_buf[24];  // the last value read, kept for reads that go on
  char set_buf[24];
  void *data;
  const char *fmt;
  mutex mtx;
};

int simple_attr_open(inode *inode, file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt) {
  auto *attr = static_cast<simple_attr *>(kmalloc(sizeof(simple_attr), GFP_KERNEL));
  if (!attr)
    return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->data = inode->i_private;
  attr->fmt = fmt;
  // The memory is not cleared, so this marks that no value has been read yet.
  attr->get_buf[0] = 0;
  mutex_init(&attr->mtx);
  file->private_data = attr;
  return nonseekable_open(inode, file);
}

int simple_attr_release(inode *, file *file) {
  kfree(file->private_data);
  return 0;
}

ssize_t simple_attr_read(file *file, char __user *buf, size_t len, loff_t *ppos) {
  auto *attr = static_cast<simple_attr *>(file->private_data);
  if (!attr->get)
    return -EACCES;
  ssize_t ret = mutex_lock_interruptible(&attr->mtx);
  if (ret)
    return ret;
  size_t size;
  // A read that continues past offset 0 takes the stored text, so one value read in short pieces
  // is not mixed with a newer one. Offset 0 calls get again.
  if (*ppos && attr->get_buf[0]) {
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret)
      goto out;
    size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, static_cast<unsigned long long>(val));
  }
  ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
  mutex_unlock(&attr->mtx);
  return ret;
}

ssize_t simple_attr_write(file *file, const char __user *buf, size_t len, loff_t *) {
  auto *attr = static_cast<simple_attr *>(file->private_data);
  if (!attr->set)
    return -EACCES;
  ssize_t ret = mutex_lock_interruptible(&attr->mtx);
  if (ret)
    return ret;
  ret = -EFAULT;
  // At most 23 bytes are taken, leaving one for the terminator. Base 0 lets the text be decimal,
  // hexadecimal with 0x or octal with a leading 0, and a successful write reports the full len as
  // consumed.
  size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
  unsigned long long val;
  if (copy_from_user(attr->set_buf, buf, size))
    goto out;
  attr->set_buf[size] = 0;
  ret = kstrtoull(attr->set_buf, 0, &val);
  if (ret)
    goto out;
  ret = attr->set(attr->data, val);
  if (ret == 0)
    ret = len;
out:
  mutex_unlock(&attr->mtx);
  return ret;
}

// Permanently empty directories.
namespace {

// Answers with an error instead of adding a negative dentry as simple_lookup does.
dentry *empty_dir_lookup(inode *, dentry *, unsigned) { return ERR_PTR<dentry>(-ENOENT); }

int empty_dir_getattr(const path *p, stat_info *stat, u32, unsigned) {
  generic_fillattr(p->dentry->d_inode, stat);
  return 0;
}

int empty_dir_setattr(dentry *, iattr *) { return -EPERM; }
ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }

loff_t empty_dir_llseek(file *file, loff_t offset, int whence) {
  // Only "." and ".." are there.
  return generic_file_llseek_size(file, offset, whence, 2, 2);
}

// Nothing follows the dots, so the result can be ignored; after a full buffer the position says
// where to go on.
int empty_dir_readdir(file *file, dir_context *ctx) {
  dir_emit_dots(file, ctx);
  return 0;
}

const inode_operations empty_dir_inode_ops = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

const file_operations empty_dir_file_ops = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

}  // namespace

// Turns an existing inode into an empty, read-only directory owned by root. OPF_XATTR is cleared
// because its operation table refuses extended attributes.
void make_empty_dir_inode(inode *inode) {
  set_nlink(inode, 2);
  inode->i_mode = S_IFDIR | 0555;
  inode->i_uid = 0;
  inode->i_gid = 0;
  inode->i_rdev = 0;
  inode->i_size = 0;
  inode->i_blkbits = PAGE_SHIFT;
  inode->i_blocks = 0;
  inode->i_op = &empty_dir_inode_ops;
  inode->i_opflags &= ~OPF_XATTR;
  inode->i_fop = &empty_dir_file_ops;
}

// The two tables are private to these functions, so finding both installed identifies an inode set
// up by make_empty_dir_inode.
bool is_empty_dir_inode(const inode *inode) {
  return inode->i_fop == &empty_dir_file_ops && inode->i_op == &empty_dir_inode_ops;
}

// File handles of types 1 (inode number and generation) and 2 (the same and
// the parent's): the inode found by get_inode, as an alias or a new
// disconnected dentry; -ESTALE when there is none.
dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *, u64, u32)) {
  // fh_len counts 32-bit words, and two are needed for the inode number and generation.
  if (fh_len < 2)
    return nullptr;
  inode *inode = nullptr;
  if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
    inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
  return d_obtain_alias(inode);
}

dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *, u64, u32)) {
  // The parent's number is the third word and its generation the fourth. A handle of three words
  // is accepted, with generation 0 passed on.
  if (fh_len <= 2)
    return nullptr;
  inode *inode = nullptr;
  if (fh_type == FILEID_INO32_GEN_PARENT)
    inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
  return d_obtain_alias(inode);
}

}  // namespace zavik

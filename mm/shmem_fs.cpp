// The tmpfs file system: registration and the kernel's internal mount, mount
// options, the super block, inodes and directories, symbolic links, seals,
// memfd_create and unlinked files for kernel users.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mman.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/shmem_fs.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>
#include <zavik/uaccess.h>
#include <zavik/writeback.h>
#include <zavik/uuid.h>
#include <zavik/xattr.h>

#include "shmem_internal.h"

namespace zavik {

namespace {

// Serves a file system with no disk behind it: names live as pinned dentries and file data in the
// page cache of its inode. shmem_init has to run first; it creates the inode cache, registers the
// type and makes one internal mount, which backs the unlinked files given to kernel users and
// sys_memfd_create. A mount goes through shmem_fill_super, which turns the option text into the
// shmem_sb_info record holding the limits. Inodes are made by shmem_get_inode, which charges that
// record, and shmem_evict_inode pays the charge back. The operation tables connect these functions
// to the VFS.
constexpr int BOGO_DIRENT_SIZE = 20;
constexpr unsigned F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr unsigned INODE_PRIVATE = 0x200;  // left out of security checks
constexpr umode_t SHMEM_ROOT_MODE = 01777;

// Also marks that set-up is done: shmem_init returns at once when this is set, and clears it again
// on failure.
kmem_cache *shmem_inode_cachep;
vfsmount *shm_mnt;  // the internal mount, or its error

shmem_sb_info *SHMEM_SB(super_block *sb) { return static_cast<shmem_sb_info *>(sb->s_fs_info); }

// These defaults are computed afresh on each call, and shmem_show_options compares against them to
// decide which limits to print.
unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return min(totalram_pages, totalram_pages / 2); }

// Takes one inode from the mount's limit.
int shmem_reserve_inode(super_block *sb) {
  shmem_sb_info *sbinfo = SHMEM_SB(sb);
  // A max_inodes of zero means no limit. free_inodes is then left alone both here and in
  // shmem_free_inode, so the two must keep testing the same field.
  if (sbinfo->max_inodes) {
    if (!sbinfo->free_inodes)
      return -ENOSPC;
    sbinfo->free_inodes--;
  }
  return 0;
}

// Gives back one unit. Each successful shmem_reserve_inode must be matched by exactly one call, or
// the free count drifts away from the real use.
void shmem_free_inode(super_block *sb) {
  shmem_sb_info *sbinfo = SHMEM_SB(sb);
  if (sbinfo->max_inodes)
    sbinfo->free_inodes++;
}

// Declared ahead because shmem_get_inode points at these tables, while their definitions need
// functions that come later. The extern also gives the const objects a linkage that matches across
// both declarations.
extern const inode_operations shmem_inode_operations;
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_short_symlink_operations;
extern const inode_operations shmem_symlink_inode_operations;
extern const file_operations shmem_file_operations;

// Returns a new inode whose reference belongs to the caller, or null both when the limit is
// reached and when memory runs out; callers here report either as an out-of-space error. dir is
// null for a root directory and for unlinked kernel files, which have no parent to inherit from.
inode *shmem_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev, u32 flags) {
  if (shmem_reserve_inode(sb))
    return nullptr;
  inode *ino = new_inode(sb);
  if (!ino) {
    // The unit was taken before the allocation, and without an inode there will be no eviction to
    // return it.
    shmem_free_inode(sb);
    return nullptr;
  }
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_blocks = 0;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  ino->i_generation = static_cast<u32>(ktime_get_real_seconds());
  shmem_inode_info *info = SHMEM_I(ino);
  // Starting with SEAL_SEAL makes shmem_add_seals fail with -EPERM. Sealing works just for files
  // where sys_memfd_create has cleared this bit.
  info->seals = SEAL_SEAL;
  info->flags = flags & SHMEM_NORESERVE;
  info->alloced = info->swapped = 0;
  INIT_LIST_HEAD(&info->shrinklist);
  INIT_LIST_HEAD(&info->swaplist);
  simple_xattrs_init(&info->xattrs);
  switch (mode & S_IFMT) {
    // Devices, FIFOs and sockets land here; they have no data in this file system, so
    // init_special_inode supplies their file operations.
    default:
      ino->i_op = &shmem_special_inode_operations;
      init_special_inode(ino, mode, dev);
      break;
    case S_IFREG:
      ino->i_mapping->a_ops = &shmem_aops;
      ino->i_op = &shmem_inode_operations;
      ino->i_fop = &shmem_file_operations;
      break;
    case S_IFDIR:
      // A new inode starts with one link, and the directory's own "." makes it two. shmem_rmdir
      // and shmem_rename2 rely on this second link when they count down.
      inc_nlink(ino);
      ino->i_size = 2 * BOGO_DIRENT_SIZE;
      ino->i_op = &shmem_dir_inode_operations;
      ino->i_fop = &simple_dir_operations;
      break;
    // The operations are chosen later by shmem_symlink, since they depend on the length of the
    // target.
    case S_IFLNK:
      break;
  }
  mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER_MOVABLE);
  return ino;
}

// Directory operations.

int shmem_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  inode *ino = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
  if (!ino)
    return -ENOSPC;
  // No entries are stored, so a directory's size is nominal: 40 when empty plus 20 per name. Three
  // names give 2 * 20 + 3 * 20 = 100. Each path that adds or removes a name must adjust it by the
  // same amount.
  dir->i_size += BOGO_DIRENT_SIZE;
  dir->i_ctime = dir->i_mtime = current_time(dir);
  d_instantiate(d, ino);
  dget(d);  // pins the entry until it is unlinked
  return 0;
}

int shmem_create(inode *dir, dentry *d, umode_t mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

int shmem_mkdir(inode *dir, dentry *d, umode_t mode) {
  int error = shmem_mknod(dir, d, mode | S_IFDIR, 0);
  if (error)
    return error;
  // The child's ".." is a link to the parent. It is counted after shmem_mknod has succeeded, so a
  // failed mkdir leaves the parent's count as it was.
  inc_nlink(dir);
  return 0;
}

int shmem_tmpfile(inode *dir, dentry *d, umode_t mode) {
  inode *ino = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
  if (!ino)
    return -ENOSPC;
  // The file gets no name, so the directory's size and times stay unchanged. shmem_link can name
  // it later.
  d_tmpfile(d, ino);
  return 0;
}

int shmem_link(dentry *old_dentry, inode *dir, dentry *d) {
  inode *ino = old_dentry->d_inode;
  // The first link of an unnamed temporary file is not charged.
  if (ino->i_nlink) {
    // Extra hard links cost one inode unit each, because each one pins a dentry in memory. A file
    // with three names holds three units: one from shmem_get_inode and two from here. Removing the
    // names returns two in shmem_unlink, and eviction returns the last.
    int error = shmem_reserve_inode(ino->i_sb);
    if (error)
      return error;
  }
  dir->i_size += BOGO_DIRENT_SIZE;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_time(ino);
  inc_nlink(ino);
  // The new dentry needs its own inode reference, which d_instantiate hands over to it; without
  // this the two dentries would share one and release it twice.
  ihold(ino);
  dget(d);
  d_instantiate(d, ino);
  return 0;
}

int shmem_unlink(inode *dir, dentry *d) {
  inode *ino = d->d_inode;
  // Returns the charge of an extra link; the last one is left to shmem_evict_inode. Directories
  // are excluded because their second link is "." and was not charged, and shmem_rename2 calls
  // this while a replaced directory still has both links.
  if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
    shmem_free_inode(ino->i_sb);
  dir->i_size -= BOGO_DIRENT_SIZE;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_time(ino);
  drop_nlink(ino);
  dput(d);  // the pin taken at creation
  return 0;
}

// An empty directory has two links: the first drop removes "." and shmem_unlink removes the name,
// which brings it to zero. The parent loses the link held by the child's "..".
int shmem_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d))
    return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  drop_nlink(dir);
  return shmem_unlink(dir, d);
}

// The two entries trade places (the VFS swaps the dentries); a directory
// moving to another parent takes its ".." link along.
int shmem_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
  bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
  bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
  // Link counts change just when one directory crosses to another parent. Two directories, or two
  // non-directories, balance out, and within one parent nothing moves. Sizes stay as they are,
  // since each parent keeps its number of names.
  if (old_dir != new_dir && old_is_dir != new_is_dir) {
    if (old_is_dir) {
      drop_nlink(old_dir);
      inc_nlink(new_dir);
    } else {
      drop_nlink(new_dir);
      inc_nlink(old_dir);
    }
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = old_dentry->d_inode->i_ctime =
      new_dentry->d_inode->i_ctime = current_time(old_dir);
  return 0;
}

// Leaves a whiteout (a character device 0:0) under the old name. It is
// hashed while the old entry is still in place; the rename moves the old one.
int shmem_whiteout(inode *old_dir, dentry *old_dentry) {
  dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
  if (!whiteout)
    return -ENOMEM;
  int error = shmem_mknod(old_dir, whiteout, S_IFCHR, 0);
  // Drops the reference from d_alloc. On success the pin taken by shmem_mknod still holds the
  // dentry, which is why it can be rehashed below; on failure this was the last reference and the
  // dentry goes away.
  dput(whiteout);
  if (error)
    return error;
  d_rehash(whiteout);
  return 0;
}

// Updates the inodes' link counts, sizes and times for a rename. RENAME_NOREPLACE is accepted but
// not tested here: an existing target would be replaced, so the caller must have refused that case
// beforehand.
int shmem_rename2(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
    return -EINVAL;
  if (flags & RENAME_EXCHANGE)
    return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
  inode *ino = old_dentry->d_inode;
  bool they_are_dirs = S_ISDIR(ino->i_mode);
  // Checked before anything is changed, so a non-empty target directory leaves both sides
  // untouched.
  if (!simple_empty(new_dentry))
    return -ENOTEMPTY;
  // The whiteout is the last step that can fail. It has to come before the target is unlinked, or
  // an error would lose the target without completing the rename.
  if (flags & RENAME_WHITEOUT) {
    int error = shmem_whiteout(old_dir, old_dentry);
    if (error)
      return error;
  }
  if (new_dentry->d_inode) {
    shmem_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      // shmem_unlink removed the link for the name, and this one removes ".". The new parent's
      // count stays level, because it loses the victim's ".." and gains that of the moved
      // directory, so just the old parent drops one.
      drop_nlink(new_dentry->d_inode);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  // Also right for the special cases. With a whiteout, shmem_mknod added 20 to the old directory
  // and this takes it off again; with a replaced target, shmem_unlink took 20 from the new
  // directory and the next line puts it back.
  old_dir->i_size -= BOGO_DIRENT_SIZE;
  new_dir->i_size += BOGO_DIRENT_SIZE;
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime = current_time(old_dir);
  return 0;
}

// Symbolic links: short targets in a kernel string, longer ones in page 0.
constexpr size_t SHORT_SYMLINK_LEN = 128;

int shmem_symlink(inode *dir, dentry *d, const char *target) {
  // The length includes the terminating zero. A target of 127 characters gives 128 and is kept as
  // a string, one of 128 gives 129 and goes to a page, and the zero must still fit into that page.
  size_t len = strlen(target) + 1;
  if (len > PAGE_SIZE)
    return -ENAMETOOLONG;
  inode *ino = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, SHMEM_NORESERVE);
  if (!ino)
    return -ENOSPC;
  ino->i_size = static_cast<loff_t>(len - 1);
  if (len <= SHORT_SYMLINK_LEN) {
    ino->i_link = static_cast<char *>(kmemdup(target, len, GFP_KERNEL));
    if (!ino->i_link) {
      // Dropping the last reference evicts the inode, which also returns its unit to the mount.
      // i_op is not yet the short-link table, so shmem_destroy_inode clears i_link before the
      // free.
      iput(ino);
      return -ENOMEM;
    }
    ino->i_op = &shmem_short_symlink_operations;
  } else {
    ino->i_mapping->a_ops = &shmem_aops;
    page *p;
    int error = shmem_getpage(ino, 0, &p, SGP_WRITE);
    if (error) {
      iput(ino);
      return error;
    }
    ino->i_op = &shmem_symlink_inode_operations;
    memcpy(kmap(p), target, len);
    // Set after the copy, because the lock-free branch of shmem_get_link takes this flag as proof
    // that the target text is complete.
    SetPageUptodate(p);
    // Marked dirty because this page holds the sole copy of the target; a clean page could be
    // dropped under memory pressure.
    set_page_dirty(p);
    unlock_page(p);
    put_page(p);
  }
  dir->i_size += BOGO_DIRENT_SIZE;
  dir->i_ctime = dir->i_mtime = current_time(dir);
  d_instantiate(d, ino);
  dget(d);
  return 0;
}

// Runs when the caller has finished with the target text, and releases the page reference that
// shmem_get_link kept for it.
void shmem_put_link(void *arg) {
  auto *p = static_cast<page *>(arg);
  mark_page_accessed(p);
  put_page(p);
}

// Returns the target text inside page 0, with the page held until the delayed call runs. A null
// dentry means the path walk must not sleep; -ECHILD then makes the VFS repeat the walk in the
// mode that may.
const char *shmem_get_link(dentry *d, inode *ino, delayed_call *done) {
  page *p = nullptr;
  if (!d) {
    // The lock-free walk uses only a cached, up-to-date page.
    p = find_get_page(ino->i_mapping, 0);
    if (!p)
      return static_cast<const char *>(ERR_PTR(-ECHILD));
    if (!PageUptodate(p)) {
      put_page(p);
      return static_cast<const char *>(ERR_PTR(-ECHILD));
    }
  } else {
    int error = shmem_getpage(ino, 0, &p, SGP_READ);
    if (error)
      return static_cast<const char *>(ERR_PTR(error));
    // A successful read lookup may still yield no page, and then there is no target to follow.
    if (!p)
      return static_cast<const char *>(ERR_PTR(-EIO));
    // Just the lock is dropped; the reference stays, so the page remains in place while the text
    // is read.
    unlock_page(p);
  }
  set_delayed_call(done, shmem_put_link, p);
  return static_cast<const char *>(page_address(p));
}

// Extended attributes: "security." and "trusted." names on the inode's list.

int shmem_xattr_handler_get(const xattr_handler *h, dentry *, inode *ino, const char *name, void *buffer,
                            size_t size) {
  // The VFS passes the name without its prefix. xattr_full_name restores it, so both namespaces
  // can share one list and "security.a" does not collide with "trusted.a".
  return simple_xattr_get(&SHMEM_I(ino)->xattrs, xattr_full_name(h, name), buffer, size);
}

int shmem_xattr_handler_set(const xattr_handler *h, dentry *, inode *ino, const char *name, const void *value,
                            size_t size, int flags) {
  return simple_xattr_set(&SHMEM_I(ino)->xattrs, xattr_full_name(h, name), value, size, flags);
}

const xattr_handler shmem_security_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

const xattr_handler shmem_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

// The null entry ends the table for the VFS, so new handlers go before it.
const xattr_handler *const shmem_xattr_handlers[] = {&shmem_security_xattr_handler, &shmem_trusted_xattr_handler,
                                                     nullptr};

ssize_t shmem_listxattr(dentry *d, char *buffer, size_t size) {
  return simple_xattr_list(d->d_inode, &SHMEM_I(d->d_inode)->xattrs, buffer, size);
}

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
};

// Beyond listxattr, special files need no inode operations from here; what happens on open is set
// by init_special_inode.
const inode_operations shmem_special_inode_operations = {.listxattr = shmem_listxattr};
const inode_operations shmem_short_symlink_operations = {.get_link = simple_get_link, .listxattr = shmem_listxattr};
const inode_operations shmem_symlink_inode_operations = {.get_link = shmem_get_link, .listxattr = shmem_listxattr};

// Syncing is a no-op because there is no backing disk to bring up to date. The address of this
// table also identifies tmpfs files, see shmem_file.
const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = shmem_fallocate,
};

// File handles: generation and inode number, found again through the inode
// hash, into which an inode goes when its first handle is made.

int shmem_match(inode *ino, void *vfh) {
  auto *fh = static_cast<u32 *>(vfh);
  // Comparing the generation as well rejects a handle whose inode number has since been given to
  // another file. A handle {7, 42, 0} matches inode 42 of generation 7 and no later inode 42 with
  // a different generation.
  u64 inum = (static_cast<u64>(fh[2]) << 32) | fh[1];
  return ino->i_ino == inum && fh[0] == ino->i_generation;
}

// The length counts 32-bit words. If the buffer is too small, the needed size of 3 is stored for
// the caller and no handle is written.
int shmem_encode_fh(inode *ino, u32 *fh, int *len, inode *) {
  if (*len < 3) {
    *len = 3;
    return FILEID_INVALID;
  }
  // The hash key must be the same sum that shmem_fh_to_dentry computes: inode 42 of generation 7
  // is filed and looked up under 49. Inodes without a handle stay out of the hash.
  if (hlist_unhashed(&ino->i_hash))
    __insert_inode_hash(ino, ino->i_ino + ino->i_generation);
  fh[0] = ino->i_generation;
  fh[1] = static_cast<u32>(ino->i_ino);
  fh[2] = 0;  // the upper half of a 64-bit inode number
  *len = 3;
  return FILEID_INO32_GEN;
}

dentry *shmem_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int) {
  if (fh_len < 3)
    return nullptr;
  auto *fh = reinterpret_cast<u32 *>(fid);
  u64 inum = (static_cast<u64>(fh[2]) << 32) | fh[1];
  inode *ino = ilookup5(sb, static_cast<unsigned long>(inum + fh[0]), shmem_match, fh);
  if (!ino)
    return nullptr;
  // Uses a dentry that already exists and returns null if there is none. The dentry carries its
  // own inode reference, so the one from ilookup5 is dropped.
  dentry *d = d_find_alias(ino);
  iput(ino);
  return d;
}

// An inode does not record its parent, so a disconnected handle cannot be walked up the tree.
dentry *shmem_get_parent(dentry *) { return ERR_PTR<dentry>(-ESTALE); }

const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = shmem_get_parent,
};

// Super block.

inode *shmem_alloc_inode(super_block *) {
  // The VFS inode is embedded in the larger record, so the whole record is allocated and a pointer
  // to the member returned. SHMEM_I goes back the other way when it is freed.
  auto *info = static_cast<shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
  if (!info)
    return nullptr;
  return &info->vfs_inode;
}

// Runs after the RCU grace period. A lock-free path walk may still be reading the inode or a short
// link's string, so both have to last until then.
void shmem_destroy_callback(rcu_head *head) {
  inode *ino = container_of(head, inode, i_rcu);
  if (S_ISLNK(ino->i_mode))
    kfree(ino->i_link);
  kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

void shmem_destroy_inode(inode *ino) {
  // A long symlink's i_link is unused; only a short one owns its string.
  if (S_ISLNK(ino->i_mode) && ino->i_op != &shmem_short_symlink_operations)
    ino->i_link = nullptr;
  call_rcu_sched(&ino->i_rcu, shmem_destroy_callback);
}

// Slab constructor: it runs when the cache creates an object, not on each allocation. Per-file
// fields therefore belong in shmem_get_inode.
void shmem_init_inode(void *obj) {
  auto *info = static_cast<shmem_inode_info *>(obj);
  inode_init_once(&info->vfs_inode);
}

void shmem_evict_inode(inode *ino) {
  if (S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode))
    shmem_evict_data(ino);
  truncate_inode_pages_final(&ino->i_data);
  simple_xattrs_free(&SHMEM_I(ino)->xattrs);
  // All pages and swap entries should be gone by now, so a block count other than zero points to
  // an accounting error. The check must follow the truncation.
  WARN_ON(ino->i_blocks);
  shmem_free_inode(ino->i_sb);
  clear_inode(ino);
}

void shmem_put_super(super_block *sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

int shmem_statfs(dentry *d, statfs_info *buf) {
  shmem_sb_info *sbinfo = SHMEM_SB(d->d_sb);
  buf->f_type = static_cast<long>(TMPFS_MAGIC);
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = 255;
  // On an unlimited mount the counts are left as the caller passed them, since there is no total
  // to report.
  if (sbinfo->max_blocks) {
    buf->f_blocks = sbinfo->max_blocks;
    buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - static_cast<unsigned long>(sbinfo->used_blocks);
  }
  if (sbinfo->max_inodes) {
    buf->f_files = sbinfo->max_inodes;
    buf->f_ffree = sbinfo->free_inodes;
  }
  return 0;
}

// Options: split at commas, except a comma followed by a digit, which stays
// in the value (so "size=1,5m" is one bad value, not two items).
int shmem_parse_options(char *options, shmem_sb_info *sbinfo, bool remount) {
  char *this_char;
  // The ids are collected in locals and stored after the last option has parsed. The limits and
  // the mode go straight into the record, so after an error it may be partly changed; both callers
  // then throw it away.
  kuid_t uid = sbinfo->uid;
  kgid_t gid = sbinfo->gid;
  while (options) {
    this_char = options;
    for (;;) {
      options = strchr(options, ',');
      if (!options)
        break;
      options++;
      if (!isdigit(*options)) {
        options[-1] = '\0';
        break;
      }
    }
    // Skips empty items, as left by a doubled or trailing comma.
    if (!*this_char)
      continue;
    char *value = strchr(this_char, '=');
    if (!value) {
      pr_err("tmpfs: No value for mount option '%s'\n", this_char);
      return 1;
    }
    *value++ = '\0';
    char *rest;
    if (!strcmp(this_char, "size")) {
      // memparse accepts suffixes such as k, m and g, and leaves rest at the first character it
      // did not use. Anything left there, apart from one percent sign, makes the value bad.
      unsigned long long size = memparse(value, &rest);
      if (*rest == '%') {
        // Multiplying before dividing keeps the precision. With 4096-byte pages and 1000000 pages
        // of memory, "10%" becomes 40960, then 40960000000, then 409600000 bytes, which is 100000
        // blocks.
        size <<= PAGE_SHIFT;
        size *= totalram_pages;
        size = div_u64(size, 100);
        rest++;
      }
      if (*rest)
        goto bad_val;
      // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 >> 12 = 2 blocks. A
      // size of 0 gives 0 blocks, which means no limit.
      sbinfo->max_blocks = static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    } else if (!strcmp(this_char, "nr_blocks")) {
      sbinfo->max_blocks = static_cast<unsigned long>(memparse(value, &rest));
      if (*rest)
        goto bad_val;
    } else if (!strcmp(this_char, "nr_inodes")) {
      sbinfo->max_inodes = static_cast<unsigned long>(memparse(value, &rest));
      if (*rest)
        goto bad_val;
    } else if (!strcmp(this_char, "mode")) {
      // Mode, uid and gid describe the root directory at creation. On a remount they are accepted
      // but skipped, and their values are not even parsed.
      if (remount)
        continue;
      sbinfo->mode = static_cast<umode_t>(simple_strtoul(value, &rest, 8) & 07777);
      if (*rest)
        goto bad_val;
    } else if (!strcmp(this_char, "uid")) {
      if (remount)
        continue;
      unsigned long v = simple_strtoul(value, &rest, 0);
      // The all-ones value is the invalid id, so it cannot own the root.
      if (*rest || v == 0xFFFFFFFFul)
        goto bad_val;
      uid = static_cast<kuid_t>(v);
    } else if (!strcmp(this_char, "gid")) {
      if (remount)
        continue;
      unsigned long v = simple_strtoul(value, &rest, 0);
      if (*rest || v == 0xFFFFFFFFul)
        goto bad_val;
      gid = static_cast<kgid_t>(v);
    } else {
      pr_err("tmpfs: Bad mount option %s\n", this_char);
      return 1;
    }
    continue;
  bad_val:
    pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return 1;
  }
  sbinfo->uid = uid;
  sbinfo->gid = gid;
  return 0;
}

int shmem_remount_fs(super_block *sb, int *, char *data) {
  shmem_sb_info *sbinfo = SHMEM_SB(sb);
  // Parsing works on a copy, so a rejected remount leaves the live limits untouched.
  shmem_sb_info config = *sbinfo;
  if (shmem_parse_options(data, &config, true))
    return -EINVAL;
  // Inodes in use now. With a maximum of 1000 and 900 free this is 100: a new maximum of 500
  // leaves 400 free, while 50 is refused. Zero is refused too while anything is counted, so a
  // limit cannot be lifted then.
  unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
  if (config.max_blocks < static_cast<unsigned long>(sbinfo->used_blocks))
    return -EINVAL;
  if (config.max_inodes < inodes)
    return -EINVAL;
  // An unlimited mount cannot become limited: nothing was counted.
  if (config.max_blocks && !sbinfo->max_blocks)
    return -EINVAL;
  if (config.max_inodes && !sbinfo->max_inodes)
    return -EINVAL;
  sbinfo->huge = config.huge;
  sbinfo->max_blocks = config.max_blocks;
  sbinfo->max_inodes = config.max_inodes;
  sbinfo->free_inodes = config.max_inodes - inodes;
  return 0;
}

int shmem_show_options(seq_file *seq, dentry *root) {
  shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
  // Options at their default are left out. Blocks are shown in KiB: with 4096-byte pages, 25600
  // blocks print as size=102400k.
  if (sbinfo->max_blocks != shmem_default_max_blocks())
    seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
  if (sbinfo->max_inodes != shmem_default_max_inodes())
    seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
  if (sbinfo->mode != SHMEM_ROOT_MODE)
    seq_printf(seq, ",mode=%03ho", static_cast<unsigned short>(sbinfo->mode));
  if (sbinfo->uid != 0)
    seq_printf(seq, ",uid=%u", sbinfo->uid == 0xFFFFFFFFu ? static_cast<unsigned>(overflowuid) : sbinfo->uid);
  if (sbinfo->gid != 0)
    seq_printf(seq, ",gid=%u", sbinfo->gid == 0xFFFFFFFFu ? static_cast<unsigned>(overflowgid) : sbinfo->gid);
  return 0;
}

const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

}  // namespace

int shmem_fill_super(super_block *sb, void *data, int) {
  auto *sbinfo = static_cast<shmem_sb_info *>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
  if (!sbinfo)
    return -ENOMEM;
  sbinfo->mode = SHMEM_ROOT_MODE;
  sbinfo->uid = current_fsuid();
  sbinfo->gid = current_fsgid();
  sb->s_fs_info = sbinfo;
  // The internal mount keeps the zero limits from kzalloc, so kernel users' files are not bounded
  // by a mount limit, and it takes no options. It is also marked as closed to user space.
  if (!(sb->s_flags & SBF_KERNMOUNT)) {
    sbinfo->max_blocks = shmem_default_max_blocks();
    sbinfo->max_inodes = shmem_default_max_inodes();
    if (shmem_parse_options(static_cast<char *>(data), sbinfo, false)) {
      kfree(sbinfo);
      // Cleared because shmem_kill_sb frees this pointer later and would otherwise free it a
      // second time.
      sb->s_fs_info = nullptr;
      return -EINVAL;
    }
  } else {
    sb->s_flags |= SBF_NOUSER;
  }
  sb->s_flags |= SBF_NOSEC;
  sbinfo->used_blocks = 0;
  // Must follow the option parsing, which can change the maximum, and precede the root inode
  // below, which takes the first unit.
  sbinfo->free_inodes = sbinfo->max_inodes;
  sb->s_maxbytes = SHMEM_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_op = &shmem_ops;
  sb->s_export_op = &shmem_export_ops;
  sb->s_xattr = shmem_xattr_handlers;
  sb->s_time_gran = 1;
  // A fresh identity per mount, so that file handles name this instance.
  uuid_t id;
  uuid_gen(&id);
  memcpy(sb->s_uuid, id.b, sizeof(sb->s_uuid));
  inode *ino = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, SHMEM_NORESERVE);
  if (!ino)
    goto failed;
  // Replaces the owner set by inode_init_owner with the one from the uid and gid options.
  ino->i_uid = sbinfo->uid;
  ino->i_gid = sbinfo->gid;
  sb->s_root = d_make_root(ino);
  if (!sb->s_root)
    goto failed;
  return 0;
failed:
  // The super block's teardown frees the mount record.
  return -ENOMEM;
}

namespace {

dentry *shmem_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, shmem_fill_super);
}

void shmem_kill_sb(super_block *sb) {
  // Drops the pins that creation left on the dentries; without that the tree would stay busy and
  // its inodes would not be evicted. It needs the mount record while doing so, hence the free
  // comes after.
  kill_litter_super(sb);
  // put_super has freed the record when the super block was set up.
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FSF_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = shmem_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// Recognises the file by its operation table, which keeps the seal calls from treating a foreign
// inode as a shmem_inode_info.
bool shmem_file(file *f) { return f->f_op == &shmem_file_operations; }

}  // namespace

int shmem_init() {
  if (shmem_inode_cachep)
    return 0;
  // The cache has to exist before the mount below, which allocates a root inode from it.
  // SLAB_PANIC stops the kernel on failure, so the result is not tested.
  shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0,
                                         SLAB_PANIC, shmem_init_inode);
  int error = register_filesystem(&shmem_fs_type);
  if (error) {
    pr_err("Could not register tmpfs\n");
    goto out2;
  }
  shm_mnt = kern_mount_data(&shmem_fs_type, nullptr);
  if (IS_ERR(shm_mnt)) {
    error = PTR_ERR<int>(shm_mnt);
    pr_err("Could not kern_mount tmpfs\n");
    goto out1;
  }
  return 0;
// The labels undo the steps in reverse order and fall through. The error stays in shm_mnt, where
// later file set-ups find and return it.
out1:
  unregister_filesystem(&shmem_fs_type);
out2:
  kmem_cache_destroy(shmem_inode_cachep);
  shmem_inode_cachep = nullptr;
  shm_mnt = static_cast<vfsmount *>(ERR_PTR(error));
  return error;
}

// Seals.

namespace {

// A page referenced beyond its cache and its mappings: someone holds it for
// I/O and may still write it.
bool page_pinned(page *p) { return page_count(p) - page_mapcount(p) > 1; }

// Every 1024 slots of a walk under the tree lock, others get to run.
void yield_walk(void ***slot, radix_tree_iter *iter, unsigned *seen, unsigned long *flags) {
  // The iterator is parked before interrupts come back on, because the tree may change while
  // others run. The counter must start at zero and persist across the walk, so it belongs to the
  // caller.
  if (++*seen % 1024)
    return;
  *slot = radix_tree_iter_resume(*slot, iter);
  arch_local_irq_restore(*flags);
  cond_resched();
  *flags = arch_local_irq_save();
}

// Tags every pinned page of the mapping.
void shmem_tag_pins(address_space *mapping) {
  // Pages waiting in the LRU batches carry an extra reference and would look pinned, so the
  // batches are emptied first.
  lru_add_drain();
  radix_tree_iter iter;
  void **slot;
  unsigned seen = 0;
  unsigned long flags = arch_local_irq_save();  // the tree lock
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, 0) {
    auto *p = static_cast<page *>(radix_tree_deref_slot_protected(slot));
    // One reference belongs to the page cache and one to each mapping. Three references with two
    // mappings leave 1, not pinned; four with two mappings leave 2, pinned. Exceptional entries
    // are not page pointers and must not be dereferenced.
    if (p && !radix_tree_exceptional_entry(p) && page_pinned(p))
      radix_tree_tag_set(&mapping->page_tree, iter.index, TAG_TOWRITE);
    yield_walk(&slot, &iter, &seen, &flags);
  }
  arch_local_irq_restore(flags);
}

// Waits up to five scans (10 to 80 ms apart) for the tagged pages to be
// released: 0, or -EBUSY if one is still pinned after the last.
int shmem_wait_for_pins(address_space *mapping) {
  constexpr int LAST_SCAN = 4;
  shmem_tag_pins(mapping);
  int error = 0;
  for (int scan = 0; scan <= LAST_SCAN; scan++) {
    if (!radix_tree_tagged(&mapping->page_tree, TAG_TOWRITE))
      break;
    // The first scan does not sleep but flushes the batches of all processors. Scans 1 to 4 then
    // sleep 1, 2, 4 and 8 ticks, from (100 << scan) / 200.
    if (!scan) {
      lru_add_drain_all();
    } else {
      (void)schedule_timeout_killable(static_cast<long>((100 << scan) / 200));
      if (fatal_signal_pending(current))
        scan = LAST_SCAN;  // this scan is the last
    }
    radix_tree_iter iter;
    void **slot;
    unsigned seen = 0;
    unsigned long flags = arch_local_irq_save();  // the tree lock
    radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, TAG_TOWRITE) {
      auto *p = static_cast<page *>(radix_tree_deref_slot_protected(slot));
      bool clear = true;
      if (p && !radix_tree_exceptional_entry(p) && page_pinned(p)) {
        // On the last scan a pinned page sets the error but still loses its tag, so no tags are
        // left for a later user of the same tag.
        if (scan == LAST_SCAN)
          error = -EBUSY;
        else
          clear = false;
      }
      if (clear)
        radix_tree_tag_clear(&mapping->page_tree, iter.index, TAG_TOWRITE);
      yield_walk(&slot, &iter, &seen, &flags);
    }
    arch_local_irq_restore(flags);
  }
  return error;
}

}  // namespace

// Adds seals; there is no way here to remove one. The file must be open for writing. A request
// without new seals still succeeds, provided SEAL_SEAL is not set.
int shmem_add_seals(file *f, unsigned seals) {
  if (!shmem_file(f))
    return -EINVAL;
  if (!(f->f_mode & FMODE_WRITE))
    return -EPERM;
  if (seals & ~(SEAL_SEAL | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE))
    return -EINVAL;
  inode *ino = file_inode(f);
  shmem_inode_info *info = SHMEM_I(ino);
  int error = 0;
  inode_lock(ino);
  if (info->seals & SEAL_SEAL) {
    error = -EPERM;
  } else if ((seals & SEAL_WRITE) && !(info->seals & SEAL_WRITE)) {
    // No new writable mapping from here on, and none may exist now.
    address_space *mapping = f->f_mapping;
    // A positive count is the number of writable shared mappings. Taking it from 0 to -1 makes
    // later attempts to map for writing fail. It stays negative once the seal is in place, and
    // goes back up if the wait for pinned pages fails.
    if (mapping->i_mmap_writable > 0) {
      error = -EBUSY;
    } else {
      mapping->i_mmap_writable--;
      // Pages held for I/O may still be written: wait for them.
      error = shmem_wait_for_pins(mapping);
      if (error)
        mapping->i_mmap_writable++;
    }
  }
  // The seals are stored together after all checks, still under the inode lock, so a failed
  // request adds none of them.
  if (!error)
    info->seals |= seals;
  inode_unlock(ino);
  return error;
}

int shmem_get_seals(file *f) {
  if (!shmem_file(f))
    return -EINVAL;
  return static_cast<int>(SHMEM_I(file_inode(f))->seals);
}

long shmem_fcntl(file *f, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case F_ADD_SEALS:
      // Refuses values above 32 bits instead of cutting them off: 0x100000001 would otherwise pass
      // as 1.
      if (arg > 0xFFFFFFFFul)
        return -EINVAL;
      return shmem_add_seals(f, static_cast<unsigned>(arg));
    case F_GET_SEALS:
      return shmem_get_seals(f);
    default:
      return -EINVAL;
  }
}

// Unlinked files for kernel users.

namespace {

const dentry_operations anon_ops = {.d_dname = simple_dname};

// Builds an open file that has no name in any directory. i_flags is added to the inode's own
// flags, and size is the fixed starting length. Errors come back as error pointers, not as null.
file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags) {
  if (IS_ERR(shm_mnt))
    return ERR_CAST<file>(shm_mnt);
  if (!shm_mnt)
    return static_cast<file *>(ERR_PTR(-ENODEV));
  if (size < 0 || size > SHMEM_MAX_BYTES)
    return static_cast<file *>(ERR_PTR(-EINVAL));
  u32 iflags = static_cast<u32>(flags) & SHMEM_NORESERVE;
  // The memory commitment is made first. Until the inode carries the size, each failure below has
  // to undo it by hand; afterwards the inode's eviction does so.
  if (shmem_acct_file_size(iflags, size))
    return static_cast<file *>(ERR_PTR(-ENOMEM));
  super_block *sb = shm_mnt->mnt_sb;
  hashlen_name this_name = {hashlen_create(0, static_cast<u32>(strlen(name))),
                            reinterpret_cast<const unsigned char *>(name)};
  path p;
  p.dentry = d_alloc_pseudo(sb, &this_name);
  if (!p.dentry) {
    shmem_unacct_file_size(iflags, size);
    return static_cast<file *>(ERR_PTR(-ENOMEM));
  }
  d_set_d_op(p.dentry, &anon_ops);
  // Takes a mount reference so that path_put can release the mount and the dentry together.
  p.mnt = mntget(shm_mnt);
  inode *ino = shmem_get_inode(sb, nullptr, S_IFREG | 0777, 0, iflags);
  if (!ino) {
    shmem_unacct_file_size(iflags, size);
    path_put(&p);
    return static_cast<file *>(ERR_PTR(-ENOSPC));
  }
  ino->i_flags |= i_flags;
  d_instantiate(p.dentry, ino);
  ino->i_size = size;
  clear_nlink(ino);  // unlinked from birth
  file *res = alloc_file(&p, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
  if (IS_ERR(res))
    path_put(&p);  // the inode goes with the dentry, and its commitment with it
  return res;
}

}  // namespace

file *shmem_file_setup(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, 0);
}

// Like shmem_file_setup, but the inode is marked private, for files that the kernel uses on its
// own behalf.
file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, INODE_PRIVATE);
}

// Gives a shared anonymous mapping a file of exactly its length, so that its pages can be shared.
// If that fails the area keeps its previous file.
int shmem_zero_setup(vm_area_struct *vma) {
  loff_t size = static_cast<loff_t>(vma->vm_end - vma->vm_start);
  file *f = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
  if (IS_ERR(f))
    return PTR_ERR<int>(f);
  if (vma->vm_file)
    fput(vma->vm_file);
  vma->vm_file = f;
  shmem_set_vm_ops(vma);
  return 0;
}

// memfd_create.

namespace {

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
constexpr long MFD_NAME_MAX_LEN = 255 - MFD_NAME_PREFIX_LEN;  // 249, 250 with the zero
constexpr unsigned MFD_HUGE_SHIFT = 26;
constexpr unsigned MFD_HUGE_MASK = 0x3f;

}  // namespace

ZAVIK_ASM_LINKAGE long sys_memfd_create(const char __user *uname, unsigned int flags) {
  // Sealing is accepted just without MFD_HUGETLB. The size bits above the shift are accepted just
  // with it.
  if (!(flags & MFD_HUGETLB)) {
    if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB))
      return -EINVAL;
  } else {
    if (flags & ~(MFD_CLOEXEC | MFD_HUGETLB | (MFD_HUGE_MASK << MFD_HUGE_SHIFT)))
      return -EINVAL;
  }
  // The result counts the terminating zero: "abc" gives 4. The longest accepted name has 249
  // characters and gives 250; anything greater means no zero was found within the limit.
  long len = __strnlen_user_asm(uname, MFD_NAME_MAX_LEN + 1);
  if (len <= 0)
    return -EFAULT;
  if (len > MFD_NAME_MAX_LEN + 1)
    return -EINVAL;
  // Room for the prefix without its zero plus the name with its own: 6 + 4 = 10 bytes for "abc".
  char *name = static_cast<char *>(kmalloc(static_cast<size_t>(MFD_NAME_PREFIX_LEN + len), GFP_KERNEL));
  if (!name)
    return -ENOMEM;
  memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
  long error;
  if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, static_cast<unsigned long>(len))) {
    error = -EFAULT;
    goto err_name;
  }
  // The name changed under us.
  if (name[MFD_NAME_PREFIX_LEN + len - 1]) {
    error = -EFAULT;
    goto err_name;
  }
  {
    // The number is reserved before the file exists, so that after the file is made nothing can
    // fail and it needs no undoing.
    int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
      error = fd;
      goto err_name;
    }
    file *f;
    if (flags & MFD_HUGETLB)
      f = static_cast<file *>(ERR_PTR(-ENOSYS));  // no huge-page file system
    else
      f = shmem_file_setup(name, 0, SHMEM_NORESERVE);
    if (IS_ERR(f)) {
      error = PTR_ERR(f);
      put_unused_fd(static_cast<unsigned>(fd));
      goto err_name;
    }
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    f->f_flags |= O_RDWR | O_LARGEFILE;
    // Clearing the initial SEAL_SEAL is what lets shmem_add_seals work on this file.
    if (flags & MFD_ALLOW_SEALING)
      SHMEM_I(file_inode(f))->seals &= ~SEAL_SEAL;
    // Comes last, because from here other threads can use the descriptor; the mode, flags and
    // seals have to be final by then.
    fd_install(static_cast<unsigned>(fd), f);
    kfree(name);
    return fd;
  }
err_name:
  kfree(name);
  return error;
}

}  // namespace zavik

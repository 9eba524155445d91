// ramfs: inodes made on demand, each entry pinned in the dentry cache by the
// reference taken when it is created, and nothing ever written back.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mm_struct.h>
#include <zavik/pagemap.h>
#include <zavik/parser.h>
#include <zavik/ramfs.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include <asm/page.h>

namespace zavik {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
// Stands when no mode= is given; ramfs_show_options leaves this value out.
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
  umode_t mode;
};

// Hangs off s_fs_info: ramfs_fill_super allocates it and ramfs_kill_sb frees it.
struct ramfs_fs_info {
  ramfs_mount_opts mount_opts;
};

int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
int ramfs_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ramfs_mkdir(inode *dir, dentry *d, umode_t mode);
int ramfs_symlink(inode *dir, dentry *d, const char *target);

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

// File data lives in the page cache and is never written back.
const address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};
// A mapping of a ramfs file goes where the calling process's own search
// puts it.
unsigned long ramfs_mmu_get_unmapped_area(file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags) {
  return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// Nothing is cached without users: an inode goes with its last reference.
int ramfs_drop_inode(inode *) { return 1; }

void ramfs_evict_inode(inode *inode) {
  // The pages must go first, since clear_inode expects an empty mapping. With no write-back, this
  // is where a deleted file's data ends.
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}

const super_operations ramfs_ops = {
    .alloc_inode = nullptr,
    .destroy_inode = nullptr,
    .drop_inode = ramfs_drop_inode,
    .evict_inode = ramfs_evict_inode,
    .put_super = nullptr,
    .statfs = simple_statfs,
};

// Regular files and directories are made here too, with the type bits added to mode by
// ramfs_create and ramfs_mkdir. On failure the entry and the directory are left as they were.
int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!inode)
    return -ENOSPC;
  // The entry takes over the inode's reference, so no iput follows.
  d_instantiate(d, inode);
  dget(d);  // the pin that keeps the entry alive until it is unlinked
  dir->i_mtime = dir->i_ctime = current_time(dir);
  return 0;
}

int ramfs_create(inode *dir, dentry *d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

int ramfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  int retval = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
  // The new directory's ".." is a link to its parent, counted only once the child exists.
  if (!retval)
    inc_nlink(dir);
  return retval;
}

int ramfs_symlink(inode *dir, dentry *d, const char *target) {
  inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!inode)
    return -ENOSPC;
  // The target and its NUL go into the link's first page.
  int err = page_symlink(inode, target, static_cast<int>(strlen(target) + 1));
  // Nothing names the inode yet, so dropping the one reference is enough to undo everything;
  // ramfs_drop_inode makes it go at once. Filling in the entry before this check would expose a
  // link without a target.
  if (err) {
    iput(inode);
    return err;
  }
  d_instantiate(d, inode);
  // The same pin as in ramfs_mknod.
  dget(d);
  dir->i_mtime = dir->i_ctime = current_time(dir);
  return 0;
}

enum { Opt_mode, Opt_err };

constexpr match_pattern tokens[] = {
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

// strsep cuts the string in place. "mode=1777,,size=4m" gives mode 01777, skips the empty piece
// and ignores the size; null data ends the loop at once and leaves the default.
int ramfs_parse_options(char *data, ramfs_mount_opts *opts) {
  substring args[MAX_OPT_ARGS];
  char *p;
  opts->mode = RAMFS_DEFAULT_MODE;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p)
      continue;
    int token = match_token(p, tokens, args);
    switch (token) {
      case Opt_mode: {
        int option;
        if (match_octal(&args[0], &option))
          return -EINVAL;
        // Keeps the permission, set-id and sticky bits, so an option cannot change the file type:
        // mode=0100755 becomes 0755.
        opts->mode = static_cast<umode_t>(option & 07777);
        break;
      }
      default:
        // Options of other memory file systems (size=, ...) are accepted.
        break;
    }
  }
  return 0;
}

dentry *ramfs_mount(file_system_type *type, int flags, const char *, void *data) {
  // mount_nodev makes a new super block for each mount, so two ramfs mounts share no files.
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

// Also cleans up after a failed ramfs_fill_super, where s_fs_info may be null, which kfree
// accepts. kill_litter_super then drops the pins that dget left on entries never unlinked.
void ramfs_kill_sb(super_block *sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
  kill_litter_super(sb);
}

file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FSF_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev) {
  inode *inode = new_inode(sb);
  if (!inode)
    return nullptr;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  // Needed for symbolic links as well as files: page_symlink stores the target through these
  // operations.
  inode->i_mapping->a_ops = &ramfs_aops;
  mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
  // Reclaim must never drop the only copy of the data.
  mapping_set_unevictable(inode->i_mapping);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  // Only the type bits decide. Device nodes, pipes and sockets take the default branch, the one
  // place where dev is used.
  switch (mode & S_IFMT) {
    default:
      init_special_inode(inode, mode, dev);
      break;
    case S_IFREG:
      inode->i_op = &ramfs_file_inode_operations;
      inode->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      inode->i_op = &ramfs_dir_inode_operations;
      inode->i_fop = &simple_dir_operations;
      // A directory starts with two links: its entry and its ".".
      inc_nlink(inode);
      break;
    case S_IFLNK:
      inode->i_op = &page_symlink_inode_operations;
      break;
  }
  return inode;
}

int ramfs_show_options(seq_file *m, dentry *root) {
  auto *fsi = static_cast<ramfs_fs_info *>(root->d_sb->s_fs_info);
  if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE)
    seq_printf(m, ",mode=%o", fsi->mount_opts.mode);
  return 0;
}

int ramfs_fill_super(super_block *sb, void *data, int) {
  auto *fsi = static_cast<ramfs_fs_info *>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
  // Stored before anything can fail, so the error returns below need not free it: ramfs_kill_sb
  // finds it here.
  sb->s_fs_info = fsi;
  if (!fsi)
    return -ENOMEM;
  int err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
  if (err)
    return err;
  // The upper bound that generic_file_llseek and do_sendfile read from the super block, one
  // 4096-byte step short of 2^44.
  sb->s_maxbytes = 0xFFFFFFFF000LL;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  sb->s_time_gran = 1;
  // The root has no parent directory, hence the null dir. Its type bits are added here because the
  // parsed mode cannot contain any.
  inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
  sb->s_root = d_make_root(inode);
  // d_make_root consumes the inode even when it fails, so there is no iput here.
  if (!sb->s_root)
    return -ENOMEM;
  return 0;
}

int init_ramfs_fs() {
  static bool once;
  if (once)
    return 0;
  // Set before registering, so later calls return 0 whatever the first registration returned.
  once = true;
  return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

}  // namespace zavik

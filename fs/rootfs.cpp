// FIXME: the least of ramfs that the rootfs mount needs (a type whose mount
// gives a super block with an empty root directory). The pseudo file systems
// replace it with the full ramfs/tmpfs root.
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>

#include <asm/page.h>

namespace zavik {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

int rootfs_fill_super(super_block *sb, void *, int) {
  sb->s_maxbytes = 0x7FFFFFFF;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_time_gran = 1;
  inode *inode = new_inode(sb);
  if (!inode)
    return -ENOMEM;
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFDIR | 0755;
  inode->i_op = &simple_dir_inode_operations;
  inode->i_nlink = 2;
  sb->s_root = d_make_root(inode);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry *rootfs_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, rootfs_fill_super);
}

file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

__init int init_rootfs() { return register_filesystem(&rootfs_fs_type); }

}  // namespace zavik

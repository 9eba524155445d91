// The "squashfs" file-system type: mounting an image from a block device
// (the superblock and the index tables checked in a fixed order, the
// caches and the decompressor set up, the root inode read) and the
// super-block operations. The file system is always read-only.
#define pr_fmt(fmt) "squashfs: " fmt

#include <zavik/blkdev.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

namespace {

kmem_cache *squashfs_inode_cachep;

// Mount options are ignored.
int squashfs_fill_super(super_block *sb, void *, int silent);
void squashfs_put_super(super_block *sb);

inode *squashfs_alloc_inode(super_block *) {
  auto *ei = static_cast<squashfs_inode_info *>(kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL));
  return ei ? &ei->vfs_inode : nullptr;
}

void squashfs_i_callback(rcu_head *head) {
  inode *in = container_of(head, struct inode, i_rcu);
  kmem_cache_free(squashfs_inode_cachep, squashfs_i(in));
}

// A lock-free path walk may still look at the inode: it goes back to the
// slab a grace period later.
void squashfs_destroy_inode(inode *in) { call_rcu(&in->i_rcu, squashfs_i_callback); }

int squashfs_statfs(dentry *d, statfs_info *buf) {
  super_block *sb = d->d_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  const u32 id = new_encode_dev(sb->s_bdev->bd_dev);
  buf->f_type = SQUASHFS_MAGIC;
  buf->f_bsize = msblk->block_size;
  buf->f_blocks = static_cast<u64>((msblk->bytes_used - 1) >> msblk->block_log) + 1;
  buf->f_bfree = buf->f_bavail = 0;
  buf->f_files = msblk->inodes;
  buf->f_ffree = 0;
  buf->f_namelen = SQUASHFS_NAME_LEN;
  buf->f_fsid[0] = id;
  buf->f_fsid[1] = 0;
  return 0;
}

int squashfs_remount(super_block *sb, int *flags, char *) {
  (void)sync_filesystem(sb);
  *flags |= static_cast<int>(SBF_RDONLY);
  return 0;
}

const super_operations squashfs_super_ops = {
    .alloc_inode = squashfs_alloc_inode,
    .destroy_inode = squashfs_destroy_inode,
    .put_super = squashfs_put_super,
    .statfs = squashfs_statfs,
    .remount_fs = squashfs_remount,
};

void squashfs_free_sb_info(squashfs_sb_info *msblk) {
  squashfs_cache_delete(msblk->block_cache);
  squashfs_cache_delete(msblk->fragment_cache);
  squashfs_cache_delete(msblk->read_page);
  squashfs_decompressor_destroy(msblk);
  kfree(msblk->inode_lookup_table);
  kfree(msblk->fragment_index);
  kfree(msblk->id_table);
  kfree(msblk->xattr_id_table);
  kfree(msblk->meta_index);
  kfree(msblk);
}

int squashfs_fill_super(super_block *sb, void *, int silent) {
  squashfs_sb_info *msblk;
  squashfs_super_block *sblk = nullptr;
  inode *root;
  long long root_inode;
  unsigned short flags;
  unsigned int fragments;
  u64 lookup_table_start, xattr_id_table_start, next_table;
  int err;
  const squashfs_decompressor *decomp;

  sb->s_fs_info = kzalloc(sizeof(*msblk), GFP_KERNEL);
  if (sb->s_fs_info == nullptr) {
    SQ_ERROR("Failed to allocate squashfs_sb_info\n");
    return -ENOMEM;
  }
  msblk = static_cast<squashfs_sb_info *>(sb->s_fs_info);

  msblk->devblksize = sb_min_blocksize(sb, 1024);
  msblk->devblksize_log2 = __builtin_ctz(static_cast<unsigned>(msblk->devblksize));
  mutex_init(&msblk->meta_index_mutex);

  // bytes_used is checked in squashfs_read_data: set it to cover the
  // superblock until the real value is known.
  msblk->bytes_used = sizeof(*sblk);
  sblk = static_cast<squashfs_super_block *>(squashfs_read_table(sb, SQUASHFS_START, sizeof(*sblk)));
  if (IS_ERR(sblk)) {
    SQ_ERROR("unable to read squashfs_super_block\n");
    err = PTR_ERR<int>(sblk);
    sblk = nullptr;
    goto failed_mount;
  }

  err = -EINVAL;

  // Check it is a SQUASHFS superblock.
  sb->s_magic = sq_le32(sblk->s_magic);
  if (sb->s_magic != SQUASHFS_MAGIC) {
    if (!silent)
      SQ_ERROR("Can't find a SQUASHFS superblock on %pg\n", sb->s_bdev);
    goto failed_mount;
  }

  // Check the major and minor versions.
  {
    const short major = static_cast<short>(sq_le16(sblk->s_major));
    const short minor = static_cast<short>(sq_le16(sblk->s_minor));
    if (major < SQUASHFS_MAJOR) {
      SQ_ERROR("Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported\n", major, minor);
      goto failed_mount;
    }
    if (major > SQUASHFS_MAJOR || minor > SQUASHFS_MINOR) {
      SQ_ERROR("Major/Minor mismatch, trying to mount newer %d.%d filesystem\n", major, minor);
      SQ_ERROR("Please update your kernel\n");
      goto failed_mount;
    }
  }

  // Check the compression type.
  decomp = squashfs_lookup_decompressor(sq_le16(sblk->compression));
  msblk->decompressor = decomp;
  if (!decomp->supported) {
    SQ_ERROR("Filesystem uses \"%s\" compression. This is not supported\n", decomp->name);
    goto failed_mount;
  }

  // The image must fit on the device.
  msblk->bytes_used = static_cast<long long>(sq_le64(sblk->bytes_used));
  if (msblk->bytes_used < 0 || msblk->bytes_used > i_size_read(sb->s_bdev->bd_inode))
    goto failed_mount;

  // Check the block size for sanity.
  msblk->block_size = sq_le32(sblk->block_size);
  if (msblk->block_size > SQUASHFS_FILE_MAX_SIZE)
    goto failed_mount;

  // The page cache is filled a block at a time: a block must cover at
  // least a page.
  if (msblk->block_size < SQUASHFS_PAGE_SIZE) {
    SQ_ERROR("Page size > filesystem block size (%d).  This is currently not supported!\n", msblk->block_size);
    goto failed_mount;
  }

  // Check the block log for sanity.
  msblk->block_log = sq_le16(sblk->block_log);
  if (msblk->block_log > SQUASHFS_FILE_MAX_LOG)
    goto failed_mount;

  // Check that the block size and block log match.
  if (msblk->block_size != (1u << msblk->block_log))
    goto failed_mount;

  // Check the root inode for sanity.
  root_inode = static_cast<long long>(sq_le64(sblk->root_inode));
  if (squashfs_inode_offset(static_cast<u64>(root_inode)) > SQUASHFS_METADATA_SIZE)
    goto failed_mount;

  msblk->inode_table = sq_le64(sblk->inode_table_start);
  msblk->directory_table = sq_le64(sblk->directory_table_start);
  msblk->inodes = sq_le32(sblk->inodes);
  msblk->ids = sq_le16(sblk->no_ids);
  flags = sq_le16(sblk->flags);

  sb->s_maxbytes = 0x00000FFFFFFFF000ll;  // 2^44 - 4096
  sb->s_flags |= SBF_RDONLY;
  sb->s_op = &squashfs_super_ops;

  err = -ENOMEM;

  msblk->block_cache = squashfs_cache_init("metadata", 8, SQUASHFS_METADATA_SIZE);
  if (msblk->block_cache == nullptr)
    goto failed_mount;

  // Allocate the read_page block.
  msblk->read_page = squashfs_cache_init("data", squashfs_max_decompressors(), static_cast<int>(msblk->block_size));
  if (msblk->read_page == nullptr) {
    SQ_ERROR("Failed to allocate read_page block\n");
    goto failed_mount;
  }

  msblk->stream = squashfs_decompressor_setup(sb, flags);
  if (IS_ERR(msblk->stream)) {
    err = PTR_ERR<int>(msblk->stream);
    msblk->stream = nullptr;
    goto failed_mount;
  }

  // Extended attributes are not offered: an image with them mounts
  // without them.
  sb->s_xattr = nullptr;
  xattr_id_table_start = sq_le64(sblk->xattr_id_table_start);
  if (xattr_id_table_start == SQUASHFS_INVALID_BLK) {
    next_table = static_cast<u64>(msblk->bytes_used);
  } else {
    SQ_ERROR("Xattrs in filesystem, these will be ignored\n");
    SQ_ERROR("unable to read xattr id index table\n");
    next_table = xattr_id_table_start;
  }

  // Allocate and read the id index table.
  msblk->id_table =
      squashfs_read_id_index_table(sb, sq_le64(sblk->id_table_start), next_table, sq_le16(sblk->no_ids));
  if (IS_ERR(msblk->id_table)) {
    SQ_ERROR("unable to read id index table\n");
    err = PTR_ERR<int>(msblk->id_table);
    msblk->id_table = nullptr;
    goto failed_mount;
  }
  next_table = sq_le64(msblk->id_table[0]);

  // Handle inode lookup table.
  lookup_table_start = sq_le64(sblk->lookup_table_start);
  if (lookup_table_start != SQUASHFS_INVALID_BLK) {
    // Allocate and read the inode lookup table.
    msblk->inode_lookup_table = squashfs_read_inode_lookup_table(sb, lookup_table_start, next_table, msblk->inodes);
    if (IS_ERR(msblk->inode_lookup_table)) {
      SQ_ERROR("unable to read inode lookup table\n");
      err = PTR_ERR<int>(msblk->inode_lookup_table);
      msblk->inode_lookup_table = nullptr;
      goto failed_mount;
    }
    next_table = sq_le64(msblk->inode_lookup_table[0]);
    sb->s_export_op = &squashfs_export_ops;
  }

  fragments = sq_le32(sblk->fragments);
  if (fragments != 0) {
    msblk->fragment_cache =
        squashfs_cache_init("fragment", SQUASHFS_CACHED_FRAGMENTS, static_cast<int>(msblk->block_size));
    if (msblk->fragment_cache == nullptr) {
      err = -ENOMEM;
      goto failed_mount;
    }
    // Allocate and read the fragment index table.
    msblk->fragment_index =
        squashfs_read_fragment_index_table(sb, sq_le64(sblk->fragment_table_start), next_table, fragments);
    if (IS_ERR(msblk->fragment_index)) {
      SQ_ERROR("unable to read fragment index table\n");
      err = PTR_ERR<int>(msblk->fragment_index);
      msblk->fragment_index = nullptr;
      goto failed_mount;
    }
    next_table = sq_le64(msblk->fragment_index[0]);
  }
  msblk->fragments = fragments;

  // Sanity check the directory and inode table positions.
  if (msblk->directory_table > next_table || msblk->inode_table >= msblk->directory_table) {
    err = -EINVAL;
    goto failed_mount;
  }

  root = new_inode(sb);
  if (!root) {
    err = -ENOMEM;
    goto failed_mount;
  }

  err = squashfs_read_inode(root, static_cast<u64>(root_inode));
  if (err) {
    make_bad_inode(root);
    iput(root);
    goto failed_mount;
  }
  __insert_inode_hash(root, root->i_ino);
  sb->s_root = d_make_root(root);
  if (sb->s_root == nullptr) {
    SQ_ERROR("Root inode create failed\n");
    err = -ENOMEM;
    goto failed_mount;
  }

  kfree(sblk);
  return 0;

failed_mount:
  squashfs_free_sb_info(msblk);
  sb->s_fs_info = nullptr;
  kfree(sblk);
  return err;
}

void squashfs_put_super(super_block *sb) {
  if (sb->s_fs_info) {
    squashfs_free_sb_info(squashfs_sb(sb));
    sb->s_fs_info = nullptr;
  }
}

// A read-only file system opens its device read-only, so a write-protected
// device mounts and a second mount finds the first.
dentry *squashfs_mount(file_system_type *fs_type, int flags, const char *dev_name, void *data) {
  return mount_bdev(fs_type, flags | static_cast<int>(SBF_RDONLY), dev_name, data, squashfs_fill_super);
}

file_system_type squashfs_fs_type = {
    .name = "squashfs",
    .fs_flags = FSF_REQUIRES_DEV,
    .mount = squashfs_mount,
    .kill_sb = kill_block_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

void init_once(void *foo) {
  auto *ei = static_cast<squashfs_inode_info *>(foo);
  inode_init_once(&ei->vfs_inode);
}

int init_inodecache() {
  squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(squashfs_inode_info), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
  return squashfs_inode_cachep ? 0 : -ENOMEM;
}

void destroy_inodecache() {
  // Inodes freed after a grace period must be back before the cache goes.
  rcu_barrier();
  kmem_cache_destroy(squashfs_inode_cachep);
}

}  // namespace

int init_squashfs_fs() {
  int err = init_inodecache();
  if (err)
    return err;
  err = register_filesystem(&squashfs_fs_type);
  if (err) {
    destroy_inodecache();
    return err;
  }
  pr_info("version 4.0 (2009/01/31)\n");
  return 0;
}
device_initcall(init_squashfs_fs);

}  // namespace zavik

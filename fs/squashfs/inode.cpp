// In-memory inodes from the inode table: the base header gives owner,
// permissions, times and number; the rest of the record by its kind gives
// sizes, link counts, where a directory listing, a block list or a link
// target starts, and device numbers.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/pagemap.h>

#include "squashfs.h"

namespace zavik {

const inode_operations squashfs_inode_ops = {};

namespace {

// The owner, permissions, times and number that every kind shares.
int squashfs_new_inode(super_block *sb, inode *in, const squashfs_base_inode *sqsh_ino) {
  unsigned int i_uid, i_gid;
  int err = squashfs_get_id(sb, sq_le16(sqsh_ino->uid), &i_uid);
  if (err)
    return err;
  err = squashfs_get_id(sb, sq_le16(sqsh_ino->guid), &i_gid);
  if (err)
    return err;
  in->i_uid = i_uid;
  in->i_gid = i_gid;
  in->i_ino = sq_le32(sqsh_ino->inode_number);
  in->i_mtime.tv_sec = sq_le32(sqsh_ino->mtime);
  in->i_atime.tv_sec = in->i_mtime.tv_sec;
  in->i_ctime.tv_sec = in->i_mtime.tv_sec;
  in->i_mtime.tv_nsec = in->i_atime.tv_nsec = in->i_ctime.tv_nsec = 0;
  // Only the permission bits: the kind alone sets the file type.
  in->i_mode = sq_le16(sqsh_ino->mode) & S_IALLUGO;
  in->i_size = 0;
  return err;
}

// A regular file's fragment (its tail's block): fragment index
// SQUASHFS_INVALID_FRAG means the file has none.
int squashfs_file_fragment(super_block *sb, squashfs_inode_info *sqi, unsigned int frag, unsigned int offset) {
  sqi->fragment_block = SQUASHFS_INVALID_BLK;
  sqi->fragment_size = 0;
  sqi->fragment_offset = 0;
  if (frag == SQUASHFS_INVALID_FRAG)
    return 0;
  const int size = squashfs_frag_lookup(sb, frag, &sqi->fragment_block);
  if (size < 0)
    return size;
  sqi->fragment_size = size;
  sqi->fragment_offset = static_cast<int>(offset);
  return 0;
}

// The xattr index that extended records end with (read over, not used).
int read_xattr_index(super_block *sb, u64 *block, int *offset, unsigned int *xattr_id) {
  u32 xattr;
  const int err = squashfs_read_metadata(sb, &xattr, block, offset, sizeof(xattr));
  if (err >= 0)
    *xattr_id = sq_le32(xattr);
  return err;
}

}  // namespace

inode *squashfs_iget(super_block *sb, u64 ino, unsigned int ino_number) {
  inode *in = iget_locked(sb, ino_number);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  if (!(in->i_state & ISTATE_NEW))
    return in;
  const int err = squashfs_read_inode(in, ino);
  if (err) {
    iget_failed(in);
    return ERR_PTR<inode>(err);
  }
  unlock_new_inode(in);
  return in;
}

int squashfs_read_inode(inode *in, u64 ino) {
  super_block *sb = in->i_sb;
  squashfs_sb_info *msblk = squashfs_sb(sb);
  u64 block = squashfs_inode_blk(ino) + msblk->inode_table;
  int offset = squashfs_inode_offset(ino);
  int err, type;
  unsigned int xattr_id = SQUASHFS_INVALID_XATTR;
  union {
    squashfs_base_inode base;
    squashfs_dev_inode dev;
    squashfs_symlink_inode symlink;
    squashfs_reg_inode reg;
    squashfs_lreg_inode lreg;
    squashfs_dir_inode dir;
    squashfs_ldir_inode ldir;
    squashfs_ipc_inode ipc;
  } id;
  squashfs_base_inode *sqshb_ino = &id.base;
  squashfs_inode_info *sqi = squashfs_i(in);

  // Read the base header first: the kind says how long the record is.
  err = squashfs_read_metadata(sb, sqshb_ino, &block, &offset, sizeof(*sqshb_ino));
  if (err < 0)
    goto failed_read;
  err = squashfs_new_inode(sb, in, sqshb_ino);
  if (err)
    goto failed_read;

  block = squashfs_inode_blk(ino) + msblk->inode_table;
  offset = squashfs_inode_offset(ino);
  type = sq_le16(sqshb_ino->inode_type);

  switch (type) {
    case SQUASHFS_REG_TYPE: {
      squashfs_reg_inode *sqsh_ino = &id.reg;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      err = squashfs_file_fragment(sb, sqi, sq_le32(sqsh_ino->fragment), sq_le32(sqsh_ino->offset));
      if (err)
        goto failed_read;
      set_nlink(in, 1);
      in->i_size = sq_le32(sqsh_ino->file_size);
      in->i_fop = &generic_ro_fops;
      in->i_mode |= S_IFREG;
      in->i_blocks = (static_cast<u64>(in->i_size) + 511) >> 9;
      sqi->start = sq_le32(sqsh_ino->start_block);
      sqi->block_list_start = block;
      sqi->offset = offset;
      in->i_data.a_ops = &squashfs_aops;
      break;
    }
    case SQUASHFS_LREG_TYPE: {
      squashfs_lreg_inode *sqsh_ino = &id.lreg;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      err = squashfs_file_fragment(sb, sqi, sq_le32(sqsh_ino->fragment), sq_le32(sqsh_ino->offset));
      if (err)
        goto failed_read;
      xattr_id = sq_le32(sqsh_ino->xattr);
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      in->i_size = static_cast<loff_t>(sq_le64(sqsh_ino->file_size));
      in->i_op = &squashfs_inode_ops;
      in->i_fop = &generic_ro_fops;
      in->i_mode |= S_IFREG;
      in->i_blocks = (static_cast<u64>(in->i_size) - sq_le64(sqsh_ino->sparse) + 511) >> 9;
      sqi->start = sq_le64(sqsh_ino->start_block);
      sqi->block_list_start = block;
      sqi->offset = offset;
      in->i_data.a_ops = &squashfs_aops;
      break;
    }
    case SQUASHFS_DIR_TYPE: {
      squashfs_dir_inode *sqsh_ino = &id.dir;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      in->i_size = sq_le16(sqsh_ino->file_size);
      in->i_op = &squashfs_dir_inode_ops;
      in->i_fop = &squashfs_dir_ops;
      in->i_mode |= S_IFDIR;
      sqi->start = sq_le32(sqsh_ino->start_block);
      sqi->offset = sq_le16(sqsh_ino->offset);
      sqi->dir_idx_cnt = 0;
      sqi->parent = static_cast<int>(sq_le32(sqsh_ino->parent_inode));
      break;
    }
    case SQUASHFS_LDIR_TYPE: {
      squashfs_ldir_inode *sqsh_ino = &id.ldir;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      xattr_id = sq_le32(sqsh_ino->xattr);
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      in->i_size = sq_le32(sqsh_ino->file_size);
      in->i_op = &squashfs_dir_inode_ops;
      in->i_fop = &squashfs_dir_ops;
      in->i_mode |= S_IFDIR;
      sqi->start = sq_le32(sqsh_ino->start_block);
      sqi->offset = sq_le16(sqsh_ino->offset);
      sqi->dir_idx_start = block;
      sqi->dir_idx_offset = offset;
      sqi->dir_idx_cnt = sq_le16(sqsh_ino->i_count);
      sqi->parent = static_cast<int>(sq_le32(sqsh_ino->parent_inode));
      break;
    }
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE: {
      squashfs_symlink_inode *sqsh_ino = &id.symlink;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      in->i_size = sq_le32(sqsh_ino->symlink_size);
      in->i_op = &squashfs_symlink_inode_ops;
      inode_nohighmem(in);
      in->i_data.a_ops = &squashfs_symlink_aops;
      in->i_mode |= S_IFLNK;
      sqi->start = block;
      sqi->offset = offset;
      if (type == SQUASHFS_LSYMLINK_TYPE) {
        err = squashfs_read_metadata(sb, nullptr, &block, &offset, static_cast<int>(in->i_size));
        if (err < 0)
          goto failed_read;
        err = read_xattr_index(sb, &block, &offset, &xattr_id);
        if (err < 0)
          goto failed_read;
      }
      break;
    }
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE: {
      // The extended kinds add the xattr index behind the basic record.
      squashfs_dev_inode *sqsh_ino = &id.dev;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      if (type == SQUASHFS_LBLKDEV_TYPE || type == SQUASHFS_LCHRDEV_TYPE) {
        err = read_xattr_index(sb, &block, &offset, &xattr_id);
        if (err < 0)
          goto failed_read;
        in->i_op = &squashfs_inode_ops;
      }
      in->i_mode |= type == SQUASHFS_CHRDEV_TYPE || type == SQUASHFS_LCHRDEV_TYPE ? S_IFCHR : S_IFBLK;
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      init_special_inode(in, in->i_mode, squashfs_decode_dev(sq_le32(sqsh_ino->rdev)));
      break;
    }
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_SOCKET_TYPE:
    case SQUASHFS_LFIFO_TYPE:
    case SQUASHFS_LSOCKET_TYPE: {
      squashfs_ipc_inode *sqsh_ino = &id.ipc;
      err = squashfs_read_metadata(sb, sqsh_ino, &block, &offset, sizeof(*sqsh_ino));
      if (err < 0)
        goto failed_read;
      if (type == SQUASHFS_LFIFO_TYPE || type == SQUASHFS_LSOCKET_TYPE) {
        err = read_xattr_index(sb, &block, &offset, &xattr_id);
        if (err < 0)
          goto failed_read;
        in->i_op = &squashfs_inode_ops;
      }
      in->i_mode |= type == SQUASHFS_FIFO_TYPE || type == SQUASHFS_LFIFO_TYPE ? S_IFIFO : S_IFSOCK;
      set_nlink(in, sq_le32(sqsh_ino->nlink));
      init_special_inode(in, in->i_mode, 0);
      break;
    }
    default:
      SQ_ERROR("Unknown inode type %d in squashfs_iget!\n", type);
      return -EINVAL;
  }

  // Extended attributes are read over but not offered.
  (void)xattr_id;
  sqi->xattr_count = 0;
  return 0;

failed_read:
  SQ_ERROR("Unable to read inode 0x%llx\n", static_cast<unsigned long long>(ino));
  return err;
}

}  // namespace zavik

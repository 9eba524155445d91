// Reading, writing and seeking open files: the system calls, their checks and
// the seek helpers file systems use.
#include <zavik/errno.h>
#include <zavik/fs.h>

#include "internal.h"

namespace zavik {

loff_t vfs_setpos(file *file, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
    return -EINVAL;
  if (offset > maxsize)
    return -EINVAL;
  if (offset != file->f_pos) {
    file->f_pos = offset;
    file->f_version = 0;
  }
  return offset;
}

loff_t generic_file_llseek_size(file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR:
      // Reading the position needs no update (and no lock in the caller).
      if (offset == 0)
        return file->f_pos;
      return vfs_setpos(file, file->f_pos + offset, maxsize);
    case SEEK_DATA:
      // Everything up to the end of file counts as data.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof))
        return -ENXIO;
      break;
    case SEEK_HOLE:
      // The only hole is the virtual one at the end of file.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof))
        return -ENXIO;
      offset = eof;
      break;
  }
  return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(file *file, loff_t offset, int whence) {
  inode *inode = file->f_inode;
  return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(file, offset, whence, size, size);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek(file *file, loff_t offset, int whence) {
  return no_seek_end_llseek_size(file, offset, whence, MAX_LFS_FILESIZE);
}

loff_t no_seek_end_llseek_size(file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(file, offset, whence, size, 0);
    default:
      return -EINVAL;
  }
}

loff_t noop_llseek(file *file, loff_t, int) { return file->f_pos; }
loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(file *file, loff_t offset, int whence) {
  inode *inode = file_inode(file);
  loff_t retval;
  inode_lock(inode);
  switch (whence) {
    case SEEK_END:
      offset += i_size_read(inode);
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = file->f_pos;
        goto out;
      }
      offset += file->f_pos;
      break;
    case SEEK_DATA:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      break;
    case SEEK_HOLE:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      offset = inode->i_size;
      break;
  }
  retval = -EINVAL;
  if (offset >= 0 || (file->f_mode & FMODE_UNSIGNED_OFFSET)) {
    if (offset != file->f_pos) {
      file->f_pos = offset;
      file->f_version = 0;
    }
    retval = offset;
  }
out:
  inode_unlock(inode);
  return retval;
}

loff_t vfs_llseek(file *file, loff_t offset, int whence) {
  if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
    return file->f_op->llseek(file, offset, whence);
  return no_llseek(file, offset, whence);
}

}  // namespace zavik

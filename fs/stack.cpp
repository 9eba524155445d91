// Copy helpers for stacked file systems, which mirror a lower inode's
// attributes into their own.
#include <zavik/fs.h>

namespace zavik {

void fsstack_copy_inode_size(inode *dst, inode *src) {
  i_size_write(dst, i_size_read(src));
  dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(inode *dest, const inode *src) {
  dest->i_mode = src->i_mode;
  dest->i_uid = src->i_uid;
  dest->i_gid = src->i_gid;
  dest->i_rdev = src->i_rdev;
  dest->i_atime = src->i_atime;
  dest->i_mtime = src->i_mtime;
  dest->i_ctime = src->i_ctime;
  dest->i_blkbits = src->i_blkbits;
  dest->i_flags = src->i_flags;
  set_nlink(dest, src->i_nlink);
}

}  // namespace zavik

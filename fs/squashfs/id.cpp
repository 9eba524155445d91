// User and group ids: a table of u32 ids in metadata blocks, reached
// through the uncompressed index of its block positions loaded at mount.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

int squashfs_get_id(super_block *sb, unsigned int index, unsigned int *id) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  // An index past the table would read beyond the loaded index array.
  if (index >= msblk->ids)
    return -EIO;
  int offset = static_cast<int>(squashfs_id_block_offset(index));
  u64 block = sq_le64(msblk->id_table[squashfs_id_block(index)]);
  u32 disk_id;
  const int err = squashfs_read_metadata(sb, &disk_id, &block, &offset, sizeof(u32));
  if (err < 0)
    return err;
  *id = sq_le32(disk_id);
  return 0;
}

u64 *squashfs_read_id_index_table(super_block *sb, u64 id_table_start, u64 next_table, unsigned short no_ids) {
  if (no_ids == 0)
    return ERR_PTR<u64>(-EINVAL);
  return squashfs_read_index_table(sb, id_table_start, next_table, squashfs_id_bytes(no_ids));
}

}  // namespace zavik

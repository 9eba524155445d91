// Fragments: the shared blocks that hold files' tails, found through the
// fragment table (16-byte entries in metadata blocks) and its index.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

int squashfs_frag_lookup(super_block *sb, unsigned int fragment, u64 *fragment_block) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  if (fragment >= msblk->fragments)
    return -EIO;
  int offset = static_cast<int>(squashfs_fragment_index_offset(fragment));
  u64 block = sq_le64(msblk->fragment_index[squashfs_fragment_index(fragment)]);
  squashfs_fragment_entry entry;
  const int size = squashfs_read_metadata(sb, &entry, &block, &offset, sizeof(entry));
  if (size < 0)
    return size;
  *fragment_block = sq_le64(entry.start_block);
  const u32 word = sq_le32(entry.size);
  if (squashfs_block_size_bad(word))
    return -EIO;
  return static_cast<int>(word);
}

u64 *squashfs_read_fragment_index_table(super_block *sb, u64 fragment_table_start, u64 next_table,
                                        unsigned int fragments) {
  return squashfs_read_index_table(sb, fragment_table_start, next_table, static_cast<u64>(fragments) * 16);
}

}  // namespace zavik

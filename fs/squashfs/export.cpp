// File handles: an inode number names its inode through the inode lookup
// table (u64 inode references indexed by number - 1), so handles survive
// the inode cache.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

namespace {

// The inode reference of inode number ino_num, or -ENOENT.
long long squashfs_inode_lookup(super_block *sb, int ino_num) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  // Numbers run 1 to the inode count; any other would index past the table.
  if (ino_num < 1 || static_cast<unsigned>(ino_num) > msblk->inodes)
    return -ENOENT;
  const int ino = ino_num - 1;
  int offset = static_cast<int>(squashfs_lookup_block_offset(static_cast<u32>(ino)));
  u64 start = sq_le64(msblk->inode_lookup_table[squashfs_lookup_block(static_cast<u32>(ino))]);
  u64 disk_ref;
  const int err = squashfs_read_metadata(sb, &disk_ref, &start, &offset, sizeof(disk_ref));
  if (err < 0)
    return -ENOENT;
  const long long ref = static_cast<long long>(sq_le64(disk_ref));
  if (ref < 0)
    return -ENOENT;
  return ref;
}

dentry *squashfs_export_iget(super_block *sb, unsigned int ino_num) {
  const long long ino = squashfs_inode_lookup(sb, static_cast<int>(ino_num));
  if (ino < 0)
    return ERR_PTR<dentry>(-ENOENT);
  return d_obtain_alias(squashfs_iget(sb, static_cast<u64>(ino), ino_num));
}

dentry *squashfs_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type) {
  if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
    return nullptr;
  return squashfs_export_iget(sb, fid->i32.ino);
}

dentry *squashfs_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type) {
  if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
    return nullptr;
  return squashfs_export_iget(sb, fid->i32.parent_ino);
}

dentry *squashfs_get_parent(dentry *child) {
  inode *in = child->d_inode;
  return squashfs_export_iget(in->i_sb, static_cast<unsigned>(squashfs_i(in)->parent));
}

}  // namespace

u64 *squashfs_read_inode_lookup_table(super_block *sb, u64 lookup_table_start, u64 next_table,
                                      unsigned int inodes) {
  if (inodes == 0)
    return ERR_PTR<u64>(-EINVAL);
  return squashfs_read_index_table(sb, lookup_table_start, next_table, static_cast<u64>(inodes) * 8);
}

const export_operations squashfs_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = squashfs_fh_to_dentry,
    .fh_to_parent = squashfs_fh_to_parent,
    .get_name = nullptr,
    .get_parent = squashfs_get_parent,
};

}  // namespace zavik

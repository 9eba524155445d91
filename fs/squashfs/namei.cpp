// Looking a name up in a directory: the directory index skips to the
// metadata block whose first name sorts at or before the name sought; the
// entries, sorted by name, are scanned from there until the name is found
// or an entry's first byte sorts after it.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "squashfs.h"

namespace zavik {

namespace {

int get_dir_index_using_name(super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                             int index_offset, int i_count, const char *name, int len) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int i, length = 0, err;
  unsigned int size;
  char *str;

  auto *index = static_cast<squashfs_dir_index *>(
      kmalloc(sizeof(squashfs_dir_index) + (SQUASHFS_NAME_LEN + 1) * 2, GFP_KERNEL));
  if (index == nullptr) {
    SQ_ERROR("Failed to allocate squashfs_dir_index\n");
    goto out;
  }
  {
    char *index_name = reinterpret_cast<char *>(index + 1);
    str = index_name + SQUASHFS_NAME_LEN + 1;
    strncpy(str, name, static_cast<size_t>(len));
    str[len] = '\0';

    for (i = 0; i < i_count; i++) {
      err = squashfs_read_metadata(sb, index, &index_start, &index_offset, sizeof(*index));
      if (err < 0)
        break;
      size = sq_le32(index->size) + 1;
      if (size > SQUASHFS_NAME_LEN)
        break;
      err = squashfs_read_metadata(sb, index_name, &index_start, &index_offset, static_cast<int>(size));
      if (err < 0)
        break;
      index_name[size] = '\0';
      if (strcmp(index_name, str) > 0)
        break;
      length = static_cast<int>(sq_le32(index->index));
      *next_block = sq_le32(index->start_block) + msblk->directory_table;
    }
    *next_offset = (length + *next_offset) % SQUASHFS_METADATA_SIZE;
    kfree(index);
  }

out:
  // Count the invented "." and "..".
  return length + 3;
}

dentry *squashfs_lookup(inode *dir, dentry *d, unsigned int) {
  const unsigned char *name = d->d_name.name;
  const int len = static_cast<int>(name_len(d->d_name));
  inode *in = nullptr;
  squashfs_sb_info *msblk = squashfs_sb(dir->i_sb);
  squashfs_dir_header dirh;
  squashfs_dir_entry *dire;
  u64 block = squashfs_i(dir)->start + msblk->directory_table;
  int offset = squashfs_i(dir)->offset;
  int err, length;
  unsigned int dir_count, size;

  dire = static_cast<squashfs_dir_entry *>(kmalloc(sizeof(*dire) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
  if (dire == nullptr) {
    SQ_ERROR("Failed to allocate squashfs_dir_entry\n");
    return ERR_PTR<dentry>(-ENOMEM);
  }
  char *ename = reinterpret_cast<char *>(dire + 1);

  if (len > SQUASHFS_NAME_LEN) {
    err = -ENAMETOOLONG;
    goto failed;
  }

  length = get_dir_index_using_name(dir->i_sb, &block, &offset, squashfs_i(dir)->dir_idx_start,
                                    squashfs_i(dir)->dir_idx_offset, squashfs_i(dir)->dir_idx_cnt,
                                    reinterpret_cast<const char *>(name), len);

  while (length < i_size_read(dir)) {
    // Read a directory header.
    err = squashfs_read_metadata(dir->i_sb, &dirh, &block, &offset, sizeof(dirh));
    if (err < 0)
      goto read_failure;
    length += sizeof(dirh);
    dir_count = sq_le32(dirh.count) + 1;
    if (dir_count > SQUASHFS_DIR_COUNT)
      goto data_error;

    while (dir_count--) {
      // Read a directory entry.
      err = squashfs_read_metadata(dir->i_sb, dire, &block, &offset, sizeof(*dire));
      if (err < 0)
        goto read_failure;
      size = sq_le16(dire->size) + 1u;
      if (size > SQUASHFS_NAME_LEN)
        goto data_error;
      err = squashfs_read_metadata(dir->i_sb, ename, &block, &offset, static_cast<int>(size));
      if (err < 0)
        goto read_failure;
      length += sizeof(*dire) + size;

      if (name[0] < static_cast<unsigned char>(ename[0]))
        goto exit_lookup;

      if (len == static_cast<int>(size) && !strncmp(reinterpret_cast<const char *>(name), ename, size)) {
        const u64 ino = (static_cast<u64>(sq_le32(dirh.start_block)) << 16) + sq_le16(dire->offset);
        const unsigned int ino_num =
            sq_le32(dirh.inode_number) +
            static_cast<unsigned>(static_cast<int>(static_cast<s16>(sq_le16(static_cast<u16>(dire->inode_number)))));
        in = squashfs_iget(dir->i_sb, ino, ino_num);
        goto exit_lookup;
      }
    }
  }

exit_lookup:
  kfree(dire);
  return d_splice_alias(in, d);

data_error:
  err = -EIO;

read_failure:
  SQ_ERROR("Unable to read directory block [%llx:%x]\n",
           static_cast<unsigned long long>(squashfs_i(dir)->start + msblk->directory_table),
           squashfs_i(dir)->offset);
failed:
  kfree(dire);
  return ERR_PTR<dentry>(err);
}

}  // namespace

const inode_operations squashfs_dir_inode_ops = {
    .lookup = squashfs_lookup,
};

}  // namespace zavik

// Listing directories: "." and ".." (positions 0 and 1), then the stored
// runs of entries from position 3, each entry addressed by the listing
// position just behind it. The directory index of a large directory lets
// a listing resume near its position without reading from the start.
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

namespace {

constexpr unsigned char squashfs_filetype_table[] = {DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK, 6, 2, 1, 12};

// Where the listing of f_pos (beyond the invented 3) is to be resumed: the
// last index record at or before it. Returns the listing length reached and
// moves *next_block and *next_offset there.
int get_dir_index_using_offset(super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                               int index_offset, int i_count, u64 f_pos) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int err, i, length = 0;
  squashfs_dir_index dir_index;

  if (f_pos == 0)
    goto finish;
  for (i = 0; i < i_count; i++) {
    err = squashfs_read_metadata(sb, &dir_index, &index_start, &index_offset, sizeof(dir_index));
    if (err < 0)
      break;
    const unsigned index = sq_le32(dir_index.index);
    const unsigned size = sq_le32(dir_index.size) + 1;
    // Guard against a damaged index.
    if (index > f_pos || size > SQUASHFS_NAME_LEN)
      break;
    err = squashfs_read_metadata(sb, nullptr, &index_start, &index_offset, static_cast<int>(size));
    if (err < 0)
      break;
    length = static_cast<int>(index);
    *next_block = sq_le32(dir_index.start_block) + msblk->directory_table;
  }
  *next_offset = (length + *next_offset) % SQUASHFS_METADATA_SIZE;

finish:
  // Count the invented "." and "..".
  return length + 3;
}

int squashfs_readdir(file *f, dir_context *ctx) {
  inode *in = file_inode(f);
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  u64 block = squashfs_i(in)->start + msblk->directory_table;
  int offset = squashfs_i(in)->offset, length, err = 0;
  unsigned int inode_number, dir_count, size, type;
  squashfs_dir_header dirh;
  squashfs_dir_entry *dire;

  dire = static_cast<squashfs_dir_entry *>(kmalloc(sizeof(*dire) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
  if (dire == nullptr) {
    SQ_ERROR("Failed to allocate squashfs_dir_entry\n");
    return -ENOMEM;
  }
  char *name = reinterpret_cast<char *>(dire + 1);

  // "." and ".." are not stored but take positions 0 to 2.
  while (ctx->pos < 3) {
    const char *dot;
    int i_ino, sz;
    if (ctx->pos == 0) {
      dot = ".";
      sz = 1;
      i_ino = static_cast<int>(in->i_ino);
    } else {
      dot = "..";
      sz = 2;
      i_ino = squashfs_i(in)->parent;
    }
    if (!dir_emit(ctx, dot, sz, static_cast<u64>(static_cast<unsigned>(i_ino)), DT_DIR))
      goto finish;
    ctx->pos += sz;
  }

  length = get_dir_index_using_offset(in->i_sb, &block, &offset, squashfs_i(in)->dir_idx_start,
                                      squashfs_i(in)->dir_idx_offset, squashfs_i(in)->dir_idx_cnt,
                                      static_cast<u64>(ctx->pos) - 3);

  while (length < i_size_read(in)) {
    // Read a directory header.
    err = squashfs_read_metadata(in->i_sb, &dirh, &block, &offset, sizeof(dirh));
    if (err < 0)
      goto failed_read;
    length += sizeof(dirh);
    dir_count = sq_le32(dirh.count) + 1;
    if (dir_count > SQUASHFS_DIR_COUNT) {
      err = -EIO;
      goto failed_read;
    }

    while (dir_count--) {
      // Read a directory entry.
      err = squashfs_read_metadata(in->i_sb, dire, &block, &offset, sizeof(*dire));
      if (err < 0)
        goto failed_read;
      size = sq_le16(dire->size) + 1u;
      // A name longer than the longest allowed is damage.
      if (size > SQUASHFS_NAME_LEN) {
        err = -EIO;
        goto failed_read;
      }
      err = squashfs_read_metadata(in->i_sb, name, &block, &offset, static_cast<int>(size));
      if (err < 0)
        goto failed_read;
      length += sizeof(*dire) + size;
      if (ctx->pos >= length)
        continue;

      name[size] = '\0';
      inode_number = sq_le32(dirh.inode_number) + static_cast<unsigned>(static_cast<int>(static_cast<s16>(sq_le16(static_cast<u16>(dire->inode_number)))));
      type = sq_le16(dire->type);
      if (type > SQUASHFS_MAX_DIR_TYPE) {
        err = -EIO;
        goto failed_read;
      }
      if (!dir_emit(ctx, name, static_cast<int>(size), inode_number, squashfs_filetype_table[type]))
        goto finish;
      ctx->pos = length;
    }
  }

finish:
  kfree(dire);
  return 0;

failed_read:
  SQ_ERROR("Unable to read directory block [%llx:%x]\n", static_cast<unsigned long long>(block), offset);
  kfree(dire);
  // A damaged listing fails the read rather than looking like its end.
  return err;
}

}  // namespace

const file_operations squashfs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = squashfs_readdir,
};

}  // namespace zavik

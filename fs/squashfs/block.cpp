// Reading one stored block (a metadata block with its length word, or a
// data block described by its size word) through the device's buffer cache,
// copied or decompressed into a page actor.
#include <zavik/blk_types.h>
#include <zavik/buffer_head.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "squashfs.h"

namespace zavik {

namespace {

// Reads the device block holding a metadata block's length word and
// returns the buffer in which its data starts, with *cur_index and *offset
// moved there; NULL on a read failure.
buffer_head *get_block_length(super_block *sb, u64 *cur_index, int *offset, int *length) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  buffer_head *bh = sb_bread(sb, *cur_index);
  if (!bh)
    return nullptr;
  if (msblk->devblksize - *offset == 1) {
    // The word straddles two device blocks.
    *length = static_cast<u8>(bh->b_data[*offset]);
    put_bh(bh);
    bh = sb_bread(sb, ++(*cur_index));
    if (!bh)
      return nullptr;
    *length |= static_cast<u8>(bh->b_data[0]) << 8;
    *offset = 1;
  } else {
    *length = static_cast<u8>(bh->b_data[*offset]) | static_cast<u8>(bh->b_data[*offset + 1]) << 8;
    *offset += 2;
    if (*offset == msblk->devblksize) {
      put_bh(bh);
      bh = sb_bread(sb, ++(*cur_index));
      if (!bh)
        return nullptr;
      *offset = 0;
    }
  }
  return bh;
}

}  // namespace

int squashfs_read_data(super_block *sb, u64 index, int length, u64 *next_index, squashfs_page_actor *output) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  const int log = msblk->devblksize_log2;
  int offset = static_cast<int>(index & static_cast<u64>(msblk->devblksize - 1));
  u64 cur_index = index >> log;
  int bytes, b = 0, k = 0;
  bool compressed;
  const int nr = ((output->length + msblk->devblksize - 1) >> log) + 1;
  auto **bh = static_cast<buffer_head **>(kcalloc(static_cast<size_t>(nr), sizeof(buffer_head *), GFP_KERNEL));
  if (!bh)
    return -ENOMEM;

  if (length) {
    // A data block: its size word says how long it is stored.
    bytes = -offset;
    compressed = squashfs_compressed_block(static_cast<u32>(length));
    length = static_cast<int>(squashfs_compressed_size_block(static_cast<u32>(length)));
    if (next_index)
      *next_index = index + static_cast<u64>(length);
    if (length < 0 || length > output->length ||
        static_cast<long long>(index + static_cast<u64>(length)) > msblk->bytes_used ||
        index + static_cast<u64>(length) < index)
      goto read_failure;
    for (b = 0; bytes < length; b++, cur_index++) {
      bh[b] = sb_getblk(sb, cur_index);
      if (!bh[b])
        goto block_release;
      bytes += msblk->devblksize;
    }
    ll_rw_block(REQ_OP_READ, 0, b, bh);
  } else {
    // A metadata block: its 16-bit length word leads it on the device.
    if (static_cast<long long>(index + 2) > msblk->bytes_used)
      goto read_failure;
    bh[0] = get_block_length(sb, &cur_index, &offset, &length);
    if (!bh[0])
      goto read_failure;
    b = 1;
    bytes = msblk->devblksize - offset;
    compressed = squashfs_compressed(static_cast<u32>(length));
    length = squashfs_compressed_size(static_cast<u32>(length));
    if (next_index)
      *next_index = index + static_cast<u64>(length) + 2;
    if (length > output->length || static_cast<long long>(index + static_cast<u64>(length)) > msblk->bytes_used)
      goto block_release;
    for (; bytes < length; b++) {
      bh[b] = sb_getblk(sb, ++cur_index);
      if (!bh[b])
        goto block_release;
      bytes += msblk->devblksize;
    }
    ll_rw_block(REQ_OP_READ, 0, b - 1, bh + 1);
  }

  for (int i = 0; i < b; i++) {
    wait_on_buffer(bh[i]);
    if (!buffer_uptodate(bh[i]))
      goto block_release;
  }

  if (compressed) {
    if (!msblk->stream)
      goto block_release;
    // The decompressor releases the buffers, whatever its result.
    length = squashfs_decompress(msblk, bh, b, offset, length, output);
    if (length < 0)
      goto read_failure;
  } else {
    // Stored as it is: copy it out a page at a time.
    int in, pg_offset = 0;
    auto *data = static_cast<u8 *>(squashfs_first_page(output));
    for (bytes = length; k < b; k++) {
      in = bytes < msblk->devblksize - offset ? bytes : msblk->devblksize - offset;
      bytes -= in;
      while (in) {
        if (pg_offset == SQUASHFS_PAGE_SIZE) {
          data = static_cast<u8 *>(squashfs_next_page(output));
          pg_offset = 0;
        }
        if (!data) {
          squashfs_finish_page(output);
          goto block_release;
        }
        const int avail = in < SQUASHFS_PAGE_SIZE - pg_offset ? in : SQUASHFS_PAGE_SIZE - pg_offset;
        memcpy(data + pg_offset, bh[k]->b_data + offset, static_cast<size_t>(avail));
        in -= avail;
        pg_offset += avail;
        offset += avail;
      }
      offset = 0;
      put_bh(bh[k]);
    }
    squashfs_finish_page(output);
  }
  kfree(bh);
  return length;

block_release:
  for (; k < b; k++)
    put_bh(bh[k]);
read_failure:
  SQ_ERROR("squashfs_read_data failed to read block 0x%llx\n", static_cast<unsigned long long>(index));
  kfree(bh);
  return -EIO;
}

}  // namespace zavik

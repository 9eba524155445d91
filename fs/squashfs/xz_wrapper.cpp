// The xz decompressor: each stored block is one independent xz stream,
// decoded by a preallocated decoder (its dictionary sized at mount) from
// the block's device buffers into the page actor's pages.
#include <zavik/buffer_head.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/xz.h>

#include "squashfs.h"

namespace zavik {

namespace {

// Decodes one stored block at a time, taking input from device buffers and writing to the page
// actor's pages through one xz_buf. The options step picks a dictionary size, init allocates a
// decoder for it, and each decode resets and reuses that decoder until free ends it. The decoder
// and its cursors belong to the stream, so two decodes must not use one stream at the same time.
struct squashfs_xz {
  xz_dec *state;
  xz_buf buf;
};

struct disk_comp_opts {
  u32 dictionary_size;
  u32 flags;
};

struct comp_opts {
  int dict_size;
};

void *squashfs_xz_comp_opts(squashfs_sb_info *msblk, void *buff, int len) {
  auto *opts = static_cast<comp_opts *>(kmalloc(sizeof(comp_opts), GFP_KERNEL));
  if (!opts)
    return ERR_PTR<void>(-ENOMEM);
  if (buff) {
    if (len < static_cast<int>(sizeof(disk_comp_opts))) {
      kfree(opts);
      return ERR_PTR<void>(-EIO);
    }
    const auto *comp = static_cast<const disk_comp_opts *>(buff);
    const u32 dict = sq_le32(comp->dictionary_size);
    // The dictionary must be 2^n or 2^n + 2^(n+1); 0 passes as it is.
    if (dict) {
      // n is the lowest set bit. 0x18000 has n = 15 and equals 2^15 + 2^16, so it passes; 0x14000
      // has n = 14 but 2^14 + 2^15 is 0xC000, so it fails. The n >= 31 test keeps the second shift
      // within 32 bits.
      const int n = __builtin_ctz(dict);
      if (dict != (1u << n) && (n >= 31 || dict != (1u << n) + (1u << (n + 1)))) {
        kfree(opts);
        return ERR_PTR<void>(-EIO);
      }
    }
    opts->dict_size = static_cast<int>(dict);
  } else {
    // Without stored options the dictionary spans a whole block, with a floor of 8192 for
    // 4096-byte blocks.
    opts->dict_size = static_cast<int>(msblk->block_size > 8192 ? msblk->block_size : 8192);
  }
  return opts;
}

void *squashfs_xz_init(squashfs_sb_info *, void *buff) {
  auto *opts = static_cast<comp_opts *>(buff);
  auto *stream = static_cast<squashfs_xz *>(kmalloc(sizeof(squashfs_xz), GFP_KERNEL));
  if (!stream)
    goto failed;
  stream->state = xz_dec_init(XZ_PREALLOC, static_cast<u32>(opts->dict_size));
  if (!stream->state)
    goto failed;
  return stream;

failed:
  SQ_ERROR("Failed to initialise xz decompressor\n");
  kfree(stream);
  return ERR_PTR<void>(-ENOMEM);
}

void squashfs_xz_free(void *strm) {
  auto *stream = static_cast<squashfs_xz *>(strm);
  if (stream) {
    xz_dec_end(stream->state);
    kfree(stream);
  }
}

int squashfs_xz_uncompress(squashfs_sb_info *msblk, void *strm, buffer_head **bh, int b, int offset, int length,
                           squashfs_page_actor *output) {
  enum xz_ret xz_err;
  int avail, total = 0, k = 0;
  auto *stream = static_cast<squashfs_xz *>(strm);

  xz_dec_reset(stream->state);
  stream->buf.in_pos = 0;
  stream->buf.in_size = 0;
  stream->buf.out_pos = 0;
  stream->buf.out_size = SQUASHFS_PAGE_SIZE;
  stream->buf.out = static_cast<u8 *>(squashfs_first_page(output));

  do {
    if (stream->buf.in_pos == stream->buf.in_size && k < b) {
      // Only the first buffer starts at offset. With 1024-byte buffers, offset 200 and length
      // 1500, the pieces are 824 and 676.
      avail = length < msblk->devblksize - offset ? length : msblk->devblksize - offset;
      length -= avail;
      stream->buf.in = reinterpret_cast<const u8 *>(bh[k]->b_data) + offset;
      stream->buf.in_size = static_cast<size_t>(avail);
      stream->buf.in_pos = 0;
      offset = 0;
    }

    if (stream->buf.out_pos == stream->buf.out_size) {
      stream->buf.out = static_cast<u8 *>(squashfs_next_page(output));
      // On null, out_pos stays at out_size, so the decoder sees no room and does not write.
      if (stream->buf.out != nullptr) {
        stream->buf.out_pos = 0;
        total += SQUASHFS_PAGE_SIZE;
      }
    }

    xz_err = static_cast<enum xz_ret>(xz_dec_run(stream->state, &stream->buf));

    // A buffer is released only once fully consumed, because buf.in points into it.
    if (stream->buf.in_pos == stream->buf.in_size && k < b)
      put_bh(bh[k++]);
  } while (xz_err == XZ_OK);

  squashfs_finish_page(output);

  // A stream that ends with buffers left over is an error too.
  if (xz_err != XZ_STREAM_END || k < b)
    goto out;

  // total counts the pages before the current one: two full pages and 100 bytes give 8192 + 100 =
  // 8292.
  return total + static_cast<int>(stream->buf.out_pos);

out:
  for (; k < b; k++)
    put_bh(bh[k]);
  return -EIO;
}

}  // namespace

const squashfs_decompressor squashfs_xz_comp_ops = {
    .init = squashfs_xz_init,
    .comp_opts = squashfs_xz_comp_opts,
    .free = squashfs_xz_free,
    .decompress = squashfs_xz_uncompress,
    .id = XZ_COMPRESSION,
    .name = "xz",
    .supported = 1,
};

}  // namespace zavik

// The table of compressors an image may name, and the decompressor stream
// of a mount: its options read at mount, one stream (this system has one
// processor), and the per-block entry point.
#include <zavik/buffer_head.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

namespace {

// Known compressors this system cannot read: named in the mount's refusal.
constexpr squashfs_decompressor squashfs_zlib_unsupported = {nullptr, nullptr, nullptr, nullptr,
                                                             ZLIB_COMPRESSION, "zlib", 0};
constexpr squashfs_decompressor squashfs_lz4_unsupported = {nullptr, nullptr, nullptr, nullptr,
                                                            LZ4_COMPRESSION, "lz4", 0};
constexpr squashfs_decompressor squashfs_lzo_unsupported = {nullptr, nullptr, nullptr, nullptr,
                                                            LZO_COMPRESSION, "lzo", 0};
constexpr squashfs_decompressor squashfs_lzma_unsupported = {nullptr, nullptr, nullptr, nullptr,
                                                             LZMA_COMPRESSION, "lzma", 0};
constexpr squashfs_decompressor squashfs_zstd_unsupported = {nullptr, nullptr, nullptr, nullptr,
                                                             ZSTD_COMPRESSION, "zstd", 0};
// Its id of 0 ends the search in squashfs_lookup_decompressor, so this entry must stay last in the
// table and no other entry may use id 0.
constexpr squashfs_decompressor squashfs_unknown_comp_ops = {nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0};

constexpr const squashfs_decompressor *decompressor[] = {
    &squashfs_zlib_unsupported, &squashfs_lz4_unsupported,  &squashfs_lzo_unsupported,
    &squashfs_xz_comp_ops,      &squashfs_lzma_unsupported, &squashfs_zstd_unsupported,
    &squashfs_unknown_comp_ops,
};

// The stream slots: one per processor, and there is one processor.
struct squashfs_stream {
  void *stream;
};

// Returns what the compressor's comp_opts callback makes of the stored options, null if it has no
// such callback, or an error pointer. A non-error result belongs to the caller.
void *get_comp_opts(super_block *sb, unsigned short flags) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  void *buffer = nullptr, *comp_opts;
  squashfs_page_actor *actor = nullptr;
  int length = 0;

  // Options stored after the superblock, in an uncompressed metadata
  // block: no decompressor exists yet to read a compressed one.
  if (flags & (1u << SQUASHFS_COMP_OPTS)) {
    buffer = kmalloc(SQUASHFS_COMP_OPTS_MAX, GFP_KERNEL);
    if (!buffer) {
      comp_opts = ERR_PTR<void>(-ENOMEM);
      goto out;
    }
    actor = squashfs_page_actor_init(&buffer, 1, 0);
    if (!actor) {
      comp_opts = ERR_PTR<void>(-ENOMEM);
      goto out;
    }
    // Length 0 selects the metadata path of squashfs_read_data, which takes the real length from
    // the word just behind the superblock. While msblk->stream is null, a block marked compressed
    // fails there with -EIO.
    length = squashfs_read_data(sb, sizeof(squashfs_super_block), 0, nullptr, actor);
    if (length < 0) {
      comp_opts = ERR_PTR<void>(length);
      goto out;
    }
  }

  // Without stored options the callback still runs, with a null buffer and length 0.
  if (msblk->decompressor->comp_opts)
    comp_opts = msblk->decompressor->comp_opts(msblk, buffer, length);
  else
    comp_opts = nullptr;

// The buffer is freed on every path, so the callback's result must not point into it.
out:
  kfree(actor);
  kfree(buffer);
  return comp_opts;
}

}  // namespace

// Never returns null: an id not in the table, or 0, stops at the closing entry and yields
// "unknown".
const squashfs_decompressor *squashfs_lookup_decompressor(int id) {
  int i;
  for (i = 0; decompressor[i]->id; i++)
    if (id == decompressor[i]->id)
      break;
  return decompressor[i];
}

int squashfs_max_decompressors() { return 1; }

// Takes over comp_opts only on success, when it is freed here after init has used it. On an error
// pointer the caller still owns it. The init callback is called unchecked, so entries with null
// callbacks must be refused earlier.
void *squashfs_decompressor_create(squashfs_sb_info *msblk, void *comp_opts) {
  auto *stream = static_cast<squashfs_stream *>(kmalloc(sizeof(squashfs_stream), GFP_KERNEL));
  if (!stream)
    return ERR_PTR<void>(-ENOMEM);
  stream->stream = msblk->decompressor->init(msblk, comp_opts);
  if (IS_ERR(stream->stream)) {
    // The error is held inside the wrapper, so it is copied out before the wrapper is freed.
    void *err = stream->stream;
    kfree(stream);
    return err;
  }
  kfree(comp_opts);
  return stream;
}

void *squashfs_decompressor_setup(super_block *sb, unsigned short flags) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  void *stream, *comp_opts = get_comp_opts(sb, flags);
  if (IS_ERR(comp_opts))
    return comp_opts;
  stream = squashfs_decompressor_create(msblk, comp_opts);
  // Creation failed, so the options were not consumed and are released here.
  if (IS_ERR(stream))
    kfree(comp_opts);
  return stream;
}

// Accepts a mount whose stream was never set. msblk->stream is not cleared, so it must not be used
// afterwards.
void squashfs_decompressor_destroy(squashfs_sb_info *msblk) {
  auto *stream = static_cast<squashfs_stream *>(msblk->stream);
  if (!stream)
    return;
  msblk->decompressor->free(stream->stream);
  kfree(stream);
}

// Needs msblk->stream to be set, which squashfs_read_data checks before calling. The result is the
// decompressed length or a negative error.
int squashfs_decompress(squashfs_sb_info *msblk, buffer_head **bh, int b, int offset, int length,
                        squashfs_page_actor *output) {
  auto *stream = static_cast<squashfs_stream *>(msblk->stream);
  const int res = msblk->decompressor->decompress(msblk, stream->stream, bh, b, offset, length, output);
  if (res < 0)
    SQ_ERROR("%s decompression failed, data probably corrupt\n", msblk->decompressor->name);
  return res;
}

}  // namespace zavik

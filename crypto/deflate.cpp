// Deflate on zlib: the compressor "deflate" (raw streams, 2 KiB window),
// and two synchronous compressors, "deflate-scomp" (raw) and
// "zlib-deflate-scomp" (zlib streams with header and checksum). Every zlib
// answer other than the expected one is -EINVAL; a failed call leaves the
// context usable, since each call starts with a reset.
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include <crypto/acompress.h>
#include <zavik/crypto.h>

#include <zlib.h>

#include "internal.h"

namespace zavik {

namespace {

// Wraps one pair of zlib streams, a compressing and a decompressing one, in a context that two
// kinds of registration share. The transform-based algorithm keeps the context in the transform's
// own memory, while the synchronous ones allocate it in their alloc_ctx callbacks; both end in the
// same compress and decompress helpers. The parameters given at set-up fix the level and stream
// format. Each call rewrites the state of its stream, so calls in the same direction on one
// context must not overlap.
inline constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
// The window is 1 << 11 = 2048 bytes. raw_params negates the value to ask zlib for raw streams.
inline constexpr int DEFLATE_DEF_WINBITS = 11;
// Level 8 costs 1 << (8 + 9) = 128 KiB, and a 15-bit window another 1 << (15 + 2) = 128 KiB.
// Together they make the 4 * 65536 of the deflate workspace; the 16 KiB on top leaves room for
// zlib's state.
inline constexpr int DEFLATE_DEF_MEMLEVEL = 8;

// zlib allocates through callbacks; each stream gets one zero-filled,
// virtually contiguous workspace sized for a 32 KiB window and memory level
// 8, and the callbacks hand out pieces of it in order.
inline constexpr unsigned long DEFLATE_WORKSPACE = 4 * 65536 + 16384;
// The 32 KiB window plus 16 KiB for the inflate state, 49152 bytes in all.
inline constexpr unsigned long INFLATE_WORKSPACE = 32768 + 16384;

// A bump allocator: used never exceeds size and stays a multiple of 16, and nothing is handed back
// piece by piece.
struct workspace {
  u8 *base;
  unsigned long size;
  unsigned long used;
};

voidpf ws_alloc(voidpf opaque, uInt items, uInt size) {
  auto *ws = static_cast<workspace *>(opaque);
  // Widening items before the multiplication avoids a 32-bit wrap where unsigned long is 64 bits.
  // The size is then rounded up to 16 to keep later pieces aligned: 5 items of 7 bytes want 35 and
  // take 48.
  unsigned long want = (static_cast<unsigned long>(items) * size + 15) & ~15ul;
  // Comparing with the space left, rather than adding to used, cannot overflow. A refusal makes
  // zlib's init fail, which the callers here report as -EINVAL; -ENOMEM means the workspace itself
  // could not be allocated.
  if (want > ws->size - ws->used)
    return Z_NULL;
  void *p = ws->base + ws->used;
  ws->used += want;
  return p;
}

void ws_free(voidpf, voidpf) {}  // the whole workspace goes at once

// Each stream's opaque pointer refers to the workspace in this same struct, so a context must stay
// at its address once initialised.
struct deflate_ctx {
  z_stream comp_stream;
  z_stream decomp_stream;
  workspace comp_ws;
  workspace decomp_ws;
};

// The sign of window_bits picks the format: negative for raw deflate, positive for a zlib wrapper.
// Compression and decompression get the same value, so a context reads the format it writes.
struct deflate_params {
  int level;
  int window_bits;
};
constexpr deflate_params raw_params = {DEFLATE_DEF_LEVEL, -DEFLATE_DEF_WINBITS};
constexpr deflate_params zlib_params = {3, MAX_WBITS};

int workspace_init(workspace *ws, unsigned long size) {
  ws->base = static_cast<u8 *>(vzalloc(size));
  if (!ws->base)
    return -ENOMEM;
  ws->size = size;
  ws->used = 0;
  return 0;
}

void workspace_free(workspace *ws) {
  vfree(ws->base);
  // With the pointer cleared, a repeated call is harmless, since vfree ignores null.
  ws->base = nullptr;
}

int deflate_comp_init(deflate_ctx *ctx, const deflate_params &p) {
  if (workspace_init(&ctx->comp_ws, DEFLATE_WORKSPACE))
    return -ENOMEM;
  z_stream *stream = &ctx->comp_stream;
  // The callbacks and opaque must be in place before deflateInit2, which already allocates through
  // them.
  stream->zalloc = ws_alloc;
  stream->zfree = ws_free;
  stream->opaque = &ctx->comp_ws;
  if (deflateInit2(stream, p.level, Z_DEFLATED, p.window_bits, DEFLATE_DEF_MEMLEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Everything zlib took came from the workspace, so freeing that undoes a half-finished init. A
    // failing init helper therefore leaves nothing for its caller to release.
    workspace_free(&ctx->comp_ws);
    return -EINVAL;
  }
  return 0;
}

int deflate_decomp_init(deflate_ctx *ctx, const deflate_params &p) {
  if (workspace_init(&ctx->decomp_ws, INFLATE_WORKSPACE))
    return -ENOMEM;
  z_stream *stream = &ctx->decomp_stream;
  stream->zalloc = ws_alloc;
  stream->zfree = ws_free;
  stream->opaque = &ctx->decomp_ws;
  if (inflateInit2(stream, p.window_bits) != Z_OK) {
    workspace_free(&ctx->decomp_ws);
    return -EINVAL;
  }
  return 0;
}

// Sets up both directions or neither: if the inflate half fails, the deflate half is torn down
// again and the error passed on.
int __deflate_init(deflate_ctx *ctx, const deflate_params &p) {
  int ret = deflate_comp_init(ctx, p);
  if (ret)
    return ret;
  ret = deflate_decomp_init(ctx, p);
  if (ret) {
    // deflateEnd reads state that lives in the workspace, so it must come before workspace_free.
    // __deflate_exit keeps the same order for both streams.
    deflateEnd(&ctx->comp_stream);
    workspace_free(&ctx->comp_ws);
  }
  return ret;
}

void __deflate_exit(deflate_ctx *ctx) {
  deflateEnd(&ctx->comp_stream);
  workspace_free(&ctx->comp_ws);
  inflateEnd(&ctx->decomp_stream);
  workspace_free(&ctx->decomp_ws);
}

// *dlen is the room in dst on entry and the bytes written on success; on failure it is left alone.
int __deflate_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, deflate_ctx *dctx) {
  z_stream *stream = &dctx->comp_stream;
  if (deflateReset(stream) != Z_OK)
    return -EINVAL;
  stream->next_in = const_cast<u8 *>(src);
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  // All input and all output space are given at once, so one Z_FINISH call has to complete the
  // stream. If dst is too small, zlib returns something other than Z_STREAM_END and the call
  // fails.
  if (deflate(stream, Z_FINISH) != Z_STREAM_END)
    return -EINVAL;
  *dlen = static_cast<unsigned int>(stream->total_out);
  return 0;
}

int __deflate_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, deflate_ctx *dctx) {
  z_stream *stream = &dctx->decomp_stream;
  if (inflateReset(stream) != Z_OK)
    return -EINVAL;
  stream->next_in = const_cast<u8 *>(src);
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  int ret = inflate(stream, Z_SYNC_FLUSH);
  // A raw stream may need one more input byte to see its end.
  if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
    // Reached when all input is consumed, output room remains and zlib has not yet reported the
    // end. The dummy byte gives it something to read; a truncated stream that still does not end
    // fails the check below. The pointer to this local is replaced before the next call inflates.
    u8 zerostuff = 0;
    stream->next_in = &zerostuff;
    stream->avail_in = 1;
    ret = inflate(stream, Z_FINISH);
  }
  if (ret != Z_STREAM_END)
    return -EINVAL;
  *dlen = static_cast<unsigned int>(stream->total_out);
  return 0;
}

// The compressor: one context per transform.
int deflate_init(crypto_tfm *tfm) { return __deflate_init(static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm)), raw_params); }
void deflate_exit(crypto_tfm *tfm) { __deflate_exit(static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm))); }

int deflate_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __deflate_compress(src, slen, dst, dlen, static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm)));
}
int deflate_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return __deflate_decompress(src, slen, dst, dlen, static_cast<deflate_ctx *>(crypto_tfm_ctx(tfm)));
}

// The synchronous compressors: one context per request.
void *gen_deflate_alloc_ctx(const deflate_params &p) {
  auto *ctx = static_cast<deflate_ctx *>(kzalloc(sizeof(deflate_ctx), GFP_KERNEL));
  if (!ctx)
    return ERR_PTR(-ENOMEM);
  int ret = __deflate_init(ctx, p);
  if (ret) {
    // __deflate_init has already released its streams and workspaces, so just the struct is left.
    // Errors go back as ERR_PTR values, never as null.
    kfree(ctx);
    return ERR_PTR(ret);
  }
  return ctx;
}
void *deflate_alloc_ctx(crypto_scomp *) { return gen_deflate_alloc_ctx(raw_params); }
void *zlib_deflate_alloc_ctx(crypto_scomp *) { return gen_deflate_alloc_ctx(zlib_params); }

void deflate_free_ctx(crypto_scomp *, void *ctx) {
  // The streams and workspaces are reached through ctx, so they go before the struct is cleared
  // and freed.
  __deflate_exit(static_cast<deflate_ctx *>(ctx));
  kzfree(ctx);
}

int deflate_scompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  return __deflate_compress(src, slen, dst, dlen, static_cast<deflate_ctx *>(ctx));
}
int deflate_sdecompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx) {
  return __deflate_decompress(src, slen, dst, dlen, static_cast<deflate_ctx *>(ctx));
}

// cra_ctxsize asks for a deflate_ctx with each transform; the init and exit hooks set up and
// release what it points to.
crypto_alg alg = {
    .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .cra_ctxsize = sizeof(deflate_ctx),
    .cra_name = "deflate",
    .cra_u = {.compress = {.coa_compress = deflate_compress, .coa_decompress = deflate_decompress}},
    .cra_init = deflate_init,
    .cra_exit = deflate_exit,
};

// The entries differ in names and in alloc_ctx, which selects the format; the other callbacks work
// on either kind of context. The count 2 is repeated in deflate_mod_init and must follow the
// array.
scomp_alg scomp[2] = {
    {
        .alloc_ctx = deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .base = {.cra_name = "deflate", .cra_driver_name = "deflate-scomp"},
    },
    {
        .alloc_ctx = zlib_deflate_alloc_ctx,
        .free_ctx = deflate_free_ctx,
        .compress = deflate_scompress,
        .decompress = deflate_sdecompress,
        .base = {.cra_name = "zlib-deflate", .cra_driver_name = "zlib-deflate-scomp"},
    },
};

}  // namespace

__init int deflate_mod_init() {
  int ret = crypto_register_alg(&alg);
  if (ret)
    return ret;
  ret = crypto_register_scomps(scomp, 2);
  if (ret) {
    // Takes back the first registration, so a failed start leaves neither kind registered.
    crypto_unregister_alg(&alg);
    return ret;
  }
  return 0;
}
// Ordered after the "501" start-up in proc.cpp. Without ZAVIK_TARGET the macro expands to nothing,
// and deflate_mod_init has to be called explicitly.
crypto_initcall(deflate_mod_init, "504");

}  // namespace zavik

// The xz stream decoder on the xz library's stream decoder. Preallocated
// mode hands the library one arena taken at creation: the library's
// allocation calls cut pieces from it in order, and each reset starts the
// arena afresh with a new stream, so no block ever allocates or frees.
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/xz.h>

#include <lzma.h>

namespace zavik {

namespace {

// Room beyond what the library counts for the dictionary and its coders:
// the stream and block decoders, the index hash and piece alignment.
inline constexpr size_t XZ_ARENA_SLACK = 32768;
inline constexpr size_t XZ_ARENA_ALIGN = 16;

}  // namespace

struct xz_dec {
  lzma_stream strm;
  lzma_allocator allocator;
  u8 *arena;
  size_t arena_size;
  size_t arena_used;
  u64 memlimit;    // what the library may count for one block's filters
  lzma_ret start;  // the result of starting the current stream
};

namespace {

void *arena_alloc(void *opaque, size_t nmemb, size_t size) {
  auto *s = static_cast<xz_dec *>(opaque);
  if (size && nmemb > ~size_t{0} / size)
    return nullptr;
  const size_t want = (nmemb * size + XZ_ARENA_ALIGN - 1) & ~(XZ_ARENA_ALIGN - 1);
  if (want > s->arena_size - s->arena_used)
    return nullptr;
  void *p = s->arena + s->arena_used;
  s->arena_used += want;
  return p;
}

// Pieces go back all at once when the next stream starts.
void arena_free(void *, void *) {}

int map_ret(lzma_ret r) {
  switch (r) {
    case LZMA_OK:
      return XZ_OK;
    case LZMA_STREAM_END:
      return XZ_STREAM_END;
    case LZMA_UNSUPPORTED_CHECK:
      return XZ_UNSUPPORTED_CHECK;
    case LZMA_MEM_ERROR:
      return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR:
      return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR:
      return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR:
      return XZ_OPTIONS_ERROR;
    case LZMA_BUF_ERROR:
      return XZ_BUF_ERROR;
    default:
      return XZ_DATA_ERROR;
  }
}

}  // namespace

xz_dec *xz_dec_init(int mode, u32 dict_max) {
  if (mode != XZ_PREALLOC)
    return nullptr;
  // What the library counts for an LZMA2 block with a dictionary of
  // dict_max bytes: a larger dictionary is refused as over the limit.
  lzma_options_lzma opt = {};
  opt.dict_size = dict_max < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict_max;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const u64 memlimit = lzma_raw_decoder_memusage(filters);
  if (memlimit == UINT64_MAX || memlimit > (64u << 20))
    return nullptr;
  auto *s = static_cast<xz_dec *>(kzalloc(sizeof(xz_dec), GFP_KERNEL));
  if (!s)
    return nullptr;
  s->memlimit = memlimit;
  // The dictionary is rounded up to 16 bytes and at least 4 KiB.
  s->arena_size = static_cast<size_t>(memlimit) + 4096 + XZ_ARENA_SLACK;
  s->arena = static_cast<u8 *>(vmalloc(s->arena_size));
  if (!s->arena) {
    kfree(s);
    return nullptr;
  }
  s->allocator = {arena_alloc, arena_free, s};
  s->start = LZMA_PROG_ERROR;  // not reset yet
  return s;
}

void xz_dec_reset(xz_dec *s) {
  s->arena_used = 0;
  s->strm = LZMA_STREAM_INIT;
  s->strm.allocator = &s->allocator;
  s->start = lzma_stream_decoder(&s->strm, s->memlimit, 0);
}

int xz_dec_run(xz_dec *s, xz_buf *b) {
  if (s->start != LZMA_OK)
    return map_ret(s->start == LZMA_PROG_ERROR ? LZMA_MEM_ERROR : s->start);
  // An exhausted side may have no buffer at all.
  s->strm.avail_in = b->in_size - b->in_pos;
  s->strm.next_in = s->strm.avail_in ? b->in + b->in_pos : nullptr;
  s->strm.avail_out = b->out_size - b->out_pos;
  s->strm.next_out = s->strm.avail_out ? b->out + b->out_pos : nullptr;
  const lzma_ret r = lzma_code(&s->strm, LZMA_RUN);
  b->in_pos = b->in_size - s->strm.avail_in;
  b->out_pos = b->out_size - s->strm.avail_out;
  return map_ret(r);
}

void xz_dec_end(xz_dec *s) {
  if (!s)
    return;
  vfree(s->arena);
  kfree(s);
}

}  // namespace zavik

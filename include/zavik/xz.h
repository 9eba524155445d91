// The xz stream decoder: one .xz stream at a time through a caller's buffer
// descriptor, in multi-call mode. In preallocated mode all memory (the
// dictionary up to the limit given at creation and the decoder's state) is
// taken once by xz_dec_init, so xz_dec_reset and xz_dec_run never allocate
// or sleep.
#pragma once

#include <zavik/types.h>

namespace zavik {

enum xz_mode : int {
  XZ_SINGLE = 0,    // not offered here
  XZ_PREALLOC = 1,  // memory taken at creation, dictionary up to dict_max
  XZ_DYNALLOC = 2,  // not offered here
};

enum xz_ret : int {
  XZ_OK = 0,            // progress made; more input or output space wanted
  XZ_STREAM_END = 1,    // the stream ended and its checks passed
  XZ_UNSUPPORTED_CHECK = 2,
  XZ_MEM_ERROR = 3,
  XZ_MEMLIMIT_ERROR = 4,  // the stream's dictionary is larger than dict_max
  XZ_FORMAT_ERROR = 5,    // not an xz stream
  XZ_OPTIONS_ERROR = 6,   // a filter or option this decoder does not have
  XZ_DATA_ERROR = 7,      // corrupt data or a failed integrity check
  XZ_BUF_ERROR = 8,       // no progress possible (input ended or output full)
};

// The caller's buffers: the decoder reads in[in_pos, in_size) and writes
// out[out_pos, out_size), advancing both positions.
struct xz_buf {
  const u8 *in;
  size_t in_pos;
  size_t in_size;
  u8 *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

// A decoder in the given mode with the dictionary limit, or NULL when the
// mode is not offered or memory is short. It must be reset before its first
// stream.
xz_dec *xz_dec_init(int mode, u32 dict_max);
// Forgets the current stream; the next run starts a new one.
void xz_dec_reset(xz_dec *s);
// One step over the buffers; XZ_OK while more is wanted.
int xz_dec_run(xz_dec *s, xz_buf *b);
// Frees the decoder (NULL is ignored).
void xz_dec_end(xz_dec *s);

}  // namespace zavik

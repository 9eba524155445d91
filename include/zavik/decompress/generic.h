// The common shape of the boot-time decompressors, and the choice of one by
// the magic bytes at the head of a buffer.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Supplies more input: places at most size bytes in buf and returns how many,
// or a value <= 0 at the end of input.
using decompress_fill_fn = long (*)(void *buf, unsigned long size);
// Takes count bytes of output; any result other than count is an error.
using decompress_flush_fn = long (*)(void *buf, unsigned long count);
// Reports a message; the decoder goes on to its own failure handling.
using decompress_error_fn = void (*)(const char *message);

// inbuf/len: the first input (or NULL to let the decoder allocate its own
// buffer, fed by fill); fill NULL means there is no more input than inbuf;
// flush NULL with outbuf given: outbuf must hold the whole result; outbuf NULL:
// the decoder allocates its window. *posp receives the input bytes consumed
// from the current input buffer. Returns 0 on success, -1 on failure.
using decompress_fn = int (*)(u8 *inbuf, long len, decompress_fill_fn fill,
                              decompress_flush_fn flush, u8 *outbuf, long *posp,
                              decompress_error_fn error);

// The decoder for the format whose magic starts inbuf, or NULL. *name (when
// given) receives the format's name, or NULL when the magic is unknown or len
// is below 2; a named format without decoder is not configured in this kernel.
[[nodiscard]] decompress_fn decompress_method(const u8 *inbuf, long len, const char **name);

}  // namespace zavik

// Decoder of the LZMA "alone" format: a 13-byte header (properties byte,
// little-endian 32-bit dictionary size and 64-bit uncompressed size, all ones
// when unknown) followed by one LZMA stream.
#pragma once

#include <zavik/decompress/generic.h>

namespace zavik {

// See decompress_fn. Messages passed to error: "Could not allocate input
// buffer", "bad header", "unexpected EOF", "LZMA data is corrupt".
[[nodiscard]] int unlzma(u8 *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                         u8 *outbuf, long *posp, decompress_error_fn error);

}  // namespace zavik

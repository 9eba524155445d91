// Decoder of the run-length format in which the boot loader stores the
// boards' wireless calibration data.
//
// The stream is a sequence of records led by a signed count byte c:
//   c == 0          end of the stream;
//   c in 1..127     one data byte follows, written c times;
//   c in -128..-1   -c literal bytes follow, copied as they are.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Decodes src[0..srclen) into dst[0..dstlen). Returns 0 once an end record is
// read; -EINVAL when an argument is NULL or 0, or when the input ends before an
// end record (also when a repeat record lacks its data byte). Never reads past
// srclen or writes past dstlen: output that does not fit is dropped. When given,
// *src_done receives the input bytes consumed and *dst_done the bytes written.
[[nodiscard]] int rle_decode(const void *src, size_t srclen, void *dst, size_t dstlen,
                             size_t *src_done, size_t *dst_done);

}  // namespace zavik

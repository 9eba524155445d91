// Run-length decoder for the boot loader's calibration-data format.
#include <zavik/errno.h>
#include <zavik/rle.h>

namespace zavik {

static int rle_run(const u8 *s, size_t srclen, u8 *d, size_t dstlen, size_t &in, size_t &out) {
  while (in < srclen) {
    const int count = static_cast<s8>(s[in++]);
    if (count == 0)
      return 0;
    if (count > 0) {
      if (in >= srclen)
        return -EINVAL;  // repeat record without its data byte
      const u8 b = s[in++];
      // The record is consumed whole even when the output cannot take it.
      for (int i = 0; i < count && out < dstlen; i++)
        d[out++] = b;
    } else {
      // Only the literal bytes actually copied are consumed.
      for (int i = 0; i < -count && in < srclen && out < dstlen; i++)
        d[out++] = s[in++];
    }
  }
  return -EINVAL;  // input ended before an end record
}

int rle_decode(const void *src, size_t srclen, void *dst, size_t dstlen, size_t *src_done,
               size_t *dst_done) {
  size_t in = 0, out = 0;
  int ret = -EINVAL;

  if (src && srclen && dst && dstlen)
    ret = rle_run(static_cast<const u8 *>(src), srclen, static_cast<u8 *>(dst), dstlen, in, out);
  if (src_done)
    *src_done = in;
  if (dst_done)
    *dst_done = out;
  return ret;
}

}  // namespace zavik

// Set bits of a byte range: bytes up to a word boundary, then whole words.
#include <zavik/bitmap.h>
#include <zavik/bug.h>
#include <zavik/kernel.h>

namespace zavik {

size_t memweight(const void *ptr, size_t bytes) {
  size_t ret = 0;
  auto *bitmap = static_cast<const unsigned char *>(ptr);

  for (; bytes > 0 && reinterpret_cast<uintptr_t>(bitmap) % sizeof(long); bytes--, bitmap++)
    ret += hweight8(*bitmap);

  size_t longs = bytes / sizeof(long);
  if (longs) {
    // __bitmap_weight counts bits in an int.
    BUG_ON(longs >= static_cast<size_t>(S32_MAX) / BITS_PER_LONG);
    ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap),
                           static_cast<unsigned>(longs * BITS_PER_LONG));
    bytes -= longs * sizeof(long);
    bitmap += longs * sizeof(long);
  }
  for (; bytes > 0; bytes--, bitmap++)
    ret += hweight8(*bitmap);
  return ret;
}

}  // namespace zavik

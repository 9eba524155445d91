// Choice of the boot-time decompressor by the two magic bytes at the head of
// a buffer. Only LZMA is built in; the other formats are recognised by name so
// that the caller can say they are not configured.
#include <zavik/decompress/generic.h>
#include <zavik/decompress/unlzma.h>
#include <zavik/init.h>

namespace zavik {

namespace {

struct compress_format_entry {
  u8 magic[2];
  const char *name;
  decompress_fn decompressor;
};
static_assert(sizeof(void *) != 4 || sizeof(compress_format_entry) == 12);

// The two LZMA magics are a properties byte (0x5D: lc 3, lp 0, pb 2; 0x6D:
// lc 1, lp 2, pb 2) followed by the low byte of the dictionary size.
const compress_format_entry compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", nullptr},
    {{0x1f, 0x9e}, "gzip", nullptr},
    {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0x6d, 0x00}, "lzma-fernlay", unlzma},
    {{0xfd, 0x37}, "xz", nullptr},
    {{0x89, 0x4c}, "lzo", nullptr},
    {{0x02, 0x21}, "lz4", nullptr},
    {{0, 0}, nullptr, nullptr},
};

}  // namespace

decompress_fn __init decompress_method(const u8 *inbuf, long len, const char **name) {
  const compress_format_entry *cf = compressed_formats;

  if (len < 2) {
    if (name)
      *name = nullptr;
    return nullptr;
  }
  for (; cf->name; cf++)
    if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1])
      break;
  if (name)
    *name = cf->name;
  return cf->decompressor;
}

}  // namespace zavik

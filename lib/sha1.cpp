// SHA-1 compression function with a 16-word rolling message schedule.
#include <zavik/bitops.h>
#include <zavik/cryptohash.h>

namespace zavik {

namespace {


// Starts a five-word digest and folds one 64-byte block into it per call, so sha_init comes before
// the first sha_transform and blocks follow in message order. Words are read byte by byte as
// big-endian, so data needs no alignment. Padding is left to the caller.
inline u32 load_be32(const char *p) {
  const auto *b = reinterpret_cast<const u8 *>(p);
  return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 |
         static_cast<u32>(b[2]) << 8 | b[3];
}

}  // namespace

void sha_init(u32 *buf) {
  buf[0] = 0x67452301;
  buf[1] = 0xefcdab89;
  buf[2] = 0x98badcfe;
  buf[3] = 0x10325476;
  buf[4] = 0xc3d2e1f0;
}

void sha_transform(u32 *digest, const char *data, u32 *array) {
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

  for (int t = 0; t < 80; t++) {
    u32 w;
    if (t < 16) {
      w = load_be32(data + 4 * t);
    } else {
      // These are the words of rounds t-3, t-8, t-14 and t-16. At t = 16 they sit in slots 13, 8,
      // 2 and 0, and slot 0 is then overwritten, its old word being no longer needed.
      w = rol32(array[(t + 13) & 15] ^ array[(t + 8) & 15] ^ array[(t + 2) & 15] ^ array[t & 15],
                1);
    }
    array[t & 15] = w;

    u32 f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const u32 tmp = rol32(a, 5) + f + e + k + w;
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = tmp;
  }

  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}

}  // namespace zavik

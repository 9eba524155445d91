// Table-driven CRC-32 and CRC-32C, and the zero-byte shift used to combine
// the CRCs of adjacent blocks.
#include <zavik/crc32.h>

namespace zavik {

namespace {

constexpr u32 CRC32_POLY_LE = 0xEDB88320;
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;

struct crc_table {
  u32 entry[256];
};

// Entry i is the register after processing byte i from a zero register.
constexpr crc_table make_table_le(u32 poly) {
  crc_table t{};
  for (u32 i = 0; i < 256; i++) {
    u32 r = i;
    for (int bit = 0; bit < 8; bit++)
      r = (r >> 1) ^ ((r & 1) ? poly : 0);
    t.entry[i] = r;
  }
  return t;
}

constexpr crc_table make_table_be(u32 poly) {
  crc_table t{};
  for (u32 i = 0; i < 256; i++) {
    u32 r = i << 24;
    for (int bit = 0; bit < 8; bit++)
      r = (r << 1) ^ ((r & 0x80000000u) ? poly : 0);
    t.entry[i] = r;
  }
  return t;
}

constexpr crc_table crc32table_le = make_table_le(CRC32_POLY_LE);
constexpr crc_table crc32table_be = make_table_be(CRC32_POLY_BE);
constexpr crc_table crc32ctable_le = make_table_le(CRC32C_POLY_LE);

static_assert(crc32table_le.entry[128] == CRC32_POLY_LE);
static_assert(crc32table_be.entry[1] == CRC32_POLY_BE);

u32 crc_le(u32 crc, const void *p, size_t len, const crc_table &t) {
  const auto *b = static_cast<const u8 *>(p);
  while (len--)
    crc = (crc >> 8) ^ t.entry[(crc ^ *b++) & 0xff];
  return crc;
}

// x * y modulo the polynomial m in GF(2), in the reflected representation
// (bit 31 is the coefficient of x^0).
u32 gf2_multiply(u32 x, u32 y, u32 m) {
  u32 product = (x & 1) ? y : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ ((product & 1) ? m : 0);
    x >>= 1;
    if (x & 1)
      product ^= y;
  }
  return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly) {
  // Bytes beyond a multiple of 4: one bit at a time.
  for (size_t i = (len & 3) * 8; i; i--)
    crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);

  // Each further 32-bit step multiplies by x^32, whose reflected residue is the
  // polynomial itself; square it for each bit of the step count.
  size_t steps = len >> 2;
  u32 power = poly;
  for (; steps; steps >>= 1) {
    if (steps & 1)
      crc = gf2_multiply(crc, power, poly);
    power = gf2_multiply(power, power, poly);
  }
  return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const void *p, size_t len) { return crc_le(crc, p, len, crc32table_le); }

u32 __crc32c_le(u32 crc, const void *p, size_t len) {
  return crc_le(crc, p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *p, size_t len) {
  const auto *b = static_cast<const u8 *>(p);
  while (len--)
    crc = (crc << 8) ^ crc32table_be.entry[(crc >> 24) ^ *b++];
  return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) {
  return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

}  // namespace zavik

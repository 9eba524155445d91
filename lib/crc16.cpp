// Table-driven CRC-16 (reflected polynomial 0xA001).
#include <zavik/crc16.h>

namespace zavik {

namespace {

// Computes a CRC a byte at a time from a table built at compile time; passing a result back in as
// crc continues it over the next buffer.
struct crc16_table_t {
  u16 entry[256];
};

constexpr crc16_table_t make_crc16_table() {
  crc16_table_t t{};
  for (u32 i = 0; i < 256; i++) {
    u32 r = i;
    for (int bit = 0; bit < 8; bit++)
      r = (r >> 1) ^ ((r & 1) ? 0xA001 : 0);
    t.entry[i] = static_cast<u16>(r);
  }
  return t;
}

constexpr crc16_table_t crc16_table = make_crc16_table();
// 128 shifts down to 1 in seven steps, and the eighth leaves the polynomial.
static_assert(crc16_table.entry[128] == 0xA001);

}  // namespace

u16 crc16(u16 crc, const void *p, size_t len) {
  const auto *b = static_cast<const u8 *>(p);
  while (len--)
    crc = static_cast<u16>((crc >> 8) ^ crc16_table.entry[(crc ^ *b++) & 0xff]);
  return crc;
}

}  // namespace zavik

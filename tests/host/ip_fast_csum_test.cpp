// The IPv4 header checksum against a plain 16-bit reference.
#include <zavik/ip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace zavik;

namespace {

// RFC 1071: big-endian 16-bit words, end-around carry.
u16 reference(const u8 *p, size_t len) {
  u64 acc = 0;
  for (size_t k = 0; k < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | p[k + 1]);
  while (acc >> 16)
    acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u16>(acc);
}

// The header checksum at every alignment and header length: stored in
// place it makes the header sum to 0xFFFF, and an intact header checks to
// 0. Headers of 0xFF bytes carry out of every word.
TEST(IpFastCsum, StoredChecksumVerifiesAtEveryAlignment) {
  std::mt19937 rng(3);
  alignas(8) u8 buf[64 + 4];
  for (int fill : {-1, 0xff, 0x00}) {
    for (unsigned int ihl = 5; ihl <= 15; ihl++) {
      for (int off = 0; off < 4; off++) {
        u8 *h = buf + off;
        for (unsigned int i = 0; i < ihl * 4; i++)
          h[i] = static_cast<u8>(fill < 0 ? rng() : fill);
        h[10] = h[11] = 0;
        const u16 c = ip_fast_csum(h, ihl);
        std::memcpy(h + 10, &c, 2);
        EXPECT_EQ(reference(h, ihl * 4), 0xffff) << "ihl " << ihl << " offset " << off << " fill " << fill;
        EXPECT_EQ(ip_fast_csum(h, ihl), 0) << "ihl " << ihl << " offset " << off << " fill " << fill;
        h[off & 1 ? 3 : 16] ^= 0x40;
        EXPECT_NE(ip_fast_csum(h, ihl), 0) << "ihl " << ihl << " offset " << off << " fill " << fill;
      }
    }
  }
}

}  // namespace

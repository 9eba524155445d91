// CRC-16, CRC-32 (both bit orders) and CRC-32C: published check values, the
// host's zlib as a peer for CRC-32, and bit-serial references on random data.
#include <zavik/crc16.h>
#include <zavik/crc32.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <random>
#include <vector>

using namespace zavik;

namespace {

// Checks the table-driven CRC routines against fixed values, a peer library and slow loops that
// handle one bit at a time. The 32-bit routines take and return the raw register, so a test that
// wants the usual CRC starts from 0xffffffff and inverts the result itself, while crc16 starts
// from 0 with no inversion. Random data comes from generators with fixed seeds, which makes
// failures repeatable. The array carries a terminating NUL, so callers pass the length 9
// explicitly.
const char kCheck[] = "123456789";

// Taking the generator by reference advances it, so consecutive calls give different data.
std::vector<u8> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<u8> v(n);
  for (auto &b : v)
    b = static_cast<u8>(rng());
  return v;
}

// Bit-serial definitions, independent of the tables.
u32 bitwise_le(u32 crc, const u8 *p, size_t n, u32 poly) {
  while (n--) {
    // In the reflected order a byte enters at the low end and bits leave to the right; each 1 that
    // falls out folds the polynomial in. A 16-bit polynomial works too, as a register starting
    // below 0x10000 stays there.
    crc ^= *p++;
    for (int i = 0; i < 8; i++)
      crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  }
  return crc;
}

u32 bitwise_be(u32 crc, const u8 *p, size_t n) {
  while (n--) {
    // The mirror image: the byte enters at the top and bit 31 decides whether the polynomial is
    // folded in.
    crc ^= static_cast<u32>(*p++) << 24;
    for (int i = 0; i < 8; i++)
      crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0);
  }
  return crc;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(~crc32_le(0xffffffff, kCheck, 9), 0xCBF43926u);
  EXPECT_EQ(~__crc32c_le(0xffffffff, kCheck, 9), 0xE3069283u);
  EXPECT_EQ(~crc32_be(0xffffffff, kCheck, 9), 0xFC891918u);
  EXPECT_EQ(crc16(0, kCheck, 9), 0xBB3D);
  // Length 0 returns the register unchanged.
  EXPECT_EQ(crc32_le(0x12345678, kCheck, 0), 0x12345678u);
  EXPECT_EQ(crc32_be(0x12345678, kCheck, 0), 0x12345678u);
  EXPECT_EQ(__crc32c_le(0x12345678, kCheck, 0), 0x12345678u);
  EXPECT_EQ(crc16(0x1234, kCheck, 0), 0x1234);
}

TEST(Crc, Crc32cIscsiVectors) {
  u8 buf[32];
  // Captures the buffer by reference, so each call hashes what it holds at that moment.
  auto crc = [&] { return ~__crc32c_le(0xffffffff, buf, sizeof buf); };
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(crc(), 0x8A9136AAu);
  memset(buf, 0xff, sizeof buf);
  EXPECT_EQ(crc(), 0x62A8AB43u);
  for (int i = 0; i < 32; i++)
    buf[i] = static_cast<u8>(i);
  EXPECT_EQ(crc(), 0x46DD794Eu);
  for (int i = 0; i < 32; i++)
    buf[i] = static_cast<u8>(31 - i);
  EXPECT_EQ(crc(), 0x113FDB5Cu);
}

TEST(Crc, AgreesWithZlib) {
  // zlib is the host's own library; its CRC-32 applies both inversions.
  void *z = dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(z, nullptr) << dlerror();
  using crc_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
  using combine_fn = unsigned long (*)(unsigned long, unsigned long, long);
  auto zcrc = reinterpret_cast<crc_fn>(dlsym(z, "crc32"));
  auto zcombine = reinterpret_cast<combine_fn>(dlsym(z, "crc32_combine"));
  ASSERT_NE(zcrc, nullptr);
  ASSERT_NE(zcombine, nullptr);

  std::mt19937 rng(1);
  for (size_t n : {1u, 3u, 64u, 255u, 4096u, 70001u}) {
    auto a = random_bytes(rng, n);
    // The second piece gets another length than the first: n = 1 gives 5 bytes, n = 70001 gives
    // 23338.
    auto b = random_bytes(rng, n / 3 + 5);
    const u32 ours_a = ~crc32_le(0xffffffff, a.data(), a.size());
    EXPECT_EQ(ours_a, zcrc(0, a.data(), static_cast<unsigned>(a.size()))) << n;

    // Combining through the shift matches zlib's combination of the two CRCs.
    const u32 ours_b = ~crc32_le(0xffffffff, b.data(), b.size());
    // CRCs are linear. Inverting ours_a recovers the register after a, the shift carries it over
    // as many zero bytes as b has, and XOR with the CRC of b from register 0 gives the register
    // after a followed by b.
    const u32 raw = crc32_le_shift(~ours_a, b.size()) ^ crc32_le(0, b.data(), b.size());
    EXPECT_EQ(~raw, zcombine(ours_a, ours_b, static_cast<long>(b.size()))) << n;
  }
  dlclose(z);
}

TEST(Crc, TablesMatchBitwiseDefinition) {
  std::mt19937 rng(2);
  for (size_t n : {0u, 1u, 7u, 100u, 1500u}) {
    auto v = random_bytes(rng, n);
    // A random start register also covers states that the usual 0 or 0xffffffff would miss.
    const u32 seed = rng();
    EXPECT_EQ(crc32_le(seed, v.data(), n), bitwise_le(seed, v.data(), n, 0xEDB88320));
    EXPECT_EQ(__crc32c_le(seed, v.data(), n), bitwise_le(seed, v.data(), n, 0x82F63B78));
    EXPECT_EQ(crc32_be(seed, v.data(), n), bitwise_be(seed, v.data(), n));
    EXPECT_EQ(crc16(static_cast<u16>(seed), v.data(), n),
              bitwise_le(seed & 0xffff, v.data(), n, 0xA001));
  }
}

TEST(Crc, ShiftEqualsFeedingZeros) {
  std::mt19937 rng(3);
  // Length 0 must be the identity, and 65537 sets bits 0 and 16 of the length.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 31u, 32u, 1000u, 65537u}) {
    const std::vector<u8> zeros(n, 0);
    const u32 r = rng();
    EXPECT_EQ(crc32_le_shift(r, n), crc32_le(r, zeros.data(), n)) << n;
    EXPECT_EQ(__crc32c_le_shift(r, n), __crc32c_le(r, zeros.data(), n)) << n;
  }
}

TEST(Crc, Crc32cCombine) {
  std::mt19937 rng(4);
  auto a = random_bytes(rng, 777);
  auto b = random_bytes(rng, 1234);
  std::vector<u8> ab(a);
  ab.insert(ab.end(), b.begin(), b.end());
  const u32 whole = __crc32c_le(0xffffffff, ab.data(), ab.size());
  const u32 ra = __crc32c_le(0xffffffff, a.data(), a.size());
  // Both sides are raw registers, so no inversion has to be undone here. The second CRC must start
  // from 0, because the initial 0xffffffff is already contained in ra.
  EXPECT_EQ(__crc32c_le_shift(ra, b.size()) ^ __crc32c_le(0, b.data(), b.size()), whole);
}

}  // namespace

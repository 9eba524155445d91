// The Internet checksum's partial sums: the defined values, agreement with
// a plain 16-bit reference at every alignment, and the copy forms with the
// fault contract on the host's simulated user memory.
#include <zavik/checksum.h>
#include <zavik/errno.h>

#include <host/uaccess.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace zavik;

namespace {

// One step is not enough, because adding the halves can carry again: 0xffffffff becomes 0x1fffe,
// and the second step makes it 0xffff.
u16 fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

// RFC 1071: big-endian 16-bit words from the first byte, end-around carry.
u16 reference(const u8 *p, size_t len, u32 sum = 0) {
  // The wide accumulator keeps the carries until the end, so they can be folded back in one loop
  // afterwards.
  u64 acc = sum;
  // Pairs are counted from the first byte, not from the address. An odd last byte becomes the high
  // half of a word with a zero low byte.
  for (size_t k = 0; k < len; k += 2)
    acc += static_cast<u32>(p[k] << 8 | (k + 1 < len ? p[k + 1] : 0));
  while (acc >> 16)
    acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u16>(acc);
}

TEST(CsumPartial, DefinedValues) {
  alignas(8) u8 buf[64];
  const u8 three[] = {0x01, 0x02, 0x03};
  for (int off = 0; off < 4; off++) {
    memcpy(buf + off, three, 3);
    // The odd tail is padded on the right, 0x0102 and 0x0300, and the value must be the same at
    // each of the four offsets.
    EXPECT_EQ(csum_partial(buf + off, 3, 0), 0x01020300u) << off;
  }
  EXPECT_EQ(fold(0x01020300), 0x0402);

  // Aligned data sums as big-endian words, plus the caller's sum.
  const u8 eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(buf, eight, 8);
  // 0x01020304 + 0x05060708 = 0x06080a0c; the third argument is then added.
  EXPECT_EQ(csum_partial(buf, 8, 0), 0x06080a0cu);
  EXPECT_EQ(csum_partial(buf, 8, 0x10), 0x06080a1cu);
  // End-around carry.
  memset(buf, 0xff, 8);
  // 0xffffffff + 1 wraps to 0 and the carry comes back as 1. In the next line two words of all
  // ones add up to all ones again.
  EXPECT_EQ(csum_partial(buf, 4, 1), 1u);
  EXPECT_EQ(csum_partial(buf, 8, 0), 0xffffffffu);
  // Nothing to add.
  EXPECT_EQ(csum_partial(buf, 0, 0x1234), 0x1234u);
  // A negative length counts as empty and returns the caller's sum.
  EXPECT_EQ(csum_partial(buf, -5, 0x1234), 0x1234u);
}

TEST(CsumPartial, AgreesWithReferenceAtEveryAlignment) {
  // The fixed seed gives the same data on each run, so a failing length and offset can be
  // reproduced.
  std::mt19937 rng(1);
  alignas(64) u8 buf[1024 + 16];
  for (auto &b : buf)
    b = static_cast<u8>(rng());
  for (int len = 0; len <= 300; len++) {
    for (int off = 0; off < 8; off++) {
      const u32 seed = rng() & 0xffff;
      // Only folded values are compared, since different 32-bit partial sums can stand for the
      // same 16-bit sum.
      ASSERT_EQ(fold(csum_partial(buf + off, len, seed)), reference(buf + off, len, seed))
          << "len " << len << " offset " << off;
    }
  }
  for (int len : {511, 512, 513, 1024}) {
    EXPECT_EQ(fold(csum_partial(buf + 1, len, 0)), reference(buf + 1, len)) << len;
    EXPECT_EQ(fold(csum_partial(buf + 4, len, 0)), reference(buf + 4, len)) << len;
  }
}

TEST(CsumPartial, EvenAndOddAddressFoldAlike) {
  alignas(8) u8 buf[80];
  for (int i = 0; i < 80; i++)
    buf[i] = static_cast<u8>(0x11 * i + 7);
  alignas(8) u8 odd[81];
  // One past an 8-aligned start puts the same bytes at an odd address.
  memcpy(odd + 1, buf, 80);
  for (int len : {8, 9, 33, 57, 79}) {
    const u32 even_sum = csum_partial(buf, len, 0);
    const u32 odd_sum = csum_partial(odd + 1, len, 0);
    EXPECT_EQ(fold(even_sum), fold(odd_sum)) << len;
  }
}

TEST(CsumCopy, CopiesAndSums) {
  std::mt19937 rng(2);
  std::vector<u8> src(600), dst(600 + 8);
  for (auto &b : src)
    b = static_cast<u8>(rng());
  for (int len : {0, 1, 3, 4, 7, 31, 32, 33, 100, 599}) {
    for (int doff : {0, 1, 3}) {
      // The pattern makes a write past the copied length visible in the byte that follows it.
      std::fill(dst.begin(), dst.end(), 0xAA);
      const u32 s = csum_partial_copy_nocheck(src.data(), dst.data() + doff, len, 5);
      EXPECT_EQ(0, memcmp(dst.data() + doff, src.data(), static_cast<size_t>(len)));
      EXPECT_EQ(dst[static_cast<size_t>(doff + len)], 0xAA);
      EXPECT_EQ(fold(s), reference(src.data(), static_cast<size_t>(len), 5));

      int err = 0;
      std::fill(dst.begin(), dst.end(), 0xAA);
      const u32 u = __csum_partial_copy_from_user(src.data(), dst.data() + doff, len, 5, &err);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(fold(u), fold(s));
      EXPECT_EQ(0, memcmp(dst.data() + doff, src.data(), static_cast<size_t>(len)));
    }
  }
}

// The fault address is shared by the whole program. TearDown clears it even if an assertion ends
// the test early.
class CsumUserFault : public testing::Test {
 protected:
  void TearDown() override { host::user_fault_from(nullptr); }
};

TEST_F(CsumUserFault, SourceFaultCopiesReadablePartAndZeroes) {
  u8 user[64];
  for (int i = 0; i < 64; i++)
    user[i] = static_cast<u8>(i + 1);
  host::user_fault_from(user + 10);  // unreadable after 10 bytes

  u8 dst[40];
  memset(dst, 0xAA, sizeof dst);
  int err = 0;
  const u32 s = __csum_partial_copy_from_user(user, dst, 40, 0, &err);
  EXPECT_EQ(err, -EFAULT);
  EXPECT_EQ(0, memcmp(dst, user, 10));
  // The unreadable rest must be zeroed, so that no old destination bytes remain; the 0xAA fill
  // makes them recognisable.
  for (int i = 10; i < 40; i++)
    EXPECT_EQ(dst[i], 0) << i;
  // The sum covers just the ten bytes that could be read; the zeros add nothing to it.
  EXPECT_EQ(fold(s), reference(user, 10));
}

TEST_F(CsumUserFault, DestinationFaultInvalidatesSum) {
  u8 src[40], user[64];
  memset(src, 0x5A, sizeof src);
  host::user_fault_from(user + 10);
  int err = 0;
  // On a destination fault the sum is all ones, which can also be a real sum, so callers have to
  // look at err.
  EXPECT_EQ(__csum_partial_copy_to_user(src, user, 40, 0, &err), 0xffffffffu);
  EXPECT_EQ(err, -EFAULT);

  // Within the readable part all is well, and err is left alone.
  err = 1;
  const u32 s = __csum_partial_copy_to_user(src, user, 10, 0, &err);
  // Because success does not write err, the caller must set it before the call.
  EXPECT_EQ(err, 1);
  EXPECT_EQ(fold(s), reference(src, 10));
}

}  // namespace

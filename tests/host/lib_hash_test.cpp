// SHA-1, SipHash-2-4, HalfSipHash-1-3 and ChaCha20 against the published
// test vectors of their standards and papers.
#include <zavik/chacha20.h>
#include <zavik/cryptohash.h>
#include <zavik/siphash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zavik;

namespace {

// Full SHA-1 over a message: the caller's padding and length encoding.
std::vector<u32> sha1(const std::string &msg, size_t misalign = 0) {
  // Pads a copy: one 0x80 byte, zeros up to 56 modulo 64, then the length in bits as eight
  // big-endian bytes. For "abc" that is 3 + 1 + 52 + 8 = 64 bytes, one block.
  std::string m = msg;
  const u64 bits = static_cast<u64>(msg.size()) * 8;
  m += '\x80';
  while (m.size() % 64 != 56)
    m += '\0';
  for (int i = 7; i >= 0; i--)
    m += static_cast<char>(bits >> (8 * i));
  // The extra bytes in front push the message off its natural alignment without changing the data
  // that is hashed.
  std::vector<char> buf(m.size() + misalign);
  memcpy(buf.data() + misalign, m.data(), m.size());

  // The workspace is plain scratch and needs no initial value; the digest carries the state from
  // block to block.
  u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
  sha_init(digest);
  for (size_t off = 0; off < m.size(); off += SHA_MESSAGE_BYTES)
    sha_transform(digest, buf.data() + misalign + off, ws);
  return std::vector<u32>(digest, digest + SHA_DIGEST_WORDS);
}

TEST(Sha1, Fips180Vectors) {
  using V = std::vector<u32>;
  EXPECT_EQ(sha1(""), (V{0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}));
  EXPECT_EQ(sha1("abc"), (V{0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}));
  EXPECT_EQ(sha1("abc", 3), sha1("abc"));  // any block alignment
  // These 56 characters leave no room for 0x80 and the length in the first block, so the padding
  // spills into a second.
  EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            (V{0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}));
  // The message fills 15625 blocks exactly, so the padding forms a block of its own.
  EXPECT_EQ(sha1(std::string(1000000, 'a')),
            (V{0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f}));
}

TEST(Sha1, InitAndWorkspace) {
  u32 d[5];
  sha_init(d);
  EXPECT_EQ(d[0], 0x67452301u);
  EXPECT_EQ(d[4], 0xc3d2e1f0u);
  // The workspace is left holding message-derived words, not zeros.
  u32 ws[SHA_WORKSPACE_WORDS] = {};
  char block[64];
  memset(block, 0x5a, sizeof block);
  sha_transform(d, block, ws);
  bool any = false;
  for (u32 w : ws)
    any |= w != 0;
  EXPECT_TRUE(any);
}

// In little-endian order these two words are the key bytes 00 to 0f.
const siphash_key_t kSipKey = {{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL}};

// The reference vectors for messages 00, 00 01, 00 01 02, ...
const u64 kSipVectors[] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL,
};

TEST(SipHash, ReferenceVectorsBothForms) {
  alignas(8) u8 aligned[64 + 1];
  // Starts one byte into the same buffer, so the ranges overlap and the copy below must be
  // memmove. The copy also damages the pattern, which is why it is rebuilt for each length.
  u8 *unaligned = aligned + 1;
  for (size_t len = 0; len < std::size(kSipVectors); len++) {
    for (size_t i = 0; i < len; i++)
      aligned[i] = static_cast<u8>(i);
    EXPECT_EQ(__siphash_aligned(aligned, len, &kSipKey), kSipVectors[len]) << len;
    memmove(unaligned, aligned, len);
    EXPECT_EQ(__siphash_unaligned(unaligned, len, &kSipKey), kSipVectors[len]) << len;
  }
}

// Little-endian bytes of the argument words, for the fixed-width forms.
template <typename... W>
std::vector<u8> le_bytes(W... words) {
  std::vector<u8> v;
  // Emits the low byte first, so the u32 0x11223344 becomes 44 33 22 11. The fold over the comma
  // operator keeps the arguments in order.
  auto put = [&v](auto w) {
    for (size_t i = 0; i < sizeof w; i++)
      v.push_back(static_cast<u8>(static_cast<u64>(w) >> (8 * i)));
  };
  (put(words), ...);
  return v;
}

TEST(SipHash, FixedWidthFormsEqualBufferHash) {
  std::mt19937_64 rng(7);
  const siphash_key_t key = {{rng(), rng()}};
  // The buffer hash, checked against the reference vectors above, acts as the yardstick for the
  // fixed-width forms.
  auto buf = [&key](const std::vector<u8> &v) { return __siphash_unaligned(v.data(), v.size(), &key); };
  const u64 a = rng(), b = rng(), c = rng(), d = rng();
  const u32 x = static_cast<u32>(rng()), y = static_cast<u32>(rng()), z = static_cast<u32>(rng());
  EXPECT_EQ(siphash_1u64(a, &key), buf(le_bytes(a)));
  EXPECT_EQ(siphash_2u64(a, b, &key), buf(le_bytes(a, b)));
  EXPECT_EQ(siphash_3u64(a, b, c, &key), buf(le_bytes(a, b, c)));
  EXPECT_EQ(siphash_4u64(a, b, c, d, &key), buf(le_bytes(a, b, c, d)));
  // One and three 32-bit words make 4 and 12 bytes, so these forms also have to handle a
  // half-filled last 64-bit word.
  EXPECT_EQ(siphash_1u32(x, &key), buf(le_bytes(x)));
  EXPECT_EQ(siphash_3u32(x, y, z, &key), buf(le_bytes(x, y, z)));
}

// An independent HalfSipHash-c-d written from the paper, checked against the
// reference's HalfSipHash-2-4 vectors before it serves as the oracle for 1-3.
u32 half_siphash_ref(int c_rounds, int d_rounds, const u8 *in, size_t len, u32 k0, u32 k1) {
  // The state is seeded from the two key halves and two constants. Round counts are parameters so
  // that one body serves both 2-4 and 1-3.
  u32 v[4] = {k0, k1, 0x6c796765 ^ k0, 0x74656462 ^ k1};
  auto rotl = [](u32 x, int b) { return (x << b) | (x >> (32 - b)); };
  auto round = [&] {
    v[0] += v[1]; v[1] = rotl(v[1], 5); v[1] ^= v[0]; v[0] = rotl(v[0], 16);
    v[2] += v[3]; v[3] = rotl(v[3], 8); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 7); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[2]; v[2] = rotl(v[2], 16);
  };
  auto absorb = [&](u32 m) {
    // Each word is mixed in twice, into v[3] before the rounds and into v[0] after them.
    v[3] ^= m;
    for (int i = 0; i < c_rounds; i++)
      round();
    v[0] ^= m;
  };
  size_t i = 0;
  for (; i + 4 <= len; i += 4)
    absorb(in[i] | in[i + 1] << 8 | in[i + 2] << 16 | static_cast<u32>(in[i + 3]) << 24);
  // The final word carries the length in its top byte and up to three leftover bytes below. For 5
  // bytes it is 0x05000000 | in[4]. It is absorbed even when nothing is left over, so an empty
  // message still goes through one word.
  u32 last = static_cast<u32>(len) << 24;
  for (size_t j = 0; i + j < len; j++)
    last |= static_cast<u32>(in[i + j]) << (8 * j);
  absorb(last);
  // Sets finalisation apart from absorbing another word.
  v[2] ^= 0xff;
  for (int r = 0; r < d_rounds; r++)
    round();
  return v[1] ^ v[3];
}

TEST(HalfSipHash, ReferenceOracleMatchesPublished24Vectors) {
  const u32 expect[] = {0x5b9f35a9, 0xb85a4727, 0x03a662fa, 0x04e7fe8a};
  u8 msg[4] = {0, 1, 2, 3};
  // The key words are the bytes 00 to 07 read in little-endian order.
  for (size_t len = 0; len < std::size(expect); len++)
    EXPECT_EQ(half_siphash_ref(2, 4, msg, len, 0x03020100, 0x07060504), expect[len]) << len;
}

TEST(HalfSipHash, Matches13OracleAllFormsAndLengths) {
  std::mt19937 rng(9);
  const hsiphash_key_t key = {{static_cast<u32>(rng()), static_cast<u32>(rng())}};
  alignas(4) u8 aligned[40];
  u8 shifted[41];
  // Covers each remainder modulo 4 and up to eight whole words.
  for (size_t len = 0; len <= 32; len++) {
    for (size_t i = 0; i < len; i++)
      aligned[i] = static_cast<u8>(rng());
    // The source of the second call sits one byte past the start of its array, while both calls
    // hash the same bytes.
    memcpy(shifted + 1, aligned, len);
    const u32 want = half_siphash_ref(1, 3, aligned, len, key.key[0], key.key[1]);
    EXPECT_EQ(__hsiphash_aligned(aligned, len, &key), want) << len;
    EXPECT_EQ(__hsiphash_unaligned(shifted + 1, len, &key), want) << len;
  }
  const u32 a = rng(), b = rng(), c = rng(), d = rng();
  // The loop above tied this buffer form to the oracle, so comparing with it is enough for the
  // fixed-width forms.
  auto buf = [&key](const std::vector<u8> &v) { return __hsiphash_unaligned(v.data(), v.size(), &key); };
  EXPECT_EQ(hsiphash_1u32(a, &key), buf(le_bytes(a)));
  EXPECT_EQ(hsiphash_2u32(a, b, &key), buf(le_bytes(a, b)));
  EXPECT_EQ(hsiphash_3u32(a, b, c, &key), buf(le_bytes(a, b, c)));
  EXPECT_EQ(hsiphash_4u32(a, b, c, d, &key), buf(le_bytes(a, b, c, d)));
}

// The top byte is widened to u32 before its shift, because as an int a value of 0x80 or more would
// be shifted into the sign bit.
u32 le32(const u8 *b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24; }

TEST(ChaCha20, Rfc7539BlockFunction) {
  u8 key[32], nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++)
    key[i] = static_cast<u8>(i);
  // Words 0 to 3 are the constants, 4 to 11 the key, 12 the block counter and 13 to 15 the nonce.
  u32 state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++)
    state[4 + i] = le32(key + 4 * i);
  state[12] = 1;
  for (int i = 0; i < 3; i++)
    state[13 + i] = le32(nonce + 4 * i);

  const u8 expect[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  alignas(4) u8 out[64];
  chacha20_block(state, out);
  EXPECT_EQ(0, memcmp(out, expect, 64));
  // The call advances the counter in the caller's state from 1 to 2, so calling again would
  // produce the next block of the stream.
  EXPECT_EQ(state[12], 2u);
}

TEST(ChaCha20, ZeroKeyFirstBlockAndCounterWrap) {
  // The initialiser leaves the other twelve words zero, which means a zero key, counter and nonce.
  u32 state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const u8 expect[16] = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90,
                         0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28};
  alignas(4) u8 out[64];
  chacha20_block(state, out);
  EXPECT_EQ(0, memcmp(out, expect, sizeof expect));

  // Forces the wrap. The counter is a single word, so going from 0xffffffff to 0 must not carry
  // into the nonce word next to it.
  state[12] = 0xffffffff;
  state[13] = 0x11223344;
  chacha20_block(state, out);
  EXPECT_EQ(state[12], 0u);
  EXPECT_EQ(state[13], 0x11223344u);
}

}  // namespace

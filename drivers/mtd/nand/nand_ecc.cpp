// Software Hamming ECC for raw NAND: a 3-byte code per 256- or 512-byte step
// that corrects one flipped data bit and recognises one flipped code bit.
//
// The code holds the inverted row parities (rp(2k): bytes whose index has
// bit k clear, rp(2k+1): bit k set) and the inverted column parities, so an
// erased step codes as FF FF FF whatever the processor's byte order.
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// 1 when the byte has an even number of set bits (the stored, inverted parity).
constexpr auto make_invparity() {
  struct table {
    u8 v[256];
  } t{};
  for (unsigned i = 0; i < 256; i++)
    t.v[i] = static_cast<u8>((__builtin_popcount(i) & 1) ^ 1);
  return t;
}
constexpr auto invparity = make_invparity();

// Bits 1, 3, 5 and 7 of a byte packed into bits 0 to 3.
constexpr auto make_addressbits() {
  struct table {
    u8 v[256];
  } t{};
  for (unsigned i = 0; i < 256; i++)
    t.v[i] = static_cast<u8>(((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4) | ((i >> 4) & 8));
  return t;
}
constexpr auto addressbits = make_addressbits();

// Inverted parity of a 32-bit word.
inline unsigned inv32(u32 x) {
  x ^= x >> 16;
  x ^= x >> 8;
  return invparity.v[x & 0xff];
}

// Byte b (in memory order) of a word loaded from memory.
inline u8 lane(u32 w, unsigned b) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<u8>(w >> (24 - 8 * b));
#else
  return static_cast<u8>(w >> (8 * b));
#endif
}

}  // namespace

void __nand_calculate_ecc(const u8 *buf, unsigned eccsize, u8 *code) {
  const u32 *bp = reinterpret_cast<const u32 *>(buf);
  const unsigned groups = eccsize / 64;  // 16 words each
  // odd[k] is the XOR of the words whose byte indices have address bit k set
  // (k = 2..8); par is the XOR of every word.
  u32 odd2 = 0, odd3 = 0, odd4 = 0, odd5 = 0, odd6 = 0, odd7 = 0, odd8 = 0, par = 0;
  for (unsigned g = 0; g < groups; g++, bp += 16) {
    u32 cur, gp;
    gp = bp[0];
    cur = bp[1]; gp ^= cur; odd2 ^= cur;
    cur = bp[2]; gp ^= cur; odd3 ^= cur;
    cur = bp[3]; gp ^= cur; odd2 ^= cur; odd3 ^= cur;
    cur = bp[4]; gp ^= cur; odd4 ^= cur;
    cur = bp[5]; gp ^= cur; odd2 ^= cur; odd4 ^= cur;
    cur = bp[6]; gp ^= cur; odd3 ^= cur; odd4 ^= cur;
    cur = bp[7]; gp ^= cur; odd2 ^= cur; odd3 ^= cur; odd4 ^= cur;
    cur = bp[8]; gp ^= cur; odd5 ^= cur;
    cur = bp[9]; gp ^= cur; odd2 ^= cur; odd5 ^= cur;
    cur = bp[10]; gp ^= cur; odd3 ^= cur; odd5 ^= cur;
    cur = bp[11]; gp ^= cur; odd2 ^= cur; odd3 ^= cur; odd5 ^= cur;
    cur = bp[12]; gp ^= cur; odd4 ^= cur; odd5 ^= cur;
    cur = bp[13]; gp ^= cur; odd2 ^= cur; odd4 ^= cur; odd5 ^= cur;
    cur = bp[14]; gp ^= cur; odd3 ^= cur; odd4 ^= cur; odd5 ^= cur;
    cur = bp[15]; gp ^= cur; odd2 ^= cur; odd3 ^= cur; odd4 ^= cur; odd5 ^= cur;
    par ^= gp;
    if (g & 1)
      odd6 ^= gp;
    if (g & 2)
      odd7 ^= gp;
    if (g & 4)
      odd8 ^= gp;
  }

  const u8 l0 = lane(par, 0), l1 = lane(par, 1), l2 = lane(par, 2), l3 = lane(par, 3);
  const u8 col = static_cast<u8>(l0 ^ l1 ^ l2 ^ l3);
  // Inverted parities: rp(2k+1) from the odd accumulator, rp(2k) from the rest.
  auto pair = [par](u32 o, unsigned shift) {
    return static_cast<unsigned>((inv32(o) << (shift + 1)) | (inv32(par ^ o) << shift));
  };
  unsigned lo = invparity.v[static_cast<u8>(l1 ^ l3)] << 1 | invparity.v[static_cast<u8>(l0 ^ l2)];
  lo |= (invparity.v[static_cast<u8>(l2 ^ l3)] << 3) | (invparity.v[static_cast<u8>(l0 ^ l1)] << 2);
  lo |= pair(odd2, 4) | pair(odd3, 6);
  const unsigned hi = pair(odd4, 0) | pair(odd5, 2) | pair(odd6, 4) | pair(odd7, 6);
  unsigned cp = invparity.v[col & 0x55] | (invparity.v[col & 0xaa] << 1) | (invparity.v[col & 0x33] << 2) |
                (invparity.v[col & 0xcc] << 3) | (invparity.v[col & 0x0f] << 4) | (invparity.v[col & 0xf0] << 5);
  unsigned last = eccsize == 512 ? pair(odd8, 0) : 3;
  code[0] = static_cast<u8>(hi);
  code[1] = static_cast<u8>(lo);
  code[2] = static_cast<u8>((cp << 2) | last);
}

int nand_calculate_ecc(mtd_info *mtd, const u8 *buf, u8 *code) {
  __nand_calculate_ecc(buf, static_cast<unsigned>(mtd_to_nand(mtd)->ecc.size), code);
  return 0;
}

int __nand_correct_data(u8 *buf, u8 *read_ecc, u8 *calc_ecc, unsigned eccsize) {
  const u8 s0 = read_ecc[0] ^ calc_ecc[0];
  const u8 s1 = read_ecc[1] ^ calc_ecc[1];
  const u8 s2 = read_ecc[2] ^ calc_ecc[2];
  if ((s0 | s1 | s2) == 0)
    return 0;

  // A single data-bit error flips exactly one parity of every pair.
  const u8 m2 = eccsize == 256 ? 0x54 : 0x55;
  if ((((s0 ^ (s0 >> 1)) & 0x55) == 0x55) && (((s1 ^ (s1 >> 1)) & 0x55) == 0x55) &&
      (((s2 ^ (s2 >> 1)) & m2) == m2)) {
    unsigned byte_addr = (addressbits.v[s0] << 4) + addressbits.v[s1];
    if (eccsize == 512)
      byte_addr += addressbits.v[s2 & 3] << 8;
    const unsigned bit_addr = addressbits.v[s2 >> 2];
    buf[byte_addr] ^= static_cast<u8>(1u << bit_addr);
    return 1;
  }
  // One flipped bit of the stored code: the data is good.
  if (__builtin_popcount(s0) + __builtin_popcount(s1) + __builtin_popcount(s2) == 1)
    return 1;

  pr_err("%s: uncorrectable ECC error\n", "__nand_correct_data");
  return -EBADMSG;
}

int nand_correct_data(mtd_info *mtd, u8 *buf, u8 *read_ecc, u8 *calc_ecc) {
  return __nand_correct_data(buf, read_ecc, calc_ecc, static_cast<unsigned>(mtd_to_nand(mtd)->ecc.size));
}

}  // namespace zavik

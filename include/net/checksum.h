// One's-complement arithmetic on 32-bit partial sums (see zavik/checksum.h):
// adding and removing sums, combining a block summed at an odd position, and
// folding to the 16-bit value that a checksum field holds complemented.
#pragma once

#include <zavik/bitops.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/types.h>

namespace zavik {

// A computed sum of 0 goes out as all ones: a UDP sum field of 0 means "no
// sum".
inline constexpr u16 CSUM_MANGLED_0 = 0xFFFF;

constexpr u32 csum_add(u32 csum, u32 addend) {
  u32 res = csum + addend;
  return res + (res < addend);
}
constexpr u32 csum_sub(u32 csum, u32 addend) { return csum_add(csum, ~addend); }
// A block summed on its own starting at an odd offset has its bytes' weights
// swapped; rotating its sum by 8 bits puts them back.
inline u32 csum_block_add(u32 csum, u32 csum2, int offset) {
  return csum_add(csum, (offset & 1) ? ror32(csum2, 8) : csum2);
}
inline u32 csum_block_sub(u32 csum, u32 csum2, int offset) { return csum_block_add(csum, ~csum2, offset); }
// The complemented 16-bit fold: 0 when a packet with its checksum verifies.
constexpr u16 csum_fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}
constexpr u32 csum_unfold(u16 n) { return n; }

// Pseudo-header sums; addresses are the big-endian words read as numbers.
constexpr u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  u64 s = static_cast<u64>(sum) + saddr + daddr + len + proto;
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  return static_cast<u32>(s);
}
constexpr u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
// IPv6: the 16-byte addresses at saddr and daddr.
inline u16 csum_ipv6_magic(const u8 *saddr, const u8 *daddr, u32 len, u8 proto, u32 sum) {
  sum = csum_partial(saddr, 16, sum);
  sum = csum_partial(daddr, 16, sum);
  return csum_tcpudp_magic(0, 0, len, proto, sum);
}

}  // namespace zavik

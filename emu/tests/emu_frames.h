// Ethernet frames as the guest sends them on the user-mode network: ARP,
// IPv4 with UDP, TCP or ICMP and right checksums, and fragments of them.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "net/port.h"

namespace zemu::test {

inline Frame eth_frame(const u8 dst[6], const u8 src[6], u16 type, const std::vector<u8>& payload) {
  Frame f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(u8(type >> 8));
  f.push_back(u8(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The guest's broadcast ARP request: who has 10.0.2.2, tell 10.0.2.15.
inline Frame guest_arp_request(const u8 me[6]) {
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<u8> arp = {0, 1, 8, 0, 6, 4, 0, 1};
  arp.insert(arp.end(), me, me + 6);
  arp.insert(arp.end(), {10, 0, 2, 15, 0, 0, 0, 0, 0, 0, 10, 0, 2, 2});
  return eth_frame(bcast, me, 0x0806, arp);
}

inline u16 inet_sum(const u8* p, size_t n, u32 sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += u32(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += u32(p[n - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return u16(~sum);
}

// An IPv4 frame from the guest with a transport header and payload whose
// checksum (TCP's and UDP's over the pseudo-header) is right.
// ICMP's checksum covers its own bytes only.
inline Frame guest_ip4(const u8* to_mac, const u8* from_mac, u8 proto, u32 src, u32 dst, std::vector<u8> l4) {
  size_t sum_at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
  std::vector<u8> pseudo(12);
  store_be32(&pseudo[0], src);
  store_be32(&pseudo[4], dst);
  pseudo[9] = proto;
  store_be16(&pseudo[10], u16(l4.size()));
  if (proto == 1)
    pseudo.clear();
  pseudo.insert(pseudo.end(), l4.begin(), l4.end());
  store_be16(&l4[sum_at], inet_sum(pseudo.data(), pseudo.size()));
  std::vector<u8> ip(20);
  ip[0] = 0x45;
  store_be16(&ip[2], u16(20 + l4.size()));
  ip[8] = 64, ip[9] = proto;
  store_be32(&ip[12], src);
  store_be32(&ip[16], dst);
  store_be16(&ip[10], inet_sum(ip.data(), 20));
  ip.insert(ip.end(), l4.begin(), l4.end());
  return eth_frame(to_mac, from_mac, 0x0800, ip);
}

inline std::vector<u8> udp_header(u16 sport, u16 dport, const std::string& data) {
  std::vector<u8> u(8 + data.size());
  store_be16(&u[0], sport);
  store_be16(&u[2], dport);
  store_be16(&u[4], u16(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return u;
}

inline std::vector<u8> tcp_segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, const std::string& data = "",
                            u16 urgent = 0) {
  std::vector<u8> t(20 + data.size());
  store_be16(&t[0], sport);
  store_be16(&t[2], dport);
  store_be32(&t[4], seq);
  store_be32(&t[8], ack);
  t[12] = 5 << 4, t[13] = flags;
  store_be16(&t[14], 8192);
  store_be16(&t[18], urgent);
  std::copy(data.begin(), data.end(), t.begin() + 20);
  return t;
}

inline std::vector<u8> tcp_syn(u16 sport, u16 dport) { return tcp_segment(sport, dport, 1000, 0, 0x02); }

// A fragment of an IPv4 frame: its payload bytes [from, to), with the id and
// the more-fragments bit given.
inline Frame ip4_fragment(const Frame& whole, size_t from, size_t to, bool more, u16 id) {
  Frame f(whole.begin(), whole.begin() + 34);
  f.insert(f.end(), whole.begin() + 34 + long(from), whole.begin() + 34 + long(to));
  store_be16(&f[16], u16(20 + to - from));
  store_be16(&f[18], id);
  store_be16(&f[20], u16((more ? 0x2000 : 0) | from / 8));
  store_be16(&f[24], 0);
  store_be16(&f[24], inet_sum(&f[14], 20));
  return f;
}
}  // namespace zemu::test

// Software TCP segmentation for drivers: each segment gets a copy of the
// headers with its own IPv4 identification, length and sequence number.
#include <net/dev_core.h>
#include <net/tso.h>
#include <zavik/inet.h>
#include <zavik/mm_types.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

unsigned int tcp_header_len(const skbuff *skb) { return static_cast<unsigned int>(skb_transport_header(skb)[12] >> 4) * 4; }

// The next page fragment becomes the current piece once the last is used up.
void next_piece(const skbuff *skb, tso_t *tso) {
  const skb_shared_info *sh = skb_shinfo(skb);
  if (tso->size == 0 && tso->next_frag_idx < sh->nr_frags) {
    const skb_frag *frag = &sh->frags[tso->next_frag_idx];
    tso->size = skb_frag_size(frag);
    tso->data = static_cast<u8 *>(page_address(frag->page_p)) + frag->page_offset;
    tso->next_frag_idx++;
  }
}

}  // namespace

int tso_count_descs(const skbuff *skb) { return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags; }

void tso_start(skbuff *skb, tso_t *tso) {
  unsigned int hdr_len = static_cast<unsigned int>(skb_transport_offset(skb)) + tcp_header_len(skb);
  // The protocol behind any VLAN tags.
  tso->ipv6 = skb_network_protocol(skb, nullptr) == htons(ETH_P_IPV6);
  tso->ip_id = tso->ipv6 ? 0 : get_be16(skb_network_header(skb) + 4);
  tso->tcp_seq = get_be32(skb_transport_header(skb) + 4);
  tso->next_frag_idx = 0;
  tso->size = skb_headlen(skb) - hdr_len;
  tso->data = skb->data + hdr_len;
  next_piece(skb, tso);
}

void tso_build_hdr(const skbuff *skb, char *hdr, tso_t *tso, int size, bool is_last) {
  unsigned int tcp_len = tcp_header_len(skb);
  auto hdr_len = static_cast<unsigned int>(skb_transport_offset(skb)) + tcp_len;
  auto mac_hdr_len = static_cast<unsigned int>(skb_network_offset(skb));
  auto *h = reinterpret_cast<u8 *>(hdr);
  memcpy(h, skb->data, hdr_len);
  u8 *nh = h + mac_hdr_len;
  if (!tso->ipv6) {
    put_be16(tso->ip_id, nh + 4);
    put_be16(static_cast<u16>(static_cast<unsigned int>(size) + hdr_len - mac_hdr_len), nh + 2);
    tso->ip_id++;
  } else {
    put_be16(static_cast<u16>(static_cast<unsigned int>(size) + tcp_len), nh + 4);
  }
  u8 *th = h + skb_transport_offset(skb);
  put_be32(tso->tcp_seq, th + 4);
  // FIN, RST and PSH belong to the last segment only.
  constexpr u8 TCP_FIN = 0x01, TCP_RST = 0x04, TCP_PSH = 0x08;
  if (!is_last)
    th[13] = static_cast<u8>(th[13] & ~(TCP_FIN | TCP_RST | TCP_PSH));
}

void tso_build_data(const skbuff *skb, tso_t *tso, int size) {
  tso->tcp_seq += static_cast<u32>(size);
  tso->size -= static_cast<size_t>(size);
  tso->data = static_cast<u8 *>(tso->data) + size;
  next_piece(skb, tso);
}

}  // namespace zavik

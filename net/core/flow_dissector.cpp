// The flow dissector and the flow hash: headers parsed into flow keys (through
// VLAN tags, PPPoE, MPLS, GRE and IP-in-IP), the keyed hash of the keys, the
// cached per-packet hash and the payload offset.
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <zavik/bug.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/once.h>
#include <zavik/random.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// EtherTypes.
constexpr u16 P_IP = 0x0800, P_ARP = 0x0806, P_RARP = 0x8035, P_8021Q = 0x8100, P_8021AD = 0x88a8,
              P_IPV6 = 0x86dd, P_PPP_SES = 0x8864, P_TIPC = 0x88ca, P_MPLS_UC = 0x8847, P_MPLS_MC = 0x8848,
              P_FCOE = 0x8906, P_BATMAN = 0x4305, P_TEB = 0x6558, P_PPTP = 0x880b;
// Transport protocols.
constexpr u8 PROTO_HOPOPTS = 0, PROTO_ICMP = 1, PROTO_IGMP = 2, PROTO_IPIP = 4, PROTO_TCP = 6, PROTO_UDP = 17,
             PROTO_DCCP = 33, PROTO_IPV6 = 41, PROTO_ROUTING = 43, PROTO_FRAGMENT = 44, PROTO_GRE = 47,
             PROTO_ESP = 50, PROTO_AH = 51, PROTO_ICMPV6 = 58, PROTO_DSTOPTS = 60, PROTO_SCTP = 132,
             PROTO_UDPLITE = 136, PROTO_MPLS = 137;
constexpr u16 PPP_IP = 0x21, PPP_IPV6 = 0x57;
// GRE flag bits of the first 16-bit word.
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_ACK = 0x0080,
              GRE_VERSION = 0x0007;
// Reserved label that announces an entropy label in the next stack entry.
constexpr u32 MPLS_LABEL_ENTROPY = 7;
constexpr int FCOE_HEADER_LEN = 38;
// Six bytes of PPPoE header and the two-byte PPP protocol field, which the PPPoE case reads at
// offset 6.
constexpr int PPPOE_SES_HLEN = 8;
constexpr int BATMAN_HLEN = 24;  // unicast header (10) and the inner Ethernet header
constexpr u8 BATADV_UNICAST = 0x40, BATADV_COMPAT_VERSION = 15;

// A header inside the readable range is read in place; else it is copied out
// of the packet into buf. NULL when it is missing.
const u8 *header_pointer(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buf) {
  // The range test covers the whole header, so a header that straddles hlen takes the copy path.
  // The result then points into buf, and a later call with the same buf overwrites it.
  if (offset >= 0 && offset + len <= hlen)
    return static_cast<const u8 *>(data) + offset;
  // Without an skb there is nothing to copy from, so for a bare buffer hlen is the hard end of the
  // data.
  if (!skb || offset < 0 || skb_copy_bits(skb, offset, buf, len) < 0)
    return nullptr;
  return static_cast<const u8 *>(buf);
}

// Copied bytewise because p may have no particular alignment. The value stays in network order.
__be32 load_net32(const u8 *p) {
  __be32 v;
  memcpy(&v, p, 4);
  return v;
}
__be16 load_net16(const u8 *p) {
  __be16 v;
  memcpy(&v, p, 2);
  return v;
}

template <typename T>
T *key_of(const flow_dissector *d, flow_dissector_key_id id, void *target) {
  return static_cast<T *>(skb_flow_dissector_target(d, id, target));
}

// Gives the distance from the transport header to the four bytes used as ports, or -1 when the
// protocol has none. ESP starts with its SPI and AH holds it after four bytes, so the SPI takes
// the place of the port pair for both.
int ports_offset(u8 ip_proto) {
  switch (ip_proto) {
  case PROTO_TCP:
  case PROTO_UDP:
  case PROTO_DCCP:
  case PROTO_ESP:
  case PROTO_SCTP:
  case PROTO_UDPLITE:
    return 0;
  case PROTO_AH:
    return 4;
  default:
    return -1;
  }
}

// Outcome of one parsed header. The cases sit inside nested switches, where break only leaves the
// inner one, so they record the outcome here and the code behind the loop acts on it. The value
// next means that no further header was recognised and the transport keys can be filled in.
enum class step { out_good, out_bad, proto_again, ip_proto_again, next };

}  // namespace

// These three hold no keys until init_default_flow_dissectors fills them at boot.
flow_dissector flow_keys_dissector;
flow_dissector flow_keys_dissector_symmetric;
flow_dissector flow_keys_basic_dissector;

// Builds the lookup form of a key table: one bit per key id in used_keys and the place of each key
// inside the caller's target structure. A broken table is a programming error and stops the
// kernel.
void skb_flow_dissector_init(flow_dissector *d, const flow_dissector_key *key, unsigned int key_count) {
  memset(d, 0, sizeof(*d));
  for (unsigned int i = 0; i < key_count; i++) {
    // The offset is stored in 16 bits below, so a larger one would be cut off and make the
    // dissector write to the wrong place.
    BUG_ON(key[i].offset > 0xffff);
    // A key listed twice would silently replace the first offset.
    BUG_ON(dissector_uses_key(d, key[i].key_id));
    d->used_keys |= 1u << key[i].key_id;
    d->offset[key[i].key_id] = static_cast<u16>(key[i].offset);
  }
  // Every dissection writes its control and basic results.
  BUG_ON(!dissector_uses_key(d, FLOW_DISSECTOR_KEY_CONTROL));
  BUG_ON(!dissector_uses_key(d, FLOW_DISSECTOR_KEY_BASIC));
}

// Returns both ports as one 32-bit word in network order, source port in the upper half on the
// wire. The result is 0 both for a protocol without ports and for a header that is missing.
__be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen) {
  int poff = ports_offset(ip_proto);
  // Null data selects the packet's own linear part, and the hlen passed in is then ignored.
  if (!data) {
    data = skb->data;
    hlen = static_cast<int>(skb_headlen(skb));
  }
  if (poff < 0)
    return 0;
  u8 buf[4];
  const u8 *p = header_pointer(skb, thoff + poff, 4, data, hlen, buf);
  return p ? load_net32(p) : 0;
}

// Walks the headers from nhoff and writes each key that d asks for into target. Two loops built
// from gotos share the work: proto_again parses by EtherType, ip_proto_again by IP protocol. The
// function has a single exit, so thoff, n_proto and ip_proto are stored even when it returns
// false; other keys keep what target held before. With null data, skb must be set, and proto,
// nhoff and hlen are taken from it.
bool __skb_flow_dissect(const skbuff *skb, const flow_dissector *d, void *target, const void *data, __be16 proto,
                        int nhoff, int hlen, unsigned int flags) {
  if (!data) {
    data = skb->data;
    // A tag held in the skb's metadata is not in the packet bytes. Starting with the tag's
    // protocol sends the walk through the VLAN case first, which then moves on to skb->protocol.
    proto = skb_vlan_tag_present(skb) ? skb->vlan_proto : skb->protocol;
    nhoff = skb_network_offset(skb);
    hlen = static_cast<int>(skb_headlen(skb));
  }
  auto *control = key_of<flow_dissector_key_control>(d, FLOW_DISSECTOR_KEY_CONTROL, target);
  auto *basic = key_of<flow_dissector_key_basic>(d, FLOW_DISSECTOR_KEY_BASIC, target);

  // Twelve bytes cover the destination and source MAC addresses, which lie next to each other at
  // the start of the Ethernet header.
  if (skb && dissector_uses_key(d, FLOW_DISSECTOR_KEY_ETH_ADDRS) && skb_mac_header_was_set(skb))
    memcpy(key_of<flow_dissector_key_eth_addrs>(d, FLOW_DISSECTOR_KEY_ETH_ADDRS, target), skb_mac_header(skb), 12);

  bool ret = false;
  bool skip_vlan = false;
  // Counts the jumps back of both loops together, so that nested or chained headers cannot keep
  // the walk going without end.
  int num_hdrs = 0;
  // Remains 0 when no IP header is met, as for ARP.
  u8 ip_proto = 0;
  // Sized for the largest single read, the 40-byte IPv6 header. ARP and GRE place follow-up reads
  // at buf + 4 or buf + 8, and the furthest of these ends at byte 28.
  u8 buf[40];
  step st;

proto_again:
  st = step::next;
  switch (ntohs(proto)) {
  case P_IP: {
    const u8 *iph = header_pointer(skb, nhoff, 20, data, hlen, buf);
    // The header length field counts 32-bit words, so a value below 5 is shorter than the fixed 20
    // bytes and the header is malformed.
    if (!iph || (iph[0] & 0xf) < 5) {
      st = step::out_bad;
      break;
    }
    // Options are skipped here without being read, so nhoff can pass the end of the packet; thoff
    // is clamped at the end.
    nhoff += (iph[0] & 0xf) * 4;
    ip_proto = iph[9];
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
      auto *a = key_of<flow_dissector_key_addrs>(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target);
      a->v4addrs.src = load_net32(iph + 12);
      a->v4addrs.dst = load_net32(iph + 16);
      control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    }
    u16 frag = get_be16(iph + 6);
    // The mask leaves out the don't-fragment bit. For example, 0x4000 is no fragment, 0x2000 is a
    // first fragment, and 0x00b9 is a last fragment at offset 185 * 8 = 1480.
    if (frag & 0x3fff) {  // more fragments or an offset
      control->flags |= FLOW_DIS_IS_FRAGMENT;
      // Behind a later fragment's IP header comes payload, not a transport header, so parsing on
      // would take data for ports. Addresses and ip_proto are already known, so this still counts
      // as success.
      if (frag & 0x1fff) {
        st = step::out_good;
        break;
      }
      control->flags |= FLOW_DIS_FIRST_FRAG;
      // Stopping at the first fragment as well gives it the same kind of keys as the later ones,
      // without ports.
      if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) {
        st = step::out_good;
        break;
      }
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_IP)) {
      auto *k = key_of<flow_dissector_key_ip>(d, FLOW_DISSECTOR_KEY_IP, target);
      k->tos = iph[1];
      k->ttl = iph[8];
    }
    if (flags & FLOW_DISSECTOR_F_STOP_AT_L3)
      st = step::out_good;
    break;
  }
  case P_IPV6: {
    const u8 *iph = header_pointer(skb, nhoff, 40, data, hlen, buf);
    if (!iph) {
      st = step::out_bad;
      break;
    }
    ip_proto = iph[6];
    nhoff += 40;
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
      auto *a = key_of<flow_dissector_key_addrs>(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target);
      memcpy(a->v6addrs.src, iph + 8, 16);
      memcpy(a->v6addrs.dst, iph + 24, 16);
      control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
    // The low 20 bits of the first word are the flow label; version and traffic class lie above
    // them. A label of 0 means none was set, so it neither fills the key nor stops the walk.
    u32 label = get_be32(iph) & 0x000fffff;
    if ((dissector_uses_key(d, FLOW_DISSECTOR_KEY_FLOW_LABEL) || (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)) &&
        label) {
      if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_FLOW_LABEL))
        key_of<flow_dissector_key_tags>(d, FLOW_DISSECTOR_KEY_FLOW_LABEL, target)->flow_label = label;
      // A set label already tells flows between the same hosts apart, so the caller can do without
      // the ports. The transport header is not visited then and the ports key is not written.
      if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
        st = step::out_good;
        break;
      }
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_IP)) {
      auto *k = key_of<flow_dissector_key_ip>(d, FLOW_DISSECTOR_KEY_IP, target);
      // The traffic class straddles the first two bytes. With 0x6b80 the shift gives 0x6b8 and the
      // cast drops the version, leaving 0xb8.
      k->tos = static_cast<u8>(get_be16(iph) >> 4);
      k->ttl = iph[7];
    }
    if (flags & FLOW_DISSECTOR_F_STOP_AT_L3)
      st = step::out_good;
    break;
  }
  case P_8021Q:
  case P_8021AD: {
    bool tag_present = skb && skb_vlan_tag_present(skb);
    const u8 *vlan = nullptr;
    if (tag_present)
      proto = skb->protocol;
    // When the tag is in the metadata, the packet bytes hold another tag only if skb->protocol is
    // itself a VLAN type. Otherwise there is nothing to read and nhoff must stay where it is.
    if (!tag_present || ntohs(skb->protocol) == P_8021Q || ntohs(skb->protocol) == P_8021AD) {
      vlan = header_pointer(skb, nhoff, 4, data, hlen, buf);
      if (!vlan) {
        st = step::out_bad;
        break;
      }
      proto = load_net16(vlan + 2);
      nhoff += 4;
      // An inner tag is only stepped over: proto and nhoff have moved on, and the VLAN key keeps
      // the outer tag's values.
      if (skip_vlan) {
        st = step::proto_again;
        break;
      }
    }
    // Only the outermost tag names the flow's VLAN.
    skip_vlan = true;
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_VLAN)) {
      auto *k = key_of<flow_dissector_key_vlan>(d, FLOW_DISSECTOR_KEY_VLAN, target);
      // The metadata tag is the outer one, so it wins over a tag read from the packet. If it is
      // absent, vlan was read above and is not null. A TCI of 0x6064 gives VLAN id 100 and
      // priority 3.
      u16 tci = tag_present ? skb_vlan_tag_get(skb) : get_be16(vlan);
      k->vlan_id = tci & 0x0fff;
      k->vlan_priority = static_cast<u8>(tci >> 13);
    }
    st = step::proto_again;
    break;
  }
  case P_PPP_SES: {
    const u8 *h = header_pointer(skb, nhoff, PPPOE_SES_HLEN, data, hlen, buf);
    if (!h) {
      st = step::out_bad;
      break;
    }
    nhoff += PPPOE_SES_HLEN;
    u16 ppp = get_be16(h + 6);
    if (ppp == PPP_IP)
      proto = htons(P_IP);
    else if (ppp == PPP_IPV6)
      proto = htons(P_IPV6);
    else {
      // Other PPP protocols, such as the link control ones, carry no IP flow and end the
      // dissection as failed.
      st = step::out_bad;
      break;
    }
    st = step::proto_again;
    break;
  }
  case P_TIPC: {
    const u8 *h = header_pointer(skb, nhoff, 16, data, hlen, buf);
    if (!h) {
      st = step::out_bad;
      break;
    }
    if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_TIPC_ADDRS)) {
      key_of<flow_dissector_key_addrs>(d, FLOW_DISSECTOR_KEY_TIPC_ADDRS, target)->tipcaddrs.srcnode =
          load_net32(h + 12);
      control->addr_type = FLOW_DISSECTOR_KEY_TIPC_ADDRS;
    }
    st = step::out_good;
    break;
  }
  case P_MPLS_UC:
  case P_MPLS_MC:
  {
    // Nothing below the label stack is parsed. The dissection succeeds with n_proto still MPLS and
    // thoff at the first label.
    st = step::out_good;
    bool want_mpls = dissector_uses_key(d, FLOW_DISSECTOR_KEY_MPLS);
    bool want_entropy = dissector_uses_key(d, FLOW_DISSECTOR_KEY_MPLS_ENTROPY);
    if (!want_mpls && !want_entropy)
      break;
    // Two stack entries of four bytes: the entropy label, if present, is in the one after its
    // indicator.
    const u8 *h = header_pointer(skb, nhoff, 8, data, hlen, buf);
    if (!h) {
      st = step::out_bad;
      break;
    }
    // An entry holds 20 bits of label, 3 of traffic class, 1 bottom-of-stack bit and 8 of TTL. For
    // example, 0x00064b40 is label 100, class 5, bottom 1, TTL 64.
    u32 entry = get_be32(h);
    u32 label = entry >> 12;
    if (want_mpls) {
      auto *k = key_of<flow_dissector_key_mpls>(d, FLOW_DISSECTOR_KEY_MPLS, target);
      k->mpls_label = label;
      k->mpls_tc = static_cast<u8>((entry >> 9) & 7);
      k->mpls_bos = static_cast<u8>((entry >> 8) & 1);
      k->mpls_ttl = static_cast<u8>(entry);
    }
    if (want_entropy && label == MPLS_LABEL_ENTROPY)
      key_of<flow_dissector_key_keyid>(d, FLOW_DISSECTOR_KEY_MPLS_ENTROPY, target)->keyid =
          load_net32(h + 4) & cpu_to_be32(0xfffff000);
    break;
  }
  case P_FCOE:
    // Only the length is checked, since no field of this header goes into a key.
    if (hlen - nhoff < FCOE_HEADER_LEN) {
      st = step::out_bad;
      break;
    }
    nhoff += FCOE_HEADER_LEN;
    st = step::out_good;
    break;
  case P_ARP:
  case P_RARP: {
    st = step::out_good;
    if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_ARP))
      break;
    const u8 *arp = header_pointer(skb, nhoff, 8, data, hlen, buf);
    u16 op = arp ? get_be16(arp + 6) : 0;
    // Accepts only requests and replies that map IPv4 to Ethernet: hardware type 1, address
    // lengths 6 and 4. The fixed offsets used below hold for these lengths alone.
    if (!arp || get_be16(arp) != 1 || get_be16(arp + 2) != P_IP || arp[4] != 6 || arp[5] != 4 ||
        (op != 1 && op != 2)) {
      st = step::out_bad;
      break;
    }
    const u8 *a = header_pointer(skb, nhoff + 8, 20, data, hlen, buf + 8);
    if (!a) {
      st = step::out_bad;
      break;
    }
    auto *k = key_of<flow_dissector_key_arp>(d, FLOW_DISSECTOR_KEY_ARP, target);
    memcpy(k->sha, a, 6);
    k->sip = load_net32(a + 6);
    memcpy(k->tha, a + 10, 6);
    k->tip = load_net32(a + 16);
    k->op = static_cast<u8>(op);
    break;
  }
  case P_BATMAN: {
    const u8 *h = header_pointer(skb, nhoff, BATMAN_HLEN, data, hlen, buf);
    if (!h || h[0] != BATADV_UNICAST || h[1] != BATADV_COMPAT_VERSION) {
      st = step::out_bad;
      break;
    }
    // The EtherType is the last field of the inner Ethernet header: 10 bytes of unicast header
    // plus two 6-byte MAC addresses.
    proto = load_net16(h + 10 + 12);
    nhoff += BATMAN_HLEN;
    control->flags |= FLOW_DIS_ENCAPSULATION;
    st = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? step::out_good : step::proto_again;
    break;
  }
  default:
    st = step::out_bad;
    break;
  }

  // The body runs once per entry, because the block at its end turns next into out_good. Further
  // rounds enter through the ip_proto_again label.
  while (st == step::next) {
  ip_proto_again:
    st = step::next;
    switch (ip_proto) {
    case PROTO_GRE: {
      const u8 *h = header_pointer(skb, nhoff, 4, data, hlen, buf);
      if (!h) {
        st = step::out_bad;
        break;
      }
      u16 gflags = get_be16(h);
      unsigned int ver = gflags & GRE_VERSION;
      // Only versions 0 and 1 without source routing are looked into.
      if ((gflags & GRE_ROUTING) || ver > 1) {
        st = step::out_good;
        break;
      }
      proto = load_net16(h + 2);
      // Version 1 is handled only as PPTP, which needs the key field; other uses end here as a
      // success at the GRE header.
      if (ver == 1 && !(ntohs(proto) == P_PPTP && (gflags & GRE_KEY))) {
        st = step::out_good;
        break;
      }
      // The optional fields follow the four fixed bytes in the order checksum, key, sequence
      // number, acknowledgement, each four bytes long. The additions must keep this order, because
      // the key is read at the offset reached so far. With checksum and key set, the key is at 8
      // and the payload at 12.
      int offset = 4;
      if (gflags & GRE_CSUM)
        offset += 4;
      if (gflags & GRE_KEY) {
        const u8 *key = header_pointer(skb, nhoff + offset, 4, data, hlen, buf + 4);
        if (!key) {
          st = step::out_bad;
          break;
        }
        if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_GRE_KEYID)) {
          __be32 id = load_net32(key);
          // PPTP keeps its call id in the key's low 16 bits.
          key_of<flow_dissector_key_keyid>(d, FLOW_DISSECTOR_KEY_GRE_KEYID, target)->keyid =
              ver ? (id & cpu_to_be32(0xffff)) : id;
        }
        offset += 4;
      }
      if (gflags & GRE_SEQ)
        offset += 4;
      if (ver == 0) {
        if (ntohs(proto) == P_TEB) {
          const u8 *eth = header_pointer(skb, nhoff + offset, 14, data, hlen, buf + 8);
          if (!eth) {
            st = step::out_bad;
            break;
          }
          proto = load_net16(eth + 12);
          offset += 14;
          // Headers behind the inner Ethernet header are only 2-byte aligned:
          // read them through copies.
          hlen = nhoff + offset;
        }
      } else {
        if (gflags & GRE_ACK)
          offset += 4;
        const u8 *ppp = header_pointer(skb, nhoff + offset, 4, data, hlen, buf + 8);
        if (!ppp) {
          st = step::out_bad;
          break;
        }
        // The PPP protocol follows one address byte and one control byte. For a value other than
        // IPv4 or IPv6, proto stays PPTP, and the EtherType switch then rejects it.
        u16 pp = get_be16(ppp + 2);
        if (pp == PPP_IP)
          proto = htons(P_IP);
        else if (pp == PPP_IPV6)
          proto = htons(P_IPV6);
        offset += 4;
      }
      nhoff += offset;
      control->flags |= FLOW_DIS_ENCAPSULATION;
      st = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? step::out_good : step::proto_again;
      break;
    }
    case PROTO_HOPOPTS:
    case PROTO_ROUTING:
    case PROTO_DSTOPTS: {
      // These numbers are extension headers only under IPv6. Elsewhere they are treated as an
      // unknown transport and the walk ends normally.
      if (ntohs(proto) != P_IPV6)
        break;
      const u8 *opt = header_pointer(skb, nhoff, 2, data, hlen, buf);
      if (!opt) {
        st = step::out_bad;
        break;
      }
      ip_proto = opt[0];
      // The length byte counts units of eight bytes beyond the first eight: 0 skips 8 bytes, 2
      // skips 24.
      nhoff += (opt[1] + 1) << 3;
      st = step::ip_proto_again;
      break;
    }
    case PROTO_FRAGMENT: {
      if (ntohs(proto) != P_IPV6)
        break;
      const u8 *fh = header_pointer(skb, nhoff, 8, data, hlen, buf);
      if (!fh) {
        st = step::out_bad;
        break;
      }
      control->flags |= FLOW_DIS_IS_FRAGMENT;
      nhoff += 8;
      ip_proto = fh[0];
      st = step::out_good;
      // The upper 13 bits are the offset and the lowest bit says that more fragments follow. So
      // 0x0001 is a first fragment, while 0x05a9 is a later one at byte 1448.
      if (!(get_be16(fh + 2) & 0xfff8)) {
        control->flags |= FLOW_DIS_FIRST_FRAG;
        if (flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)
          st = step::ip_proto_again;
      }
      break;
    }
    case PROTO_IPIP:
    case PROTO_IPV6:
      proto = htons(ip_proto == PROTO_IPIP ? P_IP : P_IPV6);
      control->flags |= FLOW_DIS_ENCAPSULATION;
      st = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? step::out_good : step::proto_again;
      break;
    case PROTO_MPLS:
      proto = htons(P_MPLS_UC);
      st = step::proto_again;
      break;
    case PROTO_TCP: {
      if (!dissector_uses_key(d, FLOW_DISSECTOR_KEY_TCP))
        break;
      const u8 *th = header_pointer(skb, nhoff, 20, data, hlen, buf);
      // A missing or malformed TCP header leaves the flags key untouched but does not fail the
      // dissection; the ports are still tried below.
      if (!th || (th[12] >> 4) < 5)
        break;
      key_of<flow_dissector_key_tcp>(d, FLOW_DISSECTOR_KEY_TCP, target)->flags =
          load_net16(th + 12) & htons(0x0fff);
      break;
    }
    default:
      break;
    }
    // Reached when the protocol switch found no further header, so nhoff is now at the transport
    // header.
    if (st == step::next) {
      // Fragments get no ports, not even a first one that the caller asked to parse.
      if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_PORTS) && !(control->flags & FLOW_DIS_IS_FRAGMENT))
        key_of<flow_dissector_key_ports>(d, FLOW_DISSECTOR_KEY_PORTS, target)->ports =
            __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
      if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ICMP)) {
        const u8 *ic = header_pointer(skb, nhoff, 2, data, hlen, buf);
        key_of<flow_dissector_key_icmp>(d, FLOW_DISSECTOR_KEY_ICMP, target)->icmp = ic ? load_net16(ic) : 0;
      }
      st = step::out_good;
    }
  }

  switch (st) {
  case step::proto_again:
    if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
      goto proto_again;
    // Running out of the header budget is not an error: the keys gathered so far are kept and the
    // walk just stops.
    ret = true;
    break;
  case step::ip_proto_again:
    if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
      goto ip_proto_again;
    ret = true;
    break;
  case step::out_good:
    ret = true;
    break;
  default:
    ret = false;
    break;
  }

  // Length fields move nhoff on before the bytes they cover are checked. In a 60-byte packet with
  // an IPv4 header at 14 claiming 60 bytes, nhoff becomes 74 and thoff is cut to 60.
  int limit = skb ? static_cast<int>(skb->len) : hlen;
  control->thoff = static_cast<u16>(nhoff < limit ? nhoff : limit);
  basic->n_proto = proto;
  basic->ip_proto = ip_proto;
  return ret;
}

// ---- Flow hash --------------------------------------------------------------------------

namespace {

// Random key shared by the default hashes. It is drawn once per boot, so hash values must not be
// stored or compared across boots.
siphash_key_t hashrnd;

void flow_hash_secret_init() { get_random_bytes(&hashrnd, sizeof(hashrnd)); }

// Number of bytes to hash: 20 for the fixed keys plus 8 for IPv4, 32 for IPv6 or 4 for TIPC
// addresses. It depends on the layout of flow_keys, with the addresses last, and keeps unused
// address bytes out of the hash.
size_t flow_keys_hash_length(const flow_keys *flow) {
  switch (flow->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
    return 28;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
    return 52;
  case FLOW_DISSECTOR_KEY_TIPC_ADDRS:
    return 24;
  default:
    return 20;
  }
}

void swap_ports(flow_keys *keys) {
  __be16 t = keys->ports.src;
  keys->ports.src = keys->ports.dst;
  keys->ports.dst = t;
}

// Puts the lower endpoint first, so that both directions give one input.
void flow_hash_consistentify(flow_keys *keys) {
  switch (keys->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS: {
    auto diff = static_cast<s32>(be32_to_cpu(keys->addrs.v4addrs.dst) - be32_to_cpu(keys->addrs.v4addrs.src));
    if (diff < 0 || (diff == 0 && ntohs(keys->ports.dst) < ntohs(keys->ports.src))) {
      __be32 t = keys->addrs.v4addrs.src;
      keys->addrs.v4addrs.src = keys->addrs.v4addrs.dst;
      keys->addrs.v4addrs.dst = t;
      swap_ports(keys);
    }
    break;
  }
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
    int diff = memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src, 16);
    // The ports decide only when both addresses are equal, as between two sockets on one host.
    // With ports 5000 to 80 the pair is swapped to 80 to 5000, and the reply already has that
    // order.
    if (diff < 0 || (diff == 0 && ntohs(keys->ports.dst) < ntohs(keys->ports.src))) {
      u8 t[16];
      memcpy(t, keys->addrs.v6addrs.src, 16);
      memcpy(keys->addrs.v6addrs.src, keys->addrs.v6addrs.dst, 16);
      memcpy(keys->addrs.v6addrs.dst, t, 16);
      swap_ports(keys);
    }
    break;
  }
  default:
    break;
  }
}

// Orders the endpoints in place before hashing, so keys can come back with source and destination
// exchanged. A result of 0 becomes 1, which leaves 0 free to mean that there is no hash.
u32 flow_hash_with_key(flow_keys *keys, const siphash_key_t *key) {
  flow_hash_consistentify(keys);
  auto hash = static_cast<u32>(__siphash_aligned(reinterpret_cast<const u8 *>(keys) + FLOW_KEYS_HASH_OFFSET,
                                                 flow_keys_hash_length(keys), key));
  return hash ? hash : 1;
}

// Tells whether the hash separates flows between the same two hosts, by ports or by an IPv6 flow
// label.
bool flow_keys_have_l4(const flow_keys *keys) { return keys->ports.ports || keys->tags.flow_label; }

}  // namespace

// Draws the secret on the first call. The keys may be swapped on return, so read directions from
// them before calling.
u32 flow_hash_from_keys(flow_keys *keys) {
  DO_ONCE(flow_hash_secret_init);
  return flow_hash_with_key(keys, &hashrnd);
}

// Computes the hash and caches it in the skb. A failed dissection is ignored on purpose: the keys
// found until then are hashed, so each packet gets a nonzero value.
void __skb_get_hash(skbuff *skb) {
  flow_keys keys;
  // The addresses the hash covers are those addr_type names, which the
  // dissector writes whole: only the keys in front of them start cleared
  // (they have no padding of their own).
  keys.control = {};
  keys.basic = {};
  keys.tags = {};
  keys.vlan = {};
  keys.keyid = {};
  keys.ports = {};
  (void)__skb_flow_dissect(skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  skb->hash = flow_hash_from_keys(&keys);
  skb->sw_hash = 1;
  skb->l4_hash = flow_keys_have_l4(&keys);
}

// Uses the dissector without VLAN, flow label, GRE key and TIPC keys, which need not match in the
// two directions of a flow. The result is returned and not cached in the skb.
u32 __skb_get_hash_symmetric(const skbuff *skb) {
  flow_keys keys;
  memset(&keys, 0, sizeof(keys));
  (void)__skb_flow_dissect(skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0, 0);
  return flow_hash_from_keys(&keys);
}

// Hashes with the caller's key instead of the shared secret, so a caller can change its own
// distribution of flows by changing the key. The cached hash in the skb is left alone.
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key_t *perturb) {
  flow_keys keys;
  memset(&keys, 0, sizeof(keys));
  (void)__skb_flow_dissect(skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  return flow_hash_with_key(&keys, perturb);
}

// Hashes a routing lookup key instead of a packet. The caller's keys buffer is overwritten and may
// come back with its endpoints swapped.
u32 __get_hash_from_flowi4(const flowi4 *fl4, flow_keys *keys) {
  memset(keys, 0, sizeof(*keys));
  keys->addrs.v4addrs.src = fl4->saddr;
  keys->addrs.v4addrs.dst = fl4->daddr;
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
  keys->ports.src = fl4->uli.ports.sport;
  keys->ports.dst = fl4->uli.ports.dport;
  keys->keyid.keyid = fl4->uli.gre_key;
  keys->basic.ip_proto = fl4->flowi4_proto;
  return flow_hash_from_keys(keys);
}

u32 __get_hash_from_flowi6(const flowi6 *fl6, flow_keys *keys) {
  memset(keys, 0, sizeof(*keys));
  memcpy(keys->addrs.v6addrs.src, &fl6->saddr, 16);
  memcpy(keys->addrs.v6addrs.dst, &fl6->daddr, 16);
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
  keys->ports.src = fl6->uli.ports.sport;
  keys->ports.dst = fl6->uli.ports.dport;
  keys->keyid.keyid = fl6->uli.gre_key;
  // The field can carry traffic class bits above the label. Masking to 20 bits gives the same form
  // that the dissector stores.
  keys->tags.flow_label = be32_to_cpu(fl6->flowlabel) & 0x000fffff;
  keys->basic.ip_proto = fl6->flowi6_proto;
  return flow_hash_from_keys(keys);
}

// Packs the main keys into a small block at fixed places. Byte 3 is not written, so the memset is
// what makes digests of equal keys equal.
void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *flow) {
  memset(digest, 0, sizeof(*digest));
  memcpy(digest->data, &flow->basic.n_proto, 2);
  digest->data[2] = flow->basic.ip_proto;
  memcpy(digest->data + 4, &flow->ports.ports, 4);
  memcpy(digest->data + 8, &flow->addrs.v4addrs.src, 4);
  memcpy(digest->data + 12, &flow->addrs.v4addrs.dst, 4);
}

namespace {
// Folds an IPv6 address into 32 bits by XOR of its four words. For 2001:db8::1 the bytes become 20
// 01 0d b9. Different addresses can give the same value.
__be32 xor_v6(const u8 *a) {
  __be32 w[4];
  memcpy(w, a, 16);
  return w[0] ^ w[1] ^ w[2] ^ w[3];
}
}  // namespace

__be32 flow_get_u32_src(const flow_keys *flow) {
  switch (flow->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
    return flow->addrs.v4addrs.src;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
    return xor_v6(flow->addrs.v6addrs.src);
  case FLOW_DISSECTOR_KEY_TIPC_ADDRS:
    return flow->addrs.tipcaddrs.srcnode;
  default:
    return 0;
  }
}

// TIPC has no case here because the dissector records only a source node, so the result is 0.
__be32 flow_get_u32_dst(const flow_keys *flow) {
  switch (flow->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
    return flow->addrs.v4addrs.dst;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
    return xor_v6(flow->addrs.v6addrs.dst);
  default:
    return 0;
  }
}

// ---- Payload offset ---------------------------------------------------------------------

u32 __skb_get_poff(const skbuff *skb, const void *data, const flow_keys *keys, int hlen) {
  u32 poff = keys->control.thoff;
  // A later fragment carries no transport header.
  if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
    return poff;
  switch (keys->basic.ip_proto) {
  case PROTO_TCP: {
    u8 b;
    // Byte 12 of the TCP header has the header length in its upper four bits. If it cannot be
    // read, the transport offset is returned.
    const u8 *doff = header_pointer(skb, static_cast<int>(poff) + 12, 1, data, hlen, &b);
    if (!doff)
      return poff;
    // The nibble counts 32-bit words, so masking and shifting right by 2 multiplies it by four:
    // 0x80 gives 32. Values below the 20-byte minimum are raised to 20.
    u32 len = (*doff & 0xf0u) >> 2;
    poff += len > 20 ? len : 20;
    break;
  }
  case PROTO_UDP:
  case PROTO_UDPLITE:
  case PROTO_ICMP:
  case PROTO_IGMP:
  case PROTO_ICMPV6:
    poff += 8;
    break;
  case PROTO_DCCP:
  case PROTO_SCTP:
    poff += 12;
    break;
  default:
    break;
  }
  return poff;
}

// Returns 0 when the dissection fails, so callers cannot tell that case from an offset of 0.
u32 skb_get_poff(const skbuff *skb) {
  flow_keys keys;
  if (!skb_flow_dissect_flow_keys(skb, &keys, 0))
    return 0;
  return __skb_get_poff(skb, skb->data, &keys, static_cast<int>(skb_headlen(skb)));
}

// The basic keys of a linear header block, for drivers sizing the header
// part of a frame before a packet exists.
bool eth_flow_dissect_basic(const void *data, __be16 proto, int nhoff, int hlen, int *thoff, u32 *poff) {
  // There is no skb, so data must not be null and headers beyond hlen count as missing. On failure
  // thoff is still written but poff is left as it was.
  flow_keys keys;
  memset(&keys, 0, sizeof(keys));
  bool ok = __skb_flow_dissect(nullptr, &flow_keys_basic_dissector, &keys, data, proto, nhoff, hlen,
                               FLOW_DISSECTOR_F_PARSE_1ST_FRAG);
  *thoff = keys.control.thoff;
  if (ok)
    *poff = __skb_get_poff(nullptr, data, &keys, hlen);
  return ok;
}

// ---- The standard descriptions ----------------------------------------------------------

namespace {

// The address keys below share one offset, as only one address type applies at a time;
// control.addr_type names the one that was written last.
#define KEY(id, member) {id, __builtin_offsetof(flow_keys, member)}
constexpr flow_dissector_key flow_keys_dissector_keys[] = {
    KEY(FLOW_DISSECTOR_KEY_CONTROL, control),     KEY(FLOW_DISSECTOR_KEY_BASIC, basic),
    KEY(FLOW_DISSECTOR_KEY_IPV4_ADDRS, addrs),    KEY(FLOW_DISSECTOR_KEY_IPV6_ADDRS, addrs),
    KEY(FLOW_DISSECTOR_KEY_TIPC_ADDRS, addrs),    KEY(FLOW_DISSECTOR_KEY_PORTS, ports),
    KEY(FLOW_DISSECTOR_KEY_VLAN, vlan),           KEY(FLOW_DISSECTOR_KEY_FLOW_LABEL, tags),
    KEY(FLOW_DISSECTOR_KEY_GRE_KEYID, keyid),
};
constexpr flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
    KEY(FLOW_DISSECTOR_KEY_CONTROL, control),  KEY(FLOW_DISSECTOR_KEY_BASIC, basic),
    KEY(FLOW_DISSECTOR_KEY_IPV4_ADDRS, addrs), KEY(FLOW_DISSECTOR_KEY_IPV6_ADDRS, addrs),
    KEY(FLOW_DISSECTOR_KEY_PORTS, ports),
};
// Has no address or port keys, which suits callers that need only the protocols and offsets.
constexpr flow_dissector_key flow_keys_basic_dissector_keys[] = {
    KEY(FLOW_DISSECTOR_KEY_CONTROL, control),
    KEY(FLOW_DISSECTOR_KEY_BASIC, basic),
};
#undef KEY

}  // namespace

int init_default_flow_dissectors() {
  skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
  skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
                          ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
  skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
                          ARRAY_SIZE(flow_keys_basic_dissector_keys));
  return 0;
}
// Runs early in boot, so that the dissectors are filled before later init stages use them.
core_initcall(init_default_flow_dissectors);

}  // namespace zavik

// The IPv6 family's shared vocabulary: addresses and their classification,
// the header, the next-header and offload tables, the address notifier
// chains, the ICMPv6 error indirection, the pseudo-header sums and the
// `ipv6_stub` table other subsystems call through (net/ipv6/addrconf_core.cpp,
// protocol.cpp, ip6_checksum.cpp).
#pragma once

#include <net/checksum.h>
#include <net/ip.h>
#include <zavik/byteorder.h>
#include <zavik/in6.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

struct skbuff;
struct sock;
struct net;
struct notifier_block;
struct neigh_table;
struct net_device;
struct dst_entry;
struct flowi6;
struct udphdr;
struct ipv6_txoptions;

inline bool ipv6_addr_v4mapped(const in6_addr *a) {
  return !ipv6_addr_word(a, 0) && !ipv6_addr_word(a, 1) && ipv6_addr_word(a, 2) == 0x0000ffff;
}
inline bool ipv6_addr_loopback(const in6_addr *a) {
  return !ipv6_addr_word(a, 0) && !ipv6_addr_word(a, 1) && !ipv6_addr_word(a, 2) && ipv6_addr_word(a, 3) == 1;
}
// The IPv4 address (network order) in the last word of a.
inline __be32 ipv6_addr_v4(const in6_addr *a) {
  __be32 v;
  memcpy(&v, a->in6_u.u6_addr8 + 12, 4);
  return v;
}
inline void ipv6_addr_set_v4mapped(__be32 addr, in6_addr *a) {
  memset(a->in6_u.u6_addr8, 0, 10);
  a->in6_u.u6_addr8[10] = a->in6_u.u6_addr8[11] = 0xff;
  memcpy(a->in6_u.u6_addr8 + 12, &addr, 4);
}

// ---- Classification ---------------------------------------------------------------------------

// The low 16 bits of the type word.
inline constexpr int IPV6_ADDR_ANY = 0x0000, IPV6_ADDR_UNICAST = 0x0001, IPV6_ADDR_MULTICAST = 0x0002,
                     IPV6_ADDR_LOOPBACK = 0x0010, IPV6_ADDR_LINKLOCAL = 0x0020, IPV6_ADDR_SITELOCAL = 0x0040,
                     IPV6_ADDR_COMPATv4 = 0x0080, IPV6_ADDR_SCOPE_MASK = 0x00f0, IPV6_ADDR_MAPPED = 0x1000;
// Scopes, in bits 16 and up of the type word (and the nibble of a
// multicast address).
inline constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01, IPV6_ADDR_SCOPE_LINKLOCAL = 0x02,
                     IPV6_ADDR_SCOPE_SITELOCAL = 0x05, IPV6_ADDR_SCOPE_ORGLOCAL = 0x08,
                     IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

// The type flags of addr with its scope in bits 16 and up.
int __ipv6_addr_type(const in6_addr *addr);
inline int ipv6_addr_type(const in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }
inline int ipv6_addr_scope(const in6_addr *addr) { return __ipv6_addr_type(addr) & IPV6_ADDR_SCOPE_MASK; }
// Whether an address of this type is meaningful only with an interface:
// link-local unicast, and multicast of interface-local or link-local scope.
inline bool __ipv6_addr_needs_scope_id(int type) {
  return (type & IPV6_ADDR_LINKLOCAL) ||
         ((type & IPV6_ADDR_MULTICAST) && (type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)));
}

// ---- The header -------------------------------------------------------------------------------

inline constexpr unsigned int IPV6_MIN_MTU = 1280;
inline constexpr int NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_IPV6 = 41, NEXTHDR_ROUTING = 43,
                     NEXTHDR_FRAGMENT = 44, NEXTHDR_ICMP = 58, NEXTHDR_NONE = 59, NEXTHDR_DEST = 60;
inline constexpr int IPPROTO_ICMPV6 = 58;

struct ipv6hdr {
  u8 version_tc;  // version (high nibble), traffic class high nibble
  u8 flow_lbl[3];
  __be16 payload_len;
  u8 nexthdr;
  u8 hop_limit;
  in6_addr saddr;
  in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40, "the fixed IPv6 header");
inline ipv6hdr *ipv6_hdr(const skbuff *skb) { return reinterpret_cast<ipv6hdr *>(skb_network_header(skb)); }
// The flow information word (traffic class and flow label) of a header.
inline __be32 ip6_flowinfo(const ipv6hdr *hdr) {
  __be32 w;
  memcpy(&w, hdr, 4);
  return w & cpu_to_be32(0x0fffffff);
}

// The IPv6 control block of a received packet: offsets of the extension
// headers met (0: none).
struct inet6_skb_parm {
  int iif;
  __be16 ra;
  u16 dst0;
  u16 srcrt;
  u16 dst1;
  u16 lastopt;
  u16 nhoff;
  u16 flags;
  u16 frag_max_size;
};
inline constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x01, IP6SKB_FORWARDED = 0x02, IP6SKB_REROUTED = 0x04,
                     IP6SKB_ROUTERALERT = 0x08, IP6SKB_FRAGMENTED = 0x10, IP6SKB_HOPBYHOP = 0x20,
                     IP6SKB_JUMBOGRAM = 0x80;
static_assert(sizeof(inet6_skb_parm) <= 24, "the IPv6 block fits before the reassembly block");
inline inet6_skb_parm *IP6CB(const skbuff *skb) {
  return reinterpret_cast<inet6_skb_parm *>(const_cast<char *>(skb->cb));
}

// ---- Extension headers and transmit options ------------------------------------------------------

// The start of every extension header but the fragment header.
struct ipv6_opt_hdr {
  u8 nexthdr;
  u8 hdrlen;  // 8-byte units after the first 8
};
struct ipv6_rt_hdr {
  u8 nexthdr;
  u8 hdrlen;
  u8 type;
  u8 segments_left;
};

// A socket's extension headers to send: one allocation holding the record
// and then the headers it points at, shared by reference and freed a grace
// period after the last one goes (net/ipv6/exthdrs.cpp).
struct ipv6_txoptions {
  refcount_t refcnt;
  int tot_len;    // the whole allocation, charged to the socket
  u16 opt_flen;   // headers after a fragment header (dst1opt)
  u16 opt_nflen;  // hop-by-hop, dst0opt and the routing header
  ipv6_opt_hdr *hopopt;
  ipv6_opt_hdr *dst0opt;  // before the routing header; only sent with one
  ipv6_rt_hdr *srcrt;
  ipv6_opt_hdr *dst1opt;
  rcu_head rcu;
};

// Prepend the unfragmentable headers (routing header, the options before
// it, hop-by-hop) and the fragmentable ones (dst1opt); *proto is the
// running next-header value, *daddr_p the first hop (a routing header
// makes it its first address).
void ipv6_push_nfrag_opts(skbuff *skb, ipv6_txoptions *opt, u8 *proto, in6_addr **daddr_p, in6_addr *saddr);
void ipv6_push_frag_opts(skbuff *skb, ipv6_txoptions *opt, u8 *proto);
// The offset of the first header after the extension headers from start
// (*nexthdrp: its type), or -1; a non-first fragment stops at its fragment
// header with *nexthdrp 44.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);

// ---- Next-header and offload tables ------------------------------------------------------------

// An entry of the next-header table.
struct inet6_protocol {
  void (*early_demux)(skbuff *skb);
  void (*early_demux_handler)(skbuff *skb);
  int (*handler)(skbuff *skb);
  void (*err_handler)(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
  unsigned int flags;
};
inline constexpr unsigned int INET6_PROTO_NOPOLICY = 0x1, INET6_PROTO_FINAL = 0x2;
// An extension header GSO and GRO step over.
inline constexpr unsigned int INET6_PROTO_GSO_EXTHDR = 0x1;

inline constexpr int MAX_INET6_PROTOS = 256;
extern const inet6_protocol *inet6_protos[MAX_INET6_PROTOS];
extern const net_offload *inet6_offloads[MAX_INET6_PROTOS];

// 0, or -1 when the slot already holds an entry.
int inet6_add_protocol(const inet6_protocol *prot, unsigned char protocol);
// 0 when the slot held prot (it is cleared), -1 otherwise; returns after
// the readers of the slot are done.
int inet6_del_protocol(const inet6_protocol *prot, unsigned char protocol);
int inet6_add_offload(const net_offload *prot, unsigned char protocol);
int inet6_del_offload(const net_offload *prot, unsigned char protocol);

// ---- Address notifier chains (atomic: callbacks must not sleep) ---------------------------------

int register_inet6addr_notifier(notifier_block *nb);
int unregister_inet6addr_notifier(notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);
int register_inet6addr_validator_notifier(notifier_block *nb);
int unregister_inet6addr_validator_notifier(notifier_block *nb);
int inet6addr_validator_notifier_call_chain(unsigned long val, void *v);

// ---- ICMPv6 errors ----------------------------------------------------------------------------

using ip6_icmp_send_t = void(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr);
// 0, or -EBUSY when a sender is registered.
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
// 0 when fn was the sender (it is cleared), else -EINVAL.
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);
// Sends an ICMPv6 error about skb through the registered sender; nothing
// without one.
void icmpv6_send(skbuff *skb, u8 type, u8 code, u32 info);

// ---- Pseudo-header sums -----------------------------------------------------------------------

inline u16 csum_ipv6_magic(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto, u32 sum) {
  return csum_ipv6_magic(saddr->in6_u.u6_addr8, daddr->in6_u.u6_addr8, len, proto, sum);
}
// The unfolded pseudo-header sum, for a running sum set before the data
// is summed.
u32 csum_ipv6_partial(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto);
// Fills the UDP sum of a datagram about to be sent from saddr to daddr.
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len);
// Sets up the sum check of a received UDP or UDP-Lite datagram; non-zero
// when it is bad already.
int udp6_csum_init(skbuff *skb, udphdr *uh, int proto);

// ---- The table other subsystems reach IPv6 through --------------------------------------------

struct ipv6_stub {
  int (*ipv6_sock_mc_join)(sock *sk, int ifindex, const in6_addr *addr);
  int (*ipv6_sock_mc_drop)(sock *sk, int ifindex, const in6_addr *addr);
  dst_entry *(*ipv6_dst_lookup_flow)(net *n, const sock *sk, flowi6 *fl6, const in6_addr *final_dst);
  void (*udpv6_encap_enable)();
  void (*ndisc_send_na)(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                        bool solicited, bool override, bool inc_opt);
  neigh_table *nd_tbl;
};
// The fallback until the family has started: its route lookup answers
// -EAFNOSUPPORT, its other slots are empty.
extern const struct ipv6_stub *ipv6_stub;
dst_entry *eafnosupport_ipv6_dst_lookup_flow(net *n, const sock *sk, flowi6 *fl6, const in6_addr *final_dst);

// Whether the family runs: false when "ipv6.disable" was set at boot.
bool ipv6_mod_enabled();

}  // namespace zavik

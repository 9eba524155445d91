// ICMPv6: the message header, the types and codes the stack uses, the
// receive handler and the error sender (net/ipv6/icmp.cpp).
#pragma once

#include <zavik/in6.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

#include <net/flow.h>

namespace zavik {

struct net;
struct sock;
struct skbuff;
struct inet6_skb_parm;

struct icmp6hdr {
  u8 icmp6_type;
  u8 icmp6_code;
  u16 icmp6_cksum;
  union {
    __be32 un_data32[1];
    __be16 un_data16[2];
    u8 un_data8[4];
  } icmp6_dataun;
};
static_assert(sizeof(icmp6hdr) == 8, "the ICMPv6 header");
inline icmp6hdr *icmp6_hdr(const skbuff *skb) { return reinterpret_cast<icmp6hdr *>(skb_transport_header(skb)); }

inline constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_TIME_EXCEED = 3, ICMPV6_PARAMPROB = 4;
inline constexpr u8 ICMPV6_INFOMSG_MASK = 0x80;
inline constexpr u8 ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129, ICMPV6_MGM_QUERY = 130,
                    ICMPV6_MGM_REPORT = 131, ICMPV6_MGM_REDUCTION = 132, NDISC_ROUTER_SOLICITATION = 133,
                    NDISC_REDIRECT = 137, ICMPV6_NI_QUERY = 139, ICMPV6_NI_REPLY = 140,
                    ICMPV6_MLD2_REPORT = 143, ICMPV6_DHAAD_REQUEST = 144, ICMPV6_DHAAD_REPLY = 145,
                    ICMPV6_MOBILE_PREFIX_SOL = 146, ICMPV6_MOBILE_PREFIX_ADV = 147;
// Destination unreachable codes.
inline constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_NOT_NEIGHBOUR = 2, ICMPV6_ADDR_UNREACH = 3,
                    ICMPV6_PORT_UNREACH = 4, ICMPV6_POLICY_FAIL = 5, ICMPV6_REJECT_ROUTE = 6;
// Time exceeded and parameter problem codes.
inline constexpr u8 ICMPV6_EXC_HOPLIMIT = 0, ICMPV6_EXC_FRAGTIME = 1;
inline constexpr u8 ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2;

// The ICMPv6 type and code of a flow sit where the ports of others do.
inline u8 &fl6_icmp_type(flowi6 *fl6) { return reinterpret_cast<u8 *>(&fl6->uli)[0]; }
inline u8 &fl6_icmp_code(flowi6 *fl6) { return reinterpret_cast<u8 *>(&fl6->uli)[1]; }

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr);
void icmpv6_param_prob(skbuff *skb, u8 code, int pos);
int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len);
int icmpv6_rcv(skbuff *skb);
void icmpv6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
void icmpv6_notify(skbuff *skb, u8 type, u8 code, __be32 info);
// Sets *err to the socket error of a received ICMPv6 error; whether it is fatal.
int icmpv6_err_convert(u8 type, u8 code, int *err);
int icmpv6_push_pending_frames(sock *sk, flowi6 *fl6, icmp6hdr *thdr, int len);
void icmpv6_flow_init(sock *sk, flowi6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif);
// The per-destination limit of an error of this type to fl6's destination.
bool icmpv6_xrlim_allow(net *n, u8 type, flowi6 *fl6);
int icmpv6_init();
void icmpv6_cleanup();

}  // namespace zavik

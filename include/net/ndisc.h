// Neighbour discovery: the message and option formats, the IPv6 neighbour
// table `nd_tbl`, the senders of solicitations, advertisements and
// redirects, and the receive handler of ICMPv6 types 133 to 137
// (net/ipv6/ndisc.cpp, ndisc_rx.cpp).
#pragma once

#include <net/icmpv6.h>
#include <net/neighbour.h>
#include <zavik/in6.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct skbuff;
struct sock;
struct sysctl_table;
struct inet6_dev;

inline constexpr u8 NDISC_ROUTER_ADVERTISEMENT = 134, NDISC_NEIGHBOUR_SOLICITATION = 135,
                    NDISC_NEIGHBOUR_ADVERTISEMENT = 136;

// Option types.
inline constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1, ND_OPT_TARGET_LL_ADDR = 2, ND_OPT_PREFIX_INFO = 3,
                    ND_OPT_REDIRECT_HDR = 4, ND_OPT_MTU = 5, ND_OPT_NONCE = 14, ND_OPT_RDNSS = 25,
                    ND_OPT_DNSSL = 31;
// Slot 0 of the parsed array holds the last prefix option; slots 1 to 14
// the first option of each type.
inline constexpr int ND_OPT_PREFIX_INFO_END = 0, ND_OPT_ARRAY_MAX = 15;
inline constexpr int NDISC_NONCE_SIZE = 6;
// Advertisement flags (the word at offset 4, network order) and router
// advertisement flags (byte 5).
inline constexpr u32 ND_NA_ROUTER = 0x80000000, ND_NA_SOLICITED = 0x40000000, ND_NA_OVERRIDE = 0x20000000;
inline constexpr u8 ND_RA_MANAGED = 0x80, ND_RA_OTHER = 0x40;
// The redirected-header option holds at most what fits a minimum MTU
// packet with the two IPv6 headers and the redirect's fixed part.
inline constexpr int NDISC_REDIRECT_MAX = 1280 - 40 - 40;
inline constexpr int ND_MSG_LEN = 24, RS_MSG_LEN = 8, RA_MSG_LEN = 16, RD_MSG_LEN = 40;
// Hardware type whose link-layer options carry two pad bytes.
inline constexpr u16 ARPHRD_ND_INFINIBAND = 32;

struct nd_opt_hdr {
  u8 nd_opt_type;
  u8 nd_opt_len;  // in units of 8 bytes
};

// Solicitation and advertisement: the ICMPv6 header, the target, options.
struct nd_msg {
  icmp6hdr icmph;
  in6_addr target;
};
static_assert(sizeof(nd_msg) == ND_MSG_LEN, "the solicitation's fixed part");
// Router advertisement: hop limit and flags in the ICMPv6 header's data,
// router lifetime in its second half word.
struct ra_msg {
  icmp6hdr icmph;
  __be32 reachable_time;  // milliseconds
  __be32 retrans_timer;  // milliseconds
};
static_assert(sizeof(ra_msg) == RA_MSG_LEN, "the router advertisement's fixed part");
struct rd_msg {
  icmp6hdr icmph;
  in6_addr target;
  in6_addr dest;
};
static_assert(sizeof(rd_msg) == RD_MSG_LEN, "the redirect's fixed part");

// The options of one message: pointers into it.
struct ndisc_options {
  nd_opt_hdr *nd_opt_array[ND_OPT_ARRAY_MAX];
  nd_opt_hdr *nd_useropts;  // the first user option
  nd_opt_hdr *nd_useropts_end;  // the last one
};
inline nd_opt_hdr *nd_opts_src_lladdr(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_SOURCE_LL_ADDR]; }
inline nd_opt_hdr *nd_opts_tgt_lladdr(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_TARGET_LL_ADDR]; }
inline nd_opt_hdr *nd_opts_pi(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_PREFIX_INFO]; }
inline nd_opt_hdr *nd_opts_pi_end(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_PREFIX_INFO_END]; }
inline nd_opt_hdr *nd_opts_rh(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_REDIRECT_HDR]; }
inline nd_opt_hdr *nd_opts_mtu(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_MTU]; }
inline nd_opt_hdr *nd_opts_nonce(const ndisc_options *o) { return o->nd_opt_array[ND_OPT_NONCE]; }

// What a device type may add to neighbour discovery (dev->ndisc_ops);
// every slot may be NULL.
struct ndisc_ops {
  // Whether an option type is one for user space.
  bool (*is_useropt)(u8 nd_opt_type);
  // Claims an option before the generic parser sees it: nonzero when taken.
  int (*parse_options)(const net_device *dev, nd_opt_hdr *nd_opt, ndisc_options *ndopts);
  // Runs after the core has updated an entry from a message.
  void (*update)(const net_device *dev, neighbour *n, u32 flags, u8 icmp6_type, const ndisc_options *ndopts);
  // Bytes the device adds to a link-layer option of a message of this type.
  int (*opt_addr_space)(const net_device *dev, u8 icmp6_type);
  // Writes those bytes.
  void (*fill_addr_option)(const net_device *dev, skbuff *skb, u8 icmp6_type);
};
inline const ndisc_ops *dev_ndisc_ops(const net_device *dev) {
  return static_cast<const ndisc_ops *>(dev->ndisc_ops);
}

// ---- Options ------------------------------------------------------------------------------------

// The pad before the address in a link-layer option of this device type.
inline int ndisc_addr_option_pad(unsigned short type) { return type == ARPHRD_ND_INFINIBAND ? 2 : 0; }
// Bytes of an option holding len data bytes after its two-byte header.
inline int ndisc_opt_space(int len) { return (len + 2 + 7) & ~7; }
inline int __ndisc_opt_addr_space(unsigned char addr_len, int pad) { return ndisc_opt_space(addr_len + pad); }
// The size of a link-layer option of dev in a message of type icmp6_type.
int ndisc_opt_addr_space(const net_device *dev, u8 icmp6_type);
// The address in a link-layer option, or NULL when the option's length is
// not the device's.
u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev, u8 icmp6_type);
// Writes a link-layer option of type type with data (data_len bytes) and
// the device's pad at opt; returns the byte after it.
u8 *__ndisc_fill_addr_option(u8 *opt, int type, const void *data, int data_len, int pad);
// Parses opt_len bytes of options at opt into ndopts; NULL when they do
// not parse (ndopts may then be partly filled).
ndisc_options *ndisc_parse_options(const net_device *dev, u8 *opt, int opt_len, ndisc_options *ndopts);
bool ndisc_is_useropt(const net_device *dev, const nd_opt_hdr *opt);
// The next option of cur's type up to end, or NULL.
nd_opt_hdr *ndisc_next_option(nd_opt_hdr *cur, nd_opt_hdr *end);
// The next user option after cur up to end, or NULL.
nd_opt_hdr *ndisc_next_useropt(const net_device *dev, nd_opt_hdr *cur, nd_opt_hdr *end);
// The length of a redirected-header option for a packet of pkt_len bytes
// next to a link-layer option of ll_len bytes.
int ndisc_redirect_hdr_len(unsigned int pkt_len, int ll_len);

// The link-layer group address of an IPv6 address on dev: 0 or -EINVAL.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir);
// The solicited-node group ff02::1:ffXX:XXXX of addr.
void ndisc_solict_mult(const in6_addr *addr, in6_addr *solicited);
bool ndisc_is_solict_mult(const in6_addr *addr);

// ---- The table ----------------------------------------------------------------------------------

extern neigh_table nd_tbl;
u32 ndisc_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd);
bool ndisc_key_eq(const neighbour *n, const void *pkey);
// A held entry for addr on dev, created when missing; NULL or an error
// pointer when it cannot be.
neighbour *ndisc_lookup_or_create(const in6_addr *addr, net_device *dev, bool create);

// ---- Sending ------------------------------------------------------------------------------------

void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr,
                   u64 nonce);
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);
void ndisc_send_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr);
void ndisc_send_unsol_na(net_device *dev);
void ndisc_send_redirect(skbuff *skb, const in6_addr *target);
// The ND control socket of the namespace (hop limit 255, no multicast loop).
sock *ndisc_sock(const net *n);
void ndisc_update(const net_device *dev, neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
                  u8 icmp6_type, const ndisc_options *ndopts);

// ---- Receiving and settings ------------------------------------------------------------------

int ndisc_rcv(skbuff *skb);
// The delayed proxy answer: runs the solicitation again and frees it.
void pndisc_redo(skbuff *skb);
int ndisc_ifinfo_sysctl_change(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

int ndisc_init();
void ndisc_cleanup();
int ndisc_late_init();
void ndisc_late_cleanup();

}  // namespace zavik

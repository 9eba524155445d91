// Duplicate address detection, router solicitation, interface identifiers
// and stateless autoconfiguration (net/ipv6/addrconf_dad.cpp,
// addrconf_ifid.cpp, addrconf_auto.cpp).
#pragma once

#include <net/if_inet6.h>
#include <zavik/byteorder.h>

namespace zavik {

struct net_device;

// ---- Interface identifiers ------------------------------------------------------------------------

// The ISATAP identifier of the IPv4 address addr (network order) into
// eui: 0, or -1 for 0.0.0.0.
int __ipv6_isatap_ifid(u8 *eui, __be32 addr);
// Completes *addr, whose first 8 bytes are the prefix, with idev's
// stable-privacy identifier for dad_count: 0, or -1 when there is no secret
// or every count up to "idgen_retries" gives a reserved identifier.
int ipv6_generate_stable_address(in6_addr *addr, u8 dad_count, const inet6_dev *idev);
// Draws a new random identifier for idev's temporary addresses, never a
// reserved one.
void ipv6_regen_rndid(inet6_dev *idev);

// ---- Duplicate address detection and router solicitation ---------------------------------------

// Reports a duplicate of ifp seen on the link; consumes the caller's
// reference. Runs in the receive path: the teardown is left to the DAD work.
void addrconf_dad_failure(inet6_ifaddr *ifp);
// The DAD work item of an address (on the "ipv6_addrconf" workqueue).
void addrconf_dad_work(work_struct *w);
// Stops ifp's pending DAD work, dropping the reference the work held.
void addrconf_del_dad_work(inet6_ifaddr *ifp);
// The ND retransmission time of idev (ticks), which paces DAD probes: one
// second until neighbour discovery gives the device its parameters.
unsigned long addrconf_nd_retrans_time(const inet6_dev *idev);
// The solicitation back-off: the first interval from the setting, and the
// next one from the current, capped near max (ticks).
s32 rfc3315_s14_backoff_init(s32 irt);
s32 rfc3315_s14_backoff_update(s32 rt, s32 mrt);

// ---- Stateless autoconfiguration -------------------------------------------------------------------

// Prefix Information option of a router advertisement (wire format).
struct prefix_info {
  u8 type;
  u8 length;
  u8 prefix_len;
  u8 flags;  // PREFIX_INFO_ONLINK, PREFIX_INFO_AUTOCONF
  __be32 valid;
  __be32 prefered;
  __be32 reserved2;
  in6_addr prefix;
};
static_assert(sizeof(prefix_info) == 32, "the option is 32 bytes on the wire");
inline constexpr u8 PREFIX_INFO_ONLINK = 0x80, PREFIX_INFO_AUTOCONF = 0x40;

// Acts on one Prefix Information option received on dev: the on-link route
// and the autoconfigured address with its temporary addresses. sllao: the
// advertisement carried a source link-layer address.
void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao);

}  // namespace zavik

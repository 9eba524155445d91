// IPv6 address configuration: the device records and their events, the
// link-local address, the settings of net.ipv6 and net.ipv6.conf, and the
// start-up of both (net/ipv6/addrconf.cpp, addrconf_sysctl.cpp).
#pragma once

#include <net/if_inet6.h>

namespace zavik {

struct net;
struct workqueue;
struct rt6_info;

// The workqueue of the address work items (DAD, lifetimes): one at a time.
extern workqueue *addrconf_wq;

// The record of dev, created when missing; NULL when it cannot be.
// Requires RTNL.
inet6_dev *ipv6_find_idev(net_device *dev);
// The record for an address to be configured on dev: -ENOBUFS without
// one, -EACCES while "disable_ipv6" is set. Requires RTNL.
inet6_dev *addrconf_add_dev(net_device *dev);
// Configures the link-local address of an autoconfigured device type.
void addrconf_dev_config(net_device *dev);
// Takes dev's IPv6 state down (how 0) or away (how 1). -ENODEV without a
// record. Requires RTNL.
int addrconf_ifdown(net_device *dev, int how);
// Reacts to a change of a device's "forwarding".
void dev_forward_change(inet6_dev *idev);
// The device notifier's handling of one event for dev.
int addrconf_notify_dev(unsigned long event, net_device *dev, void *ptr);

// The address-configuration start-up and its undo (family start-up).
int addrconf_init();
void addrconf_cleanup();

// The static templates of "all" and "default".
extern ipv6_devconf ipv6_devconf_tmpl_all, ipv6_devconf_tmpl_dflt;

// The directories of a device's settings.
int addrconf_sysctl_register(inet6_dev *idev);
void addrconf_sysctl_unregister(inet6_dev *idev);
// The namespace's "all" and "default" copies with their directories.
int addrconf_init_net(net *n);
void addrconf_exit_net(net *n);
// The net.ipv6 tables: once for the system and per namespace.
int ipv6_sysctl_register();
void ipv6_sysctl_unregister();

// Whether an address of this device type and mode gets a link-local
// address; the EUI-64 identifier of dev into eui (0), or -1.
int ipv6_generate_eui64(u8 *eui, net_device *dev);

// ---- Addresses (net/ipv6/addrconf.cpp) ----

// Adds addr to idev (peer_addr may be NULL): the new address with one
// reference for the caller, or an encoded error. Router advertisements add
// addresses from the receive path, so this does not sleep.
inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, const in6_addr *addr, const in6_addr *peer_addr, int plen, int scope,
                            u32 flags, u32 valid_lft, u32 prefered_lft);
// Deletes ifp with its routes and memberships; consumes the caller's
// reference. Requires RTNL.
void ipv6_del_addr(inet6_ifaddr *ifp);

// Whether addr is one of the host's usable addresses (on dev, or on any
// device when dev is NULL).
int ipv6_chk_addr(net *n, const in6_addr *addr, const net_device *dev, int strict);
// The same with the flags banned given (an optimistic address is not
// tentative).
int ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev, int strict, u32 banned_flags);
// The matching address with a reference, or NULL.
inet6_ifaddr *ipv6_get_ifaddr(net *n, const in6_addr *addr, net_device *dev, int strict);
int ipv6_count_addresses(inet6_dev *idev);
// The first link-local address of the device without banned flags: 0, or
// -EADDRNOTAVAIL.
int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags);
int __ipv6_get_lladdr(inet6_dev *idev, in6_addr *addr, u32 banned_flags);
// Whether an address of dev covers addr with its own prefix length, or
// shares its first prefix_len bits.
int ipv6_chk_prefix(const in6_addr *addr, net_device *dev);
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned int prefix_len, net_device *dev);

// The prefix route of pfx/plen on dev with all of flags and none of
// noflags, held; NULL when there is none.
rt6_info *addrconf_get_prefix_route(const in6_addr *pfx, int plen, const net_device *dev, u32 flags, u32 noflags);
// The solicited-node group of addr on dev.
void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited);
void addrconf_join_solict(net_device *dev, const in6_addr *addr);
void addrconf_leave_solict(inet6_dev *idev, const in6_addr *addr);

// The lifetime check, with RTNL held.
void addrconf_verify_rtnl();

// ---- What addresses ask of other services ----

// Routing: the host (or anycast) route of an address, not inserted yet, or
// an encoded error; forgetting a removed address as preferred source.
rt6_info *addrconf_dst_alloc(inet6_dev *idev, const in6_addr *addr, bool anycast);
void rt6_remove_prefsrc(inet6_ifaddr *ifp);
// Anycast memberships of a device.
int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr);
int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr);
// Temporary addresses: a new one made from the public address ifp (0, or
// -1), and the refresh of those made from it.
int ipv6_create_tempaddr(inet6_ifaddr *ifp, inet6_ifaddr *ift);
void manage_tempaddrs(inet6_dev *idev, inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now);
// Neighbour discovery: a router solicitation from saddr to daddr.
void ndisc_send_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr);

// Sets the device's token: -EINVAL on loopback and no-ARP devices, or
// where advertisements or solicitations are off. Requires RTNL.
int inet6_set_iftoken(inet6_dev *idev, const in6_addr *token);
// A duplicate of a tentative address was seen; consumes the reference.
void addrconf_dad_failure(inet6_ifaddr *ifp);
// A prefix information option of a router advertisement.
void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao);

// An advertisement from saddr is being taken in on idev, until
// ipv6_ra_source_end: its router is heard now (a record when heard again,
// the ring of those heard once otherwise), and the learnt routes and
// addresses it adds are marked as its router's (idev->ra_cur).
void ipv6_ra_source_begin(inet6_dev *idev, const in6_addr *saddr);
inline void ipv6_ra_source_end(inet6_dev *idev) { idev->ra_cur = 0; }
// Whether a learnt entry of the router with record id a, last heard at
// a_heard, gives its place up before one of router b heard at b_heard.
bool ipv6_ra_goes_before(const inet6_dev *idev, u32 a, unsigned long a_heard, u32 b, unsigned long b_heard);
// Whether a learnt entry of router src, last heard at `heard`, may give its
// place up to the advertisement being taken in (to a bound's room when
// none is): one of its own router's unless this advertisement named it,
// else one of a router that does not stand above its router.
bool ipv6_ra_may_take(const inet6_dev *idev, u32 src, unsigned long heard);
// The mark of a learnt entry of router src that the advertisement being
// taken in names again: its router's when src does not stand above that,
// else src.
u32 __ipv6_ra_mark(const inet6_dev *idev, u32 src);
inline u32 ipv6_ra_mark(const inet6_dev *idev, u32 src) {
  u32 cur = idev->ra_cur;
  return !cur || src == cur ? src : __ipv6_ra_mark(idev, src);
}
// Whether dev (any device when NULL) has the anycast address.
bool ipv6_chk_acast_addr(net *n, net_device *dev, const in6_addr *addr);

}  // namespace zavik

// IPv6 address configuration: the device records and their events, the
// link-local address, the settings of net.ipv6 and net.ipv6.conf, and the
// start-up of both (net/ipv6/addrconf.cpp, addrconf_sysctl.cpp).
#pragma once

#include <net/if_inet6.h>

namespace zavik {

struct net;
struct workqueue;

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

// Whether addr is one of the host's usable addresses (on dev, or on any
// device when dev is NULL).
int ipv6_chk_addr(net *n, const in6_addr *addr, const net_device *dev, int strict);
// The same with banned flags (an optimistic address counts as not
// tentative).
int ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev, int strict, u32 banned_flags);
// The held address record of addr (on dev, or any device when NULL), or NULL.
inet6_ifaddr *ipv6_get_ifaddr(net *n, const in6_addr *addr, net_device *dev, int strict);
// The first link-local address of dev without banned flags: 0 or -EADDRNOTAVAIL.
int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags);
void in6_ifa_put(inet6_ifaddr *ifp);
// A duplicate of a tentative address was seen; consumes the reference.
void addrconf_dad_failure(inet6_ifaddr *ifp);
// A prefix information option of a router advertisement.
void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao);
// Whether dev (any device when NULL) has the anycast address.
bool ipv6_chk_acast_addr(net *n, net_device *dev, const in6_addr *addr);

}  // namespace zavik

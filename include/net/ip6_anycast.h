// IPv6 anycast addresses (net/ipv6/anycast.cpp): the per-device records
// with their local routes and solicited-node groups, the per-socket
// memberships, the queries and /proc/net/anycast6.
#pragma once

#include <net/if_inet6.h>
#include <zavik/in6.h>
#include <zavik/refcount.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct rt6_info;
struct sock;

// One anycast address of a device, in the list headed by its `inet6_dev`.
struct ifacaddr6 {
  in6_addr aca_addr;
  inet6_dev *aca_idev;  // held
  rt6_info *aca_rt;  // the local route, held (none while routing keeps no host routes)
  ifacaddr6 *aca_next;
  int aca_users;  // socket memberships plus address-configuration joins
  refcount_t aca_refcnt;
  unsigned long aca_cstamp;  // ticks
  unsigned long aca_tstamp;  // ticks
};

// One membership of a socket, in the list headed by its `ipv6_pinfo`.
struct ipv6_ac_socklist {
  in6_addr acl_addr;
  int acl_ifindex;
  ipv6_ac_socklist *acl_next;
};

inline ifacaddr6 *ipv6_ac_first(const inet6_dev *idev) { return idev->ac_list; }

// Under RTNL. A socket's memberships: join needs the network-administration
// capability; drop answers -ENOENT for an address never joined.
int ipv6_sock_ac_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_ac_drop(sock *sk, int ifindex, const in6_addr *addr);
// Leaves every membership of sk: under RTNL, and taking RTNL itself.
void __ipv6_sock_ac_close(sock *sk);
void ipv6_sock_ac_close(sock *sk);

// A device's records: one more user, or a new record with its route and
// group (-ENODEV for a dead record); one user fewer (-ENOENT when absent).
int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr);
int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr);
void ipv6_ac_destroy_dev(inet6_dev *idev);

bool ipv6_chk_acast_dev(net_device *dev, const in6_addr *addr);
// Whether dev, or any device of n when dev is null, has addr.
bool ipv6_chk_acast_addr(net *n, net_device *dev, const in6_addr *addr);
// As above, on dev alone for a link-local address, on every device else.
bool ipv6_chk_acast_addr_src(net *n, net_device *dev, const in6_addr *addr);

int ac6_proc_init(net *n);
void ac6_proc_exit(net *n);

}  // namespace zavik

// The start-up and undo routines of the IPv6 modules, which the family's
// start-up (net/ipv6/af_inet6.cpp) calls in a fixed order, and the calls
// the family's socket and device layers make into them. Each start-up
// routine undoes its own partial work on failure and returns the error.
#pragma once

#include <net/ipv6.h>
#include <zavik/compiler.h>

namespace zavik {

struct sock;
struct skbuff;
struct net;
struct net_device;
struct packet_type;
struct inet6_dev;
struct inet6_ifaddr;
struct ipv6_devconf;
struct neigh_table;
struct sysctl_table;
struct dst_entry;
struct flowi6;
struct ipv6_txoptions;
struct rt6_info;

int rawv6_init();
void rawv6_exit();
int ip6_mr_init();
void ip6_mr_cleanup();
int icmpv6_init();
void icmpv6_cleanup();
int ndisc_init();
void ndisc_cleanup();
int igmp6_init();
void igmp6_cleanup();
int ipv6_netfilter_init();
void ipv6_netfilter_fini();
int raw6_proc_init();
void raw6_proc_exit();
int udplite6_proc_init();
void udplite6_proc_exit();
int ipv6_misc_proc_init();
void ipv6_misc_proc_exit();
int if6_proc_init();
void if6_proc_exit();
int ip6_route_init();
void ip6_route_cleanup();
int ndisc_late_init();
void ndisc_late_cleanup();
int ip6_flowlabel_init();
void ip6_flowlabel_cleanup();
int ipv6_exthdrs_init();
void ipv6_exthdrs_exit();
int ipv6_frag_init();
void ipv6_frag_exit();
int udpv6_init();
void udpv6_exit();
int udplitev6_init();
void udplitev6_exit();
int udpv6_offload_init();
int udpv6_offload_exit();
int tcpv6_init();
void tcpv6_exit();
int pingv6_init();
void pingv6_exit();
int seg6_init();
void seg6_exit();
int igmp6_late_init();
void igmp6_late_cleanup();

// The receive handler of EtherType 0x86DD.
int ipv6_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);

// The /proc/net files the namespace start-up makes.
int udp6_proc_init(net *n);
void udp6_proc_exit(net *n);
int tcp6_proc_init(net *n);
void tcp6_proc_exit(net *n);
int ac6_proc_init(net *n);
void ac6_proc_exit(net *n);

// A socket's memberships and flow labels, dropped when it goes.
void ipv6_sock_mc_close(sock *sk);
void ipv6_sock_ac_close(sock *sk);
void fl6_free_socklist(sock *sk);

// The flow's destination after the routing header of opt: final gets the
// true destination and is returned, or NULL without such a header.
const in6_addr *fl6_update_dst(flowi6 *fl6, const ipv6_txoptions *opt, in6_addr *orig);

// The route ioctls, and the address ioctls.
int ipv6_route_ioctl(net *n, unsigned int cmd, void __user *arg);
int addrconf_add_ifaddr(net *n, void __user *arg);
int addrconf_del_ifaddr(net *n, void __user *arg);
int addrconf_set_dstaddr(net *n, void __user *arg);

// The route-lookup slot of the published `ipv6_stub`, and the other calls
// it carries.
dst_entry *ip6_dst_lookup_flow(net *n, const sock *sk, flowi6 *fl6, const in6_addr *final_dst);
int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr);
void udpv6_encap_enable();
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt);

// What the device layer asks of MLD, anycast, routing, neighbour
// discovery, DAD, the statistics files and the address messages.
void ipv6_mc_init_dev(inet6_dev *idev);
void ipv6_mc_destroy_dev(inet6_dev *idev);
void ipv6_mc_up(inet6_dev *idev);
void ipv6_mc_down(inet6_dev *idev);
void ipv6_mc_unmap(inet6_dev *idev);
void ipv6_mc_remap(inet6_dev *idev);
int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr);
int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr);
void ipv6_ac_destroy_dev(inet6_dev *idev);
void rt6_ifdown(net *n, net_device *dev);
void rt6_mtu_change(net_device *dev, unsigned int mtu);
void rt6_purge_dflt_routers(net *n);
void ip6_route_init_special_entries();
void addrconf_add_mroute(net_device *dev);
void addrconf_prefix_route(const in6_addr *pfx, int plen, net_device *dev, unsigned long expires, u32 flags);
void addrconf_dad_start(inet6_ifaddr *ifp);
// Starts DAD of every tentative address of idev waiting for it.
void addrconf_dad_run(inet6_dev *idev);
// The router-solicitation timer of a record (data: the record).
void addrconf_rs_timer(unsigned long data);
// The subnet-router anycast group of an address while forwarding.
void addrconf_join_anycast(inet6_ifaddr *ifp);
void addrconf_leave_anycast(inet6_ifaddr *ifp);
// Re-installs the routes of the permanent addresses dev kept while down.
void addrconf_permanent_addr(net_device *dev);
// The address lifetime check: run now, and stop it.
void addrconf_verify();
void addrconf_verify_stop();
// Sets or clears the no-policy flag of the host routes of idev's addresses.
void addrconf_disable_policy_idev(inet6_dev *idev, int val);
// What DAD asks of neighbour discovery and MLD: a solicitation for solicit
// to daddr from saddr (:: for DAD) with a DAD nonce (0: none), and the news
// that the device's link-local address passed DAD.
void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr, u64 nonce);
void ipv6_mc_dad_complete(inet6_dev *idev);
int snmp6_register_dev(inet6_dev *idev);
int snmp6_unregister_dev(inet6_dev *idev);
void inet6_ifinfo_notify(int event, inet6_dev *idev);
void ipv6_ifa_notify(int event, inet6_ifaddr *ifp);
void inet6_netconf_notify_devconf(net *n, int event, int type, int ifindex, ipv6_devconf *devconf);
int addrconf_rtnl_init();
void addrconf_rtnl_exit();
int ipv6_addr_label_init();
void ipv6_addr_label_cleanup();
// The settings of net.ipv6.route and net.ipv6.icmp: copies for a namespace.
sysctl_table *ipv6_route_sysctl_init(net *n);
sysctl_table *ipv6_icmp_sysctl_init(net *n);

// What the output path and ICMPv6 call in source-address selection, MLD,
// multicast routing, the socket error queues, raw sockets and path-MTU
// routes.
int ipv6_dev_get_saddr(net *n, const net_device *dev, const in6_addr *daddr, unsigned int prefs, in6_addr *saddr);
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr);
bool ipv6_chk_acast_addr_src(net *n, net_device *dev, const in6_addr *addr);
bool mroute6_socket(net *n, skbuff *skb);
void ipv6_local_error(sock *sk, int err, flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(sock *sk, flowi6 *fl6, u32 mtu);
void raw6_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
int ndisc_rcv(skbuff *skb);
int igmp6_event_query(skbuff *skb);
int igmp6_event_report(skbuff *skb);
void ip6_update_pmtu(skbuff *skb, net *n, __be32 mtu, int oif, u32 mark, u32 uid);

}  // namespace zavik

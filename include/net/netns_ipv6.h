// The per-namespace IPv6 settings and state (`net::ipv6`). The net.ipv6
// sysctl tables point into it; the family's start-up fills it.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct ctl_table_header;
struct inet_peer_base;
struct ipv6_devconf;
struct mr6_table;
struct sysctl_table;
struct proc_dir_entry;
struct sock;

struct netns_ipv6 {
  // The family-wide settings under net.ipv6.
  struct {
    int bindv6only;
    int anycast_src_echo_reply;
    int flowlabel_consistency;
    int auto_flowlabels;
    int fwmark_reflect;
    int idgen_retries;
    int idgen_delay;  // ticks
    int flowlabel_state_ranges;
    int ip_nonlocal_bind;
    int flowlabel_reflect;
    int icmpv6_time;  // ticks: net.ipv6.icmp "ratelimit"
    sysctl_table *hdr_table;  // the namespace's copy of the family table
    ctl_table_header *hdr;
    sysctl_table *route_table;
    ctl_table_header *route_hdr;
    sysctl_table *icmp_table;
    ctl_table_header *icmp_hdr;
  } sysctl;
  // The device configuration copies "all" and "default".
  ipv6_devconf *devconf_all;
  ipv6_devconf *devconf_dflt;
  // Long-lived state per remote address (ICMPv6 rate tokens).
  inet_peer_base *peers;
  // MLD's control socket, and the socket of address-requested joins.
  sock *igmp_sk;
  sock *mc_autojoin_sk;
  // The sending socket of TCP's stateless replies.
  sock *tcp_sk;
  // The counter blocks (shown by the statistics files; nothing counts yet).
  struct {
    u32 *udp_stats_in6;  // 9
    u32 *udplite_stats_in6;  // 9
    u64 *ipv6;  // 37
    u32 *icmpv6;  // 6
    u32 *icmpv6msg;  // 512: 256 types, in and out
  } mib;
  // /proc/net/dev_snmp6, the directory of the devices' counter files.
  proc_dir_entry *proc_dev_snmp;
  // Counts address events; routing compares it to drop cached source
  // choices.
  int dev_addr_genid;
  // The address-label policy table: entries from the longest prefix to
  // the shortest, and the sequence of its changes.
  struct {
    list_head head;
    u32 seq;
  } ip6addrlbl_table;
  // The multicast routing table, made at namespace start.
  mr6_table *mrt6;
};

}  // namespace zavik

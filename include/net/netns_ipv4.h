// The per-namespace IPv4 settings and state (`net::ipv4`). The net.ipv4
// sysctl tables point into it; each protocol reads its own fields.
#pragma once

#include <zavik/seqlock.h>
#include <zavik/types.h>
#include <zavik/uidgid.h>

namespace zavik {

struct sock;
struct ctl_table_header;

struct netns_ipv4 {
  // net.ipv4.ip_local_port_range, written under the sequence counter.
  struct {
    seqlock_t lock;
    int range[2];
    bool warned;  // the parity message was printed
  } ip_local_ports;
  // net.ipv4.ping_group_range.
  struct {
    seqlock_t lock;
    kgid_t range[2];
  } ping_group_range;
  unsigned long *sysctl_local_reserved_ports;  // 65536 bits
  int sysctl_ip_prot_sock;  // ip_unprivileged_port_start

  int sysctl_icmp_echo_ignore_all;
  int sysctl_icmp_echo_ignore_broadcasts;
  int sysctl_icmp_ignore_bogus_error_responses;
  int sysctl_icmp_errors_use_inbound_ifaddr;
  int sysctl_icmp_ratelimit;  // jiffies
  int sysctl_icmp_ratemask;

  int sysctl_ip_dynaddr;
  int sysctl_ip_early_demux;
  int sysctl_udp_early_demux;
  int sysctl_tcp_early_demux;
  int sysctl_ip_default_ttl;
  int sysctl_ip_no_pmtu_disc;
  int sysctl_ip_nonlocal_bind;
  int sysctl_fwmark_reflect;

  int sysctl_igmp_max_memberships;
  int sysctl_igmp_max_msf;
  int sysctl_igmp_llm_reports;
  int sysctl_igmp_qrv;
  // The datagram socket whose memberships join the groups of addresses
  // added with IFA_F_MCAUTOJOIN.
  sock *mc_autojoin_sk;

  // ICMP's control socket (one processor).
  sock *icmp_sk;
  // The SNMP counter blocks.
  struct {
    u32 *tcp_statistics;  // 16
    u64 *ip_statistics;  // 37
    u32 *net_statistics;  // 114
    u32 *udp_statistics;  // 9
    u32 *udplite_statistics;  // 9
    u32 *icmp_statistics;  // 28
    unsigned long *icmpmsg_statistics;  // 512: output types, then input types
  } mib;
  ctl_table_header *ipv4_hdr;

  // TCP: the control socket of stateless replies and the namespace's
  // settings (jiffies where the setting is in seconds).
  sock *tcp_sk;
  int sysctl_tcp_ecn;
  int sysctl_tcp_ecn_fallback;
  int sysctl_tcp_fwmark_accept;
  int sysctl_tcp_mtu_probing;
  int sysctl_tcp_base_mss;
  int sysctl_tcp_min_snd_mss;
  int sysctl_tcp_probe_threshold;
  u32 sysctl_tcp_probe_interval;
  int sysctl_tcp_keepalive_time;
  int sysctl_tcp_keepalive_probes;
  int sysctl_tcp_keepalive_intvl;
  int sysctl_tcp_syn_retries;
  int sysctl_tcp_synack_retries;
  int sysctl_tcp_syncookies;
  int sysctl_tcp_reordering;
  int sysctl_tcp_retries1;
  int sysctl_tcp_retries2;
  int sysctl_tcp_orphan_retries;
  int sysctl_tcp_fin_timeout;
  unsigned int sysctl_tcp_notsent_lowat;
  int sysctl_tcp_tw_reuse;
  int sysctl_tcp_max_tw_buckets;
  int sysctl_max_syn_backlog;
  int sysctl_tcp_sack;
  int sysctl_tcp_window_scaling;
  ctl_table_header *tcp_hdr;
};

}  // namespace zavik

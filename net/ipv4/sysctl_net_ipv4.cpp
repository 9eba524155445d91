// /proc/sys/net/ipv4: the global settings and the namespace's, with the
// handlers that check the local port range, the first unprivileged port,
// the ping group range and the early-demultiplexing switches.
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <net/tcp_fastopen.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/seqlock.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>
#include <zavik/uidgid.h>
#include <zavik/user_namespace.h>

namespace zavik {

// The settings of the transports that own them (ICMP's rate limit, UDP's
// memory bounds), read here.
extern int sysctl_icmp_msgs_per_sec, sysctl_icmp_msgs_burst;
// The third element is a bound on UDP memory like the other two; all three are shown and set
// together through the udp_mem entry, which has no minimum or maximum of its own.
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min, sysctl_udp_wmem_min;

void inet_get_local_port_range(net *n, int *low, int *high) {
  // A writer in set_local_port_range may change both bounds while this runs, so the pair is read
  // again until the sequence count shows no write in between. Without the loop a caller could get
  // a new low bound with an old high one.
  unsigned int seq;
  do {
    seq = read_seqbegin(&n->ipv4.ip_local_ports.lock);
    *low = n->ipv4.ip_local_ports.range[0];
    *high = n->ipv4.ip_local_ports.range[1];
  } while (read_seqretry(&n->ipv4.ip_local_ports.lock, seq));
}

bool inet_is_local_reserved_port(net *n, unsigned short port) {
  // The pointer is null until ipv4_sysctl_init_net has allocated the bitmap and again after
  // ipv4_sysctl_exit_net has freed it; no port counts as reserved then. One bit stands for one
  // port, so the full range of an unsigned short fits the 65536 bits.
  const unsigned long *bitmap = n->ipv4.sysctl_local_reserved_ports;
  return bitmap && test_bit(port, bitmap);
}

namespace {

// proc_dointvec_minmax takes its bounds by address, through extra1 and extra2, so the limits are
// variables and not constants. The bounds themselves are accepted: ip_default_ttl takes 1 and 255
// but not 0 or 256.
int zero = 0, one = 1, ip_local_port_range_min = 1, ip_local_port_range_max = 65535, ip_ttl_min = 1,
    ip_ttl_max = 255, ip_privileged_port_max = 65535, ping_group_max = 2147483647;

net *table_net(const sysctl_table *table, size_t offset) {
  // Each per-namespace entry points into the namespace's settings.
  return reinterpret_cast<net *>(static_cast<char *>(table->data) - offset);
}

// The field named here must be the one the entry's data points at. Subtracting the offset of
// another field would give an address that is not the start of the net.
#define NET_OF(table, field) table_net(table, __builtin_offsetof(net, ipv4.field))

void set_local_port_range(net *n, const int range[2]) {
  // The exclusive or has its lowest bit clear when both bounds are even or both are odd. 32768 and
  // 60999 differ in that bit and pass silently; 32768 and 61000 bring the message.
  bool same_parity = !((range[0] ^ range[1]) & 1);
  // Bottom halves stay off until the function returns, which is past the unlock. One that read the
  // range on this CPU in the middle of the write would otherwise spin on a sequence count that
  // cannot move.
  bh_guard guard;
  write_seqlock(&n->ipv4.ip_local_ports.lock);
  // The flag is tested and set under the write lock, so the message comes once per namespace. It
  // is advice: the range is stored all the same.
  if (same_parity && !n->ipv4.ip_local_ports.warned) {
    n->ipv4.ip_local_ports.warned = true;
    pr_err_ratelimited("ip_local_port_range: prefer different parity for start/end values.\n");
  }
  n->ipv4.ip_local_ports.range[0] = range[0];
  n->ipv4.ip_local_ports.range[1] = range[1];
  write_sequnlock(&n->ipv4.ip_local_ports.lock);
}

int ipv4_local_port_range(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  net *n = NET_OF(table, ip_local_ports.range);
  int range[2];
  inet_get_local_port_range(n, &range[0], &range[1]);
  // The numbers are parsed into a local pair through a copy of the entry, so the live range stays
  // untouched until both are checked. The pair starts with the current values, which is what a
  // read prints.
  sysctl_table tmp = *table;
  tmp.data = range;
  tmp.maxlen = sizeof(range);
  tmp.extra1 = &ip_local_port_range_min;
  tmp.extra2 = &ip_local_port_range_max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && ret == 0) {
    // A range of one port passes. The low bound may not lie below the first unprivileged port:
    // with that at 1024, writing 1000 and 2000 gives -EINVAL and the old range stays.
    if (range[1] < range[0] || range[0] < n->ipv4.sysctl_ip_prot_sock)
      ret = -EINVAL;
    else
      set_local_port_range(n, range);
  }
  return ret;
}

int ipv4_privileged_ports(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  net *n = NET_OF(table, sysctl_ip_prot_sock);
  int pports = n->ipv4.sysctl_ip_prot_sock;
  sysctl_table tmp = *table;
  tmp.data = &pports;
  tmp.maxlen = sizeof(pports);
  tmp.extra1 = &zero;
  tmp.extra2 = &ip_privileged_port_max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && ret == 0) {
    int low, high;
    inet_get_local_port_range(n, &low, &high);
    // The other side of the rule in ipv4_local_port_range: the first unprivileged port stays at or
    // below the low end of the local range. With a range from 32768, writing 32768 is accepted and
    // 32769 is refused.
    if (pports > low)
      ret = -EINVAL;
    else
      n->ipv4.sysctl_ip_prot_sock = pports;
  }
  return ret;
}

int ipv4_ping_group_range(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  net *n = NET_OF(table, ping_group_range.range);
  user_namespace *user_ns = &init_user_ns;
  int urange[2];
  unsigned int seq;
  do {
    seq = read_seqbegin(&n->ipv4.ping_group_range.lock);
    // The stored bounds are kernel group ids, shown here as init_user_ns numbers them. The munged
    // form gives the overflow id for a group without a mapping, so a read has a number to print in
    // that case too.
    urange[0] = static_cast<int>(from_kgid_munged(user_ns, n->ipv4.ping_group_range.range[0]));
    urange[1] = static_cast<int>(from_kgid_munged(user_ns, n->ipv4.ping_group_range.range[1]));
  } while (read_seqretry(&n->ipv4.ping_group_range.lock, seq));
  sysctl_table tmp = *table;
  tmp.data = urange;
  tmp.maxlen = sizeof(urange);
  tmp.extra1 = &zero;
  tmp.extra2 = &ping_group_max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && ret == 0) {
    kgid_t low = make_kgid(user_ns, static_cast<u32>(urange[0]));
    kgid_t high = make_kgid(user_ns, static_cast<u32>(urange[1]));
    // Both ids are checked before anything is stored, so a refused write leaves the old range
    // whole.
    if (!gid_valid(low) || !gid_valid(high))
      return -EINVAL;
    // Writing 200 and 100 stores 1 and 0: no group id is both at least 1 and at most 0, so the
    // range matches nobody.
    if (urange[1] < urange[0]) {
      // A reversed range is the empty one.
      low = make_kgid(user_ns, 1);
      high = make_kgid(user_ns, 0);
    }
    // Both ids change inside one write section, which the read loop above relies on to get a
    // matching pair.
    write_seqlock(&n->ipv4.ping_group_range.lock);
    n->ipv4.ping_group_range.range[0] = low;
    n->ipv4.ping_group_range.range[1] = high;
    write_sequnlock(&n->ipv4.ping_group_range.lock);
  }
  return ret;
}

// Puts the protocol's early demultiplexer back from its stored copy, or
// takes it away.
void proto_early_demux_changed(net_protocol *ipprot, bool enabled) {
  // The stored handler is left alone, so the switch can go off and on again. The TCP and UDP
  // callers pass single global records, so a write through a namespace's entry acts on the
  // protocol as a whole.
  ipprot->early_demux = enabled ? ipprot->early_demux_handler : nullptr;
}

int proc_tcp_early_demux(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // proc_dointvec stores straight into the setting behind table->data, so the value read back
  // below is the new one. Reads and failed writes leave the protocol record as it was.
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (write && !ret)
    proto_early_demux_changed(&tcp_protocol, *static_cast<int *>(table->data) != 0);
  return ret;
}

int proc_udp_early_demux(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (write && !ret)
    proto_early_demux_changed(&udp_protocol, *static_cast<int *>(table->data) != 0);
  return ret;
}

// TCP registers its other settings itself, the congestion-control names
// among them.
sysctl_table ipv4_table[] = {
    {"tcp_fastopen_key", nullptr, TCP_FASTOPEN_KEY_TEXT, 0600, nullptr, proc_tcp_fastopen_key, nullptr, nullptr,
     nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"icmp_msgs_per_sec", &sysctl_icmp_msgs_per_sec, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, nullptr},
    {"icmp_msgs_burst", &sysctl_icmp_msgs_burst, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    {"udp_rmem_min", &sysctl_udp_rmem_min, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     nullptr},
    {"udp_wmem_min", &sysctl_udp_wmem_min, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     nullptr},
    {},
};

// Expands to two initializers, the entry's data and its length, so the length follows the field:
// an array such as ping_group_range.range gives the size of all its elements.
#define V4(field) &init_net.ipv4.field, sizeof(init_net.ipv4.field)

// Two kinds of entry differ from the rest. ip_local_reserved_ports passes the address of the
// bitmap pointer and a length of 65536 in bits, not bytes, and the two fib_multipath entries have
// no data until ipv4_sysctl_init_net fills it in.
sysctl_table ipv4_net_table[] = {
    {"icmp_echo_ignore_all", V4(sysctl_icmp_echo_ignore_all), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"icmp_echo_ignore_broadcasts", V4(sysctl_icmp_echo_ignore_broadcasts), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"icmp_ignore_bogus_error_responses", V4(sysctl_icmp_ignore_bogus_error_responses), 0644, nullptr,
     proc_dointvec, nullptr, nullptr, nullptr},
    {"icmp_errors_use_inbound_ifaddr", V4(sysctl_icmp_errors_use_inbound_ifaddr), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"icmp_ratelimit", V4(sysctl_icmp_ratelimit), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"icmp_ratemask", V4(sysctl_icmp_ratemask), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ping_group_range", V4(ping_group_range.range), 0644, nullptr, ipv4_ping_group_range, nullptr, nullptr,
     nullptr},
    {"ip_dynaddr", V4(sysctl_ip_dynaddr), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ip_early_demux", V4(sysctl_ip_early_demux), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"udp_early_demux", V4(sysctl_udp_early_demux), 0644, nullptr, proc_udp_early_demux, nullptr, nullptr,
     nullptr},
    {"tcp_early_demux", V4(sysctl_tcp_early_demux), 0644, nullptr, proc_tcp_early_demux, nullptr, nullptr,
     nullptr},
    {"ip_default_ttl", V4(sysctl_ip_default_ttl), 0644, nullptr, proc_dointvec_minmax, nullptr, &ip_ttl_min,
     &ip_ttl_max},
    {"ip_local_port_range", V4(ip_local_ports.range), 0644, nullptr, ipv4_local_port_range, nullptr, nullptr,
     nullptr},
    {"ip_local_reserved_ports", &init_net.ipv4.sysctl_local_reserved_ports, 65536, 0644, nullptr,
     proc_do_large_bitmap, nullptr, nullptr, nullptr},
    {"ip_no_pmtu_disc", V4(sysctl_ip_no_pmtu_disc), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ip_forward_use_pmtu", &sysctl_ip_fwd_use_pmtu, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ip_nonlocal_bind", V4(sysctl_ip_nonlocal_bind), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"fwmark_reflect", V4(sysctl_fwmark_reflect), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"igmp_link_local_mcast_reports", V4(sysctl_igmp_llm_reports), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"igmp_max_memberships", V4(sysctl_igmp_max_memberships), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"igmp_max_msf", V4(sysctl_igmp_max_msf), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"igmp_qrv", V4(sysctl_igmp_qrv), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"fib_multipath_use_neigh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &one},
    {"fib_multipath_hash_policy", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &one},
    {"ip_unprivileged_port_start", V4(sysctl_ip_prot_sock), 0644, nullptr, ipv4_privileged_ports, nullptr, nullptr,
     nullptr},
    {},
};

#undef V4

// The walk ends at the empty entry that closes the table, whose procname is null.
// ipv4_sysctl_init_net uses the result directly, so the names it asks for must stay in
// ipv4_net_table.
sysctl_table *find_entry(sysctl_table *table, const char *name) {
  for (sysctl_table *t = table; t->procname; t++)
    if (!strcmp(t->procname, name))
      return t;
  return nullptr;
}

int ipv4_sysctl_init_net(net *n) {
  // One namespace: the table itself, its entries pointing into init_net.
  n->ipv4.sysctl_local_reserved_ports =
      static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
  // The 8192 bytes come zeroed, so a new namespace starts with no port reserved.
  if (!n->ipv4.sysctl_local_reserved_ports)
    return -ENOMEM;
  // Set before the table is registered, since from then on a handler can run on these entries.
  find_entry(ipv4_net_table, "fib_multipath_use_neigh")->data = &net_fib(n)->fib_multipath_use_neigh;
  find_entry(ipv4_net_table, "fib_multipath_hash_policy")->data = &net_fib(n)->fib_multipath_hash_policy;
  n->ipv4.ipv4_hdr = register_net_sysctl(n, "net/ipv4", ipv4_net_table);
  // Undoes the allocation and clears the pointer, so inet_is_local_reserved_port finds null rather
  // than freed memory.
  if (!n->ipv4.ipv4_hdr) {
    kfree(n->ipv4.sysctl_local_reserved_ports);
    n->ipv4.sysctl_local_reserved_ports = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void ipv4_sysctl_exit_net(net *n) {
  // The table goes first: while it is registered, the bitmap's handler can still reach the memory
  // freed below.
  unregister_net_sysctl_table(n->ipv4.ipv4_hdr);
  n->ipv4.ipv4_hdr = nullptr;
  kfree(n->ipv4.sysctl_local_reserved_ports);
  n->ipv4.sysctl_local_reserved_ports = nullptr;
}

pernet_operations ipv4_sysctl_ops = {.list = {},
                                     .init = ipv4_sysctl_init_net,
                                     .exit = ipv4_sysctl_exit_net,
                                     .exit_batch = nullptr,
                                     .id = nullptr,
                                     .size = 0};

int sysctl_ipv4_init() {
  ctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
  if (!hdr)
    return -ENOMEM;
  // The global table is registered by now, so a failure here has to take it down again. Whatever
  // the cause, the caller gets -ENOMEM.
  if (register_pernet_subsys(&ipv4_sysctl_ops)) {
    unregister_net_sysctl_table(hdr);
    return -ENOMEM;
  }
  return 0;
}

}  // namespace

device_initcall(sysctl_ipv4_init);

}  // namespace zavik

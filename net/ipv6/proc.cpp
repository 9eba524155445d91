// The IPv6 statistics files: /proc/net/snmp6 with the namespace's IPv6,
// ICMPv6, UDP and UDP-Lite counters, /proc/net/sockstat6 with the family's
// sockets and reassembly queues, and /proc/net/dev_snmp6/<device> with one
// device's counters. The packet paths keep no counts, so every counter
// reads 0; the names and layout are those the tools expect.
#include <net/if_inet6.h>
#include <net/inet_frag.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/ipv6_sockopt.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct snmp_mib {
  const char *name;
  int entry;
};

const snmp_mib snmp6_ipstats_list[] = {
    {"Ip6InReceives", 1},       {"Ip6InHdrErrors", 7},      {"Ip6InTooBigErrors", 8},  {"Ip6InNoRoutes", 9},
    {"Ip6InAddrErrors", 10},    {"Ip6InUnknownProtos", 11}, {"Ip6InTruncatedPkts", 12}, {"Ip6InDiscards", 13},
    {"Ip6InDelivers", 3},       {"Ip6OutForwDatagrams", 4}, {"Ip6OutRequests", 5},     {"Ip6OutDiscards", 14},
    {"Ip6OutNoRoutes", 15},     {"Ip6ReasmTimeout", 16},    {"Ip6ReasmReqds", 17},     {"Ip6ReasmOKs", 18},
    {"Ip6ReasmFails", 19},      {"Ip6FragOKs", 20},         {"Ip6FragFails", 21},      {"Ip6FragCreates", 22},
    {"Ip6InMcastPkts", 23},     {"Ip6OutMcastPkts", 24},    {"Ip6InOctets", 2},        {"Ip6OutOctets", 6},
    {"Ip6InMcastOctets", 27},   {"Ip6OutMcastOctets", 28},  {"Ip6InBcastOctets", 29},   {"Ip6OutBcastOctets", 30},
    {"Ip6InNoECTPkts", 32},     {"Ip6InECT1Pkts", 33},      {"Ip6InECT0Pkts", 34},     {"Ip6InCEPkts", 35},
};

const snmp_mib snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", 1}, {"Icmp6InErrors", 2}, {"Icmp6OutMsgs", 3}, {"Icmp6OutErrors", 4}, {"Icmp6InCsumErrors", 5},
};

const snmp_mib snmp6_udp6_list[] = {
    {"Udp6InDatagrams", 1},  {"Udp6NoPorts", 2},      {"Udp6InErrors", 3},     {"Udp6OutDatagrams", 4},
    {"Udp6RcvbufErrors", 5}, {"Udp6SndbufErrors", 6}, {"Udp6InCsumErrors", 7}, {"Udp6IgnoredMulti", 8},
};

const snmp_mib snmp6_udplite6_list[] = {
    {"UdpLite6InDatagrams", 1},  {"UdpLite6NoPorts", 2},      {"UdpLite6InErrors", 3},
    {"UdpLite6OutDatagrams", 4}, {"UdpLite6RcvbufErrors", 5}, {"UdpLite6SndbufErrors", 6},
    {"UdpLite6InCsumErrors", 7},
};

// The ICMPv6 types that have a name in the message counters.
const char *icmp6type_name(unsigned int type) {
  switch (type) {
    case 1: return "DestUnreachs";
    case 2: return "PktTooBigs";
    case 3: return "TimeExcds";
    case 4: return "ParmProblems";
    case 128: return "Echos";
    case 129: return "EchoReplies";
    case 130: return "GroupMembQueries";
    case 131: return "GroupMembResponses";
    case 132: return "GroupMembReductions";
    case 133: return "RouterSolicits";
    case 134: return "RouterAdvertisements";
    case 135: return "NeighborSolicits";
    case 136: return "NeighborAdvertisements";
    case 137: return "Redirects";
    case 143: return "MLDv2Reports";
  }
  return nullptr;
}

inline constexpr unsigned int ICMP6MSG_MIB_MAX = 512;

void snmp6_seq_show_ip(seq_file *seq, const u64 *mib) {
  for (const snmp_mib &m : snmp6_ipstats_list)
    seq_printf(seq, "%-32s\t%llu\n", m.name, static_cast<unsigned long long>(mib ? mib[m.entry] : 0));
}

void snmp6_seq_show_list(seq_file *seq, const u32 *mib, const snmp_mib *list, size_t count) {
  for (size_t i = 0; i < count; i++)
    seq_printf(seq, "%-32s\t%lu\n", list[i].name, static_cast<unsigned long>(mib ? mib[list[i].entry] : 0));
}

void snmp6_seq_show_icmpv6msg(seq_file *seq, const u32 *mib) {
  char name[32];
  // The named types, whatever their values.
  for (unsigned int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
    const char *p = icmp6type_name(i & 0xff);
    if (!p)
      continue;
    snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
    seq_printf(seq, "%-32s\t%lu\n", name, static_cast<unsigned long>(mib ? mib[i] : 0));
  }
  // Every type by number, where counted.
  for (unsigned int i = 0; mib && i < ICMP6MSG_MIB_MAX; i++) {
    if (!mib[i])
      continue;
    snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
    seq_printf(seq, "%-32s\t%lu\n", name, static_cast<unsigned long>(mib[i]));
  }
}

int snmp6_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  snmp6_seq_show_ip(seq, n->ipv6.mib.ipv6);
  snmp6_seq_show_list(seq, n->ipv6.mib.icmpv6, snmp6_icmp6_list, ARRAY_SIZE(snmp6_icmp6_list));
  snmp6_seq_show_icmpv6msg(seq, n->ipv6.mib.icmpv6msg);
  snmp6_seq_show_list(seq, n->ipv6.mib.udp_stats_in6, snmp6_udp6_list, ARRAY_SIZE(snmp6_udp6_list));
  snmp6_seq_show_list(seq, n->ipv6.mib.udplite_stats_in6, snmp6_udplite6_list, ARRAY_SIZE(snmp6_udplite6_list));
  return 0;
}

int sockstat6_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(n, &tcpv6_prot));
  seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(n, &udpv6_prot));
  seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(n, &udplitev6_prot));
  seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(n, &rawv6_prot));
  unsigned int queues = 0;
  unsigned long mem = 0;
  if (inet_frags_net *fn = ipv6_frags_net(n)) {
    queues = static_cast<unsigned int>(atomic_read(&fn->table.nelems));
    mem = static_cast<unsigned long>(atomic_read(&fn->mem));
  }
  seq_printf(seq, "FRAG6: inuse %u memory %lu\n", queues, mem);
  return 0;
}

int snmp6_dev_seq_show(seq_file *seq, void *) {
  auto *idev = static_cast<inet6_dev *>(seq->private_data);
  seq_printf(seq, "%-32s\t%u\n", "ifIndex", static_cast<unsigned int>(idev->dev->ifindex));
  snmp6_seq_show_ip(seq, idev->stats.ipv6);
  snmp6_seq_show_list(seq, idev->stats.icmpv6, snmp6_icmp6_list, ARRAY_SIZE(snmp6_icmp6_list));
  snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msg);
  return 0;
}

int snmp6_seq_open(inode *ino, file *f) { return single_open_net(ino, f, snmp6_seq_show); }
int sockstat6_seq_open(inode *ino, file *f) { return single_open_net(ino, f, sockstat6_seq_show); }
int snmp6_dev_seq_open(inode *ino, file *f) { return single_open(f, snmp6_dev_seq_show, PDE_DATA(ino)); }

const file_operations snmp6_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp6_seq_open, .release = single_release_net};
const file_operations sockstat6_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sockstat6_seq_open, .release = single_release_net};
const file_operations snmp6_dev_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp6_dev_seq_open, .release = single_release};

int ipv6_proc_init_net(net *n) {
  if (!proc_create("sockstat6", 0444, n->proc_net, &sockstat6_seq_fops))
    return -ENOMEM;
  if (!proc_create("snmp6", 0444, n->proc_net, &snmp6_seq_fops))
    goto proc_snmp6_fail;
  n->ipv6.proc_dev_snmp = proc_mkdir("dev_snmp6", n->proc_net);
  if (!n->ipv6.proc_dev_snmp)
    goto proc_dev_snmp6_fail;
  return 0;
proc_dev_snmp6_fail:
  remove_proc_entry("snmp6", n->proc_net);
proc_snmp6_fail:
  remove_proc_entry("sockstat6", n->proc_net);
  return -ENOMEM;
}

void ipv6_proc_exit_net(net *n) {
  remove_proc_entry("sockstat6", n->proc_net);
  (void)remove_proc_subtree("dev_snmp6", n->proc_net);
  n->ipv6.proc_dev_snmp = nullptr;
  remove_proc_entry("snmp6", n->proc_net);
}

pernet_operations ipv6_proc_ops = {
    .list = {}, .init = ipv6_proc_init_net, .exit = ipv6_proc_exit_net, .exit_batch = nullptr, .id = nullptr,
    .size = 0,
};

}  // namespace

int snmp6_register_dev(inet6_dev *idev) {
  if (!idev || !idev->dev)
    return -EINVAL;
  net *n = dev_net(idev->dev);
  if (!n->ipv6.proc_dev_snmp)
    return -ENOENT;
  proc_dir_entry *p = proc_create_data(idev->dev->name, 0444, n->ipv6.proc_dev_snmp, &snmp6_dev_seq_fops, idev);
  if (!p)
    return -ENOMEM;
  idev->stats.proc_dev_snmp = p;
  return 0;
}

int snmp6_unregister_dev(inet6_dev *idev) {
  net *n = dev_net(idev->dev);
  if (!n->ipv6.proc_dev_snmp)
    return -ENOENT;
  if (!idev->stats.proc_dev_snmp)
    return -EINVAL;
  proc_remove(idev->stats.proc_dev_snmp);
  idev->stats.proc_dev_snmp = nullptr;
  return 0;
}

int ipv6_misc_proc_init() { return register_pernet_subsys(&ipv6_proc_ops); }

void ipv6_misc_proc_exit() { unregister_pernet_subsys(&ipv6_proc_ops); }

}  // namespace zavik

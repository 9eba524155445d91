// The IPv4 start-up in its fixed order, the namespace's IPv4 defaults and
// SNMP counter blocks, and the IPv4 segmentation and receive-merging entries
// (with the IP-in-IP offload).
#include <net/arp.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/netdevice.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>

#include "af_inet.h"
#include "inet_conf.h"

namespace zavik {

// ---- SNMP counter blocks ---------------------------------------------------------------------------

namespace {

// Brings IPv4 up at boot, then serves namespaces and packets through the tables it registers.
// inet_init adds the protocols, starts the subsystems in order and hands over two
// pernet_operations, whose init functions fill a namespace's settings and counters.
// ipv4_offload_init publishes the segmentation and merging entries. Those functions handle one
// IPv4 header and pass the packet to the inet_offloads entry of its protocol; the IP-in-IP entry
// leads back to them for an inner header. What one pass must tell the next is kept in the packet's
// control block.
inline constexpr size_t TCP_MIB_MAX = 16, IPSTATS_MIB_MAX = 37, NET_MIB_MAX = 114, UDP_MIB_MAX = 9,
                        ICMP_MIB_MAX = 28, ICMPMSG_MIB_MAX = 512;

// The blocks are allocated first and tested together. On failure ipv4_mib_exit_net frees whatever
// was obtained, which works because kfree accepts the null pointers of the others.
int ipv4_mib_init_net(net *n) {
  auto &mib = n->ipv4.mib;
  mib.tcp_statistics = static_cast<u32 *>(kcalloc(TCP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.ip_statistics = static_cast<u64 *>(kcalloc(IPSTATS_MIB_MAX, sizeof(u64), GFP_KERNEL));
  mib.net_statistics = static_cast<u32 *>(kcalloc(NET_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.udp_statistics = static_cast<u32 *>(kcalloc(UDP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.udplite_statistics = static_cast<u32 *>(kcalloc(UDP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.icmp_statistics = static_cast<u32 *>(kcalloc(ICMP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.icmpmsg_statistics = static_cast<unsigned long *>(kcalloc(ICMPMSG_MIB_MAX, sizeof(unsigned long), GFP_KERNEL));
  if (mib.tcp_statistics && mib.ip_statistics && mib.net_statistics && mib.udp_statistics &&
      mib.udplite_statistics && mib.icmp_statistics && mib.icmpmsg_statistics)
    return 0;
  ipv4_mib_exit_net(n);
  return -ENOMEM;
}

}  // namespace

void ipv4_mib_exit_net(net *n) {
  auto &mib = n->ipv4.mib;
  kfree(mib.icmpmsg_statistics);
  kfree(mib.icmp_statistics);
  kfree(mib.udplite_statistics);
  kfree(mib.udp_statistics);
  kfree(mib.net_statistics);
  kfree(mib.ip_statistics);
  kfree(mib.tcp_statistics);
  // The pointers are cleared with the blocks, so that none is left pointing at freed memory.
  mib = {};
}

unsigned long snmp_get_cpu_field(const u32 *mib, int offt) { return mib[offt]; }
unsigned long snmp_fold_field(const u32 *mib, int offt) { return snmp_get_cpu_field(mib, offt); }

u64 snmp_get_cpu_field64(const u64 *mib, int offt, size_t) {
  // Both halves of the counter in one read: an interrupt may update it.
  irq_save_guard guard;
  return mib[offt];
}
u64 snmp_fold_field64(const u64 *mib, int offt, size_t syncp_offset) {
  return snmp_get_cpu_field64(mib, offt, syncp_offset);
}

// ---- Per-namespace defaults ------------------------------------------------------------------------

int inet_init_net(net *n) {
  netns_ipv4 &v4 = n->ipv4;
  seqlock_init(&v4.ip_local_ports.lock);
  v4.ip_local_ports.range[0] = 32768;
  // Both ends belong to the range, which gives 60999 - 32768 + 1 = 28232 local ports.
  v4.ip_local_ports.range[1] = 60999;
  seqlock_init(&v4.ping_group_range.lock);
  // An empty range: no group may open ping sockets.
  v4.ping_group_range.range[0] = make_kgid(&init_user_ns, 1);
  v4.ping_group_range.range[1] = make_kgid(&init_user_ns, 0);
  v4.sysctl_ip_default_ttl = 64;
  v4.sysctl_ip_dynaddr = 0;
  v4.sysctl_ip_early_demux = 1;
  v4.sysctl_udp_early_demux = 1;
  v4.sysctl_tcp_early_demux = 1;
  v4.sysctl_ip_prot_sock = 1024;
  v4.sysctl_igmp_max_memberships = 20;
  v4.sysctl_igmp_max_msf = 10;
  v4.sysctl_igmp_llm_reports = 1;
  v4.sysctl_igmp_qrv = 2;
  return 0;
}

void inet_exit_net(net *) {}

namespace {

pernet_operations af_inet_ops = {
    .list = {}, .init = inet_init_net, .exit = inet_exit_net, .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_operations ipv4_mib_ops = {
    .list = {}, .init = ipv4_mib_init_net, .exit = ipv4_mib_exit_net, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

// ---- Segmentation and receive merging ----------------------------------------------------------------

inline constexpr u32 SKB_GSO_TCP_FIXEDID = 0x8, SKB_GSO_UDP = 0x10000;

}  // namespace

// Splits a large packet by letting the transport offload cut it, then repairs the IPv4 header of
// each segment. Returns the segment list, an error pointer, or null if the transport returned
// null.
skbuff *inet_gso_segment(skbuff *skb, netdev_features_t features) {
  skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
  skb_reset_network_header(skb);
  int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
  if (!pskb_may_pull(skb, sizeof(iphdr)))
    return segs;
  iphdr *iph = ip_hdr(skb);
  unsigned int ihl = iph->ihl * 4u;
  if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl))
    return segs;
  // pskb_may_pull may move the header to new memory, so the pointer taken before it must be read
  // again.
  iph = ip_hdr(skb);
  u16 id = ntohs(iph->id);
  u8 protocol = iph->protocol;
  __skb_pull(skb, ihl);
  // A nonzero level means that an outer header was handled before this one. The first pass finds 0
  // and adds its header length, say 20, so a pass for an inner header finds 20. Device features
  // are then limited to those it offers inside a tunnel.
  bool encap = SKB_GSO_CB(skb)->encap_level > 0;
  if (encap)
    features &= skb->dev->hw_enc_features;
  SKB_GSO_CB(skb)->encap_level += static_cast<int>(ihl);
  skb_reset_transport_header(skb);
  bool udpfrag = false, fixedid = false;
  // On the outer pass of an encapsulated packet these type bits are skipped, since they describe
  // the inner packet.
  if (!skb->encapsulation || encap) {
    udpfrag = (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) != 0;
    fixedid = (skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID) != 0;
    // Segments may share one identifier only if they can never be fragmented, so a fixed
    // identifier requires DF.
    if (fixedid && !(iph->frag_off & htons(IP_DF)))
      return ERR_PTR<skbuff>(-EPROTONOSUPPORT);
  }
  rcu_read_lock();
  const net_offload *ops = rcu_dereference(inet_offloads[protocol]);
  segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
  if (ops && ops->gso_segment)
    segs = ops->gso_segment(skb, features);
  rcu_read_unlock();
  if (IS_ERR_OR_NULL(segs))
    return segs;
  unsigned int offset = 0;
  for (skb = segs; skb; skb = skb->next) {
    // Each segment carries a copy of the headers, so the IPv4 header lies at the same distance
    // from the MAC header as in the original packet.
    iph = reinterpret_cast<iphdr *>(skb_mac_header(skb) + nhoff);
    unsigned int tot_len = skb->len - static_cast<unsigned int>(nhoff);
    if (udpfrag) {
      // Fragment offsets count units of 8 bytes. With 1480 bytes of payload per fragment the
      // values are 0, 185 and 370; each fragment but the last also gets the more-fragments bit.
      iph->frag_off = htons(static_cast<u16>(offset >> 3));
      if (skb->next)
        iph->frag_off |= htons(IP_MF);
      offset += skb->len - static_cast<unsigned int>(nhoff) - ihl;
    } else if (skb_is_gso(skb)) {
      if (!fixedid) {
        // A segment that is itself still to be split uses one identifier per final packet. With id
        // 100 and gso_segs 4, the next segment starts at 104.
        iph->id = htons(id);
        id = static_cast<u16>(id + skb_shinfo(skb)->gso_segs);
      }
    } else if (!fixedid) {
      iph->id = htons(id++);
    }
    iph->tot_len = htons(static_cast<u16>(tot_len));
    // Comes after the length, identifier and fragment fields are final, because the checksum
    // covers them.
    ip_send_check(iph);
    if (encap) {
      // On an inner pass the current offsets are saved as the inner ones, before an outer pass
      // sets the normal fields to its own header.
      skb->inner_transport_header = skb->transport_header;
      skb->inner_network_header = skb->network_header;
      skb->inner_mac_header = skb->mac_header;
    }
    skb->network_header = static_cast<u16>(reinterpret_cast<unsigned char *>(iph) - skb->head);
    skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  }
  return segs;
}

namespace {

// hlen bytes from the GRO offset on, readable in place, or NULL.
const u8 *gro_header(skbuff *skb, unsigned int hlen) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  unsigned int off = static_cast<unsigned int>(cb->data_offset);
  // Fast path: the header is read directly from the first fragment if that holds all of it,
  // without copying.
  if (cb->frag0 && cb->frag0_len >= off + hlen)
    return static_cast<const u8 *>(cb->frag0) + off;
  // Pulling moves bytes into the linear area, so the fragment shortcut would no longer match the
  // packet and is switched off first.
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  if (!pskb_may_pull(skb, off + hlen))
    return nullptr;
  return skb->data + off;
}

}  // namespace

// Compares the new packet's IPv4 header with the held packets, clears same_flow where it differs,
// and lets the transport decide on merging. flush starts at 1, so a packet that fails the checks
// below is not merged.
skbuff **inet_gro_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  int flush = 1;
  unsigned int off = skb_gro_offset(skb);
  auto *iph = reinterpret_cast<const iphdr *>(gro_header(skb, sizeof(iphdr)));
  if (iph) {
    rcu_read_guard rcu;
    const net_offload *ops = rcu_dereference(inet_offloads[iph->protocol]);
    // Only plain headers (no options) of whole datagrams with a good sum.
    if (ops && ops->gro_receive && *reinterpret_cast<const u8 *>(iph) == 0x45 && !ip_is_fragment(iph) &&
        !ip_fast_csum(iph, 5)) {
      u32 word0, idword;
      memcpy(&word0, iph, 4);
      memcpy(&idword, &iph->id, 4);
      u32 id = be32_to_cpu(idword);
      // The low half of word0 is the total length, so the XOR is 0 only if it equals the bytes
      // present: 1500 against 1500 gives 0, while 40 against a padded 46 gives 6. The low half of
      // id holds the fragment field, where only DF may be set.
      flush = static_cast<u16>((be32_to_cpu(word0) ^ skb_gro_len(skb)) | (id & ~static_cast<u32>(IP_DF)));
      id >>= 16;
      for (skbuff *p = *head; p; p = p->next) {
        napi_gro_cb *pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow)
          continue;
        auto *iph2 = reinterpret_cast<const iphdr *>(p->data + off);
        if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
          pcb->same_flow = 0;
          continue;
        }
        // A different TTL, TOS or DF bit does not make another flow, but it does prevent merging
        // into this packet.
        pcb->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                      ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF));
        pcb->flush |= static_cast<u16>(flush);
        // Without DF on both sides the identifiers must count up. If the held packet started at
        // 100 and holds 3 segments, 103 gives 3 ^ 3 = 0 and fits; 105 gives 5 ^ 3 = 6 and becomes
        // 0xFFFF.
        u16 flush_id = static_cast<u16>(id - ntohs(iph2->id));
        if (!pcb->is_atomic || !(iph->frag_off & htons(IP_DF)))
          flush_id = (flush_id ^ pcb->count) ? 0xFFFF : 0;
        // A held identifier of an atomic datagram means nothing: overwrite it.
        if (NAPI_GRO_CB(skb)->is_atomic)
          pcb->flush_id = flush_id;
        else
          pcb->flush_id |= flush_id;
      }
      napi_gro_cb *cb = NAPI_GRO_CB(skb);
      // Set only after the loop, which still needs the value left by an outer header, if there was
      // one.
      cb->is_atomic = (iph->frag_off & htons(IP_DF)) != 0;
      cb->flush |= static_cast<u16>(flush);
      skb_set_network_header(skb, static_cast<int>(off));
      // Moves the GRO offset past this header, so that the transport header is set and the next
      // handler starts reading there. The fixed size is right because headers with options were
      // excluded above.
      cb->data_offset += static_cast<int>(sizeof(iphdr));
      skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
      // Nested headers lead to nested calls, so the depth is limited to protect the stack. At the
      // limit the packet is flushed instead of being passed on.
      if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
        cb->flush = 1;
        pp = nullptr;
      } else {
        pp = ops->gro_receive(head, skb);
      }
      return pp;
    }
  }
  NAPI_GRO_CB(skb)->flush |= static_cast<u16>(flush);
  return pp;
}

int inet_gro_complete(skbuff *skb, int nhoff) {
  auto *iph = reinterpret_cast<iphdr *>(skb->data + nhoff);
  // The outer handler marked the packet as encapsulated before calling here, so this header is
  // recorded as the inner one.
  if (skb->encapsulation) {
    skb->inner_protocol = htons(ETH_P_IP);
    skb->inner_network_header = static_cast<u16>(skb->data - skb->head + nhoff);
  }
  // The merged packet is longer than the first one received, so the length is rewritten, and the
  // checksum after it.
  iph->tot_len = htons(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff)));
  ip_send_check(iph);
  int err = -ENOSYS;
  rcu_read_guard rcu;
  const net_offload *ops = rcu_dereference(inet_offloads[iph->protocol]);
  if (!WARN_ON(!ops || !ops->gro_complete))
    err = ops->gro_complete(skb, nhoff + static_cast<int>(sizeof(iphdr)));
  return err;
}

// TCP's and UDP's records stay writable: their early-demultiplexing
// settings switch the operation on and off.
net_protocol tcp_protocol = {.early_demux = tcp_v4_early_demux,
                             .early_demux_handler = tcp_v4_early_demux,
                             .handler = tcp_v4_rcv,
                             .err_handler = tcp_v4_err,
                             .no_policy = 1,
                             .netns_ok = 1,
                             .icmp_strict_tag_validation = 1};
net_protocol udp_protocol = {.early_demux = udp_v4_early_demux,
                             .early_demux_handler = udp_v4_early_demux,
                             .handler = udp_rcv,
                             .err_handler = udp_err,
                             .no_policy = 1,
                             .netns_ok = 1,
                             .icmp_strict_tag_validation = 0};

namespace {

skbuff **ipip_gro_receive(skbuff **head, skbuff *skb) {
  // One encapsulation level at most.
  if (NAPI_GRO_CB(skb)->encap_mark) {
    NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  // The mark stays with the packet, so a second IP-in-IP header inside this one is flushed by the
  // test above.
  NAPI_GRO_CB(skb)->encap_mark = 1;
  return inet_gro_receive(head, skb);
}

int ipip_gro_complete(skbuff *skb, int nhoff) {
  // Must be set before inet_gro_complete, which uses the flag to record the inner header. The type
  // bit lets the merged packet be segmented again as a tunnel packet.
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
  return inet_gro_complete(skb, nhoff);
}

packet_offload ip_packet_offload = {.type = htons(ETH_P_IP),
                                    .priority = 0,
                                    .gso_segment = inet_gso_segment,
                                    .gro_receive = inet_gro_receive,
                                    .gro_complete = inet_gro_complete,
                                    .list = {}};

// Segmentation needs no wrapper of its own: inet_gso_segment recognises an inner header by
// encap_level.
const net_offload ipip_offload = {
    .gso_segment = inet_gso_segment, .gro_receive = ipip_gro_receive, .gro_complete = ipip_gro_complete, .flags = 0};

// ---- Start-up --------------------------------------------------------------------------------------

const net_protocol icmp_protocol = {.early_demux = nullptr,
                                    .early_demux_handler = nullptr,
                                    .handler = icmp_rcv,
                                    .err_handler = icmp_err,
                                    .no_policy = 1,
                                    .netns_ok = 1,
                                    .icmp_strict_tag_validation = 0};
const net_protocol igmp_protocol = {.early_demux = nullptr,
                                    .early_demux_handler = nullptr,
                                    .handler = igmp_rcv,
                                    .err_handler = nullptr,
                                    .no_policy = 0,
                                    .netns_ok = 1,
                                    .icmp_strict_tag_validation = 0};

// A refused handler is logged and start-up goes on without that protocol.
void add_protocol(const net_protocol *prot, u8 number, const char *name) {
  if (inet_add_protocol(prot, number) < 0)
    pr_crit("IPv4: %s: Cannot add %s protocol\n", "inet_init", name);
}

// The /proc files of the protocols; those made before a failure go again.
void ipv4_proc_init() {
  if (raw_proc_init())
    return;
  if (tcp4_proc_init())
    goto out_raw;
  if (udp4_proc_init())
    goto out_tcp;
  if (ping_proc_init())
    goto out_udp;
  // The SNMP counters have no /proc listing here.
  return;
// The labels undo in reverse order and fall through, so a ping failure removes the UDP, TCP and
// raw files in turn.
out_udp:
  udp4_proc_exit();
out_tcp:
  tcp4_proc_exit();
out_raw:
  raw_proc_exit();
}

int inet_init() {
  proto *protos[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};
  for (size_t i = 0; i < ARRAY_SIZE(protos); i++) {
    int rc = proto_register(protos[i], 1);
    if (rc) {
      // Undoes only the registrations that succeeded: if entry 2 fails, entries 1 and 0 are
      // unregistered. This is the one failure that makes inet_init return an error.
      while (i--)
        proto_unregister(protos[i]);
      return rc;
    }
  }
  (void)sock_register(&inet_family_ops);
  // The static route sysctls are registered by routing's own start-up
  // below (ip_init).

  add_protocol(&icmp_protocol, IPPROTO_ICMP, "ICMP");
  add_protocol(&udp_protocol, IPPROTO_UDP, "UDP");
  add_protocol(&tcp_protocol, IPPROTO_TCP, "TCP");
  add_protocol(&igmp_protocol, IPPROTO_IGMP, "IGMP");

  inetsw_init();

  arp_tbl_init();
  arp_init();
  ip_init();
  // The address configuration's directories and messages, now that routing
  // and the ARP table exist.
  inet_conf_init();
  tcp_init();
  udp_init();
  udplite4_register();
  ping_init();

  // ICMP cannot work without its control socket, so this failure stops the boot, while those below
  // are logged and start-up continues.
  if (icmp_init() < 0)
    panic("Failed to create the ICMP control socket.\n");
  if (ip_mr_init())
    pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");
  if (register_pernet_subsys(&af_inet_ops))
    pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
  if (register_pernet_subsys(&ipv4_mib_ops))
    pr_crit("IPv4: %s: Cannot init ipv4 mibs\n", "inet_init");
  ipv4_proc_init();
  ipfrag_init();
  dev_add_pack(&ip_packet_type);
  ip_tunnel_core_init();
  return 0;
}

// Registers the transport and tunnel offloads before the IPv4 packet type, so the inet_offloads
// entries are there when the first packet arrives through it. A failure is only logged, and the
// function still returns 0.
int ipv4_offload_init() {
  if (udpv4_offload_init() < 0)
    pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
  if (tcpv4_offload_init() < 0)
    pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
  if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0)
    pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
  dev_add_offload(&ip_packet_offload);
  return 0;
}

}  // namespace

fs_initcall(inet_init);
fs_initcall(ipv4_offload_init);

}  // namespace zavik

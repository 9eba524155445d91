// ARP: which neighbour entries need resolving, the requests that resolve
// them, the receive side that answers, proxies and learns, the ioctls and
// /proc/net/arp.
#include <net/arp.h>

#include <net/dev_core.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/ip_tunnels.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr u8 PACKET_LOOPBACK = 5;
constexpr u16 ARPHRD_NETROM = 0, ARPHRD_AX25 = 3, ARPHRD_IEEE802 = 6, ARPHRD_DLCI = 15, ARPHRD_INFINIBAND = 32,
              ARPHRD_IPGRE = 778, ARPHRD_FDDI = 774;
constexpr u16 ETH_P_AX25 = 0x00CC;

// The fixed part of an ARP packet; the addresses follow.
struct arphdr {
  __be16 ar_hrd;
  __be16 ar_pro;
  u8 ar_hln;
  u8 ar_pln;
  __be16 ar_op;
};
static_assert(sizeof(arphdr) == 8, "the ARP header");

unsigned int arp_hdr_len(const net_device *dev) { return 2 * (dev->addr_len + 4u) + sizeof(arphdr); }


void arp_solicit(neighbour *neigh, skbuff *skb);
void arp_error_report(neighbour *neigh, skbuff *skb);

const neigh_ops arp_noheader_ops = {2, nullptr, nullptr, neigh_direct_output, neigh_direct_output};
const neigh_ops arp_header_cache_ops = {2, arp_solicit, arp_error_report, neigh_resolve_output,
                                        neigh_resolve_output};
const neigh_ops arp_plain_ops = {2, arp_solicit, arp_error_report, neigh_resolve_output, neigh_connected_output};

// One entry stands for every address behind a loopback or point-to-point
// link: its key is 0.0.0.0.
void arp_entry_key(const net_device *dev, void *key) {
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
    memset(key, 0, 4);
}

int arp_constructor(neighbour *neigh) {
  __be32 addr;
  net_device *dev = neigh->dev;
  arp_entry_key(dev, neigh->primary_key);
  memcpy(&addr, neigh->primary_key, 4);

  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev)
    return -EINVAL;
  neigh->type = static_cast<u8>(inet_addr_type_dev_table(dev_net(dev), dev, addr));
  neigh_parms *parms = in_dev->arp_parms;
  neigh_parms_release(neigh->tbl, neigh->parms);
  neigh->parms = parms;
  parms->refcnt++;

  if (!dev->header_ops_) {
    neigh->nud_state = NUD_NOARP;
    neigh->ops = &arp_noheader_ops;
    neigh->output = neigh_direct_output;
    return 0;
  }
  if (neigh->type == RTN_MULTICAST) {
    neigh->nud_state = NUD_NOARP;
    (void)arp_mc_map(addr, neigh->ha, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    neigh->nud_state = NUD_NOARP;
    memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
  } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
    neigh->nud_state = NUD_NOARP;
    memcpy(neigh->ha, dev->broadcast, dev->addr_len);
  }
  neigh->ops = dev->header_ops_->cache ? &arp_header_cache_ops : &arp_plain_ops;
  neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
  return 0;
}

void arp_error_report(neighbour *, skbuff *skb) {
  dst_entry *dst = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  if (dst && dst->ops && dst->ops->link_failure)
    dst->ops->link_failure(skb);
  kfree_skb(skb);
}

// Sends one request unless the device does no ARP.
void arp_send_dst(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
                  const unsigned char *src_hw, const unsigned char *target_hw, dst_entry *dst) {
  if (dev->flags & IFF_NOARP)
    return;
  skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
  if (!skb)
    return;
  if (dst) {
    dst_clone(dst);
    skb->refdst = reinterpret_cast<unsigned long>(dst);
  }
  arp_xmit(skb);
}

void arp_solicit(neighbour *neigh, skbuff *skb) {
  __be32 saddr = 0;
  u8 dst_ha[32], *dst_hw = nullptr;
  net_device *dev = neigh->dev;
  __be32 target;
  memcpy(&target, neigh->primary_key, 4);
  int probes = neigh->probes;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev)
    return;
  __be32 pkt_saddr = 0;
  if (skb && skb_network_header(skb) + 20 <= skb_tail_pointer(skb))
    memcpy(&pkt_saddr, skb_network_header(skb) + 12, 4);
  switch (in_dev_conf_all_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
    default:
    case 0:  // any local address of this device's table
      if (skb && inet_addr_type_dev_table(dev_net(dev), dev, pkt_saddr) == RTN_LOCAL)
        saddr = pkt_saddr;
      break;
    case 1:  // only one on a subnet shared with the target
      if (!skb)
        break;
      if (inet_addr_type_dev_table(dev_net(dev), dev, pkt_saddr) == RTN_LOCAL &&
          inet_addr_onlink(in_dev, target, pkt_saddr))
        saddr = pkt_saddr;
      break;
    case 2:  // the best local address for the target
      break;
  }
  if (!saddr)
    saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

  probes -= neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
  if (probes < 0) {
    if (!(neigh->nud_state & NUD_VALID))
      printk(KERN_DEBUG "ARP: trying to ucast probe in NUD_INVALID\n");
    unsigned int seq;
    do {
      seq = read_seqcount_begin(&neigh->ha_lock);
      memcpy(dst_ha, neigh->ha, dev->addr_len);
    } while (read_seqcount_retry(&neigh->ha_lock, seq));
    dst_hw = dst_ha;
  } else {
    probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES);
    if (probes < 0) {
      neigh_app_ns(neigh);
      return;
    }
  }
  dst_entry *dst = nullptr;
  if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
    dst = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

// Whether arp_ignore lets this host answer for tip on in_dev.
bool arp_ignore(in_device *in_dev, __be32 sip, __be32 tip) {
  net *n = dev_net(in_dev->dev);
  int scope;
  switch (in_dev_conf_all_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
    case 0:
      return false;
    case 1:  // the target is configured on this device
      sip = 0;
      scope = RT_SCOPE_HOST;
      break;
    case 2:  // ...and the sender is on its subnet
      scope = RT_SCOPE_HOST;
      break;
    case 3:  // not for host-scope targets
      sip = 0;
      scope = RT_SCOPE_LINK;
      in_dev = nullptr;
      break;
    case 4:
    case 5:
    case 6:
    case 7:
      return false;
    case 8:
      return true;
    default:
      return false;
  }
  return !inet_confirm_addr(n, in_dev, sip, tip, scope);
}

// With arp_filter on, answer only when the reply would leave by dev.
bool arp_filter(__be32 sip, __be32 tip, net_device *dev) {
  flowi4 fl4 = {};
  fl4.daddr = sip;
  fl4.saddr = tip;
  ipv4_route *rt = ip_route_output_flow(dev_net(dev), &fl4, nullptr);
  if (IS_ERR(rt))
    return true;
  bool flag = rt->dst.dev != dev;
  ip_rt_put(rt);
  return flag;
}

// Whether the outgoing device's medium lets dev proxy for it.
bool arp_fwd_proxy(in_device *in_dev, net_device *dev, ipv4_route *rt) {
  if (rt->dst.dev == dev)
    return false;
  if (!in_dev_conf_all_or(in_dev, IPV4_DEVCONF_PROXY_ARP))
    return false;
  int imi = in_dev_conf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
  if (imi == 0)
    return true;
  if (imi == -1)
    return false;
  in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
  int omi = out_dev ? in_dev_conf(out_dev, IPV4_DEVCONF_MEDIUM_ID) : -1;
  return omi != imi && omi != -1;
}

// Private VLAN proxy: answer on the same port for a different host.
bool arp_fwd_pvlan(in_device *in_dev, net_device *dev, ipv4_route *rt, __be32 sip, __be32 tip) {
  if (rt->dst.dev != dev)
    return false;
  if (sip == tip)
    return false;
  return in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN);
}

bool arp_is_garp(net *n, net_device *dev, int *addr_type, __be16 ar_op, __be32 sip, __be32 tip,
                 const unsigned char *sha, const unsigned char *tha) {
  bool is_garp = tip == sip;
  // A gratuitous reply repeats the sender in the target hardware field.
  if (is_garp && ar_op == cpu_to_be16(ARPOP_REPLY))
    is_garp = tha && !memcmp(tha, sha, dev->addr_len);
  if (is_garp) {
    *addr_type = static_cast<int>(inet_addr_type_dev_table(n, dev, sip));
    if (*addr_type != RTN_UNICAST)
      is_garp = false;
  }
  return is_garp;
}

dst_entry *reply_dst_ptr(metadata_dst *md) { return md ? &md->dst : nullptr; }

int arp_process(net *n, sock *, skbuff *skb) {
  net_device *dev = skb->dev;
  in_device *in_dev = __in_dev_get_rcu(dev);
  auto *arp = reinterpret_cast<arphdr *>(skb_network_header(skb));
  unsigned char *arp_ptr, *sha, *tha = nullptr;
  __be32 sip, tip;
  u16 dev_type = dev->type;
  int addr_type;
  neighbour *nb;
  ipv4_route *rt;
  bool is_garp = false;
  metadata_dst *reply_dst = nullptr;

  if (!in_dev)
    goto out_free_skb;

  switch (dev_type) {
    default:
      if (arp->ar_pro != cpu_to_be16(ETH_P_IP) || be16_to_cpu(arp->ar_hrd) != dev_type)
        goto out_free_skb;
      break;
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
      if ((arp->ar_hrd != cpu_to_be16(ARPHRD_ETHER) && arp->ar_hrd != cpu_to_be16(ARPHRD_IEEE802)) ||
          arp->ar_pro != cpu_to_be16(ETH_P_IP))
        goto out_free_skb;
      break;
    case ARPHRD_AX25:
      if (arp->ar_pro != cpu_to_be16(ETH_P_AX25) || arp->ar_hrd != cpu_to_be16(ARPHRD_AX25))
        goto out_free_skb;
      break;
    case ARPHRD_NETROM:
      if (arp->ar_pro != cpu_to_be16(ETH_P_AX25) || arp->ar_hrd != cpu_to_be16(ARPHRD_NETROM))
        goto out_free_skb;
      break;
  }
  if (arp->ar_op != cpu_to_be16(ARPOP_REPLY) && arp->ar_op != cpu_to_be16(ARPOP_REQUEST))
    goto out_free_skb;

  arp_ptr = reinterpret_cast<unsigned char *>(arp + 1);
  sha = arp_ptr;
  arp_ptr += dev->addr_len;
  memcpy(&sip, arp_ptr, 4);
  arp_ptr += 4;
  tha = arp_ptr;
  arp_ptr += dev->addr_len;
  memcpy(&tip, arp_ptr, 4);

  if (ipv4_is_multicast(tip) || (!in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip)))
    goto out_free_skb;
  if (sip == tip && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_DROP_GRATUITOUS_ARP))
    goto out_free_skb;
  if (dev_type == ARPHRD_DLCI)
    sha = dev->broadcast;

  // A request that came through a tunnel is answered through it.
  if (arp->ar_op == cpu_to_be16(ARPOP_REQUEST)) {
    auto *d = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
    if (d && (d->flags & DST_METADATA))
      reply_dst = iptunnel_metadata_reply(container_of(d, metadata_dst, dst), GFP_ATOMIC);
  }

  // A duplicate-address probe: answered for a local address, never learnt.
  if (sip == 0) {
    if (arp->ar_op == cpu_to_be16(ARPOP_REQUEST) &&
        inet_addr_type_dev_table(n, dev, tip) == RTN_LOCAL && !arp_ignore(in_dev, sip, tip))
      arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst_ptr(reply_dst));
    goto out_consume_skb;
  }

  if (arp->ar_op == cpu_to_be16(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
    rt = skb_rtable(skb);
    addr_type = rt->rt_type;
    if (addr_type == RTN_LOCAL) {
      int dont_send = arp_ignore(in_dev, sip, tip);
      if (!dont_send && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ARPFILTER))
        dont_send = arp_filter(sip, tip, dev);
      if (!dont_send) {
        nb = neigh_event_ns(&arp_tbl, sha, &sip, dev);
        if (nb) {
          arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst_ptr(reply_dst));
          neigh_release(nb);
        }
      }
      goto out_consume_skb;
    } else if (in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING)) {
      if (addr_type == RTN_UNICAST &&
          (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
           (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, n, &tip, dev, 0)))) {
        nb = neigh_event_ns(&arp_tbl, sha, &sip, dev);
        if (nb)
          neigh_release(nb);
        if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
            neigh_var(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) == 0) {
          arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst_ptr(reply_dst));
        } else {
          // A broadcast request waits a little, so that the real owner answers first.
          pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
          if (reply_dst)
            dst_release(&reply_dst->dst);
          return 0;
        }
        goto out_consume_skb;
      }
    }
  }

  // Learning from what the sender said about itself.
  nb = neigh_lookup(&arp_tbl, &sip, dev);
  addr_type = -1;
  if (nb || in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ARP_ACCEPT))
    is_garp = arp_is_garp(n, dev, &addr_type, arp->ar_op, sip, tip, sha, tha);
  if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
    if (!nb && (is_garp || (arp->ar_op == cpu_to_be16(ARPOP_REPLY) &&
                            (addr_type == RTN_UNICAST ||
                             (addr_type < 0 && inet_addr_type_dev_table(n, dev, sip) == RTN_UNICAST))))) {
      nb = __neigh_create(&arp_tbl, &sip, dev, true);
      if (IS_ERR(nb))
        nb = nullptr;
    }
  }
  if (nb) {
    // Of several replies arriving back to back, the first one wins.
    bool override = time_after(jiffies, nb->updated + static_cast<unsigned long>(
                                                          neigh_var(nb->parms, NEIGH_VAR_LOCKTIME))) ||
                    is_garp;
    u8 state = (arp->ar_op == cpu_to_be16(ARPOP_REPLY) && skb->pkt_type == PACKET_HOST) ? NUD_REACHABLE
                                                                                          : NUD_STALE;
    (void)neigh_update(nb, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
    neigh_release(nb);
  }

out_consume_skb:
  if (reply_dst)
    dst_release(&reply_dst->dst);
  consume_skb(skb);
  return 0;

out_free_skb:
  kfree_skb(skb);
  return 1;
}

void parp_redo(skbuff *skb) { (void)arp_process(dev_net(skb->dev), nullptr, skb); }

int arp_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
    consume_skb(skb);
    return 0;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return 1;
  // The whole packet must be in the linear area.
  if (!pskb_may_pull(skb, arp_hdr_len(dev))) {
    kfree_skb(skb);
    return 1;
  }
  const auto *arp = reinterpret_cast<const arphdr *>(skb_network_header(skb));
  if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
    kfree_skb(skb);
    return 1;
  }
  memset(NEIGH_CB(skb), 0, sizeof(neigh_proxy_cb));
  return arp_process(dev_net(dev), nullptr, skb);
}

packet_type arp_packet_type = {cpu_to_be16(ETH_P_ARP), nullptr, arp_rcv, nullptr, nullptr, {}};

// ---- ioctls ----

__be32 sa_in_addr(const u8 *sa) {
  __be32 a;
  memcpy(&a, sa + 4, 4);
  return a;
}
u16 sa_family(const u8 *sa) {
  u16 f;
  memcpy(&f, sa, 2);
  return f;
}
void sa_set_family(u8 *sa, u16 f) { memcpy(sa, &f, 2); }

int arp_req_set_proxy(net *n, net_device *dev, int on) {
  if (!dev) {
    ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_PROXY_ARP, on);
    return 0;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev)
    return -ENXIO;
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_PROXY_ARP, on);
  (void)n;
  return 0;
}

int arp_req_set_public(net *n, arpreq *r, net_device *dev) {
  __be32 ip = sa_in_addr(r->arp_pa);
  __be32 mask = sa_in_addr(r->arp_netmask);
  if (mask && mask != cpu_to_be32(0xffffffff))
    return -EINVAL;
  if (!dev && (r->arp_flags & ATF_COM)) {
    dev = dev_getbyhwaddr_rcu(n, sa_family(r->arp_ha), reinterpret_cast<const char *>(r->arp_ha + 2));
    if (!dev)
      return -ENODEV;
  }
  if (mask) {
    if (!pneigh_lookup(&arp_tbl, n, &ip, dev, 1))
      return -ENOBUFS;
    return 0;
  }
  return arp_req_set_proxy(n, dev, 1);
}

// The device of the on-link route to ip.
int arp_route_dev(net *n, __be32 ip, net_device **devp) {
  flowi4 fl4 = {};
  fl4.daddr = ip;
  fl4.flowi4_scope = RT_SCOPE_LINK;
  ipv4_route *rt = ip_route_output_flow(n, &fl4, nullptr);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  *devp = rt->dst.dev;
  ip_rt_put(rt);
  return *devp ? 0 : -EINVAL;
}

int arp_req_set(net *n, arpreq *r, net_device *dev) {
  if (r->arp_flags & ATF_PUBL)
    return arp_req_set_public(n, r, dev);
  __be32 ip = sa_in_addr(r->arp_pa);
  if (r->arp_flags & ATF_PERM)
    r->arp_flags |= ATF_COM;
  if (!dev) {
    int err = arp_route_dev(n, ip, &dev);
    if (err)
      return err;
  }
  if (sa_family(r->arp_ha) != dev->type)
    return -EINVAL;
  neighbour *neigh = __neigh_create(&arp_tbl, &ip, dev, true);
  if (IS_ERR(neigh))
    return PTR_ERR<int>(neigh);
  if (!neigh)
    return -ENOMEM;
  u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
  int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? r->arp_ha + 2 : nullptr, state,
                         NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  neigh_release(neigh);
  return err;
}

int arp_state_to_flags(const neighbour *neigh) {
  if (neigh->nud_state & NUD_PERMANENT)
    return ATF_PERM | ATF_COM;
  if (neigh->nud_state & NUD_VALID)
    return ATF_COM;
  return 0;
}

int arp_req_get(arpreq *r, net_device *dev) {
  __be32 ip = sa_in_addr(r->arp_pa);
  neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
  if (!neigh)
    return -ENXIO;
  int err = -ENXIO;
  if (!(neigh->nud_state & NUD_NOARP)) {
    unsigned int seq;
    do {
      seq = read_seqcount_begin(&neigh->ha_lock);
      memcpy(r->arp_ha + 2, neigh->ha, dev->addr_len);
    } while (read_seqcount_retry(&neigh->ha_lock, seq));
    r->arp_flags = arp_state_to_flags(neigh);
    sa_set_family(r->arp_ha, dev->type);
    (void)strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    err = 0;
  }
  neigh_release(neigh);
  return err;
}

int arp_invalidate(net_device *dev, __be32 ip) {
  neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
  if (!neigh)
    return -ENXIO;
  int err = -ENXIO;
  if (neigh->nud_state & ~NUD_NOARP)
    err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
  // The table's reference keeps the entry while it is unlinked.
  bh_guard bh;
  neigh_release(neigh);
  (void)neigh_remove_one(neigh, &arp_tbl);
  return err;
}

int arp_req_delete(net *n, arpreq *r, net_device *dev) {
  __be32 ip = sa_in_addr(r->arp_pa);
  if (r->arp_flags & ATF_PUBL) {
    __be32 mask = sa_in_addr(r->arp_netmask);
    if (mask == cpu_to_be32(0xffffffff))
      return pneigh_delete(&arp_tbl, n, &ip, dev);
    if (mask == 0)
      return arp_req_set_proxy(n, dev, 0);
    return -EINVAL;
  }
  if (!dev) {
    int err = arp_route_dev(n, ip, &dev);
    if (err)
      return err;
  }
  return arp_invalidate(dev, ip);
}

// ---- /proc/net/arp ----

void arp_format_neigh_entry(seq_file *seq, neighbour *n) {
  char hbuffer[3 * 9 + 1];
  net_device *dev = n->dev;
  int hatype = dev->type;
  int k = 0;
  unsigned int seq_n;
  do {
    seq_n = read_seqcount_begin(&n->ha_lock);
    k = 0;
    for (int j = 0; j < dev->addr_len && j < 9; j++) {
      static const char hex[] = "0123456789abcdef";
      hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
      hbuffer[k++] = hex[n->ha[j] & 15];
      hbuffer[k++] = ':';
    }
  } while (read_seqcount_retry(&n->ha_lock, seq_n));
  if (k)
    k--;
  hbuffer[k] = 0;
  char tbuf[16];
  snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
             dev->name);
}

void arp_format_pneigh_entry(seq_file *seq, pneigh_entry *n) {
  net_device *dev = n->dev;
  char tbuf[16];
  snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? dev->type : 0, ATF_PUBL | ATF_PERM,
             "00:00:00:00:00:00", dev ? dev->name : "*");
}

void *arp_seq_start(seq_file *seq, loff_t *pos) {
  return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

int arp_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
  } else {
    auto *state = static_cast<neigh_seq_state *>(seq->private_data);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
      arp_format_pneigh_entry(seq, static_cast<pneigh_entry *>(v));
    else
      arp_format_neigh_entry(seq, static_cast<neighbour *>(v));
  }
  return 0;
}

const seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &arp_seq_ops, sizeof(neigh_seq_state)); }

const file_operations arp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_net,
};

int arp_net_init(net *n) {
  if (!proc_create("arp", 0444, n->proc_net, &arp_seq_fops))
    return -ENOMEM;
  return 0;
}

void arp_net_exit(net *n) { remove_proc_entry("arp", n->proc_net); }

pernet_operations arp_net_ops = {
    .list = {},
    .init = arp_net_init,
    .exit = arp_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int arp_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  switch (event) {
    case NETDEV_CHANGEADDR:
      neigh_changeaddr(&arp_tbl, dev);
      rt_cache_flush(dev_net(dev));
      break;
    case NETDEV_CHANGE: {
      auto *info = static_cast<netdev_notifier_change_info *>(ptr);
      if (info->flags_changed & IFF_NOARP)
        neigh_changeaddr(&arp_tbl, dev);
      break;
    }
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block arp_netdev_notifier = {arp_netdev_event, nullptr, 0};

}  // namespace

int arp_mc_map(__be32 addr, u8 *haddr, net_device *dev, int dir) {
  u32 a = be32_to_cpu(addr);
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
      haddr[0] = 0x01;
      haddr[1] = 0x00;
      haddr[2] = 0x5e;
      haddr[3] = static_cast<u8>((a >> 16) & 0x7f);
      haddr[4] = static_cast<u8>(a >> 8);
      haddr[5] = static_cast<u8>(a);
      return 0;
    case ARPHRD_INFINIBAND:
      // The IPv4 multicast GID: partition key and scope from the broadcast address.
      haddr[0] = 0;
      haddr[1] = 0xff;
      haddr[2] = 0xff;
      haddr[3] = 0xff;
      haddr[4] = 0xff;
      haddr[5] = static_cast<u8>(0x10 | (dev->broadcast[5] & 0xf));
      haddr[6] = 0x40;
      haddr[7] = 0x1b;
      haddr[8] = dev->broadcast[8];
      haddr[9] = dev->broadcast[9];
      memset(haddr + 10, 0, 6);
      haddr[16] = static_cast<u8>((a >> 24) & 0x0f);
      haddr[17] = static_cast<u8>(a >> 16);
      haddr[18] = static_cast<u8>(a >> 8);
      haddr[19] = static_cast<u8>(a);
      return 0;
    case ARPHRD_IPGRE: {
      bool any = false;
      for (int i = 0; i < dev->addr_len; i++)
        any |= dev->broadcast[i] != 0;
      if (any)
        memcpy(haddr, dev->broadcast, dev->addr_len);
      else
        memcpy(haddr, &addr, 4);
      return 0;
    }
    default:
      if (dir) {
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
      }
  }
  return -EINVAL;
}

skbuff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw) {
  // Room for the link header, aligned as the drivers expect.
  int hlen = (dev->hard_header_len + dev->needed_headroom + 15) & ~15;
  int tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb(arp_hdr_len(dev) + static_cast<unsigned int>(hlen + tlen), GFP_ATOMIC);
  if (!skb)
    return nullptr;
  skb_reserve(skb, hlen);
  skb_reset_network_header(skb);
  auto *arp = reinterpret_cast<arphdr *>(skb_put(skb, arp_hdr_len(dev)));
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_ARP);
  if (!src_hw)
    src_hw = dev->dev_addr;
  if (!dest_hw)
    dest_hw = dev->broadcast;
  if (dev->header_ops_ && dev->header_ops_->create &&
      dev->header_ops_->create(skb, dev, static_cast<unsigned short>(ptype), dest_hw, src_hw, skb->len) < 0) {
    kfree_skb(skb);
    return nullptr;
  }
  arp->ar_hrd = cpu_to_be16(dev->type);
  arp->ar_pro = cpu_to_be16(ETH_P_IP);
  arp->ar_hln = dev->addr_len;
  arp->ar_pln = 4;
  arp->ar_op = cpu_to_be16(static_cast<u16>(type));
  auto *p = reinterpret_cast<unsigned char *>(arp + 1);
  memcpy(p, src_hw, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &src_ip, 4);
  p += 4;
  if (target_hw)
    memcpy(p, target_hw, dev->addr_len);
  else
    memset(p, 0, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &dest_ip, 4);
  return skb;
}

void arp_xmit(skbuff *skb) { (void)dev_queue_xmit(skb); }

void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw) {
  arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

int arp_ioctl(net *n, unsigned int cmd, void __user *arg) {
  arpreq r;
  switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
      if (!capable(CAP_NET_ADMIN))
        return -EPERM;
      [[fallthrough]];
    case SIOCGARP:
      if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
      break;
    default:
      return -EINVAL;
  }
  if (sa_family(r.arp_pa) != 2)
    return -EPFNOSUPPORT;
  if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
    return -EINVAL;
  if (!(r.arp_flags & ATF_NETMASK)) {
    __be32 all = cpu_to_be32(0xffffffff);
    memcpy(r.arp_netmask + 4, &all, 4);
  }
  r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
  int err;
  net_device *dev = nullptr;
  rtnl_lock();
  if (r.arp_dev[0]) {
    dev = __dev_get_by_name(n, r.arp_dev);
    err = -ENODEV;
    if (!dev)
      goto out;
    if (!sa_family(r.arp_ha))
      sa_set_family(r.arp_ha, dev->type);
    err = -EINVAL;
    if ((r.arp_flags & ATF_COM) && sa_family(r.arp_ha) != dev->type)
      goto out;
  } else if (cmd == SIOCGARP) {
    err = -ENODEV;
    goto out;
  }
  switch (cmd) {
    case SIOCDARP:
      err = arp_req_delete(n, &r, dev);
      break;
    case SIOCSARP:
      err = arp_req_set(n, &r, dev);
      break;
    default:
      err = arp_req_get(&r, dev);
      break;
  }
out:
  rtnl_unlock();
  if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
    err = -EFAULT;
  return err;
}

void arp_init() {
  arp_tbl.constructor = arp_constructor;
  arp_tbl.entry_key = arp_entry_key;
  arp_tbl.proxy_redo = parp_redo;
  dev_add_pack(&arp_packet_type);
  (void)register_pernet_subsys(&arp_net_ops);
  (void)register_netdevice_notifier(&arp_netdev_notifier);
}

}  // namespace zavik

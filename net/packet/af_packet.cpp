// Packet sockets (family 17): creation, the receive hook and its binding,
// the per-socket packet-type mask, room classes, memberships, poll, address
// queries, ioctls, device events and release; the queue receive and the
// single-frame send paths with the queue bypass.
#define pr_fmt(fmt) "packet: " fmt

#include "internal.h"

#include <net/flow_dissector.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/filter.h>
#include <zavik/init.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/poll.h>
#include <zavik/proc_fs.h>
#include <zavik/rculist.h>
#include <zavik/seq_file.h>
#include <zavik/uidgid.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace packet {

proto packet_proto;
unsigned int packet_net_id;

struct packet_net {
  mutex sklist_lock;
  list_head sklist;
};

packet_net *pnet(net *n) { return static_cast<packet_net *>(net_generic_ptr(n, packet_net_id)); }

namespace {

int put_int(int v, int __user *p) { return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }

constexpr int SOCK_DGRAM_T = 1, SOCK_RAW_T = 3, SOCK_PACKET_T = 10;
constexpr unsigned int MSG_PEEK_F = 0x2, MSG_TRUNC_F = 0x20, MSG_DONTWAIT_F = 0x40, MSG_ERRQUEUE_F = 0x2000;
constexpr int PACKET_TX_TIMESTAMP = 16;

// The control area of a queued frame: the address, whose first word holds
// the length before trimming until the frame is read.
struct packet_cb {
  union {
    link_sockaddr ll;
    device_sockaddr dev;
    u32 orig_len;
  };
};
packet_cb *PACKET_CB(skbuff *skb) { return reinterpret_cast<packet_cb *>(skb->cb); }

}  // namespace

void drop_route_and_tracking(skbuff *skb) {
  if (skb->refdst) {
    if (!(skb->refdst & SKB_DST_NOREF))
      dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
    skb->refdst = 0;
  }
  if (skb->nfct & ~7ul)
    nf_conntrack_destroy(reinterpret_cast<void *>(skb->nfct & ~7ul));
  skb->nfct = 0;
}

// ---- The receive hook ------------------------------------------------------------------

void register_prot_hook(struct sock *sk) {
  packet_sock *po = pkt_sk(sk);
  if (po->hook_active)
    return;
  if (po->fanout)
    fanout_link(sk, po);
  else
    dev_add_pack(&po->rx_hook);
  sock_hold(sk);
  po->hook_active = 1;
}

void unregister_prot_hook(struct sock *sk, bool sync) {
  packet_sock *po = pkt_sk(sk);
  if (!po->hook_active)
    return;
  po->hook_active = 0;
  if (po->fanout)
    fanout_unlink(sk, po);
  else
    __dev_remove_pack(&po->rx_hook);
  __sock_put(sk);
  if (sync)
    synchronize_net();
}

// ---- Room -------------------------------------------------------------------------------

namespace {

int __packet_rcv_has_room(packet_sock *po, skbuff *skb) {
  struct sock *sk = &po->sk;
  if (po->rx_ring.blocks)
    return ring_room(po, skb);
  int avail = sk->rcvbuf - atomic_read(&sk->rmem_alloc) - (skb ? static_cast<int>(skb->truesize) : 0);
  if (avail > (sk->rcvbuf >> 2))
    return ROOM_NORMAL;
  if (avail > 0)
    return ROOM_LOW;
  return ROOM_NONE;
}

}  // namespace

int packet_rcv_has_room(packet_sock *po, skbuff *skb) {
  bh_guard bh;
  int ret = __packet_rcv_has_room(po, skb);
  int pressure = ret != ROOM_NORMAL;
  if (po->rx_pressure != pressure)
    po->rx_pressure = pressure;
  return ret;
}

// ---- Receive helpers shared with the ring ------------------------------------------------

unsigned int run_filter(skbuff *skb, const struct sock *sk, unsigned int res) {
  rcu_read_guard rcu;
  sk_filter *f = rcu_dereference(sk->filter);
  if (f) {
    // A program that reads the control area sees zeros where the address goes.
    memset(skb->cb + 8, 0, 20);
    res = bpf_prog_run_save_cb(f->prog, skb);
  }
  return res;
}

void packet_fill_ll(skbuff *skb, link_sockaddr *sll, const packet_sock *po, net_device *dev, net_device *orig_dev) {
  sll->hatype = dev->type;
  sll->pkttype = skb->pkt_type;
  sll->ifindex = po->report_orig_dev ? orig_dev->ifindex : dev->ifindex;
  u8 haddr[32];
  int halen = 0;
  if (dev->header_ops_ && dev->header_ops_->parse && skb_mac_header_was_set(skb))
    halen = dev->header_ops_->parse(skb, haddr);
  if (halen < 0)
    halen = 0;
  if (halen > 8)
    halen = 8;
  sll->halen = static_cast<u8>(halen);
  memset(sll->addr, 0, sizeof(sll->addr));
  memcpy(sll->addr, haddr, static_cast<size_t>(halen));
}

int packet_vnet_from_skb(const skbuff *skb, vnet_hdr *vh) {
  memset(vh, 0, sizeof(*vh));
  const skb_shared_info *sh = skb_shinfo(skb);
  if (sh->gso_size) {
    vh->hdr_len = static_cast<u16>(skb_headlen(skb));
    vh->gso_size = sh->gso_size;
    constexpr u32 GSO_TCPV4 = 0x1, GSO_TCP_ECN = 0x8, GSO_TCPV6 = 0x10;
    if (sh->gso_type & GSO_TCPV4)
      vh->gso_type = VNET_GSO_TCPV4;
    else if (sh->gso_type & GSO_TCPV6)
      vh->gso_type = VNET_GSO_TCPV6;
    else
      return -EINVAL;
    if (sh->gso_type & GSO_TCP_ECN)
      vh->gso_type |= VNET_GSO_ECN;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    vh->flags = VNET_F_NEEDS_CSUM;
    vh->csum_start = static_cast<u16>(skb->csum_start - skb_headroom(skb));
    vh->csum_offset = skb->csum_offset;
  } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    vh->flags = VNET_F_DATA_VALID;
  }
  return 0;
}

unsigned int packet_rcv_prepare(skbuff *skb, net_device *dev, struct sock *sk) {
  if (dev->header_ops_) {
    if (sk->type != SOCK_DGRAM_T)
      skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
    else if (skb->pkt_type == PACKET_OUTGOING)
      skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
  }
  return run_filter(skb, sk, skb->len);
}

void packet_rcv_discard(skbuff *skb, u8 *head, unsigned int len, bool dropped) {
  if (head != skb->data && skb_shared(skb)) {
    skb->data = head;
    skb->len = len;
  }
  if (dropped)
    kfree_skb(skb);
  else
    consume_skb(skb);
}

u32 packet_csum_status(const skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    return RING_STATUS_CSUMNOTREADY;
  if (skb->pkt_type != PACKET_OUTGOING &&
      (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_UNNECESSARY))
    return RING_STATUS_CSUM_VALID;
  return 0;
}

// ---- Queue receive ----------------------------------------------------------------------

int packet_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev) {
  struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
  packet_sock *po = pkt_sk(sk);
  if (!((po->pkt_type_mask >> skb->pkt_type) & 1)) {
    consume_skb(skb);
    return 0;
  }
  skb->dev = dev;
  u8 *skb_head = skb->data;
  unsigned int skb_len = skb->len;
  unsigned int snaplen, res;
  bool is_drop_n_account = false;

  res = packet_rcv_prepare(skb, dev, sk);
  snaplen = skb->len;
  if (!res)
    goto drop_n_restore;
  if (snaplen > res)
    snaplen = res;
  if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf)
    goto drop_n_acct;
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb)
      goto drop_n_acct;
    if (skb_head != skb->data) {
      skb->data = skb_head;
      skb->len = skb_len;
    }
    consume_skb(skb);
    skb = nskb;
  }
  {
    packet_cb *cb = PACKET_CB(skb);
    packet_fill_ll(skb, &cb->ll, po, dev, orig_dev);
    cb->orig_len = skb->len;
  }
  if (pskb_trim(skb, snaplen))
    goto drop_n_acct;
  skb_set_owner_r(skb, sk);
  skb->dev = nullptr;
  drop_route_and_tracking(skb);
  {
    unsigned long flags;
    local_irq_save(flags);
    po->rx_stats.st_packets++;
    *reinterpret_cast<u32 *>(skb->cb + 44) =
        sock_flag(sk, SOCK_RXQ_OVFL) ? static_cast<u32>(atomic_read(&sk->drops)) : 0;
    __skb_queue_tail(&sk->receive_queue, skb);
    local_irq_restore(flags);
  }
  sk->data_ready(sk);
  return 0;

drop_n_acct:
  is_drop_n_account = true;
  po->rx_stats.st_drops++;
  atomic_inc(&sk->drops);
drop_n_restore:
  packet_rcv_discard(skb, skb_head, skb_len, is_drop_n_account);
  return 0;
}

namespace {

int packet_rcv_spkt(skbuff *skb, net_device *dev, packet_type *pt, net_device *) {
  struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
  packet_sock *po = pkt_sk(sk);
  if (!((po->pkt_type_mask >> skb->pkt_type) & 1))
    goto out;
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb)
      return 0;
    skb = nskb;
  }
  drop_route_and_tracking(skb);
  skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
  {
    device_sockaddr *spkt = &PACKET_CB(skb)->dev;
    spkt->family = dev->type;
    strlcpy(spkt->device, dev->name, sizeof(spkt->device));
    spkt->protocol = skb->protocol;
  }
  if (sock_queue_rcv_skb(sk, skb) == 0)
    return 0;
out:
  kfree_skb(skb);
  return 0;
}

}  // namespace

// ---- Receive call -----------------------------------------------------------------------

namespace {

int packet_recvmsg(socket *sock, msghdr *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  int err = -EINVAL, copied, vnet_hdr_len = 0;
  unsigned int origlen = 0;
  if (static_cast<unsigned int>(flags) & ~(MSG_PEEK_F | MSG_DONTWAIT_F | MSG_TRUNC_F | MSG_ERRQUEUE_F))
    return -EINVAL;
  if (flags & MSG_ERRQUEUE_F)
    return sock_recv_errqueue(sk, msg, static_cast<int>(len), SOL_PACKET, PACKET_TX_TIMESTAMP);
  skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_DONTWAIT_F, &err);
  if (!skb)
    return err;
  if (po->rx_pressure)
    (void)packet_rcv_has_room(po, nullptr);
  if (po->vnet_header) {
    vnet_hdr vh;
    err = -EINVAL;
    vnet_hdr_len = sizeof(vh);
    if (len < sizeof(vh))
      goto out_free;
    len -= sizeof(vh);
    if (packet_vnet_from_skb(skb, &vh))
      goto out_free;
    err = -EFAULT;
    if (copy_to_iter(&vh, sizeof(vh), &msg->msg_iter) != sizeof(vh))
      goto out_free;
  }
  copied = static_cast<int>(skb->len);
  if (static_cast<size_t>(copied) > len) {
    copied = static_cast<int>(len);
    msg->msg_flags |= MSG_TRUNC_F;
  }
  err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
  if (err)
    goto out_free;
  if (sock->type != SOCK_PACKET_T) {
    packet_cb *cb = PACKET_CB(skb);
    origlen = cb->orig_len;
    cb->ll.family = AF_PACKET;
    cb->ll.protocol = skb->protocol;
  }
  __sock_recv_ts_and_drops(msg, sk, skb);
  if (msg->msg_name) {
    if (sock->type == SOCK_PACKET_T) {
      msg->msg_namelen = sizeof(device_sockaddr);
      memcpy(msg->msg_name, &PACKET_CB(skb)->dev, sizeof(device_sockaddr));
    } else {
      link_sockaddr *sll = &PACKET_CB(skb)->ll;
      int namelen = sll->halen + 12;
      if (namelen < static_cast<int>(sizeof(link_sockaddr))) {
        memset(static_cast<u8 *>(msg->msg_name) + 12, 0, 8);
        msg->msg_namelen = sizeof(link_sockaddr);
      } else {
        msg->msg_namelen = namelen;
      }
      memcpy(msg->msg_name, sll, static_cast<size_t>(namelen));
    }
  }
  if (po->want_auxdata) {
    auxdata_msg aux{};
    aux.rf_status = RING_STATUS_USER | packet_csum_status(skb);
    aux.rf_len = origlen;
    aux.rf_snaplen = skb->len;
    aux.rf_mac = 0;
    aux.rf_net = static_cast<u16>(skb_network_offset(skb));
    if (skb_vlan_tag_present(skb)) {
      aux.rf_vlan_tci = skb_vlan_tag_get(skb);
      aux.rf_vlan_tpid = ntohs(skb->vlan_proto);
      aux.rf_status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
    }
    put_cmsg(msg, SOL_PACKET, OPT_AUXDATA, sizeof(aux), &aux);
  }
  err = vnet_hdr_len + ((flags & MSG_TRUNC_F) ? static_cast<int>(skb->len) : copied);
out_free:
  skb_free_datagram(sk, skb);
  return err;
}

}  // namespace

// ---- Send ------------------------------------------------------------------------------

int packet_direct_xmit(skbuff *skb) {
  net_device *dev = skb->dev;
  int ret = NET_XMIT_DROP;
  if (!netif_running(dev) || !netif_carrier_ok(dev))
    goto drop;
  {
    bool again = false;
    skbuff *orig = skb;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (skb != orig)
      goto drop;
  }
  {
    u16 queue_index = 0;
    if (dev->netdev_ops->ndo_select_queue)
      queue_index = dev->netdev_ops->ndo_select_queue(dev, skb, nullptr, nullptr);
    if (queue_index >= dev->real_num_tx_queues) {
      pr_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue_index,
                           dev->real_num_tx_queues);
      queue_index = 0;
    }
    skb->queue_mapping = queue_index;
    netdev_queue *txq = netdev_get_tx_queue(dev, queue_index);
    local_bh_disable();
    bool lltx = dev->features & NETIF_F_LLTX;
    int saved_owner = txq->xmit_lock_owner;
    if (!lltx)
      txq->xmit_lock_owner = 0;
    ret = NETDEV_TX_BUSY;
    if (!netif_xmit_frozen_or_drv_stopped(txq)) {
      skb->xmit_more = 0;
      ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
      if (ret == NETDEV_TX_OK)
        txq->trans_start = jiffies;
    }
    if (!lltx)
      txq->xmit_lock_owner = saved_owner;
    local_bh_enable();
    if (!dev_xmit_complete(ret))
      kfree_skb(skb);
    return ret;
  }
drop:
  atomic_inc(&dev->tx_dropped);
  kfree_skb_list(skb);
  return NET_XMIT_DROP;
}

bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb) {
  if (dev->type != ARPHRD_ETHER)
    return false;
  u8 tag[2];
  if (skb_copy_bits(skb, 12, tag, 2))
    return false;
  return tag[0] == 0x81 && tag[1] == 0x00;
}

int packet_check_raw_header(net_device *dev, const char *ll, unsigned int len, int reserve, struct sock *sk) {
  if (len >= static_cast<unsigned int>(reserve))
    return 0;
  if (len < dev->min_header_len)
    return -EINVAL;
  (void)sk;
  if (ns_capable(&init_user_ns, CAP_SYS_RAWIO))
    return 1;  // zero-pad
  if (dev->header_ops_ && dev->header_ops_->validate && dev->header_ops_->validate(ll, len))
    return 0;
  return -EINVAL;
}

void packet_locate_transport(skbuff *skb, int hlen) {
  if (skb->transport_header != SKB_HEADER_UNSET)
    return;
  flow_keys keys;
  if (skb_flow_dissect_flow_keys(skb, &keys, 0))
    skb_set_transport_header(skb, keys.control.thoff);
  else
    skb_set_transport_header(skb, skb_network_offset(skb) + hlen);
}

int packet_snd_vnet_parse(msghdr *msg, size_t *len, vnet_hdr *vh) {
  if (*len < sizeof(*vh))
    return -EINVAL;
  *len -= sizeof(*vh);
  if (!copy_from_iter_full(vh, sizeof(*vh), &msg->msg_iter))
    return -EFAULT;
  if ((vh->flags & VNET_F_NEEDS_CSUM) && vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
    vh->hdr_len = static_cast<u16>(vh->csum_start + vh->csum_offset + 2);
  if (vh->hdr_len > *len)
    return -EINVAL;
  return 0;
}

int packet_vnet_to_skb(skbuff *skb, const vnet_hdr *vh) {
  constexpr u32 GSO_TCPV4 = 0x1, GSO_DODGY = 0x2, GSO_TCP_ECN = 0x8, GSO_TCPV6 = 0x10, GSO_UDP = 0x4000;
  u32 gso_type = 0;
  if (vh->gso_type != VNET_GSO_NONE) {
    switch (vh->gso_type & ~VNET_GSO_ECN) {
      case VNET_GSO_TCPV4: gso_type = GSO_TCPV4; break;
      case VNET_GSO_TCPV6: gso_type = GSO_TCPV6; break;
      case VNET_GSO_UDP: gso_type = GSO_UDP; break;
      default: return -EINVAL;
    }
    if (vh->gso_type & VNET_GSO_ECN)
      gso_type |= GSO_TCP_ECN;
    if (!vh->gso_size)
      return -EINVAL;
    if (!skb->protocol)
      skb->protocol = htons((vh->gso_type & ~VNET_GSO_ECN) == VNET_GSO_TCPV6 ? ETH_P_IPV6 : ETH_P_IP);
  }
  if (vh->flags & VNET_F_NEEDS_CSUM) {
    u32 start = vh->csum_start, off = vh->csum_offset;
    if (start + off + 2 > skb_headlen(skb))
      return -EINVAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = static_cast<u16>(skb_headroom(skb) + start);
    skb->csum_offset = static_cast<u16>(off);
    skb_set_transport_header(skb, static_cast<int>(start));
  }
  if (gso_type) {
    unsigned int hdr = vh->hdr_len;
    if (skb->len > hdr && skb->len - hdr > vh->gso_size) {
      skb_shinfo(skb)->gso_size = vh->gso_size;
      skb_shinfo(skb)->gso_type = gso_type | GSO_DODGY;
      skb_shinfo(skb)->gso_segs = 0;
    }
  }
  return 0;
}

int packet_cmsg(struct sock *sk, msghdr *msg, sockcm_cookie *sockc) {
  sockc->tsflags = sk->tsflags;
  sockc->mark = sk->mark;
  return msg->msg_controllen ? sock_cmsg_send(sk, msg, sockc) : 0;
}

net_device *packet_send_device(packet_sock *po, msghdr *msg, __be16 *proto, unsigned char **addr, int *err) {
  struct sock *sk = &po->sk;
  net_device *dev;
  *addr = nullptr;
  if (!msg->msg_name) {
    rcu_read_lock();
    dev = po->cached_dev;
    if (dev)
      dev_hold(dev);
    rcu_read_unlock();
    *proto = po->bound_protocol;
  } else {
    auto *saddr = static_cast<link_sockaddr *>(msg->msg_name);
    *err = -EINVAL;
    if (msg->msg_namelen < static_cast<int>(sizeof(link_sockaddr)))
      return nullptr;
    if (msg->msg_namelen < saddr->halen + 12)
      return nullptr;
    *proto = saddr->protocol;
    dev = dev_get_by_index(sock_net(sk), saddr->ifindex);
    if (sk->type == SOCK_DGRAM_T) {
      if (dev && msg->msg_namelen < dev->addr_len + 12) {
        dev_put(dev);
        return nullptr;
      }
      *addr = saddr->addr;
    }
  }
  *err = -ENXIO;
  if (!dev)
    return nullptr;
  *err = -ENETDOWN;
  if (!(dev->flags & IFF_UP)) {
    dev_put(dev);
    return nullptr;
  }
  *err = 0;
  return dev;
}

namespace {

int packet_snd(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  __be16 proto;
  unsigned char *addr;
  int err, reserve = 0, extra_len = 0;
  vnet_hdr vh{};
  bool has_vnet = false;
  skbuff *skb = nullptr;
  sockcm_cookie sockc{};
  net_device *dev = packet_send_device(po, msg, &proto, &addr, &err);
  if (!dev)
    return err;
  err = packet_cmsg(sk, msg, &sockc);
  if (err)
    goto out_unlock;
  if (sock->type == SOCK_RAW_T)
    reserve = dev->hard_header_len;
  if (po->vnet_header) {
    err = packet_snd_vnet_parse(msg, &len, &vh);
    if (err)
      goto out_unlock;
    has_vnet = true;
  }
  if (sock_flag(sk, SOCK_NOFCS)) {
    // No driver here can leave the frame check sequence off.
    err = -EPROTONOSUPPORT;
    goto out_unlock;
  }
  err = -EMSGSIZE;
  if (!vh.gso_type && len > dev->mtu + static_cast<size_t>(reserve) + VLAN_HLEN + extra_len)
    goto out_unlock;
  {
    unsigned int hlen = (dev->hard_header_len + dev->needed_headroom) & ~15u;
    hlen += 16;
    unsigned int tlen = dev->needed_tailroom;
    size_t linear = 0;
    if (hlen + tlen + len >= 4096) {
      linear = vh.hdr_len;
      size_t m = len < dev->hard_header_len ? len : dev->hard_header_len;
      if (m > linear)
        linear = m;
    } else {
      linear = len;
    }
    if (!linear)
      linear = len;
    skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear, msg->msg_flags & MSG_DONTWAIT_F, &err, 0);
    if (!skb)
      goto out_unlock;
    skb_reserve(skb, static_cast<int>(hlen));
    skb_reset_network_header(skb);
    err = -EINVAL;
    int offset = 0;  // where the user's data goes: after a header built here
    if (sock->type == SOCK_DGRAM_T) {
      offset = dev->header_ops_ && dev->header_ops_->create
                   ? dev->header_ops_->create(skb, dev, ntohs(proto), addr, nullptr, static_cast<unsigned int>(len))
                   : 0;
      if (offset < 0)
        goto out_free;
    } else if (reserve) {
      skb_reserve(skb, -reserve);
      if (len < static_cast<size_t>(reserve))
        skb_reset_network_header(skb);
    }
    // The frame's linear part and any page fragments.
    skb_put(skb, static_cast<unsigned int>(linear));
    skb->data_len = static_cast<u32>(len - linear);
    skb->len += static_cast<u32>(len - linear);
    err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, static_cast<int>(len));
    if (err)
      goto out_free;
    if (sock->type == SOCK_RAW_T) {
      int r = packet_check_raw_header(dev, reinterpret_cast<const char *>(skb->data), static_cast<unsigned int>(len),
                                      reserve, sk);
      if (r < 0) {
        err = -EINVAL;
        goto out_free;
      }
      if (r == 1) {
        // Zero-pad the short header.
        unsigned int pad = static_cast<unsigned int>(reserve) - static_cast<unsigned int>(len);
        memset(skb_put(skb, pad), 0, pad);
      }
    }
    __sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
    if (!vh.gso_type && len > dev->mtu + static_cast<size_t>(reserve) + extra_len &&
        !packet_extra_vlan_len_allowed(dev, skb)) {
      err = -EMSGSIZE;
      goto out_free;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->priority;
    skb->mark = sockc.mark;
    if (has_vnet) {
      err = packet_vnet_to_skb(skb, &vh);
      if (err)
        goto out_free;
      len += sizeof(vh);
    }
    packet_locate_transport(skb, reserve);
  }
  err = po->xmit_fn(skb);
  // Congestion is not reported: the frame was taken. Any other positive
  // code or a negative error means it did not leave.
  if (err > 0)
    err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  if (err < 0)
    goto out_unlock;
  dev_put(dev);
  return static_cast<int>(len);

out_free:
  kfree_skb(skb);
out_unlock:
  dev_put(dev);
  return err;
}

int packet_sendmsg(socket *sock, msghdr *msg, size_t len) {
  packet_sock *po = pkt_sk(sock->sk);
  if (po->tx_ring.blocks)
    return tpacket_snd(po, msg);
  return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(socket *sock, msghdr *msg, size_t len) {
  struct sock *sk = sock->sk;
  auto *saddr = static_cast<device_sockaddr *>(msg->msg_name);
  __be16 proto = 0;
  net_device *dev;
  skbuff *skb = nullptr;
  int err, extra_len = 0;
  char name[15];
  sockcm_cookie sockc{};
  if (!saddr)
    return -ENOTCONN;
  if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr)))
    return -EINVAL;
  if (msg->msg_namelen == sizeof(device_sockaddr))
    proto = saddr->protocol;
  memcpy(name, saddr->device, 14);
  name[14] = 0;
retry:
  rcu_read_lock();
  dev = dev_get_by_name_rcu(sock_net(sk), name);
  err = -ENODEV;
  if (!dev)
    goto out_unlock;
  err = -ENETDOWN;
  if (!(dev->flags & IFF_UP))
    goto out_unlock;
  if (sock_flag(sk, SOCK_NOFCS)) {
    err = -EPROTONOSUPPORT;
    goto out_unlock;
  }
  err = -EMSGSIZE;
  if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + static_cast<unsigned int>(extra_len))
    goto out_unlock;
  if (!skb) {
    unsigned int tlen = dev->needed_tailroom;
    unsigned int hhlen = (dev->hard_header_len + 15u) & ~15u;
    rcu_read_unlock();
    skb = sock_wmalloc(sk, len + hhlen + tlen, 0, GFP_KERNEL);
    if (!skb)
      return -ENOBUFS;
    skb_reserve(skb, static_cast<int>(hhlen));
    skb_reset_network_header(skb);
    if (dev->header_ops_) {
      skb->data -= dev->hard_header_len;
      skb->tail -= dev->hard_header_len;
      if (len < dev->hard_header_len)
        skb_reset_network_header(skb);
    }
    skb_put(skb, static_cast<unsigned int>(len));
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, static_cast<int>(len));
    if (err)
      goto out_free;
    goto retry;
  }
  {
    int r = packet_check_raw_header(dev, reinterpret_cast<const char *>(skb->data), static_cast<unsigned int>(len),
                                    dev->hard_header_len, sk);
    if (r < 0) {
      err = -EINVAL;
      goto out_unlock;
    }
  }
  if (len > dev->mtu + dev->hard_header_len + static_cast<unsigned int>(extra_len) &&
      !packet_extra_vlan_len_allowed(dev, skb)) {
    err = -EMSGSIZE;
    goto out_unlock;
  }
  err = packet_cmsg(sk, msg, &sockc);
  if (err)
    goto out_unlock;
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->priority;
  skb->mark = sockc.mark;
  __sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
  packet_locate_transport(skb, 0);
  dev_hold(dev);
  rcu_read_unlock();
  err = dev_queue_xmit(skb);
  dev_put(dev);
  // A frame the device refused is the send's error; congestion is not.
  if (err < 0)
    return err;
  return static_cast<int>(len);
out_unlock:
  rcu_read_unlock();
out_free:
  kfree_skb(skb);
  return err;
}

}  // namespace

// ---- Creation, binding and release -------------------------------------------------------

namespace {

extern const proto_ops packet_ops;
extern const proto_ops packet_ops_spkt;

void packet_sock_destruct(struct sock *sk) {
  skb_queue_purge(&sk->error_queue);
  WARN_ON(atomic_read(&sk->rmem_alloc));
  WARN_ON(sk_wmem_alloc_get(sk) > 0);
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("Attempt to release alive packet socket: %p\n", static_cast<void *>(sk));
    return;
  }
}

int packet_create(net *n, socket *sock, int protocol, int kern) {
  __be16 proto = static_cast<__be16>(protocol);
  if (!ns_capable(&init_user_ns, CAP_NET_RAW))
    return -EPERM;
  if (sock->type != SOCK_DGRAM_T && sock->type != SOCK_RAW_T && sock->type != SOCK_PACKET_T)
    return -ESOCKTNOSUPPORT;
  sock->state = SS_UNCONNECTED;
  struct sock *sk = sk_alloc(n, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
  if (!sk)
    return -ENOBUFS;
  sock->ops = sock->type == SOCK_PACKET_T ? &packet_ops_spkt : &packet_ops;
  sock_init_data(sock, sk);
  packet_sock *po = pkt_sk(sk);
  init_completion(&po->tx_done);
  sk->family = AF_PACKET;
  po->bound_protocol = proto;
  po->xmit_fn = dev_queue_xmit;
  po->tx_ring.tx_pending = 0;
  po->cached_dev = nullptr;
  sk->destruct = packet_sock_destruct;
  mutex_init(&po->pg_vec_lock);
  po->rollover = nullptr;
  po->rx_hook.func = sock->type == SOCK_PACKET_T ? packet_rcv_spkt : packet_rcv;
  po->rx_hook.af_packet_priv = sk;
  po->pkt_type_mask = DEFAULT_TYPE_MASK;
  INIT_LIST_HEAD(&po->node);
  if (proto) {
    po->rx_hook.type = proto;
    register_prot_hook(sk);
  }
  packet_net *pn = pnet(n);
  mutex_lock(&pn->sklist_lock);
  list_add_tail_rcu(&po->node, &pn->sklist);
  sock_hold(sk);
  mutex_unlock(&pn->sklist_lock);
  sock_prot_inuse_add(n, &packet_proto, 1);
  return 0;
}

bool dev_is_listed(net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

int packet_do_bind(struct sock *sk, const char *name, int ifindex, __be16 proto) {
  packet_sock *po = pkt_sk(sk);
  net_device *dev_curr, *dev = nullptr;
  __be16 proto_curr;
  bool need_rehook;
  bool unlisted = false;
  int ret = 0;
  lock_sock(sk);
  rcu_read_lock();
  if (po->fanout) {
    ret = -EINVAL;
    goto out_unlock;
  }
  if (name) {
    dev = dev_get_by_name_rcu(sock_net(sk), name);
    if (!dev) {
      ret = -ENODEV;
      goto out_unlock;
    }
  } else if (ifindex) {
    dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    if (!dev) {
      ret = -ENODEV;
      goto out_unlock;
    }
  }
  if (dev)
    dev_hold(dev);
  proto_curr = po->rx_hook.type;
  dev_curr = po->rx_hook.dev;
  need_rehook = proto_curr != proto || dev_curr != dev;
  if (need_rehook) {
    if (po->hook_active) {
      rcu_read_unlock();
      // A device coming up meanwhile must not register the old hook again.
      po->bound_protocol = 0;
      unregister_prot_hook(sk, true);
      rcu_read_lock();
      if (dev)
        unlisted = !dev_is_listed(dev);
    }
    po->bound_protocol = proto;
    po->rx_hook.type = proto;
    if (unlisted) {
      dev_put(dev);
      po->rx_hook.dev = nullptr;
      po->bound_ifindex = -1;
      po->cached_dev = nullptr;
    } else {
      po->rx_hook.dev = dev;
      po->bound_ifindex = dev ? dev->ifindex : 0;
      po->cached_dev = dev;
    }
  }
  if (dev_curr)
    dev_put(dev_curr);
  if (proto == 0 || !need_rehook)
    goto out_unlock;
  if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
    register_prot_hook(sk);
  } else {
    sk->err = ENETDOWN;
    if (!sock_flag(sk, SOCK_DEAD))
      sk->error_report(sk);
  }
out_unlock:
  rcu_read_unlock();
  release_sock(sk);
  return ret;
}

int packet_bind_spkt(socket *sock, sockaddr *uaddr, int addr_len) {
  char name[15];
  if (addr_len != sizeof(sockaddr))
    return -EINVAL;
  memcpy(name, reinterpret_cast<char *>(uaddr) + 2, 14);
  name[14] = 0;
  return packet_do_bind(sock->sk, name, 0, pkt_sk(sock->sk)->bound_protocol);
}

int packet_bind(socket *sock, sockaddr *uaddr, int addr_len) {
  auto *sll = reinterpret_cast<link_sockaddr *>(uaddr);
  if (addr_len < static_cast<int>(sizeof(link_sockaddr)))
    return -EINVAL;
  if (sll->family != AF_PACKET)
    return -EINVAL;
  struct sock *sk = sock->sk;
  return packet_do_bind(sk, nullptr, sll->ifindex, sll->protocol ? sll->protocol : pkt_sk(sk)->bound_protocol);
}

int packet_dev_mc(net_device *dev, packet_membership *i, int what) {
  switch (i->type) {
    case 0:
    case 3:
      if (i->alen != dev->addr_len)
        return -EINVAL;
      if (i->type == 0)
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
      return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    case 1:
      return dev_set_promiscuity(dev, what);
    case 2:
      return dev_set_allmulti(dev, what);
    default:
      return 0;
  }
}

void packet_flush_mclist(struct sock *sk) {
  packet_sock *po = pkt_sk(sk);
  if (!po->memberships)
    return;
  rtnl_lock();
  while (packet_membership *ml = po->memberships) {
    po->memberships = ml->next;
    if (net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
      (void)packet_dev_mc(dev, ml, -1);
    kfree(ml);
  }
  rtnl_unlock();
}

int packet_release(socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk)
    return 0;
  packet_sock *po = pkt_sk(sk);
  net *n = sock_net(sk);
  packet_net *pn = pnet(n);
  mutex_lock(&pn->sklist_lock);
  list_del_rcu(&po->node);
  mutex_unlock(&pn->sklist_lock);
  sock_prot_inuse_add(n, &packet_proto, -1);

  lock_sock(sk);
  unregister_prot_hook(sk, false);
  po->cached_dev = nullptr;
  if (po->rx_hook.dev) {
    dev_put(po->rx_hook.dev);
    po->rx_hook.dev = nullptr;
  }
  release_sock(sk);

  packet_flush_mclist(sk);

  lock_sock(sk);
  ring_req req{};
  if (po->rx_ring.blocks)
    (void)packet_set_ring(sk, &req, true, false);
  if (po->tx_ring.blocks)
    (void)packet_set_ring(sk, &req, true, true);
  release_sock(sk);

  fanout_group *f = fanout_release(sk);
  synchronize_net();
  kfree(po->rollover);
  po->rollover = nullptr;
  if (f) {
    fanout_release_data(f);
    kfree(f);
  }
  sock_orphan(sk);
  sock->sk = nullptr;
  skb_queue_purge(&sk->receive_queue);
  // The list's reference, then the creation reference.
  sock_put(sk);
  sock_put(sk);
  return 0;
}

// ---- Address queries, poll and ioctls ---------------------------------------------------

int packet_getname_spkt(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
  if (peer)
    return -EOPNOTSUPP;
  struct sock *sk = sock->sk;
  auto *out = reinterpret_cast<u8 *>(uaddr);
  u16 fam = AF_PACKET;
  memcpy(out, &fam, 2);
  memset(out + 2, 0, 14);
  rcu_read_lock();
  if (net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->bound_ifindex))
    strncpy(reinterpret_cast<char *>(out + 2), dev->name, 14);
  rcu_read_unlock();
  *uaddr_len = 16;
  return 0;
}

int packet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
  if (peer)
    return -EOPNOTSUPP;
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  link_sockaddr sll{};
  sll.family = AF_PACKET;
  sll.ifindex = po->bound_ifindex;
  sll.protocol = po->bound_protocol;
  sll.pkttype = 0;
  rcu_read_lock();
  if (net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->bound_ifindex)) {
    sll.hatype = dev->type;
    sll.halen = dev->addr_len > 8 ? 8 : dev->addr_len;
    memcpy(sll.addr, dev->dev_addr, sll.halen);
  }
  rcu_read_unlock();
  *uaddr_len = sll.halen + 12;
  memcpy(uaddr, &sll, static_cast<size_t>(*uaddr_len));
  return 0;
}

unsigned int packet_poll(file *f, socket *sock, poll_table_struct *wait) {
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  unsigned int mask = datagram_poll(f, sock, wait);
  unsigned long flags;
  local_irq_save(flags);
  if (po->rx_ring.blocks && rx_ring_readable(po))
    mask |= POLLIN | POLLRDNORM;
  if (po->rx_pressure && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
    po->rx_pressure = 0;
  if (po->tx_ring.blocks && tx_ring_writable(po))
    mask |= POLLOUT | POLLWRNORM;
  local_irq_restore(flags);
  return mask;
}

int packet_ioctl(socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  switch (cmd) {
    case TIOCOUTQ: {
      int amount = sk_wmem_alloc_get(sk);
      return put_int(amount, reinterpret_cast<int __user *>(arg));
    }
    case FIONREAD: {
      int amount = 0;
      unsigned long flags;
      local_irq_save(flags);
      if (skbuff *skb = skb_peek(&sk->receive_queue))
        amount = static_cast<int>(skb->len);
      local_irq_restore(flags);
      return put_int(amount, reinterpret_cast<int __user *>(arg));
    }
    case 0x8906:
      return sock_get_timestamp(sk, reinterpret_cast<timeval __user *>(arg));
    case 0x8907:
      return sock_get_timestampns(sk, reinterpret_cast<timespec __user *>(arg));
    case 0x890B:
    case 0x890C:
    case 0x8953:
    case 0x8954:
    case 0x8955:
    case 0x8914:
    case 0x8915:
    case 0x8916:
    case 0x8917:
    case 0x8918:
    case 0x8919:
    case 0x891A:
    case 0x891B:
    case 0x891C:
      return inet_ioctl(sock, cmd, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

}  // namespace

// ---- Device events ------------------------------------------------------------------------

namespace {

int packet_notifier(notifier_block *, unsigned long msg, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net *n = dev_net(dev);
  packet_sock *po;
  rcu_read_lock();
  list_for_each_entry(po, &pnet(n)->sklist, node) {
    struct sock *sk = &po->sk;
    switch (msg) {
      case NETDEV_UNREGISTER:
        for (packet_membership **mlp = &po->memberships; *mlp;) {
          packet_membership *ml = *mlp;
          if (ml->ifindex == dev->ifindex) {
            (void)packet_dev_mc(dev, ml, -1);
            *mlp = ml->next;
            kfree(ml);
          } else {
            mlp = &ml->next;
          }
        }
        [[fallthrough]];
      case NETDEV_DOWN:
        if (dev->ifindex == po->bound_ifindex) {
          if (po->hook_active) {
            unregister_prot_hook(sk, false);
            sk->err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD))
              sk->error_report(sk);
          }
          if (msg == NETDEV_UNREGISTER) {
            po->cached_dev = nullptr;
            po->bound_ifindex = -1;
            if (po->rx_hook.dev)
              dev_put(po->rx_hook.dev);
            po->rx_hook.dev = nullptr;
          }
        }
        break;
      case NETDEV_UP:
        if (dev->ifindex == po->bound_ifindex && po->bound_protocol && !po->hook_active)
          register_prot_hook(sk);
        break;
      default:
        break;
    }
  }
  rcu_read_unlock();
  return NOTIFY_DONE;
}

notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

}  // namespace

// ---- Options -------------------------------------------------------------------------------

namespace {

bool has_rings(const packet_sock *po) { return po->rx_ring.blocks || po->tx_ring.blocks; }

// Applies a setting that the rings' format depends on: EBUSY while a ring exists.
template <typename F>
int unless_rings(struct sock *sk, F apply) {
  sock_lock_guard owner(sk);
  int ret = has_rings(pkt_sk(sk)) ? -EBUSY : 0;
  if (!ret)
    apply();
  return ret;
}

int packet_mc_add(struct sock *sk, const packet_membership *mreq) {
  packet_sock *po = pkt_sk(sk);
  int err;
  rtnl_lock();
  net_device *dev = __dev_get_by_index(sock_net(sk), mreq->ifindex);
  err = -ENODEV;
  if (!dev)
    goto done;
  err = -EINVAL;
  if (mreq->alen > dev->addr_len)
    goto done;
  {
    auto *i = static_cast<packet_membership *>(kmalloc(sizeof(packet_membership), GFP_KERNEL));
    err = -ENOBUFS;
    if (!i)
      goto done;
    err = 0;
    for (packet_membership *ml = po->memberships; ml; ml = ml->next) {
      if (ml->ifindex == mreq->ifindex && ml->type == mreq->type && ml->alen == mreq->alen &&
          memcmp(ml->addr, mreq->addr, ml->alen) == 0) {
        ml->count++;
        kfree(i);
        goto done;
      }
    }
    i->type = mreq->type;
    i->ifindex = mreq->ifindex;
    i->alen = mreq->alen;
    memset(i->addr, 0, sizeof(i->addr));
    memcpy(i->addr, mreq->addr, i->alen);
    i->count = 1;
    i->next = po->memberships;
    po->memberships = i;
    err = packet_dev_mc(dev, i, 1);
    if (err) {
      po->memberships = i->next;
      kfree(i);
    }
  }
done:
  rtnl_unlock();
  return err;
}

int packet_mc_drop(struct sock *sk, const packet_membership *mreq) {
  rtnl_lock();
  for (packet_membership **mlp = &pkt_sk(sk)->memberships; *mlp; mlp = &(*mlp)->next) {
    packet_membership *ml = *mlp;
    if (ml->ifindex == mreq->ifindex && ml->type == mreq->type && ml->alen == mreq->alen &&
        memcmp(ml->addr, mreq->addr, ml->alen) == 0) {
      if (--ml->count == 0) {
        *mlp = ml->next;
        if (net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
          (void)packet_dev_mc(dev, ml, -1);
        kfree(ml);
      }
      break;
    }
  }
  rtnl_unlock();
  return 0;
}

int get_int(char __user *optval, unsigned int optlen, unsigned int need, bool exact, int *val) {
  if (exact ? optlen != need : optlen < need)
    return -EINVAL;
  if (copy_from_user(val, optval, sizeof(*val)))
    return -EFAULT;
  return 0;
}

int packet_setsockopt(socket *sock, int level, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  int val, ret;
  if (level != SOL_PACKET)
    return -ENOPROTOOPT;
  switch (optname) {
    case OPT_ADD_MEMBERSHIP:
    case OPT_DROP_MEMBERSHIP: {
      struct {
        s32 ifindex;
        u16 type, alen;
        u8 addr[32];
      } req{};
      static_assert(sizeof(req) == 40, "membership request is at most 40 bytes");
      unsigned int len = optlen;
      if (len < 16)
        return -EINVAL;
      if (len > sizeof(req))
        len = sizeof(req);
      if (copy_from_user(&req, optval, len))
        return -EFAULT;
      if (len < static_cast<unsigned int>(req.alen) + 8)
        return -EINVAL;
      packet_membership m{};
      m.ifindex = req.ifindex;
      m.type = req.type;
      m.alen = req.alen;
      memcpy(m.addr, req.addr, sizeof(m.addr));
      return optname == OPT_ADD_MEMBERSHIP ? packet_mc_add(sk, &m) : packet_mc_drop(sk, &m);
    }
    case OPT_RX_RING:
    case OPT_TX_RING: {
      ring_req req{};
      unsigned int need = po->ring_version == RING_V3 ? 28 : 16;
      sock_lock_guard owner(sk);
      if (optlen < need) {
        ret = -EINVAL;
      } else if (copy_from_user(&req, optval, need)) {
        ret = -EFAULT;
      } else {
        ret = packet_set_ring(sk, &req, false, optname == OPT_TX_RING);
      }
      return ret;
    }
    case OPT_COPY_THRESH:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      po->copy_threshold = val;
      return 0;
    case OPT_AUXDATA:
    case OPT_ORIGDEV:
      if ((ret = get_int(optval, optlen, 4, false, &val)))
        return ret;
      lock_sock(sk);
      if (optname == OPT_AUXDATA)
        po->want_auxdata = !!val;
      else
        po->report_orig_dev = !!val;
      release_sock(sk);
      return 0;
    case OPT_VERSION:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      if (static_cast<unsigned int>(val) > RING_V3)
        return -EINVAL;
      return unless_rings(sk, [&] { po->ring_version = val; });
    case OPT_RESERVE:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      if (static_cast<unsigned int>(val) > 0x7FFFFFFFu)
        return -EINVAL;
      return unless_rings(sk, [&] { po->ring_reserve = static_cast<unsigned int>(val); });
    case OPT_LOSS:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      return unless_rings(sk, [&] { po->tx_skip_malformed = !!val; });
    case OPT_VNET_HDR:
      if (sock->type != SOCK_RAW_T)
        return -EINVAL;
      if ((ret = get_int(optval, optlen, 4, false, &val)))
        return ret;
      return unless_rings(sk, [&] { po->vnet_header = !!val; });
    case OPT_TIMESTAMP:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      po->ring_tstamp_flags = static_cast<unsigned int>(val);
      return 0;
    case OPT_FANOUT:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      return fanout_add(sk, static_cast<u16>(val & 0xffff), static_cast<u16>(static_cast<u32>(val) >> 16));
    case OPT_FANOUT_DATA:
      return fanout_set_data(po, optval, optlen);
    case OPT_TX_HAS_OFF:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      lock_sock(sk);
      if (!has_rings(po))
        po->tx_has_offset = !!val;
      release_sock(sk);
      return 0;
    case OPT_QDISC_BYPASS:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      po->xmit_fn = val ? packet_direct_xmit : dev_queue_xmit;
      return 0;
    case OPT_RECV_TYPE:
      if ((ret = get_int(optval, optlen, 4, true, &val)))
        return ret;
      po->pkt_type_mask = static_cast<u32>(val) & ~(1u << PACKET_LOOPBACK);
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int packet_getsockopt(socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  packet_sock *po = pkt_sk(sk);
  int len, val = 0, lv = sizeof(int);
  const void *data = &val;
  u32 st[3];
  u64 rstats[3];
  if (level != SOL_PACKET)
    return -ENOPROTOOPT;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  switch (optname) {
    case OPT_STATISTICS: {
      local_bh_disable();
      rx_stats_t s = po->rx_stats;
      memset(&po->rx_stats, 0, sizeof(po->rx_stats));
      local_bh_enable();
      st[0] = s.st_packets + s.st_drops;
      st[1] = s.st_drops;
      st[2] = s.st_freeze_count;
      lv = po->ring_version == RING_V3 ? 12 : 8;
      data = st;
      break;
    }
    case OPT_AUXDATA: val = po->want_auxdata; break;
    case OPT_ORIGDEV: val = po->report_orig_dev; break;
    case OPT_VERSION: val = po->ring_version; break;
    case OPT_HDRLEN:
      if (len < static_cast<int>(sizeof(int)))
        return -EINVAL;
      if (copy_from_user(&val, optval, sizeof(val)))
        return -EFAULT;
      switch (val) {
        case RING_V1: val = sizeof(v1_hdr); break;
        case RING_V2: val = sizeof(v2_hdr); break;
        case RING_V3: val = sizeof(v3_hdr); break;
        default: return -EINVAL;
      }
      break;
    case OPT_RESERVE: val = static_cast<int>(po->ring_reserve); break;
    case OPT_LOSS: val = po->tx_skip_malformed; break;
    case OPT_VNET_HDR: val = po->vnet_header; break;
    case OPT_TIMESTAMP: val = static_cast<int>(po->ring_tstamp_flags); break;
    case OPT_FANOUT: val = static_cast<int>(fanout_option_value(po)); break;
    case OPT_TX_HAS_OFF: val = po->tx_has_offset; break;
    case OPT_QDISC_BYPASS: val = po->xmit_fn == packet_direct_xmit; break;
    case OPT_ROLLOVER_STATS:
      if (!po->rollover)
        return -EINVAL;
      rstats[0] = static_cast<u64>(static_cast<s64>(atomic_read(&po->rollover->num)));
      rstats[1] = static_cast<u64>(static_cast<s64>(atomic_read(&po->rollover->num_huge)));
      rstats[2] = static_cast<u64>(static_cast<s64>(atomic_read(&po->rollover->num_failed)));
      data = rstats;
      lv = sizeof(rstats);
      break;
    case OPT_RECV_TYPE: val = static_cast<int>(po->pkt_type_mask); break;
    default:
      return -ENOPROTOOPT;
  }
  if (len > lv)
    len = lv;
  if (put_int(len, optlen))
    return -EFAULT;
  if (copy_to_user(optval, data, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

const proto_ops packet_ops_spkt = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

const proto_ops packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
};

const net_proto_family packet_family_ops = {.family = AF_PACKET, .create = packet_create, .owner = nullptr};

// ---- /proc/net/packet ------------------------------------------------------------------

net *seq_net_of(seq_file *seq) { return *static_cast<net **>(seq->private_data); }

void *packet_seq_start(seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  if (*pos == 0)
    return SEQ_START_TOKEN;
  loff_t i = 1;
  packet_sock *po;
  list_for_each_entry(po, &pnet(seq_net_of(seq))->sklist, node) {
    if (i++ == *pos)
      return po;
  }
  return nullptr;
}

void *packet_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  list_head *head = &pnet(seq_net_of(seq))->sklist;
  list_head *next = v == SEQ_START_TOKEN ? head->next : static_cast<packet_sock *>(v)->node.next;
  return next == head ? nullptr : list_entry(next, packet_sock, node);
}

void packet_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    return 0;
  }
  auto *po = static_cast<packet_sock *>(v);
  struct sock *s = &po->sk;
  seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", static_cast<void *>(s), atomic_read(&s->refcnt),
             static_cast<int>(s->type), static_cast<unsigned int>(ntohs(po->bound_protocol)), po->bound_ifindex,
             static_cast<int>(po->hook_active), static_cast<unsigned int>(atomic_read(&s->rmem_alloc)),
             from_kuid_munged(nullptr, sock_i_uid(s)), sock_i_ino(s));
  return 0;
}

const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_seq_open(inode *ino, file *f) {
  int err = seq_open_net(ino, f, &packet_seq_ops, sizeof(net *));
  if (err)
    return err;
  auto *seq = static_cast<seq_file *>(f->private_data);
  *static_cast<net **>(seq->private_data) = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

const file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = seq_release_net,
};

int packet_net_init(net *n) {
  packet_net *pn = pnet(n);
  mutex_init(&pn->sklist_lock);
  INIT_LIST_HEAD(&pn->sklist);
  if (!proc_create("packet", 0, n->proc_net, &packet_seq_fops))
    return -ENOMEM;
  return 0;
}

void packet_net_exit(net *n) { remove_proc_entry("packet", n->proc_net); }

pernet_operations packet_net_ops = {.list = {},
                                    .init = packet_net_init,
                                    .exit = packet_net_exit,
                                    .exit_batch = nullptr,
                                    .id = &packet_net_id,
                                    .size = sizeof(packet_net)};

int packet_init() {
  strcpy(packet_proto.name, "PACKET");
  packet_proto.obj_size = sizeof(packet_sock);
  int rc = proto_register(&packet_proto, 0);
  if (rc)
    return rc;
  rc = sock_register(&packet_family_ops);
  if (rc)
    goto out_proto;
  rc = register_pernet_subsys(&packet_net_ops);
  if (rc)
    goto out_sock;
  rc = register_netdevice_notifier(&packet_netdev_notifier);
  if (rc)
    goto out_pernet;
  return 0;
out_pernet:
  unregister_pernet_subsys(&packet_net_ops);
out_sock:
  sock_unregister(AF_PACKET);
out_proto:
  proto_unregister(&packet_proto);
  return rc;
}
device_initcall(packet_init);

}  // namespace

}  // namespace packet
}  // namespace zavik

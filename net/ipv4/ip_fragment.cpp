// IPv4 reassembly: the queue key and constructor, the distance rule against
// stale queues, placing each fragment, gluing the datagram back together
// and the expiry that reports an incomplete datagram to its sender.
#include <net/inet_frag.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/inet.h>
#include <zavik/ip.h>
#include <zavik/jhash.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

// The ECN codepoint of a datagram built from fragments with the given set
// of codepoints: 0xff drops it (not-ECT mixed with ECT or CE).
const u8 ip_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};

namespace {

constexpr int ICMP_TIME_EXCEEDED = 11;
constexpr int ICMP_EXC_FRAGTIME = 1;

inet_frags ip4_frags;
inet_frags_net ip4_frags_net_init;

u8 ip4_frag_ecn(u8 tos) { return static_cast<u8>(1 << (tos & 3)); }

u32 ip4_key_hashfn(const void *data, u32, u32 seed) {
  return jhash2(static_cast<const u32 *>(data), sizeof(frag_v4_compare_key) / sizeof(u32), seed);
}

u32 ip4_obj_hashfn(const void *data, u32, u32 seed) {
  const auto *fq = static_cast<const inet_frag_queue *>(data);
  return jhash2(reinterpret_cast<const u32 *>(&fq->key.v4), sizeof(frag_v4_compare_key) / sizeof(u32), seed);
}

int ip4_obj_cmpfn(rhashtable_compare_arg *arg, const void *ptr) {
  const auto *fq = static_cast<const inet_frag_queue *>(ptr);
  return memcmp(&fq->key.v4, arg->key, sizeof(frag_v4_compare_key));
}

void ip4_frag_init(inet_frag_queue *q, const void *a) {
  auto *qp = container_of(q, ip4_frag_queue, q);
  const auto *key = static_cast<const frag_v4_compare_key *>(a);
  q->key.v4 = *key;
  qp->ecn = 0;
  qp->peer = q->net->max_dist ? inet_getpeer_v4(net_ipv4_peers(&init_net), key->saddr, 1) : nullptr;
}

void ip4_frag_free(inet_frag_queue *q) {
  auto *qp = container_of(q, ip4_frag_queue, q);
  if (qp->peer)
    inet_putpeer(qp->peer);
}

void drop_route(skbuff *skb) {
  if (skb->refdst) {
    if (!(skb->refdst & SKB_DST_NOREF))
      dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
    skb->refdst = 0;
  }
}

void ip_header_csum(iphdr *iph) {
  iph->check = 0;
  iph->check = cpu_to_be16(csum_fold(csum_partial(iph, iph->ihl * 4, 0)));
}

// Connection tracking on input and packet sockets see fragments that may
// not be for this host: only local datagrams earn the sender an error.
bool frag_expire_skip_icmp(u32 user) {
  return user == IP_DEFRAG_AF_PACKET || (user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END) ||
         (user >= IP_DEFRAG_CONNTRACK_BRIDGE_IN && user <= __IP_DEFRAG_CONNTRACK_BRIDGE_IN);
}

void ip_expire(unsigned long data) {
  auto *q = reinterpret_cast<inet_frag_queue *>(data);
  auto *qp = container_of(q, ip4_frag_queue, q);
  skbuff *head = nullptr;
  rcu_read_lock();
  if (!(q->flags & INET_FRAG_COMPLETE)) {
    inet_frag_kill(q);
    if (q->flags & INET_FRAG_FIRST_IN)
      head = inet_frag_pull_head(q);
    if (head) {
      head->dev = dev_get_by_index_rcu(&init_net, qp->iif);
      if (head->dev) {
        const iphdr *iph = ip_hdr(head);
        int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
        if (!err && !(frag_expire_skip_icmp(q->key.v4.user) && (!skb_rtable(head) ||
                                                                skb_rtable(head)->rt_type != RTN_LOCAL)))
          icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
      }
    }
  }
  rcu_read_unlock();
  if (head)
    kfree_skb(head);
  inet_frag_put(q);
}

// True when more than max_dist fragments from the same source arrived
// since this queue last saw one: its fragments are likely stale.
bool ip_frag_too_far(ip4_frag_queue *qp) {
  inet_peer *peer = qp->peer;
  int max = qp->q.net->max_dist;
  if (!peer || !max)
    return false;
  unsigned int start = qp->rid;
  unsigned int end = static_cast<unsigned int>(atomic_inc_return(&peer->rid));
  qp->rid = end;
  return qp->q.fragments_tail && static_cast<int>(end - start) > max;
}

int ip_frag_reinit(ip4_frag_queue *qp) {
  if (!mod_timer(&qp->q.timer, jiffies + static_cast<unsigned long>(qp->q.net->timeout))) {
    // The timer had fired: it holds a new reference the kill drops.
    refcount_inc(&qp->q.refcnt);
    return -ETIMEDOUT;
  }
  unsigned int sum = inet_frag_rbtree_purge(&qp->q.rb_fragments);
  atomic_sub(static_cast<int>(sum), &qp->q.net->mem);
  qp->q.flags = 0;
  qp->q.len = 0;
  qp->q.meat = 0;
  qp->q.rb_fragments = rb_root{};
  qp->q.fragments_tail = nullptr;
  qp->q.last_run_head = nullptr;
  qp->iif = 0;
  qp->ecn = 0;
  return 0;
}

int ip_frag_reasm(ip4_frag_queue *qp, skbuff *skb, skbuff *prev_tail, net_device *dev) {
  inet_frag_kill(&qp->q);
  u8 ecn = ip_frag_ecn_table[qp->ecn];
  if (ecn == 0xff)
    return -EINVAL;
  void *reasm_data = inet_frag_reasm_prepare(&qp->q, skb, prev_tail);
  if (!reasm_data)
    return -ENOMEM;
  unsigned int len = ip_hdr(skb)->ihl * 4u + static_cast<unsigned int>(qp->q.len);
  if (len > 65535) {
    if (net_ratelimit())
      pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
    return -E2BIG;
  }
  inet_frag_reasm_finish(&qp->q, skb, reasm_data);
  skb->dev = dev;
  ip_cb_frag_max_size(skb) = max(qp->max_df_size, qp->q.max_size);
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->tos |= ecn;
  // A datagram whose largest fragment carried DF keeps DF, and forwarding
  // refragments it to that size at most.
  if (qp->max_df_size == qp->q.max_size) {
    ip_cb_flags(skb) |= IPSKB_FRAG_PMTU;
    iph->frag_off = cpu_to_be16(IP_DF);
  } else {
    iph->frag_off = 0;
  }
  ip_header_csum(iph);
  qp->q.rb_fragments = rb_root{};
  qp->q.fragments_tail = nullptr;
  qp->q.last_run_head = nullptr;
  return 0;
}

int ip_frag_queue(ip4_frag_queue *qp, skbuff *skb) {
  int err = -ENOENT;
  if (qp->q.flags & INET_FRAG_COMPLETE) {
    kfree_skb(skb);
    return err;
  }
  if (!(ip_cb_flags(skb) & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
    err = ip_frag_reinit(qp);
    if (err) {
      inet_frag_kill(&qp->q);
      kfree_skb(skb);
      return err;
    }
  }
  const iphdr *iph = ip_hdr(skb);
  u8 ecn = ip4_frag_ecn(iph->tos);
  u16 frag_off = be16_to_cpu(iph->frag_off);
  u16 flags = frag_off & ~IP_OFFSET;
  int offset = (frag_off & IP_OFFSET) << 3;
  int ihl = iph->ihl * 4;
  int end = offset + static_cast<int>(skb->len) - skb_network_offset(skb) - ihl;
  err = -EINVAL;

  if (!(flags & IP_MF)) {
    // The last fragment fixes the length; a second one must agree.
    if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
      goto discard_qp;
    qp->q.flags |= INET_FRAG_LAST_IN;
    qp->q.len = end;
  } else {
    if (end & 7) {
      end &= ~7;
      if (skb->ip_summed != CHECKSUM_UNNECESSARY)
        skb->ip_summed = CHECKSUM_NONE;
    }
    if (end > qp->q.len) {
      if (qp->q.flags & INET_FRAG_LAST_IN)
        goto discard_qp;
      qp->q.len = end;
    }
  }
  if (end == offset)
    goto discard_qp;
  err = -ENOMEM;
  if (!pskb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb) + ihl)))
    goto discard_qp;
  err = pskb_trim_rcsum(skb, static_cast<unsigned int>(end - offset));
  if (err)
    goto discard_qp;

  {
    net_device *dev = skb->dev;  // the tree link overlays it
    skbuff *prev_tail = qp->q.fragments_tail;
    bool df = flags & IP_DF;
    err = inet_frag_queue_insert(&qp->q, skb, offset, end);
    if (err == IPFRAG_DUP) {
      kfree_skb(skb);
      return -EINVAL;
    }
    if (err) {
      err = -EINVAL;
      goto discard_qp;
    }
    if (dev)
      qp->iif = dev->ifindex;
    qp->q.stamp = skb->tstamp;
    qp->q.meat += static_cast<int>(skb->len);
    qp->ecn |= ecn;
    atomic_add(static_cast<int>(skb->truesize), &qp->q.net->mem);
    if (offset == 0)
      qp->q.flags |= INET_FRAG_FIRST_IN;
    unsigned int fragsize = skb->len + static_cast<unsigned int>(ihl);
    if (fragsize > qp->q.max_size)
      qp->q.max_size = static_cast<u16>(fragsize);
    if (df && fragsize > qp->max_df_size)
      qp->max_df_size = static_cast<u16>(fragsize);

    if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
      // The route stays with the packet; the head's data moves under it.
      unsigned long orefdst = skb->refdst;
      skb->refdst = 0;
      err = ip_frag_reasm(qp, skb, prev_tail, dev);
      skb->refdst = orefdst;
      if (err) {
        // The packet is part of the queue now and goes with it.
        inet_frag_kill(&qp->q);
      }
      return err;
    }
    drop_route(skb);
    return -EINPROGRESS;
  }

discard_qp:
  inet_frag_kill(&qp->q);
  kfree_skb(skb);
  return err;
}


int ipv4_frags_init_net(net *n) {
  inet_frags_net *fn = &ip4_frags_net_init;
  // Reassembly stops taking new datagrams at 4 MiB in use.
  fn->high_thresh = 4 * 1024 * 1024;
  fn->low_thresh = 3 * 1024 * 1024;
  fn->timeout = 30 * HZ;
  fn->max_dist = 64;
  fn->f = &ip4_frags;
  int res = inet_frags_init_net(fn);
  if (res < 0)
    return res;
  if (ipv4_frags_sysctl_register(n, fn)) {
    inet_frags_exit_net(fn);
    return -ENOMEM;
  }
  return 0;
}

void ipv4_frags_exit_net(net *n) {
  ipv4_frags_sysctl_unregister(n);
  inet_frags_exit_net(&ip4_frags_net_init);
}

pernet_operations ip4_frags_ops = {
    .list = {},
    .init = ipv4_frags_init_net,
    .exit = ipv4_frags_exit_net,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

inet_frags_net *ipv4_frags_net(net *) { return &ip4_frags_net_init; }

int ip_defrag(net *n, skbuff *skb, u32 user) {
  skb_orphan(skb);
  const iphdr *iph = ip_hdr(skb);
  frag_v4_compare_key key = {iph->saddr, iph->daddr, user, 0, iph->id, iph->protocol};
  inet_frag_queue *q = inet_frag_find(ipv4_frags_net(n), &key);
  if (!q) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  int ret = ip_frag_queue(container_of(q, ip4_frag_queue, q), skb);
  inet_frag_put(q);
  return ret;
}

skbuff *ip_check_defrag(net *n, skbuff *skb, u32 user) {
  if (skb->protocol != cpu_to_be16(ETH_P_IP))
    return skb;
  int netoff = skb_network_offset(skb);
  iphdr iph;
  if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
    return skb;
  if (iph.ihl < 5 || iph.version != 4)
    return skb;
  unsigned int len = be16_to_cpu(iph.tot_len);
  if (skb->len < netoff + len || len < iph.ihl * 4u)
    return skb;
  if (!(be16_to_cpu(iph.frag_off) & (IP_MF | IP_OFFSET)))
    return skb;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return nullptr;
  if (!pskb_may_pull(skb, static_cast<unsigned int>(netoff) + iph.ihl * 4u) ||
      pskb_trim_rcsum(skb, static_cast<unsigned int>(netoff) + len)) {
    kfree_skb(skb);
    return nullptr;
  }
  memset(skb->cb, 0, 24);
  if (ip_defrag(n, skb, user))
    return nullptr;
  skb->hash = 0;
  skb->sw_hash = 0;
  skb->l4_hash = 0;
  return skb;
}

void ipfrag_init() {
  ip4_frags.constructor = ip4_frag_init;
  ip4_frags.destructor = ip4_frag_free;
  ip4_frags.qsize = sizeof(ip4_frag_queue);
  ip4_frags.frag_expire = ip_expire;
  ip4_frags.frags_cache_name = "ip4-frags";
  ip4_frags.rhash_params = rhashtable_params{};
  ip4_frags.rhash_params.head_offset = static_cast<u16>(offsetof(inet_frag_queue, node));
  ip4_frags.rhash_params.key_offset = static_cast<u16>(offsetof(inet_frag_queue, key));
  ip4_frags.rhash_params.key_len = sizeof(frag_v4_compare_key);
  ip4_frags.rhash_params.hashfn = ip4_key_hashfn;
  ip4_frags.rhash_params.obj_hashfn = ip4_obj_hashfn;
  ip4_frags.rhash_params.obj_cmpfn = ip4_obj_cmpfn;
  ip4_frags.rhash_params.automatic_shrinking = true;
  if (inet_frags_init(&ip4_frags))
    panic("IP: failed to allocate ip4_frags cache\n");
  ipv4_frags_sysctl_init();
  (void)register_pernet_subsys(&ip4_frags_ops);
}

}  // namespace zavik

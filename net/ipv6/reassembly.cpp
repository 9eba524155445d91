// IPv6 reassembly on the shared queue engine: the fragment header's
// handler with its checks, the key that tells datagrams apart, the gluing
// back of a complete datagram without its fragment header, and the expiry
// that tells the sender when its first fragment had come.
#include <net/inet_frag.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/jhash.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

#include "ip6_rx.h"

namespace zavik {

namespace {

// Collects the fragments of a datagram in a queue chosen by key and hands the datagram back once
// the bytes received fill its length. A packet goes from ipv6_frag_rcv, which checks it and finds
// the queue, to ip6_frag_queue, which places it, and the fragment that closes the last gap goes on
// to ip6_frag_reasm. They share the frag_queue, where flags, len and meat decide when it is
// complete. A timer callback ends a queue that stays unfinished. ipv6_frag_init has to run first,
// since it gives the engine its callbacks and registers the handler.
struct frag_queue {
  inet_frag_queue q;
  int iif;       // the device of the last fragment
  u8 ecn;        // codepoints seen: 1 not-ECT, 2 ECT(1), 4 ECT(0), 8 CE
  u16 nhoffset;  // the byte that names the fragment header, from the first fragment
};

inet_frags ip6_frags;
inet_frags_net ip6_frags_net_init;

constexpr int KEY_WORDS = sizeof(frag_v6_compare_key) / sizeof(u32);

u32 ip6frag_key_hashfn(const void *data, u32, u32 seed) { return jhash2(static_cast<const u32 *>(data), KEY_WORDS, seed); }

// A stored queue must hash as its key does in ip6frag_key_hashfn, over the same words and with the
// same seed, or a lookup would search another bucket and miss it.
u32 ip6frag_obj_hashfn(const void *data, u32, u32 seed) {
  const auto *fq = static_cast<const inet_frag_queue *>(data);
  return jhash2(reinterpret_cast<const u32 *>(fq->key.raw), KEY_WORDS, seed);
}

int ip6frag_obj_cmpfn(rhashtable_compare_arg *arg, const void *ptr) {
  const auto *fq = static_cast<const inet_frag_queue *>(ptr);
  return memcmp(fq->key.raw, arg->key, sizeof(frag_v6_compare_key));
}

void ip6frag_init(inet_frag_queue *q, const void *a) {
  auto *fq = container_of(q, frag_queue, q);
  memcpy(q->key.raw, a, sizeof(frag_v6_compare_key));
  fq->ecn = 0;
}

// The codepoint bit of a header's traffic class.
u8 ip6_frag_ecn(const ipv6hdr *hdr) { return static_cast<u8>(1 << ((hdr->flow_lbl[0] >> 4) & 3)); }

// Timer callback, with the queue as data. An unfinished queue is killed first, so that no later
// fragment finds it while its head is taken out; a complete one needs nothing but the final put.
void ip6_frag_expire(unsigned long data) {
  auto *q = reinterpret_cast<inet_frag_queue *>(data);
  auto *fq = container_of(q, frag_queue, q);
  rcu_read_lock();
  if (!(q->flags & INET_FRAG_COMPLETE)) {
    inet_frag_kill(q);
    // The device may have gone since the fragment came, so it is looked up by index. The lookup
    // takes no reference; the RCU read lock keeps dev valid until the error is sent.
    net_device *dev = dev_get_by_index_rcu(&init_net, fq->iif);
    // Without the first fragment there is nothing to quote.
    if (dev && (q->flags & INET_FRAG_FIRST_IN)) {
      if (skbuff *head = inet_frag_pull_head(q)) {
        head->dev = dev;
        icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
        kfree_skb(head);
      }
    }
  }
  rcu_read_unlock();
  inet_frag_put(q);
}

// 1 with skb the whole datagram, else -1 with the queue killed (skb is in
// it and goes with it).
int ip6_frag_reasm(frag_queue *fq, skbuff *skb, skbuff *prev_tail, net_device *dev) {
  inet_frag_kill(&fq->q);
  u8 ecn = ip_frag_ecn_table[fq->ecn];
  if (ecn == 0xff)
    return -1;
  void *reasm_data = inet_frag_reasm_prepare(&fq->q, skb, prev_tail);
  if (!reasm_data)
    return -1;
  // The headers before the fragment header, then the data.
  unsigned int payload_len = static_cast<unsigned int>(skb->data - skb_network_header(skb)) - sizeof(ipv6hdr) +
                             static_cast<unsigned int>(fq->q.len) - sizeof(frag_hdr);
  // Extension headers in front of the fragment header count as payload too, so the sum can pass
  // 65535 although no fragment's end did. Without such headers skb->data is 48 bytes in, and 48 -
  // 40 + len - 8 gives just len.
  if (payload_len > 65535)
    return -1;
  unsigned int nhoff = fq->nhoffset;
  // The fragment header's first byte names the protocol behind it. Written to nhoff, it links the
  // header chain past the part that goes; the move below overwrites the source, so this comes
  // first.
  skb_network_header(skb)[nhoff] = skb_transport_header(skb)[0];
  // The fragment header goes: everything in front of it moves up 8 bytes.
  memmove(skb->head + sizeof(frag_hdr), skb->head, static_cast<size_t>(skb->data - skb->head) - sizeof(frag_hdr));
  if (skb_mac_header_was_set(skb))
    skb->mac_header = static_cast<u16>(skb->mac_header + sizeof(frag_hdr));
  skb->network_header = static_cast<u16>(skb->network_header + sizeof(frag_hdr));
  skb_reset_transport_header(skb);
  inet_frag_reasm_finish(&fq->q, skb, reasm_data);
  skb->dev = dev;
  ipv6hdr *hdr = ipv6_hdr(skb);
  hdr->payload_len = cpu_to_be16(static_cast<u16>(payload_len));
  // The OR can add bits but not clear them: a table value of 3 turns the first fragment's mark
  // into CE, and 0 leaves it alone.
  hdr->flow_lbl[0] = static_cast<u8>(hdr->flow_lbl[0] | (ecn << 4));
  inet6_skb_parm *cb = IP6CB(skb);
  cb->nhoff = static_cast<u16>(nhoff);
  cb->flags |= IP6SKB_FRAGMENTED;
  cb->frag_max_size = fq->q.max_size;
  // ip6_frag_queue took the headers out of a complete checksum. They are added back in their final
  // form, so this must follow the last write to them.
  skb_postpush_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
  // The buffers belong to skb now; with the links emptied, the release of the queue does not free
  // them a second time.
  fq->q.rb_fragments = rb_root{};
  fq->q.fragments_tail = nullptr;
  fq->q.last_run_head = nullptr;
  return 1;
}

int ip6_frag_queue(frag_queue *fq, skbuff *skb, frag_hdr *fhdr, int nhoff) {
  if (fq->q.flags & INET_FRAG_COMPLETE) {
    kfree_skb(skb);
    return -ENOENT;
  }
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The field holds units of 8 bytes in its upper 13 bits, so masking the low three gives a byte
  // offset directly: 0x05A9 is offset 1448 with more fragments to come.
  int offset = be16_to_cpu(fhdr->frag_off) & ~0x7;
  int end = offset + (be16_to_cpu(hdr->payload_len) -
                      static_cast<int>(reinterpret_cast<u8 *>(fhdr + 1) - reinterpret_cast<const u8 *>(hdr + 1)));
  // The unsigned cast also catches a negative end, which a payload_len smaller than the headers in
  // front of the data produces at a low offset.
  if (static_cast<unsigned int>(end) > 65535) {
    ip6rx::param_prob(skb, ICMPV6_HDR_FIELD,
                      static_cast<int>(reinterpret_cast<u8 *>(&fhdr->frag_off) - skb_network_header(skb)));
    return -1;
  }
  u8 ecn = ip6_frag_ecn(hdr);
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    const unsigned char *nh = skb_network_header(skb);
    // A complete checksum covers the headers as well. They are subtracted so that the sum covers
    // the fragment's data alone and can be combined with the others.
    skb->csum = csum_sub(skb->csum, csum_partial(nh, static_cast<int>(reinterpret_cast<u8 *>(fhdr + 1) - nh), 0));
  }
  int err = -EINVAL;
  if (!(fhdr->frag_off & cpu_to_be16(IP6_MF))) {
    // The last fragment fixes the length; a second one must agree.
    if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len))
      goto discard_fq;
    fq->q.flags |= INET_FRAG_LAST_IN;
    fq->q.len = end;
  } else {
    // Every fragment but the last carries a multiple of 8 bytes.
    if (end & 0x7) {
      ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, offsetof(ipv6hdr, payload_len));
      return -1;
    }
    // Until the last fragment comes, len is the highest end seen so far. After it, data beyond
    // that end is a contradiction and costs the whole queue.
    if (end > fq->q.len) {
      if (fq->q.flags & INET_FRAG_LAST_IN)
        goto discard_fq;
      fq->q.len = end;
    }
  }
  if (end == offset)
    goto discard_fq;
  err = -ENOMEM;
  // Moves data behind the fragment header but leaves the headers in front of it, where
  // ip6_frag_reasm needs them. The pull may move the buffer, so hdr and fhdr are not used after
  // it.
  if (!pskb_pull(skb, static_cast<unsigned int>(reinterpret_cast<u8 *>(fhdr + 1) - skb->data)))
    goto discard_fq;
  err = pskb_trim_rcsum(skb, static_cast<unsigned int>(end - offset));
  if (err)
    goto discard_fq;
  {
    net_device *dev = skb->dev;  // the tree link overlays it
    skbuff *prev_tail = fq->q.fragments_tail;
    err = inet_frag_queue_insert(&fq->q, skb, offset, end);
    // A repeat of data already held costs just the new buffer; another failure of the insertion,
    // such as an overlap, discards the queue.
    if (err == IPFRAG_DUP) {
      kfree_skb(skb);
      return -EINVAL;
    }
    if (err) {
      err = -EINVAL;
      goto discard_fq;
    }
    if (dev)
      fq->iif = dev->ifindex;
    fq->q.stamp = skb->tstamp;
    // As overlapping data is refused, meat counts no byte twice and equals len just when no gap is
    // left.
    fq->q.meat += static_cast<int>(skb->len);
    // One bit per codepoint lets the marks be merged and still tells which were seen: ECT(0) and
    // CE together give 4 | 8 = 12, the index into ip_frag_ecn_table.
    fq->ecn |= ecn;
    atomic_add(static_cast<int>(skb->truesize), &fq->q.net->mem);
    unsigned int fragsize = skb->len + static_cast<unsigned int>(-skb_network_offset(skb));
    if (fragsize > fq->q.max_size)
      fq->q.max_size = static_cast<u16>(fragsize);
    if (offset == 0) {
      fq->nhoffset = static_cast<u16>(nhoff);
      fq->q.flags |= INET_FRAG_FIRST_IN;
    }
    if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
      // The route stays with the packet; the head's data moves under it.
      unsigned long orefdst = skb->refdst;
      skb->refdst = 0;
      int ret = ip6_frag_reasm(fq, skb, prev_tail, dev);
      skb->refdst = orefdst;
      return ret;
    }
    skb_dst_drop(skb);
    return -EINPROGRESS;
  }

discard_fq:
  inet_frag_kill(&fq->q);
  kfree_skb(skb);
  return err;
}

const inet6_protocol frag_protocol = {nullptr, nullptr, ipv6_frag_rcv, nullptr, INET6_PROTO_NOPOLICY};

int ipv6_frags_init_net(net *n) {
  inet_frags_net *fn = &ip6_frags_net_init;
  fn->high_thresh = 4 * 1024 * 1024;
  fn->low_thresh = 3 * 1024 * 1024;
  fn->timeout = 60 * HZ;
  fn->max_dist = 0;
  fn->f = &ip6_frags;
  int res = inet_frags_init_net(fn);
  if (res < 0)
    return res;
  if (ipv6_frags_sysctl_register(n, fn)) {
    inet_frags_exit_net(fn);
    return -ENOMEM;
  }
  return 0;
}

// The settings go first because their entries point into ip6_frags_net_init.
void ipv6_frags_exit_net(net *n) {
  ipv6_frags_sysctl_unregister(n);
  inet_frags_exit_net(&ip6_frags_net_init);
}

pernet_operations ip6_frags_ops = {
    .list = {},
    .init = ipv6_frags_init_net,
    .exit = ipv6_frags_exit_net,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

inet_frags_net *ipv6_frags_net(net *) { return &ip6_frags_net_init; }

// A result of 1 means that skb goes on to the next header, either an atomic fragment at once or
// the whole datagram; otherwise the caller must not touch skb again.
int ipv6_frag_rcv(skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // A second fragment header, a jumbogram or a short header.
  if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) || !hdr->payload_len ||
      !pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(frag_hdr))) {
    ip6rx::param_prob(skb, ICMPV6_HDR_FIELD, static_cast<int>(skb_network_header_len(skb)));
    return -1;
  }
  hdr = ipv6_hdr(skb);
  auto *fhdr = reinterpret_cast<frag_hdr *>(skb_transport_header(skb));
  int nhoff = static_cast<int>(skb_network_header_len(skb));
  // An atomic fragment: offset 0 and M clear.
  if (!(fhdr->frag_off & cpu_to_be16(0xFFF9))) {
    skb->transport_header = static_cast<u16>(skb->transport_header + sizeof(frag_hdr));
    IP6CB(skb)->nhoff = static_cast<u16>(nhoff);
    IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
    return 1;
  }
  int type = __ipv6_addr_type(&hdr->daddr);
  frag_v6_compare_key key = {};
  key.saddr = hdr->saddr;
  key.daddr = hdr->daddr;
  key.user = IP6_DEFRAG_LOCAL_DELIVER;
  key.id = fhdr->identification;
  // Link-local and multicast addresses can be in use on several links at once, so the device is
  // part of their key. For other destinations 0 lets fragments of one datagram arrive over
  // different devices.
  key.iif = (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) ? static_cast<u32>(skb->dev->ifindex) : 0;
  inet_frag_queue *q = inet_frag_find(ipv6_frags_net(dev_net(skb->dev)), &key);
  if (!q) {
    kfree_skb(skb);
    return -1;
  }
  auto *fq = container_of(q, frag_queue, q);
  fq->iif = skb->dev->ifindex;
  int ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
  inet_frag_put(q);
  return ret;
}

// The callbacks and table parameters must be in place before inet_frags_init reads them. A failing
// step jumps to the label that undoes the earlier steps in reverse, so an error leaves nothing
// registered.
int ipv6_frag_init() {
  ip6_frags.constructor = ip6frag_init;
  ip6_frags.destructor = nullptr;
  ip6_frags.qsize = sizeof(frag_queue);
  ip6_frags.frag_expire = ip6_frag_expire;
  ip6_frags.frags_cache_name = "ip6-frags";
  ip6_frags.rhash_params = rhashtable_params{};
  ip6_frags.rhash_params.head_offset = static_cast<u16>(offsetof(inet_frag_queue, node));
  ip6_frags.rhash_params.key_offset = static_cast<u16>(offsetof(inet_frag_queue, key));
  ip6_frags.rhash_params.key_len = sizeof(frag_v6_compare_key);
  ip6_frags.rhash_params.hashfn = ip6frag_key_hashfn;
  ip6_frags.rhash_params.obj_hashfn = ip6frag_obj_hashfn;
  ip6_frags.rhash_params.obj_cmpfn = ip6frag_obj_cmpfn;
  ip6_frags.rhash_params.automatic_shrinking = true;
  int ret = inet_frags_init(&ip6_frags);
  if (ret)
    return ret;
  ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  if (ret)
    goto err_protocol;
  ret = ipv6_frags_sysctl_init();
  if (ret)
    goto err_sysctl;
  ret = register_pernet_subsys(&ip6_frags_ops);
  if (ret)
    goto err_pernet;
  return 0;
err_pernet:
  ipv6_frags_sysctl_exit();
err_sysctl:
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
err_protocol:
  inet_frags_fini(&ip6_frags);
  return ret;
}

void ipv6_frag_exit() {
  unregister_pernet_subsys(&ip6_frags_ops);
  ipv6_frags_sysctl_exit();
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  inet_frags_fini(&ip6_frags);
}

}  // namespace zavik

// IPv6 multicast forwarding: the namespace's table of multicast interfaces
// (MIFs) and (source, group) entries a routing daemon fills through the
// MRT6 options of its raw ICMPv6 socket, forwarding by hop-limit threshold,
// the unresolved entries that park packets until the daemon answers an
// upcall, the counter ioctls, and the table's life with its namespace.
#include "ip6mr_internal.h"

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/if_inet6.h>
#include <net/ip.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

#include "ip6_rx.h"

namespace zavik {

namespace {

// Resolved and unresolved entries both come from this cache, so either kind goes back to it with
// kmem_cache_free.
kmem_cache *mrt_cachep;

// Null until ip6mr_net_init has finished and again after ip6mr_net_exit, so the entry points test
// the result before using it.
mr6_table *net_mrt(const net *n) { return n->ipv6.mrt6; }

void ipmr_expire_process(unsigned long data);
void ipmr_do_expire_process(mr6_table *mrt);
void mroute_clean_tables(mr6_table *mrt, bool all);

// ---- Look-ups ----------------------------------------------------------------------------------------------

// The line of (group, origin): the exclusive-or of their eight words.
unsigned int mfc6_hash(const in6_addr *mcastgrp, const in6_addr *origin) {
  u32 h = 0;
  for (int i = 0; i < 16; i += 4) {
    // The words go through memcpy because s6_addr is a byte array. Only equality matters to the
    // hash, so byte order is left as it is.
    u32 g, o;
    memcpy(&g, &mcastgrp->s6_addr[i], 4);
    memcpy(&o, &origin->s6_addr[i], 4);
    h ^= g ^ o;
  }
  // The mask works as a modulo only while MFC6_LINES is a power of two. Two unspecified addresses
  // hash to 0, a fact that ip6mr_cache_find_any_parent builds on.
  return h & (MFC6_LINES - 1);
}

// The first entry of (origin, group) whose parent matches (-1: any).
mfc6_cache *ip6mr_cache_find_parent(mr6_table *mrt, const in6_addr *origin, const in6_addr *mcastgrp, int parent) {
  mfc6_cache *c;
  list_for_each_entry(c, &mrt->own.mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list) {
    // The hash only picks the line, so both addresses are compared in full. Entries of the same
    // pair may differ in parent alone, and with parent -1 the first one in the list wins.
    if (ipv6_addr_equal(&c->mfc_origin, origin) && ipv6_addr_equal(&c->mfc_mcastgrp, mcastgrp) &&
        (parent == -1 || parent == c->mfc_parent))
      return c;
  }
  return nullptr;
}

mfc6_cache *ip6mr_cache_find(mr6_table *mrt, const in6_addr *origin, const in6_addr *mcastgrp) {
  return ip6mr_cache_find_parent(mrt, origin, mcastgrp, -1);
}

// The (*,*) entry that forwards to mifi.
mfc6_cache *ip6mr_cache_find_any_parent(mr6_table *mrt, int mifi) {
  mfc6_cache *c;
  list_for_each_entry(c, &mrt->own.mfc6_cache_array[0], list) {
    // A threshold of 255 means closed: forwarding needs a hop limit above the threshold, and an
    // 8-bit hop limit can't exceed 255.
    if (ipv6_addr_any(&c->mfc_origin) && ipv6_addr_any(&c->mfc_mcastgrp) && c->mfc_un.res.ttls[mifi] < 255)
      return c;
  }
  return nullptr;
}

// A (*,G) entry forwarding to mifi (itself or through its parent's (*,*)
// entry), else the (*,*) entry that does.
mfc6_cache *ip6mr_cache_find_any(mr6_table *mrt, const in6_addr *mcastgrp, int mifi) {
  if (!ipv6_addr_any(mcastgrp)) {
    const in6_addr any = {};
    mfc6_cache *c;
    // A (*,G) entry is filed under the unspecified origin, so the line is hashed with that address
    // and not with the packet's source.
    list_for_each_entry(c, &mrt->own.mfc6_cache_array[mfc6_hash(mcastgrp, &any)], list) {
      if (!ipv6_addr_any(&c->mfc_origin) || !ipv6_addr_equal(&c->mfc_mcastgrp, mcastgrp))
        continue;
      if (c->mfc_un.res.ttls[mifi] < 255)
        return c;
      // The entry itself doesn't list mifi, but it still matches when a (*,*) entry that sends to
      // mifi also sends to this entry's parent. ip6_mr_forward makes a matching test when it
      // accepts the packet.
      mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, c->mfc_parent);
      if (proxy && proxy->mfc_un.res.ttls[mifi] < 255)
        return c;
    }
  }
  return ip6mr_cache_find_any_parent(mrt, mifi);
}


// ---- Upcalls -----------------------------------------------------------------------------------------------

// Sends the daemon an 80-byte datagram: the message, then 40 zero bytes.
int ip6mr_cache_report(mr6_table *mrt, skbuff *pkt, int mifi, u8 type) {
  // GFP_ATOMIC because upcalls are raised from the forwarding path, where sleeping is not allowed.
  // The packet that caused the upcall stays with the caller, whatever this returns.
  skbuff *skb = alloc_skb(2 * sizeof(mrt6msg), GFP_ATOMIC);
  if (!skb)
    return -ENOBUFS;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  u8 *data = skb_put(skb, 2 * sizeof(mrt6msg));
  // Clears the message fields that are not set below as well as the second half, so no stale
  // memory reaches user space.
  memset(data, 0, 2 * sizeof(mrt6msg));
  auto *msg = reinterpret_cast<mrt6msg *>(data);
  msg->im6_msgtype = type;
  msg->im6_mif = static_cast<u16>(mifi);
  msg->im6_src = ipv6_hdr(pkt)->saddr;
  msg->im6_dst = ipv6_hdr(pkt)->daddr;
  // skb_dst_set hands the reference over to the new buffer, so one is taken first; pkt keeps its
  // own.
  if (dst_entry *d = skb_dst(pkt)) {
    dst_hold(d);
    skb_dst_set(skb, d);
  }
  sock *mroute_sk = mrt->mroute_sk;
  // Without a daemon socket there is nobody to ask. The error makes ip6mr_cache_unresolved give up
  // its new entry instead of parking packets on it.
  if (!mroute_sk) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // The netlink copy is made before queueing, because once the socket has the buffer the daemon
  // may read and free it.
  mrt6msg_netlink_event(mrt, skb);
  int ret = sock_queue_rcv_skb(mroute_sk, skb);
  if (ret < 0) {
    if (printk_ratelimit())
      pr_warn("mroute6: pending queue full, dropping entries\n");
    // A failed sock_queue_rcv_skb leaves the buffer with the caller, so it is freed here.
    kfree_skb(skb);
  }
  return ret;
}

// ---- Unresolved entries ----------------------------------------------------------------------------------

mfc6_cache *ip6mr_cache_alloc() { return mr_cache_alloc<mfc6_cache>(mrt_cachep); }
mfc6_cache *ip6mr_cache_alloc_unres() { return mr_cache_alloc_unres<mfc6_cache>(mrt_cachep); }

// Frees an unlinked unresolved entry with what it parked.
void ip6mr_destroy_unres(mr6_table *mrt, mfc6_cache *c) {
  // Balances the atomic_inc in ip6mr_cache_unresolved. An entry that was never counted must not be
  // passed here, or the limit on unresolved entries would drift.
  atomic_dec(&mrt->cache_resolve_queue_len);
  while (skbuff *skb = skb_dequeue(&c->mfc_un.unres.unresolved))
    kfree_skb(skb);
  kmem_cache_free(mrt_cachep, c);
}

// Destroys the expired unresolved entries and re-arms the timer for the
// next one. Call with bottom halves disabled (or from the timer).
void ipmr_do_expire_process(mr6_table *mrt) {
  mr_unres_expire<mfc6_cache>(mrt, [mrt](mfc6_cache *c) {
    // The event reads the entry, so it has to come before the entry is destroyed.
    mr6_netlink_event(mrt, c, RTM_DELROUTE);
    ip6mr_destroy_unres(mrt, c);
  });
}

void ipmr_expire_process(unsigned long data) {
  // The timer argument is the table pointer that ip6mr_net_init gave to setup_timer.
  auto *mrt = reinterpret_cast<mr6_table *>(data);
  // With nothing unresolved the timer is left unarmed; the next new entry arms it again through
  // ipmr_do_expire_process.
  if (list_empty(&mrt->mfc_unres_queue))
    return;
  ipmr_do_expire_process(mrt);
}

// Parks skb on the unresolved entry of its (source, group), making the
// entry and asking the daemon for it first.
int ip6mr_cache_unresolved(mr6_table *mrt, int mifi, skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // Held to the end, so that the expiry timer can't run on this CPU between finding the entry and
  // queueing the packet on it.
  bh_guard bh;
  mfc6_cache *c = mr_unres_find<mfc6_cache>(mrt, hdr->saddr, hdr->daddr);
  if (!c) {
    // The limit is tested before allocating, which bounds the memory that a flood of unknown
    // groups can pin. The packet is freed on failure here, as on the other error paths of this
    // function.
    if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX || !(c = ip6mr_cache_alloc_unres())) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
    // The parent is unknown until the daemon answers with an MRT6_ADD_MFC request.
    c->mfc_parent = MFC_PARENT_NONE;
    c->mfc_origin = hdr->saddr;
    c->mfc_mcastgrp = hdr->daddr;
    // The upcall goes out before the entry is linked. If the daemon can't be told, no entry is
    // left waiting for an answer that won't come.
    int err = ip6mr_cache_report(mrt, skb, mifi, MRT6MSG_NOCACHE);
    if (err < 0) {
      // Freed directly and not through ip6mr_destroy_unres: the entry is neither linked nor
      // counted yet, and no packet is parked on it.
      kmem_cache_free(mrt_cachep, c);
      kfree_skb(skb);
      return err;
    }
    atomic_inc(&mrt->cache_resolve_queue_len);
    list_add(&c->list, &mrt->mfc_unres_queue);
    mr6_netlink_event(mrt, c, RTM_NEWROUTE);
    // Called for its second effect, arming the timer so that the new entry expires if the daemon
    // stays silent.
    ipmr_do_expire_process(mrt);
  }
  // Applies to old and new entries alike. A full queue drops the newest packet and keeps the ones
  // already waiting.
  if (skb_queue_len(&c->mfc_un.unres.unresolved) >= MFC_UNRES_QLEN) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
  return 0;
}

// ---- Forwarding ------------------------------------------------------------------------------------------

int ip6mr_forward2_finish(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

// Sends skb out of MIF mifi; the packet is consumed.
void ip6mr_forward2(net *n, mr6_table *mrt, skbuff *skb, int mifi) {
  mif6_device *vif = &mrt->vif_table[mifi];
  net_device *dev = vif->dev;
  // An empty slot has no device. An entry's thresholds can still name a MIF that has since been
  // deleted, so this is an ordinary case.
  if (!dev) {
    kfree_skb(skb);
    return;
  }
  flowi6 fl6 = {};
  // Ties the lookup to the MIF's own interface, so the route found can't lead out of another one.
  fl6.flowi6_oif = vif->link;
  fl6.daddr = ipv6_hdr(skb)->daddr;
  dst_entry *dst = ip6_route_output_flags(n, nullptr, &fl6, 0);
  // The lookup reports failure through dst->error and still returns a counted reference, which
  // must be released.
  if (dst->error) {
    dst_release(dst);
    kfree_skb(skb);
    return;
  }
  // The packet still carries the route from its arrival. It is dropped first, and the reference
  // from the lookup then passes to the packet.
  skb_dst_drop(skb);
  skb_dst_set(skb, dst);
  skb->dev = dev;
  vif->pkt_out++;
  vif->bytes_out += skb->len;
  // A private head with room for the outgoing link header.
  unsigned int need = sizeof(ipv6hdr) + ll_reserved_space(dev);
  // The clones made in ip6_mr_forward share their data, so a cloned packet needs its own copy even
  // when the headroom suffices; otherwise the hop limit would change for the other copies too.
  if (skb_headroom(skb) < need || skb_cloned(skb)) {
    unsigned int delta = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
    // The growth is rounded up to a multiple of 64: needing 80 with 60 free gives 20, which
    // becomes 64. A clone with enough room gives 0, which copies the head without growing it.
    if (pskb_expand_head(skb, static_cast<int>((delta + 63u) & ~63u), 0, GFP_ATOMIC)) {
      kfree_skb(skb);
      return;
    }
  }
  // Done after the head became private, and through a fresh ipv6_hdr call because pskb_expand_head
  // may have moved the data.
  ipv6_hdr(skb)->hop_limit--;
  IP6CB(skb)->flags |= IP6SKB_FORWARDED;
  nf_inet_hook<NFPROTO_IPV6>(NF_INET_FORWARD, n, nullptr, skb, dev, dev, ip6mr_forward2_finish);
}

// Copies skb out of every MIF of entry c whose threshold its hop limit
// passes; the packet is consumed.
void ip6_mr_forward(net *n, mr6_table *mrt, skbuff *skb, mfc6_cache *c) {
  // Negative when the arrival device is not a MIF, so it is tested before each use as an index.
  int true_vifi = mr_find_vif(mrt, skb->dev);
  int vif = c->mfc_parent;
  int psend = -1;
  // Counted before the interface check, so packets dropped for arriving on the wrong MIF are
  // included here and also in wrong_if.
  c->mfc_un.res.pkt++;
  c->mfc_un.res.bytes += skb->len;
  c->mfc_un.res.lastuse = jiffies;

  if (ipv6_addr_any(&c->mfc_origin) && true_vifi >= 0) {
    // A (*,G) entry forwards what its parent's (*,*) entry accepts.
    mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, vif);
    // Skips the arrival check below: such an entry takes packets from any MIF that the (*,*) entry
    // sends to, and not from its parent alone.
    if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
      goto forward;
  }
  // The packet must arrive on the entry's parent. Accepting it elsewhere could create loops and
  // duplicates.
  if (mrt->vif_table[vif].dev != skb->dev) {
    c->mfc_un.res.wrong_if++;
    // The daemon hears of a wrong arrival only if it asked for asserts, if the entry also sends to
    // that MIF, and if MFC_ASSERT_THRESH has passed since the last report. This keeps a stream of
    // stray packets from flooding its socket.
    if (true_vifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_vifi] < 255 &&
        time_after(jiffies, c->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
      c->mfc_un.res.last_assert = jiffies;
      ip6mr_cache_report(mrt, skb, true_vifi, MRT6MSG_WRONGMIF);
    }
    // The report copied just the addresses it needed, so the packet is still owned here.
    kfree_skb(skb);
    return;
  }

forward:
  // Charged to the entry's parent, even when the proxy rule let the packet in on another MIF.
  mrt->vif_table[vif].pkt_in++;
  mrt->vif_table[vif].bytes_in += skb->len;
  if (ipv6_addr_any(&c->mfc_origin) && ipv6_addr_any(&c->mfc_mcastgrp)) {
    // The (*,*) entry sends only to its parent, and only what came in on
    // another MIF.
    if (true_vifi >= 0 && true_vifi != c->mfc_parent && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[c->mfc_parent])
      psend = c->mfc_parent;
  } else {
    // psend trails one match behind, so the last match gets the original and the earlier ones get
    // clones. With MIFs 1, 3 and 5 open, clones go to 5 and 3, and the original goes to 1. No
    // clone is made for a single match.
    for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
      // A (*,G) entry never sends back to the MIF the packet came in on. For an entry with a real
      // origin the thresholds alone decide.
      if ((!ipv6_addr_any(&c->mfc_origin) || ct != true_vifi) && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[ct]) {
        if (psend != -1) {
          // A failed clone costs only this one MIF its copy; the loop goes on with the others.
          if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
            ip6mr_forward2(n, mrt, skb2, psend);
        }
        psend = ct;
      }
    }
  }
  if (psend != -1) {
    ip6mr_forward2(n, mrt, skb, psend);
    return;
  }
  // Reached when no MIF qualified, for instance when the hop limit is not above a single
  // threshold.
  kfree_skb(skb);
}

}  // namespace

// Takes over skb on every path. An exact (source, group) entry wins over the wildcard ones, and a
// packet that matches nothing is parked only if it came in on a MIF.
int ip6_mr_input(skbuff *skb) {
  net *n = dev_net(skb->dev);
  mr6_table *mrt = net_mrt(n);
  if (!mrt) {
    kfree_skb(skb);
    return -ENODEV;
  }
  const ipv6hdr *hdr = ipv6_hdr(skb);
  mfc6_cache *cache = ip6mr_cache_find(mrt, &hdr->saddr, &hdr->daddr);
  int vif = mr_find_vif(mrt, skb->dev);
  // The wildcard search needs the arrival MIF as an index, so it is skipped for devices that are
  // not MIFs.
  if (!cache && vif >= 0)
    cache = ip6mr_cache_find_any(mrt, &hdr->daddr, vif);
  if (cache) {
    // The result is 0 even if forwarding then drops the packet, since an entry did handle it.
    ip6_mr_forward(n, mrt, skb, cache);
    return 0;
  }
  if (vif >= 0)
    return ip6mr_cache_unresolved(mrt, vif, skb);
  kfree_skb(skb);
  return -ENODEV;
}

// Tells whether a daemon holds the table of this namespace; the packet argument is not looked at.
bool mroute6_socket(net *n, skbuff *) {
  mr6_table *mrt = net_mrt(n);
  return mrt && mrt->mroute_sk;
}

namespace {

// ---- MIFs --------------------------------------------------------------------------------------------------

// Moves a device's (or with dev NULL "all"'s) mc_forwarding by delta and tells netconf listeners.
void mc_forwarding_add(net *n, net_device *dev, inet6_dev *idev, int delta) {
  // idev is used only together with a device, so it must not be null when dev is set.
  ipv6_devconf *cnf = dev ? &idev->cnf : n->ipv6.devconf_all;
  cnf->mc_forwarding += delta;
  inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, dev ? dev->ifindex : NETCONFA_IFINDEX_ALL,
                               cnf);
}

// The caller holds RTNL and has checked that mif6c_mifi is below MAXMIFS. The checks and the steps
// that can fail come before the slot is written, so an error leaves it as it was.
int mif6_add(net *n, mr6_table *mrt, const mif6ctl *vifc, bool mrtsock) {
  ASSERT_RTNL();
  int vifi = vifc->mif6c_mifi;
  mif6_device *v = &mrt->vif_table[vifi];
  if (mr_vif_exists(mrt, vifi))
    return -EADDRINUSE;
  if (vifc->mif6c_flags != 0)
    return -EINVAL;
  // The reference taken here stays with the slot until mif6_delete drops it.
  net_device *dev = dev_get_by_index(n, vifc->mif6c_pifi);
  if (!dev)
    return -EADDRNOTAVAIL;
  // Makes the device accept multicast for groups this host hasn't joined, which a router must see.
  // The setting is a counter, balanced in mif6_delete.
  int err = dev_set_allmulti(dev, 1);
  if (err) {
    dev_put(dev);
    return err;
  }
  if (inet6_dev *idev = __in6_dev_get(dev))
    mc_forwarding_add(n, dev, idev, 1);
  v->rate_limit = vifc->vifc_rate_limit;
  v->flags = vifc->mif6c_flags;
  // A MIF added by another socket than the daemon's is static, so it survives the daemon's exit in
  // mroute_clean_tables.
  if (!mrtsock)
    v->flags |= VIFF_STATIC;
  v->threshold = vifc->vifc_threshold;
  v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
  v->link = dev->ifindex;
  bh_guard bh;  // forwarding reads the slot
  // Stored after the other fields, because ip6mr_forward2 takes a slot with a device as usable.
  v->dev = dev;
  // maxvif is one more than the highest MIF in use and bounds the table walks: adding MIF 4 to an
  // empty table makes it 5.
  if (vifi + 1 > mrt->maxvif)
    mrt->maxvif = vifi + 1;
  return 0;
}

// Empties the slot first, then undoes the steps of mif6_add: the all-multicast count, the
// forwarding count and the device reference. A free slot gives -EADDRNOTAVAIL and changes nothing.
int mif6_delete(mr6_table *mrt, int vifi) {
  net_device *dev = mr_vif_take(mrt, vifi);
  if (!dev)
    return -EADDRNOTAVAIL;
  dev_set_allmulti(dev, -1);
  if (inet6_dev *idev = __in6_dev_get(dev))
    mc_forwarding_add(mrt->own.owner, dev, idev, -1);
  dev_put(dev);
  return 0;
}

// ---- Entries -----------------------------------------------------------------------------------------------

// Adds or updates the entry of the request's (origin, group) [with parent,
// unless -1] and forwards what waited on its unresolved entry.
int ip6mr_mfc_add(net *n, mr6_table *mrt, const mf6cctl *mfc, bool mrtsock, int parent) {
  ASSERT_RTNL();
  // The parent is used unchecked as an index into the MIF table and the thresholds while
  // forwarding, so it is bounded here.
  if (mfc->mf6cc_parent >= MAXMIFS)
    return -ENFILE;
  u8 ttls[MAXMIFS];
  // Turns the interface bit set into thresholds. Bits 1 and 3 set give MIFs 1 and 3 the threshold
  // 1 and all others 255, so a packet needs a hop limit of at least 2 to leave.
  for (int i = 0; i < MAXMIFS; i++)
    ttls[i] = (mfc->mf6cc_ifset[0] & (1u << i)) ? 1 : 255;
  const in6_addr *origin = &mfc->mf6cc_origin.addr, *group = &mfc->mf6cc_mcastgrp.addr;
  mfc6_cache *c = ip6mr_cache_find_parent(mrt, origin, group, parent);
  if (c) {
    {
      // Keeps forwarding on this CPU from seeing the new parent with the old thresholds.
      bh_guard bh;
      c->mfc_parent = mfc->mf6cc_parent;
      mr_update_thresholds(mrt, &c->mfc_un, ttls);
      if (!mrtsock)
        c->mfc_flags |= MFC_STATIC;
    }
    mr6_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
  }
  // The unspecified group is allowed because it stands for the (*,*) entry. Updates returned
  // earlier, so this is tested only for new entries.
  if (!ipv6_addr_any(group) && !ipv6_addr_is_multicast(group))
    return -EINVAL;
  c = ip6mr_cache_alloc();
  if (!c)
    return -ENOMEM;
  c->mfc_origin = *origin;
  c->mfc_mcastgrp = *group;
  c->mfc_parent = mfc->mf6cc_parent;
  mr_update_thresholds(mrt, &c->mfc_un, ttls);
  if (!mrtsock)
    c->mfc_flags |= MFC_STATIC;
  mfc6_cache *uc = nullptr;
  {
    bh_guard bh;
    // Linked before the unresolved entry is taken. Packets arriving in between find the finished
    // entry and are not parked on a queue that is about to be drained.
    list_add(&c->list, &mrt->own.mfc6_cache_array[mfc6_hash(group, origin)]);
  }
  {
    bh_guard bh;
    uc = mr_unres_take<mfc6_cache>(mrt, *origin, *group);
  }
  if (uc) {
    // The parked packets go through the normal forwarding path, which consumes each one, so hop
    // limits, arrival checks and counters apply to them as well.
    while (skbuff *skb = skb_dequeue(&uc->mfc_un.unres.unresolved)) {
      bh_guard bh;
      ip6_mr_forward(n, mrt, skb, c);
    }
    kmem_cache_free(mrt_cachep, uc);
  }
  mr6_netlink_event(mrt, c, RTM_NEWROUTE);
  return 0;
}

int ip6mr_mfc_delete(mr6_table *mrt, const mf6cctl *mfc, int parent) {
  mfc6_cache *c = ip6mr_cache_find_parent(mrt, &mfc->mf6cc_origin.addr, &mfc->mf6cc_mcastgrp.addr, parent);
  if (!c)
    return -ENOENT;
  {
    bh_guard bh;
    list_del(&c->list);
  }
  // Unlinking comes first so that look-ups stop finding the entry; freeing comes last because the
  // event still reads it.
  mr6_netlink_event(mrt, c, RTM_DELROUTE);
  kmem_cache_free(mrt_cachep, c);
  return 0;
}

// Deletes the MIFs and entries, keeping the static ones unless all.
void mroute_clean_tables(mr6_table *mrt, bool all) {
  for (int i = 0; i < mrt->maxvif; i++) {
    // The static flag protects a MIF only when the daemon leaves; the namespace's exit passes all
    // as true and removes it too.
    if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
      continue;
    mif6_delete(mrt, i);
  }
  for (int line = 0; line < MFC6_LINES; line++) {
    mfc6_cache *c, *next;
    // The safe form keeps the next pointer, as the current entry is freed inside the loop.
    list_for_each_entry_safe(c, next, &mrt->own.mfc6_cache_array[line], list) {
      if (!all && (c->mfc_flags & MFC_STATIC))
        continue;
      {
        bh_guard bh;
        list_del(&c->list);
      }
      mr6_netlink_event(mrt, c, RTM_DELROUTE);
      kmem_cache_free(mrt_cachep, c);
    }
  }
  // Unresolved entries go whatever all says: with the daemon gone, nobody would answer for them.
  if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
    bh_guard bh;
    mr_unres_flush<mfc6_cache>(mrt, [mrt](mfc6_cache *c) {
      mr6_netlink_event(mrt, c, RTM_DELROUTE);
      ip6mr_destroy_unres(mrt, c);
    });
  }
}

// ---- The daemon socket ---------------------------------------------------------------------------------

bool is_raw_icmpv6(const sock *sk) { return sk->type == SOCK_RAW && sk->num == IPPROTO_ICMPV6; }

// A namespace has one daemon at a time. A second claim gets -EADDRINUSE, even from the socket that
// already holds the table.
int ip6mr_sk_init(mr6_table *mrt, sock *sk) {
  net *n = sock_net(sk);
  rtnl_lock();
  int err = -EADDRINUSE;
  if (!mrt->mroute_sk) {
    {
      bh_guard bh;
      mrt->mroute_sk = sk;
      n->ipv6.devconf_all->mc_forwarding++;
    }
    inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                 n->ipv6.devconf_all);
    err = 0;
  }
  rtnl_unlock();
  return err;
}

template <typename T>
int read_request(T *req, char __user *optval, unsigned int optlen) {
  // A longer buffer is accepted and only the first sizeof(T) bytes are read.
  if (optlen < sizeof(T))
    return -EINVAL;
  return copy_from_user(req, optval, sizeof(T)) ? -EFAULT : 0;
}

}  // namespace

// Takes RTNL itself, so it must be called without it. A socket that doesn't hold the table gets
// -EACCES and nothing changes.
int ip6mr_sk_done(sock *sk) {
  net *n = sock_net(sk);
  rtnl_lock();
  mr6_table *mrt = net_mrt(n);
  int err = -EACCES;
  if (mrt && sk == mrt->mroute_sk) {
    {
      bh_guard bh;
      // The socket is cleared before the tables are cleaned, so no new upcall goes to a socket
      // that is on its way out.
      mrt->mroute_sk = nullptr;
      n->ipv6.devconf_all->mc_forwarding--;
    }
    inet6_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                 n->ipv6.devconf_all);
    mroute_clean_tables(mrt, false);
    err = 0;
  }
  rtnl_unlock();
  return err;
}

int ip6_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  net *n = sock_net(sk);
  if (!is_raw_icmpv6(sk))
    return -EOPNOTSUPP;
  mr6_table *mrt = net_mrt(n);
  if (!mrt)
    return -ENOENT;
  // The daemon's own socket may use all options; other raw ICMPv6 sockets need CAP_NET_ADMIN in
  // the initial user namespace, except for MRT6_INIT.
  if (optname != MRT6_INIT && sk != mrt->mroute_sk && !ns_capable(&init_user_ns, CAP_NET_ADMIN))
    return -EACCES;
  switch (optname) {
    case MRT6_INIT:
      // Only the length is checked; the value itself is not read.
      if (optlen < sizeof(int))
        return -EINVAL;
      return ip6mr_sk_init(mrt, sk);
    case MRT6_DONE:
      return ip6mr_sk_done(sk);
    case MRT6_ADD_MIF: {
      mif6ctl vif;
      if (int err = read_request(&vif, optval, optlen))
        return err;
      if (vif.mif6c_mifi >= MAXMIFS)
        return -ENFILE;
      rtnl_lock();
      // The comparison decides whether the MIF is static. It is made under RTNL, so the daemon
      // can't change in between.
      int ret = mif6_add(n, mrt, &vif, sk == mrt->mroute_sk);
      rtnl_unlock();
      return ret;
    }
    case MRT6_DEL_MIF: {
      u16 mifi;
      if (int err = read_request(&mifi, optval, optlen))
        return err;
      rtnl_lock();
      int ret = mif6_delete(mrt, mifi);
      rtnl_unlock();
      return ret;
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC:
    case MRT6_ADD_MFC_PROXY:
    case MRT6_DEL_MFC_PROXY: {
      mf6cctl mfc;
      if (int err = read_request(&mfc, optval, optlen))
        return err;
      // The proxy forms match on the parent too, so entries of the same (origin, group) with
      // different parents can coexist. The plain forms pass -1 and take the first match.
      int parent = (optname == MRT6_ADD_MFC_PROXY || optname == MRT6_DEL_MFC_PROXY) ? mfc.mf6cc_parent : -1;
      rtnl_lock();
      int ret = (optname == MRT6_DEL_MFC || optname == MRT6_DEL_MFC_PROXY)
                    ? ip6mr_mfc_delete(mrt, &mfc, parent)
                    : ip6mr_mfc_add(n, mrt, &mfc, sk == mrt->mroute_sk, parent);
      rtnl_unlock();
      return ret;
    }
    case MRT6_ASSERT: {
      int v;
      if (optlen != sizeof(v))
        return -EINVAL;
      if (copy_from_user(&v, optval, sizeof(v)))
        return -EFAULT;
      mrt->mroute_do_assert = v != 0;
      return 0;
    }
    default:
      return -ENOPROTOOPT;
  }
}

int ip6_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (!is_raw_icmpv6(sk))
    return -EOPNOTSUPP;
  mr6_table *mrt = net_mrt(sock_net(sk));
  if (!mrt)
    return -ENOENT;
  int val;
  switch (optname) {
    case MRT6_VERSION:
      val = 0x0305;
      break;
    case MRT6_ASSERT:
      val = mrt->mroute_do_assert;
      break;
    default:
      return -ENOPROTOOPT;
  }
  int olr;
  if (copy_from_user(&olr, optlen, sizeof(olr)))
    return -EFAULT;
  if (olr < 0)
    return -EINVAL;
  // The answer is an int, so a length of 16 is cut to 4 and written back as 4. A shorter length,
  // such as 2, copies just that many bytes.
  if (olr > static_cast<int>(sizeof(int)))
    olr = sizeof(int);
  if (copy_to_user(optlen, &olr, sizeof(olr)) || copy_to_user(optval, &val, static_cast<unsigned int>(olr)))
    return -EFAULT;
  return 0;
}

int ip6mr_ioctl(sock *sk, int cmd, void __user *arg) {
  mr6_table *mrt = net_mrt(sock_net(sk));
  if (!mrt)
    return -ENOENT;
  switch (static_cast<unsigned int>(cmd)) {
    case SIOCGETMIFCNT_IN6: {
      sioc_mif_req6 vr;
      if (copy_from_user(&vr, arg, sizeof(vr)))
        return -EFAULT;
      int err;
      const mif6_device *vif = mr_counted_vif(mrt, vr.mifi, &err);
      if (!vif)
        return err;
      // The request has 32-bit fields, so larger counts keep their low 32 bits: 4294967301 reads
      // as 5.
      vr.icount = static_cast<u32>(vif->pkt_in);
      vr.ocount = static_cast<u32>(vif->pkt_out);
      vr.ibytes = static_cast<u32>(vif->bytes_in);
      vr.obytes = static_cast<u32>(vif->bytes_out);
      return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }
    case SIOCGETSGCNT_IN6: {
      sioc_sg_req6 sr;
      if (copy_from_user(&sr, arg, sizeof(sr)))
        return -EFAULT;
      // Only an exact pair is found; the wildcard entries that would forward the packet are not
      // searched.
      mfc6_cache *c = ip6mr_cache_find(mrt, &sr.src.addr, &sr.grp.addr);
      if (!c)
        return -EADDRNOTAVAIL;
      sr.pktcnt = static_cast<u32>(c->mfc_un.res.pkt);
      sr.bytecnt = static_cast<u32>(c->mfc_un.res.bytes);
      sr.wrong_if = static_cast<u32>(c->mfc_un.res.wrong_if);
      return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

// The entry is looked up by the source and destination of the route attached to skb, so the caller
// must attach that route first. Only resolved entries are found.
int ip6mr_get_route(net *n, skbuff *skb, rtmsg *rtm, u32) {
  mr6_table *mrt = net_mrt(n);
  if (!mrt)
    return -ENOENT;
  const rt6_info *rt = reinterpret_cast<const rt6_info *>(skb_dst(skb));
  if (!rt)
    return -ENODEV;
  mfc6_cache *cache = ip6mr_cache_find(mrt, &rt->rt6i_src.addr, &rt->rt6i_dst.addr);
  if (!cache)
    return -ENODEV;
  return mr_fill_mroute(mrt, skb, cache, rtm);
}

namespace {

// ---- Devices and namespaces ------------------------------------------------------------------------------

int ip6mr_device_event(notifier_block *, unsigned long event, void *ptr) {
  // A MIF holds a device reference, and unregistering waits until all references are gone, so the
  // MIFs must be deleted here.
  if (event != NETDEV_UNREGISTER)
    return NOTIFY_DONE;
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  mr6_table *mrt = net_mrt(dev_net(dev));
  if (!mrt)
    return NOTIFY_DONE;
  // The walk goes on after a match, since mif6_add doesn't stop one device from holding several
  // MIFs.
  for (int ct = 0; ct < mrt->maxvif; ct++) {
    if (mrt->vif_table[ct].dev == dev)
      mif6_delete(mrt, ct);
  }
  return NOTIFY_DONE;
}

notifier_block ip6_mr_notifier = {.notifier_call = ip6mr_device_event, .next = nullptr, .priority = 0};

// Builds the table completely and publishes it in n->ipv6.mrt6 as the last step. On failure the
// proc entries and the table are taken down again, and the pointer is not set.
int ip6mr_net_init(net *n) {
  auto *mrt = static_cast<mr6_table *>(kzalloc(sizeof(mr6_table), GFP_KERNEL));
  if (!mrt)
    return -ENOMEM;
  mrt->own.owner = n;
  mrt->id = RT6_TABLE_DFLT;
  for (auto &line : mrt->own.mfc6_cache_array)
    INIT_LIST_HEAD(&line);
  INIT_LIST_HEAD(&mrt->mfc_unres_queue);
  // Only prepared here; the first unresolved entry arms it.
  setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, reinterpret_cast<unsigned long>(mrt));
  proc_dir_entry *vif = proc_create("ip6_mr_vif", 0444, n->proc_net, &ip6mr_vif_fops);
  proc_dir_entry *cache = vif ? proc_create("ip6_mr_cache", 0444, n->proc_net, &ip6mr_cache_fops) : nullptr;
  if (!cache) {
    if (vif)
      remove_proc_entry("ip6_mr_vif", n->proc_net);
    kfree(mrt);
    return -ENOMEM;
  }
  n->ipv6.mrt6 = mrt;
  return 0;
}

void ip6mr_net_exit(net *n) {
  // The listings go first, so no reader can walk the table while it is being freed.
  remove_proc_entry("ip6_mr_cache", n->proc_net);
  remove_proc_entry("ip6_mr_vif", n->proc_net);
  rtnl_lock();
  if (mr6_table *mrt = n->ipv6.mrt6) {
    // Waits for a running handler to finish, because the handler works on the table that is freed
    // below.
    del_timer_sync(&mrt->ipmr_expire_timer);
    mroute_clean_tables(mrt, true);
    kfree(mrt);
    n->ipv6.mrt6 = nullptr;
  }
  rtnl_unlock();
}

// With no id and size 0 the core allocates no storage; the init hook allocates the table itself.
pernet_operations ip6mr_net_ops = {
    .list = {}, .init = ip6mr_net_init, .exit = ip6mr_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int ip6_mr_init() {
  // Must exist before the namespaces are registered and outlive them, since their entries are
  // allocated from it.
  mrt_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(mfc6_cache), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!mrt_cachep)
    return -ENOMEM;
  // Runs ip6mr_net_init for the namespaces that already exist, so it can fail for lack of memory.
  int err = register_pernet_subsys(&ip6mr_net_ops);
  if (err)
    goto reg_pernet_fail;
  err = register_netdevice_notifier(&ip6_mr_notifier);
  if (err)
    goto reg_notif_fail;
  rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_rtm_dumproute, 0);
  return 0;
// The labels fall through, undoing the steps in reverse order.
reg_notif_fail:
  unregister_pernet_subsys(&ip6mr_net_ops);
reg_pernet_fail:
  kmem_cache_destroy(mrt_cachep);
  mrt_cachep = nullptr;
  return err;
}

void ip6_mr_cleanup() {
  rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
  unregister_netdevice_notifier(&ip6_mr_notifier);
  // Runs the exit hook of each namespace, which returns the remaining entries to the cache; only
  // then can the cache be destroyed.
  unregister_pernet_subsys(&ip6mr_net_ops);
  kmem_cache_destroy(mrt_cachep);
  mrt_cachep = nullptr;
}

}  // namespace zavik

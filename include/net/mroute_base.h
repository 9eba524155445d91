// What the IPv4 and IPv6 multicast routers share: the constants both use,
// the state of a forwarding entry, the common part of a routing table, and
// the code over them. A family's table is an mr_table_common of its
// interface record and its own part; its entries carry mfc_mcastgrp,
// mfc_origin, mfc_parent, mfc_flags, mfc_un and list, so one template
// serves both. The address type, the hash of resolved entries and the
// upcall to the daemon stay with each family.
#pragma once

#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/atomic.h>
#include <zavik/bottom_half.h>
#include <zavik/in6.h>
#include <zavik/jiffies.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct sock;

inline constexpr int MAXVIFS = 32;
inline constexpr u16 VIFF_STATIC = 0x8000;  // made by another socket than the daemon's
inline constexpr int MFC_STATIC = 0x1;  // likewise for an entry
inline constexpr u16 MFC_PARENT_NONE = 0xffff;  // the parent of an unresolved entry
inline constexpr u8 RTPROT_MROUTED = 17;
inline constexpr u32 RTNH_F_UNRESOLVED = 0x20;
inline constexpr int RTM_NEWCACHEREPORT = 96;
// Unresolved entries: per table, queued packets per entry, lifetime.
inline constexpr int MFC_UNRES_MAX = 10, MFC_UNRES_QLEN = 4;
inline constexpr unsigned long MFC_UNRES_LIFE = 1000, MFC_ASSERT_THRESH = 300;

// The counters of an entry message.
struct rta_mfc_stats {
  u64 mfcs_packets, mfcs_bytes, mfcs_wrong_if;
};
static_assert(sizeof(rta_mfc_stats) == 24, "the entry statistics");

// A forwarding entry's state: while unresolved, its expiry and what waits
// for it; once resolved, its thresholds (255: not on this interface) and
// counters.
union mfc_state {
  struct {
    unsigned long expires;
    skbuff_queue unresolved;
  } unres;
  struct {
    unsigned long last_assert;
    int minvif;
    int maxvif;
    unsigned long bytes;
    unsigned long pkt;
    unsigned long wrong_if;
    unsigned long lastuse;
    u8 ttls[MAXVIFS];
  } res;
};

// What both families' tables carry. Vif is the family's interface record
// (dev NULL in a free slot); Own holds what only the family's table has.
// A family's table is a struct derived from this one without members of
// its own, so the table keeps a standard layout for container_of.
template <typename Vif, typename Own>
struct mr_table_common {
  u32 id;
  sock *mroute_sk;  // the daemon's socket, NULL while routing is off
  timer_list ipmr_expire_timer;  // expiry of the unresolved entries
  list_head mfc_unres_queue;  // newest first
  Vif vif_table[MAXVIFS];
  int maxvif;  // one more than the highest interface in use
  atomic_t cache_resolve_queue_len;  // the unresolved entries
  bool mroute_do_assert;
  Own own;
};

// ---- Interfaces ---------------------------------------------------------------------------------

template <typename Vif, typename Own>
bool mr_vif_exists(const mr_table_common<Vif, Own> *mrt, int vifi) {
  return mrt->vif_table[vifi].dev != nullptr;
}

// The highest-numbered interface on dev, or -1.
template <typename Vif, typename Own>
int mr_find_vif(const mr_table_common<Vif, Own> *mrt, const net_device *dev) {
  for (int ct = mrt->maxvif - 1; ct >= 0; ct--) {
    if (mrt->vif_table[ct].dev == dev)
      return ct;
  }
  return -1;
}

// Frees slot vifi and lowers maxvif past the free slots below it: the
// device the slot held (its reference now the caller's), or NULL when the
// slot was free or out of range. The slot's other fields stay as they were.
template <typename Vif, typename Own>
net_device *mr_vif_take(mr_table_common<Vif, Own> *mrt, int vifi) {
  if (vifi < 0 || vifi >= mrt->maxvif)
    return nullptr;
  bh_guard bh;  // forwarding reads the slot
  net_device *dev = mrt->vif_table[vifi].dev;
  mrt->vif_table[vifi].dev = nullptr;
  if (dev && vifi + 1 == mrt->maxvif) {
    int tmp;
    for (tmp = vifi - 1; tmp >= 0; tmp--) {
      if (mr_vif_exists(mrt, tmp))
        break;
    }
    mrt->maxvif = tmp + 1;
  }
  return dev;
}

// The interface whose counters an ioctl asks for: NULL with *err -EINVAL
// from maxvif on, -EADDRNOTAVAIL for a free slot.
template <typename Vif, typename Own>
const Vif *mr_counted_vif(const mr_table_common<Vif, Own> *mrt, unsigned int vifi, int *err) {
  if (vifi >= static_cast<unsigned int>(mrt->maxvif)) {
    *err = -EINVAL;
    return nullptr;
  }
  if (!mr_vif_exists(mrt, static_cast<int>(vifi))) {
    *err = -EADDRNOTAVAIL;
    return nullptr;
  }
  return &mrt->vif_table[vifi];
}

// ---- Entries ------------------------------------------------------------------------------------

// A zeroed resolved entry from the family's slab: no output interface
// yet, and its first wrong-interface assert not held back. NULL without memory.
template <typename Cache>
Cache *mr_cache_alloc(kmem_cache *cachep) {
  auto *c = static_cast<Cache *>(kmem_cache_alloc(cachep, GFP_KERNEL | __GFP_ZERO));
  if (c) {
    c->mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
    c->mfc_un.res.minvif = MAXVIFS;
  }
  return c;
}

// A zeroed unresolved entry (from the receive path, so atomic), expiring
// after MFC_UNRES_LIFE with nothing parked yet. NULL without memory.
template <typename Cache>
Cache *mr_cache_alloc_unres(kmem_cache *cachep) {
  auto *c = static_cast<Cache *>(kmem_cache_alloc(cachep, GFP_ATOMIC | __GFP_ZERO));
  if (c) {
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    c->mfc_un.unres.expires = jiffies + MFC_UNRES_LIFE;
  }
  return c;
}

// Takes the thresholds of the existing interfaces (0 and 255 mean none)
// and the range of interfaces they span.
template <typename Vif, typename Own>
void mr_update_thresholds(const mr_table_common<Vif, Own> *mrt, mfc_state *un, const u8 *ttls) {
  un->res.minvif = MAXVIFS;
  un->res.maxvif = 0;
  memset(un->res.ttls, 255, MAXVIFS);
  for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
    if (mr_vif_exists(mrt, vifi) && ttls[vifi] && ttls[vifi] < 255) {
      un->res.ttls[vifi] = ttls[vifi];
      if (un->res.minvif > vifi)
        un->res.minvif = vifi;
      if (un->res.maxvif <= vifi)
        un->res.maxvif = vifi + 1;
    }
  }
  un->res.lastuse = jiffies;
}

// ---- The unresolved queue -----------------------------------------------------------------------

// The unresolved entry of (origin, group), or NULL. Call with the queue's lock.
template <typename Cache, typename Vif, typename Own, typename Addr>
Cache *mr_unres_find(mr_table_common<Vif, Own> *mrt, const Addr &origin, const Addr &mcastgrp) {
  Cache *c;
  list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
    if (inet_addr_equal(c->mfc_mcastgrp, mcastgrp) && inet_addr_equal(c->mfc_origin, origin))
      return c;
  }
  return nullptr;
}

// Unlinks and returns the unresolved entry of (origin, group), or NULL;
// the expiry timer stops with the last entry. Call with the queue's lock.
template <typename Cache, typename Vif, typename Own, typename Addr>
Cache *mr_unres_take(mr_table_common<Vif, Own> *mrt, const Addr &origin, const Addr &mcastgrp) {
  Cache *c = mr_unres_find<Cache>(mrt, origin, mcastgrp);
  if (c) {
    list_del(&c->list);
    atomic_dec(&mrt->cache_resolve_queue_len);
  }
  if (list_empty(&mrt->mfc_unres_queue))
    del_timer(&mrt->ipmr_expire_timer);
  return c;
}

// Hands each expired unresolved entry, unlinked, to destroy (which
// announces and frees it) and re-arms the timer for the next expiry.
// Call with the queue's lock.
template <typename Cache, typename Vif, typename Own, typename Destroy>
void mr_unres_expire(mr_table_common<Vif, Own> *mrt, Destroy destroy) {
  unsigned long now = jiffies, expires = MFC_UNRES_LIFE;
  Cache *c, *next;
  list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
    if (time_after(c->mfc_un.unres.expires, now)) {
      unsigned long interval = c->mfc_un.unres.expires - now;
      if (interval < expires)
        expires = interval;
      continue;
    }
    list_del(&c->list);
    destroy(c);
  }
  if (!list_empty(&mrt->mfc_unres_queue))
    mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

// Hands every unresolved entry, unlinked, to destroy. Call with the queue's lock.
template <typename Cache, typename Vif, typename Own, typename Destroy>
void mr_unres_flush(mr_table_common<Vif, Own> *mrt, Destroy destroy) {
  Cache *c, *next;
  list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
    list_del(&c->list);
    destroy(c);
  }
}

// ---- Walks for dumps and listings ---------------------------------------------------------------

// Calls fill on each entry of the list head links by `list`, counting in
// *e and skipping those before position s_e: false when fill failed (the
// buffer is full; *e is then the entry to resume with).
template <typename Cache, typename Fill>
bool mr_walk_from(list_head *head, long s_e, long *e, Fill fill) {
  Cache *c;
  list_for_each_entry(c, head, list) {
    if (*e >= s_e && fill(c) < 0)
      return false;
    ++*e;
  }
  return true;
}

// ---- Messages and statistics --------------------------------------------------------------------

// The size of an entry message with addresses of addr_len bytes.
inline size_t mr_msgsize(bool unresolved, int maxvif, size_t addr_len) {
  size_t len = NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) + nla_total_size(addr_len) * 2;
  if (!unresolved)
    len += nla_total_size(4) + nla_total_size(0) + static_cast<size_t>(maxvif) * NLA_ALIGN(sizeof(rtnexthop)) +
           nla_total_size_64bit(sizeof(rta_mfc_stats)) + nla_total_size_64bit(8);
  return len;
}

// Appends the entry part of a route message (its header rtm already in
// skb): the incoming interface, one next hop per output interface with its
// threshold, the counters and the time since last use. 1, -EMSGSIZE, or
// -ENOENT for an unresolved entry (whose rtm is then marked unresolved).
template <typename Vif, typename Own, typename Cache>
int mr_fill_mroute(const mr_table_common<Vif, Own> *mrt, skbuff *skb, const Cache *c, rtmsg *rtm) {
  if (c->mfc_parent >= MAXVIFS) {
    rtm->rtm_flags |= RTNH_F_UNRESOLVED;
    return -ENOENT;
  }
  const auto &res = c->mfc_un.res;
  if (mr_vif_exists(mrt, c->mfc_parent) &&
      nla_put_u32(skb, RTA_IIF, static_cast<u32>(mrt->vif_table[c->mfc_parent].dev->ifindex)) < 0)
    return -EMSGSIZE;
  nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
  if (!mp_attr)
    return -EMSGSIZE;
  for (int ct = res.minvif; ct < res.maxvif; ct++) {
    if (!mr_vif_exists(mrt, ct) || res.ttls[ct] >= 255)
      continue;
    auto *nhp = static_cast<rtnexthop *>(nla_reserve_nohdr(skb, sizeof(rtnexthop)));
    if (!nhp) {
      nla_nest_cancel(skb, mp_attr);
      return -EMSGSIZE;
    }
    nhp->rtnh_flags = 0;
    nhp->rtnh_hops = res.ttls[ct];
    nhp->rtnh_ifindex = mrt->vif_table[ct].dev->ifindex;
    nhp->rtnh_len = sizeof(rtnexthop);
  }
  nla_nest_end(skb, mp_attr);
  unsigned long lastuse = res.lastuse;
  lastuse = time_after_eq(jiffies, lastuse) ? jiffies - lastuse : 0;
  rta_mfc_stats st = {res.pkt, res.bytes, res.wrong_if};
  u64 expires = jiffies_to_clock_t(lastuse);
  if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(st), &st, RTA_PAD) ||
      nla_put_64bit(skb, RTA_EXPIRES, sizeof(expires), &expires, RTA_PAD))
    return -EMSGSIZE;
  rtm->rtm_type = RTN_MULTICAST;
  return 1;
}

// One whole entry message of the family (rtm_family) with its source,
// group and table: 0, or -EMSGSIZE with nothing appended.
template <typename Vif, typename Own, typename Cache>
int mr_fill_route_msg(const mr_table_common<Vif, Own> *mrt, skbuff *skb, u32 portid, u32 seq, const Cache *c, int cmd,
                      int flags, u8 rtm_family) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
  if (!nlh)
    return -EMSGSIZE;
  constexpr int addr_len = sizeof(c->mfc_origin);
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  rtm->rtm_family = rtm_family;
  rtm->rtm_dst_len = 8 * addr_len;
  rtm->rtm_src_len = 8 * addr_len;
  rtm->rtm_tos = 0;
  rtm->rtm_table = static_cast<u8>(mrt->id);
  rtm->rtm_type = RTN_MULTICAST;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, addr_len, &c->mfc_origin) ||
      nla_put(skb, RTA_DST, addr_len, &c->mfc_mcastgrp)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  int err = mr_fill_mroute(mrt, skb, c, rtm);
  // An unresolved entry has no entry part.
  if (err < 0 && err != -ENOENT) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Announces an entry change to the family's listeners in group (atomic;
// a failure is left on the group's sockets).
template <typename Vif, typename Own, typename Cache>
void mr_netlink_event(net *n, const mr_table_common<Vif, Own> *mrt, const Cache *c, int cmd, u8 rtm_family,
                      unsigned int group) {
  skbuff *skb = nlmsg_new(mr_msgsize(c->mfc_parent >= MAXVIFS, mrt->maxvif, sizeof(c->mfc_origin)), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = mr_fill_route_msg(mrt, skb, 0, 0, c, cmd, 0, rtm_family);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, group, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, group, err);
}

// The counters and output thresholds of an entry's /proc line (zeros for
// an unresolved one).
template <typename Vif, typename Own>
void mr_seq_counters(seq_file *seq, const mr_table_common<Vif, Own> *mrt, const mfc_state *un, bool unresolved) {
  if (unresolved) {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", un->res.pkt, un->res.bytes, un->res.wrong_if);
    for (int n = un->res.minvif; n < un->res.maxvif; n++) {
      if (mr_vif_exists(mrt, n) && un->res.ttls[n] < 255)
        seq_printf(seq, " %2d:%-3d", n, un->res.ttls[n]);
    }
  }
  seq_putc(seq, '\n');
}

}  // namespace zavik

// What the IPv6 multicast router tells the outside world besides its
// upcalls: entry messages and their announcements, the route netlink copy
// of every upcall, the resumable entry dump, and /proc/net/ip6_mr_vif and
// /proc/net/ip6_mr_cache.
#include "ip6mr_internal.h"

#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/netlink.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

namespace zavik {

using namespace ip6mr;

namespace {

constexpr int MFC_STATIC_ = 1;
constexpr int RTM_NEWCACHEREPORT_ = 96;
constexpr u32 RTNH_F_UNRESOLVED_ = 0x20;
constexpr u8 RTPROT_MROUTED_ = 17;

// Attributes of the upcall copy.
enum {
  IP6MRA_CREPORT_MSGTYPE = 1,
  IP6MRA_CREPORT_MIF_ID = 2,
  IP6MRA_CREPORT_SRC_ADDR = 3,
  IP6MRA_CREPORT_DST_ADDR = 4,
  IP6MRA_CREPORT_PKT = 5,
};

struct rta_mfc_stats {
  u64 mfcs_packets, mfcs_bytes, mfcs_wrong_if;
};
static_assert(sizeof(rta_mfc_stats) == 24, "the entry statistics");

size_t mr6_msgsize(bool unresolved, int maxvif) {
  size_t len = NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) + nla_total_size(sizeof(in6_addr)) * 2;
  if (!unresolved)
    len += nla_total_size(4) + nla_total_size(0) + static_cast<size_t>(maxvif) * NLA_ALIGN(sizeof(rtnexthop)) +
           nla_total_size_64bit(sizeof(rta_mfc_stats)) + nla_total_size_64bit(8);
  return len;
}

}  // namespace

int __ip6mr_fill_mroute(mr6_table *mrt, skbuff *skb, mfc6_cache *c, rtmsg *rtm) {
  if (c->mf6c_parent >= MAXMIFS) {
    rtm->rtm_flags |= RTNH_F_UNRESOLVED_;
    return -ENOENT;
  }
  if (mif_exists(mrt, c->mf6c_parent) &&
      nla_put_u32(skb, RTA_IIF, static_cast<u32>(mrt->vif6_table[c->mf6c_parent].dev->ifindex)) < 0)
    return -EMSGSIZE;
  nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
  if (!mp_attr)
    return -EMSGSIZE;
  for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
    if (!mif_exists(mrt, ct) || c->mfc_un.res.ttls[ct] >= 255)
      continue;
    auto *nhp = static_cast<rtnexthop *>(nla_reserve_nohdr(skb, sizeof(rtnexthop)));
    if (!nhp) {
      nla_nest_cancel(skb, mp_attr);
      return -EMSGSIZE;
    }
    nhp->rtnh_flags = 0;
    nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
    nhp->rtnh_ifindex = mrt->vif6_table[ct].dev->ifindex;
    nhp->rtnh_len = sizeof(rtnexthop);
  }
  nla_nest_end(skb, mp_attr);
  unsigned long lastuse = c->mfc_un.res.lastuse;
  lastuse = time_after_eq(jiffies, lastuse) ? jiffies - lastuse : 0;
  rta_mfc_stats st = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
  u64 expires = jiffies_to_clock_t(lastuse);
  if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(st), &st, RTA_PAD) ||
      nla_put_64bit(skb, RTA_EXPIRES, sizeof(expires), &expires, RTA_PAD))
    return -EMSGSIZE;
  rtm->rtm_type = RTN_MULTICAST;
  return 1;
}

int ip6mr_fill_mroute(mr6_table *mrt, skbuff *skb, u32 portid, u32 seq, mfc6_cache *c, int cmd, int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
  if (!nlh)
    return -EMSGSIZE;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  rtm->rtm_family = RTNL_FAMILY_IP6MR;
  rtm->rtm_dst_len = 128;
  rtm->rtm_src_len = 128;
  rtm->rtm_tos = 0;
  rtm->rtm_table = static_cast<u8>(mrt->id);
  rtm->rtm_type = RTN_MULTICAST;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC_) ? RTPROT_STATIC : RTPROT_MROUTED_;
  rtm->rtm_flags = 0;
  if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, sizeof(in6_addr), &c->mf6c_origin) ||
      nla_put(skb, RTA_DST, sizeof(in6_addr), &c->mf6c_mcastgrp)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  int err = __ip6mr_fill_mroute(mrt, skb, c, rtm);
  // An unresolved entry has no entry part.
  if (err < 0 && err != -ENOENT) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

void mr6_netlink_event(mr6_table *mrt, mfc6_cache *c, int cmd) {
  net *n = mrt->owner;
  skbuff *skb = nlmsg_new(mr6_msgsize(c->mf6c_parent >= MAXMIFS, mrt->maxvif), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = ip6mr_fill_mroute(mrt, skb, 0, 0, c, cmd, 0);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV6_MROUTE, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV6_MROUTE, err);
}

void mrt6msg_netlink_event(mr6_table *mrt, skbuff *pkt) {
  net *n = mrt->owner;
  const auto *msg = reinterpret_cast<const mrt6msg *>(skb_network_header(pkt));
  int payloadlen = static_cast<int>(pkt->len) - static_cast<int>(sizeof(mrt6msg));
  if (payloadlen < 0)
    payloadlen = 0;
  size_t size = NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(1) + nla_total_size(4) +
                nla_total_size(sizeof(in6_addr)) * 2 + nla_total_size(payloadlen);
  skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(n, RTNLGRP_IPV6_MROUTE_R, -ENOBUFS);
    return;
  }
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT_, sizeof(rtgenmsg), 0);
  nlattr *nla = nullptr;
  if (nlh) {
    static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = RTNL_FAMILY_IP6MR;
    if (!nla_put_u8(skb, IP6MRA_CREPORT_MSGTYPE, msg->im6_msgtype) &&
        !nla_put_u32(skb, IP6MRA_CREPORT_MIF_ID, msg->im6_mif) &&
        !nla_put(skb, IP6MRA_CREPORT_SRC_ADDR, sizeof(in6_addr), &msg->im6_src) &&
        !nla_put(skb, IP6MRA_CREPORT_DST_ADDR, sizeof(in6_addr), &msg->im6_dst))
      nla = nla_reserve(skb, IP6MRA_CREPORT_PKT, payloadlen);
  }
  if (!nla || skb_copy_bits(pkt, sizeof(mrt6msg), nla_data(nla), payloadlen)) {
    kfree_skb(skb);
    rtnl_set_sk_err(n, RTNLGRP_IPV6_MROUTE_R, -ENOBUFS);
    return;
  }
  nlmsg_end(skb, nlh);
  rtnl_notify(skb, n, 0, RTNLGRP_IPV6_MROUTE_R, nullptr, GFP_ATOMIC);
}

// args[0] done, args[1] line (64 for the unresolved queue), args[2] the
// position within it.
int ip6mr_rtm_dumproute(skbuff *skb, netlink_callback *cb) {
  mr6_table *mrt = init_net.ipv6.mrt6;
  if (!mrt || cb->args[0])
    return static_cast<int>(skb->len);
  const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  long line = cb->args[1], s_e = cb->args[2], e = 0;
  for (; line < MFC6_LINES; line++, s_e = 0) {
    e = 0;
    mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
      if (e >= s_e && ip6mr_fill_mroute(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0)
        goto stop;
      e++;
    }
  }
  {
    bh_guard bh;
    e = 0;
    mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
      if (e >= s_e && ip6mr_fill_mroute(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI) < 0)
        goto stop;
      e++;
    }
  }
  cb->args[0] = 1;
  return static_cast<int>(skb->len);
stop:
  cb->args[1] = line;
  cb->args[2] = e;
  return static_cast<int>(skb->len);
}

namespace {

// ---- /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache ------------------------------------------------

int ip6mr_vif_seq_show(seq_file *seq, void *) {
  seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
  mr6_table *mrt = init_net.ipv6.mrt6;
  if (!mrt)
    return 0;
  for (int i = 0; i < mrt->maxvif; i++) {
    const mif6_device *vif = &mrt->vif6_table[i];
    if (!mif_exists(mrt, i))
      continue;
    const char *name = vif->dev ? vif->dev->name : "none";
    seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", static_cast<ptrdiff_t>(i), name,
               static_cast<long>(vif->bytes_in), static_cast<long>(vif->pkt_in), static_cast<long>(vif->bytes_out),
               static_cast<long>(vif->pkt_out), static_cast<unsigned int>(vif->flags));
  }
  return 0;
}

void ip6mr_cache_line(seq_file *seq, const mr6_table *mrt, const mfc6_cache *c, bool unresolved) {
  seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mf6c_mcastgrp, &c->mf6c_origin, static_cast<short>(c->mf6c_parent));
  if (unresolved) {
    seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
  } else {
    seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if);
    for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++) {
      if (mif_exists(mrt, n) && c->mfc_un.res.ttls[n] < 255)
        seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
    }
  }
  seq_putc(seq, '\n');
}

int ipmr_mfc_seq_show(seq_file *seq, void *) {
  seq_puts(seq, "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
  mr6_table *mrt = init_net.ipv6.mrt6;
  if (!mrt)
    return 0;
  const mfc6_cache *c;
  for (const auto &line : mrt->mfc6_cache_array)
    list_for_each_entry(c, &line, list) ip6mr_cache_line(seq, mrt, c, false);
  bh_guard bh;
  list_for_each_entry(c, &mrt->mfc6_unres_queue, list) ip6mr_cache_line(seq, mrt, c, true);
  return 0;
}

int ip6mr_vif_open(inode *ino, file *f) { return single_open_net(ino, f, ip6mr_vif_seq_show); }
int ip6mr_cache_open(inode *ino, file *f) { return single_open_net(ino, f, ipmr_mfc_seq_show); }

}  // namespace

const file_operations ip6mr_vif_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6mr_vif_open,
    .release = single_release_net,
};
const file_operations ip6mr_cache_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6mr_cache_open,
    .release = single_release_net,
};

}  // namespace zavik

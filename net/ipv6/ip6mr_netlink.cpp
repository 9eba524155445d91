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

namespace {

// Attributes of the upcall copy.
enum {
  IP6MRA_CREPORT_MSGTYPE = 1,
  IP6MRA_CREPORT_MIF_ID = 2,
  IP6MRA_CREPORT_SRC_ADDR = 3,
  IP6MRA_CREPORT_DST_ADDR = 4,
  IP6MRA_CREPORT_PKT = 5,
};

}  // namespace

void mr6_netlink_event(mr6_table *mrt, mfc6_cache *c, int cmd) {
  mr_netlink_event(mrt->own.owner, mrt, c, cmd, RTNL_FAMILY_IP6MR, RTNLGRP_IPV6_MROUTE);
}

void mrt6msg_netlink_event(mr6_table *mrt, skbuff *pkt) {
  net *n = mrt->own.owner;
  // Valid because ip6mr_cache_report resets the network header to the start of the buffer, where
  // the message lies.
  const auto *msg = reinterpret_cast<const mrt6msg *>(skb_network_header(pkt));
  // For the 80-byte upcall this is 80 - 40 = 40 bytes, sent as the packet attribute.
  int payloadlen = static_cast<int>(pkt->len) - static_cast<int>(sizeof(mrt6msg));
  if (payloadlen < 0)
    payloadlen = 0;
  // The space has to cover every attribute below, so a new one must be added here too. For 40
  // payload bytes the sum is 4 + 8 + 8 + 2 * 20 + 44 = 104, with nlmsg_new adding the message
  // header.
  size_t size = NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(1) + nla_total_size(4) +
                nla_total_size(sizeof(in6_addr)) * 2 + nla_total_size(payloadlen);
  skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  if (!skb) {
    // Nothing can be sent, so the listeners get the error on their sockets and know that they
    // missed a report.
    rtnl_set_sk_err(n, RTNLGRP_IPV6_MROUTE_R, -ENOBUFS);
    return;
  }
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWCACHEREPORT, sizeof(rtgenmsg), 0);
  // Stays null if the header or any attribute doesn't fit, so one test below covers all these
  // failures.
  nlattr *nla = nullptr;
  if (nlh) {
    static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = RTNL_FAMILY_IP6MR;
    if (!nla_put_u8(skb, IP6MRA_CREPORT_MSGTYPE, msg->im6_msgtype) &&
        !nla_put_u32(skb, IP6MRA_CREPORT_MIF_ID, msg->im6_mif) &&
        !nla_put(skb, IP6MRA_CREPORT_SRC_ADDR, sizeof(in6_addr), &msg->im6_src) &&
        !nla_put(skb, IP6MRA_CREPORT_DST_ADDR, sizeof(in6_addr), &msg->im6_dst))
      nla = nla_reserve(skb, IP6MRA_CREPORT_PKT, payloadlen);
  }
  // Skips the message at the front, whose fields already went out as attributes, and copies only
  // what follows it.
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
  // Once args[0] is set nothing more is added, and the empty buffer ends the dump.
  if (!mrt || cb->args[0])
    return static_cast<int>(skb->len);
  const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  long line = cb->args[1], s_e = cb->args[2], e = 0;
  auto fill = [&](mfc6_cache *c) {
    return mr_fill_route_msg(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI, RTNL_FAMILY_IP6MR);
  };
  for (; line < MFC6_LINES; line++, s_e = 0) {
    e = 0;
    if (!mr_walk_from<mfc6_cache>(&mrt->own.mfc6_cache_array[line], s_e, &e, fill))
      goto stop;
  }
  {
    // The expiry timer removes entries from this queue, so it is kept off this CPU during the
    // walk. The goto leaves the scope and so ends the guard.
    bh_guard bh;
    e = 0;
    if (!mr_walk_from<mfc6_cache>(&mrt->mfc_unres_queue, s_e, &e, fill))
      goto stop;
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
    const mif6_device *vif = &mrt->vif_table[i];
    // Deleting a MIF can leave a gap below maxvif, so free slots are skipped.
    if (!mr_vif_exists(mrt, i))
      continue;
    const char *name = vif->dev ? vif->dev->name : "none";
    seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", static_cast<ptrdiff_t>(i), name,
               static_cast<long>(vif->bytes_in), static_cast<long>(vif->pkt_in), static_cast<long>(vif->bytes_out),
               static_cast<long>(vif->pkt_out), static_cast<unsigned int>(vif->flags));
  }
  return 0;
}

void ip6mr_cache_line(seq_file *seq, const mr6_table *mrt, const mfc6_cache *c, bool unresolved) {
  // The parent is printed as a signed short, so the value of an entry without one must fit that
  // width.
  seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mfc_mcastgrp, &c->mfc_origin, static_cast<short>(c->mfc_parent));
  mr_seq_counters(seq, mrt, &c->mfc_un, unresolved);
}

int ipmr_mfc_seq_show(seq_file *seq, void *) {
  seq_puts(seq, "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
  mr6_table *mrt = init_net.ipv6.mrt6;
  if (!mrt)
    return 0;
  const mfc6_cache *c;
  for (const auto &line : mrt->own.mfc6_cache_array)
    list_for_each_entry(c, &line, list) ip6mr_cache_line(seq, mrt, c, false);
  // Covers only the unresolved queue, which the timer changes; the resolved lines above are walked
  // without it.
  bh_guard bh;
  list_for_each_entry(c, &mrt->mfc_unres_queue, list) ip6mr_cache_line(seq, mrt, c, true);
  return 0;
}

int ip6mr_vif_open(inode *ino, file *f) { return single_open_net(ino, f, ip6mr_vif_seq_show); }
int ip6mr_cache_open(inode *ino, file *f) { return single_open_net(ino, f, ipmr_mfc_seq_show); }

}  // namespace

// Opened through single_open_net, so the release must be single_release_net to drop what the open
// took.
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

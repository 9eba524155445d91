// Source validation of received packets, inline for the forwarding path;
// fib_validate_source is the out-of-line copy for every other caller.
#pragma once

#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include <net/ip_fib.h>

#include "fib_trie.h"

namespace zavik {

// What the fast form of the validation answers when the rules or the
// default table would have to be asked (a call): the caller validates the
// whole way instead.
inline constexpr int FIB_VALIDATE_AGAIN = 2;

// main: fib_main_unruled of the caller's read-side section. Fast: the
// lookups only in main, else FIB_VALIDATE_AGAIN, so that no call is made.
template <bool Fast = false>
__always_inline int fib_validate_source_inline(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                               in_device *idev, u32 *itag, fib_table *main) {
  net *n = dev_net(dev);
  // The reverse-path mode is read where it decides: most packets pass
  // without it.
  auto rp_filter = [idev] { return in_dev_conf_all_max(idev, IPV4_DEVCONF_RP_FILTER); };
  if (in_dev_conf_all_or(idev, IPV4_DEVCONF_ACCEPT_LOCAL) && !rp_filter() && !net_fib(n)->fib_num_tclassid_users &&
      !(oif == dev->ifindex && in_dev_conf_all_or(idev, IPV4_DEVCONF_SEND_REDIRECTS))) {
    *itag = 0;
    return 0;
  }
  fib_lookup_result res = {};  // the lookup fills what is read
  // The reversed flow, for the rules and the default table.
  auto reversed = [&](int flow_oif) {
    return [=](flowi4 *fl4) {
      u32 mark = skb && skb->mark && in_dev_conf_all_or(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
      flowi4_set(fl4, flow_oif, oif ? oif : 1, mark, tos, RT_SCOPE_UNIVERSE, dst, src);
    };
  };
  *itag = 0;
  if (Fast) {
    if (!main)
      return FIB_VALIDATE_AGAIN;
    res.tclassid = 0;
    int err = fib_trie_lookup(main, src, tos, RT_SCOPE_UNIVERSE, 0, 0, &res, FIB_FLAG_NO_REF);
    if (err == -EAGAIN)
      return FIB_VALIDATE_AGAIN;
    if (err)
      goto last_resort;
  } else if (fib_lookup_flow_in(n, main, src, tos, RT_SCOPE_UNIVERSE, 0, &res, 0, reversed(0))) {
    goto last_resort;
  }
  if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !in_dev_conf_all_or(idev, IPV4_DEVCONF_ACCEPT_LOCAL)))
    return -EINVAL;
  // The class tag: the next hop's class in the upper half (the rule's when
  // the next hop has none), the rule's upper half in the lower. Without a
  // class anywhere in the namespace the tag stays 0.
  if (net_fib(n)->fib_num_tclassid_users) {
    u32 tag = FIB_RES_NH(res).nh_tclassid << 16;
    *itag = (tag ? tag : res.tclassid << 16) | res.tclassid >> 16;
  }
  // A route of one next hop (the lookup chose index 0) is told apart
  // first.
  if (const fib_nh *nh = res.fi->fib_nh_; res.fi->fib_nhs == 1) {
    if (nh->nh_dev == dev)
      return nh->nh_scope >= RT_SCOPE_HOST;
  } else {
    for (int i = 0; i < res.fi->fib_nhs; i++)
      if (nh[i].nh_dev == dev)
        return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
  }
  if (!idev->ifa_list)
    goto last_resort;
  if (rp_filter() == 1)
    return -EXDEV;
  if (Fast) {
    res.tclassid = 0;
    int err = fib_trie_lookup(main, src, tos, RT_SCOPE_UNIVERSE, dev->ifindex, 0, &res,
                              FIB_FLAG_ANY_LINK | FIB_FLAG_NO_REF);
    if (err == -EAGAIN)
      return FIB_VALIDATE_AGAIN;
    if (!err)
      return res.type == RTN_UNICAST && FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
  } else if (!fib_lookup_flow_in(n, main, src, tos, RT_SCOPE_UNIVERSE, dev->ifindex, &res, FIB_FLAG_ANY_LINK,
                                 reversed(dev->ifindex))) {
    return res.type == RTN_UNICAST && FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
  }
  return 0;
last_resort:
  if (rp_filter())
    return -EXDEV;
  *itag = 0;
  return 0;
}

}  // namespace zavik

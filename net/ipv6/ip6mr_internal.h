// What the IPv6 multicast router and its messages and listings share.
#pragma once

#include <net/mroute6.h>

namespace zavik {

struct file_operations;
struct netlink_callback;

// Announces the entry on route netlink (atomic; failures go to listeners).
void mr6_netlink_event(mr6_table *mrt, mfc6_cache *c, int cmd);
// The route netlink copy of an 80-byte upcall buffer.
void mrt6msg_netlink_event(mr6_table *mrt, skbuff *pkt);
int ip6mr_rtm_dumproute(skbuff *skb, netlink_callback *cb);
extern const file_operations ip6mr_vif_fops;
extern const file_operations ip6mr_cache_fops;

}  // namespace zavik

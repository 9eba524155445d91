// What the IPv6 multicast router and its messages and listings share.
#pragma once

#include <net/mroute6.h>

namespace zavik {

struct file_operations;
struct netlink_callback;
struct rtmsg;

namespace ip6mr {

inline constexpr u16 MFC6_PARENT_NONE = 0xffff;
inline constexpr int MFC6_UNRES_MAX = 10, MFC6_UNRES_QLEN = 4;
inline constexpr unsigned long MFC6_UNRES_LIFE = 1000, MFC6_ASSERT_THRESH = 300;

inline bool mif_exists(const mr6_table *mrt, int mifi) { return mrt->vif6_table[mifi].dev != nullptr; }

}  // namespace ip6mr

// The entry part of a route message behind rtm: 1, -EMSGSIZE, or -ENOENT
// for an unresolved entry (whose rtm is then marked unresolved).
int __ip6mr_fill_mroute(mr6_table *mrt, skbuff *skb, mfc6_cache *c, rtmsg *rtm);
// One whole entry message: 0, or -EMSGSIZE with nothing appended.
int ip6mr_fill_mroute(mr6_table *mrt, skbuff *skb, u32 portid, u32 seq, mfc6_cache *c, int cmd, int flags);
// Announces the entry on route netlink (atomic; failures go to listeners).
void mr6_netlink_event(mr6_table *mrt, mfc6_cache *c, int cmd);
// The route netlink copy of an 80-byte upcall buffer.
void mrt6msg_netlink_event(mr6_table *mrt, skbuff *pkt);
int ip6mr_rtm_dumproute(skbuff *skb, netlink_callback *cb);
extern const file_operations ip6mr_vif_fops;
extern const file_operations ip6mr_cache_fops;

}  // namespace zavik

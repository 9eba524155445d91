// What the route-netlink core and its link messages share.
#pragma once

#include <net/dst.h>
#include <net/rtnetlink.h>
#include <zavik/netdevice.h>

namespace zavik {

extern list_head link_ops;
extern list_head rtnl_af_ops_list;
const rtnl_af_ops *rtnl_af_lookup(int family);

// The minimum dump buffer of a link dump request.
u16 rtnl_calcit(skbuff *skb, nlmsghdr *nlh);
int rtnl_getlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int rtnl_setlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int rtnl_newlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int rtnl_dellink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
int rtnl_dump_ifinfo(skbuff *skb, netlink_callback *cb);
// Announces dev to RTNLGRP_LINK with an event attribute.
void rtmsg_ifinfo_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags);

// The congestion-control algorithm's name for a metric key; false when no
// algorithm has that key.
bool tcp_ca_get_name_by_key(u32 key, char *buffer);

}  // namespace zavik

// The bridge's route-netlink face: the link type "bridge" with its bridge
// and port attributes, port link messages, the generic bridge link requests
// of family 7 (set, delete, dump) with the VLAN lists inside IFLA_AF_SPEC,
// the size estimate of that part, and the extended statistics.
#include "br_private.h"

#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>

namespace zavik {

namespace {

// ---- Bridge attributes ------------------------------------------------------------------------------------------------

constexpr nla_policy br_policy[IFLA_BR_MAX + 1] = {
    {},
    {NLA_U32, 0, nullptr},   // FORWARD_DELAY
    {NLA_U32, 0, nullptr},   // HELLO_TIME
    {NLA_U32, 0, nullptr},   // MAX_AGE
    {NLA_U32, 0, nullptr},   // AGEING_TIME
    {NLA_U32, 0, nullptr},   // STP_STATE
    {NLA_U16, 0, nullptr},   // PRIORITY
    {NLA_U8, 0, nullptr},    // VLAN_FILTERING
    {NLA_U16, 0, nullptr},   // VLAN_PROTOCOL
    {NLA_U16, 0, nullptr},   // GROUP_FWD_MASK
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_BINARY, ETH_ALEN, nullptr},  // GROUP_ADDR: at most 6; the exact length is checked on change
    {NLA_FLAG, 0, nullptr},           // FDB_FLUSH
    {NLA_U8, 0, nullptr},             // MCAST_ROUTER
    {NLA_U8, 0, nullptr},             // MCAST_SNOOPING
    {NLA_U8, 0, nullptr},             // MCAST_QUERY_USE_IFADDR
    {NLA_U8, 0, nullptr},             // MCAST_QUERIER
    {NLA_U32, 0, nullptr},            // MCAST_HASH_ELASTICITY
    {NLA_U32, 0, nullptr},            // MCAST_HASH_MAX
    {NLA_U32, 0, nullptr},            // MCAST_LAST_MEMBER_CNT
    {NLA_U32, 0, nullptr},            // MCAST_STARTUP_QUERY_CNT
    {NLA_U64, 0, nullptr},            // 30-35: multicast intervals
    {NLA_U64, 0, nullptr},
    {NLA_U64, 0, nullptr},
    {NLA_U64, 0, nullptr},
    {NLA_U64, 0, nullptr},
    {NLA_U64, 0, nullptr},
    {NLA_U8, 0, nullptr},   // 36-38: packet-filter call switches
    {NLA_U8, 0, nullptr},
    {NLA_U8, 0, nullptr},
    {NLA_U16, 0, nullptr},  // VLAN_DEFAULT_PVID
    {NLA_UNSPEC, 0, nullptr},
    {NLA_U8, 0, nullptr},   // VLAN_STATS_ENABLED
    {NLA_U8, 0, nullptr},   // MCAST_STATS_ENABLED
    {NLA_U8, 0, nullptr},   // MCAST_IGMP_VERSION
    {NLA_U8, 0, nullptr},   // MCAST_MLD_VERSION
};
// Rows are matched to attributes by position, so this catches a missing or extra row but not two
// rows that changed places. A new attribute needs its row at exactly its own number. The
// NLA_UNSPEC rows mostly hold places for attributes that br_fill_info reports and br_changelink
// never reads.
static_assert(sizeof(br_policy) / sizeof(br_policy[0]) == IFLA_BR_MAX + 1);

// Indexed by attribute number like br_policy. It serves both ways to a port: the slave part of a
// link message, and the nested IFLA_PROTINFO that br_setlink_common parses itself.
constexpr nla_policy br_port_policy[IFLA_BRPORT_MAX + 1] = {
    {},
    {NLA_U8, 0, nullptr},    // STATE
    {NLA_U16, 0, nullptr},   // PRIORITY
    {NLA_U32, 0, nullptr},   // COST
    {NLA_U8, 0, nullptr},    // MODE
    {NLA_U8, 0, nullptr},    // GUARD
    {NLA_U8, 0, nullptr},    // PROTECT
    {NLA_U8, 0, nullptr},    // FAST_LEAVE
    {NLA_U8, 0, nullptr},    // LEARNING
    {NLA_U8, 0, nullptr},    // UNICAST_FLOOD
    {NLA_U8, 0, nullptr},    // PROXYARP
    {NLA_UNSPEC, 0, nullptr},
    {NLA_U8, 0, nullptr},    // PROXYARP_WIFI
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_UNSPEC, 0, nullptr},
    {NLA_FLAG, 0, nullptr},  // FLUSH
    {NLA_U8, 0, nullptr},    // MULTICAST_ROUTER
    {NLA_UNSPEC, 0, nullptr},
    {NLA_U8, 0, nullptr},    // MCAST_FLOOD
    {NLA_U8, 0, nullptr},    // MCAST_TO_UCAST
    {NLA_U8, 0, nullptr},    // VLAN_TUNNEL
    {NLA_U8, 0, nullptr},    // BCAST_FLOOD
    {NLA_UNSPEC, 0, nullptr},
    {NLA_U8, 0, nullptr},    // ISOLATED
};
// Checks the row count only, so the order of the rows must be kept by hand.
static_assert(sizeof(br_port_policy) / sizeof(br_port_policy[0]) == IFLA_BRPORT_MAX + 1);

// Copies the value out bytewise because a netlink payload is aligned to 4 bytes only; reading it
// through a u64 pointer could fault on strict machines. The length is not tested here, so the
// policy must have demanded NLA_U64 first.
u64 nla_u64(const nlattr *a) {
  u64 v;
  memcpy(&v, nla_data(a), sizeof(v));
  return v;
}

// The pad attribute type is what nla_put_64bit may insert to bring the payload to an 8-byte
// boundary. It has to belong to the same attribute space as type: IFLA_BR_PAD for the bridge,
// IFLA_BRPORT_PAD for a port.
int put_u64(skbuff *skb, int type, u64 v, int pad) { return nla_put_64bit(skb, type, sizeof(v), &v, pad); }

// Runs before anything is created or changed, so values refused here leave no trace. Checks that
// need the bridge itself, or that belong to one setter, are left to br_changelink.
int br_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *) {
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
      return -EINVAL;
    // Refuses the all-zero address and group addresses, neither of which can name a device.
    if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
      return -EADDRNOTAVAIL;
  }
  // A request without link-type data is valid: a bridge can be made with nothing but defaults.
  if (!data)
    return 0;
  if (data[IFLA_BR_VLAN_PROTOCOL]) {
    // The attribute carries the protocol in host order, so it is swapped before the comparison.
    // br_changelink swaps the same way and br_fill_info swaps back, and the three must stay in
    // step.
    __be16 proto = htons(nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]));
    if (proto != htons(ETH_P_8021Q) && proto != htons(ETH_P_8021AD))
      return -EPROTONOSUPPORT;
  }
  // VLAN_VID_MASK is 4095, so 4094 is the highest VID that passes. Zero passes as well.
  if (data[IFLA_BR_VLAN_DEFAULT_PVID] && nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]) >= VLAN_VID_MASK)
    return -EINVAL;
  return 0;
}

// Applies the attributes one by one in a fixed order, whatever their order in the message, and
// stops at the first error. There is no rollback: if the hello time is refused, a forward delay
// from the same request stays in force. An absent attribute leaves its setting alone.
// br_dev_newlink uses this too, for the first configuration of a new bridge.
int br_changelink(net_device *brdev, nlattr *[], nlattr *data[], netlink_ext_ack *) {
  net_bridge *br = netdev_bridge(brdev);
  if (!data)
    return 0;
  int err;
  if (data[IFLA_BR_FORWARD_DELAY] && (err = br_set_forward_delay(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY]))))
    return err;
  if (data[IFLA_BR_HELLO_TIME] && (err = br_set_hello_time(br, nla_get_u32(data[IFLA_BR_HELLO_TIME]))))
    return err;
  if (data[IFLA_BR_MAX_AGE] && (err = br_set_max_age(br, nla_get_u32(data[IFLA_BR_MAX_AGE]))))
    return err;
  if (data[IFLA_BR_AGEING_TIME] && (err = br_set_ageing_time(br, nla_get_u32(data[IFLA_BR_AGEING_TIME]))))
    return err;
  // This setter and the priority setter below report nothing back, so neither can end the request.
  if (data[IFLA_BR_STP_STATE])
    br_stp_set_enabled(br, nla_get_u32(data[IFLA_BR_STP_STATE]));
  if (data[IFLA_BR_PRIORITY])
    br_stp_set_bridge_priority(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
  if (data[IFLA_BR_VLAN_FILTERING] && (err = __br_vlan_filter_toggle(br, nla_get_u8(data[IFLA_BR_VLAN_FILTERING]))))
    return err;
  if (data[IFLA_BR_VLAN_PROTOCOL] &&
      (err = __br_vlan_set_proto(br, htons(nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL])))))
    return err;
  if (data[IFLA_BR_VLAN_DEFAULT_PVID] &&
      (err = __br_vlan_set_default_pvid(br, nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]))))
    return err;
  if (data[IFLA_BR_VLAN_STATS_ENABLED] && (err = br_vlan_set_stats(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_ENABLED]))))
    return err;
  if (data[IFLA_BR_GROUP_FWD_MASK]) {
    // The mask is tested whole before it is stored: one restricted bit refuses the request and the
    // old mask stays, rather than the bad bit being dropped.
    u16 fwd_mask = nla_get_u16(data[IFLA_BR_GROUP_FWD_MASK]);
    if (fwd_mask & BR_GROUPFWD_RESTRICTED)
      return -EINVAL;
    br->group_fwd_mask = fwd_mask;
  }
  if (data[IFLA_BR_GROUP_ADDR]) {
    // The policy's NLA_BINARY length is only an upper bound, so a shorter attribute gets this far.
    // Without the test, br_set_group_addr would read past its end.
    if (nla_len(data[IFLA_BR_GROUP_ADDR]) != ETH_ALEN)
      return -EINVAL;
    if ((err = br_set_group_addr(br, static_cast<const u8 *>(nla_data(data[IFLA_BR_GROUP_ADDR])))))
      return err;
  }
  // A flag attribute has no value; being present is the command.
  if (data[IFLA_BR_FDB_FLUSH])
    br_fdb_flush(br);
  if (data[IFLA_BR_MCAST_ROUTER] && (err = br_multicast_set_router(br, nla_get_u8(data[IFLA_BR_MCAST_ROUTER]))))
    return err;
  if (data[IFLA_BR_MCAST_SNOOPING] && (err = br_multicast_toggle(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]))))
    return err;
  if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR] &&
      (err = br_multicast_set_query_use_ifaddr(br, nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR]))))
    return err;
  if (data[IFLA_BR_MCAST_QUERIER] && (err = br_multicast_set_querier(br, nla_get_u8(data[IFLA_BR_MCAST_QUERIER]))))
    return err;
  if (data[IFLA_BR_MCAST_HASH_ELASTICITY] &&
      (err = br_multicast_set_hash_elasticity(br, nla_get_u32(data[IFLA_BR_MCAST_HASH_ELASTICITY]))))
    return err;
  if (data[IFLA_BR_MCAST_HASH_MAX] && (err = br_multicast_set_hash_max(br, nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]))))
    return err;
  if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT] &&
      (err = br_multicast_set_last_member_count(br, nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]))))
    return err;
  if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT] &&
      (err = br_multicast_set_startup_query_count(br, nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]))))
    return err;
  // Relies on the six interval attributes having consecutive numbers, 30 to 35. mcast_interval
  // picks the field for each, so a number inside this span without a case there would be refused
  // with -EINVAL.
  for (int i = IFLA_BR_MCAST_LAST_MEMBER_INTVL; i <= IFLA_BR_MCAST_STARTUP_QUERY_INTVL; i++) {
    if (data[i] && (err = br_multicast_set_interval(br, i, nla_u64(data[i]))))
      return err;
  }
  if (data[IFLA_BR_MCAST_STATS_ENABLED] &&
      (err = br_multicast_set_stats_enabled(br, nla_get_u8(data[IFLA_BR_MCAST_STATS_ENABLED]))))
    return err;
  if (data[IFLA_BR_MCAST_IGMP_VERSION] &&
      (err = br_multicast_set_igmp_version(br, nla_get_u8(data[IFLA_BR_MCAST_IGMP_VERSION]))))
    return err;
  if (data[IFLA_BR_MCAST_MLD_VERSION] &&
      (err = br_multicast_set_mld_version(br, nla_get_u8(data[IFLA_BR_MCAST_MLD_VERSION]))))
    return err;
  return 0;
}

// Registers the device first and configures it afterwards, so the setters work on a live bridge.
// The two failures differ: if registration fails there is nothing to undo here, but after it any
// error has to take the device down again.
int br_dev_newlink(net *, net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) {
  int err = register_netdevice(dev);
  if (err)
    return err;
  net_bridge *br = netdev_bridge(dev);
  // br_validate has already checked the length and kind of this address. It has to be handled here
  // because br_changelink ignores the general link attributes and reads just the bridge's own.
  if (tb[IFLA_ADDRESS]) {
    bh_guard lock;
    br_stp_change_bridge_id(br, static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS])));
  }
  err = br_changelink(dev, tb, data, extack);
  if (err) {
    // The bridge is registered: it goes the way of every deleted bridge.
    LIST_HEAD(list);
    // br_dev_delete queues the device on the local list and unregister_netdevice_many finishes the
    // removal. The error from br_changelink is still what the caller gets.
    br_dev_delete(dev, &list);
    unregister_netdevice_many(&list);
  }
  return err;
}

// Must be at least what br_fill_info writes, since the message buffer is sized from it; an
// attribute added there needs its room here. Small values cost more than their bytes: a u8 takes a
// 4-byte header plus 1, rounded up to 8. The multicast part is counted by br_multicast_fill_size,
// the partner of br_multicast_fill_info.
size_t br_get_size(const net_device *) {
  return nla_total_size(4) * 6 +                 // 1-5, 13
         nla_total_size(2) * 4 +                 // 6, 8, 9, 12
         nla_total_size(1) * 4 +                 // 7, 14, 15, 41
         nla_total_size(sizeof(bridge_id)) * 2 + // 10, 11
         nla_total_size_64bit(8) * 4 +           // 16-19
         nla_total_size(ETH_ALEN) +              // 20
         nla_total_size(2) +                     // 39
         br_multicast_fill_size();
}

// Writes the bridge's settings and its present spanning-tree state. The chain of || stops at the
// first attribute that does not fit and gives -EMSGSIZE; what was already written is left in the
// buffer for the caller to drop.
int br_fill_info(skbuff *skb, const net_device *brdev) {
  net_bridge *br = netdev_bridge(brdev);
  // The timers are sampled once, before any writing, so the four values belong to nearly the same
  // moment.
  u64 hello = br_timer_value(&br->hello_timer), tcn = br_timer_value(&br->tcn_timer),
      tc = br_timer_value(&br->topology_change_timer), gc = br_timer_value(&br->gc_work.timer);
  // The priority is kept as two bytes, high byte first, and is joined by shifting so that the
  // result does not depend on the machine's byte order: 0x80 and 0x00 give 0x8000, or 32768.
  u16 priority = static_cast<u16>((br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1]);
  if (put_u64(skb, IFLA_BR_HELLO_TIMER, hello, IFLA_BR_PAD) || put_u64(skb, IFLA_BR_TCN_TIMER, tcn, IFLA_BR_PAD) ||
      put_u64(skb, IFLA_BR_TOPOLOGY_CHANGE_TIMER, tc, IFLA_BR_PAD) || put_u64(skb, IFLA_BR_GC_TIMER, gc, IFLA_BR_PAD) ||
      nla_put_u32(skb, IFLA_BR_FORWARD_DELAY, static_cast<u32>(br->forward_delay)) ||
      nla_put_u32(skb, IFLA_BR_HELLO_TIME, static_cast<u32>(br->hello_time)) ||
      nla_put_u32(skb, IFLA_BR_MAX_AGE, static_cast<u32>(br->max_age)) ||
      nla_put_u32(skb, IFLA_BR_AGEING_TIME, static_cast<u32>(br->ageing_time)) ||
      nla_put_u32(skb, IFLA_BR_STP_STATE, br->stp_enabled) || nla_put_u16(skb, IFLA_BR_PRIORITY, priority) ||
      nla_put_u8(skb, IFLA_BR_VLAN_FILTERING, br->vlan_enabled) ||
      nla_put_u16(skb, IFLA_BR_GROUP_FWD_MASK, br->group_fwd_mask) ||
      nla_put(skb, IFLA_BR_BRIDGE_ID, sizeof(bridge_id), &br->bridge_id_) ||
      nla_put(skb, IFLA_BR_ROOT_ID, sizeof(bridge_id), &br->designated_root) ||
      nla_put_u16(skb, IFLA_BR_ROOT_PORT, br->root_port) ||
      nla_put_u32(skb, IFLA_BR_ROOT_PATH_COST, br->root_path_cost) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE, br->topology_change) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
      nla_put(skb, IFLA_BR_GROUP_ADDR, ETH_ALEN, br->group_addr) ||
      nla_put_u16(skb, IFLA_BR_VLAN_PROTOCOL, ntohs(br->vlan_proto)) ||
      nla_put_u16(skb, IFLA_BR_VLAN_DEFAULT_PVID, br->default_pvid) ||
      nla_put_u8(skb, IFLA_BR_VLAN_STATS_ENABLED, br->vlan_stats_enabled))
    return -EMSGSIZE;
  return br_multicast_fill_info(skb, br);
}

// ---- Port attributes -------------------------------------------------------------------------------------------------

size_t br_port_info_size() {
  // Counts for the attributes in br_port_fill_attrs, which must never write more. That method puts
  // 17 one-byte values, so the 20 here leave a little room; the other counts are exact.
  // br_nlmsg_size uses this for the IFLA_PROTINFO part of port messages.
  return nla_total_size(1) * 20 +  // state, flags, ack, pending, router
         nla_total_size(2) * 5 +   // priority, designated port and cost, id, number
         nla_total_size(4) +       // cost
         nla_total_size(sizeof(bridge_id)) * 2 + nla_total_size_64bit(8) * 3;
}

// Shared by two kinds of message: the slave data of an ordinary link message and the IFLA_PROTINFO
// nest of a bridge-family one. It opens no nest of its own; the caller does that and also cleans
// up after -EMSGSIZE.
int br_port_fill_attrs(skbuff *skb, const net_bridge_port *p) {
  u8 mode = !!(p->flags & BR_HAIRPIN_MODE);
  // Turns one bit of the flag word into an attribute of 0 or 1. The bit is never sent as it
  // stands, because a mask above 0xff would be cut to zero in a u8.
  auto flag = [&](int type, u32 f) { return nla_put_u8(skb, type, (p->flags & f) ? 1 : 0); };
  if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
      nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost) || nla_put_u8(skb, IFLA_BRPORT_MODE, mode) ||
      flag(IFLA_BRPORT_GUARD, BR_BPDU_GUARD) || flag(IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK) ||
      flag(IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE) ||
      flag(IFLA_BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST) || flag(IFLA_BRPORT_LEARNING, BR_LEARNING) ||
      flag(IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD) || flag(IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD) ||
      flag(IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD) || flag(IFLA_BRPORT_PROXYARP, BR_PROXYARP) ||
      flag(IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI) ||
      nla_put(skb, IFLA_BRPORT_ROOT_ID, sizeof(bridge_id), &p->designated_root) ||
      nla_put(skb, IFLA_BRPORT_BRIDGE_ID, sizeof(bridge_id), &p->designated_bridge) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_PORT, p->designated_port) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_COST, static_cast<u16>(p->designated_cost)) ||
      nla_put_u16(skb, IFLA_BRPORT_ID, p->port_id_) || nla_put_u16(skb, IFLA_BRPORT_NO, p->port_no) ||
      nla_put_u8(skb, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, p->topology_change_ack) ||
      nla_put_u8(skb, IFLA_BRPORT_CONFIG_PENDING, p->config_pending) ||
      flag(IFLA_BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL) || flag(IFLA_BRPORT_ISOLATED, BR_ISOLATED) ||
      put_u64(skb, IFLA_BRPORT_MESSAGE_AGE_TIMER, br_timer_value(&p->message_age_timer), IFLA_BRPORT_PAD) ||
      put_u64(skb, IFLA_BRPORT_FORWARD_DELAY_TIMER, br_timer_value(&p->forward_delay_timer), IFLA_BRPORT_PAD) ||
      put_u64(skb, IFLA_BRPORT_HOLD_TIMER, br_timer_value(&p->hold_timer), IFLA_BRPORT_PAD) ||
      nla_put_u8(skb, IFLA_BRPORT_MULTICAST_ROUTER, p->multicast_router))
    return -EMSGSIZE;
  return 0;
}

// One flag attribute: the new word is offered to the switch first and kept
// only when it accepts.
int br_set_port_flag(net_bridge_port *p, nlattr *tb[], int attrtype, u32 mask) {
  if (!tb[attrtype])
    return 0;
  // Any nonzero value sets the bit and zero clears it, with the other bits untouched: flags 0101
  // with mask 0010 become 0111 for a value of 1 and stay 0101 for 0.
  u32 flags = nla_get_u8(tb[attrtype]) ? p->flags | mask : p->flags & ~mask;
  int err = br_switchdev_set_port_flag(p, flags, mask);
  if (err)
    return err;
  // Stored after the switch has agreed, so on refusal the port keeps its old word and hardware and
  // software do not drift apart.
  p->flags = flags;
  return 0;
}

// The way in for port settings sent through the ordinary link interface. The attributes were
// parsed with br_port_policy by way of br_link_ops, so they can go straight to br_setport.
int br_port_slave_changelink(net_device *brdev, net_device *dev, nlattr *[], nlattr *data[], netlink_ext_ack *) {
  if (!data)
    return 0;
  net_bridge_port *p = br_port_get_rtnl(dev);
  // The device must be a port, and a port of the very bridge named in the request; a port of
  // another bridge is refused and not changed.
  if (!p || p->br != netdev_bridge(brdev))
    return -EINVAL;
  bh_guard lock;  // the bridge lock
  return br_setport(p, data);
}

size_t br_port_get_slave_size(const net_device *, const net_device *) { return br_port_info_size(); }

// A device that is no longer a port writes nothing and counts as success, so it does not spoil the
// whole message.
int br_port_fill_slave_info(skbuff *skb, const net_device *, const net_device *dev) {
  net_bridge_port *p = br_port_get_rtnl(dev);
  return p ? br_port_fill_attrs(skb, p) : 0;
}

// ---- Extended statistics --------------------------------------------------------------------------------------------

constexpr int BRIDGE_XSTATS_VLAN = 1, BRIDGE_XSTATS_MCAST = 2, BRIDGE_XSTATS_PAD = 3;
// The type of the nest that br_fill_linkxstats opens; the BRIDGE_XSTATS numbers above are types
// inside that nest.
constexpr int LINK_XSTATS_TYPE_BRIDGE = 1;
// The size of the counter attribute as sent, fixed apart from the size of br_mcast_stats.
// br_fill_linkxstats asserts that the structure fits and zeroes the rest.
constexpr int BR_MCAST_STATS_SIZE = 240;

// Sent to user space byte for byte, so its layout is an interface: four u64 make 32 bytes, two u16
// and the explicit pad2 bring it to 40. Without pad2 the compiler would add 4 unnamed bytes that
// an initializer need not clear.
struct bridge_vlan_xstats {
  u64 rx_bytes, rx_packets, tx_bytes, tx_packets;
  u16 vid;
  u16 flags;
  u32 pad2;
};
static_assert(sizeof(bridge_vlan_xstats) == 40, "the VLAN statistics record");

// Finds the VLAN group and the bridge for either view of a device: as a bridge itself, or as a
// port of one. With no port it returns null and leaves *brp unset, so both callers test for the
// port first. A null group with a port present is an ordinary result and means there are no VLANs
// to report.
net_bridge_vlan_group *xstats_group(const net_device *dev, int attr, net_bridge **brp) {
  if (attr == IFLA_STATS_LINK_XSTATS) {
    *brp = netdev_bridge(dev);
    return br_vlan_group(*brp);
  }
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (!p)
    return nullptr;
  *brp = p->br;
  return nbp_vlan_group(p);
}

// The room br_fill_linkxstats can need: one record per VLAN, the multicast counters and the header
// of the nest. A VLAN record takes 40 bytes plus a 4-byte header, so 10 VLANs take 440. A slave
// request for a device that is not a port needs no room and gets none.
size_t br_get_linkxstats_size(const net_device *dev, int attr) {
  if (attr != IFLA_STATS_LINK_XSTATS && attr != IFLA_STATS_LINK_XSTATS_SLAVE)
    return 0;
  if (attr == IFLA_STATS_LINK_XSTATS_SLAVE && !br_port_get_rtnl(dev))
    return 0;
  net_bridge *br;
  net_bridge_vlan_group *vg = xstats_group(dev, attr, &br);
  size_t n = vg ? vg->num_vlans : 0;
  return n * nla_total_size(sizeof(bridge_vlan_xstats)) + nla_total_size_64bit(BR_MCAST_STATS_SIZE) +
         nla_total_size(0);
}

// Can be called again to continue a dump that did not fit. *prividx is the position to resume
// from, with 0 for a fresh start, and it goes back to 0 once everything has been written.
// -EMSGSIZE here means the buffer is full, and the records written so far remain valid.
int br_fill_linkxstats(skbuff *skb, const net_device *dev, int *prividx, int attr) {
  if (attr != IFLA_STATS_LINK_XSTATS && attr != IFLA_STATS_LINK_XSTATS_SLAVE)
    return -EINVAL;
  if (attr == IFLA_STATS_LINK_XSTATS_SLAVE && !br_port_get_rtnl(dev))
    return 0;
  net_bridge *br;
  net_bridge_vlan_group *vg = xstats_group(dev, attr, &br);
  nlattr *nest = nla_nest_start(skb, LINK_XSTATS_TYPE_BRIDGE);
  if (!nest)
    return -EMSGSIZE;
  int vl_idx = 0;
  if (vg) {
    u16 pvid = br_get_pvid(vg);
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      // Positions count from 1. With *prividx at 3 the first two VLANs are skipped and the third,
      // which did not fit last time, is written first now. With 0 nothing is skipped.
      if (++vl_idx < *prividx)
        continue;
      br_vlan_stats stats;
      br_vlan_get_stats(v, &stats);
      // Zeroed whole, so pad2 carries no stack bytes to user space.
      bridge_vlan_xstats vxi{};
      vxi.rx_bytes = stats.rx_bytes;
      vxi.rx_packets = stats.rx_packets;
      vxi.tx_bytes = stats.tx_bytes;
      vxi.tx_packets = stats.tx_packets;
      vxi.vid = v->vid;
      vxi.flags = v->flags;
      // The PVID is a property of the group, not of the VLAN entry, so its flag is added while the
      // record is built. br_fill_vlan_info does the same.
      if (v->vid == pvid)
        vxi.flags |= BRIDGE_VLAN_INFO_PVID;
      if (nla_put(skb, BRIDGE_XSTATS_VLAN, sizeof(vxi), &vxi))
        goto nla_put_failure;
    }
  }
  {
    // The surrounding block ends the scope of mc before the failure label. Without it the jump
    // from the VLAN loop would cross an initialized variable, which C++ does not allow.
    nlattr *mc = nla_reserve_64bit(skb, BRIDGE_XSTATS_MCAST, BR_MCAST_STATS_SIZE, BRIDGE_XSTATS_PAD);
    if (!mc)
      goto nla_put_failure;
    // The structure may be shorter than the attribute, and reserved buffer space is not cleared;
    // without this the tail would send old memory to user space.
    memset(nla_data(mc), 0, BR_MCAST_STATS_SIZE);
    static_assert(sizeof(br_mcast_stats) <= BR_MCAST_STATS_SIZE, "the counters fit their attribute");
    // A null port asks for the counters of the bridge as a whole. The structure is filled in place
    // inside the message.
    br_multicast_get_stats(br, attr == IFLA_STATS_LINK_XSTATS_SLAVE ? br_port_get_rtnl(dev) : nullptr,
                           static_cast<br_mcast_stats *>(nla_data(mc)));
  }
  nla_nest_end(skb, nest);
  *prividx = 0;
  return 0;
nla_put_failure:
  // Closes the nest instead of cancelling it: the records before the one that failed are kept and
  // sent, and the next call goes on from vl_idx.
  nla_nest_end(skb, nest);
  *prividx = vl_idx;
  return -EMSGSIZE;
}

// ---- Link messages of ports ------------------------------------------------------------------------------------------

size_t br_nlmsg_size(net_device *dev, u32 filter_mask) {
  // An upper bound for br_fill_ifinfo: the name and address are counted at their greatest length
  // and IFLA_LINK is counted although it is often left out. br_ifinfo_notify allocates exactly
  // this much and warns when it falls short, so a new attribute there has to be added here too.
  return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
         nla_total_size(4) /* MASTER */ + nla_total_size(4) /* MTU */ + nla_total_size(4) /* LINK */ +
         nla_total_size(1) /* OPERSTATE */ + nla_total_size(br_port_info_size()) /* PROTINFO */ +
         nla_total_size(br_get_link_af_size_filtered(dev, filter_mask)) /* AF_SPEC */;
}

// ---- Generic bridge link requests ------------------------------------------------------------------------------------

int br_afspec_vlan_one(net_bridge *br, net_bridge_port *p, int cmd, const bridge_vlan_info *vinfo) {
  int err = 0;
  switch (cmd) {
  case RTM_SETLINK:
    if (p) {
      err = nbp_vlan_add(p, vinfo->vid, vinfo->flags);
    } else {
      // BRENTRY marks the VLAN as one the bridge device itself belongs to, as opposed to an entry
      // that exists just for its ports.
      err = br_vlan_add(br, vinfo->vid, static_cast<u16>(vinfo->flags | BRIDGE_VLAN_INFO_BRENTRY));
    }
    break;
  case RTM_DELLINK:
    // The results of deletion are dropped on purpose, as the casts show, so deleting a range goes
    // on over VIDs that are not configured. With the MASTER flag the VLAN is taken from the bridge
    // as well as from the port.
    if (p) {
      (void)nbp_vlan_delete(p, vinfo->vid);
      if (vinfo->flags & BRIDGE_VLAN_INFO_MASTER)
        (void)br_vlan_delete(p->br, vinfo->vid);
    } else {
      (void)br_vlan_delete(br, vinfo->vid);
    }
    break;
  }
  return err;
}

// The common body of br_setlink and br_dellink. Port settings travel in IFLA_PROTINFO and VLANs in
// IFLA_AF_SPEC, and either may be missing. A device that is a port is handled as a port; otherwise
// it must be a bridge, which takes just the VLAN part. Listeners are told once, after all parts
// have succeeded.
int br_setlink_common(net_device *dev, nlmsghdr *nlh, int cmd) {
  ifinfomsg *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  (void)ifm;
  nlattr *attrs = nlmsg_attrdata(nlh, sizeof(ifinfomsg));
  int len = nlmsg_attrlen(nlh, sizeof(ifinfomsg));
  nlattr *protinfo = nla_find(attrs, len, IFLA_PROTINFO);
  nlattr *afspec = nla_find(attrs, len, IFLA_AF_SPEC);
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (cmd == RTM_DELLINK) {
    // Deletion concerns VLANs alone, so a delete request without a VLAN part is accepted and does
    // nothing.
    if (!afspec)
      return 0;
    if (!p && !netif_is_bridge_master(dev))
      return -EINVAL;
    net_bridge *br = p ? p->br : netdev_bridge(dev);
    int err = br_afspec(br, p, afspec, RTM_DELLINK);
    if (!err && p)
      br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    return err;
  }
  if (!protinfo && !afspec)
    return 0;
  // For the bridge itself IFLA_PROTINFO is not looked at, and a request that has nothing else is
  // an error.
  if (!p) {
    if (!netif_is_bridge_master(dev) || !afspec)
      return -EINVAL;
    return br_afspec(netdev_bridge(dev), nullptr, afspec, RTM_SETLINK);
  }
  int err;
  // Port settings go before the VLAN part. A request may switch on BR_VLAN_TUNNEL here and bring
  // tunnel entries in IFLA_AF_SPEC, and br_afspec refuses those while the flag is off.
  if (protinfo) {
    // Two forms are accepted. With the nested flag set, the payload is a list of port attributes;
    // without it, the payload is a single byte holding the new port state.
    if (protinfo->nla_type & NLA_F_NESTED) {
      nlattr *tb[IFLA_BRPORT_MAX + 1];
      err = nla_parse(tb, IFLA_BRPORT_MAX, static_cast<nlattr *>(nla_data(protinfo)), nla_len(protinfo),
                      br_port_policy, nullptr);
      if (err)
        return err;
      // The guard lives just to the end of this branch, so the VLAN work and the notification
      // below run without it.
      bh_guard lock;
      err = br_setport(p, tb);
    } else {
      // Nothing has checked this plain form against a policy, so an empty attribute must be caught
      // before its byte is read.
      if (nla_len(protinfo) < 1)
        return -EINVAL;
      bh_guard lock;
      err = br_set_port_state(p, nla_get_u8(protinfo));
    }
    if (err)
      return err;
  }
  if (afspec && (err = br_afspec(p->br, p, afspec, RTM_SETLINK)))
    return err;
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  return 0;
}

int br_setlink(net_device *dev, void *nlh, u16) { return br_setlink_common(dev, static_cast<nlmsghdr *>(nlh), RTM_SETLINK); }
int br_dellink(net_device *dev, void *nlh, u16) { return br_setlink_common(dev, static_cast<nlmsghdr *>(nlh), RTM_DELLINK); }

// Answers a dump for one device. The bridge's own entry would carry nothing but general link data,
// so it is left out unless the caller asked for VLANs; a port is reported regardless. Without a
// port, br_fill_ifinfo takes dev to be a bridge, so the caller must pass one or the other.
int br_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  net_bridge_port *port = br_port_get_rtnl(dev);
  if (!port && !(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)))
    return 0;
  return br_fill_ifinfo(skb, port, pid, seq, RTM_NEWLINK, static_cast<unsigned int>(nlflags), filter_mask, dev);
}

size_t br_get_link_af_size(const net_device *dev, u32 filter_mask) { return br_get_link_af_size_filtered(dev, filter_mask); }

// Only the size hook is set. The VLAN part itself is written by br_fill_ifinfo, not through these
// operations.
rtnl_af_ops br_af_ops = {
    .list = {},
    .family = PF_BRIDGE,
    .fill_link_af = nullptr,
    .get_link_af_size = br_get_link_af_size,
    .validate_link_af = nullptr,
    .set_link_af = nullptr,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

}  // namespace

// Any nonzero value counts as on, and the stored setting is a plain yes or no that
// br_multicast_fill_info reports back as 0 or 1.
int br_multicast_set_query_use_ifaddr(net_bridge *br, unsigned long val) {
  br->multicast_query_use_ifaddr = val != 0;
  return 0;
}
int br_multicast_set_hash_elasticity(net_bridge *br, unsigned long val) {
  br->hash_elasticity = static_cast<u32>(val);
  return 0;
}
int br_multicast_set_last_member_count(net_bridge *br, unsigned long val) {
  br->multicast_last_member_count = static_cast<u32>(val);
  return 0;
}
int br_multicast_set_startup_query_count(net_bridge *br, unsigned long val) {
  br->multicast_startup_query_count = static_cast<u32>(val);
  return 0;
}
int br_multicast_set_stats_enabled(net_bridge *br, unsigned long val) {
  br->multicast_stats_enabled = val != 0;
  return 0;
}

namespace {
// The one place that ties an interval attribute to its field, used for both setting and reporting,
// so the two cannot disagree. Unknown numbers give null.
unsigned long *mcast_interval(net_bridge *br, int attr) {
  switch (attr) {
  case IFLA_BR_MCAST_LAST_MEMBER_INTVL:
    return &br->multicast_last_member_interval;
  case IFLA_BR_MCAST_MEMBERSHIP_INTVL:
    return &br->multicast_membership_interval;
  case IFLA_BR_MCAST_QUERIER_INTVL:
    return &br->multicast_querier_interval;
  case IFLA_BR_MCAST_QUERY_INTVL:
    return &br->multicast_query_interval;
  case IFLA_BR_MCAST_QUERY_RESPONSE_INTVL:
    return &br->multicast_query_response_interval;
  case IFLA_BR_MCAST_STARTUP_QUERY_INTVL:
    return &br->multicast_startup_query_interval;
  }
  return nullptr;
}
}  // namespace

// Takes the number from the attribute as it stands, with no range check and no conversion. Where
// unsigned long has 32 bits the upper half of the value is lost.
int br_multicast_set_interval(net_bridge *br, int attr, u64 ticks) {
  unsigned long *field = mcast_interval(br, attr);
  if (!field)
    return -EINVAL;
  *field = static_cast<unsigned long>(ticks);  // 1/100 s are ticks here
  return 0;
}

// Keep in step with br_multicast_fill_info: it writes seven one-byte values against the eight
// counted here, four u32 and six 64-bit intervals.
size_t br_multicast_fill_size() {
  return nla_total_size(1) * 8 +           // 22-25, 42-44 and spare
         nla_total_size(4) * 4 +           // 26-29
         nla_total_size_64bit(8) * 6;      // 30-35
}

int br_multicast_fill_info(skbuff *skb, const net_bridge *br) {
  // The cast is there because mcast_interval hands out writable pointers for the setter; here the
  // fields are just read.
  auto *b = const_cast<net_bridge *>(br);
  // Snooping is stored the other way round, as multicast_disabled, so it is inverted to report
  // what IFLA_BR_MCAST_SNOOPING means to the user.
  if (nla_put_u8(skb, IFLA_BR_MCAST_ROUTER, br->multicast_router) ||
      nla_put_u8(skb, IFLA_BR_MCAST_SNOOPING, !br->multicast_disabled) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERY_USE_IFADDR, br->multicast_query_use_ifaddr) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERIER, br->multicast_querier) ||
      nla_put_u8(skb, IFLA_BR_MCAST_STATS_ENABLED, br->multicast_stats_enabled) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_ELASTICITY, br->hash_elasticity) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_MAX, br->hash_max) ||
      nla_put_u32(skb, IFLA_BR_MCAST_LAST_MEMBER_CNT, br->multicast_last_member_count) ||
      nla_put_u32(skb, IFLA_BR_MCAST_STARTUP_QUERY_CNT, br->multicast_startup_query_count) ||
      nla_put_u8(skb, IFLA_BR_MCAST_IGMP_VERSION, br->multicast_igmp_version) ||
      nla_put_u8(skb, IFLA_BR_MCAST_MLD_VERSION, br->multicast_mld_version))
    return -EMSGSIZE;
  for (int i = IFLA_BR_MCAST_LAST_MEMBER_INTVL; i <= IFLA_BR_MCAST_STARTUP_QUERY_INTVL; i++) {
    // The pointer is used without a null test, which holds because mcast_interval has a case for
    // each of the six numbers in this loop. Widening the loop without adding a case would
    // dereference null.
    if (put_u64(skb, i, *mcast_interval(b, i), IFLA_BR_PAD))
      return -EMSGSIZE;
  }
  return 0;
}

// addr must point to 6 readable bytes; br_changelink checks that. The address has to lie in the
// reserved link-local group range, and of that range the endings 1, 2 and 3 are refused.
int br_set_group_addr(net_bridge *br, const u8 *addr) {
  if (!is_link_local_ether_addr_br(addr))
    return -EINVAL;
  // The pause, slow-protocol and port-authentication groups are never the bridge's.
  if (addr[5] == 1 || addr[5] == 2 || addr[5] == 3)
    return -EINVAL;
  {
    bh_guard lock;
    memcpy(br->group_addr, addr, ETH_ALEN);
  }
  // Records that the address was set explicitly. The forwarding mask is worked out again
  // afterwards because it depends on the group address, so this must follow the copy.
  br->group_addr_set = true;
  br_recalculate_fwd_mask(br);
  return 0;
}

// Sets a spanning-tree state by hand, from either form of IFLA_PROTINFO or from the slave
// attributes. All refusals come before the first change. The state is unsigned, so testing the
// upper end is enough.
int br_set_port_state(net_bridge_port *p, u8 state) {
  if (state > BR_STATE_BLOCKING)
    return -EINVAL;
  // Users may set states only when STP is off or run in user space.
  if (p->br->stp_enabled == BR_KERNEL_STP)
    return -EBUSY;
  // A device that is down is disabled; it cannot be set to anything else.
  if (!netif_running(p->dev) || (!netif_oper_up(p->dev) && state != BR_STATE_DISABLED))
    return -ENETDOWN;
  // The selection runs after the change because it works across the whole bridge and has to see
  // the port's new state.
  br_set_state(p, state);
  br_port_state_selection(p->br);
  return 0;
}

// Applies the port attributes that are present, flags first, then cost, priority and state, then
// the one-time actions. It stops at the first error and what was applied before it stays. The
// caller holds the guard and has parsed tb against br_port_policy, since the values are read here
// without length checks.
int br_setport(net_bridge_port *p, nlattr *tb[]) {
  // Both are taken before any flag changes: the old word to find the difference at the end, the
  // tunnel bit to notice its switching off.
  u32 old_flags = p->flags;
  bool br_vlan_tunnel_old = p->flags & BR_VLAN_TUNNEL;
  static constexpr struct {
    int attr;
    u32 flag;
  } flag_attrs[] = {
      {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},       {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
      {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE}, {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
      {IFLA_BRPORT_LEARNING, BR_LEARNING},       {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},
      {IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD}, {IFLA_BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
      {IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD}, {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
      {IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI}, {IFLA_BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL},
  };
  int err;
  // Each entry goes through br_set_port_flag on its own, so the switch is asked about one bit at a
  // time and an absent attribute costs nothing.
  for (const auto &f : flag_attrs) {
    if ((err = br_set_port_flag(p, tb, f.attr, f.flag)))
      return err;
  }
  // Acts just on the change from on to off. The tunnel mappings have no use without the flag, and
  // left in place they would come back when it was set again.
  if (br_vlan_tunnel_old && !(p->flags & BR_VLAN_TUNNEL))
    nbp_vlan_tunnel_info_flush(p);
  if (tb[IFLA_BRPORT_COST] && (err = br_stp_set_path_cost(p, nla_get_u32(tb[IFLA_BRPORT_COST]))))
    return err;
  if (tb[IFLA_BRPORT_PRIORITY] && (err = br_stp_set_port_priority(p, nla_get_u16(tb[IFLA_BRPORT_PRIORITY]))))
    return err;
  if (tb[IFLA_BRPORT_STATE] && (err = br_set_port_state(p, nla_get_u8(tb[IFLA_BRPORT_STATE]))))
    return err;
  if (tb[IFLA_BRPORT_FLUSH])
    br_fdb_delete_by_port(p->br, p, 0, 0);
  if (tb[IFLA_BRPORT_MULTICAST_ROUTER] &&
      (err = br_multicast_set_port_router(p, nla_get_u8(tb[IFLA_BRPORT_MULTICAST_ROUTER]))))
    return err;
  // Isolation is handled apart from the table, but still before the difference is taken below, so
  // a change of it is announced with the others.
  if ((err = br_set_port_flag(p, tb, IFLA_BRPORT_ISOLATED, BR_ISOLATED)))
    return err;
  // The exclusive or leaves exactly the bits that differ: old 0110 and new 0011 give 0101. A bit
  // set to the value it already had does not show up.
  br_port_flags_change(p, old_flags ^ p->flags);
  return 0;
}

// Walks the VLAN part in message order. A range arrives as two entries, one marked RANGE_BEGIN and
// one RANGE_END, so state is carried from one attribute to the next. An error ends the walk and
// VIDs already handled are not undone. Attributes of other types are passed over. p is null when
// the bridge itself is configured.
int br_afspec(net_bridge *br, net_bridge_port *p, nlattr *af_spec, int cmd) {
  const bridge_vlan_info *vinfo_start = nullptr;
  // Lives outside the loop because vinfo ends with its case, while vinfo_start must still point at
  // the range's first entry when the next attribute is read.
  bridge_vlan_info start_copy{};
  // Tunnel ranges are also split over attributes; tinfo_last lets br_process_vlan_tunnel_info
  // remember the opening entry between calls.
  vtunnel_info tinfo_last{}, tinfo_curr{};
  nlattr *attr;
  int rem, err = 0;
  nla_for_each_attr(attr, static_cast<nlattr *>(nla_data(af_spec)), nla_len(af_spec), rem) {
    switch (nla_type(attr)) {
    case IFLA_BRIDGE_VLAN_TUNNEL_INFO:
      // Tunnel entries make sense on a port with tunnelling switched on, never on the bridge
      // itself.
      if (!p || !(p->flags & BR_VLAN_TUNNEL))
        return -EINVAL;
      err = br_parse_vlan_tunnel_info(attr, &tinfo_curr);
      if (err)
        return err;
      err = br_process_vlan_tunnel_info(br, p, cmd, &tinfo_curr, &tinfo_last);
      if (err)
        return err;
      break;
    case IFLA_BRIDGE_VLAN_INFO: {
      // The exact size is required, as the copy below reads a full structure.
      if (nla_len(attr) != sizeof(bridge_vlan_info))
        return -EINVAL;
      bridge_vlan_info vinfo;
      memcpy(&vinfo, nla_data(attr), sizeof(vinfo));
      // VID 0 and 4095 are reserved by 802.1Q, which leaves 1 to 4094.
      if (!vinfo.vid || vinfo.vid >= VLAN_VID_MASK)
        return -EINVAL;
      if (vinfo.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        // A second opening entry before the first range was closed is an error; ranges do not
        // nest.
        if (vinfo_start)
          return -EINVAL;
        // A range gives every VID its flags: one PVID cannot be a range.
        if (vinfo.flags & BRIDGE_VLAN_INFO_PVID)
          return -EINVAL;
        // Nothing is configured yet. The entry waits until its partner arrives, because the end of
        // the range is not known before that.
        start_copy = vinfo;
        vinfo_start = &start_copy;
        continue;
      }
      if (vinfo_start) {
        // After an opening entry the next VLAN entry must close it, with a higher VID. A range
        // from 10 to 10 is therefore refused; a single VLAN is sent as a plain entry.
        if (!(vinfo.flags & BRIDGE_VLAN_INFO_RANGE_END) || vinfo.vid <= vinfo_start->vid)
          return -EINVAL;
        // The whole range takes its flags from the opening entry; those of the closing one serve
        // just to recognise it. Opening at 10 and closing at 12 gives three calls, for 10, 11 and
        // 12, with the same flags.
        bridge_vlan_info tmp = *vinfo_start;
        for (u32 v = vinfo_start->vid; v <= vinfo.vid; v++) {
          tmp.vid = static_cast<u16>(v);
          err = br_afspec_vlan_one(br, p, cmd, &tmp);
          if (err)
            return err;
        }
        vinfo_start = nullptr;
      } else {
        err = br_afspec_vlan_one(br, p, cmd, &vinfo);
        if (err)
          return err;
      }
      break;
    }
    }
  }
  return err;
}

// Whether a VLAN of the group goes into a link message.
static bool vlan_listed(const net_bridge_vlan *v) { return br_vlan_should_use(v); }

// Writes the VLANs either one entry each or, when compressed, as runs of neighbouring VIDs with
// equal flags. With 1 as untagged PVID and 2, 3, 4 and 10 tagged, the compressed form is 1 alone,
// 2 to 4 as a pair, and 10 alone: four entries instead of five. br_get_link_af_size_filtered
// repeats the same grouping to count them, so a change to one belongs in both.
int br_fill_vlan_info(skbuff *skb, net_bridge_vlan_group *vg, u32 filter_mask) {
  if (!vg)
    return 0;
  u16 pvid = br_get_pvid(vg);
  bool compressed = filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED;
  auto put = [&](u16 vid, u16 flags) {
    bridge_vlan_info vinfo{flags, vid};
    return nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(vinfo), &vinfo);
  };
  // Writes the run [start, end] with its flags: one entry alone, else two.
  auto put_range = [&](u16 start, u16 end, u16 flags) {
    // Both ends carry the run's flags, in the form br_afspec reads, so a dumped range can be sent
    // back as a request.
    if (end != start)
      return put(start, static_cast<u16>(flags | BRIDGE_VLAN_INFO_RANGE_BEGIN)) ||
                     put(end, static_cast<u16>(flags | BRIDGE_VLAN_INFO_RANGE_END))
                 ? -EMSGSIZE
                 : 0;
    return put(start, flags) ? -EMSGSIZE : 0;
  };
  // A vid_start of 0 means that no run is open, which works because 0 is not a usable VID.
  u16 vid_start = 0, vid_end = 0, run_flags = 0;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) {
    if (!vlan_listed(v))
      continue;
    if (!compressed) {
      u16 flags = v->flags;
      if (v->vid == pvid)
        flags |= BRIDGE_VLAN_INFO_PVID;
      if (put(v->vid, flags))
        return -EMSGSIZE;
      continue;
    }
    // Only the untagged bit is kept, so VLANs that differ in internal flags can still share a run.
    // The uncompressed form above passes the stored flags on unmasked.
    u16 flags = static_cast<u16>(v->flags & BRIDGE_VLAN_INFO_UNTAGGED);
    if (v->vid == pvid)
      flags |= BRIDGE_VLAN_INFO_PVID;
    // Runs grow while the list is in ascending VID order. Since one VID alone can have the PVID
    // flag, its flags never match a neighbour's and it stands by itself, which agrees with
    // br_afspec refusing a PVID range.
    if (vid_start && v->vid == vid_end + 1 && flags == run_flags) {
      vid_end = v->vid;
      continue;
    }
    if (vid_start && put_range(vid_start, vid_end, run_flags))
      return -EMSGSIZE;
    vid_start = vid_end = v->vid;
    run_flags = flags;
  }
  // The last run is still open when the list ends; without this it would be missing from the
  // message.
  if (vid_start && put_range(vid_start, vid_end, run_flags))
    return -EMSGSIZE;
  return 0;
}

// Works out the size of the contents of IFLA_AF_SPEC for a port or a bridge, and 0 for other
// devices. It has to walk the list just as br_fill_vlan_info does, because the compressed size
// depends on how the VLANs group and not on their number.
size_t br_get_link_af_size_filtered(const net_device *dev, u32 filter_mask) {
  net_bridge_port *p = nullptr;
  net_bridge_vlan_group *vg;
  if (br_port_exists(dev)) {
    p = br_port_get_rtnl(dev);
    vg = nbp_vlan_group(p);
  } else if (netif_is_bridge_master(dev)) {
    vg = br_vlan_group(netdev_bridge(dev));
  } else {
    return 0;
  }
  if (!vg)
    return 0;
  size_t entries = 0;
  if (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) {
    u16 vid_start = 0, vid_end = 0, run_flags = 0, pvid = br_get_pvid(vg);
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      if (!vlan_listed(v))
        continue;
      u16 flags = static_cast<u16>(v->flags & BRIDGE_VLAN_INFO_UNTAGGED);
      if (v->vid == pvid)
        flags |= BRIDGE_VLAN_INFO_PVID;
      if (vid_start && v->vid == vid_end + 1 && flags == run_flags) {
        vid_end = v->vid;
        continue;
      }
      // A run of one VID takes one entry and a longer one takes two, whatever its length.
      if (vid_start)
        entries += vid_start == vid_end ? 1 : 2;
      vid_start = vid_end = v->vid;
      run_flags = flags;
    }
    if (vid_start)
      entries += vid_start == vid_end ? 1 : 2;
  } else if (filter_mask & RTEXT_FILTER_BRVLAN) {
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      if (vlan_listed(v))
        entries++;
    }
  }
  // Each entry has 4 bytes of payload and a 4-byte header, so the four entries of 1, 2 to 4 and 10
  // come to 32 bytes.
  size_t size = entries * static_cast<size_t>(nla_total_size(sizeof(bridge_vlan_info)));
  if (p && (p->flags & BR_VLAN_TUNNEL))
    size += br_get_vlan_tunnel_info_size(vg);
  return size;
}

// Builds one complete bridge-family link message for a port, or for the bridge itself when port is
// null. It either finishes the message or removes it again, so a failed call leaves the buffer as
// it was and a dump can go on with the next buffer.
int br_fill_ifinfo(skbuff *skb, const net_bridge_port *port, u32 pid, u32 seq, int event, unsigned int flags,
                   u32 filter_mask, const net_device *dev) {
  // For the bridge's own message br->dev is dev, so IFLA_MASTER then names the device itself.
  net_bridge *br = port ? port->br : netdev_bridge(dev);
  // The stored operational state can be out of date for a device that is not running, so such a
  // device is reported as down.
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *hdr = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  hdr->ifi_family = PF_BRIDGE;
  hdr->__ifi_pad = 0;
  hdr->ifi_type = dev->type;
  hdr->ifi_index = dev->ifindex;
  hdr->ifi_flags = dev_get_flags(dev);
  hdr->ifi_change = 0;
  // The address is written at its real length, and skipped when the device has none. IFLA_LINK
  // appears just for devices stacked on another one, whose link index differs from their own.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(br->dev->ifindex)) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev_get_iflink(dev)))))
    goto nla_put_failure;
  if (event == RTM_NEWLINK && port) {
    // The flagged form sets NLA_F_NESTED, the mark by which br_setlink_common tells an attribute
    // list from a single state byte.
    nlattr *nest = nla_nest_start_flagged(skb, IFLA_PROTINFO);
    if (!nest || br_port_fill_attrs(skb, port) < 0)
      goto nla_put_failure;
    nla_nest_end(skb, nest);
  }
  if (filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)) {
    net_bridge_vlan_group *vg = port ? nbp_vlan_group(port) : br_vlan_group(br);
    // A bridge or port without VLANs gets no IFLA_AF_SPEC.
    if (vg && vg->num_vlans) {
      nlattr *af = nla_nest_start(skb, IFLA_AF_SPEC);
      if (!af)
        goto nla_put_failure;
      // The tunnel entries go into the same nest and depend on the port's flag, the condition
      // under which br_get_link_af_size_filtered adds room for them.
      if (br_fill_vlan_info(skb, vg, filter_mask) ||
          (port && (port->flags & BR_VLAN_TUNNEL) && br_fill_vlan_tunnel_info(skb, vg)))
        goto nla_put_failure;
      nla_nest_end(skb, af);
    }
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  // Takes back the whole message including its header and open nests, so no half-written message
  // reaches a reader.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Tells listeners of the link group about a change to a port; without a port it does nothing. It
// allocates atomically, so it does not sleep.
void br_ifinfo_notify(int event, const net_bridge *, const net_bridge_port *port) {
  if (!port)
    return;
  net_device *dev = port->dev;
  net *n = dev_net(dev);
  // Used for both the size and the contents below. Two different filters would make the buffer too
  // small or wasteful.
  u32 filter = RTEXT_FILTER_BRVLAN_COMPRESSED;
  // The error reported when the allocation itself fails.
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(br_nlmsg_size(dev, filter), GFP_ATOMIC);
  if (skb) {
    err = br_fill_ifinfo(skb, port, 0, 0, event, 0, filter, dev);
    if (err >= 0) {
      // rtnl_notify takes over the buffer, so this path returns without freeing it; the failure
      // path below still owns it.
      rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return;
    }
    // The message size above is a fault when it does not fit.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  // Listeners get the error on their sockets, so they can know that a message was lost and read
  // the state afresh.
  rtnl_set_sk_err(n, RTNLGRP_LINK, err);
}

// Must be paired with br_netlink_af_unregister before br_af_ops goes away, since the core keeps a
// pointer to it. The result is always 0.
int br_netlink_af_register() {
  rtnl_af_register(&br_af_ops);
  return 0;
}

void br_netlink_af_unregister() { rtnl_af_unregister(&br_af_ops); }

// These three give the handlers above, which are local to their namespace, names that the bridge's
// device operations can reach.
int br_ndo_bridge_setlink(net_device *dev, void *nlh, u16 flags) { return br_setlink(dev, nlh, flags); }
int br_ndo_bridge_dellink(net_device *dev, void *nlh, u16 flags) { return br_dellink(dev, nlh, flags); }
int br_ndo_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  return br_getlink(skb, pid, seq, dev, filter_mask, nlflags);
}

// Joins the pieces for the link type "bridge". The plain entries handle the bridge device and the
// slave entries its ports, each with its own policy and highest attribute number. The private area
// is sized for net_bridge, which is where netdev_bridge finds it.
rtnl_link_ops br_link_ops = {
    .list = {},
    .kind = "bridge",
    .priv_size = sizeof(net_bridge),
    .setup = br_dev_setup,
    .maxtype = IFLA_BR_MAX,
    .policy = br_policy,
    .validate = br_validate,
    .newlink = br_dev_newlink,
    .changelink = br_changelink,
    .dellink = br_dev_delete,
    .get_size = br_get_size,
    .fill_info = br_fill_info,
    .get_xstats_size = nullptr,
    .fill_xstats = nullptr,
    .get_num_tx_queues = nullptr,
    .get_num_rx_queues = nullptr,
    .slave_maxtype = IFLA_BRPORT_MAX,
    .slave_policy = br_port_policy,
    .slave_validate = nullptr,
    .slave_changelink = br_port_slave_changelink,
    .get_slave_size = br_port_get_slave_size,
    .fill_slave_info = br_port_fill_slave_info,
    .get_link_net = nullptr,
    .get_linkxstats_size = br_get_linkxstats_size,
    .fill_linkxstats = br_fill_linkxstats,
};

}  // namespace zavik

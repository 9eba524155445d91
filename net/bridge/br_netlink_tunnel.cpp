// VLAN-to-tunnel mappings in link messages: reading the tunnel-info nests of
// a request (single mappings and ranges) and writing a port's mappings, runs
// of consecutive VIDs and keys as two nests.
#include "br_private.h"

#include <zavik/errno.h>

namespace zavik {

namespace {

constexpr nla_policy vlan_tunnel_policy[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1] = {
    {},
    {NLA_U32, 0, nullptr},  // ID
    {NLA_U16, 0, nullptr},  // VID
    {NLA_U16, 0, nullptr},  // FLAGS
};

int put_tunnel_info(skbuff *skb, u32 tunid, u16 vid, u16 flags) {
  nlattr *nest = nla_nest_start(skb, IFLA_BRIDGE_VLAN_TUNNEL_INFO);
  if (!nest)
    return -EMSGSIZE;
  if (nla_put_u32(skb, IFLA_BRIDGE_VLAN_TUNNEL_ID, tunid) || nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_VID, vid) ||
      nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, flags)) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, nest);
  return 0;
}

int put_tunnel_range(skbuff *skb, const net_bridge_vlan *start, const net_bridge_vlan *end) {
  u32 start_id = static_cast<u32>(start->tinfo.tunnel_id);
  if (start != end) {
    u32 end_id = static_cast<u32>(end->tinfo.tunnel_id);
    if (put_tunnel_info(skb, start_id, start->vid, BRIDGE_VLAN_INFO_RANGE_BEGIN) ||
        put_tunnel_info(skb, end_id, end->vid, BRIDGE_VLAN_INFO_RANGE_END))
      return -EMSGSIZE;
    return 0;
  }
  return put_tunnel_info(skb, start_id, start->vid, 0);
}

// Whether v continues the run that ends at prev: VID and key both one up.
bool continues(const net_bridge_vlan *prev, const net_bridge_vlan *v) {
  return prev && v->vid == prev->vid + 1 && v->tinfo.tunnel_id == prev->tinfo.tunnel_id + 1;
}

int map_one(net_bridge_port *p, int cmd, u16 vid, u32 tun_id) {
  if (!p)
    return -EINVAL;
  if (cmd == RTM_DELLINK)
    return nbp_vlan_tunnel_info_delete(p, vid);
  return nbp_vlan_tunnel_info_add(p, vid, tun_id);
}

}  // namespace

size_t br_get_vlan_tunnel_info_size(net_bridge_vlan_group *vg) {
  size_t nests = 0;
  const net_bridge_vlan *start = nullptr, *prev = nullptr;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) {
    if (!br_vlan_should_use(v) || !v->tinfo.tunnel_id)
      continue;
    if (continues(prev, v)) {
      prev = v;
      continue;
    }
    if (start)
      nests += start == prev ? 1 : 2;
    start = prev = v;
  }
  if (start)
    nests += start == prev ? 1 : 2;
  constexpr size_t one = nla_total_size(0) + nla_total_size(4) + nla_total_size(2) + nla_total_size(2);
  return nests * one;
}

int br_fill_vlan_tunnel_info(skbuff *skb, net_bridge_vlan_group *vg) {
  const net_bridge_vlan *start = nullptr, *prev = nullptr;
  net_bridge_vlan *v;
  list_for_each_entry(v, &vg->vlan_list, vlist) {
    if (!br_vlan_should_use(v) || !v->tinfo.tunnel_id)
      continue;
    if (continues(prev, v)) {
      prev = v;
      continue;
    }
    if (start && put_tunnel_range(skb, start, prev))
      return -EMSGSIZE;
    start = prev = v;
  }
  if (start && put_tunnel_range(skb, start, prev))
    return -EMSGSIZE;
  return 0;
}

int br_parse_vlan_tunnel_info(nlattr *attr, vtunnel_info *tinfo) {
  nlattr *tb[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1];
  *tinfo = {};
  int err = nla_parse(tb, IFLA_BRIDGE_VLAN_TUNNEL_MAX, static_cast<nlattr *>(nla_data(attr)), nla_len(attr),
                      vlan_tunnel_policy, nullptr);
  if (err < 0)
    return err;
  if (!tb[IFLA_BRIDGE_VLAN_TUNNEL_ID] || !tb[IFLA_BRIDGE_VLAN_TUNNEL_VID])
    return -EINVAL;
  u16 vid = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_VID]);
  if (vid >= VLAN_VID_MASK)
    return -ERANGE;
  tinfo->tunid = nla_get_u32(tb[IFLA_BRIDGE_VLAN_TUNNEL_ID]);
  tinfo->vid = vid;
  if (tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS])
    tinfo->flags = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS]);
  return 0;
}

int br_process_vlan_tunnel_info(net_bridge *, net_bridge_port *p, int cmd, vtunnel_info *tinfo_curr,
                                vtunnel_info *tinfo_last) {
  int err;
  if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
    if (tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN)
      return -EINVAL;
    *tinfo_last = *tinfo_curr;
    return 0;
  }
  if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_END) {
    if (!(tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN))
      return -EINVAL;
    // The VIDs and the keys of a range advance together.
    if (static_cast<s64>(tinfo_curr->vid) - tinfo_last->vid !=
        static_cast<s64>(tinfo_curr->tunid) - tinfo_last->tunid)
      return -EINVAL;
    u32 t = tinfo_last->tunid;
    for (u32 v = tinfo_last->vid; v <= tinfo_curr->vid; v++, t++) {
      err = map_one(p, cmd, static_cast<u16>(v), t);
      if (err)
        return err;
    }
    *tinfo_last = {};
    *tinfo_curr = {};
    return 0;
  }
  if (tinfo_last->flags)
    return -EINVAL;
  err = map_one(p, cmd, tinfo_curr->vid, tinfo_curr->tunid);
  if (err)
    return err;
  *tinfo_last = {};
  *tinfo_curr = {};
  return 0;
}

}  // namespace zavik

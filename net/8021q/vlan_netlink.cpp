// The route-netlink link type "vlan": checking, creating and changing VLAN
// devices and describing them in link messages.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <zavik/etherdevice.h>

#include "vlan.h"

namespace zavik {

namespace {

// Turns rtnetlink requests of kind "vlan" into VLAN device state and writes that state back into
// link messages, with vlan_link_ops handing the callbacks to rtnetlink. The policy tables and
// vlan_validate check lengths and ranges first, so vlan_newlink and vlan_changelink copy
// fixed-size records without measuring them again. vlan_newlink fills the private area, reuses
// vlan_changelink for flags and priority maps, and registers the device last. vlan_get_size
// estimates the room that vlan_fill_info uses, so the two must change together.
enum { IFLA_VLAN_ID = 1, IFLA_VLAN_FLAGS = 2, IFLA_VLAN_EGRESS_QOS = 3, IFLA_VLAN_INGRESS_QOS = 4,
       IFLA_VLAN_PROTOCOL = 5, IFLA_VLAN_MAX = 5 };
enum { IFLA_VLAN_QOS_MAPPING = 1, IFLA_VLAN_QOS_MAX = 1 };

struct ifla_vlan_flags {
  u32 flags;
  u32 mask;
};
struct ifla_vlan_qos_mapping {
  u32 from;
  u32 to;
};
static_assert(sizeof(ifla_vlan_flags) == 8 && sizeof(ifla_vlan_qos_mapping) == 8, "the two 8-byte records");

// Indexed by attribute number, so the order must follow the enum. The two nests are not checked
// inside here, which is why vlan_validate_qos_map makes its own pass with vlan_map_policy.
constexpr nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
    {},
    {NLA_U16, 0, nullptr},
    {NLA_UNSPEC, sizeof(ifla_vlan_flags), nullptr},
    {NLA_NESTED, 0, nullptr},
    {NLA_NESTED, 0, nullptr},
    {NLA_U16, 0, nullptr},
};

constexpr nla_policy vlan_map_policy[IFLA_VLAN_QOS_MAX + 1] = {
    {},
    {NLA_UNSPEC, sizeof(ifla_vlan_qos_mapping), nullptr},
};

// Calls fn with each mapping record of a priority nest.
template <typename F>
void for_each_mapping(const nlattr *nest, F fn) {
  const nlattr *attr;
  int rem;
  nla_for_each_attr(attr, static_cast<const nlattr *>(nla_data(nest)), nla_len(nest), rem) {
    if (nla_type(attr) != IFLA_VLAN_QOS_MAPPING)
      continue;
    ifla_vlan_qos_mapping m;
    // Copies 8 bytes whatever the attribute's length, so the nest must have passed
    // vlan_validate_qos_map before.
    memcpy(&m, nla_data(attr), sizeof(m));
    if (!fn(m))
      return;
  }
}

// The flag and mapping records are exactly 8 bytes: the policy refuses a
// shorter one, this a longer one (ERANGE, as the policy says it).
int vlan_check_record(const nlattr *attr) { return nla_len(attr) == 8 ? 0 : -ERANGE; }

int vlan_validate_qos_map(const nlattr *attr) {
  if (!attr)
    return 0;
  int err = nla_validate(static_cast<const nlattr *>(nla_data(attr)), nla_len(attr), IFLA_VLAN_QOS_MAX,
                         vlan_map_policy, nullptr);
  if (err)
    return err;
  const nlattr *m;
  int rem;
  nla_for_each_attr(m, static_cast<const nlattr *>(nla_data(attr)), nla_len(attr), rem) {
    if (nla_type(m) == IFLA_VLAN_QOS_MAPPING && (err = vlan_check_record(m)))
      return err;
  }
  return 0;
}

__be16 nla_be16(const nlattr *nla) {
  __be16 v;
  memcpy(&v, nla_data(nla), sizeof(v));
  return v;
}

int vlan_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *) {
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
      return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
      return -EADDRNOTAVAIL;
  }
  if (!data)
    return -EINVAL;
  // A missing protocol passes: vlan_newlink then takes 802.1Q.
  if (data[IFLA_VLAN_PROTOCOL]) {
    __be16 proto = nla_be16(data[IFLA_VLAN_PROTOCOL]);
    if (proto != htons(ETH_P_8021Q) && proto != htons(ETH_P_8021AD))
      return -EPROTONOSUPPORT;
  }
  // VLAN_N_VID is 4096, so 4094 is the highest ID accepted and the reserved 4095 is refused; 0
  // passes.
  if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_N_VID - 1)
    return -ERANGE;
  if (data[IFLA_VLAN_FLAGS]) {
    if (int err = vlan_check_record(data[IFLA_VLAN_FLAGS]))
      return err;
    ifla_vlan_flags flags;
    memcpy(&flags, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(flags));
    // An unknown flag bit is an error only when the mask selects it; outside the mask it is
    // ignored.
    if ((flags.flags & flags.mask) & ~VLAN_FLAG_ALL)
      return -EINVAL;
  }
  if (int err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS]))
    return err;
  return vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS]);
}

// Applies flags, then ingress, then egress mappings, and stops at the first error without undoing
// earlier steps. The ID and protocol are not read here, so a change request leaves them as they
// were.
int vlan_changelink(net_device *dev, nlattr *[], nlattr *data[], netlink_ext_ack *) {
  if (!data)
    return 0;
  if (data[IFLA_VLAN_FLAGS]) {
    ifla_vlan_flags flags;
    memcpy(&flags, nla_data(data[IFLA_VLAN_FLAGS]), sizeof(flags));
    if (int err = vlan_dev_change_flags(dev, flags.flags, flags.mask))
      return err;
  }
  if (data[IFLA_VLAN_INGRESS_QOS]) {
    // Ingress records map a VLAN priority (from) to a packet priority (to); egress records below
    // run the other way, which is why the narrowing cast changes sides.
    for_each_mapping(data[IFLA_VLAN_INGRESS_QOS], [&](const ifla_vlan_qos_mapping &m) {
      vlan_dev_set_ingress_priority(dev, m.to, static_cast<u16>(m.from));
      return true;
    });
  }
  int err = 0;
  if (data[IFLA_VLAN_EGRESS_QOS]) {
    for_each_mapping(data[IFLA_VLAN_EGRESS_QOS], [&](const ifla_vlan_qos_mapping &m) {
      err = vlan_dev_set_egress_priority(dev, m.from, static_cast<u16>(m.to));
      // Returning false ends the walk, so err keeps the first failure instead of being overwritten
      // by a later success.
      return err == 0;
    });
  }
  return err;
}

int vlan_newlink(net *src_net, net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) {
  if (!data || !data[IFLA_VLAN_ID] || !tb[IFLA_LINK])
    return -EINVAL;
  // The index is looked up in src_net, which need not be the new device's own namespace;
  // vlan_get_link_net later reports the lower device's namespace.
  net_device *real_dev = __dev_get_by_index(src_net, static_cast<int>(nla_get_u32(tb[IFLA_LINK])));
  if (!real_dev)
    return -ENODEV;
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  __be16 proto = data[IFLA_VLAN_PROTOCOL] ? nla_be16(data[IFLA_VLAN_PROTOCOL]) : htons(ETH_P_8021Q);
  vlan->vlan_proto = proto;
  vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
  vlan->real_dev = real_dev;
  // The default must be in place before vlan_changelink runs, since that call changes just the
  // bits its mask selects.
  vlan->flags = VLAN_FLAG_REORDER_HDR;
  int err = vlan_check_real_dev(real_dev, vlan->vlan_proto, vlan->vlan_id);
  // No mapping has been added yet, so this exit needs no vlan_dev_uninit, unlike a failure further
  // down.
  if (err < 0)
    return err;
  unsigned int max_mtu = real_dev->mtu;
  // A MACsec lower device has no spare room for the 4-byte tag, so an MTU of 1500 there allows
  // 1496 here.
  if (real_dev->priv_flags & IFF_MACSEC)
    max_mtu -= VLAN_HLEN;
  // Without a requested MTU the device takes the largest allowed; a requested one above it is
  // refused, not clamped.
  if (!tb[IFLA_MTU])
    dev->mtu = max_mtu;
  else if (dev->mtu > max_mtu)
    return -EINVAL;
  err = vlan_changelink(dev, tb, data, extack);
  if (!err)
    err = register_vlan_dev(dev, extack);
  // vlan_changelink may have added egress mappings before the failure, whether its own or the
  // registration's.
  if (err)
    vlan_dev_uninit(dev);
  return err;
}

// Counts a nest header and n records: for n = 2 that is 8 + 2 * 12 = 32 bytes. An empty map costs
// nothing because vlan_fill_info leaves its nest out.
size_t vlan_qos_map_size(unsigned int n) {
  if (!n)
    return 0;
  // IFLA_VLAN_{EGRESS,INGRESS}_QOS + n * IFLA_VLAN_QOS_MAPPING
  return static_cast<size_t>(nla_total_size(sizeof(nlattr)) + nla_total_size(sizeof(ifla_vlan_qos_mapping)) * n);
}

// An upper estimate: the flags are counted even when they are zero and vlan_fill_info omits them.
size_t vlan_get_size(const net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  return static_cast<size_t>(nla_total_size(2) +  // IFLA_VLAN_PROTOCOL
                             nla_total_size(2) +  // IFLA_VLAN_ID
                             nla_total_size(sizeof(ifla_vlan_flags))) +
         vlan_qos_map_size(vlan->nr_ingress_mappings) + vlan_qos_map_size(vlan->nr_egress_mappings);
}

int vlan_fill_info(skbuff *skb, const net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  if (nla_put(skb, IFLA_VLAN_PROTOCOL, 2, &vlan->vlan_proto) || nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
    return -EMSGSIZE;
  if (vlan->flags) {
    // The full mask marks each flag bit as valid, so a reader can tell a cleared flag from an
    // unreported one.
    ifla_vlan_flags f = {vlan->flags, 0xffffffff};
    if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f))
      return -EMSGSIZE;
  }
  if (vlan->nr_ingress_mappings) {
    nlattr *nest = nla_nest_start(skb, IFLA_VLAN_INGRESS_QOS);
    if (!nest)
      return -EMSGSIZE;
    for (u32 i = 0; i < 8; i++) {
      // Zero is the unmapped default, so these entries are left out.
      if (!vlan->ingress_priority_map[i])
        continue;
      ifla_vlan_qos_mapping m = {i, vlan->ingress_priority_map[i]};
      if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
  }
  if (vlan->nr_egress_mappings) {
    nlattr *nest = nla_nest_start(skb, IFLA_VLAN_EGRESS_QOS);
    if (!nest)
      return -EMSGSIZE;
    for (vlan_priority_tci_mapping *bucket : vlan->egress_priority_map) {
      for (vlan_priority_tci_mapping *pm = bucket; pm; pm = pm->next) {
        if (!pm->vlan_qos)
          continue;
        // vlan_qos is stored already shifted into the tag's priority bits; 0xa000 >> 13 gives 5,
        // the form in which vlan_changelink receives it.
        ifla_vlan_qos_mapping m = {pm->priority, static_cast<u32>(pm->vlan_qos >> VLAN_PRIO_SHIFT)};
        if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
          return -EMSGSIZE;
      }
    }
    nla_nest_end(skb, nest);
  }
  return 0;
}

net *vlan_get_link_net(const net_device *dev) { return dev_net(vlan_dev_priv_of(dev)->real_dev); }

}  // namespace

rtnl_link_ops vlan_link_ops = {
    .list = {},
    .kind = "vlan",
    .priv_size = sizeof(vlan_dev_priv),
    .setup = vlan_setup,
    .maxtype = IFLA_VLAN_MAX,
    .policy = vlan_policy,
    .validate = vlan_validate,
    .newlink = vlan_newlink,
    .changelink = vlan_changelink,
    .dellink = unregister_vlan_dev,
    .get_size = vlan_get_size,
    .fill_info = vlan_fill_info,
    .get_link_net = vlan_get_link_net,
};

int vlan_netlink_init() { return rtnl_link_register(&vlan_link_ops); }

}  // namespace zavik

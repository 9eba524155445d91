// Link messages of route netlink: the message that describes a device and
// its size bound, GETLINK with its filtered dump, SETLINK's change sequence,
// NEWLINK through link types, DELLINK, and the announcements the device layer
// sends through rtmsg_ifinfo.
#include "rtnetlink_internal.h"

#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/switchdev.h>
#include <net/xdp.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/socket.h>
#include <zavik/user_namespace.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/kmod.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Policies written as (attribute, type, length) lists; the tables are
// indexed by attribute.
struct policy_entry {
  // An attribute number used as an index into the finished table. An attribute with no entry keeps
  // a zeroed policy, so IFLA_PROTINFO, for instance, passes parsing with no check on its length.
  int attr;
  u16 type;
  // What this bounds depends on the type: the longest payload for NLA_STRING and NLA_BINARY, the
  // shortest for NLA_UNSPEC. Zero sets no extra bound.
  u16 len;
};
template <int MaxType>
struct policy_table {
  nla_policy p[MaxType + 1];
};
// Starts from a zeroed table and writes each entry at its attribute's index, so the order of a
// list does not matter and a repeated attribute takes its last entry. The tables below are
// constexpr, so an attribute above MaxType stops the build instead of writing past the array.
template <int MaxType, size_t N>
constexpr policy_table<MaxType> make_policy(const policy_entry (&entries)[N]) {
  policy_table<MaxType> t{};
  for (const policy_entry &e : entries)
    t.p[e.attr] = {e.type, e.len, nullptr};
  return t;
}

// Later code relies on these bounds. A name of more than IFNAMSIZ - 1 characters is refused
// instead of cut, IFLA_MAP holds at least the whole record that do_setlink copies, and the two
// addresses are no longer than MAX_ADDR_LEN when rtnl_create_link copies them by their own length.
constexpr policy_entry ifla_entries[] = {
    {IFLA_ADDRESS, NLA_BINARY, MAX_ADDR_LEN},
    {IFLA_BROADCAST, NLA_BINARY, MAX_ADDR_LEN},
    {IFLA_IFNAME, NLA_STRING, IFNAMSIZ - 1},
    {IFLA_MTU, NLA_U32, 0},
    {IFLA_LINK, NLA_U32, 0},
    {IFLA_MASTER, NLA_U32, 0},
    {IFLA_TXQLEN, NLA_U32, 0},
    {IFLA_MAP, NLA_UNSPEC, sizeof(rtnl_link_ifmap)},
    {IFLA_WEIGHT, NLA_U32, 0},
    {IFLA_OPERSTATE, NLA_U8, 0},
    {IFLA_LINKMODE, NLA_U8, 0},
    {IFLA_LINKINFO, NLA_NESTED, 0},
    {IFLA_NET_NS_PID, NLA_U32, 0},
    {IFLA_IFALIAS, NLA_BINARY, IFALIASZ - 1},
    {IFLA_VFINFO_LIST, NLA_NESTED, 0},
    {IFLA_VF_PORTS, NLA_NESTED, 0},
    {IFLA_PORT_SELF, NLA_NESTED, 0},
    {IFLA_AF_SPEC, NLA_NESTED, 0},
    {IFLA_GROUP, NLA_U32, 0},
    {IFLA_NET_NS_FD, NLA_U32, 0},
    {IFLA_EXT_MASK, NLA_U32, 0},
    {IFLA_PROMISCUITY, NLA_U32, 0},
    {IFLA_NUM_TX_QUEUES, NLA_U32, 0},
    {IFLA_NUM_RX_QUEUES, NLA_U32, 0},
    {IFLA_CARRIER, NLA_U8, 0},
    {IFLA_PHYS_PORT_ID, NLA_BINARY, 32},
    {IFLA_CARRIER_CHANGES, NLA_U32, 0},
    {IFLA_PHYS_SWITCH_ID, NLA_BINARY, 32},
    {IFLA_LINK_NETNSID, NLA_S32, 0},
    {IFLA_PROTO_DOWN, NLA_U8, 0},
    {IFLA_XDP, NLA_NESTED, 0},
    {IFLA_EVENT, NLA_U32, 0},
};
// The kind strings have no length bound here; the readers cut them to MODULE_NAME_LEN - 1
// characters when copying. The two DATA nests are parsed later with the policy of the link type
// concerned.
constexpr policy_entry ifla_info_entries[] = {
    {IFLA_INFO_KIND, NLA_STRING, 0},
    {IFLA_INFO_DATA, NLA_NESTED, 0},
    {IFLA_INFO_XSTATS, NLA_UNSPEC, 0},
    {IFLA_INFO_SLAVE_KIND, NLA_STRING, 0},
    {IFLA_INFO_SLAVE_DATA, NLA_NESTED, 0},
};
// Covers both directions: IFLA_XDP_ATTACHED and IFLA_XDP_PROG_ID are what rtnl_xdp_fill reports,
// and do_setlink refuses a request that carries either.
constexpr policy_entry ifla_xdp_entries[] = {
    {IFLA_XDP_FD, NLA_S32, 0},
    {IFLA_XDP_ATTACHED, NLA_U8, 0},
    {IFLA_XDP_FLAGS, NLA_U32, 0},
    {IFLA_XDP_PROG_ID, NLA_U32, 0},
};
constexpr auto ifla_policy_tab = make_policy<IFLA_MAX>(ifla_entries);
constexpr auto ifla_info_policy_tab = make_policy<IFLA_INFO_MAX>(ifla_info_entries);
constexpr auto ifla_xdp_policy_tab = make_policy<IFLA_XDP_MAX>(ifla_xdp_entries);
constexpr const nla_policy *ifla_policy = ifla_policy_tab.p;
constexpr const nla_policy *ifla_info_policy = ifla_info_policy_tab.p;
constexpr const nla_policy *ifla_xdp_policy = ifla_xdp_policy_tab.p;

// Size of the buffers for a link kind, with the terminating zero: 59 characters fit and a longer
// kind is cut.
constexpr int MODULE_NAME_LEN = 60;

// Null both for a device without a master and for a master that was not made by a link type. The
// caller holds the RTNL mutex; rtnl_link_get_size needs the RCU form of the lookup because it can
// run without it.
const rtnl_link_ops *master_link_ops(const net_device *dev) {
  net_device *master = netdev_master_upper_dev_get(const_cast<net_device *>(dev));
  return master ? master->rtnl_link_ops : nullptr;
}

// The estimate also sizes a link dump's buffer before the dump takes the
// RTNL mutex (rtnl_calcit), so the master is read the way lock-free readers
// read it: on this processor nothing unlinks it while the estimate runs.
size_t rtnl_link_get_size(const net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  // A device without a link type counts nothing here, not even for its master.
  if (!ops)
    return 0;
  // The nest and the kind with its terminating zero. For a kind of five letters: nla_total_size(4)
  // is 8, and 4 + 6 = 10 rounds up to 12, so 20 bytes in all.
  size_t size = nla_total_size(sizeof(nlattr)) + nla_total_size(static_cast<int>(strlen(ops->kind) + 1));
  if (ops->get_size)
    size += nla_total_size(sizeof(nlattr)) + ops->get_size(dev);
  if (ops->get_xstats_size)
    size += nla_total_size(static_cast<int>(ops->get_xstats_size(dev)));
  // Held until the return, because the master and its link operations are used in the size
  // callback after the lookup.
  rcu_read_guard rcu;
  net_device *master = netdev_master_upper_dev_get_rcu(const_cast<net_device *>(dev));
  const rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;
  if (mops && mops->get_slave_size)
    size += nla_total_size(sizeof(nlattr)) + mops->get_slave_size(master, dev);
  return size;
}

// Sizing counterpart of rtnl_fill_af: one outer nest plus one nest for each family that reports a
// size. A family that fills link data without offering get_link_af_size adds nothing to the bound.
size_t rtnl_link_get_af_size(const net_device *dev, u32 ext_filter_mask) {
  size_t size = nla_total_size(sizeof(nlattr));
  const rtnl_af_ops *af_ops;
  list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
    if (af_ops->get_link_af_size)
      size += nla_total_size(sizeof(nlattr)) + af_ops->get_link_af_size(dev, ext_filter_mask);
  }
  return size;
}

// Virtual functions belong to drivers of PCI parents; no device here has any.
int dev_num_vf(const net_device *) { return 0; }

}  // namespace

// Upper bound for the message rtnl_fill_ifinfo writes, used for single replies, announcements and
// dump buffers. An attribute added to the fill needs its room added here, or the message may not
// fit and the callers' WARN_ON fires. The filter mask has to be the one later passed to the fill.
size_t if_nlmsg_size(const net_device *dev, u32 ext_filter_mask) {
  // Each term is one attribute at its largest, with header and padding: a one-byte value takes 4 +
  // 1 = 5, rounded up to 8. The 64-bit variants also leave room for the IFLA_PAD attribute that
  // may be needed for alignment. Attributes left out of a given message merely leave slack.
  size_t size = NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(IFALIASZ) +
                nla_total_size(IFNAMSIZ) + nla_total_size_64bit(sizeof(rtnl_link_ifmap)) +
                nla_total_size(sizeof(u32) * 24) + nla_total_size_64bit(sizeof(u64) * 24) +
                nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(4) +
                nla_total_size(4) + nla_total_size(4) + nla_total_size(4) + nla_total_size(4) + nla_total_size(4) +
                nla_total_size(4) + nla_total_size(4) + nla_total_size(1) + nla_total_size(1) + nla_total_size(4) +
                nla_total_size(4) + nla_total_size(1) + nla_total_size(4) + nla_total_size(32) +
                nla_total_size(IFNAMSIZ) + nla_total_size(32) + nla_total_size(sizeof(nlattr)) + nla_total_size(1) +
                nla_total_size(4) + nla_total_size(4) + nla_total_size(1);
  if (ext_filter_mask & RTEXT_FILTER_VF) {
    size += nla_total_size(4);
    if (dev->dev.parent)
      size += static_cast<size_t>(dev_num_vf(dev)) * 260;
  }
  return size + rtnl_link_get_size(dev) + rtnl_link_get_af_size(dev, ext_filter_mask);
}

// ---- The link message -----------------------------------------------------------------------------------------

namespace {

// Called with a link type present. An error leaves what was already written, such as the kind, in
// the buffer; rtnl_link_fill removes it by cancelling the outer nest.
int rtnl_link_info_fill(skbuff *skb, const net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
    return -EMSGSIZE;
  if (ops->fill_xstats) {
    int err = ops->fill_xstats(skb, dev);
    if (err < 0)
      return err;
  }
  if (ops->fill_info) {
    // The nest is opened before the type's callback runs, so that what the callback writes lands
    // inside it. Closing it sets its length; cancelling it trims the buffer back to this point.
    nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
    if (!data)
      return -EMSGSIZE;
    int err = ops->fill_info(skb, dev);
    if (err < 0) {
      nla_nest_cancel(skb, data);
      return err;
    }
    nla_nest_end(skb, data);
  }
  return 0;
}

// Describes the device in its role under a master, so the kind and the callback come from the
// master's link type and not from the device's own. No master, or a master without a type, is a
// success that writes nothing.
int rtnl_link_slave_info_fill(skbuff *skb, const net_device *dev) {
  net_device *master = netdev_master_upper_dev_get(const_cast<net_device *>(dev));
  const rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;
  if (!ops)
    return 0;
  if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, ops->kind) < 0)
    return -EMSGSIZE;
  if (ops->fill_slave_info) {
    nlattr *data = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
    if (!data)
      return -EMSGSIZE;
    int err = ops->fill_slave_info(skb, master, dev);
    if (err < 0) {
      nla_nest_cancel(skb, data);
      return err;
    }
    nla_nest_end(skb, data);
  }
  return 0;
}

// One nest holds both halves: the device's own type and its role under a master. Either can be
// missing, and rtnl_fill_ifinfo calls this when at least one exists, which keeps empty nests out
// of messages.
int rtnl_link_fill(skbuff *skb, const net_device *dev) {
  nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
  if (!linkinfo)
    return -EMSGSIZE;
  int err = 0;
  if (dev->rtnl_link_ops)
    err = rtnl_link_info_fill(skb, dev);
  if (!err)
    err = rtnl_link_slave_info_fill(skb, dev);
  if (err < 0) {
    nla_nest_cancel(skb, linkinfo);
    return err;
  }
  nla_nest_end(skb, linkinfo);
  return 0;
}

int rtnl_fill_link_ifmap(skbuff *skb, net_device *dev) {
  rtnl_link_ifmap map = {};
  map.mem_start = dev->mem_start;
  map.mem_end = dev->mem_end;
  map.base_addr = dev->base_addr;
  map.irq = static_cast<u16>(dev->irq);
  map.dma = dev->dma;
  map.port = dev->if_port;
  // The record holds 64-bit fields while netlink attributes are aligned to 4 bytes, so the put may
  // insert an IFLA_PAD attribute first to bring the payload to an 8-byte boundary.
  return nla_put_64bit(skb, IFLA_MAP, sizeof(map), &map, IFLA_PAD) ? -EMSGSIZE : 0;
}

int rtnl_fill_stats(skbuff *skb, net_device *dev) {
  // The 64-bit counters are gathered straight into the reserved space of the message, which saves
  // a copy on the stack. The older 32-bit block is then derived from them, so both describe the
  // same moment.
  nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(rtnl_link_stats64), IFLA_PAD);
  if (!attr)
    return -EMSGSIZE;
  auto *sp = static_cast<rtnl_link_stats64 *>(nla_data(attr));
  dev_get_stats(dev, sp);
  attr = nla_reserve(skb, IFLA_STATS, sizeof(u32) * 24);
  if (!attr)
    return -EMSGSIZE;
  auto *s32p = static_cast<u32 *>(nla_data(attr));
  // Walks the structure as an array of u64 from its first field, which relies on the first 24
  // counters lying next to each other in the order of the 32-bit block.
  const u64 *s64p = &sp->rx_packets;
  // Keeps the low 32 bits: a count of 0x100000005 appears as 5 in IFLA_STATS, while IFLA_STATS64
  // carries the full value.
  for (int i = 0; i < 24; i++)
    s32p[i] = static_cast<u32>(s64p[i]);
  return 0;
}

int rtnl_phys_port_id_fill(skbuff *skb, net_device *dev) {
  netdev_phys_item_id ppid;
  int err = dev_get_phys_port_id(dev, &ppid);
  // A driver without this identifier is normal: -EOPNOTSUPP leaves the attribute out and the
  // message goes on. Other errors fail the whole message. The port name and switch id below follow
  // the same rule.
  if (err)
    return err == -EOPNOTSUPP ? 0 : err;
  return nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id) ? -EMSGSIZE : 0;
}

int rtnl_phys_port_name_fill(skbuff *skb, net_device *dev) {
  char name[IFNAMSIZ];
  int err = dev_get_phys_port_name(dev, name, sizeof(name));
  if (err)
    return err == -EOPNOTSUPP ? 0 : err;
  return nla_put_string(skb, IFLA_PHYS_PORT_NAME, name) ? -EMSGSIZE : 0;
}

int rtnl_phys_switch_id_fill(skbuff *skb, net_device *dev) {
  switchdev_attr attr = {.orig_dev = dev, .id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID, .flags = SWITCHDEV_F_NO_RECURSE,
                         .complete_priv = nullptr, .complete = nullptr, .u = {}};
  int err = switchdev_port_attr_get(dev, &attr);
  if (err)
    return err == -EOPNOTSUPP ? 0 : err;
  return nla_put(skb, IFLA_PHYS_SWITCH_ID, attr.u.ppid.id_len, attr.u.ppid.id) ? -EMSGSIZE : 0;
}

int rtnl_xdp_fill(skbuff *skb, net_device *dev) {
  nlattr *xdp = nla_nest_start(skb, IFLA_XDP);
  if (!xdp)
    return -EMSGSIZE;
  // A generic program, else what the driver reports.
  u32 prog_id = 0;
  // Reported as 0 for no program, 1 for a program the driver holds and 2 for a generic one. The
  // generic program wins because it is tested first. The program id is added if it is not zero.
  u8 attached = 0;
  if (dev->xdp_prog) {
    attached = 2;
    prog_id = dev->xdp_prog->aux->id;
  } else if (dev->netdev_ops && dev->netdev_ops->ndo_xdp &&
             __dev_xdp_attached(dev, dev->netdev_ops->ndo_xdp, &prog_id)) {
    attached = 1;
  }
  if (nla_put_u8(skb, IFLA_XDP_ATTACHED, attached) || (prog_id && nla_put_u32(skb, IFLA_XDP_PROG_ID, prog_id))) {
    nla_nest_cancel(skb, xdp);
    return -EMSGSIZE;
  }
  nla_nest_end(skb, xdp);
  return 0;
}

// Gives each address family a nest whose attribute type is the family number, which is how
// validate_linkmsg and do_setlink find the family again on the way in.
int rtnl_fill_af(skbuff *skb, net_device *dev, u32 ext_filter_mask) {
  nlattr *af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
  if (!af_spec)
    return -EMSGSIZE;
  const rtnl_af_ops *af_ops;
  list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
    if (!af_ops->fill_link_af)
      continue;
    nlattr *af = nla_nest_start(skb, af_ops->family);
    // Returning with the outer nest still open is fine here: the caller cancels the whole message,
    // and that trims everything written since its header.
    if (!af)
      return -EMSGSIZE;
    int err = af_ops->fill_link_af(skb, dev, ext_filter_mask);
    // The family has nothing to say about this device, so its nest is taken out again and the walk
    // goes on to the next family.
    if (err == -ENODATA)
      nla_nest_cancel(skb, af);
    else if (err < 0)
      return err;
    else
      nla_nest_end(skb, af);
  }
  nla_nest_end(skb, af_spec);
  return 0;
}

}  // namespace

// Writes one complete link message or nothing: each failure after the header goes to the label at
// the end, which trims the buffer back. The dump depends on this, since it sends the messages that
// did fit. Whatever a helper returned, the caller sees -EMSGSIZE.
int rtnl_fill_ifinfo(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
                     u32 ext_filter_mask, u32 event) {
  // The names, the master and the link types read below must hold still while the message is put
  // together.
  ASSERT_RTNL();
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  ifm->ifi_family = AF_UNSPEC;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = change;

  net_device *upper_dev = netdev_master_upper_dev_get(dev);
  // A device that is not running is reported as down, whatever state is stored in it.
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  // The chain stops at the first put that fails. An optional attribute is guarded by &&, so its
  // absence counts as success. IFLA_LINK, for example, is written if the device sits on a link
  // with another index than its own.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, static_cast<u32>(dev->group)) ||
      nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
      nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
      nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
      nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
      (dev->ifindex != dev_get_iflink(dev) &&
       nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev_get_iflink(dev)))) ||
      (upper_dev && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(upper_dev->ifindex))) ||
      nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
      (dev->qdisc && dev->qdisc->ops && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) ||
      (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)) ||
      nla_put_u32(skb, IFLA_CARRIER_CHANGES, static_cast<u32>(atomic_read(&dev->carrier_changes))) ||
      nla_put_u8(skb, IFLA_PROTO_DOWN, 0) || (event && nla_put_u32(skb, IFLA_EVENT, event)))
    goto nla_put_failure;
  if (rtnl_fill_link_ifmap(skb, dev))
    goto nla_put_failure;
  // A device type with no hardware address gets neither address attribute, instead of two empty
  // ones.
  if (dev->addr_len) {
    if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
        nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
      goto nla_put_failure;
  }
  if (rtnl_phys_port_id_fill(skb, dev) || rtnl_phys_port_name_fill(skb, dev) || rtnl_phys_switch_id_fill(skb, dev))
    goto nla_put_failure;
  if (rtnl_fill_stats(skb, dev))
    goto nla_put_failure;
  if ((ext_filter_mask & RTEXT_FILTER_VF) && dev->dev.parent &&
      nla_put_u32(skb, IFLA_NUM_VF, static_cast<u32>(dev_num_vf(dev))))
    goto nla_put_failure;
  if (rtnl_xdp_fill(skb, dev))
    goto nla_put_failure;
  if (dev->rtnl_link_ops || master_link_ops(dev)) {
    if (rtnl_link_fill(skb, dev) < 0)
      goto nla_put_failure;
  }
  if (rtnl_fill_af(skb, dev, ext_filter_mask))
    goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// ---- Announcements ------------------------------------------------------------------------------------------------

namespace {

// Sizes and fills with the same filter mask, 0, so the bound matches the message. The caller owns
// the buffer it gets. Null means that nothing can be sent, and the error has then already been
// reported to the group.
skbuff *rtmsg_ifinfo_build_skb_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags) {
  net *n = dev_net(dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
  if (!skb)
    goto errout;
  err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0, event);
  if (err < 0) {
    // The size bound is wrong if the message does not fit.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  return skb;
errout:
  // Listeners would otherwise miss a change without knowing it; the error on their sockets tells
  // them to ask for the state again.
  rtnl_set_sk_err(n, RTNLGRP_LINK, err);
  return nullptr;
}

}  // namespace

// Builds without sending, so that a caller can describe a device at one point and announce it at a
// later one. Unlike rtmsg_ifinfo_event it does not test the registration state. The result goes to
// rtmsg_ifinfo_send, or the caller has to free it.
skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, gfp_t flags) {
  return rtmsg_ifinfo_build_skb_event(type, dev, change, IFLA_EVENT_NONE, flags);
}

// Hands the buffer over to netlink; the caller must not touch or free it afterwards.
void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t flags) {
  rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_ifinfo_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags) {
  // A device that is not yet registered, or is already on its way out, is not announced by this
  // path.
  if (dev->reg_state != NETREG_REGISTERED)
    return;
  skbuff *skb = rtmsg_ifinfo_build_skb_event(type, dev, change, event, flags);
  if (skb)
    rtmsg_ifinfo_send(skb, dev, flags);
}

void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags) {
  rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags);
}

// ---- GETLINK ----------------------------------------------------------------------------------------------------

int rtnl_nla_parse_ifla(nlattr **tb, const nlattr *head, int len, netlink_ext_ack *extack) {
  return nla_parse(tb, IFLA_MAX, head, len, ifla_policy, extack);
}

namespace {

// The header length of a dump request: the link header, or only the
// family byte of an older requester.
int ifinfo_hdrlen(const nlmsghdr *nlh) {
  // A request with less than the 16 bytes of ifinfomsg after its netlink header is taken as the
  // short form. Attributes are then looked for right behind the smaller header.
  return nlmsg_len(nlh) < static_cast<int>(sizeof(ifinfomsg)) ? static_cast<int>(sizeof(rtgenmsg))
                                                              : static_cast<int>(sizeof(ifinfomsg));
}

bool link_master_filtered(net_device *dev, int master_idx) {
  // Index 0 stands for no filter, so it cannot be used to ask for devices without a master. With a
  // filter set, a device that has no master is left out.
  if (!master_idx)
    return false;
  net_device *master = netdev_master_upper_dev_get(dev);
  return !master || master->ifindex != master_idx;
}

bool link_kind_filtered(const net_device *dev, const rtnl_link_ops *kind_ops) {
  // Compares pointers, since there is one operations table for each link type. A null filter lets
  // each device through.
  return kind_ops && dev->rtnl_link_ops != kind_ops;
}

// A batch ends with the device-list generation; a change since the last
// batch marks its first message.
int rtnl_dump_ifinfo_end(skbuff *skb, netlink_callback *cb, net *n) {
  // The return value also steers the dump: a positive length asks netlink to call again for the
  // next batch, and zero ends it.
  cb->seq = n->dev_base_seq;
  if (skb->len)
    nl_dump_check_consistent(cb, nlmsg_hdr(skb));
  return static_cast<int>(skb->len);
}

}  // namespace

int rtnl_dump_ifinfo(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  // The position to resume from: the hash bucket and the number of devices to pass over in it.
  // Both are zero on the first call.
  int s_h = static_cast<int>(cb->args[0]), s_idx = static_cast<int>(cb->args[1]);
  u32 ext_filter_mask = 0;
  int master_idx = 0;
  const rtnl_link_ops *kind_ops = nullptr;
  unsigned int flags = NLM_F_MULTI;
  nlattr *tb[IFLA_MAX + 1];
  // A request that does not parse is still answered, as a dump without filters. The request is
  // parsed anew for each batch, so the filters need no room in cb->args.
  if (nlmsg_parse(cb->nlh, ifinfo_hdrlen(cb->nlh), tb, IFLA_MAX, ifla_policy, nullptr) >= 0) {
    if (tb[IFLA_EXT_MASK])
      ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    if (tb[IFLA_MASTER])
      master_idx = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
    if (tb[IFLA_LINKINFO]) {
      nlattr *linkinfo[IFLA_INFO_MAX + 1];
      if (nla_parse(linkinfo, IFLA_INFO_MAX, static_cast<nlattr *>(nla_data(tb[IFLA_LINKINFO])),
                    nla_len(tb[IFLA_LINKINFO]), ifla_info_policy, nullptr) >= 0 &&
          linkinfo[IFLA_INFO_KIND]) {
        char kind[MODULE_NAME_LEN];
        nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        // A kind that is not registered gives null, the same as no filter, and the filtered flag
        // below is then not set on its account.
        kind_ops = rtnl_link_ops_get(kind);
      }
    }
    if (master_idx || kind_ops)
      flags |= NLM_F_DUMP_FILTERED;
  }
  int h;
  // The devices to pass over belong to the first bucket of this call, so the count drops to zero
  // once the walk moves on. If bucket 7 filled the buffer at its third device, args hold 7 and 2,
  // and the next call passes over devices 0 and 1 of bucket 7.
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    int idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (link_master_filtered(dev, master_idx) || link_kind_filtered(dev, kind_ops))
        goto cont;
      if (idx < s_idx)
        goto cont;
      {
        int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0,
                                   flags, ext_filter_mask, 0);
        if (err < 0) {
          // A device that does not fit even into an empty buffer would fail again on each call.
          // Returning the error ends the dump instead of returning zero, which would look like a
          // complete one.
          if (!skb->len) {
            cb->args[1] = idx;
            cb->args[0] = h;
            return err;
          }
          goto out;
        }
      }
    cont:
      // Counts filtered and passed-over devices too. The saved index is a position in the bucket
      // and not a number of messages sent, so it points at the same device when the same filters
      // run again.
      idx++;
    }
    continue;
  out:
    cb->args[1] = idx;
    cb->args[0] = h;
    return rtnl_dump_ifinfo_end(skb, cb, n);
  }
  // The bucket is now past the last one, so the next call finds nothing to walk, returns an empty
  // buffer and so ends the dump.
  cb->args[1] = 0;
  cb->args[0] = h;
  return rtnl_dump_ifinfo_end(skb, cb, n);
}

u16 rtnl_calcit(skbuff *skb, nlmsghdr *nlh) {
  net *n = sock_net(skb->sk);
  nlattr *tb[IFLA_MAX + 1];
  u32 ext_filter_mask = 0;
  if (nlmsg_parse(nlh, ifinfo_hdrlen(nlh), tb, IFLA_MAX, ifla_policy, nullptr) >= 0 && tb[IFLA_EXT_MASK])
    ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
  // A mask of zero asks for no extra data, so the default size is used and the walk over the
  // devices is saved.
  if (!ext_filter_mask)
    return NLMSG_GOODSIZE;
  size_t min_ifinfo_dump_size = 0;
  // Runs before the dump takes the RTNL mutex, under the dispatcher's RCU
  // read section: the estimate reads nothing that needs the mutex.
  net_device *dev;
  // The buffer has to hold the largest single message, not their sum, because the dump spreads
  // devices over several batches.
  for_each_netdev_rcu(n, dev) {
    size_t s = if_nlmsg_size(dev, ext_filter_mask);
    if (s > min_ifinfo_dump_size)
      min_ifinfo_dump_size = s;
  }
  return static_cast<u16>(nlmsg_total_size(static_cast<int>(min_ifinfo_dump_size)));
}

namespace {

// The device a request names by positive index or else by name; NULL
// when it names none (err then says why).
net_device *rtnl_request_dev(net *n, const ifinfomsg *ifm, nlattr **tb, char *ifname, int *err) {
  if (tb[IFLA_IFNAME])
    nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  else
    ifname[0] = 0;
  *err = -EINVAL;
  // A positive index wins over a name. The name is still copied out, and for a change request it
  // then means the new name. If the index is not positive and there is no name, the -EINVAL set
  // above stands.
  if (ifm->ifi_index > 0) {
    *err = -ENODEV;
    return __dev_get_by_index(n, ifm->ifi_index);
  }
  if (tb[IFLA_IFNAME]) {
    *err = -ENODEV;
    return __dev_get_by_name(n, ifname);
  }
  return nullptr;
}

int rtnl_link_request_parse(nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack) {
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, extack);
  // The acknowledgement names the attribute; say what was wrong with it.
  if (err < 0 && extack && extack->bad_attr && !extack->_msg)
    NL_SET_ERR_MSG(extack, "Attribute failed policy validation");
  return err;
}

// A request on one link: its attributes, and the device it names.
struct link_request {
  net *n;
  ifinfomsg *ifm;
  nlattr *tb[IFLA_MAX + 1];
  char ifname[IFNAMSIZ];
  // Left null instead of failing in the parser, because the delete path goes on from there to a
  // whole group.
  net_device *dev;  // null: the request names no device, err says why
  int err;
};

// Parses a request on one link and looks up its device, then runs
// body(req) on it; a request that fails to parse gets the parse's error.
template <typename Body>
int with_link_request(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack, Body body) {
  // The request lives on this stack frame and its attribute pointers point into nlh, so a body
  // must not keep any of it after it returns.
  link_request req;
  req.n = sock_net(skb->sk);
  int err = rtnl_link_request_parse(nlh, req.tb, extack);
  if (err < 0)
    return err;
  req.ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  req.dev = rtnl_request_dev(req.n, req.ifm, req.tb, req.ifname, &req.err);
  return body(req);
}

}  // namespace

int rtnl_getlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  return with_link_request(skb, nlh, extack, [&](link_request &req) {
    if (!req.dev)
      return req.err;
    u32 ext_filter_mask = req.tb[IFLA_EXT_MASK] ? nla_get_u32(req.tb[IFLA_EXT_MASK]) : 0;
    // The size uses the same mask as the fill below; a request for virtual function data needs
    // more room than the default.
    skbuff *nskb = nlmsg_new(if_nlmsg_size(req.dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
      return -ENOBUFS;
    int err = rtnl_fill_ifinfo(nskb, req.dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
                               ext_filter_mask, 0);
    if (err < 0) {
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(nskb);
      return err;
    }
    // The send takes over the reply buffer whether or not it succeeds, so it is not freed here.
    return rtnl_unicast(nskb, req.n, NETLINK_CB(skb).portid);
  });
}

// ---- SETLINK -------------------------------------------------------------------------------------------------------

namespace {

// Records that something has been changed. If a later step fails, do_setlink uses this bit to warn
// about a half-applied request.
constexpr int DO_SETLINK_MODIFIED = 0x01;
// Contains the bit of DO_SETLINK_MODIFIED, so asking for a notification also records a change. A
// test for it must compare both bits: a status of 1 & 3 gives 1, which is not zero but is not 3
// either.
constexpr int DO_SETLINK_NOTIFY = 0x03;

// Looks at the request before anything is changed. With a null device, as for a link still to be
// created, there is no address length to compare with, and a family's validator gets the null
// device.
int validate_linkmsg(net_device *dev, nlattr *tb[]) {
  if (dev) {
    // A longer attribute is accepted and its tail ignored. A shorter one is refused because
    // do_setlink copies addr_len bytes from it.
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
      return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
      return -EINVAL;
  }
  if (tb[IFLA_AF_SPEC]) {
    nlattr *af;
    int rem;
    // The whole list is checked for known families with a setter. The second walk in do_setlink
    // counts on both and repeats neither test as an error return.
    nla_for_each_attr(af, static_cast<nlattr *>(nla_data(tb[IFLA_AF_SPEC])), nla_len(tb[IFLA_AF_SPEC]), rem) {
      const rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
      if (!af_ops)
        return -EAFNOSUPPORT;
      if (!af_ops->set_link_af)
        return -EOPNOTSUPP;
      if (af_ops->validate_link_af) {
        int err = af_ops->validate_link_af(dev, af);
        if (err < 0)
          return err;
      }
    }
  }
  return 0;
}

// Takes a wish and not a state to store: up is reached from dormant or unknown, dormant from up or
// unknown, and other requests change nothing. A device stored as down stays down when asked to go
// up.
void set_operstate(net_device *dev, unsigned char transition) {
  unsigned char operstate = dev->operstate;
  switch (transition) {
  case IF_OPER_UP:
    if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
      operstate = IF_OPER_UP;
    break;
  case IF_OPER_DORMANT:
    if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
      operstate = IF_OPER_DORMANT;
    break;
  }
  if (dev->operstate != operstate) {
    {
      bh_guard bh;  // the device-list lock
      dev->operstate = operstate;
    }
    // Runs after the bottom-half section has ended and only for a real change, so repeating a
    // request causes no second notification.
    netdev_state_change(dev);
  }
}

// Takes IFF_PROMISC and IFF_ALLMULTI from gflags, which holds what was asked for by flag requests.
// The bits in flags can also be set by other users of the device, and writing those back would
// turn them into a lasting request.
unsigned int rtnl_dev_get_flags(const net_device *dev) {
  return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

unsigned int rtnl_dev_combine_flags(const net_device *dev, const ifinfomsg *ifm) {
  unsigned int flags = ifm->ifi_flags;
  // The change mask picks the bits to take from the request and the rest stay. With flags 0x1,
  // mask 0x1 and current flags 0x1002 the result is 0x1 | 0x1002 = 0x1003. A mask of zero takes
  // the request's flags as the full new value.
  if (ifm->ifi_change)
    flags = (flags & ifm->ifi_change) | (rtnl_dev_get_flags(dev) & ~ifm->ifi_change);
  return flags;
}

// Index 0 releases the device, and naming the present master does nothing. A move first leaves the
// old master and then looks for the new one, so an error in the second half leaves the device
// without a master. The lookup uses the device's current namespace.
int do_set_master(net_device *dev, int ifindex) {
  net_device *upper_dev = netdev_master_upper_dev_get(dev);
  if (upper_dev) {
    if (upper_dev->ifindex == ifindex)
      return 0;
    const net_device_ops *ops = upper_dev->netdev_ops;
    if (!ops->ndo_del_slave)
      return -EOPNOTSUPP;
    int err = ops->ndo_del_slave(upper_dev, dev);
    if (err)
      return err;
  }
  if (ifindex) {
    upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
    if (!upper_dev)
      return -EINVAL;
    const net_device_ops *ops = upper_dev->netdev_ops;
    if (!ops->ndo_add_slave)
      return -EOPNOTSUPP;
    return ops->ndo_add_slave(upper_dev, dev);
  }
  return 0;
}

int do_change_tx_queue_len(net_device *dev, unsigned int new_len) {
  unsigned int orig_len = dev->tx_queue_len;
  if (new_len == orig_len)
    return 0;
  // Stored before the notifiers run so that they can read the new length from the device. If one
  // of them refuses, the old length is put back.
  dev->tx_queue_len = new_len;
  int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
  if (res) {
    dev->tx_queue_len = orig_len;
    return res;
  }
  return 0;
}

// One IFLA_VF_INFO nest, applied attribute by attribute through the
// driver's virtual-function operations.
int do_setvfinfo(net_device *dev, nlattr *vf) {
  const net_device_ops *ops = dev->netdev_ops;
  // Indexed by attribute type 1 to 12. Other types are ignored, and of two attributes with the
  // same type the later one counts.
  nlattr *tb[13] = {};
  nlattr *a;
  int rem;
  nla_for_each_attr(a, static_cast<nlattr *>(nla_data(vf)), nla_len(vf), rem) {
    int t = nla_type(a);
    if (t >= 1 && t <= 12)
      tb[t] = a;
  }
  // Minimum payloads; every record starts with the u32 function number.
  static constexpr u16 min_len[13] = {0, 36, 12, 8, 8, 8, 12, 8, 0, 8, 16, 16, 0};
  // Checks the lengths and function numbers of types 1 to 11 before the first driver call, so
  // these faults leave the device untouched. Type 8 is not used by this function, and type 12 is a
  // nest that is checked where it is applied.
  for (int t = 1; t <= 11; t++) {
    if (!tb[t] || t == 8)
      continue;
    // The function number is handed to the driver as an int, so a value such as 0x80000000 would
    // turn negative there.
    if (nla_len(tb[t]) < min_len[t] || nla_get_u32(tb[t]) >= 0x7fffffffu)
      return -EINVAL;
  }
  // Reads the i-th u32 of a record: word(2, 1) is bytes 4 to 7 of attribute 2. Word 0 is the
  // function number. The length check above has to cover each index used below.
  auto word = [&](int t, int i) {
    u32 v;
    memcpy(&v, static_cast<u8 *>(nla_data(tb[t])) + 4 * i, 4);
    return v;
  };
  // Stays if the record holds nothing that is applied below, so an empty record is an error and
  // not a silent success.
  int err = -EINVAL;
  if (tb[1]) {
    if (!ops->ndo_set_vf_mac)
      return -EOPNOTSUPP;
    // The address starts right behind the 4-byte function number. From here on steps take effect
    // one by one, and an error leaves the earlier ones in place.
    err = ops->ndo_set_vf_mac(dev, static_cast<int>(word(1, 0)), static_cast<u8 *>(nla_data(tb[1])) + 4);
    if (err < 0)
      return err;
  }
  if (tb[2]) {
    if (!ops->ndo_set_vf_vlan)
      return -EOPNOTSUPP;
    err = ops->ndo_set_vf_vlan(dev, static_cast<int>(word(2, 0)), static_cast<u16>(word(2, 1)),
                               static_cast<u8>(word(2, 2)), htons(0x8100));
    if (err < 0)
      return err;
  }
  if (tb[12]) {
    // Exactly one well-formed VLAN record.
    nlattr *info = nullptr;
    int count = 0;
    nla_for_each_attr(a, static_cast<nlattr *>(nla_data(tb[12])), nla_len(tb[12]), rem) {
      if (nla_type(a) != 1 || nla_len(a) < 16)
        return -EINVAL;
      info = a;
      count++;
    }
    if (!count)
      return -EINVAL;
    if (count > 1)
      return -EOPNOTSUPP;
    if (!ops->ndo_set_vf_vlan)
      return -EOPNOTSUPP;
    auto *w = static_cast<u32 *>(nla_data(info));
    u16 proto;
    // The protocol lies behind three 32-bit words, at byte 12, and is passed on without
    // conversion. That fits the older form above, which converts its constant with htons, so the
    // driver gets network order from both.
    memcpy(&proto, reinterpret_cast<u8 *>(w) + 12, 2);
    err = ops->ndo_set_vf_vlan(dev, static_cast<int>(w[0]), static_cast<u16>(w[1]), static_cast<u8>(w[2]), proto);
    if (err < 0)
      return err;
  }
  if (tb[3] || tb[6]) {
    if (!ops->ndo_set_vf_rate)
      return -EOPNOTSUPP;
    // A transmit rate keeps no minimum: the driver's record is not read here.
    if (tb[3]) {
      err = ops->ndo_set_vf_rate(dev, static_cast<int>(word(3, 0)), 0, static_cast<int>(word(3, 1)));
      if (err < 0)
        return err;
    }
    if (tb[6]) {
      err = ops->ndo_set_vf_rate(dev, static_cast<int>(word(6, 0)), static_cast<int>(word(6, 1)),
                                 static_cast<int>(word(6, 2)));
      if (err < 0)
        return err;
    }
  }
  if (tb[4]) {
    if (!ops->ndo_set_vf_spoofchk)
      return -EOPNOTSUPP;
    err = ops->ndo_set_vf_spoofchk(dev, static_cast<int>(word(4, 0)), word(4, 1) != 0);
    if (err < 0)
      return err;
  }
  if (tb[5]) {
    if (!ops->ndo_set_vf_link_state)
      return -EOPNOTSUPP;
    err = ops->ndo_set_vf_link_state(dev, static_cast<int>(word(5, 0)), static_cast<int>(word(5, 1)));
    if (err < 0)
      return err;
  }
  if (tb[7]) {
    if (!ops->ndo_set_vf_rss_query_en)
      return -EOPNOTSUPP;
    err = ops->ndo_set_vf_rss_query_en(dev, static_cast<int>(word(7, 0)), word(7, 1) != 0);
    if (err < 0)
      return err;
  }
  if (tb[9]) {
    if (!ops->ndo_set_vf_trust)
      return -EOPNOTSUPP;
    err = ops->ndo_set_vf_trust(dev, static_cast<int>(word(9, 0)), word(9, 1) != 0);
    if (err < 0)
      return err;
  }
  static constexpr int guid_attrs[] = {10, 11};
  for (int t : guid_attrs) {
    if (!tb[t])
      continue;
    if (!ops->ndo_set_vf_guid || dev->type != 32)
      return -EOPNOTSUPP;
    u64 guid;
    // The 64-bit value starts at byte 8, not directly behind the function number, and so ends at
    // 16, the minimum length set for these two types.
    memcpy(&guid, static_cast<u8 *>(nla_data(tb[t])) + 8, 8);
    return ops->ndo_set_vf_guid(dev, static_cast<int>(word(t, 0)), guid, t);
  }
  return err;
}

// Applies the attributes in a fixed order and stops at the first error without undoing earlier
// steps; status remembers whether there were any. On entry, status carries what rtnl_newlink has
// already changed. Success and failure both leave through the label at the end.
int do_setlink(const skbuff *skb, net_device *dev, ifinfomsg *ifm, netlink_ext_ack *extack, nlattr **tb,
               char *ifname, int status) {
  const net_device_ops *ops = dev->netdev_ops;
  // Repeated here although rtnl_newlink has validated too: its group path did so without a device,
  // so the address lengths are first compared with each member's here.
  int err = validate_linkmsg(dev, tb);
  if (err < 0)
    return err;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    // Returns the namespace with a reference held, which each path below drops with put_net.
    net *target = rtnl_link_get_net(dev_net(dev), tb);
    if (IS_ERR(target)) {
      err = PTR_ERR<int>(target);
      goto errout;
    }
    if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN)) {
      put_net(target);
      err = -EPERM;
      goto errout;
    }
    // Comes before the other changes, so these act on the device in its new namespace. An
    // IFLA_MASTER index in the same request is therefore looked up there.
    err = dev_change_net_namespace(dev, target, ifname);
    put_net(target);
    if (err)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MAP]) {
    // The error is set ahead of each test, so a bare jump reports the right one.
    err = -EOPNOTSUPP;
    if (!ops->ndo_set_config)
      goto errout;
    err = -ENODEV;
    if (!netif_device_present(dev))
      goto errout;
    // The attribute's 64-bit block in the driver's narrower record.
    rtnl_link_ifmap u;
    // Copied to a local first because the attribute payload is sure to be aligned to 4 bytes,
    // while the record has 64-bit fields.
    memcpy(&u, nla_data(tb[IFLA_MAP]), sizeof(u));
    ifmap k = {};
    k.mem_start = static_cast<u32>(u.mem_start);
    k.mem_end = static_cast<u32>(u.mem_end);
    k.base_addr = static_cast<u16>(u.base_addr);
    k.irq = static_cast<u8>(u.irq);
    k.dma = u.dma;
    k.port = u.port;
    err = ops->ndo_set_config(dev, &k);
    if (err < 0)
      goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_ADDRESS]) {
    // The larger of the actual need and the generic address type: an Ethernet address needs 2 + 6
    // = 8 bytes and is raised to the full structure, while a very long hardware address gets more
    // than the structure.
    size_t len = sizeof(u16) + dev->addr_len;
    if (len < sizeof(sockaddr_storage))
      len = sizeof(sockaddr_storage);
    auto *sa = static_cast<sockaddr_storage *>(kmalloc(len, GFP_KERNEL));
    if (!sa) {
      err = -ENOMEM;
      goto errout;
    }
    sa->ss_family = dev->type;
    // Copies addr_len bytes whatever the attribute's length; validate_linkmsg has made sure that
    // there are at least that many.
    memcpy(sa->data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
    err = dev_set_mac_address(dev, reinterpret_cast<sockaddr *>(sa));
    kfree(sa);
    if (err)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_MTU]) {
    err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[IFLA_MTU])));
    if (err < 0)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_GROUP]) {
    dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
    status |= DO_SETLINK_NOTIFY;
  }
  // A name given together with an index is a new name. Without an index the name served to find
  // the device, so there is nothing to rename.
  if (ifm->ifi_index > 0 && ifname[0]) {
    err = dev_change_name(dev, ifname);
    if (err < 0)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_IFALIAS]) {
    err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
                        static_cast<size_t>(nla_len(tb[IFLA_IFALIAS])));
    if (err < 0)
      goto errout;
    err = 0;  // the setter answers the alias length
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_BROADCAST]) {
    // Copies no more than addr_len bytes. The notifiers run afterwards so that they see the new
    // broadcast address.
    nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  }
  // Both fields at zero mean that flags are not part of the request. To clear a bit the mask has
  // to name it: flags 0 with mask IFF_UP takes the device down. An up request acts after the new
  // address, MTU and name are in place.
  if (ifm->ifi_flags || ifm->ifi_change) {
    err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0)
      goto errout;
  }
  if (tb[IFLA_MASTER]) {
    err = do_set_master(dev, static_cast<int>(nla_get_u32(tb[IFLA_MASTER])));
    if (err)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_CARRIER]) {
    err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
    if (err)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  if (tb[IFLA_TXQLEN]) {
    err = do_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
    if (err)
      goto errout;
    status |= DO_SETLINK_MODIFIED;
  }
  // Adds nothing to status, since set_operstate sends its own notification when the state really
  // changes.
  if (tb[IFLA_OPERSTATE])
    set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) {
    unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
    {
      bh_guard bh;  // the device-list lock
      // The XOR is not zero exactly when the two values differ, so writing the same mode again
      // asks for no notification.
      if (dev->link_mode ^ value)
        status |= DO_SETLINK_NOTIFY;
      dev->link_mode = value;
    }
  }
  if (tb[IFLA_VFINFO_LIST]) {
    nlattr *attr;
    int rem;
    nla_for_each_attr(attr, static_cast<nlattr *>(nla_data(tb[IFLA_VFINFO_LIST])), nla_len(tb[IFLA_VFINFO_LIST]),
                      rem) {
      // Each element has to be of type 1 and large enough to hold at least one attribute header.
      // Elements before a bad one have already been applied by then.
      if (nla_type(attr) != 1 || nla_len(attr) < NLA_HDRLEN) {
        err = -EINVAL;
        goto errout;
      }
      err = do_setvfinfo(dev, attr);
      if (err < 0)
        goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  if (tb[IFLA_VF_PORTS] || tb[IFLA_PORT_SELF]) {
    // Port profiles belong to drivers with virtual functions; the request
    // is refused when the driver has no port operation.
    err = -EOPNOTSUPP;
    if (!ops->ndo_set_vf_port)
      goto errout;
    if (tb[IFLA_VF_PORTS]) {
      nlattr *attr;
      int rem;
      nla_for_each_attr(attr, static_cast<nlattr *>(nla_data(tb[IFLA_VF_PORTS])), nla_len(tb[IFLA_VF_PORTS]), rem) {
        if (nla_type(attr) != 1 || nla_len(attr) < NLA_HDRLEN) {
          err = -EINVAL;
          goto errout;
        }
        // Types 0 to 7 are kept and higher ones ignored. Entry 1 carries the function number and
        // is required in this list.
        nlattr *port[8] = {};
        nlattr *pa;
        int prem;
        nla_for_each_attr(pa, static_cast<nlattr *>(nla_data(attr)), nla_len(attr), prem) if (nla_type(pa) <= 7)
            port[nla_type(pa)] = pa;
        if (!port[1]) {
          err = -EOPNOTSUPP;
          goto errout;
        }
        err = ops->ndo_set_vf_port(dev, static_cast<int>(nla_get_u32(port[1])), reinterpret_cast<void **>(port));
        if (err < 0)
          goto errout;
      }
    }
    if (tb[IFLA_PORT_SELF]) {
      nlattr *port[8] = {};
      nlattr *pa;
      int prem;
      nla_for_each_attr(pa, static_cast<nlattr *>(nla_data(tb[IFLA_PORT_SELF])), nla_len(tb[IFLA_PORT_SELF]), prem)
        if (nla_type(pa) <= 7)
          port[nla_type(pa)] = pa;
      // The device's own port has no function number, so -1 is passed in its place.
      err = ops->ndo_set_vf_port(dev, -1, reinterpret_cast<void **>(port));
      if (err < 0)
        goto errout;
    }
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_AF_SPEC]) {
    nlattr *af;
    int rem;
    nla_for_each_attr(af, static_cast<nlattr *>(nla_data(tb[IFLA_AF_SPEC])), nla_len(tb[IFLA_AF_SPEC]), rem) {
      const rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
      // Cannot fire for a request that passed validate_linkmsg above, as long as the family list
      // does not change in between; the RTNL mutex must be held across both walks.
      BUG_ON(!af_ops);
      err = af_ops->set_link_af(dev, af);
      if (err < 0)
        goto errout;
      status |= DO_SETLINK_NOTIFY;
    }
  }
  if (tb[IFLA_PROTO_DOWN]) {
    err = dev_change_proto_down(dev, nla_get_u8(tb[IFLA_PROTO_DOWN]));
    if (err)
      goto errout;
    status |= DO_SETLINK_NOTIFY;
  }
  if (tb[IFLA_XDP]) {
    nlattr *xdp[IFLA_XDP_MAX + 1];
    err = nla_parse(xdp, IFLA_XDP_MAX, static_cast<nlattr *>(nla_data(tb[IFLA_XDP])), nla_len(tb[IFLA_XDP]),
                    ifla_xdp_policy, nullptr);
    if (err < 0)
      goto errout;
    // These two describe the present state and are refused as input.
    if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID]) {
      err = -EINVAL;
      goto errout;
    }
    u32 xdp_flags = 0;
    if (xdp[IFLA_XDP_FLAGS]) {
      xdp_flags = nla_get_u32(xdp[IFLA_XDP_FLAGS]);
      // Refuses bits outside the low four and more than one of bits 1 to 3. Flags 0x3 pass,
      // because 0x3 & 0xE has one bit set; 0x6 has two and is refused, and 0x10 lies outside the
      // mask.
      if ((xdp_flags & ~0xFu) || __builtin_popcount(xdp_flags & 0xEu) > 1) {
        err = -EINVAL;
        goto errout;
      }
    }
    // A nest without a descriptor attaches and removes nothing, but its flags are still checked.
    if (xdp[IFLA_XDP_FD]) {
      err = dev_change_xdp_fd(dev, extack, nla_get_s32(xdp[IFLA_XDP_FD]), xdp_flags);
      if (err)
        goto errout;
    }
    status |= DO_SETLINK_NOTIFY;
  }

errout:
  if (status & DO_SETLINK_MODIFIED) {
    // Sends one notification for the whole request, after the last step, and also when a later
    // step failed, because the changes made so far are real.
    if ((status & DO_SETLINK_NOTIFY) == DO_SETLINK_NOTIFY)
      netdev_state_change(dev);
    // Limited in rate because whoever sends the requests could otherwise flood the log with
    // failing ones.
    if (err < 0 && net_ratelimit())
      pr_warn("A link change request failed with some changes committed already. Interface %s may have been left "
              "with an inconsistent configuration, please check.\n",
              dev->name);
  }
  return err;
}

}  // namespace

int rtnl_setlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  return with_link_request(skb, nlh, extack, [&](link_request &req) {
    return req.dev ? do_setlink(skb, req.dev, req.ifm, extack, req.tb, req.ifname, 0) : req.err;
  });
}

// ---- DELLINK ---------------------------------------------------------------------------------------------------------

namespace {

int rtnl_group_dellink(net *n, int group) {
  // Group 0 cannot be deleted as a whole.
  if (!group)
    return -EPERM;
  bool found = false;
  net_device *dev;
  // A first pass without side effects: if one member cannot be deleted this way, the request fails
  // before any device is touched. The second pass can then call dellink without testing for it.
  for_each_netdev(n, dev) {
    if (dev->group == group) {
      found = true;
      const rtnl_link_ops *ops = dev->rtnl_link_ops;
      if (!ops || !ops->dellink)
        return -EOPNOTSUPP;
    }
  }
  if (!found)
    return -ENODEV;
  // Collects the members so that they are unregistered in one batch instead of one after the
  // other.
  LIST_HEAD(list_kill);
  net_device *aux;
  // The safe form keeps the next device at hand, since a type's dellink may change the list during
  // the walk.
  for_each_netdev_safe(n, dev, aux) {
    if (dev->group == group)
      dev->rtnl_link_ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
  return 0;
}

}  // namespace

int rtnl_dellink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  return with_link_request(skb, nlh, extack, [](link_request &req) {
    if (req.dev)
      return rtnl_delete_link(req.dev);
    // No index and no name: a group's links.
    if (req.ifm->ifi_index <= 0 && !req.tb[IFLA_IFNAME] && req.tb[IFLA_GROUP])
      return rtnl_group_dellink(req.n, static_cast<int>(nla_get_u32(req.tb[IFLA_GROUP])));
    return req.err;
  });
}

// ---- NEWLINK ------------------------------------------------------------------------------------------------------------

int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm) {
  // Kept from before the change so that the notification can tell which bits moved.
  unsigned int old_flags = dev->flags;
  if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
    // The variant that does not notify by itself; the one notification is sent below, once the
    // link state is known.
    int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0)
      return err;
  }
  if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
    __dev_notify_flags(dev, old_flags, (old_flags ^ dev->flags));
  } else {
    dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
    // The first configuration of a new link reports all bits as changed, so listeners take it as a
    // new link and not as a small flag update. The state is set first, so later calls report just
    // the difference.
    __dev_notify_flags(dev, old_flags, ~0u);
  }
  return 0;
}

// Allocates a device and fills in its first attributes, but does not register it; the caller must
// register or free it. Errors come back as error pointers and not as null. The attributes must
// have been parsed with the link policy, since address lengths are not checked again here.
net_device *rtnl_create_link(net *n, const char *ifname, unsigned char name_assign_type, const rtnl_link_ops *ops,
                             nlattr *tb[]) {
  unsigned int num_tx_queues = 1, num_rx_queues = 1;
  // The request comes before the type's own default, and that before 1. The range check covers all
  // three sources.
  if (tb[IFLA_NUM_TX_QUEUES])
    num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
  else if (ops->get_num_tx_queues)
    num_tx_queues = ops->get_num_tx_queues();
  if (tb[IFLA_NUM_RX_QUEUES])
    num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
  else if (ops->get_num_rx_queues)
    num_rx_queues = ops->get_num_rx_queues();
  if (num_tx_queues < 1 || num_tx_queues > 4096 || num_rx_queues < 1 || num_rx_queues > 4096)
    return ERR_PTR<net_device>(-EINVAL);
  net_device *dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), ifname, name_assign_type, ops->setup,
                                     num_tx_queues, num_rx_queues);
  if (!dev)
    return ERR_PTR<net_device>(-ENOMEM);
  (void)n;
  dev->rtnl_link_ops = ops;
  dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
  if (tb[IFLA_MTU]) {
    u32 mtu = nla_get_u32(tb[IFLA_MTU]);
    // Needs the device, because the limits are known once the type's setup has run. The MTU is
    // stored only if it passes.
    int err = dev_validate_mtu(dev, static_cast<int>(mtu));
    if (err) {
      free_netdev(dev);
      return ERR_PTR<net_device>(err);
    }
    dev->mtu = mtu;
  }
  if (tb[IFLA_ADDRESS]) {
    memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), static_cast<size_t>(nla_len(tb[IFLA_ADDRESS])));
    // Marks the address as set explicitly, so that a type's newlink can tell that it need not make
    // one up.
    dev->addr_assign_type = NET_ADDR_SET;
  }
  if (tb[IFLA_BROADCAST])
    memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), static_cast<size_t>(nla_len(tb[IFLA_BROADCAST])));
  if (tb[IFLA_TXQLEN])
    dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
  if (tb[IFLA_OPERSTATE])
    set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE])
    dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
  if (tb[IFLA_GROUP])
    dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
  return dev;
}

// Three requests share this message: changing an existing device, changing all devices of a group,
// and creating a link. Which one applies depends on whether a device was found and on
// NLM_F_CREATE. The function starts over once if it had to load a module for the kind.
int rtnl_newlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[IFLA_MAX + 1];
  nlattr *linkinfo[IFLA_INFO_MAX + 1];
  char kind[MODULE_NAME_LEN];
  char ifname[IFNAMSIZ];
  int err;
  bool module_requested = false;
replay:
  err = rtnl_link_request_parse(nlh, tb, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  if (tb[IFLA_IFNAME])
    nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  else
    ifname[0] = 0;
  net_device *dev = nullptr;
  if (ifm->ifi_index > 0)
    dev = __dev_get_by_index(n, ifm->ifi_index);
  else if (ifname[0])
    dev = __dev_get_by_name(n, ifname);
  const rtnl_link_ops *m_ops = dev ? master_link_ops(dev) : nullptr;

  // For a name or index that was not found the device is null here, which leaves out the address
  // length checks.
  err = validate_linkmsg(dev, tb);
  if (err < 0)
    return err;
  if (tb[IFLA_LINKINFO]) {
    err = nla_parse(linkinfo, IFLA_INFO_MAX, static_cast<nlattr *>(nla_data(tb[IFLA_LINKINFO])),
                    nla_len(tb[IFLA_LINKINFO]), ifla_info_policy, nullptr);
    if (err < 0)
      return err;
  } else {
    // The code below tests entries of this table whether or not the request had link info, so it
    // must not keep stack contents. When there is link info, nla_parse clears the table itself.
    memset(linkinfo, 0, sizeof(linkinfo));
  }
  const rtnl_link_ops *ops = nullptr;
  if (linkinfo[IFLA_INFO_KIND]) {
    nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
    ops = rtnl_link_ops_get(kind);
  } else {
    kind[0] = 0;
  }

  // The type's own attributes, parsed into tables big enough for any type.
  constexpr int DATA_MAX = 64;
  nlattr *attr[DATA_MAX + 1], *slave_attr[DATA_MAX + 1];
  nlattr **data = nullptr, **slave_data = nullptr;
  if (ops) {
    // A type numbering its attributes up to 64 just fits, with 65 entries for 0 to 64; a larger
    // one would make the parse write past the table.
    if (ops->maxtype > DATA_MAX)
      return -EINVAL;
    if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
      err = nla_parse(attr, ops->maxtype, static_cast<nlattr *>(nla_data(linkinfo[IFLA_INFO_DATA])),
                      nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy, nullptr);
      if (err < 0)
        return err;
      data = attr;
    }
    if (ops->validate) {
      // The data pointer is null if the request has no type data or the type takes none, so a
      // type's validate must allow for null.
      err = ops->validate(tb, data, extack);
      if (err < 0)
        return err;
    }
  }
  if (m_ops) {
    if (m_ops->slave_maxtype > DATA_MAX)
      return -EINVAL;
    if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
      err = nla_parse(slave_attr, m_ops->slave_maxtype, static_cast<nlattr *>(nla_data(linkinfo[IFLA_INFO_SLAVE_DATA])),
                      nla_len(linkinfo[IFLA_INFO_SLAVE_DATA]), m_ops->slave_policy, nullptr);
      if (err < 0)
        return err;
      slave_data = slave_attr;
    }
  }

  if (dev) {
    // Handed on to do_setlink, so that a type change made here is announced there, or mentioned in
    // its warning if a later step fails.
    int status = 0;
    if (nlh->nlmsg_flags & NLM_F_EXCL)
      return -EEXIST;
    if (nlh->nlmsg_flags & NLM_F_REPLACE)
      return -EOPNOTSUPP;
    if (linkinfo[IFLA_INFO_DATA]) {
      // A request cannot turn a device into another type: the kind must be given and must match
      // the device's own. Type data without a kind ends here as well.
      if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
        return -EOPNOTSUPP;
      err = ops->changelink(dev, tb, data, extack);
      if (err < 0)
        return err;
      status |= DO_SETLINK_NOTIFY;
    }
    if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
      if (!m_ops || !m_ops->slave_changelink)
        return -EOPNOTSUPP;
      err = m_ops->slave_changelink(netdev_master_upper_dev_get(dev), dev, tb, slave_data, extack);
      if (err < 0)
        return err;
      status |= DO_SETLINK_NOTIFY;
    }
    return do_setlink(skb, dev, ifm, extack, tb, ifname, status);
  }

  // Without the create flag a request may still address a group. A group without members then
  // gives 0, unlike rtnl_group_dellink, which reports -ENODEV.
  if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
    if (ifm->ifi_index == 0 && tb[IFLA_GROUP]) {
      int group = static_cast<int>(nla_get_u32(tb[IFLA_GROUP]));
      net_device *d, *aux;
      // The safe walk is needed because do_setlink can move a device to another namespace, which
      // takes it off this list.
      for_each_netdev_safe(n, d, aux) {
        if (d->group == group) {
          // An empty name, because one new name cannot be given to several devices.
          char none[1] = {};
          err = do_setlink(skb, d, ifm, extack, tb, none, 0);
          if (err < 0)
            return err;
        }
      }
      return 0;
    }
    return -ENODEV;
  }

  if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
    return -EOPNOTSUPP;
  if (!ops) {
    if (kind[0] && !module_requested) {
      // The mutex is released because a module registers its link type while loading and needs the
      // mutex for that. For the kind "dummy" the request is for rtnl-link-dummy.
      __rtnl_unlock();
      (void)__request_module(true, "rtnl-link-%s", kind);
      rtnl_lock();
      module_requested = true;
      // Other requests may have run while the mutex was free, so devices and types found earlier
      // can be gone. Everything is looked up again from the top. The flag set above keeps this to
      // one load attempt.
      if (rtnl_link_ops_get(kind))
        goto replay;
    }
    return -EOPNOTSUPP;
  }
  if (!ops->setup)
    return -EOPNOTSUPP;

  unsigned char name_assign_type = NET_NAME_USER;
  if (!ifname[0]) {
    // Gives a pattern, not a name: for the kind "dummy" the result is "dummy%d", and the number is
    // filled in when the device gets its final name.
    snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
    name_assign_type = NET_NAME_ENUM;
  }
  // Holds a reference from here on, so later exits go through the out label, which drops it.
  net *dest_net = rtnl_link_get_net(n, tb);
  if (IS_ERR(dest_net))
    return PTR_ERR<int>(dest_net);
  err = -EPERM;
  if (!netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
    goto out;
  if (tb[IFLA_LINK_NETNSID]) {
    int id = nla_get_s32(tb[IFLA_LINK_NETNSID]);
    net *link_net = get_net_ns_by_id(dest_net, id);
    if (!link_net) {
      err = -EINVAL;
      goto out;
    }
    put_net(link_net);
  }
  dev = rtnl_create_link(dest_net, ifname, name_assign_type, ops, tb);
  if (IS_ERR(dev)) {
    err = PTR_ERR<int>(dev);
    goto out;
  }
  // A positive index gets this far because no device in the requester's namespace has it. Zero
  // leaves the choice to registration.
  dev->ifindex = ifm->ifi_index;
  if (ops->newlink) {
    err = ops->newlink(n, dev, tb, data, extack);
    if (err < 0) {
      // A device never registered, or refused by a registration notifier, is
      // freed here; one that got further is freed by its unregistration.
      if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_UNREGISTERED)
        free_netdev(dev);
      goto out;
    }
  } else {
    // A type without its own newlink needs nothing beyond plain registration. With newlink,
    // registering the device is that callback's task.
    err = register_netdevice(dev);
    if (err < 0) {
      free_netdev(dev);
      goto out;
    }
  }
  // Comes after registration, since bringing a device up requires a registered one. From here on a
  // failure has to unregister the device and cannot simply free it.
  err = rtnl_configure_link(dev, ifm);
  if (err < 0)
    goto out_unregister;
  if (tb[IFLA_MASTER]) {
    err = do_set_master(dev, static_cast<int>(nla_get_u32(tb[IFLA_MASTER])));
    if (err)
      goto out_unregister;
  }
// Success passes here too, with err at 0.
out:
  put_net(dest_net);
  return err;
out_unregister:
  // A type with its own newlink may have set up more than the device, so its own dellink undoes it
  // and queues the device for the batch call. The device must not be used after this, and the jump
  // back drops the namespace reference.
  if (ops->newlink) {
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
  } else {
    unregister_netdevice(dev);
  }
  goto out;
}

}  // namespace zavik

// The bridge ioctls: the device-less ones of every socket (bridges made,
// deleted and listed by name, in the new and the old command forms), and
// ports attached and detached through the bridge device.
#include "br_private.h"

#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/if.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr unsigned int SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89a0, SIOCBRDELBR = 0x89a1,
                       SIOCBRADDIF = 0x89a2, SIOCBRDELIF = 0x89a3, SIOCDEVPRIVATE = 0x89f0;
constexpr unsigned long BRCTL_GET_VERSION = 0, BRCTL_GET_BRIDGES = 1, BRCTL_ADD_BRIDGE = 2, BRCTL_DEL_BRIDGE = 3;
constexpr int BRCTL_VERSION = 1;

int get_bridge_ifindices(net *n, int *indices, int num) {
  int i = 0;
  net_device *dev;
  rcu_read_guard rcu;
  for_each_netdev_rcu(n, dev) {
    if (i >= num)
      break;
    if (dev->priv_flags & IFF_EBRIDGE)
      indices[i++] = dev->ifindex;
  }
  return i;
}

// A name from user space, always terminated.
int name_from_user(char (&buf)[IFNAMSIZ], const void __user *src) {
  if (copy_from_user(buf, src, IFNAMSIZ))
    return -EFAULT;
  buf[IFNAMSIZ - 1] = 0;
  return 0;
}

int old_deviceless(net *n, void __user *uarg) {
  u32 args[3];
  if (copy_from_user(args, uarg, sizeof(args)))
    return -EFAULT;
  switch (args[0]) {
  case BRCTL_GET_VERSION:
    return BRCTL_VERSION;
  case BRCTL_GET_BRIDGES: {
    if (args[2] >= 2048)
      return -ENOMEM;
    auto *indices = static_cast<int *>(kcalloc(args[2], sizeof(int), GFP_KERNEL));
    if (!indices)
      return -ENOMEM;
    args[2] = static_cast<u32>(get_bridge_ifindices(n, indices, static_cast<int>(args[2])));
    int ret = copy_to_user(reinterpret_cast<void __user *>(static_cast<uintptr_t>(args[1])), indices,
                           args[2] * sizeof(int))
                  ? -EFAULT
                  : static_cast<int>(args[2]);
    kfree(indices);
    return ret;
  }
  case BRCTL_ADD_BRIDGE:
  case BRCTL_DEL_BRIDGE: {
    if (!capable(CAP_NET_ADMIN))
      return -EPERM;
    char buf[IFNAMSIZ];
    if (int err = name_from_user(buf, reinterpret_cast<void __user *>(static_cast<uintptr_t>(args[1]))))
      return err;
    return args[0] == BRCTL_ADD_BRIDGE ? br_add_bridge(n, buf) : br_del_bridge(n, buf);
  }
  }
  return -EOPNOTSUPP;
}

int add_del_if(net_bridge *br, int ifindex, bool isadd) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  net_device *dev = __dev_get_by_index(dev_net(br->dev), ifindex);
  if (!dev)
    return -EINVAL;
  return isadd ? br_add_if(br, dev) : br_del_if(br, dev);
}

constexpr unsigned long BRCTL_ADD_IF = 4, BRCTL_DEL_IF = 5, BRCTL_GET_BRIDGE_INFO = 6, BRCTL_GET_PORT_LIST = 7,
                        BRCTL_SET_BRIDGE_FORWARD_DELAY = 8, BRCTL_SET_BRIDGE_HELLO_TIME = 9,
                        BRCTL_SET_BRIDGE_MAX_AGE = 10, BRCTL_SET_AGEING_TIME = 11, BRCTL_SET_GC_INTERVAL = 12,
                        BRCTL_GET_PORT_INFO = 13, BRCTL_SET_BRIDGE_STP_STATE = 14,
                        BRCTL_SET_BRIDGE_PRIORITY = 15, BRCTL_SET_PORT_PRIORITY = 16, BRCTL_SET_PATH_COST = 17,
                        BRCTL_GET_FDB_ENTRIES = 18;

// The bridge record of the old interface; times in 1/100 s.
struct __bridge_info {
  u8 designated_root[8];
  u8 bridge_id[8];
  u32 root_path_cost;
  u32 max_age, hello_time, forward_delay;
  u32 bridge_max_age, bridge_hello_time, bridge_forward_delay;
  u8 topology_change, topology_change_detected, root_port, stp_enabled;
  u32 ageing_time, gc_interval;
  u32 hello_timer_value, tcn_timer_value, topology_change_timer_value, gc_timer_value;
};
static_assert(sizeof(__bridge_info) == 72, "the bridge record");

struct __port_info {
  u8 designated_root[8];
  u8 designated_bridge[8];
  u16 port_id, designated_port;
  u32 path_cost, designated_cost;
  u8 state, top_change_ack, config_pending, unused0;
  u32 message_age_timer_value, forward_delay_timer_value, hold_timer_value, unused1;
};
static_assert(sizeof(__port_info) == 48, "the port record");

void __user *uptr(u32 v) { return reinterpret_cast<void __user *>(static_cast<uintptr_t>(v)); }

int get_fdb_entries(net_bridge *br, void __user *userbuf, unsigned long maxnum, unsigned long offset) {
  constexpr unsigned long FDB_RECORD = 16, FDB_MAX = 256;  // one page of records
  if (maxnum > FDB_MAX)
    maxnum = FDB_MAX;
  if (!maxnum)
    return 0;
  void *buf = kcalloc(maxnum, FDB_RECORD, GFP_KERNEL);
  if (!buf)
    return -ENOMEM;
  int num = br_fdb_fillbuf(br, buf, maxnum, offset);
  if (num > 0 && copy_to_user(userbuf, buf, static_cast<unsigned long>(num) * FDB_RECORD))
    num = -EFAULT;
  kfree(buf);
  return num;
}

int old_dev_ioctl(net_device *dev, ifreq *rq) {
  net_bridge *br = netdev_bridge(dev);
  u32 args[4];
  if (copy_from_user(args, rq->ifr_ifru.ifru_data, sizeof(args)))
    return -EFAULT;
  auto need_cap = [] { return capable(CAP_NET_ADMIN); };
  int ret;
  switch (args[0]) {
  case BRCTL_ADD_IF:
  case BRCTL_DEL_IF:
    return add_del_if(br, static_cast<int>(args[1]), args[0] == BRCTL_ADD_IF);
  case BRCTL_GET_BRIDGE_INFO: {
    __bridge_info b{};
    memcpy(b.designated_root, &br->designated_root, 8);
    memcpy(b.bridge_id, &br->bridge_id_, 8);
    b.root_path_cost = br->root_path_cost;
    b.max_age = static_cast<u32>(br->max_age);
    b.hello_time = static_cast<u32>(br->hello_time);
    b.forward_delay = static_cast<u32>(br->forward_delay);
    b.bridge_max_age = static_cast<u32>(br->bridge_max_age);
    b.bridge_hello_time = static_cast<u32>(br->bridge_hello_time);
    b.bridge_forward_delay = static_cast<u32>(br->bridge_forward_delay);
    b.topology_change = br->topology_change;
    b.topology_change_detected = br->topology_change_detected;
    b.root_port = static_cast<u8>(br->root_port);
    b.stp_enabled = br->stp_enabled != BR_NO_STP;
    b.ageing_time = static_cast<u32>(br->ageing_time);
    b.hello_timer_value = static_cast<u32>(br_timer_value(&br->hello_timer));
    b.tcn_timer_value = static_cast<u32>(br_timer_value(&br->tcn_timer));
    b.topology_change_timer_value = static_cast<u32>(br_timer_value(&br->topology_change_timer));
    b.gc_timer_value = static_cast<u32>(br_timer_value(&br->gc_work.timer));
    return copy_to_user(uptr(args[1]), &b, sizeof(b)) ? -EFAULT : 0;
  }
  case BRCTL_GET_PORT_LIST: {
    int num = static_cast<int>(args[2]);
    if (num < 0)
      return -EINVAL;
    if (num == 0)
      num = 256;
    if (num > BR_MAX_PORTS)
      num = BR_MAX_PORTS;
    auto *indices = static_cast<int *>(kcalloc(static_cast<size_t>(num), sizeof(int), GFP_KERNEL));
    if (!indices)
      return -ENOMEM;
    {
      rcu_read_guard rcu;
      net_bridge_port *p;
      list_for_each_entry(p, &br->port_list, list) {
        if (p->port_no < num)
          indices[p->port_no] = p->dev->ifindex;
      }
    }
    ret = copy_to_user(uptr(args[1]), indices, static_cast<unsigned long>(num) * sizeof(int)) ? -EFAULT : num;
    kfree(indices);
    return ret;
  }
  case BRCTL_SET_BRIDGE_FORWARD_DELAY:
    if (!need_cap())
      return -EPERM;
    ret = br_set_forward_delay(br, args[1]);
    break;
  case BRCTL_SET_BRIDGE_HELLO_TIME:
    if (!need_cap())
      return -EPERM;
    ret = br_set_hello_time(br, args[1]);
    break;
  case BRCTL_SET_BRIDGE_MAX_AGE:
    if (!need_cap())
      return -EPERM;
    ret = br_set_max_age(br, args[1]);
    break;
  case BRCTL_SET_AGEING_TIME:
    if (!need_cap())
      return -EPERM;
    ret = br_set_ageing_time(br, args[1]);
    break;
  case BRCTL_SET_GC_INTERVAL:
    return -EOPNOTSUPP;
  case BRCTL_GET_PORT_INFO: {
    __port_info p{};
    {
      rcu_read_guard rcu;
      net_bridge_port *pt = args[2] <= 0xffff ? br_get_port(br, static_cast<u16>(args[2])) : nullptr;
      if (!pt)
        return -EINVAL;
      memcpy(p.designated_root, &pt->designated_root, 8);
      memcpy(p.designated_bridge, &pt->designated_bridge, 8);
      p.port_id = pt->port_id_;
      p.designated_port = pt->designated_port;
      p.path_cost = pt->path_cost;
      p.designated_cost = pt->designated_cost;
      p.state = pt->state;
      p.top_change_ack = pt->topology_change_ack;
      p.config_pending = pt->config_pending;
      p.message_age_timer_value = static_cast<u32>(br_timer_value(&pt->message_age_timer));
      p.forward_delay_timer_value = static_cast<u32>(br_timer_value(&pt->forward_delay_timer));
      p.hold_timer_value = static_cast<u32>(br_timer_value(&pt->hold_timer));
    }
    return copy_to_user(uptr(args[1]), &p, sizeof(p)) ? -EFAULT : 0;
  }
  case BRCTL_SET_BRIDGE_STP_STATE:
    if (!need_cap())
      return -EPERM;
    br_stp_set_enabled(br, args[1]);
    ret = 0;
    break;
  case BRCTL_SET_BRIDGE_PRIORITY:
    if (!need_cap())
      return -EPERM;
    br_stp_set_bridge_priority(br, static_cast<u16>(args[1]));
    ret = 0;
    break;
  case BRCTL_SET_PORT_PRIORITY:
  case BRCTL_SET_PATH_COST: {
    if (!need_cap())
      return -EPERM;
    net_bridge_port *p;
    {
      bh_guard lock;  // the bridge lock
      p = args[1] <= 0xffff ? br_get_port(br, static_cast<u16>(args[1])) : nullptr;
      if (!p)
        ret = -EINVAL;
      else if (args[0] == BRCTL_SET_PORT_PRIORITY)
        ret = br_stp_set_port_priority(p, args[2]);
      else
        ret = br_stp_set_path_cost(p, args[2]);
    }
    if (!ret)
      br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    return ret;
  }
  case BRCTL_GET_FDB_ENTRIES:
    return get_fdb_entries(br, uptr(args[1]), args[2], args[3]);
  default:
    return -EOPNOTSUPP;
  }
  if (!ret)
    netdev_state_change(br->dev);
  return ret;
}

}  // namespace

int br_dev_ioctl(net_device *dev, ifreq *rq, int cmd) {
  net_bridge *br = netdev_bridge(dev);
  switch (static_cast<unsigned int>(cmd)) {
  case SIOCDEVPRIVATE:
    return old_dev_ioctl(dev, rq);
  case SIOCBRADDIF:
  case SIOCBRDELIF:
    return add_del_if(br, rq->ifr_ifru.ifru_ivalue, static_cast<unsigned int>(cmd) == SIOCBRADDIF);
  }
  return -EOPNOTSUPP;
}

int br_ioctl_deviceless_stub(net *n, unsigned int cmd, void __user *uarg) {
  switch (cmd) {
  case SIOCGIFBR:
  case SIOCSIFBR:
    return old_deviceless(n, uarg);
  case SIOCBRADDBR:
  case SIOCBRDELBR: {
    if (!capable(CAP_NET_ADMIN))
      return -EPERM;
    char buf[IFNAMSIZ];
    if (int err = name_from_user(buf, uarg))
      return err;
    return cmd == SIOCBRADDBR ? br_add_bridge(n, buf) : br_del_bridge(n, buf);
  }
  }
  return -EOPNOTSUPP;
}

}  // namespace zavik

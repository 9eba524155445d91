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
  rcu_read_lock();
  for_each_netdev_rcu(n, dev) {
    if (i >= num)
      break;
    if (dev->priv_flags & IFF_EBRIDGE)
      indices[i++] = dev->ifindex;
  }
  rcu_read_unlock();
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

}  // namespace

int br_dev_ioctl(net_device *dev, ifreq *rq, int cmd) {
  net_bridge *br = netdev_bridge(dev);
  switch (static_cast<unsigned int>(cmd)) {
  case SIOCDEVPRIVATE:
    return br_old_dev_ioctl(dev, rq, cmd);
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

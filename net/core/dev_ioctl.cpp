// The interface-control ioctls every socket accepts: reading and changing a
// device's flags, MTU, addresses, queue length, name and hardware map, the
// MII, time-stamping, bonding, bridge and private commands handed to the
// driver, the interface list (SIOCGIFCONF) and loading device modules.
#include <net/net_namespace.h>
#include <net/wext.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/if.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

using gifconf_func_t = int (*)(net_device *dev, char __user *bufptr, int len);

namespace {

constexpr unsigned NPROTO = 44;
gifconf_func_t gifconf_list[NPROTO];

// The queue-length change event.
constexpr unsigned long NETDEV_CHANGE_TX_QUEUE_LEN = 30;

struct ifconf_rec {
  int ifc_len;
  char __user *ifc_buf;
};
static_assert(sizeof(ifconf_rec) == 8 || sizeof(void *) == 8, "the interface list request is 8 bytes");

// The hardware map in the request's union is the drivers' record.
static_assert(sizeof(ifmap) == 16, "the request's map is 16 bytes");

struct hwtstamp_config {
  int flags;
  int tx_type;
  int rx_filter;
};

sockaddr *ifr_addr(ifreq *ifr) { return reinterpret_cast<sockaddr *>(ifr->ifr_ifru.ifru_raw); }
ifmap *ifr_map(ifreq *ifr) { return reinterpret_cast<ifmap *>(ifr->ifr_ifru.ifru_raw); }
short *ifr_flags(ifreq *ifr) { return reinterpret_cast<short *>(ifr->ifr_ifru.ifru_raw); }
char *ifr_newname(ifreq *ifr) { return reinterpret_cast<char *>(ifr->ifr_ifru.ifru_raw); }

int dev_ifconf(net *n, char __user *arg) {
  ifconf_rec ifc;
  if (copy_from_user(&ifc, arg, sizeof(ifc)))
    return -EFAULT;
  char __user *pos = ifc.ifc_buf;
  int len = ifc.ifc_len;
  int total = 0;
  net_device *dev;
  for_each_netdev(n, dev) {
    for (unsigned i = 0; i < NPROTO; i++) {
      if (!gifconf_list[i])
        continue;
      int done = pos ? gifconf_list[i](dev, pos + total, len - total) : gifconf_list[i](dev, nullptr, 0);
      if (done < 0)
        return -EFAULT;
      total += done;
    }
  }
  ifc.ifc_len = total;
  return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// The reads that need no lock but RCU.
int dev_ifsioc_locked(net *n, ifreq *ifr, unsigned int cmd) {
  rcu_read_lock();
  net_device *dev = dev_get_by_name_rcu(n, ifr->ifr_name);
  int err = 0;
  if (!dev) {
    err = -ENODEV;
  } else {
    switch (cmd) {
      case 0x8913:  // SIOCGIFFLAGS
        *ifr_flags(ifr) = static_cast<short>(dev_get_flags(dev));
        break;
      case 0x891d:  // SIOCGIFMETRIC
        ifr->ifr_ifru.ifru_ivalue = 0;
        break;
      case 0x8921:  // SIOCGIFMTU
        ifr->ifr_ifru.ifru_ivalue = static_cast<int>(dev->mtu);
        break;
      case 0x8927: {  // SIOCGIFHWADDR
        sockaddr *sa = ifr_addr(ifr);
        if (!dev->addr_len)
          memset(sa->sa_data, 0, sizeof(sa->sa_data));
        else
          memcpy(sa->sa_data, dev->dev_addr, min(sizeof(sa->sa_data), static_cast<size_t>(dev->addr_len)));
        sa->sa_family = dev->type;
        break;
      }
      case 0x8929:  // SIOCGIFSLAVE
        err = -EINVAL;
        break;
      case 0x8933:  // SIOCGIFINDEX
        ifr->ifr_ifru.ifru_ivalue = dev->ifindex;
        break;
      case 0x8942:  // SIOCGIFTXQLEN
        ifr->ifr_ifru.ifru_ivalue = static_cast<int>(dev->tx_queue_len);
        break;
      case 0x8970: {  // SIOCGIFMAP
        ifmap *m = ifr_map(ifr);
        m->mem_start = static_cast<u32>(dev->mem_start);
        m->mem_end = static_cast<u32>(dev->mem_end);
        m->base_addr = static_cast<u16>(dev->base_addr);
        m->irq = static_cast<u8>(dev->irq);
        m->dma = dev->dma;
        m->port = dev->if_port;
        break;
      }
      default:
        err = -EINVAL;
        break;
    }
  }
  rcu_read_unlock();
  return err;
}

int net_hwtstamp_validate(ifreq *ifr) {
  hwtstamp_config cfg;
  if (copy_from_user(&cfg, ifr->ifr_ifru.ifru_data, sizeof(cfg)))
    return -EFAULT;
  if (cfg.flags)
    return -EINVAL;
  if (cfg.tx_type < 0 || cfg.tx_type > 2 || cfg.rx_filter < 0 || cfg.rx_filter > 15)
    return -ERANGE;
  return 0;
}

bool driver_command(unsigned int cmd) {
  return (cmd >= 0x89f0 && cmd <= 0x89ff) || cmd == 0x8947 || cmd == 0x8948 || cmd == 0x8949 || cmd == 0x894a ||
         cmd == 0x89b0 || cmd == 0x89b1 || (cmd >= 0x8990 && cmd <= 0x8995) || cmd == 0x89a2 || cmd == 0x89a3;
}

// The commands performed under RTNL.
int dev_ifsioc(net *n, ifreq *ifr, unsigned int cmd) {
  net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
  if (!dev)
    return -ENODEV;
  const net_device_ops *ops = dev->netdev_ops;
  switch (cmd) {
    case 0x8914:  // SIOCSIFFLAGS
      return dev_change_flags(dev, static_cast<unsigned short>(*ifr_flags(ifr)));
    case 0x891e:  // SIOCSIFMETRIC
      return -EOPNOTSUPP;
    case 0x8922:  // SIOCSIFMTU
      return dev_set_mtu(dev, ifr->ifr_ifru.ifru_ivalue);
    case 0x8924:  // SIOCSIFHWADDR
      // The request carries 14 address bytes; a longer address cannot come from it.
      if (dev->addr_len > sizeof(ifr_addr(ifr)->sa_data))
        return -EINVAL;
      return dev_set_mac_address(dev, ifr_addr(ifr));
    case 0x8937: {  // SIOCSIFHWBROADCAST
      sockaddr *sa = ifr_addr(ifr);
      if (sa->sa_family != dev->type)
        return -EINVAL;
      memcpy(dev->broadcast, sa->sa_data, min(sizeof(sa->sa_data), static_cast<size_t>(dev->addr_len)));
      (void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
      return 0;
    }
    case 0x8971:  // SIOCSIFMAP
      if (!ops->ndo_set_config)
        return -EOPNOTSUPP;
      if (!netif_device_present(dev))
        return -ENODEV;
      return ops->ndo_set_config(dev, ifr_map(ifr));
    case 0x8931:    // SIOCADDMULTI
    case 0x8932: {  // SIOCDELMULTI
      sockaddr *sa = ifr_addr(ifr);
      if (!ops->ndo_set_rx_mode || sa->sa_family != 0)
        return -EINVAL;
      if (!netif_device_present(dev))
        return -ENODEV;
      const unsigned char *addr = reinterpret_cast<const unsigned char *>(sa->sa_data);
      return cmd == 0x8931 ? dev_mc_add_global(dev, addr) : dev_mc_del_global(dev, addr);
    }
    case 0x8943: {  // SIOCSIFTXQLEN
      int len = ifr->ifr_ifru.ifru_ivalue;
      if (len < 0)
        return -EINVAL;
      unsigned int old = dev->tx_queue_len;
      if (static_cast<unsigned>(len) == old)
        return 0;
      dev->tx_queue_len = static_cast<unsigned>(len);
      int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
      if (res) {
        dev->tx_queue_len = old;
        return res;
      }
      return 0;
    }
    case 0x8923:  // SIOCSIFNAME
      ifr_newname(ifr)[IFNAMSIZ - 1] = '\0';
      return dev_change_name(dev, ifr_newname(ifr));
    case 0x89b0: {  // SIOCSHWTSTAMP
      int err = net_hwtstamp_validate(ifr);
      if (err)
        return err;
      break;
    }
    default:
      break;
  }
  if (!driver_command(cmd))
    return -EINVAL;
  if (!ops->ndo_do_ioctl)
    return -EOPNOTSUPP;
  if (!netif_device_present(dev))
    return -ENODEV;
  return ops->ndo_do_ioctl(dev, ifr, static_cast<int>(cmd));
}

enum class access { none, admin, admin_twice };
enum class answer { back, none };

// Locked commands: who may send them and whether the request goes back.
bool locked_command(unsigned int cmd, access *who, answer *ans) {
  *ans = answer::none;
  switch (cmd) {
    case 0x8947: case 0x8948: case 0x8923:
      *who = access::admin;
      *ans = answer::back;
      return true;
    case 0x8971: case 0x8943:
      *who = access::admin_twice;
      return true;
    case 0x8914: case 0x891e: case 0x8922: case 0x8924: case 0x8930: case 0x8931: case 0x8932: case 0x8937:
    case 0x8949: case 0x8990: case 0x8991: case 0x8992: case 0x8995: case 0x89a2: case 0x89a3: case 0x89b0:
      *who = access::admin;
      return true;
    case 0x8993: case 0x8994:
      *who = access::none;
      return true;
    case 0x894a: case 0x89b1:
      *who = access::none;
      *ans = answer::back;
      return true;
    default:
      if (cmd >= 0x89f0 && cmd <= 0x89ff) {
        *who = access::none;
        *ans = answer::back;
        return true;
      }
      return false;
  }
}

}  // namespace

int register_gifconf(unsigned int family, gifconf_func_t gifconf) {
  if (family >= NPROTO)
    return -EINVAL;
  gifconf_list[family] = gifconf;
  return 0;
}

void dev_load(net *n, const char *name) {
  rcu_read_lock();
  net_device *dev = dev_get_by_name_rcu(n, name);
  rcu_read_unlock();
  if (dev)
    return;
  int no_module = 1;
  if (capable(CAP_NET_ADMIN))
    no_module = __request_module(true, "netdev-%s", name);
  if (no_module && capable(CAP_SYS_MODULE))
    (void)__request_module(true, "%s", name);
}

int dev_ioctl(net *n, unsigned int cmd, void __user *arg) {
  if (cmd == 0x8912) {  // SIOCGIFCONF
    rtnl_lock();
    int ret = dev_ifconf(n, static_cast<char __user *>(arg));
    rtnl_unlock();
    return ret;
  }
  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr)))
    return -EFAULT;
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  if (cmd == 0x8910) {  // SIOCGIFNAME
    int err = netdev_get_name(n, ifr.ifr_name, ifr.ifr_ifru.ifru_ivalue);
    if (err)
      return err;
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
  }
  // An alias name ("eth0:1") answers for its device, and keeps its suffix.
  char *colon = strchr(ifr.ifr_name, ':');
  if (colon)
    *colon = '\0';
  auto copy_back = [&]() -> int {
    if (colon)
      *colon = ':';
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
  };

  switch (cmd) {
    case 0x8913: case 0x891d: case 0x8921: case 0x8927: case 0x8929: case 0x8933: case 0x8942: case 0x8970: {
      dev_load(n, ifr.ifr_name);
      int ret = dev_ifsioc_locked(n, &ifr, cmd);
      return ret ? ret : copy_back();
    }
    case 0x8946: {  // SIOCETHTOOL
      dev_load(n, ifr.ifr_name);
      rtnl_lock();
      int ret = dev_ethtool(n, &ifr);
      rtnl_unlock();
      return ret ? ret : copy_back();
    }
    case 0x8911: case 0x891f: case 0x8920:
      return -ENOTTY;
    default:
      break;
  }
  if (cmd >= 0x8b00 && cmd <= 0x8bff)
    return wext_handle_ioctl(n, &ifr, cmd, arg);
  access who;
  answer ans;
  if (!locked_command(cmd, &who, &ans))
    return -ENOTTY;
  if (who != access::none && !capable(CAP_NET_ADMIN))
    return -EPERM;
  dev_load(n, ifr.ifr_name);
  rtnl_lock();
  int ret = dev_ifsioc(n, &ifr, cmd);
  rtnl_unlock();
  if (ret || ans == answer::none)
    return ret;
  return copy_back();
}

}  // namespace zavik

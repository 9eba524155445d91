// The route ioctls SIOCADDRT and SIOCDELRT: the old route record turned
// into a route request for the tables.
#include <net/ip_fib.h>

#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include <net/net_namespace.h>
#include <net/netlink.h>

namespace zavik {

namespace {

// The mask's prefix length, or -1 when its one bits are not contiguous.
int bad_mask_len(__be32 mask, __be32 addr) {
  u32 hmask = be32_to_cpu(mask);
  if (addr & ~mask)
    return -1;
  // Inverted, a contiguous mask is a run of low ones that adding one clears: 0xffffff00 gives 0xff
  // & 0x100 = 0. The mask 0xff00ff00 gives 0x00ff00ff & 0x00ff0100, which is not zero.
  if (~hmask & (~hmask + 1))
    return -1;  // a one bit below a zero bit
  // 0xffffff00 has eight trailing zeros, so its length is 24. Zero is handled apart because
  // __builtin_ctz is undefined for it.
  return hmask ? 32 - __builtin_ctz(hmask) : 0;
}

// Metrics of the request, as the route attributes would carry them.
struct rt_metrics_buf {
  // Room for three metrics of two slots each: a four-byte header, then the 32-bit value.
  nlattr attrs[6];
};

// Needs RTNL for the device and address lookups. cfg->fc_mx may end up pointing into mx, so mx has
// to live as long as cfg is in use.
int rtentry_to_fib_config(net *n, int cmd, rtentry *rt, fib_config *cfg, rt_metrics_buf *mx) {
  auto *dst = reinterpret_cast<sockaddr_in *>(&rt->rt_dst);
  memset(cfg, 0, sizeof(*cfg));
  cfg->fc_nlinfo.nl_net = n;
  if (dst->sin_family != 2)
    return -EAFNOSUPPORT;
  __be32 addr = dst->sin_addr;
  int plen = 32;
  if (!(rt->rt_flags & RTF_HOST)) {
    auto *mask = reinterpret_cast<sockaddr_in *>(&rt->rt_genmask);
    // A mask left all zero may omit its family. Its length is then 0, which bad_mask_len accepts
    // only for destination 0.0.0.0.
    if (mask->sin_family != 2) {
      if (mask->sin_family || mask->sin_addr)
        return -EAFNOSUPPORT;
    }
    plen = bad_mask_len(mask->sin_addr, addr);
    if (plen < 0)
      return -EINVAL;
  }
  cfg->fc_dst_len = static_cast<u8>(plen);
  cfg->fc_dst = addr;
  if (cmd != SIOCDELRT) {
    cfg->fc_nlflags = NLM_F_CREATE;
    cfg->fc_protocol = RTPROT_BOOT;
  }
  // The record stores the priority plus one so that zero can mean unset: 101 gives priority 100.
  if (rt->rt_metric)
    cfg->fc_priority = static_cast<u32>(rt->rt_metric - 1);
  // Returns before device and gateway are read, since fib_create_info refuses both for a route
  // type that only yields an error.
  if (rt->rt_flags & RTF_REJECT) {
    cfg->fc_scope = RT_SCOPE_HOST;
    cfg->fc_type = RTN_UNREACHABLE;
    return 0;
  }
  // A placeholder: a unicast gateway turns it into universe scope below, and an add that still has
  // it at the end gets link scope.
  cfg->fc_scope = RT_SCOPE_NOWHERE;
  cfg->fc_type = RTN_UNICAST;
  if (rt->rt_dev) {
    char devname[IFNAMSIZ];
    auto *uname = reinterpret_cast<const char __user *>(static_cast<uintptr_t>(rt->rt_dev));
    long got = __strncpy_from_user_asm(devname, uname, IFNAMSIZ - 1);
    if (got < 0)
      return -EFAULT;
    devname[got] = 0;
    // "eth0:1" names an address label: the part before the colon finds the device, then the full
    // label picks the preferred source address.
    char *colon = strchr(devname, ':');
    if (colon)
      *colon = 0;
    net_device *dev = __dev_get_by_name(n, devname);
    if (!dev)
      return -ENODEV;
    cfg->fc_oif = dev->ifindex;
    if (colon) {
      in_device *in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev)
        return -ENODEV;
      *colon = ':';
      in_ifaddr *ifa;
      for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        if (strcmp(ifa->ifa_label, devname) == 0)
          break;
      if (!ifa)
        return -ENODEV;
      cfg->fc_prefsrc = ifa->ifa_local;
    }
  }
  auto *gw = reinterpret_cast<sockaddr_in *>(&rt->rt_gateway);
  if (gw->sin_family == 2 && gw->sin_addr) {
    cfg->fc_gw = gw->sin_addr;
    if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type_table(n, gw->sin_addr, cfg->fc_table) == RTN_UNICAST)
      cfg->fc_scope = RT_SCOPE_UNIVERSE;
  }
  // A delete keeps the unset scope and carries no metrics, so neither is filled in as for a new
  // route.
  if (cmd == SIOCDELRT)
    return 0;
  if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
    return -EINVAL;
  if (cfg->fc_scope == RT_SCOPE_NOWHERE)
    cfg->fc_scope = RT_SCOPE_LINK;
  if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
    int len = 0;
    auto put = [&](int type, u32 value) {
      nlattr *a = &mx->attrs[len];
      a[0].nla_len = 8;
      a[0].nla_type = static_cast<u16>(type);
      memcpy(&a[1], &value, 4);
      len += 2;
    };
    if (rt->rt_flags & RTF_MTU)
      put(RTAX_ADVMSS, static_cast<u32>(rt->rt_mtu - 40));
    if (rt->rt_flags & RTF_WINDOW)
      put(RTAX_WINDOW, static_cast<u32>(rt->rt_window));
    if (rt->rt_flags & RTF_IRTT)
      put(RTAX_RTT, static_cast<u32>(rt->rt_irtt) << 3);
    cfg->fc_mx = mx->attrs;
    // len counts four-byte slots, so two metrics make 4 slots and 16 bytes.
    cfg->fc_mx_len = len * 4;
  }
  return 0;
}

}  // namespace

int ip_rt_ioctl(net *n, unsigned int cmd, void __user *arg) {
  if (cmd != SIOCADDRT && cmd != SIOCDELRT)
    return -EINVAL;
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  rtentry rt;
  if (copy_from_user(&rt, arg, sizeof(rt)))
    return -EFAULT;
  fib_config cfg;
  rt_metrics_buf mx;
  // Held from the translation to the table change, so that the device and addresses looked up
  // cannot change in between.
  rtnl_lock();
  int err = rtentry_to_fib_config(n, static_cast<int>(cmd), &rt, &cfg, &mx);
  if (!err) {
    if (cmd == SIOCDELRT) {
      fib_table *tb = fib_get_table(n, cfg.fc_table);
      err = tb ? fib_table_delete(n, tb, &cfg, nullptr) : -ESRCH;
    } else {
      fib_table *tb = fib_new_table(n, cfg.fc_table);
      err = tb ? fib_table_insert(n, tb, &cfg, nullptr) : -ENOBUFS;
    }
  }
  rtnl_unlock();
  return err;
}

}  // namespace zavik

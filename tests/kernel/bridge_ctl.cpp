// A bridge control file of the test image, /proc/bridge_test_ctl, for board
// programs until the bridge's own control interfaces exist. One command per
// write, under RTNL:
//   stp BRIDGE 0|1            spanning tree off or on
//   fwd_delay BRIDGE TICKS    the forward delay
//   filtering BRIDGE 0|1      VLAN filtering off or on
//   vlan_add PORT VID FLAGS   a VLAN on a port (FLAGS: 2 PVID, 4 untagged)
//   vlan_del PORT VID         the VLAN off the port
//   snooping BRIDGE 0|1       multicast snooping off or on
//   querier BRIDGE 0|1        the bridge's own querier off or on
#include <net/net_namespace.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "../../net/bridge/br_private.h"

namespace zavik {

namespace {

// Splits buf at spaces into at most n words; their count.
int split(char *buf, char **words, int n) {
  int count = 0;
  for (char *p = buf; *p && count < n;) {
    while (*p == ' ' || *p == '\n')
      *p++ = 0;
    if (!*p)
      break;
    words[count++] = p;
    while (*p && *p != ' ' && *p != '\n')
      p++;
  }
  return count;
}

int run(char **w, int n) {
  unsigned long a = 0, b = 0;
  if (n >= 3 && kstrtoul(w[2], 0, &a))
    return -EINVAL;
  if (n >= 4 && kstrtoul(w[3], 0, &b))
    return -EINVAL;
  net_device *dev = n >= 2 ? __dev_get_by_name(&init_net, w[1]) : nullptr;
  if (!dev)
    return -ENODEV;
  if (!strcmp(w[0], "vlan_add") || !strcmp(w[0], "vlan_del")) {
    net_bridge_port *p = br_port_get_rtnl(dev);
    if (!p || n < 3)
      return -EINVAL;
    if (w[0][5] == 'a')
      return nbp_vlan_add(p, static_cast<u16>(a), static_cast<u16>(b));
    return nbp_vlan_delete(p, static_cast<u16>(a));
  }
  if (!netif_is_bridge_master(dev) || n < 3)
    return -EINVAL;
  net_bridge *br = netdev_bridge(dev);
  if (!strcmp(w[0], "stp")) {
    br_stp_set_enabled(br, a);
    return 0;
  }
  if (!strcmp(w[0], "fwd_delay"))
    return br_set_forward_delay(br, a);
  if (!strcmp(w[0], "filtering"))
    return br_vlan_filter_toggle(br, a);
  if (!strcmp(w[0], "snooping"))
    return br_multicast_toggle(br, a);
  if (!strcmp(w[0], "querier"))
    return br_multicast_set_querier(br, a);
  return -EINVAL;
}

ssize_t ctl_write(file *, const char __user *ubuf, size_t size, loff_t *) {
  char buf[80];
  if (size >= sizeof(buf))
    return -EINVAL;
  if (copy_from_user(buf, ubuf, size))
    return -EFAULT;
  buf[size] = 0;
  char *w[4];
  int n = split(buf, w, 4);
  if (!n)
    return -EINVAL;
  rtnl_lock();
  int err = run(w, n);
  rtnl_unlock();
  return err ? err : static_cast<ssize_t>(size);
}

const file_operations ctl_fops = {.write = ctl_write};

int __init bridge_ctl_init() {
  proc_create("bridge_test_ctl", 0200, nullptr, &ctl_fops);
  return 0;
}

}  // namespace

late_initcall(bridge_ctl_init);

}  // namespace zavik

// The kernel socket that kernel object events are broadcast on: one group,
// joined freely.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

int kobject_uevent_init() {
  netlink_kernel_cfg cfg = {};
  cfg.groups = 1;
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  sock *sk = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, &cfg);
  if (!sk) {
    pr_err("kobject_uevent: unable to create netlink socket!\n");
    return -ENODEV;
  }
  kobject_uevent_set_sock(sk);
  return 0;
}

}  // namespace

subsys_initcall(kobject_uevent_init);

}  // namespace zavik

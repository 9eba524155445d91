// Legacy probing of boot-configured Ethernet devices: units "eth0" to "eth7"
// that no driver has registered would be probed at the address their
// "netdev=" setting gives. No legacy Ethernet driver exists on these boards,
// so the probe lists are empty and nothing is probed.
#include <zavik/init.h>
#include <zavik/netdevice.h>

namespace zavik {

namespace {

int __init net_olddevs_init() {
  for (int unit = 0; unit < 8; unit++) {
    // 1: a device of that name exists already.
    if (netdev_boot_base("eth", unit) == 1)
      continue;
    // The legacy probe lists would run here (with autoprobe when no base
    // address was given); both are empty.
  }
  return 0;
}
// First among the device-level routines of the network core's start-up.
__define_initcall_ordered(net_olddevs_init, 6, "490");

}  // namespace

}  // namespace zavik

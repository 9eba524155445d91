// The report of a device whose receive checksum proved wrong: its name and a
// stack dump, rate-limited so that a broken device cannot flood the log.
#include <zavik/inet.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>

namespace zavik {

void netdev_rx_csum_fault(net_device *dev) {
  if (net_ratelimit()) {
    pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
    dump_stack();
  }
}

}  // namespace zavik

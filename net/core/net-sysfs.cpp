// The "net" device class and each interface's node in it with its
// "statistics" directory, and /proc/net/dev. The other attribute files and
// the queue directories come with the rest of the interface's sysfs view.
#include <net/net_namespace.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/seq_file.h>
#include <zavik/sysfs.h>

#include "dev.h"

namespace zavik {

namespace {

void netdev_release(device *d) {
  net_device *dev = to_net_dev(d);
  BUG_ON(dev->reg_state != NETREG_RELEASED);
  netdev_release_memory(dev);
}

class_ net_class;

// ---- statistics/ ----------------------------------------------------------------------------------

template <u64 rtnl_link_stats64::*field>
ssize_t stat_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (dev->reg_state > NETREG_REGISTERED)
    return -EINVAL;
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  return snprintf(buf, 4096, "%llu\n", static_cast<unsigned long long>(st.*field));
}

#define NETSTAT_ENTRY(name) \
  device_attribute dev_attr_##name = {{#name, 0444}, stat_show<&rtnl_link_stats64::name>, nullptr}

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);
NETSTAT_ENTRY(rx_nohandler);

attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr,        &dev_attr_tx_packets.attr,          &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,          &dev_attr_rx_errors.attr,           &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,        &dev_attr_tx_dropped.attr,          &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,        &dev_attr_rx_length_errors.attr,    &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,     &dev_attr_rx_frame_errors.attr,     &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,  &dev_attr_tx_aborted_errors.attr,   &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,    &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,     &dev_attr_tx_compressed.attr,       &dev_attr_rx_nohandler.attr,
    nullptr,
};
const attribute_group netstat_group = {
    .name = "statistics", .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = netstat_attrs, .bin_attrs = nullptr};

// ---- /proc/net/dev --------------------------------------------------------------------------------

void dev_seq_printf_stats(seq_file *seq, net_device *dev) {
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  using ull = unsigned long long;
  seq_printf(seq,
             "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
             "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
             dev->name, ull(st.rx_bytes), ull(st.rx_packets), ull(st.rx_errors), ull(st.rx_dropped + st.rx_missed_errors),
             ull(st.rx_fifo_errors),
             ull(st.rx_length_errors + st.rx_over_errors + st.rx_crc_errors + st.rx_frame_errors),
             ull(st.rx_compressed), ull(st.multicast), ull(st.tx_bytes), ull(st.tx_packets), ull(st.tx_errors),
             ull(st.tx_dropped), ull(st.tx_fifo_errors), ull(st.collisions),
             ull(st.tx_carrier_errors + st.tx_aborted_errors + st.tx_window_errors + st.tx_heartbeat_errors),
             ull(st.tx_compressed));
}

int dev_seq_show(seq_file *seq, void *) {
  seq_puts(seq,
           "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n");
  // Devices in the order of the index hash's buckets.
  for (hlist_head &bucket : init_net.dev_index_head) {
    net_device *dev;
    hlist_for_each_entry(dev, &bucket, index_hlist) dev_seq_printf_stats(seq, dev);
  }
  return 0;
}

}  // namespace

int dev_proc_net_init() { return proc_net_create_single("dev", dev_seq_show); }

int netdev_class_init() {
  net_class.name = "net";
  net_class.dev_release = netdev_release;
  return class_register(&net_class);
}

int netdev_register_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  device_initialize(dev);
  dev->cls = &net_class;
  dev->release = netdev_release;
  // The device's own group, if any, then the counters.
  const attribute_group **groups = ndev->sysfs_groups;
  if (*groups)
    groups++;
  *groups = &netstat_group;
  dev->groups = ndev->sysfs_groups;
  dev_set_name(dev, "%s", ndev->name);
  return device_add(dev);
}

void netdev_unregister_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  // Held until the todo list has seen the last device reference go.
  get_device(dev);
  device_del(dev);
}

}  // namespace zavik

// The "net" device class and each interface's node in it: the attribute
// files of identity, addresses, link state and tunables, the "statistics"
// directory, the "queues" directory with one directory per queue, the
// interface's uevent variables, and /proc/net/dev.
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/phy_mode.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <asm/page.h>

#include "dev.h"

namespace zavik {

namespace {

// Runs when the last reference to the embedded device is dropped. The memory of the net_device
// goes with it, so nothing may touch dev afterwards. BUG_ON halts if that last reference goes
// before the state has reached NETREG_RELEASED.
void netdev_release(device *d) {
  net_device *dev = to_net_dev(d);
  BUG_ON(dev->reg_state != NETREG_RELEASED);
  netdev_release_memory(dev);
}

// Shared by every interface: netdev_class_init fills it in and registers it, and
// netdev_register_kobject points each device at it, so the class must be registered before the
// first device is.
class_ net_class;

// The test relies on the order of the state values: everything up to and including
// NETREG_REGISTERED passes, so a device still on its way to registration counts as alive too, and
// any state placed after it fails.
bool dev_isalive(const net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// RTNL is busy: the system call starts again once the task returns to user
// mode, so that a reader never sleeps on RTNL while it keeps the file active
// (unregistration, which holds RTNL, waits for active files).
ssize_t restart_syscall() {
  // The pending flag sends the return to user mode through signal handling, where -ERESTARTNOINTR
  // is turned into a repeat of the call. Without the flag the raw code could reach the program as
  // an unknown error.
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// ---- Device attributes -------------------------------------------------------------------------------

// A show that reads one field while the device is registered.
template <typename Format>
ssize_t netdev_show(device *d, char *buf, Format format) {
  // No lock is taken here, so a format given to this helper should do no more than a plain read.
  // Attributes that need a steady view of the device take RTNL in their own show function.
  net_device *dev = to_net_dev(d);
  return dev_isalive(dev) ? format(dev, buf) : -EINVAL;
}

// A store: the administrator's number (base 0) handed to set under RTNL.
ssize_t netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long)) {
  // Permission and syntax are checked before the lock is tried, so a bad write never contends for
  // RTNL. When the lock is busy the whole write is repeated, parsing included, which is harmless
  // because nothing has been changed yet.
  net_device *dev = to_net_dev(d);
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  unsigned long value;
  // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16.
  int ret = kstrtoul(buf, 0, &value);
  if (ret)
    return ret;
  if (!rtnl_trylock())
    return restart_syscall();
  if (dev_isalive(dev)) {
    ret = set(dev, value);
    // A setter returns 0 or a negative error. On success the full length goes back, so that the
    // writer sees all its bytes consumed and does not send the rest again.
    if (ret == 0)
      ret = static_cast<int>(len);
  }
  rtnl_unlock();
  return ret;
}

// Defines name_show. The expr argument is pasted into a lambda without captures, so it has to
// spell the device as dev, the lambda's parameter, and can use nothing from the surrounding
// function. The newline is joined to fmt as a string literal, so fmt must be a literal too.
#define NETDEV_SHOW(name, fmt, expr)                                                    \
  ssize_t name##_show(device *d, device_attribute *, char *buf) {                        \
    return netdev_show(d, buf, [](net_device *dev, char *b) -> ssize_t {                 \
      return snprintf(b, PAGE_SIZE, fmt "\n", expr);                                     \
    });                                                                                  \
  }
#define NETDEV_RO(name, fmt, expr) \
  NETDEV_SHOW(name, fmt, expr)     \
  device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};
// The setter runs through netdev_store, hence under RTNL and after the capability check. The name
// argument serves as the file name and as the stem of the two functions and the dev_attr_ object,
// which must also be listed in net_class_attrs to appear.
#define NETDEV_RW(name, fmt, expr, setter)                                            \
  NETDEV_SHOW(name, fmt, expr)                                                         \
  ssize_t name##_store(device *d, device_attribute *, const char *buf, size_t len) {   \
    return netdev_store(d, buf, len, setter);                                          \
  }                                                                                    \
  device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store};

int set_group(net_device *dev, unsigned long v) {
  dev_set_group(dev, static_cast<int>(v));
  return 0;
}
int set_mtu(net_device *dev, unsigned long v) { return dev_set_mtu(dev, static_cast<int>(v)); }
int set_flags(net_device *dev, unsigned long v) { return dev_change_flags(dev, static_cast<unsigned int>(v)); }
// The state is tested under the RTNL that netdev_store holds, in the same hold as the change that
// follows. Any nonzero number means carrier on.
int set_carrier(net_device *dev, unsigned long v) {
  if (!netif_running(dev))
    return -EINVAL;
  return dev_change_carrier(dev, v != 0);
}
int set_proto_down(net_device *dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
int set_gro_flush_timeout(net_device *dev, unsigned long v) {
  dev->gro_flush_timeout = v;
  return 0;
}
// A new length is announced; a listener's veto restores the old one.
int set_tx_queue_len(net_device *dev, unsigned long v) {
  // The cast drops the high bits, so a difference shows that the number does not fit the field.
  // With a 64-bit long, 4294967296 becomes 0 and is refused instead of quietly setting an empty
  // queue.
  if (v != static_cast<unsigned int>(v))
    return -ERANGE;
  unsigned int orig = dev->tx_queue_len;
  // Writing the current length succeeds without waking the listeners.
  if (v == orig)
    return 0;
  // The field is set before the notifier call so that listeners reading dev see the new length.
  // That is why orig has to be kept for the veto path.
  dev->tx_queue_len = static_cast<unsigned int>(v);
  if (notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev))) {
    netdev_err(dev, "refused to change device tx_queue_len\n");
    dev->tx_queue_len = orig;
    return -EFAULT;
  }
  return 0;
}

NETDEV_RW(netdev_group, "%d", dev->group, set_group)
NETDEV_RO(type, "%d", dev->type)
NETDEV_RO(dev_id, "%#x", dev->dev_id)
NETDEV_RO(dev_port, "%d", dev->dev_port)
NETDEV_RO(iflink, "%d", dev_get_iflink(dev))
NETDEV_RO(ifindex, "%d", dev->ifindex)
NETDEV_RO(addr_assign_type, "%d", dev->addr_assign_type)
NETDEV_RO(addr_len, "%d", dev->addr_len)
NETDEV_RO(link_mode, "%d", dev->link_mode)
NETDEV_RO(carrier_changes, "%d", atomic_read(&dev->carrier_changes))
NETDEV_RW(mtu, "%d", dev->mtu, set_mtu)
NETDEV_RW(flags, "%#x", dev->flags, set_flags)
NETDEV_RW(proto_down, "%d", dev->proto_down ? 1 : 0, set_proto_down)

ssize_t name_assign_type_show(device *d, device_attribute *, char *buf) {
  // An unknown origin is reported as an error and not as a number, so a reader has to treat
  // -EINVAL here as "not known" as well as "device gone".
  return netdev_show(d, buf, [](net_device *dev, char *b) -> ssize_t {
    if (dev->name_assign_type == NET_NAME_UNKNOWN)
      return -EINVAL;
    return snprintf(b, PAGE_SIZE, "%d\n", dev->name_assign_type);
  });
}
device_attribute dev_attr_name_assign_type = {{"name_assign_type", 0444}, name_assign_type_show, nullptr};

// Writes len bytes as colon-separated hex and returns the length with the newline: the three bytes
// 02, 00 and 1a give "02:00:1a" and a count of 9. A length of 0 yields just the newline. The
// caller's buffer must be a full page, since the remaining room is worked out from PAGE_SIZE.
ssize_t format_mac(char *buf, const unsigned char *addr, int len) {
  int n = 0;
  for (int i = 0; i < len; i++)
    n += snprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), i ? ":%02x" : "%02x", addr[i]);
  buf[n++] = '\n';
  return n;
}
ssize_t address_show(device *d, device_attribute *, char *buf) {
  return netdev_show(d, buf, [](net_device *dev, char *b) { return format_mac(b, dev->dev_addr, dev->addr_len); });
}
ssize_t broadcast_show(device *d, device_attribute *, char *buf) {
  return netdev_show(d, buf, [](net_device *dev, char *b) { return format_mac(b, dev->broadcast, dev->addr_len); });
}
device_attribute dev_attr_address = {{"address", 0444}, address_show, nullptr};
device_attribute dev_attr_broadcast = {{"broadcast", 0444}, broadcast_show, nullptr};

// The "only while up" attributes.
ssize_t carrier_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // Carrier is reported for a running device; reading the file while the interface is down fails
  // with -EINVAL instead of showing 0, so "no link" and "not up" stay distinct.
  if (!netif_running(dev))
    return -EINVAL;
  return snprintf(buf, PAGE_SIZE, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}
ssize_t carrier_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, set_carrier);
}
device_attribute dev_attr_carrier = {{"carrier", 0644}, carrier_show, carrier_store};

ssize_t dormant_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!netif_running(dev))
    return -EINVAL;
  return snprintf(buf, PAGE_SIZE, "%d\n", netif_dormant(dev) ? 1 : 0);
}
device_attribute dev_attr_dormant = {{"dormant", 0444}, dormant_show, nullptr};

// Link settings through ethtool, under RTNL; NULL text when the device is
// down or the driver cannot say.
template <typename Format>
ssize_t link_settings_show(device *d, char *buf, Format format) {
  net_device *dev = to_net_dev(d);
  // The driver is queried with RTNL held. The format callback runs inside the same hold and must
  // not take RTNL itself.
  if (!rtnl_trylock())
    return restart_syscall();
  ssize_t ret = -EINVAL;
  ethtool_link_ksettings ks;
  // The running test comes first, so a device that is down is never asked. A nonzero answer means
  // failure, in which case ks is not read and -EINVAL stands.
  if (netif_running(dev) && !__ethtool_get_link_ksettings(dev, &ks))
    ret = format(ks, buf);
  rtnl_unlock();
  return ret;
}
ssize_t speed_show(device *d, device_attribute *, char *buf) {
  return link_settings_show(d, buf, [](const ethtool_link_ksettings &ks, char *b) -> ssize_t {
    // The cast makes the result signed: a speed with all 32 bits set prints as -1.
    return snprintf(b, PAGE_SIZE, "%d\n", static_cast<int>(ks.base.speed));
  });
}
ssize_t duplex_show(device *d, device_attribute *, char *buf) {
  return link_settings_show(d, buf, [](const ethtool_link_ksettings &ks, char *b) -> ssize_t {
    // Any value other than half or full, including ones added later, falls through to "unknown"
    // and is no error.
    const char *text = ks.base.duplex == DUPLEX_HALF ? "half" : ks.base.duplex == DUPLEX_FULL ? "full" : "unknown";
    return snprintf(b, PAGE_SIZE, "%s\n", text);
  });
}
device_attribute dev_attr_speed = {{"speed", 0444}, speed_show, nullptr};
device_attribute dev_attr_duplex = {{"duplex", 0444}, duplex_show, nullptr};

// Indexed directly by the operational state, so the order of the strings must follow the numbering
// of the IF_OPER_ values. A new state needs its string at the matching position.
constexpr const char *operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};
ssize_t operstate_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // The state is read once into a local, so the value checked against the table size is the one
  // used as index. A device that is not running shows as down whatever its operstate field says.
  unsigned int state = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  if (state >= ARRAY_SIZE(operstates))
    return -EINVAL;
  return snprintf(buf, PAGE_SIZE, "%s\n", operstates[state]);
}
device_attribute dev_attr_operstate = {{"operstate", 0444}, operstate_show, nullptr};

ssize_t ifalias_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // ifalias_store replaces the alias under RTNL, so holding it here keeps the string in place
  // while it is copied. Without an alias the file reads as empty, with no newline.
  if (!rtnl_trylock())
    return restart_syscall();
  ssize_t ret = dev->ifalias ? snprintf(buf, PAGE_SIZE, "%s\n", dev->ifalias) : 0;
  rtnl_unlock();
  return ret;
}
ssize_t ifalias_store(device *d, device_attribute *, const char *buf, size_t len) {
  net_device *dev = to_net_dev(d);
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  size_t count = len;
  // Drops the one newline that echo adds; the count test keeps an empty write from looking at
  // buf[-1].
  if (count && buf[count - 1] == '\n')
    count--;
  if (!rtnl_trylock())
    return restart_syscall();
  int ret = dev_set_alias(dev, buf, count);
  rtnl_unlock();
  // The original length is returned, not the trimmed one: writing "uplink" with a newline stores 6
  // characters but reports 7, so the writer does not come back with the lone newline.
  return ret < 0 ? ret : static_cast<ssize_t>(len);
}
device_attribute dev_attr_ifalias = {{"ifalias", 0644}, ifalias_show, ifalias_store};

// The two tunables that take the global administration capability too.
NETDEV_SHOW(tx_queue_len, "%d", dev->tx_queue_len)
ssize_t tx_queue_len_store(device *d, device_attribute *, const char *buf, size_t len) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  return netdev_store(d, buf, len, set_tx_queue_len);
}
device_attribute dev_attr_tx_queue_len = {{"tx_queue_len", 0644}, tx_queue_len_show, tx_queue_len_store};

NETDEV_SHOW(gro_flush_timeout, "%lu", dev->gro_flush_timeout)
ssize_t gro_flush_timeout_store(device *d, device_attribute *, const char *buf, size_t len) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  return netdev_store(d, buf, len, set_gro_flush_timeout);
}
device_attribute dev_attr_gro_flush_timeout = {{"gro_flush_timeout", 0644}, gro_flush_timeout_show,
                                               gro_flush_timeout_store};

// Like format_mac but without separators, so the bytes 00 and 1a become "001a".
ssize_t format_hex(char *buf, const unsigned char *id, int len) {
  int n = 0;
  for (int i = 0; i < len; i++)
    n += snprintf(buf + n, PAGE_SIZE - static_cast<size_t>(n), "%02x", id[i]);
  buf[n++] = '\n';
  return n;
}
ssize_t phys_port_id_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!rtnl_trylock())
    return restart_syscall();
  ssize_t ret = -EINVAL;
  if (dev_isalive(dev)) {
    netdev_phys_item_id ppid;
    ret = dev_get_phys_port_id(dev, &ppid);
    // ppid is read only after the call has returned 0; otherwise its error goes to the reader
    // unchanged.
    if (!ret)
      ret = format_hex(buf, ppid.id, ppid.id_len);
  }
  rtnl_unlock();
  return ret;
}
ssize_t phys_port_name_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!rtnl_trylock())
    return restart_syscall();
  ssize_t ret = -EINVAL;
  if (dev_isalive(dev)) {
    char name[IFNAMSIZ];
    ret = dev_get_phys_port_name(dev, name, sizeof(name));
    if (!ret)
      ret = snprintf(buf, PAGE_SIZE, "%s\n", name);
  }
  rtnl_unlock();
  return ret;
}
// No device of this system belongs to a switch that reports an identifier.
ssize_t phys_switch_id_show(device *d, device_attribute *, char *) {
  net_device *dev = to_net_dev(d);
  if (!rtnl_trylock())
    return restart_syscall();
  // A live device gives -EOPNOTSUPP and one being unregistered gives -EINVAL, so a reader can tell
  // a missing feature from a vanishing device.
  ssize_t ret = dev_isalive(dev) ? -EOPNOTSUPP : -EINVAL;
  rtnl_unlock();
  return ret;
}
device_attribute dev_attr_phys_port_id = {{"phys_port_id", 0444}, phys_port_id_show, nullptr};
device_attribute dev_attr_phys_port_name = {{"phys_port_name", 0444}, phys_port_name_show, nullptr};
device_attribute dev_attr_phys_switch_id = {{"phys_switch_id", 0444}, phys_switch_id_show, nullptr};

attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,   &dev_attr_type.attr,         &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,       &dev_attr_iflink.attr,       &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,      &dev_attr_address.attr,      &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,          &dev_attr_duplex.attr,       &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,      &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,        &dev_attr_mtu.attr,          &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,   &dev_attr_gro_flush_timeout.attr, &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr, &dev_attr_phys_switch_id.attr, &dev_attr_proto_down.attr,
    nullptr,
};
// With no name the group's files land in the device's own directory, unlike netstat_group, whose
// name makes a subdirectory.
const attribute_group net_class_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = net_class_attrs, .bin_attrs = nullptr};
const attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// The first variable that does not fit ends the list, and its error is returned to the caller.
int netdev_uevent(device *d, kobj_uevent_env *env) {
  net_device *dev = to_net_dev(d);
  int err = add_uevent_var(env, "INTERFACE=%s", dev->name);
  if (!err)
    err = add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
  return err;
}

// ---- statistics/ ----------------------------------------------------------------------------------

template <u64 rtnl_link_stats64::*field>
ssize_t stat_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (dev->reg_state > NETREG_REGISTERED)
    return -EINVAL;
  rtnl_link_stats64 st;
  // Every read gathers the whole set of counters and prints one of them. Values read from two
  // files therefore come from two different moments and need not agree with each other.
  dev_get_stats(dev, &st);
  return snprintf(buf, 4096, "%llu\n", static_cast<unsigned long long>(st.*field));
}

// The one argument gives both the file name and the field, so the two cannot drift apart. It must
// be a u64 member of rtnl_link_stats64.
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

// ---- queues/ ------------------------------------------------------------------------------------------

// A file of a transmit queue's directory.
struct netdev_queue_attribute {
  attribute attr;
  ssize_t (*show)(netdev_queue *queue, char *buf);
  ssize_t (*store)(netdev_queue *queue, const char *buf, size_t len);
};

// Valid only for a kobject embedded in a netdev_queue, which holds for those using
// netdev_queue_ktype. Receive queues have their own type and must not come through here.
netdev_queue *to_netdev_queue(kobject *kobj) { return container_of(kobj, netdev_queue, kobj); }
netdev_queue_attribute *to_queue_attr(attribute *attr) { return container_of(attr, netdev_queue_attribute, attr); }

ssize_t netdev_queue_attr_show(kobject *kobj, attribute *attr, char *buf) {
  netdev_queue_attribute *qa = to_queue_attr(attr);
  return qa->show ? qa->show(to_netdev_queue(kobj), buf) : -EIO;
}
ssize_t netdev_queue_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  netdev_queue_attribute *qa = to_queue_attr(attr);
  return qa->store ? qa->store(to_netdev_queue(kobj), buf, len) : -EIO;
}
const sysfs_ops netdev_queue_sysfs_ops = {netdev_queue_attr_show, netdev_queue_attr_store};

ssize_t tx_timeout_show(netdev_queue *queue, char *buf) {
  unsigned long timeouts;
  {
    // Interrupts on this CPU are off just for the copy; the inner block ends the guard before the
    // slower formatting starts.
    irq_save_guard irq;
    timeouts = queue->trans_timeout;
  }
  return snprintf(buf, PAGE_SIZE, "%lu\n", timeouts);
}

ssize_t traffic_class_show(netdev_queue *queue, char *buf) {
  net_device *dev = queue->dev;
  // The queues form one array, so the distance from its start is the queue's number.
  unsigned int index = static_cast<unsigned int>(queue - dev->_tx);
  int tc = 0;
  // Without configured classes every queue belongs to class 0. Otherwise -1 marks "not found yet"
  // and also ends the loop at the first match.
  if (dev->num_tc) {
    tc = -1;
    for (int i = 0; i < 16 && tc < 0; i++)
      if (index - dev->tc_to_txq[i].offset < dev->tc_to_txq[i].count)
        tc = i;
  }
  if (tc < 0)
    return -EINVAL;
  return snprintf(buf, PAGE_SIZE, "%u\n", static_cast<unsigned int>(tc));
}

netdev_queue_attribute queue_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};
attribute *netdev_queue_default_attrs[] = {&queue_tx_timeout.attr, &queue_traffic_class.attr, nullptr};

// byte_queue_limits/: the queue's byte limit state.
ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue) {
  unsigned int value;
  // Both spellings are needed because strcmp wants an exact match and a shell write usually ends
  // in a newline. Other text must be a decimal number no greater than DQL_MAX_LIMIT, and the
  // target is written only once the value has passed.
  if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
    value = DQL_MAX_LIMIT;
  } else {
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
      return err;
    if (value > DQL_MAX_LIMIT)
      return -EINVAL;
  }
  *pvalue = value;
  return static_cast<ssize_t>(count);
}

template <unsigned int dql::*field>
ssize_t bql_show_field(netdev_queue *queue, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", queue->dql_.*field);
}
template <unsigned int dql::*field>
ssize_t bql_store_field(netdev_queue *queue, const char *buf, size_t len) {
  return bql_set(buf, len, &(queue->dql_.*field));
}

// The hold time is kept in ticks and written and read in milliseconds.
ssize_t bql_hold_time_show(netdev_queue *queue, char *buf) {
  // Shows the stored ticks, so the number read can be larger than the one written, since the store
  // rounds up.
  return snprintf(buf, PAGE_SIZE, "%u\n", queue->dql_.slack_hold_time * (1000 / HZ));
}
ssize_t bql_hold_time_store(netdev_queue *queue, const char *buf, size_t len) {
  unsigned int value;
  int err = kstrtouint(buf, 10, &value);
  if (err < 0)
    return err;
  // Rounds up so that a short nonzero time does not turn into 0 ticks. With HZ at 250 a tick is 4
  // ms: writing 10 gives 2 ticks plus 1 for the remainder, and reading back shows 12.
  queue->dql_.slack_hold_time = value / (1000 / HZ) + (value % (1000 / HZ) ? 1 : 0);
  return static_cast<ssize_t>(len);
}
ssize_t bql_inflight_show(netdev_queue *queue, char *buf) {
  // The unsigned difference stays right when the queued counter has wrapped and the completed one
  // has not: 5 minus 4294967290 gives 11.
  return snprintf(buf, PAGE_SIZE, "%u\n", queue->dql_.num_queued - queue->dql_.num_completed);
}

netdev_queue_attribute bql_limit = {{"limit", 0644}, bql_show_field<&dql::limit>, bql_store_field<&dql::limit>};
netdev_queue_attribute bql_limit_max = {
    {"limit_max", 0644}, bql_show_field<&dql::max_limit>, bql_store_field<&dql::max_limit>};
netdev_queue_attribute bql_limit_min = {
    {"limit_min", 0644}, bql_show_field<&dql::min_limit>, bql_store_field<&dql::min_limit>};
netdev_queue_attribute bql_hold_time = {{"hold_time", 0644}, bql_hold_time_show, bql_hold_time_store};
netdev_queue_attribute bql_inflight = {{"inflight", 0444}, bql_inflight_show, nullptr};
attribute *dql_attrs[] = {&bql_limit.attr, &bql_limit_max.attr, &bql_limit_min.attr, &bql_hold_time.attr,
                          &bql_inflight.attr, nullptr};
const attribute_group dql_group = {
    .name = "byte_queue_limits", .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = dql_attrs,
    .bin_attrs = nullptr};

// A queue directory holds its device until the last reference goes.
void netdev_queue_release(kobject *kobj) {
  net_device *dev = to_netdev_queue(kobj)->dev;
  // The kobject lives inside the queue array and not in memory of its own, so it is cleared
  // instead of freed. That leaves it blank for queue_add_kobject when the queue count grows again.
  memset(kobj, 0, sizeof(*kobj));
  // Comes last because the queue belongs to the device: once this reference is gone the array may
  // go too.
  dev_put(dev);
}
const kobj_type netdev_queue_ktype = {netdev_queue_release, &netdev_queue_sysfs_ops, netdev_queue_default_attrs,
                                      nullptr, nullptr};

void rx_queue_release(kobject *kobj) {
  net_device *dev = container_of(kobj, netdev_rx_queue, kobj)->dev;
  memset(kobj, 0, sizeof(*kobj));
  dev_put(dev);
}
// The receive queues have no built-in files; the device's group adds its own.
attribute *rx_queue_default_attrs[] = {nullptr};
const kobj_type rx_queue_ktype = {rx_queue_release, &kobj_sysfs_ops, rx_queue_default_attrs, nullptr, nullptr};

int queue_add_kobject(net_device *dev, kobject *kobj, const kobj_type *ktype, const attribute_group *group,
                      const char *fmt, int index) {
  // Must be set before the add: the parent passed below is null, so the directory is placed under
  // the kset, that is, in "queues".
  kobj->kset = to_kset(dev->queues_kset);
  // The reference the release drops, taken first so that a failed add's
  // put balances it.
  dev_hold(dev);
  int err = kobject_init_and_add(kobj, ktype, nullptr, fmt, index);
  if (!err && group)
    err = sysfs_create_group(kobj, group);
  if (err) {
    // The put also serves a failed init: it ends in the type's release, which drops the device
    // reference taken above. A caller must not put this kobject again.
    kobject_put(kobj);
    return err;
  }
  // Sent after the group exists, so that a listener reacting to the event finds the files in
  // place.
  kobject_uevent(kobj, KOBJ_ADD);
  return 0;
}

void queue_remove_kobject(net_device *dev, kobject *kobj, const attribute_group *group) {
  // A namespace on its way out sends no removal events.
  if (!refcount_read(&dev_net(dev)->count))
    kobj->uevent_suppress = 1;
  if (group)
    sysfs_remove_group(kobj, group);
  // Drops the reference from the add. The release, and with it dev_put, may come later if someone
  // else still holds the kobject.
  kobject_put(kobj);
}

// ---- /proc/net/dev --------------------------------------------------------------------------------

void dev_seq_printf_stats(seq_file *seq, net_device *dev) {
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  using ull = unsigned long long;
  // Several columns are sums. With rx_dropped at 3 and rx_missed_errors at 2 the receive drop
  // column shows 5, while statistics/rx_dropped still reads 3. The frame and carrier columns each
  // add four error counters. The order of the arguments must follow the two header lines in
  // dev_seq_show.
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
  // All fields are set before class_register makes the class visible, so devices added later find
  // the groups, the uevent hook and the release in place.
  net_class.name = "net";
  net_class.dev_release = netdev_release;
  net_class.dev_groups = net_class_groups;
  net_class.dev_uevent = netdev_uevent;
  return class_register(&net_class);
}

int netdev_class_create_file_ns(const class_attribute *class_attr, const void *ns) {
  return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute *class_attr, const void *ns) {
  class_remove_file_ns(&net_class, class_attr, ns);
}

// Moves the set of receive directories from old_num to new_num; one of the two loops does the
// work. Growing from 2 to 4 adds rx-2 and rx-3. Shrinking from 4 to 1 skips the first loop and
// removes rx-3, rx-2 and rx-1. A device without its own group gets no receive directories at all.
int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num) {
  const attribute_group *group = dev->sysfs_rx_queue_group;
  if (!group)
    return 0;
  int i, err = 0;
  for (i = old_num; i < new_num; i++) {
    err = queue_add_kobject(dev, &dev->_rx[i].kobj, &rx_queue_ktype, group, "rx-%u", i);
    if (err) {
      // Turns the loop below into the rollback. Growing from 2 to 6 with a failure at 4 removes 3
      // and 2; entry 4 was already put by queue_add_kobject, and the predecrement skips it.
      new_num = old_num;
      break;
    }
  }
  while (--i >= new_num)
    queue_remove_kobject(dev, &dev->_rx[i].kobj, group);
  return err;
}

// Same grow, shrink and rollback scheme as for the receive side, but every transmit queue gets a
// directory, since dql_group is always there.
int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num) {
  int i, err = 0;
  for (i = old_num; i < new_num; i++) {
    err = queue_add_kobject(dev, &dev->_tx[i].kobj, &netdev_queue_ktype, &dql_group, "tx-%u", i);
    if (err) {
      new_num = old_num;
      break;
    }
  }
  while (--i >= new_num)
    queue_remove_kobject(dev, &dev->_tx[i].kobj, &dql_group);
  return err;
}

namespace {

int register_queue_kobjects(net_device *dev) {
  kset *queues = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
  if (!queues)
    return -ENOMEM;
  // Has to be stored before the updates, because queue_add_kobject finds the parent directory
  // through it.
  dev->queues_kset = &queues->kobj;
  int rxq = 0, txq = 0;
  int err = net_rx_queue_update_kobjects(dev, 0, static_cast<int>(dev->real_num_rx_queues));
  if (!err) {
    rxq = static_cast<int>(dev->real_num_rx_queues);
    err = netdev_queue_update_kobjects(dev, 0, static_cast<int>(dev->real_num_tx_queues));
  }
  if (err) {
    // A failed update has already undone its own additions, so txq is still 0 and this call does
    // nothing. rxq is nonzero only when the receive side succeeded and the transmit side failed;
    // the next call then removes all receive directories.
    netdev_queue_update_kobjects(dev, txq, 0);
    net_rx_queue_update_kobjects(dev, rxq, 0);
    kset_unregister(queues);
    dev->queues_kset = nullptr;
  }
  return err;
}

// The current real queue counts must equal the number of directories that exist, so any change of
// those counts has to go through the update functions first. The parent kset goes last, after its
// children.
void remove_queue_kobjects(net_device *dev) {
  net_rx_queue_update_kobjects(dev, static_cast<int>(dev->real_num_rx_queues), 0);
  netdev_queue_update_kobjects(dev, static_cast<int>(dev->real_num_tx_queues), 0);
  kset_unregister(to_kset(dev->queues_kset));
  dev->queues_kset = nullptr;
}

}  // namespace

int netdev_register_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  device_initialize(dev);
  dev->cls = &net_class;
  dev->release = netdev_release;
  // The device's own group, if any, then the counters.
  const attribute_group **groups = ndev->sysfs_groups;
  // sysfs_groups is a null-terminated list. If the first slot is taken, the counters go into the
  // second, and the slot after the one used must stay null to end the list.
  if (*groups)
    groups++;
  *groups = &netstat_group;
  dev->groups = ndev->sysfs_groups;
  dev_set_name(dev, "%s", ndev->name);
  int err = device_add(dev);
  if (err)
    return err;
  // Needs the device's directory from device_add as the parent of "queues". If it fails,
  // device_del takes the directory back out, but the reference from device_initialize stays, so
  // ndev is not freed here.
  err = register_queue_kobjects(ndev);
  if (err)
    device_del(dev);
  return err;
}

void netdev_unregister_kobject(net_device *ndev) {
  device *dev = &ndev->dev;
  if (!refcount_read(&dev_net(ndev)->count))
    dev->kobj.uevent_suppress = 1;
  // Held until the todo list has seen the last device reference go.
  get_device(dev);
  // The queue directories sit below the device's own, so they are removed before device_del takes
  // the parent away.
  remove_queue_kobjects(ndev);
  device_del(dev);
}

}  // namespace zavik

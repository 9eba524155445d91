// The bridge's sysfs files in its device directory: the "bridge" group of
// bridge settings (one value a line, writes take one number), the binary
// FDB file "brforward" and the "brif" directory.
#include "br_private.h"

#include <zavik/capability.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <asm/page.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// Publishes a bridge's settings and state as sysfs files and turns writes into calls on the bridge
// code. The macros generate a show and a store function for most settings, and the stores all pass
// through store_bridge_parm, which checks, parses, locks and announces in one place.
// group_addr_store repeats those steps by hand because its input is an address and not a number.
// Each generated function becomes a file through a device_attribute that is listed in
// bridge_attrs. br_sysfs_addbr creates the files, and br_sysfs_delbr removes them.
constexpr const char SYSFS_BRIDGE_ATTR[] = "bridge", SYSFS_BRIDGE_PORT_SUBDIR[] = "brif";

// Nothing here checks that the device is a bridge, so these files must be attached to bridge
// devices only.
net_bridge *to_bridge(device *d) { return netdev_bridge(to_net_dev(d)); }

// RTNL is busy: the call starts again on the way back to user mode, so a
// writer never sleeps on RTNL while unregistration waits for its file.
ssize_t restart_write() {
  // The restart code is acted on in the signal path at return to user mode, and the flag forces
  // the task through that path even with no real signal. The writer sees a delayed write, not an
  // error.
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// The common write step: capability, one number, RTNL without waiting, the
// setter, the state change announced.
ssize_t store_bridge_parm(device *d, const char *buf, size_t len, int (*set)(net_bridge *, unsigned long)) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  char *endp;
  // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. The newline that
  // echo adds is left unread.
  unsigned long val = simple_strtoul(buf, &endp, 0);
  if (endp == buf)
    return -EINVAL;
  // Everything before this point is free of side effects, so a restarted write can safely repeat
  // it from the top.
  if (!rtnl_trylock())
    return restart_write();
  net_bridge *br = to_bridge(d);
  int err = set(br, val);
  // Announced while RTNL is still held, and only if the setter reported success.
  if (!err)
    netdev_state_change(br->dev);
  rtnl_unlock();
  // Returning the full length tells the writer that all input was consumed; a shorter count would
  // make many programs write the rest as a second value.
  return err ? err : static_cast<ssize_t>(len);
}

// The arguments after fmt are expressions that may use the local br. fmt must be a string literal,
// because the newline is joined to it at compile time. No lock is taken, so values read from
// several files need not belong to the same moment.
#define BR_SHOW(name, fmt, ...)                                    \
  ssize_t name##_show(device *d, device_attribute *, char *buf) { \
    const net_bridge *br = to_bridge(d);                           \
    return scnprintf(buf, PAGE_SIZE, fmt "\n", __VA_ARGS__);       \
  }
// setter may be a function or a lambda without captures, which converts to the plain function
// pointer store_bridge_parm expects. A comma in the lambda outside parentheses would split the
// macro argument.
#define BR_STORE(name, setter)                                                        \
  ssize_t name##_store(device *d, device_attribute *, const char *buf, size_t len) { \
    return store_bridge_parm(d, buf, len, setter);                                    \
  }
// Relies on name##_show and name##_store already being defined, so the attribute must come after
// its BR_SHOW and BR_STORE lines.
#define BR_ATTR_RW(name) device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
#define BR_ATTR_RO(name) device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}

BR_SHOW(forward_delay, "%lu", br->forward_delay)
BR_STORE(forward_delay, br_set_forward_delay)
BR_SHOW(hello_time, "%lu", br->hello_time)
BR_STORE(hello_time, br_set_hello_time)
BR_SHOW(max_age, "%lu", br->max_age)
BR_STORE(max_age, br_set_max_age)
BR_SHOW(ageing_time, "%lu", br->ageing_time)
BR_STORE(ageing_time, [](net_bridge *br, unsigned long v) { return br_set_ageing_time(br, static_cast<u32>(v)); })
BR_SHOW(stp_state, "%d", br->stp_enabled)
BR_STORE(stp_state, [](net_bridge *br, unsigned long v) {
  // Any nonzero number switches spanning tree on. Reading the file back gives the mode in use,
  // kernel or user space, which need not be the number written. A helper that fails is not
  // reported to the writer, as the kernel takes over.
  br_stp_set_enabled(br, v);
  return 0;
})
BR_SHOW(group_fwd_mask, "%#x", br->group_fwd_mask)
BR_STORE(group_fwd_mask, [](net_bridge *br, unsigned long v) {
  // One restricted bit refuses the whole value, and the old mask stays.
  if (v & BR_GROUPFWD_RESTRICTED)
    return -EINVAL;
  br->group_fwd_mask = static_cast<u16>(v);
  return 0;
})
BR_SHOW(disable_eap_hack, "%u", br->disable_eap_hack ? 1u : 0u)
BR_STORE(disable_eap_hack, [](net_bridge *br, unsigned long v) {
  // Any nonzero number counts as 1, which is also what a read then shows.
  br->disable_eap_hack = v != 0;
  return 0;
})
BR_SHOW(priority, "%d", (br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1])
BR_STORE(priority, [](net_bridge *br, unsigned long v) {
  // The setter takes the bridge lock itself, so it must not be held here. The show side joins the
  // two bytes again: 0x80 and 0x00 read as 32768.
  br_stp_set_bridge_priority(br, static_cast<u16>(v));
  return 0;
})
ssize_t root_id_show(device *d, device_attribute *, char *buf) { return br_show_bridge_id(buf, &to_bridge(d)->designated_root); }
// Written by hand because br_show_bridge_id does its own formatting, but named so that BR_ATTR_RO
// finds it.
ssize_t bridge_id_show(device *d, device_attribute *, char *buf) { return br_show_bridge_id(buf, &to_bridge(d)->bridge_id_); }
BR_SHOW(root_path_cost, "%d", static_cast<int>(br->root_path_cost))
BR_SHOW(root_port, "%d", br->root_port)
BR_SHOW(topology_change, "%d", br->topology_change)
BR_SHOW(topology_change_detected, "%d", br->topology_change_detected)
BR_SHOW(hello_timer, "%ld", static_cast<long>(br_timer_value(&br->hello_timer)))
BR_SHOW(tcn_timer, "%ld", static_cast<long>(br_timer_value(&br->tcn_timer)))
BR_SHOW(topology_change_timer, "%ld", static_cast<long>(br_timer_value(&br->topology_change_timer)))
BR_SHOW(fdb_learn_refused, "%u", br->fdb_learn_refused)
BR_SHOW(gc_timer, "%ld", static_cast<long>(br_timer_value(&br->gc_work.timer)))
BR_SHOW(group_addr, "%x:%x:%x:%x:%x:%x", br->group_addr[0], br->group_addr[1], br->group_addr[2], br->group_addr[3],
        br->group_addr[4], br->group_addr[5])

// Six hexadecimal bytes separated by colons.
bool parse_mac(const char *buf, u8 *out) {
  const char *p = buf;
  // Leading zeros may be left out: "1:80:c2:0:0:e" gives 01 80 c2 00 00 0e. Bytes are stored as
  // they are read, so out may be partly filled when the result is false.
  for (int i = 0; i < ETH_ALEN; i++) {
    char *endp;
    unsigned long v = simple_strtoul(p, &endp, 16);
    // An empty field, as in "1::2", consumes nothing and fails here, as does a value such as 100,
    // which is over one byte.
    if (endp == p || v > 0xff)
      return false;
    out[i] = static_cast<u8>(v);
    p = endp;
    // No separator is expected after the sixth byte, and whatever follows it, such as a newline,
    // is not examined.
    if (i < ETH_ALEN - 1) {
      if (*p != ':')
        return false;
      p++;
    }
  }
  return true;
}

ssize_t group_addr_store(device *d, device_attribute *, const char *buf, size_t len) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  u8 addr[ETH_ALEN];
  // The order matters: addr is only read once parse_mac has filled all six bytes. A last byte of
  // 1, 2 or 3 is refused even when the address is otherwise link-local.
  if (!parse_mac(buf, addr) || !is_link_local_ether_addr_br(addr) || addr[5] == 1 || addr[5] == 2 || addr[5] == 3)
    return -EINVAL;
  if (!rtnl_trylock())
    return restart_write();
  net_bridge *br = to_bridge(d);
  int err = br_set_group_addr(br, addr);
  if (!err)
    netdev_state_change(br->dev);
  rtnl_unlock();
  return err ? err : static_cast<ssize_t>(len);
}

BR_STORE(flush, [](net_bridge *br, unsigned long) {
  // The number itself is ignored, but the common write step still demands one, so an empty or
  // non-numeric write fails with -EINVAL and flushes nothing.
  br_fdb_flush(br);
  return 0;
})

BR_SHOW(multicast_router, "%d", br->multicast_router)
BR_STORE(multicast_router, br_multicast_set_router)
BR_SHOW(multicast_snooping, "%d", !br->multicast_disabled)
BR_STORE(multicast_snooping, br_multicast_toggle)
BR_SHOW(multicast_querier, "%d", br->multicast_querier)
BR_STORE(multicast_querier, br_multicast_set_querier)
BR_SHOW(multicast_query_use_ifaddr, "%d", br->multicast_query_use_ifaddr)
BR_STORE(multicast_query_use_ifaddr, br_multicast_set_query_use_ifaddr)
BR_SHOW(hash_elasticity, "%u", br->hash_elasticity)
BR_STORE(hash_elasticity, br_multicast_set_hash_elasticity)
BR_SHOW(hash_max, "%u", br->hash_max)
BR_STORE(hash_max, br_multicast_set_hash_max)
BR_SHOW(multicast_last_member_count, "%u", br->multicast_last_member_count)
BR_STORE(multicast_last_member_count, br_multicast_set_last_member_count)
BR_SHOW(multicast_startup_query_count, "%u", br->multicast_startup_query_count)
BR_STORE(multicast_startup_query_count, br_multicast_set_startup_query_count)
#define BR_MCAST_INTERVAL(name, attr)                                                       \
  BR_SHOW(name, "%lu", br->name)                                                            \
  BR_STORE(name, [](net_bridge *br, unsigned long v) { return br_multicast_set_interval(br, attr, v); })
BR_MCAST_INTERVAL(multicast_last_member_interval, IFLA_BR_MCAST_LAST_MEMBER_INTVL)
BR_MCAST_INTERVAL(multicast_membership_interval, IFLA_BR_MCAST_MEMBERSHIP_INTVL)
BR_MCAST_INTERVAL(multicast_querier_interval, IFLA_BR_MCAST_QUERIER_INTVL)
BR_MCAST_INTERVAL(multicast_query_interval, IFLA_BR_MCAST_QUERY_INTVL)
BR_MCAST_INTERVAL(multicast_query_response_interval, IFLA_BR_MCAST_QUERY_RESPONSE_INTVL)
BR_MCAST_INTERVAL(multicast_startup_query_interval, IFLA_BR_MCAST_STARTUP_QUERY_INTVL)
BR_SHOW(multicast_stats_enabled, "%u", br->multicast_stats_enabled ? 1u : 0u)
BR_STORE(multicast_stats_enabled, br_multicast_set_stats_enabled)
BR_SHOW(multicast_igmp_version, "%u", br->multicast_igmp_version)
BR_STORE(multicast_igmp_version, br_multicast_set_igmp_version)
BR_SHOW(multicast_mld_version, "%u", br->multicast_mld_version)
BR_STORE(multicast_mld_version, br_multicast_set_mld_version)

BR_SHOW(vlan_filtering, "%d", br->vlan_enabled)
BR_STORE(vlan_filtering, br_vlan_filter_toggle)
BR_SHOW(vlan_protocol, "%#06x", ntohs(br->vlan_proto))
BR_STORE(vlan_protocol, br_vlan_set_proto)
BR_SHOW(default_pvid, "%d", br->default_pvid)
BR_STORE(default_pvid, br_vlan_set_default_pvid)
BR_SHOW(vlan_stats_enabled, "%u", br->vlan_stats_enabled)
BR_STORE(vlan_stats_enabled, br_vlan_set_stats)

BR_ATTR_RW(forward_delay);
BR_ATTR_RW(hello_time);
BR_ATTR_RW(max_age);
BR_ATTR_RW(ageing_time);
BR_ATTR_RW(stp_state);
BR_ATTR_RW(group_fwd_mask);
BR_ATTR_RW(disable_eap_hack);
BR_ATTR_RW(priority);
// Mode 0444 and a null store function go together: these values are results of the protocol, not
// settings.
BR_ATTR_RO(bridge_id);
BR_ATTR_RO(root_id);
BR_ATTR_RO(root_path_cost);
BR_ATTR_RO(root_port);
BR_ATTR_RO(topology_change);
BR_ATTR_RO(topology_change_detected);
BR_ATTR_RO(hello_timer);
BR_ATTR_RO(tcn_timer);
BR_ATTR_RO(topology_change_timer);
BR_ATTR_RO(fdb_learn_refused);
BR_ATTR_RO(gc_timer);
BR_ATTR_RW(group_addr);
// Spelled out because neither macro fits a file that can be written but not read.
device_attribute dev_attr_flush = {{"flush", 0200}, nullptr, flush_store};
BR_ATTR_RW(multicast_router);
BR_ATTR_RW(multicast_snooping);
BR_ATTR_RW(multicast_querier);
BR_ATTR_RW(multicast_query_use_ifaddr);
BR_ATTR_RW(hash_elasticity);
BR_ATTR_RW(hash_max);
BR_ATTR_RW(multicast_last_member_count);
BR_ATTR_RW(multicast_startup_query_count);
BR_ATTR_RW(multicast_last_member_interval);
BR_ATTR_RW(multicast_membership_interval);
BR_ATTR_RW(multicast_querier_interval);
BR_ATTR_RW(multicast_query_interval);
BR_ATTR_RW(multicast_query_response_interval);
BR_ATTR_RW(multicast_startup_query_interval);
BR_ATTR_RW(multicast_stats_enabled);
BR_ATTR_RW(multicast_igmp_version);
BR_ATTR_RW(multicast_mld_version);
BR_ATTR_RW(vlan_filtering);
BR_ATTR_RW(vlan_protocol);
BR_ATTR_RW(default_pvid);
BR_ATTR_RW(vlan_stats_enabled);

// An attribute defined above appears in sysfs only if it is listed here. The null entry ends the
// list; without it sysfs would read past the array.
attribute *bridge_attrs[] = {
    &dev_attr_forward_delay.attr,  &dev_attr_hello_time.attr,  &dev_attr_max_age.attr,
    &dev_attr_ageing_time.attr,    &dev_attr_stp_state.attr,   &dev_attr_group_fwd_mask.attr,
    &dev_attr_disable_eap_hack.attr, &dev_attr_priority.attr,  &dev_attr_bridge_id.attr,
    &dev_attr_root_id.attr,        &dev_attr_root_path_cost.attr, &dev_attr_root_port.attr,
    &dev_attr_topology_change.attr, &dev_attr_topology_change_detected.attr, &dev_attr_hello_timer.attr,
    &dev_attr_tcn_timer.attr,      &dev_attr_topology_change_timer.attr, &dev_attr_gc_timer.attr,
    &dev_attr_group_addr.attr,     &dev_attr_flush.attr,     &dev_attr_fdb_learn_refused.attr,
    &dev_attr_multicast_router.attr, &dev_attr_multicast_snooping.attr, &dev_attr_multicast_querier.attr,
    &dev_attr_multicast_query_use_ifaddr.attr, &dev_attr_hash_elasticity.attr, &dev_attr_hash_max.attr,
    &dev_attr_multicast_last_member_count.attr, &dev_attr_multicast_startup_query_count.attr,
    &dev_attr_multicast_last_member_interval.attr, &dev_attr_multicast_membership_interval.attr,
    &dev_attr_multicast_querier_interval.attr, &dev_attr_multicast_query_interval.attr,
    &dev_attr_multicast_query_response_interval.attr, &dev_attr_multicast_startup_query_interval.attr,
    &dev_attr_multicast_stats_enabled.attr, &dev_attr_multicast_igmp_version.attr,
    &dev_attr_multicast_mld_version.attr, &dev_attr_vlan_filtering.attr,
    &dev_attr_vlan_protocol.attr,  &dev_attr_default_pvid.attr, &dev_attr_vlan_stats_enabled.attr,
    nullptr,
};

// The name makes sysfs put the files in a subdirectory of the device directory. With no visibility
// callbacks, each file appears with the mode given in its attribute.
const attribute_group bridge_group = {
    .name = SYSFS_BRIDGE_ATTR, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = bridge_attrs,
    .bin_attrs = nullptr};

// The FDB as 16-byte records; reads start on a record.
ssize_t brforward_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) {
  // The file is created directly on the device's own kobject, which is what makes this conversion
  // valid.
  device *dev = kobj_to_dev(kobj);
  net_bridge *br = to_bridge(dev);
  constexpr size_t FDB_RECORD = 16;
  if (off % FDB_RECORD != 0)
    return -EINVAL;
  // Offset and size become record counts: a read of 100 bytes at offset 48 skips 3 records and
  // asks for at most 6, and the odd 4 bytes stay unused.
  int n = br_fdb_fillbuf(br, buf, count / FDB_RECORD, static_cast<unsigned long>(off / FDB_RECORD));
  // Six records return 96 bytes. Zero passes through as end of file and a negative value as an
  // error.
  return n > 0 ? static_cast<ssize_t>(n * FDB_RECORD) : n;
}

// The table has no fixed length, so the size is given as 0, which sysfs takes as unknown and does
// not use to limit reads.
bin_attribute bridge_forward = {
    .attr = {"brforward", 0444}, .size = 0, .priv = nullptr, .read = brforward_read, .write = nullptr, .mmap = nullptr};

}  // namespace

int br_sysfs_addbr(net_device *dev) {
  kobject *brobj = &dev->dev.kobj;
  net_bridge *br = netdev_bridge(dev);
  int err = sysfs_create_group(brobj, &bridge_group);
  if (err) {
    pr_info("%s: can't create group %s/%s\n", "br_sysfs_addbr", dev->name, bridge_group.name);
    return err;
  }
  err = sysfs_create_bin_file(brobj, &bridge_forward);
  if (err) {
    pr_info("%s: can't create attribute file %s/%s\n", "br_sysfs_addbr", dev->name, bridge_forward.attr.name);
    // Each failure undoes the steps before it, so the caller finds either everything in place or
    // nothing and needs no cleanup of its own.
    sysfs_remove_group(brobj, &bridge_group);
    return err;
  }
  br->ifobj = kobject_create_and_add(SYSFS_BRIDGE_PORT_SUBDIR, brobj);
  // kobject_create_and_add reports failure only as null, with no error code, hence the fixed
  // -ENOMEM below.
  if (!br->ifobj) {
    pr_info("%s: can't add kobject (directory) %s/%s\n", "br_sysfs_addbr", dev->name, SYSFS_BRIDGE_PORT_SUBDIR);
    sysfs_remove_bin_file(brobj, &bridge_forward);
    sysfs_remove_group(brobj, &bridge_group);
    return -ENOMEM;
  }
  return 0;
}

void br_sysfs_delbr(net_device *dev) {
  kobject *kobj = &dev->dev.kobj;
  net_bridge *br = netdev_bridge(dev);
  // Drops the reference from br_sysfs_addbr, then the rest goes in reverse order of creation.
  // Clearing the pointer keeps later code from using a directory that may already be freed.
  kobject_put(br->ifobj);
  br->ifobj = nullptr;
  sysfs_remove_bin_file(kobj, &bridge_forward);
  sysfs_remove_group(kobj, &bridge_group);
}

}  // namespace zavik

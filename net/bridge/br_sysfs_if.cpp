// A port's sysfs directory "brport" (the port's kobject in its device's
// directory): the port's settings, one value a line, with a link "bridge"
// to the bridge's device directory; and the port's link in the bridge's
// "brif" directory.
#include "br_private.h"

#include <asm/page.h>
#include <zavik/capability.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// attr is the member whose address sysfs gets, and brport_show and brport_store walk back from it
// with container_of. A null show makes a read fail with -EINVAL, and a null store does the same to
// a write. A store function returns 0 for success; brport_store turns that into the byte count.
struct brport_attribute {
  attribute attr;
  ssize_t (*show)(net_bridge_port *p, char *buf);
  int (*store)(net_bridge_port *p, unsigned long val);
};

// Valid only for a kobject embedded in a net_bridge_port; container_of subtracts the member's
// offset and checks nothing at run time.
net_bridge_port *to_port(kobject *kobj) { return container_of(kobj, net_bridge_port, kobj); }

// A flag write: stored when it changes, without asking switch hardware.
int store_flag(net_bridge_port *p, unsigned long v, u32 mask) {
  // Any nonzero value sets the bit, so a write of 2 reads back as 1. With flags 0x5 and mask 0x4,
  // a write of 0 gives 0x1.
  u32 flags = v ? p->flags | mask : p->flags & ~mask;
  if (flags != p->flags) {
    p->flags = flags;
    br_port_flags_change(p, mask);
  }
  return 0;
}

// fmt must be a string literal, since the newline is joined to it by the compiler. The arguments
// are evaluated inside the generated function and may therefore use p.
#define BRPORT_SHOW(name, fmt, ...)                                    \
  ssize_t show_##name(net_bridge_port *p, char *buf) {                \
    return scnprintf(buf, PAGE_SIZE, fmt "\n", __VA_ARGS__);          \
  }
// The macro argument becomes the file name that user space sees, and show_ with that name must
// already be defined.
#define BRPORT_ATTR(name, mode, store) brport_attribute brport_attr_##name = {{#name, mode}, show_##name, store}
// The masked value is reduced to 1 or 0; printed as it is, mask 0x4 would read as 4.
#define BRPORT_FLAG(name, mask)                                                                      \
  BRPORT_SHOW(name, "%d", (p->flags & (mask)) ? 1 : 0)                                              \
  int store_##name(net_bridge_port *p, unsigned long v) { return store_flag(p, v, mask); }          \
  BRPORT_ATTR(name, 0644, store_##name)

BRPORT_SHOW(path_cost, "%d", static_cast<int>(p->path_cost))
BRPORT_ATTR(path_cost, 0644, [](net_bridge_port *p, unsigned long v) { return br_stp_set_path_cost(p, v); });
BRPORT_SHOW(priority, "%d", p->priority)
BRPORT_ATTR(priority, 0644, [](net_bridge_port *p, unsigned long v) { return br_stp_set_port_priority(p, v); });
BRPORT_SHOW(port_id, "0x%x", p->port_id_)
BRPORT_ATTR(port_id, 0444, nullptr);
BRPORT_SHOW(port_no, "0x%x", p->port_no)
BRPORT_ATTR(port_no, 0444, nullptr);
// Written out by hand because br_show_bridge_id fills the buffer itself and its result is the
// length.
ssize_t show_designated_root(net_bridge_port *p, char *buf) { return br_show_bridge_id(buf, &p->designated_root); }
BRPORT_ATTR(designated_root, 0444, nullptr);
ssize_t show_designated_bridge(net_bridge_port *p, char *buf) { return br_show_bridge_id(buf, &p->designated_bridge); }
BRPORT_ATTR(designated_bridge, 0444, nullptr);
BRPORT_SHOW(designated_port, "%d", p->designated_port)
BRPORT_ATTR(designated_port, 0444, nullptr);
BRPORT_SHOW(designated_cost, "%d", static_cast<int>(p->designated_cost))
BRPORT_ATTR(designated_cost, 0444, nullptr);
BRPORT_SHOW(state, "%d", p->state)
BRPORT_ATTR(state, 0444, nullptr);
BRPORT_SHOW(change_ack, "%d", p->topology_change_ack)
BRPORT_ATTR(change_ack, 0444, nullptr);
BRPORT_SHOW(config_pending, "%d", p->config_pending)
BRPORT_ATTR(config_pending, 0444, nullptr);
BRPORT_SHOW(message_age_timer, "%ld", static_cast<long>(br_timer_value(&p->message_age_timer)))
BRPORT_ATTR(message_age_timer, 0444, nullptr);
BRPORT_SHOW(forward_delay_timer, "%ld", static_cast<long>(br_timer_value(&p->forward_delay_timer)))
BRPORT_ATTR(forward_delay_timer, 0444, nullptr);
BRPORT_SHOW(hold_timer, "%ld", static_cast<long>(br_timer_value(&p->hold_timer)))
BRPORT_ATTR(hold_timer, 0444, nullptr);
// Write only. The number is ignored, yet it must parse, because brport_store rejects input without
// digits first: writing 0 flushes just as writing 1 does.
brport_attribute brport_attr_flush = {{"flush", 0200}, nullptr, [](net_bridge_port *p, unsigned long) {
                                        br_fdb_delete_by_port(p->br, p, 0, 0);
                                        return 0;
                                      }};
BRPORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE);
BRPORT_FLAG(bpdu_guard, BR_BPDU_GUARD);
BRPORT_FLAG(root_block, BR_ROOT_BLOCK);
BRPORT_FLAG(learning, BR_LEARNING);
BRPORT_FLAG(unicast_flood, BR_FLOOD);
BRPORT_SHOW(multicast_router, "%d", p->multicast_router)
BRPORT_ATTR(multicast_router, 0644, [](net_bridge_port *p, unsigned long v) { return br_multicast_set_port_router(p, v); });
BRPORT_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE);
BRPORT_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST);
BRPORT_FLAG(proxyarp, BR_PROXYARP);
BRPORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI);
BRPORT_FLAG(multicast_flood, BR_MCAST_FLOOD);
BRPORT_FLAG(broadcast_flood, BR_BCAST_FLOOD);
BRPORT_FLAG(isolated, BR_ISOLATED);

// br_sysfs_addif walks this list up to the null entry, so that entry must stay last. An attribute
// defined above gets no file until it is listed here.
brport_attribute *brport_attrs[] = {
    &brport_attr_path_cost,        &brport_attr_priority,           &brport_attr_port_id,
    &brport_attr_port_no,          &brport_attr_designated_root,    &brport_attr_designated_bridge,
    &brport_attr_designated_port,  &brport_attr_designated_cost,    &brport_attr_state,
    &brport_attr_change_ack,       &brport_attr_config_pending,     &brport_attr_message_age_timer,
    &brport_attr_forward_delay_timer, &brport_attr_hold_timer,      &brport_attr_flush,
    &brport_attr_hairpin_mode,     &brport_attr_bpdu_guard,         &brport_attr_root_block,
    &brport_attr_learning,         &brport_attr_unicast_flood,      &brport_attr_multicast_router,
    &brport_attr_multicast_fast_leave, &brport_attr_multicast_to_unicast, &brport_attr_proxyarp,
    &brport_attr_proxyarp_wifi,    &brport_attr_multicast_flood,    &brport_attr_broadcast_flood,
    &brport_attr_isolated,         nullptr,
};

ssize_t brport_show(kobject *kobj, attribute *attr, char *buf) {
  auto *ba = container_of(attr, brport_attribute, attr);
  if (!ba->show)
    return -EINVAL;
  return ba->show(to_port(kobj), buf);
}

ssize_t brport_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *ba = container_of(attr, brport_attribute, attr);
  net_bridge_port *p = to_port(kobj);
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  char *endp;
  // Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is ten. Text behind the
  // digits is ignored, which lets the newline of an echo through.
  unsigned long val = simple_strtoul(buf, &endp, 0);
  if (endp == buf)
    return -EINVAL;
  // Waiting here could deadlock with an RTNL holder that is removing this file, since sysfs
  // removal waits for running handlers.
  if (!rtnl_trylock()) {
    // RTNL is busy: the call starts again on the way back to user mode.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    // This code is acted on during signal handling, hence the pending flag set above; user space
    // sees no error.
    return -ERESTARTNOINTR;
  }
  int ret = -EINVAL;
  // The pointers are tested under RTNL. Without a device, a bridge or a store function, ret stays
  // -EINVAL.
  if (p->dev && p->br && ba->store) {
    {
      // The inner block ends the guard's scope, so the lock is dropped before the notification
      // goes out.
      bh_guard lock;  // the bridge lock
      ret = ba->store(p, val);
    }
    if (!ret)
      br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  }
  rtnl_unlock();
  return ret ? ret : static_cast<ssize_t>(count);
}

}  // namespace

const sysfs_ops brport_sysfs_ops = {.show = brport_show, .store = brport_store};

// p->kobj must already be in sysfs, and p->dev and p->br must be set.
int br_sysfs_addif(net_bridge_port *p) {
  net_bridge *br = p->br;
  int err = sysfs_create_link(&p->kobj, &br->dev->dev.kobj, "bridge");
  if (err)
    return err;
  for (brport_attribute **a = brport_attrs; *a; ++a) {
    err = sysfs_create_file(&p->kobj, &(*a)->attr);
    if (err)
      return err;
  }
  (void)strscpy(p->sysfs_name, p->dev->name, IFNAMSIZ);
  // sysfs_name records the name the link was made with. Removal and renaming go by it, because
  // dev->name may have changed by then.
  return br->ifobj ? sysfs_create_link(br->ifobj, &p->kobj, p->sysfs_name) : 0;
}

void br_sysfs_delif(net_bridge_port *p) {
  if (p->br->ifobj)
    sysfs_remove_link(p->br->ifobj, p->sysfs_name);
}

int br_sysfs_renameif(net_bridge_port *p) {
  net_bridge *br = p->br;
  if (!strncmp(p->sysfs_name, p->dev->name, IFNAMSIZ))
    return 0;
  int err = br->ifobj ? sysfs_rename_link_ns(br->ifobj, &p->kobj, p->sysfs_name, p->dev->name, nullptr) : 0;
  // On failure sysfs_name keeps the old name, which the link still bears, so a later removal finds
  // it.
  if (err) {
    netdev_notice(br->dev, "unable to rename link %s to %s", p->sysfs_name, p->dev->name);
    return err;
  }
  (void)strscpy(p->sysfs_name, p->dev->name, IFNAMSIZ);
  return 0;
}

}  // namespace zavik

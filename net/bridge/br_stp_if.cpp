// Spanning tree as the rest of the bridge drives it: enabling and disabling
// the bridge and its ports, the bridge ID and its address, the priority and
// cost setters, and the hand-off to "/sbin/bridge-stp".
#include "br_private.h"

#include <net/rtnetlink.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>
#include <zavik/umh.h>

#undef RTNL_SRC
#define RTNL_SRC "net/bridge/br_stp_if"

namespace zavik {

namespace {

// Switches spanning tree on and off for a bridge and its ports, and applies changes to the values
// it elects by. Starting it asks the helper program first: exit status 0 leaves the protocol to
// user space, and any other result makes the kernel run it. Disabling a port, changing the bridge
// ID or priority and setting a path cost each edit the fields first, then call
// br_configuration_update and br_port_state_selection in that order. Some functions take the
// bridge lock themselves while the port functions and the bridge ID change do not, so check which
// kind you call.
constexpr const char BR_STP_PROG[] = "/sbin/bridge-stp";
constexpr unsigned long BR_MIN_PATH_COST = 1, BR_MAX_PATH_COST = 65535;

// The priority sits above the port number, so a lower priority wins a comparison of port IDs
// before the number counts. With BR_PORT_BITS at 10, priority 32 and port 3 would give 0x8003.
port_id br_make_port_id(u8 priority, u16 port_no) {
  return static_cast<port_id>((priority << BR_PORT_BITS) | (port_no & ((1 << BR_PORT_BITS) - 1)));
}

void br_stp_start(net_bridge *br) {
  // This waits for the program to exit, which must not happen under a spinlock, so it comes before
  // the bridge lock is taken.
  int err = br_stp_call_user(br, "start");
  // -ENOENT means there is no program to run; it is not logged, but like any other error it
  // selects the kernel's protocol below.
  if (err && err != -ENOENT)
    pr_err("%s: failed to start userspace STP (%d)\n", br->dev->name, err);
  bh_guard lock;  // the bridge lock
  // An out-of-range delay is moved to the nearer limit before spanning tree is marked as running,
  // whichever side runs it.
  if (br->bridge_forward_delay < BR_MIN_FORWARD_DELAY)
    __br_set_forward_delay(br, BR_MIN_FORWARD_DELAY);
  else if (br->bridge_forward_delay > BR_MAX_FORWARD_DELAY)
    __br_set_forward_delay(br, BR_MAX_FORWARD_DELAY);
  if (!err) {
    br->stp_enabled = BR_USER_STP;
  } else {
    br->stp_enabled = BR_KERNEL_STP;
    // Timers for the ports still blocking.
    if (br->dev->flags & IFF_UP)
      (void)mod_timer(&br->hello_timer, jiffies + br->hello_time);
    br_port_state_selection(br);
  }
}

void br_stp_stop(net_bridge *br) {
  // Only a start that the program accepted needs a matching stop. If the stop fails, the error is
  // logged and spanning tree is still marked off.
  if (br->stp_enabled == BR_USER_STP) {
    int err = br_stp_call_user(br, "stop");
    if (err)
      pr_err("%s: failed to stop userspace STP (%d)\n", br->dev->name, err);
    bh_guard lock;
    br_port_state_selection(br);
  }
  br->stp_enabled = BR_NO_STP;
}

}  // namespace

int br_stp_call_user(net_bridge *br, const char *arg) {
  // The program sees its own path, the bridge name and the verb, as in "/sbin/bridge-stp br0
  // start", with an empty environment.
  char *argv[] = {const_cast<char *>(BR_STP_PROG), br->dev->name, const_cast<char *>(arg), nullptr};
  char *envp[] = {nullptr};
  return call_usermodehelper(BR_STP_PROG, argv, envp, UMH_WAIT_PROC);
}

void br_stp_enable_bridge(net_bridge *br) {
  bh_guard lock;
  if (br->stp_enabled == BR_KERNEL_STP)
    (void)mod_timer(&br->hello_timer, jiffies + br->hello_time);
  (void)mod_delayed_work(system_long_wq, &br->gc_work, BR_HZ / 10);
  br_config_bpdu_generation(br);
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (netif_running(p->dev) && netif_oper_up(p->dev))
      br_stp_enable_port(p);
  }
}

void br_stp_disable_bridge(net_bridge *br) {
  {
    // The inner block ends the lock before the timers are deleted: a synchronous delete waits for
    // a running handler, and would deadlock if that handler wanted a lock held here.
    bh_guard lock;
    net_bridge_port *p;
    list_for_each_entry(p, &br->port_list, list) {
      if (p->state != BR_STATE_DISABLED)
        br_stp_disable_port(p);
    }
    __br_set_topology_change(br, 0);
    br->topology_change_detected = 0;
  }
  (void)del_timer_sync(&br->hello_timer);
  (void)del_timer_sync(&br->topology_change_timer);
  (void)del_timer_sync(&br->tcn_timer);
  (void)cancel_delayed_work_sync(&br->gc_work);
}

void br_stp_enable_port(net_bridge_port *p) {
  br_init_port(p);
  br_port_state_selection(p->br);
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
}

void br_stp_disable_port(net_bridge_port *p) {
  net_bridge *br = p->br;
  // Read before anything changes, because losing this port can make the bridge root. Only the step
  // from not root to root calls br_become_root_bridge at the end.
  bool wasroot = br_is_root_bridge(br);
  br_become_designated_port(p);
  br_set_state(p, BR_STATE_DISABLED);
  p->topology_change_ack = 0;
  p->config_pending = 0;
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  (void)del_timer(&p->message_age_timer);
  (void)del_timer(&p->forward_delay_timer);
  (void)del_timer(&p->hold_timer);
  br_fdb_delete_by_port(br, p, 0, 0);
  br_multicast_disable_port(p);
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !wasroot)
    br_become_root_bridge(br);
}

void br_stp_set_enabled(net_bridge *br, unsigned long val) {
  ASSERT_RTNL();
  // The program runs with RTNL held: one that configures the network
  // through RTNL itself waits for ever.
  if (val) {
    if (br->stp_enabled == BR_NO_STP)
      br_stp_start(br);
  } else if (br->stp_enabled != BR_NO_STP) {
    br_stp_stop(br);
  }
}

void br_stp_change_bridge_id(net_bridge *br, const unsigned char *addr) {
  unsigned char oldaddr[ETH_ALEN];
  bool wasroot = br_is_root_bridge(br);
  br_fdb_change_mac_address(br, addr);
  // Ports may name this bridge by its old address as designated bridge or root. The saved copy
  // lets the loop find and rewrite those entries, which would otherwise point to a bridge ID no
  // longer in use.
  memcpy(oldaddr, br->bridge_id_.addr, ETH_ALEN);
  memcpy(br->bridge_id_.addr, addr, ETH_ALEN);
  memcpy(br->dev->dev_addr, addr, ETH_ALEN);
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (ether_addr_equal(p->designated_bridge.addr, oldaddr))
      memcpy(p->designated_bridge.addr, addr, ETH_ALEN);
    if (ether_addr_equal(p->designated_root.addr, oldaddr))
      memcpy(p->designated_root.addr, addr, ETH_ALEN);
  }
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !wasroot)
    br_become_root_bridge(br);
}

bool br_stp_recalculate_bridge_id(net_bridge *br) {
  static const unsigned char br_mac_zero[ETH_ALEN] = {};
  const unsigned char *addr = br_mac_zero;
  // An address the administrator chose stays.
  if (br->dev->addr_assign_type == NET_ADDR_SET)
    return false;
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    // The lowest port address wins, compared from the first byte: 00:11:22:33:44:55 beats
    // 02:00:00:00:00:01. The pointer test accepts the first port outright, since nothing sorts
    // below zero. With no ports the address stays zero.
    if (addr == br_mac_zero || memcmp(p->dev->dev_addr, addr, ETH_ALEN) < 0)
      addr = p->dev->dev_addr;
  }
  if (ether_addr_equal(br->bridge_id_.addr, addr))
    return false;
  br_stp_change_bridge_id(br, addr);
  return true;
}

void br_stp_set_bridge_priority(net_bridge *br, u16 newprio) {
  bh_guard lock;
  bool wasroot = br_is_root_bridge(br);
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state != BR_STATE_DISABLED && br_is_designated_port(p)) {
      // High byte first: 0x8000 is stored as 0x80, 0x00, so a bytewise comparison of IDs weighs
      // priority before address.
      p->designated_bridge.prio[0] = static_cast<unsigned char>(newprio >> 8);
      p->designated_bridge.prio[1] = static_cast<unsigned char>(newprio);
    }
  }
  br->bridge_id_.prio[0] = static_cast<unsigned char>(newprio >> 8);
  br->bridge_id_.prio[1] = static_cast<unsigned char>(newprio);
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !wasroot)
    br_become_root_bridge(br);
}

int br_stp_set_port_priority(net_bridge_port *p, unsigned long newprio) {
  if (newprio > BR_MAX_PORT_PRIO)
    return -ERANGE;
  port_id new_port_id = br_make_port_id(static_cast<u8>(newprio), p->port_no);
  if (br_is_designated_port(p))
    p->designated_port = new_port_id;
  p->port_id_ = new_port_id;
  p->priority = static_cast<u8>(newprio);
  // Applies when the designated port is another port of this same bridge: if that one is 0x8001
  // and the new ID is 0x7003, this port takes over.
  if (!memcmp(&p->br->bridge_id_, &p->designated_bridge, sizeof(bridge_id)) && p->port_id_ < p->designated_port) {
    br_become_designated_port(p);
    br_port_state_selection(p->br);
  }
  return 0;
}

int br_stp_set_path_cost(net_bridge_port *p, unsigned long path_cost) {
  if (path_cost < BR_MIN_PATH_COST || path_cost > BR_MAX_PATH_COST)
    return -ERANGE;
  p->flags |= BR_ADMIN_COST;
  p->path_cost = static_cast<u32>(path_cost);
  br_configuration_update(p->br);
  br_port_state_selection(p->br);
  return 0;
}

ssize_t br_show_bridge_id(char *buf, const bridge_id *id) {
  // Writes 18 characters and a terminating NUL without a bound, for example "8000.001122334455"
  // and a newline, so buf needs at least 19 bytes.
  return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                 id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

}  // namespace zavik

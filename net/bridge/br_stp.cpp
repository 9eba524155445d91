// The 802.1D spanning tree machine: root and designated port selection,
// port states, configuration and topology-change BPDUs as they arrive and
// leave, topology-change handling, the STP timers and the time setters.
// Everything runs under the bridge lock (bottom halves disabled).
#include "br_private.h"

#include <net/rtnetlink.h>
#include <net/switchdev.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

const char *const br_port_state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

namespace {

// A BPDU's message age grows by this much on each bridge it passes.
constexpr unsigned long MESSAGE_AGE_INCR = 1;

int id_cmp(const bridge_id &a, const bridge_id &b) { return memcmp(&a, &b, sizeof(bridge_id)); }

bool br_should_become_root_port(const net_bridge_port *p, u16 root_port) {
  net_bridge *br = p->br;
  if (p->state == BR_STATE_DISABLED || br_is_designated_port(p))
    return false;
  if (id_cmp(br->bridge_id_, p->designated_root) <= 0)
    return false;
  if (!root_port)
    return true;
  net_bridge_port *rp = br_get_port(br, root_port);
  int t = id_cmp(p->designated_root, rp->designated_root);
  if (t)
    return t < 0;
  u32 pc = p->designated_cost + p->path_cost, rc = rp->designated_cost + rp->path_cost;
  if (pc != rc)
    return pc < rc;
  t = id_cmp(p->designated_bridge, rp->designated_bridge);
  if (t)
    return t < 0;
  if (p->designated_port != rp->designated_port)
    return p->designated_port < rp->designated_port;
  return p->port_id_ < rp->port_id_;
}

void br_root_port_block(const net_bridge *br, net_bridge_port *p) {
  pr_notice("%s: port %u(%s) tried to become root port (blocked)", br->dev->name, p->port_no, p->dev->name);
  br_set_state(p, BR_STATE_LISTENING);
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  if (br->forward_delay > 0)
    (void)mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void br_root_selection(net_bridge *br) {
  u16 root_port = 0;
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (!br_should_become_root_port(p, root_port))
      continue;
    if (p->flags & BR_ROOT_BLOCK)
      br_root_port_block(br, p);
    else
      root_port = p->port_no;
  }
  br->root_port = root_port;
  if (!root_port) {
    br->designated_root = br->bridge_id_;
    br->root_path_cost = 0;
  } else {
    p = br_get_port(br, root_port);
    br->designated_root = p->designated_root;
    br->root_path_cost = p->designated_cost + p->path_cost;
  }
}

void br_record_config_information(net_bridge_port *p, const br_config_bpdu *bpdu) {
  p->designated_root = bpdu->root;
  p->designated_cost = static_cast<u32>(bpdu->root_path_cost);
  p->designated_bridge = bpdu->bridge_id_;
  p->designated_port = bpdu->port_id_;
  p->designated_age = jiffies - static_cast<unsigned long>(bpdu->message_age);
  (void)mod_timer(&p->message_age_timer, jiffies + static_cast<unsigned long>(bpdu->max_age - bpdu->message_age));
}

void br_record_config_timeout_values(net_bridge *br, const br_config_bpdu *bpdu) {
  br->max_age = static_cast<unsigned long>(bpdu->max_age);
  br->hello_time = static_cast<unsigned long>(bpdu->hello_time);
  br->forward_delay = static_cast<unsigned long>(bpdu->forward_delay);
  __br_set_topology_change(br, bpdu->topology_change);
}

bool br_should_become_designated_port(const net_bridge_port *p) {
  const net_bridge *br = p->br;
  if (br_is_designated_port(p))
    return true;
  if (id_cmp(p->designated_root, br->designated_root))
    return true;
  if (br->root_path_cost != p->designated_cost)
    return br->root_path_cost < p->designated_cost;
  int t = id_cmp(br->bridge_id_, p->designated_bridge);
  if (t)
    return t < 0;
  return p->port_id_ < p->designated_port;
}

void br_designated_port_selection(net_bridge *br) {
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state != BR_STATE_DISABLED && br_should_become_designated_port(p))
      br_become_designated_port(p);
  }
}

bool br_supersedes_port_info(const net_bridge_port *p, const br_config_bpdu *bpdu) {
  int t = id_cmp(bpdu->root, p->designated_root);
  if (t)
    return t < 0;
  if (static_cast<u32>(bpdu->root_path_cost) != p->designated_cost)
    return static_cast<u32>(bpdu->root_path_cost) < p->designated_cost;
  t = id_cmp(bpdu->bridge_id_, p->designated_bridge);
  if (t)
    return t < 0;
  if (id_cmp(bpdu->bridge_id_, p->br->bridge_id_))
    return true;
  return bpdu->port_id_ <= p->designated_port;
}

void br_topology_change_acknowledged(net_bridge *br) {
  br->topology_change_detected = 0;
  (void)del_timer(&br->tcn_timer);
}

void br_make_blocking(net_bridge_port *p) {
  if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING)
    return;
  if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING)
    br_topology_change_detection(p->br);
  br_set_state(p, BR_STATE_BLOCKING);
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  (void)del_timer(&p->forward_delay_timer);
}

void br_make_forwarding(net_bridge_port *p) {
  net_bridge *br = p->br;
  if (p->state != BR_STATE_BLOCKING)
    return;
  if (br->stp_enabled == BR_NO_STP || br->forward_delay == 0) {
    br_set_state(p, BR_STATE_FORWARDING);
    br_topology_change_detection(br);
    (void)del_timer(&p->forward_delay_timer);
  } else if (br->stp_enabled == BR_KERNEL_STP) {
    br_set_state(p, BR_STATE_LISTENING);
  } else {
    br_set_state(p, BR_STATE_LEARNING);
  }
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  if (br->forward_delay != 0)
    (void)mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void br_topology_change_acknowledge(net_bridge_port *p) {
  p->topology_change_ack = 1;
  br_transmit_config(p);
}

// Offers an ageing time to switch hardware; 0 also where none is.
int __set_ageing_time(net_device *dev, unsigned long t) {
  switchdev_attr attr{};
  attr.orig_dev = dev;
  attr.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
  attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP | SWITCHDEV_F_DEFER;
  attr.u.ageing_time = static_cast<long>(jiffies_to_clock_t(t));
  int err = switchdev_port_attr_set(dev, &attr);
  if (err && err != -EOPNOTSUPP)
    return err;
  return 0;
}

// ---- Timers ----------------------------------------------------------------------------------------------------------

bool br_is_designated_for_some_port(const net_bridge *br) {
  const net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state != BR_STATE_DISABLED && !id_cmp(p->designated_bridge, br->bridge_id_))
      return true;
  }
  return false;
}

void br_hello_timer_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  bh_guard lock;  // the bridge lock
  if (br->dev->flags & IFF_UP) {
    br_config_bpdu_generation(br);
    if (br->stp_enabled == BR_KERNEL_STP)
      (void)mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
  }
}

void br_message_age_timer_expired(unsigned long data) {
  auto *p = reinterpret_cast<net_bridge_port *>(data);
  net_bridge *br = p->br;
  const bridge_id *id = &p->designated_bridge;
  if (p->state == BR_STATE_DISABLED)
    return;
  pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, p->port_no, p->dev->name, id->prio[0],
          id->prio[1], id->addr);
  bh_guard lock;
  if (p->state == BR_STATE_DISABLED)
    return;
  bool was_root = br_is_root_bridge(br);
  br_become_designated_port(p);
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !was_root)
    br_become_root_bridge(br);
}

void br_forward_delay_timer_expired(unsigned long data) {
  auto *p = reinterpret_cast<net_bridge_port *>(data);
  net_bridge *br = p->br;
  bh_guard lock;
  if (p->state == BR_STATE_LISTENING) {
    br_set_state(p, BR_STATE_LEARNING);
    (void)mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
  } else if (p->state == BR_STATE_LEARNING) {
    br_set_state(p, BR_STATE_FORWARDING);
    if (br_is_designated_for_some_port(br))
      br_topology_change_detection(br);
    netif_carrier_on(br->dev);
  }
  br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
}

void br_tcn_timer_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  bh_guard lock;
  if (!br_is_root_bridge(br) && (br->dev->flags & IFF_UP)) {
    br_transmit_tcn(br);
    (void)mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
  }
}

void br_topology_change_timer_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  bh_guard lock;
  br->topology_change_detected = 0;
  __br_set_topology_change(br, 0);
}

void br_hold_timer_expired(unsigned long data) {
  auto *p = reinterpret_cast<net_bridge_port *>(data);
  bh_guard lock;
  if (p->config_pending)
    br_transmit_config(p);
}

}  // namespace

void br_set_state(net_bridge_port *p, unsigned int state) {
  switchdev_attr attr{};
  attr.orig_dev = p->dev;
  attr.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
  attr.flags = SWITCHDEV_F_DEFER;
  attr.u.stp_state = static_cast<u8>(state);
  p->state = static_cast<u8>(state);
  int err = switchdev_port_attr_set(p->dev, &attr);
  if (err && err != -EOPNOTSUPP)
    pr_warn("%s: error setting offload STP state on port %u(%s)\n", p->br->dev->name, p->port_no, p->dev->name);
  else
    pr_info("%s: port %u(%s) entered %s state\n", p->br->dev->name, p->port_no, p->dev->name,
            br_port_state_names[p->state]);
}

net_bridge_port *br_get_port(net_bridge *br, u16 port_no) {
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->port_no == port_no)
      return p;
  }
  return nullptr;
}

bool br_is_designated_port(const net_bridge_port *p) {
  return !id_cmp(p->designated_bridge, p->br->bridge_id_) && p->designated_port == p->port_id_;
}

void br_become_root_bridge(net_bridge *br) {
  br->max_age = br->bridge_max_age;
  br->hello_time = br->bridge_hello_time;
  br->forward_delay = br->bridge_forward_delay;
  br_topology_change_detection(br);
  (void)del_timer(&br->tcn_timer);
  if (br->dev->flags & IFF_UP) {
    br_config_bpdu_generation(br);
    (void)mod_timer(&br->hello_timer, jiffies + br->hello_time);
  }
}

void br_transmit_config(net_bridge_port *p) {
  if (timer_pending(&p->hold_timer)) {
    p->config_pending = 1;
    return;
  }
  net_bridge *br = p->br;
  br_config_bpdu bpdu{};
  bpdu.topology_change = br->topology_change;
  bpdu.topology_change_ack = p->topology_change_ack;
  bpdu.root = br->designated_root;
  bpdu.root_path_cost = static_cast<int>(br->root_path_cost);
  bpdu.bridge_id_ = br->bridge_id_;
  bpdu.port_id_ = p->port_id_;
  if (br_is_root_bridge(br)) {
    bpdu.message_age = 0;
  } else {
    net_bridge_port *root = br_get_port(br, br->root_port);
    bpdu.message_age = static_cast<int>(jiffies - root->designated_age + MESSAGE_AGE_INCR);
  }
  bpdu.max_age = static_cast<int>(br->max_age);
  bpdu.hello_time = static_cast<int>(br->hello_time);
  bpdu.forward_delay = static_cast<int>(br->forward_delay);
  if (static_cast<unsigned long>(bpdu.message_age) < br->max_age) {
    br_send_config_bpdu(p, &bpdu);
    p->topology_change_ack = 0;
    p->config_pending = 0;
    if (br->stp_enabled == BR_KERNEL_STP)
      (void)mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
  }
}

void br_transmit_tcn(net_bridge *br) {
  net_bridge_port *p = br_get_port(br, br->root_port);
  if (p)
    br_send_tcn_bpdu(p);
  else
    pr_notice("%s: root port %u not found for topology notice\n", br->dev->name, br->root_port);
}

void br_topology_change_detection(net_bridge *br) {
  if (br->stp_enabled != BR_KERNEL_STP)
    return;
  bool isroot = br_is_root_bridge(br);
  pr_info("%s: topology change detected, %s\n", br->dev->name, isroot ? "propagating" : "sending tcn bpdu");
  if (isroot) {
    __br_set_topology_change(br, 1);
    (void)mod_timer(&br->topology_change_timer, jiffies + br->bridge_forward_delay + br->bridge_max_age);
  } else if (!br->topology_change_detected) {
    br_transmit_tcn(br);
    (void)mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
  }
  br->topology_change_detected = 1;
}

void br_config_bpdu_generation(net_bridge *br) {
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state != BR_STATE_DISABLED && br_is_designated_port(p))
      br_transmit_config(p);
  }
}

void br_configuration_update(net_bridge *br) {
  br_root_selection(br);
  br_designated_port_selection(br);
}

void br_become_designated_port(net_bridge_port *p) {
  net_bridge *br = p->br;
  p->designated_root = br->designated_root;
  p->designated_cost = br->root_path_cost;
  p->designated_bridge = br->bridge_id_;
  p->designated_port = p->port_id_;
}

void br_port_state_selection(net_bridge *br) {
  unsigned int liveports = 0;
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state == BR_STATE_DISABLED)
      continue;
    // A user-space STP program owns the port states.
    if (br->stp_enabled != BR_USER_STP) {
      if (p->port_no == br->root_port) {
        p->config_pending = 0;
        p->topology_change_ack = 0;
        br_make_forwarding(p);
      } else if (br_is_designated_port(p)) {
        (void)del_timer(&p->message_age_timer);
        br_make_forwarding(p);
      } else {
        p->config_pending = 0;
        p->topology_change_ack = 0;
        br_make_blocking(p);
      }
    }
    if (p->state != BR_STATE_BLOCKING)
      br_multicast_enable_port(p);
    if (p->state == BR_STATE_FORWARDING)
      ++liveports;
  }
  if (liveports == 0)
    netif_carrier_off(br->dev);
  else
    netif_carrier_on(br->dev);
}

void br_received_config_bpdu(net_bridge_port *p, const br_config_bpdu *bpdu) {
  net_bridge *br = p->br;
  bool was_root = br_is_root_bridge(br);
  if (br_supersedes_port_info(p, bpdu)) {
    br_record_config_information(p, bpdu);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (!br_is_root_bridge(br) && was_root) {
      (void)del_timer(&br->hello_timer);
      if (br->topology_change_detected) {
        (void)del_timer(&br->topology_change_timer);
        br_transmit_tcn(br);
        (void)mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
      }
    }
    if (p->port_no == br->root_port) {
      br_record_config_timeout_values(br, bpdu);
      br_config_bpdu_generation(br);
      if (bpdu->topology_change_ack)
        br_topology_change_acknowledged(br);
    }
  } else if (br_is_designated_port(p)) {
    br_transmit_config(p);  // the reply
  }
}

void br_received_tcn_bpdu(net_bridge_port *p) {
  if (!br_is_designated_port(p))
    return;
  pr_info("%s: port %u(%s) received tcn bpdu\n", p->br->dev->name, p->port_no, p->dev->name);
  br_topology_change_detection(p->br);
  br_topology_change_acknowledge(p);
}

void br_init_port(net_bridge_port *p) {
  p->port_id_ = static_cast<port_id>((p->priority << BR_PORT_BITS) | (p->port_no & ((1 << BR_PORT_BITS) - 1)));
  br_become_designated_port(p);
  br_set_state(p, BR_STATE_BLOCKING);
  p->topology_change_ack = 0;
  p->config_pending = 0;
  if (__set_ageing_time(p->dev, p->br->ageing_time))
    netdev_err(p->dev, "failed to offload ageing time\n");
}

// ---- Setters (values in 1/100 s, which are ticks here) ------------------------------------------------------------

int br_set_hello_time(net_bridge *br, unsigned long val) {
  unsigned long t = clock_t_to_jiffies(val);
  if (t < BR_MIN_HELLO_TIME || t > BR_MAX_HELLO_TIME)
    return -ERANGE;
  bh_guard lock;
  br->bridge_hello_time = t;
  if (br_is_root_bridge(br))
    br->hello_time = br->bridge_hello_time;
  return 0;
}

int br_set_max_age(net_bridge *br, unsigned long val) {
  unsigned long t = clock_t_to_jiffies(val);
  if (t < BR_MIN_MAX_AGE || t > BR_MAX_MAX_AGE)
    return -ERANGE;
  bh_guard lock;
  br->bridge_max_age = t;
  if (br_is_root_bridge(br))
    br->max_age = t;
  return 0;
}

void __br_set_forward_delay(net_bridge *br, unsigned long t) {
  br->bridge_forward_delay = t;
  if (br_is_root_bridge(br))
    br->forward_delay = br->bridge_forward_delay;
}

int br_set_forward_delay(net_bridge *br, unsigned long val) {
  unsigned long t = clock_t_to_jiffies(val);
  bh_guard lock;
  // Any value while STP is off: it is clamped when STP starts.
  if (br->stp_enabled != BR_NO_STP && (t < BR_MIN_FORWARD_DELAY || t > BR_MAX_FORWARD_DELAY))
    return -ERANGE;
  __br_set_forward_delay(br, t);
  return 0;
}

int br_set_ageing_time(net_bridge *br, u32 ageing_time) {
  unsigned long t = clock_t_to_jiffies(ageing_time);
  int err = __set_ageing_time(br->dev, t);
  if (err)
    return err;
  {
    bh_guard lock;
    br->bridge_ageing_time = t;
    br->ageing_time = t;
  }
  (void)mod_delayed_work(system_long_wq, &br->gc_work, 0);
  return 0;
}

void __br_set_topology_change(net_bridge *br, unsigned char val) {
  if (br->stp_enabled == BR_KERNEL_STP && br->topology_change != val) {
    // During a topology change the hardware ages entries after twice the
    // forward delay; afterwards its own ageing time again.
    unsigned long t = val ? 2 * br->forward_delay : br->bridge_ageing_time;
    if (__set_ageing_time(br->dev, t))
      pr_warn("%s: error offloading ageing time\n", br->dev->name);
    else
      br->ageing_time = t;
  }
  br->topology_change = val;
}

void br_stp_timer_init(net_bridge *br) {
  setup_timer(&br->hello_timer, br_hello_timer_expired, reinterpret_cast<unsigned long>(br));
  setup_timer(&br->tcn_timer, br_tcn_timer_expired, reinterpret_cast<unsigned long>(br));
  setup_timer(&br->topology_change_timer, br_topology_change_timer_expired, reinterpret_cast<unsigned long>(br));
}

void br_stp_port_timer_init(net_bridge_port *p) {
  setup_timer(&p->message_age_timer, br_message_age_timer_expired, reinterpret_cast<unsigned long>(p));
  setup_timer(&p->forward_delay_timer, br_forward_delay_timer_expired, reinterpret_cast<unsigned long>(p));
  setup_timer(&p->hold_timer, br_hold_timer_expired, reinterpret_cast<unsigned long>(p));
}

unsigned long br_timer_value(const timer_list *timer) {
  if (!timer_pending(timer))
    return 0;
  long left = static_cast<long>(timer->expires - jiffies);
  return left > 0 ? jiffies_to_clock_t(static_cast<unsigned long>(left)) : 0;
}

}  // namespace zavik

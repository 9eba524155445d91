// Link watch: carrier and dormant changes reported from interrupt context
// are queued here and handled in the workqueue under RTNL, where the
// operational state is recomputed, the transmit queues switched and the
// change announced. Ordinary events run at most once a second; urgent ones
// at once.
#include <net/sch_generic.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

constexpr unsigned int IFF_TEAM_PORT = 0x2000;  // a private flag
constexpr int LW_URGENT = 0;

unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
LIST_HEAD(lweventlist);  // guarded by masking interrupts
delayed_work linkwatch_work;

void linkwatch_event(work_struct *);

unsigned char default_operstate(const net_device *dev) {
  if (!netif_carrier_ok(dev))
    return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
  if (netif_dormant(dev))
    return IF_OPER_DORMANT;
  return IF_OPER_UP;
}

void rfc2863_policy(net_device *dev) {
  unsigned char operstate = default_operstate(dev);
  if (operstate == dev->operstate)
    return;
  bh_guard bh;  // the device-list lock
  if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
    operstate = IF_OPER_DORMANT;
  dev->operstate = operstate;
}

bool linkwatch_urgent_event(net_device *dev) {
  if (!netif_running(dev))
    return false;
  if (dev->ifindex != dev_get_iflink(dev))
    return true;
  if (dev->priv_flags & IFF_TEAM_PORT)
    return true;
  if (!netif_carrier_ok(dev))
    return false;
  // Queues still deactivated: an up must not wait for the batch.
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    netdev_queue *q = netdev_get_tx_queue(dev, i);
    if (q->qdisc != q->qdisc_sleeping)
      return true;
  }
  return false;
}

void linkwatch_add_event(net_device *dev) {
  irq_save_guard g;  // the event list
  if (list_empty(&dev->link_watch_list)) {
    list_add_tail(&dev->link_watch_list, &lweventlist);
    dev_hold(dev);
  }
}

void linkwatch_schedule_work(int urgent) {
  if (test_bit(LW_URGENT, &linkwatch_flags))
    return;
  unsigned long delay = linkwatch_nextevent - jiffies;
  if (urgent) {
    if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
      return;
    delay = 0;
  }
  // A wrapped difference looks like a long delay.
  if (delay > HZ)
    delay = 0;
  if (test_bit(LW_URGENT, &linkwatch_flags))
    mod_delayed_work(system_wq, &linkwatch_work, 0);
  else
    queue_delayed_work(system_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(net_device *dev) {
  // From here on a new event queues the device again.
  clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
  rfc2863_policy(dev);
  if (dev->flags & IFF_UP) {
    if (netif_carrier_ok(dev))
      dev_activate(dev);
    else
      dev_deactivate(dev);
    netdev_state_change(dev);
  }
  dev_put(dev);
}

void __linkwatch_run_queue(int urgent_only) {
  if (!urgent_only)
    linkwatch_nextevent = jiffies + HZ;
  else if (time_after(linkwatch_nextevent, jiffies + HZ))
    linkwatch_nextevent = jiffies;
  clear_bit(LW_URGENT, &linkwatch_flags);

  LIST_HEAD(wrk);
  unsigned long flags;
  local_irq_save(flags);
  list_splice_init(&lweventlist, &wrk);
  while (!list_empty(&wrk)) {
    net_device *dev = list_first_entry(&wrk, net_device, link_watch_list);
    list_del_init(&dev->link_watch_list);
    if (urgent_only && !linkwatch_urgent_event(dev)) {
      list_add_tail(&dev->link_watch_list, &lweventlist);
      continue;
    }
    local_irq_restore(flags);
    linkwatch_do_dev(dev);
    local_irq_save(flags);
  }
  bool more = !list_empty(&lweventlist);
  local_irq_restore(flags);
  if (more)
    linkwatch_schedule_work(0);
}

void linkwatch_event(work_struct *) {
  rtnl_lock();
  __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
  rtnl_unlock();
}

int linkwatch_init() {
  INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
  return 0;
}

}  // namespace

core_initcall(linkwatch_init);

void linkwatch_init_dev(net_device *dev) {
  if (!netif_carrier_ok(dev) || netif_dormant(dev))
    rfc2863_policy(dev);
}

void linkwatch_forget_dev(net_device *dev) {
  bool clean = false;
  {
    irq_save_guard g;  // the event list
    if (!list_empty(&dev->link_watch_list)) {
      list_del_init(&dev->link_watch_list);
      clean = true;
    }
  }
  if (clean)
    linkwatch_do_dev(dev);
}

void linkwatch_run_queue() { __linkwatch_run_queue(0); }

void linkwatch_fire_event(net_device *dev) {
  bool urgent = linkwatch_urgent_event(dev);
  if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
    linkwatch_add_event(dev);
  } else if (!urgent) {
    return;
  }
  linkwatch_schedule_work(urgent);
}

}  // namespace zavik

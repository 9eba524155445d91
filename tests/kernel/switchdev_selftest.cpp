// The switch offload layer on test devices: two ports with their own
// operations below a port-less upper device, parent ids, deferred requests
// and the transaction's item destructors.
#include <net/dev_core.h>
#include <net/switchdev.h>
#include <zavik/delay.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct port_state {
  u8 parent;          // last byte of the parent id
  int prepare_error;  // what the prepare phase answers
  int items;          // items the prepare phase queues
  u8 stp_state;
};
port_state ports[2];
int destroyed;
switchdev_trans_item tritems[4];


int port_attr_get(net_device *dev, switchdev_attr *attr) {
  if (attr->id != SWITCHDEV_ATTR_ID_PORT_PARENT_ID)
    return -EOPNOTSUPP;
  attr->u.ppid.id_len = 4;
  memcpy(attr->u.ppid.id, "\x02\x00\x00", 3);
  attr->u.ppid.id[3] = (*static_cast<port_state **>(netdev_priv(dev)))->parent;
  return 0;
}

void destroy_item(const void *) { destroyed++; }

int port_attr_set(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans) {
  port_state *st = *static_cast<port_state **>(netdev_priv(dev));
  if (attr->id != SWITCHDEV_ATTR_ID_PORT_STP_STATE)
    return -EOPNOTSUPP;
  if (switchdev_trans_ph_prepare(trans)) {
    for (int i = 0; i < st->items; i++)
      switchdev_trans_item_enqueue(trans, nullptr, destroy_item, &tritems[i]);
    return st->prepare_error;
  }
  for (int i = 0; i < st->items; i++)
    (void)switchdev_trans_item_dequeue(trans);
  st->stp_state = attr->u.stp_state;
  return 0;
}

const switchdev_ops port_ops = {.switchdev_port_attr_get = port_attr_get,
                                .switchdev_port_attr_set = port_attr_set,
                                .switchdev_port_obj_add = nullptr,
                                .switchdev_port_obj_del = nullptr};

int test_xmit(skbuff *skb, net_device *) {
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops test_ops = {.ndo_start_xmit = test_xmit};
void test_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &test_ops;
}

net_device *make(const char *name, port_state *st) {
  net_device *dev = alloc_netdev_mqs(sizeof(port_state *), name, NET_NAME_USER, test_setup, 1, 1);
  if (!dev)
    return nullptr;
  *static_cast<port_state **>(netdev_priv(dev)) = st;
  if (st)
    dev->switchdev_ops_ = &port_ops;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

int completed_err = 1;
int completions;
void complete(net_device *, int err, void *priv) {
  completed_err = err;
  completions += priv == &completions;
}

switchdev_attr stp_attr(net_device *dev, u8 state, u32 flags) {
  return {.orig_dev = dev, .id = SWITCHDEV_ATTR_ID_PORT_STP_STATE, .flags = flags, .complete_priv = &completions,
          .complete = complete, .u = {.stp_state = state}};
}

}  // namespace

ZAVIK_SELFTEST(switchdev_requests, selftest_stage::late) {
  ports[0] = {.parent = 1, .prepare_error = 0, .items = 0, .stp_state = 0};
  ports[1] = {.parent = 1, .prepare_error = 0, .items = 0, .stp_state = 0};
  net_device *p0 = make("swport0", &ports[0]);
  net_device *p1 = make("swport1", &ports[1]);
  net_device *upper = make("swupper0", nullptr);
  net_device *lone = make("swlone0", nullptr);
  SELFTEST_CHECK(p0 && p1 && upper && lone);
  rtnl_lock();
  int err = netdev_upper_dev_link(p0, upper);
  if (!err)
    err = netdev_upper_dev_link(p1, upper);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);

  // The upper device answers for its ports while they agree.
  switchdev_attr get = {.orig_dev = upper, .id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID, .flags = 0,
                        .complete_priv = nullptr, .complete = nullptr, .u = {}};
  SELFTEST_CHECK_EQ(switchdev_port_attr_get(upper, &get), 0);
  SELFTEST_CHECK_EQ(get.u.ppid.id_len, 4);
  SELFTEST_CHECK(switchdev_port_same_parent_id(p0, upper));
  get.flags = SWITCHDEV_F_NO_RECURSE;
  SELFTEST_CHECK_EQ(switchdev_port_attr_get(upper, &get), -EOPNOTSUPP);
  ports[1].parent = 2;
  get.flags = 0;
  SELFTEST_CHECK_EQ(switchdev_port_attr_get(upper, &get), -ENODATA);
  SELFTEST_CHECK(!switchdev_port_same_parent_id(p0, p1));
  SELFTEST_CHECK(!switchdev_port_same_parent_id(p0, lone));

  rtnl_lock();
  // Without operations or ports: not supported, or 0 when asked to skip it.
  switchdev_attr a = stp_attr(lone, 3, 0);
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(lone, &a), -EOPNOTSUPP);
  a.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(lone, &a), 0);

  // Set through the upper device reaches both ports.
  a = stp_attr(upper, 3, 0);
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(upper, &a), 0);
  SELFTEST_CHECK(ports[0].stp_state == 3 && ports[1].stp_state == 3);

  // A prepare that queued two items and fails: both destructors run for
  // EBUSY, none for EOPNOTSUPP; nothing is committed.
  ports[0].items = 2;
  ports[0].prepare_error = -EBUSY;
  destroyed = 0;
  a = stp_attr(p0, 4, 0);
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(p0, &a), -EBUSY);
  SELFTEST_CHECK_EQ(destroyed, 2);
  ports[0].prepare_error = -EOPNOTSUPP;
  destroyed = 0;
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(p0, &a), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(destroyed, 0);
  SELFTEST_CHECK_EQ(ports[0].stp_state, 3);
  // Two items taken back in the commit: none left to destroy.
  ports[0].prepare_error = 0;
  destroyed = 0;
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(p0, &a), 0);
  SELFTEST_CHECK_EQ(destroyed, 0);
  SELFTEST_CHECK_EQ(ports[0].stp_state, 4);
  ports[0].items = 0;
  rtnl_unlock();

  // Deferred: 0 at once, the real result in the completion.
  ports[1].prepare_error = -EBUSY;
  completions = 0;
  completed_err = 1;
  a = stp_attr(p1, 5, SWITCHDEV_F_DEFER);
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(p1, &a), 0);
  for (int i = 0; i < 1000 && !completions; i++)
    msleep(1);
  SELFTEST_CHECK_EQ(completions, 1);
  SELFTEST_CHECK_EQ(completed_err, -EBUSY);
  ports[1].prepare_error = 0;
  completions = 0;
  SELFTEST_CHECK_EQ(switchdev_port_attr_set(p1, &a), 0);
  rtnl_lock();
  switchdev_deferred_process();  // the bridge's way of running them before a port goes
  rtnl_unlock();
  SELFTEST_CHECK_EQ(completions, 1);
  SELFTEST_CHECK_EQ(completed_err, 0);
  SELFTEST_CHECK_EQ(ports[1].stp_state, 5);

  rtnl_lock();
  netdev_upper_dev_unlink(p0, upper);
  netdev_upper_dev_unlink(p1, upper);
  rtnl_unlock();
  net_device *all[] = {p0, p1, upper, lone};
  for (net_device *d : all)
    unregister_netdev(d);
  for (net_device *d : all)
    free_netdev(d);
  return 0;
}

}  // namespace zavik

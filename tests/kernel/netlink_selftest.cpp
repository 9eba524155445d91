// Netlink, link watch and destination entries on the board, with a link
// type of the test: generic-netlink ids and group numbers, link dumps sized
// to the reader, devices deleted with their type, link watch's batching and
// operational states, and the reference, gc, metrics and device rules of
// destination entries.
#include <net/dst.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/net.h>
#include <zavik/socket.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/timer.h>

namespace zavik {

namespace {

// ---- Generic netlink ------------------------------------------------------------------------

int nop_doit(skbuff *, genl_info *) { return 0; }
const genl_ops test_genl_ops[] = {{nullptr, nop_doit, nullptr, nullptr, nullptr, 1, 0, 0}};
genl_multicast_group three_groups[3] = {{"a"}, {"b"}, {"c"}};
genl_multicast_group thirty_groups[30];

void init_family(genl_family *f, const char *name, genl_multicast_group *groups, unsigned int n) {
  memset(f, 0, sizeof(*f));
  strcpy(f->name, name);
  f->version = 1;
  f->ops = test_genl_ops;
  f->n_ops = 1;
  f->mcgrps = groups;
  f->n_mcgrps = n;
}

ZAVIK_SELFTEST(netlink_genl_ids, selftest_stage::late) {
  for (int i = 0; i < 30; i++)
    snprintf(thirty_groups[i].name, GENL_NAMSIZ, "g%d", i);
  static genl_family a, b, dup, c;
  init_family(&a, "st_three", three_groups, 3);
  init_family(&b, "st_thirty", thirty_groups, 30);
  init_family(&dup, "st_three", three_groups, 3);
  SELFTEST_CHECK_EQ(genl_register_family(&a), 0);
  // Families the kernel registered at boot hold the ids below; the next
  // ones follow in order.
  const int first = a.id;
  SELFTEST_CHECK(first >= 19);
  SELFTEST_CHECK_EQ(a.mcgrp_offset, 2u);  // groups 2, 3 and 4
  SELFTEST_CHECK_EQ(genl_register_family(&b), 0);
  SELFTEST_CHECK_EQ(b.id, first + 1);
  SELFTEST_CHECK_EQ(b.mcgrp_offset, 19u);  // 19 to 48: the bitmap grew
  SELFTEST_CHECK_EQ(genl_register_family(&dup), -EEXIST);
  // A command with no handler is refused.
  static const genl_ops empty_ops[] = {{nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, 0}};
  init_family(&c, "st_empty", nullptr, 0);
  c.ops = empty_ops;
  SELFTEST_CHECK_EQ(genl_register_family(&c), -EINVAL);
  // The lowest free id goes to the next family.
  SELFTEST_CHECK_EQ(genl_unregister_family(&a), 0);
  SELFTEST_CHECK_EQ(genl_unregister_family(&a), -ENOENT);
  init_family(&c, "st_again", three_groups, 3);
  SELFTEST_CHECK_EQ(genl_register_family(&c), 0);
  SELFTEST_CHECK_EQ(c.id, first);
  SELFTEST_CHECK_EQ(c.mcgrp_offset, 2u);
  SELFTEST_CHECK_EQ(genl_unregister_family(&c), 0);
  SELFTEST_CHECK_EQ(genl_unregister_family(&b), 0);
  return 0;
}

alignas(4) u8 dump_buf[32768];

// A dump that never ends, and the socket closed under it: the done
// callback runs once, from the deferred free.
int endless_dump(skbuff *skb, netlink_callback *) { return static_cast<int>(skb->len) + 1; }
int dump_done_calls;
int count_done(netlink_callback *) {
  dump_done_calls++;
  return 0;
}
const genl_ops endless_ops[] = {{nullptr, nullptr, nullptr, endless_dump, count_done, 2, 0, 0}};

ZAVIK_SELFTEST(netlink_dump_release, selftest_stage::late) {
  static genl_family f;
  memset(&f, 0, sizeof(f));
  strcpy(f.name, "st_endless");
  f.ops = endless_ops;
  f.n_ops = 1;
  SELFTEST_CHECK_EQ(genl_register_family(&f), 0);
  long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
  struct {
    nlmsghdr h;
    genlmsghdr g;
  } req = {{sizeof(req), static_cast<u16>(f.id), NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {2, 0, 0}};
  SELFTEST_CHECK_EQ(sys_sendto(static_cast<int>(fd), &req, sizeof(req), 0, nullptr, 0), long(sizeof(req)));
  // A second dump on the socket is refused while the first runs.
  SELFTEST_CHECK_EQ(sys_sendto(static_cast<int>(fd), &req, sizeof(req), 0, nullptr, 0), long(sizeof(req)));
  SELFTEST_CHECK_EQ(sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), MSG_DONTWAIT, nullptr, nullptr), 0);
  SELFTEST_CHECK(sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), MSG_DONTWAIT, nullptr, nullptr) > 0);
  auto *err = reinterpret_cast<nlmsghdr *>(dump_buf);
  SELFTEST_CHECK(err->nlmsg_type == NLMSG_ERROR && static_cast<nlmsgerr *>(nlmsg_data(err))->error == -EBUSY);
  SELFTEST_CHECK_EQ(dump_done_calls, 0);
  sys_close(static_cast<unsigned int>(fd));
  msleep(50);  // the file's last reference, a grace period, then the work item
  SELFTEST_CHECK_EQ(dump_done_calls, 1);
  SELFTEST_CHECK_EQ(genl_unregister_family(&f), 0);
  return 0;
}

// ---- A link type of the test --------------------------------------------------------------------

int test_open(net_device *) { return 0; }
int test_stop(net_device *) { return 0; }
int test_xmit(skbuff *skb, net_device *) {
  kfree_skb(skb);
  return 0;
}
// A stacked device: its lower link is lo.
int test_get_iflink(const net_device *) { return 1; }
net_device_ops test_dev_ops;
net_device_ops stacked_dev_ops;

void test_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &test_dev_ops;
}
void stacked_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &stacked_dev_ops;
}

rtnl_link_ops test_link_ops;
rtnl_link_ops stacked_link_ops;

void init_link_types() {
  test_dev_ops.ndo_open = test_open;
  test_dev_ops.ndo_stop = test_stop;
  test_dev_ops.ndo_start_xmit = test_xmit;
  stacked_dev_ops = test_dev_ops;
  stacked_dev_ops.ndo_get_iflink = test_get_iflink;
  test_link_ops.kind = "sttest";
  test_link_ops.setup = test_setup;
  stacked_link_ops.kind = "ststacked";
  stacked_link_ops.setup = stacked_setup;
}

// A registered, announced device of the type (under RTNL).
net_device *create(const rtnl_link_ops *ops, const char *name) {
  nlattr *tb[IFLA_MAX + 1] = {};
  net_device *dev = rtnl_create_link(&init_net, name, NET_NAME_ENUM, ops, tb);
  if (IS_ERR(dev))
    return nullptr;
  if (register_netdevice(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (rtnl_configure_link(dev, nullptr)) {
    unregister_netdevice(dev);
    return nullptr;
  }
  return dev;
}

int count_kind(const rtnl_link_ops *ops) {
  int n = 0;
  net_device *dev;
  rtnl_lock();
  for_each_netdev(&init_net, dev) n += dev->rtnl_link_ops == ops;
  rtnl_unlock();
  return n;
}

struct sockaddr_nl_k {
  u16 family, pad;
  u32 pid, groups;
};

long nl_socket(u32 groups) {
  long fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl_k a = {AF_NETLINK, 0, 0, groups};
  if (fd >= 0 && sys_bind(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), sizeof(a)))
    return -1;
  return fd;
}


// Reads a link dump with a buffer of len bytes: the largest and the first
// datagram's sizes, or 0 on a failure.
void dump_links(long fd, size_t len, long *largest, long *firstlen) {
  struct {
    nlmsghdr h;
    ifinfomsg ifm;
  } req = {{sizeof(req), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {}};
  *largest = *firstlen = 0;
  if (sys_sendto(static_cast<int>(fd), &req, sizeof(req), 0, nullptr, 0) != sizeof(req))
    return;
  for (;;) {
    long n = sys_recvfrom(static_cast<int>(fd), dump_buf, len, MSG_DONTWAIT, nullptr, nullptr);
    if (n <= 0)
      return;
    if (!*firstlen)
      *firstlen = n;
    if (n > *largest)
      *largest = n;
    auto *h = reinterpret_cast<nlmsghdr *>(dump_buf);
    long off = 0;
    while (off < n && h->nlmsg_type != NLMSG_DONE) {
      off += NLMSG_ALIGN(static_cast<int>(h->nlmsg_len));
      h = reinterpret_cast<nlmsghdr *>(dump_buf + off);
    }
    if (off < n)
      return;
  }
}

ZAVIK_SELFTEST(netlink_link_type, selftest_stage::late) {
  init_link_types();
  SELFTEST_CHECK_EQ(rtnl_link_register(&test_link_ops), 0);
  SELFTEST_CHECK_EQ(rtnl_link_register(&test_link_ops), -EEXIST);
  SELFTEST_CHECK(test_link_ops.dellink != nullptr);  // the device layer's queueing
  rtnl_lock();
  bool made = true;
  for (int i = 0; i < 48; i++)
    made &= create(&test_link_ops, "sttest%d") != nullptr;
  rtnl_unlock();
  SELFTEST_CHECK(made);
  SELFTEST_CHECK_EQ(count_kind(&test_link_ops), 48);

  // Batches follow the largest read the reader offered: beyond a page for
  // 32 KiB, never beyond the read for 4 KiB; the first one, made before
  // any read, is a page less the buffer overhead.
  long fd = nl_socket(0);
  long largest, firstlen;
  dump_links(fd, 32768, &largest, &firstlen);
  SELFTEST_CHECK(firstlen > 0 && firstlen <= NLMSG_GOODSIZE);
  SELFTEST_CHECK(largest > NLMSG_GOODSIZE && largest <= 32768 - 192);
  long fd4 = nl_socket(0);
  dump_links(fd4, 4096, &largest, &firstlen);
  SELFTEST_CHECK(firstlen > 0 && firstlen <= NLMSG_GOODSIZE && largest <= 4096);
  sys_close(static_cast<unsigned int>(fd));
  sys_close(static_cast<unsigned int>(fd4));

  // The type's devices go with it.
  rtnl_link_unregister(&test_link_ops);
  SELFTEST_CHECK_EQ(count_kind(&test_link_ops), 0);
  SELFTEST_CHECK(rtnl_link_ops_get("sttest") == nullptr);
  return 0;
}

// ---- The device map through RTM_SETLINK --------------------------------------------------------

ifmap set_map;
int set_map_calls;
int record_map(net_device *, ifmap *map) {
  set_map = *map;
  set_map_calls++;
  return map->irq == 99 ? -EBUSY : 0;
}

// A link request of type on ifindex with one attribute (none for attr 0);
// the acknowledgement's error.
int link_ack(long fd, u16 type, int ifindex, u16 attr, const void *payload, size_t n) {
  // Header, link record, then the attribute with its payload right behind it.
  constexpr size_t at = sizeof(nlmsghdr) + sizeof(ifinfomsg);
  alignas(8) static u8 req[at + sizeof(nlattr) + 64];
  size_t len = at + (attr ? sizeof(nlattr) + n : 0);
  if (n > 64)
    return 1;
  memset(req, 0, sizeof(req));
  nlmsghdr head = {static_cast<u32>(len), type, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
  memcpy(req, &head, sizeof(head));
  ifinfomsg ifi = {};
  ifi.ifi_index = ifindex;
  memcpy(req + sizeof(nlmsghdr), &ifi, sizeof(ifi));
  if (attr) {
    nlattr a = {static_cast<u16>(sizeof(nlattr) + n), attr};
    memcpy(req + at, &a, sizeof(a));
    memcpy(req + at + sizeof(nlattr), payload, n);
  }
  if (sys_sendto(static_cast<int>(fd), req, len, 0, nullptr, 0) != long(len))
    return 1;
  if (sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), 0, nullptr, nullptr) < 20)
    return 1;
  auto *h = reinterpret_cast<nlmsghdr *>(dump_buf);
  return h->nlmsg_type == NLMSG_ERROR ? *static_cast<int *>(nlmsg_data(h)) : 1;
}

// An RTM_SETLINK of ifindex carrying an IFLA_MAP block; the acknowledgement's error.
int setlink_map(long fd, int ifindex, const rtnl_link_ifmap &map) {
  return link_ack(fd, RTM_SETLINK, ifindex, IFLA_MAP, &map, sizeof(map));
}

// The 64-bit block reaches the driver in its narrower record; without the
// operation the request is refused, and the driver's refusal is returned.
ZAVIK_SELFTEST(netlink_setlink_map, selftest_stage::late) {
  init_link_types();
  static net_device_ops map_ops;
  map_ops = test_dev_ops;
  map_ops.ndo_set_config = record_map;
  SELFTEST_CHECK_EQ(rtnl_link_register(&test_link_ops), 0);
  rtnl_lock();
  net_device *plain = create(&test_link_ops, "stmap%d");
  net_device *dev = create(&test_link_ops, "stmap%d");
  if (dev)
    dev->netdev_ops = &map_ops;
  rtnl_unlock();
  long fd = nl_socket(0);
  rtnl_link_ifmap map = {0x10000000, 0x10000fff, 0x12345, 11, 3, 2, {}};
  int refused = plain && fd >= 0 ? setlink_map(fd, plain->ifindex, map) : 1;
  int taken = dev && fd >= 0 ? setlink_map(fd, dev->ifindex, map) : 1;
  ifmap got = set_map;
  int calls = set_map_calls;
  map.irq = 99;
  int busy = dev && fd >= 0 ? setlink_map(fd, dev->ifindex, map) : 1;
  if (fd >= 0)
    sys_close(static_cast<unsigned int>(fd));
  rtnl_link_unregister(&test_link_ops);
  SELFTEST_CHECK_EQ(refused, -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(taken, 0);
  SELFTEST_CHECK_EQ(calls, 1);
  SELFTEST_CHECK_EQ(got.mem_start, 0x10000000u);
  SELFTEST_CHECK_EQ(got.mem_end, 0x10000fffu);
  SELFTEST_CHECK_EQ(got.base_addr, 0x2345u);
  SELFTEST_CHECK_EQ(got.irq, 11u);
  SELFTEST_CHECK_EQ(got.dma, 3u);
  SELFTEST_CHECK_EQ(got.port, 2u);
  SELFTEST_CHECK_EQ(busy, -EBUSY);
  return 0;
}

// Requests on one link that name no device get the lookup's error; a
// delete by group alone takes the group's links, and never group 0.
ZAVIK_SELFTEST(netlink_link_requests, selftest_stage::late) {
  init_link_types();
  SELFTEST_CHECK_EQ(rtnl_link_register(&test_link_ops), 0);
  rtnl_lock();
  net_device *a = create(&test_link_ops, "stgrp%d");
  net_device *b = create(&test_link_ops, "stgrp%d");
  char a_name[IFNAMSIZ] = {}, b_name[IFNAMSIZ] = {};
  if (a && b) {
    a->group = b->group = 77;
    memcpy(a_name, a->name, IFNAMSIZ);
    memcpy(b_name, b->name, IFNAMSIZ);
  }
  rtnl_unlock();
  long fd = nl_socket(0);
  u32 group = 0;
  int get_none = fd >= 0 ? link_ack(fd, RTM_GETLINK, 999999, 0, nullptr, 0) : 1;
  int set_unnamed = fd >= 0 ? link_ack(fd, RTM_SETLINK, 0, 0, nullptr, 0) : 1;
  int del_group0 = fd >= 0 ? link_ack(fd, RTM_DELLINK, 0, IFLA_GROUP, &group, sizeof(group)) : 1;
  group = 78;
  int del_empty = fd >= 0 ? link_ack(fd, RTM_DELLINK, 0, IFLA_GROUP, &group, sizeof(group)) : 1;
  group = 77;
  int del_group = fd >= 0 && a && b ? link_ack(fd, RTM_DELLINK, 0, IFLA_GROUP, &group, sizeof(group)) : 1;
  if (fd >= 0)
    sys_close(static_cast<unsigned int>(fd));
  rtnl_lock();
  bool gone = a && b && !__dev_get_by_name(&init_net, a_name) && !__dev_get_by_name(&init_net, b_name);
  rtnl_unlock();
  rtnl_link_unregister(&test_link_ops);
  SELFTEST_CHECK_EQ(get_none, -ENODEV);
  SELFTEST_CHECK_EQ(set_unnamed, -EINVAL);
  SELFTEST_CHECK_EQ(del_group0, -EPERM);
  SELFTEST_CHECK_EQ(del_empty, -ENODEV);
  SELFTEST_CHECK_EQ(del_group, 0);
  SELFTEST_CHECK(gone);
  return 0;
}

// ---- Link watch -----------------------------------------------------------------------------------

// NEWLINK notifications of dev waiting on fd.
int notifications(long fd, const net_device *dev) {
  int n = 0;
  for (;;) {
    long got = sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), MSG_DONTWAIT, nullptr, nullptr);
    if (got <= 0)
      return n;
    auto *h = reinterpret_cast<nlmsghdr *>(dump_buf);
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(h));
    n += h->nlmsg_type == RTM_NEWLINK && ifm->ifi_index == dev->ifindex;
  }
}

ZAVIK_SELFTEST(netlink_link_watch, selftest_stage::late) {
  init_link_types();
  SELFTEST_CHECK_EQ(rtnl_link_register(&test_link_ops), 0);
  SELFTEST_CHECK_EQ(rtnl_link_register(&stacked_link_ops), 0);
  rtnl_lock();
  net_device *dev = create(&test_link_ops, "stlw%d");
  net_device *stacked = create(&stacked_link_ops, "ststk%d");
  SELFTEST_CHECK(dev && stacked);
  SELFTEST_CHECK_EQ(dev_open(dev), 0);
  SELFTEST_CHECK_EQ(dev_open(stacked), 0);
  rtnl_unlock();
  long mon = nl_socket(1u << (RTNLGRP_LINK - 1));
  SELFTEST_CHECK(mon >= 0);

  // Prime the batch clock: a loss handled at once, a regain on deactivated
  // queues handled without waiting.
  netif_carrier_off(dev);
  msleep(50);
  netif_carrier_on(dev);
  msleep(50);
  SELFTEST_CHECK_EQ(dev->operstate, IF_OPER_UP);
  notifications(mon, dev);

  // A loss and regain within the second: one run, the final state, one
  // announcement.
  netif_carrier_off(dev);
  msleep(200);
  SELFTEST_CHECK_EQ(notifications(mon, dev), 0);
  netif_carrier_on(dev);
  msleep(1200);
  SELFTEST_CHECK_EQ(notifications(mon, dev), 1);
  SELFTEST_CHECK_EQ(dev->operstate, IF_OPER_UP);

  // Dormant link mode turns up into dormant.
  netif_carrier_off(dev);
  msleep(1200);
  SELFTEST_CHECK_EQ(dev->operstate, IF_OPER_DOWN);
  dev->link_mode = IF_LINK_MODE_DORMANT;
  netif_carrier_on(dev);
  msleep(50);
  SELFTEST_CHECK_EQ(dev->operstate, IF_OPER_DORMANT);

  // A stacked device without carrier waits on its lower layer.
  netif_carrier_off(stacked);
  msleep(1200);
  SELFTEST_CHECK_EQ(stacked->operstate, IF_OPER_LOWERLAYERDOWN);

  // Unregistering a queued device handles it at once.
  netif_carrier_off(stacked);
  netif_carrier_on(stacked);
  sys_close(static_cast<unsigned int>(mon));
  rtnl_link_unregister(&stacked_link_ops);
  rtnl_link_unregister(&test_link_ops);
  SELFTEST_CHECK_EQ(count_kind(&test_link_ops) + count_kind(&stacked_link_ops), 0);
  return 0;
}

// ---- The release notifier, taps and the dump over all families -----------------------------------

// Releases of the port watched_port (sockets of earlier tests may go
// while this one runs).
u32 watched_port;
netlink_notify released;
int release_calls;
int on_release(notifier_block *, unsigned long event, void *ptr) {
  auto *nn = static_cast<netlink_notify *>(ptr);
  if (event == NETLINK_URELEASE && nn->portid == watched_port) {
    released = *nn;
    release_calls++;
  }
  return NOTIFY_DONE;
}
notifier_block release_nb = {on_release, nullptr, 0};

int tapped;
int tap_xmit(skbuff *skb, net_device *) {
  if (skb->pkt_type == PACKET_USER || skb->pkt_type == PACKET_KERNEL)
    tapped++;
  kfree_skb(skb);
  return 0;
}
net_device_ops tap_ops;
void tap_setup(net_device *dev) {
  dev->type = ARPHRD_NETLINK;
  dev->flags = IFF_NOARP;
  dev->mtu = 4096;
  dev->tx_queue_len = 0;
  dev->priv_flags |= IFF_NO_QUEUE;
  dev->netdev_ops = &tap_ops;
}

// The families' address dumpers record the order they ran in.
int dump_order[4], dumps_run;
template <int Family>
int family_dump(skbuff *, netlink_callback *) {
  if (dumps_run < 4)
    dump_order[dumps_run++] = Family;
  return 0;
}

ZAVIK_SELFTEST(netlink_notifier_taps, selftest_stage::late) {
  SELFTEST_CHECK_EQ(netlink_register_notifier(&release_nb), 0);
  long fd = nl_socket(0);
  SELFTEST_CHECK(fd >= 0);
  sockaddr_nl_k me = {};
  int len = sizeof(me);
  SELFTEST_CHECK_EQ(sys_getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&me), &len), 0);
  watched_port = me.pid;

  // A tap sees a request going in and its reply coming out.
  tap_ops.ndo_start_xmit = tap_xmit;
  tap_ops.ndo_open = test_open;
  rtnl_lock();
  net_device *tapdev = alloc_netdev_mqs(0, "sttap%d", NET_NAME_ENUM, tap_setup, 1, 1);
  SELFTEST_CHECK(tapdev && register_netdevice(tapdev) == 0 && dev_open(tapdev) == 0);
  rtnl_unlock();
  static netlink_tap tap;
  tap.dev = tapdev;
  tap.module = nullptr;
  SELFTEST_CHECK_EQ(netlink_add_tap(&tap), 0);
  static netlink_tap wrong;
  wrong.dev = init_net.loopback_dev;
  SELFTEST_CHECK_EQ(netlink_add_tap(&wrong), -EINVAL);
  struct {
    nlmsghdr h;
    ifinfomsg ifm;
  } req = {{sizeof(req), RTM_GETLINK, NLM_F_REQUEST, 1, 0}, {}};
  req.ifm.ifi_index = 1;
  SELFTEST_CHECK_EQ(sys_sendto(static_cast<int>(fd), &req, sizeof(req), 0, nullptr, 0), long(sizeof(req)));
  SELFTEST_CHECK(sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), MSG_DONTWAIT, nullptr, nullptr) > 0);
  SELFTEST_CHECK_EQ(tapped, 2);
  SELFTEST_CHECK_EQ(netlink_remove_tap(&tap), 0);
  SELFTEST_CHECK_EQ(netlink_remove_tap(&tap), -ENODEV);
  rtnl_lock();
  unregister_netdevice(tapdev);
  rtnl_unlock();
  free_netdev(tapdev);

  // Families are dumped in increasing order, each once, then one done.
  SELFTEST_CHECK_EQ(__rtnl_register(10, RTM_GETADDR, nullptr, family_dump<10>, 0), 0);
  SELFTEST_CHECK_EQ(__rtnl_register(2, RTM_GETADDR, nullptr, family_dump<2>, 0), 0);
  SELFTEST_CHECK_EQ(__rtnl_register(17, RTM_GETADDR, nullptr, family_dump<17>, 0), 0);
  struct {
    nlmsghdr h;
    u8 family;
    u8 pad[3];
  } all = {{sizeof(all), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 2, 0}, 0, {}};
  SELFTEST_CHECK_EQ(sys_sendto(static_cast<int>(fd), &all, sizeof(all), 0, nullptr, 0), long(sizeof(all)));
  SELFTEST_CHECK_EQ(sys_recvfrom(static_cast<int>(fd), dump_buf, sizeof(dump_buf), MSG_DONTWAIT, nullptr, nullptr), 20);
  SELFTEST_CHECK_EQ(reinterpret_cast<nlmsghdr *>(dump_buf)->nlmsg_type, NLMSG_DONE);
  SELFTEST_CHECK(dumps_run == 2 && dump_order[0] == 2 && dump_order[1] == 10);
  rtnl_unregister_all(10);
  rtnl_unregister_all(2);
  rtnl_unregister_all(17);

  // Closing the bound socket tells the notifier its port.
  sys_close(static_cast<unsigned int>(fd));
  msleep(20);  // a kernel thread's last file reference goes in a work item
  SELFTEST_CHECK_EQ(release_calls, 1);
  SELFTEST_CHECK(released.portid == me.pid && released.protocol == NETLINK_ROUTE && released.net == &init_net);
  SELFTEST_CHECK_EQ(netlink_unregister_notifier(&release_nb), 0);
  return 0;
}

// ---- Destination entries ---------------------------------------------------------------------------

int gc_calls;
int gc_refuses;  // what test_gc answers: non-zero refuses the allocation
int test_gc(dst_ops *) {
  gc_calls++;
  return gc_refuses;
}

ZAVIK_SELFTEST(netlink_dst_entries, selftest_stage::late) {
  static dst_ops ops;
  ops.family = AF_INET;
  ops.gc_thresh = 2;
  ops.gc = test_gc;
  ops.cow_metrics = dst_cow_metrics_generic;
  ops.kmem_cachep = kmem_cache_create("st_dst", sizeof(dst_entry), 0, 0, nullptr);
  SELFTEST_CHECK(ops.kmem_cachep);
  net_device *lo = init_net.loopback_dev;

  // gc runs only once the counter passes the threshold.
  dst_entry *d[4];
  for (int i = 0; i < 3; i++)
    d[i] = static_cast<dst_entry *>(dst_alloc(&ops, lo, 1, 0, 0));
  SELFTEST_CHECK_EQ(gc_calls, 0);
  SELFTEST_CHECK_EQ(dst_entries_get_fast(&ops), 3);
  d[3] = static_cast<dst_entry *>(dst_alloc(&ops, lo, 1, 0, 0));
  SELFTEST_CHECK_EQ(gc_calls, 1);
  // Not counted: the counter stays, and a gc that refuses room refuses
  // only counted entries; it is not even asked for an uncounted one.
  gc_refuses = 1;
  SELFTEST_CHECK(dst_alloc(&ops, lo, 1, 0, 0) == nullptr);
  SELFTEST_CHECK_EQ(gc_calls, 2);
  dst_entry *uncounted = static_cast<dst_entry *>(dst_alloc(&ops, lo, 1, 0, DST_NOCOUNT));
  SELFTEST_CHECK(uncounted != nullptr);
  SELFTEST_CHECK_EQ(gc_calls, 2);
  gc_refuses = 0;
  SELFTEST_CHECK_EQ(dst_entries_get_fast(&ops), 4);
  if (uncounted)
    dst_release_immediate(uncounted);
  SELFTEST_CHECK_EQ(dst_entries_get_fast(&ops), 4);

  // Two writers that both saw the shared block: one private block stays,
  // and the loser gets it.
  unsigned long old = d[0]->_metrics;
  u32 *winner = dst_cow_metrics_generic(d[0], old);
  u32 *loser = dst_cow_metrics_generic(d[0], old);
  SELFTEST_CHECK(winner && winner == loser && dst_metrics_ptr(d[0]) == winner);
  winner[RTAX_MTU - 1] = 1400;
  SELFTEST_CHECK_EQ(dst_metric_raw(d[0], RTAX_MTU), 1400u);
  SELFTEST_CHECK_EQ(dst_default_metrics.metrics[RTAX_MTU - 1], 0u);
  __dst_destroy_metrics_generic(d[0], d[0]->_metrics);
  SELFTEST_CHECK(dst_metrics_read_only(d[0]));

  // A vanishing device leaves the entry on loopback, dead.
  dst_dev_put(d[1]);
  SELFTEST_CHECK(d[1]->dev == lo && d[1]->obsolete == DST_OBSOLETE_DEAD && d[1]->input == dst_discard);

  // The tunnels' cache: an entry stored in the tick of the reset is stale;
  // one stored after a later miss is found with its source address.
  static dst_cache cache;
  SELFTEST_CHECK_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
  u32 saddr = 0;
  unsigned long tick = jiffies;
  SELFTEST_CHECK(dst_cache_get_ip4(&cache, &saddr) == nullptr);
  dst_cache_set_ip4(&cache, d[3], 0x0a000001);
  if (jiffies == tick)
    SELFTEST_CHECK(dst_cache_get_ip4(&cache, &saddr) == nullptr);
  msleep(20);
  SELFTEST_CHECK(dst_cache_get_ip4(&cache, &saddr) == nullptr);
  dst_cache_set_ip4(&cache, d[3], 0x0a000001);
  dst_entry *hit = dst_cache_get_ip4(&cache, &saddr);
  SELFTEST_CHECK(hit == d[3] && saddr == 0x0a000001u);
  dst_release(hit);
  dst_cache_destroy(&cache);

  // Releasing a count of zero warns and frees nothing.
  dst_release(nullptr);
  atomic_set(&d[2]->__refcnt, 0);
  dst_release(d[2]);
  SELFTEST_CHECK_EQ(atomic_read(&d[2]->__refcnt), -1);
  atomic_set(&d[2]->__refcnt, 1);
  for (dst_entry *e : d)
    dst_release(e);
  synchronize_rcu();
  rcu_barrier();
  SELFTEST_CHECK_EQ(dst_entries_get_fast(&ops), 0);
  return 0;
}

}  // namespace

}  // namespace zavik

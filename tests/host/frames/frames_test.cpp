// The receive and transmit cores on test devices that are plain records:
// the backlog limit, one-behind delivery to taps and handlers, drops without
// a handler, nested queue-less transmission, driver refusals, the discipline
// run with its requeue and quota, and software checksums.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/netlink.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/idr.h>
#include <zavik/ethtool.h>
#include "../../../net/core/dev.h"
#include <zavik/radix-tree.h>
#include <zavik/rtnetlink.h>
#include <zavik/etherdevice.h>
#include <zavik/interrupt.h>
#include <zavik/mm_types.h>
#include <zavik/jiffies.h>
#include <zavik/irq.h>
#include <zavik/sysfs.h>
#include <zavik/timekeeping.h>
#include <zavik/netdevice.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>

namespace zavik {

// The device core links against sysfs; these records never register.
int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
void sysfs_remove_link(kobject *, const char *) {}
void sysfs_delete_link(kobject *, kobject *, const char *) {}
int sysfs_rename_link_ns(kobject *, kobject *, const char *, const char *, const void *) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }

// A task record with thread flags, for the run's reschedule check.
namespace {
alignas(16) char task_block[sizeof(task_struct)];
alignas(16) char thread_block[sizeof(thread_info)];
}  // namespace
task_struct *get_current() {
  auto *t = reinterpret_cast<task_struct *>(task_block);
  t->stack = thread_block;
  return t;
}

// The real-time clock the receive stamps read.
ktime_t wall_clock = 1000;
ktime_t ktime_get_with_offset(tk_offsets) { return wall_clock; }

namespace {

struct TestDev {
  net_device dev{};
  netdev_queue txq{};
  int refs = 0;
  std::vector<skbuff *> sent;
  int busy_at = -1;  // the start_xmit call (0-based) that answers BUSY
  int calls = 0;
  TestDev *next = nullptr;  // queue-less stacking: pass the packet on
  netdev_queue *queues = nullptr;  // several transmit queues, when asked for
  unsigned char addr[6] = {0x02, 0, 0, 0, 0, 0x01};
  int timeouts = 0;
};

std::vector<TestDev *> devs;
// Every packet the test drivers sent, across devices, in order.
std::vector<skbuff *> sent_order;

TestDev *dev_of(net_device *d) {
  for (TestDev *t : devs)
    if (&t->dev == d)
      return t;
  return nullptr;
}

int test_xmit(skbuff *skb, net_device *d) {
  TestDev *t = dev_of(d);
  if (t->calls++ == t->busy_at)
    return NETDEV_TX_BUSY;
  if (t->next) {
    skb->dev = &t->next->dev;
    return dev_queue_xmit(skb);
  }
  t->sent.push_back(skb);
  sent_order.push_back(skb);
  return NETDEV_TX_OK;
}
const net_device_ops test_ops = {.ndo_start_xmit = test_xmit};

TestDev *make_dev(int ifindex) {
  auto *t = new TestDev;
  net_device &d = t->dev;
  snprintf(d.name, sizeof(d.name), "t%d", ifindex);
  d.ifindex = ifindex;
  INIT_LIST_HEAD(&d.ptype_all);
  INIT_LIST_HEAD(&d.ptype_specific);
  INIT_LIST_HEAD(&d.napi_list);
  d.flags = IFF_UP;
  set_bit(__LINK_STATE_START, &d.state);
  d.netdev_ops = &test_ops;
  d.dev_addr = t->addr;
  d.pcpu_refcnt = &t->refs;
  d.mtu = 1500;
  t->txq.dev = &d;
  t->txq.xmit_lock_owner = -1;
  d._tx = &t->txq;
  d.num_tx_queues = d.real_num_tx_queues = 1;
  devs.push_back(t);
  return t;
}

skbuff *make_skb(net_device *d, unsigned int len = 60, __be16 proto = htons(ETH_P_IP)) {
  skbuff *skb = alloc_skb(len + 64, GFP_ATOMIC);
  skb_reserve(skb, 32);
  memset(skb_put(skb, len), 0x5a, len);
  skb->dev = d;
  skb->protocol = proto;
  skb_reset_mac_header(skb);
  return skb;
}

struct Seen {
  skbuff *skb;
  int users;
};
std::vector<Seen> seen;
int record_and_free(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.push_back({skb, atomic_read(&skb->users)});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override {
    net_dev_core_init();
    seen.clear();
    sent_order.clear();
    softnet.dropped = 0;
  }
  void TearDown() override {
    // The transmit softirq a case left pending runs before its devices go:
    // a discipline left scheduled (the shared noop one among them) would
    // look busy to the next case's deactivation forever.
    net_tx_action(nullptr);
    for (TestDev *t : devs) {
      for (skbuff *s : t->sent)
        kfree_skb(s);
      delete[] t->queues;
      delete t;
    }
    devs.clear();
  }
};

TEST_F(Frames, BacklogKeepsOneMoreThanTheLimitThenDropsAndDrainsInTheSoftirq) {
  TestDev *t = make_dev(2);
  packet_type pt{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&pt);
  for (int i = 0; i < 1001; i++)
    ASSERT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_SUCCESS) << i;
  EXPECT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(softnet.dropped, 1u);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
  // The backlog polls 64 per softirq run and goes back on the poll list
  // while it has more: 16 runs for 1001 packets.
  int runs = 0;
  while (!list_empty(&softnet.poll_list) && runs < 20) {
    net_rx_action(nullptr);
    runs++;
  }
  EXPECT_EQ(runs, 16);
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_TRUE(list_empty(&softnet.poll_list));
  EXPECT_EQ(softnet.backlog.state, 0u);
  // A device that is not running gets nothing queued.
  clear_bit(__LINK_STATE_START, &t->dev.state);
  EXPECT_EQ(netif_rx(make_skb(&t->dev)), NET_RX_DROP);
  __dev_remove_pack(&pt);
}

TEST_F(Frames, TapsGetReferencedCopiesAndTheLastHandlerThePacketItself) {
  TestDev *t = make_dev(2);
  packet_type tap1{.type = htons(ETH_P_ALL), .func = record_and_free};
  packet_type tap2{.type = htons(ETH_P_ALL), .dev = &t->dev, .func = record_and_free};
  packet_type ip{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&tap1);
  dev_add_pack(&tap2);
  dev_add_pack(&ip);
  skbuff *skb = make_skb(&t->dev);
  EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
  ASSERT_EQ(seen.size(), 3u);
  for (auto &s : seen)
    EXPECT_EQ(s.skb, skb);
  EXPECT_EQ(seen[0].users, 2);
  EXPECT_EQ(seen[1].users, 2);
  EXPECT_EQ(seen[2].users, 1);
  __dev_remove_pack(&tap1);
  __dev_remove_pack(&tap2);
  __dev_remove_pack(&ip);
}

s64 stamp_seen;
int record_stamp(skbuff *skb, net_device *, packet_type *, net_device *) {
  stamp_seen = skb->tstamp;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// With time stamps wanted a packet is stamped before it is queued or, with
// the setting cleared, in the core: the handler sees the stamp either way.
// A stamped packet keeps its stamp, and without the wish none is taken.
TEST_F(Frames, ReceiveStampsAreTakenBeforeQueueingOrInTheCoreOnlyWhenWanted) {
  TestDev *t = make_dev(2);
  packet_type ip{.type = htons(ETH_P_IP), .func = record_stamp};
  dev_add_pack(&ip);
  struct Case {
    bool wanted;
    int prequeue;
    s64 given, seen;
  };
  const Case cases[] = {
      {false, 1, 0, 0}, {true, 1, 0, 1000}, {true, 0, 0, 1000}, {true, 1, 77, 77}, {true, 0, 77, 77},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "wanted " << c.wanted << " prequeue " << c.prequeue << " given " << c.given);
    if (c.wanted)
      net_enable_timestamp();
    netdev_tstamp_prequeue = c.prequeue;
    skbuff *skb = make_skb(&t->dev);
    skb->tstamp = c.given;
    stamp_seen = -1;
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    EXPECT_EQ(stamp_seen, c.seen);
    if (c.wanted)
      net_disable_timestamp();
  }
  netdev_tstamp_prequeue = 1;
  __dev_remove_pack(&ip);
}

int exact_handler(skbuff **) { return RX_HANDLER_EXACT; }

int bucket_a, bucket_b;
int count_a(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_a++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
int count_b(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_b++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

TEST_F(Frames, HandlersSharingABucketGetTheirOwnTypeAsTheyComeAndGo) {
  TestDev *t = make_dev(2);
  // 0x0800 and 0x1800 fall in the same bucket of the handler table.
  packet_type a{.type = htons(ETH_P_IP), .func = count_a}, b{.type = htons(0x1800), .func = count_b};
  struct Step {
    packet_type *add, *remove;
    u16 proto;
    int rc, got_a, got_b, dropped;
  };
  const Step steps[] = {
      {&a, nullptr, ETH_P_IP, NET_RX_SUCCESS, 1, 0, 0},
      {nullptr, nullptr, 0x1800, NET_RX_DROP, 1, 0, 1},  // the bucket's one handler is of another type
      {&b, nullptr, ETH_P_IP, NET_RX_SUCCESS, 2, 0, 1},
      {nullptr, nullptr, 0x1800, NET_RX_SUCCESS, 2, 1, 1},
      {nullptr, &a, ETH_P_IP, NET_RX_DROP, 2, 1, 2},
      {nullptr, nullptr, 0x1800, NET_RX_SUCCESS, 2, 2, 2},
      {nullptr, &b, 0x1800, NET_RX_DROP, 2, 2, 3},
      {&a, nullptr, ETH_P_IP, NET_RX_SUCCESS, 3, 2, 3},
      {nullptr, &a, ETH_P_IP, NET_RX_DROP, 3, 2, 4},  // a removed handler gets nothing more
  };
  bucket_a = bucket_b = 0;
  for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
    SCOPED_TRACE(i);
    const Step &st = steps[i];
    if (st.add)
      dev_add_pack(st.add);
    if (st.remove)
      __dev_remove_pack(st.remove);
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev, 60, htons(st.proto))), st.rc);
    EXPECT_EQ(bucket_a, st.got_a);
    EXPECT_EQ(bucket_b, st.got_b);
    EXPECT_EQ(atomic_read(&t->dev.rx_dropped), st.dropped);
  }
}

int passing_handler_calls;
int passing_handler(skbuff **) {
  passing_handler_calls++;
  return RX_HANDLER_PASS;
}
int count_and_stamp(skbuff *skb, net_device *, packet_type *, net_device *) {
  bucket_a++;
  stamp_seen = skb->tstamp;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// The five kinds of receive hook on one device, each added and removed as
// its owner does, and what each has seen: taps, the device's own handler,
// the receive handler, a stamp.
enum HookKind { TAP, DEV_TAP, DEV_HANDLER, RX_HANDLER, STAMPS };
constexpr HookKind hook_kinds[] = {TAP, DEV_TAP, DEV_HANDLER, RX_HANDLER, STAMPS};

struct ReceiveHooks {
  explicit ReceiveHooks(net_device *d)
      : dev(d),
        tap{.type = htons(ETH_P_ALL), .func = record_and_free},
        dev_tap{.type = htons(ETH_P_ALL), .dev = d, .func = record_and_free},
        dev_ip{.type = htons(ETH_P_IP), .dev = d, .func = count_b} {}
  // 0, or the receive handler's refused registration.
  int add(HookKind k) {
    switch (k) {
      case TAP: dev_add_pack(&tap); break;
      case DEV_TAP: dev_add_pack(&dev_tap); break;
      case DEV_HANDLER: dev_add_pack(&dev_ip); break;
      case RX_HANDLER: return netdev_rx_handler_register(dev, passing_handler, nullptr);
      case STAMPS: net_enable_timestamp(); break;
    }
    return 0;
  }
  void remove(HookKind k) {
    switch (k) {
      case TAP: __dev_remove_pack(&tap); break;
      case DEV_TAP: __dev_remove_pack(&dev_tap); break;
      case DEV_HANDLER: __dev_remove_pack(&dev_ip); break;
      case RX_HANDLER: netdev_rx_handler_unregister(dev); break;
      case STAMPS: net_disable_timestamp(); break;
    }
  }
  static long long seen_by(HookKind k) {
    switch (k) {
      case TAP:
      case DEV_TAP: return static_cast<long long>(seen.size());
      case DEV_HANDLER: return bucket_b;
      case RX_HANDLER: return passing_handler_calls;
      case STAMPS: return stamp_seen != 0;
    }
    return -1;
  }
  net_device *dev;
  packet_type tap, dev_tap, dev_ip;
};

// Every receive hook takes effect on the next packet of a device whose
// packets went straight to their handler before, and stops when removed.
TEST_F(Frames, ReceiveHooksAddedToADeviceWithoutThemApplyToItsNextPacket) {
  TestDev *t = make_dev(2);
  packet_type ip{.type = htons(ETH_P_IP), .func = count_and_stamp};
  dev_add_pack(&ip);
  ReceiveHooks hooks(&t->dev);
  for (HookKind k : hook_kinds) {
    SCOPED_TRACE(k);
    bucket_a = bucket_b = passing_handler_calls = 0;
    seen.clear();
    stamp_seen = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), 0);
    rtnl_lock();
    ASSERT_EQ(hooks.add(k), 0);
    rtnl_unlock();
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), 1);
    rtnl_lock();
    hooks.remove(k);
    rtnl_unlock();
    stamp_seen = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
    EXPECT_EQ(ReceiveHooks::seen_by(k), k == STAMPS ? 0 : 1) << "a removed hook sees nothing more";
    EXPECT_EQ(bucket_a, 3);
  }
  __dev_remove_pack(&ip);
}

#if defined(__x86_64__)
// Runs fn one instruction at a time (the processor's trap flag), with a
// receive softirq played after every instruction: on the board a softirq
// may come between any two steps of a registration that runs with bottom
// halves enabled.
volatile sig_atomic_t stepping;
long steps_played;
void (*softirq_play)();

void on_step(int, siginfo_t *, void *ctx) {
  auto *uc = static_cast<ucontext_t *>(ctx);
  if (!stepping) {
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100LL;  // the trap flag
    return;
  }
  steps_played++;
  softirq_play();
}

template <typename F>
void with_softirq_between_steps(F fn, void (*play)()) {
  struct sigaction sa {}, old {};
  sa.sa_sigaction = on_step;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &sa, &old), 0);
  softirq_play = play;
  stepping = 1;
  __asm__ __volatile__("pushfq; orq $0x100, (%%rsp); popfq" ::: "memory", "cc");
  fn();
  stepping = 0;
  __asm__ __volatile__("nop; nop" ::: "memory");  // the next trap takes the flag off
  sigaction(SIGTRAP, &old, nullptr);
}

TestDev *stepped_dev;
void receive_one() { (void)netif_receive_skb(make_skb(&stepped_dev->dev)); }

// A hook registered while frames keep arriving sees every frame received
// after its registration returned, whichever instruction of the
// registration the last earlier frame came after.
TEST_F(Frames, ReceiveHooksRegisteredWhileFramesArriveSeeTheNextFrame) {
  TestDev *t = make_dev(2);
  stepped_dev = t;
  packet_type ip{.type = htons(ETH_P_IP), .func = count_and_stamp};
  dev_add_pack(&ip);
  ReceiveHooks hooks(&t->dev);
  for (HookKind k : hook_kinds) {
    SCOPED_TRACE(k);
    receive_one();  // the device is the known plain one
    rtnl_lock();
    steps_played = 0;
    with_softirq_between_steps(
        [&] { (void)hooks.add(k); },
        receive_one);
    rtnl_unlock();
    EXPECT_GT(steps_played, 3);
    EXPECT_EQ(t->dev.rx_handler != nullptr, k == RX_HANDLER);
    bucket_b = passing_handler_calls = 0;
    seen.clear();
    stamp_seen = 0;
    receive_one();
    EXPECT_EQ(ReceiveHooks::seen_by(k), 1) << "the first frame after the registration";
    rtnl_lock();
    hooks.remove(k);
    rtnl_unlock();
  }
  __dev_remove_pack(&ip);
}
#endif

// A handler of a tag type, alone in its bucket, never gets a tagged frame
// whole: the tag comes off first and the inner type's handler gets it.
TEST_F(Frames, TaggedFramesReachTheInnerTypeEvenWithATagTypeHandlerAlone) {
  TestDev *t = make_dev(2);
  for (u16 tag_type : {ETH_P_8021Q, ETH_P_8021AD}) {
    SCOPED_TRACE(tag_type);
    // The payload bytes 0x5a make the tag's inner type 0x5a5a.
    packet_type tag{.type = htons(tag_type), .func = count_a}, inner{.type = htons(0x5a5a), .func = count_b};
    dev_add_pack(&tag);
    dev_add_pack(&inner);
    bucket_a = bucket_b = 0;
    EXPECT_EQ(netif_receive_skb(make_skb(&t->dev, 60, htons(tag_type))), NET_RX_SUCCESS);
    EXPECT_EQ(bucket_a, 0);
    EXPECT_EQ(bucket_b, 1);
    __dev_remove_pack(&tag);
    __dev_remove_pack(&inner);
  }
}

TEST_F(Frames, NoHandlerCountsDroppedAndAnExactHandlerCountsNoHandler) {
  TestDev *t = make_dev(2);
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  // A tap is the last match then: it gets the packet itself, nothing drops.
  packet_type tap{.type = htons(ETH_P_ALL), .func = record_and_free};
  dev_add_pack(&tap);
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_SUCCESS);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 1);
  __dev_remove_pack(&tap);
  seen.clear();

  packet_type ip{.type = htons(ETH_P_IP), .func = record_and_free};
  dev_add_pack(&ip);
  rtnl_lock();
  ASSERT_EQ(netdev_rx_handler_register(&t->dev, exact_handler, nullptr), 0);
  rtnl_unlock();
  EXPECT_EQ(netif_receive_skb(make_skb(&t->dev)), NET_RX_DROP);
  EXPECT_EQ(atomic_read(&t->dev.rx_nohandler), 1);
  EXPECT_EQ(atomic_read(&t->dev.rx_dropped), 1);
  EXPECT_TRUE(seen.empty());  // the global handler is skipped
  rtnl_lock();
  netdev_rx_handler_unregister(&t->dev);
  rtnl_unlock();
  __dev_remove_pack(&ip);
}

TEST_F(Frames, NineNestedQueuelessDevicesPassAndTheTenthIsADeadLoop) {
  for (int depth : {9, 10}) {
    std::vector<TestDev *> chain;
    for (int i = 0; i < depth; i++)
      chain.push_back(make_dev(10 + i));
    for (int i = 0; i + 1 < depth; i++)
      chain[i]->next = chain[i + 1];
    dev_queue_xmit(make_skb(&chain[0]->dev));
    TestDev *last = chain.back();
    if (depth == 9) {
      EXPECT_EQ(last->sent.size(), 1u);
      EXPECT_EQ(atomic_read(&last->dev.tx_dropped), 0);
    } else {
      EXPECT_EQ(last->sent.size(), 0u);
      EXPECT_EQ(atomic_read(&last->dev.tx_dropped), 1);
    }
    EXPECT_EQ(xmit_recursion, 0);
  }
}

TEST_F(Frames, QueuelessDeviceDownIsRefusedWithNetdown) {
  TestDev *t = make_dev(2);
  t->dev.flags = 0;
  EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), -ENETDOWN);
  EXPECT_EQ(atomic_read(&t->dev.tx_dropped), 1);
}

TEST_F(Frames, BusyOnTheSecondOfThreeHandsBackTheRest) {
  TestDev *t = make_dev(2);
  t->busy_at = 1;
  skbuff *a = make_skb(&t->dev), *b = make_skb(&t->dev), *c = make_skb(&t->dev);
  a->next = b;
  b->next = c;
  c->next = nullptr;
  int rc;
  skbuff *left = dev_hard_start_xmit(a, &t->dev, &t->txq, &rc);
  EXPECT_EQ(rc, NETDEV_TX_BUSY);
  ASSERT_EQ(left, b);
  EXPECT_EQ(b->next, c);
  ASSERT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0], a);
  kfree_skb_list(left);
}

// A FIFO for the run tests.
int fifo_enqueue(skbuff *skb, Qdisc *q, skbuff **) {
  __skb_queue_tail(&q->q, skb);
  q->qstats.backlog += qdisc_pkt_len(skb);
  return XMIT_RESULT_OK;
}
skbuff *fifo_dequeue(Qdisc *q) {
  skbuff *skb = __skb_dequeue(&q->q);
  if (skb)
    q->qstats.backlog -= qdisc_pkt_len(skb);
  return skb;
}
void fifo_reset(Qdisc *q) { skb_queue_purge(&q->q); }
Qdisc_ops fifo_ops = {.id = "testfifo", .enqueue = fifo_enqueue, .dequeue = fifo_dequeue, .reset = fifo_reset};

TEST_F(Frames, NoopDropsWithCongestion) {
  TestDev *t = make_dev(2);
  t->txq.qdisc = &noop_qdisc;
  EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_CN);
  EXPECT_TRUE(t->sent.empty());
  qdisc_destroy(&noop_qdisc);  // built in: nothing happens
  EXPECT_EQ(noop_qdisc.ops, &noop_qdisc_ops);
}

TEST_F(Frames, BusyRequeueIsCountedOnceAndSentFirstByTheNextRun) {
  TestDev *t = make_dev(2);
  Qdisc *q = qdisc_create_dflt(&t->txq, &fifo_ops, TC_HANDLE_ROOT);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) & 63, 0u);
  t->txq.qdisc = q;
  t->busy_at = 0;
  skbuff *first = make_skb(&t->dev);
  EXPECT_EQ(dev_queue_xmit(first), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->qstats.requeues, 1u);
  EXPECT_EQ(q->q.qlen, 1u);
  EXPECT_EQ(q->requeued, first);
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  net_tx_action(nullptr);
  ASSERT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0], first);
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(q->qstats.requeues, 1u);
  t->txq.qdisc = nullptr;
  qdisc_destroy(q);
  host::rcu_grace_period();
}

// The transmit softirq frees what interrupt context released, then runs the
// scheduled disciplines in the order they were scheduled, clearing each
// one's scheduled bit; a lone one alike.
TEST_F(Frames, TransmitSoftirqFreesReleasedPacketsThenRunsDisciplinesInOrder) {
  TestDev *a = make_dev(2), *b = make_dev(3);
  Qdisc *qa = qdisc_create_dflt(&a->txq, &fifo_ops, TC_HANDLE_ROOT);
  Qdisc *qb = qdisc_create_dflt(&b->txq, &fifo_ops, TC_HANDLE_ROOT);
  ASSERT_TRUE(qa && qb);
  // Single queues, as activation makes them: a stopped queue starts no run.
  qa->flags |= QDISC_ONE_TXQUEUE;
  qb->flags |= QDISC_ONE_TXQUEUE;
  a->txq.qdisc = qa;
  b->txq.qdisc = qb;
  netif_tx_stop_queue(&a->txq);
  netif_tx_stop_queue(&b->txq);
  skbuff *pa = make_skb(&a->dev), *pb = make_skb(&b->dev);
  EXPECT_EQ(dev_queue_xmit(pa), NET_XMIT_SUCCESS);
  EXPECT_EQ(dev_queue_xmit(pb), NET_XMIT_SUCCESS);
  skbuff *held = make_skb(&a->dev);
  skb_get(held);
  dev_consume_skb_irq(held);  // one reference of two: not queued for freeing
  dev_consume_skb_irq(make_skb(&a->dev));
  dev_kfree_skb_irq(held);
  ASSERT_NE(softnet.completion_queue, nullptr);
  netif_tx_wake_queue(&b->txq);
  netif_tx_wake_queue(&a->txq);
  ASSERT_EQ(softnet.output_queue, qb);
  EXPECT_EQ(qb->output_next, qa);
  net_tx_action(nullptr);
  EXPECT_EQ(softnet.completion_queue, nullptr);
  EXPECT_EQ(softnet.output_queue, nullptr);
  EXPECT_EQ(softnet.output_queue_tailp, &softnet.output_queue);
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &qa->state));
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &qb->state));
  EXPECT_EQ(sent_order, (std::vector<skbuff *>{pb, pa})) << "scheduled first, run first";
  // A lone discipline: run, and its bit cleared.
  netif_tx_stop_queue(&a->txq);
  skbuff *pc = make_skb(&a->dev);
  EXPECT_EQ(dev_queue_xmit(pc), NET_XMIT_SUCCESS);
  netif_tx_wake_queue(&a->txq);
  EXPECT_EQ(softnet.output_queue, qa);
  net_tx_action(nullptr);
  EXPECT_EQ(sent_order, (std::vector<skbuff *>{pb, pa, pc}));
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &qa->state));
  EXPECT_FALSE(qdisc_is_running(qa));
  a->txq.qdisc = b->txq.qdisc = nullptr;
  qdisc_destroy(qa);
  qdisc_destroy(qb);
  host::rcu_grace_period();
}

TEST_F(Frames, RunStopsAfterTheBatchThatReachesTheQuota) {
  TestDev *t = make_dev(2);
  Qdisc *q = qdisc_create_dflt(&t->txq, &fifo_ops, TC_HANDLE_ROOT);
  t->txq.qdisc = q;
  for (int i = 0; i < 100; i++) {
    skbuff *skb = make_skb(&t->dev);
    qdisc_set_pkt_len(skb, skb->len);
    skbuff *to_free = nullptr;
    q->enqueue(skb, q, &to_free);
  }
  ASSERT_TRUE(qdisc_run_begin(q));
  __qdisc_run(q);
  // Batches of nine: the eighth takes the count to 72.
  EXPECT_EQ(t->sent.size(), 72u);
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  EXPECT_FALSE(qdisc_is_running(q));
  net_tx_action(nullptr);
  EXPECT_EQ(t->sent.size(), 100u);
  t->txq.qdisc = nullptr;
  qdisc_destroy(q);
  host::rcu_grace_period();
}

// The byte limit stops the queue for the stack, and only the completion that
// brings the bytes in flight under it starts the queue and schedules its
// discipline; the driver's own stop and wake work alike on their bit.
TEST_F(Frames, StackAndDriverStopsEndInAScheduledDisciplineOnlyWhenSet) {
  TestDev *t = make_dev(2);
  Qdisc *q = qdisc_create_dflt(&t->txq, &fifo_ops, TC_HANDLE_ROOT);
  t->txq.qdisc = q;
  dql_init(&t->txq.dql_, 100);
  netdev_tx_sent_queue(&t->txq, 1000);  // over the first limit, 0
  EXPECT_TRUE(test_bit(__QUEUE_STATE_STACK_XOFF, &t->txq.state));
  netdev_tx_completed_queue(&t->txq, 1, 400);
  EXPECT_TRUE(test_bit(__QUEUE_STATE_STACK_XOFF, &t->txq.state)) << "600 bytes still over the limit";
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state));
  netdev_tx_completed_queue(&t->txq, 1, 600);  // starved: the limit grows to 1000
  EXPECT_FALSE(netif_xmit_stopped(&t->txq));
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  net_tx_action(nullptr);
  // Room left without a stop: nothing to schedule.
  netdev_tx_sent_queue(&t->txq, 100);
  netdev_tx_completed_queue(&t->txq, 1, 100);
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state));

  netif_tx_stop_queue(&t->txq);
  EXPECT_TRUE(netif_xmit_stopped(&t->txq));
  netif_tx_wake_queue(&t->txq);
  EXPECT_FALSE(netif_xmit_stopped(&t->txq));
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  net_tx_action(nullptr);
  netif_tx_wake_queue(&t->txq);
  EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state)) << "a running queue is not scheduled";
  t->txq.qdisc = nullptr;
  qdisc_destroy(q);
  host::rcu_grace_period();
}

TEST_F(Frames, PartialSumFoldingToZeroIsWrittenAsAllOnes) {
  TestDev *t = make_dev(2);
  skbuff *skb = make_skb(&t->dev, 8);
  // Words 0xffff and 0x0000 with the checksum slot at bytes 2-3: the sum is
  // 0xffff, whose fold is 0.
  u8 *p = skb->data;
  p[0] = 0xff, p[1] = 0xff, p[2] = 0, p[3] = 0, p[4] = 0, p[5] = 0, p[6] = 0, p[7] = 0;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(skb_headroom(skb));
  skb->csum_offset = 2;
  ASSERT_EQ(skb_checksum_help(skb), 0);
  EXPECT_EQ(p[2], 0xff);
  EXPECT_EQ(p[3], 0xff);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
}

int count_ip_len(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.push_back({skb, static_cast<int>(skb->len)});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// ---- Receive buffers ----

TEST_F(Frames, ReceiveBuffersComeFromFragmentsUpToOnePageAndKeepTheirHeadroom) {
  TestDev *t = make_dev(2);
  struct Case {
    unsigned int len;
    gfp_t gfp;
    bool frag;
  };
  // 3840 on the target: with 64 bytes of headroom it fills the page less its
  // shared record (the host's record is larger).
  const unsigned int fits = static_cast<unsigned int>(PAGE_SIZE) - SKB_SHINFO_SIZE - 64;
  const Case cases[] = {
      {fits, GFP_ATOMIC, true},
      {fits + 1, GFP_ATOMIC, false},  // one byte more needs an allocation of its own
      {100, GFP_KERNEL, false},    // a caller that may sleep
      {100, GFP_ATOMIC | __GFP_DMA, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    skbuff *skb = __netdev_alloc_skb(&t->dev, c.len, c.gfp);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->head_frag, c.frag);
    EXPECT_EQ(skb_headroom(skb), 64u);
    EXPECT_GE(skb_tailroom(skb), static_cast<int>(c.len));
    EXPECT_EQ(skb->dev, &t->dev);
    memset(skb_put(skb, c.len), 0xab, c.len);
    kfree_skb(skb);
  }
  skbuff *a = __netdev_alloc_skb_ip_align(&t->dev, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(a), 66u);
  t->dev.priv_flags |= IFF_NO_IP_ALIGN;
  skbuff *b = __netdev_alloc_skb_ip_align(&t->dev, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(b), 64u);
  napi_struct napi{};
  napi.dev = &t->dev;
  skbuff *n = __napi_alloc_skb(&napi, 100, GFP_ATOMIC);
  EXPECT_EQ(skb_headroom(n), 66u);
  EXPECT_TRUE(n->head_frag);
  EXPECT_EQ(n->dev, &t->dev);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(n);
}

TEST_F(Frames, PagedBuffersHoldSeventeenPagesAndNoMore) {
  int err = 0;
  skbuff *skb = alloc_skb_with_frags(128, 17 * 4096, 0, &err, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
  for (int i = 0; i < 17; i++)
    EXPECT_EQ(skb_shinfo(skb)->frags[i].size, 4096u) << i;
  kfree_skb(skb);
  EXPECT_EQ(alloc_skb_with_frags(128, 17 * 4096 + 1, 0, &err, GFP_KERNEL), nullptr);
  EXPECT_EQ(err, -EMSGSIZE);
  // Higher orders where enough pages remain: 16 KiB blocks, then single pages.
  skb = alloc_skb_with_frags(128, 9 * 4096 + 100, 2, &err, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  ASSERT_EQ(skb_shinfo(skb)->nr_frags, 3);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 16384u);
  EXPECT_EQ(skb_shinfo(skb)->frags[1].size, 16384u);
  EXPECT_EQ(skb_shinfo(skb)->frags[2].size, 4096u + 100);
  kfree_skb(skb);
}

TEST_F(Frames, PollFreesParkHeadersAndTheSixtyFourthReturnsThemAll) {
  TestDev *t = make_dev(2);
  __kfree_skb_flush();
  for (int i = 0; i < 63; i++)
    napi_consume_skb(make_skb(&t->dev), 64);
  EXPECT_EQ(napi_skb_cache_count(), 63u);
  // Not parked: a buffer someone else still holds, a fast clone, a call
  // outside a poll.
  skbuff *held = make_skb(&t->dev);
  atomic_inc(&held->users);
  napi_consume_skb(held, 64);
  skbuff *fc = alloc_skb_fclone(100, GFP_ATOMIC);
  napi_consume_skb(fc, 64);
  napi_consume_skb(make_skb(&t->dev), 0);
  EXPECT_EQ(napi_skb_cache_count(), 63u);
  napi_consume_skb(held, 64);
  EXPECT_EQ(napi_skb_cache_count(), 0u) << "the 64th header sent the cache back in one call";
  // The receive softirq returns what is parked when it ends.
  napi_consume_skb(make_skb(&t->dev), 64);
  EXPECT_EQ(napi_skb_cache_count(), 1u);
  net_rx_action(nullptr);
  EXPECT_EQ(napi_skb_cache_count(), 0u);
}

TEST_F(Frames, PageRangesAdjacentToTheLastFragmentGrowIt) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  page *p = alloc_page(GFP_KERNEL);
  page *q = alloc_page(GFP_KERNEL);
  ASSERT_EQ(skb_append_pagefrags(skb, p, 0, 100), 0);
  EXPECT_EQ(page_count(p), 2);
  ASSERT_EQ(skb_append_pagefrags(skb, p, 100, 50), 0);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 150u);
  EXPECT_EQ(page_count(p), 2) << "growing takes no page reference";
  ASSERT_EQ(skb_append_pagefrags(skb, p, 200, 10), 0);  // a gap: a new fragment
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
  for (int i = 2; i < 17; i++)
    ASSERT_EQ(skb_append_pagefrags(skb, q, i * 8, 4), 0);
  EXPECT_EQ(skb_append_pagefrags(skb, q, 0, 4), -EMSGSIZE);
  kfree_skb(skb);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(page_count(q), 1);
  put_page(p);
  put_page(q);
}

// ---- NAPI and GRO ----

struct PollCtx {
  napi_struct napi{};
  int work = 64;  // what each poll reports
  int polls = 0;
  std::vector<int> budgets;
  bool complete = false;  // complete the context when under its weight
};
std::vector<PollCtx *> polled;
int test_poll(napi_struct *n, int budget) {
  PollCtx *c = reinterpret_cast<PollCtx *>(reinterpret_cast<char *>(n) - offsetof(PollCtx, napi));
  c->polls++;
  c->budgets.push_back(budget);
  polled.push_back(c);
  int work = c->work < budget ? c->work : budget;
  if (work < budget && c->complete)
    napi_complete_done(n, work);
  return work;
}

TEST_F(Frames, FullWeightPollsGoBackOnTheListAndTheBudgetSqueezesTheRun) {
  TestDev *t = make_dev(2);
  // One context alone is taken off the list without the move to a local one.
  for (unsigned int contexts : {1u, 4u, 5u}) {
    SCOPED_TRACE(contexts);
    std::vector<PollCtx> ctx(contexts);
    for (PollCtx &c : ctx) {
      netif_napi_add(&t->dev, &c.napi, test_poll, 64);
      napi_enable(&c.napi);
      napi_schedule(&c.napi);
    }
    softnet.time_squeeze = 0;
    irq_stat.__softirq_pending = 0;
    net_rx_action(nullptr);
    for (PollCtx &c : ctx)
      EXPECT_EQ(c.polls, 1);
    // Five full polls use 320 of the 300 packets.
    EXPECT_EQ(softnet.time_squeeze, contexts == 5 ? 1u : 0u);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ));
    unsigned int queued = 0;
    napi_struct *n;
    list_for_each_entry(n, &softnet.poll_list, poll_list) EXPECT_EQ(n, &ctx[queued++].napi);
    EXPECT_EQ(queued, contexts) << "still scheduled, polled again in the same order";
    for (PollCtx &c : ctx) {
      list_del_init(&c.napi.poll_list);
      netif_napi_del(&c.napi);
    }
  }
}

TEST_F(Frames, AScheduleWhileScheduledIsMissedAndCompletionQueuesTheContextAgain) {
  TestDev *t = make_dev(2);
  PollCtx c;
  host::reset_printk();
  netif_napi_add(&t->dev, &c.napi, test_poll, 128);
  EXPECT_NE(strstr(host::printk_messages.text, "netif_napi_add() called with weight 128 on device t2"), nullptr);
  EXPECT_EQ(c.napi.weight, 128);
  EXPECT_FALSE(napi_schedule_prep(&c.napi)) << "a new context is disabled";
  const unsigned long disabled = c.napi.state;
  EXPECT_FALSE(napi_complete(&c.napi)) << "netpoll owns a disabled context";
  EXPECT_EQ(c.napi.state, disabled);
  // The drivers' inline completion decides as the out-of-line one.
  using completion = bool (*)(napi_struct *);
  const completion completions[] = {[](napi_struct *n) { return napi_complete_done(n, 3); }, napi_complete};
  for (completion complete : completions) {
    napi_enable(&c.napi);
    EXPECT_TRUE(napi_schedule_prep(&c.napi));
    EXPECT_FALSE(napi_schedule_prep(&c.napi));
    EXPECT_TRUE(test_bit(NAPI_STATE_MISSED, &c.napi.state));
    EXPECT_FALSE(complete(&c.napi));
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &c.napi.state));
    EXPECT_FALSE(test_bit(NAPI_STATE_MISSED, &c.napi.state));
    EXPECT_EQ(softnet.poll_list.next, &c.napi.poll_list);
    EXPECT_TRUE(complete(&c.napi));
    EXPECT_TRUE(list_empty(&softnet.poll_list));
    EXPECT_EQ(c.napi.state, 1ul << NAPI_STATE_HASHED);
  }
  netif_napi_del(&c.napi);
}

TEST_F(Frames, NapiIdentifiersFindTheDeviceAndBusyPollingPollsByEight) {
  TestDev *t = make_dev(2);
  PollCtx a, b;
  netif_napi_add(&t->dev, &a.napi, test_poll, 64);
  netif_napi_add(&t->dev, &b.napi, test_poll, 64);
  EXPECT_GE(a.napi.napi_id, 2u);
  EXPECT_NE(a.napi.napi_id, b.napi.napi_id);
  EXPECT_EQ(dev_get_by_napi_id(b.napi.napi_id), &t->dev);
  EXPECT_EQ(dev_get_by_napi_id(0), nullptr);
  // Disabled (scheduled): the busy poller cannot take it.
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  EXPECT_EQ(a.polls, 0);
  napi_enable(&a.napi);
  a.work = 3;
  a.complete = true;
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  // One pass and the release's poll, both with 8; the driver's completion
  // inside the busy poll is refused, the release's one is taken.
  EXPECT_EQ(a.budgets, (std::vector<int>{8, 8}));
  EXPECT_EQ(a.napi.state, 1ul << NAPI_STATE_HASHED);
  // A release poll that uses all 8 hands the context to the softirq.
  a.work = 8;
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  EXPECT_EQ(softnet.poll_list.next, &a.napi.poll_list);
  list_del_init(&a.napi.poll_list);
  unsigned int id = a.napi.napi_id;
  netif_napi_del(&a.napi);
  EXPECT_EQ(dev_get_by_napi_id(id), nullptr);
  netif_napi_del(&b.napi);
}

// A GRO handler for a test EtherType: packets whose first payload byte
// matches a held packet's of the same flow merge into it.
constexpr u16 ETH_P_GROTEST = 0x88b5;
int gro_completed;
skbuff **test_gro_receive(skbuff **head, skbuff *skb) {
  for (skbuff *p = *head; p; p = p->next) {
    if (!NAPI_GRO_CB(p)->same_flow || p->data[0] != skb->data[0])
      continue;
    NAPI_GRO_CB(p)->count++;
    p->len += skb->len;
    NAPI_GRO_CB(skb)->same_flow = 1;
    NAPI_GRO_CB(skb)->free = 1;
    return nullptr;
  }
  return nullptr;
}
int test_gro_complete(skbuff *, int) {
  gro_completed++;
  return 0;
}
packet_offload test_offload = {.type = htons(ETH_P_GROTEST), .priority = 5, .gso_segment = nullptr,
                               .gro_receive = test_gro_receive, .gro_complete = test_gro_complete, .list = {}};

skbuff *gro_skb(net_device *d, u32 hash, u8 first) {
  skbuff *skb = make_skb(d, 40, htons(ETH_P_GROTEST));
  skb_reset_mac_header(skb);
  skb_push(skb, ETH_HLEN);
  skb_reset_mac_header(skb);
  memset(skb->data, 0, ETH_HLEN);
  skb_pull(skb, ETH_HLEN);
  skb->data[0] = first;
  skb->hash = hash;
  return skb;
}

TEST_F(Frames, GroHoldsEightFlowsMergesSameFlowsAndPassesForeignFramesOn) {
  TestDev *t = make_dev(2);
  t->dev.features |= NETIF_F_GRO;
  t->dev.hard_header_len = ETH_HLEN;
  packet_type pt{.type = htons(ETH_P_GROTEST), .func = count_ip_len};
  dev_add_pack(&pt);
  dev_add_offload(&test_offload);
  napi_struct napi{};
  netif_napi_add(&t->dev, &napi, test_poll, 64);
  gro_completed = 0;

  for (u32 flow = 0; flow < 8; flow++)
    EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, flow, static_cast<u8>(flow))), GRO_HELD);
  EXPECT_EQ(napi.gro_count, 8u);
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 3, 3)), GRO_MERGED_FREE);
  EXPECT_TRUE(seen.empty());
  // A ninth flow sends the oldest held packet (flow 0) up.
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 8, 8)), GRO_HELD);
  EXPECT_EQ(napi.gro_count, 8u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 40) << "flow 0 alone";
  EXPECT_EQ(gro_completed, 0) << "a packet of one segment needs no completion";

  // A frame for another host, and a device without GRO, go up at once.
  skbuff *foreign = gro_skb(&t->dev, 1, 1);
  foreign->foreign_dst = 1;
  EXPECT_EQ(napi_gro_receive(&napi, foreign), GRO_NORMAL);
  EXPECT_EQ(seen.size(), 2u);
  t->dev.features &= ~NETIF_F_GRO;
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 1, 1)), GRO_NORMAL);
  t->dev.features |= NETIF_F_GRO;
  EXPECT_EQ(seen.size(), 3u);

  // Flushing sends the rest oldest first; the merged packet is completed.
  seen.clear();
  napi_gro_flush(&napi, false);
  EXPECT_EQ(napi.gro_count, 0u);
  EXPECT_EQ(napi.gro_list, nullptr);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[2].users, 80) << "flow 3 merged twice over";
  EXPECT_EQ(gro_completed, 1);

  // Flushing only old packets keeps this tick's.
  napi_gro_receive(&napi, gro_skb(&t->dev, 1, 1));
  napi_gro_flush(&napi, true);
  EXPECT_EQ(napi.gro_count, 1u);
  jiffies = jiffies + 1;
  napi_gro_flush(&napi, true);
  EXPECT_EQ(napi.gro_count, 0u);

  netif_napi_del(&napi);
  dev_remove_offload(&test_offload);
  host::reset_printk();
  dev_remove_offload(&test_offload);
  EXPECT_NE(strstr(host::printk_messages.text, "dev_remove_offload: "), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, " not found"), nullptr);
  __dev_remove_pack(&pt);
}

TEST_F(Frames, OffloadTableKeepsPriorityOrderWithEqualOnesInArrivalOrder) {
  packet_offload a{.type = htons(0x1234), .priority = 10, .gso_segment = nullptr, .gro_receive = test_gro_receive,
                   .gro_complete = nullptr, .list = {}};
  packet_offload b = a, c = a;
  b.priority = 0;
  c.gro_complete = test_gro_complete;
  dev_add_offload(&a);
  dev_add_offload(&b);
  dev_add_offload(&c);
  EXPECT_EQ(gro_find_receive_by_type(htons(0x1234)), &b);
  EXPECT_EQ(gro_find_complete_by_type(htons(0x1234)), &c) << "the first entry with the handler";
  EXPECT_EQ(a.list.next, &c.list) << "equal priority goes after";
  dev_remove_offload(&a);
  dev_remove_offload(&b);
  dev_remove_offload(&c);
  EXPECT_EQ(gro_find_receive_by_type(htons(0x1234)), nullptr);
}

TEST_F(Frames, AFrameShorterThanItsHeaderIsDroppedAndItsPacketKeptEmptyForReuse) {
  TestDev *t = make_dev(2);
  napi_struct napi{};
  netif_napi_add(&t->dev, &napi, test_poll, 64);
  skbuff *skb = napi_get_frags(&napi);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(napi_get_frags(&napi), skb) << "kept until used";
  EXPECT_EQ(skb->napi_id, napi.napi_id);
  page *p = alloc_page(GFP_ATOMIC);
  get_page(p);  // the test's own, to watch the fragment's go
  skb_add_rx_frag(skb, 0, p, 0, 10, 4096);
  host::reset_printk();
  EXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
  EXPECT_NE(strstr(host::printk_messages.text, "napi_frags_skb: dropping impossible skb from t2"), nullptr);
  EXPECT_EQ(napi.skb, skb);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0) << "the dropped frame's data went with it";
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb_headroom(skb), 66u);
  EXPECT_EQ(page_count(p), 1);
  put_page(p);

  // A whole frame in a fragment: its header is copied out and it goes up.
  seen.clear();
  packet_type pt{.type = htons(ETH_P_GROTEST), .func = count_ip_len};
  dev_add_pack(&pt);
  p = alloc_page(GFP_ATOMIC);
  u8 *frame = static_cast<u8 *>(page_address(p));
  memset(frame, 0, 60);
  memset(frame, 0xff, 6);  // broadcast
  frame[12] = ETH_P_GROTEST >> 8, frame[13] = ETH_P_GROTEST & 0xff;
  skb_add_rx_frag(skb, 0, p, 0, 60, 4096);
  EXPECT_EQ(napi_gro_frags(&napi), GRO_NORMAL);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 46);
  EXPECT_EQ(napi.skb, nullptr);
  __dev_remove_pack(&pt);
  netif_napi_del(&napi);
}

TEST_F(Frames, GroChecksumOfCorrectDataFoldsToZero) {
  TestDev *t = make_dev(2);
  skbuff *skb = make_skb(&t->dev, 8);
  u8 *d = skb->data;
  // Words summing to 0xffff, whose fold is 0.
  const u8 bytes[8] = {0x12, 0x34, 0xed, 0xcb, 0, 0, 0, 0};
  memcpy(d, bytes, 8);
  NAPI_GRO_CB(skb)->data_offset = 0;
  NAPI_GRO_CB(skb)->csum = 0;
  EXPECT_EQ(__skb_gro_checksum_complete(skb), 0);
  EXPECT_TRUE(NAPI_GRO_CB(skb)->csum_valid);
  d[7] = 1;
  EXPECT_NE(__skb_gro_checksum_complete(skb), 0);
  kfree_skb(skb);
}

// ---- Transmit validation ----

// A frame of len bytes: Ethernet header with type, then zeros; the network
// header behind the Ethernet header.
skbuff *frame_skb(net_device *d, unsigned int len, u16 type) {
  skbuff *skb = make_skb(d, len, htons(type));
  memset(skb->data, 0, len);
  skb->data[12] = static_cast<u8>(type >> 8), skb->data[13] = static_cast<u8>(type);
  skb_set_network_header(skb, ETH_HLEN);
  return skb;
}

TEST_F(Frames, PacketFeaturesFollowTheFragmentFieldTheTagsAndTheSegmentCount) {
  TestDev *t = make_dev(2);
  net_device &d = t->dev;
  d.features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID | NETIF_F_HW_VLAN_CTAG_TX;
  d.vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM;
  d.gso_max_segs = 64;
  for (bool df : {false, true}) {
    skbuff *skb = frame_skb(&d, 80, ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = 20;
    skb_shinfo(skb)->gso_type = 0x1;  // TCPv4
    skb_shinfo(skb)->gso_segs = 2;
    skb->data[ETH_HLEN + 6] = df ? 0x40 : 0;
    netdev_features_t f = netif_skb_features(skb);
    EXPECT_EQ((f & NETIF_F_TSO_MANGLEID) != 0, df) << "don't-fragment " << df;
    EXPECT_TRUE(f & NETIF_F_TSO);
    skb_shinfo(skb)->gso_segs = 65;
    EXPECT_FALSE(netif_skb_features(skb) & NETIF_F_GSO_MASK) << "more segments than the device takes";
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
  }
  // Two tags in the frame: the multi-tag mask keeps no protocol checksum.
  skbuff *skb = frame_skb(&d, 80, ETH_P_8021Q);
  skb->data[16] = 0x81, skb->data[17] = 0x00, skb->data[20] = 0x08, skb->data[21] = 0x00;
  skb->ip_summed = CHECKSUM_PARTIAL;
  netdev_features_t f = netif_skb_features(skb);
  EXPECT_FALSE(f & NETIF_F_IP_CSUM);
  EXPECT_TRUE(f & NETIF_F_SG);
  // One tag keeps what the device's VLAN features allow.
  skb->data[16] = 0x08, skb->data[17] = 0x00;
  EXPECT_TRUE(netif_skb_features(skb) & NETIF_F_IP_CSUM);
  kfree_skb(skb);
}

TEST_F(Frames, SevenStackedTagsAreReadAndAnEighthMakesTheProtocolUnknown) {
  TestDev *t = make_dev(2);
  for (int tags : {7, 8}) {
    SCOPED_TRACE(tags);
    skbuff *skb = frame_skb(&t->dev, 120, ETH_P_8021AD);
    for (int i = 0; i < tags; i++) {
      u8 *next = skb->data + 16 + 4 * i;  // the type behind tag i
      bool last = i == tags - 1;
      next[0] = last ? 0x08 : 0x81, next[1] = 0x00;
    }
    int depth = -1;
    __be16 proto = skb_network_protocol(skb, &depth);
    if (tags == 7) {
      EXPECT_EQ(proto, htons(ETH_P_IP));
      EXPECT_EQ(depth, 14 + 7 * 4);
    } else {
      EXPECT_EQ(proto, 0);
      skbuff *segs = skb_mac_gso_segment(skb, 0);
      EXPECT_EQ(PTR_ERR(segs), -EINVAL);
    }
    kfree_skb(skb);
  }
}

// A driver's own feature check that takes IPv4 checksumming away.
netdev_features_t no_ip_csum_check(skbuff *, net_device *, netdev_features_t f) { return f & ~NETIF_F_IP_CSUM; }
const net_device_ops no_ip_csum_ops = {.ndo_start_xmit = test_xmit, .ndo_features_check = no_ip_csum_check};

TEST_F(Frames, ValidationComputesChecksumsTheDeviceCannotAndInsertsTags) {
  TestDev *t = make_dev(2);
  // The one-packet path of the list and the inline one of the transmit
  // path take shortcuts of their own: each must decide as the full one.
  using validator = skbuff *(*)(skbuff *, net_device *);
  const validator entries[] = {
      validate_xmit_skb,
      [](skbuff *s, net_device *d) {
        bool again = false;
        return validate_xmit_skb_list(s, d, &again);
      },
      [](skbuff *s, net_device *d) { return __validate_xmit_skb_list(s, d); },
  };
  struct Case {
    u16 type;
    const net_device_ops *ops;
    netdev_features_t features;
    bool summed;
    bool cloned;  // sent as a clone: the original's bytes stay as they were
  };
  const Case cases[] = {
      {ETH_P_IP, &test_ops, NETIF_F_IP_CSUM, false, false},  // the device sums IPv4
      {ETH_P_IPV6, &test_ops, NETIF_F_IP_CSUM, true, false},
      {ETH_P_IP, &no_ip_csum_ops, NETIF_F_IP_CSUM, true, false},  // the driver's check takes that away
      // A device that sums nothing: every partial checksum is computed here,
      // behind a tag type too, and a clone gets data of its own first.
      {ETH_P_IP, &test_ops, 0, true, false},
      {ETH_P_8021Q, &test_ops, 0, true, false},
      {ETH_P_IP, &test_ops, 0, true, true},
  };
  for (size_t e = 0; e < ARRAY_SIZE(entries); e++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "entry " << e << " type " << c.type << " check " << (c.ops != &test_ops)
                                      << " features " << c.features << " cloned " << c.cloned);
      t->dev.features = c.features;
      t->dev.netdev_ops = c.ops;
      skbuff *skb = frame_skb(&t->dev, 80, c.type);
      skb->data[40] = 0x12, skb->data[41] = 0x34;
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_start = static_cast<u16>(skb_headroom(skb) + 34);
      skb->csum_offset = 2;
      skbuff *orig = nullptr;
      if (c.cloned) {
        orig = skb;
        skb = skb_clone(orig, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
      }
      skb = entries[e](skb, &t->dev);
      ASSERT_NE(skb, nullptr);
      if (!c.summed) {
        EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
      } else {
        EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(skb->data[36], 0xed);  // ~0x1234
        EXPECT_EQ(skb->data[37], 0xcb);
      }
      EXPECT_EQ(skb->transport_header, skb->csum_start);
      if (orig) {
        EXPECT_EQ(orig->data[36], 0);
        EXPECT_EQ(orig->data[37], 0);
        kfree_skb(orig);
      }
      kfree_skb(skb);
    }
    t->dev.netdev_ops = &test_ops;
    // An out-of-band tag the device cannot insert goes into the frame.
    for (bool hw : {false, true}) {
      SCOPED_TRACE(testing::Message() << "entry " << e << " tag inserted by the device " << hw);
      t->dev.features = hw ? NETIF_F_HW_VLAN_CTAG_TX : 0;
      skbuff *skb = frame_skb(&t->dev, 60, ETH_P_IP);
      skb->data[0] = 0xaa, skb->data[11] = 0xbb;
      skb->vlan_proto = htons(ETH_P_8021Q);
      skb->vlan_tci = VLAN_TAG_PRESENT | 0x123;
      skb = entries[e](skb, &t->dev);
      ASSERT_NE(skb, nullptr);
      if (hw) {
        EXPECT_EQ(skb->len, 60u);
        EXPECT_TRUE(skb->vlan_tci & VLAN_TAG_PRESENT);
      } else {
        ASSERT_EQ(skb->len, 64u);
        const u8 want[] = {0xaa, 0xbb, 0x81, 0x00, 0x01, 0x23, 0x08, 0x00};
        const u8 got[] = {skb->data[0], skb->data[11], skb->data[12], skb->data[13],
                          skb->data[14], skb->data[15], skb->data[16], skb->data[17]};
        EXPECT_EQ(memcmp(got, want, sizeof(want)), 0);
        EXPECT_EQ(skb->vlan_tci, 0);
        EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
        EXPECT_EQ(skb_mac_header(skb), skb->data);
      }
      kfree_skb(skb);
    }
  }
}

// Segments an IPv4 packet into two copies of itself.
int gso_calls;
long gso_seen_offset;  // how far past the link-layer header the handler was given the packet
skbuff *test_gso_segment(skbuff *skb, netdev_features_t) {
  gso_calls++;
  gso_seen_offset = skb->data - skb_mac_header(skb);
  skbuff *a = skb_copy(skb, GFP_ATOMIC), *b = skb_copy(skb, GFP_ATOMIC);
  a->next = b;
  b->next = nullptr;
  a->prev = b;
  return a;
}

TEST_F(Frames, SegmentationInSoftwareGoesThroughTheOffloadTable) {
  TestDev *t = make_dev(2);
  auto gso_packet = [&] {
    skbuff *skb = frame_skb(&t->dev, 200, ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = static_cast<u16>(skb_headroom(skb) + 34);
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = 80;
    skb_shinfo(skb)->gso_type = 0x1;
    skb_shinfo(skb)->gso_segs = 2;
    return skb;
  };
  // No handler yet: the packet cannot be segmented and is dropped.
  bool again = false;
  EXPECT_EQ(validate_xmit_skb_list(gso_packet(), &t->dev, &again), nullptr);
  EXPECT_EQ(atomic_read(&t->dev.tx_dropped), 1);

  packet_offload ip{.type = htons(ETH_P_IP), .priority = 0, .gso_segment = test_gso_segment,
                    .gro_receive = nullptr, .gro_complete = nullptr, .list = {}};
  dev_add_offload(&ip);
  skbuff *first = gso_packet();
  skbuff *segs = validate_xmit_skb_list(first, &t->dev, &again);
  ASSERT_NE(segs, nullptr);
  EXPECT_EQ(gso_calls, 1);
  ASSERT_NE(segs->next, nullptr);
  EXPECT_EQ(segs->next->next, nullptr);
  EXPECT_EQ(segs->prev, segs->next) << "the list's head points at its last segment";
  EXPECT_EQ(gso_seen_offset, ETH_HLEN) << "the handler starts at the network header";
  kfree_skb_list(segs);
  // A device that segments itself gets the packet whole.
  t->dev.features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
  t->dev.gso_max_segs = 64;
  skbuff *whole = validate_xmit_skb_list(gso_packet(), &t->dev, &again);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->next, nullptr);
  EXPECT_EQ(gso_calls, 1);
  kfree_skb(whole);
  dev_remove_offload(&ip);
}

// ---- Activation, the watchdog and carrier ----

void count_timeout(net_device *d) { dev_of(d)->timeouts++; }
const net_device_ops watched_ops = {.ndo_start_xmit = test_xmit, .ndo_tx_timeout = count_timeout};

// A registered-looking device with n transmit queues and the discipline
// pointers a registration sets up.
TestDev *make_sched_dev(int ifindex, unsigned int n, bool no_queue = false) {
  TestDev *t = make_dev(ifindex);
  if (n > 1) {
    t->queues = new netdev_queue[n]{};
    for (unsigned int i = 0; i < n; i++) {
      t->queues[i].dev = &t->dev;
      t->queues[i].xmit_lock_owner = -1;
    }
    t->dev._tx = t->queues;
  }
  t->dev.num_tx_queues = t->dev.real_num_tx_queues = n;
  if (no_queue)
    t->dev.priv_flags |= IFF_NO_QUEUE;
  t->dev.reg_state = NETREG_REGISTERED;
  set_bit(__LINK_STATE_PRESENT, &t->dev.state);
  dev_init_scheduler(&t->dev);
  return t;
}

// Deactivation waits for the transmit softirq to let go of the disciplines
// (thawing the queues schedules them): it runs while the closer yields.
void deactivate(TestDev *t) {
  host::schedule_hook = [] { net_tx_action(nullptr); };
  dev_deactivate(&t->dev);
  host::schedule_hook = nullptr;
}

void close_dev(TestDev *t) {
  clear_bit(__LINK_STATE_START, &t->dev.state);
  deactivate(t);
  t->dev.flags &= ~IFF_UP;
}

void shutdown_dev(TestDev *t) {
  dev_shutdown(&t->dev);
  host::rcu_grace_period();
}

TEST_F(Frames, DefaultDisciplinesFollowTheQueueCountAndTheNoQueueMark) {
  struct Case {
    unsigned int queues;
    bool no_queue;
    const Qdisc_ops *ops;  // every queue's configured discipline; NULL: noop_qdisc
    bool logged;
  } cases[] = {
      {1, false, &fq_codel_qdisc_ops, false},
      {1, true, &noqueue_qdisc_ops, false},
      {3, true, &noqueue_qdisc_ops, false},
      {2, false, &fq_codel_qdisc_ops, false},  // under an mq root
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.queues << " queues, no_queue " << c.no_queue);
    TestDev *t = make_sched_dev(2, c.queues, c.no_queue);
    EXPECT_EQ(t->dev.qdisc, &noop_qdisc);
    host::reset_printk();
    bool mq = c.queues > 1 && !c.no_queue;
    rtnl_lock();
    dev_activate(&t->dev);
    rtnl_unlock();
    EXPECT_EQ(strstr(host::printk_messages.text, "t2: activation failed") != nullptr, c.logged)
        << host::printk_messages.text;
    for (unsigned int i = 0; i < c.queues; i++) {
      netdev_queue *txq = netdev_get_tx_queue(&t->dev, i);
      EXPECT_EQ(txq->qdisc, txq->qdisc_sleeping);
      if (!c.ops) {
        EXPECT_EQ(txq->qdisc, &noop_qdisc);
        continue;
      }
      Qdisc *q = txq->qdisc_sleeping;
      EXPECT_EQ(q->ops, c.ops);
      EXPECT_EQ(q->parent, mq ? i + 1 : TC_HANDLE_ROOT);
      EXPECT_EQ(q->enqueue == nullptr, c.ops == &noqueue_qdisc_ops);
      u32 one = c.queues < 2 || mq ? QDISC_ONE_TXQUEUE | QDISC_NO_PARENT : 0;
      EXPECT_EQ(q->flags & (QDISC_ONE_TXQUEUE | QDISC_NO_PARENT), one);
    }
    Qdisc *root = mq ? t->dev.qdisc : netdev_get_tx_queue(&t->dev, 0)->qdisc_sleeping;
    if (mq) {
      EXPECT_STREQ(root->ops->id, "mq");
    }
    EXPECT_EQ(t->dev.qdisc, root);
    if (root != &noop_qdisc && !mq) {
      EXPECT_EQ(atomic_read(&root->refcnt), 2) << "the root shares queue 0's discipline";
    }
    // A second activation keeps what the first attached.
    Qdisc *first = netdev_get_tx_queue(&t->dev, 0)->qdisc_sleeping;
    rtnl_lock();
    dev_activate(&t->dev);
    rtnl_unlock();
    EXPECT_EQ(netdev_get_tx_queue(&t->dev, 0)->qdisc_sleeping, first);
    close_dev(t);
    shutdown_dev(t);
    EXPECT_EQ(t->dev.qdisc, &noop_qdisc);
    EXPECT_EQ(t->refs, 0) << "every discipline gave its device reference back";
  }
}

TEST_F(Frames, AQueueThatCannotGetItsDisciplineDropsEverythingAndSaysSo) {
  TestDev *t = make_sched_dev(2, 1);
  host::reset_printk();
  host::kmalloc_fail_nth(1);
  dev_activate(&t->dev);
  EXPECT_NE(strstr(host::printk_messages.text, "t2: activation failed"), nullptr);
  EXPECT_EQ(t->txq.qdisc, &noop_qdisc);
  EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_CN);
  EXPECT_TRUE(t->sent.empty());
  close_dev(t);
  shutdown_dev(t);
}

// A packet that went past an empty discipline does not let the next one
// past too once a tap exists or the discipline may no longer be bypassed.
TEST_F(Frames, TheBypassRechecksTapsAndTheDisciplineAfterTheyChange) {
  TestDev *t = make_sched_dev(2, 1);
  dev_activate(&t->dev);
  Qdisc *fq = t->txq.qdisc;
  ASSERT_EQ(fq->ops, &fq_codel_qdisc_ops);
  auto *priv = static_cast<fq_codel_sched *>(qdisc_priv(fq));
  ASSERT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_SUCCESS);
  EXPECT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(priv->new_flow_count, 0u) << "the empty discipline was bypassed";

  packet_type tap{.type = htons(ETH_P_ALL), .func = record_and_free};
  dev_add_pack(&tap);
  ASSERT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_SUCCESS);
  EXPECT_EQ(seen.size(), 1u) << "the tap sees the next packet";
  __dev_remove_pack(&tap);
  ASSERT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_SUCCESS);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(priv->new_flow_count, 0u);

  // A size table given to the remembered discipline (as a change of it
  // does) sizes the next packet that goes past it.
  static qdisc_size_table table{};  // no cells: the length and the overhead
  table.szopts.overhead = 100;
  fq->stab = &table;
  skbuff *sized = make_skb(&t->dev);
  const u64 bytes = fq->bstats.bytes, len = sized->len;
  ASSERT_EQ(dev_queue_xmit(sized), NET_XMIT_SUCCESS);
  EXPECT_EQ(fq->bstats.bytes - bytes, len + 100) << "the size table gave the packet's length";
  fq->stab = nullptr;
  EXPECT_EQ(priv->new_flow_count, 0u);

  // A bound filter forbids the bypass: the next packet is queued (and sent
  // by the run that follows).
  fq->ops->cl_ops->bind_tcf(fq, 0, 0);
  ASSERT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_SUCCESS);
  EXPECT_EQ(priv->new_flow_count, 1u);
  EXPECT_EQ(t->sent.size(), 5u);
  close_dev(t);
  shutdown_dev(t);
}

TEST_F(Frames, NoCarrierKeepsNoopUntilCarrierComesAndLosingItDropsWhatWasQueued) {
  TestDev *t = make_sched_dev(2, 1);
  set_bit(__LINK_STATE_NOCARRIER, &t->dev.state);
  dev_activate(&t->dev);
  Qdisc *fq = t->txq.qdisc_sleeping;
  ASSERT_EQ(fq->ops, &fq_codel_qdisc_ops) << "the configured discipline exists already";
  EXPECT_EQ(t->txq.qdisc, &noop_qdisc);
  EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_CN);

  netif_carrier_on(&t->dev);
  EXPECT_EQ(atomic_read(&t->dev.carrier_changes), 1);
  dev_activate(&t->dev);  // as link watch does for an up device with carrier
  EXPECT_EQ(t->txq.qdisc, fq);
  // The driver stops its queue: packets wait in fq_codel.
  netif_tx_stop_queue(&t->txq);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_SUCCESS);
  EXPECT_EQ(fq->q.qlen, 3u);
  EXPECT_TRUE(t->sent.empty());

  netif_carrier_off(&t->dev);
  netif_carrier_off(&t->dev);  // no change: not counted
  EXPECT_EQ(atomic_read(&t->dev.carrier_changes), 2);
  deactivate(t);  // as link watch does without carrier
  EXPECT_EQ(t->txq.qdisc, &noop_qdisc);
  EXPECT_EQ(fq->q.qlen, 0u) << "the reset dropped what was queued";
  EXPECT_TRUE(test_bit(QDISC_STATE_DEACTIVATED, &fq->state));
  EXPECT_TRUE(t->sent.empty());
  netif_tx_wake_queue(&t->txq);
  close_dev(t);
  shutdown_dev(t);
  EXPECT_EQ(t->refs, 0);
}

TEST_F(Frames, WatchdogReportsTheLowerStuckQueueOnceAndCallsTheDriverEachTime) {
  TestDev *t = make_sched_dev(2, 2, true);
  t->dev.netdev_ops = &watched_ops;
  t->dev.watchdog_timeo = 0;
  dev_activate(&t->dev);
  EXPECT_EQ(t->dev.watchdog_timeo, 500) << "a timeout of 0 becomes 5 seconds";
  ASSERT_TRUE(host::timer_pending(&t->dev.watchdog_timer));
  EXPECT_EQ(t->refs, 2 + 1) << "the two disciplines and the armed watchdog";

  // Nothing stuck: no report, the timer is armed again.
  host::reset_warnings();
  ASSERT_TRUE(host::run_timer(&t->dev.watchdog_timer));
  EXPECT_EQ(t->timeouts, 0);
  EXPECT_TRUE(host::timer_pending(&t->dev.watchdog_timer));

  // Both queues stopped long ago: queue 0 is the one counted and reported.
  for (unsigned int i = 0; i < 2; i++) {
    netif_tx_stop_queue(&t->queues[i]);
    t->queues[i].trans_start = jiffies - 1000;
  }
  host::reset_printk();
  ASSERT_TRUE(host::run_timer(&t->dev.watchdog_timer));
  EXPECT_EQ(t->timeouts, 1);
  EXPECT_EQ(t->queues[0].trans_timeout, 1u);
  EXPECT_EQ(t->queues[1].trans_timeout, 0u);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "net/sched/sch_generic");
  EXPECT_EQ(host::warnings.line, 320);
  EXPECT_NE(strstr(host::warnings.message, "NETDEV WATCHDOG: t2 (): transmit queue 0 timed out"), nullptr)
      << host::warnings.message;
  // The next expiry calls the driver again without a second message.
  ASSERT_TRUE(host::run_timer(&t->dev.watchdog_timer));
  EXPECT_EQ(t->timeouts, 2);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(t->queues[0].trans_timeout, 2u);

  // Closing takes the watchdog down with its reference.
  for (unsigned int i = 0; i < 2; i++)
    netif_tx_wake_queue(&t->queues[i]);
  close_dev(t);
  EXPECT_FALSE(host::timer_pending(&t->dev.watchdog_timer));
  EXPECT_EQ(t->refs, 2);
  shutdown_dev(t);
  EXPECT_EQ(host::warnings.count, 1) << "no pending timer at shut-down";
  EXPECT_EQ(t->refs, 0);
}

TEST_F(Frames, ADriverWithoutATimeoutOperationGetsNoWatchdog) {
  TestDev *t = make_sched_dev(2, 1);
  dev_activate(&t->dev);
  EXPECT_FALSE(host::timer_pending(&t->dev.watchdog_timer));
  close_dev(t);
  shutdown_dev(t);
}

int count_ip(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.push_back({skb, static_cast<int>(skb->len)});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// The device model and the device core, once per program.
void start_once() {
  static bool started;
  if (started)
    return;
  started = true;
  radix_tree_init();
  driver_init();
  skb_init();
  net_dev_core_init();
  ASSERT_EQ(net_dev_init(), 0);
}

TEST(Loopback, IsIndexOneRefusesWhileDownAndCountsFramesWithoutTheirHeader) {
  start_once();
  ASSERT_EQ(loopback_net_init(&init_net), 0);
  net_device *lo = init_net.loopback_dev;
  ASSERT_NE(lo, nullptr);
  EXPECT_STREQ(lo->name, "lo");
  EXPECT_EQ(lo->ifindex, 1);
  EXPECT_EQ(lo->ethtool_ops_->get_link(lo), 1u);

  skbuff *skb = make_skb(lo, 114);
  EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
  EXPECT_EQ(atomic_read(&lo->tx_dropped), 1);

  rtnl_lock();
  ASSERT_EQ(dev_open(lo), 0);
  rtnl_unlock();
  seen.clear();
  packet_type ip{.type = htons(ETH_P_IP), .func = count_ip};
  dev_add_pack(&ip);
  for (int i = 0; i < 1000; i++) {
    skbuff *f = make_skb(lo, 114);

    memset(f->data, 0, 12);
    f->data[12] = 0x08, f->data[13] = 0x00;
    ASSERT_EQ(dev_queue_xmit(f), NET_XMIT_SUCCESS);

  }
  for (int run = 0; run < 20 && !list_empty(&softnet.poll_list); run++)
    net_rx_action(nullptr);
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen[0].users, 100);  // the handler sees the 100 bytes behind the header
  rtnl_link_stats64 st{};
  dev_get_stats(lo, &st);
  EXPECT_EQ(st.rx_packets, 1000u);
  EXPECT_EQ(st.tx_packets, 1000u);
  EXPECT_EQ(st.rx_bytes, 100000u);
  EXPECT_EQ(st.tx_bytes, 100000u);
  __dev_remove_pack(&ip);
}

unsigned int pernet_id, failing_id;
int seen_init;
int init_sees_block(net *n) {
  auto *block = static_cast<u8 *>(net_generic_ptr(n, pernet_id));
  seen_init = block && block[0] == 0 && block[99] == 0;
  return 0;
}
int init_fails(net *) { return -EIO; }

TEST(Pernet, OperationsGetAZeroedBlockAboveTheReservedWordsAndAFailureGivesItBack) {
  start_once();
  pernet_operations ops = {.init = init_sees_block, .id = &pernet_id, .size = 100};
  ASSERT_EQ(register_pernet_subsys(&ops), 0);
  EXPECT_GE(pernet_id, MIN_PERNET_OPS_ID);
  EXPECT_EQ(seen_init, 1);
  EXPECT_NE(net_generic_ptr(&init_net, pernet_id), nullptr);

  pernet_operations bad = {.init = init_fails, .id = &failing_id, .size = 8};
  EXPECT_EQ(register_pernet_device(&bad), -EIO);
  EXPECT_EQ(failing_id, pernet_id + 1);
  EXPECT_EQ(net_generic_ptr(&init_net, failing_id), nullptr);
  // The failed identifier is free again.
  unsigned int again_id;
  pernet_operations again = {.id = &again_id, .size = 8};
  ASSERT_EQ(register_pernet_device(&again), 0);
  EXPECT_EQ(again_id, failing_id);
  unregister_pernet_device(&again);
  unregister_pernet_subsys(&ops);
  EXPECT_EQ(net_generic_ptr(&init_net, pernet_id), nullptr);
  host::rcu_grace_period();
}

TEST(Pernet, PeerIdentifiersNameTheOneNamespace) {
  start_once();
  EXPECT_EQ(peernet2id(&init_net, &init_net), -1);
  EXPECT_FALSE(peernet_has_id(&init_net, &init_net));
  int id = peernet2id_alloc(&init_net, &init_net);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(peernet2id_alloc(&init_net, &init_net), 0);
  EXPECT_TRUE(peernet_has_id(&init_net, &init_net));
  net *peer = get_net_ns_by_id(&init_net, 0);
  EXPECT_EQ(peer, &init_net);
  if (peer)
    put_net(peer);
  EXPECT_EQ(get_net_ns_by_id(&init_net, 1), nullptr);
  EXPECT_EQ(PTR_ERR(get_net_ns_by_fd(3)), -EINVAL);
  idr_remove(&init_net.netns_ids, 0);
}

// ---- fq_codel ----

u32 codel_now;
u32 test_clock() { return codel_now; }

// An options attribute holding (type, value) pairs.
struct Opts {
  alignas(4) u8 buf[128];
  nlattr *attr() { return reinterpret_cast<nlattr *>(buf); }
  Opts(std::initializer_list<std::pair<int, u32>> list) {
    int off = NLA_HDRLEN;
    for (auto [type, value] : list) {
      nlattr h{static_cast<u16>(NLA_HDRLEN + 4), static_cast<u16>(type)};
      memcpy(buf + off, &h, sizeof(h));
      memcpy(buf + off + NLA_HDRLEN, &value, 4);
      off += NLA_HDRLEN + 4;
    }
    nlattr h{static_cast<u16>(off), static_cast<u16>(TCA_OPTIONS)};
    memcpy(buf, &h, sizeof(h));
  }
};

// The options a dump writes, by type (absent ones stay missing).
std::map<int, u32> dumped(Qdisc *q) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  EXPECT_GT(q->ops->dump(q, skb), 0);
  std::map<int, u32> out;
  auto *nest = reinterpret_cast<nlattr *>(skb->data);
  int rem = nla_len(nest);
  for (auto *a = static_cast<nlattr *>(nla_data(nest)); nla_ok(a, rem); a = nla_next(a, &rem)) {
    u32 v;
    memcpy(&v, nla_data(a), 4);
    out[nla_type(a)] = v;
  }
  kfree_skb(skb);
  return out;
}

class FqCodel : public Frames {
 protected:
  void SetUp() override {
    Frames::SetUp();
    t = make_dev(2);
    codel_now = 1000;
    fq_codel_set_clock(test_clock);
    // The kernel builds the dissectors at start-up; packets without a hash
    // are dissected for theirs.
    init_default_flow_dissectors();
  }
  void TearDown() override {
    if (q)
      qdisc_destroy(q);
    host::rcu_grace_period();
    Frames::TearDown();
  }
  // A new instance with options, or NULL with the init error in err.
  Qdisc *create(nlattr *opt, int *err = nullptr) {
    Qdisc *sch = qdisc_alloc(&t->txq, &fq_codel_qdisc_ops);
    sch->handle = 0x10000;
    int e = sch->ops->init(sch, opt);
    if (err)
      *err = e;
    if (e) {
      qdisc_destroy(sch);
      return nullptr;
    }
    return sch;
  }
  fq_codel_sched *priv() { return static_cast<fq_codel_sched *>(qdisc_priv(q)); }
  // A packet for flow n (1-based) through the handle:n priority.
  skbuff *pkt(unsigned int flow, unsigned int len) {
    skbuff *skb = make_skb(&t->dev, len);
    skb->priority = 0x10000 | flow;
    qdisc_set_pkt_len(skb, len);
    return skb;
  }
  int enqueue(skbuff *skb) {
    skbuff *to_free = nullptr;
    int rc = q->enqueue(skb, q, &to_free);
    for (skbuff *n; to_free; to_free = n) {
      n = to_free->next;
      dropped.push_back(to_free);
      kfree_skb(to_free);
    }
    return rc;
  }
  TestDev *t = nullptr;
  Qdisc *q = nullptr;
  std::vector<skbuff *> dropped;
};

TEST_F(FqCodel, DefaultsAndSettingsReadBackInMicroseconds) {
  q = create(nullptr);
  ASSERT_NE(q, nullptr);
  auto d = dumped(q);
  EXPECT_EQ(d[FQ_CODEL_ATTR_TARGET], 4999u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_INTERVAL], 99999u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_LIMIT], 10240u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_FLOWS], 1024u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_QUANTUM], 1500u);
  EXPECT_EQ(d.count(FQ_CODEL_ATTR_CE_THRESHOLD), 0u);
  EXPECT_TRUE(q->flags & QDISC_CAN_BYPASS);

  Opts set{{FQ_CODEL_ATTR_TARGET, 5000}, {FQ_CODEL_ATTR_QUANTUM, 100}, {FQ_CODEL_ATTR_DROP_BATCH_SIZE, 0},
           {FQ_CODEL_ATTR_MEMORY_LIMIT, 0xffffffffu}, {FQ_CODEL_ATTR_CE_THRESHOLD, 1000}};
  ASSERT_EQ(q->ops->change(q, set.attr()), 0);
  EXPECT_EQ(priv()->target, 4882u);
  d = dumped(q);
  EXPECT_EQ(d[FQ_CODEL_ATTR_TARGET], 4999u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_QUANTUM], 256u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_DROP_BATCH_SIZE], 1u);
  EXPECT_EQ(d[FQ_CODEL_ATTR_MEMORY_LIMIT], 2147483648u);
  EXPECT_EQ(d.count(FQ_CODEL_ATTR_CE_THRESHOLD), 1u);

  Opts flows{{FQ_CODEL_ATTR_FLOWS, 16}};
  EXPECT_EQ(q->ops->change(q, flows.attr()), -EINVAL);  // the table exists
}

TEST_F(FqCodel, FlowCountsOutsideOneTo65536AreRefusedAtCreation) {
  for (u32 n : {0u, 65537u}) {
    Opts o{{FQ_CODEL_ATTR_FLOWS, n}};
    int err = 0;
    EXPECT_EQ(create(o.attr(), &err), nullptr) << n;
    EXPECT_EQ(err, -EINVAL) << n;
  }
  Opts ok{{FQ_CODEL_ATTR_FLOWS, 65536}};
  q = create(ok.attr());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(priv()->flows_cnt, 65536u);
}

TEST_F(FqCodel, HandleMinorChoosesTheFlowAndTheFattestFlowLosesItsHeadAtTheLimit) {
  Opts o{{FQ_CODEL_ATTR_LIMIT, 1}};
  q = create(o.attr());
  ASSERT_NE(q, nullptr);
  skbuff *big = pkt(5, 200);
  EXPECT_EQ(enqueue(big), XMIT_RESULT_OK);
  EXPECT_EQ(priv()->flows[4].head, big);
  // A smaller packet in another flow: flow 5 is fatter and loses its packet.
  skbuff *small = pkt(1, 100);
  EXPECT_EQ(enqueue(small), XMIT_RESULT_OK);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], big);
  EXPECT_EQ(priv()->flows[4].dropped, 1u);
  // A second packet in flow 1: its own flow is the fattest, the older goes.
  dropped.clear();
  EXPECT_EQ(enqueue(pkt(1, 100)), XMIT_RESULT_CONGESTED);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], small);
  EXPECT_EQ(q->q.qlen, 1u);
  EXPECT_EQ(q->qstats.drops, 2u);
  EXPECT_EQ(priv()->drop_overlimit, 2u);
}

TEST_F(FqCodel, AFlowsBytesLeaveWithItsPacketsAndTheLimitDropsFromAFlowStillQueued) {
  Opts o{{FQ_CODEL_ATTR_LIMIT, 2}};
  q = create(o.attr());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(enqueue(pkt(5, 300)), XMIT_RESULT_OK);
  EXPECT_EQ(priv()->backlogs[4], 300u);
  skbuff *out = q->dequeue(q);
  ASSERT_NE(out, nullptr);
  kfree_skb(out);
  EXPECT_EQ(priv()->backlogs[4], 0u);
  // Flow 5 is empty and holds no bytes: the third packet over the limit
  // takes flow 1's oldest packets up to half its bytes, flow 1 being the
  // only flow with packets.
  skbuff *first = pkt(1, 100), *second = pkt(1, 100);
  EXPECT_EQ(enqueue(first), XMIT_RESULT_OK);
  EXPECT_EQ(enqueue(second), XMIT_RESULT_OK);
  EXPECT_EQ(enqueue(pkt(1, 100)), XMIT_RESULT_CONGESTED);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), first), 1);
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), second), 1);
  EXPECT_EQ(priv()->backlogs[0], 100u);
  EXPECT_EQ(q->qstats.backlog, 100u);
  // A reset empties every flow's count.
  q->ops->reset(q);
  EXPECT_EQ(priv()->backlogs[0], 0u);
}

// An IPv4 packet with the given ECN bits and a valid header checksum.
skbuff *ipv4_packet(net_device *d, u8 ecn, unsigned int len) {
  skbuff *skb = make_skb(d, len);
  memset(skb->data, 0, 20);
  skb->data[0] = 0x45;
  skb->data[1] = ecn;
  skb->data[2] = static_cast<u8>(len >> 8), skb->data[3] = static_cast<u8>(len);
  skb->data[8] = 64, skb->data[9] = 17;
  const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(skb->data + 12, addrs, 8);
  u16 c = csum_fold(csum_partial(skb->data, 20, 0));
  skb->data[10] = static_cast<u8>(c >> 8), skb->data[11] = static_cast<u8>(c);
  skb_reset_network_header(skb);
  return skb;
}

TEST_F(FqCodel, StandingDelayOverOneIntervalDropsOrMarksCe) {
  for (u8 ecn : {0, 2}) {
    q = create(nullptr);
    ASSERT_NE(q, nullptr);
    codel_now = 1000;
    // Six packets: more than one MTU stays queued behind each one examined.
    for (int i = 0; i < 6; i++) {
      skbuff *skb = ipv4_packet(&t->dev, ecn, 1000);
      skb->priority = 0x10000 | 1;
      qdisc_set_pkt_len(skb, 1000);
      ASSERT_EQ(enqueue(skb), XMIT_RESULT_OK);
    }
    // Below the target nothing happens.
    codel_now += 4000;
    skbuff *a = q->dequeue(q);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(q->qstats.drops, 0u);
    t->sent.push_back(a);
    // Over the target: the interval starts.
    codel_now += 2000;
    skbuff *b = q->dequeue(q);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(q->qstats.drops, 0u);
    t->sent.push_back(b);
    // One interval later the flow drops (or marks) one packet.
    codel_now += priv()->interval + 1;
    skbuff *c = q->dequeue(q);
    ASSERT_NE(c, nullptr);
    t->sent.push_back(c);
    if (ecn == 0) {
      EXPECT_EQ(q->qstats.drops, 1u);
      EXPECT_EQ(q->q.qlen, 2u);
      EXPECT_EQ(c->data[1] & 3, 0);
    } else {
      EXPECT_EQ(q->qstats.drops, 0u);
      EXPECT_EQ(priv()->ecn_mark, 1u);
      EXPECT_EQ(c->data[1] & 3, 3);  // CE
      EXPECT_EQ(csum_fold(csum_partial(c->data, 20, 0)), 0) << "header checksum still valid";
      EXPECT_EQ(q->q.qlen, 3u);
    }
    EXPECT_TRUE(priv()->flows[0].cvars.dropping);
    EXPECT_EQ(priv()->flows[0].cvars.count, 1u);
    EXPECT_EQ(priv()->flows[0].dropped, 1u) << "the flow counts its drop or mark";
    qdisc_destroy(q);
    q = nullptr;
  }
}

// A single-queue instance (as activation makes it) runs in batches of one
// while the byte limit leaves no room: a run sends the quota and is
// scheduled again, and the transmit softirq's runs send the rest in order.
// A packet the driver refuses (within a run or as a run's first) ends the
// run and is sent first by the next.
TEST_F(FqCodel, SingleQueueRunSendsItsQuotaThenTheSoftirqSendsTheRest) {
  const int saved_weight = dev_tx_weight;
  struct Case {
    int weight, busy_at;
  };
  for (Case c : {Case{1, -1}, Case{64, -1}, Case{64, 3}, Case{1, 2}}) {
    SCOPED_TRACE(testing::Message() << "weight " << c.weight << " busy at " << c.busy_at);
    q = create(nullptr);
    ASSERT_NE(q, nullptr);
    q->flags |= QDISC_ONE_TXQUEUE;
    t->txq.qdisc = q;
    for (skbuff *skb : t->sent)
      kfree_skb(skb);
    t->sent.clear();
    t->calls = 0;
    t->busy_at = c.busy_at;
    dev_tx_weight = c.weight;
    std::vector<skbuff *> in;
    for (int i = 0; i < 100; i++) {
      in.push_back(pkt(1, 1000));
      ASSERT_EQ(enqueue(in.back()), XMIT_RESULT_OK);
    }
    ASSERT_TRUE(qdisc_run_begin(q));
    __qdisc_run(q);
    EXPECT_EQ(t->sent.size(), static_cast<size_t>(c.busy_at < 0 ? c.weight : std::min(c.weight, c.busy_at)));
    EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
    EXPECT_FALSE(qdisc_is_running(q));
    for (int runs = 0; q->q.qlen && runs < 200; runs++) {
      const size_t before = t->sent.size();
      net_tx_action(nullptr);
      if (c.busy_at < 0) {
        EXPECT_EQ(t->sent.size() - before, std::min<size_t>(c.weight, 100 - before));
      }
      EXPECT_FALSE(qdisc_is_running(q));
    }
    EXPECT_EQ(t->sent, in);
    EXPECT_EQ(q->qstats.requeues, c.busy_at < 0 ? 0u : 1u);
    EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state));
    EXPECT_EQ(softnet.output_queue, nullptr);
    t->txq.qdisc = nullptr;
    qdisc_destroy(q);
    q = nullptr;
    host::rcu_grace_period();
  }
  t->busy_at = -1;
  dev_tx_weight = saved_weight;
}

TEST_F(FqCodel, DeficitRoundRobinSplitsByQuantumAndServesNewFlowsFirst) {
  Opts o{{FQ_CODEL_ATTR_QUANTUM, 256}};
  q = create(o.attr());
  ASSERT_NE(q, nullptr);
  fq_codel_flow *f1 = &priv()->flows[0], *f2 = &priv()->flows[1];
  auto take = [&] {
    skbuff *skb = q->dequeue(q);
    if (skb)
      t->sent.push_back(skb);
    return skb;
  };
  // Two flows of 1000-byte packets take turns, four rounds of credit a packet.
  std::vector<skbuff *> in;
  for (int i = 0; i < 3; i++)
    for (unsigned int f : {1u, 2u}) {
      in.push_back(pkt(f, 1000));
      ASSERT_EQ(enqueue(in.back()), XMIT_RESULT_OK);
    }
  for (skbuff *want : in)
    EXPECT_EQ(take(), want);
  EXPECT_EQ(f1->deficit, 48 + 256 - 1000) << "its next round began before flow 2's last packet";
  EXPECT_EQ(f2->deficit, 48 - 1000);
  EXPECT_EQ(take(), nullptr);
  EXPECT_TRUE(list_empty(&priv()->new_flows));
  EXPECT_TRUE(list_empty(&priv()->old_flows));

  // A flow alone on the old list earns its credit over several rounds; a
  // flow that becomes active meanwhile goes first.
  skbuff *a = pkt(1, 1000), *b = pkt(1, 1000), *c = pkt(1, 1000);
  for (skbuff *skb : {a, b, c})
    ASSERT_EQ(enqueue(skb), XMIT_RESULT_OK);
  EXPECT_EQ(f1->deficit, 256) << "a flow becoming active starts with one quantum";
  EXPECT_EQ(take(), a);
  EXPECT_EQ(take(), b);
  EXPECT_EQ(f1->deficit, 24 - 1000);
  EXPECT_EQ(f1->flowchain.prev, &priv()->old_flows);
  skbuff *d = pkt(2, 500);
  ASSERT_EQ(enqueue(d), XMIT_RESULT_OK);
  EXPECT_EQ(take(), d);
  EXPECT_EQ(take(), c);
  EXPECT_EQ(f1->deficit, 48 - 1000);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(q->q.qlen, 0u);
}

TEST_F(FqCodel, LoweringTheLimitDrainsTheExcess) {
  q = create(nullptr);
  for (int i = 0; i < 10; i++)
    enqueue(pkt(1 + i % 3, 100));
  Opts o{{FQ_CODEL_ATTR_LIMIT, 4}};
  ASSERT_EQ(q->ops->change(q, o.attr()), 0);
  EXPECT_EQ(q->q.qlen, 4u);
  EXPECT_EQ(q->qstats.backlog, 400u);
}

// Without a filter or a handle priority, a packet without a hash gets one
// from its addresses and ports (stored in it); a cached hash is taken as
// it stands.
TEST_F(FqCodel, UnhashedPacketsAreHashedByTheirFlowAndCachedHashesKept) {
  q = create(nullptr);
  ASSERT_NE(q, nullptr);
  auto udp = [&](u16 sport) {
    skbuff *skb = ipv4_packet(&t->dev, 0, 200);
    skb->data[20] = static_cast<u8>(sport >> 8), skb->data[21] = static_cast<u8>(sport);
    qdisc_set_pkt_len(skb, 200);
    return skb;
  };
  auto slot = [&](const skbuff *skb) { return static_cast<u32>((static_cast<u64>(skb->hash) * 1024) >> 32); };
  std::vector<u32> slots;
  skbuff *first = nullptr;
  for (u16 port = 6000; port < 6016; port++) {
    skbuff *skb = udp(port);
    first = first ? first : skb;
    ASSERT_EQ(skb->hash, 0u);
    ASSERT_EQ(enqueue(skb), XMIT_RESULT_OK);
    EXPECT_TRUE(skb->sw_hash && skb->l4_hash && skb->hash != 0);
    EXPECT_EQ(priv()->flows[slot(skb)].tail, skb);
    slots.push_back(slot(skb));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_GE(std::unique(slots.begin(), slots.end()) - slots.begin(), 13) << "sixteen ports in a few slots";
  // The same flow again lands beside its first packet.
  skbuff *again = udp(6000);
  ASSERT_EQ(enqueue(again), XMIT_RESULT_OK);
  EXPECT_EQ(again->hash, first->hash);
  EXPECT_EQ(priv()->flows[slot(again)].tail, again);
  // A socket's hash decides, whatever the headers say.
  skbuff *hashed = udp(6000);
  hashed->hash = 0x80000000u;
  hashed->l4_hash = 1;
  ASSERT_EQ(enqueue(hashed), XMIT_RESULT_OK);
  EXPECT_EQ(priv()->flows[512].head, hashed);
}

// On a device with several transmit queues a packet without a hash is
// hashed by its flow, so flows spread over the queues; a packet's own hash
// and a recorded queue decide as they stand.
TEST_F(Frames, QueueSelectionHashesUnhashedPacketsByTheirFlow) {
  init_default_flow_dissectors();
  TestDev *t = make_sched_dev(2, 4);
  auto udp = [&](u16 sport) {
    skbuff *skb = ipv4_packet(&t->dev, 0, 200);
    skb->data[20] = static_cast<u8>(sport >> 8), skb->data[21] = static_cast<u8>(sport);
    return skb;
  };
  std::vector<skbuff *> skbs;
  std::set<netdev_queue *> used;
  netdev_queue *first = nullptr;
  for (u16 port = 6000; port < 6032; port++) {
    skbuff *skb = udp(port);
    skbs.push_back(skb);
    netdev_queue *txq = netdev_pick_tx(&t->dev, skb, nullptr);
    first = first ? first : txq;
    used.insert(txq);
    EXPECT_TRUE(skb->sw_hash && skb->hash != 0);
  }
  // Thirty-two flows on four queues: all in two or fewer would be a
  // chance of about one in a billion.
  EXPECT_GE(used.size(), 3u);
  // The same flow again takes the same queue.
  skbuff *again = udp(6000);
  skbs.push_back(again);
  EXPECT_EQ(netdev_pick_tx(&t->dev, again, nullptr), first);
  // A socket's hash decides whatever the headers say; a recorded queue
  // wins over both.
  skbuff *hashed = udp(6000);
  skbs.push_back(hashed);
  hashed->hash = 0xc0000000u;
  hashed->l4_hash = 1;
  EXPECT_EQ(netdev_pick_tx(&t->dev, hashed, nullptr), &t->queues[3]);
  skbuff *mapped = udp(6001);
  skbs.push_back(mapped);
  mapped->queue_mapping = 6;  // received on queue 5: 5 - 4
  EXPECT_EQ(netdev_pick_tx(&t->dev, mapped, nullptr), &t->queues[1]);
  for (skbuff *skb : skbs)
    kfree_skb(skb);
  shutdown_dev(t);
}

// ---- Packet-filter hooks ----

std::vector<int> ran_hooks;
unsigned int record_hook(void *priv, skbuff *, const nf_hook_state *) {
  ran_hooks.push_back(static_cast<int>(reinterpret_cast<intptr_t>(priv)));
  return NF_ACCEPT;
}
unsigned int verdict_hook(void *priv, skbuff *, const nf_hook_state *) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(priv));
}

int run_point(net *n, u8 pf, unsigned int point, skbuff *skb) {
  nf_hook_entries *e = pf == NFPROTO_IPV4 ? n->nf_hooks_ipv4[point] : n->nf_hooks_ipv6[point];
  if (!e)
    return 1;
  nf_hook_state st{.hook_point = point, .family = pf};
  return nf_hook_slow(skb, &st, e, 0);
}

class Hooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override { ran_hooks.clear(); }
  void TearDown() override { host::rcu_grace_period(); }
  static nf_hook_ops rec(int tag, int prio, u8 pf = NFPROTO_IPV4, unsigned int point = 0) {
    return {.hook_fn = record_hook, .priv = reinterpret_cast<void *>(static_cast<intptr_t>(tag)), .family = pf,
            .hook_point = point, .priority = prio};
  }
};

TEST_F(Hooks, EqualPrioritiesRunNewestFirstAndTheLastRemovalEmptiesThePoint) {
  nf_hook_ops a = rec(1, 10), b = rec(2, 0), c = rec(3, 10);
  for (auto *r : {&a, &b, &c})
    ASSERT_EQ(nf_register_net_hook(&init_net, r), 0);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  EXPECT_EQ(run_point(&init_net, NFPROTO_IPV4, 0, skb), 1);
  EXPECT_EQ(ran_hooks, (std::vector<int>{2, 3, 1}));
  for (auto *r : {&a, &b, &c})
    nf_unregister_net_hook(&init_net, r);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  // A second unregistration changes nothing.
  nf_unregister_net_hook(&init_net, &a);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  kfree_skb(skb);
}

TEST_F(Hooks, AThousandAndTwentyFifthHookIsTooBigUntilOneLeaves) {
  std::vector<nf_hook_ops> regs(1025);
  for (int i = 0; i < 1025; i++)
    regs[i] = rec(i, i, NFPROTO_IPV6, 3);
  for (int i = 0; i < 1024; i++)
    ASSERT_EQ(nf_register_net_hook(&init_net, &regs[i]), 0) << i;
  host::rcu_grace_period();
  EXPECT_EQ(nf_register_net_hook(&init_net, &regs[1024]), -E2BIG);
  nf_unregister_net_hook(&init_net, &regs[0]);
  EXPECT_EQ(nf_register_net_hook(&init_net, &regs[1024]), 0);
  for (int i = 1; i < 1025; i++)
    nf_unregister_net_hook(&init_net, &regs[i]);
  EXPECT_EQ(init_net.nf_hooks_ipv6[3], nullptr);
}

TEST_F(Hooks, VerdictsGiveTheWalkItsResult) {
  struct Case {
    unsigned int verdict;
    int result;
  } cases[] = {
      {NF_DROP, -EPERM},
      {NF_DROP_ERR(-113), -113},
      {NF_STOP, 0},
      {NF_STOLEN, 0},
      {NF_QUEUE | NF_VERDICT_FLAG_QUEUE_BYPASS, 1},
  };
  for (const Case &c : cases) {
    nf_hook_ops v = {.hook_fn = verdict_hook, .priv = reinterpret_cast<void *>(static_cast<uintptr_t>(c.verdict)),
                     .family = NFPROTO_IPV4, .hook_point = 2, .priority = 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &v), 0);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    int r = run_point(&init_net, NFPROTO_IPV4, 2, skb);
    EXPECT_EQ(r, c.result) << std::hex << c.verdict;
    if (r > 0 || (c.verdict & NF_VERDICT_MASK) == NF_STOP || (c.verdict & NF_VERDICT_MASK) == NF_STOLEN)
      kfree_skb(skb);  // not freed by the walk
    nf_unregister_net_hook(&init_net, &v);
  }
}

TEST_F(Hooks, RegistrationRulesAndRollback) {
  // Exclusive at one point only once; another point takes it.
  nf_hook_ops x1 = rec(1, 0, NFPROTO_IPV4, 1), x2 = rec(2, 0, NFPROTO_IPV4, 1), x3 = rec(3, 0, NFPROTO_IPV4, 4);
  x1.exclusive = x2.exclusive = x3.exclusive = true;
  EXPECT_EQ(nf_register_net_hook(&init_net, &x1), 0);
  EXPECT_EQ(nf_register_net_hook(&init_net, &x2), -EEXIST);
  EXPECT_EQ(nf_register_net_hook(&init_net, &x3), 0);
  nf_unregister_net_hook(&init_net, &x1);
  nf_unregister_net_hook(&init_net, &x3);
  // Invalid points and families.
  nf_hook_ops bad_point = rec(1, 0, NFPROTO_IPV4, 5), bad_family = rec(1, 0, 7, 0);
  nf_hook_ops netdev = rec(1, 0, NFPROTO_NETDEV, 1);
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad_point), -EINVAL);
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad_family), -EINVAL);
  EXPECT_EQ(nf_register_net_hook(&init_net, &netdev), -EINVAL);
  // A list whose third record fails leaves nothing behind.
  nf_hook_ops list[3] = {rec(1, 0, NFPROTO_IPV4, 0), rec(2, 0, NFPROTO_IPV6, 0), rec(3, 0, NFPROTO_IPV4, 9)};
  EXPECT_EQ(nf_register_net_hooks(&init_net, list, 3), -EINVAL);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  EXPECT_EQ(init_net.nf_hooks_ipv6[0], nullptr);
  // inet registers both families; an IPv6 refusal takes the IPv4 one back.
  nf_hook_ops v6 = rec(9, 0, NFPROTO_IPV6, 0);
  v6.exclusive = true;
  ASSERT_EQ(nf_register_net_hook(&init_net, &v6), 0);
  nf_hook_ops inet = rec(4, 0, NFPROTO_INET, 0);
  inet.exclusive = true;
  EXPECT_EQ(nf_register_net_hook(&init_net, &inet), -EEXIST);
  EXPECT_EQ(init_net.nf_hooks_ipv4[0], nullptr);
  nf_unregister_net_hook(&init_net, &v6);
}

}  // namespace
}  // namespace zavik

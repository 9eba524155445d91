// What the frames tests share: devices that are plain records with a
// recording driver, packets (an IPv4 one among them), a recording handler,
// the fixture that resets the cores, a FIFO discipline, a NAPI context that
// reports its polls, the set-up and tear-down of a registered-looking device,
// and the one start of the device model and the device core.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <host/services.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <zavik/device.h>
#include <zavik/netdevice.h>
#include <zavik/radix-tree.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>

#include "../../../net/core/dev.h"

namespace zavik::frametest {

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

inline std::vector<TestDev *> devs;
// Every packet the test drivers sent, across devices, in order.
inline std::vector<skbuff *> sent_order;

inline TestDev *dev_of(net_device *d) {
  for (TestDev *t : devs)
    if (&t->dev == d)
      return t;
  return nullptr;
}

inline int test_xmit(skbuff *skb, net_device *d) {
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
inline const net_device_ops test_ops = {.ndo_start_xmit = test_xmit};

inline TestDev *make_dev(int ifindex) {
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

inline skbuff *make_skb(net_device *d, unsigned int len = 60, __be16 proto = htons(ETH_P_IP)) {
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
inline std::vector<Seen> seen;
inline int record_and_free(skbuff *skb, net_device *, packet_type *, net_device *) {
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

// A FIFO for the run tests.
inline int fifo_enqueue(skbuff *skb, Qdisc *q, skbuff **) {
  __skb_queue_tail(&q->q, skb);
  q->qstats.backlog += qdisc_pkt_len(skb);
  return XMIT_RESULT_OK;
}
inline skbuff *fifo_dequeue(Qdisc *q) {
  skbuff *skb = __skb_dequeue(&q->q);
  if (skb)
    q->qstats.backlog -= qdisc_pkt_len(skb);
  return skb;
}
inline void fifo_reset(Qdisc *q) { skb_queue_purge(&q->q); }
inline Qdisc_ops fifo_ops = {.id = "testfifo", .enqueue = fifo_enqueue, .dequeue = fifo_dequeue, .reset = fifo_reset};

struct PollCtx {
  napi_struct napi{};
  int work = 64;  // what each poll reports
  int polls = 0;
  std::vector<int> budgets;
  bool complete = false;  // complete the context when under its weight
};
inline std::vector<PollCtx *> polled;
inline int test_poll(napi_struct *n, int budget) {
  PollCtx *c = reinterpret_cast<PollCtx *>(reinterpret_cast<char *>(n) - offsetof(PollCtx, napi));
  c->polls++;
  c->budgets.push_back(budget);
  polled.push_back(c);
  int work = c->work < budget ? c->work : budget;
  if (work < budget && c->complete)
    napi_complete_done(n, work);
  return work;
}

// A registered-looking device with n transmit queues and the discipline
// pointers a registration sets up.
inline TestDev *make_sched_dev(int ifindex, unsigned int n, bool no_queue = false) {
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
inline void deactivate(TestDev *t) {
  host::schedule_hook = [] { net_tx_action(nullptr); };
  dev_deactivate(&t->dev);
  host::schedule_hook = nullptr;
}

inline void close_dev(TestDev *t) {
  clear_bit(__LINK_STATE_START, &t->dev.state);
  deactivate(t);
  t->dev.flags &= ~IFF_UP;
}

inline void shutdown_dev(TestDev *t) {
  dev_shutdown(&t->dev);
  host::rcu_grace_period();
}

// The device model and the device core, once per program.
inline void start_once() {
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

// An IPv4 packet with the given ECN bits and a valid header checksum.
inline skbuff *ipv4_packet(net_device *d, u8 ecn, unsigned int len) {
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

}  // namespace zavik::frametest

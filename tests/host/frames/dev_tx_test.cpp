// The transmit core on test devices: nested queue-less transmission, driver
// refusals, the transmit softirq, the byte limit's stops, the bypass of an
// empty discipline and the choice of a transmit queue.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <net/dev_core.h>
#include <net/flow_dissector.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/dynamic_queue_limits.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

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

}  // namespace
}  // namespace zavik

// The generic discipline layer on test devices: the noop discipline, the
// busy requeue, the run's quota, the default disciplines of activation,
// carrier changes and the transmit watchdog.
#include <gtest/gtest.h>
#include <string.h>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/timer.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

// Covers the built-in discipline a queue falls back to: a packet given to it is dropped, the
// sender sees a congestion result instead of an error, and the driver gets nothing.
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
  // The low six address bits must be zero, so the discipline starts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) & 63, 0u);
  t->txq.qdisc = q;
  // Makes the first transmit attempt come back busy, which sends the packet through the requeue
  // path.
  t->busy_at = 0;
  skbuff *first = make_skb(&t->dev);
  EXPECT_EQ(dev_queue_xmit(first), NET_XMIT_SUCCESS);
  EXPECT_EQ(q->qstats.requeues, 1u);
  // The refused packet is held in q->requeued, outside the fifo's own list, yet still counts in
  // qlen. Without that the discipline would look empty while a packet waits.
  EXPECT_EQ(q->q.qlen, 1u);
  EXPECT_EQ(q->requeued, first);
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  // Runs the transmit softirq by hand. It picks up the discipline that the busy result marked as
  // scheduled, and the held packet goes out without a second requeue being counted.
  net_tx_action(nullptr);
  ASSERT_EQ(t->sent.size(), 1u);
  EXPECT_EQ(t->sent[0], first);
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(q->qstats.requeues, 1u);
  // Detach before destroying, so that the queue keeps no pointer to a discipline about to go away.
  t->txq.qdisc = nullptr;
  qdisc_destroy(q);
  host::rcu_grace_period();
}

TEST_F(Frames, RunStopsAfterTheBatchThatReachesTheQuota) {
  TestDev *t = make_dev(2);
  Qdisc *q = qdisc_create_dflt(&t->txq, &fifo_ops, TC_HANDLE_ROOT);
  t->txq.qdisc = q;
  for (int i = 0; i < 100; i++) {
    skbuff *skb = make_skb(&t->dev);
    // Calling enqueue directly bypasses dev_queue_xmit, so the packet length is set here by hand.
    qdisc_set_pkt_len(skb, skb->len);
    skbuff *to_free = nullptr;
    q->enqueue(skb, q, &to_free);
  }
  // A run needs the running mark taken first; __qdisc_run gives it back itself, as the check below
  // shows.
  ASSERT_TRUE(qdisc_run_begin(q));
  __qdisc_run(q);
  // Batches of nine: the eighth takes the count to 72.
  EXPECT_EQ(t->sent.size(), 72u);
  // Seven batches make 63 packets and do not end the run; the eighth does. With 28 packets left
  // the discipline schedules itself again, and the softirq below sends them.
  EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
  EXPECT_FALSE(qdisc_is_running(q));
  net_tx_action(nullptr);
  EXPECT_EQ(t->sent.size(), 100u);
  t->txq.qdisc = nullptr;
  qdisc_destroy(q);
  host::rcu_grace_period();
}

// ---- Activation, the watchdog and carrier ----

void count_timeout(net_device *d) { dev_of(d)->timeouts++; }
const net_device_ops watched_ops = {.ndo_start_xmit = test_xmit, .ndo_tx_timeout = count_timeout};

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
    // Clears messages of the previous case, which used the same device name and would satisfy the
    // search below.
    host::reset_printk();
    // An mq root appears just for several queues without the no-queue mark: the row with 2 queues
    // gets one, the marked row with 3 does not.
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
      // Under mq the parent is the queue's class, numbered from 1: queues 0 and 1 have parents 1
      // and 2. Elsewhere each discipline hangs off the root.
      EXPECT_EQ(q->parent, mq ? i + 1 : TC_HANDLE_ROOT);
      EXPECT_EQ(q->enqueue == nullptr, c.ops == &noqueue_qdisc_ops);
      // A lone queue or a child of mq serves exactly one queue and carries both flags. The three
      // noqueue disciplines of the marked device carry neither.
      u32 one = c.queues < 2 || mq ? QDISC_ONE_TXQUEUE | QDISC_NO_PARENT : 0;
      EXPECT_EQ(q->flags & (QDISC_ONE_TXQUEUE | QDISC_NO_PARENT), one);
    }
    Qdisc *root = mq ? t->dev.qdisc : netdev_get_tx_queue(&t->dev, 0)->qdisc_sleeping;
    if (mq) {
      EXPECT_STREQ(root->ops->id, "mq");
    }
    EXPECT_EQ(t->dev.qdisc, root);
    if (root != &noop_qdisc && !mq) {
      // One reference belongs to queue 0 and one to dev.qdisc.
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
  // Armed after the device is built, so that the first allocation of the activation is the one to
  // fail.
  host::kmalloc_fail_nth(1);
  dev_activate(&t->dev);
  EXPECT_NE(strstr(host::printk_messages.text, "t2: activation failed"), nullptr);
  EXPECT_EQ(t->txq.qdisc, &noop_qdisc);
  EXPECT_EQ(dev_queue_xmit(make_skb(&t->dev)), NET_XMIT_CN);
  EXPECT_TRUE(t->sent.empty());
  close_dev(t);
  shutdown_dev(t);
}

TEST_F(Frames, NoCarrierKeepsNoopUntilCarrierComesAndLosingItDropsWhatWasQueued) {
  TestDev *t = make_sched_dev(2, 1);
  // Setting the bit directly leaves carrier_changes at 0, so the later count of 1 comes from
  // netif_carrier_on alone.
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
  // Three, not four: the packet sent without carrier went to noop_qdisc and was lost there.
  EXPECT_EQ(fq->q.qlen, 3u);
  EXPECT_TRUE(t->sent.empty());

  netif_carrier_off(&t->dev);
  netif_carrier_off(&t->dev);  // no change: not counted
  // One for gaining the carrier and one for the first loss.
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
  // The no-queue mark gives two separate disciplines and no mq root, hence two device references
  // below.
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
    // A queue counts as stuck when it is stopped and its last transmit is older than the timeout:
    // 1000 jiffies against 500.
    t->queues[i].trans_start = jiffies - 1000;
  }
  host::reset_printk();
  ASSERT_TRUE(host::run_timer(&t->dev.watchdog_timer));
  EXPECT_EQ(t->timeouts, 1);
  EXPECT_EQ(t->queues[0].trans_timeout, 1u);
  // The scan ends at the first stuck queue, so queue 1 stays uncounted although it is just as
  // late.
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
  // The per-queue count rises with every expiry, even when the warning is suppressed.
  EXPECT_EQ(t->queues[0].trans_timeout, 2u);

  // Closing takes the watchdog down with its reference.
  for (unsigned int i = 0; i < 2; i++)
    netif_tx_wake_queue(&t->queues[i]);
  close_dev(t);
  EXPECT_FALSE(host::timer_pending(&t->dev.watchdog_timer));
  // Closing ends the watchdog but keeps the disciplines, whose two references last until
  // shut-down.
  EXPECT_EQ(t->refs, 2);
  shutdown_dev(t);
  EXPECT_EQ(host::warnings.count, 1) << "no pending timer at shut-down";
  EXPECT_EQ(t->refs, 0);
}

TEST_F(Frames, ADriverWithoutATimeoutOperationGetsNoWatchdog) {
  TestDev *t = make_sched_dev(2, 1);
  dev_activate(&t->dev);
  // Without ndo_tx_timeout there is nothing to call on a stuck queue, so activation leaves the
  // timer unarmed.
  EXPECT_FALSE(host::timer_pending(&t->dev.watchdog_timer));
  close_dev(t);
  shutdown_dev(t);
}

}  // namespace
}  // namespace zavik

// Queueing disciplines on the board: /proc/net/psched, pfifo's counters as
// frames go out through a test device (with a full queue dropping), and the
// instruction figures of pfifo and of one packet through pfifo and fq_codel.
#include <net/dev_core.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/bottom_half.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

unsigned int tc_sent;
int tc_xmit(skbuff *skb, net_device *) {
  tc_sent++;
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops tc_ops = {.ndo_start_xmit = tc_xmit};
void tc_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &tc_ops;
}

skbuff *frame(net_device *dev, unsigned int len) {
  skbuff *skb = alloc_skb(len + 32, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 16);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, len);
  p[12] = 0x88, p[13] = 0xb5;  // a local experimental EtherType
  skb->dev = dev;
  return skb;
}

struct TestDev {
  net_device *dev;
  netdev_queue *txq;
  Qdisc *q;
};

bool make_dev(TestDev *t, const Qdisc_ops *ops) {
  t->dev = alloc_netdev_mqs(0, "sttc0", NET_NAME_USER, tc_setup, 1, 1);
  if (!t->dev)
    return false;
  t->txq = netdev_get_tx_queue(t->dev, 0);
  t->q = qdisc_create_dflt(t->txq, ops, TC_HANDLE_ROOT);
  if (!t->q) {
    free_netdev(t->dev);
    return false;
  }
  t->txq->qdisc = t->q;
  return true;
}

void drop_dev(TestDev *t) {
  t->txq->qdisc = nullptr;
  rtnl_lock();
  qdisc_destroy(t->q);
  rtnl_unlock();
  rcu_barrier();
  free_netdev(t->dev);
}

}  // namespace

ZAVIK_SELFTEST(tc_psched, selftest_stage::late) {
  char buf[64];
  SELFTEST_CHECK(read_pseudo("proc", "1/net/psched", buf, sizeof(buf)) > 0);
  SELFTEST_CHECK(!strcmp(buf, "000003e8 00000040 000f4240 3b9aca00\n"));
  return 0;
}

// Frames sent while the driver takes them pass pfifo's bypass and are
// counted; with the queue stopped they wait up to the limit, then drop.
ZAVIK_SELFTEST(tc_pfifo_counters, selftest_stage::late) {
  TestDev t;
  SELFTEST_CHECK(make_dev(&t, &pfifo_qdisc_ops));
  SELFTEST_CHECK_EQ(t.q->limit, 1000u);
  tc_sent = 0;
  for (int i = 0; i < 20; i++)
    SELFTEST_CHECK_EQ(dev_queue_xmit(frame(t.dev, 100)), NET_XMIT_SUCCESS);
  SELFTEST_CHECK_EQ(tc_sent, 20u);
  SELFTEST_CHECK_EQ(t.q->bstats.packets, 20u);
  SELFTEST_CHECK_EQ(t.q->bstats.bytes, 2000u);
  SELFTEST_CHECK_EQ(fifo_set_limit(t.q, 3), 0);
  netif_tx_stop_queue(t.txq);
  for (int i = 0; i < 5; i++)
    dev_queue_xmit(frame(t.dev, 60));
  SELFTEST_CHECK_EQ(t.q->q.qlen, 3u);
  SELFTEST_CHECK_EQ(t.q->qstats.backlog, 180u);
  SELFTEST_CHECK_EQ(t.q->qstats.drops, 2u);
  clear_bit(__QUEUE_STATE_DRV_XOFF, &t.txq->state);
  for (int runs = 0; t.q->q.qlen && runs < 8; runs++) {
    local_bh_disable();
    if (qdisc_run_begin(t.q))
      __qdisc_run(t.q);
    clear_bit(QDISC_STATE_SCHED, &t.q->state);
    local_bh_enable();
  }
  SELFTEST_CHECK_EQ(t.q->q.qlen, 0u);
  SELFTEST_CHECK_EQ(tc_sent, 23u);
  SELFTEST_CHECK_EQ(t.q->bstats.packets, 23u);
  drop_dev(&t);
  return 0;
}

// pfifo's own enqueue and dequeue (a limit test, a list step and the
// counters each way), then one packet through dev_queue_xmit to the driver
// on pfifo and on fq_codel (both take the empty-queue bypass), and one
// classification.
ZAVIK_SELFTEST(tc_bench, selftest_stage::late) {
  constexpr int ROUNDS = 64;
  TestDev t;
  SELFTEST_CHECK(make_dev(&t, &pfifo_qdisc_ops));
  skbuff *skbs[ROUNDS];
  for (skbuff *&s : skbs) {
    s = frame(t.dev, 114);
    SELFTEST_CHECK(s);
    qdisc_set_pkt_len(s, s->len);
  }
  u32 cost = 0;
  skbuff *to_free = nullptr;
  for (skbuff *s : skbs) {
    local_bh_disable();
    retired_start();
    u32 t0 = retired();
    t.q->enqueue(s, t.q, &to_free);
    skbuff *out = t.q->dequeue(t.q);
    cost += retired() - t0;
    local_bh_enable();
    SELFTEST_CHECK(out == s);
    consume_skb(out);
  }
  SELFTEST_CHECK(!to_free);
  u32 per = cost / ROUNDS;
  pr_info("tc bench: pfifo enqueue plus dequeue %u instructions per packet (budget 150)\n", per);
  SELFTEST_CHECK(per <= 150);
  drop_dev(&t);

  const Qdisc_ops *kinds[] = {&pfifo_qdisc_ops, &fq_codel_qdisc_ops};
  for (const Qdisc_ops *ops : kinds) {
    SELFTEST_CHECK(make_dev(&t, ops));
    u32 sum = 0;
    for (int i = 0; i < ROUNDS; i++) {
      skbuff *s = frame(t.dev, 114);
      SELFTEST_CHECK(s);
      retired_start();
      u32 t0 = retired();
      dev_queue_xmit(s);
      sum += retired() - t0;
    }
    pr_info("tc bench: one packet through %s to the driver %u instructions (report)\n", ops->id, sum / ROUNDS);
    drop_dev(&t);
  }

  // tcf_classify over one instance of all protocols whose classifier
  // answers at once.
  tcf_proto tp = {};
  tp.classify = [](skbuff *, const tcf_proto *, tcf_result *res) {
    res->classid = 0x10001;
    return TC_VERDICT_OK;
  };
  tp.protocol = cpu_to_be16(0x0003);
  skbuff *s = frame(nullptr, 60);
  SELFTEST_CHECK(s);
  u32 best = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    tcf_result res = {};
    retired_start();
    u32 t0 = retired();
    int verdict = tcf_classify(s, &tp, &res, false);
    u32 spent = retired() - t0;
    SELFTEST_CHECK(verdict == TC_VERDICT_OK && res.classid == 0x10001);
    best = spent < best ? spent : best;
  }
  kfree_skb(s);
  pr_info("tc bench: tcf_classify of one scripted filter %u instructions (report)\n", best);
  return 0;
}

}  // namespace zavik

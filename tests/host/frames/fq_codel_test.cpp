// The fair-queueing controlled-delay discipline: its settings, flow counts,
// the limit's drops, standing delay, runs in batches, the deficit round
// robin, and the flow hash of unhashed packets.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include <net/flow_dissector.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/netlink.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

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

}  // namespace
}  // namespace zavik

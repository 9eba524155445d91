// The simple disciplines on plain device records: FIFO limits and drops,
// the child-limit helper, mq's children and sums, blackhole; the type
// registry; size tables and the rate configuration.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <host/module.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <zavik/err.h>
#include <zavik/netdevice.h>
#include <zavik/netlink.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>

using namespace zavik;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Dev {
  net_device dev{};
  std::vector<netdev_queue> txq;
  int refs = 0;
  explicit Dev(unsigned int queues = 1, unsigned int real = 1, unsigned int qlen = 1000) : txq(queues) {
    dev.mtu = 1500;
    dev.hard_header_len = 14;
    dev.tx_queue_len = qlen;
    dev.pcpu_refcnt = &refs;
    dev.num_tx_queues = queues;
    dev.real_num_tx_queues = real;
    for (netdev_queue &q : txq) {
      q.dev = &dev;
      q.qdisc = q.qdisc_sleeping = &noop_qdisc;
    }
    dev._tx = txq.data();
    dev.qdisc = &noop_qdisc;
  }
};

skbuff *pkt(unsigned int len, u8 tag = 0) {
  skbuff *skb = alloc_skb(len + 32, GFP_KERNEL);
  ::memset(skb_put(skb, len), static_cast<int>(tag), len);
  qdisc_set_pkt_len(skb, len);
  return skb;
}

// A u32 option attribute as user space sends it.
struct U32Opt {
  nlattr hdr{.nla_len = NLA_HDRLEN + 4, .nla_type = TCA_OPTIONS};
  u32 value;
};

class Qdiscs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void TearDown() override {
    kfree_skb_list(to_free);
    host::rcu_grace_period();
  }
  skbuff *to_free = nullptr;
};

TEST_F(Qdiscs, FifoLimitsWithoutOptionsFollowTheDevice) {
  struct Case {
    Qdisc_ops *ops;
    unsigned int tx_queue_len;
    u32 limit;
    bool bypass;
  } cases[] = {
      {&pfifo_qdisc_ops, 1000, 1000, true},
      {&pfifo_qdisc_ops, 0, 0, false},
      {&bfifo_qdisc_ops, 1000, 1514000, true},
      {&bfifo_qdisc_ops, 0, 0, false},
      {&pfifo_head_drop_qdisc_ops, 1000, 1000, true},
  };
  for (const Case &c : cases) {
    Dev d(1, 1, c.tx_queue_len);
    Qdisc *q = qdisc_create_dflt(&d.txq[0], c.ops, TC_HANDLE_ROOT);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->limit, c.limit) << c.ops->id << " " << c.tx_queue_len;
    EXPECT_EQ(!!(q->flags & QDISC_CAN_BYPASS), c.bypass) << c.ops->id << " " << c.tx_queue_len;
    if (!c.limit) {
      EXPECT_EQ(q->enqueue(pkt(60), q, &to_free), XMIT_RESULT_DROP);
      EXPECT_EQ(q->qstats.drops, 1u);
      EXPECT_EQ(q->q.qlen, 0u);
    }
    qdisc_destroy(q);
  }
}

TEST_F(Qdiscs, FifoOptionsSetTheLimitAndShortOnesAreRefused) {
  Dev d;
  Qdisc *q = qdisc_create_dflt(&d.txq[0], &bfifo_qdisc_ops, TC_HANDLE_ROOT);
  U32Opt opt{.value = 200};
  ASSERT_EQ(q->ops->change(q, &opt.hdr), 0);
  EXPECT_EQ(q->limit, 200u);
  EXPECT_FALSE(q->flags & QDISC_CAN_BYPASS);  // below one full frame
  // bytes: 120 + 80 fits exactly, one more byte does not
  EXPECT_EQ(q->enqueue(pkt(120), q, &to_free), XMIT_RESULT_OK);
  EXPECT_EQ(q->enqueue(pkt(80), q, &to_free), XMIT_RESULT_OK);
  EXPECT_EQ(q->enqueue(pkt(1), q, &to_free), XMIT_RESULT_DROP);
  EXPECT_EQ(q->qstats.backlog, 200u);
  nlattr short_opt{.nla_len = NLA_HDRLEN + 2, .nla_type = TCA_OPTIONS};
  EXPECT_EQ(q->ops->change(q, &short_opt), -EINVAL);
  EXPECT_EQ(q->limit, 200u);
  skbuff *a = q->dequeue(q);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->len, 120u);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(q->bstats.bytes, 120u);
  EXPECT_EQ(q->bstats.packets, 1u);
  EXPECT_EQ(q->qstats.backlog, 80u);
  kfree_skb(a);
  rtnl_lock();
  qdisc_reset_queue(q);
  rtnl_unlock();
  EXPECT_EQ(q->q.qlen, 0u);
  EXPECT_EQ(q->qstats.backlog, 0u);
  EXPECT_EQ(q->dequeue(q), nullptr);
  qdisc_destroy(q);
}

TEST_F(Qdiscs, HeadDropKeepsTheNewestPackets) {
  Dev d;
  Qdisc *q = qdisc_create_dflt(&d.txq[0], &pfifo_head_drop_qdisc_ops, TC_HANDLE_ROOT);
  ASSERT_EQ(fifo_set_limit(q, 2), 0);
  EXPECT_EQ(q->enqueue(pkt(10, 'A'), q, &to_free), XMIT_RESULT_OK);
  EXPECT_EQ(q->enqueue(pkt(20, 'B'), q, &to_free), XMIT_RESULT_OK);
  EXPECT_EQ(q->enqueue(pkt(30, 'C'), q, &to_free), XMIT_RESULT_CONGESTED);
  EXPECT_EQ(q->qstats.drops, 1u);
  EXPECT_EQ(q->qstats.backlog, 50u);
  ASSERT_NE(to_free, nullptr);
  EXPECT_EQ(to_free->data[0], 'A');
  for (char want : {'B', 'C'}) {
    skbuff *s = q->dequeue(q);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->data[0], want);
    kfree_skb(s);
  }
  // With no room at all there is no head to give up: the newcomer goes.
  ASSERT_EQ(fifo_set_limit(q, 0), 0);
  EXPECT_EQ(q->enqueue(pkt(10, 'D'), q, &to_free), XMIT_RESULT_DROP);
  EXPECT_EQ(q->q.qlen, 0u);
  qdisc_destroy(q);
}

TEST_F(Qdiscs, ChildLimitsChangeOnlyFifos) {
  Dev d;
  Qdisc *parent = qdisc_create_dflt(&d.txq[0], &pfifo_qdisc_ops, TC_HANDLE_ROOT);
  parent->handle = 0x00050000;
  Qdisc *child = fifo_create_dflt(parent, &pfifo_qdisc_ops, 7);
  ASSERT_FALSE(IS_ERR(child));
  EXPECT_EQ(child->limit, 7u);
  EXPECT_EQ(child->parent, 0x00050001u);
  Qdisc *fq = qdisc_create_dflt(&d.txq[0], &fq_codel_qdisc_ops, TC_HANDLE_ROOT);
  u32 before = fq->limit;
  EXPECT_EQ(fifo_set_limit(fq, 3), 0);
  EXPECT_EQ(fq->limit, before);
  for (Qdisc *q : {child, fq, parent})
    qdisc_destroy(q);
}

TEST_F(Qdiscs, MqGivesEachQueueAChildAndSumsThem) {
  Dev d(4, 2);
  default_qdisc_ops = &pfifo_qdisc_ops;
  Qdisc *mq = qdisc_create_dflt(&d.txq[0], &mq_qdisc_ops, TC_HANDLE_ROOT);
  ASSERT_NE(mq, nullptr);
  mq->handle = 0x80010000;
  EXPECT_TRUE(mq->flags & QDISC_MQ_ROOT);
  d.dev.qdisc = mq;
  rtnl_lock();
  mq->ops->attach(mq);
  rtnl_unlock();
  const char *kinds[] = {"pfifo", "pfifo", "fq_codel", "fq_codel"};
  for (unsigned int n = 0; n < 4; n++) {
    Qdisc *c = d.txq[n].qdisc_sleeping;
    EXPECT_STREQ(c->ops->id, kinds[n]) << n;
    EXPECT_EQ(c->flags & (QDISC_ONE_TXQUEUE | QDISC_NO_PARENT), QDISC_ONE_TXQUEUE | QDISC_NO_PARENT);
    EXPECT_EQ(!hlist_unhashed(&c->hash_node), n < 2) << n;
  }
  // Children take their handles from the parent ids; the hashed ones are
  // found by handle.
  d.txq[0].qdisc_sleeping->handle = 0x00070000;
  rtnl_lock();
  qdisc_hash_del(d.txq[0].qdisc_sleeping);
  qdisc_hash_add(d.txq[0].qdisc_sleeping, false);
  rtnl_unlock();
  EXPECT_EQ(qdisc_lookup(&d.dev, 0x00070000), d.txq[0].qdisc_sleeping);
  EXPECT_EQ(qdisc_lookup(&d.dev, 0x80010000), mq);
  EXPECT_EQ(qdisc_lookup(&d.dev, 0x00090000), nullptr);

  Qdisc *c0 = d.txq[0].qdisc_sleeping, *c3 = d.txq[3].qdisc_sleeping;
  ASSERT_EQ(c0->enqueue(pkt(100), c0, &to_free), XMIT_RESULT_OK);
  ASSERT_EQ(c0->enqueue(pkt(50), c0, &to_free), XMIT_RESULT_OK);
  kfree_skb(c0->dequeue(c0));
  c3->qstats.drops = 4;
  c3->bstats.bytes = 1000;
  c3->bstats.packets = 9;
  ASSERT_EQ(mq->ops->dump(mq, nullptr), 0);
  EXPECT_EQ(mq->q.qlen, 1u);
  EXPECT_EQ(mq->qstats.backlog, 50u);
  EXPECT_EQ(mq->bstats.bytes, 1100u);
  EXPECT_EQ(mq->bstats.packets, 10u);
  EXPECT_EQ(mq->qstats.drops, 4u);
  EXPECT_EQ(mq->qstats.qlen, 0u);

  rtnl_lock();
  for (netdev_queue &q : d.txq)
    qdisc_destroy(dev_graft_qdisc(&q, nullptr));
  rtnl_unlock();
  qdisc_destroy(mq);
  default_qdisc_ops = &fq_codel_qdisc_ops;
}

TEST_F(Qdiscs, MqRefusesASingleQueueOrAParent) {
  Dev one(1, 1), four(4, 4);
  EXPECT_EQ(qdisc_create_dflt(&one.txq[0], &mq_qdisc_ops, TC_HANDLE_ROOT), nullptr);
  EXPECT_EQ(qdisc_create_dflt(&four.txq[0], &mq_qdisc_ops, 0x00010001), nullptr);
  EXPECT_EQ(four.refs, 0);  // nothing of the failed creations is left holding the device
}

TEST_F(Qdiscs, BlackholeReportsSuccessAndKeepsNothing) {
  Dev d;
  Qdisc *q = qdisc_create_dflt(&d.txq[0], &blackhole_qdisc_ops, TC_HANDLE_ROOT);
  EXPECT_EQ(q->enqueue(pkt(60), q, &to_free), XMIT_FLAG_BYPASS);
  EXPECT_NE(to_free, nullptr);
  EXPECT_EQ(q->qstats.drops, 1u);
  EXPECT_EQ(q->dequeue(q), nullptr);
  EXPECT_EQ(q->ops->peek(q), nullptr);
  qdisc_destroy(q);
}

TEST_F(Qdiscs, RegistryKeepsNamesUniqueAndFillsMissingOperations) {
  Qdisc_ops fresh = {.id = "tst"};
  ASSERT_EQ(register_qdisc(&fresh), 0);
  EXPECT_EQ(fresh.enqueue, noop_enqueue);
  EXPECT_EQ(fresh.peek, noop_dequeue);
  EXPECT_EQ(fresh.dequeue, noop_dequeue);
  EXPECT_EQ(qdisc_lookup_ops_name("tst"), &fresh);
  Qdisc_ops same = {.id = "tst"};
  EXPECT_EQ(register_qdisc(&same), -EEXIST);
  Qdisc_ops no_peek = {.id = "tst2", .dequeue = qdisc_dequeue_head};
  EXPECT_EQ(register_qdisc(&no_peek), -EINVAL);
  EXPECT_EQ(unregister_qdisc(&fresh), 0);
  EXPECT_EQ(unregister_qdisc(&fresh), -ENOENT);
  EXPECT_EQ(qdisc_lookup_ops_name("tst"), nullptr);
}

TEST_F(Qdiscs, SettingTheDefaultNeedsTheCapability) {
  char name[16];
  int before = host::module_requests();
  EXPECT_EQ(qdisc_set_default("pfifo"), -EPERM);
  EXPECT_EQ(qdisc_set_default("foo"), -EPERM);
  EXPECT_EQ(host::module_requests(), before);
  qdisc_get_default(name, sizeof(name));
  EXPECT_STREQ(name, "fq_codel");
}

// A nested size-table attribute: the description, then the entries.
struct Stab {
  alignas(4) u8 buf[128] = {};
  nlattr *attr() { return reinterpret_cast<nlattr *>(buf); }
  Stab(tc_sizespec s, std::vector<u16> data, int data_len = -1) {
    if (data_len < 0)
      data_len = static_cast<int>(data.size() * 2);
    nlattr *outer = attr();
    auto *base = reinterpret_cast<nlattr *>(buf + NLA_HDRLEN);
    base->nla_type = TC_STAB_ATTR_BASE;
    base->nla_len = NLA_HDRLEN + sizeof(s);
    ::memcpy(nla_data(base), &s, sizeof(s));
    int off = NLA_HDRLEN + NLA_ALIGN(base->nla_len);
    if (!data.empty() || data_len > 0) {
      auto *d = reinterpret_cast<nlattr *>(buf + off);
      d->nla_type = TC_STAB_ATTR_DATA;
      d->nla_len = static_cast<u16>(NLA_HDRLEN + data_len);
      ::memcpy(nla_data(d), data.data(), data.size() * 2);
      off += NLA_ALIGN(d->nla_len);
    }
    outer->nla_type = TC_ATTR_STAB;
    outer->nla_len = static_cast<u16>(off);
  }
};

TEST_F(Qdiscs, SizeTablesAdjustLengthsAndAreShared) {
  Stab flat({.overhead = -100}, {});
  qdisc_size_table *t0 = qdisc_get_stab(flat.attr());
  ASSERT_FALSE(IS_ERR(t0));
  skbuff *skb = pkt(300);
  skb_trim(skb, 60);
  __qdisc_calculate_pkt_len(skb, t0);
  EXPECT_EQ(qdisc_pkt_len(skb), 1u);

  struct Case {
    unsigned int len;
    u8 size_log;
    unsigned int want;
  } cases[] = {{300, 0, 5}, {300, 2, 20}, {100, 0, 2}, {0, 0, 1}};
  for (const Case &c : cases) {
    Stab cells({.cell_log = 6, .size_log = c.size_log, .tsize = 4}, {1, 2, 3, 4});
    qdisc_size_table *t = qdisc_get_stab(cells.attr());
    ASSERT_FALSE(IS_ERR(t));
    skb_trim(skb, 0);
    skb_put(skb, c.len);
    __qdisc_calculate_pkt_len(skb, t);
    EXPECT_EQ(qdisc_pkt_len(skb), c.want) << c.len;
    qdisc_size_table *again = qdisc_get_stab(cells.attr());
    EXPECT_EQ(again, t);
    EXPECT_EQ(t->refcnt, 2);
    qdisc_put_stab(again);
    qdisc_put_stab(t);
  }
  kfree_skb(skb);
  qdisc_put_stab(t0);
}

TEST_F(Qdiscs, SizeTableErrors) {
  Stab big_cell({.cell_log = 32}, {});
  Stab big_size({.size_log = 40}, {});
  Stab missing_data({.tsize = 2}, {});
  Stab short_data({.tsize = 3}, {1, 2});
  for (Stab *s : {&big_cell, &big_size, &missing_data, &short_data})
    EXPECT_EQ(PTR_ERR(qdisc_get_stab(s->attr())), -EINVAL);
}

TEST_F(Qdiscs, RateConfigurationGivesSendTimes) {
  psched_ratecfg r;
  tc_ratespec spec{.linklayer = 0x11, .overhead = 4, .rate = 125000};
  psched_ratecfg_precompute(&r, &spec, 0);
  EXPECT_EQ(r.shift, 19);
  EXPECT_EQ(r.mult, 4194304000u);
  EXPECT_EQ(psched_l2t_ns(&r, 1500), 12000000u);
  EXPECT_EQ(r.linklayer, 1);
  EXPECT_EQ(r.overhead, 4);
  // The 64-bit rate wins when it is the larger.
  psched_ratecfg_precompute(&r, &spec, 1000000000ull);
  EXPECT_EQ(r.rate_bytes_ps, 1000000000ull);
  EXPECT_EQ(psched_l2t_ns(&r, 1250), 1250u);
  tc_ratespec none{};
  psched_ratecfg_precompute(&r, &none, 0);
  EXPECT_EQ(r.mult, 1u);
  EXPECT_EQ(r.shift, 0);
}

TEST_F(Qdiscs, ClassHashGrowsPastThreeQuartersAndKeepsEveryClass) {
  Qdisc_class_hash h;
  ASSERT_EQ(qdisc_class_hash_init(&h), 0);
  EXPECT_EQ(h.hashsize, 4u);
  Qdisc_class_common cls[6];
  for (u32 i = 0; i < 6; i++) {
    cls[i].classid = 0x00010000 | (i + 1);
    qdisc_class_hash_insert(&h, &cls[i]);
    qdisc_class_hash_grow(nullptr, &h);
    // three of four stay; the fourth (4 * 4 > 4 * 3) doubles the table
    EXPECT_EQ(h.hashsize, i < 3 ? 4u : 8u) << i;
  }
  EXPECT_EQ(h.hashmask, 7u);
  for (Qdisc_class_common &c : cls)
    EXPECT_EQ(qdisc_class_find(&h, c.classid), &c);
  qdisc_class_hash_remove(&h, &cls[2]);
  EXPECT_EQ(qdisc_class_find(&h, cls[2].classid), nullptr);
  EXPECT_EQ(h.hashelems, 5u);
  qdisc_class_hash_destroy(&h);
}

TEST_F(Qdiscs, NonWorkConservingWarningIsLoggedOnce) {
  Dev d;
  Qdisc *q = qdisc_create_dflt(&d.txq[0], &pfifo_qdisc_ops, TC_HANDLE_ROOT);
  q->handle = 0x00120000;
  host::reset_printk();
  qdisc_warn_nonwc("t", q);
  qdisc_warn_nonwc("t", q);
  const char *first = ::strstr(host::printk_messages.text, "t: pfifo qdisc 12: is non-work-conserving?");
  ASSERT_NE(first, nullptr) << host::printk_messages.text;
  EXPECT_EQ(::strstr(first + 30, "non-work-conserving"), nullptr);
  qdisc_destroy(q);
}

}  // namespace

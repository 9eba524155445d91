// "twoband", a classful discipline of the test image: classes :1 and :2,
// each holding a child qdisc (pfifo until another is grafted). Packets go
// to class 1; class 1 is served before class 2.
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <zavik/init.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

namespace {

struct twoband_sched {
  Qdisc *band[2];
};

twoband_sched *tb(Qdisc *sch) { return static_cast<twoband_sched *>(qdisc_priv(sch)); }

int twoband_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  Qdisc *child = tb(sch)->band[0];
  unsigned int len = qdisc_pkt_len(skb);
  int ret = child->enqueue(skb, child, to_free);
  if (ret != XMIT_RESULT_OK) {
    sch->qstats.drops++;
    return ret;
  }
  sch->q.qlen++;
  sch->qstats.backlog += len;
  return XMIT_RESULT_OK;
}

skbuff *twoband_dequeue(Qdisc *sch) {
  for (Qdisc *child : tb(sch)->band) {
    skbuff *skb = child->dequeue(child);
    if (skb) {
      qdisc_bstats_update(sch, skb);
      sch->q.qlen--;
      sch->qstats.backlog -= qdisc_pkt_len(skb);
      return skb;
    }
  }
  return nullptr;
}

skbuff *twoband_peek(Qdisc *sch) {
  for (Qdisc *child : tb(sch)->band) {
    skbuff *skb = child->ops->peek(child);
    if (skb)
      return skb;
  }
  return nullptr;
}

int twoband_init(Qdisc *sch, nlattr *) {
  for (int b = 0; b < 2; b++) {
    Qdisc *child = qdisc_create_dflt(sch->dev_queue, &pfifo_qdisc_ops, TC_H_MAKE(sch->handle, b + 1));
    tb(sch)->band[b] = child ? child : &noop_qdisc;
  }
  return 0;
}

void twoband_reset(Qdisc *sch) {
  for (Qdisc *child : tb(sch)->band)
    qdisc_reset(child);
  sch->q.qlen = 0;
  sch->qstats.backlog = 0;
}

void twoband_destroy(Qdisc *sch) {
  for (Qdisc *&child : tb(sch)->band) {
    if (child)
      qdisc_destroy(child);
    child = nullptr;
  }
}

unsigned long twoband_find(Qdisc *, u32 classid) {
  u32 minor = TC_H_MIN(classid);
  return minor >= 1 && minor <= 2 ? minor : 0;
}

Qdisc *twoband_leaf(Qdisc *sch, unsigned long cl) { return tb(sch)->band[cl - 1]; }

int twoband_graft(Qdisc *sch, unsigned long cl, Qdisc *child, Qdisc **old) {
  Qdisc *&slot = tb(sch)->band[cl - 1];
  *old = slot;
  slot = child ? child : &noop_qdisc;
  qdisc_tree_reduce_backlog(*old, static_cast<int>((*old)->q.qlen), static_cast<int>((*old)->qstats.backlog));
  qdisc_reset(*old);
  return 0;
}

void twoband_walk(Qdisc *sch, qdisc_walker *w) {
  if (w->stop)
    return;
  w->count = w->skip;
  for (unsigned long cl = static_cast<unsigned long>(w->skip) + 1; cl <= 2; cl++) {
    if (w->fn(sch, cl, w) < 0) {
      w->stop = 1;
      return;
    }
    w->count++;
  }
}

int twoband_dump_class(Qdisc *sch, unsigned long cl, skbuff *, tc_header *tch) {
  tch->tch_handle |= TC_H_MIN(static_cast<u32>(cl));
  tch->tch_info = twoband_leaf(sch, cl)->handle;
  return 0;
}

const Qdisc_class_ops twoband_class_ops = {
    .graft = twoband_graft,
    .leaf = twoband_leaf,
    .find = twoband_find,
    .walk = twoband_walk,
    .dump = twoband_dump_class,
};

Qdisc_ops twoband_qdisc_ops = {
    .cl_ops = &twoband_class_ops,
    .id = "twoband",
    .priv_size = sizeof(twoband_sched),
    .enqueue = twoband_enqueue,
    .dequeue = twoband_dequeue,
    .peek = twoband_peek,
    .init = twoband_init,
    .reset = twoband_reset,
    .destroy = twoband_destroy,
};

int twoband_register() {
  (void)pktsched_init();
  return register_qdisc(&twoband_qdisc_ops);
}
late_initcall(twoband_register);

}  // namespace

}  // namespace zavik

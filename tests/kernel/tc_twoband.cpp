// Traffic-control types of the test image: "twoband", a classful
// discipline with classes :1 and :2, each holding a child qdisc (pfifo
// until another is grafted), whose filters choose the class (class 1
// without a decision; class 1 is served first); class :2 can be deleted,
// class :1 refuses; the qdisc and both classes share one filter list; the
// classifier "scripted", one element per instance naming a class and
// carrying actions, whose dump also shows the class it is bound to; and the
// action "scripted", which returns the code it was configured with.
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <zavik/init.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

namespace {

struct twoband_sched {
  Qdisc *band[2];
  bool band2_gone;  // class :2 was deleted
  tcf_proto *filter_list;
  tcf_block *block;
};

twoband_sched *tb(Qdisc *sch) { return static_cast<twoband_sched *>(qdisc_priv(sch)); }

int twoband_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  tcf_result res{};
  int verdict = tcf_classify(skb, rcu_dereference(tb(sch)->filter_list), &res, false);
  if (verdict == TC_VERDICT_SHOT)
    return qdisc_drop(skb, sch, to_free);
  bool to2 = verdict >= 0 && TC_H_MIN(res.classid) == 2 && !tb(sch)->band2_gone;
  Qdisc *child = tb(sch)->band[to2 ? 1 : 0];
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
  int err = tcf_block_get(&tb(sch)->block, &tb(sch)->filter_list);
  if (err)
    return err;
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
  tcf_block_put(tb(sch)->block);
  tb(sch)->block = nullptr;
  for (Qdisc *&child : tb(sch)->band) {
    if (child)
      qdisc_destroy(child);
    child = nullptr;
  }
}

unsigned long twoband_find(Qdisc *sch, u32 classid) {
  u32 minor = TC_H_MIN(classid);
  return minor == 1 || (minor == 2 && !tb(sch)->band2_gone) ? minor : 0;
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
  unsigned long last = tb(sch)->band2_gone ? 1 : 2;
  for (unsigned long cl = static_cast<unsigned long>(w->skip) + 1; cl <= last; cl++) {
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

// The qdisc and its classes share one filter list.
tcf_block *twoband_tcf_block(Qdisc *sch, unsigned long) { return tb(sch)->block; }
unsigned long twoband_bind(Qdisc *sch, unsigned long, u32 classid) { return twoband_find(sch, classid); }
void twoband_unbind(Qdisc *, unsigned long) {}

// Class :2 goes (its queue emptied; its traffic falls to class :1); class
// :1 takes what no filter chooses and stays.
int twoband_delete(Qdisc *sch, unsigned long cl) {
  if (cl != 2)
    return -EBUSY;
  Qdisc *band = tb(sch)->band[1];
  qdisc_tree_reduce_backlog(band, static_cast<int>(band->q.qlen), static_cast<int>(band->qstats.backlog));
  qdisc_reset(band);
  tb(sch)->band2_gone = true;
  return 0;
}

const Qdisc_class_ops twoband_class_ops = {
    .graft = twoband_graft,
    .leaf = twoband_leaf,
    .find = twoband_find,
    .delete_class = twoband_delete,
    .walk = twoband_walk,
    .tcf_block = twoband_tcf_block,
    .bind_tcf = twoband_bind,
    .unbind_tcf = twoband_unbind,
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

// ---- The classifier "scripted" -----------------------------------------------------------------------------

// Options: 1 the class id (u32), 2 the action list; dumps add 3, the
// class the element is bound to (u32, 0 for none).
inline constexpr int SCRIPTED_CLASSID = 1, SCRIPTED_ACT = 2, SCRIPTED_BOUND = 3;

struct scripted_filter {
  u32 handle;
  u32 classid;
  unsigned long cl;
  tcf_exts exts;
  rcu_head rcu;
};

scripted_filter *filter_of(const tcf_proto *tp) { return static_cast<scripted_filter *>(rcu_dereference(tp->root)); }

int scripted_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res) {
  scripted_filter *f = filter_of(tp);
  if (!f)
    return TC_VERDICT_UNSPEC;
  res->classid = f->classid;
  res->class_ = f->cl;
  return tcf_exts_exec(skb, &f->exts, res);
}

int scripted_init(tcf_proto *) { return 0; }

void scripted_free(scripted_filter *f) {
  tcf_exts_destroy(&f->exts);
  call_rcu(&f->rcu, [](rcu_head *head) { kfree(container_of(head, scripted_filter, rcu)); });
}

void scripted_destroy(tcf_proto *tp) {
  scripted_filter *f = filter_of(tp);
  rcu_assign_pointer(tp->root, nullptr);
  if (f)
    scripted_free(f);
}

void *scripted_get(tcf_proto *tp, u32 handle) {
  scripted_filter *f = filter_of(tp);
  return f && f->handle == handle ? f : nullptr;
}

const nla_policy scripted_policy[SCRIPTED_ACT + 1] = {
    {0, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_NESTED, 0, nullptr}};

int scripted_change(net *n, skbuff *, tcf_proto *tp, unsigned long, u32 handle, nlattr **tca, void **arg, bool ovr) {
  nlattr *tb[SCRIPTED_ACT + 1] = {};
  if (tca[TCA_OPTIONS]) {
    int err = nla_parse(tb, SCRIPTED_ACT, static_cast<nlattr *>(nla_data(tca[TCA_OPTIONS])),
                        nla_len(tca[TCA_OPTIONS]), scripted_policy, nullptr);
    if (err < 0)
      return err;
  }
  if (*arg || filter_of(tp))
    return -EEXIST;  // one element per instance, set once
  auto *f = static_cast<scripted_filter *>(kzalloc(sizeof(scripted_filter), GFP_KERNEL));
  if (!f)
    return -ENOBUFS;
  int err = tcf_exts_init(&f->exts, SCRIPTED_ACT, 0);
  if (!err)
    err = tcf_exts_validate(n, tp, tb, tca[TCA_RATE], &f->exts, ovr);
  if (err) {
    tcf_exts_destroy(&f->exts);
    kfree(f);
    return err;
  }
  f->handle = handle ? handle : 1;
  f->classid = tb[SCRIPTED_CLASSID] ? nla_get_u32(tb[SCRIPTED_CLASSID]) : 0;
  f->cl = f->classid ? tp->q->ops->cl_ops->bind_tcf(tp->q, 0, f->classid) : 0;
  rcu_assign_pointer(tp->root, f);
  *arg = f;
  return 0;
}

int scripted_delete(tcf_proto *tp, void *arg, bool *last) {
  rcu_assign_pointer(tp->root, nullptr);
  scripted_free(static_cast<scripted_filter *>(arg));
  *last = true;
  return 0;
}

void scripted_walk(tcf_proto *tp, tcf_walker *w) {
  scripted_filter *f = filter_of(tp);
  if (!f || w->stop)
    return;
  if (w->count >= w->skip && w->fn(tp, f, w) < 0) {
    w->stop = 1;
    return;
  }
  w->count++;
}

void scripted_bind_class(void *fh, u32 classid, unsigned long cl) {
  auto *f = static_cast<scripted_filter *>(fh);
  if (f->classid == classid)
    f->cl = cl;
}

int scripted_dump(net *, tcf_proto *, void *fh, skbuff *skb, tc_header *tch) {
  auto *f = static_cast<scripted_filter *>(fh);
  tch->tch_handle = f->handle;
  nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
  if (!nest || nla_put_u32(skb, SCRIPTED_CLASSID, f->classid) ||
      nla_put_u32(skb, SCRIPTED_BOUND, static_cast<u32>(f->cl)) || tcf_exts_dump(skb, &f->exts) < 0) {
    if (nest)
      nla_nest_cancel(skb, nest);
    return -1;
  }
  nla_nest_end(skb, nest);
  return static_cast<int>(skb->len);
}

tcf_proto_ops scripted_cls_ops = {
    .kind = "scripted",
    .classify = scripted_classify,
    .init = scripted_init,
    .destroy = scripted_destroy,
    .get = scripted_get,
    .change = scripted_change,
    .delete_filter = scripted_delete,
    .walk = scripted_walk,
    .bind_class = scripted_bind_class,
    .dump = scripted_dump,
};

// ---- The action "scripted" --------------------------------------------------------------------------------

// Options: 1 the index (u32), 2 the control code (u32, default 0).
inline constexpr int SCRIPTED_ACT_INDEX = 1, SCRIPTED_ACT_CODE = 2;

tc_action_net scripted_act_net;
tc_action_ops scripted_act_ops;

int scripted_act(skbuff *, const tc_action *a, tcf_result *) { return a->action; }

int scripted_act_dump(skbuff *skb, tc_action *a, int, int) {
  if (nla_put_u32(skb, SCRIPTED_ACT_INDEX, a->index) ||
      nla_put_u32(skb, SCRIPTED_ACT_CODE, static_cast<u32>(a->action)))
    return -1;
  return static_cast<int>(skb->len);
}

int scripted_act_lookup(net *, tc_action **a, u32 index) { return tcf_idr_search(&scripted_act_net, a, index); }

const nla_policy scripted_act_policy[SCRIPTED_ACT_CODE + 1] = {
    {0, 0, nullptr}, {NLA_U32, 0, nullptr}, {NLA_U32, 0, nullptr}};

int scripted_act_init(net *, nlattr *nla, nlattr *est, tc_action **a, int ovr, int bind) {
  nlattr *tb[SCRIPTED_ACT_CODE + 1] = {};
  if (nla) {
    int err = nla_parse(tb, SCRIPTED_ACT_CODE, static_cast<nlattr *>(nla_data(nla)), nla_len(nla),
                        scripted_act_policy, nullptr);
    if (err < 0)
      return err;
  }
  u32 index = tb[SCRIPTED_ACT_INDEX] ? nla_get_u32(tb[SCRIPTED_ACT_INDEX]) : 0;
  int code = tb[SCRIPTED_ACT_CODE] ? static_cast<int>(nla_get_u32(tb[SCRIPTED_ACT_CODE])) : TC_VERDICT_OK;
  if (tcf_idr_check(&scripted_act_net, index, a, bind)) {
    if (ovr)
      (*a)->action = code;
    return 0;
  }
  int err = tcf_idr_create(&scripted_act_net, index, est, a, &scripted_act_ops, bind, false);
  if (err)
    return err;
  (*a)->action = code;
  tcf_idr_insert(&scripted_act_net, *a);
  return ACTION_CREATED;
}

int scripted_act_walk(net *, skbuff *skb, netlink_callback *cb, int type, const tc_action_ops *ops) {
  return tcf_generic_walker(&scripted_act_net, skb, cb, type, ops);
}

int scripted_act_net_init(net *n) { return tc_action_net_init(&scripted_act_net, &scripted_act_ops, n); }

pernet_operations scripted_act_pernet = {
    .list = LIST_HEAD_INIT(scripted_act_pernet.list),
    .init = scripted_act_net_init,
};

int twoband_register() {
  (void)pktsched_init();
  scripted_act_ops = {};
  (void)strscpy(scripted_act_ops.kind, "scripted", sizeof(scripted_act_ops.kind));
  scripted_act_ops.type = 1000;
  scripted_act_ops.size = sizeof(tc_action);
  scripted_act_ops.act = scripted_act;
  scripted_act_ops.dump = scripted_act_dump;
  scripted_act_ops.lookup = scripted_act_lookup;
  scripted_act_ops.init = scripted_act_init;
  scripted_act_ops.walk = scripted_act_walk;
  int err = register_qdisc(&twoband_qdisc_ops);
  if (!err)
    err = register_tcf_proto_ops(&scripted_cls_ops);
  if (!err)
    err = tcf_register_action(&scripted_act_ops, &scripted_act_pernet);
  return err;
}
late_initcall(twoband_register);

}  // namespace

}  // namespace zavik

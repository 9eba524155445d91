// The routing-netlink action requests: standalone actions created, read
// and deleted by index, the flush of a whole type and the resumable dump
// of a type's table.
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Fills one action message holding the list: its length, or -1.
int tca_get_fill(skbuff *skb, list_head *actions, u32 portid, u32 seq, u16 flags, int event, int bind, int ref) {
  unsigned char *b = skb_tail_pointer(skb);
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_action_header), flags);
  if (!nlh)
    goto out_trim;
  {
    auto *t = static_cast<tc_action_header *>(nlmsg_data(nlh));
    t->tcah_family = AF_UNSPEC;
    t->tcah_pad1 = 0;
    t->tcah_pad2 = 0;
    nlattr *nest = nla_nest_start(skb, TC_ACT_ATTR_TAB);
    if (!nest || tcf_action_dump(skb, actions, bind, ref) < 0)
      goto out_trim;
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
    return static_cast<int>(skb->len);
  }
out_trim:
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return -1;
}

// A message holding the list: the buffer, or nullptr with the error in
// *errp.
skbuff *list_message(list_head *actions, u32 portid, u32 seq, u16 flags, int event, int ref, int *errp) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) {
    *errp = -ENOBUFS;
    return nullptr;
  }
  if (tca_get_fill(skb, actions, portid, seq, flags, event, 0, ref) <= 0) {
    kfree_skb(skb);
    *errp = -EINVAL;
    return nullptr;
  }
  return skb;
}

int tcf_get_notify(net *n, u32 portid, nlmsghdr *nlh, list_head *actions, int event) {
  int err;
  skbuff *skb = list_message(actions, portid, nlh->nlmsg_seq, 0, event, 0, &err);
  if (!skb)
    return err;
  return rtnl_unicast(skb, n, portid);
}

// The dump flags a request may use.
constexpr u32 tc_root_flags_allowed = TC_FLAG_LARGE_DUMP;

constexpr nla_policy tcf_action_policy[TC_ROOT_ATTR_MAX + 1] = {
    {0, 0, nullptr},
    {NLA_NESTED, 0, nullptr},                     // TC_ACT_ATTR_TAB
    nla_policy_bitfield32(tc_root_flags_allowed),  // TC_ROOT_ATTR_FLAGS
    {0, 0, nullptr},
    {NLA_U32, 0, nullptr},  // TC_ROOT_ATTR_TIME_DELTA
};

// The action named by kind and index in one list position, without a
// reference. Only the index and the kind are read, each checked here: an
// index shorter than 4 bytes is EINVAL, as is a kind no type has.
tc_action *tcf_action_get_1(net *n, nlattr *nla, int *errp) {
  nlattr *tb[TC_ACT_ATTR_MAX + 1];
  int err = nla_parse(tb, TC_ACT_ATTR_MAX, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), nullptr, nullptr);
  if (err < 0) {
    *errp = err;
    return nullptr;
  }
  if (!tb[TC_ACT_ATTR_INDEX] || nla_len(tb[TC_ACT_ATTR_INDEX]) < 4) {
    *errp = -EINVAL;
    return nullptr;
  }
  u32 index = nla_get_u32(tb[TC_ACT_ATTR_INDEX]);
  const tc_action_ops *ops = tc_lookup_action(tb[TC_ACT_ATTR_KIND]);
  if (!ops) {
    *errp = -EINVAL;
    return nullptr;
  }
  tc_action *a = nullptr;
  if (ops->lookup(n, &a, index) == 0 || !a) {
    module_put(ops->owner);
    *errp = -ENOENT;
    return nullptr;
  }
  module_put(ops->owner);
  return a;
}

int tca_action_flush(net *n, nlattr *nla, nlmsghdr *nlh, u32 portid) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb)
    return -ENOMEM;
  unsigned char *b = skb_tail_pointer(skb);
  nlattr *tb[TC_ACT_ATTR_MAX + 1];
  int err = nla_parse(tb, TC_ACT_ATTR_MAX, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), tc_act_attr_policy,
                      nullptr);
  const tc_action_ops *ops = err < 0 ? nullptr : tc_lookup_action(tb[TC_ACT_ATTR_KIND]);
  if (!ops) {
    kfree_skb(skb);
    return err < 0 ? err : -EINVAL;
  }
  netlink_callback dcb = {};
  nlmsghdr *rh = nlmsg_put(skb, portid, nlh->nlmsg_seq, RTM_DELACTION, sizeof(tc_action_header), 0);
  nlattr *nest = nullptr;
  if (rh) {
    auto *t = static_cast<tc_action_header *>(nlmsg_data(rh));
    *t = {AF_UNSPEC, 0, 0};
    nest = nla_nest_start(skb, TC_ACT_ATTR_TAB);
  }
  if (!nest) {
    module_put(ops->owner);
    kfree_skb(skb);
    return -EINVAL;
  }
  err = ops->walk(n, skb, &dcb, RTM_DELACTION, ops);
  if (err <= 0) {
    module_put(ops->owner);
    kfree_skb(skb);
    return err;
  }
  nla_nest_end(skb, nest);
  rh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
  rh->nlmsg_flags |= NLM_F_ROOT;
  module_put(ops->owner);
  err = rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
  return err > 0 ? 0 : err;
}

// Each action of the list is released once, whatever happens after.
int tcf_del_notify(net *n, nlmsghdr *nlh, list_head *actions, u32 portid) {
  int ret;
  skbuff *skb = list_message(actions, portid, nlh->nlmsg_seq, 0, RTM_DELACTION, 1, &ret);
  if (!skb)
    return ret;
  ret = tcf_action_destroy(actions, 0);
  if (ret < 0) {
    kfree_skb(skb);
    return ret;
  }
  ret = rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
  return ret > 0 ? 0 : ret;
}

int tca_action_gd(net *n, nlattr *nla, nlmsghdr *nlh, u32 portid, int event) {
  nlattr *tb[TCA_ACT_MAX_PRIO + 1];
  int ret = nla_parse(tb, TCA_ACT_MAX_PRIO, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), nullptr, nullptr);
  if (ret < 0)
    return ret;
  if (event == RTM_DELACTION && (nlh->nlmsg_flags & NLM_F_ROOT)) {
    if (!tb[1])
      return -EINVAL;
    return tca_action_flush(n, tb[1], nlh, portid);
  }
  LIST_HEAD(actions);
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
    tc_action *act = tcf_action_get_1(n, tb[i], &ret);
    if (!act) {
      if (event == RTM_DELACTION)
        (void)tcf_action_destroy(&actions, 0);
      else
        INIT_LIST_HEAD(&actions);
      return ret;
    }
    act->order = static_cast<u32>(i);
    list_add_tail(&act->list, &actions);
  }
  if (event == RTM_GETACTION) {
    ret = tcf_get_notify(n, portid, nlh, &actions, event);
    tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, &actions, list)
      list_del_init(&a->list);
    return ret;
  }
  ret = tcf_del_notify(n, nlh, &actions, portid);
  if (ret) {
    tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, &actions, list)
      list_del_init(&a->list);
  }
  return ret;
}

int tcf_add_notify(net *n, nlmsghdr *nlh, list_head *actions, u32 portid) {
  int err;
  skbuff *skb = list_message(actions, portid, nlh->nlmsg_seq, nlh->nlmsg_flags, RTM_NEWACTION, 0, &err);
  if (!skb)
    return err;
  err = rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
  return err > 0 ? 0 : err;
}

int tcf_action_add(net *n, nlattr *nla, nlmsghdr *nlh, u32 portid, int ovr) {
  LIST_HEAD(actions);
  int ret = tcf_action_init(n, nullptr, nla, nullptr, nullptr, ovr, 0, &actions);
  if (ret)
    return ret;
  ret = tcf_add_notify(n, nlh, &actions, portid);
  // The actions stay in their tables; the list was only for the reply.
  tc_action *a, *tmp;
  list_for_each_entry_safe(a, tmp, &actions, list)
    list_del_init(&a->list);
  return ret;
}

int tc_ctl_action(skbuff *skb, nlmsghdr *n, netlink_ext_ack *extack) {
  net *nt = sock_net(skb->sk);
  u32 portid = skb ? NETLINK_CB(skb).portid : 0;
  if (nlmsg_len(n) < static_cast<int>(sizeof(tc_action_header)))
    return -EINVAL;
  nlattr *tca[TC_ROOT_ATTR_MAX + 1];
  int ret = nlmsg_parse(n, sizeof(tc_action_header), tca, TC_ROOT_ATTR_MAX, nullptr, extack);
  if (ret < 0)
    return ret;
  if (!tca[TC_ACT_ATTR_TAB]) {
    pr_notice("tc_ctl_action: received NO action attribs\n");
    return -EINVAL;
  }
  switch (n->nlmsg_type) {
    case RTM_NEWACTION: {
      int ovr = (n->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0;
      for (int loop = 10; loop > 0; loop--) {
        ret = tcf_action_add(nt, tca[TC_ACT_ATTR_TAB], n, portid, ovr);
        if (ret != -EAGAIN)
          break;
      }
      return ret;
    }
    case RTM_DELACTION:
      return tca_action_gd(nt, tca[TC_ACT_ATTR_TAB], n, portid, RTM_DELACTION);
    case RTM_GETACTION:
      return tca_action_gd(nt, tca[TC_ACT_ATTR_TAB], n, portid, RTM_GETACTION);
    default:
      return -EINVAL;
  }
}

nlattr *find_dump_kind(nlattr **nla) {
  if (!nla[TC_ACT_ATTR_TAB])
    return nullptr;
  nlattr *tb1 = nla[TC_ACT_ATTR_TAB];
  nlattr *tb[TCA_ACT_MAX_PRIO + 1];
  if (nla_parse(tb, TCA_ACT_MAX_PRIO, static_cast<nlattr *>(nla_data(tb1)), nla_len(tb1), nullptr, nullptr) < 0 ||
      !tb[1])
    return nullptr;
  nlattr *kind[TC_ACT_ATTR_MAX + 1];
  if (nla_parse(kind, TC_ACT_ATTR_MAX, static_cast<nlattr *>(nla_data(tb[1])), nla_len(tb[1]), nullptr, nullptr) < 0)
    return nullptr;
  return kind[TC_ACT_ATTR_KIND];
}

int tc_dump_action(skbuff *skb, netlink_callback *cb) {
  net *nt = sock_net(skb->sk);
  nlattr *tb[TC_ROOT_ATTR_MAX + 1];
  int ret = nlmsg_parse(cb->nlh, sizeof(tc_action_header), tb, TC_ROOT_ATTR_MAX, tcf_action_policy, nullptr);
  if (ret < 0)
    return ret;
  nlattr *kind = find_dump_kind(tb);
  if (!kind) {
    pr_info("tc_dump_action: action bad kind\n");
    return 0;
  }
  const tc_action_ops *a_o = tc_lookup_action(kind);
  if (!a_o)
    return 0;
  cb->args[2] = 0;
  if (tb[TC_ROOT_ATTR_FLAGS])
    cb->args[2] = static_cast<long>(static_cast<const u32 *>(nla_data(tb[TC_ROOT_ATTR_FLAGS]))[0]);
  u32 msecs_since = tb[TC_ROOT_ATTR_TIME_DELTA] ? nla_get_u32(tb[TC_ROOT_ATTR_TIME_DELTA]) : 0;
  cb->args[3] = msecs_since ? static_cast<long>(jiffies - msecs_to_jiffies(msecs_since)) : 0;
  unsigned char *b = skb_tail_pointer(skb);
  nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type,
                            sizeof(tc_action_header), 0);
  nlattr *count_attr = nullptr, *nest = nullptr;
  if (nlh) {
    auto *t = static_cast<tc_action_header *>(nlmsg_data(nlh));
    *t = {AF_UNSPEC, 0, 0};
    count_attr = nla_reserve(skb, TC_ROOT_ATTR_COUNT, sizeof(u32));
    if (count_attr)
      nest = nla_nest_start(skb, TC_ACT_ATTR_TAB);
  }
  if (!nest)
    goto out_module_put;
  ret = a_o->walk(nt, skb, cb, RTM_GETACTION, a_o);
  if (ret < 0)
    goto out_module_put;
  if (ret == 0) {
    // Nothing left: the dump ends.
    module_put(a_o->owner);
    skb_trim(skb, static_cast<unsigned int>(b - skb->data));
    return static_cast<int>(skb->len);
  }
  {
    nla_nest_end(skb, nest);
    u32 act_count = static_cast<u32>(cb->args[1]);
    memcpy(nla_data(count_attr), &act_count, sizeof(act_count));
    cb->args[1] = 0;
  }
  nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
  if (NETLINK_CB(cb->skb).portid)
    nlh->nlmsg_flags |= NLM_F_MULTI;
  module_put(a_o->owner);
  return static_cast<int>(skb->len);
out_module_put:
  module_put(a_o->owner);
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return static_cast<int>(skb->len);
}

int tc_action_init() {
  rtnl_register(AF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, 0);
  return 0;
}
subsys_initcall(tc_action_init);

}  // namespace

}  // namespace zavik

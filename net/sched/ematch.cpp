// Extended match trees: the registry of match types, validation of a tree
// from its attribute, evaluation with a bounded stack, dump and release.
#include <net/pkt_cls.h>
#include <zavik/err.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

LIST_HEAD(ematch_ops);

const tcf_ematch_ops *tcf_em_lookup(u16 kind) {
  tcf_ematch_ops *e;
  list_for_each_entry(e, &ematch_ops, link) {
    if (kind == e->kind)
      return try_module_get(e->owner) ? e : nullptr;
  }
  return nullptr;
}

tcf_ematch *tcf_em_get_match(tcf_ematch_tree *tree, int index) { return &tree->matches[index]; }

// Whether the sequence ends after an element of this relation and result.
bool tcf_em_early_end(const tcf_ematch *em, int result) {
  u16 rel = em->flags & TCF_EM_REL_MASK;
  if (rel == TCF_EM_REL_END)
    return true;
  if (rel == TCF_EM_REL_AND && !result)
    return true;
  return rel == TCF_EM_REL_OR && result;
}

int tcf_em_validate(tcf_proto *tp, const tcf_ematch_tree_hdr *tree_hdr, tcf_ematch *em, nlattr *nla, int idx) {
  auto *em_hdr = static_cast<tcf_ematch_hdr *>(nla_data(nla));
  int data_len = nla_len(nla) - static_cast<int>(sizeof(*em_hdr));
  void *data = reinterpret_cast<u8 *>(em_hdr) + sizeof(*em_hdr);
  net *n = tp ? dev_net(qdisc_dev(tp->q)) : nullptr;
  if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
    return -EINVAL;
  if (em_hdr->kind == TCF_EM_CONTAINER) {
    // Only forward references: a container cannot reach itself.
    if (data_len < static_cast<int>(sizeof(u32)))
      return -EINVAL;
    u32 ref;
    memcpy(&ref, data, sizeof(ref));
    if (ref >= tree_hdr->nmatches || ref <= static_cast<u32>(idx))
      return -EINVAL;
    em->data = ref;
  } else {
    em->ops = tcf_em_lookup(em_hdr->kind);
    if (!em->ops) {
      rtnl_unlock();
      (void)__request_module(true, "ematch-kind-%u", em_hdr->kind);
      rtnl_lock();
      em->ops = tcf_em_lookup(em_hdr->kind);
      if (em->ops) {
        // The mutex was released: the caller replays the request.
        module_put(em->ops->owner);
        em->ops = nullptr;
        return -EAGAIN;
      }
      return -ENOENT;
    }
    if (em->ops->datalen && data_len < em->ops->datalen)
      return -EINVAL;
    if (em->ops->change) {
      if (em_hdr->flags & TCF_EM_SIMPLE)
        return -EINVAL;
      int err = em->ops->change(n, data, data_len, em);
      if (err < 0)
        return err;
    } else if (data_len > 0) {
      if (em_hdr->flags & TCF_EM_SIMPLE) {
        if (data_len < static_cast<int>(sizeof(u32)))
          return -EINVAL;
        u32 v;
        memcpy(&v, data, sizeof(v));
        em->data = v;
      } else {
        void *v = kmemdup(data, static_cast<size_t>(data_len), GFP_KERNEL);
        if (!v)
          return -ENOBUFS;
        em->data = reinterpret_cast<unsigned long>(v);
      }
      em->datalen = static_cast<unsigned int>(data_len);
    }
  }
  em->matchid = em_hdr->matchid;
  em->flags = em_hdr->flags;
  em->net_ = n;
  return 0;
}

const nla_policy em_policy[TCA_EMATCH_TREE_LIST + 1] = {
    {0, 0, nullptr},
    {NLA_BINARY, 0, nullptr},
    {NLA_NESTED, 0, nullptr},
};

}  // namespace

int tcf_em_register(tcf_ematch_ops *ops) {
  if (!ops->match)
    return -EINVAL;
  tcf_ematch_ops *e;
  list_for_each_entry(e, &ematch_ops, link) {
    if (ops->kind == e->kind)
      return -EEXIST;
  }
  list_add_tail(&ops->link, &ematch_ops);
  return 0;
}

void tcf_em_unregister(tcf_ematch_ops *ops) { list_del(&ops->link); }

int tcf_em_tree_validate(tcf_proto *tp, nlattr *nla, tcf_ematch_tree *tree) {
  memset(tree, 0, sizeof(*tree));
  if (!nla)
    return 0;
  nlattr *tb[TCA_EMATCH_TREE_LIST + 1];
  int err = nla_parse(tb, TCA_EMATCH_TREE_LIST, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), em_policy,
                      nullptr);
  if (err < 0)
    return err;
  nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR], *rt_list = tb[TCA_EMATCH_TREE_LIST];
  if (!rt_hdr || !rt_list || nla_len(rt_hdr) < static_cast<int>(sizeof(tcf_ematch_tree_hdr)))
    return -EINVAL;
  memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
  size_t matches_len = tree->hdr.nmatches * sizeof(tcf_ematch);
  tree->matches = static_cast<tcf_ematch *>(kzalloc(matches_len ? matches_len : 1, GFP_KERNEL));
  if (!tree->matches)
    return -EINVAL;
  auto *rt_match = static_cast<nlattr *>(nla_data(rt_list));
  int list_len = nla_len(rt_list);
  int idx = 0;
  err = 0;
  while (nla_ok(rt_match, list_len)) {
    err = -EINVAL;
    if (rt_match->nla_type != idx + 1 || idx >= tree->hdr.nmatches ||
        nla_len(rt_match) < static_cast<int>(sizeof(tcf_ematch_hdr)))
      goto errout;
    err = tcf_em_validate(tp, &tree->hdr, tcf_em_get_match(tree, idx), rt_match, idx);
    if (err < 0)
      goto errout;
    rt_match = nla_next(rt_match, &list_len);
    idx++;
  }
  if (idx != tree->hdr.nmatches) {
    err = -EINVAL;
    goto errout;
  }
  return 0;
errout:
  tcf_em_tree_destroy(tree);
  return err;
}

void tcf_em_tree_destroy(tcf_ematch_tree *tree) {
  if (!tree->matches)
    return;
  for (int i = 0; i < tree->hdr.nmatches; i++) {
    tcf_ematch *em = tcf_em_get_match(tree, i);
    if (em->ops) {
      if (em->ops->destroy)
        em->ops->destroy(em);
      else if (!(em->flags & TCF_EM_SIMPLE))
        kfree(reinterpret_cast<void *>(em->data));
      module_put(em->ops->owner);
    }
  }
  tree->hdr.nmatches = 0;
  kfree(tree->matches);
  tree->matches = nullptr;
}

int tcf_em_tree_dump(skbuff *skb, tcf_ematch_tree *tree, int tlv) {
  nlattr *top_start = nla_nest_start(skb, tlv);
  if (!top_start || nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
    return -1;
  nlattr *list_start = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
  if (!list_start)
    return -1;
  unsigned char *tail = skb_tail_pointer(skb);
  for (int i = 0; i < tree->hdr.nmatches; i++) {
    auto *match_start = reinterpret_cast<nlattr *>(tail);
    tcf_ematch *em = tcf_em_get_match(tree, i);
    tcf_ematch_hdr em_hdr = {em->matchid, static_cast<u16>(em->ops ? em->ops->kind : TCF_EM_CONTAINER), em->flags,
                             0};
    if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr))
      return -1;
    if (em->ops && em->ops->dump) {
      if (em->ops->dump(skb, em) < 0)
        return -1;
    } else if (!em->ops || (em->flags & TCF_EM_SIMPLE)) {
      u32 u = static_cast<u32>(em->data);
      if (skb_tailroom(skb) < static_cast<int>(sizeof(u)))
        return -1;
      memcpy(skb_put(skb, sizeof(u)), &u, sizeof(u));
    } else if (em->datalen > 0) {
      if (skb_tailroom(skb) < static_cast<int>(NLA_ALIGN(em->datalen)))
        return -1;
      u8 *p = static_cast<u8 *>(skb_put(skb, NLA_ALIGN(em->datalen)));
      memset(p, 0, NLA_ALIGN(em->datalen));
      memcpy(p, reinterpret_cast<void *>(em->data), em->datalen);
    }
    tail = skb_tail_pointer(skb);
    match_start->nla_len = static_cast<u16>(tail - reinterpret_cast<unsigned char *>(match_start));
  }
  nla_nest_end(skb, list_start);
  nla_nest_end(skb, top_start);
  return 0;
}

namespace {

int tcf_em_match(skbuff *skb, tcf_ematch *em, tcf_pkt_info *info) {
  int r = em->ops->match(skb, em, info);
  return (em->flags & TCF_EM_INVERT) ? !r : r;
}

}  // namespace

int __tcf_em_tree_match(skbuff *skb, tcf_ematch_tree *tree, tcf_pkt_info *info) {
  int stackp = 0, match_idx = 0, res = 0;
  int stack[NET_EMATCH_STACK];
proceed:
  while (match_idx < tree->hdr.nmatches) {
    tcf_ematch *cur_match = tcf_em_get_match(tree, match_idx);
    if (!cur_match->ops) {
      if (stackp >= NET_EMATCH_STACK)
        goto stack_overflow;
      stack[stackp++] = match_idx;
      match_idx = static_cast<int>(cur_match->data);
      goto proceed;
    }
    res = tcf_em_match(skb, cur_match, info);
    if (tcf_em_early_end(cur_match, res))
      break;
    match_idx++;
  }
  while (stackp > 0) {
    match_idx = stack[--stackp];
    tcf_ematch *cur_match = tcf_em_get_match(tree, match_idx);
    if (cur_match->flags & TCF_EM_INVERT)
      res = !res;
    if (tcf_em_early_end(cur_match, res))
      continue;
    match_idx++;
    goto proceed;
  }
  return res;
stack_overflow:
  pr_warn_ratelimited("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
  return -1;
}

}  // namespace zavik

// The hook core: one sorted array per hook point, replaced by a new copy on
// every registration; unregistration neutralises the entry in place first so
// that readers walking the old array see a harmless accept.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/nf_queue.h>
#include <zavik/bug.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

DEFINE_MUTEX(nf_hook_mutex);

unsigned int accept_all(void *, skbuff *, const nf_hook_state *) { return NF_ACCEPT; }

const nf_hook_ops dummy_ops = {.hook_fn = accept_all, .dev = nullptr, .priv = nullptr, .family = 0,
                               .exclusive = false, .hook_point = 0, .priority = (-0x7fffffff - 1)};

struct nf_hook_entries_rcu_head {
  rcu_head head;
  void *allocation;
};

size_t entries_size(unsigned int num) {
  return sizeof(nf_hook_entries) + num * sizeof(nf_hook_entry) + num * sizeof(nf_hook_ops *) +
         sizeof(nf_hook_entries_rcu_head);
}

nf_hook_entries *allocate_hook_entries_size(u16 num) {
  if (num == 0)
    return nullptr;
  auto *e = static_cast<nf_hook_entries *>(kvmalloc_node(entries_size(num), GFP_KERNEL | __GFP_ZERO, -1));
  if (e)
    e->num_hook_entries = num;
  return e;
}

nf_hook_entries_rcu_head *free_record(nf_hook_entries *e) {
  return reinterpret_cast<nf_hook_entries_rcu_head *>(nf_hook_entries_get_hook_ops(e) + e->num_hook_entries);
}

void nf_hook_entries_free(nf_hook_entries *e) {
  if (!e)
    return;
  nf_hook_entries_rcu_head *head = free_record(e);
  head->allocation = e;
  // Without preemption an ordinary grace period is also a scheduling one.
  call_rcu(&head->head, [](rcu_head *h) {
    kvfree(reinterpret_cast<nf_hook_entries_rcu_head *>(h)->allocation);
  });
}

bool hook_entries_ok(const nf_hook_entries *e) {
  int prio = (-0x7fffffff - 1);
  const nf_hook_ops **ops = nf_hook_entries_get_hook_ops(e);
  for (unsigned int i = 0; i < e->num_hook_entries; i++) {
    if (ops[i] == &dummy_ops)
      continue;
    if (ops[i]->priority < prio) {
      WARN_ON_ONCE(1);
      return false;
    }
    prio = ops[i]->priority;
  }
  return true;
}

// The new array with reg in place, or an error pointer.
nf_hook_entries *nf_hook_entries_grow(const nf_hook_entries *old, const nf_hook_ops *reg, int *err) {
  unsigned int alloc_entries = 1, old_entries = old ? old->num_hook_entries : 0;
  const nf_hook_ops **orig_ops = old ? nf_hook_entries_get_hook_ops(old) : nullptr;
  for (unsigned int i = 0; i < old_entries; i++)
    if (orig_ops[i] != &dummy_ops)
      alloc_entries++;
  if (alloc_entries > MAX_HOOK_COUNT) {
    *err = -E2BIG;
    return nullptr;
  }
  nf_hook_entries *n = allocate_hook_entries_size(static_cast<u16>(alloc_entries));
  if (!n) {
    *err = -ENOMEM;
    return nullptr;
  }
  const nf_hook_ops **new_ops = nf_hook_entries_get_hook_ops(n);
  unsigned int i = 0, nhooks = 0;
  bool inserted = false;
  while (i < old_entries) {
    if (orig_ops[i] == &dummy_ops) {
      ++i;
      continue;
    }
    if (reg->exclusive && orig_ops[i]->exclusive) {
      kvfree(n);
      *err = -EEXIST;
      return nullptr;
    }
    if (inserted || reg->priority > orig_ops[i]->priority) {
      new_ops[nhooks] = orig_ops[i];
      n->hooks[nhooks] = old->hooks[i];
      i++;
    } else {
      new_ops[nhooks] = reg;
      n->hooks[nhooks] = {reg->hook_fn, reg->priv};
      inserted = true;
    }
    nhooks++;
  }
  if (!inserted) {
    new_ops[nhooks] = reg;
    n->hooks[nhooks] = {reg->hook_fn, reg->priv};
  }
  return n;
}

int __nf_register_net_hook(net *n, u8 pf, const nf_hook_ops *reg) {
  if (pf == NFPROTO_NETDEV && (reg->hook_point != NF_NETDEV_INGRESS || !reg->dev || dev_net(reg->dev) != n))
    return -EINVAL;
  if (!nf_hook_head(n, pf, reg->hook_point, reg->dev))
    return -EINVAL;
  mutex_lock(&nf_hook_mutex);
  nf_hook_entries **pp = pf == NFPROTO_NETDEV ? reinterpret_cast<nf_hook_entries **>(&reg->dev->nf_hooks_ingress)
                         : pf == NFPROTO_IPV4 ? &n->nf_hooks_ipv4[reg->hook_point]
                                              : &n->nf_hooks_ipv6[reg->hook_point];
  nf_hook_entries *old = *pp;
  int err = 0;
  nf_hook_entries *p = nf_hook_entries_grow(old, reg, &err);
  if (!p) {
    mutex_unlock(&nf_hook_mutex);
    return err;
  }
  rcu_assign_pointer(*pp, p);
  mutex_unlock(&nf_hook_mutex);
  hook_entries_ok(p);
  if (pf == NFPROTO_NETDEV)
    net_inc_ingress_queue();
  nf_hook_entries_free(old);
  return 0;
}

void __nf_unregister_net_hook(net *n, u8 pf, const nf_hook_ops *reg) {
  nf_hook_entries **pp;
  if (pf == NFPROTO_NETDEV) {
    if (!reg->dev || reg->hook_point != NF_NETDEV_INGRESS)
      return;
    pp = reinterpret_cast<nf_hook_entries **>(&reg->dev->nf_hooks_ingress);
  } else if ((pf == NFPROTO_IPV4 || pf == NFPROTO_IPV6) && reg->hook_point < NF_INET_NUMHOOKS) {
    pp = pf == NFPROTO_IPV4 ? &n->nf_hooks_ipv4[reg->hook_point] : &n->nf_hooks_ipv6[reg->hook_point];
  } else {
    return;
  }
  mutex_lock(&nf_hook_mutex);
  nf_hook_entries *p = *pp;
  if (WARN_ON_ONCE(!p)) {
    mutex_unlock(&nf_hook_mutex);
    return;
  }
  const nf_hook_ops **ops = nf_hook_entries_get_hook_ops(p);
  bool found = false;
  for (unsigned int i = 0; i < p->num_hook_entries; i++)
    if (ops[i] == reg) {
      p->hooks[i].hook = accept_all;
      ops[i] = &dummy_ops;
      found = true;
      if (pf == NFPROTO_NETDEV)
        net_dec_ingress_queue();
      break;
    }
  if (!found) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("hook not found, pf %d num %d\n", pf, reg->hook_point);
    }
  }
  // Shrink: copy the live entries into a new array, or clear the head.
  unsigned int skip = 0;
  for (unsigned int i = 0; i < p->num_hook_entries; i++)
    if (ops[i] == &dummy_ops)
      skip++;
  if (skip == 0) {
    mutex_unlock(&nf_hook_mutex);
    return;
  }
  nf_hook_entries *fresh = nullptr;
  if (skip < p->num_hook_entries) {
    fresh = allocate_hook_entries_size(static_cast<u16>(p->num_hook_entries - skip));
    if (!fresh) {
      mutex_unlock(&nf_hook_mutex);
      return;  // the neutral entry stays until the next change
    }
    const nf_hook_ops **nops = nf_hook_entries_get_hook_ops(fresh);
    unsigned int j = 0;
    for (unsigned int i = 0; i < p->num_hook_entries; i++)
      if (ops[i] != &dummy_ops) {
        fresh->hooks[j] = p->hooks[i];
        nops[j++] = ops[i];
      }
    hook_entries_ok(fresh);
  }
  rcu_assign_pointer(*pp, fresh);
  mutex_unlock(&nf_hook_mutex);
  // Packets a queue handler holds may name an index the new array lacks.
  if (pf == NFPROTO_IPV4 || pf == NFPROTO_IPV6)
    nf_queue_nf_hook_drop(n);
  nf_hook_entries_free(p);
}

}  // namespace

const nf_hook_ops **nf_hook_entries_get_hook_ops(const nf_hook_entries *e) {
  return reinterpret_cast<const nf_hook_ops **>(const_cast<nf_hook_entry *>(&e->hooks[e->num_hook_entries]));
}

nf_hook_entries *nf_hook_head(net *n, u8 family, unsigned int hook_point, net_device *dev) {
  // Returns a non-null marker for a valid point whose array is still empty.
  static nf_hook_entries empty{};
  nf_hook_entries *h;
  switch (family) {
  case NFPROTO_NETDEV:
    if (hook_point != NF_NETDEV_INGRESS || !dev || dev_net(dev) != n) {
      WARN_ON_ONCE(1);
      return nullptr;
    }
    h = static_cast<nf_hook_entries *>(dev->nf_hooks_ingress);
    break;
  case NFPROTO_IPV4:
  case NFPROTO_IPV6:
    if (hook_point >= NF_INET_NUMHOOKS) {
      WARN_ON_ONCE(1);
      return nullptr;
    }
    h = family == NFPROTO_IPV4 ? n->nf_hooks_ipv4[hook_point] : n->nf_hooks_ipv6[hook_point];
    break;
  default:
    WARN_ON_ONCE(1);
    return nullptr;
  }
  return h ? h : &empty;
}

int nf_register_net_hook(net *n, const nf_hook_ops *reg) {
  if (reg->family == NFPROTO_INET) {
    int err = __nf_register_net_hook(n, NFPROTO_IPV4, reg);
    if (err < 0)
      return err;
    err = __nf_register_net_hook(n, NFPROTO_IPV6, reg);
    if (err < 0) {
      __nf_unregister_net_hook(n, NFPROTO_IPV4, reg);
      return err;
    }
    return 0;
  }
  return __nf_register_net_hook(n, reg->family, reg);
}

void nf_unregister_net_hook(net *n, const nf_hook_ops *reg) {
  if (reg->family == NFPROTO_INET) {
    __nf_unregister_net_hook(n, NFPROTO_IPV4, reg);
    __nf_unregister_net_hook(n, NFPROTO_IPV6, reg);
  } else {
    __nf_unregister_net_hook(n, reg->family, reg);
  }
}

int nf_register_net_hooks(net *n, const nf_hook_ops *reg, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    int err = nf_register_net_hook(n, &reg[i]);
    if (err) {
      for (unsigned int j = 0; j < i; j++)
        nf_unregister_net_hook(n, &reg[j]);
      return err;
    }
  }
  return 0;
}

void nf_unregister_net_hooks(net *n, const nf_hook_ops *reg, unsigned int count) {
  for (unsigned int i = 0; i < count; i++)
    nf_unregister_net_hook(n, &reg[i]);
}

int nf_hook_slow(skbuff *skb, nf_hook_state *state, const nf_hook_entries *e, unsigned int s) {
  for (; s < e->num_hook_entries; s++) {
    unsigned int verdict = e->hooks[s].hook(e->hooks[s].priv, skb, state);
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
      break;
    case NF_DROP: {
      kfree_skb(skb);
      int err = -static_cast<int>(static_cast<s16>(verdict >> 16));
      return err ? err : -EPERM;
    }
    case NF_QUEUE: {
      int ret = nf_queue(skb, state, e, s, verdict);
      if (ret == 1)
        break;  // bypassed: on with the next hook
      return ret;
    }
    default:
      return 0;
    }
  }
  return 1;
}

int nf_inet_hook_slow(net *n, sock *sk, skbuff *skb, nf_hook_entries *e, u8 pf, unsigned int hook, net_device *in,
                      net_device *out, int (*okfn)(net *, sock *, skbuff *)) {
  nf_hook_state st{hook, pf, in, out, sk, n, okfn};
  return nf_hook_slow(skb, &st, e, 0);
}

}  // namespace zavik

// The queue verdict: one handler per namespace takes the packet and gives
// it back later through nf_reinject, which resumes the hook walk where the
// packet left it.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/nf_queue.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Moves packets out of the hook walk and back. nf_queue packs the packet, a copy of its hook state
// and the index of the queueing hook into an entry and passes it to the namespace's handler.
// nf_reinject later takes that entry with a verdict, finishes the walk and frees the entry. While
// queued, the entry holds references on the devices and the socket. The size returned here is room
// added behind the entry for a route key, which save_route_key fills; families without a key get
// 0.
u16 route_key_size(u8 family) {
  switch (family) {
  case NFPROTO_IPV4:
    return sizeof(nf_queue_route_key4);
  case NFPROTO_IPV6:
    return sizeof(nf_queue_route_key6);
  default:
    return 0;
  }
}

// A borrowed route becomes a counted one, so that it outlives the walk;
// false when the route is already being released.
bool skb_dst_force(skbuff *skb) {
  // A packet without a route also passes here, as its refdst has no flag set.
  if (!(skb->refdst & SKB_DST_NOREF))
    return true;
  auto *dst = reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  if (!atomic_inc_not_zero(&dst->__refcnt)) {
    // The count had already reached zero, so the pointer is cleared and freeing the packet cannot
    // touch the route.
    skb->refdst = 0;
    return false;
  }
  skb->refdst &= SKB_DST_PTRMASK;
  return true;
}

// Expects IPv4 or IPv6, which nf_queue checks. Addresses are copied from their fixed header
// places: source at byte 12 and destination at 16 for IPv4, 8 and 24 for IPv6.
void save_route_key(nf_queue_entry *entry) {
  const skbuff *skb = entry->skb;
  const u8 *nh = skb_network_header(skb);
  if (entry->state.family == NFPROTO_IPV4) {
    auto *key = static_cast<nf_queue_route_key4 *>(nf_queue_entry_reroute(entry));
    memcpy(&key->daddr, nh + 16, 4);
    memcpy(&key->saddr, nh + 12, 4);
    key->tos = nh[1];
    key->mark = skb->mark;
  } else {
    auto *key = static_cast<nf_queue_route_key6 *>(nf_queue_entry_reroute(entry));
    memcpy(key->daddr, nh + 24, 16);
    memcpy(key->saddr, nh + 8, 16);
    key->mark = skb->mark;
  }
}

void free_entry(nf_queue_entry *entry) { kfree(entry); }

// The caller holds the RCU read lock for as long as it uses the result. A family other than IPv4
// reads the IPv6 heads, so nf_reinject filters families first.
nf_hook_entries *hooks_of(const nf_hook_state *state) {
  net *n = state->net_;
  nf_hook_entries *const *heads = state->family == NFPROTO_IPV4 ? n->nf_hooks_ipv4 : n->nf_hooks_ipv6;
  return rcu_dereference(heads[state->hook_point]);
}

// Runs the hooks from *index on: accepts advance, a repeat calls the same
// hook again, any other verdict stops the walk. Reaching the end accepts.
unsigned int walk_from(skbuff *skb, nf_hook_state *state, const nf_hook_entries *hooks, unsigned int *index) {
  while (*index < hooks->num_hook_entries) {
    const nf_hook_entry &h = hooks->hooks[*index];
    unsigned int verdict;
    do {
      verdict = h.hook(h.priv, skb, state);
    } while (verdict == NF_REPEAT);
    // The index still names the hook that stopped the walk; nf_reinject stores it in a new entry
    // if that hook queues the packet again.
    if (verdict != NF_ACCEPT)
      return verdict;
    (*index)++;
  }
  return NF_ACCEPT;
}

}  // namespace

void nf_register_queue_handler(net *n, const nf_queue_handler *qh) {
  WARN_ON(n->nf_qh);  // a second handler replaces the first
  __atomic_store_n(&n->nf_qh, qh, __ATOMIC_RELEASE);
}

void nf_unregister_queue_handler(net *n) { __atomic_store_n(&n->nf_qh, nullptr, __ATOMIC_RELEASE); }

void nf_queue_nf_hook_drop(net *n) {
  const nf_queue_handler *qh = __atomic_load_n(&n->nf_qh, __ATOMIC_RELAXED);
  if (qh)
    qh->nf_hook_drop(n);
}

void nf_queue_entry_get_refs(nf_queue_entry *entry) {
  if (entry->state.in)
    dev_hold(entry->state.in);
  if (entry->state.out)
    dev_hold(entry->state.out);
  if (entry->state.sk)
    sock_hold(entry->state.sk);
}

void nf_queue_entry_release_refs(nf_queue_entry *entry) {
  if (entry->state.in)
    dev_put(entry->state.in);
  if (entry->state.out)
    dev_put(entry->state.out);
  if (entry->state.sk)
    sock_put(entry->state.sk);
}

// Returns 1 when the packet is still the caller's and the walk should go on with the next hook; 0
// when the packet was queued or freed.
int nf_queue(skbuff *skb, nf_hook_state *state, const nf_hook_entries *, unsigned int index, unsigned int verdict) {
  const nf_queue_handler *qh = __atomic_load_n(&state->net_->nf_qh, __ATOMIC_RELAXED);
  int status = -ESRCH;  // no handler behaves as a queue nobody listens on
  if (qh) {
    u16 size = static_cast<u16>(sizeof(nf_queue_entry) + route_key_size(state->family));
    auto *entry = static_cast<nf_queue_entry *>(kmalloc(size, GFP_ATOMIC));
    if (!entry) {
      kfree_skb(skb);
      return 0;
    }
    // The route reference is taken before the entry is filled, so a failure here has no device or
    // socket references to undo.
    if (!skb_dst_force(skb)) {
      kfree(entry);
      kfree_skb(skb);
      return 0;
    }
    *entry = nf_queue_entry{.list = {}, .skb = skb, .id = 0, .hook_index = index, .state = *state, .size = size};
    INIT_LIST_HEAD(&entry->list);
    nf_queue_entry_get_refs(entry);
    if ((state->family == NFPROTO_IPV4 || state->family == NFPROTO_IPV6) && state->hook_point == 3)
      save_route_key(entry);
    // The upper 16 bits of the verdict carry the queue number: 0x00050000 gives queue 5. Once this
    // succeeds the entry belongs to the handler and must not be touched.
    status = qh->enqueue(entry, verdict >> 16);
    if (status >= 0)
      return 0;
    nf_queue_entry_release_refs(entry);
    free_entry(entry);
  }
  // Bypass applies to a missing listener alone; any other enqueue error drops the packet even with
  // the flag set.
  if (status == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
    return 1;
  kfree_skb(skb);
  return 0;
}

void nf_reinject(nf_queue_entry *entry, unsigned int verdict) {
  skbuff *skb = entry->skb;
  nf_hook_state *state = &entry->state;
  if (state->family != NFPROTO_IPV4 && state->family != NFPROTO_IPV6) {
    WARN_ON_ONCE(1);
    nf_queue_entry_release_refs(entry);
    kfree_skb(skb);
    free_entry(entry);
    return;
  }
  rcu_read_lock();
  const nf_hook_entries *hooks = hooks_of(state);
  nf_queue_entry_release_refs(entry);
  unsigned int i = entry->hook_index;
  // The hook table may have been replaced while the packet was queued, so the saved index is
  // checked against the current one.
  if (!hooks || i >= hooks->num_hook_entries) {
    WARN_ON_ONCE(1);
    rcu_read_unlock();
    kfree_skb(skb);
    free_entry(entry);
    return;
  }
  if (verdict == NF_REPEAT)
    verdict = hooks->hooks[i].hook(hooks->hooks[i].priv, skb, state);
  if (verdict == NF_ACCEPT) {
    if (nf_reroute(skb, entry) < 0) {
      rcu_read_unlock();
      kfree_skb(skb);
      free_entry(entry);
      return;
    }
    // The queueing hook has had its say, so the walk resumes behind it: queued at index 1, it
    // continues at 2.
    i++;
    verdict = walk_from(skb, state, hooks, &i);
  }
  for (;;) {
    // The mask strips the queue number and flags, which nf_queue still receives in the full
    // verdict.
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
      local_bh_disable();
      state->okfn(state->net_, state->sk, skb);
      local_bh_enable();
      break;
    // The hook has taken over the packet, so nothing but the entry is freed.
    case NF_STOLEN:
      break;
    case NF_QUEUE:
      // A result of 1 means bypass: the remaining hooks run and their verdict goes through the
      // switch again.
      if (nf_queue(skb, state, hooks, i, verdict) == 1) {
        i++;
        verdict = walk_from(skb, state, hooks, &i);
        continue;
      }
      break;
    default:
      kfree_skb(skb);
      break;
    }
    break;
  }
  rcu_read_unlock();
  // A packet queued again travels in a new entry with its own copy of the state, so this one can
  // go.
  free_entry(entry);
}

}  // namespace zavik

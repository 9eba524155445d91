// The inet peer store: one record per remote address in a red-black tree,
// found without locks under RCU and a sequence count, and reclaimed by age
// during later insertions once nobody holds it.
#include <net/inetpeer.h>

#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/net_namespace.h>

namespace zavik {

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

namespace {

constexpr int PEER_MAX_GC = 32;
kmem_cache *peer_cachep;
inet_peer_base ipv4_peers;
bool ipv4_peers_ready;

// Keys compare word by word as unsigned numbers; an IPv4 address is
// followed by its L3 domain.
int inetpeer_addr_cmp(const inetpeer_addr *a, const inetpeer_addr *b) {
  int n = a->family == 2 ? 1 : 4;
  for (int i = 0; i < n; i++)
    if (a->a[i] != b->a[i])
      return a->a[i] < b->a[i] ? -1 : 1;
  if (a->family == 2 && a->l3mdev != b->l3mdev)
    return a->l3mdev < b->l3mdev ? -1 : 1;
  return 0;
}

void inetpeer_free_rcu(rcu_head *head) { kmem_cache_free(peer_cachep, container_of(head, inet_peer, rcu)); }

// The record of daddr, taken; or NULL with the walk's end in parent_p and
// pp_p, and up to PEER_MAX_GC records passed kept in gc_stack.
inet_peer *lookup(const inetpeer_addr *daddr, inet_peer_base *base, unsigned int seq, inet_peer **gc_stack,
                  unsigned int *gc_cnt, rb_node **parent_p, rb_node ***pp_p) {
  rb_node **pp = &base->rb_root_.rb_node, *parent = nullptr, *next;
  while ((next = rcu_dereference(*pp)) != nullptr) {
    parent = next;
    inet_peer *p = rb_entry(parent, inet_peer, rb_node_);
    int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
    if (cmp == 0) {
      if (!refcount_inc_not_zero(&p->refcnt))
        break;
      return p;
    }
    if (gc_stack) {
      if (*gc_cnt < PEER_MAX_GC)
        gc_stack[(*gc_cnt)++] = p;
    } else if (read_seqretry(&base->lock, seq)) {
      break;  // a writer changed the tree under us
    }
    pp = cmp == -1 ? &next->rb_left : &next->rb_right;
  }
  *parent_p = parent;
  *pp_p = pp;
  return nullptr;
}

// Removes the candidates that nobody but the tree holds and that are
// older than the store's fill allows.
void inet_peer_gc(inet_peer_base *base, inet_peer **gc_stack, unsigned int gc_cnt) {
  int ttl = 0;
  if (base->total < inet_peer_threshold)
    ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total / inet_peer_threshold * HZ;
  for (unsigned int i = 0; i < gc_cnt; i++) {
    inet_peer *p = gc_stack[i];
    u32 delta = static_cast<u32>(jiffies) - p->dtime;
    if (delta < static_cast<u32>(ttl) || atomic_cmpxchg(&p->refcnt.refs, 1, 0) != 1)
      gc_stack[i] = nullptr;
  }
  for (unsigned int i = 0; i < gc_cnt; i++) {
    inet_peer *p = gc_stack[i];
    if (p) {
      rb_erase(&p->rb_node_, &base->rb_root_);
      base->total--;
      call_rcu(&p->rcu, inetpeer_free_rcu);
    }
  }
}

}  // namespace

void inet_peer_base_init(inet_peer_base *base) {
  base->rb_root_ = rb_root{};
  seqlock_init(&base->lock);
  base->total = 0;
}

void inet_initpeers() {
  // Small boards keep fewer records.
  unsigned long mib = totalram_pages >> (20 - PAGE_SHIFT);
  if (mib <= 8)
    inet_peer_threshold >>= 4;
  else if (mib <= 16)
    inet_peer_threshold >>= 2;
  else if (mib <= 32)
    inet_peer_threshold >>= 1;
  peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}

inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr, int create) {
  inet_peer *gc_stack[PEER_MAX_GC];
  unsigned int gc_cnt = 0;
  rb_node *parent, **pp;
  rcu_read_lock();
  unsigned int seq = read_seqbegin(&base->lock);
  inet_peer *p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
  bool invalidated = read_seqretry(&base->lock, seq);
  rcu_read_unlock();
  if (p)
    return p;
  if (!create && !invalidated)
    return nullptr;
  // Again under the writer's side, collecting reclaim candidates.
  bh_guard bh;
  write_seqlock(&base->lock);
  gc_cnt = 0;
  p = lookup(daddr, base, seq, gc_stack, &gc_cnt, &parent, &pp);
  if (!p && create) {
    p = static_cast<inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
    if (p) {
      memset(p, 0, sizeof(*p));
      p->daddr = *daddr;
      p->dtime = static_cast<u32>(jiffies);
      refcount_set(&p->refcnt, 2);
      atomic_set(&p->rid, 0);
      p->metrics[0] = ~0u;  // the lock word
      p->rate_tokens = 0;
      p->redirect_count = 0;
      // Far enough back that the first token count starts full.
      p->rate_last = jiffies - 60 * HZ;
      rb_link_node(&p->rb_node_, parent, pp);
      rb_insert_color(&p->rb_node_, &base->rb_root_);
      base->total++;
    }
  }
  if (gc_cnt)
    inet_peer_gc(base, gc_stack, gc_cnt);
  write_sequnlock(&base->lock);
  return p;
}

void inet_putpeer(inet_peer *p) {
  p->dtime = static_cast<u32>(jiffies);
  if (refcount_dec_and_test(&p->refcnt))
    call_rcu(&p->rcu, inetpeer_free_rcu);
}

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout) {
  if (!peer)
    return true;
  constexpr int XRLIM_BURST_FACTOR = 6;
  unsigned long now = jiffies;
  unsigned long token = peer->rate_tokens + (now - peer->rate_last);
  peer->rate_last = now;
  if (token > static_cast<unsigned long>(XRLIM_BURST_FACTOR * timeout))
    token = static_cast<unsigned long>(XRLIM_BURST_FACTOR * timeout);
  bool rc = false;
  if (token >= static_cast<unsigned long>(timeout)) {
    token -= static_cast<unsigned long>(timeout);
    rc = true;
  }
  peer->rate_tokens = static_cast<u32>(token);
  return rc;
}

void inetpeer_invalidate_tree(inet_peer_base *base) {
  rb_node *p = rb_first_postorder(&base->rb_root_);
  while (p) {
    inet_peer *peer = rb_entry(p, inet_peer, rb_node_);
    p = rb_next_postorder(p);
    rb_erase(&peer->rb_node_, &base->rb_root_);
    inet_putpeer(peer);
    cond_resched();
  }
  base->total = 0;
}

inet_peer_base *net_ipv4_peers(const net *) { return ipv4_peers_ready ? &ipv4_peers : nullptr; }

int ipv4_inetpeer_init(net *) {
  inet_peer_base_init(&ipv4_peers);
  ipv4_peers_ready = true;
  return 0;
}

void ipv4_inetpeer_exit(net *) {
  ipv4_peers_ready = false;
  inetpeer_invalidate_tree(&ipv4_peers);
}

}  // namespace zavik

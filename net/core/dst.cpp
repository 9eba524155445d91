// The life cycle of destination entries (allocation with the family's gc
// hook, references with RCU-deferred freeing, detaching from a vanishing
// device), copy-on-write metrics, metadata destinations, the per-processor
// destination cache and the net-event chain.
#include <net/dst.h>

#include <net/net_namespace.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Manages the life of dst_entry objects and the structures built on them. dst_alloc or a metadata
// allocator runs dst_init; dst_hold and dst_release count users, and the last release ends in
// dst_destroy, which undoes what dst_init took. Metrics begin as this shared read-only block and
// are copied on the first write by a compare-and-exchange on _metrics. A dst_cache keeps a counted
// entry in a slot: a get that misses stamps the slot, the caller looks up a route and sets it, and
// a reset outdates slots by time alone.
const dst_metrics dst_default_metrics = {{}, {1}};

// Consumes the buffer and reports success. dst_init installs this and dst_discard_out, so an entry
// whose handlers were not yet set drops packets instead of calling through null.
int dst_discard(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

int dst_discard_out(net *, sock *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete,
              unsigned short flags) {
  dst->dev = dev;
  // This device reference is given back by dst_destroy, or moved to the loopback device by
  // dst_dev_put.
  if (dev)
    dev_hold(dev);
  dst->child = nullptr;
  dst->ops = ops;
  dst_init_metrics(dst, dst_default_metrics.metrics, true);
  dst->expires = 0;
  dst->path = dst;
  dst->from = nullptr;
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->error = 0;
  dst->obsolete = static_cast<short>(initial_obsolete);
  dst->header_len = 0;
  dst->trailer_len = 0;
  dst->tclassid = 0;
  dst->lwtstate = nullptr;
  atomic_set(&dst->__refcnt, initial_ref);
  dst->__use = 0;
  dst->lastuse = jiffies;
  dst->flags = flags;
  dst->next = nullptr;
  // dst_destroy tests the same flag before subtracting, so DST_NOCOUNT must not change during the
  // entry's life or the count drifts.
  if (!(flags & DST_NOCOUNT))
    dst_entries_add(ops, 1);
}

void *dst_alloc(dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, unsigned short flags) {
  // The size limit guards what it counts: an entry that is not counted is
  // neither refused nor a reason to collect.
  if (ops->gc && !(flags & DST_NOCOUNT) && static_cast<u32>(dst_entries_get_fast(ops)) > ops->gc_thresh) {
    // With gc_thresh 1024, a count of 1024 still allocates directly; at 1025 the hook runs first,
    // and a nonzero result refuses the entry.
    if (ops->gc(ops))
      return nullptr;
  }
  // GFP_ATOMIC because callers may be in a context that cannot sleep.
  auto *dst = static_cast<dst_entry *>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
  if (!dst)
    return nullptr;
  dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
  return dst;
}

dst_entry *dst_destroy(dst_entry *dst) {
  // The child is read now because dst is freed before the child is released.
  dst_entry *child = dst->child;
  if (!(dst->flags & DST_NOCOUNT))
    dst_entries_add(dst->ops, -1);
  // The family's hook runs while dst->dev is still referenced, so it may use the device.
  if (dst->ops->destroy)
    dst->ops->destroy(dst);
  if (dst->dev)
    dev_put(dst->dev);
  // Metadata entries come from kmalloc and their ops have no slab cache, so they need their own
  // free.
  if (dst->flags & DST_METADATA)
    metadata_dst_free(reinterpret_cast<metadata_dst *>(dst));
  else
    kmem_cache_free(dst->ops->kmem_cachep, dst);
  if (child)
    dst_release_immediate(child);
  return nullptr;
}

namespace {

void dst_destroy_rcu(rcu_head *head) { dst_destroy(container_of(head, dst_entry, rcu_head)); }

// The new count, with the warning of a count that went negative.
int dst_put_ref(dst_entry *dst, const char *func) {
  int newrefcnt = atomic_dec_return(&dst->__refcnt);
  if (newrefcnt < 0 && net_ratelimit())
    pr_warn("%s: dst:%p refcnt:%d\n", func, dst, newrefcnt);
  return newrefcnt;
}

// The last reference gone (or one too many dropped): the warning, and the
// entry freed after a grace period.
noinline void dst_release_last(dst_entry *dst, int newrefcnt) {
  if (newrefcnt < 0) {
    if (net_ratelimit())
      pr_warn("%s: dst:%p refcnt:%d\n", "dst_release", dst, newrefcnt);
    return;
  }
  // Readers under RCU may still hold the pointer without a reference, so destruction waits for
  // them.
  call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

}  // namespace

// The decrement in place; only the last reference takes the call.
void dst_release(dst_entry *dst) {
  if (!dst)
    return;
  const int newrefcnt = atomic_dec_return(&dst->__refcnt);
  if (unlikely(newrefcnt <= 0))
    dst_release_last(dst, newrefcnt);
}

// Skips the grace period, so it suits entries that no RCU reader can still reach. A count that
// falls below zero warns and frees nothing.
void dst_release_immediate(dst_entry *dst) {
  if (dst && !dst_put_ref(dst, "dst_release_immediate"))
    dst_destroy(dst);
}

// An entry whose count reached zero may already be queued for freeing, so it is not revived; the
// attempt only warns.
void dst_hold(dst_entry *dst) { WARN_ON(atomic_inc_not_zero(&dst->__refcnt) == 0); }

void dst_clone(dst_entry *dst) {
  if (dst)
    dst_hold(dst);
}

// Detaches the entry from its device without dropping a reference to the entry. Holders keep a
// usable pointer: it is marked dead, discards packets and refers to the loopback device.
void dst_dev_put(dst_entry *dst) {
  net_device *dev = dst->dev;
  dst->obsolete = DST_OBSOLETE_DEAD;
  // The hook is called before dst->dev changes, and receives the departing device.
  if (dst->ops->ifdown)
    dst->ops->ifdown(dst, dev, true);
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->dev = init_net.loopback_dev;
  dev_hold(dst->dev);
  dev_put(dev);
}

// ---- Copy-on-write metrics -------------------------------------------------------------------------------

u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old) {
  auto *p = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
  if (!p)
    return nullptr;
  // _metrics holds a pointer with flag bits in its low end, so they are masked off before use.
  auto *old_p = reinterpret_cast<dst_metrics *>(old & ~DST_METRICS_FLAGS);
  atomic_set(&p->refcnt, 1);
  memcpy(p->metrics, old_p->metrics, sizeof(p->metrics));
  unsigned long want = reinterpret_cast<unsigned long>(p);
  // The exchange succeeds only if the word is still old, so of two racing writers one installs its
  // copy and the other adopts that one. A winner that is still read-only gives null, since the
  // caller wants to write.
  unsigned long prev = cmpxchg(&dst->_metrics, old, want);
  if (prev != old) {
    // Somebody else installed a block first: use theirs.
    kfree(p);
    return (prev & DST_METRICS_READ_ONLY) ? nullptr : reinterpret_cast<u32 *>(prev & ~DST_METRICS_FLAGS);
  }
  // The entry no longer uses the old block, so its share is dropped, and the last user frees it.
  if ((prev & DST_METRICS_REFCOUNTED) && atomic_dec_and_test(&old_p->refcnt))
    kfree(old_p);
  return p->metrics;
}

void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old) {
  unsigned long want = reinterpret_cast<unsigned long>(dst_default_metrics.metrics) | DST_METRICS_READ_ONLY;
  // Only the caller whose exchange succeeds frees the block, so it is freed once, and later
  // readers find the defaults.
  if (cmpxchg(&dst->_metrics, old, want) == old)
    kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
}

// ---- Metadata destinations ----------------------------------------------------------------------------------

namespace {

dst_ops md_dst_ops = {};

int dst_md_discard(skbuff *skb) {
  WARN_ONCE(1, "Attempting to call input on metadata dst\n");
  kfree_skb(skb);
  return 0;
}

int dst_md_discard_out(net *, sock *, skbuff *skb) {
  WARN_ONCE(1, "Attempting to call output on metadata dst\n");
  kfree_skb(skb);
  return 0;
}

void __metadata_dst_init(metadata_dst *md_dst, metadata_type type, u8 optslen) {
  dst_entry *dst = &md_dst->dst;
  // The empty ops have no counter or cache to use, hence DST_NOCOUNT and DST_METADATA. The entry
  // starts with one reference and no device.
  dst_init(dst, &md_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
  dst->input = dst_md_discard;
  dst->output = dst_md_discard_out;
  // Clears everything behind the embedded dst_entry, the optslen option bytes included. The type
  // is stored afterwards because it lies in the cleared range.
  memset(reinterpret_cast<char *>(dst) + sizeof(*dst), 0, sizeof(*md_dst) + optslen - sizeof(*dst));
  md_dst->type = type;
}

}  // namespace

metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags) {
  auto *md_dst = static_cast<metadata_dst *>(kmalloc(sizeof(metadata_dst) + optslen, flags));
  if (!md_dst)
    return nullptr;
  __metadata_dst_init(md_dst, type, optslen);
  return md_dst;
}

void metadata_dst_free(metadata_dst *md_dst) {
  // Other types keep different data in the same storage, so the cache may be destroyed for tunnels
  // only.
  if (md_dst->type == METADATA_IP_TUNNEL)
    dst_cache_destroy(&md_dst->u.tun_info.dst_cache);
  kfree(md_dst);
}

// The memory comes from the per-processor allocator, so it must go back through
// metadata_dst_free_percpu, not metadata_dst_free.
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags) {
  auto *md_dst =
      static_cast<metadata_dst *>(__alloc_percpu_gfp(sizeof(metadata_dst) + optslen, 8, flags));
  if (!md_dst)
    return nullptr;
  __metadata_dst_init(per_cpu_ptr(md_dst, 0), type, optslen);
  return md_dst;
}

void metadata_dst_free_percpu(metadata_dst *md_dst) {
  metadata_dst *one = per_cpu_ptr(md_dst, 0);
  if (one->type == METADATA_IP_TUNNEL)
    dst_cache_destroy(&one->u.tun_info.dst_cache);
  free_percpu(md_dst);
}

// ---- The per-processor destination cache -------------------------------------------------------------------

struct dst_cache_pcpu {
  unsigned long refresh_ts;
  dst_entry *dst;
  u32 cookie;
  union {
    u32 in_saddr;
    u8 in6_saddr[16];
  };
};
// With 4-byte pointers this is 4 + 4 + 4 for stamp, entry and cookie, plus 16 for the address
// union.
static_assert(sizeof(void *) != 4 || sizeof(dst_cache_pcpu) == 28, "the 28-byte slot");

namespace {

void dst_cache_per_cpu_dst_set(dst_cache_pcpu *c, dst_entry *dst, u32 cookie) {
  // The old reference goes first, so when the same entry is set again the caller's own reference
  // must keep it alive.
  dst_release(c->dst);
  if (dst)
    dst_hold(dst);
  c->cookie = cookie;
  c->dst = dst;
}

dst_entry *dst_cache_per_cpu_get(dst_cache *cache, dst_cache_pcpu *c) {
  dst_entry *dst = c->dst;
  if (!dst) {
    // The stamp is taken at the miss, before the caller's route lookup. A reset during that lookup
    // is then newer than the stamp, and the result is dropped on the next get.
    c->refresh_ts = jiffies;
    return nullptr;
  }
  dst_hold(dst);
  // The comparison is strict: with reset_ts 1000, a slot stamped 1000 is stale and one stamped
  // 1001 is good. An entry marked obsolete also has to pass its family's check with the stored
  // cookie.
  if (!time_after(c->refresh_ts, cache->reset_ts) || (dst->obsolete && !dst->ops->check(dst, c->cookie))) {
    // Two references go here, the slot's through the set and the one just taken through the
    // release. A hit instead returns the latter for the caller to drop.
    dst_cache_per_cpu_dst_set(c, nullptr, 0);
    dst_release(dst);
    c->refresh_ts = jiffies;
    return nullptr;
  }
  return dst;
}

}  // namespace

dst_entry *dst_cache_get(dst_cache *cache) {
  if (!cache->cache)
    return nullptr;
  return dst_cache_per_cpu_get(cache, this_cpu_ptr(cache->cache));
}

dst_entry *dst_cache_get_ip4(dst_cache *cache, u32 *saddr) {
  if (!cache->cache)
    return nullptr;
  dst_cache_pcpu *c = this_cpu_ptr(cache->cache);
  dst_entry *dst = dst_cache_per_cpu_get(cache, c);
  if (dst)
    *saddr = c->in_saddr;
  return dst;
}

dst_entry *dst_cache_get_ip6(dst_cache *cache, u8 *saddr) {
  if (!cache->cache)
    return nullptr;
  dst_cache_pcpu *c = this_cpu_ptr(cache->cache);
  dst_entry *dst = dst_cache_per_cpu_get(cache, c);
  if (dst && saddr)
    memcpy(saddr, c->in6_saddr, 16);
  return dst;
}

void dst_cache_set_ip4(dst_cache *cache, dst_entry *dst, u32 saddr) {
  if (!cache->cache)
    return;
  dst_cache_pcpu *c = this_cpu_ptr(cache->cache);
  dst_cache_per_cpu_dst_set(c, dst, 0);
  c->in_saddr = saddr;
}

void dst_cache_set_ip6(dst_cache *cache, dst_entry *dst, const u8 *saddr, u32 cookie) {
  if (!cache->cache)
    return;
  dst_cache_pcpu *c = this_cpu_ptr(cache->cache);
  dst_cache_per_cpu_dst_set(c, dst, cookie);
  memcpy(c->in6_saddr, saddr, 16);
}

int dst_cache_init(dst_cache *cache, gfp_t gfp) {
  cache->cache = static_cast<dst_cache_pcpu *>(__alloc_percpu_gfp(sizeof(dst_cache_pcpu), alignof(dst_cache_pcpu),
                                                                   gfp | __GFP_ZERO));
  if (!cache->cache)
    return -ENOMEM;
  dst_cache_reset(cache);
  return 0;
}

// Touches no slot. Each get compares its slot's stamp with reset_ts, and drops the old entry then.
void dst_cache_reset(dst_cache *cache) { cache->reset_ts = jiffies; }

void dst_cache_destroy(dst_cache *cache) {
  if (!cache->cache)
    return;
  dst_release(per_cpu_ptr(cache->cache, 0)->dst);
  free_percpu(cache->cache);
  // With the pointer null, later gets miss, later sets do nothing and a second destroy returns at
  // once.
  cache->cache = nullptr;
}

// ---- Net events ------------------------------------------------------------------------------------------------

namespace {
// An atomic chain calls its notifiers where sleeping is not allowed, so they must not block.
ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
}

int register_netevent_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&netevent_notif_chain, nb); }
int unregister_netevent_notifier(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
int call_netevent_notifiers(unsigned long event, void *ptr) {
  return atomic_notifier_call_chain(&netevent_notif_chain, event, ptr);
}

}  // namespace zavik

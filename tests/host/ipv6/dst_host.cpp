// The destination layer's life cycle as net/core/dst.cpp has it, for the
// IPv6 route tests: allocation through the family's gc hook, references
// with RCU-deferred freeing, detaching from a device and copy-on-write
// metrics. The 64-bit host lacks the 32-bit compare-and-swap that file
// uses on the metrics word, so a plain store stands in (the tests run on
// one thread).
#include <net/dst.h>

#include <net/net_namespace.h>
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

const dst_metrics dst_default_metrics = {{}, {1}};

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
  memset(dst, 0, sizeof(*dst));
  dst->dev = dev;
  if (dev)
    dev_hold(dev);
  dst->ops = ops;
  dst_init_metrics(dst, dst_default_metrics.metrics, true);
  dst->path = dst;
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->obsolete = static_cast<short>(initial_obsolete);
  atomic_set(&dst->__refcnt, initial_ref);
  dst->lastuse = jiffies;
  dst->flags = flags;
  if (!(flags & DST_NOCOUNT))
    dst_entries_add(ops, 1);
}

void *dst_alloc(dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete, unsigned short flags) {
  // The size limit guards what it counts: an entry that is not counted is
  // neither refused nor a reason to collect.
  if (ops->gc && !(flags & DST_NOCOUNT) && static_cast<u32>(dst_entries_get_fast(ops)) > ops->gc_thresh) {
    if (ops->gc(ops))
      return nullptr;
  }
  auto *dst = static_cast<dst_entry *>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
  if (!dst)
    return nullptr;
  dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
  return dst;
}

dst_entry *dst_destroy(dst_entry *dst) {
  if (!(dst->flags & DST_NOCOUNT))
    dst_entries_add(dst->ops, -1);
  if (dst->ops->destroy)
    dst->ops->destroy(dst);
  if (dst->dev)
    dev_put(dst->dev);
  kmem_cache_free(dst->ops->kmem_cachep, dst);
  return nullptr;
}

namespace {
void dst_destroy_rcu(rcu_head *head) { dst_destroy(container_of(head, dst_entry, rcu_head)); }
}  // namespace

void dst_release(dst_entry *dst) {
  if (dst && atomic_dec_return(&dst->__refcnt) == 0)
    call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

void dst_release_immediate(dst_entry *dst) {
  if (dst && atomic_dec_return(&dst->__refcnt) == 0)
    dst_destroy(dst);
}

void dst_hold(dst_entry *dst) { WARN_ON(atomic_inc_not_zero(&dst->__refcnt) == 0); }

void dst_dev_put(dst_entry *dst) {
  net_device *dev = dst->dev;
  dst->obsolete = DST_OBSOLETE_DEAD;
  if (dst->ops->ifdown)
    dst->ops->ifdown(dst, dev, true);
  dst->input = dst_discard;
  dst->output = dst_discard_out;
  dst->dev = init_net.loopback_dev;
  dev_hold(dst->dev);
  dev_put(dev);
}

u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old) {
  auto *p = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
  if (!p)
    return nullptr;
  auto *old_p = reinterpret_cast<dst_metrics *>(old & ~DST_METRICS_FLAGS);
  atomic_set(&p->refcnt, 1);
  memcpy(p->metrics, old_p->metrics, sizeof(p->metrics));
  dst->_metrics = reinterpret_cast<unsigned long>(p);
  return p->metrics;
}

void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old) {
  dst->_metrics = reinterpret_cast<unsigned long>(dst_default_metrics.metrics) | DST_METRICS_READ_ONLY;
  kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
}

}  // namespace zavik

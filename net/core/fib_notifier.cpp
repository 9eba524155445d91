// The FIB notifier chain and the consistent registration of its listeners:
// a listener first gets every family's current state, then the events; a
// change between the two makes the registration start again.
#include <net/fib_notifier.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/rculist.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>

namespace zavik {

namespace {

// Passes FIB events to listeners on an atomic chain and lets a new listener catch up first. Each
// family hands in dump and sequence callbacks through a private copy of its template, kept on a
// list that writers change under a spinlock. Registration sums the sequence counters, dumps the
// families into the listener, joins the chain and sums again; equal sums mean that no counter
// moved in between.
ATOMIC_NOTIFIER_HEAD(fib_chain);

// Registered families of every namespace: changed under the lock, read
// under RCU.
LIST_HEAD(fib_notifier_families);
DEFINE_SPINLOCK(fib_notifier_families_lock);

constexpr int FIB_DUMP_MAX_RETRIES = 5;

// Takes RTNL itself, so register_fib_notifier must be called without it. The sum may wrap, which
// does not matter as sums are compared for equality only.
unsigned int fib_seq_sum() {
  unsigned int sum = 0;
  rtnl_lock();
  rcu_read_lock();
  fib_notifier_ops *ops;
  list_for_each_entry(ops, &fib_notifier_families, list) {
    sum += ops->fib_seq_read(ops->net_);
  }
  rcu_read_unlock();
  rtnl_unlock();
  return sum;
}

int fib_net_dump(notifier_block *nb) {
  int err = 0;
  rcu_read_guard rcu;
  fib_notifier_ops *ops;
  list_for_each_entry(ops, &fib_notifier_families, list) {
    err = ops->fib_dump(ops->net_, nb);
    if (err)
      break;
  }
  return err;
}

}  // namespace

int call_fib_notifiers(net *n, fib_event_type event, fib_notifier_info *info) {
  info->net_ = n;
  return notifier_to_errno(atomic_notifier_call_chain(&fib_chain, event, info));
}

int call_fib_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info) {
  info->net_ = n;
  return notifier_to_errno(nb->notifier_call(nb, event, info));
}

int register_fib_notifier(notifier_block *nb, void (*cb)(notifier_block *nb)) {
  for (int attempt = 0; attempt < FIB_DUMP_MAX_RETRIES; attempt++) {
    unsigned int before = fib_seq_sum();
    int err = fib_net_dump(nb);
    if (err)
      return err;
    // Joining comes before the second sum: a change after that sum arrives as an event, a change
    // before it makes the sums differ.
    atomic_notifier_chain_register(&fib_chain, nb);
    if (fib_seq_sum() == before)
      return 0;
    atomic_notifier_chain_unregister(&fib_chain, nb);
    if (cb)
      cb(nb);
  }
  return -EBUSY;
}

int unregister_fib_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&fib_chain, nb); }

fib_notifier_ops *fib_notifier_ops_register(const fib_notifier_ops *tmpl, net *n) {
  // GFP_KERNEL may sleep, so the copy is made before the spinlock is taken and thrown away if the
  // family is already present.
  auto *ops = static_cast<fib_notifier_ops *>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
  if (!ops)
    return ERR_PTR<fib_notifier_ops>(-ENOMEM);
  ops->net_ = n;
  spin_lock(&fib_notifier_families_lock);
  fib_notifier_ops *o;
  list_for_each_entry(o, &fib_notifier_families, list) {
    if (o->net_ == n && o->family == tmpl->family) {
      spin_unlock(&fib_notifier_families_lock);
      kfree(ops);
      return ERR_PTR<fib_notifier_ops>(-EEXIST);
    }
  }
  list_add_tail_rcu(&ops->list, &fib_notifier_families);
  spin_unlock(&fib_notifier_families_lock);
  return ops;
}

void fib_notifier_ops_unregister(fib_notifier_ops *ops) {
  spin_lock(&fib_notifier_families_lock);
  list_del_rcu(&ops->list);
  spin_unlock(&fib_notifier_families_lock);
  kfree_rcu(ops, rcu);
}

}  // namespace zavik

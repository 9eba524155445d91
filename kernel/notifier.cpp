// Notifier chains: insertion by priority, removal, the shared walk, and the
// locking of each kind of chain; plus the die chain of the trap paths.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/notifier.h>
#include <zavik/rcupdate.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Before the first block of lower priority, so equal priorities keep their
// registration order.
int notifier_chain_register(notifier_block **nl, notifier_block *n) {
  while (*nl) {
    if (n->priority > (*nl)->priority)
      break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

int notifier_chain_cond_register(notifier_block **nl, notifier_block *n) {
  while (*nl) {
    if (*nl == n)
      return 0;
    if (n->priority > (*nl)->priority)
      break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

int notifier_chain_unregister(notifier_block **nl, notifier_block *n) {
  while (*nl) {
    if (*nl == n) {
      rcu_assign_pointer(*nl, n->next);
      return 0;
    }
    nl = &(*nl)->next;
  }
  return -ENOENT;
}

// The next pointer is read before the call, so a callback may unregister
// its own block.
int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  notifier_block *nb = rcu_dereference_raw(*nl);

  while (nb && nr_to_call) {
    notifier_block *next_nb = rcu_dereference_raw(nb->next);
    ret = nb->notifier_call(nb, val, v);
    if (nr_calls)
      (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK)
      break;
    nb = next_nb;
    nr_to_call--;
  }
  return ret;
}

// Early start-up runs one thread with interrupts off: no lock is needed,
// and none may be taken yet.
bool early_boot() { return system_state == SYSTEM_BOOTING; }

}  // namespace

// ---- Atomic chains ------------------------------------------------------------------

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *n) {
  irq_save_guard irq;
  return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *n) {
  int ret;
  {
    irq_save_guard irq;
    ret = notifier_chain_unregister(&nh->head, n);
  }
  // No walker may still be using the block when the caller frees it.
  synchronize_rcu();
  return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  rcu_read_unlock();
  return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Blocking chains -----------------------------------------------------------------

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *n) {
  if (unlikely(early_boot()))
    return notifier_chain_register(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *n) {
  down_write(&nh->rwsem);
  int ret = notifier_chain_cond_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *n) {
  if (unlikely(early_boot()))
    return notifier_chain_unregister(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_unregister(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  // An empty chain is answered without the semaphore.
  if (rcu_access_pointer(nh->head)) {
    down_read(&nh->rwsem);
    ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    up_read(&nh->rwsem);
  }
  return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Raw chains ------------------------------------------------------------------------

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *n) {
  return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *n) {
  return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls) {
  return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains -----------------------------------------------------------------------

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n) {
  if (unlikely(early_boot()))
    return notifier_chain_register(&nh->head, n);
  mutex_guard lock(&nh->mutex);
  return notifier_chain_register(&nh->head, n);
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n) {
  if (unlikely(early_boot()))
    return notifier_chain_unregister(&nh->head, n);
  int ret;
  {
    mutex_guard lock(&nh->mutex);
    ret = notifier_chain_unregister(&nh->head, n);
  }
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

void srcu_init_notifier_head(srcu_notifier_head *nh) {
  mutex_init(&nh->mutex);
  if (init_srcu_struct(&nh->srcu) < 0)
    BUG();
  nh->head = nullptr;
}

// ---- The die chain ---------------------------------------------------------------------

namespace {
ATOMIC_NOTIFIER_HEAD(die_chain);
}  // namespace

int notify_die(die_val val, const char *str, pt_regs *regs, long err, int trap, int sig) {
  die_args args = {regs, str, err, trap, sig};
  return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(notifier_block *nb) {
  // A callback in the mapped kernel range must be reachable from fault context.
  vmalloc_sync_mappings();
  return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

}  // namespace zavik

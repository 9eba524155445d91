// Klists: reference-counted list nodes, deletion marks, removal that waits
// for the node to be unlinked, and iterators that hold the node they stand on.
#include <zavik/bug.h>
#include <zavik/klist.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

// The mark is the lowest bit of n_klist, which is free because a klist holds pointers and is
// aligned accordingly. For a list at 0x1000 a live node stores 0x1000 and a dead one 0x1001.
constexpr uintptr_t KNODE_DEAD = 1;
constexpr uintptr_t KNODE_KLIST_MASK = ~KNODE_DEAD;

klist *knode_klist(klist_node *knode) {
  return reinterpret_cast<klist *>(reinterpret_cast<uintptr_t>(knode->n_klist) & KNODE_KLIST_MASK);
}

bool knode_dead(klist_node *knode) { return reinterpret_cast<uintptr_t>(knode->n_klist) & KNODE_DEAD; }

void knode_set_klist(klist_node *knode, klist *k) {
  knode->n_klist = k;
  // The pointer given must not carry the mark.
  WARN_ON(knode_dead(knode));
}

void knode_kill(klist_node *knode) {
  // A node is killed once.
  WARN_ON(knode_dead(knode));
  // The list's address survives the mark, so an iterator still standing on a dead node can find
  // the lock in klist_put.
  knode->n_klist = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(knode->n_klist) | KNODE_DEAD);
}

// A task in klist_remove, waiting for its node to be unlinked.
struct klist_waiter {
  list_head list;
  klist_node *node;
  task_struct *process;
  // Tells the real wake-up from any other; klist_remove sleeps again until this is set.
  int woken;
};

DEFINE_SPINLOCK(klist_remove_lock);
LIST_HEAD(klist_remove_waiters);

void add_head(klist *k, klist_node *n) {
  unsigned long flags;
  spin_lock_irqsave(&k->k_lock, flags);
  list_add(&n->n_node, &k->k_list);
  spin_unlock_irqrestore(&k->k_lock, flags);
}

void add_tail(klist *k, klist_node *n) {
  unsigned long flags;
  spin_lock_irqsave(&k->k_lock, flags);
  list_add_tail(&n->n_node, &k->k_list);
  spin_unlock_irqrestore(&k->k_lock, flags);
}

// The count starts at 1, the list's own reference, which klist_del drops. get runs before the node
// is linked and without k_lock.
void klist_node_init(klist *k, klist_node *n) {
  INIT_LIST_HEAD(&n->n_node);
  kref_init(&n->n_ref);
  knode_set_klist(n, k);
  if (k->get)
    k->get(n);
}

// Runs inside kref_put with the list's k_lock held. A live node still has the list's reference, so
// reaching zero without the mark means that somebody put once too often.
void klist_release(struct kref *kref) {
  klist_node *n = container_of(kref, klist_node, n_ref);
  WARN_ON(!knode_dead(n));
  list_del(&n->n_node);
  spin_lock(&klist_remove_lock);
  list_head *pos, *tmp;
  list_for_each_safe(pos, tmp, &klist_remove_waiters) {
    klist_waiter *waiter = list_entry(pos, klist_waiter, list);
    // Waiters for the nodes of all klists share this one list.
    if (waiter->node != n)
      continue;
    list_del(&waiter->list);
    waiter->woken = 1;
    barrier();
    wake_up_process(waiter->process);
  }
  spin_unlock(&klist_remove_lock);
  // This clears the mark along with the pointer; from here on klist_node_attached is false.
  knode_set_klist(n, nullptr);
}

// Drops one reference (marking the node dead first when kill is set); true
// when that unlinked it. Call with the list lock held.
bool klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

void klist_put(klist_node *n, bool kill) {
  // Both the list and its put are read first, because klist_release clears n_klist.
  klist *k = knode_klist(n);
  void (*put)(klist_node *) = k->put;
  unsigned long flags;
  spin_lock_irqsave(&k->k_lock, flags);
  if (kill)
    knode_kill(n);
  if (!klist_dec_and_del(n))
    put = nullptr;
  spin_unlock_irqrestore(&k->k_lock, flags);
  // The callback runs only for the last reference, and after unlocking, so it may take the list
  // lock itself or free n.
  if (put)
    put(n);
}

klist_node *to_klist_node(list_head *n) { return container_of(n, klist_node, n_node); }

}  // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *)) {
  INIT_LIST_HEAD(&k->k_list);
  spin_lock_init(&k->k_lock);
  k->get = get;
  k->put = put;
}

void klist_add_head(klist_node *n, klist *k) {
  // The node is set up before it is linked, so whoever finds it in the list sees a valid count and
  // list pointer.
  klist_node_init(k, n);
  add_head(k, n);
}

void klist_add_tail(klist_node *n, klist *k) {
  klist_node_init(k, n);
  add_tail(k, n);
}

void klist_add_behind(klist_node *n, klist_node *pos) {
  // The list is taken from pos, which must therefore be attached.
  klist *k = knode_klist(pos);
  klist_node_init(k, n);
  unsigned long flags;
  spin_lock_irqsave(&k->k_lock, flags);
  list_add(&n->n_node, &pos->n_node);
  spin_unlock_irqrestore(&k->k_lock, flags);
}

void klist_add_before(klist_node *n, klist_node *pos) {
  klist *k = knode_klist(pos);
  klist_node_init(k, n);
  unsigned long flags;
  spin_lock_irqsave(&k->k_lock, flags);
  list_add_tail(&n->n_node, &pos->n_node);
  spin_unlock_irqrestore(&k->k_lock, flags);
}

// Does not wait. If an iterator stands on n, the node stays linked but marked dead until that
// iterator moves on.
void klist_del(klist_node *n) { klist_put(n, true); }

// May sleep. The caller must not hold a reference to n through an iterator of its own, or it would
// wait for itself.
void klist_remove(klist_node *n) {
  klist_waiter waiter;
  waiter.node = n;
  waiter.process = current;
  waiter.woken = 0;
  // The waiter is registered before klist_del, since that call may already unlink the node, and
  // klist_release wakes only the waiters it finds.
  spin_lock(&klist_remove_lock);
  list_add(&waiter.list, &klist_remove_waiters);
  spin_unlock(&klist_remove_lock);

  klist_del(n);

  for (;;) {
    // The state is set before woken is tested. A wake-up arriving between the test and schedule()
    // then makes the task runnable again instead of being lost.
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (read_once_ptr(waiter.woken))
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

bool klist_node_attached(klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n) {
  i->i_klist = k;
  i->i_cur = nullptr;
  // A node whose count has already reached zero cannot be held; i_cur stays null and the walk
  // starts at the end of the list.
  if (n && kref_get_unless_zero(&n->n_ref))
    i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

// Needed when a walk is left early. After klist_next or klist_prev has returned null there is
// nothing left to drop.
void klist_iter_exit(klist_iter *i) {
  if (i->i_cur) {
    klist_put(i->i_cur, false);
    i->i_cur = nullptr;
  }
}

klist_node *klist_next(klist_iter *i) {
  void (*put)(klist_node *) = i->i_klist->put;
  klist_node *last = i->i_cur;
  klist_node *next;
  unsigned long flags;

  spin_lock_irqsave(&i->i_klist->k_lock, flags);
  if (last) {
    // The neighbour is read before the reference is dropped, because dropping it may unlink last.
    next = to_klist_node(last->n_node.next);
    if (!klist_dec_and_del(last))
      put = nullptr;
  } else {
    next = to_klist_node(i->i_klist->k_list.next);
  }
  i->i_cur = nullptr;
  // The list head is converted like a node only so that the addresses can be compared; it is never
  // used as one.
  while (next != to_klist_node(&i->i_klist->k_list)) {
    // Dead nodes that other iterators keep linked are passed over. The reference to the next live
    // node is taken under the lock, before anyone can unlink it.
    if (!knode_dead(next)) {
      kref_get(&next->n_ref);
      i->i_cur = next;
      break;
    }
    next = to_klist_node(next->n_node.next);
  }
  spin_unlock_irqrestore(&i->i_klist->k_lock, flags);

  if (put && last)
    put(last);
  return i->i_cur;
}

// The same walk backwards; with no current node it starts at the tail.
klist_node *klist_prev(klist_iter *i) {
  void (*put)(klist_node *) = i->i_klist->put;
  klist_node *last = i->i_cur;
  klist_node *prev;
  unsigned long flags;

  spin_lock_irqsave(&i->i_klist->k_lock, flags);
  if (last) {
    prev = to_klist_node(last->n_node.prev);
    if (!klist_dec_and_del(last))
      put = nullptr;
  } else {
    prev = to_klist_node(i->i_klist->k_list.prev);
  }
  i->i_cur = nullptr;
  while (prev != to_klist_node(&i->i_klist->k_list)) {
    if (!knode_dead(prev)) {
      kref_get(&prev->n_ref);
      i->i_cur = prev;
      break;
    }
    prev = to_klist_node(prev->n_node.prev);
  }
  spin_unlock_irqrestore(&i->i_klist->k_lock, flags);

  if (put && last)
    put(last);
  return i->i_cur;
}

}  // namespace zavik

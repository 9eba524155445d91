// Per-task I/O contexts: creation on demand, sharing between CLONE_IO
// tasks, reference counting and release, and the links with the queues
// whose scheduler keeps per-task data.
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/iocontext.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>

#include "blk.h"

namespace zavik {

namespace {

// Gives a task an io_context on demand and ties it to request queues through io_cq links, one per
// pair of context and queue. A link sits in the context's radix tree, on the context's hlist and
// on the queue's list, and ioc_destroy_icq takes it out of the three together. When active_ref
// reaches zero the scheduler's exit hook runs for the links; when refcount does, the memory goes.
// Teardown can start from the task or from the queue, so ICQ_EXITED and ICQ_DESTROYED keep a step
// from running twice.
kmem_cache *iocontext_cachep;

// A task's context pointer is read and changed with interrupts masked: on
// this single processor that excludes every other user of it.
using task_io_lock = irq_save_guard;

// The exit step of a link: the scheduler's hook, once.
void ioc_exit_icq(io_cq *icq) {
  if (icq->flags & ICQ_EXITED)
    return;
  elevator_type *et = icq->q->elevator ? icq->q->elevator->type : nullptr;
  if (et && et->ops.elevator_exit_icq_fn)
    et->ops.elevator_exit_icq_fn(icq);
  icq->flags |= ICQ_EXITED;
}

void icq_free_icq_rcu(rcu_head *head) {
  io_cq *icq = container_of(head, io_cq, __rcu_head);
  kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Unlinks icq from its context and queue; both locks held.
void ioc_destroy_icq(io_cq *icq) {
  io_context *ioc = icq->ioc;
  request_queue *q = icq->q;
  // Reads q->elevator without a test, so links must be destroyed while the queue still has its
  // scheduler.
  elevator_type *et = q->elevator->type;
  (void)radix_tree_delete(&ioc->icq_tree, static_cast<u32>(q->id));
  hlist_del_init(&icq->ioc_node);
  list_del_init(&icq->q_node);
  // A hint left behind would hand ioc_lookup_icq a link that is about to be freed.
  if (rcu_access_pointer(ioc->icq_hint) == icq)
    rcu_assign_pointer(ioc->icq_hint, nullptr);
  ioc_exit_icq(icq);
  // Kept in the link because the free runs after a grace period and can't count on the queue's
  // scheduler by then. Readers inside ioc_lookup_icq may still look at the link until that period
  // ends.
  icq->__rcu_icq_cache = et->icq_cache;
  icq->flags |= ICQ_DESTROYED;
  call_rcu_sched(&icq->__rcu_head, icq_free_icq_rcu);
}

// The last reference went while links remained: they go here, outside
// whatever queue lock the last holder had.
void ioc_release_fn(work_struct *work) {
  io_context *ioc = container_of(work, io_context, release_work);
  {
    irq_save_guard guard;
    while (!hlist_empty(&ioc->icq_list)) {
      io_cq *icq = hlist_entry(ioc->icq_list.first, io_cq, ioc_node);
      request_queue *q = icq->q;
      spin_lock(q->queue_lock);
      ioc_destroy_icq(icq);
      spin_unlock(q->queue_lock);
    }
  }
  kmem_cache_free(iocontext_cachep, ioc);
}

}  // namespace

void get_io_context(io_context *ioc) {
  BUG_ON(atomic_read(&ioc->refcount) <= 0);
  atomic_inc(&ioc->refcount);
}

// Accepts null. The last put frees a context without links at once, but leaves one with links to
// ioc_release_fn, since destroying them takes queue locks.
void put_io_context(io_context *ioc) {
  if (!ioc)
    return;
  BUG_ON(atomic_read(&ioc->refcount) <= 0);
  if (!atomic_dec_and_test(&ioc->refcount))
    return;
  bool free_ioc = false;
  {
    irq_save_guard guard;
    if (!hlist_empty(&ioc->icq_list))
      queue_work(system_power_efficient_wq, &ioc->release_work);
    else
      free_ioc = true;
  }
  if (free_ioc)
    kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context_active(io_context *ioc) {
  if (atomic_dec_and_test(&ioc->active_ref)) {
    irq_save_guard guard;
    io_cq *icq;
    // The links stay listed until the last reference or their queue goes; here just the
    // scheduler's hook runs.
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) ioc_exit_icq(icq);
  }
  put_io_context(ioc);
}

void exit_io_context(task_struct *task) {
  io_context *ioc;
  {
    task_io_lock guard;
    ioc = task->io_context;
    // Cleared before the references are dropped, so that get_task_io_context can't find a context
    // on its way out.
    task->io_context = nullptr;
  }
  if (!ioc)
    return;
  atomic_dec(&ioc->nr_tasks);
  put_io_context_active(ioc);
}

void ioc_clear_queue(request_queue *q) {
  LIST_HEAD(icq_list);
  spin_lock_irq(q->queue_lock);
  list_splice_init(&q->icq_list, &icq_list);
  if (q->mq_ops) {
    spin_unlock_irq(q->queue_lock);
    while (!list_empty(&icq_list)) {
      io_cq *icq = list_entry(icq_list.next, io_cq, q_node);
      irq_save_guard guard;
      if (!(icq->flags & ICQ_DESTROYED))
        ioc_destroy_icq(icq);
      else
        list_del_init(&icq->q_node);
    }
    return;
  }
  while (!list_empty(&icq_list)) {
    io_cq *icq = list_entry(icq_list.next, io_cq, q_node);
    if (!(icq->flags & ICQ_DESTROYED))
      ioc_destroy_icq(icq);
    else
      list_del_init(&icq->q_node);
  }
  spin_unlock_irq(q->queue_lock);
}

// Returns 0 when the task has a context at the end, even one installed by somebody else first; the
// new one is then freed. -EBUSY means an exiting task without one.
int create_task_io_context(task_struct *task, gfp_t gfp_flags, int) {
  auto *ioc = static_cast<io_context *>(kmem_cache_zalloc(iocontext_cachep, gfp_flags));
  if (!ioc)
    return -ENOMEM;
  atomic_set(&ioc->refcount, 1);
  atomic_set(&ioc->active_ref, 1);
  atomic_set(&ioc->nr_tasks, 1);
  spin_lock_init(&ioc->lock);
  INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
  INIT_HLIST_HEAD(&ioc->icq_list);
  INIT_WORK(&ioc->release_work, ioc_release_fn);

  // An exiting task other than the caller gets none: its exit may already
  // have dropped the one it had.
  bool installed = false, has;
  {
    task_io_lock guard;
    if (!task->io_context && (task == current || !(task->flags & PF_EXITING))) {
      task->io_context = ioc;
      installed = true;
    }
    has = task->io_context;
  }
  if (!installed)
    kmem_cache_free(iocontext_cachep, ioc);
  return has ? 0 : -EBUSY;
}

// Returns the context with a reference the caller must put, or null if none could be made. The
// guard ends with the loop body, so the allocation runs outside it, and success means looking
// again.
io_context *get_task_io_context(task_struct *task, gfp_t gfp_flags, int node) {
  do {
    task_io_lock guard;
    io_context *ioc = task->io_context;
    if (ioc) {
      get_io_context(ioc);
      return ioc;
    }
  } while (!create_task_io_context(task, gfp_flags, node));
  return nullptr;
}

io_context *create_io_context(gfp_t gfp_mask, int node) {
  if (!current->io_context)
    (void)create_task_io_context(current, gfp_mask, node);
  return current->io_context;
}

io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q) {
  rcu_read_lock();
  io_cq *icq = rcu_dereference(ioc->icq_hint);
  if (!icq || icq->q != q) {
    // The tree is keyed by the queue's id, so a hit counts only when its q matches; it then
    // becomes the hint for the next lookup.
    icq = static_cast<io_cq *>(radix_tree_lookup(&ioc->icq_tree, static_cast<u32>(q->id)));
    if (icq && icq->q == q)
      rcu_assign_pointer(ioc->icq_hint, icq);
    else
      icq = nullptr;
  }
  rcu_read_unlock();
  return icq;
}

io_cq *ioc_create_icq(io_context *ioc, request_queue *q, gfp_t gfp_mask) {
  elevator_type *et = q->elevator->type;
  auto *icq = static_cast<io_cq *>(kmem_cache_zalloc(et->icq_cache, gfp_mask));
  if (!icq)
    return nullptr;
  // Tree nodes are set aside now, since the insertion below runs under spinlocks and can't sleep
  // for memory.
  if (radix_tree_maybe_preload(gfp_mask) < 0) {
    kmem_cache_free(et->icq_cache, icq);
    return nullptr;
  }
  icq->ioc = ioc;
  icq->q = q;
  INIT_LIST_HEAD(&icq->q_node);
  INIT_HLIST_NODE(&icq->ioc_node);

  spin_lock_irq(q->queue_lock);
  spin_lock(&ioc->lock);
  if (!radix_tree_insert(&ioc->icq_tree, static_cast<u32>(q->id), icq)) {
    hlist_add_head(&icq->ioc_node, &ioc->icq_list);
    list_add(&icq->q_node, &q->icq_list);
    if (et->ops.elevator_init_icq_fn)
      et->ops.elevator_init_icq_fn(icq);
  } else {
    // Insertion fails when another link for this queue got in first, and that one is returned
    // instead. If the lookup finds none, the failure had another cause and the result is null.
    kmem_cache_free(et->icq_cache, icq);
    icq = ioc_lookup_icq(ioc, q);
    if (!icq)
      pr_err("cfq: icq link failed!\n");
  }
  spin_unlock(&ioc->lock);
  spin_unlock_irq(q->queue_lock);
  radix_tree_preload_end();
  return icq;
}

io_context *io_context_of_icq(io_cq *icq) { return icq->ioc; }

// The smaller number wins. Two values without a class give the default, so the result has a class
// in any case.
u16 ioprio_best(u16 aprio, u16 bprio) {
  // A priority without a class counts as the default best-effort one.
  if (!ioprio_valid(aprio))
    aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  if (!ioprio_valid(bprio))
    bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  return aprio < bprio ? aprio : bprio;
}

int blk_ioc_init() {
  iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
  return 0;
}
blk_subsys_initcall(blk_ioc_init, "412");

}  // namespace zavik

// The I/O scheduler framework of single-queue queues: the registry of
// scheduler types, choosing and switching a queue's scheduler, the merge
// hash and sort tree schedulers share, insertion at the six points, sorting
// into the dispatch list around the boundary, and the "scheduler" attribute
// and "iosched" directory.
#include <zavik/elevator.h>

#include <zavik/blk-mq.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/iocontext.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

LIST_HEAD(elevator_list);

inline unsigned int rqhash_bucket(u64 sector) {
  return (static_cast<u32>(sector) * 0x61C88647u) >> (32 - ELV_HASH_BITS);
}

inline bool elv_rq_hashed(const request *rq) { return rq->rq_flags & RQF_HASHED; }

// A request whose end moved is re-keyed; one outside the hash (never sorted,
// or not mergeable) stays out, since a hashed request may not be started.
void elv_rqhash_rekey(request_queue *q, request *rq);

elevator_type *elevator_find(const char *name, bool mq) {
  elevator_type *e;
  list_for_each_entry(e, &elevator_list, list) {
    if (!strcmp(e->elevator_name, name) && e->uses_mq == mq)
      return e;
  }
  return nullptr;
}

void elevator_put(elevator_type *e) { module_put(e->elevator_owner); }

elevator_type *elevator_get(request_queue *q, const char *name, bool try_loading) {
  elevator_type *e = elevator_find(name, q->mq_ops != nullptr);
  if (!e && try_loading) {
    __request_module(false, "%s-iosched", name);
    e = elevator_find(name, q->mq_ops != nullptr);
  }
  if (e && !try_module_get(e->elevator_owner))
    e = nullptr;
  return e;
}

// ---- The instance's kobject: "iosched" -------------------------------------

ssize_t elv_attr_show(kobject *kobj, attribute *attr, char *page) {
  auto *entry = container_of(attr, elv_fs_entry, attr);
  auto *e = container_of(kobj, elevator_queue, kobj);
  if (!entry->show)
    return -EIO;
  mutex_lock(&e->sysfs_lock);
  const ssize_t error = e->type ? entry->show(e, page) : -ENOENT;
  mutex_unlock(&e->sysfs_lock);
  return error;
}

ssize_t elv_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  auto *entry = container_of(attr, elv_fs_entry, attr);
  auto *e = container_of(kobj, elevator_queue, kobj);
  if (!entry->store)
    return -EIO;
  mutex_lock(&e->sysfs_lock);
  const ssize_t error = e->type ? entry->store(e, page, length) : -ENOENT;
  mutex_unlock(&e->sysfs_lock);
  return error;
}

const sysfs_ops elv_sysfs_ops = {.show = elv_attr_show, .store = elv_attr_store};

void elevator_release(kobject *kobj) {
  auto *e = container_of(kobj, elevator_queue, kobj);
  elevator_put(e->type);
  kfree(e);
}

kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

// Whether the scheduler lets the bio (or request) join the request.
bool elv_iosched_allow_bio_merge(request *rq, bio *b) {
  request_queue *q = rq->q;
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_allow_bio_merge_fn)
    return e->type->ops.elevator_allow_bio_merge_fn(q, rq, b);
  return true;
}

}  // namespace

// ---- Registry -----------------------------------------------------------------

int elv_register(elevator_type *e) {
  if (e->icq_size) {
    // A type's link object begins with the common one.
    if (WARN_ON(e->icq_size < sizeof(io_cq)) || WARN_ON(e->icq_align < 4))
      return -EINVAL;
    snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
    e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
    if (!e->icq_cache)
      return -ENOMEM;
  }
  if (elevator_find(e->elevator_name, e->uses_mq)) {
    if (e->icq_cache) {
      kmem_cache_destroy(e->icq_cache);
      e->icq_cache = nullptr;
    }
    return -EBUSY;
  }
  list_add_tail(&e->list, &elevator_list);

  const char *def = "";
  if (!strcmp(e->elevator_name, elevator_choice) || (!*elevator_choice && !strcmp(e->elevator_name, "deadline")))
    def = " (default)";
  printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
  return 0;
}

void elv_unregister(elevator_type *e) {
  list_del_init(&e->list);
  if (e->icq_cache) {
    rcu_barrier_sched();
    kmem_cache_destroy(e->icq_cache);
    e->icq_cache = nullptr;
  }
}

void load_default_elevator_module() {
  if (!elevator_choice[0])
    return;
  if (!elevator_find(elevator_choice, false))
    __request_module(false, "%s-iosched", elevator_choice);
}

// ---- Instances ----------------------------------------------------------------

elevator_queue *elevator_alloc(request_queue *, elevator_type *e) {
  auto *eq = static_cast<elevator_queue *>(kzalloc(sizeof(elevator_queue), GFP_KERNEL));
  if (unlikely(!eq))
    return nullptr;
  eq->type = e;
  kobject_init(&eq->kobj, &elv_ktype);
  mutex_init(&eq->sysfs_lock);
  for (hlist_head &h : eq->hash)
    INIT_HLIST_HEAD(&h);
  eq->uses_mq = e->uses_mq;
  return eq;
}

int elevator_init(request_queue *q, const char *name) {
  elevator_type *e = nullptr;
  if (unlikely(q->elevator))
    return 0;

  INIT_LIST_HEAD(&q->queue_head);
  q->last_merge = nullptr;
  q->end_sector = 0;
  q->boundary_rq = nullptr;

  if (name) {
    e = elevator_get(q, name, true);
    if (!e)
      return -EINVAL;
  }
  if (!e && !q->mq_ops && *elevator_choice) {
    e = elevator_get(q, elevator_choice, false);
    if (!e)
      printk(KERN_ERR "I/O scheduler %s not found\n", elevator_choice);
  }
  if (!e) {
    if (q->mq_ops)
      return 0;  // no multi-queue scheduler exists: the queue runs without one
    e = elevator_get(q, "deadline", false);
    if (!e) {
      printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
      e = elevator_get(q, "noop", false);
    }
    if (!e)
      return -EINVAL;
  }
  const int err = e->ops.elevator_init_fn(q, e);
  if (err)
    elevator_put(e);
  return err;
}

void elevator_exit(request_queue *, elevator_queue *e) {
  mutex_lock(&e->sysfs_lock);
  if (e->type->ops.elevator_exit_fn)
    e->type->ops.elevator_exit_fn(e);
  mutex_unlock(&e->sysfs_lock);
  kobject_put(&e->kobj);
}

int elv_register_queue(request_queue *q) {
  elevator_queue *e = q->elevator;
  const int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
  if (error)
    return error;
  if (elv_fs_entry *attr = e->type->elevator_attrs) {
    for (; attr->attr.name; attr++) {
      if (sysfs_create_file(&e->kobj, &attr->attr))
        break;
    }
  }
  kobject_uevent(&e->kobj, KOBJ_ADD);
  e->registered = 1;
  if (!e->uses_mq && e->type->ops.elevator_registered_fn)
    e->type->ops.elevator_registered_fn(q);
  return 0;
}

void elv_unregister_queue(request_queue *q) {
  if (!q || !q->elevator)
    return;
  elevator_queue *e = q->elevator;
  kobject_uevent(&e->kobj, KOBJ_REMOVE);
  kobject_del(&e->kobj);
  e->registered = 0;
}

// ---- Merge hash and sort tree ------------------------------------------------

void elv_rqhash_add(request_queue *q, request *rq) {
  BUG_ON(elv_rq_hashed(rq));
  hlist_add_head(&rq->hash, &q->elevator->hash[rqhash_bucket(rq_end_sector(rq))]);
  rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_del(request_queue *, request *rq) {
  if (elv_rq_hashed(rq)) {
    hlist_del_init(&rq->hash);
    rq->rq_flags &= ~RQF_HASHED;
  }
}

void elv_rqhash_reposition(request_queue *q, request *rq) {
  elv_rqhash_del(q, rq);
  elv_rqhash_add(q, rq);
}

namespace {
void elv_rqhash_rekey(request_queue *q, request *rq) {
  if (elv_rq_hashed(rq))
    elv_rqhash_reposition(q, rq);
}
}  // namespace

request *elv_rqhash_find(request_queue *q, u64 offset) {
  hlist_node *next;
  request *rq;
  hlist_for_each_entry_safe(rq, next, &q->elevator->hash[rqhash_bucket(offset)], hash) {
    BUG_ON(!elv_rq_hashed(rq));
    if (unlikely(!rq_mergeable(rq))) {
      elv_rqhash_del(q, rq);
      continue;
    }
    if (rq_end_sector(rq) == offset)
      return rq;
  }
  return nullptr;
}

void elv_rb_add(rb_root *root, request *rq) {
  rb_node **p = &root->rb_node;
  rb_node *parent = nullptr;
  while (*p) {
    parent = *p;
    if (blk_rq_pos(rq) < blk_rq_pos(rb_entry_rq(parent)))
      p = &(*p)->rb_left;
    else
      p = &(*p)->rb_right;
  }
  rb_link_node(&rq->rb_node, parent, p);
  rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rb_root *root, request *rq) {
  BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
  rb_erase(&rq->rb_node, root);
  RB_CLEAR_NODE(&rq->rb_node);
}

request *elv_rb_find(rb_root *root, u64 sector) {
  rb_node *n = root->rb_node;
  while (n) {
    request *rq = rb_entry_rq(n);
    if (sector < blk_rq_pos(rq))
      n = n->rb_left;
    else if (sector > blk_rq_pos(rq))
      n = n->rb_right;
    else
      return rq;
  }
  return nullptr;
}

request *elv_rb_former_request(request_queue *, request *rq) {
  rb_node *rbprev = rb_prev(&rq->rb_node);
  return rbprev ? rb_entry_rq(rbprev) : nullptr;
}

request *elv_rb_latter_request(request_queue *, request *rq) {
  rb_node *rbnext = rb_next(&rq->rb_node);
  return rbnext ? rb_entry_rq(rbnext) : nullptr;
}

// ---- Dispatch helpers ---------------------------------------------------------

void elv_dispatch_sort(request_queue *q, request *rq) {
  if (q->last_merge == rq)
    q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;

  const u64 boundary = q->end_sector;
  list_head *entry;
  list_for_each_prev(entry, &q->queue_head) {
    request *pos = list_entry_rq(entry);
    if (req_op(rq) != req_op(pos) || rq_data_dir(rq) != rq_data_dir(pos))
      break;
    if (pos->rq_flags & (RQF_STARTED | RQF_SOFTBARRIER))
      break;
    if (blk_rq_pos(rq) >= boundary) {
      if (blk_rq_pos(pos) < boundary)
        continue;
    } else {
      if (blk_rq_pos(pos) >= boundary)
        break;
    }
    if (blk_rq_pos(rq) >= blk_rq_pos(pos))
      break;
  }
  list_add(&rq->queuelist, entry);
}

void elv_dispatch_add_tail(request_queue *q, request *rq) {
  if (q->last_merge == rq)
    q->last_merge = nullptr;
  elv_rqhash_del(q, rq);
  q->nr_sorted--;
  q->end_sector = rq_end_sector(rq);
  q->boundary_rq = rq;
  list_add_tail(&rq->queuelist, &q->queue_head);
}

// ---- Request path -------------------------------------------------------------

bool elv_bio_merge_ok(request *rq, bio *b) {
  if (!blk_rq_merge_ok(rq, b))
    return false;
  return elv_iosched_allow_bio_merge(rq, b);
}

int elv_merge(request_queue *q, request **req, bio *b) {
  elevator_queue *e = q->elevator;
  *req = nullptr;
  if (blk_queue_nomerges(q) || (b->bi_opf & REQ_NOMERGE_FLAGS))
    return ELEVATOR_NO_MERGE;

  if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
    const int ret = blk_try_merge(q->last_merge, b);
    if (ret != ELEVATOR_NO_MERGE) {
      *req = q->last_merge;
      return ret;
    }
  }
  // With nothing sorted the hash and the scheduler's own index are empty.
  if (queue_flag_test(QUEUE_FLAG_NOXMERGES, q) || !e || !q->nr_sorted)
    return ELEVATOR_NO_MERGE;

  request *rq = elv_rqhash_find(q, b->bi_iter.bi_sector);
  if (rq && elv_bio_merge_ok(rq, b)) {
    *req = rq;
    return ELEVATOR_BACK_MERGE;
  }
  if (e->type->ops.elevator_merge_fn)
    return e->type->ops.elevator_merge_fn(q, req, b);
  return ELEVATOR_NO_MERGE;
}

bool elv_attempt_insert_merge(request_queue *q, request *rq) {
  if (blk_queue_nomerges(q))
    return false;
  if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
    return true;
  if (queue_flag_test(QUEUE_FLAG_NOXMERGES, q))
    return false;

  bool ret = false;
  for (;;) {
    request *found = elv_rqhash_find(q, blk_rq_pos(rq));
    if (!found || !blk_attempt_req_merge(q, found, rq))
      break;
    ret = true;
    rq = found;
  }
  return ret;
}

void elv_merged_request(request_queue *q, request *rq, int type) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_merged_fn)
    e->type->ops.elevator_merged_fn(q, rq, type);
  if (e && type == ELEVATOR_BACK_MERGE)
    elv_rqhash_rekey(q, rq);
  q->last_merge = rq;
}

void elv_bio_merged(request_queue *q, request *rq, bio *b) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_bio_merged_fn)
    e->type->ops.elevator_bio_merged_fn(q, rq, b);
}

void elv_merge_requests(request_queue *q, request *rq, request *next) {
  elevator_queue *e = q->elevator;
  if (e) {
    if (e->type->ops.elevator_merge_req_fn && (next->rq_flags & RQF_SORTED)) {
      e->type->ops.elevator_merge_req_fn(q, rq, next);
      elv_rqhash_rekey(q, rq);
      elv_rqhash_del(q, next);
      q->nr_sorted--;
    } else {
      elv_rqhash_rekey(q, rq);
    }
  }
  q->last_merge = rq;
}

int elv_allow_rq_merge(request_queue *q, request *rq, request *next) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_allow_rq_merge_fn)
    return e->type->ops.elevator_allow_rq_merge_fn(q, rq, next);
  return 1;
}

void elv_drain_elevator(request_queue *q) {
  static int printed;
  elevator_queue *e = q->elevator;
  if (!e)
    return;
  while (e->type->ops.elevator_dispatch_fn(q, 1)) {
  }
  if (q->nr_sorted && printed++ < 10)
    printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
           e->type->elevator_name, q->nr_sorted);
}

void __elv_add_request(request_queue *q, request *rq, int where) {
  rq->q = q;
  if (rq->rq_flags & RQF_SOFTBARRIER) {
    if (!blk_rq_is_passthrough(rq)) {
      q->end_sector = rq_end_sector(rq);
      q->boundary_rq = rq;
    }
  } else if (!(rq->rq_flags & RQF_ELVPRIV) && (where == ELEVATOR_INSERT_SORT_MERGE || where == ELEVATOR_INSERT_SORT)) {
    where = ELEVATOR_INSERT_BACK;
  }
  // Without a scheduler (never the case once set up) sorted requests queue at the back.
  if (!q->elevator && (where == ELEVATOR_INSERT_SORT_MERGE || where == ELEVATOR_INSERT_SORT))
    where = ELEVATOR_INSERT_BACK;

  switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
      rq->rq_flags |= RQF_SOFTBARRIER;
      list_add(&rq->queuelist, &q->queue_head);
      break;
    case ELEVATOR_INSERT_BACK:
      rq->rq_flags |= RQF_SOFTBARRIER;
      elv_drain_elevator(q);
      list_add_tail(&rq->queuelist, &q->queue_head);
      __blk_run_queue(q);
      break;
    case ELEVATOR_INSERT_SORT_MERGE:
      if (elv_attempt_insert_merge(q, rq))
        break;
      [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
      BUG_ON(blk_rq_is_passthrough(rq));
      rq->rq_flags |= RQF_SORTED;
      q->nr_sorted++;
      if (rq_mergeable(rq)) {
        elv_rqhash_add(q, rq);
        if (!q->last_merge)
          q->last_merge = rq;
      }
      q->elevator->type->ops.elevator_add_req_fn(q, rq);
      break;
    case ELEVATOR_INSERT_FLUSH:
      rq->rq_flags |= RQF_SOFTBARRIER;
      blk_insert_flush(rq);
      break;
    default:
      printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
      BUG();
  }
}

void elv_add_request(request_queue *q, request *rq, int where) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  __elv_add_request(q, rq, where);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

void elv_requeue_request(request_queue *q, request *rq) {
  if ((rq->rq_flags & RQF_STARTED) && !blk_rq_is_passthrough(rq)) {
    q->in_flight[rq_is_sync(rq)]--;
    elevator_queue *e = q->elevator;
    if ((rq->rq_flags & RQF_SORTED) && e && e->type->ops.elevator_deactivate_req_fn)
      e->type->ops.elevator_deactivate_req_fn(q, rq);
  }
  rq->rq_flags &= ~RQF_STARTED;
  __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_completed_request(request_queue *q, request *rq) {
  elevator_queue *e = q->elevator;
  if ((rq->rq_flags & RQF_STARTED) && !blk_rq_is_passthrough(rq)) {
    q->in_flight[rq_is_sync(rq)]--;
    if ((rq->rq_flags & RQF_SORTED) && e && e->type->ops.elevator_completed_req_fn)
      e->type->ops.elevator_completed_req_fn(q, rq);
  }
}

int elv_set_request(request_queue *q, request *rq, bio *b, gfp_t gfp_mask) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_set_req_fn)
    return e->type->ops.elevator_set_req_fn(q, rq, b, gfp_mask);
  return 0;
}

void elv_put_request(request_queue *q, request *rq) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_put_req_fn)
    e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(request_queue *q, unsigned int op) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_may_queue_fn)
    return e->type->ops.elevator_may_queue_fn(q, op);
  return ELV_MQUEUE_MAY;
}

bool elv_has_icq_cache(request_queue *q) { return q->elevator && q->elevator->type->icq_cache; }

request *elv_latter_request(request_queue *q, request *rq) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_latter_req_fn)
    return e->type->ops.elevator_latter_req_fn(q, rq);
  return nullptr;
}

request *elv_former_request(request_queue *q, request *rq) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_former_req_fn)
    return e->type->ops.elevator_former_req_fn(q, rq);
  return nullptr;
}

// ---- Showing and switching ----------------------------------------------------

namespace {

// Switches a single-queue queue to the new type; on failure the old
// scheduler is put back.
int elevator_switch(request_queue *q, elevator_type *new_e) {
  elevator_queue *old = q->elevator;
  bool old_registered = false;
  int err;

  if (old) {
    blk_queue_bypass_start(q);
    old_registered = old->registered;
    if (old_registered)
      elv_unregister_queue(q);
    // The old type's per-task links go with it.
    ioc_clear_queue(q);
  }
  err = new_e->ops.elevator_init_fn(q, new_e);
  if (err)
    goto fail_init;
  if (queue_flag_test(QUEUE_FLAG_REGISTERED, q)) {
    err = elv_register_queue(q);
    if (err)
      goto fail_register;
  }
  if (old) {
    elevator_exit(q, old);
    blk_queue_bypass_end(q);
  }
  return 0;

fail_register:
  elevator_exit(q, q->elevator);  // its release drops the type
  goto restore;
fail_init:
  elevator_put(new_e);
restore:
  if (old) {
    q->elevator = old;
    if (old_registered && elv_register_queue(q))
      printk(KERN_ERR "elevator: switch to %s failed\n", new_e->elevator_name);
    blk_queue_bypass_end(q);
  } else {
    q->elevator = nullptr;
  }
  return err;
}

}  // namespace

ssize_t elv_iosched_show(request_queue *q, char *name) {
  elevator_queue *e = q->elevator;
  elevator_type *cur = e ? e->type : nullptr;
  int len = 0;

  if (!queue_flag_test(QUEUE_FLAG_STACKABLE, q))
    return sprintf(name, "none\n");
  if (!e)
    len += sprintf(name + len, "[none] ");
  elevator_type *t;
  list_for_each_entry(t, &elevator_list, list) {
    if (t == cur)
      len += sprintf(name + len, "[%s] ", t->elevator_name);
    else if (t->uses_mq == (q->mq_ops != nullptr))
      len += sprintf(name + len, "%s ", t->elevator_name);
  }
  if (q->mq_ops && e)
    len += sprintf(name + len, "none");
  len += sprintf(name + len, "\n");
  return len;
}

ssize_t elv_iosched_store(request_queue *q, const char *name, size_t count) {
  // A queue that takes no scheduler ignores the choice.
  if ((!q->mq_ops && !q->request_fn) || (q->tag_set && (q->tag_set->flags & BLK_MQ_F_NO_SCHED)))
    return static_cast<ssize_t>(count);
  if (!queue_flag_test(QUEUE_FLAG_REGISTERED, q))
    return -ENOENT;
  if (q->mq_ops) {
    // No multi-queue scheduler exists: only "none" is a valid choice.
    return !strncmp(name, "none", 4) ? static_cast<ssize_t>(count) : -EINVAL;
  }
  char elevator_name[ELV_NAME_MAX];
  (void)strscpy(elevator_name, name, sizeof(elevator_name));
  elevator_type *e = elevator_get(q, strim(elevator_name), true);
  if (!e)
    return -EINVAL;
  if (q->elevator && q->elevator->type == e) {
    elevator_put(e);
    return static_cast<ssize_t>(count);
  }
  const int ret = elevator_switch(q, e);
  return ret ? ret : static_cast<ssize_t>(count);
}

}  // namespace zavik

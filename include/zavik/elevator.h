// I/O schedulers of single-queue request queues: the registry of scheduler
// types, the per-queue instance with its "iosched" directory, and the
// helpers schedulers share (merge hash, sector-sorted tree, dispatch).
#pragma once

#include <zavik/blkdev.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/rbtree.h>
#include <zavik/sysfs.h>

namespace zavik {

struct elevator_type;
struct elevator_queue;
struct kmem_cache;
struct module;

// The single-queue operations of a scheduler type; a NULL slot is absent.
struct elevator_ops {
  int (*elevator_merge_fn)(request_queue *q, request **rq, bio *b);
  void (*elevator_merged_fn)(request_queue *q, request *rq, int type);
  void (*elevator_merge_req_fn)(request_queue *q, request *rq, request *next);
  bool (*elevator_allow_bio_merge_fn)(request_queue *q, request *rq, bio *b);
  bool (*elevator_allow_rq_merge_fn)(request_queue *q, request *rq, request *next);
  void (*elevator_bio_merged_fn)(request_queue *q, request *rq, bio *b);
  int (*elevator_dispatch_fn)(request_queue *q, int force);
  void (*elevator_add_req_fn)(request_queue *q, request *rq);
  void (*elevator_activate_req_fn)(request_queue *q, request *rq);
  void (*elevator_deactivate_req_fn)(request_queue *q, request *rq);
  void (*elevator_completed_req_fn)(request_queue *q, request *rq);
  request *(*elevator_former_req_fn)(request_queue *q, request *rq);
  request *(*elevator_latter_req_fn)(request_queue *q, request *rq);
  void (*elevator_init_icq_fn)(io_cq *icq);
  void (*elevator_exit_icq_fn)(io_cq *icq);
  int (*elevator_set_req_fn)(request_queue *q, request *rq, bio *b, gfp_t gfp);
  void (*elevator_put_req_fn)(request *rq);
  int (*elevator_may_queue_fn)(request_queue *q, unsigned int op);
  int (*elevator_init_fn)(request_queue *q, elevator_type *e);
  void (*elevator_exit_fn)(elevator_queue *e);
  void (*elevator_registered_fn)(request_queue *q);
};

// A scheduler attribute under queue/iosched.
struct elv_fs_entry {
  attribute attr;
  ssize_t (*show)(elevator_queue *e, char *page);
  ssize_t (*store)(elevator_queue *e, const char *page, size_t count);
};

inline constexpr int ELV_NAME_MAX = 16;

struct elevator_type {
  kmem_cache *icq_cache;
  elevator_ops ops;  // single-queue only: no multi-queue scheduler exists here
  size_t icq_size;
  size_t icq_align;
  elv_fs_entry *elevator_attrs;  // ended by an entry without a name
  char elevator_name[ELV_NAME_MAX];
  module *elevator_owner;
  bool uses_mq;
  char icq_cache_name[ELV_NAME_MAX + 6];
  list_head list;
};

inline constexpr int ELV_HASH_BITS = 6;

struct elevator_queue {
  elevator_type *type;
  void *elevator_data;
  kobject kobj;
  mutex sysfs_lock;
  unsigned int registered : 1;
  unsigned int uses_mq : 1;
  hlist_head hash[1 << ELV_HASH_BITS];
};

// Registry.
int elv_register(elevator_type *e);
void elv_unregister(elevator_type *e);
int elevator_setup(char *str);
void load_default_elevator_module();
// The name given with elevator= (empty without the option).
extern char elevator_choice[ELV_NAME_MAX];

// Instances.
elevator_queue *elevator_alloc(request_queue *q, elevator_type *e);
void elevator_exit(request_queue *q, elevator_queue *e);
int elv_register_queue(request_queue *q);
void elv_unregister_queue(request_queue *q);
ssize_t elv_iosched_show(request_queue *q, char *page);
ssize_t elv_iosched_store(request_queue *q, const char *page, size_t count);

// Request path (queue lock held unless stated).
bool elv_bio_merge_ok(request *rq, bio *b);
bool elv_attempt_insert_merge(request_queue *q, request *rq);
void elv_add_request(request_queue *q, request *rq, int where);  // takes the lock
void elv_requeue_request(request_queue *q, request *rq);
// A sorted request's first sight by the driver.
inline void elv_activate_rq(request_queue *q, request *rq) {
  elevator_queue *e = q->elevator;
  if (e && e->type->ops.elevator_activate_req_fn)
    e->type->ops.elevator_activate_req_fn(q, rq);
}

// Scheduler helpers.
void elv_dispatch_sort(request_queue *q, request *rq);
void elv_dispatch_add_tail(request_queue *q, request *rq);
void elv_rqhash_add(request_queue *q, request *rq);
void elv_rqhash_del(request_queue *q, request *rq);
void elv_rqhash_reposition(request_queue *q, request *rq);
request *elv_rqhash_find(request_queue *q, u64 offset);
void elv_rb_add(rb_root *root, request *rq);
void elv_rb_del(rb_root *root, request *rq);
request *elv_rb_find(rb_root *root, u64 sector);
request *elv_rb_former_request(request_queue *q, request *rq);
request *elv_rb_latter_request(request_queue *q, request *rq);

inline request *rb_entry_rq(rb_node *node) { return rb_entry(node, request, rb_node); }
inline u64 rq_end_sector(const request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

}  // namespace zavik

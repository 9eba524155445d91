// A task's I/O context: its I/O priority, its request batching state on
// request pools, and its links with the queues whose scheduler keeps
// per-task data. Tasks cloned with CLONE_IO share one.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/radix-tree.h>
#include <zavik/rcupdate.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct kmem_cache;
struct request_queue;
struct task_struct;
struct io_context;

enum : unsigned {
  ICQ_EXITED = 1u << 2,    // the scheduler's exit hook ran
  ICQ_DESTROYED = 1u << 3, // unlinked, freed after a grace period
};

// The link of one context with one queue; a scheduler type may enlarge it.
struct io_cq {
  request_queue *q;
  io_context *ioc;
  union {
    list_head q_node;
    kmem_cache *__rcu_icq_cache;  // once destroyed: the cache it goes back to
  };
  union {
    hlist_node ioc_node;
    rcu_head __rcu_head;  // once destroyed
  };
  unsigned int flags;
};

struct io_context {
  atomic_t refcount;
  atomic_t active_ref;  // tasks and users issuing I/O on its behalf
  atomic_t nr_tasks;
  spinlock_t lock;
  u16 ioprio;
  int nr_batch_requests;      // requests it may still take as a batcher
  unsigned long last_waited;  // tick when it last waited for a request
  radix_tree_root icq_tree;   // links by queue id
  io_cq *icq_hint;            // the link found last
  hlist_head icq_list;
  work_struct release_work;
};

// The task's context, created when it has none; NULL when none can be made.
io_context *create_io_context(gfp_t gfp_mask, int node);
// 0 when the task has a context afterwards, -ENOMEM or -EBUSY (exiting).
int create_task_io_context(task_struct *task, gfp_t gfp_mask, int node);
// The task's context with a new reference, created when missing; NULL on failure.
io_context *get_task_io_context(task_struct *task, gfp_t gfp_mask, int node);
void get_io_context(io_context *ioc);
void put_io_context(io_context *ioc);
void put_io_context_active(io_context *ioc);
void exit_io_context(task_struct *task);
// A task sharing ioc (CLONE_IO) counts in all three counts.
inline void ioc_task_link(io_context *ioc) {
  atomic_inc(&ioc->refcount);
  atomic_inc(&ioc->active_ref);
  atomic_inc(&ioc->nr_tasks);
}
void ioc_clear_queue(request_queue *q);

// I/O priorities: class in bits 13 to 15, data below.
inline constexpr int IOPRIO_CLASS_SHIFT = 13;
inline constexpr u16 IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
inline constexpr u16 IOPRIO_CLASS_NONE = 0;
inline constexpr u16 IOPRIO_CLASS_RT = 1;
inline constexpr u16 IOPRIO_CLASS_BE = 2;
inline constexpr u16 IOPRIO_CLASS_IDLE = 3;
inline constexpr int IOPRIO_BE_NR = 8;
inline constexpr u16 IOPRIO_NORM = 4;
inline constexpr int IOPRIO_WHO_PROCESS = 1;
inline constexpr int IOPRIO_WHO_PGRP = 2;
inline constexpr int IOPRIO_WHO_USER = 3;
inline u16 IOPRIO_PRIO_CLASS(u16 ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }
inline u16 IOPRIO_PRIO_DATA(u16 ioprio) { return ioprio & IOPRIO_PRIO_MASK; }
inline u16 IOPRIO_PRIO_VALUE(u16 cls, u16 data) { return static_cast<u16>((cls << IOPRIO_CLASS_SHIFT) | data); }
inline bool ioprio_valid(u16 ioprio) { return IOPRIO_PRIO_CLASS(ioprio) != IOPRIO_CLASS_NONE; }
// The better of two priorities.
u16 ioprio_best(u16 aprio, u16 bprio);
// 0, or -EPERM when the caller may not change task's priority.
int set_task_ioprio(task_struct *task, int ioprio);

}  // namespace zavik

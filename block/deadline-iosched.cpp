// The "deadline" scheduler: per direction a sector-sorted tree and an
// arrival FIFO. It dispatches ascending batches, prefers reads but lets
// waiting writes in after `writes_starved` read batches, and serves the
// oldest request of a direction once its expiry time has passed.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>

#include "blk.h"

namespace zavik {

namespace {

constexpr int read_expire = HZ / 2;
constexpr int write_expire = 5 * HZ;
constexpr int writes_starved = 2;
constexpr int fifo_batch = 16;
constexpr int ms_per_jiffy = 1000 / HZ;

struct deadline_state {
  rb_root sort_list[2];
  list_head fifo_list[2];
  request *next_rq[2];
  unsigned int batching;
  unsigned int starved;
  int fifo_expire[2];
  int fifo_batch;
  int writes_starved;
  int front_merges;
};

// Expiry times compare by their low 32 bits, with wrap-around.
inline u32 rq_fifo_time(const request *rq) { return static_cast<u32>(rq->fifo_time); }
inline bool fifo_time_before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }

inline deadline_state *dd_of(request_queue *q) { return static_cast<deadline_state *>(q->elevator->elevator_data); }
inline rb_root *deadline_rb_root(deadline_state *dd, request *rq) { return &dd->sort_list[rq_data_dir(rq)]; }

request *deadline_latter_request(request *rq) {
  rb_node *node = rb_next(&rq->rb_node);
  return node ? rb_entry_rq(node) : nullptr;
}

void deadline_add_rq_rb(deadline_state *dd, request *rq) { elv_rb_add(deadline_rb_root(dd, rq), rq); }

void deadline_del_rq_rb(deadline_state *dd, request *rq) {
  const int dir = rq_data_dir(rq);
  if (dd->next_rq[dir] == rq)
    dd->next_rq[dir] = deadline_latter_request(rq);
  elv_rb_del(deadline_rb_root(dd, rq), rq);
}

void deadline_remove_request(request_queue *q, request *rq) {
  deadline_state *dd = dd_of(q);
  list_del_init(&rq->queuelist);
  deadline_del_rq_rb(dd, rq);
}

void deadline_add_request(request_queue *q, request *rq) {
  deadline_state *dd = dd_of(q);
  const int dir = rq_data_dir(rq);
  deadline_add_rq_rb(dd, rq);
  rq->fifo_time = jiffies + static_cast<unsigned long>(dd->fifo_expire[dir]);
  list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

int deadline_merge(request_queue *q, request **req, bio *b) {
  deadline_state *dd = dd_of(q);
  if (dd->front_merges) {
    const u64 sector = bio_end_sector(b);
    request *rq = elv_rb_find(&dd->sort_list[bio_data_dir(b)], sector);
    if (rq) {
      BUG_ON(sector != blk_rq_pos(rq));
      if (elv_bio_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_FRONT_MERGE;
      }
    }
  }
  return ELEVATOR_NO_MERGE;
}

void deadline_merged_request(request_queue *q, request *req, int type) {
  deadline_state *dd = dd_of(q);
  // A front merge moved the start sector: re-sort.
  if (type == ELEVATOR_FRONT_MERGE) {
    elv_rb_del(deadline_rb_root(dd, req), req);
    deadline_add_rq_rb(dd, req);
  }
}

void deadline_merged_requests(request_queue *q, request *req, request *next) {
  // The survivor takes the earlier expiry and the absorbed request's place.
  if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
    if (fifo_time_before(rq_fifo_time(next), rq_fifo_time(req))) {
      list_move(&req->queuelist, &next->queuelist);
      req->fifo_time = next->fifo_time;
    }
  }
  deadline_remove_request(q, next);
}

void deadline_move_request(deadline_state *dd, request *rq) {
  request_queue *q = rq->q;
  const int dir = rq_data_dir(rq);
  dd->next_rq[0] = nullptr;
  dd->next_rq[1] = nullptr;
  dd->next_rq[dir] = deadline_latter_request(rq);
  deadline_remove_request(q, rq);
  elv_dispatch_add_tail(q, rq);
}

// Whether the oldest request of the direction has reached its expiry time.
bool deadline_check_fifo(deadline_state *dd, int dir) {
  request *rq = list_first_entry(&dd->fifo_list[dir], request, queuelist);
  return !fifo_time_before(static_cast<u32>(jiffies), rq_fifo_time(rq));
}

int deadline_dispatch_requests(request_queue *q, int) {
  deadline_state *dd = dd_of(q);
  const bool reads = !list_empty(&dd->fifo_list[0]);
  const bool writes = !list_empty(&dd->fifo_list[1]);
  request *rq = dd->next_rq[1] ? dd->next_rq[1] : dd->next_rq[0];
  int dir;

  if (rq && dd->batching < static_cast<unsigned int>(dd->fifo_batch))
    goto dispatch_request;

  if (reads) {
    BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[0]));
    if (writes && (dd->starved++ >= static_cast<unsigned int>(dd->writes_starved)))
      goto dispatch_writes;
    dir = 0;
    goto dispatch_find_request;
  }
  if (writes) {
dispatch_writes:
    BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[1]));
    dd->starved = 0;
    dir = 1;
    goto dispatch_find_request;
  }
  return 0;

dispatch_find_request:
  if (deadline_check_fifo(dd, dir) || !dd->next_rq[dir])
    rq = list_first_entry(&dd->fifo_list[dir], request, queuelist);
  else
    rq = dd->next_rq[dir];
  dd->batching = 0;

dispatch_request:
  dd->batching++;
  deadline_move_request(dd, rq);
  return 1;
}

int deadline_init_queue(request_queue *q, elevator_type *e) {
  elevator_queue *eq = elevator_alloc(q, e);
  if (!eq)
    return -ENOMEM;
  auto *dd = static_cast<deadline_state *>(kzalloc(sizeof(deadline_state), GFP_KERNEL));
  if (!dd) {
    kfree(eq);  // never added: the caller still holds the type
    return -ENOMEM;
  }
  eq->elevator_data = dd;
  for (int i = 0; i < 2; i++) {
    INIT_LIST_HEAD(&dd->fifo_list[i]);
    dd->sort_list[i] = RB_ROOT;
  }
  dd->fifo_expire[0] = read_expire;
  dd->fifo_expire[1] = write_expire;
  dd->writes_starved = writes_starved;
  dd->front_merges = 1;
  dd->fifo_batch = fifo_batch;
  queue_lock_irq(q);
  q->elevator = eq;
  queue_unlock_irq(q);
  return 0;
}

void deadline_exit_queue(elevator_queue *e) {
  auto *dd = static_cast<deadline_state *>(e->elevator_data);
  BUG_ON(!list_empty(&dd->fifo_list[0]));
  BUG_ON(!list_empty(&dd->fifo_list[1]));
  kfree(dd);
}

// ---- Tunables under queue/iosched ----------------------------------------------

// A signed decimal number; text without digits reads as 0.
int deadline_var_store(const char *page) {
  while (isspace(*page))
    page++;
  return static_cast<int>(simple_strtol(page, nullptr, 10));
}

ssize_t deadline_var_show(int var, char *page) { return sprintf(page, "%d\n", var); }

inline deadline_state *dd_of(elevator_queue *e) { return static_cast<deadline_state *>(e->elevator_data); }

ssize_t read_expire_show(elevator_queue *e, char *page) {
  return deadline_var_show(dd_of(e)->fifo_expire[0] * ms_per_jiffy, page);
}
ssize_t write_expire_show(elevator_queue *e, char *page) {
  return deadline_var_show(dd_of(e)->fifo_expire[1] * ms_per_jiffy, page);
}
ssize_t writes_starved_show(elevator_queue *e, char *page) { return deadline_var_show(dd_of(e)->writes_starved, page); }
ssize_t front_merges_show(elevator_queue *e, char *page) { return deadline_var_show(dd_of(e)->front_merges, page); }
ssize_t fifo_batch_show(elevator_queue *e, char *page) { return deadline_var_show(dd_of(e)->fifo_batch, page); }

// Milliseconds to whole jiffies, rounding up.
int expire_from_ms(int ms) {
  if (ms < 0)
    ms = 0;
  return (ms + ms_per_jiffy - 1) / ms_per_jiffy;
}

ssize_t read_expire_store(elevator_queue *e, const char *page, size_t count) {
  dd_of(e)->fifo_expire[0] = expire_from_ms(deadline_var_store(page));
  return static_cast<ssize_t>(count);
}
ssize_t write_expire_store(elevator_queue *e, const char *page, size_t count) {
  dd_of(e)->fifo_expire[1] = expire_from_ms(deadline_var_store(page));
  return static_cast<ssize_t>(count);
}
ssize_t writes_starved_store(elevator_queue *e, const char *page, size_t count) {
  dd_of(e)->writes_starved = deadline_var_store(page);
  return static_cast<ssize_t>(count);
}
ssize_t front_merges_store(elevator_queue *e, const char *page, size_t count) {
  const int v = deadline_var_store(page);
  dd_of(e)->front_merges = v < 0 ? 0 : v > 1 ? 1 : v;
  return static_cast<ssize_t>(count);
}
ssize_t fifo_batch_store(elevator_queue *e, const char *page, size_t count) {
  const int v = deadline_var_store(page);
  dd_of(e)->fifo_batch = v < 0 ? 0 : v;
  return static_cast<ssize_t>(count);
}

elv_fs_entry deadline_attrs[] = {
    {{"read_expire", 0644}, read_expire_show, read_expire_store},
    {{"write_expire", 0644}, write_expire_show, write_expire_store},
    {{"writes_starved", 0644}, writes_starved_show, writes_starved_store},
    {{"front_merges", 0644}, front_merges_show, front_merges_store},
    {{"fifo_batch", 0644}, fifo_batch_show, fifo_batch_store},
    {{nullptr, 0}, nullptr, nullptr},
};

}  // namespace

elevator_type iosched_deadline = {
    .ops =
        {
            .elevator_merge_fn = deadline_merge,
            .elevator_merged_fn = deadline_merged_request,
            .elevator_merge_req_fn = deadline_merged_requests,
            .elevator_dispatch_fn = deadline_dispatch_requests,
            .elevator_add_req_fn = deadline_add_request,
            .elevator_former_req_fn = elv_rb_former_request,
            .elevator_latter_req_fn = elv_rb_latter_request,
            .elevator_init_fn = deadline_init_queue,
            .elevator_exit_fn = deadline_exit_queue,
        },
    .elevator_attrs = deadline_attrs,
    .elevator_name = "deadline",
};

int deadline_init() { return elv_register(&iosched_deadline); }
blk_device_initcall(deadline_init, "421");

}  // namespace zavik

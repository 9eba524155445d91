// The fixtures of the block layer's tests: a disk with two partitions on a
// bio-based queue that records and ends each bio, or on a request-based one
// whose driver leaves requests for the test to complete (Block), and a
// request-based queue whose requests stay in the scheduler for the test to
// fetch (Sched).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/bio.h>
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/iocontext.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/uio.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "blk.h"
#include "block_env.h"
#include <zavik/elevator.h>

namespace zavik::blk_host {

inline void no_release(percpu_ref *) {}

// A disk of `capacity` sectors with partition 1 at 100 (200 sectors) and
// partition 2 at 300 (300 sectors).
struct fake_disk {
  gendisk disk{};
  hd_struct p1{}, p2{};
  hd_struct *parts[3];
  disk_part_tbl tbl{};

  fake_disk(const char *name, u64 capacity, request_queue *q) {
    ::snprintf(disk.disk_name, sizeof(disk.disk_name), "%s", name);
    set_capacity(&disk, capacity);
    disk.queue = q;
    hd_struct *all[3] = {&disk.part0, &p1, &p2};
    for (int i = 0; i < 3; i++) {
      all[i]->partno = i;
      all[i]->disk = &disk;
      EXPECT_EQ(0, percpu_ref_init(&all[i]->ref, no_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
      parts[i] = all[i];
    }
    p1.start_sect = 100;
    p1.nr_sects = 200;
    p2.start_sect = 300;
    p2.nr_sects = 300;
    tbl.len = 3;
    tbl.part = parts;
    disk.part_tbl = &tbl;
  }
  ~fake_disk() {
    for (hd_struct *p : parts)
      percpu_ref_exit(&p->ref);
  }
};

struct seen_bio {
  request_queue *q;
  u64 sector;
  int partno;
  unsigned int size;
  u32 opf;
  bio *b;
};
inline std::vector<seen_bio> seen;
// Called by the bio-based queue's make-request function before it ends the bio.
inline void (*make_request_hook)(request_queue *q, bio *b);

inline u32 null_make_request(request_queue *q, bio *b) {
  seen.push_back({q, b->bi_iter.bi_sector, b->bi_partno, b->bi_iter.bi_size, b->bi_opf, b});
  if (make_request_hook)
    make_request_hook(q, b);
  bio_endio(b);
  return BLK_QC_T_NONE;
}

// The request-based queue's driver: requests are taken off the dispatch
// list in order; the test completes them.
inline std::vector<request *> dispatched;
inline int request_fn_runs;
inline void take_requests(request_queue *q) {
  request_fn_runs++;
  while (request *rq = blk_fetch_request(q))
    dispatched.push_back(rq);
}

// Completions of the test's bios.
struct done_bio {
  bio *b;  // gone once recorded: compared, never read
  blk_status_t status;
  bool quiet;
};
inline std::vector<done_bio> done;
inline void record_end_io(bio *b) {
  done.push_back({b, b->bi_status, bio_flagged(b, BIO_QUIET)});
  bio_put(b);
}

// A bio of n vectors of len bytes on pages first_pfn, first_pfn + stride, ...
inline bio *make_bio(gendisk *disk, u64 sector, unsigned int n, u32 opf = REQ_OP_READ, unsigned long first_pfn = 64,
              unsigned long stride = 1, unsigned int len = 4096) {
  bio *b = bio_alloc(GFP_KERNEL, n);
  EXPECT_NE(nullptr, b);
  b->bi_disk = disk;
  b->bi_opf = opf;
  b->bi_iter.bi_sector = sector;
  b->bi_end_io = record_end_io;
  for (unsigned int i = 0; i < n; i++)
    EXPECT_EQ(static_cast<int>(len), bio_add_page(b, &mem_map[first_pfn + i * stride], len, 0));
  return b;
}

class Block : public ::testing::Test {
 protected:
  void SetUp() override {
    blk_host::block_init_once();
    blk_host::task.plug = nullptr;
    blk_host::task.bio_list = nullptr;
    exit_io_context(&blk_host::task);  // a context the block layer made
    host::reset_warnings();
    host::reset_printk();
    jiffies = 100000;
    seen.clear();
    done.clear();
    dispatched.clear();
    request_fn_runs = 0;
    make_request_hook = nullptr;
    blk_host::softirq_raised = 0;
  }
  void TearDown() override {
    // The context the block layer made for the task goes with the test.
    exit_io_context(&blk_host::task);
    // Whatever a test left dispatched is completed before the queues go.
    for (request *rq : dispatched)
      finish(rq, BLK_STS_OK);
    dispatched.clear();
    for (request_queue *q : queues)
      blk_cleanup_queue(q);
    host::run_work();  // the queues' release
    for (fake_disk *d : disks)
      delete d;
    EXPECT_EQ(0, host::kmem_cache_live(request_cachep)) << "requests leaked";
  }

  // A bio-based queue on a disk of the given capacity.
  fake_disk *bio_based(const char *name = "tdisk", u64 capacity = 1000) {
    request_queue *q = blk_alloc_queue(GFP_KERNEL);
    EXPECT_NE(nullptr, q);
    blk_queue_make_request(q, null_make_request);
    queues.push_back(q);
    auto *d = new fake_disk(name, capacity, q);
    disks.push_back(d);
    return d;
  }
  // A request-based queue on the default scheduler, out of the bypass mode
  // it starts in (as registering its disk ends it).
  fake_disk *request_based(const char *name = "rdisk", u64 capacity = 100000) {
    request_queue *q = blk_init_queue(take_requests, nullptr);
    EXPECT_NE(nullptr, q);
    blk_queue_bypass_end(q);
    queues.push_back(q);
    auto *d = new fake_disk(name, capacity, q);
    disks.push_back(d);
    return d;
  }
  static void finish(request *rq, blk_status_t status) {
    request_queue *q = rq->q;  // the request is gone afterwards
    queue_lock_irq(q);
    __blk_end_request_all(rq, status);
    queue_unlock_irq(q);
  }
  std::vector<request_queue *> queues;
  std::vector<fake_disk *> disks;
};

inline bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

// A queue whose driver leaves everything in the scheduler: the test fetches.
inline void passive_requests(request_queue *) { request_fn_runs++; }

inline elevator_queue *elv_of(request_queue *q) { return q->elevator; }

// Runs the queue's deferred run (kblockd) if one is pending.
inline void run_kblockd(request_queue *q) { flush_work(&q->delay_work.work); }

// Writes a scheduler tunable through its attribute entry; the shown value.
inline std::string tunable(request_queue *q, const char *name, const char *value = nullptr) {
  for (elv_fs_entry *a = elv_of(q)->type->elevator_attrs; a->attr.name; a++) {
    if (strcmp(a->attr.name, name))
      continue;
    if (value) {
      EXPECT_EQ(static_cast<ssize_t>(strlen(value)), a->store(elv_of(q), value, strlen(value)));
    }
    char page[64];
    const ssize_t n = a->show(elv_of(q), page);
    return std::string(page, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ADD_FAILURE() << name;
  return "";
}

class Sched : public Block {
 protected:
  request_queue *passive(const char *name = "sdisk") {
    request_queue *q = blk_init_queue(passive_requests, nullptr);
    EXPECT_NE(nullptr, q);
    blk_queue_bypass_end(q);
    queues.push_back(q);
    auto *d = new fake_disk(name, 100000, q);
    disks.push_back(d);
    disk = &d->disk;
    return q;
  }
  // Sectors of the requests the scheduler hands out, fetching n (all: 0).
  std::vector<u64> fetch(request_queue *q, size_t n = 0) {
    std::vector<u64> order;
    queue_lock_irq(q);
    while (!n || order.size() < n) {
      request *rq = blk_fetch_request(q);
      if (!rq)
        break;
      order.push_back(blk_rq_pos(rq));
      fetched.push_back(rq);
    }
    queue_unlock_irq(q);
    return order;
  }
  void TearDown() override {
    for (request *rq : fetched)
      finish(rq, BLK_STS_OK);
    fetched.clear();
    Block::TearDown();
  }
  gendisk *disk = nullptr;
  std::vector<request *> fetched;
};

}  // namespace zavik::blk_host

// Self-tests of the block layer on the processor, with the real slab, memory
// pools, workqueues and softirqs: a split read through a request-based queue
// completed piece by piece, the scheduler choice at start-up, and
// block_bench, the instructions of a 4 KiB read bio allocated, submitted and
// completed on a bio-based null queue and through the single-queue path and
// the deadline scheduler to a null request function.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/interrupt.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

void no_release(percpu_ref *) {}

// A disk of 1 GiB in 512-byte sectors behind the queue.
int setup_disk(gendisk *disk, request_queue *q, const char *name) {
  memset(disk, 0, sizeof(*disk));
  strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
  set_capacity(disk, 2u * 1024 * 1024);
  disk->queue = q;
  disk->part0.disk = disk;
  return percpu_ref_init(&disk->part0.ref, no_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL);
}

u32 null_make_request(request_queue *, bio *b) {
  bio_endio(b);
  return BLK_QC_T_NONE;
}

int completed;
blk_status_t last_status;
void put_on_end(bio *b) {
  completed++;
  last_status = b->bi_status;
  bio_put(b);
}

request *taken[4];
int nr_taken;
void take_requests(request_queue *q) {
  while (nr_taken < 4) {
    request *rq = blk_fetch_request(q);
    if (!rq)
      break;
    taken[nr_taken++] = rq;
  }
}

// A driver that ends every request it fetches at once.
void null_request_fn(request_queue *q) {
  while (request *rq = blk_fetch_request(q))
    __blk_end_request_all(rq, BLK_STS_OK);
}

}  // namespace

// Queues get "deadline" unless elevator= chose another; both types registered.
ZAVIK_SELFTEST(block_scheduler_choice, selftest_stage::late) {
  request_queue *q = blk_init_queue(null_request_fn, nullptr);
  SELFTEST_CHECK(q != nullptr);
  SELFTEST_CHECK(q->elevator != nullptr);
  // A choice that is not registered falls back to the default.
  const char *want = !strcmp(elevator_choice, "noop") ? "noop" : "deadline";
  SELFTEST_CHECK(!strcmp(q->elevator->type->elevator_name, want));
  char page[64];
  SELFTEST_CHECK_EQ(elv_iosched_show(q, page), static_cast<ssize_t>(strlen(page)));
  pr_info("block scheduler: %s", page);
  // Writes: refused before registration, an unknown name refused, the
  // current name with blanks accepted and changing nothing.
  elevator_queue *cur = q->elevator;
  mutex_lock(&q->sysfs_lock);
  SELFTEST_CHECK_EQ(elv_iosched_store(q, "noop", 4), static_cast<ssize_t>(-ENOENT));
  queue_flag_set(QUEUE_FLAG_REGISTERED, q);
  SELFTEST_CHECK_EQ(elv_iosched_store(q, "bogus\n", 6), static_cast<ssize_t>(-EINVAL));
  char same[24];
  const int n = snprintf(same, sizeof(same), "  %s \n", want);
  SELFTEST_CHECK_EQ(elv_iosched_store(q, same, static_cast<size_t>(n)), static_cast<ssize_t>(n));
  queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
  mutex_unlock(&q->sysfs_lock);
  SELFTEST_CHECK(q->elevator == cur);
  blk_cleanup_queue(q);
  return 0;
}

// A 300-sector read is cut to the default 255-sector limit; the driver ends
// the pieces a page at a time, and the bio completes once, after both.
ZAVIK_SELFTEST(block_split_read, selftest_stage::late) {
  request_queue *q = blk_init_queue(take_requests, nullptr);
  SELFTEST_CHECK(q != nullptr);
  static gendisk disk;
  SELFTEST_CHECK_EQ(setup_disk(&disk, q, "stdisk"), 0);
  page *pages = alloc_pages(GFP_KERNEL, 6);
  SELFTEST_CHECK(pages != nullptr);
  bio *b = bio_alloc(GFP_KERNEL, 38);
  SELFTEST_CHECK(b != nullptr);
  b->bi_disk = &disk;
  b->bi_iter.bi_sector = 2048;
  b->bi_end_io = put_on_end;
  for (int i = 0; i < 38; i++)
    SELFTEST_CHECK_EQ(bio_add_page(b, pages + i, 4096, 0), 4096);
  b->bi_iter.bi_size = 300 * 512;
  completed = 0;
  nr_taken = 0;
  submit_bio(b);
  SELFTEST_CHECK_EQ(nr_taken, 2);
  SELFTEST_CHECK_EQ(blk_rq_sectors(taken[0]), 255u);
  SELFTEST_CHECK_EQ(blk_rq_sectors(taken[1]), 45u);
  SELFTEST_CHECK(taken[0]->nr_phys_segments == 3);
  for (int i = 0; i < 2; i++) {
    request *rq = taken[i];
    queue_lock_irq(q);
    while (__blk_end_request_cur(rq, BLK_STS_OK)) {
    }
    queue_unlock_irq(q);
  }
  SELFTEST_CHECK_EQ(completed, 1);
  SELFTEST_CHECK_EQ(last_status, BLK_STS_OK);
  SELFTEST_CHECK_EQ(disk.part0.dkstats.ios[0], 2ul);
  SELFTEST_CHECK_EQ(disk.part0.dkstats.sectors[0], 300ul);
  blk_cleanup_queue(q);
  percpu_ref_exit(&disk.part0.ref);
  __free_pages(pages, 6);
  return 0;
}

ZAVIK_SELFTEST(block_bench, selftest_stage::late) {
  request_queue *q = blk_alloc_queue(GFP_KERNEL);
  SELFTEST_CHECK(q != nullptr);
  blk_queue_make_request(q, null_make_request);
  static gendisk disk;
  SELFTEST_CHECK_EQ(setup_disk(&disk, q, "nullb"), 0);
  page *pg = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(pg != nullptr);
  constexpr int ROUNDS = 16;
  u32 best = ~0u;
  completed = 0;
  for (int i = 0; i < ROUNDS; i++) {
    perf_start();
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->bi_disk = &disk;
    b->bi_iter.bi_sector = 8u * static_cast<unsigned>(i);
    b->bi_end_io = put_on_end;
    bio_add_page(b, pg, 4096, 0);
    submit_bio(b);
    u32 insns = perf_read();
    if (insns < best)
      best = insns;
  }
  SELFTEST_CHECK_EQ(completed, ROUNDS);
  pr_info("block bench: 4 KiB read bio allocated, submitted and completed on a bio-based null queue %u instructions (budget 800)\n",
          best);
  SELFTEST_CHECK(best < 800);
  blk_cleanup_queue(q);
  percpu_ref_exit(&disk.part0.ref);

  // The same read as a request: pool, plug-less insertion into deadline,
  // dispatch, fetch, time-out and accounting, completion.
  q = blk_init_queue(null_request_fn, nullptr);
  SELFTEST_CHECK(q != nullptr);
  blk_queue_bypass_end(q);  // as registering its disk does
  SELFTEST_CHECK_EQ(setup_disk(&disk, q, "nullrq"), 0);
  best = ~0u;
  completed = 0;
  for (int i = 0; i < ROUNDS; i++) {
    perf_start();
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->bi_disk = &disk;
    b->bi_iter.bi_sector = 64u * static_cast<unsigned>(i);
    b->bi_end_io = put_on_end;
    bio_add_page(b, pg, 4096, 0);
    submit_bio(b);
    u32 insns = perf_read();
    if (insns < best)
      best = insns;
  }
  SELFTEST_CHECK_EQ(completed, ROUNDS);
  pr_info("block bench: 4 KiB read through the single-queue path and deadline to a null request function %u instructions per request (budget 3000)\n",
          best);
  SELFTEST_CHECK(best < 3000);
  blk_cleanup_queue(q);
  percpu_ref_exit(&disk.part0.ref);
  __free_page(pg);
  return 0;
}

}  // namespace zavik

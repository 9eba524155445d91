// Request completion: the status table, progress reports that complete a
// request's bios piece by piece, finishing and the end family, and the
// per-partition I/O statistics.
#include <zavik/backing-dev.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/writeback.h>

#include "blk.h"

namespace zavik {

namespace {

// One row per status code. The row's position is the code itself; errno_val is the negative errno
// it maps to, and name is the wording for the log.
struct blk_error {
  int errno_val;
  const char *name;
};

// Indexed directly by blk_status_t, so the order of rows must follow the BLK_STS_ values. A new
// status needs its row at the matching position.
constexpr blk_error blk_errors[] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "critical nexus"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
};
constexpr unsigned int blk_nr_errors = sizeof(blk_errors) / sizeof(blk_errors[0]);
// Catches a missing or surplus row at build time, but not two rows that have changed places.
static_assert(blk_nr_errors == BLK_STS_AGAIN + 1u);

// At most 10 messages in 5 seconds, with the budget shared by all devices.
DEFINE_RATELIMIT_STATE(print_req_ratelimit, 5 * HZ, 10);

// The range test comes first because status is then used as an array index.
void print_req_error(request *req, blk_status_t status) {
  if (WARN_ON_ONCE(status >= blk_nr_errors))
    return;
  if (!___ratelimit(&print_req_ratelimit, "print_req_error"))
    return;
  printk(KERN_ERR "%s: %s error, dev %s, sector %llu\n", "print_req_error", blk_errors[status].name,
         req->rq_disk ? req->rq_disk->disk_name : "?", static_cast<unsigned long long>(blk_rq_pos(req)));
}

// Completes nbytes of one bio. The error is stored only when there is one, so a later successful
// part does not erase the failure of an earlier part.
void req_bio_endio(request *rq, bio *b, unsigned int nbytes, blk_status_t error) {
  bio_clear_flag(b, BIO_TRACE_COMPLETION);
  if (error)
    b->bi_status = error;
  if (unlikely(rq->rq_flags & RQF_QUIET))
    bio_set_flag(b, BIO_QUIET);
  bio_advance(b, nbytes);
  // A flush sequence step completes its bio when the sequence ends.
  if (b->bi_iter.bi_size == 0 && !(rq->rq_flags & RQF_FLUSH_SEQ))
    bio_endio(b);
}

// Returns true while either half still has bytes to complete. The paired request is touched only
// once rq itself is done; a repeated call finds rq without bios, gets false at once and goes on to
// next_rq.
bool blk_update_bidi_request(request *rq, blk_status_t error, unsigned int nr_bytes, unsigned int bidi_bytes) {
  if (blk_update_request(rq, error, nr_bytes))
    return true;
  if (unlikely(rq->next_rq) && blk_update_request(rq->next_rq, error, bidi_bytes))
    return true;
  if (queue_flag_test(QUEUE_FLAG_ADD_RANDOM, rq->q))
    add_disk_randomness(rq->rq_disk);
  return false;
}

// For callers that do not hold the queue lock. The bios are completed without it, and it is taken
// just for blk_finish_request.
bool blk_end_bidi_request(request *rq, blk_status_t error, unsigned int nr_bytes, unsigned int bidi_bytes) {
  request_queue *q = rq->q;
  WARN_ON_ONCE(q->mq_ops);
  if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
    return true;
  queue_lock_irq(q);
  blk_finish_request(rq, error);
  queue_unlock_irq(q);
  return false;
}

// For callers that already hold the queue lock, which blk_finish_request relies on.
bool __blk_end_bidi_request(request *rq, blk_status_t error, unsigned int nr_bytes, unsigned int bidi_bytes) {
  if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
    return true;
  blk_finish_request(rq, error);
  return false;
}

// Statistics are kept only for file-system requests of a counting queue.
bool blk_do_io_stat(const request *rq) {
  // The rq_disk test also protects the accounting functions below, which pass disk_of() on without
  // checking it.
  return rq->rq_disk && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq);
}

// Charges the time since the last stamp. With 3 requests in flight over 10 jiffies, time_in_queue
// grows by 30 and io_ticks by 10; an idle interval just moves the stamp.
void part_round_stats_single(hd_struct *part, unsigned long now, unsigned int inflight) {
  if (inflight) {
    part->dkstats.time_in_queue += inflight * (now - part->stamp);
    part->dkstats.io_ticks += now - part->stamp;
  }
  part->stamp = now;
}

gendisk *disk_of(request *rq) { return rq->rq_disk; }

}  // namespace

int blk_status_to_errno(blk_status_t status) {
  const unsigned int idx = status;
  if (WARN_ON_ONCE(idx >= blk_nr_errors))
    return -EIO;
  return blk_errors[idx].errno_val;
}

// The table holds negative errnos, so a positive or unlisted value falls through to BLK_STS_IOERR,
// while 0 matches the first row.
blk_status_t errno_to_blk_status(int errno_val) {
  for (unsigned int i = 0; i < blk_nr_errors; i++) {
    if (blk_errors[i].errno_val == errno_val)
      return static_cast<blk_status_t>(i);
  }
  return BLK_STS_IOERR;
}

// Bytes in the current segment of the first bio. A bio without data pages has no segment to
// measure, so its whole remaining size is returned.
unsigned int blk_rq_cur_bytes(const request *rq) {
  if (!rq->bio)
    return 0;
  if (!bio_has_data(rq->bio))
    return rq->bio->bi_iter.bi_size;
  return bio_iter_iovec(rq->bio, rq->bio->bi_iter).bv_len;
}

void blk_dump_rq_flags(request *rq, const char *msg) {
  printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
         static_cast<unsigned long long>(rq->cmd_flags));
  printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", static_cast<unsigned long long>(blk_rq_pos(rq)),
         blk_rq_sectors(rq), blk_rq_cur_sectors(rq));
  printk(KERN_INFO "  bio %p, biotail %p, len %u\n", static_cast<void *>(rq->bio), static_cast<void *>(rq->biotail),
         blk_rq_bytes(rq));
}

// Returns true while bios remain. With bios of 4096 and 8192 bytes and nr_bytes 6144, the first
// completes, the second advances by 2048, the length drops from 12288 to 6144 and the sector moves
// on by 12. Bytes beyond the last bio are ignored.
bool blk_update_request(request *req, blk_status_t error, unsigned int nr_bytes) {
  unsigned int total_bytes = 0;

  if (!req->bio)
    return false;
  if (unlikely(error && !blk_rq_is_passthrough(req) && !(req->rq_flags & RQF_QUIET)))
    print_req_error(req, error);

  blk_account_io_completion(req, nr_bytes);

  while (req->bio) {
    bio *b = req->bio;
    const unsigned int bio_bytes = min(b->bi_iter.bi_size, nr_bytes);
    // The request moves to the next bio before this one is completed, since completion may free
    // it. A bio of size 0 also passes this test, so it completes even when nr_bytes is 0.
    if (bio_bytes == b->bi_iter.bi_size)
      req->bio = b->bi_next;
    req_bio_endio(req, b, bio_bytes, error);
    total_bytes += bio_bytes;
    nr_bytes -= bio_bytes;
    if (!nr_bytes)
      break;
  }

  if (!req->bio) {
    req->__data_len = 0;
    return false;
  }

  req->__data_len -= total_bytes;
  if (!blk_rq_is_passthrough(req))
    req->__sector += total_bytes >> 9;

  // A mixed merge fails each part by its own fail-fast bits.
  if (req->rq_flags & RQF_MIXED_MERGE) {
    // The request takes over the bits of its new first bio, which is what lets blk_rq_err_bytes
    // count at least that bio.
    req->cmd_flags &= ~REQ_FAILFAST_MASK;
    req->cmd_flags |= req->bio->bi_opf & REQ_FAILFAST_MASK;
  }

  if (!(req->rq_flags & RQF_SPECIAL_PAYLOAD)) {
    // A driver that reported bytes the bios did not hold.
    if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
      blk_dump_rq_flags(req, "request botched");
      req->__data_len = blk_rq_cur_bytes(req);
    }
    blk_recalc_rq_segments(req);
  }
  return true;
}

// Final step after blk_update_request has returned false; runs under the queue lock. The request
// may be freed here, so callers must not use it afterwards.
void blk_finish_request(request *req, blk_status_t error) {
  request_queue *q = req->q;
  WARN_ON_ONCE(q->mq_ops);

  if (req->rq_flags & RQF_STATS)
    blk_stat_add(req);
  if (req->rq_flags & RQF_QUEUED)
    blk_queue_end_tag(q, req);
  // A request still linked on a list would leave a dangling entry once it is freed.
  BUG_ON(!list_empty(&req->queuelist));
  if (unlikely(laptop_mode) && !blk_rq_is_passthrough(req))
    laptop_io_completion(q->backing_dev_info);
  blk_delete_timer(req);
  if (req->rq_flags & RQF_DONTPREP)
    blk_unprep_request(req);
  blk_account_io_done(req);

  // With an end_io callback, neither this request nor its next_rq is released here; that is left
  // to the callback.
  if (req->end_io) {
    req->end_io(req, error);
  } else {
    if (req->next_rq)
      __blk_put_request(req->next_rq->q, req->next_rq);
    __blk_put_request(q, req);
  }
}

// Passes 0 bytes for the paired request, so a next_rq that still holds data keeps the whole
// request pending.
bool blk_end_request(request *rq, blk_status_t error, unsigned int nr_bytes) {
  WARN_ON_ONCE(rq->q->mq_ops);
  return blk_end_bidi_request(rq, error, nr_bytes, 0);
}

// Both byte counts cover everything left, so a pending result can only mean that lengths and bios
// disagree.
void blk_end_request_all(request *rq, blk_status_t error) {
  const unsigned int bidi_bytes = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  const bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
  BUG_ON(pending);
}

bool __blk_end_request(request *rq, blk_status_t error, unsigned int nr_bytes) {
  WARN_ON_ONCE(rq->q->mq_ops);
  return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void __blk_end_request_all(request *rq, blk_status_t error) {
  WARN_ON_ONCE(rq->q->mq_ops);
  const unsigned int bidi_bytes = rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
  const bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
  BUG_ON(pending);
}

// Completes just the current segment, so true is the normal answer until the last one.
bool __blk_end_request_cur(request *rq, blk_status_t error) {
  return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}

// Bytes that may be failed in one go. If two leading bios of 4096 bytes carry all the bits and a
// third of 8192 does not, the result is 8192.
unsigned int blk_rq_err_bytes(const request *rq) {
  const u32 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
  unsigned int bytes = 0;
  if (!(rq->rq_flags & RQF_MIXED_MERGE))
    return blk_rq_bytes(rq);
  // The leading bios that share every fail-fast bit of the request fail
  // together; the first that does not is retried on its own.
  for (bio *b = rq->bio; b; b = b->bi_next) {
    if ((b->bi_opf & ff) != ff)
      break;
    bytes += b->bi_iter.bi_size;
  }
  BUG_ON(blk_rq_bytes(rq) && !bytes);
  return bytes;
}

// Must run before the in-flight count changes, because the elapsed interval is charged at the old
// count. A real partition also updates part0 of its disk, and a second call within the same jiffy
// does nothing.
void part_round_stats(request_queue *q, int, hd_struct *part) {
  hd_struct *part2 = nullptr;
  const unsigned long now = jiffies;
  unsigned int inflight[2];
  int stats = 0;
  if (part->stamp != now)
    stats |= 1;
  if (part->partno) {
    part2 = &part_to_disk(part)->part0;
    if (part2->stamp != now)
      stats |= 2;
  }
  if (!stats)
    return;
  part_in_flight(q, part, inflight);
  if (stats & 2)
    part_round_stats_single(part2, now, inflight[1]);
  if (stats & 1)
    part_round_stats_single(part, now, inflight[0]);
}

void blk_account_io_completion(request *req, unsigned int bytes) {
  if (!blk_do_io_stat(req))
    return;
  const int rw = rq_data_dir(req);
  // Counted in 512-byte sectors; a remainder is dropped, so 1000 bytes add 1.
  part_stat_add(disk_of(req), req->part, sectors[rw], bytes >> 9);
}

void blk_account_io_done(request *req) {
  // A flush sequence step is counted by the request it stands for.
  if (!blk_do_io_stat(req) || (req->rq_flags & RQF_FLUSH_SEQ))
    return;
  // Unsigned subtraction stays correct when jiffies wraps.
  const unsigned long duration = jiffies - req->start_time;
  const int rw = rq_data_dir(req);
  hd_struct *part = req->part;
  part_stat_inc(disk_of(req), part, ios[rw]);
  part_stat_add(disk_of(req), part, ticks[rw], duration);
  part_round_stats(req->q, 0, part);
  part_dec_in_flight(req->q, part, rw);
  // Drops the reference that blk_account_io_start took when it set req->part.
  hd_struct_put(part);
}

// A merged bio only bumps the merge count of the request's existing partition. A new request looks
// up its partition and holds a reference to it until blk_account_io_done.
void blk_account_io_start(request *rq, bool new_io) {
  if (!blk_do_io_stat(rq))
    return;
  const int rw = rq_data_dir(rq);
  if (!new_io) {
    part_stat_inc(disk_of(rq), rq->part, merges[rw]);
    return;
  }
  hd_struct *part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
  // A partition being removed hands its I/O to the whole disk.
  if (!hd_struct_try_get(part)) {
    part = &rq->rq_disk->part0;
    hd_struct_get(part);
  }
  part_round_stats(rq->q, 0, part);
  part_inc_in_flight(rq->q, part, rw);
  rq->part = part;
}

// Accounting for I/O that has no request. The caller keeps the start time and hands it to
// generic_end_io_acct, and each start needs one end or the in-flight count drifts.
void generic_start_io_acct(request_queue *q, int rw, unsigned long sectors, hd_struct *part) {
  gendisk *disk = part_to_disk(part);
  part_round_stats(q, 0, part);
  part_stat_inc(disk, part, ios[rw]);
  part_stat_add(disk, part, sectors[rw], sectors);
  part_inc_in_flight(q, part, rw);
}

void generic_end_io_acct(request_queue *q, int rw, hd_struct *part, unsigned long start_time) {
  gendisk *disk = part_to_disk(part);
  part_stat_add(disk, part, ticks[rw], jiffies - start_time);
  part_round_stats(q, 0, part);
  part_dec_in_flight(q, part, rw);
}

}  // namespace zavik

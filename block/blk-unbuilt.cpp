// Stand-ins for the parts of the block layer still to come, named for the
// service each gives: freezing, the multi-queue path, I/O contexts,
// completion statistics and tags, disks and partitions. Each is weak; the
// real one replaces it at link time, and its entry here is then deleted.
//
// No block driver exists yet, so nothing here is reachable from user space.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/backing-dev.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

// ---- Freezing ------------------------------------------------------------------

__weak void blk_freeze_queue_start(request_queue *q) {
  if (atomic_inc_return(&q->mq_freeze_depth) == 1)
    percpu_ref_kill(&q->q_usage_counter);
}

__weak void blk_freeze_queue(request_queue *q) {
  blk_freeze_queue_start(q);
  if (!q->mq_ops)
    blk_drain_queue(q);
  wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

__weak void blk_mq_unfreeze_queue(request_queue *q) {
  const int depth = atomic_dec_return(&q->mq_freeze_depth);
  WARN_ON_ONCE(depth < 0);
  if (!depth) {
    percpu_ref_reinit(&q->q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
  }
}

// ---- The multi-queue path: no multi-queue queue can exist yet ------------------

__weak request *blk_mq_alloc_request(request_queue *, unsigned int, unsigned int) {
  return static_cast<request *>(ERR_PTR(-EOPNOTSUPP));
}
__weak void blk_mq_free_request(request *) {}
__weak void blk_mq_flush_plug_list(blk_plug *plug, bool) { INIT_LIST_HEAD(&plug->mq_list); }
__weak void blk_mq_wake_waiters(request_queue *) {}
__weak void blk_mq_rq_timed_out(request *, bool) {}

// ---- I/O contexts: a task keeps the context it was given -----------------------

__weak io_context *create_io_context(gfp_t, int) { return current->io_context; }
__weak void get_io_context(io_context *ioc) { atomic_inc(&ioc->refcount); }
__weak void put_io_context(io_context *ioc) { atomic_dec(&ioc->refcount); }
__weak io_cq *ioc_lookup_icq(io_context *, request_queue *) { return nullptr; }
__weak io_cq *ioc_create_icq(io_context *, request_queue *, gfp_t) { return nullptr; }
__weak io_context *io_context_of_icq(io_cq *) { return nullptr; }

__weak u16 ioprio_best(u16 aprio, u16 bprio) {
  // A priority without a class counts as the default best-effort one.
  if (!IOPRIO_PRIO_CLASS(aprio))
    aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  if (!IOPRIO_PRIO_CLASS(bprio))
    bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  return aprio < bprio ? aprio : bprio;
}

// ---- Completion statistics and single-queue tags: none kept -----------------

__weak void blk_stat_add(request *) {}
__weak void blk_queue_end_tag(request_queue *, request *rq) { rq->rq_flags &= ~RQF_QUEUED; }

// ---- Disks and partitions: the disk's own partition table ----------------------

__weak hd_struct *__disk_get_part(gendisk *disk, int partno) {
  disk_part_tbl *ptbl = disk->part_tbl;
  if (!ptbl || partno < 0 || partno >= ptbl->len)
    return nullptr;
  return ptbl->part[partno];
}

__weak hd_struct *disk_map_sector_rcu(gendisk *disk, u64 sector) {
  disk_part_tbl *ptbl = disk->part_tbl;
  for (int i = 1; ptbl && i < ptbl->len; i++) {
    hd_struct *part = ptbl->part[i];
    if (part && sector >= part->start_sect && sector < part->start_sect + part->nr_sects)
      return part;
  }
  return &disk->part0;
}

__weak void part_inc_in_flight(request_queue *, hd_struct *part, int rw) {
  part->in_flight[rw]++;
  if (part->partno)
    part_to_disk(part)->part0.in_flight[rw]++;
}

__weak void part_dec_in_flight(request_queue *, hd_struct *part, int rw) {
  part->in_flight[rw]--;
  if (part->partno)
    part_to_disk(part)->part0.in_flight[rw]--;
}

__weak void part_in_flight(request_queue *, hd_struct *part, unsigned int inflight[2]) {
  inflight[0] = static_cast<unsigned int>(part->in_flight[0] + part->in_flight[1]);
  inflight[1] = 0;
  if (part->partno) {
    hd_struct *whole = &part_to_disk(part)->part0;
    inflight[1] = static_cast<unsigned int>(whole->in_flight[0] + whole->in_flight[1]);
  }
}

__weak char *disk_name(gendisk *hd, int partno, char *buf) {
  if (!partno) {
    snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
  } else {
    const size_t len = strlen(hd->disk_name);
    if (len && hd->disk_name[len - 1] >= '0' && hd->disk_name[len - 1] <= '9')
      snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
    else
      snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
  }
  return buf;
}

__weak const char *bio_devname(bio *b, char *buf) {
  if (!b->bi_disk) {
    snprintf(buf, BDEVNAME_SIZE, "?");
    return buf;
  }
  return disk_name(b->bi_disk, b->bi_partno, buf);
}

// The disks' completion timing does not feed the entropy pool yet.
__weak void add_disk_randomness(gendisk *) {}

}  // namespace zavik

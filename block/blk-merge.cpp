// Segments, splitting and merging: physical segment counts of bios and
// requests, cutting a bio to the queue's limits with the remainder
// resubmitted, the checks for adding a bio to a request, joining two
// requests, and mapping a request to a scatter-gather table.
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/scatterlist.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

// Two vectors may form one segment: the queue clusters, the segment stays
// within its size limit, and they are contiguous in one boundary window.
bool bvec_joinable(const request_queue *q, const bio_vec *prv, const bio_vec *nxt, unsigned int seg_size) {
  if (!q->limits.cluster)
    return false;
  if (seg_size + nxt->bv_len > q->limits.max_segment_size)
    return false;
  if (!blk_bvec_phys_contig(prv, nxt))
    return false;
  return blk_bvec_seg_boundary(q, prv, nxt);
}

// Whether a vector starting at offset after one ending at prv leaves a gap
// under the queue's virtual boundary.
bool __bvec_gap_to_prev(const request_queue *q, const bio_vec *bprv, unsigned int offset) {
  // Expects a nonzero mask, which callers test first. With mask 4095, a vector ending at 4096
  // followed by offset 0 leaves no gap; one ending at 512 does, and so does a nonzero offset.
  return offset || ((bprv->bv_offset + bprv->bv_len) & q->limits.virt_boundary_mask);
}
bool bvec_gap_to_prev(const request_queue *q, const bio_vec *bprv, unsigned int offset) {
  if (!q->limits.virt_boundary_mask)
    return false;
  return __bvec_gap_to_prev(q, bprv, offset);
}

bio_vec bio_first_vec(bio *b) { return bio_iter_iovec(b, b->bi_iter); }
// Walks by the iterator because after a split the bio may end inside a vector or before the last
// entry of bi_io_vec. An empty bio gives a zeroed vector.
bio_vec bio_last_vec(bio *b) {
  bio_vec bv{}, last{};
  bvec_iter iter;
  bio_for_each_segment(bv, b, iter) last = bv;
  return last;
}

bool bios_segs_mergeable(request_queue *q, bio *prev, bio_vec *prev_last, bio_vec *next_first) {
  if (!blk_bvec_phys_contig(prev_last, next_first))
    return false;
  if (!blk_bvec_seg_boundary(q, prev_last, next_first))
    return false;
  if (prev->bi_seg_back_size + next_first->bv_len > q->limits.max_segment_size)
    return false;
  return true;
}

// Tells whether placing next behind prev leaves a hole at the virtual boundary. For a back merge
// prev is just the request's tail, so prev_rq is passed too, for the start of the whole request.
bool bio_will_gap(request_queue *q, request *prev_rq, bio *prev, bio *next) {
  if (!q->limits.virt_boundary_mask)
    return false;
  if (!bio_has_data(prev))
    return false;
  // The earlier data must start at offset 0.
  bio_vec pb;
  if (prev_rq)
    pb = bio_first_vec(prev_rq->bio);
  else
    pb = bio_first_vec(prev);
  if (pb.bv_offset)
    return true;
  bio_vec pl = bio_last_vec(prev);
  bio_vec nb = bio_first_vec(next);
  // Vectors that join into one segment have no seam, whatever their offsets.
  if (bios_segs_mergeable(q, prev, &pl, &nb))
    return false;
  return __bvec_gap_to_prev(q, &pl, nb.bv_offset);
}

bool req_gap_back_merge(request *req, bio *b) { return bio_will_gap(req->q, req, req->biotail, b); }
bool req_gap_front_merge(request *req, bio *b) { return bio_will_gap(req->q, nullptr, b, req->bio); }

// Counts the segments of a chain, joining vectors across bios as well, and stores the first
// segment's size in the first bio and the last one's in the last bio; stored sizes are raised,
// never lowered. Two contiguous vectors of 4096 and a third apart give 2 segments, a front size of
// 8192 and a back size of 4096.
unsigned int __blk_recalc_rq_segments(request_queue *q, bio *b, bool no_sg_merge) {
  bio_vec bv, bvprv = {nullptr, 0, 0};
  int prev = 0;
  unsigned int seg_size = 0, nr_phys_segs = 0;
  bio *fbio = b, *bbio = nullptr;
  bvec_iter iter;

  if (!b)
    return 0;
  switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
      return 0;
    case REQ_OP_WRITE_SAME:
      return 1;
    default:
      break;
  }
  for (; b; b = b->bi_next) {
    bio_for_each_segment(bv, b, iter) {
      if (no_sg_merge)
        goto new_segment;
      if (prev && bvec_joinable(q, &bvprv, &bv, seg_size)) {
        seg_size += bv.bv_len;
        bvprv = bv;
        continue;
      }
    new_segment:
      // A second segment is about to open, so seg_size holds the finished first one.
      if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
        fbio->bi_seg_front_size = seg_size;
      nr_phys_segs++;
      bvprv = bv;
      prev = 1;
      seg_size = bv.bv_len;
    }
    bbio = b;
  }
  // A single segment was never closed in the loop, so its size is recorded here.
  if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
    fbio->bi_seg_front_size = seg_size;
  if (bbio && seg_size > bbio->bi_seg_back_size)
    bbio->bi_seg_back_size = seg_size;
  return nr_phys_segs;
}

// With chunks the result is the distance to the next chunk boundary: for chunk_sectors 256 and
// offset 1000, 1000 & 255 is 232, which leaves 24. The mask needs chunk_sectors to be a power of
// two.
unsigned int blk_max_size_offset(request_queue *q, u64 offset) {
  if (!q->limits.chunk_sectors)
    return q->limits.max_sectors;
  return q->limits.chunk_sectors - static_cast<unsigned int>(offset & (q->limits.chunk_sectors - 1));
}

unsigned int blk_queue_get_max_sectors(request_queue *q, u32 op) {
  if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE)
    return min(q->limits.max_discard_sectors, BLK_MAX_DISCARD_CAP);
  if (op == REQ_OP_WRITE_SAME)
    return q->limits.max_write_same_sectors;
  if (op == REQ_OP_WRITE_ZEROES)
    return q->limits.max_write_zeroes_sectors;
  return q->limits.max_sectors;
}

// Returns the front piece, or null when no cut is made. With granularity 8, a limit of 20 and
// alignment 0, the limit drops to 16; a bio of 40 sectors at sector 5 would end its piece at 21, 5
// past a boundary, so the piece is cut to 11 sectors and the rest starts at 16.
bio *blk_bio_discard_split(request_queue *q, bio *b, bio_set *bs, unsigned int *nsegs) {
  *nsegs = 1;
  unsigned int granularity = max(q->limits.discard_granularity >> 9, 1u);
  unsigned int max_discard_sectors = min(q->limits.max_discard_sectors, BLK_MAX_DISCARD_CAP);
  max_discard_sectors -= max_discard_sectors % granularity;
  if (unlikely(!max_discard_sectors))
    return nullptr;
  if (bio_sectors(b) <= max_discard_sectors)
    return nullptr;
  unsigned int split_sectors = max_discard_sectors;
  // The next piece starts on a granularity boundary, shifted by the
  // discard alignment.
  const unsigned int alignment = (q->limits.discard_alignment >> 9) % granularity;
  u64 tmp = b->bi_iter.bi_sector + split_sectors - alignment;
  // do_div returns the remainder and leaves the quotient in tmp. split_sectors is at least one
  // granularity, so taking t off leaves at least one sector.
  const unsigned int t = do_div(tmp, granularity);
  if (split_sectors > t)
    split_sectors -= t;
  return bio_split(b, static_cast<int>(split_sectors), GFP_NOIO, bs);
}

// Cuts after limit sectors. A limit of zero makes no cut, and null means the bio stays whole.
bio *blk_bio_write_limit_split(unsigned int limit, bio *b, bio_set *bs, unsigned int *nsegs) {
  *nsegs = 1;
  if (!limit)
    return nullptr;
  if (bio_sectors(b) <= limit)
    return nullptr;
  return bio_split(b, static_cast<int>(limit), GFP_NOIO, bs);
}

// For blocks of 4096 bytes the mask is 7 sectors, so 27 becomes 24. Less than a block before a
// chunk boundary gives 0, a case blk_bio_segment_split handles in its walk.
unsigned int get_max_io_size(request_queue *q, bio *b) {
  unsigned int sectors = blk_max_size_offset(q, b->bi_iter.bi_sector);
  const unsigned int mask = queue_logical_block_size(q) - 1;
  // Whole logical blocks only.
  return sectors & ~(mask >> 9);
}

// Walks the vectors while counting segments and sectors, and cuts where a limit would be broken.
// Returns the front piece, with b left as the remainder, or null when b stays whole; *segs is the
// count for the piece that goes on.
bio *blk_bio_segment_split(request_queue *q, bio *b, bio_set *bs, unsigned int *segs) {
  bio_vec bv, bvprv, *bvprvp = nullptr;
  bvec_iter iter;
  unsigned int seg_size = 0, nsegs = 0, sectors = 0;
  unsigned int front_seg_size = b->bi_seg_front_size;
  bool do_split = true;
  bio *new_bio = nullptr;
  const unsigned int max_sectors = get_max_io_size(q, b);

  // What is left of the bio is one whole vector within the limits: one
  // segment, no split, as the walk below would find.
  const bio_vec *only = &b->bi_io_vec[b->bi_iter.bi_idx];
  if (!b->bi_iter.bi_bvec_done && b->bi_iter.bi_size && b->bi_iter.bi_size == only->bv_len &&
      (only->bv_len >> 9) <= max_sectors && queue_max_segments(q)) {
    *segs = 1;
    b->bi_seg_front_size = max(front_seg_size, only->bv_len);
    if (only->bv_len > b->bi_seg_back_size)
      b->bi_seg_back_size = only->bv_len;
    return nullptr;
  }

  bio_for_each_segment(bv, b, iter) {
    // A gap can't lie inside one piece, so this one ends before the vector.
    if (bvprvp && bvec_gap_to_prev(q, bvprvp, bv.bv_offset))
      goto split;
    if (sectors + (bv.bv_len >> 9) > max_sectors) {
      // The split falls inside this vector.
      if (nsegs < queue_max_segments(q) && sectors < max_sectors) {
        // Part of the vector still fits and counts as one more segment. With a limit of 12 sectors
        // and vectors of 8, the first gives sectors 8; the second would reach 16, so nsegs becomes
        // 2 and the cut falls at 12. With no segment or sector left, the cut falls before the
        // vector.
        nsegs++;
        sectors = max_sectors;
      }
      if (sectors)
        goto split;
      // A limit of 0 sectors: take the vector whole and go on.
    }
    if (bvprvp && bvec_joinable(q, bvprvp, &bv, seg_size)) {
      seg_size += bv.bv_len;
      bvprv = bv;
      bvprvp = &bvprv;
      sectors += bv.bv_len >> 9;
      if (nsegs == 1 && seg_size > front_seg_size)
        front_seg_size = seg_size;
      continue;
    }
    // A vector that needs a segment beyond the limit starts the next piece.
    if (nsegs == queue_max_segments(q))
      goto split;
    nsegs++;
    bvprv = bv;
    bvprvp = &bvprv;
    seg_size = bv.bv_len;
    sectors += bv.bv_len >> 9;
    if (nsegs == 1 && seg_size > front_seg_size)
      front_seg_size = seg_size;
  }
  do_split = false;
split:
  *segs = nsegs;
  if (do_split) {
    new_bio = bio_split(b, static_cast<int>(sectors), GFP_NOIO, bs);
    // The sizes were measured on the front piece, so they go there and not on the remainder.
    if (new_bio)
      b = new_bio;
  }
  b->bi_seg_front_size = front_seg_size;
  if (seg_size > b->bi_seg_back_size)
    b->bi_seg_back_size = seg_size;
  return do_split ? new_bio : nullptr;
}

// Adds the bio's segments to the request's count if they fit. Segments that might join where the
// two meet aren't deducted, so the sum can be too high. A refusal marks the request so that it
// isn't tried again.
bool ll_new_hw_segment(request_queue *q, request *req, bio *b) {
  const unsigned int nr_phys_segs = bio_phys_segments(q, b);
  if (req->nr_phys_segments + nr_phys_segs > queue_max_segments(q)) {
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
      q->last_merge = nullptr;
    return false;
  }
  req->nr_phys_segments = static_cast<u16>(req->nr_phys_segments + nr_phys_segs);
  return true;
}

bool ll_merge_requests_fn(request_queue *q, request *req, request *next) {
  unsigned int total_phys_segments;
  const unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;

  if (req_gap_back_merge(req, next->bio))
    return false;
  if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
    return false;

  total_phys_segments = req->nr_phys_segments + next->nr_phys_segments;
  if (q->limits.cluster && seg_size <= q->limits.max_segment_size) {
    bool contig = true;
    if (bio_has_data(req->biotail)) {
      bio_vec pl = bio_last_vec(req->biotail);
      bio_vec nf = bio_first_vec(next->bio);
      contig = blk_bvec_phys_contig(&pl, &nf) && blk_bvec_seg_boundary(q, &pl, &nf);
    }
    // The two segments at the seam become one: 3 and 2 give 4, not 5. If req was a single segment,
    // the joined one is now its front: 4096 and 8192 give 12288. The same holds for the back of
    // next.
    if (contig) {
      if (req->nr_phys_segments == 1)
        req->bio->bi_seg_front_size = seg_size;
      if (next->nr_phys_segments == 1)
        next->biotail->bi_seg_back_size = seg_size;
      total_phys_segments--;
    }
  }
  if (total_phys_segments > queue_max_segments(q))
    return false;
  req->nr_phys_segments = static_cast<u16>(total_phys_segments);
  return true;
}

unsigned short blk_rq_nr_discard_segments(request *rq) { return rq->nr_phys_segments ? rq->nr_phys_segments : 1; }

// Discard ranges stay apart, so the counts simply add up: 2 and 1 give 3. A refusal marks req
// unmergeable.
bool req_attempt_discard_merge(request_queue *q, request *req, request *next) {
  const unsigned short segments = blk_rq_nr_discard_segments(req);
  if (segments >= q->limits.max_discard_segments)
    goto no_merge;
  if (blk_rq_sectors(req) + bio_sectors(next->bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
    goto no_merge;
  req->nr_phys_segments = static_cast<u16>(segments + blk_rq_nr_discard_segments(next));
  return true;
no_merge:
  req->cmd_flags |= REQ_NOMERGE;
  return false;
}

bool blk_write_same_mergeable(bio *a, bio *b) {
  // The page and offset must be the same, as the merged request carries a single payload; equal
  // contents in another page don't count.
  return a->bi_io_vec[0].bv_page == b->bi_io_vec[0].bv_page &&
         a->bi_io_vec[0].bv_offset == b->bi_io_vec[0].bv_offset;
}

// A device that takes several ranges can merge discards that aren't adjacent, so callers test this
// before positions.
bool blk_discard_mergable(request *req) {
  return req_op(req) == REQ_OP_DISCARD && req->q->limits.max_discard_segments > 1;
}

// Joins next into req, which lies before it: next is returned for the
// caller to free, or NULL when they may not join.
request *attempt_merge(request_queue *q, request *req, request *next) {
  if (!rq_mergeable(req) || !rq_mergeable(next))
    return nullptr;
  if (req_op(req) != req_op(next))
    return nullptr;
  if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || (!q->mq_ops && next->special))
    return nullptr;
  if (req_op(req) == REQ_OP_WRITE_SAME && !blk_write_same_mergeable(req->bio, next->bio))
    return nullptr;
  if (req->write_hint != next->write_hint)
    return nullptr;

  bool discard = false;
  // Both branches change the segment count of req when they succeed, so no check may refuse after
  // them.
  if (blk_discard_mergable(req)) {
    if (!req_attempt_discard_merge(q, req, next))
      return nullptr;
    discard = true;
  } else {
    if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
      return nullptr;
    if ((!q->mq_ops && req->special) || !ll_merge_requests_fn(q, req, next))
      return nullptr;
  }

  // Parts with different fail-fast bits fail separately.
  if (((req->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
      (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
    // Must run before the chains are joined: each call stamps the bits of its own request on its
    // own bios.
    blk_rq_set_mixed_merge(req);
    blk_rq_set_mixed_merge(next);
  }

  // The joined request keeps the earlier start, so its age is that of its oldest part.
  if (time_after(req->start_time, next->start_time))
    req->start_time = next->start_time;

  req->biotail->bi_next = next->bio;
  req->biotail = next->biotail;
  req->__data_len += blk_rq_bytes(next);

  if (!discard)
    elv_merge_requests(q, req, next);

  // next leaves the statistics: it was counted in flight on its partition.
  if (next->rq_disk && (next->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(next)) {
    hd_struct *part = next->part;
    part_round_stats(q, 0, part);
    part_dec_in_flight(q, part, rq_data_dir(next));
    hd_struct_put(part);
  }

  req->ioprio = ioprio_best(req->ioprio, next->ioprio);
  if (next->cpu != -1)
    req->cpu = next->cpu;
  // The bios belong to req now; freeing next must not reach them.
  next->bio = nullptr;
  return next;
}

}  // namespace

unsigned int blk_rq_get_max_sectors(request *rq, u64 offset) {
  request_queue *q = rq->q;
  if (unlikely(blk_rq_is_passthrough(rq)))
    return q->limits.max_hw_sectors;
  const u32 op = req_op(rq);
  if (!q->limits.chunk_sectors || op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE)
    return blk_queue_get_max_sectors(q, op);
  return min(blk_max_size_offset(q, offset), blk_queue_get_max_sectors(q, op));
}

// Cuts *bio_p to the queue's limits and leaves the front piece there, so the caller must go on
// with the new *bio_p. The remainder is submitted anew and can be cut again on its way.
void blk_queue_split(request_queue *q, bio **bio_p) {
  bio *split, *res;
  unsigned int nsegs;

  switch (bio_op(*bio_p)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
      split = blk_bio_discard_split(q, *bio_p, q->bio_split, &nsegs);
      break;
    case REQ_OP_WRITE_ZEROES:
      split = blk_bio_write_limit_split(q->limits.max_write_zeroes_sectors, *bio_p, q->bio_split, &nsegs);
      break;
    case REQ_OP_WRITE_SAME:
      split = blk_bio_write_limit_split(q->limits.max_write_same_sectors, *bio_p, q->bio_split, &nsegs);
      break;
    default:
      split = blk_bio_segment_split(q, *bio_p, q->bio_split, &nsegs);
      break;
  }

  res = split ? split : *bio_p;
  // Storing the count together with BIO_SEG_VALID spares the merge code a recount.
  res->bi_phys_segments = nsegs;
  bio_set_flag(res, BIO_SEG_VALID);

  if (split) {
    // The front piece can never merge again; the remainder waits for it.
    split->bi_opf |= REQ_NOMERGE;
    bio_chain(split, *bio_p);
    generic_make_request(*bio_p);
    *bio_p = split;
  }
}

void blk_recalc_rq_segments(request *rq) {
  const bool no_sg_merge = queue_flag_test(QUEUE_FLAG_NO_SG_MERGE, rq->q);
  rq->nr_phys_segments = static_cast<u16>(__blk_recalc_rq_segments(rq->q, rq->bio, no_sg_merge));
}

void blk_recount_segments(request_queue *q, bio *b) {
  const unsigned short seg_cnt = static_cast<unsigned short>(bio_segments(b));
  // Vectors count as segments if the queue doesn't want them joined, but at or beyond the segment
  // limit they are joined after all to get a lower count.
  if (queue_flag_test(QUEUE_FLAG_NO_SG_MERGE, q) && seg_cnt < queue_max_segments(q)) {
    b->bi_phys_segments = seg_cnt;
  } else {
    bio *nxt = b->bi_next;
    // The count follows bi_next, so the bio is cut off from its chain while it runs.
    b->bi_next = nullptr;
    b->bi_phys_segments = __blk_recalc_rq_segments(q, b, false);
    b->bi_next = nxt;
  }
  bio_set_flag(b, BIO_SEG_VALID);
}

// Nonzero means that b may go at the end and that the request already counts its segments, so the
// caller must then link it.
int ll_back_merge_fn(request_queue *q, request *req, bio *b) {
  if (req_gap_back_merge(req, b))
    return 0;
  if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
      q->last_merge = nullptr;
    return 0;
  }
  if (!bio_flagged(req->biotail, BIO_SEG_VALID))
    blk_recount_segments(q, req->biotail);
  if (!bio_flagged(b, BIO_SEG_VALID))
    blk_recount_segments(q, b);
  return ll_new_hw_segment(q, req, b);
}

int ll_front_merge_fn(request_queue *q, request *req, bio *b) {
  if (req_gap_front_merge(req, b))
    return 0;
  // The bio would become the start, so the limit is taken at its sector. With chunk_sectors 256, a
  // bio of 8 at 248 before a request of 8 at 256 makes 16, but at most 8 fit before the boundary.
  if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, b->bi_iter.bi_sector)) {
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
      q->last_merge = nullptr;
    return 0;
  }
  if (!bio_flagged(b, BIO_SEG_VALID))
    blk_recount_segments(q, b);
  if (!bio_flagged(req->bio, BIO_SEG_VALID))
    blk_recount_segments(q, req->bio);
  return ll_new_hw_segment(q, req, b);
}

void blk_rq_set_mixed_merge(request *rq) {
  const u32 ff = rq->cmd_flags & REQ_FAILFAST_MASK;
  if (rq->rq_flags & RQF_MIXED_MERGE)
    return;
  // Every bio carries the request's fail-fast bits from now on, so each
  // can be failed by its own.
  for (bio *b = rq->bio; b; b = b->bi_next) {
    WARN_ON_ONCE((b->bi_opf & REQ_FAILFAST_MASK) && (b->bi_opf & REQ_FAILFAST_MASK) != ff);
    b->bi_opf |= ff;
  }
  rq->rq_flags |= RQF_MIXED_MERGE;
}

request *attempt_back_merge(request_queue *q, request *rq) {
  request *next = elv_latter_request(q, rq);
  if (next)
    return attempt_merge(q, rq, next);
  return nullptr;
}

// Here rq is the later one: on success rq itself comes back emptied for the caller to free, and
// prev carries the data.
request *attempt_front_merge(request_queue *q, request *rq) {
  request *prev = elv_former_request(q, rq);
  if (prev)
    return attempt_merge(q, prev, rq);
  return nullptr;
}

// Frees the swallowed request itself, unlike the two functions above: after a result of 1, next
// must not be used.
int blk_attempt_req_merge(request_queue *q, request *rq, request *next) {
  if (!elv_allow_rq_merge(q, rq, next))
    return 0;
  request *free = attempt_merge(q, rq, next);
  if (free) {
    __blk_put_request(q, free);
    return 1;
  }
  return 0;
}

// Checks the kind, not position or size: blk_try_merge finds the side, and ll_back_merge_fn or
// ll_front_merge_fn checks the limits.
bool blk_rq_merge_ok(request *rq, bio *b) {
  if (!rq_mergeable(rq) || (b->bi_opf & REQ_NOMERGE_FLAGS))
    return false;
  if (req_op(rq) != bio_op(b))
    return false;
  if (bio_data_dir(b) != rq_data_dir(rq))
    return false;
  if (rq->rq_disk != b->bi_disk || (!rq->q->mq_ops && rq->special))
    return false;
  if (req_op(rq) == REQ_OP_WRITE_SAME && !blk_write_same_mergeable(rq->bio, b))
    return false;
  if (rq->write_hint != b->bi_write_hint)
    return false;
  return true;
}

int blk_try_merge(request *rq, bio *b) {
  if (blk_discard_mergable(rq))
    return ELEVATOR_DISCARD_MERGE;
  // For a request at 100 of 8 sectors, a bio at 108 goes behind it and a bio of 8 at 92 before it.
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->bi_iter.bi_sector)
    return ELEVATOR_BACK_MERGE;
  if (blk_rq_pos(rq) - bio_sectors(b) == b->bi_iter.bi_sector)
    return ELEVATOR_FRONT_MERGE;
  return ELEVATOR_NO_MERGE;
}

int blk_try_req_merge(request *req, request *next) {
  if (blk_discard_mergable(req))
    return ELEVATOR_DISCARD_MERGE;
  if (blk_rq_pos(req) + blk_rq_sectors(req) == blk_rq_pos(next))
    return ELEVATOR_BACK_MERGE;
  return ELEVATOR_NO_MERGE;
}

namespace {

scatterlist *blk_next_sg(scatterlist **sg, scatterlist *sglist) {
  if (!*sg)
    return sglist;
  // An earlier, shorter mapping may have left its end mark here.
  sg_unmark_end(*sg);
  return *sg + 1;
}

void __blk_segment_map_sg(request_queue *q, bio_vec *bvec, scatterlist *sglist, bio_vec *bvprv,
                          scatterlist **sg, int *nsegs, bool *cluster) {
  const unsigned int nbytes = bvec->bv_len;
  if (*sg && *cluster) {
    // Same tests as bvec_joinable, so that the table agrees with the segments counted; it can need
    // fewer entries when the count took each vector by itself.
    if ((*sg)->length + nbytes <= q->limits.max_segment_size && blk_bvec_phys_contig(bvprv, bvec) &&
        blk_bvec_seg_boundary(q, bvprv, bvec)) {
      (*sg)->length += nbytes;
      *bvprv = *bvec;
      return;
    }
  }
  *sg = blk_next_sg(sg, sglist);
  sg_set_page(*sg, bvec->bv_page, nbytes, bvec->bv_offset);
  (*nsegs)++;
  *bvprv = *bvec;
}

int __blk_bios_map_sg(request_queue *q, bio *b, scatterlist *sglist, scatterlist **sg) {
  bio_vec bvec, bvprv = {nullptr, 0, 0};
  bvec_iter iter;
  int nsegs = 0;
  bool cluster = q->limits.cluster;

  // The payload is one block however many sectors the request covers, so one entry does.
  if (bio_op(b) == REQ_OP_WRITE_SAME) {
    *sg = sglist;
    bvec = bio_iter_iovec(b, b->bi_iter);
    sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
    return 1;
  }
  for (; b; b = b->bi_next) {
    bio_for_each_segment(bvec, b, iter)
      __blk_segment_map_sg(q, &bvec, sglist, &bvprv, sg, &nsegs, &cluster);
  }
  return nsegs;
}

}  // namespace

// Fills the caller's table and returns the number of entries used. Bytes added for padding and
// drain are collected in extra_len, so the request's data length stays that of its bios.
int blk_rq_map_sg(request_queue *q, request *rq, scatterlist *sglist) {
  scatterlist *sg = nullptr;
  int nsegs = 0;

  if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
    sg = sglist;
    sg_set_page(sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
    nsegs = 1;
  } else if (rq->bio) {
    nsegs = __blk_bios_map_sg(q, rq->bio, sglist, &sg);
  }

  if (unlikely(rq->rq_flags & RQF_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
    // Rounds up to the next multiple of the mask plus one: for a mask of 3 and 10 bytes, (3 & ~10)
    // + 1 is 2, giving 12. An aligned length would get a whole extra 4, hence the test above.
    const unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
    sg->length += pad_len;
    rq->extra_len += pad_len;
  }

  if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
    // Zeroed for writes, so that the device doesn't receive what an earlier request left there.
    if (op_is_write(req_op(rq)))
      memset(q->dma_drain_buffer, 0, q->dma_drain_size);
    // The drain goes behind the data, so an end mark left on this entry must go first.
    sg_unmark_end(sg);
    sg = sg + 1;
    sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                static_cast<unsigned int>(offset_in_page(q->dma_drain_buffer)));
    nsegs++;
    rq->extra_len += q->dma_drain_size;
  }

  if (sg)
    sg_mark_end(sg);

  // A driver sized its table by the request's segment count.
  const int expected = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : rq->nr_phys_segments;
  WARN_ON(nsegs > expected);
  return nsegs;
}

}  // namespace zavik

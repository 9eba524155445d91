// The block I/O record (bio), its operation word and state bits, and the
// one-byte completion status shared by bios and requests.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bvec.h>
#include <zavik/types.h>

namespace zavik {

struct bio;
struct bio_set;
struct gendisk;

// Completion status; 0 is success. Turned into an error number only at the
// block layer's edges (blk_status_to_errno).
using blk_status_t = u8;
inline constexpr blk_status_t BLK_STS_OK = 0;
inline constexpr blk_status_t BLK_STS_NOTSUPP = 1;
inline constexpr blk_status_t BLK_STS_TIMEOUT = 2;
inline constexpr blk_status_t BLK_STS_NOSPC = 3;
inline constexpr blk_status_t BLK_STS_TRANSPORT = 4;
inline constexpr blk_status_t BLK_STS_TARGET = 5;
inline constexpr blk_status_t BLK_STS_NEXUS = 6;
inline constexpr blk_status_t BLK_STS_MEDIUM = 7;
inline constexpr blk_status_t BLK_STS_PROTECTION = 8;
inline constexpr blk_status_t BLK_STS_RESOURCE = 9;
inline constexpr blk_status_t BLK_STS_IOERR = 10;
inline constexpr blk_status_t BLK_STS_DM_REQUEUE = 11;
inline constexpr blk_status_t BLK_STS_AGAIN = 12;

using bio_end_io_t = void (*)(bio *);

// Operation codes: the low 8 bits of the operation word. Odd codes move data
// to the device.
inline constexpr unsigned int REQ_OP_BITS = 8;
inline constexpr u32 REQ_OP_MASK = (1u << REQ_OP_BITS) - 1;
inline constexpr u32 REQ_OP_READ = 0;
inline constexpr u32 REQ_OP_WRITE = 1;
inline constexpr u32 REQ_OP_FLUSH = 2;
inline constexpr u32 REQ_OP_DISCARD = 3;
inline constexpr u32 REQ_OP_ZONE_REPORT = 4;
inline constexpr u32 REQ_OP_SECURE_ERASE = 5;
inline constexpr u32 REQ_OP_ZONE_RESET = 6;
inline constexpr u32 REQ_OP_WRITE_SAME = 7;
inline constexpr u32 REQ_OP_WRITE_ZEROES = 9;
inline constexpr u32 REQ_OP_SCSI_IN = 32;
inline constexpr u32 REQ_OP_SCSI_OUT = 33;
inline constexpr u32 REQ_OP_DRV_IN = 34;
inline constexpr u32 REQ_OP_DRV_OUT = 35;

// Flag bits above the operation (the same bits are a request's command flags).
inline constexpr u32 REQ_FAILFAST_DEV = 1u << 8;
inline constexpr u32 REQ_FAILFAST_TRANSPORT = 1u << 9;
inline constexpr u32 REQ_FAILFAST_DRIVER = 1u << 10;
inline constexpr u32 REQ_SYNC = 1u << 11;
inline constexpr u32 REQ_META = 1u << 12;
inline constexpr u32 REQ_PRIO = 1u << 13;
inline constexpr u32 REQ_NOMERGE = 1u << 14;
inline constexpr u32 REQ_IDLE = 1u << 15;
inline constexpr u32 REQ_INTEGRITY = 1u << 16;
inline constexpr u32 REQ_FUA = 1u << 17;
inline constexpr u32 REQ_PREFLUSH = 1u << 18;
inline constexpr u32 REQ_RAHEAD = 1u << 19;
inline constexpr u32 REQ_BACKGROUND = 1u << 20;
inline constexpr u32 REQ_NOUNMAP = 1u << 21;
inline constexpr u32 REQ_NOWAIT = 1u << 22;
inline constexpr u32 REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
inline constexpr u32 REQ_NOMERGE_FLAGS = REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA;

// State bits of bi_flags; bits 13 to 15 hold the segment pool index plus one.
inline constexpr unsigned int BIO_SEG_VALID = 1;
inline constexpr unsigned int BIO_CLONED = 2;
inline constexpr unsigned int BIO_BOUNCED = 3;
inline constexpr unsigned int BIO_USER_MAPPED = 4;
inline constexpr unsigned int BIO_NULL_MAPPED = 5;
inline constexpr unsigned int BIO_QUIET = 6;
inline constexpr unsigned int BIO_CHAIN = 7;
inline constexpr unsigned int BIO_REFFED = 8;
inline constexpr unsigned int BIO_TRACE_COMPLETION = 10;
inline constexpr unsigned int BVEC_POOL_BITS = 3;
inline constexpr unsigned int BVEC_POOL_OFFSET = 16 - BVEC_POOL_BITS;
inline constexpr unsigned int BVEC_POOL_NR = 6;
inline constexpr unsigned int BVEC_POOL_MAX = BVEC_POOL_NR - 1;

struct bio {
  bio *bi_next;             // link in a request's chain or a bio list
  gendisk *bi_disk;
  u32 bi_opf;               // operation and flags
  u16 bi_flags;             // BIO_* and the pool index
  u16 bi_ioprio;
  u16 bi_write_hint;
  blk_status_t bi_status;
  u8 bi_partno;             // partition inside bi_disk; 0 = whole disk
  u32 bi_phys_segments;     // valid while BIO_SEG_VALID
  u32 bi_seg_front_size;
  u32 bi_seg_back_size;
  bvec_iter bi_iter;
  atomic_t __bi_remaining;  // outstanding chained completions (BIO_CHAIN)
  bio_end_io_t bi_end_io;
  void *bi_private;
  u16 bi_vcnt;              // segments in use
  u16 bi_max_vecs;          // capacity of bi_io_vec
  atomic_t __bi_cnt;        // references, honoured while BIO_REFFED
  bio_vec *bi_io_vec;
  bio_set *bi_pool;         // NULL: the general allocator
  bio_vec bi_inline_vecs[];
};

inline u32 bio_op(const bio *b) { return b->bi_opf & REQ_OP_MASK; }
inline bool op_is_write(u32 op) { return op & 1; }
// Reads and anything with REQ_SYNC, REQ_FUA or REQ_PREFLUSH.
inline bool op_is_sync(u32 opf) {
  return (opf & REQ_OP_MASK) == REQ_OP_READ || (opf & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
inline bool op_is_flush(u32 opf) { return opf & (REQ_FUA | REQ_PREFLUSH); }

}  // namespace zavik

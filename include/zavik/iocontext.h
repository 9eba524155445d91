// A task's I/O context: its I/O priority and its request batching state on
// request pools.
#pragma once

#include <zavik/atomic.h>
#include <zavik/types.h>

namespace zavik {

struct request_queue;
struct task_struct;

struct io_context {
  atomic_t refcount;
  u16 ioprio;
  int nr_batch_requests;       // requests it may still take as a batcher
  unsigned long last_waited;   // tick when it last waited for a request
};

// The task's context, created when it has none; NULL when none can be made.
io_context *create_io_context(gfp_t gfp_mask, int node);
void get_io_context(io_context *ioc);
void put_io_context(io_context *ioc);

// I/O priorities: class in bits 13 to 15, data below.
inline constexpr int IOPRIO_CLASS_SHIFT = 13;
inline constexpr u16 IOPRIO_CLASS_NONE = 0;
inline constexpr u16 IOPRIO_CLASS_BE = 2;
inline constexpr u16 IOPRIO_NORM = 4;
inline u16 IOPRIO_PRIO_CLASS(u16 ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }
inline u16 IOPRIO_PRIO_VALUE(u16 cls, u16 data) { return static_cast<u16>((cls << IOPRIO_CLASS_SHIFT) | data); }
// The better of two priorities.
u16 ioprio_best(u16 aprio, u16 bprio);

}  // namespace zavik

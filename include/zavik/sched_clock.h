// The scheduler clock: nanoseconds since boot, readable in any context (the
// time code provides it; before a clock source exists it counts ticks).
#pragma once

#include <zavik/compiler.h>
#include <zavik/seqlock.h>
#include <zavik/types.h>

#if defined(ZAVIK_TARGET)
#include <asm/clock_count.h>
#endif

namespace zavik {

u64 sched_clock();

// The clock's read side: two copies of the conversion, written in turn; a
// reader uses copy (seq & 1) and so never sees a half-written one.
struct sched_clock_read_data {
  u64 epoch_ns;
  u64 epoch_cyc;
  u64 sched_clock_mask;
  u64 (*read_sched_clock)();
  u32 mult;
  u32 shift;
};

struct sched_clock_latch_data {
  seqcount_t seq;
  sched_clock_read_data read_data[2];
};

extern sched_clock_latch_data sched_clock_latch;

// The nanoseconds that rd's clock gives now.
u64 sched_clock_read_data_ns(const sched_clock_read_data *rd);

// sched_clock, inline for the scheduler's run-queue clock, read on every
// switch and wake-up.
__always_inline u64 sched_clock_inline() {
  unsigned int seq;
  u64 res;
  do {
    seq = raw_read_seqcount(&sched_clock_latch.seq);
    const sched_clock_read_data *rd = &sched_clock_latch.read_data[seq & 1];
#if defined(ZAVIK_TARGET)
    // The count register, registered 32 bits wide: read in place, its
    // delta is the 32-bit difference and needs no mask.
    // Another clock is read out of line, so that the two conversions are
    // not merged into one that keeps the wide one's registers.
    if (likely(rd->read_sched_clock == r4k_read_sched_clock)) {
      const u32 cyc = clock_count_read() - static_cast<u32>(rd->epoch_cyc);
      res = rd->epoch_ns + ((static_cast<u64>(cyc) * rd->mult) >> rd->shift);
    } else {
      res = sched_clock_read_data_ns(rd);
    }
#else
    res = sched_clock_read_data_ns(rd);
#endif
  } while (read_seqcount_retry(&sched_clock_latch.seq, seq));
  return res;
}
// Makes read (a bits-wide counter at rate Hz) the clock; a slower one than
// already registered is ignored. Call with interrupts masked.
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
// Start-up, after time_init: falls back to ticks and starts the wrap timer.
void sched_clock_postinit();
int sched_clock_suspend();
void sched_clock_resume();
// Device initcall: the suspend and resume hooks as system-core operations.
int sched_clock_syscore_init();

}  // namespace zavik

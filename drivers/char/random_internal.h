// The random driver's pools and generator state, shared by drivers/char/random.cpp
// and its host test.
#pragma once

#include <asm/ptrace.h>
#include <zavik/bitops.h>
#include <zavik/irq_regs.h>
#include <zavik/jiffies.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/timex.h>
#include <zavik/types.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

struct fasync_struct;

inline constexpr int ENTROPY_SHIFT = 3;  // counts are in eighths of a bit

struct poolinfo {
  int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
  int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_store {
  const ::zavik::poolinfo *poolinfo;
  u32 *pool;
  const char *name;
  entropy_store *pull;  // the pool it pulls from, or NULL
  work_struct push_work;
  unsigned long last_pulled;
  u16 add_ptr;
  u16 input_rotate;
  int entropy_count;  // in eighths of a bit
  int entropy_total;  // bits credited since the last reset
  bool initialized;
};

extern entropy_store input_pool;
extern entropy_store blocking_pool;

struct fast_pool {
  u32 pool[4];
  unsigned long last;
  u16 reg_idx;
  u8 count;
};
extern fast_pool irq_randomness;

// The fast mix of the pool, which also counts the event.
__always_inline void mix_fast(fast_pool *f) {
  u32 a = f->pool[0], b = f->pool[1];
  u32 c = f->pool[2], d = f->pool[3];
#pragma GCC unroll 2
  for (int round = 0; round < 2; round++) {
    a += b;
    c += d;
    b = rol32(b, 6);
    d = rol32(d, 27);
    d ^= a;
    b ^= c;
    a += b;
    c += d;
    b = rol32(b, 16);
    d = rol32(d, 14);
    d ^= a;
    b ^= c;
  }
  f->pool[0] = a;
  f->pool[1] = b;
  f->pool[2] = c;
  f->pool[3] = d;
  f->count++;
}

// The generator's fast load, or the flush into the input pool, after an
// interrupt event (random.cpp).
void add_interrupt_event_done(fast_pool *f, unsigned long now);
extern int crng_init;

// Mixes one interrupt event into the fast pool: the sample (the cycle count
// or a word of the frame) with the line, the tick and the interrupted
// address; the flush or fast load, out of line, only when one may be due.
__always_inline void interrupt_event_mix(fast_pool *f, u32 sample, unsigned long now, u32 pc) {
  f->pool[0] ^= sample;
  f->pool[1] ^= static_cast<u32>(now);
  f->pool[2] ^= pc;
  mix_fast(f);
  // Fewer than 64 events: nothing more before the generator seeds, and
  // nothing within a second of the last flush after.
  if (f->count < 64 && (unlikely(crng_init == 0) || !time_after(now, f->last + HZ)))
    return;
  add_interrupt_event_done(f, now);
}

// add_interrupt_randomness inline in the interrupt dispatch, for the usual
// event: a register frame and a non-zero cycle sample. Any other goes to the
// called form, which takes its own sample.
// regs is get_irq_regs()'s answer, which a caller inside a hard interrupt
// knows without its nesting test.
__always_inline void add_interrupt_randomness_regs(int irq, int irq_flags, pt_regs *regs) {
  const u32 cycles = static_cast<u32>(random_get_entropy());
  if (unlikely(!regs || cycles == 0)) {
    add_interrupt_randomness(irq, irq_flags);
    return;
  }
  interrupt_event_mix(&irq_randomness, cycles ^ static_cast<u32>(irq), jiffies, static_cast<u32>(regs->cp0_epc));
}

__always_inline void add_interrupt_randomness_inline(int irq, int irq_flags) {
  add_interrupt_randomness_regs(irq, irq_flags, get_irq_regs());
}

struct crng_state {
  u32 state[16];
  unsigned long init_time;
};
extern crng_state primary_crng;
// 0 not seeded, 1 fast-loaded, 2 seeded from the input pool (declared above).
extern int crng_init_cnt;

// Thresholds in bits (sysctls kernel.random.read/write_wakeup_threshold).
extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
inline constexpr unsigned long CRNG_RESEED_INTERVAL = 30000;

// Readers of /dev/random wait on the read queue for the read threshold,
// writers on the write queue; both devices' SIGIO owners are on one list.
extern wait_queue_head random_read_wait;
extern wait_queue_head random_write_wait;
extern fasync_struct *random_fasync_list;
// The generator reseeds when this mark is after its last seeding.
extern unsigned long crng_global_init_time;
// Warnings of reads of /dev/urandom before the generator is seeded.
extern ratelimit_state urandom_warning;

bool crng_ready();
int entropy_bits(const entropy_store *r);
// Ten bytes of the pool's hash; the hash is folded back into the pool.
void extract_buf(entropy_store *r, u8 *out);
// Tops r up from the pool it pulls from, for nbytes of output.
void xfer_secondary_pool(entropy_store *r, size_t nbytes);
// One 64-byte block of the generator (reseeding it when due).
void _extract_crng(crng_state *crng, u8 *out);
// Rekeys the generator from the unused part (after used bytes) of tmp.
void _crng_backtrack_protect(crng_state *crng, u8 *tmp, size_t used);

void _mix_pool_bytes(entropy_store *r, const void *in, int nbytes);
void mix_pool_bytes(entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(entropy_store *r, int nbits);
size_t account(entropy_store *r, size_t nbytes, int min_bytes);
ssize_t _extract_entropy(entropy_store *r, void *buf, size_t nbytes);
void fast_mix(fast_pool *f);
int crng_fast_load(const char *cp, size_t len);
void crng_reseed(crng_state *crng, entropy_store *r);
void invalidate_batched_entropy();

// Timer-randomness state of a disk or of input events.
struct timer_rand_state {
  unsigned long last_time;
  long last_delta, last_delta2;
  bool dont_count_entropy;
};
void add_timer_randomness(timer_rand_state *state, unsigned num);

// Start-up (early initcall): both pools, then the generator.
int rand_initialize();

}  // namespace zavik

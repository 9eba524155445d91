// Sequence counters: a writer makes the count odd while it changes the data
// and even again afterwards; a reader that saw the count change (or saw it
// odd) retries. Readers take no lock. Writers serialise among themselves, and
// mask interrupts when interrupt handlers read the data, since a reader that
// interrupted a writer would otherwise wait for it forever.
#pragma once

#include <zavik/compiler.h>
#include <zavik/spinlock.h>

namespace zavik {

struct seqcount_t {
  unsigned int sequence;
};

#define SEQCNT_ZERO(name) {0}

inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

inline unsigned int raw_read_seqcount(const seqcount_t *s) {
  unsigned int seq = *static_cast<const volatile unsigned int *>(&s->sequence);
  barrier();
  return seq;
}

// Waits until no write is in progress and returns the count to check against.
inline unsigned int read_seqcount_begin(const seqcount_t *s) {
  unsigned int seq;
  while ((seq = raw_read_seqcount(s)) & 1)
    barrier();
  return seq;
}

// True when a write happened since read_seqcount_begin returned start.
[[nodiscard]] inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start) {
  barrier();
  return unlikely(*static_cast<const volatile unsigned int *>(&s->sequence) != start);
}

inline void write_seqcount_begin(seqcount_t *s) {
  s->sequence++;
  barrier();
}

inline void write_seqcount_end(seqcount_t *s) {
  barrier();
  s->sequence++;
}

// A sequence counter with its writers' lock (empty here).
struct seqlock_t {
  seqcount_t seqcount;
  [[no_unique_address]] spinlock_t lock;
};

#define DEFINE_SEQLOCK(x) ::zavik::seqlock_t x = {{0}, {}}

inline void seqlock_init(seqlock_t *sl) { seqcount_init(&sl->seqcount); }
inline unsigned int read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
[[nodiscard]] inline bool read_seqretry(const seqlock_t *sl, unsigned int start) {
  return read_seqcount_retry(&sl->seqcount, start);
}

inline void write_seqlock(seqlock_t *sl) {
  spin_lock(&sl->lock);
  write_seqcount_begin(&sl->seqcount);
}

inline void write_sequnlock(seqlock_t *sl) {
  write_seqcount_end(&sl->seqcount);
  spin_unlock(&sl->lock);
}

#define write_seqlock_irqsave(sl, flags)              \
  do {                                                \
    local_irq_save(flags);                            \
    ::zavik::write_seqcount_begin(&(sl)->seqcount);   \
  } while (0)

#define write_sequnlock_irqrestore(sl, flags)         \
  do {                                                \
    ::zavik::write_seqcount_end(&(sl)->seqcount);     \
    local_irq_restore(flags);                         \
  } while (0)

}  // namespace zavik

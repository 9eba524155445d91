// Scalable bitmaps: tags spread over several words so that allocations
// starting at different hints rarely meet, and the queue form that block
// request tags use, with per-processor hints, eight wait queues and batched
// wake-ups. Tag t is bit t mod 2^shift of word t >> shift.
#pragma once

#include <zavik/atomic.h>
#include <zavik/gfp.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct seq_file;

struct sbitmap_word {
  u32 word;   // the tags of this word
  u32 depth;  // usable bits of word
};

struct sbitmap {
  unsigned int depth;  // tags in all
  unsigned int shift;  // log2 of the bits used per word
  unsigned int map_nr;
  sbitmap_word *map;
};

inline constexpr int SBQ_WAIT_QUEUES = 8;
inline constexpr unsigned int SBQ_WAKE_BATCH = 8;

struct sbq_wait_state {
  atomic_t wait_cnt;  // releases still needed before the next wake-up
  wait_queue_head wait;
};

struct sbitmap_queue {
  sbitmap sb;
  unsigned int *alloc_hint;  // per processor: where the next search starts
  unsigned int wake_batch;
  atomic_t wake_index;
  sbq_wait_state *ws;
  bool round_robin;  // hand tags out in strict rotation
};

// A negative shift picks one that spreads depth over at least four words.
// 0, -EINVAL (more than 32 bits per word) or -ENOMEM.
[[nodiscard]] int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_free(sbitmap *sb);
// Changes depth within the words already allocated.
void sbitmap_resize(sbitmap *sb, unsigned int depth);
// A free tag (now taken) from hint on, or -1.
int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin);
// The same, using at most the first shallow_depth bits of each word.
int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
bool sbitmap_any_bit_clear(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);
void sbitmap_show(sbitmap *sb, seq_file *m);
void sbitmap_bitmap_show(sbitmap *sb, seq_file *m);

inline void sbitmap_set_bit(sbitmap *sb, unsigned int bitnr) {
  __atomic_fetch_or(&sb->map[bitnr >> sb->shift].word, 1u << (bitnr & ((1u << sb->shift) - 1)), __ATOMIC_RELAXED);
}
inline void sbitmap_clear_bit(sbitmap *sb, unsigned int bitnr) {
  __atomic_fetch_and(&sb->map[bitnr >> sb->shift].word, ~(1u << (bitnr & ((1u << sb->shift) - 1))),
                     __ATOMIC_RELAXED);
}
inline bool sbitmap_test_bit(const sbitmap *sb, unsigned int bitnr) {
  return (sb->map[bitnr >> sb->shift].word >> (bitnr & ((1u << sb->shift) - 1))) & 1;
}

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
                                          gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
// A tag or -1.
int __sbitmap_queue_get(sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
// Releases nr (taken on processor cpu's behalf) and wakes a batch of
// waiters when enough tags came back.
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m);

inline int sbq_index_inc(int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

// The wait state a new waiter should use: the next of eight in turn.
inline sbq_wait_state *sbq_wait_ptr(sbitmap_queue *sbq, atomic_t *wait_index) {
  sbq_wait_state *ws = &sbq->ws[atomic_read(wait_index)];
  atomic_set(wait_index, sbq_index_inc(atomic_read(wait_index)));
  return ws;
}

}  // namespace zavik


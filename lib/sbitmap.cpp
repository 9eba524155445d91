// Scalable bitmaps and their queues. Tag bits are claimed with an atomic
// test-and-set and released with an atomic clear, so any context may take
// and return tags; the per-processor hints change with interrupts masked.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/random.h>
#include <zavik/sbitmap.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

constexpr unsigned int BITS_PER_WORD = 32;

inline unsigned int nr_to_index(const sbitmap *sb, unsigned int nr) { return nr >> sb->shift; }
inline unsigned int nr_to_bit(const sbitmap *sb, unsigned int nr) { return nr & ((1u << sb->shift) - 1); }
inline u32 depth_mask(u32 depth) { return depth >= 32 ? ~0u : (1u << depth) - 1; }

// The first clear bit of word at or after bit, below depth; depth if none.
inline unsigned int find_next_zero(u32 word, unsigned int depth, unsigned int bit) {
  if (bit >= depth)
    return depth;
  u32 free = ~word & depth_mask(depth) & ~depth_mask(bit);
  return free ? static_cast<unsigned int>(__builtin_ctz(free)) : depth;
}

inline bool test_and_set(u32 *word, unsigned int bit) {
  return __atomic_fetch_or(word, 1u << bit, __ATOMIC_ACQUIRE) & (1u << bit);
}

// Claims a free bit of one word from hint on. When another context takes
// the bit first, the search continues after it (from 0 near the end); with
// wrap, a search that started past bit 0 tries once more from bit 0.
int get_word(u32 *word, unsigned int depth, unsigned int hint, bool wrap) {
  unsigned int orig_hint = hint;
  for (;;) {
    unsigned int nr = find_next_zero(__atomic_load_n(word, __ATOMIC_RELAXED), depth, hint);
    if (unlikely(nr >= depth)) {
      if (orig_hint && hint && wrap) {
        hint = orig_hint = 0;
        continue;
      }
      return -1;
    }
    if (!test_and_set(word, nr))
      return static_cast<int>(nr);
    hint = nr + 1;
    if (hint >= depth - 1)
      hint = 0;
  }
}

void set_words(sbitmap *sb, unsigned int depth) {
  unsigned int bits_per_word = 1u << sb->shift;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    sb->map[i].depth = min(depth, bits_per_word);
    depth -= sb->map[i].depth;
  }
}

unsigned int calc_wake_batch(unsigned int depth) {
  unsigned int wake_batch = SBQ_WAKE_BATCH;
  if (wake_batch > depth / SBQ_WAIT_QUEUES)
    wake_batch = max(1u, depth / SBQ_WAIT_QUEUES);
  return wake_batch;
}

inline unsigned int read_hint(sbitmap_queue *sbq) {
  irq_save_guard guard;
  return *this_cpu_ptr(sbq->alloc_hint);
}
inline void write_hint(sbitmap_queue *sbq, unsigned int cpu, unsigned int hint) {
  irq_save_guard guard;
  *per_cpu_ptr(sbq->alloc_hint, cpu) = hint;
}

// The hint for this allocation; a stale one (beyond depth) is replaced.
unsigned int current_hint(sbitmap_queue *sbq, unsigned int depth) {
  unsigned int hint = read_hint(sbq);
  if (unlikely(hint >= depth)) {
    hint = depth ? prandom_u32() % depth : 0;
    write_hint(sbq, smp_processor_id(), hint);
  }
  return hint;
}

// After an allocation: reset a hint that did not help, or move a used one on.
int update_hint(sbitmap_queue *sbq, unsigned int hint, unsigned int depth, int nr) {
  if (nr == -1) {
    write_hint(sbq, smp_processor_id(), 0);  // full: a hint does not help
  } else if (static_cast<unsigned int>(nr) == hint || unlikely(sbq->round_robin)) {
    hint = static_cast<unsigned int>(nr) + 1;
    if (hint >= depth - 1)
      hint = 0;
    write_hint(sbq, smp_processor_id(), hint);
  }
  return nr;
}

// The first wait state, from wake_index on, that has waiters.
sbq_wait_state *wake_ptr(sbitmap_queue *sbq) {
  int wake_index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbq_wait_state *ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait)) {
      int o = atomic_read(&sbq->wake_index);
      if (wake_index != o)
        atomic_cmpxchg(&sbq->wake_index, o, wake_index);
      return ws;
    }
    wake_index = sbq_index_inc(wake_index);
  }
  return nullptr;
}

// Every wake_batch releases wake one waiter of the next busy wait state.
void wake_up_batch(sbitmap_queue *sbq) {
  barrier();  // the tag is free before the waiters are looked at
  sbq_wait_state *ws = wake_ptr(sbq);
  if (!ws)
    return;
  int wait_cnt = atomic_dec_return(&ws->wait_cnt);
  if (wait_cnt <= 0) {
    unsigned int wake_batch = read_once_ptr(sbq->wake_batch);
    atomic_cmpxchg(&ws->wait_cnt, wait_cnt, wait_cnt + static_cast<int>(wake_batch));
    int o = atomic_read(&sbq->wake_index);
    atomic_cmpxchg(&sbq->wake_index, o, sbq_index_inc(o));
    wake_up(&ws->wait);
  }
}

}  // namespace

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int) {
  if (shift < 0) {
    // Spread small maps over at least four words.
    shift = 5;
    if (depth >= 4) {
      while ((4u << shift) > depth)
        shift--;
    }
  }
  if (shift > 5)
    return -EINVAL;  // more bits per word than a word has

  sb->shift = static_cast<unsigned int>(shift);
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, 1u << shift);
  if (depth == 0) {
    sb->map = nullptr;
    return 0;
  }
  sb->map = static_cast<sbitmap_word *>(kzalloc(sb->map_nr * sizeof(sbitmap_word), flags));
  if (!sb->map)
    return -ENOMEM;
  set_words(sb, depth);
  return 0;
}

void sbitmap_free(sbitmap *sb) {
  kfree(sb->map);
  sb->map = nullptr;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth) {
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, 1u << sb->shift);
  set_words(sb, depth);
}

int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin) {
  unsigned int index = nr_to_index(sb, alloc_hint);
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    int nr = get_word(&sb->map[index].word, sb->map[index].depth, nr_to_bit(sb, alloc_hint), !round_robin);
    if (nr != -1)
      return nr + static_cast<int>(index << sb->shift);
    // On to the next word, from its first bit, wrapping after the last.
    index++;
    alloc_hint = index << sb->shift;
    if (index >= sb->map_nr) {
      index = 0;
      alloc_hint = 0;
    }
  }
  return -1;
}

int sbitmap_get_shallow(sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth) {
  unsigned int index = nr_to_index(sb, alloc_hint);
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    unsigned int depth = static_cast<unsigned int>(min<unsigned long>(sb->map[index].depth, shallow_depth));
    int nr = get_word(&sb->map[index].word, depth, nr_to_bit(sb, alloc_hint), true);
    if (nr != -1)
      return nr + static_cast<int>(index << sb->shift);
    index++;
    alloc_hint = index << sb->shift;
    if (index >= sb->map_nr) {
      index = 0;
      alloc_hint = 0;
    }
  }
  return -1;
}

bool sbitmap_any_bit_set(const sbitmap *sb) {
  for (unsigned int i = 0; i < sb->map_nr; i++)
    if (sb->map[i].word)
      return true;
  return false;
}

bool sbitmap_any_bit_clear(const sbitmap *sb) {
  for (unsigned int i = 0; i < sb->map_nr; i++)
    if (find_next_zero(sb->map[i].word, sb->map[i].depth, 0) < sb->map[i].depth)
      return true;
  return false;
}

unsigned int sbitmap_weight(const sbitmap *sb) {
  unsigned int weight = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++)
    weight += static_cast<unsigned int>(__builtin_popcount(sb->map[i].word & depth_mask(sb->map[i].depth)));
  return weight;
}

void sbitmap_show(sbitmap *sb, seq_file *m) {
  seq_printf(m, "depth=%u\n", sb->depth);
  seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
  seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
  seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

namespace {
void emit_byte(seq_file *m, unsigned int offset, u8 byte) {
  if ((offset & 0xf) == 0) {
    if (offset != 0)
      seq_putc(m, '\n');
    seq_printf(m, "%08x:", offset);
  }
  if ((offset & 0x1) == 0)
    seq_putc(m, ' ');
  seq_printf(m, "%02x", byte);
}
}  // namespace

void sbitmap_bitmap_show(sbitmap *sb, seq_file *m) {
  // The usable bits of all words packed one after another, LSB first.
  u8 byte = 0;
  unsigned int byte_bits = 0, offset = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    u32 word = __atomic_load_n(&sb->map[i].word, __ATOMIC_RELAXED);
    unsigned int word_bits = sb->map[i].depth;
    while (word_bits > 0) {
      unsigned int bits = min(8 - byte_bits, word_bits);
      byte = static_cast<u8>(byte | ((word & depth_mask(bits)) << byte_bits));
      byte_bits += bits;
      if (byte_bits == 8) {
        emit_byte(m, offset, byte);
        byte = 0;
        byte_bits = 0;
        offset++;
      }
      word = bits < BITS_PER_WORD ? word >> bits : 0;
      word_bits -= bits;
    }
  }
  if (byte_bits) {
    emit_byte(m, offset, byte);
    offset++;
  }
  if (offset)
    seq_putc(m, '\n');
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node) {
  int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
  if (ret)
    return ret;

  sbq->alloc_hint = alloc_percpu_gfp<unsigned int>(flags);
  if (!sbq->alloc_hint) {
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  if (depth && !round_robin) {
    unsigned int cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(sbq->alloc_hint, cpu) = prandom_u32() % depth;
  }

  sbq->wake_batch = calc_wake_batch(depth);
  atomic_set(&sbq->wake_index, 0);
  sbq->ws = static_cast<sbq_wait_state *>(kzalloc(SBQ_WAIT_QUEUES * sizeof(sbq_wait_state), flags));
  if (!sbq->ws) {
    free_percpu(sbq->alloc_hint);
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    init_waitqueue_head(&sbq->ws[i].wait);
    atomic_set(&sbq->ws[i].wait_cnt, static_cast<int>(sbq->wake_batch));
  }
  sbq->round_robin = round_robin;
  return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq) {
  kfree(sbq->ws);
  sbq->ws = nullptr;
  free_percpu(sbq->alloc_hint);
  sbq->alloc_hint = nullptr;
  sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth) {
  unsigned int wake_batch = calc_wake_batch(depth);
  if (sbq->wake_batch != wake_batch) {
    write_once_ptr(sbq->wake_batch, wake_batch);
    barrier();  // the new batch is in place before the counts restart
    // The next release wakes a waiter and restarts with the new batch.
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
      atomic_set(&sbq->ws[i].wait_cnt, 1);
  }
  sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue *sbq) {
  unsigned int depth = read_once_ptr(sbq->sb.depth);
  unsigned int hint = current_hint(sbq, depth);
  return update_hint(sbq, hint, depth, sbitmap_get(&sbq->sb, hint, sbq->round_robin));
}

int __sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth) {
  unsigned int depth = read_once_ptr(sbq->sb.depth);
  unsigned int hint = current_hint(sbq, depth);
  return update_hint(sbq, hint, depth, sbitmap_get_shallow(&sbq->sb, hint, shallow_depth));
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu) {
  sbitmap_clear_bit(&sbq->sb, nr);
  wake_up_batch(sbq);
  // The next allocation on that processor starts with the tag just freed.
  if (likely(!sbq->round_robin && nr < sbq->sb.depth))
    write_hint(sbq, cpu, nr);
}

void sbitmap_queue_wake_all(sbitmap_queue *sbq) {
  barrier();
  int wake_index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbq_wait_state *ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait))
      wake_up(&ws->wait);
    wake_index = sbq_index_inc(wake_index);
  }
}

void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m) {
  sbitmap_show(&sbq->sb, m);
  seq_puts(m, "alloc_hint={");
  bool first = true;
  unsigned int cpu;
  for_each_possible_cpu(cpu) {
    if (!first)
      seq_puts(m, ", ");
    first = false;
    seq_printf(m, "%u", *per_cpu_ptr(sbq->alloc_hint, cpu));
  }
  seq_puts(m, "}\n");
  seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
  seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
  seq_puts(m, "ws={\n");
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbq_wait_state *ws = &sbq->ws[i];
    seq_printf(m, "\t{.wait_cnt=%d, .wait=%s},\n", atomic_read(&ws->wait_cnt),
               waitqueue_active(&ws->wait) ? "active" : "inactive");
  }
  seq_puts(m, "}\n");
  seq_printf(m, "round_robin=%d\n", sbq->round_robin);
}

}  // namespace zavik

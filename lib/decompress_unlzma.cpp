// The kernel's own LZMA decoder, for the built-in initial file-system image.
//
// A range decoder with adaptive 11-bit probabilities drives the literal coder
// (lc/lp context, matched literals after a match), match and repeat-match
// coding with four repeat distances and the 12-state machine.
//
// The symbol loop runs in two forms built from one template. The fast form
// runs while a whole symbol's worth of input is at hand: it makes no bounds
// check and no call, so its state stays in registers. The checked form
// decodes one symbol at a time near the end of the input buffer, refilling it
// (or meeting the end of input) exactly where a byte is missing. Both pause
// when the window is full; the caller flushes it and resumes. On the target
// the fast form is the processor routine arch/mips/lib/unlzma_fast.S, which
// follows the template step for step.
#include <zavik/compiler.h>
#include <zavik/decompress/unlzma.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

namespace zavik {

#if defined(ZAVIK_TARGET)
// The fast symbol loop in the processor's instructions: takes the decoder
// state (lzma_dec below) and returns an lzma_status.
ZAVIK_ASM_LINKAGE int unlzma_run_fast(void *d);
#endif

namespace {

constexpr unsigned long LZMA_IOBUF_SIZE = 0x10000;

constexpr u32 RC_TOP = 1u << 24;
constexpr int RC_MODEL_TOTAL_BITS = 11;
constexpr u32 RC_MODEL_TOTAL = 1u << RC_MODEL_TOTAL_BITS;
constexpr int RC_MOVE_BITS = 5;

// A symbol reads at most about 20 input bytes (22 adaptive bits that can each
// shrink the range by about 6 bits, plus 26 direct bits); with margin:
constexpr long LZMA_REQUIRED_INPUT_MAX = 32;

constexpr int LZMA_NUM_POS_BITS_MAX = 4;
constexpr int LZMA_NUM_STATES = 12;
constexpr u32 LZMA_NUM_LIT_STATES = 7;
constexpr u32 LZMA_LIT_SIZE = 0x300;

constexpr int LZMA_LEN_NUM_LOW_BITS = 3;
constexpr int LZMA_LEN_NUM_MID_BITS = 3;
constexpr int LZMA_LEN_NUM_HIGH_BITS = 8;
constexpr u32 LZMA_LEN_NUM_LOW_SYMBOLS = 1u << LZMA_LEN_NUM_LOW_BITS;
constexpr u32 LZMA_LEN_NUM_MID_SYMBOLS = 1u << LZMA_LEN_NUM_MID_BITS;
constexpr int LZMA_LEN_CHOICE = 0;
constexpr int LZMA_LEN_CHOICE_2 = 1;
constexpr int LZMA_LEN_LOW = 2;
constexpr int LZMA_LEN_MID = LZMA_LEN_LOW + (1 << LZMA_NUM_POS_BITS_MAX) * LZMA_LEN_NUM_LOW_SYMBOLS;
constexpr int LZMA_LEN_HIGH = LZMA_LEN_MID + (1 << LZMA_NUM_POS_BITS_MAX) * LZMA_LEN_NUM_MID_SYMBOLS;
constexpr int LZMA_NUM_LEN_PROBS = LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS);

constexpr u32 LZMA_MATCH_MIN_LEN = 2;
constexpr u32 LZMA_NUM_LEN_TO_POS_STATES = 4;
constexpr int LZMA_NUM_POS_SLOT_BITS = 6;
constexpr u32 LZMA_START_POS_MODEL_INDEX = 4;
constexpr u32 LZMA_END_POS_MODEL_INDEX = 14;
constexpr u32 LZMA_NUM_FULL_DISTANCES = 1u << (LZMA_END_POS_MODEL_INDEX >> 1);
constexpr int LZMA_NUM_ALIGN_BITS = 4;

// Layout of the probability array.
constexpr int LZMA_IS_MATCH = 0;
constexpr int LZMA_IS_REP = LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_IS_REP_G0 = LZMA_IS_REP + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G1 = LZMA_IS_REP_G0 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G2 = LZMA_IS_REP_G1 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_0_LONG = LZMA_IS_REP_G2 + LZMA_NUM_STATES;
constexpr int LZMA_POS_SLOT = LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_SPEC_POS =
    LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS);
constexpr int LZMA_ALIGN = LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX;
constexpr int LZMA_LEN_CODER = LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS);
constexpr int LZMA_REP_LEN_CODER = LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_LITERAL = LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS;
static_assert(LZMA_LITERAL == 1846);

// Everything the symbol loop works on, kept here between its runs. The
// fields up to last_match are also read and written by the processor's fast
// loop (arch/mips/lib/unlzma_fast.S), which knows their offsets.
struct lzma_dec {
  // Range coder: cursor and registers.
  const u8 *ptr;
  u32 code, range;
  uintptr_t safe_end;  // the fast loop may start a symbol while ptr <= safe_end

  // Model and output window: buf[0] is output byte global_pos.
  u16 *probs;
  u8 *buf;
  u32 wsize;  // all ones for the caller's flat buffer, which never fills
  u32 pos;
  u32 limit;      // the loop pauses here: the window's end or the output's
  u32 global_lo;  // global_pos's low word
  u32 lc, literal_pos_mask, pos_mask, dict_size;
  u32 state, rep0, rep1, rep2, rep3;
  u32 prev_byte;
  u32 remain;      // bytes of a match still to copy after a pause
  u32 wrapped;     // the window was filled at least once
  u32 last_match;  // the symbol that reached the limit was a match

  // Input buffer.
  const u8 *end;  // end of the bytes in the buffer
  u8 *inbuf;
  unsigned long fill_size;
  decompress_fill_fn fill;
  decompress_error_fn error;
  bool eof;  // the input ended: further bytes read as 0

  u64 global_pos;
  u64 dst_size;  // all ones when unknown
  decompress_flush_fn flush;
};

#if defined(ZAVIK_TARGET)
static_assert(offsetof(lzma_dec, ptr) == 0 && offsetof(lzma_dec, safe_end) == 12 &&
              offsetof(lzma_dec, probs) == 16 && offsetof(lzma_dec, limit) == 32 &&
              offsetof(lzma_dec, global_lo) == 36 && offsetof(lzma_dec, lc) == 40 &&
              offsetof(lzma_dec, dict_size) == 52 && offsetof(lzma_dec, state) == 56 &&
              offsetof(lzma_dec, rep0) == 60 && offsetof(lzma_dec, rep3) == 72 &&
              offsetof(lzma_dec, prev_byte) == 76 && offsetof(lzma_dec, remain) == 80 &&
              offsetof(lzma_dec, wrapped) == 84 && offsetof(lzma_dec, last_match) == 88,
              "the layout arch/mips/lib/unlzma_fast.S reads");
#endif

// The fast loop's results (its assembly form returns the same numbers).
enum class lzma_status { pause = 0, end_marker = 1, corrupt = 2 };

__init void report(const lzma_dec &d, const char *msg) {
  if (d.error)
    d.error(msg);
}

// The fast loop needs LZMA_REQUIRED_INPUT_MAX bytes ahead of a symbol's start.
void set_safe_end(lzma_dec &d) {
  d.safe_end = d.end - d.ptr >= LZMA_REQUIRED_INPUT_MAX
                   ? reinterpret_cast<uintptr_t>(d.end - LZMA_REQUIRED_INPUT_MAX)
                   : 0;
}

bool fast_input(const lzma_dec &d, const u8 *ptr) {
  return reinterpret_cast<uintptr_t>(ptr) <= d.safe_end;
}

// The input buffer is used up: refill it from the start. Once the input has
// ended nothing is read from the buffer any more; bytes read as 0 until the
// symbol in progress is finished and the caller stops.
__init void rc_read(lzma_dec *d) {
  if (!d->eof) {
    long n = d->fill ? d->fill(d->inbuf, d->fill_size) : -1;
    if (n > 0) {
      if (static_cast<unsigned long>(n) > d->fill_size)
        n = static_cast<long>(d->fill_size);
      d->ptr = d->inbuf;
      d->end = d->inbuf + n;
      set_safe_end(*d);
      return;
    }
    d->eof = true;
    report(*d, "unexpected EOF");
  }
  d->ptr = d->end = d->inbuf;
  d->safe_end = 0;
}

// The range coder's registers, as locals of the symbol loop.
struct rc_regs {
  const u8 *ptr;
  u32 code, range;
};

template <bool Checked>
__always_inline u32 rc_byte(rc_regs &rc, lzma_dec &d) {
  if constexpr (Checked) {
    if (rc.ptr == d.end) {
      rc_read(&d);
      rc.ptr = d.ptr;
      if (rc.ptr == d.end)
        return 0;
    }
  }
  return *rc.ptr++;
}

template <bool Checked>
__always_inline void rc_normalize(rc_regs &rc, lzma_dec &d) {
  if (rc.range < RC_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | rc_byte<Checked>(rc, d);
  }
}

// One bit with adaptive probability *p.
template <bool Checked>
__always_inline u32 rc_bit(rc_regs &rc, lzma_dec &d, u16 *p) {
  rc_normalize<Checked>(rc, d);
  const u32 prob = *p;
  const u32 bound = (rc.range >> RC_MODEL_TOTAL_BITS) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<u16>(prob + ((RC_MODEL_TOTAL - prob) >> RC_MOVE_BITS));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = static_cast<u16>(prob - (prob >> RC_MOVE_BITS));
  return 1;
}

// A NumBits symbol, most significant bit first, from a tree of probabilities;
// returns it with the tree's top bit (1 << NumBits) still set. Unrolled: the
// trees are walked for nearly every output byte.
template <bool Checked, int NumBits>
__always_inline u32 rc_bittree(rc_regs &rc, lzma_dec &d, u16 *probs, u32 m = 1) {
  if constexpr (NumBits == 0)
    return m;
  else
    return rc_bittree<Checked, NumBits - 1>(rc, d, probs,
                                            (m << 1) | rc_bit<Checked>(rc, d, probs + m));
}

// The same tree shape, symbol bits least significant first.
template <bool Checked>
__always_inline u32 rc_bittree_reverse(rc_regs &rc, lzma_dec &d, u16 *probs, int num_bits) {
  u32 m = 1, sym = 0;
  for (int i = 0; i < num_bits; i++) {
    const u32 bit = rc_bit<Checked>(rc, d, probs + m);
    m = (m << 1) | bit;
    sym |= bit << i;
  }
  return sym;
}

// Bits of probability one half.
template <bool Checked>
__always_inline u32 rc_direct_bits(rc_regs &rc, lzma_dec &d, int num_bits) {
  u32 res = 0;
  while (num_bits--) {
    rc_normalize<Checked>(rc, d);
    rc.range >>= 1;
    const u32 bit = rc.code >= rc.range;
    if (bit)
      rc.code -= rc.range;
    res = (res << 1) | bit;
  }
  return res;
}

// Match length less LZMA_MATCH_MIN_LEN: 0-7, 8-15 or 16-271.
template <bool Checked>
__always_inline u32 lzma_len(rc_regs &rc, lzma_dec &d, u16 *p, u32 pos_state) {
  if (!rc_bit<Checked>(rc, d, p + LZMA_LEN_CHOICE))
    return rc_bittree<Checked, LZMA_LEN_NUM_LOW_BITS>(
               rc, d, p + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS)) -
           LZMA_LEN_NUM_LOW_SYMBOLS;
  if (!rc_bit<Checked>(rc, d, p + LZMA_LEN_CHOICE_2))
    return rc_bittree<Checked, LZMA_LEN_NUM_MID_BITS>(  // 8 + symbol
        rc, d, p + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS));
  return LZMA_LEN_NUM_LOW_SYMBOLS + LZMA_LEN_NUM_MID_SYMBOLS - (1u << LZMA_LEN_NUM_HIGH_BITS) +
         rc_bittree<Checked, LZMA_LEN_NUM_HIGH_BITS>(rc, d, p + LZMA_LEN_HIGH);
}

// The distance (less one) of a new match whose length code is len.
template <bool Checked>
__always_inline u32 lzma_distance(rc_regs &rc, lzma_dec &d, u16 *probs, u32 len) {
  const u32 len_state =
      len < LZMA_NUM_LEN_TO_POS_STATES - 1 ? len : LZMA_NUM_LEN_TO_POS_STATES - 1;
  const u32 slot = rc_bittree<Checked, LZMA_NUM_POS_SLOT_BITS>(
                       rc, d, probs + LZMA_POS_SLOT + (len_state << LZMA_NUM_POS_SLOT_BITS)) -
                   (1u << LZMA_NUM_POS_SLOT_BITS);
  if (slot < LZMA_START_POS_MODEL_INDEX)
    return slot;
  const int num_bits = static_cast<int>(slot >> 1) - 1;
  u32 dist = (2 | (slot & 1)) << num_bits;
  if (slot < LZMA_END_POS_MODEL_INDEX)
    return dist +
           rc_bittree_reverse<Checked>(rc, d, probs + LZMA_SPEC_POS + dist - slot - 1, num_bits);
  dist += rc_direct_bits<Checked>(rc, d, num_bits - LZMA_NUM_ALIGN_BITS) << LZMA_NUM_ALIGN_BITS;
  return dist + rc_bittree_reverse<Checked>(rc, d, probs + LZMA_ALIGN, LZMA_NUM_ALIGN_BITS);
}

// Copies n bytes from window position src to pos, the source wrapping around
// the window's end; n does not reach past the window's end at pos.
__always_inline void window_copy(u8 *buf, u32 wsize, u32 pos, u32 src, u32 dist, u32 n) {
  u8 *d = buf + pos;
  const u8 *s = buf + src;
  if (likely(n <= wsize - src)) {
    u8 *const stop = d + n;
    // From 4 bytes back on, a word's source bytes are all written before it
    // is read, so words can be moved; the last word may overlap the one before.
    // A distance within 4 of the window's size puts the source (wrapped) 1 to
    // 3 bytes ahead, where the words moved before the last one overwrite it.
    if (dist >= 4 && n >= 4 && wsize - dist >= 4) {
      const u8 *const s_last = s + n - 4;
      for (; stop - d > 4; d += 4, s += 4) {
        u32 w;
        __builtin_memcpy(&w, s, 4);
        __builtin_memcpy(d, &w, 4);
      }
      u32 w;
      __builtin_memcpy(&w, s_last, 4);
      __builtin_memcpy(stop - 4, &w, 4);
      return;
    }
    for (; d != stop; d++, s++)
      *d = *s;
    return;
  }
  for (u32 i = 0; i < n; i++) {
    d[i] = buf[src];
    if (++src == wsize)
      src = 0;
  }
}

// Decodes symbols until the window or the output reaches d.limit (a match is
// cut there, its rest kept in d.remain), the end marker or corrupt data. The
// fast form (Checked false) runs while ptr <= safe_end; the checked form
// decodes one symbol.
template <bool Checked>
__always_inline lzma_status lzma_run(lzma_dec &d) {
  rc_regs rc{d.ptr, d.code, d.range};
  u16 *const probs = d.probs;
  u8 *const buf = d.buf;
  const u32 wsize = d.wsize;
  const u32 limit = d.limit;
  const u32 lc = d.lc;
  const u32 literal_pos_mask = d.literal_pos_mask;
  const u32 pos_mask = d.pos_mask;
  const u32 global_lo = d.global_lo;
  const uintptr_t safe_end = d.safe_end;
  u32 pos = d.pos;
  u32 state = d.state;
  u32 rep0 = d.rep0;
  u32 prev_byte = d.prev_byte;
  u32 last_match = d.last_match;
  lzma_status status = lzma_status::pause;

  do {
    const u32 total = global_lo + pos;
    const u32 pos_state = total & pos_mask;

    if (!rc_bit<Checked>(rc, d,
                         probs + LZMA_IS_MATCH + (state << LZMA_NUM_POS_BITS_MAX) + pos_state)) {
      // Literal.
      u16 *prob = probs + LZMA_LITERAL +
                  LZMA_LIT_SIZE * (((total & literal_pos_mask) << lc) + (prev_byte >> (8 - lc)));
      u32 sym;
      if (state < LZMA_NUM_LIT_STATES) {
        sym = rc_bittree<Checked, 8>(rc, d, prob);
        state = state < 4 ? 0 : state - 3;
      } else {
        // After a match: the byte at rep0 guides the first bits.
        u32 idx = pos - rep0 - 1;
        if (idx >= wsize)
          idx += wsize;
        u32 match_byte = buf[idx];
        sym = 1;
        do {
          const u32 match_bit = (match_byte >> 7) & 1;
          match_byte <<= 1;
          const u32 bit = rc_bit<Checked>(rc, d, prob + 0x100 + (match_bit << 8) + sym);
          sym = (sym << 1) | bit;
          if (match_bit != bit)
            break;
        } while (sym < 0x100);
        while (sym < 0x100)
          sym = (sym << 1) | rc_bit<Checked>(rc, d, prob + sym);
        state = state < 10 ? state - 3 : state - 6;
      }
      prev_byte = sym & 0xff;
      buf[pos++] = static_cast<u8>(prev_byte);
      last_match = 0;
      continue;
    }

    u32 count;  // bytes to copy from distance rep0 + 1
    if (!rc_bit<Checked>(rc, d, probs + LZMA_IS_REP + state)) {
      // A match with a new distance.
      d.rep3 = d.rep2;
      d.rep2 = d.rep1;
      d.rep1 = rep0;
      const u32 len = lzma_len<Checked>(rc, d, probs + LZMA_LEN_CODER, pos_state);
      state = state < LZMA_NUM_LIT_STATES ? 7 : 10;
      rep0 = lzma_distance<Checked>(rc, d, probs, len);
      if (rep0 == 0xffffffff) {
        status = lzma_status::end_marker;
        break;
      }
      count = len + LZMA_MATCH_MIN_LEN;
    } else {
      bool short_rep = false;
      if (!rc_bit<Checked>(rc, d, probs + LZMA_IS_REP_G0 + state)) {
        short_rep = !rc_bit<Checked>(
            rc, d, probs + LZMA_IS_REP_0_LONG + (state << LZMA_NUM_POS_BITS_MAX) + pos_state);
      } else {
        // An older distance moves to the front.
        u32 dist;
        if (!rc_bit<Checked>(rc, d, probs + LZMA_IS_REP_G1 + state)) {
          dist = d.rep1;
        } else {
          if (!rc_bit<Checked>(rc, d, probs + LZMA_IS_REP_G2 + state)) {
            dist = d.rep2;
          } else {
            dist = d.rep3;
            d.rep3 = d.rep2;
          }
          d.rep2 = d.rep1;
        }
        d.rep1 = rep0;
        rep0 = dist;
      }
      if (short_rep) {
        // One byte at rep0.
        state = state < LZMA_NUM_LIT_STATES ? 9 : 11;
        count = 1;
      } else {
        count =
            lzma_len<Checked>(rc, d, probs + LZMA_REP_LEN_CODER, pos_state) + LZMA_MATCH_MIN_LEN;
        state = state < LZMA_NUM_LIT_STATES ? 8 : 11;
      }
    }

    const u32 dist = rep0 + 1;
    if (dist > d.dict_size || (!d.wrapped && dist > pos)) {
      status = lzma_status::corrupt;
      break;
    }
    u32 src = pos - dist;
    if (src >= wsize)
      src += wsize;
    u32 n = count;
    if (n > limit - pos) {
      n = limit - pos;
      d.remain = count - n;
    }
    window_copy(buf, wsize, pos, src, dist, n);
    pos += n;
    prev_byte = buf[pos - 1];
    last_match = 1;
  } while (!Checked && pos < limit && reinterpret_cast<uintptr_t>(rc.ptr) <= safe_end);

  d.ptr = rc.ptr;
  d.code = rc.code;
  d.range = rc.range;
  d.pos = pos;
  d.state = state;
  d.rep0 = rep0;
  d.prev_byte = prev_byte;
  d.last_match = last_match;
  return status;
}

#if defined(ZAVIK_TARGET)
// The processor's own form of the fast loop (arch/mips/lib/unlzma_fast.S):
// compiled, the loop leaves many branch delay slots empty and moves the
// range between registers, about a tenth more instructions per byte.
__init lzma_status lzma_run_fast(lzma_dec *d) {
  return static_cast<lzma_status>(unlzma_run_fast(d));
}
#else
__init lzma_status lzma_run_fast(lzma_dec *d) { return lzma_run<false>(*d); }
#endif
__init lzma_status lzma_run_checked(lzma_dec *d) { return lzma_run<true>(*d); }

// Where the symbol loop must pause in the current window: its end, or the
// end of the output when that comes first.
__init void set_limit(lzma_dec &d) {
  const u64 left = d.dst_size - d.global_pos;
  d.limit = left < d.wsize ? static_cast<u32>(left) : d.wsize;
}

// The window has filled: hand it on and start over. False when flush failed.
__init bool next_window(lzma_dec &d) {
  if (d.flush && d.flush(d.buf, d.wsize) != static_cast<long>(d.wsize))
    return false;
  d.global_pos += d.wsize;
  d.global_lo = static_cast<u32>(d.global_pos);
  d.pos = 0;
  d.wrapped = 1;
  set_limit(d);
  return true;
}

// Runs the decoder from the first symbol to the end. Returns 0 or -1.
__init int lzma_decode(lzma_dec &d, long *posp) {
  set_limit(d);
  while (d.pos < d.limit) {
    if (d.remain) {
      // The rest of a match that the window's end cut.
      const u32 dist = d.rep0 + 1;
      u32 src = d.pos - dist;
      if (src >= d.wsize)
        src += d.wsize;
      u32 n = d.remain;
      if (n > d.limit - d.pos)
        n = d.limit - d.pos;
      window_copy(d.buf, d.wsize, d.pos, src, dist, n);
      d.pos += n;
      d.remain -= n;
      d.prev_byte = d.buf[d.pos - 1];
    } else {
      const lzma_status st = fast_input(d, d.ptr) ? lzma_run_fast(&d) : lzma_run_checked(&d);
      if (d.eof)
        return -1;
      if (st == lzma_status::corrupt) {
        report(d, "LZMA data is corrupt");
        return -1;
      }
      if (st == lzma_status::end_marker)
        break;
    }
    if (d.pos == d.wsize && !next_window(d)) {
      if (d.last_match)
        report(d, "LZMA data is corrupt");
      return -1;
    }
  }

  // The coder reads its bytes ahead of use: a last normalisation still due
  // belongs to this stream, so count the byte when it is at hand.
  if (d.range < RC_TOP && d.ptr != d.end)
    d.ptr++;
  if (posp)
    *posp = d.ptr - d.inbuf;
  if (d.flush && d.pos && d.flush(d.buf, d.pos) != static_cast<long>(d.pos))
    return -1;
  return 0;
}

}  // namespace

int __init unlzma(u8 *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                  u8 *outbuf, long *posp, decompress_error_fn error) {
  lzma_dec d{};
  u8 *window = nullptr;
  int ret = -1;

  d.fill = fill;
  d.error = error;
  if (inbuf) {
    // A refill of the caller's buffer never asks for more than it holds.
    d.inbuf = inbuf;
    d.fill_size = len > 0 ? static_cast<unsigned long>(len) : 0;
    d.ptr = inbuf;
    d.end = inbuf + d.fill_size;
  } else {
    d.inbuf = static_cast<u8 *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
    if (!d.inbuf) {
      report(d, "Could not allocate input buffer");
      return -1;
    }
    d.fill_size = LZMA_IOBUF_SIZE;
    d.ptr = d.end = d.inbuf;
  }

  u8 hdr[13];
  u32 props;
  {
    rc_regs rc{d.ptr, 0, 0};
    for (u8 &b : hdr)
      b = static_cast<u8>(rc_byte<true>(rc, d));
    d.ptr = rc.ptr;
  }
  if (d.eof)
    goto exit;
  props = hdr[0];
  if (props >= 9 * 5 * 5) {
    report(d, "bad header");
    goto exit;
  }
  d.lc = props % 9;
  d.literal_pos_mask = (1u << ((props / 9) % 5)) - 1;
  d.pos_mask = (1u << (props / 45)) - 1;
  d.dict_size = static_cast<u32>(hdr[1]) | static_cast<u32>(hdr[2]) << 8 |
                static_cast<u32>(hdr[3]) << 16 | static_cast<u32>(hdr[4]) << 24;
  if (!d.dict_size)
    d.dict_size = 1;
  for (int i = 7; i >= 0; i--)
    d.dst_size = (d.dst_size << 8) | hdr[5 + i];

  d.flush = flush;
  if (outbuf) {
    d.buf = outbuf;
    d.wsize = flush ? d.dict_size : 0xffffffff;  // flat output without flush
  } else {
    d.wsize = d.dst_size < d.dict_size ? static_cast<u32>(d.dst_size) : d.dict_size;
    if (!d.wsize)
      d.wsize = 1;
    window = static_cast<u8 *>(vmalloc(d.wsize));
    if (!window)
      goto exit;
    d.buf = window;
  }

  {
    const u32 num_probs = LZMA_LITERAL + (LZMA_LIT_SIZE << (d.lc + (props / 9) % 5));
    d.probs = static_cast<u16 *>(vmalloc(num_probs * sizeof(u16)));
    if (!d.probs)
      goto exit;
    for (u32 i = 0; i < num_probs; i++)
      d.probs[i] = RC_MODEL_TOTAL >> 1;
  }

  {
    rc_regs rc{d.ptr, 0, 0xffffffff};
    for (int i = 0; i < 5; i++)
      rc.code = (rc.code << 8) | rc_byte<true>(rc, d);
    d.ptr = rc.ptr;
    d.code = rc.code;
    d.range = rc.range;
  }
  if (d.eof)
    goto exit;
  set_safe_end(d);

  ret = lzma_decode(d, posp);

exit:
  vfree(d.probs);
  vfree(window);
  if (!inbuf)
    kfree(d.inbuf);
  return ret;
}

}  // namespace zavik

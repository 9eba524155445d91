// Timekeeping: the clock source's counter folded, once a tick, into whole
// ticks of wall and raw time, slewed to follow NTP; readers scale the cycles
// since the last fold. Writers mask interrupts (one processor) and hold the
// sequence counter odd only while they publish; update_wall_time prepares
// its work on a shadow copy so readers wait as little as possible.
#if defined(ZAVIK_TARGET)
#include <asm/clock_count.h>
#endif
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/clockchips.h>
#include <zavik/clocksource.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/module.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/sched/loadavg.h>
#include <zavik/seqlock.h>
#include <zavik/string.h>
#include <zavik/syscore_ops.h>
#include <zavik/tick.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>

#include "ntp_internal.h"

namespace zavik {

int timekeeping_suspended;
#if defined(ZAVIK_TARGET)
tk_core_state tk_core;
#else
namespace {
struct {
  seqcount_t seq;
  timekeeper tk;
} tk_core;
}  // namespace
#endif
// A battery-backed clock gave the time at boot (never on these boards).
bool persistent_clock_exists;

namespace {

constexpr unsigned int TK_CLEAR_NTP = 1;
constexpr unsigned int TK_MIRROR = 2;
constexpr unsigned int TK_CLOCK_WAS_SET = 4;


timekeeper shadow_timekeeper;

// Two copies behind a latch: a reader uses copy (seq & 1), so one that
// interrupts an update always finds a complete copy.
struct tk_fast {
  seqcount_t seq;
  tk_read_base base[2];
};

// The counter at the last suspend (0 before any).
u64 cycles_at_suspend;

// Before timekeeping_init, and while suspended, the fast readers see a clock
// that stands still.
u64 dummy_clock_read(clocksource *) { return cycles_at_suspend; }
clocksource dummy_clock = {.read = dummy_clock_read};

tk_fast tk_fast_mono = {{0}, {{&dummy_clock, 0, 0, 0, 0, 0, 0}, {&dummy_clock, 0, 0, 0, 0, 0, 0}}};
tk_fast tk_fast_raw = {{0}, {{&dummy_clock, 0, 0, 0, 0, 0, 0}, {&dummy_clock, 0, 0, 0, 0, 0, 0}}};

RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

inline u64 clocksource_delta(u64 now, u64 last, u64 mask) { return (now - last) & mask; }

inline int ilog2_u64(u64 v) { return fls64(v) - 1; }

inline u64 tk_clock_read(const tk_read_base *tkr) {
  clocksource *clock = read_once_ptr(tkr->clock);
#if defined(ZAVIK_TARGET)
  // The count register read in place.
  if (likely(clock->read == c0_hpt_read))
    return clock_count_read();
#endif
  return clock->read(clock);
}

inline u64 timekeeping_delta_to_ns(const tk_read_base *tkr, u64 delta) {
  return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

noinline u64 timekeeping_get_ns_any_clock(const tk_read_base *tkr) {
  return timekeeping_delta_to_ns(tkr, clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask));
}

inline u64 timekeeping_get_ns(const tk_read_base *tkr) {
#if defined(ZAVIK_TARGET)
  // The count register's mask is 32 bits: the delta is the 32-bit
  // difference, and its product with mult one 32 by 32 multiplication.
  // Another clock is read out of line, so that the two conversions are not
  // merged into one that keeps the wide one's registers.
  if (likely(read_once_ptr(tkr->clock)->read == c0_hpt_read)) {
    const u32 delta = clock_count_read() - static_cast<u32>(tkr->cycle_last);
    return (static_cast<u64>(delta) * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
  }
#endif
  return timekeeping_get_ns_any_clock(tkr);
}

inline timespec64 tk_xtime(const timekeeper *tk) {
  return {static_cast<s64>(tk->xtime_sec), static_cast<long>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift)};
}

inline void tk_set_xtime(timekeeper *tk, const timespec64 *ts) {
  tk->xtime_sec = static_cast<u64>(ts->tv_sec);
  tk->tkr_mono.xtime_nsec = static_cast<u64>(ts->tv_nsec) << tk->tkr_mono.shift;
}

inline void tk_normalize_xtime(timekeeper *tk) {
  while (tk->tkr_mono.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift)) {
    tk->tkr_mono.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift;
    tk->xtime_sec++;
  }
  while (tk->tkr_raw.xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift)) {
    tk->tkr_raw.xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift;
    tk->raw_sec++;
  }
}

inline ktime_t negated_timespec_to_ktime(timespec64 ts) {
  timespec64 tmp;
  set_normalized_timespec64(&tmp, -ts.tv_sec, -static_cast<s64>(ts.tv_nsec));
  return timespec64_to_ktime(tmp);
}

void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm) {
  WARN_ON_ONCE(tk->offs_real != negated_timespec_to_ktime(tk->wall_to_monotonic));
  tk->wall_to_monotonic = wtm;
  tk->offs_real = negated_timespec_to_ktime(wtm);
  tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

void __timekeeping_set_tai_offset(timekeeper *tk, s32 tai_offset) {
  tk->tai_offset = tai_offset;
  tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

// Binds clock to the live timekeeper (interrupts masked, counter odd).
void tk_setup_internals(timekeeper *tk, clocksource *clock) {
  ++tk->cs_was_changed_seq;
  clocksource *old_clock = tk->tkr_mono.clock;
  tk->tkr_mono.clock = clock;
  tk->tkr_mono.mask = clock->mask;
  tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
  tk->tkr_raw.clock = clock;
  tk->tkr_raw.mask = clock->mask;
  tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

  // Cycles per NTP interval, rounded; the rounding loss is kept as remainder.
  const u64 ntpinterval = NTP_INTERVAL_LENGTH << clock->shift;
  u64 tmp = ntpinterval + clock->mult / 2;
  tmp = div_u64(tmp, clock->mult);
  if (!tmp)
    tmp = 1;
  tk->cycle_interval = tmp;
  tk->xtime_interval = tmp * clock->mult;
  tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
  tk->raw_interval = tmp * clock->mult;

  if (old_clock) {
    const int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
    if (shift_change < 0) {
      tk->tkr_mono.xtime_nsec >>= -shift_change;
      tk->tkr_raw.xtime_nsec >>= -shift_change;
    } else {
      tk->tkr_mono.xtime_nsec <<= shift_change;
      tk->tkr_raw.xtime_nsec <<= shift_change;
    }
  }
  tk->tkr_mono.shift = clock->shift;
  tk->tkr_raw.shift = clock->shift;
  tk->ntp_error = 0;
  tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
  tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
  tk->tkr_mono.mult = clock->mult;
  tk->tkr_raw.mult = clock->mult;
  tk->ntp_err_mult = 0;
}

// Field by field, so the copy is a few loads and stores where a structure
// assignment is a call of memcpy; it runs four times a tick.
__always_inline void tkr_copy(tk_read_base *dst, const tk_read_base *src) {
  dst->clock = src->clock;
  dst->mask = src->mask;
  dst->cycle_last = src->cycle_last;
  dst->mult = src->mult;
  dst->shift = src->shift;
  dst->xtime_nsec = src->xtime_nsec;
  dst->base = src->base;
}

// What an accumulation changes in a base: its clock, mask and shift stay as
// the clock source's binding set them, and are stored only with it.
__always_inline void tkr_copy_tick(tk_read_base *dst, const tk_read_base *src) {
  dst->cycle_last = src->cycle_last;
  dst->mult = src->mult;
  dst->xtime_nsec = src->xtime_nsec;
  dst->base = src->base;
}

// Both fast copies from one read of the base, each store bracketed by the
// sequence count so that a reader always finds one copy whole.
template <void (*Copy)(tk_read_base *, const tk_read_base *)>
__always_inline void store_fast(const tk_read_base *tkr, tk_fast *tkf) {
  tk_read_base v;
  Copy(&v, tkr);
  tkf->seq.sequence++;
  barrier();
  Copy(&tkf->base[0], &v);
  barrier();
  tkf->seq.sequence++;
  barrier();
  Copy(&tkf->base[1], &v);
}

// A tick's update leaves the clock, mask and shift of both copies as they are.
void update_fast_timekeeper_tick(const tk_read_base *tkr, tk_fast *tkf) { store_fast<tkr_copy_tick>(tkr, tkf); }

void update_fast_timekeeper(const tk_read_base *tkr, tk_fast *tkf) { store_fast<tkr_copy>(tkr, tkf); }

u64 ktime_get_fast_ns(const tk_fast *tkf) {
  unsigned int seq;
  u64 now;
  do {
    seq = raw_read_seqcount(&tkf->seq);
    const tk_read_base *tkr = &tkf->base[seq & 1];
    now = static_cast<u64>(tkr->base) + timekeeping_get_ns(tkr);
  } while (read_seqcount_retry(&tkf->seq, seq));
  return now;
}

void tk_update_leap_state(timekeeper *tk) {
  tk->next_leap_ktime = ntp_get_next_leap();
  if (tk->next_leap_ktime != KTIME_MAX)
    tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

void tk_update_ktime_data(timekeeper *tk) {
  u64 seconds = tk->xtime_sec + static_cast<u64>(tk->wall_to_monotonic.tv_sec);
  u32 nsec = static_cast<u32>(tk->wall_to_monotonic.tv_nsec);
  tk->tkr_mono.base = static_cast<ktime_t>(seconds * NSEC_PER_SEC + nsec);
  // The second the monotonic clock is in, for ktime_get_seconds.
  nsec += static_cast<u32>(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
  if (nsec >= NSEC_PER_SEC)
    seconds++;
  tk->ktime_sec = static_cast<unsigned long>(seconds);
  tk->tkr_raw.base = static_cast<ktime_t>(tk->raw_sec * NSEC_PER_SEC);
}

// Publishes tk; called with the counter odd.
void timekeeping_update(timekeeper *tk, unsigned int action) {
  if (action & TK_CLEAR_NTP) {
    tk->ntp_error = 0;
    ntp_clear();
  }
  tk_update_leap_state(tk);
  tk_update_ktime_data(tk);
  update_vsyscall(tk);
  // The chain is almost always empty: no call for nothing each tick.
  if (pvclock_gtod_chain.head)
    (void)raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
  // Every writer but the tick's accumulation passes an action, and only
  // those bind a clock source or install the suspended reader.
  if (likely(!action)) {
    update_fast_timekeeper_tick(&tk->tkr_mono, &tk_fast_mono);
    update_fast_timekeeper_tick(&tk->tkr_raw, &tk_fast_raw);
  } else {
    update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
  }
  if (action & TK_CLOCK_WAS_SET)
    tk->clock_was_set_seq++;
  if (action & TK_MIRROR)
    memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

void timekeeping_forward_now(timekeeper *tk) {
  const u64 cycle_now = tk_clock_read(&tk->tkr_mono);
  const u64 delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
  tk->tkr_mono.cycle_last = cycle_now;
  tk->tkr_raw.cycle_last = cycle_now;
  tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
  tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
  tk_normalize_xtime(tk);
}

// Folds whole seconds into xtime_sec, applying leap seconds as each begins.
// nsecps is NSEC_PER_SEC << tkr_mono.shift.
unsigned int accumulate_secs(timekeeper *tk, u64 nsecps) {
  unsigned int clock_set = 0;
  while (tk->tkr_mono.xtime_nsec >= nsecps) {
    tk->tkr_mono.xtime_nsec -= nsecps;
    tk->xtime_sec++;
    const int leap = second_overflow(static_cast<s64>(tk->xtime_sec));
    if (unlikely(leap)) {
      tk->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, {leap, 0}));
      __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
      clock_set = TK_CLOCK_WAS_SET;
    }
  }
  return clock_set;
}

// Twice a tick, and almost always less than a second is pending: the test
// inline, the fold out of line.
__always_inline unsigned int accumulate_nsecs_to_secs(timekeeper *tk, u64 nsecps) {
  return likely(tk->tkr_mono.xtime_nsec < nsecps) ? 0 : accumulate_secs(tk, nsecps);
}

// One second in the shifted units of each base. The shifts change only when a
// clock source is bound, so one accumulation computes these once.
struct tk_sec_units {
  u64 mono;
  u64 raw;
};

// Takes one chunk of cycle_interval << shift cycles off offset. Inlined into
// both callers: a regular tick takes one chunk at shift 0, where every
// shifted interval is the interval itself.
__always_inline u64 logarithmic_accumulation(timekeeper *tk, u64 offset, int shift, const tk_sec_units &sec,
                                             unsigned int *clock_set) {
  const u64 interval = tk->cycle_interval << shift;
  if (offset < interval)
    return offset;
  offset -= interval;
  tk->tkr_mono.cycle_last += interval;
  tk->tkr_raw.cycle_last += interval;

  tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
  *clock_set |= accumulate_nsecs_to_secs(tk, sec.mono);

  tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
  while (tk->tkr_raw.xtime_nsec >= sec.raw) {
    tk->tkr_raw.xtime_nsec -= sec.raw;
    tk->raw_sec++;
  }

  tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
  tk->ntp_error -= static_cast<s64>((tk->xtime_interval + static_cast<u64>(tk->xtime_remainder))
                                    << (tk->ntp_error_shift + shift));
  return offset;
}

// Changes mult by +/-(1 << adj_scale); the cycles since cycle_last are
// re-rated so the current reading does not jump.
void timekeeping_apply_adjustment(timekeeper *tk, s64 offset, bool negative, int adj_scale) {
  s64 interval = static_cast<s64>(tk->cycle_interval);
  s32 mult_adj = 1;
  if (negative) {
    mult_adj = -mult_adj;
    interval = -interval;
    offset = -offset;
  }
  mult_adj = static_cast<s32>(static_cast<u32>(mult_adj) << adj_scale);
  interval = static_cast<s64>(static_cast<u64>(interval) << adj_scale);
  offset = static_cast<s64>(static_cast<u64>(offset) << adj_scale);

  if (mult_adj > 0 && tk->tkr_mono.mult + static_cast<u32>(mult_adj) < static_cast<u32>(mult_adj)) {
    WARN_ON_ONCE(1);
    return;
  }
  tk->tkr_mono.mult += static_cast<u32>(mult_adj);
  tk->xtime_interval += static_cast<u64>(interval);
  tk->tkr_mono.xtime_nsec -= static_cast<u64>(offset);
  tk->ntp_error -= static_cast<s64>(static_cast<u64>(interval - offset) << tk->ntp_error_shift);
}

void timekeeping_freqadjust(timekeeper *tk, s64 offset) {
  s64 interval = static_cast<s64>(tk->cycle_interval);
  s64 xinterval = static_cast<s64>(tk->xtime_interval);
  const u32 base = tk->tkr_mono.clock->mult;
  const u32 max = tk->tkr_mono.clock->maxadj;
  const u32 cur_adj = tk->tkr_mono.mult;

  if (tk->ntp_err_mult)
    xinterval -= static_cast<s64>(tk->cycle_interval);
  tk->ntp_tick = ntp_tick_length();
  s64 tick_error = static_cast<s64>(tk->ntp_tick >> tk->ntp_error_shift);
  tick_error -= xinterval + tk->xtime_remainder;
  if (likely(tick_error >= 0 && tick_error <= interval))
    return;
  const bool negative = tick_error < 0;
  if (negative && cur_adj - 1 <= base - max)
    return;
  if (!negative && cur_adj + 1 >= base + max)
    return;
  tick_error = tick_error < 0 ? -tick_error : tick_error;
  int adj_scale;
  for (adj_scale = 0; tick_error > interval; adj_scale++) {
    const u32 adj = 1u << (adj_scale + 1);
    if (negative && cur_adj - adj <= base - max)
      break;
    if (!negative && cur_adj + adj >= base + max)
      break;
    tick_error >>= 1;
  }
  timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

void timekeeping_adjust(timekeeper *tk, s64 offset) {
  timekeeping_freqadjust(tk, offset);
  // Work off the accumulated error with one unit of mult at a time.
  if (!tk->ntp_err_mult && tk->ntp_error > 0) {
    tk->ntp_err_mult = 1;
    timekeeping_apply_adjustment(tk, offset, false, 0);
  } else if (tk->ntp_err_mult && tk->ntp_error <= 0) {
    timekeeping_apply_adjustment(tk, offset, true, 0);
    tk->ntp_err_mult = 0;
  }

  const clocksource *clock = tk->tkr_mono.clock;
  if (clock->maxadj) {
    const s64 diff = static_cast<s64>(tk->tkr_mono.mult) - static_cast<s64>(clock->mult);
    if (diff > clock->maxadj || -diff > clock->maxadj) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk_deferred(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
                        static_cast<long>(tk->tkr_mono.mult), static_cast<long>(clock->mult + clock->maxadj));
      }
    }
  }

  // A negative remainder left by a lowered mult is moved into the error.
  if (unlikely(static_cast<s64>(tk->tkr_mono.xtime_nsec) < 0)) {
    const s64 neg = -static_cast<s64>(tk->tkr_mono.xtime_nsec);
    tk->tkr_mono.xtime_nsec = 0;
    tk->ntp_error += static_cast<s64>(static_cast<u64>(neg) << tk->ntp_error_shift);
  }
}

// Copies what an accumulation without a leap second changes. The shadow
// equals the live timekeeper when update_wall_time starts (every other writer
// publishes with TK_MIRROR), so after this the two are equal again; a leap
// second changes the offsets too and takes the whole copy. The bases' clock,
// mask and shift, and the raw mult, change only when a clock source is bound.
__always_inline void tk_copy_tick(timekeeper *dst, const timekeeper *src) {
  dst->tkr_mono.cycle_last = src->tkr_mono.cycle_last;
  dst->tkr_mono.mult = src->tkr_mono.mult;
  dst->tkr_mono.xtime_nsec = src->tkr_mono.xtime_nsec;
  dst->tkr_mono.base = src->tkr_mono.base;
  dst->tkr_raw.cycle_last = src->tkr_raw.cycle_last;
  dst->tkr_raw.xtime_nsec = src->tkr_raw.xtime_nsec;
  dst->tkr_raw.base = src->tkr_raw.base;
  dst->xtime_sec = src->xtime_sec;
  dst->ktime_sec = src->ktime_sec;
  dst->next_leap_ktime = src->next_leap_ktime;
  dst->raw_sec = src->raw_sec;
  dst->xtime_interval = src->xtime_interval;
  dst->ntp_tick = src->ntp_tick;
  dst->ntp_error = src->ntp_error;
  dst->ntp_err_mult = src->ntp_err_mult;
}

// base (plus *offset) and the nanoseconds since the last accumulation of
// tkr, read consistently against the writers. Inlined: ktime_get runs several
// times a tick and loses the offset test and a call level.
__always_inline ktime_t tk_read_consistent(const tk_read_base *tkr, const ktime_t *offset) {
  unsigned int seq;
  ktime_t base;
  u64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // The base is read after the clock, so it needs no register kept
    // across the clock source's call.
    nsecs = timekeeping_get_ns(tkr);
    base = offset ? ktime_add(tkr->base, *offset) : tkr->base;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ktime_add_ns(base, nsecs);
}

// *sec whole seconds and tkr's nanoseconds within them, as a time value.
void tk_read_timespec(const u64 *sec, const tk_read_base *tkr, timespec64 *ts) {
  unsigned int seq;
  u64 nsecs;
  s64 secs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    secs = static_cast<s64>(*sec);
    nsecs = timekeeping_get_ns(tkr);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  set_normalized_timespec64(ts, secs, static_cast<s64>(nsecs));
}

}  // namespace

const timekeeper *timekeeper_live() { return &tk_core.tk; }
const timekeeper *timekeeper_shadow() { return &shadow_timekeeper; }

// ---- Readers ------------------------------------------------------------------

#if defined(ZAVIK_TARGET)
// ktime_get is inline in its readers on the count register (timekeeping.h).
noinline ktime_t ktime_get_any_clock() {
  WARN_ON(timekeeping_suspended);
  return tk_read_consistent(&tk_core.tk.tkr_mono, nullptr);
}
#else
ktime_t ktime_get() {
  WARN_ON(timekeeping_suspended);
  return tk_read_consistent(&tk_core.tk.tkr_mono, nullptr);
}
#endif

ktime_t ktime_get_with_offset(tk_offsets offs) {
  const timekeeper *tk = &tk_core.tk;
  const ktime_t *const offsets[TK_OFFS_MAX] = {&tk->offs_real, &tk->offs_boot, &tk->offs_tai};
  WARN_ON(timekeeping_suspended);
  return tk_read_consistent(&tk->tkr_mono, offsets[offs]);
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs) {
  const timekeeper *tk = &tk_core.tk;
  const ktime_t *const offsets[TK_OFFS_MAX] = {&tk->offs_real, &tk->offs_boot, &tk->offs_tai};
  unsigned int seq;
  ktime_t tconv;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    tconv = ktime_add(tmono, *offsets[offs]);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return tconv;
}

ktime_t ktime_get_raw() { return tk_read_consistent(&tk_core.tk.tkr_raw, nullptr); }

void ktime_get_ts64(timespec64 *ts) {
  const timekeeper *tk = &tk_core.tk;
  timespec64 tomono;
  unsigned int seq;
  s64 sec;
  u64 nsec;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    sec = static_cast<s64>(tk->xtime_sec);
    nsec = timekeeping_get_ns(&tk->tkr_mono);
    tomono = tk->wall_to_monotonic;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  set_normalized_timespec64(ts, sec + tomono.tv_sec, static_cast<s64>(nsec) + tomono.tv_nsec);
}

s64 ktime_get_seconds() {
  WARN_ON(timekeeping_suspended);
  return static_cast<s64>(static_cast<u64>(read_once_ptr(tk_core.tk.ktime_sec)));
}

s64 ktime_get_real_seconds() {
  unsigned int seq;
  u64 seconds;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    seconds = tk_core.tk.xtime_sec;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return static_cast<s64>(seconds);
}

s64 __ktime_get_real_seconds() { return static_cast<s64>(tk_core.tk.xtime_sec); }

#if !defined(ZAVIK_TARGET)
unsigned long get_seconds() { return static_cast<u32>(tk_core.tk.xtime_sec); }
#endif

int __getnstimeofday64(timespec64 *ts) {
  tk_read_timespec(&tk_core.tk.xtime_sec, &tk_core.tk.tkr_mono, ts);
  return timekeeping_suspended ? -EAGAIN : 0;
}

void getnstimeofday64(timespec64 *ts) { WARN_ON(__getnstimeofday64(ts)); }

void do_gettimeofday(timeval *tv) {
  timespec64 now;
  getnstimeofday64(&now);
  tv->tv_sec = static_cast<s32>(now.tv_sec);
  tv->tv_usec = static_cast<s32>(now.tv_nsec / NSEC_PER_USEC);
}

void getrawmonotonic64(timespec64 *ts) { tk_read_timespec(&tk_core.tk.raw_sec, &tk_core.tk.tkr_raw, ts); }

timespec64 current_kernel_time64() {
  unsigned int seq;
  timespec64 now;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk_xtime(&tk_core.tk);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return now;
}

timespec __current_kernel_time() {
  const timespec64 now = tk_xtime(&tk_core.tk);
  return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}

timespec64 get_monotonic_coarse64() {
  unsigned int seq;
  timespec64 now, mono;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk_xtime(&tk_core.tk);
    mono = tk_core.tk.wall_to_monotonic;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  timespec64 ts;
  set_normalized_timespec64(&ts, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
  return ts;
}

void getboottime64(timespec64 *ts) {
  const timekeeper *tk = &tk_core.tk;
  *ts = ktime_to_timespec64(ktime_sub(tk->offs_real, tk->offs_boot));
}

u32 ktime_get_resolution_ns() {
  unsigned int seq;
  u32 nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    nsecs = tk_core.tk.tkr_mono.mult >> tk_core.tk.tkr_mono.shift;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return nsecs;
}

u64 ktime_get_mono_fast_ns() { return ktime_get_fast_ns(&tk_fast_mono); }

u64 ktime_get_raw_fast_ns() { return ktime_get_fast_ns(&tk_fast_raw); }

u64 ktime_get_boot_fast_ns() {
  return ktime_get_mono_fast_ns() + static_cast<u64>(read_once_ptr(tk_core.tk.offs_boot));
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai) {
  const timekeeper *tk = &tk_core.tk;
  unsigned int seq;
  ktime_t base;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = ktime_add_ns(tk->tkr_mono.base, timekeeping_get_ns(&tk->tkr_mono));
    if (*cwsseq != tk->clock_was_set_seq) {
      *cwsseq = tk->clock_was_set_seq;
      *offs_real = tk->offs_real;
      *offs_boot = tk->offs_boot;
      *offs_tai = tk->offs_tai;
    }
    // A leap second is due but not yet applied: real time is a second behind.
    if (unlikely(base >= tk->next_leap_ktime))
      *offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base;
}

bool timekeeping_valid_for_hres() {
  unsigned int seq;
  bool ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk_core.tk.tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

u64 timekeeping_max_deferment() {
  unsigned int seq;
  u64 ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk_core.tk.tkr_mono.clock->max_idle_ns;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

// ---- Writers ------------------------------------------------------------------

int do_settimeofday64(const timespec64 *ts) {
  timekeeper *tk = &tk_core.tk;
  int ret = 0;
  if (!timespec64_valid_strict(*ts))
    return -EINVAL;
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    const timespec64 xt = tk_xtime(tk);
    const timespec64 delta = {ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec};
    // The new time may not lie before the time of boot.
    if (timespec64_compare(tk->wall_to_monotonic, delta) > 0) {
      ret = -EINVAL;
    } else {
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, delta));
      tk_set_xtime(tk, ts);
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  clock_was_set();
  return ret;
}

int timekeeping_inject_offset(const timespec *ts) {
  timekeeper *tk = &tk_core.tk;
  int ret = 0;
  if (static_cast<u32>(ts->tv_nsec) >= static_cast<u32>(NSEC_PER_SEC))
    return -EINVAL;
  const timespec64 ts64 = {ts->tv_sec, ts->tv_nsec};
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    const timespec64 tmp = timespec64_add(tk_xtime(tk), ts64);
    if (timespec64_compare(tk->wall_to_monotonic, ts64) > 0 || !timespec64_valid_strict(tmp)) {
      ret = -EINVAL;
    } else {
      tk->xtime_sec += static_cast<u64>(ts64.tv_sec);
      tk->tkr_mono.xtime_nsec += static_cast<u64>(ts64.tv_nsec) << tk->tkr_mono.shift;
      tk_normalize_xtime(tk);
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts64));
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  clock_was_set();
  return ret;
}

// Validation and a requested offset come first, outside the timekeeper's
// section; the NTP state then changes inside it.
int do_adjtimex(timex *txc) {
  timekeeper *tk = &tk_core.tk;
  int ret = ntp_validate_timex(txc);
  if (ret)
    return ret;
  if (txc->modes & ADJ_SETOFFSET) {
    timespec delta = {txc->time.tv_sec, txc->time.tv_usec};
    if (!(txc->modes & ADJ_NANO))
      delta.tv_nsec *= 1000;
    ret = timekeeping_inject_offset(&delta);
    if (ret)
      return ret;
  }
  timespec64 ts;
  getnstimeofday64(&ts);
  s32 orig_tai, tai;
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    orig_tai = tai = tk->tai_offset;
    ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
      __timekeeping_set_tai_offset(tk, tai);
      timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    }
    tk_update_leap_state(tk);
    write_seqcount_end(&tk_core.seq);
  }
  if (tai != orig_tai)
    clock_was_set();
  ntp_notify_cmos_timer();
  return ret;
}

void do_timer(unsigned long ticks) {
  jiffies_64 += ticks;
  jiffies = static_cast<unsigned long>(static_cast<u32>(jiffies_64));
  calc_global_load(ticks);
}

void update_wall_time() {
  timekeeper *real_tk = &tk_core.tk;
  timekeeper *tk = &shadow_timekeeper;
  unsigned int clock_set = 0;
  {
    irq_save_guard guard;
    if (unlikely(timekeeping_suspended))
      return;
    u64 offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
    if (offset < real_tk->cycle_interval)
      return;

    const tk_sec_units sec = {static_cast<u64>(NSEC_PER_SEC) << tk->tkr_mono.shift,
                              static_cast<u64>(NSEC_PER_SEC) << tk->tkr_raw.shift};
    if (likely(offset < tk->cycle_interval << 1)) {
      // A regular tick holds less than two intervals: one chunk of one
      // interval, after which less than an interval is left.
      offset = logarithmic_accumulation(tk, offset, 0, sec, &clock_set);
    } else {
      // After a long delay, take chunks of doubling size so the backlog is
      // worked off in a logarithmic number of steps.
      int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
      const u64 tick_len = ntp_tick_length();
      const int maxshift = tick_len ? 64 - (ilog2_u64(tick_len) + 1) - 1 : 63;
      if (shift > maxshift)
        shift = maxshift;
      while (offset >= tk->cycle_interval) {
        offset = logarithmic_accumulation(tk, offset, shift, sec, &clock_set);
        if (offset < tk->cycle_interval << shift)
          shift--;
      }
    }
    timekeeping_adjust(tk, static_cast<s64>(offset));
    clock_set |= accumulate_nsecs_to_secs(tk, sec.mono);

    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    if (likely(!clock_set))
      tk_copy_tick(real_tk, tk);
    else
      memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
  }
  if (clock_set)
    clock_was_set_delayed();
}

void xtime_update(unsigned long ticks) {
  write_seqlock(&jiffies_lock);
  do_timer(ticks);
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

int timekeeping_notify(clocksource *clock) {
  timekeeper *tk = &tk_core.tk;
  if (tk->tkr_mono.clock == clock)
    return 0;
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    if (try_module_get(clock->owner)) {
      if (!clock->enable || !clock->enable(clock)) {
        clocksource *old = tk->tkr_mono.clock;
        tk_setup_internals(tk, clock);
        if (old->disable)
          old->disable(old);
        module_put(old->owner);
      } else {
        module_put(clock->owner);
      }
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  tick_clock_notify();
  return tk->tkr_mono.clock == clock ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_block *nb) {
  irq_save_guard guard;
  const int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  (void)raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.tk);
  return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block *nb) {
  irq_save_guard guard;
  return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

// There is no battery-backed clock: every boot starts at the epoch.
void read_persistent_clock(timespec *ts) { *ts = {0, 0}; }
void read_persistent_clock64(timespec64 *ts) { *ts = {0, 0}; }
void read_boot_clock64(timespec64 *ts) { *ts = {0, 0}; }

__init void timekeeping_init() {
  timekeeper *tk = &tk_core.tk;
  timespec64 now, boot;

  read_persistent_clock64(&now);
  if (!timespec64_valid_strict(now)) {
    pr_warn("WARNING: Persistent clock returned invalid value!\n"
            "         Check your CMOS/BIOS settings.\n");
    now = {0, 0};
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_exists = true;
  }
  read_boot_clock64(&boot);
  if (!timespec64_valid_strict(boot)) {
    pr_warn("WARNING: Boot clock returned invalid value!\n"
            "         Check your CMOS/BIOS settings.\n");
    boot = {0, 0};
  }

  irq_save_guard guard;
  write_seqcount_begin(&tk_core.seq);
  ntp_init();
  clocksource *clock = clocksource_default_clock();
  if (clock->enable)
    (void)clock->enable(clock);
  tk_setup_internals(tk, clock);
  tk_set_xtime(tk, &now);
  tk->raw_sec = 0;
  if (!boot.tv_sec && !boot.tv_nsec)
    boot = tk_xtime(tk);
  timespec64 wtm;
  set_normalized_timespec64(&wtm, -boot.tv_sec, -static_cast<s64>(boot.tv_nsec));
  tk_set_wall_to_mono(tk, wtm);
  timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  write_seqcount_end(&tk_core.seq);
}

// ---- Suspend and resume ------------------------------------------------------

namespace {

bool sleeptime_injected;
timespec64 timekeeping_suspend_time;
timespec64 old_delta;
tk_read_base tkr_dummy;

// Fast readers keep the time of the suspend: the counter may stop or reset.
void halt_fast_timekeeper(const timekeeper *tk) {
  const tk_read_base *tkr = &tk->tkr_mono;
  memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
  cycles_at_suspend = tk_clock_read(tkr);
  tkr_dummy.clock = &dummy_clock;
  update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);
  tkr = &tk->tkr_raw;
  memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
  tkr_dummy.clock = &dummy_clock;
  update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

void __timekeeping_inject_sleeptime(timekeeper *tk, const timespec64 *delta) {
  if (!timespec64_valid_strict(*delta)) {
    printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
    return;
  }
  const timespec64 now = timespec64_add(tk_xtime(tk), *delta);
  tk_set_xtime(tk, &now);
  tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
  tk->offs_boot = ktime_add(tk->offs_boot, timespec64_to_ktime(*delta));
  tk_debug_account_sleep_time(delta);
}

}  // namespace

int timekeeping_suspend() {
  timekeeper *tk = &tk_core.tk;
  read_persistent_clock64(&timekeeping_suspend_time);
  if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
    persistent_clock_exists = true;
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;
    if (persistent_clock_exists) {
      // Keep the wall-to-persistent difference of the last suspend unless
      // it moved by 2 s or more, so repeated short sleeps do not drift.
      const timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
      const timespec64 delta_delta = timespec64_sub(delta, old_delta);
      if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
        old_delta = delta;
      else
        timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
    }
    timekeeping_update(tk, TK_MIRROR);
    halt_fast_timekeeper(tk);
    write_seqcount_end(&tk_core.seq);
  }
  tick_suspend();
  clocksource_suspend();
  clockevents_suspend();
  return 0;
}

void timekeeping_resume() {
  timekeeper *tk = &tk_core.tk;
  clocksource *clock = tk->tkr_mono.clock;
  timespec64 ts_new;
  sleeptime_injected = false;
  read_persistent_clock64(&ts_new);
  clockevents_resume();
  clocksource_resume();
  {
    irq_save_guard guard;
    write_seqcount_begin(&tk_core.seq);
    const u64 cycle_now = tk_clock_read(&tk->tkr_mono);
    timespec64 ts_delta = {0, 0};
    if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk->tkr_mono.cycle_last) {
      const u64 cycle_delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
      // The source's own scale: the timekeeper's carries NTP's adjustment.
      const u64 nsec = (cycle_delta * clock->mult) >> clock->shift;
      ts_delta = ns_to_timespec64(static_cast<s64>(nsec));
      sleeptime_injected = true;
    } else if (timespec64_compare(ts_new, timekeeping_suspend_time) > 0) {
      ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
      sleeptime_injected = true;
    }
    if (sleeptime_injected)
      __timekeeping_inject_sleeptime(tk, &ts_delta);
    tk->tkr_mono.cycle_last = cycle_now;
    tk->tkr_raw.cycle_last = cycle_now;
    tk->ntp_error = 0;
    timekeeping_suspended = 0;
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  tick_resume();
  hrtimers_resume();
}

int timekeeping_init_ops() {
  static syscore_ops timekeeping_syscore_ops = {
      .node = {},
      .suspend = timekeeping_suspend,
      .resume = timekeeping_resume,
      .shutdown = nullptr,
  };
  register_syscore_ops(&timekeeping_syscore_ops);
  return 0;
}
device_initcall(timekeeping_init_ops);

// ---- Snapshots and device cross-timestamps ----------------------------------------

void ktime_get_snapshot(systime_snapshot *systime_snapshot) {
  timekeeper *tk = &tk_core.tk;
  unsigned int seq;
  ktime_t base_raw, base_real;
  u64 nsec_raw, nsec_real, now;
  WARN_ON_ONCE(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk_clock_read(&tk->tkr_mono);
    systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
    systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
    base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
    base_raw = tk->tkr_raw.base;
    nsec_real = timekeeping_delta_to_ns(&tk->tkr_mono, clocksource_delta(now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask));
    nsec_raw = timekeeping_delta_to_ns(&tk->tkr_raw, clocksource_delta(now, tk->tkr_raw.cycle_last, tk->tkr_raw.mask));
  } while (read_seqcount_retry(&tk_core.seq, seq));
  systime_snapshot->cycles = now;
  systime_snapshot->real = ktime_add_ns(base_real, nsec_real);
  systime_snapshot->raw = ktime_add_ns(base_raw, nsec_raw);
}

int scale64_check_overflow(u64 mult, u64 div, u64 *base) {
  u64 rem;
  const u64 tmp = div64_u64_rem(*base, div, &rem);
  const int mult_bits = mult ? fls64(mult) : 0;
  const int tmp_bits = tmp ? fls64(tmp) : 0;
  const int rem_bits = rem ? fls64(rem) : 0;
  if (tmp_bits > 64 - mult_bits || rem_bits > 64 - mult_bits)
    return -EOVERFLOW;
  *base = tmp * mult + div64_u64(rem * mult, div);
  return 0;
}

namespace {

// Whether cycles lies in the interval from start to end of a counter that
// may have wrapped in between.
bool cycle_between(u64 before, u64 test, u64 after) {
  if (test > before && test < after)
    return true;
  if (test < before && before > after)
    return true;
  return false;
}

// Moves the times at cycle_last back (or from the history forward) to the
// device's counter value, in proportion to the cycles between.
int adjust_historical_crosststamp(const systime_snapshot *history, u64 partial_history_cycles,
                                  u64 total_history_cycles, bool discontinuity, system_device_crosststamp *ts) {
  const timekeeper *tk = &tk_core.tk;
  if (total_history_cycles == 0 || partial_history_cycles == 0)
    return 0;
  const bool interp_forward = partial_history_cycles > total_history_cycles / 2;
  partial_history_cycles = interp_forward ? total_history_cycles - partial_history_cycles : partial_history_cycles;

  u64 corr_raw = static_cast<u64>(ktime_sub(ts->sys_monoraw, history->raw));
  int ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_raw);
  if (ret)
    return ret;
  ktime_t corr_real;
  if (discontinuity) {
    corr_real = static_cast<ktime_t>(div64_u64(corr_raw * tk->tkr_mono.mult, tk->tkr_raw.mult));
  } else {
    u64 r = static_cast<u64>(ktime_sub(ts->sys_realtime, history->real));
    ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &r);
    if (ret)
      return ret;
    corr_real = static_cast<ktime_t>(r);
  }
  if (interp_forward) {
    ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
    ts->sys_realtime = ktime_add_ns(history->real, static_cast<u64>(corr_real));
  } else {
    ts->sys_monoraw = ktime_sub(ts->sys_monoraw, static_cast<ktime_t>(corr_raw));
    ts->sys_realtime = ktime_sub(ts->sys_realtime, corr_real);
  }
  return 0;
}

}  // namespace

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, system_counterval_t *sys_counterval,
                                                     void *ctx),
                                  void *ctx, systime_snapshot *history_begin, system_device_crosststamp *xtstamp) {
  timekeeper *tk = &tk_core.tk;
  system_counterval_t system_counterval;
  unsigned int clock_was_set_seq = 0;
  u8 cs_was_changed_seq = 0;
  bool do_interp;
  u64 cycles;
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // The device's reading, taken inside the loop: it may be repeated.
    int ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
    if (ret)
      return ret;
    if (tk->tkr_mono.clock != system_counterval.cs)
      return -ENODEV;
    cycles = system_counterval.cycles;
    const u64 now = tk_clock_read(&tk->tkr_mono);
    const u64 interval_start = tk->tkr_mono.cycle_last;
    if (!cycle_between(interval_start, cycles, now)) {
      clock_was_set_seq = tk->clock_was_set_seq;
      cs_was_changed_seq = tk->cs_was_changed_seq;
      cycles = interval_start;
      do_interp = true;
    } else {
      do_interp = false;
    }
    const ktime_t base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
    const ktime_t base_raw = tk->tkr_raw.base;
    const u64 nsec_real =
        timekeeping_delta_to_ns(&tk->tkr_mono, clocksource_delta(cycles, tk->tkr_mono.cycle_last, tk->tkr_mono.mask));
    const u64 nsec_raw =
        timekeeping_delta_to_ns(&tk->tkr_raw, clocksource_delta(cycles, tk->tkr_raw.cycle_last, tk->tkr_raw.mask));
    xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
    xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);
  } while (read_seqcount_retry(&tk_core.seq, seq));

  if (do_interp) {
    // The device's value lies before this interval: interpolate between
    // the driver's earlier snapshot and cycle_last.
    if (!history_begin || !cycle_between(history_begin->cycles, system_counterval.cycles, cycles) ||
        history_begin->cs_was_changed_seq != cs_was_changed_seq)
      return -EINVAL;
    const u64 partial_history_cycles = cycles - system_counterval.cycles;
    const u64 total_history_cycles = cycles - history_begin->cycles;
    const bool discontinuity = history_begin->clock_was_set_seq != clock_was_set_seq;
    return adjust_historical_crosststamp(history_begin, partial_history_cycles, total_history_cycles, discontinuity,
                                         xtstamp);
  }
  return 0;
}

}  // namespace zavik

// The kernel side of NTP: the status and leap-second state, the phase and
// frequency controllers that set the length of each tick, the adjtime slew,
// and the 11-minute write of the time to the persistent clock while the
// clock is synchronised. No pulse-per-second input: its fields read zero.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>
#include <zavik/workqueue.h>

#include "ntp_internal.h"

namespace zavik {

int persistent_clock_is_local;

namespace {

constexpr s64 NTP_PHASE_LIMIT = 16000000;  // µs, the cap of both error estimates
constexpr s64 MAXPHASE = 500000000;        // ns
constexpr s64 MAXFREQ = 500000;            // ns per second (500 ppm)
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
constexpr s64 PPM_SCALE = static_cast<s64>(NSEC_PER_USEC) << (NTP_SCALE_SHIFT - 16);  // 65,536,000
constexpr s64 PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE) + 1;  // 34,359,739
constexpr s32 MAXTC = 10;
constexpr s32 SHIFT_PLL = 2;
constexpr s32 SHIFT_FLL = 2;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr s32 MAX_TICKADJ = 500;  // µs per second
constexpr s64 MAX_TICKADJ_SCALED = ((static_cast<s64>(MAX_TICKADJ) * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / HZ;
constexpr s64 SECS_PER_DAY = 86400;
constexpr s64 NTP_INTERVAL_FREQ = HZ;
constexpr s64 TIME64_MAX_NTP = 0x7fffffffffffffffLL;

static_assert(PPM_SCALE == 65536000, "ppm << 16 in scaled units");
static_assert(PPM_SCALE_INV == 34359739, "scaled units back to ppm << 16");

}  // namespace

// The NTP state, changed with interrupts masked inside the timekeeper's
// sequence (adjtimex, the per-tick path, clearing on a clock set).
unsigned long tick_usec = USEC_PER_SEC / HZ;
unsigned long tick_nsec;
namespace {
u64 tick_length;
u64 tick_length_base;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
s64 time_reftime;
long time_adjust;
s64 ntp_tick_adj;
s64 ntp_next_leap_sec = TIME64_MAX_NTP;

void ntp_update_frequency() {
  u64 second_length = static_cast<u64>(tick_usec) * NSEC_PER_USEC * NTP_INTERVAL_FREQ;
  second_length <<= NTP_SCALE_SHIFT;
  second_length += static_cast<u64>(ntp_tick_adj);
  second_length += static_cast<u64>(time_freq);
  const u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
  tick_nsec = static_cast<unsigned long>(new_base >> NTP_SCALE_SHIFT);
  // The change applies at once, not at the next second.
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

// Shift right rounding toward zero, as the controllers need for negative values.
constexpr s64 shift_right(s64 x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

constexpr s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

s64 ntp_update_offset_fll(s64 offset64, s64 secs) {
  time_status &= ~STA_MODE;
  if (secs < MINSEC)
    return 0;
  if (!(time_status & STA_FLL) && secs <= MAXSEC)
    return 0;
  time_status |= STA_MODE;
  return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

void ntp_update_offset(long offset) {
  if (!(time_status & STA_PLL))
    return;
  s64 o = offset;
  if (!(time_status & STA_NANO)) {
    o = clamp64(o, -USEC_PER_SEC, USEC_PER_SEC);
    o *= NSEC_PER_USEC;
  }
  o = clamp64(o, -MAXPHASE, MAXPHASE);

  const s64 now = __ktime_get_real_seconds();
  s64 secs = now - time_reftime;
  if (time_status & STA_FREQHOLD)
    secs = 0;
  time_reftime = now;

  s64 freq_adj = ntp_update_offset_fll(o, secs);
  if (secs > (1LL << (SHIFT_PLL + 1 + time_constant)))
    secs = 1LL << (SHIFT_PLL + 1 + time_constant);
  freq_adj += (o * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
  time_freq = clamp64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
  time_offset = div_s64(o << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

void process_adj_status(const timex *txc) {
  if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
    time_state = TIME_OK;
    time_status = STA_UNSYNC;
    ntp_next_leap_sec = TIME64_MAX_NTP;
  }
  if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
    time_reftime = __ktime_get_real_seconds();
  time_status &= STA_RONLY;
  time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(const timex *txc, s32 *time_tai) {
  if (txc->modes & ADJ_STATUS)
    process_adj_status(txc);
  if (txc->modes & ADJ_NANO)
    time_status |= STA_NANO;
  if (txc->modes & ADJ_MICRO)
    time_status &= ~STA_NANO;
  if (txc->modes & ADJ_FREQUENCY)
    time_freq = clamp64(static_cast<s64>(txc->freq) * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
  if (txc->modes & ADJ_MAXERROR)
    time_maxerror = txc->maxerror;
  if (txc->modes & ADJ_ESTERROR)
    time_esterror = txc->esterror;
  if (txc->modes & ADJ_TIMECONST) {
    long c = txc->constant;
    if (!(time_status & STA_NANO))
      c += 4;
    time_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
  }
  if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= 100000)
    *time_tai = txc->constant;
  if (txc->modes & ADJ_OFFSET)
    ntp_update_offset(txc->offset);
  if (txc->modes & ADJ_TICK)
    tick_usec = static_cast<unsigned long>(txc->tick);
  if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
    ntp_update_frequency();
}

}  // namespace

void ntp_clear() {
  time_adjust = 0;
  time_status |= STA_UNSYNC;
  time_maxerror = NTP_PHASE_LIMIT;
  time_esterror = NTP_PHASE_LIMIT;
  ntp_update_frequency();
  tick_length = tick_length_base;
  time_offset = 0;
  ntp_next_leap_sec = TIME64_MAX_NTP;
}

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return tick_length; }

ktime_t ntp_get_next_leap() {
  if (time_state == TIME_INS && (time_status & STA_INS) && ntp_next_leap_sec < KTIME_SEC_MAX)
    return ktime_set(ntp_next_leap_sec, 0);
  return KTIME_MAX;
}

int second_overflow(s64 secs) {
  int leap = 0;
  s32 rem;
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS) {
        time_state = TIME_INS;
        div_s64_rem(secs, SECS_PER_DAY, &rem);
        ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
      } else if (time_status & STA_DEL) {
        time_state = TIME_DEL;
        div_s64_rem(secs + 1, SECS_PER_DAY, &rem);
        ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
      }
      break;
    case TIME_INS:
      if (!(time_status & STA_INS)) {
        ntp_next_leap_sec = TIME64_MAX_NTP;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = -1;
        time_state = TIME_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(time_status & STA_DEL)) {
        ntp_next_leap_sec = TIME64_MAX_NTP;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = 1;
        ntp_next_leap_sec = TIME64_MAX_NTP;
        time_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      ntp_next_leap_sec = TIME64_MAX_NTP;
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(time_status & (STA_INS | STA_DEL)))
        time_state = TIME_OK;
      break;
  }

  time_maxerror += MAX_TICKADJ;
  if (time_maxerror > NTP_PHASE_LIMIT) {
    time_maxerror = NTP_PHASE_LIMIT;
    time_status |= STA_UNSYNC;
  }

  const s64 delta = shift_right(time_offset, SHIFT_PLL + static_cast<int>(time_constant));
  time_offset -= delta;
  tick_length = tick_length_base + static_cast<u64>(delta);

  if (!time_adjust)
    return leap;
  if (time_adjust > MAX_TICKADJ) {
    time_adjust -= MAX_TICKADJ;
    tick_length += MAX_TICKADJ_SCALED;
    return leap;
  }
  if (time_adjust < -MAX_TICKADJ) {
    time_adjust += MAX_TICKADJ;
    tick_length -= MAX_TICKADJ_SCALED;
    return leap;
  }
  tick_length += static_cast<u64>(static_cast<s64>(time_adjust) * NSEC_PER_USEC / NTP_INTERVAL_FREQ)
                 << NTP_SCALE_SHIFT;
  time_adjust = 0;
  return leap;
}

int ntp_validate_timex(const timex *txc) {
  if (txc->modes & ADJ_ADJTIME) {
    if (!(txc->modes & ADJ_OFFSET))
      return -EINVAL;
    if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
      return -EPERM;
  } else {
    if (txc->modes && !capable(CAP_SYS_TIME))
      return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < static_cast<s32>(900000 / HZ) || txc->tick > static_cast<s32>(1100000 / HZ)))
      return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!capable(CAP_SYS_TIME))
      return -EPERM;
    const u32 sub = static_cast<u32>(txc->time.tv_usec);
    if ((txc->modes & ADJ_NANO) ? sub >= NSEC_PER_SEC : sub >= USEC_PER_SEC)
      return -EINVAL;
  }
  return 0;
}

int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai) {
  int result;
  if (txc->modes & ADJ_ADJTIME) {
    const long save_adjust = time_adjust;
    if (!(txc->modes & ADJ_OFFSET_READONLY)) {
      time_adjust = txc->offset;
      ntp_update_frequency();
    }
    txc->offset = static_cast<s32>(save_adjust);
  } else {
    if (txc->modes)
      process_adjtimex_modes(txc, time_tai);
    s64 off = shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
    if (!(time_status & STA_NANO))
      off /= NSEC_PER_USEC;
    txc->offset = static_cast<s32>(off);
  }

  result = time_state;
  if (time_status & (STA_UNSYNC | STA_CLOCKERR))
    result = TIME_ERROR;

  txc->freq = static_cast<s32>(shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT));
  txc->maxerror = static_cast<s32>(time_maxerror);
  txc->esterror = static_cast<s32>(time_esterror);
  txc->status = time_status;
  txc->constant = static_cast<s32>(time_constant);
  txc->precision = 1;
  txc->tolerance = static_cast<s32>(MAXFREQ_SCALED / PPM_SCALE);
  txc->tick = static_cast<s32>(tick_usec);
  txc->tai = *time_tai;
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;

  txc->time.tv_sec = static_cast<s32>(ts->tv_sec);
  txc->time.tv_usec = static_cast<s32>(ts->tv_nsec);
  if (!(time_status & STA_NANO))
    txc->time.tv_usec = static_cast<s32>(ts->tv_nsec / NSEC_PER_USEC);

  // A leap second in progress: the reply shows 23:59:60 as a repeated second.
  if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
    if (time_state == TIME_INS && (time_status & STA_INS)) {
      result = TIME_OOP;
      txc->tai++;
      txc->time.tv_sec--;
    }
    if (time_state == TIME_DEL && (time_status & STA_DEL)) {
      result = TIME_WAIT;
      txc->tai--;
      txc->time.tv_sec++;
    }
    if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
      result = TIME_WAIT;
  }
  return result;
}

// The persistent-clock write, about every 11 minutes while synchronised.

int update_persistent_clock64(timespec64 now64) {
  const timespec now = {static_cast<s32>(now64.tv_sec), static_cast<s32>(now64.tv_nsec)};
  return update_persistent_clock(now);
}

namespace {

void sync_cmos_clock(work_struct *work);

// Set up at the first notification (statically zero: not pending).
delayed_work sync_cmos_work;

void sync_cmos_clock(work_struct *) {
  if (time_status & STA_UNSYNC)
    return;
  timespec64 now;
  getnstimeofday64(&now);
  int fail = 1;
  const long target_nsec = static_cast<long>(NSEC_PER_SEC / 2);
  const long off = now.tv_nsec - target_nsec;
  if ((off < 0 ? -off : off) <= static_cast<long>(tick_nsec) * 5) {
    timespec64 adjust = now;
    if (persistent_clock_is_local)
      adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
    fail = update_persistent_clock64(adjust);
  }
  timespec64 next;
  next.tv_nsec = (target_nsec - static_cast<long>(tick_nsec) / 2) - now.tv_nsec;
  if (next.tv_nsec <= 0)
    next.tv_nsec += static_cast<long>(NSEC_PER_SEC);
  next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
  if (next.tv_nsec >= static_cast<long>(NSEC_PER_SEC)) {
    next.tv_sec++;
    next.tv_nsec -= static_cast<long>(NSEC_PER_SEC);
  }
  queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec64_to_jiffies(&next));
}

}  // namespace

void ntp_notify_cmos_timer() {
  if (!sync_cmos_work.work.func)
    INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
  queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

int ntp_tick_adj_setup(char *str) {
  long long val;
  const int rc = kstrtoll(str, 0, &val);
  if (rc)
    return rc;
  ntp_tick_adj = static_cast<s64>(static_cast<u64>(val) << NTP_SCALE_SHIFT);
  return 1;
}

}  // namespace zavik

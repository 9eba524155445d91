// Conversions between the kernel's time units and time values, and the user
// copies of time values. All conversions are pure functions.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/security.h>
#include <zavik/time.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>
#include <zavik/uaccess.h>

#include "ntp_internal.h"

namespace zavik {

namespace {

// timespec64_to_jiffies works in fixed point: seconds scaled by 2^25 and
// nanoseconds by 2^54, so one multiply-add and a shift replace the division.
constexpr u32 SEC_JIFFIE_SC = 25;
constexpr u32 NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
constexpr u64 SEC_CONVERSION = static_cast<u64>(HZ) << SEC_JIFFIE_SC;  // 3,355,443,200
// 2^54 / TICK_NSEC, rounded up.
constexpr u64 NSEC_CONVERSION = ((1ULL << NSEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC;
static_assert(NSEC_CONVERSION == 1801439851, "nanosecond scale of the jiffies conversion");
// The largest whole-second count that converts without saturating.
constexpr u64 MAX_SEC_IN_JIFFIES = static_cast<u64>(MAX_JIFFY_OFFSET) * TICK_NSEC / NSEC_PER_SEC;
static_assert(MAX_SEC_IN_JIFFIES == 10737418, "seconds that fit in a time-out");

}  // namespace

// The result is 32 bits wide and wraps: at 10 ms a jiffy, 429,496,730 jiffies give 4 ms.
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<u32>(j) * (MSEC_PER_SEC / HZ); }

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<u32>(j) * (USEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int m) {
  // A value with the top bit set, such as -1 passed as unsigned, means the longest time-out. The
  // test also keeps the rounding sum below from overflowing.
  if (static_cast<int>(m) < 0)
    return MAX_JIFFY_OFFSET;
  // Rounds up, so a short wait does not vanish: 0 ms gives 0, 1 ms gives 1 and 11 ms gives 2.
  return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u) {
  constexpr u32 usec_per_jiffy = USEC_PER_SEC / HZ;
  if (u > static_cast<u32>(MAX_JIFFY_OFFSET * usec_per_jiffy))
    return MAX_JIFFY_OFFSET;
  return (static_cast<u64>(u) + usec_per_jiffy - 1) / usec_per_jiffy;
}

unsigned long timespec64_to_jiffies(const timespec64 *value) {
  u64 sec = static_cast<u64>(value->tv_sec);
  // A negative tv_sec is a huge unsigned number by now, so it saturates too. The cap also keeps
  // the seconds product below within 64 bits.
  if (sec >= MAX_SEC_IN_JIFFIES)
    return static_cast<u32>(MAX_SEC_IN_JIFFIES * HZ);
  // Adding one tick less a nanosecond rounds up: 1 s exactly stays 100 jiffies, 1 s and 5 ns
  // becomes 101.
  u64 nsec = static_cast<u64>(static_cast<s64>(value->tv_nsec)) + TICK_NSEC - 1;
  return static_cast<u32>(((sec * SEC_CONVERSION) + ((nsec * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
                          SEC_JIFFIE_SC);
}

void jiffies_to_timespec64(unsigned long j, timespec64 *value) {
  u32 rem;
  value->tv_sec = static_cast<s64>(div_u64_rem(static_cast<u64>(static_cast<u32>(j)) * TICK_NSEC, NSEC_PER_SEC, &rem));
  value->tv_nsec = rem;
}

unsigned long nsecs_to_jiffies(u64 n) { return static_cast<u32>(nsecs_to_jiffies64(n)); }

// Rounds down, unlike the time-out conversions above: 19,999,999 ns is 1 jiffy.
u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, TICK_NSEC); }

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec) {
  // Floor division: whole seconds out of nsec, a remainder in 0..10^9-1.
  if (nsec >= NSEC_PER_SEC || nsec < 0) {
    s32 rem;
    s64 q = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
    // The division truncates toward zero, so a negative remainder borrows a second: -1,500,000,000
    // gives q -1 and rem -500,000,000, corrected to -2 and 500,000,000.
    if (rem < 0) {
      q--;
      rem += NSEC_PER_SEC;
    }
    // Two's complement: timespec64_add_safe detects the wrap.
    sec = static_cast<s64>(static_cast<u64>(sec) + static_cast<u64>(q));
    nsec = rem;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<long>(nsec);
}

timespec64 ns_to_timespec64(s64 nsec) {
  if (!nsec)
    return {0, 0};
  s32 rem;
  s64 sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
  if (rem < 0) {
    sec--;
    rem += NSEC_PER_SEC;
  }
  return {sec, rem};
}

timespec ns_to_timespec(s64 nsec) {
  timespec64 ts = ns_to_timespec64(nsec);
  return {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec)};
}

timeval ns_to_timeval(s64 nsec) {
  timespec ts = ns_to_timespec(nsec);
  return {ts.tv_sec, static_cast<s32>(ts.tv_nsec / NSEC_PER_USEC)};
}

// Adds two non-negative times and saturates. The seconds are summed unsigned so that an overflow
// wraps and shows up as a sum smaller than an operand. A negative operand would look the same: 5 s
// plus -3 s is 2 s, below 5, and yields TIME64_MAX.
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs) {
  timespec64 res;
  set_normalized_timespec64(&res, static_cast<s64>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec)),
                            static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
    res = {TIME64_MAX, 0};
  return res;
}

// Only copies and widens: the fields are not range-checked, so the caller must validate them. *ts
// is untouched when the copy fails.
int get_timespec64(timespec64 *ts, const timespec __user *uts) {
  timespec kts;
  if (copy_from_user(&kts, uts, sizeof(kts)))
    return -EFAULT;
  ts->tv_sec = kts.tv_sec;
  ts->tv_nsec = kts.tv_nsec;
  return 0;
}

int put_timespec64(const timespec64 *ts, timespec __user *uts) {
  timespec kts = {static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec)};
  return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

// If the second copy fails, it_interval has already been overwritten, so the caller must drop the
// whole structure on an error.
int get_itimerspec64(itimerspec64 *it, const itimerspec __user *uit) {
  int ret = get_timespec64(&it->it_interval, &uit->it_interval);
  if (ret)
    return ret;
  return get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const itimerspec64 *it, itimerspec __user *uit) {
  int ret = put_timespec64(&it->it_interval, &uit->it_interval);
  if (ret)
    return ret;
  return put_timespec64(&it->it_value, &uit->it_value);
}

void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<s32>(nsec);
}

timespec timespec_add_safe(timespec lhs, timespec rhs) {
  timespec res;
  set_normalized_timespec(&res, static_cast<s32>(static_cast<u32>(lhs.tv_sec) + static_cast<u32>(rhs.tv_sec)),
                          static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
  // Same wrap test as the 64-bit form, with the same need for non-negative operands; here only the
  // seconds saturate and the nanoseconds are kept.
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
    res.tv_sec = 0x7fffffff;
  return res;
}

timespec timespec_trunc(timespec t, unsigned int gran) {
  if (gran == 1) {
    // nothing
  } else if (gran == NSEC_PER_SEC) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < NSEC_PER_SEC) {
    t.tv_nsec -= t.tv_nsec % static_cast<s32>(gran);
  } else {
    // Reached for 0 and for values above a second; t is then returned unchanged.
    WARN_AT("kernel/time/time", __LINE__, 1, "illegal file time granularity: %u", gran);
  }
  return t;
}

unsigned long timeval_to_jiffies(const timeval *value) {
  // Going through u32 turns a negative tv_sec into at least 2^31, which timespec64_to_jiffies
  // saturates.
  const timespec64 ts = {static_cast<s64>(static_cast<u32>(value->tv_sec)),
                         static_cast<long>(value->tv_usec) * static_cast<long>(NSEC_PER_USEC)};
  return timespec64_to_jiffies(&ts);
}

void jiffies_to_timeval(unsigned long j, timeval *value) {
  timespec64 ts;
  jiffies_to_timespec64(j, &ts);
  value->tv_sec = static_cast<s32>(ts.tv_sec);
  value->tv_usec = static_cast<s32>(ts.tv_nsec / NSEC_PER_USEC);
}

// Gauss's method with March as the first month, so that the leap day is
// the last day of the counted year.
s64 mktime64(u32 year0, u32 mon0, u32 day, u32 hour, u32 min, u32 sec) {
  // March becomes 1; January and February come out as -1 and 0 once read as signed, and move to
  // months 11 and 12 of the year before.
  u32 mon = mon0 - 2;
  u32 year = year0;
  if (static_cast<s32>(mon) <= 0) {
    mon += 12;
    year -= 1;
  }
  // 367 * mon / 12 yields the uneven month lengths, and 719499 makes 1 January 1970 day 0: year
  // 1969 and mon 11 give 477 + 336 + 1 + 718,685 - 719,499 = 0.
  const s64 days = static_cast<s64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
                   static_cast<s64>(year) * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

namespace {

// The processor has no 64-bit divide: div64_s64 does the work.
s64 mod64(s64 a, s64 b) { return a - div64_s64(a, b) * b; }

bool is_leap_year(s64 year) { return (!mod64(year, 4) && mod64(year, 100)) || !mod64(year, 400); }

// Rounds toward minus infinity for a positive b: floor_div(-1, 365) is -1 where the plain division
// gives 0.
s64 floor_div(s64 a, s64 b) { return div64_s64(a, b) - (mod64(a, b) < 0); }

// Leap days in the years y1..y2-1.
s64 leaps_between(s64 y1, s64 y2) {
  // Counts the leap years before each bound and subtracts: for 1970 and 2001 that is 485 - 477 =
  // 8. With y2 below y1 the result is negative, which time64_to_tm needs when it steps back.
  const s64 leaps1 = floor_div(y1 - 1, 4) - floor_div(y1 - 1, 100) + floor_div(y1 - 1, 400);
  const s64 leaps2 = floor_div(y2 - 1, 4) - floor_div(y2 - 1, 100) + floor_div(y2 - 1, 400);
  return leaps2 - leaps1;
}

constexpr unsigned short month_starts[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr s64 SECS_PER_DAY = 86400;

}  // namespace

void time64_to_tm(s64 totalsecs, s32 offset, tm *result) {
  s32 rem;
  s64 days = div_s64_rem(totalsecs, SECS_PER_DAY, &rem);
  s64 r = static_cast<s64>(rem) + offset;
  // The remainder may be negative and offset shifts it further, so the loops move whole days:
  // totalsecs -1 with offset 0 gives r 86399 and days -1, which is 23:59:59 on the day before.
  while (r < 0) {
    r += SECS_PER_DAY;
    --days;
  }
  while (r >= SECS_PER_DAY) {
    r -= SECS_PER_DAY;
    ++days;
  }
  // 0 <= r < 86400 now: 32-bit arithmetic.
  const s32 secs = static_cast<s32>(r);
  result->tm_hour = secs / 3600;
  result->tm_min = (secs % 3600) / 60;
  result->tm_sec = secs % 60;

  // Day 0 was a Thursday, which is 4 counting from Sunday. mod64 keeps the sign of its first
  // argument, hence the correction below.
  result->tm_wday = static_cast<s32>(mod64(4 + days, 7));
  if (result->tm_wday < 0)
    result->tm_wday += 7;

  s64 y = 1970;
  // Guesses the year as if all had 365 days, then repairs the day count with the leap days
  // between, until days falls inside y. Day 11322 first jumps to 2001 with days -1, then steps
  // back to 2000 with days 365, which is 31 December of a leap year.
  while (days < 0 || days >= (is_leap_year(y) ? 366 : 365)) {
    const s64 yg = y + floor_div(days, 365);
    days -= (yg - y) * 365 + leaps_between(y, yg);
    y = yg;
  }
  result->tm_year = static_cast<s32>(y - 1900);
  result->tm_yday = static_cast<s32>(days);

  const unsigned short *ip = month_starts[is_leap_year(y)];
  int mon = 11;
  while (days < ip[mon])
    --mon;
  result->tm_mon = mon;
  result->tm_mday = static_cast<s32>(days - ip[mon] + 1);
}

// The time-of-day calls.

timezone sys_tz;

namespace {
// A first call that sets a zone without a time converts a wall clock that
// was started in local time.
bool firsttime = true;
}  // namespace

// The time, the permission and the zone are checked in that order before anything changes, and the
// clock is set last. A zone already stored stays in place if do_settimeofday64 then refuses the
// time.
int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz) {
  if (tv && !timespec64_valid(*tv))
    return -EINVAL;
  int error = cap_settime();
  if (error)
    return error;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
      return -EINVAL;
    sys_tz = *tz;
    update_vsyscall_tz();
    // The first accepted zone uses this up, even when a time comes with it or its offset is 0.
    if (firsttime) {
      firsttime = false;
      if (!tv && tz->tz_minuteswest) {
        persistent_clock_is_local = 1;
        // Minutes west are added to reach UTC: 300 minutes asks for a step of 18,000 s forward.
        const timespec delta = {tz->tz_minuteswest * 60, 0};
        (void)timekeeping_inject_offset(&delta);
      }
    }
  }
  if (tv)
    return do_settimeofday64(tv);
  return 0;
}

long sys_time(s32 __user *tloc) {
  const s32 t = static_cast<s32>(get_seconds());
  if (tloc && copy_to_user(tloc, &t, sizeof(t)))
    return -EFAULT;
  return t;
}

// A rejected time is reported, not taken as set.
long sys_stime(s32 __user *tptr) {
  s32 secs;
  if (copy_from_user(&secs, tptr, sizeof(secs)))
    return -EFAULT;
  const timespec64 tv = {secs, 0};
  int err = cap_settime();
  if (err)
    return err;
  return do_settimeofday64(&tv);
}

long sys_gettimeofday(timeval __user *tv, timezone __user *tz) {
  if (tv) {
    timeval ktv;
    do_gettimeofday(&ktv);
    if (copy_to_user(tv, &ktv, sizeof(ktv)))
      return -EFAULT;
  }
  if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
    return -EFAULT;
  return 0;
}

long sys_settimeofday(timeval __user *tv, timezone __user *tz) {
  timespec64 new_ts;
  timezone new_tz;
  if (tv) {
    timeval user_tv;
    if (copy_from_user(&user_tv, tv, sizeof(user_tv)))
      return -EFAULT;
    // The unsigned comparison also rejects a negative tv_usec, and the bound keeps the product
    // with 1,000 below 2^31.
    if (user_tv.tv_sec < 0 || static_cast<u32>(user_tv.tv_usec) >= USEC_PER_SEC)
      return -EINVAL;
    new_ts.tv_sec = user_tv.tv_sec;
    new_ts.tv_nsec = static_cast<long>(user_tv.tv_usec) * static_cast<long>(NSEC_PER_USEC);
  }
  if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
    return -EFAULT;
  return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

// The reply goes back even for an error, so the caller sees the state.
long sys_adjtimex(timex __user *txc_p) {
  timex txc;
  if (copy_from_user(&txc, txc_p, sizeof(txc)))
    return -EFAULT;
  const int ret = do_adjtimex(&txc);
  return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

}  // namespace zavik

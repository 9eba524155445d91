// Conversions between the kernel's time units and time values, and the user
// copies of time values. All conversions are pure functions.
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/time.h>
#include <zavik/uaccess.h>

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

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<u32>(j) * (MSEC_PER_SEC / HZ); }

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<u32>(j) * (USEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int m) {
  if (static_cast<int>(m) < 0)
    return MAX_JIFFY_OFFSET;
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
  if (sec >= MAX_SEC_IN_JIFFIES)
    return static_cast<u32>(MAX_SEC_IN_JIFFIES * HZ);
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

u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, TICK_NSEC); }

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec) {
  // Floor division: whole seconds out of nsec, a remainder in 0..10^9-1.
  if (nsec >= NSEC_PER_SEC || nsec < 0) {
    s32 rem;
    s64 q = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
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

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs) {
  timespec64 res;
  set_normalized_timespec64(&res, static_cast<s64>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec)),
                            static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
    res = {TIME64_MAX, 0};
  return res;
}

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

}  // namespace zavik

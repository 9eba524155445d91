// Calendar helpers for real-time-clock drivers: month lengths, the day of
// the year, a validity check of a broken-down time and the conversions to
// and from seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <zavik/ktime.h>
#include <zavik/types.h>

namespace zavik {

struct rtc_time {
  s32 tm_sec;   // 0..59
  s32 tm_min;   // 0..59
  s32 tm_hour;  // 0..23
  s32 tm_mday;  // 1..31
  s32 tm_mon;   // 0..11
  s32 tm_year;  // years since 1900
  s32 tm_wday;  // 0..6, Sunday 0
  s32 tm_yday;  // 1..366 from rtc_time64_to_tm
  s32 tm_isdst;
};

// Days in month (0..11) of the full year.
[[nodiscard]] int rtc_month_days(unsigned int month, unsigned int year);
// Day of the year counted from 0.
[[nodiscard]] int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
// 0, or -EINVAL for a time no clock can hold.
[[nodiscard]] int rtc_valid_tm(const rtc_time *tm);
// For times from the epoch on.
void rtc_time64_to_tm(s64 time, rtc_time *tm);
[[nodiscard]] s64 rtc_tm_to_time64(const rtc_time *tm);
// KTIME_MAX from 9,223,372,036 seconds on.
[[nodiscard]] ktime_t rtc_tm_to_ktime(rtc_time tm);
// A part second rounds up to the next whole second.
[[nodiscard]] rtc_time rtc_ktime_to_tm(ktime_t kt);

}  // namespace zavik

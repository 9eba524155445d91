// Calendar helpers for real-time-clock drivers (Gregorian leap years).
#include <zavik/errno.h>
#include <zavik/math64.h>
#include <zavik/rtc.h>
#include <zavik/time.h>

namespace zavik {

namespace {

// Converts between seconds since 1970 and broken-down dates, and checks dates read from a clock.
// Months count from 0 and tm_year from 1900, while the day helpers take full years such as 2024.
// The conversions do not validate their input, so rtc_valid_tm has to be called first on doubtful
// dates.
constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The row is chosen by leap year, and the last column is the year's length.
constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

// Leap days of the years 1970..year-1 plus those before 1970 (477 at 1969).
constexpr int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

int rtc_month_days(unsigned int month, unsigned int year) {
  return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
  // Counts from 0: 1 March 2024 gives 60 + 1 - 1 = 60.
  return rtc_ydays[is_leap_year(year)][month] + static_cast<int>(day) - 1;
}

int rtc_valid_tm(const rtc_time *tm) {
  // The month is checked before it indexes the month table. The unsigned casts turn negative
  // values into huge ones, so one comparison covers both ends.
  if (tm->tm_year < 70 || static_cast<unsigned>(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
      tm->tm_mday > rtc_month_days(static_cast<unsigned>(tm->tm_mon), static_cast<unsigned>(tm->tm_year + 1900)) ||
      static_cast<unsigned>(tm->tm_hour) >= 24 || static_cast<unsigned>(tm->tm_min) >= 60 ||
      static_cast<unsigned>(tm->tm_sec) >= 60)
    return -EINVAL;
  return 0;
}

void rtc_time64_to_tm(s64 time, rtc_time *tm) {
  u32 secs;
  int days = static_cast<int>(div_u64_rem(static_cast<u64>(time), 86400, &secs));
  // 1 January 1970 was a Thursday, day 4 counting from Sunday.
  tm->tm_wday = (days + 4) % 7;

  int year = 1970 + days / 365;
  // Dividing by 365 can land a year late. Day 11322 first gives 2001 and day -1, corrected below
  // to day 365 of 2000, 31 December.
  days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
  if (days < 0) {
    year -= 1;
    days += 365 + is_leap_year(static_cast<unsigned>(year));
  }
  tm->tm_year = year - 1900;
  tm->tm_yday = days + 1;

  int month;
  // Stops at 11, so whatever remains after November falls in December.
  for (month = 0; month < 11; month++) {
    const int newdays = days - rtc_month_days(static_cast<unsigned>(month), static_cast<unsigned>(year));
    if (newdays < 0)
      break;
    days = newdays;
  }
  tm->tm_mon = month;
  tm->tm_mday = days + 1;

  tm->tm_hour = static_cast<s32>(secs / 3600);
  secs -= static_cast<u32>(tm->tm_hour) * 3600;
  tm->tm_min = static_cast<s32>(secs / 60);
  tm->tm_sec = static_cast<s32>(secs - static_cast<u32>(tm->tm_min) * 60);
  tm->tm_isdst = 0;
}

s64 rtc_tm_to_time64(const rtc_time *tm) {
  return mktime64(static_cast<u32>(tm->tm_year) + 1900, static_cast<u32>(tm->tm_mon) + 1,
                  static_cast<u32>(tm->tm_mday), static_cast<u32>(tm->tm_hour), static_cast<u32>(tm->tm_min),
                  static_cast<u32>(tm->tm_sec));
}

ktime_t rtc_tm_to_ktime(rtc_time tm) { return ktime_set(rtc_tm_to_time64(&tm), 0); }

rtc_time rtc_ktime_to_tm(ktime_t kt) {
  const timespec64 ts = ktime_to_timespec64(kt);
  s64 secs = ts.tv_sec;
  // Part of a second rounds up, so the result is never earlier than kt.
  if (ts.tv_nsec)
    secs++;
  rtc_time ret;
  rtc_time64_to_tm(secs, &ret);
  return ret;
}

}  // namespace zavik

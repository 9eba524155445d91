// Calendar conversions both ways, the remaining time-value helpers, the
// time counters, and the real-time-clock helpers with their edge list.
#include <gtest/gtest.h>

#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/rtc.h>
#include <zavik/time.h>
#include <zavik/timecounter.h>

namespace zavik {
namespace {

TEST(Calendar, DateToSecondsAndBackAgree) {
  struct {
    u32 year, mon, day, hour, min, sec;
    s64 secs;
    s32 wday, yday;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 4, 0},                // a Thursday
      {1969, 12, 31, 23, 59, 59, -1, 3, 364},       // before the epoch: Wednesday
      {2000, 2, 29, 0, 0, 0, 951782400, 2, 59},     // a leap day of a century divisible by 400
      {2000, 3, 1, 0, 0, 0, 951868800, 3, 60},
      {2100, 3, 1, 0, 0, 0, 4107542400, 1, 59},     // 2100 is no leap year
      {2038, 1, 19, 3, 14, 8, 2147483648, 2, 18},   // past 32-bit seconds
      {1900, 1, 1, 0, 0, 0, -2208988800, 1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mktime64(c.year, c.mon, c.day, c.hour, c.min, c.sec), c.secs) << c.year << "-" << c.mon;
    tm t;
    time64_to_tm(c.secs, 0, &t);
    EXPECT_EQ(t.tm_year, static_cast<s32>(c.year) - 1900) << c.secs;
    EXPECT_EQ(t.tm_mon, static_cast<s32>(c.mon) - 1) << c.secs;
    EXPECT_EQ(t.tm_mday, static_cast<s32>(c.day)) << c.secs;
    EXPECT_EQ(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, static_cast<s32>(c.hour * 3600 + c.min * 60 + c.sec));
    EXPECT_EQ(t.tm_wday, c.wday) << c.secs;
    EXPECT_EQ(t.tm_yday, c.yday) << c.secs;
  }
  // Hour 24 is the next midnight.
  EXPECT_EQ(mktime64(1970, 1, 1, 24, 0, 0), 86400);
}

TEST(Calendar, AnOffsetCrossesDayAndYear) {
  tm t;
  time64_to_tm(0, -1, &t);  // one second west of the epoch
  EXPECT_EQ(t.tm_year, 69);
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_mday, 31);
  EXPECT_EQ(t.tm_sec, 59);
  time64_to_tm(86399, 1, &t);
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_hour, 0);
  EXPECT_EQ(t.tm_wday, 5);
}

TEST(Calendar, TimeValueHelpers) {
  timespec r = timespec_add_safe({0x7fffffff, 0}, {1, 0});
  EXPECT_EQ(r.tv_sec, 0x7fffffff);
  r = timespec_add_safe({1, 600000000}, {2, 600000000});
  EXPECT_EQ(r.tv_sec, 4);
  EXPECT_EQ(r.tv_nsec, 200000000);
  EXPECT_EQ(timespec_trunc({5, 123456789}, 1000).tv_nsec, 123456000);
  EXPECT_EQ(timespec_trunc({5, 123456789}, NSEC_PER_SEC).tv_nsec, 0);
  EXPECT_EQ(timespec_trunc({5, 123456789}, 1).tv_nsec, 123456789);
  EXPECT_EQ(timespec_trunc({5, 123456789}, 0).tv_nsec, 123456789);  // impossible: warns, unchanged
  const timeval tv = {1, 1};
  EXPECT_EQ(timeval_to_jiffies(&tv), 101u);
  timeval back;
  jiffies_to_timeval(150, &back);
  EXPECT_EQ(back.tv_sec, 1);
  EXPECT_EQ(back.tv_usec, 500000);
}

u64 counter_now;
u64 read_counter(const cyclecounter *) { return counter_now; }

TEST(Calendar, TimeCounterCarriesFractionsAndWraps) {
  // 3 ns per cycle in 2^-2 steps: 12 >> 2.
  const cyclecounter cc = {read_counter, 0xffff, 13, 2};  // 3.25 ns per cycle
  timecounter tc;
  counter_now = 0xfff0;
  timecounter_init(&tc, &cc, 1000);
  counter_now = 0x0002;  // wrapped: 18 cycles on
  EXPECT_EQ(timecounter_read(&tc), 1000u + 58);  // 18 * 3.25 = 58.5, the half kept
  counter_now = 0x0004;
  EXPECT_EQ(timecounter_read(&tc), 1000u + 65);  // 20 * 3.25
  // A stamp before the last read counts backwards.
  EXPECT_EQ(timecounter_cyc2time(&tc, 0x0000), 1000u + 52);
  EXPECT_EQ(timecounter_cyc2time(&tc, 0x0008), 1000u + 78);
}

TEST(Rtc, MonthAndYearDays) {
  EXPECT_EQ(rtc_month_days(1, 2000), 29);
  EXPECT_EQ(rtc_month_days(1, 1900), 28);
  EXPECT_EQ(rtc_month_days(1, 2024), 29);
  EXPECT_EQ(rtc_month_days(0, 2023), 31);
  EXPECT_EQ(rtc_year_days(1, 0, 1999), 0);
  EXPECT_EQ(rtc_year_days(31, 11, 2024), 365);
  EXPECT_EQ(rtc_year_days(31, 11, 2023), 364);
}

TEST(Rtc, ValidityRejectsEachFieldOutOfRange) {
  const rtc_time good = {59, 59, 23, 28, 1, 123, 0, 0, 0};  // 2023-02-28 23:59:59
  EXPECT_EQ(rtc_valid_tm(&good), 0);
  struct {
    const char *why;
    void (*spoil)(rtc_time *);
  } cases[] = {
      {"year 69", [](rtc_time *t) { t->tm_year = 69; }},
      {"month 12", [](rtc_time *t) { t->tm_mon = 12; }},
      {"month -1", [](rtc_time *t) { t->tm_mon = -1; }},
      {"February 29 of 2023", [](rtc_time *t) { t->tm_mday = 29; }},
      {"day 0", [](rtc_time *t) { t->tm_mday = 0; }},
      {"hour 24", [](rtc_time *t) { t->tm_hour = 24; }},
      {"minute -1", [](rtc_time *t) { t->tm_min = -1; }},
      {"second 60", [](rtc_time *t) { t->tm_sec = 60; }},
  };
  for (const auto &c : cases) {
    rtc_time t = good;
    c.spoil(&t);
    EXPECT_EQ(rtc_valid_tm(&t), -EINVAL) << c.why;
  }
  rtc_time leap = good;
  leap.tm_year = 124;
  leap.tm_mday = 29;
  EXPECT_EQ(rtc_valid_tm(&leap), 0);
}

TEST(Rtc, SecondsToDateAndBack) {
  rtc_time t;
  rtc_time64_to_tm(0, &t);
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_wday, 4);
  EXPECT_EQ(t.tm_yday, 1);
  EXPECT_EQ(t.tm_hour + t.tm_min + t.tm_sec, 0);

  const s64 leap_day = mktime64(2000, 2, 29, 0, 0, 0);
  rtc_time64_to_tm(leap_day, &t);
  EXPECT_EQ(t.tm_year, 100);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_yday, 60);
  EXPECT_EQ(rtc_tm_to_time64(&t), leap_day);

  // The last day of a year and the first of the next, around a leap year.
  for (const s64 secs : {mktime64(2023, 12, 31, 23, 59, 59), mktime64(2024, 1, 1, 0, 0, 0),
                         mktime64(2024, 12, 31, 12, 0, 0), mktime64(3476, 12, 30, 0, 0, 0)}) {
    rtc_time64_to_tm(secs, &t);
    EXPECT_EQ(rtc_tm_to_time64(&t), secs) << secs;
    EXPECT_EQ(rtc_valid_tm(&t), 0) << secs;
  }

  t = rtc_ktime_to_tm(1);
  EXPECT_EQ(t.tm_sec, 1);  // a part second rounds up
  EXPECT_EQ(t.tm_year, 70);
  rtc_time far = {0, 0, 0, 1, 0, 70 + 300, 0, 0, 0};  // 2270: past the largest ktime
  EXPECT_EQ(rtc_tm_to_ktime(far), KTIME_MAX);
  rtc_time64_to_tm(1, &t);
  EXPECT_EQ(rtc_tm_to_ktime(t), NSEC_PER_SEC);
}

}  // namespace
}  // namespace zavik

// The NTP layer: the leap-second machine across an inserted second, the
// adjtime slew, the adjtimex validation and reply, and the tick length.
#include <gtest/gtest.h>

#include <string.h>

#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>

#include "../../../kernel/time/ntp_internal.h"
#include "time_host.h"

namespace zavik {
namespace {

constexpr u64 NOMINAL_TICK = 10000000ULL << 32;

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_printk();
    host::may_set_time = true;
    host::boot_timekeeping(true);
    // Leave a previous test's state behind: status and leap state back to boot.
    timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_TICK | ADJ_FREQUENCY | ADJ_TIMECONST | ADJ_TAI | ADJ_MICRO;
    tx.status = 0;
    tx.tick = 10000;
    tx.constant = 0;
    ASSERT_GE(do_adjtimex(&tx), 0);
    ntp_clear();
    while (second_overflow(0) != 0 || ntp_tick_length() != NOMINAL_TICK) {
    }
  }
  static bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }
  static int adjtimex_status(s32 status) {
    // With the error estimate at 0, the clock stays synchronised for hours.
    timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = status;
    tx.maxerror = 0;
    return do_adjtimex(&tx);
  }
};

TEST_F(NtpTest, AnInsertedLeapSecondRepeatsTheMidnightSecond) {
  const s64 day = 86400 * 20000LL;  // a midnight
  EXPECT_EQ(adjtimex_status(STA_INS), TIME_OK);  // the new status leaves STA_UNSYNC out
  // The first second overflow of the day arms the insertion for midnight.
  EXPECT_EQ(second_overflow(day - 1000), 0);
  EXPECT_EQ(ntp_get_next_leap(), ktime_set(day, 0));
  EXPECT_EQ(second_overflow(day - 1), 0);
  EXPECT_EQ(second_overflow(day), -1);
  EXPECT_TRUE(printed("Clock: inserting leap second 23:59:60 UTC\n"));
  // In progress, then waiting for the daemon to clear the bit.
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
  EXPECT_EQ(second_overflow(day + 1), 0);
  EXPECT_EQ(adjtimex_status(0), TIME_WAIT);
  EXPECT_EQ(second_overflow(day + 2), 0);
  timex tx = {};
  EXPECT_EQ(do_adjtimex(&tx), TIME_OK);
}

TEST_F(NtpTest, ADeletedLeapSecondSkipsTheLastSecondOfTheDay) {
  const s64 day = 86400 * 20001LL;
  (void)adjtimex_status(STA_DEL);
  EXPECT_EQ(second_overflow(day - 5000), 0);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);  // deletions are not announced
  EXPECT_EQ(second_overflow(day - 2), 0);
  EXPECT_EQ(second_overflow(day - 1), 1);
  EXPECT_TRUE(printed("Clock: deleting leap second 23:59:59 UTC\n"));
}

TEST_F(NtpTest, SingleShotOffsetSlewsHalfAMillisecondPerSecond) {
  timex tx = {};
  tx.modes = ADJ_OFFSET_SINGLESHOT;
  tx.offset = 2000;
  EXPECT_GE(do_adjtimex(&tx), 0);
  EXPECT_EQ(tx.offset, 0);  // the previous adjustment
  for (int second = 0; second < 4; second++) {
    EXPECT_EQ(second_overflow(100 + second), 0);
    // 500 µs over the 100 ticks of a second: 5,000 ns more per tick.
    EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK + (5000ULL << 32)) << second;
  }
  EXPECT_EQ(second_overflow(104), 0);
  EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);

  // A read-only request shows what is left without privilege.
  tx = {};
  tx.modes = ADJ_OFFSET_SINGLESHOT;
  tx.offset = -1200;
  EXPECT_GE(do_adjtimex(&tx), 0);
  host::may_set_time = false;
  tx = {};
  tx.modes = ADJ_OFFSET_SS_READ;
  EXPECT_GE(do_adjtimex(&tx), 0);
  EXPECT_EQ(tx.offset, -1200);
  (void)second_overflow(200);
  EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK - (5000ULL << 32));
  (void)second_overflow(201);
  (void)second_overflow(202);  // the last 200 µs in one second
  EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK - (2000ULL << 32));
}

TEST_F(NtpTest, ValidationAndPrivilege) {
  struct {
    const char *why;
    u32 modes;
    s32 tick;
    bool privileged;
    int result;
  } cases[] = {
      {"read needs no privilege", 0, 0, false, TIME_ERROR},
      {"a change needs CAP_SYS_TIME", ADJ_MAXERROR, 0, false, -EPERM},
      {"tick 8,999", ADJ_TICK, 8999, true, -EINVAL},
      {"tick 11,001", ADJ_TICK, 11001, true, -EINVAL},
      {"tick 9,000", ADJ_TICK, 9000, true, TIME_ERROR},
      {"tick 11,000", ADJ_TICK, 11000, true, TIME_ERROR},
      {"adjtime form without ADJ_OFFSET", ADJ_ADJTIME, 0, true, -EINVAL},
      {"adjtime form unprivileged", ADJ_OFFSET_SINGLESHOT, 0, false, -EPERM},
  };
  for (const auto &c : cases) {
    host::may_set_time = c.privileged;
    timex tx = {};
    tx.modes = c.modes;
    tx.tick = c.tick;
    EXPECT_EQ(do_adjtimex(&tx), c.result) << c.why;
  }
  host::may_set_time = true;
  timex tx = {};
  tx.modes = ADJ_SETOFFSET;
  tx.time = {0, 1000000};  // microseconds out of range
  EXPECT_EQ(do_adjtimex(&tx), -EINVAL);
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  EXPECT_EQ(do_adjtimex(&tx), TIME_ERROR);  // 1 ms in nanoseconds is fine
}

TEST_F(NtpTest, RepliesClampAndScale) {
  timex tx = {};
  tx.modes = ADJ_FREQUENCY;
  tx.freq = 40000000;  // above 500 ppm << 16
  (void)do_adjtimex(&tx);
  EXPECT_EQ(tx.freq, 32768000);
  EXPECT_EQ(tx.tolerance, 32768000);
  EXPECT_EQ(tx.precision, 1);
  tx = {};
  tx.modes = ADJ_TIMECONST;
  tx.constant = 7;  // microsecond mode adds 4, capped at 10
  (void)do_adjtimex(&tx);
  EXPECT_EQ(tx.constant, 10);
  tx = {};
  tx.modes = ADJ_TIMECONST | ADJ_NANO;
  tx.constant = 7;
  (void)do_adjtimex(&tx);
  EXPECT_EQ(tx.constant, 7);
  EXPECT_TRUE(tx.status & STA_NANO);
  tx = {};
  tx.modes = ADJ_TAI;
  tx.constant = 37;
  (void)do_adjtimex(&tx);
  EXPECT_EQ(tx.tai, 37);
  for (s32 bad : {-1, 100001}) {
    tx = {};
    tx.modes = ADJ_TAI;
    tx.constant = bad;
    (void)do_adjtimex(&tx);
    EXPECT_EQ(tx.tai, 37) << bad;
  }
}

TEST_F(NtpTest, TickAdjustmentLengthensEverySecond) {
  char value[] = "1000";
  EXPECT_EQ(ntp_tick_adj_setup(value), 1);
  ntp_clear();  // applies it, as start-up's ntp_init does
  EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK + (10ULL << 32));
  char zero[] = "0";
  EXPECT_EQ(ntp_tick_adj_setup(zero), 1);
  char bad[] = "ten";
  EXPECT_LT(ntp_tick_adj_setup(bad), 0);
  ntp_clear();
  EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);
}

}  // namespace
}  // namespace zavik

// Self-tests of the time code on the emulated processor: the count/compare
// device's past-delta rule, the tick rate, ktime across the clock-source and
// high-resolution switches, sleeping, an hrtimer's precision, and the
// benchmarks (instructions per idle tick, per hrtimer start/cancel pair).
#include <asm/cp0.h>
#include <asm/time.h>
#include <zavik/clockchips.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>

#include "../../arch/mips/kernel/cevt-r4k.h"

namespace zavik {

namespace {

// Spins until Count has moved by counts (interrupts keep being taken).
void spin_counts(u32 counts) {
  const u32 start = read_c0_count();
  while (read_c0_count() - start < counts)
    ;
}

u32 counts_per_ms() { return mips_hpt_frequency / 1000; }

// Before the tick runs: a target Count has already passed is refused, one
// ahead is taken (interrupts are still masked).
ZAVIK_SELFTEST(time_compare_past, selftest_stage::interrupts) {
  SELFTEST_CHECK_EQ(mips_next_event(0, nullptr), static_cast<unsigned long long>(-ETIME));
  SELFTEST_CHECK_EQ(mips_next_event(0x100000, nullptr), 0);
  SELFTEST_CHECK_EQ(mips_next_event(0, nullptr), static_cast<unsigned long long>(-ETIME));
  return 0;
}

// A Compare already passed is refused with -ETIME; the clock-event layer then
// falls back to its minimum delta when forced. The device is the periodic
// tick's, which programs each event from the one before it: the test puts the
// tick's next event back before interrupts return. Left at the forced event,
// every later event would lie one minimum delta past the jiffies-based ktime
// of its tick, and jiffies would advance at the rate of the minimum delta.
ZAVIK_SELFTEST(time_past_delta, selftest_stage::irqs_on) {
  clock_event_device *dev = tick_get_device(0)->evtdev;
  SELFTEST_CHECK(dev && !strcmp(dev->name, "MIPS"));
  SELFTEST_CHECK(tick_get_device(0)->mode == TICKDEV_MODE_PERIODIC);
  // A few ticks first, so that a time in the past is not negative.
  spin_counts(30 * counts_per_ms());
  const unsigned long j0 = jiffies;
  int past_count, ahead_count, past_unforced, past_forced, restored;
  unsigned long retries;
  {
    irq_save_guard guard;
    const ktime_t tick_next = dev->next_event;
    past_count = mips_next_event(0, dev);
    ahead_count = mips_next_event(counts_per_ms(), dev);
    const ktime_t past = ktime_get() - 1;
    past_unforced = clockevents_program_event(dev, past, false);
    retries = dev->retries;
    past_forced = clockevents_program_event(dev, past, true);
    retries = dev->retries - retries;
    // Interrupts are masked and ktime moves only with the tick here, so the
    // tick's next event is still ahead.
    restored = clockevents_program_event(dev, tick_next, false);
  }
  SELFTEST_CHECK_EQ(past_count, -ETIME);
  SELFTEST_CHECK_EQ(ahead_count, 0);
  SELFTEST_CHECK_EQ(past_unforced, -ETIME);
  SELFTEST_CHECK_EQ(past_forced, 0);
  SELFTEST_CHECK_EQ(retries, 1ul);
  SELFTEST_CHECK_EQ(restored, 0);
  // The tick goes on at its rate: 5 periods in 50 ms.
  spin_counts(50 * counts_per_ms());
  const long ticks = static_cast<long>(jiffies - j0);
  SELFTEST_CHECK(ticks >= 4 && ticks <= 6);
  return 0;
}

// 100 ticks per emulated second of Count.
ZAVIK_SELFTEST(time_tick_rate, selftest_stage::irqs_on) {
  const unsigned long j0 = jiffies;
  spin_counts(mips_hpt_frequency / 2);
  const long ticks = static_cast<long>(jiffies - j0);
  pr_info("time_tick_rate: %ld ticks in 0.5 s\n", ticks);
  SELFTEST_CHECK(ticks >= 49 && ticks <= 51);
  return 0;
}

// ktime sampled on every tick from the interrupts-on stage to the init
// thread's end: it never goes back, and between samples it moves by the
// ticks that passed (within 2 ms), across both the switch from the jiffies
// clock to the counter and the switch to high-resolution mode.
struct {
  timer_list timer;
  ktime_t last;
  unsigned long last_jiffies;
  unsigned int samples;
  bool after_late;
  const char *fault;
  ktime_t fault_delta;
} sampler;

void sample_ktime(unsigned long) {
  ktime_t prev = ktime_get();
  for (int i = 0; i < 16; i++) {
    const ktime_t now = ktime_get();
    if (now < prev && !sampler.fault)
      sampler.fault = "ktime_get went back within a burst";
    prev = now;
  }
  const unsigned long j = jiffies;
  // A sample that ran ticks after its expiry (a driver kept interrupts
  // masked, as the UART's FIFO probe does for 20 ms) is off the tick's
  // phase: it and the sample after it are not compared.
  const bool late = time_after(j, static_cast<unsigned long>(sampler.timer.expires));
  const bool compare = sampler.samples && !late && !sampler.after_late;
  sampler.after_late = late;
  if (compare) {
    const ktime_t delta = prev - sampler.last;
    const ktime_t expect = static_cast<ktime_t>(j - sampler.last_jiffies) * TICK_NSEC;
    if (!sampler.fault && (delta < 0 || delta < expect - 2 * NSEC_PER_MSEC || delta > expect + 2 * NSEC_PER_MSEC)) {
      sampler.fault = "ktime_get moved unlike jiffies between ticks";
      sampler.fault_delta = delta - expect;
    }
  }
  sampler.samples++;
  sampler.last = prev;
  sampler.last_jiffies = j;
  (void)mod_timer(&sampler.timer, j + 1);
}

ZAVIK_SELFTEST(time_ktime_start, selftest_stage::irqs_on) {
  setup_timer(&sampler.timer, sample_ktime, 0);
  (void)mod_timer(&sampler.timer, jiffies + 1);
  return 0;
}

ZAVIK_SELFTEST(time_ktime_monotonic, selftest_stage::late) {
  msleep(30);  // a few samples in high-resolution mode as well
  (void)del_timer(&sampler.timer);
  if (sampler.fault) {
    selftest_fail("%s (off by %lld ns)", sampler.fault, static_cast<long long>(sampler.fault_delta));
    return 1;
  }
  SELFTEST_CHECK(sampler.samples >= 4);
  SELFTEST_CHECK(hrtimer_bases.hres_active);
  SELFTEST_CHECK(timekeeping_valid_for_hres());
  return 0;
}

ZAVIK_SELFTEST(time_msleep, selftest_stage::late) {
  const unsigned long j0 = jiffies;
  msleep(250);
  const long ticks = static_cast<long>(jiffies - j0);
  pr_info("time_msleep: msleep(250) took %ld ticks\n", ticks);
  SELFTEST_CHECK(ticks >= 25 && ticks <= 28);
  return 0;
}

// A 10 ms hrtimer runs in the count/compare interrupt programmed for it, not
// at a later tick: within 50 us of its expiry.
struct {
  hrtimer timer;
  volatile ktime_t fired_at;
} precise;

hrtimer_restart precise_fn(hrtimer *) {
  precise.fired_at = ktime_get();
  return HRTIMER_NORESTART;
}

ZAVIK_SELFTEST(time_hrtimer_10ms, selftest_stage::late) {
  SELFTEST_CHECK(hrtimer_bases.hres_active);
  // Away from the tick's own events, so the timer's event is its own.
  spin_counts(3 * counts_per_ms());
  hrtimer_init(&precise.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  precise.timer.function = precise_fn;
  precise.fired_at = 0;
  const ktime_t start = ktime_get();
  hrtimer_start(&precise.timer, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
  const ktime_t expiry = hrtimer_get_expires(&precise.timer);
  while (!precise.fired_at && ktime_get() < start + 50 * NSEC_PER_MSEC)
    ;
  SELFTEST_CHECK(precise.fired_at);
  const ktime_t late = precise.fired_at - expiry;
  pr_info("time_hrtimer_10ms: fired %lld ns after its expiry\n", static_cast<long long>(late));
  SELFTEST_CHECK(late >= 0 && late < 50 * NSEC_PER_USEC);
  return 0;
}

// Retired instructions (performance counter 0 counts them in every mode).
void count_start() {
  write_c0_perfctl0((1u << 5) | 0xf);
  write_c0_perfcnt0(0);
}
u32 count_read() { return read_c0_perfcnt0(); }

// Instructions over n ticks of an idle processor (waiting between ticks).
u32 idle_for(unsigned long n) {
  const unsigned long j0 = jiffies;
  count_start();
  while (jiffies - j0 < n)
    __asm__ __volatile__("wait");
  return count_read();
}

hrtimer_restart never_fn(hrtimer *) { return HRTIMER_NORESTART; }

u32 start_cancel_pairs(unsigned int n) {
  static hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = never_fn;
  irq_save_guard guard;
  count_start();
  for (unsigned int i = 0; i < n; i++) {
    hrtimer_start(&t, NSEC_PER_SEC, HRTIMER_MODE_REL);
    (void)hrtimer_cancel(&t);
  }
  return count_read();
}

// The difference of two runs drops the fixed costs (loop set-up). The idle
// tick is measured in high-resolution mode, as the system runs after boot.
ZAVIK_SELFTEST(time_bench, selftest_stage::late) {
  (void)idle_for(2);  // start on a tick
  SELFTEST_CHECK(hrtimer_bases.hres_active);
  const u32 per_tick = (idle_for(120) - idle_for(20)) / 100;
  pr_info("time bench: instructions per idle tick %u instructions (budget 2700)\n", per_tick);
  const u32 per_pair = (start_cancel_pairs(1100) - start_cancel_pairs(100)) / 1000;
  pr_info("time bench: hrtimer start/cancel pair %u instructions\n", per_pair);
  // The figures are reported, not asserted; the idle tick's budget is
  // explained in kernel/README.md, "Time".
  return 0;
}

}  // namespace

}  // namespace zavik

namespace zavik {

namespace {

// Reads (value == nullptr) or writes a file under a sysfs mount.
ssize_t time_sysfs_io(vfsmount *mnt, const char *name, const char *value, char *buf, size_t len) {
  file *f = file_open_root(mnt->mnt_root, mnt, name, value ? O_WRONLY : O_RDONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = value ? kernel_write(f, value, strlen(value), &pos) : kernel_read(f, buf, len - 1, &pos);
  if (!value && n >= 0)
    buf[n] = 0;
  filp_close(f, nullptr);
  return n;
}

}  // namespace

// The clock-source and tick-device files under /sys/devices/system.
ZAVIK_SELFTEST(time_sysfs, selftest_stage::late) {
  file_system_type *type = get_fs_type("sysfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  const char *cs = "devices/system/clocksource/clocksource0/";
  const char *ce = "devices/system/clockevents/clockevent0/";
  char path[96], cur[40] = {}, available[64] = {}, tick[40] = {};
  auto at = [&](const char *d, const char *f) {
    snprintf(path, sizeof(path), "%s%s", d, f);
    return path;
  };
  ssize_t r_cur = time_sysfs_io(mnt, at(cs, "current_clocksource"), nullptr, cur, sizeof(cur));
  ssize_t r_avail = time_sysfs_io(mnt, at(cs, "available_clocksource"), nullptr, available, sizeof(available));
  ssize_t w_long = time_sysfs_io(mnt, at(cs, "current_clocksource"), "0123456789abcdef0123456789abcdef", nullptr, 0);
  ssize_t w_unknown = time_sysfs_io(mnt, at(cs, "unbind_clocksource"), "nosuch", nullptr, 0);
  ssize_t r_tick = time_sysfs_io(mnt, at(ce, "current_device"), nullptr, tick, sizeof(tick));
  char name[40];
  strlcpy(name, tick, sizeof(name));
  ssize_t w_busy = time_sysfs_io(mnt, at(ce, "unbind_device"), name, nullptr, 0);
  kern_unmount(mnt);
  SELFTEST_CHECK(r_cur > 1 && !strcmp(cur, "MIPS\n"));
  SELFTEST_CHECK(r_avail > 1 && strstr(available, "MIPS "));
  SELFTEST_CHECK_EQ(w_long, -EINVAL);
  SELFTEST_CHECK_EQ(w_unknown, -ENODEV);
  SELFTEST_CHECK(r_tick > 1 && tick[r_tick - 1] == '\n');
  // The only tick device cannot be unbound.
  SELFTEST_CHECK_EQ(w_busy, -EBUSY);
  return 0;
}

}  // namespace zavik

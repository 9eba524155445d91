// The scheduler clock: nanoseconds from the processor counter, readable in
// any context without a lock through a two-copy latch, with a periodic
// hrtimer that moves the epoch forward before the counter wraps.
#include <zavik/bug.h>
#include <zavik/clocksource.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/sched_clock.h>
#include <zavik/seqlock.h>
#include <zavik/syscore_ops.h>

namespace zavik {

namespace {
// Ticks since boot.
u64 jiffy_sched_clock_read() { return static_cast<u32>(jiffies - INITIAL_JIFFIES); }
}  // namespace

// Both copies start out equal, so either is valid before the first update. With a zero mask the
// elapsed count comes out as 0, so time moves only once a registration has installed a mask.
sched_clock_latch_data sched_clock_latch = {
    .seq = {0},
    .read_data = {{0, 0, 0, jiffy_sched_clock_read, TICK_NSEC, 0}, {0, 0, 0, jiffy_sched_clock_read, TICK_NSEC, 0}},
};

namespace {

using clock_read_data = sched_clock_read_data;

struct clock_data {
  // How long sched_clock_poll may wait before it has to move the epoch.
  ktime_t wrap_kt;
  unsigned long rate;
  // Stays the real counter during suspend, when copy 0 temporarily uses another reader; resume
  // restores it from here.
  u64 (*actual_read_sched_clock)();
};

clock_data cd = {
    .wrap_kt = 0,
    .rate = 0,
    .actual_read_sched_clock = jiffy_sched_clock_read,
};

hrtimer sched_clock_timer;

// The product must fit in 64 bits, which holds only while the epoch is moved often enough to keep
// cyc small.
inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

// New read data into copy 1, then copy 0; a reader uses copy (seq & 1) and
// so never sees a half-written one.
void update_clock_read_data(const clock_read_data *rd) {
  sched_clock_latch.read_data[1] = *rd;
  barrier();
  // An odd sequence sends readers to the finished copy 1 while copy 0 is rewritten; the second
  // increment sends them back. The barriers keep the compiler from moving the stores across these
  // steps.
  sched_clock_latch.seq.sequence++;
  barrier();
  sched_clock_latch.read_data[0] = *rd;
  barrier();
  sched_clock_latch.seq.sequence++;
}

// Moves the epoch to now.
void update_sched_clock() {
  clock_read_data rd = sched_clock_latch.read_data[0];
  const u64 cyc = cd.actual_read_sched_clock();
  // The mask makes the difference right across a wrap. With an 8-bit counter, an epoch of 0xF0 and
  // a reading of 0x10 give 0x20, or 32 counts.
  const u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  rd.epoch_ns = ns;
  rd.epoch_cyc = cyc;
  update_clock_read_data(&rd);
}

hrtimer_restart sched_clock_poll(hrtimer *hrt) {
  update_sched_clock();
  (void)hrtimer_forward_now(hrt, cd.wrap_kt);
  return HRTIMER_RESTART;
}

// While suspended copy 0 reads the frozen epoch count.
u64 suspended_sched_clock_read() { return sched_clock_latch.read_data[1].epoch_cyc; }

}  // namespace

u64 sched_clock_read_data_ns(const sched_clock_read_data *rd) {
  const u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
  return rd->epoch_ns + ((cyc * rd->mult) >> rd->shift);
}

u64 sched_clock() { return sched_clock_inline(); }

void sched_clock_register(u64 (*read)(), int bits, unsigned long rate) {
  // A slower counter never replaces a faster one; an equal rate does replace it.
  if (cd.rate > rate)
    return;
  if (!irqs_disabled())
    warn_slowpath_null("kernel/time/sched_clock", 180);

  u32 new_mult, new_shift;
  clocks_calc_mult_shift(&new_mult, &new_shift, static_cast<u32>(rate), NSEC_PER_SEC, 3600);
  const u64 new_mask = CLOCKSOURCE_MASK(static_cast<unsigned int>(bits));
  cd.rate = rate;
  // The longest span that neither wraps the counter nor overflows the multiplication.
  const u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
  cd.wrap_kt = ns_to_ktime(wrap);

  clock_read_data rd = sched_clock_latch.read_data[0];
  // The new epoch continues from what the old clock says now.
  const u64 new_epoch = read();
  const u64 cyc = cd.actual_read_sched_clock();
  const u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  cd.actual_read_sched_clock = read;
  rd.read_sched_clock = read;
  rd.sched_clock_mask = new_mask;
  rd.mult = new_mult;
  rd.shift = new_shift;
  rd.epoch_cyc = new_epoch;
  rd.epoch_ns = ns;
  update_clock_read_data(&rd);

  // The function is null until sched_clock_postinit, so earlier registrations start no timer. A
  // later one restarts it with the new period.
  if (sched_clock_timer.function)
    hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);

  unsigned long r = rate;
  char r_unit;
  // 24000000 prints as 24MHz, but 3000000 as 3000kHz, because megahertz begin at 4000000.
  if (r >= 4000000) {
    r /= 1000000;
    r_unit = 'M';
  } else if (r >= 1000) {
    r /= 1000;
    r_unit = 'k';
  } else {
    r_unit = ' ';
  }
  const u64 res = cyc_to_ns(1, new_mult, new_shift);
  pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", static_cast<unsigned>(bits), r,
          r_unit, static_cast<unsigned long long>(res), static_cast<unsigned long long>(wrap));
}

__init void sched_clock_postinit() {
  // Without a faster counter the scheduler clock counts ticks.
  if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
    sched_clock_register(jiffy_sched_clock_read, 32, HZ);
  // Takes a fresh epoch just before the timer starts, so the first period is measured from now.
  update_sched_clock();
  hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sched_clock_timer.function = sched_clock_poll;
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
}

int sched_clock_suspend() {
  // Leaves the same epoch in both copies. The substitute reader then returns copy 0's own epoch
  // count, the difference is 0 and the clock stands still.
  update_sched_clock();
  (void)hrtimer_cancel(&sched_clock_timer);
  sched_clock_latch.read_data[0].read_sched_clock = suspended_sched_clock_read;
  return 0;
}

void sched_clock_resume() {
  clock_read_data *rd = &sched_clock_latch.read_data[0];
  // Set before the real reader returns, so the counts that passed during suspend are left out.
  // With 1000 at suspend and 9000 now, the clock goes on from the old epoch_ns.
  rd->epoch_cyc = cd.actual_read_sched_clock();
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
  rd->read_sched_clock = cd.actual_read_sched_clock;
}

int sched_clock_syscore_init() {
  // Static because the registered structure stays linked after this function returns.
  static syscore_ops sched_clock_ops = {
      .node = {},
      .suspend = sched_clock_suspend,
      .resume = sched_clock_resume,
      .shutdown = nullptr,
  };
  register_syscore_ops(&sched_clock_ops);
  return 0;
}
device_initcall(sched_clock_syscore_init);

}  // namespace zavik

// Time counters over a driver's cycle counter.
#include <zavik/timecounter.h>

namespace zavik {

namespace {

inline u64 cyclecounter_cyc2ns(const cyclecounter *cc, u64 cycles, u64 mask, u64 *frac) {
  u64 ns = cycles;
  // The bits below a nanosecond are carried into the next call: at mult 10 and shift 2, one cycle
  // gives 2 ns and frac 2, and the next gives 3 ns.
  ns = (ns * cc->mult) + *frac;
  *frac = ns & mask;
  return ns >> cc->shift;
}

}  // namespace

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp) {
  tc->cc = cc;
  tc->cycle_last = cc->read(cc);
  tc->nsec = start_tstamp;
  tc->mask = (1ULL << cc->shift) - 1;
  tc->frac = 0;
}

// Must run at least once per wrap of the counter, since the masked delta cannot show a full turn.
u64 timecounter_read(timecounter *tc) {
  const u64 cycle_now = tc->cc->read(tc->cc);
  const u64 cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
  tc->nsec += cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);
  tc->cycle_last = cycle_now;
  return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp) {
  u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
  u64 nsec = tc->nsec, frac = tc->frac;
  // More than half the counter's range ahead: the stamp is older.
  if (delta > tc->cc->mask / 2) {
    delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
    // frac was not yet counted in nsec, so it reduces what is taken off.
    nsec -= ((delta * tc->cc->mult) - frac) >> tc->cc->shift;
  } else {
    nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
  }
  return nsec;
}

}  // namespace zavik

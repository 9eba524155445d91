// Delay-loop calibration: how many passes of the delay loop fit in one tick
// (loops_per_jiffy), measured against the 100 Hz tick unless already known.
#include <zavik/delay.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>

#include "internal.h"

namespace zavik {

unsigned long loops_per_jiffy = 1u << 12;

namespace {

unsigned long cpu_lpj;
bool lpj_printed;

// Whether the platform knows its delay value without measuring; never here.
unsigned long calibrate_delay_is_known() { return 0; }

void wait_for_tick_edge() {
  unsigned long ticks = jiffies;
  while (ticks == jiffies) {
  }
}

// Find the largest delay that still fits in one tick: first coarsely, in
// doubling bands, then refine bit by bit.
__init unsigned long calibrate_delay_converge() {
  unsigned long lpj = 1u << 12;
  unsigned long band = 0, trial_in_band = 0, trials = 0;

  wait_for_tick_edge();
  unsigned long ticks = jiffies;
  do {
    if (++trial_in_band == (1ul << band)) {
      ++band;
      trial_in_band = 0;
    }
    __delay(lpj * band);
    trials += band;
  } while (ticks == jiffies);
  trials -= band;
  unsigned long loopadd_base = lpj * band;
  unsigned long lpj_base = lpj * trials;

  unsigned long loopadd;
  for (;;) {
    lpj = lpj_base;
    loopadd = loopadd_base;
    // Refine to 8 bits of precision.
    unsigned long chop_limit = lpj >> 8;
    while (loopadd > chop_limit) {
      lpj += loopadd;
      wait_for_tick_edge();
      ticks = jiffies;
      __delay(lpj);
      if (jiffies != ticks)
        lpj -= loopadd;
      loopadd >>= 1;
    }
    // Every step was kept: the coarse value was too small, start over wider.
    if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
      lpj_base = lpj;
      loopadd_base <<= 2;
      continue;
    }
    return lpj;
  }
}

void calibration_delay_done() {}

}  // namespace

__init void calibrate_delay() {
  unsigned long lpj;

  if (cpu_lpj) {
    lpj = cpu_lpj;
    if (!lpj_printed)
      pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (lpj_preset) {
    lpj = lpj_preset;
    if (!lpj_printed)
      pr_info("Calibrating delay loop (skipped) preset value.. ");
  } else if ((lpj = calibrate_delay_is_known())) {
  } else {
    if (!lpj_printed)
      pr_info("Calibrating delay loop... ");
    lpj = calibrate_delay_converge();
  }

  cpu_lpj = lpj;
  if (!lpj_printed)
    pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / 100), (lpj / (5000 / 100)) % 100, lpj);
  loops_per_jiffy = lpj;
  lpj_printed = true;
  calibration_delay_done();
}

}  // namespace zavik

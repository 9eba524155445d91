// Flexible proportions: each local counter's share of all events, where
// events age by half (or more) at every period the caller starts. The
// writeback code uses them to split dirty-page limits between devices.
//
// Updates mask interrupts; readers of a fraction retry around a period
// transition instead, using the global sequence counter.
#pragma once

#include <zavik/gfp.h>
#include <zavik/seqlock.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int FPROP_FRAC_SHIFT = 10;
inline constexpr unsigned int FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global {
  s64 events;           // events of the current period; starts at 1
  unsigned int period;  // period number
  seqcount_t sequence;  // odd while a period transition is in progress
};

int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
// Ages the global count by 2^periods; false (nothing done) when it holds no
// events (1 or less).
bool fprop_new_period(fprop_global *p, int periods);

// A local counter whose events age one step at a time.
struct fprop_local_single {
  u32 events;
  unsigned int period;  // the global period last reflected in events
};

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

// The per-processor flavour: one 64-bit counter on this system.
struct fprop_local_percpu {
  s64 events;
  unsigned int period;
};

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl);
// Counts the event only while pl's share is at most max_frac / 1024.
void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);

}  // namespace zavik

// Windowed running maximum and minimum (TCP's congestion control): the best
// value seen within the last win time units, kept as three samples from
// successive sub-windows so that an old best can expire without a rescan.
// The caller serialises updates.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct minmax_sample {
  u32 t;  // time the sample was taken
  u32 v;  // its value
};

// s[0] is the current estimate, s[1] and s[2] the second and third choices
// from later sub-windows.
struct minmax {
  minmax_sample s[3];
};

inline u32 minmax_get(const minmax *m) { return m->s[0].v; }

// Forgets every earlier sample; returns meas.
inline u32 minmax_reset(minmax *m, u32 t, u32 meas) {
  minmax_sample val = {t, meas};
  m->s[2] = m->s[1] = m->s[0] = val;
  return meas;
}

// Adds the sample (time t, value meas) and returns the estimate.
u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);

}  // namespace zavik

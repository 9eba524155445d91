// Windowed running maximum and minimum (TCP's congestion control): the best
// value seen within the last win time units, kept as three samples from
// successive sub-windows so that an old best can expire without a rescan.
// The caller serialises updates.
#pragma once

#include <zavik/compiler.h>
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

namespace minmax_detail {

// Lets the best sample expire as the window moves: the later choices move up
// when s[0] is older than the window, and a choice that still equals the
// one before it is refreshed once a quarter (s[1]) or half (s[2]) of the
// window has passed, so the three samples stay spread over the window.
__always_inline u32 subwin_update(minmax *m, u32 win, const minmax_sample *val) {
  u32 dt = val->t - m->s[0].t;

  if (unlikely(dt > win)) {
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = *val;
    if (unlikely(val->t - m->s[0].t > win)) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = *val;
    }
  } else if (unlikely(m->s[1].t == m->s[0].t) && dt > win / 4) {
    m->s[2] = m->s[1] = *val;
  } else if (unlikely(m->s[2].t == m->s[1].t) && dt > win / 2) {
    m->s[2] = *val;
  }
  return m->s[0].v;
}

}  // namespace minmax_detail

// Adds the sample (time t, value meas) and returns the estimate. The
// minimum is inline: TCP takes one from nearly every ACK.
u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
__always_inline u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  if (unlikely(val.v <= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
    return minmax_reset(m, t, meas);

  if (unlikely(val.v <= m->s[1].v))
    m->s[2] = m->s[1] = val;
  else if (unlikely(val.v <= m->s[2].v))
    m->s[2] = val;

  return minmax_detail::subwin_update(m, win, &val);
}

}  // namespace zavik

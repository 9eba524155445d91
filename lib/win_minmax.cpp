// Windowed running maximum and minimum over three sub-window samples.
#include <zavik/compiler.h>
#include <zavik/win_minmax.h>

namespace zavik {

namespace {

// Lets the best sample expire as the window moves: the later choices move up
// when s[0] is older than the window, and a choice that still equals the
// one before it is refreshed once a quarter (s[1]) or half (s[2]) of the
// window has passed, so the three samples stay spread over the window.
__always_inline u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val) {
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

}  // namespace

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  // A new best, or nothing of the window left: start over.
  if (unlikely(val.v >= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
    return minmax_reset(m, t, meas);

  if (unlikely(val.v >= m->s[1].v))
    m->s[2] = m->s[1] = val;
  else if (unlikely(val.v >= m->s[2].v))
    m->s[2] = val;

  return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  if (unlikely(val.v <= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
    return minmax_reset(m, t, meas);

  if (unlikely(val.v <= m->s[1].v))
    m->s[2] = m->s[1] = val;
  else if (unlikely(val.v <= m->s[2].v))
    m->s[2] = val;

  return minmax_subwin_update(m, win, &val);
}

}  // namespace zavik

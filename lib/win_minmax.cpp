// Windowed running maximum and minimum over three sub-window samples.
#include <zavik/compiler.h>
#include <zavik/win_minmax.h>

namespace zavik {

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  // A new best, or nothing of the window left: start over.
  if (unlikely(val.v >= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
    return minmax_reset(m, t, meas);

  if (unlikely(val.v >= m->s[1].v))
    m->s[2] = m->s[1] = val;
  else if (unlikely(val.v >= m->s[2].v))
    m->s[2] = val;

  return minmax_detail::subwin_update(m, win, &val);
}

}  // namespace zavik

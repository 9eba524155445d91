// The multiplier and shifts that turn division by d into a multiply.
#include <zavik/bitops.h>
#include <zavik/math64.h>
#include <zavik/reciprocal_div.h>

namespace zavik {

struct reciprocal_value reciprocal_value(u32 d) {
  struct reciprocal_value r;
  int l = fls(d - 1);
  u64 m = (1ULL << 32) * ((1ULL << l) - d);
  do_div(m, d);
  ++m;
  r.m = static_cast<u32>(m);
  r.sh1 = l >= 1 ? 1 : 0;
  r.sh2 = static_cast<u8>(l >= 1 ? l - 1 : 0);
  return r;
}

}  // namespace zavik

// The encoded operation of FUTEX_WAKE_OP: bit 31 the shift flag, bits
// 28-30 the operation, 24-27 the comparison, 12-23 the operation's and 0-11
// the comparison's argument (both 12-bit signed).
#include <zavik/errno.h>
#include <zavik/futex.h>

namespace zavik {

namespace {

// Unpacks a futex operation word into its fields, then computes the new value and tests the old
// one from the unpacked form. futex_decode_op has to run first, as the other two read only its
// result.
int sign_extend12(u32 v) { return static_cast<int>(v << 20) >> 20; }

}  // namespace

futex_op futex_decode_op(u32 encoded) {
  futex_op o = {};
  o.op = static_cast<int>((encoded >> 28) & 7);
  o.cmp = static_cast<int>((encoded >> 24) & 15);
  // Bits above the 12-bit field are shifted out and bit 11 fills the upper ones, so 0xfff becomes
  // -1.
  o.oparg = sign_extend12(encoded >> 12);
  o.cmparg = sign_extend12(encoded);
  o.shift = encoded >> 31;
  if (o.shift) {
    o.shift_arg = o.oparg;
    // A shift of 33 is flagged, kept in shift_arg and wrapped to 1, giving an argument of 2.
    if (o.oparg < 0 || o.oparg > 31) {
      o.shift_out_of_range = true;
      o.oparg &= 31;
    }
    o.oparg = static_cast<int>(1U << o.oparg);
  }
  return o;
}

u32 futex_op_apply(const futex_op &o, u32 oldval) {
  u32 arg = static_cast<u32>(o.oparg);
  switch (o.op) {
    case 0:
      return arg;
    case 1:
      return oldval + arg;
    case 2:
      return oldval | arg;
    case 3:
      return oldval & ~arg;
    default:
      return oldval ^ arg;
  }
}

int futex_op_compare(const futex_op &o, u32 oldval) {
  int v = static_cast<int>(oldval);
  switch (o.cmp) {
    case 0:
      return v == o.cmparg;
    case 1:
      return v != o.cmparg;
    case 2:
      return v < o.cmparg;
    case 3:
      return v >= o.cmparg;
    case 4:
      return v <= o.cmparg;
    case 5:
      return v > o.cmparg;
    default:
      // Negative, so a caller can tell it from the 0 or 1 of a real comparison.
      return -ENOSYS;
  }
}

}  // namespace zavik

// Self-tests of the random driver on the processor: the generator, keyed at
// the early initcalls, is seeded from the timer's interrupts alone while the
// init thread waits for it.
#include <zavik/random.h>
#include <zavik/selftest.h>

#include "../../drivers/char/random_internal.h"

namespace zavik {

namespace {

ZAVIK_SELFTEST(random_seeded_at_boot, selftest_stage::late) {
  SELFTEST_CHECK_EQ(primary_crng.state[0], 0x65787061);
  SELFTEST_CHECK_EQ(primary_crng.state[1], 0x6e642033);
  SELFTEST_CHECK_EQ(primary_crng.state[2], 0x322d6279);
  SELFTEST_CHECK_EQ(primary_crng.state[3], 0x7465206b);
  // Sleeps until the input pool has gathered 128 bits from interrupt timing.
  SELFTEST_CHECK_EQ(wait_for_random_bytes(), 0);
  SELFTEST_CHECK_EQ(crng_init, 2);
  u32 a = get_random_u32(), b = get_random_u32();
  SELFTEST_CHECK(a != b);
  return 0;
}

}  // namespace

}  // namespace zavik

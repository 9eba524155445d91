// The processor's entropy counter: a fast-changing value that seeds the
// non-cryptographic generators at boot.
#pragma once

#include <asm/timex.h>
#include <zavik/types.h>

namespace zavik {

// The cycle counter (CP0 Count) where the processor identification says it
// exists: a company field (PRId bits 16-23) or an implementation from 0x450
// on; none (0) on an R6000-class part; else the TLB's Random register.
inline unsigned long random_get_entropy() {
  const u32 prid = read_c0_prid();
  if ((prid & 0x00ff0000) || prid >= 0x450)
    return read_c0_count();
  if (((prid >> 8) & 0xff) == 0x03)
    return 0;
  return read_c0_random();
}

}  // namespace zavik

// The pseudo-random numbers programs and classic filters draw: one generator
// shared by all, seeded from the kernel's random source when the first
// program that uses it is loaded.
#include <zavik/bpf.h>
#include <zavik/filter.h>
#include <zavik/random.h>

namespace zavik {

namespace {

rnd_state bpf_user_rnd_state;  // shared without a lock
bool bpf_user_rnd_seeded;

}  // namespace

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64) { return prandom_u32_state(&bpf_user_rnd_state); }

void bpf_user_rnd_init_once() {
  if (bpf_user_rnd_seeded)
    return;
  bpf_user_rnd_seeded = true;
  prandom_seed_full_state(&bpf_user_rnd_state);
}

}  // namespace zavik

// Random numbers. The cryptographic generator (the random driver) gives
// values that must be hard to guess: get_random_u32, get_random_bytes. The
// fast generators here (lib/random32.cpp) serve cheap choices: prandom_u32
// on one shared state, re-keyed from the cryptographic generator, and the
// taus113 generator on a state that the caller keeps. Neither of those two
// is fit where an adversary must not predict the output.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct module;

// The cryptographic generator (the random driver).
u32 get_random_u32();
void get_random_bytes(void *buf, int nbytes);
// Mixes bytes into the input pool without crediting entropy.
void add_device_randomness(const void *buf, unsigned int size);

// Called (possibly from interrupt context) once the cryptographic generator
// is ready.
struct random_ready_callback {
  list_head list;
  void (*func)(random_ready_callback *rdy);
  module *owner;
};
// 0; -EALREADY when the generator is ready already; -ENOENT when the owner
// module cannot be referenced.
int add_random_ready_callback(random_ready_callback *rdy);

// The shared generator.
u32 prandom_u32();
void prandom_bytes(void *buf, size_t nbytes);
// Mixes entropy into the shared state (and into the input pool, uncredited).
void prandom_seed(u32 entropy);

// The caller's own taus113 stream.
struct rnd_state {
  u32 s1, s2, s3, s4;
};
u32 prandom_u32_state(rnd_state *state);
void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes);
// Seeds every processor's state (here the one) from the cryptographic generator.
void prandom_seed_full_state(rnd_state *pcpu_state);

// Start-up: seeding from the tick and cycle counters (core initcall), then
// re-keying from the cryptographic generator once it is ready (late
// initcall). 0, or the error of the callback registration.
int prandom_init_early();
int prandom_init_late();

}  // namespace zavik

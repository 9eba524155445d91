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

struct file_operations;
struct module;

// The cryptographic generator (the random driver). It never blocks; before
// it is seeded its output is weaker and the first use is reported.
u32 get_random_u32();
u64 get_random_u64();
void get_random_bytes(void *buf, int nbytes);
void get_random_bytes_arch(void *buf, int nbytes);
// A page-aligned address in [start, start + range), or start when the range
// holds no whole page.
unsigned long randomize_page(unsigned long start, unsigned long range);
// 0 once the generator is seeded; -ERESTARTSYS when a signal ends the wait.
int wait_for_random_bytes();

// Input: device data (no entropy credited), each handled interrupt, input
// events, and a hardware generator's bytes (may sleep).
void add_device_randomness(const void *buf, unsigned int size);
void add_interrupt_randomness(int irq, int irq_flags);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);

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
void del_random_ready_callback(random_ready_callback *rdy);

// The nodes (1, 8) and (1, 9): blocking and non-blocking reads of the
// cryptographic generator, writes mixing into the input pool.
extern const file_operations random_fops;
extern const file_operations urandom_fops;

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

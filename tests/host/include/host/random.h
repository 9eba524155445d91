// Test controls of the host halves of the random driver's services that the
// fast generators use (get_random_u32 has its own stand-in).
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik::host {

// get_random_bytes hands out these bytes first, then a counting pattern.
void random_bytes_script(const u8 *bytes, size_t n);
// The bytes last passed to add_device_randomness and their count.
const u8 *device_randomness(size_t *n);
// Whether the cryptographic generator counts as ready: a ready generator
// refuses new callbacks with -EALREADY.
void set_crng_ready(bool ready);
// Marks the generator ready and runs the callbacks registered so far.
void crng_make_ready();
// Forgets scripts, records and callbacks.
void random_reset();

}  // namespace zavik::host

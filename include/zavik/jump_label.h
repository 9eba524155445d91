// Static keys. There is no code patching on this system: a key is a plain
// counter that the branch tests, enabled while it is above 0.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bug.h>

namespace zavik {

struct static_key {
  atomic_t enabled;
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}

// Set once static keys have been initialised at start-up.
extern bool static_key_initialized;

inline bool static_key_enabled(static_key *key) { return atomic_read(&key->enabled) > 0; }

inline void static_key_slow_inc(static_key *key) { atomic_inc(&key->enabled); }

inline void static_key_slow_dec(static_key *key) {
  WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
  atomic_dec(&key->enabled);
}

}  // namespace zavik

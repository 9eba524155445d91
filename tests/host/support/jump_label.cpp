// Host half of the static-key start-up flag: tests run as if jump labels had
// been initialised, and may clear the flag to see the early-use warning.
#include <zavik/jump_label.h>

namespace zavik {

bool static_key_initialized = true;

}  // namespace zavik

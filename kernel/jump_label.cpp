// The static-key facility's start-up flag: set by start_kernel once the
// command line is printed; key changes before then warn.
#include <zavik/jump_label.h>

namespace zavik {

bool static_key_initialized;

}  // namespace zavik

// Host half of the read barrier: a compiler barrier, counted for the tests.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

namespace host {
// Read barriers executed so far.
extern int io_read_barriers;
}  // namespace host

inline void iobarrier_r() {
  barrier();
  host::io_read_barriers++;
}

}  // namespace zavik

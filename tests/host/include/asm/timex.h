// Host half of the coprocessor-0 reads: values the tests set.
#pragma once

#include <zavik/types.h>

namespace zavik {

namespace host {
extern u32 c0_prid, c0_count, c0_random;
}

inline u32 read_c0_prid() { return host::c0_prid; }
inline u32 read_c0_count() { return host::c0_count; }
inline u32 read_c0_random() { return host::c0_random; }

}  // namespace zavik

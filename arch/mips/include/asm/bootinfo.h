// What the boot loader handed over, as the entry code saved it.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// a0..a3 at entry: argument count, argument vector, environment vector, fourth word.
ZAVIK_ASM_LINKAGE u32 fw_boot_args[4];

}  // namespace zavik

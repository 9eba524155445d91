// Host build: the SoC layer's declarations are the target's own; only the
// register access underneath (ath79_io.h) is the host's register file.
#pragma once
#include "../../../../../arch/mips/include/asm/mach-ath79/ath79.h"

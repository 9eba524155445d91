// Host build: the target's declarations; fw_addr.h is the host's own.
#pragma once
#include "../../../../../arch/mips/include/asm/fw/fw.h"

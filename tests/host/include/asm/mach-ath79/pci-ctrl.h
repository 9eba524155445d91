// Host build: the target's declarations.
#pragma once
#include "../../../../../arch/mips/include/asm/mach-ath79/pci-ctrl.h"

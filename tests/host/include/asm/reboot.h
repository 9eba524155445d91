// Host build: the target's declarations.
#pragma once
#include "../../../../arch/mips/include/asm/reboot.h"

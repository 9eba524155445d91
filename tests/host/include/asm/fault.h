// Host half: the target header itself (it holds no processor instructions).
#pragma once
#include "../../../../arch/mips/include/asm/fault.h"

// Host half: the processor header itself (it holds no processor instructions).
#pragma once
#include "../../../../arch/mips/include/asm/syscall.h"

// Host half: the processor header itself (the gp read is target-only).
#pragma once
#include "../../../../arch/mips/include/asm/thread_info.h"

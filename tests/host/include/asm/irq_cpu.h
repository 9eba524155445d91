// Host half: the processor header itself (its accessors are the host's
// coprocessor-0 model).
#pragma once
#include "../../../../arch/mips/include/asm/irq_cpu.h"

// Host build: the target's declarations; "registers" are host memory that
// __ioremap hands out (tests/host/support/io.cpp).
#pragma once
#include "../../../../arch/mips/include/asm/io.h"

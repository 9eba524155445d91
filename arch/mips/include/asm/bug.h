/* The fatal-check trap: BREAK code 12, which the break handler turns into die("Kernel bug detected"). */
#pragma once

#define BUG()                                 \
  do {                                        \
    __asm__ __volatile__("break 12");         \
    __builtin_unreachable();                  \
  } while (0)

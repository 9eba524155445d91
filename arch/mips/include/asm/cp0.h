// Coprocessor-0 accessors on the processor: mfc0/mtc0 for the registers of
// <asm/cp0_list.h>, the FPU identification and control registers, and the
// guest Config registers. Each write is followed by an execution hazard barrier.
#pragma once

#include <asm/cp0_list.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

#define ZAVIK_CP0_ACCESSORS(name, reg, sel)                                           \
  __always_inline u32 read_c0_##name() {                                              \
    u32 v;                                                                            \
    __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(v));                      \
    return v;                                                                         \
  }                                                                                   \
  __always_inline void write_c0_##name(u32 v) {                                       \
    __asm__ __volatile__("mtc0 %0, $" #reg ", " #sel "\n\tehb" : : "r"(v) : "memory"); \
  }
ZAVIK_CP0_REGISTERS(ZAVIK_CP0_ACCESSORS)
#undef ZAVIK_CP0_ACCESSORS

// The guest move instructions are emitted as words (t0 carries the value), so
// the kernel needs no assembler support for the virtualisation extension.
#define ZAVIK_GC0_ACCESSORS(name, reg, sel)                                        \
  __always_inline u32 read_gc0_##name() {                                          \
    u32 v;                                                                         \
    __asm__ __volatile__(".word %1\n\tmove %0, $8"                                 \
                         : "=r"(v)                                                 \
                         : "i"(0x40600000 | (8 << 16) | ((reg) << 11) | (sel))     \
                         : "$8");                                                  \
    return v;                                                                      \
  }                                                                                \
  __always_inline void write_gc0_##name(u32 v) {                                   \
    __asm__ __volatile__("move $8, %0\n\t.word %1\n\tehb"                          \
                         :                                                         \
                         : "r"(v), "i"(0x40600200 | (8 << 16) | ((reg) << 11) | (sel)) \
                         : "$8", "memory");                                        \
  }
ZAVIK_GC0_REGISTERS(ZAVIK_GC0_ACCESSORS)
#undef ZAVIK_GC0_ACCESSORS

// FPU control registers (call with Status.CU1 set).
__always_inline u32 read_fpu_fir() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $0\n\t.set pop" : "=r"(v));
  return v;
}
__always_inline u32 read_fpu_fcsr() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(v));
  return v;
}
__always_inline void write_fpu_fcsr(u32 v) {
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" : : "r"(v) : "memory");
}

__always_inline void back_to_back_c0_hazard() { __asm__ __volatile__("ehb"); }

}  // namespace zavik

// Host half of the coprocessor-0 accessors: the register model of
// <host/cp0.h>, built from the same register list as the processor's.
#pragma once

#include <asm/cp0_list.h>
#include <host/cp0.h>

namespace zavik {

// The accessors share one register model, and a write changes just the bits set in the register's
// mask: with 0xF0 stored, a mask of 0x0F and v = 0x3C, the result is 0xFC. After reset_cp0 the
// masks are 0, so writes have no effect until a test opens some bits.
#define ZAVIK_CP0_ACCESSORS(name, reg, sel)                                      \
  inline u32 read_c0_##name() { return host::cp0.value[reg][sel]; }              \
  inline void write_c0_##name(u32 v) {                                           \
    u32 w = host::cp0.writable[reg][sel];                                        \
    host::cp0.value[reg][sel] = (host::cp0.value[reg][sel] & ~w) | (v & w);      \
  }
ZAVIK_CP0_REGISTERS(ZAVIK_CP0_ACCESSORS)
#undef ZAVIK_CP0_ACCESSORS

#define ZAVIK_GC0_ACCESSORS(name, reg, sel)                                      \
  inline u32 read_gc0_##name() { return host::cp0.gvalue[reg][sel]; }            \
  inline void write_gc0_##name(u32 v) {                                          \
    u32 w = host::cp0.gwritable[reg][sel];                                       \
    host::cp0.gvalue[reg][sel] = (host::cp0.gvalue[reg][sel] & ~w) | (v & w);    \
  }
ZAVIK_GC0_REGISTERS(ZAVIK_GC0_ACCESSORS)
#undef ZAVIK_GC0_ACCESSORS

inline u32 read_fpu_fir() { return host::cp0.fir; }
inline u32 read_fpu_fcsr() { return host::cp0.fcsr; }
inline void write_fpu_fcsr(u32 v) {
  // Bits outside fcsr_writable keep their stored value, so a probe that writes and reads back sees
  // which bits stick.
  host::cp0.fcsr = (host::cp0.fcsr & ~host::cp0.fcsr_writable) | (v & host::cp0.fcsr_writable);
}
// Empty because the model's writes are plain memory stores, which the next read already sees.
inline void back_to_back_c0_hazard() {}

}  // namespace zavik

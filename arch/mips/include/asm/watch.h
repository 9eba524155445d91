// Hardware watch registers: the probe, and loading, reading back and clearing
// a thread's watch settings.
#pragma once

#include <asm/cpu-info.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

// A thread's watch settings (the tracing interface fills them).
struct mips3264_watch_reg_state {
  unsigned long watchlo[NUM_WATCH_REGS];  // address with the I, R, W enables in bits 2..0
  u16 watchhi[NUM_WATCH_REGS];            // mask bits 11..3; after a hit, the I/R/W bits that fired
};

// WatchHi bits.
inline constexpr u32 MIPS_WATCHHI_M = 1u << 31;
inline constexpr u32 MIPS_WATCHHI_G = 1u << 30;
inline constexpr u32 MIPS_WATCHHI_MASK = 0xff8;
inline constexpr u32 MIPS_WATCHHI_IRW = 0x7;

// Counts the watch pairs and their working bits (from the Config decode).
void mips_probe_watch_registers(cpuinfo_mips *c);
// Loads state into the first watch_reg_use_cnt pairs.
void mips_install_watch_registers_state(const mips3264_watch_reg_state *state);
// Copies the hit conditions of the pairs in use back into state.
void mips_read_watch_registers_state(mips3264_watch_reg_state *state);
// The same for a task's settings (context switch) and the current task's hits.
void mips_install_watch_registers(task_struct *t);
void mips_read_watch_registers();
// Disarms every present pair.
void mips_clear_watch_registers();

}  // namespace zavik

// Questions about the processor, answered from cpu_data.
#pragma once

#include <asm/cpu-info.h>

namespace zavik {

// Turns capability questions into bit tests on the processor record, so the answers hold only once
// cpu_probe has filled it. Three words are consulted: options, ases and isa_level. Nothing is
// cached, so a bit cleared later changes the next answer.
inline bool cpu_opt(u64 bit) { return (current_cpu_data.options & bit) != 0; }
inline bool cpu_ase(u32 bit) { return (current_cpu_data.ases & bit) != 0; }

inline bool cpu_has_tlb() { return cpu_opt(MIPS_CPU_TLB); }
inline bool cpu_has_fpu() { return cpu_opt(MIPS_CPU_FPU); }
inline bool cpu_has_watch() { return cpu_opt(MIPS_CPU_WATCH); }
inline bool cpu_has_divec() { return cpu_opt(MIPS_CPU_DIVEC); }
inline bool cpu_has_vce() { return cpu_opt(MIPS_CPU_VCE); }
inline bool cpu_has_mcheck() { return cpu_opt(MIPS_CPU_MCHECK); }
inline bool cpu_has_rixiex() { return cpu_opt(MIPS_CPU_RIXIEX); }
inline bool cpu_has_htw() { return cpu_opt(MIPS_CPU_HTW); }
// This is bit 37, above the low word, so cpu_opt has to take its mask as u64.
inline bool cpu_has_ftlb() { return cpu_opt(MIPS_CPU_FTLB); }
inline bool cpu_has_segments() { return cpu_opt(MIPS_CPU_SEGMENTS); }
inline bool cpu_has_ebase_wg() { return cpu_opt(MIPS_CPU_EBASE_WG); }
inline bool cpu_has_dsp() { return cpu_ase(MIPS_ASE_DSP); }
inline bool cpu_has_vz() { return cpu_ase(MIPS_ASE_VZ); }

inline bool cpu_has_mips_r1() { return current_cpu_data.isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1); }
inline bool cpu_has_mips_r6() { return current_cpu_data.isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6); }
// Release 1 or later (MIPS32/MIPS64).
inline bool cpu_has_mips_r() {
  // The mask is 0x3f0, all six release bits.
  return current_cpu_data.isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |
                                       MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6);
}
// The mask is 0x3a0: isa_level 0x10 (release 1 alone) gives 0, while 0x30 leaves 0x20 and answers
// true.
inline bool cpu_has_mips_r2_r6() {
  return current_cpu_data.isa_level & (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 |
                                       MIPS_CPU_ISA_M64R6);
}

}  // namespace zavik

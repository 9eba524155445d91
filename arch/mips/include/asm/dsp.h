// The DSP extension's live state: accumulators ac1-ac3 (ac0 is hi/lo, kept in
// the user frame) and DSPControl. A thread's copy lives in thread.dsp while it
// is switched out; the switch, fork and exec move it (switch_to.h,
// process.cpp); signal frames read and write the live registers. Callers
// test cpu_has_dsp() first: without the extension these are reserved
// instructions.
#pragma once

#include <asm/processor.h>
#include <zavik/compiler.h>

namespace zavik {

#if defined(ZAVIK_TARGET)
#define ZAVIK_DSP_ASM(insn) ".set push\n\t.set dsp\n\t" insn "\n\t.set pop"

// Reads the live accumulators and every DSPControl field into d.
__always_inline void save_dsp_regs(mips_dsp_state &d) {
  __asm__ __volatile__(ZAVIK_DSP_ASM("mfhi %0, $ac1\n\tmflo %1, $ac1\n\tmfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                                     "mfhi %4, $ac3\n\tmflo %5, $ac3\n\trddsp %6, 0x3f")
                       : "=&r"(d.dspr[0]), "=&r"(d.dspr[1]), "=&r"(d.dspr[2]), "=&r"(d.dspr[3]), "=&r"(d.dspr[4]),
                         "=&r"(d.dspr[5]), "=&r"(d.dspcontrol));
}

// Loads the live accumulators and every DSPControl field from d.
__always_inline void restore_dsp_regs(const mips_dsp_state &d) {
  __asm__ __volatile__(ZAVIK_DSP_ASM("mthi %0, $ac1\n\tmtlo %1, $ac1\n\tmthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
                                     "mthi %4, $ac3\n\tmtlo %5, $ac3\n\twrdsp %6, 0x3f")
                       :
                       : "r"(d.dspr[0]), "r"(d.dspr[1]), "r"(d.dspr[2]), "r"(d.dspr[3]), "r"(d.dspr[4]),
                         "r"(d.dspr[5]), "r"(d.dspcontrol));
}

// Zeroes the live accumulators and DSPControl: a new program's state.
__always_inline void clear_dsp_regs() {
  __asm__ __volatile__(ZAVIK_DSP_ASM("mthi $zero, $ac1\n\tmtlo $zero, $ac1\n\tmthi $zero, $ac2\n\tmtlo $zero, $ac2\n\t"
                                     "mthi $zero, $ac3\n\tmtlo $zero, $ac3\n\twrdsp $zero, 0x3f"));
}
#undef ZAVIK_DSP_ASM
#else
// Host builds have no such registers.
__always_inline void save_dsp_regs(mips_dsp_state &) {}
__always_inline void restore_dsp_regs(const mips_dsp_state &) {}
__always_inline void clear_dsp_regs() {}
#endif

}  // namespace zavik

// The coprocessor-0 registers that C++ code reads and writes by name:
// X(name, register, select). <asm/cp0.h> turns the list into accessors
// read_c0_NAME() and write_c0_NAME(value); the host tests build a register
// model from the same list.
#pragma once

// Holds two X-macro tables that give each coprocessor-0 register its accessor name, register
// number and select, so the numbers are written once. The caller passes a macro that is expanded
// once per row. <asm/cp0.h> pastes the name into the function names and turns the numbers into
// assembler text: X(config1, 16, 1) yields read_c0_config1() with "mfc0 %0, $16, 1". Numbers must
// therefore be plain literals, and a name may occur once per table. The guest table may reuse
// names, since its accessors start with read_gc0_ and write_gc0_; its numbers enter an instruction
// word, 0x40688001 for reading config1.
#define ZAVIK_CP0_REGISTERS(X) \
  X(index, 0, 0)               \
  X(entrylo0, 2, 0)            \
  X(entrylo1, 3, 0)            \
  X(context, 4, 0)             \
  X(pagemask, 5, 0)            \
  X(segctl0, 5, 2)             \
  X(segctl1, 5, 3)             \
  X(segctl2, 5, 4)             \
  X(pwbase, 5, 5)              \
  X(pwfield, 5, 6)             \
  X(pwsize, 5, 7)              \
  X(wired, 6, 0)               \
  X(pwctl, 6, 6)               \
  X(hwrena, 7, 0)              \
  X(badvaddr, 8, 0)            \
  X(count, 9, 0)               \
  X(guestctl1, 10, 4)          \
  X(entryhi, 10, 0)            \
  X(compare, 11, 0)            \
  X(status, 12, 0)             \
  X(intctl, 12, 1)             \
  X(srsctl, 12, 2)             \
  X(guestctl0, 12, 6)          \
  X(gtoffset, 12, 7)           \
  X(cause, 13, 0)              \
  X(epc, 14, 0)                \
  X(prid, 15, 0)               \
  X(ebase, 15, 1)              \
  X(config, 16, 0)             \
  X(config1, 16, 1)            \
  X(config2, 16, 2)            \
  X(config3, 16, 3)            \
  X(config4, 16, 4)            \
  X(config5, 16, 5)            \
  X(config6, 16, 6)            \
  X(config7, 16, 7)            \
  X(lladdr, 17, 0)             \
  X(watchlo0, 18, 0)           \
  X(watchlo1, 18, 1)           \
  X(watchlo2, 18, 2)           \
  X(watchlo3, 18, 3)           \
  X(watchlo4, 18, 4)           \
  X(watchlo5, 18, 5)           \
  X(watchlo6, 18, 6)           \
  X(watchlo7, 18, 7)           \
  X(watchhi0, 19, 0)           \
  X(watchhi1, 19, 1)           \
  X(watchhi2, 19, 2)           \
  X(watchhi3, 19, 3)           \
  X(watchhi4, 19, 4)           \
  X(watchhi5, 19, 5)           \
  X(watchhi6, 19, 6)           \
  X(watchhi7, 19, 7)           \
  X(diag, 22, 0)               \
  X(perfctl0, 25, 0)           \
  X(perfcnt0, 25, 1)           \
  X(errctl, 26, 0)             \
  X(taglo, 28, 0)              \
  X(dtaglo, 28, 2)             \
  X(kscratch7, 31, 7)

// Guest Config registers (virtualisation guests only): X(name, register, select).
#define ZAVIK_GC0_REGISTERS(X) \
  X(config, 16, 0)             \
  X(config1, 16, 1)            \
  X(config2, 16, 2)            \
  X(config3, 16, 3)            \
  X(config4, 16, 4)            \
  X(config5, 16, 5)

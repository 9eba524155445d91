// The processor's part of loading an ELF program: the ABI-flags header and
// the NaN encoding of the program and its interpreter, the floating-point
// settings of the new program, and the layout of the top of its address space.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct elf_header;
struct elf_phdr;
struct file;

// Header flag: the object uses the 2008 NaN encoding.
inline constexpr u32 EF_MIPS_NAN2008 = 0x400;
// The ABI-flags program header.
inline constexpr u32 PT_MIPS_ABIFLAGS = 0x70000003;
// Floating-point ABI recorded for a 32-bit object with 64-bit FP registers.
inline constexpr int MIPS_ABI_FP_OLD_64 = 4;
inline constexpr int MIPS_ABI_FP_UNKNOWN = -1;

// What the hooks learn about a program and its interpreter during one load.
struct arch_elf_state {
  int nan_2008;
  int fp_abi;
  int interp_fp_abi;
  int overall_fp_mode;
};
inline constexpr arch_elf_state INIT_ARCH_ELF_STATE = {.nan_2008 = -1,
                                                       .fp_abi = MIPS_ABI_FP_UNKNOWN,
                                                       .interp_fp_abi = MIPS_ABI_FP_UNKNOWN,
                                                       .overall_fp_mode = -1};

// One processor-specific program header of the program (is_interp false)
// or its interpreter: 0, or -EINVAL / -EIO / a read error for a bad
// ABI-flags header.
int arch_elf_pt_proc(const elf_header *ehdr, const elf_phdr *phdr, file *elf, bool is_interp,
                     arch_elf_state *state);
// Whether the program (and its interpreter, when has_interp) can run here:
// 0, -ENOEXEC for a NaN encoding the processor refuses, -ELIBBAD when the
// two disagree.
int arch_check_elf(const elf_header *ehdr, bool has_interp, const elf_header *interp_ehdr, arch_elf_state *state);
// The new program's floating-point register mode and its FCSR.
void mips_set_personality_fp(arch_elf_state *state);
void mips_set_personality_nan(arch_elf_state *state);
// Whether readable mappings of the program are also executable.
int mips_elf_read_implies_exec(const elf_header *ehdr, int exstack);
// The o32 system-call ABI for the new program.
void mips_set_personality_o32();
// The highest address of a new program's stack.
unsigned long mips_stack_top();
// Maps the branch-emulation page, "[vvar]" and "[vdso]" into the new
// program's space and records the vdso's base in context.vdso: 0 or a
// negative error, which fails the exec.
struct binprm;
int arch_setup_additional_pages(binprm *bprm, int uses_interp);

}  // namespace zavik

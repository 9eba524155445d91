// The processor's hooks of the ELF loader: the ABI-flags header, the NaN
// encoding checks, the new program's floating-point settings, and where its
// stack starts.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/page.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <zavik/binfmts.h>
#include <zavik/bug.h>
#include <zavik/elf.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/random.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

constexpr u32 FPU_CSR_ABS2008 = 1u << 19;
constexpr u32 FPU_CSR_NAN2008 = 1u << 18;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;

// The ABI-flags record: version (16 bits), ISA level, ISA revision, GPR
// size, CPR1 size, CPR2 size, FP ABI (8 bits each), then four words.
constexpr unsigned ABIFLAGS_SIZE = 24;
constexpr unsigned ABIFLAGS_FP_ABI = 7;

// The top of the address space holds, from 0x80000000 down, the
// branch-emulation page, the vdso data page, then the vdso image (one page)
// and room to give it the kernel data page's cache colour.
constexpr unsigned long STACK_TOP_BASE = 0x7fffe000;
constexpr unsigned long VDSO_IMAGE_SIZE = 4096;
// Room below that to randomise the vdso base.
constexpr unsigned long VDSO_RANDOMIZE_SIZE = 0x100000;

}  // namespace

int arch_elf_pt_proc(const elf_header *ehdr, const elf_phdr *phdr, file *elf, bool is_interp,
                     arch_elf_state *state) {
  int *fp_abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;
  if (ehdr->e_ident[EI_CLASS] == ELFCLASS32 && (ehdr->e_flags & EF_MIPS_FP64))
    *fp_abi = MIPS_ABI_FP_OLD_64;
  if (phdr->p_type != PT_MIPS_ABIFLAGS)
    return 0;
  if (phdr->p_filesz < ABIFLAGS_SIZE)
    return -EINVAL;
  u8 flags[ABIFLAGS_SIZE];
  loff_t pos = phdr->p_offset;
  ssize_t n = kernel_read(elf, flags, sizeof(flags), &pos);
  if (n < 0)
    return static_cast<int>(n);
  if (n != static_cast<ssize_t>(sizeof(flags)))
    return -EIO;
  *fp_abi = flags[ABIFLAGS_FP_ABI];
  return 0;
}

int arch_check_elf(const elf_header *ehdr, bool has_interp, const elf_header *interp_ehdr, arch_elf_state *state) {
  bool nan2008 = ehdr->e_flags & EF_MIPS_NAN2008;
  if (nan2008 ? !mips_use_nan_2008 : !mips_use_nan_legacy)
    return -ENOEXEC;
  state->nan_2008 = nan2008 ? 1 : 0;
  if (has_interp && static_cast<bool>(interp_ehdr->e_flags & EF_MIPS_NAN2008) != nan2008)
    return -ELIBBAD;
  return 0;
}

// These cores have no FPU: the register mode never changes.
void mips_set_personality_fp(arch_elf_state *) {}

void mips_set_personality_nan(arch_elf_state *state) {
  const cpuinfo_mips &c = boot_cpu_data;
  u32 fcr31 = c.fpu_csr31;
  switch (state->nan_2008) {
    case 0:
      break;
    case 1:
      if (!(c.fpu_msk31 & FPU_CSR_NAN2008))
        fcr31 |= FPU_CSR_NAN2008;
      if (!(c.fpu_msk31 & FPU_CSR_ABS2008))
        fcr31 |= FPU_CSR_ABS2008;
      break;
    default:
      BUG();
  }
  current->thread.fpu.fcr31 = fcr31;
}

// Nothing here can refuse execution of a readable page.
int mips_elf_read_implies_exec(const elf_header *, int) { return 1; }

void mips_set_personality_o32() { current->thread.abi = &mips_abi_o32; }

unsigned long mips_stack_top() {
  unsigned long top = STACK_TOP_BASE - PAGE_ALIGN(VDSO_IMAGE_SIZE) - (shm_align_mask + 1);
  if (current->flags & PF_RANDOMIZE)
    top -= VDSO_RANDOMIZE_SIZE;
  return top;
}

// The start of a new stack: below a random gap of up to a page unless the
// task or the system turned randomisation off; 8-byte aligned.
unsigned long arch_align_stack(unsigned long sp) {
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
    sp -= get_random_u32() & (PAGE_SIZE - 1);
  return sp & ~7ul;
}

}  // namespace zavik

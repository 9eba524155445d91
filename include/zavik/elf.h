// ELF32 executables of this processor (big-endian MIPS, o32): the header
// fields the loader uses, decoded from the file's byte layout, and the values
// it checks.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct file;

inline constexpr unsigned EI_NIDENT = 16;
inline constexpr unsigned EI_CLASS = 4;
inline constexpr u8 ELFCLASS32 = 1;
inline constexpr u16 ET_EXEC = 2;
inline constexpr u16 ET_DYN = 3;
inline constexpr u16 EM_MIPS = 8;
// Header flags this system refuses: the n32 ABI, every ABI value but o32
// (0x1000) and none (0), and 64-bit floating-point registers.
inline constexpr u32 EF_MIPS_ABI2 = 0x20;
inline constexpr u32 EF_MIPS_ABI_MASK_REFUSED = 0xe000;
inline constexpr u32 EF_MIPS_FP64 = 0x200;

inline constexpr u32 PT_LOAD = 1;
inline constexpr u32 PT_INTERP = 3;
inline constexpr u32 PT_LOPROC = 0x70000000;
inline constexpr u32 PT_HIPROC = 0x7fffffff;
inline constexpr u32 PT_GNU_STACK = 0x6474e551;
inline constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;

// Sizes of the file layouts.
inline constexpr unsigned ELF_HEADER_SIZE = 52;
inline constexpr unsigned ELF_PHDR_SIZE = 32;
// The program header table is read only while it fits this many bytes.
inline constexpr unsigned ELF_MIN_ALIGN = 4096;

// The first line of a "#!" script is looked for in this many bytes.
inline constexpr unsigned SCRIPT_LINE_MAX = 128;

struct elf_header {
  u8 e_ident[EI_NIDENT];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum;
};

struct elf_phdr {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};

// raw: ELF_HEADER_SIZE (or ELF_PHDR_SIZE) bytes as they lie in the file.
void elf_decode_header(const u8 *raw, elf_header *h);
void elf_decode_phdr(const u8 *raw, elf_phdr *p);
bool elf_check_ident(const elf_header *h);
// Class, machine and ABI flags of this processor.
bool elf_check_arch(const elf_header *h);
// Magic, type and processor: 0 or -ENOEXEC.
int elf_check_header(const elf_header *h);
// The program header table (kmalloc'ed, e_phnum entries), or NULL when its
// size fields are out of bounds, memory is short or the read comes up short.
elf_phdr *load_elf_phdrs(const elf_header *h, file *f);

// The interpreter path and optional argument of a "#!" line in the first
// SCRIPT_LINE_MAX bytes of buf (changed in place): 0 or -ENOEXEC.
int script_parse_line(char *buf, char **interp, char **arg);

}  // namespace zavik

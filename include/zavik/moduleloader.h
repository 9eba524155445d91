// What the module loader asks of the processor code: module memory, the
// section hook that reserves jump trampolines, REL relocation and the final
// hook that registers a module's bus-error fix-up table. ELF32 records as
// the loader reads them from a relocatable object.
#pragma once

#include <zavik/module.h>
#include <zavik/types.h>

namespace zavik {

struct elf32_ehdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_ehdr) == 52);

struct elf32_shdr {
  u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_rel {
  u32 r_offset, r_info;
};

inline constexpr u32 SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOBITS = 8,
                     SHT_NOTE = 7, SHT_REL = 9;
inline constexpr u32 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_RELA_LIVEPATCH = 0x00100000,
                     SHF_RO_AFTER_INIT = 0x00200000;
inline constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_LIVEPATCH = 0xff20, SHN_ABS = 0xfff1,
                     SHN_COMMON = 0xfff2;
inline constexpr u8 STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
inline constexpr u8 STT_OBJECT = 1;

inline u8 elf_st_bind(u8 info) { return info >> 4; }
inline u8 elf_st_type(u8 info) { return info & 0xf; }
inline u32 elf32_r_sym(u32 info) { return info >> 8; }
inline u32 elf32_r_type(u32 info) { return info & 0xff; }

// Memory for module code and data: pages in KSEG0 when contiguous ones are
// free, else the vmalloc area. NULL for size 0 or when both fail.
void *module_alloc(unsigned long size);
void module_memfree(void *addr);
int module_frob_arch_sections(elf32_ehdr *hdr, elf32_shdr *sechdrs, char *secstrings, module *mod);
int apply_relocate(elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   module *mod);
int module_finalize(const elf32_ehdr *hdr, const elf32_shdr *sechdrs, module *mod);
void module_arch_freeing_init(module *mod);
void module_arch_cleanup(module *mod);
const exception_table_entry *search_module_dbetables(unsigned long addr);

}  // namespace zavik

// The processor's REL relocation of modules: HI16/LO16 pairing, the
// trampolines of out-of-reach jumps in the vmalloc area, unknown types and
// unresolved symbols, PC-relative ranges. Sections, symbols and relocation
// entries lie in memory below 2 GiB, so their addresses fit the 32-bit
// fields of the section headers as on the processor.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include <zavik/errno.h>
#include <zavik/moduleloader.h>

#include <host/printk.h>

using namespace zavik;

namespace {

constexpr u32 R_NONE = 0, R_32 = 2, R_26 = 4, R_HI16 = 5, R_LO16 = 6, R_PC16 = 10;

// A module with one text section, a symbol table and one REL section.
class ModuleReloc : public ::testing::Test {
 protected:
  enum { TEXT = 1, SYMTAB = 2, REL = 3, STRTAB = 4, SHSTRTAB = 5, NSECT = 6 };

  void SetUp() override {
    area = static_cast<u8 *>(mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                                  -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    text = reinterpret_cast<u32 *>(area);
    syms = reinterpret_cast<elf32_sym *>(area + 0x1000);
    rels = reinterpret_cast<elf32_rel *>(area + 0x2000);
    strtab = reinterpret_cast<char *>(area + 0x3000);
    shstrtab = reinterpret_cast<char *>(area + 0x3800);
    memset(&mod, 0, sizeof mod);
    strcpy(mod.name, "zmod");
    // Names: symbol names at strtab + 16 * index; section names.
    strcpy(shstrtab, "\0.text\0.symtab\0.rel.text\0.strtab\0.shstrtab");
    memset(sechdrs, 0, sizeof sechdrs);
    set_section(TEXT, 1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text, 0x800);
    set_section(REL, 15, SHT_REL, 0, rels, 0);
    sechdrs[REL].sh_info = TEXT;
    sechdrs[REL].sh_link = SYMTAB;
    host::reset_printk();
  }
  void TearDown() override {
    module_arch_freeing_init(&mod);  // a module that is not live frees its tables
    munmap(area, 1 << 16);
  }

  void set_section(unsigned i, u32 name, u32 type, u32 flags, const void *addr, u32 size) {
    sechdrs[i].sh_name = name;
    sechdrs[i].sh_type = type;
    sechdrs[i].sh_flags = flags;
    sechdrs[i].sh_addr = addr32(addr);
    sechdrs[i].sh_size = size;
  }
  static u32 addr32(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

  // Symbol i (from 1) named "s<i>" with value and binding.
  void symbol(unsigned i, u32 value, u16 shndx = SHN_ABS, u8 bind = STB_GLOBAL) {
    sprintf(strtab + 16 * i, "s%u", i);
    syms[i] = {16 * i, value, 0, static_cast<u8>(bind << 4), 0, shndx};
    nsyms = i + 1 > nsyms ? i + 1 : nsyms;
  }
  // Relocation of the word at text offset off.
  void reloc(u32 off, unsigned sym, u32 type) { rel_list.push_back({off, (sym << 8) | type}); }

  // The frob, relocation and finalize steps on what was set up.
  int relocate() {
    set_section(SYMTAB, 7, SHT_SYMTAB, 0, syms, nsyms * sizeof(elf32_sym));
    set_section(STRTAB, 25, SHT_STRTAB, 0, strtab, 0x800);
    set_section(SHSTRTAB, 33, SHT_STRTAB, 0, shstrtab, 0x100);
    memcpy(rels, rel_list.data(), rel_list.size() * sizeof(elf32_rel));
    sechdrs[REL].sh_size = static_cast<u32>(rel_list.size() * sizeof(elf32_rel));
    elf32_ehdr hdr = {};
    hdr.e_shnum = NSECT;
    hdr.e_shstrndx = SHSTRTAB;
    int err = module_frob_arch_sections(&hdr, sechdrs, shstrtab, &mod);
    if (err)
      return err;
    err = apply_relocate(sechdrs, strtab, SYMTAB, REL, &mod);
    if (!err)
      err = module_finalize(&hdr, sechdrs, &mod);
    return err;
  }
  bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

  u8 *area;
  u32 *text;
  elf32_sym *syms;
  elf32_rel *rels;
  char *strtab, *shstrtab;
  unsigned nsyms = 1;
  std::vector<elf32_rel> rel_list;
  elf32_shdr sechdrs[NSECT];
  module mod;
};

TEST_F(ModuleReloc, TwoHi16ForOneSymbolArePatchedByTheirLo16) {
  // lui a0, 0; lui a1, 0; addiu a0, a0, 0x10 against 0x80127ff0: the low
  // half 0x8000 is negative, so the high halves round up to 0x8013.
  text[0] = 0x3c040000;
  text[1] = 0x3c050000;
  text[2] = 0x24840010;
  symbol(1, 0x80127ff0);
  reloc(0, 1, R_HI16);
  reloc(4, 1, R_HI16);
  reloc(8, 1, R_LO16);
  ASSERT_EQ(relocate(), 0);
  EXPECT_EQ(text[0], 0x3c048013u);
  EXPECT_EQ(text[1], 0x3c058013u);
  EXPECT_EQ(text[2], 0x24848000u);
  EXPECT_EQ(mod.arch.r_mips_hi16_list, nullptr);
}

TEST_F(ModuleReloc, Hi16OfAnotherSymbolBeforeTheLo16IsRefused) {
  text[0] = 0x3c040000;
  text[1] = 0x3c050000;
  text[2] = 0x24840000;
  symbol(1, 0x80100000);
  symbol(2, 0x80200000);
  reloc(0, 1, R_HI16);
  reloc(4, 2, R_HI16);
  reloc(8, 2, R_LO16);
  EXPECT_EQ(relocate(), -ENOEXEC);
  EXPECT_TRUE(logged("module zmod: dangerous R_MIPS_LO16 relocation\n"));
  EXPECT_EQ(mod.arch.r_mips_hi16_list, nullptr);
}

TEST_F(ModuleReloc, Hi16WithoutLo16FailsTheSection) {
  text[0] = 0x3c040000;
  symbol(1, 0x80100000);
  reloc(0, 1, R_HI16);
  EXPECT_EQ(relocate(), -ENOEXEC);
  EXPECT_EQ(mod.arch.r_mips_hi16_list, nullptr);
}

TEST_F(ModuleReloc, UnknownTypesAreRefused) {
  for (u32 type : {7u, 61u + 1}) {
    rel_list.clear();
    host::reset_printk();
    symbol(1, 0x80100000);
    reloc(0, 1, type);
    EXPECT_EQ(relocate(), -EINVAL) << type;
    char line[64];
    snprintf(line, sizeof line, "zmod: Unknown relocation type %u\n", type);
    EXPECT_TRUE(logged(line)) << host::printk_messages.text;
  }
}

TEST_F(ModuleReloc, OutOfReachJumpGoesThroughAVirtualTrampolineKeepingItsAddend) {
  // jal with an in-place target field of 0x10 (an addend of 0x40) to a
  // kernel function: the module's text is far away in another 256 MiB region.
  text[0] = 0x0c000010;
  text[1] = 0x0c000000;
  symbol(1, 0x80123450, SHN_UNDEF);
  syms[1].st_value = 0x80123450;  // resolved by the loader
  reloc(0, 1, R_26);
  reloc(4, 1, R_26);
  ASSERT_EQ(relocate(), 0);
  ASSERT_NE(mod.arch.virt_plt_tbl, nullptr);
  EXPECT_EQ(mod.arch.phys_plt_tbl, nullptr);  // unused, freed by finalize
  EXPECT_EQ(mod.arch.virt_plt_offset, 32u);
  const u32 *tramp = reinterpret_cast<const u32 *>(static_cast<const u8 *>(mod.arch.virt_plt_tbl) + 16);
  const u32 first[] = {0x3c198012, 0x27393490, 0x03200008, 0x00000000};
  const u32 second[] = {0x3c198012, 0x27393450, 0x03200008, 0x00000000};
  EXPECT_EQ(0, memcmp(tramp, first, sizeof first));
  EXPECT_EQ(0, memcmp(tramp + 4, second, sizeof second));
  EXPECT_EQ(text[0], 0x0c000000u | ((addr32(tramp) >> 2) & 0x03ffffff));
  EXPECT_EQ(text[1], 0x0c000000u | ((addr32(tramp + 4) >> 2) & 0x03ffffff));
}

TEST_F(ModuleReloc, JumpWithinTheRegionIsPatchedInPlace) {
  text[0] = 0x0c000001;
  u32 target = (addr32(text) & 0xf0000000) | 0x100;
  symbol(1, target);
  reloc(0, 1, R_26);
  ASSERT_EQ(relocate(), 0);
  EXPECT_EQ(text[0], 0x0c000000u | (((target >> 2) + 1) & 0x03ffffff));
  EXPECT_EQ(mod.arch.virt_plt_tbl, nullptr);  // a defined symbol needs no slot
}

TEST_F(ModuleReloc, UnresolvedSymbolsFailUnlessWeak) {
  text[0] = 0x11111111;
  text[1] = 0x22222222;
  symbol(1, 0xfffffffe, SHN_UNDEF, STB_WEAK);
  reloc(0, 1, R_32);
  ASSERT_EQ(relocate(), 0);
  EXPECT_EQ(text[0], 0x11111111u);  // left alone

  rel_list.clear();
  symbol(2, 0xfffffffe, SHN_UNDEF);
  reloc(4, 2, R_32);
  EXPECT_EQ(relocate(), -ENOENT);
  EXPECT_TRUE(logged("zmod: Unknown symbol s2\n"));
  EXPECT_EQ(text[1], 0x22222222u);
}

TEST_F(ModuleReloc, WordsAndBranches) {
  struct {
    u32 type, insn, value_offset, want;
    int err;
  } cases[] = {
      {R_NONE, 0x12345678, 0, 0x12345678, 0},
      {R_32, 0x00000010, 0, 0, 0},                         // value + addend (filled below)
      {R_PC16, 0x10000000, 0x104, 0x10000041, 0},          // 0x41 words from the branch
      {R_PC16, 0x1000ffff, 0x4, 0x10000000, 0},            // addend -1 plus one word
      {R_PC16, 0x10000000, 0x20000, 0, -ENOEXEC},          // 0x8000 words: out of range
      {R_PC16, 0x10000000, 0x102, 0, -ENOEXEC},            // not word-aligned
  };
  for (auto &c : cases) {
    rel_list.clear();
    host::reset_printk();
    text[0] = c.insn;
    u32 value = addr32(text) + c.value_offset;
    symbol(1, value);
    reloc(0, 1, c.type);
    EXPECT_EQ(relocate(), c.err) << c.type << " " << c.value_offset;
    if (c.err)
      continue;
    u32 want = c.type == R_32 ? value + 0x10 : c.want;
    EXPECT_EQ(text[0], want) << c.type << " " << c.value_offset;
  }
  EXPECT_TRUE(logged("module zmod: dangerous R_MIPS_PC16 relocation\n"));
}

}  // namespace

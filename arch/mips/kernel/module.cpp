// Module support of the processor: the jump trampolines reserved for calls
// that a 26-bit jump cannot reach, the REL relocation handlers, and the
// modules' bus-error fix-up tables.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/extable.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/moduleloader.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

// A HI16 relocation waiting for its LO16.
struct mips_hi16 {
  // Nodes are pushed at the head of me->arch.r_mips_hi16_list, so the newest comes first. The list
  // owns them until a LO16 or an error path frees them.
  mips_hi16 *next;
  u32 *addr;
  // The symbol's value, kept so that the LO16 can prove it refers to the same symbol.
  u32 value;
};

namespace {

// Modules that have a "__dbe_table" section, linked through arch.dbe_list. Adding, removing and
// searching all happen under irq_save_guard, so a lookup from an interrupt cannot meet a
// half-changed list on this processor.
LIST_HEAD(dbe_list);

// Addresses are 32-bit on the processor; the host tests run the same code
// on truncated pointers.
u32 addr32(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
bool in_kseg0(u32 a) { return a >= 0x80000000u && a <= 0x9fffffffu; }

// A trampoline table starts with its capacity in bytes; the slots follow.
constexpr unsigned PLT_HEADER = 16;
// The four instructions add_trampoline writes. count_trampolines reserves this much per jump, so
// the two must change together.
constexpr unsigned PLT_ENTRY = 16;

// The physical table comes from the slab allocator, the virtual one from vmalloc.
void free_tables(module *mod) {
  // Either pointer may be null, which kfree and vfree accept; clearing both makes a second call
  // harmless.
  kfree(mod->arch.phys_plt_tbl);
  vfree(mod->arch.virt_plt_tbl);
  mod->arch.phys_plt_tbl = mod->arch.virt_plt_tbl = nullptr;
}

// A slot of tbl holding a jump to target, or 0 when the table is missing or full.
u32 add_trampoline(void *tbl, unsigned int *offset, u32 target) {
  if (!tbl)
    return 0;
  u32 *words = static_cast<u32 *>(tbl);
  // Both the offset and words[0] leave out the header: with a capacity of 32, offsets 0 and 16 are
  // granted and 32 is refused.
  if (*offset + PLT_ENTRY > words[0])
    return 0;
  u32 *slot = reinterpret_cast<u32 *>(static_cast<u8 *>(tbl) + PLT_HEADER + *offset);
  // addiu sign-extends its low half, so the upper half is raised by one when bit 15 is set. For
  // target 0x80128000, lui loads 0x80130000 and addiu adds -0x8000, which gives the target again.
  slot[0] = 0x3c190000u | (((target >> 16) + ((target >> 15) & 1)) & 0xffff);  // lui t9, %hi
  slot[1] = 0x27390000u | (target & 0xffff);                                  // addiu t9, t9, %lo
  slot[2] = 0x03200008u;                                                      // jr t9
  // Fills the delay slot of jr, which executes before the jump takes effect.
  slot[3] = 0x00000000u;                                                      // nop
  *offset += PLT_ENTRY;
  return addr32(slot);
}

int apply_r_mips_none(module *, u32 *, u32, u32, bool) { return 0; }

int apply_r_mips_32(module *, u32 *location, u32 base, u32 v, bool) {
  *location = base + v;
  return 0;
}

int apply_r_mips_26(module *me, u32 *location, u32 base, u32 v, bool) {
  if (v % 4) {
    pr_err("module %s: dangerous R_MIPS_26 relocation\n", me->name);
    return -ENOEXEC;
  }
  // The addend stored in the instruction counts words, hence the shift by 2 when it joins a byte
  // address.
  u32 inplace = base & 0x03ffffff;
  u32 loc = addr32(location);
  // A jump encodes 28 address bits and takes the top four from its delay slot, not from itself: a
  // jump at 0x8ffffffc can reach only the region starting at 0x90000000.
  if ((v & 0xf0000000) != ((loc + 4) & 0xf0000000)) {
    u32 target = v + (inplace << 2);
    u32 tramp = in_kseg0(loc) ? add_trampoline(me->arch.phys_plt_tbl, &me->arch.phys_plt_offset, target)
                              : add_trampoline(me->arch.virt_plt_tbl, &me->arch.virt_plt_offset, target);
    if (!tramp) {
      pr_err("module %s: relocation overflow\n", me->name);
      return -ENOEXEC;
    }
    // The trampoline's target already includes the addend, so it is cleared here; otherwise it
    // would be added a second time and miss the slot.
    v = tramp;
    inplace = 0;
  }
  *location = (*location & ~0x03ffffffu) | ((inplace + (v >> 2)) & 0x03ffffff);
  return 0;
}

// In a REL section the addend is split between the HI16 and LO16 instructions, and the carry out
// of the low half is unknown until the LO16 arrives. This only queues the location and leaves the
// instruction unchanged; with rela the full addend is given and the half is written at once.
int apply_r_mips_hi16(module *me, u32 *location, u32 base, u32 v, bool rela) {
  if (rela) {
    *location = (*location & 0xffff0000) | ((((v + base) + 0x8000) >> 16) & 0xffff);
    return 0;
  }
  auto *n = static_cast<mips_hi16 *>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
  if (!n)
    return -ENOMEM;
  n->addr = location;
  n->value = v;
  n->next = me->arch.r_mips_hi16_list;
  me->arch.r_mips_hi16_list = n;
  return 0;
}

// Frees the nodes but cannot clear the list head, so each caller resets r_mips_hi16_list itself.
void free_relocation_chain(mips_hi16 *l) {
  while (l) {
    mips_hi16 *next = l->next;
    kfree(l);
    l = next;
  }
}

// Completes the queued HI16 instructions, of which several may share one LO16, and then patches
// its own. With an empty queue only its own instruction changes.
int apply_r_mips_lo16(module *me, u32 *location, u32 base, u32 v, bool rela) {
  u32 vallo = static_cast<u32>(static_cast<s32>(static_cast<s16>(base & 0xffff)));
  if (!rela) {
    mips_hi16 *l = me->arch.r_mips_hi16_list;
    while (l) {
      // Nodes before l are already patched and freed, so the error path frees from l onwards.
      if (l->value != v) {
        free_relocation_chain(l);
        me->arch.r_mips_hi16_list = nullptr;
        pr_err("module %s: dangerous R_MIPS_LO16 relocation\n", me->name);
        return -ENOEXEC;
      }
      u32 insn = *l->addr;
      // With 0x0001 in the HI16, 0x9000 in the LO16 and v = 0x80100000, vallo is 0xffff9000 and
      // val is 0x80109000. Bit 15 is set, so the HI16 receives 0x8011, and the sign-extended
      // 0x9000 brings the sum back to 0x80109000.
      u32 val = ((insn & 0xffff) << 16) + vallo + v;
      *l->addr = (insn & 0xffff0000) | (((val >> 16) + ((val >> 15) & 1)) & 0xffff);
      mips_hi16 *next = l->next;
      kfree(l);
      l = next;
    }
    me->arch.r_mips_hi16_list = nullptr;
  }
  *location = (*location & 0xffff0000) | ((v + vallo) & 0xffff);
  return 0;
}

int apply_r_mips_pc(module *me, u32 *location, u32 base, u32 v, unsigned bits) {
  if (v % 4) {
    pr_err("module %s: dangerous R_MIPS_PC%u relocation\n", me->name, bits);
    return -ENOEXEC;
  }
  u32 mask = (1u << bits) - 1;
  // Moving the field to the top of the word and shifting back arithmetically sign-extends it: with
  // 16 bits, 0xffff becomes -1.
  s32 inplace = static_cast<s32>((base & mask) << (32 - bits)) >> (32 - bits);
  // Distances count instructions: a symbol 0x100 bytes ahead with an in-place addend of -1 gives
  // 0x40 - 1 = 0x3f.
  s32 offset = inplace + (static_cast<s32>(v - addr32(location)) >> 2);
  // For 16 bits the limit is 32768 instructions, or 128 KB either way, with the positive end
  // excluded.
  s32 limit = 1 << (bits - 1);
  if (offset < -limit || offset >= limit) {
    pr_err("module %s: relocation overflow\n", me->name);
    return -ENOEXEC;
  }
  *location = (*location & ~mask) | (static_cast<u32>(offset) & mask);
  return 0;
}

int apply_r_mips_pc16(module *me, u32 *l, u32 b, u32 v, bool) { return apply_r_mips_pc(me, l, b, v, 16); }
int apply_r_mips_pc21(module *me, u32 *l, u32 b, u32 v, bool) { return apply_r_mips_pc(me, l, b, v, 21); }
int apply_r_mips_pc26(module *me, u32 *l, u32 b, u32 v, bool) { return apply_r_mips_pc(me, l, b, v, 26); }

// 64-bit and upper-half relocations need an addend, which REL sections lack.
int apply_r_mips_64(module *, u32 *, u32, u32, bool rela) {
  if (WARN_ON_AT("arch/mips/kernel/module", __LINE__, !rela))
    return -EINVAL;
  return -EINVAL;
}
int apply_r_mips_higher(module *, u32 *, u32, u32, bool rela) {
  if (WARN_ON_AT("arch/mips/kernel/module", __LINE__, !rela))
    return -EINVAL;
  return -EINVAL;
}
int apply_r_mips_highest(module *, u32 *, u32, u32, bool rela) {
  if (WARN_ON_AT("arch/mips/kernel/module", __LINE__, !rela))
    return -EINVAL;
  return -EINVAL;
}

using reloc_handler = int (*)(module *me, u32 *location, u32 base, u32 v, bool rela);

constexpr unsigned R_MIPS_26 = 4;
// One more than the highest type handled, 61; apply_relocate checks against it before indexing.
constexpr unsigned RELOC_SLOTS = 62;

// Evaluated at compile time and indexed by relocation type. Slots not set here stay null, which
// apply_relocate reports as an unknown type.
constexpr auto make_handlers() {
  struct table {
    reloc_handler h[RELOC_SLOTS] = {};
  } t;
  t.h[0] = apply_r_mips_none;
  t.h[2] = apply_r_mips_32;
  t.h[4] = apply_r_mips_26;
  t.h[5] = apply_r_mips_hi16;
  t.h[6] = apply_r_mips_lo16;
  t.h[10] = apply_r_mips_pc16;
  t.h[18] = apply_r_mips_64;
  t.h[28] = apply_r_mips_higher;
  t.h[29] = apply_r_mips_highest;
  t.h[60] = apply_r_mips_pc21;
  t.h[61] = apply_r_mips_pc26;
  return t;
}
constexpr auto reloc_handlers_rel = make_handlers();

// Trampoline bytes for the relocation sections of init or non-init sections.
unsigned int count_trampolines(const elf32_ehdr *hdr, const elf32_shdr *sechdrs, const char *secstrings,
                               unsigned int symindex, bool is_init) {
  unsigned int total = 0;
  const auto *syms = reinterpret_cast<const elf32_sym *>(sechdrs[symindex].sh_addr);
  unsigned int nsyms = sechdrs[symindex].sh_size / sizeof(elf32_sym);
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    const elf32_shdr *s = &sechdrs[i];
    if (s->sh_type != SHT_REL && s->sh_type != SHT_RELA)
      continue;
    // sh_info is the section being patched; one that is not loaded, such as debug data, needs no
    // trampolines.
    if (s->sh_info >= hdr->e_shnum || !(sechdrs[s->sh_info].sh_flags & SHF_ALLOC))
      continue;
    if ((strstr(secstrings + s->sh_name, ".init") != nullptr) != is_init)
      continue;
    // Both entry kinds begin with the offset and the info word, so reading either as elf32_rel is
    // valid; only the stride differs.
    unsigned int entsize = s->sh_type == SHT_REL ? 8 : 12;
    const u8 *rel = reinterpret_cast<const u8 *>(s->sh_addr);
    for (unsigned int off = 0; off + entsize <= s->sh_size; off += entsize) {
      u32 info = reinterpret_cast<const elf32_rel *>(rel + off)->r_info;
      if (elf32_r_type(info) != R_MIPS_26)
        continue;
      u32 sym = elf32_r_sym(info);
      // An upper bound: each jump gets its own slot even if it shares a target, and whether it
      // needs one is decided only in apply_r_mips_26. Outside init sections, jumps to symbols the
      // module defines are not counted.
      if (is_init || (sym < nsyms && syms[sym].st_shndx == SHN_UNDEF))
        total += PLT_ENTRY;
    }
  }
  return total;
}

// Passes a failed allocation through as null, so the caller can test both tables in one place.
void *alloc_table(void *mem, unsigned int size) {
  if (mem)
    static_cast<u32 *>(mem)[0] = size;
  return mem;
}

}  // namespace

int module_frob_arch_sections(elf32_ehdr *hdr, elf32_shdr *sechdrs, char *secstrings, module *mod) {
  mod->arch.phys_plt_tbl = mod->arch.virt_plt_tbl = nullptr;
  mod->arch.phys_plt_offset = mod->arch.virt_plt_offset = 0;
  unsigned int symindex = 0;
  for (unsigned int i = 1; i < hdr->e_shnum; i++)
    if (sechdrs[i].sh_type == SHT_SYMTAB)
      symindex = i;
  // Section 0 is reserved in ELF, so 0 can stand for no symbol table.
  if (!symindex)
    return 0;
  unsigned int size = count_trampolines(hdr, sechdrs, secstrings, symindex, false) +
                      count_trampolines(hdr, sechdrs, secstrings, symindex, true);
  if (!size)
    return 0;
  // Both tables have room for every counted jump, whichever one the code turns out to use: three
  // jumps take 48 bytes of slots plus the header in each.
  mod->arch.phys_plt_tbl = alloc_table(kmalloc(size + PLT_HEADER, GFP_KERNEL), size);
  mod->arch.virt_plt_tbl = alloc_table(vmalloc(size + PLT_HEADER), size);
  if (!mod->arch.phys_plt_tbl || !mod->arch.virt_plt_tbl) {
    free_tables(mod);
    return -ENOMEM;
  }
  return 0;
}

int apply_relocate(elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   module *me) {
  const elf32_shdr *rs = &sechdrs[relsec];
  const auto *rel = reinterpret_cast<const elf32_rel *>(rs->sh_addr);
  const auto *symtab = reinterpret_cast<const elf32_sym *>(sechdrs[symindex].sh_addr);
  u32 target = sechdrs[rs->sh_info].sh_addr;
  int err = 0;
  // Pairs are matched within one relocation section, so each starts with an empty queue.
  me->arch.r_mips_hi16_list = nullptr;
  for (unsigned int i = 0; i < rs->sh_size / sizeof(elf32_rel); i++) {
    u32 *location = reinterpret_cast<u32 *>(static_cast<uintptr_t>(target) + rel[i].r_offset);
    const elf32_sym *sym = symtab + elf32_r_sym(rel[i].r_info);
    // The top 4095 values are the range of negative error codes, -4095 to -1, and are not taken as
    // addresses.
    if (sym->st_value >= 0xfffff001u) {
      // Unresolved: a weak reference stays as it is.
      if (elf_st_bind(sym->st_info) == STB_WEAK)
        continue;
      pr_warn("%s: Unknown symbol %s\n", me->name, strtab + sym->st_name);
      err = -ENOENT;
      break;
    }
    u32 type = elf32_r_type(rel[i].r_info);
    reloc_handler handler = type < RELOC_SLOTS ? reloc_handlers_rel.h[type] : nullptr;
    if (!handler) {
      pr_err("%s: Unknown relocation type %u\n", me->name, type);
      err = -EINVAL;
      break;
    }
    // The current instruction word is passed as base because REL keeps the addend there; applying
    // a section twice would therefore add the symbol twice.
    err = handler(me, location, *location, sym->st_value, false);
    if (err)
      break;
  }
  // A HI16 never followed by its LO16.
  if (me->arch.r_mips_hi16_list) {
    free_relocation_chain(me->arch.r_mips_hi16_list);
    me->arch.r_mips_hi16_list = nullptr;
    // An earlier error is kept; a leftover HI16 alone turns success into -ENOEXEC.
    if (!err)
      err = -ENOEXEC;
  }
  return err;
}

// Has to run after the relocations, because an offset still at 0 is taken to mean that no slot was
// handed out and the table can go.
int module_finalize(const elf32_ehdr *hdr, const elf32_shdr *sechdrs, module *me) {
  // Linking the node to itself lets module_arch_cleanup call list_del even when the module has no
  // "__dbe_table".
  INIT_LIST_HEAD(&me->arch.dbe_list);
  const char *secstrings = reinterpret_cast<const char *>(sechdrs[hdr->e_shstrndx].sh_addr);
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    if (strcmp(secstrings + sechdrs[i].sh_name, "__dbe_table") != 0)
      continue;
    me->arch.dbe_start = reinterpret_cast<const exception_table_entry *>(sechdrs[i].sh_addr);
    me->arch.dbe_end = reinterpret_cast<const exception_table_entry *>(sechdrs[i].sh_addr + sechdrs[i].sh_size);
    irq_save_guard guard;
    list_add(&me->arch.dbe_list, &dbe_list);
  }
  // Tables no jump needed are not kept.
  if (!me->arch.phys_plt_offset) {
    kfree(me->arch.phys_plt_tbl);
    me->arch.phys_plt_tbl = nullptr;
  }
  if (!me->arch.virt_plt_offset) {
    vfree(me->arch.virt_plt_tbl);
    me->arch.virt_plt_tbl = nullptr;
  }
  return 0;
}

void module_arch_freeing_init(module *mod) {
  // A live module may still jump through its trampolines, so the tables are freed only in other
  // states.
  if (mod->state == MODULE_STATE_LIVE)
    return;
  free_tables(mod);
}

void module_arch_cleanup(module *mod) {
  irq_save_guard guard;
  // A null next means the node was never initialised by module_finalize, and list_del would follow
  // null pointers.
  if (mod->arch.dbe_list.next)
    list_del(&mod->arch.dbe_list);
}

// The entry returned lies in the module's own section, so it is usable only while that module
// stays loaded.
const exception_table_entry *search_module_dbetables(unsigned long addr) {
  irq_save_guard guard;
  module *m;
  list_for_each_entry(m, &dbe_list, arch.dbe_list) {
    const exception_table_entry *e =
        search_extable(m->arch.dbe_start, static_cast<size_t>(m->arch.dbe_end - m->arch.dbe_start), addr);
    if (e)
      return e;
  }
  return nullptr;
}

}  // namespace zavik

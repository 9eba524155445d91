// The TLB exception handlers, generated at boot with the micro-assembler so
// they fit the processor found: the refill handler copied to the exception
// base, the load/store/modify fast paths written into their reserved text
// areas, and tlbmiss_handler_setup_pgd. Anything the fast paths cannot
// handle goes to tlb_do_page_fault_0/1 and on to do_page_fault.
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

// Emits MIPS instruction words into memory: entry code looks up the directory entry of the
// faulting address, follows it to the page table, moves a pair of PTEs into EntryLo0/1 and writes
// the TLB. build_tlb_refill_handler drives the order: scratch registers are claimed first, because
// the code emitted afterwards depends on which ones were obtained. The load, store and modify
// paths share one head and one tail and differ in the PTE test and the bits they set. All builders
// use the same label and relocation lists, so one handler must be resolved before reset_build
// starts the next.
unsigned long current_page_dir;
// Save area for AT (word 0) and V0 (word 1) when no scratch register could be had for the fast
// paths.
u32 tlb_handler_save[2];
// Scratch register that holds the current directory, or -1 when the handlers must load it from
// current_page_dir. build_setup_pgd settles it before any code that calls build_get_pgde32 is
// emitted.
int pgd_reg = -1;
int kscratch_work_reg = -1;
// Nonzero once the fast paths exist; later calls of build_tlb_refill_handler then regenerate the
// refill handler without claiming scratch registers again.
int tlb_handlers_built;

namespace {

// General registers.
constexpr unsigned AT = 1, V0 = 2, A0 = 4, A2 = 6, K0 = 26, K1 = 27, RA = 31;
// Coprocessor-0 registers.
constexpr unsigned C0_INDEX = 0, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_PAGEMASK = 5,
                   C0_BADVADDR = 8, C0_REG9 = 9, C0_KSCRATCH = 31;
// Labels.
constexpr int label_leave = 2, label_tlbl_slow = 16, label_tlbs_slow = 17, label_tlbm_slow = 18;

// Bit n set means scratch register n is taken. Nothing here gives one back.
unsigned int kscratch_used;

// Twice the 64 words a refill handler may occupy, so one that is somewhat too long still lies
// inside the buffer when its length is checked.
u32 tlb_handler_buf[128];
u32 tlb_final_handler[64];
// A zero label id ends this list and the next, so real ids must be nonzero and the slot after the
// last entry must stay zero.
uasm_label_entry tlb_labels[128];
uasm_reloc_entry tlb_relocs[128];

struct work_registers {
  unsigned r1, r2, r3;  // tmp, ptr, third
};

long addr_of(const volatile void *p) { return static_cast<long>(reinterpret_cast<unsigned long>(p)); }

// Takes the lowest free register: mask 0xfc with register 7 already used leaves 0x7c, so 2 is
// returned. An empty mask has to leave early, as __builtin_ctz is undefined for 0.
int allocate_kscratch() {
  unsigned avail = current_cpu_data.kscratch_mask & ~kscratch_used;
  if (!avail)
    return -1;
  int r = __builtin_ctz(avail);
  kscratch_used |= 1u << r;
  return r;
}

// A handler built from a truncated operand would run wrong code: stop instead.
void check_fields(const char *what) {
  if (uasm_failures())
    panic("%s: micro-assembler field overflow", what);
}

// Must run before the first instruction is emitted. Clearing the lists supplies their end markers,
// and the zero words left behind a short handler decode as nops.
void reset_build(u32 *area, size_t bytes) {
  memset(area, 0, bytes);
  memset(tlb_labels, 0, sizeof(tlb_labels));
  memset(tlb_relocs, 0, sizeof(tlb_relocs));
  uasm_clear_failures();
}

// Undoes build_get_work_registers. In the memory case K0 must still hold the address of
// tlb_handler_save, which is why it is not among the work registers handed out there.
void build_restore_work_registers(u32 **p) {
  if (kscratch_work_reg >= 0) {
    uasm_i_ehb(p);
    uasm_i_mfc0(p, AT, C0_KSCRATCH, kscratch_work_reg);
    return;
  }
  uasm_i_lw(p, AT, 0, K0);
  uasm_i_lw(p, V0, 4, K0);
}

// K0 and K1 are reserved for the kernel and need no saving. With a scratch register one more save,
// AT, gives three work registers; without one K0 is spent on the save area's address, so both AT
// and V0 must be saved.
work_registers build_get_work_registers(u32 **p) {
  if (kscratch_work_reg >= 0) {
    uasm_i_mtc0(p, AT, C0_KSCRATCH, kscratch_work_reg);
    return {K0, K1, AT};
  }
  UASM_i_LA(p, K0, addr_of(tlb_handler_save));
  uasm_i_sw(p, AT, 0, K0);
  uasm_i_sw(p, V0, 4, K0);
  return {K1, AT, V0};
}

// Leaves tmp = the faulting PTE, ptr = its address, and the faulting entry's
// index in Index.
work_registers build_r4000_tlbchange_handler_head(u32 **p, uasm_reloc_entry **r) {
  work_registers wr = build_get_work_registers(p);
  build_get_pgde32(p, wr.r1, wr.r2);
  uasm_i_mfc0(p, wr.r1, C0_BADVADDR, 0);
  // The directory entry is itself the page table's address. An empty user entry points at
  // invalid_pte_table, so the load below needs no null test and the PTE checks send such a fault
  // to the slow path.
  uasm_i_lw(p, wr.r2, 0, wr.r2);
  // Turns the address into a byte offset in the page table: 0x00403004 shifted right by 10 is
  // 0x100c, and the mask 0xffc leaves 0xc, the fourth PTE.
  uasm_i_srl(p, wr.r1, wr.r1, PAGE_SHIFT - 2);
  uasm_i_andi(p, wr.r1, wr.r1, (PTRS_PER_PTE - 1) << 2);
  uasm_i_addu(p, wr.r2, wr.r2, wr.r1);
  uasm_i_lw(p, wr.r1, 0, wr.r2);
  uasm_i_tlbp(p);
  if (cpu_has_htw()) {
    // The walker may have replaced the entry meanwhile: then just return.
    uasm_i_ehb(p);
    // A failed probe sets bit 31 of Index, which makes the value negative for the bltz.
    uasm_i_mfc0(p, wr.r3, C0_INDEX, 0);
    uasm_il_bltz(p, r, wr.r3, label_leave);
    uasm_i_nop(p);
  }
  return wr;
}

void build_r4000_tlbchange_handler_tail(u32 **p, uasm_label_entry **l, uasm_reloc_entry **r, unsigned tmp,
                                        unsigned ptr) {
  // Setting and then clearing bit 2 rounds the pointer down to the even PTE of its pair: offset
  // 0xc becomes 8, and 8 stays 8.
  uasm_i_ori(p, ptr, ptr, sizeof(pte_t));
  uasm_i_xori(p, ptr, ptr, sizeof(pte_t));
  // Both PTEs are read again from memory, so the updated PTE must have been stored by now.
  build_update_entries(p, tmp, ptr);
  build_tlb_write_entry(p, l, r, tlb_indexed);
  // The head's early exit lands here, past the TLB write but before the registers are restored.
  uasm_build_label(l, *p, label_leave);
  build_restore_work_registers(p);
  // Without a scratch register k0 points at the kernel's save area: a user
  // program gets it back zero (k1 holds an EntryLo of its own page table).
  if (kscratch_work_reg < 0)
    uasm_i_addu(p, K0, 0, 0);
  uasm_i_eret(p);
}

// The PTE checks branch to the slow path; where the PTE register itself were
// the scratch, it would be reloaded after the branch (never with these
// work registers).
void build_pte_present(u32 **p, uasm_reloc_entry **r, unsigned t, unsigned pte, unsigned ptr, int lid) {
  // The result is zero just when the present bit is set and the no-read bit is clear; any other
  // combination goes to the slow path.
  uasm_i_andi(p, t, pte, PTE_PRESENT | PTE_NO_READ);
  uasm_i_xori(p, t, t, PTE_PRESENT);
  // No nop follows, so the first instruction of iPTE_SW fills the delay slot and runs even when
  // the branch is taken. That is harmless: it changes the PTE register, not memory, and the slow
  // path discards that register.
  uasm_il_bnez(p, r, t, lid);
  if (t == pte)
    uasm_i_lw(p, pte, 0, ptr);
}

// Both bits must be set for the xori to give zero, so a PTE that is present but read-only takes
// the slow path.
void build_pte_writable(u32 **p, uasm_reloc_entry **r, unsigned t, unsigned pte, unsigned ptr, int lid) {
  uasm_i_andi(p, t, pte, PTE_PRESENT | PTE_WRITE);
  uasm_i_xori(p, t, t, PTE_PRESENT | PTE_WRITE);
  uasm_il_bnez(p, r, t, lid);
  if (t == pte)
    uasm_i_lw(p, pte, 0, ptr);
  else
    uasm_i_nop(p);
}

// Tests the write bit alone. As in build_pte_present, the delay slot is left to the ori of
// iPTE_SW.
void build_pte_modifiable(u32 **p, uasm_reloc_entry **r, unsigned t, unsigned pte, unsigned ptr, int lid) {
  uasm_i_srl(p, t, pte, 1);  // PTE_WRITE is bit 1
  uasm_i_andi(p, t, t, 1);
  uasm_il_beqz(p, r, t, lid);
  if (t == pte)
    uasm_i_lw(p, pte, 0, ptr);
}

void iPTE_SW(u32 **p, unsigned pte, unsigned ptr, unsigned bits) {
  uasm_i_ori(p, pte, pte, bits);
  uasm_i_sw(p, pte, 0, ptr);
}

// The generated routine takes the new directory in A0 and overwrites A2. It stores the directory
// in memory whether or not a scratch register holds it as well.
void build_setup_pgd() {
  u32 *p = tlbmiss_handler_setup_pgd_start;
  reset_build(p, (tlbmiss_handler_setup_pgd_end - p) * sizeof(u32));
  pgd_reg = allocate_kscratch();
  UASM_i_LA_mostly(&p, A2, addr_of(&current_page_dir));
  uasm_i_sw(&p, A0, uasm_rel_lo(addr_of(&current_page_dir)), A2);
  if (pgd_reg >= 0) {
    uasm_i_mtc0(&p, A0, C0_KSCRATCH, pgd_reg);
    uasm_i_jr(&p, RA);
    // Sits in the delay slot of the jr, so the scratch register write has taken effect before the
    // caller's next instruction.
    uasm_i_ehb(&p);
  } else {
    uasm_i_jr(&p, RA);
    uasm_i_nop(&p);
  }
  if (p >= tlbmiss_handler_setup_pgd_end)
    panic("tlbmiss_handler_setup_pgd space exceeded");
  check_fields("tlbmiss_handler_setup_pgd");
  uasm_resolve_relocs(tlb_relocs, tlb_labels);
}

enum class pte_check { present, writable, modifiable };

// One of the load, store and modify fast paths, written in place.
void build_tlbchange_handler(u32 *area, u32 *end, pte_check check, unsigned bits, int slow, u32 *slow_entry,
                             const char *name, const char *overflow) {
  u32 *p = area;
  reset_build(area, (end - area) * sizeof(u32));
  uasm_label_entry *l = tlb_labels;
  uasm_reloc_entry *r = tlb_relocs;

  work_registers wr = build_r4000_tlbchange_handler_head(&p, &r);
  switch (check) {
    case pte_check::present: build_pte_present(&p, &r, wr.r3, wr.r1, wr.r2, slow); break;
    case pte_check::writable: build_pte_writable(&p, &r, wr.r3, wr.r1, wr.r2, slow); break;
    case pte_check::modifiable: build_pte_modifiable(&p, &r, wr.r3, wr.r1, wr.r2, slow); break;
  }
  iPTE_SW(&p, wr.r1, wr.r2, bits);
  build_r4000_tlbchange_handler_tail(&p, &l, &r, wr.r1, wr.r2);

  uasm_build_label(&l, p, slow);
  build_restore_work_registers(&p);
  // A j instruction carries 28 address bits and takes the top four from its own location:
  // 0x80123450 is passed as 0x00123450. Handler and target must therefore share a 256 MiB region.
  uasm_i_j(&p, reinterpret_cast<unsigned long>(slow_entry) & 0x0fffffff);
  uasm_i_nop(&p);
  if (p >= end)
    panic("%s", overflow);
  check_fields(name);
  uasm_resolve_relocs(tlb_relocs, tlb_labels);
}

// The refill handler through the directory-load instructions, at ebase + 0x80.
void build_loongson3_tlb_refill_handler() {
  u32 *p = tlb_handler_buf;
  reset_build(tlb_handler_buf, sizeof(tlb_handler_buf));
  uasm_i_dmfc0(&p, K1, C0_REG9, 7);
  uasm_i_lddir(&p, K0, K1, 3);
  uasm_i_ldpte(&p, K1, 0);
  uasm_i_ldpte(&p, K1, 1);
  uasm_i_tlbwr(&p);
  uasm_i_mtc0(&p, 0, C0_PAGEMASK, 0);
  uasm_i_eret(&p);
  check_fields("TLB refill handler");
  // The copy is longer than the seven instructions above; the remainder is the zeroed part of the
  // buffer.
  memcpy(reinterpret_cast<void *>(ebase + 0x80), tlb_handler_buf, 0x80);
  local_flush_icache_range(ebase + 0x80, ebase + 0x100);
}

void config_htw() {
  write_c0_pwfield((read_c0_pwfield() & 0xc0fff03fu) | 0x16000306u);
  back_to_back_c0_hazard();
  // Reading the field back shows whether the processor accepted the page-table-entry shift of 6;
  // if not, the option is withdrawn and the walker is never enabled here.
  if ((read_c0_pwfield() & 0x3f) != 6) {
    printk(KERN_WARNING "Unsupported PTEI field value: 0x%lx. HTW will not be enabled", 6ul);
    current_cpu_data.options &= ~MIPS_CPU_HTW;
    return;
  }
  write_c0_pwsize(0x0a000280u);
  back_to_back_c0_hazard();
  // Bit 31 switches the walker on, so it is written after the field and size registers have
  // settled.
  write_c0_pwctl(0x80000000u);
  back_to_back_c0_hazard();
  printk(KERN_INFO "Hardware Page Table Walker enabled\n");
}

// The handlers were written as data, so the instruction cache must be brought up to date before
// they run. The refill builders flush their own copies.
void flush_tlb_handlers() {
  auto flush = [](const u32 *start, const u32 *end) {
    local_flush_icache_range(reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end));
  };
  flush(handle_tlbl, handle_tlbl_end);
  flush(handle_tlbs, handle_tlbs_end);
  flush(handle_tlbm, handle_tlbm_end);
  flush(tlbmiss_handler_setup_pgd_start, tlbmiss_handler_setup_pgd_end);
}

void build_r4000_tlb_refill_handler() {
  u32 *p = tlb_handler_buf;
  reset_build(tlb_handler_buf, sizeof(tlb_handler_buf));
  memset(tlb_final_handler, 0, sizeof(tlb_final_handler));
  uasm_label_entry *l = tlb_labels;
  uasm_reloc_entry *r = tlb_relocs;

  build_get_pgde32(&p, K0, K1);
  build_get_ptep(&p, K0, K1);
  build_update_entries(&p, K0, K1);
  build_tlb_write_entry(&p, &l, &r, tlb_random);
  uasm_build_label(&l, p, label_leave);
  uasm_i_eret(&p);

  // 64 words are the 0x100 bytes copied to ebase below.
  if (p - tlb_handler_buf > 64)
    panic("TLB refill handler space exceeded");
  check_fields("TLB refill handler");
  // Copying first moves the relocation and label addresses to the final area, so the resolve step
  // patches the copy that is installed, not the work buffer.
  uasm_copy_handler(tlb_relocs, tlb_labels, tlb_handler_buf, p, tlb_final_handler);
  uasm_resolve_relocs(tlb_relocs, tlb_labels);
  memcpy(reinterpret_cast<void *>(ebase), tlb_final_handler, 0x100);
  local_flush_icache_range(ebase, ebase + 0x100);
}

}  // namespace

// ---------------------------------------------------------------- building blocks

void build_get_pgde32(u32 **p, unsigned tmp, unsigned ptr) {
  // Leaves ptr at the directory entry of the faulting address and destroys tmp. For 0x00403004 the
  // shift by 22 gives index 1, hence byte offset 4.
  if (pgd_reg >= 0) {
    uasm_i_mfc0(p, ptr, C0_KSCRATCH, pgd_reg);
    uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
  } else {
    long pgdc = addr_of(&current_page_dir);
    UASM_i_LA_mostly(p, ptr, pgdc);
    uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
    uasm_i_lw(p, ptr, uasm_rel_lo(pgdc), ptr);
  }
  uasm_i_srl(p, tmp, tmp, PGDIR_SHIFT);
  uasm_i_sll(p, tmp, tmp, 2);  // entries are words
  uasm_i_addu(p, ptr, ptr, tmp);
}

// Context holds only the faulting page-pair number (bits 22..4): its
// page-table base field is kept 0.
void build_get_ptep(u32 **p, unsigned tmp, unsigned ptr) {
  // Shifting right by 1 turns the pair number into pair number times 8, the size of two PTEs. For
  // 0x00403004 the pair number is 0x201, Context 0x2010, the shifted value 0x1008 and the masked
  // offset 8: the even PTE of the pair.
  uasm_i_mfc0(p, tmp, C0_CONTEXT, 0);
  uasm_i_lw(p, ptr, 0, ptr);
  uasm_i_srl(p, tmp, tmp, 1);
  uasm_i_andi(p, tmp, tmp, (PTRS_PER_PTE / 2 - 1) << 3);
  uasm_i_addu(p, ptr, ptr, tmp);
}

void build_update_entries(u32 **p, unsigned tmp, unsigned ptr) {
  // Expects ptr at the even PTE. The odd PTE is loaded over ptr, so it has to be read second. The
  // shifts drop the low software bits that EntryLo has no place for.
  uasm_i_lw(p, tmp, 0, ptr);
  uasm_i_lw(p, ptr, sizeof(pte_t), ptr);
  uasm_i_srl(p, tmp, tmp, PTE_ENTRYLO_SHIFT);
  uasm_i_mtc0(p, tmp, C0_ENTRYLO0, 0);
  uasm_i_srl(p, ptr, ptr, PTE_ENTRYLO_SHIFT);
  uasm_i_mtc0(p, ptr, C0_ENTRYLO1, 0);
}

void build_tlb_write_entry(u32 **p, uasm_label_entry **, uasm_reloc_entry **, tlb_write_entry wmode) {
  switch (current_cpu_data.cputype) {
    // These processors clear the hazard themselves.
    case CPU_74K: case CPU_1074K: case CPU_M14KC: case CPU_PROAPTIV: case CPU_P5600: case CPU_M5150:
    case CPU_QEMU_GENERIC: case CPU_CAVIUM_OCTEON: case CPU_CAVIUM_OCTEON_PLUS: case CPU_CAVIUM_OCTEON2:
    case CPU_CAVIUM_OCTEON3:
      break;
    default:
      // Makes the EntryLo writes visible to the TLB write that follows.
      uasm_i_ehb(p);
      break;
  }
  if (wmode == tlb_random)
    uasm_i_tlbwr(p);
  else
    uasm_i_tlbwi(p);
}

// ---------------------------------------------------------------- the generator

void build_tlb_refill_handler() {
  bool ldpte = current_cpu_data.options & MIPS_CPU_LDPTE;
  if (ldpte) {
    // Walker fields: directory index 22, page-table index 12, PTE shift 6.
    write_c0_pwfield(0x16000306u);
    write_c0_pwsize(0x4a000240u);
    write_c0_kscratch7(static_cast<u32>(reinterpret_cast<unsigned long>(kernel_page_dir)));
    // Reserved before allocate_kscratch runs, or register 7 could be handed out and its directory
    // address overwritten.
    kscratch_used |= 1u << 7;
  }

  if (!tlb_handlers_built) {
    // The work register has first claim. If just one scratch register is free, the fast paths get
    // it and the directory is read from memory.
    kscratch_work_reg = allocate_kscratch();
    build_setup_pgd();
    build_tlbchange_handler(handle_tlbl, handle_tlbl_end, pte_check::present, PTE_ACCESSED | PTE_VALID,
                            label_tlbl_slow, tlb_do_page_fault_0, "TLB load handler",
                            "TLB load handler fastpath space exceeded");
    build_tlbchange_handler(handle_tlbs, handle_tlbs_end, pte_check::writable,
                            PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY, label_tlbs_slow,
                            tlb_do_page_fault_1, "TLB store handler", "TLB store handler fastpath space exceeded");
    build_tlbchange_handler(handle_tlbm, handle_tlbm_end, pte_check::modifiable,
                            PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY, label_tlbm_slow,
                            tlb_do_page_fault_1, "TLB modify handler", "TLB modify handler fastpath space exceeded");
    if (ldpte)
      build_loongson3_tlb_refill_handler();
    flush_tlb_handlers();
    tlb_handlers_built++;
  }

  // Comes after the block above because the refill code uses the pgd_reg chosen there.
  build_r4000_tlb_refill_handler();
  if (cpu_has_htw())
    config_htw();
}

}  // namespace zavik

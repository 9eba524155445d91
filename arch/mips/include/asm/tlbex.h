// The TLB exception handlers generated at boot: the refill handler at the
// exception base, the load, store and modify fast paths in reserved text
// areas, and the routine that tells them which page directory to walk.
#pragma once

#include <asm/uasm.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// Reserved areas in the kernel text (tlbex-fault.S), each a jump to itself
// until the generator writes it.
ZAVIK_ASM_DATA u32 handle_tlbl[], handle_tlbl_end[];
ZAVIK_ASM_DATA u32 handle_tlbs[], handle_tlbs_end[];
ZAVIK_ASM_DATA u32 handle_tlbm[], handle_tlbm_end[];
ZAVIK_ASM_DATA u32 tlbmiss_handler_setup_pgd_start[], tlbmiss_handler_setup_pgd_end[];
// The slow paths: save a full frame and call do_page_fault (write 0 or 1).
ZAVIK_ASM_DATA u32 tlb_do_page_fault_0[], tlb_do_page_fault_1[];

// Generated: stores pgd (a kernel-segment address) as the directory the
// handlers walk. Callable only after build_tlb_refill_handler.
using tlbmiss_handler_setup_pgd_fn = void (*)(unsigned long pgd);
inline void tlbmiss_handler_setup_pgd(unsigned long pgd) {
  reinterpret_cast<tlbmiss_handler_setup_pgd_fn>(tlbmiss_handler_setup_pgd_start)(pgd);
}

// The directory the handlers walk; written only by the generated routine.
extern unsigned long current_page_dir;
// Where the load, store and modify handlers keep $1 and $2.
extern u32 tlb_handler_save[2];
extern int pgd_reg;
extern int kscratch_work_reg;
extern int tlb_handlers_built;

// Generates every handler (the refill handler again on each call). Called
// by tlb_init; panics when a handler outgrows its area or an operand did not
// fit its field.
void build_tlb_refill_handler();

// Building blocks, each appending at the code cursor.
void build_get_pgde32(u32 **p, unsigned int tmp, unsigned int ptr);
void build_get_ptep(u32 **p, unsigned int tmp, unsigned int ptr);
void build_update_entries(u32 **p, unsigned int tmp, unsigned int ptr);
enum tlb_write_entry { tlb_random = 0, tlb_indexed = 1 };
void build_tlb_write_entry(u32 **p, uasm_label_entry **l, uasm_reloc_entry **r, tlb_write_entry wmode);

}  // namespace zavik

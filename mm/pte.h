// Page-table entry transformations and stores shared by the fault, page
// table and walker code: young/old, dirty/clean, writable/write-protected,
// and stores that keep the even/odd pair's global bit in step.
#pragma once

#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>

namespace zavik {

inline constexpr pte_t _PAGE_NO_EXEC = 0x010;

inline bool pte_write(pte_t p) { return p & _PAGE_WRITE; }
inline bool pte_dirty(pte_t p) { return p & _PAGE_MODIFIED; }
inline bool pte_young(pte_t p) { return p & _PAGE_ACCESSED; }

inline pte_t pte_mkyoung(pte_t p) {
  p |= _PAGE_ACCESSED;
  if (!(p & _PAGE_NO_READ))
    p |= _PAGE_VALID;
  return p;
}
inline pte_t pte_mkold(pte_t p) { return p & ~(_PAGE_ACCESSED | _PAGE_VALID); }
inline pte_t pte_mkdirty(pte_t p) {
  p |= _PAGE_MODIFIED;
  if (p & _PAGE_WRITE)
    p |= _PAGE_DIRTY;
  return p;
}
inline pte_t pte_mkclean(pte_t p) { return p & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
inline pte_t pte_mkwrite(pte_t p) {
  p |= _PAGE_WRITE;
  if (p & _PAGE_MODIFIED)
    p |= _PAGE_DIRTY;
  return p;
}
inline pte_t pte_wrprotect(pte_t p) { return p & ~(_PAGE_WRITE | _PAGE_DIRTY); }
// Writable only where the area allows writes.
inline pte_t maybe_mkwrite(pte_t p, const vm_area_struct *vma) {
  return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(p) : p;
}
inline pte_t mk_pte(page *p, pgprot_t prot) { return pfn_pte(page_to_pfn(p), prot); }

// The other half of the entry's even/odd TLB pair.
inline pte_t *ptep_buddy(pte_t *ptep) {
  return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(ptep) ^ sizeof(pte_t));
}

// A global entry makes an empty partner global too: the TLB loads both.
inline void set_pte(pte_t *ptep, pte_t pteval) {
  *ptep = pteval;
  if (pteval & _PAGE_GLOBAL) {
    pte_t *buddy = ptep_buddy(ptep);
    if (pte_none(*buddy))
      *buddy |= _PAGE_GLOBAL;
  }
}

// Installs an entry, first letting the caches catch up with a newly
// present frame.
inline void set_pte_at(mm_struct *, unsigned long addr, pte_t *ptep, pte_t pteval) {
  if (pte_present(pteval) && (!pte_present(*ptep) || pte_pfn(*ptep) != pte_pfn(pteval)))
    __update_cache(addr, pteval);
  set_pte(ptep, pteval);
}

// Clears an entry, leaving the global bit when the partner has it.
inline void pte_clear(mm_struct *, unsigned long, pte_t *ptep) {
  set_pte(ptep, (*ptep_buddy(ptep) & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0);
}

inline pte_t ptep_get_and_clear(mm_struct *mm, unsigned long addr, pte_t *ptep) {
  pte_t old = *ptep;
  pte_clear(mm, addr, ptep);
  return old;
}

inline void update_mmu_cache(vm_area_struct *vma, unsigned long addr, pte_t *ptep) { __update_tlb(vma, addr, *ptep); }

// The directory entry of addr in mm.
inline pgd_t *pmd_of(mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }
// A directory entry with any low bits set is corrupt.
inline bool pmd_bad(pgd_t e) { return e & ~PAGE_MASK; }

// Entry helpers (mm/pgtable-generic.cpp).
int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
void pmd_clear_bad(pgd_t *pmd);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);

}  // namespace zavik

// Generic page-table entry helpers: a store with a TLB flush, clearing the
// young bit, clearing an entry with a flush, and the report and reset of a
// corrupt directory entry.
#include <zavik/printk.h>

#include "pte.h"

namespace zavik {

int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int) {
  if (*ptep == entry)
    return 0;
  set_pte_at(vma->vm_mm, address, ptep, entry);
  local_flush_tlb_page(vma, address);
  return 1;
}

int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  if (!pte_young(*ptep))
    return 0;
  set_pte_at(vma->vm_mm, address, ptep, pte_mkold(*ptep));
  local_flush_tlb_page(vma, address);
  return 1;
}

pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  pte_t old = ptep_get_and_clear(vma->vm_mm, address, ptep);
  local_flush_tlb_page(vma, address);
  return old;
}

// The levels above the directory are folded: their reports change nothing.
void pgd_clear_bad(pgd_t *pgd) { pr_err("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 22, *pgd); }
void pud_clear_bad(pgd_t *pud) { pr_err("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 34, *pud); }

void pmd_clear_bad(pgd_t *pmd) {
  pr_err("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 40, *pmd);
  *pmd = reinterpret_cast<unsigned long>(invalid_pte_table);
}

}  // namespace zavik

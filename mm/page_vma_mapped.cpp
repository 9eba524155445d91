// Whether a page is mapped at a given address of an area: the one-page walk
// the reverse map uses for each area it visits.
#include <zavik/mm.h>
#include <zavik/pagewalk.h>
#include <zavik/swapops.h>

#include "pte.h"

namespace zavik {

bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw) {
  if (pvmw->pmd || pvmw->pte)
    return false;  // one page, already looked at
  pgd_t *pmd = pmd_of(pvmw->vma->vm_mm, pvmw->address);
  if (pgd_none(*pmd))
    return false;
  pte_t *pte = pte_offset(*pmd, pvmw->address);
  pte_t entry = *pte;
  bool migration = pvmw->flags & PVMW_MIGRATION;
  if (!(pvmw->flags & PVMW_SYNC) && !(migration ? is_swap_pte(entry) : pte_present(entry)))
    return false;
  pvmw->pmd = pmd;
  pvmw->pte = pte;
  pvmw->ptl = nullptr;
  if (migration) {
    if (!is_swap_pte(entry))
      return false;
    swp_entry_t e = pte_to_swp_entry(entry);
    return is_migration_entry(e) && migration_entry_to_page(e) == pvmw->page;
  }
  return pte_present(entry) && pte_pfn(entry) == page_to_pfn(pvmw->page);
}

int page_mapped_in_vma(page *p, vm_area_struct *vma) {
  unsigned long address = vma->vm_start + ((p->index - vma->vm_pgoff) << PAGE_SHIFT);
  if (address < vma->vm_start || address >= vma->vm_end)
    return 0;
  struct page_vma_mapped_walk pvmw = {
      .page = p, .vma = vma, .address = address, .pmd = nullptr, .pte = nullptr, .ptl = nullptr, .flags = PVMW_SYNC};
  return page_vma_mapped_walk(&pvmw) ? 1 : 0;
}

}  // namespace zavik

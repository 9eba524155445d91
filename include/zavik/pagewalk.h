// Page-table walkers: a range of a space visited area by area with the
// caller's functions at the table and entry level, and the one-page walk
// that finds whether a page is mapped at its expected address in an area.
#pragma once

#include <asm/pgtable.h>
#include <zavik/types.h>

namespace zavik {

struct mm_struct;
struct page;
struct vm_area_struct;
struct mm_walk;

// Each function may be NULL; a nonzero result ends the walk. pud_entry and
// hugetlb_entry are never called (two levels, no huge pages).
struct mm_walk {
  int (*pud_entry)(pgd_t *pud, unsigned long addr, unsigned long next, mm_walk *walk);
  int (*pmd_entry)(pgd_t *pmd, unsigned long addr, unsigned long next, mm_walk *walk);
  int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, mm_walk *walk);
  // Ranges without an area or without a table.
  int (*pte_hole)(unsigned long addr, unsigned long next, mm_walk *walk);
  int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next, mm_walk *walk);
  // 0 walks the area, 1 skips it, a negative value ends the walk with it.
  int (*test_walk)(unsigned long addr, unsigned long next, mm_walk *walk);
  mm_struct *mm;
  vm_area_struct *vma;  // the area being walked; NULL in a hole
  void *private_data;
};

// 0, -EINVAL for an empty range or no space, or the first nonzero callback
// result. The caller holds mmap_sem.
[[nodiscard]] int walk_page_range(unsigned long start, unsigned long end, mm_walk *walk);
[[nodiscard]] int walk_page_vma(vm_area_struct *vma, mm_walk *walk);

inline constexpr unsigned PVMW_SYNC = 0x1;       // look at the entry even if it does not look like a match
inline constexpr unsigned PVMW_MIGRATION = 0x2;  // look for a migration entry instead of a present one

struct page_vma_mapped_walk {
  ::zavik::page *page;
  vm_area_struct *vma;
  unsigned long address;
  pgd_t *pmd;  // filled by the walk
  pte_t *pte;  // filled by the walk
  void *ptl;   // filled by the walk (no lock on one processor)
  unsigned int flags;
};

// True when the entry at address maps the page (pmd, pte, ptl filled).
// Pages are single pages here, so a second call on a record gives false.
[[nodiscard]] bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
// 1 when the page is mapped at its offset-address in vma, else 0.
int page_mapped_in_vma(page *page, vm_area_struct *vma);

}  // namespace zavik

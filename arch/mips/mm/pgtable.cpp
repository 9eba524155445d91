// Page directories: the shared empty page table, the kernel's own
// directory, the set-up of a directory page and a new address space's
// directory (user half empty, kernel half copied from the kernel's).
#include <asm/pgtable.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/mm_types.h>
#include <zavik/string.h>

namespace zavik {

__aligned(PAGE_SIZE) pte_t invalid_pte_table[PTRS_PER_PTE];
__aligned(PAGE_SIZE) pgd_t kernel_page_dir[PTRS_PER_PGD];

void pgd_init(pgd_t *page) {
  const pgd_t entry = reinterpret_cast<unsigned long>(invalid_pte_table);
  for (unsigned i = 0; i < USER_PTRS_PER_PGD; i += 8) {
    page[i + 0] = entry;
    page[i + 1] = entry;
    page[i + 2] = entry;
    page[i + 3] = entry;
    page[i + 4] = entry;
    page[i + 5] = entry;
    page[i + 6] = entry;
    page[i + 7] = entry;
  }
}

// Kernel page tables made later reach a directory copied earlier through
// the kernel-address fault path.
pgd_t *pgd_alloc(mm_struct *) {
  pgd_t *pgd = reinterpret_cast<pgd_t *>(__get_free_pages(GFP_KERNEL, 0));
  if (pgd) {
    pgd_init(pgd);
    memcpy(pgd + USER_PTRS_PER_PGD, kernel_page_dir + USER_PTRS_PER_PGD,
           (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  }
  return pgd;
}

void pgd_free(mm_struct *, pgd_t *pgd) { free_pages(reinterpret_cast<unsigned long>(pgd), 0); }

__init void pagetable_init() {
  pgd_init(kernel_page_dir);
  pgd_init(kernel_page_dir + USER_PTRS_PER_PGD);
}

}  // namespace zavik

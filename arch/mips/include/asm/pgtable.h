// The two-level page tables the TLB handlers walk: a directory page of 1024
// entries (4 MiB each) holding kernel-segment addresses of page-table pages
// of 1024 32-bit PTEs; unused directory slots point at invalid_pte_table.
// The PTE's hardware half (bits 6 and up) shifted right by 6 is EntryLo.
#pragma once

#include <asm/page.h>
#include <zavik/types.h>

namespace zavik {

using pte_t = u32;
using pgd_t = unsigned long;  // kernel address of a page-table page
using pgprot_t = u32;

// PTE bits. The first five are software bits; the rest land in EntryLo.
inline constexpr pte_t PTE_PRESENT = 0x001;
inline constexpr pte_t PTE_WRITE = 0x002;
inline constexpr pte_t PTE_ACCESSED = 0x004;
inline constexpr pte_t PTE_MODIFIED = 0x008;
inline constexpr pte_t PTE_NO_READ = 0x020;  // with PTE_PRESENT: no access at all
inline constexpr pte_t PTE_GLOBAL = 0x040;   // G
inline constexpr pte_t PTE_VALID = 0x080;    // V
inline constexpr pte_t PTE_DIRTY = 0x100;    // D: the TLB allows writes
inline constexpr unsigned PTE_CACHE_SHIFT = 9;
inline constexpr pte_t PTE_CACHE_MASK = 7u << PTE_CACHE_SHIFT;
inline constexpr unsigned PTE_PFN_SHIFT = 12;
inline constexpr unsigned PTE_ENTRYLO_SHIFT = 6;

// The names memory management uses for the same bits.
inline constexpr pte_t _PAGE_PRESENT = PTE_PRESENT;
inline constexpr pte_t _PAGE_WRITE = PTE_WRITE;
inline constexpr pte_t _PAGE_ACCESSED = PTE_ACCESSED;
inline constexpr pte_t _PAGE_MODIFIED = PTE_MODIFIED;
inline constexpr pte_t _PAGE_NO_READ = PTE_NO_READ;
inline constexpr pte_t _PAGE_GLOBAL = PTE_GLOBAL;
inline constexpr pte_t _PAGE_VALID = PTE_VALID;
inline constexpr pte_t _PAGE_DIRTY = PTE_DIRTY;

// A kernel page: present, writable, accessed, modified, valid, dirty (and
// the caller's cache attribute).
inline constexpr pte_t _PAGE_KERNEL_BITS = 0x1cf;

inline constexpr unsigned PGDIR_SHIFT = 22;
inline constexpr unsigned long PGDIR_SIZE = 1ul << PGDIR_SHIFT;
inline constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
inline constexpr unsigned PTRS_PER_PGD = 1024;
inline constexpr unsigned USER_PTRS_PER_PGD = 512;
inline constexpr unsigned PTRS_PER_PTE = 1024;

// The mapped kernel area (vmalloc, modules, I/O remappings).
inline constexpr unsigned long VMALLOC_START = 0xc0000000ul;
inline constexpr unsigned long VMALLOC_END = 0xfffcd000ul;

extern pte_t invalid_pte_table[PTRS_PER_PTE];
extern pgd_t kernel_page_dir[PTRS_PER_PGD];

// Cache attribute bits of cached PTEs; the protections of the 16 VMA rights.
extern pgprot_t _page_cachable_default;
extern pgprot_t protection_map[16];

inline unsigned long pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
inline unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }
inline bool pgd_none(pgd_t e) { return e == reinterpret_cast<unsigned long>(invalid_pte_table); }
inline pte_t *pgd_page_table(pgd_t e) { return reinterpret_cast<pte_t *>(e); }
inline pte_t *pte_offset(pgd_t e, unsigned long addr) { return pgd_page_table(e) + pte_index(addr); }
// An entry is empty when nothing but the global bit is set.
inline bool pte_none(pte_t pte) { return !(pte & ~PTE_GLOBAL); }
inline bool pte_present(pte_t pte) { return pte & PTE_PRESENT; }
inline unsigned long pte_pfn(pte_t pte) { return pte >> PTE_PFN_SHIFT; }
inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot) { return static_cast<pte_t>(pfn << PTE_PFN_SHIFT) | prot; }

// Fills the 512 user entries of a directory page with invalid_pte_table.
void pgd_init(pgd_t *page);
// A new directory: user half empty, kernel half copied from kernel_page_dir;
// NULL when no page is free.
struct mm_struct;
[[nodiscard]] pgd_t *pgd_alloc(mm_struct *mm);
void pgd_free(mm_struct *mm, pgd_t *pgd);
void pagetable_init();
// Nothing: no fixed-address page tables are built.
inline void fixrange_init(unsigned long, unsigned long, pgd_t *) {}

}  // namespace zavik

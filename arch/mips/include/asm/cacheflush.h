// The processor's cache maintenance: hooks filled once by the cache set-up
// (r4k_cache_init) and called by everything else, and the cache-alias
// helpers of the generic cache layer. The data cache is virtually indexed
// and may alias; shm_align_mask is its colour mask.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mm_struct;
struct page;
struct vm_area_struct;

extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct *mm);
extern void (*flush_cache_range)(vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(vm_area_struct *vma, unsigned long page, unsigned long pfn);
extern void (*__flush_cache_vmap)();
extern void (*__flush_cache_vunmap)();
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*flush_icache_all)();
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

// Data-cache colour mask: way size - 1, at least 4095.
extern unsigned long shm_align_mask;
extern int mips_cca;

// Probes the caches, fills the hooks and protection_map, generates
// clear_page and copy_page.
void cpu_cache_init();
void r4k_cache_init();
void cache_noop();

// The generic cache layer (cache.cpp).
void __flush_dcache_page(page *p);
void __flush_anon_page(page *p, unsigned long vmaddr);
void __update_cache(unsigned long address, u32 pte);

// Temporary mappings of a user page at the user address's cache colour, on
// wired TLB entries; release in the reverse order of creation.
void *kmap_coherent(page *p, unsigned long addr);
void *kmap_noncoherent(page *p, unsigned long addr);
void kunmap_coherent();

void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *vma);
void copy_to_user_page(vm_area_struct *vma, page *p, unsigned long vaddr, void *dst, const void *src,
                       unsigned long len);
void copy_from_user_page(vm_area_struct *vma, page *p, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len);

// The zero page(s).
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
void setup_zero_pages();
void maar_init();
int page_is_ram(unsigned long pagenr);

}  // namespace zavik

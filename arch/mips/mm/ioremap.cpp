// I/O remapping: ranges below 512 MiB mapped uncached use the unmapped
// uncached segment and cost no TLB entry; others are mapped through the
// kernel page tables in an area of the mapped kernel space. RAM the page
// allocator owns is never remapped.
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

constexpr phys_addr_t KSEG1_LIMIT_MASK = 0xe0000000u;
constexpr unsigned long KSEG1 = 0xa0000000ul;

// Any page of [first, last] that is RAM owned by the page allocator.
bool range_has_ram(unsigned long first_pfn, unsigned long last_pfn, unsigned long *ram_pfn) {
  for (unsigned long pfn = first_pfn; pfn <= last_pfn; pfn++) {
    if (page_is_ram(pfn) && pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn))) {
      *ram_pfn = pfn;
      return true;
    }
    if (pfn == ~0ul)
      break;
  }
  return false;
}

// Writes the PTEs of [addr, addr + size) for phys_addr on; false when a page
// table could not be had.
bool remap_area_pages(unsigned long addr, phys_addr_t phys_addr, unsigned long size, unsigned long flags) {
  unsigned long end = addr + size;
  phys_addr -= addr;
  flush_cache_all();
  while (addr < end) {
    pgd_t *dir = kernel_page_dir + pgd_index(addr);
    if (pgd_none(*dir) && __pte_alloc_kernel(dir, addr))
      return false;
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (!next || next > end)
      next = end;
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *pte = pte_offset(*dir, addr);
      if (!pte_none(*pte)) {
        printk(KERN_ERR "remap_area_pte: page already exists\n");
        BUG();
      }
      *pte = pfn_pte((phys_addr + addr) >> PAGE_SHIFT, static_cast<pgprot_t>(flags) | _PAGE_KERNEL_BITS);
      // The TLB maps both halves of a pair: an empty partner is global too.
      pte_t *buddy = reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(pte) ^ sizeof(pte_t));
      if (pte_none(*buddy))
        *buddy |= PTE_GLOBAL;
    }
  }
  local_flush_tlb_all();
  return true;
}

}  // namespace

void *__ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags) {
  phys_addr_t last_addr = phys_addr + size - 1;
  if (!size || last_addr < phys_addr)
    return nullptr;

  if (!((phys_addr | last_addr) & KSEG1_LIMIT_MASK) && flags == _CACHE_UNCACHED)
    return reinterpret_cast<void *>(phys_addr | KSEG1);

  unsigned long ram_pfn;
  if (range_has_ram(phys_addr >> PAGE_SHIFT, last_addr >> PAGE_SHIFT, &ram_pfn)) {
    phys_addr_t ram = static_cast<phys_addr_t>(ram_pfn) << PAGE_SHIFT;
    phys_addr_t ram_last = ram + PAGE_SIZE - 1;
    WARN_ONCE_AT("arch/mips/mm/ioremap", 86, true, "ioremap on RAM at %pa - %pa\n", &ram, &ram_last);
    return nullptr;
  }

  phys_addr_t offset = phys_addr & ~PAGE_MASK;
  phys_addr &= PAGE_MASK;
  size = ((last_addr + 1 + PAGE_SIZE - 1) & PAGE_MASK) - phys_addr;
  vm_struct *area = get_vm_area(size, VM_IOREMAP);
  if (!area)
    return nullptr;
  area->phys_addr = phys_addr;
  unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
  if (!remap_area_pages(addr, phys_addr, size, flags)) {
    vunmap(area->addr);
    return nullptr;
  }
  return reinterpret_cast<void *>(addr + offset);
}

void __iounmap(const volatile void *addr) {
  unsigned long a = reinterpret_cast<unsigned long>(addr);
  if ((a & 0xe0000000ul) == KSEG1)
    return;
  vm_struct *p = remove_vm_area(reinterpret_cast<void *>(a & PAGE_MASK));
  if (!p)
    printk(KERN_ERR "iounmap: bad address %p\n", const_cast<void *>(addr));
  kfree(p);
}

}  // namespace zavik

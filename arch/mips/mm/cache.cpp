// The generic cache layer over the hooks: deferred flushes of page-cache
// pages nobody maps, temporary mappings of a user page at its cache colour
// (kmap_coherent) instead of flushing both aliases, the copy-on-write and
// remote-access page copies, the zero page, the protection map and the
// cache-flush system call.
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/initrd.h>
#include <zavik/irqflags.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/string.h>

namespace zavik {

pgprot_t protection_map[16];
unsigned long empty_zero_page;
unsigned long zero_page_mask;

namespace {

constexpr u32 MIPS_ENTRYHI_EHINV = 1u << 10;
// The 16 colour windows end below this address; the second bank of eight
// serves interrupt and softirq context.
constexpr unsigned long KMAP_COHERENT_END = 0xfffe0000ul;
constexpr unsigned long PG_DCACHE_DIRTY_MASK = 1ul << PG_dcache_dirty;

bool page_dcache_dirty(const page *p) { return p->flags & PG_DCACHE_DIRTY_MASK; }
void set_page_dcache_dirty(page *p) { set_bit(PG_dcache_dirty, &p->flags); }
void clear_page_dcache_dirty(page *p) { clear_bit(PG_dcache_dirty, &p->flags); }
bool page_mapped_somewhere(page *p) { return atomic_read(&p->_mapcount) >= 0; }

unsigned long kseg0(const page *p) { return reinterpret_cast<unsigned long>(page_address(p)); }
bool pages_do_alias(unsigned long a, unsigned long b) { return (a ^ b) & shm_align_mask; }

void *kmap_coherent_prot(page *p, unsigned long addr, pgprot_t prot) {
  BUG_ON(page_dcache_dirty(p));
  pagefault_disable();
  unsigned long idx = (addr >> PAGE_SHIFT) & 7;
  if (preempt_count() & 0x1fff00)
    idx += 8;
  unsigned long vaddr = KMAP_COHERENT_END - ((16 - idx) << PAGE_SHIFT);
  u32 entrylo = pfn_pte(page_to_pfn(p), prot) >> PTE_ENTRYLO_SHIFT;

  irq_save_guard guard;
  u32 old_ctx = read_c0_entryhi();
  write_c0_entryhi(static_cast<u32>(vaddr & (PAGE_MASK << 1)));
  write_c0_entrylo0(entrylo);
  write_c0_entrylo1(entrylo);
  u32 wired = read_c0_wired();
  if (cpu_has_mips_r6())
    wired &= 0xffff;
  write_c0_wired(wired + 1);
  write_c0_index(wired);
  __asm__ __volatile__("ehb\n\ttlbwi\n\tehb" ::: "memory");
  write_c0_entryhi(old_ctx);
  return reinterpret_cast<void *>(vaddr);
}

}  // namespace

// ---------------------------------------------------------------- set-up

__init void cpu_cache_init() {
  r4k_cache_init();
  const pgprot_t none = _page_cachable_default | PTE_PRESENT | PTE_NO_READ;
  const pgprot_t ro = _page_cachable_default | PTE_PRESENT;
  const pgprot_t rw = _page_cachable_default | PTE_PRESENT | PTE_WRITE;
  // Private writable mappings are read-only: every private write is a
  // copy-on-write fault.
  const pgprot_t map[16] = {none, ro, ro, ro, ro, ro, ro, ro, none, ro, rw, rw, ro, ro, rw, rw};
  memcpy(protection_map, map, sizeof(map));
}

void maar_init() {}  // these processors have no memory accessibility attribute registers

__init void setup_zero_pages() {
  unsigned int order = cpu_has_vce() ? 3 : 0;
  page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
  if (!p)
    panic("Oh boy, that early out of memory?");
  empty_zero_page = kseg0(p);
  if (order)
    split_page(p, order);
  for (unsigned i = 0; i < (1u << order); i++) {
    __set_bit(PG_reserved, &p[i].flags);
    adjust_managed_page_count(&p[i], -1);
  }
  zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
}

int page_is_ram(unsigned long pagenr) {
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
      continue;
    unsigned long start = (e.addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = (e.addr + e.size) >> PAGE_SHIFT;
    if (pagenr >= start && pagenr < end)
      return 1;
  }
  return 0;
}

void free_initrd_mem(unsigned long start, unsigned long end) {
  free_reserved_area(reinterpret_cast<void *>(start), reinterpret_cast<void *>(end), 0xcc, "initrd");
}

// ---------------------------------------------------------------- deferred flushes

void flush_dcache_page(page *p) { __flush_dcache_page(p); }

void __flush_dcache_page(page *p) {
  address_space *mapping = (reinterpret_cast<unsigned long>(p->mapping) & 1) ? nullptr : p->mapping;
  if (mapping && !mapping_mapped(mapping)) {
    set_page_dcache_dirty(p);
    return;
  }
  flush_data_cache_page(kseg0(p));
}

void __flush_anon_page(page *p, unsigned long vmaddr) {
  unsigned long addr = kseg0(p);
  if (!pages_do_alias(addr, vmaddr))
    return;
  if (page_mapped_somewhere(p) && !page_dcache_dirty(p)) {
    void *kaddr = kmap_coherent(p, vmaddr);
    flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
    kunmap_coherent();
  } else {
    flush_data_cache_page(addr);
  }
}

namespace {

noinline void flush_dcache_dirty_page(page *p) {
  flush_data_cache_page(kseg0(p));
  clear_page_dcache_dirty(p);
}

}  // namespace

// Instruction fetches do not see the data cache: the flush is due whatever
// the colours. The flush is out of line, so that the usual test keeps no
// saved register.
void __update_cache(unsigned long, u32 pte) {
  unsigned long pfn = pte_pfn(pte);
  if (!pfn_valid(pfn))
    return;
  page *p = pfn_to_page(pfn);
  if (page_dcache_dirty(p))
    flush_dcache_dirty_page(p);
}

ZAVIK_ASM_LINKAGE long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int) {
  if (bytes == 0)
    return 0;
  unsigned long limit = current_thread_info()->addr_limit;
  if ((addr | bytes | (addr + bytes)) & limit)
    return -EFAULT;
  __flush_icache_user_range(addr, addr + bytes);
  return 0;
}

bool __uncached_access(unsigned int f_flags, phys_addr_t addr) {
  if (f_flags & 0x10)  // O_DSYNC
    return true;
  return addr >= __pa(high_memory);
}

// ---------------------------------------------------------------- colour windows

void *kmap_coherent(page *p, unsigned long addr) { return kmap_coherent_prot(p, addr, _page_cachable_default | 0x1cf); }
void *kmap_noncoherent(page *p, unsigned long addr) { return kmap_coherent_prot(p, addr, 0x7cf); }

void kunmap_coherent() {
  {
    irq_save_guard guard;
    u32 old_ctx = read_c0_entryhi();
    u32 wired = read_c0_wired() - 1;
    if (cpu_has_mips_r6())
      wired &= 0xffff;
    write_c0_wired(wired);
    write_c0_index(wired);
    bool tlbinv = current_cpu_data.options & MIPS_CPU_TLBINV;
    write_c0_entryhi(0x80000000u + wired * 0x2000u + (tlbinv ? MIPS_ENTRYHI_EHINV : 0));
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    __asm__ __volatile__("ehb\n\ttlbwi\n\tehb" ::: "memory");
    write_c0_entryhi(old_ctx);
  }
  pagefault_enable();
}

// ---------------------------------------------------------------- page copies

void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *) {
  pagefault_disable();
  void *vto = page_address(to);
  if (page_mapped_somewhere(from) && !page_dcache_dirty(from)) {
    void *vfrom = kmap_coherent(from, vaddr);
    copy_page(vto, vfrom);
    kunmap_coherent();
  } else {
    copy_page(vto, page_address(from));
  }
  flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
  pagefault_enable();
}

void copy_to_user_page(vm_area_struct *vma, page *p, unsigned long vaddr, void *dst, const void *src,
                       unsigned long len) {
  if (page_mapped_somewhere(p) && !page_dcache_dirty(p)) {
    char *vto = static_cast<char *>(kmap_coherent(p, vaddr)) + (vaddr & ~PAGE_MASK);
    memcpy(vto, src, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_page_dcache_dirty(p);
  }
  if (vma->vm_flags & VM_EXEC)
    flush_cache_page(vma, vaddr, page_to_pfn(p));
}

void copy_from_user_page(vm_area_struct *, page *p, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len) {
  if (page_mapped_somewhere(p) && !page_dcache_dirty(p)) {
    const char *vfrom = static_cast<const char *>(kmap_coherent(p, vaddr)) + (vaddr & ~PAGE_MASK);
    memcpy(dst, vfrom, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_page_dcache_dirty(p);
  }
}

}  // namespace zavik

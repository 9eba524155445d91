// Primary-cache probing and maintenance: the geometry from Config1, the
// aliasing rules of the 24K/34K/74K/1004K/1074K, the whole-cache (by index),
// page and line-range (by address) loops, and the routines the cache hooks
// point at. Both caches are virtually indexed and physically tagged with
// 32-byte lines; the instruction cache does not snoop the data cache.
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/cpu-info.h>
#include <asm/dma-cache.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/traps.h>
#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/mm_types.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>

ZAVIK_ASM_DATA char except_vec2_generic[];

namespace zavik {

unsigned long icache_size, dcache_size, scache_size;
unsigned long shm_align_mask = PAGE_SIZE - 1;
unsigned long dma_cache_lines_max;
pgprot_t _page_cachable_default;

void (*r4k_blast_dcache_page)(unsigned long addr);
void (*r4k_blast_dcache)();
void (*r4k_blast_icache_page)(unsigned long addr);
void (*r4k_blast_icache)();
void (*r4k_blast_scache)();
void (*r4k_blast_scache_node)(long node);

void (*flush_cache_all)();
void (*__flush_cache_all)();
void (*flush_cache_mm)(mm_struct *mm);
void (*flush_cache_range)(vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*__flush_cache_vmap)();
void (*__flush_cache_vunmap)();
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*flush_icache_all)();
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
void (*flush_data_cache_page)(unsigned long addr);
void (*local_flush_data_cache_page)(void *addr);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);

void cache_noop() {}

namespace {

constexpr u8 MIPS_CACHE_VTAG = 0x02;
constexpr u8 MIPS_CACHE_ALIASES = 0x04;
constexpr u8 MIPS_CACHE_PINDEX = 0x20;
constexpr unsigned long INDEX_BASE = 0x80000000ul;
constexpr unsigned long LINE = 32;

// 32 lines from addr, one instruction each, unrolled: the offset lives in
// the instruction, so no address is computed per line.
template <unsigned op, unsigned long off = 0>
__always_inline void cache32_unroll32(unsigned long addr) {
  cache_op_at<op, off>(addr);
  if constexpr (off + LINE < 32 * LINE)
    cache32_unroll32<op, off + LINE>(addr);
}

template <unsigned op>
void blast_cache32(const cache_desc &c) {
  unsigned long ws_inc = 1ul << c.waybit, ws_end = static_cast<unsigned long>(c.ways) << c.waybit;
  for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
    for (unsigned long addr = INDEX_BASE; addr < INDEX_BASE + c.waysize; addr += 32 * LINE)
      cache32_unroll32<op>(addr | ws);
}

void blast_dcache32() { blast_cache32<Index_Writeback_Inv_D>(current_cpu_data.dcache); }
void blast_icache32() { blast_cache32<Index_Invalidate_I>(current_cpu_data.icache); }

void r4k_blast_dcache_page_dc32(unsigned long page) {
  for (unsigned long addr = page; addr < page + PAGE_SIZE; addr += 32 * LINE)
    cache32_unroll32<Hit_Writeback_Inv_D>(addr);
}
void blast_icache32_page(unsigned long page) {
  for (unsigned long addr = page; addr < page + PAGE_SIZE; addr += 32 * LINE)
    cache32_unroll32<Hit_Invalidate_I>(addr);
}

// One line at addr + off.
template <unsigned op, bool user, unsigned long off>
__always_inline void one_line(unsigned long addr) {
  if constexpr (user)
    protected_cache_op<op>(addr + off);
  else
    cache_op_at<op, off>(addr);
}

// n lines from addr, one cache instruction each, unrolled at compile time
// (a loop over a run-time count would cost three more instructions a line).
template <unsigned op, bool user, unsigned n, unsigned long off = 0>
__always_inline void lines_unrolled(unsigned long addr) {
  one_line<op, user, off>(addr);
  if constexpr (off + LINE < n * LINE)
    lines_unrolled<op, user, n, off + LINE>(addr);
}

// The last k lines of a block of 15 at addr (for k = 15 - first / LINE),
// entered at k's case and falling through to the end.
template <unsigned op, bool user>
__always_inline void lines_tail(unsigned long addr, unsigned long k) {
  switch (k) {
    case 15: one_line<op, user, 0 * LINE>(addr); [[fallthrough]];
    case 14: one_line<op, user, 1 * LINE>(addr); [[fallthrough]];
    case 13: one_line<op, user, 2 * LINE>(addr); [[fallthrough]];
    case 12: one_line<op, user, 3 * LINE>(addr); [[fallthrough]];
    case 11: one_line<op, user, 4 * LINE>(addr); [[fallthrough]];
    case 10: one_line<op, user, 5 * LINE>(addr); [[fallthrough]];
    case 9: one_line<op, user, 6 * LINE>(addr); [[fallthrough]];
    case 8: one_line<op, user, 7 * LINE>(addr); [[fallthrough]];
    case 7: one_line<op, user, 8 * LINE>(addr); [[fallthrough]];
    case 6: one_line<op, user, 9 * LINE>(addr); [[fallthrough]];
    case 5: one_line<op, user, 10 * LINE>(addr); [[fallthrough]];
    case 4: one_line<op, user, 11 * LINE>(addr); [[fallthrough]];
    case 3: one_line<op, user, 12 * LINE>(addr); [[fallthrough]];
    case 2: one_line<op, user, 13 * LINE>(addr); [[fallthrough]];
    case 1: one_line<op, user, 14 * LINE>(addr); [[fallthrough]];
    default: break;
  }
}

// Lines a up to stop (exclusive, at least one), one at a time.
template <unsigned op, bool user>
__always_inline void lines_loop(unsigned long a, unsigned long stop) {
  if constexpr (user) {
#ifdef __clang__
#pragma clang loop unroll(disable)
#endif
    do {
      one_line<op, user, 0>(a);
      a += LINE;
    } while (a != stop);
  } else {
    cache_op_lines<op>(a, stop);
  }
}

// Every line from start's up to the one holding the last byte before end.
// Under eight lines (a frame sent) go one by one, three instructions each,
// with no more set-up than the two ends. Longer ranges go sixteen at a time,
// then a rest of under eight line by line, or a longer rest by one jump into
// an unrolled run, whose set-up costs about a dozen. Inline: the DMA syncs
// call it once per buffer.
template <unsigned op, bool user>
__always_inline void line_loop(unsigned long start, unsigned long end) {
  if (end <= start)
    return;
  unsigned long a = start & ~(LINE - 1);
  // One past the last line (0 when that is the top line: a wraps onto it).
  const unsigned long stop = ((end - 1) & ~(LINE - 1)) + LINE;
  const unsigned long span = stop - a;
  if (span < 8 * LINE) {
    lines_loop<op, user>(a, stop);
    return;
  }
  if constexpr (!user) {
    cache_op_lines16<op>(a, stop);
    return;
  }
  const unsigned long blocks_end = a + (span & ~(16 * LINE - 1));
  for (; a != blocks_end; a += 16 * LINE)
    lines_unrolled<op, user, 16>(a);
  const unsigned long left = (span / LINE) & 15;
  if (left < 8) {
    if (a != stop)
      lines_loop<op, user>(a, stop);
    return;
  }
  // The tail run covers a - (15 - left) lines .. a + left - 1: its offsets
  // are taken from a base placed so that the first line done is a.
  lines_tail<op, user>(a - (15 - left) * LINE, left);
}

bool has_asid(const mm_struct *mm) { return mm->context.asid != 0; }

void r4k___flush_cache_all() {
  r4k_blast_dcache();
  r4k_blast_icache();
}

void r4k_flush_cache_mm(mm_struct *mm) {
  if (has_asid(mm))
    r4k_blast_dcache();
}

void r4k_flush_cache_range(vm_area_struct *vma, unsigned long, unsigned long) {
  if (!has_asid(vma->vm_mm))
    return;
  r4k_blast_dcache();
  if (vma->vm_flags & VM_EXEC)
    r4k_blast_icache();
}

void r4k_flush_cache_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  mm_struct *mm = vma->vm_mm;
  if (!has_asid(mm))
    return;
  addr &= PAGE_MASK;
  pte_t pte = *pte_offset(mm->pgd[pgd_index(addr)], addr);
  if (!(pte & PTE_PRESENT))
    return;
  bool exec = vma->vm_flags & VM_EXEC;
  if (mm == current->active_mm && (pte & PTE_VALID)) {
    r4k_blast_dcache_page(addr);
    if (exec)
      r4k_blast_icache_page(addr);
    return;
  }
  page *pg = pfn_to_page(pfn);
  bool coherent = atomic_read(&pg->_mapcount) >= 0 && !(pg->flags & (1ul << PG_dcache_dirty));
  unsigned long vaddr;
  if (coherent) {
    vaddr = reinterpret_cast<unsigned long>(kmap_coherent(pg, addr));
  } else {
    pagefault_disable();
    vaddr = reinterpret_cast<unsigned long>(page_address(pg));
  }
  r4k_blast_dcache_page(vaddr);
  if (exec)
    r4k_blast_icache_page(vaddr);
  if (coherent)
    kunmap_coherent();
  else
    pagefault_enable();
}

void r4k__flush_cache_vmap() { r4k_blast_dcache(); }
void r4k__flush_cache_vunmap() { r4k_blast_dcache(); }

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size) {
  if (static_cast<unsigned long>(size) >= dcache_size)
    r4k_blast_dcache();
  else
    line_loop<Hit_Writeback_Inv_D, false>(vaddr, vaddr + size);
}

void r4k_flush_data_cache_page(unsigned long addr) { r4k_blast_dcache_page(addr); }
void local_r4k_flush_data_cache_page(void *addr) { r4k_blast_dcache_page(reinterpret_cast<unsigned long>(addr)); }

void r4k_flush_icache_all() {}

template <bool user>
void flush_icache_range_common(unsigned long start, unsigned long end) {
  if (end - start < dcache_size)
    line_loop<Hit_Writeback_Inv_D, user>(start, end);
  else
    r4k_blast_dcache();
  if (end - start > icache_size)
    r4k_blast_icache();
  else
    line_loop<Hit_Invalidate_I, user>(start, end);
}

void local_r4k_flush_icache_range(unsigned long start, unsigned long end) {
  flush_icache_range_common<false>(start, end);
}
void r4k_flush_icache_range(unsigned long start, unsigned long end) { flush_icache_range_common<false>(start, end); }
// On user addresses every operation is covered by the exception table: a
// line at an unmapped address is skipped.
void r4k_flush_icache_user_range(unsigned long start, unsigned long end) {
  flush_icache_range_common<true>(start, end);
}
void local_r4k_flush_icache_user_range(unsigned long start, unsigned long end) {
  flush_icache_range_common<true>(start, end);
}

// What the DMA syncs leave out of line: an empty range (a warning, reported
// at the caller's line) and one of at least the cache's size (the whole data
// cache by index). Kept apart so that a buffer's line walk needs no frame.
noinline void dma_cache_whole(unsigned long size, int line) {
  if (WARN_ON_AT("arch/mips/mm/c-r4k", line, size == 0))
    return;
  r4k_blast_dcache();
  cache_sync();
}

void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
  if (likely(size != 0 && size < dcache_size)) {
    dma_cache_lines<Hit_Writeback_Inv_D>(addr, size);
    return;
  }
  dma_cache_whole(size, __LINE__);
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size) {
  if (likely(size != 0 && size < dcache_size)) {
    dma_cache_lines<Hit_Invalidate_D>(addr, size);
    return;
  }
  dma_cache_whole(size, __LINE__);
}

const char *way_string(unsigned ways) {
  static const char *const names[] = {"",       "direct mapped", "2-way",  "3-way",  "4-way",  "5-way",
                                      "6-way",  "7-way",         "8-way",  "9-way",  "10-way", "11-way",
                                      "12-way", "13-way",        "14-way", "15-way", "16-way"};
  return ways < ARRAY_SIZE(names) ? names[ways] : "";
}

// One primary cache from its Config1 fields; returns its size.
unsigned long probe_one(cache_desc &c, u32 config1, unsigned ls_shift, unsigned sets_shift, unsigned ways_shift,
                        const char *bad_line) {
  unsigned lsize = (config1 >> ls_shift) & 7;
  if (lsize == 7)
    panic("%s", bad_line);
  unsigned long size = 0;
  if (lsize) {
    c.linesz = static_cast<u8>(2u << lsize);
    unsigned sets = 32u << (((config1 >> sets_shift) + 1) & 7);
    c.ways = static_cast<u8>(1 + ((config1 >> ways_shift) & 7));
    size = static_cast<unsigned long>(sets) * c.ways * c.linesz;
    c.waybit = static_cast<u8>(__builtin_ctzl(size / c.ways));
  } else {
    c.linesz = 0;
    c.waybit = 0;
  }
  c.waysize = static_cast<u32>(c.ways ? size / c.ways : 0);
  c.sets = static_cast<u16>(c.linesz ? size / (c.linesz * c.ways) : 0);
  return size;
}

void probe_pcache() {
  cpuinfo_mips &c = current_cpu_data;
  u32 config = read_c0_config();
  if (!(config & MIPS_CONF_M))
    panic("Don't know how to probe P-caches on this cpu.");
  u32 config1 = read_c0_config1();
  c.icache.flags = 0;
  c.dcache.flags = 0;
  icache_size = probe_one(c.icache, config1, 19, 22, 16, "Invalid icache line size");
  if (config & (1u << 3))
    c.icache.flags |= MIPS_CACHE_VTAG;
  dcache_size = probe_one(c.dcache, config1, 10, 13, 7, "Invalid dcache line size");
  c.options |= MIPS_CPU_PREFETCH;

  switch (c.cputype) {
    case CPU_24K: case CPU_34K: case CPU_74K: case CPU_1004K: case CPU_1074K: {
      unsigned rev = c.processor_id & 0xff;
      bool erratum = false;
      if (c.cputype == CPU_74K && rev <= 0x50) {
        erratum = true;
        if (rev == 0x50)
          write_c0_config6(read_c0_config6() | (1u << 13));  // no synonym tag update
      } else if (c.cputype == CPU_1074K && rev <= 0x24) {
        erratum = true;
        write_c0_config6(read_c0_config6() | (1u << 13));
      }
      u32 config7 = read_c0_config7();
      if (!(config7 & (1u << 10)) && c.icache.waysize > PAGE_SIZE)
        c.icache.flags |= MIPS_CACHE_ALIASES;
      if (!erratum && (config7 & (1u << 16)))
        c.dcache.flags |= MIPS_CACHE_PINDEX;
      else if (erratum || c.dcache.waysize > PAGE_SIZE)
        c.dcache.flags |= MIPS_CACHE_ALIASES;
      break;
    }
    default:
      break;
  }

  printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", static_cast<long>(icache_size >> 10),
         (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", way_string(c.icache.ways), c.icache.linesz);
  printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", static_cast<long>(dcache_size >> 10),
         way_string(c.dcache.ways), (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
         (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c.dcache.linesz);

  if (!(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
  scache_size = 0;
}

void r4k_blast_scache_noop() {}
void r4k_blast_scache_node_noop(long) {}

}  // namespace

void r4k_cache_error_setup() { set_uncached_handler(0x100, except_vec2_generic, 0x80); }

__init void r4k_cache_init() {
  probe_pcache();

  r4k_blast_dcache_page = r4k_blast_dcache_page_dc32;
  r4k_blast_dcache = blast_dcache32;
  r4k_blast_icache_page = blast_icache32_page;
  r4k_blast_icache = blast_icache32;
  r4k_blast_scache = r4k_blast_scache_noop;
  r4k_blast_scache_node = r4k_blast_scache_node_noop;

  const cache_desc &d = current_cpu_data.dcache;
  shm_align_mask = d.linesz ? static_cast<unsigned long>(d.sets) * d.linesz - 1 : PAGE_SIZE - 1;
  if (shm_align_mask < PAGE_SIZE - 1)
    shm_align_mask = PAGE_SIZE - 1;

  flush_cache_all = cache_noop;
  __flush_cache_all = r4k___flush_cache_all;
  flush_cache_mm = r4k_flush_cache_mm;
  flush_cache_page = r4k_flush_cache_page;
  flush_cache_range = r4k_flush_cache_range;
  __flush_cache_vmap = r4k__flush_cache_vmap;
  __flush_cache_vunmap = r4k__flush_cache_vunmap;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  flush_icache_all = r4k_flush_icache_all;
  local_flush_data_cache_page = local_r4k_flush_data_cache_page;
  flush_data_cache_page = r4k_flush_data_cache_page;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = local_r4k_flush_icache_range;
  __flush_icache_user_range = r4k_flush_icache_user_range;
  __local_flush_icache_user_range = local_r4k_flush_icache_user_range;
  _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
  _dma_cache_wback = r4k_dma_cache_wback_inv;  // write-back alone is done as write-back invalidate
  _dma_cache_inv = r4k_dma_cache_inv;
  // The DMA maps may walk a buffer's lines themselves, as these hooks would.
  dma_cache_lines_max = dcache_size ? dcache_size - 1 : 0;

  build_clear_page();
  build_copy_page();

  r4k_blast_dcache();
  r4k_blast_icache();

  if (mips_cca < 0 || mips_cca > 7)
    mips_cca = static_cast<int>(read_c0_config() & CONF_CM_CMASK);
  _page_cachable_default = static_cast<pgprot_t>(mips_cca) << PTE_CACHE_SHIFT;
  write_c0_config((read_c0_config() & ~CONF_CM_CMASK) | static_cast<u32>(mips_cca));

  board_cache_error_setup = r4k_cache_error_setup;
}

int __init r4k_cache_init_pm() { return 0; }
arch_initcall(r4k_cache_init_pm);

}  // namespace zavik

// Self-tests of the processor's memory management on the emulated processor:
// user pages refilled and fixed up by the generated handlers through a page
// directory of the test's own, user faults reported as SIGSEGV, the ASID
// generations and TLB range flushes, wired entries, I/O remapping, DMA
// masks, and the generated clear_page/copy_page. arch_mm_bench reports the
// instructions of one TLB refill.
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/dma-mapping.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/siginfo.h>
#include <zavik/string.h>

#include "user_mode.h"
#include "user_signal.h"

namespace zavik {

extern int temp_tlb_index;


namespace {

constexpr u32 USER_CODE = 0x00400000;  // read-only code page; the data page follows
constexpr u32 USER_DATA = 0x00401000;
constexpr u32 INSN_BREAK = 0x0000000d;

__aligned(PAGE_SIZE) pgd_t test_pgd[PTRS_PER_PGD];
__aligned(PAGE_SIZE) pte_t test_pt[PTRS_PER_PTE];
__aligned(2 * PAGE_SIZE) u32 user_pages[2 * PAGE_SIZE / 4];

unsigned long phys(const void *p) { return reinterpret_cast<unsigned long>(p) & 0x1fffffff; }

// A directory whose only user table maps the code page read-only and the
// data page writable, neither yet valid: the handlers must do the rest.
void build_user_tables() {
  pgd_init(test_pgd);
  memcpy(test_pgd + USER_PTRS_PER_PGD, kernel_page_dir + USER_PTRS_PER_PGD,
         (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  memset(test_pt, 0, sizeof(test_pt));
  test_pgd[pgd_index(USER_CODE)] = reinterpret_cast<unsigned long>(test_pt);
  test_pt[pte_index(USER_CODE)] = pfn_pte(phys(user_pages) >> PAGE_SHIFT, _page_cachable_default | PTE_PRESENT);
  test_pt[pte_index(USER_DATA)] =
      pfn_pte(phys(user_pages + 1024) >> PAGE_SHIFT, _page_cachable_default | PTE_PRESENT | PTE_WRITE);
}

// The kernel stack of the user program: the fault path runs deep (printk)
// and must not grow into the test's own frames. Its thread_info is a copy of
// the running task's, so current stays the same.
union {
  thread_info ti;
  u8 stack[THREAD_SIZE];
} user_kstack __aligned(THREAD_SIZE);

// Runs code (then BREAK) in user mode on the test directory.
void run_user(const u32 *code, size_t n, user_ctx &ctx) {
  memcpy(user_pages, code, n * 4);
  user_pages[n] = INSN_BREAK;
  flush_icache_range(reinterpret_cast<unsigned long>(user_pages), reinterpret_cast<unsigned long>(user_pages + n + 1));
  ctx.pc = USER_CODE;
  unsigned long saved_ksp = kernelsp, saved_pgd = current_page_dir;
  memcpy(&user_kstack.ti, current_thread_info(), sizeof(thread_info));
  user_kstack.ti.addr_limit = USER_ADDR_LIMIT;
  kernelsp = reinterpret_cast<unsigned long>(&user_kstack) + THREAD_SIZE - 32;
  unsigned long old_bp = set_except_vector(9, selftest_user_exit);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(test_pgd));
  local_flush_tlb_all();
  {
    task_stack_swap swap(&user_kstack);
    selftest_enter_user(&ctx);
  }
  tlbmiss_handler_setup_pgd(saved_pgd);
  local_flush_tlb_all();
  set_except_vector(9, reinterpret_cast<void *>(old_bp));
  kernelsp = saved_ksp;
}

}  // namespace

// Instruction fetch and a load fault the pair in through the refill and
// load handlers; a store to the clean writable page goes through the modify
// handler. The PTEs in memory carry what the handlers set.
ZAVIK_SELFTEST(tlb_user_pages, selftest_stage::early) {
  build_user_tables();
  user_pages[1024] = 0x12345678;
  static const u32 code[] = {
      0x3c080040,  // lui t0, 0x40
      0x35081000,  // ori t0, t0, 0x1000
      0x8d020000,  // lw v0, 0(t0)
      0xad030004,  // sw v1, 4(t0)
  };
  user_ctx ctx = {};
  ctx.in[3] = 0xcafef00d;
  ctx.in[29] = USER_DATA + 0x800;
  run_user(code, ARRAY_SIZE(code), ctx);
  SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4 * ARRAY_SIZE(code));
  SELFTEST_CHECK_EQ(ctx.out[2], 0x12345678u);
  SELFTEST_CHECK_EQ(user_pages[1025], 0xcafef00du);
  pte_t code_pte = test_pt[pte_index(USER_CODE)], data_pte = test_pt[pte_index(USER_DATA)];
  SELFTEST_CHECK_EQ(code_pte & 0x1ff, PTE_PRESENT | PTE_ACCESSED | PTE_VALID);
  SELFTEST_CHECK_EQ(data_pte & 0x1ff,
                    PTE_PRESENT | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
  return 0;
}

// A read of address 0 and a write to the read-only code page: SIGSEGV with
// the fault address, reported on the console (the boot test checks the
// lines), and the thread's fault record filled. The handler is the closing
// BREAK, so the run ends in it with the signal's siginfo on the user stack.
ZAVIK_SELFTEST(user_fault_segv, selftest_stage::late) {
  build_user_tables();
  static const u32 code[] = {
      0x8c020000,  // lw v0, 0(zero)
      0x3c080040,  // lui t0, 0x40
      0xad000010,  // sw zero, 16(t0)
  };
  struct {
    const u32 *code;
    size_t n;
    u32 addr, error_code, trap_nr;
  } const cases[] = {
      {code, 1, 0, 0, 2},                   // TLB load
      {code + 1, 2, USER_CODE + 16, 1, 1},  // TLB modified
  };
  // Without an address space both are faults outside any mapping.
  for (const auto &c : cases) {
    user_ctx ctx = {};
    ctx.in[29] = USER_DATA + 0x800;
    user_handler_guard handler(SIGSEGV, USER_CODE + 4 * c.n, SA_SIGINFO);
    run_user(c.code, c.n, ctx);
    SELFTEST_CHECK_EQ(ctx.epc, USER_CODE + 4 * c.n);
    SELFTEST_CHECK_EQ(ctx.out[4], SIGSEGV);
    const u32 *info = user_pages + 1024 + (ctx.out[5] - USER_DATA) / 4;
    SELFTEST_CHECK_EQ(info[0], SIGSEGV);
    SELFTEST_CHECK_EQ(info[1], SEGV_MAPERR);
    SELFTEST_CHECK_EQ(info[3], c.addr);
    SELFTEST_CHECK_EQ(current->thread.cp0_badvaddr, c.addr);
    SELFTEST_CHECK_EQ(current->thread.error_code, c.error_code);
    SELFTEST_CHECK_EQ(current->thread.trap_nr, c.trap_nr);
  }
  SELFTEST_CHECK_EQ(test_pt[pte_index(USER_CODE)] & PTE_DIRTY, 0);
  return 0;
}

namespace {

u32 tlb_read_entryhi(unsigned idx) {
  write_c0_index(idx);
  __asm__ __volatile__("ehb\n\ttlbr\n\tehb" ::: "memory");
  return read_c0_entryhi();
}

void tlb_write_at(unsigned idx, u32 entryhi, u32 lo0, u32 lo1) {
  write_c0_index(idx);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(lo0);
  write_c0_entrylo1(lo1);
  __asm__ __volatile__("ehb\n\ttlbwi\n\tehb" ::: "memory");
}

}  // namespace

// The last ASID of a generation is handed out without a flush; the next
// allocation starts a generation and flushes the TLB first. An address space
// of the old generation gets a new ASID at its next switch-in.
ZAVIK_SELFTEST(asid_generation, selftest_stage::early) {
  irq_save_guard guard;
  u32 old_hi = read_c0_entryhi();
  unsigned idx = current_cpu_data.tlbsize - 1;
  u64 gen = (current_cpu_data.asid_cache | 0xff) + 1;  // a later generation than any handed out
  current_cpu_data.asid_cache = gen + 0xfe;

  mm_struct a = {}, b = {};
  a.pgd = kernel_page_dir;
  b.pgd = kernel_page_dir;
  tlb_write_at(idx, 0x00200005, 0x47, 0x47);
  mmu_context_new(&a);
  SELFTEST_CHECK_EQ(a.context.asid, gen + 0xff);
  SELFTEST_CHECK_EQ(tlb_read_entryhi(idx), 0x00200005u);  // no flush for the 255th

  mmu_context_new(&b);  // the 256th: counter low byte wraps to 0
  SELFTEST_CHECK_EQ(b.context.asid, gen + 0x100);
  SELFTEST_CHECK_EQ(tlb_read_entryhi(idx), 0x80000000u + idx * 0x2000u);

  mmu_context_switch(nullptr, &a);  // stale generation: a new ASID
  SELFTEST_CHECK_EQ(a.context.asid, gen + 0x101);
  SELFTEST_CHECK_EQ(read_c0_entryhi() & 0xff, 1u);
  SELFTEST_CHECK_EQ(a.cpu_vm_mask & 1, 1u);
  mmu_context_switch(&a, &b);  // current generation: kept
  SELFTEST_CHECK_EQ(b.context.asid, gen + 0x100);
  SELFTEST_CHECK_EQ(a.cpu_vm_mask & 1, 0u);
  SELFTEST_CHECK_EQ(b.cpu_vm_mask & 1, 1u);

  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(kernel_page_dir));
  write_c0_entryhi(old_hi);
  return 0;
}

// Ranges up to the limit (TLB size / 2 pairs) are probed pair by pair; one
// pair more drops the ASID (an unloaded space then has none). A space that
// never had an ASID is left alone.
ZAVIK_SELFTEST(tlb_flush_range, selftest_stage::early) {
  irq_save_guard guard;
  mm_struct mm = {};
  vm_area_struct vma = {};
  vma.vm_mm = &mm;
  local_flush_tlb_range(&vma, 0, 0x100000);
  local_flush_tlb_page(&vma, 0x1000);
  local_flush_tlb_mm(&mm);
  SELFTEST_CHECK_EQ(mm.context.asid, 0);

  u32 old_hi = read_c0_entryhi();
  mmu_context_new(&mm);
  u64 asid = mm.context.asid;
  unsigned long limit = current_cpu_data.tlbsize / 2;
  unsigned idx = current_cpu_data.tlbsize - 1;
  u32 hi = 0x00600000u | static_cast<u32>(asid & 0xff);
  tlb_write_at(idx, hi, 0x47, 0x47);
  local_flush_tlb_range(&vma, 0x00600000 + 0x100, 0x00600000 + limit * 0x2000 - 0x100);  // widened to limit pairs
  SELFTEST_CHECK_EQ(mm.context.asid, asid);
  SELFTEST_CHECK_EQ(tlb_read_entryhi(idx), 0x80000000u + idx * 0x2000u);  // probed and invalidated

  local_flush_tlb_range(&vma, 0x00600000, 0x00600000 + (limit + 1) * 0x2000);
  SELFTEST_CHECK_EQ(mm.context.asid, 0);
  write_c0_entryhi(old_hi);
  return 0;
}

// After a fault the entry pair is loaded from the page tables; a mapping of
// another address space (a debugger's access) loads nothing.
ZAVIK_SELFTEST(update_tlb_preload, selftest_stage::early) {
  irq_save_guard guard;
  build_user_tables();
  test_pt[pte_index(USER_DATA)] |= PTE_ACCESSED | PTE_VALID;
  mm_struct mm = {}, other_mm = {};
  mm.pgd = test_pgd;
  vm_area_struct vma = {}, other = {};
  vma.vm_mm = &mm;
  other.vm_mm = &other_mm;
  mm_struct *saved_active = current->active_mm;
  u32 old_hi = read_c0_entryhi();
  auto probe = [&]() {
    write_c0_entryhi(USER_CODE | (old_hi & 0xff));
    __asm__ __volatile__("ehb\n\ttlbp\n\tehb" ::: "memory");
    return read_c0_index();
  };
  local_flush_tlb_all();
  current->active_mm = &mm;
  __update_tlb(&other, USER_DATA, 0);
  SELFTEST_CHECK(probe() & 0x80000000u);
  __update_tlb(&vma, USER_DATA + 0x123, 0);
  u32 idx = probe();
  SELFTEST_CHECK(!(idx & 0x80000000u));
  tlb_read_entryhi(idx);
  SELFTEST_CHECK_EQ(read_c0_entrylo0(), test_pt[pte_index(USER_CODE)] >> PTE_ENTRYLO_SHIFT);
  SELFTEST_CHECK_EQ(read_c0_entrylo1(), test_pt[pte_index(USER_DATA)] >> PTE_ENTRYLO_SHIFT);
  current->active_mm = saved_active;
  local_flush_tlb_all();
  write_c0_entryhi(old_hi);
  return 0;
}

// A wired entry survives a full flush; the random entries above it do not.
ZAVIK_SELFTEST(tlb_wired_entry, selftest_stage::early) {
  irq_save_guard guard;
  u32 wired = read_c0_wired();
  add_wired_entry(0x47, 0x47, 0x00a00000, 0);
  SELFTEST_CHECK_EQ(read_c0_wired(), wired + 1);
  local_flush_tlb_all();
  SELFTEST_CHECK_EQ(tlb_read_entryhi(wired), 0x00a00000u);
  tlb_write_at(wired, 0x80000000u + wired * 0x2000u, 0, 0);
  write_c0_wired(wired);
  write_c0_entryhi(0);
  return 0;
}

// Temporary entries fill the TLB from the top down below the last one and
// are refused once they would reach the wired entries; a full flush removes them.
ZAVIK_SELFTEST(tlb_temporary_entry, selftest_stage::early) {
  irq_save_guard guard;
  u32 wired = read_c0_wired(), old_hi = read_c0_entryhi();
  int top = current_cpu_data.tlbsize;
  SELFTEST_CHECK_EQ(temp_tlb_index, top - 1);  // as tlb_init left it
  SELFTEST_CHECK_EQ(add_temporary_entry(0x47, 0x47, 0x00c00000, 0), 0);
  SELFTEST_CHECK_EQ(tlb_read_entryhi(top - 2), 0x00c00000u);
  write_c0_wired(top - 3);
  SELFTEST_CHECK_EQ(add_temporary_entry(0x47, 0x47, 0x00c02000, 0), 0);
  SELFTEST_CHECK_EQ(tlb_read_entryhi(top - 3), 0x00c02000u);
  SELFTEST_CHECK_EQ(add_temporary_entry(0x47, 0x47, 0x00c04000, 0), -ENOSPC);
  SELFTEST_CHECK_EQ(temp_tlb_index, top - 4);  // stays decremented
  write_c0_wired(wired);
  local_flush_tlb_all();
  SELFTEST_CHECK_EQ(tlb_read_entryhi(top - 2), 0x80000000u + (top - 2) * 0x2000u);
  temp_tlb_index = top - 1;
  write_c0_entryhi(old_hi);
  return 0;
}

// Registers below 512 MiB mapped uncached need no page tables.
ZAVIK_SELFTEST(ioremap_uncached, selftest_stage::early) {
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(__ioremap(0x18000000, 0x100, _CACHE_UNCACHED)), 0xb8000000u);
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(__ioremap(0x1fffff00, 0x100, _CACHE_UNCACHED)), 0xbfffff00u);
  SELFTEST_CHECK(__ioremap(0x18000000, 0, _CACHE_UNCACHED) == nullptr);
  SELFTEST_CHECK(__ioremap(0xffffff00u, 0x200, _CACHE_UNCACHED) == nullptr);  // wraps
  __iounmap(reinterpret_cast<void *>(0xb8000000u));  // nothing to undo
  SELFTEST_CHECK_EQ(mips_dma_map_ops->dma_supported(nullptr, 0xffffff), 1);
  SELFTEST_CHECK_EQ(mips_dma_map_ops->dma_supported(nullptr, 0xfffffe), 0);
  SELFTEST_CHECK_EQ(mips_dma_map_ops->dma_supported(nullptr, 1ull << 32), 1);

  // RAM the page allocator owns is refused, with one warning for all calls.
  page *p = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(p != nullptr);
  phys_addr_t ram = static_cast<phys_addr_t>(page_to_pfn(p) << PAGE_SHIFT);
  SELFTEST_CHECK(__ioremap(ram, 0x100, _page_cachable_default) == nullptr);
  SELFTEST_CHECK(__ioremap(ram, 0x100, _page_cachable_default) == nullptr);
  __free_page(p);
  return 0;
}

// A coherent buffer: whole pages, zeroed, reached through the uncached
// segment at its DMA address.
ZAVIK_SELFTEST(dma_coherent, selftest_stage::early) {
  dma_addr_t handle = 0;
  void *buf = mips_dma_map_ops->alloc(nullptr, 5000, &handle, GFP_KERNEL, 0);
  SELFTEST_CHECK(buf != nullptr);
  unsigned long addr = reinterpret_cast<unsigned long>(buf);
  SELFTEST_CHECK_EQ(addr & 0xe0000000u, 0xa0000000u);
  SELFTEST_CHECK_EQ(addr & 0x1fffffffu, handle);
  SELFTEST_CHECK_EQ(handle & ~PAGE_MASK, 0);
  const u8 *bytes = static_cast<const u8 *>(buf);
  for (unsigned i = 0; i < 5000; i++)
    SELFTEST_CHECK_EQ(bytes[i], 0);
  page *first = pfn_to_page(handle >> PAGE_SHIFT);
  SELFTEST_CHECK_EQ(page_count(first), 1);
  mips_dma_map_ops->free(nullptr, 5000, buf, handle, 0);
  return 0;
}

// A user page reached through the colour window of its user address: one
// wired entry while it is mapped, page faults disabled meanwhile.
ZAVIK_SELFTEST(kmap_coherent_window, selftest_stage::early) {
  page *p = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(p != nullptr);
  u32 *kaddr = static_cast<u32 *>(page_address(p));
  kaddr[5] = 0x5a5a1234;
  u32 wired = read_c0_wired();
  u32 *window = static_cast<u32 *>(kmap_coherent(p, 0x00403000));
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(window), 0xfffe0000u - (16 - 3) * PAGE_SIZE);
  SELFTEST_CHECK_EQ(read_c0_wired(), wired + 1);
  SELFTEST_CHECK(pagefault_disabled());
  SELFTEST_CHECK_EQ(window[5], 0x5a5a1234u);
  window[6] = 0x77;
  kunmap_coherent();
  SELFTEST_CHECK_EQ(read_c0_wired(), wired);
  SELFTEST_CHECK(!pagefault_disabled());
  SELFTEST_CHECK_EQ(kaddr[6], 0x77u);
  __free_page(p);
  return 0;
}

namespace {
__aligned(PAGE_SIZE) u8 pages[4][PAGE_SIZE];
}  // namespace

// The generated routines touch exactly one page.
ZAVIK_SELFTEST(page_clear_copy, selftest_stage::early) {
  memset(pages, 0xff, sizeof(pages));
  clear_page(pages[1]);
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    SELFTEST_CHECK_EQ(pages[1][i], 0);
  SELFTEST_CHECK_EQ(pages[0][PAGE_SIZE - 1], 0xff);
  SELFTEST_CHECK_EQ(pages[2][0], 0xff);

  for (unsigned i = 0; i < PAGE_SIZE; i++)
    pages[1][i] = static_cast<u8>(i * 7 + (i >> 8));
  copy_page(pages[2], pages[1]);
  SELFTEST_CHECK(memcmp(pages[2], pages[1], PAGE_SIZE) == 0);
  SELFTEST_CHECK_EQ(pages[3][0], 0xff);
  SELFTEST_CHECK_EQ(pages[0][PAGE_SIZE - 1], 0xff);
  return 0;
}

namespace {

constexpr unsigned long BENCH_VA = 0xc0000000;
__aligned(PAGE_SIZE) pte_t bench_pt[PTRS_PER_PTE];

// Retired instructions of n rounds of: drop the one random entry, load
// through va. With every other entry wired, the refill can only replace that
// entry, so each round of a mapped-area va takes exactly one refill.
u32 retired_for(unsigned n, unsigned long va) {
  unsigned idx = current_cpu_data.tlbsize - 1;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  write_c0_perfcnt0(0);
  for (unsigned i = 0; i < n; i++) {
    tlb_write_at(idx, 0x80000000u + idx * 0x2000u, 0, 0);
    (void)*reinterpret_cast<volatile u32 *>(va);
  }
  return read_c0_perfcnt0();
}

}  // namespace

// A kernel mapped-area page whose PTE is valid: each load after the entry
// was dropped costs one pass of the refill handler. Rounds loading a KSEG0
// word instead measure everything else.
ZAVIK_SELFTEST(arch_mm_bench, selftest_stage::early) {
  irq_save_guard guard;
  memset(bench_pt, 0, sizeof(bench_pt));
  bench_pt[pte_index(BENCH_VA)] = pfn_pte(phys(pages[0]) >> PAGE_SHIFT, _page_cachable_default | PTE_PRESENT |
                                                                            PTE_VALID | PTE_DIRTY | PTE_GLOBAL);
  bench_pt[pte_index(BENCH_VA) + 1] = PTE_GLOBAL;
  pgd_t saved = kernel_page_dir[pgd_index(BENCH_VA)];
  kernel_page_dir[pgd_index(BENCH_VA)] = reinterpret_cast<unsigned long>(bench_pt);
  unsigned long kseg0 = reinterpret_cast<unsigned long>(pages[0]);
  u32 wired = read_c0_wired(), old_hi = read_c0_entryhi();
  local_flush_tlb_all();
  write_c0_wired(current_cpu_data.tlbsize - 1);
  u32 refill = (retired_for(1100, BENCH_VA) - retired_for(100, BENCH_VA)) / 1000;
  u32 base = (retired_for(1100, kseg0) - retired_for(100, kseg0)) / 1000;
  write_c0_wired(wired);
  write_c0_entryhi(old_hi);
  kernel_page_dir[pgd_index(BENCH_VA)] = saved;
  local_flush_tlb_all();
  u32 per_refill = refill - base;
  pr_info("mm bench: TLB refill handler %u instructions (budget 20)\n", per_refill);
  SELFTEST_CHECK(per_refill <= 20);
  return 0;
}

}  // namespace zavik

// TLB maintenance on the software-managed joint TLB: whole, per address
// space (by ASID), per range, per page and per kernel address; preloading a
// handled fault's entry pair; wired and temporary entries; the ASID
// allocator and the address-space switch; and the TLB set-up at boot.
// Each operation masks interrupts from its first coprocessor-0 access to its
// last: the refill handlers use EntryHi, EntryLo0/1 and Index too.
#include <asm/cp0.h>
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>

namespace zavik {

extern int ntlb_option;
int temp_tlb_index;

namespace {

constexpr u32 MIPS_ENTRYHI_EHINV = 1u << 10;
constexpr u32 PWCTL_PWEN = 1u << 31;
constexpr u32 INDEX_PROBE_MISS = 1u << 31;
constexpr unsigned long PAIR_MASK = ~((PAGE_SIZE << 1) - 1);  // 8 KiB

__always_inline void mtc0_tlbw_hazard() { __asm__ __volatile__("ehb" ::: "memory"); }
__always_inline void tlb_probe() { __asm__ __volatile__("tlbp" ::: "memory"); }
__always_inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi" ::: "memory"); }
__always_inline void tlb_write_random() { __asm__ __volatile__("tlbwr" ::: "memory"); }
__always_inline void tlbinvf() { __asm__ __volatile__(".word 0x42000004" ::: "memory"); }

bool cpu_has_tlbinv() { return current_cpu_data.options & MIPS_CPU_TLBINV; }

u32 wired_count() {
  u32 w = read_c0_wired();
  return cpu_has_mips_r6() ? (w & 0xffff) : w;
}

// A value no lookup can match: kernel-segment addresses are never
// translated, and distinct indexes give distinct values.
u32 unique_entryhi(unsigned idx) { return 0x80000000u + idx * 0x2000u + (cpu_has_tlbinv() ? MIPS_ENTRYHI_EHINV : 0); }

noinline void walker_stop_htw() {
  irq_save_guard guard;
  if (current_cpu_data.htw_seq++ == 0) {
    write_c0_pwctl(read_c0_pwctl() & ~PWCTL_PWEN);
    back_to_back_c0_hazard();
  }
}

noinline void walker_start_htw() {
  irq_save_guard guard;
  if (--current_cpu_data.htw_seq == 0) {
    write_c0_pwctl(read_c0_pwctl() | PWCTL_PWEN);
    back_to_back_c0_hazard();
  }
}

// Most processors have no hardware walker: the test inline, the work out of line.
__always_inline void walker_stop() {
  if (cpu_has_htw())
    walker_stop_htw();
}

__always_inline void walker_start() {
  if (cpu_has_htw())
    walker_start_htw();
}

void micro_tlb_flush() {
  if (current_cpu_data.cputype == CPU_LOONGSON2)
    write_c0_diag(4);
  else if (current_cpu_data.cputype == CPU_LOONGSON3)
    write_c0_diag(12);
}

// Invalidates the entry of the page pair at addr for asid, if any.
void probe_and_invalidate(unsigned long addr, u32 asid) {
  write_c0_entryhi(static_cast<u32>(addr & PAIR_MASK) | asid);
  mtc0_tlbw_hazard();
  tlb_probe();
  back_to_back_c0_hazard();
  u32 idx = read_c0_index();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  if (idx & INDEX_PROBE_MISS)
    return;
  write_c0_entryhi(unique_entryhi(idx));
  mtc0_tlbw_hazard();
  tlb_write_indexed();
}

// Pair-by-pair flushing up to this many pairs; beyond, a new ASID or a full flush.
int range_limit() {
  return current_cpu_data.tlbsizeftlbsets ? current_cpu_data.tlbsize / 8 : current_cpu_data.tlbsize / 2;
}

bool loaded(const mm_struct *mm) { return mm->cpu_vm_mask & 1; }

// Writes one entry at the index already in Index; EntryHi and PageMask are
// the caller's to restore.
void write_entry(unsigned long pagemask, unsigned long entryhi, unsigned long entrylo0, unsigned long entrylo1) {
  write_c0_pagemask(static_cast<u32>(pagemask));
  write_c0_entryhi(static_cast<u32>(entryhi));
  write_c0_entrylo0(static_cast<u32>(entrylo0));
  write_c0_entrylo1(static_cast<u32>(entrylo1));
  mtc0_tlbw_hazard();
  tlb_write_indexed();
  mtc0_tlbw_hazard();
}

}  // namespace

void local_flush_tlb_all() {
  irq_save_guard guard;
  u32 old_ctx = read_c0_entryhi();
  walker_stop();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  u32 entry = wired_count();
  cpuinfo_mips &c = current_cpu_data;
  if (cpu_has_tlbinv() && !entry) {
    if (c.tlbsizevtlb) {
      write_c0_index(0);
      mtc0_tlbw_hazard();
      tlbinvf();
    }
    for (int i = c.tlbsizevtlb; i < c.tlbsizevtlb + c.tlbsizeftlbsets; i++) {
      write_c0_index(i);
      mtc0_tlbw_hazard();
      tlbinvf();
    }
  } else {
    for (; entry < static_cast<u32>(c.tlbsize); entry++) {
      write_c0_entryhi(unique_entryhi(entry));
      write_c0_index(entry);
      mtc0_tlbw_hazard();
      tlb_write_indexed();
    }
  }
  mtc0_tlbw_hazard();
  write_c0_entryhi(old_ctx);
  walker_start();
  micro_tlb_flush();
}

// ---------------------------------------------------------------- ASIDs

void mmu_context_new(mm_struct *mm) {
  u64 asid = current_cpu_data.asid_cache + 1;
  if (!(asid & ASID_MASK))
    local_flush_tlb_all();  // a new generation: no old-generation entry may survive
  current_cpu_data.asid_cache = asid;
  mm->context.asid = asid;
}

void mmu_context_drop(mm_struct *mm) {
  if (loaded(mm)) {
    mmu_context_new(mm);
    write_c0_entryhi(static_cast<u32>(mm->context.asid & ASID_MASK));
  } else {
    mm->context.asid = 0;
  }
}

namespace {

void install(mm_struct *prev, mm_struct *next, bool fresh) {
  irq_save_guard guard;
  walker_stop();
  if (fresh || ((next->context.asid ^ current_cpu_data.asid_cache) & ~ASID_MASK))
    mmu_context_new(next);
  write_c0_entryhi(static_cast<u32>(next->context.asid & ASID_MASK));
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(next->pgd));
  if (cpu_has_htw()) {
    write_c0_pwbase(static_cast<u32>(reinterpret_cast<unsigned long>(next->pgd)));
    back_to_back_c0_hazard();
  }
  if (prev)
    clear_bit(0, &prev->cpu_vm_mask);
  set_bit(0, &next->cpu_vm_mask);
  walker_start();
}

}  // namespace

void mmu_context_switch(mm_struct *prev, mm_struct *next) { install(prev, next, false); }
void mmu_context_activate(mm_struct *next) { install(nullptr, next, true); }

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *) {
  if (prev != next || !loaded(next))
    mmu_context_switch(prev, next);
}

// ---------------------------------------------------------------- flushes

void local_flush_tlb_mm(mm_struct *mm) {
  if (!mm->context.asid)
    return;
  irq_save_guard guard;
  walker_stop();
  mmu_context_drop(mm);
  walker_start();
}

void local_flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  mm_struct *mm = vma->vm_mm;
  if (!mm->context.asid)
    return;
  irq_save_guard guard;
  start &= PAIR_MASK;
  end = (end + (PAGE_SIZE << 1) - 1) & PAIR_MASK;
  long pairs = static_cast<long>((end - start) >> (PAGE_SHIFT + 1));
  if (pairs <= range_limit()) {
    u32 old_ctx = read_c0_entryhi();
    walker_stop();
    u32 asid = static_cast<u32>(mm->context.asid & ASID_MASK);
    for (; start < end; start += PAGE_SIZE << 1)
      probe_and_invalidate(start, asid);
    mtc0_tlbw_hazard();
    write_c0_entryhi(old_ctx);
    walker_start();
  } else {
    walker_stop();
    mmu_context_drop(mm);
    walker_start();
  }
  micro_tlb_flush();
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  irq_save_guard guard;
  long pairs = static_cast<long>((((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT) + 1) >> 1);
  if (pairs <= range_limit()) {
    start &= PAIR_MASK;
    end = (end + (PAGE_SIZE << 1) - 1) & PAIR_MASK;
    u32 old_ctx = read_c0_entryhi();
    walker_stop();
    for (; start < end; start += PAGE_SIZE << 1)
      probe_and_invalidate(start, 0);
    mtc0_tlbw_hazard();
    write_c0_entryhi(old_ctx);
    walker_start();
  } else {
    local_flush_tlb_all();
  }
  micro_tlb_flush();
}

void local_flush_tlb_page(vm_area_struct *vma, unsigned long page) {
  mm_struct *mm = vma->vm_mm;
  if (!mm->context.asid)
    return;
  irq_save_guard guard;
  u32 old_ctx = read_c0_entryhi();
  walker_stop();
  probe_and_invalidate(page, static_cast<u32>(mm->context.asid & ASID_MASK));
  mtc0_tlbw_hazard();
  write_c0_entryhi(old_ctx);
  walker_start();
  if (vma->vm_flags & VM_EXEC)
    micro_tlb_flush();
}

void local_flush_tlb_one(unsigned long page) {
  irq_save_guard guard;
  u32 old_ctx = read_c0_entryhi();
  walker_stop();
  probe_and_invalidate(page, 0);
  mtc0_tlbw_hazard();
  write_c0_entryhi(old_ctx);
  walker_start();
  micro_tlb_flush();
}

namespace {

// Loads the entry pair of address from the page tables, replacing a stale
// one, and drops the micro-TLB for code. With a hardware walker the walker
// is held off meanwhile; without one (the usual case) the load makes no
// call at all.
template <bool htw>
__always_inline void load_tlb_pair(vm_area_struct *vma, unsigned long address) {
  irq_save_guard guard;
  if constexpr (htw)
    walker_stop_htw();
  u32 asid = read_c0_entryhi() & ASID_MASK;
  address &= PAIR_MASK;
  // Each register write below ends with its own hazard barrier.
  write_c0_entryhi(static_cast<u32>(address) | asid);
  tlb_probe();
  back_to_back_c0_hazard();
  u32 idx = read_c0_index();
  pgd_t dir = vma->vm_mm->pgd[pgd_index(address)];
  const pte_t *ptep = reinterpret_cast<const pte_t *>(__va(dir & 0x1ffff000)) + ((address >> PAGE_SHIFT) & 0x3fe);
  write_c0_entrylo0(ptep[0] >> PTE_ENTRYLO_SHIFT);
  write_c0_entrylo1(ptep[1] >> PTE_ENTRYLO_SHIFT);
  if (idx & INDEX_PROBE_MISS)
    tlb_write_random();
  else
    tlb_write_indexed();
  mtc0_tlbw_hazard();
  if constexpr (htw)
    walker_start_htw();
  if (vma->vm_flags & VM_EXEC)
    micro_tlb_flush();
}

noinline void load_tlb_pair_htw(vm_area_struct *vma, unsigned long address) { load_tlb_pair<true>(vma, address); }

}  // namespace

void __update_tlb(vm_area_struct *vma, unsigned long address, u32) {
  // A debugger touching another process's memory: nothing to load here.
  if (current->active_mm != vma->vm_mm)
    return;
  if (unlikely(cpu_has_htw()))
    load_tlb_pair_htw(vma, address);
  else
    load_tlb_pair<false>(vma, address);
}

// ---------------------------------------------------------------- wired and temporary entries

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi, unsigned long pagemask) {
  irq_save_guard guard;
  u32 old_ctx = read_c0_entryhi();
  walker_stop();
  u32 old_pagemask = read_c0_pagemask();
  u32 w = wired_count();
  write_c0_wired(w + 1);
  write_c0_index(w);
  mtc0_tlbw_hazard();
  write_entry(pagemask, entryhi, entrylo0, entrylo1);
  write_c0_entryhi(old_ctx);
  mtc0_tlbw_hazard();
  walker_start();
  write_c0_pagemask(old_pagemask);
  local_flush_tlb_all();  // no random entry may duplicate the wired one
}

int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask) {
  irq_save_guard guard;
  walker_stop();
  u32 old_ctx = read_c0_entryhi();
  u32 old_pagemask = read_c0_pagemask();
  int wired = static_cast<int>(wired_count());
  int ret = 0;
  if (--temp_tlb_index < wired) {
    printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
    ret = -ENOSPC;
  } else {
    write_c0_index(temp_tlb_index);
    write_entry(pagemask, entryhi, entrylo0, entrylo1);
    write_c0_entryhi(old_ctx);
    write_c0_pagemask(old_pagemask);
  }
  walker_start();
  return ret;
}

// ---------------------------------------------------------------- set-up

__init void tlb_init() {
  write_c0_pagemask(0);
  back_to_back_c0_hazard();
  if (read_c0_pagemask() != 0)
    panic("MMU doesn't support PAGE_SIZE=0x%lx", PAGE_SIZE);

  write_c0_wired(0);
  temp_tlb_index = current_cpu_data.tlbsize - 1;
  local_flush_tlb_all();

  if (ntlb_option) {
    if (ntlb_option > 1 && ntlb_option <= current_cpu_data.tlbsize) {
      int wired = current_cpu_data.tlbsize - ntlb_option;
      write_c0_wired(wired);
      write_c0_index(wired - 1);
      printk("Restricting TLB to %d entries\n", ntlb_option);
    } else {
      printk("Ignoring invalid argument ntlb=%d\n", ntlb_option);
    }
  }

  build_tlb_refill_handler();
}

int __init r4k_tlb_init_pm() { return 0; }
arch_initcall(r4k_tlb_init_pm);

}  // namespace zavik

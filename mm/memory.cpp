// User page tables and page faults: page-table pages, the TLB gather that
// batches flushes and frees of an unmap, zapping and freeing tables, the
// fork-time copy with copy-on-write marking, raw-frame and single-page
// insertion for drivers, and the fault paths (anonymous with the zero page,
// file-backed through the area's operations, write-protect with copy or
// reuse).
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/swapops.h>
#include <zavik/highmem.h>
#include <zavik/uaccess.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "migrate.h"
#include "pte.h"

namespace zavik {

// Frame number of the first page of the zero area. init_zero_pfn fills it at core init, and
// is_zero_pfn tests against it, so a test made earlier compares with 0.
unsigned long zero_pfn;
// Size of the window a read fault may fill at once, one page or a larger power of two of bytes;
// do_fault_around builds an address mask from it and relies on that shape. With 4 KiB pages the
// default covers 16 pages.
unsigned long fault_around_bytes = 65536;

namespace {

bool mm_unstable(const mm_struct *mm) { return mm->flags & (1ul << MMF_UNSTABLE); }

// Pages flagged swap-backed but not anonymous are counted as shared memory. Whatever raises a
// counter for a page must pick it by the same test as the zap that lowers it, or the resident
// counts drift.
int mm_counter_file(page *p) { return test_page_flag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES; }
int mm_counter(page *p) { return PageAnon(p) ? MM_ANONPAGES : mm_counter_file(p); }

// The zero area can span several pages, and bits of the user address pick the one whose cache
// colour matches. With zero_page_mask 0x7000, address 0x12345678 gives offset 0x5000, the sixth
// page.
unsigned long my_zero_pfn(unsigned long addr) {
  return __pa(reinterpret_cast<void *>(empty_zero_page + (addr & zero_page_mask))) >> PAGE_SHIFT;
}

// Tests VM_MAYWRITE rather than VM_WRITE, so a private area that is read-only now but may become
// writable later already counts as copy-on-write.
bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// A zeroed table page, counted as a page-table page.
page *pte_alloc_one() {
  page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
  // Counted here and uncounted in pte_free; a table that was installed is uncounted in
  // free_pgd_range instead, since it leaves through the gather.
  if (p)
    mod_zone_page_state(page_zone(p), NR_PAGETABLE, 1);
  return p;
}

void pte_free(page *p) {
  mod_zone_page_state(page_zone(p), NR_PAGETABLE, -1);
  __free_page(p);
}

pte_t *pte_alloc_map(mm_struct *mm, pgd_t *pmd, unsigned long addr) {
  // __pte_alloc also succeeds when someone else filled the entry meanwhile, so the table address
  // is read from *pmd afterwards and not taken from the allocation.
  if (pgd_none(*pmd) && __pte_alloc(mm, pmd, addr))
    return nullptr;
  return pte_offset(*pmd, addr);
}

// A private page for a user address, cleared; the kernel address's lines
// are flushed when its cache colour differs from the user's. Inline: it is
// most of an anonymous write fault outside the clearing itself.
__always_inline page *alloc_zeroed_user_page(unsigned long vaddr) {
  page *p = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (p) {
    void *kaddr = page_address(p);
    clear_page(kaddr);
    if ((reinterpret_cast<unsigned long>(kaddr) ^ vaddr) & shm_align_mask & PAGE_MASK)
      flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
  }
  return p;
}


}  // namespace

// One unsigned comparison covers both bounds. With zero_pfn 0x500 and eight zero pages, 0x500 to
// 0x507 give 0 to 7 and pass, while 0x4ff wraps to a huge value and fails.
bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= zero_page_mask >> PAGE_SHIFT; }

int init_zero_pfn() {
  zero_pfn = __pa(reinterpret_cast<void *>(empty_zero_page)) >> PAGE_SHIFT;
  return 0;
}
core_initcall(init_zero_pfn);

// Rounds the value down to a power of two of at least one page. With 4 KiB pages, 70000 doubles
// from 4096 up to 65536 and stops, because 131072 is too large. Zero stores PAGE_SIZE, which makes
// do_read_fault skip the fault-around. More than one table page's worth is refused.
int fault_around_bytes_set(unsigned long val) {
  if (val / PAGE_SIZE > PTRS_PER_PTE)
    return -EINVAL;
  if (val > PAGE_SIZE) {
    unsigned long p = PAGE_SIZE;
    while (p * 2 <= val)
      p *= 2;
    fault_around_bytes = p;
  } else {
    fault_around_bytes = PAGE_SIZE;
  }
  return 0;
}
// The store above is the write side of the debugfs file "fault_around_bytes"
// (mm/fault_around_debugfs.cpp).

// ---------------------------------------------------------------- bad entries

namespace {

// State of the report limiter in print_bad_pte: reports printed in this burst, reports dropped
// since, and the jiffies value after which printing may start again.
struct {
  int shown;
  int unshown;
  unsigned long resume;
} bad_pte_rs;

}  // namespace

void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t pte, page *p) {
  // At most 60 reports, then silence until a minute after the burst began.
  if (bad_pte_rs.shown == 60) {
    // time_before compares by signed difference, so the test still holds when jiffies wraps.
    if (time_before(jiffies, bad_pte_rs.resume)) {
      bad_pte_rs.unshown++;
      return;
    }
    if (bad_pte_rs.unshown) {
      printk(KERN_ALERT "BUG: Bad page map: %d messages suppressed\n", bad_pte_rs.unshown);
      bad_pte_rs.unshown = 0;
    }
    bad_pte_rs.shown = 0;
  }
  // The first report of a burst sets the deadline, so the silence ends 60 seconds after the burst
  // began, not after its sixtieth report.
  if (bad_pte_rs.shown++ == 0)
    bad_pte_rs.resume = jiffies + 60 * HZ;
  pgd_t pmd = *pmd_of(vma->vm_mm, addr);
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
         static_cast<unsigned long long>(pte), static_cast<unsigned long long>(pmd));
  if (p)
    dump_page(p, "bad pte");
  printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", reinterpret_cast<void *>(addr),
         vma->vm_flags, vma->anon_vma, nullptr, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT));
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Returns the page whose reference, map count and resident count belong to this entry, or null for
// an entry that has none of them, such as a raw frame or the zero page. Zap, fork and
// write-protect faults all decide by this answer, so whatever installs an entry must do its
// accounting to match.
page *_vm_normal_page(vm_area_struct *vma, unsigned long addr, pte_t pte) {
  unsigned long pfn = pte_pfn(pte);
  if (vma->vm_flags & VM_MIXEDMAP) {
    if (!pfn_valid(pfn))
      return nullptr;
    return pfn_to_page(pfn);
  }
  if (vma->vm_flags & VM_PFNMAP) {
    // In a raw-frame area the frame number tells raw entries from private copies. If
    // remap_pfn_range set vm_pgoff to 0x1000, the third page has off 2: frame 0x1002 is raw and
    // gives null, while another frame there is a copied page. An area that can't be copied on
    // write holds raw frames alone.
    unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
    if (pfn == vma->vm_pgoff + off || !is_cow_mapping(vma->vm_flags))
      return nullptr;
  }
  if (is_zero_pfn(pfn))
    return nullptr;
  // A frame past the memory map has no page structure to return, so the entry is reported as
  // corrupt and then treated as having no page.
  if (pfn >= max_mapnr) {
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

// ---------------------------------------------------------------- table pages

int __pte_alloc(mm_struct *mm, pgd_t *pmd, unsigned long) {
  // The allocation may sleep, so the directory entry is tested after it and not before. Either way
  // the result is 0 and *pmd holds a table; nr_ptes rises only for the one installed here.
  page *p = pte_alloc_one();
  if (!p)
    return -ENOMEM;
  if (pgd_none(*pmd)) {
    atomic_inc(&mm->nr_ptes);
    *pmd = reinterpret_cast<unsigned long>(page_address(p));
  } else {
    pte_free(p);  // filled while the page was allocated
  }
  return 0;
}

// ---------------------------------------------------------------- TLB gather

void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  // The range 0 to ~0ul means the whole address space: end + 1 wraps to 0, so the expression is 0
  // only for that pair.
  tlb->fullmm = !(start | (end + 1));
  tlb->need_flush_all = 0;
  tlb->local.next = nullptr;
  tlb->local.nr = 0;
  tlb->local.max = MMU_GATHER_BUNDLE;
  tlb->active = &tlb->local;
  tlb->batch_count = 0;
  tlb->page_size = 0;
  if (tlb->fullmm) {
    // A nonzero end tells tlb_flush_mmu_tlbonly that there is something to flush, so a teardown of
    // the whole space is flushed even when no range was recorded.
    tlb->start = tlb->end = ~0ul;
  } else {
    // An inverted range means nothing cleared yet: the first tlb_adjust_range replaces both ends,
    // and end == 0 lets the flush be skipped.
    tlb->start = TASK_SIZE;
    tlb->end = 0;
  }
  // Raised for the life of the gather and lowered at the end of tlb_finish_mmu, which reads it to
  // notice another gather on the same mm.
  atomic_inc(&mm->tlb_flush_pending);
}

namespace {

// The first batch keeps its page array inside the gather itself; later ones sit in pages of their
// own, with the array found from the header's container.
page **batch_pages(mmu_gather *tlb, mmu_gather_batch_hdr *b) {
  return b == &tlb->local ? tlb->local_pages : container_of(b, mmu_gather_batch, hdr)->pages;
}

void tlb_range_reset(mmu_gather *tlb) {
  if (tlb->fullmm) {
    tlb->start = tlb->end = ~0ul;
  } else {
    tlb->start = TASK_SIZE;
    tlb->end = 0;
  }
}

// Widens the range to cover the new piece. After a reset, clearing 0x400000 gives 0x400000 to
// 0x401000 with 4 KiB pages; clearing 0x410000 next stretches it to 0x411000, gap included.
void tlb_adjust_range(mmu_gather *tlb, unsigned long address, unsigned long range_size) {
  if (address < tlb->start)
    tlb->start = address;
  if (address + range_size > tlb->end)
    tlb->end = address + range_size;
}

bool tlb_next_batch(mmu_gather *tlb) {
  mmu_gather_batch_hdr *active = tlb->active;
  // A flush empties the batches but leaves them linked, so a later round uses them again before
  // allocating.
  if (active->next) {
    tlb->active = active->next;
    return true;
  }
  // The cap bounds how many pages can wait for a flush. Hitting it is no error: the caller flushes
  // and goes on with the emptied batches.
  if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
    return false;
  // Must not sleep, and may fail quietly, since false merely makes the caller flush earlier.
  auto *batch = reinterpret_cast<mmu_gather_batch *>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
  if (!batch)
    return false;
  tlb->batch_count++;
  batch->hdr.next = nullptr;
  batch->hdr.nr = 0;
  batch->hdr.max = MAX_GATHER_BATCH;
  active->next = &batch->hdr;
  tlb->active = &batch->hdr;
  return true;
}

void tlb_flush_mmu_tlbonly(mmu_gather *tlb) {
  if (!tlb->end)
    return;
  // The recorded range decides whether to flush, not how much: the whole mm is flushed.
  local_flush_tlb_mm(tlb->mm);
  tlb_range_reset(tlb);
}

// Must run after the TLB flush; a page freed earlier could be reused while a stale translation
// still reaches it. Batches fill in order, so the first empty one ends the walk, and filling
// starts over at the local batch.
void tlb_flush_mmu_free(mmu_gather *tlb) {
  for (mmu_gather_batch_hdr *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
    free_pages_and_swap_cache(batch_pages(tlb, batch), static_cast<int>(batch->nr));
    batch->nr = 0;
  }
  tlb->active = &tlb->local;
}

}  // namespace

void tlb_flush_mmu(mmu_gather *tlb) {
  tlb_flush_mmu_tlbonly(tlb);
  tlb_flush_mmu_free(tlb);
}

void tlb_finish_mmu(mmu_gather *tlb, unsigned long start, unsigned long end) {
  // A nested gather may have cleared entries this one still needs flushed.
  if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
    tlb_adjust_range(tlb, start, end - start);
  }
  tlb_flush_mmu(tlb);
  // Just the chained batches are freed, since the local one is part of the gather. The link is
  // read before its page goes away.
  mmu_gather_batch_hdr *next;
  for (mmu_gather_batch_hdr *batch = tlb->local.next; batch; batch = next) {
    next = batch->next;
    free_pages(reinterpret_cast<unsigned long>(container_of(batch, mmu_gather_batch, hdr)), 0);
  }
  tlb->local.next = nullptr;
  atomic_dec(&tlb->mm->tlb_flush_pending);
}

// Queues the page and returns true when the gather is full. The page has been stored even then,
// but the caller must flush before adding another, as the active batch has no slot left.
bool __tlb_remove_page_size(mmu_gather *tlb, page *p, int page_size) {
  tlb->page_size = page_size;
  mmu_gather_batch_hdr *batch = tlb->active;
  batch_pages(tlb, batch)[batch->nr++] = p;
  if (batch->nr == batch->max) {
    if (!tlb_next_batch(tlb))
      return true;
    batch = tlb->active;
  }
  return false;
}

// ---------------------------------------------------------------- zap

namespace {

// Zaps the entries of one table page in [addr, end); returns the address
// where it stopped (end, or earlier after a forced flush).
unsigned long zap_pte_range(mmu_gather *tlb, vm_area_struct *vma, pgd_t *pmd, unsigned long addr,
                            unsigned long end, zap_details *details) {
  mm_struct *mm = tlb->mm;
  bool force_flush = false;
  // Changes are summed here and added to the mm once per call. Each continue below still runs the
  // loop condition, so the entry and the address advance together.
  long rss[NR_MM_COUNTERS] = {};
  pte_t *pte = pte_offset(*pmd, addr);
  do {
    pte_t ptent = *pte;
    if (pte_none(ptent))
      continue;
    if (pte_present(ptent)) {
      page *p = _vm_normal_page(vma, addr, ptent);
      // With a mapping to check, pages of another mapping stay mapped. Private copies made by a
      // write are such pages, which is how unmap_mapping_range spares them.
      if (details && details->check_mapping && p && p->mapping != details->check_mapping)
        continue;
      // The dirty and young bits are taken from the value returned by the clearing, not from the
      // earlier read, so a bit set in between is not lost.
      ptent = ptep_get_and_clear(mm, addr, pte);
      tlb_adjust_range(tlb, addr, PAGE_SIZE);
      // A raw frame or the zero page has no counts to give back; clearing the entry and widening
      // the flush range is enough.
      if (!p)
        continue;
      if (!PageAnon(p)) {
        if (pte_dirty(ptent)) {
          // The dirty bit moves from the entry to the page. The flush is forced at the end of this
          // call so that no stale writable translation keeps writing to a page whose dirty state
          // has already been collected.
          force_flush = true;
          set_page_dirty(p);
        }
        if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ))
          mark_page_accessed(p);
      }
      rss[mm_counter(p)]--;
      page_remove_rmap(p, false);
      if (page_mapcount(p) < 0)
        print_bad_pte(vma, addr, ptent, p);
      if (__tlb_remove_page_size(tlb, p, PAGE_SIZE)) {
        // The gather is full. The break skips the step in the loop condition, so the address is
        // moved on by hand: the caller resumes at the next entry, and a stop at the last one still
        // returns end.
        force_flush = true;
        addr += PAGE_SIZE;
        break;
      }
      continue;
    }
    // Entries that are not present are left alone when details are given, so a zap by
    // unmap_mapping_range leaves swap and migration entries in place.
    if (details)
      continue;
    // A migration entry still counts for its page (the migration holds the
    // page); a swap entry gives its slot back.
    swp_entry_t entry = pte_to_swp_entry(ptent);
    if (is_migration_entry(entry)) {
      rss[mm_counter(migration_entry_to_page(entry))]--;
    } else {
      rss[MM_SWAPENTS]--;
      if (unlikely(!free_swap_and_cache(entry)))
        print_bad_pte(vma, addr, ptent, nullptr);
    }
    pte_clear(mm, addr, pte);
  } while (pte++, addr += PAGE_SIZE, addr != end);

  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (rss[i])
      add_mm_counter(mm, i, rss[i]);
  if (force_flush) {
    // TLB first, then the pages. After this the batches are empty and the caller can resume the
    // range.
    tlb_flush_mmu_tlbonly(tlb);
    tlb_flush_mmu_free(tlb);
  }
  return addr;
}

// Returns the end of this directory entry's span or end, whichever is nearer. The comparison is on
// values less one so that a boundary that wraps to 0 counts as the top. With 4 MiB spans, 0x500000
// up to 0xc00000 gives 0x800000 first, then 0xc00000.
unsigned long pgd_addr_end(unsigned long addr, unsigned long end) {
  unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
  return boundary - 1 < end - 1 ? boundary : end;
}

// Clips the request to the area and does nothing when they don't overlap, so callers may pass a
// range that spans many areas.
void unmap_single_vma(mmu_gather *tlb, vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr,
                      zap_details *details) {
  unsigned long start = max(vma->vm_start, start_addr);
  if (start >= vma->vm_end)
    return;
  unsigned long end = min(vma->vm_end, end_addr);
  if (end <= vma->vm_start)
    return;
  if (start != end)
    unmap_page_range(tlb, vma, start, end, details);
}

}  // namespace

void unmap_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end,
                      zap_details *details) {
  BUG_ON(addr >= end);
  // Cache lines are flushed while the translations still exist. A teardown of the whole space
  // skips this step.
  if (!tlb->fullmm)
    flush_cache_range(vma, addr, end);
  pgd_t *pmd = pmd_of(vma->vm_mm, addr);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    if (pgd_none(*pmd))
      continue;
    if (pmd_bad(*pmd)) {
      pmd_clear_bad(pmd);
      continue;
    }
    unsigned long a = addr;
    // zap_pte_range stops short of next after filling the gather; the loop goes on from the
    // returned address until the table's part is finished, with a chance to reschedule between
    // rounds.
    while ((a = zap_pte_range(tlb, vma, pmd, a, next, details)) != next)
      cond_resched();
    cond_resched();
  } while (pmd++, addr = pgd_addr_end(addr, end), addr != end);
}

// Relies on the list being sorted by address: the first area that starts at or past end_addr ends
// the walk.
void unmap_vmas(mmu_gather *tlb, vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr) {
  for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
    unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
}

void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long size) {
  mm_struct *mm = vma->vm_mm;
  unsigned long end = start + size;
  mmu_gather tlb;
  // Pages waiting in the pending LRU additions hold an extra reference; draining first lets the
  // zap really free them.
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  // The peak resident size is recorded before the zap lowers the counters, otherwise a high point
  // reached just now would be missed.
  update_hiwater_rss(mm);
  for (; vma && vma->vm_start < end; vma = vma->vm_next) {
    unmap_single_vma(&tlb, vma, start, end, nullptr);
    local_flush_tlb_range(vma, start, end);
  }
  tlb_finish_mmu(&tlb, start, end);
}

// Like zap_page_range but for one area, with details passed through. A range reaching outside the
// area is clipped, not refused.
void zap_page_range_single(vm_area_struct *vma, unsigned long address, unsigned long size, zap_details *details) {
  mm_struct *mm = vma->vm_mm;
  unsigned long end = address + size;
  mmu_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, address, end);
  update_hiwater_rss(mm);
  unmap_single_vma(&tlb, vma, address, end, details);
  tlb_finish_mmu(&tlb, address, end);
}

// For raw-frame areas only. Unlike the zaps above, a range that leaves the area is refused with -1
// and nothing is cleared.
int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size) {
  if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
    return -1;
  zap_page_range_single(vma, address, size, nullptr);
  return 0;
}

void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows) {
  pgoff_t first = static_cast<pgoff_t>(holebegin >> PAGE_SHIFT);
  // Rounds the length up to whole pages. With 4 KiB pages, holebegin 0x3000 and holelen 0x1800
  // give first 3 and pages 2, so the last index is 4.
  u64 pages = (static_cast<u64>(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
  zap_details details = {};
  // A null mapping switches the check off, so with even_cows set the private copies are unmapped
  // along with the file's pages.
  details.check_mapping = even_cows ? nullptr : mapping;
  details.first_index = first;
  // Length 0 means to the end; no range passes the largest page offset.
  if (!pages || pages - 1 > ~0ul - first)
    details.last_index = ~0ul;
  else
    details.last_index = first + static_cast<pgoff_t>(pages - 1);

  // Held across the walk so that no area joins or leaves the mapping's tree while its pages are
  // zapped.
  down_write(&mapping->i_mmap_rwsem);
  for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, details.first_index, details.last_index);
       vma; vma = vma_interval_tree_iter_next(vma, details.first_index, details.last_index)) {
    unsigned long vba = vma->vm_pgoff, vea = vba + vma_pages(vma) - 1;
    // Intersects the hole with the area in file pages, then turns the result into addresses. For
    // an area at 0x400000 with vm_pgoff 2 and ten pages, hole 3 to 4 gives address 0x401000 and
    // length 0x2000 with 4 KiB pages.
    unsigned long zba = max(details.first_index, vba), zea = min(details.last_index, vea);
    zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
                          &details);
  }
  up_write(&mapping->i_mmap_rwsem);
}

// ---------------------------------------------------------------- freeing tables

void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
  // Frees the table pages of the range except those that neighbours below floor or from ceiling up
  // may share. With 4 MiB spans, addr 0x500000 and floor 0x480000, the start rounds to 0x400000,
  // lies below floor and moves to 0x800000, so the shared table stays.
  addr &= PGDIR_MASK;
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr)
      return;
  }
  // A ceiling of 0 means no upper limit, as ceiling - 1 wraps to the largest address. One that
  // rounds down to 0 leaves nothing to free. With 4 MiB spans, end 0xd00000 and ceiling 0xe00000
  // cut end to 0x900000, so the table at 0xc00000 is kept.
  if (ceiling) {
    ceiling &= PGDIR_MASK;
    if (!ceiling)
      return;
  }
  if (end - 1 > ceiling - 1)
    end -= PGDIR_SIZE;
  if (addr > end - 1)
    return;
  pgd_t *pmd = pmd_of(tlb->mm, addr);
  do {
    if (pgd_none(*pmd))
      continue;
    if (pmd_bad(*pmd)) {
      pmd_clear_bad(pmd);
      continue;
    }
    // The entry is pointed back at the empty table before the old table is queued, so new lookups
    // no longer find it. The gather frees it after the flush, like a data page.
    page *table = virt_to_page(reinterpret_cast<void *>(*pmd));
    *pmd = reinterpret_cast<unsigned long>(invalid_pte_table);
    mod_zone_page_state(page_zone(table), NR_PAGETABLE, -1);
    tlb_adjust_range(tlb, addr, PGDIR_SIZE);
    if (__tlb_remove_page_size(tlb, table, PAGE_SIZE))
      tlb_flush_mmu(tlb);
    atomic_dec(&tlb->mm->nr_ptes);
  } while (pmd++, addr = pgd_addr_end(addr, end), addr != end);
}

void free_pgtables(mmu_gather *tlb, vm_area_struct *vma, unsigned long floor, unsigned long ceiling) {
  while (vma) {
    // Saved first, since the loop below moves vma on to the last area of a group.
    vm_area_struct *next = vma->vm_next;
    unsigned long addr = vma->vm_start;
    // Areas leave the reverse maps before their tables are freed, so a walk from a page or file
    // can't reach a table that is going away.
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    // Areas close together share one pass over the directory.
    while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
      vma = next;
      next = vma->vm_next;
      unlink_anon_vmas(vma);
      unlink_file_vma(vma);
    }
    // The next group starts more than one directory span past this end, so the two can't share a
    // table; that is why the same floor serves each group.
    free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
    vma = next;
  }
}

// ---------------------------------------------------------------- fork copy

namespace {

// Copies one present entry; returns its cost in progress units.
void copy_one_pte(mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte, vm_area_struct *vma, unsigned long addr,
                  long *rss) {
  unsigned long vm_flags = vma->vm_flags;
  pte_t pte = *src_pte;
  if (is_cow_mapping(vm_flags)) {
    // Both sides write-protected: the next write of either copies.
    *src_pte = pte_wrprotect(pte);
    pte = pte_wrprotect(pte);
  }
  // The child's entry of a shared area starts clean. The parent's entry is untouched here and
  // still carries the dirty bit, so nothing is lost.
  if (vm_flags & VM_SHARED)
    pte = pte_mkclean(pte);
  pte = pte_mkold(pte);
  page *p = _vm_normal_page(vma, addr, pte);
  // The child's entry gets its own reference, map count and resident count, which a zap gives back
  // later. Raw frames and the zero page are copied without them, as the zap won't look for them.
  if (p) {
    get_page(p);
    atomic_inc(&p->_mapcount);
    rss[mm_counter(p)]++;
  }
  (void)src_mm;
  set_pte(dst_pte, pte);
}

int copy_pte_range(mm_struct *dst_mm, mm_struct *src_mm, pgd_t *dst_pmd, pgd_t *src_pmd, vm_area_struct *vma,
                   unsigned long addr, unsigned long end) {
again:
  // Starts from zero on each pass through again, since the previous pass has already added its
  // sums to the child.
  long rss[NR_MM_COUNTERS] = {};
  int error = 0;
  pte_t *dst_pte = pte_alloc_map(dst_mm, dst_pmd, addr);
  if (!dst_pte)
    return -ENOMEM;
  pte_t *src_pte = pte_offset(*src_pmd, addr);
  int progress = 0;
  do {
    // Yield now and then; the copy resumes at this address.
    if (progress >= 32) {
      progress = 0;
      if (need_resched())
        break;
    }
    if (pte_none(*src_pte)) {
      progress++;
      continue;
    }
    if (!pte_present(*src_pte)) {
      // A migration entry is copied and counted for its page; a written one
      // in a copy-on-write area becomes a read entry on both sides. A swap
      // entry takes one more use of its slot.
      swp_entry_t entry = pte_to_swp_entry(*src_pte);
      if (!non_swap_entry(entry)) {
        // A count past 62 may need a continuation page that only a
        // sleeping allocation finds.
        if (swap_duplicate(entry) < 0 &&
            (add_swap_count_continuation(entry, GFP_KERNEL) || swap_duplicate(entry) < 0)) {
          // Leaves the loop but not the function: the entries already copied must be counted in
          // the child first, because its teardown will subtract them.
          error = -ENOMEM;
          break;
        }
        // The child may hold swap entries too: swap-off must find it.
        if (unlikely(list_empty(&dst_mm->mmlist)))
          list_add(&dst_mm->mmlist, &src_mm->mmlist);
        rss[MM_SWAPENTS]++;
        set_pte(dst_pte, *src_pte);
      } else if (is_migration_entry(entry)) {
        pte_t pte = *src_pte;
        rss[mm_counter(migration_entry_to_page(entry))]++;
        // The page may have been writable when the move began. Were the entry left as a write
        // entry, finishing the move would give parent and child a writable mapping of the same
        // page.
        if (is_write_migration_entry(entry) && is_cow_mapping(vma->vm_flags)) {
          make_migration_entry_read(&entry);
          pte = swp_entry_to_pte(entry);
          set_pte(src_pte, pte);
        }
        set_pte(dst_pte, pte);
      } else {
        print_bad_pte(vma, addr, *src_pte, nullptr);
      }
      progress += 8;
      continue;
    }
    copy_one_pte(src_mm, dst_pte, src_pte, vma, addr, rss);
    progress += 8;
  } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (rss[i])
      add_mm_counter(dst_mm, i, rss[i]);
  if (error)
    return error;
  cond_resched();
  // Reached with addr short of end only when the loop yielded.
  if (addr != end)
    goto again;
  return 0;
}

}  // namespace

// Copies the table entries of one area into the child, one directory span at a time. Returns 0 or
// -ENOMEM; after a failure the entries already copied stay in the child.
int copy_page_range(mm_struct *dst_mm, mm_struct *src_mm, vm_area_struct *vma) {
  // Areas that faults can refill are not copied: the child faults them in.
  if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
    return 0;
  unsigned long addr = vma->vm_start, end = vma->vm_end;
  pgd_t *src_pmd = pmd_of(src_mm, addr), *dst_pmd = pmd_of(dst_mm, addr);
  do {
    unsigned long next = pgd_addr_end(addr, end);
    if (pgd_none(*src_pmd))
      continue;
    if (pmd_bad(*src_pmd)) {
      pmd_clear_bad(src_pmd);
      continue;
    }
    if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next))
      return -ENOMEM;
  } while (dst_pmd++, src_pmd++, addr = pgd_addr_end(addr, end), addr != end);
  return 0;
}

// ---------------------------------------------------------------- driver mappings

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot) {
  mm_struct *mm = vma->vm_mm;
  unsigned long end = addr + PAGE_ALIGN(size);
  if (is_cow_mapping(vma->vm_flags)) {
    // A private mapping of raw frames must cover the whole area, so that
    // vm_pgoff tells the frames from private copies.
    if (addr != vma->vm_start || end != vma->vm_end)
      return -EINVAL;
    // _vm_normal_page compares each frame with vm_pgoff plus the page's offset in the area, which
    // works only if the area starts exactly at the first frame.
    vma->vm_pgoff = pfn;
  }
  // Set before the first entry is written, so the frames are recognised as raw wherever the area
  // is examined. On -ENOMEM below, the flags and the entries made so far remain.
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  BUG_ON(addr >= end);
  // Biases pfn so that adding the page number of the address gives the frame. With 4 KiB pages,
  // pfn 0x10000 at address 0x400000 becomes 0xfc00, and address 0x401000 then gives 0xfc00 + 0x401
  // = 0x10001.
  pfn -= addr >> PAGE_SHIFT;
  flush_cache_range(vma, addr, end);
  for (; addr != end; addr += PAGE_SIZE) {
    pte_t *pte = pte_alloc_map(mm, pmd_of(mm, addr), addr);
    if (!pte)
      return -ENOMEM;
    BUG_ON(!pte_none(*pte));
    set_pte_at(mm, addr, pte, pfn_pte(pfn + (addr >> PAGE_SHIFT), prot));
  }
  return 0;
}

// Maps the part of a physical region selected by vm_pgoff. For start 0x10000200 and len 0x1000
// with 4 KiB pages, the region touches two pages from frame 0x10000. With vm_pgoff 1, one page
// from frame 0x10001 remains, so a two-page area is refused.
int vm_iomap_memory(vm_area_struct *vma, unsigned long start, unsigned long len) {
  if (start + len < start)
    return -EINVAL;
  len += start & ~PAGE_MASK;
  unsigned long pfn = start >> PAGE_SHIFT;
  unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
  if (pfn + pages < pfn)
    return -EINVAL;
  if (vma->vm_pgoff > pages)
    return -EINVAL;
  pfn += vma->vm_pgoff;
  pages -= vma->vm_pgoff;
  unsigned long vm_len = vma->vm_end - vma->vm_start;
  if (vm_len >> PAGE_SHIFT > pages)
    return -EINVAL;
  return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

// Calls fn on each entry of the range, creating missing tables on the way, and stops at its first
// nonzero result, which is returned. fn gets the entry present or empty. An empty or wrapping
// range is refused with a warning.
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data) {
  unsigned long end = addr + size;
  if (WARN_ON_ONCE_AT("mm/memory", 2300, addr >= end))
    return -EINVAL;
  for (; addr != end; addr += PAGE_SIZE) {
    pgd_t *pmd = pmd_of(mm, addr);
    if (pgd_none(*pmd)) {
      int err = mm == &init_mm ? __pte_alloc_kernel(pmd, addr) : __pte_alloc(mm, pmd, addr);
      if (err)
        return -ENOMEM;
    }
    pte_t *pte = pte_offset(*pmd, addr);
    int err = fn(pte, virt_to_page(reinterpret_cast<void *>(*pmd)), addr, data);
    if (err)
      return err;
  }
  return 0;
}

namespace {

int insert_page(vm_area_struct *vma, unsigned long addr, page *p, u32 prot) {
  mm_struct *mm = vma->vm_mm;
  // Anonymous pages are refused because the entry is accounted as a file mapping, with a file
  // counter and file reverse map.
  if (PageAnon(p))
    return -EINVAL;
  __flush_dcache_page(p);
  pte_t *pte = pte_alloc_map(mm, pmd_of(mm, addr), addr);
  if (!pte)
    return -ENOMEM;
  if (!pte_none(*pte))
    return -EBUSY;
  // This reference belongs to the entry and is dropped when a zap hands the page to the gather.
  // The caller keeps its own.
  get_page(p);
  add_mm_counter(mm, mm_counter_file(p), 1);
  page_add_file_rmap(p, false);
  set_pte_at(mm, addr, pte, mk_pte(p, prot));
  return 0;
}

// Installs a frame without touching a page structure: no reference, map count or resident count.
// It therefore suits only entries for which _vm_normal_page returns null.
int insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot, bool mkwrite) {
  mm_struct *mm = vma->vm_mm;
  pte_t *pte = pte_alloc_map(mm, pmd_of(mm, addr), addr);
  if (!pte)
    return -ENOMEM;
  if (!pte_none(*pte)) {
    if (mkwrite) {
      // An existing entry of the same frame is made writable all the same.
      if (pte_pfn(*pte) != pfn) {
        WARN_ON_ONCE_AT("mm/memory", 1825, !is_zero_pfn(pte_pfn(*pte)));
        return -EBUSY;
      }
      pte_t entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(*pte)), vma);
      if (ptep_set_access_flags(vma, addr, pte, entry, 1))
        update_mmu_cache(vma, addr, pte);
    }
    return -EBUSY;
  }
  pte_t entry = pfn_pte(pfn, prot);
  if (mkwrite)
    entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(entry)), vma);
  set_pte_at(mm, addr, pte, entry);
  update_mmu_cache(vma, addr, pte);
  return 0;
}

int __vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn, bool mkwrite) {
  BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
  if (addr < vma->vm_start || addr >= vma->vm_end)
    return -EFAULT;
  // Follows the same split as _vm_normal_page, which returns a page for each valid frame of a
  // mixed area. Such a frame must be inserted with a reference, or the zap would drop one that was
  // not taken.
  if (pfn_valid(pfn))
    return insert_page(vma, addr, pfn_to_page(pfn), vma->vm_page_prot);
  return insert_pfn(vma, addr, pfn, vma->vm_page_prot, mkwrite);
}

}  // namespace

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *p) {
  if (addr < vma->vm_start || addr >= vma->vm_end)
    return -EFAULT;
  // A page without references is free or being freed, and mapping it would bring it back to life.
  if (!page_count(p))
    return -EINVAL;
  if (!(vma->vm_flags & VM_MIXEDMAP)) {
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    // The first insertion marks the area mixed, so that its entries are later looked up by frame
    // validity. A raw-frame area can't be turned into a mixed one.
    vma->vm_flags |= VM_MIXEDMAP;
  }
  return insert_page(vma, addr, p, vma->vm_page_prot);
}

int vm_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot) {
  BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
  // The area must be raw or mixed, not both. A raw one must not be copy-on-write, since frames
  // placed freely don't follow the vm_pgoff rule that tells them from copies; in a mixed one, a
  // valid frame would be taken for a counted page.
  BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
  BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
  BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
  if (addr < vma->vm_start || addr >= vma->vm_end)
    return -EFAULT;
  return insert_pfn(vma, addr, pfn, prot, false);
}

int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  return vm_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}
int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  return __vm_insert_mixed(vma, addr, pfn, false);
}
int vm_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  return __vm_insert_mixed(vma, addr, pfn, true);
}

// Finds a present entry and returns pointers into the live table, not a copy. No lock is taken,
// which is why *ptlp is set to null. The start and end of the page are filled in only if both
// pointers are given.
int follow_pte_pmd(mm_struct *mm, unsigned long address, unsigned long *start, unsigned long *end, pte_t **ptepp,
                   pgd_t **pmdpp, void **ptlp) {
  pgd_t *pmd = pmd_of(mm, address);
  if (pgd_none(*pmd) || pmd_bad(*pmd))
    return -EINVAL;
  pte_t *pte = pte_offset(*pmd, address);
  if (!pte_present(*pte))
    return -EINVAL;
  if (start && end) {
    *start = address & PAGE_MASK;
    *end = *start + PAGE_SIZE;
  }
  *ptepp = pte;
  if (pmdpp)
    *pmdpp = pmd;
  if (ptlp)
    *ptlp = nullptr;
  return 0;
}

int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn) {
  if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
    return -EINVAL;
  pte_t *pte;
  int ret = follow_pte_pmd(vma->vm_mm, address, nullptr, nullptr, &pte, nullptr, nullptr);
  if (ret)
    return ret;
  *pfn = pte_pfn(*pte);
  return 0;
}

void print_vma_addr(const char *prefix, unsigned long ip) {
  mm_struct *mm = current->mm;
  // Taking mmap_sem may sleep, so nothing is printed from atomic context or for a task without
  // user memory.
  if (preempt_count() || !mm)
    return;
  down_read(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, ip);
  if (vma && vma->vm_start <= ip && vma->vm_file) {
    // The last component of the file's path is its dentry's name.
    const dentry *d = vma->vm_file->f_path.dentry;
    const char *name = d ? reinterpret_cast<const char *>(d->d_name.name) : "?";
    printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
  }
  up_read(&mm->mmap_sem);
}

// ---------------------------------------------------------------- faults

namespace {

// Results after which there is no page left for the caller to map. VM_FAULT_DONE_COW is not among
// them, so callers handle it apart.
constexpr unsigned FAULT_STOP = VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY;

__always_inline unsigned int do_anonymous_page(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  mm_struct *mm = vma->vm_mm;
  pte_t entry;
  page *p = nullptr;

  if (vma->vm_flags & VM_SHARED)
    return VM_FAULT_SIGBUS;  // a shared area must have a backing
  if (pgd_none(*vmf->pmd) && __pte_alloc(mm, vmf->pmd, vmf->address))
    return VM_FAULT_OOM;

  if (!(vmf->flags & FAULT_FLAG_WRITE)) {
    // Reads map the shared zero page; nothing is allocated or counted.
    entry = pfn_pte(my_zero_pfn(vmf->address), vma->vm_page_prot);
    vmf->pte = pte_offset(*vmf->pmd, vmf->address);
    // The table allocation may have slept, and another thread may have filled the entry. That
    // fault is served, and 0 lets the access run again.
    if (!pte_none(*vmf->pte))
      return 0;
    if (mm_unstable(mm))
      return VM_FAULT_SIGBUS;
  } else {
    // The anon_vma must exist before the page is added to the reverse map further down.
    if (anon_vma_prepare(vma))
      return VM_FAULT_OOM;
    p = alloc_zeroed_user_page(vmf->address);
    if (!p)
      return VM_FAULT_OOM;
    __SetPageUptodate(p);
    entry = mk_pte(p, vma->vm_page_prot);
    // A write fault in an area without VM_WRITE still gets its own page, but the entry stays
    // read-only.
    if (vma->vm_flags & VM_WRITE)
      entry = pte_mkwrite(pte_mkdirty(entry));
    // Looked up after the allocations above, which may sleep. If the entry was filled meanwhile,
    // the new page is dropped.
    vmf->pte = pte_offset(*vmf->pmd, vmf->address);
    if (!pte_none(*vmf->pte)) {
      put_page(p);
      return 0;
    }
    if (mm_unstable(mm)) {
      put_page(p);
      return VM_FAULT_SIGBUS;
    }
    // Counter, reverse map and LRU are settled before the entry becomes visible; the allocation's
    // reference passes to the entry.
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(p, vma, vmf->address, false);
    lru_cache_add_active_or_unevictable(p, vma);
  }
  set_pte_at(mm, vmf->address, vmf->pte, entry);
  update_mmu_cache(vma, vmf->address, vmf->pte);
  return 0;
}

unsigned int __do_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  // The table page comes first so that none is allocated under a page lock.
  if (pgd_none(*vmf->pmd) && !vmf->prealloc_pte) {
    vmf->prealloc_pte = pte_alloc_one();
    if (!vmf->prealloc_pte)
      return VM_FAULT_OOM;
  }
  // When no stop bit and no VM_FAULT_DONE_COW comes back, vmf->page is set and carries a
  // reference, and it is locked on return from here, by the handler or by the lines below.
  unsigned int ret = vma->vm_ops->fault(vmf);
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW))
    return ret;
  if (!(ret & VM_FAULT_LOCKED))
    lock_page(vmf->page);
  return ret;
}

unsigned int do_fault_around(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  unsigned long address = vmf->address;
  unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
  // With 16 pages of 4 KiB the mask clears the low 16 bits. A fault at 0x415000 on file page 0x13
  // gives start 0x410000, off 5 and start_pgoff 0xe; the window then caps the end at 0xe + 15 =
  // 0x1d, if neither the table page nor the area ends sooner.
  unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
  unsigned long start = max(address & mask, vma->vm_start);
  unsigned long off = ((address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
  unsigned long start_pgoff = vmf->pgoff - off;
  // Neither past this table page, nor the area, nor the window.
  unsigned long end_pgoff = start_pgoff - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
  end_pgoff = min(end_pgoff, vma->vm_pgoff + vma_pages(vma) - 1);
  end_pgoff = min(end_pgoff, start_pgoff + nr_pages - 1);

  if (pgd_none(*vmf->pmd)) {
    vmf->prealloc_pte = pte_alloc_one();
    // Not reported as out of memory: filling neighbours is optional, and 0 sends the caller on to
    // the ordinary fault.
    if (!vmf->prealloc_pte)
      return 0;
  }
  // map_pages works from the window's start; the real address is put back before returning, as the
  // ordinary fault may still need it.
  vmf->address = start;
  vma->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);
  unsigned int ret = 0;
  // Neighbours may have been mapped without the page asked for, so the entry of the original
  // address decides. vmf->pte is cleared because alloc_set_pte would otherwise use it as the
  // faulting entry.
  if (vmf->pte) {
    pte_t *pte = pte_offset(*vmf->pmd, address);
    if (!pte_none(*pte))
      ret = VM_FAULT_NOPAGE;
    vmf->pte = nullptr;
  }
  vmf->address = address;
  return ret;
}

unsigned int do_read_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  // Filling around is tried first, and only if the window exceeds one page. If it maps the
  // faulting page, the file's fault handler isn't called.
  if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
    unsigned int ret = do_fault_around(vmf);
    if (ret)
      return ret;
  }
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP)
    return ret;
  ret |= finish_fault(vmf);
  unlock_page(vmf->page);
  // On success the reference from the handler now belongs to the entry; on failure, including an
  // entry filled by someone else, it is dropped here.
  if (ret & FAULT_STOP)
    put_page(vmf->page);
  return ret;
}

unsigned int do_cow_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  if (anon_vma_prepare(vma))
    return VM_FAULT_OOM;
  // Allocated before the handler runs, so that no allocation is needed while the file's page is
  // locked.
  vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (!vmf->cow_page)
    return VM_FAULT_OOM;
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP)
    goto uncharge_out;
  // The handler has filled and mapped the private page itself, so there is no file page to copy,
  // unlock or drop.
  if (ret & VM_FAULT_DONE_COW)
    return ret;
  // The file page stays locked from here until finish_fault is done. Its reference is dropped in
  // both outcomes, since the entry maps the copy.
  copy_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma);
  __SetPageUptodate(vmf->cow_page);
  ret |= finish_fault(vmf);
  unlock_page(vmf->page);
  put_page(vmf->page);
  if (ret & FAULT_STOP)
    goto uncharge_out;
  return ret;
uncharge_out:
  put_page(vmf->cow_page);
  return ret;
}

// A shared page written: dirty it, throttle the writer against the dirty
// limits, and update the file's times when no page-mkwrite did.
void fault_dirty_shared_page(vm_area_struct *vma, page *p) {
  bool page_mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
  bool dirtied = set_page_dirty(p);
  // Noted before the unlock: a truncation may take the page right after.
  address_space *mapping = page_mapping(p);
  unlock_page(p);
  // Throttling may sleep for long, so it comes after the page is unlocked. It runs if the page was
  // newly dirtied, or if a page_mkwrite handler exists, which may have dirtied it already.
  if ((dirtied || page_mkwrite) && mapping)
    balance_dirty_pages_ratelimited(mapping);
  if (!page_mkwrite && vma->vm_file)
    (void)file_update_time(vma->vm_file);
}

// Asks the file system to make the page ready for writing. Three outcomes: an error or
// VM_FAULT_NOPAGE, 0 when the page was truncated, or a result with VM_FAULT_LOCKED and the page
// locked. The handler sees just the two flags set here; the old ones are restored.
unsigned int do_page_mkwrite(vm_fault *vmf) {
  page *p = vmf->page;
  unsigned int old_flags = vmf->flags;
  vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
  unsigned int ret = vmf->vma->vm_ops->page_mkwrite(vmf);
  vmf->flags = old_flags;
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
    return ret;
  if (!(ret & VM_FAULT_LOCKED)) {
    lock_page(p);
    if (!p->mapping) {  // truncated meanwhile: the caller retries
      unlock_page(p);
      return 0;
    }
    ret |= VM_FAULT_LOCKED;
  }
  return ret;
}

unsigned int do_shared_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP)
    return ret;
  if (vma->vm_ops->page_mkwrite) {
    // Unlocked before page_mkwrite, because do_page_mkwrite takes the lock afresh or gets the page
    // back already locked; keeping it would deadlock.
    unlock_page(vmf->page);
    unsigned int tmp = do_page_mkwrite(vmf);
    if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
      put_page(vmf->page);
      return tmp;
    }
  }
  ret |= finish_fault(vmf);
  if (ret & FAULT_STOP) {
    unlock_page(vmf->page);
    put_page(vmf->page);
    return ret;
  }
  // Also unlocks the page. The reference is kept, since the new entry owns it.
  fault_dirty_shared_page(vma, vmf->page);
  return ret;
}

unsigned int do_fault(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  unsigned int ret;
  // Without a handler nothing can supply a page. An empty entry is then an error, while a filled
  // one means the access can simply be tried again.
  if (!vma->vm_ops->fault) {
    if (pgd_none(*vmf->pmd))
      ret = VM_FAULT_SIGBUS;
    else
      ret = pte_none(*pte_offset(*vmf->pmd, vmf->address)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
  } else if (!(vmf->flags & FAULT_FLAG_WRITE)) {
    ret = do_read_fault(vmf);
  } else if (!(vma->vm_flags & VM_SHARED)) {
    ret = do_cow_fault(vmf);
  } else {
    ret = do_shared_fault(vmf);
  }
  // Whichever path ran, a table it set aside but did not install is freed here. alloc_set_pte
  // clears the field when it uses the table.
  if (vmf->prealloc_pte) {
    pte_free(vmf->prealloc_pte);
    vmf->prealloc_pte = nullptr;
  }
  return ret;
}

// Makes the faulting entry writable in place.
void wp_page_reuse(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
  pte_t entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(vmf->orig_pte)), vma);
  if (ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1))
    update_mmu_cache(vma, vmf->address, vmf->pte);
}

// Whether the faulting entry is still the one the fault began with.
bool fault_pte_unchanged(vm_fault *vmf) {
  vmf->pte = pte_offset(*vmf->pmd, vmf->address);
  return *vmf->pte == vmf->orig_pte;
}

// Copies a page for a user address into dst: from src, or for a raw frame
// from the user address itself, without faulting: an old entry is made
// young first so that the processor can load it, and a copy that faults
// anyway is tried once more while the entry stands (cleared when that fails
// too). False when the entry changed meanwhile: the caller drops dst and the
// fault is taken again.
bool cow_user_page(page *dst, page *src, vm_fault *vmf) {
  if (src) {
    copy_user_highpage(dst, src, vmf->address, vmf->vma);
    return true;
  }
  vm_area_struct *vma = vmf->vma;
  if (!pte_young(vmf->orig_pte)) {
    if (!fault_pte_unchanged(vmf))
      return false;
    if (ptep_set_access_flags(vma, vmf->address, vmf->pte, pte_mkyoung(vmf->orig_pte), 0))
      update_mmu_cache(vma, vmf->address, vmf->pte);
    // Making the entry young changed it. Without this refresh wp_page_copy would take the entry
    // for one altered by someone else and throw the copy away.
    vmf->orig_pte = *vmf->pte;
  }
  void *kaddr = kmap_atomic(dst);
  const void __user *uaddr = reinterpret_cast<const void __user *>(vmf->address & PAGE_MASK);
  bool copied = true;
  if (raw_copy_from_user(kaddr, uaddr, PAGE_SIZE)) {
    if (!fault_pte_unchanged(vmf)) {
      copied = false;
    } else if (raw_copy_from_user(kaddr, uaddr, PAGE_SIZE)) {
      WARN_ON_ONCE_AT("mm/memory", 2420, true);
      clear_page(kaddr);
    }
  }
  if (copied)
    flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
  kunmap_atomic(kaddr);
  return copied;
}

// Replaces the faulting entry by a private copy. The caller hands over one reference on the old
// page, if there is one, and it is dropped on each way out. Returns VM_FAULT_WRITE if the copy
// went in, 0 if the entry changed first.
unsigned int wp_page_copy(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  mm_struct *mm = vma->vm_mm;
  page *old_page = vmf->page, *new_page;
  bool page_copied = false;

  if (anon_vma_prepare(vma))
    goto oom;
  // The zero page needs no copying: a cleared page has the same contents.
  if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
    new_page = alloc_zeroed_user_page(vmf->address);
    if (!new_page)
      goto oom;
  } else {
    new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!new_page)
      goto oom;
    if (!cow_user_page(new_page, old_page, vmf)) {
      // Another path handled the fault: nothing to do (no old page: a raw frame).
      put_page(new_page);
      return 0;
    }
  }
  __SetPageUptodate(new_page);

  vmf->pte = pte_offset(*vmf->pmd, vmf->address);
  // The allocation and copy may have slept. If the entry differs now, new_page stays as it is and
  // is released below.
  if (*vmf->pte == vmf->orig_pte) {
    if (old_page) {
      // A file page replaced by a copy moves one count from its file counter to the anonymous one.
      // Anonymous to anonymous changes nothing, and a raw frame or the zero page was not counted,
      // so there is just the addition.
      if (!PageAnon(old_page)) {
        add_mm_counter(mm, mm_counter_file(old_page), -1);
        add_mm_counter(mm, MM_ANONPAGES, 1);
      }
    } else {
      add_mm_counter(mm, MM_ANONPAGES, 1);
    }
    flush_cache_page(vma, vmf->address, pte_pfn(vmf->orig_pte));
    pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(new_page, vma->vm_page_prot)), vma);
    // The old translation is cleared and flushed before the new one is set, so no access can still
    // use the old page once writes go to the copy.
    ptep_clear_flush(vma, vmf->address, vmf->pte);
    page_add_new_anon_rmap(new_page, vma, vmf->address, false);
    lru_cache_add_active_or_unevictable(new_page, vma);
    set_pte_at(mm, vmf->address, vmf->pte, entry);
    update_mmu_cache(vma, vmf->address, vmf->pte);
    // The old page loses this mapping only once the new entry is in place.
    if (old_page)
      page_remove_rmap(old_page, false);
    new_page = old_page;  // its entry's reference is dropped below
    page_copied = true;
  }
  if (new_page)
    put_page(new_page);
  // This drops the caller's reference; the one above was the replaced entry's. In a locked area
  // the old page is first released from its mlocked state, because this area no longer maps it.
  if (old_page) {
    if (page_copied && (vma->vm_flags & VM_LOCKED)) {
      lock_page(old_page);
      if (test_page_flag(old_page, PG_mlocked))
        munlock_vma_page(old_page);
      unlock_page(old_page);
    }
    put_page(old_page);
  }
  return page_copied ? VM_FAULT_WRITE : 0;
oom:
  if (old_page)
    put_page(old_page);
  return VM_FAULT_OOM;
}

unsigned int finish_mkwrite_fault(vm_fault *vmf) {
  WARN_ON_ONCE_AT("mm/memory", 2720, !(vmf->vma->vm_flags & VM_SHARED));
  vmf->pte = pte_offset(*vmf->pmd, vmf->address);
  // The handler may have slept. If the entry changed, VM_FAULT_NOPAGE makes the access run again
  // and take a new fault.
  if (*vmf->pte != vmf->orig_pte)
    return VM_FAULT_NOPAGE;
  wp_page_reuse(vmf);
  return 0;
}

unsigned int wp_pfn_shared(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
    vmf->flags |= FAULT_FLAG_MKWRITE;
    unsigned int ret = vma->vm_ops->pfn_mkwrite(vmf);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
      return ret;
    return finish_mkwrite_fault(vmf);
  }
  wp_page_reuse(vmf);
  return VM_FAULT_WRITE;
}

unsigned int wp_page_shared(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  // Keeps the page alive while the handler sleeps and while fault_dirty_shared_page uses it after
  // unlocking.
  get_page(vmf->page);
  if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
    unsigned int tmp = do_page_mkwrite(vmf);
    if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
      put_page(vmf->page);
      return tmp;
    }
    tmp = finish_mkwrite_fault(vmf);
    if (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) {
      // A nonzero result without error from do_page_mkwrite means the page came back locked, so it
      // must be unlocked on this way out.
      unlock_page(vmf->page);
      put_page(vmf->page);
      return tmp;
    }
  } else {
    wp_page_reuse(vmf);
    // Locked here because fault_dirty_shared_page expects a locked page and unlocks it.
    lock_page(vmf->page);
  }
  fault_dirty_shared_page(vma, vmf->page);
  put_page(vmf->page);
  return VM_FAULT_WRITE;
}

// Decides what a write to a read-only entry does. Entries without a page go to the raw-frame path
// if shared and writable, else are copied. An anonymous page with no other user is made writable
// in place, a page of a shared writable area is reused after telling its file system, and the rest
// are copied.
unsigned int do_wp_page(vm_fault *vmf) {
  vm_area_struct *vma = vmf->vma;
  vmf->page = _vm_normal_page(vma, vmf->address, vmf->orig_pte);
  if (!vmf->page) {
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
      return wp_pfn_shared(vmf);
    return wp_page_copy(vmf);
  }
  page *p = vmf->page;
  if (PageAnon(p)) {
    // When the lock is taken, sleeping for it needs an extra reference, as the entry may lose the
    // page meanwhile. The entry is then compared again, and 0 is returned if it changed.
    if (!trylock_page(p)) {
      get_page(p);
      lock_page(p);
      if (*vmf->pte != vmf->orig_pte) {
        unlock_page(p);
        put_page(p);
        return 0;
      }
      put_page(p);
    }
    int total_map_swapcount;
    if (reuse_swap_page(p, &total_map_swapcount)) {
      // The only mapper: the page becomes this area's own.
      if (total_map_swapcount == 1)
        page_move_anon_rmap(p, vma);
      unlock_page(p);
      wp_page_reuse(vmf);
      return VM_FAULT_WRITE;
    }
    unlock_page(p);
  } else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
    return wp_page_shared(vmf);
  }
  // The reference that wp_page_copy drops at its end.
  get_page(p);
  return wp_page_copy(vmf);
}

unsigned int do_swap_page(vm_fault *vmf) {
  swp_entry_t entry = pte_to_swp_entry(vmf->orig_pte);
  // A page being moved: wait for the move and fault again.
  if (is_migration_entry(entry)) {
    migration_entry_wait(vmf->vma->vm_mm, vmf->pmd, vmf->address);
    return 0;
  }
  vm_area_struct *vma = vmf->vma;
  if (non_swap_entry(entry)) {
    print_bad_pte(vma, vmf->address, vmf->orig_pte, nullptr);
    return VM_FAULT_SIGBUS;
  }
  unsigned int ret = 0;
  vma_swap_readahead swap_ra;
  bool vma_readahead = swap_use_vma_readahead();
  page *p = nullptr;
  if (vma_readahead)
    p = swap_readahead_detect(vmf, &swap_ra);
  if (!p)
    p = lookup_swap_cache(entry, vma_readahead ? vma : nullptr, vmf->address);
  if (!p) {
    if (vma_readahead)
      p = do_swap_page_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf, &swap_ra);
    else
      p = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, vmf->address);
    if (!p) {
      // Another thread may have brought it in meanwhile.
      return *pte_offset(*vmf->pmd, vmf->address) == vmf->orig_pte ? VM_FAULT_OOM : 0;
    }
    // Set when the page was not in the swap cache and had to be brought in, and kept in the result
    // even if a check below sends the fault back.
    ret = VM_FAULT_MAJOR;
  }
  if (!lock_page_or_retry(p, vma->vm_mm, vmf->flags)) {
    put_page(p);
    return ret | VM_FAULT_RETRY;
  }
  // Taken out of the swap cache, or given another slot, while we slept.
  if (!PageSwapCache(p) || p->private_data != entry.val) {
    unlock_page(p);
    put_page(p);
    return ret;
  }
  vmf->pte = pte_offset(*vmf->pmd, vmf->address);
  // Another thread may have mapped the page while this one waited for the lock; the counters and
  // the slot's use are then already settled.
  if (*vmf->pte != vmf->orig_pte) {
    unlock_page(p);
    put_page(p);
    return ret;
  }
  // The page is in the cache but its contents did not arrive, so mapping it would expose bad data.
  if (!PageUptodate(p)) {
    unlock_page(p);
    put_page(p);
    return VM_FAULT_SIGBUS;
  }
  mm_struct *mm = vma->vm_mm;
  add_mm_counter(mm, MM_ANONPAGES, 1);
  add_mm_counter(mm, MM_SWAPENTS, -1);
  pte_t pte = mk_pte(p, vma->vm_page_prot);
  int exclusive = 0;
  // A write to a page with no other user is settled at once. Clearing FAULT_FLAG_WRITE keeps
  // do_wp_page from running below; a shared page keeps the flag and is copied there.
  if ((vmf->flags & FAULT_FLAG_WRITE) && reuse_swap_page(p, nullptr)) {
    pte = maybe_mkwrite(pte_mkdirty(pte), vma);
    vmf->flags &= ~FAULT_FLAG_WRITE;
    ret |= VM_FAULT_WRITE;
    exclusive = RMAP_EXCLUSIVE;
  }
  set_pte_at(mm, vmf->address, vmf->pte, pte);
  // do_wp_page and wp_page_copy compare the live entry with orig_pte, so it must now hold the
  // entry just installed, not the swap entry.
  vmf->orig_pte = pte;
  do_page_add_anon_rmap(p, vma, vmf->address, exclusive);
  activate_page(p);
  // Gives back the use of the slot that the replaced entry held. The reference from the lookup or
  // read stays with the new entry.
  swap_free(entry);
  if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageMlocked(p))
    try_to_free_swap(p);
  unlock_page(p);
  if (vmf->flags & FAULT_FLAG_WRITE) {
    unsigned int wp = do_wp_page(vmf);
    if (wp & VM_FAULT_ERROR)
      return wp & VM_FAULT_ERROR;
    return ret | wp;
  }
  update_mmu_cache(vma, vmf->address, vmf->pte);
  return ret;
}

// Out of line, so that the anonymous fault decided at the entry keeps only
// the registers it needs.
noinline unsigned int handle_pte_fault(vm_fault *vmf) {
  if (pgd_none(*vmf->pmd)) {
    vmf->pte = nullptr;
  } else {
    // The fault works from this copy of the entry; later steps compare the live entry with it to
    // detect a change. A null vmf->pte marks an empty entry and makes alloc_set_pte look it up
    // itself.
    vmf->pte = pte_offset(*vmf->pmd, vmf->address);
    vmf->orig_pte = *vmf->pte;
    if (pte_none(vmf->orig_pte))
      vmf->pte = nullptr;
  }
  if (!vmf->pte)
    return vma_is_anonymous(vmf->vma) ? do_anonymous_page(vmf) : do_fault(vmf);
  if (!pte_present(vmf->orig_pte))
    return do_swap_page(vmf);

  pte_t entry = vmf->orig_pte;
  if (*vmf->pte != entry)
    return 0;
  if (vmf->flags & FAULT_FLAG_WRITE) {
    if (!pte_write(entry))
      return do_wp_page(vmf);
    entry = pte_mkdirty(entry);
  }
  entry = pte_mkyoung(entry);
  // A changed entry needs the new translation loaded. If nothing changed, the entry already
  // allowed the access and a write fault came from a stale TLB entry, so that one page is flushed.
  if (ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_FLAG_WRITE))
    update_mmu_cache(vmf->vma, vmf->address, vmf->pte);
  else if (vmf->flags & FAULT_FLAG_WRITE)
    local_flush_tlb_page(vmf->vma, vmf->address);  // a spurious fault
  return 0;
}

}  // namespace

unsigned int finish_fault(vm_fault *vmf) {
  page *p;
  // A write to a private area maps the copy prepared by do_cow_fault; reads and shared writes map
  // the file's own page.
  if ((vmf->flags & FAULT_FLAG_WRITE) && !(vmf->vma->vm_flags & VM_SHARED))
    p = vmf->cow_page;
  else
    p = vmf->page;
  if (!(vmf->vma->vm_flags & VM_SHARED) && mm_unstable(vmf->vma->vm_mm))
    return VM_FAULT_SIGBUS;
  return alloc_set_pte(vmf, p);
}

// Maps p at the faulting address and accounts for it. On success the entry takes over the caller's
// reference; on any other result the reference remains the caller's to drop.
unsigned int alloc_set_pte(vm_fault *vmf, page *p) {
  vm_area_struct *vma = vmf->vma;
  mm_struct *mm = vma->vm_mm;
  bool write = vmf->flags & FAULT_FLAG_WRITE;
  if (!vmf->pte) {
    if (pgd_none(*vmf->pmd)) {
      if (vmf->prealloc_pte) {
        // Installs the table set aside earlier and counts it now, as pte_alloc_one did not add it
        // to nr_ptes. Clearing the field keeps do_fault from freeing a live table.
        atomic_inc(&mm->nr_ptes);
        *vmf->pmd = reinterpret_cast<unsigned long>(page_address(vmf->prealloc_pte));
        vmf->prealloc_pte = nullptr;
      } else if (__pte_alloc(mm, vmf->pmd, vmf->address)) {
        return VM_FAULT_OOM;
      }
    }
    vmf->pte = pte_offset(*vmf->pmd, vmf->address);
  }
  if (!pte_none(*vmf->pte))
    return VM_FAULT_NOPAGE;
  pte_t entry = mk_pte(p, vma->vm_page_prot);
  if (write)
    entry = maybe_mkwrite(pte_mkdirty(entry), vma);
  // A private write adds a new anonymous page that must also join the LRU; otherwise the page is
  // accounted as file-backed.
  if (write && !(vma->vm_flags & VM_SHARED)) {
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(p, vma, vmf->address, false);
    lru_cache_add_active_or_unevictable(p, vma);
  } else {
    add_mm_counter(mm, mm_counter_file(p), 1);
    page_add_file_rmap(p, false);
  }
  set_pte_at(mm, vmf->address, vmf->pte, entry);
  update_mmu_cache(vma, vmf->address, vmf->pte);
  return 0;
}

namespace {

// The fault record as the entry fills it. Every field named, so the record
// is filled by plain stores rather than cleared by a call first.
__always_inline vm_fault fault_record(vm_area_struct *vma, unsigned long address, unsigned int flags, pgd_t *pmd) {
  // Pages of a file area follow its mapping's mask, with I/O and file-system
  // reclaim allowed.
  const gfp_t gfp_mask =
      vma->vm_file ? mapping_gfp_mask(vma->vm_file->f_mapping) | __GFP_FS | __GFP_IO : GFP_KERNEL;
  // The offset is computed from the page's start. With 4 KiB pages, address 0x402abc in an area at
  // 0x400000 with vm_pgoff 5 gives page_addr 0x402000 and pgoff 7.
  const unsigned long page_addr = address & PAGE_MASK;
  return {
      .vma = vma,
      .flags = flags,
      .gfp_mask = gfp_mask,
      .pgoff = vma->vm_pgoff + ((page_addr - vma->vm_start) >> PAGE_SHIFT),
      .address = page_addr,
      .pmd = pmd,
      .pud = pmd,
      .orig_pte = 0,
      .cow_page = nullptr,
      .page = nullptr,
      .pte = nullptr,
      .ptl = nullptr,
      .prealloc_pte = nullptr,
  };
}

}  // namespace

unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags) {
  // The fault may sleep or reschedule. A task still marked as waiting could then lose the
  // processor with nothing due to wake it.
  __set_current_state(TASK_RUNNING);
  pgd_t *pmd = pmd_of(vma->vm_mm, address);
  // An empty entry of an anonymous area, the commonest fault, is decided
  // here, where its record stays private to the anonymous fault and needs
  // no fields that fault does not read.
  if (vma_is_anonymous(vma) && (pgd_none(*pmd) || pte_none(*pte_offset(*pmd, address)))) {
    vm_fault vmf = fault_record(vma, address, flags, pmd);
    return do_anonymous_page(&vmf);
  }
  vm_fault vmf = fault_record(vma, address, flags, pmd);
  return handle_pte_fault(&vmf);
}

}  // namespace zavik

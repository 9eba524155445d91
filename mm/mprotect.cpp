// Changing the access rights of a range: mprotect splits and merges areas
// so that the new rights cover exactly the range, charges private memory
// that becomes writable to the commit count, and rewrites the page-table
// entries in place with the new protection.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/sched.h>
#include <zavik/swapops.h>
#include <zavik/sys.h>
#include <zavik/syscalls.h>

#include "pte.h"

namespace zavik {

namespace {

constexpr unsigned long PROT_SEM = 0x10;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;

// The frame, the caching attribute and the accessed and modified bits stay;
// the rest of an entry comes from the new protection.
constexpr pte_t PTE_KEEP_MASK = 0xFFFFFE0C;
constexpr pte_t PTE_PROT_MASK = 0x1F3;
static_assert((PTE_KEEP_MASK & PTE_PROT_MASK) == 0 && (PTE_KEEP_MASK | PTE_PROT_MASK) == 0xFFFFFFFF);

// The end of the 4 MiB unit holding addr, or end when that comes first.
unsigned long unit_end(unsigned long addr, unsigned long end) {
  unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
  return boundary - 1 < end - 1 ? boundary : end;
}

unsigned long change_pte_range(mm_struct *mm, pgd_t *pmd, unsigned long addr, unsigned long end, pgprot_t newprot,
                               int dirty_accountable) {
  unsigned long pages = 0;
  pte_t *pte = pte_offset(*pmd, addr);
  for (; addr < end; addr += PAGE_SIZE, pte++) {
    pte_t old = *pte;
    if (pte_present(old)) {
      pte_t ptent = (ptep_get_and_clear(mm, addr, pte) & PTE_KEEP_MASK) | (newprot & PTE_PROT_MASK);
      // A page known to be dirty takes no write fault just to be counted.
      if (dirty_accountable && pte_dirty(ptent))
        ptent = pte_mkwrite(ptent);
      set_pte(pte, ptent);
      pages++;
    } else if (is_swap_pte(old)) {
      swp_entry_t entry = pte_to_swp_entry(old);
      if (is_write_migration_entry(entry)) {
        // The page comes back read-only, so a write faults again.
        make_migration_entry_read(&entry);
        set_pte(pte, swp_entry_to_pte(entry));
        pages++;
      }
    }
  }
  return pages;
}

}  // namespace

unsigned long change_protection_range(vm_area_struct *vma, unsigned long start, unsigned long end, pgprot_t newprot,
                                      int dirty_accountable) {
  mm_struct *mm = vma->vm_mm;
  BUG_ON(start >= end);
  flush_cache_range(vma, start, end);
  atomic_inc(&mm->tlb_flush_pending);
  unsigned long pages = 0;
  for (unsigned long addr = start, next; addr < end; addr = next) {
    next = unit_end(addr, end);
    pgd_t *pmd = pmd_of(mm, addr);
    if (pgd_none(*pmd))
      continue;
    if (pmd_bad(*pmd)) {
      pmd_clear_bad(pmd);
      continue;
    }
    pages += change_pte_range(mm, pmd, addr, next, newprot, dirty_accountable);
    cond_resched();
  }
  if (pages)
    flush_tlb_range(vma, start, end);
  atomic_dec(&mm->tlb_flush_pending);
  return pages;
}

unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, pgprot_t newprot,
                                int dirty_accountable, int prot_numa) {
  (void)prot_numa;  // no NUMA hinting on one node
  return change_protection_range(vma, start, end, newprot, dirty_accountable);
}

int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags) {
  mm_struct *mm = vma->vm_mm;
  unsigned long oldflags = vma->vm_flags;
  long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
  unsigned long charged = 0;
  if (newflags == oldflags) {
    *pprev = vma;
    return 0;
  }
  if (newflags & VM_WRITE) {
    // Writable private memory counts as data against its limit.
    if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
      return -ENOMEM;
    if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
      charged = nrpages;
      if (__vm_enough_memory(mm, static_cast<long>(charged), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
      newflags |= VM_ACCOUNT;
    }
  }

  unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  *pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  if (*pprev) {
    vma = *pprev;
  } else {
    *pprev = vma;
    int error = 0;
    if (start != vma->vm_start)
      error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->vm_end)
      error = split_vma(mm, vma, end, 0);
    if (error) {
      vm_unacct_memory(static_cast<long>(charged));
      return error;
    }
  }

  vma->vm_flags = newflags;
  int dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
  vma_set_page_prot(vma);
  change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
  // A locked private area made writable breaks copy-on-write now, so that
  // its first write does not need memory.
  if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
    populate_vma_page_range(vma, start, end, nullptr);
  vm_stat_account(mm, oldflags, -nrpages);
  vm_stat_account(mm, newflags, nrpages);
  return 0;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot) {
  const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
    return -EINVAL;
  const bool rier = (task_personality(current) & READ_IMPLIES_EXEC) && (prot & PROT_READ);
  if (start & ~PAGE_MASK)
    return -EINVAL;
  if (!len)
    return 0;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  if (end <= start)
    return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM | PROT_GROWSDOWN | PROT_GROWSUP))
    return -EINVAL;
  prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
  const unsigned long reqprot = prot;

  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  int error = -ENOMEM;
  vm_area_struct *vma = find_vma(mm, start);
  vm_area_struct *prev;
  if (!vma)
    goto out;
  prev = vma->vm_prev;
  if (grows & PROT_GROWSDOWN) {
    if (vma->vm_start >= end)
      goto out;
    start = vma->vm_start;
    error = -EINVAL;
    if (!(vma->vm_flags & VM_GROWSDOWN))
      goto out;
  } else {
    if (vma->vm_start > start)
      goto out;
    // No area grows upwards.
    error = -EINVAL;
    if (grows & PROT_GROWSUP)
      goto out;
  }
  if (start > vma->vm_start)
    prev = vma;

  for (unsigned long nstart = start;;) {
    if (rier && (vma->vm_flags & VM_MAYEXEC))
      prot |= PROT_EXEC;
    unsigned long newflags = (prot & (VM_READ | VM_WRITE | VM_EXEC)) | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
    // Each right needs its may-right (one nibble up).
    if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
      error = -EACCES;
      goto out;
    }
    unsigned long tmp = min(vma->vm_end, end);
    error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
    if (error)
      goto out;
    nstart = max(tmp, prev->vm_end);
    if (nstart >= end)
      goto out;
    vma = prev->vm_next;
    if (!vma || vma->vm_start != nstart) {
      error = -ENOMEM;
      goto out;
    }
    prot = reqprot;
  }
out:
  up_write(&mm->mmap_sem);
  return error;
}

}  // namespace zavik

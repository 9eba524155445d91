// Growing, shrinking and moving a mapping: mremap grows an area in place
// when the space behind it is free, and otherwise (when allowed) moves it,
// carrying its page-table entries to the new place so that no page is
// copied.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mman.h>
#include <zavik/printk.h>
#include <zavik/rmap.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sys.h>

#include "pte.h"

namespace zavik {

namespace {

// Resizes or relocates one range of the current process under a write-held mmap_sem. sys_mremap
// checks the arguments and picks a path: a fixed destination, a shrink, growth in place or a move.
// vma_to_resize must approve and charge a growth first, and the function holding the charged count
// gives it back on failure. move_vma creates the second area, has move_page_tables carry the
// entries over through move_ptes, then unmaps the source, or the destination if that failed.
// Errors travel as negative codes cast to unsigned long, in the same value as an address.
constexpr unsigned long MREMAP_MAYMOVE = 0x1;
constexpr unsigned long MREMAP_FIXED = 0x2;
// Entries moved between two chances to reschedule.
constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

// A reverse walk must not see a page in neither or both places.
void take_rmap_locks(vm_area_struct *vma) {
  // The file lock is the outer one and the anon_vma lock nests inside it; an area with private
  // file pages can need both.
  if (vma->vm_file)
    down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
  if (vma->anon_vma)
    anon_vma_lock_write(vma->anon_vma);
}

void drop_rmap_locks(vm_area_struct *vma) {
  if (vma->anon_vma)
    anon_vma_unlock_write(vma->anon_vma);
  if (vma->vm_file)
    up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

// Moves the entries of one batch. The caller keeps both ranges inside a single page table each, so
// stepping the two pointers never runs off a table.
void move_ptes(vm_area_struct *vma, pgd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               vm_area_struct *new_vma, pgd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks) {
  mm_struct *mm = vma->vm_mm;
  unsigned long len = old_end - old_addr;
  bool force_flush = false;
  if (need_rmap_locks)
    take_rmap_locks(vma);
  pte_t *old_pte = pte_offset(*old_pmd, old_addr);
  pte_t *new_pte = pte_offset(*new_pmd, new_addr);
  for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
    if (pte_none(*old_pte))
      continue;
    pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
    // Swap entries are moved too, but the TLB can hold only present ones, so a batch without any
    // needs no flush.
    if (pte_present(pte))
      force_flush = true;
    set_pte_at(new_vma->vm_mm, new_addr, new_pte, pte);
  }
  // The loop has advanced old_addr to old_end, so the start is recomputed from len. The flush
  // comes before the rmap locks are dropped.
  if (force_flush)
    flush_tlb_range(vma, old_end - len, old_end);
  if (need_rmap_locks)
    drop_rmap_locks(vma);
}

}  // namespace

// Returns how many bytes were dealt with, which is less than len only when a page table for the
// new place could not be allocated.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks) {
  mm_struct *mm = vma->vm_mm;
  unsigned long old_end = old_addr + len;
  flush_cache_range(vma, old_addr, old_end);
  for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
    cond_resched();
    // Distance to the end of the old page table's span; an address already on a boundary gets a
    // full PGDIR_SIZE.
    extent = ((old_addr + PGDIR_SIZE) & PGDIR_MASK) - old_addr;
    if (extent > old_end - old_addr)
      extent = old_end - old_addr;
    pgd_t *old_pmd = pmd_of(mm, old_addr);
    // Nothing is mapped under this entry, so the whole extent is skipped, yet it counts as moved.
    if (pgd_none(*old_pmd))
      continue;
    pgd_t *new_pmd = pmd_of(new_vma->vm_mm, new_addr);
    if (pgd_none(*new_pmd) && __pte_alloc(new_vma->vm_mm, new_pmd, new_addr))
      break;
    // The new address may sit elsewhere in its own table. With 10 pages left in the old table and
    // 4 in the new, this round moves 4 and the next at most 6.
    unsigned long next = ((new_addr + PGDIR_SIZE) & PGDIR_MASK) - new_addr;
    extent = min(extent, next);
    extent = min(extent, LATENCY_LIMIT);
    move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
  }
  // For a start of 0x10000 and len 0x5000, stopping at 0x13000 gives 0x5000 + 0x13000 - 0x15000 =
  // 0x3000.
  return len + old_addr - old_end;
}

namespace {

unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, bool *locked) {
  mm_struct *mm = vma->vm_mm;
  unsigned long vm_flags = vma->vm_flags;
  // The unmap below may split an area into three.
  if (mm->map_count >= sysctl_max_map_count - 3)
    return static_cast<unsigned long>(-ENOMEM);

  // The file offset must follow the pages: an area with vm_pgoff 5, moved from its fourth page on,
  // gives the new area offset 8.
  unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
  bool need_rmap_locks;
  vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!new_vma)
    return static_cast<unsigned long>(-ENOMEM);

  int err = 0;
  unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
  // The driver's hook runs only after a complete move, and its error undoes the move just as a
  // short one does.
  if (moved_len < old_len)
    err = -ENOMEM;
  else if (vma->vm_ops && vma->vm_ops->mremap)
    err = vma->vm_ops->mremap(new_vma);
  if (err) {
    // Put back what moved and unmap the new place instead of the old.
    move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
    // From here on the new area plays the part of the old, so the same unmapping code below
    // removes it, and the error code is returned in place of the address.
    vma = new_vma;
    old_len = new_len;
    old_addr = new_addr;
    new_addr = static_cast<unsigned long>(err);
  }

  // The old charge stays with what is left of the old area.
  unsigned long excess = 0;
  bool split = false;
  if (vm_flags & VM_ACCOUNT) {
    // With the flag cleared, the unmap does not give back the charge for old_len: it passes to the
    // new area, or stays with the old one after a failed move. Taking 4 pages from the middle of a
    // 10-page area leaves an excess of 6 in two pieces, and both get the flag back below.
    vma->vm_flags &= ~VM_ACCOUNT;
    excess = vma->vm_end - vma->vm_start - old_len;
    if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
      split = true;
  }

  // Both areas are counted until the unmap is done, so the peak is saved here and restored
  // afterwards to keep that passing sum out of it.
  unsigned long hiwater_vm = mm->hiwater_vm;
  vm_stat_account(mm, vma->vm_flags, static_cast<long>(new_len >> PAGE_SHIFT));
  if (do_munmap(mm, old_addr, old_len) < 0) {
    // The split failed: only the counts can be put right.
    vm_unacct_memory(static_cast<long>(excess >> PAGE_SHIFT));
    excess = 0;
  }
  mm->hiwater_vm = hiwater_vm;
  if (excess) {
    vma->vm_flags |= VM_ACCOUNT;
    if (split)
      vma->vm_next->vm_flags |= VM_ACCOUNT;
  }
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += new_len >> PAGE_SHIFT;
    *locked = true;
  }
  return new_addr;
}

// The area at addr, checked for growing from old_len to new_len, with the
// growth charged (reported in *charged); or an error pointer.
vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long *charged) {
  mm_struct *mm = current->mm;
  vm_area_struct *vma = find_vma(mm, addr);
  // find_vma returns the first area ending above addr, which may begin after it; then addr itself
  // is unmapped.
  if (!vma || vma->vm_start > addr)
    return ERR_PTR<vm_area_struct>(-EFAULT);
  // A zero old_len asks for a second mapping of the same pages, which only a shared area can give.
  if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
              current->comm, current->pid);
    }
    return ERR_PTR<vm_area_struct>(-EINVAL);
  }
  if (old_len > vma->vm_end - addr)
    return ERR_PTR<vm_area_struct>(-EFAULT);
  if (new_len == old_len)
    return vma;
  unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
  // A sum smaller than pgoff means the page offset wrapped around.
  if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
    return ERR_PTR<vm_area_struct>(-EINVAL);
  if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
    return ERR_PTR<vm_area_struct>(-EFAULT);
  if (vma->vm_flags & VM_LOCKED) {
    u64 locked = (static_cast<u64>(mm->locked_vm) << PAGE_SHIFT) + new_len - old_len;
    if (locked > rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
      return ERR_PTR<vm_area_struct>(-EAGAIN);
  }
  // Callers deal with shrinking beforehand, so new_len - old_len cannot go below zero here.
  if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
    return ERR_PTR<vm_area_struct>(-ENOMEM);
  if (vma->vm_flags & VM_ACCOUNT) {
    unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
    if (__vm_enough_memory(mm, static_cast<long>(pages), capable(CAP_SYS_ADMIN)))
      return ERR_PTR<vm_area_struct>(-ENOMEM);
    *charged = pages;
  }
  return vma;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        bool *locked) {
  mm_struct *mm = current->mm;
  if (new_addr & ~PAGE_MASK)
    return static_cast<unsigned long>(-EINVAL);
  // Testing new_len first keeps TASK_SIZE - new_len from wrapping.
  if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
    return static_cast<unsigned long>(-EINVAL);
  // Ranges that merely touch pass: 0x10000 to 0x12000 may move to 0x12000, but not to 0x11000.
  if (addr + old_len > new_addr && new_addr + new_len > addr)
    return static_cast<unsigned long>(-EINVAL);  // the two ranges overlap
  // The destination is cleared before the source is checked, so a later failure still leaves it
  // unmapped.
  int err = do_munmap(mm, new_addr, new_len);
  if (err)
    return static_cast<unsigned long>(err);
  if (old_len >= new_len) {
    err = do_munmap(mm, addr + new_len, old_len - new_len);
    // With equal lengths there is no tail to unmap, so an error from the zero-length call is
    // ignored.
    if (err && old_len != new_len)
      return static_cast<unsigned long>(err);
    old_len = new_len;
  }
  unsigned long charged = 0;
  vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
  if (IS_ERR(vma))
    return PTR_ERR<unsigned long>(vma);
  unsigned long map_flags = MAP_FIXED;
  if (vma->vm_flags & VM_MAYSHARE)
    map_flags |= MAP_SHARED;
  unsigned long ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                        vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
  if (!IS_ERR_VALUE(ret))
    ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
  if (IS_ERR_VALUE(ret))
    vm_unacct_memory(static_cast<long>(charged));
  return ret;
}

// The area can grow by delta bytes where it stands.
bool vma_expandable(vm_area_struct *vma, unsigned long delta) {
  unsigned long end = vma->vm_end + delta;
  if (end < vma->vm_end)
    return false;
  if (vma->vm_next && vma->vm_next->vm_start < end)
    return false;
  // The fixed request checks that the enlarged range is allowed as a whole; nothing is mapped by
  // it.
  return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

}  // namespace

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr) {
  mm_struct *mm = current->mm;
  if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
    return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
    return -EINVAL;
  if (addr & ~PAGE_MASK)
    return -EINVAL;
  old_len = PAGE_ALIGN(old_len);
  new_len = PAGE_ALIGN(new_len);
  // Also catches a length so close to the top of the range that rounding up wrapped it to zero.
  if (!new_len)
    return -EINVAL;
  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;

  bool locked = false;
  unsigned long charged = 0;
  unsigned long ret;
  vm_area_struct *vma;
  if (flags & MREMAP_FIXED) {
    ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
    goto out;
  }
  // Shrinking, or the same size: the tail goes.
  if (old_len >= new_len) {
    int err = do_munmap(mm, addr + new_len, old_len - new_len);
    ret = err && old_len != new_len ? static_cast<unsigned long>(err) : addr;
    goto out;
  }
  vma = vma_to_resize(addr, old_len, new_len, &charged);
  if (IS_ERR(vma)) {
    ret = PTR_ERR<unsigned long>(vma);
    goto out;
  }
  // Growth in place works only when the range reaches the end of its area; otherwise the rest of
  // the same area is in the way.
  if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
    long pages = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
    if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
      ret = static_cast<unsigned long>(-ENOMEM);
      goto out;
    }
    vm_stat_account(mm, vma->vm_flags, pages);
    if (vma->vm_flags & VM_LOCKED) {
      mm->locked_vm += static_cast<unsigned long>(pages);
      locked = true;
      // The populate step at the end starts from new_addr, which must therefore name the unmoved
      // range.
      new_addr = addr;
    }
    ret = addr;
    goto out;
  }
  ret = static_cast<unsigned long>(-ENOMEM);
  if (flags & MREMAP_MAYMOVE) {
    unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
    new_addr = get_unmapped_area(vma->vm_file, 0, new_len, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                 map_flags);
    ret = IS_ERR_VALUE(new_addr) ? new_addr : move_vma(vma, addr, old_len, new_len, new_addr, &locked);
  }
out:
  if (IS_ERR_VALUE(ret)) {
    // The fixed path keeps its own count and has already returned it, so charged is still zero
    // here in that case.
    vm_unacct_memory(static_cast<long>(charged));
    locked = false;
  }
  up_write(&mm->mmap_sem);
  // Only the added tail of a locked area is faulted in, after the semaphore is released; the
  // carried-over part keeps its pages.
  if (locked && new_len > old_len)
    mm_populate(new_addr + old_len, new_len - old_len);
  return static_cast<long>(ret);
}

}  // namespace zavik
